#pragma once
// The Platform library's clock. Sleeps (threadSleep) and the time-outs of
// eventWait and threadJoin are measured with it, so that tests can replace
// it and run waits of seconds in no time.
#include <stdint.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PlatformClock {
  uint64_t (*now)(void *context);                       // monotonic milliseconds
  void (*sleep)(void *context, uint32_t milliseconds);  // what threadSleep does
  void *context;
} PlatformClock;

// Installs a copy of clock; NULL restores the system's monotonic clock.
// While a replaced clock is installed, timed waits re-read it at least every
// millisecond, so advancing it from another thread ends them.
PLATFORM_API void platformSetClock(const PlatformClock *clock);
// The current time of the installed clock in milliseconds.
PLATFORM_API uint64_t platformClockNow(void);

#ifdef __cplusplus
}
#endif
