/*
 * Hands out bytes from a 32-byte pool and stirs it again once they are used up. A stir mixes in a
 * hash of the pool, fresh system entropy, clock values and a stack address, and encrypts the pool
 * after each of the scrambled values. GetRandom does this under the lock; __Randomize and
 * __Scramble take no lock themselves.
 */
#include "xrandom.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "defines.h"
#include "iscryptoconfig.h"
#include "isguid.h"
#include "ishashandsize.h"
#include "istime.h"
#include "misclib/tracer.h"

namespace {

// 32 bytes from the operating system's generator. Without them no random
// bytes are handed out at all.
void OsEntropy(unsigned char *out, size_t n) {
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on until n bytes are there.
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      IS_ASSERT();
      std::abort();
    }
  }
}

uint64_t Word64(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

void SetWord64(unsigned char *p, uint64_t v) { std::memcpy(p, &v, 8); }

uint32_t Word32(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void SetWord32(unsigned char *p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

CXRandom CXRandom::ms_xRandom;

CXRandom::CXRandom() : m_aPool{}, m_dwReadPos(0) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pool words are read in host order");
  m_xKey.SetKey_(IS_GetRandomSeedPhrase());
  std::memset(m_aPool, 0x55, sizeof m_aPool);
  __Randomize();
  __Randomize();
}

CXRandom::~CXRandom() {
  m_xKey.Clear();
  OPENSSL_cleanse(m_aPool, sizeof m_aPool);
}

void CXRandom::__Randomize() {
  CISHashAndSize h;
  h.CalculateHash(m_aPool, 32);
  __XOR(m_aPool, h.GetBytes(), 16);
  unsigned char os[32];
  OsEntropy(os, sizeof os);
  __XOR(m_aPool, os, 32);
  OPENSSL_cleanse(os, sizeof os);
  __Scramble(static_cast<__int64>(GetTickCount()));
  __Scramble(ISTime::ISGetSystemTime());
  __Scramble(static_cast<__int64>(GetTickCount()));
  int local = 0;
  __Scramble(static_cast<__int64>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&local))));
  m_dwReadPos = 0;
  m_nStirs.fetch_add(1);
}

// The four 8-byte parts of the pool take the value by xor, subtraction, addition and xor; the
// arithmetic is unsigned and wraps. The key is scrambled with the same value before it encrypts
// the pool, so successive rounds don't run under an unchanged key.
void CXRandom::__Scramble(__int64 value) {
  const uint64_t v = static_cast<uint64_t>(value);
  const uint32_t vl = static_cast<uint32_t>(v), vh = static_cast<uint32_t>(v >> 32);
  SetWord32(m_aPool, Word32(m_aPool) ^ vl);
  SetWord32(m_aPool + 4, Word32(m_aPool + 4) ^ vh);
  SetWord64(m_aPool + 8, Word64(m_aPool + 8) - v);
  SetWord64(m_aPool + 16, Word64(m_aPool + 16) + v);
  SetWord32(m_aPool + 24, Word32(m_aPool + 24) ^ vl);
  SetWord32(m_aPool + 28, Word32(m_aPool + 28) ^ vh);
  m_xKey.ScrambleKey(value);
  m_xKey.EncryptBlock(m_aPool, 32);
}

void CXRandom::GetRandom(void *buffer, int count) {
  if (buffer == nullptr || count < 1) return;
  unsigned char *out = static_cast<unsigned char *>(buffer);
  std::lock_guard<std::mutex> lock(m_xLock);
  for (int i = 0; i < count; ++i) {
    // Each pool byte is handed out once per stir. A request for 40 bytes on a full pool takes 32,
    // stirs, and takes 8 more from the start.
    if (m_dwReadPos >= 32) __Randomize();
    out[i] = m_aPool[m_dwReadPos++];
  }
}

CISGuidBase &CXRandom::GetRandom(CISGuidBase &guid) {
  GetRandom(guid.GetBytes(), 16);
  return guid;
}

void CXRandom::__XOR(void *destination, const void *source, int count) {
  unsigned char *d = static_cast<unsigned char *>(destination);
  const unsigned char *s = static_cast<const unsigned char *>(source);
  for (int i = 0; i < count; ++i) d[i] ^= s[i];
}
