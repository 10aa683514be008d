// 12-byte command blocks of the command layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "data/byte_order.h"

namespace mvk {

// Timeouts in seconds.
constexpr uint32_t kTimeoutStandard = 10;
constexpr uint32_t kTimeoutCdTransfer = 20;
constexpr uint32_t kTimeoutConfigure = 40;
constexpr uint32_t kTimeoutClear = 50;
constexpr uint32_t kTimeoutChip = 2;
constexpr uint32_t kTimeoutRecord = 3;

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kCdSectorSize = 2048;
constexpr uint32_t kInfoPageSize = 528;

struct Cdb {
  std::array<uint8_t, 12> b{};

  Cdb() = default;
  Cdb(std::initializer_list<uint8_t> head) {
    size_t i = 0;
    for (uint8_t v : head)
      if (i < b.size()) b[i++] = v;
  }
  // Grouped vendor form of this build: F7 <group> <code> (Linux), FF <code> <group> (Windows).
#ifdef MVK_SDK_WINDOWS
  static Cdb grouped(uint8_t group, uint8_t code) { return Cdb{0xFF, code, group}; }
#else
  static Cdb grouped(uint8_t group, uint8_t code) { return Cdb{0xF7, group, code}; }
#endif

  // The grouped form followed by the bytes from byte 3 on.
  static Cdb grouped(uint8_t group, uint8_t code, std::initializer_list<uint8_t> rest) {
    Cdb c = grouped(group, code);
    size_t i = 3;
    for (uint8_t v : rest)
      if (i < c.b.size()) c.b[i++] = v;
    return c;
  }

  uint8_t& operator[](size_t i) { return b[i]; }
  uint8_t operator[](size_t i) const { return b[i]; }
  const unsigned char* data() const { return b.data(); }

  Cdb& be16(size_t at, uint16_t v) {
    storeBE16(b.data() + at, v);
    return *this;
  }
  Cdb& be32(size_t at, uint32_t v) {
    storeBE32(b.data() + at, v);
    return *this;
  }
  Cdb& le16(size_t at, uint16_t v) {
    storeLE16(b.data() + at, v);
    return *this;
  }
  Cdb& le32(size_t at, uint32_t v) {
    storeLE32(b.data() + at, v);
    return *this;
  }
};

// READ(10) (0x28) or WRITE(10) (0x2A) with the vendor marker in bytes 6 and 9.
Cdb readWrite10(uint8_t opcode, uint32_t start, uint16_t count);

}  // namespace mvk
