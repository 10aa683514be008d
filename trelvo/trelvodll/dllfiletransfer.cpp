/*
 * Tracks how far each file transfer has come and adds the figures up per table for notifications.
 * A table made by NewObject must exist before NewItem can attach an item to it, because the table
 * is looked up by the transfer's root. On a reported position GetFileInfo builds the item's info
 * list if it is still empty, scales the transferred bytes to file size and passes the values to
 * UpdateProgress, which books only the difference. GetTotalInfo then compares the sums with the
 * record last handed out. The static ms_xCrit guards the list of tables and the sums, while each
 * table's own m_xCrit guards its item list.
 */
#include "dllfiletransfer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "misclib/tracer.h"
#include "xx.h"

CISCritObject &CDllFileTransfer::ms_xCrit = *new CISCritObject;  // outlives library threads at exit
std::vector<CXPointer<CDllFileTransfer>> CDllFileTransfer::ms_vMasterObjects;

bool IsServerDLL() { return false; }

// ------------------------------------------------------------------ info items

CDllSyncInfoItem::CDllSyncInfoItem(int direction) {
  // The public record points into the item's own buffer, so SetName can change the text without
  // touching the record, and the pointer is good only while the item lives.
  m_xInfo.name = m_aName;
  m_xInfo.direction = direction;
}

CDllSyncInfoItem *CDllSyncInfoItem::NewObject(int direction) { return new CDllSyncInfoItem(direction); }

// Copies at most 2047 bytes, which leaves room for the terminator in the 2048-byte buffer. A null
// text gives an empty name.
void CDllSyncInfoItem::SetName(const CLBText &name) {
  const UTF8 *s = name.BufferFileNameConst();
  const size_t n = s != nullptr ? std::min(strlen(reinterpret_cast<const char *>(s)), size_t(mc_nNameSize - 1)) : 0;
  if (n) memcpy(m_aName, s, n);
  m_aName[n] = 0;
}

// ------------------------------------------------------------------ transfer items

CDllFileTransferItem::CDllFileTransferItem(CDllFileTransfer *table, CDllTransferSource *transfer)
    : m_pTransfer(transfer), m_pTable(table), m_pRoot(table != nullptr ? table->GetRoot() : nullptr) {}

// Once the link is marked, GetFileInfo and GetTotalInfo find no table and return false, and
// DeleteObject does nothing.
void CDllFileTransferItem::ReleasedByCreator() { m_pTable.SetZoombie(false); }

// Scales by the ratio of the two sizes and rounds to the nearest byte: 2 of 3 physical bytes at a
// logical size of 100 give 66.67 + 0.5, cut to 67. A physical size of 0 gives 0 instead of a
// division by zero, and a negative result becomes 0.
__int64 CDllFileTransferItem::Position(__int64 transferred, __int64 physical, __int64 logical) {
  if (physical == 0) return 0;
  const __int64 p = __int64(double(transferred) / double(physical) * double(logical) + 0.5);
  return p < 0 ? 0 : p;
}

