// The inputs of fuzz targets that are a series of records [kind][length, 2 bytes little-endian]
// [bytes]; a length past the end of the input takes what is left.
#pragma once

#include <cstddef>
#include <cstdint>

class CFuzzRecords {
 public:
  CFuzzRecords(const uint8_t* data, size_t size, size_t start = 0) : m_pData(data), m_nSize(size), m_nPos(start) {}
  // The next record; false at the end of the input.
  bool Next(int& kind, const uint8_t*& bytes, size_t& n) {
    if (m_nPos + 3 > m_nSize) return false;
    kind = m_pData[m_nPos];
    n = size_t(m_pData[m_nPos + 1]) | size_t(m_pData[m_nPos + 2]) << 8;
    m_nPos += 3;
    if (n > m_nSize - m_nPos) n = m_nSize - m_nPos;
    bytes = m_pData + m_nPos;
    m_nPos += n;
    return true;
  }

 private:
  const uint8_t* m_pData;
  size_t m_nSize;
  size_t m_nPos;
};
