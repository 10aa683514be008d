/*
 * Tests the membership record that ties an account, a share and a device together, first in a bare
 * in-memory context and then in a server store kept in a temporary directory. The fixture helpers
 * create the objects through Root(), so the same helpers serve both contexts. From there the tests
 * follow a membership through its field setters, its dirty and counter marks, its file image and
 * tagged element, merging, flushing, role queries, logging and status changes. Role queries can
 * write to the objects they ask about, so several tests depend on the order of their calls. The
 * last test shares one store with a second process.
 */
#include "xgpc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "newerrecord.h"
#include "fakeclock.h"
#include "iscryptoconfig.h"
#include "isblob.h"
#include "istime.h"
#include "logsink.h"
#include "peer_util.h"
#include "programpath.h"
#include "tempdir.h"
#include "xaccount.h"
#include "xgroup.h"
#include "xpc.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xx.h"
#include "xxstandins.h"
#include "issyncserver.h"
#include "sessiondriver.h"
#include "xdlllog.h"
#include "xnotification.h"

namespace {

// Sets just the first and last byte. The helpers below pass 0xAA, 0xBB or 0xCC as the last byte
// for accounts, shares and devices, so the same small number gives a different id for each kind.
CISGuidBase G(uint8_t first, uint8_t last = 1) {
  CISGuidBase g;
  g.GetBytes()[0] = first;
  g.GetBytes()[15] = last;
  return g;
}

CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }
std::string GuidText(const CISGuidBase &g) {
  char t[40];
  g.GuidToString(t, 40);
  return t;
}

// Taken from the current system time in the expiry test to place an expiration just in the past.
constexpr __int64 kSecond = 10000000;

// Directory objects of one root context, released with it.
class Memberships : public ::testing::Test {
 protected:
  Memberships() { m_xClock.SetTime(1700000000); }
  // Runs before the members are destroyed, so the context is still alive here. It names m_pClient
  // directly instead of calling Root(), since a virtual call in a base destructor no longer
  // reaches the derived override.
  ~Memberships() override { Release(m_pClient.get()); }
  // Clears the marks of memberships and shares first, then lets the context drop its objects. A
  // test that builds a further context has to do the same by hand, as the round trip test does for
  // its second one.
  static void Release(CXX *root) {
    for (size_t i = 0; i < root->GetGPCTable().size(); i++) root->GetGPCTable()[i]->__ClearDirty();
    for (size_t i = 0; i < root->GetGroupTable().size(); i++) root->GetGroupTable()[i]->__ClearDirty();
    root->ReleaseAllObjectsInList();
  }
  // The override point of the fixture: the derived fixture returns its server context here, and
  // the object helpers below then work on the store unchanged.
  virtual CXX *Root() { return m_pClient.get(); }
  CXPointer<CXAccount> Account(uint8_t n) { return Root()->GetAccountPointer(G(n, 0xAA), EAuto_Create, false); }
  // The share id depends on n alone, so two accounts can each own a share with the same id. The
  // run test uses this with Share(a, 2) and Share(other, 2).
  CXPointer<CXGroup> Share(CXPointer<CXAccount> a, uint8_t n, ESyncType type = ESyncType_Full) {
    CXPointer<CXGroup> g = Root()->GetGroupPointer(a, G(n, 0xBB), EAuto_Create, false);
    g->SetSyncType_(type);
    return g;
  }
  CXPointer<CXPC> Device(uint8_t n) { return Root()->GetPCPointer(G(n, 0xCC), EAuto_Create, false); }
  CXPointer<CXGPC> Member(CXGroup *g, CXPC *pc) { return Root()->GetGPCPointer(g, pc, EAuto_Create, false); }
  // Account, share, device and membership all active.
  CXPointer<CXGPC> Active(CXPointer<CXAccount> a, CXPointer<CXGroup> g, CXPointer<CXPC> pc) {
    a->SetState(EStatus_Active);
    g->SetStatus(EStatus_Active);
    pc->SetStatus(EStatus_Active);
    CXPointer<CXGPC> m = Member(g.get(), pc.get());
    m->SetStatus_(EStatus_Active);
    return m;
  }

  // Declared before the context, so the fake clock is in place when the context is built and is
  // still there when the context is destroyed.
  CFakeClock m_xClock;
  CXPointer<CXX> m_pClient{new CXX()};
};

// Rewinds the blob before reading, so it can be handed over straight after writing, and returns
// the tags in stored order without their values.
std::vector<int> Tags(CISBlob b) {
  b.Restart();
  std::vector<int> tags;
  while (!b.IsEndOfBlob()) tags.push_back(int(b.GetNextTag()));
  return tags;
}

