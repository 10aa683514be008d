#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "logsink.h"
#include "sharenode_util.h"
#include "tempdir.h"
#include "xdlllog.h"
#include "xparams.h"
#include "xsharenodefile.h"

using sharenodetest::CNodeStore;
using sharenodetest::Str;
using sharenodetest::Text;

namespace {

bool IsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class CScanCase {
 public:
  CScanCase() : m_xStore(EStorage_Client, 4, 4, ESyncType_Full) {
    m_xStore.BindClient();
    m_sSync = m_xDir.File("sync");
    mkdir(m_sSync.c_str(), 0700);
    m_pKey = m_xStore.AddShareKey(1);
    m_pNode = m_xStore.DeviceNode(m_sSync);
    m_pNode->SetConnectionSequence(1);
    m_xStore.m_pStatus->__SetConnectedStatus(true);
  }
  void Write(const std::string &rel, const std::string &content = "x") {
    CTempDir::Write(m_sSync + "/" + rel, content);
  }
  void Dir(const std::string &rel) { mkdir((m_sSync + "/" + rel).c_str(), 0700); }
  bool Scan() {
    bool retry = false;
    return Scan(retry);
  }
  bool Scan(bool &retry, bool uploadsBusy = true, bool downloadsBusy = true) {
    CXParams stream;
    const bool changed = m_pNode->ScanFiles(stream, uploadsBusy, downloadsBusy, retry);
    m_nStreamBytes = stream.GetWritePos();
    return changed;
  }
  std::vector<std::string> Names() {
    std::vector<CXPointer<CXShareNodeFile>> files;
    m_pNode->CloneFileArray(files);
    std::vector<std::string> out;
    for (const CXPointer<CXShareNodeFile> &f : files) out.push_back(Str(f->GetFileNameRel()));
    return out;
  }
  CXPointer<CXShareNodeFile> File(const std::string &rel) { return m_pNode->__FindFile(Text(rel), false); }
  // Runs body in a child process; started as root, the child runs as an unprivileged user who owns
  // the sync folder and the given entries (root reads what mode 000 hides). The exit code, or -1.
  int InUnprivilegedChild(const std::vector<std::string> &rels, const std::function<int()> &body) {
    const uid_t nobody = 65534;
    if (geteuid() == 0) {
      std::vector<std::string> paths{m_xDir.Path(), m_sSync};
      for (const std::string &rel : rels) paths.push_back(m_sSync + "/" + rel);
      for (const std::string &p : paths)
        if (chown(p.c_str(), nobody, nobody) != 0) return -1;
    }
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(100);
      _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  CTempDir m_xDir;
  CNodeStore m_xStore;
  std::string m_sSync;
  CXPointer<CXAESKeyStoreItem> m_pKey;
  CXShareNode *m_pNode;
  int m_nStreamBytes = 0;
};

TEST(ShareNodeScan, FirstScanTakesTheFolderSortedWithoutRegardToCaseAndHashesEveryFile) {
  CScanCase c;
  c.Write("b.txt", "bee");
  c.Write("A.txt", "a");
  c.Dir("sub");
  c.Write("sub/c.txt", "sea");
  CAssertProbe probe;
  EXPECT_TRUE(c.Scan());
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"A.txt", "b.txt", "sub", "sub\\c.txt"}));
  for (const char *f : {"A.txt", "b.txt", "sub\\c.txt"}) {
    ASSERT_TRUE(c.File(f)) << f;
    EXPECT_TRUE(c.File(f)->GetBackupItem().IsHashCalculated()) << f;
  }
  EXPECT_EQ(c.File("b.txt")->GetBackupItem().m_i64Size, 3);
  EXPECT_TRUE(c.File("sub")->GetBackupItem().IsDirectory());
  // The whole list went into the node record for the server.
  EXPECT_GT(c.m_nStreamBytes, 0);
  EXPECT_FALSE(c.m_pNode->TestMustSendChangesToServer());
}

