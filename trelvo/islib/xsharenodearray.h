// The share nodes of a root context, sorted by (account, share, device), and
// the client's upload and download queues of node files.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "iscrit.h"
#include "isguid.h"
#include "issyncclient.h"
#include "xpointer.h"
#include "xqueue.h"

class CXX;
class CXGPC;
class CXPC;
class CXAccount;
class CXShareNode;
class CXShareNodeFile;
class CISSyncClient;
class CISSyncCommon;
class CISSyncWatcher;
class CISHashAndSize;
class CXGroup;
class CXKeyHash;
class CXParams;
class CISBlob;
class CISSyncServer;
class CXTcpStatus;
class CXShareNodeCallbacks;
enum EParamTag : int;
enum EStorage : int;

class CXShareNodeArray : public CISSyncNodes {
 public:
  enum : uint32_t { mc_nGrowthServer = 1000, mc_nGrowthClient = 10 };

  CXShareNodeArray();
  CXShareNodeArray(CXX *root, EStorage storage);
  ~CXShareNodeArray() override;
  CXShareNodeArray(const CXShareNodeArray &) = delete;
  CXShareNodeArray &operator=(const CXShareNodeArray &) = delete;

  // Binding. The root context binds itself once it knows its storage kind.
  CXX *GetRoot() const { return m_pRoot; }
  void __SetRoot(CXX *root, EStorage storage);
  uint32_t GetGrowthStep() const { return m_nGrowth; }
  CISSyncCommon *GetCommon() const;
  // Binds the sync client; another client than the bound one drops every node.
  void SetClient(CISSyncClient *client);
  virtual CISSyncClient *GetSyncClient() { return m_pClient.load(); }
  // The one recursive lock of every node and file of the array.
  CISCritObject &GetLock() { return m_xLock; }

  // Lookup and creation. With a record: the record's device node; without one: the
  // share-wide node of the two GUIDs (given GUIDs are non-empty ones).
  virtual CXPointer<CXShareNode> GetShareNode(CXGPC *record, const CISGuidBase &account, const CISGuidBase &share,
                                              bool create, CXTcpStatus *status);
  CXPointer<CXShareNode> GetShareNode(CXGPC *record, const CISGuidBase *account, const CISGuidBase *share, bool create,
                                      CXTcpStatus *status, bool quiet);
  CXPointer<CXShareNode> GetShareNode(const CISGuidBase &account, const CISGuidBase &share, const CISGuidBase &device,
                                      bool create, bool shareWide, CXTcpStatus *status, bool quiet = false);
  CXPointer<CXShareNode> GetShareNode(int connectionSequence);
  // The nodes of the device's active records that exist; false when one has no connection
  // sequence (such a node is left out when onlyConnected).
  bool GetNodeArrayForDevice(std::vector<CXPointer<CXShareNode>> &out, const CXPointer<CXPC> &device,
                             bool onlyConnected);
  bool AllNodesConnected(const CXPointer<CXPC> &device) override;
  int GetConnectionCount() override;
  bool HasConnectedNode(const CISGuidBase &account, const CISGuidBase &share) override;
  bool LoadLocalRestoreInfo(CXGPC *record, CXTcpStatus *status) override;
  int CloneNodeArray(std::vector<CXPointer<CXShareNode>> &out);
  virtual void CloneNodeArrayForShare(std::vector<CXPointer<CXShareNode>> &out, const CISGuidBase &account,
                                      const CISGuidBase &share);
  void CloneNodeListForDevice(std::vector<CXPointer<CXShareNode>> &out, const CISGuidBase &device);
  // Device nodes that report changes for their client.
  virtual void CloneNodeArrayForBroadcast(std::vector<CXPointer<CXShareNode>> &out);
  // Files of every node with the key hash (2: any) whose backup (or restore) item holds the content.
  virtual int CloneFileArrayForHash(std::vector<CXPointer<CXShareNodeFile>> &out, const CISHashAndSize &hash,
                                    const CXKeyHash &keyHash, bool backup);
  bool IsFileMissingForHash(const CISHashAndSize &hash) override;
  // A transfer of this root context reports a content that reached a store or that a device waits for.
  void FileHasBeenUploaded(CXStorepathStoreItem *store, const CISHashAndSize &hash, const CXKeyHash &keyHash) override;
  void AddDownloadWhenFileReceived(const CISGuidBase &guid, CXStorepathStoreItem *store, const CISHashAndSize &hash,
                                   const CXKeyHash &keyHash) override;
  // Restores a downloaded content into the first node file that wants it and
  // copies it from there into the others (client).
  bool HandleReceivedFile(const CLBText &path) override;
  // Copies the share-wide list of source as the list of target; 0 on success, else a command status.
  int CloneShareNode(const CXGroup *target, const CXGroup *source, const CXKeyHash &keyHash);
  // Pushes a node message to the device's live connection.
  virtual void PushToDevice(const CXParams &stream, const CISGuidBase &device);

  // A received record changed the directory object.
  void DetectChangedInfo(const CXAccount *account);
  void DetectChangedInfo(const CXGroup *share);
  void DetectChangedInfo(const CXGPC *record);
  void DetectChangedInfo(const CXPC *device);

