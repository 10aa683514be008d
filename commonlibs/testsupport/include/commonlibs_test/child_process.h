#pragma once
// A second process for tests: started with an argument vector (no shell),
// its standard input and output joined to the test by pipes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace commonlibs_test {

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> arguments) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<char *> argv;
    for (std::string &a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
  }
  ~ChildProcess() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    wait();
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
  }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  pid_t pid() const { return pid_; }

  // One line of the child's output without its newline; "" at its end.
  std::string readLine() {
    std::string line;
    char c;
    while (read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void writeLine(const std::string &line) {
    std::string text = line + "\n";
    ssize_t ignored = write(input_, text.data(), text.size());
    (void)ignored;
  }
  // Ends the child's input (many helpers stop then).
  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  void killNow() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  // The exit status (as waitpid gives it), or -1 when nothing runs.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    status_ = status;
    return status;
  }
  int status() const { return status_; }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  int status_ = -1;
};

}  // namespace commonlibs_test
