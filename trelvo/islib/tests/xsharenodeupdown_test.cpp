// The server's decision per path between a device node's file and the share-wide file, row by row for new
// (minor 3 and later) and old clients.
#include <gtest/gtest.h>

#include "commonlibs_test/fresh_process.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "isfastfile.h"
#include "logsink.h"
#include "nosyncfilesystem.h"
#include "sharenode_util.h"
#include "xsharenodefile.h"
#include "xsharenodeversions.h"

using sharenodetest::CNodeStore;
using sharenodetest::Str;
using sharenodetest::Text;

namespace {

CISHashAndSize Hash(uint8_t seed) {
  if (seed == 0) return CISHashAndSize();
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(seed * 11 + i * 5 + 1);
  CISHashAndSize h;
  h.SetBytes(b);
  return h;
}

// The version records the share-wide node appends.
class CRecordedVersions : public CXShareNodeVersions {
 public:
  bool AddVersionInfo(CXShareNodeFile *, const CXShareNodeItem &item) override {
    m_vRecords.push_back(item);
    return true;
  }
  void SetFilenameID(CXShareNodeFile *) override {}
  int GetNextAvailableFileNumber(int candidate) override { return candidate; }
  std::vector<CXShareNodeItem> m_vRecords;
};

// A version of the file: number, base, producer (the device or another one), flags and content.
struct Version {
  int64_t id = 0;
  int64_t base = 0;
  bool byDevice = false;
  uint32_t flags = 0;
  uint8_t seed = 0;
};

constexpr uint32_t kHashed = 0x105;         // valid, hashed, presence known: not in the store
constexpr uint32_t kDeleted = 0x141;        // valid deletion
constexpr int64_t kCenterId = 5;            // the share's current number in most rows
constexpr int64_t kNextId = kCenterId + 1;  // the next number the share gives

// One device node and the share-wide node of a server store, each with the file "a.txt".
class CDecision {
 public:
  explicit CDecision(int clientMinor, const std::string &centerName = "a.txt")
      : m_xStore(EStorage_Server, 4, clientMinor) {
    m_xStore.AddShareKey(4);
    m_pDevice = m_xStore.DeviceNode();
    m_pCenter = m_xStore.ShareWideNode();
    m_pVersions = new CRecordedVersions();
    m_pCenter->__SetVersions(m_pVersions.get());
    m_pCenter->__SetVersionSequence(kCenterId);
    m_pCenter->__SetLastFilenameId(1);
    m_pFile = m_pDevice->__FindFile(Text("a.txt"), true);
    m_pCenterFile = m_pCenter->__FindFile(Text(centerName), true);
    m_xStore.m_pStatus->__SetConnectedStatus(true);
  }
  void Set(CXShareNodeItem &item, const Version &v) {
    item.m_i64ID = v.id;
    item.m_i64RefersToID = v.base;
    item.m_xChangedByGuid = v.byDevice ? m_pDevice->GetNodeGuid() : CServerStore::G(0x77, 0xCC);
    item.m_uFlags = v.flags;
    item.m_xHash = Hash(v.seed);
    item.m_i64Size = v.seed != 0 ? 100 + v.seed : 0;
    item.m_uAttrib = 0x20;
  }
  // The path on both sides with filename id 1, or only on one side.
  void Both(const Version &d, const Version &c) {
    Set(m_pFile->GetBackupItem(), d);
    Set(m_pCenterFile->GetBackupItem(), c);
    m_pCenterFile->SetFileNameId(1, false);
    m_pFile->SetFileNameId(1, false);
  }
  bool Run(ESyncType type, bool lacksDevice, bool lacksCenter, bool up = true, bool down = true) {
    m_bChanged = false;
    return m_pFile->InitializeUpDownload(m_pCenterFile.get(), m_bChanged, lacksDevice, lacksCenter, type, up, down);
  }
  // Makes the content present in the server store.
  void Store(uint8_t seed) {
    const CLBText name = m_pFile->GetServerStoreFileName(Hash(seed));
    const std::string path = Str(CISFastFile::GetCanonicalName(name));
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + path + "')\" && touch '" + path + "'").c_str()), 0);
  }
  std::string DeviceGuid() const {
    char text[40];
    m_pDevice->GetNodeGuid().GuidToString(text, 40);
    return text;
  }
  CXShareNodeItem &D() { return m_pFile->GetBackupItem(); }
  CXShareNodeItem &C() { return m_pCenterFile->GetBackupItem(); }
  CXShareNodeItem &R() { return m_pFile->GetRestoreItem(); }

  // The store is thrown away with the decision: its files need not reach the disk.
  CNoSyncFileSystem m_xFiles;
  CNodeStore m_xStore;
  CXShareNode *m_pDevice;
  CXShareNode *m_pCenter;
  CXPointer<CRecordedVersions> m_pVersions;
  CXPointer<CXShareNodeFile> m_pFile, m_pCenterFile;
  bool m_bChanged = false;
};

