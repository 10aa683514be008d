/*
 * Exercises the entry a share node keeps for one file: the records it writes and reads for each
 * list tag, its backup, restore and delete requests, its waiting for a content, its name checks
 * and its diagnostics. A case builds a store for the client or the server side, takes an entry by
 * name with __FindFile, sets the flags, size and hash of its backup and restore items, makes a
 * call and then looks at flags, queues, pushes or the disk. Records are written into one CXParams
 * and read through a second one set on the first one's buffer. The list of files waiting for a
 * content belongs to the process and not to a store, so cases compare its count with one taken at
 * their start, or require it to be empty.
 */
#include "xsharenodefile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "isfastfile.h"
#include "logsink.h"
#include "sharenode_util.h"
#include "tempdir.h"

using sharenodetest::CNodeStore;
using sharenodetest::Str;
using sharenodetest::Text;

namespace {

// Gives a repeatable hash: byte i is seed + 5 * i + 1 cut to 8 bits, so seed 1 starts with 2, 7,
// 12. Equal seeds stand for equal content, and two different seeds differ in each byte, which is
// how the cases tell contents apart.
CISHashAndSize SomeHash(uint8_t seed) {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(seed + i * 5 + 1);
  CISHashAndSize h;
  h.SetBytes(b);
  return h;
}

// The type atoms of a record, values skipped.
std::vector<int> Types(const CXParams &out) {
  // A second CXParams reads just the written part of the first, up to its write position.
  CXParams in;
  in.SetBuffGet(out.GetWriteBuffer(), out.GetWritePos());
  std::vector<int> types;
  while (!in.IsEndOfData()) {
    const int t = int(in.GetTag());
    types.push_back(t);
    // The value has to be consumed before the next tag can be read. Texts, guids and hashes are
    // stepped over as binary data, any other type as an integer; a type stored in another way
    // would need its own branch here, or the loop would take value bytes for a tag.
    const void *p = nullptr;
    if (t == CXParams::eTypeText || t == CXParams::eTypeGuid || t == CXParams::eTypeHashAndSize)
      in.__GetBinary(p);
    else
      in.__GetInt64();
  }
  return types;
}

// Fills an item as a plain file. The same seed in two items means the same content. The attribute
// is set to 0x20 on each call, so a case that wants a directory has to write 0x10 after this call,
// not before it.
void MakeHashedFile(CXShareNodeItem &i, uint32_t flags, int64_t size, uint8_t seed) {
  // A restore item gets 0x200 on top of the flags passed in, so 0x18D given for a restore item is
  // stored, and later expected, as 0x38D. The item is asked for its kind before its old flags are
  // replaced.
  i.m_uFlags = flags | (i.IsRestoreItem() ? 0x200u : 0u);
  i.m_i64Size = size;
  i.m_uAttrib = 0x20;
  i.m_xHash = SomeHash(seed);
}

// Returns names as a set, so two listings compare equal whatever order the directory is read in.
// The entries for the directory itself and its parent are included, which does no harm as long as
// listings are compared only with each other.
std::set<std::string> Listing(const std::string &dir) {
  std::set<std::string> out;
  // A directory that cannot be opened gives an empty set, not a failure.
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// Uses lstat, so a symbolic link counts as present by itself, even when its target does not exist.
bool Exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Runs once with no id and once with id 5: the record starts with the text name while the id is 0,
// and with the integer id once there is one.
TEST(ShareNodeFileRecord, ClientRecordCarriesTheIdOrElseTheName) {
  for (int id : {0, 5}) {
    CNodeStore store(EStorage_Client);
    CXPointer<CXShareNodeFile> f = store.DeviceNode()->__FindFile(Text("a.txt"), true);
    if (id) f->SetFileNameId(id, false);
    MakeHashedFile(f->GetBackupItem(), 0x400005, 3, 1);
    CXParams out;
    EXPECT_TRUE(f->BlobFromStruct(out, EParamTag_ClientValidNodelist));
    const std::vector<int> types = Types(out);
    // One leading value, name or id, and twelve values for the one item, of which the flags come
    // first.
    ASSERT_EQ(types.size(), 13u);
    EXPECT_EQ(types[0], id ? CXParams::eTypeInt : CXParams::eTypeText);
    EXPECT_EQ(types[1], CXParams::eTypeEnFl);
    // Writing the record also takes the pending mark off the entry, so the same change is not
    // announced a second time.
    EXPECT_FALSE(f->TestMustSendChangesToServer());
  }
}

// One entry goes through three records in a row, and each step depends on what the one before it
// cleared: first only the name is pending, then both items, then the record for the file on disk
// is written with nothing pending.
TEST(ShareNodeFileRecord, ServerRecordsByTag) {
  CNodeStore store(EStorage_Server);
  CXShareNode *node = store.DeviceNode();
  CXPointer<CXShareNodeFile> f = node->__FindFile(Text("a.txt"), true);
  f->SetFileNameId(3, false);
  ASSERT_TRUE(f->GetMustSendFilenameToClient());
  CXParams only;
  // The name and id are written although no item is, and the result is false: the return value
  // tells whether an item went out, not whether the stream is empty.
  EXPECT_FALSE(f->BlobFromStruct(only, EParamTag_ServerWantedListChanges));
  EXPECT_EQ(Types(only), (std::vector<int>{CXParams::eTypeText, CXParams::eTypeInt}));
  EXPECT_FALSE(f->TestMustSendChangesToClient(false));

  // Both items carry 0x200000, the mark for changes the client has still to be told.
  MakeHashedFile(f->GetBackupItem(), 0x200185, 3, 2);
  MakeHashedFile(f->GetRestoreItem(), 0x20018D, 3, 2);
  CXParams both;
  EXPECT_TRUE(f->BlobFromStruct(both, EParamTag_ServerWantedListChanges));
  std::vector<int> types = Types(both);
  ASSERT_EQ(types.size(), 1u + 12u + 12u);  // no name any more: id and both items
  EXPECT_EQ(types[0], CXParams::eTypeInt);
  EXPECT_EQ(types[1], CXParams::eTypeEnFl);
  // The second item starts at index 13, after the id and the twelve values of the first item.
  EXPECT_EQ(types[13], CXParams::eTypeEnFl);
  EXPECT_FALSE(f->TestMustSendChangesToClient(false));
  EXPECT_EQ(f->GetBackupItem().m_uFlags & 0x200000u, 0u);

  CXParams file;
  // In this record the name is written again although the client has been told it. Name, id and
  // one item make 1 + 1 + 12 = 14 values.
  EXPECT_TRUE(f->BlobFromStruct(file, EParamTag_SharenodesInFile));
  types = Types(file);
  ASSERT_EQ(types.size(), 14u);
  EXPECT_EQ(types[0], CXParams::eTypeText);
  EXPECT_EQ(types[1], CXParams::eTypeInt);
}

TEST(ShareNodeFileRecord, RestoreListRecordCarriesTheWantedItem) {
  CNodeStore store(EStorage_Client);
  CXPointer<CXShareNodeFile> f = store.DeviceNode()->__FindFile(Text("a.txt"), true);
  f->SetFileNameId(9, false);
  // 0x18D becomes 0x38D here, since MakeHashedFile adds 0x200 to a restore item.
  MakeHashedFile(f->GetRestoreItem(), 0x18D, 3, 2);
  CXParams out;
  EXPECT_TRUE(f->BlobFromStruct(out, EParamTag_LocalRestoreList));
  const std::vector<int> types = Types(out);
  ASSERT_EQ(types.size(), 14u);
  EXPECT_EQ(types[0], CXParams::eTypeText);
  EXPECT_EQ(types[1], CXParams::eTypeInt);
  CXParams in;
  in.SetBuffGet(out.GetWriteBuffer(), out.GetWritePos());
  CLBText name;
  int id = 0;
  // Values have to be taken in the order they were written: name, id, then the item.
  // StructFromBlob reads only the item, so the caller must have consumed the two before it.
  ASSERT_TRUE(in.GetParam(name));
  ASSERT_TRUE(in.GetParam(id));
  // The item read into is made as a backup item, yet ends up with 0x38D: the flags, 0x200
  // included, come from the record and replace those it was made with.
  CXShareNodeItem back(true);
  ASSERT_TRUE(back.StructFromBlob(in));
  EXPECT_EQ(back.m_uFlags, 0x38Du);
  EXPECT_EQ(id, 9);
}

// The server's share-wide node holds the share's version in its backup item. Read on the client
// under the share list tag, that version lands in the restore item of the device's entry.
TEST(ShareNodeFileRecord, ReadingTheShareListMakesItTheWantedVersion) {
  CNodeStore store(EStorage_Client);
  CXPointer<CXShareNodeFile> f = store.DeviceNode()->__FindFile(Text("a.txt"), true);
  CXShareNodeItem center(true);
  MakeHashedFile(center, 0x185, 3, 4);
  center.m_i64ID = 12;
  CXParams out;
  CNodeStore server(EStorage_Server);
  CXPointer<CXShareNodeFile> sf = server.ShareWideNode()->__FindFile(Text("a.txt"), true);
  sf->GetBackupItem().CopyAll(center);
  sf->GetBackupItem().m_uFlags |= EnFl_MustSendToClient;
  ASSERT_TRUE(sf->BlobFromStruct(out, EParamTag_LastShareList));
  CXParams in;
  in.SetBuffGet(out.GetWriteBuffer(), out.GetWritePos());
  int id = 0;
  // The id at the head of the record is taken off by the reader, which needs it to know the entry;
  // StructFromBlob starts at the item.
  ASSERT_TRUE(in.GetParam(id));
  EXPECT_TRUE(f->StructFromBlob(in, EParamTag_LastShareList));
  EXPECT_EQ(f->GetRestoreItem().m_i64ID, 12);
  // 0x185 as sent, 0x200 for a restore item and 0x8 for a version still to be fetched, together
  // 0x38D. The mark for sending to the client, set on the server's item, does not come across.
  EXPECT_EQ(f->GetRestoreItem().m_uFlags, 0x185u | 0x200u | 0x8u);
}

TEST(ShareNodeFileRecord, V3RecordOfAContentMissingOnTheServerQueuesAnUpload) {
  CNodeStore store(EStorage_Client);
  store.m_xArray.m_pClient = reinterpret_cast<CISSyncClient *>(&store);  // a bound client
  CXPointer<CXShareNodeFile> f = store.DeviceNode()->__FindFile(Text("a.txt"), true);
  struct Case {
    uint32_t flags;
    size_t uploads;
  } cases[] = {{0x105, 1}, {0x185, 0}, {0x101, 0}, {0x104, 0}};
  // Only 0x105 leads to an upload. 0x185 differs from it by 0x80, the bit for content present on
  // the server; 0x101 and 0x104 each lack one of the two bits that make up a valid, hashed entry
  // (0x5).
  for (const Case &c : cases) {
    // The cases share one entry and one array, so the uploads noted for the case before have to go
    // first.
    store.m_xArray.m_vUploads.clear();
    CXShareNodeItem rec(true);
    MakeHashedFile(rec, c.flags, 3, 5);
    CXParams out;
    // The item is written by hand, value by value: flags, three integers, guid, hash, two
    // integers, size, two integers, attribute. That makes the twelve values of an item, and their
    // order and types must match what StructFromBlob reads.
    out.AddParam(EnFl(rec.m_uFlags));
    out.AddParam((long long)0);
    out.AddParam((long long)0);
    out.AddParam((long long)0);
    out.AddParam(rec.m_xChangedByGuid);
    out.AddParam(rec.m_xHash);
    for (int i = 0; i < 2; ++i) out.AddParam((long long)0);
    out.AddParam((long long)rec.m_i64Size);
    for (int i = 0; i < 2; ++i) out.AddParam((long long)0);
    out.AddParam((unsigned int)rec.m_uAttrib);
    CXParams in;
    in.SetBuffGet(out.GetWriteBuffer(), out.GetWritePos());
    EXPECT_TRUE(f->StructFromBlob(in, EParamTag_LastServerKnownList));
    EXPECT_EQ(store.m_xArray.m_vUploads.size(), c.uploads) << std::hex << c.flags;
  }
}

TEST(ShareNodeFileRequests, BackupOfContentAlreadyOnTheServerQueuesNothing) {
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode();
  CXPointer<CXShareNodeFile> there = node->__FindFile(Text("there"), true);
  // 0x195 has both 0x10, the request to upload, and 0x80, content present on the server.
  MakeHashedFile(there->GetBackupItem(), 0x195, 3, 1);
  EXPECT_FALSE(there->RequestBackup());
  // The request bit 0x10 is dropped and 0x400000 is added: there is nothing to transfer, but the
  // server has still to be told of the entry.
  EXPECT_EQ(there->GetBackupItem().m_uFlags, 0x400185u);
  EXPECT_TRUE(store.m_xArray.m_vUploads.empty());

  CXPointer<CXShareNodeFile> fresh = node->__FindFile(Text("fresh"), true);
  // The same flags as above without 0x80, so this content has to be transferred.
  MakeHashedFile(fresh->GetBackupItem(), 0x115, 3, 2);
  EXPECT_TRUE(fresh->RequestBackup());
  // 0x115 plus 0x800, the bit for an upload in progress. The request bit 0x10 stays set until the
  // backup is completed.
  EXPECT_EQ(fresh->GetBackupItem().m_uFlags, 0x915u);
  // A newly queued transfer makes the kept totals out of date, so the next query has to add them
  // up again.
  EXPECT_TRUE(node->IsTransferTotalsStale());
  EXPECT_EQ(store.m_xArray.m_vUploads, (std::vector<std::string>{"fresh"}));
}

// A local version still to upload goes before a wanted one (the other computer changed the file meanwhile): the
// restore is refused, queues nothing and is no fault.
// A sync folder on a client with one file on disk and its file entry.
struct COneFile {
  // The folder has to exist before the file is written into it, and the node gets the same folder
  // as its sync path, so that the entry's name leads to the file on disk.
  COneFile(const std::string &rel, const std::string &bytes) : sync(dir.File("sync")) {
    mkdir(sync.c_str(), 0700);
    CTempDir::Write(sync + "/" + rel, bytes);
    f = store.DeviceNode(sync)->__FindFile(Text(rel), true);
  }
  // The order of these members matters: sync is initialised from dir, and f is released before the
  // store and the folder go, as members are destroyed in reverse order.
  CTempDir dir;
  const std::string sync;
  CNodeStore store{EStorage_Client};
  CXPointer<CXShareNodeFile> f;
};

TEST(ShareNodeFileRequests, ALocalVersionStillToUploadRefusesARestoreWithoutAnAssertion) {
  COneFile one("a.txt", "local");
  CXPointer<CXShareNodeFile> f = one.f;
  CXShareNodeItem &b = f->GetBackupItem();
  // The local version is valid and hashed but its upload is still pending. This pending upload is
  // what makes the restore below give way.
  b.m_uFlags = EnFl_ValidEntry | EnFl_HashDone | EnFl_MustBackup_;
  b.m_uAttrib = 0x20;
  b.m_i64Size = 5;
  CISHashAndSize local;
  local.CalculateHash("local", 5);
  b.m_xHash = local;
  // 0x20D is 0x200 for a restore item, 0x8 for a version to be fetched and 0x5 for a valid, hashed
  // entry. Without 0x8 there would be no restore to refuse.
  f->GetRestoreItem().m_uFlags = 0x20D;
  f->GetRestoreItem().m_uAttrib = 0x20;
  CAssertProbe probe;
  EXPECT_FALSE(f->RequestRestore());
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_FALSE(f->GetRestoreItem().IsRestoreInProgress());
}

TEST(ShareNodeFileRequests, WantedDirectoryReplacesAFileOfThatName) {
  COneFile one("d", "plain file");
  const std::string &sync = one.sync;
  CXPointer<CXShareNodeFile> f = one.f;
  // A wanted directory is handled within RequestRestore itself: the plain file of that name gives
  // way and the directory is made at once, with no download to wait for.
  f->GetRestoreItem().m_uFlags = 0x20D;
  f->GetRestoreItem().m_uAttrib = 0x10;
  CAssertProbe probe;
  EXPECT_TRUE(f->RequestRestore());
  struct stat st;
  ASSERT_EQ(stat((sync + "/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The wish is fulfilled, so the restore bit is gone, and the entry is marked for hashing since
  // what was recorded for the plain file no longer describes the disk.
  EXPECT_FALSE(f->GetRestoreItem().IsMustRestore());
  EXPECT_TRUE(f->GetMustCalculateHashes());
}

TEST(ShareNodeFileRequests, ContentOfAnotherHashIsNotMissing) {
  CTempDir dir;
  CNodeStore store(EStorage_Client);
  // The sync folder is never created, so no file can be found under this name.
  CXPointer<CXShareNodeFile> f = store.DeviceNode(dir.File("sync"))->__FindFile(Text("gone.txt"), true);
  MakeHashedFile(f->GetRestoreItem(), 0x18D, 3, 7);
  // The file is absent here too, but the entry wants the content of seed 7. A question about
  // another content is answered with false, whatever is on the disk.
  EXPECT_FALSE(f->IsFileMissingForHash(SomeHash(8)));
  EXPECT_TRUE(f->IsFileMissingForHash(SomeHash(7)));  // no such file in the folder
}

TEST(ShareNodeFileRequests, NonEmptyDirectoryIsLeftForTheLaterSweep) {
  CTempDir dir;
  const std::string sync = dir.File("sync");
  mkdir(sync.c_str(), 0700);
  mkdir((sync + "/full").c_str(), 0700);
  CTempDir::Write(sync + "/full/x", "x");
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode(sync);
  // Cleared first, so that the mark seen further down can only come from the calls made here.
  node->ClearMustDeleteDirectories();
  CXPointer<CXShareNodeFile> f = node->__FindFile(Text("full"), true);
  // Both calls fail because the directory is not empty. The second argument decides what happens
  // then: with false the node is left alone, with true it is marked to delete directories later.
  EXPECT_FALSE(f->DeleteThisFile(true, false));
  EXPECT_FALSE(node->GetMustDeleteDirectories());
  EXPECT_FALSE(f->DeleteThisFile(true, true));
  EXPECT_TRUE(node->GetMustDeleteDirectories());
  CLogSink log;
  EXPECT_FALSE(f->DeleteThisFile_Slave(true, false));
  // The folder keeps the form it was given in and the relative name is joined to it with a
  // backslash, so the expected text mixes both separators.
  EXPECT_TRUE(log.Logged(0, "Deleting slave with copy: " + sync + "\\full\n"));
}

TEST(ShareNodeFileTransfers, TotalsSkipDirectoriesAndDeletionsAndAreKeptUntilStale) {
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode();
  // The restore item gets a hundred times the size of the backup item, so a sum shows which items
  // went into it.
  auto add = [&](const char *name, uint32_t backupFlags, uint32_t attrib, int64_t size, uint32_t restoreFlags) {
    CXPointer<CXShareNodeFile> f = node->__FindFile(Text(name), true);
    MakeHashedFile(f->GetBackupItem(), backupFlags, size, 1);
    // Has to follow MakeHashedFile, which sets the attribute to 0x20. Only the backup item is
    // changed.
    f->GetBackupItem().m_uAttrib = attrib;
    MakeHashedFile(f->GetRestoreItem(), restoreFlags, size * 100, 2);
    return f;
  };
  add("up", 0x15, 0x20, 10, 0);
  add("busy", 0x805, 0x20, 20, 0x405);
  add("dir", 0x15, 0x10, 40, 0);
  add("deleted", 0x55, 0x20, 80, 0x4D);
  add("down", 0x5, 0x20, 3, 0xD);
  // Entries changed directly do not mark the totals, so they have to be declared stale before the
  // query.
  node->SetTransferTotalsStale();
  int64_t up = 0, down = 0;
  node->GetQueuedTransferSpaceData(up, down);
  // 10 of "up", whose upload is requested, and 20 of "busy", whose upload is running. The
  // directory's 40 and the deleted entry's 80 are left out, and "down" has no upload pending.
  EXPECT_EQ(up, 30);
  // 20 * 100 of "busy", whose download is running, and 3 * 100 of "down". The deleted entry asks
  // for a restore too, but its 8000 are not counted.
  EXPECT_EQ(down, 2000 + 300);
  add("later", 0x15, 0x20, 1000, 0);
  // The 1000 bytes of "later" do not show: without the stale mark the query returns the sums it
  // kept.
  node->GetQueuedTransferSpaceData(up, down);
  EXPECT_EQ(up, 30);
}

TEST(ShareNodeFileTransfers, ArrivalInTheServerStoreReleasesEachWaitingFileOnce) {
  CNodeStore store(EStorage_Server);
  ASSERT_TRUE(store.AddShareKey(4));
  CXShareNode *node = store.DeviceNode();
  node->SetConnectionSequence(3);
  const CISHashAndSize h = SomeHash(6);
  std::vector<CXPointer<CXShareNodeFile>> files;
  for (const char *name : {"a", "b"}) {
    CXPointer<CXShareNodeFile> f = node->__FindFile(Text(name), true);
    // Stored as 0x30D: wanted, but without 0x80, as the content is not on the server yet.
    MakeHashedFile(f->GetRestoreItem(), 0x10D, 3, 6);
    files.push_back(f);
  }
  const int before = CXShareNodeFile::GetWaitingCount();
  // Four calls for two files. A file already waiting is not added again, so the count goes up by
  // 2.
  for (int twice = 0; twice < 2; ++twice)
    for (const CXPointer<CXShareNodeFile> &f : files)
      CXShareNodeFile::AddDownloadWhenFileReceived(store.Root(), f.get(), CISGuidBase(), nullptr, h, CXKeyHash());
  EXPECT_EQ(CXShareNodeFile::GetWaitingCount(), before + 2);
  // The content arrives in the store.
  const CLBText name = files[0]->GetServerStoreFileName(h);
  const CLBText fs = CISFastFile::GetCanonicalName(name);
  const std::string path = reinterpret_cast<const char *>(fs.BufferUTF8Const());
  // An empty file under the store's name is enough for the release, although the record gives a
  // size of 3.
  ASSERT_EQ(system(("mkdir -p \"$(dirname '" + path + "')\" && touch '" + path + "'").c_str()), 0);
  CXShareNodeFile::FileHasBeenUploaded(store.Root(), node->GetPathstoreItem(), h, node->GetKeyHash(true));
  EXPECT_EQ(CXShareNodeFile::GetWaitingCount(), before);
  // Present in the store and to be fetched; the push of the node's changes has sent them.
  for (const CXPointer<CXShareNodeFile> &f : files) EXPECT_EQ(f->GetRestoreItem().m_uFlags, 0x38Du);
  // One callbacks object for the array: the node with client changes is pushed once.
  ASSERT_EQ(store.m_xArray.m_vPushes.size(), 1u);
  // A push names the device it goes to, here the one the node belongs to.
  EXPECT_EQ(store.m_xArray.m_vPushes[0].second, store.m_pDevice->GetGuid());
}

// A node array that notes, in a record shared with others, that it pushed.
class CNotingArray : public sharenodetest::CFakeNodeArray {
 public:
  // Keeps a reference to the caller's vector, so that several arrays write into one list and the
  // order between them can be seen. The vector has to outlive the arrays.
  CNotingArray(CXX *root, std::vector<int> &pushes, int id) : CFakeNodeArray(root), m_vPushed(pushes), m_nId(id) {}
  // Notes its own number first and then hands the push on, so the base class records it as well.
  void PushToDevice(const CXParams &stream, const CISGuidBase &device) override {
    m_vPushed.push_back(m_nId);
    CFakeNodeArray::PushToDevice(stream, device);
  }

 private:
  std::vector<int> &m_vPushed;
  int m_nId;
};

// The files waiting for a content are released from the last that came to the first: the arrays of the files
// are told in that order.
TEST(ShareNodeFileTransfers, AnArrivalReleasesTheWaitingFilesFromTheLastThatCameToTheFirst) {
  CNodeStore store(EStorage_Server);
  ASSERT_TRUE(store.AddShareKey(4));
  // Declared before the two arrays that refer to it, and so destroyed after them.
  std::vector<int> pushes;
  CNotingArray one(store.Root(), pushes, 1), two(store.Root(), pushes, 2);
  store.m_pMember->SetSyncPath(Text("/data/sync"));
  CXShareNode *nodes[] = {one.Add(CXShareNode::NewObject(&one, store.m_pMember.get(), store.m_pStatus.get())),
                          two.Add(CXShareNode::NewObject(&two, store.m_pMember.get(), store.m_pStatus.get()))};
  const CISHashAndSize h = SomeHash(6);
  CXPointer<CXShareNodeFile> files[2];
  for (int i = 0; i < 2; ++i) {
    nodes[i]->SetConnectionSequence(3);
    files[i] = nodes[i]->__FindFile(Text(i == 0 ? "one" : "two"), true);
  }
  // An arrival is reported for a path store item and a hash. The two files must share that item,
  // or a single report could not release both.
  ASSERT_EQ(files[0]->GetPathstoreItem(), files[1]->GetPathstoreItem());
  const CLBText fs = CISFastFile::GetCanonicalName(files[0]->GetServerStoreFileName(h));
  const std::string path = reinterpret_cast<const char *>(fs.BufferUTF8Const());
  ASSERT_EQ(system(("mkdir -p \"$(dirname '" + path + "')\" && touch '" + path + "'").c_str()), 0);
  const int before = CXShareNodeFile::GetWaitingCount();
  // Both orders of arrival are tried. Files queued as 0, 1 give the pushes 2, 1, and files queued
  // as 1, 0 give 1, 2, so the order follows the queue and not the names or the arrays.
  for (const std::vector<int> &came : {std::vector<int>{0, 1}, std::vector<int>{1, 0}}) {
    // The round before left the items at 0x38D; this puts them back to 0x30D, wanted and not yet
    // present. The content stays in the store for both rounds.
    for (const CXPointer<CXShareNodeFile> &f : files) MakeHashedFile(f->GetRestoreItem(), 0x10D, 3, 6);
    for (int i : came)
      CXShareNodeFile::AddDownloadWhenFileReceived(store.Root(), files[i].get(), CISGuidBase(), nullptr, h,
                                                   CXKeyHash());
    ASSERT_EQ(CXShareNodeFile::GetWaitingCount(), before + 2);
    // Drops whatever was pushed before, so that only the pushes of this release are compared.
    pushes.clear();
    CXShareNodeFile::FileHasBeenUploaded(store.Root(), nodes[0]->GetPathstoreItem(), h, nodes[0]->GetKeyHash(true));
    EXPECT_EQ(CXShareNodeFile::GetWaitingCount(), before);
    for (const CXPointer<CXShareNodeFile> &f : files) EXPECT_EQ(f->GetRestoreItem().m_uFlags, 0x38Du);
    // The array of the file that came last first.
    EXPECT_EQ(pushes, (std::vector<int>{came[1] + 1, came[0] + 1}));
  }
}

// An arrival releases only the files waiting for that content; a released file can wait again, and a file
// whose node let it go leaves the list.
TEST(ShareNodeFileTransfers, AFileReleasedFromTheWaitingListCanWaitAgainAndTheOthersStay) {
  CNodeStore store(EStorage_Server);
  ASSERT_TRUE(store.AddShareKey(4));
  CXShareNode *node = store.DeviceNode();
  node->SetConnectionSequence(3);
  CXPointer<CXShareNodeFile> a = node->__FindFile(Text("a"), true), b = node->__FindFile(Text("b"), true);
  // Two different contents, seeds 6 and 7, so that one arrival can release one file and leave the
  // other.
  MakeHashedFile(a->GetRestoreItem(), 0x10D, 3, 6);
  MakeHashedFile(b->GetRestoreItem(), 0x10D, 3, 7);
  const CISHashAndSize ha = SomeHash(6), hb = SomeHash(7);
  const int before = CXShareNodeFile::GetWaitingCount();
  CXShareNodeFile::AddDownloadWhenFileReceived(store.Root(), a.get(), CISGuidBase(), nullptr, ha, CXKeyHash());
  CXShareNodeFile::AddDownloadWhenFileReceived(store.Root(), b.get(), CISGuidBase(), nullptr, hb, CXKeyHash());
  ASSERT_EQ(CXShareNodeFile::GetWaitingCount(), before + 2);
  const CLBText fs = CISFastFile::GetCanonicalName(a->GetServerStoreFileName(ha));
  const std::string path = reinterpret_cast<const char *>(fs.BufferUTF8Const());
  ASSERT_EQ(system(("mkdir -p \"$(dirname '" + path + "')\" && touch '" + path + "'").c_str()), 0);
  CXShareNodeFile::FileHasBeenUploaded(store.Root(), node->GetPathstoreItem(), ha, node->GetKeyHash(true));
  EXPECT_EQ(CXShareNodeFile::GetWaitingCount(), before + 1);
  // The file joins the list again although its content has arrived before, and the second call
  // adds nothing, so the count rises by one.
  for (int twice = 0; twice < 2; ++twice)
    CXShareNodeFile::AddDownloadWhenFileReceived(store.Root(), a.get(), CISGuidBase(), nullptr, ha, CXKeyHash());
  EXPECT_EQ(CXShareNodeFile::GetWaitingCount(), before + 2);
  // Here b leaves without any arrival: letting an entry go also takes it off the list, which would
  // otherwise keep a file its node no longer has.
  b->ReleasedByCreator();
  EXPECT_EQ(CXShareNodeFile::GetWaitingCount(), before + 1);
  a->ReleasedByCreator();
  EXPECT_EQ(CXShareNodeFile::GetWaitingCount(), before);
}

// A file waits for the content its restore record wants when that content arrives, not for the one it wanted
// when it was put on the list (or for none, as the record is taken after the file is put on it); a file that no
// longer wants its content leaves the list at that content's arrival without being released.
TEST(ShareNodeFileTransfers, AWaitingFileIsReleasedByTheContentItWantsWhenThatContentArrives) {
  CNodeStore store(EStorage_Server);
  ASSERT_TRUE(store.AddShareKey(4));
  CXShareNode *node = store.DeviceNode();
  node->SetConnectionSequence(3);
  const CISHashAndSize h6 = SomeHash(6), h7 = SomeHash(7);
  CXPointer<CXShareNodeFile> kept = node->__FindFile(Text("kept"), true);
  CXPointer<CXShareNodeFile> moved = node->__FindFile(Text("moved"), true);
  CXPointer<CXShareNodeFile> given = node->__FindFile(Text("givenup"), true);
  CXPointer<CXShareNodeFile> late = node->__FindFile(Text("late"), true);
  const int before = CXShareNodeFile::GetWaitingCount();
  for (const CXPointer<CXShareNodeFile> &f : {kept, moved, given, late}) {
    // "late" goes on the list with a blank restore record; the other three want the content of
    // seed 6.
    if (f.get() != late.get()) MakeHashedFile(f->GetRestoreItem(), 0x10D, 3, 6);
    CXShareNodeFile::AddDownloadWhenFileReceived(store.Root(), f.get(), CISGuidBase(), nullptr, h6, CXKeyHash());
  }
  ASSERT_EQ(CXShareNodeFile::GetWaitingCount(), before + 4);
  // Made as a restore item, so MakeHashedFile gives it 0x30D, and CopyAll then hands "late" the
  // same wish as "kept" after it was queued.
  CXShareNodeItem wanted(false);
  MakeHashedFile(wanted, 0x10D, 3, 6);
  late->GetRestoreItem().CopyAll(wanted);
  // From here "moved" wants seed 7, although it was put on the list with h6.
  MakeHashedFile(moved->GetRestoreItem(), 0x10D, 3, 7);
  // Takes away 0x8, the wish to fetch, and leaves the hash of seed 6: 0x30D becomes 0x305.
  given->GetRestoreItem().m_uFlags &= ~0x8u;
  const uint32_t givenFlags = given->GetRestoreItem().m_uFlags;
  // Puts the content into the store first and reports it afterwards, for the path store item and
  // key hash of the node.
  const auto arrive = [&](const CISHashAndSize &h) {
    const CLBText fs = CISFastFile::GetCanonicalName(kept->GetServerStoreFileName(h));
    const std::string path = reinterpret_cast<const char *>(fs.BufferUTF8Const());
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + path + "')\" && touch '" + path + "'").c_str()), 0);
    CXShareNodeFile::FileHasBeenUploaded(store.Root(), node->GetPathstoreItem(), h, node->GetKeyHash(true));
  };
  arrive(h6);
  EXPECT_EQ(kept->GetRestoreItem().m_uFlags, 0x38Du);
  EXPECT_EQ(late->GetRestoreItem().m_uFlags, 0x38Du);
  // Still without 0x80: h6 is not the content this file wants now.
  EXPECT_EQ(moved->GetRestoreItem().m_uFlags, 0x30Du);
  EXPECT_EQ(given->GetRestoreItem().m_uFlags, givenFlags);
  // Of the four files "kept" and "late" were released and "givenup" was dropped with its flags
  // unchanged, which leaves "moved".
  EXPECT_EQ(CXShareNodeFile::GetWaitingCount(), before + 1);
  arrive(h7);
  EXPECT_EQ(moved->GetRestoreItem().m_uFlags, 0x38Du);
  EXPECT_EQ(CXShareNodeFile::GetWaitingCount(), before);
}

// A finished upload reaches the nodes through the root's transfer registry: its
// nodes are the root's share-node array, which releases the waiting files.
TEST(ShareNodeFileTransfers, TheRegistrysReportOfAnArrivedContentReleasesTheFilesWaitingForIt) {
  CNodeStore store(EStorage_Server);
  ASSERT_TRUE(store.AddShareKey(4));
  CXShareNode *node = store.DeviceNode();
  node->SetConnectionSequence(3);
  const CISHashAndSize h = SomeHash(9);
  CXPointer<CXShareNodeFile> f = node->__FindFile(Text("wanted"), true);
  MakeHashedFile(f->GetRestoreItem(), 0x10D, 3, 9);
  const int before = CXShareNodeFile::GetWaitingCount();
  CXShareNodeFile::AddDownloadWhenFileReceived(store.Root(), f.get(), CISGuidBase(), nullptr, h, CXKeyHash());
  ASSERT_EQ(CXShareNodeFile::GetWaitingCount(), before + 1);
  const CLBText fs = CISFastFile::GetCanonicalName(f->GetServerStoreFileName(h));
  const std::string path = reinterpret_cast<const char *>(fs.BufferUTF8Const());
  ASSERT_EQ(system(("mkdir -p \"$(dirname '" + path + "')\" && touch '" + path + "'").c_str()), 0);
  CISSyncNodes *nodes = store.Root()->GetFileMaster()->GetNodes();
  // Checks that the registry reports to the root's own array. The cast gives that array's address
  // as the base type, so that the two pointers can be compared.
  ASSERT_EQ(nodes, static_cast<CISSyncNodes *>(store.Root()->GetShareNodeArray()));
  nodes->FileHasBeenUploaded(node->GetPathstoreItem(), h, node->GetKeyHash(true));
  EXPECT_EQ(CXShareNodeFile::GetWaitingCount(), before);
  EXPECT_EQ(f->GetRestoreItem().m_uFlags, 0x38Du);
}

TEST(ShareNodeFileTransfers, BackupCompletedMarksTheContentPresent) {
  CNodeStore store(EStorage_Client);
  CXPointer<CXShareNodeFile> f = store.DeviceNode()->__FindFile(Text("a"), true);
  MakeHashedFile(f->GetBackupItem(), 0x915, 3, 1);
  // A completion for another content, such as an older version of the file, must not end the
  // upload of the current one, so the flags stay as they are.
  f->__SetBackupCompleted(SomeHash(2));
  EXPECT_EQ(f->GetBackupItem().m_uFlags, 0x915u);
  f->__SetBackupCompleted(SomeHash(1));
  // The progress bit 0x800 and the request bit 0x10 go and 0x80 comes: 0x915 becomes 0x185.
  EXPECT_EQ(f->GetBackupItem().m_uFlags, 0x185u);
}

TEST(ShareNodeFileChecks, WrongSideAndMissingLockAreReported) {
  CNodeStore store(EStorage_Server);
  CXPointer<CXShareNodeFile> f = store.DeviceNode()->__FindFile(Text("a"), true);
  CAssertProbe probe;
  f->ClearMustSendChangesToClient_F(false);  // section not held
  EXPECT_EQ(probe.Count(), 1);
  probe.Reset();
  f->SetMustSendChangesToServer();  // a client operation
  // The check is recognised by the full signature of the method, so a change to its name or
  // parameters has to be made in this text too.
  EXPECT_TRUE(probe.Saw("void CXShareNodeFile::SetMustSendChangesToServer()"));
}

// Names from a peer or a file never become paths outside the sync folder.
TEST(ShareNodeFileNames, RefusedNamesTouchNothingOutsideTheFolder) {
  CTempDir dir;
  const std::string sync = dir.File("sync"), outside = dir.File("outside");
  mkdir(sync.c_str(), 0700);
  mkdir(outside.c_str(), 0700);
  CTempDir::Write(outside + "/victim", "keep");
  mkdir((outside + "/victimdir").c_str(), 0700);
  // Two links lead out of the folder, one to a directory and one to a file, so a name can be
  // harmless as text and still end up outside.
  ASSERT_EQ(symlink(outside.c_str(), (sync + "/link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/victim").c_str(), (sync + "/leaf").c_str()), 0);
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode(sync);
  // Taken once the folders and links are in place and before any name is tried; the same listings
  // after the loop show whether something was added or removed.
  const std::set<std::string> top = Listing(dir.File("")), out = Listing(outside);
  // The names cover parent steps, absolute paths, drive and stream colons, control characters, a
  // slash mixed with backslashes, paths through a link, a link as the last part, and empty or dot
  // parts.
  const char *names[] = {"..\\outside\\victim",
                         "..",
                         "\\outside\\victim",
                         "/tmp/x",
                         "a:b",
                         "C:\\x",
                         "a\x01z",
                         "a\tb",
                         "sub/..\\..\\outside\\victim",
                         "link\\victim",
                         "link\\victimdir",
                         "link\\new",
                         "leaf",
                         "a\\\\b",
                         ".\\x",
                         "x\\."};
  for (const char *name : names) {
    // The entry itself is made for any of these names. The refusal comes when a path is built from
    // the name, so each operation that touches the disk has to go through that step.
    CXPointer<CXShareNodeFile> f = node->__FindFile(Text(name), true);
    CAssertProbe probe;
    // An empty full name is the sign of a refused name; callers have to test for it before they
    // use the path.
    EXPECT_TRUE(f->GetFileNameFull().isEmpty()) << name;
    EXPECT_FALSE(f->DeleteThisFile(false, false)) << name;
    EXPECT_FALSE(f->DeleteThisFile(true, true)) << name;
    // A wanted directory is the restore that would act on the disk at once, so it is the one tried
    // here.
    f->GetRestoreItem().m_uFlags = 0x20D;
    f->GetRestoreItem().m_uAttrib = 0x10;
    EXPECT_FALSE(f->RequestRestore()) << name;
    MakeHashedFile(f->GetRestoreItem(), 0x18D, 3, 1);
    // The result is not compared; the call is made for what it might touch and for the check it
    // may raise.
    f->IsFileMissingForHash(SomeHash(1));
    EXPECT_GE(probe.Count(), 1) << name;
  }
  EXPECT_EQ(Listing(dir.File("")), top);
  EXPECT_EQ(Listing(outside), out);
  EXPECT_EQ(CTempDir::Read(outside + "/victim"), "keep");
  EXPECT_TRUE(Exists(outside + "/victimdir"));
  EXPECT_FALSE(Exists(outside + "/new"));

  // Names inside the folder, a link that stays inside included, still work.
  mkdir((sync + "/real").c_str(), 0700);
  // The target of this link is inside the sync folder, so what decides is where a link leads, not
  // that there is one.
  ASSERT_EQ(symlink((sync + "/real").c_str(), (sync + "/inner").c_str()), 0);
  for (const char *name : {"inner\\made", "sub\\made", "plain"}) {
    CXPointer<CXShareNodeFile> f = node->__FindFile(Text(name), true);
    EXPECT_FALSE(f->GetFileNameFull().isEmpty()) << name;
    f->GetRestoreItem().m_uFlags = 0x20D;
    f->GetRestoreItem().m_uAttrib = 0x10;
    EXPECT_TRUE(f->RequestRestore()) << name;
  }
  EXPECT_TRUE(Exists(sync + "/real/made"));
  // The parent "sub" did not exist before: a wanted directory has its missing parents made as
  // well.
  EXPECT_TRUE(Exists(sync + "/sub/made"));
  EXPECT_TRUE(Exists(sync + "/plain"));
}

// The backslash is the only separator accepted. Empty parts, parts that are just one or two dots,
// colons, slashes and control characters make a name unsafe, while dots next to other characters,
// as in "..a" and "a..", are ordinary names.
TEST(ShareNodeFileNames, SafeRelativeNames) {
  struct Case {
    const char *name;
    bool safe;
  } cases[] = {
      {"a", true},    {"a\\b\\c.txt", true}, {"..a", true},  {"a..", true},     {"a b", true},    {"", false},
      {"\\a", false}, {"/a", false},         {"a\\", false}, {"a\\\\b", false}, {"..", false},    {"a\\..\\b", false},
      {".", false},   {"a\\.", false},       {"a:b", false}, {"a/b", false},    {"a\x7f", false}, {"a\nb", false},
  };
  for (const Case &c : cases) EXPECT_EQ(CISFastFile::IsSafeRelativeName(Text(c.name)), c.safe) << c.name;
}

}  // namespace

namespace {

TEST(ShareNodeFileTransfers, ScanQueuesUploadsAndDownloadsButNotContentAlreadyThere) {
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode();
  CXPointer<CXShareNodeFile> up = node->__FindFile(Text("up"), true);
  MakeHashedFile(up->GetBackupItem(), 0x115, 3, 1);
  CXPointer<CXShareNodeFile> same = node->__FindFile(Text("same"), true);
  MakeHashedFile(same->GetBackupItem(), 0x115, 3, 2);
  same->GetBackupItem().m_i64ID = 4;
  // The wanted record has the same content, seed 2, and has 0x80, so the server holds it already.
  // That is why "same" is not uploaded although its backup item asks for it as "up" does.
  MakeHashedFile(same->GetRestoreItem(), 0x185, 3, 2);
  CXPointer<CXShareNodeFile> down = node->__FindFile(Text("down"), true);
  MakeHashedFile(down->GetBackupItem(), 0x105, 3, 3);
  down->GetBackupItem().m_i64ID = 5;
  // The wanted content, seed 4, differs from the local one, seed 3, and 0x8 asks for it. The local
  // item has no 0x10, so no pending upload stands in the way.
  MakeHashedFile(down->GetRestoreItem(), 0x18D, 3, 4);
  EXPECT_TRUE(node->RequestUploadAndDownload());
  EXPECT_EQ(store.m_xArray.m_vUploads, (std::vector<std::string>{"up"}));
  EXPECT_EQ(store.m_xArray.m_vDownloads, (std::vector<std::string>{"down"}));
  EXPECT_TRUE(up->GetBackupItem().IsBackupInProgress());
  EXPECT_TRUE(up->GetBackupItem().TestMustSendChangesToServer(true));  // a version without an ID is announced
  EXPECT_FALSE(same->GetBackupItem().IsBackupInProgress());
  EXPECT_TRUE(down->GetRestoreItem().IsRestoreInProgress());
  EXPECT_TRUE(node->IsTransferTotalsStale());
}

TEST(ShareNodeFileList, RenamedFileJoinsTheListInOrderAndIsAnnounced) {
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode();
  // "a" and "c" leave a gap, so the new name has to come out at index 1 and not at the end.
  node->__FindFile(Text("a"), true);
  node->__FindFile(Text("c"), true);
  CXShareNodeItem item(true);
  // Every bit is set except 0x200 and 0x400000, so the result shows exactly which flags a rename
  // carries over.
  MakeHashedFile(item, 0xFFFFFDFF & ~0x400000u, 3, 1);
  node->AddRenamedFile(Text("b_[collision].txt"), item);
  std::vector<CXPointer<CXShareNodeFile>> files;
  node->CloneFileArray(files);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(Str(files[1]->GetFileNameRel()), "b_[collision].txt");
  // Only the bits of 0x31C7 survive, so transfer states such as 0x8, 0x10, 0x400 and 0x800 do not
  // follow the content to its new name. 0x400000 is added, as the server has to be told of it.
  EXPECT_EQ(files[1]->GetBackupItem().m_uFlags, 0x31C7u | 0x400000u);
  EXPECT_NE(files[1]->GetUpdateSequence(), 0);
  EXPECT_TRUE(files[1]->TestMustSendChangesToServer());
  EXPECT_TRUE(node->TestMustSendChangesToServer());
}

TEST(ShareNodeFileTransfers, WaitingListGrowsInStepsOfAHundred) {
  CNodeStore store(EStorage_Server);
  CXShareNode *node = store.DeviceNode();
  // The list is the process's: emptied, it keeps the room it grew to before.
  const size_t start = CXShareNodeFile::GetWaitingCapacity();
  // The arithmetic below starts from an empty list, so the cases run before this one must have
  // left no file waiting.
  ASSERT_EQ(CXShareNodeFile::GetWaitingCount(), 0);
  int added = 0;
  const auto add = [&] {
    // Each call takes a new name, since a file already on the list would not be added a second
    // time.
    CXPointer<CXShareNodeFile> f = node->__FindFile(Text("f" + std::to_string(added++)), true);
    CXShareNodeFile::AddDownloadWhenFileReceived(store.Root(), f.get(), CISGuidBase(), nullptr, SomeHash(1),
                                                 CXKeyHash());
  };
  while (size_t(added) < start) add();
  EXPECT_EQ(CXShareNodeFile::GetWaitingCapacity(), start);
  // The list is full at this point, so one more file makes it grow by a single step of 100.
  add();
  EXPECT_EQ(CXShareNodeFile::GetWaitingCapacity(), start + 100);
  // With the file before, 101 files are added beyond the start, one more than the first step
  // holds, so a second step follows.
  for (int i = 0; i < 100; ++i) add();
  EXPECT_EQ(CXShareNodeFile::GetWaitingCount(), int(start) + 101);
  EXPECT_EQ(CXShareNodeFile::GetWaitingCapacity(), start + 200);
  // Released files leave the list; the files of other nodes keep waiting.
  CXPointer<CXShareNodeFile> other = store.ShareWideNode()->__FindFile(Text("other"), true);
  CXShareNodeFile::AddDownloadWhenFileReceived(store.Root(), other.get(), CISGuidBase(), nullptr, SomeHash(1),
                                               CXKeyHash());
  // Letting the node go takes its files, start + 101 of them, off the list together. The one left
  // belongs to the share-wide node.
  sharenodetest::ReleaseNode(node);
  EXPECT_EQ(CXShareNodeFile::GetWaitingCount(), 1);
}

}  // namespace

namespace {

// A wanted folder that cannot be made stays wanted: the download step tries it again and reports the failure.
TEST(ShareNodeFileRequests, DirectoryThatCannotBeMadeIsLoggedAndStaysWanted) {
  CTempDir dir;
  const std::string sync = dir.File("sync");
  mkdir(sync.c_str(), 0700);
  // The parent of the wanted folder is a plain file, so the folder cannot be made beneath it.
  CTempDir::Write(sync + "/f", "a file where a folder is wanted");
  CNodeStore store(EStorage_Client);
  CXPointer<CXShareNodeFile> f = store.DeviceNode(sync)->__FindFile(Text("f\\sub"), true);
  f->GetRestoreItem().m_uFlags = 0x20D;
  f->GetRestoreItem().m_uAttrib = 0x10;
  CLogSink log;
  EXPECT_FALSE(f->RequestRestore());
  EXPECT_TRUE(f->GetRestoreItem().IsMustRestore());
  bool logged = false;
  // The code in the message depends on the system, so only the text before it and the path after
  // it are compared.
  for (const auto &line : log.LogLines())
    if (line.first == 4 && line.second.rfind("Could not create directory - code = ", 0) == 0 &&
        line.second.find(" - " + sync + "\\f\\sub\n") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
  // A file that stands where a parent folder is needed is kept. Only a file with the very name of
  // the wanted directory is replaced.
  EXPECT_EQ(CTempDir::Read(sync + "/f"), "a file where a folder is wanted");
}

}  // namespace

namespace {

TEST(ShareNodeFileRecord, ServerRecordsClearTheClientFlagsOnceWritten) {
  struct Case {
    EParamTag tag;
    bool center;
    bool written;
  } cases[] = {{EParamTag_LastServerKnownList, false, true},
               {EParamTag_ServerWantedListChanges, false, true},
               {EParamTag_LastShareList, true, true}};
  for (const Case &c : cases) {
    CNodeStore store(EStorage_Server);
    // The share list is written from the share-wide node, the other two lists from a device's
    // node.
    CXShareNode *node = c.center ? store.ShareWideNode() : store.DeviceNode();
    CXPointer<CXShareNodeFile> f = node->__FindFile(Text("a.txt"), true);
    f->SetFileNameId(2, false);
    MakeHashedFile(f->GetBackupItem(), 0x200185, 3, 2);
    MakeHashedFile(f->GetRestoreItem(), c.center ? 0 : 0x20018D, 3, 2);
    if (c.center) f->GetRestoreItem().m_uFlags = 0x200;
    CXParams out;
    EXPECT_EQ(f->BlobFromStruct(out, c.tag), c.written) << c.tag;
    EXPECT_GT(out.GetWritePos(), 0) << c.tag;
    // Name and items alike are no longer pending, so a further push has nothing of this file to
    // repeat.
    EXPECT_FALSE(f->TestMustSendChangesToClient(true)) << c.tag;
    EXPECT_EQ(f->GetBackupItem().m_uFlags & 0x200000u, 0u) << c.tag;
    EXPECT_EQ(f->GetRestoreItem().m_uFlags & 0x200000u, 0u) << c.tag;
  }
}

// A device's known list (95) holds the files the device is to fetch. A file with nothing wanted is left out
// and keeps the name it has still to be told, for a later push; no check is raised for it.
TEST(ShareNodeFileRecord, ADevicesKnownListLeavesOutAFileWithNothingWantedWhichKeepsItsNameToTell) {
  CNodeStore store(EStorage_Server);
  CXShareNode *node = store.DeviceNode();
  CXPointer<CXShareNodeFile> held = node->__FindFile(Text("held.txt"), true);
  CXPointer<CXShareNodeFile> wanted = node->__FindFile(Text("wanted.txt"), true);
  held->SetFileNameId(2, false);
  wanted->SetFileNameId(3, false);
  // Only the backup item is filled; the restore item stays blank, which is what nothing wanted
  // means here.
  MakeHashedFile(held->GetBackupItem(), 0x185, 3, 2);
  MakeHashedFile(wanted->GetBackupItem(), 0x185, 3, 3);
  MakeHashedFile(wanted->GetRestoreItem(), 0x20018D, 4, 4);
  // Makes sure the name is pending beforehand, or finding it pending after the write would prove
  // nothing.
  ASSERT_TRUE(held->GetMustSendFilenameToClient());
  CAssertProbe probe;
  CXParams out;
  EXPECT_TRUE(node->BlobFromStruct(out, EParamTag_LastServerKnownList, nullptr));
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_FALSE(wanted->TestMustSendChangesToClient(false));
  EXPECT_TRUE(held->GetMustSendFilenameToClient());
  // The first file record, after the header, is the wanted file's.
  CXParams in;
  int count = 0;
  ASSERT_TRUE(sharenodetest::ReadListHeader(in, out, EParamTag_LastServerKnownList, count));
  // The count is 2 although "held.txt" is left out, so a reader cannot take it for the number of
  // file records that follow.
  EXPECT_EQ(count, 2);
  CLBText first;
  // "held.txt" sorts before "wanted.txt", so it would come first here if it had been written.
  ASSERT_TRUE(in.GetParam(first));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(first.BufferUTF8Const())), "wanted.txt");
}

}  // namespace

