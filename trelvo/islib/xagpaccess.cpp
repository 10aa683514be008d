/*
 * Decides what a server connection may see or do, from the accounts it has proven and the device
 * it is bound to. Bind picks a proof set from the store by device GUID and key digest, so
 * connections with the same device and key share one; an unbound connection uses its own local
 * set. Prove and AddAccepted fill the set in use, and the later checks read it together with the
 * root context's tables. Shared sets are touched only under the store's mutex, which local sets do
 * not need.
 */
#include "xagpaccess.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "misclib/tracer.h"
#include "xaccount.h"
#include "xagp.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xpc.h"
#include "xx.h"

namespace {

// False (with an assertion) when there is no key to digest.
bool Digest(const unsigned char *key, int length, unsigned char out[32]) {
  unsigned int n = 32;
  if (key != nullptr && length > 0 && EVP_Digest(key, size_t(length), out, &n, EVP_sha256(), nullptr)) return true;
  // On failure the output is zeroed rather than left uninitialised, and Bind gives up the binding.
  std::memset(out, 0, 32);
  IS_ASSERT();
  return false;
}

bool Has(const std::vector<CISGuidBase> &v, const CISGuidBase &g) {
  return std::find(v.begin(), v.end(), g) != v.end();
}

// Relies on the order of the enum: EStatus_Expired itself and the values above it count as valid.
bool Valid(EStatus s) { return s >= EStatus_Expired; }

}  // namespace

// ---- store ----

std::shared_ptr<CXAGPProofSet> CXAGPProofStore::GetSet(const CISGuidBase &pc, const unsigned char digest[32]) {
  std::lock_guard<std::mutex> lock(m_xMutex);
  // A counter rather than a time; it only ranks the sets by their last use.
  ++m_uClock;
  std::shared_ptr<CXAGPProofSet> oldest;
  int count = 0;
  for (const std::shared_ptr<CXAGPProofSet> &s : m_vSets) {
    if (s->m_xPC != pc) continue;
    if (CRYPTO_memcmp(s->m_aDigest, digest, 32) == 0) {
      s->m_uLastUse = m_uClock;
      return s;
    }
    ++count;
    if (!oldest || s->m_uLastUse < oldest->m_uLastUse) oldest = s;
  }
  // Makes room by removing the device's least recently used set: of last uses 4, 9 and 6, the one
  // with 4 goes. Connections still holding that set keep it alive through their shared pointer,
  // but a later Bind gets a new one.
  if (count >= mc_nSetsPerDevice && oldest) m_vSets.erase(std::find(m_vSets.begin(), m_vSets.end(), oldest));
  auto set = std::make_shared<CXAGPProofSet>();
  set->m_xPC = pc;
  std::memcpy(set->m_aDigest, digest, 32);
  set->m_uLastUse = m_uClock;
  m_vSets.push_back(set);
  return set;
}

void CXAGPProofStore::DropAccepted(const CISGuidBase &pc, const CISGuidBase &account, const CISGuidBase &group) {
  std::lock_guard<std::mutex> lock(m_xMutex);
  // Goes through the device's sets under every key digest and removes repeated entries of the pair
  // as well.
  for (const std::shared_ptr<CXAGPProofSet> &s : m_vSets) {
    if (s->m_xPC != pc) continue;
    auto &v = s->m_vAccepted;
    v.erase(std::remove(v.begin(), v.end(), std::make_pair(account, group)), v.end());
  }
}

int CXAGPProofStore::GetSetCount(const CISGuidBase &pc) {
  std::lock_guard<std::mutex> lock(m_xMutex);
  return int(std::count_if(m_vSets.begin(), m_vSets.end(), [&](const auto &s) { return s->m_xPC == pc; }));
}

// ---- one connection ----

CXAGPProofStore *CXAGPAccess::__Store() {
  // The store lives in the root's working set, so without a root or a working set there is none
  // and callers must handle null.
  CXAGP *set = m_pRoot != nullptr ? m_pRoot->GetWorkingSet() : nullptr;
  return set != nullptr ? &set->GetProofStore() : nullptr;
}

