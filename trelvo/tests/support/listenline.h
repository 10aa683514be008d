// The addresses a server listens on, for the tests of the programs.
// The line trelvo_server prints once it listens on what a name resolves to, as the system's resolver
// gives it: "listening on 127.0.0.1:PORT" and, where the name also has one, ", [::1]:PORT".
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

inline std::string ListeningLine(const std::string& name, int port) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return "";
  std::string line;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char host[NI_MAXHOST];
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    const std::string address = a->ai_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host);
    line += (line.empty() ? "listening on " : ", ") + address + ":" + std::to_string(port);
  }
  freeaddrinfo(found);
  return line;
}

// A socket that listens on a port of 127.0.0.1 the system picks, so that a server cannot bind it;
// the port, 0 when none could be had. Closed when it goes.
class CHeldPort {
 public:
  CHeldPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (m_nSocket >= 0 && bind(m_nSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        listen(m_nSocket, 1) == 0 && getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      m_nPort = ntohs(a.sin_port);
  }
  ~CHeldPort() {
    if (m_nSocket >= 0) close(m_nSocket);
  }
  CHeldPort(const CHeldPort&) = delete;
  CHeldPort& operator=(const CHeldPort&) = delete;
  int Port() const { return m_nPort; }

 private:
  int m_nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int m_nPort = 0;
};
