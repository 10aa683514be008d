// Trust anchors of the client API and the check that a program is a signed device service.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "anchors.h"
#include "common/privileges.h"
#include "internal/text.h"
#include "logging/logging.h"

namespace {

// The built-in anchors: the development CA and the client-API CA.
const char kBuiltInAnchors[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDazCCAlOgAwIBAgIUPDXLLScu5HfwPZs+u0usr/eZHokwDQYJKoZIhvcNAQEL\n"
    "BQAwPTEPMA0GA1UECgwGVGFtcmlrMSowKAYDVQQDDCFUYW1yaWsgZGV2aWNlLXNp\n"
    "ZGUgZGV2ZWxvcG1lbnQgQ0EwHhcNMjYxMjE3MTM0MTEwWhcNNDYxMjEyMTM0MTEw\n"
    "WjA9MQ8wDQYDVQQKDAZUYW1yaWsxKjAoBgNVBAMMIVRhbXJpayBkZXZpY2Utc2lk\n"
    "ZSBkZXZlbG9wbWVudCBDQTCCASIwDQYJKoZIhvcNAQEBBQADggEPADCCAQoCggEB\n"
    "ANbial/sBYxGuCwKH1xZqlgssG3/zdBFMi7mDgiQ43g8IGTNz7QBuywBkQMiSlky\n"
    "dSR+A2K+FxEOD098bX0IxsvwxWTGwij32g1h6Jec4gwO3Wl6CQRyuienQbY2IcxC\n"
    "PGR3rFNpWXwAwYChmYOSYKxxsCrX6ewkq/lGnV6h6JvAu+UZhuUjyboNmBoV5WfL\n"
    "vq8FdPi+m1zWnN0dFzT02qhlPe2viA7wgiMJPZJ/phUiFHvRguXoT0nAzkPO4pd8\n"
    "EWUk/BBS1+KopKX3c/RdrfN+Z8kfv0V23s357LH7cxhzJQP6yWlx9HmKDyVzEQuF\n"
    "pmwWqF3xpuorBEFAKDpx0TMCAwEAAaNjMGEwHQYDVR0OBBYEFEid5ucZ5731IfdW\n"
    "ZZo/orObezp/MB8GA1UdIwQYMBaAFEid5ucZ5731IfdWZZo/orObezp/MA8GA1Ud\n"
    "EwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgEGMA0GCSqGSIb3DQEBCwUAA4IBAQCG\n"
    "wCXzPllkdEvk1dyzNw8h83sObGZ9t6NQ6IZQSdd03MHKH/pOc1UeAl9q8X+W9ng1\n"
    "70tnO2wHlhHBfTlUCLEXBdWDrou6fAOqMCLw8gGuWdatxw6TN4LmngTfOFAW0lnb\n"
    "pjYjKj90OncrBI/dFpp0pfq5G20SUIVy21YMnX7QwOrXLTOJFMfVYNnkEw97fUq8\n"
    "gk1dmKTZ6BpGuB+BXFzPLlKWD8TrBb5Ntb24TH9XGIZri/2uKaGZibcFDZwsGFOE\n"
    "vDAfs/nDoLcHiDrgum78d2GMbbVAmCJAnhGiW96+fveZbouBo0xZlf5ayylGw/KQ\n"
    "kzBFeuYIFVB5L1Ohu1n4\n"
    "-----END CERTIFICATE-----\n"
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDUTCCAjmgAwIBAgIUJaYEv2l6D2Boppxh8snX42YU2K0wDQYJKoZIhvcNAQEL\n"
    "BQAwMDEPMA0GA1UECgwGVGFtcmlrMR0wGwYDVQQDDBRUYW1yaWsgY2xpZW50IEFQ\n"
    "SSBDQTAeFw0yNjEyMTcxMzQxMTBaFw00NjEyMTIxMzQxMTBaMDAxDzANBgNVBAoM\n"
    "BlRhbXJpazEdMBsGA1UEAwwUVGFtcmlrIGNsaWVudCBBUEkgQ0EwggEiMA0GCSqG\n"
    "SIb3DQEBAQUAA4IBDwAwggEKAoIBAQCXRjekLsVbYlkR+LmXMNz1Qp+3Zy3hJBDi\n"
    "pc22K89QnHqKp9ac9lrsCOTDBpbDsPtzzHLW73Swk3LBXJmQy88Tsv/2y41I2bsE\n"
    "tnJwAarXkR3Xxu8rpMlNlnABGtaxYstPwlYrw7FB+KJTs5Atpm8rzkXj0fEsYhsZ\n"
    "HR3mCMRe1zu1LsWKPlNZ7D06lnojmY208d4DBNw9L0LVRN6rhw5Kfo7h8lX+TtIE\n"
    "dD+Meo/6/392os05gXSUv4x1Gt7/A32a6MM/42bK1E2IrGIJSUqrjZxN2/fsgNYo\n"
    "H7vrz/Sa/MSzvUMZF1ilbTfdhe4Et0H/quf9ugxeB0xyP6FF4IBzAgMBAAGjYzBh\n"
    "MB0GA1UdDgQWBBT3jZ6hD1RMT9yunv2UJPY+VfNDoTAfBgNVHSMEGDAWgBT3jZ6h\n"
    "D1RMT9yunv2UJPY+VfNDoTAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIB\n"
    "BjANBgkqhkiG9w0BAQsFAAOCAQEAFfNKFzUXKgay5JGAQIai5RtQwzrbbJuNFoSD\n"
    "aHHyvJdeJjx1TGf5RuvQQGTyoT0dFEBKv2cXpu0C7EWCfhfzTp2/NfkH2G5wh3Jj\n"
    "mNL61oYNOm70hJs/9cGMFOxzmkSvc68P5ZxgCRUSwESqpHudkFbPKmBr8p2b89vw\n"
    "jRMlK+8XyftVn98bHTy36lUbki8e4MP0aHChW9ExiBZRIGqqwmxtnk4oEt25QGRy\n"
    "2jb6j9cb87HNmO5qBq7N3bfI/AW5mqmAYNW0RQ+HpaaeECcKoW/EiNi/LN3JGLSd\n"
    "C4JG+MhCImLwA4j0c+GUPjUSYW83AbYIROjZlCmmdFmvYF6YdA==\n"
    "-----END CERTIFICATE-----\n";

// The environment variable naming a PEM file of anchors to use in their place.
const char kAnchorSetting[] = "TAMAPI_CA_FILE";

// A signature is a few certificates and a signer: far below this.
const std::streamsize kMaxSignature = 1 << 20;

// These deleters let unique_ptr release the OpenSSL objects when a function leaves early, so the
// early returns below need no cleanup of their own.
struct BioFree {
  void operator()(BIO *bio) const { BIO_free(bio); }
};
struct StoreFree {
  void operator()(X509_STORE *store) const { X509_STORE_free(store); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo *cms) const { CMS_ContentInfo_free(cms); }
};
// CMS_get1_certs returns a stack with its own reference to each certificate, so the references
// must be dropped along with the stack.
struct CertsFree {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
struct ContextFree {
  void operator()(X509_STORE_CTX *context) const { X509_STORE_CTX_free(context); }
};

// An unset or empty variable selects the built-in text; a set one replaces it and adds nothing to
// it. A file that cannot be opened clears *readable, which makes the caller refuse rather than
// fall back to the built-in anchors.
std::string pemOfSetting(bool *readable) {
  *readable = true;
  const char *file = std::getenv(kAnchorSetting);
  if (!file || !*file) return kBuiltInAnchors;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators read through the stream buffer and leave the stream's state alone, so this test
  // catches a failed open. An empty file passes here and is refused later because no certificate
  // is counted.
  if (!in.good() && !in.eof()) *readable = false;
  return text;
}

// A subject longer than 255 characters is cut to fit, terminator included. The returned string is
// a copy and outlives the certificate.
std::string subjectOf(X509 *certificate) {
  char name[256] = "";
  X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
  return name;
}

// The subject of the anchor that the signature of the program at path chains to; empty when none does.
std::string verifyingAnchor(const wchar_t *path, X509_STORE *store) {
  std::optional<std::string> name = commonlibs::toUtf8(path);
  if (!name) return "";
  // The signature lies beside the program: "/opt/a" has "/opt/a.sig". If it cannot be opened, the
  // buffer stays empty and the parse below fails.
  std::ifstream in(*name + ".sig", std::ios::binary);
  std::vector<unsigned char> signature;
  char c;
  while (in.get(c) && std::streamsize(signature.size()) < kMaxSignature) signature.push_back((unsigned char)c);
  // d2i_CMS_ContentInfo moves the pointer it is given past the parsed bytes, so it needs a
  // variable of its own.
  const unsigned char *cursor = signature.data();
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_ContentInfo(nullptr, &cursor, long(signature.size())));
  if (!cms) {
    // OpenSSL keeps errors in a queue per thread; entries left behind could be taken for the
    // failure of a later call.
    ERR_clear_error();
    return "";
  }
  std::unique_ptr<STACK_OF(X509), CertsFree> certs(CMS_get1_certs(cms.get()));
  std::string anchor;
  for (int i = 0; certs && i < sk_X509_num(certs.get()) && anchor.empty(); ++i) {
    std::unique_ptr<X509_STORE_CTX, ContextFree> context(X509_STORE_CTX_new());
    // The whole stack is passed as untrusted helpers, so intermediates shipped in the signature
    // can complete a chain, while the anchors come from store.
    if (!context || X509_STORE_CTX_init(context.get(), store, sk_X509_value(certs.get(), i), certs.get()) != 1) break;
    if (X509_verify_cert(context.get()) == 1) {
      STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(context.get());
      // A verified chain runs from the checked certificate to its anchor, so the anchor is last:
      // index 2 for leaf, intermediate and root. The context owns the chain, hence the copy of the
      // name before the context goes.
      if (chain && sk_X509_num(chain) > 0) anchor = subjectOf(sk_X509_value(chain, sk_X509_num(chain) - 1));
    }
  }
  ERR_clear_error();
  return anchor;
}

// A number privilege as an int: 0 when missing, not finite or negative.
int versionOf(const JSONValue *value) {
  double number = jsonNumberDef(value, 0);
  if (!std::isfinite(number) || number < 0) return 0;
  // Converting a double beyond int's range is undefined, hence the cap. 2.9 gives 2 and 5e9 gives
  // 1000000000.
  return number > 1e9 ? 1000000000 : int(number);
}

}  // namespace

namespace tamapi {

// The verdict rests on ipcGetPathPrivileges and the "server" privilege; verifyingAnchor merely
// supplies a name for the log. record must not be null, is written only on success, and keeps its
// deviceId, which tamapiDevicesList fills in afterwards.
bool isSignedService(const wchar_t *path, X509_STORE *store, DeviceServiceRecord *record) {
  // The length limit leaves room for the terminator that wcscpy writes into record->path.
  if (!path || !store || std::wcslen(path) >= TAMAPI_PATH_SIZE) return false;
  JSONValue *privileges = jsonObjectCreate(nullptr);
  bool ok = privileges && ipcGetPathPrivileges(path, store, privileges, 0) &&
            jsonBooleanDef(jsonObjectGet(privileges, L"server"), 0);
  if (ok) {
    std::wcscpy(record->path, path);
    record->version = versionOf(jsonObjectGet(privileges, L"version"));
    LOG_INFO("Service %ls verified by the anchor \"%s\"", path, verifyingAnchor(path, store).c_str());
  }
  jsonValueFree(privileges);
  return ok;
}

}  // namespace tamapi

// All or nothing: one unusable anchor makes the result null instead of a smaller store. On success
// the caller owns the store and must free it with X509_STORE_free.
extern "C" X509_STORE *tamapiGetCACertificates(void) {
  bool readable = false;
  std::string pem = pemOfSetting(&readable);
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // The memory BIO reads pem in place, so pem has to outlive it; the order of the declarations
  // ensures that.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  if (!store || !bio) return nullptr;
  int count = 0;
  while (X509 *certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    int added = X509_STORE_add_cert(store.get(), certificate);
    // The store holds its own reference after a successful add, so the local one is dropped in
    // either case.
    X509_free(certificate);
    if (added != 1) {
      ERR_clear_error();
      LOG_ERROR("A trust anchor cannot be used (%s)", kAnchorSetting);
      return nullptr;
    }
    ++count;
  }
  // Reading ends at the end of the text; any other error is a damaged certificate.
  unsigned long error = ERR_peek_last_error();
  // With two good certificates the third read finds no BEGIN line and reports PEM_R_NO_START_LINE,
  // the normal end. If the second is broken, the loop stops with count 1 and a different error,
  // which count alone would not reveal.
  bool damaged = error && !(ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  if (!readable || count == 0 || damaged) {
    LOG_ERROR("The trust anchors cannot be read (%s)", kAnchorSetting);
    return nullptr;
  }
  return store.release();
}
