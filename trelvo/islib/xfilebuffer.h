// Scoped 256 KiB scratch block for file work; one process-wide block is
// reused while no other user holds it.
#pragma once

#include <atomic>
#include <cstdint>

class CXFileBuffer {
 public:
  enum : int { mc_nBlockSize = 0x40004 };

  explicit CXFileBuffer(unsigned char*& block) : m_pPrivate(nullptr) { __Constructor(block); }
  ~CXFileBuffer();
  CXFileBuffer(const CXFileBuffer&) = delete;
  CXFileBuffer& operator=(const CXFileBuffer&) = delete;

  // Frees the shared block when nobody holds it (shut-down).
  static void ReleaseAllocatedObjects();

  static unsigned char* ms_pAllocatedBuff;
  static std::atomic<int32_t> ms_lBuffInUseCounter;

 private:
  void __Constructor(unsigned char*& block);
  unsigned char* m_pPrivate;
};
