#include "process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace unlocker_test {
namespace {

// The parent's environment without any script variables, then `env`.
std::vector<std::string> buildEnvironment(const Env& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("MVK_FAKE_", 0) == 0 || entry.rfind("UNLOCKER_", 0) == 0 || entry.rfind("MVK_EMU_", 0) == 0 ||
        entry.rfind("LD_PRELOAD=", 0) == 0)
      continue;
    out.push_back(entry);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

[[noreturn]] void execChild(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& envStrings) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}

int waitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void readAll(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, size_t(n));
  }
}

}  // namespace

RunResult runPiped(const std::string& program, const std::vector<std::string>& args, const Env& env,
                   const std::string& input) {
  RunResult result;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return result;
  // The whole input fits the pipe, so it can be written before the child runs.
  size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += size_t(n);
  }
  close(in[1]);
  std::vector<std::string> envStrings = buildEnvironment(env);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(out[0]);
    close(out[1]);
    execChild(program, args, envStrings);
  }
  close(out[1]);
  readAll(out[0], result.output);
  close(out[0]);
  result.exitStatus = waitStatus(pid);
  readAll(in[0], result.unreadInput);
  close(in[0]);
  return result;
}

RunResult runOnTerminal(const std::string& program, const std::vector<std::string>& args, const Env& env,
                        const std::string& prompt, const std::string& typed) {
  RunResult result;
  std::vector<std::string> envStrings = buildEnvironment(env);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return result;
  if (pid == 0) execChild(program, args, envStrings);
  bool sent = false;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    int ready = poll(&p, 1, 60000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      kill(pid, SIGKILL);  // silent for a minute: stuck
      break;
    }
    if (ready < 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child has closed the terminal
    result.output.append(buf, size_t(n));
    if (!sent && result.output.find(prompt) != std::string::npos) {
      std::string line = typed + "\n";
      if (write(master, line.data(), line.size()) != ssize_t(line.size())) break;
      sent = true;
    }
  }
  close(master);
  result.exitStatus = waitStatus(pid);
  return result;
}

}  // namespace unlocker_test
