// The sync client's session against a scripted server peer over TLS on
// 127.0.0.1: what its hello, key records and node set-up put on the wire, and
// what closing the session undoes.
#include <gtest/gtest.h>

#include "commonlibs_test/fresh_process.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <filesystem>
#include <regex>

#include "assertprobe.h"
#include "xx.h"
#include "issyncfilemaster.h"
#include "issyncfile.h"
#include "xstorepathstore.h"
#include "xencfile.h"
#include "tempdir.h"
#include "crypto_test_util.h"
#include "hookrecorder.h"
#include "isclock.h"
#include "issyncclient.h"
#include "issyncthread.h"
#include "issyncwatcher.h"
#include "istime.h"
#include "keytest_util.h"
#include "logsink.h"
#include "scriptedpeer_util.h"
#include "serverstore.h"
#include "sharenode_util.h"
#include "tlspeer.h"
#include "waitfor.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xaeskeytransport.h"
#include "xserverclient.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsharenodefile.h"
#include "xsharenodefilelock.h"

namespace {

using scripted::CPeer;
using scripted::Request;
using scripted::TagValue;

// Node calls of the share-node array as the set-up step needs them: no node
// is connected until a pushed node update connects them, when asked to.
class CCountingNodes : public CISSyncNodes {
 public:
  explicit CCountingNodes(bool connects, bool restoreList = false)
      : m_bConnects(connects), m_bRestoreList(restoreList) {}
  int GetConnectionCount() override { return m_nConnections.load(); }
  bool HasConnectedNode(const CISGuidBase &, const CISGuidBase &) override { return m_nConnections.load() > 0; }
  bool UpdateFromBlob(CXParams &, CXTcpStatus *) override {
    if (m_bConnects) ++m_nConnections;
    return true;
  }
  // Whether a backup slave has a local restore list it can use.
  bool LoadLocalRestoreInfo(CXGPC *, CXTcpStatus *) override { return m_bRestoreList; }

 private:
  const bool m_bConnects;
  const bool m_bRestoreList;
  std::atomic<int> m_nConnections{0};
};

class PeerSession : public ::testing::Test {
 protected:
  PeerSession() : m_xClientStore(EStorage_Client) { PointAtPeer(m_xClientStore); }
  // A client store whose server is the peer.
  void PointAtPeer(CServerStore &store) {
    store.Common()->SetClientProgram_();
    CXSettings *s = store.Settings();
    s->SetHostAddress(CServerStore::Text("127.0.0.1"));
    CAssertProbe quiet;  // a client store takes server-side settings from the server; set here by hand
    s->SetParameterValue(CServerStore::Text("HOSTPORT=" + std::to_string(m_xPeer->Port())), false);
  }
  CXX *Root() { return m_xClientStore.Root(); }
  CXAESKeyStore *Keys() { return Root()->GetKeyStore(); }
  size_t Untransferred() {
    std::vector<CXPointer<CXAESKeyStoreItem>> items;
    Keys()->GetKeyStoreTransferArray(items);
    return items.size();
  }
  void AddShareKey(unsigned seed) {
    ASSERT_TRUE(Keys()->AddKey_(CISGuidBase(EObjectType_NoValue), keytest::Guid(seed), keytest::Guid(seed + 1),
                                EKeyStoreType_Bit_Group, EKeyInfo_GroupKey, keytest::Key(seed),
                                CXKeyHash(CXKeyHash::eComputeFromKey)));
  }
  // Starts the engine's client and binds the device, which opens a session;
  // with nodes given, the client works on them instead of its root's array.
  static CISSyncThread *Start(CXServerClient &engine, const CISGuidBase &pc, CISSyncNodes *nodes = nullptr) {
    if (!engine.StartClient(CServerStore::Text("user"))) return nullptr;
    CISSyncThread *thread = engine.GetSyncThread();
    if (nodes != nullptr) thread->GetSyncClient()->SetNodes(nodes);
    thread->SetRunStatus_(true);
    thread->SetPC(pc);
    return thread;
  }
  // A device with one active membership of a full-sync share.
  struct CMembership {
    CXPointer<CXAccount> account;
    CXPointer<CXGroup> share;
    CXPointer<CXPC> pc;
    CXPointer<CXGPC> member;
  };
  CMembership Membership(uint8_t device, CServerStore *in = nullptr) {
    CServerStore &store = in != nullptr ? *in : m_xClientStore;
    CMembership m;
    m.account = store.Account(1);
    m.share = store.Share(m.account, 2, ESyncType_Full);
    m.pc = store.Device(device);
    m.member = store.Active(m.account, m.share, m.pc);
    return m;
  }
  // Every node command is answered and followed by an empty pushed node update.
  void AnswerNodeCommandsWithAnUpdate() {
    m_xPeer->SetScript([](CPeer &, scripted::CLink *item, const Request &r) {
      if (r.kind != EBlobtagX_TV_SyncCommand) return false;
      CPeer::AnswerNodeCommand(item, r.number);
      CPeer::PushEmptyNodeUpdate(item);
      return true;
    });
  }
  // The engine's sync thread with the given nodes, running, bound to the device.
  static CISSyncThread *StartSession(CXServerClient &engine, CISSyncNodes &nodes, const CXPointer<CXPC> &pc) {
    CISSyncThread *thread = Start(engine, pc->GetGuid(), &nodes);
    EXPECT_NE(thread, nullptr);
    return thread;
  }
  // Waits until done() holds, the thread woken for one pass after another.
  template <class F>
  static bool Woken(CISSyncThread *thread, F done) {
    return WaitFor([&] {
      thread->GetSyncClient()->WakeSyncThread();
      return done();
    });
  }
  // n more passes of the thread, woken one after another.
  static bool Passes(CISSyncThread *thread, int n) {
    const int from = thread->GetPassCount();
    return Woken(thread, [&] { return thread->GetPassCount() >= from + n; });
  }
  // Ends a session: unbinds the device, waits until the engine has closed its connection, then detaches the
  // nodes from the client. False (the nodes left attached) when the connection stays up.
  static bool EndSession(CISSyncThread *thread, CXServerClient &engine) {
    thread->SetPC(CISGuidBase());
    if (!WaitFor([&] { return !engine.IsConnected(); })) return false;
    thread->GetSyncClient()->SetNodes(nullptr);
    return true;
  }
  // A session of the given nodes, whose steps pick files from a queue, bound to the device and run until
  // `picks` files were picked and the queue is empty, and three passes more.
  template <class N>
  static CISSyncThread *WorkQueue(CXServerClient &engine, N &nodes, const CXPointer<CXPC> &pc, bool upload, int picks) {
    CISSyncThread *thread = StartSession(engine, nodes, pc);
    if (thread == nullptr) return nullptr;
    const bool worked =
        Woken(thread, [&] { return nodes.Picked(upload) >= picks && nodes.Empty(upload); }) && Passes(thread, 3);
    EXPECT_TRUE(worked);
    return thread;
  }
  // The storage path of a new share key of account Guid(seed) and share Guid(seed + 1).
  CXPointer<CXStorepathStoreItem> ShareStore(unsigned seed, CXPointer<CXAESKeyStoreItem> &key) {
    key = Keys()->AddKey_(CISGuidBase(EObjectType_NoValue), keytest::Guid(seed), keytest::Guid(seed + 1),
                          EKeyStoreType_Bit_Group, EKeyInfo_GroupKey, keytest::Key(seed),
                          CXKeyHash(CXKeyHash::eComputeFromKey));
    if (!key) return CXPointer<CXStorepathStoreItem>();
    return Root()->GetStorepathStore()->GetStoreForPath(CISGuidBase(EObjectType_Summarypath), key->GetKeyHash());
  }
  // A share-node command answered with a stream holding only the given tag.
  static bool AnswerStreamTag(scripted::CLink *item, int number, int tag) {
    CXParams answerStream(1024, 1024);
    answerStream.AddTag(EParamTag(tag));
    answerStream.AddTag(EParamTag_End);
    CISBlob answer;
    answer.SetCommandNumber(EBlobTag_ToClient, number);
    answer.AddTag(EBlobTag(240), answerStream);
    answer.AddTagOnly(EBlobTag_EOF);
    return CPeer::SendBlob(item, answer);
  }
  static std::vector<int> TagsOf(const std::vector<TagValue> &tv) {
    std::vector<int> out;
    for (const TagValue &t : tv) out.push_back(t.tag);
    return out;
  }
  static long long ValueOf(const std::vector<TagValue> &tv, int tag) {
    for (const TagValue &t : tv)
      if (t.tag == tag) return t.value;
    return -1;
  }

