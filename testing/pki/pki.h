#pragma once
// Test PKI made at run time with the OpenSSL API: RSA keys (made at build time while they last),
// a CA, the certificates it issues (signers, TLS servers and clients, package recipients), and
// signatures of files and bundles with privileges.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace tampki {

using Key = std::shared_ptr<EVP_PKEY>;
using Certificate = std::shared_ptr<X509>;

struct Identity {
  Key key;
  Certificate certificate;
};

enum class Purpose { Signer, Server, Client, Recipient };

// An RSA key of bits bits that this process was not given before: one made at build time while
// they last, then a newly generated one.
Key rsaKey(int bits = 2048);
// A self-signed CA named commonName.
Identity makeCa(const std::string &commonName, int bits = 2048);
// A certificate for purpose issued by ca (Server: also subjectAltName
// DNS:localhost and IP:127.0.0.1), valid from a day ago for a year.
Identity issue(const Identity &ca, const std::string &commonName, Purpose purpose, int bits = 2048);

std::string pem(const Certificate &certificate);
std::string pem(const Key &key);  // unencrypted PKCS#8
std::vector<unsigned char> der(const Certificate &certificate);
Certificate certificateFromPem(const std::string &text);
Key keyFromPem(const std::string &text);
// A store trusting the given certificates.
std::shared_ptr<X509_STORE> storeOf(const std::vector<Certificate> &anchors);

bool writeFile(const std::string &path, const std::string &bytes);
bool writeFile(const std::string &path, const std::vector<unsigned char> &bytes);
std::string readFile(const std::string &path);

// A detached CMS signature (DER) over bytes, the signer's certificate
// included, carrying privileges (a JSON object text) as a signed attribute.
std::vector<unsigned char> signBytes(const std::string &bytes, const std::string &privileges, const Identity &signer);
// Signs the file or the "*.app" bundle folder at path into "<path>.sig".
bool signPath(const std::string &path, const std::string &privileges, const Identity &signer);

}  // namespace tampki
