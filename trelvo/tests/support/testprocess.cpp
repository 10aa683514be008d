/*
 * Runs child programs over a pair of pipes and collects their output in one growing string. Start
 * spawns the child; ReadLine and WaitForLine then pull from the pipe through __Read and move
 * m_nSeen along the text, so a line is handed out once. Stop, Wait and Kill end the child and
 * reset the pid, and the first two also gather its remaining output. CTestServer adds a line
 * protocol on top: "ready" after the start, "ok" after a command.
 */
#include "testprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "testpki.h"

extern char **environ;

namespace testprocess {

namespace {

long long NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Compares up to and including the '=', so an extra "HOME=/x" matches "HOME=/root" but not
// "HOMEDIR=/y"; an extra without '=' matches nothing.
bool SameName(const std::string &entry, const std::string &extra) {
  const size_t eq = extra.find('=');
  return eq != std::string::npos && entry.compare(0, eq + 1, extra, 0, eq + 1) == 0;
}

}  // namespace

std::vector<std::string> PkiEnvironment(const std::string &folder) {
  const CTestPki &pki = GetTestPki();
  std::ofstream(folder + "/server.pem") << pki.m_sServerPem;
  std::ofstream(folder + "/anchor.pem") << pki.m_sAnchorCert;
  return {"TRELVO_SERVER_PEM=" + folder + "/server.pem", "TRELVO_TRUST_ANCHOR=" + folder + "/anchor.pem",
          "TRELKS_RWHHG_VSVNHTPFGK=p4m4z8s4v5z3p5m3t7p8w2j9w2h4h1x9c4i1v3p4r6z1i3y1h7e0w1w1v0d3t8m8w7w2i"};
}

std::string Beside(const std::string &program) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink writes no terminating null, so the length comes from n. On failure s is empty, npos +
  // 1 wraps to 0 and the bare program name is returned.
  const std::string s(self, n > 0 ? size_t(n) : 0);
  return s.substr(0, s.rfind('/') + 1) + program;
}

