/*
 * Checks CLBText as a file path: taking it apart, joining components and GUIDs to it, giving its
 * file-name form, and matching it against wildcards. Paths with backslashes and with slashes are
 * both used, and most results are compared as UTF-8 bytes through Utf8Of. MatchWildcard takes its
 * text and pattern as pointer pairs, whose ends here exclude the NUL.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "assertprobe.h"
#include "fakeguid.h"
#include "lbtext.h"
#include "lbupper.h"

namespace {

std::string Utf8Of(const CLBText& t) {
  CLBText c(t);
  return reinterpret_cast<const char*>(c.BufferUTF8Const());
}

TEST(TextPath, FileNameAndDrive) {
  struct Row {
    const char *path, *name, *drive;
  } rows[] = {{"C:\\Windows\\system.123", "system.123", "C:\\"},
              {"\\\\Server\\Windows\\system.123", "system.123", "\\\\Server\\"},
              {"/usr/src/system.123", "system.123", "/usr/"}};
  for (const Row& r : rows) {
    EXPECT_EQ(Utf8Of(CLBText(r.path).GetFileNameOnly()), r.name);
    EXPECT_EQ(Utf8Of(CLBText(r.path).GetDrive()), r.drive);
    EXPECT_EQ(Utf8Of(CLBText(U8(r.path)).GetDrive()), r.drive);
  }
  EXPECT_EQ(Utf8Of(CLBText("plain").GetFileNameOnly()), "plain");
  CAssertProbe probe;
  // Without a separator there is no drive: the answer is empty and one report is made.
  EXPECT_TRUE(CLBText("nosep").GetDrive().isEmpty());
  EXPECT_EQ(probe.Count(), 1);
}

TEST(TextPath, AppendPath) {
  CLBText a(U8("C:\\ABC"));
  // Returns the new length: 6 + one separator + 3 = 10.
  EXPECT_EQ(a.AppendPath(U8("123"), false), 10);
  EXPECT_EQ(Utf8Of(a), "C:\\ABC\\123");
  CLBText b(U8("C:\\ABC\\"));
  b.AppendPath(U8("\\123"), true);
  EXPECT_EQ(Utf8Of(b), "C:\\ABC\\123\\");
  CLBText w(L"C:\\ABC");
  EXPECT_EQ(w.AppendPath(L"123", false), 10);
  EXPECT_EQ(Utf8Of(w), "C:\\ABC\\123");
  CLBText w2(L"C:\\ABC\\");
  // One separator stands at the joint though both sides bring one, and without the flag the ending
  // slash is dropped.
  w2.AppendPath(L"/123/", false);
  EXPECT_EQ(Utf8Of(w2), "C:\\ABC\\123");
  CLBText t("C:\\ABC");
  t.AppendPath(CLBText(L"x"), true);
  EXPECT_EQ(Utf8Of(t), "C:\\ABC\\x\\");
  CAssertProbe probe;
  CLBText e;
  e.AppendPath(U8("abc"), false);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(Utf8Of(e), "abc");
}

TEST(TextPath, GuidComponents) {
  const CFakeGuid g;
  CLBText a(U8("C:\\ABC"));
  a.AppendPath(g, false);
  EXPECT_EQ(Utf8Of(a), "C:\\ABC\\{F4BA340A-8012-ABEE-072D-C60116662DB4}");
  CLBText b(U8("C:\\ABC"));
  b.AppendPath(g, true);
  EXPECT_EQ(Utf8Of(b), "C:\\ABC\\{F4BA340A-8012-ABEE-072D-C60116662DB4}\\");
  CLBText t(U8("C:\\ABC"));
  t.AppendPathTree(g, 3);
  EXPECT_EQ(Utf8Of(t), "C:\\ABC\\0\\1\\5");
  CLBText z(U8("C:\\ABC"));
  z.AppendPathTree(g, 0);
  EXPECT_EQ(Utf8Of(z), "C:\\ABC");
  CLBText deep(U8("/r"));
  // A depth of 20 still gives eight levels, and their separator is a backslash even in a path with
  // slashes.
  deep.AppendPathTree(g, 20);
  EXPECT_EQ(Utf8Of(deep), "/r\\0\\1\\5\\M\\4\\1\\X\\J");
}

TEST(TextPath, SplitPath) {
  CLBText folder("x"), name("y");
  EXPECT_TRUE(CLBText("C:\\ABC\\DEF\\123").SplitPath(folder, name));
  EXPECT_EQ(Utf8Of(folder), "C:\\ABC\\DEF");
  EXPECT_EQ(Utf8Of(name), "123");
  EXPECT_TRUE(CLBText(U8("/ab/c\xC3\xA5")).SplitPath(folder, name));
  EXPECT_EQ(Utf8Of(folder), "/ab");
  EXPECT_EQ(Utf8Of(name), "c\xC3\xA5");
  // A failed split clears both results, which still hold the values of the split before.
  EXPECT_FALSE(CLBText("ABCDEF123").SplitPath(folder, name));
  EXPECT_TRUE(folder.isEmpty());
  EXPECT_TRUE(name.isEmpty());
  EXPECT_FALSE(CLBText("C:\\ABC\\").SplitPath(folder, name));
}

TEST(TextPath, FileNameFormRewritesOnlyThisText) {
  CLBText a(L"C:\\ABC\\123");
  CLBText b(a);
  // The slashes go into what this text gives as its file name; its wide form and the text b copied
  // from it must keep their backslashes.
  EXPECT_STREQ(reinterpret_cast<const char*>(a.BufferFileNameConst()), "C:/ABC/123");
  EXPECT_EQ(std::wstring(a.BufferWideConst()), L"C:\\ABC\\123");
  EXPECT_EQ(Utf8Of(b), "C:\\ABC\\123");
  EXPECT_EQ(std::wstring(b.BufferWideConst()), L"C:\\ABC\\123");
  CLBText posix(U8("/tmp/x")), copy(posix);
  EXPECT_EQ(posix.BufferFileNameConst(), copy.BufferUTF8Const());  // nothing to rewrite: still shared
}

TEST(TextWildcard, Table) {
  const char* text = "C:\\atesta\\btestb\\123.txt";
  // A star crosses backslashes; a bar does not unless it ends the pattern, where it needs at least
  // one character. So ta|bt fails at the backslash between the folders, while C:| takes the whole
  // rest.
  struct Row {
    const char* pattern;
    bool match;
  } rows[] = {{"*atesta*", true},
              {"*ate*sta*", true},
              {"*ate*stb*", true},
              {"*ate*?*stb*", true},
              {"*\\*ta*\\*123*", true},
              {"*\\*ta*|*123*", true},
              {"*\\*ta*bt*123*", true},
              {"*.txt*", true},
              {"*atestb*", false},
              {"*ate?sta*", false},
              {"*ate*?*sta*", false},
              {"*\\*ta|bt*123*", false},
              {"c:\\ATESTA\\*", true},
              {"C:|", true},
              {"C:\\|", true},
              {"C:\\atesta\\btestb\\123.txt|", false},
              {"C:\\atesta\\btestb\\123.txt*", true}};
  const UTF8* t = U8(text);
  const UTF8* te = t + strlen(text);
  for (const Row& r : rows) {
    const UTF8* p = U8(r.pattern);
    EXPECT_EQ(CLBText::MatchWildcard(t, te, p, p + strlen(r.pattern)), r.match) << r.pattern;
  }
}

TEST(TextWildcard, Modes) {
  const char* text = "C:\\atesta\\btestb\\123.txt";
  const UTF8* t = U8(text);
  const UTF8* te = t + strlen(text);
  auto m = [&](int mode, const char* pat) {
    // The modes 0, 1 and 2 match the file name, the folder and the whole path.
    return CLBText::MatchWildcard(mode, t, te, U8(pat), U8(pat) + strlen(pat));
  };
  EXPECT_TRUE(m(0, "123.txt"));
  EXPECT_FALSE(m(0, "*btestb*"));
  EXPECT_TRUE(m(1, "*btestb"));
  EXPECT_TRUE(m(2, "C:*123.txt"));
  EXPECT_FALSE(m(2, "123.txt"));
}

TEST(TextWildcard, NulInPatternAtTextEnd) {
  CAssertProbe probe;
  // The NUL inside the range counts as the pattern's end once the text is used up, so the x is not
  // asked for; this is reported.
  const UTF8 pattern[] = {'a', '*', 0, 'x'};
  const UTF8* t = U8("a");
  EXPECT_TRUE(CLBText::MatchWildcard(t, t + 1, pattern, pattern + 4));
  EXPECT_EQ(probe.Count(), 1);
}

}  // namespace
