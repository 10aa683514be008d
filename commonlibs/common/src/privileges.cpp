/*
 * Reads the privileges that a detached CMS signature grants to a file, an .app folder or a block
 * of memory. For a path, the signature is loaded from the same path with .sig appended; a regular
 * file is checked as it stands, a bundle through a sorted manifest of names and SHA-256 digests.
 * Both entry points end in verify(), which checks the signature against the caller's store before
 * it looks at the signed attribute, and merges the JSON found there into the caller's object. The
 * result is 1 on success and 0 otherwise.
 */
#include "common/privileges.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/text.h"
#include "logging/logging.h"

namespace fs = std::filesystem;

namespace {

// A signature is a few certificates and a signer: far below this.
const size_t kMaxSignature = 1u << 20;

// These deleters let unique_ptr release the OpenSSL objects on the many early returns below.
struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo *c) const { CMS_ContentInfo_free(c); }
};
struct ObjectFree {
  void operator()(ASN1_OBJECT *o) const { ASN1_OBJECT_free(o); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::optional<std::vector<unsigned char>> readFile(const fs::path &path, size_t limit) {
  std::error_code error;
  // symlink_status does not follow links, so a link is refused even when it leads to a regular
  // file.
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> bytes;
  char chunk[65536];
  // The last, partial read fails but leaves gcount() above zero. A file of 70000 bytes gives
  // 65536, then 4464, then 0, which ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    // Checked after each chunk, so an oversized file is given up at most one chunk past the limit;
    // exactly limit bytes still pass.
    if (bytes.size() > limit) return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> sha256Hex(const fs::path &path) {
  Bio file(BIO_new_file(path.c_str(), "rb"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!file || !md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  unsigned char chunk[65536];
  int n;
  while ((n = BIO_read(file.get(), chunk, sizeof chunk)) > 0)
    if (EVP_DigestUpdate(md.get(), chunk, size_t(n)) != 1) return std::nullopt;
  // BIO_read gives 0 at the end of the file and a negative number on a read error; a digest of
  // half a file must not be returned.
  if (n < 0) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1) return std::nullopt;
  std::string hex;
  static const char digits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xA7 gives digits[10] and digits[7], "a7", so 32 digest bytes become
    // 64 characters.
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

// The manifest of a bundle folder; none when it holds anything that cannot
// be signed.
std::optional<std::string> manifestOf(const fs::path &bundle) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::error_code error;
  fs::recursive_directory_iterator it(bundle, error), end;
  if (error) return std::nullopt;
  for (; it != end; it.increment(error)) {
    if (error) return std::nullopt;
    fs::file_status status = it->symlink_status(error);
    if (error) return std::nullopt;
    // A folder gets no entry of its own; the relative paths of its files carry its name. A link to
    // a folder is not a folder here and is refused by the next check.
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return std::nullopt;
    std::string relative = it->path().lexically_relative(bundle).generic_string();
    // Tab and newline separate the manifest's fields and lines, so a name that holds one would
    // make the text ambiguous.
    if (std::any_of(relative.begin(), relative.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; }))
      return std::nullopt;
    std::optional<std::string> digest = sha256Hex(it->path());
    if (!digest) return std::nullopt;
    entries.emplace_back(relative, *digest);
  }
  // Directory iteration has no fixed order; without the sort the same bundle could give different
  // manifests and its signature would not verify.
  std::sort(entries.begin(), entries.end());
  std::string manifest;
  for (const auto &[name, digest] : entries) manifest += name + "\t" + digest + "\n";
  return manifest;
}

std::string openSslError() {
  char text[256] = "unknown error";
  // Takes the oldest queued error, then empties the queue so that a later report does not show a
  // leftover one.
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// Verifies the signature over content and merges its privileges.
int verify(BIO *content, const unsigned char *signature, size_t signatureLength, X509_STORE *store,
           JSONValue *privileges) {
  if (!signature || signatureLength == 0 || signatureLength > kMaxSignature || !store) return 0;
  const unsigned char *cursor = signature;
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_ContentInfo(nullptr, &cursor, long(signatureLength)));
  // d2i moves cursor past what it parsed, so a cursor short of the end means extra bytes after the
  // structure.
  if (!cms || cursor != signature + signatureLength || !CMS_is_detached(cms.get())) {
    LOG_ERROR("The signature is not a detached CMS signature");
    ERR_clear_error();
    return 0;
  }
  // CMS_BINARY keeps OpenSSL from translating line ends, which would change the digest of binary
  // content.
  if (CMS_verify(cms.get(), nullptr, store, content, nullptr, CMS_BINARY) != 1) {
    LOG_ERROR("The signature does not verify: %s", openSslError().c_str());
    return 0;
  }
  STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms.get());
  std::unique_ptr<ASN1_OBJECT, ObjectFree> oid(OBJ_txt2obj(IPC_PRIVILEGES_OID, 1));
  if (!signers || sk_CMS_SignerInfo_num(signers) != 1 || !oid) return 0;
  // With -3 the lookup gives NULL unless the attribute occurs once and has one value. The string
  // belongs to cms and must not be freed here.
  auto *text = static_cast<ASN1_STRING *>(
      CMS_signed_get0_data_by_OBJ(sk_CMS_SignerInfo_value(signers, 0), oid.get(), -3, V_ASN1_UTF8STRING));
  if (!text) {
    LOG_ERROR("The signature carries no privileges");
    ERR_clear_error();
    return 0;
  }
  std::string utf8(reinterpret_cast<const char *>(ASN1_STRING_get0_data(text)), size_t(ASN1_STRING_length(text)));
  std::optional<std::wstring> wide = commonlibs::toWide(utf8);
  JSONValue *signedPrivileges = wide ? jsonValueParseWcs(wide->c_str(), nullptr, 0) : nullptr;
  // The merge comes last, so the earlier refusals leave the caller's object untouched. With null
  // privileges the signature and the JSON type are still checked.
  int ok = signedPrivileges && signedPrivileges->type == JSON_TYPE_OBJECT &&
           (!privileges || jsonObjectMerge(privileges, signedPrivileges));
  if (!ok) LOG_ERROR("The signed privileges are not a JSON object");
  jsonValueFree(signedPrivileges);
  return ok;
}

}  // namespace

extern "C" {

int ipcGetPathPrivileges(const wchar_t *path, X509_STORE *store, JSONValue *privileges, int flags) {
  if (!path || !store || flags != 0) return 0;
  std::optional<std::string> name = commonlibs::toUtf8(path);
  if (!name || name->empty()) return 0;
  fs::path target = fs::path(*name).lexically_normal();
  // "/x/A.app/" becomes "/x/A.app", so the signature is looked for at "/x/A.app.sig", beside the
  // bundle and outside its manifest.
  if (target.filename().empty()) target = target.parent_path();  // a trailing '/'
  std::optional<std::vector<unsigned char>> signature = readFile(target.string() + ".sig", kMaxSignature);
  if (!signature) return 0;
  std::error_code error;
  fs::file_status status = fs::symlink_status(target, error);
  Bio content;
  std::string manifest;
  if (fs::is_directory(status) && target.extension() == ".app") {
    std::optional<std::string> made = manifestOf(target);
    if (!made) {
      LOG_ERROR("The bundle holds something that cannot be signed");
      return 0;
    }
    manifest = std::move(*made);
    // The BIO reads the string in place without copying it, so manifest must stay unchanged until
    // verify() returns.
    content.reset(BIO_new_mem_buf(manifest.data(), int(manifest.size())));
  } else if (fs::is_regular_file(status)) {
    content.reset(BIO_new_file(target.c_str(), "rb"));
  }
  // Still empty for a link, a missing target or a folder without the .app extension.
  if (!content) return 0;
  return verify(content.get(), signature->data(), signature->size(), store, privileges);
}

int ipcGetDataPrivileges(const void *data, size_t length, const void *signature, size_t signatureLength,
                         X509_STORE *store, JSONValue *privileges, int flags) {
  // The bound keeps the cast to int from going negative, which OpenSSL would take as a request to
  // measure the data with strlen.
  if ((!data && length) || length > size_t(INT32_MAX) || flags != 0) return 0;
  static const unsigned char empty = 0;
  // BIO_new_mem_buf refuses a null pointer, so empty data is passed as a real address with length
  // 0.
  Bio content(BIO_new_mem_buf(data ? data : &empty, int(length)));
  if (!content) return 0;
  return verify(content.get(), static_cast<const unsigned char *>(signature), signatureLength, store, privileges);
}

}  // extern "C"
