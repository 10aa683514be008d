/*
 * Carries Win32-style calls over to POSIX, mostly as thin wrappers around the __..._OS functions,
 * which do the file work. Errors run through errno: SetLastError stores a code per thread and puts
 * a marker into errno, and GetLastError returns that code while the marker stands, else a
 * translation of the errno a later call has left. CreateFileW builds on this and settles the last
 * error for each disposition after the open. Callers should therefore read the error right after
 * the failing call. Two process-wide hooks can replace the module name and refuse file opens.
 */
#include "defines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <cwchar>
#include <string>

#include "isclock.h"
#include "issynccommon.h"
#include "lbconvert.h"
#include "lbtext.h"
#include "lbupper.h"
#include "os_implementation.h"
#include "tracer.h"

void __DummyCall(...) {}

namespace {
// Per thread like errno itself, and meaningful only while this thread's errno holds the marker.
thread_local DWORD t_dwLastError = 0;

struct ErrnoName {
  int e;
  const char* name;
};
// Known POSIX errors without a Win32 translation.
const ErrnoName kUntranslated[] = {
    {EPERM, "EPERM"},   {ESRCH, "ESRCH"},     {EINTR, "EINTR"},   {EIO, "EIO"},         {ENXIO, "ENXIO"},
    {E2BIG, "E2BIG"},   {ENOEXEC, "ENOEXEC"}, {ECHILD, "ECHILD"}, {EDEADLK, "EDEADLK"}, {ENOMEM, "ENOMEM"},
    {EFAULT, "EFAULT"}, {EBUSY, "EBUSY"},     {EXDEV, "EXDEV"},   {ENODEV, "ENODEV"},   {ENOTDIR, "ENOTDIR"},
    {EISDIR, "EISDIR"}, {EINVAL, "EINVAL"},   {ENFILE, "ENFILE"}, {EMFILE, "EMFILE"},   {ENOTTY, "ENOTTY"},
    {EFBIG, "EFBIG"},   {ENOSPC, "ENOSPC"},   {ESPIPE, "ESPIPE"}, {EROFS, "EROFS"},     {EMLINK, "EMLINK"},
    {EPIPE, "EPIPE"},   {EDOM, "EDOM"},       {ERANGE, "ERANGE"}, {EAGAIN, "EAGAIN"},   {ENAMETOOLONG, "ENAMETOOLONG"},
    {ENOLCK, "ENOLCK"}, {ENOSYS, "ENOSYS"},   {EILSEQ, "EILSEQ"},
};
}  // namespace

// The marker is negative and so differs from the POSIX error numbers. A later system call that
// sets errno overwrites it, and the newer error then wins over the stored code.
void SetLastError(DWORD code) {
  t_dwLastError = code;
  errno = IS_ERRNO_LASTERROR_MARKER;
}

DWORD GetLastError() {
  const int e = errno;
  switch (e) {
    case IS_ERRNO_LASTERROR_MARKER: return t_dwLastError;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EACCES: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    // An errno of 0 holds no error at all; it gives 0xFFFFFFFE, which CreateFileW below reads as
    // success. A stored ERROR_SUCCESS comes back as 0 through the marker instead.
    case 0: return DWORD(-2);
    default: break;
  }
  // A number in the table gives DWORD(-1), any other gives DWORD(-2), so the two cases can be told
  // apart.
  for (const ErrnoName& n : kUntranslated) {
    if (n.e == e) {
      __DummyCall("Missing translation for %d (%s)\n", e, n.name);
      return DWORD(-1);
    }
  }
  __DummyCall("Missing errno = %d\n", e);
  return DWORD(-2);
}

// Returns the plain errno, not a Win32 or Winsock number. Codes other than the three tested ones
// are asserted but still returned.
int WSAGetLastError() {
  const int e = errno;
  if (e != EADDRNOTAVAIL && e != ETIMEDOUT && e != ECONNREFUSED) {
    IS_ASSERT();
    // The assertion may itself change errno, so the value is put back for a later GetLastError.
    errno = e;
  }
  return e;
}

