// Waits until a condition holds, polling in real time; gives up after a bound
// of real time (a failing test's end, not a timing check), however long each
// poll takes under load.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds bound,
               std::chrono::microseconds poll = std::chrono::microseconds(500)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

template <class F>
bool WaitFor(F cond) {
  return WaitUntil(cond, std::chrono::seconds(60));
}

// Runs a call that waits for another thread (a stop that waits for a pass of
// the sync thread) on a thread of its own, and wakes that other thread while
// it waits; false when the call had not ended within the bound.
template <class Run, class Wake>
bool WhileWaking(Run run, Wake wake) {
  std::atomic<bool> ended{false};
  std::thread t([&] {
    run();
    ended = true;
  });
  const bool done = WaitFor([&] {
    wake();
    return ended.load();
  });
  t.join();
  return done;
}
