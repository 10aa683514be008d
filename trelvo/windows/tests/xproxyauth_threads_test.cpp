/*
 * Drives the HTTPS proxy handshake with NTLM against a local fake proxy, and tests the Base64 and
 * token helpers beneath it on their own. A fixture test starts CNtlmProxy in one behaviour mode,
 * aims an item at the echo server's port and lets Connect open the socket, run the handshake and
 * capture the trace. It then compares views of the same run: the requests the proxy received, the
 * trace lines in order and the SSPI call record. That record and the log level are shared between
 * tests, so cases that read the record reset it first.
 */
#include "xproxyauth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "assertprobe.h"
#include "fakeproxy.h"
#include "ntlmproxy.h"
#include "quiettracer.h"
#include "tracer.h"
#include "winshare/winshare.h"
#include "xproxy.h"
#include "xproxyitem.h"

namespace {
// Requests are compared byte for byte, so this line must equal what the client sends, including
// its line end.
const std::string kAgent = "User-Agent: Trelvo (compatible; MSIE 9.0; Windows NT 6.1; Win64; x64; Trident/5.0)\r\n";

std::string PlainConnect(const std::string& host, const std::string& port) {
  return "CONNECT " + host + ":" + port + " HTTP/1.0\r\n" + kAgent +
         "Proxy-Connection: Keep-Alive\r\nContent-Length: 0\r\nHost: " + host + "\r\nPragma: no-cache\r\n\r\n";
}
// The tests pass in the token taken from the very request under comparison, so a match proves the
// framing around the token and not its content.
std::string NtlmConnect(const std::string& host, const std::string& port, const std::string& token) {
  return "CONNECT " + host + ":" + port + " HTTP/1.0\r\n" + kAgent +
         "Proxy-Connection: Keep-Alive\r\nContent-Length: 0\r\nProxy-Authorization: NTLM " + token +
         "\r\nPragma: no-cache\r\nHost: " + host + "\r\n\r\n";
}
// An empty result means that the request carried no NTLM token.
std::string TokenOf(const std::string& request) {
  const std::string key = "Proxy-Authorization: NTLM ";
  const size_t at = request.find(key);
  if (at == std::string::npos) return {};
  // The length is the line end less the token's start: with the key at 100 and the line end at
  // 140, the 26 characters of the key leave 14 for the token.
  return request.substr(at + key.size(), request.find("\r\n", at) - at - key.size());
}
// The lines appear in the output in this order.
::testing::AssertionResult InOrder(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& l : lines) {
    // Searching from the end of the previous match keeps one piece of output from satisfying two
    // entries; other text may stand between them.
    const size_t f = out.find(l, at);
    if (f == std::string::npos) return ::testing::AssertionFailure() << "missing in order: " << l << "\nin:\n" << out;
    at = f + l.size();
  }
  return ::testing::AssertionSuccess();
}

class ProxyAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_nLevel = CTracer::ms_nLogLevel;
    CTracer::ms_nLogLevel = 2;  // the proxy log is written
    // The tests expect exact call counts, so counting has to start afresh for each one.
    winsh::SspiReset();
  }
  // The level is a static member and would otherwise stay at 2 for tests outside this fixture.
  void TearDown() override { CTracer::ms_nLogLevel = m_nLevel; }

  struct Run {
    bool ok = false;
    // Separate from ok: false with retry set means that a new connection with the same item can go
    // on from here.
    bool retry = false;
    std::string out;
  };
  // The proxy and item belong to the caller so that a second call can build on the state the first
  // one left. If the socket can't be opened, ok and retry both stay false.
  Run Connect(CXProxy& proxy, CXProxyItem& item, int proxyPort) {
    Run r;
    CQuietTracer quiet;
    if (proxy.__OpenSocket("127.0.0.1", std::to_string(proxyPort).c_str()))
      r.ok = ConnectProxyHttpsWithNtlm(proxy, item, r.retry);
    r.out = quiet.Output();
    return r;
  }
  static CXProxyItem Item(int proxyPort, const std::string& target, const std::string& targetPort) {
    const std::string p = std::to_string(proxyPort);
    // The 9 is the length of the address text, passed beside it just as p.size() accompanies the
    // port.
    CXProxyItem item(0, CXProxyItem::eKind_HTTPS, "127.0.0.1", 9, p.c_str(), int(p.size()));
    item.m_sTargetHost = target;
    item.m_sTargetPort = targetPort;
    return item;
  }
  // The tunnel carries bytes to the target and back.
  static bool Echoes(CXProxy& proxy) {
    if (!proxy.__Write("ping", 4)) return false;
    char buffer[8] = {};
    bool closed = false;
    return proxy.__Read(buffer, 4, 4, closed) == 4 && std::memcmp(buffer, "ping", 4) == 0;
  }

  // The target behind the proxy. As a fixture member it outlives the proxies that each test
  // creates locally.
  CEchoServer echo;
  int m_nLevel = 0;
};