// Pins the byte layout of the stored record and the tag order of the element. Both are compared
// with literal offsets and tags, so moving a field or reordering the output fails here even if
// reading and writing still agree with each other.
TEST_F(Memberships, ImageAndElement) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGroup> g = Share(a, 2);
  CXPointer<CXPC> pc = Device(3);
  CXPointer<CXGPC> m = Member(g.get(), pc.get());
  // A share or device that was just created is not active; a test that needs it active must set
  // the status itself.
  EXPECT_EQ(g->GetStatus(), EStatus_Zoombie_Required);
  EXPECT_EQ(pc->GetStatus(), EStatus_Zoombie_Required);
  m->SetSyncPath(Text("/home/u/share"));
  m->SetEmailAddr(Text("x@y.z"));
  m->SetEmailDelay(7);
  m->SetConnectedTime(0x1122334455667788LL);
  CXGPCFileItem item;
  // A leftover value placed in the item before the image is made. The bytes from 624 to 1015 are
  // expected to be zero afterwards, so an image must overwrite what the item held.
  item.m_aucReserved[3] = 9;
  m->__FullImage(item);
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&item);
  EXPECT_EQ(std::memcmp(b, a->GetGuid().GetBytes(), 16), 0);
  EXPECT_EQ(std::memcmp(b + 16, G(2, 0xBB).GetBytes(), 16), 0);
  EXPECT_EQ(std::memcmp(b + 32, G(3, 0xCC).GetBytes(), 16), 0);
  // The path starts at 48 and the e-mail address at 304, which leaves 256 bytes for the path,
  // terminator included. The address has the same room: 304 + 256 = 560, where the delay starts.
  EXPECT_STREQ(reinterpret_cast<const char *>(b + 48), "/home/u/share");
  EXPECT_STREQ(reinterpret_cast<const char *>(b + 304), "x@y.z");
  int32_t delay;
  // Copied out with memcpy because reading an integer through a cast byte pointer would break the
  // aliasing rules.
  std::memcpy(&delay, b + 560, 4);
  EXPECT_EQ(delay, 7);
  long long connected;
  std::memcpy(&connected, b + 616, 8);
  EXPECT_EQ(connected, 0x1122334455667788LL);
  for (size_t i = 624; i < 1016; i++) ASSERT_EQ(b[i], 0) << i;

  CISBlob plain;
  ASSERT_TRUE(m->BlobFromStruct(plain));
  EXPECT_EQ(Tags(plain), (std::vector<int>{230, 2, 3, 4, 5, 6, 6, 7, 8, 9, 10, 11, 12, 13, 3, 4, 5, 234}));
  CXGPCData expires = m->GetData();
  // A non-zero expiration adds tag 14 after tag 13; with zero the tag is left out. This is the one
  // difference between the two expected lists.
  expires.m_i64Expiration = 5;
  CISBlob expiring;
  ASSERT_TRUE(expires.BlobFromStruct(expiring));
  EXPECT_EQ(Tags(expiring), (std::vector<int>{230, 2, 3, 4, 5, 6, 6, 7, 8, 9, 10, 11, 12, 13, 14, 3, 4, 5, 234}));
}

// Sends a membership through an element into a second context, then checks which fields a newer
// record may replace.
TEST_F(Memberships, ElementRoundTripAndTheNewerRule) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGroup> g = Share(a, 2);
  CXPointer<CXPC> pc = Device(3);
  CXPointer<CXGPC> m = Member(g.get(), pc.get());
  m->SetSyncPath(Text("/p"));
  m->SetEmailGuid(G(0x44));
  m->SetStatus_(EStatus_Active);
  m->SetLastChangedTime(1000);
  m->__ClearDirty();
  CISBlob b;
  m->BlobFromStruct(b);
  b.Restart();
  CXPointer<CXX> other(new CXX());
  {
    // The account and the share must exist in the second context before the element is read,
    // because an element for an unknown share is refused. The device is not created beforehand.
    // The enclosing block drops these pointers before the second context releases its objects.
    CXPointer<CXAccount> oa = other->GetAccountPointer(a->GetGuid(), EAuto_Create, false);
    other->GetGroupPointer(oa, G(2, 0xBB), EAuto_Create, false)->SetSyncType_(ESyncType_Full);
    CAssertProbe hook;
    CXPointer<CXGPC> copy = other->GetGPCPointer(b, EDirty_Set);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->GetData().m_nChangeCounter, m->GetData().m_nChangeCounter);
    EXPECT_STREQ(reinterpret_cast<const char *>(copy->GetData().m_szSyncPath), "/p");
    EXPECT_EQ(copy->GetEmailGuid(), G(0x44));
    EXPECT_EQ(copy->GetStatus(), EStatus_Active);
    EXPECT_EQ(copy->GetData().m_i64EmailLastChanged, 1000);
    EXPECT_TRUE(copy->IsDirty());
    // The node array heard of the change (with no client bound, a misuse) and made no node for it.
    EXPECT_TRUE(hook.Saw("void CXShareNodeArray::DetectChangedInfo(const CXGPC *)"));
    std::vector<CXPointer<CXShareNode>> nodes;
    EXPECT_EQ(other->GetShareNodeArray()->CloneNodeArray(nodes), 0);
    copy->__ClearDirty();
    other->GetGroupTable()[0]->__ClearDirty();
  }
  other->ReleaseAllObjectsInList();

  // A newer record takes everything but the three e-mail times.
  CXGPCData mine = m->GetData(), rec = m->GetData();
  rec.m_nChangeCounter++;
  std::strcpy(reinterpret_cast<char *>(rec.m_szSyncPath), "/q");
  rec.m_ucStatus = uint8_t(EStatus_Suspended);
  rec.m_dwRoles = 2;
  rec.m_nEmailDelay = 3;
  rec.m_i64EmailLastChanged = 2000;
  rec.m_i64EmailLastSent = 3000;
  rec.m_i64EmailConnected = 4000;
  EXPECT_TRUE(mine.MergeFromRecord(rec));
  EXPECT_STREQ(reinterpret_cast<const char *>(mine.m_szSyncPath), "/q");
  EXPECT_EQ(mine.m_nChangeCounter, rec.m_nChangeCounter);
  EXPECT_EQ(mine.m_ucStatus, uint8_t(EStatus_Suspended));
  EXPECT_EQ(mine.m_dwRoles, 2u);
  EXPECT_EQ(mine.m_nEmailDelay, 3);
  // The last change time stays at the 1000 set on the membership although rec carries 2000, and
  // the other two e-mail times stay 0 instead of becoming 3000 and 4000.
  EXPECT_EQ(mine.m_i64EmailLastChanged, 1000);
  EXPECT_EQ(mine.m_i64EmailLastSent, 0);
  EXPECT_EQ(mine.m_i64EmailConnected, 0);
  // The reverse direction: the incoming record is now one counter behind, so the merge reports
  // that it took nothing.
  EXPECT_FALSE(rec.MergeFromRecord(m->GetData()));
}

