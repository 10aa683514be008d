/*
 * Turns log calls into queued entries when a subscriber has asked for their kind. The Log
 * overloads test the shared interest mask before they allocate, so an unwanted kind costs one bit
 * test. __AddItem queues the entry and then notifies the subscribers under ms_xCrit, which guards
 * their list. At exit g_xExit empties the queue and releases the subscribers.
 */
#include "xlog.h"

#include <cstring>

#include "tracer.h"

volatile uint8_t __CXLog::ms_ucInterestingArray[3] = {0, 0, 0};
std::vector<CXPointer<__CXLog>> __CXLog::ms_vLogObjects_;
CISCritObject& __CXLog::ms_xCrit = *new CISCritObject;  // outlives library threads at exit
CISQueue<CXLogItem> __CXLog::ms_xLogQueue__;
namespace {
CXReleaseAtExit g_xExit(&__CXLog::ReleaseAllocatedResources, 300);
}

__CXLog::__CXLog() : m_aucInterest{0, 0, 0} {}

const char* __CXLog::GetObjectName() const { return "virtual const char *__CXLog::GetObjectName() const"; }

CXPointer<__CXLog> __CXLog::GetNewObject() {
  CXPointer<__CXLog> p(new __CXLog());
  CISCrit lock(ms_xCrit);
  ms_vLogObjects_.push_back(p);
  return p;
}

void __CXLog::__RefreshBits() {
  // Bits are only added here, so a kind wanted by one subscriber is logged for all; SetInterest
  // has no effect until this has run.
  for (int i = 0; i < 3; ++i) ms_ucInterestingArray[i] = uint8_t(ms_ucInterestingArray[i] | m_aucInterest[i]);
}

void __CXLog::OwnerDeleteObject_() { IS_ASSERT(); }

void __CXLog::__AddItem(CXLogItem* item) {
  // This reference belongs to the queue: the caller's CXPointer lets go of the entry as soon as
  // Add or __LogKey returns.
  item->AddRef___();
  ms_xLogQueue__.PutItem(item);
  CISCrit lock(ms_xCrit);
  for (const CXPointer<__CXLog>& s : ms_vLogObjects_) {
    CXPointer<__CXLog> held(s);
    if (held) held->__SendNotification(item);
  }
}

namespace {
void Add(EXLog kind, const CLBText& t1, const CLBText& t2, uint32_t n, __int64 n2) {
  if (!__CXLog::IsInteresting(kind)) return;
  CXPointer<CXLogItem> item(new CXLogItem(kind, t1, t2, n, n2));
  __CXLog::__AddItem(item.get());
}
}  // namespace

void __CXLog::Log(EXLog kind, const CLBText& text) { Add(kind, text, CLBText(), 0, 0); }
void __CXLog::Log(EXLog kind, const CLBText& text, uint32_t number) { Add(kind, text, CLBText(), number, 0); }
void __CXLog::Log(EXLog kind, const CLBText& text, const CLBText& text2) { Add(kind, text, text2, 0, 0); }
void __CXLog::Log(EXLog kind, const CLBText& text, const CLBText& text2, uint32_t number) {
  Add(kind, text, text2, number, 0);
}
void __CXLog::Log(EXLog kind, const CLBText& text, const CLBText& text2, __int64 number2, uint32_t number) {
  Add(kind, text, text2, number, number2);
}
void __CXLog::Log(EXLog kind, const CLBText& text, int number, __int64 number2) {
  Add(kind, text, CLBText(), uint32_t(number), number2);
}

void __CXLog::__LogKey(EXLog kind, const CLBText& text, const unsigned char* key) {
  if (!IsInteresting(kind)) return;
  CXPointer<CXLogItem> item(new CXLogItem(kind, text, CLBText(), 0, 0));
  if (key) memcpy(item->m_aKey, key, sizeof(item->m_aKey));
  __AddItem(item.get());
}

void __CXLog::ReleaseAllocatedResources() {
  ms_xLogQueue__.ClearQueueAndRelease();
  std::vector<CXPointer<__CXLog>> subscribers;
  {
    CISCrit lock(ms_xCrit);
    // Swapped out under the lock but released after it, so that no destructor of a subscriber runs
    // while ms_xCrit is held.
    subscribers.swap(ms_vLogObjects_);
  }
  subscribers.clear();
}
