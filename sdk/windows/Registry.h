// Registry access of the Windows build: one key at a time, opened for reading or created with all
// access. Results are 1 for success and 0 for failure.
#pragma once

#include "winsys/registry.h"

#include <cstdint>

class CRegistry {
 public:
  static constexpr uint32_t kValueBuffer = 1024;

  CRegistry() = default;
  ~CRegistry() { Close(); }
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  // The key below a root (or below another open key); a failure leaves no key open.
  int Open(win::HKEY root, const char* subKey);
  int Create(win::HKEY root, const char* subKey);
  void Close();

  // Each write is flushed.
  int WriteString(const char* name, const char* text);
  int WriteDword(const char* name, uint32_t value);
  // A value of any type into a 1024-byte buffer; its size when size is given.
  int ReadValue(const char* name, unsigned char* buffer1024, uint32_t* size = nullptr);
  // A string into a 1024-byte buffer, cleared first (so an absent value reads as empty).
  int ReadString(const char* name, char* text1024);
  // Cleared to 0 first.
  int ReadDword(const char* name, uint32_t* value);
  int DeleteValue(const char* name);
  // A subkey of the open key, or of the root when none is open.
  int DeleteKey(win::HKEY root, const char* subKey);

  int Save(const char* file);
  int Restore(const char* file);
  // A file loaded as a new subkey of a root.
  static int Load(win::HKEY root, const char* subKey, const char* file);

  win::HKEY key() const { return m_key; }

 private:
  win::HKEY m_key = nullptr;
};
