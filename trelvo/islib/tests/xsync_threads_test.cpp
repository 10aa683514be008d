// The administration client against a real server over TLS on 127.0.0.1:
// this computer's registration, accounts that stay open across a lost
// connection, a share locked with its owner, a node started here and the
// working set set up again after a reconnect, and the key transfer before a
// share is cloned. The Windows build has no server side: there the server is
// the common build's test server in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agptest_util.h"
#include "apiharness.h"
#include "assertprobe.h"
#include "serverside_util.h"
#include "tcpitem.h"
#include "tempdir.h"
#include "tlspeer.h"
#include "waitfor.h"
#include "wireclient_util.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xgpc.h"
#include "xserverclient.h"
#include "xsync.h"
#include "xtcpstatus.h"

using namespace agptest;

namespace {

class AdminOverTls : public Store {
 protected:
  AdminOverTls() : Store(EStorage_Server, true), m_xClientStore(EStorage_Client) {
    EXPECT_TRUE(m_xServer.Start());
    m_xClientStore.Common()->SetClientProgram_();
    CXSettings *s = m_xClientStore.Settings();
    s->SetHostAddress(CServerStore::Text("127.0.0.1"));
    CAssertProbe quiet;  // a client store takes server-side settings from the server; set here by hand
    s->SetParameterValue(CServerStore::Text("HOSTPORT=" + std::to_string(m_xServer.Port())), false);
    m_pEngine.reset(new CXServerClient(m_xClientStore.Common(), ClientRoot()));
    EXPECT_TRUE(m_pEngine->StartClient(T("user")));
    m_pEngine->GetSyncThread()->SetRunStatus_(true);
    m_pSync.reset(new CXSync(m_xClientStore.Common(), ClientRoot()));
    m_pSync->SeparateInit(m_pEngine.get(), T("user"));
  }
  ~AdminOverTls() override {
    // The stop waits until a pass of the sync thread has seen it; the thread
    // is woken meanwhile rather than left to its one-second interval.
    WhileWaking([this] { m_pSync->StopBackupImmediately(); }, [this] { Thread()->GetSyncClient()->WakeSyncThread(); });
    m_pSync.reset();
    m_pEngine.reset();
    m_xServer.Stop();
  }
  CXX *ClientRoot() { return m_xClientStore.Root(); }
  CXSync &Sync() { return *m_pSync; }
  CISSyncThread *Thread() { return m_pEngine->GetSyncThread(); }
  // A registered computer with an account that the client holds open.
  CISGuidBase OpenAccount(const std::string &name) {
    EXPECT_TRUE(Sync().InitializeBackup(kPC));
    CISGuidBase account;
    EXPECT_EQ(Sync().TVCreateAccount(T(name), Pwd(name + "-pw"), EStatus_Active, EAKeyInfo(0), account), EParamStat_OK);
    EXPECT_EQ(Sync().TVOpenAccount(account, Pwd(name + "-pw")), EParamStat_OK);
    return account;
  }
  // Ends the session by closing its connection; the thread binds the kept device again and
  // a new session opens, which the server starts without this computer's nodes and proofs.
  void LoseTheConnection() {
    const int sessions = Sync().GetTcpStatus()->GetConnectCount();
    Thread()->GetTcpItem()->GetTcpItem()->CloseAndDelete();
    ASSERT_TRUE(WaitFor([&] {
      Thread()->GetSyncClient()->WakeSyncThread();
      return Sync().GetTcpStatus()->GetConnectCount() > sessions && Sync().IsConnected() && Thread()->GetIcon() != 0;
    }));
  }
  bool Locked(CXPointer<CXAGPItem> item, unsigned bits = CXAGPItem::ELOCKTYPE_Locked) {
    return item && (item->GetLockType() & bits) == bits;
  }
  CISGuidBase CreateShare(const CISGuidBase &account, const std::string &name, const std::string &pwd) {
    CISGuidBase share;
    EXPECT_EQ(Sync().TVCreateGroup(account, Pwd(pwd), T(name), EStatus_Active, T("d"), ESyncType_Full, 0, kPC,
                                   EGKeyInfo(0), share),
              EParamStat_OK);
    return share;
  }

