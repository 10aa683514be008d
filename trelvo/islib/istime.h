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
  static void ISGetLocalSystemTime(_SYSTEMTIME& now);
  static __int64 ISGetLocalSystemTime();

  // Kept for the interface; time is never synchronised in this library.
  static void SetServer() {}
  static void TimeRequestFromServerInitiated() {}
  static void IgnoreInternetSync() {}
  static void ISSetSystemTime(__int64, __int64) {}
  static void ISSetComputerBias() {}
  static bool MustWeSynchronizeTimeWithServer() { return false; }
  static __int64 ISGetComputerBias() { return 0; }

  // Time texts in local time; times up to 0xFFFFE (and negative ones) give
  // the placeholder. Every text is cut to size and terminated.
  static char* ISTimeFormat(char* buffer, int size, __int64 time);
  static WCHAR* ISTimeFormat_Common(WCHAR* buffer, int sizeInBytes, __int64 time);
  static const char* ISTimeFormat_Common(char* buffer, int size, __int64 time);
  static char* ISTimeFormatYYYYMMDDHHMMSS(char* buffer, int size, __int64 time);
  static char* ISTimeFormat_YYYYMMDD_T_HHMMSS(char* buffer, int size, __int64 time);
  static char* ISTimeFormat_ForFileName(char* buffer, int size, __int64 time);
  static char* ISTimeFormatYYYYMMDD_Excel(char* buffer, int size, __int64 time);
  static char* ISTimeFormatHHMMSS_Excel(char* buffer, int size, __int64 time);

  // A local date and time read from text, on the UTC scale; 0 when the
  // fields do not form a date and time.
  static __int64 GetTimeFromString(const WCHAR* text);
  static int __GetNumbersFromLine(const WCHAR* text, int* fields, int capacity, int& monthIndex);

  static const char* const ms_aMonth[12];
};
