// The library's lock: a recursive mutex object, its scoped holder and the
// validity marker that lets a holder skip a lock object that is not alive.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

class CXValidObject {
 public:
  enum : uint32_t { eValidMarker = 0x15263748u };
  CXValidObject() : m_dwMarker(eValidMarker) {}
  ~CXValidObject() { m_dwMarker = 0; }
  void InvalidateObject() { m_dwMarker = 0; }
  // True only for a non-null object whose marker is set; safe on null.
  static bool IsObjectValid(const CXValidObject* p) { return p != nullptr && p->m_dwMarker == eValidMarker; }
  bool IsObjectValid() const { return IsObjectValid(this); }
  uint32_t Marker() const { return m_dwMarker; }

 private:
  volatile uint32_t m_dwMarker;
};

class CISCritObject {
 public:
  CISCritObject();
  ~CISCritObject();
  CISCritObject(const CISCritObject&) = delete;
  CISCritObject& operator=(const CISCritObject&) = delete;

  void Lock();
  void Unlock();
  int32_t GetLockCount() const { return m_lLockCount.load(); }
  // Safe on null.
  static bool IsValid(const CISCritObject* p) { return p != nullptr && CXValidObject::IsObjectValid(&p->m_xValid); }
  const CXValidObject& Valid() const { return m_xValid; }

 private:
  pthread_mutex_t m_xMutex;
  CXValidObject m_xValid;
  std::atomic<int32_t> m_lLockCount;
};

class CISCrit {
 public:
  explicit CISCrit(CISCritObject* obj);
  explicit CISCrit(CISCritObject& obj);
  ~CISCrit();
  CISCrit(const CISCrit&) = delete;
  CISCrit& operator=(const CISCrit&) = delete;

  bool Lock();
  bool Unlock();
  void SetLockObject(CISCritObject* obj) { m_pObj = obj; }
  int Count() const { return m_nCount; }

 private:
  CISCritObject* m_pObj;
  int m_nCount;
};
