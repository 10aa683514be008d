/*
 * Checks RSA key generation and modular exponentiation on CryptoPP integers, with OpenSSL
 * recomputing some of the results. Numbers reach OpenSSL as 64-byte little-endian arrays, which
 * le64 makes from an Integer and opensslModExpLE takes and returns. The key tests check the size
 * of the modulus and send a number smaller than it through both exponents and back.
 */
#include "sdk/common/crypto/zuzRSA.h"

#include <array>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <vector>

using CryptoPP::Integer;

namespace {

// OpenSSL as the oracle for modular arithmetic on little-endian arrays.
std::vector<uint8_t> opensslModExpLE(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                     const std::vector<uint8_t>& m) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* A = BN_lebin2bn(a.data(), int(a.size()), nullptr);
  BIGNUM* B = BN_lebin2bn(b.data(), int(b.size()), nullptr);
  BIGNUM* M = BN_lebin2bn(m.data(), int(m.size()), nullptr);
  BIGNUM* R = BN_new();
  BN_mod_exp(R, A, B, M, ctx);
  std::vector<uint8_t> out(64);
  BN_bn2lebinpad(R, out.data(), 64);
  BN_free(A);
  BN_free(B);
  BN_free(M);
  BN_free(R);
  BN_CTX_free(ctx);
  return out;
}

std::vector<uint8_t> le64(const Integer& v) {
  // The zero fill is needed because zuzIntegerToLE writes just the significant bytes and leaves
  // the rest of the buffer alone.
  std::vector<uint8_t> out(64, 0);
  zuzIntegerToLE(v, out.data());
  return out;
}

}  // namespace

TEST(ZuzRsa, UnsupportedSizeChangesNothing) {
  zuzRSA rsa;
  EXPECT_EQ(0, rsa.RSA_MakeKey(768));
  EXPECT_TRUE(rsa.GetModulus().IsZero());
  EXPECT_TRUE(rsa.GetPublicKey().IsZero());
  EXPECT_TRUE(rsa.GetPrivateKey().IsZero());
}

TEST(ZuzRsa, Pair512HasFullLengthExponentsAndRoundTrips) {
  zuzRSA rsa;
  ASSERT_EQ(1, rsa.RSA_MakeKey(512));
  const Integer& n = rsa.GetModulus();
  const Integer& e = rsa.GetPublicKey();
  const Integer& d = rsa.GetPrivateKey();
  // These bounds admit a modulus of 511 or 512 bits, and a short private exponent fails the check
  // on d.
  EXPECT_GT(n, Integer::Power2(510));
  EXPECT_LT(n, Integer::Power2(512));
  EXPECT_GE(d, Integer::Power2(510) + 1);
  EXPECT_LE(d, n - 2);

  std::vector<uint8_t> block(64, 0);
  // Byte 32 has weight 2^256, so m is 255 * 2^256, well below n. A number at or above n would come
  // back reduced.
  block[32] = 0xFF;
  Integer m = zuzIntegerFromLE(block.data());
  Integer c = udva_exp_b_mod_c(m, e, n);
  EXPECT_EQ(m, udva_exp_b_mod_c(c, d, n));

  // Same arithmetic in OpenSSL.
  auto nle = le64(n), ele = le64(e), dle = le64(d);
  auto cle = opensslModExpLE(block, ele, nle);
  EXPECT_EQ(le64(c), cle);
  EXPECT_EQ(block, opensslModExpLE(cle, dle, nle));
}

TEST(ZuzRsa, LargerSizes) {
  for (int bits : {1024, 2048}) {
    zuzRSA rsa;
    EXPECT_EQ(1, rsa.RSA_MakeKey(bits));
    EXPECT_GE(rsa.GetModulus().BitCount(), unsigned(bits - 1));
    EXPECT_LE(rsa.GetModulus().BitCount(), unsigned(bits));
    Integer m = Integer::Power2(unsigned(bits) / 2) + 12345;
    EXPECT_EQ(m, zuzModExp(zuzModExp(m, rsa.GetPublicKey(), rsa.GetModulus()), rsa.GetPrivateKey(), rsa.GetModulus()));
  }
}

TEST(ZuzModExp, SmallValues) {
  EXPECT_EQ(Integer(8), zuzModExp(Integer(2), Integer(3), Integer(11)));
  for (long c : {3L, 11L, 65537L, 1000003L})
    EXPECT_EQ(Integer::One(), zuzModExp(Integer(7), Integer::Zero(), Integer(c)));
  EXPECT_EQ(Integer::One(), zuzModExp(Integer(5), Integer::Zero(), Integer::Power2(500) + 1));
  EXPECT_EQ(Integer::Zero(), zuzModExp(Integer(5), Integer(3), Integer::Zero()));
  // 2^10 is 1024, which is 85 * 12 + 4.
  EXPECT_EQ(Integer(4), zuzModExp(Integer(2), Integer(10), Integer(12)));  // even modulus
}

TEST(ZuzModExp, ExponentLongerThanTheModulusMatchesOpenSsl) {
  std::vector<uint8_t> a(64, 0), b(64, 0), m(64, 0);
  a[0] = 3;
  // For i below 64 the XOR leaves the top bit of 0xA5 set, so the exponent has 512 bits against
  // the 13 of the modulus.
  for (size_t i = 0; i < 64; ++i) b[i] = uint8_t(0xA5 ^ i);
  m[0] = 0x65;
  m[1] = 0x10;  // 0x1065, odd, one 32-bit word
  Integer r = zuzModExp(zuzIntegerFromLE(a.data()), zuzIntegerFromLE(b.data()), zuzIntegerFromLE(m.data()));
  EXPECT_EQ(opensslModExpLE(a, b, m), le64(r));
}

TEST(ZuzRsa, LittleEndianArrays) {
  std::array<uint8_t, 64> out;
  out.fill(0xEE);
  // The return value counts the bytes written, here two, so bytes 2 to 63 must keep their fill.
  EXPECT_EQ(2u, zuzIntegerToLE(Integer(0x0102), out.data()));
  EXPECT_EQ(0x02, out[0]);
  EXPECT_EQ(0x01, out[1]);
  for (size_t i = 2; i < 64; ++i) EXPECT_EQ(0xEE, out[i]) << i;

  std::array<uint8_t, 64> in{};
  in[0] = 0x02;
  in[1] = 0x01;
  in[63] = 0x80;
  Integer v = zuzIntegerFromLE(in.data());
  EXPECT_EQ(Integer::Power2(511) + 0x0102, v);
  EXPECT_EQ(64u, zuzIntegerToLE(v, out.data()));
  EXPECT_EQ(in, out);
}
