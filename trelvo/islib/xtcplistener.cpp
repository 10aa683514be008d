/*
 * Opens TCP listening sockets and feeds the connections they accept to a controller. NewObject
 * resolves the address text, binds a socket per usable result and links the listeners into a
 * chain. __NewObject gives a socket to a listener and waits for its thread to report in; from then
 * on MainThread polls, accepts and wraps connections in items. The socket field is shared between
 * threads, with 0 meaning closed. Stopping goes through ReleasedByCreator, which sets the stop
 * flag, shuts the socket down and waits before it drops the pointers the thread uses.
 */
#include "xtcplistener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "defines.h"
#include "issynccommon.h"
#include "tracer.h"
#include "xtcpcontroller.h"
#include "xx.h"

namespace {
const CXListenerCalls kSystemCalls = {&::getaddrinfo, &::freeaddrinfo, &::bind, &::accept4};
// Atomic because an entry may be swapped while accept threads run: MainThread loads g_pfnAccept
// anew for every accept, so a running listener picks up a replacement.
std::atomic<decltype(kSystemCalls.m_pfnGetAddrInfo)> g_pfnGetAddrInfo{kSystemCalls.m_pfnGetAddrInfo};
std::atomic<decltype(kSystemCalls.m_pfnFreeAddrInfo)> g_pfnFreeAddrInfo{kSystemCalls.m_pfnFreeAddrInfo};
std::atomic<decltype(kSystemCalls.m_pfnBind)> g_pfnBind{kSystemCalls.m_pfnBind};
std::atomic<decltype(kSystemCalls.m_pfnAccept)> g_pfnAccept{kSystemCalls.m_pfnAccept};

// "127.0.0.1:11234", "[::1]:11234".
std::string NumericAddress(const sockaddr* a, socklen_t length) {
  char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
  getnameinfo(a, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  return a->sa_family == AF_INET6 ? std::string("[") + host + "]:" + port : std::string(host) + ":" + port;
}
}  // namespace

// ---- listener ------------------------------------------------------------------------

CXListenerCalls CXTcpListener::SetCalls(const CXListenerCalls& calls) {
  CXListenerCalls old = {g_pfnGetAddrInfo.load(), g_pfnFreeAddrInfo.load(), g_pfnBind.load(), g_pfnAccept.load()};
  // A null member selects the system function, so a caller can replace bind alone; passing the
  // returned table back restores the earlier set.
  g_pfnGetAddrInfo = calls.m_pfnGetAddrInfo ? calls.m_pfnGetAddrInfo : kSystemCalls.m_pfnGetAddrInfo;
  g_pfnFreeAddrInfo = calls.m_pfnFreeAddrInfo ? calls.m_pfnFreeAddrInfo : kSystemCalls.m_pfnFreeAddrInfo;
  g_pfnBind = calls.m_pfnBind ? calls.m_pfnBind : kSystemCalls.m_pfnBind;
  g_pfnAccept = calls.m_pfnAccept ? calls.m_pfnAccept : kSystemCalls.m_pfnAccept;
  return old;
}

CXTcpListener::CXTcpListener(CXTcpController* controller, TP_XTCP_CONNECTION callback, CXRef* owner, CXX* root)
    : m_pfnCallback(callback), m_pOwner(owner), m_pRoot(root), m_pController(controller) {
  // Makes this link the creator of the next listener, so clearing it in ReleasedByCreator releases
  // that one too.
  m_pNext.SetCreator(true);
}

// Covers a listener whose thread never ran; otherwise MainThread closes the socket on its way out.
CXTcpListener::~CXTcpListener() { CloseSocket(m_nListenSocket); }

const char* CXTcpListener::GetObjectName() const { return "virtual const char *CXTcpListener::GetObjectName() const"; }

void CXTcpListener::__Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TcpLogV(m_pRoot, level, format, args);
  va_end(args);
}

int CXTcpListener::GetPort() const {
  const int fd = __atomic_load_n(&m_nListenSocket, __ATOMIC_ACQUIRE);
  if (fd == 0) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  // sin_port and sin6_port lie at the same offset, so this also reads the port of an IPv6 socket,
  // whose longer address getsockname cuts to fit.
  return ntohs(a.sin_port);
}

