// The shared sharing library as an application uses it: only its exported
// functions, a listening server in a process of its own, and this computer
// and a second one (a child process) as clients over TLS on 127.0.0.1.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "commonlibs_test/build_paths.h"
#include "commonlibs_test/temp_folder.h"
#include "folderlisting.h"
#include "freeport.h"
#include "testtempfolder.h"
#include "treedigest.h"
#include "trvexports.h"
#include "waitfor.h"

namespace {

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string N(const wchar_t* s) { return s ? std::string(s, s + wcslen(s)) : std::string("(null)"); }

int FreePort() { return freeport::FreePort(); }

// The folder of this user's client stores under the test's temporary folder, the library's default.
std::string ClientStores() {
  return std::string(getenv("TMPDIR")) + "/trelvo-" + std::to_string(geteuid()) + "/TrelvoClient";
}
// The largest upload copy in this user's client stores; -1 while there is none.
off_t UploadCopies() { return treedigest::LargestMatch(ClientStores() + "/*/*/UPLOAD/*/*/*"); }

// A process started with a pipe to its standard input (it ends when the pipe
// closes) and one from its standard output, at the niceness given.
class CChild {
 public:
  // user: the user it runs as, when not -1 (this process runs as root).
  CChild(const std::vector<std::string>& args, const std::vector<std::string>& env, int niceness = 0,
         uid_t user = uid_t(-1)) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    m_nPid = fork();
    if (m_nPid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (niceness != 0 && setpriority(PRIO_PROCESS, 0, niceness) != 0) _exit(126);
      if (user != uid_t(-1) && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(125);
      for (const std::string& e : env) putenv(strdup(e.c_str()));
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_nIn = in[1];
    m_pOut = fdopen(out[0], "r");
  }
  ~CChild() { Wait(); }
  // Writes one line to its input.
  bool Send(const std::string& line) {
    const std::string s = line + "\n";
    return m_nIn >= 0 && write(m_nIn, s.data(), s.size()) == ssize_t(s.size());
  }
  // Ends it at once, as a crash would.
  void Kill() {
    Signal();
    Wait();
  }
  // Sends it SIGKILL and leaves the reading of its end to the caller.
  void Signal() {
    if (m_nPid > 0) kill(m_nPid, SIGKILL);
  }
  // The next line of its output, without the line end; false at its end.
  bool Line(std::string& s) {
    char buf[1024];
    if (!m_pOut || !fgets(buf, sizeof buf, m_pOut)) return false;
    s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return true;
  }
  // Closes its input and waits for its end; the exit status, -1 on a signal.
  int Wait() {
    if (m_nIn >= 0) close(m_nIn), m_nIn = -1;
    if (m_pOut) {
      for (std::string s; Line(s);) {
      }
      fclose(m_pOut);
      m_pOut = nullptr;
    }
    if (m_nPid > 0) {
      int status = 0;
      waitpid(m_nPid, &status, 0);
      m_nPid = -1;
      m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return m_nStatus;
  }

 private:
  pid_t m_nPid = -1;
  int m_nIn = -1;
  FILE* m_pOut = nullptr;
  int m_nStatus = -1;
};

const char* kPassphrase =
    "TRELVO_STORE_PASSPHRASE=k3j5h6g7f8d9s0a1q2w3e4r5t6y7u8i9o0p1l2k3j4h5g6f7d8s9a0z1x2c3v4b5n6m7q";

// A listening server in its own process, and the trust anchor of its certificate.
class CServerProcess {
 public:
  explicit CServerProcess(int port = 0) : m_nPort(port ? port : FreePort()) {
    mkdir(LogFolder().c_str(), 0700);
    Start();
  }
  // Starts it (again) on its store and port; true once it listens.
  bool Start() {
    m_sFirstLine.clear();
    m_pChild = std::make_unique<CChild>(std::vector<std::string>{TRV_SERVER_PEER, m_xDir.file("store"),
                                                                 std::to_string(m_nPort), Pki().path(), LogFolder()},
                                        std::vector<std::string>{kPassphrase});
    // The server's own log lines come first.
    for (std::string line; m_pChild->Line(line);) {
      if (line == "ready" || line == "no listener") {
        m_sFirstLine = line;
        break;
      }
    }
    return Ready();
  }
  bool Ready() const { return m_sFirstLine == "ready"; }
  const std::string& FirstLine() const { return m_sFirstLine; }
  int Port() const { return m_nPort; }
  std::string Store() const { return m_xDir.file("store"); }
  // The folder of its library's log files.
  std::string LogFolder() const { return m_xDir.file("log"); }
  static std::string Anchor() { return Pki().file("anchor.pem"); }
  int Stop() { return m_pChild->Wait(); }
  void Kill() { m_pChild->Kill(); }

 private:
  // One key and certificate for every server of this process.
  static const commonlibs_test::TempFolder& Pki() {
    static commonlibs_test::TempFolder folder;
    return folder;
  }
  commonlibs_test::TempFolder m_xDir;
  int m_nPort;
  std::unique_ptr<CChild> m_pChild;
  std::string m_sFirstLine;
};

// What the callbacks saw, in order, as "code:data" lines.
class CRecorder {
 public:
  static void Account(void* self, TrelvoAccount*, TrelvoAccountNotificationCode code, const void* data) {
    static_cast<CRecorder*>(self)->Add(int(code), code == TVA_ACCOUNT_OPENED || code == TVA_STATE_CHANGED
                                                      ? std::to_string(intptr_t(data))
                                                      : std::string());
  }
  static void Share(void* self, TrelvoShare*, TrelvoShareNotificationCode code, const void* data) {
    std::string d;
    if (code == TVS_SHARE_OPENED || code == TVS_SHARE_STARTED) d = std::to_string(intptr_t(data));
    if (code == TVS_DESCRIPTION_CHANGED) d = N(static_cast<const wchar_t*>(data));
    if (code == TVS_FILE_SYNC_BEGIN || code == TVS_FILE_SYNC_PROGRESS || code == TVS_FILE_SYNC_END) {
      const auto* f = static_cast<const TrelvoShareNotificationFileInfo*>(data);
      d = std::string(f->name ? f->name : "") + "," + std::to_string(f->direction) + "," + std::to_string(f->size);
      // A file's progress also gives how far it has come.
      if (code == TVS_FILE_SYNC_PROGRESS) d += "," + std::to_string(f->position);
    }
    if (code == TVS_SYNC_PROGRESS) {
      const auto* p = static_cast<const TrelvoShareNotificationProgress*>(data);
      d = std::to_string(p->direction) + "," + std::to_string(p->done) + "/" + std::to_string(p->total);
    }
    static_cast<CRecorder*>(self)->Add(int(code), d);
  }
  void Add(int code, const std::string& data) {
    std::lock_guard<std::mutex> g(m_xMutex);
    m_vSeen.push_back(std::to_string(code) + ":" + data);
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> g(m_xMutex);
    return m_vSeen;
  }
  bool Has(const std::string& line) { return Count(line) > 0; }
  size_t Count(const std::string& line) {
    std::vector<std::string> s = Seen();
    return size_t(std::count(s.begin(), s.end(), line));
  }
  // Notifications of calls without a scope arrive on the notification thread.
  bool WaitFor(const std::string& line, size_t times = 1) {
    return WaitUntil([&] { return Count(line) >= times; }, std::chrono::seconds(10), std::chrono::milliseconds(10));
  }

 private:
  std::mutex m_xMutex;
  std::vector<std::string> m_vSeen;
};

// Whether the lines appear in seen in this order (others may come between them).
bool InOrder(const std::vector<std::string>& seen, const std::vector<std::string>& lines) {
  auto at = seen.begin();
  for (const std::string& line : lines) {
    at = std::find(at, seen.end(), line);
    if (at == seen.end()) return false;
    ++at;
  }
  return true;
}

std::string HexOf(const std::string& bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string FromHex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::string Hex(const TrelvoShareKey& k) { return HexOf(std::string(reinterpret_cast<const char*>(k.key), 32)); }

TrelvoShareKey KeyFromHex(const std::string& h) {
  TrelvoShareKey k{};
  const std::string bytes = FromHex(h);
  memcpy(k.key, bytes.data(), std::min(bytes.size(), sizeof k.key));
  return k;
}

TrelvoShareKey SampleKey() {
  TrelvoShareKey k{};
  for (int i = 0; i < 32; ++i) k.key[i] = uint8_t(0xA0 + i);
  return k;
}

// The library initialised for one test, finalised at its end; the test, its server and its second
// computer have a temporary folder of their own.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_xTemp.Path().empty());
    ASSERT_EQ(trvAPIInitialize(), TVE_OK);
  }
  void TearDown() override { trvAPIFinalize(); }
  CTestTempFolder m_xTemp;
};

// A client of a server process, on this computer.
class Client : public Library {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_xServer.Ready()) << m_xServer.FirstLine();
    setenv("TRELVO_TRUST_ANCHOR", m_xServer.Anchor().c_str(), 1);
    Library::SetUp();
  }
  void TearDown() override {
    Library::TearDown();
    unsetenv("TRELVO_TRUST_ANCHOR");
  }
  std::wstring Address() const { return L"127.0.0.1:" + std::to_wstring(m_xServer.Port()); }
  TrelvoServer* Open(const wchar_t* device) {
    TrelvoServer* s = nullptr;
    EXPECT_EQ(trvServerOpen(Address().c_str(), 0, device, &s), TVE_OK);
    return s;
  }
  TrelvoAccount* NewAccount(TrelvoServer* s, const wchar_t* name, CRecorder* rec, TrelvoGUID** guid = nullptr) {
    TrelvoGUID* g = nullptr;
    EXPECT_EQ(trvServerAccountCreate(s, name, L"secret-1", &g), TVE_OK);
    TrelvoAccount* a = nullptr;
    EXPECT_EQ(trvAccountOpen(s, g, L"secret-1", &CRecorder::Account, rec, &a), TVE_OK);
    if (guid) *guid = g;
    return a;
  }

  // The owner's account with one new share, opened.
  struct COwned {
    TrelvoServer* server = nullptr;
    TrelvoGUID* account = nullptr;
    TrelvoAccount* owner = nullptr;
    TrelvoGUID* share = nullptr;
    TrelvoShare* opened = nullptr;
    TrelvoShareKey key = SampleKey();
  };
  COwned OwnShare(const wchar_t* name, TrelvoShareType type, CRecorder* rec, CRecorder* shares) {
    COwned o;
    o.server = Open(L"computer-a");
    o.owner = NewAccount(o.server, L"owner@b.cd", rec, &o.account);
    EXPECT_EQ(trvAccountShareCreate(o.owner, name, L"", type, 1, -1, &o.key, &o.share), TVE_OK);
    EXPECT_EQ(trvShareOpen(o.server, o.account, o.share, &o.key, &CRecorder::Share, shares, &o.opened), TVE_OK);
    return o;
  }

  // One share of this computer's owner and a second computer in a process of its own.
  struct CPair {
    commonlibs_test::TempFolder folders;
    CRecorder rec, shares;
    COwned o;
    TrelvoGUID* invitation = nullptr;
    TrelvoShareKey oneTime{};
    std::unique_ptr<CChild> second;
    std::string out;  // the second computer's output so far
    std::string A(const std::string& name) const { return folders.file("a") + "/" + name; }
    std::string B(const std::string& name) const { return folders.file("b") + "/" + name; }
  };
  // Starts the share here, in folder a, and invites the second computer.
  void Share(CPair& p);
  // Starts the second computer on the script of steps; again: it was started before. Slow: at the
  // lowest priority, so that under load its transfers are slower than this process.
  void StartSecond(CPair& p, const std::vector<std::string>& steps, bool again = false, bool slow = false,
                   const std::vector<std::string>& env = {}, uid_t user = uid_t(-1));
  // Reads the second computer's output up to the line; false at its end. With rest: up to a line
  // that starts with line, whose remainder it gives.
  bool Until(CPair& p, const std::string& line, std::string* rest = nullptr);
  // Waits for the second computer's end: its one test passed.
  void EndSecond(CPair& p);
  void EndShare(CPair& p);
  void TwoComputers(const std::string& carry, const std::string& bytes, bool whileBothRun = false);
  void KilledMidTransfer(bool upload);
  // Random changes on both computers for seconds, with a pause every pause seconds at which both folders meet.
  // The seed is TRV_SOAK_SEED, else seed (the time when negative).
  void Soak(long seconds, long pause, long seed = -1);

  CServerProcess m_xServer;
};

}  // namespace

// ---- the exported symbols

TEST(SharedLibrary, ExportsExactlyTheInterfaceFunctionsAndNothingOfItsInternals) {
  const std::string out = RunCommand(std::string("nm -D --defined-only -C '") + TRV_LIBRARY_PATH + "'");
  std::set<std::string> seen;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // "<address> <type> <name>", the name possibly with spaces.
    const size_t first = line.find(' ');
    if (first == std::string::npos) continue;
    const size_t second = line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    seen.insert(line.substr(second + 1));
  }
  const std::set<std::string> expected = {
      "trvAPIInitialize",
      "trvAPIFinalize",
      "__trvAPIFinalize",
      "__SetupMiniDump",
      "trvFree",
      "trvSetLogLevel",
      "trvSetFlags",
      "trvGetText",
      "trvIsObjectHandle",
      "trvIsObjectHandleSame",
      "trvGUIDCreate",
      "trvGUIDStringGet",
      "trvHashStringToGuid",
      "__trvTestVersion",
      "trvServerHostGet",
      "trvServerPortGet",
      "trvServerDeviceIDGet",
      "trvServerLastErrorGet",
      "trvServerOpen",
      "trvServerAccountCreate",
      "trvAccountOpen",
      "trvServerAccountLocate",
      "trvServerShareDescribe",
      "trvShareOpen",
      "trvShareInvitationAccept",
      "trvAccountServerGet",
      "trvAccountGUIDGet",
      "trvAccountEMailGet",
      "trvAccountEMailSet",
      "trvAccountDelete",
      "trvAccountShareCreate",
      "trvAccountShareDelete",
      "trvAccountShareClone",
      "trvAccountShareNodeCreate",
      "trvAccountShareNodeDelete",
      "trvAccountShareNodeDeleteAll",
      "trvShareInvitationCreate",
      "trvShareGUIDGet",
      "trvShareOwnerGUIDGet",
      "trvShareNameGet",
      "trvShareDescriptionGet",
      "trvShareDescriptionSet",
      "trvShareTypeGet",
      "trvShareTypeSet",
      "trvShareTypeSetNode",
      "trvShareStateGet",
      "trvShareStateSet",
      "trvShareExpiryGet",
      "trvShareExpirySet",
      "trvShareSyncPathGet",
      "trvShareSyncStart",
      "trvShareSyncStartLocal",
      "trvShareSyncStop",
      "trvShareSetRule",
      "trvShareSetExtensionRule",
      "trvShareClearAllRules",
      "CDllServer::NewObject_(TrelvoError&, CLBText const&, int, CLBText const&, TrelvoServerData**)",
      "CDllServer::trvServerStart()",
      "IS_FTP::Startup_FTP(CISSyncCommon*, CXX*)",
      "IS_FTP::Cleanup()"};
  EXPECT_EQ(seen, expected);
}

