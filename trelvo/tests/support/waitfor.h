// Waits until a condition holds, polling in real time; gives up after a
// generous bound (a failing test, not a timing check).
#pragma once

#include <unistd.h>

#include <atomic>
#include <thread>

template <class F>
bool WaitFor(F cond) {
  for (int i = 0; i < 60000; ++i) {
    if (cond()) return true;
    usleep(500);
  }
  return cond();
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
