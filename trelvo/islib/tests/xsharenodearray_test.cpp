#include "xsharenodearray.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "common/accessmon.h"
#include "issyncclient.h"
#include "issyncwatcher.h"
#include "logsink.h"
#include "serverstore.h"
#include "sharenode_util.h"
#include "tempdir.h"
#include "xaeskeystore.h"
#include "xdlllog.h"
#include "xgpc.h"
#include "xsharenode.h"
#include "xsharenodefile.h"
#include "xtcpstatus.h"

using sharenodetest::Str;
using sharenodetest::Text;

namespace {

// What the begin/end hook saw.
struct CReport {
  bool content;
  int64_t keyHash;
  unsigned begun, ended;
  int size;
};
std::vector<CReport> g_vReports;
void Record(CXX *, const CISHashAndSize *content, CXKeyHash keyHash, ECBActive begun, ECBActive ended, ESize size) {
  g_vReports.push_back({content != nullptr, keyHash.GetValue(), unsigned(begun), unsigned(ended), int(size)});
}

// A store of the given kind whose root's own node array is under test: one account,
// two shares and three devices with active memberships in both shares.
class CArrayCase {
 public:
  explicit CArrayCase(EStorage kind) : m_xStore(kind) {
    m_pAccount = m_xStore.Account(1);
    for (uint8_t s = 0; s < 2; ++s) m_pShares.push_back(m_xStore.Share(m_pAccount, uint8_t(2 + s)));
    for (uint8_t d = 0; d < 3; ++d) m_pDevices.push_back(m_xStore.Device(uint8_t(7 - d)));
    for (const CXPointer<CXGroup> &g : m_pShares)
      for (const CXPointer<CXPC> &pc : m_pDevices) m_pMembers.push_back(m_xStore.Active(m_pAccount, g, pc));
    m_pStatus = new CXTcpStatus(Root(), kind == EStorage_Server);
  }
  ~CArrayCase() {
    Array()->SetClient(nullptr);
    CXX *root = Root();
    for (size_t i = 0; i < root->GetGPCTable().size(); i++) root->GetGPCTable()[i]->__ClearDirty();
    for (size_t i = 0; i < root->GetGroupTable().size(); i++) root->GetGroupTable()[i]->__ClearDirty();
  }
  CXX *Root() { return m_xStore.Root(); }
  CXShareNodeArray *Array() { return Root()->GetShareNodeArray(); }
  CXGPC *Member(int share, int device) { return m_pMembers[size_t(share * 3 + device)].get(); }
  CXPointer<CXShareNode> Node(int share, int device, bool create = true) {
    return Array()->GetShareNode(Member(share, device), nullptr, nullptr, create, m_pStatus.get(), false);
  }
  CXPointer<CXShareNode> ShareWide(int share, bool create = true) {
    const CISGuidBase a = m_pAccount->GetGuid(), s = m_pShares[size_t(share)]->GetGroupGuid();
    return Array()->GetShareNode(nullptr, &a, &s, create, nullptr, false);
  }
  std::vector<CXPointer<CXShareNode>> Nodes() {
    std::vector<CXPointer<CXShareNode>> out;
    Array()->CloneNodeArray(out);
    return out;
  }