// ---- lifecycle and utilities

TEST(Lifecycle, ASecondInitialisationReportsItAndAFinalisedLibraryStartsAgain) {
  EXPECT_EQ(trvAPIInitialize(), TVE_OK);
  EXPECT_EQ(trvAPIInitialize(), TVE_EXISTS);
  trvAPIFinalize();
  EXPECT_EQ(trvAPIInitialize(), TVE_OK);
  trvAPIFinalize();
}

TEST(Lifecycle, CallsOutsideTheInitialisedSpanAreRefusedOrWorkWhereTheyNeedNoLibrary) {
  EXPECT_EQ(N(trvGetText(0)), "TVE_NOT_INITIALIZED");
  EXPECT_EQ(trvFree(reinterpret_cast<void*>(1)), TVE_NOT_INITIALIZED);
  TrelvoGUID* g = reinterpret_cast<TrelvoGUID*>(1);
  EXPECT_EQ(trvGUIDCreate(L"00112233445566778899aabbccddeeff", &g), TVE_NOT_INITIALIZED);
  EXPECT_EQ(trvSetLogLevel(2, L""), TVE_OK);
  EXPECT_EQ(trvSetFlags(1), TVE_OK);
  EXPECT_EQ(trvSetFlags(0), TVE_OK);
  EXPECT_EQ(__trvTestVersion(2), TVE_OK);
  EXPECT_EQ(trvIsObjectHandle(reinterpret_cast<void*>(1)), TVH_NONE);
  TrelvoServer* s = nullptr;
  EXPECT_EQ(trvServerOpen(L"127.0.0.1", 0, L"dev", &s), TVE_NOT_INITIALIZED);
}

TEST_F(Library, CodesAreNamedAndOtherValuesAreDescribedAsHandles) {
  EXPECT_EQ(N(trvGetText(0)), "TVE_OK");
  EXPECT_EQ(N(trvGetText(266)), "Unknown Code");
  EXPECT_EQ(N(trvGetText(528)), "TVS_FILE_SYNC_ERROR");
  EXPECT_EQ(N(trvGetText(529)), "Unknown Code");
  TrelvoGUID* g = nullptr;
  ASSERT_EQ(trvGUIDCreate(L"{00112233-4455-6677-8899-aabbccddeeff}", &g), TVE_OK);
  const std::string text = N(trvGetText(int(intptr_t(g))));
  EXPECT_EQ(text, "[GUID...:00112233-4455-6677-8899-AABBCCDDEEFF]");
}

