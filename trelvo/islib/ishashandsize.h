// 16-byte value naming stored data: content hash and the low 32 bits of the size.
#pragma once
#include <cstdint>

#include "wintypes.h"

class CISFastHashWorker;

class CISHashAndSize {
 public:
  CISHashAndSize() : m_aData{} {}
  ~CISHashAndSize();

  void CalculateHash(const void *buffer, int length);
  void CalculateHash_Init(CISFastHashWorker &worker, __int64 expectedSize);
  void CalculateHash_Update(CISFastHashWorker &worker, const void *buffer, int length);
  void CalculateHash_Finish(CISFastHashWorker &worker);

  const unsigned char *GetBytes() const { return m_aData; }
  // Takes the 16 bytes of a stored value.
  void SetBytes(const unsigned char *data);
  bool operator==(const CISHashAndSize &o) const;

 private:
  unsigned char m_aData[16];
};