  CTlsTestFolder m_xTls;
  CServerStore m_xClientStore;
  scripted::CPeerHolder m_xPeer;
};

TEST_F(PeerSession, TheHelloCarriesItsTagsInOrderAndAsksForTheTimeInTheFirstHelloOfEachSession) {
  InFreshProcess([&] {
    ASSERT_TRUE(m_xPeer->IsListening());
    CXPointer<CXPC> pc = m_xClientStore.Device(0x61);
    // The first hello of the first session is sent back to the start once.
    m_xPeer->SetScript([](CPeer &, scripted::CLink *item, const Request &r) {
      static std::atomic<int> hellos{0};
      if (r.kind != EBlobTagX_Commands || !CPeer::HasTag(r.body, EBlobTagC_1_Hello)) return false;
      if (r.connection != 1 || hellos++ != 0) return false;
      return CPeer::AnswerCommands(item, r.number, {CPeer::Reply({EBlobTagS_RestartFromHello})});
    });
    CXServerClient engine(m_xClientStore.Common(), Root());
    ASSERT_TRUE(engine.StartClient(CServerStore::Text("user")));
    CISSyncThread *thread = engine.GetSyncThread();
    const __int64 before = ISTime::ISGetSystemTime();
    thread->SetRunStatus_(true);
    thread->SetPC(pc->GetGuid());
    ASSERT_TRUE(WaitFor([&] { return thread->GetIcon() == 1; }));
    const __int64 after = ISTime::ISGetSystemTime();
    std::vector<Request> hellos = m_xPeer->Hellos();
    ASSERT_GE(hellos.size(), 2u);
    EXPECT_EQ(m_xPeer->HandshakeDevice(), pc->GetGuid());

    long long guidHead = 0;
    std::memcpy(&guidHead, pc->GetGuid().GetBytes(), sizeof guidHead);
    const long long sequence = pc->GetData().m_nChangeCounter + ((pc->GetDirtyFlags() & EDirtyFlag_Changed) ? 1 : 0);
    const std::vector<TagValue> first = CPeer::Tags(hellos[0].body);
    EXPECT_EQ(TagsOf(first), (std::vector<int>{305, 330, 307, 2, 215, 200}));
    EXPECT_EQ(ValueOf(first, 305), 6);
    EXPECT_EQ(ValueOf(first, 330), 1);
    EXPECT_GE(ValueOf(first, 307), before);
    EXPECT_LE(ValueOf(first, 307), after);
    EXPECT_EQ(ValueOf(first, 2), guidHead);
    EXPECT_EQ(ValueOf(first, 215), sequence);
    // The hello run again in the same session does not ask for the time again.
    const std::vector<TagValue> again = CPeer::Tags(hellos[1].body);
    EXPECT_EQ(TagsOf(again), (std::vector<int>{305, 307, 2, 215, 200}));
    EXPECT_GE(ValueOf(again, 307), ValueOf(first, 307));
    for (size_t i = 2; i < hellos.size(); ++i) EXPECT_FALSE(CPeer::HasTag(hellos[i].body, 330));

    // A new session asks again, with the next number; its connection counts
    // its blocks afresh, which is no step back.
    CLogSink sink;
    m_xPeer->Drop();
    ASSERT_TRUE(WaitFor([&] { return !engine.IsConnected() && thread->GetIcon() == 0; }));
    thread->SetPC(pc->GetGuid());
    ASSERT_TRUE(WaitFor([&] { return m_xPeer->Connections() == 2 && thread->GetIcon() == 1; }));
    hellos = m_xPeer->Hellos();
    const Request *next = nullptr;
    for (const Request &r : hellos)
      if (r.connection == 2 && next == nullptr) next = &r;
    ASSERT_NE(next, nullptr);
    const std::vector<TagValue> second = CPeer::Tags(next->body);
    EXPECT_EQ(TagsOf(second), (std::vector<int>{305, 330, 307, 2, 215, 200}));
    EXPECT_EQ(ValueOf(second, 330), 2);
    for (const auto &[level, text] : sink.LogLines()) EXPECT_EQ(text.find("Sequencing???"), std::string::npos) << text;
  });
}

TEST_F(PeerSession, KeyRecordsGoOutOncePerKeyStoreChangeAndAgainAfterTheSessionCloses) {
  CXPointer<CXPC> pc = m_xClientStore.Device(0x62);
  AddShareKey(10);
  AddShareKey(20);
  const size_t keys = Untransferred();
  ASSERT_GE(keys, 4u);  // each share key with its list key
  CHookRecorder hooks;
  CXServerClient engine(m_xClientStore.Common(), Root());
  CISSyncThread *thread = Start(engine, pc->GetGuid());
  ASSERT_NE(thread, nullptr);
  // A record is marked once it has been sent, so the mark may come just after the peer has it.
  ASSERT_TRUE(Woken(
      thread, [&] { return thread->GetIcon() == 1 && m_xPeer->KeyBlocks().size() >= keys && Untransferred() == 0; }));
  for (const scripted::Bytes &b : m_xPeer->KeyBlocks()) EXPECT_EQ(int(b.size()), CXAESKeyTransport::mc_nSize);
  EXPECT_EQ(CXAESKeyTransport::mc_nSize, 144);
  EXPECT_EQ(Untransferred(), 0u);
  // Later walks with the same counter send nothing.
  ASSERT_TRUE(Passes(thread, 3));
  EXPECT_EQ(m_xPeer->KeyBlocks().size(), keys);

  // One more share key: its two records only.
  AddShareKey(30);
  ASSERT_TRUE(Woken(thread, [&] { return m_xPeer->KeyBlocks().size() >= keys + 2; }));
  ASSERT_TRUE(Passes(thread, 2));
  EXPECT_EQ(m_xPeer->KeyBlocks().size(), keys + 2);

  // Closing the session clears every transferred mark, unbinds the device and
  // reports the end of every transfer activity.
  hooks.Reset();
  const auto endAll = [&] {
    for (const CHookRecorder::BeginEnd &c : hooks.BeginEndCalls())
      if (c.ended == 0xffff7fu && c.size == 3 && c.begun == 0) return true;
    return false;
  };
  m_xPeer->Drop();
  // The end of the activities is reported just after the device is unbound.
  ASSERT_TRUE(Woken(thread, [&] { return !engine.IsConnected() && thread->GetIcon() == 0 && endAll(); }));
  EXPECT_EQ(Untransferred(), keys + 2);
  EXPECT_FALSE(thread->GetPCGuid().IsValidGuid());
  EXPECT_TRUE(endAll());
  // The next session sends every record again.
  thread->SetPC(pc->GetGuid());
  ASSERT_TRUE(Woken(thread, [&] { return m_xPeer->KeyBlocks().size() >= 2 * (keys + 2) && Untransferred() == 0; }));
  EXPECT_EQ(Untransferred(), 0u);
}

// How the server side answers the node set-up request, and the lines the
// step then logs at level 0.
enum class ENodeAnswer { Connects, ConnectsNothing, DropsAfterAnswer };
struct NodeCase {
  ENodeAnswer answer;
  bool waitedLine, couldNotLine, abortedLine;
};

class NodeSetUp : public PeerSession, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(NodeSetUp, AsksForEachActiveMembershipWithoutANodeAndWaitsForTheNodeUpdate) {
  const NodeCase c = GetParam();
  CXPointer<CXAccount> account = m_xClientStore.Account(1);
  CXPointer<CXGroup> sync = m_xClientStore.Share(account, 2, ESyncType_Full);
  CXPointer<CXGroup> backup = m_xClientStore.Share(account, 3, ESyncType_Backup);
  CXPointer<CXGroup> inactive = m_xClientStore.Share(account, 4, ESyncType_Full);
  CXPointer<CXPC> pc = m_xClientStore.Device(0x63);
  CXPointer<CXGPC> m1 = m_xClientStore.Active(account, sync, pc);
  CXPointer<CXGPC> m2 = m_xClientStore.Active(account, backup, pc);
  m2->SetMasterSlave(false, true);
  CXPointer<CXGPC> m3 = m_xClientStore.Member(inactive.get(), pc.get());  // not active: nothing asked