TEST_F(Library, GuidTextsOfEitherFormGiveOneHandleAndShortTextsAreRefused) {
  TrelvoGUID* a = nullptr;
  TrelvoGUID* b = nullptr;
  ASSERT_EQ(trvGUIDCreate(L"{00112233-4455-6677-8899-aabbccddeeff}", &a), TVE_OK);
  ASSERT_EQ(trvGUIDCreate(L"00112233445566778899AABBCCDDEEFF", &b), TVE_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(N(trvGUIDStringGet(a)), "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(trvIsObjectHandle(a), TVH_GUID);
  TrelvoGUID* c = reinterpret_cast<TrelvoGUID*>(1);
  EXPECT_EQ(trvGUIDCreate(L"00112233445566778899aabbccddeef", &c), TVE_INVALID_ARGUMENT);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(trvHashStringToGuid(L"abc"), trvHashStringToGuid(L"ABC"));
}

TEST_F(Library, FreeingAGuidKeepsItAndATextOrNothingIsRefusedOnce) {
  TrelvoGUID* g = nullptr;
  ASSERT_EQ(trvGUIDCreate(L"00112233445566778899aabbccddeeff", &g), TVE_OK);
  EXPECT_EQ(trvFree(g), TVE_OK);
  EXPECT_EQ(trvIsObjectHandle(g), TVH_GUID);
  EXPECT_EQ(N(trvGUIDStringGet(g)), "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(trvFree(nullptr), TVE_INVALID_ARGUMENT);
}

TEST_F(Library, LogLevelsFlagsAndVersionsOutsideTheirRangesAreRefused) {
  commonlibs_test::TempFolder dir;
  std::ofstream(dir.file("plain")) << "x";
  EXPECT_EQ(trvSetLogLevel(4, nullptr), TVE_INVALID_ARGUMENT);
  EXPECT_EQ(trvSetLogLevel(2, W(dir.file("plain")).c_str()), TVE_INVALID_ARGUMENT);
  EXPECT_EQ(trvSetLogLevel(2, L""), TVE_OK);
  EXPECT_EQ(trvSetFlags(2), TVE_NOT_IMPLEMENTED);
  EXPECT_EQ(trvSetFlags(-1), TVE_NOT_IMPLEMENTED);
  EXPECT_EQ(trvSetFlags(1), TVE_OK);
  EXPECT_EQ(trvSetFlags(0), TVE_OK);
  EXPECT_EQ(__trvTestVersion(1), TVE_NOT_IMPLEMENTED);
  EXPECT_EQ(__trvTestVersion(3), TVE_NOT_IMPLEMENTED);
}

TEST_F(Library, GettersOfValuesThatAreNoHandlesGiveTheirRefusals) {
  TrelvoServer* notServer = reinterpret_cast<TrelvoServer*>(intptr_t(12345));
  EXPECT_EQ(trvServerHostGet(notServer), nullptr);
  EXPECT_EQ(trvServerPortGet(notServer), 0);
  EXPECT_EQ(trvServerDeviceIDGet(notServer), nullptr);
  TrelvoShare* notShare = reinterpret_cast<TrelvoShare*>(intptr_t(12345));
  EXPECT_EQ(N(trvShareNameGet(notShare)), "");
  EXPECT_EQ(trvShareDescriptionGet(notShare), nullptr);
  EXPECT_EQ(trvShareTypeGet(notShare), TVT_INVALID);
  EXPECT_EQ(trvShareExpiryGet(notShare), time_t(-1));
  EXPECT_EQ(trvShareStateGet(notShare), 0);
  EXPECT_EQ(trvAccountServerGet(reinterpret_cast<TrelvoAccount*>(intptr_t(12345))), nullptr);
}

TEST_F(Library, ArgumentRulesAreAppliedBeforeAnyHandleIsResolved) {
  TrelvoShare* notShare = reinterpret_cast<TrelvoShare*>(intptr_t(12345));
  EXPECT_EQ(trvShareTypeSet(notShare, TVT_BROADCAST), TVE_NOT_IMPLEMENTED);
  EXPECT_EQ(trvShareTypeSet(nullptr, TVT_BROADCAST), TVE_INVALID_ARGUMENT);
  EXPECT_EQ(trvShareTypeSet(notShare, TrelvoShareType(768)), TVE_INVALID_ARGUMENT);
  EXPECT_EQ(trvShareTypeSet(notShare, TVT_INVALID), TVE_INVALID_ARGUMENT);
  EXPECT_EQ(trvShareSetRule(nullptr, -2, L"x"), TVE_INVALID_ARGUMENT);
  TrelvoShareKey key = SampleKey(), out{};
  TrelvoGUID* inv = nullptr;
  // Attempts 4294967295 (no limit) pass the check and fail only on the handle; 2147483648 is refused.
  EXPECT_EQ(trvShareInvitationCreate(notShare, &key, -1, 4294967295u, L"r@x.yz", &inv, &out), TVE_INVALID_ARGUMENT);
  EXPECT_EQ(trvShareInvitationCreate(notShare, &key, -1, 2147483648u, L"r@x.yz", &inv, &out), TVE_INVALID_ARGUMENT);
  TrelvoAccount* notAccount = reinterpret_cast<TrelvoAccount*>(intptr_t(12345));
  TrelvoGUID* g = nullptr;
  for (TrelvoShareType t : {TrelvoShareType(0), TVT_INVALID})
    EXPECT_EQ(trvAccountShareCreate(notAccount, L"n", L"d", t, 1, -1, &key, &g), TVE_INVALID_ARGUMENT) << t;
  EXPECT_EQ(trvAccountShareCreate(notAccount, L"n", L"d", TVT_SYNCFULL, 1, time(nullptr) + 30, &key, &g),
            TVE_INVALID_ARGUMENT);
  EXPECT_EQ(trvShareSyncPathGet(nullptr), nullptr);
}

TEST(LocalSync, AMissingFolderIsNotFoundWithoutInitialisation) {
  TrelvoGUID* g = reinterpret_cast<TrelvoGUID*>(intptr_t(1));
  unsigned char key[32] = {};
  EXPECT_EQ(trvShareSyncStartLocal(g, g, key, "/nonexistent/trvdll/folder"), TVE_NOT_FOUND);
}

// ---- a server in a process of its own

TEST(ServerProcess, ListensAndASecondServerOnTheSamePortHasNoListener) {
  CServerProcess first;
  ASSERT_TRUE(first.Ready()) << first.FirstLine();
  CServerProcess second(first.Port());
  EXPECT_EQ(second.FirstLine(), "no listener");
  EXPECT_EQ(second.Stop(), 4);
  EXPECT_EQ(first.Stop(), 0);
}

TEST_F(Library, AServerThatCannotBeReachedStaysAHandleAndRefusesItsCalls) {
  const std::wstring address = L"127.0.0.1:" + std::to_wstring(FreePort());
  TrelvoServer* s = nullptr;
  EXPECT_EQ(trvServerOpen(address.c_str(), 0, L"lonely", &s), TVE_COMMUNICATION_LOST);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(trvIsObjectHandle(s), TVH_SERVER);
  TrelvoGUID* g = nullptr;
  EXPECT_EQ(trvServerAccountCreate(s, L"a@b.cd", L"pw", &g), TVE_COMMUNICATION_LOST);
  EXPECT_EQ(trvServerAccountLocate(s, L"a@b.cd", &g), TVE_COMMUNICATION_LOST);
  EXPECT_EQ(trvFree(s), TVE_OK);
  EXPECT_EQ(trvIsObjectHandle(s), TVH_SERVER);
}

TEST_F(Client, TheAddressGivesHostAndPortAndTheDeviceIdIsKept) {
  TrelvoServer* s = Open(L"computer-a");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(N(trvServerHostGet(s)), "127.0.0.1");
  EXPECT_EQ(trvServerPortGet(s), m_xServer.Port());
  EXPECT_EQ(N(trvServerDeviceIDGet(s)), "computer-a");
  EXPECT_EQ(N(trvGetText(int(intptr_t(s)))).rfind("[Server.:", 0), 0u);
  EXPECT_EQ(trvFree(s), TVE_OK);
}

TEST_F(Client, AccountsAreCreatedOnceLocatedByNameAndOpenedOnce) {
  TrelvoServer* s = Open(L"computer-a");
  TrelvoGUID* g = nullptr;
  EXPECT_EQ(trvServerAccountCreate(s, L"abcd", L"pw", &g), TVE_INVALID_ARGUMENT);
  ASSERT_EQ(trvServerAccountCreate(s, L"a@b.cd", L"pw-1", &g), TVE_OK);
  EXPECT_EQ(trvIsObjectHandle(g), TVH_GUID);
  TrelvoGUID* again = nullptr;
  EXPECT_EQ(trvServerAccountCreate(s, L"a@b.cd", L"pw-1", &again), TVE_EXISTS);
  EXPECT_EQ(again, g);
  TrelvoGUID* found = nullptr;
  EXPECT_EQ(trvServerAccountLocate(s, L"a@b.cd", &found), TVE_OK);
  EXPECT_EQ(found, g);
  EXPECT_EQ(trvServerAccountLocate(s, L"nobody@b.cd", &found), TVE_NOT_FOUND);
  CRecorder rec;
  TrelvoAccount* a = nullptr;
  TrelvoAccount* b = nullptr;
  ASSERT_EQ(trvAccountOpen(s, g, L"pw-1", &CRecorder::Account, &rec, &a), TVE_OK);
  // Opened is told before the call returns.
  EXPECT_EQ(rec.Seen(), std::vector<std::string>{"265:1"});
  EXPECT_EQ(trvAccountOpen(s, g, L"pw-1", &CRecorder::Account, &rec, &b), TVE_ACCOUNT_ALREADY_OPEN);
  EXPECT_EQ(a, b);
  EXPECT_EQ(N(trvAccountEMailGet(a)), "a@b.cd");
  TrelvoServer* owner = trvAccountServerGet(a);
  EXPECT_EQ(owner, s);
  EXPECT_EQ(trvAccountServerGet(a), s);
  EXPECT_EQ(trvFree(s), TVE_OK);
  EXPECT_EQ(trvIsObjectHandle(s), TVH_SERVER);
}

TEST_F(Client, AShareNeedsAnOpenAccountAndInvitationsNeedAMinuteAhead) {
  TrelvoServer* s = Open(L"computer-a");
  TrelvoShareKey key = SampleKey();
  TrelvoGUID* g1 = trvHashStringToGuid(L"x");
  TrelvoShare* sh = nullptr;
  EXPECT_EQ(trvShareOpen(s, g1, g1, &key, nullptr, nullptr, &sh), TVE_ACCOUNT_NOT_OPENED);
  CRecorder rec, shares;
  TrelvoGUID* account = nullptr;
  TrelvoAccount* a = NewAccount(s, L"owner@b.cd", &rec, &account);
  ASSERT_NE(a, nullptr);
  TrelvoGUID* share = nullptr;
  ASSERT_EQ(trvAccountShareCreate(a, L"Photos", L"first", TVT_SYNCFULL, 1, -1, &key, &share), TVE_OK);
  EXPECT_TRUE(rec.Has("261:"));  // added
  TrelvoGUID* same = nullptr;
  EXPECT_EQ(trvAccountShareCreate(a, L"PHOTOS", L"other", TVT_SYNCFULL, 1, -1, &key, &same), TVE_EXISTS);
  EXPECT_EQ(same, share);
  ASSERT_EQ(trvShareOpen(s, account, share, &key, &CRecorder::Share, &shares, &sh), TVE_OK);
  EXPECT_TRUE(shares.WaitFor("522:1"));
  EXPECT_EQ(shares.Seen(), std::vector<std::string>{"522:1"});
  EXPECT_EQ(N(trvShareNameGet(sh)), "Photos");
  EXPECT_EQ(N(trvShareDescriptionGet(sh)), "first");
  EXPECT_EQ(trvShareTypeGet(sh), TVT_SYNCFULL);
  EXPECT_EQ(trvShareStateGet(sh), 1);
  EXPECT_EQ(trvShareExpiryGet(sh), time_t(-1));
  EXPECT_EQ(trvShareDescriptionSet(sh, L"holiday"), TVE_OK);
  EXPECT_EQ(N(trvShareDescriptionGet(sh)), "holiday");
  EXPECT_TRUE(shares.WaitFor("513:holiday"));
  TrelvoGUID* inv = nullptr;
  TrelvoShareKey one{};
  EXPECT_EQ(trvShareInvitationCreate(sh, &key, time(nullptr) + 59, 3, L"guest@b.cd", &inv, &one), TVE_INVALID_ARGUMENT);
  EXPECT_EQ(trvShareInvitationCreate(sh, &key, time(nullptr) + 120, 3, L"guest@b.cd", &inv, &one), TVE_OK);
  EXPECT_EQ(trvIsObjectHandle(inv), TVH_GUID);
  TrelvoShareKey wrong = one, got{};
  wrong.key[0] ^= 1;
  EXPECT_EQ(trvShareInvitationAccept(s, inv, &wrong, &got), TVE_ACCESS_DENIED);
  EXPECT_EQ(trvFree(s), TVE_OK);
}

TEST_F(Client, ServerAccountAndShareHandlesAreDescribedByTheirGuids) {
  TrelvoServer* s = Open(L"computer-a");
  CRecorder rec;
  TrelvoGUID* account = nullptr;
  TrelvoAccount* a = NewAccount(s, L"named@b.cd", &rec, &account);
  ASSERT_NE(a, nullptr);
  TrelvoShareKey key = SampleKey();
  TrelvoGUID* share = nullptr;
  ASSERT_EQ(trvAccountShareCreate(a, L"Named", L"", TVT_SYNCFULL, 1, -1, &key, &share), TVE_OK);
  TrelvoShare* sh = nullptr;
  ASSERT_EQ(trvShareOpen(s, account, share, &key, nullptr, nullptr, &sh), TVE_OK);
  const std::string accountText = N(trvGUIDStringGet(account));
  ASSERT_EQ(accountText.size(), 36u);
  EXPECT_EQ(N(trvGetText(int(intptr_t(a)))), "[Account:" + accountText + "]");
  EXPECT_EQ(N(trvGetText(int(intptr_t(sh)))), "[Share..:" + N(trvGUIDStringGet(share)) + "]");
  // The device GUID is the hash of the device id.
  EXPECT_EQ(N(trvGetText(int(intptr_t(s)))),
            "[Server.:" + N(trvGUIDStringGet(trvHashStringToGuid(L"computer-a"))) + "]");
  EXPECT_EQ(trvFree(s), TVE_OK);
}

// The server's invitation folder is a plain file: no invitation can be kept there.
TEST_F(Client, AnInvitationTheServerCannotKeepIsAFailureWithNoGuidAndAZeroKey) {
  CRecorder rec, shares;
  const COwned o = OwnShare(L"Kept", TVT_SYNCFULL, &rec, &shares);
  std::string invites;
  for (const auto& e : std::filesystem::recursive_directory_iterator(m_xServer.Store()))
    if (e.is_directory() && e.path().filename() == "Invites") invites = e.path().string();
  ASSERT_FALSE(invites.empty());
  std::filesystem::remove_all(invites);
  std::ofstream(invites) << "not a folder";
  TrelvoGUID* inv = nullptr;
  TrelvoShareKey one;
  std::memset(one.key, 0x5A, sizeof one.key);
  EXPECT_EQ(trvShareInvitationCreate(o.opened, &o.key, -1, 3, L"guest@b.cd", &inv, &one), TVE_OTHER_ERROR);
  EXPECT_EQ(inv, nullptr);
  const TrelvoShareKey zero{};
  EXPECT_EQ(std::memcmp(one.key, zero.key, sizeof one.key), 0);
  EXPECT_EQ(trvFree(o.server), TVE_OK);
}

TEST_F(Client, ADeletedShareStopsReportingAndItsGettersGiveTheirRefusals) {
  CRecorder rec, shares;
  const COwned o = OwnShare(L"Gone", TVT_SYNCNEW, &rec, &shares);
  TrelvoServer* s = o.server;
  TrelvoAccount* a = o.owner;
  TrelvoGUID* share = o.share;
  TrelvoShare* sh = o.opened;
  ASSERT_NE(sh, nullptr);
  EXPECT_TRUE(shares.WaitFor("522:1"));
  EXPECT_EQ(trvShareTypeGet(sh), TVT_SYNCNEW);
  const size_t before = rec.Seen().size();
  ASSERT_EQ(trvAccountShareDelete(a, share), TVE_OK);
  // The share is told first that it stops reporting, then the account that it is gone.
  EXPECT_EQ(shares.Seen().back(), "522:0");
  ASSERT_GT(rec.Seen().size(), before);
  EXPECT_EQ(rec.Seen().back(), "262:");
  EXPECT_EQ(N(trvShareNameGet(sh)), "");
  EXPECT_EQ(trvShareDescriptionGet(sh), nullptr);
  EXPECT_EQ(trvShareTypeGet(sh), TVT_INVALID);
  EXPECT_EQ(trvShareExpiryGet(sh), time_t(-1));
  EXPECT_EQ(trvShareStateGet(sh), 0);
  EXPECT_EQ(trvFree(s), TVE_OK);
}

TEST_F(Client, TheSyncPathReadsTheSameOnThreadsAtOnceAndAFolderLongerThanANodeHoldsIsRefused) {
  commonlibs_test::TempFolder folders;
  const std::string a = folders.file("a");
  mkdir(a.c_str(), 0700);
  CRecorder rec, shares;
  const COwned o = OwnShare(L"Paths", TVT_SYNCFULL, &rec, &shares);
  ASSERT_NE(o.opened, nullptr);
  ASSERT_EQ(trvAccountShareNodeCreate(o.owner, o.share, L"computer-a", L"owner@b.cd"), TVE_OK);
  EXPECT_TRUE(rec.WaitFor("263:"));
  ASSERT_EQ(trvShareSyncStart(o.opened, a.c_str()), TVE_OK);
  EXPECT_TRUE(shares.WaitFor("523:1"));
  const char* first = trvShareSyncPathGet(o.opened);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(std::string(first), a);

  // A folder whose name takes more than the 255 bytes of a node's path.
  std::string deep = a;
  while (deep.size() <= 300) {
    deep += "/" + std::string(100, 'x');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  EXPECT_EQ(trvShareSyncStart(o.opened, deep.c_str()), TVE_INVALID_ARGUMENT);

  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const char* path = trvShareSyncPathGet(o.opened);
        if (!path || std::string(path) != a) ++wrong;
      }
    });
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(std::string(first), a);  // a text handed out earlier still reads the same
  EXPECT_EQ(trvShareSyncStop(o.opened), TVE_OK);
  EXPECT_TRUE(shares.WaitFor("523:0"));
  EXPECT_EQ(trvFree(o.server), TVE_OK);
}

TEST_F(Client, FreeingTheServerWithTwoOpenAccountsDropsTheirLastNotifications) {
  TrelvoServer* s = Open(L"computer-a");
  CRecorder first, second;
  TrelvoAccount* one = NewAccount(s, L"one@b.cd", &first);
  TrelvoAccount* two = NewAccount(s, L"two@b.cd", &second);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(first.Seen(), std::vector<std::string>{"265:1"});
  EXPECT_EQ(second.Seen(), std::vector<std::string>{"265:1"});
  EXPECT_EQ(trvFree(s), TVE_OK);
  // The accounts left with their server: their handles are refused.
  EXPECT_EQ(trvAccountServerGet(one), nullptr);
  EXPECT_EQ(N(trvAccountEMailGet(two)), "");
  const size_t a = first.Seen().size(), b = second.Seen().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(first.Seen().size(), a);
  EXPECT_EQ(second.Seen().size(), b);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(trvIsObjectHandle(s), TVH_SERVER);
}

TEST_F(Client, FreeingOneServerLeavesTheServerMessagesOfAnotherArriving) {
  TrelvoServer* first = Open(L"computer-a");
  TrelvoServer* second = Open(L"computer-c");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(trvFree(first), TVE_OK);
  CRecorder rec;
  TrelvoAccount* a = NewAccount(second, L"third@b.cd", &rec);
  ASSERT_NE(a, nullptr);
  TrelvoShareKey key = SampleKey();
  TrelvoGUID* share = nullptr;
  ASSERT_EQ(trvAccountShareCreate(a, L"Docs", L"", TVT_SYNCFULL, 1, -1, &key, &share), TVE_OK);
  ASSERT_EQ(trvAccountShareNodeCreate(a, share, L"computer-c", L"third@b.cd"), TVE_OK);
  // The node message is pushed by the server and reaches the account through the engine's report.
  EXPECT_TRUE(rec.WaitFor("263:"));
  EXPECT_EQ(trvFree(second), TVE_OK);
}

// In each round, changes the text again inside the round's first text notification; notes the text of
// every notification.
struct CChangeInside {
  static void Share(void* self, TrelvoShare* share, TrelvoShareNotificationCode code, const void* data) {
    if (code == TVS_DESCRIPTION_CHANGED) static_cast<CChangeInside*>(self)->On(share, nullptr, data);
  }
  static void Account(void* self, TrelvoAccount* account, TrelvoAccountNotificationCode code, const void* data) {
    if (code == TVA_EMAIL_CHANGED) static_cast<CChangeInside*>(self)->On(nullptr, account, data);
  }
  // The text the next round's first notification sets; empty: none.
  void Round(const std::wstring& again) {
    std::lock_guard<std::mutex> g(m_xMutex);
    m_sAgain = again;
  }
  void On(TrelvoShare* share, TrelvoAccount* account, const void* data) {
    std::wstring again;
    {
      std::lock_guard<std::mutex> g(m_xMutex);
      again.swap(m_sAgain);
    }
    if (!again.empty()) {
      const TrelvoError e =
          share ? trvShareDescriptionSet(share, again.c_str()) : trvAccountEMailSet(account, again.c_str());
      std::lock_guard<std::mutex> g(m_xMutex);
      m_vInside.push_back(e);
    }
    std::lock_guard<std::mutex> g(m_xMutex);
    m_vSeen.push_back(N(static_cast<const wchar_t*>(data)));
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> g(m_xMutex);
    return m_vSeen;
  }
  std::vector<TrelvoError> Inside() {
    std::lock_guard<std::mutex> g(m_xMutex);
    return m_vInside;
  }
  bool WaitFor(size_t n) {
    return WaitUntil([&] { return Seen().size() >= n; }, std::chrono::seconds(10), std::chrono::milliseconds(10));
  }
  // Rounds of a change answered by another inside its notification, then one change alone: every text is
  // notified once, in the order set, and no older text comes back. Set sets the text of the first change.
  template <typename S>
  void Check(const std::string& first, const std::string& again, S set) {
    constexpr int kRounds = 6;
    std::vector<std::string> expected;
    for (int r = 0; r < kRounds; ++r) {
      const std::string a = first + std::to_string(r), b = again + std::to_string(r);
      Round(std::wstring(b.begin(), b.end()));
      ASSERT_EQ(set(std::wstring(a.begin(), a.end())), TVE_OK);
      expected.push_back(a);
      expected.push_back(b);
      ASSERT_TRUE(WaitFor(expected.size())) << r;
    }
    // A stale text notified late shows before the last one.
    ASSERT_EQ(set(L"last"), TVE_OK);
    expected.push_back("last");
    ASSERT_TRUE(WaitFor(expected.size()));
    EXPECT_EQ(Seen(), expected);
    EXPECT_EQ(Inside(), std::vector<TrelvoError>(kRounds, TVE_OK));
  }
  std::mutex m_xMutex;
  std::wstring m_sAgain;
  std::vector<TrelvoError> m_vInside;
  std::vector<std::string> m_vSeen;
};

TEST_F(Client, ATextNotificationKeepsItsTextWhenTheTextChangesAgainDuringTheCallback) {
  TrelvoServer* s = Open(L"computer-a");
  CChangeInside names;
  TrelvoGUID* account = nullptr;
  ASSERT_EQ(trvServerAccountCreate(s, L"owner@b.cd", L"secret-1", &account), TVE_OK);
  TrelvoAccount* a = nullptr;
  ASSERT_EQ(trvAccountOpen(s, account, L"secret-1", &CChangeInside::Account, &names, &a), TVE_OK);
  names.Check("new@b.cd", "newer@b.cd", [&](const std::wstring& t) { return trvAccountEMailSet(a, t.c_str()); });

  CChangeInside texts;
  TrelvoShareKey key = SampleKey();
  TrelvoGUID* share = nullptr;
  ASSERT_EQ(trvAccountShareCreate(a, L"Texts", L"", TVT_SYNCFULL, 1, -1, &key, &share), TVE_OK);
  TrelvoShare* sh = nullptr;
  ASSERT_EQ(trvShareOpen(s, account, share, &key, &CChangeInside::Share, &texts, &sh), TVE_OK);
  texts.Check("first", "second", [&](const std::wstring& t) { return trvShareDescriptionSet(sh, t.c_str()); });
  EXPECT_EQ(trvFree(s), TVE_OK);
}

// ---- two computers

namespace {
std::string ReadFile(const std::string& name) { return folderlisting::ReadBytes(name); }

void WriteFile(const std::string& name, const std::string& bytes) {
  std::ofstream f(name, std::ios::binary);
  f << bytes;
}

bool Exists(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

using folderlisting::Files;
using folderlisting::Listing;

// Whether what holds comes true within the bound of real time (polls of 100 ms unless given, shorter
// for a state that passes quickly; the bound only ends a failing test).
template <typename F>
bool Eventually(F holds, std::chrono::milliseconds bound = std::chrono::seconds(60),
                std::chrono::microseconds poll = std::chrono::milliseconds(100)) {
  return WaitUntil(holds, bound, poll);
}

using folderlisting::Content;

// Tells the first computer a step is done: one write, on a line of its own, as the library's trace
// lines share the output.
void Say(const std::string& line) { std::cout << "\n" + line + "\n" << std::flush; }
}  // namespace

// Run only as the second computer's process of the tests below. Its peer file
// names the server, the share, the invitation and the folder; "first" or
// "again" (a restarted computer, whose account and membership exist); then a
// script, one step a line, run once the share started:
//   arrives NAME HEX   the first file reaches the folder, with its notifications
//   write NAME HEX     writes a file into the folder      -> "wrote NAME"
//   remove NAME        deletes a file of the folder       -> "removed NAME"
//   stop / start       stops or starts the share          -> "stopped" / "started"
//   path               the share's sync path on the server -> "path PATH"
//   await WORD         waits for a line WORD on its input
//   mkdir NAME / move FROM TO / erase NAME   makes a folder, renames, removes a tree -> "did NAME"
//   say WORD           -> "WORD"
//   progress NAME DIR  once the file's transfer in the direction (0 download, 1 upload) ended
//                      here -> "progress NAME P", P the position of its first progress (-1: none)
TEST(SecondComputer, AcceptsTheInvitationAndStartsTheShare) {
  const char* file = getenv("TRV_PEER_FILE");
  if (!file) GTEST_SKIP() << "runs as the second computer of a two-computer test";
  std::istringstream in(ReadFile(file));
  std::string address, owner, share, invitation, oneTime, shareKey, folder, run;
  in >> address >> owner >> share >> invitation >> oneTime >> shareKey >> folder >> run;
  const bool again = run == "again";
  ASSERT_EQ(trvAPIInitialize(), TVE_OK);
  TrelvoServer* s = nullptr;
  ASSERT_EQ(trvServerOpen(W(address).c_str(), 0, L"computer-b", &s), TVE_OK);
  CRecorder rec, shares;
  TrelvoGUID* g = nullptr;
  ASSERT_EQ(trvServerAccountCreate(s, L"guest@b.cd", L"guest-pw", &g), again ? TVE_EXISTS : TVE_OK);
  TrelvoAccount* a = nullptr;
  ASSERT_EQ(trvAccountOpen(s, g, L"guest-pw", &CRecorder::Account, &rec, &a), TVE_OK);
  TrelvoShareKey got = KeyFromHex(shareKey);
  if (!again) {
    TrelvoGUID* inv = nullptr;
    ASSERT_EQ(trvGUIDCreate(W(invitation).c_str(), &inv), TVE_OK);
    const TrelvoShareKey key = KeyFromHex(oneTime);
    got = {};
    ASSERT_EQ(trvShareInvitationAccept(s, inv, &key, &got), TVE_OK);
    EXPECT_EQ(Hex(got), shareKey);
  }
  TrelvoGUID *ownerGuid = nullptr, *shareGuid = nullptr;
  ASSERT_EQ(trvGUIDCreate(W(owner).c_str(), &ownerGuid), TVE_OK);
  ASSERT_EQ(trvGUIDCreate(W(share).c_str(), &shareGuid), TVE_OK);
  TrelvoShare* sh = nullptr;
  ASSERT_EQ(trvShareOpen(s, ownerGuid, shareGuid, &got, &CRecorder::Share, &shares, &sh), TVE_OK);
  EXPECT_TRUE(shares.WaitFor("522:1"));
  if (!again) {
    // The pushed node of a share of another account comes under this computer's only account.
    EXPECT_TRUE(rec.WaitFor("261:"));
    EXPECT_EQ(shares.Seen().front(), "522:1");
  }
  EXPECT_EQ(N(trvShareNameGet(sh)), "Photos");
  // Only the owner's account changes the share.
  EXPECT_EQ(trvShareDescriptionSet(sh, L"not mine"), TVE_ACCESS_DENIED);
  EXPECT_EQ(trvShareSyncStart(sh, folder.c_str()), TVE_OK);
  EXPECT_TRUE(shares.WaitFor("523:1"));
  EXPECT_EQ(std::string(trvShareSyncPathGet(sh) ? trvShareSyncPathGet(sh) : ""), folder);
  Say("share started");
  bool running = true;
  size_t starts = 1, stops = 0;
  for (std::string step; std::getline(in, step);) {
    std::istringstream words(step);
    std::string verb, name, hex;
    words >> verb >> name >> hex;
    if (verb == "arrives") {
      // The other computer's file reaches this folder with its bytes; the wait is bounded.
      const std::string path = folder + "/" + name, want = FromHex(hex);
      EXPECT_TRUE(Eventually([&] { return ReadFile(path) == want; }, std::chrono::minutes(3))) << path;
      // The share reports the file's download with its size, and the totals reach it.
      const std::string size = std::to_string(want.size());
      EXPECT_TRUE(shares.WaitFor("517:0," + size + "/" + size));
      EXPECT_TRUE(InOrder(shares.Seen(), {"516:", "519:" + name + ",0," + size, "521:" + name + ",0," + size,
                                          "517:0," + size + "/" + size}));
    } else if (verb == "write") {
      WriteFile(folder + "/" + name, FromHex(hex));
      Say("wrote " + name);
    } else if (verb == "remove") {
      EXPECT_EQ(unlink((folder + "/" + name).c_str()), 0) << name;
      Say("removed " + name);
    } else if (verb == "stop") {
      EXPECT_EQ(trvShareSyncStop(sh), TVE_OK);
      EXPECT_TRUE(shares.WaitFor("523:0", ++stops));
      // Reported stopped by its stop alone.
      EXPECT_EQ(shares.Count("523:0"), stops);
      running = false;
      Say("stopped");
    } else if (verb == "start") {
      EXPECT_EQ(trvShareSyncStart(sh, folder.c_str()), TVE_OK);
      EXPECT_TRUE(shares.WaitFor("523:1", ++starts));
      running = true;
      Say("started");
    } else if (verb == "path") {
      // The server has the path once the new session has set its node up again.
      std::string path;
      Eventually([&] {
        const char* onServer = trvShareSyncPathGet(sh);
        path = onServer ? onServer : "";
        return !path.empty();
      });
      Say("path " + path);
    } else if (verb == "progress") {
      const std::string transfer = name + "," + hex + ",";
      const auto ended = [&] {
        for (const std::string& seen : shares.Seen())
          if (seen.rfind("521:" + transfer, 0) == 0) return true;
        return false;
      };
      EXPECT_TRUE(Eventually(ended, std::chrono::minutes(3))) << name;
      std::string position = "-1";
      for (const std::string& seen : shares.Seen())
        if (seen.rfind("520:" + transfer, 0) == 0) {
          position = seen.substr(seen.rfind(',') + 1);
          break;
        }
      Say("progress " + name + " " + position);
    } else if (verb == "mkdir") {
      EXPECT_EQ(mkdir((folder + "/" + name).c_str(), 0755), 0) << name;
      Say("did " + name);
    } else if (verb == "move") {
      EXPECT_EQ(rename((folder + "/" + name).c_str(), (folder + "/" + hex).c_str()), 0) << name;
      Say("did " + name);
    } else if (verb == "erase") {
      std::error_code ec;
      std::filesystem::remove_all(folder + "/" + name, ec);
      EXPECT_FALSE(ec) << name;
      Say("did " + name);
    } else if (verb == "say") {
      Say(name);
    } else if (verb == "log") {
      // The library's log goes to files in that folder.
      EXPECT_EQ(trvSetLogLevel(1, W(name).c_str()), TVE_OK);
    } else if (verb == "await") {
      std::string line;
      while (std::getline(std::cin, line) && line != name) {
      }
      EXPECT_EQ(line, name);
    } else if (!verb.empty()) {
      ADD_FAILURE() << "unknown step " << step;
    }
  }
  if (running) {
    // Rules do not change while the share runs on this computer.
    EXPECT_EQ(trvShareSetRule(sh, 0, L"*.tmp"), TVE_ACCESS_DENIED);
    EXPECT_EQ(trvShareSyncStop(sh), TVE_OK);
    EXPECT_TRUE(shares.WaitFor("523:0", stops + 1));
    EXPECT_EQ(shares.Count("523:0"), stops + 1);
  }
  EXPECT_EQ(trvFree(s), TVE_OK);
  trvAPIFinalize();
}

void Client::Share(CPair& p) {
  mkdir(p.folders.file("a").c_str(), 0700);
  mkdir(p.folders.file("b").c_str(), 0700);
  p.o = OwnShare(L"Photos", TVT_SYNCFULL, &p.rec, &p.shares);
  ASSERT_NE(p.o.opened, nullptr);
  EXPECT_EQ(trvShareSyncStart(p.o.opened, p.folders.file("missing").c_str()), TVE_NOT_FOUND);
  // This computer joins its own share first.
  ASSERT_EQ(trvAccountShareNodeCreate(p.o.owner, p.o.share, L"computer-a", L"owner@b.cd"), TVE_OK);
  // The server pushes the new node back to this computer.
  EXPECT_TRUE(p.rec.WaitFor("263:"));
  EXPECT_EQ(trvShareSyncStart(p.o.opened, p.folders.file("a").c_str()), TVE_OK);
  EXPECT_TRUE(p.shares.WaitFor("523:1"));
  ASSERT_EQ(trvShareInvitationCreate(p.o.opened, &p.o.key, -1, 4294967295u, L"guest@b.cd", &p.invitation, &p.oneTime),
            TVE_OK);
}

void Client::StartSecond(CPair& p, const std::vector<std::string>& steps, bool again, bool slow,
                         const std::vector<std::string>& env, uid_t user) {
  {
    std::ofstream f(p.folders.file("peer.txt"));
    f << N(Address().c_str()) << "\n"
      << N(trvGUIDStringGet(p.o.account)) << "\n"
      << N(trvGUIDStringGet(p.o.share)) << "\n"
      << N(trvGUIDStringGet(p.invitation)) << "\n"
      << Hex(p.oneTime) << "\n"
      << Hex(p.o.key) << "\n"
      << p.folders.file("b") << "\n"
      << (again ? "again" : "first") << "\n";
    for (const std::string& step : steps) f << step << "\n";
  }
  // Read by the other user too (a test's share).
  if (user != uid_t(-1)) chmod(p.folders.file("peer.txt").c_str(), 0644);
  std::vector<std::string> all{"TRV_PEER_FILE=" + p.folders.file("peer.txt"),
                               "TRELVO_TRUST_ANCHOR=" + m_xServer.Anchor()};
  all.insert(all.end(), env.begin(), env.end());
  // The program by its path: another user may not follow this process's link.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  p.second = std::make_unique<CChild>(
      std::vector<std::string>{self, "--gtest_filter=SecondComputer.AcceptsTheInvitationAndStartsTheShare"}, all,
      slow ? 19 : 0, user);
}

bool Client::Until(CPair& p, const std::string& line, std::string* rest) {
  // A second computer that neither says the line nor ends is killed after a bounded wait, so the
  // read below ends.
  std::mutex m;
  std::condition_variable cv;
  bool said = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::minutes(5), [&] { return said; })) p.second->Signal();
  });
  bool found = false;
  for (std::string got; !found && p.second->Line(got);) {
    p.out += got + "\n";
    if (rest && got.compare(0, line.size(), line) == 0) {
      *rest = got.substr(line.size());
      found = true;
    }
    found = found || got == line;
  }
  {
    std::lock_guard<std::mutex> lock(m);
    said = true;
  }
  cv.notify_one();
  guard.join();
  return found;
}

