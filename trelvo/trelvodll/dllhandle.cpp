/*
 * Gives objects, GUIDs and texts to the application as handles and turns those handles back into
 * entries. __AddHandle puts an entry into one process-wide table and builds a number that contains
 * its slot; __FindObject resolves such a number, or the address of a handed-out text. External
 * references are counted per entry, and at zero SetZoombie drops what the entry links to, while
 * the entry itself keeps its slot until the last CDllHandle instance goes. The table is guarded by
 * ms_xCrit, which must be re-entrant because methods holding it call others that take it again.
 */
#include "dllhandle.h"

#include "dllserver.h"
#include "tracer.h"

CISCritObject& CDllHandle::ms_xCrit = *new CISCritObject;  // outlives library threads at exit
int32_t CDllHandle::ms_lCurrHandleMajor = 0;
std::atomic<int32_t> CDllHandle::ms_lInstanceCounter{0};
std::vector<CDllHandleItem*>* CDllHandle::ms_vpItems_ = nullptr;

// ---- entries

CDllHandleItem::CDllHandleItem(CXX* root) : m_pRoot(root) {}
CDllHandleItem::~CDllHandleItem() = default;

// Returns the entry with one reference already counted. The callers hand it to SetRefferedPtr,
// which takes that reference over.
CDllHandleItem* CDllHandleItem::NewObject(CXX* root) {
  CDllHandleItem* p = new CDllHandleItem(root);
  p->AddRef___();
  return p;
}

void CDllHandleItem::ReleasedByCreator() {
  if (HasFlag(eZoombie)) return;
  // An entry the application still holds is reported, unless it was closed on purpose.
  if (m_lExternal.load() > 0 && !HasFlag(eClosed)) IS_ASSERT();
  SetZoombie();
}

// A live entry that is no zombie can be referenced, and so can a closed one, even as a zombie. Any
// other state is reported and the count stays as it is.
bool CDllHandleItem::AddRefExternal() {
  if ((HasFlag(eLive) && !HasFlag(eZoombie)) || HasFlag(eClosed)) {
    m_lExternal.fetch_add(1);
    return true;
  }
  IS_ASSERT();
  return false;
}

// Returns the count that remains, or a negative number when more was released than taken. Reaching
// exactly zero ends the entry.
int32_t CDllHandleItem::ReleaseExternal(bool releaseAll, bool keepGuid) {
  // ReleaseHandle passes keepGuid, so a GUID handle survives releases by the application;
  // CloseHandleGroup does not pass it and ends GUID entries as well.
  if (keepGuid && m_eType == EItemType_Guid) return m_lExternal.load();
  int32_t left = m_lExternal.fetch_sub(1) - 1;
  if (releaseAll) {
    // Set before the count runs down, so that an entry which is already a zombie is not reported
    // below. A count of 3 goes to 2, 1 and 0 here.
    SetFlag(eClosed);
    while (left > 0) left = m_lExternal.fetch_sub(1) - 1;
  }
  if (left != 0) return left;
  if (HasFlag(eZoombie)) {
    if (!HasFlag(eClosed)) IS_ASSERT();
  } else {
    SetZoombie();
  }
  return 0;
}

// Counts without testing the state, so even a zombie or deleted entry is accepted. It moves two
// counters, which is why it must be paired with ReleaseExternalIgnoreErrors and not with
// ReleaseExternal.
void CDllHandleItem::AddRefExternalIgnoreErrors() {
  m_lExternal.fetch_add(1);
  // Only the first queued reference sets or clears the flag; the last one to go clears it again.
  if (m_lQueued.fetch_add(1) == 0) {
    if (HasFlag(eDeleted))
      ClearFlag(eQueuedValid);
    else
      SetFlag(eQueuedValid);
  }
}

void CDllHandleItem::ReleaseExternalIgnoreErrors() {
  if (m_lQueued.fetch_sub(1) == 1) ClearFlag(eQueuedValid);
  if (m_lExternal.fetch_sub(1) == 1 && !HasFlag(eZoombie)) SetZoombie();
}

