// A loopback TLS peer on raw OpenSSL (not the library's connection item): it
// listens or connects, runs its handshake on a thread of its own, and then
// sends exact bytes with chosen record sizes, reads what arrives, and ends
// with close_notify or a reset. Also a plain TCP listener and client.
#pragma once

#include <openssl/ssl.h>

#include "tempdir.h"

#include <string>
#include <thread>
#include <vector>

// A listening socket on 127.0.0.1 with a free port.
class CTestListener {
 public:
  // rcvbuf > 0 sets SO_RCVBUF on the listening socket (inherited by accepted ones).
  explicit CTestListener(int rcvbuf = 0);
  ~CTestListener();
  int Port() const { return m_nPort; }
  std::string PortText() const { return std::to_string(m_nPort); }
  // Accepts one connection; -1 after the time-out (ms).
  int Accept(int timeoutMs = 20000);

 private:
  int m_nFd = -1;
  int m_nPort = 0;
};

// A plain TCP connection to 127.0.0.1:port; -1 on failure.
int TestConnectTcp(int port);

class CTlsPeer {
 public:
  CTlsPeer();
  ~CTlsPeer();
  CTlsPeer(const CTlsPeer&) = delete;
  CTlsPeer& operator=(const CTlsPeer&) = delete;

  // Server role on an accepted socket, with the key and certificate of pem.
  void StartAccept(int fd, const std::string& pem);
  // Client role: connects to 127.0.0.1:port (no verification of the server).
  void StartConnect(int port);
  // Waits for the handshake; true when it succeeded.
  bool WaitHandshake();

  // Writes the bytes in TLS records of at most chunk bytes each.
  bool Write(const void* data, size_t n, size_t chunk = 16384);
  bool Write(const std::vector<unsigned char>& b, size_t chunk = 16384) { return Write(b.data(), b.size(), chunk); }
  // Reads exactly n bytes (waits at most timeoutMs in all); fewer on close or time-out.
  std::vector<unsigned char> Read(size_t n, int timeoutMs = 20000);
  // Reads until the peer closes (or the time-out).
  std::vector<unsigned char> ReadAll(int timeoutMs = 20000);
  void SendCloseNotify();
  // Closes the TCP connection with a reset.
  void Reset();
  int Fd() const { return m_nFd; }
  SSL* Ssl() const { return m_pSsl; }

 private:
  SSL_CTX* m_pCtx = nullptr;
  SSL* m_pSsl = nullptr;
  int m_nFd = -1;
  bool m_bOk = false;
  std::thread m_xThread;
};

// A fresh working folder for TLS tests: the process works in it, the server
// key setting holds the test PKI's server key and certificate, the trust
// anchor its anchor, and the library's TLS contexts start afresh. All undone
// at the end.
class CTlsTestFolder {
 public:
  CTlsTestFolder();
  ~CTlsTestFolder();
  const CTempDir& Dir() const { return m_xDir; }

 private:
  CTempDir m_xDir;
  std::string m_sOldCwd;
};
