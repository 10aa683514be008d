// Auto-reset event with a timed wait: a successful wait consumes the signal,
// so one SetEvent releases one wait. Waits run on the clock in force
// (CISClock), so a replaced clock also governs every event time-out.
#pragma once

#include "wintypes.h"

#define IS_INFINITE 0xFFFFFFFFu

class CXEvent {
 public:
  CXEvent();
  ~CXEvent();
  CXEvent(const CXEvent&) = delete;
  CXEvent& operator=(const CXEvent&) = delete;

  void SetEvent();
  // True when signalled within ms milliseconds (IS_INFINITE: no limit); a
  // successful wait consumes the signal.
  bool WaitForEvent(DWORD ms);
  bool WaitForAlertableEvent(DWORD ms) { return WaitForEvent(ms); }

  struct Event;

 private:
  Event* m_pEvent;
};