  CServerStore m_xStore;
  CXPointer<CXAccount> m_pAccount;
  std::vector<CXPointer<CXGroup>> m_pShares;
  std::vector<CXPointer<CXPC>> m_pDevices;
  std::vector<CXPointer<CXGPC>> m_pMembers;
  CXPointer<CXTcpStatus> m_pStatus;
};

// The 48 key bytes of a node, as the order compares them.
std::string KeyBytes(const CXShareNode &n) {
  std::string k(48, '\0');
  memcpy(&k[0], n.GetAccountGuid().GetBytes(), 16);
  memcpy(&k[16], n.GetShareGuid().GetBytes(), 16);
  memcpy(&k[32], n.GetNodeGuid().GetBytes(), 16);
  return k;
}

TEST(ShareNodeArray, MissingNodesAreInsertedInByteOrderOfAccountShareAndDeviceAndFoundAgain) {
  CArrayCase c(EStorage_Server);
  EXPECT_EQ(c.Array()->GetGrowthStep(), 1000u);
  EXPECT_GE(c.Array()->__GetCapacity(), 1000u);
  // Lookups without creation find nothing and make nothing.
  EXPECT_FALSE(c.Node(0, 0, false));
  EXPECT_FALSE(c.ShareWide(1, false));
  EXPECT_TRUE(c.Nodes().empty());
  // Created in an order unlike the sorted one.
  std::vector<CXPointer<CXShareNode>> made = {c.Node(1, 2), c.ShareWide(0), c.Node(0, 1), c.ShareWide(1),
                                              c.Node(0, 0), c.Node(1, 0),   c.Node(0, 2)};
  for (const CXPointer<CXShareNode> &n : made) ASSERT_TRUE(n);
  std::vector<CXPointer<CXShareNode>> nodes = c.Nodes();
  ASSERT_EQ(nodes.size(), made.size());
  for (size_t i = 1; i < nodes.size(); ++i) EXPECT_LT(KeyBytes(*nodes[i - 1]), KeyBytes(*nodes[i])) << i;
  EXPECT_TRUE(made[1]->IsRevivIdoder());
  EXPECT_EQ(made[1]->GetNodeGuid(), CISGuidBase(EObjectType_NoValue));
  // A second lookup, with or without creation, returns the same objects.
  EXPECT_EQ(c.Node(1, 2).get(), made[0].get());
  EXPECT_EQ(c.Node(0, 1, false).get(), made[2].get());
  EXPECT_EQ(c.ShareWide(0).get(), made[1].get());
  EXPECT_EQ(c.Array()
                ->GetShareNode(c.m_pAccount->GetGuid(), c.m_pShares[1]->GetGroupGuid(), c.m_pDevices[0]->GetGuid(),
                               false, false, nullptr)
                .get(),
            made[5].get());
  EXPECT_EQ(c.Nodes().size(), made.size());
}

TEST(ShareNodeArray, ClientArraysGrowInStepsOfTen) {
  CArrayCase c(EStorage_Client);
  EXPECT_EQ(c.Array()->GetGrowthStep(), 10u);
  EXPECT_GE(c.Array()->__GetCapacity(), 10u);
}

TEST(ShareNodeArray, LookupsByConnectionSequence) {
  CArrayCase c(EStorage_Server);
  CXPointer<CXShareNode> a = c.Node(0, 0), b = c.Node(1, 1);
  a->SetConnectionSequence(41);
  b->SetConnectionSequence(42);
  EXPECT_EQ(c.Array()->GetShareNode(42).get(), b.get());
  EXPECT_EQ(c.Array()->GetShareNode(41).get(), a.get());
  for (int unknown : {0, 43}) {
    CAssertProbe probe;
    EXPECT_FALSE(c.Array()->GetShareNode(unknown)) << unknown;
    EXPECT_EQ(probe.Count(), 1) << unknown;
  }
}

TEST(ShareNodeArray, DeviceNodesWithoutAConnectionMakeTheDeviceListIncomplete) {
  CArrayCase c(EStorage_Server);
  CXPointer<CXShareNode> connected = c.Node(0, 1), idle = c.Node(1, 1);
  c.Node(0, 2);
  connected->SetConnectionSequence(5);
  std::vector<CXPointer<CXShareNode>> out;
  EXPECT_FALSE(c.Array()->GetNodeArrayForDevice(out, c.m_pDevices[1], false));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_FALSE(c.Array()->GetNodeArrayForDevice(out, c.m_pDevices[1], true));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].get(), connected.get());
  idle->SetConnectionSequence(6);
  EXPECT_TRUE(c.Array()->GetNodeArrayForDevice(out, c.m_pDevices[1], true));
  EXPECT_EQ(out.size(), 2u);
  // A device with no nodes yet: nothing, and nothing is created.
  EXPECT_TRUE(c.Array()->GetNodeArrayForDevice(out, c.m_pDevices[0], false));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(c.Nodes().size(), 3u);
}

