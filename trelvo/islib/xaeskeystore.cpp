/*
 * Keeps AES keys as counted entries in two vectors under one recursive lock. m_vAllocated holds
 * the store's basic reference to an entry, m_vLookup a second one to those that searches may find.
 * When an entry's count falls to one, its Release___ calls back into __RemoveUnused, so an entry
 * outside the lookup lives only as long as its holders. Adding a normal key also files the list
 * key derived from it. Clearing wipes key bytes in place, while releasing takes entries out of the
 * lookup.
 */
#include "xaeskeystore.h"

#include "xgroup.h"

#include <cstring>
#include <utility>

#include "misclib/tracer.h"
#include "xx.h"

namespace {

constexpr uint32_t kInfoAccountBits = EKeyInfo_AutoName | EKeyInfo_AutoGuid | EKeyInfo_AccKey;

bool IsReservedHash(CXKeyHash h) { return h.IsReserved(); }

const CISGuidBase kWildcard(EObjectType_Wildcard);
const CISGuidBase kNoValue(EObjectType_NoValue);

}  // namespace

CXAESKeyStore::CXAESKeyStore(CXX *owner) : m_pOwner(owner) {}

CXAESKeyStore::~CXAESKeyStore() {
  ReleaseAllocatedResources();
  // Declared outside the block so that its references drop after the lock is released. By then
  // m_pStore is null in each entry, so no release calls back into the dying store.
  std::vector<CXPointer<CXAESKeyStoreItem> > left;
  {
    CISCrit lock(m_xCrit);
    left.swap(m_vAllocated);
    // Entries that outlive the store are plain counted objects from now on.
    for (auto &p : left) p->m_pStore = nullptr;
  }
}

void CXAESKeyStore::ReleaseAllocatedResources() {
  ClearAllKeys();
  // The clear on each taken entry covers one added between ClearAllKeys and the swap. Emptying the
  // vector then lets entries without other holders leave m_vAllocated through Release___.
  std::vector<CXPointer<CXAESKeyStoreItem> > taken;
  {
    CISCrit lock(m_xCrit);
    taken.swap(m_vLookup);
    __CountChange();
  }
  // No lookup can find them any more.
  for (auto &p : taken) p->ClearSpecificKey();
  taken.clear();
}

int CXAESKeyStore::GetAllocatedCount() {
  CISCrit lock(m_xCrit);
  return int(m_vAllocated.size());
}

int CXAESKeyStore::GetLookupCount() {
  CISCrit lock(m_xCrit);
  return int(m_vLookup.size());
}

// Called from Release___ under the store lock when one reference is left. False means m_vAllocated
// does not have the entry, so that reference is someone else's and the entry must stay.
bool CXAESKeyStore::__RemoveUnused(const CXAESKeyStoreItem *item) {
  for (auto it = m_vAllocated.begin(); it != m_vAllocated.end(); ++it) {
    if (it->get() != item) continue;
    it->get()->__Clear();
    __CountChange();
    m_vAllocated.erase(it);  // drops the last reference
    return true;
  }
  return false;
}

// ---- finding and adding ------------------------------------------------------------

