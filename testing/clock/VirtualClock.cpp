/*
 * Derives virtual time from a mutex-guarded list of requested sleeps and puts the displaced
 * sleeper back on destruction, so nested instances must be destroyed in reverse order of
 * construction.
 */
#include "testing/clock/VirtualClock.h"

#include <algorithm>

namespace mvktest {

VirtualClock::VirtualClock() : m_previous(mvk::setSleeper(this)) {}

VirtualClock::~VirtualClock() { mvk::setSleeper(m_previous); }

void VirtualClock::sleep(std::chrono::microseconds duration) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_sleeps.push_back(duration);
}

std::vector<std::chrono::microseconds> VirtualClock::sleeps() const {
  std::lock_guard<std::mutex> hold(m_lock);
  // Returns a copy, so the caller can walk it while other threads keep adding sleeps.
  return m_sleeps;
}

std::chrono::microseconds VirtualClock::now() const {
  std::lock_guard<std::mutex> hold(m_lock);
  std::chrono::microseconds total{0};
  for (auto d : m_sleeps) total += d;
  return total;
}

size_t VirtualClock::count(std::chrono::microseconds duration) const {
  std::lock_guard<std::mutex> hold(m_lock);
  return size_t(std::count(m_sleeps.begin(), m_sleeps.end(), duration));
}

}  // namespace mvktest