TEST(ShareNodeScan, FilesCreatedAndDeletedBetweenScansAreMergedIn) {
  CScanCase c;
  c.Write("b.txt", "bee");
  c.Write("d.txt", "dee");
  c.Scan();
  unlink((c.m_sSync + "/b.txt").c_str());
  c.Write("C.txt", "new");
  EXPECT_TRUE(c.Scan());
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"b.txt", "C.txt", "d.txt"}));
  EXPECT_TRUE(c.File("b.txt")->GetBackupItem().IsDeleted());
  ASSERT_TRUE(c.File("C.txt"));
  EXPECT_EQ(c.File("C.txt")->GetBackupItem().m_i64ID, 0);
  EXPECT_TRUE(c.File("C.txt")->GetBackupItem().IsHashCalculated());
  EXPECT_FALSE(c.File("d.txt")->GetBackupItem().IsDeleted());
}

// Runs the case as an unprivileged user when started as root (root reads a folder of mode 000).
// The second scan runs in a child process; its exit code says whether the entry survived.
// Sets a file's modification time to the given second and nanosecond.
void SetModified(const std::string &path, time_t second, long nanosecond) {
  const struct timespec times[2] = {{second, nanosecond}, {second, nanosecond}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A rewrite with the same size within the same second, as an editor saving twice makes, is a change: the
// whole-second times and the size alike do not hide it from the next scan, on the first rewrite after the
// file's first scan and on a later one. The times recorded for the server stay whole seconds.
TEST(ShareNodeScan, ASameSizeRewriteWithinTheSameSecondIsTakenAsAChange) {
  CScanCase c;
  const std::string path = c.m_sSync + "/f.txt";
  const time_t second = 1700000000;
  c.Write("f.txt", "one");
  SetModified(path, second, 100000000);
  c.Scan();
  ASSERT_TRUE(c.File("f.txt"));
  const CISHashAndSize first = c.File("f.txt")->GetBackupItem().m_xHash;
  const int64_t modified = c.File("f.txt")->GetBackupItem().m_i64Modified;
  for (const char *content : {"two", "six"}) {
    c.Write("f.txt", content);
    SetModified(path, second, 600000000);
    EXPECT_TRUE(c.Scan()) << content;
    const CXShareNodeItem &item = c.File("f.txt")->GetBackupItem();
    CISHashAndSize expected;
    expected.CalculateHash(content, 3);
    EXPECT_EQ(item.m_xHash, expected) << content;
    EXPECT_FALSE(item.m_xHash == first) << content;
    EXPECT_EQ(item.m_i64Modified, modified) << content;
  }
  // Untouched, it is not taken as changed.
  EXPECT_FALSE(c.Scan());
}

TEST(ShareNodeScan, UnreadableSubfolderDoesNotDeleteItsEntries) {
  CScanCase c;
  c.Dir("sub");
  c.Write("sub/c.txt", "sea");
  c.Scan();
  const int code = c.InUnprivilegedChild({"sub", "sub/c.txt"}, [&c] {
    if (chmod((c.m_sSync + "/sub").c_str(), 0) != 0) return 4;
    c.Scan();
    CXPointer<CXShareNodeFile> f = c.File("sub\\c.txt");
    return f && !f->GetBackupItem().IsDeleted() ? 0 : 1;
  });
  chmod((c.m_sSync + "/sub").c_str(), 0700);
  EXPECT_EQ(code, 0);
}

TEST(ShareNodeScan, RemovedSyncFolderChangesNothing) {
  CScanCase c;
  c.Write("a.txt", "a");
  c.Scan();
  unlink((c.m_sSync + "/a.txt").c_str());
  rmdir(c.m_sSync.c_str());
  CAssertProbe probe;
  EXPECT_FALSE(c.Scan());
  ASSERT_TRUE(c.File("a.txt"));
  EXPECT_FALSE(c.File("a.txt")->GetBackupItem().IsDeleted());
}

TEST(ShareNodeScan, NamesDifferingOnlyInCaseAreOneEntry) {
  CScanCase c;
  c.Write("X.txt", "1");
  c.Write("x.txt", "2");
  CLogSink log;
  c.Scan();
  EXPECT_EQ(c.Names().size(), 1u);
}

TEST(ShareNodeScan, LinkToAFolderIsNotFollowed) {
  CScanCase c;
  c.Dir("sub");
  c.Write("sub/c.txt", "sea");
  ASSERT_EQ(symlink("..", (c.m_sSync + "/sub/up").c_str()), 0);
  c.Scan();
  for (const std::string &n : c.Names()) EXPECT_EQ(n.find("up\\"), std::string::npos) << n;
}

TEST(ShareNodeScan, NamesThatCannotTravelAreLeftOut) {
  CScanCase c;
  c.Write("ok.txt");
  c.Write("back\\slash");
  c.Write("bad\xff.txt");
  CLogSink log;
  c.Scan();
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"ok.txt"}));
}

