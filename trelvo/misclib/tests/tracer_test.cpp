/*
 * Exercises assertion reports and trace formatting by capturing standard output. Each test picks
 * the output mode through a guard: mode 2 prints the bare text, while mode 1 prints a full line
 * with its converted values in angle brackets. Assertions are observed through a probe, which lets
 * the program go on and records what was reported.
 */
#include "tracer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include "assertprobe.h"

namespace {
// The end of a trace line: CR LF on the Windows build, LF elsewhere.
#if TRELVO_WINDOWS_FLAVOUR
const char kEol[] = "\r\n";
#else
const char kEol[] = "\n";
#endif

// Sets the tracer's static output mode for one scope and puts the old one back in the destructor,
// so an ASSERT that leaves a test early cannot leak the mode into the next.
class ModeGuard {
 public:
  explicit ModeGuard(int mode) : m_nSaved(CTracer::ms_nLogToStdOut) { CTracer::ms_nLogToStdOut = mode; }
  ~ModeGuard() { CTracer::ms_nLogToStdOut = m_nSaved; }

 private:
  int m_nSaved;
};

TEST(TracerAssert, ProbeCountsAndProgramGoesOn) {
  CAssertProbe probe;
  ModeGuard mode(2);
  testing::internal::CaptureStdout();
  const int r = Tracer_Assert(7, "x.cpp", "void f()");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, 1);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(probe.LastLine(), 7);
  EXPECT_EQ(probe.LastFile(), "x.cpp");
  EXPECT_EQ(probe.LastFunction(), "void f()");
  // The line number is padded to four columns, so 7 is preceded by three extra blanks.
  EXPECT_EQ(out, std::string("****** Assertion failure at line    7:x.cpp (void f())") + kEol);
}

int AssertingFunction(int) { return IS_ASSERT(); }

TEST(TracerAssert, MacroPassesLineSourceAndSignature) {
  CAssertProbe probe;
  ModeGuard mode(2);
  testing::internal::CaptureStdout();
  AssertingFunction(0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(probe.Count(), 1);
  // The macro passes the bare file name, without its directory.
  EXPECT_EQ(probe.LastFile(), "tracer_test.cpp");
  EXPECT_NE(probe.LastFunction().find("AssertingFunction(int)"), std::string::npos) << probe.LastFunction();
  EXPECT_GT(probe.LastLine(), 0);
}

TEST(TracerAssert, KeepsErrno) {
  ModeGuard mode(2);
  testing::internal::CaptureStdout();
  // Set after the capture has started and copied before it ends, because the capture's own file
  // calls may change errno.
  errno = 1234;
  Tracer_Assert(1, "a", "b");
  const int e = errno;
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(e, 1234);
}

TEST(TracerAssert, CountsFromSeveralThreads) {
  CAssertProbe probe;
  ModeGuard mode(2);
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) Tracer_Assert(i, "t.cpp", "void g()");
    });
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStdout();
  // 4 threads with 50 assertions each; a lost update would give less than 200.
  EXPECT_EQ(probe.Count(), 200);
}

TEST(TracerLevel, LineBelowMaskIsNotFormatted) {
  ModeGuard mode(2);
  testing::internal::CaptureStdout();
  // Bit 0 is not in the mask: the argument must not be read.
  Tracer(0x1, "%s", reinterpret_cast<const char*>(1));
  Tracer(0x80000000u, "always %d\n", 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "always 5\n");
}

// Formats without the compiler's format check, as a caller with a format from outside would.
void NarrowLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  CTracer::TracerUncond(eTracerAlways, format, args);
  va_end(args);
}

void WideLine(const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  CTracer::TracerUncond(eTracerAlways, format, args);
  va_end(args);
}

// Global because the observer is a plain function pointer and cannot carry a capture.
std::vector<std::string> g_aObserved;
void Observe(uint32_t, const char* text) { g_aObserved.emplace_back(text); }

TEST(TracerPercentN, NoOutputPathStoresThroughIt) {
  struct Row {
    int mode;
    bool wide;
    std::string output;  // the whole console output, or its end for formatted lines
  } rows[] = {{2, false, "ab cd 5\n"},
              {2, true, "ab cd 5\n"},
              {1, false, "ab <>cd <5>" + std::string(kEol)},
              {1, true, "ab <>cd <5>" + std::string(kEol)}};
  for (const Row& r : rows) {
    ModeGuard mode(r.mode);
    // Stays -7 unless some path performs the %n store. In mode 1 the conversion still shows as an
    // empty mark, <>.
    int stored = -7;
    testing::internal::CaptureStdout();
    if (r.wide)
      WideLine(L"ab %ncd %d\n", &stored, 5);
    else
      NarrowLine("ab %ncd %d\n", &stored, 5);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stored, -7) << r.mode << r.wide;
    const std::string want = r.output;
    // Mode 1 puts a varying prefix before the text, so only the end is compared; the min keeps
    // substr in range when the output is shorter than expected.
    if (r.mode == 2)
      EXPECT_EQ(out, want) << r.wide;
    else
      EXPECT_EQ(out.substr(out.size() - std::min(out.size(), want.size())), want) << out;
  }
}

TEST(TracerPercentN, LineObserverDoesNotStoreThroughIt) {
  g_aObserved.clear();
  Tracer_SetLineObserver(&Observe);
  int stored = -7;
  {
    ModeGuard mode(1);
    testing::internal::CaptureStdout();
    // The leading '!' turns the marks off and is not passed on, so the observer gets 5 rather than
    // <5>.
    NarrowLine("!ab %ncd %d\n", &stored, 5);
    testing::internal::GetCapturedStdout();
  }
  // Removed before the checks, so that later trace lines do not reach g_aObserved.
  Tracer_SetLineObserver(nullptr);
  EXPECT_EQ(stored, -7);
  EXPECT_EQ(g_aObserved, std::vector<std::string>{"ab cd 5\n"});
}

}  // namespace
