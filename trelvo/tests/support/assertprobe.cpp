/*
 * Collects assertion reports in variables shared by the whole process, because the tracer calls a
 * plain function that carries no object. Building a probe clears them and installs the observer;
 * destroying it puts the previous observer back. A mutex guards the last report and the signature
 * list, while the counter is atomic and can be read without it.
 */
#include "assertprobe.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {
std::atomic<int> g_nCount{0};
std::mutex g_xMutex;
int g_nLine = 0;
std::string g_sFile;
std::string g_sFunction;
std::vector<std::string> g_aSignatures;  // each reporting function once

void Observe(int line, const char* file, const char* function) {
  std::lock_guard<std::mutex> lock(g_xMutex);
  g_nLine = line;
  g_sFile = file ? file : "";
  g_sFunction = function ? function : "";
  if (std::find(g_aSignatures.begin(), g_aSignatures.end(), g_sFunction) == g_aSignatures.end())
    g_aSignatures.push_back(g_sFunction);
  // Counted last, so a thread that sees the new count and then takes the lock reads this report or
  // a later one.
  g_nCount.fetch_add(1);
}

std::string WithoutBlanks(const std::string& s) {
  std::string r;
  for (char c : s)
    if (c != ' ') r += c;
  return r;
}
}  // namespace

CAssertProbe::CAssertProbe() {
  Reset();
  m_pfnPrevious = Tracer_SetAssertObserver(&Observe);
}
CAssertProbe::~CAssertProbe() { Tracer_SetAssertObserver(m_pfnPrevious); }

int CAssertProbe::Count() const { return g_nCount.load(); }
void CAssertProbe::Reset() {
  std::lock_guard<std::mutex> lock(g_xMutex);
  g_nCount = 0;
  g_nLine = 0;
  g_sFile.clear();
  g_sFunction.clear();
  g_aSignatures.clear();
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
bool CAssertProbe::Saw(const std::string& signature) const {
  // Blanks go from both sides, so "f( int )" matches "f(int)"; what remains must be equal in full.
  const std::string want = WithoutBlanks(signature);
  std::lock_guard<std::mutex> lock(g_xMutex);
  return std::any_of(g_aSignatures.begin(), g_aSignatures.end(),
                     [&](const std::string& s) { return WithoutBlanks(s) == want; });
}
