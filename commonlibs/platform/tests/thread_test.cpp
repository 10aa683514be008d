/*
 * Tests threads, events and recursive mutexes, mostly by passing a Shared record from the test's
 * stack to a second thread. That record must outlive the thread's use of it, so the tests join the
 * thread or wait for its event before they return. Time-outs and sleeps run mainly on a FakeClock,
 * which keeps them independent of real time. The lambdas handed to threadCreate do their work and
 * report through Shared, and the checks stay in the test's own thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "commonlibs_test/fake_clock.h"
#include "commonlibs_test/log_capture.h"
#include "platform/thread.h"

using commonlibs_test::FakeClock;

namespace {

struct Shared {
  Event *go = nullptr;
  Event *done = nullptr;
  LMutex *mutex = nullptr;
  std::atomic<int> value{0};
  // Starts at -1, so that a lock count of 0 stored by a thread differs from no answer at all.
  std::atomic<int> count{-1};
  // Not atomic: it is read only after a join, which orders the thread's write before the read.
  void *id = nullptr;
};

TEST(Thread, RunsTheFunctionAndJoins) {
  Shared shared;
  Thread *thread = threadCreate(
      [](void *arg) {
        static_cast<Shared *>(arg)->value = 7;
        static_cast<Shared *>(arg)->id = threadGetCurrent();
        return 0;
      },
      &shared);
  ASSERT_TRUE(thread);
  EXPECT_TRUE(threadJoin(thread, THREAD_WAIT_FOREVER));
  EXPECT_EQ(shared.value, 7);
  EXPECT_NE(shared.id, threadGetCurrent());
  EXPECT_EQ(threadCreate(nullptr, nullptr), nullptr);
  EXPECT_FALSE(threadJoin(nullptr, 0));
}

TEST(Thread, RunStartsADetachedThread) {
  Shared shared;
  // A detached thread cannot be joined, so this event is the only word of its progress.
  shared.done = eventCreate(0);
  ASSERT_TRUE(threadRun(
      [](void *arg) {
        auto *s = static_cast<Shared *>(arg);
        s->value = 9;
        eventSignal(s->done);
        return 0;
      },
      &shared));
  EXPECT_TRUE(eventWait(shared.done, THREAD_WAIT_FOREVER));
  EXPECT_EQ(shared.value, 9);
  EXPECT_FALSE(threadRun(nullptr, nullptr));
  eventFree(shared.done);
}

TEST(Thread, JoinTimesOutOnARunningThreadAndKillNeverStopsIt) {
  FakeClock clock(25);
  Shared shared;
  shared.go = eventCreate(0);
  Thread *thread = threadCreate(
      [](void *arg) {
        auto *s = static_cast<Shared *>(arg);
        eventWait(s->go, THREAD_WAIT_FOREVER);
        s->value = 1;
        return 0;
      },
      &shared);
  ASSERT_TRUE(thread);
  uint64_t before = clock.time();
  // The wait gives up only when the clock reads at least its starting value plus 1500. The failed
  // join does not free the thread, which is why it can be joined again below.
  EXPECT_FALSE(threadJoin(thread, 1500));
  EXPECT_GE(clock.time() - before, 1500u);
  EXPECT_FALSE(threadKill(thread));
  // Still 0 after threadKill, since the thread is waiting for go.
  EXPECT_EQ(shared.value, 0);
  eventSignal(shared.go);
  EXPECT_TRUE(threadJoin(thread, THREAD_WAIT_FOREVER));
  EXPECT_EQ(shared.value, 1);
  eventFree(shared.go);
}

TEST(Thread, SleepGoesThroughTheClock) {
  FakeClock clock;
  uint64_t before = clock.time();
  threadSleep(1000);
  threadSleep(50);
  // Each sleep reaches the clock once with its length unchanged, and the two add up to 1050 ms.
  EXPECT_EQ(clock.sleeps(), (std::vector<uint32_t>{1000, 50}));
  EXPECT_EQ(clock.time() - before, 1050u);
  EXPECT_EQ(platformClockNow(), clock.time());
}

TEST(Thread, LogLinesNameTheCurrentThread) {
  commonlibs_test::LogCapture capture(1);
  LOG_INFO("here");
  char id[32];
  // The log line must hold the id between colons, in the same pointer format as printed here.
  std::snprintf(id, sizeof id, ":%p:", threadGetCurrent());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find(id), std::string::npos);
}

TEST(Event, UnsignalledWaitTimesOut) {
  Event *event = eventCreate(0);
  ASSERT_TRUE(event);
  // A time-out of 0 merely looks at the flag.
  EXPECT_FALSE(eventWait(event, 0));
  EXPECT_FALSE(eventWait(event, 20));  // on the real clock
  {
    // The event was created before this clock was installed; that works because each wait looks
    // the clock up anew.
    FakeClock clock(25);
    uint64_t before = clock.time();
    EXPECT_FALSE(eventWait(event, 100));
    EXPECT_GE(clock.time() - before, 100u);
  }
  eventFree(event);
  EXPECT_FALSE(eventWait(nullptr, 0));
}

TEST(Event, AutomaticResetConsumesOneSignal) {
  Event *event = eventCreate(0);
  eventSignal(event);
  EXPECT_TRUE(eventWait(event, 100));
  EXPECT_FALSE(eventWait(event, 0));
  eventSignal(event);
  // The signal is a flag and not a counter, so two signals in a row release one wait only.
  eventSignal(event);
  EXPECT_TRUE(eventWait(event, 0));
  EXPECT_FALSE(eventWait(event, 0));
  eventFree(event);
}

TEST(Event, ManualResetStaysSignalled) {
  Event *event = eventCreate(1);
  eventSignal(event);
  EXPECT_TRUE(eventWait(event, 0));
  // The first wait left the flag set; only eventReset clears it.
  EXPECT_TRUE(eventWait(event, 0));
  eventReset(event);
  EXPECT_FALSE(eventWait(event, 0));
  eventFree(event);
}

TEST(Event, SignalFromAnotherThreadEndsAnEndlessWait) {
  Shared shared;
  shared.go = eventCreate(0);
  Thread *thread = threadCreate(
      [](void *arg) {
        eventSignal(static_cast<Shared *>(arg)->go);
        return 0;
      },
      &shared);
  // The signal may come before or after this wait begins. Both orders pass, because the flag stays
  // set until a wait consumes it.
  EXPECT_TRUE(eventWait(shared.go, THREAD_WAIT_FOREVER));
  EXPECT_TRUE(threadJoin(thread, THREAD_WAIT_FOREVER));
  eventFree(shared.go);
}

TEST(LMutex, LockCountBelongsToTheCallingThread) {
  Shared shared;
  shared.mutex = lmutexCreate();
  ASSERT_TRUE(shared.mutex);
  EXPECT_EQ(lmutexGetLockCount(shared.mutex), 0);
  lmutexEnter(shared.mutex);
  EXPECT_EQ(lmutexGetLockCount(shared.mutex), 1);
  lmutexEnter(shared.mutex);
  EXPECT_EQ(lmutexGetLockCount(shared.mutex), 2);
  Thread *thread = threadCreate(
      [](void *arg) {
        auto *s = static_cast<Shared *>(arg);
        // Gives 0 although the mutex is locked twice, since the count is shown only to the thread
        // that holds it.
        s->count = lmutexGetLockCount(s->mutex);
        s->value = lmutexLeave(s->mutex);  // not held here: refused
        return 0;
      },
      &shared);
  EXPECT_TRUE(threadJoin(thread, THREAD_WAIT_FOREVER));
  EXPECT_EQ(shared.count, 0);
  EXPECT_EQ(shared.value, 0);
  EXPECT_TRUE(lmutexLeave(shared.mutex));
  // Two enters need two leaves; after the first the mutex is still held.
  EXPECT_EQ(lmutexGetLockCount(shared.mutex), 1);
  EXPECT_TRUE(lmutexLeave(shared.mutex));
  EXPECT_EQ(lmutexGetLockCount(shared.mutex), 0);
  // With the count back at 0 the caller is no longer the owner, and a further leave is refused.
  EXPECT_FALSE(lmutexLeave(shared.mutex));
  // Another thread can take it now.
  thread = threadCreate(
      [](void *arg) {
        auto *s = static_cast<Shared *>(arg);
        lmutexEnter(s->mutex);
        s->count = lmutexGetLockCount(s->mutex);
        lmutexLeave(s->mutex);
        return 0;
      },
      &shared);
  EXPECT_TRUE(threadJoin(thread, THREAD_WAIT_FOREVER));
  EXPECT_EQ(shared.count, 1);
  lmutexFree(shared.mutex);
  EXPECT_EQ(lmutexGetLockCount(nullptr), 0);
}

}  // namespace