// Checks that the table keeps the memberships of one account next to each other, and that the
// usage figures are counted from such a run.
TEST_F(Memberships, AccountRunsAndCountsInUse) {
  CXPointer<CXAccount> a = Account(1), other = Account(2);
  CXPointer<CXGroup> g1 = Share(a, 2), g2 = Share(a, 3), og = Share(other, 2);
  CXPointer<CXPC> pc = Device(5), pc2 = Device(6);
  {
    int nodes = -1;
    // With no membership in the table the count is 0, and the output argument is still written: it
    // starts as -1 and must come back as 0.
    EXPECT_EQ(Root()->_GetPCAndNodesInUse(a.get(), nodes), 0);
    EXPECT_EQ(nodes, 0);
  }
  Active(other, og, pc2);
  Active(a, g2, pc);
  Active(a, g1, pc);
  // The memberships were added as other/2, a/3, a/2 but stand in the table as a/2, a/3, other/2,
  // ordered by account and then by share. The run of the first account therefore starts at 0 and
  // that of the other at 2.
  EXPECT_EQ(Root()->__GetFirstGPCForAccount(a.get()), 0);
  EXPECT_EQ(Root()->GetGPCTable()[0]->GetGroup(), g1.get());
  EXPECT_EQ(Root()->GetGPCTable()[1]->GetGroup(), g2.get());
  EXPECT_EQ(Root()->__GetFirstGPCForAccount(other.get()), 2);
  int nodes = 0;
  // Devices are counted once however many shares they belong to: one device in two shares gives 1
  // device and 2 nodes.
  EXPECT_EQ(Root()->_GetPCAndNodesInUse(a.get(), nodes), 1);
  EXPECT_EQ(nodes, 2);
  EXPECT_EQ(a->GetPCInUse(), 1);
  EXPECT_EQ(a->GetNodesInUse(), 2);
  // Cached: another active membership of a second device is not counted again.
  CXPointer<CXGPC> extra = Member(g1.get(), pc2.get());
  MergeNewerRecord(extra.get(), [](CXGPCData &d) { d.m_ucStatus = uint8_t(EStatus_Active); });
  EXPECT_EQ(a->GetPCInUse(), 1);
  EXPECT_EQ(a->GetNodesInUse(), 2);
  // Asking the context directly counts again, while the account's getters above still give the
  // earlier figures. The new membership adds a second device and a third node.
  EXPECT_EQ(Root()->_GetPCAndNodesInUse(a.get(), nodes), 2);
  EXPECT_EQ(nodes, 3);
}

// The account is known but the share and the device are not. The element must be refused as a
// whole, so that no device or share is left behind by a half-finished read.
TEST_F(Memberships, ElementForAnUnknownShareChangesNoTable) {
  CXPointer<CXAccount> a = Account(1);
  CXGPCData d;
  d.m_xAccount = a->GetGuid();
  d.m_xGroup = G(9);
  d.m_xPC = G(8);
  d.m_nChangeCounter = 1;
  CISBlob b;
  d.BlobFromStruct(b);
  b.Restart();
  CAssertProbe probe;
  EXPECT_FALSE(Root()->GetGPCPointer(b, EDirty_Set));
  EXPECT_GE(probe.Count(), 1);
  EXPECT_EQ(Root()->GetGPCCount(), 0);
  EXPECT_FALSE(Root()->GetPCPointer(0));
  EXPECT_EQ(Root()->GetGroupCount(), 0);
}

TEST_F(Memberships, DirtyStateAndCounterMark) {
  CXPointer<CXGPC> m = Member(Share(Account(1), 2).get(), Device(3).get());
  m->SetSyncPath(Text("/a"));
  m->__ClearDirty();
  // Read after the first clearing, so the rise caused by setting "/a" is already in it and the
  // later comparisons count from here.
  const int32_t counter = m->GetData().m_nChangeCounter;
  // Setting an equal value returns false and leaves the record clean, so repeated calls cause no
  // new change.
  EXPECT_FALSE(m->SetSyncPath(Text("/a")));
  EXPECT_FALSE(m->IsDirty());
  EXPECT_TRUE(m->SetSyncPath(Text("/b")));
  EXPECT_TRUE(m->IsDirty());
  EXPECT_TRUE(m->IsCounterMarked());
  __int64 time = m->GetData().m_i64ChangeTime;
  m->__ClearDirty();
  // Clearing a counter-marked change is what raises the counter, by one; the setter itself only
  // leaves the mark.
  EXPECT_EQ(m->GetData().m_nChangeCounter, counter + 1);
  EXPECT_GT(m->GetData().m_i64ChangeTime, time);
  // A new connection time makes the record dirty without the counter mark. Clearing it moves the
  // change time on by 1 and leaves the counter alone, so other holders do not take it for a newer
  // record.
  EXPECT_TRUE(m->SetConnectedTime(77));
  EXPECT_TRUE(m->IsDirty());
  EXPECT_FALSE(m->IsCounterMarked());
  time = m->GetData().m_i64ChangeTime;
  m->__ClearDirty();
  EXPECT_EQ(m->GetData().m_nChangeCounter, counter + 1);
  EXPECT_EQ(m->GetData().m_i64ChangeTime, time + 1);
  CAssertProbe probe;
  // A wildcard id is still stored and reported as a change, but it raises one assertion, which the
  // probe counts.
  EXPECT_TRUE(m->SetEmailGuid(CISGuidBase(EObjectType_Wildcard)));
  EXPECT_EQ(probe.Count(), 1);
  m->__ClearDirty();
}

