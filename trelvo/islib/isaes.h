// XTS-AES-128 sector cipher with the library's key stretching.
#pragma once
#include <cstdint>

#include "misclib/tracer.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// One direction of XTS-AES-128. OpenSSL's XTS serves every input it accepts;
// equal key halves and data units above 2^20 blocks go through our own XTS
// over OpenSSL's AES block.
struct xts_ctx {
  xts_ctx() = default;
  ~xts_ctx();
  xts_ctx(const xts_ctx &) = delete;
  xts_ctx &operator=(const xts_ctx &) = delete;
  void Clear();

  int nDirection = 0;      // 1 encryption, 2 decryption, 0 no key
  bool bForceOwn = false;  // always take our own path
  bool bRefused = false;   // OpenSSL refused the key
  unsigned char aKey[32] = {};
  EVP_CIPHER_CTX *pXts = nullptr;    // OpenSSL XTS; null when OpenSSL refused the key
  EVP_CIPHER_CTX *pData = nullptr;   // own path: AES-128 ECB under Key1
  EVP_CIPHER_CTX *pTweak = nullptr;  // own path: AES-128 ECB encryption under Key2
};

int xts_encrypt_key(const unsigned char *key, int keyLength, xts_ctx *ctx);
int xts_decrypt_key(const unsigned char *key, int keyLength, xts_ctx *ctx);
int xts_encrypt_sector(unsigned char *buffer, __int64 sector, int length, xts_ctx *ctx);
int xts_decrypt_sector(unsigned char *buffer, __int64 sector, int length, xts_ctx *ctx);

class CISAes {
 public:
  CISAes() = default;
  ~CISAes() = default;
  CISAes(const CISAes &) = delete;
  CISAes &operator=(const CISAes &) = delete;

  void SetKey(const void *material, int length);
  int Encrypt(void *buffer, int length, const void *material, int materialLength, __int64 sector);
  int Encrypt(void *buffer, int length, __int64 sector);
  int Decrypt(void *buffer, int length, const void *material, int materialLength, __int64 sector);
  int Decrypt(void *buffer, int length, __int64 sector);
  bool IsOK() const { return m_cError == 0; }

  // Stretches key material of any length to the 32-byte XTS key.
  static void StretchKey(unsigned char out[32], const void *material, int length);
  // Test and measuring hook: route every call through our own XTS code.
  void __ForceOwnPath(bool on) {
    m_xDecrypt.bForceOwn = on;
    m_xEncrypt.bForceOwn = on;
  }

 private:
  unsigned char m_cError = 0;
  xts_ctx m_xDecrypt;
  xts_ctx m_xEncrypt;
};
