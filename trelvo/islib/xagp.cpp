/*
 * Keeps a list of items that point to accounts, groups, PCs and GPCs and carry lock bits deciding
 * whether they stay. Setters find or append an item, change its bits and flag the list for
 * rebuilding; the account and group lookups run a pending rebuild first, search the list and may
 * then turn to the root context. The rebuild works out the Refered bits afresh, drops items left
 * without bits and sorts the rest. __GetValidArray turns the rebuilt list into blob items with
 * their sums. One critical section is shared by the lists, and methods call each other while
 * holding it, so it must stay recursive.
 */
#include "xagp.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "lbupper.h"
#include "misclib/tracer.h"
#include "xaccount.h"
#include "xagpblobitem.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xpc.h"
#include "xx.h"
#include "xx_tables.h"
#include "xxstandins.h"

CISCritObject &CXAGPItem::ms_xCrit = *new CISCritObject;  // outlives library threads at exit

namespace {

// Maps an object type to its kind number and item accessor, so that the __Find template can serve
// the four types with one loop.
template <class T>
struct ItemKind;
template <>
struct ItemKind<CXAccount> {
  static constexpr uint32_t kind = CXAGPItem::EKind_Account;
  static CXAccount *Of(const CXAGPItem &i) { return i.GetAccount(); }
};
template <>
struct ItemKind<CXGroup> {
  static constexpr uint32_t kind = CXAGPItem::EKind_Group;
  static CXGroup *Of(const CXAGPItem &i) { return i.GetGroup(); }
};
template <>
struct ItemKind<CXPC> {
  static constexpr uint32_t kind = CXAGPItem::EKind_PC;
  static CXPC *Of(const CXAGPItem &i) { return i.GetPC(); }
};
template <>
struct ItemKind<CXGPC> {
  static constexpr uint32_t kind = CXAGPItem::EKind_GPC;
  static CXGPC *Of(const CXAGPItem &i) { return i.GetGPC(); }
};

using xtable::CompareGuid;

bool NameEquals(const CLBText &a, const CLBText &b) { return __stricmp(xtable::Utf8Of(a), xtable::Utf8Of(b)) == 0; }

}  // namespace

// ---- items ----

CXAGPItem::CXAGPItem() { __Init(); }

CXAGPItem::~CXAGPItem() = default;

const char *CXAGPItem::GetObjectName() const { return "virtual const char *CXAGPItem::GetObjectName() const"; }

// The item has kind EKind_None and no bits. __compare_ST asserts on such a kind, so it should not
// end up in a list that gets sorted.
CXAGPItem *CXAGPItem::NEW_CXAGPItem() { return new CXAGPItem(); }

// Like the three overloads below, sets the kind and the one pointer that belongs to it; the other
// pointers stay empty and the lock bits stay 0 until a caller sets them.
CXAGPItem *CXAGPItem::NEW_CXAGPItem(CXAccount *account) {
  CXAGPItem *i = new CXAGPItem();
  i->m_dwKind = EKind_Account;
  i->m_pAccount = account;
  return i;
}

CXAGPItem *CXAGPItem::NEW_CXAGPItem(CXGroup *group) {
  CXAGPItem *i = new CXAGPItem();
  i->m_dwKind = EKind_Group;
  i->m_pGroup = group;
  return i;
}

CXAGPItem *CXAGPItem::NEW_CXAGPItem(CXGPC *member) {
  CXAGPItem *i = new CXAGPItem();
  i->m_dwKind = EKind_GPC;
  i->m_pGPC = member;
  return i;
}

CXAGPItem *CXAGPItem::NEW_CXAGPItem(CXPC *pc) {
  CXAGPItem *i = new CXAGPItem();
  i->m_dwKind = EKind_PC;
  i->m_pPC = pc;
  return i;
}

// The result tells callers whether a rebuild is due. With bits 6, resetting bit 4 leaves 2 and
// returns true; resetting it once more returns false.
bool CXAGPItem::SetResetBit(uint32_t bit, bool on) {
  const uint32_t was = m_dwLockType;
  m_dwLockType = on ? (was | bit) : (was & ~bit);
  return m_dwLockType != was;
}

