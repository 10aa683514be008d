// RSA key pairs over Crypto++ integers; numbers travel as 64-byte arrays, least significant byte first.
#pragma once

#include "sdk/common/crypto/zuzRandom.h"

#include <cryptopp/integer.h>
#include <cstddef>

// Reads a little-endian number of length bytes (64 for RSA-512 values).
CryptoPP::Integer zuzIntegerFromLE(const unsigned char* bytes, size_t length = 64);
// Writes the number's significant bytes (at most capacity) least significant first; the bytes beyond
// its length are left as they are. Returns the number of bytes written.
size_t zuzIntegerToLE(const CryptoPP::Integer& value, unsigned char* out, size_t capacity = 64);

// a^b mod c by square and multiply over Montgomery arithmetic (c odd); 0 for c = 0.
CryptoPP::Integer zuzModExp(const CryptoPP::Integer& a, const CryptoPP::Integer& b, const CryptoPP::Integer& c);
CryptoPP::Integer udva_exp_b_mod_c(CryptoPP::Integer a, CryptoPP::Integer b, CryptoPP::Integer c);

class zuzRSA {
 public:
  zuzRSA();
  ~zuzRSA();
  zuzRSA(const zuzRSA&) = delete;
  zuzRSA& operator=(const zuzRSA&) = delete;

  // 1 after generating a pair of the given size (512, 1024 or 2048 bits); 0 for other sizes.
  int RSA_MakeKey(int bits);
  const CryptoPP::Integer& GetPublicKey() const { return m_oPublicExponent; }
  const CryptoPP::Integer& GetPrivateKey() const { return m_oPrivateExponent; }
  const CryptoPP::Integer& GetModulus() const { return m_oModulus; }

 private:
  zuzRandomNumberGenerator m_oRandom;
  CryptoPP::Integer m_oPublicExponent;
  CryptoPP::Integer m_oPrivateExponent;
  CryptoPP::Integer m_oModulus;
};
