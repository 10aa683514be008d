/*
 * Keeps the records of devices: names, status, online and sync times, plus a change counter and
 * change time that decide which of two copies is newer. A setter in CXPCData changes a field and
 * collects dirty bits; the counter rises later, when the record is next written or merged. CXPC
 * adds the table lock, the TCP connection and the link to the record file, while CXX owns the
 * table and finds, creates, loads and flushes entries. Updates come in as a blob or as a file
 * record, and in both cases the higher counter wins, then the later time. Messages are sent after
 * the table lock taken for choosing the receivers has been released.
 */
#include "xpc.h"

#include <cstdio>
#include <cstring>

#include "isblock.h"
#include "ismisc.h"
#include "istime.h"
#include "misclib/tracer.h"
#include "xaeskeystore.h"
#include "xparams.h"
#include "xx.h"
#include "xgpc.h"
#include "xx_tables.h"

namespace {

using xtable::CompareGuid;
using xtable::ReadNumber;

// Either bit makes __Apply stamp a new change time. The merge functions test the same mask but
// drop SetTime, since they take over the time of the other copy.
const EDirtyFlag kChangeBits = EDirtyFlag_Changed | EDirtyFlag_SetTime;

void CutInto(UTF8 *field, const CLBText &text) { text.GetStringCleared(field, CXPCData::mc_nTextSize); }

bool SameText(const UTF8 *field, const CLBText &text) {
  UTF8 cut[CXPCData::mc_nTextSize];
  CutInto(cut, text);
  // Compares the whole field, not just the text up to its end, so it relies on CutInto filling the
  // rest in the same way each time. Because the new text is cut first, a difference beyond the
  // field size counts as no change.
  return std::memcmp(cut, field, sizeof cut) == 0;
}

// Takes an optional text tag into a text field.
void TakeText(CISBlob &blob, EBlobTag tag, UTF8 *field) {
  xtable::ReadText(blob, tag, [&](const UTF8 *p, int n) { xtable::StoreText(field, CXPCData::mc_nTextSize, p, n); });
}

int TextLength(const UTF8 *field) { return xtable::TextLength(field, CXPCData::mc_nTextSize); }

}  // namespace

// ---- CXPCData ------------------------------------------------------------------

CXPCData::CXPCData(bool clear) : m_xGuid() {
  if (clear) __Clear();
}

CXPCData::CXPCData(const CISGuidBase &guid) : m_xGuid(guid) { __Clear(); }

// Leaves the GUID alone, since the constructors have already set it. A counter of 0 marks a record
// without real data: SetDefaultValues fills only such a record, and any copy with a positive
// counter replaces it in a merge.
void CXPCData::__Clear() {
  std::memset(m_szPCName, 0, sizeof m_szPCName);
  std::memset(m_szUserName, 0, sizeof m_szUserName);
  m_i64ChangeTime = 0;
  m_nChangeCounter = 0;
  m_eStatus = EStatus_DoNotSave;
  m_i64LastOnline = 0;
  m_i64LastSync = 0;
}

void CXPCData::__SetChangedTime(EDirtyFlag &bits) {
  const __int64 now = ISTime::ISGetSystemTime();
  // Keeps the change time rising even if the clock was set back. With an old time of 1000 and a
  // clock at 900 the result is 1001; with the clock at 1500 it is 1501.
  m_i64ChangeTime = (m_i64ChangeTime > now ? m_i64ChangeTime : now) + 1;
  // SetTime is a request that is now fulfilled. It must not reach the stored flags, where
  // UpdateChangedFlag would assert on it.
  bits = bits & ~EDirtyFlag_SetTime;
}

bool CXPCData::__Apply(EDirtyFlag &flags, EDirtyFlag bits) {
  // Has to come before the bits are added to the flags, because it removes SetTime from them. The
  // Changed bit stays and raises the counter later.
  if (bits & kChangeBits) __SetChangedTime(bits);
  flags = flags | bits;
  return true;
}

