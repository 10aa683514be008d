// Functions that only the Windows build has.
#pragma once

#include <cstdint>

// A host RSA-512 key pair from the stored records (the file named by MVK_SDK_HOST_KEY_RECORDS, else
// one record of the configured host key): the record the C library's random number picks, each
// 64-byte number deciphered with AES-128-CBC under the stored key, which is also the vector. Gives
// the first number (modulus), the public exponent, the second number (private exponent) and 512.
int GetDefRSAKeyPair(unsigned char* first64, unsigned char* publicExponent64, unsigned char* second64, int* bits);
