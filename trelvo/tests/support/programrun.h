// The programs a user runs, each in a process of its own: the sharing server (trelvo_server) with a key and
// certificate made by openssl, and computers of a shared folder (the example program) on 127.0.0.1 over TLS; the
// fixture that starts them in a folder of the test's.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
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
#include "waitfor.h"

extern char** environ;

namespace programrun {

inline long long NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

inline std::string ReadFile(const std::string& path) { return folderlisting::ReadBytes(path); }

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Polls until the condition holds, at most the bound.
inline bool Eventually(const std::function<bool()>& condition, int boundMs = 120000) {
  return WaitUntil(condition, std::chrono::milliseconds(boundMs), std::chrono::milliseconds(50));
}

// The environment of this process without the library's settings, and the given entries.
inline std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "TRELVO_", 7) != 0) env.push_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// What a folder is to hold: files by relative name with their bytes, folders by name with a trailing '/'.
using Model = std::map<std::string, std::string>;

// The model's change of a rename of a file or folder (with what it holds).
inline void MoveInModel(Model& model, const std::string& from, const std::string& to) {
  Model moved;
  for (auto it = model.begin(); it != model.end();) {
    if (it->first != from && it->first.rfind(from + "/", 0) != 0) {
      ++it;
      continue;
    }
    moved[to + it->first.substr(from.size())] = it->second;
    it = model.erase(it);
  }
  model.insert(moved.begin(), moved.end());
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
inline void MakeKey(const commonlibs_test::TempFolder& dir, const std::string& name) {
  const std::string key = dir.file(name + ".key"), crt = dir.file(name + ".crt");
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" + key +
                              "' -out '" + crt + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  WriteFile(dir.file(name + ".pem"), ReadFile(key) + ReadFile(crt));
}

// What the example prints on standard output: notifications and its own lines, nothing else.
inline const std::regex kExampleLine(
    "^(account: TVA_[A-Z_]+|share: TVS_[A-Z_]+( .*)?|synchronising /.*|stopping \\(.*\\)|"
    "stopped \\(.*\\))$");

inline bool OnlyNotifications(const std::string& out) {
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
  // A computer: NAME's folder, state folder and password file, by the command line the README shows; with entries
  // added to its environment.
  std::unique_ptr<CProgram> Computer(const std::string& name, const std::string& command,
                                     const std::string& anchor = "server.crt",
                                     const std::vector<std::string>& env = {}) {
    WriteFile(m_xDir.file(name + ".pw"), "pw-" + name + "\n");
    std::vector<std::string> args{TRV_EXAMPLE_PROGRAM, "--state", Place(name + ".state"), "--password-file",
                                  m_xDir.file(name + ".pw")};
    for (const std::string& a : {command, m_sAddress, "computer-" + name, name + "@example.com", Place(name)})
      args.push_back(a);
    if (command != "start") args.push_back(m_xDir.file("invitation.txt"));
    std::vector<std::string> all{"TRELVO_TRUST_ANCHOR=" + m_xDir.file(anchor)};
    all.insert(all.end(), env.begin(), env.end());
    auto p = std::make_unique<CProgram>(args, all, m_xDir.file(name + ".err"));
    EXPECT_TRUE(p->WaitForLine(std::regex("^synchronising " + Place(name) + "$"))) << p->Out() << p->Err();
    return p;
  }
  // Where a computer's folder (NAME) and state folder (NAME.state) lie: in the test's folder, or in the folder
  // m_mPlaces gives for the computer.
  std::string Place(const std::string& name) const {
    const std::string computer = name.substr(0, name.find('.'));
    const auto it = m_mPlaces.find(computer);
    return (it == m_mPlaces.end() ? m_xDir.path() : it->second) + "/" + name;
  }
  // Written into one folder, the file arrives with its bytes in the other.
  void Arrives(const std::string& from, const std::string& to, const std::string& name, const std::string& text) {
    if (!from.empty()) WriteFile(Place(from) + "/" + name, text);
    EXPECT_TRUE(Eventually([&] { return ReadFile(Place(to) + "/" + name) == text; })) << name << " in " << to;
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
  std::map<std::string, std::string> m_mPlaces;
};

}  // namespace programrun