TEST_F(Memberships, APathOverTheRecordsRoomIsCutBeforeTheCharacterTheCutWouldSplit) {
  CXPointer<CXGPC> m = Member(Share(Account(1), 2).get(), Device(3).get());
  const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC";  // U+00E9 and U+20AC in UTF-8
  struct Case {
    std::string path, stored;
  };
  // The record holds 255 bytes of path plus the terminator. With 253 letters and the three-byte
  // euro sign the path has 256 bytes; a cut at 255 would keep two of its three bytes, so the whole
  // sign goes and 253 remain. With 252 letters the sign ends exactly at byte 255 and stays, and
  // just the "z" is lost.
  const Case cases[] = {
      {std::string(250, 'a') + e, std::string(250, 'a') + e},  // fits whole
      {std::string(255, 'a') + "b", std::string(255, 'a')},
      {std::string(254, 'a') + e, std::string(254, 'a')},  // byte 255 would be a lead byte alone
      {std::string(253, 'a') + euro, std::string(253, 'a')},
      {std::string(252, 'a') + euro + "z", std::string(252, 'a') + euro},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path.size());
    m->SetSyncPath(Text(c.path));
    // The same membership is reused for each case, so a shorter result after a longer one also
    // shows that the stored text is terminated at its new end.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m->GetData().m_szSyncPath)), c.stored);
  }
  m->__ClearDirty();
}

TEST_F(Memberships, PathValidityAndExpiry) {
  CXPointer<CXGPC> m = Member(Share(Account(1), 2).get(), Device(3).get());
  // A path needs at least two characters to count as valid; the empty and the one-character path
  // fail.
  for (const auto &c : std::vector<std::pair<std::string, bool>>{{"", false}, {"a", false}, {"ab", true}}) {
    m->SetSyncPath(Text(c.first));
    EXPECT_EQ(m->IsPathValid(), c.second) << c.first;
  }
  CXGPCData d = m->GetData();
  d.m_ucStatus = uint8_t(EStatus_Active);
  // One second in the past is expired. An expiration equal to the current time, tried next, is
  // not: the limit must have been passed.
  d.m_i64Expiration = ISTime::ISGetSystemTime() - kSecond;
  EXPECT_EQ(d.ExpireTest(), EStatus_Expired);
  d.m_ucStatus = uint8_t(EStatus_Active);
  d.m_i64Expiration = ISTime::ISGetSystemTime();
  EXPECT_EQ(d.ExpireTest(), EStatus_Active);
  d.m_ucStatus = uint8_t(EStatus_Suspended);
  // An expiration of 0 means that none is set, so the record keeps the status it has.
  d.m_i64Expiration = 0;
  EXPECT_EQ(d.ExpireTest(), EStatus_Suspended);
  m->__ClearDirty();
}

// IsMaster on a broadcast share without an owner answers false but makes the asking device the
// owner, so the same question gives true the next time.
TEST_F(Memberships, BroadcastOwnerBecomesMasterOnTheSecondAsk) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGroup> g = Share(a, 2, ESyncType_Broadcast);
  CXPointer<CXPC> pc = Device(3);
  CXPointer<CXGPC> m = Active(a, g, pc);
  EXPECT_EQ(m->GetData().GetSyncType(), ESyncType_Broadcast);
  // The status change already ran the role update: the owner is set.
  EXPECT_EQ(g->GetData().m_xOwnerPC, pc->GetGuid());
  CXPointer<CXGPC> fresh = Member(Share(a, 4, ESyncType_Broadcast).get(), pc.get());
  CXGroup *g4 = Root()->GetGroupTable()[1].get();
  g4->SetStatus(EStatus_Active);
  // Merging a record sets status and type without running the role update, so the share still has
  // no owner and the first IsMaster call below is the one that sets it.
  MergeNewerRecord(fresh.get(), [](CXGPCData &d) {
    d.m_ucStatus = uint8_t(EStatus_Active);
    d.m_ucSyncType = uint8_t(ESyncType_Broadcast);
  });
  EXPECT_TRUE(g4->GetData().m_xOwnerPC.IsEmpty());
  EXPECT_FALSE(fresh->IsMaster());
  EXPECT_EQ(g4->GetData().m_xOwnerPC, pc->GetGuid());
  EXPECT_TRUE(fresh->IsMaster());
  EXPECT_TRUE(fresh->IsDirty());
}

TEST_F(Memberships, BackupMasterOnlyForTheOwner) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGroup> g = Share(a, 2, ESyncType_Backup);
  // The share owner is device 0x70, while the membership belongs to device 3, so this device must
  // not act as master of the backup share.
  g->SetShareOwnerGuid(G(0x70, 0xCC), false);
  CXPointer<CXPC> pc = Device(3);
  CXPointer<CXGPC> m = Member(g.get(), pc.get());
  MergeNewerRecord(m.get(), [](CXGPCData &d) {
    d.m_ucStatus = uint8_t(EStatus_Active);
    d.m_ucSyncType = uint8_t(ESyncType_Backup);
  });
  // The setter accepts the master bit without comparing the device with the owner. IsMaster makes
  // that comparison, and it clears the bit when the device is not the owner.
  EXPECT_TRUE(m->SetMasterSlave(true, false));
  EXPECT_TRUE(m->GetData().IsMasterBit());
  EXPECT_FALSE(m->IsMaster());
  EXPECT_FALSE(m->GetData().IsMasterBit());
  CAssertProbe probe;
  // A backup membership cannot be master and slave at once: the call is refused with one assertion
  // and the roles stay 0. The next call asks for no role, which changes nothing, so it returns
  // false without being an error.
  EXPECT_FALSE(m->SetMasterSlave(true, true));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_FALSE(m->SetMasterSlave(false, false));
  EXPECT_EQ(m->GetData().m_dwRoles, 0u);
  EXPECT_TRUE(m->SetMasterSlave(false, true));
  EXPECT_TRUE(m->IsSlave());
}