TEST(ShareNodeArray, FreeingADeviceDropsOnlyItsNodesAndTheServerWritesTheirLists) {
  CArrayCase c(EStorage_Server);
  CXPointer<CXShareNode> gone = c.Node(0, 1), gone2 = c.Node(1, 1), stays = c.Node(0, 0), wide = c.ShareWide(0);
  c.Array()->FreeNodesForDevice(c.m_pDevices[1]->GetGuid());
  std::vector<CXPointer<CXShareNode>> left = c.Nodes();
  ASSERT_EQ(left.size(), 2u);
  for (const CXPointer<CXShareNode> &n : left) EXPECT_FALSE(n->GetNodeGuid() == c.m_pDevices[1]->GetGuid());
  // A new lookup makes a new node.
  EXPECT_NE(c.Node(0, 1).get(), gone.get());
}

TEST(ShareNodeArray, BindingAnotherClientDropsEveryNodeAndTheSameClientNothing) {
  CArrayCase c(EStorage_Client);
  CXPointer<CISSyncClient> one = CISSyncClient::NewObject(c.Root());
  CXPointer<CISSyncClient> two = CISSyncClient::NewObject(c.Root());
  c.Array()->SetClient(one.get());
  CXPointer<CXShareNode> n = c.Node(0, 0);
  c.Array()->SetClient(one.get());
  EXPECT_EQ(c.Nodes().size(), 1u);
  c.Array()->SetClient(two.get());
  EXPECT_TRUE(c.Nodes().empty());
  EXPECT_EQ(c.Array()->GetSyncClient(), two.get());
  c.Array()->SetClient(nullptr);
}

TEST(ShareNodeArray, FileSearchesByContentTakeEveryNodeForTheWildcardKeyHash) {
  CArrayCase c(EStorage_Server);
  CISHashAndSize content, other;
  content.CalculateHash("content", 7);
  other.CalculateHash("other", 5);
  CXPointer<CXShareNode> a = c.Node(0, 0), b = c.Node(1, 2);
  c.Node(0, 1);
  auto hold = [](CXShareNodeItem &item, const CISHashAndSize &h) {
    item.m_uFlags |= EnFl_ValidEntry | EnFl_HashDone;
    item.m_xHash = h;
  };
  hold(a->__FindFile(Text("x.txt"), true)->GetBackupItem(), content);
  hold(b->__FindFile(Text("y.txt"), true)->GetBackupItem(), content);
  hold(b->__FindFile(Text("z.txt"), true)->GetBackupItem(), other);
  hold(b->__FindFile(Text("w.txt"), true)->GetRestoreItem(), content);
  std::vector<CXPointer<CXShareNodeFile>> out;
  EXPECT_EQ(c.Array()->CloneFileArrayForHash(out, content, CXKeyHash(CXKeyHash::eWildcard), true), 2);
  std::vector<std::string> names;
  for (const CXPointer<CXShareNodeFile> &f : out) names.push_back(Str(f->GetFileNameRel()));
  EXPECT_EQ(names, (std::vector<std::string>{"x.txt", "y.txt"}));
  EXPECT_EQ(c.Array()->CloneFileArrayForHash(out, content, CXKeyHash(CXKeyHash::eWildcard), false), 1);
  // 0, 1 and 3 are no key hashes: a check, then compared as values (no node holds one).
  // Key hash 1 is the one of nodes that hold no key hash yet. A key's hash is any other 64-bit
  // value, those with the high bit set too.
  const struct {
    int64_t keyHash;
    int files;
    bool check;
  } cases[] = {{0, 0, true}, {1, 2, true}, {3, 0, true}, {-2, 0, false}, {INT64_MIN, 0, false}};
  for (const auto &k : cases) {
    CAssertProbe probe;
    EXPECT_EQ(c.Array()->CloneFileArrayForHash(out, content, CXKeyHash(k.keyHash), true), k.files) << k.keyHash;
    EXPECT_EQ(
        probe.Saw("virtual int CXShareNodeArray::CloneFileArrayForHash(std::vector<CXPointer<CXShareNodeFile>> &, "
                  "const CISHashAndSize &, const CXKeyHash &, bool)"),
        k.check)
        << k.keyHash;
  }
  // A key hash is any other 64-bit value, a negative one as well: searched without a check (in an array
  // of no nodes, whose own key look-ups would check).
  CArrayCase empty(EStorage_Server);
  for (const int64_t keyHash : {int64_t(-1794753455951012258LL), int64_t(4), int64_t(INT64_MIN)}) {
    CAssertProbe probe;
    EXPECT_EQ(empty.Array()->CloneFileArrayForHash(out, content, CXKeyHash(keyHash), true), 0) << keyHash;
    EXPECT_EQ(probe.Count(), 0) << keyHash;
  }
}

