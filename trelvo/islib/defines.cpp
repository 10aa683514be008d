#include "defines.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "isclock.h"
#include "tracer.h"

void __DummyCall(...) {}

namespace {
thread_local DWORD t_dwLastError = 0;

struct ErrnoName {
  int e;
  const char* name;
};
// Known POSIX errors without a Win32 translation.
const ErrnoName kUntranslated[] = {
    {EPERM, "EPERM"},     {ESRCH, "ESRCH"},     {EINTR, "EINTR"},     {EIO, "EIO"},
    {ENXIO, "ENXIO"},     {E2BIG, "E2BIG"},     {ENOEXEC, "ENOEXEC"}, {ECHILD, "ECHILD"},
    {EDEADLK, "EDEADLK"}, {ENOMEM, "ENOMEM"},   {EFAULT, "EFAULT"},   {EBUSY, "EBUSY"},
    {EXDEV, "EXDEV"},     {ENODEV, "ENODEV"},   {ENOTDIR, "ENOTDIR"}, {EISDIR, "EISDIR"},
    {EINVAL, "EINVAL"},   {ENFILE, "ENFILE"},   {EMFILE, "EMFILE"},   {ENOTTY, "ENOTTY"},
    {EFBIG, "EFBIG"},     {ENOSPC, "ENOSPC"},   {ESPIPE, "ESPIPE"},   {EROFS, "EROFS"},
    {EMLINK, "EMLINK"},   {EPIPE, "EPIPE"},     {EDOM, "EDOM"},       {ERANGE, "ERANGE"},
    {EAGAIN, "EAGAIN"},   {ENAMETOOLONG, "ENAMETOOLONG"},             {ENOLCK, "ENOLCK"},
    {ENOSYS, "ENOSYS"},   {EILSEQ, "EILSEQ"},
};
}  // namespace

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
    case 0: return DWORD(-2);
    default: break;
  }
  for (const ErrnoName& n : kUntranslated) {
    if (n.e == e) {
      __DummyCall("Missing translation for %d (%s)\n", e, n.name);
      return DWORD(-1);
    }
  }
  __DummyCall("Missing errno = %d\n", e);
  return DWORD(-2);
}

int WSAGetLastError() {
  const int e = errno;
  if (e != EADDRNOTAVAIL && e != ETIMEDOUT && e != ECONNREFUSED) {
    Tracer_Assert(__LINE__, IS_SOURCE_NAME, __PRETTY_FUNCTION__);
    errno = e;
  }
  return e;
}

void Sleep(int ms) {
  if (ms < 0) {
    Tracer_Assert(__LINE__, IS_SOURCE_NAME, __PRETTY_FUNCTION__);
    return;
  }
  struct timespec req = {ms / 1000, long(ms % 1000) * 1000000L};
  struct timespec rem = {0, 0};
  CISClock& clock = CISClock::Get();
  while (clock.NanoSleep(&req, &rem) != 0) {
    if (errno == EINTR) {
      req = rem;
      continue;
    }
    Tracer_Assert(__LINE__, IS_SOURCE_NAME, __PRETTY_FUNCTION__);
    break;
  }
}

DWORD GetTickCount() { return DWORD(CISClock::Get().MonotonicMs()); }

DWORD GetCurrentThreadId() { return DWORD(uintptr_t(pthread_self())); }

DWORD GetCurrentProcessId() { return DWORD(getpid()); }