TEST(ShareNodeScan, OverLongNameIsLeftOutAndNotTakenAsDeleted) {
  CScanCase c;
  // Folders of 200 bytes each make a relative name above 2047 bytes.
  std::string disk, rel;
  for (int i = 0; i < 11; ++i) {
    disk += (i ? "/" : "") + std::string(200, char('a' + i));
    rel += (i ? "\\" : "") + std::string(200, char('a' + i));
    c.Dir(disk);
  }
  c.Write(disk + "/f.txt");
  c.Write("short.txt");
  // A list that already holds the long name (as an earlier list file may).
  CXPointer<CXShareNodeFile> known = c.m_pNode->__FindFile(Text(rel + "\\f.txt"), true);
  known->GetBackupItem().m_uFlags = EnFl_ValidEntry | EnFl_HashDone | EnFl_FileExistOnSever | EnFl_FileExistValid;
  known->GetBackupItem().m_i64Size = 1;
  known->GetBackupItem().m_i64ID = 3;
  CLogSink log;
  CAssertProbe probe;
  c.Scan();
  EXPECT_FALSE(known->GetBackupItem().IsDeleted());
  EXPECT_EQ(known->GetBackupItem().m_i64ID, 3);
  ASSERT_TRUE(c.File("short.txt"));
  for (const std::string &n : c.Names()) {
    if (n != rel + "\\f.txt") {
      EXPECT_LE(n.size(), 2047u);
    }
  }
}

std::vector<std::pair<unsigned, unsigned>> g_vReports;
void RecordReport(CXX *, const CISHashAndSize *, CXKeyHash, ECBActive begun, ECBActive ended, ESize) {
  g_vReports.emplace_back(unsigned(begun), unsigned(ended));
}

// Begin and end of activity (begun, ended) reported by each scan.
TEST(ShareNodeScan, ScansReportFirstScanLaterScansAndHashingOnce) {
  CScanCase c;
  c.Write("a.txt", "a");
  c.Write("b.txt", "b");
  g_vReports.clear();
  CXDllLog::ms_CallBackBeginEnd.store(&RecordReport);
  using Reports = std::vector<std::pair<unsigned, unsigned>>;
  c.Scan();
  EXPECT_EQ(g_vReports, (Reports{{12, 0}, {8, 0}, {0, 12}}));
  g_vReports.clear();
  c.Scan();
  EXPECT_EQ(g_vReports, (Reports{{4, 0}, {0, 12}}));
  g_vReports.clear();
  c.Write("b.txt", "changed");
  c.Scan();
  EXPECT_EQ(g_vReports, (Reports{{4, 0}, {8, 0}, {0, 12}}));
  CXDllLog::ms_CallBackBeginEnd.store(nullptr);
}

TEST(ShareNodeScan, ExcludedFolderIsNotDescendedInto) {
  CScanCase c;
  c.Dir("private");
  c.Write("private/a.txt");
  c.Write("open.txt");
  ASSERT_EQ(c.m_pNode->GetSyncFilter()->SetRule(0, Text("E :" + c.m_sSync + "\\private\\*"), false), 0);
  c.Scan();
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"open.txt"}));
}

