// The library's shut-down wait on the replaceable clock, and handle
// descriptions that two threads make at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "assertprobe.h"
#include "dllhandle.h"
#include "dllserver.h"
#include "isclock.h"
#include "issyncthread.h"
#include "isthreadbase.h"
#include "trvexports.h"
#include "waitfor.h"
#include "xsettings.h"
#include "xsync.h"
#include "xtcpstatus.h"
#include "xxstandins.h"

namespace {

// Counts the sleeps asked of it and returns at once.
class CCountingClock : public CISClock {
 public:
  int NanoSleep(const struct timespec* req, struct timespec*) override {
    if (req->tv_sec == 0 && req->tv_nsec == 100 * 1000000L) ++m_nSleeps100;
    ++m_nSleeps;
    return 0;
  }
  std::atomic<int> m_nSleeps{0};
  std::atomic<int> m_nSleeps100{0};
};

// Counts the 10 ms sleeps of every thread (the last holder of a server, which runs its destructor, may be
// a library thread) and the 100 ms sleeps of the thread that made it, and returns from those at once.
// Other sleeps are real, so a library thread that outlives its stop request does not spin.
class CShutdownClock : public CISClock {
 public:
  int NanoSleep(const struct timespec* req, struct timespec* rem) override {
    const bool caller = std::this_thread::get_id() == m_xCaller;
    if (req->tv_sec == 0 && req->tv_nsec == 10 * 1000000L) {
      ++m_n10;
      return 0;
    }
    if (caller && req->tv_sec == 0 && req->tv_nsec == 100 * 1000000L) {
      ++m_n100;
      return 0;
    }
    return caller ? 0 : CISClock::NanoSleep(req, rem);
  }
  const std::thread::id m_xCaller = std::this_thread::get_id();
  std::atomic<int> m_n10{0};
  std::atomic<int> m_n100{0};
};

std::atomic<bool> g_bServerDestroyed{false};
void SeeDestroyed(const char* name) {
  if (std::string(name) == "CDllServer") g_bServerDestroyed = true;
}

}  // namespace

TEST(Finalize, WaitsOneHundredTimesOneHundredMillisecondsForAThreadThatNeverEnds) {
  ASSERT_EQ(trvAPIInitialize(), TVE_OK);
  CCountingClock clock;
  CISClock* previous = CISClock::Replace(&clock);
  CISThreadBase::ms_lThreadsRunningCount.fetch_add(1);  // a library thread that does not end
  trvAPIFinalize();
  CISThreadBase::ms_lThreadsRunningCount.fetch_sub(1);
  CISClock::Replace(previous);
  EXPECT_EQ(clock.m_nSleeps100.load(), 100);
  EXPECT_EQ(clock.m_nSleeps.load(), 100);
}

TEST(Finalize, EndsWithoutSleepingWhenNoLibraryThreadRuns) {
  ASSERT_EQ(trvAPIInitialize(), TVE_OK);
  CCountingClock clock;
  CISClock* previous = CISClock::Replace(&clock);
  const int running = CISThreadBase::ms_lThreadsRunningCount.load();
  trvAPIFinalize();
  CISClock::Replace(previous);
  if (running == 0) {
    EXPECT_EQ(clock.m_nSleeps.load(), 0);
  }
}

