// Entry points of the Windows build of the library: the loader's entry and the version test.
#pragma once

#include "wintypes.h"

extern "C" {
// Reason 0 (process detach) finalises the library; TRUE for every reason.
BOOL DllMain(void* module, DWORD reason, void* reserved);
// TVE_OK (0) for interface version 2, TVE_NOT_IMPLEMENTED (8) for any other.
int __trvTestVersion(int version);
// The library's shut-down, when the exported interface is linked in.
int trvAPIFinalize() __attribute__((weak));
}

// The timer that measures __trvTestVersion.
int TestVersionTimerCalls();
