#include "xtcpitem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "defines.h"
#include "isblock.h"
#include "isclock.h"
#include "isfilesystem.h"
#include "issynccommon.h"
#include "misclib/tracer.h"
#include "xpc.h"
#include "tcpitem.h"
#include "xproxy.h"
#include "xsettings.h"
#include "xtcplistener.h"
#include "xtcpcontroller.h"
#include "xtcpstatus.h"
#include "xx.h"

std::atomic<bool> CXTcpItem::ms_bOpenSSLInitialized{false};
SSL_CTX *CXTcpItem::ms_pServerCTX = nullptr;
SSL_CTX *CXTcpItem::ms_pClientCTX = nullptr;
std::atomic<int64_t> CXTcpItem::ms_i64Receiving{0};

namespace {
// The item whose data callback runs on this thread, if any.
thread_local const CXTcpItem *tl_pPassItem = nullptr;
}  // namespace

namespace {

const char kAutoCertFile[] = "Trelvo_AutoCert.pem";
const char kServerPemSetting[] = "TRELVO_SERVER_PEM";
const char kTrustAnchorSetting[] = "TRELVO_TRUST_ANCHOR";
const int kMaxRetries = 30000;
const int kMaxPemBytes = 1 << 20;
const int kBrowserDrainMax = 64 * 1024;
const int kBrowserDrainRounds = 100;

std::mutex &ContextLock() {
  static std::mutex m;
  return m;
}

#define LOG0(...) CISSyncCommon::LoggerStatic(0, __VA_ARGS__)

// Open server connections per peer address; whether the refusal of one more was logged since the
// address reached its limit.
struct PeerCount {
  int m_nOpen = 0;
  bool m_bRefusalLogged = false;
};
std::mutex &PeerLock() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, PeerCount> &Peers() {
  static std::unordered_map<std::string, PeerCount> peers;
  return peers;
}

// The peer's address of a connected socket (empty when unknown), and the address with its port.
std::string PeerAddress(int socket, char *name, size_t size) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  char text[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (getpeername(socket, reinterpret_cast<sockaddr *>(&a), &len) != 0) return std::string();
  if (a.ss_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
    snprintf(name, size, "%s:%d", text, port);
  } else if (a.ss_family == AF_INET6) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
    snprintf(name, size, "[%s]:%d", text, port);
  } else {
    return std::string();
  }
  return text;
}

// The PEM text of a setting that holds either PEM text or the path of a PEM
// file; empty when unset or unreadable (reported by the setting's name, also in why).
std::string PemSetting(const char *name, std::string *why = nullptr) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v == 0) {
    if (why != nullptr) *why = std::string("setting ") + name + (v == nullptr ? " is not set" : " is empty");
    return std::string();
  }
  if (std::strstr(v, "-----BEGIN") != nullptr) return v;
  std::string text;
  CISFileSystem &fs = CISFileSystem::Get();
  int error = 0;
  const int fd = fs.Open(v, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) error = errno;
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = fs.Read(fd, buf, sizeof buf)) > 0 && text.size() < size_t(kMaxPemBytes)) text.append(buf, size_t(n));
    if (n < 0) error = errno;
    fs.Close(fd);
  }
  if (error != 0 || text.empty() || text.size() >= size_t(kMaxPemBytes)) {
    const std::string cause = error != 0 ? std::strerror(error) : text.empty() ? "it is empty" : "it is too long";
    LOG0("Setting %s: the file it names cannot be read (%s)\n", name, cause.c_str());
    if (why != nullptr) *why = std::string("setting ") + name + ": the file it names cannot be read (" + cause + ")";
    return std::string();
  }
  return text;
}

// Holds back (or, when off, sends at once) what is written to a TCP socket below a full segment.
bool SetCork(int socket, bool on) {
  const int value = on ? 1 : 0;
  return setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}

// The root's settings, else the process's.
CXPointer<CXSettings> SettingsOf(CXX *root) {
  CXPointer<CXSettings> settings(root != nullptr ? root->GetSettings() : nullptr);
  if (!settings) settings = CXSettings::GetStaticSettingsPointer();
  return settings;
}

bool FileExists(const char *name) {
  struct stat st;
  return CISFileSystem::Get().Stat(name, &st) == 0;
}

