// 64-bit key identifier with the reserved no-key and wildcard values.
#pragma once
#include <cstdint>

#include "wintypes.h"

class CXKeyHash {
 public:
  enum : int64_t { eBroken = 0, eNoKey = 1, eWildcard = 2, eComputeFromKey = 3 };

  CXKeyHash() : m_i64Value(eNoKey) {}
  CXKeyHash(__int64 value) : m_i64Value(value) {}

  bool MatchHash(const CXKeyHash &pattern) const;
  __int64 GetValue() const { return m_i64Value; }
  // 0 to 3 stand for no key; every other value, negative ones too, identifies a key.
  bool IsReserved() const { return m_i64Value >= eBroken && m_i64Value <= eComputeFromKey; }
  uint32_t GetShortValue() const { return static_cast<uint32_t>(static_cast<uint64_t>(m_i64Value)); }
  bool operator==(const CXKeyHash &o) const { return m_i64Value == o.m_i64Value; }
  bool operator!=(const CXKeyHash &o) const { return m_i64Value != o.m_i64Value; }

 private:
  __int64 m_i64Value;
};
