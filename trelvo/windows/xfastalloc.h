// The checked block allocator behind every counted library object of the Windows build: size
// classes with free lists, a header and trailer verified on release, and counters per size.
#pragma once

#include <cstddef>
#include <cstdint>

class __CFastNew {
 public:
  enum : uint32_t {
    mc_dwMagic = 0x12348765u,
    mc_dwInUse = 0x800000u,
    mc_dwFlagMask = 0x700000u,
    mc_dwSizeMask = 0xFFFFFu,
  };
  enum : int { mc_nHeader = 16, mc_nOverhead = 20, mc_nClasses = 13, mc_nSteps = 10240 };
  static const uint32_t mc_aClassSize[mc_nClasses];
  static const char mc_szTrailer[4];

  // The object address of a zeroed block for n bytes (n < 2^20).
  static void* Alloc(size_t n);
  static void Free(void* object);
  // True when the block (its first byte) is sound; reports the failure otherwise.
  static bool VerifyHeader(const uint8_t* block);
  static void DumpStatistics();
  // Pool shut-down: pooling ends and every waiting block goes back to the C heap.
  static void ReleasePool();
  // Size-class index of a request (-1: taken from the C heap directly).
  static int ClassOf(size_t n);
  // Counters of a 16-byte size step.
  struct Step {
    int32_t inUse, total, max;
  };
  static Step StepCounters(int step);
  static size_t LargestRequest();
};

// Second base of every counted object: its storage comes from __CFastNew.
class CXFastAlloc {
 public:
  static void* operator new(size_t n) { return __CFastNew::Alloc(n); }
  static void operator delete(void* p) { __CFastNew::Free(p); }
};
