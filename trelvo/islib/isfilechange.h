// Tells cheaply whether a file's last-write time moved since the last reset.
#pragma once

#include "lbtext.h"
#include "wintypes.h"

class CISFileChange {
 public:
  CISFileChange();
  explicit CISFileChange(const CLBText& name);
  void SetName(const CLBText& name);
  bool IsFileChanged();
  // Looks at the file only when interval (100-ns units) has passed since the last look.
  bool IsFileChanged(__int64 interval);
  void ResetChangedFlag();

  CLBText m_sName;
  __int64 m_i64StoredTime = 1;
  __int64 m_i64LastCheck = 0;
  bool m_bChanged = true;

 private:
  __int64 __CurrentFileTime() const;
};
