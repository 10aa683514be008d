// One share node: a share's synchronised folder on one device, or the
// server's share-wide list of a share, with its sorted file list, keys, flags
// and sequences.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "iscrit.h"
#include "isfilechange.h"
#include "isguid.h"
#include "ishashandsize.h"
#include "issynccommon.h"
#include "lbtext.h"
#include "xkeyhash.h"
#include "xpointer.h"
#include "xref.h"

class CXX;
class CXAES;
class CXParams;
class CXGPC;
class CXGroup;
class CXTcpStatus;
class CXShareNodeArray;
class CXShareNodeFile;
class CXShareNodeItem;
class CXShareNodeVersions;
class CXStorepathStoreItem;
class CXAESKeyStoreItem;
class CXSyncFilter;
class CISSyncClient;
class CISSyncServer;
class CISHashAndSize;
enum EParamTag : int;
enum EParamStat : uint32_t;

class CXShareNode : public CXRef {
 public:
  enum : int { mc_nListGrowth = 100 };

  static CXPointer<CXShareNode> NewObject(CXShareNodeArray *owner, CXGPC *record, CXTcpStatus *status);
  static CXPointer<CXShareNode> NewObject(CXShareNodeArray *owner, CXGPC *record, const CISGuidBase &account,
                                          const CISGuidBase &share, const CISGuidBase &device, CXTcpStatus *status);
  ~CXShareNode() override;
  const char *GetObjectName() const override;
  void ReleasedByCreator() override;

  // Identity and order.
  int CompareNodeKeys(const CISGuidBase &account, const CISGuidBase &share, const CISGuidBase &device) const;
  int CompareNodeKeys(const CXShareNode &other) const;
  static bool CompareNodeKeys_ST(const CXPointer<CXShareNode> &a, const CXPointer<CXShareNode> &b);
  const CISGuidBase &GetAccountGuid() const { return m_xAccountGuid; }
  const CISGuidBase &GetShareGuid() const { return m_xShareGuid; }
  const CISGuidBase &GetNodeGuid() const { return m_xNodeGuid; }

  // Accessors.
  CXX *GetRoot() const { return m_pRoot; }
  CISSyncCommon *GetCommon() const;
  CXShareNodeArray *GetOwnerArray() const { return m_pOwner; }
  CISSyncClient *GetSyncClient() const;
  CXGPC *GetNodeRecord() const { return m_pRecord.get(); }
  CXTcpStatus *GetConnectionStatus() const { return m_pStatus.get(); }
  CXSyncFilter *GetSyncFilter() const { return m_pFilter.get(); }
  CISCritObject &GetLock() const { return *m_pLock; }
  CLBText GetSyncPathUTF8() const;
  CLBText GetShareName() const;
  // Lists the node's fields and files in the engine's debug log, after a line with the prefix.
  void Dump(const char *prefix) const;
  CLBText GetSyncPathCanonical();
  bool IsSyncPathCanonicalValid();
  bool IsServer() const { return m_bServerInstance; }
  bool IsRevivIdoder() const { return m_bRevivIdoder; }
  bool IsCloned() const { return m_bCloned; }
  const CLBText &GetListFileName() const { return m_xListFile.m_sName; }

  // Protocol variant of the node's connection.
  bool IsServerV3();
  bool IsClientV3();

  // Role and sync types.
  bool IsMaster() const;
  bool IsSlave() const;
  ESyncType GetNodeSyncType() const { return m_eNodeSyncType; }
  void SetNodeSyncType(ESyncType type);
  ESyncType GetMinSyncType() const { return m_eMinSyncType; }
  void SetMinSyncType(ESyncType type);

  // Sequences and ids.
  int GetNextUpdateSequence();
  int64_t GetNextVersionSequence();
  void __SetVersionSequence(int64_t value) { m_i64NextSeqNumber_.store(value); }
  int GetConnectionSequence() const { return m_nConnectionShareNodeSequence; }
  void SetConnectionSequence(int sequence);
  int GetNextFilenameId();
  int GetLastFilenameId() const { return m_lLastFilenameId.load(); }
  void __SetLastFilenameId(int id) { m_lLastFilenameId.store(id); }

