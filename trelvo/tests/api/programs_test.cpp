// The programs a user runs, through their command lines: the sharing server (trelvo_server) with a
// key and certificate made by openssl, and computers of a shared folder (the example program), each
// in a process of its own on 127.0.0.1 over TLS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "commonlibs_test/build_paths.h"
#include "commonlibs_test/temp_folder.h"
#include "folderlisting.h"
#include "freeport.h"
#include "listenline.h"
#include "treedigest.h"
#include "waitfor.h"

extern char** environ;

namespace {

long long NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string ReadFile(const std::string& path) { return folderlisting::ReadBytes(path); }

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Polls until the condition holds, at most the bound.
bool Eventually(const std::function<bool()>& condition, int boundMs = 120000) {
  return WaitUntil(condition, std::chrono::milliseconds(boundMs), std::chrono::milliseconds(50));
}

// The environment of this process without the library's settings, and the given entries.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "TRELVO_", 7) != 0) env.push_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// One of the programs in a process of its own: its standard output through a pipe, its standard
// error into a file, its standard input a pipe that it may wait on.
class CProgram {
 public:
  CProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& errFile)
      : m_sErrFile(errFile) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> a = args, e = Environment(env);
    std::vector<char*> argv, envp;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (posix_spawn(&m_nPid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) m_nPid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    m_nOut = out[0];
    m_nIn = in[1];
  }
  ~CProgram() {
    if (m_nPid > 0) {
      kill(m_nPid, SIGKILL);
      waitpid(m_nPid, nullptr, 0);
    }
    CloseInput();
    if (m_nOut >= 0) close(m_nOut);
  }
  // Waits until a line of its output matches, at most the bound; the line.
  bool WaitForLine(const std::regex& pattern, std::string* found = nullptr, int boundMs = 120000) {
    for (const long long end = NowMs() + boundMs;;) {
      for (size_t eol; (eol = m_sOut.find('\n', m_nSeen)) != std::string::npos;) {
        const std::string line = m_sOut.substr(m_nSeen, eol - m_nSeen);
        m_nSeen = eol + 1;
        if (std::regex_search(line, pattern)) {
          if (found) *found = line;
          return true;
        }
      }
      const long long left = end - NowMs();
      if (left <= 0 || !Read(int(std::min(left, 200LL)))) return false;
    }
  }
  void CloseInput() {
    if (m_nIn >= 0) close(m_nIn);
    m_nIn = -1;
  }
  void Signal(int signal) { kill(m_nPid, signal); }
  // Waits for its end, at most the bound (then it is killed and -1 returned); its exit code, or
  // 128 + the signal that ended it.
  int Wait(int boundMs = 120000) {
    if (m_nPid <= 0) return m_nCode;
    int status = 0;
    for (const long long end = NowMs() + boundMs; waitpid(m_nPid, &status, WNOHANG) != m_nPid;) {
      if (NowMs() >= end) {
        kill(m_nPid, SIGKILL);
        waitpid(m_nPid, &status, 0);
        m_nPid = -1;
        return m_nCode = -1;
      }
      Read(20);
    }
    m_nPid = -1;
    while (Read(200)) {
    }
    return m_nCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& Out() const { return m_sOut; }
  std::string Err() const { return ReadFile(m_sErrFile); }

 private:
  // Reads what arrives within ms; false once the output has closed or nothing came.
  bool Read(int ms) {
    if (m_nOut < 0) return false;
    pollfd f = {m_nOut, POLLIN, 0};
    if (poll(&f, 1, ms) <= 0) return ms > 0 && m_nPid > 0;
    char buf[4096];
    const ssize_t n = read(m_nOut, buf, sizeof buf);
    if (n <= 0) {
      close(m_nOut);
      m_nOut = -1;
      return false;
    }
    m_sOut.append(buf, size_t(n));
    return true;
  }

  std::string m_sErrFile;
  pid_t m_nPid = -1;
  int m_nOut = -1, m_nIn = -1;
  int m_nCode = -1;
  std::string m_sOut;
  size_t m_nSeen = 0;
};

// A key pair and a self-signed certificate made by openssl: "NAME.pem" holds the key and then the
// certificate, "NAME.crt" the certificate alone.
void MakeKey(const commonlibs_test::TempFolder& dir, const std::string& name) {
  const std::string key = dir.file(name + ".key"), crt = dir.file(name + ".crt");
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" + key +
                              "' -out '" + crt + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  WriteFile(dir.file(name + ".pem"), ReadFile(key) + ReadFile(crt));
}

// What the example prints on standard output: notifications and its own lines, nothing else.
const std::regex kExampleLine(
    "^(account: TVA_[A-Z_]+|share: TVS_[A-Z_]+( .*)?|synchronising /.*|stopping \\(.*\\)|"
    "stopped \\(.*\\))$");

bool OnlyNotifications(const std::string& out) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!std::regex_match(line, kExampleLine)) return false;
  return true;
}

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeKey(m_xDir, "server");
    m_nPort = freeport::FreePort();
    m_sAddress = "127.0.0.1:" + std::to_string(m_nPort);
    for (const char* f : {"a", "b"}) mkdir(m_xDir.file(f).c_str(), 0700);
  }
  std::unique_ptr<CProgram> Server() {
    auto p = std::make_unique<CProgram>(std::vector<std::string>{TRV_SERVER_PROGRAM, "--key", m_xDir.file("server.pem"),
                                                                 m_xDir.file("store"), std::to_string(m_nPort)},
                                        std::vector<std::string>{}, m_xDir.file("server.err"));
    std::string line;
    EXPECT_TRUE(p->WaitForLine(std::regex("^listening on "), &line)) << p->Err();
    EXPECT_EQ(line, ListeningLine("localhost", m_nPort));
    return p;
  }
  // A computer: NAME's folder, state folder and password file, by the command line the README shows.
  std::unique_ptr<CProgram> Computer(const std::string& name, const std::string& command,
                                     const std::string& anchor = "server.crt") {
    WriteFile(m_xDir.file(name + ".pw"), "pw-" + name + "\n");
    std::vector<std::string> args{TRV_EXAMPLE_PROGRAM, "--state", m_xDir.file(name + ".state"), "--password-file",
                                  m_xDir.file(name + ".pw")};
    for (const std::string& a : {command, m_sAddress, "computer-" + name, name + "@example.com", m_xDir.file(name)})
      args.push_back(a);
    if (command != "start") args.push_back(m_xDir.file("invitation.txt"));
    auto p = std::make_unique<CProgram>(args, std::vector<std::string>{"TRELVO_TRUST_ANCHOR=" + m_xDir.file(anchor)},
                                        m_xDir.file(name + ".err"));
    EXPECT_TRUE(p->WaitForLine(std::regex("^synchronising " + m_xDir.file(name) + "$"))) << p->Out() << p->Err();
    return p;
  }
  // Written into one folder, the file arrives with its bytes in the other.
  void Arrives(const std::string& from, const std::string& to, const std::string& name, const std::string& text) {
    if (!from.empty()) WriteFile(m_xDir.file(from + "/" + name), text);
    EXPECT_TRUE(Eventually([&] { return ReadFile(m_xDir.file(to + "/" + name)) == text; })) << name << " in " << to;
  }
  // A log of the test's folder and the copies of it an earlier run of its program left beside it (its name and
  // a suffix).
  std::vector<std::filesystem::path> LogAndCopies(const std::string& log) {
    const std::filesystem::path from(m_xDir.file(log));
    std::vector<std::filesystem::path> found;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(from.parent_path(), missing))
      if (entry.path().filename().string().rfind(from.filename().string(), 0) == 0) found.push_back(entry.path());
    return found;
  }
  // A failing run keeps the logs of the test's folder, and their copies, in TMPDIR/NAME-logs-<pid>.
  void KeepLogsOnFailure(const std::string& name, const std::vector<std::string>& logs) {
    if (!HasFailure()) return;
    const std::string kept =
        std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + name + "-logs-" + std::to_string(getpid());
    for (const std::string& log : logs) {
      const std::filesystem::path to = (std::filesystem::path(kept) / log).parent_path();
      std::filesystem::create_directories(to);
      std::error_code failed;
      for (const std::filesystem::path& copy : LogAndCopies(log))
        std::filesystem::copy_file(copy, to / copy.filename(), std::filesystem::copy_options::overwrite_existing,
                                   failed);
    }
    std::cout << "the computers' and the server's logs are in " << kept << "\n";
  }
  commonlibs_test::TempFolder m_xDir;
  int m_nPort = 0;
  std::string m_sAddress;
};

}  // namespace

