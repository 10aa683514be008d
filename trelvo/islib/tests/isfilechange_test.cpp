/*
 * Tests a file watcher against real files in a temporary directory, and two string classes against
 * literal values. The watcher tests set modification times by hand, so no test has to sleep until
 * the next second. A reported change stays set until ResetChangedFlag, so the tests reset it
 * before they expect a quiet answer.
 */
#include "isfilechange.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <cstdio>

#include "assertprobe.h"
#include "fakeclock.h"
#include "isstring.h"
#include "lbupper.h"
#include "tempdir.h"

namespace {

CLBText Text(const std::string& s) { return CLBText(reinterpret_cast<const UTF8*>(s.c_str())); }

// ASSERT_EQ returns from this helper alone; after a failed utime the calling test runs on with the
// failure recorded.
void SetMTime(const std::string& p, time_t t) {
  struct utimbuf b = {t, t};
  ASSERT_EQ(utime(p.c_str(), &b), 0);
}

TEST(FileChange, SeesNewSecondsDeletionAndCreation) {
  CTempDir dir;
  const std::string p = dir.File("watched");
  CTempDir::Write(p, "a");
  SetMTime(p, 1000000);
  CISFileChange c(Text(p));
  EXPECT_TRUE(c.IsFileChanged());
  c.ResetChangedFlag();
  EXPECT_FALSE(c.IsFileChanged());
  CTempDir::Write(p, "b");
  SetMTime(p, 1000000);  // rewritten within the same second
  EXPECT_FALSE(c.IsFileChanged());
  SetMTime(p, 1000001);
  EXPECT_TRUE(c.IsFileChanged());
  EXPECT_TRUE(c.IsFileChanged());  // kept until reset
  c.ResetChangedFlag();
  std::remove(p.c_str());
  EXPECT_TRUE(c.IsFileChanged());
  c.ResetChangedFlag();
  EXPECT_FALSE(c.IsFileChanged());
  CTempDir::Write(p, "c");
  EXPECT_TRUE(c.IsFileChanged());
}

TEST(FileChange, IntervalLimitsTheLooks) {
  CFakeClock clock;
  clock.SetTime(2000000000);
  CTempDir dir;
  const std::string p = dir.File("w");
  CTempDir::Write(p, "a");
  SetMTime(p, 1000000);
  CISFileChange c(Text(p));
  c.ResetChangedFlag();
  // The interval counts 10,000,000 units to the second: 4 seconds on the fake clock stay below
  // 50,000,000, so the new file time goes unseen, while 6 seconds are past it.
  const __int64 fiveSeconds = 5 * 10000000LL;
  SetMTime(p, 1000002);
  clock.SetTime(2000000004);
  EXPECT_FALSE(c.IsFileChanged(fiveSeconds));  // not looked at yet
  clock.SetTime(2000000006);
  EXPECT_TRUE(c.IsFileChanged(fiveSeconds));
}

TEST(FileChange, SetNameIgnoresLetterCase) {
  CAssertProbe probe;
  CISFileChange c(Text("/tmp/SomeFile"));
  c.SetName(Text("/tmp/somefile"));
  EXPECT_EQ(probe.Count(), 0);
}

TEST(Strings, FindMidReplace) {
  CStringW s(L"abcabc");
  EXPECT_EQ(s.Find('c', 0), 2);
  EXPECT_EQ(s.Find('c', 3), 5);
  EXPECT_EQ(s.Find('c', 6), -1);
  EXPECT_EQ(s.Find('c', -1), -1);
  EXPECT_EQ(s.Find(L"ca", 0), 2);
  EXPECT_TRUE(s.Mid(4, 10) == L"bc");
  EXPECT_TRUE(s.Mid(6, 1).IsEmpty());
  EXPECT_TRUE(s.Mid(3) == L"abc");
  CStringW a(L"aaa");
  // Inserted text is not searched again, so three matches give six letters and the call ends.
  EXPECT_TRUE(a.Replace(L"a", L"aa"));
  EXPECT_TRUE(a == L"aaaaaa");
  EXPECT_TRUE(CStringW(L"").IsEmpty());
  CStringW f;
  f.Format(L"%d-%ls", 5, L"x");
  EXPECT_TRUE(f == L"5-x");
  f += CStringW(L"!");
  EXPECT_EQ(f.GetLength(), 4);
  CString n("narrow");
  EXPECT_EQ(n.GetLength(), 6);
  EXPECT_STREQ(n.GetString(), "narrow");
}

}  // namespace
