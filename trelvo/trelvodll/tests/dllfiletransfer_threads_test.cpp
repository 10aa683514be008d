// Transfer progress bookkeeping with test transfers and share-node files:
// byte positions, the stages written into the files, the info records and
// their names, the running totals, and the log-line text formatters.
#include "dllfiletransfer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>

#include "assertprobe.h"
#include "dllenginefile.h"
#include "dllhandle.h"
#include "dllserver.h"
#include "issyncfile.h"
#include "issyncfilemaster.h"
#include "serverstore.h"
#include "xsharenode.h"
#include "xsharenodefile.h"
#include "xstorepathstore.h"
#include "xx.h"

namespace {

CISGuidBase G(uint8_t first, uint8_t last) { return CServerStore::G(first, last); }

// A node file without an engine behind it. It returns the values it was built with and records the
// stages and marks that a transfer writes into it.
class CTestNodeFile : public CDllNodeFile {
 public:
  CTestNodeFile(const CISGuidBase &account, const CISGuidBase &share, const CISGuidBase &device, const char *name,
                bool shareLevel = false)
      : m_xAccount(account), m_xShare(share), m_xDevice(device), m_sName(name), m_bShareLevel(shareLevel) {}
  const char *GetObjectName() const override { return "CTestNodeFile"; }
  // Each test file is its own node, so the queued sizes set on a file count for that file alone.
  const void *GetNode() const override { return this; }
  CISGuidBase GetAccountGuid() const override { return m_xAccount; }
  CISGuidBase GetShareGuid() const override { return m_xShare; }
  CISGuidBase GetDeviceGuid() const override { return m_xDevice; }
  bool IsShareLevel() const override { return m_bShareLevel; }
  bool IsClientNode() const override { return true; }
  CLBText GetFileNameRel() const override { return CLBText(m_sName.c_str()); }
  // Counts the writes as well, so a test can tell a second write of the same stages from no write.
  void SetStages(int current, int next) override {
    m_nCurrent = current;
    m_nNext = next;
    ++m_nWrites;
  }
  void MarkTotalsChanged() override { ++m_nMarks; }
  void GetQueuedTransferSpaceData(__int64 &upload, __int64 &download) override {
    upload = m_i64Up;
    download = m_i64Down;
  }
  CISGuidBase m_xAccount, m_xShare, m_xDevice;
  std::string m_sName;
  bool m_bShareLevel;
  // The stages start at -1, which no test expects as a written stage, so an untouched file can be
  // told apart.
  int m_nCurrent = -1, m_nNext = -1, m_nWrites = 0, m_nMarks = 0;
  __int64 m_i64Up = 0, m_i64Down = 0;
};

// A transfer whose direction, sizes and files a test sets directly. Changing m_i64Transferred
// between two reports plays the part of arriving data.
class CTestTransfer : public CDllTransferSource {
 public:
  explicit CTestTransfer(CXX *root) : m_pRoot(root) {}
  const char *GetObjectName() const override { return "CTestTransfer"; }
  CXX *GetRoot() const override { return m_pRoot; }
  CISGuidBase GetAccountGuid() const override { return m_xAccount; }
  CISGuidBase GetDeviceGuid() const override { return m_xDevice; }
  bool IsSending() const override { return m_bSending; }
  bool HasClient() const override { return true; }
  // which must be 0 or 1, the two entries of m_aPath.
  CLBText GetPath(int which) const override { return CLBText(m_aPath[which].c_str()); }
  __int64 GetLogicalSize(bool) const override { return m_i64Logical; }
  __int64 GetPhysicalSize(bool) const override { return m_i64Physical; }
  __int64 GetTransferred() const override { return m_i64Transferred; }
  // Adds to out without clearing it and ignores the flag. The order is that of m_vFiles, which the
  // test of foreign files relies on.
  void CloneFileArrayForHash(std::vector<CXPointer<CDllNodeFile>> &out, bool) override {
    for (auto &f : m_vFiles) out.push_back(f.get());
  }
  CXX *m_pRoot;
  CISGuidBase m_xAccount = G(1, 0xAA), m_xDevice = G(1, 0xCC);
  bool m_bSending = false;
  std::string m_aPath[2];
  // By default half of the physical size is transferred: 520 of 1040 gives position 500 in the
  // logical 1000.
  __int64 m_i64Logical = 1000, m_i64Physical = 1040, m_i64Transferred = 520;
  std::vector<CXPointer<CTestNodeFile>> m_vFiles;
};

// A client store with a transfer table on its root. NewItem and the server's reports are not given
// the table; they reach it through the root of the transfer.
class Progress : public ::testing::Test {
 protected:
  Progress() : m_xStore(EStorage_Client), m_pTable(CDllFileTransfer::NewObject(m_xStore.Root())) {}
  ~Progress() override {
    // The body runs before the members are destroyed, so the table sees its creator leave while
    // m_pTable still refers to it and the store still has its root.
    m_pTable->AddRef_Creator();
    m_pTable->Release_Creator();
  }
  CXPointer<CTestTransfer> Transfer(bool sending) {
    CXPointer<CTestTransfer> t(new CTestTransfer(m_xStore.Root()));
    t->m_bSending = sending;
    return t;
  }
  // Makes a file with the account and device of the transfer, which is what gets it reported, and
  // adds it to the transfer.
  CXPointer<CTestNodeFile> Own(CTestTransfer *t, const char *name) {
    CXPointer<CTestNodeFile> f(new CTestNodeFile(t->m_xAccount, G(7, 0xBB), t->m_xDevice, name));
    t->m_vFiles.push_back(f);
    return f;
  }
  // Must stay above m_pTable: members are built in this order, and the table needs the root of the
  // store.
  CServerStore m_xStore;
  CXPointer<CDllFileTransfer> m_pTable;
};

TEST(ProgressLayout, RecordsArePackedOnFourByteBoundaries) {
  EXPECT_EQ(sizeof(TrelvoShareNotificationProgress), 20u);
  // With the usual eight-byte alignment done would start at 8. Packing puts it right behind the
  // four-byte direction, and 4 + 8 + 8 makes 20.
  EXPECT_EQ(offsetof(TrelvoShareNotificationProgress, done), 4u);
  EXPECT_EQ(offsetof(TrelvoShareNotificationProgress, total), 12u);
  // Offsets are written from the size of a pointer, so the check holds for 32-bit and 64-bit
  // builds.
  EXPECT_EQ(offsetof(TrelvoShareNotificationFileInfo, direction), sizeof(void *));
  EXPECT_EQ(offsetof(TrelvoShareNotificationFileInfo, size), sizeof(void *) + 4);
  EXPECT_EQ(offsetof(TrelvoShareNotificationFileInfo, position), sizeof(void *) + 12);
  EXPECT_EQ(sizeof(TrelvoShareNotificationFileInfo), sizeof(void *) + 20);
}

TEST(ProgressPosition, APositionIsTheTransferredShareOfTheLogicalSize) {
  struct Case {
    __int64 transferred, physical, logical, position;
  };
  // 520 of 1040 in 1000 gives 500. A physical size of 0 gives 0 and does not divide, 1 of 3 in 2
  // is 0.67 and gives 1, and a negative count gives 0.
  for (const Case &c : {Case{520, 1040, 1000, 500}, Case{520, 0, 1000, 0}, Case{1040, 1040, 1000, 1000},
                        Case{1, 3, 2, 1}, Case{-50, 1000, 1000, 0}}) {
    SCOPED_TRACE(std::to_string(c.transferred) + "/" + std::to_string(c.physical));
    EXPECT_EQ(CDllFileTransferItem::Position(c.transferred, c.physical, c.logical), c.position);
  }
}

// A failed end (4) writes its stages but is not told: what did not arrive is never told as arrived.
TEST_F(Progress, EachPositionWritesItsStagePairIntoTheFilesAndNothingWithoutChange) {
  // One report: its direction and position, then the code and the two stages it must produce. told
  // is what GetFileInfo returns.
  struct Case {
    bool sending;
    int position;
    TrelvoShareNotificationCode code;
    int current, next;
    bool told = true;
  };
  // Receiving uses stages 2 to 4 and sending 5 to 7. The next stage is one higher until an end,
  // where it is 0. Positions 3, 4 and 5 all end a download with the pair 4 and 0.
  const std::vector<Case> cases = {
      {false, 1, TVS_FILE_SYNC_BEGIN, 2, 3},   {false, 2, TVS_FILE_SYNC_PROGRESS, 3, 4},
      {false, 3, TVS_FILE_SYNC_END, 4, 0},     {false, 4, TVS_FILE_SYNC_END, 4, 0, false},
      {false, 5, TVS_FILE_SYNC_END, 4, 0},     {true, 1, TVS_FILE_SYNC_BEGIN, 5, 6},
      {true, 2, TVS_FILE_SYNC_PROGRESS, 6, 7}, {true, 3, TVS_FILE_SYNC_END, 7, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.sending) + " p=" + std::to_string(c.position));
    CXPointer<CTestTransfer> t = Transfer(c.sending);
    CXPointer<CTestNodeFile> f = Own(t.get(), "docs/a.txt");
    CXPointer<CDllFileTransferItem> item = CDllFileTransfer::NewItem(t.get());
    ASSERT_TRUE(item);
    std::vector<CXPointer<CDllSyncInfoItem>> infos;
    // Starts with a code that is in none of the cases, so a call that left it alone would fail the
    // comparison.
    TrelvoShareNotificationCode code = TVS_SYNC_BEGIN;
    EXPECT_EQ(item->GetFileInfo(c.position, infos, code), c.told);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(f->m_nCurrent, c.current);
    EXPECT_EQ(f->m_nNext, c.next);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0]->GetInfo().direction, c.sending ? 1 : 0);
    EXPECT_EQ(int64_t(infos[0]->GetInfo().position), 500);
    EXPECT_EQ(int64_t(infos[0]->GetInfo().size), 1000);
    EXPECT_STREQ(infos[0]->GetInfo().name, "docs/a.txt");
    // The same position and size again: no change, nothing written.
    EXPECT_FALSE(item->GetFileInfo(c.position, infos, code));
    EXPECT_EQ(f->m_nWrites, 1);
    // Takes the item out of the table, so the cases do not see each other's items and the count is
    // 0 at the end.
    item->DeleteObject();
  }
  EXPECT_EQ(m_pTable->GetItemCount(), 0);
}

