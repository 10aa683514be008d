/*
 * Builds threads, events and recursive mutexes with a C interface on pthreads, taking the time
 * from a replaceable clock. The timed waits of threadJoin and eventWait share waitFor, which tests
 * a flag under the object's own mutex and measures the time-out on a copy of the installed clock.
 * A Thread stays on the heap until a successful threadJoin frees it; a join that times out leaves
 * it valid for another try. Events and mutexes must have no user left when they are freed.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "platform/clock.h"

namespace {

uint64_t systemNow(void *) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

void systemSleep(void *, uint32_t milliseconds) {
  timespec left{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
  // The remaining time is written back into left, so an interrupted sleep resumes instead of
  // starting again. For 1500 ms it starts as 1 s and 500000000 ns.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Guards installed and replaced together, so that a reader never pairs one clock with the flag of
// another.
std::mutex clockLock;
PlatformClock installed = {systemNow, systemSleep, nullptr};
bool replaced = false;

// Hands out a copy, so the clock's functions run without clockLock held and may take as long as
// they need.
PlatformClock currentClock(bool *isReplaced) {
  std::lock_guard<std::mutex> hold(clockLock);
  if (isReplaced) *isReplaced = replaced;
  return installed;
}

void initCondition(pthread_cond_t *cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // waitFor computes its wake-up times on CLOCK_MONOTONIC; the condition must use the same clock,
  // as the default is the real-time one.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

// Waits on cond (mutex held) until done() or the time-out passes on the
// Platform clock. Returns done().
template <typename Done>
bool waitFor(pthread_cond_t *cond, pthread_mutex_t *mutex, int timeout, Done done) {
  if (timeout < 0) {
    while (!done()) pthread_cond_wait(cond, mutex);
    return true;
  }
  bool isReplaced = false;
  PlatformClock clock = currentClock(&isReplaced);
  uint64_t deadline = clock.now(clock.context) + uint64_t(timeout);
  // The condition is tested before the time, so a time-out of 0 still succeeds when the flag is
  // already set.
  while (!done()) {
    uint64_t now = clock.now(clock.context);
    if (now >= deadline) return false;
    // A replaced clock is re-read every millisecond; the real one is waited on.
    uint64_t slice = isReplaced ? 1 : deadline - now;
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += time_t(slice / 1000);
    until.tv_nsec += long(slice % 1000) * 1000000L;
    // Carries into the seconds because tv_nsec must stay below one second: 900000000 ns plus a 250
    // ms slice becomes 1 s and 150000000 ns.
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    // The result is ignored: after a signal, a time-out or a spurious wake-up alike, the loop
    // tests the condition and the clock again.
    pthread_cond_timedwait(cond, mutex, &until);
  }
  return true;
}

}  // namespace

struct Thread {
  pthread_t handle;
  pthread_mutex_t mutex;
  pthread_cond_t ended;
  // Guarded by mutex. It gives threadJoin something to wait for with a time-out, which
  // pthread_join does not offer.
  bool done;
  ThreadFunction function;
  void *argument;
};

struct Event {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  bool signalled;
  bool manualReset;
};

struct LMutex {
  pthread_mutex_t mutex;  // recursive
  // Atomic because lmutexGetLockCount reads it from threads that do not hold the mutex.
  std::atomic<pthread_t> owner;
  std::atomic<int> count;
};

namespace {
void *threadMain(void *argument) {
  auto *thread = static_cast<Thread *>(argument);
  thread->function(thread->argument);
  pthread_mutex_lock(&thread->mutex);
  thread->done = true;
  pthread_cond_broadcast(&thread->ended);
  pthread_mutex_unlock(&thread->mutex);
  return nullptr;
}
}  // namespace

extern "C" {

void platformSetClock(const PlatformClock *clock) {
  std::lock_guard<std::mutex> hold(clockLock);
  // A null clock, or one lacking either function, brings the system clock back.
  if (clock && clock->now && clock->sleep) {
    installed = *clock;
    replaced = true;
  } else {
    installed = {systemNow, systemSleep, nullptr};
    replaced = false;
  }
}

uint64_t platformClockNow(void) {
  PlatformClock clock = currentClock(nullptr);
  return clock.now(clock.context);
}

Thread *threadCreate(ThreadFunction function, void *argument) {
  if (!function) return nullptr;
  Thread *thread = new (std::nothrow) Thread{};
  if (!thread) return nullptr;
  pthread_mutex_init(&thread->mutex, nullptr);
  initCondition(&thread->ended);
  // Both fields must be set before pthread_create, since the new thread reads them at once.
  thread->function = function;
  thread->argument = argument;
  if (pthread_create(&thread->handle, nullptr, threadMain, thread) != 0) {
    pthread_cond_destroy(&thread->ended);
    pthread_mutex_destroy(&thread->mutex);
    delete thread;
    return nullptr;
  }
  return thread;
}

int threadRun(ThreadFunction function, void *argument) {
  if (!function) return 0;
  struct Start {
    ThreadFunction function;
    void *argument;
  };
  Start *start = new (std::nothrow) Start{function, argument};
  if (!start) return 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t handle;
  int failed = pthread_create(
      &handle, &attr,
      [](void *arg) -> void * {
        // The new thread owns the Start record and frees it before the call, so nothing is left to
        // release however the function ends.
        Start copy = *static_cast<Start *>(arg);
        delete static_cast<Start *>(arg);
        copy.function(copy.argument);
        return nullptr;
      },
      start);
  pthread_attr_destroy(&attr);
  // The lambda never ran, so the record still belongs to this function.
  if (failed) delete start;
  return !failed;
}

int threadJoin(Thread *thread, int timeout) {
  // A thread joining itself would wait for a flag that it can set only after returning.
  if (!thread || pthread_equal(thread->handle, pthread_self())) return 0;
  pthread_mutex_lock(&thread->mutex);
  bool ended = waitFor(&thread->ended, &thread->mutex, timeout, [&] { return thread->done; });
  pthread_mutex_unlock(&thread->mutex);
  if (!ended) return 0;
  // The flag is set while threadMain still holds the mutex, so the thread must have fully ended
  // before the mutex is destroyed.
  pthread_join(thread->handle, nullptr);
  pthread_cond_destroy(&thread->ended);
  pthread_mutex_destroy(&thread->mutex);
  delete thread;
  return 1;
}

// Reports failure and leaves the thread running; callers have to end it by other means.
int threadKill(Thread *) { return 0; }

void threadSleep(uint32_t milliseconds) {
  PlatformClock clock = currentClock(nullptr);
  clock.sleep(clock.context, milliseconds);
}

void *threadGetCurrent(void) { return reinterpret_cast<void *>(pthread_self()); }

Event *eventCreate(int manualReset) {
  Event *event = new (std::nothrow) Event{};
  if (!event) return nullptr;
  pthread_mutex_init(&event->mutex, nullptr);
  initCondition(&event->changed);
  event->manualReset = manualReset != 0;
  return event;
}

void eventSignal(Event *event) {
  if (!event) return;
  pthread_mutex_lock(&event->mutex);
  event->signalled = true;
  // Wakes every waiter, as a manual-reset event lets them all through; with automatic reset the
  // first to get the mutex takes the signal and the others wait on.
  pthread_cond_broadcast(&event->changed);
  pthread_mutex_unlock(&event->mutex);
}

void eventReset(Event *event) {
  if (!event) return;
  pthread_mutex_lock(&event->mutex);
  event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
}

int eventWait(Event *event, int timeout) {
  if (!event) return 0;
  pthread_mutex_lock(&event->mutex);
  bool signalled = waitFor(&event->changed, &event->mutex, timeout, [&] { return event->signalled; });
  // Clearing under the same lock as the test keeps two waiters from consuming one signal.
  if (signalled && !event->manualReset) event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
  return signalled;
}

void eventFree(Event *event) {
  if (!event) return;
  pthread_cond_destroy(&event->changed);
  pthread_mutex_destroy(&event->mutex);
  delete event;
}

LMutex *lmutexCreate(void) {
  LMutex *mutex = new (std::nothrow) LMutex{};
  if (!mutex) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  mutex->count = 0;
  return mutex;
}

void lmutexEnter(LMutex *mutex) {
  if (!mutex) return;
  pthread_mutex_lock(&mutex->mutex);
  mutex->owner = pthread_self();
  ++mutex->count;
}

int lmutexLeave(LMutex *mutex) {
  if (!mutex || lmutexGetLockCount(mutex) == 0) return 0;
  // The owner is cleared before the unlock; afterwards the write could erase the next holder's
  // entry. Going from 2 to 1 keeps the owner.
  if (--mutex->count == 0) mutex->owner = pthread_t{};
  pthread_mutex_unlock(&mutex->mutex);
  return 1;
}

int lmutexGetLockCount(LMutex *mutex) {
  // Only the calling thread can make itself the owner, so this test is exact.
  if (!mutex || !pthread_equal(mutex->owner, pthread_self())) return 0;
  return mutex->count;
}

void lmutexFree(LMutex *mutex) {
  if (!mutex) return;
  pthread_mutex_destroy(&mutex->mutex);
  delete mutex;
}

}  // extern "C"