TEST(ShareNodeScan, SyncFolderWithATrailingSeparatorGetsNoSecond) {
  CScanCase c;
  c.Write("a.txt");
  c.m_xStore.m_pMember->SetSyncPath(Text(c.m_sSync + "\\"));
  c.Scan();
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"a.txt"}));
  EXPECT_TRUE(c.File("a.txt")->GetBackupItem().IsHashCalculated());
}

TEST(ShareNodeScan, DeletedFileIsMergedAsDeletedOnlyWhileTheFilterIncludesIt) {
  CScanCase c;
  c.Write("keep.log");
  c.Write("gone.txt");
  c.Scan();
  unlink((c.m_sSync + "/keep.log").c_str());
  unlink((c.m_sSync + "/gone.txt").c_str());
  ASSERT_EQ(c.m_pNode->GetSyncFilter()->SetRule(0, Text("E *.log"), false), 0);
  c.Scan();
  EXPECT_TRUE(c.File("gone.txt")->GetBackupItem().IsDeleted());
  EXPECT_FALSE(c.File("keep.log")->GetBackupItem().IsDeleted());
}

TEST(ShareNodeScan, RestoreNodeDropsEntriesFoundOnDiskAndThenEndsTheRestore) {
  CScanCase c;
  c.Write("a.txt", "a");
  c.m_pNode->SetAsClonedRevivIdoder();
  CXPointer<CXShareNodeFile> f = c.m_pNode->__FindFile(Text("a.txt"), true);
  CXShareNodeItem &w = f->GetRestoreItem();
  w.m_uFlags = EnFl_WantedItem | EnFl_ValidEntry | EnFl_HashDone | EnFl_FileExistOnSever | EnFl_FileExistValid;
  w.m_i64Size = 1;
  w.m_i64ID = 5;
  c.Scan();
  EXPECT_TRUE(c.Names().empty());
  EXPECT_TRUE(c.m_pNode->IsRestoreFinished());
  g_vReports.clear();
  CXDllLog::ms_CallBackBeginEnd.store(&RecordReport);
  EXPECT_FALSE(c.Scan());
  CXDllLog::ms_CallBackBeginEnd.store(nullptr);
  EXPECT_EQ(g_vReports, (std::vector<std::pair<unsigned, unsigned>>{{0, 128}}));
}

// A file that cannot be read is recorded as failed and the scan asks for a rescan, until a scan
// can read it. Run unprivileged, where a folder of mode 000 stays unreadable.
TEST(ShareNodeScan, AFileThatCannotBeReadIsRecordedAsFailedAndAsksForARescan) {
  CScanCase c;
  c.Write("a.txt", "a");
  c.Write("b.txt", "b");
  bool retry = false;
  c.Scan(retry);
  EXPECT_FALSE(retry);
  const int code = c.InUnprivilegedChild({"a.txt", "b.txt"}, [&c] {
    c.Write("b.txt", "changed while locked");
    if (chmod((c.m_sSync + "/b.txt").c_str(), 0) != 0) return 64;
    int failures = 0;
    bool first = false;
    c.Scan(first);
    CXPointer<CXShareNodeFile> b = c.File("b.txt");
    if (!first) failures |= 1;
    if (!b || (b->GetBackupItem().m_uFlags & EnFl_HashFailed) == 0) failures |= 2;
    if (c.m_pNode->TimeSinceHashFailedInMS() == 0) failures |= 4;
    if (chmod((c.m_sSync + "/b.txt").c_str(), 0600) != 0) return 65;
    bool second = false;
    c.Scan(second);
    b = c.File("b.txt");
    if (second) failures |= 8;
    if (!b || (b->GetBackupItem().m_uFlags & EnFl_HashFailed) != 0 || !b->GetBackupItem().IsHashCalculated() ||
        b->GetBackupItem().m_i64Size != int64_t(std::string("changed while locked").size()))
      failures |= 16;
    return failures;
  });
  EXPECT_EQ(code, 0);
}