bool CXAGPItem::CopyLockType(const CXAGPBlobItem &item) {
  const uint32_t copied = ELOCKTYPE_Locked | ELOCKTYPE_AutoLocked | ELOCKTYPE_LoggedIn;
  const uint32_t was = m_dwLockType;
  // Refered stays as it is here because __Reset derives it from this side's own list. With bits 3
  // and a blob item holding 8, the result is (3 & 1) | 8 = 9, so Locked is lost and LoggedIn
  // gained.
  m_dwLockType = (was & ELOCKTYPE_Refered) | (item.m_dwLockType & copied);
  return m_dwLockType != was;
}

// ---- the set ----

CXAGP::CXAGP(CXX *root) : m_pRoot(root) {}

CXAGP::~CXAGP() {
  m_vItems.clear();
  CXStandin_Destroyed("CXAGP");
}

const char *CXAGP::GetObjectName() const { return "virtual const char *CXAGP::GetObjectName() const"; }

CXAGP *CXAGP::NewObject(CXX *root) { return new CXAGP(root); }

// The root is a plain pointer that is dropped here, which is why the methods that use it test it
// for null first.
void CXAGP::ReleasedByCreator() {
  Clear();
  m_pRoot = nullptr;
}

void CXAGP::Clear() {
  // Declared outside the locked block so that the item references are released only after the lock
  // is gone; destructors that run then do not hold it.
  std::vector<CXPointer<CXAGPItem>> dropped;
  {
    CISCrit lock(CXAGPItem::ms_xCrit);
    dropped.swap(m_vItems);
    m_bRebuild = true;
  }
}

void CXAGP::Refresh() {
  CISCrit lock(CXAGPItem::ms_xCrit);
  if (m_bRebuild) __Reset();
}

// An index holds only until the next rebuild, which removes and reorders items. A caller walking
// by index has to expect false before the count it read earlier.
bool CXAGP::GetAGPItem(int index, CXPointer<CXAGPItem> &out) {
  CISCrit lock(CXAGPItem::ms_xCrit);
  if (index < 0 || size_t(index) >= m_vItems.size()) {
    out = nullptr;
    return false;
  }
  out = m_vItems[size_t(index)];
  return true;
}

// Runs no rebuild, so the count can include items that the next __Reset will drop.
int CXAGP::GetItemCount() {
  CISCrit lock(CXAGPItem::ms_xCrit);
  return int(m_vItems.size());
}

// Searches by kind and object address, not by GUID, so two objects with the same GUID would get
// separate items. A null object asserts and gives an empty pointer.
template <class T>
CXPointer<CXAGPItem> CXAGP::__Find(T *o, bool create) {
  if (o == nullptr) {
    IS_ASSERT();
    return CXPointer<CXAGPItem>();
  }
  CISCrit lock(CXAGPItem::ms_xCrit);
  for (const CXPointer<CXAGPItem> &i : m_vItems)
    if (i->GetKind() == ItemKind<T>::kind && ItemKind<T>::Of(*i) == o) return i;
  if (!create) return CXPointer<CXAGPItem>();
  // The appended item breaks the sort order and has no bits yet. Unless a bit is set on it or
  // __Reset marks it, the next rebuild removes it again.
  m_bRebuild = true;
  m_vItems.emplace_back(CXAGPItem::NEW_CXAGPItem(o));
  for (const CXPointer<CXAGPItem> &i : m_vItems)
    if (i->GetKind() == ItemKind<T>::kind && ItemKind<T>::Of(*i) == o) return i;
  IS_ASSERT();
  return CXPointer<CXAGPItem>();
}

// Holds the lock from the search to the bit change. True means that an item was found or made, not
// that the bit changed. Resetting a bit on an unlisted object also appends an item, which has no
// bits and goes at the next rebuild.
template <class T>
bool CXAGP::__SetBit(T *o, uint32_t bit, bool on) {
  CISCrit lock(CXAGPItem::ms_xCrit);
  CXPointer<CXAGPItem> item = __Find(o, true);
  if (!item) {
    IS_ASSERT();
    return false;
  }
  if (item->SetResetBit(bit, on)) m_bRebuild = true;
  return true;
}

// Used by __Reset, which already holds the lock. Null is passed over quietly, because a node may
// lack its share, owner or device, and a changed bit does not flag another rebuild.
template <class T>
void CXAGP::__Mark(T *o) {
  if (o == nullptr) return;
  CXPointer<CXAGPItem> item = __Find(o, true);
  if (item) item->SetResetBit(CXAGPItem::ELOCKTYPE_Refered, true);
}

