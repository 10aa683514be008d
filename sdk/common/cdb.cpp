/*
 * Builds the 10-byte read and write commands, with start and count big-endian and the marker bytes
 * taken from the configuration.
 */
#include "sdk/common/cdb.h"

#include "sdk/common/mvk_config.h"

namespace mvk {

Cdb readWrite10(uint8_t opcode, uint32_t start, uint16_t count) {
  const Config& cfg = config();
  Cdb c{opcode};
  c.be32(2, start);
  c[6] = cfg.vendorMarker[0];
  c.be16(7, count);
  c[9] = cfg.vendorMarker[1];
  return c;
}

}  // namespace mvk
