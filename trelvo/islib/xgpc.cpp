/*
 * Keeps the record that ties one PC to one share of an account: path, e-mail data, status, sync
 * type and roles. Setters change m_xData under m_xDataLock and mark the record; __ClearDirtyHeld
 * later gives the pending change its counter and time. Those two values decide which side wins
 * when the record meets a file item in __MergeBothWays or a blob in StructFromBlob. The sync type
 * follows the share, and __UpdateMasterSlave derives the roles from the share's owner. The lock is
 * not recursive, so a method must release it before calling another one that locks.
 */
#include "xgpc.h"
#include "xdlllog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "istime.h"
#include "misclib/tracer.h"
#include "xaccount.h"
#include "xgroup.h"
#include "xpc.h"
#include "xx.h"
#include "xx_tables.h"
#include "xxstandins.h"

namespace {

using xtable::CompareGuid;
using xtable::TextLength;

// Stores text cut to the field and zero-filled; true when the bytes changed.
bool StoreText(UTF8 *field, int size, const CLBText &text) {
  // Zero-filled, so the compare below covers the whole field including any stale tail. size must
  // not exceed mc_nPathSize, the length of this buffer.
  UTF8 cut[CXGPCData::mc_nPathSize] = {};
  const UTF8 *p = text.BufferUTF8Const();
  const int length = p != nullptr ? text.lengthUTF8() : 0;
  // One byte stays free for the closing zero. With size 4, the bytes 61 62 C3 A9 start at n = 3;
  // p[3] is a continuation byte, so n drops to 2 and only the two letters are stored.
  int n = std::min(length, size - 1);
  // A text cut short ends before the character the cut would split.
  while (n > 0 && n < length && (p[n] & 0xC0) == 0x80) --n;
  if (n > 0) std::memcpy(cut, p, size_t(n));
  if (std::memcmp(field, cut, size_t(size)) == 0) return false;
  std::memcpy(field, cut, size_t(size));
  return true;
}

void StoreBytes(UTF8 *field, int size, const unsigned char *bytes, int count) {
  // Clearing first wipes the old tail and keeps a closing zero: 20 bytes for a field of size 8
  // store 7. Null bytes or a count of 0 empty the field.
  std::memset(field, 0, size_t(size));
  if (bytes != nullptr && count > 0) std::memcpy(field, bytes, size_t(std::min(count, size - 1)));
}

}  // namespace

// ---- CXGPCData ---------------------------------------------------------------

CXGPCData::CXGPCData()
    : m_xAccount(),
      m_xGroup(),
      m_xPC(),
      m_szSyncPath{},
      m_szEmail{},
      m_xEmailGuid(),
      m_nEmailDelay(0),
      m_nReserved1(0),
      m_i64Expiration(0),
      m_i64ChangeTime(0),
      m_nChangeCounter(0),
      m_ucStatus(0),
      m_ucSyncType(0),
      m_aucReserved2{},
      m_dwRoles(0),
      m_dwReserved3(0),
      m_i64EmailLastChanged(0),
      m_i64EmailLastSent(0),
      m_i64EmailConnected(0) {}

void CXGPCData::Clear() {
  const CISGuidBase account = m_xAccount, group = m_xGroup, pc = m_xPC;
  *this = CXGPCData();
  m_xAccount = account;
  m_xGroup = group;
  m_xPC = pc;
}

// The length must exceed 1, so a path of a single character such as / is rejected like an empty
// one.
bool CXGPCData::IsPathValid() const { return TextLength(m_szSyncPath, mc_nPathSize) > 1; }

// An expiration of 0 means no limit, and a status below EStatus_Suspended is left alone. The
// compare is strict: a time equal to the current one has not expired yet.
EStatus CXGPCData::ExpireTest() {
  if (m_ucStatus >= EStatus_Suspended && m_i64Expiration != 0 && m_i64Expiration < ISTime::ISGetSystemTime())
    m_ucStatus = uint8_t(EStatus_Expired);
  return GetStatus();
}

