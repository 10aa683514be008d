// Local stand-ins for types of other library parts that the records, the
// parameter stream and the network block need before those parts exist:
// key hash, password and key values, key-info bits, the counted buffer, the
// queue link, the key-store cipher and the engine's log sink. Each keeps
// only what these users call; it is replaced by the real one when it lands.
#pragma once

#include <cstdint>
#include <cstring>

#include "isaes.h"
#include "misclib/tracer.h"
#include "wintypes.h"
#include "xpointer.h"

// 64-bit key identifier; 1 no key, 2 any, 3 compute from the key.
class CXKeyHash {
 public:
  CXKeyHash() = default;
  explicit CXKeyHash(__int64 v) : m_n(v) {}
  __int64 Get() const { return m_n; }
  void Set(__int64 v) { m_n = v; }
  bool operator==(const CXKeyHash& o) const { return m_n == o.m_n; }
  bool operator!=(const CXKeyHash& o) const { return m_n != o.m_n; }

 private:
  __int64 m_n = 0;
};

// 16-byte password value.
class CISPwd {
 public:
  CISPwd() : m_aData{} {}
  ~CISPwd() { Clear(); }
  void Clear() { volatile unsigned char* p = m_aData; for (int i = 0; i < 16; i++) p[i] = 0; }
  unsigned char* GetBytes() { return m_aData; }
  const unsigned char* GetBytes() const { return m_aData; }
  bool IsEmpty() const { for (unsigned char c : m_aData) if (c) return false; return true; }
  bool operator==(const CISPwd& o) const { return memcmp(m_aData, o.m_aData, 16) == 0; }

 private:
  unsigned char m_aData[16];
};

// 32-byte key value.
class CISKey {
 public:
  CISKey() : m_aData{} {}
  ~CISKey() { Clear(); }
  void Clear() { volatile unsigned char* p = m_aData; for (int i = 0; i < 32; i++) p[i] = 0; }
  unsigned char* GetBytes() { return m_aData; }
  const unsigned char* GetBytes() const { return m_aData; }
  bool operator==(const CISKey& o) const { return memcmp(m_aData, o.m_aData, 32) == 0; }

 private:
  unsigned char m_aData[32];
};

enum EKeyInfo : int { EKeyInfo_None = 0, EKeyInfo_AutoName = 1, EKeyInfo_AutoGuid = 2, EKeyInfo_AccKey = 4, EKeyInfo_GroupKey = 8 };
enum EAKeyInfo : int { EAKeyInfo_None = 0 };
enum EGKeyInfo : int { EGKeyInfo_None = 0 };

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

// Key-store cipher: XTS in place under one 32-byte key, sector = length.
// This stand-in holds the key itself; no key means every call fails.
class CXAES {
 public:
  CXAES() : m_aKey{} {}
  explicit CXAES(const unsigned char key[32]) : m_bValid(true) { memcpy(m_aKey, key, 32); }
  ~CXAES() { memset(m_aKey, 0, 32); }
  CXAES(const CXAES&) = delete;
  CXAES& operator=(const CXAES&) = delete;

  bool Encrypt_(void* buffer, int length) { return __Run(buffer, length, true); }
  bool Decrypt_(void* buffer, int length) { return __Run(buffer, length, false); }

 private:
  bool __Run(void* buffer, int length, bool encrypt) {
    if (!m_bValid) {
      IS_ASSERT();
      return false;
    }
    if (m_bFailed) return false;
    const int r = encrypt ? m_xAes.Encrypt(buffer, length, m_aKey, 32, length)
                          : m_xAes.Decrypt(buffer, length, m_aKey, 32, length);
    if (r != 0) m_bFailed = true;
    return !m_bFailed;
  }
  bool m_bValid = false;
  bool m_bFailed = false;
  unsigned char m_aKey[32];
  CISAes m_xAes;
};

// Log sink of the engine: levels 0 to 3, 8 and 9 reach the trace output.
class CISSyncCommon {
 public:
  static void LoggerStatic(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void Tracer(const char* format, ...) __attribute__((format(printf, 1, 2)));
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
enum ESyncType : int { ESyncType_MaxVal = 5 };
// Command numbers of directory and pipe commands; their values belong to the
// command layers.
enum EAGPCommand : int { EAGPCommand_None = 0 };
enum EPipeCommand : int { EPipeCommand_None = 0 };

// One item code of a connection's opening handshake.
enum ECommunication : uint32_t { ECommunication_None = 0 };
// Share-node file flags.
enum EnFl : uint32_t { EnFl_None = 0 };
