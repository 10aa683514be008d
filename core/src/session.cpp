// Sessions and their device thread.
#include "hwdb.h"
#include "session.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr uint32_t kDeviceTimeoutMs = 30000;
constexpr int kLoadAttempts = 30;
constexpr uint32_t kLoadPauseMs = 1000;
constexpr int kCacheAttempts = 20;
constexpr uint32_t kCachePauseMs = 50;

// A path of "?" counts as no path, just like an empty one. Such an entry still adds to the count
// in deviceUpdateDeviceCache, but its record is not copied into the session.
bool hasPath(const DeviceInfo &info) { return info.path[0] != L'\0' && std::wcscmp(info.path, L"?") != 0; }

// Reads and clears the wake reason; a stop always reads as WR_QUIT.
WakeUpReason takeWakeReason(DeviceSession *s, bool signalled) {
  // The exchange reads and clears in one step, so a reason posted just after it stays in place for
  // the next wait.
  WakeUpReason reason = s->wakeReason.exchange(0);
  if (!signalled && reason != WR_QUIT) reason = 0;
  if (reason == WR_QUIT || s->stop.load()) {
    // The exchange has just cleared the reason, so WR_QUIT is put back: while it stands,
    // deviceWake cannot replace it with a later reason and tearDownDevice does not drop it.
    s->wakeReason.store(WR_QUIT);
    return WR_QUIT;
  }
  return reason;
}

WakeUpReason waitForWake(DeviceSession *s) {
  bool signalled = eventWait(s->wakeEvent, -1) != 0;
  return takeWakeReason(s, signalled);
}

// The key specs of protected cookies do not outlive the device cycle, whatever ended it.
void forgetKeySpecs(DeviceSession *s) {
  LockedSession lock(s);
  deviceKeyspecsWipe(s);
}

// Runs at the start of each cycle, retries included. The selection is left alone, so the next
// cycle looks for the same serial as the one before.
void clearRecords(DeviceSession *s) {
  LockedSession lock(s);
  s->status = DS_ABSENT;
  s->driveLetter = 0;
  std::memset(&s->pub, 0, sizeof s->pub);
  std::memset(&s->prot, 0, sizeof s->prot);
  std::memset(&s->unmappedPublic, 0, sizeof s->unmappedPublic);
  s->saltHashSize = 0;
  std::memset(s->saltHash, 0, sizeof s->saltHash);
}

// Makes the device the session's own: frees the mutex of the previous device, takes that of the
// new one and copies its records. A null device just lets go of the old one. On failure both
// records stay zeroed and no mutex is held. A missing protected entry is no failure; prot then
// stays zeroed.
bool deviceSelect(DeviceSession *s, const DeviceInfo *device) {
  LockedSession lock(s);
  std::memset(&s->pub, 0, sizeof s->pub);
  std::memset(&s->prot, 0, sizeof s->prot);
  if (s->deviceMutex) {
    gmutexFree(s->deviceMutex);
    s->deviceMutex = nullptr;
  }
  if (!device) return true;
  const DeviceInfo *pub = deviceInfoGetPublic(device, s->devices);
  if (!pub) return false;
  const DeviceInfo *prot = deviceInfoGetProtected(device, s->devices);
  // The mutex is taken before the records are filled, so pub and prot never describe a device that
  // the session does not hold.
  GlobalMutex *mutex = deviceGetMutex(device);
  if (!mutex) {
    CORE_INFO("Device %ls taken", device->serial);
    return false;
  }
  s->deviceMutex = mutex;
  s->pub = *pub;
  if (prot) s->prot = *prot;
  return true;
}

void releaseDevices(DeviceSession *s) { deviceSetDevices(s, nullptr); }

