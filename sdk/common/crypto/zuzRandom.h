// The 32-bit ISAAC generator (256-word result and memory arrays).
#pragma once

#include <cstdint>
#include <span>

struct zuzRandctx {
  uint32_t randcnt;
  uint32_t randrsl[256];
  uint32_t randmem[256];
  uint32_t randa;
  uint32_t randb;
  uint32_t randc;
};

// One generation round.
void zuzIsaac(zuzRandctx* ctx);
// Initialisation; with flag set the results array is the seed.
void zuzRandinit(zuzRandctx* ctx, int flag);

class zuzRandomNumberGenerator {
 public:
  // Seeded with 256 bytes from the operating system's secure generator; the remaining 192
  // result words are zero.
  zuzRandomNumberGenerator();
  // Seeded with the given 256 result words.
  explicit zuzRandomNumberGenerator(std::span<const uint32_t, 256> seedWords);
  ~zuzRandomNumberGenerator();
  zuzRandomNumberGenerator(const zuzRandomNumberGenerator&) = delete;
  zuzRandomNumberGenerator& operator=(const zuzRandomNumberGenerator&) = delete;

  uint32_t GenerateWord();

 private:
  zuzRandctx m_ctx;
  unsigned char m_aucSeed[256];
};
