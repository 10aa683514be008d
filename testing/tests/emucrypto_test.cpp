/*
 * Compares the emulator's crypto helpers with known vectors and with sums small enough to check by
 * hand. The RSA pair is generated on the spot, so it is tested by a round trip instead of fixed
 * values.
 */
#include "testing/emu/EmuCrypto.h"

#include <gtest/gtest.h>
#include <string>

using mvkemu::Bytes;
using mvkemu::Number;

namespace {
// Takes two digits per byte; an odd last digit is dropped.
Bytes hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
// Low byte first: 0x0100 is stored as 00 01 00 00, then zeros.
Number small(uint32_t v) {
  Number n{};
  for (int i = 0; i < 4; ++i) n[size_t(i)] = uint8_t(v >> (8 * i));
  return n;
}
}  // namespace

TEST(EmuCrypto, AesAndShaVectors) {
  Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  Bytes plain = hex("00112233445566778899aabbccddeeff");
  Bytes cipher = mvkemu::aes128Ecb(true, key, plain);
  EXPECT_EQ(hex("69c4e0d86a7b0430d8cdb78070b4c55a"), cipher);
  EXPECT_EQ(plain, mvkemu::aes128Ecb(false, key, cipher));
  // 15 bytes are not a whole AES block, which yields an empty result.
  EXPECT_TRUE(mvkemu::aes128Ecb(true, key, Bytes(15)).empty());
  Bytes abc = {'a', 'b', 'c'};
  auto d = mvkemu::sha256(abc);
  EXPECT_EQ(hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), Bytes(d.begin(), d.end()));
}

TEST(EmuCrypto, LittleEndianNumbers) {
  // 2^3 = 8, already below 11.
  EXPECT_EQ(small(8), mvkemu::modExp(small(2), small(3), small(11)));
  EXPECT_EQ(Number{}, mvkemu::modExp(small(2), small(3), Number{}));
  EXPECT_EQ(-1, mvkemu::compare(small(0x0100), small(0x0101)));
  // The stored bytes are 00 00 01 against FF FF 00, so a comparison starting at the low end would
  // get this wrong.
  EXPECT_EQ(1, mvkemu::compare(small(0x010000), small(0xFFFF)));
  EXPECT_EQ(0, mvkemu::compare(small(5), small(5)));
}

TEST(EmuCrypto, Rsa512PairRoundTrips) {
  mvkemu::RsaPair p = mvkemu::generateRsa512();
  EXPECT_GE(p.modulus[63], 0x80);  // 512 bits
  Number block{};
  // Byte 32 lies far below the modulus's top byte 63, so the block is smaller than the modulus and
  // can be recovered.
  block[32] = 0xFF;
  Number c = mvkemu::modExp(block, p.publicExponent, p.modulus);
  EXPECT_NE(block, c);
  EXPECT_EQ(block, mvkemu::modExp(c, p.privateExponent, p.modulus));
}
