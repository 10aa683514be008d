// Connection items over real TLS on 127.0.0.1 against a raw OpenSSL peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "isclock.h"
#include "logsink.h"
#include "skippingclock.h"
#include "tcpitem.h"
#include "tempdir.h"
#include "testpki.h"
#include "tlspeer.h"
#include "waitfor.h"
#include "xtcpcontroller.h"
#include "xtcpitem.h"
#include "xtcpstatus.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The owner of test connections: records callbacks and may keep an object in
// the session slot.
class TestOwner : public CXRef {
 public:
  const char* GetObjectName() const override { return "TestOwner"; }
  std::atomic<int> m_nData{0}, m_nClosing{0};
  std::vector<long> m_aCounts;
  std::vector<Bytes> m_aBlocks;
  bool m_bStoreSession = false;
  bool m_bLeaveSession = false;
  long m_lClosingCount = -1;
};

class Session : public CXRef {
 public:
  const char* GetObjectName() const override { return "Session"; }
};

void Callback(CXTcpItem* item, CXRef* owner, CXPointer<CXRef>& session, bool closed, long count) {
  TestOwner* o = static_cast<TestOwner*>(owner);
  if (closed) {
    ++o->m_nClosing;
    o->m_lClosingCount = count;
    if (!o->m_bLeaveSession) session = nullptr;
    return;
  }
  o->m_aCounts.push_back(count);
  if (o->m_bStoreSession && !session) session = new Session();
  while (CXPointer<CXBuffer> b = static_cast<CTcpItem*>(item)->PickReceivedData())
    o->m_aBlocks.emplace_back(b->GetBufPointer(), b->GetBufPointer() + b->GetCurrSize());
  ++o->m_nData;
}

