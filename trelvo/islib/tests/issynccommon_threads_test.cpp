#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "issynccommon.h"
#include "quiettracer.h"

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

}  // namespace
