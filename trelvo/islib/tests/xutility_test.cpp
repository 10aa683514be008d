/*
 * Runs the batch sync of a share into a temporary folder and checks both its printed report and
 * the files it leaves on disk. A test fills the store, saves it, calls the sync through Run, then
 * compares the text and the target folder. The result is true even when single files cannot be
 * restored, since those are told in the report; it is false when the share is not in the store or
 * the utility flags are 0.
 */
#include "xutility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "sharestore.h"

namespace {

using sharestore::CShareStore;
using sharestore::ReportOnly;
using sharestore::Str;
using sharestore::Text;

// Uses lstat, so a link counts as existing even if its target does not.
bool Exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

const std::string kRule(51, '-');

// Printed once the share is found, even if no file line follows.
const std::string kHeader = "\n" + kRule + "\n-------    Holiday\n" + kRule + "\n";

class LocalBatchSync : public testing::Test {
 protected:
  // Returns the report and hands the sync's own result back through result. The key is passed as a
  // bare pointer without a length, so the vector must hold the whole key.
  std::string Run(CXUtility &u, const std::string &folder, const std::vector<unsigned char> &key, bool *result) {
    testing::internal::CaptureStdout();
    *result = u.CXUtility_Sync_Batch(m_xStore.Account(), m_xStore.Share(), key.data(), Text(folder));
    return ReportOnly(testing::internal::GetCapturedStdout());
  }
  CShareStore m_xStore;
  CTempDir m_xTarget;
};

TEST_F(LocalBatchSync, RestoresEveryMissingFileAndFolderAndReportsEachLine) {
  // The length is given because the text begins with a zero byte, where a plain C string would
  // end.
  const std::string binary("\x00\x01\xff\xfe rest of the bytes\n\r\x7f", 24);
  m_xStore.File("a.txt", "first file\n");
  // The hash of empty content with a size of 5 contradicts itself, so the file is reported and not
  // created.
  m_xStore.Record("bad-empty.txt", CISHashAndSize::ms_xZeroSizedHash, 5, 0x20);
  m_xStore.Record("empty.txt", CISHashAndSize::ms_xZeroSizedHash, 0, 0x20);
  // Recorded without an archive: the sync neither creates it nor prints a line for it.
  m_xStore.File("gone.txt", "never archived", false);
  m_xStore.File("keep.txt", "the store's version");
  m_xStore.Folder("Sub");
  m_xStore.File("Sub\\b.bin", binary);
  m_xStore.File("zero.txt", "has a hash");
  // Records the file again with the hash of its real content but size 0, which gives the "Error
  // size = 0" line.
  m_xStore.Record("zero.txt", m_xStore.m_pCenter->__FindFile(Text("zero.txt"), false)->GetBackupItem().m_xHash, 0,
                  0x20);
  m_xStore.Save();
  // A file already in the target is kept as it is and gets no report line, though the store holds
  // other content.
  CTempDir::Write(m_xTarget.File("keep.txt"), "the user's version");

  CXUtility u;
  bool ok = false;
  const std::string out = Run(u, m_xTarget.Path(), CShareStore::KeyBytes(), &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, kHeader +
                     "Share; Restored; a.txt\n"
                     "Empty file...: bad-empty.txt  ***  have filesize = 5\n"
                     "Share; Restored; empty.txt\n"
                     "Share; Restored; Sub\\b.bin\n"
                     "Share; Error size = 0; zero.txt\n");
  EXPECT_EQ(CTempDir::Read(m_xTarget.File("a.txt")), "first file\n");
  EXPECT_EQ(CTempDir::Read(m_xTarget.File("Sub/b.bin")), binary);
  EXPECT_EQ(CTempDir::Read(m_xTarget.File("keep.txt")), "the user's version");
  EXPECT_FALSE(Exists(m_xTarget.File("gone.txt")));
  EXPECT_FALSE(Exists(m_xTarget.File("bad-empty.txt")));
  EXPECT_FALSE(Exists(m_xTarget.File("zero.txt")));
  // No temporary file with the added .$$$ ending may remain next to the restored one.
  EXPECT_FALSE(Exists(m_xTarget.File("a.txt.$$$")));
  struct stat st;
  ASSERT_EQ(stat(m_xTarget.File("empty.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The recorded modification time: 2021-03-04 00:00:00 UTC.
  EXPECT_EQ(st.st_mtime, 1614816000);
  ASSERT_EQ(stat(m_xTarget.File("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1614816000);
}

TEST_F(LocalBatchSync, AnEmptyRecordedFileIsRecreatedWithoutAnyArchive) {
  m_xStore.Record("only-empty.txt", CISHashAndSize::ms_xZeroSizedHash, 0, 0x20);
  m_xStore.Save();
  CXUtility u;
  bool ok = false;
  EXPECT_EQ(Run(u, m_xTarget.Path(), CShareStore::KeyBytes(), &ok), kHeader + "Share; Restored; only-empty.txt\n");
  EXPECT_TRUE(ok);
  // An empty file is rebuilt from its record alone, so no archive has to be stored for it.
  EXPECT_TRUE(m_xStore.m_vArchives.empty());
  EXPECT_EQ(CTempDir::Read(m_xTarget.File("only-empty.txt")), "");
}

TEST_F(LocalBatchSync, AnArchiveUnderAnotherKeyIsReportedAndLeavesNothingBehind) {
  const CXAESKey other = sharestore::Key(99);
  m_xStore.File("secret.txt", "locked away", true, &other);
  m_xStore.Save();
  CXUtility u;
  bool ok = false;
  const std::string out = Run(u, m_xTarget.Path(), CShareStore::KeyBytes(), &ok);
  EXPECT_TRUE(ok);
  // The report names the archive without its folder. If the path had no separator, npos + 1 would
  // wrap to 0 and the whole name would be kept.
  const std::string leaf = m_xStore.m_vArchives[0].substr(m_xStore.m_vArchives[0].find_last_of("\\/") + 1);
  // Replaces the two error numbers with N, so the comparison does not depend on their values.
  EXPECT_EQ(std::regex_replace(out, std::regex("\\(err -?[0-9]+ - -?[0-9]+\\)"), "(err N - N)"),
            kHeader + "**** File decryption failed (err N - N)  " + leaf + " - secret.txt\n");
  EXPECT_FALSE(Exists(m_xTarget.File("secret.txt")));
  EXPECT_FALSE(Exists(m_xTarget.File("secret.txt.$$$")));
}

TEST_F(LocalBatchSync, ASecondCallWithAnotherKeyKeepsTheFirstKey) {
  m_xStore.File("a.txt", "first file\n");
  m_xStore.Save();
  CXUtility u;
  bool ok = false;
  Run(u, m_xTarget.Path(), CShareStore::KeyBytes(), &ok);
  ASSERT_TRUE(ok);
  // A second, empty target is needed: in the first one a.txt already exists and would be skipped
  // without a line.
  CTempDir second;
  const CXAESKey wrong = sharestore::Key(55);
  const std::vector<unsigned char> wrongBytes(wrong.GetKeyBuf(), wrong.GetKeyBuf() + 32);
  EXPECT_EQ(Run(u, second.Path(), wrongBytes, &ok), kHeader + "Share; Restored; a.txt\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(CTempDir::Read(second.File("a.txt")), "first file\n");
}

TEST_F(LocalBatchSync, ANameLeadingThroughALinkOutOfTheFolderWritesNothingOutside) {
  m_xStore.File("out\\leak.txt", "must stay in the store");
  m_xStore.Save();
  CTempDir outside;
  // The recorded name out\leak.txt now leads through this link into the other folder. The sync
  // must skip it without a report line and still return true.
  ASSERT_EQ(symlink(outside.Path().c_str(), m_xTarget.File("out").c_str()), 0);
  CXUtility u;
  bool ok = false;
  CAssertProbe probe;
  EXPECT_EQ(Run(u, m_xTarget.Path(), CShareStore::KeyBytes(), &ok), kHeader);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(Exists(outside.File("leak.txt")));
  EXPECT_FALSE(Exists(outside.File("leak.txt.$$$")));
}

TEST_F(LocalBatchSync, AShareThatIsNotInTheStoreGivesFalse) {
  m_xStore.File("a.txt", "first file\n");
  m_xStore.Save();
  CXUtility u;
  CAssertProbe probe;
  testing::internal::CaptureStdout();
  const std::vector<unsigned char> key = CShareStore::KeyBytes();
  EXPECT_FALSE(
      u.CXUtility_Sync_Batch(m_xStore.Account(), CServerStore::G(42, 0xBB), key.data(), Text(m_xTarget.Path())));
  // Not even the header is printed when the share is not found.
  EXPECT_EQ(ReportOnly(testing::internal::GetCapturedStdout()), "");
  EXPECT_FALSE(Exists(m_xTarget.File("a.txt")));
}

TEST_F(LocalBatchSync, WithoutUtilityFlagsEveryCallGivesFalseAndRestoresNothing) {
  m_xStore.File("a.txt", "first file\n");
  m_xStore.Save();
  CXX::ms_nUtilityTVFFlags = 0;
  CAssertProbe probe;
  CXUtility u;
  // Flags set later do not reach a utility made before.
  CXX::ms_nUtilityTVFFlags = 1;
  // The second round shows that a refused call does not let the next one through.
  for (int call = 0; call < 2; ++call) {
    bool ok = true;
    EXPECT_EQ(Run(u, m_xTarget.Path(), CShareStore::KeyBytes(), &ok), "");
    EXPECT_FALSE(ok);
  }
  EXPECT_FALSE(Exists(m_xTarget.File("a.txt")));
}

}  // namespace
