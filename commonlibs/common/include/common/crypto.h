#pragma once
// Encryption with prepared OpenSSL cipher contexts (AES-128-CBC with PKCS#7
// padding for protected cookies) and secure random bytes.
#include <openssl/types.h>
#include <stddef.h>
#include <stdint.h>

#include "common/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Encrypts or decrypts *length bytes of data with context, which was set up
// with its cipher, key, IV and direction (EVP_CipherInit_ex); the context can
// be used again, each call starts from its key and IV. Returns a new buffer
// (free it with free) and sets *length to its size; NULL on failure (NULL
// arguments, a context of the other direction, bad padding or a length that
// does not fit), leaving *length unchanged. Decrypted buffers hold the
// plaintext: wipe them before freeing.
COMMON_API unsigned char *cryptoEncrypt(const void *data, uint32_t *length, EVP_CIPHER_CTX *context);
COMMON_API unsigned char *cryptoDecrypt(const void *data, uint32_t *length, EVP_CIPHER_CTX *context);

// A protected value: bytes allocated with malloc and their count.
typedef struct CryptoValue {
  unsigned char *data;
  uint32_t length;
} CryptoValue;

// Decrypts value with oldContext and encrypts the plaintext with
// newContext. Non-zero on success: value then holds the new bytes (the old
// buffer is freed). On failure value is unchanged. The plaintext is wiped.
COMMON_API int cryptoRecrypt(CryptoValue *value, EVP_CIPHER_CTX *oldContext, EVP_CIPHER_CTX *newContext);

// Fills buffer with size bytes from the system's secure generator; non-zero
// on success.
COMMON_API int cryptoRandomize(void *buffer, size_t size);

#ifdef __cplusplus
}
#endif
