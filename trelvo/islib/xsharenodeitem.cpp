/*
 * Keeps, compares, copies and transmits the version record of a synchronised file, whose kind
 * (backup or wanted) and state live in one flags word. On the client a scan fills the record,
 * __HashFile reads the content, and __SetAttribsAndHash turns the outcome into flags and marks a
 * change for the server. BlobFromStruct and StructFromBlob carry a record through a message in one
 * fixed field order, and Assign_ merges it into a held record, admitting just the flags that fit
 * the list it came from. The presence methods look the content up by hash in the store and settle
 * what can be transferred.
 */
#include "xsharenodeitem.h"

#include <string>

#include "isfastfile.h"
#include "isfastfileitem.h"
#include "issynccommon.h"
#include "istime.h"
#include "misclib/byteorder.h"
#include "misclib/tracer.h"
#include "xencfile.h"
#include "xpack.h"
#include "xsharenode.h"
#include "xsharenodefile.h"
#include "xtcpstatus.h"

namespace {

// Pending-send marks are bookkeeping of the side holding the record, so BlobFromStruct strips them
// from the flags word it writes.
constexpr uint32_t kNeverSent = EnFl_MustSendToClient | EnFl_MustSendToServer;
// Nothing above 0x2000 passes, so pending sends, MustRefresh and the V3 log marks are dropped on
// assignment, as are the two restore flags and the kind bit.
constexpr uint32_t kCopyMask = 0x39D7;
// Unlike kCopyMask this drops AddedByCollision (0x2000). It admits the kind bit 0x200, which
// __copy sets in this case anyway.
constexpr uint32_t kCopyMaskRestore = 0x1BD7;
// Valid, the two hash results and AddedByCollision. The kind bit is not among them, which matters
// in CopyFileInfo_.
constexpr uint32_t kFileInfoMask = 0x2007;
// Two bits give three answers: without FileExistValid the presence is unknown, with it
// FileExistOnSever says yes or no.
constexpr uint32_t kPresence = EnFl_FileExistOnSever | EnFl_FileExistValid;

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// High 1 and low 5 give 4294967301.
int64_t FileTime(const _FILETIME &t) { return int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime); }

bool LooksCalculated(const CISHashAndSize &h) { return h.IsValid(); }

void Log(int level, const char *format, const char *text) { CISSyncCommon::LoggerStatic(level, format, text); }

// A missing path or buffer becomes an empty string, so the log calls can use the result unchecked.
std::string PathText(const CLBText *path) {
  if (path == nullptr) return std::string();
  const UTF8 *s = path->BufferUTF8Const();
  return s ? reinterpret_cast<const char *>(s) : "";
}

}  // namespace

// ---- construction and copies ------------------------------------------------------

void CXNodeItemHash::Set(const CISHashAndSize &h) {
  // An equal value returns early, so the file hears of real changes only.
  if (m_xValue == h) return;
  // __ContentChanged runs when m_xValue already holds the new hash, so the old one has to be saved
  // and handed over.
  const CISHashAndSize old = m_xValue;
  m_xValue = h;
  if (m_pFile != nullptr) m_pFile->__ContentChanged(old);
}

// Leaves the record invalid and chooses its kind: flags 0x200 for a wanted version, 0 for a backup
// record. The binding of m_xHash to a file survives, so clearing a bound record that had a hash
// reports a content change.
void CXShareNodeItem::Clear(bool wanted) {
  m_i64ID = m_i64RefersToID = m_i64Reserved1 = 0;
  m_xChangedByGuid = CISGuidBase();
  m_xHash = CISHashAndSize();
  m_i64VersionTime = m_i64Reserved2 = m_i64Size = m_i64Created = m_i64Modified = 0;
  m_uAttrib = 0;
  m_uFlags = wanted ? uint32_t(EnFl_WantedItem) : 0u;
}

// Takes the flags word whole, kind and pending-send marks included, whereas operator= filters it
// through __copy.
void CXShareNodeItem::CopyAll(const CXShareNodeItem &o) {
  __CopyFields(o);
  m_uFlags = o.m_uFlags;
}

// Leaves the flags to the callers, which each apply their own rule. The hash goes through
// CXNodeItemHash::Set, so the target keeps its own file binding and that file learns of a changed
// hash. A new data field has to be added here, in Clear and in __SameFields.
void CXShareNodeItem::__CopyFields(const CXShareNodeItem &s) {
  m_i64ID = s.m_i64ID;
  m_i64RefersToID = s.m_i64RefersToID;
  m_i64Reserved1 = s.m_i64Reserved1;
  m_xChangedByGuid = s.m_xChangedByGuid;
  m_xHash = s.m_xHash;
  m_i64VersionTime = s.m_i64VersionTime;
  m_i64Reserved2 = s.m_i64Reserved2;
  m_i64Size = s.m_i64Size;
  m_i64Created = s.m_i64Created;
  m_i64Modified = s.m_i64Modified;
  m_uAttrib = s.m_uAttrib;
}

// Flags are left out so that IsSame can compare them whole and __V3__IsEqual under a mask.
bool CXShareNodeItem::__SameFields(const CXShareNodeItem &o) const {
  return m_i64ID == o.m_i64ID && m_i64RefersToID == o.m_i64RefersToID && m_i64Reserved1 == o.m_i64Reserved1 &&
         m_xChangedByGuid == o.m_xChangedByGuid && m_xHash == o.m_xHash && m_i64VersionTime == o.m_i64VersionTime &&
         m_i64Reserved2 == o.m_i64Reserved2 && m_i64Size == o.m_i64Size && m_i64Created == o.m_i64Created &&
         m_i64Modified == o.m_i64Modified && m_uAttrib == o.m_uAttrib;
}

