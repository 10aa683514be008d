/*
 * Converts between Unix seconds, 64-bit file times and calendar fields, and writes and reads times
 * as text. File times are in UTC; the formatters go through LocalFields to get local fields, and
 * GetTimeFromString turns local text back into UTC. Zero means no time throughout: the parser
 * returns it on failure, and the formatters then write a placeholder. The current time comes from
 * CISClock.
 */
#include "istime.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "isclock.h"
#include "lbupper.h"
#include "os_implementation.h"
#include "tracer.h"

__int64 __TimeToFileTime(time_t seconds) { return __int64(seconds) * IS_FILETIME_PER_SECOND + IS_FILETIME_1970; }

// Zero stays zero and an earlier time than 1970 also gives zero; a part of a second is dropped.
time_t __FileTimeToTime(__int64 value) {
  if (value == 0) return 0;
  if (value < IS_FILETIME_1970) {
    IS_ASSERT();
    return 0;
  }
  return time_t((value - IS_FILETIME_1970) / IS_FILETIME_PER_SECOND);
}

// Moves in whole seconds, because the clock's value passes through time_t. The result is both
// stored in now and returned.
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

const char* const ISTime::ms_aMonth[12] = {"Jan",  "Feb", "Mar",  "Apr", "May", "June",
                                           "July", "Aug", "Sept", "Oct", "Nov", "Dec"};

void ISTime::ISGetLocalSystemTime(_SYSTEMTIME& now) {
  const __int64 local = ISGetLocalSystemTime();
  __FileTimeToSystemTime_OS(local, &now);
}

__int64 ISTime::ISGetLocalSystemTime() {
  __int64 local = 0;
  __FileTimeToLocalFileTime_OS(ISGetSystemTime(), local);
  return local;
}

