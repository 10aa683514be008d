/*
 * Encrypts and decrypts buffers in place with XTS-AES-128, where the sector number selects the
 * tweak. CISAes stretches key material to 32 bytes and loads it into one xts_ctx per direction; a
 * key must be set before the first sector call. Sector checks the arguments and tries OpenSSL's
 * XTS, and otherwise OwnSector wraps ECB calls in two XOR passes with the same tweaks. Cipher
 * contexts are built on first use and then kept, so even a sector call changes its xts_ctx.
 * Results are 0 for success, 1 for refused arguments and 2 for a cipher failure, and CISAes also
 * records failures in m_cError.
 */
#include "isaes.h"

#include "misclib/byteorder.h"
#include "isevp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// OpenSSL processes at most 2^20 blocks per XTS data unit.
constexpr long long kOpenSslMaxUnit = 16LL * (1LL << 20);

bool Ecb(EVP_CIPHER_CTX *ctx, unsigned char *buf, long long length) { return IS_CipherRun(ctx, buf, buf, length); }

// A 128-bit tweak as two halves, lo being bytes 0 to 7 of the block. The halves are loaded and
// XORed with memcpy, so the arithmetic expects a little-endian host.
struct Tweak {
  uint64_t lo, hi;
  // Multiplies by x in the XTS field. The bit pushed out at the top comes back as 0x87: hi =
  // 0x8000000000000000 with lo = 0 becomes hi = 0, lo = 0x87. The carry is taken first and hi is
  // computed before lo, because both need the old values; 0 - carry is an all-ones or all-zero
  // mask, which avoids a branch.
  void Double() {
    const uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (0x87 & (0 - carry));
  }
  void XorInto(unsigned char *block) const {
    uint64_t w[2];
    std::memcpy(w, block, 16);
    w[0] ^= lo;
    w[1] ^= hi;
    std::memcpy(block, w, 16);
  }
};

// Reduction of the byte shifted out by a multiplication with x^8.
struct ByteReduction {
  // Entry c is the carry-less product of c and 0x87. Entry 3 is 0x87 ^ 0x10E = 0x189, and entry
  // 0x80 is 0x4380, so a byte would be too narrow.
  uint16_t v[256];
  constexpr ByteReduction() : v{} {
    for (unsigned c = 0; c < 256; ++c) {
      unsigned r = 0;
      for (unsigned bit = 0; bit < 8; ++bit)
        if (c & (1u << bit)) r ^= 0x87u << bit;
      v[c] = static_cast<uint16_t>(r);
    }
  }
};
constexpr ByteReduction kReduce8;

// Eight is tied to the byte shift: chain k starts at T*x^k and steps by x^8, so the chains
// together yield every tweak once and in order. Another count would need another shift and another
// reduction.
constexpr int kChains = 8;

#if defined(__SSE2__)
#if defined(__x86_64__)
// The same passes two tweaks per register where the processor has AVX2.
__attribute__((target("avx2"))) inline __m256i TimesX8(__m256i v) {
  // Shifts by bytes work within each 128-bit lane, so every lane is one tweak. This leaves just
  // the byte that the shift by one is about to lose, moved down to position 0.
  const __m256i top = _mm256_srli_si256(v, 15);
  // The shifts by 0, 1, 2 and 7 multiply that byte by 0x87 without carries, giving the same value
  // as kReduce8 without a look-up per lane. The result has at most 15 bits, so nothing crosses a
  // 64-bit border.
  const __m256i red = _mm256_xor_si256(_mm256_xor_si256(top, _mm256_slli_epi64(top, 1)),
                                       _mm256_xor_si256(_mm256_slli_epi64(top, 2), _mm256_slli_epi64(top, 7)));
  return _mm256_xor_si256(_mm256_slli_si256(v, 1), red);
}

