/*
 * Keeps the shares of accounts: their data, the objects that bind this data to an account, an
 * owner device and the root context, and the root's sorted share table. Data changes through
 * setters, received blobs or file records, and for the last two a counter and time stamp decides
 * which side is newer. Setters mark a share dirty; before it is written the mark is cleared and
 * the stamp moves on, which lets memory win over the record. Look-ups work under the re-entrant
 * table lock and, with a server store, can load records through the hint index.
 */
#include "xgroup.h"

#include <cstdio>
#include <cstring>

#include "istime.h"
#include "lbupper.h"
#include "misclib/tracer.h"
#include "xaccount.h"
#include "xpc.h"
#include "xx.h"
#include "xx_tables.h"

namespace {

using xtable::CompareGuid;
using xtable::ReadNumber;
using xtable::ReadText;
using xtable::ReadValue;
using xtable::StoreText;
using xtable::TextLength;
using xtable::Utf8Of;

}  // namespace

// ---- CXGroupData -------------------------------------------------------------

CXGroupData::CXGroupData()
    : m_xAccount(),
      m_xGroup(),
      m_nAccountRecNo(0),
      m_szName{},
      m_szDescription{},
      m_nNameHash(0),
      m_xOwnerPC(),
      m_i64Expiration(0),
      m_ucKeyInfo(0),
      m_aucReserved{},
      m_i64ChangeTime(0),
      m_eSyncType(ESyncType_NotUsed),
      m_nChangeCounter(0),
      m_eStatus(EStatus_DoNotSave) {}

// Builds on the cleared form, which leaves the GUIDs alone; the account stays empty until the
// owner of the data sets it.
CXGroupData::CXGroupData(const CISGuidBase &group) : CXGroupData() {
  __ClearObject();
  m_xGroup = group;
}

// CXGroup starts from the cleared form; with false the result equals a default-constructed object,
// whose account record number is 0 instead of -1.
CXGroupData::CXGroupData(bool clear) : CXGroupData() {
  if (clear) __ClearObject();
}

// Resets all but the account, share and owner GUIDs. Two values differ from plain zeros: record
// number -1 says that the account has no record yet, and ESyncType_MaxVal says that no type has
// been chosen, which SetSyncType_ relies on.
void CXGroupData::__ClearObject() {
  m_nAccountRecNo = -1;
  std::memset(m_szName, 0, sizeof m_szName);
  std::memset(m_szDescription, 0, sizeof m_szDescription);
  m_nNameHash = 0;
  m_i64Expiration = 0;
  m_ucKeyInfo = 0;
  std::memset(m_aucReserved, 0, sizeof m_aucReserved);
  m_i64ChangeTime = 0;
  m_nChangeCounter = 0;
  m_eStatus = EStatus_DoNotSave;
  m_eSyncType = ESyncType_MaxVal;
}

// The look-up by name takes the same word 1 of the hashed GUID, so the two places have to change
// together.
int32_t CXGroupData::GetNameHash(const UTF8 *name) {
  CISGuidBase g;
  g.CreateGuidFromHashedString(name);
  return int32_t(g.GetWord(1));
}

void CXGroupData::SetGroupNameDirect(const UTF8 *name, int length) {
  StoreText(m_szName, mc_nTextSize, name, length);
  // Hashes the stored text rather than the argument, so that the name and its hash agree whatever
  // StoreText made of the input.
  m_nNameHash = GetNameHash(m_szName);
}

void CXGroupData::SetGroupNameDirect(const CLBText &name) { SetGroupNameDirect(Utf8Of(name), name.lengthUTF8()); }

void CXGroupData::SetDescription(const UTF8 *description, int length) {
  StoreText(m_szDescription, mc_nTextSize, description, length);
}

void CXGroupData::SetDescription(const CLBText &description) {
  SetDescription(Utf8Of(description), description.lengthUTF8());
}

// Share names compare without regard to case, whereas descriptions below must match exactly.
bool CXGroupData::IsNameEqual(const UTF8 *name) const { return __stricmp(m_szName, name) == 0; }

bool CXGroupData::IsNameEqual(const CLBText &name) const { return IsNameEqual(Utf8Of(name)); }

bool CXGroupData::IsDescriptionEqual(const UTF8 *description) const {
  return std::strcmp(reinterpret_cast<const char *>(m_szDescription), reinterpret_cast<const char *>(description)) == 0;
}

// Counter and time move together because the pair forms the stamp that decides which copy is
// newer.
void CXGroupData::NextChange() {
  int32_t counter = m_nChangeCounter;
  __int64 time = m_i64ChangeTime;
  __TableNextChange(counter, time);
  m_nChangeCounter = counter;
  m_i64ChangeTime = time;
}

// An expiry of 0 means that the share does not expire. The test is strict: with expiry 1000 the
// share keeps its status at time 1000 and becomes expired at 1001. Statuses below
// EStatus_Suspended are left as they are, and the change does not mark anything dirty.
EStatus CXGroupData::ExpireTest() {
  if (m_eStatus >= EStatus_Suspended && m_i64Expiration != 0 && m_i64Expiration < ISTime::ISGetSystemTime())
    m_eStatus = EStatus_Expired;
  return m_eStatus;
}

