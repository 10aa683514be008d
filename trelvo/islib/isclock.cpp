/*
 * Forwards time, sleep, poll and condition waits to the operating system and hands out the clock
 * in force. Get returns the clock stored by Replace or, while the stored pointer is null, a static
 * system clock, so callers reach a substitute without knowing of it.
 */
#include "isclock.h"

#include <atomic>
#include <cerrno>

time_t CISClock::Time() { return ::time(nullptr); }

uint64_t CISClock::MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

int CISClock::NanoSleep(const struct timespec* req, struct timespec* rem) { return ::nanosleep(req, rem); }

int CISClock::Poll(struct pollfd* fds, unsigned long count, int ms) { return ::poll(fds, nfds_t(count), ms); }

bool CISClock::WaitSignal(pthread_cond_t* cond, pthread_mutex_t* mutex, const bool* signalled, uint32_t ms) {
  if (ms == UINT32_MAX) {
    while (!*signalled) pthread_cond_wait(cond, mutex);
    return true;
  }
  // The condition variables of the library wait on CLOCK_MONOTONIC.
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += time_t(ms / 1000);
  until.tv_nsec += long(ms % 1000) * 1000000L;
  // Both parts are below one second, so one carry is enough: 900 ms added to 0.3 s gives 1.2 s,
  // stored as one more second and 200000000 ns.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (!*signalled) {
    if (pthread_cond_timedwait(cond, mutex, &until) == ETIMEDOUT) break;
  }
  return *signalled;
}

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