TEST_F(ProxyAuthTest, AProxyThatAnswers200IsUsedWithoutAnySspiCall) {
  CNtlmProxy px(CNtlmProxy::EMode::Ok);
  CXProxy proxy(nullptr, nullptr);
  CXProxyItem item = Item(px.Port(), "h", echo.PortText());
  const Run r = Connect(proxy, item, px.Port());
  ASSERT_TRUE(r.ok) << r.out;
  EXPECT_TRUE(InOrder(r.out, {"Answer from proxy: HTTP/1.0 200", "Success\n"}));
  EXPECT_EQ(std::vector<std::string>{PlainConnect("h", echo.PortText())}, px.Requests());
  // Credentials are fetched only on demand: a 200 to the plain CONNECT ends the exchange before
  // either SSPI function is called.
  EXPECT_EQ(0, winsh::SspiCalls().acquireCalls);
  EXPECT_EQ(0, winsh::SspiCalls().initializeCalls);
  EXPECT_TRUE(Echoes(proxy));
}

TEST_F(ProxyAuthTest, AProxyDemandingNtlmGetsTheNegotiateThenTheAnswerToItsChallenge) {
  CNtlmProxy px(CNtlmProxy::EMode::Ntlm);
  CXProxy proxy(nullptr, nullptr);
  CXProxyItem item = Item(px.Port(), "h", echo.PortText());
  const Run r = Connect(proxy, item, px.Port());
  ASSERT_TRUE(r.ok) << r.out;
  const std::vector<std::string> requests = px.Requests();
  // The plain CONNECT, the one with the negotiate token and the one that answers the challenge.
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ(PlainConnect("h", echo.PortText()), requests[0]);
  EXPECT_EQ(NtlmConnect("h", echo.PortText(), TokenOf(requests[1])), requests[1]);
  EXPECT_EQ(NtlmConnect("h", echo.PortText(), TokenOf(requests[2])), requests[2]);
  EXPECT_TRUE(px.NegotiateSeen());
  EXPECT_TRUE(px.AuthenticateSeen());
  // The first status asks for another round, which is why a second call follows; the zero ends the
  // exchange.
  EXPECT_TRUE(InOrder(r.out, {"Authentication required\n", "InitializeSecurityContext - Status = 90312\n",
                              "InitializeSecurityContext - Status = 0\n", "Success\n"}));
  const winsh::SspiRecord calls = winsh::SspiCalls();
  EXPECT_EQ(1, calls.acquireCalls);
  EXPECT_EQ("NTLM", calls.lastPrincipal);
  EXPECT_EQ("Negotiate", calls.lastPackage);
  EXPECT_EQ(2, calls.initializeCalls);
  EXPECT_EQ(0xC11Cu, calls.lastFlags);
  // Both counts must be zero while proxy is still in scope, so the handshake itself has to release
  // its buffers and context.
  EXPECT_EQ(0, calls.openBuffers);
  EXPECT_EQ(0, calls.openContexts);
  // The client's tokens never reach the output.
  EXPECT_EQ(std::string::npos, r.out.find(TokenOf(requests[1])));
  EXPECT_EQ(std::string::npos, r.out.find(TokenOf(requests[2])));
  EXPECT_TRUE(Echoes(proxy));
}

