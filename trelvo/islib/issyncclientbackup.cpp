// Restoring node files from the archive folders of the client store.
#include <atomic>
#include <cstring>
#include <string>

#include "defines.h"
#include "iscrit.h"
#include "isfastfileitem.h"
#include "issyncbuhashitem.h"
#include "issyncclient.h"
#include "issyncfile.h"
#include "issynccommon.h"
#include "issyncwatcherthread.h"
#include "istime.h"
#include "os_implementation.h"
#include "xaeskeystoreitem.h"
#include "xdlllog.h"
#include "xencfile.h"
#include "xparams.h"
#include "xsettings.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsharenodefile.h"
#include "xsharenodefilelock.h"
#include "xstorepathstore.h"
#include "xtcpstatus.h"
#include "xx.h"

namespace {

// The part of a path before its last separator (empty without one).
CLBText FolderOf(const CLBText &path) {
  const UTF8 *s = path.BufferUTF8Const();
  if (s == nullptr) return CLBText();
  const std::string text = reinterpret_cast<const char *>(s);
  const size_t at = text.find_last_of("\\/");
  return at == std::string::npos ? CLBText() : CLBText(reinterpret_cast<const UTF8 *>(text.substr(0, at).c_str()));
}

// Makes an empty file at the path, with the folders above it that are missing; 0, or the system's error.
int MakeEmptyFile(const CLBText &path) {
  __ClearFileFailure_OS();
  const CLBText folder = FolderOf(path);
  if ((folder.isEmpty() || CISFastFileItem::MKDir_ST(folder, true) == 0) && CISFastFile::CreateEmptyFile(path))
    return 0;
  return __LastFileFailure_OS() != 0 ? __LastFileFailure_OS() : EIO;
}

// The part of a path after its last separator.
CLBText LeafOf(const CLBText &path) {
  const UTF8 *s = path.BufferUTF8Const();
  if (s == nullptr) return CLBText();
  const char *text = reinterpret_cast<const char *>(s);
  const char *leaf = text;
  for (const char *p = text; *p != 0; ++p)
    if (*p == '\\' || *p == '/') leaf = p + 1;
  return CLBText(reinterpret_cast<const UTF8 *>(leaf));
}

bool OverrideAsSlave(CXX *root) {
  return root != nullptr && root->GetSettings() != nullptr && root->GetSettings()->GetOverrideAsSlave() != 0;
}

// The file's full name and its share's usable key; null (after a 20 ms
// pause) when either is missing.
CXAESKeyStoreItem *NameAndKey(CISSyncCommon *common, CXShareNodeFile *file, const WCHAR *keyLine, CLBText &full) {
  full = file->GetFileNameFull();
  if (full.isEmpty()) {
    IS_ASSERT();
    Sleep(20);
    return nullptr;
  }
  CXAESKeyStoreItem *key = file->GetKeyStoreItem(true);
  if (!CXAESKeyStoreItem::IsKeyValid(key)) {
    common->Logger(0, keyLine, full.BufferWideConst());
    Sleep(20);
    return nullptr;
  }
  return key;
}

// Watcher ignoring of the paths a restore writes, ended with the scope.
class CIgnoredPaths {
 public:
  // The other flavour has no folder watcher.
  void Add(const CLBText &path) {
#if !TRELVO_WINDOWS_FLAVOUR
    CISSyncWatcherIgnoreFile::SetFile(path, true);
    m_vPaths.push_back(path);
#else
    (void)path;
#endif
  }
  ~CIgnoredPaths() {
#if !TRELVO_WINDOWS_FLAVOUR
    for (const CLBText &p : m_vPaths) CISSyncWatcherIgnoreFile::SetFile(p, false);
#endif
  }

