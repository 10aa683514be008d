// Node messages of a client's sync command, applied by the server store's node array
// through the sync-command receiver, with the session of a bound device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agptest_util.h"
#include "assertprobe.h"
#include "logsink.h"
#include "sessiondriver.h"
#include "sharenode_util.h"
#include "xnotification.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsharenodefile.h"

using namespace agptest;

namespace {

constexpr uint8_t kDevice = 0x30;

class NodeUpdates : public Store {
 protected:
  NodeUpdates()
      : m_pConnection(new CConnection(Root(), G(kDevice, 0xCC), 0x42)),
        m_pSession(m_pConnection->Session()),
        m_pAccount(Account(1, "quin")),
        m_pDevice(Device(kDevice)) {
    for (uint8_t s = 2; s <= 3; ++s) {
      m_vShares.push_back(Share(m_pAccount, s));
      Node(m_vShares.back().get(), m_pDevice.get());
    }
  }
  // Runs one sync command holding the stream; the answer's tags, and whether the receiver took it.
  bool Receive(const CXParams &stream, std::vector<int> &answerTags, CISBlob *answerOut = nullptr,
               CISSyncServer *session = nullptr) {
    CISBlob request;
    request.AddTag(EBlobtagX_TV_SyncCommand, stream);
    request.Restart();
    EXPECT_EQ(request.GetNextTag(), EBlobtagX_TV_SyncCommand);
    CISBlob answer;
    const bool ok = Set()->AGP_TV_SyncCommand_Receive(request, answer, session != nullptr ? session : m_pSession);
    answer.Restart();
    answerTags.clear();
    while (!answer.IsEndOfBlob()) answerTags.push_back(int(answer.GetNextTag()));
    if (answerOut != nullptr) *answerOut = answer;
    return ok;
  }
  void AskForNode(CXParams &p, int share) {
    p.AddTag(EParamTag_SyncShareNode);
    p.AddParam(m_pAccount->GetGuid());
    p.AddParam(m_vShares[size_t(share)]->GetGroupGuid());
  }
  CXPointer<CXShareNode> DeviceNode(int share) {
    return Root()->GetShareNodeArray()->GetShareNode(m_pAccount->GetGuid(), m_vShares[size_t(share)]->GetGroupGuid(),
                                                     m_pDevice->GetGuid(), false, false, nullptr);
  }
  size_t NodeCount() {
    std::vector<CXPointer<CXShareNode>> nodes;
    return size_t(Root()->GetShareNodeArray()->CloneNodeArray(nodes));
  }

