/*
 * Checks run loops and their virtual clock: which mode serves which source, how runs end, when
 * timers fire and how threads share time. The tests mostly use the current thread's loop, which
 * lasts from one test to the next, so sources are removed and long timers invalidated at the end.
 * Times are differences from a starting reading, because the clock is never set back.
 */
#include "macos/runloop.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace macos;

namespace {
const std::string kCommandMode = "ZUZCommandMode";

TEST(RunLoop, SourceOfOneModeFiresOnlyInThatMode) {
  auto& loop = RunLoop::current();
  auto source = std::make_shared<RunLoopSource>();
  loop.addSource(source, kCommandMode);
  int fired = 0;
  source->post([&] { ++fired; });
  // Gives the default mode a source of its own that doesn't fall due, so the run has something to
  // wait for.
  auto keepDefaultBusy = loop.addTimer(
      1000, [] {}, kDefaultRunLoopMode);
  loop.runInMode(kDefaultRunLoopMode, 0.5);
  EXPECT_EQ(fired, 0);
  // The event stayed queued through the first run and is served now.
  loop.runInMode(kCommandMode, 0.5);
  EXPECT_EQ(fired, 1);
  loop.removeSource(source, kCommandMode);
  keepDefaultBusy->invalidate();
}

TEST(RunLoop, CommonModesServeCommonSourcesButNotDefaultOnlyOnes) {
  auto& loop = RunLoop::current();
  auto common = std::make_shared<RunLoopSource>();
  auto defaultOnly = std::make_shared<RunLoopSource>();
  loop.addSource(common, kCommonRunLoopModes);
  loop.addSource(defaultOnly, kDefaultRunLoopMode);
  int commonFired = 0, defaultFired = 0;
  common->post([&] { ++commonFired; });
  defaultOnly->post([&] { ++defaultFired; });
  // From here on a run in the command mode also serves sources added under the common name.
  loop.addCommonMode(kCommandMode);
  loop.runInMode(kCommandMode, 0.1);
  EXPECT_EQ(commonFired, 1);
  EXPECT_EQ(defaultFired, 0);
  loop.runInMode(kDefaultRunLoopMode, 0.1);
  EXPECT_EQ(defaultFired, 1);
  loop.removeSource(common, kCommonRunLoopModes);
  loop.removeSource(defaultOnly, kDefaultRunLoopMode);
}

TEST(RunLoop, StopEndsOnlyTheInnermostRun) {
  auto& loop = RunLoop::current();
  std::vector<RunResult> results;
  double before = now();
  auto outerTimer = loop.addTimer(
      1,
      [&] {
        // The outer run covers 0 to 10. At 1 its timer starts the inner run, and at 2 this timer
        // stops that one, which uses up the request; the outer run goes on to 10.
        loop.addTimer(
            1, [&] { loop.stop(); }, kDefaultRunLoopMode);
        results.push_back(loop.runInMode(kDefaultRunLoopMode, 100));
      },
      kDefaultRunLoopMode);
  results.push_back(loop.runInMode(kDefaultRunLoopMode, 10));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], RunResult::Stopped);   // inner
  EXPECT_EQ(results[1], RunResult::TimedOut);  // outer ran to its own end
  EXPECT_NEAR(now() - before, 10.0, 1e-9);     // virtual seconds, summed in floating point
}

TEST(RunLoop, EmptyModeFinishesAtOnceAndTimeOutIsVirtual) {
  auto& loop = RunLoop::current();
  double before = now();
  // With no source in the mode the run returns before any wait, so the clock doesn't move.
  EXPECT_EQ(loop.runInMode("EmptyMode", 5), RunResult::Finished);
  EXPECT_DOUBLE_EQ(now(), before);
  auto t = loop.addTimer(
      10000, [] {}, kDefaultRunLoopMode);
  EXPECT_EQ(loop.runInMode(kDefaultRunLoopMode, 5), RunResult::TimedOut);
  EXPECT_NEAR(now() - before, 5.0, 1e-9);  // virtual seconds, summed in floating point
  t->invalidate();
}

TEST(RunLoop, OneShotTimerFiresOnceAtItsTime) {
  auto& loop = RunLoop::current();
  double before = now();
  double firedAt = -1;
  int count = 0;
  loop.addTimer(
      2,
      [&] {
        ++count;
        firedAt = now();
      },
      kDefaultRunLoopMode);
  // The one-shot timer is gone after 2 s; this one remains as a source for the rest of the 6 s.
  auto keep = loop.addTimer(
      1000, [] {}, kDefaultRunLoopMode);
  loop.runInMode(kDefaultRunLoopMode, 6);
  EXPECT_EQ(count, 1);
  EXPECT_DOUBLE_EQ(firedAt - before, 2.0);
  keep->invalidate();
}

TEST(RunLoop, SourcesRunOnlyOnTheThreadWhoseLoopRuns) {
  auto source = std::make_shared<RunLoopSource>();
  RunLoop::current().addSource(source, kDefaultRunLoopMode);
  std::atomic<int> firedOnOther{0};
  std::thread::id firedOn;
  source->post([&] { firedOn = std::this_thread::get_id(); });
  {
    // The worker runs its own loop, which doesn't have the source, so the event must stay queued
    // for this thread.
    Thread other([&] {
      auto& mine = RunLoop::current();
      auto t = mine.addTimer(
          1000, [] {}, kDefaultRunLoopMode);
      mine.runInMode(kDefaultRunLoopMode, 3);
      firedOnOther = firedOn == std::this_thread::get_id() ? 1 : 0;
      t->invalidate();
    });
    // A joining thread isn't counted as busy, which lets the worker's 3 virtual seconds pass.
    other.join();
  }
  EXPECT_EQ(firedOnOther.load(), 0);
  // A default id stands for no thread, so the event hasn't run anywhere yet.
  EXPECT_EQ(firedOn, std::thread::id());
  RunLoop::current().runInMode(kDefaultRunLoopMode, 0.1);
  EXPECT_EQ(firedOn, std::this_thread::get_id());
  RunLoop::current().removeSource(source, kDefaultRunLoopMode);
}

TEST(RunLoop, TimeWaitsForEveryThread) {
  // A thread's 2 s wait ends before the main thread's 5 s run, and a post from it wakes the run.
  auto& loop = RunLoop::current();
  auto source = std::make_shared<RunLoopSource>();
  loop.addSource(source, kDefaultRunLoopMode);
  double start = now();
  double servedAt = -1;
  // The worker counts as busy from its construction, so the run below can't jump to 5 before the
  // sleep to 2 has begun.
  Thread worker([&] {
    sleepFor(2);
    source->post([&] {
      servedAt = now();
      loop.stop();
    });
  });
  EXPECT_EQ(loop.runInMode(kDefaultRunLoopMode, 5), RunResult::Stopped);
  worker.join();
  EXPECT_DOUBLE_EQ(servedAt - start, 2.0);
  loop.removeSource(source, kDefaultRunLoopMode);
}

TEST(RunLoop, PerformOnMainWaitsUntilDone) {
  auto& loop = RunLoop::current();
  int ran = 0;
  bool doneSeen = false;
  Thread worker([&] {
    // Returns only after the main loop has run the function, so the worker can read the new value
    // of ran right away.
    RunLoop::performOnMain([&] { ++ran; }, true);
    doneSeen = ran == 1;
    // The main run is still in progress here, because a busy worker keeps the 30 seconds from
    // passing.
    RunLoop::main().stop();
  });
  loop.runInMode(kDefaultRunLoopMode, 30);
  worker.join();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(doneSeen);
}

}  // namespace