// A membership has a sync type of its own beside that of its share, and the two must fit together
// before the role queries can answer.
TEST_F(Memberships, SyncTypeAndRoleQueries) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGPC> b = Member(Share(a, 2, ESyncType_Broadcast).get(), Device(3).get());
  {
    CAssertProbe probe;
    EXPECT_FALSE(b->IsMaster());
    EXPECT_FALSE(b->IsSlave());
    EXPECT_EQ(probe.Count(), 2);  // own type still 0
    probe.Reset();
    // A broadcast share does not accept the type for new and changed files, whereas the full share
    // below does.
    EXPECT_FALSE(b->SetSyncType(ESyncType_NewChanged));
    EXPECT_EQ(probe.Count(), 1);
  }
  CXPointer<CXGPC> f = Member(Share(a, 4, ESyncType_Full).get(), Device(3).get());
  EXPECT_TRUE(f->SetSyncType(ESyncType_NewChanged));
  EXPECT_TRUE(f->IsMaster());
  EXPECT_TRUE(f->IsSlave());
  EXPECT_TRUE(f->SetSyncType(ESyncType_Full));
  // False here means that the type was already set, not that it was refused.
  EXPECT_FALSE(f->SetSyncType(ESyncType_Full));
  EXPECT_EQ(f->GetSyncType(), ESyncType_Full);
  EXPECT_TRUE(b->SetSyncType(ESyncType_Broadcast));
  EXPECT_EQ(b->GetSyncType(), ESyncType_Broadcast);
}

// Collects memberships by device and by share. Each call replaces the contents of the output
// array: the second leaves 1 entry where the first had left 2.
TEST_F(Memberships, ArraysOfADeviceAndOfAShare) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGroup> g1 = Share(a, 2), g2 = Share(a, 3);
  CXPointer<CXPC> pc = Device(5), pc2 = Device(6);
  CXPointer<CXGPC> m1 = Member(g1.get(), pc.get()), m2 = Member(g2.get(), pc.get()), m3 = Member(g1.get(), pc2.get());
  m1->SetStatus_(EStatus_Active);
  m2->SetStatus_(EStatus_Active);
  m3->SetStatus_(EStatus_Zoombie_Required);
  std::vector<CXPointer<CXGPC>> out;
  Root()->GetGPCArray(out, pc.get());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].get(), m1.get());
  EXPECT_EQ(out[1].get(), m2.get());
  // The third membership belongs to this share too, but it is not active and is left out.
  EXPECT_EQ(Root()->GetGPCArray(out, g1.get()), 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].get(), m1.get());
  std::vector<int> ids;
  std::vector<CXPointer<CXGPC>> all{m1, m2, m3};
  Root()->GetIdentifiers(ids, all, false);
  EXPECT_EQ(ids.size(), 2u);
  std::vector<CISGuidBase> accs, grps;
  // With true as the last argument the lists run parallel to the input, with repeated accounts
  // kept: entry 1 belongs to m2 and entry 2 to m3.
  Root()->GetGuids(accs, grps, all, true);
  ASSERT_EQ(grps.size(), 3u);
  EXPECT_EQ(grps[1], G(3, 0xBB));
  EXPECT_EQ(accs[2], a->GetGuid());
}

// Writing the log must not go through the role queries, because for this share they would set an
// owner and mark the objects dirty. The merge leaves the owner unset, so such a write would show.
TEST_F(Memberships, DumpChangesNothing) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGroup> g = Share(a, 2, ESyncType_Broadcast);
  CXPointer<CXPC> pc = Device(3);
  CXPointer<CXGPC> m = Member(g.get(), pc.get());
  MergeNewerRecord(m.get(), [](CXGPCData &d) { d.m_ucStatus = uint8_t(EStatus_Active); });
  m->__ClearDirty();
  g->__ClearDirty();
  const CXGPCData before = m->GetData();
  CLogSink sink;
  Root()->DumpAllGPC();
  const CXGPCData after = m->GetData();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_FALSE(m->IsDirty());
  EXPECT_TRUE(g->GetData().m_xOwnerPC.IsEmpty());
  EXPECT_FALSE(g->IsDirty());
  std::vector<std::string> lines;
  for (const auto &l : sink.LogLines()) lines.push_back(l.second);
  ASSERT_GE(lines.size(), 6u);
  // Just the heading and the first line of the entry are compared in full. The record number is -1
  // because this membership has not been stored, and status 6 is the active one.
  EXPECT_EQ(lines[0], "_______ Dump all GPC's:  Count = 1\n");
  EXPECT_EQ(lines[1], " AGP     1= " + GuidText(a->GetGuid()) + " : " + GuidText(g->GetGroupGuid()) + " : " +
                          GuidText(pc->GetGuid()) +
                          "   Status=6(0), Type=3 [s], id=0, recnr=-1, dirty=0, Date=notime\n");
}

