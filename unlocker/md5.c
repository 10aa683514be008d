/*
 * Computes an MD5 digest over data that may arrive in pieces. A context goes through md5Init, any
 * number of md5Update calls and one md5Final; the bit count in it also tells how full the block
 * buffer is. Each full block of 64 bytes is mixed into the state by transform, and md5Final pads
 * the rest through the same path.
 */
#include "md5.h"

#include <string.h>

/* n must be 1 to 31, since a shift by 32 is undefined; the shifts in S run from 4 to 23. */
static uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

/* Builds the word byte by byte, lowest first, so the result is the same on any byte order and
   alignment: 01 02 03 04 gives 0x04030201. */
static uint32_t load32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void store32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

/* Per-step additive constants and shifts of the four rounds. */
static const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

/* One row per round; the four shifts of a row repeat through its 16 steps. */
static const unsigned S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

static void transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64; ++i) {
    unsigned round = i / 16;
    uint32_t f;
    unsigned g;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        /* Each round reads all 16 words once in its own order; this one begins 1, 6, 11, 0 for i =
           16 to 19. */
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    uint32_t next = b + rotl(a + f + K[i] + x[g], S[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  /* Adding to the old state, not replacing it, chains this block to those before it. */
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  /* The words are a copy of the input, and a plain memset here could be optimised away. */
  explicit_bzero(x, sizeof x);
}

void md5Init(MD5Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->bitCount = 0;
  memset(context->buffer, 0, sizeof context->buffer);
}

void md5Update(MD5Context* context, const void* data, size_t length) {
  const unsigned char* in = (const unsigned char*)data;
  /* Bytes waiting in the buffer, 0 to 63: after 100 bytes the count is 800 bits, which gives 36. */
  size_t used = (size_t)(context->bitCount / 8 % 64);
  context->bitCount += (uint64_t)length * 8;
  while (length > 0) {
    size_t take = 64 - used;
    if (take > length) take = length;
    memcpy(context->buffer + used, in, take);
    used += take;
    in += take;
    length -= take;
    /* A full block is processed at once, so the buffer never stays full between calls. */
    if (used == 64) {
      transform(context->state, context->buffer);
      used = 0;
    }
  }
}

void md5Final(unsigned char digest[MD5_DIGEST_LENGTH_BYTES], MD5Context* context) {
  unsigned char length[8];
  /* Taken before padding, because the md5Update calls below raise bitCount. */
  uint64_t bits = context->bitCount;
  for (int i = 0; i < 8; ++i) length[i] = (unsigned char)(bits >> (8 * i));
  static const unsigned char padding[64] = {0x80};
  size_t used = (size_t)(bits / 8 % 64);
  /* Pads to 56 bytes in a block, leaving 8 for the length. With 3 bytes used it adds 53; with 60
     used it adds 60 and spills into another block. At least one byte is added, and at most the 64
     that padding holds. */
  md5Update(context, padding, used < 56 ? 56 - used : 120 - used);
  md5Update(context, length, 8);
  for (int i = 0; i < 4; ++i) store32(digest + 4 * i, context->state[i]);
  explicit_bzero(context, sizeof *context);
}
