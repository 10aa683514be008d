/*
 * Checks the root context over a temporary store: which files it creates or opens, how it starts
 * and stops the TCP server, and in what order it lets go of its objects. The fixture prepares
 * settings with a store path and a free port, Make builds a context from them, and the server
 * tests then call StartServer and StopServer around real connects or driven sessions. The stop
 * tests replace the clock, so waits of many seconds pass at once and can be counted. Observed
 * destructions go into one global list, which a test must clear before it uses it.
 */
#include "xx.h"

#include <dirent.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "dllserver.h"
#include "ispwd.h"
#include "xaccount.h"
#include "fakeclock.h"
#include "freeport.h"
#include "issyncserver.h"
#include "sessiondriver.h"
#include "xtcpstatus.h"
#include "programpath.h"
#include "tcpconnect.h"
#include "tempdir.h"
#include "xtcpcontroller.h"
#include "xtcplistener.h"

namespace {

// Global because the observer is a plain function without a context argument. Names are kept in
// the order of destruction.
std::vector<std::string> g_destroyed;
void OnDestroyed(const char *name) { g_destroyed.push_back(name); }

class RootContext : public ::testing::Test {
 protected:
  RootContext() : m_xProgram(m_xDir.File("program")), m_pSettings(CXSettings::NewObject(false)) {
    m_pSettings->SetType(nullptr, 1);
    m_pSettings->Set____ServerPath(CLBText(reinterpret_cast<const UTF8 *>(Store().c_str())));
    m_pCommon->SetServerMode(true);
    // A free port of this machine for the servers started here.
    m_nPort = FreePort();
    // The value may be a port, as here, or a small instance number, which a later test shows being
    // turned into a fixed port.
    const std::string line = "SERVERINTERFACEPORT=" + std::to_string(m_nPort);
    m_pSettings->SetParameterValue(CLBText(reinterpret_cast<const UTF8 *>(line.c_str())), true);
  }
  static int FreePort() { return freeport::FreePort(); }
  // Whether a TCP connect to 127.0.0.1:port is accepted.
  static bool Listens(int port) {
    // Makes a real connection and closes it at once, so a running listener sees a short-lived
    // client.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }
  int m_nPort = 0;
  std::string Store() const { return m_xDir.File("store"); }
  std::string Serv() const { return Store() + "/SERV"; }
  CXPointer<CXX> Make(EStorage kind, bool writable) {
    // The null argument is the API server; the tests that need one call NewObject themselves.
    return CXPointer<CXX>(CXX::NewObject(kind, m_pCommon.get(), m_pSettings.get(), nullptr, writable));
  }
  std::set<std::string> Listing() const {
    std::set<std::string> out;
    // A missing folder gives an empty set, and the set's sorting removes any dependence on the
    // order of the directory entries.
    if (DIR *d = opendir(Serv().c_str())) {
      while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.insert(e->d_name);
      closedir(d);
    }
    return out;
  }
  static uint32_t Word(const std::string &bytes, size_t at) {
    // Copies the bytes, so at needs no alignment, and reads them in the machine's byte order. The
    // caller must make sure that at + 4 is within the string.
    uint32_t v = 0;
    memcpy(&v, bytes.data() + at, 4);
    return v;
  }
  // Declared before m_xProgram because that member is built from a path inside it; it is also
  // destroyed after it.
  CTempDir m_xDir;
  CProgramPath m_xProgram;
  CXPointer<CISSyncCommon> m_pCommon{new CISSyncCommon()};
  CXPointer<CXSettings> m_pSettings;
};

const char *const kTables[] = {"Table__XAC_.BIN", "Table__XGR_.BIN", "Table__XPC_.BIN", "Table__XGP_.BIN"};
// Matched to kTables by index; the last two tables share one value.
const uint32_t kIds[] = {0xA8A6AA, 0xA8A6AB, 0xA8A6AD, 0xA8A6AD};

TEST_F(RootContext, ClientContextCreatesNoFiles) {
  m_pSettings = CXSettings::NewObject(false);
  m_pSettings->SetType(nullptr, 0);
  m_pSettings->Set____ServerPath(CLBText(reinterpret_cast<const UTF8 *>(Store().c_str())));
  {
    // Writable is passed as true on purpose: it is the client kind that keeps the store folder
    // from being made, not a missing right to write.
    CXPointer<CXX> root = Make(EStorage_Client, true);
    EXPECT_FALSE(root->IsServerStore());
    EXPECT_EQ(root->GetVectorGrowth(), 5);
  }
  struct stat st;
  EXPECT_NE(stat(Store().c_str(), &st), 0);
}

TEST_F(RootContext, WritableServerMakesTheStore) {
  CXPointer<CXX> root = Make(EStorage_Server, true);
  EXPECT_TRUE(root->IsStoreOpen());
  EXPECT_EQ(root->GetVectorGrowth(), 1000);
  EXPECT_EQ(Listing(),
            (std::set<std::string>{"ServerCompatibility.bin", "ServerSharing.bin", "Invites", "Table__XAC_.BIN",
                                   "Table__XGR_.BIN", "Table__XPC_.BIN", "Table__XGP_.BIN"}));
  // The version number 2 as four bytes, lowest first.
  EXPECT_EQ(CTempDir::Read(Serv() + "/ServerCompatibility.bin"), std::string("\x02\x00\x00\x00", 4));
  EXPECT_EQ(CTempDir::Read(Serv() + "/ServerSharing.bin"), "");
  for (int i = 0; i < 4; i++) {
    const std::string bytes = CTempDir::Read(Serv() + "/" + kTables[i]);
    // Must stop the test on a wrong size, because Word reads the bytes without a check of its own.
    ASSERT_EQ(bytes.size(), 1024u) << kTables[i];
    EXPECT_EQ(Word(bytes, 0), kIds[i]) << kTables[i];
  }
}

TEST_F(RootContext, NewerStoreVersionOpensOnlyReadOnly) {
  { Make(EStorage_Server, true); }
  std::string headers[4];
  for (int i = 0; i < 4; i++) headers[i] = CTempDir::Read(Serv() + "/" + kTables[i]).substr(0, 64);
  // Raises the stored version from 2 to 3. A read-only context still opens the four tables and
  // must leave bytes 12 to 15 of their headers as they were.
  CTempDir::Write(Serv() + "/ServerCompatibility.bin", std::string("\x03\x00\x00\x00", 4));
  {
    CXPointer<CXX> ro = Make(EStorage_Server, false);
    EXPECT_TRUE(ro->GetAccountFile().IsOpen());
    EXPECT_TRUE(ro->GetGroupFile().IsOpen());
    EXPECT_TRUE(ro->GetPCFile().IsOpen());
    EXPECT_TRUE(ro->GetGPCFile().IsOpen());
  }
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(CTempDir::Read(Serv() + "/" + kTables[i]).substr(12, 4), headers[i].substr(12, 4)) << kTables[i];

  CTempDir fresh;
  m_pSettings->Set____ServerPath(CLBText(reinterpret_cast<const UTF8 *>(fresh.File("s").c_str())));
  CTempDir::Write(fresh.File("s"), "");
  ::unlink(fresh.File("s").c_str());
  ::mkdir(fresh.File("s").c_str(), 0700);
  ::mkdir(fresh.File("s/SERV").c_str(), 0700);
  CTempDir::Write(fresh.File("s/SERV/ServerCompatibility.bin"), std::string("\x03\x00\x00\x00", 4));
  // The store now holds nothing but a version file with 3. A writable context must neither open
  // nor create tables there, nor make the Invites folder.
  CXPointer<CXX> w = Make(EStorage_Server, true);
  EXPECT_FALSE(w->GetAccountFile().IsOpen());
  struct stat st;
  EXPECT_NE(stat(fresh.File("s/SERV/Invites").c_str(), &st), 0);
  EXPECT_NE(stat(fresh.File("s/SERV/Table__XAC_.BIN").c_str(), &st), 0);
}

TEST_F(RootContext, StartServerCreatesOneListener) {
  CXPointer<CXX> root = Make(EStorage_Server, true);
  EXPECT_TRUE(root->StartServer());
  CTcpListenerThread *listener = root->GetListenerThread_();
  ASSERT_NE(listener, nullptr);
  // Starting a running server succeeds without doing it again: the same listener thread stays in
  // place.
  EXPECT_TRUE(root->StartServer());
  EXPECT_EQ(root->GetListenerThread_(), listener);
  ASSERT_NE(listener->GetListener(), nullptr);
  EXPECT_EQ(listener->GetListener()->GetPort(), m_nPort);
  EXPECT_TRUE(Listens(m_nPort));
  root->StopServer();
  EXPECT_EQ(root->GetListenerThread_(), nullptr);
  EXPECT_FALSE(Listens(m_nPort));
}

TEST_F(RootContext, StopServerWaitsForItsThreadsAndTheServerStartsAgain) {
  CXPointer<CXX> root = Make(EStorage_Server, true);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The baseline is taken before the start in both rounds, so a thread left over from the first
    // round fails that round's check at its end.
    const int32_t threads = CISThreadBase::ms_lThreadsRunningCount.load();
    ASSERT_TRUE(root->StartServer());
    CTcpListenerThread *wrapper = root->GetListenerThread_();
    ASSERT_NE(wrapper, nullptr);
    CXPointer<CXTcpListener> listener(wrapper->GetListener());
    CXPointer<CXTcpController> controller(wrapper->GetController());
    ASSERT_TRUE(listener && controller);
    EXPECT_TRUE(listener->IsRunning());
    EXPECT_GT(CISThreadBase::ms_lThreadsRunningCount.load(), threads);
    EXPECT_TRUE(Listens(m_nPort));
    // Both references are dropped before the stop, so the test itself does not keep the listener
    // or the controller alive.
    listener = nullptr;
    controller = nullptr;
    root->StopServer();
    // Gone, not only ended: no thread of the server touches anything any more.
    EXPECT_EQ(CISThreadBase::ms_lThreadsRunningCount.load(), threads);
    EXPECT_FALSE(Listens(m_nPort));
  }
}

TEST_F(RootContext, ListenerPortFollowsTheInstanceNumber) {
  // Instance 3 is the fixed port 11237; another program may hold it.
  if (Listens(11237)) GTEST_SKIP() << "port 11237 is in use";
  // Replaces the free port of the fixture with instance number 3, which must come out as port
  // 11237.
  ASSERT_TRUE(m_pSettings->SetParameterValue(CLBText(reinterpret_cast<const UTF8 *>("SERVERINTERFACEPORT=3")), true));
  CXPointer<CXX> root = Make(EStorage_Server, true);
  root->StartServer();
  ASSERT_NE(root->GetListenerThread_(), nullptr);
  ASSERT_NE(root->GetListenerThread_()->GetListener(), nullptr);
  EXPECT_EQ(root->GetListenerThread_()->GetListener()->GetPort(), 11237);
  root->StopServer();
}

TEST_F(RootContext, StartServerOutsideServerModeAssertsAndListens) {
  m_pCommon->SetServerMode(false);
  CXPointer<CXX> root = Make(EStorage_Server, true);
  CAssertProbe probe;
  EXPECT_TRUE(root->StartServer());
  // The missing server mode is asserted once but does not prevent the start.
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_TRUE(Listens(m_nPort));
  root->StopServer();
}

TEST_F(RootContext, APortInUseFailsTheStart) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(m_nPort));
  // The zeroed address means all local interfaces, so the port is held before the server tries to
  // take it.
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(fd, 1);
  CXPointer<CXX> root = Make(EStorage_Server, true);
  EXPECT_FALSE(root->StartServer());
  // Nothing of the failed start is kept: it is not taken for a running server.
  EXPECT_FALSE(root->IsListening());
  EXPECT_EQ(root->GetListenerThread_(), nullptr);
  // Fails again instead of returning true, which it would do if the first attempt had left a
  // listener thread behind.
  EXPECT_FALSE(root->StartServer());
  root->StopServer();
  close(fd);
}

