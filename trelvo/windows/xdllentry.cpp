#include "xdllentry.h"

#include "trvapi.h"
#include "xcrashreport.h"
#include "xtimer.h"

namespace {
CXTimer& TestVersionTimer() {
  static CXTimer timer("__trvTestVersion");
  return timer;
}

void Finalize(void*) {
  if (trvAPIFinalize) trvAPIFinalize();
}
}  // namespace

BOOL DllMain(void* /*module*/, DWORD reason, void* /*reserved*/) {
  // The shut-down runs guarded by the crash-report filter.
  if (reason == 0) RunCrashGuarded(Finalize, nullptr);
  return TRUE;
}

int __trvTestVersion(int version) {
  CXTimer::Scope scope(&TestVersionTimer(), true);
  return version == 2 ? TVE_OK : TVE_NOT_IMPLEMENTED;
}

int TestVersionTimerCalls() { return TestVersionTimer().Calls(); }

#if TRELVO_WINDOWS_FLAVOUR
namespace {
// Unloading the library stands in for the loader's detach call.
__attribute__((destructor)) void OnUnload() { DllMain(nullptr, 0, nullptr); }
}  // namespace
#endif
