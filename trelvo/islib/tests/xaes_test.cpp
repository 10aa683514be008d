/*
 * Checks the key class and the cipher bound to a key store item against a second implementation of
 * the same arithmetic. The model functions rebuild key derivation, hashing and scrambling from one
 * primitive, the XTS oracle, and the key tests compare those bytes with what CXAESKey makes of the
 * same input. Raw and Of carry byte vectors into and out of the key class. The cipher tests bind a
 * CXAES to an item, or to none, and check results, refusals and buffers that must stay untouched.
 */
#include "xaes.h"

#include <gtest/gtest.h>

#include <set>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "isguid.h"
#include "xaeskeystoreitem.h"

using namespace cryptotest;

namespace {

// Independent model of the key derivations and key values over the block-wise XTS oracle.
namespace model {

// The sector number passed to the oracle equals the data length throughout these tests, 32 here
// and 40, 48 or 100 below. The length thus enters the result, and a buffer must be decrypted with
// the length it was encrypted with.
Bytes Enc(const Bytes &data, const Bytes &key, long long sector) { return XtsEcbOracle(key, sector, data, 1); }

// One mixing round that updates both arguments. A keeps a byte-wise running sum of the K values
// and serves as the encryption key, so each round depends on those before it. The closing XOR
// needs the already updated A.
void Mix(Bytes &K, Bytes &A) {
  for (int i = 0; i < 32; ++i)
    A[static_cast<size_t>(i)] = static_cast<unsigned char>(A[static_cast<size_t>(i)] + K[static_cast<size_t>(i)]);
  K = Enc(K, A, 32);
  for (int i = 0; i < 32; ++i) K[static_cast<size_t>(i)] ^= A[static_cast<size_t>(i)];
}

// Adds input bytes into K while p cycles through the 32 key bytes and t through the input. With
// repeat, the work goes on until the key has been filled and the input has ended at least once.
// Three bytes give eleven mixes: ten at bytes 3 to 30 and one when byte 32 fills the key. The
// input needs at least one byte, since d[0] is read first.
Bytes Derive(const Bytes &d, bool repeat) {
  Bytes K(32, 0), A(32, 0);
  size_t p = 0, t = 0;
  bool wrapped = false, ended = false;
  for (;;) {
    K[p] = static_cast<unsigned char>(K[p] + d[t]);
    const bool endNow = t + 1 == d.size();
    t = endNow ? 0 : t + 1;
    ended = ended || endNow;
    const bool wrapNow = ++p == 32;
    if (wrapNow) {
      p = 0;
      wrapped = true;
    }
    // Leaving before the mix keeps an unrepeated input of up to 32 bytes as it is, padded with
    // zeros. A longer one was already mixed at each earlier wrap.
    if (endNow && !repeat) return K;
    // A 32-byte input ends and wraps in the same step and is mixed once; 33 bytes are mixed twice,
    // at bytes 32 and 33. The end of the input does not reset p, so the next pass starts where
    // this one stopped.
    if (wrapNow || endNow) Mix(K, A);
    if (wrapped && ended) return K;
  }
}

uint64_t Le64(const Bytes &b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[off + static_cast<size_t>(i)];
  return v;
}

// The check value is the state just before the last encryption, so encrypting it once more under K
// yields the hash, the first eight bytes read as little-endian.
uint64_t Hash(const Bytes &K, Bytes *check) {
  Bytes B = Enc(K, K, 32);
  for (int i = 0; i < 32; ++i)
    B[static_cast<size_t>(i)] = static_cast<unsigned char>(B[static_cast<size_t>(i)] + K[static_cast<size_t>(i)]);
  B = Enc(B, K, 32);
  if (check) *check = B;
  B = Enc(B, K, 32);
  return Le64(B, 0);
}

// Only the first eight bytes take n, as a sum modulo 2^64, so a negative n is fine: -1 lowers the
// word by one. The encryption key is the unchanged K, not the altered copy.
Bytes Scramble(const Bytes &K, long long n) {
  Bytes out = K;
  const uint64_t w = Le64(K, 0) + static_cast<uint64_t>(n);
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<unsigned char>(w >> (8 * i));
  return Enc(out, K, 32);
}

Bytes ListKey(const Bytes &K) {
  uint64_t s = 0;
  for (size_t i = 0; i < 4; ++i) s += Le64(K, 8 * i);
  return Scramble(K, static_cast<long long>(s));
}

}  // namespace model

Bytes Of(const CXAESKey &k) { return Bytes(k.GetKeyBuf(), k.GetKeyBuf() + 32); }

CXAESKey Raw(const Bytes &b, bool repeat) {
  CXAESKey k;
  k.SetKey_Raw(b.data(), static_cast<int>(b.size()), repeat);
  return k;
}

// Repeats 1234567890: at i = 9 the offset is -1, which turns '1' into '0'.
std::string Digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('1' + (i % 10 == 9 ? -1 : static_cast<int>(i % 10)));
  return s;
}