bool CXShareNodeItem::IsSame(const CXShareNodeItem &o) const { return __SameFields(o) && m_uFlags == o.m_uFlags; }

// The times are copied to locals because pointers to writable values are passed and the record is
// const here.
void CXShareNodeItem::StampTimesAndAttributes(const CLBText &path) const {
  __int64 created = m_i64Created, modified = m_i64Modified;
  CXEncFile::SetFileTime(path, &created, nullptr, &modified);
  CXEncFile::SetAttributes(path, int(m_uAttrib));
}

// The target keeps its kind and takes the filtered flags of the source. Source flags 0x2085 copied
// into a wanted record use the restore mask: 0x2085 & 0x1BD7 is 0x85, and with the kind bit the
// result is 0x285. A backup record would receive 0x2085 unchanged.
void CXShareNodeItem::__copy(const CXShareNodeItem &source) {
  const uint32_t own = m_uFlags & EnFl_WantedItem;
  uint32_t mask = kCopyMask;
  if (own != 0 && (source.m_uFlags & EnFl_AddedByCollision) != 0) mask = kCopyMaskRestore;
  __CopyFields(source);
  m_uFlags = (source.m_uFlags & mask) | own;
}

// Takes over the file's content description but leaves the version numbers and version time alone.
// The flags are replaced outright, kind bit included, so the target is a backup record afterwards
// whatever it was before.
void CXShareNodeItem::CopyFileInfo_(const CXShareNodeItem &source) {
  if (!source.IsValid() || !source.IsHashCalculated()) IS_ASSERT();
  m_i64Size = source.m_i64Size;
  m_i64Created = source.m_i64Created;
  m_i64Modified = source.m_i64Modified;
  m_uAttrib = source.m_uAttrib;
  m_i64Reserved1 = source.m_i64Reserved1;
  m_xChangedByGuid = source.m_xChangedByGuid;
  m_xHash = source.m_xHash;
  m_uFlags = source.m_uFlags & kFileInfoMask;
}

// ---- state tests ---------------------------------------------------------------------

bool CXShareNodeItem::IsMustRestore() const {
  if (!IsRestoreItem()) IS_ASSERT();
  return (m_uFlags & EnFl_MustRestore_) != 0;
}

// 0x580 covers both presence bits and RestoreRequested, so the content must be known to be stored
// and no request may be running. Flags 0x38D pass; 0x78D fail because a restore is already
// requested.
bool CXShareNodeItem::IsRestorePossible() const {
  if (!IsRestoreItem()) IS_ASSERT();
  return (m_uFlags & EnFl_MustRestore_) != 0 && (m_uFlags & 0x580u) == 0x180u;
}

bool CXShareNodeItem::IsRestoreInProgress() const {
  if (!IsRestoreItem()) IS_ASSERT();
  return (m_uFlags & EnFl_RestoreRequested) != 0;
}

// A deleted file has no content to send, so MustBackup alone does not suffice.
bool CXShareNodeItem::IsMustBackup() const {
  if (!IsBackupItem()) IS_ASSERT();
  return (m_uFlags & EnFl_MustBackup_) != 0 && (m_uFlags & EnFl_FileIsDeleted) == 0;
}

// Of the four bits in 0x9C0 only FileExistValid may be set: the server is known to lack the
// content, the file is not deleted and no backup is requested. Flags 0x115 pass, while 0x15 fail
// because the presence is still unknown.
bool CXShareNodeItem::IsBackupPossible() const {
  if (!IsBackupItem()) IS_ASSERT();
  return (m_uFlags & EnFl_MustBackup_) != 0 && (m_uFlags & 0x9C0u) == 0x100u;
}

bool CXShareNodeItem::IsBackupInProgress() const {
  if (!IsBackupItem()) IS_ASSERT();
  return (m_uFlags & EnFl_BackupRequested) != 0;
}

// A record whose last hashing failed is held back, but its mark stays, so it becomes due once
// HashFailed is cleared. The check argument adds an assertion against wanted records and does not
// alter the answer.
bool CXShareNodeItem::TestMustSendChangesToServer(bool check) const {
  if ((m_uFlags & EnFl_HashFailed) != 0) return false;
  if (check && IsRestoreItem()) IS_ASSERT();
  return (m_uFlags & (EnFl_MustSendToServer | EnFl_ValidEntry)) == (EnFl_MustSendToServer | EnFl_ValidEntry);
}

// The answer is the HashDone bit alone; the rest asserts that flag and hash agree. A folder must
// have the empty hash, a file with a size a valid one, and a file of size 0 the zero-sized or the
// invalid hash.
bool CXShareNodeItem::IsHashCalculated() const {
  const bool done = (m_uFlags & EnFl_HashDone) != 0;
  if (done) {
    if (IsDirectory()) {
      if (!(m_xHash == CISHashAndSize::ms_xEmptyHash)) IS_ASSERT();
    } else if (m_i64Size != 0) {
      if (!LooksCalculated(m_xHash)) IS_ASSERT();
    } else if (!(m_xHash == CISHashAndSize::ms_xZeroSizedHash) && !(m_xHash == CISHashAndSize::ms_xInvalidHash)) {
      IS_ASSERT();
    }
  } else if ((m_uFlags & EnFl_HashFailed) == 0 && LooksCalculated(m_xHash)) {
    // A usable hash without HashDone is accepted only together with HashFailed, because __HashFile
    // leaves the former hash in place when reading fails.
    IS_ASSERT();
  }
  return done;
}