// Must return the same tweak and fill out in the same way as the SSE2 loop. Call it only where the
// processor has AVX2.
__attribute__((target("avx2"))) Tweak FirstTweakPassAvx2(unsigned char *buf, __m128i *out, long long count, Tweak t) {
  alignas(32) uint64_t w[2 * kChains];
  for (int k = 0; k < kChains; ++k) {
    w[2 * k] = t.lo;
    w[2 * k + 1] = t.hi;
    t.Double();
  }
  __m256i c[kChains / 2];
  // Register k holds chains 2k and 2k + 1, so storing the registers in order keeps the tweaks in
  // block order.
  for (int k = 0; k < kChains / 2; ++k) c[k] = _mm256_load_si256(reinterpret_cast<const __m256i *>(w + 4 * k));
  long long i = 0;
  for (; i + kChains <= count; i += kChains, buf += 16 * kChains, out += kChains) {
    for (int k = 0; k < kChains / 2; ++k) {
      __m256i *p = reinterpret_cast<__m256i *>(buf + 32 * k);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * k), c[k]);
      _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), c[k]));
      c[k] = TimesX8(c[k]);
    }
  }
  // The chains now hold the next eight tweaks. The first r of them serve the remaining blocks and
  // number r is the one to return. With count = 19 two rounds cover 16 blocks, r is 3 and the
  // result is T*x^19. As r is at most 7, the index stays inside w.
  for (int k = 0; k < kChains / 2; ++k) _mm256_store_si256(reinterpret_cast<__m256i *>(w + 4 * k), c[k]);
  const int r = static_cast<int>(count - i);
  for (int k = 0; k < r; ++k) {
    const Tweak tk{w[2 * k], w[2 * k + 1]};
    out[k] = _mm_set_epi64x(static_cast<long long>(tk.hi), static_cast<long long>(tk.lo));
    tk.XorInto(buf + 16 * k);
  }
  const Tweak next{w[2 * r], w[2 * r + 1]};
  OPENSSL_cleanse(w, sizeof w);
  return next;
}

__attribute__((target("avx2"))) void SecondTweakPassAvx2(unsigned char *buf, const __m128i *tweaks, long long count) {
  long long i = 0;
  for (; i + 2 <= count; i += 2, buf += 32) {
    __m256i *p = reinterpret_cast<__m256i *>(buf);
    _mm256_storeu_si256(
        p, _mm256_xor_si256(_mm256_loadu_si256(p), _mm256_loadu_si256(reinterpret_cast<const __m256i *>(tweaks + i))));
  }
  // An odd count leaves one block, which takes a single 128-bit step.
  if (i < count) {
    __m128i *p = reinterpret_cast<__m128i *>(buf);
    _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), tweaks[i]));
  }
}

// Set once during static initialisation. Until then it reads as false, which only selects the SSE2
// loops with their equal results.
const bool g_bAvx2 = __builtin_cpu_supports("avx2");
#endif

// XORs the tweaks T, T*x, T*x^2 ... into count blocks, keeps them in out and
// returns the tweak after them. Eight independent chains step by x^8 (a byte
// shift and one table look-up), so the doubling is off the critical path.
Tweak FirstTweakPass(unsigned char *buf, __m128i *out, long long count, Tweak t) {
#if defined(__x86_64__)
  if (g_bAvx2) return FirstTweakPassAvx2(buf, out, count, t);
#endif
  Tweak first[kChains];
  first[0] = t;
  for (int k = 1; k < kChains; ++k) {
    first[k] = first[k - 1];
    first[k].Double();
  }
  __m128i c[kChains];
  for (int k = 0; k < kChains; ++k)
    c[k] = _mm_set_epi64x(static_cast<long long>(first[k].hi), static_cast<long long>(first[k].lo));
  long long i = 0;
  for (; i + kChains <= count; i += kChains, buf += 16 * kChains, out += kChains) {
    for (int k = 0; k < kChains; ++k) {
      __m128i *p = reinterpret_cast<__m128i *>(buf + 16 * k);
      // An aligned store: out must lie on a 16-byte boundary, which BulkBlocks ensures. The
      // caller's buf may lie anywhere and gets unaligned loads and stores.
      _mm_store_si128(out + k, c[k]);
      _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), c[k]));
      // Word 7 holds bytes 14 and 15; its upper half is the byte the shift below drops, and the
      // table turns that byte into what must be XORed back in at the low end.
      const unsigned top = static_cast<unsigned>(_mm_extract_epi16(c[k], 7)) >> 8;
      c[k] = _mm_xor_si128(_mm_slli_si128(c[k], 1), _mm_cvtsi32_si128(kReduce8.v[top]));
    }
  }
  const int r = static_cast<int>(count - i);
  for (int k = 0; k < r; ++k) {
    __m128i *p = reinterpret_cast<__m128i *>(buf + 16 * k);
    _mm_store_si128(out + k, c[k]);
    _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), c[k]));
  }
  alignas(16) uint64_t w[2];
  // Chain r is the first tweak not used. With r = 0 that is chain 0, already stepped past the last
  // full round.
  _mm_store_si128(reinterpret_cast<__m128i *>(w), c[r]);
  return Tweak{w[0], w[1]};
}

