/* Device core API: drivers, device lists and sessions. */
#ifndef CORE_DEVICE_H
#define CORE_DEVICE_H

#include "core/codes.h"
#include "core/cookies.h"
#include "core/driver.h"
#include "core/passwords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the session's events; the data pointer is valid only during the call. */
typedef int (*DeviceCallback)(void *userData, DeviceSession *device, DeviceEvent event, void *data);

/* Driver plug-ins, loaded once per process from the folder "drivers" beside the core library
   (or the folder named by the environment variable TAMRIK_DRIVERS_DIR). Calls must be balanced. */
CORE_API void deviceVTableDriversLoad(void);
CORE_API void deviceVTableDriversFree(void);

/* The system's devices that some driver manages; release with listRelease(list, free). */
CORE_API ListNode *deviceListDevices(DeviceSession *device);

CORE_API DeviceVTable *deviceVTableGet(DeviceSession *dh);
CORE_API ListNode *deviceGetDevices(DeviceSession *dh);
CORE_API DeviceError deviceSetDevices(DeviceSession *dh, ListNode *devices);
CORE_API const DeviceInfo *deviceGetPublicInfo(DeviceSession *dh);
CORE_API const DeviceInfo *deviceGetProtectedInfo(DeviceSession *dh);

/* Sessions. A selection with a serial number restricts the session to that device. */
CORE_API DeviceSession *deviceStartSession(const DeviceInfo *selection, DeviceCallback callback, void *userData);
CORE_API void deviceStopSession(DeviceSession *device);
CORE_API DeviceError deviceGetStatus(DeviceSession *device, DeviceStatus *status);
CORE_API DeviceError deviceReset(DeviceSession *device);
CORE_API void deviceReinsert(DeviceSession *device);
CORE_API DeviceError deviceLogout(DeviceSession *device, uint32_t flags);

/* The public (CD) area, written block by block through the driver (data: blockCount blocks of the
   block size). Without the driver's public-area capability the size and count are 0, ending
   access succeeds and beginning or writing is unavailable. A null key selects the driver's own. */
CORE_API uint32_t deviceGetPublicAreaBlockSize(DeviceSession *device);
CORE_API uint32_t deviceGetPublicAreaBlockCount(DeviceSession *device);
CORE_API DeviceError deviceBeginAccessToPublicArea(DeviceSession *device, const uint8_t *key, uint32_t keyLength);
CORE_API DeviceError deviceEndAccessToPublicArea(DeviceSession *device);
CORE_API DeviceError deviceWriteToPublicArea(DeviceSession *device, uint32_t firstBlock, const void *data,
                                             uint32_t blockCount);

#ifdef __cplusplus
}
#endif

#endif
