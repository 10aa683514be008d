// The device-change monitor's context and rules, shared by the system realisations.
#ifndef CORE_MONITOR_H
#define CORE_MONITOR_H

#include "session.h"

#include <atomic>
#include <cstddef>

struct MonitorContext {
  int handled = 0;
  int waitForConnect = 0;
  ListNode *devices = nullptr;
  DeviceSession *session = nullptr;
  std::atomic<int> quit{0};
  Thread *thread = nullptr;
#ifdef CORE_WINDOWS
  std::atomic<size_t> messageThread{0};  // the monitor thread's queue, once it has one
  std::atomic<bool> ended{false};        // the monitor thread has left its loop for good
#else
  Event *changed = nullptr;
#endif
};

// Applies the rules to one device change; true once the device thread was woken.
bool deviceMonitorOnChange(MonitorContext *ctx);

// A new context for the session, after stopping its running monitor.
MonitorContext *deviceMonitorContext(DeviceSession *session, int waitForConnect);
// Starts the monitor thread and makes it the session's; false when no thread was created.
bool deviceMonitorLaunch(DeviceSession *session, MonitorContext *ctx, int (*body)(void *));
// Releases the context's device listing (the end of a monitor thread).
void deviceMonitorReleaseDevices(MonitorContext *ctx);
// Frees a context that never ran.
void deviceMonitorDiscard(MonitorContext *ctx);

#endif
