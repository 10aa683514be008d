/*
 * Checks the AES class in ECB, CBC and CFB modes, and the SHA-2 class on one message, against
 * fixed vectors and OpenSSL. A ZUZ_AES object holds only the key between calls as far as these
 * tests rely on it; the chaining state (the IV, and for CFB the offset) belongs to the caller and
 * is updated in place. A key must therefore be set first, and each independent message needs a
 * fresh IV. Mode 0 encrypts and mode 1 decrypts, and a result of 0 means success.
 */
#include "sdk/common/crypto/ZUZ_AES.h"

#include <array>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// Takes two digits at a time, so "7649" becomes the bytes 0x76 and 0x49. An odd last digit is
// dropped, and std::stoi throws if a pair does not start with a hex digit.
Bytes hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Gives the bytes 0 to 15, used both as a key and as an IV. Each call returns a new vector, which
// matters because the CBC and CFB calls overwrite the IV they are given.
Bytes seq16() {
  Bytes b(16);
  for (int i = 0; i < 16; ++i) b[size_t(i)] = uint8_t(i);
  return b;
}

const Bytes kSpKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kSpPlain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");

// OpenSSL as the oracle for the multi-block cases.
Bytes openssl(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // One block more than the input, since OpenSSL may write up to a block beyond the input length;
  // the resize at the end trims it to what was written.
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
  // With padding on, a 32-byte CBC input would give 48 bytes and never equal the output of
  // ZUZ_AES. With it off, ECB and CBC input must be a multiple of 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + tail));
  return out;
}

}  // namespace

TEST(ZuzAes, KeyLengthsAndNullArguments) {
  ZUZ_AES aes;
  Bytes key = seq16();
  Bytes block(16, 0), out(16, 0), iv(16, 0);
  int offset = 0;
  // No key yet.
  EXPECT_EQ(4, aes.crypt_ECB(0, block.data(), out.data()));
  // CBC reports a missing key as 5, while ECB and CFB report it as 4.
  EXPECT_EQ(5, aes.crypt_CBC(0, 16, iv.data(), block.data(), out.data()));
  EXPECT_EQ(4, aes.crypt_CFB(0, 16, &offset, iv.data(), block.data(), out.data()));
  EXPECT_EQ(1, aes.setAESKey(key.data(), 20));
  EXPECT_EQ(4, aes.crypt_ECB(0, block.data(), out.data()));  // still no key
  EXPECT_EQ(2, aes.setAESKey(nullptr, 16));

  EXPECT_EQ(0, aes.setAESKey(key.data(), 16));
  Bytes first(16);
  EXPECT_EQ(0, aes.crypt_ECB(0, block.data(), first.data()));
  // These bytes differ from the first key. If the rejected call had altered the stored key,
  // encrypting the same block again would no longer give the same result.
  Bytes other(32, 0x77);
  EXPECT_EQ(1, aes.setAESKey(other.data(), 20));  // old key kept
  EXPECT_EQ(0, aes.crypt_ECB(0, block.data(), out.data()));
  EXPECT_EQ(first, out);

  EXPECT_EQ(1, aes.crypt_ECB(2, block.data(), out.data()));
  EXPECT_EQ(2, aes.crypt_ECB(0, nullptr, out.data()));
  EXPECT_EQ(2, aes.crypt_ECB(0, block.data(), nullptr));
  EXPECT_EQ(1, aes.crypt_CBC(2, 16, iv.data(), block.data(), out.data()));
  EXPECT_EQ(2, aes.crypt_CBC(0, 16, iv.data(), nullptr, out.data()));
  EXPECT_EQ(2, aes.crypt_CBC(0, 16, iv.data(), block.data(), nullptr));
  // CBC works on whole 16-byte blocks, so a length of 15 is refused.
  EXPECT_EQ(3, aes.crypt_CBC(0, 15, iv.data(), block.data(), out.data()));
  EXPECT_EQ(1, aes.crypt_CFB(2, 16, &offset, iv.data(), block.data(), out.data()));
  EXPECT_EQ(2, aes.crypt_CFB(0, 16, nullptr, iv.data(), block.data(), out.data()));
  EXPECT_EQ(2, aes.crypt_CFB(0, 16, &offset, iv.data(), nullptr, out.data()));
  EXPECT_EQ(2, aes.crypt_CFB(0, 16, &offset, iv.data(), block.data(), nullptr));
  // The offset is a position inside a 16-byte block, so 0 to 15 are usable and 16 is already one
  // past the end.
  offset = 16;
  EXPECT_EQ(3, aes.crypt_CFB(0, 16, &offset, iv.data(), block.data(), out.data()));

  for (unsigned len : {24u, 32u}) EXPECT_EQ(0, aes.setAESKey(other.data(), len));
}

