// Devices: record data and dirty bits, record elements, the newer rule, the
// record file, the live connection and pushes.
#include "xpc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "istime.h"
#include "logsink.h"
#include "dirtest_util.h"
#include "rectest_util.h"
#include "tempdir.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xparams.h"
#include "xrandomfile.h"
#include "xx.h"

using namespace rectest;

namespace {

using dirtest::Guid;
using dirtest::Tags;
using dirtest::Text;

// The counter written in a device element.
long long CounterOf(CISBlob blob) {
  // The blob is taken by value, so rewinding and walking it does not disturb the caller's blob.
  // The result stays -1 if the element has no counter.
  blob.Restart();
  long long v = -1;
  while (!blob.IsEndOfBlob())
    if (blob.GetNextTag() == EBlobTag_Field2) blob.GetData(v);
  return v;
}

// A device element written tag by tag.
struct Element {
  CISGuidBase guid;
  long long counter = 0;
  long long time = 0;
  int status = 6;
  std::string name = "laptop";
  std::string user = "erin";
  long long online = -1;  // -1: no tag
  long long sync = -1;
  // Writes the tags in element order between the opening and closing tag. The two optional times
  // are left out while negative, and the final Restart puts the reader at the opening tag.
  CISBlob Blob() const {
    CISBlob b;
    b.AddTagOnly(EBlobTag_CXPC);
    b.AddTag(EBlobTag_DataBaseNO, guid);
    b.AddTag(EBlobTag_Field2, counter);
    b.AddTag(EBlobTag_Field3, time);
    b.AddTag(EBlobTag_Field4, (long long)status);
    b.AddTag(EBlobTag_Field5, name.data(), int(name.size()));
    b.AddTag(EBlobTag_Field6, user.data(), int(user.size()));
    if (online >= 0) b.AddTag(EBlobTag_Field7, online);
    if (sync >= 0) b.AddTag(EBlobTag_Field8, sync);
    b.AddTagOnly(EBlobTag_CXPC_End);
    b.Restart();
    return b;
  }
};

// A connection that also notes the order in which connections were sent to.
class OrderedItem : public FakeTcpItem {
 public:
  explicit OrderedItem(std::vector<const CTcpItem *> *order) : m_pOrder(order) {}
  bool SendData(const CISBlock &b) override {
    // The connection notes itself before it sends, so the order is kept whatever the send returns.
    // The list belongs to the test and may be null.
    if (m_pOrder) m_pOrder->push_back(this);
    return FakeTcpItem::SendData(b);
  }
  std::vector<const CTcpItem *> *m_pOrder;
};

// Gives a test a clock that moves only when set, a store in a temporary directory and as many root
// contexts as it asks for. Client contexts stand alone, while server contexts share the settings
// and so the record file. The raw pointers returned by Client and Server stay valid until the
// fixture goes, since m_aRoots owns the contexts.
class Devices : public ::testing::Test {
 protected:
  Devices() {
    m_xClock.SetTime(1700000000);
    m_pSettings->SetType(nullptr, 1);
    m_pSettings->Set____ServerPath(Text(m_xDir.File("store")));
  }
  ~Devices() override {
    // This runs before the members are destroyed, so the contexts still have the settings, the
    // common object and the clock when they release their objects.
    for (CXPointer<CXX> &r : m_aRoots) r->ReleaseAllObjectsInList();
  }
  CXX *Client() {
    m_aRoots.emplace_back(new CXX());
    return m_aRoots.back().get();
  }
  // Each call builds another context over the same store, which lets a test read back from disk
  // what an earlier context has written.
  CXX *Server() {
    m_aRoots.emplace_back(CXX::NewObject(EStorage_Server, m_pCommon.get(), m_pSettings.get(), nullptr, true));
    return m_aRoots.back().get();
  }
  // Returns -1 while the record file does not exist, so a missing file can be told from an empty
  // one.
  long long PCFileSize() const {
    struct stat st;
    return stat((m_xDir.File("store") + "/SERV/Table__XPC_.BIN").c_str(), &st) == 0 ? st.st_size : -1;
  }
  static __int64 Now() { return ISTime::ISGetSystemTime(); }