  const CISGuidBase kPC = G(0x71, 0xCC);
  serverside::CServer m_xServer{Root(), m_nPort};
  CTlsTestFolder m_xTls;
  CServerStore m_xClientStore;
  std::unique_ptr<CXServerClient> m_pEngine;
  std::unique_ptr<CXSync> m_pSync;
};

TEST_F(AdminOverTls, TheComputerIsRegisteredActiveAndLockedInTheWorkingSet) {
  EXPECT_EQ(Sync().GetState(), 1);
  ASSERT_TRUE(Sync().InitializeBackup(kPC));
  EXPECT_EQ(m_xServer.DeviceStatus(kPC), int(EStatus_Active));
  CXPointer<CXPC> mine = Sync().__GetPC();
  ASSERT_TRUE(mine);
  CXPointer<CXAGPItem> item = ClientRoot()->GetWorkingSet()->__FindItem_(mine.get(), false);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->GetLockType() & CXAGPItem::ELOCKTYPE_Locked);
  // The working set agrees with the server's.
  EXPECT_TRUE(Sync().SyncWithServer(false));
  EXPECT_EQ(Sync().GetLastStatus(), EBlobTag_Status_OK);
}

// A computer that registered in an earlier run: its device is taken while the server cannot be reached
// yet, and the records of its share and node reach it before the device's record does. Once the server
// is reached the device is this computer's, active, and so is the node.
TEST_F(AdminOverTls, ARegisteredComputerWhoseNodeArrivesBeforeItsRecordIsActive) {
  CXPointer<CXPC> onServer = Device(0x71);
  ASSERT_EQ(onServer->GetGuid(), kPC);
  CXPointer<CXAccount> account = Account(1);
  CXPointer<CXGroup> share = Share(account, 2);
  CXPointer<CXGPC> member = Node(share.get(), onServer.get());
  // The walk waits before the node steps: this share has no key nor folder here.
  Thread()->SetRunStatus_(false);
  m_xServer.Stop();
  {
    CAssertProbe quiet;
    EXPECT_FALSE(Sync().InitializeBackup(kPC));
  }
  CISBlob records;
  account->__BlobFromStruct_(records, false);
  share->BlobFromStruct(records);
  member->BlobFromStruct(records);
  records.AddTagOnly(EBlobTag_EOF);
  records.Restart();
  CXPointer<CXGPC> node;
  {
    CAssertProbe unbound;  // no session has bound the sync client to the node array yet
    ClientRoot()->GetAccountPointer(records, EDirty_Keep);
    ClientRoot()->GetGroupPointer(records, EDirty_Keep, false);
    node = ClientRoot()->GetGPCPointer(records, EDirty_Keep);
  }
  ASSERT_TRUE(node);
  ASSERT_TRUE(m_xServer.Start());
  ASSERT_TRUE(Sync().InitializeBackup(kPC));
  CXPointer<CXPC> device = Sync().__GetPC();
  ASSERT_TRUE(device);
  EXPECT_EQ(node->GetPC(), device.get());
  EXPECT_EQ(device->GetStatus(), EStatus_Active);
  EXPECT_TRUE(node->IsActive());
  EXPECT_EQ(m_xServer.DeviceStatus(kPC), int(EStatus_Active));
}

// With its server gone the client keeps trying to connect; a stop that comes
// while an attempt runs lets the connection go only once the attempt ended.
TEST_F(AdminOverTls, AStopWhileTheClientTriesToReachAServerThatIsGoneReleasesTheConnectionAfterTheAttempt) {
  m_xServer.Stop();
  CAssertProbe quiet;
  EXPECT_FALSE(Sync().InitializeBackup(kPC));
  // The stop comes from another thread while the woken sync thread keeps trying.
  CISSyncClient *client = Thread()->GetSyncClient();
  EXPECT_TRUE(WhileWaking([client] { EXPECT_TRUE(client->StopPollAndCallbackThreads(true)); },
                          [client] { client->WakeSyncThread(); }));
}

