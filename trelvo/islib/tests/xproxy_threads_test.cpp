/*
 * Drives CXProxy over loopback sockets and checks it against what a scripted fake proxy recorded.
 * RunConnect makes one Connect call and hands back the socket, error, candidates and captured
 * trace text; tests then look for exact trace lines, compare recorded requests and send data
 * through the socket. A direct connection is tried when the proxy settings fail, so a valid socket
 * alone does not prove a tunnel; the count of direct-connection lines does. The test that receives
 * a socket must close it. Some expected texts depend on TRELVO_WINDOWS_FLAVOUR.
 */
#include "xproxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "fakeproxy.h"
#include "quiettracer.h"
#include "tracelevel.h"
#include "tracer.h"

namespace {

// Only a pointer is handed over, so the text ends at the first zero byte of s.
CLBText Text(const std::string& s) { return CLBText(reinterpret_cast<const UTF8*>(s.c_str())); }

// Sleeps end at once, but only after the proxy has sent what it was scripted
// to send on every connection it accepted: the polls of a dialogue can then
// not run out before the proxy's bytes are there.
class CGatedClock : public CFakeClock {
 public:
  explicit CGatedClock(const CFakeProxy& proxy) : m_rProxy(proxy) { SetWaitsAdvance(true); }
  // The wait polls with usleep in real time, because the proxy needs real time to answer while the
  // clock under test is faked. It does not return until AllAnswered holds.
  int NanoSleep(const struct timespec* req, struct timespec* rem) override {
    while (!m_rProxy.AllAnswered()) usleep(500);
    return CFakeClock::NanoSleep(req, rem);
  }

