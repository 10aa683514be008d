// Runs the second-process helper that holds a device mutex.
#ifndef PLATFORM_LINUX_TESTS_MUTEX_HOLDER_CLIENT_H
#define PLATFORM_LINUX_TESTS_MUTEX_HOLDER_CLIENT_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Handed to the child so that it sees the same TAM_DEVICE_LOCK_DIR as the test.
extern char **environ;

// A child process holding (or trying to take) a device mutex.
class MutexHolder {
 public:
  // Returns only once the helper has answered or ended, so the lock is already taken or refused by
  // then. An empty answer means that no child reported.
  MutexHolder(const std::string &program, const std::string &serial) {
    int toChild[2], fromChild[2];
    // Close-on-exec leaves the child only the two ends duplicated onto its stdin and stdout. If it
    // inherited the write end of its own stdin, that input would never end.
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::string path = program;
    char *argv[] = {path.data(), const_cast<char *>(serial.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    // With this copy open, the read below would hang after a child that died silently.
    close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
    char buffer[16] = {};
    ssize_t got = read(output_, buffer, sizeof buffer - 1);
    answer_ = got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
  }
  ~MutexHolder() { finish(); }
  const std::string &answer() const { return answer_; }
  void finish() {
    if (pid_ <= 0) return;
    // Ending the child's stdin makes it release the mutex and exit, so this must precede waitpid.
    close(input_);
    close(output_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  std::string answer_;
};

#endif
