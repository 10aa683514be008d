#pragma once
// A program run as a separate process for a test, with no shell between. Its
// environment is this process's without the variables that start with one of
// the dropped prefixes, then the given NAME=value entries. Its standard input
// is a pipe holding the given text (closed after it) or, when interactive, a
// pipe the test writes lines to; its standard output is collected, read line
// by line (interactive), written to a file, or the test's own; its standard
// error is written to a file or is the test's own. It runs in the given
// working folder or the test's own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace commonlibs_test {

struct ProgramSetup {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> drop;  // prefixes such as "LD_PRELOAD="
  std::vector<std::string> env;   // NAME=value, after the kept variables
  std::string input;              // small enough for a pipe
  bool collectOutput = false;
  bool interactive = false;  // writeLine() and readLine() instead of input and collected output
  std::string outputFile;    // when not collected; empty: the test's own
  std::string errorFile;     // empty: the test's own
  std::string folder;        // working folder; empty: the test's own
};

class Program {
 public:
  explicit Program(ProgramSetup setup) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
      std::string entry = *e;
      bool dropped = false;
      for (const std::string &prefix : setup.drop) dropped = dropped || entry.rfind(prefix, 0) == 0;
      if (!dropped) env.push_back(std::move(entry));
    }
    env.insert(env.end(), setup.env.begin(), setup.env.end());
    int in[2], out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) return;
    interactive_ = setup.interactive;
    if ((setup.collectOutput || interactive_) && pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    // The whole input fits the pipe, so it can be written before the child runs.
    size_t written = 0;
    while (written < setup.input.size()) {
      ssize_t n = write(in[1], setup.input.data() + written, setup.input.size() - written);
      if (n <= 0) break;
      written += size_t(n);
    }
    if (interactive_)
      writer_ = in[1];
    else
      close(in[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!setup.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.folder.c_str());
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (out[1] >= 0)
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else if (!setup.outputFile.empty())
      posix_spawn_file_actions_addopen(&actions, 1, setup.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!setup.errorFile.empty())
      posix_spawn_file_actions_addopen(&actions, 2, setup.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv, envp;
    for (std::string &a : setup.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (argv[0] == nullptr || posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    if (interactive_)
      close(in[0]);
    else
      input_ = in[0];
    if (out[1] >= 0) {
      close(out[1]);
      output_ = out[0];
    }
  }
  ~Program() {
    kill();
    wait();
    closeInput();
    if (output_ >= 0) close(output_);
  }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  // One line of the output without its newline; "" at its end (interactive).
  std::string readLine() {
    std::string line;
    char c;
    while (output_ >= 0 && read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void writeLine(const std::string &line) {
    const std::string text = line + "\n";
    ssize_t ignored = writer_ >= 0 ? write(writer_, text.data(), text.size()) : -1;
    (void)ignored;
  }
  // Ends the input (many programs stop then).
  void closeInput() {
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
  }

  // Collects the output unless interactive, then waits for the end: the exit
  // code, or 128 + the signal; -1 when the program did not start.
  int wait() {
    if (output_ >= 0 && !interactive_) {
      char buf[4096];
      for (;;) {
        ssize_t n = read(output_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out_.append(buf, size_t(n));
      }
      close(output_);
      output_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = 0;
      status_ = status;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }
    if (input_ >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(input_, buf, sizeof buf)) > 0) unread_.append(buf, size_t(n));
      close(input_);
      input_ = -1;
    }
    return exitCode_;
  }

  // After wait(): what the program wrote (when collected) and what it left of its input.
  const std::string &output() const { return out_; }
  const std::string &unreadInput() const { return unread_; }
  // The last status as waitpid gave it; -1 before.
  int status() const { return status_; }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  int writer_ = -1;
  bool interactive_ = false;
  int status_ = -1;
  int exitCode_ = -1;
  std::string out_;
  std::string unread_;
};

struct ProgramRun {
  int exitCode = -1;  // or 128 + the signal
  std::string out;
  std::string unreadInput;
};

// Runs the program to its end, its standard output collected.
inline ProgramRun runProgram(ProgramSetup setup) {
  setup.collectOutput = true;
  Program program(std::move(setup));
  ProgramRun run;
  run.exitCode = program.wait();
  run.out = program.output();
  run.unreadInput = program.unreadInput();
  return run;
}

}  // namespace commonlibs_test
