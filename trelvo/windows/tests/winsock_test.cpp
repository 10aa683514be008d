/*
 * Tests that Winsock starts and cleanups are counted, so that only the first start and the last
 * cleanup reach the system. Each test runs in a fresh process, because the count belongs to the
 * process and would carry over.
 */
#include "winsock.h"

#include <gtest/gtest.h>

#include "commonlibs_test/fresh_process.h"

#include "quiettracer.h"
#include "winshare/winshare.h"

namespace {
class WinsockModel : public winsh::Model {
 public:
  WinsockModel(int error, winsh::WORD version) : m_nError(error), m_wVersion(version) {
    m_pPrevious = winsh::setModel(this);
  }
  ~WinsockModel() override { winsh::setModel(m_pPrevious); }
  int wsaStartupError() override { return m_nError; }
  winsh::WORD wsaVersion() override { return m_wVersion; }

 private:
  int m_nError;
  winsh::WORD m_wVersion;
  winsh::Model* m_pPrevious;
};

TEST(WinsockTest, TwoStartsAndOneCleanupLeaveItStartedAndTheSecondCleanupEndsIt) {
  InFreshProcess([&] {
    EXPECT_TRUE(WinsockStartup());
    EXPECT_TRUE(WinsockStartup());
    EXPECT_EQ(1, winsh::WSAStartupCalls());
    WinsockCleanup();
    EXPECT_TRUE(WinsockIsStarted());
    EXPECT_EQ(0, winsh::WSACleanupCalls());
    WinsockCleanup();
    EXPECT_FALSE(WinsockIsStarted());
    EXPECT_EQ(1, winsh::WSACleanupCalls());
    WinsockCleanup();  // one too many: nothing
    EXPECT_EQ(1, winsh::WSACleanupCalls());
  });
}

TEST(WinsockTest, AFailedStartIsReportedAndLeavesItUnstartedWithoutCleanup) {
  InFreshProcess([&] {
    WinsockModel model(10091, 0x0202);
    CQuietTracer quiet;
    EXPECT_FALSE(WinsockStartup());
    EXPECT_EQ("Unable to load Winsock: 10091\n", quiet.Output());
    EXPECT_FALSE(WinsockIsStarted());
    // A failed start was not counted, so this cleanup has nothing to end and must not reach
    // WSACleanup.
    WinsockCleanup();
    EXPECT_EQ(0, winsh::WSACleanupCalls());
  });
}

TEST(WinsockTest, AnotherVersionIsReportedAndStaysStarted) {
  InFreshProcess([&] {
    // The low byte is the major version and the high byte the minor one, so 0x0101 is reported as
    // 1.1.
    WinsockModel model(0, 0x0101);
    CQuietTracer quiet;
    EXPECT_TRUE(WinsockStartup());
    EXPECT_EQ("Could not find a usable version of Winsock.dll (found = 1.1)\n", quiet.Output());
    EXPECT_TRUE(WinsockIsStarted());
    WinsockCleanup();
    EXPECT_EQ(1, winsh::WSACleanupCalls());
  });
}
}  // namespace