  CFakeClock m_xClock;
  CTempDir m_xDir;
  CXPointer<CISSyncCommon> m_pCommon{new CISSyncCommon()};
  CXPointer<CXSettings> m_pSettings{CXSettings::NewObject(false)};
  // Declared last and therefore destroyed first, before the settings and the common object whose
  // raw pointers the server contexts were given.
  std::vector<CXPointer<CXX>> m_aRoots;
};

TEST_F(Devices, ImageHoldsTheFieldsAtTheirOffsetsThenZeros) {
  CXPC pc(Client(), Guid(0xA1));
  EDirtyFlag flags = EDirtyFlag_None;
  pc.GetData().SetPCName(Text(std::string(300, 'n')), flags, EDirtyFlag_None);
  pc.GetData().SetUserName(Text("erin"), flags, EDirtyFlag_None);
  pc.GetData().m_i64ChangeTime = 0x0102030405060708LL;
  pc.GetData().m_nChangeCounter = 0x11223344;
  pc.GetData().m_eStatus = EStatus_Suspended;
  pc.GetData().m_i64LastOnline = 0x2122232425262728LL;
  pc.GetData().m_i64LastSync = 0x3132333435363738LL;
  CXPCFileItem item;
  // The filler makes a byte that __FullImage forgets to write show up as EE instead of passing as
  // zero.
  std::memset(static_cast<void *>(&item), 0xEE, sizeof item);
  pc.__FullImage(item);
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&item);
  EXPECT_EQ(Bytes(b, b + 16), Cat(H("A1"), Cat(Rep(0, 14), H("01"))));
  // The name field has 256 bytes, so a name of 300 characters is cut to 255 and a terminating
  // zero.
  EXPECT_EQ(Bytes(b + 16, b + 272), Cat(Rep('n', 255), Rep(0, 1)));
  EXPECT_EQ(Bytes(b + 272, b + 528), Cat(Bytes{'e', 'r', 'i', 'n'}, Rep(0, 252)));
  // Numbers are stored low byte first: change time at 528, counter at 536, status at 540, last
  // online at 544 and last sync at 552.
  EXPECT_EQ(Bytes(b + 528, b + 560),
            H("08 07 06 05 04 03 02 01 44 33 22 11 05 00 00 00 28 27 26 25 24 23 22 21 38 37 36 35 34 33 32 31"));
  EXPECT_EQ(Bytes(b + 560, b + 1016), Rep(0, 456));
}

TEST_F(Devices, FieldChangesMarkTheDeviceAndRaiseTheCounterOnce) {
  CXPointer<CXPC> pc = Client()->GetPCPointer(Guid(1), EAuto_Create, false);
  ASSERT_TRUE(pc->SetPCName(Text("desk")));
  const __int64 time = pc->GetData().m_i64ChangeTime;
  // The change time is one tick past the system clock.
  EXPECT_EQ(time, Now() + 1);
  m_xClock.SetTime(1700000100);
  const EDirtyFlag before = pc->GetDirtyFlags();
  // Setting the same name again returns false and must leave marks and change time alone, although
  // the clock has moved on by 100 seconds.
  EXPECT_FALSE(pc->SetPCName(Text("desk")));
  EXPECT_EQ(pc->GetDirtyFlags(), before);
  EXPECT_EQ(pc->GetData().m_i64ChangeTime, time);

  CISBlob first;
  ASSERT_TRUE(pc->BlobFromStruct(first));
  // The counter goes up when the element is built, not when the field is set.
  EXPECT_EQ(CounterOf(first), 1);
  EXPECT_TRUE(pc->SetStatus(EStatus_Active));
  EXPECT_TRUE(pc->SetPCName(Text("desk 2")));
  EXPECT_EQ(pc->GetDirtyFlags(), EDirtyFlag_Fields);
  CISBlob second, third;
  ASSERT_TRUE(pc->BlobFromStruct(second));
  ASSERT_TRUE(pc->BlobFromStruct(third));
  // Two changes since the last element raise the counter once, from 1 to 2, and the third element,
  // built without a change in between, repeats the 2.
  EXPECT_EQ(CounterOf(second), 2);
  EXPECT_EQ(CounterOf(third), 2);

  // Times touch neither the change time nor the counter.
  const __int64 changed = pc->GetData().m_i64ChangeTime;
  EXPECT_TRUE(pc->SetLastSyncTime(12345));
  EXPECT_EQ(pc->GetData().m_i64ChangeTime, changed);
  EXPECT_EQ(pc->GetDirtyFlags(), EDirtyFlag(2 | 4 | 8 | 16));  // bit 1 went with the last element
}

