/*
 * Checks the shared sync object: how log lines are routed, which folder and file names it builds
 * for client and server stores, how it parses connect addresses, and how it ends the program on a
 * fatal error. Expected names are worked out here by small helpers, apart from the library, and
 * then compared with its text. The path tests share a fixture with one temporary folder and two
 * settings objects, one of client type and one of server type; a derived fixture adds a known hash
 * with its packed name. Assertions raised by the library are counted by a probe and log lines
 * caught by a sink, so a test can also demand that a call stays quiet.
 */
#include "issynccommon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "assertprobe.h"
#include "isguid.h"
#include "ishashandsize.h"
#include "logsink.h"
#include "quiettracer.h"
#include "tempdir.h"
#include "tracelevel.h"
#include "tracer.h"
#include "xconfigitem.h"
#include "xkeyhash.h"
#include "xsettings.h"
#include "xstorepathstore.h"
#include "xversion.h"
#include "xx.h"

namespace {

// Only the pointer is handed over, so the text ends at the first zero byte.
CLBText Text(const std::string& s) { return CLBText(reinterpret_cast<const UTF8*>(s.c_str())); }
std::string Str(const CLBText& t) { return reinterpret_cast<const char*>(t.BufferUTF8Const()); }
// Gives the form for system calls, while Str gives the library's own text with '\\' between the
// parts. Names are compared through Str; anything passed to stat goes through this one.
std::string Fs(const CLBText& t) { return reinterpret_cast<const char*>(t.BufferFileNameConst()); }
bool IsDir(const std::string& p) {
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder; a missing path gives false.
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Base-36, least significant digit first, of the 64-bit pattern.
std::string Base36(uint64_t v, int n) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s;
  // Writes exactly n digits, filling up with '0' and dropping what does not fit: 35 with n = 7
  // gives "Z000000". A full 64-bit value needs 13 digits.
  for (int i = 0; i < n; ++i, v /= 36) s += kDigits[v % 36];
  return s;
}

// "{8-4-4-4-12}" of the bytes in memory order, upper-case.
bool IsBracedGuidText(const std::string& s) {
  // 38 is 32 hex digits, 4 dashes and 2 braces.
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    // Index 0 is the brace, so the first group fills 1 to 8 and its dash stands at 9; the groups
    // of four put the others at 14, 19 and 24.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? s[i] != '-' : !(isdigit(static_cast<unsigned char>(s[i])) || (s[i] >= 'A' && s[i] <= 'F'))) return false;
  }
  return true;
}

std::string GuidStr(const CISGuidBase& g) {
  // The text takes 38 characters and a terminating zero, which fits in 40.
  char t[40] = {0};
  g.GuidToString(t, 40, 0);
  return t;
}

TEST(SyncCommon, LoggerStaticIsCaptured) {
  CQuietTracer quiet;
  CTraceLevel level(2);
  CLogSink sink;
  CISSyncCommon::LoggerStatic(3, "x %d\n", 5);
  CISSyncCommon::LoggerStatic(5, "PWD  - %s\n", "hidden");
  const auto log = sink.LogLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], std::make_pair(3, std::string("x 5\n")));
  // Only the level of the second line is compared, not its text.
  EXPECT_EQ(log[1].first, 5);
  // Only level 3 reached the trace.
  const auto trace = sink.TraceLines();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_NE(trace[0].find("x 5\n"), std::string::npos);
  Tracer(eTracerAlways, "t%d", 1);
  EXPECT_EQ(sink.TraceLines().size(), 2u);
  EXPECT_EQ(sink.TraceLines()[1], "t1");
}

TEST(SyncCommon, SyncTypeTexts) {
  const wchar_t* expected[] = {L"Not Used", L"Sync New/Changed Sync", L"Full Sync", L"Broadcast Sync",
                               L"Backup",   L"<MaxVal Sync Type>"};
  CAssertProbe probe;
  // The end marker, value 5, has a text of its own and raises no assertion; 6 is the first value
  // that falls through to the unknown text.
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(std::wstring(CISSyncCommon::GetSyncTypeText(ESyncType(i))), expected[i]) << i;
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_EQ(std::wstring(CISSyncCommon::GetSyncTypeText(ESyncType(6))), L"<unknown Sync Type>");
  EXPECT_EQ(probe.Count(), 1);
}

TEST(SyncCommon, ProgramPrefix) {
  CAssertProbe probe;
  CXPointer<CISSyncCommon> both = CISSyncCommon::NewObject(nullptr);
  // The roles add up and do not replace each other: none gives "?", one gives "s " or "c ", and
  // both give "x " whichever was set first.
  EXPECT_STREQ(both->GetLogPrefix(), "?");
  both->SetServerProgram_();
  EXPECT_STREQ(both->GetLogPrefix(), "s ");
  both->SetClientProgram_();
  EXPECT_STREQ(both->GetLogPrefix(), "x ");
  CXPointer<CISSyncCommon> other = CISSyncCommon::NewObject(nullptr);
  other->SetClientProgram_();
  EXPECT_STREQ(other->GetLogPrefix(), "c ");
  other->SetServerProgram_();
  EXPECT_STREQ(other->GetLogPrefix(), "x ");
  EXPECT_STREQ(other->__GetServerClientLogFlag(4), "x ");
  // Level 4 carries the program's prefix, but these levels get two blanks, which keeps the width
  // the same.
  for (int level : {0, 3, 9}) EXPECT_STREQ(other->__GetServerClientLogFlag(level), "  ");
  EXPECT_EQ(probe.Count(), 0);
  // Setting a role the object already has is what raises the assertion; adding the other role
  // above did not.
  other->SetServerProgram_();
  EXPECT_EQ(probe.Count(), 1);
}

