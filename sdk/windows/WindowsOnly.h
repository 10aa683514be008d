// Functions that only the Windows build has.
#pragma once

#include <cstdint>

// A host RSA-512 key pair from the stored records (the file named by MVK_SDK_HOST_KEY_RECORDS, else
// one record of the configured host key): the record the C library's random number picks, each
// 64-byte number deciphered with AES-128-CBC under the stored key, which is also the vector. Gives
// the first number (modulus), the public exponent, the second number (private exponent) and 512.
int GetDefRSAKeyPair(unsigned char* first64, unsigned char* publicExponent64, unsigned char* second64, int* bits);

// The second password of a protected (1) or hidden (2) area assigned again inside the area's
// secure session, with the old and the new password of 1 to 16 bytes each; no export calls it. 0,
// 20 bad arguments, 75 before ZUZ_InitAPI, 53/56/57/52 for the device's refusals, or the codes of
// the common API pattern.
int reassignSecondPassword(char letter, int area, const unsigned char* oldPassword, uint32_t oldLength,
                           const unsigned char* newPassword, uint32_t newLength);