bool HasLinePrefix(const CLogSink& log, const std::string& prefix) {
  for (const auto& l : log.LogLines())
    if (l.second.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// "address:port" of the socket's own end.
std::string LocalName(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

Bytes Block(int type, const Bytes& payload) {
  Bytes b = {
      uint8_t(type), uint8_t(payload.size()), uint8_t(payload.size() >> 8), uint8_t(payload.size() >> 16), 0, 0, 0, 0};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

class TcpItem : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pController = new CXTcpController(nullptr);
    m_pOwner = new TestOwner();
  }
  void TearDown() override { m_pController->ReleasedByCreator(); }

  // A server item on an accepted socket, its TLS accept run by the first pass
  // while the peer connects.
  CXPointer<CXTcpItem> Server(CTlsPeer& peer, bool expectTls = true, TP_XTCP_CONNECTION callback = &Callback,
                              CXRef* owner = nullptr) {
    CTestListener l;
    peer.StartConnect(l.Port());
    const int fd = l.Accept();
    CXPointer<CXTcpItem> item = CXTcpItem::NewObject(fd, true, m_pController.get(), callback,
                                                     owner != nullptr ? owner : m_pOwner.get(), nullptr);
    EXPECT_EQ(Accepted(item.get()), expectTls);
    EXPECT_EQ(peer.WaitHandshake(), expectTls);
    return item;
  }

  // Passes until the TLS accept has ended: true when the item holds a session, false when a pass
  // ended the connection.
  static bool Accepted(CXTcpItem* item) {
    for (int n = 0; n < 20000; ++n) {
      if (!item->Process()) return false;
      if (item->HasTlsSession()) return true;
    }
    return false;
  }

  // A client item connected to the peer, which accepts with pem.
  CXPointer<CTcpItem> Client(CTlsPeer& peer, bool* ok = nullptr, const std::string& pem = GetTestPki().m_sServerPem) {
    CTestListener l;
    CXPointer<CTcpItem> item(new CTcpItem(false, m_pController.get(), nullptr, new CXTcpStatus(nullptr, false)));
    item->SetCallback(&Callback, m_pOwner.get());
    std::thread t([&] {
      const int fd = l.Accept();
      peer.StartAccept(fd, pem);
      peer.WaitHandshake();
    });
    const bool r = item->OpenConnection_TCP_("127.0.0.1", l.PortText().c_str());
    t.join();
    if (ok) *ok = r;
    EXPECT_TRUE(item->Process());  // clears the connect-pending state
    return item;
  }

  // Passes until done() or a pass returns false, each after the item's wait for work
  // (at most 2 ms); the passes made.
  template <class F>
  int PassUntil(CXTcpItem* item, F done, int max = 5000) {
    int n = 0;
    while (!done() && n < max) {
      ++n;
      if (n > 1) item->WaitForWork(2);
      if (!item->Process()) break;
    }
    return n;
  }

  CTlsTestFolder m_xTls;
  CXPointer<CXTcpController> m_pController;
  CXPointer<TestOwner> m_pOwner;
};

TEST_F(TcpItem, InitializeOpenSSLTwiceKeepsTlsWorking) {
  CTlsPeer first;
  CXPointer<CXTcpItem> a = Server(first);
  ASSERT_NE(a->__GetSSL(), nullptr);
  SSL_CTX* ctx = SSL_get_SSL_CTX(a->__GetSSL());
  CXTcpItem::InitializeOpenSSL();
  CXTcpItem::InitializeOpenSSL();
  // The connection made before carries on, and the next one shares its context.
  ASSERT_TRUE(first.Write(Block(15, {1})));
  PassUntil(a.get(), [&] { return m_pOwner->m_nData > 0; });
  ASSERT_EQ(m_pOwner->m_aBlocks.size(), 1u);
  EXPECT_EQ(m_pOwner->m_aBlocks[0], Block(15, {1}));
  CTlsPeer second;
  CXPointer<CXTcpItem> b = Server(second);
  ASSERT_NE(b->__GetSSL(), nullptr);
  EXPECT_EQ(SSL_get_SSL_CTX(b->__GetSSL()), ctx);
}

TEST_F(TcpItem, ServerWritesTheAutoCertificateOwnerOnlyAndAccepts) {
  CLogSink log;
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer);
  struct stat st;
  ASSERT_EQ(stat("Trelvo_AutoCert.pem", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(CTempDir::Read(m_xTls.Dir().File("Trelvo_AutoCert.pem")), GetTestPki().m_sServerPem);
  EXPECT_TRUE(HasLinePrefix(log, "SSL connection using "));
  EXPECT_TRUE(log.Logged(0, "Client does not have certificate.\n"));
  EXPECT_TRUE(item->GetTcpStatus()->IsConnected());
  EXPECT_EQ(item->GetTcpStatus()->GetConnectCount(), 1);
  EXPECT_NE(fcntl(item->GetSocket(), F_GETFL) & O_NONBLOCK, 0);
  for (const auto& l : log.LogLines()) EXPECT_EQ(l.second.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(TcpItem, AnExistingAutoCertificateIsKept) {
  CTempDir::Write(m_xTls.Dir().File("Trelvo_AutoCert.pem"), GetTestPki().m_sServerPem);
  setenv("TRELVO_SERVER_PEM", GetTestPki().m_sUnrelatedPem.c_str(), 1);
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer);
  X509* cert = SSL_get1_peer_certificate(peer.Ssl());
  ASSERT_NE(cert, nullptr);
  char cn[64] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  EXPECT_STREQ(cn, "127.0.0.1");
  EXPECT_EQ(CTempDir::Read(m_xTls.Dir().File("Trelvo_AutoCert.pem")), GetTestPki().m_sServerPem);
}

TEST_F(TcpItem, AKeyThatDoesNotMatchItsCertificateFailsEveryAccept) {
  setenv("TRELVO_SERVER_PEM", GetTestPki().m_sMismatchPem.c_str(), 1);
  for (int i = 0; i < 2; ++i) {
    CLogSink log;
    CAssertProbe probe;
    CTlsPeer peer;
    CXPointer<CXTcpItem> item = Server(peer, false);
    EXPECT_EQ(probe.Count(), 1);
    EXPECT_TRUE(log.Logged(0, "Private key does not match the certificate public key\n"));
    EXPECT_FALSE(item->HasTlsSession());
    EXPECT_FALSE(item->GetTcpStatus()->IsConnected());
  }
}

TEST_F(TcpItem, AKeyBelow2048BitsIsRefusedByName) {
  setenv("TRELVO_SERVER_PEM", GetTestPki().m_sSmallKeyPem.c_str(), 1);
  CLogSink log;
  CAssertProbe probe;
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer, false);
  EXPECT_TRUE(log.Logged(0, "Server key of 1024 bits refused: at least 2048 bits are needed\n"));
  EXPECT_FALSE(item->HasTlsSession());
}

TEST_F(TcpItem, AServerWithoutKeySettingOrFileRefusesWithTheSettingsName) {
  unsetenv("TRELVO_SERVER_PEM");
  CLogSink log;
  CAssertProbe probe;
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer, false);
  EXPECT_TRUE(log.Logged(0, "No server key and certificate: setting TRELVO_SERVER_PEM is not set\n"));
  EXPECT_FALSE(item->HasTlsSession());
}

TEST_F(TcpItem, AClientVerifiesTheServerAgainstItsAnchor) {
  CTlsPeer good;
  bool ok = false;
  CXPointer<CTcpItem> item = Client(good, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(item->IsConnected());
  EXPECT_EQ(item->GetTcpStatus()->GetConnectCount(), 1);
  EXPECT_NE(fcntl(item->GetSocket(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(SSL_get_verify_result(item->__GetSSL()), X509_V_OK);
  EXPECT_EQ(item->GetTcpStatus()->GetTlsFailure(), CXTcpStatus::eTlsFine);

  // A server certificate that is not chained to the anchor.
  CLogSink log;
  CAssertProbe probe;
  CTlsPeer bad;
  CXPointer<CTcpItem> other = Client(bad, &ok, GetTestPki().m_sUnrelatedPem);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(other->IsConnected());
  EXPECT_EQ(other->GetSocket(), 0);
  bool seen = false;
  for (const auto& l : log.LogLines())
    if (l.second.find("-SSL_connect failed: the server's certificate did not verify against the trust anchor (") !=
        std::string::npos)
      seen = true;
  EXPECT_TRUE(seen);
  // The status keeps the cause, with the verification's reason, for whoever waits on the connection.
  std::string why;
  EXPECT_EQ(other->GetTcpStatus()->GetTlsFailure(&why), CXTcpStatus::eTlsNotVerified);
  EXPECT_EQ(why, std::string("the server's certificate did not verify against the trust anchor: ") +
                     X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));
  // The server's failure, not this program's: no internal check.
  EXPECT_EQ(probe.Count(), 0);
}

TEST_F(TcpItem, AHostNameThatDoesNotResolveIsLoggedWithTheResolversReason) {
  CLogSink log;
  CXPointer<CTcpItem> item(new CTcpItem(false, m_pController.get(), nullptr, new CXTcpStatus(nullptr, false)));
  item->SetCallback(&Callback, m_pOwner.get());
  // A label longer than a name may have: refused without a query.
  EXPECT_FALSE(item->OpenConnection_TCP_((std::string(70, 'x') + ".invalid").c_str(), "1"));
  EXPECT_TRUE(HasLinePrefix(log, std::string("Function: Connection Failed, EAI-Error: ") + gai_strerror(EAI_NONAME)));
}

TEST_F(TcpItem, ReadDataGivesNothingThenTheClosesOfThePeer) {
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer);
  unsigned char buf[16];
  EXPECT_EQ(item->__ReadData(buf, sizeof buf), 0);
  peer.SendCloseNotify();
  int r = 0;
  for (int i = 0; i < 2000 && (r = item->__ReadData(buf, sizeof buf)) == 0; ++i) usleep(1000);
  EXPECT_EQ(r, -1);
  EXPECT_NE(item->GetState() & CXTcpItem::eClose, 0);
  EXPECT_EQ(item->GetLastError_(), SSL_ERROR_ZERO_RETURN);

  CLogSink log;
  CTlsPeer reset;
  CXPointer<CXTcpItem> second = Server(reset);
  reset.Reset();
  for (int i = 0; i < 2000 && (r = second->__ReadData(buf, sizeof buf)) == 0; ++i) usleep(1000);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(HasLinePrefix(log, "SSL - "));
  bool seen = false;
  for (const auto& l : log.LogLines())
    if (l.second.find("-ReadData - SSL_ERROR_SYSCALL - ") != std::string::npos) seen = true;
  EXPECT_TRUE(seen);
}

TEST_F(TcpItem, ASlowReaderGetsOneMebibyteThroughOneRetriedWrite) {
  CTestListener l(4096);
  CTlsPeer peer;
  CXPointer<CTcpItem> item(new CTcpItem(false, m_pController.get(), nullptr, new CXTcpStatus(nullptr, false)));
  item->SetCallback(&Callback, m_pOwner.get());
  std::thread t([&] {
    peer.StartAccept(l.Accept(), GetTestPki().m_sServerPem);
    peer.WaitHandshake();
  });
  ASSERT_TRUE(item->OpenConnection_TCP_("127.0.0.1", l.PortText().c_str()));
  t.join();
  const int sndbuf = 4096;
  setsockopt(item->GetSocket(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  Bytes data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  Bytes got;
  std::thread reader([&] {
    usleep(300000);
    got = peer.Read(data.size());
  });
  EXPECT_EQ(item->__SendData(data.data(), int(data.size())), 1048576);
  reader.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(item->GetTcpStatus()->GetWriteRetries(), 1);
  EXPECT_GE(item->GetTcpStatus()->GetWriteDelayMax(), 300);
}

// A block answered by the peer must not wait for the acknowledgement of the
// previous one, so neither side coalesces small writes.
TEST_F(TcpItem, BothSidesSendSmallBlocksWithoutCoalescingDelay) {
  CTlsPeer toServer, toClient;
  CXPointer<CXTcpItem> server = Server(toServer);
  CXPointer<CTcpItem> client = Client(toClient);
  for (CXTcpItem* item : {server.get(), static_cast<CXTcpItem*>(client.get())}) {
    int on = 0;
    socklen_t size = sizeof on;
    ASSERT_EQ(getsockopt(item->GetSocket(), IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    EXPECT_NE(on, 0);
  }
}

TEST_F(TcpItem, ConcurrentFirstConnectsShareOneContextPerSide) {
  const int n = 32;
  CTestListener l;
  std::vector<CXPointer<CTcpItem>> clients(n);
  std::vector<CXPointer<CXTcpItem>> servers(n);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < n; ++i) {
    clients[i] = new CTcpItem(false, m_pController.get(), nullptr, new CXTcpStatus(nullptr, false));
    clients[i]->SetCallback(&Callback, m_pOwner.get());
    threads.emplace_back([&, i] {
      if (clients[i]->OpenConnection_TCP_("127.0.0.1", l.PortText().c_str())) ++ok;
    });
  }
  for (int i = 0; i < n; ++i) {
    const int fd = l.Accept();
    servers[i] = CXTcpItem::NewObject(fd, true, m_pController.get(), &Callback, m_pOwner.get(), nullptr);
    threads.emplace_back([&, i] { Accepted(servers[i].get()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), n);
  for (int i = 0; i < n; ++i) {
    ASSERT_NE(clients[i]->__GetSSL(), nullptr);
    ASSERT_NE(servers[i]->__GetSSL(), nullptr);
    EXPECT_EQ(SSL_get_SSL_CTX(clients[i]->__GetSSL()), SSL_get_SSL_CTX(clients[0]->__GetSSL()));
    EXPECT_EQ(SSL_get_SSL_CTX(servers[i]->__GetSSL()), SSL_get_SSL_CTX(servers[0]->__GetSSL()));
  }
  EXPECT_NE(SSL_get_SSL_CTX(clients[0]->__GetSSL()), SSL_get_SSL_CTX(servers[0]->__GetSSL()));
}

TEST_F(TcpItem, ASilentClientHoldsNoWorkerAndIsClosedOnceTheHandshakeTimeOutHasPassed) {
  CLogSink log;
  CAssertProbe probe;
  CFakeClock clock;
  CTestListener l;
  const int silent = TestConnectTcp(l.Port());
  CXPointer<CXTcpItem> item =
      CXTcpItem::NewObject(l.Accept(), true, m_pController.get(), &Callback, m_pOwner.get(), nullptr);
  // Each pass over a connection whose peer sent nothing ends at once and keeps the item.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(item->Process());
  clock.Advance(CXTcpItem::mc_nHandshakeTimeoutMs - 1);
  EXPECT_TRUE(item->Process());
  clock.Advance(1);
  EXPECT_FALSE(item->Process());
  EXPECT_TRUE(log.Logged(0, "Connection from " + LocalName(silent) + " closed: no opening exchange within 30000 ms\n"));
  close(silent);
  EXPECT_FALSE(item->HasTlsSession());
  EXPECT_FALSE(item->GetTcpStatus()->IsConnected());
}

// A peer that starts its handshake and stalls is ended within the same time-out, counted from the accept.
TEST_F(TcpItem, AHandshakeThatStallsEndsOnceTheTimeOutFromTheAcceptHasPassed) {
  CLogSink log;
  CAssertProbe probe;
  CFakeClock clock;
  CTestListener l;
  const int stalled = TestConnectTcp(l.Port());
  CXPointer<CXTcpItem> item =
      CXTcpItem::NewObject(l.Accept(), true, m_pController.get(), &Callback, m_pOwner.get(), nullptr);
  const char partial[] = {0x16, 0x03, 0x01};
  ASSERT_EQ(write(stalled, partial, sizeof partial), ssize_t(sizeof partial));
  std::atomic<bool> done{false};
  bool result = true;
  std::thread worker([&] {
    result = item->Process();
    done = true;
  });
  while (!done) {
    clock.Advance(CXTcpItem::mc_nHandshakeTimeoutMs);
    usleep(5000);
  }
  worker.join();
  close(stalled);
  EXPECT_FALSE(result);
  EXPECT_TRUE(HasLinePrefix(log, "SSL error "));
  EXPECT_FALSE(item->HasTlsSession());
}

// A failed TLS handshake is the peer's failure: one line naming the peer and OpenSSL's reason, no assertion.
TEST_F(TcpItem, AFailedTlsHandshakeIsOneLineNamingThePeerAndItsReason) {
  struct Case {
    const char* m_pBytes;  // sent before the client closes its side; null: closed at once
    const char* m_pReason;
  };
  const Case cases[] = {{"GET / HTTP/1.0\r\n\r\n", "http request"}, {nullptr, "unexpected eof while reading"}};
  for (const Case& c : cases) {
    CLogSink log;
    CAssertProbe probe;
    CTestListener l;
    const int client = TestConnectTcp(l.Port());
    if (c.m_pBytes != nullptr) {
      ASSERT_GT(write(client, c.m_pBytes, strlen(c.m_pBytes)), 0);
    }
    shutdown(client, SHUT_WR);
    CXPointer<CXTcpItem> item =
        CXTcpItem::NewObject(l.Accept(), true, m_pController.get(), &Callback, m_pOwner.get(), nullptr);
    EXPECT_FALSE(Accepted(item.get())) << c.m_pReason;
    int lines = 0;
    for (const auto& line : log.LogLines()) lines += line.second.find("TLS handshake") != std::string::npos;
    EXPECT_EQ(lines, 1) << c.m_pReason;
    EXPECT_TRUE(log.Logged(0, "SSL error in the TLS handshake with " + LocalName(client) + ": " + c.m_pReason + "\n"));
    EXPECT_EQ(probe.Count(), 0) << c.m_pReason;
    close(client);
  }
}

// A TLS session whose opening handshake never comes is closed once the opening bound from the accept has passed.
TEST_F(TcpItem, ATlsSessionWithoutTheOpeningExchangeIsClosedAtItsBound) {
  CFakeClock clock;
  CLogSink log;
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer);
  clock.Advance(CXTcpItem::mc_nHandshakeTimeoutMs - 1);
  EXPECT_TRUE(item->Process());
  clock.Advance(1);
  PassUntil(
      item.get(), [] { return false; }, 10);
  EXPECT_EQ(item->GetSocket(), 0);
  const std::string line = "Connection from " + LocalName(peer.Fd()) + " closed: no opening exchange within 30000 ms\n";
  int n = 0;
  for (const auto& l : log.LogLines()) n += l.second == line;
  EXPECT_EQ(n, 1) << line;
}

// A block announcing the largest size holds what arrived; stopping part-way, it is closed once the stall bound
// from its last byte has passed, and every byte that comes before restarts the count.
TEST_F(TcpItem, AHalfSentBlockHoldsWhatArrivedAndIsClosedOnlyOnceItStopsForTheStallBound) {
  CFakeClock clock;
  CLogSink log;
  CAssertProbe probe;
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer);
  const unsigned char key[32] = {1};
  static_cast<CTcpItem*>(item.get())->SetTransferKey(key, sizeof key);  // the opening exchange is done
  const int64_t before = CXTcpItem::GetReceivingBytes();
  Bytes part = {15, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0};
  part.resize(18, 0x11);
  ASSERT_TRUE(peer.Write(part));
  PassUntil(item.get(), [&] { return !item->__IsReadingHeader() && item->__GetReceiveCapacity() > 0; });
  EXPECT_EQ(item->__GetReceiveTotal(), 0x1FFFFF + 8);
  EXPECT_LE(item->__GetReceiveCapacity(), 64 * 1024);
  EXPECT_EQ(CXTcpItem::GetReceivingBytes() - before, item->__GetReceiveCapacity());
  EXPECT_EQ(probe.Count(), 1);  // the size of 1 MiB or more
  // A slow sender: a byte just before each bound.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(CXTcpItem::mc_nBlockStallMs - 1);
    EXPECT_TRUE(item->Process());
    ASSERT_TRUE(peer.Write(Bytes{0x22}));
    PassUntil(
        item.get(), [] { return false; }, 20);
    EXPECT_NE(item->GetSocket(), 0);
  }
  clock.Advance(CXTcpItem::mc_nBlockStallMs);
  PassUntil(
      item.get(), [] { return false; }, 10);
  EXPECT_EQ(item->GetSocket(), 0);
  const std::string line = "Connection from " + LocalName(peer.Fd()) +
                           " closed: its block stopped arriving for 60000 ms (21 of 2097159 bytes)\n";
  int n = 0;
  for (const auto& l : log.LogLines()) n += l.second == line;
  EXPECT_EQ(n, 1) << line;
  EXPECT_EQ(CXTcpItem::GetReceivingBytes(), before);
}

// ---- the pass: framing, control blocks, browser refusal, close ----

TEST_F(TcpItem, ABlockSentOneBytePerRecordArrivesWhole) {
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer);
  Bytes payload(100);
  for (int i = 0; i < 100; ++i) payload[size_t(i)] = uint8_t(i + 1);
  const Bytes block = Block(15, payload);
  ASSERT_TRUE(peer.Write(block, 1));
  PassUntil(item.get(), [&] { return m_pOwner->m_nData > 0; });
  ASSERT_EQ(m_pOwner->m_aBlocks.size(), 1u);
  EXPECT_EQ(m_pOwner->m_aBlocks[0], block);
  EXPECT_EQ(m_pOwner->m_aCounts[0], 1);
}

TEST_F(TcpItem, AnEmptyDataBlockIsDroppedAndTheNextHeaderIsRead) {
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer);
  CAssertProbe probe;
  Bytes stream = Block(15, {});
  const Bytes next = Block(15, {1, 2, 3, 4});
  stream.insert(stream.end(), next.begin(), next.end());
  ASSERT_TRUE(peer.Write(stream));
  PassUntil(item.get(), [&] { return m_pOwner->m_nData > 0; });
  EXPECT_EQ(probe.Count(), 1);
  ASSERT_EQ(m_pOwner->m_aBlocks.size(), 1u);
  EXPECT_EQ(m_pOwner->m_aBlocks[0], next);
}

TEST_F(TcpItem, AServerAnswersAKeepAliveBeforeTheNextQueuedBlock) {
  const Bytes keepAlive = {0x14, 0, 0, 0, 0xE8, 0x03, 0x02, 0x00};
  const Bytes queued = Block(15, {9, 9});
  for (bool peerKnown : {true, false}) {
    CTlsPeer peer;
    CXPointer<CXTcpItem> item = Server(peer);
    if (peerKnown) item->GetTcpStatus()->SetClientVersion(2, 4);
    ASSERT_TRUE(peer.Write(keepAlive));
    PassUntil(item.get(), [&] { return item->GetTcpStatus()->GetKeepAliveAnswers() == 1; });
    EXPECT_EQ(item->GetTcpStatus()->GetKeepAliveDelayMax(), 1000 * 10000LL);
    ASSERT_TRUE(item->Send(queued.data(), int(queued.size())));
    PassUntil(
        item.get(), [&] { return item->GetSendQueueCount() == 0 && item->GetState() == 0; }, 50);
    Bytes expected = queued;
    if (peerKnown) expected.insert(expected.begin(), {0x14, 0, 0, 0, 0, 0, 0x03, 0x00});
    EXPECT_EQ(peer.Read(expected.size()), expected) << peerKnown;
  }
}

TEST_F(TcpItem, AClientRunsTenTestsEachAfterThePreviousAnswer) {
  CTlsPeer peer;
  CXPointer<CTcpItem> item = Client(peer);
  item->GetTcpStatus()->SetServerVersion(2, 4);
  for (int i = 0; i < 10; ++i) {
    Bytes test;
    PassUntil(item.get(), [&] {
      if (SSL_pending(peer.Ssl()) == 0) {
        pollfd p = {peer.Fd(), POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return false;
      }
      test = peer.Read(8);
      return true;
    });
    ASSERT_EQ(test.size(), 8u) << i;
    EXPECT_EQ(Bytes(test.begin(), test.begin() + 4), (Bytes{0x14, 0, 0, 0})) << i;
    EXPECT_EQ(test[6], 0x04);
    EXPECT_EQ(test[7], 0x00);
    if (i == 0) {
      EXPECT_EQ(test[4] | test[5], 0);
    }
    // Nothing more goes out while the test is unanswered.
    for (int k = 0; k < 5; ++k) item->Process();
    pollfd p = {peer.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << i;
    ASSERT_TRUE(peer.Write(Bytes{0x14, 0, 0, 0, 0, 0, 0x05, 0x00}));
    PassUntil(item.get(), [&] { return item->GetTcpStatus()->GetTestAnswers() == i + 1; });
  }
  EXPECT_EQ(item->GetTcpStatus()->GetTestAnswers(), 10);
  for (int k = 0; k < 5; ++k) item->Process();
  pollfd p = {peer.Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(TcpItem, ABrowserOnTheServerPortGetsTheRefusalPage) {
  CLogSink log;
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(peer.Write(request.data(), request.size()));
  PassUntil(item.get(), [&] { return !item->__IsReadingHeader() || HasLinePrefix(log, "Probable browser"); });
  const std::string page =
      "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
      "<title>Device entry point</title>\r\n</head>\r\n<body>\r\n"
      "This is the entry point for Trelvo devices."
      "\r\n</body>\r\n</html>\r\n\r\n";
  const Bytes got = peer.Read(page.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), page);
  EXPECT_TRUE(log.Logged(0, "Probable browser connection refused! ...: GET / HT\n"));
  EXPECT_FALSE(item->Process());
  EXPECT_FALSE(item->GetTcpStatus()->IsConnected());
  EXPECT_EQ(m_pOwner->m_nData.load(), 0);
  EXPECT_EQ(m_pOwner->m_nClosing.load(), 0);

  // On a client item the same bytes are a header.
  CTlsPeer server;
  CXPointer<CTcpItem> client = Client(server);
  ASSERT_TRUE(server.Write(request.data(), 8));
  PassUntil(client.get(), [&] { return !client->__IsReadingHeader(); });
  EXPECT_EQ(client->__GetReceiveTotal(), 21573 + 8);
}

TEST_F(TcpItem, SendWithoutAConnectionQueuesNothing) {
  CXPointer<CTcpItem> item(new CTcpItem(false, m_pController.get(), nullptr, new CXTcpStatus(nullptr, false)));
  const unsigned char b[8] = {15, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(item->Send(b, 8));
  EXPECT_EQ(item->GetSendQueueCount(), 0);
}

TEST_F(TcpItem, APeerCloseEndsWithOneClosingCallback) {
  struct Case {
    bool store, leave;
    int closing, asserts;
  } cases[] = {{true, false, 1, 0}, {false, false, 0, 0}, {true, true, 1, 1}};
  for (const Case& c : cases) {
    m_pOwner = new TestOwner();
    m_pOwner->m_bStoreSession = c.store;
    m_pOwner->m_bLeaveSession = c.leave;
    CTlsPeer peer;
    CXPointer<CXTcpItem> item = Server(peer);
    ASSERT_TRUE(peer.Write(Block(15, {1})));
    PassUntil(item.get(), [&] { return m_pOwner->m_nData > 0; });
    CAssertProbe probe;
    peer.SendCloseNotify();
    PassUntil(item.get(), [&] { return (item->GetState() & CXTcpItem::eClose) != 0; });
    EXPECT_EQ(item->GetLastError_(), SSL_ERROR_ZERO_RETURN);
    EXPECT_FALSE(item->Process());
    EXPECT_EQ(m_pOwner->m_nClosing.load(), c.closing);
    if (c.closing) {
      EXPECT_EQ(m_pOwner->m_lClosingCount, 0);
    }
    EXPECT_EQ(probe.Count(), c.asserts);
    EXPECT_FALSE(item->GetTcpStatus()->IsConnected());
  }
}

TEST_F(TcpItem, ACloseFromAnotherThreadNeverFreesTheSessionUnderAPass) {
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const Bytes b = Block(15, Bytes(200, 7));
    while (!stop && peer.Write(b, 16)) {
    }
  });
  std::thread passes([&] {
    while (item->Process()) {
    }
  });
  usleep(20000);
  item->ReleasedByCreator();
  passes.join();
  stop = true;
  shutdown(peer.Fd(), SHUT_RDWR);
  writer.join();
  peer.Reset();
  // The teardown left to the next close.
  item->CloseConnection();
  EXPECT_FALSE(item->Process());
  EXPECT_FALSE(item->HasTlsSession());
  EXPECT_FALSE(item->GetTcpStatus()->IsConnected());
}

// An owner that records its end; its data callback holds the pass until let go.
class HoldingOwner : public CXRef {
 public:
  HoldingOwner(std::atomic<bool>& inside, std::atomic<bool>& go, std::atomic<bool>& ended)
      : m_rInside(inside), m_rGo(go), m_rEnded(ended) {}
  ~HoldingOwner() override { m_rEnded = true; }
  const char* GetObjectName() const override { return "HoldingOwner"; }
  std::atomic<bool>& m_rInside;
  std::atomic<bool>& m_rGo;
  std::atomic<bool>& m_rEnded;
  std::atomic<int> m_nCalls{0};
};

void HoldingCallback(CXTcpItem*, CXRef* owner, CXPointer<CXRef>&, bool closed, long) {
  if (closed) return;
  HoldingOwner* o = static_cast<HoldingOwner*>(owner);
  o->m_rInside = true;
  while (!o->m_rGo) usleep(1000);
  ++o->m_nCalls;
}

TEST_F(TcpItem, TheCreatorsReleaseKeepsTheOwnerUntilTheRunningPassEnds) {
  std::atomic<bool> inside{false}, go{false}, ended{false};
  CXPointer<HoldingOwner> owner(new HoldingOwner(inside, go, ended));
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer, true, &HoldingCallback, owner.get());
  // The item holds the only reference.
  owner = nullptr;
  ASSERT_FALSE(ended.load());
  ASSERT_TRUE(peer.Write(Block(15, {1})));
  std::thread pass([&] {
    while (!inside && item->Process()) {
    }
  });
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
  item->ReleasedByCreator();
  EXPECT_FALSE(ended.load());
  go = true;
  pass.join();
  EXPECT_TRUE(ended.load());
}

TEST_F(TcpItem, OpeningToAClosedPortFailsWithoutAConnectFailedLine) {
  int port;
  {
    CTestListener l;
    port = l.Port();
  }
  CLogSink log;
  CXPointer<CTcpItem> item(new CTcpItem(false, m_pController.get(), nullptr, new CXTcpStatus(nullptr, false)));
  item->SetCallback(&Callback, m_pOwner.get());
  EXPECT_FALSE(item->OpenConnection_TCP_("127.0.0.1", std::to_string(port).c_str()));
#if TRELVO_WINDOWS_FLAVOUR
  EXPECT_TRUE(HasLinePrefix(log, "Function: Connection Failed, WSA-Error: "));
#else
  EXPECT_TRUE(HasLinePrefix(log, "Function: Connection Failed, socket-error: "));
#endif
  EXPECT_FALSE(HasLinePrefix(log, "Function: connect failed"));
}

// A peer that reset the connection (a computer that stopped) is a lost connection: the write fails and asks
// for the close, with the system's reason in the log and no internal check, written at once or queued.
TEST_F(TcpItem, WritingToAPeerThatHasGoneDoesNotEndTheProcess) {
  for (bool queued : {false, true}) {
    CTlsPeer peer;
    CXPointer<CXTcpItem> item = Server(peer);
    peer.Reset();
    CLogSink log;
    CAssertProbe probe;
    Bytes data(1 << 20, 1);
    int r = 0;
    if (queued) {
      const Bytes block = Block(15, Bytes(60000, 7));
      for (int i = 0; i < 50 && (item->GetState() & CXTcpItem::eClose) == 0; ++i) {
        ASSERT_TRUE(item->Send(block.data(), int(block.size())));
        PassUntil(
            item.get(), [&] { return (item->GetState() & CXTcpItem::eClose) != 0 || item->GetSendQueueCount() == 0; },
            50);
      }
    } else {
      for (int i = 0; i < 50 && r >= 0; ++i) r = item->__SendData(data.data(), int(data.size()));
      EXPECT_EQ(r, -1);
    }
    EXPECT_NE(item->GetState() & CXTcpItem::eClose, 0) << queued;
    EXPECT_TRUE(HasLinePrefix(log, "SSL - ")) << queued;
    EXPECT_EQ(probe.Count(), 0) << queued;
  }
}

TEST_F(TcpItem, ABlockOfOneMebibyteIsReportedAndStillRead) {
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer);
  CAssertProbe probe;
  Bytes payload(0x100000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i >> 3);
  const Bytes block = Block(15, payload);
  std::thread writer([&] { peer.Write(block); });
  PassUntil(
      item.get(), [&] { return m_pOwner->m_nData > 0; }, 100000);
  writer.join();
  EXPECT_EQ(probe.Count(), 1);
  ASSERT_EQ(m_pOwner->m_aBlocks.size(), 1u);
  EXPECT_EQ(m_pOwner->m_aBlocks[0], block);
}

// The real clock, except that the next sleep of a thread that asked for it
// waits until the item has a socket again.
thread_local CXTcpItem* t_pHoldUntilSocket = nullptr;
class SocketGateClock : public CISClock {
 public:
  SocketGateClock() : m_pPrevious(CISClock::Replace(this)) {}
  ~SocketGateClock() override { CISClock::Replace(m_pPrevious); }
  int NanoSleep(const struct timespec* req, struct timespec* rem) override {
    if (CXTcpItem* item = t_pHoldUntilSocket) {
      t_pHoldUntilSocket = nullptr;
      WaitFor([&] { return item->GetSocket() != 0; });
    }
    return CISClock::NanoSleep(req, rem);
  }

 private:
  CISClock* m_pPrevious;
};

// Once inside, waits until the item's socket is taken away, then holds the
// rest of the pass until the item has a socket again.
std::atomic<bool> g_bInsideData{false};
void ReconnectingCallback(CXTcpItem* item, CXRef*, CXPointer<CXRef>&, bool closed, long) {
  if (closed) return;
  g_bInsideData = true;
  WaitFor([&] { return item->GetSocket() == 0; });
  t_pHoldUntilSocket = item;
}

TEST_F(TcpItem, APassEndingAfterAReconnectLeavesTheNewConnectionToItsOpener) {
  SocketGateClock clock;
  g_bInsideData = false;
  CTlsPeer first;
  CXPointer<CTcpItem> item = Client(first);
  item->SetCallback(&ReconnectingCallback, m_pOwner.get());
  ASSERT_TRUE(first.Write(Block(15, {1})));
  // A worker's pass on the first connection, inside the data callback.
  std::atomic<int> handBack{-1};
  std::thread pass([&] {
    bool again = true;
    while (again && !g_bInsideData) again = item->Process();
    handBack = again ? 1 : 0;
  });
  ASSERT_TRUE(WaitFor([&] { return g_bInsideData.load(); }));
  // The opener connects the item again while that pass ends.
  CTlsPeer second;
  CTestListener l;
  std::thread accept([&] {
    second.StartAccept(l.Accept(), GetTestPki().m_sServerPem);
    second.WaitHandshake();
  });
  CAssertProbe probe;
  const bool opened = item->OpenConnection_TCP_("127.0.0.1", l.PortText().c_str());
  accept.join();
  pass.join();
  EXPECT_TRUE(opened);
  EXPECT_NE(item->GetSocket(), 0);
  // The old pass does not hand the item back: its opener put it in the
  // controller, and only once.
  EXPECT_EQ(handBack.load(), 0);
}

TEST_F(TcpItem, AReconnectStartsTheStreamAfresh) {
  CTlsPeer first;
  CXPointer<CTcpItem> item = Client(first);
  // Half a header received and a block still queued on the old stream.
  ASSERT_TRUE(first.Write(Bytes{15, 4, 0}));
  PassUntil(item.get(), [&] { return item->GetTcpStatus()->GetBytesReceived() >= 3; });
  const Bytes old = Block(15, {6, 6});
  ASSERT_TRUE(item->Send(old.data(), int(old.size())));
  item->CloseConnection();
  EXPECT_FALSE(item->Process());
  CTlsPeer second;
  CTestListener l;
  std::thread t([&] {
    second.StartAccept(l.Accept(), GetTestPki().m_sServerPem);
    second.WaitHandshake();
  });
  ASSERT_TRUE(item->OpenConnection_TCP_("127.0.0.1", l.PortText().c_str()));
  t.join();
  EXPECT_EQ(item->GetSendQueueCount(), 0);
  const Bytes fresh = Block(15, {1, 2, 3, 4});
  ASSERT_TRUE(second.Write(fresh));
  PassUntil(item.get(), [&] { return m_pOwner->m_nData > 0; });
  ASSERT_EQ(m_pOwner->m_aBlocks.size(), 1u);
  EXPECT_EQ(m_pOwner->m_aBlocks[0], fresh);
  const Bytes next = Block(15, {9});
  ASSERT_TRUE(item->Send(next.data(), int(next.size())));
  PassUntil(
      item.get(), [&] { return item->GetSendQueueCount() == 0 && (item->GetState() & CXTcpItem::eSend) == 0; }, 50);
  EXPECT_EQ(second.Read(next.size()), next);
}

TEST_F(TcpItem, AStreamingBrowserIsRefusedAfterABoundedDrain) {
  CLogSink log;
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer);
  std::atomic<bool> stop{false};
  std::thread browser([&] {
    const std::string line = "GET / HTTP/1.1\r\nX-Filler: 0123456789012345678901234567890123456789\r\n";
    while (!stop && peer.Write(line.data(), line.size())) {
    }
  });
  {
    // The drain's pauses between its reads pass in skipped time.
    CSkippingClock::Scope skipping;
    PassUntil(item.get(), [&] { return HasLinePrefix(log, "Probable browser connection refused!"); });
    EXPECT_TRUE(log.Logged(0, "Probable browser connection refused! ...: GET / HT\n"));
    EXPECT_FALSE(item->Process());
  }
  stop = true;
  shutdown(peer.Fd(), SHUT_RDWR);
  browser.join();
}

// A server item that counts its passes.
// A worker waiting on the item it just passed leaves it when another item is handed over: the
// controller's signal ends the wait, and the item counts as having no work.
TEST_F(TcpItem, AWaitForWorkEndsAtItsStopSignalAndTellsWorkOnlyForTheItemsOwnWakeUps) {
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer);
  // The passes the accept left due.
  for (int n = 0; n < 100 && item->WaitForWork(0); ++n) ASSERT_TRUE(item->Process());
  ASSERT_FALSE(item->WaitForWork(0));
  const int stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = item->WaitForWork(600000, 0, stop) ? 1 : 0; });
  const uint64_t one = 1;
  ASSERT_EQ(write(stop, &one, sizeof one), ssize_t(sizeof one));
  EXPECT_TRUE(WaitFor([&] { return result.load() != -1; }));
  // A wait that missed the signal ends at the peer's bytes.
  if (result.load() == -1) {
    EXPECT_TRUE(peer.Write(Block(15, {9})));
  }
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  // Bytes for the item, with the stop fd still signalled: its work is due.
  ASSERT_TRUE(peer.Write(Block(15, {1})));
  EXPECT_TRUE(item->WaitForWork(600000));
  EXPECT_TRUE(item->WaitForWork(600000, 0, stop));
  EXPECT_TRUE(item->WaitForWork(600000, 100, stop));
  close(stop);
}

