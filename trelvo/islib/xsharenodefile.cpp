/*
 * Keeps the state of one path of a share node as two records, the version last scanned and the
 * version it should have, and carries that state between list messages, transfer queues and the
 * disk. StructFromBlob takes records in, RequestBackup and RequestRestore start transfers, and
 * BlobFromStruct writes out what is still owed, clearing pending flags as it goes. The list and
 * transfer methods work on the records under the file's lock. A process-wide waiting list, under a
 * lock of its own, holds files until their content reaches the server's store; FileHasBeenUploaded
 * then takes them off and lets the clients be told.
 */
#include "xsharenodefile.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <cerrno>

#include "isfastfile.h"
#include "isfastfileitem.h"
#include "isref.h"
#include "issynccommon.h"
#include "misclib/tracer.h"
#include "xgpc.h"
#include "xsettings.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsharenodecallbacks.h"
#include "xsharenodefilelock.h"
#include "xstorepathstore.h"
#include "xx.h"

namespace {

// A text without a buffer becomes an empty string, because a std::string must not be built from a
// null pointer.
std::string Utf8(const CLBText &t) {
  const UTF8 *s = t.BufferUTF8Const();
  return s ? reinterpret_cast<const char *>(s) : "";
}

CISSyncCommon *Common(const CXShareNode *node) { return node != nullptr ? node->GetCommon() : nullptr; }

// Falls back to the static logger when the file has no node or the node has no common object, so a
// message from a released file is still written.
void NodeLog(const CXShareNode *node, int level, const char *format, int code, const std::string &text) {
  if (CISSyncCommon *c = Common(node))
    c->Logger(level, format, code, text.c_str());
  else
    CISSyncCommon::LoggerStatic(level, format, code, text.c_str());
}

}  // namespace

// The waiting list: each file once, in the order the files came, found by the content hash its restore record
// holds (whether that record is valid and hashed is asked as the content arrives). Under CISRef::ms_xCrit.
class CXShareNodeFile::CWaitingList {
 public:
  // False when the file is on the list already.
  bool Add(const CXPointer<CXShareNodeFile> &file) {
    CXShareNodeFile *f = file.get();
    // One lookup both tests for the file and makes its entry, so a file that is already waiting
    // keeps its old place in the order.
    auto [it, added] = m_mFiles.try_emplace(f);
    if (!added) return false;
    if (m_mFiles.size() > m_nCapacity) m_nCapacity += size_t(CXShareNodeFile::mc_nWaitingGrowth);
    CEntry &e = it->second;
    e.m_pFile = file;
    e.m_uOrder = m_uNext++;
    e.m_xKey = f->m_xRestoreItem.m_xHash.Get();
    __Place(e, f);
    // Once this is set, __ContentChanged passes changes of the restore hash on to Rekey. It
    // mirrors membership of the list, so Remove has to reset it.
    f->m_bWaiting = true;
    return true;
  }
  // Takes the file off the list; the list's reference goes to dropped, to be let go after the lock.
  void Remove(CXShareNodeFile *file, std::vector<CXPointer<CXShareNodeFile>> &dropped) {
    auto it = m_mFiles.find(file);
    if (it == m_mFiles.end()) return;
    // This must come before the erase: when the file is the last one in its content group,
    // __Unplace looks up the file's own entry in m_mFiles.
    __Unplace(it->second);
    dropped.push_back(it->second.m_pFile);
    m_mFiles.erase(it);
    file->m_bWaiting = false;
  }
  // The hash of the file's restore record changed: the file waits for the new one.
  void Rekey(CXShareNodeFile *file) {
    auto it = m_mFiles.find(file);
    const CISHashAndSize &now = file->m_xRestoreItem.m_xHash.Get();
    if (it == m_mFiles.end() || now == it->second.m_xKey) return;
    // The old group is found through m_xKey, so the file has to leave it before the key is
    // replaced; the other way round, the search would go to the new group and the old one would
    // keep a pointer to the file.
    __Unplace(it->second);
    it->second.m_xKey = now;
    __Place(it->second, file);
  }
  // The files that may wait for the content, the last that came first: those whose restore record holds its
  // hash, or every file for a value that names no real content (a record that is not valid or not hashed
  // gives such a value as its hash).
  std::vector<CXShareNodeFile *> Waiting(const CISHashAndSize &hash) const {
    std::vector<CXShareNodeFile *> out;
    if (hash.IsValid()) {
      auto it = m_mByContent.find(hash);
      if (it != m_mByContent.end()) out = it->second;
    } else {
      for (const auto &[file, entry] : m_mFiles) out.push_back(entry.m_pFile.get());
    }
    // The groups are not in order of arrival, since __Unplace moves the last file into a gap, so
    // the order is restored here from the running numbers. Files added as 0, 1 and 2 come out as
    // 2, 1, 0.
    std::sort(out.begin(), out.end(), [this](const CXShareNodeFile *a, const CXShareNodeFile *b) {
      return m_mFiles.at(a).m_uOrder > m_mFiles.at(b).m_uOrder;
    });
    return out;
  }
  int Count() const { return int(m_mFiles.size()); }
  // The room of the list: it grows by mc_nWaitingGrowth files when full and keeps what it grew to.
  size_t Capacity() const { return m_nCapacity; }

 private:
  // m_pFile is the reference that keeps a waiting file alive. The plain pointers in m_mByContent
  // and in the result of Waiting rely on it.
  struct CEntry {
    CXPointer<CXShareNodeFile> m_pFile;
    uint64_t m_uOrder = 0;
    CISHashAndSize m_xKey;  // the restore record's hash
    size_t m_nAt = 0;       // the file's place among those with that hash
  };
  struct CKey {
    size_t operator()(const CISHashAndSize &h) const {
      size_t v = 0;
      // The leading bytes of the content hash serve directly as the bucket hash. Equal values give
      // equal results, as the map requires; different values that share those bytes only share a
      // bucket, and the full comparison tells them apart.
      std::memcpy(&v, h.GetBytes(), sizeof v);
      return v;
    }
  };
  void __Place(CEntry &e, CXShareNodeFile *f) {
    std::vector<CXShareNodeFile *> &files = m_mByContent[e.m_xKey];
    e.m_nAt = files.size();
    files.push_back(f);
  }
  // Removes in constant time by moving the last file of the group into the gap. From [A, B, C],
  // taking out A puts C at place 0 and sets its m_nAt to 0, leaving [C, B]. If the file is itself
  // the last, it is written over itself and then popped. An emptied group is erased, so
  // files.back() always has an element to return.
  void __Unplace(const CEntry &e) {
    auto it = m_mByContent.find(e.m_xKey);
    if (it == m_mByContent.end()) return;
    std::vector<CXShareNodeFile *> &files = it->second;
    CXShareNodeFile *last = files.back();
    files[e.m_nAt] = last;
    m_mFiles.at(last).m_nAt = e.m_nAt;
    files.pop_back();
    if (files.empty()) m_mByContent.erase(it);
  }