 private:
  // Held by reference: the proxy must be declared before the clock so that it is destroyed after
  // it.
  const CFakeProxy& m_rProxy;
};

// Sends 13 bytes, the 12 characters and the closing zero, and wants exactly these back. A stray
// byte left in the stream ahead of them shifts the comparison and gives false.
bool Echoes(int socket) {
  const char ping[] = "ping through";
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would end
  // the whole test process.
  if (send(socket, ping, sizeof ping, MSG_NOSIGNAL) != ssize_t(sizeof ping)) return false;
  char back[sizeof ping] = {0};
  size_t have = 0;
  // TCP may deliver the echo in pieces, so reading goes on until all 13 bytes are in. A result of
  // 0 means the peer closed, a negative one an error.
  while (have < sizeof back) {
    const ssize_t n = recv(socket, back + have, sizeof back - have, 0);
    if (n <= 0) return false;
    have += size_t(n);
  }
  return std::string(back, have) == std::string(ping, sizeof ping);
}

// One Connect with the proxy output captured at trace level 2.
struct ConnectRun {
  // Stays -1 when no connection was made; otherwise the caller owns the descriptor.
  int socket = -1;
  int error = -1;
  int checks = 0;
  std::string out;
  std::vector<CXProxyItem> candidates;
  // Written through the pointer given to the proxy. It starts at 0, so a nonzero value shows that
  // the proxy set it.
  __int64 stamp = 0;
};

// The tracer, trace level and probe are set up before the proxy exists, so that its constructor
// already runs under them.
ConnectRun RunConnect(const std::string& setting, const std::string& host, const std::string& port, int trace = 2) {
  ConnectRun r;
  CQuietTracer quiet;
  CTraceLevel level(trace);
  CAssertProbe probe;
  {
    // The inner block ends the proxy's life before the probe and the trace are read, so anything
    // its destructor reports is included.
    CXProxy proxy(nullptr, &r.stamp);
    r.socket = proxy.Connect(host.c_str(), port.c_str(), r.error, Text(setting));
    // Taken while the proxy still exists; the vector in r outlives it.
    r.candidates = proxy.GetCandidates();
  }
  r.checks = probe.Count();
  r.out = quiet.Output();
  return r;
}

// Waits until the proxy has taken every connection made to it off its queue.
void WaitAccepted(const CFakeProxy& proxy) {
  while (!proxy.NonePendingAndAtLeast(1 << 30)) usleep(1000);
}

// Counts overlapping matches too, as each search resumes one character after the last hit: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Makes byte strings readable in failure messages: the bytes 05 FF become "05 FF ". The loop
// variable is unsigned so that FF is not widened to a negative int, and h has room for two digits,
// a space and the closing zero.
std::string Hex(const std::string& bytes) {
  std::string s;
  char h[4];
  for (unsigned char c : bytes) {
    snprintf(h, sizeof h, "%02X ", c);
    s += h;
  }
  return s;
}

TEST(Proxy, DirectSettings) {
  CEchoServer echo;
  for (const char* setting : {"NO", "no", "No"}) {
    ConnectRun r = RunConnect(setting, "127.0.0.1", echo.PortText());
    ASSERT_GE(r.socket, 0) << setting;
    EXPECT_TRUE(Echoes(r.socket));
    close(r.socket);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.checks, 0);
    // Candidate lines begin with "proxy" and two spaces, as CandidateLines shows; none may appear
    // when the proxy is switched off.
    EXPECT_EQ(Count(r.out, "proxy  "), 0u) << r.out;
    EXPECT_EQ(Count(r.out, "Trying direct connection without proxy\n"), 1u);
  }
#if TRELVO_WINDOWS_FLAVOUR
  // "auto" asks the system's proxy settings, which have none enabled; an empty setting is a
  // proxy string that cannot be used.
  const struct {
    const char* setting;
    const char* lines;
  } automatic[] = {
      {"", "Using proxystring from config file\nInvalid proxy setting\n"},
      {"AUTO", "Using automatic proxy detection\nProxy disabled according to automatic detection\n"},
  };
  for (const auto& [setting, lines] : automatic) {
    ConnectRun r = RunConnect(setting, "127.0.0.1", echo.PortText());
    ASSERT_GE(r.socket, 0) << setting;
    close(r.socket);
    EXPECT_EQ(r.checks, 0);
    const size_t a = r.out.find(lines);
    ASSERT_NE(a, std::string::npos) << r.out;
    // The search starts at a, so the direct attempt must be traced after the detection lines and
    // not merely somewhere.
    EXPECT_NE(r.out.find("Trying direct connection without proxy\n", a), std::string::npos);
  }
#else
  for (const char* setting : {"", "AUTO"}) {
    ConnectRun r = RunConnect(setting, "127.0.0.1", echo.PortText());
    ASSERT_GE(r.socket, 0) << setting;
    close(r.socket);
    // Asking for automatic detection on this branch is expected to raise one counted check, unlike
    // the "NO" settings above, which raise none.
    EXPECT_EQ(r.checks, 1);
    const size_t a = r.out.find("No automatic proxy detection on this system\n");
    ASSERT_NE(a, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Trying direct connection without proxy\n", a), std::string::npos);
  }
#endif
  // A closed port: -1 and the error of the direct attempt.
  CEchoServer gone;
  // The port is noted while the server runs; stopping it then leaves a port on which nothing
  // should listen.
  const std::string port = gone.PortText();
  gone.Stop();
  ConnectRun r = RunConnect("NO", "127.0.0.1", port);
  EXPECT_EQ(r.socket, -1);
  EXPECT_EQ(r.error, ECONNREFUSED);
}

// Decodes settings without connecting. A bare host expands to one SOCKS and five HTTPS candidates
// on preset ports, while a given port leaves one of each kind. A prefix such as "socks=" narrows
// the kind, the ftp entry yields nothing, each bracket pair is a further hop, and "31x" is read up
// to its first non-digit as 31.
TEST(Proxy, DecodingTable) {
  struct Row {
    const char* setting;
    std::vector<std::string> candidates;  // "hop kind host:port"
  } rows[] = {
      {"px",
       {"0 SOCKS px:1080", "0 HTTPS px:8443", "0 HTTPS px:8080", "0 HTTPS px:8081", "0 HTTPS px:808",
        "0 HTTPS px:443"}},
      {"px:3128", {"0 SOCKS px:3128", "0 HTTPS px:3128"}},
      {"ftp=a:1;https=b:3128", {"0 HTTPS b:3128"}},
      {"socks=s:1081", {"0 SOCKS s:1081"}},
      {"[a:1;b:2][c:3]", {"0 SOCKS a:1", "0 HTTPS a:1", "0 SOCKS b:2", "0 HTTPS b:2", "1 SOCKS c:3", "1 HTTPS c:3"}},
      {"px:31x", {"0 SOCKS px:31", "0 HTTPS px:31"}},
  };
  for (const Row& row : rows) {
    CXProxy proxy(nullptr, nullptr);
    EXPECT_TRUE(proxy.__DecodeProxyString(row.setting));
    std::vector<std::string> got;
    for (const CXProxyItem& c : proxy.GetCandidates())
      got.push_back(std::to_string(c.m_nHop) + " " + c.GetKindText() + " " + c.m_szHost + ":" + c.m_szPort);
    // Compares whole vectors, so the order of the candidates counts as well as their content.
    EXPECT_EQ(got, row.candidates) << row.setting;
  }
}

TEST(Proxy, CandidateLines) {
  CEchoServer echo;
  CFakeProxy proxy(CFakeProxy::EHttps::Ok);
  ConnectRun r = RunConnect("https=127.0.0.1:" + proxy.PortText(), "127.0.0.1", echo.PortText());
  ASSERT_GE(r.socket, 0);
  close(r.socket);
  char before[200], after[200];
  // Spacing is part of the expectation. Both lines show zero counters, so the candidate is traced
  // as active before its success is counted.
  snprintf(before, sizeof before, "proxy  HTTPS  deep=1         ok= 0  err= 0   127.0.0.1 : %d\n", proxy.Port());
  snprintf(after, sizeof after, "proxy  HTTPS  deep=1  active  ok= 0  err= 0   127.0.0.1 : %d\n", proxy.Port());
  EXPECT_NE(r.out.find(before), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(after), std::string::npos) << r.out;
}

TEST(Proxy, HttpsConnect) {
  CEchoServer echo;
  for (auto mode : {CFakeProxy::EHttps::Ok, CFakeProxy::EHttps::OkInFragments}) {
    CFakeProxy proxy(mode);
    ConnectRun r = RunConnect("https=127.0.0.1:" + proxy.PortText(), "127.0.0.1", echo.PortText());
    ASSERT_GE(r.socket, 0);
    EXPECT_TRUE(Echoes(r.socket));
    close(r.socket);
    const std::string target = "127.0.0.1:" + echo.PortText();
    // One request even when the answer arrives in fragments: a partial answer must be waited out,
    // not taken as a failed attempt.
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0],
              "CONNECT " + target +
                  " HTTP/1.0\r\nUser-Agent: Trelvo (compatible; MSIE 9.0; Windows NT 6.1; Win64; x64; "
                  "Trident/5.0)\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 0\r\nHost: 127.0.0.1\r\n"
                  "Pragma: no-cache\r\n\r\n");
    EXPECT_NE(r.out.find("Success\n"), std::string::npos);
    // Without a direct attempt, the echo above can only have come through the proxy.
    EXPECT_EQ(Count(r.out, "Trying direct connection"), 0u);
    EXPECT_NE(r.stamp, 0);
    EXPECT_EQ(r.checks, 0);
  }
}