// The order of the fields is a contract with the reading side: __MergeGroupStructFromBlob_ takes
// the two keys, then StructFromBlob takes the rest from Field3 on.
bool CXGroupData::BlobFromStruct(CISBlob &blob) const {
  if (!blob.AddTagOnly(EBlobTag_CXGroup)) {
    IS_ASSERT();
    return false;
  }
  if (m_xAccount.IsEmpty()) IS_ASSERT();
  if (m_xGroup.IsEmpty()) IS_ASSERT();
  EStatus status = m_eStatus;
  ESyncType type = m_eSyncType;
  bool ok = blob.AddTag(EBlobTag_DataBaseNO, m_xAccount);
  // Each call stands before "&& ok", so after a failure the remaining fields and the end tag are
  // still attempted and the result stays false.
  ok = blob.AddTag(EBlobTag_Field2, m_xGroup) && ok;
  ok = blob.AddTag(EBlobTag_Field3, (long long)m_nChangeCounter) && ok;
  ok = blob.AddTag(EBlobTag_Field4, (long long)m_i64ChangeTime) && ok;
  ok = blob.AddTag(EBlobTag_Field5, status) && ok;
  ok = blob.AddTag(EBlobTag_Field6, m_szName, TextLength(m_szName, mc_nTextSize)) && ok;
  ok = blob.AddTag(EBlobTag_Field7, m_szDescription, TextLength(m_szDescription, mc_nTextSize)) && ok;
  ok = blob.AddTag(EBlobTag_Field8, type) && ok;
  // The last three fields are left out when empty or zero. The reader resets them before it looks
  // for their tags, so leaving one out also clears an old value at the receiver.
  if (!m_xOwnerPC.IsEmpty()) ok = blob.AddTag(EBlobTag_Field9, m_xOwnerPC) && ok;
  if (m_i64Expiration != 0) ok = blob.AddTag(EBlobTag_Field10, (long long)m_i64Expiration) && ok;
  // The byte travels as a signed number: 192 is sent as -64, and the uint8_t cast in
  // StructFromBlob turns it back into 192.
  if (m_ucKeyInfo != 0) ok = blob.AddTag(EBlobTag_Field11, (long long)int8_t(m_ucKeyInfo)) && ok;
  ok = blob.AddTagOnly(EBlobTag_CXGroup_End) && ok;
  if (!ok) IS_ASSERT();
  return ok;
}

// Expects that the account and share GUIDs have already been read. Fields are taken over only when
// the stamp in the blob is newer than the one here. changed is set to true but not reset, so the
// caller must start it as false.
bool CXGroupData::StructFromBlob(CISBlob &blob, bool &changed) {
  bool ok = true;
  long long v = 0;
  const xtable::CXChange c =
      xtable::ReadChange(blob, EBlobTag_Field3, EBlobTag_Field4, m_nChangeCounter, m_i64ChangeTime, true, ok);
  const bool newer = c.newer;
  if (newer) {
    // The sender's stamp is adopted unaltered, so the same element arriving again is no longer
    // newer.
    m_nChangeCounter = c.counter;
    m_i64ChangeTime = c.time;
    ReadValue(blob, EBlobTag_Field5, m_eStatus, ok);
    ReadText(blob, EBlobTag_Field6, [&](const UTF8 *p, int n) { SetGroupNameDirect(p, n); });
    ReadText(blob, EBlobTag_Field7, [&](const UTF8 *p, int n) { SetDescription(p, n); });
    ReadValue(blob, EBlobTag_Field8, m_eSyncType, ok);
    m_xOwnerPC.Clear();
    if (blob.GetNextConditionalTag(EBlobTag_Field9) && !blob.GetData(m_xOwnerPC)) ok = false;
    m_i64Expiration = 0;
    if (ReadNumber(blob, EBlobTag_Field10, v, ok)) {
      m_i64Expiration = v;
      // The status was read above, so an expiry that has already passed turns it to expired at
      // once.
      ExpireTest();
    }
    m_ucKeyInfo = 0;
    if (ReadNumber(blob, EBlobTag_Field11, v, ok)) m_ucKeyInfo = uint8_t(v);
    changed = true;
  }
  // An older element still has its fields unread, so the blob has to be brought to the end tag
  // before whatever follows can be read.
  if (!xtable::SkipToEnd(blob, EBlobTag_CXGroup_End, newer, false)) return false;
  if (!ok) IS_ASSERT();
  return ok;
}

