// Restoring node files of a client from the archive folders, and placing a
// downloaded content into every file that wants it.
#include <gtest/gtest.h>

#include "commonlibs_test/fresh_process.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "clientrestore_util.h"
#include "isfastfile.h"
#include "isfastfileitem.h"
#include "isfilesystem.h"
#include "logsink.h"
#include "issyncclient.h"
#include "issynccommon.h"
#include "sharenode_util.h"
#include "tempdir.h"
#include "xencfile.h"
#include "xsharenodefilelock.h"
#include "xstorepathstore.h"

using sharenodetest::CNodeStore;
using sharenodetest::Str;
using sharenodetest::Text;

using restoretest::Exists;
using restoretest::FsPath;
using restoretest::kRecordedUnix;
using restoretest::Restore;

namespace {

TEST_F(Restore, AContentFromEitherArchiveFolderReplacesTheFileWithTheRecordedTimesAndTheCopyIsDeleted) {
  for (EStoreType kind : {EStoreType_Download, EStoreType_Upload}) {
    SCOPED_TRACE(int(kind));
    const std::string rel = "doc" + std::to_string(int(kind)) + ".txt";
    const std::string content = "the share's bytes " + std::to_string(int(kind));
    CTempDir::Write(Local(rel), "old");
    CLBText archive;
    const CISHashAndSize hash = Archive(content, kind, m_pKey.get(), &archive);
    CXPointer<CXShareNodeFile> f = Wanting(rel, hash, int64_t(content.size()));
    Recorded(f.get(), "old");
    EXPECT_TRUE(RestoreNow(f.get()));
    EXPECT_EQ(CTempDir::Read(Local(rel)), content);
    struct stat st {};
    ASSERT_EQ(stat(Local(rel).c_str(), &st), 0);
    EXPECT_EQ(int64_t(st.st_mtime), kRecordedUnix);
    EXPECT_FALSE(Exists(Local(rel) + ".$$$"));
    EXPECT_FALSE(Exists(FsPath(archive)));
    EXPECT_FALSE(f->GetRestoreItem().IsMustRestore());
    EXPECT_EQ(f->GetBackupItem().m_xHash, hash);
    EXPECT_EQ(f->GetBackupItem().m_i64Size, int64_t(content.size()));
  }
  EXPECT_EQ(QueuedDownloads(), 0);
}

// A change made right after a restore, before any scan, must follow from the version placed.
TEST_F(Restore, ARestoredFileIsRecordedAsTheWantedVersionAndItsNextScanIsDue) {
  const std::string content = "version seven";
  CTempDir::Write(Local("v.txt"), "version six");
  const CISHashAndSize hash = Archive(content, EStoreType_Download, m_pKey.get());
  CXPointer<CXShareNodeFile> f = Wanting("v.txt", hash, int64_t(content.size()));
  Recorded(f.get(), "version six");
  f->GetBackupItem().m_i64ID = 6;
  f->GetBackupItem().m_i64RefersToID = 4;
  CXShareNodeItem &w = f->GetRestoreItem();
  w.m_i64ID = 7;
  w.m_i64RefersToID = 6;
  CISGuidBase other;
  other.CreateGuidFromHashedString(Text("the other computer"));
  w.m_xChangedByGuid = other;
  EXPECT_FALSE(Client().IsMergeDue());
  ASSERT_TRUE(RestoreNow(f.get()));
  const CXShareNodeItem &b = f->GetBackupItem();
  EXPECT_EQ(b.m_i64ID, 7);
  EXPECT_EQ(b.m_i64RefersToID, 6);
  EXPECT_TRUE(b.m_xChangedByGuid == other);
  EXPECT_EQ(b.m_xHash, hash);
  EXPECT_TRUE(Client().IsMergeDue());
}

TEST_F(Restore, AnEmptyContentIsCreatedWithoutAnArchiveOrADownload) {
  CXPointer<CXShareNodeFile> f = Wanting("empty", CISHashAndSize::ms_xZeroSizedHash, 0);
  EXPECT_TRUE(RestoreNow(f.get()));
  ASSERT_TRUE(Exists(Local("empty")));
  EXPECT_EQ(CTempDir::Read(Local("empty")), "");
  struct stat st {};
  ASSERT_EQ(stat(Local("empty").c_str(), &st), 0);
  EXPECT_EQ(int64_t(st.st_mtime), kRecordedUnix);
  EXPECT_FALSE(f->GetRestoreItem().IsMustRestore());
  EXPECT_EQ(QueuedDownloads(), 0);
  EXPECT_TRUE(Client().GetCollectingDownloads().empty());
}

TEST_F(Restore, AContentInNeitherFolderIsCollectedOnceAndOneDownloadIsQueued) {
  CISHashAndSize hash;
  const std::string content = "nowhere yet";
  hash.CalculateHash(content.data(), int(content.size()));
  CXPointer<CXShareNodeFile> f = Wanting("later.txt", hash, int64_t(content.size()));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(RestoreNow(f.get()));
  const std::vector<CISSyncBUHashItem> collected = Client().GetCollectingDownloads();
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].m_xHash, hash);
  EXPECT_EQ(QueuedDownloads(), 1);
  EXPECT_TRUE(f->GetRestoreItem().IsMustRestore());
  EXPECT_FALSE(Exists(Local("later.txt")));
}