  const std::regex waited(
      "Waited -?[0-9]+ ms transmit time, -?[0-9]+ ms receive time for connection to be "
      "established\n");
  const std::regex aborted("Connection aborted \\(waiting -?[0-9]+ ms for answer\n");
  std::atomic<bool> answered{false};
  std::atomic<CISSyncClient *> waiting{nullptr};
  // The drop's condition reads this test's locals: it ends before they do.
  struct CJoin {
    CPeer &peer;
    ~CJoin() { peer.JoinThreads(); }
  } join{*m_xPeer};
  m_xPeer->SetScript([&](CPeer &peer, scripted::CLink *item, const Request &r) {
    if (r.kind != EBlobtagX_TV_SyncCommand || answered.exchange(true)) return false;
    CPeer::AnswerNodeCommand(item, r.number);
    if (c.answer == ENodeAnswer::DropsAfterAnswer) {
      // Once the client has its answer and waits for the node update.
      peer.DropWhenSent([&] {
        CISSyncClient *client = waiting.load();
        return client != nullptr && client->GetWaitingCommandCount() == 0;
      });
    } else {
      CPeer::PushEmptyNodeUpdate(item);
    }
    return true;
  });
  CLogSink sink;
  CAssertProbe probe;
  CHookRecorder hooks;
  // Only the first case's backup slave has a local restore list.
  const bool restoreList = c.answer == ENodeAnswer::Connects;
  CCountingNodes nodes(c.answer == ENodeAnswer::Connects, restoreList);
  auto logged = [&](const std::regex &line) {
    for (const auto &[level, text] : sink.LogLines())
      if (level == 0 && std::regex_match(text, line)) return true;
    return false;
  };
  {
    CXServerClient engine(m_xClientStore.Common(), Root());
    ASSERT_TRUE(engine.StartClient(CServerStore::Text("user")));
    CISSyncThread *thread = engine.GetSyncThread();
    thread->GetSyncClient()->SetNodes(&nodes);
    waiting = thread->GetSyncClient();
    thread->SetRunStatus_(true);
    thread->SetPC(pc->GetGuid());
    // The step ends with a full walk, or with the line that fails it.
    ASSERT_TRUE(WaitFor([&] {
      switch (c.answer) {
        case ENodeAnswer::Connects: return thread->GetIcon() == 1;
        case ENodeAnswer::ConnectsNothing: return sink.Logged(0, "Could not establish connection with server\n");
        case ENodeAnswer::DropsAfterAnswer: return logged(aborted);
      }
      return false;
    }));
    thread->SetPC(CISGuidBase());
    ASSERT_TRUE(WaitFor([&] { return !engine.IsConnected(); }));
  }
  // The request: one entry per active membership, a backup slave's with its restore mark (1: the
  // slave has no local restore list it can use and asks for one).
  const std::vector<Request> commands = m_xPeer->NodeCommands();
  ASSERT_FALSE(commands.empty());
  CXParams stream(1024, 1024);
  stream.SetBuffGet(commands[0].body.data(), int(commands[0].body.size()));
  std::vector<std::pair<int, CISGuidBase>> asked;
  while (!stream.IsEndOfData()) {
    const int tag = int(stream.GetTag());
    if (tag == EParamTag_End) break;
    if (tag == 118) {
      int restoreFailed = -1;
      ASSERT_TRUE(stream.GetParam(restoreFailed));
      EXPECT_EQ(restoreFailed, restoreList ? 0 : 1);
    }
    CISGuidBase a, g;
    ASSERT_TRUE(stream.GetParam(a));
    ASSERT_TRUE(stream.GetParam(g));
    EXPECT_EQ(a, account->GetGuid());
    asked.push_back({tag, g});
  }
  ASSERT_EQ(asked.size(), 2u);
  for (const auto &[tag, group] : asked) EXPECT_EQ(tag, group == backup->GetGroupGuid() ? 118 : 93);
  bool backupBegun = false;
  for (const CHookRecorder::BeginEnd &b : hooks.BeginEndCalls())
    if (b.begun == 128u && b.size == 3) backupBegun = true;
  EXPECT_TRUE(backupBegun);

  EXPECT_EQ(logged(waited), c.waitedLine);
  EXPECT_EQ(sink.Logged(0, "Could not establish connection with server\n"), c.couldNotLine);
  EXPECT_EQ(logged(aborted), c.abortedLine);
}

INSTANTIATE_TEST_SUITE_P(Answers, NodeSetUp,
                         ::testing::Values(NodeCase{ENodeAnswer::Connects, true, false, false},
                                           NodeCase{ENodeAnswer::ConnectsNothing, true, true, false},
                                           NodeCase{ENodeAnswer::DropsAfterAnswer, false, false, true}));

// The root's own node array: the server's pushed answer gives the node its
// connection sequence, and later passes of the step do not ask for it again
// (a second request for a connected node ends the session on a server).
TEST_F(PeerSession, ANodeTheServersAnswerConnectedIsNotAskedForAgainByLaterPasses) {
  CXPointer<CXAccount> account = m_xClientStore.Account(1);
  CXPointer<CXGroup> share = m_xClientStore.Share(account, 2, ESyncType_Full);
  CXPointer<CXPC> pc = m_xClientStore.Device(0x64);
  CXPointer<CXGPC> member = m_xClientStore.Active(account, share, pc);
  constexpr int kSequence = 7;
  auto asksForNode = [](const Request &r) {
    CXParams stream(1024, 1024);
    stream.SetBuffGet(r.body.data(), int(r.body.size()));
    return !stream.IsEndOfData() && stream.PeekTag() == EParamTag_SyncShareNode;
  };
  m_xPeer->SetScript([&](CPeer &, scripted::CLink *item, const Request &r) {
    if (r.kind != EBlobtagX_TV_SyncCommand || !asksForNode(r)) return false;
    // As a server answers: the node's known list is pushed before the command's answer.
    CXParams update(1024, 1024);
    update.AddTag(EParamTag(99));
    update.AddTag(EParamTag_LastServerKnownList);
    update.AddParam(account->GetGuid());
    update.AddParam(share->GetGroupGuid());
    update.AddParam(kSequence);
    update.AddParam(0);
    update.AddTag(EParamTag_End);
    update.AddTag(EParamTag_End);
    CPeer::Push(item, update);
    CPeer::AnswerNodeCommand(item, r.number);
    return true;
  });
  auto nodeRequests = [&] {
    int n = 0;
    for (const Request &r : m_xPeer->NodeCommands()) n += asksForNode(r);
    return n;
  };
  CAssertProbe probe;
  {
    CXServerClient engine(m_xClientStore.Common(), Root());
    CISSyncThread *thread = Start(engine, pc->GetGuid());
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(WaitFor([&] { return thread->GetIcon() == 1; }));
    CXPointer<CXShareNode> node = Root()->GetShareNodeArray()->GetShareNode(account->GetGuid(), share->GetGroupGuid(),
                                                                            pc->GetGuid(), false, false, nullptr);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->GetConnectionSequence(), kSequence);
    // A pushed update runs the step again, twice over. End atoms fill it to a
    // whole cipher block, which a shorter stream is padded to with zeros.
    CXParams nothing(1024, 1024);
    nothing.AddTag(EParamTag(99));
    while (nothing.GetWritePos() < 16) nothing.AddTag(EParamTag_End);
    for (int i = 0; i < 2; ++i) {
      const int passes = thread->GetPassCount();
      scriptedlink::Link item = m_xPeer->Item();
      ASSERT_TRUE(item);
      CPeer::Push(item.get(), nothing);
      ASSERT_TRUE(WaitFor([&] { return thread->GetPassCount() >= passes + 2 && thread->GetIcon() == 1; }));
    }
    EXPECT_EQ(nodeRequests(), 1);
    thread->SetPC(CISGuidBase());
    ASSERT_TRUE(WaitFor([&] { return !engine.IsConnected(); }));
  }
  EXPECT_FALSE(
      probe.Saw("bool CXShareNodeArray::UpdateFromBlob(CXParams &, CISBlob *, CISSyncServer *, CXTcpStatus *)"));
  EXPECT_FALSE(probe.Saw("bool CISSyncClient::__Z_4_SyncPCNodeLibs()"));
}

// A clock whose calendar time stands still where the test puts it, while
// waits and ticks run in real time.
class CHeldTimeClock : public CISClock {
 public:
  CHeldTimeClock() : m_tTime(CISClock::Get().Time()), m_pPrevious(CISClock::Replace(this)) {}
  ~CHeldTimeClock() override { CISClock::Replace(m_pPrevious); }
  time_t Time() override { return m_tTime.load(); }
  void Set(time_t t) { m_tTime = t; }
  time_t Now() const { return m_tTime.load(); }

 private:
  std::atomic<time_t> m_tTime;
  CISClock *m_pPrevious;
};

// Nodes that connect with the first pushed update and count the folder scans
// of the set-up step.
class CScanCountingNodes : public CISSyncNodes {
 public:
  int GetConnectionCount() override { return m_nConnections.load(); }
  bool HasConnectedNode(const CISGuidBase &, const CISGuidBase &) override { return m_nConnections.load() > 0; }
  bool UpdateFromBlob(CXParams &, CXTcpStatus *) override {
    ++m_nConnections;
    return true;
  }
  bool ScanFiles(CXParams &, bool, bool, bool &) override {
    ++m_nScans;
    return true;
  }
  int Scans() const { return m_nScans.load(); }

 private:
  std::atomic<int> m_nConnections{0};
  std::atomic<int> m_nScans{0};
};

