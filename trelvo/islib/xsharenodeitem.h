// One version record of one file of a share node, with its word of state flags.
#pragma once

#include <atomic>
#include <cstdint>

#include "isguid.h"
#include "ishashandsize.h"
#include "wintypes.h"
#include "xparams.h"

class CXShareNodeFile;
class CXTcpStatus;
class CISFastFile;
enum ESyncType : int;

// The content hash of a version record. A record that belongs to a node file tells the file's node when
// its hash changes, so that the node's index by content stays in step; a copy of a record belongs to no file.
class CXNodeItemHash {
 public:
  CXNodeItemHash() = default;
  CXNodeItemHash(const CXNodeItemHash &o) : m_xValue(o.m_xValue) {}
  CXNodeItemHash &operator=(const CXNodeItemHash &o) {
    Set(o.m_xValue);
    return *this;
  }
  CXNodeItemHash &operator=(const CISHashAndSize &h) {
    Set(h);
    return *this;
  }
  operator const CISHashAndSize &() const { return m_xValue; }
  const CISHashAndSize &Get() const { return m_xValue; }
  const CISHashAndSize *operator->() const { return &m_xValue; }
  bool operator==(const CISHashAndSize &h) const { return m_xValue == h; }
  bool operator==(const CXNodeItemHash &o) const { return m_xValue == o.m_xValue; }
  void Set(const CISHashAndSize &h);
  void BindToFile(CXShareNodeFile *file) { m_pFile = file; }

 private:
  CISHashAndSize m_xValue;
  CXShareNodeFile *m_pFile = nullptr;
};

enum EnFl : uint32_t {
  EnFl_None = 0,
  EnFl_ValidEntry = 0x1,
  EnFl_HashFailed = 0x2,
  EnFl_HashDone = 0x4,
  EnFl_MustRestore_ = 0x8,
  EnFl_MustBackup_ = 0x10,
  EnFl_FileIsDeleted = 0x40,
  EnFl_FileExistOnSever = 0x80,
  EnFl_FileExistValid = 0x100,
  EnFl_WantedItem = 0x200,
  EnFl_RestoreRequested = 0x400,
  EnFl_BackupRequested = 0x800,
  EnFl_CollisionDetected = 0x1000,
  EnFl_AddedByCollision = 0x2000,
  EnFl_V3_WaitForServer = 0x10000,
  EnFl_V3_UL_Logged = 0x20000,
  EnFl_V3_DL_Logged = 0x40000,
  EnFl_V3_Deleted_Logged = 0x80000,
  EnFl_MustRefresh = 0x100000,
  EnFl_MustSendToClient = 0x200000,
  EnFl_MustSendToServer = 0x400000,
  EnFl_BackupReset = 0x800000,
  EnFl_V3_UL_MustLog = 0x2000000,
  EnFl_V3_DL_MustLog = 0x4000000,
  EnFl_V3_Deleted_MustLog = 0x8000000,
};

class CXShareNodeItem {
 public:
  // Bits a record may carry, by kind and side.
  enum : uint32_t {
    mc_uRestoreServer = 0xE3F13CF,
    mc_uRestoreClient = 0x17CF,
    mc_uBackupServer = 0xE3F21D7,
    mc_uBackupClient = 0xECF29D7,
  };
  static constexpr uint32_t mc_uAttribMissing = 0xFFFFFFFFu;
  static constexpr int mc_nMaxRehash = 3;

  explicit CXShareNodeItem(bool backupItem = true) { Clear(!backupItem); }
  CXShareNodeItem(const CXShareNodeItem &) = default;
  CXShareNodeItem &operator=(const CXShareNodeItem &o) {
    __copy(o);
    return *this;
  }

  void Clear(bool wanted);
  void CopyAll(const CXShareNodeItem &o);
  // Every field equal, flags included.
  bool IsSame(const CXShareNodeItem &o) const;
  // Gives the file or folder at the path this version's created and modified times and its attributes.
  void StampTimesAndAttributes(const CLBText &path) const;

  // State tests.
  bool IsValid() const { return (m_uFlags & EnFl_ValidEntry) != 0; }
  bool IsBackupItem() const { return (m_uFlags & EnFl_WantedItem) == 0; }
  bool IsRestoreItem() const { return (m_uFlags & EnFl_WantedItem) != 0; }
  bool IsDirectory() const { return (m_uAttrib & 0x10u) != 0 && m_uAttrib != mc_uAttribMissing; }
  bool IsDeleted() const { return (m_uFlags & EnFl_FileIsDeleted) != 0; }
  bool IsFileOnServer() const { return (m_uFlags & 0x180u) == 0x180u; }
  bool IsMustRestore() const;
  bool IsRestorePossible() const;
  bool IsRestoreInProgress() const;
  bool IsMustBackup() const;
  bool IsBackupPossible() const;
  bool IsBackupInProgress() const;
  bool IsMustRefresh() const { return (m_uFlags & EnFl_MustRefresh) != 0; }
  bool TestMustSendChangesToClient() const { return (m_uFlags & EnFl_MustSendToClient) != 0; }
  bool TestMustSendChangesToServer(bool check) const;
  bool IsHashCalculated() const;
  bool IsHashAndSizeSame(const CXShareNodeItem &o) const;
  bool IsFileAttribsSame(const CXShareNodeItem &o) const;
  bool __V3__IsEqual(const CXShareNodeItem &o, uint32_t mask) const;
  // Reports bits outside the allowed mask of the record's kind and side.
  bool ValidateNodeflags(bool server) const;
  bool ValidateNodeflags(const CXShareNodeFile *file) const;