 private:
  std::vector<CLBText> m_vPaths;
};

void LogDownloaded(CISSyncCommon *common, const WCHAR *archiveLeaf, const CLBText &full) {
  common->Logger(5, L"Download succeeded %S  =  %S\n", archiveLeaf, full.BufferWideConst());
  common->Logger(4, L"Download: %S\n", full.BufferWideConst());
}

// Puts an empty wanted version in place; false when the file changed meanwhile, or when the folder does not take
// it (`unwritable`: the system's error).
bool WriteEmptyFile(CISSyncCommon *common, CXShareNodeFileLock &lock, const CLBText &full,
                    const CXShareNodeItem &wanted, int &unwritable) {
  lock.LockCriticalSection(false);
  if (lock.IsUpdateSequenceChangedByOther()) {
    IS_ASSERT();
    lock.UnLockCriticalSection();
    return false;
  }
  CIgnoredPaths ignored;
  ignored.Add(full);
  unwritable = MakeEmptyFile(full);
  if (unwritable != 0) {
    lock.UnLockCriticalSection();
    return false;
  }
  wanted.StampTimesAndAttributes(full);
  lock.UnLockCriticalSection();
  LogDownloaded(common, L"", full);
  return true;
}

enum class EArchive { eUnnamed, eFound, eMissing };

// The archive copy of a content: the download folder first, then the upload folder. `shared` and `downloadPath`
// describe the download folder.
EArchive FindArchiveCopy(CISSyncCommon *common, CXStorepathStoreItem *store, const CISHashAndSize &hash,
                         CLBText &archive, CLBText &downloadPath, bool &shared) {
  for (EStoreType kind : {EStoreType_Download, EStoreType_Upload}) {
    CLBText path;
    bool inShared = false;
    if (!common->CreateArchiveFileNameClient(path, store, hash, kind, &inShared) || path.isEmpty()) {
      IS_ASSERT();
      return EArchive::eUnnamed;
    }
    if (kind == EStoreType_Download) {
      shared = inShared;
      downloadPath = path;
    }
    if (CISFastFileItem::FileExist(path)) {
      archive = path;
      return EArchive::eFound;
    }
    if (shared) break;
  }
  return EArchive::eMissing;
}

// The system's error of a file that could not be written since the last clear (0: none): a failed call, or
// the codec's own check of the free space.
int WriteFailure(const CXEncFile &codec) {
  const int error = __LastFileFailure_OS();
  if (error != 0) return error;
  return codec.GetLastError() == ERROR_DISK_FULL ? ENOSPC : 0;
}

// Decrypts the archive copy into the temporary file and gives it the wanted times and attributes. A file the
// folder does not take (full, read-only, no right) sets `unwritable` to the system's error.
bool DecryptToTemporary(CISSyncCommon *common, CXEncFile &codec, CXAESKeyStoreItem *key, const CLBText &archive,
                        const CLBText &archiveLeaf, const CLBText &temporary, const CLBText &full,
                        const CXShareNodeItem &wanted, int &unwritable) {
  codec.SetKey_(key);
  __ClearFileFailure_OS();
  if (!codec.DecryptFile(temporary, archive)) {
    codec.ClearKey_();
    unwritable = WriteFailure(codec);
    if (unwritable != 0) {
      // Nothing partial stays beside the file.
      CISFastFileItem::UnlinkWithCopies_ST(temporary);
      return false;
    }
    common->Logger(1, L"File decryption failed (err %d - %d)  %S  =  %S\n", int(codec.GetFileStat()),
                   int(::GetLastError()), archiveLeaf.BufferWideConst(), full.BufferWideConst());
    IS_ASSERT();
    return false;
  }
  wanted.StampTimesAndAttributes(temporary);
  codec.ClearKey_();
  return true;
}

// The archive copy made into the temporary file. Where both lie on one file system the copy is decrypted in place
// and renamed into the folder, so that the file needs room there once; elsewhere it is decrypted into the temporary
// file. The folder is tried first (an empty temporary file, with the folders it needs), so that a folder that does
// not take the file leaves the archive copy as it was. `unwritable` as for DecryptToTemporary.
bool StageToTemporary(CISSyncCommon *common, CXEncFile &codec, CXAESKeyStoreItem *key, const CLBText &archive,
                      const CLBText &archiveLeaf, const CLBText &temporary, const CLBText &full,
                      const CXShareNodeItem &wanted, bool shared, int &unwritable) {
  if (shared) return DecryptToTemporary(common, codec, key, archive, archiveLeaf, temporary, full, wanted, unwritable);
  unwritable = MakeEmptyFile(temporary);
  if (unwritable != 0) {
    CISFastFileItem::UnlinkWithCopies_ST(temporary);
    return false;
  }
  CLBText staged(archive);
  staged += CLBText(".$$$");
  CISFastFileItem::Unlink_ST(staged);
  // One file system seen through two mounts refuses the rename: the empty temporary file tries it both ways first.
  const bool renames = __SameFileSystem_OS(archive, temporary) && CISFastFileItem::Rename_ST(staged, temporary) == 0 &&
                       CISFastFileItem::Rename_ST(temporary, staged) == 0;
  if (!renames || CISFastFileItem::Rename_ST(staged, archive) != 0) {
    CISFastFileItem::Unlink_ST(staged);
    return DecryptToTemporary(common, codec, key, archive, archiveLeaf, temporary, full, wanted, unwritable);
  }
  codec.SetKey_(key);
  bool touched = false;
  const bool decrypted = codec.DecryptInPlace(staged, touched);
  codec.ClearKey_();
  __ClearFileFailure_OS();
  if (decrypted && CISFastFileItem::Rename_ST(temporary, staged) == 0) {
    wanted.StampTimesAndAttributes(temporary);
    return true;
  }
  const int error = decrypted ? __LastFileFailure_OS() : 0;
  // Untouched, the archive copy serves the next try; otherwise the content is downloaded again.
  if (!decrypted && !touched)
    CISFastFileItem::Rename_ST(archive, staged);
  else
    CISFastFileItem::UnlinkWithCopies_ST(staged);
  CISFastFileItem::UnlinkWithCopies_ST(temporary);
  if (decrypted) {
    unwritable = error != 0 ? error : EIO;
    return false;
  }
  common->Logger(1, L"File decryption failed (err %d - %d)  %S  =  %S\n", int(codec.GetFileStat()),
                 int(codec.GetLastError()), archiveLeaf.BufferWideConst(), full.BufferWideConst());
  IS_ASSERT();
  return false;
}

// A local change made since the last scan is the user's: it stays and the restore waits. Called under the
// file's lock.
bool ChangedLocally(CXX *root, CXShareNodeFile *file, CXShareNodeFileLock &lock, const CLBText &full) {
  if (OverrideAsSlave(root)) return false;
  if (lock.IsUpdateSequenceChangedByOther()) return true;
  CISFastFileItem find;
  if (find.FindFirstUTF8(full.BufferUTF8Const(), false) == nullptr) return false;
  const CXShareNodeItem &recorded = file->GetBackupItem();
  CXShareNodeItem onDisk;
  onDisk.SetScannedInfo_(nullptr, find.GetFindData(), nullptr, nullptr, nullptr, nullptr);
  return !recorded.IsValid() || recorded.IsDeleted() || recorded.m_i64Size != onDisk.m_i64Size;
}

// A wanted version that lost a collision against the local file's change, which the share has not numbered, waits
// until the merge has moved that file aside under its collision name: put into place now, it would overwrite it.
bool LostToLocalChange(const CXShareNodeItem &recorded, const CXShareNodeItem &wanted, const CLBText &full) {
  if ((wanted.m_uFlags & EnFl_CollisionDetected) == 0) return false;
  if (!recorded.IsValid() || recorded.IsDeleted() || recorded.m_i64ID != 0) return false;
  CISFastFileItem find;
  return find.FindFirstUTF8(full.BufferUTF8Const(), false) != nullptr;
}

// Records the renamed file as it lies on disk. It is the wanted version now: a change made before the next scan
// follows from it.
void TakeRestoredRecord(CXShareNodeFile *file, const CLBText &full, const CISHashAndSize &hash,
                        const CXShareNodeItem &wanted) {
  CISFastFileItem find;
  if (find.FindFirstUTF8(full.BufferUTF8Const(), false) == nullptr) {
    IS_ASSERT();
    return;
  }
  CXShareNodeItem &recorded = file->GetBackupItem();
  recorded.SetScannedInfo_(file, find.GetFindData(), nullptr, nullptr, &hash, nullptr);
  recorded.m_i64ID = wanted.m_i64ID;
  recorded.m_i64RefersToID = wanted.m_i64RefersToID;
  recorded.m_xChangedByGuid = wanted.m_xChangedByGuid;
}

}  // namespace