TEST_F(Progress, EachEndWritesItsStagesAndThenLetsTheTransferGo) {
  CDllHandle handles;
  for (int end : {3, 4, 5}) {
    SCOPED_TRACE(end);
    CXPointer<CTestTransfer> t = Transfer(false);
    CXPointer<CTestNodeFile> f = Own(t.get(), "docs/a.txt");
    // Position 0 only creates the item. The file is not written, which is why two writes are
    // counted at the end.
    CDllServer::__ReportTransfer(t.get(), 0);
    EXPECT_EQ(m_pTable->GetItemCount(), 1);
    CDllServer::__ReportTransfer(t.get(), 1);
    EXPECT_EQ(f->m_nCurrent, 2);
    // The whole physical size has arrived, so the position moves from 500 to 1000.
    t->m_i64Transferred = 1040;
    CDllServer::__ReportTransfer(t.get(), end);
    EXPECT_EQ(f->m_nCurrent, 4);
    EXPECT_EQ(f->m_nNext, 0);
    EXPECT_EQ(f->m_nWrites, 2);
    EXPECT_EQ(m_pTable->GetItemCount(), 0);
    // Reports after the end find no item and write nothing.
    t->m_i64Transferred = 100;
    // A progress report does not create an item, so a late one cannot bring the ended transfer
    // back.
    CDllServer::__ReportTransfer(t.get(), 2);
    EXPECT_EQ(f->m_nWrites, 2);
    EXPECT_EQ(m_pTable->GetItemCount(), 0);
  }
  CAssertProbe probe;
  CXPointer<CTestTransfer> t = Transfer(false);
  // 6 is not a known position: it asserts once and leaves the table empty.
  CDllServer::__ReportTransfer(t.get(), 6);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(m_pTable->GetItemCount(), 0);
}