void Sleep(int ms) {
  // Converted to DWORD, -1 would become 4,294,967,295 ms, a sleep of almost 50 days.
  if (ms < 0) {
    IS_ASSERT();
    return;
  }
  __Sleep_OS(DWORD(ms));
}

// Cut to 32 bits, the value wraps after about 49.7 days. Take differences in DWORD arithmetic,
// which stay right across one wrap: 5 - 0xFFFFFFFB is 10.
DWORD GetTickCount() { return DWORD(CISClock::Get().MonotonicMs()); }

// The kernel's thread id: unique among the live threads of the process.
DWORD GetCurrentThreadId() { return DWORD(gettid()); }

DWORD GetCurrentProcessId() { return DWORD(getpid()); }

// ---- handles -----------------------------------------------------------------

namespace {
std::atomic<CreateFileFault> g_pfnCreateFileFault{nullptr};
std::atomic<ModuleFileNameProvider> g_pfnModuleFileName{nullptr};
}  // namespace

CreateFileFault SetCreateFileFault(CreateFileFault fn) { return g_pfnCreateFileFault.exchange(fn); }
ModuleFileNameProvider SetModuleFileNameProvider(ModuleFileNameProvider fn) { return g_pfnModuleFileName.exchange(fn); }

HANDLE CreateFileW(const CLBText& name, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
                   void* templ) {
  if (security) IS_ASSERT();
  if (templ) IS_ASSERT();
  // Loaded once into a local, so the test and the call use the same pointer even if another thread
  // swaps the hook in between.
  if (CreateFileFault fault = g_pfnCreateFileFault.load()) {
    if (const DWORD e = fault(name, disposition)) {
      SetLastError(e);
      return HANDLE{-1, false};
    }
  }
  bool existed = false;
  HANDLE h = __CreateFile_OS(name, access, share, disposition, flags, &existed);
  // Taken right after the open, before the validity test or an assertion can disturb errno.
  const DWORD err = GetLastError();
  const bool valid = __IsHandleValid(h);
  // For a file that did not exist, the open should have given an invalid handle and
  // ERROR_FILE_NOT_FOUND. Anything else is asserted, and the caller gets that error in either
  // case.
  auto missing = [&] {
    if (valid || err != ERROR_FILE_NOT_FOUND) IS_ASSERT();
    SetLastError(ERROR_FILE_NOT_FOUND);
  };
  switch (disposition) {
    case CREATE_ALWAYS: SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS); break;
    case OPEN_EXISTING:
      if (existed) {
        if (err == 0 && !valid) IS_ASSERT();
        // DWORD(-2) means that the open left errno at 0, so it is reported as 0.
        SetLastError(err == DWORD(-2) ? 0 : err);
      } else {
        missing();
      }
      break;
    case OPEN_ALWAYS:
      if (valid) {
        // As in Win32, a successful open still sets a last error: ERROR_ALREADY_EXISTS for a file
        // that was there, ERROR_SUCCESS for a new one. Success is told by the handle.
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
      } else {
        if (err == 0) IS_ASSERT();
        SetLastError(err);
      }
      break;
    case TRUNCATE_EXISTING:
      if (!(access & GENERIC_WRITE)) IS_ASSERT();
      if (existed && valid) {
        // Checks that the truncation took effect: a valid handle must show a length of 0.
        if (__FileSize_Handle_OS(h) != 0) IS_ASSERT();
        if (err != 0 && err != DWORD(-2)) IS_ASSERT();
        SetLastError(err == DWORD(-2) ? 0 : err);
      } else if (existed) {
        if (err == 0) IS_ASSERT();
        SetLastError(err);
      } else {
        missing();
      }
      break;
    default:
      IS_ASSERT();
      SetLastError(ERROR_INVALID_DATA);
      break;
  }
  return h;
}

// The end of the file is no error: the result is TRUE with a count of 0. On failure *read keeps
// its old value, so test the result first.
BOOL ReadFile(HANDLE h, void* buffer, int length, DWORD* read, _OVERLAPPED* overlapped) {
  if (overlapped) IS_ASSERT();
  const int r = __ReadFile_OS(h, buffer, length);
  if (r < 0) return FALSE;
  if (read) *read = DWORD(r);
  return TRUE;
}