void SecondTweakPass(unsigned char *buf, const __m128i *tweaks, long long count) {
#if defined(__x86_64__)
  if (g_bAvx2) return SecondTweakPassAvx2(buf, tweaks, count);
#endif
  for (long long i = 0; i < count; ++i, buf += 16) {
    __m128i *p = reinterpret_cast<__m128i *>(buf);
    _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), tweaks[i]));
  }
}
typedef __m128i TweakSlot;
#else
struct TweakSlot {
  uint64_t lo, hi;
};

Tweak FirstTweakPass(unsigned char *buf, TweakSlot *out, long long count, Tweak t) {
  for (long long i = 0; i < count; ++i, buf += 16) {
    out[i] = TweakSlot{t.lo, t.hi};
    t.XorInto(buf);
    t.Double();
  }
  return t;
}

void SecondTweakPass(unsigned char *buf, const TweakSlot *tweaks, long long count) {
  for (long long i = 0; i < count; ++i, buf += 16) Tweak{tweaks[i].lo, tweaks[i].hi}.XorInto(buf);
}
#endif

// Whole blocks: a tweak pass, one ECB call, the same tweaks again, over pieces
// that stay in the first-level cache together with their tweaks.
bool BulkBlocks(xts_ctx *ctx, unsigned char *buf, long long count, Tweak &t) {
  // 512 blocks make 8 KiB of data and 8 KiB of tweaks, the latter on the stack. A count of 1200
  // runs as 512, 512 and 176.
  constexpr long long kPiece = 512;
  alignas(16) TweakSlot tweaks[kPiece];
  while (count > 0) {
    const long long n = count < kPiece ? count : kPiece;
    // The tweak carries over from piece to piece and ends as the one after the last block, which
    // ciphertext stealing in OwnSector depends on. A count of 0 leaves it unchanged.
    t = FirstTweakPass(buf, tweaks, n, t);
    if (!Ecb(ctx->pData, buf, n * 16)) return false;
    SecondTweakPass(buf, tweaks, n);
    buf += n * 16;
    count -= n;
  }
  OPENSSL_cleanse(tweaks, sizeof tweaks);
  return true;
}

// Takes its tweak without advancing it, since stealing uses tweaks out of order.
bool OneBlock(xts_ctx *ctx, unsigned char *block, const Tweak &t) {
  t.XorInto(block);
  if (!Ecb(ctx->pData, block, 16)) return false;
  t.XorInto(block);
  return true;
}

bool PrepareOwn(xts_ctx *ctx) {
  if (ctx->pData != nullptr && ctx->pTweak != nullptr) return true;
  ctx->pData = IS_NewCipherCtx(EVP_aes_128_ecb(), ctx->aKey, ctx->nDirection == 1 ? 1 : 0);
  // The second key half always encrypts, for decryption too: XTS derives the tweak by encrypting
  // the sector number in both directions.
  ctx->pTweak = IS_NewCipherCtx(EVP_aes_128_ecb(), ctx->aKey + 16, 1);
  return ctx->pData != nullptr && ctx->pTweak != nullptr;
}