TEST(AesKey, RawWithoutRepeatAndGuid) {
  const Bytes b = Pseudo(32, 1);
  EXPECT_EQ(Of(Raw(b, false)), b);
  const Bytes h = Pseudo(16, 2);
  Bytes want = h;
  want.insert(want.end(), 16, 0);
  EXPECT_EQ(Of(Raw(h, false)), want);
  CISGuidBase g;
  std::memcpy(g.GetBytes(), h.data(), 16);
  CXAESKey k;
  k.SetKey_(g);
  EXPECT_EQ(Of(k), want);
}

TEST(AesKey, TextDerivationEqualsRawWithRepeat) {
  EXPECT_EQ(Digits(12), "123456789012");
  std::map<size_t, Bytes> keys;
  for (size_t L : {1u, 3u, 7u, 13u, 16u, 23u, 31u, 32u, 33u, 49u, 64u, 65u, 100u}) {
    const std::string t = Digits(L);
    CXAESKey a;
    a.SetKey_(t.c_str());
    const Bytes tb(t.begin(), t.end());
    EXPECT_EQ(Of(a), Of(Raw(tb, true))) << L;
    EXPECT_EQ(Of(a), model::Derive(tb, true)) << L;
    keys[L] = Of(a);
    // Above 32 bytes and off a multiple of 32, a trailing zero byte adds nothing to K and only
    // delays the closing mix by one step. At 64 the wrap has already mixed, so the extra byte
    // would cause one more round and another key.
    if (L == 33 || L == 49 || L == 65 || L == 100) {
      Bytes withNul = tb;
      withNul.push_back(0);
      EXPECT_EQ(Of(Raw(withNul, true)), Of(a)) << L;
    }
  }
  for (size_t L : {3u, 7u, 13u, 23u, 32u, 33u}) {
    EXPECT_NE(keys[L], Bytes(32, 0)) << L;
    EXPECT_NE(keys[L], keys[49]) << L;
  }
  EXPECT_NE(keys[49], Bytes(32, 0));
}

TEST(AesKey, ModelAgreesOnRandomInputs) {
  for (unsigned i = 0; i < 50; ++i) {
    // Lengths range from 1 to 87, which covers inputs shorter than the key and inputs that wrap it
    // twice.
    const Bytes d = Pseudo(1 + (i * 7) % 90, 100 + i);
    EXPECT_EQ(Of(Raw(d, false)), model::Derive(d, false)) << i;
    EXPECT_EQ(Of(Raw(d, true)), model::Derive(d, true)) << i;
    const Bytes kb = Pseudo(32, 200 + i);
    CXAESKey k = Raw(kb, false);
    CXAESKey check;
    Bytes mcheck;
    const CXKeyHash h = k.GetEncryptedKeyAndHash(&check);
    EXPECT_EQ(static_cast<uint64_t>(h.GetValue()), model::Hash(kb, &mcheck)) << i;
    EXPECT_EQ(Of(check), mcheck) << i;
    for (long long n : {-1LL, std::numeric_limits<long long>::min(), 1LL << 40, static_cast<long long>(i)}) {
      CXAESKey s = k;
      s.ScrambleKey(n);
      EXPECT_EQ(Of(s), model::Scramble(kb, n)) << i << " " << n;
    }
    CXAESKey list;
    k.GetListKeyForKey(list);
    EXPECT_EQ(Of(list), model::ListKey(kb)) << i;
    EXPECT_EQ(Of(k), kb);
  }
}

