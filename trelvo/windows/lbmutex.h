// A named mutex shared by every process of the machine, with the count of locks this object
// holds.
#pragma once

#include <string>

#include "winsys/windows.h"

class CLBMutex {
 public:
  enum : int { mc_nMaxName = 99, mc_nTimeoutMs = 60000, mc_nMaxCount = 65535 };

  CLBMutex() = default;
  ~CLBMutex();
  CLBMutex(const CLBMutex&) = delete;
  CLBMutex& operator=(const CLBMutex&) = delete;

  // Opens (or creates) the mutex of the name; true when a handle was obtained.
  bool Open(const char* name);
  bool Lock();
  // Releases every counted lock; a count above 65535 raises CLBException 257.
  void Unlock();
  void Close();

  int GetCount() const { return m_nCount; }
  const std::string& GetKernelName() const { return m_sKernelName; }
  // Slashes, colons and backslashes become underscores; at most 99 characters.
  static std::string KernelName(const char* name);

 private:
  win::HANDLE m_hMutex = nullptr;
  int m_nCount = 0;
  std::string m_sKernelName;
};
