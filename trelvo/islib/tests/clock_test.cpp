/*
 * Checks the tick, wall-clock, sleep and last-error calls. A CFakeClock replaces the system clock
 * for as long as it is in scope, so the clock tests set it and read it back through the ordinary
 * calls. The last-error tests set errno or the stored code and read it through the same thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "assertprobe.h"
#include "defines.h"
#include "quiettracer.h"
#include "fakeclock.h"
#include "istime.h"

namespace {

TEST(Clock, InjectedTickAndTime) {
  CFakeClock clock;
  clock.SetTickMs(1000);
  EXPECT_EQ(GetTickCount(), 1000u);
  // The argument is Unix seconds, the result 100 ns steps since 1601, so one second more adds
  // 10000000.
  clock.SetTime(0);
  EXPECT_EQ(ISTime::ISGetSystemTime(), 116444736000000000LL);
  clock.SetTime(1);
  EXPECT_EQ(ISTime::ISGetSystemTime(), 116444736010000000LL);
}

TEST(Clock, TickWrapsAt32Bits) {
  CFakeClock clock;
  clock.SetTickMs(0x100000005ull);
  EXPECT_EQ(GetTickCount(), 5u);
}

TEST(Clock, SleepResumesAfterInterruption) {
  CFakeClock clock;
  // The 1500 ms sleep breaks off with 1 s left, so the second request must be that remainder, not
  // 1.5 s again.
  clock.InterruptNextSleep({1, 0});
  Sleep(1500);
  const auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0].tv_sec, 1);
  EXPECT_EQ(sleeps[0].tv_nsec, 500000000L);
  EXPECT_EQ(sleeps[1].tv_sec, 1);
  EXPECT_EQ(sleeps[1].tv_nsec, 0L);
}

TEST(Clock, SystemClockIsBackAfterRestore) {
  { CFakeClock clock; }
  EXPECT_GT(ISTime::ISGetSystemTime(), 116444736000000000LL + 1600000000LL * 10000000LL);
}

TEST(LastError, StoredCodeUntilACallSetsErrno) {
  SetLastError(1113);
  EXPECT_EQ(GetLastError(), 1113u);
  SetLastError(122);
  EXPECT_EQ(GetLastError(), 122u);
  errno = ENOENT;
  EXPECT_EQ(GetLastError(), 2u);
}

TEST(LastError, Translation) {
  struct Row {
    int e;
    DWORD expected;
  } rows[] = {{0, 0xFFFFFFFEu}, {EINVAL, 0xFFFFFFFFu}, {ENOENT, 2},        {EBADF, 6},          {EACCES, 5},
              {EEXIST, 183},    {ENOTEMPTY, 145},      {EIO, 0xFFFFFFFFu}, {12345, 0xFFFFFFFEu}};
  for (const Row& r : rows) {
    errno = r.e;
    EXPECT_EQ(GetLastError(), r.expected) << r.e;
  }
}

TEST(LastError, SocketErrors) {
  CAssertProbe probe;
  CQuietTracer quiet;
  for (int e : {EADDRNOTAVAIL, ETIMEDOUT, ECONNREFUSED}) {
    errno = e;
    EXPECT_EQ(WSAGetLastError(), e);
  }
  EXPECT_EQ(probe.Count(), 0);
  // EIO still comes back unchanged, but with one assertion.
  errno = EIO;
  EXPECT_EQ(WSAGetLastError(), EIO);
  EXPECT_EQ(probe.Count(), 1);
}

TEST(LastError, PerThread) {
  SetLastError(122);
  std::thread t([] {
    SetLastError(5);
    EXPECT_EQ(GetLastError(), 5u);
  });
  t.join();
  EXPECT_EQ(GetLastError(), 122u);
}

}  // namespace
