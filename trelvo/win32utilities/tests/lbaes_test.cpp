/*
 * Checks AES in two layers: the plain block functions against known cipher texts, and CLBAes
 * against OpenSSL's EVP results for CBC and ECB. A CLBAes object carries state from call to call:
 * key field, key size, prepared direction, block size and chaining block, so the order of calls
 * within a test matters. CAssertProbe counts the reports the code raises, which lets a test tell a
 * reported refusal from a silent one. Most refusal tests also compare the buffer with its old
 * content.
 */
#include "lbaes.h"

#include <gtest/gtest.h>

#include "assertprobe.h"
#include "crypto_test_util.h"

using namespace cryptotest;

namespace {

// One known answer: the key length in bytes and the expected cipher text in hex. The length also
// fixes the expected round count.
struct Fips197Case {
  int bytes;
  const char *cipher;
};

class LowerLayer : public ::testing::TestWithParam<Fips197Case> {};

TEST_P(LowerLayer, AppendixCVectorsBothDirectionsAndLengthForms) {
  const auto c = GetParam();
  const Bytes key = Seq(static_cast<size_t>(c.bytes));
  const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
  // A key length may be given in bytes or in bits, so 16 and 128 must set up the same key and give
  // the same cipher text.
  for (int len : {c.bytes, c.bytes * 8}) {
    T_Aes enc, dec;
    ASSERT_NE(aes_set_encrypt_key(key.data(), len, &enc), 0);
    // Rounds are key bytes / 4 + 6: 16 gives 10, 24 gives 12 and 32 gives 14.
    EXPECT_EQ(enc.nRounds, c.bytes / 4 + 6);
    unsigned char out[16], back[16];
    ASSERT_NE(aes_encrypt_block(plain.data(), out, &enc), 0);
    EXPECT_EQ(ToHex(out, 16), c.cipher);
    // Decryption needs a schedule of its own, made from the same key; the one in enc is refused
    // for this direction.
    ASSERT_NE(aes_set_decrypt_key(key.data(), len, &dec), 0);
    ASSERT_NE(aes_decrypt_block(out, back, &dec), 0);
    EXPECT_EQ(Bytes(back, back + 16), plain);
    // In place through the reporting wrappers.
    T_Aes s;
    ASSERT_NE(set_key_AES_low(key.data(), len, 1, &s), 0);
    unsigned char io[16];
    // Input and output are the same buffer here, so the wrapper must cope with full overlap.
    std::memcpy(io, plain.data(), 16);
    encrypt_AES_low(io, io, &s);
    EXPECT_EQ(ToHex(io, 16), c.cipher);
  }
}

INSTANTIATE_TEST_SUITE_P(Aes, LowerLayer,
                         ::testing::Values(Fips197Case{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                                           Fips197Case{24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                                           Fips197Case{32, "8ea2b7ca516745bfeafc49904b496089"}));

TEST(LowerLayerRefusal, BadKeyLengthsGiveZeroAndNoRounds) {
  const Bytes key = Seq(32);
  // 15 and 7 are no AES key size in bytes, 129 is none in bits, and 0 is none in either. A refused
  // setup has to return 0 and also leave nRounds at 0.
  for (int len : {15, 129, 0, 7}) {
    T_Aes s;
    EXPECT_EQ(aes_set_encrypt_key(key.data(), len, &s), 0) << len;
    EXPECT_EQ(s.nRounds, 0);
    EXPECT_EQ(aes_set_decrypt_key(key.data(), len, &s), 0) << len;
    EXPECT_EQ(s.nRounds, 0);
  }
}

TEST(LowerLayerRefusal, WrongDirectionLeavesOutputUntouched) {
  const Bytes key = Seq(16);
  T_Aes enc;
  ASSERT_NE(aes_set_encrypt_key(key.data(), 16, &enc), 0);
  unsigned char in[16] = {1, 2, 3}, out[16];
  // A known fill makes a stray write visible: the refused call must leave all 16 output bytes at
  // 0xA5.
  std::memset(out, 0xA5, 16);
  EXPECT_EQ(aes_decrypt_block(in, out, &enc), 0);
  for (unsigned char b : out) EXPECT_EQ(b, 0xA5);
  CAssertProbe probe;
  decrypt_AES_low(in, out, &enc);
  EXPECT_EQ(probe.Count(), 2);  // the report and the exception point
  for (unsigned char b : out) EXPECT_EQ(b, 0xA5);
}

TEST(BuildKey, DerivesSizeAndKeyFromMaterial) {
  const Bytes m10 = Seq(10, 1), m20 = Seq(20, 1), m40 = Seq(40, 200), m32 = Seq(32, 7);
  CLBAes a;
  // False does not mean refusal here. Ten bytes are stretched to a 16-byte key, and both size and
  // key are set.
  EXPECT_FALSE(a.BuildKey(m10.data(), 10));
  EXPECT_EQ(a.GetCurrKeySize(), 16);
  Bytes want(32, 0);
  // Short material repeats from its start, so key bytes 10 to 15 equal material bytes 0 to 5. The
  // rest of the 32-byte field must be zero.
  for (int i = 0; i < 16; ++i) want[static_cast<size_t>(i)] = m10[static_cast<size_t>(i % 10)];
  EXPECT_EQ(Bytes(a.GetKeyField(), a.GetKeyField() + 32), want);

  EXPECT_FALSE(a.BuildKey(m20.data(), 20));
  EXPECT_EQ(a.GetCurrKeySize(), 24);
  want.assign(32, 0);
  // Twenty bytes go up to the next size, 24; key bytes 20 to 23 repeat material bytes 0 to 3.
  for (int i = 0; i < 24; ++i) want[static_cast<size_t>(i)] = m20[static_cast<size_t>(i % 20)];
  EXPECT_EQ(Bytes(a.GetKeyField(), a.GetKeyField() + 32), want);

  EXPECT_FALSE(a.BuildKey(m40.data(), 40));
  EXPECT_EQ(a.GetCurrKeySize(), 32);
  want.assign(m40.begin(), m40.begin() + 32);
  // Material beyond 32 bytes is added onto the start of the key, modulo 256. With 40 bytes, key
  // byte 0 is m40[0] + m40[32], and bytes 8 to 31 stay as given.
  for (int i = 0; i < 8; ++i)
    want[static_cast<size_t>(i)] =
        static_cast<unsigned char>(m40[static_cast<size_t>(i)] + m40[static_cast<size_t>(32 + i)]);
  EXPECT_EQ(Bytes(a.GetKeyField(), a.GetKeyField() + 32), want);

  // Material of exactly 32 bytes is taken unchanged, and here the result is true.
  EXPECT_TRUE(a.BuildKey(m32.data(), 32));
  EXPECT_EQ(Bytes(a.GetKeyField(), a.GetKeyField() + 32), m32);
}

TEST(BuildKey, EmptyMaterialIsRefusedAndKeepsKeyAndSchedule) {
  const Bytes m = Seq(32);
  CLBAes a;
  a.BuildKey(m.data(), 32);
  Bytes buf = Seq(32);
  // This call prepares the encryption schedule, so that the test can show it outlives the refused
  // BuildKey calls.
  a.Encrypt(buf.data(), 32u, static_cast<__int64>(0));
  ASSERT_EQ(a.GetPreparedDirection(), 1);
  CAssertProbe probe;
  // Zero length and a null pointer are each reported once, and neither may disturb the key already
  // in place.
  EXPECT_FALSE(a.BuildKey(m.data(), 0));
  EXPECT_FALSE(a.BuildKey(nullptr, 5));
  EXPECT_EQ(probe.Count(), 2);
  EXPECT_EQ(a.GetCurrKeySize(), 32);
  EXPECT_EQ(Bytes(a.GetKeyField(), a.GetKeyField() + 32), m);
  EXPECT_EQ(a.GetPreparedDirection(), 1);
}

TEST(Cbc, MatchesOpenSslCbcWithTheDoubledValueAsIv) {
  const Bytes key = Pseudo(32, 1);
  const Bytes plain = Pseudo(2048, 2);
  // The 64-bit value fills both halves of the initialisation vector, low byte first: 5 becomes 05
  // and seven zero bytes, twice.
  const Bytes iv = FromHex("05000000000000000500000000000000");
  Bytes buf = plain;
  CLBAes a;
  a.Encrypt(buf.data(), 2048u, key.data(), 32u, static_cast<__int64>(5));
  EXPECT_EQ(buf, Evp(EVP_aes_256_cbc(), key, iv.data(), plain, 1));
  a.Decrypt(buf.data(), 2048u, key.data(), 32u, static_cast<__int64>(5));
  EXPECT_EQ(buf, plain);

  // Out of place, current key.
  Bytes out(2048);
  CLBAes b;
  b.BuildKey(key.data(), 32);
  b.Encrypt(out.data(), plain.data(), 2048u, static_cast<__int64>(5));
  EXPECT_EQ(out, Evp(EVP_aes_256_cbc(), key, iv.data(), plain, 1));
  Bytes back(2048);
  b.Decrypt(back.data(), out.data(), 2048u, static_cast<__int64>(5));
  EXPECT_EQ(back, plain);
}

// 40 bytes are two CBC blocks and a tail of 8. No padding is added: the last 16 bytes, 24 to 39,
// are encrypted once more as a single block, so the length stays 40.
TEST(Cbc, PartialTailReencryptsTheLastSixteenBytes) {
  const Bytes key = Pseudo(32, 3);
  const Bytes plain = Pseudo(40, 4);
  unsigned char iv[16] = {};
  iv[0] = iv[8] = 9;
  Bytes buf = plain;
  CLBAes a;
  a.Encrypt(buf.data(), 40u, key.data(), 32u, static_cast<__int64>(9));
  const Bytes cbc = Evp(EVP_aes_256_cbc(), key, iv, Bytes(plain.begin(), plain.begin() + 32), 1);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 24), Bytes(cbc.begin(), cbc.begin() + 24));
  // The window holds the last 8 cipher bytes of block two followed by the 8 plain tail bytes, and
  // it is encrypted without chaining.
  Bytes window(cbc.begin() + 24, cbc.begin() + 32);
  window.insert(window.end(), plain.begin() + 32, plain.end());
  EXPECT_EQ(Bytes(buf.begin() + 24, buf.end()), Evp(EVP_aes_256_ecb(), key, nullptr, window, 1));
  // Decryption has to undo the window first, because it holds half of the cipher text that block
  // two needs.
  a.Decrypt(buf.data(), 40u, key.data(), 32u, static_cast<__int64>(9));
  EXPECT_EQ(buf, plain);
}

// The prepared direction reads 0 for no schedule, 1 for encryption and 2 for decryption. Setting
// the same key again keeps the schedule, while a different key drops it.
TEST(Cbc, ScheduleKeptForSameMaterialRebuiltOnDirectionChange) {
  const Bytes key = Pseudo(32, 5);
  Bytes buf = Pseudo(64, 6);
  CLBAes a;
  EXPECT_EQ(a.GetPreparedDirection(), 0);
  a.Encrypt(buf.data(), 64u, key.data(), 32u, static_cast<__int64>(1));
  EXPECT_EQ(a.GetPreparedDirection(), 1);
  a.BuildKey(key.data(), 32);
  EXPECT_EQ(a.GetPreparedDirection(), 1);
  a.Decrypt(buf.data(), 64u, key.data(), 32u, static_cast<__int64>(1));
  EXPECT_EQ(a.GetPreparedDirection(), 2);
  const Bytes other = Pseudo(32, 7);
  a.BuildKey(other.data(), 32);
  EXPECT_EQ(a.GetPreparedDirection(), 0);
}

TEST(Unchained, EachBlockAloneAndTailRule) {
  const Bytes key = Pseudo(16, 8);
  const Bytes plain = Pseudo(50, 9);
  CLBAes a;
  // The size is given in bits here, and SetKey then expects the matching 16 bytes.
  a.SetKeySize(128);
  a.SetKey(key.data(), 16);
  Bytes buf = plain;
  a.Encrypt(buf.data(), 50u);
  Bytes want = Evp(EVP_aes_128_ecb(), key, nullptr, Bytes(plain.begin(), plain.begin() + 48), 1);
  want.insert(want.end(), plain.begin() + 48, plain.end());
  // The tail window starts at 50 - 16 = 34, so it takes 14 cipher bytes from the third block and
  // the 2 plain bytes left over.
  const Bytes last = Evp(EVP_aes_128_ecb(), key, nullptr, Bytes(want.begin() + 34, want.end()), 1);
  std::copy(last.begin(), last.end(), want.begin() + 34);
  EXPECT_EQ(buf, want);
  CAssertProbe probe;
  a.Decrypt(buf.data(), 50u);
  EXPECT_EQ(probe.Count(), 1);  // not a multiple of 16 in a keyless decrypt
  EXPECT_EQ(buf, plain);
}

TEST(Cbc, KeylessDecryptReportsTailButProcessesIt) {
  const Bytes key = Pseudo(24, 10);
  const Bytes plain = Pseudo(37, 11);
  CLBAes a;
  a.BuildKey(key.data(), 24);
  Bytes buf = plain;
  CAssertProbe probe;
  // A negative value must round-trip too. Encrypting a partial tail raises no report, unlike the
  // keyless decrypt below.
  a.Encrypt(buf.data(), 37u, static_cast<__int64>(-3));
  EXPECT_EQ(probe.Count(), 0);
  a.Decrypt(buf.data(), 37u, static_cast<__int64>(-3));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(buf, plain);
  // The key-taking decrypt does not report.
  a.Encrypt(buf.data(), 37u, key.data(), 24u, static_cast<__int64>(2));
  probe.Reset();
  a.Decrypt(buf.data(), 37u, key.data(), 24u, static_cast<__int64>(2));
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_EQ(buf, plain);
}

// The tail rule needs a full 16-byte window, so 15 bytes cannot be processed at all. Each of the
// four calls reports once and leaves the data as it was.
TEST(Cbc, ShortDataIsReportedAndUntouched) {
  const Bytes key = Pseudo(32, 12);
  CLBAes a;
  a.BuildKey(key.data(), 32);
  Bytes buf = Pseudo(15, 13);
  const Bytes orig = buf;
  CAssertProbe probe;
  a.Encrypt(buf.data(), 15u, static_cast<__int64>(1));
  a.Decrypt(buf.data(), 15u, static_cast<__int64>(1));
  a.Encrypt(buf.data(), 15u);
  a.Encrypt(buf.data(), 15u, key.data(), 32u, static_cast<__int64>(1));
  EXPECT_EQ(probe.Count(), 4);
  EXPECT_EQ(buf, orig);
}

TEST(StreamingCbc, ChainingCarriesIntoTheNextCall) {
  const Bytes key = Pseudo(32, 14);
  const Bytes plain = Pseudo(96, 15);
  const Bytes iv = Pseudo(16, 16);
  CLBAes a;
  a.BuildKey(key.data(), 32);
  // The streaming calls take no length; the block size set here says how much each one processes,
  // so 96 bytes need two calls.
  a.SetBlockSize(48);
  Bytes buf = plain;
  a.EncryptCBC(buf.data(), iv.data());
  // Without a vector argument the call chains from the last cipher block of the call before.
  // Passing a vector, as the first decrypt does, starts a new chain.
  a.EncryptCBC(buf.data() + 48);
  EXPECT_EQ(buf, Evp(EVP_aes_256_cbc(), key, iv.data(), plain, 1));
  a.DecryptCBC(buf.data(), iv.data());
  a.DecryptCBC(buf.data() + 48);
  EXPECT_EQ(buf, plain);

  // Zero initialisation value when none is given.
  Bytes z = plain;
  const unsigned char zero[16] = {};
  a.EncryptCBC(z.data(), nullptr);
  EXPECT_EQ(Bytes(z.begin(), z.begin() + 48),
            Evp(EVP_aes_256_cbc(), key, zero, Bytes(plain.begin(), plain.begin() + 48), 1));
}

TEST(StreamingCbc, ContinuingInTheWrongDirectionIsReported) {
  const Bytes key = Pseudo(32, 17);
  CLBAes a;
  a.BuildKey(key.data(), 32);
  Bytes buf = Pseudo(16, 18);
  const Bytes orig = buf;
  CAssertProbe probe;
  a.EncryptCBC(buf.data());  // no schedule prepared yet
  EXPECT_GE(probe.Count(), 1);
  EXPECT_EQ(buf, orig);
  // Passing a vector argument, even null, prepares the schedule; the form without one relies on a
  // schedule made earlier.
  a.EncryptCBC(buf.data(), nullptr);
  probe.Reset();
  a.DecryptCBC(buf.data());  // schedule is for encryption
  EXPECT_GE(probe.Count(), 1);
}

TEST(Management, KeySizeBlockSizeAndSetKey) {
  CLBAes a;
  EXPECT_EQ(a.GetCurrKeySize(), 0);
  EXPECT_EQ(a.GetBlockSize(), 16);
  // 56 is read as bits and gives 7 bytes. 100 is no accepted size, so the next call returns the 7
  // still in force.
  EXPECT_EQ(a.SetKeySize(56), 7);
  EXPECT_EQ(a.SetKeySize(100), 7);
  EXPECT_EQ(a.SetKeySize(192), 24);
  // 32 is taken as bytes, whereas 192 above was taken as bits.
  EXPECT_EQ(a.SetKeySize(32), 32);
  EXPECT_EQ(a.SetBlockSize(20), 16);
  EXPECT_EQ(a.SetBlockSize(2048), 2048);
  EXPECT_EQ(CLBAes::GetMinBlockSize(), 16);

  const Bytes key = Pseudo(32, 19);
  CAssertProbe probe;
  a.SetKeySize(16);
  a.SetKey(key.data(), 32);  // wrong length: reported, key-size bytes copied
  EXPECT_EQ(probe.Count(), 1);
  Bytes want(32, 0);
  std::copy(key.begin(), key.begin() + 16, want.begin());
  EXPECT_EQ(Bytes(a.GetKeyField(), a.GetKeyField() + 32), want);
}

TEST(Management, KeySizeWithoutScheduleReportsAndLeavesOutput) {
  CLBAes a;
  // SetKeySize accepts 7 bytes although AES has no such key, so the failure shows up first when
  // Encrypt needs a schedule.
  a.SetKeySize(7);
  const Bytes key = Pseudo(7, 20);
  a.SetKey(key.data(), 7);
  Bytes buf = Pseudo(32, 21);
  const Bytes orig = buf;
  CAssertProbe probe;
  a.Encrypt(buf.data(), 32u, static_cast<__int64>(0));
  EXPECT_GE(probe.Count(), 2);
  EXPECT_EQ(buf, orig);
}

TEST(Management, XorBlockAndIv) {
  const Bytes x = Pseudo(16, 22), y = Pseudo(16, 23);
  unsigned char out[16];
  CLBAes::XorBlock(out, x.data(), y.data());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], x[static_cast<size_t>(i)] ^ y[static_cast<size_t>(i)]);
  // The two-argument form works in place: out holds x ^ y, and a second XOR with y gives x back.
  CLBAes::XorBlock(out, y.data());
  EXPECT_EQ(Bytes(out, out + 16), x);

  // SetIV feeds the chaining block of the streaming form.
  const Bytes key = Pseudo(16, 24);
  CLBAes a;
  a.BuildKey(key.data(), 16);
  // The streaming call below passes no vector and so builds no schedule; the direction has to be
  // prepared by hand first.
  a.SetKeyDirection_SeparateCall(1);
  a.SetIV(0x0102030405060708LL);
  Bytes buf = Pseudo(16, 25);
  const Bytes plain = buf;
  a.EncryptCBC(buf.data());
  // SetIV stores the value low byte first in both halves, the same layout as the value passed to
  // Encrypt.
  const Bytes iv = FromHex("08070605040302010807060504030201");
  EXPECT_EQ(buf, Evp(EVP_aes_128_cbc(), key, iv.data(), plain, 1));
}

}  // namespace
