/*
 * Compares a file's last-write time with a stored one. Once seen, a change sticks until
 * ResetChangedFlag stores a new time; before the first reset the file counts as changed.
 */
#include "isfilechange.h"

#include "isfastfile.h"
#include "istime.h"
#include "tracer.h"

CISFileChange::CISFileChange() = default;

CISFileChange::CISFileChange(const CLBText& name) : m_sName(name) { m_sName.ValidateUTF8AndWide(); }

void CISFileChange::SetName(const CLBText& name) {
  if (!m_sName.isEmpty() && m_sName.compareIcase(name) != 0) IS_ASSERT();
  m_sName = name;
  m_sName.ValidateUTF8AndWide();
}

__int64 CISFileChange::__CurrentFileTime() const {
  __int64 w = 0;
  // An unreadable time counts as 1, so a file missing both at the reset and now counts as
  // unchanged.
  if (!CISFastFile::GetFileTime(m_sName, nullptr, nullptr, &w)) return 1;
  return w;
}

bool CISFileChange::IsFileChanged() {
  if (m_bChanged) return true;
  m_i64LastCheck = ISTime::ISGetSystemTime();
  m_bChanged = __CurrentFileTime() != m_i64StoredTime;
  return m_bChanged;
}

bool CISFileChange::IsFileChanged(__int64 interval) {
  if (m_bChanged) return true;
  // With a last check at 1000 and an interval of 500, the file is looked at from 1501 on, not at
  // 1500.
  if (m_i64LastCheck + interval < ISTime::ISGetSystemTime()) return IsFileChanged();
  return false;
}

void CISFileChange::ResetChangedFlag() {
  m_i64LastCheck = ISTime::ISGetSystemTime();
  m_i64StoredTime = __CurrentFileTime();
  m_bChanged = false;
}