TEST(SyncCommon, RoutingTable) {
  CQuietTracer quiet;
  // Per log level: the lowest trace level that writes it to the trace file (-1: never).
  const int lowest[11] = {1, 1, 1, 2, -1, -1, -1, -1, 0, 1, -1};
  for (int trace = 0; trace <= 3; ++trace) {
    CTraceLevel level(trace);
    for (int l = 0; l <= 10; ++l) {
      // A new sink for each pair makes the counts below those of a single line.
      CLogSink sink;
      CISSyncCommon::LoggerStatic(l, "line %d\n", l);
      // Level 3 has 2 in the table, so its line is missing at trace levels 0 and 1 and written at
      // 2 and 3. A level with -1 is written at none.
      const bool written = lowest[l] >= 0 && trace >= lowest[l];
      EXPECT_EQ(sink.TraceLines().size(), written ? 1u : 0u) << "trace " << trace << " level " << l;
      // The logger entry sees every line.
      EXPECT_EQ(sink.LogLines().size(), 1u);
    }
  }
  // The gate: levels 4 to 7 pass but reach no output.
  CTraceLevel level(3);
  for (int l = 4; l <= 7; ++l) {
    EXPECT_TRUE(CISSyncCommon::__ShouldLog(l));
    bool console, file, debugger, alert, any;
    CISSyncCommon::__GetTraceType(&console, &file, &debugger, &alert, &any, l);
    EXPECT_FALSE(any);
  }
  // Level 10 does not pass the gate, yet the loop above found its line in the sink's log, so a
  // line seen there says nothing about the gate.
  EXPECT_FALSE(CISSyncCommon::__ShouldLog(10));
}

TEST(SyncCommon, ContextLoggerAndTracer) {
  CQuietTracer quiet;
  CTraceLevel level(1);
  CLogSink sink;
  CXPointer<CISSyncCommon> common = CISSyncCommon::NewObject(nullptr);
  common->Logger(0, "a %d\n", 1);
  common->Logger(0, L"w %d\n", 2);
  // The wide text starting with "zZzZ:" leaves no trace line, while the narrow one starting with
  // "ZZZZ:" does, so the five calls give four lines.
  CISSyncCommon::Tracer(L"zZzZ: dropped %d\n", 3);
  CISSyncCommon::Tracer(L"kept %d\n", 4);
  CISSyncCommon::Tracer("ZZZZ: narrow %d\n", 5);
  // A copy of the lines, because the loop below cuts the leading sign off them.
  auto trace = sink.TraceLines();
  ASSERT_EQ(trace.size(), 4u);
  // The plain console form keeps the no-marker sign.
  for (auto& t : trace)
    if (!t.empty() && t[0] == '!') t.erase(0, 1);
  EXPECT_EQ(trace[0], "a 1\n");
  EXPECT_EQ(trace[1], "w 2\n");
  EXPECT_EQ(trace[2], "kept 4\n");
  EXPECT_EQ(trace[3], "ZZZZ: narrow 5\n");
}

// Base for the tests that ask for paths. The members are built in the order they are declared, so
// the folder and both settings objects exist when the constructor body fills them in. Keep
// m_xQuiet first: it is then in place before the others are made and goes after them.
class SyncCommonStore : public ::testing::Test {
 protected:
  SyncCommonStore() {
    m_pSettings->SetType(nullptr, 0);
    // Puts client stores below the test's own folder and not in the system's temporary folder.
    EXPECT_TRUE(m_pSettings->SetParameterValue(Text("TEMPDIRECTORY=" + m_xDir.Path()), true));
    m_pServerSettings->SetType(nullptr, 1);
    m_pServerSettings->Set____ServerPath(Text(m_xDir.File("srv")));
  }
  CXPointer<CISSyncCommon> Client(const std::string& dev = "dev", int port = 11234) {
    CXPointer<CISSyncCommon> c = CISSyncCommon::NewObject(m_pSettings.get());
    // All clients of a test share this settings object, so a later change to it also reaches a
    // client made before.
    c->SetCommonDevice(Text(dev), Text("host"), port, true);
    c->SetClientProgram_();
    return c;
  }
  CXPointer<CISSyncCommon> Server() {
    CXPointer<CISSyncCommon> c = CISSyncCommon::NewObject(m_pServerSettings.get());
    c->SetServerProgram_();
    return c;
  }
  // The settings give the server folder in this system's form; the library joins below it with '\\'.
  std::string ServerBase() { return m_xDir.File("srv") + "/SERV"; }

  CQuietTracer m_xQuiet;
  CTempDir m_xDir;
  CXPointer<CXSettings> m_pSettings = CXSettings::NewObject(false);
  CXPointer<CXSettings> m_pServerSettings = CXSettings::NewObject(false);
};

