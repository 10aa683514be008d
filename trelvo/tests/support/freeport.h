// A TCP port for a server a test starts later.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace freeport {

// A port no socket of this machine holds now. It is taken below (or above)
// the range the system hands out to outgoing connections and to binds of
// port 0, so that no client socket of a test running beside this one takes
// it before the server binds it.
inline int FreePort() {
  int low = 32768, high = 60999;
  if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  int first = 10000, last = low - 1;
  if (last - first < 1000) first = high + 1, last = 65535;
  static std::atomic<unsigned> s_nNext{unsigned(getpid()) * 2654435761u};
  for (int attempt = 0; attempt < 1000 && last > first; ++attempt) {
    const int port = first + int((s_nNext.fetch_add(1) * 40503u) % unsigned(last - first + 1));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  // No range of its own: one the system picks.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A socket listening on 127.0.0.1 at a port the system picks (flags as socket() takes them with the
// type, e.g. SOCK_NONBLOCK), that accepts nobody unless asked; -1 when none could be made.
inline int Listening(int &port, int flags = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace freeport
