// The library's random generator: a 32-byte pool stirred from the clock, the
// operating system's generator and its own content hash, encrypted under a key
// that is scrambled at every stir.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "xaes.h"

class CISGuidBase;

class CXRandom {
 public:
  CXRandom();
  ~CXRandom();
  CXRandom(const CXRandom &) = delete;
  CXRandom &operator=(const CXRandom &) = delete;

  void GetRandom(void *buffer, int count);
  CISGuidBase &GetRandom(CISGuidBase &guid);
  void __Randomize();
  void __Scramble(__int64 value);
  static void __XOR(void *destination, const void *source, int count);

  // Test hook: number of stirs since construction.
  uint64_t __GetStirCount() const { return m_nStirs.load(); }

  static CXRandom ms_xRandom;

 private:
  CXAESKey m_xKey;
  unsigned char m_aPool[32];
  uint32_t m_dwReadPos;
  std::mutex m_xLock;
  std::atomic<uint64_t> m_nStirs{0};
};
