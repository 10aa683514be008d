/*
 * Keeps an in-memory list that ties an account, share, key info and key hash to a storage path,
 * and answers lookups by walking it. AddStore searches first and appends only when nothing
 * matches, so adding the same key twice gives the same entry. GetStore__ and GetStoreForPath
 * search through __FindStore too, while IsReachableByDevice scans the list itself and compares the
 * hits with the device's memberships. The list is guarded by the global CISRef::ms_xCrit, which
 * nested calls take again, so that lock has to stay recursive.
 */
#include "xstorepathstore.h"

#include "xgpc.h"
#include "xgroup.h"
#include "xpc.h"
#include "xx.h"

#include "misclib/tracer.h"
#include "xaeskeystoreitem.h"

namespace {

// With one of these bits in the searched key info, __FindStore compares the account and the group
// bit but not the exact bits: a search with EKeyInfo_AccKey also finds an entry stored with
// EKeyInfo_AutoName.
constexpr uint32_t kAccountBits = EKeyInfo_AutoName | EKeyInfo_AutoGuid | EKeyInfo_AccKey;

// A real key hash: none of the reserved values 0 to 3.
bool IsRealHash(CXKeyHash h) { return uint64_t(h.GetValue()) >= 4; }

}  // namespace

// ---- items --------------------------------------------------------------------------

CXStorepathStoreItem::CXStorepathStoreItem(CXStorepathStore *store, CISGuidBase account, CISGuidBase group,
                                           CISGuidBase path, EKeyInfo info, CXKeyHash hash)
    : m_pStore(store), m_xAccount(account), m_xGroup(group), m_xPath(path), m_xHash(hash), m_eKeyInfo(info) {
  // The group is kept only for a key info with the group bit; otherwise whatever the caller passed
  // is replaced by the no-value GUID. Without any key info, neither an account nor a group is
  // expected.
  if (info != EKeyInfo_None) {
    if (!account.IsValidGuid()) IS_ASSERT();
    if (info & EKeyInfo_GroupKey) {
      if (!group.IsValidGuid()) IS_ASSERT();
    } else {
      m_xGroup = CISGuidBase(EObjectType_NoValue);
    }
  } else if (!account.IsNoValueGuid() || !group.IsNoValueGuid()) {
    IS_ASSERT();
  }
  if (!path.IsSummarypathGuid()) IS_ASSERT();
  if (!IsRealHash(hash)) IS_ASSERT();
}

const char *CXStorepathStoreItem::GetObjectName() const {
  return "virtual const char *CXStorepathStoreItem::GetObjectName() const";
}

CXKeyHash CXStorepathStoreItem::GetKeyHash(const CXStorepathStoreItem *item) {
  if (item == nullptr || !IsRealHash(item->m_xHash)) {
    IS_ASSERT();
    return CXKeyHash(CXKeyHash::eNoKey);
  }
  return item->m_xHash;
}

// A reserved hash or an invalid path gives a plain false here, while GetKeyHash and
// GetStorepathGuid assert on them, so this works as the test to make before calling those.
bool CXStorepathStoreItem::IsKeyhashAndGuidValid(const CXStorepathStoreItem *item) {
  if (item == nullptr) {
    IS_ASSERT();
    return false;
  }
  return IsRealHash(item->m_xHash) && item->m_xPath.IsValidGuid();
}

bool CXStorepathStoreItem::IsAccountGuidOk(const CXStorepathStoreItem *item) {
  if (item == nullptr) {
    IS_ASSERT();
    return false;
  }
  return item->m_xAccount.IsValidGuid();
}

CISGuidBase CXStorepathStoreItem::GetStorepathGuid(const CXStorepathStoreItem *item) {
  if (item == nullptr || !item->m_xPath.IsValidGuid()) {
    IS_ASSERT();
    return CISGuidBase(EObjectType_Invalid);
  }
  return item->m_xPath;
}

CISGuidBase CXStorepathStoreItem::GetAccountGuid_(bool approx) const {
  if (m_eKeyInfo == EKeyInfo_None) IS_ASSERT();
  if (m_xAccount.IsValidGuid()) return m_xAccount;
  IS_ASSERT();
  // Account and group are both wildcards in this search, so the hash alone has to narrow it down;
  // that is why a reserved hash is not searched for.
  if (approx && IsRealHash(m_xHash) && m_pStore != nullptr) {
    const CISGuidBase wild(EObjectType_Wildcard);
    CISCrit lock(CISRef::ms_xCrit);
    CXPointer<CXStorepathStoreItem> found = m_pStore->__FindStore(wild, wild, int(m_eKeyInfo), wild, m_xHash);
    if (found && found->m_xAccount.IsValidGuid()) return found->m_xAccount;
    IS_ASSERT();
  }
  return CISGuidBase(EObjectType_Invalid);
}

// ---- the store ----------------------------------------------------------------------

