#pragma once
// Base64 (RFC 4648, standard alphabet, "=" padding) between bytes and wide
// text. Decoding is strict: the text's length is a multiple of 4, it holds
// only the alphabet and trailing padding, and unused bits are zero.
#include <stddef.h>
#include <wchar.h>

#include "common/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Writes the text of length bytes and a terminator into buffer (size wide
// characters); returns the text's length, or -1 when it does not fit (the
// buffer then holds "") or for NULL arguments.
COMMON_API long base64Encode(const void *data, size_t length, wchar_t *buffer, size_t size);
// The number of bytes that text decodes to; -1 when it is not valid base64.
COMMON_API long base64DecodedSize(const wchar_t *text);
// Decodes text into buffer (size bytes); returns the byte count, or -1 when
// the text is invalid or the bytes do not fit (nothing is written then).
COMMON_API long base64Decode(const wchar_t *text, void *buffer, size_t size);

#ifdef __cplusplus
}
#endif