TEST(Proxy, AuthenticationWithCloseIsRetriedUncounted) {
  CEchoServer echo;
  CFakeProxy proxy(CFakeProxy::EHttps::AuthClose);
  ConnectRun r = RunConnect("https=127.0.0.1:" + proxy.PortText(), "127.0.0.1", echo.PortText());
  ASSERT_GE(r.socket, 0);
  EXPECT_TRUE(Echoes(r.socket));
  close(r.socket);
  // 21 counted attempts and the uncounted retry, each with its own TCP connect.
  WaitAccepted(proxy);
  // WaitAccepted comes first because a connection may still sit in the proxy's queue after Connect
  // has returned, which would make the count too low.
  EXPECT_EQ(proxy.Connections(), 22);
  EXPECT_EQ(Count(r.out, "Authentication required\n"), 1u);
#if TRELVO_WINDOWS_FLAVOUR
  // Every new connection authenticates at once; an answer naming no method ends it.
  ASSERT_EQ(proxy.Requests().size(), 22u);
  // Starts at 1 because the first request is sent before the proxy has asked for authentication.
  for (size_t i = 1; i < proxy.Requests().size(); ++i)
    EXPECT_NE(proxy.Requests()[i].find("\r\nProxy-Authorization: NTLM "), std::string::npos) << i;
  EXPECT_EQ(Count(r.out, "Authentication method unknown\n"), 21u);
#else
  // 22 connections but one request: the 21 later ones fail on the missing NTLM support before
  // anything is sent.
  EXPECT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(Count(r.out, "Cannot use NTLM authentication on this platform"), 21u);
#endif
  const size_t gave = r.out.find("Could not open proxy using proxy settings\n");
  ASSERT_NE(gave, std::string::npos);
  EXPECT_NE(r.out.find("Trying direct connection without proxy\n", gave), std::string::npos);
}