// TRUE does not mean that all bytes went out; compare *written with the length, as a short write
// also succeeds.
BOOL WriteFile(HANDLE h, const void* data, int length, DWORD* written, _OVERLAPPED* overlapped) {
  if (overlapped) IS_ASSERT();
  const int r = __WriteFile_OS(h, data, length);
  if (r < 0) return FALSE;
  if (written) *written = DWORD(r);
  return TRUE;
}

namespace {
// Joins the two halves: OffsetHigh 1 and Offset 0x10 give 0x100000010. The widening comes before
// the shift, because a 32-bit value cannot be shifted by 32.
__int64 RangeStart(const _OVERLAPPED* o) { return o ? __int64((uint64_t(o->OffsetHigh) << 32) | o->Offset) : 0; }
__int64 RangeLength(DWORD low, DWORD high) { return __int64((uint64_t(high) << 32) | low); }
}  // namespace

BOOL LockFileEx(HANDLE h, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, _OVERLAPPED* overlapped) {
  if (!overlapped) IS_ASSERT();
  if (flags != LOCKFILE_EXCLUSIVE_LOCK) IS_ASSERT();
  if (reserved != 0) IS_ASSERT();
  return __LockFile_OS(h, RangeStart(overlapped), RangeLength(lengthLow, lengthHigh)) ? TRUE : FALSE;
}

BOOL UnlockFileEx(HANDLE h, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, _OVERLAPPED* overlapped) {
  if (!overlapped) IS_ASSERT();
  if (reserved != 0) IS_ASSERT();
  return __UnlockFile_OS(h, RangeStart(overlapped), RangeLength(lengthLow, lengthHigh)) ? TRUE : FALSE;
}

// On failure the negative size is stored too, so *size counts only when the result is TRUE.
BOOL GetFileSizeEx(HANDLE h, _LARGE_INTEGER* size) {
  const __int64 s = __FileSize_Handle_OS(h);
  if (size) size->QuadPart = s;
  return s >= 0 ? TRUE : FALSE;
}

BOOL SetFilePointerEx(HANDLE h, _LARGE_INTEGER distance, _LARGE_INTEGER* newPosition, DWORD origin) {
  const __int64 pos = __SetFilePointer_OS(h, distance.QuadPart, int(origin));
  if (newPosition) newPosition->QuadPart = pos;
  return TRUE;
}

DWORD SetFilePointer(HANDLE h, long distanceLow, long* distanceHigh, DWORD origin) {
  // 0xFFFFFFFF can be a valid low half of a position. Clearing the error first lets the caller
  // tell the two apart through GetLastError.
  SetLastError(0);
  __int64 distance;
  if (distanceHigh)
    distance = __int64((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distanceLow));
  else
    distance = __int64(uint32_t(distanceLow));
  const __int64 pos = __SetFilePointer_OS(h, distance, int(origin));
  if (distanceHigh) {
    *distanceHigh = long(int32_t(uint64_t(pos) >> 32));
    // Position 0x123456789 is returned as 0x23456789 with *distanceHigh set to 1.
    return DWORD(uint64_t(pos) & 0xFFFFFFFFu);
  }
  // Without a high part, positions beyond 32 bits are reported as 0xFFFFFFFF, the same value a
  // position of -1 gives.
  return pos > 0xFFFFFFFFLL ? 0xFFFFFFFFu : DWORD(pos);
}

BOOL FlushFileBuffers(HANDLE h) { return __FlushFileBuffers_OS(h) ? TRUE : FALSE; }
BOOL CloseHandle(HANDLE& h) { return __CloseHandle_OS_File(h) ? TRUE : FALSE; }