// The user's copy is never lost: a local edit since the last scan, a file that
// appeared where none was recorded, or an archive that does not decrypt
// leave the file as it is and the restore pending.
TEST_F(Restore, TheUsersCopyStaysWhenItChangedLocallyOrTheArchiveDoesNotDecrypt) {
  struct Case {
    const char *name;
    bool recorded;       // the scan recorded the file
    std::string onDisk;  // what the user has now
    bool damaged;        // the archive's bytes were damaged
  };
  const Case cases[] = {
      {"edited since the scan", true, "a longer local edit", false},
      {"appeared unrecorded", false, "new", false},
      {"damaged archive", true, "old", true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "mine" + std::to_string(n++);
    CTempDir::Write(Local(rel), c.onDisk);
    CLBText archive;
    const CISHashAndSize hash = Archive("the share's version", EStoreType_Download, m_pKey.get(), &archive);
    if (c.damaged) {
      std::string bytes = CTempDir::Read(FsPath(archive));
      bytes[bytes.size() - 3] ^= 0x5A;
      CTempDir::Write(FsPath(archive), bytes);
    }
    CXPointer<CXShareNodeFile> f = Wanting(rel, hash, 19);
    if (c.recorded) Recorded(f.get(), "old");
    CAssertProbe probe;
    EXPECT_FALSE(RestoreNow(f.get()));
    EXPECT_EQ(CTempDir::Read(Local(rel)), c.onDisk);
    EXPECT_FALSE(Exists(Local(rel) + ".$$$"));
    EXPECT_TRUE(f->GetRestoreItem().IsMustRestore());
    EXPECT_TRUE(Exists(FsPath(archive)));
    // A user's change is no fault of the library.
    if (!c.damaged) {
      EXPECT_EQ(probe.Count(), 0);
    }
  }
}

// A wanted version that lost a collision against a local change the share has not numbered waits until the
// merge has moved the local file aside: placed before, it would overwrite the user's change. Then it is placed.
TEST_F(Restore, AVersionThatLostACollisionIsNotPutOverTheLocalChangeUntilTheFileIsMovedAside) {
  struct Case {
    const char *name;
    bool empty;     // the wanted content is empty: no archive
    bool received;  // placed as its download arrives, not by the download step
  };
  const Case cases[] = {
      {"from the archive", false, false},
      {"empty content", true, false},
      {"as the download arrives", false, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "clash" + std::to_string(n++) + ".txt";
    const std::string content = c.empty ? std::string() : "the share's version " + std::to_string(n);
    CTempDir::Write(Local(rel), "the user's change");
    CLBText archive;
    const CISHashAndSize hash =
        c.empty ? CISHashAndSize::ms_xZeroSizedHash : Archive(content, EStoreType_Download, m_pKey.get(), &archive);
    CXPointer<CXShareNodeFile> f = Wanting(rel, hash, int64_t(content.size()));
    f->GetRestoreItem().m_i64ID = 9;
    f->GetRestoreItem().m_uFlags |= EnFl_CollisionDetected;
    Recorded(f.get(), "the user's change");
    f->GetBackupItem().m_uFlags |= EnFl_HashDone;
    const auto place = [&] { return c.received ? m_xStore.m_xArray.HandleReceivedFile(archive) : RestoreNow(f.get()); };
    EXPECT_FALSE(place());
    EXPECT_EQ(CTempDir::Read(Local(rel)), "the user's change");
    EXPECT_FALSE(Exists(Local(rel) + ".$$$"));
    EXPECT_TRUE(f->GetRestoreItem().IsMustRestore());
    EXPECT_TRUE(c.empty || Exists(FsPath(archive)));
    EXPECT_EQ(f->GetBackupItem().m_i64ID, 0);

    // The merge moved the file aside under its collision name and recorded the name's deletion.
    ASSERT_EQ(rename(Local(rel).c_str(), (Local(rel) + ".aside").c_str()), 0);
    f->GetRestoreItem().m_uFlags &= ~uint32_t(EnFl_CollisionDetected);
    f->GetBackupItem().m_uFlags |= EnFl_FileIsDeleted;
    f->GetBackupItem().m_i64ID = 8;
    EXPECT_TRUE(place());
    EXPECT_EQ(CTempDir::Read(Local(rel)), content);
    EXPECT_EQ(CTempDir::Read(Local(rel) + ".aside"), "the user's change");
    EXPECT_FALSE(f->GetRestoreItem().IsMustRestore());
  }
}

// Each file, the copies too, has the times of its own version.
TEST_F(Restore, AReceivedContentWantedByThreeFilesIsRestoredOnceAndCopiedTwice) {
  const std::string content = "one download, three places";
  CLBText archive;
  const CISHashAndSize hash = Archive(content, EStoreType_Download, m_pKey.get(), &archive);
  const char *const names[] = {"a.txt", "b.txt", "c.txt"};
  std::vector<CXPointer<CXShareNodeFile>> files;
  for (const char *rel : names) {
    files.push_back(Wanting(rel, hash, int64_t(content.size())));
    CXShareNodeItem &r = files.back()->GetRestoreItem();
    r.m_i64Modified += int64_t(files.size()) * 3600 * 10000000LL;
  }
  EXPECT_TRUE(m_xStore.m_xArray.HandleReceivedFile(archive));
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(CTempDir::Read(Local(names[i])), content);
    struct stat st {};
    ASSERT_EQ(stat(Local(names[i]).c_str(), &st), 0);
    EXPECT_EQ(int64_t(st.st_mtime), kRecordedUnix + int64_t(i + 1) * 3600);
  }
  EXPECT_FALSE(files[0]->GetRestoreItem().IsMustRestore());
  EXPECT_FALSE(Exists(FsPath(archive)));
}

// A file system on which the user removes the named file right after it was put in place and recorded: at
// its second look-up since.
class CRemovedAfterArrival : public CISFileSystem {
 public:
  explicit CRemovedAfterArrival(std::string leaf) : m_sLeaf("/" + std::move(leaf)) {}
  int Rename(const char *from, const char *to) override {
    const int result = CISFileSystem::Rename(from, to);
    if (result == 0 && Named(to)) m_nLookUps = 0;
    return result;
  }
  int Stat(const char *path, struct stat *st) override {
    if (m_nLookUps >= 0 && Named(path) && ++m_nLookUps == 2) CISFileSystem::Unlink(path);
    return CISFileSystem::Stat(path, st);
  }

 private:
  bool Named(const std::string &path) const {
    return path.size() >= m_sLeaf.size() && path.compare(path.size() - m_sLeaf.size(), m_sLeaf.size(), m_sLeaf) == 0;
  }
  std::string m_sLeaf;
  int m_nLookUps = -1;  // -1 until the file is put in place
};

// The user removes the file restored first before the content is copied to the next file that wants it: that
// file is restored on its own, without a fault, and the removed one stays removed.
TEST_F(Restore, AReceivedContentWhoseFirstPlaceIsRemovedAtOnceIsNotCopiedFromIt) {
  const std::string content = "placed, removed, wanted elsewhere";
  CLBText archive;
  const CISHashAndSize hash = Archive(content, EStoreType_Download, m_pKey.get(), &archive);
  std::vector<CXPointer<CXShareNodeFile>> files;
  for (const char *rel : {"a.txt", "b.txt"}) files.push_back(Wanting(rel, hash, int64_t(content.size())));
  CRemovedAfterArrival removed("a.txt");
  CISFileSystem *previous = CISFileSystem::Replace(&removed);
  CAssertProbe probe;
  const bool placed = m_xStore.m_xArray.HandleReceivedFile(archive);
  CISFileSystem::Replace(previous);
  EXPECT_TRUE(placed);
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_FALSE(Exists(Local("a.txt")));
  EXPECT_FALSE(Exists(Local("b.txt")));
  EXPECT_TRUE(files[1]->GetRestoreItem().IsMustRestore());
}

// A deletion keeps the hash of what it deleted, and a restored version keeps its hash: the received content
// goes into the file that is to fetch it, not into the old name of a renamed file nor into one restored already.
TEST_F(Restore, AReceivedContentGoesOnlyIntoFilesThatAreToFetchIt) {
  const std::string content = "renamed away, then received";
  CLBText archive;
  const CISHashAndSize hash = Archive(content, EStoreType_Download, m_pKey.get(), &archive);
  CXPointer<CXShareNodeFile> old = Wanting("0-old.txt", hash, int64_t(content.size()));
  old->GetRestoreItem().m_uFlags |= EnFl_FileIsDeleted;
  CXPointer<CXShareNodeFile> done = Wanting("1-done.txt", hash, int64_t(content.size()));
  done->GetRestoreItem().ClearMustRestore();
  CXPointer<CXShareNodeFile> wanted = Wanting("2-new.txt", hash, int64_t(content.size()));
  CAssertProbe probe;
  EXPECT_TRUE(m_xStore.m_xArray.HandleReceivedFile(archive));
  EXPECT_EQ(CTempDir::Read(Local("2-new.txt")), content);
  EXPECT_FALSE(Exists(Local("0-old.txt")));
  EXPECT_FALSE(Exists(Local("1-done.txt")));
  EXPECT_TRUE(old->GetRestoreItem().IsDeleted());
  EXPECT_FALSE(old->GetBackupItem().IsValid());
  EXPECT_EQ(probe.Count(), 0);
}

TEST_F(Restore, AReceivedFileStillInTransferOrWantedByNoFileIsNotPlaced) {
  const std::string content = "in transfer";
  CLBText archive;
  const CISHashAndSize hash = Archive(content, EStoreType_Download, m_pKey.get(), &archive);
  CXPointer<CXShareNodeFile> f = Wanting("t.txt", hash, int64_t(content.size()));
  for (const char *mark : {".TRFR", ".trfr", ".TrFr"}) {
    SCOPED_TRACE(mark);
    CLBText marked(archive);
    marked += CLBText(reinterpret_cast<const UTF8 *>(mark));
    EXPECT_FALSE(m_xStore.m_xArray.HandleReceivedFile(marked));
  }
  EXPECT_FALSE(Exists(Local("t.txt")));
  Archive("nobody wants this", EStoreType_Download, m_pKey.get(), &archive);
  EXPECT_FALSE(m_xStore.m_xArray.HandleReceivedFile(archive));
  EXPECT_TRUE(Exists(FsPath(archive)));
  EXPECT_TRUE(f->GetRestoreItem().IsMustRestore());
}

TEST_F(Restore, ABackupEncryptsTheFileIntoTheUploadFolderUnderItsContentHash) {
  InFreshProcess([&] {
    const std::string content = "a changed local file\n";
    CISHashAndSize hash;
    CLogSink sink;
    EXPECT_TRUE(BackUpWritten("up.txt", content, hash));
    const CLBText archive = ArchiveName(hash, EStoreType_Upload);
    ASSERT_TRUE(Exists(FsPath(archive)));
    CXEncFile header;
    ASSERT_TRUE(header.LoadHeader(archive));
    EXPECT_EQ(header.GetOrigFileHash(), hash);
    // The copy holds the file's bytes under the share's key.
    CXEncFile dec;
    dec.SetKey_(m_pKey.get());
    ASSERT_TRUE(dec.DecryptFile(Text(m_xDir.File("back")), archive));
    dec.ClearKey_();
    EXPECT_EQ(CTempDir::Read(m_xDir.File("back")), content);
    EXPECT_EQ(CTempDir::Read(FsPath(archive)).find(content), std::string::npos);
    const std::string path = Str(archive);
    EXPECT_TRUE(sink.Logged(5, "Must Upload " + path.substr(path.find_last_of("\\/") + 1) + "\n"));
  });
}

// A file a user edited after its hash was taken is not uploaded under the old hash: no copy stays in the
// upload folder, and it is no fault (the next scan hashes the new bytes).
TEST_F(Restore, AFileEditedSinceItsHashIsNotUploadedAndNoAssertionIsLogged) {
  InFreshProcess([&] {
    const std::string hashed = "the bytes that were hashed\n";
    CTempDir::Write(Local("edited.txt"), "the user's later edit, of another length\n");
    CISHashAndSize hash;
    CAssertProbe probe;
    EXPECT_FALSE(BackUpAsHashed("edited.txt", hashed, hash));
    EXPECT_FALSE(Exists(FsPath(ArchiveName(hash, EStoreType_Upload))));
    EXPECT_EQ(probe.Count(), 0) << probe.LastFile() << ":" << probe.LastLine();
  });
}

// A file listed empty and hashed once its bytes were written is not uploaded as empty, even with a
// copy of its content at hand: the next scan records its size.
TEST_F(Restore, AFileRecordedEmptyIsLeftToTheNextScanWithoutAnAssertion) {
  InFreshProcess([&] {
    const std::string content = "bytes written after the listing\n";
    CTempDir::Write(Local("growing.txt"), content);
    CISHashAndSize hash;
    hash.CalculateHash(content.data(), int(content.size()));
    const std::string copy = FsPath(ArchiveName(hash, EStoreType_Upload));
    std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
    CTempDir::Write(copy, "an earlier copy");
    CAssertProbe probe;
    EXPECT_FALSE(BackUpAsHashed("growing.txt", content, hash, 0));
    EXPECT_EQ(probe.Count(), 0) << probe.LastFile() << ":" << probe.LastLine();
  });
}

// A file that an upload of the same content put in the server store since it was picked for its own upload
// needs no copy: none is made, and it is no fault.
TEST_F(Restore, AFileAlreadyInTheServerStoreGetsNoCopyAndNoAssertion) {
  InFreshProcess([&] {
    CISHashAndSize hash;
    CAssertProbe probe;
    EXPECT_TRUE(BackUpWritten("twin.txt", "sent meanwhile under another name\n", hash,
                              EnFl_FileExistOnSever | EnFl_FileExistValid));
    EXPECT_FALSE(Exists(FsPath(ArchiveName(hash, EStoreType_Upload))));
    EXPECT_EQ(probe.Count(), 0) << probe.LastFile() << ":" << probe.LastLine();
  });
}

}  // namespace
