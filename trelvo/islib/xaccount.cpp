/*
 * Keeps accounts in memory and reconciles them with the records of a server store and with tagged
 * elements read from blobs. Name, status and key info follow one rule: the copy with the higher
 * change counter wins, and on a tie the later change time. Edits mark an account dirty; flushing
 * clears that mark and moves the change stamp on before the record is merged. Usage counters
 * travel separately, as deltas that a merge adds to the record's totals. Lookups by GUID or name
 * search the table under its lock, can load records through the hint index, and can create an
 * account.
 */
#include "xaccount.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "istime.h"
#include "lbupper.h"
#include "misclib/tracer.h"
#include "xx.h"
#include "xx_tables.h"

namespace {

using xtable::CompareGuid;
using xtable::ReadNumber;
using xtable::ReadText;
using xtable::ReadValue;
using xtable::Utf8Of;

// Passes the buffer size as a limit, since names also arrive in raw record bytes.
int NameLength(const UTF8 *name) { return xtable::TextLength(name, CXAccountData1::mc_nNameSize); }

}  // namespace

// ---- CXAccountData1 ----------------------------------------------------------

CXAccountData1::CXAccountData1()
    : m_xGuid(),
      m_szName{},
      m_nNameHash(-1),
      m_nNodesInUse(0),
      m_nPCInUse(0),
      m_nCreditsAvailable(0),
      m_i64StorageUsed(0),
      m_i64CliToSrv(0),
      m_i64SrvToCli(0),
      m_ucKeyInfo(0),
      m_aucReserved{},
      m_i64ChangeTime(0),
      m_nChangeCounter(0),
      m_eStatus(EStatus_DoNotSave) {}

CXAccountData1::CXAccountData1(const CISGuidBase &guid) : CXAccountData1() { m_xGuid = guid; }

// The hash is word 1 of the GUID hashed from the name. The hint index compares the same word when
// it looks for a record by name, so both must keep using it.
int32_t CXAccountData1::GetNameHash(const UTF8 *name) {
  CISGuidBase g;
  g.CreateGuidFromHashedString(name);
  return int32_t(g.GetWord(1));
}

int32_t CXAccountData1::GetNameHash(const CLBText &name) { return GetNameHash(Utf8Of(name)); }

// Ignores case, so Sales and SALES count as one account name. SetAccountName and the table search
// rely on this.
bool CXAccountData1::IsNameEqual(const UTF8 *name) const { return __stricmp(m_szName, name) == 0; }

bool CXAccountData1::IsNameEqual(const CLBText &name) const { return IsNameEqual(Utf8Of(name)); }

CLBText CXAccountData1::GetName() const { return CLBText(m_szName); }

// Hashes the stored buffer rather than the argument, so that m_nNameHash describes the text the
// account holds. Writing m_szName in another way would put the two out of step and break lookups
// that compare the hash first.
void CXAccountData1::SetAccountNameDirect(const UTF8 *name, int length) {
  xtable::StoreText(m_szName, mc_nNameSize, name, length);
  m_nNameHash = GetNameHash(m_szName);
}

void CXAccountData1::SetAccountNameDirect(const CLBText &name) {
  SetAccountNameDirect(Utf8Of(name), name.lengthUTF8());
}

// Writes the fields in the order in which StructFromBlob reads them. The GUID is the exception:
// the table code reads it beforehand to find the account. The usage totals go in only when full is
// set. An empty GUID or name asserts but is still written.
bool CXAccountData1::BlobFromStruct__(CISBlob &blob, bool full) const {
  if (!blob.AddTagOnly(EBlobTag_CXAccount)) {
    IS_ASSERT();
    return false;
  }
  if (m_xGuid.IsEmpty()) IS_ASSERT();
  if (m_szName[0] == 0) IS_ASSERT();
  EStatus status = m_eStatus;
  bool ok = blob.AddTag(EBlobTag_DataBaseNO, m_xGuid);
  // AddTag stands left of the && so that it runs even after an earlier failure; ok then stays
  // false, and the end tag is still attempted.
  ok = blob.AddTag(EBlobTag_Field2, (long long)m_nChangeCounter) && ok;
  ok = blob.AddTag(EBlobTag_Field3, (long long)m_i64ChangeTime) && ok;
  ok = blob.AddTag(EBlobTag_Field4, status) && ok;
  ok = blob.AddTag(EBlobTag_Field5, m_szName, NameLength(m_szName)) && ok;
  // The byte is sign-extended to 32 bits and then widened as unsigned: 0x80 becomes 0xFFFFFF80 and
  // is written as 4294967168. The reader keeps the low byte and gets 0x80 back.
  ok = blob.AddTag(EBlobTag_Field6, (long long)uint32_t(int32_t(int8_t(m_ucKeyInfo)))) && ok;
  if (full) {
    ok = blob.AddTag(EBlobTag_Field7, (long long)m_i64StorageUsed) && ok;
    ok = blob.AddTag(EBlobTag_Field8, (long long)m_i64CliToSrv) && ok;
    ok = blob.AddTag(EBlobTag_Field9, (long long)m_i64SrvToCli) && ok;
    ok = blob.AddTag(EBlobTag_Field10, (long long)m_nNodesInUse) && ok;
    ok = blob.AddTag(EBlobTag_Field11, (long long)m_nPCInUse) && ok;
    ok = blob.AddTag(EBlobTag_Field12, (long long)m_nCreditsAvailable) && ok;
  }
  ok = blob.AddTagOnly(EBlobTag_CXAccount_End) && ok;
  if (!ok) IS_ASSERT();
  return ok;
}

