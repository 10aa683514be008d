// The sync client's command exchange and receive path, with answers fed in
// from another thread, and its session with a real server over TLS on
// 127.0.0.1.
#include "issyncclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "agptest_util.h"
#include "apiharness.h"
#include "assertprobe.h"
#include "defines.h"
#include "fakeclock.h"
#include "isblock.h"
#include "isclock.h"
#include "issyncthread.h"
#include "logsink.h"
#include "serverstore.h"
#include "tcpitem.h"
#include "tlspeer.h"
#include "waitfor.h"
#include "xaeskeystore.h"
#include "xserverclient.h"
#include "xsync.h"
#include "xtcpstatus.h"

using namespace agptest;

namespace {

// A small cap on numbered series, read once by the library: a series past it takes a few parts.
const int g_cap = (setenv("TRELVO_MAX_PART_SERIES", "100000", 1), 0);

// An answer as the server sends it: [306, 32=n, 35, 200].
CISBlob Answer(int n) {
  CISBlob b;
  b.SetCommandNumber(EBlobTag_ToClient, n);
  b.AddTagOnly(EBlobTag_Status_OK);
  b.AddTagOnly(EBlobTag_EOF);
  // As received: the bytes alone.
  CISBlob received;
  received.SetBuffer(b.GetBuffer(), b.GetWriteLength());
  CISBlob owned(received);
  return owned;
}

CISBlob Request(int &number) {
  CISBlob r;
  r.SetCommandNumber(EBlobTag_ToServer, 0);
  r.AddTagOnly(EBlobTag_EOF);
  number = r.GetCommandNumber();
  return r;
}

// A client whose connection status is up, with no socket: what the server
// would send is handed to its dispatcher.
class Exchange : public ::testing::Test {
 protected:
  Exchange() { m_xClient.GetTcpStatus()->__SetConnectedStatus(true); }
  ~Exchange() override { m_xClient.GetTcpStatus()->__SetConnectedStatus(false); }
  void Deliver(int n) {
    CISBlob a = Answer(n);
    EXPECT_TRUE(m_xClient.__Client_Received(a));
  }
  CISSyncClient m_xClient;
};

TEST_F(Exchange, TwoWaitingCallersEachGetTheirOwnAnswerWhateverTheOrder) {
  int n7 = 0, n8 = 0;
  CISBlob r7 = Request(n7), r8 = Request(n8);
  std::atomic<int> s7{-1}, s8{-1};
  CISBlob a7, a8;
  std::thread t7([&] { s7 = m_xClient.SendCommand(r7, a7, 80); });
  std::thread t8([&] { s8 = m_xClient.SendCommand(r8, a8, 80); });
  // Both wait before the answers come, the later request's first.
  ASSERT_TRUE(WaitFor([&] { return m_xClient.GetWaitingCommandCount() == 2; }));
  Deliver(n8);
  Deliver(n7);
  t7.join();
  t8.join();
  EXPECT_EQ(s7, EParamStat_OK);
  EXPECT_EQ(s8, EParamStat_OK);
  EXPECT_EQ(a7.GetCommandNumber(), n7);
  EXPECT_EQ(a8.GetCommandNumber(), n8);
  // The answer continues after its number.
  EXPECT_EQ(a7.GetNextTag(), EBlobTag_Status_OK);
}

// A stop does not wait for the answer of a command under way (the receive path takes no more blocks once
// it is asked for): the waiting command is woken and ends as for a lost connection, its answer undelivered,
// and the stop ends.
TEST_F(Exchange, AStopEndsACommandWaitingForItsAnswerAsALostConnection) {
  int n = 0;
  CISBlob r = Request(n), a;
  std::atomic<int> status{-1};
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    status = m_xClient.SendCommand(r, a, 80);
    ended = true;
  });
  ASSERT_TRUE(WaitFor([&] { return m_xClient.GetWaitingCommandCount() == 1; }));
  EXPECT_TRUE(m_xClient.StopPollAndCallbackThreads(true));
  const bool woken = WaitFor([&] { return ended.load(); });
  // Never left waiting out its 80 s, whatever the outcome above.
  if (!woken) Deliver(n);
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(status, EParamStat_ConnectionLost);
  EXPECT_EQ(m_xClient.GetWaitingCommandCount(), 0);
  EXPECT_TRUE(m_xClient.StopPollAndCallbackThreads(false));
}

