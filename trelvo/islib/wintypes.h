// Win32-style base types of the library on POSIX systems.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t DWORD;
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef unsigned int UINT;
typedef int64_t __int64;
typedef uint64_t __uint64;
typedef long LONG;
typedef long* PLONG;
typedef void* LPVOID;
typedef const void* LPCVOID;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Wide characters. The only place that knows their width: 32-bit (UTF-32)
// on POSIX, 16-bit (UTF-16) when compiled for Windows. The Windows build of the
// library made on POSIX (TRELVO_WINDOWS_FLAVOUR) keeps the 32-bit width; only its
// Windows records carry UTF-16 (char16_t).
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
#if defined(_WIN32)
#define IS_WCHAR_IS_UTF16 1
#else
#define IS_WCHAR_IS_UTF16 0
#endif
constexpr size_t IS_WCHAR_SIZE = sizeof(WCHAR);
static_assert(IS_WCHAR_SIZE == (IS_WCHAR_IS_UTF16 ? 2 : 4), "wide character width");

// One UTF-8 code unit.
typedef unsigned char UTF8;

// A file handle: a POSIX descriptor and the write-through flag.
struct HANDLE {
  int32_t m_nFd = 0;
  bool m_bWriteThrough = false;
  bool operator==(const HANDLE& o) const { return m_nFd == o.m_nFd && m_bWriteThrough == o.m_bWriteThrough; }
  bool operator!=(const HANDLE& o) const { return !(*this == o); }
};
static const HANDLE NULL_HANDLE = {0, false};

struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef _FILETIME FILETIME;

union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    int32_t HighPart;
  } u;
  __int64 QuadPart;
};
typedef _LARGE_INTEGER LARGE_INTEGER;

struct _OVERLAPPED {
  DWORD Offset;
  DWORD OffsetHigh;
  void* Reserved1 = nullptr;
  void* hEvent = nullptr;
};
typedef _OVERLAPPED OVERLAPPED;

struct _SYSTEMTIME {
  DWORD wYear;
  DWORD wMonth;
  DWORD wDayOfWeek;
  DWORD wDay;
  DWORD wHour;
  DWORD wMinute;
  DWORD wSecond;
  DWORD wMilliseconds;
};
typedef _SYSTEMTIME SYSTEMTIME;

struct __WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  _FILETIME ftCreationTime;
  _FILETIME ftLastAccessTime;
  _FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[1024];
  WCHAR cAlternateFileName[14];
};
