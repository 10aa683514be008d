// Little- and big-endian fields of stored and sent data, read from and written to bytes.
#pragma once

#include <cstdint>

// The n bytes at p (n at most 8), least significant first.
inline uint64_t IS_LoadLE(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
inline void IS_StoreLE(unsigned char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint16_t IS_LoadLE16(const unsigned char* p) { return static_cast<uint16_t>(IS_LoadLE(p, 2)); }
inline uint32_t IS_LoadLE32(const unsigned char* p) { return static_cast<uint32_t>(IS_LoadLE(p, 4)); }
inline uint64_t IS_LoadLE64(const unsigned char* p) { return IS_LoadLE(p, 8); }
inline void IS_StoreLE16(unsigned char* p, uint16_t v) { IS_StoreLE(p, v, 2); }
inline void IS_StoreLE32(unsigned char* p, uint32_t v) { IS_StoreLE(p, v, 4); }
inline void IS_StoreLE64(unsigned char* p, uint64_t v) { IS_StoreLE(p, v, 8); }

// The n bytes at p, most significant first. Reading more than 8 keeps the last 8.
inline uint64_t IS_LoadBE(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
inline void IS_StoreBE(unsigned char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
}
inline uint16_t IS_LoadBE16(const unsigned char* p) { return static_cast<uint16_t>(IS_LoadBE(p, 2)); }
inline uint64_t IS_LoadBE64(const unsigned char* p) { return IS_LoadBE(p, 8); }
inline void IS_StoreBE16(unsigned char* p, uint16_t v) { IS_StoreBE(p, v, 2); }
inline void IS_StoreBE32(unsigned char* p, uint32_t v) { IS_StoreBE(p, v, 4); }
inline void IS_StoreBE64(unsigned char* p, uint64_t v) { IS_StoreBE(p, v, 8); }
