/*
 * Keeps an encrypted, append-only history of version and filename-id entries in a file beside a
 * share node's list file, and hands out filename ids from that file's header. Entries gather in
 * plain form in m_vPending; Flush encrypts them into m_vEncrypted and appends them as
 * length-prefixed records ahead of a two-byte zero terminator. The header holds the terminator's
 * offset and the last id given, and is read and changed under a lock on the file's first 32 bytes.
 * A record stays queued until the header that covers it is written, so a failed write is tried
 * again by the next Flush.
 */
#include "xsharenodeversions.h"

#include <bit>
#include <cstring>
#include <string>

#include "isfastfileitem.h"
#include "issynccommon.h"
#include "istime.h"
#include "tracer.h"
#include "xaes.h"
#include "xparams.h"
#include "xsharenode.h"
#include "xsharenodefile.h"
#include "xsharenodeitem.h"

// The header is written as the raw bytes of its struct, so its integers have the byte order of the
// machine.
static_assert(std::endian::native == std::endian::little, "the history file is little-endian");

namespace {
// These tags are stored in the records, so changing a value would make existing entries
// unrecognisable.
const EParamTag kFilenameIdEntry = EParamTag(51);
const EParamTag kVersionEntry = EParamTag(52);
const int kBufferSize = 1024;
// Room kept in a record for the padding atoms of the encryption step.
const int kPadRoom = 16;
}  // namespace

// One lock serves all objects of the class in the process; the range lock on the file covers other
// processes. The helpers that begin with two underscores take no critical section themselves.
CISCritObject &CXShareNodeVersions::ms_xCrit = *new CISCritObject;  // outlives library threads at exit

// Describes a history without records: the end offset lies just behind the 32-byte header, and a
// last id of 0 makes 1 the first id given out, unless the caller's candidate is higher.
void CXShareNodeVersionsHeader::Clear() {
  std::memset(this, 0, sizeof *this);
  m_i64EndOffset = 32;
}

CXShareNodeVersions::CXShareNodeVersions(CXShareNode *node) : m_pNode(node) {}

// Queued entries exist only in memory, so they have to be flushed before the file is closed.
CXShareNodeVersions::~CXShareNodeVersions() {
  if (!m_vPending.empty() || !m_vEncrypted.empty()) Flush();
  m_xFile->Close(false);
}

CXPointer<CXShareNodeVersions> CXShareNodeVersions::NewObject(CXShareNode *node) {
  return CXPointer<CXShareNodeVersions>(new CXShareNodeVersions(node));
}

const char *CXShareNodeVersions::GetObjectName() const {
  return "virtual const char *CXShareNodeVersions::GetObjectName() const";
}

// Puts _trans before the extension, so data\list.dat becomes data\list_trans.dat. A dot in a
// folder name is not an extension: a.b\list has its last dot before its last separator and becomes
// a.b\list_trans, with an assertion.
CLBText CXShareNodeVersions::CreateTransactionFileName(const CLBText &listFileName) {
  const WCHAR *w = listFileName.BufferWideConst();
  std::wstring name(w ? w : L"");
  const size_t dot = name.rfind(L'.');
  const size_t sep = name.find_last_of(L"\\/");
  if (dot == std::wstring::npos || (sep != std::wstring::npos && dot < sep)) {
    IS_ASSERT();
    name += L"_trans";
  } else {
    name.insert(dot, L"_trans");
  }
  return CLBText(name.c_str());
}

void CXShareNodeVersions::CreateAndSetTransFileName(const CLBText &listFileName) {
  m_sFileName = CreateTransactionFileName(listFileName);
}

// Makes sure m_vPending has a last element to append to. Each record opens with a 0 parameter,
// which __SealIfFull repeats for the records it starts.
bool CXShareNodeVersions::__GetBuffer() {
  if (!m_vPending.empty()) return true;
  std::unique_ptr<CXParams> p(new CXParams(kBufferSize, kBufferSize));
  if (!p->AddParam(0)) {
    IS_ASSERT();
    return false;
  }
  m_vPending.push_back(std::move(p));
  return true;
}

