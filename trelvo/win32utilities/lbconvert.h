// Strict UTF-8 <-> wide converters.
#pragma once

#include "wintypes.h"

// Both return non-zero on success (the units written, terminator included)
// with a NUL-terminated result within the capacity. Malformed or unencodable
// input: 0 and last error 1113; output that does not fit: 0 and last error 122.
int utf8ToWchar(WCHAR* dst, int capChars, const char* src);
int wcharToUTF8(char* dst, int capBytes, const WCHAR* src);

// The converters the library calls; tests may put others in their place.
struct LBConverters {
  int (*pfnUtf8ToWchar)(WCHAR*, int, const char*);
  int (*pfnWcharToUTF8)(char*, int, const WCHAR*);
};
LBConverters LBGetConverters();
// Installs converters (null members: the built-in ones); returns the previous set.
LBConverters LBSetConverters(const LBConverters& c);
int LBUtf8ToWchar(WCHAR* dst, int capChars, const char* src);
int LBWcharToUTF8(char* dst, int capBytes, const WCHAR* src);

// Code point encoding of one wide character string position. Surrogate pairs
// are used only where wide characters are 16-bit.
int LBEncodeUTF8(uint32_t cp, UTF8* out);  // 1..4 bytes
