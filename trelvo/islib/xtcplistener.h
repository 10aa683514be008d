// The server's listening sockets, one accept thread each: every accepted
// connection becomes a server connection item handed to the controller.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "iscrit.h"
#include "isthreadbase.h"
#include "lbtext.h"
#include "xevent.h"
#include "xpointer.h"
#include "xtcperror.h"
#include "xtcpitem.h"

class CXTcpController;
class CXX;

// The name resolution and bind calls of the listener (tests replace them).
struct CXListenerCalls {
  int (*m_pfnGetAddrInfo)(const char* node, const char* service, const struct addrinfo* hints,
                          struct addrinfo** result);
  void (*m_pfnFreeAddrInfo)(struct addrinfo* list);
  int (*m_pfnBind)(int socket, const struct sockaddr* address, socklen_t length);
  int (*m_pfnAccept)(int socket, struct sockaddr* address, socklen_t* length, int flags);
};

class CXTcpListener : public CISThreadBase {
 public:
  enum : int {
    mc_nBacklog = 128,
    mc_nBindAttempts = 61,
    mc_nBindRetryMs = 1000,
    mc_nStartWaitMs = 300,
    mc_nBackoffMs = 100,
    mc_nJoinMs = 5000
  };

  CXTcpListener(CXTcpController* controller, TP_XTCP_CONNECTION callback, CXRef* owner, CXX* root);
  ~CXTcpListener() override;
  const char* GetObjectName() const override;

  // The first listener of a chain, one per address the address text resolves to
  // (IPv4 and IPv6; empty: every IPv4 interface) and port; empty when none could
  // be started. failures, when given, gets a line for each address not listened on.
  static CXPointer<CXTcpListener> NewObject(const CLBText& address, const CLBText& port, CXTcpController* controller,
                                            TP_XTCP_CONNECTION callback, CXRef* owner, CXX* root,
                                            std::string* failures = nullptr);
  static CXPointer<CXTcpListener> __NewObject(int socket, CXTcpController* controller, TP_XTCP_CONNECTION callback,
                                              CXRef* owner, CXX* root);
  int MainThread() override;
  // Ends the accept loop, waits for the thread (bounded, with a log line) and
  // releases the rest of the chain.
  void ReleasedByCreator() override;

  int GetListenerCount() const { return m_nListenerCount; }
  CXTcpListener* GetNextListener() const { return m_pNext.get(); }
  // The port the listening socket is bound to (0 once closed).
  int GetPort() const;
  // The address and port it is bound to, "127.0.0.1:11234" or "[::1]:11234"; empty once closed.
  std::string GetAddress() const;

  static CXListenerCalls SetCalls(const CXListenerCalls& calls);

 private:
  void __Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  TP_XTCP_CONNECTION m_pfnCallback;
  // Not counted: the owner (the root context of a server) releases its
  // listener before it ends, and a counted one would keep it alive.
  CXRef* m_pOwner;
  CXX* m_pRoot;
  int m_nListenSocket = 0;  // read and taken atomically
  int m_nListenerCount = 0;
  CXPointer<CXTcpController> m_pController;
  CXPointerX<CXTcpListener> m_pNext;
  CXEvent m_xLoopEvent;
};