  std::unique_ptr<CConnection> m_pConnection;
  CISSyncServer *m_pSession;
  CXPointer<CXAccount> m_pAccount;
  CXPointer<CXPC> m_pDevice;
  std::vector<CXPointer<CXGroup>> m_vShares;
};

TEST_F(NodeUpdates, EndAtomsAloneChangeNothing) {
  CXParams p(1024, 1024);
  for (int i = 0; i < 3; ++i) p.AddTag(EParamTag_End);
  std::vector<int> tags;
  CAssertProbe probe;
  EXPECT_TRUE(Receive(p, tags));
  EXPECT_EQ(tags, std::vector<int>{EBlobTag_EOF});
  EXPECT_EQ(NodeCount(), 0u);
  EXPECT_EQ(probe.Count(), 0);
}

TEST_F(NodeUpdates, AskingForANodeMakesTheDevicesNodeWithAConnectionSequence) {
  CXParams p(1024, 1024);
  AskForNode(p, 0);
  std::vector<int> tags;
  EXPECT_TRUE(Receive(p, tags));
  CXPointer<CXShareNode> node = DeviceNode(0);
  ASSERT_TRUE(node);
  EXPECT_NE(node->GetConnectionSequence(), 0);
  EXPECT_FALSE(DeviceNode(1));
  // Asked again while the node has its connection: refused, and the session is cleaned up.
  CXParams again(1024, 1024);
  AskForNode(again, 0);
  CLogSink sink;
  EXPECT_FALSE(Receive(again, tags));
  EXPECT_TRUE(sink.Logged(0, "Same ShareNode(device) is already active on another connection\n"));
  EXPECT_EQ(DeviceNode(0).get(), node.get());
}

// Every message pushed to the session, decrypted.
std::vector<sessiondriver::Bytes> Pushes(CConnection &connection) {
  std::vector<sessiondriver::Bytes> out;
  for (const sessiondriver::Sent &sent : connection.Driver().TakeSent())
    if (sent.type == 18) out.push_back(sent.plain);
  return out;
}

// A client node reads a pushed change message whole: 99, its 97 record, the message's end atom.
void ReadPushedChanges(const sessiondriver::Bytes &push, CXShareNode *node) {
  CXParams in;
  in.SetBuffGet(push.data(), int(push.size()));
  ASSERT_EQ(in.GetTag(), EParamTag_PushedMessage_ShareNodeSync);
  ASSERT_EQ(in.GetTag(), EParamTag_ServerWantedListChanges);
  int sequence = 0;
  ASSERT_TRUE(in.GetParam(sequence));
  EXPECT_EQ(sequence, node->GetConnectionSequence());
  EXPECT_TRUE(node->StructFromBlob(in, EParamTag_ServerWantedListChanges, -1));
  EXPECT_EQ(in.GetTag(), EParamTag_End);
  EXPECT_TRUE(in.IsEndOfData());
}

// The answer to a node request reaches the device as a pushed message: 99, the node's known list (95 with
// account, share, connection sequence and file count, then the end atom), and the message's end atom. A node
// with nothing else to learn adds no record of its changes.
TEST_F(NodeUpdates, TheAnswerToANodeRequestIsPushedAsTheNodesKnownListAlone) {
  // The device's live connection, as its directory commands register it.
  CXPointer<CXNotification> registration;
  CXNotification::CreateNotification(registration, m_pSession, nullptr, nullptr, nullptr, m_pDevice.get());
  m_pConnection->Driver().TakeSent();
  CXParams p(1024, 1024);
  AskForNode(p, 0);
  std::vector<int> tags;
  ASSERT_TRUE(Receive(p, tags));
  CXPointer<CXShareNode> node = DeviceNode(0);
  ASSERT_TRUE(node);
  const std::vector<sessiondriver::Bytes> pushes = Pushes(*m_pConnection);
  ASSERT_EQ(pushes.size(), 1u);
  CXParams expected(1024, 1024);
  expected.AddTag(EParamTag(99));
  expected.AddTag(EParamTag_LastServerKnownList);
  expected.AddParam(m_pAccount->GetGuid());
  expected.AddParam(m_vShares[0]->GetGroupGuid());
  expected.AddParam(node->GetConnectionSequence());
  expected.AddParam(0);
  expected.AddTag(EParamTag_End);
  expected.AddTag(EParamTag_End);
  EXPECT_EQ(pushes[0],
            sessiondriver::Bytes(expected.GetWriteBuffer(), expected.GetWriteBuffer() + expected.GetWritePos()));
}

// Two devices of a share: the first one's list brings a new file (94 with a file record), the share takes it
// as its next version, and the second device is pushed a 97 record with the file to fetch, which a client
// node of that device reads as the share's version of the file.
TEST_F(NodeUpdates, ANewFileInOneDevicesListIsPushedToTheOtherDeviceAsTheSharesVersionToFetch) {
  // The handshake comes first, as it does for the fixture's device.
  CConnection other(Root(), G(kDevice + 1, 0xCC), 0x43);
  CXPointer<CXPC> second = Device(kDevice + 1);
  Node(m_vShares[0].get(), second.get());
  CXPointer<CXNotification> first, next;
  CXNotification::CreateNotification(first, m_pSession, nullptr, nullptr, nullptr, m_pDevice.get());
  CXNotification::CreateNotification(next, other.Session(), nullptr, nullptr, nullptr, second.get());
  std::vector<int> tags;
  CXParams ask(1024, 1024), askOther(1024, 1024);
  AskForNode(ask, 0);
  AskForNode(askOther, 0);
  ASSERT_TRUE(Receive(ask, tags));
  ASSERT_TRUE(Receive(askOther, tags, nullptr, other.Session()));
  CXPointer<CXShareNode> sender = DeviceNode(0);
  CXPointer<CXShareNode> receiver = Root()->GetShareNodeArray()->GetShareNode(
      m_pAccount->GetGuid(), m_vShares[0]->GetGroupGuid(), second->GetGuid(), false, false, nullptr);
  ASSERT_TRUE(sender && receiver);
  Pushes(*m_pConnection);
  Pushes(other);

  // The sending device's client node, with one new hashed file marked for the server.
  sharenodetest::CNodeStore sending(EStorage_Client), receiving(EStorage_Client);
  CXShareNode *client = sending.DeviceNode();
  client->SetConnectionSequence(sender->GetConnectionSequence());
  CXPointer<CXShareNodeFile> made = client->__FindFile(sharenodetest::Text("new.txt"), true);
  CXShareNodeItem &item = made->GetBackupItem();
  item.m_uFlags = EnFl_ValidEntry | EnFl_HashDone | EnFl_MustSendToServer;
  item.m_i64Size = 11;
  item.m_uAttrib = 0x20;
  {
    CISHashAndSize computed;
    computed.CalculateHash("new content", 11);
    item.m_xHash = computed;
  }
  CXParams list(1024, 1024);
  ASSERT_TRUE(client->BlobFromStruct(list, EParamTag_ClientValidNodelist, nullptr));
  ASSERT_TRUE(Receive(list, tags));

  const CISGuidBase a = m_pAccount->GetGuid(), s = m_vShares[0]->GetGroupGuid();
  CXPointer<CXShareNode> center = Root()->GetShareNodeArray()->GetShareNode(nullptr, &a, &s, false, nullptr, false);
  ASSERT_TRUE(center);
  CXPointer<CXShareNodeFile> shared = center->__FindFile(sharenodetest::Text("new.txt"), false);
  ASSERT_TRUE(shared);
  const int64_t version = shared->GetBackupItem().m_i64ID;
  EXPECT_NE(version, 0);

  const std::vector<sessiondriver::Bytes> toOther = Pushes(other);
  ASSERT_EQ(toOther.size(), 1u);
  CXShareNode *fetching = receiving.DeviceNode();
  fetching->SetConnectionSequence(receiver->GetConnectionSequence());
  ReadPushedChanges(toOther[0], fetching);
  CXPointer<CXShareNodeFile> wanted = fetching->__FindFile(sharenodetest::Text("new.txt"), false);
  ASSERT_TRUE(wanted);
  const CXShareNodeItem &fetch = wanted->GetRestoreItem();
  EXPECT_TRUE(fetch.IsValid());
  EXPECT_EQ(fetch.m_i64ID, version);
  EXPECT_EQ(fetch.m_i64Size, 11);
  EXPECT_TRUE(fetch.m_xHash == item.m_xHash);
  EXPECT_EQ(wanted->GetFileNameId(), shared->GetFileNameId());
  // Whatever the sending device is told of its own file, its client node reads it whole.
  for (const sessiondriver::Bytes &push : Pushes(*m_pConnection)) ReadPushedChanges(push, client);
}

// A device reaches a share's nodes only through its own active membership: a node or restore-node request for a
// share it is no member of, or whose membership is not active, is refused, and no membership record, node or
// pushed list comes of it.
TEST_F(NodeUpdates, NodeRequestsForAShareWithoutAnActiveMembershipOfTheDeviceAreRefused) {
  CXPointer<CXGroup> foreign = Share(m_pAccount, 5, "foreign", ESyncType(4));
  CXPointer<CXGroup> expired = Share(m_pAccount, 6, "expired", ESyncType(4));
  CXPointer<CXGPC> old = Node(expired.get(), m_pDevice.get(), EStatus_Expired);
  old->SetMasterSlave(false, true);
  CXPointer<CXNotification> registration;
  CXNotification::CreateNotification(registration, m_pSession, nullptr, nullptr, nullptr, m_pDevice.get());
  for (EParamTag tag : {EParamTag_SyncShareNode, EParamTag_SyncRestoreNode}) {
    for (CXGroup *share : {foreign.get(), expired.get()}) {
      const CISGuidBase a = m_pAccount->GetGuid(), s = share->GetGroupGuid();
      CXParams p(1024, 1024);
      p.AddTag(tag);
      if (tag == EParamTag_SyncRestoreNode) p.AddParam(1);
      p.AddParam(a);
      p.AddParam(s);
      m_pConnection->Driver().TakeSent();
      std::vector<int> tags;
      CLogSink sink;
      EXPECT_FALSE(Receive(p, tags)) << int(tag);
      EXPECT_TRUE(sink.Logged(0, "S: Node request refused: the device has no active membership of the share\n"));
      EXPECT_EQ(bool(Root()->GetGPCPointer(a, s, m_pDevice->GetGuid(), EAuto_Find, false)), share == expired.get());
      EXPECT_FALSE(Root()->GetShareNodeArray()->GetShareNode(a, s, m_pDevice->GetGuid(), false, false, nullptr));
      EXPECT_FALSE(Root()->GetShareNodeArray()->GetShareNode(nullptr, &a, &s, false, nullptr, false));
      EXPECT_TRUE(Pushes(*m_pConnection).empty());
    }
  }
}

// The server suspends a device's memberships whenever the device connects, until it starts them again:
// the node request of the new connection is granted all the same, and answered to it, also by a server
// started again on its store (killed after the commands that made and started the membership had answered).
TEST_F(NodeUpdates, ANewConnectionOfTheDeviceIsGrantedItsNodeAlsoByAServerStartedAgainOnItsStore) {
  CXPointer<CXGroup> joined = Share(m_pAccount, 7, "joined");
  const CISGuidBase a = m_pAccount->GetGuid(), s = joined->GetGroupGuid(), d = m_pDevice->GetGuid();
  const auto node = [&](int tag, const std::string &text) {
    return RunCommand(
               Set(),
               [&](CXParams &p) {
                 Cmd(p, tag);
                 p.AddParam(a);
                 p.AddParam(s);
                 p.AddParam(d);
                 p.AddParam(T(text));
                 End(p);
               },
               m_pSession)
        .status;
  };
  const Result open = RunCommand(
      Set(),
      [&](CXParams &p) {
        Cmd(p, EParamTag_TV_OpenAccount);
        p.AddParam(a);
        p.AddParam(Pwd("pw"));
        End(p);
      },
      m_pSession);
  ASSERT_EQ(open.status, int(EParamStat_OK));
  ASSERT_EQ(node(EParamTag_TV_CreateShareNode, "quin@b.cd"), int(EParamStat_OK));
  ASSERT_EQ(node(EParamTag_TV_ShareStartStopMyNode, "/home/quin/joined"), int(EParamStat_OK));
  ASSERT_TRUE(Root()->GetGPCPointer(a, s, d, EAuto_Find, false)->IsActive());
  // The second root context has only what the store holds, as a server started again has.
  CXPointer<CXX> again(CXX::NewObject(EStorage_Server, Common(), m_xStore.Settings(), nullptr, true));
  CConnection connection(again.get(), d, 0x44);
  CXParams p(1024, 1024);
  p.AddTag(EParamTag_SyncShareNode);
  p.AddParam(a);
  p.AddParam(s);
  CISBlob request, answer;
  request.AddTag(EBlobtagX_TV_SyncCommand, p);
  request.Restart();
  ASSERT_EQ(request.GetNextTag(), EBlobtagX_TV_SyncCommand);
  connection.Driver().TakeSent();
  EXPECT_TRUE(again->GetWorkingSet()->AGP_TV_SyncCommand_Receive(request, answer, connection.Session()));
  CXPointer<CXShareNode> granted = again->GetShareNodeArray()->GetShareNode(a, s, d, false, false, nullptr);
  ASSERT_TRUE(granted);
  EXPECT_NE(granted->GetConnectionSequence(), 0);
  // The answer reaches the session that asked, which sent no device command on this connection.
  const std::vector<sessiondriver::Bytes> pushes = Pushes(connection);
  ASSERT_EQ(pushes.size(), 1u);
  CXParams pushed;
  pushed.SetBuffGet(pushes[0].data(), int(pushes[0].size()));
  EXPECT_EQ(pushed.GetTag(), EParamTag_PushedMessage_ShareNodeSync);
  connection.Close();
  again->ReleaseAllObjectsInList();
  again->AddRef_Creator();
  again->Release_Creator();
}

// A list names its node by the connection sequence alone: one naming a node that another connection announced
// to another device is refused and leaves that node as it was.
TEST_F(NodeUpdates, AListNamingAnotherConnectionsNodeIsRefusedAndChangesNothing) {
  // The handshake comes first, as it does for the fixture's device.
  CConnection other(Root(), G(kDevice + 1, 0xCC), 0x43);
  CXPointer<CXPC> second = Device(kDevice + 1);
  Node(m_vShares[0].get(), second.get());
  std::vector<int> tags;
  CXParams ask(1024, 1024);
  AskForNode(ask, 0);
  ASSERT_TRUE(Receive(ask, tags));
  CXPointer<CXShareNode> victim = DeviceNode(0);
  ASSERT_TRUE(victim);
  CXParams list(1024, 1024);
  list.AddTag(EParamTag_ClientValidNodelist);
  list.AddParam(victim->GetConnectionSequence());
  list.AddParam(1);
  list.AddParam(T("planted.txt"));
  CXShareNodeItem planted(true);
  planted.m_uFlags = EnFl_ValidEntry | EnFl_HashDone;
  planted.m_i64Size = 7;
  {
    CISHashAndSize computed;
    computed.CalculateHash("planted", 7);
    planted.m_xHash = computed;
  }
  ASSERT_TRUE(planted.BlobFromStruct(nullptr, list, EParamTag_ClientValidNodelist));
  list.AddTag(EParamTag_End);
  CLogSink sink;
  CAssertProbe probe;
  EXPECT_FALSE(Receive(list, tags, nullptr, other.Session()));
  EXPECT_TRUE(
      probe.Saw("bool CXShareNodeArray::UpdateFromBlob(CXParams &, CISBlob *, CISSyncServer *, CXTcpStatus *)"));
  EXPECT_FALSE(victim->__FindFile(T("planted.txt"), false));
  EXPECT_EQ(victim->GetFileCount(), 0);
  const CISGuidBase a = m_pAccount->GetGuid(), s = m_vShares[0]->GetGroupGuid();
  CXPointer<CXShareNode> center = Root()->GetShareNodeArray()->GetShareNode(nullptr, &a, &s, false, nullptr, false);
  EXPECT_FALSE(center && center->__FindFile(T("planted.txt"), false));
}

TEST_F(NodeUpdates, AFailedRecordStopsTheCommandAndTheAnswerStillEnds) {
  // Three records; the second names a connection sequence no node has.
  CXParams p(1024, 1024);
  AskForNode(p, 0);
  p.AddTag(EParamTag_ClientValidNodelist);
  p.AddParam(987654);
  AskForNode(p, 1);
  std::vector<int> tags;
  CAssertProbe probe;
  EXPECT_FALSE(Receive(p, tags));
  EXPECT_GE(probe.Count(), 1);
  EXPECT_TRUE(DeviceNode(0));
  EXPECT_FALSE(DeviceNode(1));
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.back(), EBlobTag_EOF);
}