  // Setters.
  void SetMustSendChangesToServer(CXShareNodeFile *file);
  void ClearMustSendChangesToServer();
  void SetMustSendChangesToClient(CXShareNodeFile *file);
  void ClearMustSendChangesToClient_I() { m_uFlags &= ~uint32_t(EnFl_MustSendToClient); }
  void SetMustRefresh(CXShareNodeFile *file, bool unused);
  void ClearMustRefresh() { m_uFlags &= ~uint32_t(EnFl_MustRefresh); }
  void ClearAddedByCollision() { m_uFlags &= ~uint32_t(EnFl_AddedByCollision); }
  void SetCollisionDetected() { m_uFlags |= EnFl_CollisionDetected; }
  void ClearMustRestore();
  void ClearMustBackup();
  void SetRestoreInProgress();
  void SetBackupInProgress();
  void SetAsRestoreItem_(bool restore);
  bool ResetBackupRequest(CXShareNodeFile *file);
  bool ResetRestoreRequest(bool force);

  const int64_t &GetCreated() const;
  const int64_t &GetModified() const;
  const CISHashAndSize &GetHash() const;

  // Version numbers.
  void SetID(int64_t id);
  void SetRefersToID(int64_t ref);
  void __SetNextID(const CXShareNodeItem &previous);

  // Copies with rules.
  void __copy(const CXShareNodeItem &source);
  void CopyFileInfo_(const CXShareNodeItem &source);
  bool Assign_(CXShareNodeFile *file, const CXShareNodeItem &source, EParamTag tag);

  // Message form.
  bool BlobFromStruct(CXShareNodeFile *file, CXParams &params, EParamTag tag);
  bool StructFromBlob(CXParams &params);

  // Scanning and hashing (client).
  bool SetScannedInfo_(CXShareNodeFile *file, const __WIN32_FIND_DATAW &find, const CLBText *path,
                       CISFastFile *fastFile, const CISHashAndSize *knownHash, CXTcpStatus *status);
  bool __HashFile(CXShareNodeFile *file, const CLBText *path, CISFastFile *fastFile, const CISHashAndSize *knownHash,
                  CXTcpStatus *status, bool quiet, DWORD *error = nullptr);
  bool __SetAttribsAndHash(uint32_t attrib, const CISHashAndSize *hash);

  // Presence in the server store.
  bool __V3__SetFlagsExistOnServer(CXShareNodeFile *file, bool force);
  void SetFlags_BackupRestore(CXShareNodeFile *file, bool backup);
  void __V3__SetFlags_Restore(CXShareNodeFile *file);

  // Merges this node's recorded state of a file with its scanned state and the wanted version
  // (client); true when a transfer was queued.
  static bool MergeFile(CXShareNodeFile *file, CXShareNodeItem &recorded, CXShareNodeItem &scanned, int scanSequence,
                        CXShareNodeItem &wanted, ESyncType type, CXTcpStatus *status);

  // Lists a valid record (flags, their names, author, hash name, times) in
  // the engine's debug log, each line led by the marker.
  void Dump(const char *caption, char marker) const;

  int64_t m_i64ID;
  int64_t m_i64RefersToID;
  int64_t m_i64Reserved1;
  CISGuidBase m_xChangedByGuid;
  CXNodeItemHash m_xHash;
  int64_t m_i64VersionTime;
  int64_t m_i64Reserved2;
  int64_t m_i64Size;
  int64_t m_i64Created;
  int64_t m_i64Modified;
  uint32_t m_uAttrib;
  uint32_t m_uFlags;

 private:
  static bool __MergeFile_FullNew(CXShareNodeFile *file, CXShareNodeItem &recorded, CXShareNodeItem &scanned,
                                  int scanSequence, CXShareNodeItem &wanted, ESyncType type, CXTcpStatus *status,
                                  bool full);
  static bool __V3__MergeFile_FullNew(CXShareNodeFile *file, CXShareNodeItem &recorded, CXShareNodeItem &scanned,
                                      int scanSequence, CXShareNodeItem &wanted, ESyncType type, CXTcpStatus *status,
                                      bool full);
  static bool __V2__MergeFile_FullNew(CXShareNodeFile *file, CXShareNodeItem &recorded, CXShareNodeItem &scanned,
                                      CXShareNodeItem &wanted, CXTcpStatus *status, bool full);
  static bool __MergeFile_Slave(CXShareNodeFile *file, CXShareNodeItem &recorded, CXShareNodeItem &scanned,
                                CXShareNodeItem &wanted);
  static void __MergeFile_RestoreNode(CXShareNodeFile *file, CXShareNodeItem &recorded, CXShareNodeItem &scanned,
                                      int scanSequence, CXShareNodeItem &wanted, CXTcpStatus *status);
  void __CopyFields(const CXShareNodeItem &source);
  bool __SameFields(const CXShareNodeItem &o) const;
};

// Held by every root context: when the last one ends, file pre-allocation is switched off.
class CXStaticObjectReleaser {
 public:
  CXStaticObjectReleaser();
  ~CXStaticObjectReleaser();
  CXStaticObjectReleaser(const CXStaticObjectReleaser &) = delete;
  CXStaticObjectReleaser &operator=(const CXStaticObjectReleaser &) = delete;
  static int GetInstanceCount() { return ms_lInstances.load(); }

 private:
  static std::atomic<int> ms_lInstances;
};
