// One archive file the client has to move: its content hash and the storage
// path it belongs to, and the list's message form.
#pragma once

#include <vector>

#include "ishashandsize.h"
#include "xpointer.h"
#include "xstorepathstore.h"

class CISBlob;
class CXX;

class CISSyncBUHashItem {
 public:
  CISSyncBUHashItem() = default;
  CISSyncBUHashItem(const CISSyncBUHashItem &o);
  CISSyncBUHashItem &operator=(const CISSyncBUHashItem &o);

  // 208, 205 (count), per item 2 (hash), 3 (flag) and, when the storage path
  // differs from the previous item's, 4 (its GUID) and 6 (its key hash); 207.
  static bool BlobFromStruct(CXX *root, CISBlob &blob, const std::vector<CISSyncBUHashItem> &list);
  static bool StructFromBlob(CXX *root, std::vector<CISSyncBUHashItem> &list, CISBlob &blob);
  // Adds an entry unless the storage path already lists the hash; entries of
  // one storage path stay next to each other.
  static bool AddConditional(std::vector<CISSyncBUHashItem> &list, const CISHashAndSize &hash,
                             CXStorepathStoreItem *store);

  bool m_bFlag = true;
  CISHashAndSize m_xHash;
  CXPointer<CXStorepathStoreItem> m_pStore;
};
