// One path of a share node: its name and filename id, the recorded (backup)
// and wanted (restore) version records, change flags and the lock state the
// file lock uses.
#pragma once

#include <pthread.h>

#include <atomic>
#include <vector>

#include "iscrit.h"
#include "lbtext.h"
#include "xpointer.h"
#include "xref.h"
#include "xsharenodeitem.h"

class CXX;
class CXShareNode;
class CXShareNodeArray;
class CXStorepathStoreItem;
class CXAESKeyStoreItem;
class CISSyncCommon;
class CXKeyHash;
enum ESyncProgress : int;

class CXShareNodeFile : public CXRef {
 public:
  enum : int { mc_nWaitingGrowth = 100 };
  // Progress stages 2 to 4 are a download's, 5 to 7 an upload's.
  enum : int { mc_nFirstUploadStage = 5 };

  static CXPointer<CXShareNodeFile> NewObject(CXShareNode *node, const CLBText &relName);
  ~CXShareNodeFile() override;
  const char *GetObjectName() const override;
  void ReleasedByCreator() override;

  // Forwarded to the owning node.
  CXShareNode *GetShareNode() const { return m_pNode; }
  CISSyncCommon *GetCommon() const;
  bool IsServer() const;
  bool IsRevivIdoder() const;
  bool IsMaster() const;
  bool IsSlave() const;
  bool IsBackupNode() const;
  bool IsRestoreNode() const;
  CXStorepathStoreItem *GetPathstoreItem() const;
  CXAESKeyStoreItem *GetKeyStoreItem(bool missingAllowed) const;
  CLBText GetShareName() const;
  CLBText GetSyncPathCanonical() const;
  CXShareNodeArray *GetOwnerArray() const;
  void AddRenamedFile(const CLBText &relName, const CXShareNodeItem &item);

  // Records.
  CXShareNodeItem &GetBackupItem() { return m_xBackupItem; }
  CXShareNodeItem &GetRestoreItem() { return m_xRestoreItem; }
  CXShareNodeItem &__GetItem(bool backup) { return backup ? m_xBackupItem : m_xRestoreItem; }
  // A record's content hash changed from old: the node's index by content follows.
  void __ContentChanged(const CISHashAndSize &old);
  const CISHashAndSize &GetHash(bool backup) const;
  const CISHashAndSize &GetBackupHash() const { return GetHash(true); }
  const CISHashAndSize &GetRestoreHash() const { return GetHash(false); }
  bool IsHash(const CISHashAndSize &hash, bool backup) const { return GetHash(backup) == hash; }
  // A local directory deleted on the other side: its record is a deletion, or the share wants a deletion newer
  // than its recorded version. It is removed once it is empty.
  bool IsDirectoryToDelete();
  bool IsMustBackup() const { return m_xBackupItem.IsMustBackup(); }
  bool IsBackupPossible() const { return m_xBackupItem.IsBackupPossible(); }
  bool IsMustRestore() const { return m_xRestoreItem.IsMustRestore(); }
  bool IsRestorePossible() const { return m_xRestoreItem.IsRestorePossible(); }

  // Names and ids.
  CLBText GetFileNameRel() const;
  // The sync folder joined with the relative name; empty (with a check) when the name is refused.
  CLBText GetFileNameFull() const;
  CLBText GetServerStoreFileName(const CISHashAndSize &hash) const;
  int GetFileNameId() const { return m_nFilenameId; }
  void SetFileNameId(int id, bool toVersionFile);
  void SetDirty();
  static bool CompareFilenames_ST(const CXPointer<CXShareNodeFile> &a, const CXPointer<CXShareNodeFile> &b);
  // The relative name compared without regard to case with another (the list's order). A file keeps
  // its name for life, so this reads it without the reference lock.
  int CompareName(const CLBText &name) const { return m_sRelName.compareIcase(name); }
  int CompareName(const CXShareNodeFile &other) const { return m_sRelName.compareIcase(other.m_sRelName); }
  // The relative name itself, read without the reference lock for the same reason.
  const CLBText &FileNameRel() const { return m_sRelName; }