  // Change flags.
  bool IsDirty() const { return m_bDirty; }
  void SetDirty() { m_bDirty = true; }
  void ClearDirty() { m_bDirty = false; }
  void SetMustSendChangesToClient();
  void ClearMustSendChangesToClient();
  bool TestMustSendChangesToClient(bool deep, bool allowRevivIdoder);
  void SetMustSendChangesToServer();
  void ClearMustSendChangesToServer();
  bool TestMustSendChangesToServer();
  bool ValidateMustSendChanges(bool toServer);
  void ValidateExistOnServerFlags();
  void SetMustCalculateHashes();
  bool GetMustCalculateHashes() const { return m_bMustCalculateHashes; }
  void SetMustDeleteDirectories() { m_bMustDeleteDirectories = true; }
  bool GetMustDeleteDirectories() const { return m_bMustDeleteDirectories; }
  void ClearMustDeleteDirectories() { m_bMustDeleteDirectories = false; }
  void SetAsClonedRevivIdoder();
  // Reports the begin of hashing once per scan.
  void SetHashingStarted();

  // Hash failures.
  void SetHashFailed();
  void ClearHashFailed() { m_i64HashFailedTime.store(0); }
  uint32_t TimeSinceHashFailedInMS();

  // Keys.
  CXAES *__GetListKey();
  CXKeyHash GetKeyHash(bool missingAllowed);
  CXStorepathStoreItem *GetPathstoreItem();
  CXAESKeyStoreItem *GetKeyStoreItem(bool missingAllowed);

  // Change detection on a client.
  void DetectChangedInfo_GPC();
  void DetectChangedInfo_PC() {}

  // Appends this node's pending changes for its device (form 97, or 119 for a
  // cloned share-wide list) and the end atom, and pushes the stream to the device.
  bool BroadcastToClient(CXParams &stream);

  // Server, on a device node: brings the node and its share's list into step file by file; true when the
  // device must be told something.
  bool SyncOnServer(CISSyncServer *session);
  // On the share's list: brings one device node into step with it; otherChanged is set when the list took a new
  // version from the device.
  bool __SyncWithOneNode(CXShareNode *device, CISSyncServer *session, bool &otherChanged, ESyncType type, bool up,
                         bool down);
  // On the share's list after it changed: brings every other device node of the share into step with it.
  bool __SyncWithAllOtherNodes(CXShareNode *skip, CISSyncServer *session, ESyncType type);
  // As SyncOnServer after the device's list was read: the walk visits only the paths whose records changed
  // since the node's last walk (those the list named, and those the share's list took meanwhile), and all of
  // them where that is not known (a node loaded from its file, another kind of walk, an older client).
  bool SyncChangesOnServer(CISSyncServer *session);
  // Server: a record of the file changed outside the walk (a received list, a content that reached the
  // store); the next walk visits its path. On the share's list, every device node's next walk visits it.
  void __MarkForWalk(const CXShareNodeFile *file);
  // Server, on a device node: the file may have changed for the device (a must-send flag was set); the next
  // push, and the checks of what is left to send, visit it. Called after the flag is set.
  void __MarkForSend(CXShareNodeFile *file);

  // Version history hooks (server).
  bool AddVersionInfo(CXShareNodeFile *file, const CXShareNodeItem &item);
  void SetFilenameIdDisk(CXShareNodeFile *file);
  CXShareNodeVersions *GetVersions() const { return m_pVersions.get(); }
  void __SetVersions(CXShareNodeVersions *versions);