  std::unordered_map<const CXShareNodeFile *, CEntry> m_mFiles;
  std::unordered_map<CISHashAndSize, std::vector<CXShareNodeFile *>, CKey> m_mByContent;
  uint64_t m_uNext = 0;
  size_t m_nCapacity = 0;
};

CXShareNodeFile::CWaitingList &CXShareNodeFile::ms_vWaitingForUploadQueue =
    *new CXShareNodeFile::CWaitingList;  // outlives library threads at exit
CISCritObject CXShareNodeFile::ms_xCritList;
std::atomic<long> CXShareNodeFile::ms_lProgressEvents{0};

// A new file has no number yet. On a server, outside a RevivIdoder node, it starts out owing its
// client the name, so the first record sent carries name and number together and later ones can
// use the number alone.
CXShareNodeFile::CXShareNodeFile(CXShareNode *node, const CLBText &relName)
    : m_pRoot(node != nullptr ? node->GetRoot() : nullptr),
      m_pNode(node),
      m_pNodeRef(node),
      m_sRelName(relName),
      m_bMustCalculateHashes(false),
      m_bMustSendChangesToClient(false),
      m_bMustSendChangesToServer(false),
      m_bMustSendFilenameToClient(node != nullptr && node->IsServer() && !node->IsRevivIdoder()),
      m_nFilenameId(0),
      m_xBackupItem(true),
      m_xRestoreItem(false),
      m_nUpdateSequence(0),
      m_lInterlock(0),
      m_xLockOwner(pthread_t()),
      m_bLockOwned(false) {
  if (relName.isEmpty()) IS_ASSERT();
  m_xBackupItem.m_xHash.BindToFile(this);
  m_xRestoreItem.m_xHash.BindToFile(this);
}

CXPointer<CXShareNodeFile> CXShareNodeFile::NewObject(CXShareNode *node, const CLBText &relName) {
  return CXPointer<CXShareNodeFile>(new CXShareNodeFile(node, relName));
}

CXShareNodeFile::~CXShareNodeFile() {
  // ReleasedByCreator has already done this and set m_pNode to null if the node let the file go,
  // so this serves files that were never released that way.
  if (m_pNode != nullptr) m_pNode->__ContentIndexForget(this);
}

// Moves the file to its new hash in both places that find files by content, the node's index and
// the waiting list. Without the second step an arriving content would be looked up under the new
// hash while the file still stood under the old one. The m_bWaiting test spares files that are not
// waiting the process-wide lock.
void CXShareNodeFile::__ContentChanged(const CISHashAndSize &old) {
  if (m_pNode != nullptr) m_pNode->__ContentIndexChanged(this, old);
  if (m_bWaiting) {
    CISCrit lock(CISRef::ms_xCrit);
    ms_vWaitingForUploadQueue.Rekey(this);
  }
}

const char *CXShareNodeFile::GetObjectName() const {
  return "virtual const char *CXShareNodeFile::GetObjectName() const";
}

// Cuts the file loose from its node while transfers or queues may still hold it. Afterwards the
// forwarding methods below answer false, null or an empty text instead of reaching for the node.
// The index entry has to go first, as that call still needs m_pNode.
void CXShareNodeFile::ReleasedByCreator() {
  if (m_pNode != nullptr) m_pNode->__ContentIndexForget(this);
  m_pNodeRef.SetZoombie(false);
  // The node that lets its files go may end before a transfer or a queue lets go of this file.
  m_pNode = nullptr;
  // Only this file's entries leave the waiting list: the other files still wait for their contents.
  std::vector<CXPointer<CXShareNodeFile>> dropped;
  if (m_bWaiting) {
    CISCrit lock(CISRef::ms_xCrit);
    ms_vWaitingForUploadQueue.Remove(this, dropped);
  }
  dropped.clear();
}

// ---- forwarding -----------------------------------------------------------------------

CISSyncCommon *CXShareNodeFile::GetCommon() const { return Common(m_pNode); }
// A file without a node answers false here, so a false result means either a client's file or one
// that has been released.
bool CXShareNodeFile::IsServer() const { return m_pNode != nullptr && m_pNode->IsServer(); }
bool CXShareNodeFile::IsRevivIdoder() const { return m_pNode != nullptr && m_pNode->IsRevivIdoder(); }
bool CXShareNodeFile::IsMaster() const { return m_pNode != nullptr && m_pNode->IsMaster(); }
bool CXShareNodeFile::IsSlave() const { return m_pNode != nullptr && m_pNode->IsSlave(); }
// Only for sync type 4 is a master a backup node and a slave a restore node; for the other types
// both this test and the next are false.
bool CXShareNodeFile::IsBackupNode() const {
  return m_pNode != nullptr && m_pNode->GetNodeSyncType() == ESyncType(4) && m_pNode->IsMaster();
}
bool CXShareNodeFile::IsRestoreNode() const {
  return m_pNode != nullptr && m_pNode->GetNodeSyncType() == ESyncType(4) && m_pNode->IsSlave();
}
CXStorepathStoreItem *CXShareNodeFile::GetPathstoreItem() const {
  return m_pNode != nullptr ? m_pNode->GetPathstoreItem() : nullptr;
}
CXAESKeyStoreItem *CXShareNodeFile::GetKeyStoreItem(bool missingAllowed) const {
  return m_pNode != nullptr ? m_pNode->GetKeyStoreItem(missingAllowed) : nullptr;
}
CLBText CXShareNodeFile::GetShareName() const { return m_pNode != nullptr ? m_pNode->GetShareName() : CLBText(); }
CLBText CXShareNodeFile::GetSyncPathCanonical() const {
  return m_pNode != nullptr ? m_pNode->GetSyncPathCanonical() : CLBText();
}
CXShareNodeArray *CXShareNodeFile::GetOwnerArray() const {
  return m_pNode != nullptr ? m_pNode->GetOwnerArray() : nullptr;
}
void CXShareNodeFile::AddRenamedFile(const CLBText &relName, const CXShareNodeItem &item) {
  if (m_pNode != nullptr) m_pNode->AddRenamedFile(relName, item);
}