CXPointer<CXAESKeyStoreItem> CXAESKeyStore::__FindKey(CISGuidBase device, CISGuidBase account, CISGuidBase group,
                                                      EKeyStoreType type, EKeyInfo info, CXKeyHash hash) {
  if (m_xCrit.GetLockCount() == 0) IS_ASSERT();
  const bool groupKey = (info & EKeyInfo_GroupKey) != 0;
  if (groupKey) {
    if (!group.IsValidGuid()) IS_ASSERT();
    if (!(type & EKeyStoreType_Bit_Group) || (type & EKeyStoreType_Bit_Account)) IS_ASSERT();
  } else {
    if (!(info & kInfoAccountBits)) IS_ASSERT();
    if (!(type & EKeyStoreType_Bit_Account) || (type & EKeyStoreType_Bit_Group)) IS_ASSERT();
  }
  // These bits must agree exactly, so a list key is never returned for a normal one or the
  // reverse.
  const uint32_t mask =
      EKeyStoreType_Bit_Account | EKeyStoreType_Bit_List | (groupKey ? uint32_t(EKeyStoreType_Bit_Group) : 0u);
  const bool anyDevice = device.IsWildcardGuid();
  // The top score, used to stop the walk early. With a wildcard device an entry without device is
  // the best to hope for: 2 for an account key, 5 for a group key.
  const int target = (groupKey ? 6 : 3) - (anyDevice ? 1 : 0);
  const bool reserved = IsReservedHash(hash);

  CXAESKeyStoreItem *best = nullptr;
  int bestScore = 0;
  for (const auto &p : m_vLookup) {
    const CXAESKeyStoreItem *e = p.get();
    if (e->m_dwType & EKeyStoreType_Bit_FromText) continue;
    if ((e->m_dwType & mask) != (uint32_t(type) & mask)) continue;
    if (!e->m_xAccount.MatchGuid(account)) continue;
    const bool entryGroup = (e->m_dwType & EKeyStoreType_Bit_Group) != 0;
    if (entryGroup && !group.IsWildcardGuid() && e->m_xGroup != group) {
      if (!group.IsValidGuid()) IS_ASSERT();
      continue;
    }
    // A reserved hash value names no particular key, so hashes are not compared and only hash-only
    // entries are passed over.
    if (reserved) {
      if (e->m_dwType & EKeyStoreType_Bit_HashOnly) continue;
    } else if (!e->m_xHash.MatchHash(hash)) {
      continue;
    }
    if (!(e->m_dwType & EKeyStoreType_Bit_KeyValid)) {
      IS_ASSERT();
      continue;
    }
    if (!(e->m_eKeyInfo & info)) {
      IS_ASSERT();
      continue;
    }
    if (!e->m_xKey.IsValid()) IS_ASSERT();
    // For a device D, its own key scores 3, a key without device 2 and another device's key 1; a
    // group entry adds 3, giving 6, 5 or 4. Another device's key is thus still returned when
    // nothing better exists. On a tie the earlier entry stays.
    int score;
    if (e->m_xDevice == device)
      score = 3;
    else if (!e->m_xDevice.IsValidGuid())
      score = 2;
    else
      score = 1;
    if (entryGroup) score += 3;
    if (score > bestScore) {
      best = p.get();
      bestScore = score;
      if (score == target) break;
    }
  }
  return CXPointer<CXAESKeyStoreItem>(best);
}

// Searches and adds under one lock hold, so two threads adding the same key cannot both miss it
// and file it twice. A replacement happens only when the hash is to be computed and a valid key
// differs from the stored one.
CXPointer<CXAESKeyStoreItem> CXAESKeyStore::AddKey_(CISGuidBase device, CISGuidBase account, CISGuidBase group,
                                                    EKeyStoreType type, EKeyInfo info, const CXAESKey &key,
                                                    CXKeyHash hash) {
  if (account.IsSummarypathGuid()) {
    IS_ASSERT();
    return CXPointer<CXAESKeyStoreItem>();
  }
  CISCrit lock(m_xCrit);
  CXPointer<CXAESKeyStoreItem> found = __FindKey(device, account, group, type, info, hash);
  if (found && ((found->m_dwType ^ uint32_t(type)) & EKeyStoreType_Bit_HashOnly) == 0) {
    // A key given to be hashed that differs from the one held replaces it, with its list key.
    if (hash.GetValue() != CXKeyHash::eComputeFromKey || !key.IsValid() || found->GetKey() == key) return found;
    if (!(type & EKeyStoreType_Bit_List)) {
      // __AddKey files list keys without a device, and the old one's hash is not known here, hence
      // kNoValue and the wildcard hash.
      CXPointer<CXAESKeyStoreItem> list =
          __FindKey(kNoValue, account, group, EKeyStoreType(type | EKeyStoreType_Bit_List), info,
                    CXKeyHash(CXKeyHash::eWildcard));
      if (list) __Forget(list.get());
    }
    __Forget(found.get());
  }
  return __AddKey(device, account, group, type, info, key, hash);
}