// Expects the blob to stand just behind the GUID. The change stamp is read first and decides: if
// it is not newer than this account's, the other fields are skipped, and the call can return true
// with changed false.
bool CXAccountData1::StructFromBlob(CISBlob &blob, bool &changed, bool takeTotals) {
  changed = false;
  bool ok = true;
  long long v = 0;
  const xtable::CXChange c =
      xtable::ReadChange(blob, EBlobTag_Field2, EBlobTag_Field3, m_nChangeCounter, m_i64ChangeTime, false, ok);
  const bool newer = c.newer;
  if (newer) {
    m_nChangeCounter = c.counter;
    m_i64ChangeTime = c.time;
    ReadValue(blob, EBlobTag_Field4, m_eStatus, ok);
    ReadText(blob, EBlobTag_Field5, [&](const UTF8 *p, int n) { SetAccountNameDirect(p, n); });
    if (ReadNumber(blob, EBlobTag_Field6, v, ok)) m_ucKeyInfo = uint8_t(v);
    // The usage totals of a received element: a server keeps its own.
    if (blob.PeekNextTag() == EBlobTag_Field7) IS_ASSERT();
    // The number is read before takeTotals is tested, because the read has to move the blob past
    // the field even when its value is dropped.
    if (ReadNumber(blob, EBlobTag_Field7, v, ok) && takeTotals) m_i64StorageUsed = v;
    if (ReadNumber(blob, EBlobTag_Field8, v, ok) && takeTotals) m_i64CliToSrv = v;
    if (ReadNumber(blob, EBlobTag_Field9, v, ok) && takeTotals) m_i64SrvToCli = v;
    if (ReadNumber(blob, EBlobTag_Field10, v, ok) && takeTotals) m_nNodesInUse = int32_t(v);
    if (ReadNumber(blob, EBlobTag_Field11, v, ok) && takeTotals) m_nPCInUse = int32_t(v);
    if (ReadNumber(blob, EBlobTag_Field12, v, ok) && takeTotals) m_nCreditsAvailable = int32_t(v);
  }
  if (!xtable::SkipToEnd(blob, EBlobTag_CXAccount_End, newer, false)) return false;
  changed = newer;
  if (!ok) IS_ASSERT();
  return ok;
}

// The counter decides and the time only breaks a tie: against counter 7 and time 100, a copy with
// counter 7 and time 101 is taken, while one with counter 6 and time 900 is not. Usage totals are
// not copied, since they grow by deltas and not by the newer rule.
bool CXAccountData1::MergeFromRecord(const CXAccountData1 &other) {
  if (m_xGuid != other.m_xGuid) IS_ASSERT();
  if (!other.IsNewerThan(*this)) {
    // Equal stamps are expected to mean equal contents, so a difference asserts; nothing is taken
    // either way.
    if (other.m_nChangeCounter == m_nChangeCounter && other.m_i64ChangeTime == m_i64ChangeTime) {
      if (!IsNameEqual(other.m_szName)) IS_ASSERT();
      if (std::memcmp(this, &other, sizeof *this) != 0) IS_ASSERT();
      if (other.m_eStatus != m_eStatus) IS_ASSERT();
      if (other.m_ucKeyInfo != m_ucKeyInfo) IS_ASSERT();
    }
    return false;
  }
  // Goes through the setter so that the name hash is rebuilt together with the name.
  SetAccountNameDirect(other.m_szName, NameLength(other.m_szName));
  m_i64ChangeTime = other.m_i64ChangeTime;
  m_nChangeCounter = other.m_nChangeCounter;
  m_eStatus = other.m_eStatus;
  m_ucKeyInfo = other.m_ucKeyInfo;
  return true;
}