TEST_F(Progress, TheEnginesShareNodeFilesAreReadAndMarkedThroughTheirWrappers) {
  const CISGuidBase account = G(3, 0xAA), share = G(3, 0xBB), device = G(3, 0xCC);
  // The node is made with a null status, as no connection is needed to read its identifiers or
  // mark its files.
  CXPointer<CXShareNode> node = CXShareNode::NewObject(m_xStore.Root()->GetShareNodeArray(), nullptr, account, share,
                                                       device, static_cast<CXTcpStatus *>(nullptr));
  ASSERT_TRUE(node);
  CXPointer<CXShareNodeFile> file = CXShareNodeFile::NewObject(node.get(), CLBText("docs/a.txt"));
  ASSERT_TRUE(file);
  CXPointer<CDllEngineNodeFile> wrapper(new CDllEngineNodeFile(file.get()));
  EXPECT_EQ(wrapper->GetAccountGuid(), account);
  EXPECT_EQ(wrapper->GetShareGuid(), share);
  EXPECT_EQ(wrapper->GetDeviceGuid(), device);
  EXPECT_EQ(wrapper->GetNode(), node.get());
  // A node without a device's record serves the whole share.
  EXPECT_TRUE(wrapper->IsShareLevel());
  EXPECT_TRUE(wrapper->IsClientNode());
  EXPECT_STREQ(wrapper->GetFileNameRel().BufferCharConst(), "docs/a.txt");
  wrapper->SetStages(5, 6);
  // The flag chooses the stage: false reads the current one and true the next.
  EXPECT_EQ(file->GetProgressStage(false), 5);
  EXPECT_EQ(file->GetProgressStage(true), 6);
  wrapper->MarkTotalsChanged();
  EXPECT_TRUE(node->IsTransferTotalsStale());
  // Two wrappers of one file are one file.
  CXPointer<CDllEngineNodeFile> other(new CDllEngineNodeFile(file.get()));
  // The identity comes from the wrapped file and not from the wrapper. Reports build a new
  // wrapper, so comparing wrappers would take one file for several.
  EXPECT_EQ(other->GetIdentity(), wrapper->GetIdentity());
}

