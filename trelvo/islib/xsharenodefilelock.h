// The lock of one share-node file: the node array's lock, an exclusive claim
// (interlock) that outlives stretches without that lock, and detection through
// the file's update sequence of changes made by others meanwhile.
#pragma once

#include "iscrit.h"
#include "xpointer.h"
#include "xsharenodeitem.h"

class CXShareNodeFile;

class CXShareNodeFileLock {
 public:
  explicit CXShareNodeFileLock(CXShareNodeFile *file);
  ~CXShareNodeFileLock();
  CXShareNodeFileLock(const CXShareNodeFileLock &) = delete;
  CXShareNodeFileLock &operator=(const CXShareNodeFileLock &) = delete;

  void LockCriticalSection(bool snapshot);
  void UnLockCriticalSection();
  void SetNextUpdaterSequence();
  bool LockInterlock();
  void UnLockInterlock();
  bool IsUpdateSequenceChangedByOther();
  bool IsInterLocked() const { return m_bInterlock; }
  bool IsSectionHeld() const { return m_bSection; }
  void __SaveItems();
  bool __IsAnyItemChanged() const;

 private:
  CXPointer<CXShareNodeFile> m_pFile;
  CISCrit m_xCrit;
  bool m_bSection = false;
  bool m_bEverLocked = false;
  bool m_bInterlock = false;
  bool m_bSnapshot = false;
  int m_nSavedSequence = 0;
  bool m_bSequenceSaved = false;
  CXShareNodeItem m_xBackupCopy;
  CXShareNodeItem m_xRestoreCopy;
};
