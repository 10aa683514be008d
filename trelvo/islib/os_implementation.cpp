/*
 * Carries out Win32-style file, lock, time and sleep calls by POSIX means. File work goes through
 * the CISFileSystem object and sleeping through CISClock. Opening turns access and disposition
 * bits into open flags and yields a HANDLE holding the descriptor, which the read, write, seek and
 * lock functions then take. Failures show in the return value, and for some calls also in the last
 * error or in a copy of errno kept for each thread.
 */
#include "os_implementation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "defines.h"
#include "isclock.h"
#include "isfilesystem.h"
#include "isfastfile.h"
#include "tracer.h"

namespace {
CISFileSystem& Fs() { return CISFileSystem::Get(); }

// The system's error number of this thread's last failed open, write, rename, removal or folder creation.
thread_local int t_nFileFailure = 0;
// Keeps the errno of a negative result and passes the result through. It wraps the call directly,
// before anything else can change errno; a success leaves the earlier number in place.
template <class R>
R Noted(R result) {
  if (result < 0) t_nFileFailure = errno;
  return result;
}

// The pointer is got from the name object, so that object must outlive its use; callers hold it as
// their own by-value parameter. A null buffer becomes an empty path.
const char* FileName(CLBText& name) {
  CISFastFile::ReplaceSlashesForFileIO(name);
  const UTF8* s = name.BufferFileNameConst();
  return s ? reinterpret_cast<const char*>(s) : "";
}
}  // namespace

// ---- handles ---------------------------------------------------------------

HANDLE __CreateFile_OS(CLBText name, DWORD access, DWORD share, DWORD disposition, DWORD flags, bool* existed) {
  errno = 0;
  const char* path = FileName(name);
  int oflags;
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
    oflags = O_RDWR;
  else if (access & GENERIC_WRITE)
    oflags = O_WRONLY;
  else
    oflags = O_RDONLY;
  if (access & ~(GENERIC_READ | GENERIC_WRITE | 0x1u | 0x80u | 0x100u)) IS_ASSERT();
  // GENERIC_WRITE with CREATE_ALWAYS, for example, becomes O_WRONLY | O_CREAT | O_TRUNC.
  // OPEN_EXISTING adds no flag, so a missing file makes the open fail.
  switch (disposition) {
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING: oflags |= O_TRUNC; break;
    default: IS_ASSERT(); break;
  }
  if (share & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
    printf("Share = %X\n", unsigned(share & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)));
    IS_ASSERT();
  }
  HANDLE h;
  h.m_nFd = -1;
  h.m_bWriteThrough = (flags & FILE_FLAG_WRITE_THROUGH) != 0;
  if (flags & ~(0x80u | 0x02000000u | 0x80000000u)) IS_ASSERT();
  // Asked before the open, because an open with O_CREAT would itself make the file and hide that
  // it was missing.
  if (existed) {
    struct stat st;
    if (Fs().Stat(path, &st) != 0) {
      *existed = false;
    } else if (S_ISREG(st.st_mode)) {
      *existed = true;
    } else if (S_ISDIR(st.st_mode)) {
      *existed = false;
      IS_ASSERT();
    } else {
      *existed = true;
      IS_ASSERT();
    }
    errno = 0;
  }
  // Created files take what the umask leaves of 0666.
  int fd = Noted(Fs().Open(path, oflags, 0666));
  if (fd == 0) {
    // Descriptor 0 counts as no handle: move it above the standard ones.
    const int moved = Fs().Control(fd, F_DUPFD, 3);
    Fs().Close(fd);
    fd = moved;
  }
  h.m_nFd = fd;
  return h;
}

// 0 is excluded besides -1, which is why __CreateFile_OS moves a descriptor 0 to 3 or higher.
bool __IsHandleValid(HANDLE h) { return h.m_nFd != 0 && h.m_nFd != -1; }

