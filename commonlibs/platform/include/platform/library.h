#pragma once
// Shared libraries. dlsym and dlclose are the system's own.
#include <dlfcn.h>
#include <wchar.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Loads the shared library at path with all symbols bound at once and kept
// local. The path is always a file path: a name without "/" is looked for in
// the working folder, never in the system's library folders. NULL on
// failure; dlerror() then describes why (for a NULL or unconvertible path
// errno is EINVAL and dlerror() may give NULL).
PLATFORM_API void *pdlopen(const wchar_t *path);

#ifdef __cplusplus
}
#endif