TEST(Proxy, HttpsFailures) {
  CEchoServer echo;
  struct Case {
    CFakeProxy::EHttps mode;
    const char* line;
  } cases[] = {
    {CFakeProxy::EHttps::CloseBeforeAnswer, "Connection was gracefully closed #1\n"},
    {CFakeProxy::EHttps::NeverComplete, "No complete answer rceived, closed.\n"},
    {CFakeProxy::EHttps::Silent, "Could not open proxy using proxy settings\n"},
#if TRELVO_WINDOWS_FLAVOUR
    // Answers are read whole before they are decoded; a token goes out after the 407.
    {CFakeProxy::EHttps::Oversized, "No complete answer rceived, closed.\n"},
    {CFakeProxy::EHttps::AuthKeep, "Authentication required\nInitializeSecurityContext - Status = 90312\n"},
#else
    {CFakeProxy::EHttps::Oversized, "Answer from proxy too long"},
    {CFakeProxy::EHttps::AuthKeep, "Cannot use NTLM authentication on this platform"},
#endif
  };
  for (const Case& k : cases) {
    CFakeProxy proxy(k.mode);
    // Not passed to RunConnect; the clock takes effect by being constructed. It is made anew for
    // each case, after the proxy it refers to.
    CGatedClock clock(proxy);
    ConnectRun r = RunConnect("https=127.0.0.1:" + proxy.PortText(), "127.0.0.1", echo.PortText());
    // Every failure ends in the direct connection.
    ASSERT_GE(r.socket, 0);
    close(r.socket);
    // The trace of 21 attempts can be very long, so a failure message shows its first 2000
    // characters.
    EXPECT_NE(r.out.find(k.line), std::string::npos) << k.line << r.out.substr(0, 2000);
    WaitAccepted(proxy);
    // The 21 written out in this file's counts is this constant; changing it means changing them
    // too.
    EXPECT_EQ(proxy.Connections(), CXProxy::mc_nMaxAttempts) << k.line;
    if (k.mode == CFakeProxy::EHttps::NeverComplete) {
#if TRELVO_WINDOWS_FLAVOUR
      EXPECT_EQ(Count(r.out, "Answer from proxy"), 0u);
      EXPECT_EQ(Count(r.out, "No complete answer rceived, closed.\n"), 21u);
#else
      // 1001 lines in each of 21 attempts make 21021, which pins the point at which an endless
      // answer is given up.
      EXPECT_EQ(Count(r.out, "Answer from proxy: HTTP/1.0\n"), 1001u * 21u);
#endif
    }
    if (k.mode == CFakeProxy::EHttps::Silent) {
      // 500 polls of 10 ms per attempt.
      EXPECT_GE(clock.Sleeps().size(), 500u * 21u);
      EXPECT_EQ(Count(r.out, "Answer from proxy"), 0u);
    }
  }
}

// A name with a label of more than 63 bytes cannot be put into a DNS query:
// the direct attempt after a refusal fails without leaving the machine.
std::string Unresolvable(const std::string& tail) { return std::string(64, 'h') + tail; }