bool CXAGP::SetLoggedIn(const CLBText &account, bool on) {
  CXPointer<CXAccount> a = m_pRoot ? m_pRoot->GetAccountPointer(account, EAuto_Find, true) : CXPointer<CXAccount>();
  if (a) return SetLoggedIn(a.get(), on);
  // An unknown account is a failure only when logging in; for logging out there is nothing to
  // reset, so the call succeeds.
  if (on) IS_ASSERT();
  return !on;
}

bool CXAGP::SetLoggedIn(const CISGuidBase account, bool on) {
  CXPointer<CXAccount> a = m_pRoot ? m_pRoot->GetAccountPointer(account, EAuto_Find, true) : CXPointer<CXAccount>();
  if (a) return SetLoggedIn(a.get(), on);
  if (on) IS_ASSERT();
  return !on;
}

// Only the bit goes here. Accounts held by nothing else, and the shares they brought in, leave at
// the next rebuild.
void CXAGP::ClearAllLoggedIn() {
  CISCrit lock(CXAGPItem::ms_xCrit);
  for (const CXPointer<CXAGPItem> &i : m_vItems)
    if (i->SetResetBit(CXAGPItem::ELOCKTYPE_LoggedIn, false)) m_bRebuild = true;
}

// ---- lookups ----

CXPointer<CXAccount> CXAGP::GetAccountPtr_(const CLBText &name, EAuto mode) {
  CISCrit lock(CXAGPItem::ms_xCrit);
  if (m_bRebuild) __Reset();
  // A listed account is returned whatever the mode; the mode matters only when the root is asked.
  // An account found there is not added to the list.
  for (const CXPointer<CXAGPItem> &i : m_vItems)
    if (i->GetKind() == CXAGPItem::EKind_Account && i->GetAccount() && NameEquals(i->GetAccount()->GetName(), name))
      return CXPointer<CXAccount>(i->GetAccount());
  return m_pRoot ? m_pRoot->GetAccountPointer(name, mode, true) : CXPointer<CXAccount>();
}

CXPointer<CXAccount> CXAGP::GetAccountPtr_(CISGuidBase guid, EAuto mode) {
  CISCrit lock(CXAGPItem::ms_xCrit);
  if (m_bRebuild) __Reset();
  for (const CXPointer<CXAGPItem> &i : m_vItems)
    if (i->GetKind() == CXAGPItem::EKind_Account && i->GetAccount() && i->GetAccount()->GetGuid() == guid)
      return CXPointer<CXAccount>(i->GetAccount());
  return m_pRoot ? m_pRoot->GetAccountPointer(guid, mode, true) : CXPointer<CXAccount>();
}

// The account is only looked up, so EAuto_Create applies to the group alone and an unknown account
// gives an empty pointer. The two overloads below work the same way.
CXPointer<CXGroup> CXAGP::GetGroupPtr_(const CLBText &account, const CLBText &name, EAuto mode) {
  CXPointer<CXAccount> a = GetAccountPtr_(account, EAuto_Find);
  return a ? GetGroupPtr_(a.get(), name, mode) : CXPointer<CXGroup>();
}

CXPointer<CXGroup> CXAGP::GetGroupPtr_(CISGuidBase account, const CLBText &name, EAuto mode) {
  CXPointer<CXAccount> a = GetAccountPtr_(account, EAuto_Find);
  return a ? GetGroupPtr_(a.get(), name, mode) : CXPointer<CXGroup>();
}

CXPointer<CXGroup> CXAGP::GetGroupPtr_(CISGuidBase account, CISGuidBase group, EAuto mode) {
  CXPointer<CXAccount> a = GetAccountPtr_(account, EAuto_Find);
  return a ? GetGroupPtr_(a.get(), group, mode) : CXPointer<CXGroup>();
}

CXPointer<CXGroup> CXAGP::GetGroupPtr_(CXAccount *account, const CLBText &name, EAuto mode) {
  CISCrit lock(CXAGPItem::ms_xCrit);
  if (m_bRebuild) __Reset();
  for (const CXPointer<CXAGPItem> &i : m_vItems) {
    const CXGroup *g = i->GetKind() == CXAGPItem::EKind_Group ? i->GetGroup() : nullptr;
    // Accounts are compared by address, so the caller must pass the root's own object and not an
    // equal copy.
    if (g && g->GetAccount() == account && NameEquals(g->GetName(), name)) return CXPointer<CXGroup>(i->GetGroup());
  }
  // Unlike the account lookup, a plain find ends here: a group that the root knows but this list
  // does not hold is reported as not found.
  if (mode != EAuto_Create || m_pRoot == nullptr) return CXPointer<CXGroup>();
  return m_pRoot->GetGroupPointer(CXPointer<CXAccount>(account), name, EAuto_Create, true);
}