// Delete checks and status propagation on the server store.
class MembershipStore : public Memberships {
 protected:
  // The initializers follow the order of declaration: the directory exists before the program path
  // and the settings. The server context is declared last, so it is destroyed before the settings,
  // the common object and the directory that it uses.
  MembershipStore() : m_xProgram(m_xDir.File("program")), m_pSettings(CXSettings::NewObject(false)) {
    // Must be set before the store is opened below, since opening a store is when the passphrase
    // is read.
    setenv("TRELVO_STORE_PASSPHRASE", "k3j5x1m2b4b5i8h5x9p6j1h1w8f1i9g7g8w3k1l5o2m1q7r5n8g6y6m7e4o8p8t8c9s2f", 1);
    m_pSettings->SetType(nullptr, 1);
    m_pSettings->Set____ServerPath(Text(m_xDir.File("store")));
    m_pServer = CXPointer<CXX>(CXX::NewObject(EStorage_Server, m_pCommon.get(), m_pSettings.get(), nullptr, true));
  }
  ~MembershipStore() override { Release(m_pServer.get()); }
  CXX *Root() override { return m_pServer.get(); }
  CTempDir m_xDir;
  CProgramPath m_xProgram;
  CXPointer<CXSettings> m_pSettings;
  CXPointer<CISSyncCommon> m_pCommon{new CISSyncCommon()};
  CXPointer<CXX> m_pServer;
};

// Runs with the table lock held and follows one record through three flushes: the first write, a
// change without the counter mark and a change with it.
TEST_F(MembershipStore, FlushRaisesTheCounterOnlyForMarkedChanges) {
  CISCrit lock(Root()->GetTableCrit());
  CXPointer<CXGPC> m = Member(Share(Account(1), 2).get(), Device(3).get());
  m->SetSyncPath(Text("/x"));
  EXPECT_FALSE(m->FlushGPCItem());  // a new record: nothing changed in memory
  const int32_t counter = m->GetData().m_nChangeCounter;
  // The first flush returned false but did write the record: it now has number 0, the first in the
  // file.
  EXPECT_EQ(m->GetRecordNumber(), 0);
  m->SetConnectedTime(5);
  __int64 time = m->GetData().m_i64ChangeTime;
  m->FlushGPCItem();
  EXPECT_EQ(m->GetData().m_nChangeCounter, counter);
  EXPECT_GT(m->GetData().m_i64ChangeTime, time);
  m->SetSyncPath(Text("/y"));
  m->FlushGPCItem();
  EXPECT_EQ(m->GetData().m_nChangeCounter, counter + 1);
  EXPECT_FALSE(m->IsDirty());
}

// Checks which memberships block deleting a share or an account, then ends the memberships of the
// share and checks who is told about it.
TEST_F(MembershipStore, DeleteChecksAndStatusPropagation) {
  CISCrit lock(Root()->GetTableCrit());
  CXPointer<CXAccount> a = Root()->GetAccountPointer(Text("quin"), EAuto_Create, true);
  CXPointer<CXGroup> g = Root()->GetGroupPointer(a, Text("docs"), EAuto_Create, true);
  CXPointer<CXGroup> other = Root()->GetGroupPointer(a, Text("misc"), EAuto_Create, true);
  std::vector<CXPointer<CXGPC>> ms;
  const EStatus statuses[] = {EStatus_Active, EStatus_Zoombie_Required, EStatus_NotValid};
  for (int i = 0; i < 3; i++) {
    ms.push_back(Member(g.get(), Device(uint8_t(10 + i)).get()));
    ms.back()->SetStatus_(statuses[i]);
  }
  CXPointer<CXGPC> elsewhere = Member(other.get(), Device(20).get());
  elsewhere->SetStatus_(EStatus_Suspended);
  {
    CLogSink sink;
    // The account check covers both shares and logs the active and the suspended membership; the
    // share check logs just the active one in its own share. Memberships that are still required
    // or not valid block nothing.
    EXPECT_FALSE(Root()->CanDeleteAccount_InvestigateGPC(a.get()));
    EXPECT_FALSE(Root()->CanDeleteGroup_InvestigateGPC(g.get()));
    std::vector<std::string> lines;
    for (const auto &l : sink.LogLines())
      if (l.first == 0) lines.push_back(l.second);
    const std::string pcText = GuidText(G(10, 0xCC)), otherText = GuidText(G(20, 0xCC));
    std::vector<std::string> expected{"Cannot Del Account:   stat 6 : quin - docs - " + pcText + "\n",
                                      "Cannot Del Account:   stat 5 : quin - misc - " + otherText + "\n",
                                      "Cannot Del Group:     stat 6 : quin - docs - " + pcText + "\n"};
    // Sorted on both sides, so the test does not depend on the order in which the memberships are
    // visited.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
  }
  // A session registered for the share sees one change notice: the one node whose status was lowered.
  sessiondriver::CSessionDriver session(Root());
  session.Handshake(std::vector<uint8_t>(32, 0x5A), G(99, 0xCC), "watcher");
  // Discards what the handshake sent, so that the later call returns just the change notice.
  session.TakeSent();
  CXPointer<CXNotification> registration;
  CXNotification::CreateNotification(registration, static_cast<CISSyncServer *>(session.Session()), nullptr, g.get(),
                                     nullptr, nullptr);
  {
    CXDllLog log(Root(), EParamTag_End);
    // Of the three memberships just the active one changes: the second keeps its status and the
    // third is already not valid. That is why a single notice is expected.
    EXPECT_TRUE(Root()->SetStatusForGroup_InvestigateGPC(g.get(), EStatus_NotValid, log));
  }
  // The expected message is built by hand, tag by tag, and compared as bytes, so the order of the
  // ids and tags is part of the check.
  CXParams notice(1024, 1024);
  notice.AddTag(EParamTag_PushedMessage_ChangedNotification);
  notice.AddTag(EParamTag_Changed_Node);
  notice.AddParam(ms[0]->GetAccountGuid());
  notice.AddParam(ms[0]->GetGroupGuid());
  notice.AddParam(ms[0]->GetPCGuid());
  notice.AddTag(EParamTag_Changed_NodeStatus);
  notice.AddParam(EStatus_NotValid);
  notice.AddTag(EParamTag_End);
  std::vector<sessiondriver::Sent> pushed = session.TakeSent();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].type, EISBlock_PushParam);
  EXPECT_EQ(pushed[0].plain, sessiondriver::Of(notice));
  session.Close();
  EXPECT_EQ(ms[0]->GetStatus(), EStatus_NotValid);
  EXPECT_EQ(ms[1]->GetStatus(), EStatus_Zoombie_Required);
  EXPECT_EQ(ms[2]->GetStatus(), EStatus_NotValid);
  EXPECT_EQ(elsewhere->GetStatus(), EStatus_Suspended);
  EXPECT_TRUE(Root()->CanDeleteGroup_InvestigateGPC(g.get()));
  CAssertProbe probe;
  CXDllLog unused(m_pClient.get(), EParamTag_End);
  // Status propagation belongs to the server context. The client context refuses it with one
  // assertion, although the share passed in exists.
  EXPECT_FALSE(m_pClient->SetStatusForGroup_InvestigateGPC(g.get(), EStatus_NotValid, unused));
  EXPECT_EQ(probe.Count(), 1);
}