// A transfer that ends or moves on wakes the sync thread; a command waiting for its answer meanwhile wakes
// with it, at once, to serve the file queues, and no such wake counts against the command's time-out.
TEST_F(Exchange, AWakeWhileACommandWaitsEndsItsWaitAtOnceAndCountsAsNoTimeOut) {
  CFakeClock clock;  // its waits end only when signalled: the tick never moves
  int n = 0;
  CISBlob r = Request(n), a;
  std::atomic<int> status{-1};
  const size_t start = clock.WaitCount();
  std::thread waiter([&] { status = m_xClient.SendCommand(r, a, 1); });
  ASSERT_TRUE(WaitFor([&] { return m_xClient.GetWaitingCommandCount() == 1 && clock.WaitCount() > start; }));
  // More wakes than the ten rounds a time-out of 1 allows.
  for (int i = 0; i < 12; ++i) {
    const size_t before = clock.WaitCount();
    m_xClient.WakeSyncThread();
    ASSERT_TRUE(WaitFor([&] { return clock.WaitCount() > before; }));
  }
  EXPECT_EQ(status, -1);
  Deliver(n);
  waiter.join();
  EXPECT_EQ(status, EParamStat_OK);
  EXPECT_EQ(a.GetCommandNumber(), n);
}

TEST_F(Exchange, NoAnswerTimesOutAfterTenRoundsPerUnitAndALostConnectionAnswersTwelve) {
  CFakeClock clock;
  clock.SetWaitsAdvance(true);
  CLogSink sink;
  int n = 0;
  CISBlob r = Request(n), a;
  const size_t before = clock.WaitCount();
  EXPECT_EQ(m_xClient.SendCommand(r, a, 3), EParamStat_Timeout);
  const std::vector<uint32_t> waits = clock.Waits();
  EXPECT_EQ(waits.size() - before, 30u);
  EXPECT_EQ(waits.back(), 100u);
  EXPECT_TRUE(sink.Logged(3, "Timeout on command or connection lost (Command number " + std::to_string(n) + ")\n"));
  // A timeout of 1 or less waits 10 rounds.
  const size_t mid = clock.WaitCount();
  CISBlob r1 = Request(n);
  EXPECT_EQ(m_xClient.SendCommand(r1, a, 1), EParamStat_Timeout);
  EXPECT_EQ(clock.WaitCount() - mid, 10u);

  // The connection drops once the command waits for its answer.
  const size_t sent = clock.WaitCount();
  std::thread drop([&] {
    EXPECT_TRUE(WaitFor([&] { return clock.WaitCount() > sent; }));
    m_xClient.GetTcpStatus()->__SetConnectedStatus(false);
  });
  clock.SetWaitsAdvance(false);
  CISBlob r2 = Request(n);
  std::thread advance([&] {
    for (int i = 0; i < 200; ++i) {
      clock.Advance(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_EQ(m_xClient.SendCommand(r2, a, 120), EParamStat_ConnectionLost);
  drop.join();
  advance.join();
}

// The answer of a command whose wait gave up may still come: it is dropped without a check. An answer no
// command asked for is dropped with one.
TEST_F(Exchange, ALateAnswerIsLoggedThenDeletedByTheNextCommand) {
  CFakeClock clock;
  clock.SetWaitsAdvance(true);
  CLogSink sink;
  CAssertProbe probe;
  int late = 0;
  CISBlob r = Request(late), a;
  EXPECT_EQ(m_xClient.SendCommand(r, a, 1), EParamStat_Timeout);
  Deliver(late);
  const int size = Answer(late).GetWriteLength();
  char line[128];
  std::snprintf(line, sizeof line, "Rec Answer, no thread waiting - command #%3d - size=%3d\n", late, size);
  EXPECT_TRUE(sink.Logged(3, line));
  int n = 0;
  CISBlob next = Request(n);
  EXPECT_EQ(m_xClient.SendCommand(next, a, 1), EParamStat_Timeout);
  std::snprintf(line, sizeof line, "Rec CDeleted #%3d - size=%3d\n", late, size);
  EXPECT_TRUE(sink.Logged(0, line));
  EXPECT_EQ(probe.Count(), 0);

  const int unasked = n + 50;
  Deliver(unasked);
  CISBlob third = Request(n);
  EXPECT_EQ(m_xClient.SendCommand(third, a, 1), EParamStat_Timeout);
  std::snprintf(line, sizeof line, "Rec CDeleted #%3d - size=%3d\n", unasked, Answer(unasked).GetWriteLength());
  EXPECT_TRUE(sink.Logged(0, line));
  EXPECT_EQ(probe.Count(), 1);
}

TEST_F(Exchange, AnEleventhParkedAnswerIsDropped) {
  CLogSink sink;
  int first = 0;
  Request(first);
  for (int i = 1; i <= 11; ++i) Deliver(first + 100 + i);
  char line[128];
  std::snprintf(line, sizeof line, "Rec Answ table fulle - Removed #%3d - size=%3d\n", first + 101,
                Answer(first + 101).GetWriteLength());
  EXPECT_TRUE(sink.Logged(3, line));
}

TEST_F(Exchange, DispatchTableMovesTheStepsAndRefusesUnknownTags) {
  CISSyncStepWalker &w = m_xClient.GetWalker();
  auto feed = [&](std::initializer_list<int> tags) {
    CISBlob b;
    for (int t : tags) b.AddTagOnly(EBlobTag(t));
    b.AddTagOnly(EBlobTag_EOF);
    b.Restart();
    return m_xClient.__Client_Received(b);
  };
  w.Record(ESyncStep_Hello).m_nState = 1;
  w.Record(ESyncStep_UploadPCLib).m_nState = 3;
  EXPECT_TRUE(feed({308}));
  EXPECT_EQ(w.Record(ESyncStep_Hello).m_nState, 2);
  EXPECT_EQ(w.Record(ESyncStep_UploadPCLib).m_nState, 0);
  EXPECT_EQ(m_xClient.GetIcon(), 8);  // run status false comes before the idle value
  m_xClient.SetRunStatus_(true);
  EXPECT_TRUE(feed({309}));
  EXPECT_EQ(m_xClient.GetIcon(), 7);
  EXPECT_TRUE(feed({310}));
  EXPECT_EQ(w.Record(ESyncStep_UploadPCLib).m_nState, 2);
  w.Record(ESyncStep_Hello).m_nState = 3;
  EXPECT_TRUE(feed({312}));
  EXPECT_EQ(w.Record(ESyncStep_Hello).m_nState, 0);
  EXPECT_TRUE(feed({331}));
  EXPECT_EQ(m_xClient.GetIcon(), 7);
  EXPECT_TRUE(feed({292, 355}));

  CLogSink sink;
  CAssertProbe probe;
  EXPECT_FALSE(feed({0x7F}));
  EXPECT_TRUE(sink.Logged(1, "Bad Client Tag = 7F = 127\n"));
  for (int t = 220; t <= 226; ++t) EXPECT_FALSE(feed({t})) << t;
  EXPECT_EQ(probe.Count(), 8);
}

// The server's newer record of the device in answer to the hello: taken into the client's store, which
// keeps no device file, without a check; the hello step ends and the device record goes up again. The same
// answer arriving once the device was let go (the session ended under it) is dropped whole, quietly.
TEST(DeviceRecord, AHelloAnswerWithTheDevicesRecordIsTakenAndAfterTheDeviceWentIsDropped) {
  CServerStore store(EStorage_Client);
  CXPointer<CISSyncClient> client = CISSyncClient::NewObject(store.Root());
  CXPointer<CXPC> pc = store.Root()->GetPCPointer(CServerStore::G(0x44, 0xCC), EAuto_Create, false);
  ASSERT_TRUE(pc);
  client->SetPC__(pc);
  CISSyncStepWalker &w = client->GetWalker();
  const auto answer = [&] {
    CISBlob b;
    b.AddTagOnly(EBlobTagS_1_PCSetupDownload);
    EXPECT_TRUE(pc->BlobFromStruct(b));
    b.AddTagOnly(EBlobTag_EOF);
    b.Restart();
    return b;
  };
  w.Record(ESyncStep_Hello).m_nState = 1;
  w.Record(ESyncStep_UploadPCLib).m_nState = 3;
  {
    CAssertProbe probe;
    CISBlob b = answer();
    EXPECT_TRUE(client->__Client_Received(b));
    EXPECT_EQ(probe.Count(), 0) << probe.LastFunction() << ":" << probe.LastLine();
    EXPECT_EQ(w.Record(ESyncStep_Hello).m_nState, 2);
    EXPECT_EQ(w.Record(ESyncStep_UploadPCLib).m_nState, 0);
  }
  client->SetPC__(CXPointer<CXPC>());
  w.Record(ESyncStep_Hello).m_nState = 1;
  w.Record(ESyncStep_UploadPCLib).m_nState = 3;
  {
    CAssertProbe probe;
    CISBlob b = answer();
    EXPECT_TRUE(client->__Client_Received(b));
    EXPECT_TRUE(b.IsEndOfBlob());
    EXPECT_EQ(probe.Count(), 0) << probe.LastFunction() << ":" << probe.LastLine();
    EXPECT_EQ(w.Record(ESyncStep_Hello).m_nState, 1);
    EXPECT_EQ(w.Record(ESyncStep_UploadPCLib).m_nState, 3);
  }
  client->CloseAll_();
}

TEST_F(Exchange, ATimeAnswerWithAnotherSequenceIsTraced) {
  CLogSink sink;
  CISBlob b;
  b.AddTag(EBlobTagS_ServerTime, 123456789LL);
  b.AddTag(EBlobTag_DataBaseNO, 99999LL);
  b.AddTagOnly(EBlobTag_EOF);
  b.Restart();
  EXPECT_TRUE(m_xClient.__Client_Received(b));
  EXPECT_TRUE(sink.SawTrace("ZZ3: Bad time sync sequence"));
  CAssertProbe probe;
  CISBlob cut;
  cut.AddTag(EBlobTagS_ServerTime, 1LL);
  cut.Restart();
  EXPECT_FALSE(m_xClient.__Client_Received(cut));
  EXPECT_EQ(probe.Count(), 1);
}

// A raw block of the given type, part number and payload.
std::vector<unsigned char> Block(int type, uint16_t part, const std::vector<unsigned char> &payload) {
  CISBlockHdr h;
  h.SetType(EISBlock(type));
  h.SetSize(int(payload.size()));
  h.SetPart(part);
  std::vector<unsigned char> raw(8 + payload.size());
  for (size_t i = 0; i < 8; ++i) raw[i] = h.m_aRaw[i];
  for (size_t i = 0; i < payload.size(); ++i) raw[8 + i] = payload[i];
  return raw;
}

TEST_F(Exchange, BlocksOfTypesSixteenAndSeventeenAndTheSequenceWrap) {
  CLogSink sink;
  CAssertProbe probe;
  CISSyncClient::ms_bMustSyncFiles = false;
  auto b16 = Block(16, 0, {2, 0, 0, 0});
  EXPECT_TRUE(m_xClient.__DecodeReceivedBlock(nullptr, b16.data(), int(b16.size()), 0xFFFF0005));
  EXPECT_TRUE(CISSyncClient::ms_bMustSyncFiles.exchange(false));
  auto b17 = Block(17, 0, {1, 0, 0, 0, 2, 0, 0, 0});
  // A counter that wraps from the upper 16-bit range: logged, not reported.
  EXPECT_TRUE(m_xClient.__DecodeReceivedBlock(nullptr, b17.data(), int(b17.size()), 3));
  EXPECT_TRUE(sink.Logged(0, "Sequencing??? - Seqnum1 = FFFF0005, Seqnum2 = 3\n"));
  EXPECT_EQ(probe.Count(), 0);
  // Any other step back is reported.
  EXPECT_TRUE(m_xClient.__DecodeReceivedBlock(nullptr, b17.data(), int(b17.size()), 1));
  EXPECT_EQ(probe.Count(), 1);
}

TEST_F(Exchange, APartedBlockIsDecodedOnlyAfterItsLastPart) {
  CISSyncClient::ms_bMustSyncFiles = false;
  auto p1 = Block(16, 1, {2, 0});
  auto p2 = Block(16, 0x8002, {0, 0});
  EXPECT_TRUE(m_xClient.__DecodeReceivedBlock(nullptr, p1.data(), int(p1.size()), 10));
  EXPECT_FALSE(CISSyncClient::ms_bMustSyncFiles.load());
  EXPECT_TRUE(m_xClient.__DecodeReceivedBlock(nullptr, p2.data(), int(p2.size()), 11));
  EXPECT_TRUE(CISSyncClient::ms_bMustSyncFiles.exchange(false));
}

TEST_F(Exchange, APartSeriesPastTheServersBoundIsDroppedAndCleared) {
  CAssertProbe probe;
  CLogSink sink;
  const std::vector<unsigned char> chunk(30000, 1);
  bool ok = true;
  int part = 1;
  for (; ok && part <= 0x7FFE; ++part) {
    auto raw = Block(16, uint16_t(part), chunk);
    ok = m_xClient.__DecodeReceivedBlock(nullptr, raw.data(), int(raw.size()), 20 + part);
  }
  EXPECT_FALSE(ok);
  EXPECT_TRUE(sink.Logged(0, "Received block series larger than " + std::to_string(CISSyncServer::GetMaxPartSeries()) +
                                 " bytes, dropped\n"));
  EXPECT_EQ(part - 1, CISSyncServer::GetMaxPartSeries() / 30000 + 1);
  // The buffer was cleared: a new series decodes.
  CISSyncClient::ms_bMustSyncFiles = false;
  auto p1 = Block(16, 1, {2, 0});
  auto p2 = Block(16, 0x8002, {0, 0});
  EXPECT_TRUE(m_xClient.__DecodeReceivedBlock(nullptr, p1.data(), int(p1.size()), 100000));
  EXPECT_TRUE(m_xClient.__DecodeReceivedBlock(nullptr, p2.data(), int(p2.size()), 100001));
  EXPECT_TRUE(CISSyncClient::ms_bMustSyncFiles.exchange(false));
}

// ------------------------------------------------------------------ over TLS

class Session : public Store {
 protected:
  Session() : Store(EStorage_Server, true), m_xClientStore(EStorage_Client) {
    EXPECT_TRUE(Root()->StartServer());
    m_xClientStore.Common()->SetClientProgram_();
    CXSettings *s = m_xClientStore.Settings();
    s->SetHostAddress(CServerStore::Text("127.0.0.1"));
    CAssertProbe quiet;  // a client store takes server-side settings from the server; set here by hand
    s->SetParameterValue(CServerStore::Text("HOSTPORT=" + std::to_string(m_nPort)), false);
  }
  ~Session() override { Root()->StopServer(); }
  // The engine's sync thread, started as a client with synchronisation running.
  static CISSyncThread *Started(CXServerClient &engine) {
    EXPECT_TRUE(engine.StartClient(CServerStore::Text("user")));
    CISSyncThread *thread = engine.GetSyncThread();
    if (thread != nullptr) thread->SetRunStatus_(true);
    return thread;
  }
  // Started, bound to the device (kept bound with keep) and through a full walk; null otherwise.
  static CISSyncThread *Walked(CXServerClient &engine, const CISGuidBase &pc, bool keep) {
    CISSyncThread *thread = Started(engine);
    if (thread == nullptr) return nullptr;
    if (keep)
      thread->KeepPC(pc);
    else
      thread->SetPC(pc);
    return WaitFor([&] { return thread->GetIcon() == 1; }) ? thread : nullptr;
  }
  // A stopped client: it is let go of, and further passes connect no more.
  static void ConnectsNoMore(CXServerClient &engine, CISSyncThread *thread) {
    ASSERT_TRUE(WaitFor([&] { return !engine.IsConnected(); }));
    const int passes = thread->GetPassCount();
    ASSERT_TRUE(WaitFor([&] {
      thread->GetSyncClient()->WakeSyncThread();
      return thread->GetPassCount() > passes + 1;
    }));
    EXPECT_FALSE(engine.IsConnected());
  }
  CTlsTestFolder m_xTls;
  CServerStore m_xClientStore;
};

TEST_F(Session, TheClientConnectsWalksItsStepsAndReconnectsWithANewKey) {
  const CISGuidBase pc = G(0x51, 0xCC);
  CXServerClient engine(m_xClientStore.Common(), m_xClientStore.Root());
  ASSERT_TRUE(engine.StartClient(CServerStore::Text("user")));
  CISSyncThread *thread = engine.GetSyncThread();
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(thread->HaveAtLeastOneSyncGroup());
  EXPECT_FALSE(engine.IsConnected());
  thread->SetRunStatus_(true);
  thread->SetPC(pc);
  ASSERT_TRUE(WaitFor([&] { return engine.IsConnected(); }));
  // A full walk ends with the idle value 1.
  ASSERT_TRUE(WaitFor([&] { return thread->GetIcon() == 1; }));
  CXPointer<CTcpConnect> first = thread->GetTcpItem();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->IsTransportKeyOK());
  const std::vector<unsigned char> key1(first->GetTransferKeyBuff(), first->GetTransferKeyBuff() + 32);
  EXPECT_GE(thread->GetPassCount(), 1);

  // The connection is lost: the next pass closes the session and unbinds the device.
  first->GetTcpItem()->CloseAndDelete();
  first = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    thread->GetSyncClient()->WakeSyncThread();
    return !engine.IsConnected() && thread->GetIcon() == 0;
  }));
  // Bound again, a new connection object with a new transfer key opens the next session.
  thread->SetPC(pc);
  ASSERT_TRUE(WaitFor([&] { return thread->GetIcon() == 1; }));
  CXPointer<CTcpConnect> second = thread->GetTcpItem();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->IsTransportKeyOK());
  const std::vector<unsigned char> key2(second->GetTransferKeyBuff(), second->GetTransferKeyBuff() + 32);
  EXPECT_NE(key1, key2);
  EXPECT_EQ(thread->GetConnectionSequence() >= 1, true);
}