// A hash counts only when its record is valid and marked EnFl_HashDone. Otherwise the shared
// invalid hash is returned, so callers can compare the result without testing the flags first.
const CISHashAndSize &CXShareNodeFile::GetHash(bool backup) const {
  const CXShareNodeItem &item = backup ? m_xBackupItem : m_xRestoreItem;
  if (item.IsValid() && (item.m_uFlags & EnFl_HashDone) != 0) return item.m_xHash;
  return CISHashAndSize::ms_xInvalidHash;
}

// ---- names and ids ------------------------------------------------------------------

CLBText CXShareNodeFile::GetFileNameRel() const {
  // This is the reading side of the reference that __SetBackupCompleted takes with true. Readers
  // may already hold the node's lock while they wait here, so code that needs both must take the
  // lock first and the reference second.
  CXAutoReference ref(IS_SOURCE_NAME, __LINE__, this, false);
  CLBText name(m_sRelName);
  if (name.isEmpty()) IS_ASSERT();
  return name;
}

// ---- diagnostics -----------------------------------------------------------------------

void CXShareNodeFile::LogProgress(ESyncProgress, bool) {
  if (!IsServer()) ms_lProgressEvents.fetch_add(1);
}

void CXShareNodeFile::Dump(char marker) const {
  CISSyncCommon::LoggerStatic(4, "%c%s  (id %d)\n", marker, Utf8(m_sRelName).c_str(), m_nFilenameId);
  m_xBackupItem.Dump("lastscan", marker);
  m_xRestoreItem.Dump("shouldbe", marker);
}

CLBText CXShareNodeFile::GetFileNameFull() const {
  const CLBText folder = GetSyncPathCanonical();
  CLBText full;
  // The empty text is the failure signal: DeleteThisFile, __RequestRestoreDirectory and
  // IsFileMissingForHash test for it before they touch the disk.
  if (folder.isEmpty()) {
    IS_ASSERT();
    return full;
  }
  CISFastFile::JoinRelativeName(folder, GetFileNameRel(), full);
  return full;
}

CLBText CXShareNodeFile::GetServerStoreFileName(const CISHashAndSize &hash) const {
  CLBText name;
  if (!IsServer()) {
    IS_ASSERT();
    return name;
  }
  CISSyncCommon *common = GetCommon();
  if (common == nullptr || !common->CreateArchiveFileNameServer(name, GetPathstoreItem(), hash, EStoreType(1)) ||
      name.isEmpty()) {
    IS_ASSERT();
    // Clears whatever a failed call may have left in the buffer, so callers have to test only for
    // an empty name.
    name.FreeBuffer();
  }
  return name;
}

// A number is given once: zero, or another number than the one already held, raises an assertion.
// Going from 0 to 7 on the server marks the name to be sent and the node dirty; setting 7 again
// returns early and causes no traffic. On a client just the number is stored.
void CXShareNodeFile::SetFileNameId(int id, bool toVersionFile) {
  if (id == 0) IS_ASSERT();
  if (m_nFilenameId != 0 && id != m_nFilenameId) IS_ASSERT();
  if (id == m_nFilenameId) return;
  m_nFilenameId = id;
  if (!IsServer()) return;
  SetMustSendFilenameToClient(true);
  SetDirty();
  if (toVersionFile && m_pRoot != nullptr && m_pRoot->GetSettings() != nullptr &&
      m_pRoot->GetSettings()->GetCreateListVersionFiles() != 0 && m_pNode != nullptr)
    m_pNode->SetFilenameIdDisk(this);
}

void CXShareNodeFile::SetDirty() {
  if (!IsServer()) IS_ASSERT();
  if (m_pNode != nullptr) m_pNode->SetDirty();
}

// The order ignores case, so "a.txt" and "A.TXT" count as equal. A sorted list and any search in
// it must use this same rule, and both pointers must be non-null.
bool CXShareNodeFile::CompareFilenames_ST(const CXPointer<CXShareNodeFile> &a, const CXPointer<CXShareNodeFile> &b) {
  return a->m_sRelName.compareIcase(b->m_sRelName) < 0;
}

// ---- change flags ----------------------------------------------------------------------

void CXShareNodeFile::SetMustSendChangesToClient() {
  if (!IsServer() || IsRevivIdoder()) IS_ASSERT();
  m_bMustSendChangesToClient = true;
  if (m_pNode == nullptr) return;
  m_pNode->SetMustSendChangesToClient();
  m_pNode->__MarkForSend(this);
}

void CXShareNodeFile::SetMustSendFilenameToClient(bool on) {
  m_bMustSendFilenameToClient = on;
  // Switching the flag off leaves the node's mark in place. That does no harm, as BlobFromStruct
  // returns without writing when the file turns out to owe nothing.
  if (on && m_pNode != nullptr) m_pNode->__MarkForSend(this);
}

// Needs the file's lock held by the calling thread. The filename flag is deliberately left out:
// BlobFromStruct resets it itself once the name has been written, so a name still owed is not lost
// here.
void CXShareNodeFile::ClearMustSendChangesToClient_F(bool allowRevivIdoder) {
  if (!IsServer() || (IsRevivIdoder() && !allowRevivIdoder)) IS_ASSERT();
  if (!IsLockedByThisThread()) IS_ASSERT();
  m_bMustSendChangesToClient = false;
  m_xBackupItem.ClearMustSendChangesToClient_I();
  m_xRestoreItem.ClearMustSendChangesToClient_I();
}

