// Intrusive queues: items carry their own link; one lock guards every queue.
#pragma once

#include <atomic>
#include <cstdint>

#include "iscrit.h"
#include "tracer.h"
#include "xevent.h"

class CISQueueBase;

// The links inside each item. A detached link points to itself.
class CISQueueLink {
 public:
  CISQueueLink() : m_pNext(this), m_pPrev(this) {}
  ~CISQueueLink();
  CISQueueLink(const CISQueueLink&) = delete;
  CISQueueLink& operator=(const CISQueueLink&) = delete;

  bool IsDetached() const { return m_pNext == this && m_pPrev == this; }
  CISQueueBase* GetOwner() const { return m_pOwner; }

  CISQueueLink* m_pNext;
  CISQueueLink* m_pPrev;
  CISQueueBase* m_pOwner = nullptr;
  void* m_pItem = nullptr;  // the item around the link, set when queued
};

extern CISCritObject& CISQueue_ms_xCrit;

// The untyped list work of every queue.
class CISQueueBase {
 public:
  CISQueueBase(const CISQueueBase&) = delete;
  CISQueueBase& operator=(const CISQueueBase&) = delete;

  int32_t GetCount() const { return m_nCount; }
  bool IsEmpty() const { return m_nCount == 0; }
  bool IsValid() const { return m_xValid.IsObjectValid(); }
  void SetEvent(CXEvent* event) { m_pEvent = event; }
  void SetDeleteItems(bool on) { m_bDeleteItems = on; }
  bool __Validate() const;

 protected:
  CISQueueBase(CXEvent* event, bool deleteItems);
  ~CISQueueBase();

  bool __Put(CISQueueLink* link, void* item);
  void* __PickFirst();
  void* __Pick(CISQueueLink* link);
  void* __First() const;
  void* __Next(const CISQueueLink* link) const;
  bool __ValidateLink(const CISQueueLink* link) const;
  void __Unlink(CISQueueLink* link);

  struct Head {
    CISQueueLink* m_pNext;
    CISQueueLink* m_pPrev;
  };
  CISQueueLink* Sentinel() const { return reinterpret_cast<CISQueueLink*>(const_cast<Head*>(&m_xHead)); }

  Head m_xHead;
  CXEvent* m_pEvent;
  // Changed under the queue lock; read without it by the emptiness checks.
  std::atomic<int32_t> m_nCount;
  // Set by every file holder that goes, whichever thread it is on.
  std::atomic<bool> m_bDeleteItems;
  CXValidObject m_xValid;
};

// A queue of T; T holds a CISQueueLink named by Link.
template <class T, CISQueueLink T::*Link = &T::m_xQueueLink>
class CISQueue : public CISQueueBase {
 public:
  explicit CISQueue(CXEvent* event = nullptr, bool deleteItems = false) : CISQueueBase(event, deleteItems) {}
  ~CISQueue() {
    m_xValid.InvalidateObject();
    if (m_bDeleteItems) {
      while (T* p = static_cast<T*>(__PickFirst())) delete p;
    }
    if (m_nCount != 0) IS_ASSERT();
  }

  void PutItem(T* item) {
    if (!item) {
      IS_ASSERT();
      return;
    }
    if (__Put(&(item->*Link), item) && m_pEvent) m_pEvent->SetEvent();
  }
  T* PickFirst() {
    T* p = static_cast<T*>(__PickFirst());
    if (p) __Validate(p);
    return p;
  }
  T* GetItem() { return m_nCount == 0 ? nullptr : PickFirst(); }
  T* PickItem(T* item) {
    if (!item) {
      IS_ASSERT();
      return nullptr;
    }
    return static_cast<T*>(__Pick(&(item->*Link)));
  }
  T* GetFirst() const { return static_cast<T*>(__First()); }
  T* GetNext(T* item) const {
    if (!item) {
      IS_ASSERT();
      return nullptr;
    }
    return static_cast<T*>(__Next(&(item->*Link)));
  }
  void ClearQueueAndRelease() {
    if (!IsValid()) return;
    while (T* p = PickFirst()) p->Release___();
  }
  void ClearQueueAndDelete() {
    if (!IsValid()) return;
    while (T* p = PickFirst()) delete p;
  }
  using CISQueueBase::__Validate;
  bool __Validate(const T* item) const { return __ValidateLink(&(item->*Link)); }
};