// With the last argument of SetCommonDevice true, the device and host become braced guid texts;
// with false they are used as given.
TEST_F(SyncCommonStore, DeviceFolderNames) {
  CXPointer<CISSyncCommon> a = Client("dev");
  const std::string dev = Str(a->GetDeviceFolderName()), srv = Str(a->GetServerFolderName());
  EXPECT_TRUE(IsBracedGuidText(dev)) << dev;
  EXPECT_TRUE(IsBracedGuidText(srv)) << srv;
  // The last four bytes of the server's guid hold the port, low byte first: 11234 is 0x2BE2, which
  // reads E2 2B 00 00. Position 29 is where those eight digits begin, and the brace ends the 38
  // characters.
  EXPECT_EQ(srv.substr(29, 9), "E22B0000}");
  // The letter case of the device name makes no difference to its folder.
  EXPECT_EQ(Str(Client("DEV")->GetDeviceFolderName()), dev);
  CXPointer<CISSyncCommon> b = Client("dev", 11235);
  EXPECT_NE(Str(b->GetServerFolderName()), srv);
  // Another port means another server folder, so two servers on one host do not share a client
  // store.
  EXPECT_NE(Str(a->GetBasePath_Client(EStorage_Client)), Str(b->GetBasePath_Client(EStorage_Client)));
  CXPointer<CISSyncCommon> plain = CISSyncCommon::NewObject(m_pSettings.get());
  plain->SetCommonDevice(Text("dev"), Text("host"), 1, false);
  EXPECT_EQ(Str(plain->GetDeviceFolderName()), "dev");
  EXPECT_EQ(Str(plain->GetServerFolderName()), "host");
}

TEST_F(SyncCommonStore, ClientBaseFolder) {
  CXPointer<CISSyncCommon> c = Client();
  CAssertProbe probe;
  // Starts as true, so the false expected below proves that the call sets it.
  bool shares = true;
  const CLBText base = c->GetBasePath_Client(EStorage_Client, &shares);
  EXPECT_EQ(Str(base),
            m_xDir.Path() + "\\TrelvoClient\\" + Str(c->GetDeviceFolderName()) + "\\" + Str(c->GetServerFolderName()));
  EXPECT_FALSE(shares);
  EXPECT_EQ(Fs(base).find('\\'), std::string::npos);
  // Asking for the base folder also creates it on disk.
  EXPECT_TRUE(IsDir(Fs(base)));
  EXPECT_FALSE(c->GetUseSharedServerPath());
  EXPECT_EQ(probe.Count(), 0);
}

TEST_F(SyncCommonStore, EmptyTempDirectoryIsNotCached) {
  CXPointer<CISSyncCommon> c = Client();
  m_pSettings->Set____TempDirectory(CLBText());
  CAssertProbe probe;
  EXPECT_EQ(Str(c->GetBasePath_Client(EStorage_Client)), "");
  EXPECT_EQ(probe.Count(), 1);
  m_pSettings->Set____TempDirectory(Text(m_xDir.Path()));
  // The same object is asked again after the setting is repaired. Had the empty result been kept,
  // this would still be empty; the count staying at 1 shows that the second call raises nothing.
  EXPECT_EQ(Str(c->GetBasePath_Client(EStorage_Client)),
            m_xDir.Path() + "\\TrelvoClient\\" + Str(c->GetDeviceFolderName()) + "\\" + Str(c->GetServerFolderName()));
  EXPECT_EQ(probe.Count(), 1);
}

