#pragma once
// Processes.
#include <sys/types.h>
#include <wchar.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The path of the program that process pid runs (0: this process), as a new
// platform path freed with pathFree; NULL when it cannot be found out.
PLATFORM_API wchar_t *pidToPath(pid_t pid);

#ifdef __cplusplus
}
#endif
