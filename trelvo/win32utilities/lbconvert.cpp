/*
 * Converts NUL-terminated text between UTF-8 and wide characters and refuses malformed input
 * instead of replacing it. A converter returns the units written including the NUL, or 0 after
 * setting the last error; once its arguments are accepted, a failure also leaves an empty string
 * in dst. LBUtf8ToWchar and LBWcharToUTF8 go through two exchangeable function pointers, while
 * utf8ToWchar and wcharToUTF8 stay with the built-in code.
 */
#include "lbconvert.h"

#include <atomic>

#include "defines.h"

namespace {

// Surrogates, 0xD800 to 0xDFFF, are not characters of their own and are refused in both
// directions.
bool IsScalar(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Decodes one strict UTF-8 sequence; returns its size, 0 when malformed.
int DecodeStrict(const unsigned char* p, uint32_t& cp) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int n;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte in first place, or 0xF8 and above.
    return 0;
  }
  for (int i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;  // also stops at the NUL
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80. ED A0 80 gives
  // 0xD800 and fails as a surrogate.
  if (cp < min || !IsScalar(cp)) return 0;
  return n;
}

int BuiltinUtf8ToWchar(WCHAR* dst, int capChars, const char* src) {
  if (!dst || !src || capChars < 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
  int out = 0;
  while (*p) {
    uint32_t cp = 0;
    const int n = DecodeStrict(p, cp);
    if (n == 0) {
      dst[0] = 0;
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
#if IS_WCHAR_IS_UTF16
    const int units = cp >= 0x10000 ? 2 : 1;
#else
    const int units = 1;
#endif
    // The >= keeps one place for the NUL, so three units need a capacity of 4.
    if (out + units >= capChars) {
      dst[0] = 0;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
#if IS_WCHAR_IS_UTF16
    if (units == 2) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      cp -= 0x10000;
      dst[out++] = WCHAR(0xD800 + (cp >> 10));
      dst[out++] = WCHAR(0xDC00 + (cp & 0x3FF));
    } else {
      dst[out++] = WCHAR(cp);
    }
#else
    dst[out++] = WCHAR(cp);
#endif
    p += n;
  }
  dst[out] = 0;
  // Empty text gives 1, so 0 is left to mean failure.
  return out + 1;
}

int BuiltinWcharToUTF8(char* dst, int capBytes, const WCHAR* src) {
  if (!dst || !src || capBytes < 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  int out = 0;
  for (const WCHAR* w = src; *w; ++w) {
    uint32_t cp = uint32_t(*w);
#if IS_WCHAR_IS_UTF16
    // Reading w[1] stays inside the string, since at worst it is the NUL. A surrogate without its
    // partner is not joined and fails the check below.
    if (cp >= 0xD800 && cp <= 0xDBFF && w[1] >= 0xDC00 && w[1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(w[1]) - 0xDC00);
      ++w;
    }
#endif
    if (!IsScalar(cp)) {
      dst[0] = 0;
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    UTF8 buf[4];
    const int n = LBEncodeUTF8(cp, buf);
    if (out + n >= capBytes) {
      dst[0] = 0;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    for (int i = 0; i < n; ++i) dst[out++] = char(buf[i]);
  }
  dst[out] = 0;
  return out + 1;
}

// Atomic, so a converter can be exchanged while other threads convert.
std::atomic<int (*)(WCHAR*, int, const char*)> g_pfnUtf8ToWchar{&BuiltinUtf8ToWchar};
std::atomic<int (*)(char*, int, const WCHAR*)> g_pfnWcharToUTF8{&BuiltinWcharToUTF8};

}  // namespace

// Writes no NUL and does not check cp; out needs room for up to 4 bytes. U+20AC becomes E2 82 AC.
int LBEncodeUTF8(uint32_t cp, UTF8* out) {
  if (cp < 0x80) {
    out[0] = UTF8(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = UTF8(0xC0 | (cp >> 6));
    out[1] = UTF8(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = UTF8(0xE0 | (cp >> 12));
    out[1] = UTF8(0x80 | ((cp >> 6) & 0x3F));
    out[2] = UTF8(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = UTF8(0xF0 | ((cp >> 18) & 0x07));
  out[1] = UTF8(0x80 | ((cp >> 12) & 0x3F));
  out[2] = UTF8(0x80 | ((cp >> 6) & 0x3F));
  out[3] = UTF8(0x80 | (cp & 0x3F));
  return 4;
}

int utf8ToWchar(WCHAR* dst, int capChars, const char* src) { return BuiltinUtf8ToWchar(dst, capChars, src); }
int wcharToUTF8(char* dst, int capBytes, const WCHAR* src) { return BuiltinWcharToUTF8(dst, capBytes, src); }

LBConverters LBGetConverters() { return {g_pfnUtf8ToWchar.load(), g_pfnWcharToUTF8.load()}; }

// Returns the former pair so that a caller can put it back later; a null member selects the
// built-in converter, so the stored pointers are never null.
LBConverters LBSetConverters(const LBConverters& c) {
  LBConverters prev = LBGetConverters();
  g_pfnUtf8ToWchar = c.pfnUtf8ToWchar ? c.pfnUtf8ToWchar : &BuiltinUtf8ToWchar;
  g_pfnWcharToUTF8 = c.pfnWcharToUTF8 ? c.pfnWcharToUTF8 : &BuiltinWcharToUTF8;
  return prev;
}

int LBUtf8ToWchar(WCHAR* dst, int capChars, const char* src) { return g_pfnUtf8ToWchar.load()(dst, capChars, src); }
int LBWcharToUTF8(char* dst, int capBytes, const WCHAR* src) { return g_pfnWcharToUTF8.load()(dst, capBytes, src); }