// Drops what the entry refers to, while type, number and slot stay, so the handle can still be
// recognised afterwards.
void CDllHandleItem::SetZoombie() {
  // One thread makes the zombie; a nested or concurrent call finds it begun.
  if (m_bFlags.fetch_or(eZoombieBusy) & eZoombieBusy) return;
  m_pAccount.SetZoombie(false);
  m_pShare.SetZoombie(false);
  // The entry acts as the server's creator and deletes it, whereas account and share are only
  // unlinked above. The link is marked after the deletion because the call goes through it.
  if (m_pServer && !m_pServer.IsZoombie()) {
    m_pServer->DeleteThisAsCreator();
    m_pServer.SetZoombie(false);
  }
  if (m_pText.load()) {
    // Text lookups compare under the table lock.
    CISCrit lock(CDllHandle::ms_xCrit);
    // The pointer leads into the buffer of m_sText, so it is cleared first; a lookup by address
    // must not match a buffer that is gone. The text handed to the application ends here too.
    m_pText = nullptr;
    m_sText = CLBText();
  }
  // Set last, so whoever sees this flag finds the links already dropped. The busy flag above only
  // says that the work has begun.
  SetFlag(eZoombie);
}

// Ends an entry whatever its external count is. A second call is reported and changes nothing.
void CDllHandleItem::DeleteHandle() {
  if (m_bFlags.fetch_or(eDeleted) & eDeleted) {
    IS_ASSERT();
    return;
  }
  SetFlag(eClosed);
  if (!HasFlag(eZoombie)) SetZoombie();
  // SetZoombie only marked the link; this gives up the reference itself.
  m_pServer = nullptr;
  ClearFlag(eLive);
}

// ---- the table

CDllHandle::CDllHandle() {
  // Only the first instance builds the table and only the last one removes it; those in between
  // just move the counter.
  if (ms_lInstanceCounter.fetch_add(1) != 0) return;
  CISCrit lock(ms_xCrit);
  if (ms_vpItems_) {
    IS_ASSERT();
    return;
  }
  ms_vpItems_ = new std::vector<CDllHandleItem*>();
}

CDllHandle::~CDllHandle() {
  if (ms_lInstanceCounter.fetch_sub(1) != 1) return;
  CISCrit lock(ms_xCrit);
  if (!ms_vpItems_) return;
  // Each slot lets its entry go as creator: entries no one else holds are
  // made zombies (with a report for one the application still holds).
  for (CDllHandleItem* p : *ms_vpItems_) {
    // All entries stay in the table during this pass, and the references of the slots are dropped
    // only in the next loop.
    p->AddRef_Creator();
    p->Release_Creator();
  }
  // Gives back the reference that __AddHandle took for each slot.
  for (CDllHandleItem* p : *ms_vpItems_) p->Release___();
  delete ms_vpItems_;
  // With the pointer null, later lookups come back empty and __AddHandle refuses new entries.
  ms_vpItems_ = nullptr;
}

bool CDllHandle::IsTableAlive() {
  CISCrit lock(ms_xCrit);
  return ms_vpItems_ != nullptr;
}

size_t CDllHandle::GetSlotCount() {
  CISCrit lock(ms_xCrit);
  return ms_vpItems_ ? ms_vpItems_->size() : 0;
}

size_t CDllHandle::GetSlotCapacity() {
  CISCrit lock(ms_xCrit);
  return ms_vpItems_ ? ms_vpItems_->capacity() : 0;
}

// Appends the entry and returns its number, or 0 on failure. Slots are not reused while the table
// lives, since each number names its slot.
uint32_t CDllHandle::__AddHandle(CDllHandleItem* item, EItemType type) {
  if (!item) {
    IS_ASSERT();
    return 0;
  }
  CISCrit lock(ms_xCrit);
  item->m_eType = type;
  if (!ms_vpItems_) {
    IS_ASSERT();
    return 0;
  }
  const size_t n = ms_vpItems_->size();
  // The slot index has 16 bits: beyond them a number would name another entry.
  if (n >= mc_nMaxSlots) {
    IS_ASSERT();
    return 0;
  }
  // Makes room for a whole step whenever the size reaches a multiple of it, so the additions in
  // between move no memory.
  if (n % mc_nGrowStep == 0) ms_vpItems_->reserve(n + mc_nGrowStep);
  ++ms_lCurrHandleMajor;
  // Bits 0 to 15 hold the slot, the type starts at bit 16 and the running counter fills bits 20 to
  // 30. Counter 3, type value 2 and slot 5 give 0x00320005. The counter wraps after 2047 and is
  // not reset with a new table, which helps to tell an old number from a new one in the same slot.
  item->m_dwHandle = (uint32_t(ms_lCurrHandleMajor) & 0x7FFu) << 20 | uint32_t(type) << 16 | uint32_t(n);
  // The table's own reference, held until the last CDllHandle instance is destroyed.
  item->AddRef___();
  ms_vpItems_->push_back(item);
  return item->m_dwHandle;
}

