// One key of the key store (the parts the cipher object needs).
#pragma once
#include <cstdint>

#include "xaes.h"
#include "xenums.h"
#include "xref.h"

class CXAESKeyStoreItem : public CXRef {
 public:
  CXAESKeyStoreItem() = default;
  CXAESKeyStoreItem(const CXAESKey &key, uint32_t type) : m_xKey(key), m_dwType(type) {}
  ~CXAESKeyStoreItem() override;
  const char *GetObjectName() const override { return "CXAESKeyStoreItem"; }

  // The item holds a usable key: key-valid bit set and key not all zero.
  bool IsKeyValid() const { return (m_dwType & EKeyStoreType_Bit_KeyValid) != 0 && m_xKey.IsValid(); }
  static bool IsKeyValid(const CXAESKeyStoreItem *item) { return item != nullptr && item->IsKeyValid(); }
  const CXAESKey &GetKey() const { return m_xKey; }
  uint32_t GetType() const { return m_dwType; }

 private:
  CXAESKey m_xKey;
  uint32_t m_dwType = 0;
};
