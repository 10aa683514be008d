#pragma once
// System device enumeration: one DeviceInfo record per attached storage
// volume.
//
// Choices of this library:
// - Records come from the installed provider. The built-in provider lists no
//   devices; the system's provider (sysfs and the mount table) and the tests'
//   providers are installed with deviceSetSystemDeviceProvider.
// - Volumes of one device are paired by serial number: two records belong
//   to the same device when their serial numbers are equal and not empty. A
//   record with an empty serial number pairs with nothing.
// - A volume is available when its path is neither empty nor starts with
//   "?" (a volume that is not mounted has the path "?" or none).
// - The system-wide device mutex is an exclusive flock on a lock file named
//   after the serial number (after the unique id when the serial is empty),
//   in the folder named by the environment variable TAM_DEVICE_LOCK_DIR, else
//   /tmp. Within one process it is counted: further calls while the process
//   holds it succeed, and the lock is dropped at the last gmutexFree.
#include <stdint.h>
#include <wchar.h>

#include "data/list.h"
#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DEVICE_INFO_PATH_SIZE 261  // 260 characters and the terminator
#define DEVICE_INFO_HARDWARE_ID_SIZE 64
#define DEVICE_INFO_SERIAL_SIZE 128
#define DEVICE_INFO_UID_SIZE 64

typedef struct DeviceInfo {
  uint32_t vendorId;   // USB vendor id
  uint32_t productId;  // USB product id
  // Where the volume is mounted; "?" or empty when it is not.
  wchar_t path[DEVICE_INFO_PATH_SIZE];
  // The vendor id text followed by the product id text, upper-case
  // hexadecimal, e.g. L"1A2B0020" (the form "hwids.json" uses).
  wchar_t hardwareId[DEVICE_INFO_HARDWARE_ID_SIZE];
  wchar_t serial[DEVICE_INFO_SERIAL_SIZE];
  // Unique id of the volume (also the device id that names IPC tunnels).
  wchar_t uid[DEVICE_INFO_UID_SIZE];
  int isPublic;  // non-zero for the public (CD) volume
} DeviceInfo;

// Lists the devices: a new list of DeviceInfo records each allocated with
// malloc (the caller frees them with free).
typedef struct SystemDeviceProvider {
  ListNode *(*listDevices)(void *context);
  void *context;
} SystemDeviceProvider;

// Installs a copy of provider; NULL restores the built-in one.
PLATFORM_API void deviceSetSystemDeviceProvider(const SystemDeviceProvider *provider);

// A new list of records from the provider; release it with
// listRelease(list, free). Texts are terminated within their fields.
PLATFORM_API ListNode *deviceListSystemDevices(void);
// The public (CD) and the protected volume record of record's device within
// list, or NULL. The first match in list order is taken.
PLATFORM_API DeviceInfo *deviceInfoGetPublic(const DeviceInfo *record, const ListNode *list);
PLATFORM_API DeviceInfo *deviceInfoGetProtected(const DeviceInfo *record, const ListNode *list);

typedef struct GlobalMutex GlobalMutex;
// Makes this process the device's only user; NULL when another process is
// (or when the record has neither serial number nor unique id).
PLATFORM_API GlobalMutex *deviceGetMutex(const DeviceInfo *record);
PLATFORM_API void gmutexFree(GlobalMutex *mutex);

// Filters for listFilterEx: available volumes; records whose serial equals
// the wide text given as context.
PLATFORM_API int DeviceInfo_isAvailableFilter(void *context, void *record);
PLATFORM_API int DeviceInfo_serialFilter(void *context, void *record);
// Comparators for listFind (0 when matching): key is a wide serial number;
// key is a record with the same unique volume id (not empty).
PLATFORM_API int DeviceInfo_serialComparator(const void *key, const void *record);
PLATFORM_API int DeviceInfo_uidComparator(const void *key, const void *record);

#ifdef __cplusplus
}
#endif
