/*
 * Wipes, tests and prints a 32-byte key; the destructor runs the same wipe, so it must stay one
 * the compiler cannot drop.
 */
#include "iskey.h"

#include <openssl/crypto.h>

#include "misclib/tracer.h"

void CISKey::Clear() { OPENSSL_cleanse(m_aKey, sizeof m_aKey); }

bool CISKey::IsEmpty() const {
  unsigned char any = 0;
  for (unsigned char b : m_aKey) any |= b;
  return any == 0;
}

const char *CISKey::ToHex(char *buffer, int length) const {
  if (buffer == nullptr) return buffer;
  // 64 digits plus the terminating zero; a shorter buffer gets an empty string.
  if (length < 65) {
    IS_ASSERT();
    if (length >= 1) buffer[0] = 0;
    return buffer;
  }
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < 32; ++i) {
    buffer[2 * i] = digits[m_aKey[i] >> 4];
    buffer[2 * i + 1] = digits[m_aKey[i] & 15];
  }
  buffer[64] = 0;
  return buffer;
}