TEST_F(AdminOverTls, AnOpenAccountStaysUsableAfterTheConnectionIsLost) {
  const CISGuidBase account = OpenAccount("rita");
  int version = 0;
  CXPointer<CXAccount> record;
  ASSERT_EQ(Sync().TVRefreshAccount(account, version, record), EParamStat_OK);
  ASSERT_TRUE(record);

  // The session ends; the next one has a new transfer key and no proofs on the server.
  const int sessions = Sync().GetTcpStatus()->GetConnectCount();
  Thread()->GetTcpItem()->GetTcpItem()->CloseAndDelete();
  ASSERT_TRUE(WaitFor([&] {
    Thread()->GetSyncClient()->WakeSyncThread();
    return !Sync().IsConnected() && Thread()->GetIcon() == 0;
  }));
  Thread()->SetPC(kPC);
  ASSERT_TRUE(WaitFor([&] { return Thread()->GetIcon() == 1; }));
  ASSERT_GT(Sync().GetTcpStatus()->GetConnectCount(), sessions);

  // Without its proof the command is denied: another connection of the same device shows it.
  wire::CClient other(kPC);
  ASSERT_TRUE(other.Open(std::to_string(m_xServer.Port())));
  CXParams refresh(1024, 1024);
  apiharness::WriteCommand(refresh, EParamTag_TV_RefreshAccount, account, 0);
  EXPECT_EQ(other.Command(refresh), int(EParamStat_Denied));

  // The client proves it again by itself.
  EXPECT_EQ(Sync().TVRefreshAccount(account, version, record), EParamStat_OK);
  EXPECT_EQ(Sync().GetAccountCount(), 1);
  CISGuidBase share;
  EXPECT_EQ(Sync().TVCreateGroup(account, Pwd("rita-pw"), T("after"), EStatus_Active, T("d"), ESyncType_Full, 0, kPC,
                                 EGKeyInfo(0), share),
            EParamStat_OK);
}

TEST_F(AdminOverTls, AShareLockedWithItsOwnerIsLockedInTheWorkingSet) {
  const CISGuidBase account = OpenAccount("sami");
  const CISGuidBase share = CreateShare(account, "photos", "sami-pw");
  ASSERT_EQ(Sync().TVLockOwnerAndShare(account, share), EParamStat_OK);
  CXPointer<CXGroup> group = Sync().GetGroupPtr(account, share);
  ASSERT_TRUE(group);
  CXPointer<CXAGPItem> item = ClientRoot()->GetWorkingSet()->__FindItem_(group.get(), false);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->GetLockType() & CXAGPItem::ELOCKTYPE_Locked);
  // The owner was already open: still one entry.
  EXPECT_EQ(Sync().GetAccountCount(), 1);
  EStatus state = EStatus_DoNotSave;
  EXPECT_EQ(Sync().TVGetGroupState(account, share, state), EParamStat_OK);
  EXPECT_EQ(state, EStatus_Active);
}