// Returns true once a device is selected and its driver is found. Without forceWait a device that
// is already listed is taken at once, with no monitor started here; otherwise the thread sleeps
// until WR_CONNECT. False means a stop, a monitor that did not start or a device without a driver,
// and ends the device thread.
bool deviceWaitForDevice(DeviceSession *s, int forceWait) {
  deviceSetDevices(s, deviceListAvailableDevices(s));
  bool mustWait = forceWait != 0;
  for (;;) {
    if (mustWait || !s->devices) {
      if (!deviceConnectionMonitorStart(s, 1)) {
        CORE_INFO("Failed to start device change monitor thread");
        releaseDevices(s);
        return false;
      }
      WakeUpReason reason;
      // A reset, re-insert or disconnect request left over from the last device is stale here.
      do reason = waitForWake(s);
      while (reason == WR_RESET || reason == WR_REINSERT || reason == WR_DISCONNECT);
      if (reason != WR_CONNECT) {
        CORE_INFO("Did not receive device connected event; the operation was cancelled");
        releaseDevices(s);
        deviceConnectionMonitorStop(s);
        return false;
      }
    }
    // Listed again after the wait, because the list from before it does not show the device that
    // has just arrived. The candidate below points into this list, so the list must stay in place
    // until the driver is found.
    deviceSetDevices(s, deviceListAvailableDevices(s));
    const DeviceInfo *candidate = nullptr;
    // An empty serial in the selection means no preference, and the first listed device is taken.
    // A serial that is not in the list gives no candidate and leads back to waiting.
    if (s->selection.serial[0] == L'\0') {
      if (s->devices) candidate = static_cast<const DeviceInfo *>(s->devices->data);
    } else if (ListNode *found = listFind(s->devices, s->selection.serial, DeviceInfo_serialComparator)) {
      candidate = static_cast<const DeviceInfo *>(found->data);
    }
    if (candidate && deviceSelect(s, candidate)) {
      CORE_INFO("Locating driver for %04x:%04x...", candidate->vendorId, candidate->productId);
      DriverRecord *driver = deviceVTableFindDriver(s, candidate);
      LockedSession lock(s);
      s->driver = driver;
      return driver != nullptr;
    }
    // Nothing selectable now: wait for the next device change instead of listing again at once.
    mustWait = true;
  }
}

// Reads the device entries again until at least two share the selected serial and one of them has
// a path, pausing 50 ms between up to 20 attempts, about a second in all. A single entry with a
// path already updates pub or prot, but the attempt still counts as failed. A stop also gives
// DE_NOT_FOUND, so the caller has to check the stop flag to tell the two apart.
DeviceError deviceUpdateDeviceCache(DeviceSession *s) {
  for (int attempt = 0; attempt < kCacheAttempts; ++attempt) {
    if (s->stop.load()) return DE_NOT_FOUND;
    wchar_t serial[sizeof s->pub.serial / sizeof(wchar_t)];
    {
      // The serial is copied out under the lock so that the lock is not held while devices are
      // listed. The buffer has the size of the field, so the copy fits.
      LockedSession lock(s);
      std::wcscpy(serial, s->pub.serial);
    }
    ListNode *entries = listFilterEx(deviceListDevices(s), DeviceInfo_serialFilter, std::free, serial);
    size_t count = listCount(entries);
    CORE_TRACE("Currently selected device has %zu entries", count);
    bool used = false;
    for (ListNode *n = entries; n; n = n->next) {
      auto *e = static_cast<DeviceInfo *>(n->data);
      CORE_TRACE("Checking device entry %04X:%04X::%ls <%ls>", e->vendorId, e->productId, e->serial, e->path);
      if (!hasPath(*e)) continue;
      CORE_TRACE("Using device %04X:%04X::%ls <%ls>", e->vendorId, e->productId, e->serial, e->path);
      LockedSession lock(s);
      if (e->isPublic)
        s->pub = *e;
      else
        s->prot = *e;
      used = true;
    }
    // On success the filtered list becomes the session's device list; otherwise it is released
    // before the next attempt.
    if (count >= 2 && used) {
      deviceSetDevices(s, entries);
      return DE_OK;
    }
    listRelease(entries, std::free);
    threadSleep(kCachePauseMs);
  }
  return DE_NOT_FOUND;
}

// Under the session lock, as every export that calls the driver: none of them runs into a table
// being finalised.
DeviceError finalizeTable(DeviceSession *s) {
  LockedSession lock(s);
  DeviceVTable *table = s->table;
  // A driver without DeviceFinalize counts as finalised, whereas a missing DeviceInitialize or
  // ProtectedAreaLogout is an error. The session must have a table here. It is taken away even
  // when finalising fails, after which deviceReset and deviceReinsert do nothing.
  DeviceError rc = table->DeviceFinalize ? table->DeviceFinalize(s, kDeviceTimeoutMs) : DE_OK;
  __atomic_store_n(&s->table, static_cast<DeviceVTable *>(nullptr), __ATOMIC_RELEASE);
  return rc;
}

// Finalises a table that a Load handed out after a stop. The driver finds its record through the
// session's table, so the table is the session's while it is finalised.
void discardTable(DeviceSession *s, DeviceVTable *table) {
  // The cancelled marker is a special value and not a table, so it must not be finalised.
  if (!table || table == DEVICE_VTABLE_CANCELLED) return;
  {
    LockedSession lock(s);
    __atomic_store_n(&s->table, table, __ATOMIC_RELEASE);
  }
  finalizeTable(s);
}

