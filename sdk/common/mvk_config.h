// Firmware and personalisation values of the SDK: guard bytes, vendor marker, scrambler constants,
// built-in keys. Built-in defaults, overridden by a setting file named by MVK_SDK_CONFIG and then by
// MVK_SDK_<NAME> environment variables (NAME in upper case). Values are never logged.
#pragma once

#include "data/byte_order.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mvk {

struct Config {
  std::array<uint8_t, 2> vendorMarker;       // READ(10)/WRITE(10) bytes 6 and 9; info page 502-503
  std::array<uint8_t, 2> unlockGuard;        // 06 1D, bytes 4-5
  std::array<uint8_t, 2> writeProtectGuard;  // 06 10, bytes 8-9
  std::array<uint8_t, 2> passwordGuard;      // 0E form, bytes 3-4
  std::array<uint8_t, 1> changeKeyGuard;     // private-area configure, byte 6
  std::array<uint8_t, 1> configureGuard;     // private-area configure, byte 7
  std::array<uint8_t, 2> queryGuard;         // service query, bytes 9-10
  std::array<uint8_t, 2> hiddenReadGuard;    // C6 0A, bytes 9-10
  std::array<uint8_t, 2> hiddenWriteGuard;   // C6 0B, bytes 9-10
  std::array<uint8_t, 2> scramblerAddend;    // 16-bit, big-endian
  std::array<uint8_t, 1> scramblerMarker;    // byte 510 of a scrambled block
  std::array<uint8_t, 3> atmelAddends;       // first byte; second byte with mode set, without it
  std::array<uint8_t, 12> dllInfoCode;       // 11 characters and a NUL
  std::array<uint8_t, 64> markZero;          // value of secure mark 0
  std::array<uint8_t, 64> hostModulus;       // built-in host RSA-512 triple, least significant byte first
  std::array<uint8_t, 64> hostPublicExponent;
  std::array<uint8_t, 64> hostPrivateExponent;
  std::array<uint8_t, 16> serverHostSecret;  // host secret of the server-driven session
  std::array<uint8_t, 192> hostKey2;         // Mac build: second and third built-in host RSA-512 pairs
  std::array<uint8_t, 192> hostKey3;         // (modulus, public and private exponent, 64 bytes each)
  std::array<uint8_t, 12> recordMagic;       // first 12 plain bytes of a secure-mark record
  std::array<uint8_t, 8> sdkAccessValues;    // the two 32-bit values ZUZ_GetSDkInfo accepts, little-endian

  uint16_t scramblerAddendValue() const { return loadBE16(&scramblerAddend[0]); }
  uint8_t scramblerMarkerValue() const { return scramblerMarker[0]; }
};

// One named setting: its name in a setting file and the bytes it fills.
struct ConfigField {
  const char* name;
  std::span<uint8_t> bytes;
};
std::vector<ConfigField> configFields(Config& c);

Config defaultConfig();

// Sets one field from hex digits (spaces and ':' allowed). False, and nothing changed, when the
// name is unknown or the value does not fill the field exactly.
bool applySetting(Config& c, std::string_view name, std::string_view hexValue);

// Reads "name = hex" lines ('#' starts a comment). False when the file cannot be read or a line is
// invalid; valid lines before and after a bad one still apply. Each dropped line adds a text naming
// its number and setting (never its value) to problems.
bool applySettingFile(Config& c, const std::string& path, std::vector<std::string>* problems = nullptr);

// Settings of another library in the same form: the fields from the file named by the variable
// fileVariable, then from variables <prefix><NAME>. A value that does not fill its field exactly is
// dropped and leaves the field as it was; each dropped value adds a text naming its setting (never
// its value) to problems.
void loadFieldSettings(const std::vector<ConfigField>& fields, const char* fileVariable, const char* prefix,
                       std::vector<std::string>* problems);

// "MVK_SDK_<NAME>" of a setting name.
std::string environmentName(const char* setting);

// Defaults, then the file named by MVK_SDK_CONFIG, then MVK_SDK_<NAME> variables; what was dropped
// goes to problems.
Config loadConfig(std::vector<std::string>* problems);
// The same, with each problem written to standard error.
Config loadConfig();

// The process-wide configuration, loaded on first use.
const Config& config();
// Replaces the process-wide configuration (tests, embedding programs).
void setConfig(const Config& c);

}  // namespace mvk
