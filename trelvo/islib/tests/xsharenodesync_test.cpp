// The server's walk over a device node's list and its share's list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assertprobe.h"
#include "logsink.h"
#include "sharenode_util.h"
#include "xsharenode.h"
#include "xsharenodefile.h"

using sharenodetest::CNodeStore;
using sharenodetest::Text;

namespace {

CISHashAndSize Hash(uint8_t seed) {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(seed * 13 + i * 3 + 2);
  CISHashAndSize h;
  h.SetBytes(b);
  return h;
}

// A server store's device node and share list.
class CWalk {
 public:
  explicit CWalk(ESyncType type = ESyncType_Full) : m_xStore(EStorage_Server, 4, 4, type) {
    m_xStore.AddShareKey(5);
    m_pDevice = m_xStore.DeviceNode();
    m_pCenter = m_xStore.ShareWideNode();
    m_pCenter->__SetVersionSequence(8);
    m_xStore.m_pStatus->__SetConnectedStatus(true);
  }
  // A file of the node: number, base, flags (valid, hashed, not in the store unless given), content.
  CXPointer<CXShareNodeFile> File(CXShareNode *node, const std::string &name, int64_t id, int64_t base,
                                  uint32_t flags = 0x105, uint8_t seed = 1) {
    CXPointer<CXShareNodeFile> f = node->__FindFile(Text(name), true);
    CXShareNodeItem &item = f->GetBackupItem();
    item.m_i64ID = id;
    item.m_i64RefersToID = base;
    item.m_xChangedByGuid = m_pDevice->GetNodeGuid();
    item.m_uFlags = flags;
    if ((flags & EnFl_FileIsDeleted) == 0) {
      item.m_xHash = Hash(seed);
      item.m_i64Size = 50 + seed;
    }
    item.m_uAttrib = 0x20;
    if (node == m_pCenter) f->SetFileNameId(m_pCenter->GetNextFilenameId(), false);
    return f;
  }
  CXPointer<CXShareNodeFile> Find(CXShareNode *node, const std::string &name) {
    return node->__FindFile(Text(name), false);
  }

  CNodeStore m_xStore;
  CXShareNode *m_pDevice;
  CXShareNode *m_pCenter;
};

TEST(ServerWalk, ANewFileOfTheDeviceBecomesTheSharesNextVersion) {
  CWalk w;
  w.File(w.m_pDevice, "new.txt", 0, 0, 0x105, 3);
  CLogSink log;
  bool other = false;
  EXPECT_TRUE(w.m_pCenter->__SyncWithOneNode(w.m_pDevice, nullptr, other, ESyncType_Full, true, true));
  EXPECT_TRUE(other);
  CXPointer<CXShareNodeFile> c = w.Find(w.m_pCenter, "new.txt");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetBackupItem().m_i64ID, 9);
  EXPECT_EQ(c->GetBackupItem().m_xHash, Hash(3));
  char guid[40];
  w.m_pDevice->GetNodeGuid().GuidToString(guid, 40);
  EXPECT_TRUE(log.Logged(4, std::string("S: synchronizing with PC Node    ") + guid + "\n"));
  // Through the device node's own call: the share's list comes from the array.
  CWalk again;
  again.File(again.m_pDevice, "new.txt", 0, 0, 0x105, 3);
  EXPECT_TRUE(again.m_pDevice->SyncOnServer(nullptr));
  ASSERT_TRUE(again.Find(again.m_pCenter, "new.txt"));
  EXPECT_EQ(again.Find(again.m_pCenter, "new.txt")->GetBackupItem().m_i64ID, 9);
}

TEST(ServerWalk, AShareFileTheDeviceLacksIsToBeFetchedUnlessItIsDeleted) {
  CWalk w;
  w.File(w.m_pCenter, "kept.txt", 5, 4, 0x105, 2);
  w.File(w.m_pCenter, "gone.txt", 6, 5, 0x141);
  bool other = false;
  EXPECT_TRUE(w.m_pDevice->SyncOnServer(nullptr));
  EXPECT_FALSE(other);
  EXPECT_FALSE(w.Find(w.m_pDevice, "gone.txt"));
  CXPointer<CXShareNodeFile> d = w.Find(w.m_pDevice, "kept.txt");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetRestoreItem().m_i64ID, 5);
  EXPECT_TRUE(d->GetRestoreItem().IsMustRestore());
  EXPECT_EQ(w.m_pDevice->GetFileCount(), 1);
}

TEST(ServerWalk, ASlaveOfABroadcastShareIsNeverAskedToUpload) {
  CWalk w(ESyncType_Broadcast);
  w.m_xStore.m_pMember->SetMasterSlave(false, true);
  w.File(w.m_pDevice, "mine.txt", 0, 0, 0x105, 4);
  w.m_pDevice->SyncOnServer(nullptr);
  CXPointer<CXShareNodeFile> c = w.Find(w.m_pCenter, "mine.txt");
  EXPECT_TRUE(!c || !c->GetBackupItem().IsValid());
  EXPECT_FALSE(w.Find(w.m_pDevice, "mine.txt")->GetBackupItem().IsMustBackup());
}

// The share record already reports an invalid type and answers Full.
TEST(ServerWalk, AShareWithAnInvalidSyncTypeIsReportedAndSynchronisedAsFull) {
  CWalk w(ESyncType_NotUsed);
  w.File(w.m_pDevice, "a.txt", 0, 0, 0x105, 4);
  CAssertProbe probe;
  w.m_pDevice->SyncOnServer(nullptr);
  EXPECT_TRUE(probe.Saw("ESyncType CXGroup::GetSyncType_() const"));
  EXPECT_EQ(w.m_pDevice->GetNodeSyncType(), ESyncType_Full);
}

// A skipped entry on one side must not pair the other side's entries with the wrong names.
TEST(ServerWalk, ASkippedEntryLeavesTheListsPairedByName) {
  CWalk w;
  w.File(w.m_pCenter, "a.txt", 4, 3, 0x141);  // deleted at the share, never on the device: skipped
  w.File(w.m_pCenter, "b.txt", 5, 4, 0x105, 2);
  w.File(w.m_pDevice, "b.txt", 5, 4, 0x105, 2);  // the share's version
  w.File(w.m_pDevice, "c.txt", 0, 0, 0x105, 6);  // new on the device
  bool other = false;
  w.m_pCenter->__SyncWithOneNode(w.m_pDevice, nullptr, other, ESyncType_Full, true, true);
  EXPECT_TRUE(other);
  // b.txt is in step: nothing to fetch.
  EXPECT_FALSE(w.Find(w.m_pDevice, "b.txt")->GetRestoreItem().IsValid());
  // c.txt reached the share.
  CXPointer<CXShareNodeFile> c = w.Find(w.m_pCenter, "c.txt");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetBackupItem().m_i64ID, 9);
  EXPECT_FALSE(w.Find(w.m_pDevice, "a.txt"));
}

}  // namespace