DWORD GetFileAttributesW(const CLBText& name) { return __GetFileAttributes_OS(name); }
DWORD GetFileAttributesA(const CLBText& name) { return __GetFileAttributes_OS(name); }
DWORD GetFileAttributes(const CLBText& name) { return __GetFileAttributes_OS(name); }
BOOL DeleteFileW(const CLBText& name) { return __DeleteFile_OS(name) ? TRUE : FALSE; }

BOOL CreateDirectoryW(const WCHAR* name, void* security) {
  if (security) IS_ASSERT();
  return __CreateDirectory_OS(CLBText(name)) ? TRUE : FALSE;
}

// ---- process ----------------------------------------------------------------

DWORD GetModuleFileNameW(DWORD module, WCHAR* buffer, DWORD size) {
  // The provider answers for the running program only; a module other than 0 is used as a process
  // id below.
  if (ModuleFileNameProvider fn = g_pfnModuleFileName.load(); fn && module == 0) return fn(buffer, size);
  const int pid = module ? int(module) : int(getpid());
  char link[64], target[1024];
  snprintf(link, sizeof(link), "/proc/%d/exe", pid);
  // readlink adds no terminator, so one byte of target is kept free for it.
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n < 5) {
    snprintf(link, sizeof(link), "/proc/%d/file", pid);
    n = readlink(link, target, sizeof(target) - 1);
  }
  // Covers the failure value -1 as well as targets too short to count as a path. The caller gets
  // an empty text and 0.
  if (n < 5) {
    if (buffer && size > 0) buffer[0] = 0;
    return 0;
  }
  target[n] = 0;
  // A failed conversion returns 0xFFFFFFFF, which sets it apart from the 0 of an unreadable link.
  if (!LBUtf8ToWchar(buffer, int(size), target)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0xFFFFFFFFu;
  }
  return DWORD(wcslen(buffer));
}

DWORD GetCurrentDirectoryW(DWORD size, WCHAR* buffer) {
  char cwd[2048];
  if (!getcwd(cwd, sizeof(cwd))) {
    IS_ASSERT();
    return 0;
  }
  const CLBText t(U8(cwd));
  const int len = t.lengthWide();
  // The size counts the terminator, the returned length does not: a path of 9 characters needs a
  // size of at least 10.
  if (DWORD(len) >= size) {
    IS_ASSERT();
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  wmemcpy(buffer, t.BufferWideConst(), size_t(len) + 1);
  return DWORD(len);
}

// The temporary folder: TMPDIR when it names an existing absolute folder (without its trailing
// separators), else "\\tmp"; a TMPDIR of another form is logged by its name.
DWORD GetTempPathW(DWORD size, WCHAR* buffer) {
  std::string folder;
  if (const char* env = getenv("TMPDIR"); env != nullptr && *env != 0) {
    // "/var/tmp//" becomes "/var/tmp". A lone "/" survives the loop but is refused by the length
    // test below.
    folder = env;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat st;
    if (folder[0] != '/' || folder.size() < 2 || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      CISSyncCommon::LoggerStatic(0, "Setting TMPDIR is not valid; the default is used\n");
      folder.clear();
    }
  }
  if (folder.empty()) {
    // Four characters and the terminator make 5; the returned length is 4.
    if (size < 5) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    wmemcpy(buffer, L"\\tmp", 5);
    return 4;
  }
  const CLBText t(U8(folder.c_str()));
  const int len = t.lengthWide();
  if (DWORD(len) >= size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  wmemcpy(buffer, t.BufferWideConst(), size_t(len) + 1);
  return DWORD(len);
}

// Works in place, one character for one, so the length stays the same; a null pointer is handed
// back.
WCHAR* _wcsupr(WCHAR* text) {
  for (WCHAR* p = text; p && *p; ++p) *p = WCHAR(__toupper(wint_t(*p)));
  return text;
}

// With a length of 0 the range names the start address twice, not an address before the data.
void hexdump(const void* data, int length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  __DummyCall("--- dump %p - %p  (%04X) ---\n", data, p + (length > 0 ? length - 1 : 0), unsigned(length));
  for (int i = 0; i < length; ++i) __DummyCall("0x%02X ", unsigned(p[i]));
}