// Called after an entry is appended, with the write position from before it. If the entry leaves
// less than kPadRoom below the limit, it is cut off the open record and moved to a new one, so an
// entry is not split across records.
void CXShareNodeVersions::__SealIfFull(int before) {
  CXParams &open = *m_vPending.back();
  if (open.GetWritePos() + kPadRoom <= mc_nMaxRecord) return;
  // The entry goes into a record of its own; the full one keeps what it had.
  const int entryStart = before;
  // The bytes are copied out before the reset takes the write position back over them.
  std::vector<unsigned char> entry(open.GetWriteBuffer() + entryStart, open.GetWriteBuffer() + open.GetWritePos());
  open.ResetPutIndex(entryStart);
  std::unique_ptr<CXParams> next(new CXParams(kBufferSize, kBufferSize));
  next->AddParam(0);
  m_vPending.push_back(std::move(next));
  CXParams &fresh = *m_vPending.back();
  CXParams copy;
  copy.SetBuffGet(entry.data(), int(entry.size()));
  fresh.AddParamData(copy);
}

// Only queues the entry; it reaches the disk with a later Flush. The fields carry no names, so
// their order is part of the stored format.
bool CXShareNodeVersions::AddVersionInfo(CXShareNodeFile *, const CXShareNodeItem &item) {
  if (item.m_i64ID == 0) IS_ASSERT();
  CISCrit lock(ms_xCrit);
  if (!__GetBuffer()) {
    IS_ASSERT();
    return false;
  }
  CXParams &p = *m_vPending.back();
  const int before = p.GetWritePos();
  p.AddTag(kVersionEntry);
  p.AddParam((long long)item.m_i64ID);
  p.AddParam((long long)item.m_i64RefersToID);
  p.AddParam((long long)item.m_i64Reserved1);
  p.AddParam(item.m_xChangedByGuid);
  p.AddParam(item.m_xHash);
  p.AddParam((long long)item.m_i64VersionTime);
  p.AddParam((long long)item.m_i64Reserved2);
  p.AddParam((long long)item.m_i64Size);
  p.AddParam((long long)item.m_i64Created);
  p.AddParam((long long)item.m_i64Modified);
  p.AddParam((unsigned int)item.m_uAttrib);
  p.AddParam(EnFl(item.m_uFlags));
  __SealIfFull(before);
  return true;
}

// Queues the pairing of the file's id with its relative path. On a node where IsRevivIdoder holds,
// it also lifts the header's last id to at least this one, so that GetNextAvailableFileNumber
// cannot give the same id out again.
void CXShareNodeVersions::SetFilenameID(CXShareNodeFile *file) {
  if (!file) {
    IS_ASSERT();
    return;
  }
  CISCrit lock(ms_xCrit);
  if (!__GetBuffer()) {
    IS_ASSERT();
    return;
  }
  if (m_pNode && m_pNode->IsRevivIdoder()) {
    if (__OpenAndLock(true)) {
      CXShareNodeVersionsHeader h;
      if (__ReadHeader(h) && file->GetFileNameId() > h.m_nLastFilenameId) {
        IS_ASSERT();
        h.m_nLastFilenameId = file->GetFileNameId();
        if (!__WriteHeader(h)) IS_ASSERT();
      }
      __Unlock();
    }
  }
  CXParams &p = *m_vPending.back();
  const int before = p.GetWritePos();
  p.AddTag(kFilenameIdEntry);
  p.AddParam(file->GetFileNameId());
  p.AddParam(file->GetFileNameRel());
  __SealIfFull(before);
}

// Returns the id after the header's last one, or the candidate if that is higher, and stores the
// result as the new last id. With a last id of 7, candidate 5 gives 8 and candidate 12 gives 12.
// Reading and writing under one file lock keeps two processes from getting the same id; 0 means
// failure.
int CXShareNodeVersions::GetNextAvailableFileNumber(int candidate) {
  CISCrit lock(ms_xCrit);
  int number = 0;
  if (__OpenAndLock(true)) {
    CXShareNodeVersionsHeader h;
    if (__ReadHeader(h)) {
      number = h.m_nLastFilenameId + 1;
      if (number < candidate) {
        IS_ASSERT();
        number = candidate;
      }
      h.m_nLastFilenameId = number;
      // Seen by every process at once; on disk with the flush of the change that takes the id.
      if (!__WriteHeader(h, false)) {
        IS_ASSERT();
        number = 0;
      }
    }
    __Unlock();
    if (number != 0) return number;
  }
  IS_ASSERT();
  return 0;
}