// With TEMPDIRECTORY at its default, the system's temporary folder that every user shares, a client store lies
// in the user's own folder there, "trelvo-<uid>" of mode 0700; one of another owner or a link is refused
// with a log line that names it and the cause, and no store is given.
TEST_F(SyncCommonStore, TheDefaultTempDirectoryGivesAStoreInAFolderOfTheUsersOwn) {
  const std::string shared = m_xDir.File("tmp");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask, so the open mode with the sticky bit has to be set
  // separately.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const char* was = getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer from getenv; after that the
  // pointer only tells whether the variable was set at all.
  const std::string before = was ? was : "";
  setenv("TMPDIR", shared.c_str(), 1);
  const std::string own = shared + "/trelvo-" + std::to_string(geteuid());
  struct Case {
    const char* what;
    std::function<bool()> make;  // what stands at the own folder's name before the store is asked for
    const char* cause;           // nullptr: taken
  } cases[] = {
      {"missing", [] { return true; }, nullptr},
      {"the user's, open to others", [&] { return mkdir(own.c_str(), 0755) == 0 && chmod(own.c_str(), 0755) == 0; },
       nullptr},
      {"a link to the user's folder",
       [&] { return mkdir((own + ".real").c_str(), 0700) == 0 && symlink((own + ".real").c_str(), own.c_str()) == 0; },
       "not a folder (a link or a file)"},
      {"another user's",
       [&] { return geteuid() == 0 && mkdir(own.c_str(), 0755) == 0 && chown(own.c_str(), 65534, 65534) == 0; },
       "owned by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without the folder. remove_all deletes a link itself and not its target, so
    // the ".real" folder needs its own call.
    std::filesystem::remove_all(own);
    std::filesystem::remove_all(own + ".real");
    // Giving a folder to another user needs root, so that one case may be skipped in an ordinary
    // run. A failure to set up one of the others is reported.
    if (!c.make()) {
      EXPECT_NE(std::string(c.what), "another user's") << "not made";
      continue;
    }
    // Fresh settings, unlike the fixture's, leave TEMPDIRECTORY at its default, which is what this
    // test is about.
    CXPointer<CXSettings> settings = CXSettings::NewObject(false);
    settings->SetType(nullptr, 0);
    CXPointer<CISSyncCommon> common = CISSyncCommon::NewObject(settings.get());
    common->SetCommonDevice(Text("dev"), Text("host"), 11234, true);
    common->SetClientProgram_();
    CLogSink log;
    CAssertProbe probe;
    const std::string base = Fs(common->GetBasePath_Client(EStorage_Client));
    CLBText archive;
    bool shares = true;
    // The archive path must fail exactly when the folder is refused. A refusal is told by the log
    // line and raises no assertion.
    EXPECT_EQ(common->GetArchiveBasePath(archive, EStoreType_Upload, EStorage_Client, &shares), c.cause == nullptr);
    EXPECT_EQ(probe.Count(), 0);
    if (c.cause == nullptr) {
      EXPECT_EQ(base,
                own + "/TrelvoClient/" + Str(common->GetDeviceFolderName()) + "/" + Str(common->GetServerFolderName()));
      EXPECT_TRUE(IsDir(base));
      struct stat st {};
      // lstat does not follow links, so the mode and owner are those of the entry itself.
      ASSERT_EQ(lstat(own.c_str(), &st), 0);
      // This holds for the case made with mode 0755 too: a folder of the user's own that is open
      // to others is taken and narrowed to 0700.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, geteuid());
    } else {
      EXPECT_EQ(base, "");
      EXPECT_TRUE(log.Logged(0, "Staging folder " + own + " refused: " + c.cause + "\n")) << c.what;
      // In the link case this path leads through the link, so it also shows that nothing was
      // created in the folder behind it.
      EXPECT_FALSE(IsDir(own + "/TrelvoClient"));
    }
  }
  // A TMPDIR that was set but empty is put back as empty, and one that was not set is removed
  // again.
  if (was)
    setenv("TMPDIR", before.c_str(), 1);
  else
    unsetenv("TMPDIR");
  std::filesystem::remove_all(own);
}

TEST_F(SyncCommonStore, SharedServerPathForClient) {
  ASSERT_TRUE(m_pSettings->SetParameterValue(Text("USESHAREDSERVERPATH=1"), true));
  const std::string x = m_xDir.File("shared");
  ASSERT_EQ(mkdir(x.c_str(), 0700), 0);
  const std::string fallback = "\\TrelvoClient\\";
  struct Case {
    const char* setting;  // nullptr: left empty
    bool makeServ;
    const char* line;
    int checks;
    bool shares;
  } cases[] = {
      {nullptr, false, "SharedServerPathForClient does not contain any path. Using default path\n", 1, false},
      {"x", false, "SharedServerPathForClient does not exist. Using default path\n", 1, false},
      {"x", true, "Client shares server storage path\n", 0, true},
  };
  // The rows build on each other and must keep their order: the setting and the SERV folder made
  // for one row are still there for the next. In the second row the shared folder exists but has
  // no SERV below it, and that is what "does not exist" reports.
  for (const Case& k : cases) {
    // The row's text only marks that the setting is to be made; the value written is the real
    // folder x.
    if (k.setting) {
      ASSERT_TRUE(m_pSettings->SetParameterValue(Text("SHAREDSERVERPATHFORCLIENT=" + x), true));
    }
    if (k.makeServ) {
      ASSERT_EQ(mkdir((x + "/SERV").c_str(), 0700), 0);
    }
    CXPointer<CISSyncCommon> c = Client();
    CLogSink sink;
    CAssertProbe probe;
    // Starts as the opposite of the expected value, so a call that leaves it alone fails the
    // check.
    bool shares = !k.shares;
    const std::string base = Str(c->GetBasePath_Client(EStorage_Client, &shares));
    EXPECT_EQ(probe.Count(), k.checks) << k.line;
    const auto log = sink.LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], std::make_pair(0, std::string(k.line)));
    EXPECT_EQ(shares, k.shares);
    EXPECT_EQ(c->GetUseSharedServerPath(), k.shares);
    if (k.shares)
      EXPECT_EQ(base, x + "/SERV");
    else
      EXPECT_EQ(base.substr(0, m_xDir.Path().size() + fallback.size()), m_xDir.Path() + fallback);
  }
}

TEST_F(SyncCommonStore, RecordFileNames) {
  CXPointer<CISSyncCommon> s = Server();
  // Each row names a member function and its two results; the bool argument chooses between the
  // record file and the hint file.
  struct {
    CLBText (CISSyncCommon::*fn)(EStorage, bool);
    const char* record;
    const char* hint;
  } rows[] = {{&CISSyncCommon::GetXAccountFilename, "Table__XAC_.BIN", "Table__XACH.BIN"},
              {&CISSyncCommon::GetXGroupFilename, "Table__XGR_.BIN", "Table__XGRH.BIN"},
              {&CISSyncCommon::GetXPCFilename, "Table__XPC_.BIN", "Table__XPCH.BIN"},
              {&CISSyncCommon::GetXGPCFilename, "Table__XGP_.BIN", "Table__XGPH.BIN"}};
  CAssertProbe probe;
  for (const auto& r : rows) {
    EXPECT_EQ(Str(((*s).*r.fn)(EStorage_Server, false)), ServerBase() + "\\" + r.record);
    EXPECT_EQ(Str(((*s).*r.fn)(EStorage_Server, true)), ServerBase() + "\\" + r.hint);
  }
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_TRUE(IsDir(Fs(s->GetBasePath_Server(EStorage_Server))));
  // A server object asked for client storage still answers with its own server path, but raises an
  // assertion.
  EXPECT_EQ(Str(s->GetXPCFilename(EStorage_Client, false)), ServerBase() + "\\Table__XPC_.BIN");
  EXPECT_EQ(probe.Count(), 1);
}

