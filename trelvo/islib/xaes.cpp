/*
 * Derives, transforms and compares 32-byte keys and encrypts buffers in place with AES in XTS
 * mode. Key texts and raw data pass through one derivation, while the direct setters copy bytes
 * unchanged. The cipher wrapper fetches its key from a key store item for a call and relies on the
 * key's destructor to wipe the copy. Block encryption uses the buffer length as the XTS sector, so
 * data must be decrypted with the length it was encrypted with.
 */
#include "xaes.h"

#include <openssl/crypto.h>

#include <cstring>

#include "misclib/byteorder.h"
#include "isguid.h"
#include "misclib/tracer.h"
#include "xaeskeystoreitem.h"
#include "xrandom.h"

const CXAESKey CXAESKey::ms_xEmptyKey;

namespace {

// XTS-encrypts (or decrypts) buffer under the 32 key bytes with the given sector.
void Xts(unsigned char *buffer, int length, const unsigned char *key, __int64 sector, bool encrypt) {
  CISAes aes;
  if (encrypt)
    aes.Encrypt(buffer, length, key, 32, sector);
  else
    aes.Decrypt(buffer, length, key, 32, sector);
}

// One mixing pass of the derivations: A += K; K = XTS_A(K); K ^= A.
void Mix(unsigned char *K, unsigned char *A) {
  for (int i = 0; i < 32; ++i) A[i] = static_cast<unsigned char>(A[i] + K[i]);
  Xts(K, 32, A, 32, true);
  for (int i = 0; i < 32; ++i) K[i] ^= A[i];
}

}  // namespace

// --- CXAESKey -------------------------------------------------------------------------

CXAESKey::CXAESKey(const CXAESKey &o) { std::memcpy(m_aKey, o.m_aKey, 32); }

// The self-check avoids a memcpy between overlapping ranges, which is undefined.
CXAESKey &CXAESKey::operator=(const CXAESKey &o) {
  if (&o != this) std::memcpy(m_aKey, o.m_aKey, 32);
  return *this;
}

CXAESKey::~CXAESKey() { Clear(); }

void CXAESKey::Clear() { OPENSSL_cleanse(m_aKey, sizeof m_aKey); }

bool CXAESKey::IsValid() const {
  unsigned char any = 0;
  for (unsigned char b : m_aKey) any |= b;
  return any != 0;
}

bool CXAESKey::operator==(const CXAESKey &o) const { return CRYPTO_memcmp(m_aKey, o.m_aKey, 32) == 0; }

void CXAESKey::CreateRandomKey() { CXRandom::ms_xRandom.GetRandom(m_aKey, 32); }

// Adds the data bytewise into K and mixes whenever K is full or the data ends. With repeat, the
// data starts over until K has been filled once: 3 bytes are mixed after bytes 3, 6 and so on to
// 30, and again at 32, which makes 11 passes. Without repeat it stops at the last byte before
// mixing, so 16 bytes land in K unmixed and 40 bytes get one pass, at byte 32.
void CXAESKey::__Derive(const unsigned char *data, int length, bool repeat) {
  unsigned char K[32] = {}, A[32] = {};
  int p = 0, t = 0;
  bool wrapped = false, ended = false;
  while (length > 0) {
    K[p] = static_cast<unsigned char>(K[p] + data[t]);
    const bool endNow = t + 1 == length;
    if (endNow) {
      ended = true;
      t = 0;
    } else {
      ++t;
    }
    bool wrapNow = false;
    if (++p == 32) {
      p = 0;
      wrapped = wrapNow = true;
    }
    if (endNow && !repeat) break;
    if (wrapNow || endNow) Mix(K, A);
    if (wrapped && ended) break;
  }
  std::memcpy(m_aKey, K, 32);
  OPENSSL_cleanse(K, sizeof K);
  OPENSSL_cleanse(A, sizeof A);
}

void CXAESKey::SetKey_(const char *text) {
  const size_t n = text != nullptr ? std::strlen(text) : 0;
  if (n == 0) IS_ASSERT();  // an empty text leaves the all-zero key
  __Derive(reinterpret_cast<const unsigned char *>(text), static_cast<int>(n), true);
}

void CXAESKey::SetKey_Raw(const void *data, int length, bool repeat) {
  if (data == nullptr || length < 1) {
    // Nothing to derive from: the all-zero key, nothing read.
    Clear();
    return;
  }
  __Derive(static_cast<const unsigned char *>(data), length, repeat);
}

void CXAESKey::SetKey_(const CISGuidBase guid) { SetKey_Raw(guid.GetBytes(), 16, false); }

bool CXAESKey::SetKey_RawDirect(const void *source, int length) {
  if (length != 32 || source == nullptr) {
    IS_ASSERT();
    return false;
  }
  std::memcpy(m_aKey, source, 32);
  return true;
}

bool CXAESKey::GetKey_RawDirect(void *target, int length) {
  if (length != 32 || target == nullptr) {
    IS_ASSERT();
    return false;
  }
  std::memcpy(target, m_aKey, 32);
  return true;
}