void CXAGPAccess::Bind(const CISGuidBase &pc, const unsigned char *key, int length) {
  CXAGPProofStore *store = __Store();
  unsigned char digest[32];
  if (!Digest(key, length, digest)) {
    // Without a key the claimants of a device would share one set.
    Unbind();
    return;
  }
  // Proofs collected before binding are dropped and do not carry over into the shared set.
  m_xLocal = CXAGPProofSet();
  if (store == nullptr || !pc.IsValidGuid()) {
    IS_ASSERT();
    Unbind();
    return;
  }
  // May return a set filled by an earlier connection with the same device and key, whose proofs
  // then hold for this one too.
  m_pSet = store->GetSet(pc, digest);
  OPENSSL_cleanse(digest, sizeof digest);
  m_xPC = pc;
  m_bBound = true;
}

// Lets go of the shared set without emptying it, so a later Bind can find it in the store again.
// The local proofs are lost.
void CXAGPAccess::Unbind() {
  m_pSet.reset();
  m_xPC.Clear();
  m_bBound = false;
  m_xLocal = CXAGPProofSet();
}

void CXAGPAccess::Prove(const CISGuidBase &account) {
  if (!account.IsValidGuid()) return;
  CXAGPProofStore *store = __Store();
  // The lock owns nothing until a mutex is assigned, so for the local set this method runs
  // unlocked.
  std::unique_lock<std::mutex> lock;
  if (m_pSet && store) lock = std::unique_lock<std::mutex>(store->GetMutex());
  CXAGPProofSet &s = m_pSet ? *m_pSet : m_xLocal;
  if (Has(s.m_vAccounts, account)) return;
  // At the limit the entry added first makes way. Proving an account again returns above and does
  // not renew its place.
  if (int(s.m_vAccounts.size()) >= CXAGPProofStore::mc_nAccountsPerSet) s.m_vAccounts.erase(s.m_vAccounts.begin());
  s.m_vAccounts.push_back(account);
}

bool CXAGPAccess::IsProven(const CISGuidBase &account) {
  if (!account.IsValidGuid()) return false;
  CXAGPProofStore *store = __Store();
  std::unique_lock<std::mutex> lock;
  if (m_pSet && store) lock = std::unique_lock<std::mutex>(store->GetMutex());
  const CXAGPProofSet &s = m_pSet ? *m_pSet : m_xLocal;
  return Has(s.m_vAccounts, account);
}

void CXAGPAccess::AddAccepted(const CISGuidBase &account, const CISGuidBase &group) {
  CXAGPProofStore *store = __Store();
  std::unique_lock<std::mutex> lock;
  if (m_pSet && store) lock = std::unique_lock<std::mutex>(store->GetMutex());
  CXAGPProofSet &s = m_pSet ? *m_pSet : m_xLocal;
  if (int(s.m_vAccepted.size()) >= CXAGPProofStore::mc_nAcceptedPerSet) s.m_vAccepted.erase(s.m_vAccepted.begin());
  // Duplicates are kept on purpose of counting: UseAccepted removes one entry per call, so a pair
  // added twice can be used twice.
  s.m_vAccepted.emplace_back(account, group);
}

// An acceptance is used up by success. Search and removal share one lock, so two connections on
// the same set cannot both use one entry.
bool CXAGPAccess::UseAccepted(const CISGuidBase &account, const CISGuidBase &group) {
  CXAGPProofStore *store = __Store();
  std::unique_lock<std::mutex> lock;
  if (m_pSet && store) lock = std::unique_lock<std::mutex>(store->GetMutex());
  CXAGPProofSet &s = m_pSet ? *m_pSet : m_xLocal;
  auto it = std::find(s.m_vAccepted.begin(), s.m_vAccepted.end(), std::make_pair(account, group));
  if (it == s.m_vAccepted.end()) return false;
  s.m_vAccepted.erase(it);
  return true;
}

void CXAGPAccess::DropAccepted(const CISGuidBase &pc, const CISGuidBase &account, const CISGuidBase &group) {
  // Acceptances are only added while bound, so they are all in the store.
  if (CXAGPProofStore *store = __Store()) store->DropAccepted(pc, account, group);
}

