// The directory working set over a client store and a server store.
#include "xagp.h"

#include <gtest/gtest.h>

#include <climits>

#include "agptest_util.h"
#include "assertprobe.h"
#include "xagpblobitem.h"

using namespace agptest;

namespace {

// A set item reduced to comparable values. GUIDs that a kind does not use stay empty, so a device
// has only d filled in.
struct Entry {
  uint32_t kind;
  // Lock bits as the tests show them: 4 comes from a lookup, 8 from a login, and 1 marks an item
  // held through another one. A locked device with nodes shows 3, which is 2 for the lock plus 1.
  uint32_t bits;
  CISGuidBase a, g, d;
  bool operator==(const Entry &o) const { return kind == o.kind && bits == o.bits && a == o.a && g == o.g && d == o.d; }
};

// GoogleTest finds this operator through the type's namespace and prints readable entries when a
// comparison fails.
std::ostream &operator<<(std::ostream &os, const Entry &e) {
  return os << "{" << e.kind << " bits " << e.bits << " " << GuidText(e.a) << " " << GuidText(e.g) << " "
            << GuidText(e.d) << "}";
}

// Runs each test against both kinds of store named in the instantiation at the end.
class WorkingSet : public Store, public ::testing::WithParamInterface<EStorage> {
 protected:
  WorkingSet() : Store(GetParam()) {}
  // The set after a rebuild, in set order.
  std::vector<Entry> Items() {
    // Changes only mark the set, so without the refresh the list could show the state before the
    // last call.
    Set()->Refresh();
    std::vector<Entry> out;
    CXPointer<CXAGPItem> item;
    // GetAGPItem returns false for the first index past the end, which stops the loop.
    for (int i = 0; Set()->GetAGPItem(i, item); i++) {
      CXAGPBlobItem b(*item);
      out.push_back({item->GetKind(), item->GetLockType(), b.m_xAccount, b.m_xGroup, b.m_xPC});
    }
    return out;
  }
};

constexpr uint32_t kA = CXAGPItem::EKind_Account, kS = CXAGPItem::EKind_Group, kD = CXAGPItem::EKind_PC,
                   kN = CXAGPItem::EKind_GPC;

TEST_P(WorkingSet, ShareByNameOnlyFromTheSetUnlessCreating) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGroup> docs = Share(a, 2, "Docs");
  // The share exists in the root, but the set does not hold it yet, so a plain find by name
  // returns nothing even with the exact spelling two lines below.
  EXPECT_FALSE(Set()->GetGroupPtr_(a.get(), T("docs"), EAuto_Find));
  EXPECT_FALSE(Set()->GetGroupPtr_(a->GetGuid(), T("Docs"), EAuto_Find));
  // Creating first looks for a share of that name, so this returns the existing object and not a
  // second share.
  EXPECT_EQ(Set()->GetGroupPtr_(a.get(), T("Docs"), EAuto_Create).get(), docs.get());
  // Once in the set (locked), the case-insensitive name finds it without creating.
  Set()->SetLocked(docs.get(), true);
  EXPECT_EQ(Set()->GetGroupPtr_(a.get(), T("DOCS"), EAuto_Find).get(), docs.get());
  CXPointer<CXGroup> fresh = Set()->GetGroupPtr_(a.get(), T("Fresh"), EAuto_Create);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.get(), docs.get());
}

TEST_P(WorkingSet, DeviceLookupAutoLocksWithoutItsNodes) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGroup> g = Share(a, 2);
  CXPointer<CXPC> pc = Device(3);
  Node(g.get(), pc.get());
  ASSERT_EQ(Set()->GetPCPtr_(pc->GetGuid(), EAuto_Find).get(), pc.get());
  // The lookup alone gives bit 4 and pulls in nothing; the node, its share and the account stay
  // out.
  EXPECT_EQ(Items(), (std::vector<Entry>{{kD, 4, {}, {}, pc->GetGuid()}}));
}

TEST_P(WorkingSet, LockedDevicePullsInItsNodesSharesAndOwners) {
  CXPointer<CXAccount> a = Account(1), b = Account(4);
  CXPointer<CXGroup> g = Share(a, 2), h = Share(b, 5), unrelated = Share(a, 6);
  CXPointer<CXPC> pc = Device(3);
  Node(g.get(), pc.get());
  Node(h.get(), pc.get());
  ASSERT_TRUE(Set()->SetLocked(pc.get(), true));
  // The lock spreads from the device to its nodes, from there to their shares and on to the owning
  // accounts. It does not spread back down: account a is held with bit 1, yet its share 6 stays
  // out.
  EXPECT_EQ(Items(), (std::vector<Entry>{{kA, 1, a->GetGuid(), {}, {}},
                                         {kA, 1, b->GetGuid(), {}, {}},
                                         {kS, 1, a->GetGuid(), g->GetGroupGuid(), {}},
                                         {kS, 1, b->GetGuid(), h->GetGroupGuid(), {}},
                                         {kD, 3, {}, {}, pc->GetGuid()},
                                         {kN, 1, a->GetGuid(), g->GetGroupGuid(), pc->GetGuid()},
                                         {kN, 1, b->GetGuid(), h->GetGroupGuid(), pc->GetGuid()}}));
}

