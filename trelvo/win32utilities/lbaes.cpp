/*
 * Encrypts and decrypts buffers with AES in ECB or CBC mode through OpenSSL cipher contexts. The
 * lower functions expand a key into a T_Aes for one direction; the class keeps the raw key, the
 * chaining block and the prepared direction, and expands the key again when the direction changes.
 * A CBC run leaves its last ciphertext block in m_aCBC, which lets the calls without an IV
 * continue a chain. Output is as long as the input: when the length is no multiple of 16, the last
 * 16 bytes get an extra, overlapping ECB pass, which decryption undoes first.
 */
#include "lbaes.h"

#include "misclib/byteorder.h"
#include "islib/isevp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

// The library's exception point: in this build it only reports.
#define THROWT() Tracer_Assert(__LINE__, IS_SOURCE_NAME, "THROWT")

namespace {

// The default case stands for 32 bytes; SetKey gets here only with a size that KeyBytes has
// approved.
const EVP_CIPHER *EcbCipher(int bytes) {
  switch (bytes) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    default: return EVP_aes_256_ecb();
  }
}

const EVP_CIPHER *CbcCipher(int bytes) {
  switch (bytes) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    default: return EVP_aes_256_cbc();
  }
}

// Takes the key length in bytes or in bits, so 16 and 128 both give 16. A result of 0 means that
// there is no such AES key size.
int KeyBytes(int keyLen) {
  switch (keyLen) {
    case 16:
    case 128: return 16;
    case 24:
    case 192: return 24;
    case 32:
    case 256: return 32;
    default: return 0;
  }
}

int SetKey(const unsigned char *key, int keyLen, T_Aes *s, int direction) {
  // The old schedule goes first, so a refused key leaves nRounds at 0 and Block turns down further
  // work instead of using the former key.
  s->Clear();
  const int bytes = KeyBytes(keyLen);
  if (bytes == 0 || key == nullptr) return 0;
  const int enc = direction == 1 ? 1 : 0;
  s->pEcb = IS_NewCipherCtx(EcbCipher(bytes), key, enc);
  s->pCbc = IS_NewCipherCtx(CbcCipher(bytes), key, enc);
  if (s->pEcb == nullptr || s->pCbc == nullptr) {
    s->Clear();
    return 0;
  }
  // The AES round count follows from the key size: 16 / 4 + 6 = 10, 24 gives 12 and 32 gives 14.
  s->nRounds = bytes / 4 + 6;
  s->nDirection = direction == 1 ? 1 : 2;
  return 1;
}

// The contexts are keyed for one direction, so a call for the other one is refused. The test of
// outl relies on padding being off: with padding on, OpenSSL holds back a decrypted block and outl
// would be 0.
int Block(const unsigned char *in, unsigned char *out, const T_Aes *s, int direction) {
  if (s == nullptr || s->nRounds == 0 || s->nDirection != direction) return 0;
  int outl = 0;
  return EVP_CipherUpdate(s->pEcb, out, &outl, in, 16) == 1 && outl == 16;
}

}  // namespace

T_Aes::T_Aes() : nRounds(0), nDirection(0), pEcb(nullptr), pCbc(nullptr) {}

T_Aes::~T_Aes() { Clear(); }

// Nulling the pointers makes repeated calls harmless, as SetKey and the destructor both come
// through here; OpenSSL accepts a null context.
void T_Aes::Clear() {
  EVP_CIPHER_CTX_free(pEcb);  // frees and cleanses the expanded key
  EVP_CIPHER_CTX_free(pCbc);
  pEcb = pCbc = nullptr;
  nRounds = 0;
  nDirection = 0;
}

int aes_set_encrypt_key(const unsigned char *key, int keyLen, T_Aes *schedule) {
  return SetKey(key, keyLen, schedule, 1);
}

int aes_set_decrypt_key(const unsigned char *key, int keyLen, T_Aes *schedule) {
  return SetKey(key, keyLen, schedule, 2);
}

int aes_encrypt_block(const unsigned char *in, unsigned char *out, const T_Aes *schedule) {
  return Block(in, out, schedule, 1);
}

int aes_decrypt_block(const unsigned char *in, unsigned char *out, const T_Aes *schedule) {
  return Block(in, out, schedule, 2);
}

int set_key_AES_low(const unsigned char *key, int keyLen, int direction, T_Aes *schedule) {
  return direction == 1 ? aes_set_encrypt_key(key, keyLen, schedule) : aes_set_decrypt_key(key, keyLen, schedule);
}

// The function has no result, so a failed block shows only in the reports, and control then
// returns to the caller.
void encrypt_AES_low(const unsigned char *in, unsigned char *out, T_Aes *schedule) {
  if (!aes_encrypt_block(in, out, schedule)) {
    IS_ASSERT();
    THROWT();
  }
}