// Writes the tags in the order in which StructFromBlob asks for them. Numbers repeat: Field5
// carries the change time and then the sync type, and Field2 to Field4 return at the end for the
// e-mail guid and the roles. Only the position tells them apart, so reordering breaks reading.
bool CXGPCData::BlobFromStruct(CISBlob &blob) const {
  if (m_xAccount.IsEmpty() || m_xGroup.IsEmpty() || m_xPC.IsEmpty()) IS_ASSERT();
  EStatus status = GetStatus();
  ESyncType type = GetSyncType();
  bool master = IsMasterBit(), slave = IsSlaveBit();
  // The call stands left of && so that it still runs after an earlier failure, which ok remembers.
  bool ok = blob.AddTagOnly(EBlobTag_CXGPC);
  ok = blob.AddTag(EBlobTag_DataBaseNO, m_xAccount) && ok;
  ok = blob.AddTag(EBlobTag_Field2, m_xGroup) && ok;
  ok = blob.AddTag(EBlobTag_Field3, m_xPC) && ok;
  ok = blob.AddTag(EBlobTag_Field4, (long long)m_nChangeCounter) && ok;
  ok = blob.AddTag(EBlobTag_Field5, (long long)m_i64ChangeTime) && ok;
  ok = blob.AddTag(EBlobTag_Field5, type) && ok;
  ok = blob.AddTag(EBlobTag_Field6, status) && ok;
  ok = blob.AddTag(EBlobTag_Field7, m_szSyncPath, TextLength(m_szSyncPath, mc_nPathSize)) && ok;
  ok = blob.AddTag(EBlobTag_Field8, m_szEmail, TextLength(m_szEmail, mc_nEmailSize)) && ok;
  ok = blob.AddTag(EBlobTag_Field9, (long long)m_nEmailDelay) && ok;
  ok = blob.AddTag(EBlobTag_Field10, (long long)m_i64EmailLastChanged) && ok;
  ok = blob.AddTag(EBlobTag_Field11, (long long)m_i64EmailLastSent) && ok;
  ok = blob.AddTag(EBlobTag_Field12, (long long)m_i64EmailConnected) && ok;
  // Left out when 0; __ReadChangedFields zeroes the expiration before looking for this tag, so a
  // missing tag reads back as no limit.
  if (m_i64Expiration != 0) ok = blob.AddTag(EBlobTag_Field13, (long long)m_i64Expiration) && ok;
  ok = blob.AddTag(EBlobTag_Field2, m_xEmailGuid) && ok;
  ok = blob.AddTag(EBlobTag_Field3, master) && ok;
  ok = blob.AddTag(EBlobTag_Field4, slave) && ok;
  ok = blob.AddTagOnly(EBlobTag_CXGPC_End) && ok;
  if (!ok) IS_ASSERT();
  return ok;
}

// Starts at the change counter, so the caller must already have read the opening tag and the three
// guids. The body is taken over only if it is newer, otherwise __SkipToEnd passes over it. changed
// can be true although the result is false, because a record that fails halfway has already
// altered this one.
bool CXGPCData::StructFromBlob(CISBlob &blob, bool &changed) {
  bool ok = true;
  int counter = 0;
  long long time = 0;
  if (blob.GetNextConditionalTag(EBlobTag_Field4) && !blob.GetData(counter)) ok = false;
  if (blob.GetNextConditionalTag(EBlobTag_Field5) && !blob.GetData(time)) ok = false;
  const bool newer = __IsNewerChange(counter, time);
  if (newer) {
    m_nChangeCounter = counter;
    m_i64ChangeTime = time;
    if (!__ReadChangedFields(blob)) ok = false;
  }
  if (!__SkipToEnd(blob, newer)) ok = false;
  changed = newer;
  if (!ok) IS_ASSERT();
  return ok;
}

// The counter decides; the time must agree with it.
bool CXGPCData::__IsNewerChange(int counter, long long time) const {
  // Equal counters leave it to the time: 5 at time 200 beats 5 at 100. An equal time is not newer,
  // so reading the same record twice changes nothing.
  if (counter == m_nChangeCounter) {
    if (time < m_i64ChangeTime) IS_ASSERT();
    return time > m_i64ChangeTime;
  }
  const bool newer = counter > m_nChangeCounter;
  // Counter 6 at time 90 against 5 at 100 asserts but still counts as newer.
  if ((time > m_i64ChangeTime) != newer) IS_ASSERT();
  return newer;
}

// The fields after the change counter and time; false when one cannot be read.
bool CXGPCData::__ReadChangedFields(CISBlob &blob) {
  bool ok = true;
  long long v = 0;
  if (blob.GetNextConditionalTag(EBlobTag_Field5)) {
    ESyncType t;
    if (blob.GetData(t))
      m_ucSyncType = uint8_t(t);
    else
      ok = false;
  }
  if (blob.GetNextConditionalTag(EBlobTag_Field6)) {
    EStatus s;
    if (blob.GetData(s))
      m_ucStatus = uint8_t(s);
    else
      ok = false;
  }
  int count = 0;
  if (blob.GetNextConditionalTag(EBlobTag_Field7)) {
    const unsigned char *p = blob.GetDataPointer(count);
    StoreBytes(m_szSyncPath, mc_nPathSize, p, p != nullptr ? count : 0);
  }
  if (blob.GetNextConditionalTag(EBlobTag_Field8)) {
    const unsigned char *p = blob.GetDataPointer(count);
    StoreBytes(m_szEmail, mc_nEmailSize, p, p != nullptr ? count : 0);
  }
  if (blob.GetNextConditionalTag(EBlobTag_Field9)) {
    if (blob.GetData(v))
      m_nEmailDelay = int32_t(v);
    else
      ok = false;
  }
  // The e-mail times only move forward.
  __int64 *const times[] = {&m_i64EmailLastChanged, &m_i64EmailLastSent, &m_i64EmailConnected};
  const EBlobTag timeTags[] = {EBlobTag_Field10, EBlobTag_Field11, EBlobTag_Field12};
  for (int i = 0; i < 3; i++) {
    if (!blob.GetNextConditionalTag(timeTags[i])) continue;
    if (!blob.GetData(v))
      ok = false;
    else if (v > *times[i])
      *times[i] = v;
  }
  m_i64Expiration = 0;
  if (blob.GetNextConditionalTag(EBlobTag_Field13)) {
    if (blob.GetData(v))
      m_i64Expiration = v;
    else
      ok = false;
    // The status was read further up, so the check works on the incoming status and may turn it
    // into EStatus_Expired at once.
    ExpireTest();
  }
  if (blob.GetNextConditionalTag(EBlobTag_Field2) && !blob.GetData(m_xEmailGuid)) ok = false;
  if (!__ReadRole(blob, EBlobTag_Field3, mc_dwMaster)) ok = false;
  if (!__ReadRole(blob, EBlobTag_Field4, mc_dwSlave)) ok = false;
  return ok;
}