TEST_F(Programs, TheServerAndTwoComputersShareAFolderAndEachResumesAfterItStopped) {
  std::unique_ptr<CProgram> server = Server();
  std::unique_ptr<CProgram> a = Computer("a", "create");
  std::unique_ptr<CProgram> b = Computer("b", "join");
  Arrives("a", "b", "one.txt", "written on the first computer\n");
  // The server serves the deployment's key from its store folder.
  EXPECT_EQ(ReadFile(m_xDir.file("store/Trelvo_AutoCert.pem")), ReadFile(m_xDir.file("server.pem")));

  // Each stops in its own way and says why.
  a->CloseInput();
  EXPECT_EQ(a->Wait(), 0) << a->Err();
  EXPECT_NE(a->Out().find("\nstopped (end of input)\n"), std::string::npos) << a->Out();
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(), 0) << b->Err();
  EXPECT_NE(b->Out().find("\nstopped (Terminated)\n"), std::string::npos) << b->Out();
  server->Signal(SIGINT);
  EXPECT_EQ(server->Wait(), 0) << server->Err();
  // Changes made while everything was stopped.
  WriteFile(m_xDir.file("a/offline-a.txt"), "made on the first computer while it was off\n");
  WriteFile(m_xDir.file("b/offline-b.txt"), "made on the second computer while it was off\n");

  server = Server();
  a = Computer("a", "start");
  b = Computer("b", "start");
  Arrives("", "b", "offline-a.txt", "made on the first computer while it was off\n");
  Arrives("", "a", "offline-b.txt", "made on the second computer while it was off\n");
  Arrives("b", "a", "two.txt", "written on the second computer after the restart\n");
  EXPECT_EQ(ReadFile(m_xDir.file("b/one.txt")), "written on the first computer\n");

  for (CProgram* p : {a.get(), b.get()}) {
    p->CloseInput();
    EXPECT_EQ(p->Wait(), 0) << p->Err();
    EXPECT_TRUE(OnlyNotifications(p->Out())) << p->Out();
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Err();
  EXPECT_EQ(server->Out(), ListeningLine("localhost", m_nPort) + "\n");
  // Each computer keeps its state in its own folder, the server in its store.
  for (const char* f : {"a.state/config.txt", "a.state/share.txt", "a.state/ISTrc00.txt", "a.state/store/TrelvoClient",
                        "b.state/config.txt", "b.state/share.txt", "b.state/ISTrc00.txt", "b.state/store/TrelvoClient",
                        "store/config.txt", "store/Trelvo_StorePassphrase.txt", "store/ISTrc00.txt", "store/SERV"}) {
    struct stat st;
    EXPECT_EQ(stat(m_xDir.file(f).c_str(), &st), 0) << f;
  }
  KeepLogsOnFailure("share-and-resume", {"a.state/ISTrc00.txt", "b.state/ISTrc00.txt", "store/ISTrc00.txt", "a.err",
                                         "b.err", "server.err"});
}

