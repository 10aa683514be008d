// Runs a program with the environment of this process minus LD_PRELOAD and MVK_EMU_STATE, plus
// the given variables; collects its standard output and exit code.
#pragma once

#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Starts a child with posix_spawn, its standard output tied to a pipe that the parent drains
// before it collects the exit status. Standard error stays that of the caller.
extern char** environ;

namespace mvktest {

// exitCode stays -1 if the pipe or the spawn fails, and is -1 too if the child ends by a signal.
struct ProgramRun {
  int exitCode = -1;
  std::string out;
};

// argv must not be empty, and argv[0] must be a path, since posix_spawn does not search PATH.
inline ProgramRun runProgram(std::vector<std::string> argv, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("MVK_EMU_STATE=", 0) == 0) continue;
    env.push_back(v);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // The pointers lead into the strings themselves, so env and argv must stay unchanged until the
  // spawn.
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  auto envp = pointers(env);
  auto argp = pointers(argv);

  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  ProgramRun run;
  if (rc == 0) {
    // Reads to end of file before waiting; a child blocked on a full pipe would never exit.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) run.out.append(buf, size_t(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipefd[0]);
  return run;
}

}  // namespace mvktest