void Client::EndSecond(CPair& p) {
  for (std::string got; p.second->Line(got);) p.out += got + "\n";
  EXPECT_EQ(p.second->Wait(), 0) << p.out;
  EXPECT_NE(p.out.find("[  PASSED  ] 1 test."), std::string::npos) << p.out;
}

void Client::EndShare(CPair& p) {
  EXPECT_EQ(trvShareSyncStop(p.o.opened), TVE_OK);
  EXPECT_TRUE(p.shares.WaitFor("523:0"));
  EXPECT_EQ(trvFree(p.o.server), TVE_OK);
}

// Two computers of one share, each a process of its own: this one owns the
// share and invites the second, which accepts and starts it too. A file named
// by carry is written into this computer's folder, before the second starts or
// once both run the share, and the second waits for it to arrive in its own folder.
void Client::TwoComputers(const std::string& carry, const std::string& bytes, bool whileBothRun) {
  CPair p;
  Share(p);
  if (!carry.empty() && !whileBothRun) WriteFile(p.A(carry), bytes);
  StartSecond(p, carry.empty() ? std::vector<std::string>{}
                               : std::vector<std::string>{"arrives " + carry + " " + HexOf(bytes)});
  if (Until(p, "share started") && !carry.empty() && whileBothRun) WriteFile(p.A(carry), bytes);
  EndSecond(p);
  if (!carry.empty()) {
    // This computer reported the file's upload, and its sync ended.
    const std::string size = std::to_string(bytes.size());
    EXPECT_TRUE(p.shares.WaitFor("518:"));
    EXPECT_TRUE(InOrder(p.shares.Seen(), {"516:", "519:" + carry + ",1," + size, "521:" + carry + ",1," + size,
                                          "517:1," + size + "/" + size, "518:"}));
    // The server holds the file: its upload's copy is gone.
    EXPECT_EQ(UploadCopies(), -1);
  }
  EndShare(p);
}

