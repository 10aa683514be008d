// Retry rule of every caller of a session opening: three tries, one second after each failed one.
#pragma once

#include "sdk/common/mvk_clock.h"

#include <cstdint>

class CSCSIFunction;

namespace mvk {

template <class Open>
uint32_t withSessionRetries(Open&& open) {
  uint32_t status = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    status = open();
    if (status == 0) return 0;
    sleepSeconds(1);
  }
  return status;
}

// result = base^exponent mod modulus over 64-byte numbers, least significant byte first (zero-padded).
void expMod(const unsigned char* base, const unsigned char* exponent, const unsigned char* modulus,
            unsigned char* result);

// Self-test of an RSA-512 triple: the test block survives encryption and decryption.
bool keyTripleMatches(const unsigned char* modulus, const unsigned char* publicExponent,
                      const unsigned char* privateExponent);

// Opens a session with the given triple under the retry rule; the key goes to key16.
uint32_t openSessionWithTriple(CSCSIFunction& f, unsigned char* key16, int* keyLength, unsigned char accessType,
                               unsigned char area, const unsigned char* modulus, const unsigned char* publicExponent,
                               const unsigned char* privateExponent);

}  // namespace mvk