TEST_F(SyncCommonStore, NodeListNames) {
  CXPointer<CISSyncCommon> s = Server();
  CISGuidBase account, device, share;
  account.CreateGuid();
  device.CreateGuid();
  share.CreateGuid();
  char path[40] = {0};
  // The first three characters of this text become three nested folders, which spreads the lists
  // of many accounts.
  account.GuidToPathname(path, 40);
  const std::string folder = ServerBase() + "\\Lists\\" + path[0] + "\\" + path[1] + "\\" + path[2] + "\\";
  const std::string acct = GuidStr(account), dev = GuidStr(device), shr = GuidStr(share);
  const std::string wild = "{" + std::string(8, '?') + "-" + std::string(4, '?') + "-" + std::string(4, '?') + "-" +
                           std::string(4, '?') + "-" + std::string(12, '?') + "}";
  CAssertProbe probe;
  struct {
    CISGuidBase device;
    int64_t keyHash;
    std::string name;
  } cases[] = {
      {device, 35, acct + "_" + dev + "_" + shr + "_Z000000_SYNCP2__.BIN"},
      {CISGuidBase(), 35, acct + "_" + shr + "_Z000000_SYNCP2__.BIN"},
      {CISGuidBase(EObjectType_Wildcard), 35, acct + "_" + wild + "_" + shr + "_Z000000_SYNCP2__.BIN"},
      {device, int64_t(0x12345678FFFFFFFFull), acct + "_" + dev + "_" + shr + "_" + Base36(~0ull, 7) + "_SYNCP2__.BIN"},
  };
  for (const auto& k : cases) {
    CLBText out;
    // The empty device guid leaves its part out of the name, and the wildcard guid puts question
    // marks in its place. In the last row only the low 32 bits of the key hash count, extended
    // with their sign: 0xFFFFFFFF becomes -1, so the digits are those of a 64-bit value of all
    // ones and 0x12345678 has no effect.
    EXPECT_TRUE(s->CreateNodeLibName_RAW(out, account, k.device, share, CXKeyHash(k.keyHash), EStorage_Server));
    EXPECT_EQ(Str(out), folder + k.name);
  }
  // Checks the helper against a fixed text, so that it cannot agree with the library by sharing a
  // mistake.
  EXPECT_EQ(Base36(~0ull, 7), "FSGS462");
  // The trailing separator is cut off before the look-up. Building the name has created the
  // folders.
  EXPECT_TRUE(IsDir(Fs(Text(folder.substr(0, folder.size() - 1)))));
  CLBText summ;
  EXPECT_TRUE(s->CreateNodeLibName_Summ(summ, account, share, CXKeyHash(35), EStorage_Server));
  // The summary name equals the one built with an empty device guid.
  EXPECT_EQ(Str(summ), folder + cases[1].name);
  EXPECT_EQ(probe.Count(), 0);
}

// Adds a hash with known bytes and the name expected for it, made of 26 digits for the hash, an
// underscore and 13 digits for the key hash.
class SyncCommonArchive : public SyncCommonStore {
 protected:
  SyncCommonArchive() {
    m_xPath.CreateGuid();
    unsigned char bytes[16];
    // Gives 0x11, 0x22 and so on; the sixteenth value, 0x110, is cut to 0x00.
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(0x11 * (i + 1));
    m_xHash.SetBytes(bytes);
    uint64_t lo = 0, hi = 0;
    // Each half is read with its lowest byte first, whatever the machine's byte order: the first
    // half becomes 0x8877665544332211.
    for (int i = 7; i >= 0; --i) lo = lo << 8 | bytes[i];
    for (int i = 15; i >= 8; --i) hi = hi << 8 | bytes[i];
    m_sPacked = Base36(lo, 13) + Base36(hi, 13);
    m_sName = m_sPacked + "_" + Base36(uint64_t(kKeyHash), 13);
  }
  CXPointer<CXStorepathStoreItem> Item(bool valid) {
    // The account is new for each item, so the fixed paths expected below also show that it has no
    // part in them.
    CISGuidBase account;
    account.CreateGuid();
    return CXPointer<CXStorepathStoreItem>(new CXStorepathStoreItem(
        nullptr, account, CISGuidBase(), valid ? m_xPath : CISGuidBase(), EKeyInfo_None, CXKeyHash(kKeyHash)));
  }
  static constexpr int64_t kKeyHash = 0x0123456789ABCDEFll;
  CISGuidBase m_xPath;
  CISHashAndSize m_xHash;
  std::string m_sPacked, m_sName;
};

