// One event-log entry.
#pragma once

#include <cstdint>

#include "isqueue.h"
#include "lbtext.h"
#include "xref.h"

// Event kinds, used as bit numbers 0..23 of the interest masks.
enum EXLog : int {
  EXLog_None = 0,
  EXLog_WatchStarted = 1,
  EXLog_WatchStopped = 2,
  EXLog_FirstChange = 3,
  EXLog_KeyCreated = 4,
  EXLog_KeyCleared = 5,
  // Bound of the kinds, not a kind: IsInteresting refuses it, and a mask of three bytes has no bit
  // for it.
  EXLog_MaxVal = 24,
};

class CXLogItem : public CXRef {
 public:
  CXLogItem(EXLog kind, const CLBText& text1, const CLBText& text2, uint32_t number, __int64 number2);
  ~CXLogItem() override;
  const char* GetObjectName() const override;

  __int64 m_i64Time;
  CISQueueLink m_xQueueLink;
  EXLog m_eKind;
  CLBText m_sText1;
  CLBText m_sText2;
  uint32_t m_dwNumber;
  // Stays all zero unless __LogKey copies a key in; the destructor wipes it.
  unsigned char m_aKey[32];
  __int64 m_i64Number2;
};