bool CISSyncClient::Restore_(CXShareNodeFile *file, CXShareNodeFileLock &lock) {
  if (!IsConnected()) return false;
  if (file == nullptr || file->IsBackupNode() || !lock.IsInterLocked()) {
    IS_ASSERT();
    return false;
  }
  lock.UnLockCriticalSection();
  CISSyncCommon *common = GetCommon();
  CLBText full;
  CXAESKeyStoreItem *key = NameAndKey(common, file, L"Download: %S, failed to get keystore info, retrying\n", full);
  if (key == nullptr) return false;
  CXStorepathStoreItem *store = file->GetPathstoreItem();
  // A pushed list changes the records under the node's lock: the restore works on copies, and a change made
  // after the claim shows in the update sequence when the result is put in place.
  lock.LockCriticalSection(false);
  const CISHashAndSize hash = file->GetHash(false);
  const CXShareNodeItem wanted = file->GetRestoreItem();
  const CXShareNodeItem recorded = file->GetBackupItem();
  lock.UnLockCriticalSection();
  if (!wanted.IsMustRestore()) IS_ASSERT();
  if (LostToLocalChange(recorded, wanted, full)) return false;
  m_i64LastUploadDownloadTime = m_i64PassTime;
  if (!CXStorepathStoreItem::IsKeyhashAndGuidValid(store)) IS_ASSERT();
  if (hash == CISHashAndSize::ms_xZeroSizedHash) {
    int unwritable = 0;
    if (WriteEmptyFile(common, lock, full, wanted, unwritable)) return __RestoreDone(file, lock);
    if (unwritable != 0) __RestoreLater(file, unwritable, L"File cannot be written (%s)  %S  =  %S\n", CLBText(), full);
    return false;
  }

  CLBText archive, downloadPath;
  bool shared = false;
  switch (FindArchiveCopy(common, store, hash, archive, downloadPath, shared)) {
    case EArchive::eUnnamed: return false;
    case EArchive::eMissing: __RestoreMissing(file, store, hash, downloadPath, shared); return false;
    case EArchive::eFound: break;
  }
  bool moved = false;
  if (!__RestoreFromArchive(file, lock, key, full, archive, hash, wanted, shared, moved)) return false;
  if (!shared) {
    if (moved) CISFastFileItem::Unlink_ST(archive);
  } else {
    common->Logger(0, L"Downloaded: %S\n", full.BufferWideConst());
  }
  return __RestoreDone(file, lock);
}