// Both records must be hashed, so two unhashed records of equal size do not count as the same
// content.
bool CXShareNodeItem::IsHashAndSizeSame(const CXShareNodeItem &o) const {
  return m_i64Size == o.m_i64Size && (m_uFlags & EnFl_HashDone) != 0 && (o.m_uFlags & EnFl_HashDone) != 0 &&
         m_xHash == o.m_xHash;
}

// Bit 0, the read-only attribute on Windows, is ignored, so switching it does not count as a
// difference.
bool CXShareNodeItem::IsFileAttribsSame(const CXShareNodeItem &o) const {
  return m_i64Size == o.m_i64Size && m_i64Created == o.m_i64Created && m_i64Modified == o.m_i64Modified &&
         (m_uAttrib & ~1u) == (o.m_uAttrib & ~1u);
}

bool CXShareNodeItem::__V3__IsEqual(const CXShareNodeItem &o, uint32_t mask) const {
  return __SameFields(o) && (m_uFlags & mask) == (o.m_uFlags & mask);
}

// The allowed bits depend on kind and side: RestoreRequested (0x400) is accepted in a client's
// wanted record but reported in a server's. Offending bits are logged and asserted, not removed.
bool CXShareNodeItem::ValidateNodeflags(bool server) const {
  uint32_t allowed;
  if (IsRestoreItem())
    allowed = server ? mc_uRestoreServer : mc_uRestoreClient;
  else
    allowed = server ? mc_uBackupServer : mc_uBackupClient;
  if ((m_uFlags & ~allowed) == 0) return true;
  CISSyncCommon::LoggerStatic(0, "Record flags %08x carry bits %08x not allowed here\n", unsigned(m_uFlags),
                              unsigned(m_uFlags & ~allowed));
  IS_ASSERT();
  return false;
}

// Without a file the client masks apply.
bool CXShareNodeItem::ValidateNodeflags(const CXShareNodeFile *file) const {
  return ValidateNodeflags(file != nullptr && file->IsServer());
}

// ---- setters -------------------------------------------------------------------------

void CXShareNodeItem::SetMustSendChangesToServer(CXShareNodeFile *file) {
  if (file != nullptr && file->IsServer()) IS_ASSERT();
  m_uFlags |= EnFl_MustSendToServer;
  // The file is told as well as the record; ClearMustSendChangesToServer later touches the
  // record's bit alone.
  if (file != nullptr) file->SetMustSendChangesToServer();
}

void CXShareNodeItem::ClearMustSendChangesToServer() {
  if (!IsBackupItem()) IS_ASSERT();
  m_uFlags &= ~uint32_t(EnFl_MustSendToServer);
}

void CXShareNodeItem::SetMustSendChangesToClient(CXShareNodeFile *file) {
  m_uFlags |= EnFl_MustSendToClient;
  if (file != nullptr) file->SetMustSendChangesToClient();
}

void CXShareNodeItem::SetMustRefresh(CXShareNodeFile *file, bool unused) {
  (void)unused;
  if (!IsBackupItem()) IS_ASSERT();
  const uint32_t before = m_uFlags;
  // HashDone goes together with the refresh mark, so the record no longer counts as hashed.
  m_uFlags = (m_uFlags | EnFl_MustRefresh) & ~uint32_t(EnFl_HashDone);
  // Compared before the send mark is added: a repeated call on an already marked, unhashed record
  // does not reach the file again.
  if (m_uFlags != before) SetMustSendChangesToServer(file);
}

void CXShareNodeItem::ClearMustRestore() {
  if (!IsRestoreItem()) IS_ASSERT();
  m_uFlags &= ~uint32_t(EnFl_MustRestore_);
}

void CXShareNodeItem::ClearMustBackup() {
  if (!IsBackupItem()) IS_ASSERT();
  m_uFlags &= ~uint32_t(EnFl_MustBackup_);
}

void CXShareNodeItem::SetRestoreInProgress() {
  if (!IsRestoreItem()) IS_ASSERT();
  m_uFlags |= EnFl_RestoreRequested;
}

void CXShareNodeItem::SetBackupInProgress() {
  if (!IsBackupItem()) IS_ASSERT();
  m_uFlags |= EnFl_BackupRequested;
}

void CXShareNodeItem::SetAsRestoreItem_(bool restore) {
  if (restore)
    m_uFlags |= EnFl_WantedItem;
  else
    m_uFlags &= ~uint32_t(EnFl_WantedItem);
}

// True means the content has to be backed up again. With unknown presence nothing changes. A
// running request is withdrawn and the server is to learn of it through BackupReset: flags 0x915
// become 0xC00115 and the result is true.
bool CXShareNodeItem::ResetBackupRequest(CXShareNodeFile *file) {
  if ((m_uFlags & EnFl_FileExistValid) == 0) return false;
  if ((m_uFlags & EnFl_BackupRequested) != 0) {
    m_uFlags = (m_uFlags & ~uint32_t(EnFl_BackupRequested)) | EnFl_MustSendToServer | EnFl_BackupReset;
    if (file != nullptr) file->SetMustSendChangesToServer();
  }
  if ((m_uFlags & EnFl_FileExistOnSever) == 0) {
    m_uFlags |= EnFl_MustBackup_;
    return true;
  }
  return false;
}