// A device the owner keeps bound comes back after a lost session: the client opens the next session on
// its own, with a new connection object and key, until the owner lets the device go.
TEST_F(Session, AKeptDeviceIsBoundAgainAfterALostSessionAndTheClientReconnects) {
  const CISGuidBase pc = G(0x55, 0xCC);
  CXServerClient engine(m_xClientStore.Common(), m_xClientStore.Root());
  CISSyncThread *thread = Walked(engine, pc, true);
  ASSERT_NE(thread, nullptr);
  CXPointer<CTcpConnect> first = thread->GetTcpItem();
  ASSERT_TRUE(first);
  const std::vector<unsigned char> key1(first->GetTransferKeyBuff(), first->GetTransferKeyBuff() + 32);
  const int connects = thread->GetTcpStatus()->GetConnectCount();
  first->GetTcpItem()->CloseAndDelete();
  first = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    CXPointer<CTcpConnect> c = thread->GetTcpItem();
    return c && c->IsTransportKeyOK() && thread->GetTcpStatus()->GetConnectCount() > connects &&
           thread->GetPCGuid() == pc;
  }));
  CXPointer<CTcpConnect> second = thread->GetTcpItem();
  ASSERT_TRUE(second);
  EXPECT_NE(std::vector<unsigned char>(second->GetTransferKeyBuff(), second->GetTransferKeyBuff() + 32), key1);
  second = nullptr;
  // Let go: the client stops and connects no more.
  thread->SetPC(CISGuidBase());
  ConnectsNoMore(engine, thread);
}

