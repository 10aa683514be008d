// A membership merged from server answers on one thread while the sync thread reads it on another.
#include "xgpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "assertprobe.h"
#include "fakeclock.h"
#include "iscrit.h"
#include "isblob.h"
#include "xaccount.h"
#include "xgroup.h"
#include "xpc.h"
#include "xsharenodearray.h"
#include "xx.h"

namespace {

CISGuidBase G(uint8_t first, uint8_t last) {
  CISGuidBase g;
  g.GetBytes()[0] = first;
  g.GetBytes()[15] = last;
  return g;
}

std::string PathOf(int round) {
  char text[32];
  std::snprintf(text, sizeof text, "/share/round-%06d", round);
  return text;
}

std::string Utf8(const CLBText &text) {
  const UTF8 *p = text.BufferUTF8Const();
  return p != nullptr ? std::string(reinterpret_cast<const char *>(p)) : std::string();
}

// A context with an active account, share, device and the device's membership of the share.
struct ActiveMembership {
  CFakeClock clock;
  CXPointer<CXX> root;
  CXPointer<CXAccount> account;
  CXPointer<CXGroup> share;
  CXPointer<CXPC> device;
  CXPointer<CXGPC> member;

  ActiveMembership() {
    clock.SetTime(1700000000);
    root = CXPointer<CXX>(new CXX());
    account = root->GetAccountPointer(G(1, 0xAA), EAuto_Create, false);
    share = root->GetGroupPointer(account, G(2, 0xBB), EAuto_Create, false);
    share->SetSyncType_(ESyncType_Full);
    device = root->GetPCPointer(G(3, 0xCC), EAuto_Create, false);
    account->SetState(EStatus_Active);
    share->SetStatus(EStatus_Active);
    device->SetStatus(EStatus_Active);
    member = root->GetGPCPointer(share.get(), device.get(), EAuto_Create, false);
    member->SetStatus_(EStatus_Active);
  }
  ~ActiveMembership() {
    member->__ClearDirty();
    share->__ClearDirty();
    root->ReleaseAllObjectsInList();
  }
};

// Each answer carries a newer change with another folder and status; the reader sees one answer whole:
// the folder of a round (never a mix of two), and the merged state the last answer gave.
TEST(MembershipThreads, AnAnswerMergedBesideTheSyncThreadsReadsIsSeenWhole) {
  ActiveMembership m;
  CXX *root = m.root.get();
  CXGPC *member = m.member.get();
  member->SetSyncType(ESyncType_Full);
  member->SetSyncPath(CLBText(reinterpret_cast<const UTF8 *>(PathOf(0).c_str())));
  member->__ClearDirty();

  constexpr int kRounds = 400;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string path = Utf8(member->GetSyncPath());
      if (path.size() != PathOf(0).size() || path.compare(0, 13, "/share/round-") != 0) ++torn;
      member->GetSyncType();
      member->IsMaster();
      member->IsActive();
      CISBlob element;
      member->BlobFromStruct(element);
      ++reads;
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  // A bare context has no sync client for the node update each newer answer asks for: that check
  // alone is logged, once an answer.
  CAssertProbe quiet;
  for (int round = 1; round <= kRounds; ++round) {
    CXGPCData next = member->GetData();
    next.m_nChangeCounter++;
    next.m_i64ChangeTime++;
    std::memset(next.m_szSyncPath, 0, sizeof next.m_szSyncPath);
    const std::string path = PathOf(round);
    std::memcpy(next.m_szSyncPath, path.data(), path.size());
    next.m_ucStatus = uint8_t(round % 2 != 0 ? EStatus_Suspended : EStatus_Active);
    CISBlob answer;
    ASSERT_TRUE(next.BlobFromStruct(answer));
    answer.Restart();
    ASSERT_EQ(root->GetGPCPointer(answer, EDirty_Keep).get(), member);
  }
  done = true;
  reader.join();
  EXPECT_EQ(quiet.Count(), kRounds);
  EXPECT_TRUE(quiet.Saw("void CXShareNodeArray::DetectChangedInfo(const CXGPC *)"));
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(Utf8(member->GetSyncPath()), PathOf(kRounds));
  EXPECT_EQ(member->GetStatus(), EStatus_Active);
}

// The share nodes look records up in the table under their array's lock (a callback of a node's file
// asks for the share's key hash): a merged answer that changes a membership or a device must not take
// that lock under the table's, or two threads can hold one each. The thread sanitizer reports the order.
TEST(MembershipThreads, AChangedRecordIsToldToItsNodesWithoutTheTablesLockHeld) {
  for (const bool deviceAnswer : {false, true}) {
    ActiveMembership m;
    CXX *root = m.root.get();
    CXPC *device = m.device.get();
    CXGPC *member = m.member.get();
    member->__ClearDirty();

    std::thread node([&] {
      CISCrit lock(root->GetShareNodeArray()->GetLock());
      EXPECT_EQ(root->GetGPCPointer(G(1, 0xAA), G(2, 0xBB), G(3, 0xCC), EAuto_Find, false).get(), member);
    });
    node.join();
    CAssertProbe quiet;
    CISBlob answer;
    if (deviceAnswer) {
      CXPCData next = device->GetData();
      next.m_nChangeCounter++;
      next.m_i64ChangeTime++;
      EDirtyFlag flags = EDirtyFlag_None;
      ASSERT_TRUE(next.BlobFromStruct(answer, false, flags));
      answer.Restart();
      EXPECT_EQ(root->GetPCPointer(answer, EDirtyFlag(2)).get(), device);
    } else {
      CXGPCData next = member->GetData();
      next.m_nChangeCounter++;
      next.m_i64ChangeTime++;
      ASSERT_TRUE(next.BlobFromStruct(answer));
      answer.Restart();
      EXPECT_EQ(root->GetGPCPointer(answer, EDirty_Keep).get(), member);
    }
    // No sync client is bound to the bare context: the node array says so, and looked for the nodes.
    EXPECT_TRUE(quiet.Saw(deviceAnswer ? "void CXShareNodeArray::DetectChangedInfo(const CXPC *)"
                                       : "void CXShareNodeArray::DetectChangedInfo(const CXGPC *)"))
        << deviceAnswer;
  }
}

}  // namespace