TEST_F(Devices, ElementTagsOnClientAndServer) {
  for (CXX *root : {Client(), Server()}) {
    CXPointer<CXPC> pc = root->GetPCPointer(Guid(2), EAuto_Create, false);
    CISBlob b;
    ASSERT_TRUE(pc->BlobFromStruct(b));
    std::vector<int> want = {227, 2, 3, 4, 5, 6, 7};
    // Only the server adds tags 8 and 9, and they must stand before the closing 231.
    if (root->IsServerStore()) want.insert(want.end(), {8, 9});
    want.push_back(231);
    EXPECT_EQ(Tags(b), want);
  }
}

TEST_F(Devices, ReceivedElementsByTheNewerRule) {
  const struct {
    long long counter, time, online;
    EUStat result;
    long long onlineAfter;
  } cases[] = {
      {5, 1000, 900, EUStat_Same, 500},   // same counter and time
      {4, 900, 900, EUStat_Older, 500},   // smaller counter
      {5, 1001, 900, EUStat_Taken, 900},  // same counter, later time; later last online
      {5, 1001, 100, EUStat_Taken, 500},  // earlier last online is not taken
  };
  for (const auto &c : cases) {
    CXX *root = Client();
    CXPointer<CXPC> pc = root->GetPCPointer(Guid(3), EAuto_Create, false);
    // The record in memory always starts with counter 5, time 1000 and last online 500, so a case
    // differs only in the received element.
    pc->GetData().m_nChangeCounter = 5;
    pc->GetData().m_i64ChangeTime = 1000;
    pc->GetData().m_eStatus = EStatus_Active;
    pc->GetData().m_i64LastOnline = 500;
    Element e;
    e.guid = Guid(3);
    e.counter = c.counter;
    e.time = c.time;
    e.online = c.online;
    CISBlob blob = e.Blob();
    CAssertProbe probe;
    EXPECT_EQ(pc->UpdateStructFromBlob__(blob, EDirtyFlag_Unsaved), c.result) << c.counter << " " << c.time;
    // Only a taken record reaches the node array, which reports it as misuse with no client bound.
    const bool heard = probe.Saw("void CXShareNodeArray::DetectChangedInfo(const CXPC *)");
    EXPECT_EQ(heard, c.result == EUStat_Taken);
    EXPECT_EQ(probe.Count(), heard ? 1 : 0);
    // Last online changes only with a taken element, and then only forwards: 900 replaces 500,
    // while 100 does not. An element with the same counter and time does not bring it along
    // either.
    EXPECT_EQ(pc->GetData().m_i64LastOnline, c.onlineAfter);
    // A taken element leaves exactly the mark that was passed in; a refused one leaves none.
    EXPECT_EQ(pc->GetDirtyFlags(), c.result == EUStat_Taken ? EDirtyFlag_Unsaved : EDirtyFlag_None);
    if (c.result == EUStat_Taken) {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(pc->GetData().m_szPCName)), "laptop");
      EXPECT_EQ(pc->GetData().m_i64ChangeTime, c.time);
    }
  }
}

