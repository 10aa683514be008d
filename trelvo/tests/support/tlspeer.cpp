/*
 * Gives tests either end of loopback TCP and TLS connections with direct control over OpenSSL. A
 * CTlsPeer is started once, with StartAccept on an accepted socket or with StartConnect, and its
 * handshake runs on a thread so that the test can drive the other end meanwhile. WaitHandshake
 * joins that thread and must come before Write or Read, because the thread uses the same SSL
 * object. CTlsTestFolder prepares the process-wide side: working folder, environment and library
 * contexts.
 */
#include "tlspeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "testpki.h"
#include "xtcpitem.h"

CTestListener::CTestListener(int rcvbuf) {
  m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) setsockopt(m_nFd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port, which getsockname reads back below.
  bind(m_nFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(m_nFd, 64);
  socklen_t len = sizeof a;
  getsockname(m_nFd, reinterpret_cast<sockaddr*>(&a), &len);
  m_nPort = ntohs(a.sin_port);
}

CTestListener::~CTestListener() {
  if (m_nFd >= 0) close(m_nFd);
}

int CTestListener::Accept(int timeoutMs) {
  pollfd p = {m_nFd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return -1;
  return accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC);
}

int TestConnectTcp(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {
void SetTimeouts(int fd, int ms) {
  // 2500 ms becomes 2 s and 500000 us. These bounds keep a blocking handshake, read or write from
  // hanging on a silent peer.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
}  // namespace

CTlsPeer::CTlsPeer() = default;

CTlsPeer::~CTlsPeer() {
  // The thread uses m_pSsl, so it must end before SSL_free. SSL_set_fd leaves the descriptor with
  // the caller, hence the separate close.
  if (m_xThread.joinable()) m_xThread.join();
  if (m_pSsl) SSL_free(m_pSsl);
  if (m_pCtx) SSL_CTX_free(m_pCtx);
  if (m_nFd >= 0) close(m_nFd);
}

void CTlsPeer::StartAccept(int fd, const std::string& pem) {
  m_nFd = fd;
  SetTimeouts(fd, 20000);
  m_pCtx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_mode(m_pCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  SSL_CTX_use_certificate(m_pCtx, cert);
  SSL_CTX_use_PrivateKey(m_pCtx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  m_pSsl = SSL_new(m_pCtx);
  SSL_set_fd(m_pSsl, fd);
  m_xThread = std::thread([this] { m_bOk = SSL_accept(m_pSsl) == 1; });
}

void CTlsPeer::StartConnect(int port) {
  m_pCtx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_mode(m_pCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  m_nFd = TestConnectTcp(port);
  SetTimeouts(m_nFd, 20000);
  m_pSsl = SSL_new(m_pCtx);
  SSL_set_fd(m_pSsl, m_nFd);
  m_xThread = std::thread([this] { m_bOk = m_nFd >= 0 && SSL_connect(m_pSsl) == 1; });
}

bool CTlsPeer::WaitHandshake() {
  if (m_xThread.joinable()) m_xThread.join();
  return m_bOk;
}

bool CTlsPeer::Write(const void* data, size_t n, size_t chunk) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < n) {
    // With the default chunk, 40000 bytes go out as 16384, 16384 and 7232. Partial writes are
    // enabled, so done advances by what SSL_write took, not by len.
    const size_t len = std::min(chunk, n - done);
    const int r = SSL_write(m_pSsl, p + done, int(len));
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

std::vector<unsigned char> CTlsPeer::Read(size_t n, int timeoutMs) {
  std::vector<unsigned char> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned char buf[16384];
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    const int r = SSL_read(m_pSsl, buf, int(std::min(sizeof buf, n - out.size())));
    if (r <= 0) {
      const int e = SSL_get_error(m_pSsl, r);
      // The socket's receive time-out shows up as WANT_READ, so the deadline is checked again; a
      // close or another error ends the read with what has arrived.
      if (e == SSL_ERROR_WANT_READ) continue;
      break;
    }
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

std::vector<unsigned char> CTlsPeer::ReadAll(int timeoutMs) { return Read(size_t(1) << 30, timeoutMs); }

// A single call sends close_notify without waiting for the peer's, and the TCP connection stays
// open.
void CTlsPeer::SendCloseNotify() { SSL_shutdown(m_pSsl); }

void CTlsPeer::Reset() {
  // Linger on with a time of 0 makes close discard unsent data and send RST in place of FIN.
  // Clearing m_nFd then keeps the destructor from closing it again.
  linger l{1, 0};
  setsockopt(m_nFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(m_nFd);
  m_nFd = -1;
}

CTlsTestFolder::CTlsTestFolder() {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr) m_sOldCwd = cwd;
  if (chdir(m_xDir.Path().c_str()) != 0) ADD_FAILURE_AT(__FILE__, __LINE__);
  setenv("TRELVO_SERVER_PEM", GetTestPki().m_sServerPem.c_str(), 1);
  setenv("TRELVO_TRUST_ANCHOR", GetTestPki().m_sAnchorCert.c_str(), 1);
  CXTcpItem::ReleaseOpenSSLContexts();
}

CTlsTestFolder::~CTlsTestFolder() {
  CXTcpItem::ReleaseOpenSSLContexts();
  unsetenv("TRELVO_SERVER_PEM");
  unsetenv("TRELVO_TRUST_ANCHOR");
  // Members are destroyed after this body, so the process has left the folder before m_xDir
  // removes it.
  if (chdir(m_sOldCwd.c_str()) != 0) ADD_FAILURE_AT(__FILE__, __LINE__);
}
