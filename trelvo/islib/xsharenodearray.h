// The share nodes of a root context (the part the settings reach).
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "isguid.h"

class CXGroup;
class CXKeyHash;
class CXParams;
class CISBlob;
class CISSyncServer;
class CXTcpStatus;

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
  // Frees the server's nodes of a device whose connection closed; the last
  // devices freed are kept.
  void FreeNodesForDevice(const CISGuidBase &device) {
    std::lock_guard<std::mutex> lock(m_xMutex);
    if (m_vFreed.size() == kFreedKept) m_vFreed.erase(m_vFreed.begin());
    m_vFreed.push_back(device);
  }
  std::vector<CISGuidBase> GetFreedDevices() {
    std::lock_guard<std::mutex> lock(m_xMutex);
    return m_vFreed;
  }
  // Copies the node data of a share for its clone; 0 on success, else a command status.
  int CloneShareNode(const CXGroup *, const CXGroup *, const CXKeyHash &) {
    ++m_nClones;
    return 0;
  }
  int GetCloneCount() const { return m_nClones.load(); }
  // Runs the next share-node command of the stream; false when it failed.
  bool UpdateFromBlob(CXParams &, CISBlob *, CISSyncServer *, CXTcpStatus *) { return false; }

 private:
  static constexpr size_t kFreedKept = 64;
  std::atomic<int> m_nFilterUpdates{0};
  std::atomic<int> m_nChangedInfo{0};
  std::mutex m_xMutex;
  std::vector<CISGuidBase> m_vFreed;
  std::atomic<int> m_nClones{0};
};
