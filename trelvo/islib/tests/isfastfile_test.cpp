/*
 * Covers the file holder's static helpers and its pooling: turning names into file system form,
 * checking names, cutting lines, byte order marks, file times, and loading text with a default.
 * Name tests are mostly pure text work, while the rest use a temporary directory. Checks raised by
 * the code are counted through a probe, since several helpers report a bad argument that way as
 * well as through their result.
 */
#include "isfastfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "assertprobe.h"
#include "isfastfileitem.h"
#include "quiettracer.h"
#include "tempdir.h"

namespace {

std::string Utf8(const CLBText& t) {
  const UTF8* u = t.BufferUTF8Const();
  // A text without a buffer yields null, which must not reach std::string.
  return u ? reinterpret_cast<const char*>(u) : "";
}
CLBText Text(const std::string& s) { return CLBText(reinterpret_cast<const UTF8*>(s.c_str())); }

TEST(FileSystemName, Conversions) {
  CAssertProbe probe;
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a/./b", "/a/b"},
      {"\\x\\y", "/x/y"},
      {"\\\\?\\/tmp/a", "/tmp/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8(CISFastFile::GetCanonicalName(Text(c.in))), c.out) << c.in;
  EXPECT_EQ(probe.Count(), 0);
}

TEST(FileSystemName, RelativeNameJoinsTheWorkingDirectory) {
  CTempDir dir;
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof(old)));
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  // The directory is asked for again after chdir because its path may run through symbolic links,
  // and getcwd returns the resolved form.
  char real[4096];
  ASSERT_TRUE(getcwd(real, sizeof(real)));
  CLBText r = Text("sub/file");
  CISFastFile::ConvertToFileSystemName(r, r);  // result and name are one object
  EXPECT_EQ(Utf8(r), std::string(real) + "/sub/file");
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(chdir(old), 0);
}

TEST(FileSystemName, VerifyReportsEachProblemOnce) {
  CQuietTracer quiet;
  // Each problem has its own bit and a name can collect several: "a /b" is both relative (0x1) and
  // has a space before a slash (0x10000), giving 0x10001. A star is accepted when wild is set.
  const struct {
    const wchar_t* name;
    bool wild;
    uint32_t bits;
  } cases[] = {
      {L"/tmp/a/b.txt", false, 0},
      {L"/tmp/a/", false, 0x20},
      {L"tmp/a", false, 0x1},
      {L"/tmp//a", false, 0x10},
      {L"/a", false, 0x4},
      {L"/tmp/*", false, 0x4000},
      {L"/tmp/*", true, 0},
      {L"/tmp/a /b", false, 0x10000},
      {L"a /b", false, 0x10001},
      {L"/tmp/a?", false, 0x2000},
      {L"/tmp/a\x01", false, 0x20000},
  };
  for (const auto& c : cases) {
    CAssertProbe probe;
    EXPECT_EQ(CISFastFile::__VerifyFileName(c.name, c.wild, "f.cpp", 1), c.bits) << CLBText(c.name).BufferUTF8Const();
    // One check per bad name, however many bits are set.
    EXPECT_EQ(probe.Count(), c.bits ? 1 : 0);
  }
}

TEST(FileHelpers, LinesFromABuffer) {
  char buf[] = "one\r\n\r\ntwo";
  const int len = int(strlen(buf));
  int pos = 0;
  EXPECT_STREQ(CISFastFile::GetLineFromBuff(&pos, buf, len), "one");
  // The empty line between the two is skipped, so a null result means the end of the buffer and
  // not a blank line.
  EXPECT_STREQ(CISFastFile::GetLineFromBuff(&pos, buf, len), "two");
  EXPECT_EQ(CISFastFile::GetLineFromBuff(&pos, buf, len), nullptr);
  EXPECT_EQ(pos, len);
}

TEST(FileHelpers, ByteOrderMarks) {
  const unsigned char utf8[] = {0xEF, 0xBB, 0xBF, 0x41};
  EXPECT_EQ(CISFastFile::TestBOM(utf8), EBOM_UTF8);
  unsigned char b[4] = {1, 1, 1, 1};
  EXPECT_EQ(CISFastFile::SetBOM(b, EBOM_UTF16BE), 2);
  EXPECT_EQ(b[0], 0xFE);
  EXPECT_EQ(b[1], 0xFF);
  // The mark takes two bytes, and a zero is written behind it.
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(CISFastFile::GetBOMSize(reinterpret_cast<const char*>(utf8)), 3);
  EXPECT_STREQ(CISFastFile::SkipBOM(reinterpret_cast<const char*>("\xEF\xBB\xBFxy")), "xy");
  CAssertProbe probe;
  CQuietTracer quiet;
  // The literal is split because the letter a would otherwise be read as a further hex digit of
  // the escape.
  EXPECT_EQ(CISFastFile::GetBOMSize("\xFF"
                                    "a"),
            0);
  EXPECT_EQ(probe.Count(), 1);
}

TEST(FileHelpers, SetFileTimeNeedsAccessOrWrite) {
  CTempDir dir;
  const CLBText f = Text(dir.File("t"));
  CTempDir::Write(dir.File("t"), "x");
  __int64 creation = 130000000000000000LL, zero = 0;
  // A creation time alone is not enough, and a pointer to zero counts like a missing time; access
  // or write time must hold a real value.
  EXPECT_FALSE(CISFastFile::SetFileTime(f, nullptr, nullptr, nullptr));
  EXPECT_FALSE(CISFastFile::SetFileTime(f, &creation, nullptr, nullptr));
  EXPECT_FALSE(CISFastFile::SetFileTime(f, nullptr, &zero, &zero));
  __int64 w = 130000000000000000LL, back = 0;
  EXPECT_TRUE(CISFastFile::SetFileTime(f, nullptr, nullptr, &w));
  EXPECT_TRUE(CISFastFile::GetFileTime(f, nullptr, nullptr, &back));
  EXPECT_EQ(back, w);
}

TEST(Holder, ItemsArePooled) {
  CISFastFileItem* a;
  CISFastFileItem* b;
  {
    CISFastFile f1, f2;
    a = &f1.Item();
    b = &f2.Item();
    EXPECT_NE(a, b);
    CISFastFile::SetPreAllocateOn();  // keeps the idle items after both end
  }
  {
    CISFastFile f3;
    EXPECT_TRUE(&f3.Item() == a || &f3.Item() == b);
  }
  // The setting is shared by all holders, so it is switched off again here.
  CISFastFile::SetPreAllocateOff();
}

TEST(Holder, LoadFileContentFallsBackToTheDefault) {
  CTempDir dir;
  const std::string p = dir.File("c.txt");
  CTempDir::Write(p, "12345");
  CISFastFile f;
  CLBText text;
  const UTF8* def = reinterpret_cast<const UTF8*>("defaulttext");
  // The 5-byte file is not accepted against a default of 11 characters. The text becomes the
  // default, the result is false, and the last argument has the default written to the file too.
  // The 12-byte file below is taken as it is.
  EXPECT_FALSE(f.LoadFileContent(text, Text(p), def, true));
  EXPECT_EQ(Utf8(text), "defaulttext");
  EXPECT_EQ(CTempDir::Read(p), "defaulttext");
  CTempDir::Write(p, "0123456789ab");
  EXPECT_TRUE(f.LoadFileContent(text, Text(p), def, false));
  EXPECT_EQ(Utf8(text), "0123456789ab");
  CLBText more = Text(">");
  EXPECT_TRUE(CISFastFile::AppendFileContent(more, Text(p)));
  EXPECT_EQ(Utf8(more), ">0123456789ab");
}

}  // namespace
