/*
 * Runs TCP servers on the loopback address: one thread accepts, and each connection gets a worker
 * that runs the derived class's Serve. The proxy reads a request, records it, plays its scripted
 * answer, counts the connection as scripted and then tunnels, holds or shuts down the socket.
 * Accepted sockets go into a shared list and are closed in Stop, after the workers have ended.
 * Derived classes call Start when they are built and Stop in their destructor, while Serve still
 * resolves to them.
 */
#include "fakeproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

CLoopbackServer::CLoopbackServer() {
  m_nListen = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(m_nListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which lets the system pick a free one; getsockname then reports it.
  bind(m_nListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(m_nListen, 64);
  socklen_t len = sizeof a;
  getsockname(m_nListen, reinterpret_cast<sockaddr*>(&a), &len);
  m_nPort = ntohs(a.sin_port);
}

CLoopbackServer::~CLoopbackServer() { Stop(); }

void CLoopbackServer::Start() {
  m_xAccept = std::thread([this] { AcceptLoop(); });
}

void CLoopbackServer::Stop() {
  // Only the first call does the work, so a derived destructor and the base one can both call
  // Stop.
  if (m_bStop.exchange(true)) return;
  if (m_xAccept.joinable()) m_xAccept.join();
  {
    std::lock_guard<std::mutex> lock(m_xMutex);
    // Shutdown wakes workers blocked in recv or poll. Closing waits until they are joined, so no
    // descriptor number is reused under a running worker.
    for (int s : m_aSockets) shutdown(s, SHUT_RDWR);
  }
  for (auto& t : m_aWorkers) t.join();
  for (int s : m_aSockets) close(s);
  if (m_nListen >= 0) close(m_nListen);
  m_nListen = -1;
}

bool CLoopbackServer::NonePendingAndAtLeast(int n) const {
  // Under this lock no connection can sit between leaving the queue and being counted.
  std::lock_guard<std::mutex> accepting(m_xAcceptMutex);
  pollfd p = {m_nListen, POLLIN, 0};
  if (poll(&p, 1, 0) > 0) return false;
  return n >= m_nConnections.load();
}

void CLoopbackServer::AcceptLoop() {
  while (!m_bStop.load()) {
    pollfd p = {m_nListen, POLLIN, 0};
    // The 50 ms limit makes the loop look at the stop flag even when nobody connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int s;
    {
      std::lock_guard<std::mutex> accepting(m_xAcceptMutex);
      s = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (s >= 0) m_nConnections.fetch_add(1);
    }
    if (s < 0) continue;
    std::lock_guard<std::mutex> lock(m_xMutex);
    m_aSockets.push_back(s);
    m_aWorkers.emplace_back([this, s] { Serve(s); });
  }
}

bool CLoopbackServer::ReadUntil(int socket, std::string& text, const std::string& marker, size_t limit) {
  char c;
  while (text.size() < limit) {
    // One byte per call, so nothing after the marker is taken and a tunnel can still relay it.
    const ssize_t n = recv(socket, &c, 1, 0);
    if (n <= 0) return false;
    text += c;
    if (text.size() >= marker.size() && text.compare(text.size() - marker.size(), marker.size(), marker) == 0)
      return true;
  }
  return false;
}

bool CLoopbackServer::ReadExact(int socket, std::string& out, size_t n) {
  char buffer[512];
  while (n > 0) {
    const ssize_t r = recv(socket, buffer, std::min(n, sizeof buffer), 0);
    if (r <= 0) return false;
    out.append(buffer, size_t(r));
    n -= size_t(r);
  }
  return true;
}

bool CLoopbackServer::SendAll(int socket, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
    // which would by default end the process.
    const ssize_t n = send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

void CLoopbackServer::Tunnel(int client, int port) {
  const int target = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(target);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_xMutex);
    m_aSockets.push_back(target);
  }
  // Checked after the target is listed: either Stop finds the socket in the list and shuts it
  // down, or this line sees the flag that Stop set before. Otherwise the poll below, which has no
  // time limit, could keep Stop waiting in its join.
  if (Stopping()) return;
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0) break;
    bool done = false;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !SendAll(fds[1 - i].fd, std::string(buffer, size_t(n)))) done = true;
    }
    if (done) break;
  }
  shutdown(target, SHUT_RDWR);
  shutdown(client, SHUT_RDWR);
}

void CEchoServer::Serve(int socket) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0 || !SendAll(socket, std::string(buffer, size_t(n)))) return;
  }
}

// Start comes in the body, when the members are set and Serve already resolves to this class.
CFakeProxy::CFakeProxy(EHttps mode) : m_bSocks(false), m_eMode(mode) { Start(); }

CFakeProxy::CFakeProxy(const SocksScript& script) : m_bSocks(true), m_xSocks(script) { Start(); }