// A client root with a share key, a bound client and one node over a folder of its own.
class CClientCase : public CArrayCase {
 public:
  CClientCase() : CArrayCase(EStorage_Client) {
    m_sSync = m_xDir.File("sync");
    mkdir(m_sSync.c_str(), 0700);
    m_pShares[0]->SetKeyInfo(EGKeyInfo(EKeyInfo_GroupKey));
    m_pKey = Root()->GetKeyStore()->AddKey_(CISGuidBase(EObjectType_NoValue), m_pAccount->GetGuid(),
                                            m_pShares[0]->GetGroupGuid(), EKeyStoreType_Bit_Group, EKeyInfo_GroupKey,
                                            keytest::Key(1), CXKeyHash(CXKeyHash::eComputeFromKey));
    Member(0, 0)->SetSyncPath(Text(m_sSync));
    m_pClient = CISSyncClient::NewObject(Root());
    Array()->SetClient(m_pClient.get());
    m_pNode = Node(0, 0);
    m_pNode->SetConnectionSequence(1);
    m_pStatus->__SetConnectedStatus(true);
    CXDllLog::ms_CallBackBeginEnd = &Record;
    g_vReports.clear();
  }
  ~CClientCase() {
    CXDllLog::ms_CallBackBeginEnd = nullptr;
    while (Array()->PickUploadFile()) {
    }
    while (Array()->PickDownloadFile()) {
    }
  }
  CXPointer<CXShareNodeFile> File(const std::string &rel) {
    CXPointer<CXShareNodeFile> f = m_pNode->__FindFile(Text(rel), true);
    CXShareNodeItem &item = f->GetBackupItem();
    item.m_uFlags |= EnFl_ValidEntry;
    item.m_uAttrib = 0x20;
    item.m_i64Size = 7;
    CISHashAndSize hash;
    hash.CalculateHash(rel.data(), int(rel.size()));
    item.m_xHash = hash;
    f->GetRestoreItem() = item;
    return f;
  }

  CTempDir m_xDir;
  std::string m_sSync;
  CXPointer<CXAESKeyStoreItem> m_pKey;
  CXPointer<CISSyncClient> m_pClient;
  CXPointer<CXShareNode> m_pNode;
};

