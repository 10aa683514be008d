/*
 * Checks the conversion of 64-bit integers to and from base-36 text of fixed width, with the least
 * significant digit first. Pairs of numbers are written as two such groups without a separator, so
 * the reader relies on the width of 13 to split them. Parsing reports through a position where it
 * stopped, which the tests use to tell a full read from a bad character or a short text.
 */
#include "xpack.h"

#include <gtest/gtest.h>

#include <string>

#include "assertprobe.h"
#include "crypto_test_util.h"

using namespace cryptotest;

namespace {

TEST(XPack, WritesThirteenDigitsLeastSignificantFirst) {
  CXPack p;
  EXPECT_STREQ(p.ToString(0x0123456789ABCDEFLL), "F80V360G9FM00");
  EXPECT_STREQ(p.ToString(0LL), "0000000000000");
  // Negative numbers are written as their unsigned 64-bit pattern, so there is no sign character;
  // -1 becomes the digits of 2^64 - 1.
  EXPECT_STREQ(p.ToString(-1LL), "FSGS46211E5W3");
  const long long b = static_cast<long long>(0xFEDCBA9876543210ULL);
  EXPECT_STREQ(p.ToString(0x0123456789ABCDEFLL, b), "F80V360G9FM000KGX002LRYIV3");
  char out[8];
  // 35 is the highest single digit, Z, and the two remaining places are filled with zeros.
  EXPECT_EQ(CXPack::__ToString(out, 35LL, 3), 3);
  EXPECT_STREQ(out, "Z00");
}

TEST(XPack, ReadsBackInEitherCase) {
  long long v = 0;
  EXPECT_EQ(CXPack::__ToInt(v, "F80V360G9FM00"), 13);
  EXPECT_EQ(v, 0x0123456789ABCDEFLL);
  EXPECT_EQ(CXPack::__ToInt(v, "f80v360g9fm00"), 13);
  EXPECT_EQ(v, 0x0123456789ABCDEFLL);
  EXPECT_EQ(CXPack::__ToInt(v, "F80V360G9FM0"), 12);
  EXPECT_EQ(CXPack::__ToInt(v, "FSGS46211E5W3"), 13);
  EXPECT_EQ(v, -1);
  long long a = 0, b = 0;
  int pos = 0;
  EXPECT_TRUE(CXPack::ToInt(a, b, "F80V360G9FM000KGX002LRYIV3", pos));
  EXPECT_EQ(pos, 26);
  EXPECT_EQ(a, 0x0123456789ABCDEFLL);
  EXPECT_EQ(b, static_cast<long long>(0xFEDCBA9876543210ULL));
}

TEST(XPack, ForeignCharacterStopsTheParse) {
  long long v = 0;
  int pos = 0;
  EXPECT_FALSE(CXPack::ToInt(v, "F80V3-0G9FM00", pos));
  EXPECT_EQ(pos, 5);
  // Both start at 1, so the 0 found in b shows that it is cleared even though the parse already
  // fails in the first number.
  long long a = 1, b = 1;
  pos = 0;
  EXPECT_FALSE(CXPack::ToInt(a, b, "F80V3*0G9FM000KGX002LRYIV3", pos));
  EXPECT_EQ(b, 0);
  EXPECT_EQ(pos, 5);
  pos = 0;
  EXPECT_FALSE(CXPack::ToInt(a, b, "F80V360G9FM000KG", pos));
  // The first number takes 13 characters and the second has only 3 left, so the parse stops at 16.
  EXPECT_EQ(pos, 16);
  // Bytes of other characters are outside the alphabet too, and so is the end.
  for (const char *text : {"F80V3\xC3\x89"
                           "0G9FM00",
                           "F80V3\xB0"
                           "0G9FM00",
                           "F80V3"}) {
    pos = 0;
    EXPECT_FALSE(CXPack::ToInt(v, text, pos)) << text;
    EXPECT_EQ(pos, 5) << text;
  }
}

TEST(XPack, SelfCheckRunsWithoutReports) {
  CAssertProbe probe;
  CXPack::__InitStatic();
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_EQ(CXPack::ms_nLoopCount_FN64, 13);
  EXPECT_EQ(CXPack::ms_nLetterArrayFNSize, 36);
  // The last multiplier is 36^12, the weight of the thirteenth digit.
  EXPECT_EQ(CXPack::ms_i64MulArrayFN[12], 4738381338321616896LL);
}

TEST(XPack, RoundTripOfMasks) {
  CXPack p;
  for (int s = 0; s < 64; ++s) {
    // From s = 56 on, bit 63 is set and m is negative; below that its complement is. Each pass
    // therefore covers both signs.
    const long long m = static_cast<long long>(0xFFULL << s);
    std::string t = p.ToString(m, ~m);
    long long a = 0, b = 0;
    int pos = 0;
    EXPECT_TRUE(CXPack::ToInt(a, b, t.c_str(), pos));
    EXPECT_EQ(a, m);
    EXPECT_EQ(b, ~m);
  }
}

}  // namespace