std::string CXTcpListener::GetAddress() const {
  const int fd = __atomic_load_n(&m_nListenSocket, __ATOMIC_ACQUIRE);
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (fd == 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::string();
  return NumericAddress(reinterpret_cast<const sockaddr*>(&a), len);
}

CXPointer<CXTcpListener> CXTcpListener::NewObject(const CLBText& address, const CLBText& port,
                                                  CXTcpController* controller, TP_XTCP_CONNECTION callback,
                                                  CXRef* owner, CXX* root, std::string* failures) {
  if (port.isEmpty()) IS_ASSERT();
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // Matters only without a node: the result is then the wildcard address instead of loopback.
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // A name listens on every address it resolves to.
  const char* node = address.isEmpty() ? nullptr : reinterpret_cast<const char*>(address.BufferUTF8Const());
  const char* service = reinterpret_cast<const char*>(port.BufferUTF8Const());
  auto fail = [failures](const std::string& what, const char* why) {
    if (failures) *failures += what + ": " + why + "\n";
  };
  struct addrinfo* result = nullptr;
  const int rc = g_pfnGetAddrInfo.load()(node, service, &hints, &result);
  if (rc != 0) {
    CXTcpPrintError::Print_EAI_Error(root, "getaddrinfo failed", rc, __PRETTY_FUNCTION__, __LINE__);
    fail(std::string("cannot resolve ") + (node ? node : "the wildcard address"), gai_strerror(rc));
    return CXPointer<CXTcpListener>();
  }
  CXPointer<CXTcpListener> first;
  CXTcpListener* last = nullptr;
  for (struct addrinfo* a = result; a; a = a->ai_next) {
    // No address given: the IPv4 wildcard alone.
    if (a->ai_family != AF_INET && (node == nullptr || a->ai_family != AF_INET6)) continue;
    const std::string where = NumericAddress(a->ai_addr, a->ai_addrlen);
    int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    // One unusable address does not end the loop: a host without IPv6 still gets its IPv4
    // listeners.
    if (s < 0) {
      CXTcpPrintError::Print_Socket_Error(root, "socket failed", errno, __PRETTY_FUNCTION__, __LINE__);
      fail("cannot listen on " + where, strerror(errno));
      continue;
    }
    // An IPv6 address takes no IPv4 connection.
    const int v6only = 1;
    // Has to come before bind. With the option off, a socket on "::" could claim the IPv4 side of
    // the port as well and collide with a listener on 0.0.0.0.
    if (a->ai_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    int attempt = 0;
    int error = 0;
    // Only EADDRNOTAVAIL, an address the host does not hold at the moment, is retried; others such
    // as EADDRINUSE end the loop at once. The 61st failure breaks with error still set, so there
    // are at most 60 sleeps of 1000 ms and one address can block the caller for about a minute.
    while (g_pfnBind.load()(s, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error != EADDRNOTAVAIL || ++attempt >= mc_nBindAttempts) break;
      Sleep(mc_nBindRetryMs);
      error = 0;
    }
    if (error != 0) {
      CXTcpPrintError::Print_Socket_Error(root,
                                          error == EADDRNOTAVAIL ? "Failed to bind the server socket after retries"
                                                                 : "Failed to bind the server socket",
                                          error, __PRETTY_FUNCTION__, __LINE__);
      fail("cannot listen on " + where, strerror(error));
      close(s);
      continue;
    }
    if (attempt > 0) TcpLog(root, 4, "Succeeded in binding server socket after %d retries\n", attempt);
    if (listen(s, mc_nBacklog) != 0) {
      error = errno;
      CXTcpPrintError::Print_Socket_Error(root, "Failed to listen on server socket", error, __PRETTY_FUNCTION__,
                                          __LINE__);
      fail("cannot listen on " + where, strerror(error));
      close(s);
      continue;
    }
    // The socket changes hands here: __NewObject closes it on a null controller and otherwise
    // leaves it to the listener, so the failure branch must not close s again.
    CXPointer<CXTcpListener> l = __NewObject(s, controller, callback, owner, root);
    if (!l) {
      fail("cannot listen on " + where, "its thread did not start");
      continue;
    }
    // Only the head keeps the count. If the second of three addresses fails to bind, the chain is
    // first and third, with a count of 2 in the first and 0 in the other.
    if (!first) {
      first = l;
      first->m_nListenerCount = 1;
    } else {
      ++first->m_nListenerCount;
      last->m_pNext = l.get();
    }
    last = l.get();
  }
  g_pfnFreeAddrInfo.load()(result);
  return first;
}

CXPointer<CXTcpListener> CXTcpListener::__NewObject(int socket, CXTcpController* controller,
                                                    TP_XTCP_CONNECTION callback, CXRef* owner, CXX* root) {
  if (!controller) {
    IS_ASSERT();
    close(socket);
    return CXPointer<CXTcpListener>();
  }
  CXPointer<CXTcpListener> l(new CXTcpListener(controller, callback, owner, root));
  l->m_nListenSocket = socket;
  // MainThread sets this event as its first act. A thread that does not get there within 300 ms
  // counts as failed, even if it would start later.
  if (!l->StartThread() || !l->m_xLoopEvent.WaitForEvent(mc_nStartWaitMs) || l->IsStopRequested()) {
    l->ForceReleaseByCreator();
    return CXPointer<CXTcpListener>();
  }
  return l;
}

int CXTcpListener::MainThread() {
  m_xLoopEvent.SetEvent();
  while (!IsStopRequested()) {
    const int fd = __atomic_load_n(&m_nListenSocket, __ATOMIC_ACQUIRE);
    if (fd == 0) break;
    pollfd p = {fd, POLLIN, 0};
    // The 500 ms limit brings the loop back to the stop flag even when no event arrives. A poll
    // error other than EINTR falls through to accept, whose own result then decides.
    const int ready = poll(&p, 1, 500);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (IsStopRequested()) break;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int s = g_pfnAccept.load()(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (s < 0) {
      const int e = errno;
      // Passing conditions do not end the listener.
      if (e == EINTR || e == ECONNABORTED || e == EAGAIN || e == EPROTO) continue;
      // The waiting connection stays queued, so poll would report it again at once; the pause
      // keeps the loop from spinning until descriptors or memory are free.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        Sleep(mc_nBackoffMs);
        continue;
      }
      if (!IsStopRequested())
        CXTcpPrintError::Print_Socket_Error(m_pRoot, "Failed to accept client connection", e, __PRETTY_FUNCTION__,
                                            __LINE__);
      break;
    }
    CXPointer<CXTcpItem> item = CXTcpItem::NewObject(s, true, m_pController.get(), m_pfnCallback, m_pOwner, m_pRoot);
    // Refused (its address holds its share of connections): closed already.
    if (!item) continue;
    char text[NI_MAXHOST] = "?";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
      strcpy(text, "?");
    __Log(4, "Client connected: %s\n", text);
    m_pController->AddItem(item.get());
  }
  CloseSocket(m_nListenSocket);
  return 0;
}

void CXTcpListener::ReleasedByCreator() {
  m_bStopRequested = true;
  // Wakes the accept loop; the thread itself closes the socket.
  const int fd = __atomic_load_n(&m_nListenSocket, __ATOMIC_ACQUIRE);
  // Closing here instead would free the descriptor number while the thread may still poll it, and
  // another open could reuse it. The flag is set first so that the woken thread sees it.
  if (fd != 0) shutdown(fd, SHUT_RDWR);
  CISThreadBase::ReleasedByCreator();
  // A release from the listener's own thread must skip the wait, since it would wait for itself.
  // The second IsRunning keeps a thread that ended right at the time-out from being logged.
  if (IsRunning() && GetWorkerThreadId() != GetCurrentThreadId() && !m_xEndedEvent.WaitForEvent(mc_nJoinMs) &&
      IsRunning())
    CISSyncCommon::LoggerStatic(0, "Listener thread %u did not end\n", GetWorkerThreadId());
  // Cleared only after the wait, because MainThread passes m_pOwner to the items it creates.
  m_pNext = nullptr;
  m_pOwner = nullptr;
}