// A role flag sets or clears its bit; false when it cannot be read.
bool CXGPCData::__ReadRole(CISBlob &blob, EBlobTag tag, uint32_t bit) {
  // A missing tag counts as success and leaves the bit as it was; only a tag that is present but
  // unreadable fails.
  if (!blob.GetNextConditionalTag(tag)) return true;
  bool flag = false;
  if (!blob.GetData(flag)) return false;
  m_dwRoles = flag ? (m_dwRoles | bit) : (m_dwRoles & ~bit);
  return true;
}

// Up to the end tag: false at the blob's end or a foreign tag, which stays for the caller. A
// field left over from a newer record is reported.
bool CXGPCData::__SkipToEnd(CISBlob &blob, bool newer) {
  return xtable::SkipToEnd(blob, EBlobTag_CXGPC_End, newer, true);
}

// Takes over the other record if it wins by counter, or by time when the counters are equal, and
// returns whether this one changed. Both should carry the same three guids; a mismatch asserts but
// does not stop the merge.
bool CXGPCData::MergeFromRecord(const CXGPCData &other) {
  if (m_xAccount != other.m_xAccount) IS_ASSERT();
  if (m_xGroup != other.m_xGroup) IS_ASSERT();
  if (m_xPC != other.m_xPC) IS_ASSERT();
  if (other.m_nChangeCounter < m_nChangeCounter) return false;
  if (other.m_nChangeCounter == m_nChangeCounter) {
    if (other.m_i64ChangeTime < m_i64ChangeTime) return false;
    if (other.m_i64ChangeTime == m_i64ChangeTime) {
      // Equal counter and time are taken to mean equal content, so nothing is copied. The field
      // checks after the whole-record compare narrow down which field differs.
      if (std::memcmp(this, &other, sizeof *this) != 0) IS_ASSERT();
      if (std::memcmp(m_szSyncPath, other.m_szSyncPath, sizeof m_szSyncPath) != 0) IS_ASSERT();
      if (std::memcmp(m_szEmail, other.m_szEmail, sizeof m_szEmail) != 0) IS_ASSERT();
      if (m_xEmailGuid != other.m_xEmailGuid) IS_ASSERT();
      if (m_nEmailDelay != other.m_nEmailDelay) IS_ASSERT();
      if (m_i64Expiration != other.m_i64Expiration) IS_ASSERT();
      if (m_ucStatus != other.m_ucStatus) IS_ASSERT();
      if (m_ucSyncType != other.m_ucSyncType) IS_ASSERT();
      if (IsMasterBit() != other.IsMasterBit()) IS_ASSERT();
      if (IsSlaveBit() != other.IsSlaveBit()) IS_ASSERT();
      return false;
    }
  }
  std::memcpy(m_szSyncPath, other.m_szSyncPath, sizeof m_szSyncPath);
  std::memcpy(m_szEmail, other.m_szEmail, sizeof m_szEmail);
  m_xEmailGuid = other.m_xEmailGuid;
  m_nEmailDelay = other.m_nEmailDelay;
  m_i64Expiration = other.m_i64Expiration;
  m_i64ChangeTime = other.m_i64ChangeTime;
  m_nChangeCounter = other.m_nChangeCounter;
  m_ucStatus = other.m_ucStatus;
  m_ucSyncType = other.m_ucSyncType;
  // Only the master and slave bits come from the other record; this one's remaining role bits are
  // kept.
  m_dwRoles = (m_dwRoles & ~uint32_t(mc_dwMaster | mc_dwSlave)) | (other.m_dwRoles & (mc_dwMaster | mc_dwSlave));
  return true;
}

// ---- CXGPC -------------------------------------------------------------------

CXGPC::CXGPC(CXX *root) : m_pRoot(root), m_bServerStore(root != nullptr && root->IsServerStore()) {}

CXGPC::CXGPC(CXX *root, CXGroup *group, CXPC *pc) : CXGPC(root) {
  m_pGroup = group;
  m_pPC = pc;
  __InitializeGuids();
}

