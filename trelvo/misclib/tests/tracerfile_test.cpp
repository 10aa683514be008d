/*
 * Checks the tracer's full line layout, time stamps, log files, rotation and hex dump. The tracer
 * keeps its state in static members, so the fixture resets them around each test and replaces the
 * clock with a fake one that stands still. Output goes to the console until a test names a folder;
 * from then on the lines are read back from the log file in a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "assertprobe.h"
#include "fakeclock.h"
#include "lbtext.h"
#include "tempdir.h"
#include "tracer.h"
#include "xversion.h"

namespace {

// 16013 days of 86400 seconds plus 38718 seconds, which is 10:45:18 UTC on 4 November 2013.
const time_t k20131104_104518 = 1383561918;

class TracerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The expected stamps are in UTC, whatever zone the machine uses; tzset makes the C library
    // take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    m_xClock.SetTime(k20131104_104518);
    // Stamps never go back, so one left by an earlier test would otherwise push this test's stamps
    // past the fake time.
    CTracer::ms_i64TimeNext = 0;
    CTracer::ms_chProgram = ' ';
    CTracer::SetDefaultLevelAndPath(1, nullptr);
  }
  void TearDown() override {
    CTracer::SetDefaultLevelAndPath(1, nullptr);
    // Drops text still buffered, so that it cannot turn up in the next test's output.
    CTracer::ms_nTraceOfs = 0;
    CTracer::ms_chProgram = ' ';
  }
  // Lines written to standard output by f.
  template <class F>
  std::string Console(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
  // A folder switches the output to files; the null path used in SetUp leaves it on the console.
  void ToFolder(const std::string& folder) {
    const CLBText f(reinterpret_cast<const UTF8*>(folder.c_str()));
    CTracer::SetDefaultLevelAndPath(1, f.BufferWideConst());
  }
  // The number is two upper-case hex digits: 0 gives /ISTrc00.txt.
  std::string LogFile(int n) const {
    char name[32];
    snprintf(name, sizeof(name), "/ISTrc%02X.txt", n);
    return m_xDir.Path() + name;
  }
  CFakeClock m_xClock;
  CTempDir m_xDir;
};

TEST_F(TracerTest, LineLayoutWithMarkedConversion) {
  const std::string out = Console([] { Tracer(0x80000000u, "Share = %X\n", 26); });
  // 26 is 1A in hex, marked as <1A>. The four digits after the seconds count tenths of a
  // millisecond, and the bracketed hex groups are matched by shape only.
  const std::regex re(R"(  2013-11-04 - 10\.45\.18 0000 \[[0-9A-F]{4}-[0-9A-F]{4}\]   : Share = <1A>\n)");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
  // marker, letter, 38-character prefix, identifier field
  EXPECT_EQ(out.substr(2 + 38, 5), "   : ");
}

TEST_F(TracerTest, BangLeavesConversionsUnmarked) {
  const std::string out = Console([] { Tracer(0x80000000u, "!Share = %X\n", 26); });
  EXPECT_NE(out.find("   : Share = 1A\n"), std::string::npos) << out;
  // A format without a line feed still ends in one; the last seven characters are n=<42> and that
  // line feed.
  const std::string end = Console([] { Tracer(0x80000000u, "n=%d", 42); });
  EXPECT_EQ(end.substr(end.size() - 7), "n=<42>\n");
}

TEST_F(TracerTest, StampsGrowByATenthMillisecondAndNeverGoBack) {
  std::string out = Console([] {
    // The clock stands still, so each line takes the previous stamp plus one: eleven lines run
    // from 0000 to 0010.
    for (int i = 0; i < 11; ++i) Tracer(0x80000000u, "x\n");
  });
  EXPECT_NE(out.find("10.45.18 0000 ["), std::string::npos);
  EXPECT_NE(out.find("10.45.18 0001 ["), std::string::npos);
  EXPECT_NE(out.find("10.45.18 0009 ["), std::string::npos);
  EXPECT_NE(out.find("10.45.18 0010 ["), std::string::npos);  // carries into the milliseconds
  // With the clock an hour back, the next line continues at 0011 instead of showing 09.45.18.
  m_xClock.SetTime(k20131104_104518 - 3600);
  out = Console([] { Tracer(0x80000000u, "x\n"); });
  EXPECT_NE(out.find("10.45.18 0011 ["), std::string::npos) << out;
}

TEST_F(TracerTest, ProgramLetterShowsUpperCaseOnce) {
  CTracer::ms_chProgram = 'D';
  const std::string out = Console([] {
    Tracer_Assert(3, "f.cpp", "void f()");
    Tracer(0x80000000u, "a\n");
    Tracer(0x80000000u, "b\n");
    Tracer_Assert(4, "f.cpp", "void f()");
  });
  // The first assertion and the line right after it show D; the following line and the second
  // assertion show d. Assertions carry '!' in the first column.
  const std::regex re(
      "!D[^\n]*\\*\\*\\*\\*\\*\\* Assertion failure at line    3:f\\.cpp \\(void f\\(\\)\\)\n"
      " D[^\n]*: a\n d[^\n]*: b\n!d[^\n]*line    4[^\n]*\n");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST_F(TracerTest, MarkersFollowTheLevelBits) {
  // Bits 31, 26 and 25 pass the mask. Bit 26 alone gives '-', bits 26 and 25 together '*', and bit
  // 25 alone '+'.
  CTracer::ms_dwLevelMask = 0x86000000u;
  const std::string out = Console([] {
    Tracer(0x4000000u, "a\n");
    Tracer(0x6000000u, "b\n");
    Tracer(0x2000000u, "c\n");
  });
  EXPECT_EQ(out[0], '-');
  EXPECT_NE(out.find("\n*"), std::string::npos);
  EXPECT_NE(out.find("\n+"), std::string::npos);
}

TEST_F(TracerTest, ArgumentsAreFetchedByTheirType) {
  // LONG_MAX and 1 << 40 do not fit an int. Fetching them with the wrong type would cut them or
  // misplace the arguments behind them, which the closing s and 7 would show.
  const std::string out =
      Console([] { Tracer(0x80000000u, "!%ld %zu %lld %f %s %d\n", LONG_MAX, size_t(1) << 40, -5LL, 1.5, "s", 7); });
  EXPECT_NE(out.find(": 9223372036854775807 1099511627776 -5 1.500000 s 7\n"), std::string::npos) << out;
  const std::string w = Console([] { Tracer(0x80000000u, L"wide %ls %d\n", L"t\u00e9xt", 3); });
  EXPECT_NE(w.find(": wide <t\xc3\xa9xt> <3>\n"), std::string::npos) << w;
}

// The file is UTF-8 text: a line feed inside a line is the section sign, the line ends in one LF.
TEST_F(TracerTest, LineFeedsInsideALineBecomeTheSectionSignInTheFile) {
  ToFolder(m_xDir.Path());
  // Mode 0 means output to the file; without it there would be no log to read below.
  ASSERT_EQ(CTracer::ms_nLogToStdOut, 0);
  Tracer(0x80000000u, "one\ntwo %s\n", "in\nside");
  const std::string f = CTempDir::Read(LogFile(0));
  EXPECT_NE(f.find("one\u00A7two <in\u00A7side>\n"), std::string::npos) << f;
  EXPECT_EQ(f.find('\r'), std::string::npos) << f;
  // The first line feed found is also the last character, so the line holds no other.
  EXPECT_EQ(f.find('\n'), f.size() - 1);
}

TEST_F(TracerTest, TrailingSeparatorGivesNoDoubleSeparator) {
  ToFolder(m_xDir.Path() + "/");
  const CLBText name = CTracer::GetLogFileName();
  EXPECT_STREQ(reinterpret_cast<const char*>(name.BufferFileNameConst()), LogFile(0).c_str());
}

TEST_F(TracerTest, LongFoldersAreRefused) {
  CAssertProbe probe;
  // ok has 2035 characters. A trailing separator is still accepted, but one more real character is
  // refused: the output falls back to the console with one assertion.
  const std::string ok = "/" + std::string(2034, 'a');
  ToFolder(ok + "/");
  EXPECT_EQ(CTracer::ms_nLogToStdOut, 0);
  EXPECT_EQ(probe.Count(), 0);
  testing::internal::CaptureStdout();
  ToFolder(ok + "b");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(CTracer::ms_nLogToStdOut, 2);
  EXPECT_EQ(probe.Count(), 1);
}

TEST_F(TracerTest, RotationShiftsTheLogsAndWritesTheVersionLine) {
  // Large enough to rotate: 0 moves to 1, 1 to 2 and 2 to 3, and a new 0 is started.
  CTempDir::Write(LogFile(0), std::string(500000, 'z'));
  CTempDir::Write(LogFile(1), "one");
  CTempDir::Write(LogFile(2), "two");
  ToFolder(m_xDir.Path());
  CTracer::RenameLogfiles();
  EXPECT_EQ(CTempDir::Read(LogFile(1)), std::string(500000, 'z'));
  EXPECT_EQ(CTempDir::Read(LogFile(2)), "one");
  EXPECT_EQ(CTempDir::Read(LogFile(3)), "two");
  const std::string v = CTempDir::Read(LogFile(0));
  const std::string msg = std::string("Trelvo version  <2>.<4>  -  Built <") + CXVersion::GetBuildDate() + ">\n";
  // Marker and letter (2), prefix (38) and identifier field (5) precede the message; the exact
  // size shows that the new log holds this single line.
  EXPECT_EQ(v.size(), 2 + 38 + 5 + msg.size()) << v;
  EXPECT_EQ(v.substr(v.size() - msg.size()), msg);
}

TEST_F(TracerTest, SmallLogIsNotRotated) {
  // One byte less than 400 * 1024 = 409600; at this size the log stays in place.
  CTempDir::Write(LogFile(0), std::string(409599, 'z'));
  ToFolder(m_xDir.Path());
  CTracer::RenameLogfiles();
  EXPECT_EQ(CTempDir::Read(LogFile(0)).size(), 409599u);
  EXPECT_FALSE(std::filesystem::exists(LogFile(1)));
}

TEST_F(TracerTest, BuildDateIsDateDashTime) {
  // The compiler's date pads a one-digit day with a blank, hence [ 0-9] before the second digit.
  const std::regex re(R"([A-Z][a-z]{2} [ 0-9]\d \d{4} - \d\d:\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(std::string(CXVersion::GetBuildDate()), re)) << CXVersion::GetBuildDate();
}

TEST_F(TracerTest, HexDumpRows) {
  unsigned char data[20];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>('A' + i);
  // An unprintable byte, shown as '.' in the text column.
  data[19] = 7;
  const std::string out = Console([&] { TracerHex(0x80000000u, "abc", data, 20); });
  const std::string row1 = std::string(17, ' ') + "abc: 4142434445464748494A4B4C4D4E4F50  ABCDEFGHIJKLMNOP";
  // Row two starts at offset 16, hex 10, in a 20-column field. Its 12 absent bytes leave 24
  // blanks, so the text column stays aligned with the full row.
  const std::string row2 = "00000000000000000010: 51525307" + std::string(24, ' ') + "  QRS.";
  EXPECT_NE(out.find("<" + row1 + ">\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<" + row2 + ">\n"), std::string::npos) << out;
  EXPECT_EQ(Console([&] { TracerHex(0x80000000u, "abc", data, 0); }), "");
}

TEST_F(TracerTest, FullBufferDropsNewLines) {
  // A regular file stands where a directory is needed, so opening a log below it fails and the
  // lines stay in the buffer.
  const std::string blocked = m_xDir.File("file");
  CTempDir::Write(blocked, "x");
  ToFolder(blocked + "/sub");  // the log can never be opened
  for (int i = 0; i < 400; ++i) Tracer(0x80000000u, "line %d with some text to fill the buffer\n", i);
  EXPECT_LE(CTracer::ms_nTraceOfs, CTracer::mc_nTraceBuffSize - 1);
  // The buffer must have kept the earlier lines; emptying it on failure would also satisfy the
  // upper limit.
  EXPECT_GT(CTracer::ms_nTraceOfs, 9000);
  // Emptied here because TearDown changes the path before it resets the offset.
  CTracer::ms_nTraceOfs = 0;
}

TEST_F(TracerTest, ProcessesSharingALogNeverOverwriteLines) {
  ToFolder(m_xDir.Path());
  const int kChildren = 4, kLines = 100;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) Tracer(0x80000000u, "!child %d line %d\n", c, i);
      // _exit skips the exit handlers and stdio flush that the child inherited from the test
      // program.
      _exit(0);
    }
  }
  for (int c = 0; c < kChildren; ++c) {
    int status = 0;
    wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string f = CTempDir::Read(LogFile(0));
  int lines = 0;
  for (size_t p = 0; (p = f.find('\n', p)) != std::string::npos; ++p) ++lines;
  // An overwritten line would take its line feed with it and leave fewer than 400.
  EXPECT_EQ(lines, kChildren * kLines);
  for (int c = 0; c < kChildren; ++c)
    for (int i = 0; i < kLines; i += 33)
      EXPECT_NE(f.find("child " + std::to_string(c) + " line " + std::to_string(i) + "\n"), std::string::npos);
}

TEST_F(TracerTest, PlainConsoleAssertion) {
  // Mode 2 prints the assertion without marker, letter or time stamp, so the whole output can be
  // compared.
  CTracer::ms_nLogToStdOut = 2;
  EXPECT_EQ(Console([] { Tracer_Assert(12, "a.cpp", "int g()"); }),
            "****** Assertion failure at line   12:a.cpp (int g())\n");
}

}  // namespace