TEST_F(Client, ASecondComputerAcceptsAnInvitationAndBothStartTheShare) { TwoComputers("", ""); }

TEST_F(Client, AFileWrittenInOneComputersFolderArrivesWithItsBytesInTheOthers) {
  std::string bytes = "first line\n";
  for (int i = 0; i < 3000; ++i) bytes += char(i * 7 + 3);
  TwoComputers("hello.txt", bytes);
}

// The library's default staging folder is the computer's own: a second computer that runs as another user
// than the one who made the shared "TrelvoClient" of the temporary folder (root, mode 0755) receives the file.
TEST_F(Client, AComputerOfAnotherUserThanTheOwnerOfTheSharedTrelvoClientFolderReceivesTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the second computer as another user";
  constexpr uid_t kNobody = 65534;
  CPair p;
  Share(p);
  // The temporary folder as the system's is, and the folder another user made in it.
  ASSERT_EQ(chmod(m_xTemp.Path().c_str(), 01777), 0);
  ASSERT_EQ(mkdir((m_xTemp.Path() + "/TrelvoClient").c_str(), 0755), 0);
  ASSERT_EQ(chmod((m_xTemp.Path() + "/TrelvoClient").c_str(), 0755), 0);
  // What the other user reaches: its folder, its configuration folder and the script.
  ASSERT_EQ(chmod(p.folders.path().c_str(), 0711), 0);
  const std::string config = p.folders.file("b-config");
  ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
  for (const std::string& f : {p.folders.file("b"), config}) ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0) << f;
  std::string bytes = "staged in the other user's own folder\n";
  for (int i = 0; i < 5000; ++i) bytes += char(i * 13 + 1);
  WriteFile(p.A("staged.bin"), bytes);
  StartSecond(p, {"arrives staged.bin " + HexOf(bytes)}, false, false,
              {"TRELVO_CONFIG_DIR=" + config, "TRELVO_TRUST_ANCHOR=" + ReadFile(m_xServer.Anchor()), kPassphrase},
              kNobody);
  EndSecond(p);
  // Each user's store lies in a folder of that user's own, and the shared one stays as it was.
  struct stat st {};
  ASSERT_EQ(lstat((m_xTemp.Path() + "/trelvo-65534").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(m_xTemp.Path() + "/TrelvoClient"));
  EndShare(p);
}

// TCP connections to the server that never start their handshake, held open while they live.
class CIdleConnections {
 public:
  CIdleConnections(int port, int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) continue;
      if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
        m_vSockets.push_back(s);
      else
        close(s);
    }
  }
  ~CIdleConnections() {
    for (const int s : m_vSockets) close(s);
  }
  size_t Count() const { return m_vSockets.size(); }

 private:
  std::vector<int> m_vSockets;
};

TEST_F(Client, AHundredIdleConnectionsDoNotKeepTwoComputersFromLoggingInAndSyncing) {
  CIdleConnections idle(m_xServer.Port(), 100);
  ASSERT_EQ(idle.Count(), 100u);
  TwoComputers("idle.txt", Content("past the idle connections", 3000));
}

TEST_F(Client, AFileWrittenWhileBothComputersRunTheShareArrivesInTheOthersFolder) {
  TwoComputers("later.bin", std::string(5000, '\x5a') + "end", true);
}

TEST_F(Client, AFileChangedAndAFileWrittenInTheSecondComputersFolderReachTheFirstsWithTheirBytes) {
  CPair p;
  Share(p);
  const std::string first = Content("from a", 4000), changed = Content("changed in b", 6100),
                    added = Content("written in b", 2500);
  WriteFile(p.A("shared.txt"), first);
  StartSecond(p, {"await edit", "write shared.txt " + HexOf(changed), "write added.bin " + HexOf(added), "await end"});
  ASSERT_TRUE(Until(p, "share started")) << p.out;
  EXPECT_TRUE(Eventually([&] { return ReadFile(p.B("shared.txt")) == first; })) << Listing(p.B(""));
  p.second->Send("edit");
  EXPECT_TRUE(Until(p, "wrote added.bin")) << p.out;
  const std::string want = Listing({{"shared.txt", changed}, {"added.bin", added}});
  EXPECT_TRUE(Eventually([&] { return Listing(p.A("")) == want; }));
  EXPECT_EQ(Listing(p.A("")), want);
  EXPECT_EQ(Listing(p.B("")), want);
  p.second->Send("end");
  EndSecond(p);
  EndShare(p);
}

TEST_F(Client, AFileDeletedInTheFirstComputersFolderIsDeletedInTheSecondsAndNoOtherFileIs) {
  CPair p;
  Share(p);
  const std::string kept = Content("kept", 3000), gone = Content("gone", 3500), after = Content("after", 1200);
  WriteFile(p.A("kept.txt"), kept);
  WriteFile(p.A("gone.txt"), gone);
  StartSecond(p, {"await end"});
  ASSERT_TRUE(Until(p, "share started")) << p.out;
  // Both files whole: a restore's temporary copy may stand beside them for a moment.
  EXPECT_TRUE(Eventually([&] { return Listing(p.B("")) == Listing(p.A("")); })) << Listing(p.B(""));
  ASSERT_EQ(Listing(p.B("")), Listing(p.A("")));
  ASSERT_EQ(unlink(p.A("gone.txt").c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return !Exists(p.B("gone.txt")); })) << Listing(p.B(""));
  // A file written after the deletion arrives after it: by then any other loss would show.
  WriteFile(p.A("after.txt"), after);
  EXPECT_TRUE(Eventually([&] { return Exists(p.B("after.txt")); })) << Listing(p.B(""));
  const std::string want = Listing({{"kept.txt", kept}, {"after.txt", after}});
  EXPECT_EQ(Listing(p.A("")), want);
  EXPECT_EQ(Listing(p.B("")), want);
  p.second->Send("end");
  EndSecond(p);
  EndShare(p);
}

// The first computer's rules decide which of its files the second gets: rules change only while the
// share is stopped here, a file they leave out stays here while the others travel, and once they are
// cleared the next scan sends it too.
TEST_F(Client, FilesThatTheFirstComputersRulesLeaveOutReachTheSecondOnlyOnceTheRulesAreCleared) {
  CPair p;
  Share(p);
  EXPECT_EQ(trvShareSetRule(p.o.opened, 0, L"- *.tmp"), TVE_ACCESS_DENIED);
  EXPECT_EQ(trvShareSetExtensionRule(p.o.opened, L"bak"), TVE_ACCESS_DENIED);
  EXPECT_EQ(trvShareClearAllRules(p.o.opened), TVE_ACCESS_DENIED);
  ASSERT_EQ(trvShareSyncStop(p.o.opened), TVE_OK);
  ASSERT_TRUE(p.shares.WaitFor("523:0"));
  const struct {
    const wchar_t* rule;
    TrelvoError result;
  } rules[] = {
      {L"- *.tmp", TVE_OK},     {L"X *.doc", TVE_INVALID_ARGUMENT}, {L"+", TVE_INVALID_ARGUMENT},
      {L"# a comment", TVE_OK}, {L"e *\\drafts\\*", TVE_OK},        {L"i *.txt // kept", TVE_OK},
  };
  for (const auto& r : rules) EXPECT_EQ(trvShareSetRule(p.o.opened, 0, r.rule), r.result) << N(r.rule);
  EXPECT_EQ(trvShareSetExtensionRule(p.o.opened, L"bak, log"), TVE_OK);
  const std::map<std::string, std::string> sent = {{"keep.txt", Content("kept", 2100)}},
                                           held = {{"skip.tmp", Content("temporary", 1700)},
                                                   {"old.bak", Content("backup", 1300)},
                                                   {"run.log", Content("log", 900)}};
  for (const auto& f : sent) WriteFile(p.A(f.first), f.second);
  for (const auto& f : held) WriteFile(p.A(f.first), f.second);
  ASSERT_EQ(trvShareSyncStart(p.o.opened, p.folders.file("a").c_str()), TVE_OK);
  ASSERT_TRUE(p.shares.WaitFor("523:1", 2));
  StartSecond(p, {"await end"});
  ASSERT_TRUE(Until(p, "share started")) << p.out;
  EXPECT_TRUE(Eventually([&] { return Listing(p.B("")) == Listing(sent); })) << Listing(p.B(""));
  // A file written now travels after the held ones would have: by then they would show.
  const std::string later = Content("later", 1500);
  WriteFile(p.A("later.txt"), later);
  EXPECT_TRUE(Eventually([&] { return Exists(p.B("later.txt")); })) << Listing(p.B(""));
  std::map<std::string, std::string> reached = sent;
  reached["later.txt"] = later;
  EXPECT_EQ(Listing(p.B("")), Listing(reached));
  ASSERT_EQ(trvShareSyncStop(p.o.opened), TVE_OK);
  ASSERT_TRUE(p.shares.WaitFor("523:0", 2));
  EXPECT_EQ(trvShareClearAllRules(p.o.opened), TVE_OK);
  ASSERT_EQ(trvShareSyncStart(p.o.opened, p.folders.file("a").c_str()), TVE_OK);
  ASSERT_TRUE(p.shares.WaitFor("523:1", 3));
  for (const auto& f : held) reached.insert(f);
  EXPECT_TRUE(Eventually([&] { return Listing(p.B("")) == Listing(reached); })) << Listing(p.B(""));
  EXPECT_EQ(Listing(p.A("")), Listing(reached));
  p.second->Send("end");
  EndSecond(p);
  EndShare(p);
}

// A share that has no node on this computer has no filter to take rules.
TEST_F(Client, RulesOfAShareThatIsNotOnThisComputerFindNoNode) {
  CRecorder rec, shares;
  COwned o = OwnShare(L"Elsewhere", TVT_SYNCFULL, &rec, &shares);
  ASSERT_NE(o.opened, nullptr);
  EXPECT_EQ(trvShareSetRule(o.opened, 0, L"- *.tmp"), TVE_NOT_FOUND);
  EXPECT_EQ(trvShareSetExtensionRule(o.opened, L"bak"), TVE_NOT_FOUND);
  EXPECT_EQ(trvShareClearAllRules(o.opened), TVE_NOT_FOUND);
  EXPECT_EQ(trvFree(o.server), TVE_OK);
}

using folderlisting::IsCollisionCopyOf;

TEST(CollisionCopy, IsNamedByItsStemTheTimeOfTheRenameAndItsExtension) {
  EXPECT_TRUE(IsCollisionCopyOf("notes_[collision 15-Sept-2012_14.07.07].txt", "notes", ".txt"));
  EXPECT_TRUE(IsCollisionCopyOf("notes_[collision 01-May-2027_00.00.59].txt", "notes", ".txt"));
  EXPECT_FALSE(IsCollisionCopyOf("notes.txt", "notes", ".txt"));
  EXPECT_FALSE(IsCollisionCopyOf("notes_[collision 15-Sep-2012_14.07.07].txt", "notes", ".txt"));
  EXPECT_FALSE(IsCollisionCopyOf("notes_[collision first].txt", "notes", ".txt"));
  EXPECT_FALSE(IsCollisionCopyOf("notes.txt_[collision 15-Sept-2012_14.07.07]", "notes", ".txt"));
}

// The second computer changes a file while its share is stopped, after the
// first computer's change of it reached the server: the second's change lost,
// so its folder keeps it as the collision copy and takes the winner's bytes.
TEST_F(Client, ConcurrentChangesOfOneFileLeaveTheLosersBytesInACollisionCopyInTheFolderThatLost) {
  CPair p;
  Share(p);
  const std::string first = Content("first", 3000), winner = Content("a's change", 3700),
                    loser = Content("b's change", 4300);
  WriteFile(p.A("notes.txt"), first);
  StartSecond(p, {"await stop", "stop", "await go", "write notes.txt " + HexOf(loser), "start", "await end"});
  ASSERT_TRUE(Until(p, "share started")) << p.out;
  ASSERT_TRUE(Eventually([&] { return ReadFile(p.B("notes.txt")) == first; })) << Listing(p.B(""));
  p.second->Send("stop");
  ASSERT_TRUE(Until(p, "stopped")) << p.out;
  WriteFile(p.A("notes.txt"), winner);
  // The first computer's change is on the server before the second's is made.
  ASSERT_TRUE(p.shares.WaitFor("521:notes.txt,1," + std::to_string(winner.size()))) << Listing(p.A(""));
  p.second->Send("go");
  ASSERT_TRUE(Until(p, "started")) << p.out;
  const auto copyIn = [&](const std::string& folder) {
    for (const auto& [name, bytes] : Files(folder))
      if (IsCollisionCopyOf(name, "notes", ".txt") && bytes == loser) return name;
    return std::string();
  };
  EXPECT_TRUE(Eventually([&] { return !copyIn(p.B("")).empty() && ReadFile(p.B("notes.txt")) == winner; }))
      << Listing(p.B(""));
  // The copy is a file of the share too: it reaches the other folder, and nothing else changes.
  const std::string copy = copyIn(p.B(""));
  const std::string want = Listing({{"notes.txt", winner}, {copy, loser}});
  EXPECT_TRUE(Eventually([&] { return Listing(p.A("")) == want; })) << Listing(p.A(""));
  EXPECT_EQ(Listing(p.A("")), want);
  EXPECT_EQ(Listing(p.B("")), want);
  p.second->Send("end");
  EndSecond(p);
  EndShare(p);
}

