/*
 * Exercises a node's list of files: saving it encrypted, loading it back, cloning it for another
 * share, keeping a restore list in the sync folder, and reading the records a peer sends. The
 * NodeList tests fill a node, mark it dirty and flush it, then load the list through a node taken
 * anew from the store, so what they compare has been to disk and back. SetDirty must come before
 * Flush, because a clean node is not written. The NodeRecord tests work on streams in memory, and
 * some of those are put together byte by byte.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "logsink.h"
#include "sharenode_util.h"
#include "tempdir.h"
#include "xaes.h"
#include "xparams.h"
#include "xsharenodearray.h"
#include "xsharenode.h"
#include "xsharenodefile.h"
#include "xsharenodeitem.h"

using sharenodetest::CNodeStore;
using sharenodetest::Str;
using sharenodetest::Text;

namespace {

// Byte i is seed + 7i + 3, cut to eight bits. The helpers that add files use the id as the seed,
// so the hash expected for id 2 is simply SomeHash(2).
CISHashAndSize SomeHash(uint8_t seed) {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(seed + i * 7 + 3);
  CISHashAndSize h;
  h.SetBytes(b);
  return h;
}

// A file with a valid, hashed version of its own.
void AddFile(CXShareNode *node, const std::string &name, int id) {
  // Version ID, size and hash follow from id: 2 gives ID 102, size 20 and SomeHash(2). A record
  // that ends up under the wrong name is thus noticed.
  CXPointer<CXShareNodeFile> f = node->__FindFile(Text(name), true);
  f->SetFileNameId(id, false);
  CXShareNodeItem &i = f->GetBackupItem();
  // 0x185 is a settled version: valid (0x1), hashed (0x4) and known to be on the server (0x180),
  // with neither a backup (0x10) nor a restore (0x8) asked for.
  i.m_uFlags = 0x185;
  i.m_i64ID = 100 + id;
  i.m_i64Size = 10 * id;
  i.m_uAttrib = 0x20;
  i.m_xHash = SomeHash(uint8_t(id));
}

// The names come in the order the node keeps, and the tests compare against that order: by name,
// not by time of adding.
std::vector<std::string> Names(CXShareNode *node) {
  std::vector<CXPointer<CXShareNodeFile>> files;
  node->CloneFileArray(files);
  std::vector<std::string> out;
  for (const CXPointer<CXShareNodeFile> &f : files) out.push_back(Str(f->GetFileNameRel()));
  return out;
}

// A folder that cannot be opened gives an empty list, so an empty result alone does not prove that
// the folder is there.
std::vector<std::string> Listing(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// The names in a folder but "." and "..".
std::set<std::string> Entries(const std::string &dir) {
  std::set<std::string> out;
  for (const std::string &n : Listing(dir))
    if (n != "." && n != "..") out.insert(n);
  return out;
}

// /a/b splits into /a and b. Without a slash rfind returns npos, and both helpers then give back
// the whole string.
std::string Folder(const std::string &path) { return path.substr(0, path.rfind('/')); }
std::string Leaf(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// Writes stream, encrypted with the node's list key, as the node's list file.
void WriteList(CXShareNode *node, CXParams &stream) {
  // Encryption changes the stream in place, so the buffer and length saved next are those of the
  // encrypted form. A failing ASSERT leaves this helper only, and the test that called it carries
  // on.
  ASSERT_TRUE(stream.EncryptWithCompress(*node->__GetListKey()));
  ASSERT_TRUE(CISFastFile::SaveFile_ST(node->GetListFileName(), stream.GetWriteBuffer(), stream.GetWritePos()));
}

// A server store whose share has its key, so that its nodes have list files.
class NodeList : public testing::Test {
 protected:
  NodeList() : m_xStore(EStorage_Server) { m_xStore.AddShareKey(3); }
  // Called again within a test to get a node that has not loaded anything, so that Load must go to
  // the disk. The pointer is borrowed from the store and is not freed by the tests. A node without
  // a list name is reported but still returned.
  CXShareNode *Center() {
    CXShareNode *n = m_xStore.ShareWideNode();
    EXPECT_FALSE(n->GetListFileName().isEmpty());
    return n;
  }
  // Turns the library's form of the name into a file system path, so that tests can read, damage
  // and block the list with ordinary file calls.
  std::string ListPath(CXShareNode *n) {
    CLBText fs;
    CISFastFile::ConvertToFileSystemName(fs, n->GetListFileName());
    return Str(fs);
  }
  CNodeStore m_xStore;
};

TEST_F(NodeList, AFlushedListLoadsIntoANewNodeWithItsFilesAndCounters) {
  CXShareNode *center = Center();
  AddFile(center, "b.txt", 2);
  AddFile(center, "A.txt", 1);
  // Both counters are saved with the list. A node that did not go on from them after loading could
  // hand out a filename id or version number a second time.
  center->__SetLastFilenameId(7);
  center->__SetVersionSequence(55);
  center->SetMinSyncType(ESyncType(2));
  center->SetDirty();
  ASSERT_TRUE(center->Flush());
  EXPECT_FALSE(center->IsDirty());
  // Unchanged: not written again.
  const std::string before = CTempDir::Read(ListPath(center));
  EXPECT_TRUE(center->Flush());
  EXPECT_EQ(CTempDir::Read(ListPath(center)), before);

  CXShareNode *again = Center();
  EXPECT_TRUE(again->Load(false));
  // b.txt was added first, yet A.txt leads.
  EXPECT_EQ(Names(again), (std::vector<std::string>{"A.txt", "b.txt"}));
  EXPECT_EQ(again->GetLastFilenameId(), 7);
  EXPECT_EQ(again->GetMinSyncType(), ESyncType(2));
  CXPointer<CXShareNodeFile> b = again->__FindFile(Text("b.txt"), false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetFileNameId(), 2);
  EXPECT_EQ(b->GetBackupItem().m_i64ID, 102);
  EXPECT_TRUE(b->GetBackupItem().m_xHash == SomeHash(2));
  EXPECT_FALSE(again->IsDirty());
  EXPECT_TRUE(again->IsDataExists());
  // The version counter goes on from the stored 55.
  EXPECT_EQ(again->GetNextVersionSequence(), 56);
}

TEST_F(NodeList, ADamagedListIsReportedAndSetAsideBeforeTheNextWrite) {
  CXShareNode *first = Center();
  const std::string path = ListPath(first);
  // Forty bytes is above the sixteen at which the size alone is reported, so here it is the
  // content that fails.
  const std::string garbage(40, '\x5A');
  CTempDir::Write(path, garbage);
  CXShareNode *node = Center();
  {
    CLogSink sink;
    CAssertProbe probe;
    EXPECT_FALSE(node->Load(false));
    EXPECT_TRUE(sink.Logged(0, "The RevivIdoder file is damaged: " + Str(node->GetListFileName()) + "\n"));
  }
  AddFile(node, "new.txt", 1);
  node->SetDirty();
  {
    CLogSink sink;
    EXPECT_TRUE(node->Flush());
  }
  std::string aside;
  // The old file keeps its name with .damaged- and a suffix added; rfind from position 0 tests for
  // that prefix. Its bytes must still be the garbage written above, so nothing is lost by the new
  // save.
  for (const std::string &name : Listing(Folder(path)))
    if (name.rfind(Leaf(path) + ".damaged-", 0) == 0) aside = name;
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(CTempDir::Read(Folder(path) + "/" + aside), garbage);
  // The list written in its place must load and hold the new file alone.
  CXShareNode *reread = Center();
  EXPECT_TRUE(reread->Load(false));
  EXPECT_EQ(Names(reread), std::vector<std::string>{"new.txt"});
}

TEST_F(NodeList, AListOfAnotherKindOrShareIsNotUsed) {
  CXShareNode *writer = Center();
  {
    // Encrypted with the right key, so decryption passes and the tag is what stops it. The fields
    // after the tag are those a restore list starts with too.
    CXParams wrongTag;
    wrongTag.AddTag(EParamTag_LocalRestoreList);
    wrongTag.AddParam(m_xStore.Account());
    wrongTag.AddParam(m_xStore.Share());
    wrongTag.AddParam(0);
    wrongTag.AddTag(EParamTag_End);
    WriteList(writer, wrongTag);
  }
  {
    CXShareNode *node = Center();
    CLogSink sink;
    CAssertProbe probe;
    EXPECT_FALSE(node->Load(false));
    EXPECT_TRUE(sink.Logged(0, "The RevivIdoder file has bad typetag: " + Str(node->GetListFileName()) + "\n"));
  }
  {
    CXParams otherShare;
    otherShare.AddTag(EParamTag_SharenodesInFile);
    otherShare.AddParam(m_xStore.Account());
    // The account's GUID stands where the share's belongs. The rest keeps to the list file form,
    // with count, 64-bit version counter, last filename id and sync type, so that the share is the
    // one thing that does not match.
    otherShare.AddParam(m_xStore.Account());
    otherShare.AddParam(0);
    otherShare.AddParam(0LL);
    otherShare.AddParam(0);
    otherShare.AddParam(ESyncType(2));
    otherShare.AddTag(EParamTag_End);
    WriteList(writer, otherShare);
  }
  CXShareNode *node = Center();
  CAssertProbe probe;
  EXPECT_FALSE(node->Load(false));
  // The two answers are independent: the list could not be used, but there was one.
  EXPECT_TRUE(node->IsDataExists());
}

TEST_F(NodeList, AListChangedBySomebodyElseIsReportedAndThenOverwritten) {
  CFakeClock clock;
  clock.SetTime(1700000000);
  CXShareNode *center = Center();
  AddFile(center, "a.txt", 1);
  center->SetDirty();
  ASSERT_TRUE(center->Flush());
  const std::string path = ListPath(center);
  CTempDir::Write(path, "someone else's");
  // A fixed, old modification time makes the foreign file differ from the saved one in time as
  // well as in content, however coarse the file system's clock is.
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  AddFile(center, "b.txt", 2);
  center->SetDirty();
  clock.SetTime(1700000000 + 6);
  CLogSink sink;
  CAssertProbe probe;
  // The report does not hold back the save: Flush succeeds and writes the node's own files over
  // the foreign content, which is why a.txt and b.txt are both there after the reload.
  EXPECT_TRUE(center->Flush());
  EXPECT_TRUE(sink.Logged(0, "File changed externally: " + Str(center->GetListFileName()) + "\n"));
  EXPECT_NE(CTempDir::Read(path), "someone else's");
  CXShareNode *reread = Center();
  EXPECT_TRUE(reread->Load(false));
  EXPECT_EQ(Names(reread), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(NodeList, AListOfSixteenBytesOrLessIsChecked) {
  CXShareNode *first = Center();
  // Sixteen bytes is the upper edge of the range that the size check reports.
  CTempDir::Write(ListPath(first), std::string(16, '\x01'));
  CXShareNode *node = Center();
  CAssertProbe probe;
  CLogSink sink;
  EXPECT_FALSE(node->Load(false));
  EXPECT_GE(probe.Count(), 2);  // the size, then the content
}

TEST_F(NodeList, AFailedSaveKeepsTheNodeDirty) {
  CXShareNode *center = Center();
  AddFile(center, "a.txt", 1);
  center->SetDirty();
  // The temporary name the save writes under is taken by a folder.
  ASSERT_EQ(mkdir((ListPath(center) + ".$$$").c_str(), 0700), 0);
  CAssertProbe probe;
  EXPECT_FALSE(center->Flush());
  // The mark has to outlive a failed save. Flush returns true for a clean node without writing, so
  // if the mark were cleared here, the retry below would seem to succeed and a.txt would never
  // reach the disk.
  EXPECT_TRUE(center->IsDirty());
  rmdir((ListPath(center) + ".$$$").c_str());
  EXPECT_TRUE(center->Flush());
  EXPECT_FALSE(center->IsDirty());
}

TEST_F(NodeList, AShareListIsClonedOnceUnderTheKeyOfItsSource) {
  CXShareNode *center = Center();
  AddFile(center, "kept.txt", 4);
  center->SetMinSyncType(ESyncType(2));
  center->SetDirty();
  ASSERT_TRUE(center->Flush());
  CXPointer<CXGroup> copy = m_xStore.m_xStore.Share(m_xStore.m_pAccount, 9, ESyncType_Full);
  CXX *root = m_xStore.Root();
  // CloneShareNode receives two shares and a key hash but no node, so the source list has to be
  // flushed before. The same hash goes into the name of the new list file, together with the GUIDs
  // of the account and the copy.
  const CXKeyHash hash = center->__GetListKey()->GetEncryptedKeyAndHash();
  EXPECT_EQ(CXShareNode::CloneShareNode(root, copy.get(), m_xStore.m_pShare.get(), hash), EParamStat_OK);
  CLBText name;
  ASSERT_TRUE(root->GetSyncCommon()->CreateNodeLibName_Summ(name, copy->GetAccountGuid(), copy->GetGroupGuid(), hash,
                                                            root->GetStorage()));
  int size = 0;
  unsigned char *data = CISFastFile::LoadFile_ST(name, &size);
  ASSERT_NE(data, nullptr);
  CXParams in;
  in.SetBuffGet(data, size);
  // The caller owns the buffer from LoadFile_ST and frees it with delete[]. That happens before
  // decryption, so the reader has to work on bytes of its own.
  delete[] data;
  // The source's key opens the clone, so the copied share must be given that key to use its list.
  ASSERT_TRUE(in.DecryptWithCompress(*center->__GetListKey()));
  EXPECT_EQ(in.GetTag(), EParamTag_SharenodesInFile);
  CISGuidBase account, share;
  int count = 0;
  ASSERT_TRUE(in.GetParam(account) && in.GetParam(share) && in.GetParam(count));
  // The GUID inside has to be the copy's: a list that names another share is turned away by Load.
  EXPECT_TRUE(share == copy->GetGroupGuid());
  EXPECT_EQ(count, 1);
  const std::string first = CTempDir::Read(Str(name));
  {
    CLogSink sink;
    CAssertProbe probe;
    // A destination that exists is left as it is: NameUsed comes back, and the bytes read before
    // this block must still match after it.
    EXPECT_EQ(CXShareNode::CloneShareNode(root, copy.get(), m_xStore.m_pShare.get(), hash), EParamStat_NameUsed);
    EXPECT_TRUE(sink.Logged(0, "Destination RevivIdoder already exist\n"));
    EXPECT_EQ(CXShareNode::CloneShareNode(root, nullptr, m_xStore.m_pShare.get(), hash), EParamStat_InvalidArgument);
  }
  EXPECT_EQ(CTempDir::Read(Str(name)), first);
}

TEST(RestoreList, LiesInTheTrelvoFolderOfTheSyncFolderWhichStaysWhenItHoldsMore) {
  CTempDir dir;
  const std::string sync = dir.File("sync");
  ASSERT_EQ(mkdir(sync.c_str(), 0700), 0);
  CLBText path;
  // The result tells whether the list file exists, not whether the path was built: path is filled
  // in although false comes back. Once the file is written, the same question gets true.
  EXPECT_FALSE(CXShareNode::__CreateLocalPath_RestoreInfo(path, Text(sync), true, false));
  CLBText fs;
  CISFastFile::ConvertToFileSystemName(fs, path);
  EXPECT_EQ(Str(fs), sync + "/.Trelvo./RestoreList.bin");
  CTempDir::Write(sync + "/.Trelvo./RestoreList.bin", "list");
  EXPECT_TRUE(CXShareNode::__CreateLocalPath_RestoreInfo(path, Text(sync), false, false));
  CTempDir::Write(sync + "/.Trelvo./other", "o");
  CNodeStore store(EStorage_Client);
  store.m_pMember->SetSyncPath(Text(sync));
  // False comes back both here, where the folder stays because of the other file, and below, where
  // the folder goes too. The result therefore does not tell the two apart, and the test looks at
  // the disk. The list itself is deleted in the first call.
  EXPECT_FALSE(CXShareNode::ClearLocalRestoreInfo(store.m_pMember.get()));
  EXPECT_NE(access((sync + "/.Trelvo./RestoreList.bin").c_str(), F_OK), 0);
  EXPECT_EQ(access((sync + "/.Trelvo./other").c_str(), F_OK), 0);
  unlink((sync + "/.Trelvo./other").c_str());
  EXPECT_FALSE(CXShareNode::ClearLocalRestoreInfo(store.m_pMember.get()));
  EXPECT_NE(access((sync + "/.Trelvo.").c_str(), F_OK), 0);
  CAssertProbe probe;
  // Without a sync folder there is nothing to build a path on, and the call is reported.
  EXPECT_FALSE(CXShareNode::__CreateLocalPath_RestoreInfo(path, CLBText(), false, false));
  EXPECT_EQ(probe.Count(), 1);
}

TEST(NodeRecord, AClientListWithNothingMarkedWritesNothing) {
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode();
  node->SetConnectionSequence(4);
  node->__FindFile(Text("quiet.txt"), true);
  CXParams stream;
  stream.AddParam(77);
  // A copy of the bytes, since the buffer may move when it grows. The 77 plays the part of data
  // already in the stream, which a node with nothing to send must leave exactly as it was, without
  // so much as a header of its own.
  const std::vector<uint8_t> before(stream.GetWriteBuffer(), stream.GetWriteBuffer() + stream.GetWritePos());
  EXPECT_FALSE(node->BlobFromStruct(stream, EParamTag_ClientValidNodelist, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(stream.GetWriteBuffer(), stream.GetWriteBuffer() + stream.GetWritePos()), before);
}

TEST(NodeRecord, FileAndRestoreListRecordsAreCompleteWithoutFiles) {
  CNodeStore store(EStorage_Server);
  store.AddShareKey(3);
  CXShareNode *center = store.ShareWideNode();
  for (EParamTag tag : {EParamTag_SharenodesInFile, EParamTag_LocalRestoreList}) {
    CXParams stream;
    EXPECT_TRUE(center->BlobFromStruct(stream, tag, nullptr));
    CXParams in;
    in.SetBuffGet(stream.GetWriteBuffer(), stream.GetWritePos());
    EXPECT_EQ(in.GetTag(), tag);
    CISGuidBase account, share;
    // Starts at -1, so that a count of 0 is known to have been read.
    int count = -1;
    ASSERT_TRUE(in.GetParam(account) && in.GetParam(share) && in.GetParam(count));
    EXPECT_TRUE(account == store.Account());
    EXPECT_TRUE(share == store.Share());
    EXPECT_EQ(count, 0);
    // The list file form goes on with the version counter, the last filename id and the sync type.
    // A restore list has none of these, and its files follow the count at once.
    if (tag == EParamTag_SharenodesInFile) {
      long long next = -1;
      int lastId = -1;
      ESyncType type{};
      EXPECT_TRUE(in.GetParam(next) && in.GetParam(lastId) && in.GetParam(type));
    }
    EXPECT_EQ(in.GetTag(), EParamTag_End);
    EXPECT_TRUE(in.IsEndOfData());
  }
}

TEST(NodeRecord, TheFirstKnownListTakesTheNextConnectionSequenceAndASecondOneIsRefused) {
  CNodeStore store(EStorage_Server);
  CXShareNode *one = store.DeviceNode();
  // A second node of the same store with another folder. Both draw on one counter, so the numbers
  // they get follow each other.
  CXShareNode *two = store.DeviceNode("/data/other");
  CXParams a, b;
  EXPECT_TRUE(one->BlobFromStruct(a, EParamTag_LastServerKnownList, nullptr));
  EXPECT_TRUE(two->BlobFromStruct(b, EParamTag_LastServerKnownList, nullptr));
  EXPECT_GE(one->GetConnectionSequence(), 1);
  EXPECT_EQ(two->GetConnectionSequence(), one->GetConnectionSequence() + 1);
  CLogSink sink;
  CAssertProbe probe;
  CXParams again;
  // The node already has its sequence from the first list, so a second one looks like the same
  // device on another connection. The attempt costs two log lines and one report.
  EXPECT_FALSE(one->BlobFromStruct(again, EParamTag_LastServerKnownList, nullptr));
  const std::vector<std::pair<int, std::string>> expect = {
      {0, "Same ShareNode(device) is already active on another connection\n"}, {0, std::string(62, '*') + "\n"}};
  EXPECT_EQ(sink.LogLines(), expect);
  EXPECT_EQ(probe.Count(), 1);
}

// The version record that follows a file record's name and id.
void AddSomeItem(CXParams &out) {
  // No file is passed, as the restore list form can be written without one. 0x18D is a valid,
  // hashed version that is on the server (0x180) and to be restored (0x8).
  CXShareNodeItem item(false);
  item.m_uFlags = 0x18D;
  item.m_i64ID = 5;
  item.m_uAttrib = 0x20;
  item.m_xHash = SomeHash(1);
  item.BlobFromStruct(nullptr, out, EParamTag_LocalRestoreList);
}

// File records (name, id; an empty name or a zero id is left out) of the restore-list form.
bool Read(CXShareNode *node, const std::vector<std::pair<std::string, int>> &files, int count,
          int trailer = EParamTag_End, EParamTag tag = EParamTag_LocalRestoreList) {
  // The stream begins where StructFromBlob does, after the tag, the GUIDs and the count. That is
  // why count is an argument of its own and can be made to disagree with the number of records.
  CXParams out;
  for (const auto &f : files) {
    if (!f.first.empty()) out.AddParam(Text(f.first));
    if (f.second) out.AddParam(f.second);
    AddSomeItem(out);
  }
  out.AddTag(EParamTag(trailer));
  CXParams in;
  in.SetBuffGet(out.GetWriteBuffer(), out.GetWritePos());
  return node->StructFromBlob(in, tag, count);
}

TEST(NodeRecord, RecordsAreReadInListOrderAndEndWithTheEndTag) {
  CNodeStore store(EStorage_Client);
  CAssertProbe probe;
  // Each read goes to a node with a folder of its own, so that files from one do not affect the
  // next. The same two records pass in list order here and fail when turned round.
  EXPECT_TRUE(Read(store.DeviceNode("/s/1"), {{"a", 1}, {"b", 2}}, 2));
  EXPECT_FALSE(Read(store.DeviceNode("/s/2"), {{"b", 2}, {"a", 1}}, 2));
  // In a message, an id that no file has.
  EXPECT_FALSE(Read(store.DeviceNode("/s/3"), {{"", 9}}, 1, EParamTag_End, EParamTag_ServerWantedListChanges));
  // This message goes to standard output and not to the log, so a CLogSink would not see it.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Read(store.DeviceNode("/s/4"), {{"a", 1}}, 1, 77));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("\nZZZZZZ: Current tag = 120,  next tag = 77\n"),
            std::string::npos);
}

TEST(NodeRecord, AnAnnouncedCountReservesNoMoreThanTheRecordsCouldHold) {
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode();
  // One record is sent where INT_MAX are announced. The read still succeeds, so the end tag closes
  // the list and the count is no more than a hint for reserving. Taken at its word it would ask
  // for room for 2147483647 files.
  EXPECT_TRUE(Read(node, {{"a", 1}}, INT_MAX));
  EXPECT_LT(node->__GetCapacity(), 1000u);
}

TEST(NodeRecord, ANameLeadingOutOfTheFolderIsSkippedAndTheRestRead) {
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode();
  CAssertProbe probe;
  // Skipping a name is not a failed read: the result is true and z is still read, which leaves the
  // report as the sign that something was dropped.
  EXPECT_TRUE(Read(node, {{"a", 1}, {"../escape", 2}, {"z", 3}}, 3));
  EXPECT_EQ(Names(node), (std::vector<std::string>{"a", "z"}));
  EXPECT_GE(probe.Count(), 1);
}

using Bytes = std::vector<uint8_t>;

// A text parameter with the bytes as they are, its length header included (2048 bytes cannot be
// told by one and is written as the header would have to be).
Bytes RawText(const std::string &bytes) {
  // 34 is the tag of a text. Up to 15 bytes the length shares one byte with 0xA0, so 9 gives A9.
  // Longer texts take two bytes, 0xD0 with the high part and then the low byte: 300 gives D1 2C,
  // and 2048 gives D8 00.
  Bytes out{34};
  const size_t n = bytes.size();
  if (n <= 15) {
    out.push_back(uint8_t(0xA0 | n));
  } else {
    out.push_back(uint8_t(0xD0 | (n >> 8)));
    out.push_back(uint8_t(n & 0xFF));
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// Records of the names given (the first and last written as a sender would), read by node as tag.
bool ReadNames(CXShareNode *node, const std::vector<std::string> &names, EParamTag tag) {
  // The names go in as raw bytes, while the id and version behind each are written by CXParams and
  // appended. Ids count up from 1 in the order of the names.
  Bytes all;
  int id = 1;
  for (const std::string &name : names) {
    const Bytes text = RawText(name);
    all.insert(all.end(), text.begin(), text.end());
    CXParams rest;
    rest.AddParam(id++);
    AddSomeItem(rest);
    all.insert(all.end(), rest.GetWriteBuffer(), rest.GetWriteBuffer() + rest.GetWritePos());
  }
  CXParams end;
  end.AddTag(EParamTag_End);
  all.insert(all.end(), end.GetWriteBuffer(), end.GetWriteBuffer() + end.GetWritePos());
  CXParams in;
  in.SetBuffGet(all.data(), int(all.size()));
  return node->StructFromBlob(in, tag, int(names.size()));
}

TEST(NodeRecord, HostileNamesFromThePeerAreRefusedAndNothingOutsideTheFolderIsTouched) {
  CTempDir dir;
  const std::string sync = dir.File("sync");
  ASSERT_EQ(mkdir(sync.c_str(), 0700), 0);
  CTempDir::Write(dir.File("outside.txt"), "kept");
  const std::vector<std::string> hostile = {
      "..\\outside.txt",
      "a\\..\\..\\outside.txt",
      "\\etc\\passwd",
      "/etc/passwd",
      "C:\\x",
      std::string("a\0\\..\\..\\outside.txt", 19),
      std::string(2048, 'n'),
  };
  const EParamTag tags[] = {EParamTag_ServerWantedListChanges, EParamTag_ClientValidNodelist};
  for (const EParamTag tag : tags) {
    for (const std::string &name : hostile) {
      SCOPED_TRACE(std::to_string(int(tag)) + " " + name.substr(0, 40));
      // A new store for each name, so that a file wrongly accepted in one round cannot be mistaken
      // for one from another.
      CNodeStore store(EStorage_Client);
      CXShareNode *node = store.DeviceNode(sync);
      CAssertProbe probe;
      // The result is not looked at, because a bad name may be skipped or may end the read.
      // last.txt can therefore be missing, but first.txt, which comes before the bad name, has to
      // be there.
      ReadNames(node, {"first.txt", name, "last.txt"}, tag);
      const std::vector<std::string> names = Names(node);
      for (const std::string &n : names) EXPECT_TRUE(n == "first.txt" || n == "last.txt") << n;
      EXPECT_EQ(names.front(), "first.txt");
      EXPECT_GE(probe.Count(), 1);
      EXPECT_EQ(CTempDir::Read(dir.File("outside.txt")), "kept");
      // Also proves that sync still exists, without which the next check would mean little:
      // Entries gives an empty set for a missing folder too.
      EXPECT_EQ(Entries(dir.Path()), (std::set<std::string>{"outside.txt", "sync"}));
      EXPECT_TRUE(Entries(sync).empty());
    }
  }
}

TEST(NodeRecord, ARecordGivingOnlyAnIdNoFileHasFailsTheReadAndTheFilesBeforeItStay) {
  const EParamTag tags[] = {EParamTag_LocalRestoreList, EParamTag_ServerWantedListChanges};
  for (const EParamTag tag : tags) {
    SCOPED_TRACE(int(tag));
    CNodeStore store(EStorage_Client);
    CXShareNode *node = store.DeviceNode();
    CAssertProbe probe;
    // The middle record has id 5 and no name, so nothing tells which file it belongs to. Unlike a
    // bad name, which is skipped, this ends the read: z is not reached, and a, already taken in,
    // is not rolled back.
    EXPECT_FALSE(Read(node, {{"a", 1}, {"", 5}, {"z", 3}}, 3, EParamTag_End, tag));
    EXPECT_EQ(Names(node), (std::vector<std::string>{"a"}));
    EXPECT_GE(probe.Count(), 1);
  }
}

TEST_F(NodeList, ANameTooLongForARecordIsLeftOutOfTheListAndTheRestKept) {
  CXShareNode *center = Center();
  // 2104 bytes, more than the 2047 that the length header of a text can express.
  const std::string longName = std::string(2100, 'n') + ".txt";
  AddFile(center, "a.txt", 1);
  AddFile(center, longName, 2);
  AddFile(center, "z.txt", 3);
  center->SetDirty();
  {
    CLogSink sink;
    // Leaving a file out does not make the save fail, so the log line is the one sign of it.
    EXPECT_TRUE(center->Flush());
    const auto lines = sink.LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second.rfind("File name too long for a node record, left out: nnn", 0), 0u);
  }
  CXShareNode *reread = Center();
  EXPECT_TRUE(reread->Load(false));
  EXPECT_EQ(Names(reread), (std::vector<std::string>{"a.txt", "z.txt"}));
}

// A version the node is to restore.
void AddWanted(CXShareNode *node, const std::string &name, int id) {
  CXPointer<CXShareNodeFile> f = node->__FindFile(Text(name), true);
  f->SetFileNameId(id, false);
  CXShareNodeItem &i = f->GetRestoreItem();
  // Added with OR, so the 0x200 that a restore record has from the start is kept. 0x18D asks for
  // the restore (0x8) of a valid, hashed version that the server holds.
  i.m_uFlags |= 0x18D;
  i.m_i64ID = 100 + id;
  i.m_i64Size = 10 * id;
  i.m_uAttrib = 0x20;
  i.m_xHash = SomeHash(uint8_t(id));
}

// The slave device of a Backup share reads the restore list it saved into its node, and a list it
// cannot use is deleted with the device's nodes.
TEST(RestoreList, ABackupSlaveLoadsItsSavedListAndDropsOneItCannotUse) {
  CTempDir dir;
  const std::string sync = dir.File("sync");
  ASSERT_EQ(mkdir(sync.c_str(), 0700), 0);
  CNodeStore store(EStorage_Client, 4, 4, ESyncType_Backup);
  store.AddShareKey(3);
  CXGPC *member = store.m_pMember.get();
  ASSERT_TRUE(member->SetMasterSlave(false, true));
  member->SetSyncPath(Text(sync));
  CXTcpStatus *status = store.m_pStatus.get();
  CXShareNodeArray *array = store.Root()->GetShareNodeArray();
  const std::string list = sync + "/.Trelvo./RestoreList.bin";

  // With no list saved, nothing is loaded and no node is left behind. The fourth argument of
  // GetShareNode tells whether a node that is not there is to be created; false makes it a plain
  // lookup.
  EXPECT_FALSE(CXShareNode::LoadLocalRestoreInfo(array, member, status));
  EXPECT_FALSE(array->GetShareNode(member, nullptr, nullptr, false, status, true));

  {
    // The block limits the pointer's life, so the test no longer holds this node when the device's
    // nodes are freed below.
    CXPointer<CXShareNode> node = array->GetShareNode(member, nullptr, nullptr, true, status, true);
    ASSERT_TRUE(node);
    // The mark comes back with the load, where IsCloned is checked.
    node->SetAsClonedRevivIdoder();
    AddWanted(node.get(), "a.txt", 1);
    AddWanted(node.get(), "d\\b.txt", 2);
    node->SaveLocalRestoreInfo();
  }
  ASSERT_EQ(access(list.c_str(), F_OK), 0);
  array->FreeNodesForDevice(store.m_pDevice->GetGuid());
  // With the lookup empty, the names found after the load must have come from the file and not
  // from the node filled above.
  ASSERT_FALSE(array->GetShareNode(member, nullptr, nullptr, false, status, true));

  EXPECT_TRUE(CXShareNode::LoadLocalRestoreInfo(array, member, status));
  {
    CXPointer<CXShareNode> node = array->GetShareNode(member, nullptr, nullptr, false, status, true);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->IsCloned());
    EXPECT_EQ(Names(node.get()), (std::vector<std::string>{"a.txt", "d\\b.txt"}));
    CXPointer<CXShareNodeFile> b = node->__FindFile(Text("d\\b.txt"), false);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->GetRestoreItem().m_i64ID, 102);
    EXPECT_TRUE(b->GetRestoreItem().m_xHash == SomeHash(2));
  }

  array->FreeNodesForDevice(store.m_pDevice->GetGuid());
  // Content that cannot be read as a list. Afterwards the list, the folder that held it and the
  // device's node are gone, which is the state the test began with, so the next load finds nothing
  // to trip over.
  CTempDir::Write(list, std::string(64, 'x'));
  CAssertProbe probe;
  EXPECT_FALSE(CXShareNode::LoadLocalRestoreInfo(array, member, status));
  EXPECT_GE(probe.Count(), 1);
  EXPECT_NE(access(list.c_str(), F_OK), 0);
  EXPECT_NE(access((sync + "/.Trelvo.").c_str(), F_OK), 0);
  EXPECT_FALSE(array->GetShareNode(member, nullptr, nullptr, false, status, true));
}

}  // namespace
