#include "fakeclock.h"

#include <cerrno>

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