TEST_F(AdminOverTls, AfterALostConnectionTheNodeStartedHereIsStartedAgainAndTheWorkingSetLockedAgain) {
  const CISGuidBase account = OpenAccount("vera");
  const CISGuidBase share = CreateShare(account, "photos", "vera-pw"), other = CreateShare(account, "notes", "vera-pw");
  ASSERT_EQ(Sync().TVLockOwnerAndShare(account, share), EParamStat_OK);
  ASSERT_EQ(Sync().TVLockOwnerAndShare(account, other), EParamStat_OK);
  ASSERT_TRUE(Sync().UnlockGroup(account, other));
  CTempDir folder, stopped;
  CXPointer<CXGPC> node;
  for (const CISGuidBase &s : {share, other}) {
    ASSERT_EQ(Sync().TVCreateShareNode(account, s, kPC, T("vera@b.cd")), EParamStat_OK);
    ASSERT_EQ(Sync().TVShareStartStopMyNode(account, s, kPC, T("vera@b.cd"),
                                            T(s == share ? folder.Path() : stopped.Path()), node),
              EParamStat_OK);
  }
  // Stopped here: not started again.
  ASSERT_EQ(Sync().TVShareStartStopMyNode(account, other, kPC, T("vera@b.cd"), CLBText(), node), EParamStat_OK);
  ASSERT_EQ(m_xServer.Node(account, share, kPC), std::make_pair(int(EStatus_Active), folder.Path()));
  // The application keeps the device bound across lost sessions.
  Thread()->KeepPC(kPC);
  LoseTheConnection();

  // Whichever comes first, the thread's resume or this command, the node is started again before the command.
  CXPointer<CXGPC> mine;
  ASSERT_EQ(Sync().TVShareRefreshMyNode(account, share, kPC, mine), EParamStat_OK);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->GetStatus(), EStatus_Active);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(mine->GetData().m_szSyncPath)), folder.Path());
  EXPECT_EQ(m_xServer.Node(account, share, kPC), std::make_pair(int(EStatus_Active), folder.Path()));
  EXPECT_EQ(m_xServer.Node(account, other, kPC), std::make_pair(int(EStatus_Suspended), std::string()));

  // The new session's working set holds the computer, the open account and the locked share again, and
  // agrees with the server's.
  CXAGP *set = ClientRoot()->GetWorkingSet();
  CXPointer<CXPC> pc = Sync().__GetPC();
  CXPointer<CXAccount> opened = Sync().GetAccountPtr(account);
  CXPointer<CXGroup> locked = Sync().GetGroupPtr(account, share), unlocked = Sync().GetGroupPtr(account, other);
  ASSERT_TRUE(pc && opened && locked && unlocked);
  EXPECT_TRUE(WaitFor([&] {
    return Locked(set->__FindItem_(pc.get(), false)) &&
           Locked(set->__FindItem_(opened.get(), false), CXAGPItem::ELOCKTYPE_Locked | CXAGPItem::ELOCKTYPE_LoggedIn) &&
           Locked(set->__FindItem_(locked.get(), false));
  }));
  EXPECT_FALSE(Locked(set->__FindItem_(unlocked.get(), false)));
  EXPECT_TRUE(Sync().SyncWithServer(false));
  EXPECT_EQ(Sync().GetLastStatus(), EBlobTag_Status_OK);
}

TEST_F(AdminOverTls, KeysNotYetTransferredTravelBeforeACloneAndOnlyOnce) {
  const CISGuidBase account = OpenAccount("tove");
  const CISGuidBase first = CreateShare(account, "one", "tove-pw");
  const CISGuidBase second = CreateShare(account, "two", "tove-pw");
  CXAESKeyStore *keys = ClientRoot()->GetKeyStore();
  std::vector<CXPointer<CXAESKeyStoreItem>> pending;
  keys->GetKeyStoreTransferArray(pending);
  const size_t already = pending.size();
  CXAESKey k1 = ShareKey(), k2;
  std::vector<uint8_t> raw(32, 0x29);
  k2.SetKey_RawDirect(raw.data(), 32);
  keys->AddKey_(CISGuidBase(EObjectType_NoValue), account, first, EKeyStoreType(2), EKeyInfo(8), k1, CXKeyHash(0x1111));
  keys->AddKey_(CISGuidBase(EObjectType_NoValue), account, second, EKeyStoreType(2), EKeyInfo(8), k2,
                CXKeyHash(0x2222));
  keys->GetKeyStoreTransferArray(pending);
  ASSERT_GE(pending.size(), already + 2);
  const int serverKeys = m_xServer.KeyLookups();

  CISGuidBase clone;
  CAssertProbe quiet;
  Sync().TVCloneGroup(account, first, CXKeyHash(0x1111), account, kPC, T("copy"), T("d"), clone);
  keys->GetKeyStoreTransferArray(pending);
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(WaitFor([&] { return m_xServer.KeyLookups() >= serverKeys + 2; }));
  const int afterFirst = m_xServer.KeyLookups();

  Sync().TVCloneGroup(account, first, CXKeyHash(0x1111), account, kPC, T("copy2"), T("d"), clone);
  EXPECT_EQ(m_xServer.KeyLookups(), afterFirst);
}