// Unless forced, the content must be confirmed as stored. A forced record gets MustRestore back
// too, yet IsRestorePossible still refuses it until both presence bits are set.
bool CXShareNodeItem::ResetRestoreRequest(bool force) {
  if (!force && (m_uFlags & kPresence) != kPresence) return false;
  m_uFlags = (m_uFlags & ~uint32_t(EnFl_RestoreRequested)) | EnFl_MustRestore_;
  return true;
}

const int64_t &CXShareNodeItem::GetCreated() const {
  if (!IsValid()) IS_ASSERT();
  return m_i64Created;
}

const int64_t &CXShareNodeItem::GetModified() const {
  if (!IsValid()) IS_ASSERT();
  return m_i64Modified;
}

const CISHashAndSize &CXShareNodeItem::GetHash() const {
  if (!IsValid()) IS_ASSERT();
  // Called for its assertions; the result is not needed.
  IsHashCalculated();
  return m_xHash;
}

// ---- version numbers -------------------------------------------------------------------

void CXShareNodeItem::SetID(int64_t id) {
  // An ID is given once: repeating the same number is accepted, another one asserts. It must be at
  // least 2 and greater than the version referred to.
  if ((m_i64ID != 0 && m_i64ID != id) || id < 2 || m_i64RefersToID >= id) IS_ASSERT();
  // 2 is the lowest ID and the reference must lie below it, so 1 is filled in.
  if (id == 2) m_i64RefersToID = 1;
  m_i64ID = id;
}

void CXShareNodeItem::SetRefersToID(int64_t ref) {
  // The mirror of the rule in SetID: a reference is set once, is not 0 and stays below an ID
  // already present.
  if ((m_i64RefersToID != 0 && m_i64RefersToID != ref) || (m_i64ID != 0 && m_i64ID <= ref) || ref == 0) IS_ASSERT();
  m_i64RefersToID = ref;
}

// Makes this record the successor of the previous one, still without an ID. After ID 5 it refers
// to 5 and is marked for the server. If the previous record has no ID yet and refers to 4, this
// one also refers to 4 and gets no new mark.
void CXShareNodeItem::__SetNextID(const CXShareNodeItem &previous) {
  const bool hadId = previous.m_i64ID != 0;
  m_i64RefersToID = hadId ? previous.m_i64ID : previous.m_i64RefersToID;
  m_i64ID = 0;
  if (hadId) m_uFlags |= EnFl_MustSendToServer;
}

// ---- assignment from a message or a local copy ---------------------------------------

bool CXShareNodeItem::Assign_(CXShareNodeFile *file, const CXShareNodeItem &source, EParamTag tag) {
  // Each mask below lets ValidEntry through, so a valid source makes the held record valid too.
  if (!source.IsValid()) IS_ASSERT();
  const bool server = file != nullptr && file->IsServer();
  const bool center = file != nullptr && file->IsRevivIdoder();
  CXShareNode *node = file != nullptr ? file->GetShareNode() : nullptr;
  const bool v3Client = !center && node != nullptr && server && node->IsClientV3();
  uint32_t mask = 0;
  // The tag tells which list the record came from, and so which side may take it and which flags
  // it accepts. Flags outside the mask are lost even if the held record had them, pending-send
  // marks included.
  switch (int(tag)) {
    case EParamTag_ClientValidNodelist:
      if (!server || source.IsRestoreItem()) IS_ASSERT();
      // Neither mask contains FileExistValid, so a client's report does not settle whether the
      // content is stored.
      mask = v3Client ? 0xE0F20C7u : 0x2047u;
      break;
    case EParamTag_LastServerKnownList:
    case EParamTag_ServerWantedListChanges:
      if (server) IS_ASSERT();
      if (source.IsRestoreItem()) {
        // A full list fills blank records; a change of the wanted version replaces the one held.
        if (tag == EParamTag_LastServerKnownList && IsValid()) IS_ASSERT();
        // MustRestore and the presence bits come across but RestoreRequested (0x400) does not, so
        // the record starts without a running request.
        mask = 0x13CFu;
      } else {
        mask = 0x1D7u;
      }
      break;
    case EParamTag_SharenodesInFile:
      // Loading fills blank records on the server. For backup records the masks drop
      // FileExistValid, so __V3__SetFlagsExistOnServer will consult the store even when not
      // forced.
      if (!server || IsValid() || (source.IsRestoreItem() && center)) IS_ASSERT();
      // A saved wanted version keeps what the device is to do with it, as the known list carries it.
      mask = source.IsRestoreItem() ? 0x13CFu : v3Client ? 0xE0F00C7u : 0xC7u;
      break;
    case EParamTag_LastShareList:
      if (source.IsRestoreItem()) IS_ASSERT();
      mask = 0x1C7u;
      break;
    case EParamTag_LocalRestoreList: mask = 0x3CFu; break;
    case EParamTag_End: mask = 0x33C7u; break;
    default: IS_ASSERT(); return false;
  }
  // The copy constructor keeps all flags but not the file binding of the hash, so this snapshot is
  // exact and sends no notices.
  CXShareNodeItem before(*this);
  __CopyFields(source);
  // The kind belongs to the held record, so the source's kind bit is masked out and the own one
  // kept.
  m_uFlags = (m_uFlags & EnFl_WantedItem) | (source.m_uFlags & mask & ~uint32_t(EnFl_WantedItem));
  if (tag == EParamTag_End && IsRestoreItem()) m_uFlags &= ~uint32_t(EnFl_AddedByCollision);
  // Measured before the marks below are added, so these do not count as a change in the result.
  const bool changed = !IsSame(before);
  if (tag == EParamTag_ClientValidNodelist && changed && file != nullptr) file->SetDirty();
  // These marks must follow the masking above, which would have removed them.
  if (tag == EParamTag_SharenodesInFile && !center) {
    if (!IsRestoreItem()) m_uFlags |= EnFl_MustRefresh;
    SetMustSendChangesToClient(file);
  }
  ValidateNodeflags(server);
  return changed;
}