  // Filters and watcher.
  void FilterUpdateMinMax();
  void SetMustInitializeFilter() override;
#if !TRELVO_WINDOWS_FLAVOUR
  void SetWatchers(const std::vector<CXPointer<CXShareNode>> &nodes, CISSyncWatcher &watcher);
  void SetWatchers(CISSyncWatcher &watcher) override;
#endif
  // Scans the nodes whose folders changed (all when forced), sends their changes in one command
  // and queues their transfers; true when there is transfer work.
  bool HashClients(const std::vector<CXPointer<CXShareNode>> &nodes, CISSyncWatcher *watcher, bool &more, bool force);
  bool HashClients(bool full, bool &more) override;
  bool HashWatchedClients(CISSyncWatcher *watcher, bool full, bool &more) override;

  // Transfer queues (client).
  bool IsUploadQueued() override;
  bool IsDownloadQueued() override;
  bool AddUploadFile(CXShareNodeFile *file) override;
  bool AddDownloadFile(CXShareNodeFile *file) override;
  CXPointer<CXShareNodeFile> PickUploadFile() override;
  CXPointer<CXShareNodeFile> PickDownloadFile() override;

  // Update sequence and flags.
  int GetNextUpdateSequence();
  void SetMustCalculateHashes() { m_bMustCalculateHashes = true; }
  bool TestMustCalculateHashes() const { return m_bMustCalculateHashes.load(); }
  virtual void SetMustSendChangesToServer();
  void ClearMustSendChangesToServer();
  bool TestMustSendChangesToServer();
  virtual void SetMustSendChangesToClient();
  void ClearMustSendChangesToClient();
  bool TestMustSendChangesToClient();

  // Drops the nodes of a device (the server's ones write their lists first).
  void FreeNodesForDevice(const CISGuidBase &device);
  // Applies the node messages of the stream (a client's sync command on the server, a pushed
  // message on the client); true when the stream ended without a failed record.
  bool UpdateFromBlob(CXParams &stream, CISBlob *reply, CISSyncServer *session, CXTcpStatus *status);
  bool UpdateFromBlob(CXParams &stream, CXTcpStatus *status) override {
    return UpdateFromBlob(stream, nullptr, nullptr, status);
  }

  // Checks and repairs the order of the node vector (the lock must be held).
  void __VerifySortedNodePC();
  void __Insert(size_t position, const CXPointer<CXShareNode> &node);
  size_t __GetCapacity() const { return m_vNodes.capacity(); }

 private:
  bool __AddFile(CXShareNodeFile *file, bool upload);
  bool __IsFileOnServer(CXParams &stream, CISBlob *reply, const CISGuidBase &device);
  CXPointer<CXGPC> __ActiveMembership(const CISGuidBase &account, const CISGuidBase &share, const CISGuidBase &device);
  void __RegisterForPushes(CISSyncServer *session, CXGPC *record);
  void __DropQueuedFiles(const std::vector<CXPointer<CXShareNode>> &removed);
  bool __ReadNodeAddress(CXParams &stream, CISGuidBase &account, CISGuidBase &share, bool &byGuids, int &sequence,
                         int &hint);
  // A node-list message: the device it comes from, then its records. A server sends a node's
  // list or restore list and takes a client's list (refused: not this connection's node); a
  // client takes the server's lists.
  bool __SenderDevice(CISSyncClient *client, CISSyncServer *session, CISGuidBase &device);
  bool __SendServerList(CXParams &stream, const CISGuidBase &device, CISSyncServer *session, CXTcpStatus *status,
                        CXShareNodeCallbacks &callbacks);
  bool __TakeClientList(CXParams &stream, const CISGuidBase &device, CISSyncServer *session, CXTcpStatus *status,
                        CXShareNodeCallbacks &callbacks, bool &refused);
  bool __SendRestoreList(CXParams &stream, const CISGuidBase &device, CISSyncServer *session, CXTcpStatus *status,
                         CXShareNodeCallbacks &callbacks);
  bool __TakeServerList(CXParams &stream, EParamTag tag, CISSyncClient *client, const CISGuidBase &device,
                        CXTcpStatus *status);
  CXPointer<CXShareNodeFile> __PickFile(bool upload);
  void __ReleaseNodeArray();
  static void __ReleaseAsOwner(std::vector<CXPointer<CXShareNode>> &nodes);
  bool __IsLockHeld() const { return m_xLock.GetLockCount() > 0; }
  bool __IsClientSide() const;

  uint32_t m_nGrowth = mc_nGrowthClient;
  std::atomic<bool> m_bMustCalculateHashes{false};
  std::atomic<bool> m_bMustSendChangesToServer{false};
  std::atomic<bool> m_bMustSendChangesToClient{false};
  CXX *m_pRoot = nullptr;
  std::atomic<CISSyncClient *> m_pClient{nullptr};
  CISCritObject m_xLock;
  uint32_t m_nUpdateSequence = 0;
  CXQueue<CXShareNodeFile> m_xUploadQueue;
  CXQueue<CXShareNodeFile> m_xDownloadQueue;
  std::vector<CXPointer<CXShareNode>> m_vNodes;
};
