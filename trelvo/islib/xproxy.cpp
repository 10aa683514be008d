/*
 * Opens a TCP connection to a host and port, through a chain of HTTPS or SOCKS5 proxies if one is
 * configured, else directly. Connect picks the path: the setting is decoded into candidates
 * grouped by hop, then __RunChain opens a socket to the first hop and runs each hop's dialogue
 * over that same socket, asking for the next hop or the final target. m_nSocket carries the
 * connection between these steps and is owned here until Connect hands it to the caller. Flags
 * kept in the candidates outlast a failed attempt and steer the next one.
 */
#include "xproxy.h"

#if TRELVO_WINDOWS_FLAVOUR
// Before the library's own Win32 names.
#include "xproxyauth.h"
#include "xregistry.h"
#endif

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "defines.h"
#include "istime.h"
#include "misclib/byteorder.h"
#include "misclib/tracer.h"

namespace {
const char kNtlm[] = "Cannot use NTLM authentication on this platform";
const char kConnectRequest[] =
    "CONNECT %s:%s HTTP/1.0\r\nUser-Agent: Trelvo (compatible; MSIE 9.0; Windows NT 6.1; Win64; x64; "
    "Trident/5.0)\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 0\r\nHost: %s\r\nPragma: no-cache\r\n\r\n";

bool StartsNoCase(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// Accepts exactly four decimal parts of 0 to 255 with nothing after them. The limit of three
// digits also keeps v from overflowing. On false, out may be partly filled.
bool ParseIPv4(const std::string& host, unsigned char out[4]) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= host.size() || !isdigit(static_cast<unsigned char>(host[i]))) return false;
    int v = 0, digits = 0;
    while (i < host.size() && isdigit(static_cast<unsigned char>(host[i]))) {
      v = v * 10 + (host[i] - '0');
      if (++digits > 3) return false;
      ++i;
    }
    if (v > 255) return false;
    out[parts++] = static_cast<unsigned char>(v);
    if (parts < 4) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
  }
  return i == host.size();
}

// Codes 1 to 8 give fixed texts; another code is written into buffer, so 9 becomes "Proxy
// returned: Error 09 = unassigned error" and the result lives only as long as buffer.
const char* SocksReplyText(int code, char* buffer, size_t size) {
  static const char* const kTexts[] = {nullptr,
                                       "Proxy returned: General SOCKS server failure",
                                       "Proxy returned: Connection not allowed by ruleset",
                                       "Proxy returned: Network unreachable",
                                       "Proxy returned: Host unreachable",
                                       "Proxy returned: Connection refused",
                                       "Proxy returned: TTL Expired",
                                       "Proxy returned: Command not supported",
                                       "Proxy returned: Adress type not supported"};
  if (code >= 1 && code <= 8) return kTexts[code];
  snprintf(buffer, size, "Proxy returned: Error %02X = unassigned error", code);
  return buffer;
}

