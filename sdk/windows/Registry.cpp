/*
 * Wraps the Win32 registry calls around one key handle and turns their status codes into 1 for
 * success and 0 for failure. Open or Create has to succeed before values can be read, written or
 * deleted, because those methods share the handle and return 0 while it is null. Opening again
 * closes the previous key first. DeleteKey can also start from a root, and Load works without the
 * handle.
 */
#include "sdk/windows/Registry.h"

#include <cstring>

namespace {

int succeeded(win::LONG result) { return result == win::LONG(win::ERROR_SUCCESS) ? 1 : 0; }

}  // namespace

int CRegistry::Open(win::HKEY root, const char* subKey) {
  Close();
  if (win::RegOpenKeyExA(root, subKey, 0, win::KEY_READ, &m_key) != win::LONG(win::ERROR_SUCCESS)) {
    // A null handle makes the later value calls return 0 and keeps Close from closing a key that
    // was not opened.
    m_key = nullptr;
    return 0;
  }
  return 1;
}

int CRegistry::Create(win::HKEY root, const char* subKey) {
  Close();
  win::DWORD disposition = 0;
  // An existing key is opened rather than replaced; disposition receives which of the two happened
  // and is not passed on.
  if (win::RegCreateKeyExA(root, subKey, 0, nullptr, win::REG_OPTION_NON_VOLATILE, win::KEY_ALL_ACCESS, nullptr, &m_key,
                           &disposition) != win::LONG(win::ERROR_SUCCESS)) {
    m_key = nullptr;
    return 0;
  }
  return 1;
}

void CRegistry::Close() {
  if (m_key) win::RegCloseKey(m_key);
  m_key = nullptr;
}

int CRegistry::WriteString(const char* name, const char* text) {
  if (!m_key || !text) return 0;
  // The stored size includes the terminating null, so "abc" is written as 4 bytes.
  if (!succeeded(win::RegSetValueExA(m_key, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(text),
                                     win::DWORD(std::strlen(text) + 1))))
    return 0;
  return succeeded(win::RegFlushKey(m_key));
}

int CRegistry::WriteDword(const char* name, uint32_t value) {
  if (!m_key) return 0;
  win::DWORD v = value;
  if (!succeeded(win::RegSetValueExA(m_key, name, 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&v), sizeof v)))
    return 0;
  return succeeded(win::RegFlushKey(m_key));
}

int CRegistry::ReadValue(const char* name, unsigned char* buffer1024, uint32_t* size) {
  if (!m_key || !buffer1024) return 0;
  // n goes in as the buffer's capacity and comes back as the number of bytes stored.
  win::DWORD type = 0, n = kValueBuffer;
  if (!succeeded(win::RegQueryValueExA(m_key, name, nullptr, &type, buffer1024, &n))) return 0;
  if (size) *size = n;
  return 1;
}

int CRegistry::ReadString(const char* name, char* text1024) {
  if (!text1024) return 0;
  std::memset(text1024, 0, kValueBuffer);
  if (!m_key) return 0;
  win::DWORD type = 0, n = kValueBuffer - 1;  // the last byte stays the terminator
  if (!succeeded(win::RegQueryValueExA(m_key, name, nullptr, &type, reinterpret_cast<win::BYTE*>(text1024), &n)) ||
      type != win::REG_SZ) {
    // A value of another type has already left its bytes in the buffer, so it is cleared again.
    std::memset(text1024, 0, kValueBuffer);
    return 0;
  }
  return 1;
}

int CRegistry::ReadDword(const char* name, uint32_t* value) {
  if (!value) return 0;
  *value = 0;
  if (!m_key) return 0;
  win::DWORD type = 0, v = 0, n = sizeof v;
  if (!succeeded(win::RegQueryValueExA(m_key, name, nullptr, &type, reinterpret_cast<win::BYTE*>(&v), &n)) ||
      type != win::REG_DWORD || n != sizeof v)
    return 0;
  *value = v;
  return 1;
}

int CRegistry::DeleteValue(const char* name) { return m_key ? succeeded(win::RegDeleteValueA(m_key, name)) : 0; }

int CRegistry::DeleteKey(win::HKEY root, const char* subKey) {
  // An open key takes precedence: root is used only while m_key is null.
  return succeeded(win::RegDeleteKeyA(m_key ? m_key : root, subKey));
}

int CRegistry::Save(const char* file) { return m_key ? succeeded(win::RegSaveKeyA(m_key, file, nullptr)) : 0; }

int CRegistry::Restore(const char* file) {
  return m_key ? succeeded(win::RegRestoreKeyA(m_key, file, win::REG_FORCE_RESTORE)) : 0;
}

int CRegistry::Load(win::HKEY root, const char* subKey, const char* file) {
  return succeeded(win::RegLoadKeyA(root, subKey, file));
}
