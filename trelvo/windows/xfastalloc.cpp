/*
 * Hands out zeroed blocks framed by a 16-byte header and a 4-byte trailer, and checks both on
 * release. Alloc takes a waiting block of the fitting class or goes to malloc; Free verifies the
 * block, overwrites its contents and puts it back on the list of its class. Lists and counters
 * share one lock, while the block itself is filled outside it. The first Alloc registers
 * ReleasePool, after which blocks go straight to and from the C heap.
 */
#include "xfastalloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "iscrit.h"
#include "misclib/tracer.h"
#include "xref.h"

// Must stay ascending, since ClassOf takes the first size that fits.
const uint32_t __CFastNew::mc_aClassSize[mc_nClasses] = {48,  64,  80,  96,   112,   128,  144,
                                                         160, 656, 672, 2128, 17440, 65536};
const char __CFastNew::mc_szTrailer[4] = {'!', 'C', 'x', 'V'};

namespace {
// The name the allocator's reports carry.
const char kSource[] = "XFastAlloc.cpp";

struct Pool {
  CISCritObject lock;
  // Free lists, linked through the first pointer-sized bytes of each block.
  uint8_t* heads[__CFastNew::mc_nClasses] = {};
  bool pooling = true;
  bool registered = false;
  __CFastNew::Step steps[__CFastNew::mc_nSteps] = {};
  size_t largest = 0;
};

Pool& ThePool() {
  // Lives for the process: blocks may be released after static destruction began.
  static Pool* p = new Pool;
  return *p;
}

uint32_t Word(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
void PutWord(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
}  // namespace

// With 20 bytes of overhead, 28 bytes fit the 48-byte class 0, 29 go to class 1, and from 65517 on
// the result is -1.
int __CFastNew::ClassOf(size_t n) {
  for (int c = 0; c < mc_nClasses; ++c)
    if (mc_aClassSize[c] >= n + size_t(mc_nOverhead)) return c;
  return -1;
}

void* __CFastNew::Alloc(size_t n) {
  if (n > mc_dwSizeMask) {
    Tracer_Assert(__LINE__, kSource, "__CFastNew::Alloc");
    throw std::bad_alloc();
  }
  Pool& pool = ThePool();
  const int cls = ClassOf(n);
  uint8_t* block = nullptr;
  {
    CISCrit lock(pool.lock);
    // Block size in 16-byte units, rounded up: 28 bytes give 63 / 16 = 3, 29 give 4.
    const size_t s = (n + 35) / 16;
    if (s < size_t(mc_nSteps)) {
      Step& st = pool.steps[s];
      ++st.total;
      if (++st.inUse > st.max) st.max = st.inUse;
    }
    if (n > pool.largest) pool.largest = n;
    if (!pool.registered) {
      pool.registered = true;
      CXReleaseAtExit::AddFunction(&__CFastNew::ReleasePool, 0);
    }
    if (pool.pooling && cls >= 0 && pool.heads[cls]) {
      block = pool.heads[cls];
      std::memcpy(&pool.heads[cls], block, sizeof(uint8_t*));
    }
  }
  if (!block) {
    block = static_cast<uint8_t*>(std::malloc(cls >= 0 ? mc_aClassSize[cls] : n + size_t(mc_nOverhead)));
    if (!block) throw std::bad_alloc();
  }
  // A reused block still holds its list link in these bytes.
  std::memset(block, 0, mc_nHeader);
  PutWord(block + 4, mc_dwMagic);
  // Size in the low 20 bits, in-use mark in bit 23, class in the top byte: 100 bytes in class 5
  // give 0x05800064. Class -1 is stored as 0xFF.
  PutWord(block + 8, uint32_t(n) | mc_dwInUse | (uint32_t(uint8_t(int8_t(cls))) << 24));
  std::memset(block + mc_nHeader, 0, n);
  std::memcpy(block + mc_nHeader + n, mc_szTrailer, 4);
  VerifyHeader(block);
  return block + mc_nHeader;
}

bool __CFastNew::VerifyHeader(const uint8_t* block) {
  const uint32_t info = Word(block + 8);
  const int cls = int8_t(info >> 24);
  // The trailer is compared last, as its place is worked out from the size field of the header
  // tested before.
  const bool sound = Word(block + 4) == mc_dwMagic && cls >= -1 && cls < mc_nClasses && !(info & 0x400000u) &&
                     (info & mc_dwInUse) &&
                     std::memcmp(block + mc_nHeader + (info & mc_dwSizeMask), mc_szTrailer, 4) == 0;
  if (!sound) Tracer_Assert(214, kSource, "__CFastNew::VerifyHeader");
  return sound;
}

void __CFastNew::Free(void* object) {
  if (!object) return;
  uint8_t* block = static_cast<uint8_t*>(object) - mc_nHeader;
  // A damaged block is left as it is: nothing of it can be trusted.
  if (!VerifyHeader(block)) return;
  const uint32_t info = Word(block + 8);
  const size_t n = info & mc_dwSizeMask;
  const int cls = int8_t(info >> 24);
  std::memset(block + mc_nHeader, 0xFE, n);
  // The cleared bit makes a second Free of a waiting block fail in VerifyHeader; the list link
  // written below covers only bytes before this word.
  PutWord(block + 8, info & ~uint32_t(mc_dwInUse));
  Pool& pool = ThePool();
  {
    CISCrit lock(pool.lock);
    const size_t s = (n + 35) / 16;
    if (s < size_t(mc_nSteps)) --pool.steps[s].inUse;
    if (pool.pooling && cls >= 0) {
      std::memcpy(block, &pool.heads[cls], sizeof(uint8_t*));
      pool.heads[cls] = block;
      return;
    }
  }
  std::free(block);
}

void __CFastNew::DumpStatistics() {
  Pool& pool = ThePool();
  CISCrit lock(pool.lock);
  for (int s = 0; s < mc_nSteps; ++s) {
    const Step& st = pool.steps[s];
    if (st.total) Tracer(eTracerAlways, "Block at %5d [ref %5d]  [max %3d]  of size %d\n", s, st.total, st.max, s * 16);
  }
}

void __CFastNew::ReleasePool() {
  Pool& pool = ThePool();
  uint8_t* lists[mc_nClasses];
  {
    CISCrit lock(pool.lock);
    // With pooling off, no later Free can refill the lists, so they can be detached here and freed
    // outside the lock.
    pool.pooling = false;
    for (int c = 0; c < mc_nClasses; ++c) {
      lists[c] = pool.heads[c];
      pool.heads[c] = nullptr;
    }
  }
  for (uint8_t* b : lists) {
    while (b) {
      uint8_t* next;
      std::memcpy(&next, b, sizeof next);
      std::free(b);
      b = next;
    }
  }
}

__CFastNew::Step __CFastNew::StepCounters(int step) {
  Pool& pool = ThePool();
  CISCrit lock(pool.lock);
  return step >= 0 && step < mc_nSteps ? pool.steps[step] : Step{0, 0, 0};
}

size_t __CFastNew::LargestRequest() {
  Pool& pool = ThePool();
  CISCrit lock(pool.lock);
  return pool.largest;
}