// ---- message form ----------------------------------------------------------------------

bool CXShareNodeItem::BlobFromStruct(CXShareNodeFile *file, CXParams &params, EParamTag tag) {
  // Writing also changes the record: lists bound for the other side clear the matching pending
  // mark, while SharenodesInFile and LocalRestoreList leave it. The server's outgoing lists
  // therefore require this thread to hold the file's lock.
  const bool server = file != nullptr && file->IsServer();
  const bool lockHeld = file != nullptr && file->IsLockedByThisThread();
  switch (int(tag)) {
    case EParamTag_ClientValidNodelist:
      if (server) IS_ASSERT();
      m_uFlags &= ~uint32_t(EnFl_MustSendToServer);
      break;
    case EParamTag_LastServerKnownList:
    case EParamTag_ServerWantedListChanges:
      if (!server || !lockHeld) IS_ASSERT();
      m_uFlags &= ~uint32_t(EnFl_MustSendToClient);
      break;
    case EParamTag_SharenodesInFile:
      if (!server) IS_ASSERT();
      break;
    case EParamTag_LastShareList:
      if (!server || !lockHeld || (IsValid() && IsRestoreItem())) IS_ASSERT();
      m_uFlags &= ~uint32_t(EnFl_MustSendToClient);
      break;
    case EParamTag_LocalRestoreList:
      if (server) IS_ASSERT();
      break;
    default: IS_ASSERT(); return false;
  }
  ValidateNodeflags(server);
  bool ok = params.AddParam(EnFl(m_uFlags & ~kNeverSent));
  // An invalid record consists of its flags word alone, and StructFromBlob stops at the same
  // point.
  if (!IsValid()) return ok;
  // Order and types from here on are the message form and must match StructFromBlob. AddParam
  // stands before the test of ok, so one failure does not skip the later fields.
  ok = params.AddParam((long long)m_i64ID) && ok;
  ok = params.AddParam((long long)m_i64RefersToID) && ok;
  ok = params.AddParam((long long)m_i64Reserved1) && ok;
  ok = params.AddParam(m_xChangedByGuid) && ok;
  ok = params.AddParam(m_xHash) && ok;
  ok = params.AddParam((long long)m_i64VersionTime) && ok;
  ok = params.AddParam((long long)m_i64Reserved2) && ok;
  ok = params.AddParam((long long)m_i64Size) && ok;
  ok = params.AddParam((long long)m_i64Created) && ok;
  ok = params.AddParam((long long)m_i64Modified) && ok;
  ok = params.AddParam((unsigned int)m_uAttrib) && ok;
  return ok;
}

// The kind comes from the message, as the flags word replaces what Clear set. If the flags cannot
// be read the record stays untouched; a later failure returns false with the record partly filled
// and possibly flagged valid, so callers must test the result.
bool CXShareNodeItem::StructFromBlob(CXParams &params) {
  EnFl flags = EnFl_None;
  if (!params.GetParam(flags)) return false;
  Clear(false);
  m_uFlags = uint32_t(flags);
  if (!IsValid()) return true;
  // Slots 0 to 2 hold the numbers before the GUID and hash, slots 3 to 7 those after them.
  long long v[10] = {0};
  unsigned int attrib = 0;
  bool ok = true;
  // A failed type test skips GetParam but not the rest of the loop, so a mismatch shows in the
  // final result and not as an early return.
  for (int i = 0; i < 3; ++i) ok = params.IsNextParam(v[i]) && params.GetParam(v[i]) && ok;
  ok = params.IsNextParam(m_xChangedByGuid) && params.GetParam(m_xChangedByGuid) && ok;
  // Read into a plain value first, because m_xHash has to change through its assignment, which
  // informs a bound file.
  CISHashAndSize hash;
  ok = params.PeekTag() == CXParams::eTypeHashAndSize && params.GetParam(hash) && ok;
  m_xHash = hash;
  for (int i = 3; i < 8; ++i) ok = params.IsNextParam(v[i]) && params.GetParam(v[i]) && ok;
  ok = params.PeekTag() == CXParams::eTypeInt && params.GetParam(attrib) && ok;
  m_i64ID = v[0];
  m_i64RefersToID = v[1];
  m_i64Reserved1 = v[2];
  m_i64VersionTime = v[3];
  m_i64Reserved2 = v[4];
  m_i64Size = v[5];
  m_i64Created = v[6];
  m_i64Modified = v[7];
  m_uAttrib = attrib;
  return ok;
}

// ---- scanning and hashing ------------------------------------------------------------

bool CXShareNodeItem::SetScannedInfo_(CXShareNodeFile *file, const __WIN32_FIND_DATAW &find, const CLBText *path,
                                      CISFastFile *fastFile, const CISHashAndSize *knownHash, CXTcpStatus *status) {
  if (file != nullptr && file->IsServer()) IS_ASSERT();
  if (IsRestoreItem()) IS_ASSERT();
  // Only the folder bit is kept, so read-only, archive and similar attributes cannot make two
  // scans differ.
  m_uAttrib = find.dwFileAttributes & 0x10u;
  m_i64Created = FileTime(find.ftCreationTime);
  m_i64Modified = FileTime(find.ftLastWriteTime);
  m_i64Size = int64_t((uint64_t(find.nFileSizeHigh) << 32) | find.nFileSizeLow);
  if (file != nullptr && file->GetShareNode() != nullptr) m_xChangedByGuid = file->GetShareNode()->GetNodeGuid();
  m_i64Reserved1 = 0;
  m_uFlags |= EnFl_ValidEntry;
  // With neither path nor hash only the scan data is taken, and the hash and its flags stay as
  // they were. Otherwise the result is that of __HashFile.
  if (path == nullptr && knownHash == nullptr) return true;
  return __HashFile(file, path, fastFile, knownHash, status, false);
}

