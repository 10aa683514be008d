/*
 * Holds bytes in one heap block with a separate size and capacity. Growth goes through Reallocate,
 * which allocates exactly what is asked and leaves no spare room. SetBufSize zeroes the bytes it
 * adds, while SetCurrSize only moves the end and exposes whatever the block holds there.
 */
#include "xbuffer.h"

#include <cstring>

#include "tracer.h"

CXBuffer::CXBuffer(int capacity) { Reallocate(capacity); }

CXBuffer::~CXBuffer() {
  // With clear-on-shrink on, this zeroes the used bytes before the block is freed.
  SetBufSize(0, false);
  delete[] m_pData;
}

CXPointer<CXBuffer> CXBuffer::NewObject() { return CXPointer<CXBuffer>(new CXBuffer()); }
CXPointer<CXBuffer> CXBuffer::NewObject(int capacity) { return CXPointer<CXBuffer>(new CXBuffer(capacity)); }

const char* CXBuffer::GetObjectName() const { return "virtual const char *CXBuffer::GetObjectName() const"; }

bool CXBuffer::Reallocate(int n) {
  if (m_nCapacity >= n) return false;
  auto* p = new unsigned char[size_t(n)];
  if (m_nSize > 0) memcpy(p, m_pData, size_t(m_nSize));
  if (m_pData) {
    // The used bytes of the old block are zeroed whatever the clear-on-shrink setting says.
    memset(m_pData, 0, size_t(m_nSize));
    delete[] m_pData;
  }
  m_pData = p;
  m_nCapacity = n;
  return true;
}

bool CXBuffer::SetBufSize(int n, bool allowGrow) {
  if (n == m_nSize) return true;
  if (n < 0) {
    IS_ASSERT();
    return false;
  }
  if (n < m_nSize) {
    if (m_bClearOnShrink) memset(m_pData + n, 0, size_t(m_nSize - n));
    m_nSize = n;
    return true;
  }
  if (n > m_nCapacity) {
    if (!allowGrow) {
      IS_ASSERT();
      return false;
    }
    if (!Reallocate(n)) {
      IS_ASSERT();
      return false;
    }
  }
  memset(m_pData + m_nSize, 0, size_t(n - m_nSize));
  m_nSize = n;
  return true;
}

bool CXBuffer::SetCurrSize(int n) {
  if (n < 0 || n > m_nCapacity) return false;
  m_nSize = n;
  return true;
}

unsigned char* CXBuffer::GetBufPointer() {
  if (!m_pData) {
    IS_ASSERT();
    Reallocate(16);
  }
  return m_pData;
}

unsigned char* CXBuffer::GetBufPointer(int n) {
  SetBufSize(n, true);
  return m_pData;
}

void CXBuffer::SetData(const void* data, int n) {
  if (!SetBufSize(n, true)) return;
  if (n > 0) memcpy(m_pData, data, size_t(n));
}

void CXBuffer::AppendData(const void* data, int n) {
  if (n <= 0) return;
  // With size 4 and capacity 16, adding 20 bytes gives capacity 24; adding 5 fits and reallocates
  // nothing.
  Reallocate(m_nSize + n);
  memcpy(m_pData + m_nSize, data, size_t(n));
  m_nSize += n;
}