  // The file list, sorted by relative name without regard to case.
  int CloneFileArray(std::vector<CXPointer<CXShareNodeFile>> &out);
  // Hash queries over the file list, under the node lock: a file that lacks that content (client only); a
  // file with that hash in its backup or restore item; the files whose chosen item has that hash, appended.
  bool IsFileMissingForHash(const CISHashAndSize &hash);
  bool HasAnyFileWithHashHash(const CISHashAndSize &hash);
  void CloneAppendFileArrayForHash(std::vector<CXPointer<CXShareNodeFile>> &out, const CISHashAndSize &hash,
                                   bool backup);
  // The files of the list with that content in either record, in list order, found through the node's
  // index by content (a hash that is not a real content's is looked up by a walk of the list).
  void __FilesWithContent(const CISHashAndSize &hash, std::vector<CXPointer<CXShareNodeFile>> &out);
  // A record of the file changed its content hash from old: the index follows; a file that ends leaves it.
  void __ContentIndexChanged(CXShareNodeFile *file, const CISHashAndSize &old);
  void __ContentIndexForget(CXShareNodeFile *file);
  int GetFileCount();
  void __ReserveSize(int count, int extra);
  static bool __compare_files(const CXPointer<CXShareNodeFile> &a, const CXPointer<CXShareNodeFile> &b);
  static void __Sort_(std::vector<CXPointer<CXShareNodeFile>> &files);
  int ____FindFile(const CLBText &relName, bool create, int start, CXPointer<CXShareNodeFile> *out);
  int __FindFile(const CLBText &relName, bool create, int start);
  CXPointer<CXShareNodeFile> __FindFile(const CLBText &relName, bool create);
  int __FindFile(int filenameId, int lastIndex);
  void __Insert(int position, const CXPointer<CXShareNodeFile> &file);
  void __VerifySortedNodeFiles();
  size_t __GetCapacity() const { return m_vFiles.capacity(); }
  void AddRenamedFile(const CLBText &relName, const CXShareNodeItem &item);

  // Folder scan (client): walks the sync folder and merges what it finds into the list.
  bool ScanFiles(CXParams &stream, bool uploadsBusy, bool downloadsBusy, bool &retry);
  // Files whose wanted version a pushed update changed, or whose restore ended, since the last merge
  // (client): a scan of the folder takes them all; without one they are merged one by one. A whole list
  // from the server is merged by a scan.
  void MarkForMerge(CXShareNodeFile *file);
  bool HasFilesToMerge();
  // Merges only the marked files, each looked up on disk by its name, and appends the node's changes to
  // the stream as a scan does. walk: a marked file is not where its record says, which only a walk of the
  // folder can judge (its marks are kept for it). True as ScanFiles.
  bool MergeMarkedFiles(CXParams &stream, bool &retry, bool &walk);
  void ScanAndDeleteDirectoriesBackwards();
  void __InsertSorted(const CXPointer<CXShareNodeFile> &file);
  bool IsRestoreFinished() const { return m_bRestoreFinished; }
  bool RequestUploadAndDownload();
  void GetQueuedTransferSpaceData(int64_t &upload, int64_t &download);
  void __UpdateTransferSpaceData();
  void SetTransferTotalsStale() { m_bTransferTotalsStale = true; }
  bool IsTransferTotalsStale() const { return m_bTransferTotalsStale; }

  static std::atomic<int32_t> ms_lConnectionShareNodeSequence;
  bool __ClaimConnectionSequence();

  // Node records (the form a node travels in) and the node's list file.
  bool BlobFromStruct(CXParams &stream, EParamTag tag, CISSyncServer *session);
  bool StructFromBlob(CXParams &stream, EParamTag tag, int fileCount);
  bool Load(bool force);
  bool Flush();
  bool IsDataExists() const { return m_bDataExists; }
  const CLBText &__GetFileNameForShareNode() const;
  // The client's restore list: <sync folder>\.Trelvo.\RestoreList.bin.
  static bool __CreateLocalPath_RestoreInfo(CLBText &path, const CLBText &syncFolder, bool createFolder, bool remove);
  static bool ClearLocalRestoreInfo(CXGPC *record);
  // Reads the restore list of a backup slave's record into its node (created when missing);
  // false when there is none or it cannot be used.
  static bool LoadLocalRestoreInfo(CXShareNodeArray *owner, CXGPC *record, CXTcpStatus *status);
  bool SaveLocalRestoreInfo();
  // Copies the share-wide list of source as the list of dest (server store); a command status.
  static EParamStat CloneShareNode(CXX *root, CXGroup *dest, CXGroup *source, const CXKeyHash &hash);

