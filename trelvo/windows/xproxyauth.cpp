/*
 * Opens a tunnel through an HTTP proxy with CONNECT and, when the proxy answers 407, authenticates
 * with NTLM through SSPI. ConnectProxyHttpsWithNtlm first sends a plain request, then up to three
 * with a token; AuthenticatedConnect gets each token from CXProxyAuth, and TakeChallenge keeps the
 * proxy's challenge for the next round. NTLM ties the login to one connection, so the rounds share
 * the same CXProxy and a close ends the attempt. CXProxyItem carries the target and the outcome,
 * with the flag that lets a later attempt skip the plain request.
 */
#include "xproxyauth.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "defines.h"
#include "misclib/tracer.h"
#include "xproxy.h"
#include "xproxyitem.h"

namespace {
// The name the proxy's reports carry.
const char kSource[] = "XProxyItem.cpp";
const char kConnectSource[] = "XProxy.cpp";
const char kUserAgent[] = "User-Agent: Trelvo (compatible; MSIE 9.0; Windows NT 6.1; Win64; x64; Trident/5.0)\r\n";
// Authenticated CONNECTs of one attempt, restarts included.
const int kMaxAuthRounds = 3;
const int kMaxChallenge = 4096;

bool IsBase64(unsigned char c) { return isalnum(c) || c == '+' || c == '/'; }

// Reads one answer: its head up to the empty line and the body its Content-Length announces.
// The status, 0 when no complete answer came, -1 when the proxy closed the connection.
int ReadAnswer(CXProxy& proxy, std::string& answer, int startPolls, int restPolls, const char* closedStart,
               const char* closedRest) {
  answer.clear();
  char buffer[CXProxy::mc_nAnswerSize];
  // Each idle poll sleeps 10 ms, so 500 polls wait about five seconds for the first byte. When it
  // comes, the count starts again with restPolls, which covers the whole remainder and not each
  // piece.
  int polls = startPolls;
  bool started = false;
  for (int i = 0; i < polls; ++i) {
    const size_t head = answer.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t body = 0;
      // Header lines are found by the CR LF before them, which passes over the status line. The
      // number starts at at + 17: two bytes for CR LF and 15 for the name.
      for (size_t at = 0; (at = answer.find("\r\n", at)) != std::string::npos && at < head; at += 2)
        if (strncasecmp(answer.c_str() + at + 2, "Content-Length:", 15) == 0)
          body = size_t(strtoul(answer.c_str() + at + 17, nullptr, 10));
      // The body is awaited although it is dropped: left unread, it would stand before the next
      // answer on the same connection.
      if (answer.size() >= head + 4 + body || answer.size() >= sizeof buffer) {
        answer.resize(std::min(answer.size(), head + 4));
        return proxy.__DecodeAnswer(answer.c_str());
      }
    }
    if (proxy.__Peek()) {
      bool closed = false;
      const int n = proxy.__Read(buffer, int(sizeof buffer) - 1, 1, closed);
      if (closed) {
        proxy.__ConnectLog("%s", started ? closedRest : closedStart);
        return -1;
      }
      if (n > 0) {
        answer.append(buffer, size_t(n));
        if (!started) {
          started = true;
          i = 0;
          polls = restPolls;
        }
        // An answer longer than mc_nAnswerSize is given up as incomplete, which bounds what is
        // stored.
        if (answer.size() > sizeof buffer) return 0;
        continue;
      }
    }
    Sleep(10);
  }
  return 0;
}
}  // namespace

// Decodes up to the first blank or control character. Gives the byte count, 0 for missing text,
// and -1 for ill-formed text or too small a buffer; out is written only on success.
int Base64DecodeChallenge(const char* text, uint8_t* out, int outSize) {
  if (!text) return 0;
  size_t n = 0;
  while (static_cast<unsigned char>(text[n]) > ' ') ++n;
  if (n == 0) return 0;
  if (n % 4 != 0) return -1;
  // "TlRMTQ==" has eight characters and two pads, so it holds 8 / 4 * 3 - 2 = 4 bytes. An '=' in
  // any other place fails the check below.
  size_t pad = 0;
  if (text[n - 1] == '=') ++pad;
  if (text[n - 2] == '=') ++pad;
  for (size_t i = 0; i < n - pad; ++i)
    if (!IsBase64(static_cast<unsigned char>(text[i]))) return -1;
  const size_t bytes = n / 4 * 3 - pad;
  if (!out || outSize < 0 || bytes > size_t(outSize)) return -1;
  // EVP_DecodeBlock writes whole groups of three and counts padding as zero bytes, so it needs
  // this larger buffer and its result serves only to detect an error.
  std::vector<unsigned char> decoded(n / 4 * 3 + 1);
  if (EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text), int(n)) < 0) return -1;
  std::memcpy(out, decoded.data(), bytes);
  return int(bytes);
}

