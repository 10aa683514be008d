/*
 * Performs the private-key side of a key exchange: it answers a challenge, and it decrypts the
 * drive's secret and mixes it with the shared host secret. Both inputs are fixed at construction,
 * so the methods can be called in any order.
 */
#include "testing/server/ServerPeer.h"

#include <algorithm>

namespace mvkemu {

ServerPeer::ServerPeer(const std::array<uint8_t, 16>& hostSecret) : ServerPeer(generateRsa512(), hostSecret) {}

ServerPeer::ServerPeer(const RsaPair& key, const std::array<uint8_t, 16>& hostSecret)
    : m_key(key), m_hostSecret(hostSecret) {}

Number ServerPeer::answer(const Number& deviceChallenge) const {
  return modExp(deviceChallenge, m_key.privateExponent, m_key.modulus);
}

std::array<uint8_t, 16> ServerPeer::sessionKey(const Number& encryptedDeviceSecret) const {
  Number secret = modExp(encryptedDeviceSecret, m_key.privateExponent, m_key.modulus);
  std::array<uint8_t, 16> key{};
  // Numbers are stored low byte first, so this takes the 16 least significant bytes.
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(secret[i] ^ m_hostSecret[i]);
  return key;
}

Number ServerPeer::hostSecret() const {
  Number n{};
  std::copy(m_hostSecret.begin(), m_hostSecret.end(), n.begin());
  return n;
}

}  // namespace mvkemu
