// Events and waits: one lock and one condition (on the monotonic clock) for every event of the
// process.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "objects.h"

namespace winsh {
namespace {
// Lets threads signal events and wait for the first of several to be signalled. Every flag change
// and check happens under this lock, and SetEvent wakes all waiters, each of which rescans its own
// list. Events are deleted under the same lock, so a pointer from asEvent stays valid while it is
// held. The lock order is this one first, then the handle table's.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

pthread_cond_t* Changed() {
  static pthread_cond_t* cond = [] {
    auto* c = new pthread_cond_t;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must match Deadline's clock. Against the default wall clock, its deadlines would normally
    // lie far in the past and timed waits would end at once.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(c, &attr);
    pthread_condattr_destroy(&attr);
    return c;
  }();
  return cond;
}

int g_nLive = 0;

struct EventObject : detail::Object {
  EventObject() : Object(Event) {}
  bool manual = true;
  bool signalled = false;
};

EventObject* asEvent(HANDLE h) { return static_cast<EventObject*>(detail::find(h, detail::Object::Event)); }

class Locked {
 public:
  Locked() { pthread_mutex_lock(&g_lock); }
  ~Locked() { pthread_mutex_unlock(&g_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// ms from now on the monotonic clock (steady_clock's).
timespec Deadline(DWORD ms) {
  using namespace std::chrono;
  const nanoseconds at = steady_clock::now().time_since_epoch() + milliseconds(ms);
  // Split so that the nanoseconds stay below one second: 1500 ms from 10.7 s gives 12 s and
  // 200000000 ns.
  return timespec{time_t(duration_cast<seconds>(at).count()), long((at % seconds(1)).count())};
}
}  // namespace

namespace detail {
void closeEvent(Object* event) {
  Locked guard;
  --g_nLive;
  delete event;
}
}  // namespace detail

HANDLE CreateEventA(void* /*security*/, BOOL manualReset, BOOL initialState, LPCSTR /*name*/) {
  auto* e = new EventObject;
  e->manual = manualReset != 0;
  e->signalled = initialState != 0;
  {
    // The lock is dropped again before add takes the table lock.
    Locked guard;
    ++g_nLive;
  }
  return detail::add(e);
}

BOOL SetEvent(HANDLE event) {
  Locked guard;
  EventObject* e = asEvent(event);
  if (!e) return detail::fail(ERROR_INVALID_HANDLE);
  e->signalled = true;
  pthread_cond_broadcast(Changed());
  return 1;
}

BOOL ResetEvent(HANDLE event) {
  Locked guard;
  EventObject* e = asEvent(event);
  if (!e) return detail::fail(ERROR_INVALID_HANDLE);
  e->signalled = false;
  return 1;
}

DWORD WaitForSingleObject(HANDLE event, DWORD ms) { return WaitForMultipleObjects(1, &event, 0, ms); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* events, BOOL waitAll, DWORD ms) {
  if (count == 0 || count > 64 || !events || waitAll) {
    detail::setLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Computed once, so wakeups meant for other events do not prolong the wait. INFINITE never uses
  // it.
  const timespec until = Deadline(ms == INFINITE ? 0 : ms);
  Locked guard;
  for (;;) {
    for (DWORD i = 0; i < count; ++i) {
      // Looked up anew on each pass, because the event may have been closed while the lock was
      // released for waiting.
      EventObject* e = asEvent(events[i]);
      if (!e) {
        detail::setLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      if (e->signalled) {
        // An auto-reset event is used up by the one waiter that sees it; the lowest signalled
        // index wins and later ones stay untouched.
        if (!e->manual) e->signalled = false;
        return WAIT_OBJECT_0 + i;
      }
    }
    if (ms == INFINITE)
      pthread_cond_wait(Changed(), &g_lock);
    else if (pthread_cond_timedwait(Changed(), &g_lock, &until) == ETIMEDOUT)
      return WAIT_TIMEOUT;
  }
}

BOOL GetEventWait(HANDLE event, EventWait* out) {
  Locked guard;
  EventObject* e = asEvent(event);
  // The caller gets the address of the live flag, to be used under the lock and not after the
  // event is closed.
  if (!e || !out) return detail::fail(ERROR_INVALID_HANDLE);
  *out = EventWait{&g_lock, Changed(), &e->signalled, e->manual};
  return 1;
}

int LiveEvents() {
  Locked guard;
  return g_nLive;
}

}  // namespace winsh
