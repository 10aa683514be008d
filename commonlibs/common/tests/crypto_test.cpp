/*
 * Checks the encryption helpers against what OpenSSL gives when called directly with AES-128-CBC,
 * then refusals, re-encryption, random bytes and the version query. A context carries key, IV and
 * direction. The length passed to cryptoEncrypt or cryptoDecrypt goes in as the input size and
 * comes back as the result size, and the returned buffer is released with free().
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/crypto.h"
#include "common/system.h"

namespace {

struct ContextFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

const unsigned char kKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const unsigned char kIv[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                               0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
const unsigned char kOtherKey[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// The direction is fixed here, 1 to encrypt and 0 to decrypt, and the helpers must refuse a
// context made for the other one.
Context prepared(const unsigned char *key, int encrypt) {
  Context context(EVP_CIPHER_CTX_new());
  EXPECT_EQ(EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, kIv, encrypt), 1);
  return context;
}

// OpenSSL's own one-shot result, the oracle.
std::vector<unsigned char> oracle(const unsigned char *key, const std::vector<unsigned char> &in, int encrypt) {
  Context context = prepared(key, encrypt);
  // Padding adds 1 to 16 bytes, so one extra block is enough.
  std::vector<unsigned char> out(in.size() + 16);
  int a = 0, b = 0;
  EXPECT_EQ(EVP_CipherUpdate(context.get(), out.data(), &a, in.data(), int(in.size())), 1);
  // The final call writes behind what the update produced. Encrypting 5 bytes gives a = 0 and b =
  // 16; 16 bytes give 16 and 16.
  EXPECT_EQ(EVP_CipherFinal_ex(context.get(), out.data() + a, &b), 1);
  out.resize(size_t(a + b));
  return out;
}

// Takes ownership: the bytes are copied out first, then the C buffer is freed.
std::vector<unsigned char> take(unsigned char *bytes, uint32_t length) {
  std::vector<unsigned char> out(bytes, bytes + length);
  std::free(bytes);
  return out;
}

// length is a by-value copy, so the helper's change to it is not seen by the caller.
std::vector<unsigned char> encrypt(const void *data, uint32_t length, EVP_CIPHER_CTX *context) {
  unsigned char *out = cryptoEncrypt(data, &length, context);
  EXPECT_TRUE(out);
  return take(out, length);
}

TEST(Crypto, EncryptThenDecryptRoundTripsWithPadding) {
  const std::vector<unsigned char> plain = {'h', 'e', 'l', 'l', 'o'};
  Context enc = prepared(kKey, 1);
  uint32_t length = 5;
  unsigned char *cipher = cryptoEncrypt(plain.data(), &length, enc.get());
  ASSERT_TRUE(cipher);
  EXPECT_EQ(length, 16u);
  std::vector<unsigned char> ciphertext = take(cipher, length);
  EXPECT_EQ(ciphertext, oracle(kKey, plain, 1));
  // The same context again starts from its key and IV.
  EXPECT_EQ(encrypt(plain.data(), 5, enc.get()), ciphertext);
  Context dec = prepared(kKey, 0);
  // The ciphertext size goes in; the call turns it into 5, which take() then uses.
  length = 16;
  unsigned char *back = cryptoDecrypt(ciphertext.data(), &length, dec.get());
  ASSERT_TRUE(back);
  EXPECT_EQ(take(back, length), plain);
}

TEST(Crypto, EmptyAndBlockSizedData) {
  Context enc = prepared(kKey, 1);
  // Null data is accepted with length 0 and still encrypts to a whole block of padding.
  EXPECT_EQ(encrypt(nullptr, 0, enc.get()), oracle(kKey, {}, 1));
  std::vector<unsigned char> block(16, 0x41);
  std::vector<unsigned char> cipher = encrypt(block.data(), 16, enc.get());
  EXPECT_EQ(cipher, oracle(kKey, block, 1));
  // Data that already fills a block gets another full block of padding.
  EXPECT_EQ(cipher.size(), 32u);
}

TEST(Crypto, RefusalsGiveNullAndKeepTheLength) {
  Context enc = prepared(kKey, 1);
  Context dec = prepared(kKey, 0);
  unsigned char data[15] = {};
  // Shared by the calls below; a refusal that altered it would show in the two checks for 15.
  uint32_t length = 15;
  EXPECT_EQ(cryptoDecrypt(data, &length, dec.get()), nullptr);  // not whole blocks
  EXPECT_EQ(length, 15u);
  EXPECT_EQ(cryptoDecrypt(data, &length, enc.get()), nullptr);  // wrong direction
  EXPECT_EQ(cryptoEncrypt(data, &length, dec.get()), nullptr);
  EXPECT_EQ(cryptoEncrypt(data, nullptr, enc.get()), nullptr);
  EXPECT_EQ(cryptoEncrypt(nullptr, &length, enc.get()), nullptr);
  EXPECT_EQ(cryptoEncrypt(data, &length, nullptr), nullptr);
  // A context that has been given no cipher, key or direction.
  Context empty(EVP_CIPHER_CTX_new());
  EXPECT_EQ(cryptoEncrypt(data, &length, empty.get()), nullptr);
  EXPECT_EQ(length, 15u);
}

TEST(Crypto, RecryptMovesAValueToTheNewKey) {
  const std::vector<unsigned char> plain = {'s', 'e', 'c', 'r', 'e', 't', '!'};
  std::vector<unsigned char> old = oracle(kKey, plain, 1);
  CryptoValue value;
  value.length = uint32_t(old.size());
  // Comes from malloc because the value's buffer, whichever one it holds after the call, is
  // released with free().
  value.data = static_cast<unsigned char *>(std::malloc(old.size()));
  std::memcpy(value.data, old.data(), old.size());
  Context oldContext = prepared(kKey, 0);
  Context newContext = prepared(kOtherKey, 1);
  ASSERT_TRUE(cryptoRecrypt(&value, oldContext.get(), newContext.get()));
  std::vector<unsigned char> now(value.data, value.data + value.length);
  // Only the new key is used to read the result back, which shows that the value moved.
  EXPECT_EQ(oracle(kOtherKey, now, 0), plain);
  std::free(value.data);
}

TEST(Crypto, FailedRecryptLeavesTheValue) {
  CryptoValue value;
  // 15 bytes are not whole blocks, so the decryption step fails. The value must keep its old
  // buffer and length, as the caller still has to free it.
  value.length = 15;
  value.data = static_cast<unsigned char *>(std::calloc(1, 15));
  unsigned char *before = value.data;
  Context oldContext = prepared(kKey, 0);
  Context newContext = prepared(kOtherKey, 1);
  EXPECT_FALSE(cryptoRecrypt(&value, oldContext.get(), newContext.get()));
  EXPECT_EQ(value.data, before);
  EXPECT_EQ(value.length, 15u);
  EXPECT_FALSE(cryptoRecrypt(nullptr, oldContext.get(), newContext.get()));
  std::free(value.data);
}

TEST(Crypto, RandomBytes) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(cryptoRandomize(a, sizeof a));
  ASSERT_TRUE(cryptoRandomize(b, sizeof b));
  // Two equal 32-byte results by chance have odds of 1 in 2^256.
  EXPECT_NE(0, std::memcmp(a, b, sizeof a));
  EXPECT_FALSE(cryptoRandomize(nullptr, 4));
  // Asking for no bytes succeeds even without a buffer, while null with a length is refused.
  EXPECT_TRUE(cryptoRandomize(nullptr, 0));
}

TEST(System, NoPrivilegedVersionOnLinux) {
  EXPECT_EQ(systemVerifyVersion(2, 1), 0);
  EXPECT_EQ(systemVerifyVersion(1, 1), 0);
}

}  // namespace
