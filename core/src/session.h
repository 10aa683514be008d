// The session record and the core's internal functions around it.
#ifndef CORE_SESSION_H
#define CORE_SESSION_H

#include "core/device.h"
#include "internal.h"
#include "platform/device_changes.h"
#include "session_state.h"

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

// Device-change monitor.
bool deviceConnectionMonitorStart(DeviceSession *session, int waitForConnect);
void deviceConnectionMonitorStop(DeviceSession *session);

// Containers and the status derived from them.
DeviceError deviceContainersInitialize(DeviceSession *session);
void deviceContainersRelease(DeviceSession *session);
void deviceSetVirtualStatus(DeviceSession *session, int checkCookies);

// The reset procedure, run on the device thread: DE_OK, DE_ERROR without a driver table,
// DE_INTERRUPTED when the callback refused it, or the failure of a step.
DeviceError deviceResetPerform(DeviceSession *session);
// Clears the cookie containers and wipes the hidden areas; the first failure of a wipe.
DeviceError deviceResetClean(DeviceSession *session);

// Drive letters of the store volume (drive_letters.h): false makes the device thread give up.
bool deviceRemapIfShadowed(DeviceSession *session);
bool deviceOnPrepared(DeviceSession *session);
bool deviceRestoreDriveLetter(DeviceSession *session);

// Re-insert of the public volume; true when the command was delivered.
bool deviceReinsertPublicVolume(DeviceSession *session);
bool deviceSendReinsertCommand(const wchar_t *uid);

#endif
