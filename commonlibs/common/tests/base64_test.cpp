/*
 * Holds the base64 functions to known vectors in both directions, then to refusals, buffer limits
 * and round trips of random and JSON data. The encoder returns the characters without the closing
 * NUL, the decoder returns bytes, and both give -1 when they refuse. The size query must agree
 * with the decoder on length and on refusal.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "data/json.h"

namespace {

// RFC 4648, section 10.
const std::pair<std::string, std::wstring> kVectors[] = {
    {"", L""},
    {"f", L"Zg=="},
    {"fo", L"Zm8="},
    {"foo", L"Zm9v"},
    {"foob", L"Zm9vYg=="},
    {"fooba", L"Zm9vYmE="},
    {"foobar", L"Zm9vYmFy"},
};

TEST(Base64, Rfc4648VectorsEncode) {
  for (const auto &[bytes, text] : kVectors) {
    wchar_t buffer[16];
    EXPECT_EQ(base64Encode(bytes.data(), bytes.size(), buffer, 16), long(text.size())) << bytes;
    EXPECT_EQ(buffer, text);
  }
}

TEST(Base64, Rfc4648VectorsDecode) {
  for (const auto &[bytes, text] : kVectors) {
    EXPECT_EQ(base64DecodedSize(text.c_str()), long(bytes.size()));
    char buffer[16] = {};
    EXPECT_EQ(base64Decode(text.c_str(), buffer, sizeof buffer), long(bytes.size()));
    EXPECT_EQ(std::string(buffer, bytes.size()), bytes);
  }
}

TEST(Base64, InvalidTextIsRefused) {
  // Besides wrong padding, spaces and foreign characters, the list has "Zh==": h is 33, binary
  // 100001, and its low four bits belong to no byte, so they must be zero as in "Zg==".
  const wchar_t *invalid[] = {L"Zg=",      L"Zg",   L"Z===",     L"Zh==", L"Zm9v\n", L"Zm 9v",
                              L"Zm9v====", L"=Zm9", L"Zg==Zg==", L"Zm9-", L"Zm8",    L"Zm9\u00e9"};
  for (const wchar_t *text : invalid) {
    char buffer[16];
    EXPECT_EQ(base64DecodedSize(text), -1) << text;
    EXPECT_EQ(base64Decode(text, buffer, sizeof buffer), -1) << text;
  }
  EXPECT_EQ(base64DecodedSize(nullptr), -1);
}

TEST(Base64, BuffersMustHoldTheResult) {
  wchar_t text[8] = {L'x'};
  EXPECT_EQ(base64Encode("foob", 4, text, 8), -1);  // 8 characters need 9
  // A refused encode still leaves an empty string, replacing the 'x' set above.
  EXPECT_EQ(text[0], L'\0');
  EXPECT_EQ(base64Encode("foob", 4, nullptr, 0), -1);
  EXPECT_EQ(base64Encode(nullptr, 3, text, 8), -1);
  char bytes[5] = {'#', '#', '#', '#', '#'};
  EXPECT_EQ(base64Decode(L"Zm9vYmFy", bytes, 5), -1);
  // Six bytes do not fit in five, and the decoder must refuse before it writes the first.
  EXPECT_EQ(bytes[0], '#');
  EXPECT_EQ(base64Decode(L"", nullptr, 0), 0);
}

TEST(Base64, RandomNameFillsItsBufferExactly) {
  // 25 wide characters take 18 random bytes as 24 characters.
  unsigned char random[18];
  ASSERT_TRUE(cryptoRandomize(random, sizeof random));
  wchar_t name[25];
  EXPECT_EQ(base64Encode(random, sizeof random, name, 25), 24);
  unsigned char back[18];
  EXPECT_EQ(base64Decode(name, back, sizeof back), 18);
  EXPECT_EQ(0, std::memcmp(back, random, sizeof random));
}

TEST(Base64, DecodesBinaryJsonStrings) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i * 17);
  JSONValue *value = jsonStringCreateFromBinary(bytes, sizeof bytes);
  const wchar_t *text = jsonStringDef(value, L"");
  // 16 bytes fill five groups of three and start a sixth, so 6 * 4 = 24 characters with padding.
  EXPECT_EQ(std::wcslen(text), 24u);
  ASSERT_EQ(base64DecodedSize(text), 16);
  unsigned char back[16];
  EXPECT_EQ(base64Decode(text, back, sizeof back), 16);
  EXPECT_EQ(0, std::memcmp(back, bytes, sizeof bytes));
  jsonValueFree(value);
}

}  // namespace
