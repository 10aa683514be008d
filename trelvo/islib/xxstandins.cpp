/*
 * Keeps one process-wide observer and passes it each name reported as destroyed.
 */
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
  // Loaded once, so an exchange to null cannot slip between test and call.
  if (CXStandinObserver fn = g_pfnDestroyed.load()) fn(name);
}