TEST_F(RootContext, StoreThatFailedToOpenRefusesToServe) {
  ::mkdir(Store().c_str(), 0700);
  ::mkdir(Serv().c_str(), 0700);
  // The size is that of a fresh table but the content is not: the first word is 0x78787878 instead
  // of the table's identifier.
  CTempDir::Write(Serv() + "/Table__XGR_.BIN", std::string(1024, 'x'));  // not a record file
  CXPointer<CXX> root;
  {
    // Takes up the assertions made while the store is opened, so the later probe counts just those
    // of StartServer.
    CAssertProbe quiet;
    root = Make(EStorage_Server, true);
  }
  EXPECT_FALSE(root->IsStoreOpen());
  CAssertProbe probe;
  EXPECT_FALSE(root->StartServer());
  EXPECT_GE(probe.Count(), 1);
  EXPECT_EQ(root->GetListenerThread_(), nullptr);
}

size_t CountSleeps(const CFakeClock &clock, long ms) {
  size_t n = 0;
  for (const auto &s : clock.Sleeps())
    if (s.tv_sec == 0 && s.tv_nsec == ms * 1000000L) n++;
  return n;
}

TEST_F(RootContext, StopServerWithoutConnections) {
  CXPointer<CXX> root = Make(EStorage_Server, true);
  root->StartServer();
  // Created after the start, so sleeps made while starting are not in its list. Without
  // connections the stop must not sleep at all.
  CFakeClock clock;
  root->StopServer();
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_EQ(root->GetFileMaster()->GetReleaseCount(), 1);
}