CXPointer<CXGroup> CXAGP::GetGroupPtr_(CXAccount *account, CISGuidBase group, EAuto mode) {
  CISCrit lock(CXAGPItem::ms_xCrit);
  if (m_bRebuild) __Reset();
  for (const CXPointer<CXAGPItem> &i : m_vItems) {
    const CXGroup *g = i->GetKind() == CXAGPItem::EKind_Group ? i->GetGroup() : nullptr;
    if (g && g->GetAccount() == account && g->GetGroupGuid() == group) return CXPointer<CXGroup>(i->GetGroup());
  }
  if (mode != EAuto_Create || m_pRoot == nullptr) return CXPointer<CXGroup>();
  return m_pRoot->GetGroupPointer(CXPointer<CXAccount>(account), group, EAuto_Create, true);
}

CXPointer<CXPC> CXAGP::GetPCPtr_(CISGuidBase guid, EAuto mode) {
  CISCrit lock(CXAGPItem::ms_xCrit);
  if (m_pRoot == nullptr) return CXPointer<CXPC>();
  CXPointer<CXPC> pc = m_pRoot->GetPCPointer(guid, mode, true);
  // AutoLocked keeps the device listed through rebuilds. Step 2 of __Reset tests only Locked, so
  // this bit does not pull in the device's nodes.
  if (pc) SetAutoLocked(pc.get(), true);
  return pc;
}

CXPointer<CXGPC> CXAGP::GetGPCPtr_(CISGuidBase account, CISGuidBase group, CISGuidBase pc, EAuto mode) {
  CISCrit lock(CXAGPItem::ms_xCrit);
  CXPointer<CXAccount> a = GetAccountPtr_(account, EAuto_Find);
  if (!a) return CXPointer<CXGPC>();
  CXPointer<CXGroup> g = GetGroupPtr_(a.get(), group, EAuto_Find);
  if (!g) return CXPointer<CXGPC>();
  // This lookup auto-locks the device even if no node is found afterwards.
  CXPointer<CXPC> d = GetPCPtr_(pc, EAuto_Find);
  if (!d || m_pRoot == nullptr) return CXPointer<CXGPC>();
  return m_pRoot->GetGPCPointer(g.get(), d.get(), mode, true);
}

CXPointer<CXGPC> CXAGP::GetGPCPtr_(const CLBText &account, const CLBText &group, CXPC *pc, EAuto mode) {
  CXPointer<CXAccount> a = GetAccountPtr_(account, EAuto_Find);
  return a ? GetGPCPtr_(a.get(), group, pc, mode) : CXPointer<CXGPC>();
}

// Needs the sorted list: groups (kind 1) come before GPCs (kind 3), so the matching group is
// already remembered when the first node is reached. The rebuild above the loop restores that
// order.
CXPointer<CXGPC> CXAGP::GetGPCPtr_(CXAccount *account, const CLBText &group, CXPC *pc, EAuto mode) {
  if (account == nullptr) {
    IS_ASSERT();
    return CXPointer<CXGPC>();
  }
  CISCrit lock(CXAGPItem::ms_xCrit);
  if (m_bRebuild) __Reset();
  CXGroup *remembered = nullptr;
  for (const CXPointer<CXAGPItem> &i : m_vItems) {
    if (i->GetKind() == CXAGPItem::EKind_Group) {
      CXGroup *g = i->GetGroup();
      if (g && g->GetAccount() == account && NameEquals(g->GetName(), group)) {
        if (remembered != nullptr) IS_ASSERT();
        remembered = g;
      }
    } else if (i->GetKind() == CXAGPItem::EKind_GPC) {
      CXGPC *m = i->GetGPC();
      if (m == nullptr || m->GetPC() != pc || m->GetAccountGuid() != account->GetGuid()) continue;
      // With the group listed, the node must belong to that very object; otherwise the group name
      // stored with the node decides.
      if ((remembered == nullptr && NameEquals(m->GetGroupName(), group)) ||
          (remembered != nullptr && m->GetGroup() == remembered))
        return CXPointer<CXGPC>(m);
    }
  }
  // Creation needs the listed group. If only its name is known, the result is empty even with
  // EAuto_Create.
  if (mode == EAuto_Create && remembered != nullptr && m_pRoot != nullptr) {
    CXPointer<CXGPC> m = m_pRoot->GetGPCPointer(remembered, pc, EAuto_Create, true);
    if (!m) IS_ASSERT();
    return m;
  }
  return CXPointer<CXGPC>();
}

