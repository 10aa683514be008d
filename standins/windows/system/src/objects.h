// Handles of the stand-in, shared by its source files.
#pragma once

#include "winsys/windows.h"

namespace win::detail {

// The model's object number behind a device handle; -1 for any other handle.
int deviceOf(HANDLE handle);
void setLastError(DWORD error);

}  // namespace win::detail