TEST(ZuzAes, StandardAppendixC1) {
  ZUZ_AES aes;
  Bytes key = seq16();
  ASSERT_EQ(0, aes.setAESKey(key.data(), 16));
  Bytes plain = hex("00112233445566778899aabbccddeeff");
  Bytes cipher(16), back(16);
  EXPECT_EQ(0, aes.crypt_ECB(0, plain.data(), cipher.data()));
  EXPECT_EQ(hex("69c4e0d86a7b0430d8cdb78070b4c55a"), cipher);
  // One setAESKey call serves both directions; no separate decryption key is set.
  EXPECT_EQ(0, aes.crypt_ECB(1, cipher.data(), back.data()));
  EXPECT_EQ(plain, back);
}

TEST(ZuzAes, LongerKeysMatchOpenSsl) {
  for (unsigned len : {24u, 32u}) {
    Bytes key(len);
    // The largest value is 31 * 7 + 1 = 218, so no byte wraps and all key bytes differ, which
    // makes a misplaced key byte show in the result.
    for (unsigned i = 0; i < len; ++i) key[i] = uint8_t(i * 7 + 1);
    ZUZ_AES aes;
    ASSERT_EQ(0, aes.setAESKey(key.data(), len));
    Bytes plain = hex("00112233445566778899aabbccddeeff"), out(16), back(16);
    EXPECT_EQ(0, aes.crypt_ECB(0, plain.data(), out.data()));
    // ECB uses no IV; the zero block only fills the helper's parameter.
    EXPECT_EQ(openssl(len == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb(), key, Bytes(16, 0), plain), out);
    EXPECT_EQ(0, aes.crypt_ECB(1, out.data(), back.data()));
    EXPECT_EQ(plain, back);
  }
}

TEST(ZuzAes, CbcCarriesTheIvInPlace) {
  ZUZ_AES aes;
  ASSERT_EQ(0, aes.setAESKey(kSpKey.data(), 16));
  Bytes iv = seq16(), out(32);
  EXPECT_EQ(0, aes.crypt_CBC(0, 16, iv.data(), kSpPlain.data(), out.data()));
  EXPECT_EQ(hex("7649abac8119b246cee98e9b12e9197d"), Bytes(out.begin(), out.begin() + 16));
  // After the call the IV holds the last ciphertext block. That is what lets the next call
  // continue the chain at byte 16 and match a single 32-byte call.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), iv);
  EXPECT_EQ(0, aes.crypt_CBC(0, 16, iv.data(), kSpPlain.data() + 16, out.data() + 16));

  Bytes iv2 = seq16(), whole(32);
  EXPECT_EQ(0, aes.crypt_CBC(0, 32, iv2.data(), kSpPlain.data(), whole.data()));
  EXPECT_EQ(whole, out);
  EXPECT_EQ(openssl(EVP_aes_128_cbc(), kSpKey, seq16(), kSpPlain), whole);

  // Decryption has to start from the original IV, and iv2 now holds ciphertext.
  Bytes iv3 = seq16(), back(32);
  EXPECT_EQ(0, aes.crypt_CBC(1, 32, iv3.data(), whole.data(), back.data()));
  EXPECT_EQ(kSpPlain, back);
}

TEST(ZuzAes, CfbContinuesOverCalls) {
  ZUZ_AES aes;
  ASSERT_EQ(0, aes.setAESKey(kSpKey.data(), 16));
  Bytes iv = seq16(), out(16);
  int offset = 0;
  EXPECT_EQ(0, aes.crypt_CFB(0, 10, &offset, iv.data(), kSpPlain.data(), out.data()));
  EXPECT_EQ(10, offset);
  // The first call stopped ten bytes into the keystream block, so this one uses its remaining six:
  // 10 + 6 = 16, which wraps the offset to 0.
  EXPECT_EQ(0, aes.crypt_CFB(0, 6, &offset, iv.data(), kSpPlain.data() + 10, out.data() + 10));
  EXPECT_EQ(0, offset);
  EXPECT_EQ(hex("3b3fd92eb72dad20333449f8e83cfb4a"), out);

  Bytes iv2 = seq16(), whole(32);
  offset = 0;
  EXPECT_EQ(0, aes.crypt_CFB(0, 32, &offset, iv2.data(), kSpPlain.data(), whole.data()));
  EXPECT_EQ(openssl(EVP_aes_128_cfb128(), kSpKey, seq16(), kSpPlain), whole);

  Bytes iv3 = seq16(), back(32);
  offset = 0;
  EXPECT_EQ(0, aes.crypt_CFB(1, 32, &offset, iv3.data(), whole.data(), back.data()));
  EXPECT_EQ(kSpPlain, back);
}

TEST(ZuzSha2, Abc) {
  ZUZ_SHA2 sha;
  unsigned char out[32];
  const unsigned char abc[] = {'a', 'b', 'c'};
  // With 0 as the last argument the digest is the 32-byte SHA-256.
  sha.sha2(abc, 3, out, 0);
  EXPECT_EQ(hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), Bytes(out, out + 32));
}
