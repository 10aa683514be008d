#include "assertprobe.h"

#include <atomic>
#include <mutex>

#include "tracer.h"

namespace {
std::atomic<int> g_nCount{0};
std::mutex g_xMutex;
int g_nLine = 0;
std::string g_sFile, g_sFunction;

void Observe(int line, const char* file, const char* function) {
  g_nCount.fetch_add(1);
  std::lock_guard<std::mutex> lock(g_xMutex);
  g_nLine = line;
  g_sFile = file;
  g_sFunction = function;
}
}  // namespace

CAssertProbe::CAssertProbe() {
  Reset();
  Tracer_SetAssertObserver(&Observe);
}
CAssertProbe::~CAssertProbe() { Tracer_SetAssertObserver(nullptr); }

int CAssertProbe::Count() const { return g_nCount.load(); }
void CAssertProbe::Reset() {
  g_nCount = 0;
  std::lock_guard<std::mutex> lock(g_xMutex);
  g_nLine = 0;
  g_sFile.clear();
  g_sFunction.clear();
}
int CAssertProbe::LastLine() const {
  std::lock_guard<std::mutex> lock(g_xMutex);
  return g_nLine;
}
std::string CAssertProbe::LastFile() const {
  std::lock_guard<std::mutex> lock(g_xMutex);
  return g_sFile;
}
std::string CAssertProbe::LastFunction() const {
  std::lock_guard<std::mutex> lock(g_xMutex);
  return g_sFunction;
}
