/*
 * Checks share nodes, both the share-wide one and the one of a single device, on the client and on
 * the server. CNodeStore sets up one side and hands out the nodes, and much of their state is
 * fixed when a node is opened, so keys, members and files are prepared before that. The tests then
 * follow the counters, the dirty and must-send marks, the sorted file list, the list key and the
 * diagnostic dump. __FindFile serves both as lookup and as insert, depending on its flag.
 */
#include "xsharenode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "issyncclient.h"
#include "logsink.h"
#include "sharenode_util.h"
#include "xsharenodeversions.h"

using sharenodetest::CNodeStore;
using sharenodetest::Str;
using sharenodetest::Text;

namespace {

std::vector<std::string> Names(CXShareNode *node) {
  // Works on a cloned array, in list order, so the result also shows where an insert placed a
  // name.
  std::vector<CXPointer<CXShareNodeFile>> files;
  node->CloneFileArray(files);
  std::vector<std::string> out;
  for (const CXPointer<CXShareNodeFile> &f : files) out.push_back(Str(f->GetFileNameRel()));
  return out;
}

TEST(ShareNode, VersionSequenceStartsAtTwoAndCarriesIntoTheHighWord) {
  CNodeStore store(EStorage_Client);
  CXShareNode *center = store.ShareWideNode();
  EXPECT_FALSE(center->IsDirty());
  EXPECT_EQ(center->GetNextVersionSequence(), 2);
  EXPECT_EQ(center->GetNextVersionSequence(), 3);
  // Handing out a number changes the node, so it is marked dirty.
  EXPECT_TRUE(center->IsDirty());
  center->__SetVersionSequence(0x00000000FFFFFFFFLL);
  // The sequence is 64 bits wide: one past a full low word carries over and does not wrap to 0.
  EXPECT_EQ(center->GetNextVersionSequence(), 0x0000000100000000LL);
}

TEST(ShareNode, HashFailureTimeReadsAtLeastOneAndSurvivesAClockGoingBack) {
  CFakeClock clock;
  clock.SetTime(1700000000);
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode();
  EXPECT_EQ(node->TimeSinceHashFailedInMS(), 0u);
  node->SetHashFailed();
  // No time has passed yet, but 0 is the answer for no failure, so the result is one more than the
  // milliseconds gone by.
  EXPECT_GE(node->TimeSinceHashFailedInMS(), 1u);
  clock.SetTime(1700000005);
  node->SetHashFailed();  // keeps the first time
  // 5 seconds after the first failure: 5 * 1000 + 1.
  EXPECT_EQ(node->TimeSinceHashFailedInMS(), 5001u);
  clock.SetTime(1699999990);
  // The clock now stands before the failure time. Counting starts again from here, and 2 seconds
  // later the result is 2 * 1000 + 1.
  EXPECT_EQ(node->TimeSinceHashFailedInMS(), 1u);
  clock.SetTime(1699999992);
  EXPECT_EQ(node->TimeSinceHashFailedInMS(), 2001u);
  node->ClearHashFailed();
  EXPECT_EQ(node->TimeSinceHashFailedInMS(), 0u);
}

TEST(ShareNode, MinimumSyncTypeOnlyRises) {
  CNodeStore store(EStorage_Client);
  CXShareNode *center = store.ShareWideNode();
  center->SetMinSyncType(ESyncType(3));
  EXPECT_TRUE(center->IsDirty());
  // Runs with both states of the mark, since a lower or equal type must neither set nor clear it.
  for (bool dirty : {false, true}) {
    if (dirty)
      center->SetDirty();
    else
      center->ClearDirty();
    center->SetMinSyncType(ESyncType(2));
    center->SetMinSyncType(ESyncType(3));
    EXPECT_EQ(center->GetMinSyncType(), ESyncType(3));
    EXPECT_EQ(center->IsDirty(), dirty);
  }
}

TEST(ShareNode, NodeSyncTypeChangeMarksAServerNodeOnly) {
  for (EStorage kind : {EStorage_Client, EStorage_Server}) {
    CNodeStore store(kind);
    CXShareNode *node = store.DeviceNode();
    node->SetNodeSyncType(ESyncType(2));
    EXPECT_EQ(node->GetNodeSyncType(), ESyncType(2));
    const bool server = kind == EStorage_Server;
    EXPECT_EQ(node->IsDirty(), server);
    EXPECT_EQ(store.m_xArray.TestMustSendChangesToClient(), server);
    // Both marks are cleared so that setting the same type again can be seen to leave them alone,
    // on the server too.
    node->ClearDirty();
    store.m_xArray.ClearMustSendChangesToClient();
    node->SetNodeSyncType(ESyncType(2));
    EXPECT_FALSE(node->IsDirty());
    EXPECT_FALSE(store.m_xArray.TestMustSendChangesToClient());
  }
}

TEST(ShareNode, NodeKeysCompareAsBytesAccountThenShareThenDevice) {
  CNodeStore store(EStorage_Client);
  // Varies just the first and the last byte, the ones compared earliest and latest.
  auto g = [](uint8_t a, uint8_t b) {
    CISGuidBase x;
    x.GetBytes()[0] = a;
    x.GetBytes()[15] = b;
    return x;
  };
  CXPointer<CXShareNode> n =
      CXShareNode::NewObject(&store.m_xArray, nullptr, g(5, 5), g(5, 5), g(5, 5), static_cast<CXTcpStatus *>(nullptr));
  // The sign is that of the node's key, (5,5) three times, against the arguments. Account (4,9)
  // gives 1 although share and device are larger, because the account decides first. Device
  // (0x85,0) gives -1; as signed bytes 0x85 would be negative and the result 1.
  struct Case {
    CISGuidBase a, s, d;
    int sign;
  } cases[] = {
      {g(5, 5), g(5, 5), g(5, 5), 0},     {g(4, 9), g(9, 9), g(9, 9), 1},  {g(6, 0), g(0, 0), g(0, 0), -1},
      {g(5, 5), g(5, 4), g(9, 9), 1},     {g(5, 5), g(5, 6), g(0, 0), -1}, {g(5, 5), g(5, 5), g(5, 4), 1},
      {g(5, 5), g(5, 5), g(0x85, 0), -1},  // bytes compare unsigned
  };
  for (const Case &c : cases) {
    const int r = n->CompareNodeKeys(c.a, c.s, c.d);
    // Reduces the result to -1, 0 or 1, as its size has no meaning.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
  // This node was made by the test itself, not handed out by the store, so the test releases it.
  sharenodetest::ReleaseNode(n.get());
}

TEST(ShareNode, MissingListKeyIsLoggedOncePerNode) {
  CNodeStore store(EStorage_Server);
  CLogSink log;
  CAssertProbe probe;
  // No share key has been added to the store, so there is nothing to derive a list key from.
  CXShareNode *node = store.DeviceNode("/srv/sync");
  EXPECT_EQ(node->__GetListKey(), nullptr);
  EXPECT_EQ(node->__GetListKey(), nullptr);
  char device[40];
  store.m_pDevice->GetGuid().GuidToString(device, 40);
  // The share has no name: "???" stands for it.
  std::vector<std::pair<int, std::string>> expect = {
      {0, "ListKey not available for accountowner:    share: ???\n"},
      {0, "  --- nodeuser: " + Str(store.m_pMember->GetEmailAddr()) + "   device: " + device + "   path: /srv/sync\n"}};
  // The whole log is compared, so a message from the second call would add lines and fail the
  // test.
  EXPECT_EQ(log.LogLines(), expect);
}

class AheadHistory : public CXShareNodeVersions {
 public:
  // Plays a history that has used the numbers up to 9: candidate 2 gives 10, while 11 is returned
  // unchanged.
  int GetNextAvailableFileNumber(int candidate) override { return candidate < 10 ? 10 : candidate; }
};

TEST(ShareNode, FilenameIdFollowsAHistoryThatIsAhead) {
  CNodeStore store(EStorage_Client);
  CXShareNode *center = store.ShareWideNode();
  EXPECT_EQ(center->GetNextFilenameId(), 1);
  center->__SetVersions(new AheadHistory());
  CLogSink log;
  CAssertProbe probe;
  // The node would hand out 2 after 1, but the history answers 10. The node takes that and reports
  // the difference.
  EXPECT_EQ(center->GetNextFilenameId(), 10);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_TRUE(log.Logged(0, "Diff max filenameid (curr=2, history=10) for sharenode: \n"));
  // The counter has moved to 10, so 11 suits the history and nothing more is logged.
  EXPECT_EQ(center->GetNextFilenameId(), 11);
  EXPECT_EQ(log.LogLines().size(), 1u);
}

TEST(ShareNodeFileList, NamesInsertAtTheirSortedPlaceAndMatchWithoutCase) {
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode();
  EXPECT_EQ(node->__FindFile(Text("a"), true, 0), 0);  // empty list
  EXPECT_EQ(node->__FindFile(Text("c"), true, 0), 1);
  // The result is the index. b takes place 1 and moves c to 2.
  EXPECT_EQ(node->__FindFile(Text("b"), true, 0), 1);
  EXPECT_EQ(Names(node), (std::vector<std::string>{"a", "b", "c"}));
  // This form returns the file, not its index. B finds the existing b, so nothing is inserted
  // despite the flag.
  CXPointer<CXShareNodeFile> b = node->__FindFile(Text("B"), true);
  ASSERT_TRUE(b);
  EXPECT_EQ(Str(b->GetFileNameRel()), "b");
  EXPECT_EQ(node->GetFileCount(), 3);
  EXPECT_EQ(node->__FindFile(Text("x"), false, 0), -1);
  // Sorting ignores case as well: A0 comes after a, where a comparison of bytes would put it
  // first.
  EXPECT_EQ(node->__FindFile(Text("A0"), true, 0), 1);
  EXPECT_EQ(node->__FindFile(Text("0"), true, 0), 0);
  EXPECT_EQ(Names(node), (std::vector<std::string>{"0", "a", "A0", "b", "c"}));
}

TEST(ShareNodeFileList, LookupByIdSearchesAfterTheLastIndexFirst) {
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode();
  for (const char *name : {"a", "b", "c", "d"}) node->__FindFile(Text(name), true, 0);
  std::vector<CXPointer<CXShareNodeFile>> files;
  node->CloneFileArray(files);
  const int ids[] = {7, 8, 7, 9};  // two files share id 7 so the order of the search shows
  for (size_t i = 0; i < files.size(); ++i) files[i]->SetFileNameId(ids[i], false);
  // Held across the lookups because an index is of use only while the list cannot change.
  CISCrit lock(node->GetLock());
  struct Case {
    int id, last, index;
  } cases[] = {{7, -1, 0}, {7, 0, 2}, {7, 2, 0}, {9, 3, 3}, {8, 3, 1}};
  // The ids by index are 7, 8, 7, 9. The search starts one behind the last index and wraps round:
  // id 7 after 0 gives 2, and after 2 it passes 3 and comes back to 0.
  for (const Case &c : cases) EXPECT_EQ(node->__FindFile(c.id, c.last), c.index) << c.id << " " << c.last;
  CAssertProbe probe;
  EXPECT_EQ(node->__FindFile(42, -1), -1);
  EXPECT_EQ(probe.Count(), 1);
}

TEST(ShareNodeFileList, ListGrowsInStepsOfAHundred) {
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode();
  node->__FindFile(Text("f"), true, 0);
  // Room for the one file and 100 more.
  EXPECT_EQ(node->__GetCapacity(), 101u);
  node->__ReserveSize(500, 10);
  // Here the caller gives the spare room: 500 + 10.
  EXPECT_EQ(node->__GetCapacity(), 510u);
}

TEST(ShareNodeChecks, MissingConnectionStatusAndOldProtocols) {
  CNodeStore store(EStorage_Client, 1, 1);
  {
    CAssertProbe probe;
    CXPointer<CXShareNode> bare = CXShareNode::NewObject(&store.m_xArray, store.m_pMember.get(), nullptr);
    EXPECT_EQ(probe.Count(), 1) << probe.LastFunction();
    // Drops the report made by the creation, so the next check sees what IsServerV3 reports.
    probe.Reset();
    EXPECT_FALSE(bare->IsServerV3());
    EXPECT_TRUE(probe.Saw("int CXShareNode::__MinorVersion(bool)"));
    EXPECT_EQ(bare->__FindFile(Text("local"), true, 0), 0);  // still usable locally
    sharenodetest::ReleaseNode(bare.get());
  }
  CXShareNode *old = store.DeviceNode();
  CAssertProbe probe;
  // A node of a store made with 1 and 1 also answers false, with a report from the same function.
  EXPECT_FALSE(old->IsServerV3());
  EXPECT_TRUE(probe.Saw("int CXShareNode::__MinorVersion(bool)"));
}

TEST(ShareNodeChecks, ConnectionSequenceOverwriteIsReportedAndStored) {
  CNodeStore store(EStorage_Client);
  CXShareNode *node = store.DeviceNode();
  CAssertProbe probe;
  node->SetConnectionSequence(5);
  // Setting the same number again is silent.
  node->SetConnectionSequence(5);
  EXPECT_EQ(probe.Count(), 0);
  node->SetConnectionSequence(6);
  EXPECT_EQ(probe.Count(), 1);
  // The report is no refusal: the new number replaces the old one.
  EXPECT_EQ(node->GetConnectionSequence(), 6);
}

TEST(ShareNodeChecks, BackupSlaveOnTheServerClonesTheShareWideList) {
  CNodeStore store(EStorage_Server, 4, 4, ESyncType_Backup);
  CXShareNode *center = store.ShareWideNode();
  // The file and the slave role must be in place before DeviceNode opens the node, which is when
  // the share-wide list is cloned.
  CXPointer<CXShareNodeFile> f = center->__FindFile(Text("doc.txt"), true);
  f->SetFileNameId(4, false);
  f->GetBackupItem().m_uFlags = EnFl_ValidEntry | EnFl_HashDone;
  f->GetBackupItem().m_i64ID = 9;
  store.m_pMember->SetMasterSlave(false, true);
  ASSERT_EQ(store.m_pMember->GetSyncType(), ESyncType_Backup);
  ASSERT_TRUE(store.m_pMember->IsSlave());
  CXShareNode *slave = store.DeviceNode();
  ASSERT_TRUE(slave->IsCloned());
  ASSERT_EQ(slave->GetFileCount(), 1);
  CXPointer<CXShareNodeFile> copy = slave->__FindFile(Text("doc.txt"), false);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetFileNameId(), 4);
  EXPECT_EQ(copy->GetBackupItem().m_i64ID, 9);
  // The copy keeps the source's flags and gains the mark that it must still go to the client.
  EXPECT_EQ(copy->GetBackupItem().m_uFlags, uint32_t(EnFl_ValidEntry | EnFl_HashDone | EnFl_MustSendToClient));
  EXPECT_TRUE(slave->TestMustSendChangesToClient(false, false));
  // A cloned list has no list file of its own.
  EXPECT_TRUE(slave->GetListFileName().isEmpty());
}

}  // namespace

