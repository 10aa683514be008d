#pragma once
// Strict UTF-8 / UTF-32 helpers used inside the Data library.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace data {

static_assert(sizeof(wchar_t) == 4, "wide characters are UTF-32 here");

inline bool isScalar(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Bytes of the UTF-8 form of one scalar value.
inline size_t utf8Width(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Writes the UTF-8 form of c to out (room for 4 bytes); returns the count.
inline size_t encodeUtf8(uint32_t c, char *out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Decodes one scalar value from text[0..length); returns the bytes used, or 0
// for an invalid or truncated sequence.
inline size_t decodeUtf8(const unsigned char *text, size_t length, uint32_t *c) {
  if (length == 0) return 0;
  unsigned char b = text[0];
  size_t need;
  uint32_t value, min;
  if (b < 0x80) {
    *c = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    need = 2, value = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    need = 3, value = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    need = 4, value = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (length < need) return 0;
  for (size_t i = 1; i < need; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (text[i] & 0x3F);
  }
  if (value < min || !isScalar(value)) return 0;
  *c = value;
  return need;
}

// Whole-text conversions; false for invalid input (or when memory runs out).
inline bool wideToUtf8(std::wstring_view text, std::string &out) {
  try {
    out.clear();
    out.reserve(text.size());
    char buffer[4];
    for (wchar_t w : text) {
      uint32_t c = static_cast<uint32_t>(w);
      if (!isScalar(c)) return false;
      out.append(buffer, encodeUtf8(c, buffer));
    }
    return true;
  } catch (...) {
    return false;
  }
}

inline bool utf8ToWide(std::string_view text, std::wstring &out) {
  try {
    out.clear();
    out.reserve(text.size());
    auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t left = text.size();
    while (left) {
      uint32_t c;
      size_t used = decodeUtf8(p, left, &c);
      if (!used) return false;
      out.push_back(static_cast<wchar_t>(c));
      p += used;
      left -= used;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace data