// A bad input of one of the programs: its arguments and environment, and what it must end with.
struct BadInput {
  const char* what;
  std::vector<std::string> args;  // "@" + name stands for the file of that name in the test's folder
  std::vector<std::string> env;
  int code;
  std::string message;   // on standard error
  std::string why = "";  // also there, from the library's log (the computer's --log-stderr)
};

TEST_F(Programs, BadInputsEndWithTheirMessageAndExitCode) {
  MakeKey(m_xDir, "other");
  WriteFile(m_xDir.file("garbage.pem"), "not a certificate\n");
  WriteFile(m_xDir.file("a-file"), "a file, not a folder\n");
  mkdir(m_xDir.file("made.state").c_str(), 0700);
  WriteFile(m_xDir.file("made.state/share.txt"), "kept by an earlier create\n");
  // A port another socket listens on.
  const CHeldPort taken;
  ASSERT_NE(taken.Port(), 0);
  const std::string takenPort = std::to_string(taken.Port());
  // A port nothing listens on.
  const std::string nobody = "127.0.0.1:" + std::to_string(freeport::FreePort());
  // The cases that reach a server reach this one.
  std::unique_ptr<CProgram> server = Server();

  const std::string S = TRV_SERVER_PROGRAM, E = TRV_EXAMPLE_PROGRAM, port = std::to_string(freeport::FreePort());
  const std::vector<std::string> anchor{"TRELVO_TRUST_ANCHOR=@server.crt"};
  auto example = [&](const std::string& command, const std::string& address, const std::string& folder,
                     const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{E,       "--log-stderr", "--state",       "@x.state", command,
                                  address, "computer-x",   "x@example.com", "pw-x",     folder};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // A computer refused before it reaches the server ends with its own code, not that of a server
  // that cannot be reached.
  const std::vector<BadInput> cases = {
      {"server: a port that is not a number", {S, "--key", "@server.pem", "@s1", "notaport"}, {}, 2, "not a port"},
      {"server: a port above 65535", {S, "--key", "@server.pem", "@s2", "70000"}, {}, 2, "not a port"},
      {"server: no key", {S, "@s3", port}, {}, 4, "no key"},
      {"server: a key file that is missing",
       {S, "--key", "@missing.pem", "@s4", port},
       {},
       4,
       "cannot read the key file"},
      {"server: a key file of garbage", {S, "--key", "@garbage.pem", "@s5", port}, {}, 4, "holds no private key"},
      {"server: a certificate without its key",
       {S, "--key", "@server.crt", "@s6", port},
       {},
       4,
       "holds no private key"},
      {"server: a key from the setting, without its certificate",
       {S, "@s7", port},
       {"TRELVO_SERVER_PEM=@server.key"},
       4,
       "holds no private key"},
      {"server: a port in use",
       {S, "--key", "@server.pem", "@s8", takenPort},
       {},
       5,
       "cannot listen on 127.0.0.1:" + takenPort},
      {"server: a store that is a file", {S, "--key", "@server.pem", "@a-file", port}, {}, 3, "not a folder"},
      {"computer: no command", {E, nobody}, {}, 2, "usage"},
      {"computer: a sync folder that is missing", example("create", nobody, "@missing", {"@inv1"}), anchor, 3,
       "not the absolute path of a folder"},
      {"computer: a relative sync folder", example("create", nobody, "relative/folder", {"@inv2"}), anchor, 3,
       "not the absolute path of a folder"},
      {"computer: a sync folder that is a file", example("create", nobody, "@a-file", {"@inv3"}), anchor, 3,
       "not the absolute path of a folder"},
      {"computer: start before create or join", example("start", nobody, "@a"), anchor, 4, "no share in"},
      {"computer: create again",
       {E, "--state", "@made.state", "create", nobody, "computer-m", "m@example.com", "pw-m", "@a", "@inv4"},
       anchor,
       4,
       "already has a share"},
      {"computer: an invitation that cannot be written", example("create", nobody, "@a", {"@missing/inv5"}), anchor, 8,
       "cannot write the invitation file"},
      {"computer: an invitation that cannot be read", example("join", nobody, "@a", {"@missing.txt"}), anchor, 9,
       "cannot read the invitation"},
      {"computer: no server listening", example("create", nobody, "@a", {"@inv6"}), anchor, 6,
       "cannot reach the server at " + nobody, "Connection refused (111)"},
      {"computer: a server whose certificate does not verify",
       example("create", m_sAddress, "@a", {"@inv7"}),
       {"TRELVO_TRUST_ANCHOR=@other.crt"},
       12,
       "server " + m_sAddress + ": the server's certificate did not verify against the trust anchor: ",
       "the server's certificate did not verify against the trust anchor"},
      {"computer: a trust anchor of garbage",
       example("create", m_sAddress, "@a", {"@inv8"}),
       {"TRELVO_TRUST_ANCHOR=@garbage.pem"},
       11,
       "no trust anchor: setting TRELVO_TRUST_ANCHOR holds no certificate",
       "holds no certificate, so no server certificate can verify"},
  };
  const auto resolve = [&](std::string s) {
    for (size_t at; (at = s.find('@')) != std::string::npos && (at == 0 || s[at - 1] == '=');) {
      const size_t end = s.find('/', at);
      s = s.substr(0, at) + m_xDir.file(s.substr(at + 1, end == std::string::npos ? end : end - at - 1)) +
          (end == std::string::npos ? "" : s.substr(end));
    }
    return s;
  };
  // All at once: the cases that wait for a server wait side by side.
  std::vector<std::unique_ptr<CProgram>> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> args, env;
    for (const std::string& a : cases[i].args) args.push_back(resolve(a));
    for (const std::string& e : cases[i].env) env.push_back(resolve(e));
    // Each case's computer has a state folder of its own.
    for (std::string& a : args)
      if (a == m_xDir.file("x.state")) a = m_xDir.file("x" + std::to_string(i) + ".state");
    runs.push_back(std::make_unique<CProgram>(args, env, m_xDir.file("case" + std::to_string(i) + ".err")));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // The longest of them, no server listening, gives up about 5 s after its last connect.
    EXPECT_EQ(runs[i]->Wait(300000), cases[i].code) << runs[i]->Err();
    EXPECT_NE(runs[i]->Err().find(cases[i].message), std::string::npos) << runs[i]->Err();
    EXPECT_NE(runs[i]->Err().find(cases[i].why), std::string::npos) << runs[i]->Err();
    EXPECT_EQ(runs[i]->Out(), "");
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Err();
}

TEST_F(Programs, AnAutoCertificateFileThatDiffersFromTheKeyGivenIsServedWithOneWarningNamingIt) {
  MakeKey(m_xDir, "other");
  mkdir(m_xDir.file("store").c_str(), 0700);
  WriteFile(m_xDir.file("store/Trelvo_AutoCert.pem"), ReadFile(m_xDir.file("other.pem")));
  std::unique_ptr<CProgram> server = Server();
  // The file's key is served: a computer that trusts its certificate reaches the server.
  std::unique_ptr<CProgram> a = Computer("a", "create", "other.crt");
  a->CloseInput();
  EXPECT_EQ(a->Wait(), 0) << a->Err();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  const std::string err = server->Err();
  const std::string warning = "warning: " + m_xDir.file("store/Trelvo_AutoCert.pem") + " differs from the key given";
  ASSERT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << err;
  EXPECT_EQ(ReadFile(m_xDir.file("store/Trelvo_AutoCert.pem")), ReadFile(m_xDir.file("other.pem")));
}

namespace {

using Model = std::map<std::string, std::string>;

// The changes one computer makes in its own part of the shared folder (names starting with its letter),
// batch after batch, and what they leave in the model of both folders. Batch k makes a folder with files;
// it edits a file of batch k-1's folder and renames that folder; it removes a file of batch k-2's folder
// and moves another out of it; it removes batch k-3's folder with what it holds.
class CChanges {
 public:
  CChanges(std::string root, std::string side, Model& model)
      : m_sRoot(std::move(root)), m_sSide(std::move(side)), m_rModel(model) {}
  // large: the new folder also gets a file large enough to be under way when the batch is followed by a stop;
  // its name.
  std::string Batch(bool large = false) {
    const size_t k = m_vFolders.size();
    const std::string tag = m_sSide + std::to_string(k);
    m_vFolders.push_back(tag);
    Folder(tag);
    Folder(tag + "/deep");
    Put(tag + "/one.txt", folderlisting::Content(tag + " one", 3000 + k * 17));
    Put(tag + "/deep/two.txt", folderlisting::Content(tag + " two", 2000 + k * 29));
    if (large) Put(tag + "/large.bin", folderlisting::Content(tag + " large", size_t(16) << 20));
    if (k >= 1) {
      std::string& before = m_vFolders[k - 1];
      Put(before + "/one.txt", folderlisting::Content(tag + " edit", 4100));
      Move(before, before + "m");
      before += "m";
    }
    if (k >= 2) {
      const std::string& older = m_vFolders[k - 2];
      EXPECT_EQ(unlink(Path(older + "/deep/two.txt").c_str()), 0) << older;
      m_rModel.erase(older + "/deep/two.txt");
      Move(older + "/one.txt", tag + "-top.txt");
    }
    if (k >= 3) {
      const std::string oldest = m_vFolders[k - 3];
      std::filesystem::remove_all(Path(oldest));
      for (auto it = m_rModel.begin(); it != m_rModel.end();)
        it = it->first.rfind(oldest + "/", 0) == 0 ? m_rModel.erase(it) : ++it;
    }
    return large ? tag + "/large.bin" : std::string();
  }

 private:
  std::string Path(const std::string& name) const { return m_sRoot + "/" + name; }
  void Folder(const std::string& name) {
    EXPECT_EQ(mkdir(Path(name).c_str(), 0755), 0) << name;
    m_rModel[name + "/"] = "";
  }
  void Put(const std::string& name, const std::string& bytes) {
    WriteFile(Path(name), bytes);
    m_rModel[name] = bytes;
  }
  void Move(const std::string& from, const std::string& to) {
    EXPECT_EQ(rename(Path(from).c_str(), Path(to).c_str()), 0) << from;
    Model moved;
    for (auto it = m_rModel.begin(); it != m_rModel.end();) {
      if (it->first != from && it->first.rfind(from + "/", 0) != 0) {
        ++it;
        continue;
      }
      moved[to + it->first.substr(from.size())] = it->second;
      it = m_rModel.erase(it);
    }
    m_rModel.insert(moved.begin(), moved.end());
  }

  std::string m_sRoot, m_sSide;
  Model& m_rModel;
  std::vector<std::string> m_vFolders;  // each batch's folder by its name now
};

}  // namespace

// The first computer, the second and the server are stopped and started again in turn, round after round,
// with changes on both sides just before each stop (a large file among them, its upload begun at the stop),
// while one is down, and just after it started. After each restart both folders become equal by name, kind
// and sha256, every file and folder of the model is there with its bytes, and no file or folder of an old name
// is left. The server is ended by SIGTERM each time.
TEST_F(Programs, RestartingEitherComputerOrTheServerRoundAfterRoundLosesNothingAndLeavesNoStaleName) {
  const char* const logs[] = {"a.state/ISTrc00.txt", "b.state/ISTrc00.txt", "store/ISTrc00.txt"};
  std::unique_ptr<CProgram> server = Server();
  std::unique_ptr<CProgram> a = Computer("a", "create");
  std::unique_ptr<CProgram> b = Computer("b", "join");
  Model model;
  CChanges inA(m_xDir.file("a"), "a", model), inB(m_xDir.file("b"), "b", model);
  const auto converged = [&](const std::string& when) {
    const auto met = [&] {
      // Names and sizes first: while they differ no bytes need reading.
      const std::map<std::string, long long> sizesA = folderlisting::Sizes(m_xDir.file("a"));
      if (sizesA != folderlisting::Sizes(m_xDir.file("b"))) return false;
      for (const auto& [name, bytes] : model) {
        const auto it = sizesA.find(name);
        if (it == sizesA.end() || (it->second >= 0 && size_t(it->second) != bytes.size())) return false;
      }
      for (const auto& [name, size] : sizesA)
        if (size >= 0 && model.count(name) == 0) return false;
      const Model inFolderA = folderlisting::Tree(m_xDir.file("a"));
      if (treedigest::BySha256(inFolderA) != treedigest::TreeBySha256(m_xDir.file("b"))) return false;
      for (const auto& [name, bytes] : model) {
        const auto it = inFolderA.find(name);
        if (it == inFolderA.end() || it->second != bytes) return false;
      }
      for (const auto& [name, bytes] : inFolderA)
        if (name.back() != '/' && model.count(name) == 0) return false;
      return true;
    };
    EXPECT_TRUE(Eventually(met)) << when << "\nmodel:\n"
                                 << treedigest::BySha256(model) << "a:\n"
                                 << treedigest::TreeBySha256(m_xDir.file("a")) << "b:\n"
                                 << treedigest::TreeBySha256(m_xDir.file("b"));
    for (const auto& [name, bytes] : folderlisting::Tree(m_xDir.file("a")))
      if (model.count(name) == 0) ADD_FAILURE() << "an empty folder of an old name came back, " << when << ": " << name;
  };
  inA.Batch();
  inB.Batch();
  converged("before the first restart");
  for (int round = 0; round < 3 && !HasFailure(); ++round) {
    for (const char* who : {"a", "b", "server"}) {
      const std::string when = "round " + std::to_string(round) + ", " + who + " restarted";
      SCOPED_TRACE(when);
      const bool isA = who[0] == 'a', isB = who[0] == 'b', isServer = !isA && !isB;
      // Just before the stop, which comes once the large file's upload has begun.
      const std::string largeA = inA.Batch(isA || isServer), largeB = inB.Batch(isB);
      CProgram& uploader = isB ? *b : *a;
      EXPECT_TRUE(uploader.WaitForLine(std::regex("^share: TVS_FILE_SYNC_BEGIN " + (isB ? largeB : largeA) + "$")))
          << uploader.Out();
      if (isA) {
        a->CloseInput();
        EXPECT_EQ(a->Wait(), 0) << a->Err();
      } else if (isB) {
        b->Signal(SIGTERM);
        EXPECT_EQ(b->Wait(), 0) << b->Err();
      } else {
        server->Signal(SIGTERM);
        EXPECT_EQ(server->Wait(), 0) << server->Err();
      }
      // A start writes its log anew: the stopped run's log is kept beside it.
      const std::string log = logs[isA ? 0 : isB ? 1 : 2];
      std::rename(m_xDir.file(log).c_str(), m_xDir.file(log + "." + std::to_string(round)).c_str());
      // While it is down, in both folders.
      inA.Batch();
      inB.Batch();
      if (isA) a = Computer("a", "start");
      if (isB) b = Computer("b", "start");
      if (isServer) server = Server();
      // Just after the start.
      if (!isB) inA.Batch();
      if (!isA) inB.Batch();
      converged(when);
      if (HasFailure()) break;
    }
  }
  for (CProgram* p : {a.get(), b.get()}) {
    p->CloseInput();
    EXPECT_EQ(p->Wait(), 0) << p->Err();
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Err();
  // Still open, so told and not failed: a stop that lands while a transfer is under way can log checks. Every
  // run's log is looked at, the stopped runs' copies included.
  for (const char* log : logs)
    for (const std::filesystem::path& copy : LogAndCopies(log)) {
      const std::string text = ReadFile(copy.string());
      for (size_t at = text.find("Assertion failure at line"); at != std::string::npos;
           at = text.find("Assertion failure at line", at + 1))
        std::cout << copy.filename().string() << " of " << log << ": " << text.substr(at, text.find('\n', at) - at)
                  << "\n";
    }
  // A failing run keeps the logs of every run of the three programs.
  KeepLogsOnFailure("restart-rounds", {logs[0], logs[1], logs[2], "a.err", "b.err", "server.err"});
}

namespace {
// The length of the largest partial download ("*.TRFR") in a computer's store; -1 while there is none.
off_t PartialIn(const std::string& state) {
  return treedigest::LargestMatch(state + "/store/TrelvoClient/*/*/DOWNLOAD/*/*.TRFR");
}
}  // namespace

// A computer asked to stop while a download is under way ends cleanly without waiting for it: it has said it
// stopped while its partial file is still short of the whole, also while the server does not answer at all
// (its process stopped). The partial stays, and after the start the download goes on from it (it is never
// seen shorter than it was kept) and the file arrives whole.
TEST_F(Programs, AComputerStoppedWhileItsDownloadIsUnderWayEndsAndGoesOnFromItsPartialFile) {
  std::unique_ptr<CProgram> server = Server();
  std::unique_ptr<CProgram> a = Computer("a", "create");
  std::unique_ptr<CProgram> b = Computer("b", "join");
  const std::string state = m_xDir.file("b.state");
  for (const bool serverAnswers : {true, false}) {
    SCOPED_TRACE(serverAnswers ? "the server answers" : "the server does not answer");
    const std::string name = serverAnswers ? "answered.bin" : "unanswered.bin";
    const std::string bytes = folderlisting::Content(name + std::to_string(m_nPort), size_t(96) << 20);
    WriteFile(m_xDir.file("a/" + name), bytes);
    const off_t chunk = 32728, whole = off_t(bytes.size());
    ASSERT_TRUE(Eventually(
        [&] {
          const off_t now = PartialIn(state);
          return now > chunk && now < whole;
        },
        120000))
        << PartialIn(state);
    if (!serverAnswers) server->Signal(SIGSTOP);
    b->CloseInput();
    // Within the bound, which is shorter than the server's answer is waited for by a command.
    EXPECT_EQ(b->Wait(), 0) << b->Err();
    EXPECT_NE(b->Out().find("\nstopped (end of input)\n"), std::string::npos) << b->Out();
    const off_t kept = PartialIn(state);
    EXPECT_GT(kept, chunk);
    EXPECT_LT(kept, whole);
    if (!serverAnswers) server->Signal(SIGCONT);
    b = Computer("b", "start");
    off_t least = whole;
    const auto arrived = [&] {
      const off_t now = PartialIn(state);
      if (now >= 0) least = std::min(least, now);
      return ReadFile(m_xDir.file("b/" + name)) == bytes;
    };
    EXPECT_TRUE(Eventually(arrived));
    EXPECT_GE(least, kept);
    EXPECT_EQ(PartialIn(state), -1);
  }
  for (CProgram* p : {a.get(), b.get()}) {
    p->CloseInput();
    EXPECT_EQ(p->Wait(), 0) << p->Err();
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Err();
}
