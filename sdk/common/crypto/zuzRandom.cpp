/*
 * Implements the ISAAC generator: a seed placed in randrsl is spread over randmem, and rounds then
 * turn randmem into batches of 256 result words. randcnt counts the results not yet handed out,
 * and GenerateWord takes them from the end of the array. The constructors must fill randrsl before
 * zuzRandinit, which runs the first round itself. Nothing locks the context, so threads sharing a
 * generator need their own locking.
 */
#include "sdk/common/crypto/zuzRandom.h"

#include "sdk/common/crypto/secure_random.h"

#include <cstring>
#include <mbedtls/platform_util.h>

namespace {

constexpr uint32_t kSize = 256;
constexpr uint32_t kSizeLog = 8;

// Bits 2 to 9 of x select the word: 0x404 gives index 1.
inline uint32_t ind(const uint32_t* mm, uint32_t x) { return mm[(x >> 2) & (kSize - 1)]; }

inline void mix(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f, uint32_t& g,
                uint32_t& h) {
  a ^= b << 11;
  d += a;
  b += c;
  b ^= c >> 2;
  e += b;
  c += d;
  c ^= d << 8;
  f += c;
  d += e;
  d ^= e >> 16;
  g += d;
  e += f;
  e ^= f << 10;
  h += e;
  f += g;
  f ^= g >> 4;
  a += f;
  g += h;
  g ^= h << 8;
  b += g;
  h += a;
  h ^= a >> 9;
  c += h;
  a += b;
}

}  // namespace

void zuzIsaac(zuzRandctx* ctx) {
  uint32_t* mm = ctx->randmem;
  uint32_t* r = ctx->randrsl;
  uint32_t a = ctx->randa;
  // The counter grows before use, so the first round adds 1.
  uint32_t b = ctx->randb + (++ctx->randc);
  auto step = [&](uint32_t mixed, uint32_t i, uint32_t i2) {
    // The old word is kept because b needs it after mm[i] is overwritten.
    uint32_t x = mm[i];
    a = mixed + mm[i2];
    uint32_t y = ind(mm, x) + a + b;
    mm[i] = y;
    b = ind(mm, y >> kSizeLog) + x;
    r[i] = b;
  };
  for (uint32_t half = 0; half < 2; ++half) {
    uint32_t base = half * (kSize / 2);
    // The partner word lies 128 places away; the second half therefore reads words the first half
    // has just replaced.
    uint32_t other = (1 - half) * (kSize / 2);
    for (uint32_t j = 0; j < kSize / 2; j += 4) {
      // The shifted value is computed from the a left by the previous step, so the four calls must
      // stay in this order.
      step(a ^ (a << 13), base + j, other + j);
      step(a ^ (a >> 6), base + j + 1, other + j + 1);
      step(a ^ (a << 2), base + j + 2, other + j + 2);
      step(a ^ (a >> 16), base + j + 3, other + j + 3);
    }
  }
  ctx->randb = b;
  ctx->randa = a;
}

void zuzRandinit(zuzRandctx* ctx, int flag) {
  ctx->randa = ctx->randb = ctx->randc = 0;
  uint32_t* m = ctx->randmem;
  uint32_t* r = ctx->randrsl;
  uint32_t v[8];
  for (auto& x : v) x = 0x9e3779b9;  // the golden ratio
  auto mixAll = [&] { mix(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]); };
  for (int i = 0; i < 4; ++i) mixAll();
  auto pass = [&](const uint32_t* src) {
    for (uint32_t i = 0; i < kSize; i += 8) {
      if (src)
        for (int k = 0; k < 8; ++k) v[k] += src[i + k];
      mixAll();
      for (int k = 0; k < 8; ++k) m[i + k] = v[k];
    }
  };
  if (flag) {
    pass(r);
    // The second pass feeds the memory back in, so that late seed words also affect the early
    // memory words.
    pass(m);
  } else {
    pass(nullptr);
  }
  zuzIsaac(ctx);
  ctx->randcnt = kSize;
}

zuzRandomNumberGenerator::zuzRandomNumberGenerator() {
  std::memset(&m_ctx, 0, sizeof m_ctx);
  mvk::secureRandom(m_aucSeed, sizeof m_aucSeed);
  std::memcpy(m_ctx.randrsl, m_aucSeed, sizeof m_aucSeed);
  mbedtls_platform_zeroize(m_aucSeed, sizeof m_aucSeed);
  zuzRandinit(&m_ctx, 1);
}

zuzRandomNumberGenerator::zuzRandomNumberGenerator(std::span<const uint32_t, 256> seedWords) : m_aucSeed{} {
  std::memset(&m_ctx, 0, sizeof m_ctx);
  std::memcpy(m_ctx.randrsl, seedWords.data(), sizeof m_ctx.randrsl);
  zuzRandinit(&m_ctx, 1);
}

zuzRandomNumberGenerator::~zuzRandomNumberGenerator() { mbedtls_platform_zeroize(&m_ctx, sizeof m_ctx); }

uint32_t zuzRandomNumberGenerator::GenerateWord() {
  if (m_ctx.randcnt == 0) {
    zuzIsaac(&m_ctx);
    // Word 255 is returned at once, which leaves 255 unread.
    m_ctx.randcnt = kSize - 1;
    return m_ctx.randrsl[kSize - 1];
  }
  return m_ctx.randrsl[--m_ctx.randcnt];
}
