/*
 * Writes a list of hash entries in tagged message form, reads it back, and adds entries grouped by
 * storage path. The path is sent only when it differs from the previous entry's, so the reader
 * carries the last path forward. AddConditional keeps entries of one path together, which is what
 * makes that saving work.
 */
#include "issyncbuhashitem.h"

#include <algorithm>

#include "isblob.h"
#include "misclib/tracer.h"
#include "xx.h"

namespace {
// The smallest item in the message form: tag 2 with 16 bytes and tag 3.
constexpr int kSmallestItemBytes = 20;
// Bounds only the first reservation; a longer valid list still grows through push_back.
constexpr size_t kMaxReserve = 1000000;
}  // namespace

CISSyncBUHashItem::CISSyncBUHashItem(const CISSyncBUHashItem &o) { *this = o; }

CISSyncBUHashItem &CISSyncBUHashItem::operator=(const CISSyncBUHashItem &o) {
  if (this == &o) return *this;
  m_bFlag = o.m_bFlag;
  m_xHash = o.m_xHash;
  m_pStore = o.m_pStore;
  if (!CXStorepathStoreItem::IsKeyhashAndGuidValid(m_pStore.get())) IS_ASSERT();
  return *this;
}

bool CISSyncBUHashItem::BlobFromStruct(CXX *, CISBlob &blob, const std::vector<CISSyncBUHashItem> &list) {
  bool ok = blob.AddTagOnly(EBlobTag_CISSyncBUHashItem) && blob.AddTag(EBlobTag_Vector, (long long)list.size());
  const CXStorepathStoreItem *previous = nullptr;
  for (size_t i = 0; ok && i < list.size(); ++i) {
    const CISSyncBUHashItem &item = list[i];
    bool flag = item.m_bFlag;
    ok = blob.AddTag(EBlobTag_DataBaseNO, item.m_xHash) && blob.AddTag(EBlobTag_Field2, flag);
    // The i == 0 test matters when the first item has no store: previous starts as null too, and
    // the path would be skipped. Stores A, A, B send the path for items 0 and 2.
    if (ok && (i == 0 || item.m_pStore.get() != previous)) {
      ok = blob.AddTag(EBlobTag_Field3, CXStorepathStoreItem::GetStorepathGuid(item.m_pStore.get())) &&
           blob.AddTag(EBlobTag_Field5, CXStorepathStoreItem::GetKeyHash(item.m_pStore.get()));
    }
    previous = item.m_pStore.get();
  }
  ok = ok && blob.AddTagOnly(EBlobTag_CISEndStruct);
  if (!ok) IS_ASSERT();
  return ok;
}

bool CISSyncBUHashItem::StructFromBlob(CXX *root, std::vector<CISSyncBUHashItem> &list, CISBlob &blob) {
  list.clear();
  long long count = 0;
  if (blob.GetNextTag() != EBlobTag_CISSyncBUHashItem || blob.GetNextTag() != EBlobTag_Vector || !blob.GetData(count) ||
      count < 0) {
    IS_ASSERT();
    return false;
  }
  // The count comes from a peer: reserve no more than the blob can hold.
  const int left = std::max(blob.GetWriteLength() - blob.GetReadPosition(), 0);
  // With 200 bytes left and a count of 5000 this reserves 200 / 20 + 1 = 11 entries.
  list.reserve(std::min({size_t(count), size_t(left / kSmallestItemBytes + 1), kMaxReserve}));
  // Kept across the loop on purpose: a field missing from an item keeps the previous item's value,
  // which is how an omitted path is restored.
  CISSyncBUHashItem work;
  CISGuidBase storeGuid;
  long long read = 0;
  auto next = [&blob]() { return blob.IsEndOfBlob() ? EBlobTag_EOF : blob.PeekNextTag(); };
  for (; read < count; ++read) {
    if (blob.IsEndOfBlob() || next() == EBlobTag_CISEndStruct) break;
    if (next() == EBlobTag_DataBaseNO) {
      blob.GetNextTag();
      // Leaving here, as at the other breaks, keeps read below count, so the final test reports
      // failure.
      if (!blob.GetData(work.m_xHash)) break;
    }
    if (next() == EBlobTag_Field2) {
      blob.GetNextTag();
      if (!blob.GetData(work.m_bFlag)) break;
    }
    if (next() == EBlobTag_Field3) {
      blob.GetNextTag();
      if (!blob.GetData(storeGuid)) break;
    }
    if (next() == EBlobTag_Field5) {
      blob.GetNextTag();
      CXKeyHash keyHash;
      if (!blob.GetData(keyHash)) break;
      // The GUID must have been read before the key hash, as the lookup needs both. Without a root
      // or store the entry gets a null path and the list is still accepted.
      CXStorepathStore *store = root != nullptr ? root->GetStorepathStore() : nullptr;
      work.m_pStore = store != nullptr ? store->GetStoreForPath(storeGuid, keyHash) : CXPointer<CXStorepathStoreItem>();
    }
    list.push_back(work);
  }
  // On false the list may hold the entries read so far, so a caller has to check the result before
  // using it.
  return read == count && list.size() == size_t(count) && next() == EBlobTag_CISEndStruct &&
         blob.GetNextTag() == EBlobTag_CISEndStruct;
}

bool CISSyncBUHashItem::AddConditional(std::vector<CISSyncBUHashItem> &list, const CISHashAndSize &hash,
                                       CXStorepathStoreItem *store) {
  if (list.size() == list.capacity()) list.reserve(list.capacity() + 100);
  long last = -1;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].m_pStore.get() != store) continue;
    if (list[i].m_xHash == hash) return false;
    last = long(i);
  }
  CISSyncBUHashItem item;
  item.m_bFlag = true;
  item.m_xHash = hash;
  item.m_pStore = store;
  // For stores A, A, B and a new hash of A, last is 1 and the entry goes in at index 2, ahead of
  // B. A new path, or one already at the end, is appended.
  if (last >= 0 && size_t(last) + 1 < list.size()) {
    list.insert(list.begin() + last + 1, item);
  } else {
    list.push_back(item);
  }
  return true;
}