// Files of several transfers each, so that a kill falls while they travel.
std::map<std::string, std::string> SomeFiles(const std::string& prefix, int count) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i)
    files[prefix + std::to_string(i) + ".bin"] = Content(prefix + " " + std::to_string(i), size_t(120000 + i * 977));
  return files;
}

// Whether the folder holds every wanted file's bytes and nothing else but
// collision copies: a wanted file whose change lost a collision has its bytes in
// a collision copy, and its name holds an earlier version; a copy holds either.
bool IsWantedWithCollisionCopies(const std::map<std::string, std::string>& files,
                                 const std::map<std::string, std::string>& want,
                                 const std::map<std::string, std::string>& earlier) {
  const auto copyOf = [](const std::string& copy, const std::string& name) {
    const size_t dot = name.rfind('.');
    return IsCollisionCopyOf(copy, name.substr(0, dot), name.substr(dot));
  };
  const auto at = [](const std::map<std::string, std::string>& m, const std::string& name) {
    const auto it = m.find(name);
    return it == m.end() ? std::string("\x01(none)") : it->second;
  };
  for (const auto& [name, bytes] : want) {
    if (at(files, name) == bytes) continue;
    bool kept = false;
    for (const auto& [copy, held] : files) kept = kept || (copyOf(copy, name) && held == bytes);
    if (!kept || at(files, name) != at(earlier, name)) return false;
  }
  for (const auto& [name, bytes] : files) {
    if (want.count(name)) continue;
    bool copy = false;
    for (const auto& [was, wanted] : want)
      copy = copy || (copyOf(name, was) && (bytes == wanted || bytes == at(earlier, was)));
    if (!copy) return false;
  }
  return true;
}

TEST(CollisionCopy, AFolderWithTheWantedFilesAndCopiesOfTheirVersionsIsConverged) {
  const std::map<std::string, std::string> earlier{{"a.txt", "1"}, {"b.txt", "b"}};
  const std::map<std::string, std::string> want{{"a.txt", "2"}, {"b.txt", "b"}, {"c.txt", "c"}};
  const std::string copy = "a_[collision 15-Sept-2012_14.07.07].txt";
  const std::map<std::string, std::string> exact{{"a.txt", "2"}, {"b.txt", "b"}, {"c.txt", "c"}};
  EXPECT_TRUE(IsWantedWithCollisionCopies(exact, want, earlier));
  auto lostEarlier = exact;
  lostEarlier[copy] = "1";
  EXPECT_TRUE(IsWantedWithCollisionCopies(lostEarlier, want, earlier));
  auto lostWanted = exact;
  lostWanted["a.txt"] = "1";
  lostWanted[copy] = "2";
  EXPECT_TRUE(IsWantedWithCollisionCopies(lostWanted, want, earlier));
  auto gone = exact;
  gone.erase("c.txt");
  EXPECT_FALSE(IsWantedWithCollisionCopies(gone, want, earlier));
  auto old = exact;
  old["a.txt"] = "1";
  EXPECT_FALSE(IsWantedWithCollisionCopies(old, want, earlier));
  auto stray = exact;
  stray["d.txt"] = "d";
  EXPECT_FALSE(IsWantedWithCollisionCopies(stray, want, earlier));
  auto otherBytes = exact;
  otherBytes[copy] = "x";
  EXPECT_FALSE(IsWantedWithCollisionCopies(otherBytes, want, earlier));
}

// The second computer's process is killed while files travel to it and
// started again on its store; changes made on both sides while it was down
// reach the other, and both folders end with the same files.
TEST_F(Client, ASecondComputerKilledMidSyncAndStartedAgainEndsWithTheFirstsFilesAndGivesItsOwn) {
  CPair p;
  Share(p);
  const std::map<std::string, std::string> earlier = SomeFiles("early", 6);
  std::map<std::string, std::string> want = earlier;
  for (const auto& [name, bytes] : want) WriteFile(p.A(name), bytes);
  StartSecond(p, {"await end"});
  ASSERT_TRUE(Until(p, "share started")) << p.out;
  ASSERT_TRUE(Eventually([&] { return !Files(p.B("")).empty(); })) << Listing(p.B(""));
  p.second->Kill();
  // While it is down: a file changed and one added here, one added in its folder.
  want["early0.bin"] = Content("changed while b was down", 5000);
  want["later.txt"] = Content("written while b was down", 2000);
  want["offline.txt"] = Content("written in b while it was down", 3000);
  WriteFile(p.A("early0.bin"), want["early0.bin"]);
  WriteFile(p.A("later.txt"), want["later.txt"]);
  WriteFile(p.B("offline.txt"), want["offline.txt"]);
  StartSecond(p, {"await end"}, true);
  ASSERT_TRUE(Until(p, "share started")) << p.out;
  // A file that reached the second just before the kill, and was not recorded there yet, is a new
  // local version after the restart: when the first changed it meanwhile, the two versions
  // collide and the one that lost stays as a collision copy. Nothing else may differ.
  const auto converged = [&] {
    const std::map<std::string, std::string> a = Files(p.A(""));
    return a == Files(p.B("")) && IsWantedWithCollisionCopies(a, want, earlier);
  };
  EXPECT_TRUE(Eventually(converged)) << "a:\n" << Listing(p.A("")) << "b:\n" << Listing(p.B(""));
  EXPECT_EQ(Listing(p.A("")), Listing(p.B("")));
  EXPECT_TRUE(IsWantedWithCollisionCopies(Files(p.B("")), want, earlier)) << Listing(p.B(""));
  p.second->Send("end");
  EndSecond(p);
  if (HasFailure()) ADD_FAILURE() << "the second computer's log:\n" << p.out;
  EndShare(p);
}

// The server is killed while files travel between the two computers and
// started again on its store and port: both computers reconnect on their own,
// go on and end with the same files, and no file either folder held before the
// kill is lost. The new sessions start the shares again on the server, with
// their folders, so that files written afterwards on either side arrive, and
// each computer's stop is the change that reports its share stopped.
TEST_F(Client, AfterTheServerIsKilledMidSyncAndStartedAgainBothComputersEndWithEveryFile) {
  CPair p;
  Share(p);
  std::map<std::string, std::string> want = SomeFiles("first", 4);
  for (const auto& [name, bytes] : want) WriteFile(p.A(name), bytes);
  const std::string back = Content("written in b after the restart", 2600);
  StartSecond(p, {"await restarted", "path", "write back.txt " + HexOf(back), "await end"});
  ASSERT_TRUE(Until(p, "share started")) << p.out;
  for (const auto& [name, bytes] : SomeFiles("second", 3)) {
    want[name] = bytes;
    WriteFile(p.B(name), bytes);
  }
  // Mid-sync: a file has crossed and others have not yet.
  ASSERT_TRUE(Eventually([&] { return Files(p.A("")).size() + Files(p.B("")).size() > want.size(); }))
      << Listing(p.B(""));
  m_xServer.Kill();
  ASSERT_TRUE(m_xServer.Start()) << m_xServer.FirstLine();
  const std::string listing = Listing(want);
  EXPECT_TRUE(Eventually([&] { return Listing(p.A("")) == listing && Listing(p.B("")) == listing; }))
      << "a:\n"
      << Listing(p.A("")) << "b:\n"
      << Listing(p.B(""));
  EXPECT_EQ(Listing(p.A("")), listing);
  EXPECT_EQ(Listing(p.B("")), listing);
  // The server has both nodes started on their folders again, once each new
  // session has set its node up (files may sync before that).
  std::string mine;
  Eventually([&] {
    const char* got = trvShareSyncPathGet(p.o.opened);
    mine = got ? got : "";
    return !mine.empty();
  });
  EXPECT_EQ(mine, p.folders.file("a"));
  p.second->Send("restarted");
  std::string path;
  EXPECT_TRUE(Until(p, "path ", &path)) << p.out;
  EXPECT_EQ(path, p.folders.file("b"));
  // On the new sessions files written now reach the other computer, either way.
  EXPECT_TRUE(Until(p, "wrote back.txt")) << p.out;
  want["back.txt"] = back;
  want["after.txt"] = Content("written after the restart", 2200);
  WriteFile(p.A("after.txt"), want["after.txt"]);
  EXPECT_TRUE(Eventually([&] { return Listing(p.A("")) == Listing(want) && Listing(p.B("")) == Listing(want); }))
      << "a:\n"
      << Listing(p.A("")) << "b:\n"
      << Listing(p.B(""));
  p.second->Send("end");
  EndSecond(p);
  EndShare(p);
  EXPECT_EQ(p.shares.Count("523:0"), 1u);
}

namespace {
// The largest regular file below a folder whose name ends so: its name and length (-1: none).
std::pair<std::string, off_t> LargestFile(const std::string& folder, const std::string& ending = "") {
  std::pair<std::string, off_t> largest{"", -1};
  std::error_code e;
  for (const auto& f : std::filesystem::recursive_directory_iterator(folder, e)) {
    const std::string name = f.path().filename().string();
    if (f.is_regular_file(e) && name.size() >= ending.size() &&
        name.compare(name.size() - ending.size(), ending.size(), ending) == 0 && off_t(f.file_size(e)) > largest.second)
      largest = {name, off_t(f.file_size(e))};
  }
  return largest;
}

// The length of a client's partial download of an archive file: "NAME.TRFR" in the download
// folder of a client store (one per device and server) under the test's temporary folder; -1 while
// there is none.
off_t PartialDownload(const std::string& archive) {
  return treedigest::LargestMatch(ClientStores() + "/*/*/DOWNLOAD/*/" + archive + ".TRFR");
}
}  // namespace

// A large file travels between the computers, and the second computer's
// process is killed midway through its download from the server, or its
// upload to it, and started again: the receiver's partial archive file stays,
// the transfer goes on from that file's length instead of the start, and the
// file arrives whole.
void Client::KilledMidTransfer(bool upload) {
  CPair p;
  Share(p);
  // Content of this run alone, so that its archive file name is its own; large enough that the transfer
  // is still under way once the second computer has said its share started.
  const std::string bytes = Content((upload ? "up " : "down ") + std::to_string(m_xServer.Port()), size_t(64) << 20);
  const std::string size = std::to_string(bytes.size());
  std::pair<std::string, off_t> archive;
  if (upload) {
    WriteFile(p.B("large.bin"), bytes);
  } else {
    WriteFile(p.A("large.bin"), bytes);
    ASSERT_TRUE(Eventually([&] { return p.shares.Has("521:large.bin,1," + size); }));
    // The server's archive copy names the partial file.
    archive = LargestFile(m_xServer.Store());
    ASSERT_GT(archive.second, off_t(bytes.size())) << archive.first;
  }
  // The partial file: the second computer's of its download, or the server's of the upload.
  const auto partial = [&] {
    return upload ? LargestFile(m_xServer.Store(), ".TRFR").second : PartialDownload(archive.first);
  };
  const std::string target = upload ? p.A("large.bin") : p.B("large.bin");
  const auto whole = [&] {
    struct stat st;
    return stat(target.c_str(), &st) == 0 && size_t(st.st_size) == bytes.size() && ReadFile(target) == bytes;
  };
  const std::vector<std::string> script{std::string("progress large.bin ") + (upload ? "1" : "0"), "await end"};
  // The second computer moves the data at the lowest priority until it is killed, so that the polls
  // below see its transfer midway however loaded the machine is.
  StartSecond(p, script, false, true);
  ASSERT_TRUE(Until(p, "share started")) << p.out;
  // Midway: more than one data chunk has arrived, and not the whole file (the archive's length for a
  // download). A transfer that ended unseen ends the wait.
  const off_t chunk = 32728, end = upload ? off_t(bytes.size()) : archive.second;
  off_t seen = -1;
  bool ended = false;
  ASSERT_TRUE(Eventually(
      [&] {
        seen = partial();
        ended = seen < 0 && whole();
        return ended || (seen > chunk && seen < end);
      },
      std::chrono::minutes(3), std::chrono::milliseconds(1)))
      << seen;
  p.second->Kill();
  ASSERT_FALSE(ended) << "the transfer ended before it was seen midway";
  // A download's receiver is gone: its file keeps this length. The server may still write an
  // upload's data that was on its way: its file keeps at least this length.
  const off_t kept = partial();
  ASSERT_GT(kept, chunk);
  // The copy the upload goes on from stays.
  if (upload) {
    ASSERT_GT(UploadCopies(), off_t(bytes.size()));
  }
  StartSecond(p, script, true);
  ASSERT_TRUE(Until(p, "share started")) << p.out;
  EXPECT_TRUE(Eventually(whole)) << Listing(upload ? p.A("") : p.B(""));
  EXPECT_EQ(partial(), -1);
  // The resumed upload ended: its copy is gone.
  if (upload) {
    EXPECT_TRUE(Eventually([] { return UploadCopies() == -1; }));
  }
  // The first progress of the resumed transfer is at the kept length, as a position in the
  // file's bytes; one from the start would have its first at one chunk.
  const off_t physical = LargestFile(m_xServer.Store()).second;
  const auto position = [&](off_t length) {
    return (long long)(double(length) / double(physical) * double(bytes.size()) + 0.5);
  };
  p.second->Send("end");
  std::string first;
  ASSERT_TRUE(Until(p, "progress large.bin ", &first)) << p.out;
  if (upload) {
    EXPECT_GE(std::stoll(first), position(kept));
    EXPECT_LT(std::stoll(first), (long long)bytes.size());
  } else {
    EXPECT_EQ(std::stoll(first), position(kept));
  }
  EndSecond(p);
  EndShare(p);
}

