#include "istime.h"

#include "isclock.h"
#include "tracer.h"

__int64 __TimeToFileTime(time_t seconds) { return __int64(seconds) * IS_FILETIME_PER_SECOND + IS_FILETIME_1970; }

time_t __FileTimeToTime(__int64 value) {
  if (value == 0) return 0;
  if (value < IS_FILETIME_1970) {
    IS_ASSERT();
    return 0;
  }
  return time_t((value - IS_FILETIME_1970) / IS_FILETIME_PER_SECOND);
}

__int64 __GetSystemTimeAsFileTime_OS(__int64& now) {
  now = __TimeToFileTime(CISClock::Get().Time());
  return now;
}

void __GetSystemTimeAsFileTime_OS(_FILETIME* now) {
  __int64 v = 0;
  __GetSystemTimeAsFileTime_OS(v);
  if (now) {
    now->dwLowDateTime = DWORD(uint64_t(v) & 0xFFFFFFFFu);
    now->dwHighDateTime = DWORD(uint64_t(v) >> 32);
  }
}

__int64 ISTime::ISGetSystemTime() {
  __int64 now = 0;
  return __GetSystemTimeAsFileTime_OS(now);
}
