/*
 * Supplies the single lock behind CXPointer swaps and the scoped guard that pairs a counted
 * reference with a read or update lock.
 */
#include "xpointer.h"

CISCritObject& CXPointer_Crit() {
  static CISCritObject* const crit = new CISCritObject;  // lives until unload
  return *crit;
}

CXAutoReference::CXAutoReference(const char* file, int line, const CXRef* p, bool update)
    : m_bUpdate(update), m_pszFile(file), m_nLine(line) {
  if (p) {
    m_xTarget = const_cast<CXRef*>(p);
    p->Lock(m_bUpdate, m_pszFile, m_nLine);
  }
}

CXAutoReference::~CXAutoReference() {
  // Unlocks while m_xTarget still holds its reference; the member drops it afterwards.
  if (m_xTarget) m_xTarget->Unlock(m_bUpdate, m_pszFile, m_nLine);
}

void CXAutoReference::Hook(const CXRef* p) {
  if (m_xTarget) IS_ASSERT();
  m_xTarget = const_cast<CXRef*>(p);
  if (p) p->Lock(m_bUpdate, m_pszFile, m_nLine);
}

void CXAutoReference::ReleaseUpdateLock() {
  if (m_xTarget && m_bUpdate) {
    m_xTarget->ReleaseUpdateLock(m_pszFile, m_nLine);
    // From here on the destructor unlocks as a reader.
    m_bUpdate = false;
  }
}