std::string Base64EncodeToken(const uint8_t* data, int length) {
  if (!data || length <= 0) return {};
  // Four characters for each started group of three, plus the terminating zero that
  // EVP_EncodeBlock writes: 4 bytes need 9.
  std::vector<unsigned char> text(size_t(4 * ((length + 2) / 3) + 1));
  const int n = EVP_EncodeBlock(text.data(), data, length);
  return std::string(reinterpret_cast<const char*>(text.data()), size_t(n));
}

// The context goes before the credentials it was built with.
CXProxyAuth::~CXProxyAuth() {
  __ReleaseContext();
  if (m_bCredentials) winsh::FreeCredentialsHandle(&m_xCredentials);
}

// Also serves as the restart: the next __GetAuthMessage begins a fresh exchange and replaces the
// credentials, which stay until then.
void CXProxyAuth::__ReleaseContext() {
  if (m_bContext) winsh::DeleteSecurityContext(&m_xContext);
  m_bContext = false;
  m_nStep = eStepFirst;
}

// Produces the next token as Base64. The first step acquires credentials and ignores the
// challenge, the second answers it; once that ends with SEC_E_OK, a further call fails until
// __ReleaseContext resets the step.
bool CXProxyAuth::__GetAuthMessage(std::string& text, const uint8_t* challenge, int length) {
  winsh::SecBuffer out{0, winsh::SECBUFFER_TOKEN, nullptr};
  winsh::SecBufferDesc outDesc{winsh::SECBUFFER_VERSION, 1, &out};
  winsh::SECURITY_STATUS status;
  if (m_nStep == eStepFirst) {
    if (m_bCredentials) winsh::FreeCredentialsHandle(&m_xCredentials);
    m_bCredentials = false;
    // The principal "NTLM" of the package "Negotiate", for the logged-on user.
    if (winsh::AcquireCredentialsHandleA("NTLM", "Negotiate", winsh::SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                         nullptr, &m_xCredentials, &m_xExpiry) != winsh::SEC_E_OK) {
      Tracer_Assert(163, kSource, "CXProxyItem::__GetAuthMessage");
      return false;
    }
    m_bCredentials = true;
    winsh::ULONG attr = 0;
    status = winsh::InitializeSecurityContextA(&m_xCredentials, nullptr, m_sTarget.c_str(), mc_ulRequestFlags, 0,
                                               winsh::SECURITY_NATIVE_DREP, nullptr, 0, &m_xContext, &outDesc, &attr,
                                               &m_xExpiry);
    // SSPI error codes are negative as a signed status, so any other value means that there is a
    // context to delete later.
    m_bContext = status >= 0;
    m_nStep = eStepChallenge;
  } else if (m_nStep == eStepChallenge) {
    winsh::SecBuffer in{winsh::ULONG(length > 0 ? length : 0), winsh::SECBUFFER_TOKEN, const_cast<uint8_t*>(challenge)};
    winsh::SecBufferDesc inDesc{winsh::SECBUFFER_VERSION, 1, &in};
    winsh::ULONG attr = 0;
    status = winsh::InitializeSecurityContextA(&m_xCredentials, &m_xContext, m_sTarget.c_str(), mc_ulRequestFlags, 0,
                                               winsh::SECURITY_NATIVE_DREP, &inDesc, 0, &m_xContext, &outDesc, &attr,
                                               &m_xExpiry);
    if (status == winsh::SEC_E_OK) m_nStep = eStepDone;
  } else {
    text.clear();
    Tracer_Assert(219, kSource, "CXProxyItem::__GetAuthMessage");
    return false;
  }
  printf("InitializeSecurityContext - Status = %X\n", unsigned(status));
  fflush(stdout);
  // Success and the adjacent continue and complete codes can come with a token to send. It has to
  // be encoded before its buffer is released below.
  if (status == winsh::SEC_E_OK ||
      (status >= winsh::SEC_I_CONTINUE_NEEDED && status <= winsh::SEC_I_COMPLETE_AND_CONTINUE))
    text = Base64EncodeToken(static_cast<const uint8_t*>(out.pvBuffer), int(out.cbBuffer));
  if (out.pvBuffer) winsh::FreeContextBuffer(out.pvBuffer);
  out = winsh::SecBuffer{0, winsh::SECBUFFER_TOKEN, nullptr};
  return true;
}

