// A small PKI made at run time with OpenSSL from the test keys made at build time: an anchor, a server key and
// certificate signed by it, a key with a certificate of another key, an
// unrelated self-signed certificate and a self-signed 1024-bit pair.
#pragma once

#include <string>

struct CTestPki {
  std::string m_sAnchorCert;     // PEM certificate of the anchor
  std::string m_sServerPem;      // server key then its certificate (signed by the anchor)
  std::string m_sMismatchPem;    // a key, then a certificate of another key
  std::string m_sUnrelatedCert;  // self-signed, no relation to the anchor
  std::string m_sUnrelatedPem;   // its key then the certificate
  std::string m_sSmallKeyPem;    // a 1024-bit key with its self-signed certificate
};

// Made once per process.
const CTestPki& GetTestPki();