TEST_F(ProxyAuthTest, AProxyOfferingOnlyBasicEndsWithAuthenticationMethodUnknown) {
  CNtlmProxy px(CNtlmProxy::EMode::BasicOnly);
  CXProxy proxy(nullptr, nullptr);
  CXProxyItem item = Item(px.Port(), "h", echo.PortText());
  CAssertProbe probe;
  const Run r = Connect(proxy, item, px.Port());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.retry);
  const std::vector<std::string> requests = px.Requests();
  ASSERT_EQ(2u, requests.size());
  // The negotiate token is sent even though the proxy offers only Basic; the attempt ends after
  // that second request, without asking for a retry.
  EXPECT_FALSE(TokenOf(requests[1]).empty());
  EXPECT_TRUE(InOrder(r.out, {"Authentication required\n", "Authentication method unknown\n"}));
  EXPECT_EQ(244, probe.LastLine());
}

TEST_F(ProxyAuthTest, AProxyThatClosesAfterAskingIsAuthenticatedOnTheNextConnection) {
  CNtlmProxy px(CNtlmProxy::EMode::AuthClose);
  CXProxy proxy(nullptr, nullptr);
  CXProxyItem item = Item(px.Port(), "h", echo.PortText());
  Run r = Connect(proxy, item, px.Port());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.retry);
  EXPECT_TRUE(InOrder(r.out, {"connection closed\n", "Authentication required\n"}));
  // The same proxy and item are passed again, since the knowledge that authentication is needed
  // must survive the closed connection. The first connection accounts for one request and this one
  // for two, three in all.
  r = Connect(proxy, item, px.Port());
  ASSERT_TRUE(r.ok) << r.out;
  const std::vector<std::string> requests = px.Requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_FALSE(TokenOf(requests[1]).empty());  // the new connection starts with the negotiate message
  EXPECT_TRUE(Echoes(proxy));
}

TEST_F(ProxyAuthTest, AProxyThatKeepsRestartingTheHandshakeIsGivenUpAfterThreeRounds) {
  CNtlmProxy px(CNtlmProxy::EMode::BareNtlm);
  CXProxy proxy(nullptr, nullptr);
  CXProxyItem item = Item(px.Port(), "h", echo.PortText());
  const Run r = Connect(proxy, item, px.Port());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(4u, px.Requests().size());  // the plain CONNECT and three authenticated ones
  EXPECT_TRUE(InOrder(r.out, {"Authentication required\n", "Failed\n"}));
  // Giving up in mid-handshake must still release the unfinished context.
  EXPECT_EQ(0, winsh::SspiCalls().openContexts);
}