// On success the caller holds the range lock and must call __Unlock. The file stays open between
// calls, so later calls only take the lock again.
bool CXShareNodeVersions::__OpenAndLock(bool) {
  if (m_bOpen) {
    if (m_xFile->LockRange(true, 0, 32)) return true;
    IS_ASSERT();
    return false;
  }
  bool created = false;
  if (m_sFileName.isEmpty() || !m_xFile->CreateOpenAndLock(m_sFileName, &created, true, 0, 32, false)) {
    IS_ASSERT();
    return false;
  }
  m_bOpen = true;
  // A new file gets its header and terminator at once, 34 bytes in all, which agrees with the end
  // offset of 32 that Flush compares with the size less 2.
  if (created) {
    CXShareNodeVersionsHeader h;
    h.Clear();
    const unsigned char end[2] = {0, 0};
    if (!__WriteHeader(h, false) || m_xFile->Write(end, 2) != 2 || !m_xFile->Flush()) {
      IS_ASSERT();
      __Unlock();
      return false;
    }
    m_bHeaderUnsynced = false;
  }
  return true;
}

void CXShareNodeVersions::__Unlock() { m_xFile->UnLockRange(); }

// Expects the file open and locked, and leaves it closed and unlocked whether or not the rename
// works. After a successful rename the old name is free, so the next __OpenAndLock creates an
// empty history there.
bool CXShareNodeVersions::__SetAsideDamaged() {
  __Unlock();
  m_xFile->Close(false);
  m_bOpen = false;
  m_bHeaderUnsynced = false;  // the close synced it
  char when[64];
  ISTime::ISTimeFormat_ForFileName(when, int(sizeof when), ISTime::ISGetSystemTime());
  CLBText aside(m_sFileName);
  aside += CLBText((".damaged-" + std::string(when)).c_str());
  const bool moved = CISFastFileItem::Rename_ST(aside, m_sFileName) == 0;
  CISSyncCommon::LoggerStatic(
      0, moved ? "The damaged version history is kept as %S\n" : "Cannot set the damaged version history aside as %S\n",
      aside.BufferWideConst());
  return moved;
}

// On a short read the header is reset, so the caller gets defaults rather than half-filled fields,
// together with false. An empty file is the one short read that raises no assertion.
bool CXShareNodeVersions::__ReadHeader(CXShareNodeVersionsHeader &header) {
  m_xFile->Seek(0, 0);
  const int n = m_xFile->Read(&header, int(sizeof header));
  if (n == int(sizeof header)) return true;
  if (n != 0) IS_ASSERT();
  header.Clear();
  return false;
}

bool CXShareNodeVersions::__WriteHeader(const CXShareNodeVersionsHeader &header, bool sync) {
  m_xFile->Seek(0, 0);
  if (m_xFile->Write(&header, int(sizeof header)) != int(sizeof header)) {
    IS_ASSERT();
    return false;
  }
  // Set before the sync and cleared only after it succeeds, so a header whose sync was skipped or
  // failed is synced by a later __SyncHeader.
  m_bHeaderUnsynced = true;
  if (!sync) return true;
  if (!m_xFile->Flush()) {
    IS_ASSERT();
    return false;
  }
  m_bHeaderUnsynced = false;
  return true;
}

// Used on the paths of Flush that append nothing, so that ids already handed out still reach the
// disk.
void CXShareNodeVersions::__SyncHeader() {
  if (!m_bHeaderUnsynced || !m_bOpen) return;
  if (m_xFile->Flush())
    m_bHeaderUnsynced = false;
  else
    IS_ASSERT();
}