// The content is in neither archive folder. With a shared server path the restore request is dropped (an old
// server's files are rescanned soon); otherwise the content is collected and its download queued.
void CISSyncClient::__RestoreMissing(CXShareNodeFile *file, CXStorepathStoreItem *store, const CISHashAndSize &hash,
                                     const CLBText &downloadPath, bool shared) {
  if (shared) {
    file->ResetRestoreRequest(true);
    if (m_pStatus->GetVersion().GetServerMinorVersion() <= 3) m_i64RescanDue = m_i64PassTime + 50000000LL;
    return;
  }
  {
    CISCrit guard(m_xMainCrit);
    CISSyncBUHashItem::AddConditional(m_vDownloadList[1], hash, store);
  }
  // Into the download folder, where the request walk puts its downloads too.
  if (IsConnected()) __ReceiveFile_(downloadPath, store, hash, false);
}

bool CISSyncClient::__RestoreFromArchive(CXShareNodeFile *file, CXShareNodeFileLock &lock, CXAESKeyStoreItem *key,
                                         const CLBText &full, const CLBText &archive, const CISHashAndSize &hash,
                                         const CXShareNodeItem &wanted, bool shared, bool &moved) {
  CISSyncCommon *common = GetCommon();
  CLBText temporary(full);
  temporary += CLBText(".$$$");
  const CLBText archiveLeaf = LeafOf(archive);
  CIgnoredPaths ignored;
  ignored.Add(full);
  ignored.Add(temporary);
  // A user's change, before or while the file was decrypted, wins: no fault, the next scan takes it. One seen
  // before leaves the archive copy as it was.
  const auto changedLocally = [&](bool decrypted) {
    if (!ChangedLocally(GetRoot(), file, lock, full)) return false;
    lock.SetNextUpdaterSequence();
    if (decrypted) CISFastFileItem::Unlink_ST(temporary);
    lock.UnLockCriticalSection();
    common->Logger(1, L"File changed locally during decryption   %S  =  %S\n", archiveLeaf.BufferWideConst(),
                   full.BufferWideConst());
    return true;
  };
  lock.LockCriticalSection(false);
  if (changedLocally(false)) return false;
  lock.UnLockCriticalSection();
  int unwritable = 0;
  if (!StageToTemporary(common, m_xCodec, key, archive, archiveLeaf, temporary, full, wanted, shared, unwritable)) {
    if (unwritable != 0)
      __RestoreLater(file, unwritable, L"File cannot be written (%s)  %S  =  %S\n", archiveLeaf, full);
    return false;
  }
  lock.LockCriticalSection(false);
  if (changedLocally(true)) return false;
  // One rename replaces the old file, so the name never stands empty.
  __ClearFileFailure_OS();
  moved = CISFastFileItem::Rename_ST(full, temporary) == 0;
  if (!moved) {
    // The wanted version is not in place: the restore stays pending, so that a scan cannot take the missing
    // file for a deletion of the user's.
    const int error = __LastFileFailure_OS();
    CISFastFileItem::UnlinkWithCopies_ST(temporary);
    m_i64RescanDue = m_i64PassTime + 20000000LL;
    lock.UnLockInterlock();
    lock.SetNextUpdaterSequence();
    lock.UnLockCriticalSection();
    __RestoreLater(file, error, L"File cannot be put in place (%s)  %S  =  %S\n", archiveLeaf, full);
    return false;
  }
  TakeRestoredRecord(file, full, hash, wanted);
  lock.UnLockInterlock();
  lock.SetNextUpdaterSequence();
  lock.UnLockCriticalSection();
  LogDownloaded(common, archiveLeaf.BufferWideConst(), full);
  return true;
}

bool CISSyncClient::__RestoreDone(CXShareNodeFile *file, CXShareNodeFileLock &lock) {
  __ForgetUnwritable(file);
  lock.LockCriticalSection(true);
  file->GetRestoreItem().ClearMustRestore();
  lock.SetNextUpdaterSequence();
  lock.UnLockCriticalSection();
  // The next merge takes the restored version as the recorded one.
  if (CXShareNode *node = file->GetShareNode()) node->MarkForMerge(file);
  m_bMergeDue = true;
  m_xWalker.SetRepeat(ESyncStep_HashFiles);
  return true;
}