// Writes the configured key and certificate to the auto-certificate file
// unless it exists; created exclusively, readable by the owner only.
bool WriteAutoCertIfMissing() {
  if (FileExists(kAutoCertFile)) return true;
  std::string pem = PemSetting(kServerPemSetting);
  if (pem.empty()) {
    LOG0("No server key and certificate: setting %s is not set\n", kServerPemSetting);
    return false;
  }
  CISFileSystem &fs = CISFileSystem::Get();
  const int fd = fs.Open(kAutoCertFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(pem.data(), pem.size());
    return errno == EEXIST;  // made by another item meanwhile
  }
  size_t done = 0;
  while (done < pem.size()) {
    const ssize_t n = fs.Write(fd, pem.data() + done, pem.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  fs.Close(fd);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (done != pem.size()) {
    fs.Unlink(kAutoCertFile);
    return false;
  }
  return true;
}

// Loads every certificate of the PEM text as a trust anchor; the count.
int LoadAnchors(SSL_CTX *ctx, const std::string &pem) {
  BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (bio == nullptr) return 0;
  X509_STORE *store = SSL_CTX_get_cert_store(ctx);
  int n = 0;
  while (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++n;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text
  BIO_free(bio);
  return n;
}

SSL_CTX *NewServerContext(const void *self) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    LOG0("SSL - %p -Can't initialize SSLv23 context\n", self);
    IS_ASSERT();
    return nullptr;
  }
  // A block goes out in one write: records are not returned one by one. An idle connection keeps no
  // record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Clients open a new session every time: no session tickets to make and keep.
  SSL_CTX_set_num_tickets(ctx, 0);
  if (!WriteAutoCertIfMissing()) {
    IS_ASSERT();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // The key first: loading the certificate then drops a key that does not
  // match it, which the check below reports.
  if (SSL_CTX_use_PrivateKey_file(ctx, kAutoCertFile, SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    IS_ASSERT();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // A short key is refused before the certificate is used.
  const int bits = EVP_PKEY_get_bits(SSL_CTX_get0_privatekey(ctx));
  if (bits > 0 && bits < CXTcpItem::mc_nMinKeyBits) {
    LOG0("Server key of %d bits refused: at least %d bits are needed\n", bits, CXTcpItem::mc_nMinKeyBits);
    IS_ASSERT();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (SSL_CTX_use_certificate_file(ctx, kAutoCertFile, SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    IS_ASSERT();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    IS_ASSERT();
    LOG0("Private key does not match the certificate public key\n");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The client's context with its trust anchor; null, with why, when the anchor cannot be loaded.
SSL_CTX *NewClientContext(const void *self, std::string &why) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    LOG0("SSL - %p -Can't initialize SSLv23 context\n", self);
    IS_ASSERT();
    why = "no TLS context";
    return nullptr;
  }
  // A block goes out in one write: records are not returned one by one.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The anchor; without one of its own the server's certificate serves.
  const char *name = kTrustAnchorSetting;
  std::string pem = PemSetting(name, &why);
  if (pem.empty() && std::getenv(kTrustAnchorSetting) == nullptr) {
    std::string fallback;
    pem = PemSetting(kServerPemSetting, &fallback);
    if (std::getenv(kServerPemSetting) != nullptr) {
      name = kServerPemSetting;
      why = fallback;
    }
  }
  if (pem.empty()) {
    // Not set, or its file cannot be read (logged by the setting's name).
    if (std::getenv(name) == nullptr) LOG0("No trust anchor for the server: setting %s is not set\n", name);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (LoadAnchors(ctx, pem) == 0) {
    LOG0("No trust anchor for the server: setting %s holds no certificate, so no server certificate can verify\n",
         name);
    why = std::string("setting ") + name + " holds no certificate";
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Runs the TLS handshake on a non-blocking socket until the time-out from start
// has passed (library clock); the last SSL_get_error code, 0 on success. The
// errno of a failed socket call goes to *sysError (else 0).
int RunHandshake(SSL *ssl, int fd, bool server, DWORD start, int timeoutMs, int *sysError = nullptr) {
  for (;;) {
    errno = 0;
    const int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (r == 1) return 0;
    const int e = SSL_get_error(ssl, r);
    if (sysError != nullptr) *sysError = e == SSL_ERROR_SYSCALL && r < 0 ? errno : 0;
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return e;
    if (DWORD(GetTickCount() - start) >= DWORD(timeoutMs)) return e;
    struct pollfd p = {fd, short(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    poll(&p, 1, 10);
  }
}

const char *RetryName(int e) {
  switch (e) {
    case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_CONNECT: return "SSL_ERROR_WANT_CONNECT";
    default: return "SSL_ERROR_WANT_ACCEPT";
  }
}

}  // namespace

void CXTcpItem::InitializeOpenSSL() {
  if (ms_bOpenSSLInitialized.load()) return;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  ms_bOpenSSLInitialized = true;
}

bool CXTcpItem::ClientTrustReady(std::string &why) {
  // Nothing configured: the first handshake reports it.
  if (std::getenv(kTrustAnchorSetting) == nullptr && std::getenv(kServerPemSetting) == nullptr) return true;
  InitializeOpenSSL();
  std::lock_guard<std::mutex> lock(ContextLock());
  if (ms_pClientCTX == nullptr) ms_pClientCTX = NewClientContext(nullptr, why);
  return ms_pClientCTX != nullptr;
}

int CXTcpItem::GetOpeningTimeoutMs() {
  static const int ms =
      int(CISSyncCommon::NumberSetting("TRELVO_OPENING_TIMEOUT", 1, 3600, mc_nHandshakeTimeoutMs / 1000) * 1000);
  return ms;
}

int CXTcpItem::GetBlockStallMs() {
  static const int ms =
      int(CISSyncCommon::NumberSetting("TRELVO_BLOCK_STALL_TIMEOUT", 1, 3600, mc_nBlockStallMs / 1000) * 1000);
  return ms;
}

int CXTcpItem::GetMaxConnectionsPerAddress() {
  static const int n = int(CISSyncCommon::NumberSetting("TRELVO_MAX_CONNECTIONS_PER_ADDRESS", 1, 1000000, 256));
  return n;
}

int64_t CXTcpItem::GetMaxReceivingBytes() {
  // At least one block of the largest size the header can announce.
  static const int64_t n = CISSyncCommon::NumberSetting("TRELVO_MAX_RECEIVING_BYTES", 4L << 20, 1L << 34, 128L << 20);
  return n;
}

int CXTcpItem::GetConnectionsFrom(const char *address) {
  std::lock_guard<std::mutex> lock(PeerLock());
  const auto it = Peers().find(address != nullptr ? address : "");
  return it == Peers().end() ? 0 : it->second.m_nOpen;
}

void CXTcpItem::__ReleasePeer() {
  if (!m_bPeerCounted.exchange(false)) return;
  std::lock_guard<std::mutex> lock(PeerLock());
  const auto it = Peers().find(m_sPeerAddress);
  if (it == Peers().end()) return;
  if (--it->second.m_nOpen <= 0) {
    Peers().erase(it);
    return;
  }
  // Below the limit again: the next refusal is logged.
  it->second.m_bRefusalLogged = false;
}

void CXTcpItem::ReleaseOpenSSLContexts() {
  std::lock_guard<std::mutex> lock(ContextLock());
  SSL_CTX_free(ms_pServerCTX);
  SSL_CTX_free(ms_pClientCTX);
  ms_pServerCTX = ms_pClientCTX = nullptr;
}

CXTcpItem::CXTcpItem(bool server, CXTcpController *controller, CXX *root, CXTcpStatus *status)
    : m_ppCTX(server ? &ms_pServerCTX : &ms_pClientCTX),
      m_pStatus(status),
      m_pStatusRaw(status),
      m_pRoot(root),
      m_bServer(server) {
  if (controller == nullptr) IS_ASSERT();
  m_pController = controller;
  m_pWake = controller;
  if (m_pStatusRaw != nullptr) m_pStatusRaw->__SetConnectedStatus(false);
  m_nStateEventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_pStatusRaw != nullptr && m_nStateEventFd >= 0) m_pStatusRaw->SetWakeFd(m_nStateEventFd);
  signal(SIGPIPE, SIG_IGN);
  InitializeOpenSSL();
}

CXTcpItem::~CXTcpItem() {
  const int pending = m_nPendingSocket.exchange(0);
  if (pending > 0) close(pending);
  __ClearAndCloseSocket(true, true);
  __DropReceive();
  __ReleasePeer();
  m_xSendQueue.ClearQueue();
  m_xReceiveQueue.ClearQueue();
  OPENSSL_cleanse(m_aTransferKey, sizeof m_aTransferKey);
  if (m_pStatusRaw != nullptr) m_pStatusRaw->ClearWakeFd(m_nStateEventFd);
  if (m_nStateEventFd >= 0) close(m_nStateEventFd);
}

const char *CXTcpItem::GetObjectName() const { return "virtual const char *CXTcpItem::GetObjectName() const"; }

void CXTcpItem::ReleasedByCreator() {
  m_bReleased = true;
  __ClearAndCloseSocket(true, false);
  m_xSendQueue.ClearQueue();
  m_xReceiveQueue.ClearQueue();
  // The owner goes now unless a pass runs; that pass lets it go at its end.
  if (__TakeBusy()) __ReleaseBusy();
  m_pWake = nullptr;
  m_pController.SetZoombie(false);
}

CXPointer<CXTcpItem> CXTcpItem::NewObject(int socket, bool server, CXTcpController *controller,
                                          TP_XTCP_CONNECTION callback, CXRef *owner, CXX *root) {
  char name[64] = "?";
  std::string address;
  if (server) {
    address = PeerAddress(socket, name, sizeof name);
    // One address does not take every connection the server can hold.
    const int limit = GetMaxConnectionsPerAddress();
    std::lock_guard<std::mutex> lock(PeerLock());
    PeerCount &count = Peers()[address];
    if (count.m_nOpen >= limit) {
      if (!count.m_bRefusalLogged)
        LOG0("Connection from %s refused: %d connections from that address are open\n", name, count.m_nOpen);
      count.m_bRefusalLogged = true;
      close(socket);
      return CXPointer<CXTcpItem>();
    }
    ++count.m_nOpen;
  }
  CXPointer<CXTcpStatus> status(new CXTcpStatus(root, true));
  CXPointer<CXTcpItem> item(new CTcpItem(server, controller, root, status.get()));
  if (server) {
    snprintf(item->m_szPeer, sizeof item->m_szPeer, "%s", name);
    item->m_sPeerAddress = address;
    item->m_bPeerCounted = true;
  }
  item->SetCallback(callback, owner);
  item->m_dwPendingSince = GetTickCount();
  item->m_nPendingSocket = socket;
  return item;
}

void CXTcpItem::SetCallback(TP_XTCP_CONNECTION callback, CXRef *owner) {
  m_pfnCallback = callback;
  m_pOwner = owner;
}

void CXTcpItem::__SignalStateEvent() {
  if (m_nStateEventFd >= 0) {
    const uint64_t one = 1;
    if (write(m_nStateEventFd, &one, sizeof one) < 0) {
      // Already signalled: the counter is at its limit.
    }
  }
}

void CXTcpItem::__SetState(int bits, int) {
  m_nState.fetch_or(bits);
  // A send of the item's own pass (its data callback answering): the pass ends due again, and the next one
  // sends it; nobody waits for the item meanwhile.
  if (bits == eSend && tl_pPassItem == this) return;
  __SignalStateEvent();
  if (CXTcpController *c = m_pWake.load()) c->Process(this);
}

void CXTcpItem::CloseConnection() {
  // The request wakes the passes, which may let the last other holder go: the item stays until
  // the request has reached its controller.
  const CXPointer<CXTcpItem> self(this);
  __SetState(eClose, 0);
}

bool CXTcpItem::Send(const void *data, int length) {
  if (m_pStatusRaw == nullptr || !m_pStatusRaw->IsConnected() || data == nullptr || length <= 0) return false;
  CXPointer<CXBuffer> buf = CXBuffer::NewObject(length);
  buf->SetData(data, length);
  m_xSendQueue.PutLast(buf.get());
  __SetState(eSend, 0);
  return true;
}

bool CXTcpItem::OpenConnection_TCP_(const char *host, const char *port) {
  if (port == nullptr || *port == 0) IS_ASSERT();
  if (m_pfnCallback.load() == nullptr || !m_pOwner) IS_ASSERT();
  if (m_nSocket.load() != 0) IS_ASSERT();
  int error = 0;
  CXX *root = m_pRoot.get();
  const CXPointer<CXSettings> settings = SettingsOf(root);
  const CLBText proxySetting = settings ? settings->GetProxy() : CLBText("NO");
  CXProxy proxy(root, m_pStatusRaw != nullptr ? m_pStatusRaw->GetLastTcpConnectPointer() : nullptr);
  const int fd = proxy.Connect(host != nullptr ? host : "", port != nullptr ? port : "", error, proxySetting);
  if (fd < 0) {
    // The resolver's codes are negative, the system's errors positive.
    if (error < 0)
      CXTcpPrintError::Print_EAI_Error(root, "Connection Failed", error, __func__, __LINE__);
    else
      CXTcpPrintError::Print_Socket_Error(root, "Connection Failed", error, __func__, __LINE__);
    return false;
  }
  if (!ConnectSocket(fd, &error)) {
    if (error != ETIMEDOUT && error != ECONNREFUSED)
      CXTcpPrintError::Print_Socket_Error(root, "connect failed", error, __func__, __LINE__);
    return false;
  }
  if (m_pStatusRaw == nullptr || !m_pStatusRaw->IsConnected()) return false;
  if (CXTcpController *c = m_pWake.load()) c->AddItem(this);
  return true;
}

void CXTcpItem::__DropReceive() {
  m_pReceive = nullptr;
  m_nReceiveTotal = m_nReceiveFilled = 0;
  if (m_nReserved > 0 && m_bServer) ms_i64Receiving.fetch_sub(m_nReserved);
  m_nReserved = 0;
}

bool CXTcpItem::__ReserveReceive(int bytes) {
  if (bytes <= m_nReserved) return true;
  if (m_bServer) {
    const int64_t more = bytes - m_nReserved;
    if (ms_i64Receiving.fetch_add(more) + more > GetMaxReceivingBytes()) {
      ms_i64Receiving.fetch_sub(more);
      if (!m_bBoundPassed)
        LOG0(
            "Connection from %s closed: its block of %d bytes does not fit in the %lld bytes that the blocks being "
            "received may hold\n",
            m_szPeer, m_nReceiveTotal, static_cast<long long>(GetMaxReceivingBytes()));
      m_bBoundPassed = true;
      m_nState.fetch_or(eClose);
      return false;
    }
  }
  m_nReserved = bytes;
  return true;
}

void CXTcpItem::__CheckBounds() {
  if (!m_bServer || m_bBoundPassed) return;
  const DWORD now = GetTickCount();
  if (!m_bTransferKeySet.load() && DWORD(now - m_dwPendingSince) >= DWORD(GetOpeningTimeoutMs())) {
    LOG0("Connection from %s closed: no opening exchange within %d ms\n", m_szPeer, GetOpeningTimeoutMs());
  } else if ((m_nHeaderRead > 0 || !m_bReadingHeader) && DWORD(now - m_dwLastProgress) >= DWORD(GetBlockStallMs())) {
    LOG0("Connection from %s closed: its block stopped arriving for %d ms (%d of %d bytes)\n", m_szPeer,
         GetBlockStallMs(), m_bReadingHeader ? m_nHeaderRead : m_nReceiveFilled,
         m_bReadingHeader ? 8 : m_nReceiveTotal);
  } else {
    return;
  }
  m_bBoundPassed = true;
  m_nState.fetch_or(eClose);
}

void CXTcpItem::__ResetStreamState() {
  m_nHeaderRead = 0;
  m_bReadingHeader = true;
  __DropReceive();
  m_pSendCurrent = nullptr;
  m_bSendCurrent = false;
  m_nSendOffset = 0;
  m_xSendQueue.ClearQueue();
  m_nState.fetch_and(~(eSend | eReceive));
}

bool CXTcpItem::ConnectSocket(int socket, int *error) {
  // Held with the close step of a pass: a close requested for the previous
  // connection is carried out before this one is set up, never on it.
  std::lock_guard<std::recursive_mutex> lock(m_xCloseLock);
  int localError = 0;
  int *err = error != nullptr ? error : &localError;
  if (!__ClearAndCloseSocket(true, true)) {
    // A pass still runs on the previous TLS session: nothing is set up over
    // it, and the next pass ends it.
    close(socket);
    *err = EBUSY;
    __SetState(eClose, 0);
    return false;
  }
  // A new stream starts with a header; nothing of the old one goes on it.
  __ResetStreamState();
  m_nConnection.fetch_add(1);
  m_nSocket = socket;
  m_bFirstBlock = true;
  // Blocks are whole messages each answered by the peer: no coalescing delay.
  const int noDelay = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  // Non-blocking from here on: the handshake has a time-out of its own.
  const int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
    m_nLastError = errno;
    if (error == nullptr) LOG0("Cannot change blocking mode to %s, error = %d\n", "non-blocking", m_nLastError);
    IS_ASSERT();
  }
  const bool ok = __InitTLS_Cert(err);
  if (ok) {
    if (m_pSSL.load() != nullptr && m_pStatusRaw != nullptr) m_pStatusRaw->__SetConnectedStatus(true);
  } else {
    __ClearAndCloseSocket(true, false);
    if (m_pStatusRaw != nullptr) m_pStatusRaw->__SetConnectedStatus(false);
  }
  return ok;
}

bool CXTcpItem::__InitTLS_Cert(int *error) {
  *error = 22;
  const int fd = m_nSocket.load();
  SSL_CTX *ctx;
  {
    // Made once, and published only when complete.
    std::lock_guard<std::mutex> lock(ContextLock());
    std::string why;
    if (*m_ppCTX == nullptr) *m_ppCTX = m_bServer ? NewServerContext(this) : NewClientContext(this, why);
    ctx = *m_ppCTX;
    if (ctx == nullptr) {
      if (!m_bServer && m_pStatusRaw != nullptr) m_pStatusRaw->SetTlsFailure(CXTcpStatus::eTlsNoAnchor, why);
      return false;
    }
    SSL_CTX_up_ref(ctx);
  }
  SSL *ssl = nullptr;
  if (m_bServer) {
    ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
      IS_ASSERT();
      SSL_free(ssl);
      return false;
    }
    int sysError = 0;
    const int e = RunHandshake(ssl, fd, true, m_dwPendingSince, GetOpeningTimeoutMs(), &sysError);
    if (e != 0) {
      // A peer that is no TLS client, or not ours: its failure, not the server's.
      const unsigned long lib = ERR_get_error();
      char reason[256];
      if (lib != 0) {
        const char *r = ERR_reason_error_string(lib);
        if (r != nullptr)
          snprintf(reason, sizeof reason, "%s", r);
        else
          ERR_error_string_n(lib, reason, sizeof reason);
      } else if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        snprintf(reason, sizeof reason, "no handshake within %d ms", GetOpeningTimeoutMs());
      } else if (sysError != 0) {
        snprintf(reason, sizeof reason, "%s", strerror(sysError));
      } else {
        snprintf(reason, sizeof reason, "the peer ended the connection");
      }
      LOG0("SSL error in the TLS handshake with %s: %s\n", m_szPeer, reason);
      ERR_clear_error();
      SSL_free(ssl);
      return false;
    }
    LOG0("SSL connection using %s\n", SSL_get_cipher(ssl));
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) LOG0("SSL_get_verify_result returned error code %d\n", int(verify));
    X509 *peer = SSL_get1_peer_certificate(ssl);
    if (peer == nullptr) {
      LOG0("Client does not have certificate.\n");
    } else {
      char subject[256] = "???", issuer[256] = "???";
      if (X509_NAME *n = X509_get_subject_name(peer)) X509_NAME_oneline(n, subject, sizeof subject);
      if (X509_NAME *n = X509_get_issuer_name(peer)) X509_NAME_oneline(n, issuer, sizeof issuer);
      LOG0("Client certificate - subject: %s   issuer: %s\n", subject, issuer);
      X509_free(peer);
      IS_ASSERT();
    }
  } else {
    BIO *bio = BIO_new_socket(fd, BIO_NOCLOSE);
    if (bio == nullptr) {
      LOG0("SSL - %p -BIO_new_socket failed\n", static_cast<void *>(this));
      SSL_CTX_free(ctx);
      return false;
    }
    ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);
    if (ssl == nullptr) {
      IS_ASSERT();
      LOG0("SSL - %p -SSL_new failed\n", static_cast<void *>(this));
      BIO_free(bio);
      return false;
    }
    SSL_set_bio(ssl, bio, bio);
    if (RunHandshake(ssl, fd, false, GetTickCount(), mc_nHandshakeTimeoutMs) != 0) {
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        LOG0("SSL - %p -SSL_connect failed: the server's certificate did not verify against the trust anchor (%s)\n",
             static_cast<void *>(this), X509_verify_cert_error_string(verify));
        if (m_pStatusRaw != nullptr)
          m_pStatusRaw->SetTlsFailure(
              CXTcpStatus::eTlsNotVerified,
              std::string("the server's certificate did not verify against the trust anchor: ") +
                  X509_verify_cert_error_string(verify));
      } else {
        LOG0("SSL - %p -SSL_connect failed, probable cause: server deadlocked or Cert missing on server\n",
             static_cast<void *>(this));
      }
      // The server's or the network's failure, logged above: no fault of this program.
      ERR_clear_error();
      SSL_free(ssl);
      return false;
    }
  }
  m_pSSL = ssl;
  if (!m_bServer && m_pStatusRaw != nullptr) m_pStatusRaw->SetTlsFailure(CXTcpStatus::eTlsFine, std::string());
  *error = 0;
  return true;
}

bool CXTcpItem::__TakeBusy() {
  int expected = 0;
  return m_nBusy.compare_exchange_strong(expected, 1);
}

void CXTcpItem::__ReleaseBusy() {
  if (m_bReleased.load()) m_pOwner = nullptr;
  m_nBusy = 0;
  // A release that met this hold left the owner to it.
  if (m_bReleased.load() && __TakeBusy()) {
    m_pOwner = nullptr;
    m_nBusy = 0;
  }
}

bool CXTcpItem::__ClearAndCloseSocket(bool closeSocket, bool wait) {
  int fd = closeSocket ? m_nSocket.exchange(0) : 0;
  for (int step = 0;; ++step) {
    if (__TakeBusy()) {
      if (fd > 0) close(fd);
      const int deferred = m_nDeferredSocket.exchange(0);
      if (deferred > 0) close(deferred);
      if (fd > 0 || deferred > 0) {
        // A server connection ends once; a client's next one starts its stream afresh.
        __ReleasePeer();
        __DropReceive();
      }
      m_nState.fetch_and(~eClose);
      if (m_pStatusRaw != nullptr) m_pStatusRaw->__SetConnectedStatus(false);
      if (SSL *ssl = m_pSSL.exchange(nullptr)) SSL_free(ssl);
      if (m_pSession) {
        if (TP_XTCP_CONNECTION cb = m_pfnCallback.load()) cb(this, m_pOwner.get(), m_pSession, true, 0);
        if (m_pSession) {
          IS_ASSERT();
          m_pSession = nullptr;
        }
      }
      __ReleaseBusy();
      // A controller holding the item between passes hands it on, to be dropped.
      __SignalStateEvent();
      return true;
    }
    if (step == 0 && fd > 0) {
      // A pass runs on the TLS session: end the stream now, and leave the
      // descriptor to the teardown so that its number is not reused under the pass.
      shutdown(fd, SHUT_RDWR);
      __ReleasePeer();
      const int old = m_nDeferredSocket.exchange(fd);
      if (old > 0) close(old);
      fd = 0;
    }
    if (!wait || step >= 200) return false;
    Sleep(20);
  }
}

void CXTcpItem::__StreamError(const char *op, int e, int r) {
  void *self = static_cast<void *>(this);
  const unsigned long lib = ERR_get_error();
  char text[256] = "";
  if (lib != 0) ERR_error_string_n(lib, text, sizeof text);
  if (e == SSL_ERROR_SSL) {
    m_nLastError = int(lib);
    LOG0("SSL - %p -%s - SSL_ERROR_SSL - ERR_get_error reported %d = %s\n", self, op, int(lib), text);
  } else if (e == SSL_ERROR_SYSCALL) {
    if (lib != 0) {
      LOG0("SSL - %p -%s - SSL_ERROR_SYSCALL - ERR_get_error reported %d\n", self, op, int(lib));
    } else if (r == -1) {
      m_nLastError = errno;
      LOG0("SSL - %p -%s - SSL_ERROR_SYSCALL - Underlying BIO reported %d\n", self, op, m_nLastError);
    } else if (r == 0) {
      m_nLastError = 5;
      LOG0("SSL - %p -%s - SSL_ERROR_SYSCALL - protocol violated\n", self, op);
    } else {
      m_nLastError = 5;
      LOG0("SSL - %p -%s - SSL_ERROR_SYSCALL - Invalid case value %d\n", self, op, r);
    }
  } else if (e == SSL_ERROR_ZERO_RETURN) {
    m_nLastError = e;
  } else {
    LOG0("SSL - %p -%s - unknown %d - ERR_get_error reported %d [%s]\n", self, op, e, int(lib), text);
    if (lib != 0) m_nLastError = int(lib);
  }
  __SetState(eClose, 0);
}

int CXTcpItem::__SendData(const void *data, int length) {
  const int n = ____SendData(data, length);
  if (n > 0 && m_pStatusRaw != nullptr) m_pStatusRaw->__AddTransmittedData(n);
  return n;
}

int CXTcpItem::__ReadData(void *buffer, int length) {
  const int n = ____ReadData(buffer, length);
  if (n > 0 && m_pStatusRaw != nullptr) m_pStatusRaw->__AddReceivedData(n);
  return n;
}

int CXTcpItem::____SendData(const void *data, int length) {
  SSL *ssl = m_pSSL.load();
  if (ssl == nullptr || length <= 0) return ssl == nullptr ? -1 : 0;
  const DWORD start = GetTickCount();
  const unsigned char *p = static_cast<const unsigned char *>(data);
  int written = 0, retries = 0, result = 0;
  bool done = false;
  // A block longer than one TLS record leaves in one segment, so that the peer wakes once for all of it.
  const int socket = m_nSocket.load();
  const bool cork = length > SSL3_RT_MAX_PLAIN_LENGTH && socket > 0 && SetCork(socket, true);
  while (!done) {
    if (retries > kMaxRetries) break;
    ERR_clear_error();
    const int r = SSL_write(ssl, p + written, length - written);
    if (r > 0) {
      written += r;
      if (written >= length) break;
      LOG0("SSL - %p -Incomplete write\n", static_cast<void *>(this));
      ++retries;
      Sleep(1);
      continue;
    }
    const int e = SSL_get_error(ssl, r);
    switch (e) {
      case SSL_ERROR_NONE: IS_ASSERT(); break;
      case SSL_ERROR_WANT_READ:
        LOG0("%s - %p -SendData - Must retry (%d), %d - written = %d\n", RetryName(e), static_cast<void *>(this),
             retries, r, written);
        IS_ASSERT();
        break;
      case SSL_ERROR_WANT_CONNECT:
      case SSL_ERROR_WANT_ACCEPT:
        LOG0("%s - %p -SendData - Must retry (%d), %d - written = %d\n", RetryName(e), static_cast<void *>(this),
             retries, r, written);
        break;
      case SSL_ERROR_WANT_WRITE: break;
      case SSL_ERROR_SSL:
        __StreamError("SendData", e, r);
        result = -1;
        done = true;
        break;
      case SSL_ERROR_WANT_X509_LOOKUP:
        LOG0("SSL - %p -SendData - SSL_ERROR_WANT_X509_LOOKUP\n", static_cast<void *>(this));
        IS_ASSERT();
        result = -1;
        done = true;
        break;
      case SSL_ERROR_SYSCALL: {
        // A peer that ended or reset the connection (it stopped) is a lost connection, not a fault.
        const bool peerGone = r == -1 && (errno == ECONNRESET || errno == EPIPE);
        __StreamError("SendData", e, r);
        if (!peerGone) IS_ASSERT();
        result = -1;
        done = true;
        break;
      }
      case SSL_ERROR_ZERO_RETURN:
        __StreamError("SendData", e, r);
        result = -1;
        done = true;
        break;
      default:
        IS_ASSERT();
        __StreamError("SendData", e, r);
        result = -1;
        done = true;
        break;
    }
    if (done) break;
    ++retries;
    __WaitForRetry(e);
  }
  if (cork) SetCork(socket, false);
  if (retries > 0 && m_pStatusRaw != nullptr) m_pStatusRaw->AddWriteRetries(start);
  return result < 0 ? -1 : written;
}

void CXTcpItem::__WaitForRetry(int sslError) {
  const int fd = m_nSocket.load();
  if (fd <= 0 || (sslError != SSL_ERROR_WANT_WRITE && sslError != SSL_ERROR_WANT_READ)) {
    Sleep(2);
    return;
  }
  // At most the old retry pause, ended as soon as the socket is ready.
  struct pollfd p = {fd, short(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  CISClock::Get().Poll(&p, 1, 2);
}

int CXTcpItem::____ReadData(void *buffer, int length) {
  SSL *ssl = m_pSSL.load();
  if (ssl == nullptr) return -1;
  if (length <= 0) return 0;
  const DWORD start = GetTickCount();
  int retries = 0, result = 0;
  for (;;) {
    if (retries > kMaxRetries) {
      result = 0;
      break;
    }
    ERR_clear_error();
    const int r = SSL_read(ssl, buffer, length);
    if (r > 0) {
      result = r;
      break;
    }
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      result = 0;
      break;
    }
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_CONNECT || e == SSL_ERROR_WANT_ACCEPT) {
      LOG0("%s - %p -ReadData - Must retry (%d) - read = %d\n", RetryName(e), static_cast<void *>(this), retries, r);
      ++retries;
      __WaitForRetry(e);
      continue;
    }
    if (e == SSL_ERROR_NONE) {
      IS_ASSERT();
      ++retries;
      Sleep(2);
      continue;
    }
    result = -1;
    if (e == SSL_ERROR_WANT_X509_LOOKUP)
      LOG0("SSL - %p -ReadData - SSL_ERROR_WANT_X509_LOOKUP\n", static_cast<void *>(this));
    else
      __StreamError("ReadData", e, r);
    break;
  }
  if (retries > 0 && m_pStatusRaw != nullptr) m_pStatusRaw->AddReadRetries(start);
  return result;
}

bool CXTcpItem::__SendControlBlock(int subCode, int16_t value) {
  const unsigned char block[8] = {20,
                                  0,
                                  0,
                                  0,
                                  uint8_t(uint16_t(value) & 0xFF),
                                  uint8_t(uint16_t(value) >> 8),
                                  uint8_t(subCode & 0xFF),
                                  uint8_t((subCode >> 8) & 0xFF)};
  const int n = __SendData(block, 8);
  if (n != 8) {
    if (n >= 0) IS_ASSERT();
    return false;
  }
  return true;
}

void CXTcpItem::__BrowserRefusal() {
  unsigned char drain[100];
  int drained = 0;
  for (int round = 0; round < kBrowserDrainRounds && drained < kBrowserDrainMax; ++round) {
    Sleep(20);
    const int n = __ReadData(drain, sizeof drain);
    if (n <= 0) break;
    drained += n;
  }
  std::string page =
      "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
      "<title>Device entry point</title>\r\n</head>\r\n<body>\r\n";
  const CXPointer<CXSettings> settings = SettingsOf(m_pRoot.get());
  if (settings) {
    const CLBText message = settings->GetDenyBrowserMessage();
    if (const UTF8 *u = message.BufferUTF8Const()) page += reinterpret_cast<const char *>(u);
  }
  page += "\r\n</body>\r\n</html>\r\n\r\n";
  const int n = __SendData(page.data(), int(page.size()));
  if (n != int(page.size())) IS_ASSERT();
  LOG0("Probable browser connection refused! ...: %.8s\n", reinterpret_cast<const char *>(m_aHeader));
  if (m_pStatusRaw != nullptr && m_pStatusRaw->IsConnected()) m_pStatusRaw->SetMustCloseConnection();
}

// Sending: queued blocks go out, a due keep-alive answer first; with nothing
// queued, a due keep-alive.
void CXTcpItem::__Sending() {
  if (m_nState.fetch_and(~eSend) & eSend) {
    if (!m_pSendCurrent) {
      const int answer = m_pStatusRaw->IsTimeForKeepAliveAnswer();
      if (answer != 0 && __SendControlBlock(answer, 0)) m_pStatusRaw->SetKeepAliveAnswerSent(answer);
      // Marked before it leaves the queue: a block on its way is never seen in neither place.
      m_bSendCurrent = true;
      m_pSendCurrent = m_xSendQueue.PickFirst();
      if (!m_pSendCurrent) m_bSendCurrent = false;
      m_nSendOffset = 0;
    }
    if (m_pSendCurrent) {
      const int size = m_pSendCurrent->GetCurrSize();
      const int n = __SendData(m_pSendCurrent->GetBufPointer() + m_nSendOffset, size - m_nSendOffset);
      // A failed write has asked for the close of the connection it lost.
      if (n < 0 && (m_nState.load() & eClose) == 0) IS_ASSERT();
      if (n > 0) m_nSendOffset += n;
      if (m_nSendOffset >= size) {
        m_pSendCurrent = nullptr;
        m_bSendCurrent = false;
        m_nSendOffset = 0;
        if (!m_xSendQueue.IsEmpty()) m_nState.fetch_or(eSend);
      } else if (n >= 0) {
        // Part or nothing written: the block stays current and is retried.
        m_nState.fetch_or(eSend);
      }
    }
  } else if (!m_pSendCurrent) {
    const int sub = m_pStatusRaw->IsTimeForKeepAlive();
    if (sub != 0 && __SendControlBlock(sub, m_pStatusRaw->GetLastKeepAliveElapsedTime(sub)))
      m_pStatusRaw->SetKeepAliveSent(sub);
  }
}

// Receiving, the header: reads the 8 header bytes; a whole one either is a control
// block, taken at once, or starts the body. True when a body was started.
bool CXTcpItem::__ReceivingHeader() {
  const int n = __ReadData(m_aHeader + m_nHeaderRead, 8 - m_nHeaderRead);
  if (n > 0) {
    m_nHeaderRead += n;
    m_dwLastProgress = GetTickCount();
  }
  if (m_nHeaderRead < 8) {
    m_nState.fetch_or(eReceive);
    return false;
  }
  if (m_bFirstBlock) {
    m_bFirstBlock = false;
    bool printable = m_bServer;
    for (int i = 0; i < 8 && printable; ++i) printable = m_aHeader[i] >= 0x20 && m_aHeader[i] <= 0x5A;
    if (printable) {
      __BrowserRefusal();
      return false;
    }
  }
  CISBlockHdr hdr;
  std::memcpy(hdr.m_aRaw, m_aHeader, sizeof hdr.m_aRaw);
  if (hdr.GetType_() == EISBlock_KeepAlive) {
    m_pStatusRaw->__ReceivedControlBlock(int16_t(hdr.GetPart()), hdr.GetSubCode());
    if (m_pStatusRaw->IsTimeForKeepAliveAnswer() != 0) m_nState.fetch_or(eSend);
    m_bControlTaken = true;
    m_nHeaderRead = 0;
    return false;
  }
  const int size = hdr.GetSize();
  m_nHeaderRead = 0;
  if (size == 0) {
    IS_ASSERT();
    return false;
  }
  // The buffer holds what has arrived, not what the header announces: it starts with the bytes
  // already decrypted and grows as more come.
  m_nReceiveTotal = size + 8;
  SSL *ssl = m_pSSL.load();
  const int first = std::min(m_nReceiveTotal, 8 + std::max<int>(mc_nFirstReserve, ssl ? SSL_pending(ssl) : 0));
  if (!__ReserveReceive(first)) {
    m_nReceiveTotal = 0;
    return false;
  }
  m_pReceive = CXBuffer::NewObject(first);
  std::memcpy(m_pReceive->GetBufPointer(), m_aHeader, 8);
  m_pReceive->SetCurrSize(8);
  m_nReceiveFilled = 8;
  m_bReadingHeader = false;
  return true;
}

// Receiving, the body: reads the rest of the block; a whole one goes to the receive
// queue. True when it did.
bool CXTcpItem::__ReceivingBody() {
  // A TLS record at a time, until the block is whole or nothing more has arrived.
  for (int n = 1; n > 0 && m_nReceiveFilled < m_nReceiveTotal;) {
    int capacity = m_pReceive->GetCapacity();
    if (m_nReceiveFilled >= capacity) {
      // Full: twice as much, or what is already decrypted, at most the whole block.
      SSL *ssl = m_pSSL.load();
      const int more = std::max(capacity, ssl ? SSL_pending(ssl) : 0);
      capacity = int(std::min<int64_t>(m_nReceiveTotal, int64_t(capacity) + more));
      if (!__ReserveReceive(capacity)) return false;
      m_pReceive->Reallocate(capacity);
    }
    n = __ReadData(m_pReceive->GetBufPointer() + m_nReceiveFilled, capacity - m_nReceiveFilled);
    if (n > 0) {
      m_nReceiveFilled += n;
      m_pReceive->SetCurrSize(m_nReceiveFilled);
      m_dwLastProgress = GetTickCount();
    }
  }
  if (m_nReceiveFilled < m_nReceiveTotal) {
    m_nState.fetch_or(eReceive);
    return false;
  }
  m_xReceiveQueue.PutLast(m_pReceive.get());
  // Whole: the owner takes it in this pass.
  __DropReceive();
  m_bReadingHeader = true;
  m_nHeaderRead = 0;
  return true;
}

bool CXTcpItem::__PeerHasSent(int socket) {
  struct pollfd p = {socket, POLLIN, 0};
  return CISClock::Get().Poll(&p, 1, 1) != 0;
}

bool CXTcpItem::__IsPassDueNow(SSL *ssl) const {
  return m_bControlTaken || SSL_pending(ssl) > 0 || (m_nState.load() & (eSend | eClose | eConnect)) != 0;
}

bool CXTcpItem::WaitForWork(int ms, int spinUs, int stopFd) {
  if (m_bPassDue.load()) return true;
  const int fd = GetWaitSocket();
  struct pollfd p[3] = {{m_nStateEventFd, POLLIN, 0}, {fd > 0 ? fd : -1, POLLIN, 0}, {stopFd, POLLIN, 0}};
  const nfds_t count = stopFd >= 0 ? 3 : fd > 0 ? 2 : 1;
  // Due when one of the item's own fds is; the stop fd alone ends the wait with false.
  const auto due = [&](int polled) { return polled > 0 && (p[0].revents | p[1].revents) != 0; };
  // Looked at without sleeping first: an answer due within the spin is taken without a wake-up's delay.
  const auto spinEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(spinUs);
  while (spinUs > 0 && std::chrono::steady_clock::now() < spinEnd) {
    const int polled = CISClock::Get().Poll(p, count, 0);
    if (polled > 0) return due(polled);
  }
  return due(CISClock::Get().Poll(p, count, ms));
}

bool CXTcpItem::Process() {
  // What was signalled before this pass is seen by it; a later signal stays for the next.
  uint64_t signalled = 0;
  if (m_nStateEventFd >= 0 && read(m_nStateEventFd, &signalled, sizeof signalled) < 0) {
    // Nothing was signalled.
  }
  m_bPassDue = false;
  // 1. Connect pending.
  if (m_nState.fetch_and(~eConnect) & eConnect) {
    const int pending = m_nPendingSocket.exchange(0);
    if (pending == 0) {
      m_bPassDue = true;
      return true;
    }
    // A peer that has sent nothing yet holds no worker past a short pause: the item waits for the
    // next pass, and is closed once the handshake time-out has passed, or when asked to close.
    if (m_bServer && !__PeerHasSent(pending)) {
      const bool late = DWORD(GetTickCount() - m_dwPendingSince) >= DWORD(GetOpeningTimeoutMs());
      if (!late && (m_nState.load() & eClose) == 0) {
        m_nPendingSocket = pending;
        m_nState.fetch_or(eConnect);
        return true;
      }
      if (late) LOG0("Connection from %s closed: no opening exchange within %d ms\n", m_szPeer, GetOpeningTimeoutMs());
      close(pending);
      __ReleasePeer();
      m_nState.fetch_and(~eClose);
      return false;
    }
    if (!ConnectSocket(pending, nullptr) && m_pStatusRaw != nullptr && m_pStatusRaw->IsConnected())
      m_pStatusRaw->SetMustCloseConnection();
  }
  const unsigned connection = m_nConnection.load();
  // 2. and 3. Closing.
  {
    std::lock_guard<std::recursive_mutex> lock(m_xCloseLock);
    if (m_pStatusRaw != nullptr && m_pStatusRaw->__IsMustCloseConnection(true)) __SetState(eClose, 0);
    if (m_nState.fetch_and(~eClose) & eClose) __ClearAndCloseSocket(true, true);
  }
  // 4. The busy counter.
  bool taken = false;
  for (int attempt = 0; attempt < 201 && !(taken = __TakeBusy()); ++attempt) Sleep(20);
  SSL *ssl = taken ? m_pSSL.load() : nullptr;
  bool callback = false;
  m_bControlTaken = false;
  if (ssl != nullptr) {
    // 5. Sending.
    __Sending();
    // 6. Receiving: a header and as much of its body as has arrived.
    const bool toCallback = m_bReadingHeader ? __ReceivingHeader() && __ReceivingBody() : __ReceivingBody();
    // 7. The data callback.
    callback = toCallback && !m_xReceiveQueue.IsEmpty();
  }
  if (callback) {
    if (TP_XTCP_CONNECTION cb = m_pfnCallback.load()) {
      const long count = ++m_lDataCallbacks;
      const CXTcpItem *outer = tl_pPassItem;
      tl_pPassItem = this;
      cb(this, m_pOwner.get(), m_pSession, false, count);
      tl_pPassItem = outer;
    }
  }
  // After what this pass read: bytes that came at the bound count.
  if (ssl != nullptr) __CheckBounds();
  // 8. No pause: the next pass is due at once when bytes already wait in the TLS
  // session or a request is pending, else when the socket or the state event fd wakes.
  if (ssl != nullptr && __IsPassDueNow(ssl)) m_bPassDue = true;
  if (!taken) m_bPassDue = true;
  if (taken) __ReleaseBusy();
  return m_nSocket.load() != 0 && m_nConnection.load() == connection;
}