// Reports a link that dies with a change still pending; __ClearDirtyHeld is what resets m_bDirty.
CXGPC::~CXGPC() {
  if (m_bDirty) IS_ASSERT();
}

const char *CXGPC::GetObjectName() const { return "virtual const char *CXGPC::GetObjectName() const"; }

void CXGPC::ReleasedByCreator() {
  m_pGroup.SetZoombie(true);
  m_pPC.SetZoombie(true);
  m_pRoot.SetZoombie(true);
}

// Copies the guids of the linked objects into the record, where they serve as its key; __compare
// falls back on them when an object is not available. A null group or PC asserts and leaves its
// part of the key unset.
void CXGPC::__InitializeGuids() {
  CXGroup *group = m_pGroup.get();
  CXPC *pc = m_pPC.get();
  if (group == nullptr) IS_ASSERT();
  if (pc == nullptr) IS_ASSERT();
  if (group != nullptr) {
    group->SetRequired();
    m_xData.m_xAccount = group->GetAccountGuid();
    m_xData.m_xGroup = group->GetGroupGuid();
  }
  if (pc != nullptr) {
    pc->SetRequired();
    m_xData.m_xPC = pc->GetGuid();
  }
  if (group != nullptr && pc != nullptr && group->GetData().m_eSyncType == ESyncType_Backup &&
      group->GetData().m_xOwnerPC.IsEmpty() && group->GetStatus() >= EStatus_Suspended &&
      pc->GetStatus() >= EStatus_Suspended)
    group->SetShareOwnerGuid(pc->GetGuid(), true);
}

// Returns the stored guid even when it disagrees with the group. The assert expects equality while
// there is a group and an empty guid when there is none; the next two getters follow the same
// rule.
CISGuidBase CXGPC::GetAccountGuid() const {
  const CXGroup *g = GetGroup();
  if (g != nullptr ? g->GetAccountGuid() != m_xData.m_xAccount : !m_xData.m_xAccount.IsEmpty()) IS_ASSERT();
  return m_xData.m_xAccount;
}

CISGuidBase CXGPC::GetGroupGuid() const {
  const CXGroup *g = GetGroup();
  if (g != nullptr ? g->GetGroupGuid() != m_xData.m_xGroup : !m_xData.m_xGroup.IsEmpty()) IS_ASSERT();
  return m_xData.m_xGroup;
}

CISGuidBase CXGPC::GetPCGuid() const {
  const CXPC *pc = GetPC();
  if (pc != nullptr ? pc->GetGuid() != m_xData.m_xPC : !m_xData.m_xPC.IsEmpty()) IS_ASSERT();
  return m_xData.m_xPC;
}

CLBText CXGPC::GetAccountName() const {
  if (const CXGroup *g = GetGroup()) return g->GetAccountName();
  IS_ASSERT();
  return CLBText("");
}

CLBText CXGPC::GetGroupName() const {
  if (const CXGroup *g = GetGroup()) return g->GetName();
  IS_ASSERT();
  return CLBText("");
}

CLBText CXGPC::GetPCName() const {
  if (const CXPC *pc = GetPC()) return pc->GetPCName();
  IS_ASSERT();
  return CLBText("");
}

CXPointer<CXAccount> CXGPC::GetAccountPtr() const {
  const CXGroup *g = GetGroup();
  return g != nullptr ? g->GetAccountPtr() : CXPointer<CXAccount>();
}

CXPointer<CXGroup> CXGPC::GetGroupPtr_() const { return CXPointer<CXGroup>(const_cast<CXGroup *>(GetGroup())); }

CXPointer<CXGroup> CXGPC::GetGroupWriPtr_() const { return GetGroupPtr_(); }

CXPointer<CXPC> CXGPC::GetPCWriPtr() const { return GetPCPtr(); }

CXPointer<CXPC> CXGPC::GetPCPtr() const { return CXPointer<CXPC>(const_cast<CXPC *>(GetPC())); }

CISGuidBase CXGPC::GetShareOwnerGuid() const {
  const CXGroup *g = GetGroup();
  return g != nullptr ? g->GetShareOwnerGuid() : CISGuidBase();
}

CLBText CXGPC::GetSyncPath() const {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  return CLBText(m_xData.m_szSyncPath);
}

CLBText CXGPC::GetEmailAddr() const {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  return CLBText(m_xData.m_szEmail);
}

CISGuidBase CXGPC::GetEmailGuid() const {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  return m_xData.m_xEmailGuid;
}

EStatus CXGPC::GetStatus() const {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  return m_xData.GetStatus();
}

// The copy is made under the lock, so the caller gets fields that belong together and can read
// them without locking.
CXGPCData CXGPC::GetData() const {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  return m_xData;
}

bool CXGPC::IsPathValid() const {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  return m_xData.IsPathValid();
}

