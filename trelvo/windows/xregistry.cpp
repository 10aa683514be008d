/*
 * Reads and writes single registry values and uses them to pick the configuration file and the
 * proxy. Each read or write opens its sub-key, makes one registry call and closes the key before
 * looking at the status, so no key stays open between calls. Names and text cross from wide
 * strings to UTF-16 and back on the way. Failures are traced and reported by number, and the
 * caller gets 0, an empty string or false.
 */
#include "xregistry.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "misclib/tracer.h"
#include "winstrings.h"
#include "xproxy.h"

namespace {
// The name the registry's reports carry.
const char kSource[] = "XRegistry.cpp";
const WCHAR kTrelvoKey[] = L"SOFTWARE\\Quelm\\Trelvo";
const WCHAR kInternetKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
}  // namespace

// Closes the key held before, so one object never holds two. A missing sub-key is created even for
// reading, so a first read normally ends as an absent value and not as a failed open. On failure
// m_hKey stays null, as __Close left it.
bool CXRegistry::__OpenKey(const WCHAR* subKey, bool write) {
  __Close();
  const std::u16string key = WideToUtf16(subKey);
  const DWORD access = write ? (win::KEY_READ | win::KEY_WRITE) : win::KEY_READ;
  win::HKEY h = nullptr;
  DWORD disposition = 0;
  const LONG r = win::RegCreateKeyExW(m_hRoot, key.c_str(), 0, nullptr, win::REG_OPTION_NON_VOLATILE, access, nullptr,
                                      &h, &disposition);
  if (r != 0) {
    if (r == LONG(win::ERROR_ACCESS_DENIED))
      Tracer(eTracerAlways, "Access denied to registry key %S\n", subKey);
    else
      Tracer(eTracerAlways, "Error %d when opening registry key %S\n", int(r), subKey);
    Tracer_Assert(525, kSource, "CXRegistry::__OpenKey");
    return false;
  }
  m_hKey = h;
  m_bWrite = write;
  return true;
}

// Does nothing without an open key, so the destructor may call it after a method has already
// closed. The handle is forgotten even when closing fails, which prevents a second close.
void CXRegistry::__Close() {
  if (!m_hKey) return;
  if (win::RegCloseKey(m_hKey) != 0) Tracer_Assert(502, kSource, "CXRegistry::__Close");
  m_hKey = nullptr;
}

DWORD CXRegistry::GetDWORD(const WCHAR* subKey, const WCHAR* name) {
  if (!__OpenKey(subKey, false)) return 0;
  const std::u16string value = WideToUtf16(name);
  // size goes in as the room in result and comes back as the number of bytes stored, which the
  // check below relies on.
  DWORD type = 0, result = 0, size = sizeof result;
  const LONG r =
      win::RegQueryValueExW(m_hKey, value.c_str(), nullptr, &type, reinterpret_cast<win::BYTE*>(&result), &size);
  __Close();
  // An absent value is a normal case and gives 0 without a trace, so callers cannot tell it from a
  // stored 0.
  if (r == LONG(win::ERROR_FILE_NOT_FOUND)) return 0;
  if (r != 0) {
    Tracer(eTracerAlways, "Bad status %d when reading key value %S in key %S\n", int(r), name, subKey);
    Tracer_Assert(548, kSource, "CXRegistry::GetDWORD");
    return 0;
  }
  if (size != sizeof result) {
    Tracer(eTracerAlways, "Bad type or DWORD size when reading key value %S in key %S\n", name, subKey);
    Tracer_Assert(542, kSource, "CXRegistry::GetDWORD");
    return 0;
  }
  return result;
}

