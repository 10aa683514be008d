#include "issynccommon.h"

#include <gtest/gtest.h>

#include <string>

#include "logsink.h"
#include "quiettracer.h"
#include "tracer.h"

namespace {

TEST(SyncCommon, LoggerStaticIsCaptured) {
  CQuietTracer quiet;
  CLogSink sink;
  CISSyncCommon::LoggerStatic(3, "x %d\n", 5);
  CISSyncCommon::LoggerStatic(5, "PWD  - %s\n", "hidden");
  const auto log = sink.LogLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], std::make_pair(3, std::string("x 5\n")));
  EXPECT_EQ(log[1].first, 5);
  // Only level 3 reached the trace.
  const auto trace = sink.TraceLines();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_NE(trace[0].find("x 5\n"), std::string::npos);
  Tracer(eTracerAlways, "t%d", 1);
  EXPECT_EQ(sink.TraceLines().size(), 2u);
  EXPECT_EQ(sink.TraceLines()[1], "t1");
}

TEST(SyncCommon, SyncTypeTexts) {
  const wchar_t* expected[] = {L"Not Used",       L"Sync New/Changed Sync", L"Full Sync",          L"Broadcast Sync",
                               L"Backup",         L"<MaxVal Sync Type>",    L"<unknown Sync Type>"};
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(std::wstring(CISSyncCommon::GetSyncTypeText(ESyncType(i))), expected[i]) << i;
  EXPECT_EQ(std::wstring(CISSyncCommon::GetSyncTypeText(ESyncType(-1))), L"<unknown Sync Type>");
}

}  // namespace
