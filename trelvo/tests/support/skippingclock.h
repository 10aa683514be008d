// A clock whose sleeps return at once and move its time on by their length, so that waits the
// library bounds by counting sleeps or by the time pass at once; event waits keep real time.
// While a CSkippingClock::Scope lives it is the library's clock. The clock itself lasts as long as
// the process: a thread of the library may still be in one of its calls after the scope has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "isclock.h"

class CSkippingClock : public CISClock {
 public:
  class Scope {
   public:
    Scope() : m_pPrevious(CISClock::Replace(&Instance())) {}
    ~Scope() { CISClock::Replace(m_pPrevious); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CISClock* m_pPrevious;
  };

  time_t Time() override { return CISClock::Time() + time_t(m_uSkippedMs.load() / 1000); }
  uint64_t MonotonicMs() override { return CISClock::MonotonicMs() + m_uSkippedMs.load(); }
  int NanoSleep(const struct timespec* req, struct timespec*) override {
    m_uSkippedMs += uint64_t(req->tv_sec) * 1000 + uint64_t(req->tv_nsec / 1000000L);
    return 0;
  }

 private:
  static CSkippingClock& Instance() {
    static CSkippingClock clock;
    return clock;
  }
  std::atomic<uint64_t> m_uSkippedMs{0};
};
