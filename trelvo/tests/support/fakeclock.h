// A clock for tests: set time and tick, recorded sleeps, scripted EINTR.
// Installs itself while alive.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

#include "isclock.h"

class CFakeClock : public CISClock {
 public:
  CFakeClock();
  ~CFakeClock() override;

  time_t Time() override { return m_tTime.load(); }
  uint64_t MonotonicMs() override { return m_uTickMs.load(); }
  int NanoSleep(const struct timespec* req, struct timespec* rem) override;

  void SetTime(time_t t) { m_tTime = t; }
  void SetTickMs(uint64_t ms) { m_uTickMs = ms; }
  // The next sleep ends with EINTR, leaving this remainder.
  void InterruptNextSleep(struct timespec remainder);
  std::vector<struct timespec> Sleeps() const;

 private:
  std::atomic<time_t> m_tTime{0};
  std::atomic<uint64_t> m_uTickMs{0};
  mutable std::mutex m_xMutex;
  std::vector<struct timespec> m_aSleeps;
  bool m_bInterrupt = false;
  struct timespec m_xRemainder = {0, 0};
  CISClock* m_pPrevious = nullptr;
};