// Fills m_vInfos once per item. On false the list is still empty, so the next GetFileInfo call
// tries again.
bool CDllFileTransferItem::__MakeInfos() {
  CDllTransferSource *t = m_pTransfer.get();
  std::vector<CXPointer<CDllNodeFile>> candidates;
  bool sending = t->IsSending();
  // A root whose storage is not the client's looks for the files from the opposite side, so the
  // flag is turned round for the search only; the direction below is worked out from the transfer
  // itself.
  if (m_pRoot != nullptr && m_pRoot->GetStorage() != EStorage_Client) sending = !sending;
  t->CloneFileArrayForHash(candidates, sending);
  // No file holds the content any more (deleted or changed while its transfer waited): nothing to tell.
  if (candidates.empty()) return false;
  m_xAccount = t->GetAccountGuid();
  m_xDevice = t->GetDeviceGuid();
  // With a client, sending is Up and receiving is Down. Without one it is the reverse: a sending
  // transfer counts as Down.
  m_nDirection = (t->HasClient() ? t->IsSending() : !t->IsSending()) ? EDllSyncDirection_Up : EDllSyncDirection_Down;
  const int base = m_nDirection == EDllSyncDirection_Up ? EDllSyncProgress_UploadBegin : EDllSyncProgress_DownloadBegin;
  // The three stages are consecutive enum values: 5, 6, 7 for Up and 2, 3, 4 for Down. Renumbering
  // EDllSyncProgress would break this.
  for (int i = 0; i < 3; i++) m_aStages[i] = base + i;

  // Walks from the last candidate to the first. The first one that passes the filters sets the
  // share and m_pNode; after that, once the share is known, only share-level files are added, and
  // each of them also replaces m_xShare.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    CDllNodeFile *file = it->get();
    if (file->GetAccountGuid() != m_xAccount) continue;
    // A share-level file serves every device, so only the other files must match the transfer's
    // device.
    if (!file->IsShareLevel() && file->GetDeviceGuid() != m_xDevice) continue;
    if (m_xShare.IsEmpty() || file->IsShareLevel()) {
      m_xShare = file->GetShareGuid();
      CXPointer<CDllSyncInfoItem> info(CDllSyncInfoItem::NewObject(m_nDirection));
      info->SetName(file->GetFileNameRel());
      info->m_pNode = file;
      info->m_pFile = file;
      m_vInfos.push_back(info);
    }
    if (!m_pNode) m_pNode = file;
  }
  // No file matched, so one name-only item is made from the path. The second path text is
  // preferred, the first is the fallback, and only the part behind the last backslash is kept. Its
  // m_pFile stays empty, so no stages are written for it.
  if (m_vInfos.empty()) {
    CLBText path = t->GetPath(1);
    if (path.lengthUTF8() == 0) path = t->GetPath(0);
    if (path.lengthUTF8() == 0) return false;
    const WCHAR *w = path.BufferWideConst();
    const WCHAR *slash = w != nullptr ? wcsrchr(w, L'\\') : nullptr;
    CXPointer<CDllSyncInfoItem> info(CDllSyncInfoItem::NewObject(m_nDirection));
    info->SetName(slash != nullptr ? CLBText(slash + 1) : path);
    info->m_pNode = m_pNode;
    m_vInfos.push_back(info);
  }
  return true;
}

// Turns a transfer position into a notification code, new stages and updated sums. False means
// there is nothing to tell, and out may be filled even then.
bool CDllFileTransferItem::GetFileInfo(int position, std::vector<CXPointer<CDllSyncInfoItem>> &out,
                                       TrelvoShareNotificationCode &code) {
  CDllTransferSource *t = m_pTransfer.get();
  if (t == nullptr) {
    IS_ASSERT();
    return false;
  }
  if (t->GetRoot() != m_pRoot) IS_ASSERT();
  if (m_vInfos.empty() && !__MakeInfos()) return false;

  const bool sending = t->IsSending();
  const __int64 logical = t->GetLogicalSize(sending);
  const __int64 pos = Position(t->GetTransferred(), t->GetPhysicalSize(sending), logical);

  // The pair holds the current stage and the next one. An upload gives 5 and 6 at Begin, 6 and 7
  // at Progress, and 7 and 0 at the three End positions.
  int stages[2];
  switch (position) {
    case EDllTransferPosition_Begin:
      code = TVS_FILE_SYNC_BEGIN;
      stages[0] = m_aStages[0];
      stages[1] = m_aStages[1];
      break;
    case EDllTransferPosition_Progress:
      code = TVS_FILE_SYNC_PROGRESS;
      stages[0] = m_aStages[1];
      stages[1] = m_aStages[2];
      break;
    case EDllTransferPosition_End1:
    case EDllTransferPosition_End2:
    case EDllTransferPosition_End3:
      code = TVS_FILE_SYNC_END;
      stages[0] = m_aStages[2];
      stages[1] = EDllSyncProgress_None;
      break;
    default: IS_ASSERT(); return false;
  }
  if (logical < 0) IS_ASSERT();

  // A negative value tells UpdateProgress to keep the queued figure it has, so the direction not
  // concerned here stays as it was.
  __int64 queuedUp = -1, queuedDown = -1;
  if (m_pNode && m_pNode->IsClientNode()) {
    // Begin and the End positions ask for a new count before the totals are read below; Progress
    // uses the figures as they are.
    if (position != EDllTransferPosition_Progress) m_pNode->MarkTotalsChanged();
    __int64 up = 0, down = 0;
    m_pNode->GetQueuedTransferSpaceData(up, down);
    switch (m_nDirection) {
      // The file's size is already in the table's sums, and GetTotalInfo adds queue and sums
      // together, so it is taken out of the queue here. With 1000 bytes queued and a file of 300,
      // 700 remain queued and the sum brings the 300 back.
      case EDllSyncDirection_Down: queuedDown = down - logical; break;
      case EDllSyncDirection_Up: queuedUp = position == EDllTransferPosition_End1 ? up : up - logical; break;
      case EDllSyncDirection_Deleted: break;
      default: IS_ASSERT(); break;
    }
  }
  // Copies the pointers, not the records: what is stored through out below is also what m_vInfos
  // holds at the next call.
  out = m_vInfos;
  if (out.empty()) return false;
  CDllSyncInfoItem *first = out.front().get();
  if (first->m_xInfo.direction == EDllSyncDirection_Deleted) return false;
  if (first->m_xInfo.direction > EDllSyncDirection_Deleted) {
    IS_ASSERT();
    return false;
  }
  // Holds a reference of its own, so the table stays alive until the method returns.
  CXPointer<CDllFileTransfer> table(m_pTable.IsZoombie() ? nullptr : m_pTable.get());
  if (!table) return false;
  // The records of one item carry the same position and size, so the first stands for them all,
  // and the transfer enters the sums once however many files it serves.
  __int64 lastPosition = first->m_xInfo.position, lastSize = first->m_xInfo.size;
  const bool changed = table->UpdateProgress(lastPosition, lastSize, first->m_xInfo.direction == EDllSyncDirection_Up,
                                             pos, logical, queuedUp, queuedDown);
  if (changed)
    for (const CXPointer<CDllSyncInfoItem> &info : out) {
      info->m_xInfo.position = pos;
      info->m_xInfo.size = logical;
      if (info->m_pFile) info->m_pFile->SetStages(stages[0], stages[1]);
    }
  // A failed end: the file is still to move, and its next transfer counts it again. It is not told
  // as ended: what did not arrive is never reported as arrived.
  if (position == EDllTransferPosition_End2) {
    // UpdateProgress has set both variables to the values now booked, so this takes out exactly
    // this transfer's part: 400 from done and 1000 from total for a file that stopped at 400 of
    // 1000.
    table->WithdrawProgress(first->m_xInfo.direction == EDllSyncDirection_Up, lastPosition, lastSize);
    return false;
  }
  return changed;
}