// A scan cancels the requests of the transfers that are not busy, so that the next request pass
// makes them again: an upload's record goes back to the server marked as reset, a download is to be
// fetched again.
TEST(ShareNodeScan, RequestsOfTransfersThatAreNotBusyAreCancelled) {
  struct Row {
    bool uploadsBusy;
    bool downloadsBusy;
    bool uploadCancelled;
    bool downloadCancelled;
  };
  for (const Row &row : {Row{true, true, false, false}, Row{false, true, true, false}, Row{true, false, false, true},
                         Row{false, false, true, true}}) {
    SCOPED_TRACE(std::to_string(row.uploadsBusy) + std::to_string(row.downloadsBusy));
    CScanCase c;
    c.Write("up.txt", "up");
    c.Scan();
    CXShareNodeItem &up = c.File("up.txt")->GetBackupItem();
    up.m_i64ID = 4;
    up.m_uFlags = (up.m_uFlags & ~uint32_t(EnFl_MustSendToServer)) | EnFl_FileExistValid | EnFl_MustBackup_ |
                  EnFl_BackupRequested;
    CXPointer<CXShareNodeFile> down = c.m_pNode->__FindFile(Text("down.txt"), true);
    CXShareNodeItem &w = down->GetRestoreItem();
    w.m_uFlags = EnFl_WantedItem | EnFl_ValidEntry | EnFl_HashDone | EnFl_FileExistOnSever | EnFl_FileExistValid |
                 EnFl_RestoreRequested;
    w.m_i64Size = 4;
    w.m_i64ID = 9;
    bool retry = false;
    c.Scan(retry, row.uploadsBusy, row.downloadsBusy);
    const CXShareNodeItem &after = c.File("up.txt")->GetBackupItem();
    EXPECT_EQ((after.m_uFlags & EnFl_BackupRequested) == 0, row.uploadCancelled);
    EXPECT_EQ((after.m_uFlags & EnFl_BackupReset) != 0, row.uploadCancelled);
    EXPECT_EQ(c.m_nStreamBytes > 0, row.uploadCancelled);  // the reset record goes to the server
    EXPECT_EQ((w.m_uFlags & EnFl_RestoreRequested) == 0, row.downloadCancelled);
    EXPECT_EQ((w.m_uFlags & EnFl_MustRestore_) != 0, row.downloadCancelled);
  }
}

// A folder the other side deleted that still held entries is removed by a later pass, contents
// before the folders that hold them; a folder still in use stays.
TEST(ShareNodeScan, FoldersDeletedElsewhereAreRemovedDeepestFirstOnceMarked) {
  CScanCase c;
  c.Dir("d");
  c.Dir("d/e");
  c.Dir("keep");
  c.Scan();
  for (const char *rel : {"d", "d\\e"}) c.File(rel)->GetBackupItem().m_uFlags |= EnFl_FileIsDeleted;
  c.m_pNode->ClearMustDeleteDirectories();
  c.m_pNode->ScanAndDeleteDirectoriesBackwards();
  EXPECT_TRUE(IsDir(c.m_sSync + "/d/e"));

  EXPECT_FALSE(c.File("d")->DeleteThisFile(true, true));
  EXPECT_TRUE(c.m_pNode->GetMustDeleteDirectories());
  c.m_pNode->ScanAndDeleteDirectoriesBackwards();
  EXPECT_FALSE(c.m_pNode->GetMustDeleteDirectories());
  EXPECT_FALSE(IsDir(c.m_sSync + "/d/e"));
  EXPECT_FALSE(IsDir(c.m_sSync + "/d"));
  EXPECT_TRUE(IsDir(c.m_sSync + "/keep"));
}