// An fd_set has room for descriptors 0 to FD_SETSIZE - 1, so a proxy socket numbered higher cannot
// be waited for with select. The test uses up the lower numbers to force that case.
TEST(Proxy, AProxySocketNumberedAboveTheSelectLimitIsRead) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The 64 spare descriptors leave room for the sockets opened after the low numbers are gone.
  const rlim_t need = FD_SETSIZE + 64;
  // A process may raise its soft limit up to the hard one without privileges. If the hard limit is
  // too low, nothing changes here and the test is skipped below.
  if (limit.rlim_cur < need && limit.rlim_max >= need) {
    limit.rlim_cur = need;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  CEchoServer echo;
  CFakeProxy proxy(CFakeProxy::EHttps::Ok);
  // Descriptors taken up to the limit, so that ours come after it.
  std::vector<int> taken;
  // open returns the lowest free number, so once it yields FD_SETSIZE every lower one is in use.
  for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    taken.push_back(fd);
    if (fd >= FD_SETSIZE) break;
  }
  if (taken.empty() || taken.back() < FD_SETSIZE) {
    // Released before the skip, because GTEST_SKIP leaves the function at once and later tests
    // need the descriptors.
    for (int fd : taken) close(fd);
    GTEST_SKIP() << "too few descriptors";
  }
  CGatedClock clock(proxy);
  ConnectRun r = RunConnect("https=127.0.0.1:" + proxy.PortText(), "127.0.0.1", echo.PortText());
  // Given back only after Connect, so its socket got a high number, and before the assertions, so
  // a failing one does not keep them open.
  for (int fd : taken) close(fd);
  ASSERT_GE(r.socket, FD_SETSIZE);
  EXPECT_TRUE(Echoes(r.socket));
  close(r.socket);
  EXPECT_NE(r.out.find("Success\n"), std::string::npos);
  EXPECT_EQ(Count(r.out, "Trying direct connection"), 0u);
}

// Host names with line breaks, blanks or tabs must not reach the CONNECT request: the first one
// would otherwise add a header line of its own. An empty request list shows that the proxy was
// sent nothing.
TEST(Proxy, UnsafeTargetIsRefused) {
  CFakeProxy proxy(CFakeProxy::EHttps::Ok);
  for (const std::string& host : {Unresolvable("\r\nX-Injected: 1"), Unresolvable(" name"), Unresolvable("\tx")}) {
    ConnectRun r = RunConnect("https=127.0.0.1:" + proxy.PortText(), host, "11234");
    EXPECT_EQ(r.socket, -1);
    EXPECT_TRUE(proxy.Requests().empty());
  }
  // A port with trailing letters is refused for the proxy as well. What the direct attempt makes
  // of it is left open, so a socket is closed if there is one.
  ConnectRun r = RunConnect("https=127.0.0.1:" + proxy.PortText(), "127.0.0.1", "11234x");
  EXPECT_TRUE(proxy.Requests().empty());
  if (r.socket >= 0) close(r.socket);
}

TEST(Proxy, Socks5Requests) {
  struct Case {
    std::string host;
    std::string port;
    // The strings carry explicit lengths because they contain zero bytes. After the greeting comes
    // 05 01 00, then type 01 with four address bytes or type 03 with a length byte (09 for
    // "localhost"), then the port high byte first: 2B E2 is 43 * 256 + 226 = 11234.
    std::string request;
    const char* decoded;
  } cases[] = {
      {"127.0.0.2", "11234", std::string("\x05\x01\x00\x05\x01\x00\x01\x7F\x00\x00\x02\x2B\xE2", 13),
       "Decoded as IP address\n"},
      {"localhost", "11234", std::string("\x05\x01\x00\x05\x01\x00\x03\x09", 8) + "localhost" + "\x2B\xE2",
       "Decoded as fully qualified domain name\n"},
  };
  for (const Case& k : cases) {
    CFakeProxy::SocksScript script;
    // The proxy refuses after it has recorded the request, so no tunnel is needed to see the
    // bytes.
    script.replyCode = 1;
    CFakeProxy proxy(script);
    ConnectRun r = RunConnect("socks=127.0.0.1:" + proxy.PortText(), k.host, k.port);
    if (r.socket >= 0) close(r.socket);
    ASSERT_FALSE(proxy.Requests().empty());
    // The greeting 05 01 00, then the connect request.
    EXPECT_EQ(Hex(proxy.Requests()[0]), Hex(k.request));
    EXPECT_NE(r.out.find(k.decoded), std::string::npos);
  }
}

