// The sharing server (trelvo_server) through its command line: where it listens, and the inputs it
// refuses at start, each in a process of its own with keys made by openssl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commonlibs_test/build_paths.h"
#include "commonlibs_test/temp_folder.h"
#include "freeport.h"
#include "listenline.h"
#include "testprocess.h"
#include "waitfor.h"

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Whether a TCP connection to the IPv4 or IPv6 address and port is accepted.
bool Connects(const std::string& address, int port) {
  sockaddr_storage a{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    length = sizeof *v6;
  } else {
    return false;
  }
  const int s = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), length) == 0;
  if (s >= 0) close(s);
  return connected;
}

// Whether a socket can be bound to [::1].
bool BindsIPv6Loopback() {
  const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool bound = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) close(s);
  return bound;
}

// A run of the server that ends by itself: its exit code and its two outputs.
struct CEnded {
  int code = -1;
  std::string out, err;
};

// Starts the server with the arguments, its outputs into files of the folder named after tag, the
// library's settings of this process left out of its environment.
pid_t Start(const commonlibs_test::TempFolder& dir, const std::string& tag, const std::vector<std::string>& args) {
  std::vector<std::string> a{TRV_SERVER_PROGRAM}, env;
  a.insert(a.end(), args.begin(), args.end());
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "TRELVO_", 7) != 0) env.push_back(*e);
  std::vector<char*> argv, envp;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, dir.file(tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, dir.file(tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for its end, at most the bound (then it is killed).
CEnded Ended(const commonlibs_test::TempFolder& dir, const std::string& tag, pid_t pid) {
  CEnded r;
  int status = 0;
  const bool ended = pid > 0 && WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (pid > 0 && !ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  r.code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(dir.file(tag + ".out"));
  r.err = ReadFile(dir.file(tag + ".err"));
  return r;
}

// "NAME.pem": an RSA key of the bits and its self-signed certificate, made by openssl, of the mode;
// "NAME.crt": the certificate alone.
void MakeKey(const commonlibs_test::TempFolder& dir, const std::string& name, int bits, mode_t mode) {
  const std::string key = dir.file(name + ".key"), crt = dir.file(name + ".crt");
  const std::string command = "openssl req -x509 -newkey rsa:" + std::to_string(bits) +
                              " -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" + key + "' -out '" + crt +
                              "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  WriteFile(dir.file(name + ".pem"), ReadFile(key) + ReadFile(crt));
  ASSERT_EQ(chmod(dir.file(name + ".pem").c_str(), mode), 0);
}

class ServerProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pDir = new commonlibs_test::TempFolder("server-program");
    MakeKey(*s_pDir, "server", 2048, 0600);
    MakeKey(*s_pDir, "short", 1024, 0600);
    WriteFile(s_pDir->file("shared.pem"), ReadFile(s_pDir->file("server.pem")));
    chmod(s_pDir->file("shared.pem").c_str(), 0644);
  }
  static void TearDownTestSuite() {
    delete s_pDir;
    s_pDir = nullptr;
  }
  static const commonlibs_test::TempFolder& Dir() { return *s_pDir; }
  static std::string File(const std::string& name) { return s_pDir->file(name); }
  static commonlibs_test::TempFolder* s_pDir;
};
commonlibs_test::TempFolder* ServerProgram::s_pDir = nullptr;

// A running server: its line on standard output once it listens.
struct CRunning {
  std::unique_ptr<testprocess::CProcess> process = std::make_unique<testprocess::CProcess>();
  int port = 0;
  std::string line;
};

TEST_F(ServerProgram, ListensWhereTheSettingOrListenSaysAndPrintsWhatItBound) {
  // The default (localhost), the setting of config.txt, and --listen in place of that setting.
  for (const char* store : {"named", "forced"}) {
    mkdir(File(store).c_str(), 0700);
    WriteFile(File(std::string(store) + "/config.txt"), "SERVERINTERFACEADRESS = 127.0.0.2\n");
  }
  struct Case {
    std::vector<std::string> options;
    std::string store;
    std::string expected;  // the name whose addresses it binds
  };
  std::vector<Case> cases = {
      {{}, "default", "localhost"}, {{}, "named", "127.0.0.2"}, {{"--listen", "0.0.0.0"}, "forced", "0.0.0.0"}};
  // An IPv6 address, where this machine has its loopback.
  const bool v6 = BindsIPv6Loopback();
  if (v6) cases.push_back({{"--listen", "::1"}, "six", "::1"});
  std::vector<CRunning> runs(cases.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].port = freeport::FreePort();
    std::vector<std::string> args{"--key", File("server.pem")};
    args.insert(args.end(), cases[i].options.begin(), cases[i].options.end());
    args.push_back(File(cases[i].store));
    args.push_back(std::to_string(runs[i].port));
    ASSERT_TRUE(runs[i].process->Start("trelvo_server", args, {"TRELVO_SERVER_PEM=", "TRELVO_CONFIG_DIR="}));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].store);
    ASSERT_TRUE(runs[i].process->ReadLine(runs[i].line));
    EXPECT_EQ(runs[i].line, ListeningLine(cases[i].expected, runs[i].port));
  }
  const int local = runs[0].port, named = runs[1].port, forced = runs[2].port;
  // localhost: its addresses and no other interface of the machine.
  EXPECT_TRUE(Connects("127.0.0.1", local));
  EXPECT_FALSE(Connects("127.0.0.2", local));
  EXPECT_EQ(Connects("::1", local), runs[0].line.find("[::1]:") != std::string::npos);
  EXPECT_TRUE(Connects("127.0.0.2", named));
  EXPECT_FALSE(Connects("127.0.0.1", named));
  EXPECT_TRUE(Connects("127.0.0.2", forced));
  EXPECT_TRUE(Connects("127.0.0.1", forced));
  EXPECT_FALSE(Connects("::1", forced));
  if (v6) {
    EXPECT_EQ(runs[3].line, "listening on [::1]:" + std::to_string(runs[3].port));
    EXPECT_TRUE(Connects("::1", runs[3].port));
    EXPECT_FALSE(Connects("127.0.0.1", runs[3].port));
  }
  // The key is served: a TLS client of another implementation verifies the server on localhost.
  const std::string client = "openssl s_client -connect 127.0.0.1:" + std::to_string(local) + " -CAfile '" +
                             File("server.crt") + "' -verify_return_error </dev/null >/dev/null 2>&1";
  EXPECT_EQ(std::system(client.c_str()), 0);
  // A second server on a store in use ends at once and says so.
  const CEnded second = Ended(
      Dir(), "second",
      Start(Dir(), "second", {"--key", File("server.pem"), File("default"), std::to_string(freeport::FreePort())}));
  EXPECT_EQ(second.code, 5) << second.err;
  EXPECT_NE(second.err.find("the store in " + File("default") + " is used by another server"), std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "");
  for (CRunning& r : runs) r.process->Kill();
}