// Encrypts a copy of the key under itself. The state after the second pass is the check value, and
// the first 8 bytes after a third pass are the hash. Changing the passes would invalidate stored
// check values and hashes.
CXKeyHash CXAESKey::GetEncryptedKeyAndHash(CXAESKey *check) const {
  unsigned char B[32];
  std::memcpy(B, m_aKey, 32);
  Xts(B, 32, m_aKey, 32, true);
  for (int i = 0; i < 32; ++i) B[i] = static_cast<unsigned char>(B[i] + m_aKey[i]);
  Xts(B, 32, m_aKey, 32, true);
  if (check != nullptr) std::memcpy(check->m_aKey, B, 32);
  Xts(B, 32, m_aKey, 32, true);
  const CXKeyHash hash(static_cast<__int64>(IS_LoadLE64(B)));
  OPENSSL_cleanse(B, sizeof B);
  return hash;
}

// Adds n to the first 8 bytes, wrapping at 64 bits, and encrypts the result under the old key. The
// copy is needed because the key is both cipher key and buffer.
void CXAESKey::ScrambleKey(__int64 n) {
  if (!IsValid()) IS_ASSERT();
  unsigned char O[32];
  std::memcpy(O, m_aKey, 32);
  IS_StoreLE64(m_aKey, IS_LoadLE64(m_aKey) + static_cast<uint64_t>(n));
  Xts(m_aKey, 32, O, 32, true);
  OPENSSL_cleanse(O, sizeof O);
}

// The step is the wrapped sum of the key's four 64-bit words, so the same key gives the same list
// key: words 1, 2, 3 and 4 scramble with 10.
void CXAESKey::GetListKeyForKey(CXAESKey &out) const {
  out = *this;
  uint64_t sum = 0;
  for (int i = 0; i < 4; ++i) sum += IS_LoadLE64(m_aKey + 8 * i);
  out.ScrambleKey(static_cast<__int64>(sum));
}

void CXAESKey::EncryptBlock(void *buffer, int length) {
  if (!IsValid()) IS_ASSERT();
  Xts(static_cast<unsigned char *>(buffer), length, m_aKey, length, true);
}

void CXAESKey::DecryptBlock(void *buffer, int length) {
  if (!IsValid()) IS_ASSERT();
  Xts(static_cast<unsigned char *>(buffer), length, m_aKey, length, false);
}

int CXAESKey::__xor(const CXAESKey &other) {
  for (int i = 0; i < 32; ++i) m_aKey[i] ^= other.m_aKey[i];
  return 32;
}

// Adds byte by byte without carry: 0xFF + 0x02 gives 0x01 and leaves its neighbour alone.
void CXAESKey::__add(const CXAESKey &other) {
  for (int i = 0; i < 32; ++i) m_aKey[i] = static_cast<unsigned char>(m_aKey[i] + other.m_aKey[i]);
}

// --- CXAES --------------------------------------------------------------------------------

CXAES::CXAES() = default;

CXAES::CXAES(CXAESKeyStoreItem *item) { m_pItem = item; }

CXAES::~CXAES() = default;

// Without an item or a valid key it returns false and leaves the buffer untouched.
bool CXAES::Encrypt_(void *buffer, int length) {
  CXAESKey key;
  if (!m_pItem || !m_pItem->GetValidKey(key)) {
    IS_ASSERT();
    return false;
  }
  return __Encrypt(buffer, length, key);
}

bool CXAES::Decrypt_(void *buffer, int length) {
  CXAESKey key;
  if (!m_pItem || !m_pItem->GetValidKey(key)) {
    IS_ASSERT();
    return false;
  }
  return __Decrypt(buffer, length, key);
}

bool CXAES::__Encrypt(void *buffer, int length, const CXAESKey &key) {
  m_xAes.Encrypt(buffer, length, key.GetKeyBuf(), 32, length);
  return m_xAes.IsOK();
}

bool CXAES::__Decrypt(void *buffer, int length, const CXAESKey &key) {
  m_xAes.Decrypt(buffer, length, key.GetKeyBuf(), 32, length);
  return m_xAes.IsOK();
}

// Without an item the check key is cleared too, so the caller does not go on with an old value.
CXKeyHash CXAES::GetEncryptedKeyAndHash(CXAESKey *check) {
  if (!m_pItem) {
    IS_ASSERT();
    if (check != nullptr) check->Clear();
    return CXKeyHash(CXKeyHash::eNoKey);
  }
  return m_pItem->GetKey().GetEncryptedKeyAndHash(check);
}

// Recomputes the check value from the item's key and compares it, so the key itself need not be
// handed over.
bool CXAES::VerifyEncryptedKey(const CXAESKey &check) {
  if (!m_pItem) {
    IS_ASSERT();
    return false;
  }
  CXAESKey mine;
  m_pItem->GetKey().GetEncryptedKeyAndHash(&mine);
  return mine == check;
}