bool CXShareNodeFile::TestMustSendChangesToClient(bool allowRevivIdoder) const {
  if (!IsServer() || (IsRevivIdoder() && !allowRevivIdoder)) IS_ASSERT();
  return m_bMustSendFilenameToClient || m_bMustSendChangesToClient || m_xBackupItem.TestMustSendChangesToClient() ||
         m_xRestoreItem.TestMustSendChangesToClient();
}

void CXShareNodeFile::SetMustSendChangesToServer() {
  if (IsServer()) IS_ASSERT();
  m_bMustSendChangesToServer = true;
  if (m_pNode != nullptr) m_pNode->SetMustSendChangesToServer();
}

void CXShareNodeFile::ClearMustSendChangesToServer_F() {
  if (IsServer()) IS_ASSERT();
  if (!IsLockedByThisThread()) IS_ASSERT();
  // Only the file's own flag goes. TestMustSendChangesToServer stays true as long as the backup
  // record itself still has something to report.
  m_bMustSendChangesToServer = false;
}

bool CXShareNodeFile::TestMustSendChangesToServer() const {
  if (IsServer()) IS_ASSERT();
  return m_bMustSendChangesToServer || m_xBackupItem.TestMustSendChangesToServer(true);
}

bool CXShareNodeFile::ValidateMustSendChanges(bool toServer) {
  CXShareNodeFileLock lock(this);
  lock.LockCriticalSection(false);
  return __ValidateMustSendChangesLocked(toServer);
}

// Cross-checks the two levels of flags: whatever a record has to send must also show in the test
// for the whole file, because the list writers ask that one. The result covers the records and the
// name, not the file's own change flag.
bool CXShareNodeFile::__ValidateMustSendChangesLocked(bool toServer) const {
  bool r;
  if (toServer) {
    r = m_xBackupItem.TestMustSendChangesToServer(true);
    if (r && !TestMustSendChangesToServer()) IS_ASSERT();
  } else {
    r = m_xBackupItem.TestMustSendChangesToClient() || m_xRestoreItem.TestMustSendChangesToClient();
    if (r && !TestMustSendChangesToClient(false)) IS_ASSERT();
  }
  return m_bMustSendFilenameToClient || r;
}

void CXShareNodeFile::SetMustCalculateHashes() {
  m_bMustCalculateHashes = true;
  if (m_pNode != nullptr) m_pNode->SetMustCalculateHashes();
}

void CXShareNodeFile::ValidateExistOnServerFlags() {
  if (!IsServer()) IS_ASSERT();
  // Without EnFl_FileExistValid the record has no answer yet on whether the server holds the
  // content, so it is worked out now; an answer already there is kept.
  if ((m_xBackupItem.m_uFlags & EnFl_FileExistValid) == 0) m_xBackupItem.__V3__SetFlagsExistOnServer(this, false);
}

// ---- lock state ------------------------------------------------------------------------

void CXShareNodeFile::__SetLockOwner(bool mine) {
  // The owner is stored before the flag, so a thread that sees the flag set also finds an owner
  // that belongs to it. On release the old owner stays behind, which is harmless because
  // IsLockedByThisThread reads the flag first.
  if (mine) m_xLockOwner.store(pthread_self());
  m_bLockOwned.store(mine);
}

bool CXShareNodeFile::IsLockedByThisThread() const {
  return m_bLockOwned.load() && pthread_equal(m_xLockOwner.load(), pthread_self()) != 0;
}

// ---- record form ---------------------------------------------------------------------

// A device's file keeps in the saved list the version it is to have when it has not reported that file yet
// (fetching it, or told it since), and a deletion it was told of a version it reported: after a restart, or
// once the device's node is loaded again at its next connection, the server still knows what the device is
// to have of the path.
bool CXShareNodeFile::__SavesWantedVersion() const {
  // For example, a file reported as present with number 5 and wanted as present with number 8
  // gives false, and only its backup record is saved. If version 8 is a deletion, the result is
  // true and both records are saved.
  if (!m_xRestoreItem.IsValid() || IsRevivIdoder()) return false;
  const CXShareNodeItem &d = m_xBackupItem;
  // Also the number a folder the device listed without one is told: the walk cannot work it out again.
  return !d.IsValid() || (m_xRestoreItem.IsDeleted() && !d.IsDeleted()) ||
         (d.m_i64ID == 0 && d.IsDirectory() && !d.IsDeleted());
}

// Tells, without changing any flag, whether BlobFromStruct could have something to write. The
// cases follow the early returns there, so the two must be changed together. True is no promise: a
// file whose hash failed passes for EParamTag_ClientValidNodelist and still writes nothing. The
// !IsServer() tests come first because TestMustSendChangesToClient asserts on a client.
bool CXShareNodeFile::__MayWriteRecord(EParamTag tag) const {
  switch (int(tag)) {
    case EParamTag_ClientValidNodelist: return TestMustSendChangesToServer();
    case EParamTag_LastServerKnownList: return !IsServer() || m_xRestoreItem.IsValid();
    case EParamTag_ServerWantedListChanges: return !IsServer() || TestMustSendChangesToClient(false);
    case EParamTag_SharenodesInFile: return m_xBackupItem.IsValid() || __SavesWantedVersion();
    case EParamTag_LastShareList:
      return !IsServer() || (m_xBackupItem.TestMustSendChangesToClient() && !m_xBackupItem.IsDeleted());
    case EParamTag_LocalRestoreList: return m_xRestoreItem.IsValid() && !m_xRestoreItem.IsDeleted();
    default: return true;
  }
}

