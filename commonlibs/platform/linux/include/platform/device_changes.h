/* Device changes of the system, and the Linux provider of system devices.
   Linking this library installs the Linux provider (sysfs and the mount table) as the
   system-device provider of the Platform library. */
#ifndef PLATFORM_DEVICE_CHANGES_H
#define PLATFORM_DEVICE_CHANGES_H

#include "platform/device.h"
#include "platform/thread.h"

#ifndef PLATFORM_LINUX_API
#define PLATFORM_LINUX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A source of device-change notifications: subscribe signals the event on every change (arrival,
   removal, mount or unmount of a storage device) until unsubscribed; it gives NULL when it
   cannot register. */
typedef struct DeviceChangeSource {
  void *(*subscribe)(void *context, Event *changed);
  void (*unsubscribe)(void *context, void *subscription);
  void *context;
} DeviceChangeSource;

typedef struct DeviceChangeSubscription DeviceChangeSubscription;

/* Installs a copy of source; NULL restores the system's (kernel uevents over netlink and the
   mount table, or a poll of the device listing every 500 ms where netlink is not available). */
PLATFORM_LINUX_API void deviceSetChangeSource(const DeviceChangeSource *source);
/* The system's source itself. */
PLATFORM_LINUX_API DeviceChangeSource linuxDeviceChangeSource(void);
/* NULL when the installed source cannot register. */
PLATFORM_LINUX_API DeviceChangeSubscription *deviceChangeSubscribe(Event *changed);
/* No more signals after this returns; NULL is ignored. */
PLATFORM_LINUX_API void deviceChangeUnsubscribe(DeviceChangeSubscription *subscription);

/* The Linux provider: one record per volume of a USB storage device, read under the folder
   named by the environment variable TAMRIK_SYSFS_ROOT (default "/"): USB vendor and product id,
   hardware id "%04X%04X" of them, serial number, mount path or "?", the block device name as
   unique id, and the public flag for CD-ROM units. */
PLATFORM_LINUX_API SystemDeviceProvider linuxSystemDeviceProvider(void);

#ifdef __cplusplus
}
#endif

#endif