// Accepts a handle number or the address of a handed-out text. It may return a zombie or deleted
// entry, so callers check validity themselves.
CXPointer<CDllHandleItem> CDllHandle::__FindObject(const void* value) {
  CISCrit lock(ms_xCrit);
  if (!ms_vpItems_) return {};
  const uintptr_t v = reinterpret_cast<uintptr_t>(value);
  const size_t slot = v & 0xFFFFu;
  if (slot < ms_vpItems_->size()) {
    CDllHandleItem* p = (*ms_vpItems_)[slot];
    // The low 16 bits only choose the slot; the whole value must match, so a number with the right
    // slot but another counter or type is refused.
    if (p && p->m_dwHandle == v) {
      if (!p->HasFlag(CDllHandleItem::eStale)) return CXPointer<CDllHandleItem>(p);
      IS_ASSERT();
    }
  }
  // Text entries that became zombies have a null pointer, and a null value would match them in the
  // loop below.
  if (!value) return {};
  for (CDllHandleItem* p : *ms_vpItems_)
    if (p && p->m_eType == EItemType_String && p->m_pText.load() == value) return CXPointer<CDllHandleItem>(p);
  return {};
}

namespace {
// Marks an entry stale for a renewing lookup; true when it is to be skipped.
bool __SkipDead(CDllHandleItem* p, bool renew) {
  if (renew && (!p->HasFlag(CDllHandleItem::eLive) || p->HasFlag(CDllHandleItem::eZoombie))) p->MarkStale();
  // Without renew, a zombie not yet marked stale is still returned. That is why the callers test
  // the entry they get.
  return p->HasFlag(CDllHandleItem::eStale) || p->HasFlag(CDllHandleItem::eDeleted);
}
}  // namespace

// Finds an entry by what it stands for. GUID entries belong to no root, the object types need one,
// and texts have their own search; a wrong combination is reported but the search goes on.
CXPointer<CDllHandleItem> CDllHandle::__FindObject(CXX* root, const CISGuidBase& guid, EItemType type, bool renew) {
  if (type == EItemType_String || (!root && type != EItemType_Guid) || (root && type == EItemType_Guid)) IS_ASSERT();
  CISCrit lock(ms_xCrit);
  if (!ms_vpItems_) return {};
  for (CDllHandleItem* p : *ms_vpItems_) {
    if (!p || (root && p->m_pRoot != root) || p->m_eType != type) continue;
    if (__SkipDead(p, renew)) continue;
    bool match = false;
    switch (type) {
      case EItemType_Guid: match = p->m_xGuid == guid; break;
      case EItemType_Server: match = p->m_pServer && p->m_pServer->m_xDeviceGuid == guid; break;
      case EItemType_Account: match = p->m_pAccount && p->m_pAccount->m_xAccountGuid == guid; break;
      case EItemType_Share: match = p->m_pShare && p->m_pShare->m_xShareGuid == guid; break;
      default: IS_ASSERT(); break;
    }
    if (match) return CXPointer<CDllHandleItem>(p);
  }
  return {};
}

// Matches a share by account and share GUID together, so a share with the same GUID under another
// account is not taken for it.
CXPointer<CDllHandleItem> CDllHandle::__FindObject(CXX* root, const CISGuidBase& account, const CISGuidBase& share,
                                                   EItemType type, bool renew) {
  if (!root || type != EItemType_Share) IS_ASSERT();
  CISCrit lock(ms_xCrit);
  if (!ms_vpItems_) return {};
  for (CDllHandleItem* p : *ms_vpItems_) {
    if (!p || (root && p->m_pRoot != root) || p->m_eType != type) continue;
    if (__SkipDead(p, renew)) continue;
    // A zombie that nobody holds is passed over, while one with external references can still be
    // returned.
    if (p->HasFlag(CDllHandleItem::eZoombie) && p->m_lExternal.load() < 1) continue;
    if (type != EItemType_Share) {
      IS_ASSERT();
      continue;
    }
    if (p->m_pShare && p->m_pShare->m_xAccountGuid == account && p->m_pShare->m_xShareGuid == share)
      return CXPointer<CDllHandleItem>(p);
  }
  return {};
}

