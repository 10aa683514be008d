/*
 * Checks the in-place AES-XTS encryption of CISAes against fixed vectors and two oracles. The
 * helpers run one buffer through a new object, with the class's own path forced or not, and both
 * choices must give the same bytes. Other tests cover how key material of 1 to 31 bytes is
 * stretched to 32, what happens to material that is too long or empty, and how errors show. A
 * call's return value tells about that call, while IsOK stays false once something has failed on
 * the object.
 */
#include "isaes.h"

#include <gtest/gtest.h>

#include <set>

#include "assertprobe.h"
#include "crypto_test_util.h"

using namespace cryptotest;

namespace {

// The data is taken by value because Encrypt overwrites its buffer, so the caller's plaintext
// stays available for comparison. A new object for each call keeps an earlier failure out of IsOK.
Bytes EncryptWith(const Bytes &material, long long sector, Bytes data, bool own) {
  CISAes x;
  x.__ForceOwnPath(own);
  EXPECT_EQ(
      x.Encrypt(data.data(), static_cast<int>(data.size()), material.data(), static_cast<int>(material.size()), sector),
      0);
  EXPECT_TRUE(x.IsOK());
  return data;
}

Bytes DecryptWith(const Bytes &material, long long sector, Bytes data, bool own) {
  CISAes x;
  x.__ForceOwnPath(own);
  EXPECT_EQ(
      x.Decrypt(data.data(), static_cast<int>(data.size()), material.data(), static_cast<int>(material.size()), sector),
      0);
  EXPECT_TRUE(x.IsOK());
  return data;
}

TEST(Xts, Ieee1619Vector1EqualKeyHalves) {
  // A zero key makes both 16-byte halves equal, and neither path may refuse that.
  const Bytes key(32, 0), plain(32, 0);
  for (bool own : {false, true}) {
    const Bytes c = EncryptWith(key, 0, plain, own);
    EXPECT_EQ(ToHex(c), "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e");
    EXPECT_EQ(DecryptWith(key, 0, c, own), plain);
  }
}

TEST(Xts, Ieee1619Vector2BothPaths) {
  Bytes key(16, 0x11);
  key.insert(key.end(), 16, 0x22);
  const Bytes plain(32, 0x44);
  for (bool own : {false, true}) {
    const Bytes c = EncryptWith(key, 0x3333333333LL, plain, own);
    EXPECT_EQ(ToHex(c), "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0");
    EXPECT_EQ(DecryptWith(key, 0x3333333333LL, c, own), plain);
  }
}

TEST(Xts, FiftyBytesWithStealingBothPaths) {
  // 50 bytes are three blocks and 2 bytes over, so the tail needs ciphertext stealing and the
  // output stays 50 bytes long.
  const Bytes key = Seq(32), plain = Seq(50);
  const std::string want =
      "2dbdc260709c00db30639a42ffb50a6780a3b540429e484f806e2198d6a90ecfcce9f311477b1b3382cde769f71e4cbb0bfc";
  for (bool own : {false, true}) {
    const Bytes c = EncryptWith(key, 5, plain, own);
    EXPECT_EQ(ToHex(c), want);
    EXPECT_EQ(c, XtsOracle(key, 5, plain, 1));
    EXPECT_EQ(DecryptWith(key, 5, c, own), plain);
    const Bytes c6 = EncryptWith(key, 6, plain, own);
    EXPECT_NE(Bytes(c6.begin(), c6.begin() + 16), Bytes(c.begin(), c.begin() + 16));
  }
}

TEST(Xts, SectorUsesAllSixtyFourBits) {
  const Bytes key = Seq(32), plain = Seq(32);
  const long long big = 123456789012LL;
  const Bytes a = EncryptWith(key, big, plain, false);
  // The mask leaves 3197704724. A tweak built from just the low 32 bits would make both first
  // blocks equal.
  const Bytes b = EncryptWith(key, big & 0xFFFFFFFFLL, plain, false);
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
  EXPECT_EQ(a, XtsOracle(key, big, plain, 1));
  EXPECT_EQ(EncryptWith(key, big, plain, true), a);
}

TEST(Xts, KeyStretching) {
  unsigned char out[32];
  const Bytes k10 = Seq(10, 1), k16 = Seq(16, 1), k31 = Seq(31, 1);
  // The material is repeated with a zero byte after each copy until 32 bytes are full: 10 + 1 + 10
  // + 1 + 10. With 16 bytes the second copy is cut to 15, and with 31 there is room for the zero
  // alone.
  CISAes::StretchKey(out, k10.data(), 10);
  Bytes want(k10);
  want.push_back(0);
  want.insert(want.end(), k10.begin(), k10.end());
  want.push_back(0);
  want.insert(want.end(), k10.begin(), k10.end());
  EXPECT_EQ(Bytes(out, out + 32), want);

  CISAes::StretchKey(out, k16.data(), 16);
  want.assign(k16.begin(), k16.end());
  want.push_back(0);
  want.insert(want.end(), k16.begin(), k16.begin() + 15);
  EXPECT_EQ(Bytes(out, out + 32), want);

  CISAes::StretchKey(out, k31.data(), 31);
  want.assign(k31.begin(), k31.end());
  want.push_back(0);
  EXPECT_EQ(Bytes(out, out + 32), want);

  std::set<Bytes> keys;
  const Bytes text = Pseudo(31, 2);
  for (int n = 1; n <= 31; ++n) {
    CISAes::StretchKey(out, text.data(), n);
    keys.insert(Bytes(out, out + 32));
  }
  EXPECT_EQ(keys.size(), 31u);

  // Without the zero between copies, these two texts would both stretch to the same four repeats
  // of abcdefgh and so give one key.
  const std::string s8 = "abcdefgh", s16 = "abcdefghabcdefgh";
  unsigned char o8[32], o16[32];
  CISAes::StretchKey(o8, s8.data(), 8);
  CISAes::StretchKey(o16, s16.data(), 16);
  EXPECT_NE(Bytes(o8, o8 + 32), Bytes(o16, o16 + 32));
  EXPECT_NE(EncryptWith(Bytes(s8.begin(), s8.end()), 1, Seq(16), false),
            EncryptWith(Bytes(s16.begin(), s16.end()), 1, Seq(16), false));
}

TEST(Xts, StretchedTextKeyEqualsOracleUnderStretchedKey) {
  const Bytes text = {'p', 'w', '1', '2', '3', '4', '5', '6'};
  unsigned char k[32];
  CISAes::StretchKey(k, text.data(), 8);
  const Bytes plain = Pseudo(16, 3);
  EXPECT_EQ(EncryptWith(text, 16, plain, false), XtsOracle(Bytes(k, k + 32), 16, plain, 1));
}

TEST(Xts, LongMaterialIsReportedAndCut) {
  const Bytes m40 = Pseudo(40, 4);
  const Bytes plain = Pseudo(32, 5);
  CAssertProbe probe;
  Bytes a = plain;
  CISAes x;
  EXPECT_EQ(x.Encrypt(a.data(), 32, m40.data(), 40, 7), 0);
  // Material over 32 bytes is reported once and its first 32 bytes are used. The call still
  // succeeds and IsOK stays true.
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_TRUE(x.IsOK());
  EXPECT_EQ(a, XtsOracle(Bytes(m40.begin(), m40.begin() + 32), 7, plain, 1));
}

TEST(Xts, EmptyMaterialIsRefused) {
  const Bytes key = Seq(32), plain = Seq(32);
  CAssertProbe probe;
  CISAes x;
  Bytes a = plain;
  EXPECT_NE(x.Encrypt(a.data(), 32, key.data(), 0, 1), 0);
  EXPECT_GE(probe.Count(), 1);
  EXPECT_FALSE(x.IsOK());
  EXPECT_EQ(a, plain);

  // A key set before stays in place.
  CISAes y;
  y.SetKey(key.data(), 32);
  // The empty key sets the error flag but does not replace the key from the line before, so the
  // next Encrypt returns 0 and matches the oracle under that key.
  y.SetKey(key.data(), 0);
  EXPECT_FALSE(y.IsOK());
  EXPECT_EQ(y.Encrypt(a.data(), 32, 1), 0);
  EXPECT_EQ(a, XtsOracle(key, 1, plain, 1));
}

TEST(Xts, ShortBuffersFailAndTheFlagSticks) {
  const Bytes key = Seq(32);
  for (int j = 0; j <= 40; ++j) {
    CISAes x;
    // One spare byte keeps the vector from being empty at j = 0, so data() points at real storage.
    // XTS needs one full block, hence the limit of 16.
    Bytes buf = Pseudo(static_cast<size_t>(j) + 1, static_cast<unsigned>(j));
    const int r = x.Encrypt(buf.data(), j, key.data(), 32, 3);
    EXPECT_EQ(x.IsOK(), j >= 16) << j;
    EXPECT_EQ(r == 0, j >= 16) << j;
  }
  CISAes x;
  Bytes buf = Pseudo(15, 6);
  const Bytes orig = buf;
  EXPECT_NE(x.Encrypt(buf.data(), 15, key.data(), 32, 3), 0);
  EXPECT_EQ(buf, orig);
  EXPECT_FALSE(x.IsOK());
  Bytes ok = Pseudo(32, 7);
  // The key given to the failed 15-byte call is still usable here. This call returns 0, yet IsOK
  // stays false, so callers must look at the return value to judge a single call.
  EXPECT_EQ(x.Encrypt(ok.data(), 32, 3), 0);
  EXPECT_FALSE(x.IsOK());
  Bytes d = Pseudo(15, 8);
  EXPECT_NE(x.Decrypt(d.data(), 15, 3), 0);
}

TEST(Xts, BothPathsAgreeWithOpenSsl) {
  const std::vector<int> lengths = {16, 17, 31, 32, 33, 47, 48, 100, 511, 512, 4096, 4111, 65535, 70000};
  // The values lie on both sides of the 32-bit limit, and the negative ones check that the
  // sector's bit pattern is used as it is.
  const std::vector<long long> sectors = {0, 1, 32, 0xFFFFFFFFLL, 0x100000000LL, 123456789012LL, -1, -77};
  unsigned seed = 100;
  for (int len : lengths) {
    for (long long s : sectors) {
      Bytes key = Pseudo(32, ++seed);
      key[16] ^= 1;  // halves differ
      const Bytes plain = Pseudo(static_cast<size_t>(len), ++seed);
      const Bytes want = XtsOracle(key, s, plain, 1);
      ASSERT_EQ(want.size(), plain.size());
      EXPECT_EQ(EncryptWith(key, s, plain, true), want) << len << " " << s;
      EXPECT_EQ(EncryptWith(key, s, plain, false), want) << len << " " << s;
      EXPECT_EQ(DecryptWith(key, s, want, true), plain) << len << " " << s;
      EXPECT_EQ(XtsOracle(key, s, want, 0), plain);
    }
  }
}

TEST(Xts, SixteenMebibyteUnitBothPaths) {
  const size_t n = 16u << 20;
  Bytes key = Pseudo(32, 9);
  const Bytes plain = Pseudo(n, 10);
  const Bytes want = XtsOracle(key, 42, plain, 1);
  const Bytes own = EncryptWith(key, 42, plain, true);
  EXPECT_TRUE(own == want);
  EXPECT_TRUE(DecryptWith(key, 42, own, true) == plain);
}

TEST(Xts, UnitAboveSixteenMebibytesTakesOwnPath) {
  // This is 2^20 + 1 blocks, one more than XTS allows in a data unit and than OpenSSL accepts. The
  // oracle can therefore check just the head, and the round trip covers the last block. As the
  // length is a whole number of blocks, nothing is stolen and the head does not depend on that
  // block.
  const size_t n = (16u << 20) + 16;
  const Bytes key = Pseudo(32, 11);
  const Bytes plain = Pseudo(n, 12);
  const Bytes c = EncryptWith(key, 9, plain, false);
  // The first 2^20 blocks see the same tweaks as a 16 MiB unit.
  const Bytes head = XtsOracle(key, 9, Bytes(plain.begin(), plain.begin() + (16 << 20)), 1);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), c.begin()));
  EXPECT_TRUE(c != plain);
  EXPECT_TRUE(DecryptWith(key, 9, c, false) == plain);
}

}  // namespace

namespace {
TEST(XtsOracleCheck, BlockwiseOracleReproducesTheStandardVectors) {
  // The block-wise oracle is itself tested first, on a known vector and against XtsOracle in both
  // directions, before its result is used to judge CISAes below.
  EXPECT_EQ(ToHex(XtsEcbOracle(Bytes(32, 0), 0, Bytes(32, 0), 1)),
            "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e");
  const Bytes key = Seq(32), plain = Seq(50);
  EXPECT_EQ(XtsEcbOracle(key, 5, plain, 1), XtsOracle(key, 5, plain, 1));
  EXPECT_EQ(XtsEcbOracle(key, 5, XtsOracle(key, 5, plain, 1), 0), plain);
  // Equal halves through our own path against the block-wise oracle.
  Bytes same = Pseudo(16, 77);
  same.insert(same.end(), same.begin(), same.end());
  const Bytes data = Pseudo(70, 78);
  CISAes x;
  Bytes buf = data;
  EXPECT_EQ(x.Encrypt(buf.data(), 70, same.data(), 32, 9), 0);
  EXPECT_EQ(buf, XtsEcbOracle(same, 9, data, 1));
}
}  // namespace
