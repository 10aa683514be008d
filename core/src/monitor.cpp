// The device-change monitor: a thread per session that wakes the device thread once
// when a matching device arrives (connect mode) or the device in use is gone (disconnect mode).
#include "session.h"

#include <cstdlib>

struct MonitorContext {
  int handled = 0;
  int waitForConnect = 0;
  ListNode *devices = nullptr;
  DeviceSession *session = nullptr;
  Event *changed = nullptr;
  std::atomic<int> quit{0};
  Thread *thread = nullptr;
};

namespace {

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
    pub = s->pub;
  }
  ListNode *devices = deviceListAvailableDevices(s);
  bool listed = listFind(devices, &pub, DeviceInfo_uidComparator) != nullptr;
  listRelease(devices, std::free);
  return !listed && deviceCheckStatus(s) != DE_OK;
}

// Applies the rules to one change; true once the device thread was woken.
bool onDeviceChange(MonitorContext *ctx) {
  if (ctx->handled) return true;
  DeviceSession *s = ctx->session;
  if (ctx->waitForConnect ? connectRuleHolds(s) : disconnectRuleHolds(s)) {
    deviceWake(s, ctx->waitForConnect ? WR_CONNECT : WR_DISCONNECT);
    ctx->handled = 1;
  }
  return ctx->handled != 0;
}

int deviceConnectionChangeBody(void *argument) {
  auto *ctx = static_cast<MonitorContext *>(argument);
  DeviceChangeSubscription *subscription = deviceChangeSubscribe(ctx->changed);
  if (!subscription) {
    deviceWake(ctx->session, 0);
  } else {
    while (!ctx->quit.load()) {
      eventWait(ctx->changed, -1);
      if (ctx->quit.load() || onDeviceChange(ctx)) break;
    }
    deviceChangeUnsubscribe(subscription);
  }
  listRelease(ctx->devices, std::free);
  ctx->devices = nullptr;
  return 0;
}

}  // namespace

bool deviceConnectionMonitorStart(DeviceSession *session, int waitForConnect) {
  deviceConnectionMonitorStop(session);
  auto *ctx = new MonitorContext();
  ctx->waitForConnect = waitForConnect;
  ctx->session = session;
  ctx->devices = deviceListDevices(session);
  ctx->changed = eventCreate(0);
  ctx->thread = ctx->changed ? threadCreate(deviceConnectionChangeBody, ctx) : nullptr;
  if (!ctx->thread) {
    listRelease(ctx->devices, std::free);
    if (ctx->changed) eventFree(ctx->changed);
    delete ctx;
    return false;
  }
  session->monitor = ctx;
  return true;
}

void deviceConnectionMonitorStop(DeviceSession *session) {
  MonitorContext *ctx = session->monitor;
  if (!ctx) return;
  session->monitor = nullptr;
  ctx->quit.store(1);
  eventSignal(ctx->changed);
  threadJoin(ctx->thread, -1);
  eventFree(ctx->changed);
  delete ctx;
}
