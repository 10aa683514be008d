/*
 * Converts zero-terminated WCHAR text, one code point per unit, to UTF-16 and counted UTF-16 back,
 * joining and splitting surrogate pairs.
 */
#include "winstrings.h"

std::u16string WideToUtf16(const WCHAR* text) {
  std::u16string out;
  for (const WCHAR* p = text; p && *p; ++p) {
    uint32_t c = uint32_t(*p);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      // U+1F600 less 0x10000 is 0xF600: the top ten bits give 0xD83D, the low ten 0xDE00.
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c);
    }
  }
  return out;
}

std::wstring Utf16ToWide(const char16_t* text, size_t length) {
  std::wstring out;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out += WCHAR(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out += WCHAR(0xFFFD);
    } else {
      out += WCHAR(c);
    }
  }
  return out;
}
