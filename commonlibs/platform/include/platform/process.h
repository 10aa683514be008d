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

// Starts the program at arguments[0] with the NULL-ended argument vector
// arguments, without a shell and without searching PATH, and does not wait
// for it (the library collects its exit status). Non-zero when the program
// was started; 0 when it could not be (not found, not executable, NULL).
// No text is ever parsed as a command line, so names with quotes, "$(...)"
// or ";" stay plain arguments.
PLATFORM_API int psystem(const wchar_t *const *arguments);

#ifdef __cplusplus
}
#endif
