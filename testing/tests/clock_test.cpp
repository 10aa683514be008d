/*
 * Sleeps made through the SDK are recorded by the innermost live VirtualClock, which advances its
 * own time instead of waiting.
 */
#include "sdk/common/mvk_clock.h"
#include "testing/clock/VirtualClock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(VirtualClock, RecordsTheSdkSleepsWithoutWaiting) {
  mvktest::VirtualClock clock;
  mvk::sleepSeconds(1);
  mvk::sleepMs(3000);
  mvk::sleepUs(200);
  mvk::sleepUs(200);
  EXPECT_EQ((std::vector<std::chrono::microseconds>{1s, 3000ms, 200us, 200us}), clock.sleeps());
  EXPECT_EQ(2u, clock.count(200us));
  // 1,000,000 + 3,000,000 + 2 × 200 microseconds.
  EXPECT_EQ(4000400us, clock.now());
}

TEST(VirtualClock, NestedClocksRestoreTheOuterOne) {
  mvktest::VirtualClock outer;
  {
    mvktest::VirtualClock inner;
    mvk::sleepMs(5);
    EXPECT_EQ(1u, inner.sleeps().size());
  }
  mvk::sleepMs(7);
  // The inner clock's 5 ms does not appear here.
  EXPECT_EQ((std::vector<std::chrono::microseconds>{7ms}), outer.sleeps());
}