// The TCP layer as the clock sees it: a connection asked to close goes some
// milliseconds later (never when closeAfterMs is negative). It is installed
// before the server's threads start and watches a session once one exists.
class CClosingClock : public CFakeClock {
 public:
  explicit CClosingClock(int closeAfterMs) : m_nAfter(closeAfterMs) {}
  void Watch(sessiondriver::CSessionDriver *d) { m_pDriver = d; }
  // Records the sleep first, then adds its length once the watched connection has been asked to
  // close. When the sum reaches the limit the session is closed, and IsConnected keeps later
  // sleeps from closing it again.
  int NanoSleep(const struct timespec *req, struct timespec *rem) override {
    const int r = CFakeClock::NanoSleep(req, rem);
    sessiondriver::CSessionDriver *d = m_pDriver.load();
    if (d == nullptr || m_nAfter < 0) return r;
    CXTcpStatus *st = d->Item()->GetTcpStatus();
    if (st->IsConnected() && st->__IsMustCloseConnection(false)) {
      m_nWaited += int(req->tv_sec * 1000 + req->tv_nsec / 1000000);
      if (m_nWaited >= m_nAfter) d->Close();
    }
    return r;
  }

 private:
  // Atomic because sleeps may come from server threads while the test thread sets or clears the
  // session.
  std::atomic<sessiondriver::CSessionDriver *> m_pDriver{nullptr};
  int m_nAfter;
  std::atomic<int> m_nWaited{0};
};