TEST_F(Progress, AnEngineTransferIsOneItemFromItsCreationToItsEnd) {
  const CISGuidBase account = G(4, 0xAA);
  // The account reaches the wrapper by way of this store item, as the sync file itself is not
  // given one.
  CXPointer<CXStorepathStoreItem> store(
      new CXStorepathStoreItem(nullptr, account, CISGuidBase(), G(4, 0xDD), EKeyInfo_None, CXKeyHash(0x1234)));
  CISHashAndSize content;
  // Nothing exists at this path. The file is only wrapped and reported, not opened for its
  // content.
  CXPointer<CISSyncFile> file = m_xStore.Root()->GetFileMaster()->NewSyncFile(CLBText("/nonexistent/docs/a.txt"),
                                                                              CISGuidBase(), store.get(), content);
  ASSERT_TRUE(file);
  CXPointer<CDllEngineTransfer> wrapper(new CDllEngineTransfer(file.get()));
  EXPECT_EQ(wrapper->GetRoot(), m_xStore.Root());
  EXPECT_EQ(wrapper->GetAccountGuid(), account);
  EXPECT_FALSE(wrapper->HasClient());
  EXPECT_FALSE(wrapper->IsSending());
  EXPECT_STREQ(wrapper->GetPath(0).BufferCharConst(), "/nonexistent/docs/a.txt");
  EXPECT_EQ(wrapper->GetTransferred(), 0);

  CDllHandle handles;
  CDllServer::__CallbackForFileTransfer(file.get(), ETransferPosition(0), 0);
  ASSERT_EQ(m_pTable->GetItemCount(), 1);
  // Each report wraps the transfer anew and finds the same item.
  EXPECT_TRUE(CDllFileTransfer::FindObject(wrapper.get()));
  // Repeating the creation report is harmless: it finds the existing item and the count stays at
  // 1.
  CDllServer::__CallbackForFileTransfer(file.get(), ETransferPosition(0), 0);
  EXPECT_EQ(m_pTable->GetItemCount(), 1);
  {
    CAssertProbe quiet;  // no share-node file holds the content
    CDllServer::__CallbackForFileTransfer(file.get(), ETransferPosition(1), 0);
    // An end removes the item even when no share-node file was found to write to.
    CDllServer::__CallbackForFileTransfer(file.get(), ETransferPosition(5), 0);
  }
  EXPECT_EQ(m_pTable->GetItemCount(), 0);
  CAssertProbe probe;
  // The casts pick the overload, one for each kind of engine file. Both assert once on null, hence
  // the count of 2.
  CDllServer::__CallbackForFileTransfer(static_cast<CISSyncFile *>(nullptr), ETransferPosition(1), 0);
  CDllServer::__CallbackForFileTransfer(static_cast<CXShareNodeFile *>(nullptr), ESyncProgress(0), ESyncDirection(0));
  EXPECT_EQ(probe.Count(), 2);
}