// Writes the file's part of the list named by the tag. For the change lists this uses up the
// pending state: the flags are cleared while the record is written, so a second call in a row
// returns false unless something changed in between.
bool CXShareNodeFile::BlobFromStruct(CXParams &params, EParamTag tag) {
  CXShareNodeFileLock lock(this);
  lock.LockCriticalSection(true);
  bool result = false;
  switch (int(tag)) {
    case EParamTag_ClientValidNodelist: {
      if (!TestMustSendChangesToServer()) return false;
      m_bMustSendChangesToServer = false;
      // A file whose hash failed is not reported. The file's own flag is already cleared by then,
      // but its record may still count as pending, which is why the check at the end of this case
      // leaves such files out.
      const bool failed = (m_xBackupItem.m_uFlags & EnFl_HashFailed) != 0;
      if (m_xBackupItem.IsValid() && !failed) {
        // Until the file has a number, only its name can identify it to the server.
        if (m_nFilenameId != 0)
          params.AddParam(m_nFilenameId);
        else
          params.AddParam(m_sRelName);
        result = m_xBackupItem.BlobFromStruct(this, params, tag);
      }
      if (TestMustSendChangesToServer() && !failed) IS_ASSERT();
      return result;
    }
    case EParamTag_LastServerKnownList:
    case EParamTag_ServerWantedListChanges: {
      if (!IsServer()) IS_ASSERT();
      if (tag == EParamTag_LastServerKnownList ? !m_xRestoreItem.IsValid() : !TestMustSendChangesToClient(false))
        return false;
      // All three are read before the next call clears the pending state of the records. If only
      // the file's own change flag was set, that call resets it and nothing is written.
      const bool backup = m_xBackupItem.TestMustSendChangesToClient();
      const bool restore = m_xRestoreItem.TestMustSendChangesToClient();
      const bool name = m_bMustSendFilenameToClient;
      ClearMustSendChangesToClient_F(false);
      if (!backup && !restore && !name) return false;
      if (name) {
        params.AddParam(m_sRelName);
        m_bMustSendFilenameToClient = false;
      }
      if (m_nFilenameId == 0) IS_ASSERT();
      params.AddParam(m_nFilenameId);
      if (backup) result = m_xBackupItem.BlobFromStruct(this, params, tag);
      if (restore) result = m_xRestoreItem.BlobFromStruct(this, params, tag);
      if (TestMustSendChangesToClient(false)) IS_ASSERT();
      return result;
    }
    case EParamTag_SharenodesInFile: return __AddListFileRecord(params);
    case EParamTag_LastShareList: {
      if (!IsServer()) IS_ASSERT();
      // Only the backup record travels in this list; the receiver stores it as the version it
      // should have, see StructFromBlob. Clearing with true allows RevivIdoder nodes, which the
      // lists above refuse.
      if (!m_xBackupItem.TestMustSendChangesToClient() || m_xBackupItem.IsDeleted()) return false;
      const bool name = m_bMustSendFilenameToClient;
      ClearMustSendChangesToClient_F(true);
      if (name) {
        params.AddParam(m_sRelName);
        m_bMustSendFilenameToClient = false;
      }
      params.AddParam(m_nFilenameId);
      result = m_xBackupItem.BlobFromStruct(this, params, tag);
      if (TestMustSendChangesToClient(true)) IS_ASSERT();
      return result;
    }
    case EParamTag_LocalRestoreList:
      // No pending flag is asked for here: a wanted version that is present is written each time,
      // with both name and number.
      if (!m_xRestoreItem.IsValid() || m_xRestoreItem.IsDeleted()) return false;
      params.AddParam(m_sRelName);
      params.AddParam(m_nFilenameId);
      return m_xRestoreItem.BlobFromStruct(this, params, tag);
    default: IS_ASSERT(); return false;
  }
}

bool CXShareNodeFile::__AddListFileRecord(CXParams &params) {
  const bool wanted = __SavesWantedVersion();
  if (!m_xBackupItem.IsValid() && !wanted) return false;
  params.AddParam(m_sRelName);
  if (m_nFilenameId == 0) IS_ASSERT();
  params.AddParam(m_nFilenameId);
  bool result = false;
  if (m_xBackupItem.IsValid()) result = m_xBackupItem.BlobFromStruct(this, params, EParamTag_SharenodesInFile);
  // The two records need no marker of their own, since StructFromBlob tells them apart by
  // IsRestoreItem and not by their position.
  if (wanted) result = m_xRestoreItem.BlobFromStruct(this, params, EParamTag_SharenodesInFile);
  return result;
}

