/*
 * Makes RSA keys, X.509 certificates and detached CMS signatures with OpenSSL for a test PKI. Both
 * makeCa and issue draw a key from rsaKey and pass it to build, and issue needs the identity of a
 * CA made before it. To sign a path, a file's bytes or a folder's sorted manifest become one
 * string, which signBytes signs and signPath writes out beside the path. Keys and certificates
 * travel as shared pointers that free the OpenSSL object with the last copy. The pool position in
 * pooledKey lasts between calls and is guarded by a mutex.
 */
#include "pki.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include "common/privileges.h"

namespace {
#include "key_pool.inc"
}  // namespace

namespace tampki {

namespace {

// Takes over the caller's reference. The OpenSSL free function has to go along as the deleter,
// since these objects cannot be released with delete.
Key own(EVP_PKEY *key) { return Key(key, EVP_PKEY_free); }
Certificate own(X509 *certificate) { return Certificate(certificate, X509_free); }

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's subject key identifier. X509_add_ext stores a
// copy, so the extension made here is freed.
void addExtension(X509 *certificate, X509 *issuer, int nid, const char *value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  if (X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value)) {
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
}

// A null issuer and issuerKey make the certificate self-signed, with its own name as issuer and
// its own key signing. A null purpose makes it a CA; otherwise the purpose picks the leaf
// extensions.
Certificate build(const std::string &commonName, const Key &key, X509 *issuer, EVP_PKEY *issuerKey, Purpose *purpose) {
  X509 *certificate = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(certificate, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the number below 2^127, so its DER form needs no extra leading zero
  // byte: a first byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  // Both offsets are seconds from now. Starting a day back keeps the certificate valid for a
  // checker whose clock runs somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -86400);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 365L * 86400);
  X509_NAME *name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Tamrik tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(certificate, key.get());
  X509 *signer = issuer ? issuer : certificate;
  // Has to follow X509_set_pubkey, because the identifier is a hash of that key. A CA gets one
  // too, which the "keyid" of the certificates it issues then refers to.
  addExtension(certificate, signer, NID_subject_key_identifier, "hash");
  if (!purpose) {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(certificate, signer, NID_authority_key_identifier, "keyid");
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    switch (*purpose) {
      case Purpose::Signer: addExtension(certificate, signer, NID_key_usage, "critical,digitalSignature"); break;
      case Purpose::Server:
        addExtension(certificate, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
        addExtension(certificate, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        break;
      case Purpose::Client:
        addExtension(certificate, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(certificate, signer, NID_ext_key_usage, "clientAuth");
        break;
      case Purpose::Recipient: addExtension(certificate, signer, NID_key_usage, "critical,keyEncipherment"); break;
    }
  }
  // Signing comes last because the signature covers the names, the key and the extensions set
  // above.
  X509_sign(certificate, issuerKey ? issuerKey : key.get(), EVP_sha256());
  return own(certificate);
}

// The manifest of a bundle folder: "<relative path>\t<sha256 hex>\n" per
// file, sorted by path.
bool collect(const std::string &root, const std::string &relative,
             std::vector<std::pair<std::string, std::string>> *entries) {
  // An empty relative stands for the root itself, so names at the top get no leading slash in the
  // manifest.
  std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR *dir = opendir(folder.c_str());
  if (!dir) return false;
  bool ok = true;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string inner = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is neither folder nor regular file here and
    // makes the whole collection fail.
    if (lstat((root + "/" + inner).c_str(), &st) != 0) {
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      // The recursive call stands before "&& ok" so that it still runs after an earlier failure,
      // while ok stays false once it has been cleared.
      ok = collect(root, inner, entries) && ok;
    } else if (S_ISREG(st.st_mode)) {
      std::string bytes = readFile(root + "/" + inner);
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
      char hex[2 * SHA256_DIGEST_LENGTH + 1];
      // Each call writes two digits and a terminator, which the next call overwrites. The last
      // terminator lands at index 64, hence the extra byte in hex.
      for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
      entries->emplace_back(inner, hex);
    } else {
      ok = false;
    }
  }
  closedir(dir);
  return ok;
}

// The next key made at build time for bits, each handed out once in a process; null once they run out.
Key pooledKey(int bits) {
  // The lock covers reading and advancing the counters, so two threads cannot be handed the same
  // key.
  static std::mutex lock;
  static size_t next2048 = 0, next1024 = 0;
  std::lock_guard<std::mutex> hold(lock);
  const char *text = nullptr;
  if (bits == 2048 && next2048 < std::size(kPooledKeys2048)) text = kPooledKeys2048[next2048++];
  if (bits == 1024 && next1024 < std::size(kPooledKeys1024)) text = kPooledKeys1024[next1024++];
  // Also reached for a size without a pool, such as 4096, which rsaKey then generates.
  if (!text) return nullptr;
  BIO *in = BIO_new_mem_buf(text, -1);
  EVP_PKEY *key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  return key ? own(key) : nullptr;
}

}  // namespace

Key rsaKey(int bits) {
  if (Key key = pooledKey(bits)) return key;
  return own(EVP_RSA_gen(unsigned(bits)));
}

Identity makeCa(const std::string &commonName, int bits) {
  Key key = rsaKey(bits);
  return {key, build(commonName, key, nullptr, nullptr, nullptr)};
}

Identity issue(const Identity &ca, const std::string &commonName, Purpose purpose, int bits) {
  Key key = rsaKey(bits);
  return {key, build(commonName, key, ca.certificate.get(), ca.key.get(), &purpose)};
}

// The text written into a memory BIO, which is freed.
std::string drain(BIO *out) {
  char *data = nullptr;
  // data points into the BIO's own buffer, so the text must be copied before the BIO is freed.
  long length = BIO_get_mem_data(out, &data);
  std::string text(data, size_t(std::max(length, 0L)));
  BIO_free(out);
  return text;
}

std::string pem(const Certificate &certificate) {
  BIO *out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, certificate.get());
  return drain(out);
}

std::string pem(const Key &key) {
  BIO *out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return drain(out);
}

std::vector<unsigned char> der(const Certificate &certificate) {
  unsigned char *data = nullptr;
  // With data null on entry, i2d_X509 allocates the buffer itself, so it is released with
  // OPENSSL_free. A negative length, its error result, is clamped to give an empty vector.
  int length = i2d_X509(certificate.get(), &data);
  std::vector<unsigned char> bytes(data, data + std::max(length, 0));
  OPENSSL_free(data);
  return bytes;
}

// Gives null when the text holds no readable certificate.
Certificate certificateFromPem(const std::string &text) {
  BIO *in = BIO_new_mem_buf(text.data(), int(text.size()));
  X509 *certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  return certificate ? own(certificate) : nullptr;
}

Key keyFromPem(const std::string &text) {
  BIO *in = BIO_new_mem_buf(text.data(), int(text.size()));
  EVP_PKEY *key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  return key ? own(key) : nullptr;
}

std::shared_ptr<X509_STORE> storeOf(const std::vector<Certificate> &anchors) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  // The store takes its own reference to each certificate, so it may outlive the anchors passed
  // in.
  for (const Certificate &anchor : anchors) X509_STORE_add_cert(store.get(), anchor.get());
  return store;
}

bool writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out);
}