// ---- rebuild, order, valid array ----

void CXAGP::__Reset() {
  // Example: one Locked PC (2) with one node. Step 2 appends the node with 1, step 3 appends its
  // owner and share with 1 and raises the PC to 3, and the four items survive step 6.
  CISCrit lock(CXAGPItem::ms_xCrit);
  CISCrit again(CXAGPItem::ms_xCrit);
  // Steps may append items through __Mark, which can move the vector's storage, so the walk uses
  // indexes and holds its own reference to the item. The size is read once: with 3 items it visits
  // 2, 1, 0, and an item appended at 3 waits for the next step.
  auto walk = [this](auto step) {
    const size_t n = m_vItems.size();
    for (size_t k = n; k-- > 0;) {
      CXPointer<CXAGPItem> i = m_vItems[k];
      step(*i);
    }
  };
  // 1. Nothing is referred yet.
  walk([](CXAGPItem &i) { i.SetResetBit(CXAGPItem::ELOCKTYPE_Refered, false); });
  // 2. Nodes of locked devices.
  walk([this](CXAGPItem &i) {
    if (i.GetKind() != CXAGPItem::EKind_PC || !(i.GetLockType() & CXAGPItem::ELOCKTYPE_Locked) || !i.GetPC()) return;
    if (m_pRoot == nullptr) return;
    std::vector<CXPointer<CXGPC>> nodes;
    m_pRoot->GetGPCArray(nodes, i.GetPC());
    for (const CXPointer<CXGPC> &m : nodes) __Mark(m.get());
  });
  // AutoLocked and LoggedIn are left out: they keep their own item but do not make a node or share
  // pull in its relatives.
  static constexpr uint32_t held = CXAGPItem::ELOCKTYPE_Refered | CXAGPItem::ELOCKTYPE_Locked;
  // 3. Share, owner and device of every held node.
  walk([this](CXAGPItem &i) {
    if (i.GetKind() != CXAGPItem::EKind_GPC || !(i.GetLockType() & held) || !i.GetGPC()) return;
    CXPointer<CXGroup> g = i.GetGPC()->GetGroupPtr_();
    if (g) {
      CXPointer<CXAccount> owner = g->GetAccountPtr();
      __Mark(owner.get());
      __Mark(g.get());
    }
    CXPointer<CXPC> pc = i.GetGPC()->GetPCPtr();
    __Mark(pc.get());
  });
  // 4. Owner of every held share.
  walk([this](CXAGPItem &i) {
    if (i.GetKind() != CXAGPItem::EKind_Group || !(i.GetLockType() & held) || !i.GetGroup()) return;
    CXPointer<CXAccount> owner = i.GetGroup()->GetAccountPtr();
    __Mark(owner.get());
  });
  // 5. Shares (and their owners) of logged-in accounts; not their nodes.
  walk([this](CXAGPItem &i) {
    if (i.GetKind() != CXAGPItem::EKind_Account || !(i.GetLockType() & CXAGPItem::ELOCKTYPE_LoggedIn)) return;
    if (!i.GetAccount() || m_pRoot == nullptr) return;
    std::vector<CXPointer<CXGroup>> shares;
    m_pRoot->GetGroupArray(shares, i.GetAccount());
    for (const CXPointer<CXGroup> &g : shares) {
      __Mark(g.get());
      // Step 4 has already run, so the owners of shares marked here must be marked here too.
      CXPointer<CXAccount> owner = g->GetAccountPtr();
      __Mark(owner.get());
    }
  });
  // 6. Items without any bit leave.
  std::erase_if(m_vItems, [](const CXPointer<CXAGPItem> &i) { return i->GetLockType() == 0; });
  __Sort();
  // Cleared last, because items appended during the walks set the flag again through __Find.
  m_bRebuild = false;
}

