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
}  // namespace

CXStandinObserver CXStandin_SetDestroyObserver(CXStandinObserver fn) { return g_pfnDestroyed.exchange(fn); }

void CXStandin_Destroyed(const char *name) {
  if (CXStandinObserver fn = g_pfnDestroyed.load()) fn(name);
}

bool CISSyncFileMaster::HandleReceivedBlob(CISBlob &blob, CISSyncServer *, bool &handled) {
  ++m_nBlobs;
  // The message is taken whole: its own tag and everything up to the record's end mark, so that
  // the caller's walk goes on after it.
  blob.GetNextTag();
  while (!blob.IsEndOfBlob() && blob.PeekNextTag() != EBlobTag_EOF) blob.GetNextTag();
  handled = true;
  return true;
}

EParamStat CISSyncClient::SendCommand(CISBlob &, CISBlob &, int) { return EParamStat_ConnectionLost; }

CISSyncThread *CISSyncThread::GetThreadItem(CXX *, const CLBText &) { return new CISSyncThread(); }