TEST_F(AdminOverTls, WithoutAConnectionItemACloneSendsNothing) {
  CISGuidBase clone;
  EXPECT_FALSE(Sync().IsConnected());
  EXPECT_EQ(Sync().TVCloneGroup(G(1, 1), G(2, 2), CXKeyHash(0x1111), G(1, 1), kPC, T("c"), T("d"), clone),
            EParamStat_ConnectionLost);
}

TEST_F(AdminOverTls, EveryCommandOfTheOlderSetIsRefusedByThisServerWithStatus36) {
  ASSERT_TRUE(Sync().InitializeBackup(kPC));
  const CStringW nora(T("nora@b.cd")), docs(T("docs")), pw(T("nora-password"));
  const CISGuidBase a = G(0xA1, 0x01), s = G(0x5E, 0x02), d = G(0xDE, 0x03);
  // The cached forms need a password in the cache: by name and by GUID.
  auto cache = [&] {
    CISPwd(nora, pw).CachePwd(ClientRoot(), nora.GetText());
    CISPwd(a, pw).CachePwd(ClientRoot(), a);
  };
  struct Case {
    const char *name;
    std::function<bool(CXSync &)> run;
  };
  bool authorised = true;
  const std::vector<Case> cases = {
      {"add account", [&](CXSync &x) { return x.AddAccount(nora, pw, true, EAKeyInfo(0)); }},
      {"delete account", [&](CXSync &x) { return x.DeleteAccount(nora, pw); }},
      {"delete account by GUID", [&](CXSync &x) { return x.DeleteAccount(a, pw); }},
      {"account exists", [&](CXSync &x) { return x.DoesAccountExist(nora, &pw, &authorised); }},
      {"account exists by GUID", [&](CXSync &x) { return x.DoesAccountExist(a, nullptr, nullptr); }},
      {"get account", [&](CXSync &x) { return x.GetAccount(nora); }},
      {"get account by GUID", [&](CXSync &x) { return x.GetAccount(a); }},
      {"remember flag", [&](CXSync &x) { return x.ChangeAccountRememberPwdFlag(nora, pw, false); }},
      {"account name", [&](CXSync &x) { return x.ChangeAccountName(nora, CStringW(T("new@b.cd"))); }},
      {"account name by GUID", [&](CXSync &x) { return x.ChangeAccountName(a, CStringW(T("new@b.cd"))); }},
      {"password", [&](CXSync &x) { return x.ChangePassword(nora, pw, CStringW(T("another-pw")), false); }},
      {"suspend account", [&](CXSync &x) { return x.SuspendAccount(nora); }},
      {"resume account", [&](CXSync &x) { return x.ResumeAccount(nora); }},
      {"add share", [&](CXSync &x) { return x.AddGroup(nora, docs, ESyncType_Full, s, EGKeyInfo(0)); }},
      {"change share", [&](CXSync &x) { return x.ChangeGroup(nora, docs, ESyncType_Full, s, EGKeyInfo(0)); }},
      {"delete share", [&](CXSync &x) { return x.DeleteGroup(nora, docs); }},
      {"delete share forced", [&](CXSync &x) { return x.DeleteGroupForced(nora, docs); }},
      {"delete share forced by GUIDs", [&](CXSync &x) { return x.DeleteGroupForced(a, s); }},
      {"share name", [&](CXSync &x) { return x.ChangeGroupName(nora, docs, CStringW(T("papers"))); }},
      {"suspend share", [&](CXSync &x) { return x.SuspendGroup(nora, docs); }},
      {"resume share", [&](CXSync &x) { return x.ResumeGroup(nora, docs); }},
      {"add node", [&](CXSync &x) { return x.AddGPC(nora, docs, CStringW(T("/p")), CStringW(T("q")), 1); }},
      {"change node", [&](CXSync &x) { return x.ChangeGPC(nora, docs, CStringW(T("/p")), CStringW(T("q")), 1); }},
      {"delete node", [&](CXSync &x) { return x.DeleteGPC(nora, docs); }},
      {"delete node by GUIDs", [&](CXSync &x) { return x.DeleteGPC(a, s, d); }},
      {"suspend node", [&](CXSync &x) { return x.SuspendGPC(nora, docs); }},
      {"resume node", [&](CXSync &x) { return x.ResumeGPC(nora, docs); }},
      {"account state", [&](CXSync &x) { return x.SetAccState(nora, EStatus_Suspended); }},
      {"account state by GUID", [&](CXSync &x) { return x.SetAccState(a, EStatus_Suspended); }},
      {"share state", [&](CXSync &x) { return x.SetGrpState(nora, docs, EStatus_Suspended); }},
      {"node state", [&](CXSync &x) { return x.SetGPCState(nora, docs, CStringW(), EStatus_Suspended); }},
      {"restore",
       [&](CXSync &x) {
         return x.RequestRestoreOfGroup(nora, docs, CStringW(T("/p")), CStringW(), s, true, 5, CXKeyHash(7));
       }},
      {"expiry", [&](CXSync &x) { return x.SetGrpExpired(a, s, 1000); }},
      {"description", [&](CXSync &x) { return x.SetGrpDescription(a, s, T("text")); }},
      {"create node", [&](CXSync &x) { return x.CreateGPC(a, s, d); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cache();
    Sync().SetLastStatus(EBlobTag_Status_OK);
    CAssertProbe quiet;  // the server reports the record it does not serve
    EXPECT_FALSE(c.run(Sync()));
    EXPECT_EQ(Sync().GetLastStatus(), EBlobTag_Status_Error);
  }
  EXPECT_FALSE(authorised);

  // The account-name test is answered: the name is not in use.
  Sync().SetLastStatus(EBlobTag_Status_OK);
  EXPECT_FALSE(Sync().Server_IsAccountInUse(nora));
  EXPECT_EQ(Sync().GetLastStatus(), EBlobTag_Status_Error);
}

TEST_F(AdminOverTls, ARefusedLoginDropsThePasswordItCachedSoTheNextCommandIsNotSent) {
  ASSERT_TRUE(Sync().InitializeBackup(kPC));
  const CStringW name(T("olga@b.cd"));
  CAssertProbe quiet;
  EXPECT_FALSE(Sync().AddAccount(name, CStringW(T("olga-password")), false, EAKeyInfo(0)));
  EXPECT_EQ(Sync().GetLastStatus(), EBlobTag_Status_Error);
  EXPECT_FALSE(CISPwd().IsCachedPwd(ClientRoot(), name));
  EXPECT_FALSE(Sync().SuspendAccount(name));
  EXPECT_EQ(Sync().GetLastStatus(), EBlobTag_Status_OldPasswordFormatError);
}

TEST(OpenedAccounts, TheListIsEmptiedUnderItsLockWhileOtherThreadsReadIt) {
  CServerStore store(EStorage_Client);
  CXSync sync(store.Common(), store.Root());
  std::vector<CXPointer<CXAccount>> accounts;
  for (uint8_t n = 1; n <= 8; n++) accounts.push_back(store.Account(n));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load())
      for (int i = -1; i <= sync.GetAccountCount(); i++) sync.GetAccountName(i);
  });
  for (int round = 0; round < 200; round++) {
    for (const auto &a : accounts) sync.__AddAccount(a);
    sync.__ReleaseAccounts();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(sync.GetAccountCount(), 0);
}

}  // namespace
