// Counted pointers over CXRef objects.
#pragma once

#include <algorithm>
#include <atomic>
#include <vector>

#include "tracer.h"
#include "xref.h"

// The one lock of every CXPointer swap and read-with-reference.
CISCritObject& CXPointer_Crit();

// A counted pointer whose swaps and counted reads pass through the one CXPointer_Crit lock.
// Counting under that lock keeps another thread from dropping the last reference between the read
// of m_p and the raise of its count.
template <class T>
class CXPointer {
 public:
  CXPointer() : m_p(nullptr) {}
  CXPointer(T* p) : m_p(p) {
    if (m_p) m_p->AddRef___();
  }
  CXPointer(const CXPointer& o) : m_p(o.__GetRefferedPtr()) {}
  ~CXPointer() { SetRefferedPtr(nullptr); }

  CXPointer& operator=(T* p) {
    T* old;
    {
      CISCrit lock(CXPointer_Crit());
      if (p == m_p) return *this;
      if (p) p->AddRef___();
      old = m_p;
      m_p = p;
    }
    // Released outside the lock, since the last release may run a destructor that swaps CXPointers
    // of its own.
    if (old) old->Release___();
    return *this;
  }
  CXPointer& operator=(const CXPointer& o) {
    if (&o != this) SetRefferedPtr(o.__GetRefferedPtr());
    return *this;
  }

  // Adopts p, whose reference the caller already holds; the previous target
  // is released after the lock is left.
  void SetRefferedPtr(T* p) {
    T* drop;
    {
      CISCrit lock(CXPointer_Crit());
      if (p == m_p) {
        drop = p;  // already held: only the passed reference goes
      } else {
        drop = m_p;
        m_p = p;
      }
    }
    if (drop) drop->Release___();
  }
  // The target with one reference added for the caller.
  T* __GetRefferedPtr() const {
    CISCrit lock(CXPointer_Crit());
    if (m_p) m_p->AddRef___();
    return m_p;
  }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  bool operator==(const T* p) const { return m_p == p; }

 private:
  T* m_p;
};

// A counted pointer guarded by its owner's lock, if one was given. It can also carry the creator's
// count, or turn zombie: it then keeps the address but owns no reference.
template <class T>
class CXPointerX {
 public:
  enum : uint8_t { eCreator = 1, eZoombie = 2 };

  CXPointerX() : m_p(nullptr), m_pCrit(nullptr), m_bFlags(0) {}
  CXPointerX(T* p) : m_p(p), m_pCrit(nullptr), m_bFlags(0) { AddRef___(); }
  explicit CXPointerX(CISCritObject* ownerLock) : m_p(nullptr), m_pCrit(ownerLock), m_bFlags(0) {}
  // A copy takes its own reference but neither the source's lock nor its creator flag.
  CXPointerX(const CXPointerX& o) : m_p(o.__GetRefferedPtr()), m_pCrit(nullptr), m_bFlags(0) {}
  ~CXPointerX() {
    // For a zombie this releases nothing, because its reference already went in SetZoombie.
    if (m_p) SetRefferedPtr(nullptr);
  }

  CXPointerX& operator=(T* p) {
    {
      CISCrit lock(m_pCrit);
      if (p == m_p) return *this;
      if (p) p->AddRef___();
    }
    SetRefferedPtr(p);
    return *this;
  }
  CXPointerX& operator=(const CXPointerX& o) {
    if (o.IsZoombie()) IS_ASSERT();
    if (&o != this) SetRefferedPtr(o.__GetRefferedPtr());
    return *this;
  }

  // Adopts p with the caller's reference. A creator pointer moves its creator count too: p gains
  // one, and the old target loses one before its plain release. Passing the current target just
  // drops the extra reference.
  void SetRefferedPtr(T* p) {
    T* toRelease;
    bool dropCreator = false;
    {
      CISCrit lock(m_pCrit);
      if (p == m_p) {
        toRelease = p;
      } else if (!IsZoombie()) {
        toRelease = m_p;
        dropCreator = IsCreator();
        if (IsCreator() && p) p->AddRef_Creator();
        m_p = p;
      } else {
        toRelease = p;  // a zombie pointer takes no reference
        m_p = p;
      }
    }
    if (toRelease) {
      // The creator count goes first, as Release___ may destroy the target.
      if (dropCreator) toRelease->Release_Creator();
      toRelease->Release___();
    }
  }