TEST_F(Progress, TotalsSumPositionsAndSizesAndReportAChangeOnce) {
  CXPointer<CTestTransfer> t = Transfer(true);
  CXPointer<CTestNodeFile> f = Own(t.get(), "a");
  // The node's queued upload, which already includes the 1000 of this file.
  f->m_i64Up = 5000;
  CXPointer<CDllFileTransferItem> item = CDllFileTransfer::NewItem(t.get());
  std::vector<CXPointer<CDllSyncInfoItem>> infos;
  TrelvoShareNotificationCode code;
  // Must come before GetTotalInfo, because the totals are built from the position and size that
  // this call stores in the item.
  ASSERT_TRUE(item->GetFileInfo(1, infos, code));
  TrelvoShareNotificationProgress up{}, down{};
  bool upChanged = false, downChanged = false;
  EXPECT_TRUE(item->GetTotalInfo(up, upChanged, down, downChanged));
  EXPECT_TRUE(upChanged);
  // A sending transfer changes the upload totals only.
  EXPECT_FALSE(downChanged);
  EXPECT_EQ(up.direction, 1);
  EXPECT_EQ(int64_t(up.done), 500);
  // Queued 5000 less this file's 1000, plus the file's size.
  EXPECT_EQ(int64_t(up.total), 5000 - 1000 + 1000);
  EXPECT_EQ(down.direction, 0);
  // Nothing moved since the last call, so no change is reported a second time.
  EXPECT_FALSE(item->GetTotalInfo(up, upChanged, down, downChanged));

  t->m_i64Transferred = 1040;
  ASSERT_TRUE(item->GetFileInfo(2, infos, code));
  EXPECT_TRUE(item->GetTotalInfo(up, upChanged, down, downChanged));
  // 1040 of 1040 is the full logical size, so done rises from 500 to 1000.
  EXPECT_EQ(int64_t(up.done), 1000);
}

