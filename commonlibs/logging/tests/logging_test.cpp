/*
 * Checks the format, level filtering and assertion macros of the logging library, and its log
 * file. Most tests read the printed lines back through a LogCapture built with the log level to
 * use, and those that compare exact times install a fixed clock for their own length. The file
 * test works differently: it initializes the log file and reads it from disk, so it depends on an
 * environment variable and has to stay behind the capturing tests.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "commonlibs_test/log_capture.h"
#include "logging/logging.h"

using commonlibs_test::LogCapture;

namespace {

double fixedClock(void *context) { return *static_cast<double *>(context); }

// Builds the expected start of a line with the calling thread's own id, so it fits only lines
// logged on the same thread. Seconds are padded to six characters: 1.5 becomes "  1.50" and
// 123.456 becomes "123.46".
std::string prefix(const char *level, double seconds, const char *function, int line) {
  char text[256];
  std::snprintf(text, sizeof text, "%s:\t%6.2f:%p:%-25s:%4i: ", level, seconds,
                reinterpret_cast<void *>(pthread_self()), function, line);
  return text;
}

int checked(const int *pointer) {
  LOG_ASSERT_RETURN(pointer, -1);
  return *pointer;
}

TEST(Logging, LinePrefixNamesLevelSecondsThreadFunctionAndLine) {
  double seconds = 1.5;
  loggingSetClock(fixedClock, &seconds);
  LogCapture capture(3);
  const char *function = "Thing";
  int line = __LINE__ + 1;
  loggingWrite(LOGGING_LEVEL_ERROR, function, line, "x %d", 5);
  loggingWrite(LOGGING_LEVEL_INFO, function, line, "y");
  loggingWrite(LOGGING_LEVEL_DEBUG, function, line, "z");
  seconds = 123.456;
  loggingWrite(LOGGING_LEVEL_TRACE, function, line, "w");
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], prefix("ERROR", 1.5, "Thing", line) + "x 5\n");
  // A literal check that does not lean on prefix(): six characters of "ERROR:", a tab and six of
  // padded seconds make 13.
  EXPECT_EQ(lines[0].substr(0, 13), "ERROR:\t  1.50");
  EXPECT_EQ(lines[1], prefix("INFO", 1.5, "Thing", line) + "y\n");
  EXPECT_EQ(lines[2], prefix("DEBUG", 1.5, "Thing", line) + "z\n");
  EXPECT_EQ(lines[3], prefix("TRACE", 123.456, "Thing", line) + "w\n");
  EXPECT_EQ(loggingGetSeconds(), 123.456);
  // The clock still points at the local seconds, so it is taken out before that variable goes out
  // of scope.
  loggingSetClock(nullptr, nullptr);
}

TEST(Logging, LogLevelDecidesWhichLinesPrint) {
  const struct {
    int level;
    std::vector<std::string> expected;
  } cases[] = {
      {0, {}},
      {1, {"ERROR e", "INFO i"}},
      {2, {"ERROR e", "INFO i", "DEBUG d"}},
      {3, {"ERROR e", "INFO i", "DEBUG d", "TRACE t"}},
  };
  for (const auto &c : cases) {
    LogCapture capture(c.level);
    LOG_ERROR("e");
    LOG_INFO("i");
    LOG_DEBUG("d");
    LOG_TRACE("t");
    EXPECT_EQ(capture.messages(), c.expected) << c.level;
  }
}

TEST(Logging, MacrosUseTheCallingFunctionAndLine) {
  double seconds = 0;
  loggingSetClock(fixedClock, &seconds);
  LogCapture capture(3);
  // Has to stay directly above the LOG_INFO call, whose line number is expected to be this one
  // plus one.
  int line = __LINE__ + 1;
  LOG_INFO("Loaded driver %ls for %ls", L"/d/x.so", L"N\u00e4me \u20ac");
  ASSERT_EQ(capture.lines().size(), 1u);
  // TestBody is the method that googletest generates around a TEST body. The wide arguments come
  // out as UTF-8: U+20AC turns into the bytes E2 82 AC.
  EXPECT_EQ(capture.lines()[0],
            prefix("INFO", 0, "TestBody", line) + "Loaded driver /d/x.so for N\xc3\xa4me \xe2\x82\xac\n");
  loggingSetClock(nullptr, nullptr);
}

TEST(Logging, AssertionLogsAtDebugLevel) {
  LogCapture capture(2);
  EXPECT_EQ(checked(nullptr), -1);
  int value = 4;
  EXPECT_EQ(checked(&value), 4);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"DEBUG Assertion 'pointer' failed"});
  const char *dh = nullptr;
  EXPECT_EQ(LOG_ASSERT(dh), 0);
  EXPECT_TRUE(capture.has("DEBUG Assertion 'dh' failed"));
  capture.clear();
  // At level 1 the assertion still yields 0 but prints no line.
  loggingLogLevel = 1;
  EXPECT_EQ(LOG_ASSERT(dh), 0);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(Logging, SecondsComeFromTheRealClockByDefault) {
  double first = loggingGetSeconds();
  EXPECT_GE(first, 0.0);
  EXPECT_GE(loggingGetSeconds(), first);
}

// Runs last in this binary: afterwards lines go to the file.
TEST(LoggingZFile, LinesReachTheFileAtOnce) {
  const char *dir = std::getenv("TAM_LOG_DIR");
  ASSERT_TRUE(dir);
  std::wstring base(dir, dir + std::strlen(dir));
  EXPECT_EQ(std::wstring(loggingGetDirectory()), base);
  EXPECT_FALSE(loggingInitialize(L"Quelm", nullptr, nullptr));
  EXPECT_FALSE(loggingInitialize(L"Quelm", L"../x", nullptr));
  ASSERT_TRUE(loggingInitialize(L"Quelm", L"LogFile.txt", "\n--------------------------------\nLogging started at %s"));
  int saved = loggingLogLevel;
  loggingLogLevel = 1;
  LOG_ERROR("into the file %d", 7);
  loggingLogLevel = saved;
  // Nothing closes the log before this read, so the text is found only if it was flushed when
  // written.
  std::ifstream file(std::string(dir) + "/Quelm/LogFile.txt");
  std::stringstream content;
  content << file.rdbuf();
  std::string text = content.str();
  EXPECT_NE(text.find("\n--------------------------------\nLogging started at 2"), std::string::npos);
  EXPECT_NE(text.find(": into the file 7\n"), std::string::npos);
  EXPECT_NE(text.find("ERROR:\t"), std::string::npos);
}

}  // namespace
