/*
 * Recovers a 64-byte key from an encrypted 128-byte record held in a file or a buffer. The record
 * is deciphered with AES in CBC mode, then its magic and a SHA-1 digest over the key are checked,
 * and only then is the key handed out. PVC_SHA160 supplies the digest.
 */
#include "sdk/mac/SecureMarkRecord.h"

#include "data/byte_order.h"
#include "sdk/common/crypto/ZUZ_AES.h"
#include "sdk/common/mvk_config.h"

#include <cstdio>
#include <cstring>
#include "sdk/common/api/wipe.h"

namespace zuzmac {
namespace {

constexpr size_t kRecord = 128;

}  // namespace

PVC_SHA160::PVC_SHA160() : _h{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

uint32_t PVC_SHA160::SHA160ChangeEndianOfDWord(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

uint64_t PVC_SHA160::SHA160ChangeEndianOfQWord(uint64_t v) {
  return uint64_t(SHA160ChangeEndianOfDWord(uint32_t(v))) << 32 | SHA160ChangeEndianOfDWord(uint32_t(v >> 32));
}

uint32_t PVC_SHA160::_lrol_(uint32_t v, unsigned count) {
  count %= 32;
  // A count of 0 is returned as is, since shifting a 32-bit value by 32 is undefined.
  return count ? (v << count) | (v >> (32 - count)) : v;
}

void PVC_SHA160::SHA160Sub(uint32_t* working, const uint8_t* block) const {
  ++_compressions;
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = loadBE32(block + 4 * t);
  for (int t = 16; t < 80; ++t) w[t] = _lrol_(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = working[0], b = working[1], c = working[2], d = working[3], e = working[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t temp = _lrol_(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = _lrol_(b, 30);
    b = a;
    a = temp;
  }
  working[0] += a;
  working[1] += b;
  working[2] += c;
  working[3] += d;
  working[4] += e;
}

void PVC_SHA160::SHA160(uint8_t* digest20, const uint8_t* data, size_t length) const {
  uint32_t working[5];
  // Works on a copy, so _h keeps the initial state and one object can hash repeatedly.
  std::memcpy(working, _h, sizeof working);
  size_t full = length / 64;
  for (size_t i = 0; i < full; ++i) SHA160Sub(working, data + 64 * i);
  uint8_t block[64] = {};
  size_t rest = length % 64;
  if (rest) std::memcpy(block, data + 64 * full, rest);
  block[rest] = 0x80;
  // The 0x80 byte and the 8-byte bit count must both fit. With a rest of 56 or more they do not,
  // so the count moves to a further block. A 64-byte input has rest 0 and takes two compressions
  // in all.
  if (rest > 55) {
    SHA160Sub(working, block);
    std::memset(block, 0, sizeof block);
  }
  // The swap gives the big-endian order SHA-1 needs when the host is little-endian.
  uint64_t bits = SHA160ChangeEndianOfQWord(uint64_t(length) * 8);
  std::memcpy(block + 56, &bits, 8);
  SHA160Sub(working, block);
  for (int i = 0; i < 5; ++i) {
    uint32_t v = SHA160ChangeEndianOfDWord(working[i]);
    std::memcpy(digest20 + 4 * i, &v, 4);
  }
}

// Returns 2 for a wrong length or null pointer, 3 for a cipher error or wrong magic, and 4 for a
// digest mismatch. key64 is written only on 0.
int loadSecureMark_PVC_0_fromBuffer(const uint8_t* record, size_t length, uint8_t* key64, const uint8_t* recordKey32) {
  if (length != kRecord) return 2;
  if (!record || !key64 || !recordKey32) return 2;
  uint8_t plain[kRecord] = {};
  uint8_t iv[16];
  // The IV is the first half of the record key.
  std::memcpy(iv, recordKey32, 16);
  int result = 0;
  {
    ZUZ_AES aes;
    if (aes.setAESKey(recordKey32, 32) || aes.crypt_CBC(1, kRecord, iv, record, plain)) result = 3;
  }
  const auto& magic = mvk::config().recordMagic;
  if (result == 0 && std::memcmp(plain, magic.data(), magic.size()) != 0) result = 3;
  if (result == 0) {
    uint8_t digest[20];
    // The digest at offset 12 covers just the 64 key bytes at 32; the last 32 bytes are not
    // checked.
    PVC_SHA160().SHA160(digest, plain + 32, 64);
    if (std::memcmp(digest, plain + 12, 20) != 0) result = 4;
  }
  if (result == 0) std::memcpy(key64, plain + 32, 64);
  mvk::wipe(plain, sizeof plain);
  return result;
}

int loadSecureMark_PVC_0_fromFile(const char* path, uint8_t* key64, const uint8_t* recordKey32) {
  std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) return 1;
  // The extra byte exposes longer files: they read as 129 bytes and are refused.
  uint8_t record[kRecord + 1];
  size_t n = std::fread(record, 1, sizeof record, f);
  std::fclose(f);
  if (n != kRecord) return 2;
  return loadSecureMark_PVC_0_fromBuffer(record, n, key64, recordKey32);
}

}  // namespace zuzmac