// Expects at least 16 bytes, as Sector has checked; with less there would be no whole block to
// steal from.
int OwnSector(unsigned char *buf, __int64 sector, long long length, xts_ctx *ctx) {
  if (!PrepareOwn(ctx)) return 2;
  unsigned char iv[16] = {};
  // The sector number fills the low eight bytes, low byte first, and the rest stay 0. Sector 258
  // gives 02 01 00 and so on.
  IS_StoreLE64(iv, static_cast<uint64_t>(sector));
  if (!Ecb(ctx->pTweak, iv, 16)) return 2;
  Tweak t;
  std::memcpy(&t.lo, iv, 8);
  std::memcpy(&t.hi, iv + 8, 8);
  const long long whole = length / 16;
  const int tail = static_cast<int>(length % 16);
  if (tail == 0) return BulkBlocks(ctx, buf, whole, t) ? 0 : 2;

  // Ciphertext stealing over the last whole block and the partial one.
  unsigned char *last = buf + (whole - 1) * 16;
  unsigned char *part = buf + whole * 16;
  unsigned char hold[16];
  if (ctx->nDirection == 1) {
    // After this pass t is the tweak of the partial block. That block takes the head of the last
    // ciphertext block, while the plaintext tail moves in front of the remaining ciphertext and
    // the mix is encrypted once more under t. For 40 bytes, blocks 0 and 1 use tweaks 0 and 1,
    // then block 1 uses tweak 2.
    if (!BulkBlocks(ctx, buf, whole, t)) return 2;
    std::memcpy(hold, part, static_cast<size_t>(tail));
    std::memcpy(part, last, static_cast<size_t>(tail));
    std::memcpy(last, hold, static_cast<size_t>(tail));
    return OneBlock(ctx, last, t) ? 0 : 2;
  }
  // Decryption holds back the last whole block, because encryption finished it with the later
  // tweak. For 40 bytes, block 0 uses tweak 0, block 1 is opened with tweak 2, the tails are
  // swapped and block 1 is opened again with tweak 1. Using the two tweaks in rising order would
  // garble the end.
  if (!BulkBlocks(ctx, buf, whole - 1, t)) return 2;
  Tweak next = t;
  next.Double();
  if (!OneBlock(ctx, last, next)) return 2;
  std::memcpy(hold, part, static_cast<size_t>(tail));
  std::memcpy(part, last, static_cast<size_t>(tail));
  std::memcpy(last, hold, static_cast<size_t>(tail));
  return OneBlock(ctx, last, t) ? 0 : 2;
}

int SetKey(const unsigned char *key, int keyLength, xts_ctx *ctx, int direction) {
  // Checked before Clear, so a refused key leaves the earlier one in force.
  if (key == nullptr || keyLength != 32) return 1;
  // The schedules are expanded on first use of this direction.
  ctx->Clear();
  // Has to come after Clear, which wipes aKey.
  std::memcpy(ctx->aKey, key, 32);
  ctx->nDirection = direction;
  return 0;
}

// Expands the key for OpenSSL's XTS; OpenSSL refuses equal key halves, which
// then take our own path.
bool Prepare(xts_ctx *ctx, bool own) {
  // A refusal is remembered in bRefused, so later sectors do not try to build the context again.
  if (!own && ctx->pXts == nullptr && !ctx->bRefused) {
    ctx->pXts = IS_NewCipherCtx(EVP_aes_128_xts(), ctx->aKey, ctx->nDirection == 1 ? 1 : 0);
    ctx->bRefused = ctx->pXts == nullptr;
  }
  return ctx->pXts != nullptr && !own;
}

int Sector(unsigned char *buf, __int64 sector, int length, xts_ctx *ctx, int direction) {
  // The direction test also catches a context without a key, whose nDirection is 0.
  if (buf == nullptr || length < 16 || ctx->nDirection != direction) return 1;
  if (Prepare(ctx, ctx->bForceOwn || length > kOpenSslMaxUnit)) {
    unsigned char iv[16] = {};
    IS_StoreLE64(iv, static_cast<uint64_t>(sector));
    int outl = 0;
    // Null cipher and key keep what the context already has, and -1 keeps its direction; only the
    // IV changes per sector. A failure falls through to OwnSector.
    if (EVP_CipherInit_ex(ctx->pXts, nullptr, nullptr, nullptr, iv, -1) == 1 &&
        EVP_CipherUpdate(ctx->pXts, buf, &outl, buf, length) == 1)
      return 0;
  }
  return OwnSector(buf, sector, length, ctx);
}

}  // namespace