// Takes over the other copy only when it is newer, and returns whether it did. The GUIDs are keys
// and stay. The account's record number is not copied either; __MergeBothWays settles it.
bool CXGroupData::MergeFromRecord(const CXGroupData &other) {
  if (m_xAccount != other.m_xAccount) IS_ASSERT();
  if (m_xGroup != other.m_xGroup) IS_ASSERT();
  if (!other.IsNewerThan(*this)) {
    // Equal stamps must mean equal content, so any difference found here is asserted. Nothing is
    // copied in that case.
    if (other.m_nChangeCounter == m_nChangeCounter && other.m_i64ChangeTime == m_i64ChangeTime) {
      if (!IsNameEqual(other.m_szName)) IS_ASSERT();
      if (!IsDescriptionEqual(other.m_szDescription)) IS_ASSERT();
      if (other.m_eStatus != m_eStatus) IS_ASSERT();
      if (other.m_eSyncType != m_eSyncType) IS_ASSERT();
      if (other.m_xOwnerPC != m_xOwnerPC) IS_ASSERT();
      if (other.m_nAccountRecNo != m_nAccountRecNo) IS_ASSERT();
      if (other.m_i64Expiration != m_i64Expiration) IS_ASSERT();
      if (other.m_ucKeyInfo != m_ucKeyInfo) IS_ASSERT();
      if (other.m_nNameHash != m_nNameHash) IS_ASSERT();
    }
    return false;
  }
  // Storing the name through the setter recomputes the hash, which is why the hash is not among
  // the copied fields.
  SetGroupNameDirect(other.m_szName, TextLength(other.m_szName, mc_nTextSize));
  SetDescription(other.m_szDescription, TextLength(other.m_szDescription, mc_nTextSize));
  m_i64ChangeTime = other.m_i64ChangeTime;
  m_nChangeCounter = other.m_nChangeCounter;
  m_eStatus = other.m_eStatus;
  m_eSyncType = other.m_eSyncType;
  m_xOwnerPC = other.m_xOwnerPC;
  m_i64Expiration = other.m_i64Expiration;
  m_ucKeyInfo = other.m_ucKeyInfo;
  return true;
}

// An empty name or description means that the source's is kept. Account, share GUID and account
// record number remain those of the target, so the clone stays a share of its own.
bool CXGroupData::CloneData(const CXGroupData &source, const CLBText &name, const CLBText &description,
                            const CISGuidBase &owner) {
  if (name.lengthUTF8() == 0)
    SetGroupNameDirect(source.m_szName, TextLength(source.m_szName, mc_nTextSize));
  else
    SetGroupNameDirect(name);
  if (description.lengthUTF8() == 0)
    SetDescription(source.m_szDescription, TextLength(source.m_szDescription, mc_nTextSize));
  else
    SetDescription(description);
  m_i64ChangeTime = source.m_i64ChangeTime;
  // The clone starts its own count and is suspended whatever the source's status. CloneGroup marks
  // it dirty, so the stamp moves on before it is written.
  m_nChangeCounter = 1;
  m_eStatus = EStatus_Suspended;
  m_eSyncType = source.m_eSyncType;
  m_xOwnerPC = owner;
  m_i64Expiration = source.m_i64Expiration;
  m_ucKeyInfo = source.m_ucKeyInfo;
  return true;
}

// ---- CXGroup -----------------------------------------------------------------

CXGroup::CXGroup(CXX *root) : m_xData(true), m_pRoot(root), m_bServerStore(root != nullptr && root->IsServerStore()) {}

CXGroup::CXGroup(CXX *root, CXPointer<CXAccount> &account, CISGuidBase group) : CXGroup(root) {
  m_pAccount = account.get();
  m_xData.m_xGroup = group;
  if (CXAccount *a = account.get()) {
    // A share needs its account, so the account is marked as required as soon as a share is bound
    // to it.
    a->SetRequired();
    m_xData.m_xAccount = a->GetGuid();
    // This can still be -1 when the account has no record yet; __FullImage and __MergeBothWays
    // fill in the number later.
    m_xData.m_nAccountRecNo = a->GetRecordNumber();
  }
}

CXGroup::~CXGroup() {
  // A share destroyed while dirty takes an unwritten change with it.
  if (m_bDirty) IS_ASSERT();
}

const char *CXGroup::GetObjectName() const { return "virtual const char *CXGroup::GetObjectName() const"; }

// A caller may still hold the share after its creator has let go. The methods here test IsZoombie
// before they use the account, owner device or root, and new code has to do the same.
void CXGroup::ReleasedByCreator() {
  m_pAccount.SetZoombie(false);
  m_pOwnerPC.SetZoombie(false);
  m_pRoot.SetZoombie(false);
}

CXX *CXGroup::GetRoot() const { return __RootAlive() ? m_pRoot.get() : nullptr; }

CISSyncCommon *CXGroup::GetCommon() const { return __RootAlive() ? m_pRoot->GetSyncCommon() : nullptr; }

CXPointer<CXAccount> CXGroup::GetAccountPtr() const {
  if (m_pAccount.IsZoombie()) return CXPointer<CXAccount>();
  return CXPointer<CXAccount>(m_pAccount.get());
}

CXPointer<CXAccount> CXGroup::GetAccountWriPtr() const { return GetAccountPtr(); }

CLBText CXGroup::GetAccountName() const {
  if (m_pAccount.IsZoombie() || m_pAccount.get() == nullptr) {
    IS_ASSERT();
    return CLBText("");
  }
  return m_pAccount->GetName();
}

CXPointer<CXPC> CXGroup::GetOwnerPCWriPtr() const {
  if (m_pOwnerPC.IsZoombie() || m_pOwnerPC.get() == nullptr) {
    IS_ASSERT();
    return CXPointer<CXPC>();
  }
  return CXPointer<CXPC>(m_pOwnerPC.get());
}

// Falls back to ESyncType_Full for a value outside the range from NewChanged to Backup, without
// storing it. A share whose type was not yet chosen holds MaxVal and asserts once; any other bad
// value asserts twice.
ESyncType CXGroup::GetSyncType_() const {
  const ESyncType t = m_xData.m_eSyncType;
  if (t >= ESyncType_NewChanged && t <= ESyncType_Backup) return t;
  IS_ASSERT();
  if (t != ESyncType_MaxVal) IS_ASSERT();
  return ESyncType_Full;
}