TEST_F(PeerSession, NodeListsAreSyncedAgainAfterADelayThatFollowsTheLastMoveAndTheServersSignal) {
  const CMembership m = Membership(0x64);
  const CXPointer<CXPC> &pc = m.pc;
  AnswerNodeCommandsWithAnUpdate();
  CHeldTimeClock clock;
  CISSyncClient::m_i64LastUploadDownloadTime = 0;
  CScanCountingNodes nodes;
  CXServerClient engine(m_xClientStore.Common(), Root());
  CISSyncThread *thread = Start(engine, pc->GetGuid(), &nodes);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(WaitFor([&] { return thread->GetIcon() == 1; }));

  // Seconds of delay by the age of the last move: up to 60 s, up to 180 s, older.
  struct Case {
    bool afterSignal;
    time_t age, delay;
  };
  const Case cases[] = {{false, 30, 5}, {false, 120, 30}, {false, 1000, 300},
                        {true, 30, 50}, {true, 120, 600}, {true, 1000, 7200}};
  // Waits with the sync thread woken for passes one after another.
  auto woken = [&](auto done) {
    return WaitFor([&] {
      thread->GetSyncClient()->WakeSyncThread();
      return done();
    });
  };
  auto passes = [&](int n) {
    const int from = thread->GetPassCount();
    return woken([&] { return thread->GetPassCount() >= from + n; });
  };
  auto setLastMove = [](time_t at) { CISSyncClient::m_i64LastUploadDownloadTime = __TimeToFileTime(at); };
  bool signalled = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.delay);
    if (c.afterSignal && !signalled) {
      // The server's changed-files signal syncs at once and lengthens the delays.
      const int before = nodes.Scans();
      const uint32_t bits = 2;
      ASSERT_TRUE(m_xPeer->SendBlock(EISBlock_DWORDBits, &bits, 4));
      ASSERT_TRUE(woken([&] { return nodes.Scans() > before; }));
      ASSERT_TRUE(passes(2));
      signalled = true;
    }
    const time_t last = clock.Now();  // the last node-list sync ran at this time
    const int scans = nodes.Scans();
    setLastMove(last + c.delay - 1 - c.age);
    clock.Set(last + c.delay - 1);
    ASSERT_TRUE(passes(3));
    EXPECT_EQ(nodes.Scans(), scans);
    setLastMove(last + c.delay + 1 - c.age);
    clock.Set(last + c.delay + 1);
    EXPECT_TRUE(woken([&] { return nodes.Scans() > scans; }));
  }
  thread->SetPC(CISGuidBase());
  ASSERT_TRUE(WaitFor([&] { return !engine.IsConnected(); }));
  CISSyncClient::m_nDelayForFileSyncTestFast = 50000000;
  CISSyncClient::m_nDelayForFileSyncTestMed = 300000000;
  CISSyncClient::m_nDelayForFileSyncTestSlow = 3000000000;
  CISSyncClient::m_i64LastUploadDownloadTime = 0;
}

// The real clock, with a count of the sleeps of exactly 300 ms, which end at once when asked.
class CSleepCountingClock : public CISClock {
 public:
  explicit CSleepCountingClock(bool skip300 = false) : m_bSkip300(skip300), m_pPrevious(CISClock::Replace(this)) {}
  ~CSleepCountingClock() override { CISClock::Replace(m_pPrevious); }
  int NanoSleep(const struct timespec *req, struct timespec *rem) override {
    if (req != nullptr && req->tv_sec == 0 && req->tv_nsec == 300000000) {
      ++m_n300;
      if (m_bSkip300) return 0;
    }
    return CISClock::NanoSleep(req, rem);
  }
  int Count() const { return m_n300.load(); }

 private:
  const bool m_bSkip300;
  std::atomic<int> m_n300{0};
  CISClock *m_pPrevious;
};

TEST_F(PeerSession, AFailedConnectSleeps300MsAndTheNextPassTriesAgain) {
  m_xPeer->Stop();  // nothing listens on the port any more
  CXPointer<CXPC> pc = m_xClientStore.Device(0x65);
  CSleepCountingClock clock;
  CXServerClient engine(m_xClientStore.Common(), Root());
  CISSyncThread *thread = Start(engine, pc->GetGuid());
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(WaitFor([&] { return clock.Count() >= 2; }));
  EXPECT_FALSE(engine.IsConnected());
  EXPECT_EQ(thread->GetIcon(), 0);
  EXPECT_EQ(m_xPeer->Connections(), 0);
  thread->SetPC(CISGuidBase());
}

// Nodes all connected whose scan has a list to send.
class CListingNodes : public CISSyncNodes {
 public:
  bool HasConnectedNode(const CISGuidBase &, const CISGuidBase &) override { return true; }
  bool ScanFiles(CXParams &stream, bool, bool, bool &) override {
    stream.AddTag(EParamTag(94));
    return true;
  }
};

TEST_F(PeerSession, AFailedListSendIsLoggedWithItsStatusUnlessTheConnectionWasLost) {
  CXPointer<CXAccount> account = m_xClientStore.Account(1);
  CXPointer<CXGroup> share = m_xClientStore.Share(account, 2, ESyncType_Full);
  CXPointer<CXPC> pc = m_xClientStore.Device(0x66);
  CXPointer<CXGPC> member = m_xClientStore.Active(account, share, pc);
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    std::atomic<bool> answered{false};
    m_xPeer->SetScript([&](CPeer &peer, scripted::CLink *item, const Request &r) {
      if (r.kind != EBlobtagX_TV_SyncCommand || answered.exchange(true)) return false;
      if (drop) {
        peer.Drop();
        return true;
      }
      // An answer that is neither records, a stream nor the end: status 2.
      CISBlob answer;
      answer.SetCommandNumber(EBlobTag_ToClient, r.number);
      answer.AddTagOnly(EBlobTag_Status_OK);
      answer.AddTagOnly(EBlobTag_EOF);
      return CPeer::SendBlob(item, answer);
    });
    CLogSink sink;
    CAssertProbe probe;
    CListingNodes nodes;
    CXServerClient engine(m_xClientStore.Common(), Root());
    CISSyncThread *thread = Start(engine, pc->GetGuid(), &nodes);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(WaitFor([&] {
      return drop ? sink.Logged(0, "Connection lost when sending command\n")
                  : sink.Logged(0, "Error while sending filelists to server = 2\n");
    }));
    thread->SetPC(CISGuidBase());
    ASSERT_TRUE(WaitFor([&] { return !engine.IsConnected(); }));
    EXPECT_EQ(sink.Logged(0, "Error while sending filelists to server = 2\n"), !drop);
    for (const auto &[level, text] : sink.LogLines())
      EXPECT_EQ(text.find("Error while sending filelists to server = 12"), std::string::npos);
  }
}

// An archive file of size plain bytes, encrypted with a fixed file key; its content hash.
CISHashAndSize MakeArchive(const CTempDir &dir, const std::string &name, int size, unsigned seed) {
  const cryptotest::Bytes plain = cryptotest::Pseudo(size_t(size), seed);
  CTempDir::Write(dir.File(name + ".plain"), std::string(plain.begin(), plain.end()));
  CXAESKey key = keytest::Key(77);
  CXPointer<CXAESKeyStoreItem> fileKey(new CXAESKeyStoreItem(key, EKeyStoreType_Bit_KeyValid));
  CXEncFile enc;
  enc.SetKey_(fileKey.get());
  EXPECT_TRUE(enc.EncryptFile(CServerStore::Text(dir.File(name)), CServerStore::Text(dir.File(name + ".plain"))));
  CISHashAndSize hash;
  hash.CalculateHash(plain.data(), int(plain.size()));
  return hash;
}

TEST_F(PeerSession, TheServerIsAskedBeforeAnUploadAndAStalledUploadStartsAfresh) {
  CHeldTimeClock clock;
  CTempDir dir;
  CXPointer<CXPC> pc = m_xClientStore.Device(0x67);
  CXPointer<CXAESKeyStoreItem> shareKey;
  CXPointer<CXStorepathStoreItem> store = ShareStore(40, shareKey);
  ASSERT_TRUE(store);
  const CISHashAndSize held = MakeArchive(dir, "held", 5000, 1);
  const CISHashAndSize sent = MakeArchive(dir, "sent", 6000, 2);
  std::atomic<int> reply{0};
  m_xPeer->SetScript([&](CPeer &, scripted::CLink *item, const Request &r) {
    if (r.kind != EBlobtagX_TV_SyncCommand) return false;
    return AnswerStreamTag(item, r.number, reply.load());
  });
  CXServerClient engine(m_xClientStore.Common(), Root());
  CISSyncThread *thread = Start(engine, pc->GetGuid());
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(WaitFor([&] { return thread->GetIcon() == 1; }));
  CISSyncClient *c = thread->GetSyncClient();
  CLogSink sink;

  // 101: the server holds the content; the archive copy goes and nothing is queued.
  reply = 101;
  const CLBText heldPath = CServerStore::Text(dir.File("held"));
  EXPECT_TRUE(c->__SendFile_(heldPath, store.get(), held, nullptr, false));
  EXPECT_FALSE(std::filesystem::exists(dir.File("held")));
  EXPECT_TRUE(c->IsSendQueueEmpty());
  std::vector<Request> asked = m_xPeer->NodeCommands();
  ASSERT_FALSE(asked.empty());
  CXParams question(1024, 1024);
  question.SetBuffGet(asked.back().body.data(), int(asked.back().body.size()));
  EXPECT_EQ(question.GetTag(), 100);
  CISHashAndSize askedHash;
  CXKeyHash askedKey;
  ASSERT_TRUE(question.GetParam(askedHash));
  ASSERT_TRUE(question.GetParam(askedKey));
  EXPECT_EQ(askedHash, held);
  EXPECT_EQ(askedKey.GetValue(), shareKey->GetKeyHash().GetValue());

  // 102: queued and started; the peer never answers the transfer, which
  // after 120 s without a message is dropped and queued afresh.
  reply = 102;
  const CLBText sentPath = CServerStore::Text(dir.File("sent"));
  ASSERT_TRUE(c->__SendFile_(sentPath, store.get(), sent, nullptr, false));
  const int cls = Root()->GetFileMaster()->GetQueueIndex_(sentPath, sent);
  CXPointer<CISSyncFile> first;
  ASSERT_TRUE(WaitFor([&] { return bool(first = c->GetActiveSend(cls)) && m_xPeer->TransferMessages() == 1; }));
  auto passes = [&](int n) {
    const int from = thread->GetPassCount();
    return WaitFor([&] {
      c->WakeSyncThread();
      return thread->GetPassCount() >= from + n;
    });
  };
  ASSERT_TRUE(passes(2));  // the pass that sent the first message is over
  clock.Set(clock.Now() + 120);
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(c->GetActiveSend(cls).get(), first.get());
  clock.Set(clock.Now() + 2);
  ASSERT_TRUE(WaitFor([&] {
    c->WakeSyncThread();
    CXPointer<CISSyncFile> now = c->GetActiveSend(cls);
    return now && now.get() != first.get();
  }));
  EXPECT_TRUE(sink.Logged(1, "Upload restarting: " + dir.File("sent") + " (szlow=6000)\n"));
  EXPECT_TRUE(sink.SawTrace("FreeTM SendFile"));
  EXPECT_TRUE(std::filesystem::exists(dir.File("sent")));
  thread->SetPC(CISGuidBase());
  ASSERT_TRUE(WaitFor([&] { return !engine.IsConnected(); }));
}