  // What a folder scan found (the scan's own unit).
  struct CScanList;

 private:
  // Steps of ScanFiles: the walk of the folder tree (always true), the merge of the
  // list with what the walk found (true when a transfer was queued), the results.
  bool __InitialIterateFiles_(const CLBText &syncPath, CScanList &out, bool hashNow, int sequence);
  bool __MergeFilelistsOnThisPC(std::vector<CXPointer<CXShareNodeFile>> &old, CScanList &scan, int sequence);
  void __TakeScanAsList(const std::vector<CXPointer<CXShareNodeFile>> &files);
  std::vector<CXPointer<CXShareNodeFile>> __CopyListForMerge(bool uploadsBusy, bool downloadsBusy);
  bool __FinishScan(CXParams &stream, bool &retry);
  void __RequestRestores();
  // A list file that failed to load is set aside before the next write replaces it.
  bool __SetAsideDamagedList();
  bool m_bListLoadFailed = false;

  CXShareNode(CXShareNodeArray *owner, CXGPC *record, const CISGuidBase &account, const CISGuidBase &share,
              const CISGuidBase &device, CXTcpStatus *status);
  void __CloneFromRevivIdoder(CXShareNode *center);
  CXPointer<CXGroup> __FindShare() const;
  bool __IsLockHeld() const;
  int __MinorVersion(bool server);
  // The parts of a node record: the node's own fields, then one record per file.
  bool __AddNodeFields(CXParams &stream, EParamTag tag, int start, CISSyncServer *session, bool &always, int &mark);
  void __AddFileRecords(CXParams &stream, EParamTag tag);
  bool __ReadNodeFields(CXParams &stream);
  bool __ReadFileRecords(CXParams &stream, EParamTag tag, bool &ended);
  // The file a record names (by name, or by id after `last`); its index.
  int __FindRecordFile(bool byName, const CLBText &name, int id, int last, CXPointer<CXShareNodeFile> &file);