// The checks look into memory only (no record is synchronised, so a refusal writes nothing): the
// bound device's nodes, shares and owners are loaded when the device is bound.
bool CXAGPAccess::IsMember(const CISGuidBase &account, const CISGuidBase &group) {
  // Follows the chain account, group, bound device, node; a missing link or a node status below
  // EStatus_Expired means no.
  if (!m_bBound || m_pRoot == nullptr || !account.IsValidGuid() || !group.IsValidGuid()) return false;
  CXPointer<CXAccount> owner = m_pRoot->GetAccountPointer(account, EAuto_Find, false);
  CXPointer<CXGroup> g = owner ? m_pRoot->GetGroupPointer(owner, group, EAuto_Find, false) : CXPointer<CXGroup>();
  if (!g) return false;
  CXPointer<CXPC> own = m_pRoot->GetPCPointer(m_xPC, EAuto_Find, false);
  if (!own) return false;
  CXPointer<CXGPC> m = m_pRoot->GetGPCPointer(g.get(), own.get(), EAuto_Find, false);
  return m && Valid(m->GetStatus());
}

bool CXAGPAccess::IsInScope(const CISGuidBase &account, const CISGuidBase &group, const CISGuidBase &pc) {
  // Invalid GUIDs mean "not given", and the combination selects the rule. For a proven account,
  // account and group alone pass; adding a device other than the bound one makes g && d true and
  // the answer false.
  const bool a = account.IsValidGuid(), g = group.IsValidGuid(), d = pc.IsValidGuid();
  if (!a && d) return m_bBound && pc == m_xPC;  // a device: only the bound one
  if (!a) return false;
  // A proven account and its shares; of their nodes only those of the bound device.
  if (IsProven(account)) return !(g && d) || (m_bBound && pc == m_xPC);
  if (g && d && pc != m_xPC) return false;  // another device's node of a share not proven
  if (!m_bBound || m_pRoot == nullptr) return false;
  CXPointer<CXPC> own = m_pRoot->GetPCPointer(m_xPC, EAuto_Find, false);
  if (!own) return false;
  if (!g) {
    // The owner of a share in which the bound device has a valid node.
    CISCrit lock(m_pRoot->GetTableCrit());
    // The scan of the whole table runs under the table lock and compares the device by address, so
    // own is fetched before it.
    for (const CXPointerX<CXGPC> &m : m_pRoot->GetGPCTable())
      if (m && m->GetPC() == own.get() && m->GetAccountGuid() == account && Valid(m->GetStatus())) return true;
    return false;
  }
  CXPointer<CXAccount> owner = m_pRoot->GetAccountPointer(account, EAuto_Find, false);
  CXPointer<CXGroup> share = owner ? m_pRoot->GetGroupPointer(owner, group, EAuto_Find, false) : CXPointer<CXGroup>();
  if (!share) return false;
  CXPointer<CXGPC> node = m_pRoot->GetGPCPointer(share.get(), own.get(), EAuto_Find, false);
  // The device's own node in any status (its client learns that it left); the share only through a valid one.
  return node && (d || Valid(node->GetStatus()));
}

bool CXAGPAccess::MayInvite(const CISGuidBase &account, const CISGuidBase &group) {
  bool ok = IsProven(account) && m_pRoot != nullptr;
  if (ok) {
    // Reached only for a proven account, so other callers cause no group lookup.
    CXPointer<CXGroup> g = m_pRoot->GetGroupPointer(account, group, EAuto_Find, true, true);
    ok = g && Valid(g->GetStatus());
  }
  // Written on success as well, so the flag reflects the latest MayInvite or MayAccept call.
  m_bRefused = !ok;
  return ok;
}

bool CXAGPAccess::MayAccept(const CISGuidBase &accepting) {
  // A device can accept only for itself, and only while the connection is bound to it.
  const bool ok = m_bBound && accepting == m_xPC;
  m_bRefused = !ok;
  return ok;
}
