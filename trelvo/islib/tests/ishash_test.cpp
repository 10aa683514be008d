/*
 * Checks a SHA-512 implementation and the keyed hash class built around it against fixed digests
 * and against independent reference helpers. Digests are compared as lowercase hex text, so a
 * mismatch prints readably. The plain hash is driven as init, any number of updates, then final,
 * and its inner state is also compared block by block with Crypto++'s compression function. The
 * keyed tests run the same sequence through CISHash, either in one Hash call or in steps, and
 * cover key lengths around the block size, reuse of an object and copying one in mid-message.
 */
#include "ishash.h"

#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "crypto_test_util.h"

using namespace cryptotest;

namespace {

// Hashes the message in a single update; n may be 0 with a null p, as the empty-message check
// does.
std::string ShaHex(const unsigned char *p, uint32_t n) {
  SHA512_ctx ctx;
  SHA512Init(&ctx);
  SHA512Update(&ctx, p, n);
  unsigned char d[64];
  SHA512Final(d, &ctx);
  return ToHex(d, 64);
}

TEST(Sha512, PublishedDigests) {
  EXPECT_EQ(ShaHex(reinterpret_cast<const unsigned char *>("abc"), 3),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  const std::string empty = ShaHex(nullptr, 0);
  EXPECT_EQ(empty.substr(0, 16), "cf83e1357eefb8bd");
  EXPECT_EQ(empty.substr(112), "a538327af927da3e");
}

TEST(Sha512, OneAndTwoFinalBlocksMatchOpenSsl) {
  // Padding needs one 0x80 byte and a 16-byte length. With 111 bytes that makes exactly 128, one
  // block; with 112 it no longer fits and a second final block is needed. 127, 128 and 129
  // straddle the block boundary itself.
  for (size_t n : {111u, 112u, 127u, 128u, 129u, 1000u}) {
    const Bytes data = Pseudo(n, static_cast<unsigned>(n));
    EXPECT_EQ(ShaHex(data.data(), static_cast<uint32_t>(n)), ToHex(Sha512(data.data(), n))) << n;
  }
}

TEST(Sha512, PiecewiseUpdateAndNullDigest) {
  const Bytes data = Pseudo(777, 1);
  SHA512_ctx ctx;
  SHA512Init(&ctx);
  SHA512Update(&ctx, data.data(), 1);
  // The first byte leaves a partly filled block, so this piece has to top it up, run whole blocks
  // from an odd offset and keep a remainder. The pieces add up to 1 + 300 + 476 = 777.
  SHA512Update(&ctx, data.data() + 1, 300);
  SHA512Update(&ctx, data.data() + 301, 476);
  unsigned char d[64];
  SHA512Final(d, &ctx);
  EXPECT_EQ(ToHex(d, 64), ToHex(Sha512(data.data(), data.size())));
  SHA512Init(&ctx);
  SHA512Final(nullptr, &ctx);  // only finishes
}

// The message padded as the standard pads it: whole 128-byte blocks.
Bytes Padded(const std::string &message) {
  Bytes b(message.begin(), message.end());
  // For "abc" this gives 4 bytes, then 108 zeros up to 112, and the 16 length bytes complete one
  // block of 128. A 112-byte message is already at 113 here, so the zeros run on to 240 and the
  // result is two blocks.
  b.push_back(0x80);
  while (b.size() % 128 != 112) b.push_back(0);
  const uint64_t bits = uint64_t(message.size()) * 8;
  // The length field is 128 bits wide, high byte first. Its upper half is zero because the bit
  // count fits in 64 bits; for "abc" the lower half is seven zeros and 0x18, which is 24 bits.
  for (int i = 0; i < 8; ++i) b.push_back(0);
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<unsigned char>(bits >> (8 * i)));
  return b;
}

std::string ChainingValues(const SHA512_ctx &ctx) {
  unsigned char d[64];
  // Reads the state through a const context without padding, so the caller can go on updating
  // afterwards.
  SHA512Digest(&ctx, d);
  return ToHex(d, 64);
}

// The state after one more block, by Crypto++'s compression function.
std::string NextState(std::string state, const unsigned char *block) {
  alignas(16) CryptoPP::word64 h[8], w[16];
  // The state text is 128 hex digits, 16 for each of the eight words.
  for (int i = 0; i < 8; ++i) h[i] = std::stoull(state.substr(size_t(16 * i), 16), nullptr, 16);
  for (int i = 0; i < 16; ++i) {
    w[i] = 0;
    // Transform takes words as native integers, so the big-endian bytes of the block are put
    // together by shifting, whatever the byte order of the machine.
    for (int b = 0; b < 8; ++b) w[i] = (w[i] << 8) | block[8 * i + b];
  }
  CryptoPP::SHA512::Transform(h, w);
  char text[17];
  state.clear();
  for (CryptoPP::word64 v : h) {
    // The width of 16 keeps leading zeros; without them the substr offsets of the next call would
    // be wrong. The buffer's 17th char is for the terminator.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    state += text;
  }
  return state;
}

// The initial hash value and the hash values after each block of the standard's one- and
// two-block examples; the message goes on after each look.
TEST(Sha512, ChainingValuesOfTheWorkedExamples) {
  const std::string initial =
      "6a09e667f3bcc908bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1"
      "510e527fade682d19b05688c2b3e6c1f1f83d9abfb41bd6b5be0cd19137e2179";
  SHA512_ctx ctx;
  SHA512Init(&ctx);
  EXPECT_EQ(ChainingValues(ctx), initial);
  // An open block changes nothing yet.
  SHA512Update(&ctx, "abc", 3);
  EXPECT_EQ(ChainingValues(ctx), initial);

  struct Case {
    std::string message;
    std::string last;  // the hash value after the last block: the message digest
  };
  const Case cases[] = {
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message.size());
    const Bytes blocks = Padded(c.message);
    // Starts over, which also drops the three bytes still waiting in the context from the check
    // above.
    SHA512Init(&ctx);
    std::string expected = initial;
    for (size_t at = 0; at < blocks.size(); at += 128) {
      // The padding is fed in as ordinary data, so each update completes a block and the state
      // moves on at once. After the last block the state already equals the message digest, with
      // no call to SHA512Final.
      SHA512Update(&ctx, blocks.data() + at, 128);
      expected = NextState(expected, blocks.data() + at);
      EXPECT_EQ(ChainingValues(ctx), expected) << at;
    }
    EXPECT_EQ(expected, c.last);
    // Looking did not finish the message: the padded blocks hash as a message of their own.
    unsigned char d[64];
    SHA512Final(d, &ctx);
    EXPECT_EQ(ToHex(d, 64), ToHex(Sha512(blocks.data(), blocks.size())));
  }
}