// Ends a Load that finished after a stop: the stopper waits for cancelledEvent.
DeviceError cancelledLoad(DeviceSession *s, DeviceVTable *table) {
  // Signalled before the table is finalised: the stopper goes on to join this thread, so the
  // session outlives the finalising.
  eventSignal(s->cancelledEvent);
  discardTable(s, table);
  return DE_INTERRUPTED;
}

// The loading flag settles who ends a Load. This thread sets it from 0 to 1, and whoever turns it
// back to 0 first wins. If deviceStopSession wins, it waits for cancelledEvent, so the paths out
// of here must signal it; if this thread wins, the stopper does not wait. DE_INTERRUPTED and
// DE_NOT_FOUND end the thread, DE_INITIALIZE_FAILED starts the cycle again.
DeviceError deviceDriverLoad(DeviceSession *s) {
  for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
    if (s->stop.load()) return DE_INTERRUPTED;
    int idle = 0;
    if (!s->loading.compare_exchange_strong(idle, 1)) return DE_INTERRUPTED;
    DeviceVTable *table = nullptr;
    // Checked again after the flag is set: a stop that came just before found the flag at 0 and
    // sent no cancelEvent, so nothing would interrupt this Load.
    if (!s->stop.load()) table = s->driver->Load(s, s->database, s->cancelEvent);
    int busy = 1;
    bool stoppedDuringLoad = !s->loading.compare_exchange_strong(busy, 0);
    if (table == DEVICE_VTABLE_CANCELLED) {
      CORE_INFO("Driver loading cancelled");
      eventSignal(s->cancelledEvent);
      return DE_INTERRUPTED;
    }
    // With the flag lost the stopper is waiting and must be signalled. With the flag won but a
    // stop set since, nobody waits for the event and the table is just discarded.
    if (stoppedDuringLoad || s->stop.load()) {
      if (stoppedDuringLoad) return cancelledLoad(s, table);
      discardTable(s, table);
      return DE_INTERRUPTED;
    }
    if (table) {
      CORE_TRACE("Driver loaded");
      LockedSession lock(s);
      __atomic_store_n(&s->table, table, __ATOMIC_RELEASE);
      return DE_OK;
    }
    // The first failure reports 29 more tries and the last one 0; the pause follows the last one
    // too. The pauses alone add up to about 30 seconds.
    CORE_TRACE("Failed to load driver; trying %i times more", kLoadAttempts - attempt - 1);
    threadSleep(kLoadPauseMs);
  }
  CORE_ERROR("Device driver claimed that device was present, but failed to load");
  // A fresh listing tells a device that has gone from one that is there but does not load. It asks
  // whether anything is listed at all, not whether the selected serial is.
  ListNode *fresh = deviceListAvailableDevices(s);
  bool gone = fresh == nullptr;
  listRelease(fresh, std::free);
  if (gone) {
    releaseDevices(s);
    return DE_NOT_FOUND;
  }
  return DE_INITIALIZE_FAILED;
}

// A device comes up logged out: DS_LOCKED is set after the driver has confirmed the logout, and
// both happen under one hold of the lock.
bool devicePrepare(DeviceSession *s) {
  LockedSession lock(s);
  DeviceError rc = s->table->ProtectedAreaLogout ? s->table->ProtectedAreaLogout(s) : DE_ERROR;
  if (rc != DE_OK) {
    CORE_ERROR("Could not lock device: %ls", ertow(rc));
    return false;
  }
  deviceNormalizeHardwareID(s);
  s->status = DS_LOCKED;
  return true;
}

// The driver comes first, then the containers, then the logout. A failure undoes nothing here;
// bringUpDevice leaves that to abandonDevice.
bool deviceInitialize(DeviceSession *s) {
  DeviceError rc = s->table->DeviceInitialize ? s->table->DeviceInitialize(s, kDeviceTimeoutMs) : DE_ERROR;
  if (rc != DE_OK) {
    CORE_ERROR("Failed to initialise device: %ls", ertow(rc));
    return false;
  }
  rc = deviceContainersInitialize(s);
  if (rc != DE_OK) {
    CORE_ERROR("Failed to initialise containers: %ls", ertow(rc));
    return false;
  }
  return devicePrepare(s);
}

// The code travels in the pointer value itself, so a callback must cast the data back to a number
// and not dereference it.
void notifyError(DeviceSession *s, DeviceError code) {
  deviceNotify(s, DEV_ERROR, reinterpret_cast<void *>(static_cast<intptr_t>(code)));
}

