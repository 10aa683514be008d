#pragma once
// MD5 digests (RFC 1321), computed by OpenSSL.
//
// The unlock tool has md5Init, md5Update and md5Final of its own with these
// very names. The two must never be linked into one binary: a program links
// either that tool's MD5 unit or the Data library.
#include <stddef.h>

#include "data/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MD5_DIGEST_SIZE 16

typedef struct MD5Context {
  void *state;  // owned by the functions below
} MD5Context;

// Starts a digest. Every md5Init must be ended with md5Final, which releases
// the state. 0 when the state cannot be made.
DATA_API int md5Init(MD5Context *context);
// Adds length bytes. 0 for a context that was not started.
DATA_API int md5Update(MD5Context *context, const void *bytes, size_t length);
// Writes the 16-byte digest, releases the state and leaves the context all
// zero. 0 (and no digest) for a context that was not started.
DATA_API int md5Final(unsigned char digest[MD5_DIGEST_SIZE], MD5Context *context);

#ifdef __cplusplus
}
#endif