// The node's index by content against a walk of its list, after each step of a fixed random run of adds,
// rewrites of either record (assignment, copy, a scan's hash, clearing), renames, and files made for the node
// that never join its list and end.
TEST(ShareNodeArray, LookUpsByContentAgreeWithAWalkOfTheListAfterAddsRenamesAndDeletions) {
  CClientCase c;
  CXPointer<CXShareNode> node = c.m_pNode;
  CAssertProbe probe;
  std::vector<CISHashAndSize> hashes(5);
  for (size_t i = 0; i < hashes.size(); ++i) hashes[i].CalculateHash(&i, int(sizeof i));
  hashes.push_back(CISHashAndSize::ms_xZeroSizedHash);
  hashes.push_back(CISHashAndSize::ms_xInvalidHash);
  hashes.push_back(CISHashAndSize());
  auto walk = [&](const CISHashAndSize &h, bool backup) {
    std::vector<CXPointer<CXShareNodeFile>> files, out;
    node->CloneFileArray(files);
    for (const CXPointer<CXShareNodeFile> &f : files)
      if (f->IsHash(h, backup)) out.push_back(f);
    return out;
  };
  auto agree = [&](int step) {
    for (const CISHashAndSize &h : hashes) {
      for (bool backup : {true, false}) {
        std::vector<CXPointer<CXShareNodeFile>> found;
        node->CloneAppendFileArrayForHash(found, h, backup);
        const std::vector<CXPointer<CXShareNodeFile>> expected = walk(h, backup);
        ASSERT_EQ(found.size(), expected.size()) << "step " << step;
        for (size_t i = 0; i < found.size(); ++i) ASSERT_EQ(found[i].get(), expected[i].get()) << "step " << step;
      }
      EXPECT_EQ(node->HasAnyFileWithHashHash(h), !walk(h, true).empty() || !walk(h, false).empty()) << "step " << step;
    }
  };
  std::mt19937 random(54);
  auto pick = [&](size_t n) { return size_t(random() % n); };
  auto name = [&]() { return "f" + std::to_string(pick(40)) + ".txt"; };
  auto item = [&](bool backup) {
    CXShareNodeItem i(backup);
    i.m_uFlags |= EnFl_ValidEntry | EnFl_HashDone;
    i.m_uAttrib = 0x20;
    i.m_i64Size = 7;
    i.m_xHash = hashes[pick(5)];
    return i;
  };
  agree(-1);
  for (int step = 0; step < 400; ++step) {
    CXPointer<CXShareNodeFile> f = node->__FindFile(Text(name()), true);
    const bool backup = pick(2) == 0;
    CXShareNodeItem &target = f->__GetItem(backup);
    switch (pick(7)) {
      case 0: target = item(backup); break;
      case 1: target.CopyAll(item(backup)); break;
      case 2:
        target.m_uFlags |= EnFl_ValidEntry | EnFl_HashDone;
        target.m_xHash = hashes[pick(hashes.size())];
        break;
      case 3: {
        const CISHashAndSize h = hashes[pick(5)];
        f->GetBackupItem().__SetAttribsAndHash(0x20, &h);
        break;
      }
      case 4: target.Clear(!backup); break;
      case 5: {
        // Renamed: the content goes on under a new name, the old name is deleted.
        if (!f->GetBackupItem().IsValid()) break;
        const std::string to = "r" + std::to_string(step) + ".txt";
        CXShareNodeItem moved;
        moved.CopyAll(f->GetBackupItem());
        node->AddRenamedFile(Text(to), moved);
        f->GetBackupItem().m_uFlags |= EnFl_FileIsDeleted;
        f->GetBackupItem().m_xHash = CISHashAndSize();
        break;
      }
      default: {
        // A file made for the node that never joins its list.
        CXPointer<CXShareNodeFile> loose = CXShareNodeFile::NewObject(node.get(), Text("loose.txt"));
        loose->GetBackupItem() = item(true);
        break;
      }
    }
    agree(step);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(probe.Count(), 0);
}

TEST(ShareNodeArray, AFileIsQueuedOnceAndTheActivityIsReportedAtItsBeginAndWhenTheQueueEmpties) {
  CClientCase c;
  CXPointer<CXShareNodeFile> a = c.File("a.txt"), b = c.File("b.txt");
  EXPECT_TRUE(c.Array()->AddUploadFile(a.get()));
  EXPECT_TRUE(c.Array()->AddUploadFile(a.get()));
  EXPECT_TRUE(c.Array()->AddUploadFile(b.get()));
  EXPECT_TRUE(c.Array()->AddDownloadFile(a.get()));
  ASSERT_EQ(g_vReports.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(g_vReports[i].content);
    EXPECT_EQ(g_vReports[i].keyHash, c.m_pKey->GetKeyHash().GetValue());
    EXPECT_EQ(g_vReports[i].begun, i < 2 ? 1u : 2u);
    EXPECT_EQ(g_vReports[i].ended, 0u);
    EXPECT_EQ(g_vReports[i].size, 3);
  }
  EXPECT_TRUE(c.Array()->IsUploadQueued());
  EXPECT_TRUE(c.Array()->IsDownloadQueued());
  g_vReports.clear();
  EXPECT_EQ(c.Array()->PickUploadFile().get(), a.get());
  EXPECT_TRUE(g_vReports.empty());
  EXPECT_EQ(c.Array()->PickUploadFile().get(), b.get());
  EXPECT_EQ(c.Array()->PickDownloadFile().get(), a.get());
  ASSERT_EQ(g_vReports.size(), 2u);
  const unsigned ended[] = {1u, 2u};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(g_vReports[i].content);
    EXPECT_EQ(g_vReports[i].keyHash, 3);
    EXPECT_EQ(g_vReports[i].begun, 0u);
    EXPECT_EQ(g_vReports[i].ended, ended[i]);
    EXPECT_EQ(g_vReports[i].size, 3);
  }
  g_vReports.clear();
  EXPECT_FALSE(c.Array()->PickUploadFile());
  EXPECT_FALSE(c.Array()->PickDownloadFile());
  EXPECT_TRUE(g_vReports.empty());
  EXPECT_FALSE(c.Array()->IsUploadQueued());
}