// Sorts by kind first, then by GUIDs from the owner down, so a group precedes any node whatever
// their GUIDs, and the groups of one account lie together. GetGPCPtr_ depends on the kind order.
bool CXAGP::__compare_ST(const CXPointer<CXAGPItem> &a, const CXPointer<CXAGPItem> &b) {
  const uint32_t ka = a->GetKind(), kb = b->GetKind();
  if (ka >= CXAGPItem::EKind_None || kb >= CXAGPItem::EKind_None) {
    IS_ASSERT();
    return false;
  }
  if (ka != kb) return ka < kb;
  int c = 0;
  switch (ka) {
    case CXAGPItem::EKind_Account:
      if (!a->GetAccount() || !b->GetAccount()) return false;
      c = CompareGuid(a->GetAccount()->GetGuid(), b->GetAccount()->GetGuid());
      break;
    case CXAGPItem::EKind_Group:
      if (!a->GetGroup() || !b->GetGroup()) return false;
      c = CompareGuid(a->GetGroup()->GetAccountGuid(), b->GetGroup()->GetAccountGuid());
      if (c == 0) c = CompareGuid(a->GetGroup()->GetGroupGuid(), b->GetGroup()->GetGroupGuid());
      break;
    case CXAGPItem::EKind_PC:
      if (!a->GetPC() || !b->GetPC()) return false;
      c = CompareGuid(a->GetPC()->GetGuid(), b->GetPC()->GetGuid());
      break;
    // Only EKind_GPC can arrive here, since larger kinds returned above.
    default:
      if (!a->GetGPC() || !b->GetGPC()) return false;
      c = CompareGuid(a->GetGPC()->GetAccountGuid(), b->GetGPC()->GetAccountGuid());
      if (c == 0) c = CompareGuid(a->GetGPC()->GetGroupGuid(), b->GetGPC()->GetGroupGuid());
      if (c == 0) c = CompareGuid(a->GetGPC()->GetPCGuid(), b->GetGPC()->GetPCGuid());
      break;
  }
  return c < 0;
}

void CXAGP::__Sort() {
  CISCrit lock(CXAGPItem::ms_xCrit);
  if (m_vItems.size() >= 2) std::sort(m_vItems.begin(), m_vItems.end(), __compare_ST);
}

void CXAGP::__GetValidArray(std::vector<CXPointer<CXAGPBlobItem>> &out, CISGuidBase &guidSum, int32_t &sequenceSum) {
  guidSum.Clear();
  sequenceSum = 0;
  out.clear();
  {
    CISCrit lock(CXAGPItem::ms_xCrit);
    if (m_bRebuild) __Reset();
    out.reserve(m_vItems.size());
    for (const CXPointer<CXAGPItem> &i : m_vItems) out.emplace_back(new CXAGPBlobItem(*i));
  }
  // The sums read only the blob items in out, so the lock is no longer needed.
  __Sums(out, guidSum, sequenceSum);
}

void CXAGP::__Sums(const std::vector<CXPointer<CXAGPBlobItem>> &items, CISGuidBase &guidSum, int32_t &sequenceSum) {
  guidSum.Clear();
  // Added as unsigned so that overflow wraps instead of being undefined. Sequences 5 and -2 add up
  // as 5 + 4294967294, which wraps to 3.
  uint32_t sum = 0;
  for (const CXPointer<CXAGPBlobItem> &b : items) {
    sum += uint32_t(b->m_nSequence);
    for (const CISGuidBase *g : {&b->m_xAccount, &b->m_xGroup, &b->m_xPC})
      if (!g->IsEmpty()) guidSum = guidSum.AddGuid(*g);
  }
  sequenceSum = int32_t(sum);
}

// force reaches only the PC flush; the other three take no such choice.
void CXAGP::__Flush(bool force) {
  if (m_pRoot == nullptr) return;
  m_pRoot->FlushAllGPC();
  m_pRoot->FlushAllPC(force);
  m_pRoot->FlushAllAccountsAccountsCounters();
  m_pRoot->FlushAllGroups();
}

// The inline wrappers in the header call these templates from other source files, while the bodies
// exist only here; without these instantiations such callers would not link. __Mark needs none,
// being used only in this file.
template CXPointer<CXAGPItem> CXAGP::__Find(CXAccount *, bool);
template CXPointer<CXAGPItem> CXAGP::__Find(CXGroup *, bool);
template CXPointer<CXAGPItem> CXAGP::__Find(CXGPC *, bool);
template CXPointer<CXAGPItem> CXAGP::__Find(CXPC *, bool);
template bool CXAGP::__SetBit(CXAccount *, uint32_t, bool);
template bool CXAGP::__SetBit(CXGroup *, uint32_t, bool);
template bool CXAGP::__SetBit(CXGPC *, uint32_t, bool);
template bool CXAGP::__SetBit(CXPC *, uint32_t, bool);
