#include "isclock.h"

#include <atomic>

time_t CISClock::Time() { return ::time(nullptr); }

uint64_t CISClock::MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

int CISClock::NanoSleep(const struct timespec* req, struct timespec* rem) { return ::nanosleep(req, rem); }

namespace {
CISClock g_xSystemClock;
std::atomic<CISClock*> g_pClock{nullptr};
}  // namespace

CISClock& CISClock::Get() {
  CISClock* p = g_pClock.load(std::memory_order_acquire);
  return p ? *p : g_xSystemClock;
}

CISClock* CISClock::Replace(CISClock* clock) {
  CISClock* prev = g_pClock.exchange(clock, std::memory_order_acq_rel);
  return prev ? prev : &g_xSystemClock;
}
