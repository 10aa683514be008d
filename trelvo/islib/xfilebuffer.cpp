/*
 * Hands the shared block to the user that raises the counter from 0 and a private block to anyone
 * who comes while it is above 0.
 */
#include "xfilebuffer.h"

#include "tracer.h"

unsigned char* CXFileBuffer::ms_pAllocatedBuff = nullptr;
std::atomic<int32_t> CXFileBuffer::ms_lBuffInUseCounter{0};

void CXFileBuffer::__Constructor(unsigned char*& block) {
  if (ms_lBuffInUseCounter.fetch_add(1) == 0) {
    if (!ms_pAllocatedBuff) ms_pAllocatedBuff = new unsigned char[mc_nBlockSize];
    m_pPrivate = nullptr;
    block = ms_pAllocatedBuff;
  } else {
    m_pPrivate = new unsigned char[mc_nBlockSize];
    block = m_pPrivate;
  }
}

CXFileBuffer::~CXFileBuffer() {
  const bool isPrivate = m_pPrivate != nullptr;
  delete[] m_pPrivate;
  if (!ms_pAllocatedBuff) IS_ASSERT();
  const int32_t left = ms_lBuffInUseCounter.fetch_sub(1) - 1;
  // The shared-block user releases last.
  if (isPrivate ? left == 0 : left != 0) IS_ASSERT();
}

void CXFileBuffer::ReleaseAllocatedObjects() {
  // Raising the counter first makes a constructor running meanwhile take a private block, not the
  // one being deleted.
  if (ms_lBuffInUseCounter.fetch_add(1) == 0) {
    delete[] ms_pAllocatedBuff;
    ms_pAllocatedBuff = nullptr;
  }
  ms_lBuffInUseCounter.fetch_sub(1);
}