CXStorepathStore::CXStorepathStore(CXX *root) : m_pRoot(root) {}

CXStorepathStore::~CXStorepathStore() {
  std::vector<CXPointer<CXStorepathStoreItem>> items;
  {
    // The entries are only swapped out under the lock. The vector outside this block releases them
    // once the global lock is free again.
    CISCrit lock(CISRef::ms_xCrit);
    items.swap(m_vItems);
  }
}

const char *CXStorepathStore::GetObjectName() const {
  return "virtual const char *CXStorepathStore::GetObjectName() const";
}

CXPointer<CXStorepathStore> CXStorepathStore::NewObject(CXX *root) {
  return CXPointer<CXStorepathStore>(new CXStorepathStore(root));
}

int CXStorepathStore::GetCount() {
  CISCrit lock(CISRef::ms_xCrit);
  return int(m_vItems.size());
}

int CXStorepathStore::RemoveStores(CISGuidBase account) {
  // The order of these two declarations matters: locals are destroyed in reverse, so the lock ends
  // before the last references to the entries may go.
  std::vector<CXPointer<CXStorepathStoreItem>> removed;  // released after the lock
  CISCrit lock(CISRef::ms_xCrit);
  for (auto it = m_vItems.begin(); it != m_vItems.end();) {
    if ((*it)->m_xAccount == account) {
      removed.push_back(*it);
      it = m_vItems.erase(it);
    } else {
      ++it;
    }
  }
  return int(removed.size());
}

CXPointer<CXStorepathStoreItem> CXStorepathStore::__FindStore(CISGuidBase account, CISGuidBase group, int info,
                                                              CISGuidBase path, CXKeyHash hash) {
  const bool pathOk = path.IsValidGuid() || path.IsWildcardGuid();
  // Key info -1 searches by path and hash alone, so both have to be concrete values and not
  // patterns.
  if (info == -1) {
    if (!path.IsValidGuid() || !IsRealHash(hash)) IS_ASSERT();
  } else if (info & kAccountBits) {
    if (!account.IsValidGuid() && !account.IsWildcardGuid()) IS_ASSERT();
    if ((info & EKeyInfo_GroupKey) && !group.IsValidGuid() && !group.IsWildcardGuid()) IS_ASSERT();
    if (!pathOk) IS_ASSERT();
  } else {
    if (!(info & EKeyInfo_GroupKey)) IS_ASSERT();
    if (!group.IsValidGuid() && !group.IsWildcardGuid()) IS_ASSERT();
    if (!pathOk) IS_ASSERT();
  }
  if (account.IsWildcardGuid() && group.IsWildcardGuid() && !IsRealHash(hash)) IS_ASSERT();
  if (CISRef::ms_xCrit.GetLockCount() == 0) IS_ASSERT();

  // Once an account or group is named, matches are expected to agree on one path, and a second
  // path is asserted. With both as wildcards, entries of different owners may differ.
  const bool specific = !account.IsWildcardGuid() || !group.IsWildcardGuid();
  CXPointer<CXStorepathStoreItem> result;
  for (const auto &p : m_vItems) {
    const CXStorepathStoreItem *e = p.get();
    if (info != -1) {
      if (info & kAccountBits) {
        if (!e->m_xAccount.MatchGuid(account)) continue;
        // The group bit has to be equal on both sides, so a search for an account's key does not
        // return the key of one of its shares, nor the other way round.
        const bool groupBit = (info & EKeyInfo_GroupKey) != 0;
        if (((e->m_eKeyInfo & EKeyInfo_GroupKey) != 0) != groupBit) continue;
        if (groupBit && !e->m_xGroup.MatchGuid(group)) continue;
      } else if (uint32_t(e->m_eKeyInfo) != uint32_t(info) || !e->m_xAccount.MatchGuid(account) ||
                 !e->m_xGroup.MatchGuid(group)) {
        // A share key alone belongs to one account and share like any other.
        continue;
      }
    }
    if (!e->m_xPath.MatchGuid(path)) continue;
    if (!e->m_xHash.MatchHash(hash)) continue;
    if (result && specific && result->m_xPath != e->m_xPath) IS_ASSERT();
    // The walk goes on after a match, so among several matches the entry added last wins.
    result = p;
  }
  return result;
}

CXPointer<CXStorepathStoreItem> CXStorepathStore::__NewItem(CISGuidBase account, CISGuidBase group, CISGuidBase path,
                                                            EKeyInfo info, CXKeyHash hash) {
  CISCrit lock(CISRef::ms_xCrit);
  CXPointer<CXStorepathStoreItem> item(new CXStorepathStoreItem(this, account, group, path, info, hash));
  m_vItems.push_back(item);
  return item;
}