CXPointer<CDllHandleItem> CDllHandle::__FindObjectString(const CLBText& text, bool renew) {
  CISCrit lock(ms_xCrit);
  if (!ms_vpItems_) return {};
  for (CDllHandleItem* p : *ms_vpItems_) {
    if (!p || p->m_eType != EItemType_String) continue;
    if (renew && (!p->HasFlag(CDllHandleItem::eLive) || p->HasFlag(CDllHandleItem::eZoombie))) p->MarkStale();
    if (p->HasFlag(CDllHandleItem::eStale)) continue;
    if (p->m_sText.compare(text) == 0) return CXPointer<CDllHandleItem>(p);
  }
  return {};
}

// Closes every entry of one type that still has external references. GUIDs and texts must come
// with a null root, the object types with the root whose entries are meant.
void CDllHandle::CloseHandleGroup(CXX* root, EItemType type) {
  const bool contextless = type == EItemType_Guid || type == EItemType_String;
  if (contextless == (root != nullptr)) IS_ASSERT();
  CISCrit lock(ms_xCrit);
  if (!ms_vpItems_) return;
  for (CDllHandleItem* p : *ms_vpItems_) {
    if (!p || p->m_eType != type || (root && p->m_pRoot != root)) continue;
    // Takes all references at once and without keepGuid, so GUID entries are closed too.
    if (p->m_lExternal.load() > 0) p->ReleaseExternal(true, false);
  }
}

namespace {
// Shared by servers, accounts and shares; the member pointer says which link of the entry receives
// the object.
template <class T>
void* __ObjectHandle(CXX* root, T* object, CXPointerX<T> CDllHandleItem::*field, EItemType type, bool create) {
  if (!object) return nullptr;
  CISCrit lock(CDllHandle::ms_xCrit);
  // The object remembers its handle. Test and creation happen under one lock, so two threads
  // cannot make two entries for the same object.
  if (object->m_pHandle) return object->m_pHandle;
  if (!create) {
    IS_ASSERT();
    return nullptr;
  }
  CXPointer<CDllHandleItem> item;
  item.SetRefferedPtr(CDllHandleItem::NewObject(root));
  item.get()->*field = object;
  // On failure the number is 0, so m_pHandle stays null and a later call tries again.
  const uint32_t n = CDllHandle::__AddHandle(item.get(), type);
  object->m_pHandle = reinterpret_cast<void*>(uintptr_t(n));
  return object->m_pHandle;
}

}  // namespace

// Handing out the number counts no external reference; __AddRefHandle does that. The same holds
// for accounts, shares and GUIDs, but not for texts.
TrelvoServer* CDllHandle::GetHandle(CXX* root, CDllServer* server, bool create) {
  return static_cast<TrelvoServer*>(__ObjectHandle(root, server, &CDllHandleItem::m_pServer, EItemType_Server, create));
}

TrelvoAccount* CDllHandle::GetHandle(CXX* root, CDllAccount* account, bool create) {
  return static_cast<TrelvoAccount*>(
      __ObjectHandle(root, account, &CDllHandleItem::m_pAccount, EItemType_Account, create));
}

TrelvoShare* CDllHandle::GetHandle(CXX* root, CDllShare* share, bool create) {
  return static_cast<TrelvoShare*>(__ObjectHandle(root, share, &CDllHandleItem::m_pShare, EItemType_Share, create));
}

// Returns the handle of an existing entry with this value or makes a new one. The lock spans
// search and creation, so equal GUIDs asked for at the same time share one entry.
TrelvoGUID* CDllHandle::GetHandle(const CISGuidBase& guid, bool renew) {
  CISCrit lock(ms_xCrit);
  CXPointer<CDllHandleItem> found = __FindObject(nullptr, guid, EItemType_Guid, renew);
  if (found && found->IsGuidValid()) return reinterpret_cast<TrelvoGUID*>(uintptr_t(found->m_dwHandle));
  // The plain search found nothing usable, so it runs once more with renew, which marks dead
  // entries stale before a new entry is made. The nested call cannot recurse again.
  if (!renew) return GetHandle(guid, true);
  CXPointer<CDllHandleItem> item;
  item.SetRefferedPtr(CDllHandleItem::NewObject(nullptr));
  item->m_xGuid = CXGuid(guid);
  return reinterpret_cast<TrelvoGUID*>(uintptr_t(__AddHandle(item.get(), EItemType_Guid)));
}

