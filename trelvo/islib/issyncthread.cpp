/*
 * Runs the poll passes of one sync client on a worker thread and lets other threads steer that
 * client. MainThread waits on the wake event, binds a kept device again if the client lost it,
 * polls, publishes the totals and then lets __AfterPass call the session hook. SetPC and KeepPC
 * change the binding from outside under the lock that the loop also takes before it rebinds. The
 * hook has a lock of its own, which is not held during the call.
 */
#include "issyncthread.h"

#include "defines.h"
#include "issynccommon.h"
#include "misclib/tracer.h"
#include "xpc.h"
#include "xx.h"
#include "xxstandins.h"

CISSyncThread::CISSyncThread() = default;

CISSyncThread::CISSyncThread(CXX *root, const CLBText &userName) : m_pRoot(root) {
  CXPointer<CISSyncClient> client = CISSyncClient::NewObject(root);
  m_pClient = client.get();
  m_pClient->SetWakeEvent(&m_xWakeEvent);
  m_pClient->SetUserName(userName);
}

CISSyncThread::~CISSyncThread() = default;

const char *CISSyncThread::GetObjectName() const { return "virtual const char *CISSyncThread::GetObjectName() const"; }

CXPointer<CISSyncThread> CISSyncThread::GetThreadItem(CXX *root, const CLBText &userName) {
  CXPointer<CISSyncThread> thread(new CISSyncThread(root, userName));
  thread->StartThread();
  return thread;
}

void CISSyncThread::ReleasedByCreator() {
  // The client stops its passes and callbacks before the thread is asked to
  // end; the thread is never cancelled, it is waited for a bounded time.
  if (!m_pClient.IsZoombie() && m_pClient) m_pClient->StopPollAndCallbackThreads(true);
  CISThreadBase::ReleasedByCreator();
  // On the worker itself the wait is left out, since the thread would be waiting for its own end
  // and would use up the full 5000 ms.
  if (IsRunning() && GetWorkerThreadId() != GetCurrentThreadId() && !m_xEndedEvent.WaitForEvent(mc_nStopWaitMs))
    CISSyncCommon::LoggerStatic(0, "Sync thread %u did not end within %d ms\n", GetWorkerThreadId(), mc_nStopWaitMs);
  m_pRoot.SetZoombie(false);
  m_pClient.SetZoombie(false);
  // The thread has stopped (tests see the order of the engine's stop).
  CXStandin_Destroyed("CISSyncThread");
}

int CISSyncThread::MainThread() {
  // Taken once for the whole run: a client set while the loop is running is not picked up by it.
  CXPointer<CISSyncClient> client(m_pClient.IsZoombie() ? nullptr : m_pClient.get());
  DWORD wait = 0;
  for (;;) {
    if (!IsRunning() || IsStopRequested()) {
      if (client) client->CloseAll_();
      return 0;
    }
    m_xWakeEvent.WaitForEvent(wait);
    // Set before the checks below, so that a loop without a client waits a second each round and
    // does not spin on the initial 0.
    wait = mc_nIdleWaitMs;
    // Goes back to the top, the one way out, where the client's connections are closed on this
    // thread.
    if (IsStopRequested()) continue;
    if (!client) continue;
    {
      // The device the owner keeps bound comes back after a lost session.
      std::lock_guard<std::mutex> lock(m_xKeptCrit);
      // Test and bind happen under one lock; otherwise SetPC could clear the device in between and
      // the old one would be bound again.
      if (!m_xKept.IsEmpty() && !client->IsEmergencyStopped() && !client->IsBound()) __Bind(m_xKept);
    }
    __int64 sent = 0, received = 0;
    int connections = 0;
    client->Poll(sent, received, connections);
    m_i64BytesSent = sent;
    m_i64BytesReceived = received;
    m_nConnections = connections;
    __AfterPass(client.get(), connections);
    wait = client->NextPassWaitMs(mc_nIdleWaitMs);
    ++m_nPasses;
  }
}

void CISSyncThread::__AfterPass(CISSyncClient *client, int connections) {
  if (!client->IsConnected()) return;
  // If the first connected pass sees count 1, passes at 1 end here. After a reconnect the count is
  // 2 and the hook runs after every connected pass, not just once, so it must bear being repeated.
  if (m_nFirstSession == 0) m_nFirstSession = connections;
  if (connections == m_nFirstSession) return;
  // A session after a lost one: the owner sets up again what the lost one held.
  std::function<void()> hook;
  {
    // The copy and the flag are set under one lock, so SetSessionHook either replaces the hook
    // before it is copied or sees the flag and waits. Calling it unlocked lets the hook itself
    // call SetSessionHook.
    std::lock_guard<std::mutex> lock(m_xHookCrit);
    if (!m_fnSessionHook) return;
    hook = m_fnSessionHook;
    m_bInHook = true;
  }
  hook();
  {
    std::lock_guard<std::mutex> lock(m_xHookCrit);
    m_bInHook = false;
  }
  m_xHookEnded.notify_all();
}