TEST_F(Devices, RecordMergeMovesTheLaterSyncTimeBothWays) {
  CXPointer<CXPC> pc = Client()->GetPCPointer(Guid(4), EAuto_Create, false);
  pc->GetData().m_nChangeCounter = 3;
  pc->GetData().m_i64ChangeTime = 777;
  for (const bool recordLater : {true, false}) {
    CXPCFileItem item;
    // The record starts as a copy of the device, and then one side gets a sync time 1000 ticks
    // later. On the second pass the device already carries the time merged on the first.
    item.m_xData = pc->GetData();
    (recordLater ? item.m_xData : pc->GetData()).m_i64LastSync += 1000;
    const __int64 later = (recordLater ? item.m_xData : pc->GetData()).m_i64LastSync;
    bool memory = false, record = false;
    CAssertProbe probe;
    // The two results tell which side was changed, so the caller knows whether memory or the
    // record has to be brought up to date. After the merge both hold the later time.
    EXPECT_TRUE(pc->__MergeBothWays(item, memory, record));
    EXPECT_EQ(memory, recordLater);
    EXPECT_EQ(record, !recordLater);
    EXPECT_EQ(pc->GetData().m_i64LastSync, later);
    EXPECT_EQ(item.m_xData.m_i64LastSync, later);
    EXPECT_EQ(probe.Count(), 0);
  }
}

TEST_F(Devices, ServerWritesATimeOnlyChangeWhenForced) {
  CXX *server = Server();
  CXPointer<CXPC> pc = server->GetPCPointer(Guid(5), EAuto_Create, false);
  EXPECT_TRUE(pc->SetLastSyncTime(Now()));
  EXPECT_EQ(pc->GetDirtyFlags(), EDirtyFlag_Time);
  // The flush works on the record file, so the table lock is taken before FlushItem is called.
  CISCrit lock(server->GetTableCrit());
  EXPECT_FALSE(pc->FlushItem(false));
  // The unforced flush leaves only the first 1024 bytes of the file, with no record behind them,
  // and the time mark stays set.
  EXPECT_EQ(PCFileSize(), 1024);
  pc->FlushItem(true);
  // The forced flush appends one record of 1024 bytes and gives the device record number 0.
  EXPECT_EQ(PCFileSize(), 2048);
  EXPECT_EQ(pc->GetRecordNumber(), 0);
  EXPECT_EQ(pc->GetDirtyFlags(), EDirtyFlag_None);

  // A second context reads the record through the hint file.
  CXPointer<CXPC> other = Server()->GetPCPointer(Guid(5), EAuto_Find, true);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->GetData().m_i64LastSync, pc->GetData().m_i64LastSync);
  EXPECT_EQ(other->GetRecordNumber(), 0);

  // A client flush only clears the marks.
  CXPointer<CXPC> local = Client()->GetPCPointer(Guid(5), EAuto_Create, false);
  local->SetStatus(EStatus_Active);
  EXPECT_FALSE(local->FlushItem(true));
  // Status 1, 4 and 8 stay marked after a client flush; the unsaved mark is the one that goes.
  EXPECT_EQ(local->GetDirtyFlags(), EDirtyFlag(1 | 4 | 8));
}

TEST_F(Devices, AStatusChangeOnTheServerIsWrittenAtTheNextFlush) {
  CXX *server = Server();
  CXPointer<CXPC> pc = server->GetPCPointer(Guid(6), EAuto_Create, false);
  ASSERT_TRUE(pc->SetPCName(Text("desk")));
  {
    CISCrit lock(server->GetTableCrit());
    pc->FlushItem(false);
  }
  // The record exists from here on, so the next flush has to update it in place instead of adding
  // one.
  ASSERT_EQ(pc->GetRecordNumber(), 0);
  EXPECT_EQ(pc->GetDirtyFlags() & EDirtyFlag_Unsaved, EDirtyFlag_None);

  // Status alone, then an unforced flush.
  ASSERT_TRUE(pc->SetStatus(EStatus_Suspended));
  EXPECT_NE(pc->GetDirtyFlags() & EDirtyFlag_Unsaved, EDirtyFlag_None);
  {
    CISCrit lock(server->GetTableCrit());
    pc->FlushItem(false);
  }
  EXPECT_EQ(pc->GetDirtyFlags() & EDirtyFlag_Unsaved, EDirtyFlag_None);

  // A fresh root context loads the record with the new status.
  CXPointer<CXPC> other = Server()->GetPCPointer(Guid(6), EAuto_Find, true);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->GetData().m_eStatus, EStatus_Suspended);
  // The flush raises the counter for the status change, and record and memory must agree on it
  // afterwards.
  EXPECT_EQ(other->GetData().m_nChangeCounter, pc->GetData().m_nChangeCounter);
  EXPECT_EQ(reinterpret_cast<const char *>(other->GetData().m_szPCName), std::string("desk"));
}

