// The device-change monitor: a thread per session that wakes the device thread once
// when a matching device arrives (connect mode) or the device in use is gone (disconnect mode).
#include "monitor.h"

#include <cstdlib>

namespace {

// Watches for device changes on a separate thread and wakes the session's device thread when the
// rule for the chosen mode holds. Starting builds a context, which stops an earlier monitor first,
// and launches the thread; each change then runs deviceMonitorOnChange until it has woken once or
// a stop is requested. The thread releases the device listing, while the stop call joins it and
// frees the context.
bool connectRuleHolds(DeviceSession *s) {
  ListNode *devices = deviceListAvailableDevices(s);
  bool wake = devices &&
              (s->selection.serial[0] == L'\0' || listFind(devices, s->selection.serial, DeviceInfo_serialComparator));
  listRelease(devices, std::free);
  return wake;
}

bool disconnectRuleHolds(DeviceSession *s) {
  DeviceInfo pub;
  {
    LockedSession lock(s);
    // Copied under the lock so that the slower listing below runs without it.
    pub = s->pub;
  }
  ListNode *devices = deviceListAvailableDevices(s);
  bool listed = listFind(devices, &pub, DeviceInfo_uidComparator) != nullptr;
  listRelease(devices, std::free);
  // The status is checked only when the device has left the list; both signs are needed before it
  // counts as gone.
  return !listed && deviceCheckStatus(s) != DE_OK;
}

}  // namespace

bool deviceMonitorOnChange(MonitorContext *ctx) {
  // The flag latches, so later changes cannot wake the device thread twice.
  if (ctx->handled) return true;
  DeviceSession *s = ctx->session;
  if (ctx->waitForConnect ? connectRuleHolds(s) : disconnectRuleHolds(s)) {
    deviceWake(s, ctx->waitForConnect ? WR_CONNECT : WR_DISCONNECT);
    ctx->handled = 1;
  }
  return ctx->handled != 0;
}

MonitorContext *deviceMonitorContext(DeviceSession *session, int waitForConnect) {
  deviceConnectionMonitorStop(session);
  auto *ctx = new MonitorContext();
  ctx->waitForConnect = waitForConnect;
  ctx->session = session;
  ctx->devices = deviceListDevices(session);
  return ctx;
}

// The context becomes the session's only once a thread exists. On false the caller still owns it
// and has to discard it.
bool deviceMonitorLaunch(DeviceSession *session, MonitorContext *ctx, int (*body)(void *)) {
  ctx->thread = threadCreate(body, ctx);
  if (!ctx->thread) return false;
  session->monitor = ctx;
  return true;
}

void deviceMonitorReleaseDevices(MonitorContext *ctx) {
  listRelease(ctx->devices, std::free);
  ctx->devices = nullptr;
}

void deviceMonitorDiscard(MonitorContext *ctx) {
  deviceMonitorReleaseDevices(ctx);
  delete ctx;
}

#ifndef CORE_WINDOWS
namespace {

int deviceConnectionChangeBody(void *argument) {
  auto *ctx = static_cast<MonitorContext *>(argument);
  DeviceChangeSubscription *subscription = deviceChangeSubscribe(ctx->changed);
  if (!subscription) {
    deviceWake(ctx->session, 0);
  } else {
    while (!ctx->quit.load()) {
      eventWait(ctx->changed, -1);
      // The event also serves as the stop signal, so the flag is read again after the wait, before
      // a change is assumed.
      if (ctx->quit.load() || deviceMonitorOnChange(ctx)) break;
    }
    deviceChangeUnsubscribe(subscription);
  }
  deviceMonitorReleaseDevices(ctx);
  return 0;
}

}  // namespace

bool deviceConnectionMonitorStart(DeviceSession *session, int waitForConnect) {
  MonitorContext *ctx = deviceMonitorContext(session, waitForConnect);
  ctx->changed = eventCreate(0);
  if (ctx->changed && deviceMonitorLaunch(session, ctx, deviceConnectionChangeBody)) return true;
  if (ctx->changed) eventFree(ctx->changed);
  deviceMonitorDiscard(ctx);
  return false;
}

void deviceConnectionMonitorStop(DeviceSession *session) {
  MonitorContext *ctx = session->monitor;
  if (!ctx) return;
  session->monitor = nullptr;
  // The flag is set before the signal so that the woken thread sees it. The join comes before the
  // frees because the thread uses both event and context until it ends.
  ctx->quit.store(1);
  eventSignal(ctx->changed);
  threadJoin(ctx->thread, -1);
  eventFree(ctx->changed);
  delete ctx;
}
#endif
