// Registry access of the Windows build: one root key, at most one open sub-key.
#pragma once

#include <string>

#include "winsys/registry.h"  // before the library's own Win32 names

#include "lbtext.h"
#include "wintypes.h"

class CXProxy;

class CXRegistry {
 public:
  enum : int { mc_nStringBytes = 1040 };

  explicit CXRegistry(win::HKEY root) : m_hRoot(root) {}
  ~CXRegistry() { __Close(); }
  CXRegistry(const CXRegistry&) = delete;
  CXRegistry& operator=(const CXRegistry&) = delete;

  // Opens the sub-key (created when absent) for reading, or reading and writing.
  bool __OpenKey(const WCHAR* subKey, bool write);
  void __Close();
  // 0 when the key cannot be opened or the value is absent.
  DWORD GetDWORD(const WCHAR* subKey, const WCHAR* name);
  // Empty when absent.
  std::wstring GetString(const WCHAR* subKey, const WCHAR* name);
  bool SetString(const WCHAR* subKey, const WCHAR* name, const WCHAR* text);

 private:
  win::HKEY m_hRoot;
  win::HKEY m_hKey = nullptr;
  bool m_bWrite = false;
};

// The configuration file of the Windows build when LOADCONFIGREGISTRY is set: the registry's
// "ConfigFile" under HKEY_LOCAL_MACHINE\SOFTWARE\Quelm\Trelvo, written with the default path
// when empty or absent.
CLBText RegistryConfigFile(const CLBText& defaultPath);

// The proxy of a connection from the PROXY setting ("no", "auto" in any case, or a proxy
// string), decoded into the proxy's candidates; true when a proxy is to be used.
bool ChooseSystemProxy(CXProxy& proxy, const char* setting, bool& automatic);
