// The emulated drive's own cryptography, over OpenSSL only (independent of the SDK's libraries).
// Numbers are 64-byte little-endian arrays, as the vendor commands carry them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace mvkemu {

using Bytes = std::vector<uint8_t>;
using Number = std::array<uint8_t, 64>;

// AES-128-ECB over whole 16-byte blocks; empty on a bad key or length.
Bytes aes128Ecb(bool encrypt, std::span<const uint8_t> key16, std::span<const uint8_t> data);
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
void randomBytes(std::span<uint8_t> out);

// base^exponent mod modulus; zero for a zero modulus.
Number modExp(const Number& base, const Number& exponent, const Number& modulus);
// -1, 0 or 1 as a is below, equal to or above b.
int compare(const Number& a, const Number& b);

struct RsaPair {
  Number modulus{};
  Number publicExponent{};
  Number privateExponent{};
  bool operator==(const RsaPair&) const = default;
};
RsaPair generateRsa512();

}  // namespace mvkemu
