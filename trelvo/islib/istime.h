// Time values: signed 100-ns units since 1601-01-01 00:00 UTC.
#pragma once

#include <ctime>

#include "wintypes.h"

#define IS_FILETIME_1970 116444736000000000LL
#define IS_FILETIME_PER_SECOND 10000000LL

__int64 __TimeToFileTime(time_t seconds);
time_t __FileTimeToTime(__int64 value);
__int64 __GetSystemTimeAsFileTime_OS(__int64& now);
void __GetSystemTimeAsFileTime_OS(_FILETIME* now);

class ISTime {
 public:
  // Current UTC time (whole seconds on POSIX).
  static __int64 ISGetSystemTime();
};