void decrypt_AES_low(const unsigned char *in, unsigned char *out, T_Aes *schedule) {
  if (!aes_decrypt_block(in, out, schedule)) {
    IS_ASSERT();
    THROWT();
  }
}

// ---------------------------------------------------------------------------

CLBAes::CLBAes() { Cleanup(); }

CLBAes::~CLBAes() { Cleanup(); }

// Serves as both initialiser and wipe. OPENSSL_cleanse is used because a compiler may drop a plain
// memset on memory that is about to die. Afterwards the key size is 0, so a size must be set
// before SetKey can copy anything.
void CLBAes::Cleanup() {
  m_xAes.Clear();
  OPENSSL_cleanse(m_aKey, sizeof m_aKey);
  OPENSSL_cleanse(m_aCBC2, sizeof m_aCBC2);
  OPENSSL_cleanse(m_aCBC, sizeof m_aCBC);
  m_nKeySize = 0;
  m_nBlockSize = 16;
  m_nDirection = 0;
}

// Takes bytes or bits, so 256 stores 32. An unknown value keeps the old size, and the result is
// the size in force.
int CLBAes::SetKeySize(int size) {
  switch (size) {
    case 7:
    case 8:
    case 16:
    case 24:
    case 32: m_nKeySize = size; break;
    case 56:
    case 64:
    case 128:
    case 192:
    case 256: m_nKeySize = size / 8; break;
    default: break;
  }
  return m_nKeySize;
}

void CLBAes::SetKey(const void *key, int length) {
  if (length != m_nKeySize) IS_ASSERT();
  SetKey(key);
}

void CLBAes::SetKey(const void *key) {
  // The whole field is zeroed so that a shorter key leaves no old bytes behind; BuildKey compares
  // all 32.
  std::memset(m_aKey, 0, sizeof m_aKey);
  if (key != nullptr) std::memcpy(m_aKey, key, static_cast<size_t>(m_nKeySize));
}

// Accepts positive multiples of 16 only, so the overloads that use m_nBlockSize as their length
// need no length check.
int CLBAes::SetBlockSize(int size) {
  if (size > 0 && size % 16 == 0) m_nBlockSize = size;
  return m_nBlockSize;
}

// Fills both halves with the same value in little-endian order: 1 gives the byte 01 and seven zero
// bytes, twice. The byte order is fixed, so data can move between machines.
void CLBAes::__SetIVBlock(__int64 value) {
  IS_StoreLE64(m_aCBC, static_cast<uint64_t>(value));
  IS_StoreLE64(m_aCBC + 8, static_cast<uint64_t>(value));
}

void CLBAes::SetIV(__int64 value) { __SetIVBlock(value); }

// Turns material of any length into a 16, 24 or 32 byte key. The result is true only when the
// length was already one of these; false also covers material that was stretched or folded, so it
// does not by itself mean failure.
bool CLBAes::BuildKey(const void *material, unsigned int length) {
  if (material == nullptr || length == 0) {
    // No key can be derived from nothing: keep key and schedule.
    IS_ASSERT();
    return false;
  }
  const unsigned char *m = static_cast<const unsigned char *>(material);
  // Under 16 gives 16, from 32 on gives 32, and between them the length is rounded up to a
  // multiple of 8: 17 becomes 24 and 25 becomes 32.
  const unsigned int size = length < 16 ? 16 : length >= 32 ? 32 : (length + 7) & ~7u;
  unsigned char key[32] = {};
  if (length >= size) {
    std::memcpy(key, m, size);
    // Runs only for more than 32 bytes: byte 32 is added to key[0], byte 33 to key[1], each modulo
    // 256.
    for (unsigned int i = size; i < length; ++i) key[i % size] = static_cast<unsigned char>(key[i % size] + m[i]);
  } else {
    // Short material is repeated: with 3 bytes, key[3] is m[0] again and key[15] is m[0] too.
    for (unsigned int i = 0; i < size; ++i) key[i] = m[i % length];
  }
  // An unchanged key keeps its schedule, which spares the expansion for every message. Comparing
  // all 32 bytes works because unused ones are zero on both sides.
  const bool same = static_cast<int>(size) == m_nKeySize && std::memcmp(key, m_aKey, sizeof key) == 0;
  m_nKeySize = static_cast<int>(size);
  std::memcpy(m_aKey, key, sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  if (!same) m_nDirection = 0;
  return length == size;
}

void CLBAes::SetKeyDirection_SeparateCall(int direction) {
  if (!set_key_AES_low(m_aKey, m_nKeySize, direction == 1 ? 1 : 2, &m_xAes)) IS_ASSERT();
  m_nDirection = direction;
}

// Both inputs are copied before out is written, so out may be either of them, and no pointer needs
// alignment.
void CLBAes::XorBlock(void *out, const void *a, const void *b) {
  uint32_t x[4], y[4];
  std::memcpy(x, a, 16);
  std::memcpy(y, b, 16);
  for (int i = 0; i < 4; ++i) x[i] ^= y[i];
  std::memcpy(out, x, 16);
}

void CLBAes::XorBlock(void *out, const void *in) { XorBlock(out, out, in); }

void CLBAes::__Prepare(int direction) {
  if (m_nDirection != direction) SetKeyDirection_SeparateCall(direction);
}

bool CLBAes::__BulkRun(EVP_CIPHER_CTX *ctx, unsigned char *dst, const unsigned char *src, unsigned int length,
                       int direction) {
  // m_nDirection is set even when the key was refused, so the schedule itself is checked here.
  if (m_xAes.nRounds == 0 || m_xAes.nDirection != direction) {
    IS_ASSERT();
    THROWT();
    return false;
  }
  // Null cipher and key keep the expanded key and -1 keeps the direction; only the IV is renewed,
  // from m_aCBC. An ECB run has no IV and skips this.
  if (ctx == m_xAes.pCbc && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, m_aCBC, -1) != 1) return false;
  return IS_CipherRun(ctx, dst, src, length);
}