// Nulling m_pStore comes first so that neither erase calls back into __RemoveUnused while the
// lists change. The key bytes stay intact: holders can go on using the old key until the
// destructor wipes it.
void CXAESKeyStore::__Forget(const CXAESKeyStoreItem *item) {
  // Holders that outlive the store release it as a plain counted object.
  const_cast<CXAESKeyStoreItem *>(item)->m_pStore = nullptr;
  auto drop = [item](std::vector<CXPointer<CXAESKeyStoreItem> > &list) {
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->get() == item) {
        list.erase(it);
        return;
      }
  };
  drop(m_vLookup);
  drop(m_vAllocated);
  __CountChange();
}

CXPointer<CXAESKeyStoreItem> CXAESKeyStore::__AddKey(CISGuidBase device, CISGuidBase account, CISGuidBase group,
                                                     EKeyStoreType type, EKeyInfo info, const CXAESKey &key,
                                                     CXKeyHash hash) {
  if (m_xCrit.GetLockCount() == 0) IS_ASSERT();
  const bool groupKey = (info & EKeyInfo_GroupKey) != 0;
  // Any one reason refuses the key, and nothing is stored. The device may be absent if given as
  // the no-value GUID; a group is required only for a group key.
  bool refused = false;
  if (account.IsSummarypathGuid()) refused = true;
  if (!device.IsValidGuid() && !device.IsNoValueGuid()) refused = true;
  if (!account.IsValidGuid()) refused = true;
  if (!key.IsValid()) refused = true;
  if (hash.GetValue() >= CXKeyHash::eBroken && hash.GetValue() <= CXKeyHash::eWildcard) refused = true;
  if (groupKey && !group.IsValidGuid()) refused = true;
  if (!(type & (EKeyStoreType_Bit_Account | EKeyStoreType_Bit_Group))) refused = true;
  if (refused) {
    IS_ASSERT();
    return CXPointer<CXAESKeyStoreItem>();
  }
  if (!groupKey && !(info & kInfoAccountBits)) IS_ASSERT();
  // Comes after the refusal test, so the key is known to be valid, and the entry is stored with
  // the real hash that searches compare.
  if (hash.GetValue() == CXKeyHash::eComputeFromKey) hash = key.GetEncryptedKeyAndHash(nullptr);

  CXPointer<CXAESKeyStoreItem> item(new CXAESKeyStoreItem(this, key, hash, info, nullptr));
  CXAESKeyStoreItem *e = item.get();
  e->m_xDevice = device.IsValidGuid() ? device : kNoValue;
  e->m_xAccount = account;
  if (groupKey) e->m_xGroup = group;
  // If both bits are given the account bit wins, so the entry carries just one of them, as the
  // mask test in __FindKey expects.
  e->m_dwType |= (type & EKeyStoreType_Bit_Account) ? EKeyStoreType_Bit_Account : EKeyStoreType_Bit_Group;
  if (!(type & EKeyStoreType_Bit_List)) {
    // Goes back through AddKey_, which locks again, so the lock must be recursive. The added list
    // bit ends the recursion after one level.
    CXAESKey list;
    key.GetListKeyForKey(list);
    AddKey_(kNoValue, account, group, EKeyStoreType(type | EKeyStoreType_Bit_List), info, list,
            CXKeyHash(CXKeyHash::eComputeFromKey));
    list.Clear();
  } else {
    e->m_dwType |= EKeyStoreType_Bit_List | EKeyStoreType_Bit_Transport;
  }
  // Two references, one per list: without outside holders the count is still 2, so Release___
  // leaves the entry alone until it is taken out of the lookup.
  m_vAllocated.push_back(item);
  m_vLookup.push_back(item);
  __CountChange();
  if (m_pOwner != nullptr) m_pOwner->GetStorepathStore()->AddStore(e);
  return item;
}