// Gives the device up after it failed to come up; the thread then ends.
void abandonDevice(DeviceSession *s) {
  // The monitor is not stopped here, so a caller that has started it must stop it first, as
  // bringUpDevice does after deviceOnPrepared fails.
  notifyError(s, DE_INITIALIZE_FAILED);
  deviceContainersRelease(s);
  finalizeTable(s);
  releaseDevices(s);
}

enum class BringUp { kReady, kRetry, kStop };

// Waits for a device and brings it up to ready: kRetry starts the cycle
// again, kStop ends the thread.
BringUp bringUpDevice(DeviceSession *s, int forceWait) {
  // The paths that return early on a stop leave the device list and the device mutex in the
  // session; deviceStopSession frees both after the join.
  clearRecords(s);
  if (!deviceWaitForDevice(s, forceWait)) return BringUp::kStop;
  deviceSetStatus(s, DS_INITIALIZING);
  if (!deviceRemapIfShadowed(s)) {
    releaseDevices(s);
    notifyError(s, DE_INITIALIZE_FAILED);
    return BringUp::kStop;
  }
  deviceNotify(s, DEV_CONNECTED, nullptr);
  DeviceError rc = deviceUpdateDeviceCache(s);
  if (rc != DE_OK && s->stop.load()) return BringUp::kStop;  // a stop is not a failure of the device
  if (rc != DE_OK) {
    CORE_ERROR("Failed to update device cache: %ls", ertow(rc));
    releaseDevices(s);
    notifyError(s, DE_INITIALIZE_FAILED);
    return BringUp::kStop;
  }
  if (s->stop.load()) return BringUp::kStop;
  rc = deviceDriverLoad(s);
  if (rc == DE_INTERRUPTED) {
    CORE_TRACE("Driver loading cancelled");
    return BringUp::kStop;
  }
  if (rc == DE_NOT_FOUND) {
    CORE_ERROR("Failed to load driver: %ls", ertow(rc));
    notifyError(s, DE_INITIALIZE_FAILED);
    return BringUp::kStop;
  }
  if (rc != DE_OK) {
    CORE_TRACE("No devices found; retrying...");
    return BringUp::kRetry;
  }
  if (!deviceInitialize(s)) {
    abandonDevice(s);
    return BringUp::kStop;
  }
  CORE_TRACE("Device prepared and initialized");
  deviceConnectionMonitorStart(s, 0);
  deviceSetVirtualStatus(s, 1);
  DeviceStatus derived;
  deviceGetStatus(s, &derived);
  // Read before DEV_READY, because the callback may change the status. A reset cut short earlier
  // shows up here as DS_RESETTING. The deviceReset below just posts WR_RESET, which serveDevice
  // picks up on its first wait.
  bool resetting = derived == DS_RESETTING;
  if (!deviceOnPrepared(s)) {
    deviceConnectionMonitorStop(s);
    abandonDevice(s);
    return BringUp::kStop;
  }
  deviceNotify(s, DEV_READY, nullptr);
  if (resetting) deviceReset(s);
  return BringUp::kReady;
}

// What follows a served device: another cycle or none, and whether that
// cycle waits for the device to come back.
struct NextCycle {
  // With forceWait set, the next cycle waits for a connect event even if a device is already
  // listed.
  bool again;
  int forceWait;
};

// Serves the ready device until a wake reason ends its cycle.
NextCycle serveDevice(DeviceSession *s) {
  for (;;) {
    switch (waitForWake(s)) {
      case WR_QUIT: deviceLogout(s, 0); return {false, 0};
      case WR_DISCONNECT:
        // The status changes before the notification, so a callback that asks for it already sees
        // DS_ABSENT.
        deviceSetStatus(s, DS_ABSENT);
        deviceNotify(s, DEV_DISCONNECTED, nullptr);
        return {true, 1};
      case WR_RESET: {
        const DeviceError rc = deviceResetPerform(s);
        // Refused by the callback: deviceResetPerform has put the old status back, and this break
        // leaves the switch but not the loop, so the device goes on being served.
        if (rc == DE_INTERRUPTED) break;
        if (rc != DE_OK) {
          // Given up like a lost device, which the application is told of.
          deviceSetStatus(s, DS_ABSENT);
          deviceNotify(s, DEV_DISCONNECTED, nullptr);
        }
        // After a successful reset the device is expected to be still there and is taken up at
        // once; after a failed one the next cycle waits for it to be connected again.
        return {true, rc == DE_OK ? 0 : 1};
      }
      case WR_REINSERT:
        if (deviceReinsertPublicVolume(s)) deviceNotify(s, DEV_DISCONNECTED, nullptr);
        return {true, 0};
      default: break;
    }
  }
}