bool CXShareNodeFile::StructFromBlob(CXParams &params, EParamTag tag) {
  bool ok = true, upload = false, download = false;
  const bool client = !IsServer();
  const bool v3 = client && m_pNode != nullptr && m_pNode->IsServerV3();
  // Takes records for as long as the next element is one and leaves the first other element
  // unread, so the caller can go on from there.
  while (!params.IsEndOfData() && params.PeekTag() == CXParams::eTypeEnFl) {
    CXShareNodeItem item(true);
    ok = item.StructFromBlob(params) && ok;
    bool restore = item.IsRestoreItem();
    // A share-wide list describes the share's current versions. For this node they are what it
    // should have, so each one is turned into a restore record.
    if (tag == EParamTag_LastShareList) {
      if (restore) IS_ASSERT();
      restore = true;
      item.m_uFlags |= EnFl_MustRestore_;
    }
    // Held for one record at a time. For a V3 server the transfers are just noted in upload and
    // download and queued once after the loop, when this lock is no longer held.
    CXShareNodeFileLock lock(this);
    lock.LockCriticalSection(true);
    if (restore) {
      // An invalid restore record clears the stored one instead of replacing it.
      if (!item.IsValid()) {
        m_xRestoreItem.Clear(true);
        continue;
      }
      m_xRestoreItem.Assign_(this, item, tag);
      // The share-wide version becomes the version this node must fetch.
      if (tag == EParamTag_LastShareList) m_xRestoreItem.m_uFlags |= EnFl_MustRestore_;
      if (!client) continue;
      if (v3) {
        const uint32_t f = item.m_uFlags;
        // EnFl_FileExistOnSever means something only together with EnFl_FileExistValid, so a
        // record lacking that bit starts no transfer.
        if ((f & (EnFl_ValidEntry | EnFl_FileExistValid)) == (EnFl_ValidEntry | EnFl_FileExistValid) &&
            !item.IsDeleted()) {
          const bool onServer = (f & EnFl_FileExistOnSever) != 0;
          // Compares what the device has with what it should have. Local hash A, wanted B, and the
          // server has B: download. Both A and the server lacks it: upload. Both A and the server
          // has it: nothing to do. Wanted B and the server lacks it: nothing yet, as there is no
          // content to fetch. A local file without a finished hash is treated like a different
          // one.
          if (!m_xBackupItem.IsValid() || (m_xBackupItem.m_uFlags & EnFl_HashDone) == 0) {
            if (onServer) download = true;
          } else if (!(m_xBackupItem.m_xHash == item.m_xHash)) {
            if (onServer) download = true;
          } else if (!onServer) {
            upload = true;
          }
        }
      } else if (item.IsDeleted()) {
        // Older servers have their deletions carried out at once. Bit 0x10 of the attributes marks
        // a folder, and the second argument lets a folder that cannot be removed now wait for a
        // later pass.
        DeleteThisFile((item.m_uAttrib & 0x10u) != 0, true);
      } else if (m_xRestoreItem.IsRestorePossible() && GetOwnerArray() != nullptr) {
        GetOwnerArray()->AddDownloadFile(this);
      }
    } else {
      m_xBackupItem.Assign_(this, item, tag);
      if (!client) continue;
      if (v3) {
        // Of the bits in 0x185, 0x80 must be clear and the other three set: flags of 0x105 ask for
        // an upload, 0x185 do not. Bits outside the mask play no part.
        if ((item.m_uFlags & 0x185u) == 0x105u) upload = true;
      } else if (tag != EParamTag_LastShareList && m_xBackupItem.IsBackupPossible() && GetOwnerArray() != nullptr) {
        GetOwnerArray()->AddUploadFile(this);
      }
    }
  }
  CXShareNodeArray *array = GetOwnerArray();
  if ((upload || download) && array != nullptr && array->GetSyncClient() != nullptr) {
    // The server lacks this file's content: the upload step takes only files that must be backed up, and a
    // file taken straight from a first scan has not been marked so by a merge.
    if (upload) {
      CXShareNodeFileLock lock(this);
      lock.LockCriticalSection(false);
      if ((m_xBackupItem.m_uAttrib & 0x10u) == 0) m_xBackupItem.m_uFlags |= EnFl_MustBackup_;
    }
    if (upload) array->AddUploadFile(this);
    if (download) array->AddDownloadFile(this);
  }
  return ok;
}

// ---- client requests -------------------------------------------------------------------

bool CXShareNodeFile::DeleteThisFile(bool directory, bool deferDirectories) {
  if (IsServer()) IS_ASSERT();
  const CLBText full = GetFileNameFull();
  if (full.isEmpty()) {
    IS_ASSERT();
    return false;
  }
  if (!directory) return CISFastFileItem::Unlink_ST(full) == 0;
  if (CISFastFileItem::RMDir_ST(full) == 0) return true;
  // A failed removal counts as success when the folder is already gone. Otherwise, typically
  // because it still has entries, the node is asked to try again later and the caller gets false.
  const uint32_t attrib = CISFastFileItem::GetAttributes_ST(full);
  if (attrib == CXShareNodeItem::mc_uAttribMissing) return true;
  if (deferDirectories && m_pNode != nullptr) m_pNode->SetMustDeleteDirectories();
  return false;
}

bool CXShareNodeFile::IsDirectoryToDelete() {
  CXShareNodeFileLock lock(this);
  lock.LockCriticalSection(false);
  const CXShareNodeItem &b = m_xBackupItem, &w = m_xRestoreItem;
  if (!b.IsValid() || !b.IsDirectory()) return false;
  // The numbers decide whether the deletion is newer than the folder. A folder with number 5 goes
  // for a deletion numbered 8, one with number 9 stays. A folder with number 0 cannot be compared
  // and stays too.
  return b.IsDeleted() || (w.IsValid() && w.IsDeleted() && b.m_i64ID != 0 && b.m_i64ID < w.m_i64ID);
}

bool CXShareNodeFile::DeleteThisFile_Slave(bool directory, bool deferDirectories) {
  const CLBText full = GetFileNameFull();
  const WCHAR *w = full.BufferWideConst();
  CISSyncCommon::LoggerStatic(0, "Deleting slave with copy: %S\n", w != nullptr ? w : L"");
  return DeleteThisFile(directory, deferDirectories);
}

// Returns true only when an upload is under way, whether started now or earlier. Each false leaves
// before anything is queued.
bool CXShareNodeFile::RequestBackup() {
  if (IsServer()) IS_ASSERT();
  if (IsRestoreNode()) {
    IS_ASSERT();
    return false;
  }
  CXShareNodeFileLock lock(this);
  lock.LockCriticalSection(true);
  CXShareNodeItem &b = m_xBackupItem;
  if (!b.IsValid()) {
    IS_ASSERT();
    return false;
  }
  // A V3 server must have been told of this version before its content is sent, so the request is
  // refused while the report is pending.
  if (m_pNode != nullptr && m_pNode->IsServerV3() && TestMustSendChangesToServer()) {
    IS_ASSERT();
    return false;
  }
  if (!b.IsHashCalculated()) {
    IS_ASSERT();
    SetMustCalculateHashes();
    return false;
  }
  // The server already holds this content, so no transfer is needed; the request is dropped and
  // only the new state is reported.
  if (b.IsFileOnServer()) {
    b.ClearMustBackup();
    b.SetMustSendChangesToServer(this);
    return false;
  }
  if (!b.IsMustBackup()) {
    IS_ASSERT();
    return false;
  }
  if (b.IsDirectory()) {
    IS_ASSERT();
    b.ClearMustBackup();
    b.SetMustSendChangesToServer(this);
    return false;
  }
  if (b.IsBackupInProgress()) {
    IS_ASSERT();
    return true;
  }
  // Marked before the file is queued, so a repeated request ends at the test above and does not
  // queue it again.
  b.SetBackupInProgress();
  if (m_pNode != nullptr) m_pNode->SetTransferTotalsStale();
  if (GetOwnerArray() != nullptr) GetOwnerArray()->AddUploadFile(this);
  return true;
}

