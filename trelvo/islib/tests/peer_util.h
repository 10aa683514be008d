// Runs the store_peer program (built beside the tests) as a second process.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testprocess.h"

namespace peer {

inline std::string PeerPath() { return testprocess::Beside("trelvo_store_peer"); }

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
  p.pid = testprocess::Spawn(PeerPath(), args, extraEnv, &p.out, &p.in);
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
