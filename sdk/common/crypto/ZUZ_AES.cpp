/*
 * Checks arguments and runs AES through an mbed TLS context that holds an expanded key just for
 * the duration of one call. setAESKey stores the raw key; the crypt methods then call schedule,
 * the cipher and forget in that order. A key length of zero means that no key is set. Chaining
 * state stays in the caller's IV buffer and offset.
 */
#include "sdk/common/crypto/ZUZ_AES.h"

#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

ZUZ_AES::ZUZ_AES() : m_uiKeyLength(0), m_aucKey{} { mbedtls_aes_init(&zuz_aes_context); }

ZUZ_AES::~ZUZ_AES() {
  mbedtls_platform_zeroize(m_aucKey, sizeof m_aucKey);
  m_uiKeyLength = 0;
  mbedtls_aes_free(&zuz_aes_context);
}

int ZUZ_AES::setAESKey(const unsigned char* key, unsigned int length) {
  if (!key) return 2;
  if (length != 16 && length != 24 && length != 32) return 1;
  // Clears all 32 bytes so that a shorter key leaves no tail of a longer one; a rejected key
  // leaves the old one in place.
  mbedtls_platform_zeroize(m_aucKey, sizeof m_aucKey);
  for (unsigned int i = 0; i < length; ++i) m_aucKey[i] = key[i];
  m_uiKeyLength = length;
  return 0;
}

void ZUZ_AES::schedule(bool decrypt) {
  mbedtls_aes_init(&zuz_aes_context);
  if (decrypt)
    mbedtls_aes_setkey_dec(&zuz_aes_context, m_aucKey, m_uiKeyLength * 8);
  else
    mbedtls_aes_setkey_enc(&zuz_aes_context, m_aucKey, m_uiKeyLength * 8);
}

void ZUZ_AES::forget() { mbedtls_aes_free(&zuz_aes_context); }

int ZUZ_AES::crypt_ECB(int mode, const unsigned char* input16, unsigned char* output16) {
  if (mode != 0 && mode != 1) return 1;
  if (!input16 || !output16) return 2;
  if (m_uiKeyLength == 0) return 4;
  schedule(mode == 1);
  mbedtls_aes_crypt_ecb(&zuz_aes_context, mode == 0 ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, input16, output16);
  forget();
  return 0;
}

int ZUZ_AES::crypt_CBC(int mode, unsigned int length, unsigned char* iv16, const unsigned char* input,
                       unsigned char* output) {
  if (mode != 0 && mode != 1) return 1;
  if (!input || !output || !iv16) return 2;
  if (m_uiKeyLength == 0) return 5;
  // Length 0 passes, while 40 leaves a remainder of 8 and returns 3; there is no padding here.
  if (length % 16 != 0) return 3;
  schedule(mode == 1);
  // The library advances iv16, so a following call continues the chain; a new message needs its IV
  // loaded again.
  mbedtls_aes_crypt_cbc(&zuz_aes_context, mode == 0 ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, length, iv16, input,
                        output);
  forget();
  return 0;
}

int ZUZ_AES::crypt_CFB(int mode, unsigned int length, int* ivOffset, unsigned char* iv16, const unsigned char* input,
                       unsigned char* output) {
  if (mode != 0 && mode != 1) return 1;
  if (!input || !output || !ivOffset || !iv16) return 2;
  if (m_uiKeyLength == 0) return 4;
  if (*ivOffset < 0 || *ivOffset > 15) return 3;
  // Counts the bytes already used of the current keystream block: starting at 0, 20 bytes leave 4
  // for the next call.
  size_t offset = size_t(*ivOffset);
  // CFB runs the forward cipher in both directions, so decryption needs the encryption key
  // schedule too.
  schedule(false);
  mbedtls_aes_crypt_cfb128(&zuz_aes_context, mode == 0 ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, length, &offset,
                           iv16, input, output);
  forget();
  *ivOffset = int(offset);
  return 0;
}

void ZUZ_SHA2::sha2(const unsigned char* input, size_t length, unsigned char* output32, int is224) {
  mbedtls_sha256_ret(input, length, output32, is224);
}
