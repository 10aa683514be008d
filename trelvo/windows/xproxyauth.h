// NTLM/Negotiate proxy authentication of the Windows build: the security support provider's
// tokens of the logged-on user, sent Base64-encoded in "Proxy-Authorization: NTLM" headers.
#pragma once

#include <cstdint>
#include <string>

#include "winshare/winshare.h"

class CXProxy;
class CXProxyItem;

// Standard Base64 of a proxy challenge: the text ends at the first character at or below a
// blank. The number of bytes, 0 for an empty text, -1 for a length that is not a multiple of 4,
// a character outside the alphabet, or more bytes than the output holds.
int Base64DecodeChallenge(const char* text, uint8_t* out, int outSize);
// Standard Base64 with "=" padding.
std::string Base64EncodeToken(const uint8_t* data, int length);

// The token exchange of one proxy candidate.
class CXProxyAuth {
 public:
  enum : int { eStepFirst = 1, eStepChallenge = 2, eStepDone = 3 };
  enum : unsigned long { mc_ulRequestFlags = 0xC11C };

  explicit CXProxyAuth(const char* targetName) : m_sTarget(targetName ? targetName : "") {}
  ~CXProxyAuth();
  CXProxyAuth(const CXProxyAuth&) = delete;
  CXProxyAuth& operator=(const CXProxyAuth&) = delete;

  // Deletes the security context and starts again at the first token.
  void __ReleaseContext();
  // The next token as Base64 text (left as it was when the provider refuses); false when the
  // attempt cannot go on (no credentials, or the exchange already finished).
  bool __GetAuthMessage(std::string& text, const uint8_t* challenge, int length);
  int GetStep() const { return m_nStep; }

 private:
  int m_nStep = eStepFirst;
  bool m_bCredentials = false;
  bool m_bContext = false;
  winsh::CredHandle m_xCredentials{};
  winsh::TimeStamp m_xExpiry{};
  winsh::CtxtHandle m_xContext{};
  std::string m_sTarget;
};

// The HTTPS CONNECT of a proxy candidate with the NTLM legs, on the proxy's open socket. True
// when the tunnel stands; retry asks the caller to connect again (the proxy closed after
// asking for authentication).
bool ConnectProxyHttpsWithNtlm(CXProxy& proxy, CXProxyItem& item, bool& retry);
