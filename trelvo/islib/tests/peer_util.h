// Runs the store_peer program (built beside the tests) as a second process.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace peer {

inline std::string PeerPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string s(self, n > 0 ? size_t(n) : 0);
  return s.substr(0, s.rfind('/') + 1) + "trelvo_store_peer";
}

struct Peer {
  pid_t pid = -1;
  int out = -1;
  int in = -1;       // the peer's standard input
  std::string text;  // output read so far
};

// Starts the peer with the arguments; extra entries "NAME=value" are added to
// (or replace) the environment.
inline Peer Start(const std::vector<std::string> &args, const std::vector<std::string> &extraEnv = {}) {
  Peer p;
  int fds[2], ins[2];
  if (pipe(fds) != 0) return p;
  if (pipe(ins) != 0) return p;
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string &x : extraEnv)
      if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  for (const std::string &x : extraEnv)
    if (x.back() != '=') env.push_back(x);  // "NAME=" removes NAME
  std::vector<char *> envp, argv;
  for (std::string &s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = PeerPath();
  argv.push_back(path.data());
  std::vector<std::string> a = args;
  for (std::string &s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_adddup2(&fa, ins[0], 0);
  posix_spawn_file_actions_addclose(&fa, ins[1]);
  if (posix_spawn(&p.pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  close(ins[0]);
  p.out = fds[0];
  p.in = ins[1];
  return p;
}

// Reads what the peer printed within ms milliseconds (or until it closes).
inline std::string ReadFor(Peer &p, int ms) {
  pollfd f = {p.out, POLLIN, 0};
  while (poll(&f, 1, ms) > 0) {
    char buf[4096];
    const ssize_t n = read(p.out, buf, sizeof buf);
    if (n <= 0) break;
    p.text.append(buf, size_t(n));
  }
  return p.text;
}

// Waits for the peer to end; its whole output. status gets the wait status.
inline std::string Finish(Peer &p, int *status = nullptr) {
  if (p.in >= 0) close(p.in);
  p.in = -1;
  char buf[4096];
  ssize_t n;
  while ((n = read(p.out, buf, sizeof buf)) > 0) p.text.append(buf, size_t(n));
  close(p.out);
  int st = 0;
  waitpid(p.pid, &st, 0);
  if (status) *status = st;
  return p.text;
}

inline std::string Run(const std::vector<std::string> &args, const std::vector<std::string> &extraEnv = {},
                       int *status = nullptr) {
  Peer p = Start(args, extraEnv);
  return Finish(p, status);
}

}  // namespace peer