// Queuing a file wakes the bound client's walk: its SyncFiles step runs again; a file already queued does not.
TEST(ShareNodeArray, AQueuedFileHasTheBoundClientRunItsSyncFilesStepAgain) {
  CClientCase c;
  std::atomic<bool> &repeat = c.m_pClient->GetWalker().Record(ESyncStep_SyncFiles).m_bRepeat;
  CXPointer<CXShareNodeFile> a = c.File("a.txt");
  for (const bool upload : {true, false}) {
    repeat = false;
    EXPECT_TRUE(upload ? c.Array()->AddUploadFile(a.get()) : c.Array()->AddDownloadFile(a.get()));
    EXPECT_TRUE(repeat.load()) << upload;
    repeat = false;
    EXPECT_TRUE(upload ? c.Array()->AddUploadFile(a.get()) : c.Array()->AddDownloadFile(a.get()));
    EXPECT_FALSE(repeat.load()) << upload;
  }
}

// A lost session frees the client's nodes while their files still wait in the queues, or are held by
// transfers: the files leave the queues with their node, and a file held on no longer reaches the node.
TEST(ShareNodeArray, FreeingADevicesNodesTakesTheirQueuedFilesOutAndDetachesThem) {
  CClientCase c;
  CXPointer<CXShareNodeFile> up = c.File("up.txt"), down = c.File("down.txt");
  ASSERT_TRUE(c.Array()->AddUploadFile(up.get()));
  ASSERT_TRUE(c.Array()->AddDownloadFile(down.get()));
  ASSERT_EQ(up->GetShareNode(), c.m_pNode.get());
  const CISGuidBase device = c.m_pNode->GetNodeGuid();
  c.m_pNode = nullptr;
  c.Array()->FreeNodesForDevice(device);
  EXPECT_FALSE(c.Array()->IsUploadQueued());
  EXPECT_FALSE(c.Array()->IsDownloadQueued());
  EXPECT_FALSE(c.Array()->PickDownloadFile());
  for (CXShareNodeFile *f : {up.get(), down.get()}) {
    EXPECT_EQ(f->GetShareNode(), nullptr);
    EXPECT_FALSE(f->IsServer());
  }
}

TEST(ShareNodeArray, AFileTheFilterExcludesIsNotQueuedButTheCallSucceeds) {
  CClientCase c;
  CXPointer<CXShareNodeFile> temp = c.File("part.$$$");
  EXPECT_TRUE(c.Array()->AddUploadFile(temp.get()));
  EXPECT_TRUE(c.Array()->AddDownloadFile(temp.get()));
  EXPECT_FALSE(c.Array()->IsUploadQueued());
  EXPECT_FALSE(c.Array()->IsDownloadQueued());
  EXPECT_TRUE(g_vReports.empty());
}

// The watcher over the client's node folders, with monitors fed by hand.
class CWatchedCase : public CClientCase {
 public:
  CWatchedCase() {
    m_xClock.SetTime(1700000000);
    CISSyncWatcherThread::ms_pfnCreateMonitor = &accessmonCreateManual;
    m_pWatcher = CISSyncWatcher::NewObject(Root());
  }
  ~CWatchedCase() {
    m_pWatcher->Clear();
    CISSyncWatcherThread::ms_pfnCreateMonitor = &accessmonCreate;
  }
  CFakeClock m_xClock;
  CXPointer<CISSyncWatcher> m_pWatcher;
};

