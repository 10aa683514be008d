// A clock for tests: set time and tick, recorded sleeps and event waits,
// scripted EINTR. Installs itself while alive.
// A timed event wait ends when signalled or when the tick has moved past its
// time-out (through SetTickMs, Advance or another thread's sleep); with
// SetWaitsAdvance(true) an unsignalled wait instead moves the tick by its
// time-out and returns at once, as sleeps do.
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
  bool WaitSignal(pthread_cond_t* cond, pthread_mutex_t* mutex, const bool* signalled, uint32_t ms) override;

  void SetTime(time_t t) { m_tTime = t; }
  void SetTickMs(uint64_t ms) { m_uTickMs = ms; }
  void Advance(uint64_t ms) { m_uTickMs += ms; }
  void SetWaitsAdvance(bool on) { m_bWaitsAdvance = on; }
  // The time-out of every event wait so far, in order.
  std::vector<uint32_t> Waits() const;
  size_t WaitCount() const;
  // The next sleep ends with EINTR, leaving this remainder.
  void InterruptNextSleep(struct timespec remainder);
  std::vector<struct timespec> Sleeps() const;

 private:
  std::atomic<time_t> m_tTime{0};
  std::atomic<uint64_t> m_uTickMs{0};
  mutable std::mutex m_xMutex;
  std::vector<struct timespec> m_aSleeps;
  std::vector<uint32_t> m_aWaits;
  std::atomic<bool> m_bWaitsAdvance{false};
  bool m_bInterrupt = false;
  struct timespec m_xRemainder = {0, 0};
  CISClock* m_pPrevious = nullptr;
};
