/*
 * Runs the engine in one of two roles: StartServer checks the store and then starts the listener
 * through the root object, while StartClient obtains a sync thread and its TCP status. The two
 * started flags exclude each other and tell the destructor what to stop. EmergencyStop and
 * IsConnected forward to the sync thread; without one they do nothing or answer false.
 */
#include "xserverclient.h"

#include "issynccommon.h"
#include "misclib/tracer.h"
#include "xtcpstatus.h"
#include "xx.h"
#include "xxstandins.h"

std::atomic<int> CXServerClient::ms_lInstanceCounter{0};

CXServerClient::CXServerClient(CISSyncCommon *common, CXX *root) : m_pCommon(common), m_pRoot(root) {
  ++ms_lInstanceCounter;
}

CXServerClient::~CXServerClient() {
  if (m_bStartedAsServer) m_pRoot->StopServer();
  if (m_bStartedAsClient) {
    if (!m_pSyncThread) IS_ASSERT();
    // The thread stops before the directory objects go.
    m_pSyncThread.SetRefferedPtr(nullptr);
  }
  // The root's objects are released only after the role has been stopped above, and the root
  // itself is dropped before m_pCommon.
  if (m_pRoot) m_pRoot->ReleaseAllObjectsInList();
  m_pClientStatus = nullptr;
  m_pSyncThread = nullptr;
  m_pRoot = nullptr;
  m_pCommon = nullptr;
  --ms_lInstanceCounter;
}

bool CXServerClient::StartServer() {
  // A refused store returns before the flag is set, so the destructor does not call StopServer.
  if (!m_xCompatibility.InitializeCompatibilityTest(m_pRoot.get(), true)) return false;
  if (m_bStartedAsServer || m_bStartedAsClient) IS_ASSERT();
  if (!m_pCommon || !m_pCommon->IsServerProgram()) IS_ASSERT();
  if (m_pRoot->GetStorage() != EStorage_Server) IS_ASSERT();
  const bool listening = m_pRoot->StartServer();
  // Set even when the listener did not start: the destructor then still calls StopServer.
  m_bStartedAsServer = true;
  return listening;
}

bool CXServerClient::StartClient(const CLBText &userName) {
  if (m_bStartedAsServer || m_bStartedAsClient) IS_ASSERT();
  if (!m_pCommon || !m_pCommon->IsClientProgram()) IS_ASSERT();
  m_pSyncThread = CISSyncThread::GetThreadItem(m_pRoot.get(), userName).get();
  m_pSyncThread.SetCreator(true);
  if (m_pSyncThread) m_pClientStatus = m_pSyncThread->GetTcpStatus();
  m_bStartedAsClient = true;
  return m_pSyncThread.get() != nullptr;
}

bool CXServerClient::IsConnected() { return m_pSyncThread && m_pSyncThread->IsConnected(); }

void CXServerClient::EmergencyStop(bool stop) {
  if (m_pSyncThread) m_pSyncThread->EmergencyStop(stop);
}

bool CXServerClient::HaveAtLeastOneSyncGroup() {
  if (!m_pSyncThread) {
    IS_ASSERT();
    return false;
  }
  return m_pSyncThread->HaveAtLeastOneSyncGroup();
}

CISSyncThread *CXServerClient::GetSyncThread() {
  if (!m_pSyncThread) IS_ASSERT();
  return m_pSyncThread.get();
}

void CXServerClient::SetAdminActive(bool active) {
  if (m_pSyncThread)
    m_pSyncThread->SetAdminActive(active);
  else if (active)
    IS_ASSERT();
}

void CXServerClient::PrepareAsBothServerAndClient() {
  if (!m_pCommon || !m_pCommon->IsServerProgram() || !m_pCommon->IsClientProgram()) IS_ASSERT();
}
