// Storage-path entries of a root context: which storage path and key hash the
// files encrypted with a key are filed under.
#pragma once
#include <cstdint>
#include <vector>

#include "isguid.h"
#include "xenums.h"
#include "xkeyhash.h"
#include "xpointer.h"
#include "xref.h"

class CXX;
class CXAESKeyStoreItem;
class CXGroup;
class CXStorepathStore;

class CXStorepathStoreItem : public CXRef {
 public:
  CXStorepathStoreItem(CXStorepathStore *store, CISGuidBase account, CISGuidBase group, CISGuidBase path, EKeyInfo info,
                       CXKeyHash hash);
  const char *GetObjectName() const override;

  // Each also answers for a missing item (null), with an assertion.
  static CXKeyHash GetKeyHash(const CXStorepathStoreItem *item);
  static bool IsKeyhashAndGuidValid(const CXStorepathStoreItem *item);
  static bool IsAccountGuidOk(const CXStorepathStoreItem *item);
  static CISGuidBase GetStorepathGuid(const CXStorepathStoreItem *item);
  CXKeyHash GetKeyHash() const { return GetKeyHash(this); }
  bool IsKeyhashAndGuidValid() const { return IsKeyhashAndGuidValid(this); }
  bool IsAccountGuidOk() const { return IsAccountGuidOk(this); }
  CISGuidBase GetStorepathGuid() const { return GetStorepathGuid(this); }
  // The account; with approx, an entry without one takes the account of a
  // matching entry.
  CISGuidBase GetAccountGuid_(bool approx) const;

  const CISGuidBase &GetAccount() const { return m_xAccount; }
  const CISGuidBase &GetGroup() const { return m_xGroup; }
  const CISGuidBase &GetPath() const { return m_xPath; }
  EKeyInfo GetKeyInfo() const { return m_eKeyInfo; }
  CXKeyHash GetHash() const { return m_xHash; }

 private:
  friend class CXStorepathStore;

  CXStorepathStore *m_pStore;
  CISGuidBase m_xAccount;
  CISGuidBase m_xGroup;
  CISGuidBase m_xPath;
  CXKeyHash m_xHash;
  EKeyInfo m_eKeyInfo;
};

class CXStorepathStore : public CXRef {
 public:
  explicit CXStorepathStore(CXX *root);
  ~CXStorepathStore() override;
  const char *GetObjectName() const override;
  static CXPointer<CXStorepathStore> NewObject(CXX *root);

  CXPointer<CXStorepathStoreItem> AddStore(const CXAESKeyStoreItem *item);
  CXPointer<CXStorepathStoreItem> AddStore(CISGuidBase account, CISGuidBase group, CISGuidBase path, EKeyInfo info,
                                           CXKeyHash hash);
  // The entry of a share's key; never adds one.
  CXPointer<CXStorepathStoreItem> GetStore__(const CXGroup *group);
  CXPointer<CXStorepathStoreItem> GetStoreForPath(CISGuidBase path, CXKeyHash hash);
  // Whether the device has a valid membership in a share filed under this storage path and key hash: the share
  // itself, or a share of the account whose key it is. Several shares may carry one key hash (a share cloned
  // under its source's key), so every entry with it is looked at.
  bool IsReachableByDevice(const CISGuidBase &device, CISGuidBase path, CXKeyHash hash);
  int GetCount();
  // Removes every entry of the account (the fresh account GUID of a
  // one-operation key); the number removed.
  int RemoveStores(CISGuidBase account);
  CXX *GetRoot() const { return m_pRoot; }

  // The last entry matching the patterns; info -1 matches every key info.
  // The caller holds CISRef::ms_xCrit.
  CXPointer<CXStorepathStoreItem> __FindStore(CISGuidBase account, CISGuidBase group, int info, CISGuidBase path,
                                              CXKeyHash hash);

 private:
  CXPointer<CXStorepathStoreItem> __NewItem(CISGuidBase account, CISGuidBase group, CISGuidBase path, EKeyInfo info,
                                            CXKeyHash hash);

  CXX *m_pRoot;
  std::vector<CXPointer<CXStorepathStoreItem> > m_vItems;
};
