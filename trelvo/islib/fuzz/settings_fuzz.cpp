// The settings parser on hostile configuration text and server transfers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "defines.h"
#include "tempdir.h"
#include "xsettings.h"
#include "xx.h"

namespace {
std::string g_sProgram;

DWORD Program(WCHAR* buffer, DWORD size) {
  const CLBText t(reinterpret_cast<const UTF8*>(g_sProgram.c_str()));
  const int n = t.lengthWide();
  if (DWORD(n) >= size) return 0;
  std::memcpy(buffer, t.BufferWideConst(), sizeof(WCHAR) * size_t(n + 1));
  return DWORD(n);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  static const CTempDir folder;
  // Listings and loaded files with bare names land in this folder.
  g_sProgram = folder.File("program");
  setenv("HOME", folder.Path().c_str(), 1);
  SetModuleFileNameProvider(&Program);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384 || g_sProgram.empty()) return 0;
  // Names with a separator could reach any file: the parser never makes them up.
  if (std::memchr(data, '/', size) || std::memchr(data, '\\', size) || std::memchr(data, 0, size)) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const CLBText t(reinterpret_cast<const UTF8*>(text.c_str()));
  CXX root;
  CXPointer<CXSettings> s = CXSettings::NewObject(false);
  s->SetType(&root, data[0] & 1);
  if (data[0] & 2)
    s->__UseParametersFromServer(t);
  else
    s->__ParseConfigFile(t);
  s->GetServerPath();
  s->GetServerInterfacePort();
  s->__CreateParametersToClient();
  return 0;
}
