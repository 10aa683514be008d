// SHA-512 (over OpenSSL) and the keyed hash CISHash (HMAC-SHA-512).
#pragma once
#include <openssl/sha.h>

#include <cstdint>

// OpenSSL's SHA-512 state: the chaining values, the bit count and the open block.
struct SHA512_ctx {
  SHA512_ctx() = default;
  ~SHA512_ctx();
  SHA512_ctx(const SHA512_ctx &) = delete;
  SHA512_ctx &operator=(const SHA512_ctx &) = delete;
  SHA512_CTX state{};
};

void SHA512Init(SHA512_ctx *ctx);
void SHA512Update(SHA512_ctx *ctx, const void *data, uint32_t length);
void SHA512Final(unsigned char *digest, SHA512_ctx *ctx);
// The chaining values so far as 64 big-endian bytes; the message goes on.
void SHA512Digest(const SHA512_ctx *ctx, unsigned char *digest);
// Copies the running state of one context into another.
void SHA512Copy(SHA512_ctx *to, const SHA512_ctx *from);
// Rewrites each whole 32-bit word of the buffer in big-endian order.
void CryptConvToBigEndian(void *buffer, int length);

enum E_HASHTYPE { E_HASHTYPE_NONE = 0, E_HASHTYPE_HMAC_SHA512 = 1 };

class CISHash {
 public:
  CISHash();
  ~CISHash();
  CISHash(const CISHash &) = delete;
  CISHash &operator=(const CISHash &) = delete;

  E_HASHTYPE SetHashType(E_HASHTYPE type);
  void HashInit(const void *key, int keyLength);
  void HashUpdate(const void *data, int length);
  const unsigned char *HashFinal();
  const unsigned char *Hash(const void *key, int keyLength, const void *data, int length);
  void Copy(const CISHash &other);
  int GetDigestLength() const { return m_nDigestLength; }
  const unsigned char *GetResult() const { return m_aResult; }

 private:
  struct WorkArea;
  void __Release();

  E_HASHTYPE m_eType;
  unsigned char m_aResult[64];
  void (*m_pInit)(SHA512_ctx *);
  void (*m_pUpdate)(SHA512_ctx *, const void *, uint32_t);
  void (*m_pFinal)(unsigned char *, SHA512_ctx *);
  SHA512_ctx *m_pContext;
  int m_nDigestLength;
  unsigned char *m_pInnerPad;
  unsigned char *m_pOuterPad;
  unsigned char m_cInnerPadByte;
  unsigned char m_cOuterPadByte;
  int m_nBlockLength;
  int m_nMaxUpdate;
  WorkArea *m_pWork;
};