// Ends the device cycle: logs out, releases the containers, the driver and
// the device, and drops a wake reason left over, unless it is a stop.
void tearDownDevice(DeviceSession *s) {
  // After a disconnect the status is DS_ABSENT, so no logout is sent. The containers go before the
  // driver's table is finalised, and the device mutex is freed last, by deviceSelect with null.
  DeviceStatus status;
  deviceGetStatus(s, &status);
  if (status == DS_OPEN) deviceLogout(s, 0);
  forgetKeySpecs(s);
  deviceConnectionMonitorStop(s);
  deviceContainersRelease(s);
  if (!deviceRestoreDriveLetter(s)) notifyError(s, DE_FINALIZE_FAILED);
  const DeviceError rc = finalizeTable(s);
  if (rc != DE_OK) {
    CORE_ERROR("Device driver finalisation failed: %ls", ertow(rc));
    notifyError(s, DE_FINALIZE_FAILED);
  }
  releaseDevices(s);
  deviceSelect(s, nullptr);
  // A failed exchange loads the current reason into left, so a WR_QUIT that arrives during the
  // loop ends it instead of being cleared.
  WakeUpReason left = s->wakeReason.load();
  while (left != WR_QUIT && !s->wakeReason.compare_exchange_weak(left, 0)) {
  }
}

// A retry keeps forceWait as it was; a served device sets it anew for the next cycle.
int deviceBody(void *argument) {
  auto *s = static_cast<DeviceSession *>(argument);
  int forceWait = 0;
  for (;;) {
    const BringUp up = bringUpDevice(s, forceWait);
    if (up == BringUp::kStop) break;
    if (up == BringUp::kRetry) continue;
    const NextCycle next = serveDevice(s);
    tearDownDevice(s);
    if (!next.again || s->stop.load()) break;
    forceWait = next.forceWait;
  }
  deviceConnectionMonitorStop(s);
  return 0;
}

}  // namespace

extern "C" {

// The fields are set before the thread starts, because deviceBody uses them at once. The selection
// is copied, and null leaves its serial empty, which accepts the first device. If the thread does
// not start, what was created is freed and null is returned.
DeviceSession *deviceStartSession(const DeviceInfo *selection, DeviceCallback callback, void *userData) {
  auto *s = new DeviceSession();
  s->cancelEvent = eventCreate(0);
  s->cancelledEvent = eventCreate(0);
  s->database = deviceLoadDeviceDatabase();
  s->mutex = lmutexCreate();
  if (selection) s->selection = *selection;
  s->wakeEvent = eventCreate(0);
  s->callback = callback;
  s->userData = userData;
  s->deviceThread = threadCreate(deviceBody, s);
  if (!s->deviceThread) {
    CORE_ERROR("Failed to start device thread");
    eventFree(s->cancelEvent);
    eventFree(s->cancelledEvent);
    eventFree(s->wakeEvent);
    lmutexFree(s->mutex);
    jsonValueFree(s->database);
    delete s;
    return nullptr;
  }
  return s;
}

// Must not be called from the session's callback on the device thread, which would then join
// itself. The stop flag is set before loading is examined, so that a Load about to begin sees it.
// The session is gone on return.
void deviceStopSession(DeviceSession *device) {
  CORE_CHECK(device);
  device->stop.store(1);
  int busy = 1;
  // Success means that a Load is under way: it is told to cancel, and the wait lasts until
  // deviceDriverLoad answers.
  if (device->loading.compare_exchange_strong(busy, 0)) {
    eventSignal(device->cancelEvent);
    eventWait(device->cancelledEvent, -1);
  }
  deviceWake(device, WR_QUIT);
  threadJoin(device->deviceThread, -1);
  eventFree(device->cancelEvent);
  eventFree(device->cancelledEvent);
  eventFree(device->wakeEvent);
  if (device->deviceMutex) gmutexFree(device->deviceMutex);
  listRelease(device->devices, std::free);
  lmutexFree(device->mutex);
  jsonValueFree(device->database);
  delete device;
}

// DE_OK means that the reset was requested, not that it is done; it runs later on the device
// thread. The session holds a single wake reason, so a later request posted before the thread
// reads it replaces this one.
DeviceError deviceReset(DeviceSession *device) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  LockedSession lock(device);
  if (!device->table) return DE_INVALID_ARGUMENT;
  deviceWake(device, WR_RESET);
  return DE_OK;
}

// Without a driver table the request is dropped silently, where deviceReset would return an error.
void deviceReinsert(DeviceSession *device) {
  CORE_CHECK(device);
  LockedSession lock(device);
  if (device->table) deviceWake(device, WR_REINSERT);
}

}  // extern "C"