bool CXPCData::__SetText(UTF8 *field, const CLBText &text, EDirtyFlag &flags, EDirtyFlag bits, CXPCData *self) {
  if (SameText(field, text)) return false;
  CutInto(field, text);
  return self->__Apply(flags, bits);
}

bool CXPCData::SetPCName(const CLBText &name, EDirtyFlag &flags, EDirtyFlag bits) {
  return __SetText(m_szPCName, name, flags, bits, this);
}

bool CXPCData::SetUserName(const CLBText &name, EDirtyFlag &flags, EDirtyFlag bits) {
  return __SetText(m_szUserName, name, flags, bits, this);
}

bool CXPCData::SetStatus(EStatus status, EDirtyFlag &flags, EDirtyFlag bits) {
  // Setting the value a field already has returns false and leaves dirty bits and change time
  // untouched, so repeated calls cause no write.
  if (m_eStatus == status) return false;
  m_eStatus = status;
  return __Apply(flags, bits);
}

bool CXPCData::SetLastOnline(__int64 time, EDirtyFlag &flags, EDirtyFlag bits) {
  // Tests for a different time, not a later one, so a setter can also move the value back. The
  // merges below take only later times.
  if (m_i64LastOnline == time) return false;
  m_i64LastOnline = time;
  return __Apply(flags, bits);
}

bool CXPCData::SetLastSyncTime(__int64 time, EDirtyFlag &flags, EDirtyFlag bits) {
  if (m_i64LastSync == time) return false;
  m_i64LastSync = time;
  return __Apply(flags, bits);
}

// Writes the field without dirty bits or a change time. Meant for filling in defaults, where
// nothing has been edited.
void CXPCData::__SetPCNameDirect(const CLBText &name) { CutInto(m_szPCName, name); }

void CXPCData::__SetUserNameDirect(const CLBText &name) { CutInto(m_szUserName, name); }

// Turns any number of edits into one step of the counter: three edits at counter 5 leave the
// Changed bit set once, and the next call makes it 6. It must run before the counter is compared
// or stored, or pending edits would go unnoticed. Changed without Unsaved asserts, as the raised
// counter has to be saved.
void CXPCData::UpdateChangedFlag(EDirtyFlag &flags) {
  if (flags & EDirtyFlag_SetTime) IS_ASSERT();
  if (!(flags & EDirtyFlag_Changed)) return;
  if (!(flags & EDirtyFlag_Unsaved)) IS_ASSERT();
  flags = flags & ~EDirtyFlag_Changed;
  // Added as unsigned because overflow of a signed int is undefined.
  m_nChangeCounter = int32_t(uint32_t(m_nChangeCounter) + 1u);
}

bool CXPCData::BlobFromStruct(CISBlob &blob, bool times, EDirtyFlag &flags) {
  UpdateChangedFlag(flags);
  if (!blob.AddTagOnly(EBlobTag_CXPC)) {
    IS_ASSERT();
    return false;
  }
  if (m_xGuid.IsEmpty()) IS_ASSERT();
  EStatus status = m_eStatus;
  // The GUID goes first because __MergePCStructFromBlob_ reads it to find the entry before
  // StructFromBlob_ reads the rest. The fields follow in the order in which the reader asks for
  // them.
  bool ok = blob.AddTag(EBlobTag_DataBaseNO, m_xGuid);
  // The call stands before "&& ok", so the remaining fields are still written after one has
  // failed.
  ok = blob.AddTag(EBlobTag_Field2, (long long)m_nChangeCounter) && ok;
  ok = blob.AddTag(EBlobTag_Field3, (long long)m_i64ChangeTime) && ok;
  ok = blob.AddTag(EBlobTag_Field4, status) && ok;
  ok = blob.AddTag(EBlobTag_Field5, m_szPCName, TextLength(m_szPCName)) && ok;
  ok = blob.AddTag(EBlobTag_Field6, m_szUserName, TextLength(m_szUserName)) && ok;
  if (times) {
    ok = blob.AddTag(EBlobTag_Field7, (long long)m_i64LastOnline) && ok;
    ok = blob.AddTag(EBlobTag_Field8, (long long)m_i64LastSync) && ok;
  }
  ok = blob.AddTagOnly(EBlobTag_CXPC_End) && ok;
  if (!ok) IS_ASSERT();
  return ok;
}