TEST_F(SyncCommonArchive, ArchivePaths) {
  CXPointer<CISSyncCommon> c = Client();
  CXPointer<CISSyncCommon> s = Server();
  CXPointer<CXStorepathStoreItem> item = Item(true);
  const std::string cbase = Str(c->GetBasePath_Client(EStorage_Client));
  const std::string sp = GuidStr(m_xPath);
  const std::string p0(1, m_sPacked[0]), p1(1, m_sPacked[1]);
  CAssertProbe probe;
  CLBText out;
  bool shares = true;
  // A download lies directly in the store path's folder, an upload one folder deeper by the first
  // digit of the packed hash, and a server file two deeper by the first two digits. The file name
  // is the same in all three.
  EXPECT_TRUE(c->CreateArchiveFileNameClient(out, item.get(), m_xHash, EStoreType_Download, &shares));
  EXPECT_EQ(Str(out), cbase + "\\DOWNLOAD\\" + sp + "\\" + m_sName);
  EXPECT_EQ(m_sName.size(), 40u);
  EXPECT_FALSE(shares);
  EXPECT_TRUE(c->CreateArchiveFileNameClient(out, item.get(), m_xHash, EStoreType_Upload, &shares));
  EXPECT_EQ(Str(out), cbase + "\\UPLOAD\\" + sp + "\\" + p0 + "\\" + m_sName);
  EXPECT_TRUE(IsDir(Fs(Text(cbase + "\\UPLOAD\\" + sp + "\\" + p0))));
  EXPECT_TRUE(s->CreateArchiveFileNameServer(out, item.get(), m_xHash, EStoreType_Download));
  EXPECT_EQ(Str(out), ServerBase() + "\\" + sp + "\\" + p0 + "\\" + p1 + "\\" + m_sName);
  EXPECT_EQ(probe.Count(), 0);

  // An unknown store kind on a client of its own store.
  EXPECT_FALSE(c->GetArchiveBasePath(out, EStoreType(5), EStorage_Client, &shares));
  EXPECT_EQ(probe.Count(), 1);
  probe.Reset();
  EXPECT_FALSE(c->CreateArchiveFileNameClient(out, item.get(), m_xHash, EStoreType(5), &shares));
  // One assertion more than the base path alone raised for the same unknown kind.
  EXPECT_EQ(probe.Count(), 2);
  probe.Reset();
  // A server has one store for both kinds, so the unknown kind is not looked at and the plain base
  // comes back.
  EXPECT_TRUE(s->GetArchiveBasePath(out, EStoreType(5), EStorage_Server));
  EXPECT_EQ(Str(out), ServerBase());
  EXPECT_EQ(probe.Count(), 0);
}