namespace {

// Values up to and including this one, with zero and negative ones, are treated as no time.
const __int64 kLastInvalid = 0xFFFFE;

bool LocalFields(__int64 time, _SYSTEMTIME& st) {
  if (time <= kLastInvalid) return false;
  __int64 local = 0;
  __FileTimeToLocalFileTime_OS(time, local);
  if (time > IS_FILETIME_1970) local += (time - IS_FILETIME_1970) % IS_FILETIME_PER_SECOND;  // keeps the milliseconds
  __FileTimeToSystemTime_OS(local, &st);
  return true;
}

// Maps 1 to index 0 and 12 to index 11; the remainder keeps even month 0 inside the table.
const char* MonthName(DWORD m) { return ISTime::ms_aMonth[(m + 11) % 12]; }

// Copies text into buffer: at most size bytes, the last of them the terminator.
char* CopyCut(char* buffer, int size, const char* text) {
  if (!buffer || size < 1) return buffer;
  const size_t n = strlen(text);
  // Leaves room for the terminator: with size 5, the text "first" becomes "firs".
  const size_t k = n < size_t(size - 1) ? n : size_t(size - 1);
  memcpy(buffer, text, k);
  buffer[k] = 0;
  return buffer;
}

// The value of which picks the arguments and their order, so it must agree with the conversions in
// fmt: 0 passes six numbers, 1 adds milliseconds, 2 puts day and month name first, 3 passes the
// date and any other value the time.
char* Format(char* buffer, int size, __int64 time, const char* placeholder, const char* fmt, int which) {
  _SYSTEMTIME st;
  if (!LocalFields(time, st)) return CopyCut(buffer, size, placeholder);
  char scratch[101];
  switch (which) {
    case 0:
      snprintf(scratch, sizeof(scratch), fmt, st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
      break;
    case 1:
      snprintf(scratch, sizeof(scratch), fmt, st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
               st.wMilliseconds);
      break;
    case 2:
      snprintf(scratch, sizeof(scratch), fmt, st.wDay, MonthName(st.wMonth), st.wYear, st.wHour, st.wMinute,
               st.wSecond);
      break;
    case 3: snprintf(scratch, sizeof(scratch), fmt, st.wYear, st.wMonth, st.wDay); break;
    default: snprintf(scratch, sizeof(scratch), fmt, st.wHour, st.wMinute, st.wSecond); break;
  }
  return CopyCut(buffer, size < 101 ? size : 101, scratch);
}

}  // namespace

char* ISTime::ISTimeFormat(char* b, int size, __int64 t) {
  return Format(b, size, t, "....-..-.. ..:..:..", "%04u-%02u-%02u %02u:%02u:%02u", 0);
}
char* ISTime::ISTimeFormatYYYYMMDDHHMMSS(char* b, int size, __int64 t) {
  return Format(b, size, t, "--------_---------", "%04u%02u%02u_%02u%02u%02u%03u", 1);
}
char* ISTime::ISTimeFormat_YYYYMMDD_T_HHMMSS(char* b, int size, __int64 t) {
  return Format(b, size, t, "--------T------", "%04u%02u%02uT%02u%02u%02u", 0);
}
// Gives 05-Mar-2024_07.08.09, without colons; the width varies, as June, July and Sept have four
// letters.
char* ISTime::ISTimeFormat_ForFileName(char* b, int size, __int64 t) {
  return Format(b, size, t, "first", "%02u-%s-%04u_%02u.%02u.%02u", 2);
}
char* ISTime::ISTimeFormatYYYYMMDD_Excel(char* b, int size, __int64 t) {
  return Format(b, size, t, "0000-00-00", "%04u-%02u-%02u", 3);
}
char* ISTime::ISTimeFormatHHMMSS_Excel(char* b, int size, __int64 t) {
  return Format(b, size, t, "00:00:00", "%02u:%02u:%02u", 4);
}

const char* ISTime::ISTimeFormat_Common(char*, int, __int64) { return "notime"; }

WCHAR* ISTime::ISTimeFormat_Common(WCHAR* buffer, int sizeInBytes, __int64 time) {
  // The size is in bytes here, unlike in the narrow formatters, and is turned into characters
  // before anything is cut.
  const int units = sizeInBytes / int(sizeof(WCHAR));
  if (!buffer || units < 1) return buffer;
  _SYSTEMTIME st;
  WCHAR text[101];
  if (!LocalFields(time, st)) {
    wcscpy(text, L"- --- ----  --------");
  } else {
    WCHAR month[8];
    const char* m = MonthName(st.wMonth);
    int i = 0;
    for (; m[i]; ++i) month[i] = WCHAR(m[i]);
    month[i] = 0;
    swprintf(text, 101, L"%u %ls %4u  %02u:%02u:%02u", st.wDay, month, st.wYear, st.wHour, st.wMinute, st.wSecond);
  }
  const size_t n = wcslen(text);
  const size_t k = n < size_t(units - 1) ? n : size_t(units - 1);
  wmemcpy(buffer, text, k);
  buffer[k] = 0;
  return buffer;
}

// Splits text into numbers in the order they appear and returns how many were stored. A month name
// is stored as 1 to 12, and monthIndex gets its position in fields, not its number. An unknown
// word or a second one ends the reading, and the fields found so far are kept.
int ISTime::__GetNumbersFromLine(const WCHAR* text, int* fields, int capacity, int& monthIndex) {
  monthIndex = -1;
  if (!fields || capacity < 1) return 0;
  for (int i = 0; i < capacity; ++i) fields[i] = 0;
  if (!text) return 0;
  int n = 0;
  const WCHAR* p = text;
  while (*p && n < capacity) {
    while (*p == L'\t' || *p == L' ' || *p == L'-' || *p == L'.' || *p == L'/' || *p == L':' || *p == L';') ++p;
    if (!*p) break;
    if (*p >= L'0' && *p <= L'9') {
      long v = 0;
      while (*p >= L'0' && *p <= L'9') {
        // Stops growing at nine digits, which fit an int; further digits are skipped.
        if (v < 100000000) v = v * 10 + (*p - L'0');
        ++p;
      }
      fields[n++] = int(v);
      continue;
    }
    if (monthIndex >= 0) break;
    int found = -1;
    for (int m = 0; m < 12 && found < 0; ++m) {
      // The text must begin with the whole table name in either case; the letters left over, as in
      // March after Mar, are skipped below.
      const char* name = ms_aMonth[m];
      int k = 0;
      while (name[k] && p[k] && CLBUpper::UpperWChar(p[k]) == WCHAR(UTF8(CLBUpper::Upper(name[k])))) ++k;
      if (!name[k]) found = m;
    }
    if (found < 0) break;
    while ((*p >= L'a' && *p <= L'z') || (*p >= L'A' && *p <= L'Z')) ++p;
    monthIndex = n;
    fields[n++] = found + 1;
  }
  return n;
}

__int64 ISTime::GetTimeFromString(const WCHAR* text) {
  int f[7];
  int monthIndex = -1;
  const int n = __GetNumbersFromLine(text, f, 7, monthIndex);
  int pos[7] = {-1, -1, -1, -1, -1, -1, -1};  // year, month, day, hour, minute, second, millisecond
  bool taken[7] = {false, false, false, false, false, false, false};
  // The first number of 60 or more is the year, wherever it stands, since no day, hour, minute or
  // usual second reaches that.
  for (int i = 0; i < n && pos[0] < 0; ++i)
    if (f[i] >= 60) pos[0] = i, taken[i] = true;
  if (monthIndex >= 0 && !taken[monthIndex]) {
    pos[1] = monthIndex;
    taken[monthIndex] = true;
  } else {
    // Without a month name, the first free number from 1 to 12 is the month: 25.3.2024 is 25
    // March, but 5.3.2024 is 3 May.
    for (int i = 0; i < n && pos[1] < 0; ++i)
      if (!taken[i] && f[i] >= 1 && f[i] <= 12) pos[1] = i, taken[i] = true;
  }
  // What is left is dealt out in the order of pos, so 5 Mar 2024 07:08 gives day 5, hour 7 and
  // minute 8.
  for (int kind = 0; kind < 7; ++kind) {
    if (pos[kind] >= 0) continue;
    for (int i = 0; i < n; ++i)
      if (!taken[i]) {
        pos[kind] = i;
        taken[i] = true;
        break;
      }
  }
  if (pos[0] < 0 || pos[1] < 0) return 0;  // no date without year and month
  int v[7];
  for (int kind = 0; kind < 7; ++kind) v[kind] = pos[kind] >= 0 ? f[pos[kind]] : 0;
  // Year and month alone mean the first of the month; a day written as 0 is still refused below.
  if (pos[2] < 0 && n < 3) v[2] = 1;
  // Second 60 is let through for leap seconds, and the day is checked only against 31, whatever
  // the month.
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60 || v[6] > 999) return 0;
  _SYSTEMTIME st = {DWORD(v[0]), DWORD(v[1]), 0, DWORD(v[2]), DWORD(v[3]), DWORD(v[4]), DWORD(v[5]), DWORD(v[6])};
  __int64 local = 0, utc = 0;
  if (!__SystemTimeToFileTime_OS(&st, local)) return 0;
  if (!__LocalFileTimeToFileTime_OS(local, utc)) return 0;
  return utc;
}
