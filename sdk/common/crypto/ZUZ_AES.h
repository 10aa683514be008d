// AES in ECB, CBC and CFB-128 over mbed TLS. Results: 0 success, 1 bad mode or key length,
// 2 null argument, 3 length or IV offset outside the mode's range, 4 (ECB, CFB) or 5 (CBC) no key.
#pragma once

#include <cstdint>
#include <mbedtls/aes.h>

class ZUZ_AES {
 public:
  ZUZ_AES();
  ~ZUZ_AES();
  ZUZ_AES(const ZUZ_AES&) = delete;
  ZUZ_AES& operator=(const ZUZ_AES&) = delete;

  int setAESKey(const unsigned char* key, unsigned int length);
  // mode 0 encrypts, 1 decrypts
  int crypt_ECB(int mode, const unsigned char* input16, unsigned char* output16);
  int crypt_CBC(int mode, unsigned int length, unsigned char* iv16, const unsigned char* input, unsigned char* output);
  int crypt_CFB(int mode, unsigned int length, int* ivOffset, unsigned char* iv16, const unsigned char* input,
                unsigned char* output);

 private:
  void schedule(bool decrypt);
  void forget();

  uint32_t m_uiKeyLength;
  unsigned char m_aucKey[32];
  mbedtls_aes_context zuz_aes_context;
};

// One-shot SHA-256 (is224 = 1 gives SHA-224).
class ZUZ_SHA2 {
 public:
  void sha2(const unsigned char* input, size_t length, unsigned char* output32, int is224 = 0);
};
