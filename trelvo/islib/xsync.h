// The administration client's request context: the sync thread that carries
// directory commands, the connection status that record updates report to,
// and the status tag of the last exchange.
#pragma once

#include "isblob.h"
#include "xpointer.h"

class CISSyncCommon;
class CISSyncThread;
class CISSyncClient;
class CXTcpStatus;
class CXX;

class CXSync {
 public:
  CXSync(CISSyncCommon *common, CXX *root);
  ~CXSync();
  CXSync(const CXSync &) = delete;
  CXSync &operator=(const CXSync &) = delete;

  CXX *GetRoot() const { return m_pRoot; }
  // Binds the thread whose client session sends the commands (null unbinds).
  void SetSyncThread_(CISSyncThread *thread);
  CISSyncThread *GetSyncThread() const { return m_pSyncThread.get(); }
  // The bound thread's client session, or null.
  CISSyncClient *GetSyncClient() const;
  // The bound thread's connection status, or null.
  CXTcpStatus *GetTcpStatus() const;
  bool IsConnected() const;

  EBlobTag GetLastStatus() const { return m_eLastStatus; }
  void SetLastStatus(EBlobTag tag) { m_eLastStatus = tag; }
  // The answer's next tag (not consumed) when sent, else 116.
  void __SetLastStatus(bool sent, CISBlob &answer);
  // "Communication timeout" on the log and a failed check.
  void __Timeout();

 private:
  CISSyncCommon *m_pCommon;
  CXX *m_pRoot;
  CXPointer<CISSyncThread> m_pSyncThread;
  EBlobTag m_eLastStatus = EBlobTag_Status_Error;
};