// The asks of uploads go out one after another without waiting for their answers; answered in the opposite
// order, each answer still decides for its own file: the copies the server holds go, the one it needs is
// queued, and one whose copy went meanwhile is left alone.
TEST_F(PeerSession, UploadAsksUnderWayTogetherAreAnsweredOutOfOrderEachForItsOwnFile) {
  CTempDir dir;
  CXPointer<CXPC> pc = m_xClientStore.Device(0x68);
  CXPointer<CXAESKeyStoreItem> shareKey;
  CXPointer<CXStorepathStoreItem> store = ShareStore(44, shareKey);
  ASSERT_TRUE(store);
  const std::vector<std::string> names = {"first", "second", "third", "gone"};
  std::vector<CISHashAndSize> hashes;
  for (size_t i = 0; i < names.size(); ++i)
    hashes.push_back(MakeArchive(dir, names[i], 5000 + int(i), 11 + unsigned(i)));
  // The server lacks the second content and the last; the last one's copy is taken meanwhile, as an upload of
  // the same content that ends takes it.
  const CISHashAndSize needed = hashes[1];
  const CISHashAndSize taken = hashes[3];
  std::mutex lock;
  std::vector<std::pair<int, CISHashAndSize>> held;  // asks not answered yet, in the order they came
  std::atomic<int> answeredAfter{0};
  m_xPeer->SetScript([&](CPeer &, scripted::CLink *item, const Request &r) {
    if (r.kind != EBlobtagX_TV_SyncCommand) return false;
    CXParams question(1024, 1024);
    question.SetBuffGet(r.body.data(), int(r.body.size()));
    CISHashAndSize hash;
    if (question.GetTag() != 100 || !question.GetParam(hash)) return false;
    std::lock_guard<std::mutex> l(lock);
    held.emplace_back(r.number, hash);
    if (held.size() < names.size()) return true;
    // All under way: the answers go out last first.
    answeredAfter = int(held.size());
    for (auto it = held.rbegin(); it != held.rend(); ++it)
      AnswerStreamTag(item, it->first, it->second == needed || it->second == taken ? 102 : 101);
    held.clear();
    return true;
  });
  CXServerClient engine(m_xClientStore.Common(), Root());
  CISSyncThread *thread = Start(engine, pc->GetGuid());
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(WaitFor([&] { return thread->GetIcon() == 1; }));
  CISSyncClient *c = thread->GetSyncClient();

  CAssertProbe probe;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "gone") std::filesystem::remove(dir.File("gone"));
    ASSERT_TRUE(c->__SendFileAhead(CServerStore::Text(dir.File(names[i])), store.get(), hashes[i]));
  }
  c->__CollectUploadAsks(true);
  EXPECT_EQ(probe.Count(), 0) << probe.LastFunction();
  EXPECT_EQ(c->GetUploadAsksUnderWay(), 0);
  EXPECT_EQ(answeredAfter.load(), 4);
  EXPECT_FALSE(std::filesystem::exists(dir.File("first")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("second")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("third")));
  const int cls = Root()->GetFileMaster()->GetQueueIndex_(CServerStore::Text(dir.File("second")), needed);
  ASSERT_TRUE(WaitFor([&] { return bool(c->GetActiveSend(cls)); }));
  EXPECT_EQ(c->GetActiveSend(cls)->GetHashAndSize(), needed);
  EXPECT_EQ(c->GetSendQueueCount(cls), 0);
  EXPECT_EQ(c->GetWaitingCommandCount(), 0);
  thread->SetPC(CISGuidBase());
  ASSERT_TRUE(WaitFor([&] { return !engine.IsConnected(); }));
}

// Nodes whose files all still lack every content.
class CWantingNodes : public CISSyncNodes {
 public:
  bool IsFileMissingForHash(const CISHashAndSize &) override { return true; }
};

TEST_F(PeerSession, AStalledDownloadStartsAfreshAndAStoreWithoutAnAccountMarksTheNewOne) {
  CXPointer<CXPC> pc = m_xClientStore.Device(0x68);
  CXPointer<CXAESKeyStoreItem> shareKey;
  CXPointer<CXStorepathStoreItem> withAccount = ShareStore(50, shareKey);
  ASSERT_TRUE(withAccount);
  ASSERT_FALSE(withAccount->GetAccount().IsEmpty());
  CXPointer<CXStorepathStoreItem> withoutAccount(
      new CXStorepathStoreItem(Root()->GetStorepathStore(), CISGuidBase(), keytest::Guid(51),
                               CISGuidBase(EObjectType_Summarypath), EKeyInfo_GroupKey, shareKey->GetKeyHash()));
  CTempDir dir;
  CHeldTimeClock clock;
  // The peer answers no transfer message: every download stalls.
  const std::string reInit = "bool CISSyncFile::InitReceiveFile_(CISSyncClient *, bool)";
  struct Case {
    CXStorepathStoreItem *store;
    bool marked;
  };
  int n = 0;
  for (const Case c : {Case{withAccount.get(), false}, Case{withoutAccount.get(), true}}) {
    SCOPED_TRACE(c.marked);
    const std::string name = "down" + std::to_string(++n);
    CISHashAndSize hash;
    hash.CalculateHash(reinterpret_cast<const unsigned char *>(name.data()), int(name.size()));
    CWantingNodes nodes;
    CXServerClient engine(m_xClientStore.Common(), Root());
    CISSyncThread *thread = StartSession(engine, nodes, pc);
    CISSyncClient *client = thread->GetSyncClient();
    ASSERT_TRUE(WaitFor([&] { return thread->GetIcon() == 1; }));
    const int sent = m_xPeer->TransferMessages();
    const CLBText path = CServerStore::Text(dir.File(name));
    ASSERT_TRUE(client->__ReceiveFile_(path, c.store, hash, false));
    const int cls = Root()->GetFileMaster()->GetQueueIndex_(path, hash);
    CXPointer<CISSyncFile> first;
    ASSERT_TRUE(
        WaitFor([&] { return bool(first = client->GetActiveReceive(cls)) && m_xPeer->TransferMessages() > sent; }));
    ASSERT_TRUE(Passes(thread, 2));
    CLogSink sink;
    CAssertProbe probe;
    clock.Set(clock.Now() + 122);
    ASSERT_TRUE(WaitFor([&] {
      client->WakeSyncThread();
      CXPointer<CISSyncFile> now = client->GetActiveReceive(cls);
      return now && now.get() != first.get();
    }));
    EXPECT_TRUE(sink.Logged(
        1, "Download restarting: " + dir.File(name) + " (szlow=" + std::to_string(hash.GetSizeWord()) + ")\n"));
    EXPECT_TRUE(sink.SawTrace("FreeTM RecFile  "));
    // The new transfer is told that its store has no account, which no download may be.
    EXPECT_EQ(probe.Saw(reInit), c.marked);
    ASSERT_TRUE(EndSession(thread, engine));
  }
}

// The Windows build has no folder watcher: its hashing step comes back after the
// delay only while no node is connected, so this test is for the other build.
#if !TRELVO_WINDOWS_FLAVOUR
// Connected nodes once the first pushed update came, of which the hashing
// step finds one still without its connection sequence, once, when told.
class CLateNodes : public CScanCountingNodes {
 public:
  bool AllNodesConnected(const CXPointer<CXPC> &) override { return !m_bLate.exchange(false); }
  void OneLate() { m_bLate = true; }