// Names no device, so __FindKey prefers an entry without one (2, or 5 for a group) to one tied to
// a device (1 or 4). Null means nothing matched.
CXPointer<CXAESKeyStoreItem> CXAESKeyStore::FindKey_(CISGuidBase account, CISGuidBase group, EKeyInfo info, bool list) {
  if (account.IsSummarypathGuid()) {
    IS_ASSERT();
    return CXPointer<CXAESKeyStoreItem>();
  }
  if (info == EKeyInfo_None) IS_ASSERT();
  const bool groupKey = (info & EKeyInfo_GroupKey) != 0;
  if (groupKey && !group.IsValidGuid()) IS_ASSERT();
  if (!groupKey && !(info & kInfoAccountBits)) IS_ASSERT();
  uint32_t type = groupKey ? EKeyStoreType_Bit_Group : EKeyStoreType_Bit_Account;
  if (list) type |= EKeyStoreType_Bit_List;
  CISCrit lock(m_xCrit);
  return __FindKey(kWildcard, account, group, EKeyStoreType(type), info, CXKeyHash(CXKeyHash::eWildcard));
}

CXPointer<CXAESKeyStoreItem> CXAESKeyStore::FindKey_(const CXGroup *group, bool list) {
  if (group == nullptr) {
    IS_ASSERT();
    return CXPointer<CXAESKeyStoreItem>();
  }
  return FindKey_(group->GetAccountGuid(), group->GetGroupGuid(), CXEnums::GetKeyInfo(group), list);
}

CXPointer<CXAESKeyStoreItem> CXAESKeyStore::FindKey_(CISGuidBase device, CISGuidBase account, CISGuidBase group,
                                                     EKeyStoreType type, EKeyInfo info, CXKeyHash hash) {
  if (account.IsSummarypathGuid()) {
    IS_ASSERT();
    return CXPointer<CXAESKeyStoreItem>();
  }
  if (info & EKeyInfo_GroupKey) {
    if (!(type & EKeyStoreType_Bit_Group) || (type & EKeyStoreType_Bit_Account)) IS_ASSERT();
  } else if (!(type & EKeyStoreType_Bit_Account) || (type & EKeyStoreType_Bit_Group) || !(info & kInfoAccountBits)) {
    IS_ASSERT();
  }
  if (type & EKeyStoreType_Bit_List) IS_ASSERT();
  if (IsReservedHash(hash)) IS_ASSERT();
  CISCrit lock(m_xCrit);
  return __FindKey(device, account, group, type, info, hash);
}

CXPointer<CXAESKeyStoreItem> CXAESKeyStore::GetKeyForAccount_(CISGuidBase account, CXKeyHash hash) {
  return __GetKeyForAccShare(account, nullptr, hash, false);
}

CXPointer<CXAESKeyStoreItem> CXAESKeyStore::GetKeyForAccountList_(CISGuidBase account, CXKeyHash hash) {
  return __GetKeyForAccShare(account, nullptr, hash, true);
}

CXPointer<CXAESKeyStoreItem> CXAESKeyStore::GetKeyForGroupShare_(CISGuidBase, CISGuidBase, CXKeyHash) {
  return CXPointer<CXAESKeyStoreItem>();
}

CXPointer<CXAESKeyStoreItem> CXAESKeyStore::GetKeyForGroupShareList_(CISGuidBase, CISGuidBase, CXKeyHash) {
  return CXPointer<CXAESKeyStoreItem>();
}