// A download cut at half (a server restart) and its next transfer, which goes on from the partial file to
// the end: the totals hold the file once, and a failed end takes what it had counted out of them.
TEST_F(Progress, AFileWhoseTransferFailedAndStartedAgainIsCountedOnceInTheTotals) {
  TrelvoShareNotificationProgress up{}, down{};
  bool upChanged = false, downChanged = false;
  std::vector<CXPointer<CDllSyncInfoItem>> infos;
  TrelvoShareNotificationCode code;
  // Another file of 26 bytes is queued besides this one's 1000.
  const auto transfer = [&] {
    CXPointer<CTestTransfer> t = Transfer(false);
    CXPointer<CTestNodeFile> f = Own(t.get(), "big.bin");
    // The queued figure includes this file, so its 1000 is taken off before its size is added
    // again: 1026 - 1000 + 1000 = 1026.
    f->m_i64Down = 1000 + 26;
    return t;
  };
  CXPointer<CTestTransfer> first = transfer();
  CXPointer<CDllFileTransferItem> cut = CDllFileTransfer::NewItem(first.get());
  // The first report is made at position 0, so the 500 checked below come from the progress report
  // alone.
  first->m_i64Transferred = 0;
  ASSERT_TRUE(cut->GetFileInfo(1, infos, code));
  first->m_i64Transferred = 520;
  ASSERT_TRUE(cut->GetFileInfo(2, infos, code));
  ASSERT_TRUE(cut->GetTotalInfo(up, upChanged, down, downChanged));
  EXPECT_EQ(int64_t(down.done), 500);
  EXPECT_EQ(int64_t(down.total), 26 + 1000);
  // The result is not checked here, since a failed end returns false although it changes the
  // totals.
  cut->GetFileInfo(4, infos, code);
  ASSERT_TRUE(cut->GetTotalInfo(up, upChanged, down, downChanged));
  // The 500 counted so far are taken back and so is the file's size, which leaves the 26 of the
  // other file.
  EXPECT_EQ(int64_t(down.done), 0);
  EXPECT_EQ(int64_t(down.total), 26);
  cut->DeleteObject();

  // A new transfer with a new file object of the same name, as after a reconnect. Only the running
  // totals of the table link it to the first.
  CXPointer<CTestTransfer> again = transfer();
  CXPointer<CDllFileTransferItem> resumed = CDllFileTransfer::NewItem(again.get());
  // Starts where the first was cut, so its very first report already counts 500.
  again->m_i64Transferred = 520;
  ASSERT_TRUE(resumed->GetFileInfo(1, infos, code));
  ASSERT_TRUE(resumed->GetTotalInfo(up, upChanged, down, downChanged));
  EXPECT_EQ(int64_t(down.done), 500);
  EXPECT_EQ(int64_t(down.total), 26 + 1000);
  again->m_i64Transferred = 1040;
  ASSERT_TRUE(resumed->GetFileInfo(2, infos, code));
  resumed->GetFileInfo(3, infos, code);
  ASSERT_TRUE(resumed->GetTotalInfo(up, upChanged, down, downChanged));
  // After a good end the file stays in the totals: 1000 done of 1026. Had the cut transfer still
  // been counted, done would be 1500.
  EXPECT_EQ(int64_t(down.done), 1000);
  EXPECT_EQ(int64_t(down.total), 26 + 1000);
  resumed->DeleteObject();
}

TEST_F(Progress, OnlyFilesOfTheTransfersAccountAndDeviceAreReported) {
  // No file with the content at all (deleted or changed while its transfer waited, as a user may): nothing
  // to tell, and no fault.
  {
    CXPointer<CTestTransfer> t = Transfer(false);
    CXPointer<CDllFileTransferItem> item = CDllFileTransfer::NewItem(t.get());
    std::vector<CXPointer<CDllSyncInfoItem>> infos;
    TrelvoShareNotificationCode code;
    // Placed around the report alone, to show that a transfer without files is not treated as an
    // error.
    CAssertProbe probe;
    EXPECT_FALSE(item->GetFileInfo(1, infos, code));
    EXPECT_EQ(probe.Count(), 0);
    item->DeleteObject();
  }
  // Files of other accounts only: one record named after the transfer's path.
  {
    CXPointer<CTestTransfer> t = Transfer(false);
    t->m_aPath[0] = "docs\\a.txt";
    // Same device but another account, which is enough to leave the file out.
    CXPointer<CTestNodeFile> other(new CTestNodeFile(G(9, 0xAA), G(9, 0xBB), t->m_xDevice, "x.txt"));
    t->m_vFiles.push_back(other);
    CXPointer<CDllFileTransferItem> item = CDllFileTransfer::NewItem(t.get());
    std::vector<CXPointer<CDllSyncInfoItem>> infos;
    TrelvoShareNotificationCode code;
    EXPECT_TRUE(item->GetFileInfo(1, infos, code));
    ASSERT_EQ(infos.size(), 1u);
    // Only the last part of the path is used, and a backslash separates as well.
    EXPECT_STREQ(infos[0]->GetInfo().name, "a.txt");
    EXPECT_EQ(other->m_nWrites, 0);
    item->DeleteObject();
  }
  // A share-level node of another device also gets a record; a plain one does not.
  {
    CXPointer<CTestTransfer> t = Transfer(false);
    CXPointer<CTestNodeFile> plainOther(new CTestNodeFile(t->m_xAccount, G(3, 0xBB), G(3, 0xCC), "p"));
    CXPointer<CTestNodeFile> shared(new CTestNodeFile(t->m_xAccount, G(4, 0xBB), G(4, 0xCC), "s", true));
    // The transfer's own file is added last on purpose. Its record must still come first, so the
    // order of the records does not follow the order of the files.
    t->m_vFiles.push_back(shared);
    t->m_vFiles.push_back(plainOther);
    CXPointer<CTestNodeFile> own = Own(t.get(), "o");
    CXPointer<CDllFileTransferItem> item = CDllFileTransfer::NewItem(t.get());
    std::vector<CXPointer<CDllSyncInfoItem>> infos;
    TrelvoShareNotificationCode code;
    EXPECT_TRUE(item->GetFileInfo(1, infos, code));
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_STREQ(infos[0]->GetInfo().name, "o");
    EXPECT_STREQ(infos[1]->GetInfo().name, "s");
    EXPECT_EQ(plainOther->m_nWrites, 0);
    EXPECT_EQ(shared->m_nWrites, 1);
    // The item can be found by a reported file as well as by its transfer, and both lead to the
    // same one.
    EXPECT_EQ(CDllFileTransfer::FindObject(shared.get()).get(), item.get());
    EXPECT_EQ(CDllFileTransfer::FindObject(t.get()).get(), item.get());
    item->DeleteObject();
    EXPECT_FALSE(CDllFileTransfer::FindObject(t.get()));
  }
}