bool CDllFileTransferItem::GetTotalInfo(TrelvoShareNotificationProgress &up, bool &upChanged,
                                        TrelvoShareNotificationProgress &down, bool &downChanged) {
  CXPointer<CDllFileTransfer> table(m_pTable.IsZoombie() ? nullptr : m_pTable.get());
  // Cleared before the table is tested, so that a caller without a table sees no change. The two
  // records are then left untouched.
  upChanged = downChanged = false;
  return table && table->GetTotalInfo(up, upChanged, down, downChanged);
}

void CDllFileTransferItem::DeleteObject() {
  CXPointer<CDllFileTransfer> table(m_pTable.IsZoombie() ? nullptr : m_pTable.get());
  if (table) table->DeleteObject(this);
}

// ------------------------------------------------------------------ tables

CDllFileTransfer::CDllFileTransfer(CXX *root) : m_pRoot(root) {
  if (root == nullptr) IS_ASSERT();
  // The working record and the sent copy must carry the same direction, since GetTotalInfo
  // compares them byte by byte and would otherwise see a change that is none.
  m_xUp.direction = m_xUpSent.direction = m_xUpSum.direction = 1;
}

// The static list keeps a reference, so the table lives at least until ReleasedByCreator takes it
// off that list.
CXPointer<CDllFileTransfer> CDllFileTransfer::NewObject(CXX *root) {
  CXPointer<CDllFileTransfer> table(new CDllFileTransfer(root));
  CISCrit lock(ms_xCrit);
  ms_vMasterObjects.push_back(table);
  return table;
}

// Lets the items go first, then leaves the static list so that no new lookup finds the table, and
// marks the root link last. From then on GetRoot returns null.
void CDllFileTransfer::ReleasedByCreator() {
  __ClearObjectTable();
  {
    CISCrit lock(ms_xCrit);
    auto it = std::find_if(ms_vMasterObjects.begin(), ms_vMasterObjects.end(),
                           [this](const CXPointer<CDllFileTransfer> &t) { return t.get() == this; });
    if (it != ms_vMasterObjects.end()) {
      CXPointer<CDllFileTransfer> self = *it;  // released after the lock
      ms_vMasterObjects.erase(it);
      lock.Unlock();
    }
  }
  m_pRoot.SetZoombie(false);
}