 private:
  std::atomic<bool> m_bLate{false};
};

TEST_F(PeerSession, ANodeTheHashingStepFindsWithoutItsConnectionSendsTheWalkBackToTheNodeSetUp) {
  InFreshProcess([&] {
    const CMembership m = Membership(0x69);
    const CXPointer<CXPC> &pc = m.pc;
    AnswerNodeCommandsWithAnUpdate();
    CHeldTimeClock clock;
    CLateNodes nodes;
    CXServerClient engine(m_xClientStore.Common(), Root());
    CISSyncThread *thread = StartSession(engine, nodes, pc);
    ASSERT_TRUE(WaitFor([&] { return thread->GetIcon() == 1; }));
    // No folder is watched: 5 s on, the hashing step runs again.
    for (const bool late : {false, true}) {
      SCOPED_TRACE(late);
      CLogSink sink;
      ASSERT_TRUE(Passes(thread, 2));
      const int scans = nodes.Scans();
      if (late) nodes.OneLate();
      clock.Set(clock.Now() + 6);
      ASSERT_TRUE(Passes(thread, 4));
      EXPECT_EQ(sink.Logged(0, "New not-synced node occurred, resyncing\n"), late);
      EXPECT_EQ(nodes.Scans(), scans + (late ? 1 : 0));
    }
    ASSERT_TRUE(EndSession(thread, engine));
  });
}

// Nodes with one watched folder that take its changes and count the hashing step's scans.
class CWatchedNodes : public CScanCountingNodes {
 public:
  explicit CWatchedNodes(const std::string &folder) : m_sFolder(CServerStore::Text(folder)) {}
  void SetWatchers(CISSyncWatcher &watcher) override { watcher.AddWatch(m_sFolder); }
  bool HashWatchedClients(CISSyncWatcher *watcher, bool full, bool &) override {
    const int index = watcher != nullptr ? watcher->GetWatchIndex(m_sFolder) : -1;
    if (index >= 0) watcher->GetAndResetChanges(index, -1);
    if (full) ++m_nWalks;
    ++m_nHashes;
    return false;
  }
  int Hashes() const { return m_nHashes.load(); }
  // The calls that walk every folder.
  int Walks() const { return m_nWalks.load(); }

 private:
  CLBText m_sFolder;
  std::atomic<int> m_nHashes{0};
  std::atomic<int> m_nWalks{0};
};

// The versions a push brings are merged, though no watched folder changed.
TEST_F(PeerSession, APushedNodeUpdateMakesTheHashingStepScanThoughNoWatchedFolderChanged) {
  const CMembership m = Membership(0x6A);
  AnswerNodeCommandsWithAnUpdate();
  CTempDir folder;
  CWatchedNodes nodes(folder.Path());
  CXServerClient engine(m_xClientStore.Common(), Root());
  CISSyncThread *thread = StartSession(engine, nodes, m.pc);
  ASSERT_TRUE(WaitFor([&] { return thread->GetIcon() == 1 && nodes.Hashes() > 0; }));
  ASSERT_TRUE(Passes(thread, 3));
  const int hashes = nodes.Hashes();
  // Idle passes scan nothing.
  ASSERT_TRUE(Passes(thread, 3));
  EXPECT_EQ(nodes.Hashes(), hashes);
  scriptedlink::Link item = m_xPeer->Item();
  ASSERT_TRUE(item);
  CPeer::PushEmptyNodeUpdate(item.get());
  EXPECT_TRUE(Woken(thread, [&] { return nodes.Hashes() > hashes; }));
  EXPECT_FALSE(thread->GetSyncClient()->IsMergeDue());
  // A burst of updates is merged without a walk of the folders, in no more hashing steps than updates came.
  ASSERT_TRUE(Passes(thread, 3));
  const int before = nodes.Hashes(), walks = nodes.Walks();
  constexpr int kPushes = 12;
  for (int i = 0; i < kPushes; ++i) CPeer::PushEmptyNodeUpdate(item.get());
  EXPECT_TRUE(Woken(thread, [&] { return nodes.Hashes() > before; }));
  ASSERT_TRUE(WaitFor([&] { return !thread->GetSyncClient()->IsMergeDue(); }));
  ASSERT_TRUE(Passes(thread, 3));
  EXPECT_EQ(nodes.Walks(), walks);
  EXPECT_LE(nodes.Hashes() - before, kPushes);
  ASSERT_TRUE(EndSession(thread, engine));
}
#endif  // !TRELVO_WINDOWS_FLAVOUR

// The real clock, except that a wait of 150 ms ends at once: the waits are
// counted per waiting condition.
class CShortWaitClock : public CISClock {
 public:
  CShortWaitClock() : m_pPrevious(CISClock::Replace(this)) {}
  ~CShortWaitClock() override { CISClock::Replace(m_pPrevious); }
  bool WaitSignal(pthread_cond_t *cond, pthread_mutex_t *mutex, const bool *signalled, uint32_t ms) override {
    if (ms != 150) return CISClock::WaitSignal(cond, mutex, signalled, ms);
    std::lock_guard<std::mutex> l(m_xLock);
    ++m_aWaits[cond];
    return *signalled;
  }
  int MostWaits() {
    std::lock_guard<std::mutex> l(m_xLock);
    int most = 0;
    for (const auto &[cond, n] : m_aWaits) most = std::max(most, n);
    return most;
  }

 private:
  CISClock *m_pPrevious;
  std::mutex m_xLock;
  std::map<pthread_cond_t *, int> m_aWaits;
};

TEST_F(PeerSession, TheNodeSetUpWaitsTwoHundredTimes150MsForTheNodeUpdateOnTheLibrarysClock) {
  const CMembership m = Membership(0x6A);
  const CXPointer<CXPC> &pc = m.pc;
  // The command is answered; no node update follows.
  m_xPeer->SetScript([](CPeer &, scripted::CLink *item, const Request &r) {
    if (r.kind != EBlobtagX_TV_SyncCommand) return false;
    CPeer::AnswerNodeCommand(item, r.number);
    return true;
  });
  CShortWaitClock clock;
  CLogSink sink;
  CAssertProbe quiet;
  CCountingNodes nodes(false);
  CXServerClient engine(m_xClientStore.Common(), Root());
  CISSyncThread *thread = StartSession(engine, nodes, pc);
  ASSERT_TRUE(WaitFor([&] { return sink.Logged(0, "Could not establish connection with server\n"); }));
  EXPECT_EQ(clock.MostWaits(), 200);
  ASSERT_TRUE(EndSession(thread, engine));
}

// Nodes with node files queued for upload and for restore; what a step queues again goes back in.
class CQueuedFileNodes : public CScanCountingNodes {
 public:
  void Queue(CXShareNodeFile *f, bool upload) {
    std::lock_guard<std::mutex> l(m_xLock);
    m_aQueue[upload].push_back(f);
  }
  bool IsUploadQueued() override { return !Empty(true); }
  bool IsDownloadQueued() override { return !Empty(false); }
  CXPointer<CXShareNodeFile> PickUploadFile() override { return Pick(true); }
  CXPointer<CXShareNodeFile> PickDownloadFile() override { return Pick(false); }
  bool AddUploadFile(CXShareNodeFile *f) override {
    Queue(f, true);
    ++m_anRequeued[1];
    return true;
  }
  bool AddDownloadFile(CXShareNodeFile *f) override {
    Queue(f, false);
    ++m_anRequeued[0];
    return true;
  }
  int Picked(bool upload) const { return m_anPicked[upload].load(); }
  int Requeued(bool upload) const { return m_anRequeued[upload].load(); }
  bool Empty(bool upload) {
    std::lock_guard<std::mutex> l(m_xLock);
    return m_aQueue[upload].empty();
  }

 private:
  CXPointer<CXShareNodeFile> Pick(bool upload) {
    std::lock_guard<std::mutex> l(m_xLock);
    std::vector<CXPointer<CXShareNodeFile>> &q = m_aQueue[upload];
    if (q.empty()) return CXPointer<CXShareNodeFile>();
    CXPointer<CXShareNodeFile> f = q.front();
    q.erase(q.begin());
    ++m_anPicked[upload];
    return f;
  }

  std::mutex m_xLock;
  std::vector<CXPointer<CXShareNodeFile>> m_aQueue[2];  // [1] uploads, [0] restores
  std::atomic<int> m_anPicked[2] = {0, 0}, m_anRequeued[2] = {0, 0};
};

// A node file of the folder that wants an upload (its recorded version must be backed up) or a restore.
CXPointer<CXShareNodeFile> QueuedFile(CXShareNode *node, const std::string &rel, const std::string &content,
                                      bool upload) {
  CXPointer<CXShareNodeFile> f = node->__FindFile(sharenodetest::Text(rel), true);
  CISHashAndSize hash;
  hash.CalculateHash(content.data(), int(content.size()));
  CXShareNodeItem &item = upload ? f->GetBackupItem() : f->GetRestoreItem();
  item.m_uFlags = EnFl_ValidEntry | EnFl_HashDone | (upload ? EnFl_MustBackup_ : EnFl_MustRestore_ | EnFl_WantedItem);
  item.m_uAttrib = 0x20;
  item.m_i64Size = int64_t(content.size());
  item.m_xHash = hash;
  return f;
}

