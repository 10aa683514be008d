/*
 * Answers module file name requests with a chosen path, which the constructor stores under the
 * mutex before it installs Provide as the provider.
 */
#include "programpath.h"

#include <cstring>
#include <mutex>

#include "lbtext.h"

namespace {
std::mutex g_xMutex;
std::string g_sPath;

DWORD Provide(WCHAR* buffer, DWORD size) {
  std::lock_guard<std::mutex> g(g_xMutex);
  const CLBText t(reinterpret_cast<const UTF8*>(g_sPath.c_str()));
  const int n = t.lengthWide();
  // The terminator needs room too: five characters fit a size of 6, while a size of 5 returns 0.
  if (DWORD(n) >= size) return 0;
  std::memcpy(buffer, t.BufferWideConst(), sizeof(WCHAR) * size_t(n + 1));
  return DWORD(n);
}
}  // namespace

CProgramPath::CProgramPath(const std::string& path) {
  {
    std::lock_guard<std::mutex> g(g_xMutex);
    g_sPath = path;
  }
  m_pPrevious = SetModuleFileNameProvider(&Provide);
}

CProgramPath::~CProgramPath() { SetModuleFileNameProvider(m_pPrevious); }
