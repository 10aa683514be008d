// The low-level SHA-512 functions are the ones whose state shows the chaining values.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "ishash.h"

#include <openssl/crypto.h>

#include <cstring>

#include "misclib/byteorder.h"

// The state derives from hashed data, which for CISHash includes the key. OPENSSL_cleanse is used
// because a plain memset before the end of life may be optimized away.
SHA512_ctx::~SHA512_ctx() { OPENSSL_cleanse(&state, sizeof state); }

void SHA512Init(SHA512_ctx *ctx) { SHA512_Init(&ctx->state); }

void SHA512Update(SHA512_ctx *ctx, const void *data, uint32_t length) {
  if (length > 0) SHA512_Update(&ctx->state, data, length);
}

void SHA512Final(unsigned char *digest, SHA512_ctx *ctx) {
  unsigned char tmp[64];
  // With a null digest the local buffer takes the 64 bytes, so the final step still has somewhere
  // to write.
  SHA512_Final(digest != nullptr ? digest : tmp, &ctx->state);
  OPENSSL_cleanse(tmp, sizeof tmp);
}

void SHA512Digest(const SHA512_ctx *ctx, unsigned char *digest) {
  // Only full 128-byte blocks have reached h. After 200 bytes the result reflects the first 128;
  // the other 72 wait in the open block.
  for (int i = 0; i < 8; ++i) IS_StoreBE64(digest + 8 * i, ctx->state.h[i]);
}

void SHA512Copy(SHA512_ctx *to, const SHA512_ctx *from) { to->state = from->state; }

void CryptConvToBigEndian(void *buffer, int length) {
  unsigned char *p = static_cast<unsigned char *>(buffer);
  // One to three trailing bytes stay as they are: a length of 10 rewrites the words at 0 and 4 and
  // leaves bytes 8 and 9.
  for (int i = 0; i + 4 <= length; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    IS_StoreBE32(p + i, w);
  }
}

struct CISHash::WorkArea {
  unsigned char innerPad[128];
  unsigned char outerPad[128];
  SHA512_ctx context;
};

CISHash::CISHash()
    : m_eType(E_HASHTYPE_NONE),
      m_aResult{},
      m_pInit(nullptr),
      m_pUpdate(nullptr),
      m_pFinal(nullptr),
      m_pContext(nullptr),
      m_nDigestLength(0),
      m_pInnerPad(nullptr),
      m_pOuterPad(nullptr),
      m_cInnerPadByte(0),
      m_cOuterPadByte(0),
      m_nBlockLength(0),
      m_nMaxUpdate(0),
      m_pWork(nullptr) {
  SetHashType(E_HASHTYPE_HMAC_SHA512);
}

CISHash::~CISHash() {
  __Release();
  OPENSSL_cleanse(m_aResult, sizeof m_aResult);
}

// The pads hold the key XORed with a constant, so they are wiped here; the context wipes itself in
// its destructor on delete.
void CISHash::__Release() {
  if (m_pWork != nullptr) {
    OPENSSL_cleanse(m_pWork->innerPad, sizeof m_pWork->innerPad);
    OPENSSL_cleanse(m_pWork->outerPad, sizeof m_pWork->outerPad);
    delete m_pWork;
  }
  m_pWork = nullptr;
  m_pContext = nullptr;
  m_pInnerPad = m_pOuterPad = nullptr;
}

// Drops any hash in progress, even when the type stays the same. Without a work area HashInit and
// HashUpdate do nothing and HashFinal returns the result already held.
E_HASHTYPE CISHash::SetHashType(E_HASHTYPE type) {
  const E_HASHTYPE previous = m_eType;
  __Release();
  m_eType = type;
  if (type == E_HASHTYPE_HMAC_SHA512) {
    m_pInit = SHA512Init;
    m_pUpdate = SHA512Update;
    m_pFinal = SHA512Final;
    m_nDigestLength = 64;
    m_nBlockLength = 128;
    m_nMaxUpdate = 1024;
    m_pWork = new WorkArea;
    m_pContext = &m_pWork->context;
    m_pInnerPad = m_pWork->innerPad;
    m_pOuterPad = m_pWork->outerPad;
    m_cInnerPadByte = 0x36;
    m_cOuterPadByte = 0x5C;
  } else {
    m_pInit = nullptr;
    m_pUpdate = nullptr;
    m_pFinal = nullptr;
  }
  return previous;
}