// The first write of a changed device makes its record: it carries the raised counter, and the
// next synchronised lookup finds the device and its record alike.
TEST_F(Devices, ANewRecordCarriesTheRaisedCounter) {
  CXX *server = Server();
  CXPointer<CXPC> pc = server->GetPCPointer(Guid(7), EAuto_Create, false);
  ASSERT_TRUE(pc->SetPCName(Text("desk")));
  // The sequence is 1 before the flush and still 1 after it, so it already counts the raise that
  // the flush has yet to put into the counter.
  ASSERT_EQ(pc->GetSequence(), 1);
  CAssertProbe probe;
  {
    CISCrit lock(server->GetTableCrit());
    pc->FlushItem(false);
  }
  EXPECT_EQ(pc->GetData().m_nChangeCounter, 1);
  EXPECT_EQ(pc->GetSequence(), 1);
  EXPECT_EQ(pc->GetDirtyFlags() & EDirtyFlag(EDirtyFlag_Changed | EDirtyFlag_Unsaved), EDirtyFlag_None);
  CXPointer<CXPC> other = Server()->GetPCPointer(Guid(7), EAuto_Find, true);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->GetData().m_nChangeCounter, 1);
  // A synchronised lookup in the first context compares the device with its own record. Finding
  // both alike, it must neither raise the counter again nor report anything.
  EXPECT_TRUE(server->GetPCPointer(Guid(7), EAuto_Find, true));
  EXPECT_EQ(pc->GetData().m_nChangeCounter, 1);
  EXPECT_EQ(probe.Count(), 0) << probe.LastFunction();
}

// The table lock's holders at every record-file step of the flush.
std::vector<int> *g_pLockCounts = nullptr;
CISCritObject *g_pTableCrit = nullptr;
// Called at the steps of the record file. Both globals are used without a check, so they have to
// be set before the function is installed.
void RecordLock(int) { g_pLockCounts->push_back(g_pTableCrit->GetLockCount()); }

