/*
 * Runs the merge of one shared file, MergeOneFile, against a real temporary folder and checks what
 * it leaves behind: the recorded version, the wanted version, the queued uploads and downloads,
 * the file on disk and the reported checks. A fixture writes the local file, and its helpers then
 * shape the recorded and wanted versions before a scan result is handed to the merge. Those two
 * versions live inside the node's file entry, so setup and assertions work on the same objects the
 * merge changes. Helper order matters: a version copied from the disk has to be recorded before
 * the file is changed or removed. The single tests cover special cases, while tables of rows walk
 * the rule sets for the newer and older server, the slave and the restore node, and a last test
 * checks which rule set is chosen.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "faultyfilesystem.h"
#include "folderlisting.h"
#include "isfastfile.h"
#include "isfastfileitem.h"
#include "logsink.h"
#include "sharenode_util.h"
#include "skippingclock.h"
#include "tempdir.h"
#include "xsharenodefile.h"
#include "xsharenodefilelock.h"

using folderlisting::ReadBytes;
using sharenodetest::CNodeStore;
using sharenodetest::Str;
using sharenodetest::Text;

namespace {

// Builds a repeatable hash that differs from that of the local file. Byte i is seed + 7 * i + 3,
// so seed 1 gives 4, 11, 18 and so on up to 109. Different seeds give different hashes, which lets
// one test hold a recorded, a wanted and a local content that all differ. The fixed bytes also let
// a test compare the logged text of the hash.
CISHashAndSize OtherHash(uint8_t seed) {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(seed + i * 7 + 3);
  CISHashAndSize h;
  h.SetBytes(b);
  return h;
}

// Names starting with a dot are left out, which drops "." and ".." as well as hidden files. A
// folder that cannot be opened gives an empty set, the same as an empty folder, so callers check
// the size before they take the first name. The set sorts the names, which makes comparisons
// independent of the order readdir returns.
std::set<std::string> Listing(const std::string &dir) {
  std::set<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any failure of
// the call, not just a missing file, is answered with false.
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
    // The order of the setup matters: the sync folder is made before the node is created over it,
    // and the file is written before any scan can look for it. Nothing is recorded or wanted at
    // the end, so an untouched fixture stands for a file that exists only on disk.
    m_xStore.BindClient();
    m_sSync = m_xDir.File("sync");
    mkdir(m_sSync.c_str(), 0700);
    // Only the first backslash is split and only one folder is made: "d.x\\plain" becomes the
    // folder "d.x" and the disk name "d.x/plain". A name with two folders would need more work
    // here.
    const size_t slash = rel.find('\\');
    if (slash != std::string::npos) {
      mkdir((m_sSync + "/" + rel.substr(0, slash)).c_str(), 0700);
      m_sDisk = rel.substr(0, slash) + "/" + rel.substr(slash + 1);
    } else {
      m_sDisk = rel;
    }
    // The content is 13 bytes long. The wanted version from WantOther claims 9 bytes and
    // ChangeLocal writes 15, so the three differ in size as well as in hash.
    CTempDir::Write(m_sSync + "/" + m_sDisk, "local content");
    m_pNode = m_xStore.DeviceNode(m_sSync);
    m_pFile = m_pNode->__FindFile(Text(rel), true);
    // The merge looks at this status: with the connection marked as down it returns false and
    // leaves the record as it was, which DroppedConnectionWritesNothing relies on.
    m_xStore.m_pStatus->__SetConnectedStatus(true);
  }
  // The file as found on disk now, hashed.
  CXShareNodeItem Scan() {
    // Returned as it is when the file is not on disk. That default item is how the tests tell the
    // merge that the scan found nothing, so Scan after RemoveLocal is the normal way to present a
    // local deletion.
    CXShareNodeItem scanned;
    CISFastFileItem find;
    const std::string path = Path();
    if (find.FindFirstUTF8(reinterpret_cast<const UTF8 *>(path.c_str()), false) == nullptr) return scanned;
    const CLBText full = m_pFile->GetFileNameFull();
    CISFastFile fast;
    // The full name and the file reader are passed so that the hash is calculated right here.
    // Tests that need a file found but not yet hashed call SetScannedInfo_ themselves with null
    // for both.
    scanned.SetScannedInfo_(m_pFile.get(), find.GetFindData(), &full, &fast, nullptr, m_xStore.m_pStatus.get());
    // An EXPECT rather than an ASSERT, because the ASSERT macros return without a value and cannot
    // be used in a function that returns an item.
    EXPECT_TRUE(scanned.IsHashCalculated());
    return scanned;
  }
  bool Merge(CXShareNodeItem &scanned) {
    // Passing the current update sequence tells the merge that the file entry has not moved on
    // since the scan; a test that wants a stale scan passes a lower number itself. The rule type
    // comes from m_eType, which can be changed apart from the type the share was created with. The
    // scanned item goes in as a mutable reference, and the merge may clear it, as it does when a
    // slave removes an added file.
    return m_pFile->MergeOneFile(Text(m_sRel), scanned, m_pFile->GetUpdateSequence(), m_eType,
                                 m_xStore.m_pStatus.get());
  }
  // Both accessors return references into the live file entry, not copies. A test that needs the
  // state from before the merge has to copy the item first.
  CXShareNodeItem &Recorded() { return m_pFile->GetBackupItem(); }
  CXShareNodeItem &Wanted() { return m_pFile->GetRestoreItem(); }
  // A recorded version equal to the local file.
  void RecordLocal(int64_t id, uint32_t extra = 0) {
    // Takes a fresh scan as the record, so the file must still be on disk with the content to be
    // recorded. Call this before ChangeLocal or RemoveLocal: RecordLocal(7) followed by
    // RemoveLocal gives a recorded version 7 whose file is gone. The assignment replaces the whole
    // record, so changes to single fields, such as the reference, belong after it.
    Recorded() = Scan();
    // An id of 0 marks a version the share has not numbered yet, that is, a local state the server
    // has still to learn of.
    Recorded().m_i64ID = id;
    Recorded().m_uFlags |= extra;
  }
  // A wanted version of other content.
  void WantOther(int64_t id, int64_t ref, uint32_t extra = 0) {
    // The wanted item is cleared and its flags are assigned rather than added, so nothing from an
    // earlier setup survives. Other fields, such as an additional flag, have to be set after this
    // call. The usual arguments 9 and 8 describe version 9, which was made from version 8.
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
  // A deletion carries neither the hash-done flag nor the two flags for presence on the server.
  // The hash is that of the content it removed: passing the recorded hash makes it a deletion of
  // the recorded file, while OtherHash makes it a deletion of something else.
  void WantDeletion(int64_t id, int64_t ref, const CISHashAndSize &hash) {
    CXShareNodeItem &w = Wanted();
    w.Clear(true);
    w.m_uFlags = EnFl_WantedItem | EnFl_ValidEntry | EnFl_FileIsDeleted;
    w.m_xHash = hash;
    w.m_i64ID = id;
    w.m_i64RefersToID = ref;
  }
  // A recorded version of the local file whose hash was never calculated.
  void RecordUnhashed(int64_t id) {
    // Starts from a full record and then takes away both the hash and the flag that vouches for
    // it. Such a record keeps its id, size and validity, but the local content cannot be compared
    // with it, and the merge has separate rows for that.
    RecordLocal(id);
    Recorded().m_uFlags &= ~uint32_t(EnFl_HashDone);
    Recorded().m_xHash = CISHashAndSize();
  }
  // A wanted version with the content the local file has now.
  void WantLocal(int64_t id, int64_t ref, uint32_t extra = 0) {
    // Reads the disk at the time of the call, so after ChangeLocal the wanted version gets the
    // changed content. WantOther fills in the remaining fields first, and only then are hash and
    // size replaced; before that call they would be overwritten.
    const CXShareNodeItem local = Scan();
    WantOther(id, ref, extra);
    Wanted().m_xHash = local.m_xHash;
    Wanted().m_i64Size = local.m_i64Size;
  }
  // A wanted version with the content of the recorded version.
  void WantRecorded(int64_t id, int64_t ref) {
    // Copies from the record and not from the disk, so RecordLocal has to come first. It gives the
    // same result before or after ChangeLocal, which is what sets it apart from WantLocal.
    WantOther(id, ref);
    Wanted().m_xHash = Recorded().m_xHash;
    Wanted().m_i64Size = Recorded().m_i64Size;
  }
  void ChangeLocal() { CTempDir::Write(Path(), "changed locally"); }
  void RemoveLocal() { unlink(Path().c_str()); }
  std::string Path() const { return m_sSync + "/" + m_sDisk; }

  // Members are destroyed in reverse order of declaration. With the temporary folder first, it
  // outlives the store and the file entry that work on it, and m_pFile, the last one, is released
  // before the store.
  CTempDir m_xDir;
  CNodeStore m_xStore;
  ESyncType m_eType;
  std::string m_sRel;
  std::string m_sDisk;
  std::string m_sSync;
  // A plain pointer that the fixture does not delete; it is obtained from m_xStore and is meant to
  // be used only while the store lives.
  CXShareNode *m_pNode;
  CXPointer<CXShareNodeFile> m_pFile;
};

// The first merge of a new file records it with id 0 and reference 0 and marks it to be sent, but
// queues no upload. The upload follows in the first merge after the send marks are cleared, and a
// third merge of the same file must not ask again.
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
  // The mark is cleared on the record and on the file entry as well, which together stand for a
  // list that has been sent.
  c.m_pFile->ClearMustSendChangesToServer_F();
  CXShareNodeItem again = c.Scan();
  EXPECT_FALSE(c.Merge(again));
  EXPECT_EQ(c.m_xStore.m_xArray.m_vUploads, (std::vector<std::string>{"a.txt"}));
  CXShareNodeItem third = c.Scan();
  // The count stays at 1: a repeated merge of an unchanged file must not queue the upload a second
  // time.
  c.Merge(third);
  EXPECT_EQ(c.m_xStore.m_xArray.m_vUploads.size(), 1u);
}

TEST(ShareNodeMergeV3, LocalDeletionIsANewDeletionVersionOnlyInAFullShare) {
  {
    // In a Full share the deletion becomes a version of its own: it has id 0 because the share has
    // not numbered it, and it refers to 7, the version that was deleted.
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
    // The same steps in a New/Changed share leave version 7 recorded and not deleted, and the
    // merge reports at least one internal check. With the older server rules the same situation is
    // recorded as a deletion, as ShareNodeMergeV2 shows.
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

// A file the scan found and a user removed before it was hashed is merged as the scan would find it now: gone.
// A recorded file becomes a deletion version; a file seen for the first time records nothing. No version
// without a hash is recorded, and no assertion is logged.
TEST(ShareNodeMergeV3, AFileRemovedBeforeItWasHashedIsMergedAsGone) {
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "seen for the first time");
    CMergeCase c(ESyncType_Full);
    if (recorded) c.RecordLocal(7);
    // The content is changed after recording so that the record does not match what the scan
    // finds, and the merge would need the hash of the new content.
    c.ChangeLocal();
    CXShareNodeItem scanned;  // as a later scan leaves it: found, not hashed
    {
      CISFastFileItem find;
      ASSERT_NE(find.FindFirstUTF8(reinterpret_cast<const UTF8 *>(c.Path().c_str()), false), nullptr);
      // With every pointer but the find data null, the item describes a file that was found but
      // has no hash.
      scanned.SetScannedInfo_(nullptr, find.GetFindData(), nullptr, nullptr, nullptr, nullptr);
    }
    // The removal has to fall between the scan and the merge. Earlier, the scan would find
    // nothing; later, the merge could still read and hash the file.
    c.RemoveLocal();
    CAssertProbe probe;
    EXPECT_FALSE(c.Merge(scanned));
    if (recorded) {
      EXPECT_TRUE(c.Recorded().IsDeleted());
      EXPECT_EQ(c.Recorded().m_i64RefersToID, 7);
    } else {
      EXPECT_FALSE(c.Recorded().IsValid());
    }
    EXPECT_EQ(probe.Count(), 0) << probe.LastFile() << ":" << probe.LastLine();
  }
}

// A wanted deletion marked as a collision, taken as the record, leaves the mark behind: a recorded version
// never carries it, and the record stays one the client may send.
TEST(ShareNodeMergeV3, AWantedVersionTakenAsTheRecordLeavesItsCollisionMark) {
  // Nothing is recorded and the file is gone, so the merge takes the wanted deletion over as the
  // record with its number 9. That makes the copied flags visible: the collision mark belongs to
  // the wanted version and must be dropped on the way.
  CMergeCase c(ESyncType_Full);
  c.RemoveLocal();
  CISHashAndSize hash;
  hash.CalculateHash("gone", 4);
  c.WantDeletion(9, 8, hash);
  c.Wanted().m_uFlags |= EnFl_CollisionDetected;
  CAssertProbe probe;
  CXShareNodeItem scanned;
  EXPECT_FALSE(c.Merge(scanned));
  EXPECT_TRUE(c.Recorded().IsDeleted());
  EXPECT_EQ(c.Recorded().m_i64ID, 9);
  EXPECT_EQ(c.Recorded().m_uFlags & EnFl_CollisionDetected, 0u);
  EXPECT_TRUE(c.Recorded().ValidateNodeflags(false));
  EXPECT_EQ(probe.Count(), 0);
}

// A local file without a number meets a wanted version marked as colliding with it. The merge
// keeps both: the local content moves to a new name with its own record, and the old name becomes
// free for the wanted version, which the following merge fetches.
TEST(ShareNodeMergeV3, UnregisteredLocalChangeAgainstACollidingVersionIsMovedAsideAndTheVersionFetched) {
  CMergeCase c(ESyncType_Full);
  c.RecordLocal(0);
  c.WantOther(0x1000, 0xFFF, EnFl_CollisionDetected);
  CXShareNodeItem scanned = c.Scan();
  c.Merge(scanned);

  const std::set<std::string> names = Listing(c.m_sSync);
  // An ASSERT, since taking the first name of an empty set would be undefined. Exactly one name
  // also proves that the file was renamed and not copied.
  ASSERT_EQ(names.size(), 1u);
  const std::string moved = *names.begin();
  // The name keeps its stem and extension, with the mark in between: a two-digit day, a short
  // month name, a four-digit year and a time with dots. June, July and Sept are written with four
  // letters, so a pattern of three letters would fail in those months.
  EXPECT_TRUE(std::regex_match(
      moved,
      std::regex(
          R"(a_\[collision \d\d-(Jan|Feb|Mar|Apr|May|June|July|Aug|Sept|Oct|Nov|Dec)-\d{4}_\d\d\.\d\d\.\d\d\]\.txt)")))
      << moved;
  EXPECT_EQ(CTempDir::Read(c.m_sSync + "/" + moved), "local content");
  // The copy must be known to the node under its new name, flagged as added by a collision and
  // still without a number, so that it can go to the server as a file of its own.
  CXPointer<CXShareNodeFile> copy = c.m_pNode->__FindFile(Text(moved), false);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->GetBackupItem().m_uFlags & EnFl_AddedByCollision, 0u);
  EXPECT_EQ(copy->GetBackupItem().m_i64ID, 0);
  EXPECT_TRUE(copy->GetBackupItem().m_xHash == scanned.m_xHash);

  // The old name now holds a deletion numbered 0xFFF, the version the wanted one refers to. With
  // the wanted version's collision mark gone as well, the next merge sees an ordinary newer
  // version and not the same collision again.
  EXPECT_TRUE(c.Recorded().IsDeleted());
  EXPECT_EQ(c.Recorded().m_i64ID, 0xFFF);
  EXPECT_TRUE(c.Wanted().IsValid());
  EXPECT_EQ(c.Wanted().m_uFlags & EnFl_CollisionDetected, 0u);

  // The next merge fetches the wanted version under the name the file had.
  CXShareNodeItem none;
  // A default item is passed because the file no longer exists under its old name.
  EXPECT_TRUE(c.Merge(none));
  EXPECT_EQ(c.m_xStore.m_xArray.m_vDownloads, (std::vector<std::string>{"a.txt"}));
}

TEST(ShareNodeMergeV3, FailedMoveAsideKeepsTheLocalFileAndTheCollisionAndFetchesNothing) {
  // Each failed rename is tried again 20 times, 100 ms apart: those sleeps pass at once.
  CSkippingClock::Scope skip;
  // Twenty tries at 100 ms are about two seconds for one failed rename, and this loop makes four
  // merges, hence the skipping clock. Both server generations are covered because the local file
  // must be kept under either.
  for (const int serverMinor : {4, 2}) {
    SCOPED_TRACE(serverMinor);
    CMergeCase c(ESyncType_Full, serverMinor);
    c.RecordLocal(0);
    c.WantOther(0x1000, 0xFFF, EnFl_CollisionDetected);
    CXShareNodeItem scanned = c.Scan();
    {
      CFaultyFileSystem faulty(c.m_sSync);
      // The fault has to outlast the retries: one rename that got through would move the file and
      // the merge would go on as if nothing had happened.
      faulty.FailNth(CFaultyFileSystem::eRename, 1, EACCES, true);
      CAssertProbe probe;
      c.Merge(scanned);
      // Proves that a rename was really attempted. Without this the test would also pass if the
      // merge never tried to move the file.
      EXPECT_TRUE(faulty.Failed());
      EXPECT_GT(probe.Count(), 0);
    }
    EXPECT_EQ(Listing(c.m_sSync), (std::set<std::string>{"a.txt"}));
    EXPECT_EQ(CTempDir::Read(c.Path()), "local content");
    EXPECT_FALSE(c.Recorded().IsDeleted());
    // The collision stays to be resolved: the wanted version never replaces the unsent local file.
    EXPECT_NE(c.Wanted().m_uFlags & EnFl_CollisionDetected, 0u);
    // Scanned after the fault has ended its block, so that only the merge itself meets the failing
    // rename.
    CXShareNodeItem again = c.Scan();
    {
      CFaultyFileSystem faulty(c.m_sSync);
      faulty.FailNth(CFaultyFileSystem::eRename, 1, EACCES, true);
      CAssertProbe probe;
      c.Merge(again);
    }
    // Neither merge may queue a download, since a fetched version would overwrite the only copy of
    // the unsent content.
    EXPECT_TRUE(c.m_xStore.m_xArray.m_vDownloads.empty());
    EXPECT_EQ(CTempDir::Read(c.Path()), "local content");
  }
}

TEST(ShareNodeMergeV3, CollisionNameTakesTheExtensionFromTheLastNameComponentOnly) {
  // The folder has a dot in its name and the file has none. Looking for the last dot in the whole
  // relative name would cut it at "d" and take "x\\plain" for the extension.
  CMergeCase c(ESyncType_Full, 4, "d.x\\plain");
  c.RecordLocal(0);
  c.WantOther(0x1000, 0xFFF, EnFl_CollisionDetected);
  CXShareNodeItem scanned = c.Scan();
  c.Merge(scanned);
  const std::set<std::string> names = Listing(c.m_sSync + "/d.x");
  ASSERT_EQ(names.size(), 1u);
  // The whole name has to match, so anything after the closing bracket, such as a wrongly added
  // extension, fails. Listing the folder "d.x" also shows that the file stayed in its folder.
  EXPECT_TRUE(std::regex_match(*names.begin(), std::regex(R"(plain_\[collision [^\]]+\])"))) << *names.begin();
}

// A newer deletion removes the recorded version the folder still holds; a file written since under that
// name (or a local version the share has not numbered yet) is newer than the deletion and stays.
TEST(ShareNodeMergeV3, WantedDeletionRemovesTheLocalFileOnlyWhenNewerUnchangedAndInAFullShare) {
  struct Row {
    ESyncType type;
    int64_t recordedId;
    int64_t wantedId;
    bool changedLocally;
    bool removed;
  };
  // Only the first row removes the file: record 3 is older than deletion 5, the file is unchanged
  // and the share is Full. Each other row breaks one or more of these conditions: equal or higher
  // numbers (5 and 6 against 5), a New/Changed share, a local change, or a record with id 0 that
  // the share has not numbered.
  for (const Row &row : {Row{ESyncType_Full, 3, 5, false, true}, Row{ESyncType_Full, 5, 5, false, false},
                         Row{ESyncType_Full, 6, 5, false, false}, Row{ESyncType_NewChanged, 3, 5, false, false},
                         Row{ESyncType_Full, 3, 5, true, false}, Row{ESyncType_Full, 0, 5, false, false},
                         Row{ESyncType_Full, 0, 5, true, false}}) {
    CMergeCase c(row.type);
    c.RecordLocal(row.recordedId);
    // The deletion has the hash of the recorded content and is made before ChangeLocal. In the
    // changed rows it therefore covers the old content and not what is on disk when the scan runs.
    c.WantDeletion(row.wantedId, row.wantedId, c.Recorded().m_xHash);
    if (row.changedLocally) c.ChangeLocal();
    CAssertProbe probe;
    CXShareNodeItem scanned = c.Scan();
    c.Merge(scanned);
    const std::string where =
        std::to_string(row.recordedId) + " " + std::to_string(row.wantedId) + (row.changedLocally ? " changed" : "");
    EXPECT_EQ(!Exists(c.Path()), row.removed) << where;
    if (row.removed) {
      EXPECT_TRUE(c.Recorded().IsDeleted());
      EXPECT_EQ(c.Recorded().m_i64ID, row.wantedId);
      // Once carried out, the deletion moves from the wanted to the recorded version. The older
      // server's table expects it to stay wanted after the same step.
      EXPECT_FALSE(c.Wanted().IsValid());
    } else {
      EXPECT_FALSE(c.Recorded().IsDeleted()) << where;
    }
    if (row.changedLocally && row.type == ESyncType_Full) {
      // The local change is the new recorded state, to go to the server; the deletion is no longer wanted.
      EXPECT_EQ(ReadBytes(c.Path()), "changed locally") << where;
      EXPECT_TRUE(c.Recorded().m_xHash == scanned.m_xHash) << where;
      EXPECT_EQ(c.Recorded().m_i64ID, 0) << where;
      EXPECT_FALSE(c.Wanted().IsValid()) << where;
    }
  }
}

// One row of the decision table on a Full share: the records before, and what they become.
TEST(ShareNodeMergeV3, DecisionRowsSetTheRecordAndTheWantedVersion) {
  // DeletionOfLocal and SameAsLocal both carry the hash of the local file. They exist side by side
  // because an equal hash means opposite things in them: content that was removed and content that
  // is already here.
  enum EWant { None, Other, Deletion, SameAsLocal, DeletionOfLocal };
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
  // The number before each name is a sum: 4 if a version is recorded, 2 if the file was found, 1
  // if a version is wanted. So "5" is a recorded and a wanted version without a local file, and
  // "7" has all three. In this table a wanted deletion counts as a wanted version, as in the
  // second row.
  const Row rows[] = {
      {"1: wanted version fetched", false, false, false, Other, true, false, 0, 0, true, true, 0},
      {"1: wanted deletion recorded", false, false, false, Deletion, false, true, 9, 8, false, false, 0},
      {"3: wanted content already here", false, true, false, SameAsLocal, false, false, 9, 8, false, false, 0},
      {"3: other content waits for the server", false, true, false, Other, false, false, 0, 0, true, false,
       EnFl_V3_WaitForServer | EnFl_MustSendToServer},
      // A deletion keeps the hash of what it removed: the file here is not taken for it.
      {"3: a deletion of the content here waits for the server", false, true, false, DeletionOfLocal, false, false, 0,
       0, true, false, EnFl_V3_WaitForServer | EnFl_MustSendToServer},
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
    // Recording comes before the change and the removal, because RecordLocal reads the file from
    // the disk.
    if (row.recorded) c.RecordLocal(4);
    if (row.localChanged) CTempDir::Write(c.Path(), "changed locally");
    if (!row.onDisk) unlink(c.Path().c_str());
    // The scan runs before the wanted version is built, as two of the cases copy its hash.
    CXShareNodeItem scanned = c.Scan();
    if (row.want == Other) c.WantOther(9, 8);
    if (row.want == Deletion) c.WantDeletion(9, 8, OtherHash(2));
    if (row.want == DeletionOfLocal) c.WantDeletion(9, 8, scanned.m_xHash);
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
    // A row with 0 in setBits makes this comparison true whatever the flags are; it states nothing
    // about them.
    EXPECT_EQ(c.Recorded().m_uFlags & row.setBits, row.setBits);
    // A wanted version that is taken over must lose its wanted mark, or the record would pass for
    // a request.
    EXPECT_EQ(c.Recorded().m_uFlags & EnFl_WantedItem, 0u);
    EXPECT_EQ(c.Wanted().IsValid(), row.wantedStays);
    EXPECT_EQ(!c.m_xStore.m_xArray.m_vDownloads.empty(), row.download);
    EXPECT_EQ(Exists(c.Path()), row.onDisk);
    EXPECT_EQ(probe.Count(), 0);
  }
}

// A version this device sent and the share numbered, changed again before the record took that number:
// the change follows the share's version of the recorded content, so that the server does not take it for
// a change made beside that version. A wanted version of other content leaves the recorded base.
TEST(ShareNodeMergeV3, AChangeOfAnUnnumberedVersionFollowsTheNumberTheShareGaveItsContent) {
  struct Row {
    const char *name;
    int64_t recordedRef;
    bool wantedHasRecordedContent;
    int64_t ref;  // the change's base
  };
  // With recorded reference 5 and wanted version 9 of the recorded content, the changed file gets
  // reference 9: 9 is the number the share gave to the version it was made from. If version 9 has
  // other content, the reference stays at 5, since the change was not made from it.
  const Row rows[] = {
      {"first version numbered 9", 0, true, 9},
      {"change of version 5 numbered 9", 5, true, 9},
      {"other content at 9", 0, false, 0},
      {"other content at 9 after version 5", 5, false, 5},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    CMergeCase c(ESyncType_Full);
    c.RecordLocal(0);
    // Set after RecordLocal, which replaces the whole record.
    c.Recorded().m_i64RefersToID = row.recordedRef;
    if (row.wantedHasRecordedContent)
      c.WantRecorded(9, row.recordedRef);
    else
      c.WantOther(9, row.recordedRef);
    // The change comes last, so WantRecorded and the record both still describe the old content,
    // and only the scan sees the new one.
    c.ChangeLocal();
    CXShareNodeItem scanned = c.Scan();
    CAssertProbe probe;
    EXPECT_FALSE(c.Merge(scanned));
    EXPECT_FALSE(c.Recorded().IsDeleted());
    EXPECT_TRUE(c.Recorded().m_xHash == scanned.m_xHash);
    EXPECT_EQ(c.Recorded().m_i64ID, 0);
    EXPECT_EQ(c.Recorded().m_i64RefersToID, row.ref);
    EXPECT_NE(c.Recorded().m_uFlags & EnFl_MustSendToServer, 0u);
    // The wanted version is dropped in all four rows and nothing is downloaded: the local change
    // wins, and only its base differs.
    EXPECT_FALSE(c.Wanted().IsValid());
    EXPECT_TRUE(c.m_xStore.m_xArray.m_vDownloads.empty());
    EXPECT_EQ(CTempDir::Read(c.Path()), "changed locally");
    EXPECT_EQ(probe.Count(), 0);
  }
}

// A version this device sent, deleted before the record took the share's number for it: the deletion follows
// that number and the version is not fetched again. A wanted version of other content is fetched.
TEST(ShareNodeMergeV3, ADeletionOfAnUnnumberedVersionFollowsTheNumberTheShareGaveItsContent) {
  // The loop variable doubles as the expected outcome. If the share numbered the recorded content
  // as 9, the removal becomes a deletion with id 0 and reference 9. If version 9 is other content,
  // no deletion is recorded and the version is fetched.
  for (const bool recordedContent : {true, false}) {
    SCOPED_TRACE(recordedContent ? "wanted: the recorded content" : "wanted: other content");
    CMergeCase c(ESyncType_Full);
    c.RecordLocal(0);
    if (recordedContent)
      c.WantRecorded(9, 0);
    else
      c.WantOther(9, 0);
    c.RemoveLocal();
    CXShareNodeItem scanned = c.Scan();
    CAssertProbe probe;
    c.Merge(scanned);
    EXPECT_EQ(c.Recorded().IsDeleted(), recordedContent);
    EXPECT_EQ(c.Wanted().IsValid(), !recordedContent);
    EXPECT_EQ(c.m_xStore.m_xArray.m_vDownloads.empty(), recordedContent);
    if (recordedContent) {
      EXPECT_EQ(c.Recorded().m_i64ID, 0);
      EXPECT_EQ(c.Recorded().m_i64RefersToID, 9);
      EXPECT_NE(c.Recorded().m_uFlags & EnFl_MustSendToServer, 0u);
    }
    EXPECT_EQ(probe.Count(), 0);
  }
}

// A numbered version deleted after the server sent it back as wanted (to tell what the store holds of it, or
// as the version just put in place): the deletion follows that number and nothing is fetched. A deletion of an
// older version of content the share holds again under a newer number fetches that newer version.
TEST(ShareNodeMergeV3, ADeletionOfTheRecordedVersionSentBackAsWantedIsRecordedAndNothingFetched) {
  struct Row {
    const char *name;
    int64_t wantedId;
    uint32_t wantedExtra;
    bool deleted;
  };
  // The record has number 9. A wanted 9 is the same version, so deleting the file deletes that
  // version, with or without the restore mark. A wanted 12 has equal content but is a later
  // version the user has not deleted, so it is fetched.
  const Row rows[] = {
      {"the recorded version, its store presence told", 9, 0, true},
      {"the recorded version, just put in place", 9, EnFl_MustRestore_, true},
      {"a newer version of the recorded content", 12, 0, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    CMergeCase c(ESyncType_Full);
    c.RecordLocal(9, EnFl_FileExistOnSever | EnFl_FileExistValid);
    // Version 12 refers to 9, the version before it, while the version sent back under its own
    // number keeps reference 0.
    c.WantRecorded(row.wantedId, row.wantedId == 9 ? 0 : 9);
    c.Wanted().m_uFlags |= row.wantedExtra;
    c.RemoveLocal();
    CXShareNodeItem scanned = c.Scan();
    CAssertProbe probe;
    EXPECT_EQ(c.Merge(scanned), !row.deleted);
    EXPECT_EQ(c.Recorded().IsDeleted(), row.deleted);
    EXPECT_EQ(c.Wanted().IsValid(), !row.deleted);
    EXPECT_EQ(c.m_xStore.m_xArray.m_vDownloads.empty(), row.deleted);
    if (row.deleted) {
      EXPECT_EQ(c.Recorded().m_i64ID, 0);
      EXPECT_EQ(c.Recorded().m_i64RefersToID, 9);
      EXPECT_NE(c.Recorded().m_uFlags & EnFl_MustSendToServer, 0u);
    }
    EXPECT_EQ(probe.Count(), 0);
  }
}

TEST(ShareNodeMergeV3, ChangedFileIsLogged) {
  CMergeCase c(ESyncType_Full);
  c.RecordLocal(4);
  CTempDir::Write(c.Path(), "changed locally");
  // The sink is created before the merge, since it is the merge that writes the line with the
  // relative name.
  CLogSink log;
  CXShareNodeItem scanned = c.Scan();
  c.Merge(scanned);
  EXPECT_TRUE(log.Logged(4, "File changed   a.txt\n"));
}

// A recorded version ahead of what the wanted version refers to cannot be explained: the check is
// reported and the new recorded state and the wanted version are listed in the debug log.
TEST(ShareNodeMergeV3, RecordsItCannotExplainAreReportedAndListed) {
  // The record is at 9 while wanted version 12 claims to follow 5. The file is unchanged, so no
  // local edit accounts for 9 being higher than 5.
  CMergeCase c(ESyncType_Full);
  c.RecordLocal(9);
  c.WantOther(12, 5);
  CXShareNodeItem scanned = c.Scan();
  CAssertProbe probe;
  CLogSink log;
  c.Merge(scanned);
  EXPECT_EQ(probe.Count(), 1);
  // The number is written in hexadecimal without a prefix: 0x385 has five bits set, one for each
  // of the five flag names on the next logged line, while a decimal 385 would have only three.
  EXPECT_TRUE(log.Logged(4, "---- wanted ---   NodeFlags...:    385\n"));
  EXPECT_TRUE(log.Logged(
      4, "-        EnFl_ValidEntry, EnFl_HashDone, EnFl_FileExistOnSever, EnFl_FileExistValid, EnFl_WantedItem, \n"));
  // The wanted content's name: bytes 4, 11, 18 ... as two 64-bit halves in base 36.
  EXPECT_TRUE(log.Logged(4, "-        m_xHash...........: CM2RTYWZT34T0G3CWAPB934WN1\n"));
  // rfind with position 0 tests whether the line begins with the header. The count must be exactly
  // 1, so the state is listed once and not again for each step of the merge.
  int newHeaders = 0;
  for (const auto &l : log.LogLines())
    if (l.second.rfind("---- new ---   NodeFlags...: ", 0) == 0) ++newHeaders;
  EXPECT_EQ(newHeaders, 1);
  // A merge of records it can explain lists nothing.
  CMergeCase plain(ESyncType_Full);
  // The counterpart: recorded version 9 and a wanted 12 that refers to 9 fit together, so no line
  // with the flags may appear.
  plain.RecordLocal(9);
  plain.WantOther(12, 9);
  CXShareNodeItem again = plain.Scan();
  CLogSink quiet;
  plain.Merge(again);
  for (const auto &l : quiet.LogLines()) EXPECT_EQ(l.second.find("NodeFlags"), std::string::npos) << l.second;
}

TEST(ShareNodeMergeV3, DroppedConnectionWritesNothing) {
  CMergeCase c(ESyncType_Full);
  c.RecordLocal(4);
  CTempDir::Write(c.Path(), "changed locally");
  // A copy, as Recorded returns a reference and a comparison with that would hold even after a
  // change.
  const CXShareNodeItem before = c.Recorded();
  CXShareNodeItem scanned;
  CISFastFileItem find;
  ASSERT_NE(find.FindFirstUTF8(reinterpret_cast<const UTF8 *>(c.Path().c_str()), false), nullptr);
  // The scan is left without a hash, so the merge would still have to read the changed file when
  // it notices that the connection is gone.
  scanned.SetScannedInfo_(c.m_pFile.get(), find.GetFindData(), nullptr, nullptr, nullptr, nullptr);
  // Switched off last, because RecordLocal scans with the same status object during the setup.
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
    // Moves the file entry on by one update sequence while holding its lock. The block ends the
    // lock object's life before the merge starts.
    CXShareNodeFileLock lock(c.m_pFile.get());
    lock.LockCriticalSection(true);
    lock.SetNextUpdaterSequence();
  }
  // One less than the current sequence, which says that the scan began before the last update. The
  // merge must then distrust the scanned item and read the file again.
  const int before = c.m_pFile->GetUpdateSequence() - 1;
  c.m_pFile->MergeOneFile(Text("a.txt"), scanned, before, ESyncType_Full, c.m_xStore.m_pStatus.get());
  // The text is 30 bytes long, while the stale scan saw 13. Size 30 in the record shows that the
  // second reading was used, and reference 4 shows that it still follows the recorded version.
  EXPECT_EQ(c.Recorded().m_i64Size, int64_t(std::string("changed after the scan, longer").size()));
  EXPECT_EQ(c.Recorded().m_i64RefersToID, 4);
}

// Under the older protocol a New/Changed share does record a local deletion, and under the
// version's own number 7. The newer rules leave the same record undeleted and report a check.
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
  // The file is still on disk from the constructor, so the record says deleted while the very same
  // content is there. The merge takes that as the file coming back and keeps number 7 instead of
  // making a successor.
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
  // Checks the bits that must be absent: any flag outside the mask would have come from the
  // scanned item or an old record without belonging there.
  EXPECT_EQ(c.Recorded().m_uFlags & ~(0x39D7u | 0x400000u), 0u);
  EXPECT_TRUE(c.Recorded().m_xChangedByGuid == c.m_pNode->GetNodeGuid());
}

// The commit's reporting bits against the recorded item, one case per kind of difference
// (content, deleted state, deleted result). The recorded item starts with every reporting bit.
TEST(ShareNodeMergeV3, CommitSetsClearsAndKeepsTheReportingBits) {
  // Six bits in two groups of three, 0xE0000 and 0xE000000. Starting with every one of them set
  // makes a cleared bit as visible as a kept one.
  constexpr uint32_t kAll = 0xE0E0000;  // logged and must-log bits of upload, download and deletion
  // The backup mark is looked at too. It is expected in the two rows where the merge records other
  // content that is on disk, and absent in the rest.
  constexpr uint32_t kSeen = kAll | EnFl_MustBackup_;
  struct Row {
    const char *name;
    std::function<void(CMergeCase &)> setup;
    bool scan;
    uint32_t expected;
  };
  // Take the second row: the record starts with 0xE0E0000 and ends as 0x8060000. The deletion must
  // now be logged (0x8000000), the bits 0x60000 are kept, and 0x80000 is cleared together with
  // 0x2000000 and 0x4000000. In the opposite direction, a deleted record that becomes a live file
  // with the same content ends as 0x2080000.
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
         // The file on disk matches neither this hash nor the wanted one, so the merge sees
         // content that is new to it.
         c.Recorded().m_xHash = OtherHash(3);
         c.WantOther(9, 8);
       },
       true, 0x2000000 | EnFl_MustBackup_},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    CMergeCase c(ESyncType_Full);
    row.setup(c);
    // Rows without a scan get a default item, as their setup has removed the file.
    CXShareNodeItem scanned = row.scan ? c.Scan() : CXShareNodeItem();
    c.Merge(scanned);
    EXPECT_EQ(c.Recorded().m_uFlags & kSeen, row.expected);
  }
}

// With OVERRIDEASSLAVE set every share follows the slave rules on this client.
class CSlaveCase : public CMergeCase {
 public:
  // The base class builds the node and the local file first; the override is then set in the
  // root's settings before any merge runs. It works whatever type the share has, which the
  // dispatch test uses with a Full share.
  explicit CSlaveCase(ESyncType type = ESyncType_NewChanged) : CMergeCase(type) {
    EXPECT_TRUE(m_xStore.Root()->GetSettings()->SetParameterValue(Text("OVERRIDEASSLAVE=1"), false));
  }
  ~CSlaveCase() { m_xStore.Root()->GetSettings()->SetParameterValue(Text("OVERRIDEASSLAVE=0"), false); }
};

TEST(ShareNodeMergeSlave, LocalAdditionIsRemoved) {
  CSlaveCase c;
  // Stops the test if the setting was not taken. Without the override the merge would follow other
  // rules and the failures below would mislead.
  ASSERT_EQ(c.m_xStore.Root()->GetSettings()->GetOverrideAsSlave(), 1);
  CXShareNodeItem scanned = c.Scan();
  CLogSink log;
  EXPECT_FALSE(c.Merge(scanned));
  EXPECT_FALSE(Exists(c.Path()));
  // The merge clears the caller's scan result as well, so code that goes on with the item does not
  // treat the removed file as present.
  EXPECT_FALSE(scanned.IsValid());
  EXPECT_FALSE(c.Recorded().IsValid());
}

// A slave does not turn a local removal into a deletion. The recorded version 6 becomes the wanted
// version and is downloaded again.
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

// On a slave a local change loses: the file is removed and recorded version 6 is wanted again. In
// a Full share the same change would become a successor of 6.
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

// What one merge leaves behind.
struct COutcome {
  // True is not the same as a queued download: a row that asks again for a backup already in
  // progress returns true and queues nothing, and a restore node returns false although it
  // fetches.
  bool result;
  // If this is false, RunRows skips the deleted state, both numbers and the flag bits, so the
  // values given for them in such a row have no effect.
  bool recordedValid;
  bool recordedDeleted;
  int64_t id;
  int64_t ref;
  // A bit named in neither setBits nor clearBits is not checked, so a row states only the flags
  // that matter to it.
  uint32_t setBits;    // bits the recorded version has
  uint32_t clearBits;  // bits it has not
  bool wantedStays;
  size_t downloads;
  size_t uploads;
  bool onDisk;
  // Says only whether at least one check was reported, not how many.
  bool check;  // an internal check is reported
};

// One row of a rule set's table: the records before the merge, what the scan found, and the outcome.
struct CMergeRow {
  const char *name;
  ESyncType type;
  // Runs on a fresh fixture whose file is already on disk. An empty function therefore describes a
  // file that is found locally with nothing recorded and nothing wanted.
  std::function<void(CMergeCase &)> setup;
  // Has to agree with the setup: rows that call RemoveLocal set it to false.
  bool found;  // the scan found the file
  COutcome out;
  // Optional: with a null pointer the log is not looked at.
  const char *log = nullptr;  // a line the merge logs
  int logLevel = 4;
};

constexpr uint32_t kSend = EnFl_MustSendToServer;
// The two flags are used as a pair, one for the presence on the server and one that this knowledge
// is valid.
constexpr uint32_t kOnServer = EnFl_FileExistOnSever | EnFl_FileExistValid;

// Each row gets its own fixture from make, with a new folder and store, so no row depends on the
// one before it. The setup and the scan come first, and the log sink and the probe are created
// after them, so that only lines and checks from the merge itself are counted. The failures are
// non-fatal, so one wrong row does not hide the others.
void RunRows(const std::vector<CMergeRow> &rows, const std::function<std::unique_ptr<CMergeCase>(ESyncType)> &make) {
  for (const CMergeRow &row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<CMergeCase> c = make(row.type);
    row.setup(*c);
    CXShareNodeItem scanned = row.found ? c->Scan() : CXShareNodeItem();
    CLogSink log;
    CAssertProbe probe;
    const bool result = c->Merge(scanned);
    const COutcome &o = row.out;
    EXPECT_EQ(result, o.result);
    const CXShareNodeItem &r = c->Recorded();
    EXPECT_EQ(r.IsValid(), o.recordedValid);
    // The remaining fields say something only for a valid record; an empty one is fully described
    // by the check before.
    if (o.recordedValid) {
      EXPECT_EQ(r.IsDeleted(), o.recordedDeleted);
      EXPECT_EQ(r.m_i64ID, o.id);
      EXPECT_EQ(r.m_i64RefersToID, o.ref);
      EXPECT_EQ(r.m_uFlags & o.setBits, o.setBits) << std::hex << r.m_uFlags;
      EXPECT_EQ(r.m_uFlags & o.clearBits, 0u) << std::hex << r.m_uFlags;
      EXPECT_EQ(r.m_uFlags & EnFl_WantedItem, 0u);
    }
    EXPECT_EQ(c->Wanted().IsValid(), o.wantedStays);
    EXPECT_EQ(c->m_xStore.m_xArray.m_vDownloads.size(), o.downloads);
    EXPECT_EQ(c->m_xStore.m_xArray.m_vUploads.size(), o.uploads);
    EXPECT_EQ(Exists(c->Path()), o.onDisk);
    EXPECT_EQ(probe.Count() > 0, o.check) << probe.Count();
    if (row.log != nullptr) {
      EXPECT_TRUE(log.Logged(row.logLevel, row.log)) << row.log;
    }
  }
}

// The second argument is the server's minor number: 2 leads to the older rules, while the
// fixture's default of 4 leads to the newer ones.
std::unique_ptr<CMergeCase> V2Case(ESyncType type) { return std::make_unique<CMergeCase>(type, 2); }

// The decision table of a server that speaks the older protocol, row by row.
TEST(ShareNodeMergeV2, DecisionRowsSetTheRecordTheWantedVersionAndTheRequests) {
  const ESyncType full = ESyncType_Full, newChanged = ESyncType_NewChanged;
  // The numbers in the names add up as in the newer table (4 recorded, 2 found, 1 wanted), but
  // here a deleted version counts as absent. A deleted record with the file found is therefore
  // "2", and a wanted deletion of a recorded file that is still there is "6".
  const std::vector<CMergeRow> rows = {
      {"0: a recorded deletion with nothing found or wanted stays as it is", full,
       [](CMergeCase &c) {
         c.RecordLocal(7, EnFl_FileIsDeleted);
         c.RemoveLocal();
       },
       false, {false, true, true, 7, 0, 0, kSend, false, 0, 0, false, false}},
      {"0: nothing recorded, found or wanted but a deletion is a check", full,
       [](CMergeCase &c) {
         c.RemoveLocal();
         c.WantDeletion(9, 8, OtherHash(2));
       },
       false, {false, false, false, 0, 0, 0, 0, true, 0, 0, false, true}},
      {"1: a wanted version missing locally is fetched", full,
       [](CMergeCase &c) {
         c.RemoveLocal();
         c.WantOther(9, 8);
       },
       false, {true, false, false, 0, 0, 0, 0, true, 1, 0, false, false}},
      {"2: a deleted file found again in a New/Changed share keeps its version", newChanged,
       [](CMergeCase &c) { c.RecordLocal(7, EnFl_FileIsDeleted); }, true,
       {false, true, false, 7, 0, kSend, 0, false, 0, 0, true, false}, "Same file restored (was deleted)   a.txt\n"},
      {"2: a new file is a copy of the scan without a version", full, [](CMergeCase &) {}, true,
       {false, true, false, 0, 0, kSend, kOnServer, false, 0, 0, true, false}},
      {"2: a deleted file found again in a Full share is its successor", full,
       [](CMergeCase &c) { c.RecordLocal(7, EnFl_FileIsDeleted); }, true,
       {false, true, false, 0, 7, kSend, 0, false, 0, 0, true, false}},
      {"3: the wanted content found locally is taken and the wanted version cleared", full,
       [](CMergeCase &c) { c.WantLocal(9, 8); }, true,
       {false, true, false, 0, 0, kSend | kOnServer, 0, false, 0, 0, true, false}},
      {"3: other content found locally is taken and the wanted version cleared", full,
       [](CMergeCase &c) { c.WantOther(9, 8); }, true,
       {false, true, false, 0, 0, kSend, kOnServer, false, 0, 0, true, false}},
      {"4: a file added by a collision that is gone is left alone", full,
       [](CMergeCase &c) {
         // A copy made by a collision that disappears before it was numbered is not reported as a
         // deletion: the record stays and nothing is marked to be sent.
         c.RecordLocal(0, EnFl_AddedByCollision);
         c.RemoveLocal();
       },
       false, {false, true, false, 0, 0, 0, kSend, false, 0, 0, false, false}},
      {"4: a deletion in a Full share is a successor", full,
       [](CMergeCase &c) {
         c.RecordLocal(7);
         c.RemoveLocal();
       },
       false, {false, true, true, 0, 7, kSend, 0, false, 0, 0, false, false}, "Del File   a.txt\n"},
      {"4: a deletion in a New/Changed share keeps the version", newChanged,
       [](CMergeCase &c) {
         c.RecordLocal(7);
         c.RemoveLocal();
       },
       false, {false, true, true, 7, 0, kSend, 0, false, 0, 0, false, false}, "Del File   a.txt\n"},
      {"5: a wanted version of a file deleted locally is fetched", full,
       [](CMergeCase &c) {
         c.RecordLocal(4);
         c.RemoveLocal();
         c.WantOther(9, 8);
       },
       false, {true, true, false, 4, 0, 0, 0, true, 1, 0, false, false}},
      {"6: a version never hashed takes the file found under the same version", full,
       [](CMergeCase &c) { c.RecordUnhashed(4); }, true,
       {false, true, false, 4, 0, kSend | EnFl_HashDone, 0, false, 0, 0, true, false},
       "Was previously locked on client???   a.txt\n"},
      {"6: a newer wanted deletion removes the file in a Full share", full,
       [](CMergeCase &c) {
         // Recorded version 4 is older than deletion 9, so the file is removed and the record
         // takes over 9 and its reference 8. The wanted deletion remains valid here.
         c.RecordLocal(4);
         c.WantDeletion(9, 8, c.Recorded().m_xHash);
       },
       true, {false, true, true, 9, 8, kSend, 0, true, 0, 0, false, false}},
      {"6: the same wanted deletion leaves the file in a New/Changed share", newChanged,
       [](CMergeCase &c) {
         // The same versions in a New/Changed share: the file stays, record 4 is unchanged and
         // nothing is sent.
         c.RecordLocal(4);
         c.WantDeletion(9, 8, c.Recorded().m_xHash);
       },
       true, {false, true, false, 4, 0, 0, kSend, true, 0, 0, true, false}},
      {"6: an unchanged file changes nothing", full, [](CMergeCase &c) { c.RecordLocal(4); }, true,
       {false, true, false, 4, 0, 0, kSend, false, 0, 0, true, false}},
      {"6: a changed file is a successor", full,
       [](CMergeCase &c) {
         c.RecordLocal(4);
         c.ChangeLocal();
       },
       true, {false, true, false, 0, 4, kSend, 0, false, 0, 0, true, false}, "File changed   a.txt\n"},
      {"7: the wanted content found locally is taken and the wanted version stays", full,
       [](CMergeCase &c) {
         c.RecordLocal(4);
         // The change must come before WantLocal, which copies the content that is on disk at that
         // moment.
         c.ChangeLocal();
         c.WantLocal(9, 8);
       },
       true, {false, true, false, 9, 8, kSend | kOnServer, 0, true, 0, 0, true, false}},
      {"7: a version never hashed takes the file found and the wanted version is cleared", full,
       [](CMergeCase &c) {
         // Without a recorded hash the merge cannot tell whether the file changed. With another
         // version wanted, the file found becomes a successor with reference 4, whereas in row 6,
         // with nothing wanted, it keeps number 4.
         c.RecordUnhashed(4);
         c.WantOther(9, 8);
       },
       true, {false, true, false, 0, 4, kSend | EnFl_HashDone, 0, false, 0, 0, true, false},
       "Was previously locked on client???   a.txt\n"},
      {"7: a wanted version of the recorded content is dropped and the file decided again", full,
       [](CMergeCase &c) {
         c.RecordLocal(4);
         // Version 9 only brings the content already recorded, so it is dropped and the case is
         // decided as in row 6: the changed file gets id 0 and reference 4.
         c.WantRecorded(9, 8);
         c.ChangeLocal();
       },
       true, {false, true, false, 0, 4, kSend, 0, false, 0, 0, true, false}, "File changed   a.txt\n"},
      {"7: a local change wins over another wanted version", full,
       [](CMergeCase &c) {
         c.RecordLocal(4);
         c.ChangeLocal();
         c.WantOther(9, 8);
       },
       true, {false, true, false, 0, 4, kSend, 0, false, 0, 0, true, false}},
      {"7: an unregistered file against a colliding version is moved aside and the version fetched", full,
       [](CMergeCase &c) {
         // The file moves aside, and the fetch is queued in the same merge. The record left under
         // the old name is a deletion with id 0.
         c.RecordLocal(0);
         c.WantOther(9, 8, EnFl_CollisionDetected);
       },
       true, {false, true, true, 0, 0, kSend, EnFl_CollisionDetected, true, 1, 0, false, false}},
      // The fetch asks the version recorded before the merge, which is still to be uploaded: refused, as the
      // merge expects (no fault).
      {"7: a moved-aside file loses its backup marks and its fetch waits for the next merge", full,
       [](CMergeCase &c) {
         c.RecordLocal(0, EnFl_MustBackup_ | EnFl_BackupRequested);
         c.WantOther(9, 8, EnFl_CollisionDetected);
       },
       true, {false, true, true, 0, 0, kSend, EnFl_MustBackup_ | EnFl_BackupRequested, true, 0, 0, false, false}},
      {"7: an unregistered unchanged file not to be backed up is sent again", full,
       [](CMergeCase &c) {
         // The record has no number and no backup mark, so it is marked to be sent once more.
         // Version 9 stays wanted, but it is not fetched over a state the server has not
         // confirmed.
         c.RecordLocal(0);
         c.WantOther(9, 8);
       },
       true, {false, true, false, 0, 0, kSend, 0, true, 0, 0, true, false}},
      // A requested backup is one in progress: the request answers true with a check and queues nothing.
      {"7: an unregistered unchanged file with its backup requested asks for it again", full,
       [](CMergeCase &c) {
         c.RecordLocal(0, EnFl_MustBackup_ | EnFl_BackupRequested);
         c.WantOther(9, 8);
       },
       true, {true, true, false, 0, 0, EnFl_MustBackup_ | EnFl_BackupRequested, 0, true, 0, 0, true, true}},
      {"7: an unregistered unchanged file to be backed up without a request is uploaded by the commit", full,
       [](CMergeCase &c) {
         // The backup mark alone leads to one queued upload, and the requested mark is set along
         // with it. That second mark is what separates this row from the one before.
         c.RecordLocal(0, EnFl_MustBackup_);
         c.WantOther(9, 8);
       },
       true, {false, true, false, 0, 0, EnFl_MustBackup_ | EnFl_BackupRequested, 0, true, 0, 1, true, false}},
      {"7: an unchanged file ahead of the wanted version's reference is a check and sent again", full,
       [](CMergeCase &c) {
         // Record 5 is higher than reference 3, which the versions do not explain. The older rules
         // report a check, send the record again and fetch nothing.
         c.RecordLocal(5);
         c.WantOther(9, 3);
       },
       true, {false, true, false, 5, 0, kSend, 0, true, 0, 0, true, true}},
      {"7: an unchanged file behind the wanted version fetches it", full,
       [](CMergeCase &c) {
         c.RecordLocal(4);
         c.WantOther(9, 8);
       },
       true, {true, true, false, 4, 0, 0, kSend, true, 1, 0, true, false}},
  };
  RunRows(rows, V2Case);
}

std::unique_ptr<CMergeCase> SlaveCase(ESyncType type) { return std::make_unique<CSlaveCase>(type); }

// The slave's table, reached through OVERRIDEASSLAVE: the folder follows the recorded versions.
TEST(ShareNodeMergeSlave, DecisionRowsKeepTheFolderEqualToTheMastersVersions) {
  const ESyncType t = ESyncType_NewChanged;
  // The sum in the names counts deleted versions as absent, as in the older server's table. Rows
  // that fetch a recorded file again also require the send mark to be clear: what happened in the
  // slave's folder must not reach the server as a change.
  const std::vector<CMergeRow> rows = {
      {"0: a recorded deletion with nothing found or wanted stays as it is",
       t,
       [](CMergeCase &c) {
         c.RecordLocal(7, EnFl_FileIsDeleted);
         c.RemoveLocal();
       },
       false,
       {false, true, true, 7, 0, 0, kSend, false, 0, 0, false, false}},
      {"1: a wanted version missing locally is fetched",
       t,
       [](CMergeCase &c) {
         c.RemoveLocal();
         c.WantOther(9, 8);
       },
       false,
       {true, false, false, 0, 0, 0, 0, true, 1, 0, false, false}},
      {"2: a local addition is removed",
       t,
       [](CMergeCase &) {},
       true,
       {false, false, false, 0, 0, 0, 0, false, 0, 0, false, false}},
      {"3: the wanted content found locally is taken and the wanted version cleared",
       t,
       [](CMergeCase &c) { c.WantLocal(9, 8); },
       true,
       {false, true, false, 0, 0, kSend | kOnServer, 0, false, 0, 0, true, false}},
      {"3: other content found locally is removed and the wanted version fetched",
       t,
       [](CMergeCase &c) { c.WantOther(9, 8); },
       true,
       {true, false, false, 0, 0, 0, 0, true, 1, 0, false, false}},
      {"4: a recorded file deleted locally is fetched again",
       t,
       [](CMergeCase &c) {
         // The recorded version itself is to be fetched here, so the record has to say that the
         // server holds it. Rows that fetch another version leave this out, as WantOther sets the
         // marks on the wanted one.
         c.RecordLocal(6, kOnServer);
         c.RemoveLocal();
       },
       false,
       {true, true, false, 6, 0, 0, kSend, true, 1, 0, false, false}},
      {"5: a wanted version of a file deleted locally is fetched",
       t,
       [](CMergeCase &c) {
         c.RecordLocal(6);
         c.RemoveLocal();
         c.WantOther(9, 8);
       },
       false,
       {true, true, false, 6, 0, 0, kSend, true, 1, 0, false, false}},
      {"6: a version never hashed takes the file found",
       t,
       [](CMergeCase &c) { c.RecordUnhashed(6); },
       true,
       {false, true, false, 6, 0, EnFl_HashDone, 0, false, 0, 0, true, false},
       "Was previously locked on client???   a.txt\n"},
      {"6: a wanted deletion removes the local file",
       t,
       [](CMergeCase &c) {
         // The share is New/Changed, where the older rules leave the file in place. The slave
         // removes it all the same and records deletion 9.
         c.RecordLocal(6);
         c.WantDeletion(9, 8, c.Recorded().m_xHash);
       },
       true,
       {false, true, true, 9, 8, 0, 0, true, 0, 0, false, false}},
      {"6: an unchanged file changes nothing",
       t,
       [](CMergeCase &c) { c.RecordLocal(6); },
       true,
       {false, true, false, 6, 0, 0, kSend, false, 0, 0, true, false}},
      {"6: a local change is removed and the recorded version fetched",
       t,
       [](CMergeCase &c) {
         c.RecordLocal(6, kOnServer);
         c.ChangeLocal();
       },
       true,
       {true, true, false, 6, 0, 0, kSend, true, 1, 0, false, false}},
      {"7: the wanted content found locally is taken and the wanted version stays",
       t,
       [](CMergeCase &c) {
         c.RecordLocal(6);
         c.ChangeLocal();
         c.WantLocal(9, 8);
       },
       true,
       {false, true, false, 9, 8, kOnServer, 0, true, 0, 0, true, false}},
      {"7: a version never hashed takes the file found and the wanted version is cleared",
       t,
       [](CMergeCase &c) {
         c.RecordUnhashed(6);
         c.WantOther(9, 8);
       },
       true,
       {false, true, false, 0, 6, EnFl_HashDone, 0, false, 0, 0, true, false},
       "Was previously locked on client???   a.txt\n"},
      {"7: a local change is removed and the recorded version fetched",
       t,
       [](CMergeCase &c) {
         c.RecordLocal(6, kOnServer);
         c.ChangeLocal();
         c.WantOther(9, 8);
       },
       true,
       {true, true, false, 6, 0, 0, kSend, true, 1, 0, false, false}},
      {"7: an unchanged file ahead of the wanted version's reference is logged and the version fetched",
       t,
       [](CMergeCase &c) {
         // Record 6 is ahead of reference 3, as in the odd case of the other tables, but a slave
         // has nothing of its own to defend: it logs the three numbers, reports no check and
         // fetches version 9.
         c.RecordLocal(6);
         c.WantOther(9, 3);
       },
       true,
       {true, true, false, 6, 0, 0, kSend, true, 1, 0, true, false},
       "Prev ID = 6, Wanted ID = 9, Wanted Ref = 3     a.txt\n"},
      {"7: an unchanged file behind the wanted version fetches it",
       t,
       [](CMergeCase &c) {
         c.RecordLocal(6);
         c.WantOther(9, 8);
       },
       true,
       {true, true, false, 6, 0, 0, kSend, true, 1, 0, true, false}},
  };
  RunRows(rows, SlaveCase);
}

// The slave of a Backup share.
std::unique_ptr<CMergeCase> RestoreNodeCase(ESyncType type) {
  // The member is made a slave before any row's setup runs. Together with the Backup type of the
  // rows this leads the merge to the rules of a restore node.
  auto c = std::make_unique<CMergeCase>(type);
  EXPECT_TRUE(c->m_xStore.m_pMember->SetMasterSlave(false, true));
  return c;
}

// A restore node only fetches: its recorded versions, its folder and the result never change.
TEST(ShareNodeMergeRestoreNode, DecisionRowsOnlyFetchVersions) {
  const ESyncType t = ESyncType_Backup;
  // In these names a wanted deletion counts as a wanted version again, so it appears under 1, 3
  // and 7. Every row expects the result false, even those with a download, and a record that stays
  // just as the setup left it.
  const std::vector<CMergeRow> rows = {
      {"0: nothing recorded, found or wanted does nothing",
       t,
       [](CMergeCase &c) { c.RemoveLocal(); },
       false,
       {false, false, false, 0, 0, 0, 0, false, 0, 0, false, false}},
      {"2: a local file with nothing recorded or wanted is left alone",
       t,
       [](CMergeCase &) {},
       true,
       {false, false, false, 0, 0, 0, 0, false, 0, 0, true, false}},
      {"4: a recorded file deleted locally is left alone",
       t,
       [](CMergeCase &c) {
         // Neither a deletion is recorded nor the file fetched again, which sets the restore node
         // apart from a Full share and from a slave.
         c.RecordLocal(6);
         c.RemoveLocal();
       },
       false,
       {false, true, false, 6, 0, 0, kSend, false, 0, 0, false, false}},
      {"1: a wanted version is fetched and the result stays false",
       t,
       [](CMergeCase &c) {
         c.RemoveLocal();
         c.WantOther(9, 8);
       },
       false,
       {false, false, false, 0, 0, 0, 0, true, 1, 0, false, false}},
      {"1: a wanted deletion is not fetched",
       t,
       [](CMergeCase &c) {
         c.RemoveLocal();
         c.WantDeletion(9, 8, OtherHash(2));
       },
       false,
       {false, false, false, 0, 0, 0, 0, true, 0, 0, false, false}},
      {"5: a wanted version of a recorded file deleted locally is fetched",
       t,
       [](CMergeCase &c) {
         // Version 9 is queued while the record stays at 6: the fetch is not noted in the record
         // by the merge.
         c.RecordLocal(6);
         c.RemoveLocal();
         c.WantOther(9, 8);
       },
       false,
       {false, true, false, 6, 0, 0, kSend, true, 1, 0, false, false}},
      {"3: a wanted deletion leaves the local file",
       t,
       [](CMergeCase &c) { c.WantDeletion(9, 8, OtherHash(2)); },
       true,
       {false, false, false, 0, 0, 0, 0, true, 0, 0, true, false}},
      {"3: the wanted content found locally clears the wanted version",
       t,
       [](CMergeCase &c) { c.WantLocal(9, 8); },
       true,
       {false, false, false, 0, 0, 0, 0, false, 0, 0, true, false}},
      {"3: other content found locally is fetched over",
       t,
       [](CMergeCase &c) { c.WantOther(9, 8); },
       true,
       {false, false, false, 0, 0, 0, 0, true, 1, 0, true, false}},
      {"6: a version never hashed is only logged",
       t,
       [](CMergeCase &c) { c.RecordUnhashed(6); },
       true,
       {false, true, false, 6, 0, 0, EnFl_HashDone | kSend, false, 0, 0, true, false},
       "Was previously locked on client???   a.txt\n"},
      // The fetch is refused (with a check): there is no wanted version.
      {"6: a local change with no wanted version changes nothing",
       t,
       [](CMergeCase &c) {
         c.RecordLocal(6);
         c.ChangeLocal();
       },
       true,
       {false, true, false, 6, 0, 0, kSend, false, 0, 0, true, true}},
      {"6: an unchanged file changes nothing",
       t,
       [](CMergeCase &c) { c.RecordLocal(6); },
       true,
       {false, true, false, 6, 0, 0, kSend, false, 0, 0, true, false}},
      {"7: a wanted deletion leaves the file",
       t,
       [](CMergeCase &c) {
         c.RecordLocal(6);
         c.WantDeletion(9, 8, OtherHash(2));
       },
       true,
       {false, true, false, 6, 0, 0, kSend, true, 0, 0, true, false}},
      {"7: the wanted content found locally leaves the wanted version",
       t,
       [](CMergeCase &c) {
         // With a recorded version present the wanted version stays valid even though its content
         // is already here. With nothing recorded, in row 3, the same match clears it. Neither
         // case downloads anything.
         c.RecordLocal(6);
         c.ChangeLocal();
         c.WantLocal(9, 8);
       },
       true,
       {false, true, false, 6, 0, 0, kSend, true, 0, 0, true, false}},
      {"7: other wanted content is fetched",
       t,
       [](CMergeCase &c) {
         c.RecordLocal(6);
         c.WantOther(9, 8);
       },
       true,
       {false, true, false, 6, 0, 0, kSend, true, 1, 0, true, false}},
  };
  RunRows(rows, RestoreNodeCase);
}

// Which rule set a merge takes, told by three files: one only on disk, one only on the server and
// one recorded but deleted locally.
TEST(ShareNodeMergeDispatch, SyncTypeRoleAndOverrideChooseTheRuleSet) {
  // With Any the role is left as the store gives it, and the member is then expected to be master
  // and slave at once. Neither is the opposite: both must be false.
  enum ERole { Any, Master, Slave, Neither };
  // Untouched means that the file stays on disk and gets no record.
  enum EAdded { Recorded, Removed, Untouched };
  struct Row {
    const char *name;
    ESyncType shareType;
    // Kept as a number apart from the share's type, because the last row uses 5 to see how the
    // merge handles a type outside the others.
    int mergeType;
    bool overrideAsSlave;
    ERole role;
    EAdded added;      // the file only on disk
    bool addedCheck;   // an internal check while merging it
    bool fetchResult;  // the version only on the server: the merge's result
    bool fetched;      // and whether a download was queued
    bool deletionRecorded;
  };
  // Each row is a fingerprint of a rule set, so no single column is enough. A slave and a restore
  // node both queue the download, but only the slave returns true and removes the added file.
  // Types 1 and 2 differ only in whether the local deletion is recorded.
  const Row rows[] = {
      {"OVERRIDEASSLAVE: slave", ESyncType_Full, 2, true, Any, Removed, false, true, true, false},
      {"type 1: full and new rules, not full", ESyncType_NewChanged, 1, false, Any, Recorded, false, true, true, false},
      {"type 2: full and new rules, full", ESyncType_Full, 2, false, Any, Recorded, false, true, true, true},
      {"type 3 slave: slave", ESyncType_Broadcast, 3, false, Slave, Removed, false, true, true, false},
      {"type 3 master: full and new rules, full", ESyncType_Broadcast, 3, false, Master, Recorded, false, true, true,
       true},
      {"type 3 neither: a check", ESyncType_Broadcast, 3, false, Neither, Untouched, true, false, false, false},
      {"type 4 master: full and new rules, full", ESyncType_Backup, 4, false, Master, Recorded, false, false, false,
       true},
      {"type 4 slave: restore node, result false", ESyncType_Backup, 4, false, Slave, Untouched, false, false, true,
       false},
      {"type 4 neither: a check", ESyncType_Backup, 4, false, Neither, Untouched, true, false, false, false},
      {"another type: a check, then full and new rules, full", ESyncType_Full, 5, false, Any, Recorded, true, true,
       true, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Called once for each of the three files, because a merge changes the records and the folder
    // and would spoil the next case.
    auto make = [&row]() {
      std::unique_ptr<CMergeCase> c = row.overrideAsSlave ? std::make_unique<CSlaveCase>(row.shareType)
                                                          : std::make_unique<CMergeCase>(row.shareType);
      // Changes only the type handed to the merge; the share in the store keeps the type it was
      // built with.
      c->m_eType = ESyncType(row.mergeType);
      CXGPC *member = c->m_xStore.m_pMember.get();
      if (row.role == Master) {
        // The call may return false when nothing has to change, so a member that is already master
        // is accepted too.
        EXPECT_TRUE(member->SetMasterSlave(true, false) || member->IsMaster());
      }
      if (row.role == Slave) {
        EXPECT_TRUE(member->SetMasterSlave(false, true));
      }
      if (row.role == Neither && row.shareType == ESyncType_Broadcast)
        c->m_xStore.m_pShare->SetShareOwnerGuid(c->m_xStore.m_xStore.Device(4)->GetGuid(), false);
      // Confirms the roles before any merge, so that a wrong result below points to the choice of
      // rules and not to the setup.
      EXPECT_EQ(member->IsMaster(), row.role == Master || row.role == Any);
      EXPECT_EQ(member->IsSlave(), row.role == Slave || row.role == Any);
      return c;
    };
    {
      std::unique_ptr<CMergeCase> c = make();
      // First file: on disk, neither recorded nor wanted. Only this merge is watched for internal
      // checks.
      CXShareNodeItem scanned = c->Scan();
      CAssertProbe probe;
      c->Merge(scanned);
      EXPECT_EQ(c->Recorded().IsValid(), row.added == Recorded);
      EXPECT_EQ(Exists(c->Path()), row.added != Removed);
      EXPECT_EQ(probe.Count() > 0, row.addedCheck);
    }
    {
      std::unique_ptr<CMergeCase> c = make();
      // Second file: wanted as version 9 and missing locally. Result and queue are checked apart,
      // as the slave of a Backup share fetches and still returns false.
      c->RemoveLocal();
      c->WantOther(9, 8);
      CXShareNodeItem none;
      EXPECT_EQ(c->Merge(none), row.fetchResult);
      EXPECT_EQ(c->m_xStore.m_xArray.m_vDownloads.size(), row.fetched ? 1u : 0u);
    }
    {
      std::unique_ptr<CMergeCase> c = make();
      // Third file: recorded as version 7 and removed before the merge. Only rule sets that treat
      // the share as full turn this into a deletion.
      c->RecordLocal(7);
      c->RemoveLocal();
      CXShareNodeItem none;
      c->Merge(none);
      EXPECT_EQ(c->Recorded().IsDeleted(), row.deletionRecorded);
    }
  }
}

}  // namespace
