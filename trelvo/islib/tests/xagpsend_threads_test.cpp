// Directory commands sent by a client's request context over real TLS
// connections on 127.0.0.1: to a server, to a server that went away, and to
// a peer that never answers. The Windows build has no server side: there the
// server is the common build's test server in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "agptest_util.h"
#include "apiharness.h"
#include "serverside_util.h"
#include "wireclient_util.h"
#include "xsync.h"

using namespace agptest;

namespace {

// A client context whose request context sends through a wire session.
class CClientSide {
 public:
  explicit CClientSide(wire::CClient &client)
      : m_pRoot(new CXX()),
        m_pSession(new wire::CSession(client)),
        m_pThread(new CISSyncThread()),
        m_xSync(nullptr, m_pRoot.get()) {
    m_pThread->SetSyncClient_(m_pSession.get());
    m_xSync.SetSyncThread_(m_pThread.get());
  }
  ~CClientSide() {
    m_xSync.SetSyncThread_(nullptr);
    m_pRoot->AddRef_Creator();
    m_pRoot->Release_Creator();
  }
  CXX *Root() { return m_pRoot.get(); }
  CXSync &Sync() { return m_xSync; }
  wire::CSession &Session() { return *m_pSession; }
  EParamStat Send(CXParams &command) { return m_pRoot->GetWorkingSet()->AGP_TV_Command_Send(m_xSync, command); }
  bool Older(EAGPCommand c, const std::string &name) {
    return m_pRoot->GetWorkingSet()->AGP_Command_Send_(m_xSync, c, false, nullptr, T(name), T(""), T(""), T(""),
                                                       CISGuidBase(), CISGuidBase(), 0, 0, CXKeyHash(3), EKeyInfo(0));
  }