TEST(AesKey, KeyHashWithAndWithoutCheck) {
  CXAESKey k = Raw(Pseudo(32, 3), false);
  CXAESKey check;
  const CXKeyHash a = k.GetEncryptedKeyAndHash(&check);
  const CXKeyHash b = k.GetEncryptedKeyAndHash();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.GetShortValue(), static_cast<uint32_t>(static_cast<uint64_t>(a.GetValue())));
  CXAESKeyStoreItem *item = new CXAESKeyStoreItem(k, EKeyStoreType_Bit_KeyValid | EKeyStoreType_Bit_Account);
  CXAES aes(item);
  EXPECT_TRUE(aes.VerifyEncryptedKey(check));
  CXAESKey flipped = check;
  // Byte 17 lies in the second 16-byte block, which under XTS does not affect the eight bytes that
  // form the hash. Verification must therefore compare more than the hash to notice this bit.
  flipped.GetKeyBuf()[17] ^= 0x08;
  EXPECT_FALSE(aes.VerifyEncryptedKey(flipped));
  EXPECT_EQ(aes.GetEncryptedKeyAndHash(), a);
}

TEST(AesKey, BlocksRoundTrip) {
  CXAESKey k = Raw(Pseudo(32, 4), false);
  const Bytes orig = Pseudo(32, 5);
  Bytes buf = orig;
  for (int i = 0; i < 100; ++i) k.EncryptBlock(buf.data(), 32);
  EXPECT_NE(buf, orig);
  for (int i = 0; i < 100; ++i) k.DecryptBlock(buf.data(), 32);
  EXPECT_EQ(buf, orig);
  Bytes once = orig;
  k.EncryptBlock(once.data(), 32);
  EXPECT_EQ(once, XtsEcbOracle(Of(k), 32, orig, 1));
}

// XTS splits the 32 bytes into two AES keys, and some libraries refuse equal halves. The key class
// has to accept them in both directions.
TEST(AesKey, EqualHalvesEncryptAndDecrypt) {
  Bytes half = Pseudo(16, 6), kb = half;
  kb.insert(kb.end(), half.begin(), half.end());
  CXAESKey k = Raw(kb, false);
  const Bytes orig = Pseudo(48, 7);
  Bytes buf = orig;
  k.EncryptBlock(buf.data(), 48);
  EXPECT_EQ(buf, XtsEcbOracle(kb, 48, orig, 1));
  k.DecryptBlock(buf.data(), 48);
  EXPECT_EQ(buf, orig);
}

TEST(AesKey, DirectCopiesNeedThirtyTwoBytes) {
  CXAESKey k = Raw(Pseudo(32, 8), false);
  const Bytes before = Of(k);
  Bytes src = Pseudo(40, 9), dst(40, 0xEE);
  CAssertProbe probe;
  // One byte too few or too many is refused with an assertion, and neither the key nor the
  // destination may be partly written.
  EXPECT_FALSE(k.SetKey_RawDirect(src.data(), 31));
  EXPECT_TRUE(probe.Saw("bool CXAESKey::SetKey_RawDirect(const void *, int)"));
  EXPECT_FALSE(k.GetKey_RawDirect(dst.data(), 33));
  EXPECT_TRUE(probe.Saw("bool CXAESKey::GetKey_RawDirect(void *, int)"));
  EXPECT_EQ(Of(k), before);
  EXPECT_EQ(dst, Bytes(40, 0xEE));
  EXPECT_TRUE(k.SetKey_RawDirect(src.data(), 32));
  EXPECT_TRUE(k.GetKey_RawDirect(dst.data(), 32));
  EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 32), Bytes(src.begin(), src.begin() + 32));
}

TEST(AesKey, EmptyInputsAndZeroKey) {
  CAssertProbe probe;
  CXAESKey k;
  EXPECT_FALSE(k.IsValid());
  k.SetKey_("");
  EXPECT_TRUE(probe.Saw("void CXAESKey::SetKey_(const char *)"));
  EXPECT_FALSE(k.IsValid());
  CXAESKey r = Raw(Pseudo(32, 10), false);
  r.SetKey_Raw(nullptr, 0, true);
  EXPECT_EQ(Of(r), Bytes(32, 0));

  probe.Reset();
  CXAESKey z;
  z.ScrambleKey(5);
  EXPECT_TRUE(probe.Saw("void CXAESKey::ScrambleKey(__int64)"));
  EXPECT_TRUE(z.IsValid());  // the steps still ran
  Bytes buf = Pseudo(32, 11);
  CXAESKey z1, z2;
  z1.EncryptBlock(buf.data(), 32);
  EXPECT_TRUE(probe.Saw("void CXAESKey::EncryptBlock(void *, int)"));
  z2.DecryptBlock(buf.data(), 32);
  EXPECT_TRUE(probe.Saw("void CXAESKey::DecryptBlock(void *, int)"));

  CXAESKey one;
  // Only the last byte is set, so a validity test that stopped short of byte 31 would fail here.
  one.GetKeyBuf()[31] = 1;
  EXPECT_TRUE(one.IsValid());
  one.Clear();
  EXPECT_FALSE(one.IsValid());
}