TEST_F(SyncCommonArchive, SharedStoreIgnoresTheKind) {
  const std::string x = m_xDir.File("shared");
  ASSERT_EQ(mkdir(x.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((x + "/SERV").c_str(), 0700), 0);
  ASSERT_TRUE(m_pSettings->SetParameterValue(Text("USESHAREDSERVERPATH=1"), true));
  ASSERT_TRUE(m_pSettings->SetParameterValue(Text("SHAREDSERVERPATHFORCLIENT=" + x), true));
  CXPointer<CISSyncCommon> c = Client();
  CXPointer<CXStorepathStoreItem> item = Item(true);
  CAssertProbe probe;
  CLBText out;
  bool shares = false;
  EXPECT_TRUE(c->GetArchiveBasePath(out, EStoreType(5), EStorage_Client, &shares));
  EXPECT_TRUE(shares);
  // A client on a shared store uses the server's layout with two digit folders, and even an
  // unknown kind is accepted, since it does not enter the path.
  EXPECT_TRUE(c->CreateArchiveFileNameClient(out, item.get(), m_xHash, EStoreType(5), &shares));
  const std::string p0(1, m_sPacked[0]), p1(1, m_sPacked[1]);
  EXPECT_EQ(Str(out), x + "/SERV\\" + GuidStr(m_xPath) + "\\" + p0 + "\\" + p1 + "\\" + m_sName);
  EXPECT_EQ(probe.Count(), 0);
}

TEST_F(SyncCommonArchive, InvalidItemOrHash) {
  CXPointer<CISSyncCommon> c = Client();
  CXPointer<CXStorepathStoreItem> bad = Item(false);
  CXPointer<CXStorepathStoreItem> good = Item(true);
  struct {
    const CXStorepathStoreItem* item;
    CISHashAndSize hash;
    const char* line;
  } cases[] = {{bad.get(), m_xHash, "KeyHashAndGuidValid = 0, xHashIsValid = 1\n"},
               {good.get(), CISHashAndSize(-1), "KeyHashAndGuidValid = 1, xHashIsValid = 0\n"}};
  // Each case breaks one of the two inputs, and the log line must say which. The call then fails
  // with that one line and one assertion.
  for (const auto& k : cases) {
    CLogSink sink;
    CAssertProbe probe;
    CLBText out;
    bool shares = false;
    EXPECT_FALSE(c->CreateArchiveFileNameClient(out, k.item, k.hash, EStoreType_Upload, &shares));
    ASSERT_EQ(sink.LogLines().size(), 1u);
    EXPECT_EQ(sink.LogLines()[0], std::make_pair(0, std::string(k.line)));
    EXPECT_EQ(probe.Count(), 1);
  }
}

TEST(HashAndSize, ValueAndNames) {
  CAssertProbe probe;
  EXPECT_FALSE(CISHashAndSize().IsValid());
  EXPECT_FALSE(CISHashAndSize(-1).IsValid());
  EXPECT_FALSE(CISHashAndSize(-2).IsValid());
  // The number is stored with its lowest byte first and its sign carried on, so -2 begins FE FF.
  EXPECT_EQ(CISHashAndSize(-2).GetBytes()[0], 0xFE);
  EXPECT_EQ(CISHashAndSize(-2).GetBytes()[1], 0xFF);
  EXPECT_EQ(probe.Count(), 0);
  // 7 is not accepted as a marker as -1 and -2 are, and building the object is enough to raise the
  // assertion.
  CISHashAndSize(7);
  EXPECT_EQ(probe.Count(), 1);
  probe.Reset();

  unsigned char bytes[16] = {0};
  bytes[0] = 10;  // packed text "A..."
  bytes[8] = 11;  // second half "B..."
  bytes[12] = 1;  // size word 1
  CISHashAndSize h;
  h.SetBytes(bytes);
  ASSERT_TRUE(h.IsValid());
  char out[64];
  // Two folder levels take the first two digits of the packed text. The value 10 packs to 'A'
  // followed by zeros, so the second folder is "0" and not the 'B' of the second half.
  EXPECT_TRUE(h.GetFileName_(CXKeyHash(0), out, 2, 0, int(sizeof out)));
  EXPECT_STREQ(out, "A\\0\\");
  // Byte 12 is the fifth byte of the second half, so its 1 counts as 1 shifted left by 32.
  const std::string name = Base36(10, 13) + Base36(11 | 1ull << 32, 13);
  // A key hash of 3 adds nothing to the name, while 4 adds an underscore and 13 digits.
  EXPECT_TRUE(h.GetFullFileName(CXKeyHash(3), out, 0, int(sizeof out)));
  EXPECT_EQ(std::string(out), name);
  EXPECT_TRUE(h.GetFullFileName(CXKeyHash(4), out, 0, int(sizeof out)));
  EXPECT_EQ(std::string(out), name + "_4000000000000");
  // The hash fills positions 0 to 25, so the separator stands at 26.
  EXPECT_EQ(out[26], '_');
  EXPECT_EQ(probe.Count(), 0);
  CLBText text;
  text = h;
  EXPECT_EQ(Str(text), name);
  // A buffer too small for the name.
  EXPECT_FALSE(h.GetFullFileName(CXKeyHash(0), out, 0, 20));
  EXPECT_EQ(probe.Count(), 1);
}

TEST(ConfigItem, ParsesAddresses) {
  CAssertProbe probe;
  CLogSink sink;
  // The second argument is the port used when the text gives no usable one: below, "abc" after the
  // colon falls back to 80.
  CXPointer<CXConfigItem> host = CXConfigItem::GetItem(Text("127.0.0.1:11234"), 0);
  ASSERT_TRUE(host);
  EXPECT_STREQ(host->GetIPAddressName(), "127.0.0.1");
  EXPECT_STREQ(host->GetIPAddressNumber(), "127.0.0.1");
  EXPECT_EQ(host->GetPortNumber(), 11234u);
  EXPECT_STREQ(host->GetPortText(), "11234");
  CXPointer<CXConfigItem> folder = CXConfigItem::GetItem(Text("/srv/store"), 0);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->IsFolderItem());
  EXPECT_STREQ(folder->GetFolderPath(), "/srv/store");
  // A server name with two leading backslashes is not taken as a folder, unlike the path with a
  // leading slash.
  CXPointer<CXConfigItem> unc = CXConfigItem::GetItem(Text("\\\\server"), 11234);
  ASSERT_TRUE(unc);
  EXPECT_FALSE(unc->IsFolderItem());
  CXPointer<CXConfigItem> letters = CXConfigItem::GetItem(Text("127.0.0.1:abc"), 80);
  ASSERT_TRUE(letters);
  EXPECT_EQ(letters->GetPortNumber(), 80u);
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_FALSE(CXConfigItem::GetItem(Text("abc"), 0));
  EXPECT_EQ(probe.Count(), 1);
  probe.Reset();
  CXPointer<CXConfigItem> big = CXConfigItem::GetItem(Text("127.0.0.1:70000"), 0);
  ASSERT_TRUE(big);
  // 70000 is above 65535, the highest port. The item is still returned with the number as written,
  // and the assertion is the only sign of it.
  EXPECT_EQ(big->GetPortNumber(), 70000u);
  EXPECT_EQ(probe.Count(), 1);
  probe.Reset();
  // Longer than the host field: refused, not cut.
  EXPECT_FALSE(CXConfigItem::GetItem(Text(std::string(300, 'h') + ":1"), 0));
  EXPECT_EQ(probe.Count(), 1);
}

