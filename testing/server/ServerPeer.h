// A remote server that takes the host's place in a drive's secure session: it holds its own RSA-512
// pair and the host secret shared with the SDK by configuration. OpenSSL only (EmuCrypto).
#pragma once

#include "testing/emu/EmuCrypto.h"

#include <array>
#include <cstdint>

namespace mvkemu {

class ServerPeer {
 public:
  explicit ServerPeer(const std::array<uint8_t, 16>& hostSecret);
  ServerPeer(const RsaPair& key, const std::array<uint8_t, 16>& hostSecret);

  const RsaPair& key() const { return m_key; }
  // The answer to the drive's challenge: challenge^d mod n with the server's private exponent.
  Number answer(const Number& deviceChallenge) const;
  // The session key from the drive's secret as the drive sent it (encrypted to the server's
  // public key): its first 16 bytes XOR the host secret.
  std::array<uint8_t, 16> sessionKey(const Number& encryptedDeviceSecret) const;
  // The host secret as the drive decrypts it: the 16 shared bytes and 48 zeros.
  Number hostSecret() const;

 private:
  RsaPair m_key;
  std::array<uint8_t, 16> m_hostSecret;
};

}  // namespace mvkemu
