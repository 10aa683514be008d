#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "isfastfile.h"
#include "isfastfileitem.h"
#include "logsink.h"
#include "sharenode_util.h"
#include "tempdir.h"
#include "xsharenodefile.h"
#include "xsharenodefilelock.h"

using sharenodetest::CNodeStore;
using sharenodetest::Str;
using sharenodetest::Text;

namespace {

CISHashAndSize OtherHash(uint8_t seed) {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(seed + i * 7 + 3);
  CISHashAndSize h;
  h.SetBytes(b);
  return h;
}

std::set<std::string> Listing(const std::string &dir) {
  std::set<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

bool Exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// A client node over a real sync folder with one file "a.txt" on disk.
class CMergeCase {
 public:
  // A relative name separates folders with '\\'.
  explicit CMergeCase(ESyncType type, int serverMinor = 4, const std::string &rel = "a.txt")
      : m_xStore(EStorage_Client, serverMinor, 4, type), m_eType(type), m_sRel(rel) {
    m_xStore.BindClient();
    m_sSync = m_xDir.File("sync");
    mkdir(m_sSync.c_str(), 0700);
    const size_t slash = rel.find('\\');
    if (slash != std::string::npos) {
      mkdir((m_sSync + "/" + rel.substr(0, slash)).c_str(), 0700);
      m_sDisk = rel.substr(0, slash) + "/" + rel.substr(slash + 1);
    } else {
      m_sDisk = rel;
    }
    CTempDir::Write(m_sSync + "/" + m_sDisk, "local content");
    m_pNode = m_xStore.DeviceNode(m_sSync);
    m_pFile = m_pNode->__FindFile(Text(rel), true);
    m_xStore.m_pStatus->__SetConnectedStatus(true);
  }
  // The file as found on disk now, hashed.
  CXShareNodeItem Scan() {
    CXShareNodeItem scanned;
    CISFastFileItem find;
    const std::string path = Path();
    if (find.FindFirstUTF8(reinterpret_cast<const UTF8 *>(path.c_str()), false) == nullptr) return scanned;
    const CLBText full = m_pFile->GetFileNameFull();
    CISFastFile fast;
    scanned.SetScannedInfo_(m_pFile.get(), find.GetFindData(), &full, &fast, nullptr, m_xStore.m_pStatus.get());
    EXPECT_TRUE(scanned.IsHashCalculated());
    return scanned;
  }
  bool Merge(CXShareNodeItem &scanned) {
    return m_pFile->MergeOneFile(Text(m_sRel), scanned, m_pFile->GetUpdateSequence(), m_eType,
                                 m_xStore.m_pStatus.get());
  }
  CXShareNodeItem &Recorded() { return m_pFile->GetBackupItem(); }
  CXShareNodeItem &Wanted() { return m_pFile->GetRestoreItem(); }
  // A recorded version equal to the local file.
  void RecordLocal(int64_t id, uint32_t extra = 0) {
    Recorded() = Scan();
    Recorded().m_i64ID = id;
    Recorded().m_uFlags |= extra;
  }
  // A wanted version of other content.
  void WantOther(int64_t id, int64_t ref, uint32_t extra = 0) {
    CXShareNodeItem &w = Wanted();
    w.Clear(true);
    w.m_uFlags =
        EnFl_WantedItem | EnFl_ValidEntry | EnFl_HashDone | EnFl_FileExistOnSever | EnFl_FileExistValid | extra;
    w.m_i64Size = 9;
    w.m_uAttrib = 0x20;
    w.m_xHash = OtherHash(1);
    w.m_i64ID = id;
    w.m_i64RefersToID = ref;
  }
  void WantDeletion(int64_t id, int64_t ref, const CISHashAndSize &hash) {
    CXShareNodeItem &w = Wanted();
    w.Clear(true);
    w.m_uFlags = EnFl_WantedItem | EnFl_ValidEntry | EnFl_FileIsDeleted;
    w.m_xHash = hash;
    w.m_i64ID = id;
    w.m_i64RefersToID = ref;
  }
  std::string Path() const { return m_sSync + "/" + m_sDisk; }

  CTempDir m_xDir;
  CNodeStore m_xStore;
  ESyncType m_eType;
  std::string m_sRel;
  std::string m_sDisk;
  std::string m_sSync;
  CXShareNode *m_pNode;
  CXPointer<CXShareNodeFile> m_pFile;
};

TEST(ShareNodeMergeV3, NewFileInAFullShareBecomesANewVersionByThisDeviceAndIsUploadedOnceTheListIsSent) {
  CMergeCase c(ESyncType_Full);
  CXShareNodeItem scanned = c.Scan();
  EXPECT_FALSE(c.Merge(scanned));
  const CXShareNodeItem &r = c.Recorded();
  EXPECT_TRUE(r.IsValid());
  EXPECT_EQ(r.m_i64ID, 0);
  EXPECT_EQ(r.m_i64RefersToID, 0);
  EXPECT_TRUE(r.m_xChangedByGuid == c.m_pNode->GetNodeGuid());
  EXPECT_NE(r.m_uFlags & 0x400000u, 0u);
  EXPECT_NE(r.m_uFlags & 0x10u, 0u);
  EXPECT_NE(r.m_uFlags & 0x2000000u, 0u);  // the upload is to be logged
  EXPECT_TRUE(r.m_xHash == scanned.m_xHash);
  EXPECT_TRUE(c.m_xStore.m_xArray.m_vUploads.empty());

  // The list went to the server: the next merge of the unchanged file asks for one upload.
  c.Recorded().ClearMustSendChangesToServer();
  c.m_pFile->ClearMustSendChangesToServer_F();
  CXShareNodeItem again = c.Scan();
  EXPECT_FALSE(c.Merge(again));
  EXPECT_EQ(c.m_xStore.m_xArray.m_vUploads, (std::vector<std::string>{"a.txt"}));
  CXShareNodeItem third = c.Scan();
  c.Merge(third);
  EXPECT_EQ(c.m_xStore.m_xArray.m_vUploads.size(), 1u);
}

TEST(ShareNodeMergeV3, LocalDeletionIsANewDeletionVersionOnlyInAFullShare) {
  {
    CMergeCase c(ESyncType_Full);
    c.RecordLocal(7);
    unlink(c.Path().c_str());
    CLogSink log;
    CXShareNodeItem scanned;
    EXPECT_FALSE(c.Merge(scanned));
    EXPECT_TRUE(c.Recorded().IsDeleted());
    EXPECT_EQ(c.Recorded().m_i64ID, 0);
    EXPECT_EQ(c.Recorded().m_i64RefersToID, 7);
    EXPECT_NE(c.Recorded().m_uFlags & 0x400000u, 0u);
    EXPECT_NE(c.Recorded().m_uFlags & 0x8000000u, 0u);
    EXPECT_TRUE(log.Logged(4, "Del File   a.txt\n"));
  }
  {
    CMergeCase c(ESyncType_NewChanged);
    c.RecordLocal(7);
    unlink(c.Path().c_str());
    CAssertProbe probe;
    CXShareNodeItem scanned;
    EXPECT_FALSE(c.Merge(scanned));
    EXPECT_FALSE(c.Recorded().IsDeleted());
    EXPECT_EQ(c.Recorded().m_i64ID, 7);
    EXPECT_NE(c.Recorded().m_uFlags & 0x2000000u, 0u);
    EXPECT_GE(probe.Count(), 1);
  }
}

TEST(ShareNodeMergeV3, UnregisteredLocalChangeAgainstACollidingVersionIsMovedAsideAndTheVersionFetched) {
  CMergeCase c(ESyncType_Full);
  c.RecordLocal(0);
  c.WantOther(0x1000, 0xFFF, EnFl_CollisionDetected);
  CXShareNodeItem scanned = c.Scan();
  c.Merge(scanned);

  const std::set<std::string> names = Listing(c.m_sSync);
  ASSERT_EQ(names.size(), 1u);
  const std::string moved = *names.begin();
  EXPECT_TRUE(std::regex_match(
      moved,
      std::regex(
          R"(a_\[collision \d\d-(Jan|Feb|Mar|Apr|May|June|July|Aug|Sept|Oct|Nov|Dec)-\d{4}_\d\d\.\d\d\.\d\d\]\.txt)")))
      << moved;
  EXPECT_EQ(CTempDir::Read(c.m_sSync + "/" + moved), "local content");
  CXPointer<CXShareNodeFile> copy = c.m_pNode->__FindFile(Text(moved), false);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->GetBackupItem().m_uFlags & EnFl_AddedByCollision, 0u);
  EXPECT_EQ(copy->GetBackupItem().m_i64ID, 0);
  EXPECT_TRUE(copy->GetBackupItem().m_xHash == scanned.m_xHash);

  EXPECT_TRUE(c.Recorded().IsDeleted());
  EXPECT_EQ(c.Recorded().m_i64ID, 0xFFF);
  EXPECT_TRUE(c.Wanted().IsValid());
  EXPECT_EQ(c.Wanted().m_uFlags & EnFl_CollisionDetected, 0u);

  // The next merge fetches the wanted version under the name the file had.
  CXShareNodeItem none;
  EXPECT_TRUE(c.Merge(none));
  EXPECT_EQ(c.m_xStore.m_xArray.m_vDownloads, (std::vector<std::string>{"a.txt"}));
}

TEST(ShareNodeMergeV3, CollisionNameTakesTheExtensionFromTheLastNameComponentOnly) {
  CMergeCase c(ESyncType_Full, 4, "d.x\\plain");
  c.RecordLocal(0);
  c.WantOther(0x1000, 0xFFF, EnFl_CollisionDetected);
  CXShareNodeItem scanned = c.Scan();
  c.Merge(scanned);
  const std::set<std::string> names = Listing(c.m_sSync + "/d.x");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(*names.begin(), std::regex(R"(plain_\[collision [^\]]+\])"))) << *names.begin();
}

