// The engine starter: the server (store check, then the listener) or the
// client (a sync thread that connects to the configured server), and the
// engine's shutdown when it ends.
#pragma once

#include <atomic>

#include "lbtext.h"
#include "xpointer.h"
#include "xservercompatibility.h"

class CISSyncCommon;
class CISSyncThread;
class CXTcpStatus;
class CXX;

class CXServerClient {
 public:
  CXServerClient(CISSyncCommon *common, CXX *root);
  ~CXServerClient();
  CXServerClient(const CXServerClient &) = delete;
  CXServerClient &operator=(const CXServerClient &) = delete;

  bool StartServer();
  bool StartClient(const CLBText &userName);
  bool IsConnected();
  bool IsStartedAsClient() const { return m_bStartedAsClient; }
  void EmergencyStop(bool stop);
  bool HaveAtLeastOneSyncGroup();
  CISSyncThread *GetSyncThread();
  void SetAdminActive(bool active);
  void PrepareAsBothServerAndClient();
  void __FinalReleaseObjects() {}

  static int GetInstanceCount() { return ms_lInstanceCounter.load(); }

 private:
  CXPointerX<CISSyncCommon> m_pCommon;
  CXPointerX<CXX> m_pRoot;
  CXServerCompatibility m_xCompatibility;
  bool m_bStartedAsServer = false;
  bool m_bStartedAsClient = false;
  CXPointerX<CISSyncThread> m_pSyncThread;
  CXPointer<CXTcpStatus> m_pClientStatus;

  static std::atomic<int> ms_lInstanceCounter;
};
