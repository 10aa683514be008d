// Emulated drives for the tests of the ZUZ_ interface and of the driver over it: a mode-21 drive
// with protected hidden pages and a normal hidden area of the same size.
#pragma once

#include "testing/emu/SecureDrive.h"

#include <openssl/evp.h>

#include <array>
#include <string>

namespace zuztest {

constexpr uint16_t kHiddenPages = 16;

// Lower-case hexadecimal digits of bytes.
inline std::string hex(const uint8_t *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// MD5 of the UTF-16LE form of an ASCII text, by OpenSSL.
inline std::array<uint8_t, 16> digestOf(const std::string &ascii) {
  std::string utf16;
  for (char c : ascii) {
    utf16 += c;
    utf16 += '\0';
  }
  std::array<uint8_t, 16> d{};
  unsigned int n = 0;
  EVP_Digest(utf16.data(), utf16.size(), d.data(), &n, EVP_md5(), nullptr);
  return d;
}

// Adds a drive with units on sg<2i> (secure) and sg<2i+1> (CD-ROM); returns its index.
inline int addHiddenDrive(mvkemu::Emulator &emu, const std::string &serial,
                          std::optional<std::array<uint8_t, 16>> digest, int position = 0) {
  mvkemu::SecureDriveSpec spec;
  spec.serial = serial;
  spec.secureNode = 2 * position;
  spec.cdromNode = 2 * position + 1;
  spec.passwordDigest = digest;
  int d = mvkemu::addSecureDrive(emu, spec);
  mvkemu::Drive &drive = emu.state().drives[size_t(d)];
  drive.hiddenSize = kHiddenPages;
  drive.areas[255].size = kHiddenPages;
  mvkemu::buildInfoPages(drive);
  return d;
}

}  // namespace zuztest