CISGuidBase CXGroup::GetShareOwnerGuid() const {
  CISGuidBase bound;
  if (!m_pOwnerPC.IsZoombie() && m_pOwnerPC.get() != nullptr) bound = m_pOwnerPC->GetGuid();
  // The GUID in the data is what counts; the bound device is compared with it just to notice when
  // __SetupOwnerPC was not run after a change.
  if (bound != m_xData.m_xOwnerPC) IS_ASSERT();
  return m_xData.m_xOwnerPC;
}

// Returns false only when another share of the account already has the name. Setting the identical
// name counts as success, unlike SetDescription, which returns false when nothing changes.
bool CXGroup::SetGroupName_(const CLBText &name, EDirty dirty) {
  const UTF8 *n = Utf8Of(name);
  if (std::strcmp(reinterpret_cast<const char *>(m_xData.m_szName), reinterpret_cast<const char *>(n)) == 0)
    return true;
  // A change of case alone, such as "Docs" to "docs", skips the look-up, because names compare
  // without case and the share would find itself.
  if (!m_xData.IsNameEqual(n) && __RootAlive()) {
    CXPointer<CXAccount> account = GetAccountPtr();
    if (m_pRoot->GetGroupPointer(account, name, EAuto_Find, true)) return false;
  }
  m_xData.SetGroupNameDirect(name);
  if (dirty == EDirty_Set) SetDirty();
  return true;
}

bool CXGroup::SetDescription(const CLBText &description) {
  if (m_xData.IsDescriptionEqual(Utf8Of(description))) return false;
  m_xData.SetDescription(description);
  SetDirty();
  return true;
}

bool CXGroup::SetSyncType_(ESyncType type) {
  if (type == m_xData.m_eSyncType) return false;
  // Broadcast and backup can be chosen only while the type is still ESyncType_MaxVal: going from
  // MaxVal to Backup works, from Full to Backup is refused.
  if (type == ESyncType_Broadcast || type == ESyncType_Backup) {
    if (m_xData.m_eSyncType < ESyncType_MaxVal) {
      IS_ASSERT();
      return false;
    }
  } else if (type == ESyncType_MaxVal) {
    IS_ASSERT();
  } else if (type != ESyncType_NewChanged && type != ESyncType_Full) {
    IS_ASSERT();
    IS_ASSERT();
  }
  m_xData.m_eSyncType = type;
  SetDirty();
  return true;
}

// The table helpers receive m_bDirty by reference, so these setters need no call to SetDirty.
bool CXGroup::SetKeyInfo(EGKeyInfo info) { return __TableSet(m_xData.m_ucKeyInfo, uint8_t(info), m_bDirty); }

bool CXGroup::AddKeyInfoBits(EGKeyInfo bits) { return __TableAddBits(m_xData.m_ucKeyInfo, uint8_t(bits), m_bDirty); }

bool CXGroup::DelKeyInfoBits(EGKeyInfo bits) { return __TableDelBits(m_xData.m_ucKeyInfo, uint8_t(bits), m_bDirty); }

// With force, the owner device is bound again and the share marked dirty even when the GUID is the
// same. The GUID is stored first because __SetupOwnerPC reads it from the data.
bool CXGroup::SetShareOwnerGuid(CISGuidBase owner, bool force) {
  if (owner == m_xData.m_xOwnerPC && !force) return false;
  m_xData.m_xOwnerPC = owner;
  __SetupOwnerPC();
  SetDirty();
  return true;
}

// Only raises the status: a share that already ranks at or above EStatus_Zoombie_Required is left
// untouched.
void CXGroup::SetRequired() {
  if (m_xData.m_eStatus >= EStatus_Zoombie_Required) return;
  m_xData.m_eStatus = EStatus_Zoombie_Required;
  SetDirty();
}

bool CXGroup::SetStatus(EStatus status) { return __TableSet(m_xData.m_eStatus, status, m_bDirty); }

bool CXGroup::SetExpirationTime(long long time) {
  __int64 expiry = m_xData.m_i64Expiration;
  if (!__TableSet(expiry, __int64(time), m_bDirty)) return false;
  m_xData.m_i64Expiration = expiry;
  return true;
}

bool CXGroup::CloneGroup(const CXGroup *source, const CLBText &name, const CLBText &description,
                         const CISGuidBase &owner) {
  if (source == nullptr) {
    IS_ASSERT();
    return false;
  }
  m_xData.CloneData(source->m_xData, name, description, owner);
  SetDirty();
  return true;
}

// The new stamp is what makes memory newer than the record at the next merge. Whoever calls this
// must go on to write the share, because the mark that asked for it is gone.
void CXGroup::__ClearDirty() {
  m_bDirty = false;
  m_xData.NextChange();
}

// The number is assigned once, from -1; a later call is expected to repeat it, since a share keeps
// its place in the file.
void CXGroup::SetRecordNumber_(int recno) {
  if (m_nRecordNumber != -1 && m_nRecordNumber != recno) IS_ASSERT();
  m_nRecordNumber = recno;
}