TEST_F(Session, DirectoryCommandsTravelThroughTheClientsSession) {
  const CISGuidBase pc = G(0x53, 0xCC);
  CXServerClient engine(m_xClientStore.Common(), m_xClientStore.Root());
  CISSyncThread *thread = Walked(engine, pc, false);
  ASSERT_NE(thread, nullptr);
  CXSync sync(nullptr, m_xClientStore.Root());
  sync.SetSyncThread_(thread);
  CXParams device(1024, 1024);
  apiharness::WriteCommand(device, EParamTag(25), pc, EStatus_Active);
  EXPECT_EQ(m_xClientStore.Root()->GetWorkingSet()->AGP_TV_Command_Send(sync, device), EParamStat_OK);
  EXPECT_EQ(apiharness::ReadResult(device), EParamStat_OK);
  sync.SetSyncThread_(nullptr);
}

// A directory command sent as it is through the client's own session: the
// status of its answer, -1 when none came.
int RawCommand(CISSyncClient *client, const CXParams &command) {
  CISBlob request;
  request.SetCommandNumber(EBlobTag_ToServer, 0);
  request.AddTag(EBlobtagX_TV_Command, command);
  request.AddTagOnly(EBlobTag_EOF);
  CISBlob answer;
  if (client->SendCommand(request, answer, 80) != EParamStat_OK) return -1;
  while (!answer.IsEndOfBlob()) {
    if (answer.GetNextTag() != EBlobtagX_TV_Answer) continue;
    CXParams p;
    if (!answer.GetData(p)) return -1;
    const unsigned char *b = p.GetReadBuffer();
    const int n = p.GetReadLength();
    return n >= 2 && b[n - 2] == 0x2C ? b[n - 1] : -1;
  }
  return -1;
}