// Walks the whole list: a second match asserts and the later one is returned. Unlike __FindKey it
// does not test the key-valid bit, so an entry emptied by ClearAllKeys can come back; use
// GetValidKey on the result.
CXPointer<CXAESKeyStoreItem> CXAESKeyStore::__GetKeyForAccShare(const CISGuidBase account, const CISGuidBase *group,
                                                                const CXKeyHash hash, bool list) {
  CXPointer<CXAESKeyStoreItem> result;
  {
    CISCrit lock(m_xCrit);
    for (const auto &p : m_vLookup) {
      const CXAESKeyStoreItem *e = p.get();
      if (!(e->m_dwType & EKeyStoreType_Bit_Account)) continue;
      if (((e->m_dwType & EKeyStoreType_Bit_List) != 0) != list) continue;
      if (!e->m_xAccount.MatchGuid(account)) continue;
      if (group != nullptr && !group->IsWildcardGuid()) IS_ASSERT();  // account entries have no share
      if (!e->m_xHash.MatchHash(hash)) continue;
      if (result) IS_ASSERT();
      result = p;
    }
  }
  if (!result) {
    if (account.IsSummarypathGuid()) IS_ASSERT();
    if (account.IsEmpty()) IS_ASSERT();
    if (!account.IsValidGuid()) IS_ASSERT();
    IS_ASSERT();
  }
  return result;
}

// ---- keys from texts and raw values --------------------------------------------------

CXPointer<CXAESKeyStoreItem> CXAESKeyStore::GetKey_String(const char *text, bool shared) {
  return __GetKey(text, text != nullptr ? int(std::strlen(text)) : 0, shared, true);
}

CXPointer<CXAESKeyStoreItem> CXAESKeyStore::GetKey_Raw(const void *data, int length) {
  return __GetKey(data, length, false, false);
}

// A shared entry is recognised by the address of its source, not its content: equal texts at two
// addresses give two entries, and the bytes at an address must not change while shared. Clearing
// nulls m_pSource, so the next call makes a new entry.
CXPointer<CXAESKeyStoreItem> CXAESKeyStore::__GetKey(const void *data, int length, bool shared, bool repeat) {
  CISCrit lock(m_xCrit);
  if (shared) {
    for (const auto &p : m_vLookup) {
      if (p->m_pSource != data) continue;
      if (!p->IsKeyValid()) IS_ASSERT();
      return p;
    }
  }
  CXAESKey key;
  key.SetKey_Raw(data, length, repeat);
  const CXKeyHash hash = key.GetEncryptedKeyAndHash(nullptr);
  CXPointer<CXAESKeyStoreItem> item(new CXAESKeyStoreItem(this, key, hash, EKeyInfo_None, data));
  key.Clear();
  item->m_dwType |= EKeyStoreType_Bit_FromText;
  // An unshared entry has only this store reference and disappears when its holders let go; a
  // shared one also gets the lookup's and stays until released.
  m_vAllocated.push_back(item);
  if (shared) {
    m_vLookup.push_back(item);
    __CountChange();
  }
  return item;
}

// Makes a new entry on each call, even for an equal key, and keeps it out of the lookup, so no
// search finds it.
CXPointer<CXAESKeyStoreItem> CXAESKeyStore::GetKey_Key(const CXAESKey &key, EKeyInfo info) {
  CISCrit lock(m_xCrit);
  CXPointer<CXAESKeyStoreItem> item(
      new CXAESKeyStoreItem(this, key, key.GetEncryptedKeyAndHash(nullptr), info, nullptr));
  m_vAllocated.push_back(item);
  return item;
}

// ---- removing -----------------------------------------------------------------------

