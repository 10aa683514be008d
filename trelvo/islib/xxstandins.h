// Engine, server-side and API objects that the root context creates, holds
// and stops. Each keeps only what the context calls; the network, engine and
// API layers replace them.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "ishashandsize.h"
#include "lbtext.h"
#include "misclib/tracer.h"
#include "xkeyhash.h"
#include "xparams.h"
#include "xpointer.h"
#include "xref.h"
#include "xtcpitem.h"

// The server's listening wrapper (tcpconnect.h) and a connection item.
class CTcpListenerThread;
class CXTcpItem;

class CXX;
class CXAccount;
class CXGroup;
class CXGPC;
class CXPC;
class CISBlob;
class CISSyncServer;
class CTcpItem;
class CXTcpStatus;
class CXRef;
template <class T>
class CXPointer;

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
  // A file-transfer blob received by a session; false when not taken.
  bool HandleReceivedBlob(CISBlob &blob, CISSyncServer *session, bool &handled);
  int GetHandledBlobCount() const { return m_nBlobs.load(); }

 private:
  CXX *m_pRoot;
  std::atomic<int> m_nReleases{0};
  std::atomic<int> m_nBlobs{0};
};

// One file transfer: its content and key hash.
class CISSyncFile : public CXRef {
 public:
  const char *GetObjectName() const override { return "CISSyncFile"; }
  CISHashAndSize GetHashAndSize() const { return m_xContent; }
  CXKeyHash GetKeyHash() const { return m_xKeyHash; }
  CISHashAndSize m_xContent;
  CXKeyHash m_xKeyHash;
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

// The reader of a hardware token's one-time password: no working body on this system.
class CISYubiKey {
 public:
  void SetData(const CLBText &) { IS_ASSERT(); }
  CLBText GetName() {
    IS_ASSERT();
    return CLBText("");
  }
};

// The client session of a sync thread: numbered requests and their answers.
class CISSyncClient : public CXRef {
 public:
  const char *GetObjectName() const override { return "CISSyncClient"; }
  // Queues a request carrying a request number and waits for the answer with
  // that number, which replaces the answer blob's content (request and answer
  // may be one object). The wait is 10 x timeout rounds of 100 ms (10 for a
  // timeout of 1 or less). 0, 11 time-out, 12 connection lost.
  virtual EParamStat SendCommand(CISBlob &request, CISBlob &answer, int timeout);
  virtual CXTcpStatus *GetTcpStatus() { return nullptr; }
  virtual bool IsConnected() const { return false; }
};

// The sync thread of a client engine.
class CISSyncThread : public CXRef {
 public:
  const char *GetObjectName() const override { return "CISSyncThread"; }
  void ReleasedByCreator() override { CXStandin_Destroyed("CISSyncThread"); }
  static CISSyncThread *GetThreadItem(CXX *root, const CLBText &userName);
  // The session this thread opens to the server; none until one is given.
  CISSyncClient *GetSyncClient() const { return m_pClient.get(); }
  void SetSyncClient_(CISSyncClient *client) { m_pClient = client; }
  CXTcpStatus *GetTcpStatus() { return m_pClient ? m_pClient->GetTcpStatus() : nullptr; }
  bool IsConnected() const { return m_pClient && m_pClient->IsConnected(); }
  void EmergencyStop(bool) {}
  bool HaveAtLeastOneSyncGroup() const { return false; }
  void SetAdminActive(bool) {}

 private:
  CXPointer<CISSyncClient> m_pClient;
};

class CDllSerializeCallback;
class CDllSerializeCallbackThread;
class CISSyncCommon;

// The API server object that receives the engine's callbacks. It keeps what
// the handle table and the notification delivery read of it.
class CDllServer : public CXRef {
 public:
  ~CDllServer() override { CXStandin_Destroyed("CDllServer"); }
  const char *GetObjectName() const override { return "CDllServer"; }
  // Leaves the list of servers, its creator (the handle entry let it go).
  virtual void DeleteThisAsCreator() {}
  CDllSerializeCallback *GetRootCallback() const { return m_pCallbackRoot; }
  CDllSerializeCallbackThread *GetCallbackThread() const { return m_pCallbackThread; }
  CISSyncCommon *GetSyncCommon() const { return m_pSyncCommon; }

  CISGuidBase m_xDeviceGuid;
  void *m_pHandle = nullptr;            // its server handle, once made
  void *m_pDeviceGuidHandle = nullptr;  // the GUID handle of its device
  CDllSerializeCallback *m_pCallbackRoot = nullptr;
  CDllSerializeCallbackThread *m_pCallbackThread = nullptr;
  CISSyncCommon *m_pSyncCommon = nullptr;
};

class CXStaticObjectReleaser {
 public:
  CXStaticObjectReleaser() {}
};