TEST_P(WorkingSet, LoggedInAccountPullsInItsSharesNotTheirNodes) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGroup> g = Share(a, 2), h = Share(a, 3);
  CXPointer<CXPC> pc = Device(4);
  Node(g.get(), pc.get());
  ASSERT_TRUE(Set()->SetLoggedIn(a.get(), true));
  // The account shows 9: 8 for the login plus 1 because the shares it pulled in hold their owner
  // in turn. The node of share 2 and its device are not followed.
  EXPECT_EQ(Items(), (std::vector<Entry>{{kA, 9, a->GetGuid(), {}, {}},
                                         {kS, 1, a->GetGuid(), g->GetGroupGuid(), {}},
                                         {kS, 1, a->GetGuid(), h->GetGroupGuid(), {}}}));
  // ClearAllLoggedIn: the next rebuild drops what was held only through it.
  Set()->ClearAllLoggedIn();
  EXPECT_TRUE(Set()->IsRebuildMarked());
  // Account and shares hold each other, but that does not keep them: without the login the rebuild
  // has nothing to start from, and all three go.
  EXPECT_EQ(Items(), std::vector<Entry>{});
}

TEST_P(WorkingSet, LoggedInByNameOrGuid) {
  CXPointer<CXAccount> a = Account(1, "Quin");
  CAssertProbe probe;
  // Logging out an account that does not exist succeeds silently, while logging one in fails and
  // asserts once per call.
  EXPECT_TRUE(Set()->SetLoggedIn(T("nobody"), false));
  EXPECT_TRUE(Set()->SetLoggedIn(G(9, 9), false));
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_FALSE(Set()->SetLoggedIn(T("nobody"), true));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_FALSE(Set()->SetLoggedIn(G(9, 9), true));
  EXPECT_EQ(probe.Count(), 2);
  // The password cache reaches the set of a root context through its agent.
  CISPwdAgent *agent = CISPwdCache::__Agent(Root());
  // The root's agent is the set itself, seen through its base class, so a login made through
  // either shows up in the same items.
  ASSERT_EQ(agent, static_cast<CISPwdAgent *>(Set()));
  EXPECT_TRUE(agent->SetLoggedIn(CStringW(L"Quin"), true));
  EXPECT_EQ(Items(), (std::vector<Entry>{{kA, 8, a->GetGuid(), {}, {}}}));
  EXPECT_TRUE(agent->SetLoggedIn(a->GetGuid(), false));
  EXPECT_EQ(Items(), std::vector<Entry>{});
}

TEST_P(WorkingSet, SortOrderByKindThenUnsignedGuidBytes) {
  // First bytes 0x80 and 0x01: unsigned, most significant first.
  CXPointer<CXAccount> hi = Account(0x80), lo = Account(0x01);
  // The share GUIDs run against the account GUIDs: 0x90 belongs to account 0x01 and 0x02 to
  // account 0x80. An order that compared shares before accounts would therefore fail.
  CXPointer<CXGroup> hiShare = Share(hi, 0x02), loShare = Share(lo, 0x90);
  CXPointer<CXPC> d1 = Device(0xF0), d2 = Device(0x10);
  Node(hiShare.get(), d1.get());
  Node(loShare.get(), d1.get());
  Node(loShare.get(), d2.get());
  Set()->SetLocked(d1.get(), true);
  Set()->SetLocked(d2.get(), true);
  std::vector<uint32_t> kinds;
  std::vector<std::string> keys;
  for (const Entry &e : Items()) {
    kinds.push_back(e.kind);
    keys.push_back(GuidText(e.a) + GuidText(e.g) + GuidText(e.d));
  }
  EXPECT_EQ(kinds, (std::vector<uint32_t>{kA, kA, kS, kS, kD, kD, kN, kN, kN}));
  const std::string Z = GuidText(CISGuidBase());
  // Objects were made with the high GUID first, so creation order cannot pass. Within a kind the
  // account is compared first, then the share, then the device: the nodes of account 0x01 come
  // first, and among them device 0x10 stands before 0xF0.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      GuidText(lo->GetGuid()) + Z + Z,
                      GuidText(hi->GetGuid()) + Z + Z,
                      GuidText(lo->GetGuid()) + GuidText(loShare->GetGroupGuid()) + Z,
                      GuidText(hi->GetGuid()) + GuidText(hiShare->GetGroupGuid()) + Z,
                      Z + Z + GuidText(d2->GetGuid()),
                      Z + Z + GuidText(d1->GetGuid()),
                      GuidText(lo->GetGuid()) + GuidText(loShare->GetGroupGuid()) + GuidText(d2->GetGuid()),
                      GuidText(lo->GetGuid()) + GuidText(loShare->GetGroupGuid()) + GuidText(d1->GetGuid()),
                      GuidText(hi->GetGuid()) + GuidText(hiShare->GetGroupGuid()) + GuidText(d1->GetGuid()),
                  }));
}