// A clock that holds one thread once, at its first reading of the tick after the connection status
// came up, until the test lets it go; otherwise the system clock. It lasts as long as the process: a
// thread of the library may still be in one of its calls after the scope has ended.
class CHoldingClock : public CISClock {
 public:
  class Scope {
   public:
    Scope() : m_pPrevious(CISClock::Replace(&Instance())) {}
    ~Scope() {
      Instance().Release();
      CISClock::Replace(m_pPrevious);
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

   private:
    CISClock *m_pPrevious;
  };
  static CHoldingClock &Instance() {
    static CHoldingClock clock;
    return clock;
  }
  void Arm(uint32_t thread, CXTcpStatus *status) {
    std::lock_guard<std::mutex> l(m_xLock);
    m_dwThread = thread;
    m_pStatus = status;
    m_bHeld = m_bReleased = false;
  }
  bool Held() {
    std::lock_guard<std::mutex> l(m_xLock);
    return m_bHeld;
  }
  void Release() {
    std::lock_guard<std::mutex> l(m_xLock);
    m_bReleased = true;
    m_pStatus = nullptr;
    m_xChanged.notify_all();
  }
  uint64_t MonotonicMs() override {
    std::unique_lock<std::mutex> l(m_xLock);
    if (m_pStatus != nullptr && !m_bHeld && GetCurrentThreadId() == m_dwThread && m_pStatus->IsConnected()) {
      m_bHeld = true;
      // Bounded: a failing test's end, not a timing check.
      m_xChanged.wait_for(l, std::chrono::seconds(60), [this] { return m_bReleased; });
    }
    l.unlock();
    return CISClock::MonotonicMs();
  }

