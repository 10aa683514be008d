// AES block cipher (lower layer) and the CLBAes block-mode wrapper.
#pragma once
#include <cstdint>

#include "misclib/tracer.h"

// Repeats OpenSSL's own typedef, so users of this header need not include the OpenSSL headers.
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// Key schedule of one direction. The block work is done by OpenSSL; the
// contexts are kept for as long as the key does not change.
struct T_Aes {
  T_Aes();
  ~T_Aes();
  // The destructor frees both contexts, so a copy would free them a second time.
  T_Aes(const T_Aes &) = delete;
  T_Aes &operator=(const T_Aes &) = delete;
  void Clear();

  int nRounds;           // 10, 12, 14; 0 without a valid key
  int nDirection;        // 1 encryption, 2 decryption, 0 none
  EVP_CIPHER_CTX *pEcb;  // single blocks and unchained runs
  EVP_CIPHER_CTX *pCbc;  // CBC runs
};

// This and the next four functions return 1 on success and 0 on failure.
int aes_set_encrypt_key(const unsigned char *key, int keyLen, T_Aes *schedule);
int aes_set_decrypt_key(const unsigned char *key, int keyLen, T_Aes *schedule);
// Works on exactly 16 bytes; in and out may be the same buffer, as the class uses it.
int aes_encrypt_block(const unsigned char *in, unsigned char *out, const T_Aes *schedule);
int aes_decrypt_block(const unsigned char *in, unsigned char *out, const T_Aes *schedule);
int set_key_AES_low(const unsigned char *key, int keyLen, int direction, T_Aes *schedule);
void encrypt_AES_low(const unsigned char *in, unsigned char *out, T_Aes *schedule);
void decrypt_AES_low(const unsigned char *in, unsigned char *out, T_Aes *schedule);

// Holds one key and one chain, both changed by the calls, so an object cannot serve two
// interleaved CBC streams. The key must be set before the first run; the direction is then
// prepared on demand, except by the CBC calls without an IV.
class CLBAes {
 public:
  CLBAes();
  ~CLBAes();
  CLBAes(const CLBAes &) = delete;
  CLBAes &operator=(const CLBAes &) = delete;
  void Cleanup();

  int SetKeySize(int size);
  int GetCurrKeySize() const { return m_nKeySize; }
  void SetKey(const void *key, int length);
  void SetKey(const void *key);
  int SetBlockSize(int size);
  int GetBlockSize() const { return m_nBlockSize; }
  static int GetMinBlockSize() { return 16; }
  // Matters only for EncryptCBC and DecryptCBC without an IV, since the other CBC calls overwrite
  // the chaining block first.
  void SetIV(__int64 value);
  bool BuildKey(const void *material, unsigned int length);
  void SetKeyDirection_SeparateCall(int direction);
  int GetPreparedDirection() const { return m_nDirection; }
  const unsigned char *GetKeyField() const { return m_aKey; }

  static void XorBlock(void *out, const void *a, const void *b);
  static void XorBlock(void *out, const void *in);

  void Encrypt(void *dst, const void *src, unsigned int length, const void *material, unsigned int materialLength,
               __int64 iv);
  void Encrypt(void *buffer, unsigned int length, const void *material, unsigned int materialLength, __int64 iv);
  void Encrypt(void *dst, const void *src, unsigned int length, __int64 iv);
  void Encrypt(void *buffer, unsigned int length, __int64 iv);
  // The type of the second argument picks the mode: __int64 is an IV and means CBC, unsigned int
  // is a length and means ECB. A plain int is ambiguous and needs a cast.
  void Encrypt(void *buffer, __int64 iv);
  void Encrypt(void *buffer, unsigned int length);
  void Encrypt(void *buffer);
  void EncryptCBC(void *buffer, const void *iv16);
  void EncryptCBC(void *buffer);

  void Decrypt(void *dst, const void *src, unsigned int length, const void *material, unsigned int materialLength,
               __int64 iv);
  void Decrypt(void *buffer, unsigned int length, const void *material, unsigned int materialLength, __int64 iv);
  void Decrypt(void *dst, const void *src, unsigned int length, __int64 iv);
  void Decrypt(void *buffer, unsigned int length, __int64 iv);
  void Decrypt(void *buffer, __int64 iv);
  void Decrypt(void *buffer, unsigned int length);
  void Decrypt(void *buffer);
  void DecryptCBC(void *buffer, const void *iv16);
  void DecryptCBC(void *buffer);

 private:
  void __Prepare(int direction);
  void __CbcEncrypt(unsigned char *dst, const unsigned char *src, unsigned int length);
  void __CbcDecrypt(unsigned char *dst, const unsigned char *src, unsigned int length, bool reportTail);
  void __EcbRun(unsigned char *buf, unsigned int length, int direction, bool reportTail);
  // length must be a multiple of 16 here; callers round it down and treat the rest themselves.
  bool __BulkRun(EVP_CIPHER_CTX *ctx, unsigned char *dst, const unsigned char *src, unsigned int length, int direction);
  void __SetIVBlock(__int64 value);

  T_Aes m_xAes;
  // In bytes, whatever unit SetKeySize was given.
  int m_nKeySize;
  int m_nBlockSize;
  unsigned char m_aKey[32];
  // Holds the last ciphertext block while decryption in place overwrites it.
  unsigned char m_aCBC2[16];
  // IV of the next CBC run; afterwards the last ciphertext block of that run.
  unsigned char m_aCBC[16];
  // Direction the schedule was prepared for; 0 makes the next __Prepare expand the key.
  int m_nDirection;
};