namespace {

// Computes the hash a node should show once the share key of this seed is registered, by deriving
// the list key apart from the node.
CXKeyHash ListKeyHash(unsigned seed) {
  CXAESKey list;
  keytest::Key(seed).GetListKeyForKey(list);
  return list.GetEncryptedKeyAndHash();
}

TEST(ShareNodeKeys, NodeOpenedAgainAfterTheRightShareKeyUsesItsListKey) {
  CNodeStore store(EStorage_Server);
  ASSERT_TRUE(store.AddShareKey(3));  // registered wrong first
  CXShareNode *first = store.ShareWideNode();
  ASSERT_NE(first->__GetListKey(), nullptr);
  EXPECT_EQ(first->__GetListKey()->GetEncryptedKeyAndHash().GetValue(), ListKeyHash(3).GetValue());
  // Copied before the second key is added, so the last comparison does not read the first node
  // again.
  const std::string firstList = Str(first->GetListFileName());
  EXPECT_FALSE(firstList.empty());

  ASSERT_TRUE(store.AddShareKey(4));  // the right key
  CXShareNode *again = store.ShareWideNode();
  ASSERT_NE(again->__GetListKey(), nullptr);
  // The node must follow the newer share key and not keep the list key of the first opening. The
  // list file name below changes with it.
  EXPECT_EQ(again->__GetListKey()->GetEncryptedKeyAndHash().GetValue(), ListKeyHash(4).GetValue());
  EXPECT_NE(Str(again->GetListFileName()), firstList);
}

// A key hash is any 64-bit value but 0 to 3; half of all keys have a negative one.
TEST(ShareNodeKeys, AListKeyWithANegativeHashNamesTheListLikeAnyOther) {
  int negative = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    CNodeStore store(EStorage_Server);
    ASSERT_TRUE(store.AddShareKey(seed));
    // Counts the seeds that give a negative hash; the check after the loop makes sure there was at
    // least one, without which the test would show nothing.
    negative += ListKeyHash(seed).GetValue() < 0;
    // Must exist before the node is opened, because the constructor is where a report would come
    // from.
    CAssertProbe probe;
    CXShareNode *node = store.ShareWideNode();
    // The text has to match the constructor's signature. If its parameters change, this check
    // passes without testing anything until the text is changed too.
    EXPECT_FALSE(
        probe.Saw("CXShareNode::CXShareNode(CXShareNodeArray *, CXGPC *, const CISGuidBase &, "
                  "const CISGuidBase &, const CISGuidBase &, CXTcpStatus *)"))
        << seed;
    EXPECT_FALSE(Str(node->GetListFileName()).empty()) << seed;
  }
  ASSERT_GT(negative, 0);
}

}  // namespace