// The link counts as active only if its group, the group's account and its PC are active too.
// GetStatus takes m_xDataLock, so do not call this with that lock held.
bool CXGPC::IsActive() const {
  const CXGroup *g = GetGroup();
  const CXPC *pc = GetPC();
  if (GetStatus() != EStatus_Active || g == nullptr || pc == nullptr) return false;
  const CXAccount *a = g->GetAccount();
  return g->GetStatus() == EStatus_Active && a != nullptr && a->GetStatus() == EStatus_Active &&
         pc->GetStatus() == EStatus_Active;
}

// StoreText compares after cutting, so setting the same path again does not mark the record.
// __Changed runs under the lock held here; SetDirty locks for itself and cannot replace it.
bool CXGPC::SetSyncPath(const CLBText &path) {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  if (!StoreText(m_xData.m_szSyncPath, CXGPCData::mc_nPathSize, path)) return false;
  __Changed();
  return true;
}

bool CXGPC::SetEmailAddr(const CLBText &email) {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  if (!StoreText(m_xData.m_szEmail, CXGPCData::mc_nEmailSize, email)) return false;
  __Changed();
  return true;
}

bool CXGPC::SetEmailGuid(CISGuidBase guid) {
  if (!guid.IsValidGuid()) IS_ASSERT();
  bool replaced = false;
  {
    std::lock_guard<std::mutex> lock(m_xDataLock);
    if (guid == m_xData.m_xEmailGuid) return false;
    replaced = m_xData.m_xEmailGuid.IsValidGuid();
    m_xData.m_xEmailGuid = guid;
    __Changed();
  }
  if (replaced) IS_ASSERT();
  return true;
}

bool CXGPC::SetEmailDelay(int delay) {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  if (delay == m_xData.m_nEmailDelay) return false;
  m_xData.m_nEmailDelay = delay;
  __Changed();
  return true;
}

// An e-mail time marks the record dirty without a new change number.
bool CXGPC::__SetTime(__int64 CXGPCData::*field, long long time) {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  if (m_xData.*field == time) return false;
  m_xData.*field = time;
  m_bDirty = true;
  return true;
}

bool CXGPC::SetLastChangedTime(long long time) { return __SetTime(&CXGPCData::m_i64EmailLastChanged, time); }
bool CXGPC::SetLastMessageSent(long long time) { return __SetTime(&CXGPCData::m_i64EmailLastSent, time); }
bool CXGPC::SetConnectedTime(long long time) { return __SetTime(&CXGPCData::m_i64EmailConnected, time); }

ESyncType CXGPC::__ShareSyncType() const {
  const CXGroup *g = GetGroup();
  if (g == nullptr) {
    IS_ASSERT();
    return ESyncType_Full;
  }
  return g->GetSyncType_();
}

ESyncType CXGPC::__OwnSyncType() const {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  return m_xData.GetSyncType();
}

// The share's type is always the answer. The stored type is only checked against it, and filled in
// while it is still ESyncType_NotUsed, so this getter can change the record.
ESyncType CXGPC::GetSyncType() {
  const ESyncType share = __ShareSyncType();
  ESyncType own;
  bool master, slave;
  {
    std::lock_guard<std::mutex> lock(m_xDataLock);
    own = m_xData.GetSyncType();
    master = m_xData.IsMasterBit();
    slave = m_xData.IsSlaveBit();
  }
  if (share == ESyncType_Backup && master && slave) IS_ASSERT();
  if (share == ESyncType_Broadcast && own == ESyncType_Broadcast && master == slave) IS_ASSERT();
  if (own != ESyncType_NotUsed && own != share) IS_ASSERT();
  if (own == ESyncType_NotUsed) SetSyncType(share);
  return share;
}

// The share limits what a link may store: a broadcast share accepts only ESyncType_Broadcast, a
// share of ESyncType_NewChanged or ESyncType_Full accepts either of those two, and one of any
// other type accepts only ESyncType_Backup. True means that a new type was stored.
bool CXGPC::SetSyncType(ESyncType type) {
  if (type == __OwnSyncType()) return false;
  const ESyncType share = __ShareSyncType();
  const bool broadcast = share == ESyncType_Broadcast;
  const bool backup = !broadcast && share != ESyncType_NewChanged && share != ESyncType_Full;
  if ((broadcast && type != ESyncType_Broadcast) || (backup && type != ESyncType_Backup)) {
    IS_ASSERT();
    return false;
  }
  if (!broadcast && !backup && type != ESyncType_NewChanged && type != ESyncType_Full) return false;
  {
    std::lock_guard<std::mutex> lock(m_xDataLock);
    // Tested again because another thread may have stored this type since __OwnSyncType released
    // the lock.
    if (type == m_xData.GetSyncType()) return false;
    // A broadcast link starts without a role; __UpdateMasterSlave can then give the owner's PC the
    // master bit.
    if (broadcast) m_xData.m_dwRoles &= ~uint32_t(CXGPCData::mc_dwMaster | CXGPCData::mc_dwSlave);
    m_xData.m_ucSyncType = uint8_t(type);
    __Changed();
  }
  // Called after the lock is released, as it locks for itself. It calls back into SetSyncType only
  // while the own type is ESyncType_NotUsed, which the store above has ended, so the two do not
  // loop.
  if (backup) __UpdateMasterSlave();
  return true;
}

