#include "fakeclock.h"

#include <cerrno>
#include <cstdint>

CFakeClock::CFakeClock() { m_pPrevious = CISClock::Replace(this); }
CFakeClock::~CFakeClock() { CISClock::Replace(m_pPrevious); }

int CFakeClock::NanoSleep(const struct timespec* req, struct timespec* rem) {
  std::lock_guard<std::mutex> lock(m_xMutex);
  m_aSleeps.push_back(*req);
  if (m_bInterrupt) {
    m_bInterrupt = false;
    if (rem) *rem = m_xRemainder;
    errno = EINTR;
    return -1;
  }
  const uint64_t ms = uint64_t(req->tv_sec) * 1000u + uint64_t(req->tv_nsec) / 1000000u;
  m_uTickMs += ms;
  return 0;
}

void CFakeClock::InterruptNextSleep(struct timespec remainder) {
  std::lock_guard<std::mutex> lock(m_xMutex);
  m_bInterrupt = true;
  m_xRemainder = remainder;
}

std::vector<struct timespec> CFakeClock::Sleeps() const {
  std::lock_guard<std::mutex> lock(m_xMutex);
  return m_aSleeps;
}

bool CFakeClock::WaitSignal(pthread_cond_t* cond, pthread_mutex_t* mutex, const bool* signalled, uint32_t ms) {
  // The end is fixed before the wait is counted, so a test that moves the tick once it sees the
  // wait moves it past this wait's start.
  const uint64_t until = m_uTickMs.load() + ms;
  {
    std::lock_guard<std::mutex> lock(m_xMutex);
    m_aWaits.push_back(ms);
  }
  if (ms == UINT32_MAX) return CISClock::WaitSignal(cond, mutex, signalled, ms);
  if (m_bWaitsAdvance) {
    if (!*signalled) m_uTickMs += ms;
    return *signalled;
  }
  // Short real waits: a signal ends the wait at once, a moved tick within one.
  while (!*signalled && m_uTickMs.load() < until) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_nsec += 1000000L;
    if (t.tv_nsec >= 1000000000L) {
      t.tv_sec += 1;
      t.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(cond, mutex, &t);
  }
  return *signalled;
}

std::vector<uint32_t> CFakeClock::Waits() const {
  std::lock_guard<std::mutex> lock(m_xMutex);
  return m_aWaits;
}

size_t CFakeClock::WaitCount() const {
  std::lock_guard<std::mutex> lock(m_xMutex);
  return m_aWaits.size();
}