// The handle of a text is the address of its characters, not a number. Each successful call counts
// one external reference, so each needs its own release.
const WCHAR* CDllHandle::GetHandle(const WCHAR* text, bool renew) {
  CISCrit lock(ms_xCrit);
  const CLBText wanted(text);
  CXPointer<CDllHandleItem> found = __FindObjectString(wanted, renew);
  if (found && found->IsStringValid()) {
    found->m_lExternal.fetch_add(1);
    return found->m_pText.load();
  }
  if (!renew) return GetHandle(text, true);
  CXPointer<CDllHandleItem> item;
  item.SetRefferedPtr(CDllHandleItem::NewObject(nullptr));
  item->m_sText = wanted;
  // Points into the entry's own copy, which must stay unchanged while the application holds the
  // address.
  item->m_pText = item->m_sText.BufferWideConst();
  if (!__AddHandle(item.get(), EItemType_String)) return nullptr;
  item->m_lExternal.fetch_add(1);
  return item->m_pText.load();
}

// Returns the handle itself when the reference was counted, otherwise null after a report.
const void* CDllHandle::__AddRefHandle(const void* handle) {
  CXPointer<CDllHandleItem> p = __FindObject(handle);
  if (!p || !p->AddRefExternal()) {
    IS_ASSERT();
    return nullptr;
  }
  return handle;
}

// False means an unknown handle or one release too many: with the count at 0, another release
// gives -1.
bool CDllHandle::ReleaseHandle(const void* handle, bool releaseAllObjects, bool releaseAllTexts) {
  CXPointer<CDllHandleItem> p = __FindObject(handle);
  if (!p) {
    IS_ASSERT();
    return false;
  }
  // Texts and objects have separate switches, so a caller can drop all references of one kind and
  // just a single one of the other.
  const bool all = p->m_eType == EItemType_String ? releaseAllTexts : releaseAllObjects;
  return p->ReleaseExternal(all, true) >= 0;
}

// The entry stays in its slot after this; the local pointer keeps it alive during the call.
void CDllHandle::DeleteHandle(const void* handle) {
  CXPointer<CDllHandleItem> p = __FindObject(handle);
  if (!p) {
    IS_ASSERT();
    return;
  }
  p->DeleteHandle();
}

// Zombies keep their type and are still named here, so an answer does not mean that the object can
// be used.
TrelvoHandle CDllHandle::GetHandleType(const void* value) {
  CXPointer<CDllHandleItem> p = __FindObject(value);
  if (!p) return TVH_NONE;
  switch (p->m_eType) {
    case EItemType_Guid: return TVH_GUID;
    case EItemType_String: return TVH_TEXT;
    case EItemType_Server: return TVH_SERVER;
    case EItemType_Account: return TVH_ACCOUNT;
    case EItemType_Share: return TVH_SHARE;
    default: IS_ASSERT(); return TVH_NONE;
  }
}

// Compares what the handles stand for, so two different GUID entries with equal values count as
// the same.
bool CDllHandle::IsHandledObjectSame(const void* a, const void* b) {
  CXPointer<CDllHandleItem> p = __FindObject(a);
  CXPointer<CDllHandleItem> q = __FindObject(b);
  if (!p || !q) return false;
  switch (p->m_eType) {
    case EItemType_Guid: return p->m_xGuid == q->m_xGuid;
    case EItemType_String: {
      // SetZoombie clears the text under this lock, so the comparison must hold it as well.
      CISCrit lock(ms_xCrit);
      return p->m_sText.compare(q->m_sText) == 0;
    }
    case EItemType_Server: return p->m_pServer.get() == q->m_pServer.get();
    case EItemType_Account: return p->m_pAccount.get() == q->m_pAccount.get();
    case EItemType_Share: return p->m_pShare.get() == q->m_pShare.get();
    default: return false;
  }
}

// Refuses a handle of another kind, such as a share passed as an account, and one whose object can
// no longer be used. The typed getters then return an empty pointer.
CXPointer<CDllHandleItem> CDllHandle::__FindTyped(const void* handle, EItemType type) {
  CXPointer<CDllHandleItem> p = __FindObject(handle);
  if (!p || p->m_eType != type || !p->IsObjectPointerValid()) return {};
  return p;
}

// The result carries its own reference, so the object outlives a release of the handle while the
// caller works with it.
CXPointer<CDllServer> CDllHandle::GetServer(const TrelvoServer* handle) {
  CXPointer<CDllHandleItem> p = __FindTyped(handle, EItemType_Server);
  return p ? CXPointer<CDllServer>(p->m_pServer.get()) : CXPointer<CDllServer>();
}

CXPointer<CDllAccount> CDllHandle::GetAccount(const TrelvoAccount* handle) {
  CXPointer<CDllHandleItem> p = __FindTyped(handle, EItemType_Account);
  return p ? CXPointer<CDllAccount>(p->m_pAccount.get()) : CXPointer<CDllAccount>();
}