TEST_F(Progress, ANegativeLogicalSizeIsReported) {
  CXPointer<CTestTransfer> t = Transfer(false);
  Own(t.get(), "a");
  // A size below 0 is asserted once, and the position becomes 0 and not a negative value.
  t->m_i64Logical = -1;
  CXPointer<CDllFileTransferItem> item = CDllFileTransfer::NewItem(t.get());
  std::vector<CXPointer<CDllSyncInfoItem>> infos;
  TrelvoShareNotificationCode code;
  CAssertProbe probe;
  item->GetFileInfo(1, infos, code);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(int64_t(infos.at(0)->GetInfo().position), 0);
  // An unknown position: reported, nothing to tell.
  EXPECT_FALSE(item->GetFileInfo(6, infos, code));
  // The probe covers the whole test: one assertion for the size and one for the unknown position.
  EXPECT_EQ(probe.Count(), 2);
  item->DeleteObject();
}

TEST(LogTexts, NullsReadAsNullAndAConversionOutlastsNineMoreOfItsThreadAndAnyOfAnother) {
  // The casts choose between the wide and the narrow overload, which a bare nullptr could not do.
  EXPECT_STREQ(___STRING(static_cast<const wchar_t *>(nullptr)), "{null}");
  EXPECT_STREQ(___STRING(static_cast<const char *>(nullptr)), "{null}");
  EXPECT_STREQ(___WSTRING(static_cast<const wchar_t *>(nullptr)), L"{null}");
  EXPECT_STREQ(___WSTRING(static_cast<const char *>(nullptr)), L"{null}");
  const char *narrow = "plain";
  // Narrow text needs no conversion: the same pointer comes back, so it lives as long as the
  // caller's own text.
  EXPECT_EQ(___STRING(narrow), narrow);
  // The expected UTF-8 is split before the last letter because a hex escape takes in every hex
  // digit that follows, and e is one.
  EXPECT_STREQ(___STRING(L"gr\u00fc\u00dfe"),
               "gr\xc3\xbc\xc3\x9f"
               "e");
  EXPECT_STREQ(___PSTRING(CLBText("txt")), L"txt");

  const char *first = ___STRING(L"first");
  // Nine more conversions leave the first text intact. A caller that needs a text for longer must
  // copy it.
  for (int i = 0; i < 9; i++) ___STRING(L"other");
  EXPECT_STREQ(first, "first");
  // Another thread's conversions use slots of their own.
  std::thread([] {
    // 25 is well beyond the nine of this thread, so slots shared between threads would have
    // overwritten the first text.
    for (int i = 0; i < 25; i++) ___STRING(L"elsewhere");
  }).join();
  EXPECT_STREQ(first, "first");
}

}  // namespace
