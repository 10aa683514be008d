// Loopback proxies for tests: an HTTPS CONNECT proxy and a SOCKS5 proxy with
// scripted answers, both able to tunnel to a target, and a TCP echo target.
// Every connection and every request received is recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Listens on 127.0.0.1 on a free port and serves each connection on a thread.
class CLoopbackServer {
 public:
  CLoopbackServer();
  virtual ~CLoopbackServer();
  CLoopbackServer(const CLoopbackServer&) = delete;
  CLoopbackServer& operator=(const CLoopbackServer&) = delete;

  int Port() const { return m_nPort; }
  std::string PortText() const { return std::to_string(m_nPort); }
  int Connections() const { return m_nConnections.load(); }
  // No connection waits to be accepted and every accepted one counts at least
  // n (see CFakeProxy::AllAnswered).
  bool NonePendingAndAtLeast(int n) const;
  // Stops accepting and ends every connection (also done by the destructor of
  // the most derived class).
  void Stop();

 protected:
  void Start();
  virtual void Serve(int socket) = 0;
  // Reads until the text ends with the marker, or the peer closes; false on close.
  static bool ReadUntil(int socket, std::string& text, const std::string& marker, size_t limit = 65536);
  static bool ReadExact(int socket, std::string& out, size_t n);
  static bool SendAll(int socket, const std::string& bytes);
  // Relays bytes both ways until either side closes; the target is always on
  // the loopback address, whatever the request named.
  void Tunnel(int client, int port);
  bool Stopping() const { return m_bStop.load(); }

 private:
  void AcceptLoop();

  int m_nListen = -1;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nConnections{0};
  std::thread m_xAccept;
  // Held while a connection is taken off the queue and counted.
  mutable std::mutex m_xAcceptMutex;
  std::mutex m_xMutex;
  std::vector<std::thread> m_aWorkers;
  std::vector<int> m_aSockets;
};

// Echoes every byte back.
class CEchoServer : public CLoopbackServer {
 public:
  CEchoServer() { Start(); }
  ~CEchoServer() override { Stop(); }

 protected:
  void Serve(int socket) override;
};

class CFakeProxy : public CLoopbackServer {
 public:
  enum class EHttps {
    Ok,                 // 200, then a tunnel to the CONNECT target
    OkInFragments,      // the 200 status line in three pieces
    AuthClose,          // 407 announcing that it closes, then closes
    AuthKeep,           // 407 without closing
    Silent,             // reads the request, answers nothing
    NeverComplete,      // "HTTP/1.0" and nothing more
    CloseBeforeAnswer,  // reads the request and closes
    Oversized,          // more than 5000 bytes without a status line
  };
  struct SocksScript {
    std::string method = std::string("\x05\x00", 2);
    int replyCode = 0;
    int replyAtyp = 1;  // 1, 3 or 4
  };

  // An HTTPS CONNECT proxy.
  explicit CFakeProxy(EHttps mode);
  // A SOCKS5 proxy.
  explicit CFakeProxy(const SocksScript& script);
  ~CFakeProxy() override { Stop(); }

  // The bytes each connection sent before the proxy answered (request, or
  // greeting followed by the connect request).
  std::vector<std::string> Requests() const;
  // Connections whose scripted bytes were sent (for a proxy that answers
  // nothing: whose request was read).
  int ScriptedCount() const { return m_nScripted.load(); }
  // Every connection made so far has had its scripted bytes sent.
  bool AllAnswered() const;

 protected:
  void Serve(int socket) override;

 private:
  void ServeHttps(int socket);
  void ServeSocks(int socket);
  void Record(const std::string& request);
  void Scripted();

  bool m_bSocks;
  EHttps m_eMode = EHttps::Ok;
  SocksScript m_xSocks;
  mutable std::mutex m_xMutex;
  std::vector<std::string> m_aRequests;
  std::atomic<int> m_nScripted{0};
};