bool CXShareNodeItem::__HashFile(CXShareNodeFile *file, const CLBText *path, CISFastFile *fastFile,
                                 const CISHashAndSize *knownHash, CXTcpStatus *status, bool quiet, DWORD *error) {
  // True means the record changed. False covers both an unchanged record and a file that could not
  // be read, so callers that need the difference must look at HashFailed or at *error, which is
  // written only after an unsuccessful attempt.
  if (file != nullptr && file->IsServer()) IS_ASSERT();
  // Path and fast file come as a pair; without them a known hash is required.
  if ((path == nullptr) != (fastFile == nullptr)) IS_ASSERT();
  if (path == nullptr && knownHash == nullptr) IS_ASSERT();
  const std::string name = PathText(path);
  DWORD status32 = 0;
  // Three passes at most: a size mismatch in pass 0 or 1 takes the file's data anew and hashes
  // again, one in pass 2 ends the attempt.
  for (int pass = 0;; ++pass) {
    // Read afresh in each pass, since the file may vanish or become a folder between scan and
    // hashing.
    const uint32_t attrib = path != nullptr ? CISFastFileItem::GetAttributes_ST(*path) : m_uAttrib;
    if (attrib == mc_uAttribMissing || (attrib & 0x10u) != 0 || IsDirectory())
      return __SetAttribsAndHash(attrib == mc_uAttribMissing ? attrib : (attrib & 0x10u), nullptr);
    if (file != nullptr && file->GetShareNode() != nullptr) file->GetShareNode()->SetHashingStarted();
    if (knownHash != nullptr) return __SetAttribsAndHash(attrib & 0x10u, knownHash);
    CISHashAndSize hash;
    if (path == nullptr || fastFile == nullptr) return false;
    const bool hashed = hash.CalculateHashRawFile(path->BufferUTF8Const(), *fastFile, status,
                                                  &CXTcpStatus::CallbackBreakerWhenDisconnected, nullptr, &status32);
    if (hashed) {
      // The size word of the hash is the file's size as read now.
      if (CISFastFileItem::FileSize(*path) == m_i64Size) {
        if ((m_uFlags & EnFl_HashFailed) != 0) {
          Log(0, "Hashed previously locked file %s\n", name.c_str());
          m_uFlags &= ~uint32_t(EnFl_HashFailed);
        }
        // Set before the call, so that __SetAttribsAndHash does not take the flag itself for a
        // change. Hashing again with the same result then returns false and keeps a pending
        // backup.
        m_uFlags |= EnFl_HashDone;
        return __SetAttribsAndHash(attrib & 0x10u, &hash);
      }
      Log(4, "File changed from scanning to hashing - %s\n", name.c_str());
      // A file that keeps changing is given up after a few passes and tried on a later scan.
      if (pass + 1 >= mc_nMaxRehash) {
        // 32 is the Windows sharing violation, so a file that keeps changing is handled below like
        // one in use.
        status32 = 32;
      } else {
        CISFastFileItem find;
        if (find.FindFirstUTF8(path->BufferUTF8Const(), false) == nullptr) {
          // 2 is the Windows code for a file not found, and the branch below then records the file
          // as deleted.
          status32 = 2;
        } else {
          // Size and times are renewed so that the next pass compares against the file as it is
          // now.
          const __WIN32_FIND_DATAW &data = find.GetFindData();
          m_uAttrib = data.dwFileAttributes & 0x10u;
          m_i64Created = FileTime(data.ftCreationTime);
          m_i64Modified = FileTime(data.ftLastWriteTime);
          m_i64Size = find.GetFoundSize();
          continue;
        }
      }
    }
    if (error != nullptr) *error = status32;
    // With the connection gone the failure is not blamed on the file, so HashFailed is not set.
    if (status != nullptr && !status->IsConnected()) return false;
    if (status32 == 2) {
      Log(4, "Can not read file - File missing %s\n", name.c_str());
      return __SetAttribsAndHash(mc_uAttribMissing, nullptr);
    }
    if (!quiet) {
      if (status32 == 32) {
        // HashFailed stays set from one attempt to the next, so a file that remains locked is
        // logged once.
        if ((m_uFlags & EnFl_HashFailed) == 0) Log(4, "Can not read file - File in use %s\n", name.c_str());
      } else {
        CISSyncCommon::LoggerStatic(4, "Can not read file - File may be in use (stat %d) %s\n", int(status32),
                                    name.c_str());
      }
    }
    // The former hash value stays in the record, but HashFailed keeps TestMustSendChangesToServer
    // from releasing it.
    m_uFlags = (m_uFlags | EnFl_HashFailed) & ~uint32_t(EnFl_HashDone);
    return false;
  }
}