 private:
  std::mutex m_xLock;
  std::condition_variable m_xChanged;
  uint32_t m_dwThread = 0;
  CXTcpStatus *m_pStatus = nullptr;
  bool m_bHeld = false, m_bReleased = false;
};

// An application thread that sends a command as soon as the client says it is connected may do so
// before the sync thread, which opened the connection, has taken the session: the command's send sets
// up the connection's key and runs its handshake, and the sync thread then finds that key on the item.
TEST_F(Session, ACommandSentAsTheConnectionComesUpSetsItsKeyBeforeTheSyncThreadTakesTheSession) {
  const CISGuidBase pc = G(0x56, 0xCC);
  CHoldingClock::Scope clock;
  CXServerClient engine(m_xClientStore.Common(), m_xClientStore.Root());
  CISSyncThread *thread = Started(engine);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(WaitFor([&] { return thread->GetWorkerThreadId() != 0; }));
  CAssertProbe probe;
  // The sync thread is held in its opening, with the status connected and the session not yet taken.
  CHoldingClock::Instance().Arm(thread->GetWorkerThreadId(), thread->GetTcpStatus());
  thread->SetPC(pc);
  ASSERT_TRUE(WaitFor([&] { return CHoldingClock::Instance().Held(); }));
  ASSERT_TRUE(engine.IsConnected());
  EXPECT_EQ(thread->GetIcon(), 0);
  CXPointer<CTcpConnect> conn = thread->GetTcpItem();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->IsTransportKeyOK());
  CXParams device(1024, 1024);
  apiharness::WriteCommand(device, EParamTag(25), pc, EStatus_Active);
  std::atomic<int> status{-2};
  std::thread application([&] { status = RawCommand(thread->GetSyncClient(), device); });
  const bool keyed = WaitFor([&] { return conn->IsTransportKeyOK(); });
  CHoldingClock::Instance().Release();
  application.join();
  ASSERT_TRUE(keyed);
  EXPECT_EQ(status.load(), int(EParamStat_OK));
  // The session goes on with the command's key: the walk ends, and the opening reported nothing.
  ASSERT_TRUE(WaitFor([&] { return thread->GetIcon() == 1; }));
  EXPECT_TRUE(conn->IsTransportKeyOK());
  EXPECT_EQ(thread->GetTcpItem().get(), conn.get());
  EXPECT_FALSE(probe.Saw("bool CISSyncClient::__OpenConnection()"));
}

