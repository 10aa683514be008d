/*
 * Checks the folder walk that counts files by size class, and the counters that decide when a
 * class has grown over its limits. CalculateFiles fills a CISFastFile_Calculation from a real
 * directory tree, while the limit tests feed the same object by hand through AddFileSize and
 * SubtractFile. Subtracting has an effect only after m_bCalculated is set, so the order of calls
 * matters. Removing empty folders is part of the walk, and several tests guard what must survive
 * it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "assertprobe.h"
#include "isfastfile.h"
#include "quiettracer.h"
#include "logsink.h"
#include "tempdir.h"
#include "unprivileged.h"
#include "xx.h"

namespace fs = std::filesystem;

namespace {

// The walk expects backslash paths; the same folder written with slashes gives a count of 0, as
// SlashFormFolderGivesNothing shows.
CLBText Storage(const std::string& path) {
  CLBText t(reinterpret_cast<const UTF8*>(path.c_str()));
  CISFastFile::ReplaceSlashesForStorage(t);
  return t;
}

void Sized(const std::string& p, off_t size) {
  CTempDir::Write(p, "");
  // Setting the length without writing data keeps even a 500 MiB file from filling the disk.
  ASSERT_EQ(truncate(p.c_str(), size), 0);  // sparse
}

class CalcTest : public testing::Test {
 protected:
  CXX m_xRoot;
  CTempDir m_xDir;
};

TEST_F(CalcTest, CountsFilesPerClass) {
  for (int i = 0; i < 3; ++i) Sized(m_xDir.File("s" + std::to_string(i)), 1024);
  fs::create_directory(m_xDir.File("sub"));
  Sized(m_xDir.File("sub/m"), 10 << 20);
  Sized(m_xDir.File("sub/l"), 500 << 20);
  Sized(m_xDir.File("x.$$$"), 77);
  CISFastFile_Calculation c(&m_xRoot);
  // One size per class: 1 KiB is small, 10 MiB medium and 500 MiB large. The .$$$ file goes to the
  // temporary counter and stays out of the total of 5.
  EXPECT_EQ(CISFastFile::CalculateFiles(Storage(m_xDir.Path()), c, false, false), 5);
  EXPECT_EQ(c.m_anFiles[0], 3);
  EXPECT_EQ(c.m_anFiles[1], 1);
  EXPECT_EQ(c.m_anFiles[2], 1);
  EXPECT_EQ(c.m_nTotalFiles, 5);
  EXPECT_EQ(c.m_i64TotalBytes, 3 * 1024 + (10LL << 20) + (500LL << 20));
  EXPECT_EQ(c.m_nTemporaryFiles, 1);
  EXPECT_EQ(c.m_nFolders, 1);
  EXPECT_TRUE(c.m_bCalculated);
}

TEST_F(CalcTest, RemovesEmptyChainsKeepsTemporaryOnlyFolders) {
  fs::create_directories(m_xDir.File("a/b/c"));
  fs::create_directory(m_xDir.File("t"));
  Sized(m_xDir.File("t/only.$$$"), 5);
  CISFastFile_Calculation c(&m_xRoot);
  // With removal on, the chain goes from the innermost folder up to a. Folder t also counts 0
  // files, but its temporary file keeps it in place.
  EXPECT_EQ(CISFastFile::CalculateFiles(Storage(m_xDir.Path()), c, true, false), 0);
  EXPECT_FALSE(fs::exists(m_xDir.File("a")));
  EXPECT_TRUE(fs::exists(m_xDir.File("t/only.$$$")));
}

TEST_F(CalcTest, SymbolicLinksAreNotDescended) {
  fs::create_directory(m_xDir.File("real"));
  Sized(m_xDir.File("real/f"), 10);
  fs::create_directory_symlink(m_xDir.File("real"), m_xDir.File("real/loop"));
  CISFastFile_Calculation c(&m_xRoot);
  CQuietTracer quiet;
  // The two entries are f and the link itself. Following the link would lead back into the same
  // folder without end.
  EXPECT_EQ(CISFastFile::CalculateFiles(Storage(m_xDir.Path()), c, true, false), 2);
  EXPECT_TRUE(fs::exists(m_xDir.File("real")));
}

TEST_F(CalcTest, AnUnreadableFolderIsReportedNeverCountedEmptyOrRemoved) {
  fs::create_directory(m_xDir.File("locked"));
  Sized(m_xDir.File("locked/kept"), 10);
  fs::create_directory(m_xDir.File("empty"));
  Sized(m_xDir.File("top"), 10);
  // The unprivileged user must be able to enter these folders and delete in them; otherwise the
  // kept folder would prove nothing.
  for (const char* writable : {"", "/empty"}) ASSERT_EQ(chmod((m_xDir.Path() + writable).c_str(), 0777), 0);
  ASSERT_EQ(chmod(m_xDir.File("locked").c_str(), 0), 0);
  // Declared outside the inner scope because the modes have to be restored, with full rights back,
  // before the test may skip.
  bool honoured = false;
  {
    CUnprivileged user;
    honoured = CUnprivileged::Honoured(m_xDir.File("locked"));
    if (honoured) {
      CLogSink sink;
      CISFastFile_Calculation c(&m_xRoot);
      EXPECT_EQ(CISFastFile::CalculateFiles(Storage(m_xDir.Path()), c, true, false), 1);
      EXPECT_EQ(c.m_nUnreadableFolders, 1);
      EXPECT_EQ(c.m_nEmptyFolders, 1);
      std::string shown = m_xDir.File("locked");
      std::replace(shown.begin(), shown.end(), '/', '\\');
      EXPECT_TRUE(sink.Logged(0, "Cannot read folder (error 5): " + shown + "\n"));
      CISFastFile_Calculation top(&m_xRoot);
      // When the starting folder itself cannot be read, the result is -1 and not 0, so it cannot
      // pass for an empty one.
      EXPECT_EQ(CISFastFile::CalculateFiles(Storage(m_xDir.File("locked")), top, true, false), -1);
      EXPECT_EQ(top.m_nUnreadableFolders, 1);
    }
  }
  chmod(m_xDir.File("locked").c_str(), 0700);
  if (!honoured) GTEST_SKIP() << "folder modes are not honoured here";
  EXPECT_TRUE(fs::exists(m_xDir.File("locked/kept")));
  EXPECT_FALSE(fs::exists(m_xDir.File("empty")));
}

TEST_F(CalcTest, SlashFormFolderGivesNothing) {
  Sized(m_xDir.File("f"), 10);
  CISFastFile_Calculation c(&m_xRoot);
  EXPECT_EQ(CISFastFile::CalculateFiles(CLBText(reinterpret_cast<const UTF8*>(m_xDir.Path().c_str())), c, false, false),
            0);
}

TEST_F(CalcTest, SmallClassLimitsWithHysteresis) {
  CISFastFile_Calculation c(&m_xRoot);
  // Without this flag the SubtractFile calls below would change nothing.
  c.m_bCalculated = true;
  for (int i = 0; i < 1001; ++i) c.AddFileSize(1024);
  __int64 bytes = 0;
  int files = 0;
  bool all = false;
  EXPECT_TRUE(c.GetFileInfoInLimits(bytes, files, all, 1024));
  EXPECT_EQ(files, 1001);
  EXPECT_FALSE(all);
  // Going over the limit marks the class, and the mark holds until the class has shrunk well below
  // it: 1001 - 500 = 501 files is still too many, 500 is enough. RestartBackupTest clears the mark
  // then, while GetFileInfoInLimits alone leaves it set.
  EXPECT_TRUE(c.RestartBackupTestAnySize());
  for (int i = 0; i < 500; ++i) c.SubtractFile(ESize_Small, 1024);
  EXPECT_FALSE(c.RestartBackupTest(ESize_Small));  // 501 files
  c.SubtractFile(ESize_Small, 1024);
  EXPECT_TRUE(c.GetFileInfoInLimits(bytes, files, all, 1024));  // still marked
  EXPECT_TRUE(c.RestartBackupTest(ESize_Small));
  EXPECT_FALSE(c.GetFileInfoInLimits(bytes, files, all, 1024));
}

TEST_F(CalcTest, LargeClassAndAllOver) {
  CISFastFile_Calculation c(&m_xRoot);
  const __int64 large = 200LL << 20;
  __int64 bytes = 0;
  int files = 0;
  bool all = false;
  c.AddFileSize(large);
  c.AddFileSize(large);
  // Two files make 400 MiB and stay within the limit; the third makes 600 MiB and exceeds it.
  EXPECT_FALSE(c.GetFileInfoInLimits(bytes, files, all, large));
  c.AddFileSize(large);
  EXPECT_TRUE(c.GetFileInfoInLimits(bytes, files, all, large));
  EXPECT_FALSE(all);
  for (int i = 0; i < 1001; ++i) c.AddFileSize(1);
  for (int i = 0; i < 21; ++i) c.AddFileSize(10 << 20);
  all = false;
  // Dropping the mark makes the call judge the large class afresh. The flag all turns true now
  // that the small class (1001 files) and the medium one (21 files, 210 MiB) are over as well.
  c.m_abOver[2] = false;
  EXPECT_TRUE(c.GetFileInfoInLimits(bytes, files, all, large));
  EXPECT_TRUE(all);
}

TEST_F(CalcTest, SubtractBeforeCalculationChangesNothing) {
  CISFastFile_Calculation c(&m_xRoot);
  c.AddFileSize(10);
  c.SubtractFile(ESize_Small, 10);
  EXPECT_EQ(c.m_nTotalFiles, 1);
  EXPECT_EQ(c.m_i64TotalBytes, 10);
  CAssertProbe probe;
  CQuietTracer quiet;
  // A size of 0 raises a check but is still counted as a small file.
  c.AddFileSize(0);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(c.m_anFiles[0], 2);
}

}  // namespace
