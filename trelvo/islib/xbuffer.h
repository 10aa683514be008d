// Counted, growable byte buffer.
#pragma once

#include "xpointer.h"
#include "xref.h"

class CXBuffer : public CXRef {
 public:
  CXBuffer() = default;
  explicit CXBuffer(int capacity);
  ~CXBuffer() override;

  static CXPointer<CXBuffer> NewObject();
  static CXPointer<CXBuffer> NewObject(int capacity);
  const char* GetObjectName() const override;

  // Grows the storage to exactly n bytes; false when it holds n already.
  bool Reallocate(int n);
  // Sets the size; bytes gained are zero. Beyond the capacity only with allowGrow.
  bool SetBufSize(int n, bool allowGrow);
  // Sets the size within the capacity without touching any byte.
  bool SetCurrSize(int n);
  unsigned char* GetBufPointer();
  unsigned char* GetBufPointer(int n);
  const unsigned char* GetBufPointer() const { return m_pData; }
  void SetData(const void* data, int n);
  void AppendData(const void* data, int n);

  int GetCurrSize() const { return m_nSize; }
  int GetCapacity() const { return m_nCapacity; }
  void SetClearOnShrink(bool on) { m_bClearOnShrink = on; }
  bool GetClearOnShrink() const { return m_bClearOnShrink; }

 private:
  bool m_bClearOnShrink = false;
  int m_nSize = 0;
  int m_nCapacity = 0;
  unsigned char* m_pData = nullptr;
};