TEST(ShareNodeMergeV3, WantedDeletionRemovesTheLocalFileOnlyWhenNewerAndInAFullShare) {
  struct Row {
    ESyncType type;
    int64_t recordedId;
    int64_t wantedId;
    bool removed;
  };
  for (const Row &row : {Row{ESyncType_Full, 3, 5, true}, Row{ESyncType_Full, 5, 5, false},
                         Row{ESyncType_Full, 6, 5, false}, Row{ESyncType_NewChanged, 3, 5, false}}) {
    CMergeCase c(row.type);
    c.RecordLocal(row.recordedId);
    c.WantDeletion(row.wantedId, row.wantedId, c.Recorded().m_xHash);
    CAssertProbe probe;
    CXShareNodeItem scanned = c.Scan();
    c.Merge(scanned);
    EXPECT_EQ(!Exists(c.Path()), row.removed) << row.recordedId << " " << row.wantedId;
    if (row.removed) {
      EXPECT_TRUE(c.Recorded().IsDeleted());
      EXPECT_EQ(c.Recorded().m_i64ID, row.wantedId);
      EXPECT_FALSE(c.Wanted().IsValid());
    } else {
      EXPECT_FALSE(c.Recorded().IsDeleted());
    }
  }
}

// One row of the decision table on a Full share: the records before, and what they become.
TEST(ShareNodeMergeV3, DecisionRowsSetTheRecordAndTheWantedVersion) {
  enum EWant { None, Other, Deletion, SameAsLocal };
  struct Row {
    const char *name;
    bool recorded;  // a recorded version equal to the local file
    bool onDisk;
    bool localChanged;  // the local file differs from the recorded version
    EWant want;
    bool result;
    bool recordedDeleted;
    int64_t recordedId;
    int64_t recordedRef;
    bool wantedStays;
    bool download;
    uint32_t setBits;
  };
  const Row rows[] = {
      {"1: wanted version fetched", false, false, false, Other, true, false, 0, 0, true, true, 0},
      {"1: wanted deletion recorded", false, false, false, Deletion, false, true, 9, 8, false, false, 0},
      {"3: wanted content already here", false, true, false, SameAsLocal, false, false, 9, 8, false, false, 0},
      {"3: other content waits for the server", false, true, false, Other, false, false, 0, 0, true, false,
       EnFl_V3_WaitForServer | EnFl_MustSendToServer},
      {"5: wanted version fetched again", true, false, false, Other, true, false, 4, 0, true, true, 0},
      {"5: wanted deletion recorded", true, false, false, Deletion, false, true, 9, 8, false, false, 0},
      {"6: changed file is a successor", true, true, true, None, false, false, 0, 4, false, false,
       EnFl_MustSendToServer},
      {"7: local change wins", true, true, true, Other, false, false, 0, 4, false, false, EnFl_MustSendToServer},
      {"7: unchanged file fetches the newer version", true, true, false, Other, true, false, 4, 0, true, true, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    CMergeCase c(ESyncType_Full);
    if (row.recorded) c.RecordLocal(4);
    if (row.localChanged) CTempDir::Write(c.Path(), "changed locally");
    if (!row.onDisk) unlink(c.Path().c_str());
    CXShareNodeItem scanned = c.Scan();
    if (row.want == Other) c.WantOther(9, 8);
    if (row.want == Deletion) c.WantDeletion(9, 8, OtherHash(2));
    if (row.want == SameAsLocal) {
      c.WantOther(9, 8);
      c.Wanted().m_xHash = scanned.m_xHash;
      c.Wanted().m_i64Size = scanned.m_i64Size;
    }
    if (!row.recorded) c.Recorded().Clear(false);
    CAssertProbe probe;
    EXPECT_EQ(c.Merge(scanned), row.result);
    EXPECT_EQ(c.Recorded().IsDeleted(), row.recordedDeleted);
    EXPECT_EQ(c.Recorded().m_i64ID, row.recordedId);
    EXPECT_EQ(c.Recorded().m_i64RefersToID, row.recordedRef);
    EXPECT_EQ(c.Recorded().m_uFlags & row.setBits, row.setBits);
    EXPECT_EQ(c.Recorded().m_uFlags & EnFl_WantedItem, 0u);
    EXPECT_EQ(c.Wanted().IsValid(), row.wantedStays);
    EXPECT_EQ(!c.m_xStore.m_xArray.m_vDownloads.empty(), row.download);
    EXPECT_EQ(probe.Count(), 0);
  }
}

TEST(ShareNodeMergeV3, ChangedFileIsLogged) {
  CMergeCase c(ESyncType_Full);
  c.RecordLocal(4);
  CTempDir::Write(c.Path(), "changed locally");
  CLogSink log;
  CXShareNodeItem scanned = c.Scan();
  c.Merge(scanned);
  EXPECT_TRUE(log.Logged(4, "File changed   a.txt\n"));
}

TEST(ShareNodeMergeV3, DroppedConnectionWritesNothing) {
  CMergeCase c(ESyncType_Full);
  c.RecordLocal(4);
  CTempDir::Write(c.Path(), "changed locally");
  const CXShareNodeItem before = c.Recorded();
  CXShareNodeItem scanned;
  CISFastFileItem find;
  ASSERT_NE(find.FindFirstUTF8(reinterpret_cast<const UTF8 *>(c.Path().c_str()), false), nullptr);
  scanned.SetScannedInfo_(c.m_pFile.get(), find.GetFindData(), nullptr, nullptr, nullptr, nullptr);
  c.m_xStore.m_pStatus->__SetConnectedStatus(false);
  EXPECT_FALSE(c.Merge(scanned));
  EXPECT_TRUE(c.Recorded().IsSame(before));
}

TEST(ShareNodeMergeV3, FileChangedAfterTheScanStartedIsReadAgain) {
  CMergeCase c(ESyncType_Full);
  c.RecordLocal(4);
  CXShareNodeItem scanned = c.Scan();
  CTempDir::Write(c.Path(), "changed after the scan, longer");
  {
    CXShareNodeFileLock lock(c.m_pFile.get());
    lock.LockCriticalSection(true);
    lock.SetNextUpdaterSequence();
  }
  const int before = c.m_pFile->GetUpdateSequence() - 1;
  c.m_pFile->MergeOneFile(Text("a.txt"), scanned, before, ESyncType_Full, c.m_xStore.m_pStatus.get());
  EXPECT_EQ(c.Recorded().m_i64Size, int64_t(std::string("changed after the scan, longer").size()));
  EXPECT_EQ(c.Recorded().m_i64RefersToID, 4);
}

TEST(ShareNodeMergeV2, DeletionInANewChangedShareIsRecordedUnderTheSameId) {
  CMergeCase c(ESyncType_NewChanged, 2);
  c.RecordLocal(7);
  unlink(c.Path().c_str());
  CXShareNodeItem scanned;
  c.Merge(scanned);
  EXPECT_TRUE(c.Recorded().IsDeleted());
  EXPECT_EQ(c.Recorded().m_i64ID, 7);
  EXPECT_NE(c.Recorded().m_uFlags & EnFl_MustSendToServer, 0u);
}

TEST(ShareNodeMergeV2, SameFileRestoredAfterItsDeletionRevivesTheRecord) {
  CMergeCase c(ESyncType_NewChanged, 2);
  c.RecordLocal(7, EnFl_FileIsDeleted);
  CLogSink log;
  CXShareNodeItem scanned = c.Scan();
  c.Merge(scanned);
  EXPECT_TRUE(log.Logged(4, "Same file restored (was deleted)   a.txt\n"));
  EXPECT_FALSE(c.Recorded().IsDeleted());
  EXPECT_EQ(c.Recorded().m_i64ID, 7);
  EXPECT_NE(c.Recorded().m_uFlags & EnFl_MustSendToServer, 0u);
}

TEST(ShareNodeMergeV2, NewFileInAFullShareKeepsOnlyTheCopiedBits) {
  CMergeCase c(ESyncType_Full, 2);
  CXShareNodeItem scanned = c.Scan();
  c.Merge(scanned);
  EXPECT_TRUE(c.Recorded().IsValid());
  EXPECT_EQ(c.Recorded().m_i64ID, 0);
  EXPECT_EQ(c.Recorded().m_uFlags & ~(0x39D7u | 0x400000u), 0u);
  EXPECT_TRUE(c.Recorded().m_xChangedByGuid == c.m_pNode->GetNodeGuid());
}

// The commit's reporting bits against the recorded item, one case per kind of difference
// (content, deleted state, deleted result). The recorded item starts with every reporting bit.
TEST(ShareNodeMergeV3, CommitSetsClearsAndKeepsTheReportingBits) {
  constexpr uint32_t kAll = 0xE0E0000;  // logged and must-log bits of upload, download and deletion
  constexpr uint32_t kSeen = kAll | EnFl_MustBackup_;
  struct Row {
    const char *name;
    std::function<void(CMergeCase &)> setup;
    bool scan;
    uint32_t expected;
  };
  const Row rows[] = {
      {"same content, same state", [](CMergeCase &c) { c.RecordLocal(4, kAll); }, true, kAll},
      {"same content, now deleted",
       [](CMergeCase &c) {
         c.RecordLocal(4, kAll);
         unlink(c.Path().c_str());
       },
       false, 0x8060000},
      {"same content, deleted before",
       [](CMergeCase &c) {
         c.RecordLocal(4, kAll | EnFl_FileIsDeleted);
         c.WantDeletion(9, 8, c.Recorded().m_xHash);
       },
       true, 0x2080000},
      {"other content, same state",
       [](CMergeCase &c) {
         c.RecordLocal(4, kAll);
         CTempDir::Write(c.Path(), "changed locally");
       },
       true, kAll | EnFl_MustBackup_},
      {"other content, both deleted",
       [](CMergeCase &c) {
         c.RecordLocal(4, kAll | EnFl_FileIsDeleted);
         unlink(c.Path().c_str());
         c.WantDeletion(9, 8, OtherHash(2));
       },
       false, 0xE0000},
      {"other content, now deleted",
       [](CMergeCase &c) {
         c.RecordLocal(4, kAll);
         unlink(c.Path().c_str());
         c.WantDeletion(9, 8, OtherHash(2));
       },
       false, 0x8000000},
      {"other content, deleted before",
       [](CMergeCase &c) {
         c.RecordLocal(4, kAll | EnFl_FileIsDeleted);
         c.Recorded().m_xHash = OtherHash(3);
         c.WantOther(9, 8);
       },
       true, 0x2000000 | EnFl_MustBackup_},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    CMergeCase c(ESyncType_Full);
    row.setup(c);
    CXShareNodeItem scanned = row.scan ? c.Scan() : CXShareNodeItem();
    c.Merge(scanned);
    EXPECT_EQ(c.Recorded().m_uFlags & kSeen, row.expected);
  }
}

// With OVERRIDEASSLAVE set every share follows the slave rules on this client.
class CSlaveCase : public CMergeCase {
 public:
  CSlaveCase() : CMergeCase(ESyncType_NewChanged) {
    EXPECT_TRUE(m_xStore.Root()->GetSettings()->SetParameterValue(Text("OVERRIDEASSLAVE=1"), false));
  }
  ~CSlaveCase() { m_xStore.Root()->GetSettings()->SetParameterValue(Text("OVERRIDEASSLAVE=0"), false); }
};

TEST(ShareNodeMergeSlave, LocalAdditionIsRemoved) {
  CSlaveCase c;
  ASSERT_EQ(c.m_xStore.Root()->GetSettings()->GetOverrideAsSlave(), 1);
  CXShareNodeItem scanned = c.Scan();
  CLogSink log;
  EXPECT_FALSE(c.Merge(scanned));
  EXPECT_FALSE(Exists(c.Path()));
  EXPECT_FALSE(scanned.IsValid());
  EXPECT_FALSE(c.Recorded().IsValid());
}

TEST(ShareNodeMergeSlave, LocallyDeletedFileIsFetchedAgain) {
  CSlaveCase c;
  c.RecordLocal(6);
  c.Recorded().m_uFlags |= EnFl_FileExistOnSever | EnFl_FileExistValid;
  unlink(c.Path().c_str());
  CXShareNodeItem none;
  EXPECT_TRUE(c.Merge(none));
  EXPECT_EQ(c.Wanted().m_i64ID, 6);
  EXPECT_NE(c.Wanted().m_uFlags & EnFl_WantedItem, 0u);
  EXPECT_EQ(c.m_xStore.m_xArray.m_vDownloads, (std::vector<std::string>{"a.txt"}));
}

TEST(ShareNodeMergeSlave, LocalChangeIsRemovedAndTheRecordedVersionFetched) {
  CSlaveCase c;
  c.RecordLocal(6);
  c.Recorded().m_uFlags |= EnFl_FileExistOnSever | EnFl_FileExistValid;
  CTempDir::Write(c.Path(), "changed on the slave");
  CXShareNodeItem scanned = c.Scan();
  EXPECT_TRUE(c.Merge(scanned));
  EXPECT_FALSE(Exists(c.Path()));
  EXPECT_EQ(c.Wanted().m_i64ID, 6);
  EXPECT_EQ(c.m_xStore.m_xArray.m_vDownloads, (std::vector<std::string>{"a.txt"}));
}

}  // namespace