 private:
  CXPointer<CXX> m_pRoot;
  CXPointer<wire::CSession> m_pSession;
  CXPointer<CISSyncThread> m_pThread;
  CXSync m_xSync;
};

class SendOverTheWire : public Store {
 protected:
  SendOverTheWire() : Store(EStorage_Server, true) { EXPECT_TRUE(m_xServer.Start()); }
  ~SendOverTheWire() override {
    m_pSide.reset();
    m_pClient.reset();
    m_xServer.Stop();
  }
  // A connected client whose device the server knows.
  CClientSide &Connect(const CISGuidBase &pc) {
    m_pClient.reset(new wire::CClient(pc));
    EXPECT_TRUE(m_pClient->Open(std::to_string(m_xServer.Port())));
    m_pSide.reset(new CClientSide(*m_pClient));
    CXParams device(1024, 1024);
    apiharness::WriteCommand(device, EParamTag(25), pc, EStatus_Active);
    EXPECT_EQ(m_pSide->Send(device), EParamStat_OK);
    EXPECT_EQ(apiharness::ReadResult(device), EParamStat_OK);
    return *m_pSide;
  }
  static void CreateAccount(CXParams &p, const std::string &name) {
    apiharness::WriteCommand(p, EParamTag_TV_CreateAccount, T(name), Pwd(name + "-password"), EStatus_Active,
                             EAKeyInfo(0));
  }
  serverside::CServer m_xServer{Root(), m_nPort};
  CTlsTestFolder m_xTls;
  std::unique_ptr<wire::CClient> m_pClient;
  std::unique_ptr<CClientSide> m_pSide;
};

TEST_F(SendOverTheWire, CommandsReachTheServerAndTheReturnedRecordsReachTheClientStore) {
  CClientSide &side = Connect(G(0x61, 0xCC));
  CXParams create(1024, 1024);
  CreateAccount(create, "alice");
  ASSERT_EQ(side.Send(create), EParamStat_OK);
  EXPECT_EQ(side.Sync().GetLastStatus(), EBlobTag_Status_OK);
  CISGuidBase account;
  ASSERT_EQ(apiharness::ReadResult(create, account), EParamStat_OK);
  ASSERT_EQ(m_xServer.AccountName(account), "alice");

  // Opening hands the account back; the client's store then holds it.
  CXParams open(1024, 1024);
  apiharness::WriteCommand(open, EParamTag_TV_OpenAccount, account, Pwd("alice-password"));
  ASSERT_EQ(side.Send(open), EParamStat_OK);
  EXPECT_EQ(apiharness::ReadResult(open), EParamStat_OK);
  CXPointer<CXAccount> copy = side.Root()->GetAccountPointer(account, EAuto_Find, false);
  ASSERT_TRUE(copy);
  EXPECT_EQ(std::string(copy->GetName().BufferCharConst()), "alice");
  EXPECT_EQ(copy->GetStatus(), EStatus_Active);

  // A wrong password: the command runs and fails, and the answer says so.
  CXParams wrong(1024, 1024);
  apiharness::WriteCommand(wrong, EParamTag_TV_OpenAccount, account, Pwd("not-alice"));
  ASSERT_EQ(side.Send(wrong), EParamStat_OK);
  EXPECT_EQ(apiharness::ReadResult(wrong), EParamStat_Denied);

  // The server runs none of the older commands.
  EXPECT_FALSE(side.Older(EAGPCommand(2), "alice"));
  EXPECT_EQ(side.Sync().GetLastStatus(), EBlobTag_Status_Error);
  EXPECT_EQ(side.Session().m_vTimeouts, (std::vector<int>{80, 80, 80, 80, 120}));
}

TEST_F(SendOverTheWire, ALostConnectionIsReportedAs12) {
  CClientSide &side = Connect(G(0x62, 0xCC));
  m_xServer.Stop();
  ASSERT_TRUE(WaitFor([&] { return !m_pClient->Connection()->IsConnected(); }));
  CXParams command(1024, 1024);
  CreateAccount(command, "bob");
  side.Sync().SetLastStatus(EBlobTag_Status_OK);
  EXPECT_EQ(side.Send(command), EParamStat_ConnectionLost);
  EXPECT_EQ(side.Sync().GetLastStatus(), EBlobTag_Status_Error);
  EXPECT_EQ(command.GetWritePos(), 0);
}

// Runs the waits of one thread without waiting and counts those of 100 ms.
class CRoundClock : public CISClock {
 public:
  explicit CRoundClock(std::thread::id waiter) : m_xWaiter(waiter), m_pPrevious(CISClock::Replace(this)) {}
  ~CRoundClock() override { CISClock::Replace(m_pPrevious); }
  bool WaitSignal(pthread_cond_t *cond, pthread_mutex_t *mutex, const bool *signalled, uint32_t ms) override {
    if (std::this_thread::get_id() != m_xWaiter || ms != 100) return CISClock::WaitSignal(cond, mutex, signalled, ms);
    ++m_nRounds;
    return *signalled;
  }
  std::atomic<int> m_nRounds{0};

 private:
  std::thread::id m_xWaiter;
  CISClock *m_pPrevious;
};

TEST_F(SendOverTheWire, AServerThatDoesNotAnswerTimesOutAfter80Seconds) {
  CClientSide &side = Connect(G(0x63, 0xCC));
  CXParams command(1024, 1024);
  CreateAccount(command, "carl");
  {
    // The server's worker waits for its table lock until the client has given up.
    serverside::CServer::CBusy busy = m_xServer.Busy();
    CRoundClock clock(std::this_thread::get_id());
    EXPECT_EQ(side.Send(command), EParamStat_Timeout);
    EXPECT_EQ(clock.m_nRounds.load(), 800);
  }
  EXPECT_EQ(side.Sync().GetLastStatus(), EBlobTag_Status_Error);
  EXPECT_EQ(command.GetWritePos(), 0);
  // The late answer finds nobody waiting; the next command gets its own.
  CXParams next(1024, 1024);
  CreateAccount(next, "dora");
  ASSERT_EQ(side.Send(next), EParamStat_OK);
  CISGuidBase guid;
  EXPECT_EQ(apiharness::ReadResult(next, guid), EParamStat_OK);
  EXPECT_EQ(m_xServer.AccountName(guid), "dora");
}

}  // namespace
