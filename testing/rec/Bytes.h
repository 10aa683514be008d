// Byte helpers for tests of command blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace mvktest {

using Bytes = std::vector<uint8_t>;

// A 12-byte command block: the given leading bytes, then zeros.
inline Bytes cdb12(std::initializer_list<uint8_t> head) {
  Bytes b(12, 0);
  std::copy_n(head.begin(), std::min<size_t>(head.size(), b.size()), b.begin());
  return b;
}

}  // namespace mvktest