// Brings attributes, hash and the three result flags into one consistent state: deleted, folder,
// failed or hashed. Returns whether anything of this changed.
bool CXShareNodeItem::__SetAttribsAndHash(uint32_t attrib, const CISHashAndSize *hash) {
  if (!IsBackupItem()) IS_ASSERT();
  const uint32_t oldAttrib = m_uAttrib;
  const CISHashAndSize oldHash = m_xHash;
  const uint32_t oldFlags = m_uFlags;
  if (attrib != m_uAttrib) {
    CISSyncCommon::LoggerStatic(5, "Attrib changed %02X -> %02X\n", m_uAttrib, attrib);
    m_uAttrib = attrib;
  }
  // Tested before the folder bit, because mc_uAttribMissing has all bits set and would pass for a
  // folder.
  if (attrib == mc_uAttribMissing) {
    if (hash != nullptr) IS_ASSERT();
    m_xHash = CISHashAndSize();
    m_uFlags = (m_uFlags & ~uint32_t(EnFl_HashFailed | EnFl_HashDone)) | EnFl_FileIsDeleted;
  } else if ((attrib & 0x10u) != 0) {
    // A folder has no content, so it carries no real hash and still counts as hashed.
    if (hash != nullptr && !(*hash == CISHashAndSize::ms_xEmptyHash)) IS_ASSERT();
    m_xHash = CISHashAndSize();
    m_uFlags = (m_uFlags & ~uint32_t(EnFl_HashFailed | EnFl_FileIsDeleted)) | EnFl_HashDone;
  } else if (hash == nullptr) {
    IS_ASSERT();
    m_xHash = CISHashAndSize();
    m_uFlags = (m_uFlags & ~uint32_t(EnFl_HashDone | EnFl_FileIsDeleted)) | EnFl_HashFailed;
  } else {
    m_xHash = *hash;
    m_uFlags = (m_uFlags & ~uint32_t(EnFl_HashFailed | EnFl_FileIsDeleted)) | EnFl_HashDone;
  }
  const uint32_t watched = EnFl_HashFailed | EnFl_HashDone | EnFl_FileIsDeleted;
  const bool changed = oldAttrib != m_uAttrib || !(oldHash == m_xHash) || (oldFlags & watched) != (m_uFlags & watched);
  // A pending or requested backup concerned the former state, so both flags go and the server is
  // to be told. Flags 0x815 with a new hash become 0x400005.
  if (changed) m_uFlags = (m_uFlags & ~uint32_t(EnFl_MustBackup_ | EnFl_BackupRequested)) | EnFl_MustSendToServer;
  return changed;
}

// ---- presence in the server store ------------------------------------------------------

bool CXShareNodeItem::__V3__SetFlagsExistOnServer(CXShareNodeFile *file, bool force) {
  // True means the presence flags were settled here, not that the content exists; false means an
  // earlier answer was kept.
  const bool hashed = (m_uFlags & EnFl_HashDone) != 0;
  // Folders and empty files need no stored content, so they count as present without a lookup.
  if (IsDirectory() || (hashed && m_xHash == CISHashAndSize::ms_xZeroSizedHash)) {
    m_uFlags |= kPresence;
    return true;
  }
  // Without a hash there is no name to look up, so the presence becomes unknown.
  if (!hashed) {
    m_uFlags &= ~kPresence;
    return true;
  }
  if ((m_uFlags & EnFl_FileExistValid) != 0 && !force) return false;
  const CLBText store = file != nullptr ? file->GetServerStoreFileName(m_xHash) : CLBText();
  // An empty store name counts as absent, and the answer is still marked valid.
  if (!store.isEmpty() && CISFastFileItem::FileExist(store))
    m_uFlags |= kPresence;
  else
    m_uFlags = (m_uFlags & ~uint32_t(EnFl_FileExistOnSever)) | EnFl_FileExistValid;
  return true;
}

void CXShareNodeItem::__V3__SetFlags_Restore(CXShareNodeFile *file) {
  // Neither kind has content to fetch, so callers must deal with them beforehand, as
  // SetFlags_BackupRestore does.
  if (IsDirectory() || m_xHash == CISHashAndSize::ms_xZeroSizedHash) IS_ASSERT();
  const CLBText store = file != nullptr ? file->GetServerStoreFileName(m_xHash) : CLBText();
  if (!store.isEmpty() && CISFastFileItem::FileExist(store)) {
    const uint32_t before = m_uFlags;
    m_uFlags = (m_uFlags & ~uint32_t(EnFl_MustBackup_)) | kPresence | EnFl_MustRestore_;
    if (m_uFlags != before) SetMustSendChangesToClient(file);
  } else if (file != nullptr) {
    // The content is not stored yet, so the flags stay as they are and the download is registered
    // under the hash. Without a node, empty values stand in for root, share and key.
    CXShareNode *node = file->GetShareNode();
    CXShareNodeFile::AddDownloadWhenFileReceived(
        node != nullptr ? node->GetRoot() : nullptr, file, node != nullptr ? node->GetShareGuid() : CISGuidBase(),
        file->GetPathstoreItem(), m_xHash, node != nullptr ? node->GetKeyHash(true) : CXKeyHash());
  }
}