// The caller must hold the table lock, which is asserted. The dirty mark is cleared before the
// sync, so that the share enters the merge with its new stamp.
bool CXGroup::FlushItem() {
  if (!m_bServerStore || !__RootAlive()) return false;
  if (m_pRoot->GetTableCrit().GetLockCount() == 0) IS_ASSERT();
  if (m_bDirty) __ClearDirty();
  return m_pRoot->__SyncWithGroupFile(this);
}

// Brings the bound device in line with the owner GUID in the data, and returns early when both are
// empty or already agree. An empty GUID leaves owner empty, so the assignment at the end unbinds
// the old device.
void CXGroup::__SetupOwnerPC() {
  const CXPC *bound = m_pOwnerPC.IsZoombie() ? nullptr : m_pOwnerPC.get();
  if (bound == nullptr && m_xData.m_xOwnerPC.IsEmpty()) return;
  if (bound != nullptr && bound->GetGuid() == m_xData.m_xOwnerPC) return;
  CXPointer<CXPC> owner;
  if (!m_xData.m_xOwnerPC.IsEmpty() && __RootAlive()) {
    // An owner that is not yet known is created, so a share may arrive before its device does.
    owner = m_pRoot->GetPCPointer(m_xData.m_xOwnerPC, EAuto_Create, true);
    if (owner) owner->SetRequired();
  }
  if (m_pOwnerPC.IsZoombie()) return;
  m_pOwnerPC = owner.get();
}

// The owning account's record number, when it has one.
int CXGroup::__AccountRecordNumber() const {
  const CXAccount *account = m_pAccount.IsZoombie() ? nullptr : m_pAccount.get();
  return account != nullptr ? account->GetRecordNumber() : -1;
}

bool CXGroup::__MergeBothWays(CXGroupFileItem &item, bool &memoryChanged, bool &recordChanged) {
  // A pending local change gets its new stamp first; with the old one it could lose to the record.
  if (m_bDirty) __ClearDirty();
  memoryChanged = false;
  // Memory is offered to the record first, and the record to memory only if that changed nothing,
  // so at most one of the two flags is true. With equal stamps both stay false.
  recordChanged = item.m_xData.MergeFromRecord(m_xData);
  if (!recordChanged) memoryChanged = m_xData.MergeFromRecord(item.m_xData);
  __SetupOwnerPC();
  const int owner = __AccountRecordNumber();
  // The record number is settled apart from the stamps: the live account's comes first, then the
  // one in memory, then the record's. If the account has number 7, both sides get 7.
  if (owner >= 0) {
    item.m_xData.m_nAccountRecNo = m_xData.m_nAccountRecNo = owner;
  } else if (m_xData.m_nAccountRecNo >= 0) {
    item.m_xData.m_nAccountRecNo = m_xData.m_nAccountRecNo;
  } else if (item.m_xData.m_nAccountRecNo > 0) {
    m_xData.m_nAccountRecNo = item.m_xData.m_nAccountRecNo;
  }
  return memoryChanged || recordChanged;
}

void CXGroup::__FullImage(CXGroupFileItem &item) {
  // An account that got its record after the share was made: a new record
  // carries its number, not the -1 the share started with.
  const int owner = __AccountRecordNumber();
  if (owner >= 0) m_xData.m_nAccountRecNo = owner;
  // Copies everything, keys included, which MergeFromRecord would not do; the reserved bytes are
  // zeroed so that the new record has defined content throughout.
  item.m_xData = m_xData;
  std::memset(item.m_aucReserved, 0, sizeof item.m_aucReserved);
}

// Runs after the keys were read from the blob. Without EDirty_Set the share keeps the sender's
// stamp and is not marked; with it, the next flush gives it a new one.
bool CXGroup::__StructFromBlob(CISBlob &blob, EDirty dirty) {
  bool changed = false;
  const bool ok = m_xData.StructFromBlob(blob, changed);
  if (changed) {
    if (dirty == EDirty_Set) SetDirty();
    if (__RootAlive()) m_pRoot->GetShareNodeArray()->DetectChangedInfo(this);
  }
  const CXAccount *account = m_pAccount.IsZoombie() ? nullptr : m_pAccount.get();
  if (account == nullptr || account->GetGuid() != m_xData.m_xAccount) IS_ASSERT();
  // The blob may have brought another owner GUID, so the device is bound again.
  __SetupOwnerPC();
  return ok;
}

// The account is the leading key and the share comes second. That order keeps an account's shares
// side by side, which __GetFirstGroupForAccount and __GetGroupForAccount depend on.
int CXGroup::__compare(CISGuidBase account, CISGuidBase group) const {
  const int a = CompareGuid(m_xData.m_xAccount, account);
  return a != 0 ? a : CompareGuid(m_xData.m_xGroup, group);
}

// A null account compares as a default-constructed GUID.
int CXGroup::__compare(const CXAccount *account, CISGuidBase group) const {
  return __compare(account != nullptr ? account->GetGuid() : CISGuidBase(), group);
}