CXPointer<CXStorepathStoreItem> CXStorepathStore::AddStore(CISGuidBase account, CISGuidBase group, CISGuidBase path,
                                                           EKeyInfo info, CXKeyHash hash) {
  if ((info & EKeyInfo_GroupKey) && !group.IsValidGuid()) IS_ASSERT();
  if (!account.IsValidGuid() || !IsRealHash(hash)) IS_ASSERT();
  if (info == EKeyInfo_None) IS_ASSERT();
  // Search and insertion share one lock; otherwise two threads could both miss the entry and add
  // it twice.
  CISCrit lock(CISRef::ms_xCrit);
  CXPointer<CXStorepathStoreItem> item = __FindStore(account, group, int(info), path, hash);
  if (!item) {
    // A wildcard is a search pattern and cannot be stored, so a new entry gets a Summarypath GUID,
    // the type the item's constructor checks for.
    const CISGuidBase newPath = path.IsWildcardGuid() ? CISGuidBase(EObjectType_Summarypath) : path;
    item = __NewItem(account, group, newPath, info, hash);
  }
  if (!item) IS_ASSERT();
  return item;
}

CXPointer<CXStorepathStoreItem> CXStorepathStore::AddStore(const CXAESKeyStoreItem *key) {
  if (key == nullptr) {
    IS_ASSERT();
    return CXPointer<CXStorepathStoreItem>();
  }
  // The wildcard path makes an existing entry of this key match whatever path it has.
  return AddStore(key->GetAccountGuid(), key->GetGroupGuid(), CISGuidBase(EObjectType_Wildcard), key->GetKeyInfo(),
                  key->GetKeyHash());
}

CXPointer<CXStorepathStoreItem> CXStorepathStore::GetStore__(const CXGroup *group) {
  if (group == nullptr) {
    IS_ASSERT();
    return CXPointer<CXStorepathStoreItem>();
  }
  const EKeyInfo info = CXEnums::GetKeyInfo(group);
  if (info == 0) IS_ASSERT();
  const CISGuidBase wild(EObjectType_Wildcard);
  CISCrit lock(CISRef::ms_xCrit);
  // The hash is the reserved value 2, not a real one, so account, group and key info have to
  // select the entry.
  CXPointer<CXStorepathStoreItem> item =
      __FindStore(group->GetAccountGuid(), group->GetGroupGuid(), int(info), wild, CXKeyHash(2));
  // If the share's key info has no group bit, the first search skips entries that have it; this
  // second one then looks for an entry with exactly EKeyInfo_GroupKey.
  if (!item)
    item = __FindStore(group->GetAccountGuid(), group->GetGroupGuid(), int(EKeyInfo_GroupKey), wild, CXKeyHash(2));
  if (!item) IS_ASSERT();
  return item;
}

bool CXStorepathStore::IsReachableByDevice(const CISGuidBase &device, CISGuidBase path, CXKeyHash hash) {
  if (m_pRoot == nullptr || !IsRealHash(hash)) return false;
  CXPointer<CXPC> pc = m_pRoot->GetPCPointer(device, EAuto_Find, false);
  if (!pc) return false;
  std::vector<CXPointer<CXStorepathStoreItem>> stores;
  {
    // Matches are copied under the lock and compared after it. The copied references keep the
    // entries alive, and an entry's fields do not change after construction.
    CISCrit lock(CISRef::ms_xCrit);
    for (const auto &p : m_vItems)
      if (p->m_xPath.MatchGuid(path) && p->m_xHash.MatchHash(hash)) stores.push_back(p);
  }
  if (stores.empty()) return false;
  std::vector<CXPointer<CXGPC>> memberships;
  m_pRoot->GetGPCArray(memberships, pc.get());
  for (const CXPointer<CXGPC> &m : memberships) {
    const CXGroup *g = m ? m->GetGroup() : nullptr;
    // Statuses 0 to 3 (up to EStatus_NotValid) are skipped; expired, suspended and active
    // memberships (4 to 6) count.
    if (g == nullptr || m->GetStatus() < EStatus_Expired) continue;
    for (const CXPointer<CXStorepathStoreItem> &s : stores) {
      if (!(g->GetAccountGuid() == s->GetAccount())) continue;
      // An entry without a valid group holds an account's key, so membership in any share of that
      // account is enough.
      if (!s->GetGroup().IsValidGuid() || g->GetGroupGuid() == s->GetGroup()) return true;
    }
  }
  return false;
}

CXPointer<CXStorepathStoreItem> CXStorepathStore::GetStoreForPath(CISGuidBase path, CXKeyHash hash) {
  if (!IsRealHash(hash) || !path.IsValidGuid()) IS_ASSERT();
  const CISGuidBase wild(EObjectType_Wildcard);
  CISCrit lock(CISRef::ms_xCrit);
  // Several entries may carry this path and hash; the one added last is returned, and none gives
  // an assertion and a null pointer.
  CXPointer<CXStorepathStoreItem> item = __FindStore(wild, wild, -1, path, hash);
  if (!item) IS_ASSERT();
  return item;
}