TEST(ShareNodeArray, WatchesFollowTheActiveNodesAndEveryChangeIsTraced) {
  CWatchedCase c;
  const std::string other = c.m_xDir.File("other");
  mkdir(other.c_str(), 0700);
  c.m_pWatcher->AddWatch(Text(other));
  CLogSink sink;
  c.Array()->SetWatchers(*c.m_pWatcher);
  EXPECT_EQ(c.m_pWatcher->GetWatchCount(), 1);
  EXPECT_EQ(Str(c.m_pWatcher->GetPathName(0)), c.m_sSync);
  EXPECT_TRUE(sink.SawTrace("Watch added: " + c.m_sSync + "\n"));
  EXPECT_TRUE(sink.SawTrace("Watch removed: " + other + "\n"));
  // No active nodes: every watch goes.
  sink.Reset();
  c.Array()->SetWatchers({}, *c.m_pWatcher);
  EXPECT_EQ(c.m_pWatcher->GetWatchCount(), 0);
  EXPECT_TRUE(sink.SawTrace("Watch removed: " + c.m_sSync + "\n"));
}

TEST(ShareNodeArray, OnlyAFolderWithAReportedChangeIsScannedUnlessTheScanIsForced) {
  CWatchedCase c;
  c.Array()->SetWatchers(*c.m_pWatcher);
  const int index = c.m_pWatcher->GetWatchIndex(Text(c.m_sSync));
  ASSERT_GE(index, 0);
  c.m_pWatcher->ResetAllChanges(index);
  CTempDir::Write(c.m_sSync + "/new.txt", "new");
  bool more = false;
  CAssertProbe probe;
  // No change reported: nothing scanned, nothing sent.
  EXPECT_FALSE(c.Array()->HashClients(c.Nodes(), c.m_pWatcher.get(), more, false));
  EXPECT_EQ(c.m_pNode->GetFileCount(), 0);
  EXPECT_EQ(probe.Count(), 0);
  // The monitor reports the new file: the folder is scanned, and its changes go to a client
  // without a connection, which ends the pass before any transfer is queued.
  AccessMonitorInstance *m = CISSyncWatcherThread::GetMonitor(c.m_pWatcher->GetWatchID(index));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(accessmonInject(m, ACCESSMON_CREATE, "new.txt"), 1);
  // A change counts once it is a second old.
  EXPECT_FALSE(c.Array()->HashClients(c.Nodes(), c.m_pWatcher.get(), more, false));
  EXPECT_EQ(c.m_pNode->GetFileCount(), 0);
  c.m_xClock.SetTime(1700000000 + 2);
  c.m_xClock.Advance(2000);
  EXPECT_FALSE(c.Array()->HashClients(c.Nodes(), c.m_pWatcher.get(), more, false));
  EXPECT_EQ(c.m_pNode->GetFileCount(), 1);
  EXPECT_FALSE(c.Array()->IsUploadQueued());
  // A forced pass scans without a reported change.
  CTempDir::Write(c.m_sSync + "/second.txt", "2");
  CLogSink sink;
  c.Array()->HashClients(c.Nodes(), c.m_pWatcher.get(), more, true);
  EXPECT_EQ(c.m_pNode->GetFileCount(), 2);
}

// A share stopped while a scan pass runs (its record no longer active) is left out of the pass: not
// scanned, and no fault.
TEST(ShareNodeArray, ANodeWhoseShareStoppedBeforeThePassIsLeftOutWithoutAnAssertion) {
  CWatchedCase c;
  CTempDir::Write(c.m_sSync + "/new.txt", "new");
  c.m_pNode->GetNodeRecord()->SetStatus_(EStatus_Suspended);
  bool more = false;
  CAssertProbe probe;
  EXPECT_FALSE(c.Array()->HashClients(c.Nodes(), c.m_pWatcher.get(), more, true));
  EXPECT_EQ(c.m_pNode->GetFileCount(), 0);
  EXPECT_EQ(probe.Count(), 0);
}

}  // namespace