std::vector<std::string> CFakeProxy::Requests() const {
  std::lock_guard<std::mutex> lock(m_xMutex);
  return m_aRequests;
}

void CFakeProxy::Record(const std::string& request) {
  std::lock_guard<std::mutex> lock(m_xMutex);
  m_aRequests.push_back(request);
}

void CFakeProxy::Scripted() { m_nScripted.fetch_add(1); }

// The scripted count is read before the connection count, so a connection arriving in between
// gives false rather than a wrong true.
bool CFakeProxy::AllAnswered() const { return NonePendingAndAtLeast(m_nScripted.load()); }

void CFakeProxy::Serve(int socket) {
  if (m_bSocks)
    ServeSocks(socket);
  else
    ServeHttps(socket);
}

namespace {
// Waits until the peer closes or the socket is shut down.
void Hold(int socket) {
  char c;
  while (recv(socket, &c, 1, 0) > 0) {
  }
}
}  // namespace

void CFakeProxy::ServeHttps(int socket) {
  std::string request;
  // A client that leaves before the blank line is neither recorded nor counted as scripted, so
  // AllAnswered stays false after it.
  if (!ReadUntil(socket, request, "\r\n\r\n")) return;
  Record(request);
  // "CONNECT host:port HTTP/1.0"
  const size_t sp = request.find(' '), colon = request.find(':', sp), end = request.find(' ', colon);
  // For "CONNECT a:443 HTTP/1.0" sp is 7, colon 9 and end 13, so the three characters from 10 on
  // give 443.
  const int port = atoi(request.substr(colon + 1, end - colon - 1).c_str());
  switch (m_eMode) {
    case EHttps::Ok:
    case EHttps::OkInFragments:
      if (m_eMode == EHttps::Ok) {
        SendAll(socket, "HTTP/1.0 200 Connection established\r\n\r\n");
      } else {
        SendAll(socket, "HTT");
        // The pauses make it likely that the pieces reach the client in separate reads.
        usleep(20000);
        SendAll(socket, "P/1.0 20");
        usleep(20000);
        SendAll(socket, "0 Connection established\r\n\r\n");
      }
      Scripted();
      Tunnel(socket, port);
      return;
    case EHttps::AuthClose:
      SendAll(socket, "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Connection: close\r\n\r\n");
      Scripted();
      // Only shut down here, since Stop closes the descriptor later.
      shutdown(socket, SHUT_RDWR);
      return;
    case EHttps::AuthKeep:
      SendAll(socket, "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Connection: Keep-Alive\r\n\r\n");
      Scripted();
      Hold(socket);
      return;
    case EHttps::Silent:
      Scripted();
      Hold(socket);
      return;
    case EHttps::NeverComplete:
      SendAll(socket, "HTTP/1.0");
      Scripted();
      Hold(socket);
      return;
    case EHttps::CloseBeforeAnswer:
      shutdown(socket, SHUT_RDWR);
      Scripted();
      return;
    case EHttps::Oversized:
      SendAll(socket, std::string(6000, 'x'));
      Scripted();
      Hold(socket);
      return;
  }
}

void CFakeProxy::ServeSocks(int socket) {
  std::string request;
  // Three bytes are a SOCKS5 greeting that offers a single method: version, count, method.
  if (!ReadExact(socket, request, 3)) return;
  SendAll(socket, m_xSocks.method);
  std::string head;
  // A client that gives up after the method answer still counts as scripted, with only its
  // greeting recorded.
  if (!ReadExact(socket, head, 4)) {
    Record(request);
    Scripted();
    return;
  }
  std::string address;
  if (head[3] == 1) {
    ReadExact(socket, address, 4);
  } else if (head[3] == 3) {
    ReadExact(socket, address, 1);
    // A host name comes as a length byte and that many characters; both stay in the recorded
    // request.
    ReadExact(socket, address, uint8_t(address[0]));
  }
  std::string port;
  ReadExact(socket, port, 2);
  Record(request + head + address + port);
  std::string reply("\x05", 1);
  reply += char(m_xSocks.replyCode);
  reply += '\0';
  reply += char(m_xSocks.replyAtyp);
  // The length is passed because the zero bytes would otherwise end the literal early.
  if (m_xSocks.replyAtyp == 1) reply += std::string("\x7F\x00\x00\x01", 4);
  if (m_xSocks.replyAtyp == 3) reply += std::string("\x09localhost", 10);
  if (m_xSocks.replyAtyp == 4) reply += std::string(15, '\0') + "\x01";
  reply += std::string("\x04\xD2", 2);  // port 1234
  SendAll(socket, reply);
  Scripted();
  if (m_xSocks.replyCode == 0)
    Tunnel(socket, (uint8_t(port[0]) << 8) | uint8_t(port[1]));
  else
    Hold(socket);
}