// Needs length >= 16. With 20 bytes, CBC covers bytes 0 to 15, bytes 16 to 19 are copied as
// plaintext, and bytes 4 to 19 are then encrypted as one block.
void CLBAes::__CbcEncrypt(unsigned char *dst, const unsigned char *src, unsigned int length) {
  const unsigned int whole = length & ~15u;
  if (!__BulkRun(m_xAes.pCbc, dst, src, whole, 1)) return;
  // Must be saved before the extra pass, which overwrites part of this block.
  std::memcpy(m_aCBC, dst + whole - 16, 16);
  if (whole != length) {
    if (dst != src) std::memcpy(dst + whole, src + whole, length - whole);
    encrypt_AES_low(dst + length - 16, dst + length - 16, &m_xAes);
  }
}

// Reverses __CbcEncrypt: for 20 bytes it first decrypts bytes 4 to 19, which restores the
// ciphertext of bytes 4 to 15, and then runs CBC over bytes 0 to 15. reportTail only decides
// whether an uneven length is reported.
void CLBAes::__CbcDecrypt(unsigned char *dst, const unsigned char *src, unsigned int length, bool reportTail) {
  const unsigned int whole = length & ~15u;
  if (whole != length && reportTail) IS_ASSERT();
  if (dst != src) std::memmove(dst, src, length);
  if (whole != length) decrypt_AES_low(dst + length - 16, dst + length - 16, &m_xAes);
  // The run below works in place and destroys the last ciphertext block, so it is kept here and
  // becomes the next chaining block if the run succeeds.
  std::memcpy(m_aCBC2, dst + whole - 16, 16);
  if (__BulkRun(m_xAes.pCbc, dst, dst, whole, 2)) std::memcpy(m_aCBC, m_aCBC2, 16);
}

void CLBAes::__EcbRun(unsigned char *buf, unsigned int length, int direction, bool reportTail) {
  const unsigned int whole = length & ~15u;
  unsigned char *last = buf + length - 16;
  if (direction == 1) {
    // The overlapping block comes last when encrypting, so it has to come first when decrypting.
    if (__BulkRun(m_xAes.pEcb, buf, buf, whole, 1) && whole != length) encrypt_AES_low(last, last, &m_xAes);
    return;
  }
  if (whole != length) {
    if (reportTail) IS_ASSERT();
    decrypt_AES_low(last, last, &m_xAes);
  }
  __BulkRun(m_xAes.pEcb, buf, buf, whole, 2);
}

// --- encryption -------------------------------------------------------------

void CLBAes::Encrypt(void *dst, const void *src, unsigned int length, const void *material, unsigned int materialLength,
                     __int64 iv) {
  // Checked before BuildKey, so a refused call changes neither key nor chaining block.
  if (length < 16) {
    IS_ASSERT();
    return;
  }
  BuildKey(material, materialLength);
  Encrypt(dst, src, length, iv);
}

void CLBAes::Encrypt(void *buffer, unsigned int length, const void *material, unsigned int materialLength, __int64 iv) {
  Encrypt(buffer, buffer, length, material, materialLength, iv);
}

