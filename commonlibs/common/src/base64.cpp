/*
 * Turns bytes into wide Base64 text and back. Encoding lets OpenSSL write narrow characters and
 * widens them into the caller's buffer. Decoding runs one strict routine that can also just count,
 * so the size query and the check before a real decode follow the same rules.
 */
#include "common/base64.h"

#include <openssl/evp.h>

#include <climits>
#include <string>

namespace {

int digit(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return c - L'A';
  if (c >= L'a' && c <= L'z') return c - L'a' + 26;
  if (c >= L'0' && c <= L'9') return c - L'0' + 52;
  if (c == L'+') return 62;
  if (c == L'/') return 63;
  return -1;
}

// Decodes the whole text into out (when not NULL); the byte count, or -1.
long decode(const wchar_t *text, unsigned char *out) {
  if (!text) return -1;
  size_t length = std::wcslen(text);
  if (length % 4 != 0 || length / 4 > size_t(LONG_MAX / 3)) return -1;
  size_t written = 0;
  for (size_t i = 0; i < length; i += 4) {
    bool last = i + 4 == length;
    int pad = 0;
    // Padding counts only in the last group; an equals sign anywhere else reaches digit() and
    // fails the text.
    if (last && text[i + 3] == L'=') pad = text[i + 2] == L'=' ? 2 : 1;
    int d[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; ++k)
      if ((d[k] = digit(text[i + k])) < 0) return -1;
    unsigned value = unsigned(d[0]) << 18 | unsigned(d[1]) << 12 | unsigned(d[2]) << 6 | unsigned(d[3]);
    // "QQ==" gives 0x410000 and decodes to the byte 0x41; "QR==" gives 0x411000, whose leftover
    // 0x1000 is refused, so each byte sequence has one spelling.
    if ((pad == 2 && (value & 0xFFFF)) || (pad == 1 && (value & 0xFF))) return -1;  // unused bits
    unsigned char bytes[3] = {static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value)};
    for (int k = 0; k < 3 - pad; ++k) {
      if (out) out[written] = bytes[k];
      ++written;
    }
  }
  return long(written);
}

}  // namespace

extern "C" {

long base64Encode(const void *data, size_t length, wchar_t *buffer, size_t size) {
  if (!buffer || size == 0) return -1;
  buffer[0] = L'\0';
  if (!data && length) return -1;
  if (length > size_t(INT_MAX) / 4 * 3) return -1;
  size_t textLength = (length + 2) / 3 * 4;
  // Four bytes make 8 characters, so size must be at least 9 to hold the terminator.
  if (textLength >= size) return -1;
  try {
    std::string text(textLength + 1, '\0');
    if (length)
      EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), static_cast<const unsigned char *>(data),
                      int(length));
    for (size_t i = 0; i < textLength; ++i) buffer[i] = static_cast<unsigned char>(text[i]);
    buffer[textLength] = L'\0';
  } catch (...) {
    return -1;
  }
  return long(textLength);
}

long base64DecodedSize(const wchar_t *text) { return decode(text, nullptr); }

long base64Decode(const wchar_t *text, void *buffer, size_t size) {
  // A counting pass first, so invalid text or a short buffer leaves the caller's bytes untouched.
  long needed = decode(text, nullptr);
  if (needed < 0 || size_t(needed) > size || (!buffer && needed)) return -1;
  return decode(text, static_cast<unsigned char *>(buffer));
}

}  // extern "C"
