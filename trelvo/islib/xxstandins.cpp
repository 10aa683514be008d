#include "xxstandins.h"

#include <mutex>

#include "isclock.h"
#include "isfastfileitem.h"
#include "misclib/tracer.h"
#include "xx.h"

namespace {
std::atomic<CXStandinObserver> g_pfnDestroyed{nullptr};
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

CISSyncServer::CISSyncServer(CXX *root, int stopAfterMs) : m_pRoot(root), m_xStatus(stopAfterMs) {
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

void CISSyncServer::__Callback(CXTcpItem *, CXRef *, CXPointer<CXRef> &slot, bool closed, long) {
  if (closed) slot = nullptr;
}