// Names beyond ASCII are compared as the list is sorted, letter case aside: a deletion next to
// them touches no other entry, and names differing only in such a letter's case are one entry.
TEST(ShareNodeScan, NamesBeyondAsciiAreMergedInTheOrderOfTheList) {
  CScanCase c;
  c.Write("\xC3\xA4", "a umlaut");  // "ä"
  c.Write(
      "\xC3\x84"
      "b",
      "A umlaut b");                // "Äb"
  c.Write("\xC3\xBC", "u umlaut");  // "ü"
  c.Write("\xC3\x9C", "U umlaut");  // "Ü"
  CLogSink log;
  c.Scan();
  ASSERT_EQ(c.Names().size(), 3u);
  const int64_t before = c.File(
                              "\xC3\x84"
                              "b")
                             ->GetBackupItem()
                             .m_i64ID;
  unlink((c.m_sSync + "/\xC3\xA4").c_str());
  c.Scan();
  EXPECT_EQ(c.Names().size(), 3u);
  CXPointer<CXShareNodeFile> gone = c.File("\xC3\xA4");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->GetBackupItem().IsDeleted());
  CXPointer<CXShareNodeFile> kept = c.File(
      "\xC3\x84"
      "b");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->GetBackupItem().IsDeleted());
  EXPECT_EQ(kept->GetBackupItem().m_i64ID, before);
}

// Versions pushed or restored while the folder did not change are merged file by file: only the marked files
// are looked at on disk, each once however often it was marked; a marked file missing where its record says
// is left to a walk of the folder, which takes every mark.
TEST(ShareNodeScan, MarkedFilesAreMergedWithoutAWalkAndAMissingOneAsksForTheWalk) {
  CScanCase c;
  c.Write("a.txt", "a");
  c.Write("b.txt", "b");
  ASSERT_TRUE(c.Scan());
  c.Write("a.txt", "aaa");
  c.Write("b.txt", "bbb");
  CAssertProbe probe;
  bool retry = false, walk = true;
  CXParams none;
  EXPECT_FALSE(c.m_pNode->HasFilesToMerge());
  EXPECT_FALSE(c.m_pNode->MergeMarkedFiles(none, retry, walk));
  EXPECT_FALSE(walk);
  EXPECT_EQ(none.GetWritePos(), 0);
  c.m_pNode->MarkForMerge(c.File("a.txt").get());
  c.m_pNode->MarkForMerge(c.File("a.txt").get());
  EXPECT_TRUE(c.m_pNode->HasFilesToMerge());
  CXParams stream;
  EXPECT_TRUE(c.m_pNode->MergeMarkedFiles(stream, retry, walk));
  EXPECT_FALSE(walk);
  EXPECT_EQ(c.File("a.txt")->GetBackupItem().m_i64Size, 3);
  EXPECT_EQ(c.File("b.txt")->GetBackupItem().m_i64Size, 1);
  EXPECT_GT(stream.GetWritePos(), 0);
  EXPECT_FALSE(c.m_pNode->HasFilesToMerge());
  // A file deleted since the walk: not taken as deleted here.
  ASSERT_EQ(unlink((c.m_sSync + "/a.txt").c_str()), 0);
  c.m_pNode->MarkForMerge(c.File("a.txt").get());
  CXParams later;
  EXPECT_FALSE(c.m_pNode->MergeMarkedFiles(later, retry, walk));
  EXPECT_TRUE(walk);
  EXPECT_FALSE(c.File("a.txt")->GetBackupItem().IsDeleted());
  c.m_pNode->MarkForMerge(c.File("b.txt").get());
  EXPECT_TRUE(c.Scan());
  EXPECT_TRUE(c.File("a.txt")->GetBackupItem().IsDeleted());
  EXPECT_EQ(c.File("b.txt")->GetBackupItem().m_i64Size, 3);
  EXPECT_FALSE(c.m_pNode->HasFilesToMerge());
  EXPECT_EQ(probe.Count(), 0);
}

