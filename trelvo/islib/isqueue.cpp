/*
 * A first-in, first-out queue of links supplied by callers, each carrying an item pointer and the
 * queue that owns it. __Put appends at the tail, __PickFirst takes from the head and __Pick
 * removes a given link from any position. One lock serves all queues, so a link's owner can be
 * tested even when it is another queue.
 */
#include "isqueue.h"

#include "tracer.h"

// Never destroyed: a worker thread may still leave its queue while statics are torn down.
CISCritObject& CISQueue_ms_xCrit = *new CISCritObject;

// A link must leave its queue before it is destroyed, or its neighbours would point to freed
// memory.
CISQueueLink::~CISQueueLink() {
  if (!IsDetached() || m_pOwner) IS_ASSERT();
}

CISQueueBase::CISQueueBase(CXEvent* event, bool deleteItems)
    : m_pEvent(event), m_nCount(0), m_bDeleteItems(deleteItems) {
  m_xHead.m_pNext = m_xHead.m_pPrev = Sentinel();
}

CISQueueBase::~CISQueueBase() { m_xValid.InvalidateObject(); }

bool CISQueueBase::__Validate() const {
  CISCrit lock(CISQueue_ms_xCrit);
  bool ok = true;
  // Empty means both ends at the sentinel and a count of 0. Otherwise the first link must not
  // point to itself, as an unlinked one does, and the count must be positive.
  if (m_xHead.m_pNext == Sentinel()) {
    if (m_xHead.m_pPrev != Sentinel() || m_nCount != 0) ok = false;
  } else if (m_xHead.m_pNext->m_pNext == m_xHead.m_pNext || m_nCount <= 0) {
    ok = false;
  }
  if (!ok) IS_ASSERT();
  return ok;
}

bool CISQueueBase::__ValidateLink(const CISQueueLink* link) const {
  if (!__Validate()) return false;
  CISCrit lock(CISQueue_ms_xCrit);
  const bool ok = link->IsDetached() ? link->m_pOwner == nullptr : link->m_pOwner == this;
  if (!ok) IS_ASSERT();
  return ok;
}

bool CISQueueBase::__Put(CISQueueLink* link, void* item) {
  __Validate();
  CISCrit lock(CISQueue_ms_xCrit);
  if (link->m_pOwner || !link->IsDetached()) {
    // Linking it here would break the list it is in.
    IS_ASSERT();
    return false;
  }
  CISQueueLink* last = m_xHead.m_pPrev;
  link->m_pPrev = last;
  link->m_pNext = Sentinel();
  // At the ends the head's own pointers change; the sentinel is compared, not followed.
  if (last == Sentinel())
    m_xHead.m_pNext = link;
  else
    last->m_pNext = link;
  m_xHead.m_pPrev = link;
  link->m_pOwner = this;
  link->m_pItem = item;
  ++m_nCount;
  return true;
}

void CISQueueBase::__Unlink(CISQueueLink* link) {
  CISQueueLink* prev = link->m_pPrev;
  CISQueueLink* next = link->m_pNext;
  if (prev == Sentinel())
    m_xHead.m_pNext = next;
  else
    prev->m_pNext = next;
  if (next == Sentinel())
    m_xHead.m_pPrev = prev;
  else
    next->m_pPrev = prev;
  // Pointing to itself with no owner lets the link be put again.
  link->m_pNext = link->m_pPrev = link;
  link->m_pOwner = nullptr;
  --m_nCount;
}

void* CISQueueBase::__PickFirst() {
  __Validate();
  CISCrit lock(CISQueue_ms_xCrit);
  CISQueueLink* first = m_xHead.m_pNext;
  if (first == Sentinel()) return nullptr;
  if (first->m_pOwner != this) IS_ASSERT();
  __Unlink(first);
  // Unlinking leaves m_pItem in place, so it can still be read.
  return first->m_pItem;
}

void* CISQueueBase::__Pick(CISQueueLink* link) {
  __Validate();
  CISCrit lock(CISQueue_ms_xCrit);
  if (link->m_pOwner != this) {
    // Not in this queue: unlinking it here would corrupt another list.
    IS_ASSERT();
    return nullptr;
  }
  __Unlink(link);
  return link->m_pItem;
}

void* CISQueueBase::__First() const {
  __Validate();
  CISCrit lock(CISQueue_ms_xCrit);
  CISQueueLink* first = m_xHead.m_pNext;
  return first == Sentinel() ? nullptr : first->m_pItem;
}

// Works only while the link is queued, so a walk that removes links must fetch the next item
// first.
void* CISQueueBase::__Next(const CISQueueLink* link) const {
  CISCrit lock(CISQueue_ms_xCrit);
  if (link->m_pOwner != this) {
    IS_ASSERT();
    return nullptr;
  }
  CISQueueLink* next = link->m_pNext;
  return next == Sentinel() ? nullptr : next->m_pItem;
}
