// Local stand-ins for types of other library parts that the records, the
// parameter stream and the network block need before those parts exist:
// the counted buffer, the queue link and a few enumerations whose values
// belong to other layers. Each keeps only what these users call; it is
// replaced by the real one when it lands.
#pragma once

#include <cstdint>
#include <cstring>

#include "misclib/tracer.h"
#include "wintypes.h"
#include "iskey.h"
#include "ispwd.h"
#include "issynccommon.h"
#include "xaes.h"
#include "xenums.h"
#include "xkeyhash.h"
#include "xpointer.h"

// Counted growable byte buffer.
class CXBuffer : public CXRef {
 public:
  CXBuffer() = default;
  explicit CXBuffer(int capacity) { Reallocate(capacity); }
  ~CXBuffer() override {
    SetBufSize(0, false);
    delete[] m_pData;
  }
  static CXPointer<CXBuffer> NewObject(int capacity = 0) { return CXPointer<CXBuffer>(new CXBuffer(capacity)); }
  const char* GetObjectName() const override { return "virtual const char *CXBuffer::GetObjectName() const"; }

  bool Reallocate(int n) {
    if (n <= m_nCapacity) return false;
    unsigned char* p = new unsigned char[n];
    if (m_nSize) memcpy(p, m_pData, m_nSize);
    if (m_pData) {
      memset(m_pData, 0, m_nSize);
      delete[] m_pData;
    }
    m_pData = p;
    m_nCapacity = n;
    return true;
  }
  bool SetBufSize(int n, bool allowGrow) {
    if (n < 0) return false;
    if (n > m_nCapacity) {
      if (!allowGrow) return false;
      Reallocate(n);
    }
    if (n < m_nSize && m_bClearOnShrink) memset(m_pData + n, 0, m_nSize - n);
    m_nSize = n;
    return true;
  }
  bool SetCurrSize(int n) {
    if (n < 0 || n > m_nCapacity) return false;
    m_nSize = n;
    return true;
  }
  unsigned char* GetBufPointer() {
    if (!m_pData) {
      IS_ASSERT();
      Reallocate(16);
    }
    return m_pData;
  }
  const unsigned char* GetBufPointer() const { return m_pData; }
  void SetData(const void* p, int n) {
    SetBufSize(n, true);
    if (n > 0) memcpy(m_pData, p, n);
  }
  void AppendData(const void* p, int n) {
    if (n <= 0) return;
    Reallocate(m_nSize + n);
    memcpy(m_pData + m_nSize, p, n);
    m_nSize += n;
  }
  int GetCurrSize() const { return m_nSize; }
  int GetCapacity() const { return m_nCapacity; }
  void SetClearOnShrink(bool on) { m_bClearOnShrink = on; }

 private:
  bool m_bClearOnShrink = false;
  int m_nSize = 0;
  int m_nCapacity = 0;
  unsigned char* m_pData = nullptr;
};

// Intrusive queue link; must be detached when destroyed.
class CISQueueLink {
 public:
  CISQueueLink() : m_pNext(this), m_pPrev(this) {}
  ~CISQueueLink() {
    if (m_pNext != this || m_pPrev != this || m_pOwner) IS_ASSERT();
  }
  CISQueueLink(const CISQueueLink&) = delete;
  CISQueueLink& operator=(const CISQueueLink&) = delete;

  CISQueueLink* m_pNext;
  CISQueueLink* m_pPrev;
  void* m_pOwner = nullptr;
};


enum EStatus : int {
  EStatus_DoNotSave = 0,
  EStatus_Zoombie_Idle = 1,
  EStatus_Zoombie_Required = 2,
  EStatus_NotValid = 3,
  EStatus_Expired = 4,
  EStatus_Suspended = 5,
  EStatus_Active = 6,
  EStatus_MaxVal = 7,
};
// Command numbers of directory and pipe commands; their values belong to the
// command layers.
enum EAGPCommand : int { EAGPCommand_None = 0 };
enum EPipeCommand : int { EPipeCommand_None = 0 };

// One item code of a connection's opening handshake.
enum ECommunication : uint32_t { ECommunication_None = 0 };
// Share-node file flags.
enum EnFl : uint32_t { EnFl_None = 0 };