TEST_F(ServerProgram, InputsItCannotUseEndItAtOnceWithTheSystemsReason) {
  WriteFile(File("a-file"), "a file, not a folder\n");
  symlink("loop", File("loop").c_str());
  // A port another socket holds on 127.0.0.1.
  const CHeldPort taken;
  ASSERT_NE(taken.Port(), 0);
  const std::string busy = std::to_string(taken.Port()), port = std::to_string(freeport::FreePort());
  // The resolver's own message for a name it cannot resolve (a name it refuses without asking DNS).
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* none = nullptr;
  const int unresolved = getaddrinfo("bad host!", port.c_str(), &hints, &none);
  ASSERT_NE(unresolved, 0);
  const std::string key = File("server.pem");
  struct {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {"a name that does not resolve",
       {"--key", key, "--listen", "bad host!", File("s1"), port},
       5,
       std::string("cannot resolve bad host!: ") + gai_strerror(unresolved)},
      {"an address and port in use",
       {"--key", key, "--listen", "127.0.0.1", File("s2"), busy},
       5,
       "cannot listen on 127.0.0.1:" + busy + ": " + strerror(EADDRINUSE)},
      {"the setting's address and port in use",
       {"--key", key, File("s3"), busy},
       5,
       "cannot listen on 127.0.0.1:" + busy + ": " + strerror(EADDRINUSE) + " (SERVERINTERFACEADRESS)"},
      {"a 1024-bit key", {"--key", File("short.pem"), File("s4"), port}, 4, "short.pem is refused by TLS: "},
      {"a store that is a file",
       {"--key", key, File("a-file"), port},
       3,
       "the store folder " + File("a-file") + " is not a folder: " + strerror(ENOTDIR)},
      {"a store below a file",
       {"--key", key, File("a-file/store"), port},
       3,
       "cannot make the store folder " + File("a-file/store") + ": " + strerror(ENOTDIR)},
      {"a store that is a link to itself",
       {"--key", key, File("loop"), port},
       3,
       "cannot resolve the store folder " + File("loop") + ": " + strerror(ELOOP)},
      {"a key file others can read: a warning, then the store that is a file",
       {"--key", File("shared.pem"), File("a-file"), port},
       3,
       "warning: the key file " + File("shared.pem") + " can be read by others (mode 0644)"},
      {"--listen without an address", {"--key", key, "--listen", File("s5"), port}, 2, "usage: trelvo_server"},
      {"--listen with an empty address", {"--key", key, "--listen", "", File("s6"), port}, 2, "usage: trelvo_server"},
      {"an unknown option", {"--bogus", key, File("s7"), port}, 2, "usage: trelvo_server"},
  };
  // All at once, then each one's end.
  std::vector<pid_t> pids;
  for (size_t i = 0; i < std::size(cases); ++i) pids.push_back(Start(Dir(), "case" + std::to_string(i), cases[i].args));
  std::vector<CEnded> ends;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    ends.push_back(Ended(Dir(), "case" + std::to_string(i), pids[i]));
    const CEnded& r = ends.back();
    EXPECT_EQ(r.code, cases[i].code) << r.err;
    EXPECT_NE(r.err.find(cases[i].message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // A warning names the key file, never what it holds; only the shared one is warned of.
    EXPECT_EQ(r.err.find("PRIVATE KEY"), std::string::npos) << r.err;
    const bool shared =
        std::find(cases[i].args.begin(), cases[i].args.end(), File("shared.pem")) != cases[i].args.end();
    EXPECT_EQ(r.err.find("can be read by others") != std::string::npos, shared) << r.err;
  }
  // OpenSSL's own reason for the short key, and no store made for it.
  EXPECT_NE(ends[3].err.find("ee key too small"), std::string::npos) << ends[3].err;
  struct stat st;
  EXPECT_NE(stat(File("s4").c_str(), &st), 0);
}

TEST_F(ServerProgram, HelpNamesItsOptionsSettingsAndExitCodes) {
  const CEnded r = Ended(Dir(), "help", Start(Dir(), "help", {"--help"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  for (const char* word : {"usage: trelvo_server", "--key PEM-FILE", "--listen ADDRESS", "--log-stderr",
                           "TRELVO_SERVER_PEM", "TRELVO_CONFIG_DIR", "TRELVO_STORE_PASSPHRASE", "SERVERINTERFACEADRESS",
                           "localhost", "Exit codes: 0 stopped, 2 usage, 3 ", " 4 no key", " 5 no listener"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

}  // namespace