TEST_F(Client, ADownloadKilledMidwayGoesOnFromItsPartialFileOnceTheComputerStartsAgain) { KilledMidTransfer(false); }

TEST_F(Client, AnUploadKilledMidwayGoesOnFromTheServersPartialFileOnceTheComputerStartsAgain) {
  KilledMidTransfer(true);
}

TEST(Readme, ShowsTheExampleProgramAsItIsBuilt) {
  const std::string readme = ReadFile(TRV_README), example = ReadFile(TRV_EXAMPLE_SOURCE);
  ASSERT_FALSE(example.empty());
  EXPECT_NE(readme.find("```cpp\n" + example + "```\n"), std::string::npos);
}

// ---- a user's road: a table of steps on both computers

namespace {

using treedigest::BySha256;
using treedigest::TreeBySha256;

// Each computer's library log in files of its own (this one's from now on, the second's from its script's
// first step), which must hold no assertion once both have ended, nor may the server's log; a failing run keeps
// them.
class CLogFolders {
 public:
  explicit CLogFolders(const CServerProcess& server) : m_sServerLogs(server.LogFolder()) {
    mkdir(m_xLogs.file("a").c_str(), 0700);
    mkdir(m_xLogs.file("b").c_str(), 0700);
    EXPECT_EQ(trvSetLogLevel(1, W(m_xLogs.file("a")).c_str()), TVE_OK);
  }
  ~CLogFolders() { trvSetLogLevel(1, nullptr); }
  std::string SecondsStep() const { return "log " + m_xLogs.file("b"); }
  // What a computer's log files hold so far.
  std::string Text(const char* who) const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(m_xLogs.file(who)))
      text += ReadFile(entry.path().string());
    return text;
  }
  // Fails with every assertion the three logs hold, named by what; after a failure keeps the logs as kept.
  void Check(const std::string& what, const std::string& kept) const {
    const std::pair<std::string, std::string> logs[] = {
        {"computer a", m_xLogs.file("a")}, {"computer b", m_xLogs.file("b")}, {"the server", m_sServerLogs}};
    for (const auto& [who, folder] : logs) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string log = ReadFile(entry.path().string());
        for (size_t at = log.find(kAssertion); at != std::string::npos; at = log.find(kAssertion, at + 1))
          ADD_FAILURE() << what << ", " << who << ": " << log.substr(at, log.find('\n', at) - at);
      }
    }
    if (!::testing::Test::HasFailure()) return;
    std::filesystem::remove_all(kept);
    std::filesystem::copy(m_xLogs.path(), kept, std::filesystem::copy_options::recursive);
    std::filesystem::copy(m_sServerLogs, kept + "/server", std::filesystem::copy_options::recursive);
    std::cout << what << ": the computers' and the server's logs are in " << kept << "\n";
  }

 private:
  static constexpr const char* kAssertion = "Assertion failure at line";  // what the library logs
  commonlibs_test::TempFolder m_xLogs;
  std::string m_sServerLogs;
};

std::string TempPath(const std::string& name) {
  return std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + name;
}

bool SeenStartingWith(CRecorder& rec, const std::string& prefix) {
  return Eventually([&] {
    for (const std::string& seen : rec.Seen())
      if (seen.rfind(prefix, 0) == 0) return true;
    return false;
  });
}

// A folder that is a small file system of its own (a tmpfs of the size given), where mounting is allowed;
// unmounted at its end, also after a failure (lazily where something still holds a file of it).
class CSmallFolder {
 public:
  CSmallFolder(const std::string& folder, const std::string& size) : m_sFolder(folder) {
    m_bMounted = std::system(("mount -t tmpfs -o size=" + size + " tmpfs '" + folder + "' 2>/dev/null").c_str()) == 0;
  }
  ~CSmallFolder() {
    if (m_bMounted && std::system(("umount '" + m_sFolder + "'").c_str()) != 0)
      std::system(("umount -l '" + m_sFolder + "'").c_str());
  }
  bool Mounted() const { return m_bMounted; }
  // Mounts it again with the options given.
  bool Remount(const std::string& options) const {
    return std::system(("mount -o " + options + " '" + m_sFolder + "'").c_str()) == 0;
  }
  const std::string& Folder() const { return m_sFolder; }

 private:
  std::string m_sFolder;
  bool m_bMounted = false;
};

// A receiving folder that cannot take a file, and then can again.
struct SUnwritable {
  const char* name;
  size_t size;
  const char* refuse;  // the remount that makes the folder refuse the file
  const char* reason;  // the system's reason in the receiving computer's log
  const char* allow;   // the remount that makes it take it again
};
// Full (a file larger than the folder's 2 MiB), then read-only; each leaves the folder at 16 MiB, writable.
constexpr SUnwritable kUnwritable[] = {
    {"big.bin", size_t(3) << 20, "remount,size=2m", "No space left on device", "remount,size=16m"},
    {"ro.txt", 5000, "remount,ro", "Read-only file system", "remount,rw"}};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Writes the case's file into folder a while the second computer's folder b refuses it: the second's log gives
// the system's reason once more, the file's name stays free in b and a's copy is untouched; once b takes files
// again, the file arrives there with its bytes, which are given.
void ArrivesOnceWritable(const std::string& a, const CSmallFolder& b, const CLogFolders& logs, const SUnwritable& c,
                         std::string& bytes) {
  SCOPED_TRACE(c.name);
  const size_t before = Occurrences(logs.Text("b"), c.reason);
  ASSERT_TRUE(b.Remount(c.refuse));
  bytes = Content(c.name, c.size);
  const std::string inA = a + "/" + c.name, inB = b.Folder() + "/" + c.name;
  WriteFile(inA, bytes);
  EXPECT_TRUE(Eventually([&] { return Occurrences(logs.Text("b"), c.reason) > before; })) << logs.Text("b");
  EXPECT_EQ(access(inB.c_str(), F_OK), -1);
  EXPECT_EQ(ReadFile(inA), bytes);
  ASSERT_TRUE(b.Remount(c.allow));
  EXPECT_TRUE(Eventually([&] { return ReadFile(inB) == bytes; })) << TreeBySha256(b.Folder());
}

}  // namespace

// Both computers walk a table of steps; after each, both trees equal the model of what the steps made (every
// file of the earlier steps still there), by name, kind and sha256. A step's part on the second computer runs
// from its script once the first's part is done. The second computer's folder is a small file system of its own
// where mounting is allowed, so that it can be full and read-only for a step; elsewhere those steps are skipped.
TEST_F(Client, BothFoldersFollowAUsersRoadOfChangesOnBothComputers) {
  using Model = std::map<std::string, std::string>;
  struct SStep {
    const char* name;
    std::function<void(CPair&, Model&)> a;  // the first computer's part, with the model's change
    std::vector<std::string> b = {};        // the second computer's part
    std::function<void(Model&)> bModel = nullptr;
    bool stopped = false;  // made while the second computer is stopped: the folders meet once it starts
    bool small = false;    // needs the second computer's folder on a small file system of its own
  };
  const CLogFolders logs(m_xServer);
  const CSmallFolder* small = nullptr;  // the second computer's folder, once the share is made
  const auto put = [](CPair& p, Model& m, const std::string& name, const std::string& bytes) {
    WriteFile(p.A(name), bytes);
    m[name] = bytes;
  };
  const auto folder = [](CPair& p, Model& m, const std::string& name) {
    ASSERT_EQ(mkdir(p.A(name).c_str(), 0755), 0);
    m[name + "/"] = "";
  };
  // The model's change of a rename in either folder.
  const auto renamed = [](Model& m, const std::string& from, const std::string& to) {
    Model moved;
    for (auto it = m.begin(); it != m.end();) {
      const bool under = it->first == from || it->first.rfind(from + "/", 0) == 0;
      if (!under) {
        ++it;
        continue;
      }
      moved[to + it->first.substr(from.size())] = it->second;
      it = m.erase(it);
    }
    m.insert(moved.begin(), moved.end());
  };
  const auto move = [&](CPair& p, Model& m, const std::string& from, const std::string& to) {
    ASSERT_EQ(rename(p.A(from).c_str(), p.A(to).c_str()), 0);
    renamed(m, from, to);
  };
  const auto erase = [](CPair& p, Model& m, const std::string& name) {
    std::filesystem::remove_all(p.A(name));
    for (auto it = m.begin(); it != m.end();)
      it = it->first == name || it->first == name + "/" || it->first.rfind(name + "/", 0) == 0 ? m.erase(it) : ++it;
  };
  // The second computer's folder refuses a file and then takes it again.
  const auto unwritable = [&](CPair& p, Model& m, size_t which) {
    ASSERT_NO_FATAL_FAILURE(ArrivesOnceWritable(p.A(""), *small, logs, kUnwritable[which], m[kUnwritable[which].name]));
  };
  const std::string fromB = Content("written in b", 2700), reused = Content("reused name in b", 3300),
                    winner = Content("a's edit", 4100), loser = Content("b's edit", 4700);
  const std::vector<SStep> steps = {
      {"add",
       [&](CPair& p, Model& m) {
         folder(p, m, "docs");
         put(p, m, "docs/a.txt", Content("a", 3000));
         put(p, m, "top.txt", Content("top", 2000));
         put(p, m, "reuse.txt", Content("reuse", 1500));
         put(p, m, "conflict.txt", Content("conflict", 1800));
       }},
      {"edit", [&](CPair& p, Model& m) { put(p, m, "top.txt", Content("top edited", 2600)); }},
      {"delete",
       [&](CPair& p, Model& m) {
         ASSERT_EQ(unlink(p.A("docs/a.txt").c_str()), 0);
         m.erase("docs/a.txt");
       }},
      {"rename a file", [&](CPair& p, Model& m) { move(p, m, "top.txt", "renamed.txt"); }},
      {"a folder with files",
       [&](CPair& p, Model& m) {
         folder(p, m, "sub");
         folder(p, m, "sub/deep");
         put(p, m, "sub/x.txt", Content("x", 2200));
         put(p, m, "sub/deep/y.txt", Content("y", 2400));
       }},
      {"rename a folder with files", [&](CPair& p, Model& m) { move(p, m, "sub", "sub2"); }},
      {"move a file into another folder", [&](CPair& p, Model& m) { move(p, m, "renamed.txt", "docs/renamed.txt"); }},
      {"a folder of many files",
       [&](CPair& p, Model& m) {
         folder(p, m, "many");
         folder(p, m, "many/deep");
         for (int i = 0; i < 40; ++i)
           put(p, m, (i % 2 ? "many/deep/f" : "many/f") + std::to_string(i) + ".txt",
               Content("many " + std::to_string(i), size_t(500 + i * 37)));
       }},
      {"rm -rf of a folder", [&](CPair& p, Model& m) { erase(p, m, "many"); }},
      {"a full disk on the receiving side, then space again",
       [&](CPair& p, Model& m) { unwritable(p, m, 0); },
       {},
       nullptr,
       false,
       true},
      {"a read-only receiving folder, then writable",
       [&](CPair& p, Model& m) { unwritable(p, m, 1); },
       {},
       nullptr,
       false,
       true},
      {"the second computer stopped", nullptr, {"stop"}, nullptr},
      {"changes on both sides, a name reused",
       [&](CPair& p, Model& m) {
         put(p, m, "a-only.txt", Content("written in a", 2100));
         ASSERT_EQ(unlink(p.A("reuse.txt").c_str()), 0);
         m.erase("reuse.txt");
         ASSERT_TRUE(SeenStartingWith(p.shares, "518:"));
       },
       {"write b-only.txt " + HexOf(fromB), "write reuse.txt " + HexOf(reused)},
       [&](Model& m) {
         m["b-only.txt"] = fromB;
         m["reuse.txt"] = reused;
       },
       true},
      // Each folder's new name replaces its old one on the other computer once the second starts again.
      {"a folder with files renamed on each side while the second is stopped",
       [&](CPair& p, Model& m) { move(p, m, "sub2", "sub3"); },
       {"move docs docs-b"},
       [&](Model& m) { renamed(m, "docs", "docs-b"); },
       true},
      {"started again", nullptr, {"start"}, nullptr},
  };

  CPair p;
  Share(p);
  const CSmallFolder mounted(p.B(""), "16m");
  small = &mounted;
  std::vector<std::string> script{logs.SecondsStep()};
  for (size_t i = 0; i < steps.size(); ++i) {
    script.push_back("await s" + std::to_string(i));
    script.insert(script.end(), steps[i].b.begin(), steps[i].b.end());
    script.push_back("say done" + std::to_string(i));
  }
  script.push_back("await conflict");
  script.push_back("stop");
  script.push_back("say conflict-stopped");
  script.push_back("await conflict-go");
  script.push_back("write conflict.txt " + HexOf(loser));
  script.push_back("start");
  script.push_back("await end");
  StartSecond(p, script);
  ASSERT_TRUE(Until(p, "share started")) << p.out;
  Model model;
  const auto converged = [&](const Model& m) {
    const std::string want = BySha256(m);
    return Eventually([&] { return TreeBySha256(p.A("")) == want && TreeBySha256(p.B("")) == want; });
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    const bool skipped = steps[i].small && !mounted.Mounted();
    if (skipped) std::cout << "skipped \"" << steps[i].name << "\": no tmpfs can be mounted here\n";
    if (steps[i].a && !skipped) {
      ASSERT_NO_FATAL_FAILURE(steps[i].a(p, model));
    }
    p.second->Send("s" + std::to_string(i));
    ASSERT_TRUE(Until(p, "done" + std::to_string(i))) << p.out;
    if (steps[i].bModel) steps[i].bModel(model);
    if (steps[i].stopped) continue;
    EXPECT_TRUE(converged(model)) << "model:\n"
                                  << BySha256(model) << "A:\n"
                                  << TreeBySha256(p.A("")) << "B:\n"
                                  << TreeBySha256(p.B(""));
  }

  // Conflicting edits: the second computer's change, made while it was stopped after the first's reached the
  // server, loses; its bytes stand in a collision copy in both folders.
  {
    SCOPED_TRACE("conflicting edits");
    p.second->Send("conflict");
    ASSERT_TRUE(Until(p, "conflict-stopped")) << p.out;
    WriteFile(p.A("conflict.txt"), winner);
    model["conflict.txt"] = winner;
    ASSERT_TRUE(p.shares.WaitFor("521:conflict.txt,1," + std::to_string(winner.size())));
    p.second->Send("conflict-go");
    ASSERT_TRUE(Until(p, "started")) << p.out;
    std::string copy;
    EXPECT_TRUE(Eventually([&] {
      for (const auto& [name, bytes] : folderlisting::Tree(p.B("")))
        if (IsCollisionCopyOf(name, "conflict", ".txt") && bytes == loser) copy = name;
      return !copy.empty();
    })) << TreeBySha256(p.B(""));
    model[copy] = loser;
    EXPECT_TRUE(converged(model)) << "A:\n" << TreeBySha256(p.A("")) << "B:\n" << TreeBySha256(p.B(""));
  }

  // A deletion as an upload begins, as it ends, and once the first computer's sync has ended after it.
  const struct {
    const char* name;
    const char* line;
  } deletions[] = {{"during.bin", "519:during.bin,1,"}, {"end.bin", "521:end.bin,1,"}, {"after.bin", nullptr}};
  for (const auto& d : deletions) {
    SCOPED_TRACE(d.name);
    const std::string bytes = Content(d.name, 400000);
    const size_t ends = p.shares.Count("518:");
    WriteFile(p.A(d.name), bytes);
    if (d.line != nullptr) {
      ASSERT_TRUE(SeenStartingWith(p.shares, d.line));
    } else {
      ASSERT_TRUE(p.shares.WaitFor("521:" + std::string(d.name) + ",1," + std::to_string(bytes.size())));
      ASSERT_TRUE(p.shares.WaitFor("518:", ends + 1));
    }
    ASSERT_EQ(unlink(p.A(d.name).c_str()), 0);
    EXPECT_TRUE(converged(model)) << "A:\n" << TreeBySha256(p.A("")) << "B:\n" << TreeBySha256(p.B(""));
  }
  p.second->Send("end");
  EndSecond(p);
  EndShare(p);
  logs.Check("the user's road", TempPath("users-road-logs"));
}