namespace {
// How long a restore that could not write waits before it is queued again.
constexpr __int64 kRestoreRetry = 20000000LL;

bool Holds(const std::vector<CXPointer<CXShareNodeFile>> &files, const CXShareNodeFile *file) {
  for (const CXPointer<CXShareNodeFile> &f : files)
    if (f.get() == file) return true;
  return false;
}
}  // namespace

void CISSyncClient::__RestoreLater(CXShareNodeFile *file, int error, const WCHAR *what, const CLBText &archiveLeaf,
                                   const CLBText &full) {
  bool first = false;
  {
    CISCrit guard(m_xMainCrit);
    if (!Holds(m_vRestoreRetry, file)) {
      if (m_vRestoreRetry.empty()) m_i64RestoreRetryDue = m_i64PassTime + kRestoreRetry;
      m_vRestoreRetry.push_back(CXPointer<CXShareNodeFile>(file));
    }
    first = !Holds(m_vUnwritable, file);
    if (first) m_vUnwritable.push_back(CXPointer<CXShareNodeFile>(file));
  }
  // The later tries of the same failure are traced only (a level the log file leaves out).
  GetCommon()->Logger(first ? 1 : 5, what, __FileFailureText_OS(error).c_str(), archiveLeaf.BufferWideConst(),
                      full.BufferWideConst());
  if (first) CXDllLog::LogFileError(file, ESyncDirection(0), error);
}

void CISSyncClient::__StagingFailed(CISSyncFile *download) {
  CXShareNodeArray *array = GetRoot() != nullptr ? GetRoot()->GetShareNodeArray() : nullptr;
  if (array == nullptr) return;
  std::vector<CXPointer<CXShareNodeFile>> waiting;
  array->CloneFileArrayForHash(waiting, download->GetHashAndSize(), download->GetKeyHash(), false);
  const CLBText leaf = LeafOf(download->GetPath());
  for (const CXPointer<CXShareNodeFile> &file : waiting)
    if (file->IsMustRestore())
      __RestoreLater(file.get(), download->GetWriteFailure(), L"Download cannot be stored (%s)  %S  =  %S\n", leaf,
                     file->GetFileNameFull());
}

void CISSyncClient::__ForgetUnwritable(CXShareNodeFile *file) {
  CISCrit guard(m_xMainCrit);
  for (auto it = m_vUnwritable.begin(); it != m_vUnwritable.end(); ++it)
    if (it->get() == file) {
      m_vUnwritable.erase(it);
      return;
    }
}

void CISSyncClient::__RequeueRestores() {
  std::vector<CXPointer<CXShareNodeFile>> due;
  {
    CISCrit guard(m_xMainCrit);
    if (m_vRestoreRetry.empty() || m_i64PassTime < m_i64RestoreRetryDue) return;
    due.swap(m_vRestoreRetry);
  }
  bool queued = false;
  for (const CXPointer<CXShareNodeFile> &f : due) {
    CXShareNodeFileLock lock(f.get());
    lock.LockCriticalSection(false);
    const bool must = f->IsMustRestore();
    lock.UnLockCriticalSection();
    if (must)
      queued = m_pNodes->AddDownloadFile(f.get()) || queued;
    else
      __ForgetUnwritable(f.get());
  }
  if (queued) __Rearm(ESyncStep_DownloadBackups);
}

std::vector<CISSyncBUHashItem> CISSyncClient::GetCollectingDownloads() {
  CISCrit guard(m_xMainCrit);
  return m_vDownloadList[1];
}

CXPointer<CXShareNodeFile> CISSyncNodes::PickUploadFile() { return CXPointer<CXShareNodeFile>(); }
CXPointer<CXShareNodeFile> CISSyncNodes::PickDownloadFile() { return CXPointer<CXShareNodeFile>(); }

namespace {

constexpr int kClaimRetries = 30;

// Counts what the local upload folder holds, unless the folder is the shared server path.
void CalculateUploadFolder(CISSyncCommon *common, CISFastFile_Calculation &calculation, bool &shared) {
  CLBText base;
  if (common->GetArchiveBasePath(base, EStoreType_Upload, EStorage_Client, &shared) && !shared)
    CISFastFile::CalculateFiles(base, calculation, true, true);
}

// The silent activity, reported as begun and ended around a file loop.
class CSilentActivity {
 public:
  explicit CSilentActivity(CXX *root) : m_pRoot(root) { CXDllLog::CallBackToDLL__BeginSilent(root); }
  ~CSilentActivity() { CXDllLog::CallBackToDLL__EndSilent(m_pRoot); }

 private:
  CXX *m_pRoot;
};

}  // namespace