// The size is the expected return value: the count of decoded bytes, or -1 for refused text. Four
// characters give three bytes, less one per pad, so the eight characters of "Zm9vYg==" give 6 - 2
// = 4. The last case is cut at its control character, which leaves an incomplete group of three.
TEST(Base64ChallengeTest, DecodesTheStandardAlphabetAndRefusesMalformedText) {
  struct Case {
    const char* text;
    int size;
    const char* bytes;
  } cases[] = {
      {"", 0, ""},
      {"Zg==", 1, "f"},
      {"Zm8=", 2, "fo"},
      {"Zm9v", 3, "foo"},
      {"Zm9vYg==", 4, "foob"},
      {"Zm9vYmE=", 5, "fooba"},
      {"Zm9vYmFy", 6, "foobar"},
      {"Zm9vYmFy\r\nProxy-Connection: x", 6, "foobar"},  // ends at the first control character
      {"Zm9vYmFy Zg==", 6, "foobar"},                    // and at a blank
      {"Zm9", -1, nullptr},
      {"Zm9vY", -1, nullptr},
      {"Zm9v!A==", -1, nullptr},
      {"Zm=v", -1, nullptr},
      {"Zg=\x01", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[16] = {};
    ASSERT_EQ(c.size, Base64DecodeChallenge(c.text, out, sizeof out));
    // Refused cases have a null bytes pointer, which must not reach memcmp.
    if (c.size > 0) {
      EXPECT_EQ(0, std::memcmp(out, c.bytes, size_t(c.size)));
    }
  }
}

TEST(Base64ChallengeTest, AChallengeLongerThanTheOutputIsRefused) {
  uint8_t out[5] = {};
  // Six decoded bytes don't fit in five, and the text is refused as a whole instead of being cut
  // short. The next call shows that an exact fit is accepted.
  EXPECT_EQ(-1, Base64DecodeChallenge("Zm9vYmFy", out, 5));
  EXPECT_EQ(5, Base64DecodeChallenge("Zm9vYmE=", out, 5));
}

TEST(Base64ChallengeTest, OneByteEncodesToTwoCharactersAndTwoPads) {
  const uint8_t f = 'f';
  // The byte 0x66 is 01100110: its first six bits are 25, 'Z', and the last two padded with zeros
  // are 100000, 32, 'g'.
  EXPECT_EQ("Zg==", Base64EncodeToken(&f, 1));
  const uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ("Zm9vYmFy", Base64EncodeToken(foobar, 6));
}

TEST(ProxyAuthTokenTest, ARefusedStatusIsPrintedAndLeavesThePreviousText) {
  winsh::SspiReset();
  CXProxyAuth auth("proxy");
  winsh::SspiForceStatus(winsh::SEC_E_INVALID_TOKEN);
  std::string text = "previous";
  CQuietTracer quiet;
  // The result is still true here; the two tests below get false for refused credentials and for
  // an exchange that is already over.
  EXPECT_TRUE(auth.__GetAuthMessage(text, nullptr, 0));
  EXPECT_EQ("previous", text);
  EXPECT_EQ("InitializeSecurityContext - Status = 80090308\n", quiet.Output());
  EXPECT_EQ("proxy", winsh::SspiCalls().lastTarget);
  winsh::SspiReset();
}

TEST(ProxyAuthTokenTest, RefusedCredentialsEndTheAttempt) {
  winsh::SspiReset();
  winsh::SspiRefuseCredentials(true);
  CXProxyAuth auth("proxy");
  CAssertProbe probe;
  std::string text;
  EXPECT_FALSE(auth.__GetAuthMessage(text, nullptr, 0));
  EXPECT_EQ(163, probe.LastLine());
  // Without credentials no context can be started, so the attempt has to stop before this call.
  EXPECT_EQ(0, winsh::SspiCalls().initializeCalls);
  winsh::SspiReset();
}

TEST(ProxyAuthTokenTest, AFinishedExchangeGivesNoFurtherToken) {
  winsh::SspiReset();
  CXProxyAuth auth("proxy");
  std::string text;
  CQuietTracer quiet;
  ASSERT_TRUE(auth.__GetAuthMessage(text, nullptr, 0));
  // Starts with the NTLMSSP signature and its zero byte, then message type 2, the NTLM challenge;
  // the remaining bytes are zero.
  const uint8_t challenge[32] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2};
  ASSERT_TRUE(auth.__GetAuthMessage(text, challenge, sizeof challenge));
  EXPECT_EQ(CXProxyAuth::eStepDone, auth.GetStep());
  CAssertProbe probe;
  EXPECT_FALSE(auth.__GetAuthMessage(text, challenge, sizeof challenge));
  // Unlike a refused status, a call after the end clears the text, so an old token can't be taken
  // for a new one.
  EXPECT_EQ("", text);
  EXPECT_EQ(219, probe.LastLine());
  // Releasing returns the object to its first step. It is still alive when the open contexts are
  // counted, so this call and not the destructor must free the context.
  auth.__ReleaseContext();
  EXPECT_EQ(CXProxyAuth::eStepFirst, auth.GetStep());
  EXPECT_EQ(0, winsh::SspiCalls().openContexts);
}
}  // namespace
