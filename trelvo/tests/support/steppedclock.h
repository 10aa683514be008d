// A clock that runs in real time, sleeps and waits included, and whose tick
// the test moves forward in steps. Installs itself while alive.
#pragma once

#include <atomic>
#include <cstdint>

#include "isclock.h"

class CSteppedClock : public CISClock {
 public:
  CSteppedClock() : m_pPrevious(CISClock::Replace(this)) {}
  ~CSteppedClock() override { CISClock::Replace(m_pPrevious); }
  CSteppedClock(const CSteppedClock&) = delete;
  CSteppedClock& operator=(const CSteppedClock&) = delete;

  uint64_t MonotonicMs() override { return CISClock::MonotonicMs() + m_uOffsetMs.load(); }
  void Advance(uint64_t ms) { m_uOffsetMs += ms; }
  uint64_t OffsetMs() const { return m_uOffsetMs.load(); }

 private:
  std::atomic<uint64_t> m_uOffsetMs{0};
  CISClock* m_pPrevious;
};