xts_ctx::~xts_ctx() { Clear(); }

void xts_ctx::Clear() {
  EVP_CIPHER_CTX_free(pXts);  // frees and cleanses the key schedules
  EVP_CIPHER_CTX_free(pData);
  EVP_CIPHER_CTX_free(pTweak);
  // Null pointers make Prepare and PrepareOwn build new contexts for the next key. bForceOwn is
  // left alone, so the choice of path survives a key change.
  pXts = pData = pTweak = nullptr;
  OPENSSL_cleanse(aKey, sizeof aKey);
  nDirection = 0;
  bRefused = false;
}

int xts_encrypt_key(const unsigned char *key, int keyLength, xts_ctx *ctx) { return SetKey(key, keyLength, ctx, 1); }

int xts_decrypt_key(const unsigned char *key, int keyLength, xts_ctx *ctx) { return SetKey(key, keyLength, ctx, 2); }

int xts_encrypt_sector(unsigned char *buffer, __int64 sector, int length, xts_ctx *ctx) {
  return Sector(buffer, sector, length, ctx, 1);
}

int xts_decrypt_sector(unsigned char *buffer, __int64 sector, int length, xts_ctx *ctx) {
  return Sector(buffer, sector, length, ctx, 2);
}

// ---------------------------------------------------------------------------

void CISAes::StretchKey(unsigned char out[32], const void *material, int length) {
  const unsigned char *m = static_cast<const unsigned char *>(material);
  if (length == 32) {
    std::memcpy(out, m, 32);
    return;
  }
  // Short material repeats with a zero byte between the copies: abc becomes abc0abc0 and so on,
  // where 0 is the zero byte. This keeps ab and abab apart. Material over 32 bytes never wraps, so
  // its first 32 bytes are the key. The length must be at least 1.
  int o = 0, i = 0;
  while (o < 32) {
    out[o++] = m[i++];
    if (i == length) {
      i = 0;
      // With length 2 the eleventh copy ends exactly at byte 32 and leaves no room for the zero.
      if (o < 32) out[o++] = 0;
    }
  }
}

void CISAes::SetKey(const void *material, int length) {
  if (material == nullptr || length <= 0) {
    // Nothing to stretch: keep the contexts, record the failure.
    IS_ASSERT();
    // Nothing in the class sets m_cError back to 0, so IsOK reports a failure from any earlier
    // call.
    m_cError = 1;
    return;
  }
  if (length > 32) IS_ASSERT();
  unsigned char key[32];
  StretchKey(key, material, length);
  // Both directions get the same key, so one SetKey serves Encrypt and Decrypt. Only the bytes are
  // stored here; the schedules wait for the first sector.
  if (xts_encrypt_key(key, 32, &m_xEncrypt) != 0 || xts_decrypt_key(key, 32, &m_xDecrypt) != 0) {
    IS_ASSERT();
    m_cError = 1;
  }
  OPENSSL_cleanse(key, sizeof key);
}

int CISAes::Encrypt(void *buffer, int length, const void *material, int materialLength, __int64 sector) {
  SetKey(material, materialLength);
  // The return value speaks for the sector call alone; a refused key shows in IsOK.
  return Encrypt(buffer, length, sector);
}

int CISAes::Encrypt(void *buffer, int length, __int64 sector) {
  const int r = xts_encrypt_sector(static_cast<unsigned char *>(buffer), sector, length, &m_xEncrypt);
  if (r != 0) m_cError = 1;
  return r;
}

int CISAes::Decrypt(void *buffer, int length, const void *material, int materialLength, __int64 sector) {
  SetKey(material, materialLength);
  return Decrypt(buffer, length, sector);
}

int CISAes::Decrypt(void *buffer, int length, __int64 sector) {
  const int r = xts_decrypt_sector(static_cast<unsigned char *>(buffer), sector, length, &m_xDecrypt);
  if (r != 0) m_cError = 1;
  return r;
}
