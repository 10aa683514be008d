/*
 * Checks that event waits run on the replaced clock: their time-outs are recorded there, and they
 * end when the fake tick reaches the deadline or the event is signalled. Where a wait blocks, a
 * second thread moves the tick or sets the event once WaitCount shows that the wait has begun.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "defines.h"
#include "fakeclock.h"
#include "isthreadbase.h"
#include "xevent.h"

namespace {

TEST(EventClock, WaitsAreRecordedOnTheReplacedClock) {
  CFakeClock clock;
  CXEvent e;
  e.SetEvent();
  EXPECT_TRUE(e.WaitForEvent(2));
  // The first wait used up the signal, so this one times out.
  EXPECT_FALSE(e.WaitForEvent(0));
  EXPECT_EQ(clock.Waits(), (std::vector<uint32_t>{2u, 0u}));
}

TEST(EventClock, AFakeWaitEndsWhenTheTickPassesItsTimeOut) {
  CFakeClock clock;
  clock.SetTickMs(1000);
  CXEvent e;
  std::thread mover([&] {
    while (clock.WaitCount() == 0) std::this_thread::yield();
    // The wait began at tick 1000, so it must last through 60999 and end at 61000.
    clock.Advance(59999);  // not yet
    clock.Advance(1);
  });
  EXPECT_FALSE(e.WaitForEvent(60000));
  mover.join();
  EXPECT_EQ(GetTickCount(), 61000u);
}

TEST(EventClock, AFakeWaitEndsAtOnceOnASignal) {
  CFakeClock clock;
  CXEvent e;
  std::thread setter([&] {
    while (clock.WaitCount() == 0) std::this_thread::yield();
    e.SetEvent();
  });
  EXPECT_TRUE(e.WaitForEvent(5000));
  setter.join();
  EXPECT_EQ(GetTickCount(), 0u);
}

TEST(EventClock, AdvancingWaitsMoveTheTickLikeSleeps) {
  CFakeClock clock;
  clock.SetWaitsAdvance(true);
  CXEvent e;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(e.WaitForEvent(2));
  EXPECT_EQ(GetTickCount(), 20u);
  e.SetEvent();
  EXPECT_TRUE(e.WaitForEvent(2));
  EXPECT_EQ(GetTickCount(), 20u);
  EXPECT_EQ(clock.WaitCount(), 11u);
}

class CStopper : public CISThreadBase {
 public:
  int MainThread() override {
    while (!IsStopRequested()) m_xWakeEvent.WaitForEvent(IS_INFINITE);
    return 0;
  }
};

TEST(EventClock, ThreadStartWaitRunsOnTheClockInForce) {
  CFakeClock clock;
  auto* t = new CStopper();
  // This reference keeps the object alive past ReleasedByCreator, until Release___ below.
  t->AddRef___();
  ASSERT_TRUE(t->StartThread());
  const std::vector<uint32_t> waits = clock.Waits();
  // The thread's own wait may come first.
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 5000u), 1);
  t->ReleasedByCreator();
  t->Release___();
}

}  // namespace