TEST(CryptConvToBigEndian, WholeWordsOnly) {
  unsigned char b[6] = {1, 2, 3, 4, 5, 6};
  // The count is in bytes, and each full group of four is reversed. Bytes 5 and 6 form no full
  // word and stay as they are; with a count of 3 nothing changes.
  CryptConvToBigEndian(b, 6);
  EXPECT_EQ(Bytes(b, b + 6), (Bytes{4, 3, 2, 1, 5, 6}));
  unsigned char c[3] = {1, 2, 3};
  CryptConvToBigEndian(c, 3);
  EXPECT_EQ(Bytes(c, c + 3), (Bytes{1, 2, 3}));
}

// One keyed-hash example; mac is the expected result as 128 lowercase hex digits.
struct HmacCase {
  Bytes key;
  std::string data;
  const char *mac;
};

TEST(Hmac, Rfc4231Vectors) {
  const std::vector<HmacCase> cases = {
      {Bytes(20, 0x0b), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {Bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
       "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const auto &c : cases) {
    CISHash h;
    // The result is read through the returned pointer while h is still alive and before it hashes
    // anything else. The 131-byte keys exceed the 128-byte block, so HMAC replaces them by their
    // 64-byte hash first.
    const unsigned char *r =
        h.Hash(c.key.data(), static_cast<int>(c.key.size()), c.data.data(), static_cast<int>(c.data.size()));
    EXPECT_EQ(ToHex(r, 64), c.mac);
    EXPECT_EQ(ToHex(r, 64),
              ToHex(HmacSha512(c.key, reinterpret_cast<const unsigned char *>(c.data.data()), c.data.size())));
  }
}

TEST(Hmac, KeyOfExactlyOneBlockMatchesOpenSsl) {
  // 128 bytes is the longest key that HMAC uses unhashed, so this catches a comparison that is off
  // by one.
  const Bytes key = Pseudo(128, 2), data = Pseudo(300, 3);
  CISHash h;
  EXPECT_EQ(ToHex(h.Hash(key.data(), 128, data.data(), 300), 64), ToHex(HmacSha512(key, data.data(), 300)));
}

TEST(Hmac, OneUpdateEqualsThreeAndReuse) {
  const Bytes key = Pseudo(10, 4), data = Pseudo(3000, 5);
  CISHash a, b;
  a.HashInit(key.data(), 10);
  a.HashUpdate(data.data(), 3000);
  b.HashInit(key.data(), 10);
  for (int i = 0; i < 3; ++i) b.HashUpdate(data.data() + 1000 * i, 1000);
  // Zero and negative lengths must add nothing: the result still has to cover exactly the 3000
  // bytes given in the loop.
  b.HashUpdate(data.data(), 0);
  b.HashUpdate(data.data(), -5);
  // Kept as a string because a is used again below, after which the returned pointer need not show
  // this result.
  const std::string ra = ToHex(a.HashFinal(), 64);
  EXPECT_EQ(ra, ToHex(b.HashFinal(), 64));
  EXPECT_EQ(ra, ToHex(HmacSha512(key, data.data(), 3000)));
  // The same object serves the next hash.
  EXPECT_EQ(ToHex(a.Hash(key.data(), 10, data.data(), 7), 64), ToHex(HmacSha512(key, data.data(), 7)));
}

TEST(Hmac, CopyForksAHashInProgress) {
  const Bytes key = Pseudo(10, 6), head = Pseudo(100, 7), t1 = Pseudo(50, 8), t2 = Pseudo(50, 9);
  CISHash a;
  a.HashInit(key.data(), 10);
  a.HashUpdate(head.data(), 100);
  CISHash b;
  // b gets no HashInit of its own; the copy brings the keyed state and the first 100 bytes. From
  // here each object takes a different tail, so state shared between them would spoil at least one
  // of the two results.
  b.Copy(a);
  a.HashUpdate(t1.data(), 50);
  b.HashUpdate(t2.data(), 50);
  Bytes m1 = head, m2 = head;
  m1.insert(m1.end(), t1.begin(), t1.end());
  m2.insert(m2.end(), t2.begin(), t2.end());
  EXPECT_EQ(ToHex(a.HashFinal(), 64), ToHex(HmacSha512(key, m1.data(), m1.size())));
  EXPECT_EQ(ToHex(b.HashFinal(), 64), ToHex(HmacSha512(key, m2.data(), m2.size())));
}

TEST(Hmac, SetHashTypeReturnsPrevious) {
  CISHash h;
  // The first call shows that a new object starts with HMAC-SHA512, the second that the change was
  // stored. The type is set back before the digest length is asked for.
  EXPECT_EQ(h.SetHashType(E_HASHTYPE_NONE), E_HASHTYPE_HMAC_SHA512);
  EXPECT_EQ(h.SetHashType(E_HASHTYPE_HMAC_SHA512), E_HASHTYPE_NONE);
  EXPECT_EQ(h.GetDigestLength(), 64);
}

}  // namespace
