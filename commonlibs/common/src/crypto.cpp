/*
 * Passes a whole buffer through a cipher context the caller has prepared and returns the result in
 * new memory. Encryption and decryption share one routine that restarts the context, so a context
 * must not serve two threads at once. Recrypting chains the two; the random generator uses no
 * context.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>

namespace {

unsigned char *run(const void *data, uint32_t *length, EVP_CIPHER_CTX *context, int encrypt) {
  if (!length || !context || (!data && *length)) return nullptr;
  if (!EVP_CIPHER_CTX_get0_cipher(context) || EVP_CIPHER_CTX_is_encrypting(context) != encrypt) return nullptr;
  int block = EVP_CIPHER_CTX_get_block_size(context);
  if (block <= 0 || *length > uint32_t(INT_MAX - 2 * block)) return nullptr;
  // Start again from the context's key and IV.
  if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, nullptr, -1) != 1) return nullptr;
  // Padding adds at most one block: with 16-byte blocks, 16 bytes of input encrypt to 32.
  size_t room = size_t(*length) + size_t(block);
  auto *out = static_cast<unsigned char *>(std::malloc(room));
  if (!out) return nullptr;
  static const unsigned char empty = 0;
  int first = 0, last = 0;
  if (EVP_CipherUpdate(context, out, &first, data ? static_cast<const unsigned char *>(data) : &empty, int(*length)) !=
          1 ||
      EVP_CipherFinal_ex(context, out + first, &last) != 1) {
    // A failed decryption may already have written plaintext here.
    OPENSSL_cleanse(out, room);
    std::free(out);
    return nullptr;
  }
  *length = uint32_t(first + last);
  return out;
}

}  // namespace

extern "C" {

unsigned char *cryptoEncrypt(const void *data, uint32_t *length, EVP_CIPHER_CTX *context) {
  return run(data, length, context, 1);
}

unsigned char *cryptoDecrypt(const void *data, uint32_t *length, EVP_CIPHER_CTX *context) {
  return run(data, length, context, 0);
}

int cryptoRecrypt(CryptoValue *value, EVP_CIPHER_CTX *oldContext, EVP_CIPHER_CTX *newContext) {
  if (!value || !value->data) return 0;
  uint32_t plainLength = value->length;
  unsigned char *plain = cryptoDecrypt(value->data, &plainLength, oldContext);
  if (!plain) return 0;
  // A second copy, because encrypting overwrites it while the wipe below still needs the
  // plaintext's size.
  uint32_t length = plainLength;
  unsigned char *encrypted = cryptoEncrypt(plain, &length, newContext);
  OPENSSL_cleanse(plain, plainLength);
  std::free(plain);
  if (!encrypted) return 0;
  // The old bytes go only after both steps succeeded, so a failure leaves value intact.
  std::free(value->data);
  value->data = encrypted;
  value->length = length;
  return 1;
}

int cryptoRandomize(void *buffer, size_t size) {
  if (size == 0) return 1;
  // RAND_bytes takes its count as an int.
  if (!buffer || size > size_t(INT_MAX)) return 0;
  return RAND_bytes(static_cast<unsigned char *>(buffer), int(size)) == 1;
}

}  // extern "C"