// A file whose claim another thread holds throughout: each step queues it again after 300 ms for its first 30
// failures in a run and drops it at the 31st.
TEST_F(PeerSession, AFileWhoseClaimFails31TimesInOneRunIsQueuedAgain30TimesThenDropped) {
  const CMembership m = Membership(0x6B);
  AnswerNodeCommandsWithAnUpdate();
  CTempDir folder;
  sharenodetest::CNodeStore files(EStorage_Client);
  CXShareNode *node = files.DeviceNode(folder.Path());
  // One clock for both cases: the peer's threads may still be inside the clock they last read.
  CSleepCountingClock clock(true);
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload);
    const std::string rel = upload ? "up.txt" : "down.txt";
    CXPointer<CXShareNodeFile> f = QueuedFile(node, rel, "claimed", upload);
    CXShareNodeFileLock held(f.get());
    held.LockCriticalSection(true);
    ASSERT_TRUE(held.LockInterlock());
    held.UnLockCriticalSection();

    const int slept = clock.Count();
    CLogSink sink;
    CAssertProbe probe;
    CQueuedFileNodes nodes;
    nodes.Queue(f.get(), upload);
    CXServerClient engine(m_xClientStore.Common(), Root());
    CISSyncThread *thread = WorkQueue(engine, nodes, m.pc, upload, 31);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(nodes.Picked(upload), 31);
    EXPECT_EQ(nodes.Requeued(upload), 30);
    EXPECT_EQ(nodes.Requeued(!upload), 0);
    EXPECT_EQ(clock.Count() - slept, 30);
    const std::string line =
        upload ? "File may be changed before upload starts " + rel : "File may be changed before restored " + rel;
    int traced = 0;
    for (const std::string &t : sink.TraceLines())
      if (t.find(line) != std::string::npos) ++traced;
    EXPECT_EQ(traced, 31);
    EXPECT_TRUE(upload ? f->GetBackupItem().IsMustBackup() : f->GetRestoreItem().IsMustRestore());
    ASSERT_TRUE(EndSession(thread, engine));
  }
}

// A queued file whose recorded version has no content to send is not uploaded: an empty file (the server holds
// it by definition) is no longer to be backed up; a version whose record was taken back after it was queued
// keeps its mark for when it is hashed again. Neither asks for an archive name.
TEST_F(PeerSession, AQueuedFileWithNoContentToSendIsNotUploaded) {
  const CMembership m = Membership(0x6E);
  AnswerNodeCommandsWithAnUpdate();
  CTempDir folder;
  sharenodetest::CNodeStore files(EStorage_Client);
  CXShareNode *node = files.DeviceNode(folder.Path());
  const struct {
    const char *name;
    bool empty, stillToBackUp;
  } rows[] = {{"empty.txt", true, false}, {"taken-back.txt", false, true}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    CXPointer<CXShareNodeFile> f = QueuedFile(node, row.name, "bytes", true);
    CXShareNodeItem &item = f->GetBackupItem();
    if (row.empty) {
      item.m_i64Size = 0;
      item.m_xHash = CISHashAndSize::ms_xZeroSizedHash;
    } else {
      item.m_uFlags &= ~uint32_t(EnFl_ValidEntry);
    }
    CAssertProbe probe;
    CQueuedFileNodes nodes;
    nodes.Queue(f.get(), true);
    CXServerClient engine(m_xClientStore.Common(), Root());
    CISSyncThread *thread = WorkQueue(engine, nodes, m.pc, true, 1);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(nodes.Picked(true), 1);
    EXPECT_EQ(nodes.Requeued(true), 0);
    EXPECT_FALSE(
        probe.Saw("bool CISSyncCommon::CreateArchiveFileName(CLBText &, const CXStorepathStoreItem *, "
                  "const CISHashAndSize &, EStoreType, EStorage, bool *)"));
    EXPECT_FALSE(probe.Saw("bool CISSyncClient::__Z_7_UploadBackups()"));
    EXPECT_EQ(item.IsMustBackup(), row.stillToBackUp);
    ASSERT_TRUE(EndSession(thread, engine));
  }
}

// Nodes whose first upload pick holds until the test lets it go.
class CHeldUploadNodes : public CScanCountingNodes {
 public:
  bool IsUploadQueued() override { return !m_bPicked.load(); }
  CXPointer<CXShareNodeFile> PickUploadFile() override {
    if (!m_bPicked.exchange(true)) {
      m_bInside = true;
      WaitFor([&] { return m_bRelease.load(); });
      m_bInside = false;
    }
    return CXPointer<CXShareNodeFile>();
  }
  std::atomic<bool> m_bPicked{false}, m_bInside{false}, m_bRelease{false};
};

// The upload step keeps only its own client from entering it again: a second client of the process (another
// server) runs its upload step while the first client's is under way.
TEST_F(PeerSession, AnUploadStepRunsWhileAnotherClientsIsUnderWay) {
  const CMembership first = Membership(0x6C);
  AnswerNodeCommandsWithAnUpdate();
  CHeldUploadNodes held;
  struct CLetGo {
    CHeldUploadNodes &nodes;
    ~CLetGo() { nodes.m_bRelease = true; }
  } letGo{held};
  CXServerClient engine(m_xClientStore.Common(), Root());
  CISSyncThread *thread = StartSession(engine, held, first.pc);
  ASSERT_TRUE(WaitFor([&] { return held.m_bInside.load(); }));

  // A second client of another root context, with a file queued for upload.
  CServerStore other(EStorage_Client);
  PointAtPeer(other);
  const CMembership second = Membership(0x6D, &other);
  CTempDir folder;
  sharenodetest::CNodeStore files(EStorage_Client);
  CXPointer<CXShareNodeFile> f = QueuedFile(files.DeviceNode(folder.Path()), "queued.txt", "queued", true);
  CQueuedFileNodes nodes;
  nodes.Queue(f.get(), true);
  CXServerClient otherEngine(other.Common(), other.Root());
  CISSyncThread *otherThread = StartSession(otherEngine, nodes, second.pc);
  CISSyncClient *c = otherThread->GetSyncClient();
  CISSyncClientMacDef &step = c->GetWalker().Record(ESyncStep_UploadBackups);
  // Its own upload step runs and ends while the first client's is still under way: its walk does not wait
  // on another client's step.
  ASSERT_TRUE(
      Woken(otherThread, [&] { return nodes.Picked(true) >= 1 && (step.m_nState == 2 || step.m_nState == 3); }));
  EXPECT_TRUE(held.m_bInside.load());

  // The first client's step ends once its pick returns.
  held.m_bRelease = true;
  CISSyncClientMacDef &firstStep = thread->GetSyncClient()->GetWalker().Record(ESyncStep_UploadBackups);
  EXPECT_TRUE(Woken(thread, [&] { return firstStep.m_nState == 2 || firstStep.m_nState == 3; }));
  for (CISSyncThread *t : {otherThread, thread}) t->SetPC(CISGuidBase());
  ASSERT_TRUE(WaitFor([&] { return !otherEngine.IsConnected() && !engine.IsConnected(); }));
  otherThread->GetSyncClient()->SetNodes(nullptr);
  thread->GetSyncClient()->SetNodes(nullptr);
}