void CXAESKeyStore::__ClrRelease(CISGuidBase device, CISGuidBase account, CISGuidBase group,
                                 std::vector<CXPointer<CXAESKeyStoreItem> > &list, bool clear, bool remove) {
  if (account.IsSummarypathGuid()) IS_ASSERT();
  const bool anyDevice = device.IsWildcardGuid();
  if (!anyDevice && !device.IsValidGuid()) IS_ASSERT();
  // Text entries have no account or group to compare, so they match only a call that wildcards
  // both.
  const bool textsToo = account.IsWildcardGuid() && group.IsWildcardGuid();
  CISCrit lock(m_xCrit);
  size_t i = 0;
  while (i < list.size()) {
    CXAESKeyStoreItem *e = list[i].get();
    bool match = true;
    if (!anyDevice && !(device.IsValidGuid() && device == e->m_xDevice)) match = false;
    if (match && (e->m_dwType & EKeyStoreType_Bit_FromText)) {
      if (!account.IsValidGuid() || !group.IsValidGuid()) IS_ASSERT();
      match = textsToo;
    } else if (match) {
      // An account entry goes by the account alone, so a call naming one group takes the account's
      // own entries too.
      match = e->m_xAccount.MatchGuid(account);
      if (match && (e->m_dwType & EKeyStoreType_Bit_Group)) match = group.IsValidGuid() && e->m_xGroup.MatchGuid(group);
    }
    if (!match) {
      ++i;
      continue;
    }
    // Wiped before removal, since other holders may keep the entry after it has left the list.
    if (clear) e->ClearSpecificKey();
    if (!remove) {
      if (e->GetRefCounter() < 2) IS_ASSERT();
      ++i;
      continue;
    }
    list.erase(list.begin() + std::ptrdiff_t(i));
    __CountChange();
    // Opens the lock so waiting threads can get in. The list may have changed by then, so the scan
    // restarts at 0. The erase may have destroyed e, which must not be used after it.
    lock.Unlock();
    lock.Lock();
    i = 0;
  }
}

void CXAESKeyStore::ReleaseKey(CISGuidBase device, CISGuidBase account, CISGuidBase group) {
  __ClrRelease(device, account, group, m_vLookup, false, true);
}

void CXAESKeyStore::ClearKey(CISGuidBase device, CISGuidBase account, CISGuidBase group) {
  __ClrRelease(device, account, group, m_vLookup, true, true);
  // Reaches entries that have left the lookup but are still held: their keys are wiped in place,
  // and the last holder's release removes them.
  __ClrRelease(device, account, group, m_vAllocated, true, false);
}

// Entries stay in their lists with the key-valid bit off, so __FindKey passes over them.
void CXAESKeyStore::ClearAllKeys() {
  CISCrit lock(m_xCrit);
  // A clear may not drop references, so the list stays as it is while walked.
  for (size_t i = 0; i < m_vAllocated.size(); ++i) m_vAllocated[i]->ClearSpecificKey();
}

// ---- transfer to the server --------------------------------------------------------

void CXAESKeyStore::GetKeyStoreTransferArray(std::vector<CXPointer<CXAESKeyStoreItem> > &out) {
  // Nothing is marked here: an entry in the lookup comes back on each call until SetKeyTransferred
  // is called on it. List keys and shared text keys are included.
  out.clear();
  CISCrit lock(m_xCrit);
  for (const auto &p : m_vLookup)
    if (!(p->m_dwType & EKeyStoreType_Bit_Transferred)) out.push_back(p);
}

void CXAESKeyStore::ClearAllKeyTransferredFlags() {
  CISCrit lock(m_xCrit);
  for (const auto &p : m_vLookup) p->m_dwType &= ~uint32_t(EKeyStoreType_Bit_Transferred);
}

// Goes by the hash alone: if entries of two accounts match, it asserts and the later one wins. A
// reserved hash or no match gives a default GUID.
const CISGuidBase CXAESKeyStore::GetAccountGuidForKeyHashApproximated(CXKeyHash hash) {
  if (IsReservedHash(hash)) {
    IS_ASSERT();
    if (hash.GetValue() == CXKeyHash::eWildcard) IS_ASSERT();
    return CISGuidBase();
  }
  CISGuidBase result;
  bool found = false;
  {
    CISCrit lock(m_xCrit);
    for (const auto &p : m_vLookup) {
      const CXAESKeyStoreItem *e = p.get();
      if (e->m_dwType & EKeyStoreType_Bit_List) continue;
      if (!e->m_xHash.MatchHash(hash)) continue;
      if (found && e->m_xAccount != result) IS_ASSERT();
      result = e->m_xAccount;
      found = true;
    }
  }
  if (!found) {
    IS_ASSERT();
    return CISGuidBase();
  }
  return result;
}
