// A started server under 50 real clients on 127.0.0.1: the opening handshake,
// a directory request each, keep-alive rounds on a stepped clock, bounded
// memory, and a clean stop of every thread.
#include <gtest/gtest.h>

#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "isthreadbase.h"
#include "logsink.h"
#include "procstatus.h"
#include "quiettracer.h"
#include "serverstore.h"
#include "steppedclock.h"
#include "tlspeer.h"
#include "waitfor.h"
#include "wireclient_util.h"
#include "xserverclient.h"
#include "xtcpstatus.h"

namespace {

bool Logged(const CLogSink& log, const std::string& part) {
  for (const auto& l : log.LogLines())
    if (l.second.find(part) != std::string::npos) return true;
  return false;
}

// Quiet tracer whose captured output, failure messages included, is shown
// when the test has failed.
struct CQuietUnlessFailed {
  ~CQuietUnlessFailed() {
    const std::string out = m_xQuiet.Output();
    if (::testing::Test::HasFailure()) fputs(out.c_str(), stdout);
  }
  CQuietTracer m_xQuiet;
};

CISGuidBase Pc(int i) { return CServerStore::G(uint8_t(0x10 + i), 0xCC); }

TEST(ServerLoad, FiftyClientsHandshakeKeepAliveAndTheServerStopsCleanly) {
  const int kClients = 50;
  const int kRounds = 3;
  // Every keep-alive round moves the tick two intervals on.
  const uint64_t kStepMs = 120 * 1000;

  CSteppedClock clock;
  CQuietUnlessFailed quiet;
  CTlsTestFolder tls;
  CLogSink log;
  std::unique_ptr<CServerStore> store(new CServerStore());
  // A sanitizer runtime may add a thread of its own with the first thread
  // started: one is started and joined before the count is taken.
  std::thread([] {}).join();
  const long threadsBefore = procstatus::ThreadCount();
  const int engineThreadsBefore = CISThreadBase::ms_lThreadsRunningCount.load();
  const long rssBefore = procstatus::ResidentKiB();
  ASSERT_GT(threadsBefore, 0);
  ASSERT_GT(rssBefore, 0);
  {
    std::vector<std::unique_ptr<wire::CClient>> clients;
    {
      CXServerClient server(store->Common(), store->Root());
      ASSERT_TRUE(server.StartServer());
      const std::string port = std::to_string(store->Port());

      // The clients connect at once; each runs the handshake and gets an
      // answer to its hello.
      for (int i = 0; i < kClients; ++i) clients.emplace_back(new wire::CClient(Pc(i)));
      std::vector<int> opened(kClients, 0), answered(kClients, 0);
      {
        std::vector<std::thread> starts;
        for (int i = 0; i < kClients; ++i)
          starts.emplace_back([&, i] {
            wire::CClient& c = *clients[size_t(i)];
            if (!c.Open(port)) return;
            opened[size_t(i)] = 1;
            const wire::Bytes answer = c.Hello(Pc(i), 0);
            CISBlob b;
            b.SetBuffer(answer.data(), int(answer.size()));
            answered[size_t(i)] = b.GetNextTag() == EBlobTag_Status_OK && c.Connection()->IsHandshakeDone();
          });
        for (auto& t : starts) t.join();
      }
      EXPECT_EQ(opened, std::vector<int>(kClients, 1));
      EXPECT_EQ(answered, std::vector<int>(kClients, 1));
      EXPECT_EQ(store->Root()->GetLiveConnectionCount().load(), kClients);
      for (int i = 0; i < kClients; ++i) {
        CXPointer<CXPC> dev = store->Root()->GetPCPointer(Pc(i), EAuto_Find, true);
        ASSERT_TRUE(dev) << i;
        EXPECT_TRUE(dev->GetTcpConnection_()) << i;
      }

      auto status = [&](int i) { return clients[size_t(i)]->Connection()->GetTcpItem()->GetTcpStatus(); };
      // The ten test exchanges come first, then keep-alives on the interval.
      EXPECT_TRUE(WaitFor([&] {
        for (int i = 0; i < kClients; ++i)
          if (status(i)->GetTestAnswers() < 10) return false;
        return true;
      }));
      for (int i = 0; i < kClients; ++i) EXPECT_EQ(status(i)->GetKeepAliveAnswers(), 0) << i;
      for (int round = 1; round <= kRounds; ++round) {
        clock.Advance(kStepMs);
        EXPECT_TRUE(WaitFor([&] {
          for (int i = 0; i < kClients; ++i)
            if (status(i)->GetKeepAliveAnswers() < round) return false;
          return true;
        })) << round;
      }
      for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(status(i)->GetKeepAliveAnswers(), kRounds) << i;
        EXPECT_TRUE(clients[size_t(i)]->Connection()->IsConnected()) << i;
      }
      EXPECT_EQ(store->Root()->GetLiveConnectionCount().load(), kClients);

      // Server and 50 clients with their TLS sessions (this process holds
      // both) grow by less than 256 MiB, sanitizer builds included.
      const long growth = procstatus::ResidentKiB() - rssBefore;
      ::testing::Test::RecordProperty("resident_growth_kib", std::to_string(growth));
      EXPECT_LT(growth, 256L * 1024);
    }
    // The server has stopped with its clients still connected.
    EXPECT_EQ(store->Root()->GetLiveConnectionCount().load(), 0);
    EXPECT_EQ(store->Root()->GetServerObjectCount(), 0);
    for (auto& c : clients) EXPECT_TRUE(WaitFor([&] { return !c->Connection()->IsConnected(); }));
  }
  store.reset();
  // No thread is left, and none had to be given up on (a thread of an earlier test that was still ending at the
  // start may have ended too).
  EXPECT_TRUE(WaitFor([&] { return CISThreadBase::ms_lThreadsRunningCount.load() <= engineThreadsBefore; }));
  EXPECT_TRUE(WaitFor([&] { return procstatus::ThreadCount() <= threadsBefore; }))
      << procstatus::ThreadCount() << " threads, " << threadsBefore << " before";
  EXPECT_FALSE(Logged(log, "did not end"));
}

}  // namespace