  // Change flags.
  void SetMustSendChangesToClient();
  void ClearMustSendChangesToClient_F(bool allowRevivIdoder);
  bool TestMustSendChangesToClient(bool allowRevivIdoder) const;
  void SetMustSendChangesToServer();
  void ClearMustSendChangesToServer_F();
  bool TestMustSendChangesToServer() const;
  bool ValidateMustSendChanges(bool toServer);
  // As ValidateMustSendChanges, for a caller that holds the node's lock.
  bool __ValidateMustSendChangesLocked(bool toServer) const;
  void SetMustCalculateHashes();
  bool GetMustCalculateHashes() const { return m_bMustCalculateHashes; }
  void ValidateExistOnServerFlags();
  bool GetMustSendFilenameToClient() const { return m_bMustSendFilenameToClient; }
  void SetMustSendFilenameToClient(bool on);
  // The generation of its node's send set that names the file (CXShareNode::__MarkForSend), under the node lock.
  uint64_t &__SendGeneration() { return m_uSendGeneration; }

  // Record form in node messages.
  bool BlobFromStruct(CXParams &params, EParamTag tag);
  // The file's record in a node list file (tag 98), for a caller that holds the node's lock: it changes nothing.
  bool __AddListFileRecord(CXParams &params);
  // False when BlobFromStruct with that tag would neither write nor change anything (under the node's lock).
  bool __MayWriteRecord(EParamTag tag) const;
  bool __SavesWantedVersion() const;
  bool StructFromBlob(CXParams &params, EParamTag tag);

  // Client requests.
  bool DeleteThisFile(bool directory, bool deferDirectories);
  bool DeleteThisFile_Slave(bool directory, bool deferDirectories);
  bool RequestBackup();
  bool RequestRestore();
  // Merges a freshly scanned state of this file into its records (client).
  bool MergeOneFile(const CLBText &relName, CXShareNodeItem &scanned, int scanSequence, ESyncType type,
                    CXTcpStatus *status);
  bool ResetBackupRequest();
  bool ResetRestoreRequest(bool force);

  // Server: compares this device file with the share-wide file of the same path and decides whether the
  // device's version becomes the share's (changed is set then), the device must fetch the share's, or the two
  // collide. The lacks flags say which side has just been created for the path. True when this file has
  // something new for its client.
  bool InitializeUpDownload(CXShareNodeFile *center, bool &changed, bool deviceLacks, bool centerLacks,
                            ESyncType requested, bool mayUpload, bool mayDownload);
  bool IsFileMissingForHash(const CISHashAndSize &hash);

  // Contents arriving in a store.
  static void AddDownloadWhenFileReceived(CXX *root, CXShareNodeFile *file, const CISGuidBase &share,
                                          const CXStorepathStoreItem *item, const CISHashAndSize &hash,
                                          const CXKeyHash &keyHash);
  static void FileHasBeenUploaded(CXX *root, const CXStorepathStoreItem *item, const CISHashAndSize &hash,
                                  const CXKeyHash &keyHash);
  static void RequestUploadOfFile(CXX *, const CISGuidBase &, const CXStorepathStoreItem *, const CISHashAndSize &,
                                  bool) {}
  static int GetWaitingCount();
  static size_t GetWaitingCapacity();
  void __SetBackupCompleted(const CISHashAndSize &hash);

  // Lock state used by the file lock.
  int GetUpdateSequence() const { return m_nUpdateSequence.load(); }
  // The change stamp (__GetFileChangeStamp_OS) the file had when its backup item's hash was last taken
  // or found unchanged on this computer; 0 when unknown. Kept in memory only.
  __int64 GetHashedStamp() const { return m_i64HashedStamp.load(); }
  void SetHashedStamp(__int64 stamp) { m_i64HashedStamp.store(stamp); }
  void __SetUpdateSequence(int n) { m_nUpdateSequence.store(n); }
  std::atomic<int> &__GetInterlockCount() { return m_lInterlock; }
  void __SetLockOwner(bool mine);
  bool IsLockedByThisThread() const;

