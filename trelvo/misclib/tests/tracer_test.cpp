#include "tracer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "assertprobe.h"

namespace {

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
  EXPECT_EQ(out, "****** Assertion failure at line    7:x.cpp (void f())\r\n");
}

int AssertingFunction(int) { return IS_ASSERT(); }

TEST(TracerAssert, MacroPassesLineSourceAndSignature) {
  CAssertProbe probe;
  ModeGuard mode(2);
  testing::internal::CaptureStdout();
  AssertingFunction(0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(probe.Count(), 1);
  EXPECT_EQ(probe.LastFile(), "tracer_test.cpp");
  EXPECT_NE(probe.LastFunction().find("AssertingFunction(int)"), std::string::npos) << probe.LastFunction();
  EXPECT_GT(probe.LastLine(), 0);
}

TEST(TracerAssert, KeepsErrno) {
  ModeGuard mode(2);
  testing::internal::CaptureStdout();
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

}  // namespace
