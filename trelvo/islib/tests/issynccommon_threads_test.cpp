#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "issynccommon.h"
#include "logsink.h"
#include "quiettracer.h"
#include "tempdir.h"
#include "tracer.h"

namespace {

TEST(SyncCommonThreads, LogPathIsComputedOnceForAllCallers) {
  CQuietTracer quiet;
  std::vector<std::string> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back(
        [&seen, i] { seen[i] = reinterpret_cast<const char*>(CISSyncCommon::GetLogPath().BufferUTF8Const()); });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(seen[0].empty());
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  // Kept without a trailing separator, and the folder exists.
  EXPECT_NE(seen[0].back(), '\\');
  EXPECT_NE(seen[0].back(), '/');
  const CLBText path = CISSyncCommon::GetLogPath();
  struct stat st;
  EXPECT_EQ(stat(reinterpret_cast<const char*>(path.BufferFileNameConst()), &st), 0);
}

// The level, set on the application's thread while a sync thread logs, is read whole: once set, a line of a level
// it lets through reaches the trace and one it holds back does not.
TEST(SyncCommonThreads, ALogLevelSetWhileAnotherThreadLogsIsTakenWhole) {
  CQuietTracer quiet;
  CTempDir dir;
  const CLBText folder(reinterpret_cast<const UTF8*>(dir.Path().c_str()));
  const int saved = CTracer::ms_nLogLevel;
  std::thread logger([] {
    for (int i = 0; i < 500; ++i) CISSyncCommon::LoggerStatic(3, "while the level changes\n");
  });
  for (int i = 0; i < 100; ++i) CTracer::SetDefaultLevelAndPath(1 + i % 2, folder.BufferWideConst());
  logger.join();
  CLogSink sink;
  CTracer::SetDefaultLevelAndPath(1, folder.BufferWideConst());
  CISSyncCommon::LoggerStatic(3, "held back\n");
  CTracer::SetDefaultLevelAndPath(2, folder.BufferWideConst());
  CISSyncCommon::LoggerStatic(3, "let through\n");
  EXPECT_FALSE(sink.SawTrace("held back"));
  EXPECT_TRUE(sink.SawTrace("let through"));
  CTracer::SetDefaultLevelAndPath(saved, nullptr);
}

}  // namespace