void AnsweringCallback(CXTcpItem* item, CXRef* owner, CXPointer<CXRef>& session, bool closed, long count) {
  Callback(item, owner, session, closed, count);
  const Bytes answer = Block(16, {5, 5});
  if (!closed) item->Send(answer.data(), int(answer.size()));
}

bool StateSignalled(CXTcpItem* item) {
  struct pollfd p = {item->GetStateEventFd(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// An answer that the item's data callback sends leaves the pass due again and goes out with the next pass,
// with no wake-up signalled for it; a send from another thread is signalled.
TEST_F(TcpItem, AnAnswerOfTheItemsOwnPassGoesOutWithTheNextPassAndASendFromElsewhereIsSignalled) {
  CTlsPeer peer;
  CXPointer<CXTcpItem> item = Server(peer, true, &AnsweringCallback);
  for (int n = 0; n < 100 && item->WaitForWork(0); ++n) ASSERT_TRUE(item->Process());
  ASSERT_FALSE(item->WaitForWork(0));
  ASSERT_TRUE(peer.Write(Block(15, {1})));
  PassUntil(item.get(), [&] { return m_pOwner->m_nData.load() == 1; });
  ASSERT_EQ(m_pOwner->m_nData.load(), 1);
  EXPECT_TRUE(item->IsPassDue());
  EXPECT_FALSE(StateSignalled(item.get()));
  ASSERT_TRUE(item->Process());
  EXPECT_EQ(peer.Read(10), Block(16, {5, 5}));
  const Bytes other = Block(16, {6, 6, 6});
  std::thread([&] { EXPECT_TRUE(item->Send(other.data(), int(other.size()))); }).join();
  EXPECT_TRUE(StateSignalled(item.get()));
  EXPECT_TRUE(item->WaitForWork(0));
  ASSERT_TRUE(item->Process());
  EXPECT_EQ(peer.Read(other.size()), other);
  EXPECT_FALSE(StateSignalled(item.get()));
}

class CountingItem : public CTcpItem {
 public:
  CountingItem(CXTcpController* controller, int fd)
      : CTcpItem(true, controller, nullptr, new CXTcpStatus(nullptr, true)) {
    m_dwPendingSince = DWORD(CISClock::Get().MonotonicMs());
    m_nPendingSocket = fd;
  }
  bool Process() override {
    ++m_nPasses;
    return CTcpItem::Process();
  }
  std::atomic<int> m_nPasses{0};
};

// Ends the controller's threads while the clock they wait on lives and ticks; a controller never started takes
// its place.
void StopTicking(CXPointer<CXTcpController>& controller, CFakeClock& clock) {
  std::atomic<bool> stopped{false};
  std::thread ticker([&] {
    while (!stopped.load()) {
      clock.Advance(1);
      usleep(200);
    }
  });
  controller->ReleasedByCreator();
  EXPECT_TRUE(WaitFor([&] { return !controller->IsRunning(); }));
  stopped = true;
  ticker.join();
  controller = new CXTcpController(nullptr);
}

// With the clock frozen no idle pass comes: whatever reaches a parked item does so
// through the wake-up it waits on.
TEST_F(TcpItem, AParkedItemIsWokenAtOnceByWhatItWaitsFor) {
  CFakeClock clock;
  clock.SetTickMs(100000);
  m_pController->ReleasedByCreator();
  m_pController = CXTcpController::NewObject(nullptr);
  enum Wake { ePeerBlocks, eSend, eMustClose, eIdlePass };
  for (Wake wake : {ePeerBlocks, eSend, eMustClose, eIdlePass}) {
    m_pOwner = new TestOwner();
    CTlsPeer peer;
    CTestListener l;
    peer.StartConnect(l.Port());
    CXPointer<CountingItem> item(new CountingItem(m_pController.get(), l.Accept()));
    item->SetCallback(&Callback, m_pOwner.get());
    ASSERT_TRUE(Accepted(item.get()));
    ASSERT_TRUE(peer.WaitHandshake());
    m_pController->AddItem(item.get());
    ASSERT_TRUE(WaitFor([&] { return m_pController->GetParkedCount() == 1; })) << wake;
    const int passes = item->m_nPasses.load();
    switch (wake) {
      case ePeerBlocks: {
        // Three blocks in one TLS record: the second and third wait in the session, not
        // on the socket.
        const Bytes a = Block(15, {1}), b = Block(15, {2, 2}), c = Block(15, {3, 3, 3});
        Bytes all = a;
        all.insert(all.end(), b.begin(), b.end());
        all.insert(all.end(), c.begin(), c.end());
        ASSERT_TRUE(peer.Write(all));
        ASSERT_TRUE(WaitFor([&] { return m_pOwner->m_nData.load() == 3; }));
        EXPECT_EQ(m_pOwner->m_aBlocks, (std::vector<Bytes>{a, b, c}));
        break;
      }
      case eSend: {
        const Bytes block = Block(16, {7, 7, 7, 7});
        ASSERT_TRUE(item->Send(block.data(), int(block.size())));
        EXPECT_EQ(peer.Read(block.size()), block);
        break;
      }
      case eMustClose:
        item->GetTcpStatus()->SetMustCloseConnection();
        EXPECT_TRUE(peer.ReadAll().empty());
        EXPECT_TRUE(WaitFor([&] { return !item->GetTcpStatus()->IsConnected(); }));
        // Dropped by the controller once its socket is gone.
        EXPECT_TRUE(WaitFor([&] { return m_pController->GetItemCount() == 0; }));
        EXPECT_EQ(m_pController->GetParkedCount(), 0);
        continue;
      case eIdlePass:
        EXPECT_EQ(item->m_nPasses.load(), passes);
        clock.Advance(CXTcpController::mc_nIdleMs);
        EXPECT_TRUE(WaitFor([&] { return item->m_nPasses.load() > passes; }));
        break;
    }
    // Parked again after a pass or two for each block.
    EXPECT_TRUE(WaitFor([&] { return m_pController->GetParkedCount() == 1; })) << wake;
    EXPECT_LE(item->m_nPasses.load() - passes, 8) << wake;
    item->CloseConnection();
    EXPECT_TRUE(WaitFor([&] { return m_pController->GetItemCount() == 0 && m_pController->GetParkedCount() == 0; }));
  }
  StopTicking(m_pController, clock);
}

// The fake clock whose waits on fds, once frozen, end only when one of their fds is ready: no time passes, so no
// time-out comes. It tells which fds such waits are on.
class CFrozenPollClock : public CFakeClock {
 public:
  int Poll(struct pollfd* fds, unsigned long count, int ms) override {
    if (ms <= 0 || !m_bFrozen.load()) return CISClock::Poll(fds, count, ms);
    {
      std::lock_guard<std::mutex> lock(m_xLock);
      for (unsigned long i = 0; i < count; ++i) m_xWaiting.insert(fds[i].fd);
    }
    int r = 0;
    while ((r = CISClock::Poll(fds, count, 5)) == 0 && m_bFrozen.load()) {
    }
    std::lock_guard<std::mutex> lock(m_xLock);
    for (unsigned long i = 0; i < count; ++i) m_xWaiting.erase(m_xWaiting.find(fds[i].fd));
    return r;
  }
  // Waits under way that are on fd.
  size_t WaitingOn(int fd) const {
    std::lock_guard<std::mutex> lock(m_xLock);
    return m_xWaiting.count(fd);
  }
  std::atomic<bool> m_bFrozen{false};

 private:
  mutable std::mutex m_xLock;
  std::multiset<int> m_xWaiting;
};

// An owner whose data callback sends a block on another connection.
class RelayOwner : public TestOwner {
 public:
  CXPointer<CXTcpItem> m_pOther;
};

const Bytes kRelayed = Block(16, {4, 4, 4});

void RelayingCallback(CXTcpItem* item, CXRef* owner, CXPointer<CXRef>& session, bool closed, long count) {
  Callback(item, owner, session, closed, count);
  RelayOwner* o = static_cast<RelayOwner*>(owner);
  if (!closed && o->m_pOther) o->m_pOther->Send(kRelayed.data(), int(kRelayed.size()));
}

// Connections handed to a controller of their own, on a frozen clock: no idle pass comes, so whatever reaches an
// item does so through a wake-up.
class HandedItems : public TcpItem {
 protected:
  void SetUp() override {
    TcpItem::SetUp();
    m_xClock.SetTickMs(100000);
    m_pController->ReleasedByCreator();
    m_pController = CXTcpController::NewObject(nullptr);
  }
  void TearDown() override {
    m_xClock.m_bFrozen = false;
    for (CXPointer<CountingItem>& item : m_aItems) item->CloseConnection();
    EXPECT_TRUE(WaitFor([&] { return m_pController->GetItemCount() == 0 && m_pController->GetParkedCount() == 0; }));
    StopTicking(m_pController, m_xClock);
    m_aItems.clear();
    TcpItem::TearDown();
  }
  // A server item with its TLS accept done, not yet handed to the controller.
  CountingItem* Accepted(CTlsPeer& peer, CXRef* owner, TP_XTCP_CONNECTION callback) {
    CTestListener l;
    peer.StartConnect(l.Port());
    CXPointer<CountingItem> item(new CountingItem(m_pController.get(), l.Accept()));
    item->SetCallback(callback, owner);
    EXPECT_TRUE(TcpItem::Accepted(item.get()));
    EXPECT_TRUE(peer.WaitHandshake());
    m_aItems.push_back(item);
    return item.get();
  }

  CFrozenPollClock m_xClock;
  // The items' peers: they stay until the items are closed.
  CTlsPeer m_xPeerA, m_xPeerB;
  std::vector<CXPointer<CountingItem>> m_aItems;
};

// A block that one connection's data callback sends on another, parked connection wakes that one: the block
// goes out with no other traffic on it.
TEST_F(HandedItems, ASendFromOneConnectionsDataCallbackOnAnotherWakesThatOne) {
  CXPointer<RelayOwner> relay(new RelayOwner());
  CountingItem* b = Accepted(m_xPeerB, m_pOwner.get(), &Callback);
  CountingItem* a = Accepted(m_xPeerA, relay.get(), &RelayingCallback);
  relay->m_pOther = b;
  m_pController->AddItem(a);
  m_pController->AddItem(b);
  ASSERT_TRUE(WaitFor([&] { return m_pController->GetParkedCount() == 2; }));
  ASSERT_TRUE(m_xPeerA.Write(Block(15, {1})));
  EXPECT_EQ(m_xPeerB.Read(kRelayed.size()), kRelayed);
  EXPECT_EQ(relay->m_nData.load(), 1);
  EXPECT_EQ(m_pOwner->m_nData.load(), 0);
}

// A worker that waits on the item it just passed, for that item's peer, leaves it for an item handed over
// meanwhile: the hand-over ends the wait, with nothing else for either item to wake it.
TEST_F(HandedItems, AnItemHandedOverWhileTheWorkerWaitsOnAnotherIsTakenAtOnce) {
  CXPointer<TestOwner> first(new TestOwner());
  CountingItem* a = Accepted(m_xPeerA, first.get(), &Callback);
  CountingItem* b = Accepted(m_xPeerB, m_pOwner.get(), &Callback);
  m_xClock.m_bFrozen = true;
  m_pController->AddItem(a);
  // The only worker waits on a for its peer (a waits nowhere else: it is not parked).
  ASSERT_TRUE(
      WaitFor([&] { return m_xClock.WaitingOn(a->GetStateEventFd()) == 1 && m_pController->GetParkedCount() == 0; }));
  ASSERT_TRUE(m_xPeerB.Write(Block(15, {2, 2})));
  m_pController->AddItem(b);
  EXPECT_TRUE(WaitFor([&] { return m_pOwner->m_nData.load() == 1; }));
  EXPECT_EQ(m_pOwner->m_aBlocks, (std::vector<Bytes>{Block(15, {2, 2})}));
  EXPECT_EQ(first->m_nData.load(), 0);
}

}  // namespace