bool CXShareNodeFile::RequestRestore() {
  if (IsServer()) IS_ASSERT();
  if (IsBackupNode()) {
    IS_ASSERT();
    return false;
  }
  CXShareNodeFileLock lock(this);
  lock.LockCriticalSection(true);
  CXShareNodeItem &b = m_xBackupItem;
  CXShareNodeItem &r = m_xRestoreItem;
  if (b.IsValid()) {
    // A local change that has not been reported holds the restore back, as fetching now would
    // overwrite it. An unreported deletion does not, because there is no local content to lose.
    if (b.TestMustSendChangesToServer(true) && !b.IsDeleted()) return false;
    if (!b.IsHashCalculated()) {
      IS_ASSERT();
      SetMustCalculateHashes();
      return false;
    }
    // A local version still to upload goes first: a refusal the merge expects, no fault.
    if (b.IsMustBackup()) return false;
  }
  if (!r.IsValid()) {
    IS_ASSERT();
    return false;
  }
  // Without a hash there is nothing to ask the server for, so the wish is dropped and not retried.
  if (!r.IsHashCalculated()) {
    IS_ASSERT();
    r.ClearMustRestore();
    return false;
  }
  // Deletions are not carried out here; the record merely stops asking for a download.
  if (r.IsDeleted()) {
    r.ClearMustRestore();
    return false;
  }
  if (!r.IsDirectory()) {
    if (r.IsRestoreInProgress()) return true;
    r.SetRestoreInProgress();
    if (m_pNode != nullptr) m_pNode->SetTransferTotalsStale();
    if (GetOwnerArray() != nullptr) GetOwnerArray()->AddDownloadFile(this);
    return true;
  }
  return __RequestRestoreDirectory();
}

// Creates the wanted folder directly, since a folder has no content to download. It tries at most
// twice: if a plain file stands at the path, the first pass removes it and the second creates the
// folder. True means the folder was made now; one that already existed gives false, though the
// wish is cleared there as well.
bool CXShareNodeFile::__RequestRestoreDirectory() {
  CXShareNodeItem &r = m_xRestoreItem;
  for (int pass = 0; pass < 2; ++pass) {
    const CLBText full = GetFileNameFull();
    if (full.isEmpty()) {
      IS_ASSERT();
      r.ClearMustRestore();
      return false;
    }
    const uint32_t code = CISFastFileItem::MKDir_ST(full, true);
    if (code == 0) {
      r.ClearMustRestore();
      SetMustCalculateHashes();
      return true;
    }
    if (pass == 1) {
      IS_ASSERT();
      r.ClearMustRestore();
      return false;
    }
    const uint32_t attrib = CISFastFileItem::GetAttributes_ST(full);
    if (attrib == CXShareNodeItem::mc_uAttribMissing) {
      // The folder does not take it (read-only, no right, full): the download step makes it again later and
      // reports the failure.
      NodeLog(m_pNode, 4, "Could not create directory - code = %d - %s\n", int(code), Utf8(full));
      // Unlike the other failures, this one keeps the restore wish, so the queued step still finds
      // something to do.
      if (GetOwnerArray() != nullptr) GetOwnerArray()->AddDownloadFile(this);
      return false;
    }
    if ((attrib & 0x10u) != 0) {
      r.ClearMustRestore();
      SetMustCalculateHashes();
      return false;
    }
    IS_ASSERT();
    if (CISFastFileItem::Unlink_ST(full) != 0) {
      if (CISSyncCommon *c = GetCommon())
        c->Logger(4, "Could not delete file..: %s\n", Utf8(full).c_str());
      else
        CISSyncCommon::LoggerStatic(4, "Could not delete file..: %s\n", Utf8(full).c_str());
      r.ClearMustRestore();
      return false;
    }
  }
  return false;
}

bool CXShareNodeFile::ResetBackupRequest() {
  CXShareNodeFileLock lock(this);
  lock.LockCriticalSection(true);
  if (!m_xBackupItem.IsValid()) return false;
  // A version the server has not heard of yet keeps its request; a deletion may be reset
  // regardless.
  if (m_xBackupItem.TestMustSendChangesToServer(true) && !m_xBackupItem.IsDeleted()) return false;
  if (m_pNode != nullptr) m_pNode->SetTransferTotalsStale();
  return m_xBackupItem.ResetBackupRequest(this);
}

bool CXShareNodeFile::ResetRestoreRequest(bool force) {
  CXShareNodeFileLock lock(this);
  lock.LockCriticalSection(true);
  // Stricter than ResetBackupRequest: here a local deletion still to be reported refuses the reset
  // as well.
  if (!m_xRestoreItem.IsValid() || m_xBackupItem.TestMustSendChangesToServer(true)) return false;
  if (m_pNode != nullptr) m_pNode->SetTransferTotalsStale();
  return m_xRestoreItem.ResetRestoreRequest(force);
}

// Tells whether this file still needs the content from the server. The local version is judged
// first, as in RequestRestore: while it is unhashed, unreported or waiting for its own upload, the
// answer is false, because a restore would be refused anyway.
bool CXShareNodeFile::IsFileMissingForHash(const CISHashAndSize &hash) {
  if (IsServer()) IS_ASSERT();
  CXShareNodeFileLock lock(this);
  lock.LockCriticalSection(false);
  const CXShareNodeItem &b = m_xBackupItem;
  const CXShareNodeItem &r = m_xRestoreItem;
  if (!(GetHash(false) == hash)) return false;
  if (b.IsValid()) {
    if ((b.m_uFlags & EnFl_HashDone) == 0) return false;
    if (b.TestMustSendChangesToServer(true) && !b.IsDeleted()) return false;
    if (b.IsMustBackup()) return false;
  }
  if (!r.IsValid() || r.IsDirectory()) return false;
  if (!r.IsHashCalculated()) {
    IS_ASSERT();
    return false;
  }
  // Different hashes settle it without touching the disk: a file holding A that should hold B
  // lacks B even though the path exists. With equal hashes, or no local record at all, the disk
  // has the last word.
  if (b.IsValid() && !(b.m_xHash == r.m_xHash)) return true;
  const CLBText full = GetFileNameFull();
  if (full.isEmpty()) {
    IS_ASSERT();
    return true;
  }
  return !CISFastFileItem::FileExist(full);
}

