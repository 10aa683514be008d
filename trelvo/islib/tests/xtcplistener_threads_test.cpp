// The listener over real sockets on 127.0.0.1, with resolver and bind
// results injected where the machine cannot produce them.
#include "xtcplistener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "logsink.h"
#include "procstatus.h"
#include "quiettracer.h"
#include "tcpitem.h"
#include "tempdir.h"
#include "testpki.h"
#include "tlspeer.h"
#include "tracelevel.h"
#include "waitfor.h"
#include "xbuffer.h"
#include "xtcpcontroller.h"
#include "xtcpitem.h"

namespace {

// Only a pointer is handed over, no length, so the text ends at the first zero byte of s.
CLBText Text(const std::string& s) { return CLBText(reinterpret_cast<const UTF8*>(s.c_str())); }

// Passed to each listener as its owner and handed back to Callback. The counters are atomic
// because a test body can poll them while the server's threads are still at work.
class Owner : public CXRef {
 public:
  const char* GetObjectName() const override { return "Owner"; }
  std::atomic<int> m_nData{0};
  std::atomic<int> m_nClosing{0};
};

// The cast relies on every listener here being created with an Owner. A closing call drops the
// session reference and returns before the loop, so it adds nothing to m_nData. Otherwise the
// queue is drained and each buffer counts once: a call that finds two waiting buffers adds 2, one
// that finds none adds 0.
void Callback(CXTcpItem* item, CXRef* owner, CXPointer<CXRef>& session, bool closed, long) {
  Owner* o = static_cast<Owner*>(owner);
  if (closed) {
    ++o->m_nClosing;
    session = nullptr;
    return;
  }
  while (CXPointer<CXBuffer> b = static_cast<CTcpItem*>(item)->PickReceivedData()) ++o->m_nData;
}

// Makes a blocking connection to the loopback address and returns a descriptor that the caller
// must close, or -1 with nothing left open. Any family other than AF_INET is treated as IPv6.
int ConnectTo(int family, int port) {
  const int s = socket(family, SOCK_STREAM, 0);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    a.sin6_addr = in6addr_loopback;
    rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Matches the level exactly but only the start of the text, for messages whose tail, such as the
// system's error text, varies. A line shorter than the prefix simply compares unequal.
bool HasPrefix(const CLogSink& log, int level, const std::string& prefix) {
  for (const auto& l : log.LogLines())
    if (l.first == level && l.second.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// Injected resolver and bind results.
std::atomic<int> g_nBindFailures{0};
std::atomic<int> g_nBindCalls{0};
// g_nBindFailures selects the behaviour: 0 passes straight to the real bind, a positive number
// fails that many calls, and a negative one fails every call because it is never counted down.
// With 3, calls one to three fail and the fourth binds for real. EADDRNOTAVAIL is the error the
// listener retries, unlike a port already in use.
int FailingBind(int s, const sockaddr* a, socklen_t n) {
  ++g_nBindCalls;
  if (g_nBindFailures.load() != 0) {
    if (g_nBindFailures.load() > 0) --g_nBindFailures;
    errno = EADDRNOTAVAIL;
    return -1;
  }
  return ::bind(s, a, n);
}

// The result list points into these arrays after TwoResults has returned, so they need static
// storage.
sockaddr_in g_aAddresses[2];
addrinfo g_aResults[2];
int TwoResults(const char*, const char*, const addrinfo*, addrinfo** out) {
  for (int i = 0; i < 2; ++i) {
    std::memset(&g_aAddresses[i], 0, sizeof g_aAddresses[i]);
    g_aAddresses[i].sin_family = AF_INET;
    // The addition is done in host byte order and converted afterwards; adding to the converted
    // value would change the wrong byte on a little-endian machine.
    g_aAddresses[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK + uint32_t(i));
    std::memset(&g_aResults[i], 0, sizeof g_aResults[i]);
    g_aResults[i].ai_family = AF_INET;
    g_aResults[i].ai_socktype = SOCK_STREAM;
    g_aResults[i].ai_protocol = IPPROTO_TCP;
    g_aResults[i].ai_addrlen = sizeof(sockaddr_in);
    g_aResults[i].ai_addr = reinterpret_cast<sockaddr*>(&g_aAddresses[i]);
    g_aResults[i].ai_next = i == 0 ? &g_aResults[1] : nullptr;
  }
  *out = &g_aResults[0];
  return 0;
}
// Has to be injected together with TwoResults: the real freeaddrinfo would try to free static
// memory.
void FreeNothing(addrinfo*) {}

// Accept calls fail with these errors, in order, before the real accept runs.
std::vector<int> g_aAcceptErrors;
std::atomic<size_t> g_nAcceptCalls{0};
// fetch_add gives each call its own index into the script, and calls past its end reach the real
// accept4. The vector itself has no lock, so fill it and reset the counter before a listener is
// created.
int ScriptedAccept(int s, sockaddr* a, socklen_t* n, int flags) {
  const size_t call = g_nAcceptCalls.fetch_add(1);
  if (call < g_aAcceptErrors.size()) {
    errno = g_aAcceptErrors[call];
    return -1;
  }
  return ::accept4(s, a, n, flags);
}

class Listener : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early, so injected calls do not carry over into the
  // next test. The members are destroyed after this body, so the controller is still valid here.
  ~Listener() override {
    CXTcpListener::SetCalls({nullptr, nullptr, nullptr, nullptr});
    m_pController->ReleasedByCreator();
  }
  // Takes the pointer by reference so that the caller's own reference is dropped too; an empty
  // pointer is accepted.
  static void Release(CXPointer<CXTcpListener>& l) {
    if (l) l->ForceReleaseByCreator();
    l = nullptr;
  }
  CQuietTracer m_xQuiet;
  // Not started: accepted items stay in its queue.
  CXPointer<CXTcpController> m_pController{new CXTcpController(nullptr)};
  CXPointer<Owner> m_pOwner{new Owner()};
};

TEST_F(Listener, EmptyAddressListensOnIPv4Only) {
  // At trace level 3 a level 4 message must still reach the log but not the trace, which the two
  // checks on "Client connected" confirm.
  CTraceLevel level(3);
  CXPointer<CXTcpListener> l =
      CXTcpListener::NewObject(CLBText(), Text("0"), m_pController.get(), &Callback, m_pOwner.get(), nullptr);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->GetListenerCount(), 1);
  EXPECT_EQ(l->GetNextListener(), nullptr);
  // Port "0" lets the system choose, so the number to connect to is known only once the listener
  // exists.
  const int port = l->GetPort();
  ASSERT_GT(port, 0);
  CLogSink log;
  const int v4 = ConnectTo(AF_INET, port);
  EXPECT_GE(v4, 0);
  EXPECT_EQ(ConnectTo(AF_INET6, port), -1);
  EXPECT_TRUE(WaitFor([&] { return m_pController->GetItemCount() == 1; }));
  EXPECT_TRUE(log.Logged(4, "Client connected: 127.0.0.1\n"));
  EXPECT_FALSE(log.SawTrace("Client connected"));
  Release(l);
  if (v4 >= 0) close(v4);
}

TEST_F(Listener, ResolutionAndBindFailures) {
  CLogSink log;
  CXPointer<CXTcpListener> l =
      CXTcpListener::NewObject(Text("bad host!"), Text("0"), m_pController.get(), &Callback, m_pOwner.get(), nullptr);
  EXPECT_FALSE(l);
  EXPECT_TRUE(HasPrefix(log, 0, "Function: getaddrinfo failed, EAI-Error: "));

  // A port in use fails at once.
  CFakeClock clock;
  // The zeroed address means any interface and a port chosen by the system, which getsockname
  // reads back. The socket also listens, so that the port is really occupied when the listener
  // tries it.
  const int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  log.Reset();
  l = CXTcpListener::NewObject(CLBText(), Text(std::to_string(ntohs(a.sin_port))), m_pController.get(), &Callback,
                               m_pOwner.get(), nullptr);
  EXPECT_FALSE(l);
  EXPECT_TRUE(HasPrefix(log, 0, "Function: Failed to bind the server socket, socket-error: "));
  // No recorded sleep means the first failure was final and no retry was attempted. It also shows
  // that the sleeps counted further down all belong to the third case.
  EXPECT_TRUE(clock.Sleeps().empty());
  close(busy);

  // An address that never becomes available: 61 attempts, 1 s apart.
  CXTcpListener::SetCalls({nullptr, nullptr, &FailingBind, nullptr});
  g_nBindFailures = -1;
  g_nBindCalls = 0;
  log.Reset();
  l = CXTcpListener::NewObject(CLBText(), Text("0"), m_pController.get(), &Callback, m_pOwner.get(), nullptr);
  EXPECT_FALSE(l);
  // One first attempt plus 60 retries. Sleeps fall only between attempts, hence 60 of them and
  // none after the last failure.
  EXPECT_EQ(g_nBindCalls.load(), 61);
  ASSERT_EQ(clock.Sleeps().size(), 60u);
  for (const auto& s : clock.Sleeps()) EXPECT_EQ(s.tv_sec, 1);
  EXPECT_TRUE(HasPrefix(log, 0, "Function: Failed to bind the server socket after retries, socket-error: "));
}

TEST_F(Listener, BindSucceedsAfterRetries) {
  CTraceLevel level(3);
  CFakeClock clock;
  CXTcpListener::SetCalls({nullptr, nullptr, &FailingBind, nullptr});
  // Three failures use up the counter and the fourth bind is real, so the message reports 3
  // retries, not 4 attempts.
  g_nBindFailures = 3;
  CLogSink log;
  CXPointer<CXTcpListener> l =
      CXTcpListener::NewObject(CLBText(), Text("0"), m_pController.get(), &Callback, m_pOwner.get(), nullptr);
  ASSERT_TRUE(l);
  EXPECT_TRUE(log.Logged(4, "Succeeded in binding server socket after 3 retries\n"));
  EXPECT_FALSE(log.SawTrace("Succeeded in binding"));
  Release(l);
}

TEST_F(Listener, TwoResultsMakeOneChain) {
  CXTcpListener::SetCalls({&TwoResults, &FreeNothing, nullptr, nullptr});
  CXPointer<CXTcpListener> l =
      CXTcpListener::NewObject(CLBText(), Text("0"), m_pController.get(), &Callback, m_pOwner.get(), nullptr);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->GetListenerCount(), 2);
  ASSERT_NE(l->GetNextListener(), nullptr);
  // This extra reference keeps the second listener alive after the chain is released, so its state
  // can still be queried.
  CXPointer<CXTcpListener> next(l->GetNextListener());
  EXPECT_TRUE(next->IsRunning());
  // Releasing the first releases the chain.
  Release(l);
  // The listener stops in its own time after the release, so its state is polled. Once it has
  // ended, its port reads 0.
  EXPECT_TRUE(WaitFor([&] { return !next->IsRunning(); }));
  EXPECT_EQ(next->GetPort(), 0);
}

TEST_F(Listener, PassingAcceptErrorsDoNotEndTheListener) {
  CFakeClock clock;
  // Set before the listener is created, because its accept calls read the vector.
  g_aAcceptErrors = {EINTR, ECONNABORTED, EMFILE, ENFILE};
  g_nAcceptCalls = 0;
  CXTcpListener::SetCalls({nullptr, nullptr, nullptr, &ScriptedAccept});
  CXPointer<CXTcpListener> l =
      CXTcpListener::NewObject(CLBText(), Text("0"), m_pController.get(), &Callback, m_pOwner.get(), nullptr);
  ASSERT_TRUE(l);
  CLogSink log;
  const int s = ConnectTo(AF_INET, l->GetPort());
  EXPECT_GE(s, 0);
  EXPECT_TRUE(WaitFor([&] { return m_pController->GetItemCount() == 1; }));
  EXPECT_TRUE(l->IsRunning());
  // Four scripted errors plus the call that took the client. A listener that went straight back
  // into accept without waiting for a connection could already have counted a sixth.
  EXPECT_EQ(g_nAcceptCalls.load(), 5u);
  // EMFILE and ENFILE back off 100 ms each.
  size_t backoffs = 0;
  // Each comparison adds 0 or 1, so sleeps of any other length are left out of the count.
  for (const auto& t : clock.Sleeps()) backoffs += t.tv_sec == 0 && t.tv_nsec == 100000000L;
  EXPECT_EQ(backoffs, 2u);
  EXPECT_FALSE(HasPrefix(log, 0, "Function: Failed to accept client connection"));
  Release(l);
  if (s >= 0) close(s);
}

TEST_F(Listener, ErrorTexts) {
  CLogSink log;
  CXTcpPrintError::PrintTypes(nullptr, AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_TRUE(HasPrefix(log, 3, "Socket Family..: AF_INET6 (IPv6)\n"));
  EXPECT_TRUE(HasPrefix(log, 3, "Socket Type....: SOCK_STREAM (stream)\n"));
  EXPECT_TRUE(HasPrefix(log, 3, "Socket Protocol: IPPROTO_TCP (TCP)\n"));
  EXPECT_STREQ(CXTcpPrintError::FamilyName(1), "Other");
  EXPECT_STREQ(CXTcpPrintError::FamilyName(AF_INET), "AF_INET (IPv4)");
  EXPECT_STREQ(CXTcpPrintError::ProtocolName(IPPROTO_ICMPV6), "IPPROTO_ICMPV6 (ICMP Version 6)");
  EXPECT_STREQ(CXTcpPrintError::TypeName(SOCK_SEQPACKET), "SOCK_SEQPACKET (pseudo-stream packet)");
  log.Reset();
  // The number 24 comes back as system text plus the number itself, and the last two arguments
  // appear in reverse order, as "7:f".
  CXTcpPrintError::Print_Socket_Error(nullptr, "socket failed", 24, "f", 7);
  EXPECT_TRUE(log.Logged(0, "Function: socket failed, socket-error: Too many open files (24) occurred in 7:f\n"));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // CloseSocket sets the caller's variable to 0, and a second call with that 0 still reports
  // success.
  EXPECT_EQ(CloseSocket(fd), 0);
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(CloseSocket(fd), 0);
}

// A server over real TLS: listener, started controller and real items.
class ServerOverTls : public ::testing::Test {
 protected:
  CQuietTracer m_xQuiet;
  CTlsTestFolder m_xServerDir;
};

TEST_F(ServerOverTls, FiftyClientsAreServedAndTheServerStopsCleanly) {
  // Taken before any server object exists, as the mark the thread count must fall back to at the
  // end.
  const int before = CISThreadBase::ms_lThreadsRunningCount.load();
  CXPointer<Owner> owner(new Owner());
  CXPointer<CXTcpController> controller = CXTcpController::NewObject(nullptr);
  CXPointer<CXTcpListener> l =
      CXTcpListener::NewObject(CLBText(), Text("0"), controller.get(), &Callback, owner.get(), nullptr);
  ASSERT_TRUE(l);
  const long rssBefore = procstatus::ResidentKiB();
  const int kClients = 50;
  std::vector<std::unique_ptr<CTlsPeer>> peers;
  // All connections are started before any handshake is awaited, so the server has many of them in
  // progress at once.
  for (int i = 0; i < kClients; ++i) {
    peers.emplace_back(new CTlsPeer());
    peers.back()->StartConnect(l->GetPort());
  }
  for (auto& p : peers) EXPECT_TRUE(p->WaitHandshake());
  // One whole block of type 15 from each client reaches the owner.
  std::vector<unsigned char> block = {15, 4, 0, 0, 0, 0, 0, 0, 'd', 'a', 't', 'a'};
  for (auto& p : peers) EXPECT_TRUE(p->Write(block));
  // Callback counts buffers, so reaching exactly 50 requires each client's block to arrive as one
  // buffer.
  EXPECT_TRUE(WaitFor([&] { return owner->m_nData.load() == kClients; }));
  // 50 connections with their TLS sessions and peers stay within 256 MiB more
  // (sanitizer builds included).
  EXPECT_LT(procstatus::ResidentKiB() - rssBefore, 256L * 1024);
  // The listener goes first, so that no new client is handed to the controller while it shuts
  // down. The item count is checked only after the controller has stopped running.
  l->ForceReleaseByCreator();
  l = nullptr;
  controller->ReleasedByCreator();
  EXPECT_TRUE(WaitFor([&] { return !controller->IsRunning(); }));
  EXPECT_EQ(controller->GetItemCount(), 0);
  // Every thread of the server has ended (a thread of an earlier test that was still ending at the start may
  // have ended too).
  EXPECT_TRUE(WaitFor([&] { return CISThreadBase::ms_lThreadsRunningCount.load() <= before; }));
  // The server sent no application data, so each peer must read nothing.
  for (auto& p : peers) EXPECT_TRUE(p->ReadAll(20000).empty());
}

}  // namespace