  // The transfer stages that progress reporting writes (current, next);
  // each write is a progress event of the file.
  void SetProgressStages(int current, int next) {
    m_nStage.store(current);
    m_nNextStage.store(next);
    LogProgress(ESyncProgress(current), current >= mc_nFirstUploadStage);
  }
  int GetProgressStage(bool next) const { return next ? m_nNextStage.load() : m_nStage.load(); }

  // Diagnostics with no effect on synchronisation: a process-wide count of
  // the progress events of client files, an empty hook, and a listing of the
  // file and its two records in the engine's debug log (the caller holds
  // the file's lock).
  void LogProgress(ESyncProgress progress, bool upload);  // progress and direction are not kept
  static long GetProgressEventCount() { return ms_lProgressEvents.load(); }
  void HandleProcessLog() {}
  void Dump(char marker) const;

  // Files whose wanted content is expected to arrive in the server store, by the hash of the content they
  // want; guarded by CISRef::ms_xCrit.
  class CWaitingList;
  static CWaitingList &ms_vWaitingForUploadQueue;
  // Built at load time; no operation takes it.
  static CISCritObject ms_xCritList;

 private:
  CXShareNodeFile(CXShareNode *node, const CLBText &relName);
  bool __RequestRestoreDirectory();
  bool __V3__InitializeUpDownload(CXShareNodeFile *center, bool &changed, bool deviceLacks, bool centerLacks,
                                  ESyncType requested, bool mayUpload, bool mayDownload);
  bool __V2__InitializeUpDownload(CXShareNodeFile *center, bool &changed, bool deviceLacks, bool centerLacks,
                                  ESyncType requested);
  ESyncType __SetSyncTypes(CXShareNodeFile *center, ESyncType requested, ESyncType minimum);
  void __TakeFilenameIds(CXShareNodeFile *center, bool deviceLacks, bool centerLacks);
  void __TakeSharesFilenameId(CXShareNodeFile *center);
  // The steps of the decision: what the records lead to, and what a transfer step leaves to do.
  enum class EUpDown { eKeep, eDownload, eUpload, eCollision, eSent, eDeletedVersion };
  EUpDown __V3__Decide(CXShareNodeFile *center, bool deviceLacks, bool centerLacks, bool up);
  EUpDown __V3__Upload(CXShareNodeFile *center, CXShareNodeItem &w, bool up, bool &changed);
  EUpDown __V3__Collide(CXShareNodeFile *center, CXShareNodeItem &w, bool oneWay, bool &collision);
  bool __V3__TakeWanted(CXShareNodeItem &w, bool collision, bool deviceChanged);
  EUpDown __V2__Decide(CXShareNodeFile *center, bool deviceLacks, bool centerLacks);
  EUpDown __V2__Upload(CXShareNodeFile *center, bool full, bool &changed);
  EUpDown __V2__Collide(CXShareNodeFile *center, bool &collision);
  void __V2__Download(const CXShareNodeItem &c, bool collision);
  void __V2__SendRecord();
  bool __V2__Finish(CXShareNodeFile *center, const CXShareNodeItem &before, bool result);
  void __RecordNewVersion(CXShareNodeFile *center, const CXShareNodeItem &before, uint32_t compareMask, bool markDirty);

  CXX *m_pRoot;
  CXShareNode *m_pNode;
  CXPointerX<CXShareNode> m_pNodeRef;
  CLBText m_sRelName;
  bool m_bMustCalculateHashes;
  bool m_bMustSendChangesToClient;
  bool m_bMustSendChangesToServer;
  bool m_bMustSendFilenameToClient;
  int m_nFilenameId;
  uint64_t m_uSendGeneration = 0;
  CXShareNodeItem m_xBackupItem;
  CXShareNodeItem m_xRestoreItem;
  std::atomic<int> m_nUpdateSequence;
  std::atomic<__int64> m_i64HashedStamp{0};
  std::atomic<int> m_lInterlock;
  std::atomic<int> m_nStage{0};
  std::atomic<int> m_nNextStage{0};
  std::atomic<pthread_t> m_xLockOwner;
  std::atomic<bool> m_bLockOwned;
  // On the waiting list: a change of the wanted content moves the file to the new content's place in it.
  std::atomic<bool> m_bWaiting{false};

  static std::atomic<long> ms_lProgressEvents;
};
