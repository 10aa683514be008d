// Queues of counted references. One lock guards every queue (the lock of the
// intrusive queues too); a queue holds one reference per entry.
#pragma once

#include <cstdint>

#include "isqueue.h"
#include "xevent.h"
#include "xpointer.h"

// The untyped list work of CXQueue. Entries are nodes of their own, so an
// object may sit in several queues; a walker's handle keeps its node alive
// after the node was taken out, which is how a walk notices the removal.
class CXQueueBase {
 public:
  struct Node {
    Node* m_pNext;
    Node* m_pPrev;
    void* m_pItem;
    uint32_t m_nHolders;  // walk handles on this node
    bool m_bRemoved;
  };

  // A walker's position: the entry in hand. Valid while its queue lives.
  class Handle {
   public:
    Handle() = default;
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void Reset();

   private:
    friend class CXQueueBase;
    Node* m_pNode = nullptr;
  };

  CXQueueBase(const CXQueueBase&) = delete;
  CXQueueBase& operator=(const CXQueueBase&) = delete;

  int32_t GetCount() const;
  bool IsEmpty() const { return GetCount() == 0; }
  void SetEvent(CXEvent* event) { m_pEvent = event; }

 protected:
  explicit CXQueueBase(CXEvent* event);
  ~CXQueueBase();

  // Appends item; with onlyNew, not when item is queued already. False when
  // nothing was appended.
  bool __PutLast(void* item, bool onlyNew);
  void* __PickFirst();
  // The walk's entries; hold (when given) takes a reference on the item
  // while the lock still guarantees it is queued.
  void* __GetFirst(Handle& h, void (*hold)(void*) = nullptr) const;
  void* __GetNext(Handle& h, bool& restart, void (*hold)(void*) = nullptr) const;
  void* __PickItem(Handle& h, bool& restart);
  // Takes every entry out; the items are handed to drop afterwards.
  void __Clear(void (*drop)(void*));
  void __Signal() const {
    if (m_pEvent) m_pEvent->SetEvent();
  }

 private:
  void __Unlink(Node* n);
  static void __Hold(Handle& h, Node* n);
  static void __FreeIfUnused(Node* n);

  Node m_xHead;  // sentinel
  int32_t m_nCount;
  CXEvent* m_pEvent;
};

template <class T>
class CXQueue : public CXQueueBase {
 public:
  explicit CXQueue(CXEvent* event = nullptr) : CXQueueBase(event) {}
  ~CXQueue() { ClearQueue(); }

  // Takes a reference and appends; the event is set after the lock is left.
  void PutLast(T* item) {
    if (!item) {
      IS_ASSERT();
      return;
    }
    item->AddRef___();
    __PutLast(item, false);
    __Signal();
  }
  // As PutLast, unless that same object is queued already (false then).
  bool PutLastConditional(T* item) {
    if (!item) {
      IS_ASSERT();
      return false;
    }
    item->AddRef___();
    if (!__PutLast(item, true)) {
      item->Release___();
      return false;
    }
    __Signal();
    return true;
  }
  // The oldest entry, taken out; empty when the queue is empty.
  CXPointer<T> PickFirst() {
    CXPointer<T> p;
    p.SetRefferedPtr(static_cast<T*>(__PickFirst()));
    return p;
  }
  // The walk: the first entry, then the next one after the entry in hand,
  // each with a reference of the walker's own (another thread may take the
  // entry out and drop the queue's reference meanwhile). GetNext gives null
  // at the end, and null with restart set when the entry in hand was taken
  // out meanwhile; the walk then starts again at GetFirst.
  CXPointer<T> GetFirst(Handle& h) const { return __Counted(__GetFirst(h, &__AddRefItem)); }
  CXPointer<T> GetNext(Handle& h, bool& restart) const { return __Counted(__GetNext(h, restart, &__AddRefItem)); }
  // Takes the entry in hand out and hands it over in out; false (restart
  // set) when it was taken out meanwhile.
  bool PickItem(CXPointer<T>& out, Handle& h, bool& restart) {
    T* p = static_cast<T*>(__PickItem(h, restart));
    out.SetRefferedPtr(p);
    return p != nullptr;
  }
  void ClearQueue() {
    __Clear([](void* p) { static_cast<T*>(p)->Release___(); });
  }

 private:
  static void __AddRefItem(void* p) { static_cast<T*>(p)->AddRef___(); }
  static CXPointer<T> __Counted(void* p) {
    CXPointer<T> out;
    out.SetRefferedPtr(static_cast<T*>(p));
    return out;
  }
};
