// The four target fields that head the transport, the command object and the device-function object.
#pragma once

#include <cstdint>

namespace mvk {

constexpr unsigned char kTargetSgIndex = 4;  // "/dev/sg%d" by number: the kind this build serves

struct Target {
  unsigned char type = 0;  // 1 drive letter, 2 handle, 3 HID path, 4 SCSI generic index; 0 none
  unsigned char subMode = 0;
  char devicePath[2048] = {};
  int index = -1;

  Target() = default;
  explicit Target(int sgIndex) : type(kTargetSgIndex), index(sgIndex) {}

  // Kinds 1 to 4 are accepted (0); any other value leaves the target unchanged (1).
  uint32_t setType(unsigned char kind) {
    if (kind < 1 || kind > 4) return 1;
    type = kind;
    return 0;
  }
  uint32_t setIndex(int sgIndex) {
    index = sgIndex;
    type = kTargetSgIndex;
    return 0;
  }
  bool isSgIndex() const { return type == kTargetSgIndex; }
};

}  // namespace mvk