// Ends the watch before the session it names goes.
struct CUnwatch {
  CClosingClock &clock;
  ~CUnwatch() { clock.Watch(nullptr); }
};

TEST_F(RootContext, StopServerWaitsForAConnectionToStop) {
  CXPointer<CXX> root = Make(EStorage_Server, true);
  CClosingClock clock(100);
  root->StartServer();
  sessiondriver::CSessionDriver session(root.get());
  session.Feed(EISBlock_Message, {});
  clock.Watch(&session);
  // Declared after the session and so destroyed before it, which clears the clock's pointer while
  // the session still exists.
  CUnwatch unwatch{clock};
  // Puts one account in the directory, so that its release by the stop can be seen in the count.
  root->GetAccountPointer(CISGuidBase().CreateGuid(), EAuto_Create, false);
  EXPECT_EQ(root->GetServerObjectCount(), 1);
  EXPECT_EQ(root->GetLiveConnectionCount().load(), 1);
  root->StopServer();
  // The connection goes after 100 ms, which is five sleeps of 20 ms. The later wait in steps of 10
  // ms is not entered.
  EXPECT_EQ(CountSleeps(clock, 20), 5u);
  EXPECT_EQ(CountSleeps(clock, 10), 0u);
  EXPECT_EQ(clock.Sleeps().size(), 5u);
  EXPECT_EQ(root->GetLiveConnectionCount().load(), 0);
  EXPECT_EQ(root->GetServerObjectCount(), 0);
  EXPECT_EQ(root->GetFileMaster()->GetReleaseCount(), 1);
  EXPECT_EQ(root->GetAccountCount(), 0);  // the directory objects were released
}

TEST_F(RootContext, StopServerGivesUpOnAConnectionThatNeverStops) {
  CXPointer<CXX> root = Make(EStorage_Server, true);
  // A negative value means the session is not closed by the clock.
  CClosingClock clock(-1);
  root->StartServer();
  sessiondriver::CSessionDriver session(root.get());
  session.Feed(EISBlock_Message, {});
  clock.Watch(&session);
  CUnwatch unwatch{clock};
  root->GetAccountPointer(CISGuidBase().CreateGuid(), EAuto_Create, false);
  CAssertProbe probe;
  root->StopServer();
  // The stop waits 1000 times 20 ms and then 1000 times 10 ms, 30 seconds of fake time, before it
  // gives up.
  EXPECT_EQ(CountSleeps(clock, 20), 1000u);
  EXPECT_EQ(CountSleeps(clock, 10), 1000u);
  EXPECT_EQ(clock.Sleeps().size(), 2000u);
  EXPECT_EQ(probe.Count(), 2);
  EXPECT_EQ(root->GetLiveConnectionCount().load(), 1);
  ASSERT_NE(root->GetFileMaster(), nullptr);
  // With a connection still live, the file master and the directory objects must stay, because the
  // session may still use them.
  EXPECT_EQ(root->GetFileMaster()->GetReleaseCount(), 0);
  EXPECT_EQ(root->GetAccountCount(), 1);  // still in place
  session.Close();
  EXPECT_EQ(root->GetLiveConnectionCount().load(), 0);
  // The stop left these objects in place, so the test releases them itself now that the connection
  // is gone.
  root->ReleaseAllObjectsInList();
}