void CLBAes::Encrypt(void *dst, const void *src, unsigned int length, __int64 iv) {
  if (length < 16) {
    IS_ASSERT();
    return;
  }
  __Prepare(1);
  // Each call restarts the chain from iv, so messages do not depend on one another, and decryption
  // needs the same value.
  __SetIVBlock(iv);
  __CbcEncrypt(static_cast<unsigned char *>(dst), static_cast<const unsigned char *>(src), length);
}

void CLBAes::Encrypt(void *buffer, unsigned int length, __int64 iv) { Encrypt(buffer, buffer, length, iv); }

void CLBAes::Encrypt(void *buffer, __int64 iv) { Encrypt(buffer, buffer, static_cast<unsigned int>(m_nBlockSize), iv); }

// Blocks are not chained, so equal blocks give equal output. m_aCBC is left alone, and a CBC chain
// can go on afterwards.
void CLBAes::Encrypt(void *buffer, unsigned int length) {
  if (length < 16) {
    IS_ASSERT();
    return;
  }
  __Prepare(1);
  __EcbRun(static_cast<unsigned char *>(buffer), length, 1, false);
}

void CLBAes::Encrypt(void *buffer) { Encrypt(buffer, static_cast<unsigned int>(m_nBlockSize)); }

void CLBAes::EncryptCBC(void *buffer, const void *iv16) {
  __Prepare(1);
  if (iv16 != nullptr)
    std::memcpy(m_aCBC, iv16, 16);
  else
    std::memset(m_aCBC, 0, 16);
  unsigned char *b = static_cast<unsigned char *>(buffer);
  __CbcEncrypt(b, b, static_cast<unsigned int>(m_nBlockSize));
}

// Continues from the block that the previous CBC call left. With a block size of 16, a call with
// an IV followed by this one gives the same bytes as one CBC run over 32.
void CLBAes::EncryptCBC(void *buffer) {
  if (m_nDirection != 1) IS_ASSERT();
  unsigned char *b = static_cast<unsigned char *>(buffer);
  __CbcEncrypt(b, b, static_cast<unsigned int>(m_nBlockSize));
}

// --- decryption -------------------------------------------------------------

void CLBAes::Decrypt(void *dst, const void *src, unsigned int length, const void *material, unsigned int materialLength,
                     __int64 iv) {
  if (length < 16) {
    IS_ASSERT();
    return;
  }
  BuildKey(material, materialLength);
  __Prepare(2);
  __SetIVBlock(iv);
  // An uneven length is accepted without a report here, while the overload without key material
  // reports it.
  __CbcDecrypt(static_cast<unsigned char *>(dst), static_cast<const unsigned char *>(src), length, false);
}

void CLBAes::Decrypt(void *buffer, unsigned int length, const void *material, unsigned int materialLength, __int64 iv) {
  Decrypt(buffer, buffer, length, material, materialLength, iv);
}

void CLBAes::Decrypt(void *dst, const void *src, unsigned int length, __int64 iv) {
  if (length < 16) {
    IS_ASSERT();
    return;
  }
  __Prepare(2);
  __SetIVBlock(iv);
  __CbcDecrypt(static_cast<unsigned char *>(dst), static_cast<const unsigned char *>(src), length, true);
}

void CLBAes::Decrypt(void *buffer, unsigned int length, __int64 iv) { Decrypt(buffer, buffer, length, iv); }

void CLBAes::Decrypt(void *buffer, __int64 iv) { Decrypt(buffer, buffer, static_cast<unsigned int>(m_nBlockSize), iv); }

void CLBAes::Decrypt(void *buffer, unsigned int length) {
  if (length < 16) {
    IS_ASSERT();
    return;
  }
  __Prepare(2);
  __EcbRun(static_cast<unsigned char *>(buffer), length, 2, true);
}

void CLBAes::Decrypt(void *buffer) { Decrypt(buffer, static_cast<unsigned int>(m_nBlockSize)); }

void CLBAes::DecryptCBC(void *buffer, const void *iv16) {
  __Prepare(2);
  if (iv16 == nullptr) {
    IS_ASSERT();
    std::memset(m_aCBC, 0, 16);
  } else {
    std::memcpy(m_aCBC, iv16, 16);
  }
  unsigned char *b = static_cast<unsigned char *>(buffer);
  __CbcDecrypt(b, b, static_cast<unsigned int>(m_nBlockSize), true);
}

void CLBAes::DecryptCBC(void *buffer) {
  if (m_nDirection != 2) IS_ASSERT();
  unsigned char *b = static_cast<unsigned char *>(buffer);
  // The block size is a multiple of 16, so the tail report cannot occur on this path.
  __CbcDecrypt(b, b, static_cast<unsigned int>(m_nBlockSize), true);
}