void CDllFileTransfer::__ClearObjectTable() {
  std::vector<CXPointer<CDllFileTransferItem>> items;
  {
    CISCrit lock(m_xCrit);
    // The list is emptied under the lock but the items are released after it, so no release code
    // runs while m_xCrit is held.
    items.swap(m_vItems);
  }
  for (CXPointer<CDllFileTransferItem> &item : items) {
    item->AddRef_Creator();
    // Keeps the item alive until Release_Creator has returned, even when the list held the last
    // reference.
    CXPointer<CDllFileTransferItem> held = item;
    item = nullptr;
    held->Release_Creator();
  }
}

// Finds the table by root and reports a missing one, since a transfer is expected to belong to a
// root that has a table.
CXPointer<CDllFileTransfer> CDllFileTransfer::__FindTable(CXX *root) {
  CISCrit lock(ms_xCrit);
  for (const CXPointer<CDllFileTransfer> &t : ms_vMasterObjects)
    if (t->GetRoot() == root) return t;
  IS_ASSERT();
  return CXPointer<CDllFileTransfer>();
}

// Returns an empty pointer for a null transfer, a null root or a root without a table. Each
// successful call adds an item without looking for an earlier one; FindObject returns the oldest
// match.
CXPointer<CDllFileTransferItem> CDllFileTransfer::NewItem(CDllTransferSource *transfer) {
  if (transfer == nullptr || transfer->GetRoot() == nullptr) return CXPointer<CDllFileTransferItem>();
  CXPointer<CDllFileTransfer> table = __FindTable(transfer->GetRoot());
  if (!table) return CXPointer<CDllFileTransferItem>();
  CXPointer<CDllFileTransferItem> item(new CDllFileTransferItem(table.get(), transfer));
  CISCrit lock(table->m_xCrit);
  table->m_vItems.push_back(item);
  return item;
}

// Compares identities instead of addresses, so a new wrapper of the same engine transfer still
// finds the item made with an earlier wrapper.
CXPointer<CDllFileTransferItem> CDllFileTransfer::FindObject(CDllTransferSource *transfer) {
  if (transfer == nullptr) return CXPointer<CDllFileTransferItem>();
  CXPointer<CDllFileTransfer> table = __FindTable(transfer->GetRoot());
  if (!table) return CXPointer<CDllFileTransferItem>();
  CISCrit lock(table->m_xCrit);
  for (const CXPointer<CDllFileTransferItem> &i : table->m_vItems)
    if (i->GetTransfer() != nullptr && i->GetTransfer()->GetIdentity() == transfer->GetIdentity()) return i;
  return CXPointer<CDllFileTransferItem>();
}

// Searches the info lists, so an item is found only after GetFileInfo has built its list, and
// name-only records never match.
CXPointer<CDllFileTransferItem> CDllFileTransfer::FindObject(CDllNodeFile *file) {
  if (file == nullptr) return CXPointer<CDllFileTransferItem>();
  std::vector<CXPointer<CDllFileTransfer>> tables;
  {
    CISCrit lock(ms_xCrit);
    // Works on a copy so that ms_xCrit is not held while the table locks are taken one by one. The
    // copied references keep the tables alive meanwhile.
    tables = ms_vMasterObjects;
  }
  for (const CXPointer<CDllFileTransfer> &t : tables) {
    CISCrit lock(t->m_xCrit);
    for (const CXPointer<CDllFileTransferItem> &i : t->m_vItems)
      for (const CXPointer<CDllSyncInfoItem> &info : i->m_vInfos)
        if (info->m_pFile && info->m_pFile->GetIdentity() == file->GetIdentity()) return i;
  }
  return CXPointer<CDllFileTransferItem>();
}

// An item that is not in the list is ignored, so a second call does nothing. The release happens
// after the lock, as in __ClearObjectTable.
void CDllFileTransfer::DeleteObject(CDllFileTransferItem *item) {
  CXPointer<CDllFileTransferItem> held;
  {
    CISCrit lock(m_xCrit);
    auto it = std::find_if(m_vItems.begin(), m_vItems.end(),
                           [item](const CXPointer<CDllFileTransferItem> &i) { return i.get() == item; });
    if (it == m_vItems.end()) return;
    held = *it;
    m_vItems.erase(it);
  }
  held->AddRef_Creator();
  held->Release_Creator();
}

int CDllFileTransfer::GetItemCount() {
  CISCrit lock(m_xCrit);
  return int(m_vItems.size());
}