bool CXGPC::SetDefaultSyncType() {
  const ESyncType share = __ShareSyncType();
  if (share == ESyncType_Broadcast || share == ESyncType_Backup) IS_ASSERT();
  return SetSyncType(share);
}

bool CXGPC::SetStatus_(EStatus status) {
  // Taken before the store, because the account's in-use counts are dropped only if the overall
  // state flips. Setting this link to EStatus_Active while its PC is not active gives false before
  // and after, so the counts stay.
  const bool wasActive = IsActive();
  {
    std::lock_guard<std::mutex> lock(m_xDataLock);
    if (status == m_xData.GetStatus()) return false;
    m_xData.m_ucStatus = uint8_t(status);
    __Changed();
  }
  if (IsActive() != wasActive) {
    CXPointer<CXAccount> account = GetAccountPtr();
    if (account) account->__ForgetInUseCounts();
  }
  if (status >= EStatus_Active) __UpdateMasterSlave();
  return true;
}

// Brings the role bits into line with the share's owner, for broadcast and backup links of at
// least EStatus_Suspended. Other types keep their bits as they are, since __HasRole does not look
// at them there.
void CXGPC::__UpdateMasterSlave() {
  if (GetStatus() < EStatus_Suspended) return;
  if (__OwnSyncType() == ESyncType_NotUsed) SetSyncType(__ShareSyncType());
  const ESyncType own = __OwnSyncType();
  if (own != ESyncType_Broadcast && own != ESyncType_Backup) return;
  CXGroup *group = m_pGroup.IsZoombie() ? nullptr : m_pGroup.get();
  if (group == nullptr) return;
  const CISGuidBase owner = group->GetShareOwnerGuid();
  if (owner.IsEmpty()) group->SetShareOwnerGuid(m_xData.m_xPC, false);
  const bool isOwners = owner == m_xData.m_xPC;
  bool both = false;
  {
    std::lock_guard<std::mutex> lock(m_xDataLock);
    // The rules work on a copy, so __Changed runs only if the result differs and repeated calls
    // from __HasRole do not keep marking the record.
    uint32_t roles = m_xData.m_dwRoles;
    if (own == ESyncType_Backup) {
      // The order matters: with both bits set, a PC that is not the owner loses master here and
      // stays slave. Only the owner's PC can reach the next test with both bits, and it then loses
      // both.
      if (!isOwners && (roles & CXGPCData::mc_dwMaster)) roles &= ~uint32_t(CXGPCData::mc_dwMaster);
      if ((roles & CXGPCData::mc_dwMaster) && (roles & CXGPCData::mc_dwSlave)) {
        both = true;
        roles &= ~uint32_t(CXGPCData::mc_dwMaster | CXGPCData::mc_dwSlave);
      }
    } else if (isOwners && (roles & (CXGPCData::mc_dwMaster | CXGPCData::mc_dwSlave)) == 0) {
      // The owner's PC becomes master by default in a broadcast share, but a role it already has,
      // even slave, is kept.
      roles |= CXGPCData::mc_dwMaster;
    }
    if (roles != m_xData.m_dwRoles) {
      m_xData.m_dwRoles = roles;
      __Changed();
    }
  }
  if (both) IS_ASSERT();
}

// Sets exactly one role. Asking for both asserts, and asking for neither returns false without
// clearing anything.
bool CXGPC::SetMasterSlave(bool master, bool slave) {
  const ESyncType own = __OwnSyncType();
  if (own != ESyncType_Broadcast && own != ESyncType_Backup) {
    IS_ASSERT();
    return false;
  }
  if (master && slave) {
    IS_ASSERT();
    return false;
  }
  if (!master && !slave) return false;
  std::lock_guard<std::mutex> lock(m_xDataLock);
  uint32_t roles = m_xData.m_dwRoles & ~uint32_t(CXGPCData::mc_dwMaster | CXGPCData::mc_dwSlave);
  if (master) roles |= CXGPCData::mc_dwMaster;
  if (slave) roles |= CXGPCData::mc_dwSlave;
  if (roles == m_xData.m_dwRoles) return false;
  m_xData.m_dwRoles = roles;
  __Changed();
  return true;
}

// Under ESyncType_NewChanged and ESyncType_Full each link plays both parts, so IsMaster and
// IsSlave are both true. For broadcast and backup the bits are refreshed first, before the lock is
// taken, so asking for a role can itself change the record.
bool CXGPC::__HasRole(uint32_t bit) {
  const ESyncType own = __OwnSyncType();
  if (own == ESyncType_NewChanged || own == ESyncType_Full) return true;
  if (own == ESyncType_Broadcast || own == ESyncType_Backup) {
    __UpdateMasterSlave();
    std::lock_guard<std::mutex> lock(m_xDataLock);
    return (m_xData.m_dwRoles & bit) != 0;
  }
  IS_ASSERT();
  return false;
}