void CXGroup::Dump(int index) const {
  char account[40], group[40], owner[40] = "", date[64], line[1024];
  m_xData.m_xAccount.GuidToString(account, int(sizeof account), CISGuidBase::EGuidFormat_Braces);
  m_xData.m_xGroup.GuidToString(group, int(sizeof group), CISGuidBase::EGuidFormat_Braces);
  const CXAccount *acc = m_pAccount.IsZoombie() ? nullptr : m_pAccount.get();
  const int valid = m_xData.m_eStatus == EStatus_Active && acc != nullptr && acc->GetStatus() == EStatus_Active;
  // After "Valid=" comes the share's stored status; the number in brackets is 1 only when share
  // and account are both active. "exist" shows the record number, -1 for a share not yet in the
  // file.
  snprintf(line, sizeof line, "Grp %5d : %s - %s : Valid=%d(%d), id=%d, exist=%d, dirty=%d, Date=%s", index, account,
           group, int(m_xData.m_eStatus), valid, m_xData.m_nChangeCounter, m_nRecordNumber, m_bDirty ? 1 : 0,
           ISTime::ISTimeFormat_Common(date, int(sizeof date), m_xData.m_i64ChangeTime));
  __TableDumpLine(line);
  snprintf(line, sizeof line, "                       Name:  %s", reinterpret_cast<const char *>(m_xData.m_szName));
  __TableDumpLine(line);
  snprintf(line, sizeof line, "                       Type:  %S", CISSyncCommon::GetSyncTypeText(m_xData.m_eSyncType));
  __TableDumpLine(line);
  if (!m_pOwnerPC.IsZoombie() && m_pOwnerPC.get() != nullptr)
    m_pOwnerPC->GetGuid().GuidToString(owner, int(sizeof owner), CISGuidBase::EGuidFormat_Braces);
  snprintf(line, sizeof line, "                       Owner: %s", owner);
  __TableDumpLine(line);
  if (m_xData.m_i64Expiration != 0) {
    snprintf(line, sizeof line, "                       EXPIRES: %s",
             ISTime::ISTimeFormat_Common(date, int(sizeof date), m_xData.m_i64Expiration));
    __TableDumpLine(line);
  }
  if (m_xData.m_ucKeyInfo != 0) {
    const CLBText info = CXEnums::GetString(EGKeyInfo(m_xData.m_ucKeyInfo));
    snprintf(line, sizeof line, "                       KeyInfoBits = %s",
             reinterpret_cast<const char *>(Utf8Of(info)));
    __TableDumpLine(line);
  }
}

// ---- The share table of the root context ---------------------------------------

CXPointer<CXGroup> CXX::GetGroupPointer(int index) { return __TableAt(m_xTableCrit, m_vGroups, index); }

int CXX::GetGroupCount() { return __TableCount(m_xTableCrit, m_vGroups); }

bool CXX::__VerifyGroupsSorted() { return __TableVerifySorted(m_vGroups, &CXGroup::__compareGroup); }

// With sync false the look-up stays in memory. __MergeGroupWithRecord depends on that, as it is
// itself run by the load step passed here.
CXPointer<CXGroup> CXX::GetGroupPointer(CXPointer<CXAccount> account, CISGuidBase group, EAuto mode, bool sync) {
  if (!account) {
    IS_ASSERT();
    return CXPointer<CXGroup>();
  }
  CISCrit lock(m_xTableCrit);
  const CISGuidBase accountGuid = account->GetGuid();
  return __TableLookup(
      m_vGroups, [&](const CXGroup &g) { return g.__compare(accountGuid, group); }, m_bServerStore && sync,
      [&](CXGroup *g) { __SyncWithGroupFile(g); },
      [&] {
        m_pGroupHint->Refresh();
        return __GetFromGroupFileWithSync(*m_pGroupHint, &accountGuid, &group, nullptr);
      },
      mode, [&] { return new CXGroup(this, account, group); }, m_nVectorGrowth, &CXGroup::__compareGroup);
}