EUStat CXPCData::StructFromBlob_(CISBlob &blob, EDirtyFlag &flags, EDirtyFlag bits, bool &changed) {
  changed = false;
  // Local edits must count before the comparison. With counter 5 and an edit pending, the local
  // copy becomes 6, and an incoming 5 is older and does not overwrite the edit.
  UpdateChangedFlag(flags);
  bool ok = true;
  long long v = 0;
  int32_t counter = 0;
  __int64 time = 0;
  if (blob.GetNextConditionalTag(EBlobTag_Field2)) {
    int c = 0;
    if (blob.GetData(c))
      counter = c;
    else
      ok = false;
  }
  if (ReadNumber(blob, EBlobTag_Field3, v, ok)) time = v;

  EUStat result;
  // The counter decides and the time only breaks a tie. Against a local counter 6 and time 100, an
  // incoming 7 with time 90 is taken, 6 with 120 is taken, 6 with 100 is the same, and 5 with 200
  // is older.
  if (counter == m_nChangeCounter) {
    result = time == m_i64ChangeTime ? EUStat_Same : (time > m_i64ChangeTime ? EUStat_Taken : EUStat_Older);
  } else {
    result = counter > m_nChangeCounter ? EUStat_Taken : EUStat_Older;
    // A lower counter with a later time, or against a local copy that has no change time, does not
    // fit together and asserts. The counter still decides.
    if (result == EUStat_Older && (time > m_i64ChangeTime || m_i64ChangeTime == 0)) IS_ASSERT();
  }
  const bool taken = result == EUStat_Taken;
  if (taken) {
    changed = true;
    // The sender's change time is taken over below, so no new one may be stamped and SetTime must
    // not end up in the flags.
    if (bits & kChangeBits) bits = bits & ~EDirtyFlag_SetTime;
    flags = flags | bits;
    m_nChangeCounter = counter;
    m_i64ChangeTime = time;
    xtable::ReadValue(blob, EBlobTag_Field4, m_eStatus, ok);
    TakeText(blob, EBlobTag_Field5, m_szPCName);
    TakeText(blob, EBlobTag_Field6, m_szUserName);
    // Online and sync times move only forward, even when the rest of the record is taken, so a
    // sender with old times cannot turn them back.
    if (ReadNumber(blob, EBlobTag_Field7, v, ok) && v > m_i64LastOnline) m_i64LastOnline = v;
    if (ReadNumber(blob, EBlobTag_Field8, v, ok) && v > m_i64LastSync) m_i64LastSync = v;
    if (m_eStatus < EStatus_NotValid) IS_ASSERT();
  }
  // A tag not of this element is left for the caller.
  xtable::SkipToEnd(blob, EBlobTag_CXPC_End, taken, true);
  if (!ok) IS_ASSERT();
  return result;
}