pid_t Spawn(const std::string &path, const std::vector<std::string> &args, const std::vector<std::string> &extraEnv,
            int *out, int *in, const std::string &errorFile) {
  *out = *in = -1;
  int outs[2], ins[2];
  if (pipe2(outs, O_CLOEXEC) != 0) return -1;
  if (pipe2(ins, O_CLOEXEC) != 0) {
    close(outs[0]);
    close(outs[1]);
    return -1;
  }
  // Inherited entries named in extraEnv are dropped and the extras appended unless they end in
  // '=', so "TMPDIR=/x" replaces the value while "TMPDIR=" removes it.
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string &x : extraEnv) replaced = replaced || SameName(entry, x);
    if (!replaced) env.push_back(entry);
  }
  for (const std::string &x : extraEnv)
    if (!x.empty() && x.back() != '=') env.push_back(x);
  // These pointers refer into env, program and a, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char *> envp, argv;
  for (std::string &s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = path;
  std::vector<std::string> a = args;
  argv.push_back(program.data());
  for (std::string &s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outs[1], 1);
  posix_spawn_file_actions_adddup2(&fa, ins[0], 0);
  if (!errorFile.empty())
    posix_spawn_file_actions_addopen(&fa, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held outs[1] open, reading outs[0] would never
  // reach end of file.
  close(outs[1]);
  close(ins[0]);
  if (pid < 0) {
    close(outs[0]);
    close(ins[1]);
    return -1;
  }
  *out = outs[0];
  *in = ins[1];
  return pid;
}

CProcess::~CProcess() {
  if (IsRunning()) Kill();
  __Close();
}

bool CProcess::Start(const std::string &program, const std::vector<std::string> &args,
                     const std::vector<std::string> &extraEnv, const std::string &errorFile) {
  if (IsRunning()) Kill();
  __Close();
  m_sText.clear();
  m_nSeen = 0;
  m_nPid = Spawn(Beside(program), args, extraEnv, &m_nOut, &m_nIn, errorFile);
  return m_nPid > 0;
}

int CProcess::__Read(int ms) {
  if (m_nOut < 0) return -1;
  pollfd f = {m_nOut, POLLIN, 0};
  // A failed poll counts as nothing arrived, like a time-out. A hang-up also wakes poll, and read
  // then returns 0.
  if (poll(&f, 1, ms) <= 0) return 0;
  char buf[4096];
  const ssize_t n = read(m_nOut, buf, sizeof buf);
  if (n <= 0) {
    close(m_nOut);
    m_nOut = -1;
    return -1;
  }
  m_sText.append(buf, size_t(n));
  return 1;
}

bool CProcess::ReadLine(std::string &line, int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  for (;;) {
    // The buffered text is searched before the time is checked, so a line already received is
    // returned even with a bound of 0.
    const size_t eol = m_sText.find('\n', m_nSeen);
    if (eol != std::string::npos) {
      line.assign(m_sText, m_nSeen, eol - m_nSeen);
      m_nSeen = eol + 1;
      return true;
    }
    const long long left = end - NowMs();
    if (left <= 0 || __Read(int(left)) < 0) return false;
  }
}

bool CProcess::WaitForLine(const std::string &line, int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  for (std::string next; ReadLine(next, int(std::max(0LL, end - NowMs())));)
    if (next == line) return true;
  return false;
}

bool CProcess::Send(const std::string &line) {
  if (m_nIn < 0) return false;
  const std::string text = line + "\n";
  return write(m_nIn, text.data(), text.size()) == ssize_t(text.size());
}

void CProcess::Kill() {
  // A pid of -1 must not reach kill, which would take it as every process it may signal.
  if (m_nPid <= 0) return;
  kill(m_nPid, SIGKILL);
  waitpid(m_nPid, nullptr, 0);
  m_nPid = -1;
  __Close();
}

int CProcess::Stop(int timeoutMs) {
  if (m_nPid <= 0) return -1;
  if (m_nIn >= 0) close(m_nIn);
  m_nIn = -1;
  return __Reap(timeoutMs);
}

int CProcess::Wait(int timeoutMs) {
  if (m_nPid <= 0) return -1;
  bool timedOut = false;
  const int status = __Reap(timeoutMs, &timedOut);
  if (timedOut) return -1;
  // A child ended by SIGKILL from elsewhere gives 128 + 9 = 137, while -1 stands for a time-out or
  // no child.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void CProcess::Signal(int signal) {
  if (m_nPid > 0) kill(m_nPid, signal);
}

int CProcess::__Reap(int timeoutMs, bool *timedOut) {
  const long long end = NowMs() + timeoutMs;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(m_nPid, &status, WNOHANG);
    if (done == m_nPid) break;
    if (NowMs() >= end) {
      kill(m_nPid, SIGKILL);
      waitpid(m_nPid, &status, 0);
      if (timedOut) *timedOut = true;
      break;
    }
    // Keep its output flowing while it ends.
    if (__Read(20) < 0) usleep(20000);
  }
  m_nPid = -1;
  // The pipe can still hold the child's last output. Reading goes on until it closes or a second
  // passes with nothing new, as when a grandchild keeps the write end open.
  while (__Read(1000) > 0) {
  }
  __Close();
  return status;
}

void CProcess::__Close() {
  if (m_nOut >= 0) close(m_nOut);
  if (m_nIn >= 0) close(m_nIn);
  m_nOut = m_nIn = -1;
}

std::string Hex(const unsigned char *bytes, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; i++) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return out;
}

CTestServer::CTestServer(const std::string &folder, int port)
    : m_sFolder(folder), m_nPort(port), m_vEnv(PkiEnvironment(folder)) {}

bool CTestServer::Start() {
  return m_xProcess.Start("trelvo_test_server", {m_sFolder + "/server", std::to_string(m_nPort)}, m_vEnv) &&
         m_xProcess.WaitForLine("ready");
}

bool CTestServer::Ask(const std::string &command, std::string *answer) {
  if (!m_xProcess.Send(command)) return false;
  std::string last;
  // For the output "5", "ok" the answer is "5"; for "ok" alone it is empty.
  for (std::string line; m_xProcess.ReadLine(line);) {
    if (line == "ok") {
      if (answer) *answer = last;
      return true;
    }
    last = line;
  }
  return false;
}

}  // namespace testprocess