bool writeFile(const std::string &path, const std::vector<unsigned char> &bytes) {
  return writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives an empty vector if a step fails, which signPath takes as failure.
std::vector<unsigned char> signBytes(const std::string &bytes, const std::string &privileges, const Identity &signer) {
  std::vector<unsigned char> out;
  // CMS_BINARY signs the bytes as they are, without line-ending conversion; CMS_DETACHED leaves
  // the content out of the result.
  const unsigned flags = CMS_BINARY | CMS_DETACHED;
  BIO *in = BIO_new_mem_buf(bytes.data(), int(bytes.size()));
  // CMS_PARTIAL keeps the structure open so that the privileges can be attached before CMS_final
  // digests the content and signs. An attribute added after that would not be covered by the
  // signature.
  CMS_ContentInfo *cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL);
  CMS_SignerInfo *info =
      cms ? CMS_add1_signer(cms, signer.certificate.get(), signer.key.get(), EVP_sha256(), flags) : nullptr;
  ASN1_OBJECT *oid = OBJ_txt2obj(IPC_PRIVILEGES_OID, 1);
  if (info && oid &&
      CMS_signed_add1_attr_by_OBJ(info, oid, V_ASN1_UTF8STRING, privileges.data(), int(privileges.size())) == 1 &&
      CMS_final(cms, in, nullptr, flags) == 1) {
    unsigned char *data = nullptr;
    int length = i2d_CMS_ContentInfo(cms, &data);
    if (length > 0) out.assign(data, data + length);
    OPENSSL_free(data);
  }
  ASN1_OBJECT_free(oid);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  return out;
}

bool signPath(const std::string &path, const std::string &privileges, const Identity &signer) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  std::string content;
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::pair<std::string, std::string>> entries;
    if (!collect(path, "", &entries)) return false;
    // readdir returns names in no fixed order, so sorting is what makes the same folder give the
    // same manifest.
    std::sort(entries.begin(), entries.end());
    for (const auto &[name, digest] : entries) content += name + "\t" + digest + "\n";
  } else {
    content = readFile(path);
  }
  std::vector<unsigned char> signature = signBytes(content, privileges, signer);
  // The signature of a folder lies next to it, not inside, so writing it does not change the
  // manifest just signed.
  return !signature.empty() && writeFile(path + ".sig", signature);
}

}  // namespace tampki