// What a row leads to.
enum EOutcome {
  eNothing,    // no new version, nothing wanted
  eUpload,     // the device's content becomes the share's next version
  eDownload,   // the device is to fetch the share's version
  eCollision,  // as a download, marked as a collision
  eAdopt,      // the device takes the share's version as its own: no transfer
  eSkip,
};

struct Row {
  const char *name;
  bool lacksDevice, lacksCenter;
  Version d, c;
  EOutcome v3, v2;
  ESyncType type = ESyncType_Full;
  bool up = true, down = true;
};

// The rows of both forms; eSkip where a row does not apply to a form.
const std::vector<Row> &Rows() {
  static const std::vector<Row> rows = {
      {"device record not valid",
       false,
       false,
       {3, 2, true, 0x0, 0},
       {kCenterId, 4, false, kHashed, 1},
       eNothing,
       eDownload},
      {"neither record valid", false, false, {3, 2, true, 0x0, 0}, {kCenterId, 4, false, 0x0, 0}, eNothing, eNothing},
      {"device hash not calculated",
       false,
       false,
       {3, 2, true, 0x1, 0},
       {kCenterId, 4, false, kHashed, 1},
       eNothing,
       eNothing},
      {"only on the device", false, true, {0, 0, true, kHashed | 0x10010, 2}, {}, eUpload, eUpload},
      {"only on the device, deleted", false, true, {0, 0, true, kDeleted, 0}, {}, eNothing, eSkip},
      {"share record not valid",
       false,
       false,
       {3, 2, true, kHashed, 2},
       {kCenterId, 4, false, 0x0, 0},
       eNothing,
       eNothing},
      {"share hash not calculated",
       false,
       false,
       {3, 2, true, kHashed, 2},
       {kCenterId, 4, false, 0x101, 0},
       eNothing,
       eNothing},
      {"only at the share", true, false, {}, {kCenterId, 4, false, kHashed, 1}, eDownload, eDownload},
      {"only at the share, deleted", true, false, {}, {kCenterId, 4, false, kDeleted, 0}, eNothing, eSkip},
      {"share number 0", false, false, {0, 3, true, kHashed, 2}, {0, 0, false, kHashed, 1}, eUpload, eUpload},
      {"local version without a base",
       false,
       false,
       {0, 0, true, kHashed, 2},
       {kCenterId, 4, false, kHashed, 1},
       eCollision,
       eCollision},
      // The device's own later change, made before the share's number for its version came back.
      {"local version without a base, the share's version by the device",
       false,
       false,
       {0, 0, true, kHashed, 2},
       {kCenterId, 4, true, kHashed, 1},
       eUpload,
       eSkip},
      {"local version without a base, same content",
       false,
       false,
       {0, 0, true, kHashed, 1},
       {kCenterId, 4, false, kHashed, 1},
       eAdopt,
       eAdopt},
      {"local version without a base, may not upload",
       false,
       false,
       {0, 0, true, kHashed, 2},
       {kCenterId, 4, false, kHashed, 1},
       eDownload,
       eSkip,
       ESyncType_Broadcast,
       false,
       true},
      // A file written under a name the share has deleted since (or that the device never knew) is newer
      // than that deletion.
      {"local version without a base, the share's record a deletion",
       false,
       false,
       {0, 0, true, kHashed, 2},
       {kCenterId, 4, false, kDeleted, 0},
       eUpload,
       eSkip},
      {"local version on an older number, the share's record a deletion by another device",
       false,
       false,
       {0, 3, true, kHashed, 2},
       {kCenterId, 4, false, kDeleted, 0},
       eUpload,
       eSkip},
      {"local version on the share's number",
       false,
       false,
       {0, kCenterId, true, kHashed, 2},
       {kCenterId, 4, false, kHashed, 1},
       eUpload,
       eUpload},
      {"local version on the share's number, same content",
       false,
       false,
       {0, kCenterId, true, kHashed, 1},
       {kCenterId, 4, false, kHashed, 1},
       eAdopt,
       eAdopt},
      {"local version on a later number",
       false,
       false,
       {0, 7, true, kHashed, 2},
       {kCenterId, 4, false, kHashed, 1},
       eCollision,
       eCollision},
      {"local version on an older number of its own",
       false,
       false,
       {0, 3, true, kHashed, 2},
       {kCenterId, 4, true, kHashed, 1},
       eUpload,
       eCollision},
      {"local version on an older number of another device",
       false,
       false,
       {0, 3, true, kHashed, 2},
       {kCenterId, 4, false, kHashed, 1},
       eCollision,
       eCollision},
      {"older number", false, false, {3, 2, true, kHashed, 2}, {kCenterId, 4, false, kHashed, 1}, eDownload, eDownload},
      {"equal numbers",
       false,
       false,
       {kCenterId, 4, false, kHashed, 1},
       {kCenterId, 4, false, kHashed, 1},
       eNothing,
       eNothing},
      {"later number",
       false,
       false,
       {7, 6, true, kHashed, 2},
       {kCenterId, 4, false, kHashed, 1},
       eCollision,
       eCollision},
      // An old client on a share that is not Full never uploads.
      {"broadcast, may not upload",
       false,
       false,
       {0, kCenterId, true, kHashed, 2},
       {kCenterId, 4, false, kHashed, 1},
       eDownload,
       eDownload,
       ESyncType_Broadcast,
       false,
       true},
      {"broadcast uploader",
       false,
       false,
       {0, kCenterId, true, kHashed, 2},
       {kCenterId, 4, false, kHashed, 1},
       eUpload,
       eDownload,
       ESyncType_Broadcast,
       true,
       false},
  };
  return rows;
}

