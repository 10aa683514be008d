/* MD5 message digest (RFC 1321). */
#ifndef UNLOCKER_MD5_H
#define UNLOCKER_MD5_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MD5_DIGEST_LENGTH_BYTES 16

typedef struct MD5Context {
  uint32_t state[4];
  uint64_t bitCount;
  unsigned char buffer[64];
} MD5Context;

void md5Init(MD5Context* context);
void md5Update(MD5Context* context, const void* data, size_t length);
/* Writes the digest and clears the whole context. */
void md5Final(unsigned char digest[MD5_DIGEST_LENGTH_BYTES], MD5Context* context);

#ifdef __cplusplus
}
#endif

#endif
