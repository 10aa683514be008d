// Helpers shared by the server, account and share objects: tables of counted
// objects that their owner releases as creator, the callback pair read under a
// lock, and the cached record values of the account and share objects.
#pragma once

#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

#include "iscrit.h"
#include "lbtext.h"
#include "xpointer.h"

// Takes the object out of the table under the lock and releases it as its
// creator after the lock; true when it was there.
template <class T>
bool DllRemoveAsCreator(CISCritObject& crit, std::vector<CXPointer<T>>& table, T* object) {
  CXPointerX<T> creator;
  creator.SetCreator(true);
  {
    CISCrit lock(crit);
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->get() != object) continue;
      creator = it->get();
      table.erase(it);
      break;
    }
  }
  const bool found = creator.get() != nullptr;
  creator = nullptr;
  return found;
}

// The non-null entries of the table, copied under the lock.
template <class T>
size_t DllCloneTable(CISCritObject& crit, const std::vector<CXPointer<T>>& table, std::vector<CXPointer<T>>& out) {
  out.clear();
  CISCrit lock(crit);
  out.reserve(table.size());
  for (auto& p : table)
    if (p) out.push_back(p);
  return out.size();
}

// The first non-null entry for which match(entry) holds, searched in a copy
// of the table so that match runs outside the lock; empty when none.
template <class T, class Match>
CXPointer<T> DllFindInTable(CISCritObject& crit, const std::vector<CXPointer<T>>& table, Match match) {
  std::vector<CXPointer<T>> copy;
  DllCloneTable(crit, table, copy);
  for (auto& p : copy)
    if (match(*p)) return p;
  return CXPointer<T>();
}

// The callback and its context as they stand now.
template <class F>
std::pair<F, void*> DllReadCallback(CISCritObject& crit, const F& callback, void* const& context) {
  CISCrit lock(crit);
  return {callback, context};
}

// Whether a refresh asks the server: mode 2 always, mode 1 when the last ask
// is 200 ms old or there was none, mode 0 never. An ask is stamped now.
inline bool DllRefreshDue(CISCritObject& crit, __int64& lastRefresh, int mode, __int64 now) {
  constexpr __int64 kRefreshInterval = 2000000;  // 200 ms in 100-ns units
  bool ask = mode == 2;
  CISCrit lock(crit);
  if (mode == 1 && (lastRefresh == 0 || now - lastRefresh >= kRefreshInterval)) ask = true;
  if (ask) lastRefresh = now;
  return ask;
}

// Whether a record of change counter version differs from the cached values of
// version cached (none cached yet: 0).
inline bool DllVersionChanged(CISCritObject& crit, const int32_t& cached, int32_t version) {
  CISCrit lock(crit);
  return cached == 0 || cached != version;
}

// Keeps a pushed value from being put back to an older one. The engine pushes a changed field before the
// record holding it reaches this computer (the record comes with a later answer), so a refresh stores a
// record's values only when no push came while it read, and a local read none at all since the last
// record it stored: until a server answer is stored, the pushed values stand.
class CDllPushOrder {
 public:
  // A push's stores, counted unless the holder is a refresh storing its record.
  class CPushed {
   public:
    explicit CPushed(CDllPushOrder& order) : m_xLock(order.m_xCrit) {
      if (order.m_bStoring) return;
      ++order.m_nPushes;
      order.m_bAhead = true;
    }

   private:
    CISCrit m_xLock;
  };
  // Pushes so far, taken before a refresh reads; ahead: the cached values are newer than the local record.
  uint32_t Begin(bool& ahead) {
    CISCrit lock(m_xCrit);
    ahead = m_bAhead;
    return m_nPushes;
  }
  // Runs store() under the order's lock when no push came since begun; true when it ran.
  template <class F>
  bool Store(uint32_t begun, F store) {
    CISCrit lock(m_xCrit);
    if (m_nPushes != begun) return false;
    m_bStoring = true;
    store();
    m_bStoring = false;
    m_bAhead = false;
    return true;
  }

 private:
  CISCritObject m_xCrit;
  uint32_t m_nPushes = 0;
  bool m_bAhead = false;
  bool m_bStoring = false;
};

// Stores text in a cached text field; true when it changed.
inline bool DllStoreText(WCHAR (&field)[128], const CLBText& text) {
  if (wcsncmp(field, text.BufferWideConst(), 128) == 0) return false;
  wcsncpy(field, text.BufferWideConst(), 128);
  field[127] = 0;
  return true;
}

// A copy of a cached text field taken under the lock into the reader's own buffer.
inline const WCHAR* DllCopyText(CISCritObject& crit, WCHAR (&copy)[128], const WCHAR (&field)[128]) {
  CISCrit lock(crit);
  std::memcpy(copy, field, sizeof copy);
  return copy;
}
