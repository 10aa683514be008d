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
#define ERROR_DISK_FULL 112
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

// ---- handles and named files -----------------------------------------------

class CLBText;

#define GENERIC_READ 0x02000000u
#define GENERIC_WRITE 0x01000000u
#define FILE_SHARE_READ 1u
#define FILE_SHARE_WRITE 2u
#define FILE_SHARE_DELETE 4u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define LOCKFILE_EXCLUSIVE_LOCK 2u
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define __FILE_ATTRIBUTE_DIRECTORY 0x10u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

HANDLE CreateFileW(const CLBText& name, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
                   void* templ);
BOOL ReadFile(HANDLE h, void* buffer, int length, DWORD* read, _OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE h, const void* data, int length, DWORD* written, _OVERLAPPED* overlapped);
BOOL LockFileEx(HANDLE h, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, _OVERLAPPED* overlapped);
BOOL UnlockFileEx(HANDLE h, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, _OVERLAPPED* overlapped);
BOOL GetFileSizeEx(HANDLE h, _LARGE_INTEGER* size);
BOOL SetFilePointerEx(HANDLE h, _LARGE_INTEGER distance, _LARGE_INTEGER* newPosition, DWORD origin);
DWORD SetFilePointer(HANDLE h, long distanceLow, long* distanceHigh, DWORD origin);
BOOL FlushFileBuffers(HANDLE h);
BOOL CloseHandle(HANDLE& h);

DWORD GetFileAttributesW(const CLBText& name);
DWORD GetFileAttributesA(const CLBText& name);
DWORD GetFileAttributes(const CLBText& name);
BOOL DeleteFileW(const CLBText& name);
BOOL CreateDirectoryW(const WCHAR* name, void* security);

DWORD GetModuleFileNameW(DWORD module, WCHAR* buffer, DWORD size);
// Test seams. A provider answers GetModuleFileNameW for the running program
// (module 0); a fault hook may refuse CreateFileW with the error it returns
// (0 = no fault). nullptr restores the default. Each returns the previous one.
typedef DWORD (*ModuleFileNameProvider)(WCHAR* buffer, DWORD size);
ModuleFileNameProvider SetModuleFileNameProvider(ModuleFileNameProvider fn);
typedef DWORD (*CreateFileFault)(const CLBText& name, DWORD disposition);
CreateFileFault SetCreateFileFault(CreateFileFault fn);
DWORD GetCurrentDirectoryW(DWORD size, WCHAR* buffer);
DWORD GetTempPathW(DWORD size, WCHAR* buffer);
WCHAR* _wcsupr(WCHAR* text);
void hexdump(const void* data, int length);