// Zero seconds removes the limit, so that a later recv waits without end.
void SetReceiveTimeout(int socket, int seconds) {
  struct timeval tv = {seconds, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
}  // namespace

// A target that can go into a request line: no control characters or blanks,
// a port of digits only.
bool ProxyTargetIsSafe(const std::string& host, const std::string& port) {
  if (host.empty() || port.empty()) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

// " close" (any case) followed by a character at or below a blank.
bool ProxyAnswerAnnouncesClose(const char* text) {
  // A match guarantees that p[6] is at worst the ending zero, which also counts as at or below a
  // blank. "Connection: close" followed by a line end matches, "Connection: closed" does not.
  for (const char* p = text; *p; ++p)
    if (StartsNoCase(p, " close") && static_cast<unsigned char>(p[6]) <= ' ') return true;
  return false;
}

// The verbosity is read once here, so a later change of the log level does not reach this object.
// connectTime may be null; otherwise it must stay valid while sockets are opened.
CXProxy::CXProxy(CXX* root, __int64* connectTime)
    : m_pRoot(root), m_bVerbose(CTracer::ms_nLogLevel > 1), m_pConnectTime(connectTime) {}

CXProxy::~CXProxy() { __CloseSocket(); }

// The value -1 makes repeated calls harmless and tells __RunChain that the chain must start again.
void CXProxy::__CloseSocket() {
  if (m_nSocket >= 0) close(m_nSocket);
  m_nSocket = -1;
}

void CXProxy::__ConnectLog(const char* format, ...) {
  if (!m_bVerbose) return;
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

void CXProxy::__PrintError(const char* text, int error, const char* function, int line) {
  __ConnectLog("*** %s   error=%d   %d:%s\n", text, error, line, function);
}

// ---- choosing the path ---------------------------------------------------------------

int CXProxy::Connect(const char* host, const char* port, int& error, const CLBText& proxySetting) {
  // Stays 0 when a proxy chain succeeds; only the direct path at the end sets it.
  error = 0;
  m_sTargetHost = host ? host : "";
  m_sTargetPort = port ? port : "";
  const char* setting = reinterpret_cast<const char*>(proxySetting.BufferUTF8Const());
  if (!setting) setting = "";
#if TRELVO_WINDOWS_FLAVOUR
  // "auto" reads the system proxy from the registry.
  m_bUseProxy = ChooseSystemProxy(*this, setting, m_bAutomatic);
#else
  // An empty setting counts as auto, which finds no proxy here; "no" skips both branches, and
  // other text is decoded as a proxy list.
  if (!setting[0] || strcasecmp(setting, "auto") == 0) {
    m_bAutomatic = true;
    __ConnectLog("No automatic proxy detection on this system\n");
    IS_ASSERT();
  } else if (strcasecmp(setting, "no") != 0) {
    __ConnectLog("Using proxystring from config file\n");
    m_bUseProxy = __DecodeProxyString(setting);
  }
#endif
  // A chain that fails does not end the connect: a leftover socket is closed and the target is
  // tried directly.
  if (m_bUseProxy) {
    __LogProxyConnection(true);
    const int s = __RunChain();
    if (s >= 0) {
      __LogProxyConnection(true);
      return s;
    }
    __ConnectLog("Could not open proxy using proxy settings\n");
    __LogProxyConnection(true);
    __CloseSocket();
  }
  __ConnectLog("Trying direct connection without proxy\n");
  __OpenSocket(m_sTargetHost.c_str(), m_sTargetPort.c_str());
  error = m_nLastError;
  // The socket passes to the caller; with m_nSocket at -1 the destructor will not close it.
  const int s = m_nSocket;
  m_nSocket = -1;
  return s;
}

// Walks the hops in order over one socket. With two hops, hop 0 is opened and asked for hop 1's
// address, hop 1 is then asked for the real target, and at hop 2 no candidate is left, so the
// socket is returned. A failed step goes back to the top of the loop; if no socket is open then,
// the walk begins again at hop 0 with a fresh choice of candidates.
int CXProxy::__RunChain() {
  int attempts = 0, hop = 0;
  bool retry = false;
  __CloseSocket();
  while (attempts < mc_nMaxAttempts) {
    if (m_nSocket < 0) {
      // A retry asked for by the last dialogue, such as after a 407 with close, does not count as
      // an attempt.
      if (!retry) ++attempts;
      hop = 0;
    }
    retry = false;
    CXProxyItem* item = __GetBestProxyItem(hop);
    if (!item) {
      if (m_nSocket < 0) return -1;
      const int s = m_nSocket;
      m_nSocket = -1;
      return s;
    }
    // Only hop 0 opens a socket; later hops talk through the tunnel already built.
    if (m_nSocket < 0 && !item->OpenProxySocket(*this)) continue;
    if (!item->ConnectProxy(*this, retry)) continue;
    ++hop;
  }
  return -1;
}

// Brackets separate hops; semicolons or blanks separate the alternatives within one.
// "[https=a:8080;b][socks=c]" gives hop 0 the HTTPS candidate a:8080 and six for b (SOCKS on 1080,
// HTTPS on five ports), and gives hop 1 SOCKS c on 1080.
bool CXProxy::__DecodeProxyString(const char* text) {
  m_aCandidates.clear();
  int hop = 0;
  bool added = false;
  const char* p = text;
  while (*p) {
    if (*p == '[' || *p == ']') {
      // A bracket moves to the next hop only after an entry was added, so "][" counts once and hop
      // numbers have no gaps. __RunChain relies on this, as it takes the first hop without
      // candidates for the end of the chain.
      if (added) {
        ++hop;
        added = false;
      }
      ++p;
      continue;
    }
    if (*p == ';' || *p == ' ' || *p == '\t') {
      ++p;
      continue;
    }
    const char* end = p;
    while (*end && *end != ';' && *end != ']' && *end != '[' && *end != ' ' && *end != '\t') ++end;
    bool socks = true, https = true;
    const char* entry = p;
    const char* eq = static_cast<const char*>(memchr(p, '=', size_t(end - p)));
    if (eq) {
      if (StartsNoCase(p, "https=")) {
        socks = false;
      } else if (StartsNoCase(p, "socks=")) {
        https = false;
      } else {
        p = end;
        continue;  // another protocol's entry
      }
      entry = eq + 1;
    }
    const char* colon = static_cast<const char*>(memchr(entry, ':', size_t(end - entry)));
    const char* hostEnd = colon ? colon : end;
    int hostLength = int(hostEnd - entry);
    if (hostLength > CXProxyItem::mc_nHostSize - 1) hostLength = CXProxyItem::mc_nHostSize - 1;
    if (colon) {
      const char* port = colon + 1;
      int n = 0;
      while (port + n < end && n < CXProxyItem::mc_nPortSize - 1 && isdigit(static_cast<unsigned char>(port[n]))) ++n;
      if (socks) m_aCandidates.emplace_back(hop, CXProxyItem::eKind_SOCKS, entry, hostLength, port, n);
      if (https) m_aCandidates.emplace_back(hop, CXProxyItem::eKind_HTTPS, entry, hostLength, port, n);
    } else {
      if (socks) m_aCandidates.emplace_back(hop, CXProxyItem::eKind_SOCKS, entry, hostLength, "1080", 4);
      if (https)
        for (const char* port : {"8443", "8080", "8081", "808", "443"})
          m_aCandidates.emplace_back(hop, CXProxyItem::eKind_HTTPS, entry, hostLength, port, int(strlen(port)));
    }
    added = added || socks || https;
    p = end;
  }
  return !m_aCandidates.empty();
}

// Chooses a candidate for this hop and, by recursion, for the hops above it, because this hop must
// be told where to connect: to the next hop's chosen proxy or, from the last hop, to the real
// target. The pointers lead into m_aCandidates, so the list must not change while a chain runs.
CXProxyItem* CXProxy::__GetBestProxyItem(int hop) {
  CXProxyItem* best = nullptr;
  bool higher = false;
  for (CXProxyItem& item : m_aCandidates) {
    if (item.m_nHop > hop) higher = true;
    if (item.m_nHop != hop) continue;
    item.ClearActive();
    best = best ? best->GetBest(&item) : &item;
  }
  if (!best) return nullptr;
  best->m_pNextHop = higher ? __GetBestProxyItem(hop + 1) : nullptr;
  if (best->m_pNextHop) {
    best->m_sTargetHost = best->m_pNextHop->m_szHost;
    best->m_sTargetPort = best->m_pNextHop->m_szPort;
  } else {
    best->m_sTargetHost = m_sTargetHost;
    best->m_sTargetPort = m_sTargetPort;
  }
  best->m_bActive = true;
  return best;
}

// Hops are printed from 1, and the first hop with nothing to show ends the list. With all false
// only active candidates count.
void CXProxy::__LogProxyConnection(bool all) {
  for (int hop = 0;; ++hop) {
    bool any = false;
    for (const CXProxyItem& item : m_aCandidates) {
      if (item.m_nHop != hop || (!all && !item.m_bActive)) continue;
      any = true;
      __ConnectLog("proxy  %s  deep=%d  %s  ok=%2d  err=%2d   %s : %s\n", item.GetKindText(), hop + 1,
                   item.m_bActive ? "active" : "     ", item.m_nSuccesses, item.m_nFailures, item.m_szHost,
                   item.m_szPort);
    }
    if (!any) return;
  }
}

// ---- sockets -------------------------------------------------------------------------

bool CXProxy::__OpenSocket(const char* host, const char* port) {
  __CloseSocket();
  __ConnectLog("Connecting to %s : %s\n", host, port);
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // Only IPv4 addresses are asked for; they are tried in the resolver's order until one connects.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* result = nullptr;
  const int rc = getaddrinfo(host, port, &hints, &result);
  if (rc != 0) {
    // This is a getaddrinfo code, not an errno value as in the failures below; the two need
    // different text functions.
    m_nLastError = rc;
    __ConnectLog("getaddrinfo failed for %s : %s\n", host, port);
    __ConnectLog("getaddrinfo code,  stat=%d,   %s - %d\n", rc, gai_strerror(rc), __LINE__);
    __ConnectLog("Failed connecting\n");
    return false;
  }
  for (struct addrinfo* a = result; a; a = a->ai_next) {
    const int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s < 0) {
      m_nLastError = errno;
      __ConnectLog("socket failed,  stat=%d,   %s - %d\n", m_nLastError, strerror(m_nLastError), __LINE__);
      continue;
    }
    if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
      m_nLastError = errno;
      if (m_nLastError != ETIMEDOUT && m_nLastError != ECONNREFUSED)
        __ConnectLog("connect failed,  stat=%d,   %s - %d\n", m_nLastError, strerror(m_nLastError), __LINE__);
      __ConnectLog("SOCKET CLOSED\n");
      close(s);
      continue;
    }
    m_nSocket = s;
    // Read on other threads while a connect goes on.
    if (m_pConnectTime) __atomic_store_n(m_pConnectTime, ISTime::ISGetSystemTime(), __ATOMIC_RELAXED);
    break;
  }
  freeaddrinfo(result);
  if (m_nSocket < 0) {
    __ConnectLog("Failed connecting\n");
    return false;
  }
  return true;
}

// Does not wait. A close or a socket error also makes it true, so that the following read can
// report it.
bool CXProxy::__Peek() {
  if (m_nSocket < 0) return false;
  struct pollfd p = {m_nSocket, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void CXProxy::__Dump(const char* function, const char* data, int length) {
  if (!m_bVerbose || length <= 0) return;
  // Credentials of a proxy never reach the output.
  std::string shown(data, size_t(length));
  for (size_t at = 0; (at = shown.find("Proxy-Authorization:", at)) != std::string::npos;) {
    at += 20;
    const size_t stop = shown.find_first_of("\r\n", at);
    const size_t n = (stop == std::string::npos ? shown.size() : stop) - at;
    // The value is masked up to the line end with as many stars, which keeps the dumped length
    // equal to the bytes handled.
    shown.replace(at, n, std::string(n, '*'));
  }
  std::string line = function;
  line += "  ";
  char hex[8];
  for (unsigned char c : shown) {
    snprintf(hex, sizeof hex, "%02X  ", c);
    line += hex;
  }
  for (unsigned char c : shown) line += c >= 0x20 && c < 0x7F ? char(c) : '.';
  printf("%s\n", line.c_str());
  fflush(stdout);
}

bool CXProxy::__Write(const char* data, int length) {
  __Dump(__PRETTY_FUNCTION__, data, length);
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // could end the process. A partial send is treated as a failure and not continued.
  const ssize_t n = send(m_nSocket, data, size_t(length), MSG_NOSIGNAL);
  if (n != length) {
    m_nLastError = n < 0 ? errno : EIO;
    __PrintError("Error writing to proxy server", m_nLastError, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  return true;
}

// Collects at least minimum bytes unless a close or an error comes first, and never more than
// size. closed can be true together with a positive count, when bytes came before the close; -1
// means nothing arrived. size must be above 0, because recv into no space returns 0, which looks
// like a close.
int CXProxy::__Read(char* buffer, int size, int minimum, bool& closed) {
  closed = false;
  int have = 0;
  do {
    const ssize_t n = recv(m_nSocket, buffer + have, size_t(size - have), 0);
    if (n == 0) {
      closed = true;
      __PrintError("Connection was gracefully closed", 0, __PRETTY_FUNCTION__, __LINE__);
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      m_nLastError = errno;
      __PrintError("Error reading answer from proxy server", m_nLastError, __PRETTY_FUNCTION__, __LINE__);
      break;
    }
    have += int(n);
  } while (have < minimum && have < size);
  __Dump(__PRETTY_FUNCTION__, buffer, have);
  return have > 0 ? have : -1;
}

// Returns 0 while the status line is incomplete, which __Https_ReadStatus takes as a reason to
// read on: "HTTP/1.0 20" gives 0, while "HTTP/1.0 200 OK" with its line end gives 200.
int CXProxy::__DecodeAnswer(const char* text) {
  if (!StartsNoCase(text, "HTTP/")) return 0;
  // Only a complete status line carries a code.
  const char* eol = strpbrk(text, "\r\n");
  if (!eol) return 0;
  const char* p = text;
  while (p < eol && *p != ' ' && *p != '\t') ++p;
  while (p < eol && (*p == ' ' || *p == '\t')) ++p;
  if (p >= eol || !isdigit(static_cast<unsigned char>(*p))) return 0;
  const int code = atoi(p);
  int n = int(eol - text);
  if (n > 99) n = 99;
  __ConnectLog("%3d : %.*s\n", code, n, text);
  return code;
}

// ---- dialogues -----------------------------------------------------------------------

bool CXProxy::__ConnectProxy_HTTPS(CXProxyItem& item, bool& retry) {
#if TRELVO_WINDOWS_FLAVOUR
  // Proxies may demand NTLM here.
  return ConnectProxyHttpsWithNtlm(*this, item, retry);
#endif
  // This candidate has already answered 407 and no credentials can be offered here, so it is
  // refused before anything is sent. That also ends the uncounted retry after a 407 with close.
  if (!item.m_bConnected && item.m_bAuthenticationRequired) {
    __PrintError(kNtlm, 0, __PRETTY_FUNCTION__, __LINE__);
    __ConnectLog("Failed\n");
    return false;
  }
  if (!__Https_SendConnect(item)) return false;
  char answer[mc_nAnswerSize];
  std::memset(answer, 0, sizeof answer);
  const int have = __Https_AwaitAnswer(answer, int(sizeof answer));
  if (have == 0) return false;
  __ConnectLog(" -<%d>- ", 2);
  return __Https_ReadStatus(item, retry, answer, have);
}

// The CONNECT request for the target.
bool CXProxy::__Https_SendConnect(const CXProxyItem& item) {
  // A blank or line break in the target would change the request line or add header lines.
  if (!ProxyTargetIsSafe(item.m_sTargetHost, item.m_sTargetPort)) {
    __PrintError("Bad target for proxy connection", 0, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  char request[1024];
  const int length = snprintf(request, sizeof request, kConnectRequest, item.m_sTargetHost.c_str(),
                              item.m_sTargetPort.c_str(), item.m_sTargetHost.c_str());
  // snprintf returns the length it wanted, so 1024 or more means that the request was cut.
  if (length <= 0 || length >= int(sizeof request)) {
    __PrintError("Bad target for proxy connection", 0, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  __ConnectLog(" -<%d>- ", 1);
  if (!__Write(request, length)) {
    __PrintError("Error sending HTTPS proxy connection message", m_nLastError, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  return true;
}

// The first bytes of the answer, within 500 polls; their count, 0 when none came.
int CXProxy::__Https_AwaitAnswer(char* answer, int size) {
  bool closed = false;
  // At 10 milliseconds a round this waits about 5 seconds.
  for (int i = 0; i < 500; ++i) {
    if (__Peek()) {
      // One byte stays free for the zero that __Https_ReadStatus writes at answer[have].
      const int n = __Read(answer, size - 1, 1, closed);
      if (closed) {
        __ConnectLog("Connection was gracefully closed #1\n");
        return 0;
      }
      if (n > 0) return n;
    }
    Sleep(10);
  }
  __ConnectLog("Failed\n");
  return 0;
}

// Reads on until the answer has a status line: 200 opens the tunnel, 407 asks for credentials
// (a retry when the proxy closes), any other status fails.
bool CXProxy::__Https_ReadStatus(CXProxyItem& item, bool& retry, char* answer, int have) {
  const int size = mc_nAnswerSize;
  bool closed = false;
  bool closes = false;
  // Waits about 10 seconds at most; rounds that read something go on without sleeping.
  for (int round = 0; round < 1001; ++round) {
    // What has arrived is decoded before more is read, so that an answer
    // followed by the proxy's close is still seen.
    answer[have] = 0;
    __ConnectLog("Answer from proxy: %s\n", answer);
    const int code = __DecodeAnswer(answer);
    if (code == 200) {
      __ConnectLog("Success\n");
      item.m_bConnected = true;
      return true;
    }
    if (code != 0 && ProxyAnswerAnnouncesClose(answer)) {
      __ConnectLog("connection closed\n");
      closes = true;
    }
    if (code == 407) {
      __ConnectLog("Authentication required\n");
      // Kept in the candidate, so it is still known when the chain starts again.
      item.m_bAuthenticationRequired = true;
      if (closes) {
        retry = true;
        return false;
      }
      __PrintError(kNtlm, 0, __PRETTY_FUNCTION__, __LINE__);
      __ConnectLog("Failed\n");
      return false;
    }
    if (code != 0) {
      IS_ASSERT();
      return false;
    }
    // A full buffer without a status line ends the candidate.
    if (have >= size - 1) {
      __PrintError("Answer from proxy too long", 0, __PRETTY_FUNCTION__, __LINE__);
      return false;
    }
    if (__Peek()) {
      const int n = __Read(answer + have, size - 1 - have, 1, closed);
      if (closed) {
        __ConnectLog("Connection was gracefully closed #2\n");
        return false;
      }
      if (n > 0) {
        have += n;
        continue;
      }
    }
    Sleep(10);
  }
  __ConnectLog("No complete answer rceived, closed.\n");
  return false;
}

bool CXProxy::__ConnectProxy_SOCKS(CXProxyItem& item, bool& retry) {
  // A proxy that stops answering cannot hold the connecting thread.
  SetReceiveTimeout(m_nSocket, 30);
  // Runs on every return: the open socket may go on to the next hop or to the caller, who must not
  // inherit the 30 seconds.
  struct Restore {
    CXProxy* proxy;
    ~Restore() {
      if (proxy->m_nSocket >= 0) SetReceiveTimeout(proxy->m_nSocket, 0);
    }
  } restore{this};
  (void)retry;
  return __Socks_AgreeOnNoAuthentication() && __Socks_RequestConnection(item) && __Socks_ReadConnectionReply();
}

// The greeting offers "no authentication" only; the proxy must choose it.
bool CXProxy::__Socks_AgreeOnNoAuthentication() {
  static const char kGreeting[3] = {5, 1, 0};
  if (!__Write(kGreeting, 3)) {
    __PrintError("Cannot query proxy for method to use", m_nLastError, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  // Gives up after 101 pauses of 10 milliseconds, about one second; the count reaches 102 only if
  // nothing came.
  int polls = 0;
  while (!__Peek() && ++polls < 102) Sleep(10);
  if (polls >= 102) {
    __ConnectLog("Failed\n");
    return false;
  }
  unsigned char reply[2];
  bool closed = false;
  int n = __Read(reinterpret_cast<char*>(reply), 2, 2, closed);
  if (n < 2) {
    if (closed)
      __ConnectLog("Connection was gracefully closed #3\n");
    else
      __PrintError("Cannot receive method to use from proxy", m_nLastError, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  if (reply[0] != 5 || reply[1] != 0) {
    __PrintError("Cannot receive method to use from proxy", 0, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  return true;
}

// CONNECT to the target: an IPv4 address or a domain name, then the port.
bool CXProxy::__Socks_RequestConnection(const CXProxyItem& item) {
  __ConnectLog("Request connection\n");
  // The length is given because the text contains a zero byte. Host ab with port 443 ends up as 05
  // 01 00 03 02 61 62 01 BB: version, connect, reserved, name type, name length, name, and the
  // port with its high byte first.
  std::string request("\x05\x01\x00", 3);
  unsigned char ip[4];
  const std::string& host = item.m_sTargetHost;
  if (ParseIPv4(host, ip)) {
    __ConnectLog("Decoded as IP address\n");
    request += '\x01';
    request.append(reinterpret_cast<const char*>(ip), 4);
  } else {
    // The length is sent in a single byte, so 255 is the limit.
    if (host.size() < 2 || host.size() > 255) {
      __PrintError("Bad IP adress length", 0, __PRETTY_FUNCTION__, __LINE__);
      return false;
    }
    __ConnectLog("Decoded as fully qualified domain name\n");
    request += '\x03';
    request += char(host.size());
    request += host;
  }
  char* end = nullptr;
  const long port = strtol(item.m_sTargetPort.c_str(), &end, 10);
  // The whole text must be a number that fits 16 bits; "443x" leaves end on the x and is refused.
  if (item.m_sTargetPort.empty() || *end != 0 || port < 1 || port > 65535) {
    __PrintError("Bad port", 0, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  __ConnectLog("Decoded as using port %d\n", int(port));
  unsigned char portBytes[2];
  IS_StoreBE16(portBytes, uint16_t(port));
  request.append(reinterpret_cast<const char*>(portBytes), sizeof portBytes);
  if (!__Write(request.data(), int(request.size()))) {
    __PrintError("Cannot query proxy for connection", m_nLastError, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  return true;
}

// The reply: 4 bytes, the bound address by its type, 2 bytes of port.
bool CXProxy::__Socks_ReadConnectionReply() {
  __ConnectLog("Start retrieving answer from proxy\n");
  unsigned char reply[300];
  bool closed = false;
  // Asks for no more than 4 bytes: the reply's length depends on the type in byte 3, and anything
  // read beyond the reply would be lost to the tunnelled connection.
  int n = __Read(reinterpret_cast<char*>(reply), 4, 2, closed);
  if (n < 2) {
    if (closed)
      __ConnectLog("Connection was gracefully closed #4\n");
    else
      __PrintError("Cannot receive connection completion status from proxy(1)", m_nLastError, __PRETTY_FUNCTION__,
                   __LINE__);
    return false;
  }
  if (n < 4) {
    Sleep(100);
    __ConnectLog("Need more of answer from proxy (read = %d)\n", n);
    const int more = __Read(reinterpret_cast<char*>(reply) + n, 4 - n, 4 - n, closed);
    if (more > 0) n += more;
  }
  // The bound address by its type: 4 bytes, a counted name or 16 bytes.
  int need = 0;
  // need stays 0 for an unknown type or a header cut short, and the check below then fails. A name
  // of 9 letters needs 5 + 9 + 2 = 16 bytes; the longest, 255, needs 262 and still fits in reply.
  if (n == 4) {
    if (reply[3] == 1) need = 4 + 4 + 2;
    if (reply[3] == 4) need = 4 + 16 + 2;
    if (reply[3] == 3 && __Read(reinterpret_cast<char*>(reply) + 4, 1, 1, closed) == 1) {
      n = 5;
      need = 5 + reply[4] + 2;
    }
  }
  if (need > n) {
    const int more = __Read(reinterpret_cast<char*>(reply) + n, need - n, need - n, closed);
    if (more > 0) n += more;
  }
  if (need == 0 || n < need) {
    if (closed)
      __ConnectLog("Connection was gracefully closed #5\n");
    else
      __PrintError("Cannot receive connection completion status from proxy(2)", m_nLastError, __PRETTY_FUNCTION__,
                   __LINE__);
    return false;
  }
  __ConnectLog("Decoding returned answer.\n");
  if (reply[0] != 5)
    __PrintError("Cannot receive expected completion status from proxy", 0, __PRETTY_FUNCTION__, __LINE__);
  if (reply[1] != 0) {
    m_nLastError = 22;
    char text[64];
    __PrintError(SocksReplyText(reply[1], text, sizeof text), m_nLastError, __PRETTY_FUNCTION__, __LINE__);
    __ConnectLog("Failed\n");
    return false;
  }
  // Only the IPv4 form has its port at bytes 8 and 9.
  if (reply[3] == 1)
    __ConnectLog("Connected through proxy at adress %d.%d.%d.%d:%d\n", reply[4], reply[5], reply[6], reply[7],
                 IS_LoadBE16(reply + 8));
  else
    __ConnectLog("Connected through proxy\n");
  return true;
}