namespace {

// The header lines of the records a file's dump lists.
std::vector<std::string> DumpHeaders(const CXShareNodeFile &f) {
  // The sink has to be there before the dump, as it collects the lines logged from then on. Of
  // those only the line that opens each record is kept.
  CLogSink sink;
  f.Dump('-');
  std::vector<std::string> headers;
  for (const auto &l : sink.LogLines())
    if (l.second.find(" ---   NodeFlags") != std::string::npos) headers.push_back(l.second);
  return headers;
}

TEST(ShareNodeFileDiagnostics, DumpListsTheRecordedVersionAsLastscanAndTheWantedAsShouldbe) {
  CNodeStore store(EStorage_Client);
  CXPointer<CXShareNodeFile> f = store.DeviceNode()->__FindFile(Text("a.txt"), true);
  MakeHashedFile(f->GetBackupItem(), EnFl_ValidEntry | EnFl_HashDone, 9, 3);
  CAssertProbe probe;
  // The wanted record is blank: only the recorded one is listed.
  EXPECT_EQ(DumpHeaders(*f), std::vector<std::string>{"---- lastscan ---   NodeFlags...:      5\n"});
  // The flags are printed in hexadecimal: 0x5 for valid and hashed, 0x8 for the restore and the
  // 0x200 of a restore item give 20D.
  MakeHashedFile(f->GetRestoreItem(), EnFl_ValidEntry | EnFl_HashDone | EnFl_MustRestore_, 9, 4);
  const std::vector<std::string> both = {"---- lastscan ---   NodeFlags...:      5\n",
                                         "---- shouldbe ---   NodeFlags...:    20D\n"};
  EXPECT_EQ(DumpHeaders(*f), both);
  EXPECT_EQ(probe.Count(), 0);
}

TEST(ShareNodeFileDiagnostics, StageWritesOfClientFilesAreCountedAsProgressEvents) {
  CNodeStore client(EStorage_Client);
  CXPointer<CXShareNodeFile> mine = client.DeviceNode()->__FindFile(Text("a.txt"), true);
  // The counter is shared by the whole process, so only its increase is compared.
  const long before = CXShareNodeFile::GetProgressEventCount();
  mine->SetProgressStages(5, 6);
  mine->SetProgressStages(6, 7);
  mine->SetProgressStages(7, 0);
  EXPECT_EQ(CXShareNodeFile::GetProgressEventCount(), before + 3);
  // The first argument of the last call, 7, is the stage read with false; the second is the one
  // read with true, as the server file shows below.
  EXPECT_EQ(mine->GetProgressStage(false), 7);
  // The server's files do not count; nothing else changes for either.
  CNodeStore server(EStorage_Server);
  CXPointer<CXShareNodeFile> theirs = server.DeviceNode()->__FindFile(Text("a.txt"), true);
  theirs->SetProgressStages(2, 3);
  // Neither this call nor the stage write before it moves the counter for a file on the server
  // side, though the stage itself is kept.
  theirs->HandleProcessLog();
  EXPECT_EQ(CXShareNodeFile::GetProgressEventCount(), before + 3);
  EXPECT_EQ(theirs->GetProgressStage(true), 3);
}

}  // namespace