TEST(AesKey, XorAndAdd) {
  CXAESKey a = Raw(Bytes(32, 0xF0), false), b = Raw(Bytes(32, 0x20), false);
  CXAESKey c = a;
  EXPECT_EQ(c.__xor(b), 32);
  EXPECT_EQ(Of(c), Bytes(32, 0xD0));
  c = a;
  c.__add(b);
  // 0xF0 + 0x20 is 0x110, and each byte keeps 0x10. A carry into the neighbouring byte would show
  // up as 0x11.
  EXPECT_EQ(Of(c), Bytes(32, 0x10));
}

TEST(AesKey, RandomKeysDiffer) {
  CXAESKey a, b;
  a.CreateRandomKey();
  b.CreateRandomKey();
  EXPECT_TRUE(a.IsValid());
  EXPECT_NE(Of(a), Of(b));
}

TEST(Cipher, BoundItemRoundTripAndStickyFailure) {
  CXAESKey k = Raw(Pseudo(32, 12), false);
  CXAES aes(new CXAESKeyStoreItem(k, EKeyStoreType_Bit_KeyValid | EKeyStoreType_Bit_Group));
  const Bytes orig = Pseudo(100, 13);
  Bytes buf = orig;
  EXPECT_TRUE(aes.Encrypt_(buf.data(), 100));
  EXPECT_EQ(buf, XtsEcbOracle(Of(k), 100, orig, 1));
  EXPECT_TRUE(aes.Decrypt_(buf.data(), 100));
  EXPECT_EQ(buf, orig);
  Bytes small = Pseudo(15, 14);
  // Fifteen bytes are less than one AES block, which XTS cannot encrypt. The failure stays with
  // the object: later calls with a good length are refused too, even when the caller supplies the
  // key.
  EXPECT_FALSE(aes.Encrypt_(small.data(), 15));
  EXPECT_FALSE(aes.Encrypt_(buf.data(), 100));
  EXPECT_FALSE(aes.Decrypt_(buf.data(), 100));
  EXPECT_FALSE(aes.__Encrypt(buf.data(), 100, k));
}

TEST(Cipher, UnboundOrInvalidItem) {
  CAssertProbe probe;
  CXAES none;
  const Bytes orig = Pseudo(64, 15);
  Bytes buf = orig;
  EXPECT_FALSE(none.Encrypt_(buf.data(), 64));
  EXPECT_EQ(buf, orig);
  EXPECT_TRUE(probe.Saw("bool CXAES::Encrypt_(void *, int)"));
  EXPECT_FALSE(none.Decrypt_(buf.data(), 64));
  EXPECT_TRUE(probe.Saw("bool CXAES::Decrypt_(void *, int)"));
  CXAESKey c = Raw(Pseudo(32, 16), false);
  // Without an item the hash is the reserved value 1 and the caller's key is overwritten with
  // zeros, so no stale key is left in c.
  EXPECT_EQ(none.GetEncryptedKeyAndHash(&c).GetValue(), 1);
  EXPECT_EQ(Of(c), Bytes(32, 0));
  EXPECT_TRUE(probe.Saw("CXKeyHash CXAES::GetEncryptedKeyAndHash(CXAESKey *)"));

  // An item whose key-valid bit is clear.
  CXAES cleared(new CXAESKeyStoreItem(Raw(Pseudo(32, 17), false), EKeyStoreType_Bit_Account));
  EXPECT_FALSE(cleared.Encrypt_(buf.data(), 64));
  // Comparing with orig again also covers the refused Decrypt_ above, after which the buffer was
  // not checked.
  EXPECT_EQ(buf, orig);
}

// These calls take the key from the caller, so a missing item does not stop them.
TEST(Cipher, CallerKeyWithoutValidityTest) {
  CXAES none;
  const CXAESKey k = Raw(Pseudo(32, 18), false);
  const Bytes orig = Pseudo(40, 19);
  Bytes buf = orig;
  EXPECT_TRUE(none.__Encrypt(buf.data(), 40, k));
  EXPECT_EQ(buf, XtsEcbOracle(Of(k), 40, orig, 1));
  EXPECT_TRUE(none.__Decrypt(buf.data(), 40, k));
  EXPECT_EQ(buf, orig);
}

}  // namespace