// The second computer's folder is a small file system of its own (a tmpfs, where mounting is allowed): full, and
// then read-only. While it cannot take a file, the file's name stays free there, the log names the system's
// reason, and the first computer's copy is untouched; once it has room again, or is writable again, the file
// arrives with its bytes. Neither computer logs an assertion.
TEST_F(Client, AFullAndThenReadOnlyReceivingFolderTakesTheFileOnceItCanBeWrittenAgain) {
  CPair p;
  const CLogFolders logs(m_xServer);
  Share(p);
  const CSmallFolder b(p.B(""), "2m");
  if (!b.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  StartSecond(p, {logs.SecondsStep(), "await end"});
  ASSERT_TRUE(Until(p, "share started")) << p.out;
  for (const SUnwritable& c : kUnwritable) {
    std::string bytes;
    ASSERT_NO_FATAL_FAILURE(ArrivesOnceWritable(p.A(""), b, logs, c, bytes));
  }
  EXPECT_EQ(TreeBySha256(p.A("")), TreeBySha256(p.B("")));
  p.second->Send("end");
  EndSecond(p);
  EndShare(p);
  logs.Check("a full and a read-only folder", TempPath("unwritable-folder-logs"));
}

// ---- a seeded soak: random changes on both computers, and pauses at which both folders meet

namespace {

// The soak's settings from the environment: its length, the time between pauses, and the seed.
long EnvOr(const char* name, long fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != 0 ? strtol(v, nullptr, 10) : fallback;
}

// The first computer's part of the soak: its own files ("a...", 1 B to 2 MB), the files both edit ("s..."), in
// folders up to four deep. What it leaves, by name, with the bytes it wrote.
class CSoakA {
 public:
  CSoakA(const std::string& root, std::mt19937& random) : m_sRoot(root), m_xRandom(random) {}
  void Step() {
    const int what = Pick(100);
    if (what < 30 || m_mFiles.empty()) return Create();
    if (what < 45) return Edit(false);
    if (what < 55) return Edit(true);
    if (what < 67) return Delete();
    if (what < 77) return RenameFile();
    if (what < 85) return MakeFolder();
    if (what < 92) return RenameFolder();
    return RemoveFolder();
  }
  // Its own files, with its bytes: on both sides at every pause.
  const std::map<std::string, std::string>& Files() const { return m_mFiles; }

 private:
  int Pick(int n) { return int(m_xRandom() % unsigned(n)); }
  std::string Bytes() {
    const size_t sizes[] = {1, 700, 5000, 40000, 300000};
    // Now and then a large file.
    const size_t size = Pick(25) == 0 ? size_t(2) << 20 : sizes[Pick(5)];
    return Content("soak " + std::to_string(m_xRandom()), size);
  }
  std::string Folder() {
    if (m_vFolders.empty() || Pick(3) == 0) return "";
    return m_vFolders[size_t(Pick(int(m_vFolders.size())))] + "/";
  }
  std::string AnyFile() {
    auto it = m_mFiles.begin();
    std::advance(it, Pick(int(m_mFiles.size())));
    return it->first;
  }
  void Write(const std::string& name, const std::string& bytes) {
    WriteFile(m_sRoot + "/" + name, bytes);
    m_mFiles[name] = bytes;
  }
  void Create() { Write(Folder() + "a" + std::to_string(m_nNext++) + ".bin", Bytes()); }
  void Edit(bool append) {
    const std::string name = AnyFile();
    Write(name, append ? m_mFiles[name] + Bytes() : Bytes());
  }
  void Delete() {
    const std::string name = AnyFile();
    unlink((m_sRoot + "/" + name).c_str());
    m_mFiles.erase(name);
  }
  void RenameFile() {
    const std::string from = AnyFile(), to = Folder() + "a" + std::to_string(m_nNext++) + ".bin";
    if (rename((m_sRoot + "/" + from).c_str(), (m_sRoot + "/" + to).c_str()) != 0) return;
    m_mFiles[to] = m_mFiles[from];
    m_mFiles.erase(from);
  }
  void MakeFolder() {
    const std::string parent = Folder();
    if (std::count(parent.begin(), parent.end(), '/') >= 4) return;
    const std::string name = parent + "d" + std::to_string(m_nNext++);
    if (mkdir((m_sRoot + "/" + name).c_str(), 0755) == 0) m_vFolders.push_back(name);
  }
  // A folder with what it holds, renamed or removed.
  void Retire(const std::string& from, const std::string& to) {
    const auto under = [&](const std::string& n) { return n == from || n.rfind(from + "/", 0) == 0; };
    std::map<std::string, std::string> moved;
    for (auto it = m_mFiles.begin(); it != m_mFiles.end();) {
      if (!under(it->first)) {
        ++it;
        continue;
      }
      if (!to.empty()) moved[to + it->first.substr(from.size())] = it->second;
      it = m_mFiles.erase(it);
    }
    m_mFiles.insert(moved.begin(), moved.end());
    std::vector<std::string> folders;
    for (const std::string& f : m_vFolders)
      if (!under(f))
        folders.push_back(f);
      else if (!to.empty())
        folders.push_back(to + f.substr(from.size()));
    m_vFolders.swap(folders);
  }
  void RenameFolder() {
    if (m_vFolders.empty()) return;
    const std::string from = m_vFolders[size_t(Pick(int(m_vFolders.size())))];
    const std::string to = "d" + std::to_string(m_nNext++);
    if (rename((m_sRoot + "/" + from).c_str(), (m_sRoot + "/" + to).c_str()) == 0) Retire(from, to);
  }
  void RemoveFolder() {
    if (m_vFolders.empty()) return;
    const std::string from = m_vFolders[size_t(Pick(int(m_vFolders.size())))];
    std::filesystem::remove_all(m_sRoot + "/" + from);
    Retire(from, "");
  }

  std::string m_sRoot;
  std::mt19937& m_xRandom;
  std::map<std::string, std::string> m_mFiles;
  std::vector<std::string> m_vFolders;
  int m_nNext = 0;
};

// The seed of the soak's short form, unless TRV_SOAK_SEED gives another.
constexpr long kSoakSeed = 424242;

}  // namespace

// Random changes on both computers (most on the first, some on the second, some on files both edit) for
// TRV_SOAK_SECONDS (90 by default), with a pause every TRV_SOAK_PAUSE_SECONDS (120, or half the run when that
// is shorter): at each pause both folders become equal within 30 s, and every file only one computer changed
// stands with its bytes in both; neither computer logs an assertion. The seed (TRV_SOAK_SEED, else the time)
// is printed with any failure.
TEST_F(Client, DISABLED_ASeededSoakOfRandomChangesOnBothComputersMeetsAtEveryPause) {
  const long seconds = EnvOr("TRV_SOAK_SECONDS", 90);
  Soak(seconds, std::min(EnvOr("TRV_SOAK_PAUSE_SECONDS", 120), std::max(1L, seconds / 2)));
}

// The soak's short form, run with the other tests: 90 s with a pause halfway and one at the end, on one
// seed, so that every run makes the same changes; other seeds run through scripts/soak.
TEST_F(Client, ASeededSoakOfNinetySecondsOfRandomChangesOnBothComputersMeetsAtBothPauses) { Soak(90, 45, kSoakSeed); }

void Client::Soak(long seconds, long pause, long fixed) {
  const unsigned seed = unsigned(EnvOr("TRV_SOAK_SEED", fixed >= 0 ? fixed : long(time(nullptr) % 1000000)));
  SCOPED_TRACE("TRV_SOAK_SEED=" + std::to_string(seed));
  std::cout << "soak seed " << seed << "\n" << std::flush;
  std::mt19937 random(seed);
  // The second computer's changes, made in turns the first computer calls: its own files and the shared ones.
  const int turns = int(seconds) * 2;
  const CLogFolders logs(m_xServer);
  std::vector<std::string> script{logs.SecondsStep()};
  // Per turn, the second computer's own file it writes (bytes) or removes (none); empty: a shared file.
  std::vector<std::pair<std::string, std::optional<std::string>>> changesB;
  std::map<std::string, std::string> ownB;
  for (int t = 0; t < turns; ++t) {
    script.push_back("await b" + std::to_string(t));
    const int what = int(random() % 10u);
    const std::string bytes = Content("b soak " + std::to_string(random()), size_t(1 + random() % 60000));
    if (what < 6) {
      const std::string name = "b" + std::to_string(random() % 12u) + ".txt";
      script.push_back("write " + name + " " + HexOf(bytes));
      changesB.push_back({name, bytes});
    } else if (what < 8) {
      const std::string name = "b" + std::to_string(random() % 12u) + ".txt";
      script.push_back("erase " + name);
      changesB.push_back({name, std::nullopt});
    } else {
      script.push_back("write s" + std::to_string(random() % 4u) + ".txt " + HexOf(bytes));
      changesB.push_back({"", std::nullopt});
    }
    script.push_back("say bdone" + std::to_string(t));
  }
  script.push_back("await end");

  CPair p;
  Share(p);
  StartSecond(p, script);
  ASSERT_TRUE(Until(p, "share started")) << p.out;
  CSoakA a(p.A(""), random);
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  };
  int turn = 0;
  long nextPause = pause;
  for (;;) {
    const bool last = elapsed() >= seconds;
    if (last || elapsed() >= nextPause) {
      // A pause: both folders meet within 30 s, each computer's own files with their bytes.
      const bool met =
          Eventually([&] { return TreeBySha256(p.A("")) == TreeBySha256(p.B("")); }, std::chrono::seconds(30));
      EXPECT_TRUE(met) << "seed " << seed << " at " << elapsed() << " s\nA:\n"
                       << TreeBySha256(p.A("")) << "B:\n"
                       << TreeBySha256(p.B(""));
      const std::map<std::string, std::string> inA = folderlisting::Tree(p.A(""));
      for (const auto& [name, bytes] : a.Files()) {
        const auto it = inA.find(name);
        EXPECT_TRUE(it != inA.end() && it->second == bytes) << "seed " << seed << ": " << name;
      }
      for (const auto& [name, bytes] : ownB) {
        const auto it = inA.find(name);
        EXPECT_TRUE(it != inA.end() && it->second == bytes) << "seed " << seed << ": " << name;
      }
      if (!met || last || HasFailure()) break;
      nextPause += pause;
    }
    const int who = int(random() % 10u);
    if (who < 7 || turn >= turns) {
      a.Step();
    } else {
      if (who == 9) a.Step();
      p.second->Send("b" + std::to_string(turn));
      ASSERT_TRUE(Until(p, "bdone" + std::to_string(turn))) << "seed " << seed << "\n" << p.out;
      const auto& [name, bytes] = changesB[size_t(turn)];
      if (!name.empty() && bytes) ownB[name] = *bytes;
      if (!name.empty() && !bytes) ownB.erase(name);
      ++turn;
    }
    // Changes come at the pace a user makes them: a tenth of a second apart.
    usleep(100000);
  }
  // The second computer's remaining turns change nothing more: it is told to end.
  for (; turn < turns; ++turn) {
    p.second->Send("b" + std::to_string(turn));
    ASSERT_TRUE(Until(p, "bdone" + std::to_string(turn))) << p.out;
  }
  p.second->Send("end");
  EndSecond(p);
  EndShare(p);
  logs.Check("seed " + std::to_string(seed), TempPath("soak-" + std::to_string(seed) + "-logs"));
}