namespace {

TEST(ShareNodeChanges, ChangedSyncFolderAsksForTheWatchersAgain) {
  CNodeStore store(EStorage_Client);
  store.m_xArray.m_pClient = reinterpret_cast<CISSyncClient *>(&store);  // a bound client
  CXShareNode *node = store.DeviceNode("/data/one");
  EXPECT_EQ(Str(node->GetSyncPathCanonical()), "/data/one");
  // The flag is static and shared by the tests of this process, so it is cleared here and again at
  // the end.
  CISSyncClient::ms_bMustRefreshWatcher = false;
  node->DetectChangedInfo_GPC();
  // An unchanged path must not ask for new watchers.
  EXPECT_FALSE(CISSyncClient::ms_bMustRefreshWatcher.load());
  store.m_pMember->SetSyncPath(Text("/data/two"));
  // The node notices a new member path in this call: it takes the path over and requests the
  // watchers.
  node->DetectChangedInfo_GPC();
  EXPECT_TRUE(CISSyncClient::ms_bMustRefreshWatcher.load());
  EXPECT_EQ(Str(node->GetSyncPathCanonical()), "/data/two");
  CISSyncClient::ms_bMustRefreshWatcher = false;
}

}  // namespace

namespace {

TEST(ShareNodeDiagnostics, DumpListsTheNodesFieldsThenEachFileWithTheMarkerOfItsSide) {
  for (const EStorage kind : {EStorage_Client, EStorage_Server}) {
    CNodeStore store(kind);
    CXShareNode *node = store.DeviceNode();
    CXPointer<CXShareNodeFile> f = node->__FindFile(Text("a.txt"), true);
    // A reference, so the values set below go into the file's own entry and show up in the dump.
    CXShareNodeItem &recorded = f->GetBackupItem();
    recorded.m_uFlags = EnFl_ValidEntry | EnFl_HashDone;
    recorded.m_i64Size = 4;
    recorded.m_xHash = CISHashAndSize::ms_xZeroSizedHash;
    CAssertProbe probe;
    CLogSink sink;
    node->Dump("node: ");
    EXPECT_EQ(probe.Count(), 0);
    std::vector<std::string> lines;
    for (const auto &l : sink.LogLines()) lines.push_back(l.second);
    const bool server = kind == EStorage_Server;
    ASSERT_GE(lines.size(), 2u);
    // The text passed to Dump stands before the first line.
    EXPECT_EQ(lines[0], "node: node\n");
    // Compares whole lines with their line end, so a change in the spacing of the dump fails the
    // test.
    const auto has = [&](const std::string &text) {
      return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    // The name column is 20 characters wide and cut there.
    EXPECT_TRUE(has(std::string("   m_bServerInstance    = ") + (server ? "true" : "false") + "\n"));
    EXPECT_TRUE(has("   m_bMustSendChangesTo = false\n"));
    EXPECT_TRUE(has("   files                = 1\n"));
    // The marker tells the sides apart, ~ for the server and - for the client; the two flags set
    // above are printed as 5.
    EXPECT_TRUE(has(std::string(server ? "~" : "-") + "--- lastscan ---   NodeFlags...:      5\n"));
    // The file names the share its node names.
    EXPECT_EQ(Str(f->GetShareName()), Str(node->GetShareName()));
  }
}

}  // namespace