// The record and hint files of the server store, and every object's data and marks.
std::string StoreState(CXX *root, const std::string &serv) {
  std::string out;
  for (const char *f : {"Table__XAC_.BIN", "Table__XACH.BIN", "Table__XGR_.BIN", "Table__XGRH.BIN", "Table__XPC_.BIN",
                        "Table__XPCH.BIN", "Table__XGP_.BIN", "Table__XGPH.BIN"})
    out += std::string(f) + ":" + CTempDir::Read(serv + "/" + f) + "\n";
  auto bytes = [&out](const void *p, size_t n) { out.append(static_cast<const char *>(p), n); };
  for (const auto &a : root->GetAccountTable()) {
    bytes(&a->GetData1(), sizeof(CXAccountData1));
    out += a->IsDirty() ? "D" : "-";
  }
  for (const auto &g : root->GetGroupTable()) {
    bytes(&g->GetData(), sizeof(CXGroupData));
    out += g->IsDirty() ? "D" : "-";
  }
  for (const auto &pc : root->GetPCTable()) {
    bytes(&pc->GetData(), sizeof(CXPCData));
    out += std::to_string(int(pc->GetDirtyFlags()));
  }
  for (const auto &m : root->GetGPCTable()) {
    const CXGPCData data = m->GetData();
    bytes(&data, sizeof data);
    out += m->IsDirty() ? "D" : "-";
    out += m->IsCounterMarked() ? "C" : "-";
  }
  return out;
}

// The same rule as for the single log call above, now for all four tables and for the files on
// disk.
TEST_F(MembershipStore, DumpsChangeNoStoredData) {
  CISCrit lock(Root()->GetTableCrit());
  CXPointer<CXAccount> a = Root()->GetAccountPointer(Text("rita"), EAuto_Create, true);
  a->SetState(EStatus_Active);
  CXPointer<CXGroup> broadcast = Root()->GetGroupPointer(a, Text("news"), EAuto_Create, true);
  broadcast->SetSyncType_(ESyncType_Broadcast);
  broadcast->SetStatus(EStatus_Active);
  CXPointer<CXGroup> backup = Root()->GetGroupPointer(a, Text("safe"), EAuto_Create, true);
  backup->SetSyncType_(ESyncType_Backup);
  backup->SetShareOwnerGuid(G(0x70, 0xCC), false);
  backup->SetStatus(EStatus_Active);
  CXPointer<CXPC> pc = Device(3);
  pc->SetPCName(Text("desk"));
  pc->SetStatus(EStatus_Active);
  // Memberships whose role queries would set an owner, a role bit and marks.
  CXPointer<CXGPC> fresh = Member(broadcast.get(), pc.get());
  CXPointer<CXGPC> slave = Member(backup.get(), pc.get());
  // Everything is flushed before the merges and the memberships once more after them, so the
  // snapshot is taken with the prepared state already written.
  Root()->FlushAllAccountsAccountsCounters();
  Root()->FlushAllGroups();
  Root()->FlushAllPC(true);
  Root()->FlushAllGPC();
  MergeNewerRecord(fresh.get(), [](CXGPCData &d) {
    d.m_ucStatus = uint8_t(EStatus_Active);
    d.m_ucSyncType = uint8_t(ESyncType_Broadcast);
  });
  MergeNewerRecord(slave.get(), [](CXGPCData &d) {
    d.m_ucStatus = uint8_t(EStatus_Active);
    d.m_ucSyncType = uint8_t(ESyncType_Backup);
  });
  ASSERT_TRUE(slave->SetMasterSlave(true, false));  // a master bit that IsMaster would clear
  Root()->FlushAllGPC();
  ASSERT_TRUE(broadcast->GetData().m_xOwnerPC.IsEmpty());
  const std::string serv = m_xDir.File("store") + "/SERV";
  const std::string before = StoreState(Root(), serv);
  CLogSink sink;
  Root()->DumpAllAccounts();
  Root()->DumpAllGroups();
  Root()->DumpAllPC();
  Root()->DumpAllGPC();
  // Makes sure that the calls really logged their entries; otherwise an unchanged state would
  // prove nothing.
  EXPECT_GE(sink.LogLines().size(), 10u);
  EXPECT_TRUE(StoreState(Root(), serv) == before);
  EXPECT_TRUE(broadcast->GetData().m_xOwnerPC.IsEmpty());
  EXPECT_TRUE(slave->GetData().IsMasterBit());
  // The role queries themselves do change them.
  EXPECT_FALSE(fresh->IsMaster());
  EXPECT_FALSE(broadcast->GetData().m_xOwnerPC.IsEmpty());
  EXPECT_FALSE(slave->IsMaster());
  EXPECT_FALSE(slave->GetData().IsMasterBit());
}

