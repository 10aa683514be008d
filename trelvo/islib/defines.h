// The Win32-style layer of the library on POSIX systems: error model, process
// and thread calls, handles and named files.
#pragma once

#include <cerrno>

#include "wintypes.h"

// Error numbers (Win32 values) produced or tested by the library.
#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_INVALID_DATA 13
#define ERROR_NO_MORE_FILES 18
#define ERROR_SHARING_VIOLATION 32
#define ERROR_FILE_EXISTS 80
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_ALREADY_EXISTS 183
#define ERROR_NO_UNICODE_TRANSLATION 1113

// errno value that says "the stored last error is current".
#define IS_ERRNO_LASTERROR_MARKER (-3)

void SetLastError(DWORD code);
DWORD GetLastError();
int WSAGetLastError();

void Sleep(int ms);
DWORD GetTickCount();
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// Empty debug print hook: a fixed place to stop in a debugger; prints nothing.
void __DummyCall(...);