std::wstring CXRegistry::GetString(const WCHAR* subKey, const WCHAR* name) {
  if (!__OpenKey(subKey, false)) return {};
  const std::u16string value = WideToUtf16(name);
  // Holds 520 UTF-16 units. A longer value makes the query fail with a nonzero status, so it is
  // reported and read as empty, not cut.
  char16_t buffer[mc_nStringBytes / 2] = {};
  DWORD type = 0, size = sizeof buffer;
  const LONG r =
      win::RegQueryValueExW(m_hKey, value.c_str(), nullptr, &type, reinterpret_cast<win::BYTE*>(buffer), &size);
  __Close();
  if (r == LONG(win::ERROR_FILE_NOT_FOUND)) return {};
  if (r != 0) {
    Tracer(eTracerAlways, "Bad status %d when reading key value %S in key %S\n", int(r), name, subKey);
    Tracer_Assert(574, kSource, "CXRegistry::GetString");
    return {};
  }
  // Only plain strings pass; an expandable string (REG_EXPAND_SZ) is refused too, as nothing here
  // expands its variables.
  if (type != win::REG_SZ) {
    Tracer(eTracerAlways, "Bad type when reading key value %S in key %S\n", name, subKey);
    Tracer_Assert(569, kSource, "CXRegistry::GetString");
    return {};
  }
  // A stored string need not end with its terminator.
  size_t length = 0;
  while (length < size / 2 && buffer[length]) ++length;
  return Utf16ToWide(buffer, length);
}

bool CXRegistry::SetString(const WCHAR* subKey, const WCHAR* name, const WCHAR* text) {
  if (!__OpenKey(subKey, true)) {
    Tracer_Assert(591, kSource, "CXRegistry::SetString");
    return false;
  }
  const std::u16string value = WideToUtf16(name);
  const std::u16string data = WideToUtf16(text);
  // The size is in bytes and includes the terminator: a path of 10 units is written as 22 bytes.
  const LONG r =
      win::RegSetValueExW(m_hKey, value.c_str(), 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(data.c_str()),
                          DWORD((data.size() + 1) * sizeof(char16_t)));
  __Close();
  if (r != 0) {
    Tracer(eTracerAlways, "Bad status %d when writing key value %S in key %S\n", int(r), name, subKey);
    Tracer_Assert(591, kSource, "CXRegistry::SetString");
    return false;
  }
  return true;
}

CLBText RegistryConfigFile(const CLBText& defaultPath) {
  CXRegistry registry(win::HKEY_LOCAL_MACHINE);
  const std::wstring stored = registry.GetString(kTrelvoKey, L"ConfigFile");
  if (!stored.empty()) return CLBText(stored.c_str());
  // The result is ignored on purpose of the fallback: when the write is refused, the default path
  // is still returned.
  registry.SetString(kTrelvoKey, L"ConfigFile", defaultPath.BufferWideConst());
  return defaultPath;
}

bool ChooseSystemProxy(CXProxy& proxy, const char* setting, bool& automatic) {
  // Set before any return, so the caller never reads a stale value. It stays true when detection
  // was asked for but the system proxy turns out to be disabled.
  automatic = false;
  if (!setting) setting = "";
  if (strcasecmp(setting, "no") == 0) return false;
  std::string text;
  if (strcasecmp(setting, "auto") == 0) {
    automatic = true;
    Tracer(eTracerAlways, "Using automatic proxy detection\n");
    CXRegistry registry(win::HKEY_CURRENT_USER);
    // An absent ProxyEnable reads as 0 and so counts as disabled; ProxyServer is then not looked
    // at.
    if (registry.GetDWORD(kInternetKey, L"ProxyEnable") == 0) {
      Tracer(eTracerAlways, "Proxy disabled according to automatic detection\n");
      return false;
    }
    const std::wstring server = registry.GetString(kInternetKey, L"ProxyServer");
    text = reinterpret_cast<const char*>(CLBText(server.c_str()).BufferUTF8Const());
  } else {
    Tracer(eTracerAlways, "Using proxystring from config file\n");
    text = setting;
  }
  if (!proxy.__DecodeProxyString(text.c_str())) {
    Tracer(eTracerAlways, "Invalid proxy setting\n");
    return false;
  }
  return true;
}