bool CXPCData::MergeFromRecord(const CXPCData &other, EDirtyFlag &flags, EDirtyFlag bits) {
  if (m_xGuid != other.m_xGuid) IS_ASSERT();
  // The two times are merged on their own, whichever copy wins below. A change in them alone makes
  // the result true but adds no bits to the flags.
  bool timeTaken = false;
  if (other.m_i64LastSync > m_i64LastSync) {
    m_i64LastSync = other.m_i64LastSync;
    timeTaken = true;
  }
  if (other.m_i64LastOnline > m_i64LastOnline) {
    m_i64LastOnline = other.m_i64LastOnline;
    timeTaken = true;
  }
  if (other.m_nChangeCounter < m_nChangeCounter) {
    if (timeTaken) IS_ASSERT();
    return timeTaken;
  }
  if (other.m_nChangeCounter == m_nChangeCounter) {
    if (m_i64ChangeTime > other.m_i64ChangeTime) {
      if (timeTaken) IS_ASSERT();
      return timeTaken;
    }
    // Equal counter and equal time must mean equal contents, which the asserts check. Nothing is
    // copied then.
    if (m_i64ChangeTime == other.m_i64ChangeTime) {
      if (std::memcmp(m_szPCName, other.m_szPCName, sizeof m_szPCName) != 0) IS_ASSERT();
      if (std::memcmp(m_szUserName, other.m_szUserName, sizeof m_szUserName) != 0) IS_ASSERT();
      if (m_eStatus != other.m_eStatus) IS_ASSERT();
      return timeTaken;
    }
  }
  // Reached only if the other copy has a higher counter, or the same counter and a later time. Its
  // time is kept, so SetTime is dropped as in StructFromBlob_.
  if (bits & kChangeBits) bits = bits & ~EDirtyFlag_SetTime;
  flags = flags | bits;
  std::memcpy(m_szPCName, other.m_szPCName, sizeof m_szPCName);
  std::memcpy(m_szUserName, other.m_szUserName, sizeof m_szUserName);
  m_i64ChangeTime = other.m_i64ChangeTime;
  m_nChangeCounter = other.m_nChangeCounter;
  m_eStatus = other.m_eStatus;
  return true;
}

void CXPCData::SetDefaultValues() {
  // A counter other than 0 means the record already holds data, which defaults must not replace.
  // Going to 1 sets the defaults above an empty record but below one that has been changed since.
  // Neither the change time nor a dirty bit is set.
  if (m_nChangeCounter != 0) return;
  m_nChangeCounter = 1;
  CLBText text;
  __SetPCNameDirect(CISMisc::GetMyAddressName(text));
  __SetUserNameDirect(CISMisc::GetCurrentUserName(text));
  m_eStatus = EStatus_Active;
}

// ---- CXPC ----------------------------------------------------------------------

CXPC::CXPC(CXX *root) : m_xData(true), m_pRoot(root), m_bServerStore(root != nullptr && root->IsServerStore()) {}

CXPC::CXPC(CXX *root, CISGuidBase guid) : CXPC(root) { m_xData.m_xGuid = guid; }

CXPC::~CXPC() = default;

const char *CXPC::GetObjectName() const { return "virtual const char *CXPC::GetObjectName() const"; }

void CXPC::ReleasedByCreator() {
  // Unsaved data of a server store would be lost here, so the entry has to be flushed before it is
  // released.
  if (m_bServerStore && (m_eDirty & EDirtyFlag_Unsaved)) IS_ASSERT();
  m_pTcpItem.SetZoombie(true);
  // After this the other methods see the root as gone: __TableCrit returns null, and flushing or
  // updating from a blob no longer reaches the table.
  m_pRoot.SetZoombie(true);
}

CISCritObject *CXPC::__TableCrit() const {
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  return root != nullptr ? &root->GetTableCrit() : nullptr;
}

__int64 CXPC::GetSequence() const {
  CISCrit lock(__TableCrit());
  // Counts a pending raise in advance: counter 5 with the Changed bit set gives 6, the value
  // UpdateChangedFlag will store. The number thus stays the same across the next write.
  return __int64(m_xData.m_nChangeCounter) + ((m_eDirty & EDirtyFlag_Changed) ? 1 : 0);
}

bool CXPC::SetPCName(const CLBText &name) {
  CXAutoReference guard(__FILE__, __LINE__, this, true);
  CISCrit lock(__TableCrit());
  return m_xData.SetPCName(name, m_eDirty, EDirtyFlag_Fields);
}

bool CXPC::SetUserName(const CLBText &name) {
  CXAutoReference guard(__FILE__, __LINE__, this, true);
  CISCrit lock(__TableCrit());
  return m_xData.SetUserName(name, m_eDirty, EDirtyFlag_Fields);
}