// Finds a share by name in three steps: under the GUID hashed from the name, among the account's
// shares in memory, then in the file. A new share gets the hashed GUID if that is free, otherwise
// a random one.
CXPointer<CXGroup> CXX::GetGroupPointer(CXPointer<CXAccount> account, const CLBText &name, EAuto mode, bool sync) {
  if (!account) {
    IS_ASSERT();
    return CXPointer<CXGroup>();
  }
  CISGuidBase hashed;
  hashed.CreateGuidFromHashedString(name);
  const int32_t nameHash = int32_t(hashed.GetWord(1));
  const CISGuidBase accountGuid = account->GetGuid();
  auto matches = [&](const CXGroup *g) { return g->GetData().IsNameEqual(name, nameHash); };
  CISCrit lock(m_xTableCrit);
  bool hashedTaken = false;
  if (CXPointer<CXGroup> g = GetGroupPointer(account, hashed, EAuto_Find, sync)) {
    // The sync can bring in a newer name, so a match is tested again afterwards before the share
    // is returned.
    if (m_bServerStore && matches(g.get())) __SyncWithGroupFile(g.get());
    if (matches(g.get())) return g;
    // A share keeps its GUID when renamed. If one was created as "Docs" and is now "Old", the GUID
    // hashed from "Docs" is taken although the name is free.
    hashedTaken = true;
  }
  for (int i = __GetFirstGroupForAccount(account.get()); i >= 0; i = __GetGroupForAccount(i, account.get(), 0)) {
    CXGroup *g = m_vGroups[size_t(i)].get();
    if (m_bServerStore && matches(g)) __SyncWithGroupFile(g);
    if (matches(g)) return CXPointer<CXGroup>(g);
  }
  if (m_bServerStore && sync) {
    m_pGroupHint->Refresh();
    // Loaded records are now in the table, so the search is repeated with sync false, which also
    // keeps it from coming back here.
    if (__GetFromGroupFileWithSync(*m_pGroupHint, &accountGuid, nullptr, &name))
      return GetGroupPointer(account, name, mode, false);
  }
  if (mode != EAuto_Create) return CXPointer<CXGroup>();
  if (!m_bServerStore) IS_ASSERT();
  // Attempt 0 uses the hashed GUID unless it is taken, and the later ones use random GUIDs, so
  // there are at most 11 tries before the program is ended.
  for (int attempt = 0; attempt <= 10; attempt++) {
    CISGuidBase g = hashed;
    if (attempt > 0 || hashedTaken) {
      g.CreateGuid();
      if (m_pGroupHint->FindNextIndex(-1, &accountGuid, &g, nullptr, nullptr) >= 0) continue;
    }
    CXPointer<CXGroup> share = GetGroupPointer(account, g, EAuto_Create, sync);
    // An empty name shows that the share was just created; one that has a name belongs to somebody
    // else and must not be renamed.
    if (share && share->m_xData.m_szName[0] == 0) {
      share->m_xData.SetGroupNameDirect(name);
      return share;
    }
    IS_ASSERT();
  }
  CISSyncCommon::TerminateProgramWithMessage("Group Create Loop");
  return CXPointer<CXGroup>();
}

// The account is found, not created. quiet suppresses the assertion for an unknown account, which
// is an expected case when records are merged from the file.
CXPointer<CXGroup> CXX::GetGroupPointer(CISGuidBase account, CISGuidBase group, EAuto mode, bool sync, bool quiet) {
  CISCrit lock(m_xTableCrit);
  CXPointer<CXAccount> a = GetAccountPointer(account, EAuto_Find, true);
  if (!a) {
    if (!quiet) IS_ASSERT();
    return CXPointer<CXGroup>();
  }
  return GetGroupPointer(a, group, mode, sync);
}

CXPointer<CXGroup> CXX::GetGroupPointer(const CLBText &account, const CLBText &group, EAuto mode, bool sync) {
  CISCrit lock(m_xTableCrit);
  // Here sync also governs the account look-up, and an unknown account name returns empty without
  // an assertion.
  CXPointer<CXAccount> a = GetAccountPointer(account, EAuto_Find, sync);
  if (!a) return CXPointer<CXGroup>();
  return GetGroupPointer(a, group, mode, sync);
}

CXPointer<CXGroup> CXX::GetGroupPointer(CISBlob &blob, EDirty dirty, bool quiet) {
  return __MergeGroupStructFromBlob_(blob, dirty, quiet);
}

// Reads the two keys, finds or creates the share, and lets it read the remaining fields. The share
// is returned even when those fields fail to read, so a non-empty result does not prove that they
// were merged.
CXPointer<CXGroup> CXX::__MergeGroupStructFromBlob_(CISBlob &blob, EDirty dirty, bool quiet) {
  CISCrit lock(m_xTableCrit);
  blob.GetNextConditionalTag(EBlobTag_CXGroup);
  CISGuidBase account, group;
  if (blob.GetNextTag() != EBlobTag_DataBaseNO || !blob.GetData(account) || blob.GetNextTag() != EBlobTag_Field2 ||
      !blob.GetData(group)) {
    if (!quiet) IS_ASSERT();
    return CXPointer<CXGroup>();
  }
  CXPointer<CXGroup> share = GetGroupPointer(account, group, EAuto_Create, true, quiet);
  if (!share) return share;
  // A dirty share still carries its old stamp, so the incoming element could win over the
  // unwritten change; the assertion reports that.
  if (share->IsDirty() && share->GetStatus() >= EStatus_Zoombie_Required) IS_ASSERT();
  if (!share->__StructFromBlob(blob, dirty) && !quiet) IS_ASSERT();
  return share;
}

// The hint also holds the name and its hash, so it has to be updated after a rename for the
// look-up by name to work.
void CXX::__UpdateGroupHint(int recno, const CXGroupFileItem &item) {
  m_pGroupHint->Update(recno, item.m_xData.m_xAccount, item.m_xData.m_xGroup, item.m_xData.m_nNameHash,
                       CLBText(item.m_xData.m_szName));
}

bool CXX::__SyncWithGroupFile(CXGroup *share) {
  return __TableSyncWithFile<CXGroup, CXGroupFileItem>(
      m_bServerStore, m_xTableCrit, m_xGroupFile, share,
      [&](int recno, const CXGroupFileItem &item) { __UpdateGroupHint(recno, item); });
}

// Null keys match anything, and a given name is hashed first to narrow the search. The hint should
// be refreshed beforehand, as the callers do.
bool CXX::__GetFromGroupFileWithSync(CXGroupHint &hint, const CISGuidBase *account, const CISGuidBase *group,
                                     const CLBText *name) {
  if (!m_bServerStore) {
    IS_ASSERT();
    return false;
  }
  CISGuidBase hashed;
  const CISGuidBase *hashedName = __TableHashedName(name, hashed);
  return __TableLoadListed([&](int i) { return hint.FindNextIndex(i, account, group, hashedName, name); },
                           [&](int i) { return __MergeGroupWithRecord(i); });
}