// A client that shares the server's store writes its archive copies there and queues no transfer: a copy is
// announced with command 100 in mode 1, a content in no folder leaves its restore request, and the restore step
// returns without finishing.
TEST_F(PeerSession, AClientSharingTheServersStoreAnnouncesItsCopyInMode1AndQueuesNoTransfer) {
  CTempDir folder;
  std::filesystem::create_directories(folder.File("store/SERV"));
  std::filesystem::create_directories(folder.File("tmp"));
  std::filesystem::create_directories(folder.File("sync"));
  CServerStore sharing(EStorage_Client, true);
  for (const std::string &line :
       {std::string("USESHAREDSERVERPATH=1"), "SHAREDSERVERPATHFORCLIENT=" + folder.File("store"),
        "TEMPDIRECTORY=" + folder.File("tmp")})
    ASSERT_TRUE(sharing.Settings()->SetParameterValue(CServerStore::Text(line), true));
  PointAtPeer(sharing);
  ASSERT_TRUE(sharing.Common()->GetUseSharedServerPath());
  const CMembership m = Membership(0x6E, &sharing);
  // Command 100 is answered 101 (the server took the copy); the node commands as usual.
  m_xPeer->SetScript([](CPeer &, scripted::CLink *item, const Request &r) {
    if (r.kind != EBlobtagX_TV_SyncCommand) return false;
    CXParams asked(1024, 1024);
    asked.SetBuffGet(r.body.data(), int(r.body.size()));
    if (asked.GetTag() != 100) {
      CPeer::AnswerNodeCommand(item, r.number);
      CPeer::PushEmptyNodeUpdate(item);
      return true;
    }
    return AnswerStreamTag(item, r.number, 101);
  });
  sharenodetest::CNodeStore files(EStorage_Client);
  CXPointer<CXAESKeyStoreItem> key = files.AddShareKey(12);
  ASSERT_TRUE(key);
  CXShareNode *node = files.DeviceNode(folder.File("sync"));
  const std::string content = "a copy for the shared store\n";
  CTempDir::Write(folder.File("sync/up.txt"), content);
  CXPointer<CXShareNodeFile> up = QueuedFile(node, "up.txt", content, true);
  CXPointer<CXShareNodeFile> down = QueuedFile(node, "down.txt", "in no archive folder", false);
  CQueuedFileNodes nodes;
  nodes.Queue(up.get(), true);
  nodes.Queue(down.get(), false);

  CAssertProbe probe;
  CLogSink sink;
  CXServerClient engine(sharing.Common(), sharing.Root());
  CISSyncThread *thread = StartSession(engine, nodes, m.pc);
  CISSyncClient *c = thread->GetSyncClient();
  CISSyncClientMacDef &step = c->GetWalker().Record(ESyncStep_DownloadBackups);
  ASSERT_TRUE(Woken(thread, [&] { return nodes.Empty(true) && nodes.Empty(false) && step.m_nState == 1; }));
  ASSERT_TRUE(Passes(thread, 2));
  EXPECT_EQ(step.m_nState, 1);

  const CISHashAndSize hash = up->GetBackupItem().m_xHash;
  int commands100 = 0;
  CXParams question(1024, 1024);
  for (const Request &r : m_xPeer->NodeCommands()) {
    CXParams asked(1024, 1024);
    asked.SetBuffGet(r.body.data(), int(r.body.size()));
    if (asked.GetTag() != 100) continue;
    ++commands100;
    question.SetBuffGet(r.body.data(), int(r.body.size()));
  }
  ASSERT_EQ(commands100, 1);
  EXPECT_EQ(question.GetTag(), 100);
  CISHashAndSize askedHash;
  CXKeyHash askedKey;
  int mode = 0;
  ASSERT_TRUE(question.GetParam(askedHash));
  ASSERT_TRUE(question.GetParam(askedKey));
  ASSERT_TRUE(question.GetParam(mode));
  EXPECT_EQ(askedHash, hash);
  EXPECT_EQ(askedKey.GetValue(), key->GetKeyHash().GetValue());
  EXPECT_EQ(mode, 1);

  CLBText archive;
  bool shared = false;
  ASSERT_TRUE(sharing.Common()->CreateArchiveFileNameClient(archive, node->GetPathstoreItem(), hash, EStoreType_Upload,
                                                            &shared));
  EXPECT_TRUE(shared);
  CLBText fs;
  CISFastFile::ConvertToFileSystemName(fs, archive);
  EXPECT_TRUE(std::filesystem::exists(reinterpret_cast<const char *>(fs.BufferUTF8Const())));
  EXPECT_NE(up->GetBackupItem().m_uFlags & EnFl_FileExistOnSever, 0u);
  EXPECT_FALSE(up->GetBackupItem().IsMustBackup());
  EXPECT_TRUE(sink.Logged(0, "Uploaded: " + sharenodetest::Str(up->GetFileNameFull()) + "\n"));
  EXPECT_TRUE(down->GetRestoreItem().IsMustRestore());
  EXPECT_FALSE(std::filesystem::exists(folder.File("sync/down.txt")));
  EXPECT_TRUE(c->IsSendQueueEmpty());
  for (int cls = 0; cls < CISSyncClient::mc_nSizeClasses; ++cls) EXPECT_EQ(c->GetReceiveQueueCount(cls), 0);
  EXPECT_FALSE(
      probe.Saw("bool CISSyncClient::__SendFile_(const CLBText &, CXStorepathStoreItem *, const CISHashAndSize "
                "&, const CXKeyHash *, bool)"));
  EXPECT_FALSE(probe.Saw(
      "bool CISSyncClient::__ReceiveFile_(const CLBText &, CXStorepathStoreItem *, const CISHashAndSize &, bool)"));
  ASSERT_TRUE(EndSession(thread, engine));
}

// Nodes whose restore queue, once picked empty, runs a step of the test on the sync thread.
class CRestoreQueueNodes : public CQueuedFileNodes {
 public:
  explicit CRestoreQueueNodes(std::function<void()> atEnd) : m_fnAtEnd(std::move(atEnd)) {}
  CXPointer<CXShareNodeFile> PickDownloadFile() override {
    CXPointer<CXShareNodeFile> f = CQueuedFileNodes::PickDownloadFile();
    if (!f && !m_bDone.exchange(true)) m_fnAtEnd();
    return f;
  }

 private:
  std::function<void()> m_fnAtEnd;
  std::atomic<bool> m_bDone{false};
};

// The restore step's request walk over the contents its restores found missing: those that reached an archive
// folder meanwhile are only logged, the first one still missing is requested, and the rest of the list goes.
TEST_F(PeerSession, TheRequestWalkLogsArchivedContentsAndStopsAtTheFirstDownloadItQueues) {
  CTempDir folder;
  std::filesystem::create_directories(folder.File("tmp"));
  std::filesystem::create_directories(folder.File("sync"));
  CServerStore own(EStorage_Client, true);
  ASSERT_TRUE(own.Settings()->SetParameterValue(CServerStore::Text("TEMPDIRECTORY=" + folder.File("tmp")), true));
  PointAtPeer(own);
  const CMembership m = Membership(0x6F, &own);
  AnswerNodeCommandsWithAnUpdate();
  sharenodetest::CNodeStore files(EStorage_Client);
  ASSERT_TRUE(files.AddShareKey(13));
  CXShareNode *node = files.DeviceNode(folder.File("sync"));
  CXStorepathStoreItem *store = node->GetPathstoreItem();
  // In upload order: archived in the upload folder, archived in the download folder, missing, missing.
  const char *names[4] = {"in-upload", "in-download", "first-missing", "second-missing"};
  std::vector<CXPointer<CXShareNodeFile>> wanted;
  for (const char *n : names) wanted.push_back(QueuedFile(node, n, std::string("content of ") + n, false));
  auto archive = [&](int i, EStoreType kind) {
    CLBText path;
    bool shared = true;
    EXPECT_TRUE(own.Common()->CreateArchiveFileNameClient(path, store, wanted[size_t(i)]->GetRestoreItem().m_xHash,
                                                          kind, &shared));
    EXPECT_FALSE(shared);
    return path;
  };
  auto fsName = [](const CLBText &name) {
    CLBText fs;
    CISFastFile::ConvertToFileSystemName(fs, name);
    return std::string(reinterpret_cast<const char *>(fs.BufferUTF8Const()));
  };
  CISSyncClient *c = nullptr;
  // After the restores: two contents reach the archive folders, and the downloads the restores queued leave the
  // queue (no node file is said to lack them).
  CRestoreQueueNodes nodes([&] {
    for (const auto &[i, kind] : {std::pair{0, EStoreType_Upload}, {1, EStoreType_Download}}) {
      const std::string path = fsName(archive(i, kind));
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      CTempDir::Write(path, "an archive copy");
    }
    c->__ProcessQueue();
  });
  for (const CXPointer<CXShareNodeFile> &f : wanted) nodes.Queue(f.get(), false);

  CLogSink sink;
  CXServerClient engine(own.Common(), own.Root());
  CISSyncThread *thread = Start(engine, m.pc->GetGuid(), &nodes);
  ASSERT_NE(thread, nullptr);
  c = thread->GetSyncClient();
  ASSERT_TRUE(Woken(thread, [&] { return nodes.Empty(false) && c->GetIcon() == 1; }));
  const CXKeyHash keyHash = CXStorepathStoreItem::GetKeyHash(store);
  for (const auto &[i, kind] : {std::pair{0, 2}, {1, 0}}) {
    CLBText name;
    ASSERT_TRUE(wanted[size_t(i)]->GetRestoreItem().m_xHash->GetFullFileName(keyHash, name, 0));
    EXPECT_TRUE(sink.Logged(1, "Request to download existing file (type " + std::to_string(kind) +
                                   "):   " + sharenodetest::Str(name) + "\n"))
        << names[i];
  }
  // Queued by its restore, then by the walk, which ends there.
  auto queued = [&](int i) {
    const std::string path = sharenodetest::Str(archive(i, EStoreType_Download));
    int n = 0;
    for (const std::string &t : sink.TraceLines())
      if (t.find("AddQ   RecFile ") != std::string::npos && t.find(path) != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(queued(0), 1);
  EXPECT_EQ(queued(1), 1);
  EXPECT_EQ(queued(2), 2);
  EXPECT_EQ(queued(3), 1);
  EXPECT_TRUE(c->GetCollectingDownloads().empty());
  for (const CXPointer<CXShareNodeFile> &f : wanted) EXPECT_TRUE(f->GetRestoreItem().IsMustRestore());
  ASSERT_TRUE(EndSession(thread, engine));
}

}  // namespace