// ---- contents arriving in a store ------------------------------------------------------

namespace {
void AddWaiting(const CXPointer<CXShareNodeFile> &file) {
  CISCrit lock(CISRef::ms_xCrit);
  // The result is ignored on purpose: a file that is already waiting simply stays where it is.
  CXShareNodeFile::ms_vWaitingForUploadQueue.Add(file);
}
}  // namespace

void CXShareNodeFile::AddDownloadWhenFileReceived(CXX *root, CXShareNodeFile *file, const CISGuidBase &,
                                                  const CXStorepathStoreItem *, const CISHashAndSize &hash,
                                                  const CXKeyHash &keyHash) {
  // With a file given, only that file waits and the hash arguments are not used. Otherwise the
  // root's files whose restore record holds the content are put on the list, each under the hash
  // of its own record.
  if (file != nullptr) {
    AddWaiting(CXPointer<CXShareNodeFile>(file));
    return;
  }
  if (root == nullptr) {
    IS_ASSERT();
    return;
  }
  std::vector<CXPointer<CXShareNodeFile>> files;
  root->GetShareNodeArray()->CloneFileArrayForHash(files, hash, keyHash, false);
  for (const CXPointer<CXShareNodeFile> &f : files) AddWaiting(f);
}

int CXShareNodeFile::GetWaitingCount() {
  CISCrit lock(CISRef::ms_xCrit);
  return ms_vWaitingForUploadQueue.Count();
}

size_t CXShareNodeFile::GetWaitingCapacity() {
  CISCrit lock(CISRef::ms_xCrit);
  return ms_vWaitingForUploadQueue.Capacity();
}

void CXShareNodeFile::FileHasBeenUploaded(CXX *root, const CXStorepathStoreItem *item, const CISHashAndSize &hash,
                                          const CXKeyHash &keyHash) {
  if (root == nullptr) {
    IS_ASSERT();
    return;
  }
  // On a client's store, each matching file has finished its backup. On the server's store only
  // files of RevivIdoder nodes are marked here; the devices still waiting for the content are
  // served from the waiting list below.
  const bool serverStore = root->GetStorage() == EStorage_Server;
  std::vector<CXPointer<CXShareNodeFile>> files;
  root->GetShareNodeArray()->CloneFileArrayForHash(files, hash, keyHash, true);
  for (const CXPointer<CXShareNodeFile> &f : files) {
    if (!serverStore) {
      if (f->IsRestoreNode()) IS_ASSERT();
      f->__SetBackupCompleted(hash);
    } else if (f->IsRevivIdoder()) {
      f->__SetBackupCompleted(hash);
    }
  }
  if (!serverStore) return;
  std::vector<CXPointer<CXShareNodeFile>> collected;
  std::vector<CXPointer<CXShareNodeFile>> dropped;
  {
    // Files are only picked out under this lock. Their own locks are taken after it is released,
    // when the references in collected keep them alive.
    CISCrit lock(CISRef::ms_xCrit);
    // Only the files that may wait for this content, from the last that came to the first.
    for (CXShareNodeFile *f : ms_vWaitingForUploadQueue.Waiting(hash)) {
      // A file that no longer wants a restore leaves the list even without a match. One that wants
      // it but belongs to another store, or has another hash, goes on waiting. Removing inside the
      // loop is allowed because Waiting returns a separate vector, and the references moved to
      // dropped keep its plain pointers usable.
      if (!f->m_xRestoreItem.IsMustRestore()) {
        ms_vWaitingForUploadQueue.Remove(f, dropped);
      } else if (f->GetPathstoreItem() == item && f->GetRestoreHash() == hash) {
        collected.push_back(CXPointer<CXShareNodeFile>(f));
        ms_vWaitingForUploadQueue.Remove(f, dropped);
      }
    }
  }
  std::vector<CXShareNodeArray *> arrays;
  for (const CXPointer<CXShareNodeFile> &f : collected) {
    CXShareNodeFileLock lock(f.get());
    lock.LockCriticalSection(true);
    if (f->m_pNode != nullptr && f->m_pNode->IsClientV3())
      f->m_xRestoreItem.__V3__SetFlags_Restore(f.get());
    else
      f->m_xRestoreItem.SetFlags_BackupRestore(f.get(), false);
    if (f->m_pNode != nullptr) f->m_pNode->__MarkForWalk(f.get());
    CXShareNodeArray *a = f->GetOwnerArray();
    // Several files may share an array, so each array is noted once and told once.
    if (a != nullptr && std::find(arrays.begin(), arrays.end(), a) == arrays.end()) arrays.push_back(a);
  }
#if !TRELVO_WINDOWS_FLAVOUR  // the Windows build has no clients to tell
  for (CXShareNodeArray *a : arrays) {
    // Creating the object is the whole point: it has no node of its own, and when it ends at the
    // closing brace, its destructor broadcasts the array's pending changes if no other such object
    // is alive.
    CXShareNodeCallbacks callbacks(a, nullptr, nullptr);
  }
#endif
}

void CXShareNodeFile::__SetBackupCompleted(const CISHashAndSize &hash) {
  // The sync thread changes the records under the node's lock; the update reference comes after it, as the
  // readers of the name wait for that reference under the node's lock.
  CXShareNodeFileLock lock(this);
  lock.LockCriticalSection(false);
  CXAutoReference ref(IS_SOURCE_NAME, __LINE__, this, true);
  // The file may have changed while its content was on the way. If A was uploaded and the record
  // now holds B, nothing is marked and B still has to be sent.
  if (!(m_xBackupItem.m_xHash == hash)) return;
  // In effect clears 0x800 and 0x10 and sets 0x100 and 0x80, leaving the other bits alone: 0x815
  // becomes 0x005 and then 0x185. StructFromBlob's upload test on those bits no longer matches
  // such a value.
  m_xBackupItem.m_uFlags = (m_xBackupItem.m_uFlags & ~0x990u) | 0x180u;
  if (m_pNode != nullptr) m_pNode->__MarkForWalk(this);
}
