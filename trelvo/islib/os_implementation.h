// The POSIX work below the Win32-style layer: handles, named files and times.
#pragma once

#include <ctime>
#include <string>

#include "istime.h"
#include "lbtext.h"
#include "wintypes.h"

HANDLE __CreateFile_OS(CLBText name, DWORD access, DWORD share, DWORD disposition, DWORD flags, bool* existed);
bool __IsHandleValid(HANDLE h);
int __ReadFile_OS(HANDLE h, void* buffer, int length);
int __WriteFile_OS(HANDLE h, const void* data, int length);
__int64 __SetFilePointer_OS(HANDLE h, __int64 offset, int origin);
bool __LockFile_OS(HANDLE h, __int64 offset, __int64 length);
bool __UnlockFile_OS(HANDLE h, __int64 offset, __int64 length);
// The same on the open file description: kept until that handle closes,
// exclusive also between handles (and threads) of one process. A handle open
// for reading only takes a shared lock, which still excludes every writer.
bool __LockFileOFD_OS(HANDLE h, __int64 offset, __int64 length);
bool __UnlockFileOFD_OS(HANDLE h, __int64 offset, __int64 length);
// Exclusive lock of the whole file without waiting; false with last error 32
// when another handle holds it.
bool __TryLockWholeFile_OS(HANDLE h);
bool __FlushFileBuffers_OS(HANDLE h);
bool __CloseHandle_OS_File(HANDLE& h);
__int64 __FileSize_Handle_OS(HANDLE h);
bool __SetEOF_OS(HANDLE h);

DWORD __GetFileAttributes_OS(CLBText name);
bool __FileExist_OS(CLBText name);
bool __SetFileAttributes_OS(CLBText name, DWORD attributes);
bool __DeleteFile_OS(CLBText name);
bool __MoveFile_OS(CLBText from, CLBText to);
bool __CreateDirectory_OS(CLBText name);
bool __RemoveDirectory_OS(CLBText name);
__int64 __FileSize_Name_OS(CLBText name);
bool __GetFileTime_OS(CLBText name, __int64* creation, __int64* lastAccess, __int64* lastWrite);
// A value of this computer alone that changes with every write of the file, within a second as well: its
// modification and change times to the nanosecond. 0 when the file cannot be looked at.
__int64 __GetFileChangeStamp_OS(CLBText name);
bool __SetFileTime_OS(CLBText name, const __int64* creation, const __int64* lastAccess, const __int64* lastWrite);
__int64 __GetAvailableSpace_OS(CLBText name);
// Whether two existing paths lie on one file system (a rename moves a file between them).
bool __SameFileSystem_OS(CLBText a, CLBText b);
// The system's error number of this thread's last failed file open, write, rename, removal or folder
// creation (0: none since the last clear), and the system's text for an error number.
int __LastFileFailure_OS();
void __ClearFileFailure_OS();
std::string __FileFailureText_OS(int error);

BOOL __FileTimeToSystemTime_OS(const _FILETIME* value, _SYSTEMTIME* result);
bool __FileTimeToSystemTime_OS(const __int64& value, _SYSTEMTIME* result);
BOOL __SystemTimeToFileTime_OS(const _SYSTEMTIME* fields, _FILETIME* result);
bool __SystemTimeToFileTime_OS(const _SYSTEMTIME* fields, __int64& result);
bool __LocalFileTimeToFileTime_OS(const __int64& local, __int64& utc);
BOOL __LocalFileTimeToFileTime_OS(const _FILETIME* local, _FILETIME* utc);
bool __FileTimeToLocalFileTime_OS(const __int64& utc, __int64& local);
BOOL __FileTimeToLocalFileTime_OS(const _FILETIME* utc, _FILETIME* local);
DWORD __GetTickCount_OS();
void __Sleep_OS(DWORD ms);

inline __int64 FileTimeToInt64(const _FILETIME& f) {
  return __int64((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime);
}
inline _FILETIME Int64ToFileTime(__int64 v) { return {DWORD(uint64_t(v) & 0xFFFFFFFFu), DWORD(uint64_t(v) >> 32)}; }