void CXShareNodeItem::SetFlags_BackupRestore(CXShareNodeFile *file, bool backup) {
  IS_ASSERT();  // an unexpected path: reported on every call
  const uint32_t before = m_uFlags;
  const uint32_t want = backup ? uint32_t(EnFl_MustBackup_) : uint32_t(EnFl_MustRestore_);
  if (IsDirectory()) {
    m_uFlags = (m_uFlags | kPresence) & ~uint32_t(EnFl_MustBackup_);
    if (!backup) m_uFlags |= EnFl_MustRestore_;
  } else {
    const CLBText store = file != nullptr ? file->GetServerStoreFileName(m_xHash) : CLBText();
    // Stored content makes a backup pointless, so MustBackup is cleared even when a backup was
    // asked for.
    if (m_xHash == CISHashAndSize::ms_xZeroSizedHash || (!store.isEmpty() && CISFastFileItem::FileExist(store))) {
      m_uFlags = (m_uFlags | kPresence) & ~uint32_t(EnFl_MustBackup_);
      if (!backup) m_uFlags |= EnFl_MustRestore_;
    } else if (store.isEmpty()) {
      // Without a store name the presence cannot be judged, so its flags are left alone.
      m_uFlags |= want;
    } else {
      // Folders, empty files and stored content are excluded by now, which meets the precondition
      // of __V3__SetFlags_Restore; normally it registers the download here.
      if (!backup) __V3__SetFlags_Restore(file);
      m_uFlags = (m_uFlags & ~uint32_t(EnFl_FileExistOnSever)) | EnFl_FileExistValid | want;
    }
  }
  if (m_uFlags != before) SetMustSendChangesToClient(file);
}

// ---- diagnostic dump -----------------------------------------------------------------

namespace {
struct SFlagName {
  uint32_t bit;
  const char *name;
};
// Dump finds names only through this table, so a new EnFl bit needs an entry here; until then it
// shows only in the hexadecimal word.
constexpr SFlagName kFlagNames[] = {
    {EnFl_ValidEntry, "EnFl_ValidEntry"},
    {EnFl_HashFailed, "EnFl_HashFailed"},
    {EnFl_HashDone, "EnFl_HashDone"},
    {EnFl_MustRestore_, "EnFl_MustRestore_"},
    {EnFl_MustBackup_, "EnFl_MustBackup_"},
    {EnFl_FileIsDeleted, "EnFl_FileIsDeleted"},
    {EnFl_FileExistOnSever, "EnFl_FileExistOnSever"},
    {EnFl_FileExistValid, "EnFl_FileExistValid"},
    {EnFl_WantedItem, "EnFl_WantedItem"},
    {EnFl_RestoreRequested, "EnFl_RestoreRequested"},
    {EnFl_BackupRequested, "EnFl_BackupRequested"},
    {EnFl_CollisionDetected, "EnFl_CollisionDetected"},
    {EnFl_AddedByCollision, "EnFl_AddedByCollision"},
    {EnFl_V3_WaitForServer, "EnFl_V3_WaitForServer"},
    {EnFl_V3_UL_Logged, "EnFl_V3_UL_Logged"},
    {EnFl_V3_DL_Logged, "EnFl_V3_DL_Logged"},
    {EnFl_V3_Deleted_Logged, "EnFl_V3_Deleted_Logged"},
    {EnFl_MustRefresh, "EnFl_MustRefresh"},
    {EnFl_MustSendToClient, "EnFl_MustSendToClient"},
    {EnFl_MustSendToServer, "EnFl_MustSendToServer"},
    {EnFl_BackupReset, "EnFl_BackupReset"},
    {EnFl_V3_UL_MustLog, "EnFl_V3_UL_MustLog"},
    {EnFl_V3_DL_MustLog, "EnFl_V3_DL_MustLog"},
    {EnFl_V3_Deleted_MustLog, "EnFl_V3_Deleted_MustLog"},
};
}  // namespace

// An invalid record prints nothing.
void CXShareNodeItem::Dump(const char *caption, char marker) const {
  if (!IsValid()) return;
  CISSyncCommon::LoggerStatic(4, "%c--- %s ---   NodeFlags...: %6X\n", marker, caption != nullptr ? caption : "",
                              m_uFlags);
  std::string names;
  for (const SFlagName &f : kFlagNames)
    if ((m_uFlags & f.bit) != 0) names.append(f.name).append(", ");
  CISSyncCommon::LoggerStatic(4, "%c        %s\n", marker, names.c_str());
  char text[100];
  m_xChangedByGuid.GuidToString(text, int(sizeof text), CISGuidBase::EGuidFormat_Braces);
  CISSyncCommon::LoggerStatic(4, "%c        m_xChangedByGuid..: %s\n", marker, text);
  // The 26 packed characters of the full file name; a hash that names no
  // stored content (none, empty file, invalid) is shown in the same form.
  CXPack pack;
  // Only the first 16 bytes are shown, read as two little-endian numbers so that the text is the
  // same on any processor.
  const unsigned char *bytes = m_xHash->GetBytes();
  const long long first = static_cast<long long>(IS_LoadLE64(bytes));
  const long long second = static_cast<long long>(IS_LoadLE64(bytes + 8));
  CISSyncCommon::LoggerStatic(4, "%c        m_xHash...........: %s\n", marker, pack.ToString(first, second));
  CISSyncCommon::LoggerStatic(4, "%c        m_i64Created......: %s\n", marker,
                              ISTime::ISTimeFormat_Common(text, int(sizeof text), m_i64Created));
  CISSyncCommon::LoggerStatic(4, "%c        m_i64Modified.....: %s\n", marker,
                              ISTime::ISTimeFormat_Common(text, int(sizeof text), m_i64Modified));
}

// ---- the releaser of process-wide objects --------------------------------------------

std::atomic<int> CXStaticObjectReleaser::ms_lInstances{0};

CXStaticObjectReleaser::CXStaticObjectReleaser() { ms_lInstances.fetch_add(1); }

// fetch_sub returns the count before the decrement, so 1 identifies the last instance, even when
// several end at once on different threads.
CXStaticObjectReleaser::~CXStaticObjectReleaser() {
  if (ms_lInstances.fetch_sub(1) == 1) CISFastFile::SetPreAllocateOff();
}