bool CXGPC::IsMaster() { return __HasRole(CXGPCData::mc_dwMaster); }

bool CXGPC::IsSlave() { return __HasRole(CXGPCData::mc_dwSlave); }

void CXGPC::SetDirty() {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  __Changed();
}

bool CXGPC::IsDirty() const {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  return m_bDirty;
}

bool CXGPC::IsCounterMarked() const {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  return m_bCounterMark;
}

bool CXGPC::IsFlushMarked() const {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  return m_bFlushMark;
}

void CXGPC::SetFlushMark(bool on) {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  m_bFlushMark = on;
}

void CXGPC::__ClearDirty() {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  __ClearDirtyHeld();
}

// The caller must hold m_xDataLock; __ClearDirty is the entry for those who do not.
void CXGPC::__ClearDirtyHeld() {
  m_bDirty = false;
  int32_t counter = m_xData.m_nChangeCounter;
  __int64 time = m_xData.m_i64ChangeTime;
  if (m_bCounterMark) {
    // Reset here so that one change does not step the counter again at the next call.
    m_bCounterMark = false;
    __TableNextChange(counter, time);
  } else {
    // Without the mark the new counter goes to a throwaway copy: a record at counter 5 stays at 5
    // and only its time can move.
    int32_t unused = counter;
    __TableNextChange(unused, time);
  }
  m_xData.m_nChangeCounter = counter;
  m_xData.m_i64ChangeTime = time;
}

void CXGPC::SetRecordNumber_(int recno) {
  // -1 stands for no number yet. A different number later on asserts but still takes effect.
  if (m_nRecordNumber != -1 && m_nRecordNumber != recno) IS_ASSERT();
  m_nRecordNumber = recno;
}

// Works only for a server store whose root is alive, and expects the caller to have taken the
// table lock.
bool CXGPC::FlushGPCItem() {
  if (!m_bServerStore || !__RootAlive()) return false;
  if (m_pRoot->GetTableCrit().GetLockCount() == 0) IS_ASSERT();
  {
    // A pending change gets its counter and time before the sync. The inner lock ends before the
    // root is called, so record methods can lock again.
    std::lock_guard<std::mutex> lock(m_xDataLock);
    if (m_bDirty) __ClearDirtyHeld();
  }
  return m_pRoot->__SyncWithGPCFile(this);
}

bool CXGPC::__MergeBothWays(CXGPCFileItem &item, bool &memoryChanged, bool &recordChanged) {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  // Pending edits need their new counter and time before the compare; under the old values they
  // could pass for a tie and be missed.
  if (m_bDirty) {
    m_bFlushMark = true;
    __ClearDirtyHeld();
  }
  memoryChanged = false;
  // Memory is tried only if the file item did not change, so at most one flag ends up true. Memory
  // at counter 8 changes an item at 6, an item at 9 changes the memory, and equal counter and time
  // change neither.
  recordChanged = item.m_xData.MergeFromRecord(m_xData);
  if (!recordChanged) memoryChanged = m_xData.MergeFromRecord(item.m_xData);
  return memoryChanged || recordChanged;
}

bool CXGPC::__MergeFromBlob(CISBlob &blob, bool &changed) {
  std::lock_guard<std::mutex> lock(m_xDataLock);
  return m_xData.StructFromBlob(blob, changed);
}

void CXGPC::__FullImage(CXGPCFileItem &item) const {
  item.m_xData = GetData();
  std::memset(item.m_aucReserved, 0, sizeof item.m_aucReserved);
}

// Orders by account, then group, then PC, and the first difference decides. Guids of the linked
// objects take precedence; the stored copies serve only where there is no object.
int CXGPC::__compare(const CISGuidBase &account, const CISGuidBase &group, const CISGuidBase &pc) const {
  const CXGroup *g = GetGroup();
  const CXPC *p = GetPC();
  int c = CompareGuid(g != nullptr ? g->GetAccountGuid() : m_xData.m_xAccount, account);
  if (c == 0) c = CompareGuid(g != nullptr ? g->GetGroupGuid() : m_xData.m_xGroup, group);
  if (c == 0) c = CompareGuid(p != nullptr ? p->GetGuid() : m_xData.m_xPC, pc);
  return c;
}

// A null group or PC is compared as an empty guid.
int CXGPC::__compare(const CXGroup *group, const CXPC *pc) const {
  return __compare(group != nullptr ? group->GetAccountGuid() : CISGuidBase(),
                   group != nullptr ? group->GetGroupGuid() : CISGuidBase(),
                   pc != nullptr ? pc->GetGuid() : CISGuidBase());
}

int CXGPC::__compare(const CXGPC &other) const { return __compare(other.GetGroup(), other.GetPC()); }