// Sets the row's records: on both sides with filename id 1, or only on one side.
void Prepare(CDecision &t, const Row &row) {
  if (row.lacksCenter) {
    t.Set(t.D(), row.d);
  } else if (row.lacksDevice) {
    t.Set(t.C(), row.c);
    t.m_pCenterFile->SetFileNameId(1, false);
  } else {
    t.Both(row.d, row.c);
  }
}

void ExpectOutcome(CDecision &t, const Row &row, bool result, bool v3) {
  const Version d = row.d, c = row.c;
  const EOutcome outcome = v3 ? row.v3 : row.v2;
  const int records = int(t.m_pVersions->m_vRecords.size());
  switch (outcome) {
    case eSkip: break;
    case eNothing:
      EXPECT_FALSE(result);
      EXPECT_FALSE(t.m_bChanged);
      EXPECT_FALSE(t.R().IsValid());
      EXPECT_EQ(t.C().m_i64ID, c.id);
      EXPECT_EQ(records, 0);
      break;
    case eUpload: {
      EXPECT_TRUE(result);
      EXPECT_TRUE(t.m_bChanged);
      EXPECT_EQ(t.C().m_i64ID, kNextId);
      EXPECT_EQ(t.C().m_xHash, Hash(d.seed));
      EXPECT_EQ(t.C().m_xChangedByGuid, t.m_pDevice->GetNodeGuid());
      ASSERT_EQ(records, 1);
      EXPECT_EQ(t.m_pVersions->m_vRecords[0].m_i64ID, kNextId);
      EXPECT_EQ(t.m_pVersions->m_vRecords[0].m_xHash, Hash(d.seed));
      if (v3) {
        // Reduced to the content flags, then present or not in the store: not in it here.
        EXPECT_EQ(t.C().m_uFlags, 0x105u);
        EXPECT_EQ(t.R().m_i64ID, kNextId);
        EXPECT_EQ(t.R().m_uFlags, 0x200305u);
      } else {
        EXPECT_EQ(t.D().m_i64ID, kNextId);
      }
      break;
    }
    case eDownload:
    case eCollision: {
      const uint32_t collision = outcome == eCollision ? 0x1000u : 0u;
      EXPECT_TRUE(result);
      EXPECT_FALSE(t.m_bChanged);
      EXPECT_EQ(t.C().m_i64ID, c.id);
      EXPECT_EQ(t.R().m_i64ID, c.id);
      EXPECT_EQ(t.R().m_xHash, Hash(c.seed));
      EXPECT_EQ(t.R().m_uFlags, 0x20030Du | collision);
      EXPECT_EQ(records, 0);
      break;
    }
    case eAdopt:
      EXPECT_TRUE(result);
      EXPECT_FALSE(t.m_bChanged);
      EXPECT_EQ(t.C().m_i64ID, c.id);
      EXPECT_EQ(records, 0);
      if (v3) {
        EXPECT_EQ(t.R().m_i64ID, c.id);
        EXPECT_EQ(t.R().m_uFlags, 0x200305u);
      } else {
        EXPECT_EQ(t.D().m_i64ID, c.id);
      }
      break;
  }
}

