// The share nodes of a root context (the part the settings reach).
#pragma once

#include <atomic>

class CXShareNodeArray {
 public:
  // Re-applies the sync size limits to the filter of every node.
  void FilterUpdateMinMax() { ++m_nFilterUpdates; }
  int GetFilterUpdateCount() const { return m_nFilterUpdates.load(); }
  // A received element changed the directory object.
  template <class T>
  void DetectChangedInfo(const T *) {
    ++m_nChangedInfo;
  }
  int GetChangedInfoCount() const { return m_nChangedInfo.load(); }

 private:
  std::atomic<int> m_nFilterUpdates{0};
  std::atomic<int> m_nChangedInfo{0};
};