void CDllFileTransfer::WithdrawProgress(bool upload, __int64 position, __int64 size) {
  CISCrit lock(ms_xCrit);
  TrelvoShareNotificationProgress &sums = upload ? m_xUpSum : m_xDownSum;
  sums.done -= position;
  sums.total -= size;
}

// Books the difference to the last values and moves those forward: from 100 to 250, done grows by
// 150, and a smaller position lowers it again. A changed queue figure is stored but does not make
// the result true.
bool CDllFileTransfer::UpdateProgress(__int64 &lastPosition, __int64 &lastSize, bool upload, __int64 position,
                                      __int64 size, __int64 queuedUpload, __int64 queuedDownload) {
  CISCrit lock(ms_xCrit);
  if (queuedUpload >= 0) m_i64QueuedUpload = queuedUpload;
  if (queuedDownload >= 0) m_i64QueuedDownload = queuedDownload;
  TrelvoShareNotificationProgress &sums = upload ? m_xUpSum : m_xDownSum;
  bool changed = false;
  if (position != lastPosition) {
    sums.done += position - lastPosition;
    lastPosition = position;
    changed = true;
  }
  if (size != lastSize) {
    sums.total += size - lastSize;
    lastSize = size;
    changed = true;
  }
  return changed;
}

bool CDllFileTransfer::GetTotalInfo(TrelvoShareNotificationProgress &up, bool &upChanged,
                                    TrelvoShareNotificationProgress &down, bool &downChanged) {
  CISCrit lock(ms_xCrit);
  // Builds the record from queue and sums, for example 700 queued plus 300 in transfer as a total
  // of 1000, and remembers it when it differs. A change is therefore reported once: a second call
  // with nothing new in between gives false.
  auto one = [](TrelvoShareNotificationProgress &record, TrelvoShareNotificationProgress &sent,
                const TrelvoShareNotificationProgress &sums, __int64 queued) {
    record.done = sums.done;
    record.total = queued + sums.total;
    const bool changed = memcmp(&record, &sent, sizeof record) != 0;
    if (changed) sent = record;
    return changed;
  };
  upChanged = one(m_xUp, m_xUpSent, m_xUpSum, m_i64QueuedUpload);
  downChanged = one(m_xDown, m_xDownSent, m_xDownSum, m_i64QueuedDownload);
  up = m_xUpSent;
  down = m_xDownSent;
  return upChanged || downChanged;
}

// ------------------------------------------------------------------ log texts

namespace {
constexpr int kRing = 10;
template <class C>
struct SRing {
  CLBText slots[kRing];
  unsigned next = 0;
  // The eleventh text taken on a thread overwrites the first, so one log line can use up to 10
  // converted texts of each width.
  CLBText &Take() { return slots[next++ % kRing]; }
};
// One ring per thread: a slot is never reused while another thread prints it.
thread_local SRing<char> t_xNarrow;
thread_local SRing<wchar_t> t_xWide;
}  // namespace

// Null becomes a visible word, so a format never receives a null pointer from here. The result
// points into the ring slot and is good until that slot is taken again.
const char *___STRING(const wchar_t *text) {
  if (text == nullptr) return "{null}";
  CLBText &slot = t_xNarrow.Take();
  slot = CLBText(text);
  const UTF8 *u = slot.BufferUTF8Const();
  return u != nullptr ? reinterpret_cast<const char *>(u) : "";
}

// Needs no conversion and takes no slot: the caller's own pointer comes back and lives as long as
// the caller's text.
const char *___STRING(const char *text) { return text != nullptr ? text : "{null}"; }

const wchar_t *___WSTRING(const wchar_t *text) { return text != nullptr ? text : L"{null}"; }

const wchar_t *___WSTRING(const char *text) {
  if (text == nullptr) return L"{null}";
  CLBText &slot = t_xWide.Take();
  slot = CLBText(text);
  const WCHAR *w = slot.BufferWideConst();
  return w != nullptr ? w : L"";
}

// Passes a null pointer through, unlike ___WSTRING; the narrow form below turns null into the
// visible word.
const wchar_t *___PSTRING(const wchar_t *text) { return text; }
const wchar_t *___PSTRING(const char *text) { return ___WSTRING(text); }
// Points into the given text object, so it must not be used after that object is changed or
// destroyed.
const wchar_t *___PSTRING(const CLBText &text) { return text.BufferWideConst(); }
