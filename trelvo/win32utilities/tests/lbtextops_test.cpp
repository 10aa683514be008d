/*
 * Checks what CLBText does with plain text: replacing, searching, comparing, appending, trimming,
 * copying out, parsing and inserting. Many tests run the same case on texts built from char, wide
 * and UTF-8 input, because a text can hold several of these forms and the results must agree.
 * Contents are mostly compared through Utf8Of, as UTF-8 bytes. Where bad input must be reported, a
 * CAssertProbe has to be in scope before the call, as it counts the reports.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "assertprobe.h"
#include "fakeguid.h"
#include "lbtext.h"
#include "lbupper.h"

namespace {

typedef CLBText::CTextItem Item;

// Twelve letters in 18 bytes: six of one byte, then six of two, so the last letter starts at byte
// 16.
const UTF8* const kUtf8 = U8("abcABC\xC3\xA5\xC3\xA4\xC3\xB6\xC3\x85\xC3\x84\xC3\x96");
const UTF8* const kUtf8Upper = U8("ABCABC\xC3\x85\xC3\x84\xC3\x96\xC3\x85\xC3\x84\xC3\x96");
const WCHAR* const kWide = L"abcABC\u00E5\u00E4\u00F6\u00C5\u00C4\u00D6";
const WCHAR* const kWideUpper = L"ABCABC\u00C5\u00C4\u00D6\u00C5\u00C4\u00D6";

// Copies the bytes into a std::string before the local copy goes away. The buffer must not be
// null, as std::string cannot be built from a null pointer.
std::string Utf8Of(const CLBText& t) {
  CLBText c(t);
  return reinterpret_cast<const char*>(c.BufferUTF8Const());
}

TEST(TextReplace, AllForms) {
  const char* expected[] = {"AzzzCABCABC", "AzzzCAzzzCABC", "AzzzCAzzzCAzzzC"};
  for (int count = 1; count <= 3; ++count) {
    const CLBText find("B"), with("zzz");
    CLBText a("ABCABCABC");
    a.replace(find, with, count);
    EXPECT_EQ(Utf8Of(a), expected[count - 1]);
    EXPECT_EQ(Utf8Of(find), "B");
    EXPECT_EQ(Utf8Of(with), "zzz");
    for (int lengths = 0; lengths < 2; ++lengths) {
      const int fl = lengths ? -1 : 1, wl = lengths ? -1 : 3;
      CLBText c("ABCABCABC");
      c.replaceChar("B", "zzz", count, fl, wl);
      EXPECT_EQ(Utf8Of(c), expected[count - 1]);
      EXPECT_TRUE(c.HasChar());
      CLBText w(L"ABCABCABC");
      w.replaceWide(L"B", L"zzz", count, fl, wl);
      EXPECT_EQ(Utf8Of(w), expected[count - 1]);
      CLBText u(U8("ABCABCABC"));
      u.replaceUTF8(U8("B"), U8("zzz"), count, fl, wl);
      EXPECT_EQ(Utf8Of(u), expected[count - 1]);
      EXPECT_FALSE(u.HasWide());
    }
  }
}

TEST(TextReplace, EmptyFindInsertsAtResumePoints) {
  CLBText a(U8("ab"));
  // An empty find matches where the search resumes, which is right after the text just put in. The
  // three dashes thus pile up before the a instead of spreading between the letters.
  a.replaceUTF8(U8(""), U8("-"), 3, -1, -1);
  EXPECT_EQ(Utf8Of(a), "---ab");
}

TEST(TextReplace, SharedTextIsNotChanged) {
  CLBText a("ABCABC"), b(a);
  // The count of 5 is a ceiling; two matches are found. As b may share its text with a, the change
  // needs a text of its own.
  a.replace(CLBText("B"), CLBText("xx"), 5);
  EXPECT_EQ(Utf8Of(a), "AxxCAxxC");
  EXPECT_EQ(Utf8Of(b), "ABCABC");
}

TEST(TextReplace, GrowsOverManyReplacements) {
  std::string s(200, 'a');
  CLBText a(s.c_str());
  a.replaceChar("a", "bbbb", 1000, -1, -1);
  EXPECT_EQ(a.lengthChar(), 800);
  EXPECT_TRUE(a.GetItem()->isOk());
  std::wstring w(200, L'a');
  CLBText b(w.c_str());
  b.replaceWide(L"a", L"\u00E5\u00E5\u00E5", 1000, -1, -1);
  EXPECT_EQ(b.lengthWide(), 600);
  EXPECT_TRUE(b.GetItem()->isOk());
}

TEST(TextReplace, StatedFindLengthBeyondTheTextChangesNothing) {
  CLBText a("AB");
  // A find length of 5 cannot fit in a text of two letters. The literal has two bytes with its
  // NUL, so comparing by the stated length would read past it.
  a.replaceChar("B", "zzz", 1, 5, 3);
  EXPECT_EQ(Utf8Of(a), "AB");
}

TEST(TextSearch, PosInWideAndUtf8Forms) {
  CLBText wide(kUtf8);
  wide.__CreateCompatibleWide();
  CLBText utf8only(kUtf8);
  for (const CLBText* t : {&wide, &utf8only}) {
    EXPECT_EQ(t->pos('A'), 3);
    EXPECT_EQ(t->pos('m'), -1);
    EXPECT_EQ(t->pos('A', 3), 3);
    EXPECT_EQ(t->pos('A', 4), -1);
    EXPECT_EQ(t->pos('m', 3), -1);
    EXPECT_EQ(t->pos('a', -5), 0);  // a negative start counts as 0
    EXPECT_EQ(t->posReverse('A'), 3);
    EXPECT_EQ(t->posReverse('b', 0), -1);
  }
  // Searching must not create a wide form as a side effect.
  EXPECT_FALSE(utf8only.HasWide());
  CLBText c("abcabc");
  EXPECT_EQ(c.pos('c', 3), 5);
  EXPECT_EQ(c.posReverse('a'), 3);
  EXPECT_EQ(c.posReverse('a', 2), 0);
}

TEST(TextSearch, Substrings) {
  CLBText t(kUtf8);
  EXPECT_EQ(Utf8Of(t.substringUTF8(3, 3)), "ABC");
  EXPECT_EQ(Utf8Of(t.substringWide(3, 3)), "ABC");
  EXPECT_EQ(Utf8Of(CLBText(kUtf8).substringUTF8(16, 100)), "\xC3\x96");
  CAssertProbe probe;
  // A negative start, a start beyond the 18 bytes and a negative length give an empty text and one
  // report apiece.
  EXPECT_TRUE(CLBText(kUtf8).substringUTF8(-1, 2).isEmpty());
  EXPECT_TRUE(CLBText(kUtf8).substringUTF8(19, 2).isEmpty());
  EXPECT_TRUE(CLBText(kUtf8).substringWide(2, -1).isEmpty());
  EXPECT_EQ(probe.Count(), 3);
  // Start inside a code point moves back to its lead byte.
  EXPECT_EQ(Utf8Of(CLBText(kUtf8).substringUTF8(7, 2)), "\xC3\xA5");
  // Byte 7 is the second byte of the letter at 6 and 7; the step back succeeds but is still
  // reported.
  EXPECT_EQ(probe.Count(), 4);
}

TEST(TextCompare, CaseInsensitiveInAllForms) {
  CLBText c1(kWide), c2(kWideUpper);
  c1.__CreateCompatibleChar();
  c2.__CreateCompatibleChar();
  CLBText c1c(c1.BufferCharConst()), c2c(c2.BufferCharConst());
  EXPECT_EQ(c1c.compareIcase(c2c), 0);
  EXPECT_EQ(CLBText(kUtf8).compareIcase(CLBText(kUtf8Upper)), 0);
  EXPECT_EQ(CLBText(kWide).compareIcase(CLBText(kWideUpper)), 0);
  EXPECT_EQ(CLBText(kUtf8).compareIcase(CLBText(kWideUpper)), 0);
  EXPECT_TRUE(CLBText(kUtf8).isEqualIcase(CLBText(kWideUpper)));
  EXPECT_NE(CLBText(kUtf8).compareIcase(CLBText("abcabc")), 0);
  EXPECT_NE(CLBText(kWide).compareIcase(CLBText(L"abcabc")), 0);
}

TEST(TextCompare, ExactOrderAndOperators) {
  EXPECT_GT(CLBText("abcdef").compare(CLBText("abcdee")), 0);
  EXPECT_LT(CLBText("abcdef").compare(CLBText("abcdeg")), 0);
  EXPECT_EQ(CLBText("abcdef").compare(CLBText("abcdef")), 0);
  EXPECT_TRUE(CLBText("abcdef").isEqual(CLBText(U8("abcdef"))));
  EXPECT_TRUE(CLBText(L"abcdef").isEqual(CLBText(U8("abcdef"))));
  const CLBText a("a"), a2("a"), b("b");
  EXPECT_TRUE(a == a2);
  EXPECT_TRUE(a <= a2);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(b > a);
  EXPECT_TRUE(b >= a);
  EXPECT_EQ(a - a2, 0);
  EXPECT_LT(a - b, 0);
}

TEST(TextAppend, FormsAndOperators) {
  CLBText u(U8("ab"));
  u.append(CLBText(L"\u00E5"));
  EXPECT_EQ(Utf8Of(u), "ab\xC3\xA5");
  CLBText w(L"ab");
  w.append(CLBText("cd"));
  EXPECT_EQ(Utf8Of(w), "abcd");
  EXPECT_TRUE(w.HasWide());
  CLBText c("ab");
  // U+03A9 lies above 0xFF and fits no single Latin-1 byte, so the result has to use a form that
  // can hold it.
  c.append(CLBText(L"\u03A9"));
  EXPECT_EQ(Utf8Of(c), "ab\xCE\xA9");
  CLBText e;
  e.append("xy");
  EXPECT_EQ(Utf8Of(e), "xy");
  e.append(static_cast<const char*>(nullptr));
  e.append("");
  EXPECT_EQ(Utf8Of(e), "xy");
  CLBText self("ab");
  // Source and target are the same object: growing the buffer must not lose the bytes still to be
  // copied.
  self.append(self);
  EXPECT_EQ(Utf8Of(self), "abab");
  const CLBText x("x"), y(L"y");
  const CLBText z = x + y;
  EXPECT_EQ(Utf8Of(z), "xy");
  EXPECT_EQ(Utf8Of(x), "x");
}

TEST(TextAppend, Guid) {
  CLBText a("a");
  a += CFakeGuid();
  EXPECT_EQ(Utf8Of(a), "a{F4BA340A-8012-ABEE-072D-C60116662DB4}");
  CLBText b;
  b.append(CFakeGuid());
  EXPECT_EQ(Utf8Of(b), "{F4BA340A-8012-ABEE-072D-C60116662DB4}");
}

TEST(TextTrim, WhiteSpace) {
  struct Row {
    const char *in, *out;
  } rows[] = {{"  ab  ", "ab"}, {"   ", ""}, {"", ""}, {"\t a b \r\n", "a b"}};
  for (const Row& r : rows) {
    CLBText t(r.in);
    t.TruncateLeadingEndingWhiteChars();
    EXPECT_EQ(Utf8Of(t), r.out) << r.in;
  }
}

TEST(TextCopyOut, Cleared) {
  unsigned char buf[6];
  memset(buf, 0x55, sizeof(buf));
  // The size counts the NUL. Two letters leave two bytes to clear, and the 0x55 at index 4 shows
  // that nothing is written beyond.
  CLBText("as").GetStringCleared(buf, 4);
  const unsigned char e1[] = {0x61, 0x73, 0, 0, 0x55};
  EXPECT_EQ(memcmp(buf, e1, 5), 0);
  memset(buf, 0x55, sizeof(buf));
  CLBText("abcdef").GetStringCleared(buf, 4);
  const unsigned char e2[] = {0x61, 0x62, 0x63, 0, 0x55};
  EXPECT_EQ(memcmp(buf, e2, 5), 0);
  WCHAR w[5];
  for (WCHAR& c : w) c = 0x55;
  // The size is in bytes for wide text too, so this leaves room for three letters and the NUL.
  CLBText(L"abcdef").GetStringCleared(w, 4 * sizeof(WCHAR));
  EXPECT_EQ(w[0], L'a');
  EXPECT_EQ(w[2], L'c');
  EXPECT_EQ(w[3], 0);
  EXPECT_EQ(w[4], WCHAR(0x55));
}

TEST(TextParse, DecodeParameterWithSeparatorList) {
  CLBText t(L"abc def#x");
  int i = 0;
  EXPECT_EQ(Utf8Of(t.DecodeParameter(" \t#", i)), "abc");
  EXPECT_EQ(i, 4);
  EXPECT_EQ(Utf8Of(t.DecodeParameter(" \t#", i)), "def");
  EXPECT_EQ(i, 8);
  EXPECT_EQ(Utf8Of(t.DecodeParameter(" \t#", i)), "x");
  // The index ends one past the text length of 9, as if a separator followed the last word.
  EXPECT_EQ(i, 10);
}

TEST(TextParse, QuotesToggle) {
  for (int form = 0; form < 3; ++form) {
    CLBText t = form == 0 ? CLBText("\"a b\" c") : form == 1 ? CLBText(L"\"a b\" c") : CLBText(U8("\"a b\" c"));
    int i = 0;
    EXPECT_EQ(Utf8Of(t.DecodeParameter(' ', i)), "a b") << form;
    EXPECT_EQ(Utf8Of(t.DecodeParameter(' ', i)), "c") << form;
  }
}

TEST(TextParse, DecodeLine) {
  for (int form = 0; form < 3; ++form) {
    const char* s = "a\r\n\r\n b \n";
    CLBText t = form == 0 ? CLBText(s) : form == 1 ? CLBText(L"a\r\n\r\n b \n") : CLBText(U8(s));
    int i = 0;
    EXPECT_EQ(Utf8Of(t.DecodeLine(i)), "a") << form;
    // The empty line is skipped and the leading blank dropped in each form, but the UTF-8 form
    // keeps the blank at the end of the line.
    EXPECT_EQ(Utf8Of(t.DecodeLine(i)), form == 2 ? "b " : "b") << form;
    EXPECT_EQ(Utf8Of(t.DecodeLine(i)), "") << form;
  }
}

TEST(TextNoForm, ReportsAndGivesEmpty) {
  CAssertProbe probe;
  // An item with no form set: the three calls below report once apiece and must not create a form.
  CLBText none(Item::New_Object_(0));
  int i = 0;
  EXPECT_TRUE(none.DecodeLine(i).isEmpty());
  EXPECT_TRUE(none.DecodeParameter(',', i).isEmpty());
  none.replace(CLBText("a"), CLBText("b"), 1);
  EXPECT_EQ(probe.Count(), 3);
  EXPECT_FALSE(none.HasChar() || none.HasUTF8() || none.HasWide());
  EXPECT_EQ(none.BufferWideConst(), nullptr);
}

TEST(TextInsert, InRangeAndOutside) {
  CLBText t(L"abef");
  t.Insert(2, CLBText("cd"));
  EXPECT_EQ(Utf8Of(t), "abcdef");
  t.Insert(6, CLBText("g"));
  t.Insert(0, CLBText(U8("_")));
  EXPECT_EQ(Utf8Of(t), "_abcdefg");
  CAssertProbe probe;
  t.Insert(100, CLBText("x"));
  t.Insert(-1, CLBText("x"));
  EXPECT_EQ(probe.Count(), 2);
  EXPECT_EQ(Utf8Of(t), "_abcdefg");
  CLBText shared(L"ab"), other(shared);
  shared.Insert(1, CLBText("X"));
  EXPECT_EQ(Utf8Of(shared), "aXb");
  EXPECT_EQ(Utf8Of(other), "ab");
}

TEST(TextMisc, EmailAndNumbers) {
  EXPECT_TRUE(CLBText("abc@def.com").isValidEmailAddr());
  // In turn: no @, nothing after it, no dot in the domain, nothing before the @, and a character
  // that is not accepted.
  for (const char* bad : {"abcdef", "abcde@", "abc@defg", "@abc.de", "?bc@de.com"})
    EXPECT_FALSE(CLBText(bad).isValidEmailAddr()) << bad;
  const CLBText n = CLBText::ToString(-12);
  // Asked before BufferWideConst is called, which could otherwise be what made the wide form.
  EXPECT_TRUE(n.HasWide());
  EXPECT_EQ(std::wstring(n.BufferWideConst()), L"-12");
}

}  // namespace
