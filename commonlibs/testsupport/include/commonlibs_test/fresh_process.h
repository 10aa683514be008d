// Runs a piece of a test in a fresh process of the test program, started again for the running case
// alone: what the library makes once per process (at first need) is made anew there, whatever ran
// before in this process. The case fails when the piece fails there.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

inline void InFreshProcess(const std::function<void()> &body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [&body] {
    body();
    // Ends without the process's exit handlers: a fixture's threads may still run there, and the
    // statics they use must not go under them.
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}
