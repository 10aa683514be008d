// The client's merge of a file's recorded state, its scanned state and the version the
// server wants this node to have.
#include <chrono>
#include <string>
#include <thread>

#include "isfastfile.h"
#include "isfastfileitem.h"
#include "issynccommon.h"
#include "istime.h"
#include "misclib/tracer.h"
#include "xsettings.h"
#include "os_implementation.h"
#include "xsharenode.h"
#include "xsharenodefile.h"
#include "xsharenodefilelock.h"
#include "xsharenodeitem.h"
#include "xsyncfilter.h"
#include "xtcpstatus.h"
#include "xx.h"

namespace {

constexpr uint32_t kCopyMask = 0x39D7;
constexpr uint32_t kSlaveWantedMask = 0x19D7;
constexpr uint32_t kKeepWhenSame = 0x990;
// A collision mark belongs to a wanted version, never to a recorded one, even one taken from a wanted version.
constexpr uint32_t kLeftAtCommit =
    EnFl_MustRefresh | EnFl_RestoreRequested | EnFl_WantedItem | EnFl_MustRestore_ | EnFl_CollisionDetected;

std::string Utf8(const CLBText &t) {
  const UTF8 *s = t.BufferUTF8Const();
  return s ? reinterpret_cast<const char *>(s) : "";
}

void LogName(const char *format, const CLBText &name) { CISSyncCommon::LoggerStatic(4, format, Utf8(name).c_str()); }

void LogHashFailure(DWORD status, const CLBText &full) {
  CISSyncCommon::LoggerStatic(4, "Cannot calculate hash (status %d) for File   %s\n", int(status), Utf8(full).c_str());
}

bool SameContent(const CXShareNodeItem &a, const CXShareNodeItem &b) { return a.m_xHash == b.m_xHash; }

bool IsValidDeletion(const CXShareNodeItem &i) { return i.IsValid() && i.IsDeleted(); }

void ClearWanted(CXShareNodeItem &wanted) { wanted.Clear(true); }

// R = X with the bits a recorded copy keeps.
void FilteredCopy(CXShareNodeItem &r, const CXShareNodeItem &x) {
  const uint32_t own = r.m_uFlags & EnFl_WantedItem;
  r.CopyAll(x);
  r.m_uFlags = (x.m_uFlags & kCopyMask) | own;
}

// R = X as it stands, without the wanted mark (the recorded side never has it).
void TakeAll(CXShareNodeItem &r, const CXShareNodeItem &x, uint32_t drop = 0) {
  r.CopyAll(x);
  r.m_uFlags &= ~(uint32_t(EnFl_WantedItem) | drop);
}

int State(const CXShareNodeItem &recorded, const CXShareNodeItem &scanned, const CXShareNodeItem &wanted,
          bool wantedDeletionCounts) {
  int s = 0;
  if (recorded.IsValid() && !recorded.IsDeleted()) s += 4;
  if (scanned.IsValid()) s += 2;
  if (wanted.IsValid() && (wantedDeletionCounts || !wanted.IsDeleted())) s += 1;
  return s;
}

// The node's device as the author of a new version.
void SetAuthor(CXShareNodeFile *file, CXShareNodeItem &recorded) {
  if (recorded.m_i64ID != 0) return;
  CXShareNode *node = file->GetShareNode();
  if (node == nullptr || !node->GetNodeGuid().IsValidGuid()) {
    IS_ASSERT();
    return;
  }
  recorded.m_xChangedByGuid = node->GetNodeGuid();
}

// Moves the local file aside to "<stem>_[collision <time>].<ext>" and records that copy as
// a new file of the node. The extension is taken from the last name component only.
bool CollisionRename(CXShareNodeFile *file, const CXShareNodeItem &recorded, bool v3) {
  const CLBText rel = file->GetFileNameRel();
  const CLBText full = file->GetFileNameFull();
  if (rel.isEmpty() || full.isEmpty() || file->GetSyncPathCanonical().isEmpty()) {
    IS_ASSERT();
    return false;
  }
  const std::string relText = Utf8(rel);
  const size_t slash = relText.find_last_of("/\\");
  const size_t dot = relText.find_last_of('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = hasExt ? relText.substr(0, dot) : relText;
  const std::string ext = hasExt ? relText.substr(dot) : std::string();
  char when[64];
  ISTime::ISTimeFormat_ForFileName(when, int(sizeof(when)), ISTime::ISGetLocalSystemTime());
  const std::string newRel = stem + "_[collision " + when + "]" + ext;
  const CLBText newRelText(reinterpret_cast<const UTF8 *>(newRel.c_str()));
  CLBText newFull;
  if (!CISFastFile::JoinRelativeName(file->GetSyncPathCanonical(), newRelText, newFull)) {
    IS_ASSERT();
    return false;
  }
  if (CISFastFileItem::Rename_ST(newFull, full) != 0) {
    IS_ASSERT();
    return false;
  }
  CXShareNodeItem copy(recorded);
  copy.m_i64ID = 0;
  copy.m_i64RefersToID = 0;
  copy.m_uFlags |= EnFl_AddedByCollision | (v3 ? uint32_t(EnFl_MustSendToServer) : 0u);
  file->AddRenamedFile(newRelText, copy);
  return true;
}

// Hash stage, step 1: an unchanged file reuses the recorded hash. Size and whole-second times alike still
// hide a rewrite within the second: the file's change stamp, known on this computer since its hash was
// taken, must be the same too.
bool ReuseRecordedHash(CXShareNodeFile *file, const CXShareNodeItem &recorded, CXShareNodeItem &scanned) {
  if (recorded.IsValid() && !recorded.IsDeleted() && recorded.IsHashCalculated() &&
      recorded.IsFileAttribsSame(scanned)) {
    const CLBText full = file->GetFileNameFull();
    const __int64 stamp = full.isEmpty() ? 0 : __GetFileChangeStamp_OS(full);
    const __int64 hashed = file->GetHashedStamp();
    if (hashed != 0 && stamp != hashed) return false;
    file->SetHashedStamp(stamp);
    scanned.__SetAttribsAndHash(recorded.m_uAttrib, &recorded.m_xHash.Get());
    scanned.m_uFlags |= EnFl_HashDone;
    return true;
  }
  return false;
}

// Hashes the file into scanned; its change stamp from before the read is kept for the next scan.
bool HashWithStamp(CXShareNodeFile *file, const CLBText &full, CXShareNodeItem &scanned, CXTcpStatus *status,
                   bool quiet, DWORD *error) {
  const __int64 stamp = full.isEmpty() ? 0 : __GetFileChangeStamp_OS(full);
  CISFastFile fast;
  if (full.isEmpty() || !scanned.__HashFile(file, &full, &fast, nullptr, status, quiet, error)) return false;
  file->SetHashedStamp(stamp);
  return true;
}

// Hash stage of the rule sets that run once: false when the file could not be hashed.
bool HashOnce(CXShareNodeFile *file, const CXShareNodeItem &recorded, CXShareNodeItem &scanned, CXTcpStatus *status) {
  if (!scanned.IsValid() || scanned.IsHashCalculated() || ReuseRecordedHash(file, recorded, scanned)) return true;
  const CLBText full = file->GetFileNameFull();
  if (full.isEmpty()) return false;
  DWORD error = 0;
  if (HashWithStamp(file, full, scanned, status, false, &error)) return true;
  LogHashFailure(error, full);
  return false;
}

// Sets the commit's reporting bits of R against the recorded item.
void AdjustReportingBits(CXShareNodeItem &r, const CXShareNodeItem &recorded) {
  const bool sameContent = r.m_xHash == recorded.m_xHash && r.m_i64Size == recorded.m_i64Size;
  const bool sameDeleted = r.IsDeleted() == recorded.IsDeleted();
  const bool deleted = r.IsDeleted();
  uint32_t clear = 0, set = 0, keep = 0;
  if (sameContent && sameDeleted) {
    keep = 0xE0E0990;
  } else if (sameContent) {
    clear = deleted ? 0x6080000 : 0x8060000;
    set = deleted ? uint32_t(EnFl_V3_Deleted_MustLog) : uint32_t(EnFl_V3_UL_MustLog);
    keep = deleted ? 0x60990 : 0x80990;
  } else if (sameDeleted) {
    clear = deleted ? 0 : 0xC0E0800;
    set = deleted ? 0 : uint32_t(EnFl_V3_UL_MustLog | EnFl_MustBackup_);
    keep = deleted ? 0xE0000 : 0xE0E0000;
  } else {
    clear = deleted ? 0x60E0800 : 0xC0E0800;
    set = deleted ? uint32_t(EnFl_V3_Deleted_MustLog) : uint32_t(EnFl_V3_UL_MustLog | EnFl_MustBackup_);
  }
  r.m_uFlags = (r.m_uFlags & ~clear) | set | (recorded.m_uFlags & keep);
}

// Common end of the V2 and slave commits.
void CommitV2(CXShareNodeFile *file, CXShareNodeItem &recorded, CXShareNodeItem &r, bool changed) {
  recorded.CopyAll(r);
  recorded.m_uFlags = r.m_uFlags & kCopyMask;
  if (changed) {
    SetAuthor(file, recorded);
    recorded.SetMustSendChangesToServer(file);
  }
  if (recorded.IsMustBackup() && !recorded.IsBackupInProgress()) file->RequestBackup();
}

// R first takes the recorded presence bits when it has the recorded content; true when it differs.
bool V2Changed(CXShareNodeItem &r, const CXShareNodeItem &recorded, bool decided, bool attribsCount) {
  if (!(r.m_xHash == recorded.m_xHash && r.m_i64Size == recorded.m_i64Size)) return true;
  // A deletion keeps the content it had and must still reach the server.
  if (r.IsDeleted() != recorded.IsDeleted()) return true;
  r.m_uFlags = (r.m_uFlags & ~kKeepWhenSame) | (recorded.m_uFlags & kKeepWhenSame);
  return decided || (attribsCount && !r.IsFileAttribsSame(recorded)) || (r.m_uFlags & EnFl_MustSendToServer) != 0;
}

// Lists the new recorded state and the wanted version of a merge that met records it cannot explain.
void DumpRecords(const CXShareNodeFile *file, const CXShareNodeItem &r, const CXShareNodeItem &wanted) {
  const char marker = file != nullptr && file->IsServer() ? '~' : '-';
  r.Dump("new", marker);
  wanted.Dump("wanted", marker);
}

// The local file is the recorded version: one never sent waits for its requested backup, one ahead
// of what the wanted version refers to is a fault, and any other gives way to the wanted version.
void FollowRecordedVersion(CXShareNodeFile *file, const CXShareNodeItem &recorded, const CXShareNodeItem &wanted,
                           bool &decided, bool &result) {
  if (recorded.m_i64ID == 0) {
    if ((recorded.m_uFlags & EnFl_MustBackup_) == 0)
      decided = true;
    else if ((recorded.m_uFlags & EnFl_BackupRequested) != 0)
      result = file->RequestBackup();
  } else if (recorded.m_i64ID > wanted.m_i64RefersToID) {
    IS_ASSERT();
    DumpRecords(file, recorded, wanted);  // the new state is still the recorded one here
    decided = true;
  } else {
    result = file->RequestRestore();
  }
}
}  // namespace

bool CXShareNodeFile::MergeOneFile(const CLBText &relName, CXShareNodeItem &scanned, int scanSequence, ESyncType type,
                                   CXTcpStatus *status) {
  if (IsServer()) {
    IS_ASSERT();
    return false;
  }
  if (relName.isEmpty()) IS_ASSERT();
  return CXShareNodeItem::MergeFile(this, m_xBackupItem, scanned, scanSequence, m_xRestoreItem, type, status);
}

bool CXShareNodeItem::MergeFile(CXShareNodeFile *file, CXShareNodeItem &recorded, CXShareNodeItem &scanned,
                                int scanSequence, CXShareNodeItem &wanted, ESyncType type, CXTcpStatus *status) {
  CXX *root = file->GetShareNode() != nullptr ? file->GetShareNode()->GetRoot() : nullptr;
  if (root != nullptr && root->GetSettings() != nullptr && root->GetSettings()->GetOverrideAsSlave() != 0)
    return __MergeFile_Slave(file, recorded, scanned, wanted);
  const bool master = file->IsMaster();
  const bool slave = file->IsSlave();
  switch (int(type)) {
    case ESyncType_NewChanged:
      return __MergeFile_FullNew(file, recorded, scanned, scanSequence, wanted, type, status, false);
    case ESyncType_Full: return __MergeFile_FullNew(file, recorded, scanned, scanSequence, wanted, type, status, true);
    case ESyncType_Broadcast:
      if (slave && !master) return __MergeFile_Slave(file, recorded, scanned, wanted);
      if (master && !slave)
        return __MergeFile_FullNew(file, recorded, scanned, scanSequence, wanted, type, status, true);
      IS_ASSERT();
      return false;
    case ESyncType_Backup:
      if (master) return __MergeFile_FullNew(file, recorded, scanned, scanSequence, wanted, type, status, true);
      if (slave) {
        __MergeFile_RestoreNode(file, recorded, scanned, scanSequence, wanted, status);
        return false;
      }
      IS_ASSERT();
      return false;
    default: IS_ASSERT(); return __MergeFile_FullNew(file, recorded, scanned, scanSequence, wanted, type, status, true);
  }
}

bool CXShareNodeItem::__MergeFile_FullNew(CXShareNodeFile *file, CXShareNodeItem &recorded, CXShareNodeItem &scanned,
                                          int scanSequence, CXShareNodeItem &wanted, ESyncType type,
                                          CXTcpStatus *status, bool full) {
  if (status == nullptr) {
    IS_ASSERT();
    return false;
  }
  CXShareNode *node = file->GetShareNode();
  if (node != nullptr && node->IsServerV3())
    return __V3__MergeFile_FullNew(file, recorded, scanned, scanSequence, wanted, type, status, full);
  return __V2__MergeFile_FullNew(file, recorded, scanned, wanted, status, full);
}

namespace {

enum class EHash { Ready, Retry, Disconnected, Failed, Commit };

// Re-read and hash stage of the rule sets that run under the file's lock. Leaves the
// critical section held on return.
EHash HashUnderLock(CXShareNodeFile *file, CXShareNodeFileLock &lock, CXShareNodeItem &recorded,
                    CXShareNodeItem &scanned, int &scanSequence, CXShareNodeItem &wanted, CXTcpStatus *status,
                    bool v3) {
  // A share stopped meanwhile has cleared its folder: its files have no full name, and the merge ends as for a
  // lost connection, leaving the records as they are.
  if (file->GetSyncPathCanonical().isEmpty()) return EHash::Disconnected;
  if (file->GetUpdateSequence() > scanSequence) {
    const CLBText full = file->GetFileNameFull();
    CISFastFileItem find;
    const UTF8 *hit = full.isEmpty() ? nullptr : find.FindFirstUTF8(full.BufferUTF8Const(), false);
    if (hit == nullptr && !full.isEmpty()) hit = find.FindFirstUTF8(full.BufferUTF8Const(), true);
    scanned.Clear(false);
    if (hit != nullptr) {
      const __WIN32_FIND_DATAW &data = find.GetFindData();
      CXSyncFilter *filter = file->GetShareNode() != nullptr ? file->GetShareNode()->GetSyncFilter() : nullptr;
      if (filter == nullptr || filter->IsIncluded_Log(file->GetSyncPathCanonical(), file->GetFileNameRel(),
                                                      data.dwFileAttributes, find.GetFoundSize()))
        scanned.SetScannedInfo_(file, data, nullptr, nullptr, nullptr, status);
    }
  }
  if (!scanned.IsValid() || scanned.IsHashCalculated() || ReuseRecordedHash(file, recorded, scanned))
    return EHash::Ready;
  const CLBText full = file->GetFileNameFull();
  scanSequence = file->GetUpdateSequence();
  if (!lock.LockInterlock()) {
    lock.UnLockCriticalSection();
    LogName("File is processed by other thread   %s\n", full);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return EHash::Retry;
  }
  lock.UnLockCriticalSection();
  const bool quiet = v3 && recorded.IsValid() && (recorded.m_uFlags & EnFl_HashFailed) != 0;
  DWORD error = 0;
  const bool hashed = HashWithStamp(file, full, scanned, status, quiet, &error);
  lock.LockCriticalSection(true);
  if (status != nullptr && !status->IsConnected()) return EHash::Disconnected;
  if (hashed) {
    if ((recorded.m_uFlags & EnFl_HashFailed) != 0 && IsValidDeletion(wanted)) {
      recorded.m_i64ID = wanted.m_i64ID;
      recorded.m_i64RefersToID = wanted.m_i64RefersToID;
    }
    return EHash::Retry;
  }
  if (v3 && (scanned.m_uFlags & EnFl_HashFailed) != 0) {
    if (file->GetShareNode() != nullptr) file->GetShareNode()->SetHashFailed();
    return EHash::Commit;
  }
  // Gone since the scan found it (removed or moved away meanwhile): merged as a scan would find it now, so that
  // no version without a hash is recorded.
  CISFastFileItem find;
  if (v3 && !full.isEmpty() && find.FindFirstUTF8(full.BufferUTF8Const(), false) == nullptr &&
      find.FindFirstUTF8(full.BufferUTF8Const(), true) == nullptr) {
    scanned.Clear(false);
    return EHash::Ready;
  }
  LogHashFailure(error, full);
  return EHash::Failed;
}

// The records of one merge and what its decision made of them.
struct CMerge {
  CMerge(CXShareNodeFile *f, CXShareNodeItem &rec, CXShareNodeItem &scan, CXShareNodeItem &want, bool isFull)
      : file(f), recorded(rec), scanned(scan), wanted(want), r(rec), full(isFull) {}
  CXShareNodeFile *file;
  CXShareNodeItem &recorded;
  CXShareNodeItem &scanned;
  CXShareNodeItem &wanted;
  CXShareNodeItem r;  // the new recorded state
  bool full;
  bool decided = false;  // the decision counts R as changed
  bool result = false;   // a request of the decision was queued
};

// A file that cannot be hashed is recorded as found, under the version it had or the deletion wanted.
void TakeHashFailure(CMerge &m) {
  TakeAll(m.r, m.scanned);
  const CXShareNodeItem &ids = IsValidDeletion(m.wanted) ? m.wanted : m.recorded;
  m.r.m_i64ID = ids.m_i64ID;
  m.r.m_i64RefersToID = ids.m_i64RefersToID;
}

// A backup master never restores: the wanted version only tells what the server holds already.
// True when that decided the merge.
bool PrepareBackupMaster(CMerge &m) {
  if (m.scanned.IsValid() && m.wanted.IsValid() && !m.wanted.IsDeleted() && SameContent(m.scanned, m.wanted)) {
    TakeAll(m.r, m.wanted, EnFl_CollisionDetected);
    ClearWanted(m.wanted);
    return true;
  }
  if (!m.scanned.IsValid()) {
    if (m.recorded.IsValid()) {
      if (m.recorded.IsDeleted() == m.wanted.IsDeleted() && (SameContent(m.recorded, m.wanted) || m.wanted.IsDeleted()))
        ClearWanted(m.wanted);
    } else if (m.wanted.IsDeleted()) {
      ClearWanted(m.wanted);
    }
  }
  if (m.wanted.IsValid()) {
    IS_ASSERT();
    DumpRecords(m.file, m.r, m.wanted);
  }
  return false;
}

// V3, state 4: the recorded file is gone from the folder.
void DecideV3Gone(CMerge &m) {
  if ((m.recorded.m_uFlags & EnFl_AddedByCollision) != 0) {
    IS_ASSERT();
    DumpRecords(m.file, m.r, m.wanted);
    return;
  }
  LogName("Del File   %s\n", m.file->GetFileNameRel());
  if (m.full) {
    m.r.m_uFlags |= EnFl_FileIsDeleted;
    m.r.__SetNextID(m.recorded);
  } else {
    IS_ASSERT();
    m.r.m_uFlags = (m.r.m_uFlags | EnFl_V3_UL_MustLog) &
                   ~uint32_t(EnFl_V3_UL_Logged | EnFl_V3_DL_Logged | EnFl_V3_Deleted_MustLog);
  }
}

// V3, state 6: the recorded file is found and nothing is wanted.
void DecideV3Found(CMerge &m) {
  const CLBText rel = m.file->GetFileNameRel();
  if (!m.recorded.IsHashCalculated()) {
    LogName("Was previously locked on client???   %s\n", rel);
    m.r.CopyFileInfo_(m.scanned);
    m.r.__SetNextID(m.recorded);
  } else if (!SameContent(m.scanned, m.recorded)) {
    LogName("File changed   %s\n", rel);
    m.r.CopyFileInfo_(m.scanned);
    m.r.__SetNextID(m.recorded);
  } else if (!m.scanned.IsFileAttribsSame(m.recorded)) {
    m.r.m_uAttrib = m.scanned.m_uAttrib;
    m.r.m_i64Created = m.scanned.m_i64Created;
    m.r.m_i64Modified = m.scanned.m_i64Modified;
  }
}

// The share's number of the recorded version when the wanted version is that version itself, sent back only
// to tell what the server holds of it: the number given to the content of a record that has not taken one yet,
// or the recorded number. 0 when the wanted version is another.
int64_t ShareNumberOf(const CXShareNodeItem &recorded, const CXShareNodeItem &wanted) {
  if (!wanted.IsValid() || wanted.IsDeleted() || !SameContent(wanted, recorded)) return 0;
  if (recorded.m_i64ID != 0 && recorded.m_i64ID != wanted.m_i64ID) return 0;
  return wanted.m_i64ID;
}

// V3, state 7: recorded, found and wanted.
void DecideV3All(CMerge &m) {
  CXShareNodeItem &recorded = m.recorded, &scanned = m.scanned, &wanted = m.wanted, &r = m.r;
  // A wanted deletion removes only the recorded, numbered version the folder still holds unchanged: a file
  // written since under that name is a newer change and stays.
  if (m.full && wanted.IsDeleted() && recorded.m_i64ID != 0 && recorded.m_i64ID < wanted.m_i64ID &&
      recorded.IsHashCalculated() && SameContent(scanned, recorded)) {
    // A directory that still holds files is removed by the node's walk once they are gone.
    if (recorded.IsDirectory() ? m.file->DeleteThisFile(true, true)
                               : CISFastFileItem::Unlink_ST(m.file->GetFileNameFull()) == 0) {
      TakeAll(r, wanted);
      ClearWanted(wanted);
    }
  } else if (!wanted.IsDeleted() && SameContent(scanned, wanted)) {
    TakeAll(r, wanted, EnFl_CollisionDetected);
    ClearWanted(wanted);
  } else if (!recorded.IsHashCalculated()) {
    LogName("Was previously locked on client???   %s\n", m.file->GetFileNameRel());
    TakeAll(r, scanned);
    r.__SetNextID(recorded);
  } else if (!SameContent(scanned, recorded)) {
    const int64_t numbered = ShareNumberOf(recorded, wanted);
    ClearWanted(wanted);
    TakeAll(r, scanned);
    r.__SetNextID(recorded);
    // The change follows the share's version of the recorded content: without that base the server takes it
    // for a change made beside that version, and the two collide.
    if (numbered != 0) r.m_i64RefersToID = numbered;
  } else if (recorded.m_i64ID == 0 && (wanted.m_uFlags & EnFl_CollisionDetected) != 0) {
    // A local file that could not be moved aside keeps the collision: it is tried again next time.
    if (CollisionRename(m.file, recorded, true)) {
      wanted.m_uFlags &= ~uint32_t(EnFl_CollisionDetected);
      TakeAll(r, wanted);
      r.m_uFlags |= EnFl_FileIsDeleted;
      r.m_i64ID = wanted.m_i64ID - 1;
    }
  } else {
    FollowRecordedVersion(m.file, recorded, wanted, m.decided, m.result);
  }
}

void DecideV3(CMerge &m, int state) {
  CXShareNodeItem &recorded = m.recorded, &scanned = m.scanned, &wanted = m.wanted, &r = m.r;
  switch (state) {
    case 0:
      // A deletion, or a file seen for the first time that was gone before its hash: nothing to record.
      break;
    case 1:
      if (!wanted.IsDeleted()) {
        m.result = m.file->RequestRestore();
      } else {
        TakeAll(r, wanted);
        ClearWanted(wanted);
      }
      break;
    case 2:
      TakeAll(r, scanned);
      r.__SetNextID(recorded);
      break;
    case 3:
      if (wanted.IsDeleted() && SameContent(wanted, recorded)) {
        TakeAll(r, scanned);
        r.__SetNextID(recorded);
      } else if (!wanted.IsDeleted() && SameContent(scanned, wanted)) {
        TakeAll(r, wanted);
        ClearWanted(wanted);
      } else {
        // Other content, or a deletion (which keeps the hash of what it removed) of a file the folder still
        // holds: the file is recorded as found and waits for the server's word.
        TakeAll(r, scanned);
        r.__SetNextID(recorded);
        r.m_uFlags |= EnFl_V3_WaitForServer;
      }
      break;
    case 4: DecideV3Gone(m); break;
    case 5:
      if (wanted.IsDeleted()) {
        TakeAll(r, wanted, EnFl_CollisionDetected);
        ClearWanted(wanted);
      } else if (const int64_t numbered = ShareNumberOf(recorded, wanted); numbered != 0 && m.full) {
        // The file was deleted while the share sent its recorded version back, or before the share's number for it
        // came back: the deletion follows that number instead of the version being fetched again.
        ClearWanted(wanted);
        DecideV3Gone(m);
        r.m_i64RefersToID = numbered;
      } else {
        m.result = m.file->RequestRestore();
      }
      break;
    case 6: DecideV3Found(m); break;
    case 7: DecideV3All(m); break;
    default: break;
  }
}

// Writes R back; false (nothing written) when the connection dropped.
bool CommitV3(CMerge &m, CXTcpStatus *status) {
  if (!status->IsConnected()) return false;
  CXShareNodeItem &recorded = m.recorded, &r = m.r;
  AdjustReportingBits(r, recorded);
  bool changed = !r.__V3__IsEqual(recorded, 0) || m.decided;
  if (!changed) changed = (r.m_uFlags & (EnFl_MustSendToServer | EnFl_BackupReset)) != 0;
  r.m_uFlags &= ~kLeftAtCommit;
  recorded.CopyAll(r);
  if (changed) {
    SetAuthor(m.file, recorded);
    recorded.SetMustSendChangesToServer(m.file);
  }
  if ((recorded.m_uFlags & 0x1C1u) == (EnFl_ValidEntry | EnFl_FileExistValid)) recorded.m_uFlags |= EnFl_MustBackup_;
  if (recorded.IsMustBackup() && recorded.IsHashCalculated() && !recorded.IsBackupInProgress() &&
      !m.file->TestMustSendChangesToServer())
    m.file->RequestBackup();
  return true;
}

// V2, state 6: the recorded file is found and nothing is wanted but maybe a deletion.
void DecideV2Found(CMerge &m) {
  CXShareNodeItem &recorded = m.recorded, &scanned = m.scanned, &wanted = m.wanted, &r = m.r;
  if (!recorded.IsHashCalculated()) {
    LogName("Was previously locked on client???   %s\n", m.file->GetFileNameRel());
    r.CopyFileInfo_(scanned);
  } else if (m.full && wanted.IsValid() && wanted.IsDeleted() && scanned.m_i64ID < wanted.m_i64ID) {
    if (CISFastFileItem::Unlink_ST(m.file->GetFileNameFull()) == 0) {
      r.CopyAll(wanted);
      r.m_uFlags = (wanted.m_uFlags & 0x3857) | EnFl_MustSendToServer;
    }
  } else if (!SameContent(scanned, recorded)) {
    LogName("File changed   %s\n", m.file->GetFileNameRel());
    r.CopyFileInfo_(scanned);
    r.__SetNextID(recorded);
  }
}

void DecideV2(CMerge &m);

// V2, state 7: recorded, found and wanted.
void DecideV2All(CMerge &m) {
  CXShareNodeItem &recorded = m.recorded, &scanned = m.scanned, &wanted = m.wanted, &r = m.r;
  if (SameContent(scanned, wanted)) {
    FilteredCopy(r, wanted);
    r.m_uFlags |= EnFl_MustSendToServer;
  } else if (!recorded.IsHashCalculated()) {
    LogName("Was previously locked on client???   %s\n", m.file->GetFileNameRel());
    r.CopyFileInfo_(scanned);
    ClearWanted(wanted);
    r.__SetNextID(recorded);
  } else if (SameContent(recorded, wanted)) {
    // Nothing new is wanted: decided again without the wanted version.
    ClearWanted(wanted);
    DecideV2(m);
  } else if (!SameContent(scanned, recorded)) {
    ClearWanted(wanted);
    r.CopyFileInfo_(scanned);
    r.__SetNextID(recorded);
  } else if (recorded.m_i64ID == 0 && (wanted.m_uFlags & EnFl_CollisionDetected) != 0) {
    if (CollisionRename(m.file, recorded, false)) {
      wanted.m_uFlags &= ~uint32_t(EnFl_CollisionDetected);
      r.m_uFlags = (r.m_uFlags | EnFl_FileIsDeleted) & ~uint32_t(EnFl_MustBackup_ | EnFl_BackupRequested);
      m.file->RequestRestore();
    }
  } else {
    FollowRecordedVersion(m.file, recorded, wanted, m.decided, m.result);
  }
}

void DecideV2(CMerge &m) {
  CXShareNodeItem &recorded = m.recorded, &scanned = m.scanned, &wanted = m.wanted, &r = m.r;
  const CLBText rel = m.file->GetFileNameRel();
  switch (State(recorded, scanned, wanted, false)) {
    case 0:
      if (!IsValidDeletion(recorded)) {
        IS_ASSERT();
        DumpRecords(m.file, m.r, m.wanted);
      }
      break;
    case 1:
    case 5: m.result = m.file->RequestRestore(); break;
    case 2:
      if (!m.full && recorded.IsValid() && recorded.IsDeleted() && SameContent(recorded, scanned)) {
        LogName("Same file restored (was deleted)   %s\n", rel);
        r.m_uFlags &= ~uint32_t(EnFl_FileIsDeleted);
        m.decided = true;
      } else {
        FilteredCopy(r, scanned);
        r.__SetNextID(recorded);
      }
      break;
    case 3:
      FilteredCopy(r, SameContent(scanned, wanted) ? wanted : scanned);
      ClearWanted(wanted);
      r.__SetNextID(recorded);
      break;
    case 4:
      if ((recorded.m_uFlags & EnFl_AddedByCollision) != 0) break;
      LogName("Del File   %s\n", rel);
      r.m_uFlags |= EnFl_FileIsDeleted;
      if (m.full) r.__SetNextID(recorded);
      break;
    case 6: DecideV2Found(m); break;
    case 7: DecideV2All(m); break;
    default: break;
  }
}

}  // namespace

bool CXShareNodeItem::__V3__MergeFile_FullNew(CXShareNodeFile *file, CXShareNodeItem &recorded,
                                              CXShareNodeItem &scanned, int scanSequence, CXShareNodeItem &wanted,
                                              ESyncType type, CXTcpStatus *status, bool full) {
  for (;;) {
    CXShareNodeFileLock lock(file);
    lock.LockCriticalSection(true);
    const EHash hash = HashUnderLock(file, lock, recorded, scanned, scanSequence, wanted, status, true);
    if (hash == EHash::Retry) continue;
    if (hash == EHash::Disconnected) return false;
    CMerge m(file, recorded, scanned, wanted, full);
    if (hash == EHash::Commit) {
      TakeHashFailure(m);
    } else if (type != ESyncType_Backup || !PrepareBackupMaster(m)) {
      int state = State(recorded, scanned, wanted, true);
      if (type == ESyncType_Backup) state &= ~1;
      DecideV3(m, state);
      if (scanned.IsValid() && !scanned.IsHashCalculated()) {
        IS_ASSERT();
        DumpRecords(file, m.r, wanted);
      }
    }
    if (!CommitV3(m, status)) return false;
    return m.result;
  }
}

bool CXShareNodeItem::__V2__MergeFile_FullNew(CXShareNodeFile *file, CXShareNodeItem &recorded,
                                              CXShareNodeItem &scanned, CXShareNodeItem &wanted, CXTcpStatus *status,
                                              bool full) {
  CMerge m(file, recorded, scanned, wanted, full);
  if (HashOnce(file, recorded, scanned, status)) {
    if (status != nullptr && !status->IsConnected()) return false;
    DecideV2(m);
  }
  if (status != nullptr && !status->IsConnected()) return false;
  CommitV2(file, recorded, m.r, V2Changed(m.r, recorded, m.decided, true));
  return m.result;
}

bool CXShareNodeItem::__MergeFile_Slave(CXShareNodeFile *file, CXShareNodeItem &recorded, CXShareNodeItem &scanned,
                                        CXShareNodeItem &wanted) {
  CXShareNodeItem r(recorded);
  bool result = false;
  // The wanted item becomes the recorded version, to be fetched again.
  auto wantRecorded = [&]() {
    wanted.CopyAll(recorded);
    wanted.m_uFlags = (recorded.m_uFlags & kSlaveWantedMask) | EnFl_WantedItem | EnFl_MustRestore_;
  };
  auto dropLocal = [&]() {
    if (file->DeleteThisFile_Slave(scanned.IsDirectory(), true)) scanned.Clear(false);
  };
  // Hashing stops only when the node's connection drops; the slave commits regardless.
  CXTcpStatus *status = file->GetShareNode() != nullptr ? file->GetShareNode()->GetConnectionStatus() : nullptr;
  if (HashOnce(file, recorded, scanned, status)) {
    const CLBText rel = file->GetFileNameRel();
    switch (State(recorded, scanned, wanted, false)) {
      case 0: break;
      case 1: result = file->RequestRestore(); break;
      case 2: dropLocal(); break;
      case 3:
        if (SameContent(scanned, wanted)) {
          FilteredCopy(r, wanted);
          ClearWanted(wanted);
          r.__SetNextID(recorded);
        } else {
          dropLocal();
          result = file->RequestRestore();
        }
        break;
      case 4:
        wantRecorded();
        result = file->RequestRestore();
        break;
      case 5:
        wanted.ResetBackupRequest(file);
        result = file->RequestRestore();
        break;
      case 6:
        if (!recorded.IsHashCalculated()) {
          LogName("Was previously locked on client???   %s\n", rel);
          r.CopyFileInfo_(scanned);
        } else if (IsValidDeletion(wanted)) {
          if (CISFastFileItem::Unlink_ST(file->GetFileNameFull()) == 0) FilteredCopy(r, wanted);
        } else if (!SameContent(scanned, recorded)) {
          wantRecorded();
          dropLocal();
          result = file->RequestRestore();
        }
        break;
      case 7:
        if (SameContent(scanned, wanted)) {
          FilteredCopy(r, wanted);
        } else if (!recorded.IsHashCalculated()) {
          LogName("Was previously locked on client???   %s\n", rel);
          r.CopyFileInfo_(scanned);
          ClearWanted(wanted);
          r.__SetNextID(recorded);
        } else if (!SameContent(scanned, recorded)) {
          wantRecorded();
          dropLocal();
          result = file->RequestRestore();
        } else {
          if (recorded.m_i64ID > wanted.m_i64RefersToID)
            CISSyncCommon::LoggerStatic(4, "Prev ID = %lld, Wanted ID = %lld, Wanted Ref = %lld     %s\n",
                                        (long long)recorded.m_i64ID, (long long)wanted.m_i64ID,
                                        (long long)wanted.m_i64RefersToID, Utf8(rel).c_str());
          result = file->RequestRestore();
        }
        break;
      default: break;
    }
  }
  const bool changed = V2Changed(r, recorded, false, true);
  if (changed && !r.IsValid()) IS_ASSERT();
  CommitV2(file, recorded, r, changed);
  return result;
}

void CXShareNodeItem::__MergeFile_RestoreNode(CXShareNodeFile *file, CXShareNodeItem &recorded,
                                              CXShareNodeItem &scanned, int scanSequence, CXShareNodeItem &wanted,
                                              CXTcpStatus *status) {
  for (;;) {
    CXShareNodeFileLock lock(file);
    lock.LockCriticalSection(true);
    const EHash hash = HashUnderLock(file, lock, recorded, scanned, scanSequence, wanted, status, false);
    if (hash == EHash::Retry) continue;
    if (hash != EHash::Ready) return;
    switch (State(recorded, scanned, wanted, true)) {
      case 1:
      case 5:
        if (!wanted.IsDeleted()) file->RequestRestore();
        break;
      case 3:
        if (wanted.IsDeleted()) break;
        if (SameContent(scanned, wanted))
          ClearWanted(wanted);
        else
          file->RequestRestore();
        break;
      case 6:
        if (!recorded.IsHashCalculated())
          LogName("Was previously locked on client???   %s\n", file->GetFileNameRel());
        else if (!SameContent(scanned, recorded))
          file->RequestRestore();
        break;
      case 7:
        if (!wanted.IsDeleted() && !SameContent(scanned, wanted)) file->RequestRestore();
        break;
      default: break;
    }
    return;
  }
}