TEST_F(Devices, FlushAllMakesOnePassAndFreesTheLockBetweenDevices) {
  CXX *server = Server();
  std::vector<CXPointer<CXPC>> pcs;
  const EStatus statuses[] = {EStatus_DoNotSave, EStatus_Zoombie_Idle, EStatus_Active};
  for (int i = 0; i < 3; i++) {
    pcs.push_back(server->GetPCPointer(Guid(uint8_t(0x10 + i)), EAuto_Create, false));
    pcs.back()->GetData().m_eStatus = statuses[i];
  }
  pcs[0]->SetPCName(Text("a"));    // bit 2
  pcs[1]->SetLastSyncTime(Now());  // bit 16 only
  EXPECT_FALSE(server->FlushAllPC(false));
  // Only the first device is written, giving 1024 + 1024 bytes. The second has nothing but a time
  // change and the third nothing at all.
  EXPECT_EQ(PCFileSize(), 2048);
  EXPECT_EQ(pcs[1]->GetDirtyFlags(), EDirtyFlag_Time);

  std::vector<int> counts;
  g_pLockCounts = &counts;
  g_pTableCrit = &server->GetTableCrit();
  CXRandomFile::ms_pfnStep = &RecordLock;
  // Gives the third device something to save, so that the forced pass writes a record for it too.
  pcs[2]->SetStatus(EStatus_Suspended);
  server->FlushAllPC(true);
  // The hook must go before the test ends, because g_pLockCounts points at a local vector.
  CXRandomFile::ms_pfnStep = nullptr;
  // All three devices now have a record: 1024 + 3 * 1024 bytes.
  EXPECT_EQ(PCFileSize(), 4096);
  for (const CXPointer<CXPC> &pc : pcs) EXPECT_EQ(pc->GetDirtyFlags() & EDirtyFlag(2 | 16), EDirtyFlag_None);
  ASSERT_FALSE(counts.empty());
  // A count of exactly 1 means that the lock is held at the step and that no second hold is nested
  // around it.
  for (int c : counts) EXPECT_EQ(c, 1);

  CXPointer<CXPC> client = Client()->GetPCPointer(Guid(0x20), EAuto_Create, false);
  client->SetPCName(Text("x"));
  // On a client nothing is written in either case. The unforced pass leaves the unsaved mark
  // alone, and the forced one clears it.
  EXPECT_FALSE(client->GetRoot()->FlushAllPC(false));
  EXPECT_EQ(client->GetDirtyFlags() & EDirtyFlag_Unsaved, EDirtyFlag_Unsaved);
  EXPECT_FALSE(client->GetRoot()->FlushAllPC(true));
  EXPECT_EQ(client->GetDirtyFlags() & EDirtyFlag_Unsaved, EDirtyFlag_None);
}

TEST_F(Devices, PushesGoOverTheLiveConnection) {
  CXX *root = Server();
  CXPointer<CXPC> pc = root->GetPCPointer(Guid(6), EAuto_Create, false);
  {
    CLogSink sink;
    // Without a connection the push is dropped and leaves one log line. The null pointer is
    // printed as (nil), which is how glibc formats it.
    pc->PushMessage(5, CXPC::EPush(7));
    const auto lines = sink.LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "CXPC - PushMsg PC Guid = {06000000-0000-0000-0000-000000000001}, CTcpItem = (nil)\n");
  }
  CXPointer<FakeTcpItem> item(new FakeTcpItem());
  pc->SetTcpConnection(item.get(), true);
  pc->PushMessage(6, CXPC::EPush(7));
  // A second push of the same message, with the clock standing still, does not send another block.
  pc->PushMessage(6, CXPC::EPush(7));
  ASSERT_EQ(item->m_aBlocks.size(), 1u);
  // The block has an eight-byte header, with the type in its first byte and the payload length 4
  // after it, followed by the value 7, low byte first.
  EXPECT_EQ(item->m_aBlocks[0], H("10 04 00 00 00 00 00 00 07 00 00 00"));

  const Bytes key = Seq(32, 0x41);
  item->SetTransferKey(key.data());
  CXParams params;
  params.AddParam(99);
  params.AddParam(CLBText("share"));
  pc->PushParamBlock(params);
  ASSERT_EQ(item->m_aBlocks.size(), 2u);
  const Bytes &raw = item->m_aBlocks[1];
  EXPECT_EQ(raw[0], 18);
  CXParams r;
  // The encrypted parameters start after the eight-byte header, and the connection's transfer key
  // opens them.
  r.SetBuffGet(raw.data() + 8, int(raw.size() - 8));
  ASSERT_TRUE(r.DecryptBlock(key.data(), 32));
  // Only the written length is compared, because the 10 bytes of parameters were padded before
  // encryption and the decrypted content is longer.
  EXPECT_EQ(Bytes(r.GetReadBuffer(), r.GetReadBuffer() + params.GetWritePos()), Of(params));
  pc->SetTcpConnection(nullptr, true);
  pc->PushParamBlock(params);
  EXPECT_EQ(item->m_aBlocks.size(), 2u);
}

