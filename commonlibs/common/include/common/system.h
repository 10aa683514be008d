#pragma once
// Facts about the running system.
#include "common/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero when the running system is at least the given version of the
// system whose numbers the callers test (major.minor of that system's
// releases). On Linux no such version runs: always 0.
COMMON_API int systemVerifyVersion(int major, int minor);

#ifdef __cplusplus
}
#endif