int __ReadFile_OS(HANDLE h, void* buffer, int length) {
  const int r = int(Fs().Read(h.m_nFd, buffer, size_t(length < 0 ? 0 : length)));
  if (r < 0 && __IsHandleValid(h)) SetLastError(ERROR_ACCESS_DENIED);
  return r;
}

// Gives the bytes written, which can be fewer than asked for; a negative length counts as 0. With
// write-through, a failed sync turns the result into -1 although the write itself succeeded.
int __WriteFile_OS(HANDLE h, const void* data, int length) {
  const int r = Noted(int(Fs().Write(h.m_nFd, data, size_t(length < 0 ? 0 : length))));
  if (!__IsHandleValid(h)) return r;
  if (r < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
  } else if (r > 0 && h.m_bWriteThrough && Noted(Fs().Sync(h.m_nFd)) != 0) {
    // A write-through write is done only when it is on the disk.
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return r;
}

__int64 __SetFilePointer_OS(HANDLE h, __int64 offset, int origin) {
  const off_t r = Fs().Seek(h.m_nFd, off_t(offset), origin);
  if (r < 0) {
    IS_ASSERT();
    return 0;
  }
  return __int64(r);
}

namespace {
// One fcntl lock request; a waiting OFD request resumes after a signal.
bool FcntlLock(HANDLE h, __int64 offset, __int64 length, short type, int cmd) {
  // Zeroed as a whole, because open file description locks require l_pid to be 0.
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(offset);
  fl.l_len = off_t(length);
  int r;
  do {
    // Only F_OFD_SETLKW is repeated after EINTR; a record lock whose wait is interrupted by a
    // signal returns false.
    r = Fs().Lock(h.m_nFd, cmd, &fl);
  } while (r == -1 && errno == EINTR && cmd == F_OFD_SETLKW);
  return r != -1;
}
// Classic record locks belong to the process: they do not exclude its other threads, and closing
// any descriptor of the file in this process drops them.
bool RecordLock(HANDLE h, __int64 offset, __int64 length, short type) {
  return FcntlLock(h, offset, length, type, F_SETLKW);
}
}  // namespace

bool __LockFile_OS(HANDLE h, __int64 offset, __int64 length) { return RecordLock(h, offset, length, F_WRLCK); }

namespace {
bool OfdLock(HANDLE h, __int64 offset, __int64 length, short type, int cmd) {
  // A descriptor open for reading only can hold a read lock alone; it still
  // excludes every writer.
  if (type == F_WRLCK) {
    const int mode = Fs().Control(h.m_nFd, F_GETFL, 0);
    if (mode != -1 && (mode & O_ACCMODE) == O_RDONLY) type = F_RDLCK;
  }
  return FcntlLock(h, offset, length, type, cmd);
}
}  // namespace

bool __LockFileOFD_OS(HANDLE h, __int64 offset, __int64 length) {
  return OfdLock(h, offset, length, F_WRLCK, F_OFD_SETLKW);
}
bool __UnlockFileOFD_OS(HANDLE h, __int64 offset, __int64 length) {
  return OfdLock(h, offset, length, F_UNLCK, F_OFD_SETLK);
}
// Offset 0 with length 0 covers the file to its end, however far it grows. A conflict shows as
// EAGAIN or EACCES, depending on the system, and both become the sharing violation; other failures
// set no last error here.
bool __TryLockWholeFile_OS(HANDLE h) {
  if (OfdLock(h, 0, 0, F_WRLCK, F_OFD_SETLK)) return true;
  if (errno == EAGAIN || errno == EACCES) SetLastError(ERROR_SHARING_VIOLATION);
  return false;
}
bool __UnlockFile_OS(HANDLE h, __int64 offset, __int64 length) { return RecordLock(h, offset, length, F_UNLCK); }
bool __FlushFileBuffers_OS(HANDLE h) { return Fs().Sync(h.m_nFd) == 0; }

// The handle is reset even when the close fails: the descriptor number may by then belong to a
// file opened by another thread, and a second close would hit that one.
bool __CloseHandle_OS_File(HANDLE& h) {
  const bool ok = Fs().Close(h.m_nFd) == 0;
  h = NULL_HANDLE;
  return ok;
}

// Measures by seeking to the end and back, so nothing else may read or write through the same open
// file meanwhile. Each step runs only if the one before succeeded.
__int64 __FileSize_Handle_OS(HANDLE h) {
  const off_t cur = Fs().Seek(h.m_nFd, 0, SEEK_CUR);
  const off_t end = cur < 0 ? -1 : Fs().Seek(h.m_nFd, 0, SEEK_END);
  const off_t back = end < 0 ? -1 : Fs().Seek(h.m_nFd, cur, SEEK_SET);
  if (cur < 0 || end < 0 || back < 0) {
    IS_ASSERT();
    return -1;
  }
  return __int64(end);
}

// Makes the current position the end: a file of 100 bytes positioned at 40 keeps 40, one
// positioned at 150 grows to 150.
bool __SetEOF_OS(HANDLE h) {
  const off_t pos = Fs().Seek(h.m_nFd, 0, SEEK_CUR);
  return pos >= 0 && Fs().Truncate(h.m_nFd, pos) == 0;
}

// ---- named files --------------------------------------------------------------

DWORD __GetFileAttributes_OS(CLBText name) {
  struct stat st;
  if (Fs().Stat(FileName(name), &st) != 0) return INVALID_FILE_ATTRIBUTES;
  if (S_ISDIR(st.st_mode)) return __FILE_ATTRIBUTE_DIRECTORY;
  // A regular file carries no attribute bits, so 0 means found. Other kinds, such as sockets and
  // devices, count as not found.
  if (S_ISREG(st.st_mode)) return 0;
  SetLastError(ERROR_PATH_NOT_FOUND);
  return INVALID_FILE_ATTRIBUTES;
}

bool __FileExist_OS(CLBText name) { return __GetFileAttributes_OS(name) != INVALID_FILE_ATTRIBUTES; }
bool __SetFileAttributes_OS(CLBText, DWORD) { return true; }
bool __DeleteFile_OS(CLBText name) { return Noted(Fs().Unlink(FileName(name))) == 0; }

bool __MoveFile_OS(CLBText from, CLBText to) {
  const char* a = FileName(from);
  return Noted(Fs().Rename(a, FileName(to))) == 0;
}

// Folders take what the umask leaves of 0777.
bool __CreateDirectory_OS(CLBText name) { return Noted(Fs().MakeFolder(FileName(name), 0777)) == 0; }

int __LastFileFailure_OS() { return t_nFileFailure; }
// Call this before an operation whose failure is to be told apart, since a success does not reset
// the number.
void __ClearFileFailure_OS() { t_nFileFailure = 0; }
std::string __FileFailureText_OS(int error) {
  if (error == 0) return "no system error";
  return std::generic_category().message(error);
}
bool __RemoveDirectory_OS(CLBText name) { return Fs().RemoveFolder(FileName(name)) == 0; }

__int64 __FileSize_Name_OS(CLBText name) {
  struct stat st;
  if (Fs().Stat(FileName(name), &st) != 0) return -1;
  return __int64(st.st_size);
}

// Works for regular files only; a null pointer skips that time. Creation is given as 0, the others
// in whole seconds.
bool __GetFileTime_OS(CLBText name, __int64* creation, __int64* lastAccess, __int64* lastWrite) {
  struct stat st;
  if (Fs().Stat(FileName(name), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (creation) *creation = 0;
  if (lastAccess) *lastAccess = __TimeToFileTime(st.st_atime);
  if (lastWrite) *lastWrite = __TimeToFileTime(st.st_mtime);
  return true;
}

__int64 __GetFileChangeStamp_OS(CLBText name) {
  struct stat st;
  if (Fs().Stat(FileName(name), &st) != 0) return 0;
  const uint64_t modified = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
  const uint64_t changed = uint64_t(st.st_ctim.tv_sec) * 1000000000u + uint64_t(st.st_ctim.tv_nsec);
  // When both times are equal, a plain XOR would give 0; multiplying one of them first keeps the
  // two from cancelling out. 0 is reserved for failure, so a stamp of 0 becomes 1.
  const __int64 stamp = __int64(modified ^ (changed * 0x9E3779B97F4A7C15u));
  return stamp != 0 ? stamp : 1;
}

bool __SetFileTime_OS(CLBText name, const __int64*, const __int64* lastAccess, const __int64* lastWrite) {
  if (!lastAccess && !lastWrite) return false;
  __int64 a = 0, w = 0;
  if (!lastAccess || !lastWrite) {
    // Both times are set together, so the one not given is read from the file first. That read
    // accepts regular files only; with both times given no such test is made.
    if (!__GetFileTime_OS(name, nullptr, &a, &w)) return false;
  }
  if (lastAccess) a = *lastAccess;
  if (lastWrite) w = *lastWrite;
  struct timeval tv[2];
  const __int64 values[2] = {a, w};
  for (int i = 0; i < 2; ++i) {
    // A value of IS_FILETIME_1970 + 15000000 gives d = 15000000, hence 1 second and 5000000 / 10 =
    // 500000 microseconds.
    const __int64 d = values[i] - IS_FILETIME_1970;
    tv[i].tv_sec = time_t(d / IS_FILETIME_PER_SECOND);
    tv[i].tv_usec = suseconds_t((d % IS_FILETIME_PER_SECOND) / 10);
  }
  return Fs().SetTimes(FileName(name), tv) == 0;
}

bool __SameFileSystem_OS(CLBText a, CLBText b) {
  struct stat one, other;
  return Fs().Stat(FileName(a), &one) == 0 && Fs().Stat(FileName(b), &other) == 0 && one.st_dev == other.st_dev;
}

__int64 __GetAvailableSpace_OS(CLBText name) {
  const char* path = FileName(name);
  const long long free = Fs().FreeSpace(path);
  if (free == 0 && Fs().TotalSpace(path) == 0) IS_ASSERT();
  return free;
}

// ---- times ----------------------------------------------------------------------

bool __FileTimeToSystemTime_OS(const __int64& value, _SYSTEMTIME* result) {
  // Earlier times are raised to 1970: the fields are filled with that date, but the result is
  // false.
  const bool raised = value < IS_FILETIME_1970;
  const __int64 v = raised ? IS_FILETIME_1970 : value;
  const time_t s = time_t((v - IS_FILETIME_1970) / IS_FILETIME_PER_SECOND);
  struct tm tmv;
  if (!gmtime_r(&s, &tmv)) {
    memset(result, 0, sizeof(*result));
    IS_ASSERT();
    return false;
  }
  result->wYear = DWORD(tmv.tm_year + 1900);
  result->wMonth = DWORD(tmv.tm_mon + 1);
  result->wDayOfWeek = DWORD(tmv.tm_wday);
  result->wDay = DWORD(tmv.tm_mday);
  result->wHour = DWORD(tmv.tm_hour);
  result->wMinute = DWORD(tmv.tm_min);
  result->wSecond = DWORD(tmv.tm_sec);
  // Works on v with the 1970 offset still in it, as that offset is a whole number of seconds:
  // 12345678 units past 1970 give 1234 % 1000 = 234.
  result->wMilliseconds = DWORD((v / 10000) % 1000);
  return !raised;
}

BOOL __FileTimeToSystemTime_OS(const _FILETIME* value, _SYSTEMTIME* result) {
  const __int64 v = FileTimeToInt64(*value);
  return __FileTimeToSystemTime_OS(v, result) ? TRUE : FALSE;
}

bool __SystemTimeToFileTime_OS(const _SYSTEMTIME* f, __int64& result) {
  result = 0;
  struct tm tmv;
  memset(&tmv, 0, sizeof(tmv));
  tmv.tm_sec = int(f->wSecond);
  tmv.tm_min = int(f->wMinute);
  tmv.tm_hour = int(f->wHour);
  tmv.tm_mday = int(f->wDay);
  tmv.tm_mon = int(f->wMonth) - 1;
  tmv.tm_year = int(f->wYear) - 1900;
  tmv.tm_wday = int(f->wDayOfWeek);
  // timegm ignores the weekday and carries fields over, so 31 April becomes 1 May. Its -1 counts
  // as failure, and with it the last second before 1970.
  const time_t s = timegm(&tmv);
  if (s == time_t(-1)) return false;
  result = __int64(s) * IS_FILETIME_PER_SECOND + __int64(f->wMilliseconds) * 10000 + IS_FILETIME_1970;
  return true;
}

BOOL __SystemTimeToFileTime_OS(const _SYSTEMTIME* fields, _FILETIME* result) {
  __int64 v = 0;
  const bool ok = __SystemTimeToFileTime_OS(fields, v);
  *result = Int64ToFileTime(v);
  return ok ? TRUE : FALSE;
}

bool __LocalFileTimeToFileTime_OS(const __int64& local, __int64& utc) {
  const time_t s = __FileTimeToTime(local);
  struct tm tmv;
  if (!gmtime_r(&s, &tmv)) {
    utc = 0;
    IS_ASSERT();
    return false;
  }
  // gmtime_r has split the local value without a zone shift, and mktime now reads those fields as
  // local time; -1 lets it find out whether summer time applies. In a zone two hours ahead of UTC,
  // 12:00 becomes 10:00. Fractions of a second are lost.
  tmv.tm_isdst = -1;
  utc = __int64(mktime(&tmv)) * IS_FILETIME_PER_SECOND + IS_FILETIME_1970;
  return true;
}

BOOL __LocalFileTimeToFileTime_OS(const _FILETIME* local, _FILETIME* utc) {
  const __int64 l = FileTimeToInt64(*local);
  __int64 u = 0;
  const bool ok = __LocalFileTimeToFileTime_OS(l, u);
  *utc = Int64ToFileTime(u);
  return ok ? TRUE : FALSE;
}

bool __FileTimeToLocalFileTime_OS(const __int64& utc, __int64& local) {
  const time_t s = __FileTimeToTime(utc);
  struct tm tmv;
  if (!localtime_r(&s, &tmv)) {
    local = 0;
    IS_ASSERT();
    return false;
  }
  // The reverse way: localtime_r has applied the zone, and timegm packs the fields without
  // shifting them again.
  local = __int64(timegm(&tmv)) * IS_FILETIME_PER_SECOND + IS_FILETIME_1970;
  return true;
}

BOOL __FileTimeToLocalFileTime_OS(const _FILETIME* utc, _FILETIME* local) {
  const __int64 u = FileTimeToInt64(*utc);
  __int64 l = 0;
  const bool ok = __FileTimeToLocalFileTime_OS(u, l);
  *local = Int64ToFileTime(l);
  return ok ? TRUE : FALSE;
}

DWORD __GetTickCount_OS() { return GetTickCount(); }

void __Sleep_OS(DWORD ms) {
  // 1500 ms become 1 s and 500000000 ns, as tv_nsec must stay below one second.
  struct timespec req = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  struct timespec rem = {0, 0};
  CISClock& clock = CISClock::Get();
  while (clock.NanoSleep(&req, &rem) != 0) {
    if (errno == EINTR) {
      // Goes on with what is left, so a signal does not start the full wait again.
      req = rem;
      continue;
    }
    if (errno == EINVAL || errno == EFAULT) IS_ASSERT();
    break;
  }
}