TEST_F(Devices, PushToAllGoesFromTheLastConnectionToTheFirst) {
  CXX *root = Server();
  std::vector<const CTcpItem *> order;
  std::vector<CXPointer<OrderedItem>> items;
  for (int i = 0; i < 3; i++) {
    items.emplace_back(new OrderedItem(&order));
    root->GetPCPointer(Guid(uint8_t(0x30 + i)), EAuto_Create, false)->SetTcpConnection(items.back().get(), true);
  }
  // A device without a connection must not stop the round or add an entry to the order.
  root->GetPCPointer(Guid(0x40), EAuto_Create, false);  // no connection
  CAssertProbe probe;
  root->PushMessageToAll(7, 9);
  EXPECT_EQ(probe.Count(), 1);
  for (const auto &item : items) {
    ASSERT_EQ(item->m_aBlocks.size(), 1u);
    // Two numbers make the payload 8 bytes long: 7 and then 9.
    EXPECT_EQ(item->m_aBlocks[0], H("11 08 00 00 00 00 00 00 07 00 00 00 09 00 00 00"));
  }
  EXPECT_EQ(order, (std::vector<const CTcpItem *>{items[2].get(), items[1].get(), items[0].get()}));
  // Unbinds the devices while the connections and the order list, both local to the test, still
  // exist.
  for (int i = 0; i < 3; i++)
    root->GetPCPointer(Guid(uint8_t(0x30 + i)), EAuto_Find, false)->SetTcpConnection(nullptr, true);
}

TEST_F(Devices, BindingStampsLastOnlineAndUnbindingClearsTheDevicesAccountKeys) {
  CXX *root = Server();
  CXPointer<CXPC> pc = root->GetPCPointer(Guid(7), EAuto_Create, false);
  CXAESKeyStore *keys = root->GetKeyStore();
  CXAESKey accountKey, shareKey;
  accountKey.SetKey_RawDirect(Seq(32, 1).data(), 32);
  shareKey.SetKey_RawDirect(Seq(32, 2).data(), 32);
  // The account key and the group key below are both stored under this device's GUID, so only
  // their kind can decide which one unbinding clears.
  CXPointer<CXAESKeyStoreItem> acc = keys->AddKey_(Guid(7), Guid(0x50), CISGuidBase(), EKeyStoreType_Bit_Account,
                                                   EKeyInfo_AccKey, accountKey, CXKeyHash(CXKeyHash::eComputeFromKey));
  CXPointer<CXAESKeyStoreItem> share =
      keys->AddKey_(Guid(7), Guid(0x50), Guid(0x51), EKeyStoreType_Bit_Group, EKeyInfo_GroupKey, shareKey,
                    CXKeyHash(CXKeyHash::eComputeFromKey));
  CXPointer<CXAESKeyStoreItem> list = keys->FindKey_(Guid(0x50), CISGuidBase(), EKeyInfo_AccKey, true);
  ASSERT_TRUE(acc && share && list);

  CXPointer<FakeTcpItem> first(new FakeTcpItem()), second(new FakeTcpItem());
  m_xClock.SetTime(1700000500);
  pc->SetTcpConnection(first.get(), true);
  EXPECT_EQ(pc->GetData().m_i64LastOnline, Now());
  // Binding sets the time mark alone and leaves the change time at 0, so going online does not
  // count as a change of the record.
  EXPECT_EQ(pc->GetDirtyFlags(), EDirtyFlag_Time);
  EXPECT_EQ(pc->GetData().m_i64ChangeTime, 0);
  ASSERT_EQ(first->m_aSetPC.size(), 1u);
  EXPECT_EQ(first->m_aSetPC[0].pc, pc.get());
  EXPECT_EQ(pc->GetTcpConnection_().get(), first.get());

  // Handing the device to another connection unbinds the first.
  pc->SetTcpConnection(second.get(), true);
  ASSERT_EQ(first->m_aSetPC.size(), 2u);
  // The old connection is told that it has no device any more. The account key stays valid, since
  // the device itself remains connected.
  EXPECT_EQ(first->m_aSetPC[1].pc, nullptr);
  EXPECT_TRUE(first->m_aSetPC[1].server);
  EXPECT_TRUE(acc->IsKeyValid());

  m_xClock.SetTime(1700000900);
  pc->SetTcpConnection(nullptr, true);
  ASSERT_EQ(second->m_aSetPC.size(), 2u);
  EXPECT_EQ(second->m_aSetPC[1].pc, nullptr);
  EXPECT_FALSE(acc->IsKeyValid());
  EXPECT_TRUE(share->IsKeyValid());
  EXPECT_TRUE(list->IsKeyValid());
  // Unbinding does not stamp the time again: the value is still that of second 1700000500 and not
  // 900. The sum turns Unix seconds into 100 ns ticks counted from 1601.
  EXPECT_EQ(pc->GetData().m_i64LastOnline, 1700000500LL * 10000000 + 116444736000000000LL);
  EXPECT_FALSE(pc->GetTcpConnection_());

  // A connection of the other side is reported.
  CXPointer<FakeTcpItem> client(new FakeTcpItem(false));
  CAssertProbe probe;
  pc->SetTcpConnection(client.get(), true);
  EXPECT_EQ(probe.Count(), 1);
  // Unbinds the device before the local connection objects go out of scope.
  pc->SetTcpConnection(nullptr, true);
}

