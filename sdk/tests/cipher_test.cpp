/*
 * Tests the block cipher on 512-byte blocks made of 508 payload bytes and a four-byte trailer that
 * Encrypt fills in. Decrypt returns 1 when the block is intact and 0 when it was altered or
 * carries a different marker. The expected checksum and generator states are computed here
 * separately, so an error in the cipher cannot confirm itself.
 */
#include "sdk/common/crypto/CSCipher.h"
#include "sdk/common/mvk_config.h"
#include "sdk/tests/scoped_config.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using Block = std::array<unsigned char, 512>;

// The last four bytes stay zero, since Encrypt overwrites them.
Block payload() {
  Block b{};
  for (size_t i = 0; i < 508; ++i) b[i] = static_cast<unsigned char>(i * 31 + 7);
  return b;
}

// Sum of the 254 big-endian words at 0..506, written independently of the code under test.
unsigned expectedSum(const Block& b) {
  unsigned s = 0;
  for (size_t i = 0; i < 254; ++i) s = (s + (unsigned(b[2 * i]) * 256 + b[2 * i + 1])) % 65536;
  return s;
}

}  // namespace

TEST(CSCipher, EncryptDecryptRoundTrip) {
  CSCipher c;
  Block b = payload();
  Block original = b;
  c.Encrypt(b.data());
  EXPECT_NE(0, std::memcmp(b.data(), original.data(), 508));
  EXPECT_EQ(1, c.Decrypt(b.data()));
  EXPECT_EQ(0, std::memcmp(b.data(), original.data(), 508));
  unsigned sum = expectedSum(original);
  // The decrypted trailer holds the payload sum with its high byte first, then the marker.
  EXPECT_EQ(sum >> 8, b[508]);
  EXPECT_EQ(sum & 0xFF, b[509]);
  EXPECT_EQ(mvk::config().scramblerMarkerValue(), b[510]);
}

TEST(CSCipher, AlteredBlocksAreRejected) {
  CSCipher c;
  Block b = payload();
  c.Encrypt(b.data());
  Block payloadChanged = b;
  payloadChanged[100] ^= 0x01;
  EXPECT_EQ(0, c.Decrypt(payloadChanged.data()));
  Block keyChanged = b;
  keyChanged[511] ^= 0x80;
  EXPECT_EQ(0, c.Decrypt(keyChanged.data()));
}

TEST(CSCipher, EqualNibbleKeysFlipBitZero) {
  CSCipher c;
  Block a = payload(), b = payload();
  // 0x33 has two equal nibbles and is used as 0x32, so both keys must give the same block.
  c.LocalCipher(0x33, a.data());
  c.LocalCipher(0x32, b.data());
  EXPECT_EQ(a, b);
  Block d = payload();
  c.LocalCipher(0x34, d.data());
  EXPECT_NE(a, d);
  c.LocalCipher(0x34, d.data());
  EXPECT_EQ(payload(), d);  // applying twice restores the block
}

TEST(CSCipher, GeneratorStepAndKeySetUp) {
  CSCipher c;
  unsigned short s = 0x0001;  // bit 0 set, bits 14 and 15 clear: feedback 1
  // The feedback bit enters at bit 15 after a right shift: 0x0001 becomes 0 | 0x8000.
  EXPECT_EQ(0x8000, c.GetRandomNumberFromLocalPseudoRandomGenerator(&s));
  s = 0xC000;  // bits 14 and 15 set: feedback 0
  EXPECT_EQ(0x6000, c.GetRandomNumberFromLocalPseudoRandomGenerator(&s));
  EXPECT_EQ(0x3412, c.ChangeEndianOfWord(0x1234));

  // Key set-up: state k*257 + addend, then 256 discarded steps.
  unsigned short expected = static_cast<unsigned short>(0x12 * 257 + mvk::config().scramblerAddendValue());
  // 0x12 * 257 is 0x1212, the key byte in both halves, before the addend is applied modulo 65536.
  for (int i = 0; i < 256; ++i) {
    unsigned bit = (expected ^ (expected >> 14) ^ (expected >> 15)) & 1;
    expected = static_cast<unsigned short>((expected >> 1) | (bit << 15));
  }
  unsigned short state = 0;
  c.SetLocalCipherKeyToLocalPseudoRandomGenerator(0x12, &state);
  EXPECT_EQ(expected, state);
}

TEST(CSCipher, MarkerAndAddendComeFromTheConfiguration) {
  mvk::Config cfg = mvk::config();
  cfg.scramblerMarker[0] = uint8_t(cfg.scramblerMarker[0] ^ 0xFF);
  CSCipher c;
  Block b = payload();
  c.Encrypt(b.data());
  // The same object now rejects the block, so Decrypt reads the marker at call time, not at
  // construction.
  mvktest::ScopedConfig other(cfg);
  EXPECT_EQ(0, c.Decrypt(b.data()));  // firmware with another marker rejects it
}