TEST(Proxy, Socks5ReplyCodes) {
  // Indexed by reply code. Entry 0 is null because 0 means success and is not among the codes
  // tried.
  const char* texts[] = {nullptr,
                         "Proxy returned: General SOCKS server failure",
                         "Proxy returned: Connection not allowed by ruleset",
                         "Proxy returned: Network unreachable",
                         "Proxy returned: Host unreachable",
                         "Proxy returned: Connection refused",
                         "Proxy returned: TTL Expired",
                         "Proxy returned: Command not supported",
                         "Proxy returned: Adress type not supported"};
  for (int code : {1, 2, 3, 4, 5, 6, 7, 8, 0x2A}) {
    CFakeProxy::SocksScript script;
    script.replyCode = code;
    CFakeProxy proxy(script);
    ConnectRun r = RunConnect("socks=127.0.0.1:" + proxy.PortText(), "127.0.0.1", "1");
    if (r.socket >= 0) close(r.socket);
    // 2A lies beyond the nine entries of texts, so its text must be chosen without indexing; the
    // code is expected in hex.
    const std::string text = code == 0x2A ? "Proxy returned: Error 2A = unassigned error" : texts[code];
    EXPECT_NE(r.out.find("*** " + text + "   error=22"), std::string::npos) << code;
  }
}

// The length of a SOCKS5 reply depends on its address type: 4 bytes for type 1, a length byte and
// a name for 3, 16 bytes for 4. Reading a fixed size would leave bytes behind or wait for ones
// that never come.
TEST(Proxy, Socks5SuccessReadsTheWholeReply) {
  CEchoServer echo;
  for (int atyp : {1, 3, 4}) {
    CFakeProxy::SocksScript script;
    script.replyAtyp = atyp;
    CFakeProxy proxy(script);
    ConnectRun r = RunConnect("socks=127.0.0.1:" + proxy.PortText(), "127.0.0.1", echo.PortText());
    ASSERT_GE(r.socket, 0) << atyp;
    // No reply byte is left in front of the tunnelled stream.
    EXPECT_TRUE(Echoes(r.socket)) << atyp;
    close(r.socket);
    EXPECT_EQ(Count(r.out, "Trying direct connection"), 0u);
    if (atyp == 1) {
      EXPECT_NE(r.out.find("Connected through proxy at adress 127.0.0.1:1234\n"), std::string::npos);
    }
    if (atyp != 1) {
      EXPECT_NE(r.out.find("Connected through proxy\n"), std::string::npos);
    }
  }
}

// Covers the proxy accepting no method (FF) and targets that do not fit the request: the name
// length is one byte, so 256 is one too many, and the port is two bytes, so 70000 does not fit.
TEST(Proxy, Socks5Refusals) {
  struct Case {
    std::string method;
    std::string host;
    std::string port;
    const char* line;
  } cases[] = {
      {std::string("\x05\xFF", 2), "127.0.0.1", "1", "Cannot receive method to use from proxy"},
      // The port names no service: the direct attempt ends before the name is looked up.
      {std::string("\x05\x00", 2), "h", "x", "Bad IP adress length"},
      {std::string("\x05\x00", 2), std::string(256, 'h'), "1", "Bad IP adress length"},
      {std::string("\x05\x00", 2), "127.0.0.1", "0", "Bad port"},
      {std::string("\x05\x00", 2), "127.0.0.1", "70000", "Bad port"},
  };
  for (const Case& k : cases) {
    CFakeProxy::SocksScript script;
    script.method = k.method;
    CFakeProxy proxy(script);
    ConnectRun r = RunConnect("socks=127.0.0.1:" + proxy.PortText(), k.host, k.port);
    if (r.socket >= 0) close(r.socket);
    EXPECT_NE(r.out.find(k.line), std::string::npos) << k.line;
    // With FF the dialogue ends before this line. In the other cases it appears once per attempt,
    // so host and port are judged after it is traced.
    EXPECT_EQ(Count(r.out, "Request connection\n"), k.method[1] == '\xFF' ? 0u : 21u);
  }
}

