// GUIDs and keys made from a seed, for the key and store tests.
#pragma once

#include <cstring>

#include "crypto_test_util.h"
#include "isguid.h"
#include "xaes.h"

namespace keytest {

inline CISGuidBase Guid(unsigned seed) {
  CISGuidBase g;
  const cryptotest::Bytes b = cryptotest::Pseudo(16, seed);
  std::memcpy(g.GetBytes(), b.data(), 16);
  return g;
}

inline CXAESKey Key(unsigned seed) {
  CXAESKey k;
  const cryptotest::Bytes b = cryptotest::Pseudo(32, seed);
  k.SetKey_RawDirect(b.data(), 32);
  return k;
}

}  // namespace keytest