TEST(UpDownDecision, EveryRowOfTheNewClientsDecision) {
  for (const Row &row : Rows()) {
    SCOPED_TRACE(row.name);
    CDecision t(4);
    Prepare(t, row);
    const int waiting = CXShareNodeFile::GetWaitingCount();
    CAssertProbe probe;
    const bool result = t.Run(row.type, row.lacksDevice, row.lacksCenter, row.up, row.down);
    ExpectOutcome(t, row, result, true);
    // Content to fetch that the store lacks: the file waits for it.
    const bool fetch = row.v3 == eDownload || row.v3 == eCollision;
    EXPECT_EQ(CXShareNodeFile::GetWaitingCount(), waiting + (fetch ? 1 : 0));
    EXPECT_EQ(t.D().m_i64ID, row.d.id) << "the device's own record is left as it is";
    if (row.lacksCenter && row.v3 == eUpload) {
      EXPECT_EQ(t.m_pCenterFile->GetFileNameId(), 2);
    }
    if (row.lacksCenter || row.lacksDevice) {
      EXPECT_EQ(t.m_pFile->GetFileNameId(), t.m_pCenterFile->GetFileNameId());
    }
  }
}

TEST(UpDownDecision, TheNewClientsDecisionLogsInconsistentRecordsVerbatim) {
  struct Case {
    const char *name;
    Version d, c;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"device hash",
       {3, 2, true, 0x1, 0},
       {kCenterId, 4, false, kHashed, 1},
       "Server, Client have not calculated hash for file:   a.txt\n"},
      {"share record",
       {3, 2, true, kHashed, 2},
       {kCenterId, 4, false, 0x0, 0},
       "Server, Server item not valid for file:   a.txt\n"},
      {"share hash",
       {3, 2, true, kHashed, 2},
       {kCenterId, 4, false, 0x101, 0},
       "Server, Server item not hash calculated for file:   a.txt\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CDecision t(4);
    t.Both(c.d, c.c);
    CLogSink log;
    CAssertProbe probe;
    EXPECT_FALSE(t.Run(ESyncType_Full, false, false));
    EXPECT_EQ(log.LogLines(), (std::vector<std::pair<int, std::string>>{{0, c.line}}));
    EXPECT_GT(probe.Count(), 0);
  }
}

