/*
 * Checks MD5 digests against published test messages, and the conversions between wide text, UTF-8
 * and UTF-16 at their limits. The conversion tests look at the return value and also at what stays
 * in the buffer after a failure, since both belong to the contract.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/md5.h"
#include "data/utf8.h"

namespace {

// Writes the high four bits first, so byte 0xd4 becomes "d4".
std::string hex(const unsigned char *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return out;
}

// The lengths matter: 62 bytes leave too little room in a 64-byte block for padding and length,
// and 80 bytes, fed as 40 and 40, cross a block boundary inside the second update.
TEST(Md5, Rfc1321Suite) {
  const std::pair<const char *, const char *> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto [text, expected] : suite) {
    MD5Context context;
    unsigned char digest[MD5_DIGEST_SIZE];
    ASSERT_TRUE(md5Init(&context));
    // Fed in two pieces to cover incremental use.
    size_t half = std::strlen(text) / 2;
    ASSERT_TRUE(md5Update(&context, text, half));
    ASSERT_TRUE(md5Update(&context, text + half, std::strlen(text) - half));
    ASSERT_TRUE(md5Final(digest, &context));
    EXPECT_EQ(hex(digest, sizeof digest), expected) << text;
    // Finishing releases the state and clears the pointer, so the context needs md5Init before it
    // can be used again.
    EXPECT_EQ(context.state, nullptr);
  }
}

TEST(Md5, UnstartedContextsAndNullArgumentsFail) {
  // A zeroed context has a null state, which marks it as not started.
  MD5Context context = {};
  unsigned char digest[MD5_DIGEST_SIZE];
  EXPECT_FALSE(md5Update(&context, "x", 1));
  EXPECT_FALSE(md5Final(digest, &context));
  EXPECT_FALSE(md5Init(nullptr));
  ASSERT_TRUE(md5Init(&context));
  EXPECT_FALSE(md5Update(&context, nullptr, 3));
  // Null data is accepted with length 0, as there is nothing to read.
  EXPECT_TRUE(md5Update(&context, nullptr, 0));
  EXPECT_FALSE(md5Final(nullptr, &context));  // releases the state all the same
  EXPECT_EQ(context.state, nullptr);
}

TEST(Utf16, SupplementaryCharacterBecomesASurrogatePair) {
  // The array starts with ones, so the zero terminator found later must have been written by the
  // call.
  uint16_t out[3] = {1, 1, 1};
  EXPECT_EQ(wcharToUTF16(out, 3, L"\U0001F600"), 3u);
  EXPECT_EQ(out[0], 0xD83D);
  EXPECT_EQ(out[1], 0xDE00);
  EXPECT_EQ(out[2], 0);
  uint16_t small[2] = {1, 1};
  // The pair and the terminator need three units. With room for two, nothing is stored, so no half
  // pair is left behind.
  EXPECT_EQ(wcharToUTF16(small, 2, L"\U0001F600"), 0u);
  EXPECT_EQ(small[0], 0);
  uint16_t cut[3] = {1, 1, 1};
  // "abc" needs four units; the two characters that fit stay in the buffer, terminated.
  EXPECT_EQ(wcharToUTF16(cut, 3, L"abc"), 0u);
  EXPECT_EQ(cut[0], 'a');
  EXPECT_EQ(cut[1], 'b');
  EXPECT_EQ(cut[2], 0);
  const wchar_t lone[] = {static_cast<wchar_t>(0xDC00), 0};
  EXPECT_EQ(wcharToUTF16(out, 3, lone), 0u);
  EXPECT_EQ(wcharToUTF16(out, 3, nullptr), 0u);
  EXPECT_EQ(wcharToUTF16(nullptr, 3, L"a"), 0u);
}

TEST(Utf8, ValidTextConvertsBothWays) {
  // The characters take 1, 2, 3 and 4 bytes: 10 bytes or 4 wide characters, each plus a
  // terminator, give the 11 and 5 expected below.
  const char *utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const wchar_t *wide = L"a\u00e9\u20ac\U0001F600";
  wchar_t w[8];
  EXPECT_EQ(utf8ToWchar(w, 8, utf8), 5u);
  EXPECT_STREQ(w, wide);
  char n[16];
  EXPECT_EQ(wcharToUTF8(n, 16, wide), 11u);
  EXPECT_STREQ(n, utf8);
  EXPECT_EQ(utf8LengthOf(wide), 10u);
  EXPECT_EQ(wcharToUTF8(n, 11, wide), 11u);  // exact fit
  EXPECT_EQ(wcharToUTF8(n, 10, wide), 0u);   // one byte short
  EXPECT_STREQ(n, "a\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(wcharToUTF8(n, 16, L""), 1u);
  // Three characters fill the buffer up to its terminator, so the fourth fails and the first three
  // remain.
  EXPECT_EQ(utf8ToWchar(w, 4, utf8), 0u);
  EXPECT_STREQ(w, L"a\u00e9\u20ac");
}

TEST(Utf8, InvalidTextGivesZero) {
  // Covers a byte that cannot start a character, overlong forms, an encoded surrogate, a value
  // above U+10FFFF, a cut-off sequence, a stray continuation byte and a five-byte form.
  const char *invalid[] = {
      "\xff",     "\xc0\xaf", "\xe0\x80\xaf",         "\xed\xa0\x80", "\xf4\x90\x80\x80",
      "\xe2\x82", "a\x80",    "\xf8\x88\x80\x80\x80",
  };
  for (const char *text : invalid) {
    wchar_t w[8] = {L'x'};
    EXPECT_EQ(utf8ToWchar(w, 8, text), 0u) << hex(reinterpret_cast<const unsigned char *>(text), std::strlen(text));
    EXPECT_EQ(w[std::wcslen(w)], L'\0');
  }
  // One value is a surrogate, the other lies just past the last code point, U+10FFFF.
  const wchar_t bad[][2] = {{static_cast<wchar_t>(0xD800), 0}, {static_cast<wchar_t>(0x110000), 0}};
  char n[8];
  for (const auto &text : bad) {
    EXPECT_EQ(wcharToUTF8(n, 8, text), 0u);
    EXPECT_EQ(utf8LengthOf(text), static_cast<size_t>(-1));
  }
  wchar_t w[2];
  EXPECT_EQ(utf8ToWchar(w, 2, nullptr), 0u);
  EXPECT_EQ(utf8ToWchar(nullptr, 2, "a"), 0u);
  EXPECT_EQ(utf8ToWchar(w, 0, "a"), 0u);
  EXPECT_EQ(wcharToUTF8(n, 8, nullptr), 0u);
  EXPECT_EQ(utf8LengthOf(nullptr), static_cast<size_t>(-1));
}

}  // namespace
