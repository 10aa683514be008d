/*
 * Generates RSA key pairs and provides little-endian conversion and modular exponentiation for
 * Crypto++ integers. RSA_MakeKey draws its primes and private exponent through IsaacSource, which
 * serves the object's own ISAAC generator as bytes. The members are assigned after all values are
 * computed, so an unsupported size leaves an earlier pair untouched.
 */
#include "sdk/common/crypto/zuzRSA.h"

#include "data/byte_order.h"

#include <algorithm>
#include <cstring>
#include <cryptopp/modarith.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/algparam.h>
#include <cryptopp/rng.h>

using CryptoPP::Integer;

namespace {

// Crypto++ random source drawing from the ISAAC generator.
class IsaacSource final : public CryptoPP::RandomNumberGenerator {
 public:
  explicit IsaacSource(zuzRandomNumberGenerator& g) : m_g(g) {}
  void GenerateBlock(CryptoPP::byte* output, size_t size) override {
    while (size > 0) {
      uint8_t word[4];
      storeLE32(word, m_g.GenerateWord());
      // A size that is not a multiple of 4 drops the rest of the last word: 6 bytes consume two
      // words.
      size_t n = std::min<size_t>(size, sizeof word);
      std::memcpy(output, word, n);
      output += n;
      size -= n;
    }
  }

 private:
  zuzRandomNumberGenerator& m_g;
};

Integer randomPrime(CryptoPP::RandomNumberGenerator& rng, const Integer& low, const Integer& high) {
  Integer candidate;
  auto params = CryptoPP::MakeParameters("Min", low)("Max", high)("RandomNumberType", Integer::PRIME);
  // Zero stands for "no prime found" and makes RSA_MakeKey draw again.
  if (!candidate.GenerateRandomNoThrow(rng, params)) return Integer::Zero();
  return candidate;
}

}  // namespace

Integer zuzIntegerFromLE(const unsigned char* bytes, size_t length) {
  if (length == 0) return Integer::Zero();
  return Integer(bytes, length, Integer::UNSIGNED, CryptoPP::LITTLE_ENDIAN_ORDER);
}

size_t zuzIntegerToLE(const Integer& value, unsigned char* out, size_t capacity) {
  // Zero has no significant bytes, so nothing is written; a value above capacity loses its high
  // bytes. 0x0102 is written as 02 01.
  size_t n = std::min<size_t>(value.ByteCount(), capacity);
  for (size_t i = 0; i < n; ++i) out[i] = value.GetByte(i);
  return n;
}

Integer zuzModExp(const Integer& a, const Integer& b, const Integer& c) {
  if (c.IsZero() || c.IsNegative()) return Integer::Zero();
  // Montgomery arithmetic needs an odd modulus.
  if (c.IsEven()) return a_exp_b_mod_c(a, b, c);
  CryptoPP::MontgomeryRepresentation mont(c);
  Integer x = mont.ConvertIn(a % c);
  Integer r = mont.ConvertIn(Integer::One());
  // Runs over the modulus' 32-bit words, or over the exponent's when it is longer.
  unsigned words = std::max((c.BitCount() + 31) / 32, (b.BitCount() + 31) / 32);
  // Bits are taken from the top, and leading zeros just square one. For b = 5 (binary 101) r
  // becomes x, x^2, then x^5.
  for (unsigned i = words * 32; i-- > 0;) {
    r = mont.Square(r);
    if (b.GetBit(i)) r = mont.Multiply(r, x);
  }
  return mont.ConvertOut(r);
}

Integer udva_exp_b_mod_c(Integer a, Integer b, Integer c) { return zuzModExp(a, b, c); }

zuzRSA::zuzRSA() = default;

zuzRSA::~zuzRSA() { m_oPrivateExponent = Integer::Zero(); }

int zuzRSA::RSA_MakeKey(int bits) {
  if (bits != 512 && bits != 1024 && bits != 2048) return 0;
  IsaacSource rng(m_oRandom);
  const unsigned half = unsigned(bits) / 2;
  // For 512 bits the primes lie between 2^255 and 2^256, so n exceeds 2^510 + 2^256 and the range
  // for d below is never empty.
  const Integer low = Integer::Power2(half - 1) + 1;
  const Integer high = Integer::Power2(half) - 1;
  Integer p, q;
  while (p.IsZero() || q.IsZero()) {
    if (p.IsZero()) {
      Integer candidate = randomPrime(rng, low, high);
      if (!candidate.IsZero() && CryptoPP::VerifyPrime(rng, candidate, 3)) p = candidate;
    }
    if (q.IsZero()) {
      Integer candidate = randomPrime(rng, low, high);
      // Equal primes would give a wrong totient.
      if (!candidate.IsZero() && candidate != p && CryptoPP::VerifyPrime(rng, candidate, 3)) q = candidate;
    }
  }
  const Integer n = p * q;
  const Integer phi = (p - 1) * (q - 1);
  const Integer dLow = Integer::Power2(unsigned(bits) - 2) + 1;
  const Integer dHigh = n - 2;
  Integer d;
  // An exponent sharing a factor with phi has no inverse, so it is drawn again. The private
  // exponent is chosen first and the public one derived from it.
  do {
    d.Randomize(rng, dLow, dHigh);
  } while (Integer::Gcd(d, phi) != Integer::One());
  m_oPublicExponent = d.InverseMod(phi);
  m_oPrivateExponent = d;
  m_oModulus = n;
  return 1;
}