TEST_F(Devices, RequiredStatusAndOwnDeviceDefaults) {
  CXX *root = Client();
  const struct {
    EStatus before, after;
  } required[] = {{EStatus_DoNotSave, EStatus_Zoombie_Required},
                  {EStatus_Zoombie_Idle, EStatus_Zoombie_Required},
                  {EStatus_Expired, EStatus_Expired}};
  for (const auto &c : required) {
    CXPC pc(root, Guid(8));
    pc.GetData().m_eStatus = c.before;
    // Only the two idle states are lifted to EStatus_Zoombie_Required; an expired device stays
    // expired.
    pc.SetRequired();
    EXPECT_EQ(pc.GetStatus(), c.after);
  }
  CXPCData data(Guid(9));
  data.SetDefaultValues();
  EXPECT_EQ(data.m_nChangeCounter, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data.m_szPCName)), "Unknown IP Address Name");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data.m_szUserName)), "Unknown CurrentUser");
  EXPECT_EQ(data.m_eStatus, EStatus_Active);
  // The change time stays 0, so by the newer rule a received element with the same counter 1 and a
  // real time wins over these defaults.
  EXPECT_EQ(data.m_i64ChangeTime, 0);
  CXPCData used(Guid(9));
  // A counter other than 0 marks data already in use, and the defaults then leave every checked
  // field as it was.
  used.m_nChangeCounter = 4;
  used.SetDefaultValues();
  EXPECT_EQ(used.m_nChangeCounter, 4);
  EXPECT_EQ(used.m_szPCName[0], 0);
  EXPECT_EQ(used.m_eStatus, EStatus_DoNotSave);
}

TEST_F(Devices, DumpListsEveryDevice) {
  CXX *root = Client();
  CXPointer<CXPC> pc = root->GetPCPointer(Guid(0xAB), EAuto_Create, false);
  pc->SetPCName(Text("desk"));
  pc->SetUserName(Text("erin"));
  pc->SetLastSyncTime(Now());
  CLogSink sink;
  root->DumpAllPC();
  std::vector<std::string> lines;
  for (const auto &l : sink.LogLines()) lines.push_back(l.second);
  // One headline and four lines for the single device.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "_______ Dump all PC:  Count = 1\n");
  // With name, user and sync time set, all five marks are on: 1 + 2 + 4 + 8 + 16 = 31. The record
  // number is -1 because a client device has no record in a file.
  EXPECT_EQ(lines[1],
            "PC      1 : {AB000000-0000-0000-0000-000000000001}   Status=0, id=0, recnr=-1, dirty=31, pTcpItem=(nil), "
            "Date=notime\n");
  EXPECT_EQ(lines[2], "                       PC:    desk\n");
  EXPECT_EQ(lines[3], "                       User:  erin\n");
  EXPECT_EQ(lines[4], "                       Last Sync:    notime\n");
}

}  // namespace
