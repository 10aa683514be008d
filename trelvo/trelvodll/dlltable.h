// Helpers shared by the server, account and share objects: tables of counted
// objects that their owner releases as creator, and the callback pair read
// under a lock.
#pragma once

#include <utility>
#include <vector>

#include "iscrit.h"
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

// The callback and its context as they stand now.
template <class F>
std::pair<F, void*> DllReadCallback(CISCritObject& crit, const F& callback, void* const& context) {
  CISCrit lock(crit);
  return {callback, context};
}
