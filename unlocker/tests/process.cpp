/*
 * Starts a program with a controlled environment and gathers its output and exit status, either
 * through the shared runProgram helper or on a pseudo-terminal driven here. The terminal run
 * forks, types one line once the prompt has appeared, and reads until the program closes the
 * terminal or falls silent. Both ways drop the script variables the test process inherited before
 * they add those of the run, so a test's result does not depend on the shell it was started from.
 */
#include "process.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commonlibs_test/program.h"

extern char** environ;

namespace unlocker_test {
namespace {

// The script variables, which a run takes only from its own `env`.
const std::array<const char*, 4> kDropped = {"MVK_FAKE_", "UNLOCKER_", "MVK_EMU_", "LD_PRELOAD="};

// The parent's environment without any script variables, then `env`.
std::vector<std::string> buildEnvironment(const Env& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool dropped = false;
    // rfind from position 0 can match only at the start, so this is a prefix test. "MVK_FAKE_"
    // drops the whole family, while the "=" in "LD_PRELOAD=" limits that one to the exact name.
    for (const char* prefix : kDropped) dropped = dropped || entry.rfind(prefix, 0) == 0;
    if (!dropped) out.push_back(entry);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

[[noreturn]] void execChild(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& envStrings) {
  // The arrays point into the strings of the caller, which live until execve replaces the process
  // image.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  execve(program.c_str(), argv.data(), envp.data());
  // Reached only if execve fails. _exit skips the exit handlers and stdio buffers copied from the
  // test process, which would otherwise run or print twice.
  _exit(127);
}

int waitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

RunResult runPiped(const std::string& program, const std::vector<std::string>& args, const Env& env,
                   const std::string& input) {
  commonlibs_test::ProgramSetup setup;
  setup.argv = {program};
  setup.argv.insert(setup.argv.end(), args.begin(), args.end());
  // The same prefixes buildEnvironment uses, so both kinds of run start from the same environment.
  setup.drop = {kDropped.begin(), kDropped.end()};
  for (const auto& [k, v] : env) setup.env.push_back(k + "=" + v);
  setup.input = input;
  const commonlibs_test::ProgramRun run = commonlibs_test::runProgram(std::move(setup));
  RunResult result;
  result.exitStatus = run.exitCode;
  result.output = run.out;
  result.unreadInput = run.unreadInput;
  return result;
}

RunResult runOnTerminal(const std::string& program, const std::vector<std::string>& args, const Env& env,
                        const std::string& prompt, const std::string& typed) {
  RunResult result;
  std::vector<std::string> envStrings = buildEnvironment(env);
  int master = -1;
  // The terminal becomes the child's standard input, output and error, so error messages land in
  // `output` as well.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return result;
  if (pid == 0) execChild(program, args, envStrings);
  bool sent = false;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The limit counts from the last output, not from the start; a program that keeps printing is
    // not cut off.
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
    // Searches all the output so far, because the prompt may arrive in pieces. `sent` keeps the
    // line from being typed again on later reads.
    if (!sent && result.output.find(prompt) != std::string::npos) {
      std::string line = typed + "\n";
      if (write(master, line.data(), line.size()) != ssize_t(line.size())) break;
      sent = true;
    }
  }
  // Closed before the wait: the hang-up can end a child that still holds the terminal, and a child
  // can't stay blocked writing to it.
  close(master);
  result.exitStatus = waitStatus(pid);
  return result;
}

}  // namespace unlocker_test