namespace {
enum class ENtlmStep { Connected, Failed, Authenticate, Again };

// A final status: 200 opens the tunnel, 407 asks for authentication, anything else is reported at
// the given line and fails.
ENtlmStep StatusStep(CXProxy& proxy, CXProxyItem& item, int code, int line) {
  if (code == 200) {
    proxy.__ConnectLog("Success\n");
    item.m_bConnected = true;
    return ENtlmStep::Connected;
  }
  if (code != 407) {
    Tracer_Assert(line, kConnectSource, "CXProxy::__ConnectProxy_HTTPS");
    return ENtlmStep::Failed;
  }
  return ENtlmStep::Authenticate;
}

// The first CONNECT, without credentials: the tunnel, a failure, or the proxy's demand for
// authentication (a retry when the proxy closes after it).
ENtlmStep PlainConnect(CXProxy& proxy, CXProxyItem& item, bool& retry) {
  const std::string& host = item.m_sTargetHost;
  const std::string& port = item.m_sTargetPort;
  // HTTP/1.0 closes after each answer by default; Keep-Alive asks the proxy to hold the connection
  // for the NTLM rounds.
  const std::string request = "CONNECT " + host + ":" + port + " HTTP/1.0\r\n" + kUserAgent +
                              "Proxy-Connection: Keep-Alive\r\nContent-Length: 0\r\nHost: " + host +
                              "\r\nPragma: no-cache\r\n\r\n";
  if (!proxy.__Write(request.data(), int(request.size()))) {
    proxy.__PrintError("Error sending HTTPS proxy connection message", proxy.GetLastError(), __PRETTY_FUNCTION__,
                       __LINE__);
    return ENtlmStep::Failed;
  }
  std::string answer;
  const int code = ReadAnswer(proxy, answer, 1000, 1000, "Connection was gracefully closed #1\n",
                              "Connection was gracefully closed #2\n");
  if (code < 0) return ENtlmStep::Failed;
  if (code == 0) {
    proxy.__ConnectLog("No complete answer rceived, closed.\n");
    return ENtlmStep::Failed;
  }
  proxy.__ConnectLog("Answer from proxy: %s\n", answer.c_str());
  const bool closes = ProxyAnswerAnnouncesClose(answer.c_str());
  if (closes) proxy.__ConnectLog("connection closed\n");
  const ENtlmStep step = StatusStep(proxy, item, code, 151);
  if (step != ENtlmStep::Authenticate) return step;
  proxy.__ConnectLog("Authentication required\n");
  // Set before the close is handled, because the flag outlives this attempt and sends the next
  // connection straight to the token.
  item.m_bAuthenticationRequired = true;
  if (closes) {
    // The only place that writes retry, so the caller must set it before the call.
    retry = true;
    return ENtlmStep::Failed;
  }
  return ENtlmStep::Authenticate;
}

// The security context of one attempt, the proxy's last challenge and the last token.
struct NtlmExchange {
  explicit NtlmExchange(const char* target) : auth(target) {}
  CXProxyAuth auth;
  std::vector<uint8_t> challenge;
  std::string token;
};

// The challenge of a 407's "Proxy-Authenticate: NTLM" header; a bare "NTLM" starts the exchange
// again. Again, or Failed for a bad challenge or no NTLM header.
ENtlmStep TakeChallenge(CXProxy& proxy, const std::string& answer, NtlmExchange& x) {
  bool found = false;
  // A proxy may send one Proxy-Authenticate line for each method it offers; the first NTLM line
  // ends the search.
  for (size_t at = 0; !found && (at = answer.find("\r\n", at)) != std::string::npos; at += 2) {
    const char* line = answer.c_str() + at + 2;
    if (strncasecmp(line, "Proxy-Authenticate:", 19) != 0) continue;
    const char* value = line + 19;
    while (*value == ' ' || *value == '\t') ++value;
    if (strncasecmp(value, "NTLM", 4) != 0) continue;
    found = true;
    // "NTLM" followed by the line end, or by a blank and nothing more, is bare; in "NTLM TlRM" the
    // challenge starts at value + 5.
    if (static_cast<unsigned char>(value[4]) <= ' ' &&
        (value[4] != ' ' || static_cast<unsigned char>(value[5]) <= ' ')) {
      x.auth.__ReleaseContext();  // a bare "NTLM": from the first token again
      x.challenge.clear();
    } else {
      x.challenge.assign(kMaxChallenge, 0);
      const int n = Base64DecodeChallenge(value + 5, x.challenge.data(), kMaxChallenge);
      if (n < 0) {
        proxy.__PrintError("Bad NTLM challenge from proxy", 0, __PRETTY_FUNCTION__, __LINE__);
        return ENtlmStep::Failed;
      }
      x.challenge.resize(size_t(n));
    }
  }
  if (!found) {
    proxy.__ConnectLog("Authentication method unknown\n");
    Tracer_Assert(244, kConnectSource, "CXProxy::__ConnectProxy_HTTPS");
    return ENtlmStep::Failed;
  }
  return ENtlmStep::Again;
}

// One CONNECT with the next token: the tunnel, a failure, or Again for the next round (no final
// status, or a new challenge).
ENtlmStep AuthenticatedConnect(CXProxy& proxy, CXProxyItem& item, NtlmExchange& x) {
  // The challenge is empty in the first round and after a restart, when the step does not read it.
  if (!x.auth.__GetAuthMessage(x.token, x.challenge.data(), int(x.challenge.size())) || x.token.empty()) {
    proxy.__ConnectLog("Failed\n");
    return ENtlmStep::Failed;
  }
  const std::string& host = item.m_sTargetHost;
  const std::string& port = item.m_sTargetPort;
  const std::string request = "CONNECT " + host + ":" + port + " HTTP/1.0\r\n" + kUserAgent +
                              "Proxy-Connection: Keep-Alive\r\nContent-Length: 0\r\nProxy-Authorization: NTLM " +
                              x.token + "\r\nPragma: no-cache\r\nHost: " + host + "\r\n\r\n";
  if (!proxy.__Write(request.data(), int(request.size()))) {
    proxy.__ConnectLog("Error sending HTTPS Auth1 message");
    return ENtlmStep::Failed;
  }
  std::string answer;
  const int code = ReadAnswer(proxy, answer, 500, 100, "Connection was gracefully closed #1A1\n",
                              "Connection was gracefully closed #2A1\n");
  if (code < 0) return ENtlmStep::Failed;
  if (code == 0) return ENtlmStep::Again;  // no final status: the request goes again
  proxy.__ConnectLog("Answer from proxy: %s\n", answer.c_str());
  const ENtlmStep step = StatusStep(proxy, item, code, 248);
  if (step != ENtlmStep::Authenticate) return step;
  return TakeChallenge(proxy, answer, x);
}
}  // namespace

