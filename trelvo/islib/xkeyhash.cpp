/*
 * Matches a stored key hash against a pattern: wildcard and no-key patterns accept any hash,
 * others need equality.
 */
#include "xkeyhash.h"

#include "misclib/tracer.h"

bool CXKeyHash::MatchHash(const CXKeyHash &pattern) const {
  if (m_i64Value >= eNoKey && m_i64Value <= eComputeFromKey) IS_ASSERT();  // a stored key hash is never reserved
  if (pattern.m_i64Value == eWildcard) return true;
  if (pattern.m_i64Value == eNoKey) {
    IS_ASSERT();
    return true;
  }
  return m_i64Value == pattern.m_i64Value;
}
