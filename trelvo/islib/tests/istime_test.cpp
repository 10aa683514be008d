/*
 * Checks time conversions, time texts and their parser, the clock and sleep calls, and calls that
 * take a file by name, against exact expected values. File times are counts of 100 ns ticks, with
 * 116444736000000000 for the start of 1970. One sample moment in September 2012 runs through the
 * texts, the parser and the faked clock. Tests that depend on the zone first set TZ through a
 * guard object, and the file tests work in a temporary directory of their own.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "assertprobe.h"
#include "defines.h"
#include "fakeclock.h"
#include "istime.h"
#include "lbupper.h"
#include "os_implementation.h"
#include "tempdir.h"

namespace {

// Sets TZ for one scope and puts the old state back at the end. tzset follows each change so that
// the C library takes up the new value. TZ belongs to the whole process, so nested guards must end
// in reverse order.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = getenv("TZ");
    // An unset variable must be removed again, not set to an empty text, so its presence is kept
    // apart from its value. The value is copied because setenv may invalidate what getenv
    // returned.
    m_bHad = old != nullptr;
    if (old) m_sOld = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (m_bHad)
      setenv("TZ", m_sOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool m_bHad;
  std::string m_sOld;
};

CLBText Name(const std::string& s) { return CLBText(U8(s.c_str())); }

const __int64 kSample = 129921916274860000LL;  // 2012-09-15 14:07:07.486 UTC

TEST(TimeConversion, SecondsAndFileTimes) {
  CAssertProbe probe;
  EXPECT_EQ(__FileTimeToTime(116444736000000000LL), 0);
  EXPECT_EQ(__FileTimeToTime(116444736000000000LL + 10000000LL), 1);
  EXPECT_EQ(probe.Count(), 0);
  // One tick before 1970 is clamped to 0 and raises one assertion; the exact start of 1970 raises
  // none.
  EXPECT_EQ(__FileTimeToTime(116444736000000000LL - 1), 0);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(__TimeToFileTime(1), 116444736010000000LL);
  EXPECT_EQ(116444736000000000LL + 36000000000LL, __TimeToFileTime(3600));
}

TEST(TimeConversion, CalendarFields) {
  _SYSTEMTIME st;
  EXPECT_TRUE(__FileTimeToSystemTime_OS(116444736000000000LL, &st));
  EXPECT_EQ(st.wYear, 1970u);
  EXPECT_EQ(st.wMonth, 1u);
  EXPECT_EQ(st.wDay, 1u);
  EXPECT_EQ(st.wDayOfWeek, 4u);
  EXPECT_EQ(st.wHour + st.wMinute + st.wSecond + st.wMilliseconds, 0u);
  _SYSTEMTIME zero;
  // A file time of 0 is refused, yet the output is still filled: it must equal st, which holds
  // 1970-01-01, so it is not all zeros.
  EXPECT_FALSE(__FileTimeToSystemTime_OS(__int64(0), &zero));
  EXPECT_EQ(memcmp(&st, &zero, sizeof(st)), 0);
  // The weekday goes in as 0 although 1 January 2000 was a Saturday. The conversion does not
  // depend on it, and the way back works out 6.
  _SYSTEMTIME y2k = {2000, 1, 0, 1, 0, 0, 0, 500};
  __int64 v = 0;
  EXPECT_TRUE(__SystemTimeToFileTime_OS(&y2k, v));
  EXPECT_EQ(v, 116444736000000000LL + 946684800LL * 10000000LL + 5000000LL);
  EXPECT_EQ(v, 125911584005000000LL);
  _FILETIME ft;
  EXPECT_TRUE(__SystemTimeToFileTime_OS(&y2k, &ft));
  EXPECT_EQ(FileTimeToInt64(ft), v);
  _SYSTEMTIME back;
  EXPECT_TRUE(__FileTimeToSystemTime_OS(&ft, &back));
  EXPECT_EQ(back.wMilliseconds, 500u);
  EXPECT_EQ(back.wDayOfWeek, 6u);
}

TEST(TimeConversion, LocalRoundTrip) {
  TimeZone tz("Europe/Berlin");
  const __int64 summer = __TimeToFileTime(1340000000);  // June 2012
  __int64 local = 0, utc = 0;
  EXPECT_TRUE(__FileTimeToLocalFileTime_OS(summer, local));
  // Berlin is two hours ahead in June, 72000000000 ticks, and one hour ahead in January, so the
  // offset must come from the date being converted, not from today's.
  EXPECT_EQ(local - summer, 2LL * 3600 * 10000000LL);
  EXPECT_TRUE(__LocalFileTimeToFileTime_OS(local, utc));
  EXPECT_EQ(utc, summer);
  const __int64 winter = __TimeToFileTime(1326000000);  // January 2012
  EXPECT_TRUE(__FileTimeToLocalFileTime_OS(winter, local));
  EXPECT_EQ(local - winter, 3600LL * 10000000LL);
  EXPECT_TRUE(__LocalFileTimeToFileTime_OS(local, utc));
  EXPECT_EQ(utc, winter);
}

TEST(TimeTexts, ValidAndPlaceholders) {
  TimeZone tz("UTC");
  char b[64];
  EXPECT_STREQ(ISTime::ISTimeFormat(b, 64, kSample), "2012-09-15 14:07:07");
  WCHAR w[64];
  EXPECT_EQ(std::wstring(ISTime::ISTimeFormat_Common(w, int(sizeof(w)), kSample)), L"15 Sept 2012  14:07:07");
  EXPECT_STREQ(ISTime::ISTimeFormatYYYYMMDDHHMMSS(b, 64, kSample), "20120915_140707486");
  EXPECT_STREQ(ISTime::ISTimeFormat_YYYYMMDD_T_HHMMSS(b, 64, kSample), "20120915T140707");
  EXPECT_STREQ(ISTime::ISTimeFormat_ForFileName(b, 64, kSample), "15-Sept-2012_14.07.07");
  EXPECT_STREQ(ISTime::ISTimeFormatYYYYMMDD_Excel(b, 64, kSample), "2012-09-15");
  EXPECT_STREQ(ISTime::ISTimeFormatHHMMSS_Excel(b, 64, kSample), "14:07:07");
  // The narrow version gives this fixed text even for a valid time, unlike the wide one.
  EXPECT_STREQ(ISTime::ISTimeFormat_Common(b, 64, kSample), "notime");

  EXPECT_STREQ(ISTime::ISTimeFormat(b, 64, 0), "....-..-.. ..:..:..");
  EXPECT_EQ(std::wstring(ISTime::ISTimeFormat_Common(w, int(sizeof(w)), 0)), L"- --- ----  --------");
  EXPECT_STREQ(ISTime::ISTimeFormatYYYYMMDDHHMMSS(b, 64, 0), "--------_---------");
  EXPECT_STREQ(ISTime::ISTimeFormat_YYYYMMDD_T_HHMMSS(b, 64, 0), "--------T------");
  EXPECT_STREQ(ISTime::ISTimeFormat_ForFileName(b, 64, 0), "first");
  EXPECT_STREQ(ISTime::ISTimeFormatYYYYMMDD_Excel(b, 64, -5), "0000-00-00");
  EXPECT_STREQ(ISTime::ISTimeFormatHHMMSS_Excel(b, 64, 0xFFFFE), "00:00:00");

  CAssertProbe probe;
  // 0xFFFFF already counts as a time, while 0xFFFFE above still gives a placeholder. It lies far
  // before 1970, so it is clamped to the start of that year with one assertion.
  EXPECT_STREQ(ISTime::ISTimeFormat(b, 64, 0xFFFFF), "1970-01-01 00:00:00");
  EXPECT_EQ(probe.Count(), 1);
}

TEST(TimeTexts, SmallBuffersAreCutAndTerminated) {
  TimeZone tz("UTC");
  char b[12];
  // The filler reveals a write past the given size: with size 8, seven characters and the
  // terminator take b[0] to b[7], and b[8] must keep 0x55.
  memset(b, 0x55, sizeof(b));
  ISTime::ISTimeFormat(b, 8, 0);
  EXPECT_STREQ(b, "....-..");
  EXPECT_EQ(b[8], 0x55);
  memset(b, 0x55, sizeof(b));
  ISTime::ISTimeFormat(b, 5, kSample);
  EXPECT_STREQ(b, "2012");
  EXPECT_EQ(b[5], 0x55);
  WCHAR w[6];
  // The size is in bytes, not characters; the six elements hold five characters and the
  // terminator.
  ISTime::ISTimeFormat_Common(w, int(sizeof(w)), kSample);
  EXPECT_EQ(std::wstring(w), L"15 Se");
}

TEST(TimeTexts, Parsing) {
  TimeZone tz("UTC");
  EXPECT_EQ(ISTime::GetTimeFromString(L"2012-09-15 14:07:07"), 129921916270000000LL);
  EXPECT_EQ(ISTime::GetTimeFromString(L"15 Sept 2012  14:07:07"), 129921916270000000LL);
  EXPECT_EQ(ISTime::GetTimeFromString(L"15 september 2012  14:07:07"), 129921916270000000LL);
  // Only the date is read from the file-name form. 14:07:07 is 50827 seconds, or 508270000000
  // ticks, and the result is lower by exactly that, which is midnight.
  EXPECT_EQ(ISTime::GetTimeFromString(L"15-Sept-2012_14.07.07"), 129921408000000000LL);
  int f[7];
  int month = 0;
  // Reading stops at a word not known as a month, so only the 15 is counted and month becomes -1.
  // Sep ends it the same way, although Sept and september are accepted above.
  EXPECT_EQ(ISTime::__GetNumbersFromLine(L"15 Jun 2012", f, 7, month), 1);
  EXPECT_EQ(month, -1);
  EXPECT_EQ(ISTime::__GetNumbersFromLine(L"15 Sep 2012", f, 7, month), 1);
  EXPECT_EQ(ISTime::__GetNumbersFromLine(L"1 Jan 2 Feb", f, 7, month), 3);  // a second name ends it
  EXPECT_EQ(month, 1);
  EXPECT_EQ(ISTime::GetTimeFromString(L"no date"), 0);
  EXPECT_EQ(ISTime::GetTimeFromString(L"2012-13-45"), 0);
}

TEST(TimeClock, SystemAndLocal) {
  TimeZone tz("UTC");
  CFakeClock clock;
  // The sample moment without its 486 ms, as the clock is set in whole seconds.
  clock.SetTime(1347718027);
  EXPECT_EQ(ISTime::ISGetSystemTime(), 129921916270000000LL);
  EXPECT_EQ(ISTime::ISGetLocalSystemTime(), 129921916270000000LL);
  _SYSTEMTIME st;
  ISTime::ISGetLocalSystemTime(st);
  EXPECT_EQ(st.wYear, 2012u);
  EXPECT_EQ(st.wHour, 14u);
  _FILETIME ft;
  __GetSystemTimeAsFileTime_OS(&ft);
  EXPECT_EQ(FileTimeToInt64(ft), 129921916270000000LL);
  clock.SetTickMs(77);
  EXPECT_EQ(__GetTickCount_OS(), 77u);
}

// Does nothing but must be installed, because the default action of SIGALRM ends the process.
void OnAlarm(int) {}

TEST(TimeClock, InterruptedRealSleepStillSleepsItsTime) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = &OnAlarm;
  struct sigaction old;
  sigaction(SIGALRM, &sa, &old);
  struct itimerval it;
  memset(&it, 0, sizeof(it));
  // Fires once, 100 ms into the 300 ms sleep, since it_interval stays zero. A sleep that gave up
  // at the signal would measure only about 100 ms.
  it.it_value.tv_usec = 100000;
  setitimer(ITIMER_REAL, &it, nullptr);
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  __Sleep_OS(300);
  clock_gettime(CLOCK_MONOTONIC, &b);
  sigaction(SIGALRM, &old, nullptr);
  const long long ms = (b.tv_sec - a.tv_sec) * 1000LL + (b.tv_nsec - a.tv_nsec) / 1000000LL;
  EXPECT_GE(ms, 299);  // a lower bound only
}

TEST(NamedFiles, AttributesAndTimes) {
  CTempDir dir;
  CTempDir::Write(dir.File("f"), "abc");
  ASSERT_EQ(mkdir(dir.File("d").c_str(), 0777), 0);
  ASSERT_EQ(symlink(dir.File("d").c_str(), dir.File("l").c_str()), 0);
  // The link is not followed, although its target exists: it fails with error 3, where a missing
  // name gives 2.
  EXPECT_EQ(__GetFileAttributes_OS(Name(dir.File("l"))), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), 3u);
  EXPECT_EQ(__GetFileAttributes_OS(Name(dir.File("d"))), 0x10u);
  EXPECT_EQ(GetFileAttributesW(Name(dir.File("f"))), 0u);
  EXPECT_EQ(__GetFileAttributes_OS(Name(dir.File("missing"))), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_TRUE(__FileExist_OS(Name(dir.File("f"))));
  EXPECT_FALSE(__FileExist_OS(Name(dir.File("l"))));
  EXPECT_EQ(__FileSize_Name_OS(Name(dir.File("f"))), 3);
  EXPECT_EQ(__FileSize_Name_OS(Name(dir.File("missing"))), -1);

  // The sevens show that the failed call on a directory leaves all three outputs alone: their sum
  // stays 21.
  __int64 c = 7, a = 7, w = 7;
  EXPECT_FALSE(__GetFileTime_OS(Name(dir.File("d")), &c, &a, &w));
  EXPECT_EQ(c + a + w, 21);
  const __int64 ta = __TimeToFileTime(1000000000), tw = __TimeToFileTime(1100000000);
  EXPECT_TRUE(__SetFileTime_OS(Name(dir.File("f")), nullptr, &ta, &tw));
  EXPECT_TRUE(__GetFileTime_OS(Name(dir.File("f")), &c, &a, &w));
  EXPECT_EQ(c, 0);
  EXPECT_EQ(a, ta);
  EXPECT_EQ(w, tw);
  const __int64 tw2 = __TimeToFileTime(1200000000);
  // A null pointer leaves that time unchanged, so the access time must still be ta. A creation
  // time alone is refused below, and reads back as 0 above.
  EXPECT_TRUE(__SetFileTime_OS(Name(dir.File("f")), nullptr, nullptr, &tw2));
  EXPECT_TRUE(__GetFileTime_OS(Name(dir.File("f")), nullptr, &a, &w));
  EXPECT_EQ(a, ta);
  EXPECT_EQ(w, tw2);
  EXPECT_FALSE(__SetFileTime_OS(Name(dir.File("f")), &ta, nullptr, nullptr));

  EXPECT_TRUE(__MoveFile_OS(Name(dir.File("f")), Name(dir.File("g"))));
  EXPECT_TRUE(DeleteFileW(Name(dir.File("g"))));
  EXPECT_FALSE(__DeleteFile_OS(Name(dir.File("g"))));
  // The temporary text lives until the end of the full expression, so its wide buffer outlasts the
  // call.
  EXPECT_TRUE(CreateDirectoryW(CLBText(U8(dir.File("e").c_str())).BufferWideConst(), nullptr));
  EXPECT_TRUE(__RemoveDirectory_OS(Name(dir.File("e"))));
  EXPECT_GT(__GetAvailableSpace_OS(Name(dir.Path())), 0);
}

TEST(NamedFiles, BackslashNamesReachTheFile) {
  CTempDir dir;
  CTempDir::Write(dir.File("x"), "12345");
  // To POSIX a backslash is an ordinary character in a name, so the five bytes are found only if
  // the separators are turned back into slashes.
  std::string win = dir.Path() + "\\.\\x";
  for (char& ch : win)
    if (ch == '/') ch = '\\';
  EXPECT_EQ(__FileSize_Name_OS(CLBText(win.c_str())), 5);
}

}  // namespace