bool CISSyncClient::__Z_7_UploadBackups() {
  // This client's own re-entry only: another client of the process (a second server) runs its step apart.
  std::atomic<int> &lPreventRecursive = m_nUploadStepDepth;
  m_nIdleStatus = 3;
  if (lPreventRecursive.fetch_add(1) != 0) {
    lPreventRecursive.fetch_sub(1);
    return true;
  }
  CISSyncCommon *common = GetCommon();
  if (m_pNodes->IsUploadQueued()) {
    CSilentActivity silent(GetRoot());
    CLBText base;
    bool shared = false;
    if (common->GetArchiveBasePath(base, EStoreType_Upload, EStorage_Client, &shared)) {
      CISFastFile_Calculation calculation(GetRoot());
      int claimFailures = 0;
      // A stop ends the run between two files.
      while (IsConnected() && !m_bStopRequest) {
        CXPointer<CXShareNodeFile> file = m_pNodes->PickUploadFile();
        if (!file) break;
        CXShareNodeFileLock lock(file.get());
        lock.LockCriticalSection(true);
        if (!file->GetBackupItem().IsHashCalculated()) continue;
        if (!lock.LockInterlock()) {
          CISSyncCommon::Tracer(L"File may be changed before upload starts %S\n",
                                file->GetFileNameRel().BufferWideConst());
          IS_ASSERT();
          if (claimFailures++ < kClaimRetries) {
            lock.UnLockCriticalSection();
            Sleep(300);
            m_pNodes->AddUploadFile(file.get());
          }
          continue;
        }
        CXShareNodeItem &item = file->GetBackupItem();
        if (item.IsFileOnServer()) item.ClearMustBackup();
        if (!file->IsMustBackup()) continue;
        const CISHashAndSize hash = file->GetHash(true);
        // No content to send: an empty file (which the server holds by definition) or a version whose hash was
        // taken back after it was queued (it is queued again once hashed).
        if (!hash.IsValid()) {
          if (hash == CISHashAndSize::ms_xZeroSizedHash) item.ClearMustBackup();
          continue;
        }
        CXStorepathStoreItem *store = file->GetPathstoreItem();
        CLBText archive;
        if (!common->CreateArchiveFileNameClient(archive, store, hash, EStoreType_Upload, &shared)) {
          IS_ASSERT();
          continue;
        }
        if (!item.IsMustBackup()) {
          IS_ASSERT();
          continue;
        }
        lock.UnLockCriticalSection();
        if (!CISFastFileItem::FileExist(archive) && !Backup_(file.get(), calculation, lock)) {
          CLBText name;
          hash.GetFullFileName(CXStorepathStoreItem::GetKeyHash(store), name, 0);
          CISSyncCommon::Tracer("ZZZ: Upload - cannot initiate file %s\n",
                                reinterpret_cast<const char *>(name.BufferUTF8Const()));
        }
        if (shared) {
          if (CISFastFileItem::FileExist(archive)) {
            lock.LockCriticalSection(false);
            item.m_uFlags =
                (item.m_uFlags & ~uint32_t(EnFl_MustBackup_ | EnFl_BackupRequested)) | EnFl_FileExistOnSever;
            lock.UnLockCriticalSection();
            __Rearm(ESyncStep_SyncPCNodeLibs);
          } else {
            IS_ASSERT();
          }
          continue;
        }
        if (!IsConnected()) break;
        if (common->GetUseSharedServerPath()) IS_ASSERT();
        if (CISFastFileItem::FileExist(archive)) {
          const bool queued = __SendFileAhead(archive, store, hash);
          lock.LockCriticalSection(false);
          item.ClearMustBackup();
          lock.UnLockCriticalSection();
          // A stop ends the ask to the server as a lost connection while the status still reads as up.
          if (!queued && IsConnected() && !m_bStopRequest) IS_ASSERT();
        }
      }
    }
  }
  // Every file asked about is queued or dropped before the step ends.
  __CollectUploadAsks(true);
  __Finish(ESyncStep_UploadBackups);
  lPreventRecursive.fetch_sub(1);
  return true;
}