// A merge of marked files that finds the folder's disk away keeps the marks: once the folder is back, the next
// merge takes those files.
TEST(ShareNodeScan, MarkedFilesOfAFolderWhoseDiskIsAwayStayMarkedForTheNextMerge) {
  CScanCase c;
  c.Write("a.txt", "a");
  ASSERT_TRUE(c.Scan());
  c.Write("a.txt", "aaa");
  c.m_pNode->MarkForMerge(c.File("a.txt").get());
  const std::string away = c.m_sSync + ".away";
  ASSERT_EQ(rename(c.m_sSync.c_str(), away.c_str()), 0);
  bool retry = false, walk = true;
  {
    CAssertProbe probe;
    CXParams stream;
    EXPECT_FALSE(c.m_pNode->MergeMarkedFiles(stream, retry, walk));
    EXPECT_FALSE(walk);
  }
  EXPECT_TRUE(c.m_pNode->HasFilesToMerge());
  EXPECT_EQ(c.File("a.txt")->GetBackupItem().m_i64Size, 1);
  ASSERT_EQ(rename(away.c_str(), c.m_sSync.c_str()), 0);
  CAssertProbe probe;
  CXParams stream;
  EXPECT_TRUE(c.m_pNode->MergeMarkedFiles(stream, retry, walk));
  EXPECT_FALSE(walk);
  EXPECT_EQ(c.File("a.txt")->GetBackupItem().m_i64Size, 3);
  EXPECT_FALSE(c.m_pNode->HasFilesToMerge());
  EXPECT_EQ(probe.Count(), 0);
}

// A pushed change of the wanted versions marks its files; a file the folder does not hold and the node has not
// recorded has nothing to merge and asks for no walk. The whole list the server sends is merged by a walk.
TEST(ShareNodeScan, APushedChangeMarksItsFilesForTheMergeAndAWholeListAsksForAWalk) {
  CScanCase c;
  c.Write("a.txt", "a");
  ASSERT_TRUE(c.Scan());
  const auto push = [&](const char *name, EParamTag tag) {
    CXParams out;
    out.AddParam(Text(name));
    out.AddParam(1);
    CXShareNodeItem wanted(false);
    wanted.m_uFlags = EnFl_ValidEntry | EnFl_HashDone | EnFl_MustRestore_ | EnFl_FileExistOnSever |
                      EnFl_FileExistValid | EnFl_WantedItem;
    wanted.m_i64ID = 5;
    wanted.m_uAttrib = 0x20;
    wanted.m_xHash = c.File("a.txt")->GetBackupItem().m_xHash;
    wanted.BlobFromStruct(nullptr, out, EParamTag_LocalRestoreList);
    out.AddTag(EParamTag_End);
    CXParams in;
    in.SetBuffGet(out.GetWriteBuffer(), out.GetWritePos());
    return c.m_pNode->StructFromBlob(in, tag, 1);
  };
  CAssertProbe probe;
  ASSERT_TRUE(push("new.txt", EParamTag_ServerWantedListChanges));
  EXPECT_TRUE(c.m_pNode->HasFilesToMerge());
  bool retry = false, walk = true;
  CXParams stream;
  EXPECT_FALSE(c.m_pNode->MergeMarkedFiles(stream, retry, walk));
  EXPECT_FALSE(walk);
  EXPECT_FALSE(c.m_pNode->HasFilesToMerge());
  EXPECT_FALSE(c.File("new.txt")->GetBackupItem().IsValid());
  EXPECT_TRUE(c.File("new.txt")->GetRestoreItem().IsValid());
  ASSERT_TRUE(push("listed.txt", EParamTag_LastServerKnownList));
  EXPECT_TRUE(c.m_pNode->HasFilesToMerge());
  EXPECT_FALSE(c.m_pNode->MergeMarkedFiles(stream, retry, walk));
  EXPECT_TRUE(walk);
  c.Scan();
  EXPECT_FALSE(c.m_pNode->HasFilesToMerge());
  EXPECT_EQ(probe.Count(), 0);
}

}  // namespace