bool CXPC::SetStatus(EStatus status) {
  CISCrit lock(__TableCrit());
  return m_xData.SetStatus(status, m_eDirty, EDirtyFlag_Fields);
}

void CXPC::SetRequired() {
  CISCrit lock(__TableCrit());
  // Only raises the status, so an entry already at this level or above keeps its own. SetStatus
  // takes the table lock a second time, which requires a lock that the same thread can enter
  // again.
  if (m_xData.m_eStatus < EStatus_Zoombie_Required) SetStatus(EStatus_Zoombie_Required);
}

bool CXPC::SetLastSyncTime(long long time) {
  CISCrit lock(__TableCrit());
  return m_xData.SetLastSyncTime(time, m_eDirty, EDirtyFlag_Time);
}

// Both GUIDs are ignored, because the sync time is kept once for the whole device.
bool CXPC::SetInSyncNow(CISGuidBase, CISGuidBase) { return SetLastSyncTime(ISTime::ISGetSystemTime()); }

void CXPC::SetOwnDefaults() {
  CISCrit lock(__TableCrit());
  if (m_xData.m_eStatus < EStatus_Expired) m_xData.SetDefaultValues();
}

void CXPC::SetOwnActive() {
  CISCrit lock(__TableCrit());
  // Sets the status directly for an untouched entry, without dirty bits or a change time. The
  // counter stays 0, so a stored record with a positive counter still replaces this state in a
  // merge.
  if (m_xData.m_nChangeCounter == 0 && m_xData.m_eStatus < EStatus_Zoombie_Required && m_eDirty == EDirtyFlag_None)
    m_xData.m_eStatus = EStatus_Active;
}

void CXPC::SetRecordNumber_(int recno) {
  // -1 stands for no record yet. An entry is expected to keep its record, so moving it to another
  // number asserts.
  if (m_nRecordNumber != -1 && m_nRecordNumber != recno) IS_ASSERT();
  m_nRecordNumber = recno;
}

// Attaches a connection, or detaches it when the item is null. The old connection is told first
// that it has no device any more, then the new one is linked in both directions. Passing the
// current item again returns early and does not renew the online time.
void CXPC::SetTcpConnection(CTcpItem *item, bool server) {
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  CISCrit lock(__TableCrit());
  if (item == m_pTcpItem.get()) return;
  if (CTcpItem *old = m_pTcpItem.get()) {
    old->SetPC(nullptr, server);
    m_pTcpItem = nullptr;
  }
  m_pTcpItem = item;
  if (item != nullptr) {
    item->SetPC(this, server);
    m_xData.SetLastOnline(ISTime::ISGetSystemTime(), m_eDirty, EDirtyFlag_Time);
  } else if (root != nullptr) {
    // Runs only when the device is left without a connection. The wildcards stand in for the other
    // two GUIDs, so the keys are cleared by the device's GUID alone. Swapping one connection for
    // another keeps them.
    root->GetKeyStore()->ClearKey(GetGuid(), CISGuidBase(EObjectType_Wildcard), CISGuidBase(EObjectType_Wildcard));
  }
}

CXPointer<CTcpItem> CXPC::GetTcpConnection_() {
  if (m_pTcpItem.IsZoombie()) return CXPointer<CTcpItem>();
  return CXPointer<CTcpItem>(m_pTcpItem.get());
}

// Sends a code, but not twice in a row for the same value: with a connection present, new values
// 7, 7 and 8 lead to two messages. The value serves only for this test and is not part of the
// block.
void CXPC::PushMessage(int value, EPush code) {
  CXPointer<CTcpItem> item;
  {
    // The lock covers just the choice of the receiver. Logging and sending happen after it is
    // released, so a slow connection does not hold up the table.
    CISCrit lock(__TableCrit());
    if (value != m_nLastPushed) {
      m_nLastPushed = value;
      item = GetTcpConnection_();
    }
  }
  char guid[40];
  GetGuid().GuidToString(guid, int(sizeof guid), CISGuidBase::EGuidFormat_Braces);
  CISSyncCommon::LoggerStatic(0, "CXPC - PushMsg PC Guid = %s, CTcpItem = %p\n", guid, static_cast<void *>(item.get()));
  if (!item) return;
  CISBlock block;
  block.PushDWORDBitsToClient(unsigned(code));
  item->SendData(block);
}