bool CXX::__MergeGroupWithRecord(int recno) {
  CISCrit lock(m_xTableCrit);
  return __TableMergeRecord<CXGroupFileItem>(
      m_xGroupFile, recno,
      [&](const CXGroupFileItem &item) {
        // Creates the share in memory when needed, with sync false so as not to return to the
        // file, and quietly gives nothing when the account is unknown.
        return GetGroupPointer(item.m_xData.m_xAccount, item.m_xData.m_xGroup, EAuto_Create, false, true);
      },
      [&](int n, const CXGroupFileItem &item) { __UpdateGroupHint(n, item); });
}

bool CXX::FlushAllGroups() {
  if (!m_bServerStore) return false;
  CISCrit lock(m_xTableCrit);
  return __TableFlushTwoPass(
      m_vGroups,
      [](CXGroup *g) {
        if (!g->IsDirty()) return false;
        // The mark is cleared while picking, so the stamp has already moved on when the second
        // callback syncs the share with the file.
        g->__ClearDirty();
        return true;
      },
      [&](CXGroup *g) { __SyncWithGroupFile(g); });
}

void CXX::DumpAllGroups() {
  CISCrit lock(m_xTableCrit);
  __TableDump(m_vGroups, "_______ Dump all Groups:  Count = ");
}

// The search can land anywhere in the account's run, so it walks back: for a run at 12 to 15 and a
// hit at 14, the result is 12. The last test returns -1 when the entry found is bound to a
// different account object.
int CXX::__GetFirstGroupForAccount(const CXAccount *account) {
  if (account == nullptr) return -1;
  CISCrit lock(m_xTableCrit);
  const CISGuidBase &guid = account->GetGuid();
  const CXTableSearch s =
      __TableFind(m_vGroups, [&](const CXGroup &g) { return CompareGuid(g.GetAccountGuid(), guid); });
  if (s.found < 0) return -1;
  int i = s.found;
  while (i > 0 && m_vGroups[size_t(i - 1)]->GetAccount() == account) i--;
  return m_vGroups[size_t(i)]->GetAccount() == account ? i : -1;
}

// Steps to the next share of the same account, or returns -1 at the end of its run; a negative
// index starts from the first. Indexes shift when shares are inserted, so a loop has to hold the
// table lock throughout.
int CXX::__GetGroupForAccount(int index, const CXAccount *account, int) {
  if (index < 0) return __GetFirstGroupForAccount(account);
  CISCrit lock(m_xTableCrit);
  const size_t next = size_t(index) + 1;
  if (next < m_vGroups.size() && m_vGroups[next]->GetAccount() == account) return int(next);
  return -1;
}

void CXX::GetGroupArray(std::vector<CXPointer<CXGroup>> &out, const CXAccount *account) {
  // The list is emptied before the account is tested, so a null account yields an empty list and
  // not the old content.
  out.clear();
  out.reserve(20);
  if (account == nullptr) return;
  CISCrit lock(m_xTableCrit);
  if (m_bServerStore) {
    const CISGuidBase guid = account->GetGuid();
    m_pGroupHint->Refresh();
    __GetFromGroupFileWithSync(*m_pGroupHint, &guid, nullptr, nullptr);
  }
  for (int i = __GetFirstGroupForAccount(account); i >= 0; i = __GetGroupForAccount(i, account, 0))
    out.emplace_back(m_vGroups[size_t(i)].get());
}

// Searches across all accounts, where a name need not be unique, and returns the first match in
// table order. Every call is asserted.
CXPointer<CXGroup> CXX::GetObjectForGroup(const CLBText &name) {
  IS_ASSERT();
  CISCrit lock(m_xTableCrit);
  for (const CXPointerX<CXGroup> &g : m_vGroups)
    if (g && g->GetData().IsNameEqual(name)) return CXPointer<CXGroup>(g.get());
  return CXPointer<CXGroup>();
}

bool CXX::CanDeleteAccount_InvestigateGroups(const CXAccount *account) {
  if (!m_bServerStore || account == nullptr) {
    IS_ASSERT();
    return false;
  }
  CISCrit lock(m_xTableCrit);
  const CISGuidBase guid = account->GetGuid();
  m_pGroupHint->Refresh();
  // Shares that exist only in the file count as well, so they are loaded before the walk.
  __GetFromGroupFileWithSync(*m_pGroupHint, &guid, nullptr, nullptr);
  bool ok = true;
  for (int i = __GetFirstGroupForAccount(account); i >= 0; i = __GetGroupForAccount(i, account, 0)) {
    const CXGroup *g = m_vGroups[size_t(i)].get();
    // Shares ranked below EStatus_Suspended do not block the deletion. The loop continues after a
    // blocking one, so that each gets its line in the log.
    if (g->GetStatus() < EStatus_Suspended) continue;
    CISSyncCommon::LoggerStatic(0, "Cannot Del Account:   stat %d : %S - %S\n", int(g->GetStatus()),
                                account->GetName().BufferWideConst(), g->GetName().BufferWideConst());
    ok = false;
  }
  return ok;
}