bool CISSyncClient::Backup_(CXShareNodeFile *file, CISFastFile_Calculation &calculation, CXShareNodeFileLock &lock) {
  if (!IsConnected()) return false;
  if (file == nullptr || file->IsRestoreNode() || OverrideAsSlave(GetRoot())) {
    IS_ASSERT();
    return false;
  }
  CISSyncCommon *common = GetCommon();
  CLBText full;
  CXAESKeyStoreItem *key = NameAndKey(common, file, L"Upload: %S, failed to get keystore info, retrying\n", full);
  if (key == nullptr) return false;
  CXStorepathStoreItem *store = file->GetPathstoreItem();
  // The records change under the node's lock (a pushed list): the backup works on copies.
  lock.LockCriticalSection(false);
  const CISHashAndSize hash = file->GetHash(true);
  const CXShareNodeItem item = file->GetBackupItem();
  lock.UnLockCriticalSection();
  if (!item.IsValid()) {
    IS_ASSERT();
    return true;
  }
  // An upload of the same content that ended since the file was picked put it in the server store.
  if (item.IsFileOnServer()) return true;
  // Recorded while it was empty, the file is being written over: the next scan records its bytes.
  if (item.m_i64Size <= 0) {
    common->Logger(1, L"Upload: %S was empty when scanned, left to the next scan\n", full.BufferWideConst());
    return false;
  }
  if (!lock.IsInterLocked()) IS_ASSERT();
  m_i64LastUploadDownloadTime = m_i64PassTime;
  if (!CXStorepathStoreItem::IsKeyhashAndGuidValid(store)) IS_ASSERT();
  bool shared = false;
  if (!calculation.m_bCalculated) CalculateUploadFolder(common, calculation, shared);
  CLBText archive;
  if (!common->CreateArchiveFileNameClient(archive, store, hash, EStoreType_Upload, &shared)) {
    IS_ASSERT();
    return false;
  }
  if (CISFastFileItem::FileExist(archive)) {
    if (!shared) m_xWalker.SetRepeat(ESyncStep_UploadBackups);
  } else if (!__EncryptForUpload(key, full, archive, hash, shared)) {
    return false;
  }
  if (shared) return __AnnounceSharedUpload(store, hash);
  lock.LockCriticalSection(false);
  lock.UnLockInterlock();
  // An empty file (or one emptied since its hash) adds nothing to the archive's sizes.
  if (item.m_i64Size > 0) calculation.AddFileSize(item.m_i64Size);
  lock.UnLockCriticalSection();
  if (!IsConnected()) return false;
  __ProcessQueue();
  if (ISTime::ISGetSystemTime() - m_i64LastQueueProcessing > 10000000LL && IsSendQueueEmpty()) __ProcessQueue();
  return true;
}

bool CISSyncClient::__EncryptForUpload(CXAESKeyStoreItem *key, const CLBText &full, const CLBText &archive,
                                       const CISHashAndSize &hash, bool shared) {
  CISSyncCommon *common = GetCommon();
  const CLBText archiveLeaf = LeafOf(archive);
  common->Logger(5, L"Preparing upload %S:   %S\n", archiveLeaf.BufferWideConst(), full.BufferWideConst());
  if (!IsConnected()) return false;
  m_xCodec.SetKey_(key);
  if (!m_xCodec.EncryptFile(archive, full)) {
    m_xCodec.ClearKey_();
    common->Logger(0, L"File encryption failed (stat %d - %d) - %S\n", int(m_xCodec.GetFileStat()),
                   int(m_xCodec.GetLastError()), archiveLeaf.BufferWideConst());
    return false;
  }
  if (!(m_xCodec.GetOrigFileHash() == hash)) {
    // Changed since it was hashed, as a user may: no fault, the next scan hashes and sends the new bytes.
    common->Logger(1, L"File changed since it was hashed, not uploaded: %S\n", full.BufferWideConst());
    if (!shared) CISFastFileItem::Unlink_ST(archive);
    m_xCodec.ClearKey_();
    return false;
  }
  m_xCodec.ClearKey_();
  if (shared)
    common->Logger(0, L"Uploaded: %S\n", full.BufferWideConst());
  else
    common->Logger(5, L"Must Upload %S\n", archiveLeaf.BufferWideConst());
  return true;
}

bool CISSyncClient::__AnnounceSharedUpload(CXStorepathStoreItem *store, const CISHashAndSize &hash) {
  if (m_pStatus->GetVersion().GetServerMinorVersion() < 4 || store == nullptr) return true;
  CXParams ask(1024, 1024);
  ask.AddTag(EParamTag(100));
  ask.AddParam(hash);
  ask.AddParam(CXStorepathStoreItem::GetKeyHash(store));
  ask.AddParam(1);
  const EParamStat status = TV_SendCommand(ask);
  if (status == EParamStat_OK) {
    const int answer = ask.IsEndOfData() ? 0 : int(ask.GetTag());
    if (answer != 101) IS_ASSERT();
    return true;
  }
  if (status != EParamStat_ConnectionLost) IS_ASSERT();
  __Rearm(ESyncStep_Hello);
  return false;
}