// A folder that cannot be listed keeps the entries below it, whatever the case of the letters its
// name has in the list, beyond ASCII too; the sync folder itself holds every entry.
TEST(ShareNodeScan, EntriesBelowAFolderThatCannotBeListedStayWhateverTheCaseOfItsName) {
  struct Row {
    const char *listed;   // the folder as the first scan found it ("" for the sync folder)
    const char *onDisk;   // its name at the second scan, which cannot list it
    const char *fileRel;  // an entry below it, as the list holds it
  };
  for (const Row &row : {Row{"\xC3\xA4", "\xC3\x84", "\xC3\xA4\\c.txt"},  // "ä" renamed "Ä"
                         Row{"dir\xC3\xA4", "DIR\xC3\x84", "dir\xC3\xA4\\c.txt"}, Row{"", "", "c.txt"}}) {
    SCOPED_TRACE(row.fileRel);
    CScanCase c;
    const std::string listed = row.listed, onDisk = row.onDisk;
    if (!listed.empty()) c.Dir(listed);
    c.Write((listed.empty() ? "" : listed + "/") + "c.txt", "sea");
    c.Scan();
    ASSERT_TRUE(c.File(row.fileRel));
    if (listed != onDisk) {
      ASSERT_EQ(rename((c.m_sSync + "/" + listed).c_str(), (c.m_sSync + "/" + onDisk).c_str()), 0);
    }
    const std::string folder = onDisk.empty() ? c.m_sSync : c.m_sSync + "/" + onDisk;
    std::vector<std::string> owned;
    if (!onDisk.empty()) owned = {onDisk, onDisk + "/c.txt"};
    CLogSink log;
    const int code = c.InUnprivilegedChild(owned, [&c, &folder, &row] {
      if (chmod(folder.c_str(), 0) != 0) return 4;
      c.Scan();
      chmod(folder.c_str(), 0700);
      CXPointer<CXShareNodeFile> f = c.File(row.fileRel);
      return f && !f->GetBackupItem().IsDeleted() ? 0 : 1;
    });
    chmod(folder.c_str(), 0700);
    EXPECT_EQ(code, 0);
  }
}

// The walk lists files before folders, level by level; the list is sorted with '\' before every
// other character. A rescan pairs every name of a nested tree with its own record all the same.
TEST(ShareNodeScan, ARescanOfANestedTreePairsEveryEntryWithItsOwnRecord) {
  CScanCase c;
  c.Write("z.txt", "zz");
  c.Write("a b.txt", "abab");
  c.Dir("a");
  c.Write("a/c.txt", "c");
  c.Dir("a/B");
  c.Write("a/B/x.txt", "xxx");
  c.Dir("M");
  c.Write("M/n.txt", "nnnnn");
  c.Scan();
  const std::vector<std::string> sorted{"a", "a\\B", "a\\B\\x.txt", "a\\c.txt", "a b.txt", "M", "M\\n.txt", "z.txt"};
  ASSERT_EQ(c.Names(), sorted);
  const std::vector<int64_t> sizes{0, 0, 3, 1, 4, 0, 5, 2};
  c.Write("a/B/w.txt", "w");
  unlink((c.m_sSync + "/M/n.txt").c_str());
  CLogSink log;
  c.Scan();
  // Only the deleted file has something to say: every other name met its own record, unchanged.
  for (const auto &line : log.LogLines()) EXPECT_NE(line.second.find("M\\n.txt"), std::string::npos) << line.second;
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"a", "a\\B", "a\\B\\w.txt", "a\\B\\x.txt", "a\\c.txt", "a b.txt", "M",
                                                 "M\\n.txt", "z.txt"}));
  for (size_t i = 0; i < sorted.size(); ++i) {
    SCOPED_TRACE(sorted[i]);
    const CXShareNodeItem &b = c.File(sorted[i])->GetBackupItem();
    EXPECT_EQ(b.IsDeleted(), sorted[i] == "M\\n.txt");
    if (!b.IsDeleted()) {
      EXPECT_EQ(b.IsDirectory(), sizes[i] == 0);
      EXPECT_EQ(b.m_i64Size, sizes[i]);
    }
  }
  EXPECT_EQ(c.File("a\\B\\w.txt")->GetBackupItem().m_i64Size, 1);
}