TEST_F(NodeUpdates, RecordsMeantForAClientAreRefusedOnTheServer) {
  const EParamTag tags[] = {EParamTag_LastServerKnownList, EParamTag_ServerWantedListChanges, EParamTag_LastShareList,
                            EParamTag_SharenodesInFile, EParamTag(96)};
  for (EParamTag tag : tags) {
    CXParams p(1024, 1024);
    p.AddTag(tag);
    p.AddParam(1);
    std::vector<int> answer;
    CAssertProbe probe;
    EXPECT_FALSE(Receive(p, answer)) << int(tag);
    EXPECT_GE(probe.Count(), 1) << int(tag);
  }
}

TEST_F(NodeUpdates, ContentTheStoreLacksIsAnsweredAsNotOnTheServer) {
  CISHashAndSize hash;
  hash.CalculateHash("content", 7);
  CXParams p(1024, 1024);
  p.AddTag(EParamTag_IsFileOnServer);
  p.AddParam(hash);
  p.AddParam(CXKeyHash(77));
  std::vector<int> tags;
  CISBlob answer;
  EXPECT_TRUE(Receive(p, tags, &answer));
  ASSERT_EQ(tags, (std::vector<int>{240, EBlobTag_EOF}));
  answer.Restart();
  answer.GetNextTag();
  CXParams element;
  ASSERT_TRUE(answer.GetData(element));
  EXPECT_EQ(element.GetTag(), EParamTag_FileNotOnServer);
  EXPECT_TRUE(element.IsEndOfData());
}