bool CISSyncClient::__Z_8_DownloadBackups() {
  m_nIdleStatus = 5;
  CISSyncCommon *common = GetCommon();
  bool restored = false;
  if (m_pNodes->IsDownloadQueued()) {
    CSilentActivity silent(GetRoot());
    CLBText base;
    bool shared = false;
    if (common->GetArchiveBasePath(base, EStoreType_Upload, EStorage_Client, &shared)) {
      int claimFailures = 0;
      // A stop ends the run between two files.
      while (IsConnected() && !m_bStopRequest) {
        CXPointer<CXShareNodeFile> file = m_pNodes->PickDownloadFile();
        if (!file) break;
        CXShareNodeFileLock lock(file.get());
        lock.LockCriticalSection(true);
        if (!file->IsMustRestore()) continue;
        CXShareNodeItem &wanted = file->GetRestoreItem();
        // A wanted deletion has nothing to fetch: the folder's merge removes the local file or folder.
        if (wanted.IsDeleted()) continue;
        if (wanted.IsDirectory()) {
          const CLBText full = file->GetFileNameFull();
          if (full.isEmpty()) {
            IS_ASSERT();
            continue;
          }
          __ClearFileFailure_OS();
          const bool made = CISFastFileItem::MKDir_ST(full, true) == 0;
          const int error = __LastFileFailure_OS();
          // A folder the parent does not take (read-only, no right, full) is made again later; whatever else
          // stands under its name is the merge's.
          const bool later = !made && CISFastFileItem::GetAttributes_ST(full) == CXShareNodeItem::mc_uAttribMissing;
          if (!later) wanted.ClearMustRestore();
          lock.UnLockCriticalSection();
          if (later)
            __RestoreLater(file.get(), error != 0 ? error : EIO, L"Folder cannot be made (%s)  %S  =  %S\n", CLBText(),
                           full);
          else
            __ForgetUnwritable(file.get());
          continue;
        }
        if (!wanted.IsHashCalculated()) IS_ASSERT();
        if (!lock.LockInterlock()) {
          CISSyncCommon::Tracer(L"File may be changed before restored %S\n", file->GetFileNameRel().BufferWideConst());
          IS_ASSERT();
          if (claimFailures++ < kClaimRetries) {
            lock.UnLockCriticalSection();
            Sleep(300);
            m_pNodes->AddDownloadFile(file.get());
          }
          continue;
        }
        lock.UnLockCriticalSection();
        if (Restore_(file.get(), lock)) restored = true;
      }
    }
  }
  if (restored) __Rearm(ESyncStep_SyncFiles);
  if (common->GetUseSharedServerPath()) {
    if (restored) __Rearm(ESyncStep_SyncPCNodeLibs);
    CISCrit guard(m_xMainCrit);
    if (!m_vDownloadList[0].empty() || !m_vDownloadList[1].empty()) IS_ASSERT();
    return true;
  }
  {
    CISCrit guard(m_xMainCrit);
    if (!m_vDownloadList[0].empty()) IS_ASSERT();
    m_vDownloadList[0].swap(m_vDownloadList[1]);
    m_vDownloadList[1].clear();
    m_nDownloadListStart = 0;
  }
  const bool result = __CliCB_RequestDownloadOfNextFile();
  CXDllLog::CallBackToDLL__End(GetRoot(), ECBActive(16), ESize(3));
  return result;
}

bool CISSyncClient::__CliCB_RequestDownloadOfNextFile() {
  CISSyncCommon *common = GetCommon();
  if (common->GetUseSharedServerPath()) IS_ASSERT();
  std::vector<CISSyncBUHashItem> list;
  size_t start = 0;
  {
    CISCrit guard(m_xMainCrit);
    list.swap(m_vDownloadList[0]);
    start = size_t(m_nDownloadListStart);
  }
  if (list.empty()) {
    __Rearm(ESyncStep_SyncFiles);
    __Finish(ESyncStep_DownloadBackups);
    return true;
  }
  bool result = true;
  for (size_t i = start; i < list.size(); ++i) {
    const CISSyncBUHashItem &entry = list[i];
    CXStorepathStoreItem *store = entry.m_pStore.get();
    CLBText upload, download;
    bool shared = false;
    if (!common->CreateArchiveFileNameClient(upload, store, entry.m_xHash, EStoreType_Upload, &shared) ||
        (!shared &&
         !common->CreateArchiveFileNameClient(download, store, entry.m_xHash, EStoreType_Download, &shared))) {
      IS_ASSERT();
      result = false;
      continue;
    }
    const EStoreType kinds[2] = {EStoreType_Upload, EStoreType_Download};
    const CLBText *paths[2] = {&upload, &download};
    bool existing = false;
    for (int k = 0; k < 2 && !existing; ++k) {
      if (paths[k]->isEmpty() || !CISFastFileItem::FileExist(*paths[k])) continue;
      CLBText name;
      entry.m_xHash.GetFullFileName(CXStorepathStoreItem::GetKeyHash(store), name, 0);
      common->Logger(1, "Request to download existing file (type %d):   %s\n", int(kinds[k]),
                     reinterpret_cast<const char *>(name.BufferUTF8Const()));
      existing = true;
    }
    if (existing) continue;
    if (shared) {
      IS_ASSERT();
      continue;
    }
    if (__ReceiveFile_(download, store, entry.m_xHash, false)) break;
  }
  return result;
}
