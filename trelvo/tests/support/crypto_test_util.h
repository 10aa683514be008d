// Helpers shared by the crypto tests: hex, byte patterns, OpenSSL oracles.
#pragma once
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace cryptotest {

using Bytes = std::vector<unsigned char>;

// Takes two digits at a time, so an odd last digit is dropped: "abc" gives the one byte 0xAB. A
// pair that does not start as a hex number makes std::stoi throw.
inline Bytes FromHex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(const unsigned char *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }

// Counts up from start and wraps at 256: Seq(4, 254) gives FE FF 00 01.
inline Bytes Seq(size_t n, unsigned start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(start + i);
  return b;
}

inline Bytes Pseudo(size_t n, unsigned seed) {
  Bytes b(n);
  // The state depends on the seed alone, so a test gets the same bytes on each run.
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<unsigned char>(x >> 7);
  }
  return b;
}

// One-shot OpenSSL cipher run without padding.
inline Bytes Evp(const EVP_CIPHER *c, const Bytes &key, const unsigned char *iv, const Bytes &in, int enc) {
  Bytes out(in.size() + 32);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int l1 = 0, l2 = 0;
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv, enc);
  // With padding off the output is as long as the input, so ECB input has to be a multiple of 16
  // bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &l1, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + l1, &l2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(l1 + l2));
  return out;
}

inline Bytes HmacSha512(const Bytes &key, const unsigned char *data, size_t n) {
  Bytes out(64);
  unsigned int len = 64;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data, n, out.data(), &len);
  return out;
}

inline Bytes Sha512(const unsigned char *data, size_t n) {
  Bytes out(64);
  unsigned int len = 64;
  EVP_Digest(data, n, out.data(), &len, EVP_sha512(), nullptr);
  return out;
}

inline Bytes XtsOracle(const Bytes &key32, long long sector, const Bytes &in, int enc) {
  unsigned char iv[16] = {};
  // Lowest byte first: sector 0x0102 gives iv[0] = 02 and iv[1] = 01, and the upper eight bytes
  // stay zero.
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(static_cast<unsigned long long>(sector) >> (8 * i));
  return Evp(EVP_aes_128_xts(), key32, iv, in, enc);
}

// Test-only XTS-AES-128 over OpenSSL's AES block: tweak = E_K2(sector LE || 0^8),
// doubling in GF(2^128), ciphertext stealing. Accepts equal key halves.
inline Bytes XtsEcbOracle(const Bytes &key32, long long sector, const Bytes &in, int enc) {
  const Bytes k1(key32.begin(), key32.begin() + 16), k2(key32.begin() + 16, key32.end());
  Bytes iv(16, 0);
  for (int i = 0; i < 8; ++i)
    iv[static_cast<size_t>(i)] = static_cast<unsigned char>(static_cast<unsigned long long>(sector) >> (8 * i));
  // The tweak is encrypted in both directions; only the data blocks follow enc.
  Bytes t = Evp(EVP_aes_128_ecb(), k2, nullptr, iv, 1);
  // Byte 0 is the lowest, so a carry moves to the next byte, and one out of byte 15 returns to
  // byte 0 as 0x87: a block with only x[15] = 0x80 becomes one with only x[0] = 0x87.
  auto dbl = [](Bytes &x) {
    int carry = 0;
    for (int i = 0; i < 16; ++i) {
      const int c = x[static_cast<size_t>(i)] >> 7;
      x[static_cast<size_t>(i)] = static_cast<unsigned char>((x[static_cast<size_t>(i)] << 1) | carry);
      carry = c;
    }
    if (carry) x[0] ^= 0x87;
  };
  auto block = [&](const unsigned char *b, const Bytes &tw) {
    Bytes x(b, b + 16);
    for (int i = 0; i < 16; ++i) x[static_cast<size_t>(i)] ^= tw[static_cast<size_t>(i)];
    x = Evp(EVP_aes_128_ecb(), k1, nullptr, x, enc);
    for (int i = 0; i < 16; ++i) x[static_cast<size_t>(i)] ^= tw[static_cast<size_t>(i)];
    return x;
  };
  const size_t m = in.size() / 16, r = in.size() % 16;
  Bytes out(in);
  std::vector<Bytes> tw;
  for (size_t i = 0; i <= m; ++i) {
    tw.push_back(t);
    dbl(t);
  }
  // With a tail, the last whole block is held back for stealing: 40 bytes give m = 2, r = 8 and
  // one plain block. A tail needs a whole block before it, or m - 1 would wrap.
  const size_t plainBlocks = r ? m - 1 : m;
  for (size_t i = 0; i < plainBlocks; ++i) {
    const Bytes c = block(in.data() + 16 * i, tw[i]);
    std::copy(c.begin(), c.end(), out.begin() + static_cast<long>(16 * i));
  }
  if (r) {
    const size_t last = m - 1;
    // For 40 bytes, bytes 16 to 31 are processed first. The 8 tail bytes are filled up with the
    // last 8 of that result and processed into 16 to 31, and the first 8 of the first result
    // become the tail. Decryption swaps the two tweaks, because encryption made the block stored
    // at 16 with tw[m].
    const Bytes cc = block(in.data() + 16 * last, enc ? tw[last] : tw[m]);
    Bytes pp(in.begin() + static_cast<long>(16 * m), in.end());
    pp.insert(pp.end(), cc.begin() + static_cast<long>(r), cc.end());
    const Bytes c2 = block(pp.data(), enc ? tw[m] : tw[last]);
    std::copy(c2.begin(), c2.end(), out.begin() + static_cast<long>(16 * last));
    std::copy(cc.begin(), cc.begin() + static_cast<long>(r), out.begin() + static_cast<long>(16 * m));
  }
  return out;
}

}  // namespace cryptotest