TEST(SyncCommon, ConnectList) {
  CQuietTracer quiet;
  CXPointer<CISSyncCommon> c = CISSyncCommon::NewObject(nullptr);
  CAssertProbe probe;
  // The two getters give an address when the list holds exactly one. With none, as here, or with
  // two, as at the end, each returns an empty text and raises an assertion.
  EXPECT_EQ(Str(c->GetConnectIPAddress()), "");
  EXPECT_EQ(probe.Count(), 1);
  // What follows the blank is dropped, so the next call brings an equal address.
  c->SetPath(Text("127.0.0.1:11234 ignored"));
  c->SetPath(Text("127.0.0.1:11234"));  // the same address is not added twice
  EXPECT_EQ(Str(c->GetConnectIPAddress()), "127.0.0.1");
  EXPECT_EQ(Str(c->GetConnectIPAddressName()), "127.0.0.1");
  EXPECT_EQ(probe.Count(), 1);
  probe.Reset();
  c->SetPath(Text("127.0.0.2:11234"));
  c->SetPath(Text("127.0.0.2:11234"));  // equal to the second item: not added
  c->SetPath(Text("abc"));              // does not parse
  // The count covers the three calls above together.
  EXPECT_EQ(probe.Count(), 2);
  probe.Reset();
  EXPECT_EQ(Str(c->GetConnectIPAddress()), "");
  EXPECT_EQ(Str(c->GetConnectIPAddressName()), "");
  EXPECT_EQ(probe.Count(), 2);
}

TEST(SyncCommon, TempDirectoryFromOS) {
  CQuietTracer quiet;
  CAssertProbe probe;
  CLBText out;
  EXPECT_TRUE(CISSyncCommon::GetTempDirectoryFromOS(out, 0));
  // The default TEMPDIRECTORY, the system's temporary folder: in the user's own folder there.
  CLBText expected = CXSettings::GetStaticSettingsPointer()->GetTempDirectory();
  expected.AppendPath(Text("trelvo-" + std::to_string(geteuid())), false);
  expected.AppendPath(L"TrelvoTemp", false);
  EXPECT_EQ(Str(out), Str(expected));
  EXPECT_TRUE(IsDir(Fs(out)));
  // The output still holds the path from the first call, so the empty text shows that a refused
  // call clears it.
  EXPECT_FALSE(CISSyncCommon::GetTempDirectoryFromOS(out, 1));
  EXPECT_EQ(Str(out), "");
  EXPECT_EQ(probe.Count(), 1);
}

int g_nExitCode = 0;
// The exit function receives nothing but the code, so the pipe's end reaches it through this
// global. It is set in the child after the fork, and the parent's copy stays -1.
int g_nReport = -1;
void RecordExit(int code) {
  g_nExitCode = code;
  // Report what was passed and end the child here.
  if (write(g_nReport, &code, sizeof code) != sizeof code) _exit(3);
  // _exit skips the exit handlers and stream buffers that the child took over from the parent.
  _exit(0);
}

// Runs the fatal path in a child whose trace goes to a file; returns the wait status.
int RunFatalChild(const std::string& traceFile, bool replaceExit, int reportFd) {
  // Output still in the buffers would be copied into the child and could be written twice.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Redirects the child's stdout only. Status 2 marks a failure here and 3 a failed report, so
    // the two can be told apart from the outside.
    if (!freopen(traceFile.c_str(), "w", stdout)) _exit(2);
    CTracer::ms_nLogToStdOut = 2;
    CTracer::ms_nLogLevel = 1;
    if (replaceExit) {
      g_nReport = reportFd;
      CISSyncCommon::SetExitFunction(&RecordExit);
    }
    // This call has to end the child. If it returned, the child would run on as a second copy of
    // the test program.
    CISSyncCommon::TerminateProgramWithMessage(L"Group Create Loop");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(SyncCommon, TerminateProgramWithMessage) {
  CTempDir dir;
  const int status = RunFatalChild(dir.File("trace"), false, -1);
  ASSERT_TRUE(WIFEXITED(status));
  // A wait status keeps only the low 8 bits of the exit code, so 9999 arrives as 15. The second
  // run below gets the whole number through a pipe.
  EXPECT_EQ(WEXITSTATUS(status), 9999 & 0xFF);
  const std::string trace = CTempDir::Read(dir.File("trace"));
  const std::string head =
      std::string("****** FATAL ERROR OCCURRED   - Trelvo version  2.4  -  Built ") + CXVersion::GetBuildDate() + "\n";
  const size_t first = trace.find(head);
  ASSERT_NE(first, std::string::npos) << trace;
  // Each search starts where the one before matched, so the order of the three lines is checked as
  // well.
  const size_t second = trace.find("****** Group Create Loop\n", first);
  ASSERT_NE(second, std::string::npos) << trace;
  EXPECT_NE(trace.find("****** Assertion failure", second), std::string::npos) << trace;

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child has ended before the pipe is read; its one int waits in the pipe's buffer until
  // then.
  const int replaced = RunFatalChild(dir.File("trace2"), true, fds[1]);
  // With the parent's write end closed, read returns at once if the child reported nothing; left
  // open, it would block forever.
  close(fds[1]);
  int code = 0;
  EXPECT_EQ(read(fds[0], &code, sizeof code), ssize_t(sizeof code));
  close(fds[0]);
  // Status 0 comes from the last line of RecordExit, so the replacement ran to its end in place of
  // the normal exit.
  EXPECT_TRUE(WIFEXITED(replaced) && WEXITSTATUS(replaced) == 0);
  EXPECT_EQ(code, 9999);
}

}  // namespace
