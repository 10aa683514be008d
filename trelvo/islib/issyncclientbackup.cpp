// Restoring node files from the archive folders of the client store.
#include <cstring>
#include <string>

#include "defines.h"
#include "iscrit.h"
#include "isfastfileitem.h"
#include "issyncbuhashitem.h"
#include "issyncclient.h"
#include "issynccommon.h"
#include "issyncwatcherthread.h"
#include "os_implementation.h"
#include "xaeskeystoreitem.h"
#include "xencfile.h"
#include "xsettings.h"
#include "xsharenode.h"
#include "xsharenodefile.h"
#include "xsharenodefilelock.h"
#include "xstorepathstore.h"
#include "xtcpstatus.h"
#include "xx.h"

namespace {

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

// Watcher ignoring of the paths a restore writes, ended with the scope.
class CIgnoredPaths {
 public:
  void Add(const CLBText &path) {
    CISSyncWatcherIgnoreFile::SetFile(path, true);
    m_vPaths.push_back(path);
  }
  ~CIgnoredPaths() {
    for (const CLBText &p : m_vPaths) CISSyncWatcherIgnoreFile::SetFile(p, false);
  }

 private:
  std::vector<CLBText> m_vPaths;
};

}  // namespace

bool CISSyncClient::Restore_(CXShareNodeFile *file, CXShareNodeFileLock &lock) {
  if (!IsConnected()) return false;
  if (file == nullptr || file->IsBackupNode() || !lock.IsInterLocked()) {
    IS_ASSERT();
    return false;
  }
  lock.UnLockCriticalSection();
  CISSyncCommon *common = GetCommon();
  const CLBText full = file->GetFileNameFull();
  if (full.isEmpty()) {
    IS_ASSERT();
    Sleep(20);
    return false;
  }
  CXAESKeyStoreItem *key = file->GetKeyStoreItem(true);
  if (!CXAESKeyStoreItem::IsKeyValid(key)) {
    common->Logger(0, L"Download: %S, failed to get keystore info, retrying\n", full.BufferWideConst());
    Sleep(20);
    return false;
  }
  CXStorepathStoreItem *store = file->GetPathstoreItem();
  const CISHashAndSize hash = file->GetHash(false);
  const CXShareNodeItem wanted = file->GetRestoreItem();
  if (!wanted.IsMustRestore()) IS_ASSERT();
  m_i64LastUploadDownloadTime = m_i64PassTime;
  if (!CXStorepathStoreItem::IsKeyhashAndGuidValid(store)) IS_ASSERT();
  int64_t created = wanted.m_i64Created, modified = wanted.m_i64Modified;

  const auto done = [&] {
    lock.LockCriticalSection(true);
    file->GetRestoreItem().ClearMustRestore();
    lock.SetNextUpdaterSequence();
    lock.UnLockCriticalSection();
    return true;
  };

  if (hash == CISHashAndSize::ms_xZeroSizedHash) {
    lock.LockCriticalSection(false);
    if (lock.IsUpdateSequenceChangedByOther()) {
      IS_ASSERT();
      lock.UnLockCriticalSection();
      return false;
    }
    {
      CIgnoredPaths ignored;
      ignored.Add(full);
      CISFastFile::CreateEmptyFile(full);
      CXEncFile::SetFileTime(full, &created, nullptr, &modified);
      CXEncFile::SetAttributes(full, int(wanted.m_uAttrib));
      lock.UnLockCriticalSection();
      common->Logger(5, L"Download succeeded %S  =  %S\n", L"", full.BufferWideConst());
      common->Logger(4, L"Download: %S\n", full.BufferWideConst());
    }
    return done();
  }

  // The archive copy: the download folder first, then the upload folder.
  CLBText archive, downloadPath;
  bool shared = false, found = false;
  for (EStoreType kind : {EStoreType_Download, EStoreType_Upload}) {
    CLBText path;
    bool inShared = false;
    if (!common->CreateArchiveFileNameClient(path, store, hash, kind, &inShared) || path.isEmpty()) {
      IS_ASSERT();
      return false;
    }
    if (kind == EStoreType_Download) {
      shared = inShared;
      downloadPath = path;
    }
    if (CISFastFileItem::FileExist(path)) {
      archive = path;
      found = true;
      break;
    }
    if (shared) break;
  }

  if (!found) {
    if (shared) {
      file->ResetRestoreRequest(true);
      if (m_pStatus->GetVersion().GetServerMinorVersion() <= 3) m_i64RescanDue = m_i64PassTime + 50000000LL;
      return false;
    }
    {
      CISCrit guard(m_xMainCrit);
      CISSyncBUHashItem::AddConditional(m_vDownloadList[1], hash, store);
    }
    // Into the download folder, where the request walk puts its downloads too.
    if (IsConnected()) __ReceiveFile_(downloadPath, store, hash, false);
    return false;
  }

  CLBText temporary(full);
  temporary += CLBText(".$$$");
  const CLBText archiveLeaf = LeafOf(archive);
  bool moved = false;
  {
    CIgnoredPaths ignored;
    ignored.Add(full);
    ignored.Add(temporary);
    CXEncFile &codec = m_xCodec;
    codec.SetKey_(key);
    if (!codec.DecryptFile(temporary, archive)) {
      codec.ClearKey_();
      common->Logger(1, L"File decryption failed (err %d - %d)  %S  =  %S\n", int(codec.GetFileStat()),
                     int(::GetLastError()), archiveLeaf.BufferWideConst(), full.BufferWideConst());
      IS_ASSERT();
      return false;
    }
    CXEncFile::SetFileTime(temporary, &created, nullptr, &modified);
    CXEncFile::SetAttributes(temporary, int(wanted.m_uAttrib));
    codec.ClearKey_();
    lock.LockCriticalSection(false);

    // A local change made since the last scan is the user's: it stays and the restore waits.
    bool conflict = false;
    if (!OverrideAsSlave(GetRoot())) {
      conflict = lock.IsUpdateSequenceChangedByOther();
      CISFastFileItem find;
      if (!conflict && find.FindFirstUTF8(full.BufferUTF8Const(), false) != nullptr) {
        const CXShareNodeItem &recorded = file->GetBackupItem();
        CXShareNodeItem onDisk;
        onDisk.SetScannedInfo_(nullptr, find.GetFindData(), nullptr, nullptr, nullptr, nullptr);
        conflict = !recorded.IsValid() || recorded.IsDeleted() || recorded.m_i64Size != onDisk.m_i64Size;
      }
    }
    if (conflict) {
      IS_ASSERT();
      lock.SetNextUpdaterSequence();
      CISFastFileItem::Unlink_ST(temporary);
      lock.UnLockCriticalSection();
      common->Logger(1, L"File changed locally during decryption   %S  =  %S\n", archiveLeaf.BufferWideConst(),
                     full.BufferWideConst());
      return false;
    }

    // One rename replaces the old file, so the name never stands empty.
    moved = CISFastFileItem::Rename_ST(full, temporary) == 0;
    if (moved) {
      CISFastFileItem find;
      if (find.FindFirstUTF8(full.BufferUTF8Const(), false) != nullptr)
        file->GetBackupItem().SetScannedInfo_(file, find.GetFindData(), nullptr, nullptr, &hash, nullptr);
      else
        IS_ASSERT();
    } else {
      CISFastFileItem::Unlink_ST(temporary);
      m_i64RescanDue = m_i64PassTime + 20000000LL;
    }
    lock.UnLockInterlock();
    lock.SetNextUpdaterSequence();
    lock.UnLockCriticalSection();
    common->Logger(5, L"Download succeeded %S  =  %S\n", archiveLeaf.BufferWideConst(), full.BufferWideConst());
    common->Logger(4, L"Download: %S\n", full.BufferWideConst());
  }
  if (!shared) {
    if (moved) CISFastFileItem::Unlink_ST(archive);
  } else {
    common->Logger(0, L"Downloaded: %S\n", full.BufferWideConst());
  }
  return done();
}

std::vector<CISSyncBUHashItem> CISSyncClient::GetCollectingDownloads() {
  CISCrit guard(m_xMainCrit);
  return m_vDownloadList[1];
}
