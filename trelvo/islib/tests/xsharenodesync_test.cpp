// The server's walk over a device node's list and its share's list.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "logsink.h"
#include "sharenode_util.h"
#include "xsharenode.h"
#include "xsharenodecallbacks.h"
#include "xsettings.h"
#include "xsharenodefile.h"
#include "xx.h"

using sharenodetest::CNodeStore;
using sharenodetest::Text;

namespace {

// Distinct contents for distinct seeds.
CISHashAndSize Hash(int seed) {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(seed * 13 + i * 3 + 2);
  b[0] = uint8_t(b[0] ^ (seed >> 8));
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
                                  uint32_t flags = 0x105, int seed = 1) {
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
  // Another member device of the share with its node; a connection sequence of 0 leaves it unconnected.
  CXShareNode *OtherDevice(uint8_t n, int sequence) {
    CXPointer<CXPC> pc = m_xStore.m_xStore.Device(n);
    CXPointer<CXGPC> member = m_xStore.m_xStore.Active(m_xStore.m_pAccount, m_xStore.m_pShare, pc);
    CXShareNode *node =
        m_xStore.m_xArray.Add(CXShareNode::NewObject(&m_xStore.m_xArray, member.get(), m_xStore.m_pStatus.get()));
    if (sequence != 0) node->SetConnectionSequence(sequence);
    return node;
  }
  // Runs the device node's walk as a request does: its pushes go out when the request's callbacks end.
  bool Request() {
    CXShareNodeCallbacks callbacks(&m_xStore.m_xArray, nullptr, nullptr);
    return m_pDevice->SyncOnServer(nullptr);
  }
  std::vector<CISGuidBase> PushedTo() {
    std::vector<CISGuidBase> out;
    for (const auto &push : m_xStore.m_xArray.m_vPushes) out.push_back(push.second);
    return out;
  }
  bool IsToFetch(CXShareNode *node, const std::string &name, int64_t id) {
    CXPointer<CXShareNodeFile> f = Find(node, name);
    return f && f->GetRestoreItem().m_i64ID == id && f->GetRestoreItem().IsMustRestore();
  }
  CXPointer<CXShareNodeFile> Find(CXShareNode *node, const std::string &name) {
    return node->__FindFile(Text(name), false);
  }
  // The node's device sends a list with one new file of its own; the server reads it and walks as it does for
  // a received list, its pushes going out when the request's callbacks end.
  void ReceiveList(CXShareNode *node, const std::string &name, uint8_t seed) {
    CXShareNodeCallbacks callbacks(&m_xStore.m_xArray, nullptr, nullptr);
    TakeList(node, name, seed);
  }
  // The same list read and walked, with no push.
  void TakeList(CXShareNode *node, const std::string &name, uint8_t seed) {
    CXParams list(1024, 1024);
    list.AddParam(Text(name));
    CXShareNodeItem item(true);
    item.m_uFlags = EnFl_ValidEntry | EnFl_HashDone;
    item.m_xHash = Hash(seed);
    item.m_i64Size = 50 + seed;
    item.m_uAttrib = 0x20;
    item.m_xChangedByGuid = node->GetNodeGuid();
    ASSERT_TRUE(item.BlobFromStruct(nullptr, list, EParamTag_ClientValidNodelist));
    list.AddTag(EParamTag_End);
    CXParams in;
    in.SetBuffGet(list.GetWriteBuffer(), list.GetWritePos());
    ASSERT_TRUE(node->StructFromBlob(in, EParamTag_ClientValidNodelist, 1));
    node->SyncChangesOnServer(nullptr);
  }
  // What a walk of every file of the node writes for its device, as a push carries it; empty when nothing.
  // The node's and its files' marks are then cleared as a push clears them.
  std::vector<uint8_t> WalkEveryFileForItsDevice(CXShareNode *node) {
    CXParams s(1024, 1024);
    s.AddTag(EParamTag_PushedMessage_ShareNodeSync);
    s.AddTag(EParamTag_ServerWantedListChanges);
    s.AddParam(node->GetConnectionSequence());
    const int mark = s.GetWritePos();
    std::vector<CXPointer<CXShareNodeFile>> files;
    node->CloneFileArray(files);
    for (const CXPointer<CXShareNodeFile> &f : files) f->BlobFromStruct(s, EParamTag_ServerWantedListChanges);
    node->ClearMustSendChangesToClient();
    if (s.GetWritePos() == mark) return {};
    s.AddTag(EParamTag_End);
    s.AddTag(EParamTag_End);
    return std::vector<uint8_t>(s.GetWriteBuffer(), s.GetWriteBuffer() + s.GetWritePos());
  }
  std::vector<uint8_t> PushTo(CXShareNode *node) {
    for (const auto &push : m_xStore.m_xArray.m_vPushes)
      if (push.second == node->GetNodeGuid()) return push.first;
    return {};
  }
  // A share of files in step on the device and another device; both nodes walked once.
  CXShareNode *InStep(const std::vector<std::string> &names) {
    m_pDevice->SetConnectionSequence(20);
    CXShareNode *other = OtherDevice(4, 21);
    int seed = 10;
    for (const std::string &name : names) {
      const int id = File(m_pCenter, name, 5, 4, 0x185, seed)->GetFileNameId();
      for (CXShareNode *node : {m_pDevice, other}) File(node, name, 5, 4, 0x185, seed)->SetFileNameId(id, false);
      ++seed;
    }
    Request();
    other->SyncOnServer(nullptr);
    m_xStore.m_xArray.m_vPushes.clear();
    return other;
  }
  // The node saved and loaded again from its list file, in place of the one in memory.
  CXShareNode *Reloaded(CXShareNode *node, uint8_t device) {
    EXPECT_TRUE(node->Flush());
    std::vector<CXPointer<CXShareNode>> &nodes = m_xStore.m_xArray.m_vNodes;
    CXShareNode *again = device == 0 ? m_xStore.DeviceNode() : OtherDevice(device, node->GetConnectionSequence());
    if (device == 0) again->SetConnectionSequence(node->GetConnectionSequence());
    EXPECT_TRUE(again->Load(false));
    const auto at =
        std::find_if(nodes.begin(), nodes.end(), [&](const CXPointer<CXShareNode> &n) { return n.get() == node; });
    if (at != nodes.end()) {
      CXPointer<CXShareNode> ended = *at;
      nodes.erase(at);
      sharenodetest::ReleaseNode(ended.get());
    }
    return again;
  }
  // The share's record of the path gets a new version (a deletion of it) without any walk seeing the change.
  void ChangeBehindTheWalk(const std::string &name) {
    CXShareNodeItem &c = Find(m_pCenter, name)->GetBackupItem();
    c.m_i64ID = 7;
    c.m_i64RefersToID = 5;
    c.m_uFlags = 0x1C5;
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

TEST(ServerWalk, AShareChangeReachesEveryOtherDeviceAndIsPushedToThoseWithAConnection) {
  CWalk w;
  w.m_pDevice->SetConnectionSequence(20);
  CXShareNode *connected = w.OtherDevice(4, 21);
  CXShareNode *unconnected = w.OtherDevice(5, 0);
  w.File(w.m_pDevice, "new.txt", 0, 0, 0x105, 3);
  CAssertProbe probe;
  EXPECT_TRUE(w.Request());
  ASSERT_TRUE(w.Find(w.m_pCenter, "new.txt"));
  EXPECT_EQ(w.Find(w.m_pCenter, "new.txt")->GetBackupItem().m_i64ID, 9);
  for (CXShareNode *other : {connected, unconnected}) EXPECT_TRUE(w.IsToFetch(other, "new.txt", 9));
  // The unconnected node is reported and left out; the connected one gets one message of its changes.
  EXPECT_TRUE(probe.Saw("bool CXShareNode::BroadcastToClient(CXParams &)"));
  const std::vector<CISGuidBase> to = w.PushedTo();
  EXPECT_EQ(std::count(to.begin(), to.end(), connected->GetNodeGuid()), 1);
  EXPECT_EQ(std::count(to.begin(), to.end(), unconnected->GetNodeGuid()), 0);
  for (const auto &push : w.m_xStore.m_xArray.m_vPushes) {
    if (!(push.second == connected->GetNodeGuid())) continue;
    CXParams in;
    in.SetBuffGet(push.first.data(), int(push.first.size()));
    EXPECT_EQ(in.GetTag(), EParamTag_PushedMessage_ShareNodeSync);
    EXPECT_EQ(in.GetTag(), EParamTag_ServerWantedListChanges);
    int sequence = 0;
    EXPECT_TRUE(in.GetParam(sequence));
    EXPECT_EQ(sequence, 21);
    CXParams end;
    end.AddTag(EParamTag_End);
    ASSERT_GE(push.first.size(), 11u);
    EXPECT_TRUE(std::equal(end.GetWriteBuffer(), end.GetWriteBuffer() + end.GetWritePos(),
                           push.first.end() - std::ptrdiff_t(end.GetWritePos())));
  }
}

TEST(ServerWalk, ADeviceInStepWithItsShareChangesNothingAndPushesNothing) {
  CWalk w;
  w.m_pDevice->SetConnectionSequence(20);
  CXShareNode *other = w.OtherDevice(4, 21);
  const int id = w.File(w.m_pCenter, "same.txt", 5, 4, 0x105, 2)->GetFileNameId();
  for (CXShareNode *node : {w.m_pDevice, other}) w.File(node, "same.txt", 5, 4, 0x105, 2)->SetFileNameId(id, false);
  // The first request tells both devices of their freshly made entries; the next one has nothing to tell.
  w.Request();
  w.m_xStore.m_xArray.m_vPushes.clear();
  EXPECT_FALSE(w.Request());
  EXPECT_FALSE(w.Find(other, "same.txt")->GetRestoreItem().IsValid());
  EXPECT_TRUE(w.m_xStore.m_xArray.m_vPushes.empty());
}

// A second device with its own new file changes the share's list again during the pass over the other
// devices, as two devices with new files do in a normal run: no internal check, and the devices already
// passed do not learn of that file in this request.
TEST(ServerWalk, AShareChangeDuringThePassOverOtherDevicesNeedsNoSecondPassAndNoCheck) {
  CWalk w;
  CXShareNode *before = w.OtherDevice(4, 0);
  CXShareNode *second = w.OtherDevice(5, 0);
  w.File(w.m_pDevice, "first.txt", 0, 0, 0x105, 3);
  w.File(second, "second.txt", 0, 0, 0x105, 7);
  CAssertProbe probe;
  EXPECT_TRUE(w.m_pDevice->SyncOnServer(nullptr));
  EXPECT_FALSE(probe.Saw("bool CXShareNode::__SyncWithAllOtherNodes(CXShareNode *, CISSyncServer *, ESyncType)"));
  ASSERT_TRUE(w.Find(w.m_pCenter, "second.txt"));
  EXPECT_EQ(w.Find(w.m_pCenter, "second.txt")->GetBackupItem().m_i64ID, 10);
  EXPECT_TRUE(w.IsToFetch(before, "first.txt", 9));
  EXPECT_TRUE(w.IsToFetch(second, "first.txt", 9));
  EXPECT_FALSE(w.Find(before, "second.txt"));
  EXPECT_FALSE(w.Find(w.m_pDevice, "second.txt"));
}

// The wanted version of a file a device has not reported yet (it is fetching it, or has fetched it without
// saying so) stays in the device's saved list. After a restart the server still knows of the path on that
// device: the version to fetch is told again, a deletion made before or after the stop reaches the device, and
// the device's file keeps a version to have. A file the device has reported is saved with its own version only.
TEST(ServerWalk, AVersionTheDeviceIsToFetchOutlivesARestartAndADeletionReachesIt) {
  enum EDeletion { eNone, eBeforeTheStop, eWhileDown };
  for (EDeletion deletion : {eNone, eBeforeTheStop, eWhileDown}) {
    SCOPED_TRACE(deletion == eNone            ? "not deleted"
                 : deletion == eBeforeTheStop ? "deleted before the stop"
                                              : "deleted while the server was down");
    CWalk w;
    CXPointer<CXShareNodeFile> moved = w.File(w.m_pCenter, "moved.txt", 5, 4, 0x185, 2);
    const int heldId = w.File(w.m_pCenter, "held.txt", 6, 0, 0x185, 3)->GetFileNameId();
    w.File(w.m_pDevice, "held.txt", 6, 0, 0x185, 3)->SetFileNameId(heldId, false);
    w.m_pDevice->SetConnectionSequence(20);
    // Another device moved the file away: the share's record becomes a deletion of version 5.
    const auto deleteAtTheShare = [&] {
      CXShareNodeItem &c = moved->GetBackupItem();
      c.m_i64ID = 7;
      c.m_i64RefersToID = 5;
      c.m_uFlags = 0x145;
    };
    CAssertProbe probe;
    w.Request();
    ASSERT_TRUE(w.IsToFetch(w.m_pDevice, "moved.txt", 5));
    if (deletion == eBeforeTheStop) {
      deleteAtTheShare();
      w.Request();
      ASSERT_TRUE(w.IsToFetch(w.m_pDevice, "moved.txt", 7));
    }
    EXPECT_TRUE(w.m_pDevice->IsDirty());
    ASSERT_TRUE(w.m_pDevice->Flush());

    // The server starts again: the device's node comes from its saved list.
    CXShareNode *again = w.m_xStore.DeviceNode();
    ASSERT_TRUE(again->Load(false));
    CXPointer<CXShareNodeFile> wanted = w.Find(again, "moved.txt");
    ASSERT_TRUE(wanted);
    EXPECT_FALSE(wanted->GetBackupItem().IsValid());
    EXPECT_EQ(wanted->GetRestoreItem().m_i64ID, deletion == eBeforeTheStop ? 7 : 5);
    EXPECT_TRUE(wanted->GetRestoreItem().IsMustRestore());
    EXPECT_EQ(wanted->GetFileNameId(), moved->GetFileNameId());
    CXPointer<CXShareNodeFile> held = w.Find(again, "held.txt");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->GetBackupItem().m_i64ID, 6);
    EXPECT_FALSE(held->GetRestoreItem().IsValid());

    if (deletion == eWhileDown) deleteAtTheShare();
    again->SyncOnServer(nullptr);
    const bool deleted = deletion != eNone;
    const CXShareNodeItem &r = wanted->GetRestoreItem();
    EXPECT_EQ(r.m_i64ID, deleted ? 7 : 5);
    EXPECT_EQ(r.IsDeleted(), deleted);
    EXPECT_TRUE(r.IsMustRestore());

    // The device's known list carries the wanted version, which the device's own node takes.
    CXParams out;
    ASSERT_TRUE(again->BlobFromStruct(out, EParamTag_LastServerKnownList, nullptr));
    CXParams in;
    int count = 0;
    ASSERT_TRUE(sharenodetest::ReadListHeader(in, out, EParamTag_LastServerKnownList, count));
    CNodeStore device(EStorage_Client);
    CXShareNode *own = device.DeviceNode();
    ASSERT_TRUE(own->StructFromBlob(in, EParamTag_LastServerKnownList, count));
    CXPointer<CXShareNodeFile> told = own->__FindFile(Text("moved.txt"), false);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->GetRestoreItem().m_i64ID, deleted ? 7 : 5);
    EXPECT_EQ(told->GetRestoreItem().IsDeleted(), deleted);
    // A later walk keeps what the device is to have.
    again->SyncOnServer(nullptr);
    EXPECT_EQ(wanted->GetRestoreItem().m_i64ID, deleted ? 7 : 5);
    EXPECT_EQ(probe.Count(), 0);
  }
}

// A device reported a folder, another device removed it and this device was told the deletion, and the device's
// node was then saved and loaded again (its connection ended, or the server stopped) before it reported the
// deletion. The reloaded node still holds the told deletion, and the folder the device then lists without a
// number (its own record of it was lost) takes the deleted version's number instead of coming back as new. That
// number, too, outlives a save and a load that come before the device answers with it.
TEST(ServerWalk, ADeletionToldOfAReportedFolderOutlivesTheNodesReloadAndReachesItsUnnumberedFolder) {
  CWalk w;
  const auto asFolder = [](CXPointer<CXShareNodeFile> f) {
    CXShareNodeItem &item = f->GetBackupItem();
    item.m_uAttrib = 0x10;
    item.m_xHash = CISHashAndSize::ms_xEmptyHash;
    item.m_i64Size = 0;
    return f;
  };
  CXPointer<CXShareNodeFile> gone = asFolder(w.File(w.m_pCenter, "gone", 5, 4, 0x185));
  asFolder(w.File(w.m_pDevice, "gone", 5, 4, 0x185))->SetFileNameId(gone->GetFileNameId(), false);
  w.m_pDevice->SetConnectionSequence(20);
  CAssertProbe probe;
  w.Request();
  ASSERT_FALSE(w.Find(w.m_pDevice, "gone")->GetRestoreItem().IsValid());
  // Another device removed the folder: the share's record becomes a deletion of version 5, told to this device.
  CXShareNodeItem &c = gone->GetBackupItem();
  c.m_i64ID = 7;
  c.m_i64RefersToID = 5;
  c.m_uFlags = 0x145;
  c.m_xChangedByGuid = w.OtherDevice(2, 0)->GetNodeGuid();
  w.Request();
  ASSERT_TRUE(w.IsToFetch(w.m_pDevice, "gone", 7));
  // The node saved and loaded again: the folder's records there are the device's reported number and the
  // version it is to have.
  const auto reload = [&](CXShareNode *node, int64_t reported, int64_t wanted, bool wantedDeleted) {
    EXPECT_TRUE(node->IsDirty());
    EXPECT_TRUE(node->Flush());
    CXShareNode *loaded = w.m_xStore.DeviceNode();
    EXPECT_TRUE(loaded->Load(false));
    loaded->SetConnectionSequence(20);
    CXPointer<CXShareNodeFile> f = w.Find(loaded, "gone");
    if (!f) return f;
    EXPECT_EQ(f->GetBackupItem().m_i64ID, reported);
    EXPECT_FALSE(f->GetBackupItem().IsDeleted());
    EXPECT_EQ(f->GetRestoreItem().m_i64ID, wanted);
    EXPECT_EQ(f->GetRestoreItem().IsDeleted(), wantedDeleted);
    return f;
  };
  CXPointer<CXShareNodeFile> told = reload(w.m_pDevice, 5, 7, true);
  ASSERT_TRUE(told);

  // The device lists the folder without a number.
  CXShareNodeItem &d = told->GetBackupItem();
  d.m_i64ID = d.m_i64RefersToID = 0;
  d.m_uFlags = 0x105;
  told->GetShareNode()->SyncOnServer(nullptr);
  // The share keeps its deletion, and the device is told the deleted version's number ...
  EXPECT_EQ(c.m_i64ID, 7);
  EXPECT_TRUE(c.IsDeleted());
  EXPECT_EQ(told->GetRestoreItem().m_i64ID, 5);
  // ... which it still is after a save and a load before it answers, while it lists the folder without a number ...
  CXPointer<CXShareNodeFile> numbered = reload(told->GetShareNode(), 0, 5, false);
  ASSERT_TRUE(numbered);
  numbered->GetShareNode()->SyncOnServer(nullptr);
  EXPECT_EQ(c.m_i64ID, 7);
  EXPECT_TRUE(c.IsDeleted());
  EXPECT_EQ(numbered->GetRestoreItem().m_i64ID, 5);
  // ... and, once it has taken that number, the deletion.
  numbered->GetBackupItem().m_i64ID = 5;
  numbered->GetShareNode()->SyncOnServer(nullptr);
  EXPECT_EQ(c.m_i64ID, 7);
  EXPECT_EQ(numbered->GetRestoreItem().m_i64ID, 7);
  EXPECT_TRUE(numbered->GetRestoreItem().IsDeleted());
  EXPECT_EQ(probe.Count(), 0);
}

// A received list of one new file: the walk after it visits that path only, the share takes the file, the other
// device learns of it and is pushed. A record of another path changed behind the walks' back (no received list,
// no content reaching the store) is left to the next walk of every file, here the other device's own request.
TEST(ServerWalk, AReceivedListOfOneFileIsWalkedForThatFileAndReachesTheOtherDevice) {
  CWalk w;
  CXShareNode *other = w.InStep({"a.txt", "b.txt", "c.txt"});
  w.ChangeBehindTheWalk("b.txt");
  CAssertProbe probe;
  w.ReceiveList(w.m_pDevice, "new.txt", 3);
  ASSERT_TRUE(w.Find(w.m_pCenter, "new.txt"));
  EXPECT_EQ(w.Find(w.m_pCenter, "new.txt")->GetBackupItem().m_i64ID, 9);
  EXPECT_TRUE(w.IsToFetch(other, "new.txt", 9));
  const std::vector<CISGuidBase> to = w.PushedTo();
  EXPECT_EQ(std::count(to.begin(), to.end(), other->GetNodeGuid()), 1);
  for (CXShareNode *node : {w.m_pDevice, other}) EXPECT_FALSE(w.IsToFetch(node, "b.txt", 7));

  // A second list of the same device: the new file is in step, and only the other new one travels.
  w.m_xStore.m_xArray.m_vPushes.clear();
  w.ReceiveList(w.m_pDevice, "next.txt", 4);
  EXPECT_TRUE(w.IsToFetch(other, "next.txt", 10));
  EXPECT_EQ(w.Find(other, "new.txt")->GetRestoreItem().m_i64ID, 9);

  other->SyncOnServer(nullptr);
  EXPECT_TRUE(w.IsToFetch(other, "b.txt", 7));
  EXPECT_EQ(probe.Count(), 0);
}

// Where a node's changes are not known, its walk visits every file: a node loaded from its list file (a restart,
// or its connection ended and it was loaded again), as the receiving device or as another device of the share, and
// a device walked last with another sync type.
TEST(ServerWalk, ANodeWhoseChangesAreNotKnownIsWalkedForEveryFileAfterAReceivedList) {
  enum ECase { eSenderLoaded, eOtherLoaded, eOtherWalkedAsAnotherType, eNothing };
  for (ECase which : {eSenderLoaded, eOtherLoaded, eOtherWalkedAsAnotherType, eNothing}) {
    SCOPED_TRACE(int(which));
    CWalk w;
    CXShareNode *other = w.InStep({"a.txt", "b.txt"});
    if (which == eSenderLoaded) w.m_pDevice = w.Reloaded(w.m_pDevice, 0);
    if (which == eOtherLoaded) other = w.Reloaded(other, 4);
    if (which == eOtherWalkedAsAnotherType) {
      bool changed = false;
      w.m_pCenter->__SyncWithOneNode(other, nullptr, changed, ESyncType_NewChanged, true, true);
    }
    w.ChangeBehindTheWalk("b.txt");
    CAssertProbe probe;
    w.ReceiveList(w.m_pDevice, "new.txt", 3);
    EXPECT_TRUE(w.IsToFetch(other, "new.txt", 9));
    EXPECT_EQ(w.IsToFetch(w.m_pDevice, "b.txt", 7), which == eSenderLoaded);
    EXPECT_EQ(w.IsToFetch(other, "b.txt", 7), which == eOtherLoaded || which == eOtherWalkedAsAnotherType);
    EXPECT_EQ(probe.Count(), 0);
  }
}

// A push after a few changes carries, byte for byte and in the same order, the records a walk of every file of
// the node writes: two servers, one after the other, take the same lists, one pushing as a request does, the
// other walking every file of each node in place of its push. The device nodes are as they are after a first
// push, or loaded from their list files; the changes are new files, a new version of a file, a share change
// behind the walks' back that the other device's own walk finds, and a file the device is told only by name.
// In a share of many files, a change of more files than a push's set holds between two pushes comes first.
enum class ENodes { ePushedBefore, eLoaded, eManyChanged };

std::vector<std::vector<uint8_t>> ToldAfterChanges(bool push, ENodes nodes) {
  CWalk w;
  // Without version files no record takes the clock's time, and the two servers' records can be compared. The
  // setting is the process's: it is set back when the run ends.
  struct CNoVersionFiles {
    explicit CNoVersionFiles(CXSettings *s) : m_pSettings(s) {
      EXPECT_TRUE(s->SetParameterValue(Text("CREATELISTVERSIONFILES=0"), false));
    }
    ~CNoVersionFiles() { m_pSettings->SetParameterValue(Text("CREATELISTVERSIONFILES=1"), false); }
    CXSettings *m_pSettings;
  } noVersionFiles(w.m_xStore.m_xStore.Root()->GetSettings());
  std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt"};
  std::vector<std::string> many;
  if (nodes == ENodes::eManyChanged)
    for (int i = 0; i < 2100; ++i) many.push_back("m" + std::to_string(1000 + i) + ".txt");
  names.insert(names.end(), many.begin(), many.end());
  CXShareNode *other = w.InStep(names);
  if (nodes == ENodes::eLoaded) {
    w.m_pDevice = w.Reloaded(w.m_pDevice, 0);
    other = w.Reloaded(other, 4);
  }
  std::vector<std::vector<uint8_t>> told;
  const auto step = [&](const std::function<void()> &change) {
    w.m_xStore.m_xArray.m_vPushes.clear();
    if (push) {
      CXShareNodeCallbacks callbacks(&w.m_xStore.m_xArray, nullptr, nullptr);
      change();
    } else {
      change();
    }
    for (CXShareNode *node : {w.m_pDevice, other})
      told.push_back(push ? w.PushTo(node) : w.WalkEveryFileForItsDevice(node));
  };
  if (!many.empty())
    step([&] {
      for (const std::string &name : many) w.ChangeBehindTheWalk(name);
      other->SyncOnServer(nullptr);
    });
  step([&] { w.TakeList(w.m_pDevice, "new.txt", 3); });
  step([&] { w.TakeList(w.m_pDevice, "b.txt", 4); });
  step([&] { w.TakeList(w.m_pDevice, "aa.txt", 5); });
  step([&] {
    w.ChangeBehindTheWalk("c.txt");
    other->SyncOnServer(nullptr);
  });
  step([&] { w.Find(other, "d.txt")->SetMustSendFilenameToClient(true); });
  step([&] { w.TakeList(w.m_pDevice, "e.txt", 6); });
  // The last pushes left nothing behind.
  for (CXShareNode *node : {w.m_pDevice, other}) EXPECT_FALSE(node->ValidateMustSendChanges(false));
  return told;
}

TEST(ServerWalk, APushAfterAFewChangesCarriesWhatAWalkOfEveryFileWrites) {
  for (ENodes nodes : {ENodes::ePushedBefore, ENodes::eLoaded, ENodes::eManyChanged}) {
    SCOPED_TRACE(int(nodes));
    CAssertProbe probe;
    const std::vector<std::vector<uint8_t>> walked = ToldAfterChanges(false, nodes);
    const std::vector<std::vector<uint8_t>> pushed = ToldAfterChanges(true, nodes);
    ASSERT_EQ(pushed.size(), walked.size());
    for (size_t i = 0; i < walked.size(); ++i)
      EXPECT_EQ(pushed[i], walked[i]) << "step " << i / 2 << ", node " << i % 2;
    // Every step told the other device something (of many changed files, the first).
    const size_t last = nodes == ENodes::eManyChanged ? 2 : walked.size();
    for (size_t i = 1; i < last; i += 2) EXPECT_FALSE(walked[i].empty()) << "step " << i / 2;
    EXPECT_EQ(probe.Count(), 0);
  }
}

}  // namespace