  // The target with one reference added; null for a zombie pointer, whose
  // address may no longer be alive.
  T* __GetRefferedPtr() const {
    if (IsZoombie()) {
      IS_ASSERT();
      return nullptr;
    }
    CISCrit lock(m_pCrit);
    if (m_p) m_p.load()->AddRef___();
    return m_p;
  }

  void AddRef___() {
    if (IsZoombie()) {
      IS_ASSERT();
      return;
    }
    CISCrit lock(m_pCrit);
    if (m_p) m_p.load()->AddRef___();
  }

  // Brings the creator count of the present target in line with the flag. With a null target only
  // the flag changes, and the next SetRefferedPtr adds the count.
  void SetCreator(bool creator) {
    if (creator == IsCreator()) return;
    {
      CISCrit lock(m_pCrit);
      if (m_p && !IsZoombie()) {
        if (creator)
          m_p.load()->AddRef_Creator();
        else
          m_p.load()->Release_Creator();
      }
    }
    m_bFlags = uint8_t(creator ? (m_bFlags | eCreator) : (m_bFlags & ~eCreator));
  }

  // Gives up the references but leaves the address in m_p. A null pointer stays ordinary, so a
  // later assignment still counts.
  void SetZoombie(bool reportIfZoombie) {
    if (IsZoombie()) {
      if (reportIfZoombie) IS_ASSERT();
      return;
    }
    if (!m_p) return;
    T* old;
    bool dropCreator;
    {
      CISCrit lock(m_pCrit);
      old = m_p;
      dropCreator = IsCreator();
      // Set before the release, so that nobody takes a new reference through this pointer to a
      // target about to go.
      m_bFlags = uint8_t(m_bFlags | eZoombie);
    }
    if (dropCreator) old->Release_Creator();
    old->Release___();
  }

  // Stores null instead of a target whose creator has already let go; the returned address carries
  // no reference.
  T* AssignIfNotCreatorReleased(T* p) {
    CISCrit lock(m_pCrit);
    if (!p || p->IsReleasedByCreator())
      SetRefferedPtr(nullptr);
    else
      *this = p;
    return m_p;
  }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  bool IsZoombie() const { return (m_bFlags & eZoombie) != 0; }
  bool IsCreator() const { return (m_bFlags & eCreator) != 0; }

 private:
  std::atomic<T*> m_p;  // read without the lock by get()
  CISCritObject* m_pCrit;
  std::atomic<uint8_t> m_bFlags;  // read without the lock by IsZoombie and IsCreator
};

template <class T, class Less>
void ___sort(std::vector<CXPointerX<T>>& v, Less less) {
  std::sort(v.begin(), v.end(), less);
}
template <class T, class Less>
bool ___is_sorted(const std::vector<CXPointerX<T>>& v, Less less) {
  return std::is_sorted(v.begin(), v.end(), less);
}

// Holds a reference and a read or update lock on one object for a scope.
class CXAutoReference {
 public:
  // The file text is kept by address for the later unlock, so it must outlive this object.
  CXAutoReference(const char* file, int line, const CXRef* p, bool update);
  CXAutoReference(const char* file, int line, const CXRef& p, bool update) : CXAutoReference(file, line, &p, update) {}
  ~CXAutoReference();
  CXAutoReference(const CXAutoReference&) = delete;
  CXAutoReference& operator=(const CXAutoReference&) = delete;

  // Takes a target after construction, with the lock kind chosen there; a guard that already has a
  // target raises the assert.
  void Hook(const CXRef* p);
  void ReleaseUpdateLock();

 private:
  CXPointer<CXRef> m_xTarget;
  bool m_bUpdate;
  const char* m_pszFile;
  int m_nLine;
};