void CISSyncThread::SetSessionHook(std::function<void()> hook) {
  // The wait below gives this lock up while it sleeps; __AfterPass needs it to clear the flag.
  std::unique_lock<std::mutex> lock(m_xHookCrit);
  m_fnSessionHook = std::move(hook);
  // The thread never waits for its own call.
  if (GetWorkerThreadId() != GetCurrentThreadId()) m_xHookEnded.wait(lock, [this] { return !m_bInHook; });
}

void CISSyncThread::SetPC(const CISGuidBase &guid) {
  CISSyncClient *client = m_pClient.get();
  if (client == nullptr) {
    IS_ASSERT();
    return;
  }
  if (guid.IsEmpty()) {
    {
      std::lock_guard<std::mutex> lock(m_xKeptCrit);
      // With the device forgotten first, no later pass binds it again, even once the emergency
      // stop is lifted.
      m_xKept.Clear();
    }
    client->EmergencyStop();
    return;
  }
  std::lock_guard<std::mutex> lock(m_xKeptCrit);
  // Only replaces a device that is already kept. Without an earlier KeepPC this binding is made
  // once, and the loop does not renew it after a lost session.
  if (!m_xKept.IsEmpty()) m_xKept = guid;
  __Bind(guid);
}

void CISSyncThread::KeepPC(const CISGuidBase &guid) {
  if (guid.IsEmpty()) {
    // Must come before the lock is taken: SetPC takes the same mutex, which is not recursive.
    SetPC(guid);
    return;
  }
  std::lock_guard<std::mutex> lock(m_xKeptCrit);
  m_xKept = guid;
  __Bind(guid);
}

// Callers hold m_xKeptCrit. The wake event at the end gives the new binding a pass without waiting
// out the idle time.
void CISSyncThread::__Bind(const CISGuidBase &guid) {
  CISSyncClient *client = m_pClient.get();
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  if (client == nullptr || root == nullptr) {
    IS_ASSERT();
    return;
  }
  client->SetPC__(root->GetPCPointer(guid, EAuto(1), true));
  m_xWakeEvent.SetEvent();
}

void CISSyncThread::SetRunStatus_(bool run) {
  // After the release this asserts and does nothing, whereas calls such as EmergencyStop pass over
  // a missing client silently.
  if (IsReleasedByCreator() || !m_pClient) {
    IS_ASSERT();
    return;
  }
  m_pClient->SetRunStatus_(run);
}

bool CISSyncThread::GetRunStatus_() {
  if (IsReleasedByCreator() || !m_pClient) {
    IS_ASSERT();
    return false;
  }
  return m_pClient->GetRunStatus_();
}

CXTcpStatus *CISSyncThread::GetTcpStatus() {
  if (IsReleasedByCreator() || !m_pClient) {
    IS_ASSERT();
    return nullptr;
  }
  return m_pClient->GetTcpStatus();
}

bool CISSyncThread::IsConnected() const { return m_pClient && !m_pClient.IsZoombie() && m_pClient->IsConnected(); }

CXPointer<CTcpConnect> CISSyncThread::GetTcpItem() {
  if (!IsConnected()) return CXPointer<CTcpConnect>();
  return m_pClient->GetTcpItem();
}

void CISSyncThread::EmergencyStop(bool stop) {
  if (m_pClient && !m_pClient.IsZoombie()) m_pClient->EmergencyStop(stop);
}

bool CISSyncThread::StopPollAndCallbackThreads(bool stop) {
  return m_pClient && !m_pClient.IsZoombie() && m_pClient->StopPollAndCallbackThreads(stop);
}

void CISSyncThread::SetAdminActive(bool active) {
  if (m_pClient && !m_pClient.IsZoombie()) m_pClient->SetAdminActive(active);
}

int CISSyncThread::GetIcon() { return m_pClient && !m_pClient.IsZoombie() ? m_pClient->GetIcon() : 0; }

CISGuidBase CISSyncThread::GetPCGuid() {
  if (!m_pClient) {
    IS_ASSERT();
    return CISGuidBase();
  }
  return m_pClient->GetPCGuid__();
}

CXPC *CISSyncThread::GetPC_() {
  if (!m_pClient) {
    IS_ASSERT();
    return nullptr;
  }
  return m_pClient->GetPC__().get();
}

void CISSyncThread::GetStatistics(CISSyncStatistics &download, CISSyncStatistics &upload, bool *changesPending) {
  // Without a client the caller's records and flag keep the values they had.
  if (!m_pClient) return;
  download = m_pClient->GetDownloadStatistics();
  upload = m_pClient->GetUploadStatistics();
  if (changesPending != nullptr) *changesPending = m_pClient->GetChangesPending();
}
