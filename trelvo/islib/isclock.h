// The library's one replaceable clock: wall time, a monotonic tick and sleeping.
// Tests install their own to run time-dependent behaviour without waiting.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <cstdint>
#include <ctime>

class CISClock {
 public:
  virtual ~CISClock() = default;
  // Whole seconds since 1970-01-01 UTC, as time().
  virtual time_t Time();
  // Milliseconds of a monotonic clock.
  virtual uint64_t MonotonicMs();
  // As nanosleep(): 0, or -1 with errno set and the remainder in *rem.
  virtual int NanoSleep(const struct timespec* req, struct timespec* rem);
  // Waits on cond, with mutex held, until *signalled is true or ms
  // milliseconds have passed on this clock (UINT32_MAX: no limit); returns
  // *signalled. Every event wait of the library comes through here.
  virtual bool WaitSignal(pthread_cond_t* cond, pthread_mutex_t* mutex, const bool* signalled, uint32_t ms);
  // As poll(): waits at most ms milliseconds for one of the descriptors to be ready.
  virtual int Poll(struct pollfd* fds, unsigned long count, int ms);

  // The clock in force.
  static CISClock& Get();
  // Installs a clock (nullptr: the system clock); returns the previous one.
  // The caller keeps ownership and keeps it alive while installed.
  static CISClock* Replace(CISClock* clock);
};
