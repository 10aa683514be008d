// Engine, server-side and API objects that the root context creates, holds
// and stops. Each keeps only what the context calls; the network, engine and
// API layers replace them.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "ispwd.h"
#include "lbtext.h"
#include "xpointer.h"
#include "xref.h"

// The server's listening wrapper (tcpconnect.h) and a connection item.
class CTcpListenerThread;
class CXTcpItem;

class CXX;
class CXGPC;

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

// The working set of a root context; the password cache reaches it as the
// context's directory agent. It keeps no logged-in accounts yet.
class CXAGP : public CXRef, public CISPwdAgent {
 public:
  explicit CXAGP(CXX *root) : m_pRoot(root) {}
  ~CXAGP() override { CXStandin_Destroyed("CXAGP"); }
  const char *GetObjectName() const override { return "CXAGP"; }
  static CXAGP *NewObject(CXX *root) { return new CXAGP(root); }
  CXX *GetRoot() const { return m_pRoot; }
  void ClearAllLoggedIn() override {}
  void SetLoggedIn(const CStringW &, bool) override {}
  void SetLoggedIn(const CISGuidBase, bool) override {}

 private:
  CXX *m_pRoot;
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
  // The connection is cleaned up: it leaves the context's list.
  void Cleanup();
  static void __Callback(CXTcpItem *item, CXRef *owner, CXPointer<CXRef> &slot, bool closed, long count);

 private:
  CXX *m_pRoot;
  CXSyncServerStatus m_xStatus;
};


// The change log of the directory commands: it records a membership before a
// change and compares after it.
class CXDllLog {
 public:
  void SetObject(CXGPC *member) {
    m_pObject = member;
    ++m_nSetObject;
  }
  void LogAfter(int mode) { m_vLogAfter.push_back(mode); }
  int GetSetObjectCount() const { return m_nSetObject; }
  const std::vector<int> &GetLogAfterCalls() const { return m_vLogAfter; }
  CXGPC *GetObject() const { return m_pObject; }

 private:
  CXGPC *m_pObject = nullptr;
  int m_nSetObject = 0;
  std::vector<int> m_vLogAfter;
};
