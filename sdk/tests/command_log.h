// Questions about the emulated drive's command log.
#pragma once

#include "testing/emu/Emulator.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace mvktest {

// Positions in the log of the commands whose block starts with head.
inline std::vector<size_t> indexesOf(const mvkemu::Emulator& emu, std::initializer_list<uint8_t> head) {
  std::vector<size_t> at;
  for (size_t i = 0; i < emu.log().size(); ++i)
    if (std::equal(head.begin(), head.end(), emu.log()[i].cdb.begin())) at.push_back(i);
  return at;
}

// Each head was sent exactly once, in the order given.
inline bool sentOnceInOrder(const mvkemu::Emulator& emu, std::initializer_list<std::initializer_list<uint8_t>> heads) {
  size_t previous = 0;
  bool first = true;
  for (auto head : heads) {
    auto at = indexesOf(emu, head);
    if (at.size() != 1 || (!first && at[0] <= previous)) return false;
    previous = at[0];
    first = false;
  }
  return true;
}

}  // namespace mvktest