// Empties the account but keeps its GUID and name text. The current time and the raised counter
// make the cleared state count as newer, so that a merge passes it on instead of bringing the old
// values back.
void CXAccountData1::Clear_() {
  m_i64StorageUsed = m_i64CliToSrv = m_i64SrvToCli = 0;
  m_nNodesInUse = m_nPCInUse = m_nCreditsAvailable = 0;
  m_nNameHash = -1;
  m_ucKeyInfo = 0;
  std::memset(m_aucReserved, 0, sizeof m_aucReserved);
  m_i64ChangeTime = ISTime::ISGetSystemTime();
  // Added as unsigned because overflow of a signed counter would be undefined.
  m_nChangeCounter = int32_t(uint32_t(m_nChangeCounter) + 1u);
  // Relies on the order of the status values, which the table in GetText shows. DoNotSave becomes
  // Zoombie_Idle, Expired and higher become NotValid, and Zoombie_Required and NotValid stay as
  // they are. An Active account therefore ends as NotValid.
  if (m_eStatus < EStatus_Zoombie_Required)
    m_eStatus = EStatus_Zoombie_Idle;
  else if (m_eStatus >= EStatus_Expired)
    m_eStatus = EStatus_NotValid;
}

// ---- CXAccountData2 ----------------------------------------------------------

CXAccountData2::CXAccountData2(bool) : m_aucReserved{} {}

// Uses OPENSSL_cleanse because the compiler may drop a plain memset on memory that is about to go
// away.
CXAccountData2::~CXAccountData2() {
  OPENSSL_cleanse(m_aucReserved, sizeof m_aucReserved);
  m_xKey.Clear();
  m_xPwd.Clear();
}

// Returns false when the 16 bytes are already the same, which lets __ChangeSecret skip the record
// write.
bool CXAccountData2::SetPwd(const CISPwd &pwd) {
  if (std::memcmp(m_xPwd.GetBytes(), pwd.GetBytes(), 16) == 0) return false;
  m_xPwd = pwd;
  return true;
}

bool CXAccountData2::SetKey(const CISKey &key) {
  if (std::memcmp(m_xKey.GetBytes(), key.GetBytes(), 32) == 0) return false;
  m_xKey = key;
  return true;
}

void CXAccountData2::Clear() {
  m_dwReserved0 = m_dwReserved1 = 0;
  m_xPwd.Clear();
  m_xKey.Clear();
  OPENSSL_cleanse(m_aucReserved, sizeof m_aucReserved);
}

// Fixed layout of the 568 bytes: reserved word at 0, password value at 4, key at 20, reserved
// block at 52, last word at 564. Each offset is the previous one plus its size, for example 20 +
// 32 = 52. FromBytes must use the same offsets, or stored records become unreadable.
void CXAccountData2::ToBytes(uint8_t *out) const {
  std::memcpy(out, &m_dwReserved0, 4);
  std::memcpy(out + 4, m_xPwd.GetBytes(), 16);
  std::memcpy(out + 20, m_xKey.GetBytes(), 32);
  std::memcpy(out + 52, m_aucReserved, 512);
  std::memcpy(out + 564, &m_dwReserved1, 4);
}

void CXAccountData2::FromBytes(const uint8_t *in) {
  std::memcpy(&m_dwReserved0, in, 4);
  std::memcpy(m_xPwd.GetBytes(), in + 4, 16);
  std::memcpy(m_xKey.GetBytes(), in + 20, 32);
  std::memcpy(m_aucReserved, in + 52, 512);
  std::memcpy(&m_dwReserved1, in + 564, 4);
}

// ---- CXAccount ---------------------------------------------------------------

CXAccount::CXAccount(CXX *root) : m_pRoot(root), m_bServerStore(root != nullptr && root->IsServerStore()) {
  if (root != nullptr && int(root->GetStorage()) == 2) IS_ASSERT();
}

// The new account has a GUID, an empty name and EStatus_DoNotSave. __GetAccountPointer recognises
// a freshly created entry by the last two.
CXAccount::CXAccount(CXX *root, CISGuidBase guid) : CXAccount(root) { m_xData1.m_xGuid = guid; }

CXAccount::~CXAccount() {
  // A dirty account at this point holds a change that was not flushed. That matters only in a
  // server store and from Zoombie_Required upwards.
  if (m_bDirty && m_bServerStore && m_xData1.m_eStatus >= EStatus_Zoombie_Required) IS_ASSERT();
}

const char *CXAccount::GetObjectName() const { return "virtual const char *CXAccount::GetObjectName() const"; }

void CXAccount::ReleasedByCreator() { m_pRoot.SetZoombie(false); }

