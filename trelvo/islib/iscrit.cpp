/*
 * Wraps a recursive pthread mutex with a lock count and gives it a scoped holder. CISCrit locks
 * once on construction and releases whatever it still holds on destruction, checking the validity
 * marker first, so a null or invalidated object is skipped.
 */
#include "iscrit.h"

#include "tracer.h"

CISCritObject::CISCritObject() : m_lLockCount(0) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) IS_ASSERT();
  if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) IS_ASSERT();
  if (pthread_mutex_init(&m_xMutex, &attr) != 0) IS_ASSERT();
  pthread_mutexattr_destroy(&attr);
}

CISCritObject::~CISCritObject() {
  if (m_lLockCount.load() != 0) IS_ASSERT();
  if (pthread_mutex_destroy(&m_xMutex) != 0) IS_ASSERT();
  m_xValid.InvalidateObject();
}

void CISCritObject::Lock() {
  if (pthread_mutex_lock(&m_xMutex) != 0) IS_ASSERT();
  m_lLockCount.fetch_add(1);
}

void CISCritObject::Unlock() {
  // The count changes only while the mutex is held: it is lowered before the release and raised
  // after the lock.
  m_lLockCount.fetch_sub(1);
  if (pthread_mutex_unlock(&m_xMutex) != 0) IS_ASSERT();
}

CISCrit::CISCrit(CISCritObject* obj) : m_pObj(obj), m_nCount(0) {
  if (CISCritObject::IsValid(m_pObj)) {
    m_pObj->Lock();
    m_nCount = 1;
  }
}

CISCrit::CISCrit(CISCritObject& obj) : CISCrit(&obj) {}

CISCrit::~CISCrit() {
  if (CISCritObject::IsValid(m_pObj)) {
    if (m_nCount >= 2) IS_ASSERT();
    while (m_nCount > 0) Unlock();
  }
  if (m_nCount != 0) IS_ASSERT();
}

bool CISCrit::Lock() {
  if (!CISCritObject::IsValid(m_pObj)) return false;
  m_pObj->Lock();
  ++m_nCount;
  return true;
}

bool CISCrit::Unlock() {
  if (!CISCritObject::IsValid(m_pObj)) return false;
  m_pObj->Unlock();
  --m_nCount;
  return true;
}
