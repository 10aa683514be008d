// The driver's own values: the RSA-512 key triple that locks the CD area, the factory-default
// password digest and the initial value of the page codes. Built-in defaults, overridden by a
// setting file named by TAMRIK_ZIRO_CONFIG ("name = hex" lines) and then by TAMRIK_ZIRO_<NAME>
// variables. Values are never logged; a dropped value is logged by its setting's name.
#pragma once

#include <array>
#include <cstdint>

namespace ziro {

struct Config {
  std::array<uint8_t, 64> cdModulus;
  std::array<uint8_t, 64> cdPublicExponent;
  std::array<uint8_t, 64> cdPrivateExponent;
  std::array<uint8_t, 16> factoryDigest;
  std::array<uint8_t, 7> pageCodeInitial;
};

Config defaultConfig();
// Defaults, then the setting file and the variables; dropped values are logged.
Config loadConfig();
// The process-wide configuration, loaded on first use.
const Config &config();

}  // namespace ziro
