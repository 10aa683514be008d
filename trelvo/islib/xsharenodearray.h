// The share nodes of a root context (the part the settings reach).
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "iscrit.h"
#include "isguid.h"
#include "xpointer.h"

class CXX;
class CXGPC;
class CXShareNode;
class CXShareNodeFile;
class CISSyncClient;
class CISHashAndSize;
class CXGroup;
class CXKeyHash;
class CXParams;
class CISBlob;
class CISSyncServer;
class CXTcpStatus;

class CXShareNodeArray {
 public:
  CXShareNodeArray() = default;
  explicit CXShareNodeArray(CXX *root) : m_pRoot(root) {}
  virtual ~CXShareNodeArray() = default;
  CXShareNodeArray(const CXShareNodeArray &) = delete;
  CXShareNodeArray &operator=(const CXShareNodeArray &) = delete;

  // What the share nodes and their files call.
  CXX *GetRoot() const { return m_pRoot; }
  void __SetRoot(CXX *root) { m_pRoot = root; }
  // The one recursive lock of every node of the array.
  CISCritObject &GetLock() { return m_xLock; }
  virtual CISSyncClient *GetSyncClient() { return nullptr; }
  int GetNextUpdateSequence() { return ++m_nUpdateSequence; }
  virtual void SetMustSendChangesToClient() { m_bMustSendChangesToClient = true; }
  void ClearMustSendChangesToClient() { m_bMustSendChangesToClient = false; }
  bool TestMustSendChangesToClient() const { return m_bMustSendChangesToClient.load(); }
  virtual void SetMustSendChangesToServer() { m_bMustSendChangesToServer = true; }
  bool TestMustSendChangesToServer() const { return m_bMustSendChangesToServer.load(); }
  virtual void SetMustCalculateHashes() { m_bMustCalculateHashes = true; }
  bool TestMustCalculateHashes() const { return m_bMustCalculateHashes.load(); }
  // Queues a file for upload or download; false when not taken.
  virtual bool AddUploadFile(CXShareNodeFile *) { return false; }
  virtual bool AddDownloadFile(CXShareNodeFile *) { return false; }
  // The node of the GUIDs (a share-wide node without a record), made when asked to.
  virtual CXPointer<CXShareNode> GetShareNode(CXGPC *, const CISGuidBase &, const CISGuidBase &, bool, CXTcpStatus *);
  // Files of every node holding the content with the key hash.
  virtual void CloneFileArrayForHash(std::vector<CXPointer<CXShareNodeFile>> &out, const CISHashAndSize &,
                                     const CXKeyHash &, bool);
  // Pushes a node message to the device's live connection.
  virtual void PushToDevice(const CXParams &stream, const CISGuidBase &device);
  // Device nodes that report changes for their client.
  virtual void CloneNodeArrayForBroadcast(std::vector<CXPointer<CXShareNode>> &out);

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
  CXX *m_pRoot = nullptr;
  CISCritObject m_xLock;
  std::atomic<int> m_nUpdateSequence{0};
  std::atomic<bool> m_bMustSendChangesToClient{false};
  std::atomic<bool> m_bMustSendChangesToServer{false};
  std::atomic<bool> m_bMustCalculateHashes{false};
  std::atomic<int> m_nFilterUpdates{0};
  std::atomic<int> m_nChangedInfo{0};
  std::mutex m_xMutex;
  std::vector<CISGuidBase> m_vFreed;
  std::atomic<int> m_nClones{0};
};

#include "xsharenode.h"
#include "xnotification.h"
#include "xsharenodefile.h"

inline void CXShareNodeArray::CloneFileArrayForHash(std::vector<CXPointer<CXShareNodeFile>> &out,
                                                    const CISHashAndSize &, const CXKeyHash &, bool) {
  out.clear();
}
inline void CXShareNodeArray::PushToDevice(const CXParams &stream, const CISGuidBase &device) {
  CXNotification::SendNotificationToDevice(stream, device);
}
inline void CXShareNodeArray::CloneNodeArrayForBroadcast(std::vector<CXPointer<CXShareNode>> &out) { out.clear(); }

inline CXPointer<CXShareNode> CXShareNodeArray::GetShareNode(CXGPC *, const CISGuidBase &, const CISGuidBase &, bool,
                                                             CXTcpStatus *) {
  return CXPointer<CXShareNode>();
}