void CXPC::PushParamBlock(const CXParams &params) {
  CXPointer<CTcpItem> item = GetTcpConnection_();
  if (item) CISBlock::PushParamBlockToClient(item.get(), params);
}

bool CXPC::BlobFromStruct(CISBlob &blob) {
  // Writing the record takes the pending counter raise.
  CISCrit lock(__TableCrit());
  return m_xData.BlobFromStruct(blob, m_bServerStore, m_eDirty);
}

EUStat CXPC::UpdateStructFromBlob__(CISBlob &blob, EDirtyFlag bits) {
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  if (root == nullptr) {
    IS_ASSERT();
    return EUStat_Same;
  }
  EUStat result = EUStat_Same;
  // The GUID in the blob selects the entry in the root's table. The updated entry is therefore not
  // this object if the blob belongs to another device.
  root->__MergePCStructFromBlob_(blob, bits, &result);
  return result;
}

bool CXPC::FlushItem(bool force) {
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  // Without a server store there is no file to write, so the dirty bits are simply cleared and the
  // result says that nothing changed.
  if (!m_bServerStore || root == nullptr) {
    __ClearWritten();
    return false;
  }
  if (!__NeedsWrite(force)) return false;
  // The caller must already hold the table lock; this method only checks it.
  if (root->GetTableCrit().GetLockCount() == 0) IS_ASSERT();
  return root->__SyncWithPCFile(this);
}

bool CXPC::__MergeBothWays(CXPCFileItem &item, bool &memoryChanged, bool &recordChanged) {
  // Must come before both merges, so that a pending edit takes part with its raised counter and
  // not as a tie with the record it started from.
  m_xData.UpdateChangedFlag(m_eDirty);
  memoryChanged = m_xData.MergeFromRecord(item.m_xData, m_eDirty, EDirtyFlag_Newer);
  EDirtyFlag none = EDirtyFlag_None;
  // Memory now holds the winning data, so this second merge brings the file record up to it. With
  // memory at 8 and the record at 7 only the record changes; the other way round, memory has taken
  // the 7 fields' newer copy already. The flags go to a dummy because a file item keeps none.
  recordChanged = item.m_xData.MergeFromRecord(m_xData, none, EDirtyFlag_None);
  return memoryChanged || recordChanged;
}

void CXPC::__FullImage(CXPCFileItem &item) {
  // A new record is a write of the data like a merge: it takes the pending raise, which would
  // otherwise outlive the unsaved bit cleared after this write.
  m_xData.UpdateChangedFlag(m_eDirty);
  item.m_xData = m_xData;
  // Zeroed so that no stray memory is written to the file.
  std::memset(item.m_aucReserved, 0, sizeof item.m_aucReserved);
}

// The table is sorted by this order. GetPCPointer searches with the same CompareGuid, so the two
// must be changed together.
bool CXPC::__comparePC(const CXPC *a, const CXPC *b) { return CompareGuid(a->GetGuid(), b->GetGuid()) < 0; }

