/*
 * Checks the volume size calls, the composing of file names and the home folder lookup. Log lines
 * are caught by a sink that appends them to a shared list, so that a test can count them. The real
 * sizes are compared with what statvfs reports for a temporary directory.
 */
#include "macfs.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tempdir.h"

namespace {

std::vector<std::string> g_aLines;
void Keep(const char* line) { g_aLines.push_back(line); }

TEST(MacHelpers, VolumeSizes) {
  ISSystemLogSink old = ISSetSystemLogSink(&Keep);
  g_aLines.clear();
  // A null path gives -1 without a log line, while a path that cannot be read gives -1 and one
  // line per call.
  EXPECT_EQ(pathVolumeGetTotalSpace(nullptr), -1);
  EXPECT_EQ(pathVolumeGetFreeSpace(nullptr), -1);
  EXPECT_TRUE(g_aLines.empty());
  EXPECT_EQ(pathVolumeGetTotalSpace("/no/such"), -1);
  ASSERT_EQ(g_aLines.size(), 1u);
  EXPECT_EQ(g_aLines[0], "Could not get volume size: /no/such");
  EXPECT_EQ(pathVolumeGetFreeSpace("/no/such"), -1);
  EXPECT_EQ(g_aLines.size(), 2u);
  ISSetSystemLogSink(old);

  CTempDir dir;
  struct statvfs v;
  ASSERT_EQ(statvfs(dir.Path().c_str(), &v), 0);
  EXPECT_EQ(pathVolumeGetTotalSpace(dir.Path().c_str()), (long long)v.f_blocks * (long long)v.f_frsize);
  // Free space moves with other writers; the blocks and fragment size fix its unit.
  EXPECT_EQ(pathVolumeGetFreeSpace(dir.Path().c_str()) % (long long)v.f_frsize, 0);
}

TEST(MacHelpers, Precomposed) {
  char dst[8];
  memset(dst, 0x55, sizeof(dst));
  // The letter and its combining accent become the two bytes C3 A9, which with the terminator fill
  // the size of 3 exactly. With size 2 the call reports failure and leaves C3 and a terminator, as
  // the cut goes by bytes.
  EXPECT_TRUE(convertFileNameToCanonicalPrecomposed(dst, 3, "e\xCC\x81"));
  EXPECT_EQ(memcmp(dst, "\xC3\xA9\x00", 3), 0);
  memset(dst, 0x55, sizeof(dst));
  EXPECT_FALSE(convertFileNameToCanonicalPrecomposed(dst, 2, "e\xCC\x81"));
  EXPECT_EQ(memcmp(dst, "\xC3\x00", 2), 0);
  EXPECT_TRUE(convertFileNameToCanonicalPrecomposed(dst, 8, "A\xCC\x8A"));
  EXPECT_STREQ(dst, "\xC3\x85");
  EXPECT_TRUE(convertFileNameToCanonicalPrecomposed(dst, 8, "abc\xC3\xA9"));
  EXPECT_STREQ(dst, "abc\xC3\xA9");
}

TEST(MacHelpers, HomeFolder) {
  const char* home = getenv("HOME");
  const char* a = __NSHomeDirectory();
  if (home && *home) {
    EXPECT_STREQ(a, home);
  }
  std::vector<std::thread> threads;
  std::vector<const char*> seen(4);
  // Each thread writes only its own element of a vector sized beforehand, so no lock is needed.
  // Pointers are compared, not texts.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[size_t(i)] = __NSHomeDirectory(); });
  for (auto& t : threads) t.join();
  for (const char* s : seen) EXPECT_EQ(s, a);  // one string, never overwritten
  EXPECT_STREQ(a, __NSHomeDirectory());
}

}  // namespace
