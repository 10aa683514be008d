/*
 * Builds RSA keys and X.509 certificates in memory and hands them out as PEM text. Make issues the
 * anchor first, because the server certificate needs its key and subject name, and then assembles
 * pairs that match and one that does not. GetTestPki runs it once, and later callers share the
 * same constant result.
 */
#include "testpki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pki.h"

namespace {

std::string CertPem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  // Copied before BIO_free, since p points into the BIO's own buffer.
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

// A certificate for key, named cn, signed by signKey under issuer (self-signed when null).
X509* MakeCert(EVP_PKEY* key, const char* cn, EVP_PKEY* signKey, X509* issuer, long serial) {
  X509* c = X509_new();
  // X.509 versions count from zero, so 2 means version 3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Backdated by an hour so that a small clock difference does not make it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 365);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
  // Self-signed certificates pass the same key twice, so those become CAs; the server certificate
  // gets CA:FALSE.
  const bool ca = signKey == key;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(c, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(c, signKey, EVP_sha256());
  return c;
}

CTestPki Make() {
  CTestPki pki;
  const tampki::Key caKey = tampki::rsaKey(2048);
  X509* ca = MakeCert(caKey.get(), "Test Anchor", caKey.get(), nullptr, 1);
  pki.m_sAnchorCert = CertPem(ca);

  const tampki::Key srvKey = tampki::rsaKey(2048);
  X509* srv = MakeCert(srvKey.get(), "127.0.0.1", caKey.get(), ca, 2);
  pki.m_sServerPem = tampki::pem(srvKey) + CertPem(srv);

  const tampki::Key otherKey = tampki::rsaKey(2048);
  X509* other = MakeCert(otherKey.get(), "Unrelated", otherKey.get(), nullptr, 3);
  pki.m_sUnrelatedCert = CertPem(other);
  pki.m_sUnrelatedPem = tampki::pem(otherKey) + CertPem(other);
  pki.m_sMismatchPem = tampki::pem(otherKey) + CertPem(srv);

  const tampki::Key smallKey = tampki::rsaKey(1024);
  X509* small = MakeCert(smallKey.get(), "Small", smallKey.get(), nullptr, 4);
  pki.m_sSmallKeyPem = tampki::pem(smallKey) + CertPem(small);

  X509_free(small);
  X509_free(other);
  X509_free(srv);
  X509_free(ca);
  return pki;
}

}  // namespace

const CTestPki& GetTestPki() {
  static const CTestPki pki = Make();
  return pki;
}