TEST_P(WorkingSet, ValidArrayOfAnEmptySet) {
  std::vector<CXPointer<CXAGPBlobItem>> out;
  // The outputs start with other values, so the checks prove that an empty set resets them.
  CISGuidBase sum = G(1, 1);
  int32_t seq = 77;
  Set()->__GetValidArray(out, sum, seq);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(sum.IsEmpty());
  EXPECT_EQ(seq, 0);
}

TEST_P(WorkingSet, ValidArraySumsWithoutCarryAndWrappingSequences) {
  // Low halves FF..FF and 1: the sum's low half is 0 and nothing carries into the high half.
  CISGuidBase ga, gd;
  // The high halves add up to 0x1102030405060709; a carry from the low halves would make the last
  // byte 0A.
  ga.SetLow(~0ULL);
  ga.SetHigh(0x0102030405060708ULL);
  gd.SetLow(1);
  gd.SetHigh(0x1000000000000001ULL);
  CXPointer<CXAccount> a = Root()->GetAccountPointer(ga, EAuto_Create, false);
  CXPointer<CXPC> pc = Root()->GetPCPointer(gd, EAuto_Create, false);
  const_cast<CXAccountData1 &>(a->GetData1()).m_nChangeCounter = INT_MAX;
  Set()->SetLocked(a.get(), true);
  Set()->SetLocked(pc.get(), true);
  // The device counts one more while it has unsaved changes: INT_MAX + 1 (+ 1) wraps.
  const struct {
    bool changed;
    int32_t sequences;
  } cases[] = {{false, INT_MIN}, {true, INT_MIN + 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.changed);
    if (c.changed) {
      // Picks whichever status the device does not have, so that a real change is recorded.
      pc->SetStatus(pc->GetStatus() == EStatus_Active ? EStatus_Suspended : EStatus_Active);
    } else {
      CISBlob written;  // writing the record takes the change into the counter
      pc->BlobFromStruct(written);
    }
    ASSERT_EQ((pc->GetDirtyFlags() & EDirtyFlag_Changed) != 0, c.changed);
    // The counter is set after the change or the write, because writing moves it. Both rounds then
    // start from 1.
    const_cast<CXPCData &>(pc->GetData()).m_nChangeCounter = 1;
    std::vector<CXPointer<CXAGPBlobItem>> out;
    CISGuidBase sum;
    int32_t seq = 0;
    Set()->__GetValidArray(out, sum, seq);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(sum.GetLow(), 0u);
    EXPECT_EQ(sum.GetHigh(), 0x1102030405060709ULL);
    // The total is INT_MAX + 1 = INT_MIN for the stored device, and one more while its change is
    // unsaved.
    EXPECT_EQ(seq, c.sequences);
  }
}

TEST_P(WorkingSet, ClearEmptiesAndMarks) {
  CXPointer<CXAccount> a = Account(1);
  Set()->SetLocked(a.get(), true);
  Set()->Refresh();
  EXPECT_FALSE(Set()->IsRebuildMarked());
  EXPECT_EQ(Set()->GetItemCount(), 1);
  // Clear takes effect at once: the count is 0 before a rebuild, and the mark asks for that
  // rebuild.
  Set()->Clear();
  EXPECT_TRUE(Set()->IsRebuildMarked());
  EXPECT_EQ(Set()->GetItemCount(), 0);
  CXPointer<CXAGPItem> item;
  EXPECT_FALSE(Set()->GetAGPItem(-1, item));
  EXPECT_FALSE(Set()->GetAGPItem(0, item));
}

INSTANTIATE_TEST_SUITE_P(Stores, WorkingSet, ::testing::Values(EStorage_Client, EStorage_Server),
                         [](const ::testing::TestParamInfo<EStorage> &i) {
                           // The returned text becomes part of the test name, so it must be unique
                           // for each value and free of spaces.
                           return i.param == EStorage_Server ? std::string("Server") : std::string("Client");
                         });

}  // namespace