TEST_F(NodeUpdates, ARestoreNodeRequestMakesTheShareWideAndTheDeviceNodesInEitherMode) {
  CXPointer<CXGroup> restore = Share(m_pAccount, 4, "restore", ESyncType(4));
  CXPointer<CXGPC> member = Node(restore.get(), m_pDevice.get());
  for (int mode : {0, 1}) {
    CXParams p(1024, 1024);
    p.AddTag(EParamTag_SyncRestoreNode);
    p.AddParam(mode);
    p.AddParam(m_pAccount->GetGuid());
    p.AddParam(restore->GetGroupGuid());
    std::vector<int> tags;
    Receive(p, tags);
    // The share-wide node and the device's node exist either way.
    const CISGuidBase a = m_pAccount->GetGuid(), s = restore->GetGroupGuid();
    EXPECT_TRUE(Root()->GetShareNodeArray()->GetShareNode(nullptr, &a, &s, false, nullptr, false)) << mode;
    EXPECT_TRUE(Root()->GetShareNodeArray()->GetShareNode(a, s, m_pDevice->GetGuid(), false, false, nullptr)) << mode;
  }
}

// A backup slave asking for its restore node (118, mode 1) is pushed the share's list in form 119: its files
// with their share-wide versions, which the device's restore node then must fetch.
TEST_F(NodeUpdates, ARestoreNodeAskedForWithModeOneIsPushedTheSharesFilesToRestore) {
  CXPointer<CXGroup> restore = Share(m_pAccount, 4, "restore", ESyncType(4));
  CXPointer<CXGPC> member = Node(restore.get(), m_pDevice.get());
  member->SetMasterSlave(false, true);
  const CISGuidBase a = m_pAccount->GetGuid(), s = restore->GetGroupGuid();
  CXPointer<CXShareNode> center = Root()->GetShareNodeArray()->GetShareNode(nullptr, &a, &s, true, nullptr, false);
  ASSERT_TRUE(center);
  CXPointer<CXShareNodeFile> kept = center->__FindFile(T("doc.txt"), true);
  CXShareNodeItem &version = kept->GetBackupItem();
  version.m_uFlags = EnFl_ValidEntry | EnFl_HashDone;
  version.m_i64ID = 9;
  version.m_i64Size = 4;
  {
    CISHashAndSize computed;
    computed.CalculateHash("kept", 4);
    version.m_xHash = computed;
  }
  kept->SetFileNameId(center->GetNextFilenameId(), false);
  CXPointer<CXNotification> registration;
  CXNotification::CreateNotification(registration, m_pSession, nullptr, nullptr, nullptr, m_pDevice.get());
  m_pConnection->Driver().TakeSent();

  CXParams p(1024, 1024);
  p.AddTag(EParamTag_SyncRestoreNode);
  p.AddParam(1);
  p.AddParam(a);
  p.AddParam(s);
  std::vector<int> tags;
  ASSERT_TRUE(Receive(p, tags));
  const std::vector<sessiondriver::Bytes> pushes = Pushes(*m_pConnection);
  ASSERT_EQ(pushes.size(), 1u);

  sharenodetest::CNodeStore device(EStorage_Client, 4, 4, ESyncType_Backup);
  CXShareNode *node = device.DeviceNode();
  node->SetAsClonedRevivIdoder();
  CXParams in;
  in.SetBuffGet(pushes[0].data(), int(pushes[0].size()));
  ASSERT_EQ(in.GetTag(), EParamTag_PushedMessage_ShareNodeSync);
  int records = 0;
  while (!in.IsEndOfData() && in.PeekTag() == EParamTag_LastShareList) {
    in.GetTag();
    CISGuidBase account, share;
    int sequence = 0, count = -1;
    ASSERT_TRUE(in.GetParam(account) && in.GetParam(share) && in.GetParam(sequence) && in.GetParam(count));
    EXPECT_TRUE(account == a && share == s);
    EXPECT_NE(sequence, 0);
    node->SetConnectionSequence(sequence);
    EXPECT_TRUE(node->StructFromBlob(in, EParamTag_LastShareList, count));
    ++records;
  }
  EXPECT_GE(records, 1);
  EXPECT_EQ(in.GetTag(), EParamTag_End);
  EXPECT_TRUE(in.IsEndOfData());
  CXPointer<CXShareNodeFile> wanted = node->__FindFile(T("doc.txt"), false);
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->GetRestoreItem().m_i64ID, 9);
  EXPECT_TRUE(wanted->GetRestoreItem().m_xHash == version.m_xHash);
  EXPECT_NE(wanted->GetRestoreItem().m_uFlags & EnFl_MustRestore_, 0u);
  EXPECT_EQ(wanted->GetFileNameId(), kept->GetFileNameId());
}