// Takes no lock itself; DumpAllPC holds the table lock around it.
void CXPC::Dump(int index) const {
  char guid[40], date[100], line[1000];
  m_xData.m_xGuid.GuidToString(guid, int(sizeof guid), CISGuidBase::EGuidFormat_Braces);
  snprintf(line, sizeof line, "PC  %5d : %s   Status=%d, id=%d, recnr=%d, dirty=%d, pTcpItem=%p, Date=%s", index, guid,
           int(m_xData.m_eStatus), m_xData.m_nChangeCounter, m_nRecordNumber, int(m_eDirty),
           static_cast<void *>(m_pTcpItem.IsZoombie() ? nullptr : m_pTcpItem.get()),
           ISTime::ISTimeFormat_Common(date, int(sizeof date), m_xData.m_i64ChangeTime));
  __TableDumpLine(line);
  snprintf(line, sizeof line, "                       PC:    %s", reinterpret_cast<const char *>(m_xData.m_szPCName));
  __TableDumpLine(line);
  snprintf(line, sizeof line, "                       User:  %s", reinterpret_cast<const char *>(m_xData.m_szUserName));
  __TableDumpLine(line);
  if (m_xData.m_i64LastOnline != 0) {
    snprintf(line, sizeof line, "                       Last Online:  %s",
             ISTime::ISTimeFormat_Common(date, int(sizeof date), m_xData.m_i64LastOnline));
    __TableDumpLine(line);
  }
  if (m_xData.m_i64LastSync != 0) {
    snprintf(line, sizeof line, "                       Last Sync:    %s",
             ISTime::ISTimeFormat_Common(date, int(sizeof date), m_xData.m_i64LastSync));
    __TableDumpLine(line);
  }
}

// ---- The device table of the root context ---------------------------------------

CXPointer<CXPC> CXX::GetPCPointer(int index) { return __TableAt(m_xTableCrit, m_vPCs, index); }

int CXX::GetPCCount() { return __TableCount(m_xTableCrit, m_vPCs); }

bool CXX::__VerifySortedPC() { return __TableVerifySorted(m_vPCs, &CXPC::__comparePC); }

// Looks in the table first and can go on to the record file, then create the entry, depending on
// the mode. With sync set, a server store also brings a found entry up to date with its file
// record. The hint is refreshed before the file is searched, so that it reflects the current
// records.
CXPointer<CXPC> CXX::GetPCPointer(CISGuidBase guid, EAuto mode, bool sync) {
  CISCrit lock(m_xTableCrit);
  return __TableLookup(
      m_vPCs, [&](const CXPC &p) { return CompareGuid(p.GetGuid(), guid); }, m_bServerStore && sync,
      [&](CXPC *p) { __SyncWithPCFile(p); },
      [&] {
        m_pPCHint->Refresh();
        return __GetFromPCFileWithSync(*m_pPCHint, guid);
      },
      mode, [&] { return new CXPC(this, guid); }, m_nVectorGrowth, &CXPC::__comparePC);
}

CXPointer<CXPC> CXX::GetPCPointer(CISBlob &blob, EDirtyFlag bits) {
  return __MergePCStructFromBlob_(blob, bits, nullptr);
}

CXPointer<CXPC> CXX::__MergePCStructFromBlob_(CISBlob &blob, EDirtyFlag bits, EUStat *result) {
  EUStat local = EUStat_Same;
  EUStat &slot = result != nullptr ? *result : local;
  // Set at once, so a blob that cannot be read reports no change to a caller who passed a result.
  slot = EUStat_Same;
  CXPointer<CXPC> pc;
  bool changed = false;
  {
    CISCrit lock(m_xTableCrit);
    CISGuidBase guid;
    if (blob.GetNextConditionalTag(EBlobTag_CXPC) && blob.GetNextConditionalTag(EBlobTag_DataBaseNO) &&
        blob.GetData(guid)) {
      // Created with sync on, so in a server store the entry is matched with the file before the
      // blob is compared with it. An outdated copy in memory then does not decide the outcome.
      pc = GetPCPointer(guid, EAuto_Create, true);
      if (pc) slot = pc->m_xData.StructFromBlob_(blob, pc->m_eDirty, bits, changed);
    }
  }
  // As for a share's record: the nodes hear of the change once the table's lock is let go.
  if (changed) m_xShareNodes.DetectChangedInfo(pc.get());
  if (!pc) IS_ASSERT();
  return pc;
}

