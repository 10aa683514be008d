/*
 * Guards one share node file in two ways: a blocking section on its node's lock, and an interlock
 * count on the file that is tried without waiting. LockInterlock expects the section to be held
 * and notes the file's update sequence, so a caller that has since left and retaken the section
 * can ask whether it moved. A snapshot section advances that sequence on release if either record
 * differs.
 */
#include "xsharenodefilelock.h"

#include "misclib/tracer.h"
#include "xsharenode.h"
#include "xsharenodefile.h"

namespace {
// The lock belongs to the node, so sections on different files of one node exclude each other.
CISCritObject *NodeLock(CXShareNodeFile *file) {
  CXShareNode *node = file != nullptr ? file->GetShareNode() : nullptr;
  return node != nullptr ? &node->GetLock() : nullptr;
}
}  // namespace

CXShareNodeFileLock::CXShareNodeFileLock(CXShareNodeFile *file)
    : m_pFile(file), m_xCrit(static_cast<CISCritObject *>(nullptr)), m_xBackupCopy(true), m_xRestoreCopy(false) {
  m_xCrit.SetLockObject(NodeLock(file));
}

CXShareNodeFileLock::~CXShareNodeFileLock() {
  if (m_bInterlock) UnLockInterlock();
  if (m_bSection) UnLockCriticalSection();
  if (!m_bEverLocked) IS_ASSERT();
}

void CXShareNodeFileLock::LockCriticalSection(bool snapshot) {
  // Not counted: a repeated call does nothing, even with snapshot set, and one unlock releases.
  if (m_bSection || !m_pFile) return;
  m_bSection = m_bEverLocked = true;
  m_xCrit.Lock();
  m_pFile->__SetLockOwner(true);
  if (snapshot) {
    __SaveItems();
    m_bSnapshot = true;
  }
}

void CXShareNodeFileLock::UnLockCriticalSection() {
  if (!m_bSection) return;
  if (m_bSnapshot) {
    m_bSnapshot = false;
    // Compared and renumbered before the unlock, so the next holder sees changed records with
    // their new sequence.
    if (__IsAnyItemChanged()) SetNextUpdaterSequence();
  }
  m_pFile->__SetLockOwner(false);
  m_xCrit.Unlock();
  m_bSection = false;
}

void CXShareNodeFileLock::SetNextUpdaterSequence() {
  if (!m_bSection) IS_ASSERT();
  CXShareNode *node = m_pFile ? m_pFile->GetShareNode() : nullptr;
  if (node != nullptr) m_pFile->__SetUpdateSequence(node->GetNextUpdateSequence());
}

bool CXShareNodeFileLock::LockInterlock() {
  if (m_bInterlock) {
    IS_ASSERT();
    return true;
  }
  if (!m_bSection) IS_ASSERT();
  if (m_bSequenceSaved) IS_ASSERT();
  m_nSavedSequence = m_pFile->GetUpdateSequence();
  m_bSequenceSaved = true;
  m_bEverLocked = true;
  // With the count at 0 the first caller makes it 1 and wins; a second reads 1 and takes its own
  // increment back.
  if (m_pFile->__GetInterlockCount().fetch_add(1) == 0) {
    m_bInterlock = true;
    return true;
  }
  m_pFile->__GetInterlockCount().fetch_sub(1);
  m_nSavedSequence = 0;
  m_bSequenceSaved = false;
  return false;
}

void CXShareNodeFileLock::UnLockInterlock() {
  if (!m_bInterlock) return;
  m_bInterlock = false;
  m_pFile->__GetInterlockCount().fetch_sub(1);
}

bool CXShareNodeFileLock::IsUpdateSequenceChangedByOther() {
  if (!m_bSection) IS_ASSERT();
  if (!m_bSequenceSaved) IS_ASSERT();
  return m_nSavedSequence != m_pFile->GetUpdateSequence();
}

void CXShareNodeFileLock::__SaveItems() {
  m_xBackupCopy.CopyAll(m_pFile->GetBackupItem());
  m_xRestoreCopy.CopyAll(m_pFile->GetRestoreItem());
}

bool CXShareNodeFileLock::__IsAnyItemChanged() const {
  return !m_xBackupCopy.IsSame(m_pFile->GetBackupItem()) || !m_xRestoreCopy.IsSame(m_pFile->GetRestoreItem());
}
