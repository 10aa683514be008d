// Little- and big-endian fields of device data, read from and written to bytes.
#pragma once

#include <cstdint>

// Works byte by byte, so p needs no alignment, but the caller must ensure that all bytes of the
// field are there. The bytes 34 12 give 0x1234.
inline uint16_t loadLE16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t loadLE24(const uint8_t *p) { return p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16); }
// The top byte is cast before the shift: as a plain int, a byte of 0x80 or more would be shifted
// into the sign bit.
inline uint32_t loadLE32(const uint8_t *p) { return loadLE24(p) | (static_cast<uint32_t>(p[3]) << 24); }
inline uint16_t loadBE16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t loadBE32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (p[2] << 8) | p[3];
}

inline void storeLE16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Bits 24 to 31 of v are dropped: 0xAB123456 is stored as 56 34 12.
inline void storeLE24(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}
inline void storeLE32(uint8_t *p, uint32_t v) {
  storeLE24(p, v);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void storeBE16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void storeBE32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