TEST(UpDownDecision, DifferingFilenameIdsAreLoggedAndAnEqualNameTakesTheSharesId) {
  for (const char *centerName : {"a.txt", "A.txt"}) {
    SCOPED_TRACE(centerName);
    CDecision t(4, centerName);
    t.Set(t.D(), {kCenterId, 4, false, kHashed, 1});
    t.Set(t.C(), {kCenterId, 4, false, kHashed, 1});
    t.m_pCenterFile->SetFileNameId(3, false);
    t.m_pFile->SetFileNameId(7, false);
    CLogSink log;
    CAssertProbe probe;
    EXPECT_FALSE(t.Run(ESyncType_Full, false, false));
    const std::string line =
        "Diff id (center=3 node=7) for file..: a.txt, share: " + t.DeviceGuid() + " " + centerName + "\n";
    EXPECT_EQ(log.LogLines(), (std::vector<std::pair<int, std::string>>{{0, line}}));
    const bool same = std::string(centerName) == "a.txt";
    EXPECT_EQ(t.m_pFile->GetFileNameId(), same ? 3 : 7);
    EXPECT_EQ(probe.Count(), same ? 1 : 2);
  }
}

TEST(UpDownDecision, EqualNumbersChangeNothingUnlessAResetOrAClientFlagIsPending) {
  struct Case {
    const char *name;
    uint32_t deviceExtra;
    bool restorePending;
    bool result;
  };
  const std::vector<Case> cases = {
      {"nothing pending", 0, false, false},
      {"backup reset", EnFl_BackupReset, false, true},
      {"wanted version still to send", 0, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CDecision t(4);
    t.Both({kCenterId, 4, false, kHashed | c.deviceExtra, 1}, {kCenterId, 4, false, kHashed, 1});
    if (c.restorePending) {
      t.Set(t.R(), {kCenterId, 4, false, kHashed | 0x200 | EnFl_MustSendToClient, 1});
    }
    EXPECT_EQ(t.Run(ESyncType_Full, false, false), c.result);
    EXPECT_FALSE(t.m_bChanged);
    EXPECT_EQ(t.C().m_i64ID, kCenterId);
    if (c.deviceExtra != 0) {
      // The reset becomes a wanted version that goes to the client.
      EXPECT_EQ(t.R().m_uFlags, 0x200305u);
      EXPECT_EQ(t.R().m_i64ID, kCenterId);
      EXPECT_TRUE(t.m_pFile->TestMustSendChangesToClient(false));
    }
  }
}

TEST(UpDownDecision, ADownloadOfContentAlreadyInTheStoreDoesNotWait) {
  CDecision t(4);
  t.Store(1);
  t.Set(t.C(), {kCenterId, 4, false, 0x185, 1});
  t.m_pCenterFile->SetFileNameId(1, false);
  const int waiting = CXShareNodeFile::GetWaitingCount();
  EXPECT_TRUE(t.Run(ESyncType_Full, true, false));
  EXPECT_EQ(t.R().m_uFlags, 0x20038Du);
  EXPECT_EQ(CXShareNodeFile::GetWaitingCount(), waiting);
}

// The device was to fetch a version that the share has deleted since: it is told of the deletion instead, and
// nothing is reported. A device file with nothing wanted learns nothing.
TEST(UpDownDecision, AVersionTheDeviceStillWantsGivesWayToTheSharesLaterDeletion) {
  for (const bool wanting : {true, false}) {
    SCOPED_TRACE(wanting ? "a version wanted" : "nothing wanted");
    CDecision t(4);
    t.Set(t.C(), {kNextId, kCenterId, false, kDeleted, 1});
    t.m_pCenterFile->SetFileNameId(1, false);
    t.m_pFile->SetFileNameId(1, false);
    if (wanting) {
      t.Set(t.R(), {kCenterId, 4, false, 0x185 | EnFl_MustRestore_ | EnFl_WantedItem, 1});
    }
    CAssertProbe probe;
    EXPECT_EQ(t.Run(ESyncType_Full, true, false), wanting);
    EXPECT_EQ(probe.Count(), 0);
    EXPECT_EQ(t.R().IsValid(), wanting);
    if (wanting) {
      EXPECT_TRUE(t.R().IsDeleted());
      EXPECT_EQ(t.R().m_i64ID, kNextId);
      EXPECT_NE(t.R().m_uFlags & EnFl_MustSendToClient, 0u);
    }
    EXPECT_FALSE(t.m_bChanged);
  }
}

// The device lists, without a number of its own, the very content the share's deletion removed: a server that
// stopped before it kept the device's answer for the fetched version lost the device's record of it. The device
// is told the deleted version's number instead of the content becoming a new version, and no transfer is asked.
// Other content under the deleted name is still a new write (the table's rows).
TEST(UpDownDecision, AnUnnumberedCopyOfTheContentADeletionRemovedTakesTheDeletedVersionsNumber) {
  constexpr int64_t kDeletedVersion = kCenterId - 1;
  for (const int64_t base : {int64_t(0), int64_t(3), kDeletedVersion}) {
    SCOPED_TRACE(base);
    CDecision t(4);
    t.Both({0, base, true, kHashed, 2}, {kCenterId, kDeletedVersion, false, kDeleted, 2});
    CAssertProbe probe;
    EXPECT_TRUE(t.Run(ESyncType_Full, false, false));
    EXPECT_EQ(probe.Count(), 0);
    EXPECT_FALSE(t.m_bChanged);
    EXPECT_TRUE(t.C().IsDeleted());
    EXPECT_EQ(t.C().m_i64ID, kCenterId);
    EXPECT_EQ(t.m_pVersions->m_vRecords.size(), 0u);
    EXPECT_FALSE(t.R().IsDeleted());
    EXPECT_EQ(t.R().m_i64ID, kDeletedVersion);
    EXPECT_EQ(t.R().m_xHash, Hash(2));
    EXPECT_EQ(t.R().m_uFlags & (EnFl_CollisionDetected | EnFl_MustRestore_), 0u);
    EXPECT_NE(t.R().m_uFlags & EnFl_MustSendToClient, 0u);
  }
  // A base later than the deleted version, a deletion that names no version, the same bytes written again at
  // another time, or a folder (which has no content to tell it apart) stays a new write.
  struct NewWrite {
    const char *what;
    int64_t base, deleted;
    uint8_t seed;
    uint32_t attrib;
    int64_t writtenLater;
  };
  constexpr int64_t kSecond = 10000000;
  for (const NewWrite &row :
       {NewWrite{"a later base", 3, 2, 2, 0x20, 0}, NewWrite{"no deleted version", 0, 0, 2, 0x20, 0},
        NewWrite{"the same bytes written again", 0, kDeletedVersion, 2, 0x20, 7 * kSecond},
        NewWrite{"a folder", 0, kDeletedVersion, 0, 0x10, 0}}) {
    SCOPED_TRACE(row.what);
    CDecision t(4);
    t.Both({0, row.base, true, kHashed, row.seed}, {kCenterId, row.deleted, false, kDeleted, row.seed});
    t.D().m_uAttrib = t.C().m_uAttrib = row.attrib;
    t.D().m_i64Modified = t.C().m_i64Modified + row.writtenLater;
    t.Run(ESyncType_Full, false, false);
    EXPECT_TRUE(t.m_bChanged);
    EXPECT_FALSE(t.C().IsDeleted());
    EXPECT_EQ(t.C().m_i64ID, kNextId);
  }
}

// A folder the device lists without any number while the version the server told it to have is the share's
// deletion of that folder: the device made the folder the deletion removed and lost its record of it before it
// reported. It is told the deleted version's number, so that the deletion reaches it; so is a folder told that
// number already, listed again before it answers, and a walk that comes before its answer changes nothing. A
// folder whose deletion the device was not told, or a file, stays a new write.
TEST(UpDownDecision, AnUnnumberedFolderWhoseDeletionTheDeviceWasToldTakesTheDeletedVersionsNumber) {
  constexpr int64_t kDeletedVersion = kCenterId - 1;
  enum class Told { eNothing, eTheDeletion, eTheDeletedVersion };
  struct Row {
    const char *what;
    uint32_t attrib;
    Told told;
    bool takesNumber;
  };
  for (const Row &row : {Row{"a folder told of the deletion", 0x10, Told::eTheDeletion, true},
                         Row{"a folder told the deleted version's number", 0x10, Told::eTheDeletedVersion, true},
                         Row{"a folder never told of the path", 0x10, Told::eNothing, false},
                         Row{"a file of other content told of the deletion", 0x20, Told::eTheDeletion, false}}) {
    SCOPED_TRACE(row.what);
    CDecision t(4);
    const uint8_t seed = row.attrib == 0x10 ? 0 : 3;
    t.Both({0, 0, true, kHashed, seed}, {kCenterId, kDeletedVersion, false, kDeleted, 0});
    t.D().m_uAttrib = row.attrib;
    t.C().m_uAttrib = 0x10;
    if (row.told == Told::eTheDeletion) {
      t.R() = t.C();
      t.R().m_uFlags |= EnFl_WantedItem | EnFl_MustRestore_;
    } else if (row.told == Told::eTheDeletedVersion) {
      t.Set(t.R(), {kDeletedVersion, 0, true, 0x185, 0});
      t.R().m_uAttrib = 0x10;
      t.R().m_uFlags |= EnFl_WantedItem;
    }
    // The second walk comes before the device answers: it still lists the folder without a number.
    for (const char *walk : {"first walk", "walk before the answer"}) {
      SCOPED_TRACE(walk);
      CAssertProbe probe;
      t.Run(ESyncType_Full, false, false);
      EXPECT_EQ(probe.Count(), 0);
      EXPECT_EQ(t.C().IsDeleted(), row.takesNumber);
      if (!row.takesNumber) {
        EXPECT_TRUE(t.m_bChanged);
        EXPECT_EQ(t.C().m_i64ID, kNextId);
        break;
      }
      EXPECT_FALSE(t.m_bChanged);
      EXPECT_EQ(t.C().m_i64ID, kCenterId);
      EXPECT_FALSE(t.R().IsDeleted());
      EXPECT_EQ(t.R().m_i64ID, kDeletedVersion);
      EXPECT_EQ(t.R().m_uFlags & (EnFl_CollisionDetected | EnFl_MustRestore_), 0u);
      EXPECT_EQ(t.D().m_i64ID, 0);
    }
  }
}

TEST(UpDownDecision, EqualRolesOnABroadcastShareAreReported) {
  CDecision t(4);
  t.Both({kCenterId, 4, false, kHashed, 1}, {kCenterId, 4, false, kHashed, 1});
  CAssertProbe probe;
  EXPECT_FALSE(t.Run(ESyncType_Broadcast, false, false, true, true));
  EXPECT_EQ(probe.Count(), 1);
}

TEST(UpDownDecision, EveryRowOfTheOldClientsDecision) {
  for (const Row &row : Rows()) {
    if (row.v2 == eSkip) continue;
    SCOPED_TRACE(row.name);
    CDecision t(2);
    Prepare(t, row);
    CAssertProbe probe;
    const bool result = t.Run(row.type, row.lacksDevice, row.lacksCenter);
    ExpectOutcome(t, row, result, false);
    if (row.v2 == eUpload) {
      // The share takes the device's record with the transfer mask; the device is to send the content the store
      // lacks, and hears so.
      EXPECT_EQ(t.C().m_uFlags, 0x105u);
      EXPECT_NE(t.D().m_uFlags & EnFl_MustBackup_, 0u);
      EXPECT_TRUE(t.m_pFile->TestMustSendChangesToClient(false));
    }
    EXPECT_GT(probe.Count(), 0) << "every decision of the old form leaves a check";
  }
}

TEST(UpDownDecision, TheOldClientsDecisionLogsInconsistentRecordsVerbatim) {
  struct Case {
    const char *name;
    Version d, c;
    std::pair<int, std::string> line;
  };
  const std::vector<Case> cases = {
      {"device record",
       {3, 2, true, 0x0, 0},
       {kCenterId, 4, false, kHashed, 1},
       {4, "Server, Client is not valid for file:   a.txt\n"}},
      {"device hash",
       {3, 2, true, 0x1, 0},
       {kCenterId, 4, false, kHashed, 1},
       {0, "Server, Client have not calculated hash for file:   a.txt\n"}},
      {"share record",
       {3, 2, true, kHashed, 2},
       {kCenterId, 4, false, 0x0, 0},
       {0, "Server, Server item not valid for file:   a.txt\n"}},
      {"share hash",
       {3, 2, true, kHashed, 2},
       {kCenterId, 4, false, 0x101, 0},
       {0, "Server, Server item not hash calculated for file:   a.txt\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CDecision t(2);
    t.Both(c.d, c.c);
    CLogSink log;
    t.Run(ESyncType_Full, false, false);
    EXPECT_EQ(log.LogLines(), (std::vector<std::pair<int, std::string>>{c.line}));
  }
  CDecision t(2);
  t.Both({kCenterId, 4, false, kHashed, 1}, {kCenterId, 4, false, kHashed, 1});
  t.m_pCenterFile->SetFileNameId(3, false);
  CLogSink log;
  EXPECT_FALSE(t.Run(ESyncType_Full, false, false));
  EXPECT_EQ(log.LogLines(), (std::vector<std::pair<int, std::string>>{
                                {0, "Diff id (center=3 node=1) for file..: a.txt, share: " + t.DeviceGuid() + "\n"}}));
  EXPECT_EQ(t.m_pFile->GetFileNameId(), 1);
}

TEST(UpDownDecision, OldClientsOnABackupShareAreRefusedEveryTimeWithOneMessage) {
  InFreshProcess([&] {
    CLogSink log;
    for (int i = 0; i < 3; ++i) {
      CDecision t(2);
      t.Both({kCenterId, 4, false, kHashed, 1}, {kCenterId, 4, false, kHashed, 1});
      // Asked for directly, or reached through the share's minimum type.
      if (i == 2) t.m_pCenter->SetMinSyncType(ESyncType_Backup);
      EXPECT_FALSE(t.Run(i == 2 ? ESyncType_Full : ESyncType_Backup, false, false));
    }
    int lines = 0;
    for (const auto &l : log.LogLines())
      lines += l == std::make_pair(4, std::string("Server, Client program must be updated to use Backup synctype. "
                                                  "This message will not repeat !!!!!!!!!!!!!!!!!!!\n"));
    EXPECT_EQ(lines, 1);
  });
}

TEST(UpDownDecision, AnOldClientsPendingRefreshIsSentAndAStaleWantedVersionCleared) {
  CDecision t(2);
  t.Both({kCenterId, 4, false, kHashed | EnFl_MustRefresh, 1}, {kCenterId, 4, false, kHashed, 1});
  t.Set(t.R(), {3, 2, false, kHashed | 0x200, 2});
  EXPECT_TRUE(t.Run(ESyncType_Full, false, false));
  EXPECT_FALSE(t.D().IsMustRefresh());
  EXPECT_FALSE(t.R().IsValid());
  EXPECT_TRUE(t.m_pFile->TestMustSendChangesToClient(false));
}

}  // namespace