void CISHash::HashInit(const void *key, int keyLength) {
  if (m_pWork == nullptr) return;
  std::memset(m_pInnerPad, 0, static_cast<size_t>(m_nBlockLength));
  if (keyLength > m_nBlockLength) {
    // A key longer than one block is replaced by its digest (RFC 2104).
    m_pInit(m_pContext);
    m_pUpdate(m_pContext, key, static_cast<uint32_t>(keyLength));
    // The 64-byte digest fills the front half of the block; the rest keeps the zeros set above.
    m_pFinal(m_pInnerPad, m_pContext);
  } else if (keyLength > 0) {
    std::memcpy(m_pInnerPad, key, static_cast<size_t>(keyLength));
  }
  // The copy must come before the XOR, since both pads start from the same key block. A key byte
  // 0x0B becomes 0x3D in the inner pad and 0x57 in the outer.
  std::memcpy(m_pOuterPad, m_pInnerPad, static_cast<size_t>(m_nBlockLength));
  for (int i = 0; i < m_nBlockLength; ++i) {
    m_pInnerPad[i] ^= m_cInnerPadByte;
    m_pOuterPad[i] ^= m_cOuterPadByte;
  }
  m_pInit(m_pContext);
  m_pUpdate(m_pContext, m_pInnerPad, static_cast<uint32_t>(m_nBlockLength));
}

void CISHash::HashUpdate(const void *data, int length) {
  if (m_pWork == nullptr || length <= 0) return;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  while (length > 0) {
    // 2500 bytes go in as 1024, 1024 and 452.
    const int n = length > m_nMaxUpdate ? m_nMaxUpdate : length;
    m_pUpdate(m_pContext, p, static_cast<uint32_t>(n));
    p += n;
    length -= n;
  }
}

// Finishes the inner hash, then reuses the context to hash the outer pad followed by the inner
// digest. HashInit must run before the next message. The pointer returned is to a member that the
// next HashFinal or Copy overwrites.
const unsigned char *CISHash::HashFinal() {
  if (m_pWork == nullptr) return m_aResult;
  unsigned char tmp[64];
  m_pFinal(m_aResult, m_pContext);
  m_pInit(m_pContext);
  m_pUpdate(m_pContext, m_pOuterPad, static_cast<uint32_t>(m_nBlockLength));
  m_pUpdate(m_pContext, m_aResult, static_cast<uint32_t>(m_nDigestLength));
  m_pFinal(tmp, m_pContext);
  std::memcpy(m_aResult, tmp, sizeof tmp);
  OPENSSL_cleanse(tmp, sizeof tmp);
  return m_aResult;
}

const unsigned char *CISHash::Hash(const void *key, int keyLength, const void *data, int length) {
  HashInit(key, keyLength);
  HashUpdate(data, length);
  return HashFinal();
}

void CISHash::Copy(const CISHash &other) {
  // Copying onto itself would lose the running state, as SetHashType frees the work area first.
  if (&other == this) return;
  SetHashType(other.m_eType);
  std::memcpy(m_aResult, other.m_aResult, sizeof m_aResult);
  if (m_pWork != nullptr && other.m_pWork != nullptr) {
    std::memcpy(m_pWork->innerPad, other.m_pWork->innerPad, sizeof m_pWork->innerPad);
    std::memcpy(m_pWork->outerPad, other.m_pWork->outerPad, sizeof m_pWork->outerPad);
    SHA512Copy(&m_pWork->context, &other.m_pWork->context);
  }
}
