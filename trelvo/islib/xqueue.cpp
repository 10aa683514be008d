/*
 * Keeps each queue as a ring of nodes around a sentinel, with one lock shared by the queues.
 * Taking an entry out unlinks and marks its node, but the node is freed only when no walk handle
 * holds it any more. A walker whose node was marked meanwhile is told to restart, because that
 * node no longer has neighbours to follow.
 */
#include "xqueue.h"

#include <new>
#include <vector>

CXQueueBase::CXQueueBase(CXEvent* event) : m_nCount(0), m_pEvent(event) {
  m_xHead.m_pNext = m_xHead.m_pPrev = &m_xHead;
  m_xHead.m_pItem = nullptr;
  m_xHead.m_nHolders = 0;
  m_xHead.m_bRemoved = false;
}

CXQueueBase::~CXQueueBase() {
  if (m_nCount != 0) IS_ASSERT();
}

int32_t CXQueueBase::GetCount() const {
  CISCrit lock(CISQueue_ms_xCrit);
  return m_nCount;
}

void CXQueueBase::Handle::Reset() {
  if (!m_pNode) return;
  CISCrit lock(CISQueue_ms_xCrit);
  Node* n = m_pNode;
  m_pNode = nullptr;
  --n->m_nHolders;
  __FreeIfUnused(n);
}

// Call with the lock held. The new node is counted before the old one is let go, so moving a
// handle onto the node it already holds can't free that node.
void CXQueueBase::__Hold(Handle& h, Node* n) {
  Node* old = h.m_pNode;
  h.m_pNode = n;
  if (n) ++n->m_nHolders;
  if (old) {
    --old->m_nHolders;
    __FreeIfUnused(old);
  }
}

void CXQueueBase::__FreeIfUnused(Node* n) {
  if (n->m_bRemoved && n->m_nHolders == 0) delete n;
}

bool CXQueueBase::__PutLast(void* item, bool onlyNew) {
  // Allocated before the lock is taken, which keeps the allocation out of the shared lock; a
  // duplicate found below means the node is deleted again.
  Node* n = new (std::nothrow) Node{nullptr, nullptr, item, 0, false};
  if (!n) {
    IS_ASSERT();
    return false;
  }
  CISCrit lock(CISQueue_ms_xCrit);
  if (onlyNew) {
    for (Node* p = m_xHead.m_pNext; p != &m_xHead; p = p->m_pNext) {
      if (p->m_pItem == item) {
        delete n;
        return false;
      }
    }
  }
  n->m_pPrev = m_xHead.m_pPrev;
  n->m_pNext = &m_xHead;
  m_xHead.m_pPrev->m_pNext = n;
  m_xHead.m_pPrev = n;
  ++m_nCount;
  return true;
}

// Call with the lock held, and read the item first: without a holder the node is deleted here.
void CXQueueBase::__Unlink(Node* n) {
  n->m_pPrev->m_pNext = n->m_pNext;
  n->m_pNext->m_pPrev = n->m_pPrev;
  n->m_pNext = n->m_pPrev = nullptr;
  n->m_bRemoved = true;
  --m_nCount;
  __FreeIfUnused(n);
}

void* CXQueueBase::__PickFirst() {
  CISCrit lock(CISQueue_ms_xCrit);
  Node* n = m_xHead.m_pNext;
  if (n == &m_xHead) return nullptr;
  void* item = n->m_pItem;
  __Unlink(n);
  return item;
}

void* CXQueueBase::__GetFirst(Handle& h, void (*hold)(void*)) const {
  CISCrit lock(CISQueue_ms_xCrit);
  Node* n = m_xHead.m_pNext;
  if (n == &m_xHead) {
    __Hold(h, nullptr);
    return nullptr;
  }
  __Hold(h, n);
  // Called under the lock, since once it is left another thread may take the entry out and drop
  // the queue's reference.
  if (hold) hold(n->m_pItem);
  return n->m_pItem;
}

void* CXQueueBase::__GetNext(Handle& h, bool& restart, void (*hold)(void*)) const {
  restart = false;
  CISCrit lock(CISQueue_ms_xCrit);
  Node* cur = h.m_pNode;
  if (!cur) return nullptr;
  if (cur->m_bRemoved) {
    restart = true;
    __Hold(h, nullptr);
    return nullptr;
  }
  Node* n = cur->m_pNext;
  if (n == &m_xHead) {
    __Hold(h, nullptr);
    return nullptr;
  }
  __Hold(h, n);
  if (hold) hold(n->m_pItem);
  return n->m_pItem;
}

void* CXQueueBase::__PickItem(Handle& h, bool& restart) {
  restart = false;
  CISCrit lock(CISQueue_ms_xCrit);
  Node* cur = h.m_pNode;
  if (!cur) {
    IS_ASSERT();
    return nullptr;
  }
  if (cur->m_bRemoved) {
    restart = true;
    __Hold(h, nullptr);
    return nullptr;
  }
  void* item = cur->m_pItem;
  __Unlink(cur);  // the handle still holds the node, so it stays allocated
  return item;
}

void CXQueueBase::__Clear(void (*drop)(void*)) {
  std::vector<void*> items;
  {
    CISCrit lock(CISQueue_ms_xCrit);
    while (m_xHead.m_pNext != &m_xHead) {
      Node* n = m_xHead.m_pNext;
      items.push_back(n->m_pItem);
      __Unlink(n);
    }
  }
  // The items are dropped after the lock is left, so whatever a release sets off doesn't run under
  // the lock that other queues need.
  for (void* p : items) drop(p);
}
