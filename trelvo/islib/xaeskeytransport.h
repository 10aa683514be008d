// The 144-byte record that tells the server about one key-store entry.
#pragma once
#include <cstdint>

#include "isguid.h"
#include "xaes.h"
#include "xenums.h"
#include "xkeyhash.h"

class CXAESKeyStoreItem;

class CXAESKeyTransport {
 public:
  enum : int { mc_nSize = 144 };

  CXAESKeyTransport();
  ~CXAESKeyTransport();
  CXAESKeyTransport(const CXAESKeyTransport &) = delete;
  CXAESKeyTransport &operator=(const CXAESKeyTransport &) = delete;

  void Clear();
  void SetKey(CISGuidBase account, CISGuidBase group, CISGuidBase path, EKeyStoreType type, CXAESKey key,
              CXKeyHash hash, EKeyInfo info);
  // False, with the record left as it was, for an item whose key the store has cleared since.
  bool SetKey(const CXAESKeyStoreItem *item);
  // The record's key hash, or 0 when its checksum does not match.
  CXKeyHash GetKey(CISGuidBase &account, CISGuidBase &group, CISGuidBase &path, EKeyStoreType &type, CXAESKey &key,
                   EKeyInfo &info) const;
  uint64_t __CalcCksum() const;

  unsigned char *GetData() { return m_aData; }
  const unsigned char *GetData() const { return m_aData; }

 private:
  unsigned char m_aData[mc_nSize];
};
