#include "xxstandins.h"

#include <mutex>

#include "isblob.h"
#include "isclock.h"
#include "isfastfileitem.h"
#include "misclib/tracer.h"
#include "xparams.h"
#include "xx.h"

namespace {
std::atomic<CXStandinObserver> g_pfnDestroyed{nullptr};
std::mutex g_xCallsMutex;
std::vector<CTcpListenerThread::Call> g_aCalls;
}  // namespace

CXStandinObserver CXStandin_SetDestroyObserver(CXStandinObserver fn) { return g_pfnDestroyed.exchange(fn); }

void CXStandin_Destroyed(const char *name) {
  if (CXStandinObserver fn = g_pfnDestroyed.load()) fn(name);
}

bool CISSyncFileMaster::HandleReceivedBlob(CISBlob &, CISSyncServer *, bool &handled) {
  ++m_nBlobs;
  handled = true;
  return true;
}

bool CXAGP::CreateSyncRequest(CISBlob &out, CISBlob *received, bool &inSync, bool, bool, bool, CXTcpStatus *) {
  inSync = false;
  if (received == nullptr) return false;
  // Reads the summary tags of the message and answers that both sides agree.
  EBlobTag t = received->GetNextTag();
  while (t >= EBlobTag_22_ShortSumm && t <= EBlobTag_22_DataProbablyInSync) {
    if (received->PeekNextTag() == EBlobTag_SyncIdentifier) received->GetNextTag();
    t = received->GetNextTag();
  }
  received->SetPendingTag(t);
  inSync = true;
  return out.AddTagOnly(EBlobTag_22_InSync);
}


CISSyncThread *CISSyncThread::GetThreadItem(CXX *, const CLBText &) { return new CISSyncThread(); }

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

bool CXShareNodeArray::UpdateFromBlob(CXParams &params, CISBlob *, CISSyncServer *, CXTcpStatus *) {
  // Takes the whole message.
  while (!params.IsEndOfData()) params.GetTag();
  return true;
}