// The share's list holds a file the device never had: asking for the node (93) and sending the node's list
// (94) each bring the device node into step, so it has the file to fetch.
TEST_F(NodeUpdates, AskingForANodeAndSendingItsListBringTheNodeInStepWithTheShare) {
  const CISGuidBase a = m_pAccount->GetGuid(), s = m_vShares[0]->GetGroupGuid();
  CXPointer<CXShareNode> center = Root()->GetShareNodeArray()->GetShareNode(nullptr, &a, &s, true, nullptr, false);
  ASSERT_TRUE(center);
  auto addToShare = [&](const std::string &name, int64_t id, uint8_t seed) {
    CXPointer<CXShareNodeFile> f = center->__FindFile(T(name), true);
    CXShareNodeItem &item = f->GetBackupItem();
    item.m_i64ID = id;
    item.m_i64RefersToID = id - 1;
    item.m_uFlags = 0x105;
    const std::string content = name + std::string(seed, '+');
    {
      CISHashAndSize computed;
      computed.CalculateHash(content.data(), int(content.size()));
      item.m_xHash = computed;
    }
    item.m_i64Size = 40 + seed;
    f->SetFileNameId(center->GetNextFilenameId(), false);
  };
  auto toFetch = [&](const std::string &name) {
    CXPointer<CXShareNode> node = DeviceNode(0);
    CXPointer<CXShareNodeFile> f = node ? node->__FindFile(T(name), false) : CXPointer<CXShareNodeFile>();
    return f ? f->GetRestoreItem().m_i64ID : int64_t(-1);
  };
  addToShare("first.txt", 5, 1);
  CXParams ask(1024, 1024);
  AskForNode(ask, 0);
  std::vector<int> tags;
  ASSERT_TRUE(Receive(ask, tags));
  EXPECT_EQ(toFetch("first.txt"), 5);
  // A later share change reaches the node with its next list.
  addToShare("later.txt", 6, 2);
  EXPECT_EQ(toFetch("later.txt"), -1);
  CXParams list(1024, 1024);
  list.AddTag(EParamTag_ClientValidNodelist);
  list.AddParam(DeviceNode(0)->GetConnectionSequence());
  list.AddParam(0);
  list.AddTag(EParamTag_End);
  ASSERT_TRUE(Receive(list, tags));
  EXPECT_EQ(toFetch("later.txt"), 6);
}

TEST_F(NodeUpdates, AListForAnUnknownConnectionSequenceIsReported) {
  CXParams p(1024, 1024);
  p.AddTag(EParamTag_ClientValidNodelist);
  p.AddParam(987654);
  p.AddParam(0);
  p.AddTag(EParamTag_End);
  std::vector<int> tags;
  CAssertProbe probe;
  EXPECT_FALSE(Receive(p, tags));
  EXPECT_TRUE(
      probe.Saw("bool CXShareNodeArray::UpdateFromBlob(CXParams &, CISBlob *, CISSyncServer *, CXTcpStatus *)"));
}

}  // namespace