bool CXX::__SyncWithPCFile(CXPC *pc) {
  bool written = false;
  const bool changed = __TableSyncWithFile<CXPC, CXPCFileItem>(m_bServerStore, m_xTableCrit, m_xPCFile, pc,
                                                               [&](int recno, const CXPCFileItem &item) {
                                                                 m_pPCHint->Update(recno, item.m_xData.m_xGuid);
                                                                 written = true;
                                                               });
  // Dirty bits are cleared only if a record was really written. Otherwise they stay, and a later
  // flush tries again.
  if (written) pc->__ClearWritten();
  return changed;
}

bool CXX::__GetFromPCFileWithSync(CXPCHint &hint, const CISGuidBase &guid) {
  if (!m_bServerStore) {
    IS_ASSERT();
    return false;
  }
  return __TableLoadListed([&](int i) { return hint.FindNextIndex(i, guid); },
                           [&](int i) { return __MergePCWithRecord(i); });
}

bool CXX::__MergePCWithRecord(int recno) {
  if (!m_bServerStore) {
    IS_ASSERT();
    return false;
  }
  CISCrit lock(m_xTableCrit);
  return __TableMergeRecord<CXPCFileItem>(
      m_xPCFile, recno,
      [&](CXPCFileItem &item) {
        std::memset(item.m_aucReserved, 0, sizeof item.m_aucReserved);
        // Sync is off because this call is itself part of loading from the file; with it on, the
        // lookup could lead back here.
        return GetPCPointer(item.m_xData.m_xGuid, EAuto_Create, false);
      },
      [&](int n, const CXPCFileItem &item) { m_pPCHint->Update(n, item.m_xData.m_xGuid); });
}

// Writes the entries that need it. Without a server store nothing happens unless forced, and then
// only the dirty bits are cleared.
bool CXX::FlushAllPC(bool force) {
  if (!m_bServerStore && !force) return false;
  bool changed = false;
  size_t pos = 0;
  for (;;) {
    // Taken anew for each written entry, so other threads can reach the table between two file
    // writes, unless the caller holds the lock already. For this reason the table size is read
    // again on each pass.
    CISCrit lock(m_xTableCrit);
    while (pos < m_vPCs.size() && !(m_vPCs[pos] && m_vPCs[pos]->__NeedsWrite(force))) ++pos;
    if (pos >= m_vPCs.size()) break;
    CXPC *pc = m_vPCs[pos].get();
    if (m_bServerStore)
      changed = __SyncWithPCFile(pc) || changed;
    else
      pc->__ClearWritten();
    ++pos;
  }
  return changed;
}

void CXX::DumpAllPC() {
  CISCrit lock(m_xTableCrit);
  __TableDump(m_vPCs, "_______ Dump all PC:  Count = ");
}

void CXX::GetArray(std::vector<CXPointer<CTcpItem>> &out) {
  IS_ASSERT();
  out.clear();
  CISCrit lock(m_xTableCrit);
  for (CXPointerX<CXPC> &p : m_vPCs)
    if (p)
      if (CXPointer<CTcpItem> item = p->GetTcpConnection_()) out.push_back(item);
}

void CXX::PushMessageToAll(uint32_t code, unsigned int value) {
  std::vector<CXPointer<CTcpItem>> items;
  GetArray(items);
  if (items.empty()) return;
  CISBlock block;
  block.PushDWORDBitsToClient(unsigned(code), value);
  // Sends one shared block to the connections collected before, from last to first: with three
  // items the index runs 2, 1, 0. The test comes before the decrement, so the unsigned index ends
  // the loop correctly at 0. The lock used for collecting is already released.
  for (size_t i = items.size(); i-- > 0;) items[i]->SendData(block);
}

void CXPC::GetGPCArray(std::vector<CXPointer<CXGPC>> &out) const {
  // Cleared before the root is checked, so a device without a root yields an empty list and not
  // the caller's old contents.
  out.clear();
  if (CXX *root = GetRoot()) root->GetGPCArray(out, this);
}