  bool m_bMustDoInitialScan = true;
  bool m_bMustCalculateHashes = false;
  CXShareNodeArray *m_pOwner;
  CXX *m_pRoot;
  CXPointer<CXTcpStatus> m_pStatus;
  int m_nServerMinor = 0;
  int m_nClientMinor = 0;
  CXKeyHash m_xKeyHash;
  bool m_bHashingStarted = false;
  bool m_bFirstScanDone = false;
  std::atomic<int64_t> m_i64HashFailedTime{0};
  std::unique_ptr<CXSyncFilter> m_pFilter;
  // Set by the sync thread, read by the threads that report transfers.
  std::atomic<bool> m_bTransferTotalsStale{false};
  std::atomic<int64_t> m_i64QueuedUpload{0};
  std::atomic<int64_t> m_i64QueuedDownload{0};
  // Set by the connection that announces the node, read by the sync thread.
  std::atomic<int> m_nConnectionShareNodeSequence{0};
  CXPointerX<CXGPC> m_pRecord;
  CXPointerX<CXGroup> m_pShare;
  CISGuidBase m_xAccountGuid;
  CISGuidBase m_xShareGuid;
  CISGuidBase m_xNodeGuid;
  std::vector<CXPointer<CXShareNodeFile>> m_vFiles;
  std::vector<CXPointer<CXShareNodeFile>> m_vMergeDue;  // under the node lock
  // The files of this node by the content hashes of their records, built at the first look-up and then kept
  // by the records as their hashes change; it may name files that left the list, which a look-up skips.
  // Its own lock, taken last.
  struct CContentKey {
    size_t operator()(const CISHashAndSize &h) const;
  };
  std::mutex m_xContentIndexLock;
  bool m_bContentIndexBuilt = false;
  // A file with its name, by which a look-up finds it in the list without touching a file that may be ending.
  struct CContentEntry {
    CXShareNodeFile *m_pFile;
    CLBText m_sName;
  };
  std::unordered_map<CISHashAndSize, std::vector<CContentEntry>, CContentKey> m_mContentIndex;
  void __ContentIndexAdd(CXShareNodeFile *file);
  void __ContentIndexDrop(CXShareNodeFile *file, const CISHashAndSize &hash);
  // The server's walk against the share's list, under the node lock. A device node: the paths whose records
  // changed since its last walk (m_bWalkAll: not known), the settings and the share's list of that walk, and
  // how far into that list's m_vWalkShareChanged it has looked. The share's list: the paths it changed since
  // its changes were last handed to the device nodes, which their next walks visit.
  bool m_bWalkAll = true;
  std::vector<CLBText> m_vWalkNames;
  ESyncType m_eWalkType = ESyncType(0);
  bool m_bWalkUp = false;
  bool m_bWalkDown = false;
  uint64_t m_uWalkShareId = 0;
  size_t m_nWalkShareSeen = 0;
  std::vector<CLBText> m_vWalkShareChanged;
  static uint64_t __NewWalkId();
  uint64_t m_uWalkId = __NewWalkId();  // renewed when the list is loaded
  bool __SyncOnServer(CISSyncServer *session, bool all);
  // One path of the walk: the share's file, the device's (either may be missing); the share's file after it.
  bool __SyncOnePath(CXShareNode *device, CXShareNodeFile *center, CXShareNodeFile *file, bool &otherChanged,
                     ESyncType type, bool up, bool down);
  bool __IsWalkKnown(CXShareNode *device, ESyncType type, bool up, bool down);
  void __HandWalkChangesOn();
  void __AddWalkName(const CLBText &name);
  bool m_bWalkDue = false;  // a whole list arrived; under the node lock
  // The files of a device node (server) that may have changes for its device, by name, under the node lock:
  // every file that tests true for the client is named unless m_bSendAll (not known: a node loaded from its
  // file, a cloned share list, too many names). A file carries the generation of the set that names it.
  bool m_bSendAll = true;
  uint64_t m_uSendGeneration = 1;
  std::vector<CLBText> m_vSendNames;
  bool __IsSendSetKept() const { return m_bServerInstance && !m_bRevivIdoder && !m_bCloned; }
  // Under the node lock: the named files of the list, in list order; false when the set is not known. take: the
  // set starts again empty, for a caller that visits them all.
  bool __SendFiles(std::vector<CXPointer<CXShareNodeFile>> &out, bool take);
  // Under the node lock: an empty set, for a caller about to visit every file (known), or none (not known).
  void __ResetSendSet(bool known);
  CISFileChange m_xListFile;
  bool m_bDirty = false;
  bool m_bDataExists = false;
  bool m_bMustLoadFile = false;
  std::unique_ptr<CXAES> m_pListKey;
  bool m_bListKeyMissing = false;
  CISCritObject *m_pLock;
  bool m_bOwnLock = false;
  bool m_bMustSendChangesToClient = false;
  bool m_bMustSendChangesToServer = false;
  CXPointerX<CXStorepathStoreItem> m_pPathstoreItem;
  CXPointerX<CXAESKeyStoreItem> m_pKeyStoreItem;
  CXPointerX<CXShareNodeVersions> m_pVersions;
  CLBText m_sSyncPathCanonical;
  bool m_bMustDeleteDirectories = true;
  bool m_bServerInstance = false;
  bool m_bCloned = false;
  bool m_bRestoreFinished = false;
  bool m_bRevivIdoder = false;
  CISGuidBase m_xDeviceOwnerAccountGuid_;
  std::atomic<int64_t> m_i64NextSeqNumber_{0};
  ESyncType m_eMinSyncType = ESyncType(0);
  std::atomic<int32_t> m_lLastFilenameId{0};
  ESyncType m_eNodeSyncType = ESyncType(0);
};
