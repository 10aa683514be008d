// Small helpers over OpenSSL cipher contexts shared by the AES classes.
#pragma once
#include <openssl/evp.h>

// A context for cipher and key in one direction, padding off; null on failure.
inline EVP_CIPHER_CTX *IS_NewCipherCtx(const EVP_CIPHER *cipher, const unsigned char *key, int enc) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, enc) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

// Runs length bytes (a multiple of the block) through the context, in pieces
// that fit OpenSSL's int lengths.
inline bool IS_CipherRun(EVP_CIPHER_CTX *ctx, unsigned char *dst, const unsigned char *src, long long length) {
  while (length > 0) {
    const int n = length > (1LL << 30) ? (1 << 30) : static_cast<int>(length);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, dst, &outl, src, n) != 1) return false;
    dst += n;
    src += n;
    length -= n;
  }
  return true;
}
