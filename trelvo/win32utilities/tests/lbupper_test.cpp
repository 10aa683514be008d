/*
 * Checks the case tables of CLBUpper, the character helpers for searching, comparing, matching and
 * copying, the converters between UTF-8 and wide text, and the tracer's category switch. The
 * tables and the process locale are shared by the whole binary, so a test that changes ms_bInitOK
 * or the locale puts it back before it ends. Reports are counted by a CAssertProbe, and the buffer
 * sizes given to the copying helpers include room for the NUL.
 */
#include "lbupper.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "defines.h"
#include "lbconvert.h"
#include "quiettracer.h"

namespace {

const char kLatin1[] = "abcABC\xE5\xE4\xF6\xC5\xC4\xD6";
const char kLatin1Upper[] = "ABCABC\xC5\xC4\xD6\xC5\xC4\xD6";
const char kUtf8[] = "abcABC\xC3\xA5\xC3\xA4\xC3\xB6\xC3\x85\xC3\x84\xC3\x96";
const char kUtf8Upper[] = "ABCABC\xC3\x85\xC3\x84\xC3\x96\xC3\x85\xC3\x84\xC3\x96";

TEST(CaseTables, Lookups) {
  CAssertProbe probe;
  EXPECT_EQ(CLBUpper::Upper('a'), 'A');
  // A char of 0xF6 can be negative, so the lookup must index by its unsigned value; the result is
  // cast for the same reason.
  EXPECT_EQ(UTF8(CLBUpper::Upper(char(0xF6))), 0xD6);
  // Its upper case in the wide table is 0x178, too large for a byte; the byte table answers 0x9F.
  EXPECT_EQ(CLBUpper::ms_chUpperTable[0xFF], 0x9F);
  // 0xF7 is the division sign, which has no case; the other bytes from 0xE0 to 0xFE lie 0x20 above
  // their capitals.
  EXPECT_EQ(CLBUpper::ms_chUpperTable[0xF7], 0xF7);
  for (int c = 0xE0; c <= 0xFE; ++c)
    if (c != 0xF7) {
      EXPECT_EQ(CLBUpper::ms_chUpperTable[c], c - 0x20) << c;
    }
  EXPECT_EQ(CLBUpper::UpperWChar(0xF6), WCHAR(0xD6));
  EXPECT_EQ(CLBUpper::UpperUTF8(0xF6), 0xD6);
  EXPECT_EQ(CLBUpper::LowerWChar(L'A'), L'a');
  EXPECT_EQ(CLBUpper::__UpperUTF8(0x3B1), 0x391);
  // Beyond the last code point, 0x10FFFF, the value comes back unchanged and unreported.
  EXPECT_EQ(CLBUpper::__UpperUTF8(0x13FFFF), 0x13FFFF);
  EXPECT_EQ(probe.Count(), 0);
}

TEST(CaseTables, ByteWhoseUpperCaseIsOutsideLatin1KeepsItsValue) {
  // Micro sign: its upper case is U+039C, which a byte cannot hold.
  EXPECT_EQ(CLBUpper::ms_chUpperTable[0xB5], 0xB5);
  EXPECT_EQ(CLBUpper::ms_wideUpperTable[0xB5], 0x39Cu);
  EXPECT_EQ(CLBUpper::ms_wideUpperTable[0xFF], 0x178u);
}

TEST(CaseTables, UseBeforeInitReportsAndAnswers) {
  CAssertProbe probe;
  CLBUpper::ms_bInitOK = false;
  const char up = CLBUpper::Upper('b');
  // Put back before the checks, since later tests use the same flag and would otherwise add
  // reports.
  CLBUpper::ms_bInitOK = true;
  EXPECT_EQ(up, 'B');
  EXPECT_EQ(probe.Count(), 1);
}

TEST(CaseTables, ProcessLocaleUntouchedAndIrrelevant) {
  // No setlocale call in this binary: the process locale is "C".
  EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
  EXPECT_EQ(CLBUpper::UpperWChar(0xF6), WCHAR(0xD6));
  EXPECT_EQ(CLBUpper::__UpperUTF8(0x3B1), 0x391);
  WCHAR out[4];
  CLBUpper::__UpperStr(out, L"\u00E5\u00E4\u00F6", 4);
  EXPECT_EQ(std::wstring(out), L"\u00C5\u00C4\u00D6");
  EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");

  // Rebuilding under another environment gives the same tables.
  std::vector<UTF8> before(CLBUpper::ms_chUpperTable, CLBUpper::ms_chUpperTable + 256);
  std::vector<uint32_t> wbefore(CLBUpper::ms_wideUpperTable, CLBUpper::ms_wideUpperTable + 256);
  setenv("LC_ALL", "C", 1);
  setenv("LANG", "C", 1);
  // Init refills the static arrays in place, which is why they were copied first; the variables
  // must be set before it to have any effect.
  CLBUpper::Init();
  EXPECT_EQ(before, std::vector<UTF8>(CLBUpper::ms_chUpperTable, CLBUpper::ms_chUpperTable + 256));
  EXPECT_EQ(wbefore, std::vector<uint32_t>(CLBUpper::ms_wideUpperTable, CLBUpper::ms_wideUpperTable + 256));
  EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
}

TEST(CaseTables, LaterSetlocaleChangesNothing) {
  // The tables are already built, so a new process locale must not reach them. It is set back to C
  // below because another test expects that name.
  setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(CLBUpper::ms_chUpperTable[0xE5], 0xC5);
  EXPECT_EQ(CLBUpper::__UpperUTF8(0x3B1), 0x391);
  setlocale(LC_ALL, "C");
  EXPECT_EQ(CLBUpper::__UpperUTF8(0x3B1), 0x391);
  EXPECT_EQ(CLBUpper::UpperWChar(0xE5), WCHAR(0xC5));
}

TEST(CaseTables, MemicmpOverLatin1AndUtf8) {
  // The lengths 13 and 19 take in the NUL after 12 Latin-1 bytes and 18 UTF-8 bytes.
  EXPECT_EQ(CLBUpper::memicmp(kLatin1, kLatin1Upper, 13), 0);
  EXPECT_EQ(CLBUpper::memicmp(U8(kUtf8), U8(kUtf8Upper), 19), 0);
  EXPECT_LT(CLBUpper::memicmp("abc", "abd", 3), 0);
  EXPECT_EQ(CLBUpper::memicmp("abc", "xyz", 0), 0);
}

TEST(CaseTables, UpperStrInAllForms) {
  UTF8 u[32];
  memset(u, 0x55, sizeof(u));
  EXPECT_EQ(CLBUpper::UpperStr(u, U8(kUtf8), 32), 18);
  const UTF8 expected[] = {0x41, 0x42, 0x43, 0x41, 0x42, 0x43, 0xC3, 0x85, 0xC3, 0x84,
                           0xC3, 0x96, 0xC3, 0x85, 0xC3, 0x84, 0xC3, 0x96, 0x00};
  EXPECT_EQ(memcmp(u, expected, sizeof(expected)), 0);
  char c[16];
  EXPECT_EQ(CLBUpper::UpperStr(c, kLatin1, 16), 12);
  EXPECT_STREQ(c, kLatin1Upper);
  WCHAR w[16];
  EXPECT_EQ(CLBUpper::__UpperStr(w, L"abcABC\u00E5\u00E4\u00F6\u00C5\u00C4\u00D6", 16), 12);
  EXPECT_EQ(std::wstring(w), L"ABCABC\u00C5\u00C4\u00D6\u00C5\u00C4\u00D6");
}

TEST(CaseTables, UpperStrNeverExceedsSize) {
  UTF8 u[8];
  memset(u, 0x55, sizeof(u));
  // "ab" + two 2-byte letters: the second does not fit in 6 bytes with the NUL.
  CLBUpper::UpperStr(u, U8("ab\xC3\xA5\xC3\xA4"), 6);
  // Two letters, one two-byte letter and the NUL take 5 bytes; 7 would be needed with the last
  // letter. Index 5 keeps its 0x55, so spare room is not cleared.
  const UTF8 expected[] = {'A', 'B', 0xC3, 0x85, 0x00, 0x55, 0x55};
  EXPECT_EQ(memcmp(u, expected, sizeof(expected)), 0);
  char c[4];
  c[3] = 0x55;
  EXPECT_EQ(CLBUpper::UpperStr(c, "abcdef", 3), 2);
  EXPECT_STREQ(c, "AB");
}

TEST(CharHelpers, SeparatorSortsFirst) {
  // Plain byte order would put the blank (0x20) before the backslash (0x5C); this comparison puts
  // the separator first.
  EXPECT_LT(__memicmp(U8("ab\\"), U8("ab "), 4), 0);
  EXPECT_EQ(__memicmp(U8("AB\xC3\xA5"), U8("ab\xC3\x85"), 5), 0);
}

TEST(CharHelpers, CharSizeAndValue) {
  CAssertProbe probe;
  int cp = 0;
  EXPECT_EQ(UTF8_GETCHAR(U8("\xC3\xA5"), nullptr, cp), 2);
  EXPECT_EQ(cp, 0xE5);
  EXPECT_EQ(UTF8_GETCHAR(U8("\xF0\x9F\x98\x80"), nullptr, cp), 4);
  EXPECT_EQ(cp, 0x1F600);
  EXPECT_EQ(probe.Count(), 0);
  // A continuation byte on its own counts as one byte with its own value and is reported.
  EXPECT_EQ(UTF8_GETCHAR(U8("\x80"), nullptr, cp), 1);
  EXPECT_EQ(cp, 0x80);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(probe.LastFunction(), "int UTF8_CHARSIZE(UTF8)");
}

TEST(CharHelpers, LeadByteBeforeTheEndNeverReadsPast) {
  CAssertProbe probe;
  // Exactly sized heap copies so that ASan sees any read past the NUL.
  const char* cases[] = {"a\xC3", "\xE2\x82", "\xF0\x9F\x98"};
  for (const char* c : cases) {
    // The length includes the NUL, and the heap block ends right after it. The calls below matter
    // for what they read, so up and cpy are not compared with anything.
    const size_t n = strlen(c) + 1;
    std::vector<UTF8> buf(c, c + n);
    UTF8* p = new UTF8[n];
    memcpy(p, buf.data(), n);
    EXPECT_EQ(__memicmp(p, p, int(n)), 0);
    EXPECT_EQ(__stricmp(p, p), 0);
    EXPECT_EQ(__stristr(p, U8("zz")), nullptr);
    EXPECT_FALSE(__WCMatch(p, U8("x*")));
    UTF8 up[16];
    CLBUpper::UpperStr(up, p, 16);
    char cpy[16];
    __strcpy(false, cpy, 16, p);
    delete[] p;
  }
  EXPECT_GT(probe.Count(), 0);
  // A bounded walk stops at the range end.
  const UTF8 range[] = {'a', 0xC3};
  // No NUL follows the range, so the length is the sole limit on the walk.
  EXPECT_EQ(__memchr(range, 0xE5, 2), nullptr);
}

TEST(CharHelpers, Searches) {
  const UTF8* t = U8("abcDEF");
  EXPECT_EQ(__stristr(t, U8("")), t);
  EXPECT_EQ(__stristr(t, U8("cde")), t + 2);
  EXPECT_EQ(__stristr(t, U8("abcDEFg")), nullptr);
  EXPECT_STREQ(__stristr("abcDEF", "Def"), "DEF");
  EXPECT_EQ(__stristr("ab", "abc"), nullptr);
  const wchar_t* wt = L"x\u00E5\u00E4";
  EXPECT_EQ(__stristr(wt, L"\u00C5\u00C4"), wt + 1);
  const UTF8* u = U8("\xC3\xA5");
  // 0xA5 is the second byte of the letter. A byte-wise search would find it at index 1, but this
  // one steps by whole code points.
  EXPECT_EQ(__strstr(const_cast<UTF8*>(u), U8("\xA5")), nullptr);
  EXPECT_EQ(__strstr(u, U8("\xC3\xA5")), u);
  const UTF8* s = U8("a\xC3\xA5z\xC3\xA5");
  EXPECT_EQ(__memchr(s, 0xE5, 6), s + 1);
  EXPECT_EQ(__memchr(s, 'z', 6), s + 3);
  CAssertProbe probe;
  EXPECT_EQ(__strrchr(s, 0xE5), s + 4);
  EXPECT_EQ(probe.Count(), 1);  // a non-ASCII search is unexpected
  EXPECT_EQ(__strrchr(s, 'a'), s);
}

TEST(CharHelpers, MemistrWithNulEndedFindMatchesOnlyAtTheEnd) {
  const UTF8* t = U8("abcXabc");
  const UTF8* end = t + 7;
  EXPECT_EQ(__memistr(t, end, U8("ABC"), 3), t);
  // A length of 4 includes the find's NUL, so the match has to end the text: the first abc is
  // followed by X and is passed over.
  EXPECT_EQ(__memistr(t, end, U8("ABC"), 4), t + 4);
  EXPECT_EQ(__memistr(t, end, U8("ABX"), 4), nullptr);
  EXPECT_EQ(__memistr(t, t + 1, U8("abc"), 3), nullptr);
}

TEST(CharHelpers, Wildcards) {
  struct Row {
    const char* text;
    const char* pattern;
    bool match;
  } rows[] = {{"", "*", true},        {"", "?", false},     {"abc", "A?C", true},   {"abc", "a*", true},
              {"abc", "*c", true},    {"abc", "*b", false}, {"abc", "a*b*c", true}, {"\xC3\xA5x", "\xC3\x85?", true},
              {"abc", "abcd", false}, {"abc", "ab", false}};
  for (const Row& r : rows) EXPECT_EQ(__WCMatch(U8(r.text), U8(r.pattern)), r.match) << r.text << " " << r.pattern;
}

TEST(CharHelpers, BarsAndBadUtf8) {
  // '|' takes any run without '\\', a final '|' any non-empty rest; a bad byte is one code point.
  struct Row {
    const char* text;
    const char* pattern;
    bool match;
    // One report for a whole call, however many bad bytes it meets: three 0x80 bytes still give 1.
    int reports;
  } rows[] = {{"a\\b", "a|b", false, 0},
              {"a\\b", "a*b", true, 0},
              {"ab\\c", "|\\|", true, 0},
              {"ab", "||||b", true, 0},
              {"ab", "a||||", true, 0},
              {"a", "a||", false, 0},
              {"a\\", "a|\\|", false, 0},
              {"x\\y\\z", "|\\|\\|", true, 0},
              {"x\\y\\z", "||\\z", false, 0},
              {"x\\y\\z", "|*|z", true, 0},
              {"\x80"
               "a",
               "?a", true, 1},
              {"a\xC3", "a?", true, 1},
              {"\x80\x80\x80", "|*|", true, 1},
              {"\x80\x80\\\x80", "|\\\x80", true, 1},
              {"\x80\x80\\\x80", "||\x80", false, 1},
              {"\xED\xA0\x80", "?", true, 1},
              {"ab", "a\x80", false, 1},
              {"\x80\x80", "\x80\x80|", false, 1}};
  for (const Row& r : rows) {
    CAssertProbe probe;
    const UTF8* t = U8(r.text);
    const UTF8* p = U8(r.pattern);
    EXPECT_EQ(__WildcardMatchRange(t, t + strlen(r.text), p, p + strlen(r.pattern), true), r.match)
        << r.text << " " << r.pattern;
    EXPECT_EQ(probe.Count(), r.reports) << r.text << " " << r.pattern;
  }
}

TEST(CharHelpers, ManyStarsDoNotBacktrackForever) {
  // Chains that nearly match: backtracking takes about C(text, stars) steps, the
  // match at most (text + 1) x (pattern + 1). The small case comes first so that
  // backtracking is caught by its count before the large ones could run for ages.
  struct Case {
    std::string text, pattern;
    bool bar, match;
  };
  // With "*a", 8 and "*b" this builds eight times *a and then *b.
  auto chain = [](const char* unit, int count, const std::string& last) {
    std::string s;
    for (int i = 0; i < count; ++i) s += unit;
    return s + last;
  };
  const Case cases[] = {{std::string(30, 'a'), chain("*a", 8, "*b"), false, false},
                        {std::string(300, 'a'), chain("*a", 40, "*b"), false, false},
                        {std::string(300, 'a'), chain("|a", 40, "|b"), true, false},
                        {std::string(300, 'a') + "b", chain("*a", 40, "*b"), false, true},
                        {std::string(2000, 'a'), chain("*a", 1000, ""), false, true},
                        {std::string(20000, 'a'), chain("*a", 500, "*b"), false, false},
                        {chain("\x80", 666, ""), chain("|", 1, chain("*", 1, chain("|", 300, "x"))), true, false}};
  for (const Case& c : cases) {
    CAssertProbe probe;
    const UTF8* t = U8(c.text.c_str());
    const UTF8* p = U8(c.pattern.c_str());
    const SWildcardResult r = __WildcardMatchCounted(t, t + c.text.size(), p, p + c.pattern.size(), c.bar);
    // For the first case this is 31 x 19 = 589 steps, where trying the ways to place 8 stars on 30
    // letters would take about C(30, 8) = 5852925.
    const uint64_t bound = uint64_t(c.text.size() + 1) * (c.pattern.size() + 1);
    // ASSERT leaves the test at the first case over the bound, before the larger texts are tried.
    ASSERT_LE(r.nSteps, bound) << c.text.size() << " x " << c.pattern.size();
    EXPECT_EQ(r.bMatch, c.match) << c.text.size() << " x " << c.pattern.size();
    EXPECT_LE(probe.Count(), 1);
  }
}

TEST(CharHelpers, CopyFromUtf8) {
  CAssertProbe probe;
  char dst[10];
  memset(dst, 0x55, sizeof(dst));
  // The literal is split because b is a hex digit and would be read as part of the escape. U+03A9
  // has no Latin-1 byte and becomes 0x5F with one report.
  __strcpy(false, dst, 8,
           U8("a\xCE\xA9"
              "b"));
  const char expected[] = {0x61, 0x5F, 0x62, 0x00, 0x55};
  EXPECT_EQ(memcmp(dst, expected, 5), 0);
  EXPECT_EQ(probe.Count(), 1);
  memset(dst, 0x55, sizeof(dst));
  __strcpy(true, dst, 3, U8("abcd"));
  EXPECT_STREQ(dst, "ab");
  EXPECT_EQ(dst[3], 0x55);
  memset(dst, 0x55, sizeof(dst));
  // The size counts target bytes: a two-byte letter shrinks to one, so two letters and the NUL
  // fill 3.
  __strcpy(false, dst, 3, U8("\xC3\xA5\xC3\xA4\xC3\xB6"));
  EXPECT_EQ(UTF8(dst[0]), 0xE5);
  EXPECT_EQ(UTF8(dst[1]), 0xE4);
  EXPECT_EQ(dst[2], 0);
  EXPECT_EQ(dst[3], 0x55);
}

TEST(CharHelpers, ConvertToUtf8SmallSize) {
  CAssertProbe probe;
  UTF8 dst[4];
  // A size of 4 is reported even though the letter fits. The two letters below need 4 bytes plus
  // the NUL, so that call fails with -1 and adds two reports.
  EXPECT_EQ(ConvertToUTF8(dst, 4, L"a"), 1);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(ConvertToUTF8(dst, 4, L"\u00E5\u00E4"), -1);
  EXPECT_EQ(probe.Count(), 3);
}

TEST(Converters, StrictStandIn) {
  WCHAR w[8];
  // Failure is a return of 0 with the cause in GetLastError: 1113 here for malformed input, 122
  // below for too little room.
  EXPECT_EQ(utf8ToWchar(w, 8, "a\xC3"), 0);
  EXPECT_EQ(GetLastError(), 1113u);
  EXPECT_EQ(utf8ToWchar(w, 8, "\xED\xA0\x80"), 0);
  EXPECT_EQ(GetLastError(), 1113u);
  EXPECT_EQ(utf8ToWchar(w, 8, "\xC0\x80"), 0);  // overlong
  EXPECT_EQ(GetLastError(), 1113u);
  // The text needs 4 units with its NUL: 2 fail, and 4 below are just enough.
  EXPECT_EQ(utf8ToWchar(w, 2, "abc"), 0);
  EXPECT_EQ(GetLastError(), 122u);
  EXPECT_NE(utf8ToWchar(w, 4, "abc"), 0);
  EXPECT_EQ(std::wstring(w), L"abc");
  EXPECT_NE(utf8ToWchar(w, 8, "\xF0\x9F\x98\x80"), 0);
  // A single WCHAR holds the whole code point, with no surrogate pair.
  EXPECT_EQ(w[0], WCHAR(0x1F600));
  char u[8];
  const WCHAR big[] = {WCHAR(0x110000), 0};
  EXPECT_EQ(wcharToUTF8(u, 8, big), 0);
  EXPECT_EQ(GetLastError(), 1113u);
  EXPECT_EQ(wcharToUTF8(u, 2, L"\u00E5"), 0);
  EXPECT_EQ(GetLastError(), 122u);
  EXPECT_NE(wcharToUTF8(u, 3, L"\u00E5"), 0);
  EXPECT_STREQ(u, "\xC3\xA5");
}

TEST(Converters, UpperOfSurrogateTracesAndKeepsValue) {
  CAssertProbe probe;
  CQuietTracer quiet;
  EXPECT_EQ(CLBUpper::__UpperUTF8(0xD800), 0xD800);
  // rfind with position 0 tests for a prefix, so what the assertion prints after it may vary.
  EXPECT_EQ(quiet.Output().rfind("No translation for UTF8 0000D800****** Assertion failure", 0), 0u) << quiet.Output();
  EXPECT_EQ(probe.Count(), 1);
}

TEST(Trace, DisabledCategoryReadsNoArguments) {
  CQuietTracer quiet;
  // Address 1 cannot be read, so formatting it would crash: a disabled category must return before
  // it touches the arguments.
  Tracer(0x1, "%s", reinterpret_cast<const char*>(1));
  TracerG(0x1, "%s", reinterpret_cast<const char*>(1));
  Tracer(0x80000000u, "x%d", 1);
  EXPECT_EQ(quiet.Output(), "x1");
}

}  // namespace
