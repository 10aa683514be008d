/*
 * Checks a 16-byte identifier class: its special values, its text and path name forms, parsing,
 * addition, matching, creation and wiping. Two helpers carry raw bytes into and out of the object,
 * so expected values are plain byte vectors. Misuse in the class shows up as assertion reports,
 * which a CAssertProbe counts from the point where it is declared. A test therefore declares the
 * probe just before the calls in question and checks both the result and the number of reports.
 */
#include "isguid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "fakeclock.h"
#include "istime.h"

using namespace cryptotest;

namespace {

// Overwrites the object's storage directly, so b must hold at least 16 bytes.
CISGuidBase FromBytes(const Bytes &b) {
  CISGuidBase g;
  std::memcpy(g.GetBytes(), b.data(), 16);
  return g;
}

Bytes Of(const CISGuidBase &g) { return Bytes(g.GetBytes(), g.GetBytes() + 16); }

TEST(Guid, SpecialValues) {
  // The three 0xFF patterns differ in byte 8 alone: 0xFF, 0xFD or 0xFE.
  Bytes wild(16, 0xFF), none(16, 0xFF);
  wild[8] = 0xFD;
  none[8] = 0xFE;
  // The order follows the numeric EObjectType values, since the loop casts its index. Of the five,
  // just the last one, sixteen 0x11 bytes, counts as a valid identifier.
  const std::vector<Bytes> want = {Bytes(16, 0), Bytes(16, 0xFF), wild, none, Bytes(16, 0x11)};
  for (int t = 0; t < 5; ++t) {
    const CISGuidBase g(static_cast<EObjectType>(t));
    EXPECT_EQ(Of(g), want[static_cast<size_t>(t)]) << t;
    EXPECT_EQ(g.IsValidGuid(), t == 4) << t;
  }
  EXPECT_TRUE(CISGuidBase(EObjectType_Empty).IsEmpty());
  EXPECT_TRUE(CISGuidBase(EObjectType_Invalid).IsInvalidGuid());
  EXPECT_TRUE(CISGuidBase(EObjectType_Wildcard).IsWildcardGuid());
  EXPECT_TRUE(CISGuidBase(EObjectType_NoValue).IsNoValueGuid());
  EXPECT_TRUE(CISGuidBase(EObjectType_Summarypath).IsSummarypathGuid());
  CAssertProbe probe;
  // A type outside the table gives one report and an empty value.
  const CISGuidBase bad(static_cast<EObjectType>(9));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_TRUE(bad.IsEmpty());
}

TEST(Guid, TextForms) {
  const CISGuidBase g = FromBytes(Seq(16));
  char buf[64];
  EXPECT_STREQ(g.GuidToString(buf, 64, 0), "{00010203-0405-0607-0809-0A0B0C0D0E0F}");
  EXPECT_STREQ(g.GuidToString(buf, 64, 1), "00010203-0405-0607-0809-0A0B0C0D0E0F");
  EXPECT_STREQ(g.GuidToString(buf, 64, 2), "000102030405060708090A0B0C0D0E0F");
  // Mode 7 gives the same plain digits as mode 2, and 33 is the exact fit: 32 digits plus the NUL.
  EXPECT_STREQ(g.GuidToString(buf, 33, 7), "000102030405060708090A0B0C0D0E0F");
  EXPECT_STREQ(g.GuidToString(buf, 39, 0), "{00010203-0405-0607-0809-0A0B0C0D0E0F}");
  // One byte short of the 39 needed: the returned pointer gives an empty string, while buf keeps
  // the first 37 characters without the closing brace.
  const char *r = g.GuidToString(buf, 38, 0);
  EXPECT_STREQ(r, "");
  EXPECT_EQ(std::strlen(buf), 37u);
  EXPECT_EQ(std::string(buf), "{00010203-0405-0607-0809-0A0B0C0D0E0F");
  WCHAR w[39];
  EXPECT_EQ(std::wstring(g.GuidToString(w, 39, 0)), L"{00010203-0405-0607-0809-0A0B0C0D0E0F}");
  CISGuid own(g);
  EXPECT_STREQ(own.GuidToString(1), "00010203-0405-0607-0809-0A0B0C0D0E0F");
  EXPECT_EQ(std::wstring(own.GuidToStringWide(2)), L"000102030405060708090A0B0C0D0E0F");
}

TEST(Guid, Parse) {
  const Bytes want = Seq(16);
  struct Case {
    const char *text;
    bool ok;
  };
  // Hyphens may stand between any two bytes, a brace may lack its partner, and text after the 32nd
  // digit is ignored. A hyphen inside a byte, as in 0-9, a leading space or only 30 digits fail.
  const std::vector<Case> cases = {
      {"{00010203-0405-0607-0809-0a0b0c0d0e0f}", true}, {"000102030405060708090A0B0C0D0E0F", true},
      {"00-0102-03040506070809-0A0B0C0D0E0F}", true},   {"000102030405060708090A0B0C0D0E0F1", true},
      {"0001020304050607080-90A0B0C0D0E0F", false},     {"000102030405060708090A0B0C0D0E", false},
      {" 000102030405060708090A0B0C0D0E0F", false},
  };
  for (const auto &c : cases) {
    // The 0x33 filling proves that a failed parse clears the value instead of leaving the old one.
    CISGuidBase g = FromBytes(Bytes(16, 0x33));
    EXPECT_EQ(g.StringToGuid(c.text), c.ok) << c.text;
    EXPECT_EQ(Of(g), c.ok ? want : Bytes(16, 0)) << c.text;
  }
  CISGuidBase w;
  EXPECT_TRUE(w.StringToGuid(L"{00010203-0405-0607-0809-0A0B0C0D0E0F}"));
  EXPECT_EQ(Of(w), want);
  CAssertProbe probe;
  char text[40];
  CISGuidBase(EObjectType_Wildcard).GuidToString(text, 40, 0);
  EXPECT_TRUE(w.StringToGuid(text));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_TRUE(w.IsWildcardGuid());
}

TEST(Guid, PathName) {
  char buf[40];
  EXPECT_STREQ(CISGuidBase().GuidToPathname(buf, 40), "00000000000000000000000000");
  EXPECT_STREQ(FromBytes(Seq(16)).GuidToPathname(buf, 40), "G0JBSCKL8FU30W2ACFBH7KP880");
  EXPECT_STREQ(FromBytes(Seq(16)).GuidToPathname(buf, 10), "G0JBSCKL8");
  std::strcpy(buf, "keep");
  CAssertProbe probe;
  // Room for the NUL alone gives a report and leaves the buffer as it was, unlike the size of 10
  // above, which cuts to 9 characters.
  FromBytes(Seq(16)).GuidToPathname(buf, 1);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_STREQ(buf, "keep");
}

TEST(Guid, ArithmeticAndMatching) {
  CISGuidBase a, b;
  a.SetLow(~0ULL);
  a.SetHigh(5);
  b.SetLow(1);
  b.SetHigh(7);
  // The low halves wrap to 0 and no carry reaches the high half, so 5 + 7 stays 12. The sum is
  // also stored in a itself.
  const CISGuidBase r = a.AddGuid(b);
  EXPECT_EQ(r.GetLow(), 0u);
  EXPECT_EQ(r.GetHigh(), 12u);
  EXPECT_EQ(a.GetLow(), 0u);

  const CISGuidBase g = FromBytes(Pseudo(16, 1));
  EXPECT_EQ(static_cast<uint32_t>(g.GetAsIntegerSummary()), g.GetWord(0) + g.GetWord(1) + g.GetWord(2) + g.GetWord(3));
  EXPECT_TRUE(g.MatchGuid(g));
  EXPECT_TRUE(g.MatchGuid(CISGuidBase(EObjectType_Wildcard)));
  EXPECT_FALSE(g.MatchGuid(FromBytes(Pseudo(16, 2))));
  CAssertProbe probe;
  EXPECT_FALSE(g.MatchGuid(CISGuidBase(EObjectType_NoValue)));
  EXPECT_EQ(probe.Count(), 1);
  // The invalid value as a pattern matches, yet is reported; the probe's count goes on from the
  // line before.
  EXPECT_TRUE(g.MatchGuid(CISGuidBase(EObjectType_Invalid)));
  EXPECT_EQ(probe.Count(), 2);

  const CISGuidBase list[3] = {FromBytes(Pseudo(16, 3)), g, g};
  // Of two equal entries the first index wins; with a count of 1 only entry 0 is searched.
  EXPECT_EQ(CISGuidBase::GetGuidInListIndex(3, list, g), 1);
  EXPECT_EQ(CISGuidBase::GetGuidInListIndex(1, list, g), -1);
  EXPECT_EQ(CISGuidBase::GetHexIndex('f'), 15);
  EXPECT_EQ(CISGuidBase::GetHexIndex('G'), -1);
}

TEST(Guid, CreatedGuidsAreValidAndDistinct) {
  CFakeClock clock;  // a frozen clock: the sequence counter keeps values apart
  clock.SetTime(1700000000);
  clock.SetTickMs(5000);
  std::set<std::pair<uint64_t, uint64_t>> seen;
  for (int i = 0; i < 100000; ++i) {
    CISGuidBase g;
    g.CreateGuid();
    ASSERT_TRUE(g.IsValidGuid());
    seen.insert({g.GetLow(), g.GetHigh()});
  }
  EXPECT_EQ(seen.size(), 100000u);
  CISGuidBase g;
  g.CreateGuid();
  // After 100,000 earlier values word 0 is still the tick count and word 1 the low 32 bits of the
  // system time, so the counter has spilled into neither.
  EXPECT_EQ(g.GetWord(0), 5000u);
  __int64 now = 0;
  EXPECT_EQ(g.GetWord(1), static_cast<uint32_t>(__GetSystemTimeAsFileTime_OS(now)));
}

TEST(Guid, ClearingWipes) {
  CISGuidBase g = FromBytes(Pseudo(16, 4));
  EXPECT_TRUE(g.SecuredClear().IsEmpty());
  CISGuid t(FromBytes(Pseudo(16, 5)));
  // Text is made before Clear so that the last check would notice an old string being handed out
  // again.
  t.GuidToString(0);
  t.Clear();
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_STREQ(t.GuidToString(2), "00000000000000000000000000000000");
}

}  // namespace