// Known values give constant strings. Another value is formatted into a per-thread buffer that the
// next such call on the same thread overwrites, so a caller that keeps the text must copy it.
const char *CXAccount::GetText(EStatus status) {
  static const char *const texts[] = {"EStatus_DoNotSave", "EStatus_Zoombie_Idle", "EStatus_Zoombie_Required",
                                      "EStatus_NotValid",  "EStatus_Expired",      "EStatus_Suspended",
                                      "EStatus_Active",    "EStatus_MaxVal"};
  if (int(status) >= 0 && int(status) <= int(EStatus_MaxVal)) return texts[int(status)];
  static thread_local char buffer[64];
  snprintf(buffer, sizeof buffer, "EStatus unknown = %d (0x%X)", int(status), unsigned(status));
  return buffer;
}

const CISPwd &CXAccount::GetPwd_() const {
  { CXAutoReference guard(__FILE__, __LINE__, this, false); }
  return m_xData2.GetPwd();
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the duration does not
// show how many leading bytes matched.
bool CXAccount::Authenticate(const CISPwd &pwd) const {
  CXAutoReference guard(__FILE__, __LINE__, this, false);
  return CRYPTO_memcmp(pwd.GetBytes(), m_xData2.GetPwd().GetBytes(), 16) == 0;
}

const CISKey &CXAccount::GetKey() const {
  IS_ASSERT();
  { CXAutoReference guard(__FILE__, __LINE__, this, false); }
  return m_xData2.GetKey();
}

// Asks the root for both counts in one call and keeps them until __ForgetInUseCounts drops the
// flags. Without a usable root it returns the last stored number and leaves the flags alone, so a
// later call tries again.
int CXAccount::GetPCInUse() {
  if (!m_bPCCountKnown || !m_bNodeCountKnown) {
    if (m_pRoot.IsZoombie() || m_pRoot.get() == nullptr) return m_xData1.m_nPCInUse;
    int nodes = 0;
    m_xData1.m_nPCInUse = m_pRoot->_GetPCAndNodesInUse(this, nodes);
    m_xData1.m_nNodesInUse = nodes;
    m_bPCCountKnown = m_bNodeCountKnown = true;
  }
  return m_xData1.m_nPCInUse;
}

// Lets GetPCInUse fill in both counts; without a root the stored value is returned.
int CXAccount::GetNodesInUse() {
  if (!m_bPCCountKnown || !m_bNodeCountKnown) GetPCInUse();
  return m_xData1.m_nNodesInUse;
}

// An identical name succeeds without making the account dirty. A name that another account holds
// is refused, and the old name stays.
bool CXAccount::SetAccountName(const CLBText &name, EDirty dirty) {
  const UTF8 *n = Utf8Of(name);
  if (std::strcmp(reinterpret_cast<const char *>(m_xData1.m_szName), reinterpret_cast<const char *>(n)) == 0)
    return true;
  // A change of case only, such as Sales to SALES, skips the search, because the search ignores
  // case and would find this very account.
  if (!m_xData1.IsNameEqual(n) && !m_pRoot.IsZoombie() && m_pRoot.get() != nullptr) {
    CXPointer<CXAccount> other = m_pRoot->GetAccountPointer(name, EAuto_Find, true);
    if (other) {
      IS_ASSERT();
      return false;
    }
  }
  m_xData1.SetAccountNameDirect(name);
  if (dirty == EDirty_Set) SetDirty();
  return true;
}

template <class Change>
bool CXAccount::__ChangeSecret(Change change) {
  bool changed;
  {
    // The reference covers only the change itself and ends before the record is written.
    CXAutoReference guard(__FILE__, __LINE__, this, true);
    changed = change();
  }
  if (!changed) return false;
  SetDirty();
  if (!m_pRoot.IsZoombie() && m_pRoot.get() != nullptr) {
    // FlushAccountItem asserts that the table lock is held, so it is taken here. Without a root
    // the change stays in memory, marked dirty.
    CISCrit lock(m_pRoot->GetTableCrit());
    FlushAccountItem();
  }
  return true;
}

// False means that the same value was already set, not that the call failed.
bool CXAccount::SetPwd_(const CISPwd &pwd) {
  return __ChangeSecret([&] { return m_xData2.SetPwd(pwd); });
}

bool CXAccount::SetKey(const CISKey &key) {
  return __ChangeSecret([&] { return m_xData2.SetKey(key); });
}

bool CXAccount::SetKeyInfo(EAKeyInfo info) { return __TableSet(m_xData1.m_ucKeyInfo, uint8_t(info), m_bDirty); }

bool CXAccount::AddKeyInfoBits(EAKeyInfo bits) { return __TableAddBits(m_xData1.m_ucKeyInfo, uint8_t(bits), m_bDirty); }

bool CXAccount::DelKeyInfoBits(EAKeyInfo bits) { return __TableDelBits(m_xData1.m_ucKeyInfo, uint8_t(bits), m_bDirty); }

// Only raises the status: an account already at Zoombie_Required or above is left unchanged and
// does not become dirty.
void CXAccount::SetRequired() {
  if (m_xData1.m_eStatus >= EStatus_Zoombie_Required) return;
  m_xData1.m_eStatus = EStatus_Zoombie_Required;
  SetDirty();
}

bool CXAccount::SetState(EStatus status) { return __TableSet(m_xData1.m_eStatus, status, m_bDirty); }

namespace {
// Collects a usage delta until the next merge. With a root, the amount and the flag change
// together under the table lock; without one there is no lock to take, and the delta just stays on
// the object.
template <class T>
void AddPending(CXPointerX<CXX> &root, T &pending, T n, bool &flag) {
  if (root.IsZoombie() || root.get() == nullptr) {
    pending = T(pending + n);
    flag = true;
    return;
  }
  CISCrit lock(root->GetTableCrit());
  pending = T(pending + n);
  flag = true;
}
}  // namespace

// Like the other Add methods, this touches neither the totals in m_xData1 nor the dirty flag. A
// usage change alone therefore does not make name or status look newer.
void CXAccount::AddStorageUsed(long long n) {
  AddPending(m_pRoot, m_i64PendingStorageUsed, __int64(n), m_bCountersPending);
}
void CXAccount::AddCliToSrv(long long n) { AddPending(m_pRoot, m_i64PendingCliToSrv, __int64(n), m_bCountersPending); }
void CXAccount::AddSrvToCli_(long long n) { AddPending(m_pRoot, m_i64PendingSrvToCli, __int64(n), m_bCountersPending); }
void CXAccount::AddNodesInUse(int n) { AddPending(m_pRoot, m_nPendingNodesInUse, int32_t(n), m_bCountersPending); }
void CXAccount::AddPCInUse(int n) { AddPending(m_pRoot, m_nPendingPCInUse, int32_t(n), m_bCountersPending); }
void CXAccount::AddCreaditsAvailable(int n) {
  AddPending(m_pRoot, m_nPendingCreditsAvailable, int32_t(n), m_bCountersPending);
}

// The flag can be set while nothing is left to add: +5 followed by -5 gives 0. The merge checks
// the amounts here before it changes the record.
bool CXAccount::__AnyPending() const {
  return m_i64PendingStorageUsed != 0 || m_i64PendingCliToSrv != 0 || m_i64PendingSrvToCli != 0 ||
         m_nPendingNodesInUse != 0 || m_nPendingPCInUse != 0 || m_nPendingCreditsAvailable != 0;
}

void CXAccount::Clear_() {
  IS_ASSERT();
  if (m_xData1.m_eStatus > EStatus_Expired) IS_ASSERT();
  if (__AnyPending()) IS_ASSERT();
  m_xData1.Clear_();
  m_xData2.Clear();
  // Usage collected before the clearing must not be added to the record afterwards.
  m_i64PendingStorageUsed = m_i64PendingCliToSrv = m_i64PendingSrvToCli = 0;
  m_nPendingNodesInUse = m_nPendingPCInUse = m_nPendingCreditsAvailable = 0;
}

// Dropping the flag and moving the change stamp belong together. Call it only when the record is
// synced next, because afterwards nothing marks the account as unsaved.
void CXAccount::__ClearDirty() {
  m_bDirty = false;
  __TableNextChange(m_xData1.m_nChangeCounter, m_xData1.m_i64ChangeTime);
}

// -1 means that no record is assigned yet. Once set, the number is expected to stay the same;
// setting it again to the same value is allowed.
void CXAccount::SetRecordNumber_(int recno) {
  if (m_nRecordNumber != -1 && m_nRecordNumber != recno) IS_ASSERT();
  m_nRecordNumber = recno;
}

// Needs a server store, a live root and the table lock. False means there was nothing to write or
// nowhere to write it.
bool CXAccount::FlushAccountItem() {
  if (!m_bServerStore || m_pRoot.IsZoombie() || m_pRoot.get() == nullptr) return false;
  CXX *root = m_pRoot.get();
  if (root->GetTableCrit().GetLockCount() == 0) IS_ASSERT();
  // The stamp has to move before the sync, since the merge compares stamps to choose a side. With
  // only counters pending it stays, so the record's other fields are not overruled.
  if (m_bDirty)
    __ClearDirty();
  else if (!m_bCountersPending)
    return false;
  root->__SyncWithAccountFile(this);
  return true;
}

// Reconciles the account with its record in one direction. If memory is newer the record takes it;
// otherwise memory takes the record if that is newer. With memory at counter 5 and the record at
// 4, recordChanged is set; with equal stamps neither side moves. Pending usage is then added to
// the record whichever side won.
bool CXAccount::__MergeBothWays(CXAccountFileItem &item, bool &memoryChanged, bool &recordChanged) {
  if (m_bDirty) __ClearDirty();
  memoryChanged = false;
  recordChanged = item.m_xData1.MergeFromRecord(m_xData1);
  if (!recordChanged) {
    memoryChanged = m_xData1.MergeFromRecord(item.m_xData1);
    // The password value and key follow the newer copy, and only a server store reads them from
    // the record.
    if (memoryChanged && m_bServerStore) m_xData2.FromBytes(item.m_aucData2);
  }
  if (m_bCountersPending) {
    m_bCountersPending = false;
    if (__AnyPending() && !m_pRoot.IsZoombie() && m_pRoot.get() != nullptr) {
      CISCrit lock(m_pRoot->GetCounterCrit());
      CXAccountData1 &r = item.m_xData1;
      // Deltas are added instead of totals being overwritten, so amounts already in the record are
      // kept. With 100 stored and 20 pending, the record holds 120.
      r.m_i64StorageUsed += m_i64PendingStorageUsed;
      r.m_i64CliToSrv += m_i64PendingCliToSrv;
      r.m_i64SrvToCli += m_i64PendingSrvToCli;
      // The 32-bit sums are formed unsigned so that an overflow wraps instead of being undefined.
      r.m_nNodesInUse = int32_t(uint32_t(r.m_nNodesInUse) + uint32_t(m_nPendingNodesInUse));
      r.m_nPCInUse = int32_t(uint32_t(r.m_nPCInUse) + uint32_t(m_nPendingPCInUse));
      r.m_nCreditsAvailable = int32_t(uint32_t(r.m_nCreditsAvailable) + uint32_t(m_nPendingCreditsAvailable));
      // Reset once they are in the record, or the next merge would count them twice.
      m_i64PendingStorageUsed = m_i64PendingCliToSrv = m_i64PendingSrvToCli = 0;
      m_nPendingNodesInUse = m_nPendingPCInUse = m_nPendingCreditsAvailable = 0;
      recordChanged = true;
    }
  }
  return memoryChanged || recordChanged;
}

// Builds the whole 1016-byte payload: 352 bytes of data, 96 zeroed bytes and the 568 bytes with
// password value and key.
void CXAccount::__FullImage(CXAccountFileItem &item) const {
  item.m_xData1 = m_xData1;
  std::memset(item.m_aucReserved, 0, sizeof item.m_aucReserved);
  m_xData2.ToBytes(item.m_aucData2);
}

// A server store keeps its own usage totals; other stores accept the received ones.
bool CXAccount::__StructFromBlob(CISBlob &blob, bool &changed) {
  return m_xData1.StructFromBlob(blob, changed, !m_bServerStore);
}

// Strict order over the 16 raw GUID bytes; equal GUIDs give false both ways, as a sort predicate
// must.
bool CXAccount::__compareAccount(const CXAccount *a, const CXAccount *b) {
  return std::memcmp(a->GetGuid().GetBytes(), b->GetGuid().GetBytes(), 16) < 0;
}

// Prints two lines for diagnosis and leaves out the password value and key.
void CXAccount::Dump(int index) const {
  char guid[40], date[64], line[1024];
  m_xData1.m_xGuid.GuidToString(guid, int(sizeof guid), CISGuidBase::EGuidFormat_Braces);
  snprintf(line, sizeof line, "Acc %5d : %s :                   Status=%d, id=%d, dirty=%d, Date=%s", index, guid,
           int(m_xData1.m_eStatus), m_xData1.m_nChangeCounter, m_bDirty ? 1 : 0,
           ISTime::ISTimeFormat_Common(date, int(sizeof date), m_xData1.m_i64ChangeTime));
  __TableDumpLine(line);
  const CLBText info = CXEnums::GetString(EAKeyInfo(m_xData1.m_ucKeyInfo));
  snprintf(line, sizeof line,
           "                       Name:  %s       Space:%lld  ToSrv:%lld  ToCli:%lld  Nodes:%d  PC:%d  Credits:%d  "
           "KeyInfo:%s",
           reinterpret_cast<const char *>(m_xData1.m_szName), (long long)m_xData1.m_i64StorageUsed,
           (long long)m_xData1.m_i64CliToSrv, (long long)m_xData1.m_i64SrvToCli, m_xData1.m_nNodesInUse,
           m_xData1.m_nPCInUse, m_xData1.m_nCreditsAvailable, reinterpret_cast<const char *>(Utf8Of(info)));
  __TableDumpLine(line);
}

// ---- The account table of the root context -------------------------------------

CXPointer<CXAccount> CXX::GetAccountPointer(int index) { return __TableAt(m_xTableCrit, m_vAccounts, index); }

int CXX::GetAccountCount() { return __TableCount(m_xTableCrit, m_vAccounts); }

bool CXX::__VerifyAccountsSorted() { return __TableVerifySorted(m_vAccounts, &CXAccount::__compareAccount); }

// Records are synced or loaded only in a server store with sync set. The hint is refreshed before
// it is searched. An account created here has just its GUID; name and status are up to the caller.
CXPointer<CXAccount> CXX::GetAccountPointer(CISGuidBase guid, EAuto mode, bool sync) {
  CISCrit lock(m_xTableCrit);
  return __TableLookup(
      m_vAccounts, [&](const CXAccount &a) { return CompareGuid(a.GetGuid(), guid); }, m_bServerStore && sync,
      [&](CXAccount *a) { __SyncWithAccountFile(a); },
      [&] {
        m_pAccountHint->Refresh();
        return __GetFromAccountFileWithSync(*m_pAccountHint, &guid, nullptr);
      },
      mode, [&] { return new CXAccount(this, guid); }, m_nVectorGrowth, &CXAccount::__compareAccount);
}

CXPointer<CXAccount> CXX::GetAccountPointer(const CLBText &name, EAuto mode, bool sync) {
  return __GetAccountPointer(nullptr, name, mode, sync);
}

CXPointer<CXAccount> CXX::GetAccountPointer(CISGuidBase guid, const CLBText &name, EAuto mode, bool sync) {
  return __GetAccountPointer(&guid, name, mode, sync);
}

// Tries the GUID, then the names in memory, then the account file, and creates an account last.
// With a GUID given, both GUID and name must fit: a name found under another GUID gives a null
// pointer.
CXPointer<CXAccount> CXX::__GetAccountPointer(const CISGuidBase *guid, const CLBText &name, EAuto mode, bool sync) {
  CISGuidBase hashed;
  hashed.CreateGuidFromHashedString(name);
  // Creating by name uses the GUID hashed from that name, so a later search by the same name
  // usually hits at once.
  const CISGuidBase key = guid != nullptr ? *guid : hashed;
  const int32_t nameHash = CXAccountData1::GetNameHash(hashed);
  auto matches = [&](const CXAccount *a) { return a->GetData1().IsNameEqual(name, nameHash); };
  // GetAccountPointer takes this lock again below, so the code depends on the lock being
  // recursive.
  CISCrit lock(m_xTableCrit);
  if (CXPointer<CXAccount> p = GetAccountPointer(key, EAuto_Find, sync)) {
    // Tested again after the sync, because the record may bring a newer name.
    if (m_bServerStore && matches(p.get())) __SyncWithAccountFile(p.get());
    if (matches(p.get())) return p;
  }
  // Finds accounts whose GUID does not come from their present name, such as renamed ones.
  for (size_t i = 0; i < m_vAccounts.size(); i++) {
    CXAccount *a = m_vAccounts[i].get();
    if (m_bServerStore && matches(a)) __SyncWithAccountFile(a);
    if (!matches(a)) continue;
    if (guid == nullptr) return CXPointer<CXAccount>(a);
    // The name belongs to an account with another GUID.
    IS_ASSERT();
    return CXPointer<CXAccount>();
  }
  if (m_bServerStore && sync) {
    m_pAccountHint->Refresh();
    bool changed = false;
    if (guid != nullptr) changed = __GetFromAccountFileWithSync(*m_pAccountHint, guid, nullptr);
    // The call stands left of the || so that the search by name runs even if the GUID already
    // loaded something.
    changed = __GetFromAccountFileWithSync(*m_pAccountHint, nullptr, &name) || changed;
    // Starts over with the loaded accounts; sync is false now, so this happens at most once.
    if (changed) return __GetAccountPointer(guid, name, mode, false);
  }
  if (mode != EAuto_Create) return CXPointer<CXAccount>();
  if (!m_bServerStore) IS_ASSERT();
  if (guid != nullptr) IS_ASSERT();
  // Attempt 0 uses the hashed or given GUID; up to ten more use fresh ones.
  for (int attempt = 0; attempt <= 10; attempt++) {
    CISGuidBase g = key;
    if (attempt > 0) {
      g.CreateGuid();
      // The hint compares only one word of the GUID, so a hit may be a different account; that
      // merely costs an attempt.
      if (m_pAccountHint->FindNextIndex(-1, &g, nullptr, nullptr) >= 0) continue;
    }
    CXPointer<CXAccount> p = GetAccountPointer(g, EAuto_Create, sync);
    // An entry with a status or a name belongs to an existing account, so this GUID is taken and
    // must not be overwritten.
    if (p && p->GetStatus() == EStatus_DoNotSave && p->m_xData1.m_szName[0] == 0) {
      p->m_xData1.SetAccountNameDirect(name);
      p->m_xData1.m_eStatus = EStatus_Zoombie_Idle;
      return p;
    }
    IS_ASSERT();
  }
  CISSyncCommon::TerminateProgramWithMessage("Account Create Loop");
  return CXPointer<CXAccount>();
}

CXPointer<CXAccount> CXX::GetAccountPointer(CISBlob &blob, EDirty dirty) {
  return __MergeAccountStructFromBlob_(blob, dirty);
}

// Reads the GUID first, because it selects the account that receives the remaining fields. An
// unknown GUID creates an account, which the element then fills.
CXPointer<CXAccount> CXX::__MergeAccountStructFromBlob_(CISBlob &blob, EDirty dirty) {
  CISCrit lock(m_xTableCrit);
  blob.GetNextConditionalTag(EBlobTag_CXAccount);
  CISGuidBase guid;
  if (blob.GetNextTag() != EBlobTag_DataBaseNO || !blob.GetData(guid)) {
    IS_ASSERT();
    IS_ASSERT();
    return CXPointer<CXAccount>();
  }
  CXPointer<CXAccount> account = GetAccountPointer(guid, EAuto_Create, true);
  if (!account) {
    IS_ASSERT();
    return account;
  }
  // The stamp of a dirty account moves only at the flush, so a received element could still win
  // over the unsaved edit.
  if (account->IsDirty() && account->GetStatus() >= EStatus_Zoombie_Required) IS_ASSERT();
  bool changed = false;
  if (!account->__StructFromBlob(blob, changed)) IS_ASSERT();
  if (changed) {
    if (dirty == EDirty_Set) account->SetDirty();
    m_xShareNodes.DetectChangedInfo(account.get());
  }
  return account;
}

void CXX::__UpdateAccountHint(int recno, const CXAccountFileItem &item) {
  m_pAccountHint->Update(recno, item.m_xData1.m_xGuid, item.m_xData1.m_nNameHash, item.m_xData1.GetName());
}

bool CXX::__SyncWithAccountFile(CXAccount *account) {
  return __TableSyncWithFile<CXAccount, CXAccountFileItem>(
      m_bServerStore, m_xTableCrit, m_xAccountFile, account,
      [&](int recno, const CXAccountFileItem &item) { __UpdateAccountHint(recno, item); });
}

// Loads the records that the hint lists for the given GUID or name. The hint may list too many, so
// callers search the table again afterwards.
bool CXX::__GetFromAccountFileWithSync(CXAccountHint &hint, const CISGuidBase *guid, const CLBText *name) {
  if (!m_bServerStore) {
    IS_ASSERT();
    return false;
  }
  CISGuidBase hashed;
  const CISGuidBase *hashedName = __TableHashedName(name, hashed);
  return __TableLoadListed([&](int i) { return hint.FindNextIndex(i, guid, hashedName, name); },
                           [&](int i) { return __MergeAccountWithRecord(i); });
}

// Looks the account up with sync off, so that merging a record does not lead back into the file.
// The table lock must be held.
bool CXX::__MergeAccountWithRecord(int recno) {
  if (m_xTableCrit.GetLockCount() == 0) IS_ASSERT();
  return __TableMergeRecord<CXAccountFileItem>(
      m_xAccountFile, recno,
      [&](const CXAccountFileItem &item) { return GetAccountPointer(item.m_xData1.m_xGuid, EAuto_Create, false); },
      [&](int n, const CXAccountFileItem &item) { __UpdateAccountHint(n, item); });
}

// The first callback picks the accounts to write and moves the stamp of dirty ones; the second
// syncs them. Accounts with only pending counters are picked with their stamp unchanged.
bool CXX::FlushAllAccountsAccountsCounters() {
  if (!m_bServerStore) return false;
  CISCrit lock(m_xTableCrit);
  return __TableFlushTwoPass(
      m_vAccounts,
      [](CXAccount *a) {
        if (a->IsDirty()) {
          a->__ClearDirty();
          return true;
        }
        return a->HasPendingCounters();
      },
      [&](CXAccount *a) { __SyncWithAccountFile(a); });
}

void CXX::DumpAllAccounts() {
  CISCrit lock(m_xTableCrit);
  __TableDump(m_vAccounts, "_______ Dump all Accounts:  Count = ");
}
