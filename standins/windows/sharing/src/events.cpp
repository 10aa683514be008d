// Events and waits: one lock and one condition for every event of the process.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "objects.h"

namespace winsh {
namespace {
std::mutex g_lock;
std::condition_variable g_changed;

struct EventObject : detail::Object {
  EventObject() : Object(Event) {}
  bool manual = true;
  bool signalled = false;
};

EventObject* asEvent(HANDLE h) { return static_cast<EventObject*>(detail::find(h, detail::Object::Event)); }
}  // namespace

namespace detail {
void closeEvent(Object* event) {
  std::lock_guard guard(g_lock);
  delete event;
}
}  // namespace detail

HANDLE CreateEventA(void* /*security*/, BOOL manualReset, BOOL initialState, LPCSTR /*name*/) {
  auto* e = new EventObject;
  e->manual = manualReset != 0;
  e->signalled = initialState != 0;
  return detail::add(e);
}

BOOL SetEvent(HANDLE event) {
  std::lock_guard guard(g_lock);
  EventObject* e = asEvent(event);
  if (!e) return detail::fail(ERROR_INVALID_HANDLE);
  e->signalled = true;
  g_changed.notify_all();
  return 1;
}

BOOL ResetEvent(HANDLE event) {
  std::lock_guard guard(g_lock);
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
  std::unique_lock guard(g_lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
  for (;;) {
    for (DWORD i = 0; i < count; ++i) {
      EventObject* e = asEvent(events[i]);
      if (!e) {
        detail::setLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      if (e->signalled) {
        if (!e->manual) e->signalled = false;
        return WAIT_OBJECT_0 + i;
      }
    }
    if (ms == INFINITE)
      g_changed.wait(guard);
    else if (g_changed.wait_until(guard, deadline) == std::cv_status::timeout)
      return WAIT_TIMEOUT;
  }
}

}  // namespace winsh