// Returns true on every path, including those that keep records for later, so the result does not
// tell whether anything was written.
bool CXShareNodeVersions::Flush() {
  CISCrit lock(ms_xCrit);
  std::vector<std::unique_ptr<CXParams>> pending;
  pending.swap(m_vPending);
  if (pending.empty() && m_vEncrypted.empty()) {
    __SyncHeader();
    return true;
  }
  // Without a key nothing can be encrypted, so the queued entries are dropped; the header is not
  // encrypted and is still synced.
  if (!m_pKey) {
    IS_ASSERT();
    m_vEncrypted.clear();
    __SyncHeader();
    return true;
  }
  for (std::unique_ptr<CXParams> &p : pending) {
    if (!p->EncryptWithCompress(*m_pKey)) {
      IS_ASSERT();
      continue;
    }
    // New records go behind those left by a failed flush, which keeps the history in order and
    // avoids encrypting anything twice.
    m_vEncrypted.emplace_back(p->GetWriteBuffer(), p->GetWriteBuffer() + p->GetWritePos());
  }
  CXShareNodeVersionsHeader h;
  if (!__OpenAndLock(true) || !__ReadHeader(h)) {
    __SyncHeader();
    if (m_bOpen) __Unlock();
    // Kept: the next flush tries again.
    CISSyncCommon::LoggerStatic(0, "Version history not written, kept for the next flush  - %S\n",
                                m_sFileName.BufferWideConst());
    return true;
  }
  __int64 size = m_xFile->FileSize();
  // An end inside the header would write over it; an end past the file's end would leave a gap of zeros, read
  // as the terminator, before the records. A terminator cut short is written over in place.
  if (h.m_i64EndOffset < __int64(sizeof h) || h.m_i64EndOffset > size) {
    CISSyncCommon::LoggerStatic(0, "Damaged version history: end %lld, size=%lld  - %S\n", (long long)h.m_i64EndOffset,
                                (long long)size, m_sFileName.BufferWideConst());
    IS_ASSERT();
    // Saved now because __ReadHeader below replaces h with the header of the new file.
    const int32_t lastId = h.m_nLastFilenameId;
    if (!__SetAsideDamaged() || !__OpenAndLock(true) || !__ReadHeader(h)) {
      if (m_bOpen) __Unlock();
      CISSyncCommon::LoggerStatic(0, "Version history not written, kept for the next flush  - %S\n",
                                  m_sFileName.BufferWideConst());
      return true;
    }
    // The new history goes on after the filename ids handed out before.
    if (lastId > h.m_nLastFilenameId) {
      h.m_nLastFilenameId = lastId;
      if (!__WriteHeader(h, false)) IS_ASSERT();
    }
    size = m_xFile->FileSize();
  }
  // A mismatch here is only reported, and writing goes on at the end offset. If a 100-byte record
  // was appended at 32 but its header was not written, the size is 136 while the end is still 32;
  // the retry writes over the same place.
  if (h.m_i64EndOffset != size - 2) {
    CISSyncCommon::LoggerStatic(0, "Bad Filesize  l1=%lld, size=%lld  - %S\n", (long long)h.m_i64EndOffset,
                                (long long)size, m_sFileName.BufferWideConst());
    IS_ASSERT();
  }
  m_xFile->Seek(h.m_i64EndOffset, 0);
  bool written = true;
  __int64 end = h.m_i64EndOffset;
  for (const std::vector<unsigned char> &r : m_vEncrypted) {
    const int len = int(r.size());
    // The length is stored low byte first, so 300 becomes 44 and 1. A length of zero is the
    // terminator.
    const unsigned char field[2] = {uint8_t(len & 0xFF), uint8_t(len >> 8)};
    if (m_xFile->Write(field, 2) != 2 || m_xFile->Write(r.data(), len) != len) {
      written = false;
      break;
    }
    // Counts the two length bytes as well: a 100-byte record at 32 moves the end to 134, where the
    // terminator goes.
    end += len + 2;
  }
  const unsigned char terminator[2] = {0, 0};
  // The records are on disk before the header that points past them, so a loss of power between the two
  // syncs leaves the header of the records before.
  if (written && m_xFile->Write(terminator, 2) == 2 && m_xFile->Flush()) {
    h.m_i64EndOffset = end;
    if (__WriteHeader(h)) m_vEncrypted.clear();
  } else {
    __SyncHeader();
    CISSyncCommon::LoggerStatic(0, "Version history not written, kept for the next flush  - %S\n",
                                m_sFileName.BufferWideConst());
  }
  __Unlock();
  return true;
}
