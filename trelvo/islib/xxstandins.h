// Engine, server-side and API objects that the root context creates, holds
// and stops. Each keeps only what the context calls; the network, engine and
// API layers replace them.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "lbtext.h"
#include "xagpaccess.h"
#include "xpointer.h"
#include "xref.h"

class CXX;
class CXAccount;
class CXGroup;
class CXGPC;
class CXPC;

// Sees the destruction of each object below by its class name (tests).
typedef void (*CXStandinObserver)(const char *name);
CXStandinObserver CXStandin_SetDestroyObserver(CXStandinObserver fn);
void CXStandin_Destroyed(const char *name);

// The file-transfer master of a root context.
class CISSyncFileMaster : public CXRef {
 public:
  explicit CISSyncFileMaster(CXX *root) : m_pRoot(root) {}
  ~CISSyncFileMaster() override { CXStandin_Destroyed("CISSyncFileMaster"); }
  const char *GetObjectName() const override { return "CISSyncFileMaster"; }
  void ReleasedByCreator() override {}
  void ReleaseAllocatedResources() { ++m_nReleases; }
  int GetReleaseCount() const { return m_nReleases.load(); }
  CXX *GetRoot() const { return m_pRoot; }

 private:
  CXX *m_pRoot;
  std::atomic<int> m_nReleases{0};
};

// The sync filter of a root context.
class CXSyncFilter {
 public:
  CXSyncFilter(CXX *root, int kind) : m_pRoot(root), m_nKind(kind) {}
  ~CXSyncFilter() { CXStandin_Destroyed("CXSyncFilter"); }
  CXX *GetRoot() const { return m_pRoot; }
  int GetKind() const { return m_nKind; }

 private:
  CXX *m_pRoot;
  int m_nKind;
};

// The API server object that receives the engine's callbacks.
class CDllServer : public CXRef {
 public:
  ~CDllServer() override { CXStandin_Destroyed("CDllServer"); }
  const char *GetObjectName() const override { return "CDllServer"; }
};

class CXStaticObjectReleaser {
 public:
  CXStaticObjectReleaser() {}
};

// The status of one server connection, until the connection item owns one. It stops being active a
// set time (on the replaceable clock) after the stop request, or never.
class CXSyncServerStatus {
 public:
  explicit CXSyncServerStatus(int stopAfterMs) : m_nStopAfterMs(stopAfterMs) {}
  bool IsActive() const;
  void SetStopRequest();
  bool IsStopRequested() const { return m_bStop.load(); }

 private:
  int m_nStopAfterMs;
  std::atomic<bool> m_bStop{false};
  std::atomic<uint64_t> m_uStopAt{0};
};

// One server connection: counted live on its context while it exists.
class CISSyncServer : public CXRef {
 public:
  // stopAfterMs < 0: the connection never stops.
  CISSyncServer(CXX *root, int stopAfterMs);
  ~CISSyncServer() override;
  const char *GetObjectName() const override { return "CISSyncServer"; }
  CXSyncServerStatus *GetStatus() { return &m_xStatus; }
  // What the connection may do in the directory.
  CXAGPAccess &GetAccess() { return m_xAccess; }
  // The connection is cleaned up: it leaves the context's list.
  void Cleanup();
  static int __Callback(void *item, void *param);

 private:
  CXX *m_pRoot;
  CXSyncServerStatus m_xStatus;
  CXAGPAccess m_xAccess;
};

// The listening thread of a server.
class CTcpListenerThread : public CXRef {
 public:
  typedef int (*Callback)(void *item, void *param);
  ~CTcpListenerThread() override { CXStandin_Destroyed("CTcpListenerThread"); }
  const char *GetObjectName() const override { return "CTcpListenerThread"; }
  void ReleasedByCreator() override {}
  static CTcpListenerThread *GetThreadItem(Callback callback, CXPointer<CXX> owner, const char *port,
                                           const char *interfaceAddress, CXX *root);

  // What each GetThreadItem call received (tests).
  struct Call {
    Callback callback;
    CXX *owner;
    std::string port;
    bool interfaceNull;
    CXX *root;
  };
  static std::vector<Call> TakeCalls();
};

// The change log of the directory commands: it records the objects of a
// command before a change and compares after it.
class CXDllLog {
 public:
  CXDllLog() = default;
  CXDllLog(CXX *, int command) : m_nCommand(command) {}
  void SetCommand(int command) { m_nCommand = command; }
  int GetCommand() const { return m_nCommand; }
  void SetObject(CXGPC *member) {
    if (member == nullptr) return;
    m_pObject = member;
    ++m_nSetObject;
  }
  void SetObject(CXAccount *account) {
    if (account != nullptr) ++m_nSetObject;
  }
  void SetObject(CXGroup *group) {
    if (group != nullptr) ++m_nSetObject;
  }
  void SetObject(CXPC *pc) {
    if (pc != nullptr) ++m_nSetObject;
  }
  void LogAfter(int mode) { m_vLogAfter.push_back(mode); }
  int GetSetObjectCount() const { return m_nSetObject; }
  const std::vector<int> &GetLogAfterCalls() const { return m_vLogAfter; }
  CXGPC *GetObject() const { return m_pObject; }

 private:
  int m_nCommand = 0;
  CXGPC *m_pObject = nullptr;
  int m_nSetObject = 0;
  std::vector<int> m_vLogAfter;
};

// A server connection's registration for pushed change notifications.
class CXNotification : public CXRef {
 public:
  const char *GetObjectName() const override { return "virtual const char *CXNotification::GetObjectName() const"; }
  static void CreateNotification(CXPointer<CXNotification> &out, CISSyncServer *session, CXAccount *account,
                                 CXGroup *group, CXGPC *member, CXPC *pc);
  // What each CreateNotification call registered (tests).
  struct Call {
    CISSyncServer *session;
    CXAccount *account;
    CXGroup *group;
    CXGPC *member;
    CXPC *pc;
  };
  static std::vector<Call> TakeCalls();
};