TEST_F(MembershipStore, TwoProcessesSeeEachOthersDirectoryChanges) {
  const std::string store = m_xDir.File("store");
  auto peer = [&](const std::string &op, const std::string &text = "") {
    std::vector<std::string> args{"directory", store, "sam", "docs", "laptop", op};
    if (!text.empty()) args.push_back(text);
    // The passphrase this process uses: it is read once, when the program opens its first store (perhaps
    // in an earlier test, without the setting that this fixture makes).
    const std::string out = peer::Run(args, {"STORE_PEER_PROGRAM=" + m_xDir.File("program"),
                                             std::string("TRELVO_STORE_PASSPHRASE=") + IS_GetStorePassphrase()});
    // Finds the last line that starts with "OK ". For the output "log\nOK a|b|c\n" the match is at
    // 3, so the line starts at 4; its newline is at 12, and 12 + 1 - 4 = 9 characters are
    // returned, newline included. Without such a line the first line of output is returned, so the
    // comparison fails and shows it.
    const size_t at = out.rfind("\nOK ") != std::string::npos ? out.rfind("\nOK ") + 1 : 0;
    return out.substr(at, out.find('\n', at) + 1 - at);  // the result line among the log lines
  };
  // The id is derived from the device name that the other process is given, so both reach the same
  // device without exchanging the id.
  CISGuidBase device;
  device.CreateGuidFromHashedString("laptop");
  EXPECT_EQ(peer("create"), "OK ||\n");

  // Records of the other process, found through the hint files.
  CXPointer<CXGroup> g;
  // These pointers outlive the locked blocks, so this process still holds its objects while the
  // other one changes their records.
  CXPointer<CXPC> pc;
  CXPointer<CXGPC> m;
  CAssertProbe probe;
  {
    CISCrit lock(Root()->GetTableCrit());
    // The tables in memory are empty although the files already have records; the lookups below
    // load them. The names are given in other letter case than the peer used and must still match.
    EXPECT_EQ(Root()->GetGroupCount() + Root()->GetPCCount() + Root()->GetGPCCount(), 0);
    g = Root()->GetGroupPointer(Text("SAM"), Text("Docs"), EAuto_Find, true);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->GetStatus(), EStatus_Active);
    EXPECT_EQ(g->GetRecordNumber(), 0);
    EXPECT_EQ(g->GetAccount()->GetStatus(), EStatus_Active);
    pc = Root()->GetPCPointer(device, EAuto_Find, true);
    ASSERT_TRUE(pc);
    EXPECT_EQ(pc->GetStatus(), EStatus_Active);
    EXPECT_EQ(pc->GetRecordNumber(), 0);
    m = Root()->GetGPCPointer(g.get(), pc.get(), EAuto_Find, true);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetStatus(), EStatus_Active);
    EXPECT_EQ(m->GetRecordNumber(), 0);
  }

  // The other process changes objects that this one holds.
  EXPECT_EQ(peer("set", "from Q"), "OK from Q|from Q|from Q\n");
  {
    CISCrit lock(Root()->GetTableCrit());
    // The lookups must return the very objects already held, now with the new data. Together with
    // the counts of 1 below, this shows that they were updated in place and not loaded a second
    // time.
    EXPECT_EQ(Root()->GetGroupPointer(Text("sam"), Text("docs"), EAuto_Find, true).get(), g.get());
    EXPECT_EQ(Root()->GetPCPointer(device, EAuto_Find, true).get(), pc.get());
    EXPECT_EQ(Root()->GetGPCPointer(g.get(), pc.get(), EAuto_Find, true).get(), m.get());
    EXPECT_STREQ(reinterpret_cast<const char *>(g->GetData().m_szDescription), "from Q");
    EXPECT_STREQ(reinterpret_cast<const char *>(pc->GetData().m_szPCName), "from Q");
    EXPECT_STREQ(reinterpret_cast<const char *>(m->GetData().m_szSyncPath), "from Q");
    EXPECT_EQ(Root()->GetGroupCount(), 1);
    EXPECT_EQ(Root()->GetPCCount(), 1);
    EXPECT_EQ(Root()->GetGPCCount(), 1);

    // And sees this one's changes.
    g->SetDescription(Text("from P"));
    pc->SetPCName(Text("from P"));
    m->SetSyncPath(Text("from P"));
    // The changes have to be in the files before the peer runs, because the files are all the two
    // processes share.
    EXPECT_TRUE(Root()->FlushAllGroups());
    Root()->FlushAllPC(true);
    EXPECT_TRUE(Root()->FlushAllGPC());
  }
  EXPECT_EQ(peer("show"), "OK from P|from P|from P\n");
  // Records and memory agree wherever counter and time are equal.
  EXPECT_EQ(probe.Count(), 0);
}

}  // namespace