void CXGPC::Dump(int index) const {
  // The sync type and role the dump shows are worked out on copies, as
  // GetSyncType and IsMaster would give them.
  const CXGroup *g = GetGroup();
  const CXPC *pc = GetPC();
  const CXGPCData d = GetData();
  const ESyncType share = g != nullptr ? g->GetData().m_eSyncType : ESyncType_Full;
  const ESyncType shown = (share >= ESyncType_NewChanged && share <= ESyncType_Backup) ? share : ESyncType_Full;
  const ESyncType own = d.GetSyncType() == ESyncType_NotUsed ? shown : d.GetSyncType();
  bool master = false;
  if (own == ESyncType_NewChanged || own == ESyncType_Full) {
    master = true;
  } else if (own == ESyncType_Broadcast || own == ESyncType_Backup) {
    // Applies the role rules of __UpdateMasterSlave to a local copy, so that a dump neither marks
    // the record nor sets a share owner.
    uint32_t roles = d.m_dwRoles;
    if (GetStatus() >= EStatus_Suspended && g != nullptr) {
      const bool isOwners = g->GetData().m_xOwnerPC == d.m_xPC;
      if (own == ESyncType_Backup) {
        if (!isOwners) roles &= ~uint32_t(CXGPCData::mc_dwMaster);
        if ((roles & CXGPCData::mc_dwMaster) && (roles & CXGPCData::mc_dwSlave)) roles = 0;
      } else if (isOwners && (roles & 3u) == 0) {
        roles |= CXGPCData::mc_dwMaster;
      }
    }
    master = (roles & CXGPCData::mc_dwMaster) != 0;
  }
  char date[64], line[1000];
  snprintf(line, sizeof line,
           " AGP %5d= %s : %s : %s   Status=%d(%d), Type=%d [%c], id=%d, recnr=%d, dirty=%d, Date=%s", index,
           CISGuid(d.m_xAccount).GuidToString(), CISGuid(d.m_xGroup).GuidToString(),
           CISGuid(pc != nullptr ? pc->GetGuid() : CISGuidBase()).GuidToString(), int(GetStatus()), IsActive() ? 1 : 0,
           int(shown), master ? 'M' : 's', d.m_nChangeCounter, m_nRecordNumber, IsDirty() ? 1 : 0,
           ISTime::ISTimeFormat_Common(date, int(sizeof date), d.m_i64ChangeTime));
  __TableDumpLine(line);
  // Turns a null text into an empty string and copies the characters, so the result outlives the
  // temporary CLBText it came from.
  auto wide = [](const CLBText &t) {
    const WCHAR *w = t.BufferWideConst();
    return w != nullptr ? std::wstring(w) : std::wstring();
  };
  const std::wstring acc = g != nullptr ? wide(g->GetAccountName()) : std::wstring();
  const std::wstring grp = g != nullptr ? wide(g->GetName()) : std::wstring();
  const std::wstring pcn = pc != nullptr ? wide(pc->GetPCName()) : std::wstring();
  const std::wstring path = wide(GetSyncPath());
  snprintf(line, sizeof line, "                       Acc:   %S", acc.c_str());
  __TableDumpLine(line);
  snprintf(line, sizeof line, "                       Group: %S", grp.c_str());
  __TableDumpLine(line);
  snprintf(line, sizeof line, "                       PC:    %S", pcn.c_str());
  __TableDumpLine(line);
  snprintf(line, sizeof line, "                       Path:  %S", path.c_str());
  __TableDumpLine(line);
  if (d.m_szEmail[0] != 0) {
    snprintf(line, sizeof line, "                       Email: %S", wide(GetEmailAddr()).c_str());
    __TableDumpLine(line);
  }
  if (!d.m_xEmailGuid.IsEmpty()) {
    snprintf(line, sizeof line, "                       EmailGuid: %s", CISGuid(d.m_xEmailGuid).GuidToString());
    __TableDumpLine(line);
  }
  const bool flush = IsFlushMarked(), counter = IsCounterMarked();
  if (flush || counter) {
    snprintf(line, sizeof line, "                       MustSync: %d    MustIncr: %d", flush ? 1 : 0, counter ? 1 : 0);
    __TableDumpLine(line);
  }
  if (d.m_nEmailDelay != 0) {
    snprintf(line, sizeof line, "                       Delay: %d", d.m_nEmailDelay);
    __TableDumpLine(line);
  }
  const struct {
    const char *label;
    __int64 time;
  } times[] = {{"                       Email-LastChangedTime: %s", d.m_i64EmailLastChanged},
               {"                       Email-LastMessageSent: %s", d.m_i64EmailLastSent},
               {"                       Email-ConnectedTime:   %s", d.m_i64EmailConnected},
               {"                       EXPIRES: %s", d.m_i64Expiration}};
  // Each label is itself the format string, so it must hold exactly one %s for the time. A time of
  // 0 counts as unset and gets no line.
  for (const auto &t : times) {
    if (t.time == 0) continue;
    snprintf(line, sizeof line, t.label, ISTime::ISTimeFormat_Common(date, int(sizeof date), t.time));
    __TableDumpLine(line);
  }
}
