/*
 * Holds one key and ties its lifetime to the store that made it. Type bits and list membership
 * change under the store lock, key bytes under m_xKeyLock, which is taken second. Once m_pStore is
 * null, the entry is a plain counted object.
 */
#include "xaeskeystoreitem.h"

#include <cstdint>

#include "misclib/tracer.h"
#include "xaeskeystore.h"
#include "xlog.h"

CXAESKeyStoreItem::CXAESKeyStoreItem() = default;

// The key-valid bit is set whatever the key holds, so IsKeyValid tests the bytes as well.
CXAESKeyStoreItem::CXAESKeyStoreItem(CXAESKeyStore *store, const CXAESKey &key, CXKeyHash hash, EKeyInfo info,
                                     const void *source)
    : m_pStore(store),
      m_xKey(key),
      m_dwType(EKeyStoreType_Bit_KeyValid),
      m_eKeyInfo(info),
      m_xHash(hash),
      m_pSource(source) {
  if (source == nullptr) {
    if (__CXLog::IsInteresting(EXLog_KeyCreated))
      __CXLog::Log(EXLog_KeyCreated, CLBText(), int(hash.GetShortValue()), __int64(intptr_t(this)));
    if (info == EKeyInfo_None) IS_ASSERT();
  }
}

// Without a store, type must already contain the key-valid bit, or GetValidKey refuses the key.
CXAESKeyStoreItem::CXAESKeyStoreItem(const CXAESKey &key, uint32_t type) : m_xKey(key), m_dwType(type) {}

CXAESKeyStoreItem::~CXAESKeyStoreItem() { m_xKey.Clear(); }

const char *CXAESKeyStoreItem::GetObjectName() const {
  return "virtual const char *CXAESKeyStoreItem::GetObjectName() const";
}

uint32_t CXAESKeyStoreItem::Release___() const {
  CXAESKeyStore *store = m_pStore.load();
  if (store == nullptr) return CXRef::Release___();
  // Locked before the count drops, so no search can pick the entry up between the drop and its
  // removal. With one holder plus the allocated list, 2 becomes 1, and the erase takes it to 0.
  CISCrit lock(store->m_xCrit);
  const uint32_t left = CXRef::Release___();
  // Left in the allocated list alone: the list erase drops the last reference
  // and comes back here (the lock is recursive).
  if (left == 1 && store->__RemoveUnused(this)) return 0;
  return left;
}

bool CXAESKeyStoreItem::IsKeyValid() const {
  if (!(m_dwType.load() & EKeyStoreType_Bit_KeyValid)) return false;
  std::lock_guard<std::mutex> key(m_xKeyLock);
  return m_xKey.IsValid();
}

bool CXAESKeyStoreItem::GetValidKey(CXAESKey &out) const {
  std::lock_guard<std::mutex> key(m_xKeyLock);
  if (!(m_dwType.load() & EKeyStoreType_Bit_KeyValid) || !m_xKey.IsValid()) return false;
  out = m_xKey;
  return true;
}

// Does not test validity; GetValidKey does, and leaves its target untouched on failure.
CXAESKey CXAESKeyStoreItem::GetKey() const {
  std::lock_guard<std::mutex> key(m_xKeyLock);
  return m_xKey;
}

bool CXAESKeyStoreItem::__Clear() {
  m_pSource = nullptr;
  std::lock_guard<std::mutex> key(m_xKeyLock);
  // fetch_and returns the old bits, so a repeated clear reports false and is not logged again.
  const bool wasValid =
      (m_dwType.fetch_and(~uint32_t(EKeyStoreType_Bit_KeyValid)) & EKeyStoreType_Bit_KeyValid) != 0 && m_xKey.IsValid();
  m_xKey.Clear();
  return wasValid;
}

void CXAESKeyStoreItem::ClearSpecificKey() {
  CXAESKeyStore *store = m_pStore.load();
  CISCrit lock(store != nullptr ? &store->m_xCrit : nullptr);
  const bool wasValid = __Clear();
  if (store != nullptr) store->__CountChange();
  if (wasValid && __CXLog::IsInteresting(EXLog_KeyCleared))
    __CXLog::Log(EXLog_KeyCleared, CLBText(), int(m_xHash.GetShortValue()), __int64(intptr_t(this)));
}

void CXAESKeyStoreItem::ClearAndReleaseKey() {
  ClearSpecificKey();
  // Works by GUIDs, not by entry, so others with the same GUIDs can leave the lookup too.
  if (CXAESKeyStore *store = m_pStore.load()) store->ReleaseKey(m_xDevice, m_xAccount, m_xGroup);
}

void CXAESKeyStoreItem::SetKeyTransferred() {
  CXAESKeyStore *store = m_pStore.load();
  // A key the store has let go (replaced by another) is sent no more: its mark stays as it is.
  if (store == nullptr) return;
  CISCrit lock(&store->m_xCrit);
  // Tested again under the lock because __Forget may have detached the entry meanwhile.
  if (m_pStore.load() == store) m_dwType |= EKeyStoreType_Bit_Transferred;
}

const CISGuidBase CXAESKeyStoreItem::GetApproximatedAccountGuid() const {
  CXAESKeyStore *store = m_pStore.load();
  if (store == nullptr) return CISGuidBase();
  return store->GetAccountGuidForKeyHashApproximated(m_xHash);
}
