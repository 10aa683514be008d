/*
 * Checks the program's own MD5 in three ways: against published digests, against OpenSSL for many
 * lengths and splits, and for the state it leaves behind. Each check follows the order the code
 * needs, md5Init, then any number of md5Update calls, then md5Final, and compares digests as
 * lower-case hex text so that a failure prints readably.
 */
#include "unlocker/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the byte D4 prints as "d4".
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string md5Hex(const std::string& text) {
  MD5Context c;
  md5Init(&c);
  md5Update(&c, text.data(), text.size());
  unsigned char d[16];
  md5Final(d, &c);
  return hex(d, 16);
}

std::string opensslMd5(const std::vector<unsigned char>& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return hex(d, n);
}

TEST(Md5, Rfc1321TestSuite) {
  // The lengths matter too: 62 characters leave no room in the first 64-byte block for the padding
  // byte and the 8-byte length, and 80 characters need a second block for the data itself.
  const std::pair<std::string, std::string> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : suite) EXPECT_EQ(md5Hex(text), digest) << '"' << text << '"';
}

// Every length around the block and padding edges, fed in uneven pieces, against OpenSSL.
TEST(Md5, PiecewiseUpdatesMatchOpenSsl) {
  for (size_t length = 0; length <= 200; ++length) {
    std::vector<unsigned char> data(length);
    // The bytes depend on position and length, so a block used twice or taken from the wrong place
    // changes the digest.
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(i * 131 + length);
    MD5Context c;
    md5Init(&c);
    size_t at = 0, piece = 1;
    while (at < length) {
      size_t n = std::min(piece, length - at);
      md5Update(&c, data.data() + at, n);
      at += n;
      // Piece sizes run 1, 4, 13, 40, 50, 9 and so on. They stay between 1 and 71, so the loop
      // always advances and some pieces are longer than a block.
      piece = piece * 3 % 71 + 1;
    }
    unsigned char d[16];
    md5Final(d, &c);
    EXPECT_EQ(hex(d, 16), opensslMd5(data)) << "length " << length;
  }
}

TEST(Md5, FinalLeavesTheContextAllZero) {
  MD5Context c;
  md5Init(&c);
  md5Update(&c, "secret", 6);
  unsigned char d[16];
  md5Final(d, &c);
  // Looks at the object's raw bytes, so each field counts, including any buffered input: do_unlock
  // relies on this to leave no password text in its context.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&c);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + sizeof c), std::vector<unsigned char>(sizeof c, 0));
}

}  // namespace
