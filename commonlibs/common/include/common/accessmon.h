#pragma once
// Watches a folder and every folder below it for created, deleted and
// modified names. Each monitor has a thread of its own, and every callback
// runs on it. Symbolic links are never followed, so a loop of links is
// watched once; folders made later get watches of their own.
#include "common/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AccessMonitorInstance AccessMonitorInstance;

// name: UTF-8 bytes relative to the watched folder, '/' between folders. The
// empty name stands for the watched folder itself: onModify with it says
// that events were lost (the kernel's queue overflowed), so anything below
// may have changed.
typedef void (*AccessMonitorCallback)(AccessMonitorInstance *instance, const char *name);

typedef struct AccessMonitorVT {
  AccessMonitorCallback onCreate;  // made or moved in
  AccessMonitorCallback onDelete;  // removed or moved out
  AccessMonitorCallback onModify;  // content or attributes changed
  void *reserved;                  // empty
} AccessMonitorVT;

// Starts watching path. NULL when path is not a folder or the system refuses
// a watch. vt must stay valid until accessmonFree.
COMMON_API AccessMonitorInstance *accessmonCreate(const char *path, const AccessMonitorVT *vt, void *context);
// Stops the thread (it ends between two deliveries) and frees the monitor. No
// callback runs once this returns, except when a callback has not returned
// within 10 s: the monitor is then left to its thread rather than freed under
// it. Must not be called from a callback.
COMMON_API void accessmonFree(AccessMonitorInstance *instance);
COMMON_API void *accessmonGetContext(AccessMonitorInstance *instance);

// A monitor that watches nothing and delivers only what accessmonInject hands
// it, on its own thread like a real one.
COMMON_API AccessMonitorInstance *accessmonCreateManual(const char *path, const AccessMonitorVT *vt, void *context);
#define ACCESSMON_CREATE 1
#define ACCESSMON_DELETE 2
#define ACCESSMON_MODIFY 3
// Queues one event for the monitor's thread and returns once it has been
// delivered. Non-zero on success; 0 for a bad kind or a monitor that is not
// manual. Must not be called from a callback.
COMMON_API int accessmonInject(AccessMonitorInstance *instance, int kind, const char *name);

#ifdef __cplusplus
}
#endif