// The fractions below are (successes + 1) / (successes + failures + 1), so an untried candidate
// rates 1/1.
TEST(Proxy, Scoring) {
  CXProxyItem a(0, CXProxyItem::eKind_HTTPS, "a", 1, "1", 1), b(0, CXProxyItem::eKind_HTTPS, "b", 1, "1", 1);
  EXPECT_EQ(a.GetBest(&b), &a);  // equal: the earlier
  a.m_bFailed = true;
  // Turns the failed mark into a count: m_nFailures goes from 0 to 1.
  a.ClearActive();
  EXPECT_EQ(a.m_nFailures, 1);
  EXPECT_EQ(a.GetBest(&b), &b);  // 1/2 below 1/1
  b.m_nFailures = 1;
  // Both stand at 1/2 now, and the tie goes to the object the call is made on.
  EXPECT_EQ(a.GetBest(&b), &a);
  a.m_nSuccesses = 1;  // 2/3 above 1/2
  b.m_nFailures = 0;
  b.m_nSuccesses = 0;
  // b is back at 1/1 and beats the 2/3 of a.
  EXPECT_EQ(b.GetBest(&a), &b);
}

// Two bracket pairs make two hops: a is asked to connect to b, and b, through that tunnel, to the
// echo server.
TEST(Proxy, ChainOfTwo) {
  CEchoServer echo;
  CFakeProxy a(CFakeProxy::EHttps::Ok), b(CFakeProxy::EHttps::Ok);
  ConnectRun r = RunConnect("[https=127.0.0.1:" + a.PortText() + "][https=127.0.0.1:" + b.PortText() + "]", "127.0.0.1",
                            echo.PortText());
  ASSERT_GE(r.socket, 0);
  EXPECT_TRUE(Echoes(r.socket));
  close(r.socket);
  ASSERT_EQ(a.Requests().size(), 1u);
  ASSERT_EQ(b.Requests().size(), 1u);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(a.Requests()[0].rfind("CONNECT 127.0.0.1:" + b.PortText() + " HTTP/1.0\r\n", 0), 0u);
  EXPECT_EQ(b.Requests()[0].rfind("CONNECT 127.0.0.1:" + echo.PortText() + " HTTP/1.0\r\n", 0), 0u);
  // One TCP connect of ours, to a; b is reached through a.
  EXPECT_EQ(Count(r.out, "Connecting to "), 1u);
  EXPECT_EQ(a.Connections(), 1);
  EXPECT_NE(r.stamp, 0);
}

TEST(Proxy, HexDumpOnlyWhenVerbose) {
  CEchoServer echo;
  CFakeProxy proxy(CFakeProxy::EHttps::Ok);
  // Trace level 1 must show neither the dump nor the success line; the same connection at level 2
  // shows the dump.
  ConnectRun quiet = RunConnect("https=127.0.0.1:" + proxy.PortText(), "127.0.0.1", echo.PortText(), 1);
  ASSERT_GE(quiet.socket, 0);
  close(quiet.socket);
  EXPECT_EQ(quiet.out.find("CXProxy::__Write"), std::string::npos);
  EXPECT_EQ(quiet.out.find("Success"), std::string::npos);
  ConnectRun verbose = RunConnect("https=127.0.0.1:" + proxy.PortText(), "127.0.0.1", echo.PortText(), 2);
  ASSERT_GE(verbose.socket, 0);
  close(verbose.socket);
  // The writer's signature, spelled as the compiler prints it ("const char *" or "const char*"), then
  // the bytes sent in hex.
  bool dumped = false;
  std::istringstream lines(verbose.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t writer = line.find("bool CXProxy::__Write(");
    if (writer == std::string::npos) continue;
    const size_t args = line.find(")  ", writer);
    // Skips the three characters ")  " that end the signature; the 14 compared are the hex of
    // "CONN", the start of the request.
    if (args != std::string::npos && line.compare(args + 3, 14, "43  4F  4E  4E") == 0) dumped = true;
  }
  EXPECT_TRUE(dumped) << verbose.out;
}

}  // namespace