TEST(Finalize, AServerWhoseConnectionNeverReportsItsEndIsLetGoAfterBoundedWaits) {
  ASSERT_EQ(trvAPIInitialize(), TVE_OK);
  TrelvoServer* handle = nullptr;
  {
    CAssertProbe quiet;
    ASSERT_EQ(trvServerOpen(L"127.0.0.1:1", 0, L"stuck-device", &handle), TVE_COMMUNICATION_LOST);
  }
  CXPointer<CXTcpStatus> status;
  {
    CXPointer<CDllServer> server = CDllHandle::GetServer(handle);
    ASSERT_TRUE(server && server->GetTcpStatus());
    status = server->GetTcpStatus();
  }
  // The client stops trying to connect: each attempt makes a connection item, which clears the status.
  // Once a pass has begun and ended after the stop, nothing of the client touches the status again.
  {
    CXPointer<CDllServer> server = CDllHandle::GetServer(handle);
    CISSyncThread* thread = server->GetSync()->GetSyncThread();
    ASSERT_NE(thread, nullptr);
    thread->EmergencyStop(true);
    const int passes = thread->GetPassCount();
    WaitUntil([&] { return thread->GetPassCount() >= passes + 2; }, std::chrono::seconds(10),
              std::chrono::milliseconds(10));
    ASSERT_GE(thread->GetPassCount(), passes + 2);
  }
  // The connection is gone but its status still says connected, as a connection that never reports its
  // end would leave it: the client's shut-down clears it, and this thread sets it again at once.
  status->__SetConnectedStatus(true);
  std::atomic<bool> holding{false}, finalised{false};
  std::thread stuck([&] {
    holding = true;
    while (!finalised.load()) status->__SetConnectedStatus(true);
  });
  while (!holding.load()) std::this_thread::yield();
  CShutdownClock clock;
  CISClock* previous = CISClock::Replace(&clock);
  g_bServerDestroyed = false;
  CXStandinObserver observer = CXStandin_SetDestroyObserver(&SeeDestroyed);
  {
    CAssertProbe quiet;
    trvAPIFinalize();
    // A library thread may hold the server last and run its destructor after finalising returned.
    WaitUntil([] { return g_bServerDestroyed.load(); }, std::chrono::seconds(30), std::chrono::milliseconds(10));
  }
  CXStandin_SetDestroyObserver(observer);
  finalised = true;
  stuck.join();
  CISClock::Replace(previous);
  EXPECT_TRUE(g_bServerDestroyed.load());
  // Finalising returned: the destructor waited its 500 x 10 ms for the status (other shut-down steps wait
  // in 10 ms steps too, each bounded); the backup stop and the wait for the library's threads took at most
  // 100 x 100 ms each. The library's threads end here, so how long that wait ran is not fixed.
  EXPECT_GE(clock.m_n10.load(), 500);
  EXPECT_LE(clock.m_n100.load(), 200);
  // Nothing of the finalised library keeps its settings: the next initialisation's first server
  // gives the process its settings anew.
  status = CXPointer<CXTcpStatus>();
  WaitUntil([] { return CXSettings::ms_pSettings == nullptr; }, std::chrono::seconds(30),
            std::chrono::milliseconds(10));
  EXPECT_EQ(CXSettings::ms_pSettings, nullptr) << "a settings object outlived the shut-down";
}

TEST(Describe, TwoThreadsDescribeTheirHandlesIntoBuffersOfTheirOwn) {
  ASSERT_EQ(trvAPIInitialize(), TVE_OK);
  TrelvoGUID *a = nullptr, *b = nullptr;
  ASSERT_EQ(trvGUIDCreate(L"11111111-1111-1111-1111-111111111111", &a), TVE_OK);
  ASSERT_EQ(trvGUIDCreate(L"22222222-2222-2222-2222-222222222222", &b), TVE_OK);
  std::atomic<bool> go{false};
  std::wstring seenA, seenB;
  auto describe = [&](TrelvoGUID* g, std::wstring& out) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
      const wchar_t* text = trvGetText(int(intptr_t(g)));
      out = text;
      if (out != (g == a ? L"[GUID...:11111111-1111-1111-1111-111111111111]"
                         : L"[GUID...:22222222-2222-2222-2222-222222222222]"))
        return;
    }
  };
  std::thread ta(describe, a, std::ref(seenA)), tb(describe, b, std::ref(seenB));
  go = true;
  ta.join();
  tb.join();
  EXPECT_EQ(seenA, L"[GUID...:11111111-1111-1111-1111-111111111111]");
  EXPECT_EQ(seenB, L"[GUID...:22222222-2222-2222-2222-222222222222]");
  trvAPIFinalize();
}
