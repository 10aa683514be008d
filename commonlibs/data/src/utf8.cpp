/*
 * Converts between null-terminated wide text, UTF-8 and UTF-16. The three converters share one
 * contract: they return the units written including the terminator, or 0 on failure, and they
 * leave any usable buffer terminated, holding the characters converted before the failure. The
 * length function counts without the terminator, so a caller must allocate one unit more than it
 * reports.
 */
#include "data/utf8.h"

#include <cstring>

#include "utf.h"

using data::decodeUtf8;
using data::encodeUtf8;
using data::isScalar;

extern "C" {

size_t wcharToUTF8(char *buffer, size_t size, const wchar_t *text) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  if (!text) return 0;
  size_t used = 0;
  for (; *text; ++text) {
    uint32_t c = static_cast<uint32_t>(*text);
    // The >= keeps room for the terminator: with 6 bytes used, a 4-byte character needs size 11,
    // because 6 + 4 >= 10.
    if (!isScalar(c) || used + data::utf8Width(c) >= size) {
      buffer[used] = '\0';
      return 0;
    }
    used += encodeUtf8(c, buffer + used);
  }
  buffer[used] = '\0';
  return used + 1;
}

size_t utf8ToWchar(wchar_t *buffer, size_t size, const char *text) {
  if (!buffer || size == 0) return 0;
  buffer[0] = L'\0';
  if (!text) return 0;
  auto *p = reinterpret_cast<const unsigned char *>(text);
  size_t left = std::strlen(text);
  size_t used = 0;
  while (left) {
    uint32_t c;
    size_t n = decodeUtf8(p, left, &c);
    if (!n || used + 1 >= size) {
      buffer[used] = L'\0';
      return 0;
    }
    buffer[used++] = static_cast<wchar_t>(c);
    p += n;
    left -= n;
  }
  buffer[used] = L'\0';
  return used + 1;
}

size_t wcharToUTF16(uint16_t *buffer, size_t size, const wchar_t *text) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  if (!text) return 0;
  size_t used = 0;
  for (; *text; ++text) {
    uint32_t c = static_cast<uint32_t>(*text);
    size_t width = c >= 0x10000 ? 2 : 1;
    if (!isScalar(c) || used + width >= size) {
      buffer[used] = 0;
      return 0;
    }
    if (width == 2) {
      // U+1F600 becomes 0xF600 here; its upper bits 0x3D give 0xD83D and its low ten bits 0x200
      // give 0xDE00.
      c -= 0x10000;
      buffer[used++] = static_cast<uint16_t>(0xD800 | (c >> 10));
      buffer[used++] = static_cast<uint16_t>(0xDC00 | (c & 0x3FF));
    } else {
      buffer[used++] = static_cast<uint16_t>(c);
    }
  }
  buffer[used] = 0;
  return used + 1;
}

size_t utf8LengthOf(const wchar_t *text) {
  // Errors give the largest size_t, since 0 is the valid length of an empty text.
  if (!text) return static_cast<size_t>(-1);
  size_t length = 0;
  for (; *text; ++text) {
    uint32_t c = static_cast<uint32_t>(*text);
    if (!isScalar(c)) return static_cast<size_t>(-1);
    length += data::utf8Width(c);
  }
  return length;
}

}  // extern "C"
