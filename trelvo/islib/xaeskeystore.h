// The AES keys of one root context: account and share keys with their list
// keys, keys received from devices, and keys made from texts.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "iscrit.h"
#include "isguid.h"
#include "xaeskeystoreitem.h"
#include "xpointer.h"

class CXX;
class CXGroup;

class CXAESKeyStore {
 public:
  explicit CXAESKeyStore(CXX *owner);
  ~CXAESKeyStore();
  CXAESKeyStore(const CXAESKeyStore &) = delete;
  CXAESKeyStore &operator=(const CXAESKeyStore &) = delete;

  void ReleaseAllocatedResources();
  static void ReleaseAllocatedResources_ST() {}

  CXPointer<CXAESKeyStoreItem> AddKey_(CISGuidBase device, CISGuidBase account, CISGuidBase group, EKeyStoreType type,
                                       EKeyInfo info, const CXAESKey &key, CXKeyHash hash);
  CXPointer<CXAESKeyStoreItem> FindKey_(CISGuidBase account, CISGuidBase group, EKeyInfo info, bool list);
  // The key of a share: its own with the share-key bit, else its account's.
  CXPointer<CXAESKeyStoreItem> FindKey_(const CXGroup *group, bool list);
  CXPointer<CXAESKeyStoreItem> FindKey_(CISGuidBase device, CISGuidBase account, CISGuidBase group, EKeyStoreType type,
                                        EKeyInfo info, CXKeyHash hash);
  CXPointer<CXAESKeyStoreItem> GetKeyForAccount_(CISGuidBase account, CXKeyHash hash);
  CXPointer<CXAESKeyStoreItem> GetKeyForAccountList_(CISGuidBase account, CXKeyHash hash);
  // No caller; as the search stands they can only give null, so they do.
  CXPointer<CXAESKeyStoreItem> GetKeyForGroupShare_(CISGuidBase account, CISGuidBase group, CXKeyHash hash);
  CXPointer<CXAESKeyStoreItem> GetKeyForGroupShareList_(CISGuidBase account, CISGuidBase group, CXKeyHash hash);

  CXPointer<CXAESKeyStoreItem> GetKey_String(const char *text, bool shared);
  CXPointer<CXAESKeyStoreItem> GetKey_Raw(const void *data, int length);
  CXPointer<CXAESKeyStoreItem> GetKey_Key(const CXAESKey &key, EKeyInfo info);

  void ReleaseKey(CISGuidBase device, CISGuidBase account, CISGuidBase group);
  void ClearKey(CISGuidBase device, CISGuidBase account, CISGuidBase group);
  void ClearAllKeys();

  void GetKeyStoreTransferArray(std::vector<CXPointer<CXAESKeyStoreItem>> &out);
  void ClearAllKeyTransferredFlags();

  const CISGuidBase GetAccountGuidForKeyHashApproximated(CXKeyHash hash);

  uint32_t GetChangeCounter() const { return m_dwChangeCounter.load(); }
  CISCritObject &Crit() { return m_xCrit; }
  CXX *GetOwner() const { return m_pOwner; }
  // Entries made by this store that are still alive.
  int GetAllocatedCount();
  int GetLookupCount();

 private:
  friend class CXAESKeyStoreItem;

  CXPointer<CXAESKeyStoreItem> __FindKey(CISGuidBase device, CISGuidBase account, CISGuidBase group, EKeyStoreType type,
                                         EKeyInfo info, CXKeyHash hash);
  CXPointer<CXAESKeyStoreItem> __AddKey(CISGuidBase device, CISGuidBase account, CISGuidBase group, EKeyStoreType type,
                                        EKeyInfo info, const CXAESKey &key, CXKeyHash hash);
  void __ClrRelease(CISGuidBase device, CISGuidBase account, CISGuidBase group,
                    std::vector<CXPointer<CXAESKeyStoreItem>> &list, bool clear, bool remove);
  CXPointer<CXAESKeyStoreItem> __GetKeyForAccShare(const CISGuidBase account, const CISGuidBase *group,
                                                   const CXKeyHash hash, bool list);
  CXPointer<CXAESKeyStoreItem> __GetKey(const void *data, int length, bool shared, bool repeat);
  // Removes an entry that only the allocated list still holds; under the lock.
  // Takes an entry out of the lookup and allocation lists (its holders keep it).
  void __Forget(const CXAESKeyStoreItem *item);
  bool __RemoveUnused(const CXAESKeyStoreItem *item);
  void __CountChange() { ++m_dwChangeCounter; }

  CXX *m_pOwner;
  CISCritObject m_xCrit;
  std::vector<CXPointer<CXAESKeyStoreItem>> m_vAllocated;
  std::vector<CXPointer<CXAESKeyStoreItem>> m_vLookup;
  std::atomic<uint32_t> m_dwChangeCounter{0};
};