TEST_F(Session, AnAccountCommandIsDeniedOnTheNextSessionUntilTheAccountIsOpenedAgain) {
  const CISGuidBase pc = G(0x54, 0xCC);
  CXServerClient engine(m_xClientStore.Common(), m_xClientStore.Root());
  ASSERT_TRUE(engine.StartClient(CServerStore::Text("user")));
  CISSyncThread *thread = engine.GetSyncThread();
  thread->SetRunStatus_(true);
  CXSync sync(m_xClientStore.Common(), m_xClientStore.Root());
  sync.SeparateInit(&engine, T("user"));
  ASSERT_TRUE(sync.InitializeBackup(pc));
  CISGuidBase account;
  ASSERT_EQ(sync.TVCreateAccount(T("vera"), Pwd("vera-pw"), EStatus_Active, EAKeyInfo(0), account), EParamStat_OK);
  CXParams refresh(1024, 1024), open(1024, 1024);
  apiharness::WriteCommand(refresh, EParamTag_TV_RefreshAccount, account, 0);
  apiharness::WriteCommand(open, EParamTag_TV_OpenAccount, account, Pwd("vera-pw"));
  CISSyncClient *client = thread->GetSyncClient();
  // Opened by a bare command: the administration client, which proves the accounts it opened again on
  // each new session, does not hold it.
  EXPECT_EQ(RawCommand(client, open), int(EParamStat_OK));
  EXPECT_EQ(RawCommand(client, refresh), int(EParamStat_OK));

  // The connection is killed; the next session has a new connection object and key.
  CXPointer<CTcpConnect> first = thread->GetTcpItem();
  ASSERT_TRUE(first);
  const std::vector<unsigned char> key1(first->GetTransferKeyBuff(), first->GetTransferKeyBuff() + 32);
  first->GetTcpItem()->CloseAndDelete();
  first = nullptr;
  ASSERT_TRUE(WaitFor([&] { return !engine.IsConnected() && thread->GetIcon() == 0; }));
  thread->SetPC(pc);
  ASSERT_TRUE(WaitFor([&] {
    CXPointer<CTcpConnect> c = thread->GetTcpItem();
    return c && c->IsTransportKeyOK() && engine.IsConnected();
  }));
  CXPointer<CTcpConnect> second = thread->GetTcpItem();
  ASSERT_TRUE(second);
  EXPECT_NE(std::vector<unsigned char>(second->GetTransferKeyBuff(), second->GetTransferKeyBuff() + 32), key1);

  // Denied on the new connection, however often, until the account is opened on it.
  EXPECT_EQ(RawCommand(client, refresh), int(EParamStat_Denied));
  EXPECT_EQ(RawCommand(client, refresh), int(EParamStat_Denied));
  EXPECT_EQ(RawCommand(client, open), int(EParamStat_OK));
  EXPECT_EQ(RawCommand(client, refresh), int(EParamStat_OK));
  sync.StopBackupImmediately();
}

TEST_F(Session, AnEmptyDeviceGuidStopsTheClientAndItConnectsNoMore) {
  CXServerClient engine(m_xClientStore.Common(), m_xClientStore.Root());
  CISSyncThread *thread = Started(engine);
  ASSERT_NE(thread, nullptr);
  thread->SetPC(G(0x52, 0xCC));
  ASSERT_TRUE(WaitFor([&] { return engine.IsConnected(); }));
  thread->SetPC(CISGuidBase());
  ConnectsNoMore(engine, thread);
}

TEST_F(Session, AfterTheCreatorsReleaseTheRunStatusCallsAreRefused) {
  CXPointer<CISSyncThread> thread = CISSyncThread::GetThreadItem(m_xClientStore.Root(), CServerStore::Text("u"));
  thread->AddRef_Creator();
  thread->Release_Creator();
  CAssertProbe probe;
  EXPECT_FALSE(thread->GetRunStatus_());
  thread->SetRunStatus_(true);
  EXPECT_EQ(thread->GetTcpStatus(), nullptr);
  EXPECT_EQ(probe.Count(), 3);
}

}  // namespace
