#include "xxstandins.h"

#include <mutex>

#include "isclock.h"
#include "isfastfileitem.h"
#include "misclib/tracer.h"
#include "xx.h"

namespace {
std::atomic<CXStandinObserver> g_pfnDestroyed{nullptr};
std::mutex g_xCallsMutex;
std::vector<CTcpListenerThread::Call> g_aCalls;
std::vector<CXNotification::Call> g_aNotifications;
}  // namespace

CXStandinObserver CXStandin_SetDestroyObserver(CXStandinObserver fn) { return g_pfnDestroyed.exchange(fn); }

void CXStandin_Destroyed(const char *name) {
  if (CXStandinObserver fn = g_pfnDestroyed.load()) fn(name);
}

bool CXSyncServerStatus::IsActive() const {
  if (!m_bStop.load() || m_nStopAfterMs < 0) return true;
  return CISClock::Get().MonotonicMs() < m_uStopAt.load();
}

void CXSyncServerStatus::SetStopRequest() {
  if (m_bStop.exchange(true)) return;
  m_uStopAt = CISClock::Get().MonotonicMs() + uint64_t(m_nStopAfterMs < 0 ? 0 : m_nStopAfterMs);
}

CISSyncServer::CISSyncServer(CXX *root, int stopAfterMs) : m_pRoot(root), m_xStatus(stopAfterMs), m_xAccess(root) {
  ++root->GetLiveConnectionCount();
  AddRef___();  // the list entry must not end this object inside its constructor
  root->AddServerObject(this);
  m_lRefCount.fetch_sub(1);
}

CISSyncServer::~CISSyncServer() {
  --m_pRoot->GetLiveConnectionCount();
  CXStandin_Destroyed("CISSyncServer");
}

void CISSyncServer::Cleanup() { m_pRoot->RemoveServerObject(this); }

int CISSyncServer::__Callback(void *, void *) { return 0; }

CTcpListenerThread *CTcpListenerThread::GetThreadItem(Callback callback, CXPointer<CXX> owner, const char *port,
                                                      const char *interfaceAddress, CXX *root) {
  std::lock_guard<std::mutex> lock(g_xCallsMutex);
  g_aCalls.push_back(Call{callback, owner.get(), port ? port : "", interfaceAddress == nullptr, root});
  return new CTcpListenerThread();
}

std::vector<CTcpListenerThread::Call> CTcpListenerThread::TakeCalls() {
  std::lock_guard<std::mutex> lock(g_xCallsMutex);
  std::vector<Call> out;
  out.swap(g_aCalls);
  return out;
}

void CXNotification::CreateNotification(CXPointer<CXNotification> &out, CISSyncServer *session, CXAccount *account,
                                        CXGroup *group, CXGPC *member, CXPC *pc) {
  std::lock_guard<std::mutex> lock(g_xCallsMutex);
  g_aNotifications.push_back(Call{session, account, group, member, pc});
  out = new CXNotification();
}

std::vector<CXNotification::Call> CXNotification::TakeCalls() {
  std::lock_guard<std::mutex> lock(g_xCallsMutex);
  std::vector<Call> out;
  out.swap(g_aNotifications);
  return out;
}
