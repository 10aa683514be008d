// Intrusive reference counts with a cooperative read/update lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "iscrit.h"

// Declares the base of objects that count their own references and carry a cooperative lock, which
// protects only among callers that use it. The reference count starts at 0, so an owner must call
// AddRef before it may call Release.
#define IS_REF_LIMIT 0x1000000u

class CISRef {
 public:
  CISRef() = default;
  CISRef(const CISRef&) = delete;
  CISRef& operator=(const CISRef&) = delete;
  virtual ~CISRef();

  uint32_t AddRef() const;
  uint32_t Release() const;

  void Lock(bool update, const char* file, int line) const;
  void Unlock(bool update, const char* file, int line) const;
  void ReleaseUpdateLock(const char* file, int line) const;
  void WatchDog(int, const char*, int) const {}

  uint32_t GetRefCount() const { return m_lRefCount.load(); }
  int32_t GetReadLockCount() const { return m_lReadLock.load(); }
  int32_t GetUpdateLockCount() const { return m_lUpdateLock.load(); }

  // One lock for all objects, held just while Lock tests and raises the counts.
  static CISCritObject& ms_xCrit;

 protected:
  mutable std::atomic<uint32_t> m_lRefCount{0};
  mutable std::atomic<int32_t> m_lReadLock{0};
  mutable std::atomic<int32_t> m_lUpdateLock{0};
  mutable std::atomic<uint32_t> m_dwUpdateOwner{0};
};