TEST_F(RootContext, ServerObjectList) {
  CXPointer<CXX> root = Make(EStorage_Server, true);
  root->StartServer();
  sessiondriver::CSessionDriver a(root.get()), b(root.get());
  a.Feed(EISBlock_Message, {});
  b.Feed(EISBlock_Message, {});
  EXPECT_EQ(root->GetServerObjectCount(), 2);
  CISSyncServer *unknown = nullptr;
  // Removing a null pointer must leave the list as it is.
  root->RemoveServerObject(unknown);
  EXPECT_EQ(root->GetServerObjectCount(), 2);
  a.Close();
  // Closing twice must take the session off the list just once, so the other one still counts.
  a.Close();
  EXPECT_EQ(root->GetServerObjectCount(), 1);
  b.Close();
  EXPECT_EQ(root->GetServerObjectCount(), 0);
}

TEST_F(RootContext, DestructionOrder) {
  {
    CXPointer<CDllServer> api(new CDllServer());
    CXPointer<CXX> root(CXX::NewObject(EStorage_Server, m_pCommon.get(), m_pSettings.get(), api.get(), true));
    root->StartServer();
    {
      // A session keeps the context until its connection closes.
      sessiondriver::CSessionDriver s(root.get());
      s.Feed(EISBlock_Message, {});
      s.Close();
    }
    EXPECT_EQ(root->GetLiveConnectionCount().load(), 0);
    // Drops the test's own reference, leaving the context to hold the last one; that is why
    // CDllServer appears in the list at all.
    api = nullptr;
    // Cleared after the session has ended, so the list holds what the context's own destruction
    // adds.
    g_destroyed.clear();
    CXStandinObserver prev = CXStandin_SetDestroyObserver(OnDestroyed);
    root = nullptr;
    CXStandin_SetDestroyObserver(prev);
  }
  // The order is part of the contract: the file master goes first and the API server last, after
  // the objects between them.
  EXPECT_EQ(g_destroyed,
            (std::vector<std::string>{"CISSyncFileMaster", "CXSyncFilter", "CXInviteMaster", "CXAGP", "CDllServer"}));
}

TEST_F(RootContext, CreateReleaseCyclesLeaveNothing) {
  CXPointer<CDllServer> api(new CDllServer());
  g_destroyed.clear();
  CXStandinObserver prev = CXStandin_SetDestroyObserver(OnDestroyed);
  for (int i = 0; i < 100; i++) {
    CXPointer<CXX> root(CXX::NewObject(EStorage_Client, m_pCommon.get(), m_pSettings.get(), api.get(), true));
    // One reference is the test's, the other the context's.
    EXPECT_EQ(api->GetRefCounter(), 2u);
    // The creator's count is separate from the pointer: after its release root still holds a valid
    // context, but one without file master and API server.
    root->AddRef_Creator();
    root->Release_Creator();
    // The creator's release drops the working set and the API server at once.
    EXPECT_TRUE(root->IsReleasedByCreator());
    EXPECT_EQ(api->GetRefCounter(), 1u);
    EXPECT_EQ(root->GetFileMaster(), nullptr);
  }
  CXStandin_SetDestroyObserver(prev);
  // One CXAGP for each of the 100 contexts shows that none was left alive.
  EXPECT_EQ(std::count(g_destroyed.begin(), g_destroyed.end(), std::string("CXAGP")), 100);
  EXPECT_EQ(api->GetRefCounter(), 1u);
}

TEST_F(RootContext, PasswordCacheReachesTheWorkingSet) {
  CXPointer<CXX> root = Make(EStorage_Client, true);
  ASSERT_NE(root->GetWorkingSet(), nullptr);
  // The cast to the base class makes both sides the same pointer type, as the cache hands out the
  // agent part of the working set.
  EXPECT_EQ(CISPwdCache::__Agent(root.get()), static_cast<CISPwdAgent *>(root->GetWorkingSet()));
  root->AddRef_Creator();
  root->Release_Creator();
  // After the creator's release the cache must yield null, not a pointer to the dropped working
  // set.
  EXPECT_EQ(CISPwdCache::__Agent(root.get()), nullptr);
}

}  // namespace