CXPointer<CDllShare> CDllHandle::GetShare(const TrelvoShare* handle) {
  CXPointer<CDllHandleItem> p = __FindTyped(handle, EItemType_Share);
  return p ? CXPointer<CDllShare>(p->m_pShare.get()) : CXPointer<CDllShare>();
}

// Searches without renew and so marks nothing stale; an entry whose object is no longer valid
// gives an empty pointer.
CXPointer<CDllAccount> CDllHandle::GetAccount(CXX* root, const CISGuidBase& account) {
  CXPointer<CDllHandleItem> p = __FindObject(root, account, EItemType_Account, false);
  if (!p || !p->IsObjectPointerValid()) return {};
  return CXPointer<CDllAccount>(p->m_pAccount.get());
}

CXPointer<CDllShare> CDllHandle::GetShare(CXX* root, const CISGuidBase& account, const CISGuidBase& share) {
  CXPointer<CDllHandleItem> p = __FindObject(root, account, share, EItemType_Share, false);
  if (!p || !p->IsObjectPointerValid()) return {};
  return CXPointer<CDllShare>(p->m_pShare.get());
}

// A null or unusable handle gives a GUID of the invalid type, so callers must test the value.
CISGuidBase CDllHandle::GetGuid(const TrelvoGUID* handle) {
  CXPointer<CDllHandleItem> p = handle ? __FindObject(handle) : CXPointer<CDllHandleItem>();
  if (p && p->IsGuidValid()) return p->m_xGuid;
  return CISGuidBase(EObjectType_Invalid);
}

namespace {
CXPointer<CDllHandleItem> __GuidEntry(const TrelvoGUID* handle) {
  CXPointer<CDllHandleItem> p = handle ? CDllHandle::__FindObject(handle) : CXPointer<CDllHandleItem>();
  // The type is tested because __FindObject also resolves object handles and text addresses.
  if (!p || p->GetItemType() != EItemType_Guid || !p->IsGuidValid()) return {};
  return p;
}
}  // namespace

// The text is written into a buffer of the entry's own GUID, so the pointer depends on the entry
// staying alive. A bad handle gives an empty text and leaves out untouched.
const WCHAR* CDllHandle::GetGuidString(const TrelvoGUID* handle, const WCHAR** out) {
  CXPointer<CDllHandleItem> p = __GuidEntry(handle);
  if (!p) return L"";
  // Keeps two threads from writing the text buffer of the same entry at once.
  CISCrit lock(ms_xCrit);
  const WCHAR* text = p->m_xGuid.GuidToStringWide(CISGuidBase::EGuidFormat_Dashes);
  if (out) *out = text;
  return text;
}

const char* CDllHandle::GetGuidString(const TrelvoGUID* handle, const char** out) {
  CXPointer<CDllHandleItem> p = __GuidEntry(handle);
  if (!p) return "";
  CISCrit lock(ms_xCrit);
  const char* text = p->m_xGuid.GuidToString(CISGuidBase::EGuidFormat_Dashes);
  if (out) *out = text;
  return text;
}

const unsigned char* CDllHandle::GetGuidString(const TrelvoGUID* handle, const unsigned char** out) {
  const char* narrow = nullptr;
  const unsigned char* text = reinterpret_cast<const unsigned char*>(GetGuidString(handle, &narrow));
  // The narrow variant sets its output only on success, so a null here means a bad handle and out
  // is left alone, as in the other two variants.
  if (narrow && out) *out = text;
  return text;
}

// Returns the GUID handle stored in the object without counting a reference for it. An unusable
// account handle gives null.
TrelvoGUID* CDllHandle::GetGuidFromHandle(const TrelvoAccount* handle) {
  CXPointer<CDllAccount> p = GetAccount(handle);
  return p ? static_cast<TrelvoGUID*>(p->m_pGuidHandle) : nullptr;
}

TrelvoGUID* CDllHandle::GetGuidFromHandle(const TrelvoShare* handle) {
  CXPointer<CDllShare> p = GetShare(handle);
  return p ? static_cast<TrelvoGUID*>(p->m_pGuidHandle) : nullptr;
}

// For a server the GUID is that of its device.
TrelvoGUID* CDllHandle::GetGuidFromHandle(const TrelvoServer* handle) {
  CXPointer<CDllServer> p = GetServer(handle);
  return p ? static_cast<TrelvoGUID*>(p->m_pDeviceGuidHandle) : nullptr;
}
