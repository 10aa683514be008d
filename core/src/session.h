// The session record and the core's internal functions around it.
#ifndef CORE_SESSION_H
#define CORE_SESSION_H

#include "core/device.h"
#include "internal.h"
#include "platform/device_changes.h"

#include <atomic>
#include <string>
#include <vector>

struct MonitorContext;

struct DeviceSession {
  std::atomic<int> stop{0};
  std::atomic<int> loading{0};
  ListNode *devices = nullptr;
  JSONValue *database = nullptr;
  Event *cancelEvent = nullptr;
  Event *cancelledEvent = nullptr;
  DriverRecord *driver = nullptr;
  DeviceVTable *table = nullptr;
  Thread *deviceThread = nullptr;
  MonitorContext *monitor = nullptr;
  LMutex *mutex = nullptr;
  GlobalMutex *deviceMutex = nullptr;
  Event *wakeEvent = nullptr;
  void *userData = nullptr;
  DeviceCallback callback = nullptr;
  DeviceStatus status = DS_ABSENT;
  std::atomic<WakeUpReason> wakeReason{0};
  uint16_t driveLetter = 0;
  DeviceInfo selection{};
  DeviceInfo pub{};
  DeviceInfo prot{};
  DeviceInfo unmappedPublic{};
  uint8_t keySpec[32]{};
  uint8_t saltedKeySpec[32]{};
  uint32_t saltHashSize = 0;
  uint8_t saltHash[32]{};
  ListNode *cookieContainers = nullptr;
  ListNode *streamContainers = nullptr;
};

// Holds the session mutex for a scope.
class LockedSession : public MutexHold {
 public:
  explicit LockedSession(DeviceSession *session) : MutexHold(session->mutex) {}
};

// Environment variable that names another drivers folder.
inline constexpr const char *kDriversFolderSetting = "TAMRIK_DRIVERS_DIR";

// Drivers and device lists.
DriverRecord *deviceVTableFindDriver(DeviceSession *session, const DeviceInfo *device);
ListNode *deviceListAvailableDevices(DeviceSession *session);

// Session internals.
void deviceSetStatus(DeviceSession *session, DeviceStatus status);
DeviceError deviceCheckStatus(DeviceSession *session);
int deviceNotify(DeviceSession *session, DeviceEvent event, void *data);
void deviceWake(DeviceSession *session, WakeUpReason reason);

// Device-change monitor.
bool deviceConnectionMonitorStart(DeviceSession *session, int waitForConnect);
void deviceConnectionMonitorStop(DeviceSession *session);

// Services that later parts of the core fill in.
DeviceError deviceContainersInitialize(DeviceSession *session);
void deviceContainersRelease(DeviceSession *session);
void deviceSetVirtualStatus(DeviceSession *session, int checkCookies);
DeviceError deviceResetPerform(DeviceSession *session);
bool deviceRemapIfShadowed(DeviceSession *session);
bool deviceOnPrepared(DeviceSession *session);
bool deviceRestoreDriveLetter(DeviceSession *session);
bool deviceReinsertPublicVolume(DeviceSession *session);

#endif