bool ConnectProxyHttpsWithNtlm(CXProxy& proxy, CXProxyItem& item, bool& retry) {
  // Both strings go unescaped into the request line and the Host header, so they are checked
  // before anything is sent.
  if (!ProxyTargetIsSafe(item.m_sTargetHost, item.m_sTargetPort)) {
    proxy.__PrintError("Bad target for proxy connection", 0, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  // After a proxy asked for authentication and closed, the new connection authenticates at once.
  if (!item.m_bAuthenticationRequired) {
    const ENtlmStep step = PlainConnect(proxy, item, retry);
    if (step != ENtlmStep::Authenticate) return step == ENtlmStep::Connected;
  }
  // Keeps the security context across the rounds and releases it on every return. It is built with
  // m_szHost, not with the m_sTargetHost that CONNECT names.
  NtlmExchange x(item.m_szHost);
  // An exchange normally takes two rounds, the first token and the answer to the challenge; the
  // third leaves room for one restart after a bare "NTLM" in the first round.
  for (int round = 0; round < kMaxAuthRounds; ++round) {
    const ENtlmStep step = AuthenticatedConnect(proxy, item, x);
    if (step != ENtlmStep::Again) return step == ENtlmStep::Connected;
  }
  proxy.__ConnectLog("Failed\n");
  return false;
}
