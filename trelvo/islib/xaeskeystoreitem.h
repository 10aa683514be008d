// One key of the key store: the key, the three GUIDs it belongs to, its type
// and key-info bits and its key hash.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "isguid.h"
#include "xaes.h"
#include "xenums.h"
#include "xkeyhash.h"
#include "xref.h"

class CXAESKeyStore;

class CXAESKeyStoreItem : public CXRef {
 public:
  CXAESKeyStoreItem();
  // An entry of store; a null source means the entry does not stand for a text.
  CXAESKeyStoreItem(CXAESKeyStore *store, const CXAESKey &key, CXKeyHash hash, EKeyInfo info, const void *source);
  // A free-standing entry holding key with the given type bits (no store).
  CXAESKeyStoreItem(const CXAESKey &key, uint32_t type);
  ~CXAESKeyStoreItem() override;
  const char *GetObjectName() const override;

  // Drops one reference. An entry that is left in its store's allocated list
  // alone removes itself from there and is destroyed.
  uint32_t Release___() const;

  // Key-valid bit set and key not all zero.
  bool IsKeyValid() const;
  static bool IsKeyValid(const CXAESKeyStoreItem *item) { return item != nullptr && item->IsKeyValid(); }
  bool __TestBit(EKeyStoreType bit) const { return (m_dwType.load() & bit) != 0; }
  // Copies the key when it is valid, in one step with the check.
  bool GetValidKey(CXAESKey &out) const;

  void ClearSpecificKey();
  void ClearAndReleaseKey();
  // Marks the entry as sent to the server (under the store lock).
  void SetKeyTransferred();
  const CISGuidBase GetApproximatedAccountGuid() const;

  // A copy: the key may be cleared by another thread at any time.
  CXAESKey GetKey() const;
  uint32_t GetType() const { return m_dwType.load(); }
  EKeyInfo GetKeyInfo() const { return m_eKeyInfo; }
  CXKeyHash GetKeyHash() const { return m_xHash; }
  const CISGuidBase &GetDeviceGuid() const { return m_xDevice; }
  const CISGuidBase &GetAccountGuid() const { return m_xAccount; }
  const CISGuidBase &GetGroupGuid() const { return m_xGroup; }
  const void *GetSource() const { return m_pSource.load(); }
  CXAESKeyStore *GetStore() const { return m_pStore.load(); }

 private:
  friend class CXAESKeyStore;

  // Clears source, key-valid bit and key; tells whether the key was valid.
  // Called under the store lock.
  bool __Clear();

  std::atomic<CXAESKeyStore *> m_pStore{nullptr};
  // Guards the key bytes against readers that do not hold the store lock;
  // taken last, nothing is locked inside it.
  mutable std::mutex m_xKeyLock;
  CXAESKey m_xKey;
  CISGuidBase m_xDevice;
  CISGuidBase m_xAccount{EObjectType_Invalid};
  CISGuidBase m_xGroup{EObjectType_Invalid};
  // Changed under the store lock, read without it.
  std::atomic<uint32_t> m_dwType{0};
  EKeyInfo m_eKeyInfo = EKeyInfo_None;
  CXKeyHash m_xHash;
  std::atomic<const void *> m_pSource{nullptr};
};
