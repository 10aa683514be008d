#pragma once
// Threads, events and recursive mutexes.
#include <stdint.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Thread Thread;
typedef int (*ThreadFunction)(void *argument);

#define THREAD_WAIT_FOREVER (-1)

// Starts a joinable thread running function(argument); NULL on failure.
PLATFORM_API Thread *threadCreate(ThreadFunction function, void *argument);
// Starts a detached thread running function(argument): nobody joins it and
// it releases itself when the function returns. Non-zero on success.
PLATFORM_API int threadRun(ThreadFunction function, void *argument);
// Waits up to timeout milliseconds (THREAD_WAIT_FOREVER: no limit) for the
// thread to end. Non-zero when it ended: the handle is then released. 0 on
// time-out (the handle stays valid), for NULL, or for the calling thread.
PLATFORM_API int threadJoin(Thread *thread, int timeout);
// Never ends a running thread: stopping a thread at an arbitrary point would
// leave its locks held and its memory lost. Threads stop cooperatively (a
// stop flag and a wake-up, then threadJoin). Always gives 0 and leaves the
// handle as it was.
PLATFORM_API int threadKill(Thread *thread);
// Sleeps through the Platform clock.
PLATFORM_API void threadSleep(uint32_t milliseconds);
// An identifier of the calling thread; log lines print the same value.
PLATFORM_API void *threadGetCurrent(void);

typedef struct Event Event;

// manualReset 0: a successful wait resets the event (automatic reset);
// otherwise it stays signalled until eventReset.
PLATFORM_API Event *eventCreate(int manualReset);
PLATFORM_API void eventSignal(Event *event);
PLATFORM_API void eventReset(Event *event);
// Waits up to timeout milliseconds (THREAD_WAIT_FOREVER: no limit); non-zero
// when the event was signalled, 0 on time-out or for NULL.
PLATFORM_API int eventWait(Event *event, int timeout);
PLATFORM_API void eventFree(Event *event);

typedef struct LMutex LMutex;

// A recursive in-process mutex.
PLATFORM_API LMutex *lmutexCreate(void);
PLATFORM_API void lmutexEnter(LMutex *mutex);
// 0 when the calling thread does not hold the mutex (nothing is changed).
PLATFORM_API int lmutexLeave(LMutex *mutex);
// How many times the calling thread holds the mutex (0 when it does not).
PLATFORM_API int lmutexGetLockCount(LMutex *mutex);
// The mutex must not be held.
PLATFORM_API void lmutexFree(LMutex *mutex);

#ifdef __cplusplus
}
#endif
