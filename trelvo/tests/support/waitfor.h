// Waits until a condition holds, polling in real time; gives up after a
// generous bound (a failing test, not a timing check).
#pragma once

#include <unistd.h>

template <class F>
bool WaitFor(F cond) {
  for (int i = 0; i < 60000; ++i) {
    if (cond()) return true;
    usleep(500);
  }
  return cond();
}
