// The working set used by several threads beside the root context's own
// table users: the working-set lock is always taken before the table lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agptest_util.h"
#include "xagpblobitem.h"

using namespace agptest;

namespace {

class WorkingSetThreads : public Store {
 protected:
  WorkingSetThreads() : Store(EStorage_Server) {}
};

TEST_F(WorkingSetThreads, LookupsRebuildsAndTableUsersRunTogether) {
  CXPointer<CXAccount> a = Account(1, "quin");
  CXPointer<CXGroup> g = Share(a, 2, "Docs");
  CXPointer<CXPC> pc = Device(3);
  Node(g.get(), pc.get());
  const CISGuidBase ag = a->GetGuid(), gg = g->GetGroupGuid(), dg = pc->GetGuid();
  std::thread sets([&] {
    for (int i = 0; i < 200; i++) {
      Set()->SetLocked(pc.get(), (i & 1) == 0);
      Set()->SetLoggedIn(ag, (i & 2) == 0);
      Set()->Refresh();
      EXPECT_TRUE(Set()->GetAccountPtr_(ag, EAuto_Find));
      Set()->GetGPCPtr_(ag, gg, dg, EAuto_Find);
      std::vector<CXPointer<CXAGPBlobItem>> items;
      CISGuidBase sum;
      int32_t seq = 0;
      Set()->__GetValidArray(items, sum, seq);
    }
  });
  std::thread tables([&] {
    for (int i = 0; i < 200; i++) {
      {
        CISCrit lock(Root()->GetTableCrit());
        Root()->GetAccountPointer(ag, EAuto_Find, true);
        a->FlushAccountItem();
      }
      std::vector<CXPointer<CXGroup>> shares;
      Root()->GetGroupArray(shares, a.get());
      std::vector<CXPointer<CXGPC>> nodes;
      Root()->GetGPCArray(nodes, pc.get());
    }
  });
  std::thread clears([&] {
    for (int i = 0; i < 50; i++) {
      Set()->Clear();
      Set()->MarkForRebuild();
      Set()->SetAutoLocked(pc.get(), true);
    }
  });
  sets.join();
  tables.join();
  clears.join();
  Set()->SetLocked(pc.get(), true);
  Set()->Refresh();
  EXPECT_GE(Set()->GetItemCount(), 4);
}

// A device that a directory command changes and stores while other sessions list the set and answer hellos
// with its record: the listed sequence (change counter plus one for an unstored change) never goes back,
// and every stored change raises the counter by one.
TEST_F(WorkingSetThreads, ADeviceChangedAndStoredWhileTheSetIsListedNeverListsAnOlderSequence) {
  CXPointer<CXPC> pc = Device(3);
  const CISGuidBase dg = pc->GetGuid();
  Set()->SetLocked(pc.get(), true);
  const int32_t first = pc->GetData().m_nChangeCounter;
  const int changes = 300;
  std::atomic<bool> done{false};
  auto listed = [&] {
    std::vector<CXPointer<CXAGPBlobItem>> items;
    CISGuidBase sum;
    int32_t seq = 0;
    Set()->__GetValidArray(items, sum, seq);
    for (const auto &i : items)
      if (i->m_xPC == dg && i->m_xAccount.IsEmpty()) return i->m_nSequence;
    ADD_FAILURE() << "the locked device is not listed";
    return int32_t(0);
  };
  std::thread lister([&] {
    int32_t last = first;
    while (!done.load()) {
      const int32_t seq = listed();
      EXPECT_GE(seq, last);
      last = seq;
    }
  });
  // The server's hello answer writes the device's record element as it is.
  std::thread answers([&] {
    while (!done.load()) {
      CISBlob blob;
      EXPECT_TRUE(pc->BlobFromStruct(blob));
    }
  });
  for (int i = 0; i < changes; i++) {
    pc->SetStatus((i & 1) == 0 ? EStatus_Suspended : EStatus_Active);
    if ((i & 3) == 3) {
      Root()->FlushAllPC(false);
    } else {
      CISCrit lock(Root()->GetTableCrit());
      pc->FlushItem(true);
    }
  }
  done = true;
  lister.join();
  answers.join();
  EXPECT_EQ(pc->GetData().m_nChangeCounter, first + changes);
  EXPECT_EQ(listed(), first + changes);
}

}  // namespace
