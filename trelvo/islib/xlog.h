// Subscription-driven event log: entries are made only for kinds some
// subscriber asked for, and wait in one queue until process exit.
#pragma once

#include <concepts>
#include <cstdint>
#include <vector>

#include "iscrit.h"
#include "isqueue.h"
#include "xlogitem.h"
#include "xpointer.h"

// A subscriber sets the kinds it wants in its own mask with SetInterest, and __RefreshBits merges
// that mask into the static one that IsInteresting reads without a lock. The subscriber list and
// the queue are static too, so all subscribers share them.
class __CXLog : public CXRef {
 public:
  __CXLog();
  const char* GetObjectName() const override;

  static CXPointer<__CXLog> GetNewObject();
  // Kind 10 sets bit 2 of byte 1; the kind is not range-checked here, so it must lie between 0 and
  // 23.
  void SetInterest(EXLog kind) { m_aucInterest[kind / 8] = uint8_t(m_aucInterest[kind / 8] | (1u << (kind % 8))); }
  void __RefreshBits();
  void OwnerDeleteObject_();
  void __RemoveUnreferenced() {}
  void __SendNotification(CXLogItem*) {}

  static bool IsInteresting(EXLog kind) {
    // The range test comes first, as the kind indexes a three-byte array.
    return kind >= 0 && kind < EXLog_MaxVal && (ms_ucInterestingArray[kind / 8] & (1u << (kind % 8))) != 0;
  }
  static void Log(EXLog kind, const CLBText& text);
  static void Log(EXLog kind, const CLBText& text, uint32_t number);
  static void Log(EXLog kind, const CLBText& text, const CLBText& text2);
  static void Log(EXLog kind, const CLBText& text, const CLBText& text2, uint32_t number);
  static void Log(EXLog kind, const CLBText& text, const CLBText& text2, __int64 number2, uint32_t number);
  static void Log(EXLog kind, const CLBText& text, int number, __int64 number2);
  // A key value (32 bytes behind GetKeyBuf) is copied into the entry.
  template <class Key>
  requires requires(const Key& k) {
    { k.GetKeyBuf() } -> std::convertible_to<const unsigned char*>;
  }
  static void Log(EXLog kind, const CLBText& text, const Key& key) {
    // Tested here so that GetKeyBuf is not called for unwanted kinds.
    if (IsInteresting(kind)) __LogKey(kind, text, key.GetKeyBuf());
  }
  static void __LogKey(EXLog kind, const CLBText& text, const unsigned char* key);
  static void __AddItem(CXLogItem* item);
  static void ReleaseAllocatedResources();

  static volatile uint8_t ms_ucInterestingArray[3];
  static std::vector<CXPointer<__CXLog>> ms_vLogObjects_;
  static CISCritObject& ms_xCrit;
  static CISQueue<CXLogItem> ms_xLogQueue__;

  // Three bytes of eight bits cover the 24 kinds below EXLog_MaxVal.
  uint8_t m_aucInterest[3];
};
