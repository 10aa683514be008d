#pragma once
// Conversions between wide text (UTF-32 on this platform), UTF-8 and UTF-16.
// Every conversion is strict: surrogate code points, code points above
// U+10FFFF, overlong or truncated UTF-8 sequences are invalid. The output is
// always terminated within the given size (when the size is not 0), also when
// the conversion fails; then it holds the characters converted so far.
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "data/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Each returns the number of units written including the terminator, or 0
// for failure: a NULL argument, invalid input, or output that does not fit.
DATA_API size_t wcharToUTF8(char *buffer, size_t size, const wchar_t *text);
DATA_API size_t utf8ToWchar(wchar_t *buffer, size_t size, const char *text);
DATA_API size_t wcharToUTF16(uint16_t *buffer, size_t size, const wchar_t *text);

// Bytes of the UTF-8 form of text, without the terminator; (size_t)-1 for a
// NULL or invalid text.
DATA_API size_t utf8LengthOf(const wchar_t *text);

#ifdef __cplusplus
}
#endif
