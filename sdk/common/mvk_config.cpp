/*
 * Builds the set of device bytes and keys the SDK works with from three layers, a later one
 * winning: built-in hex literals, a setting file, then environment variables. Text from the last
 * two passes one hex parser and an exact-length check; a rejected value leaves the earlier one
 * standing and yields a problem text. One table of names and spans serves both file keys and
 * variable names. The process-wide copy is loaded under a mutex on first use, unless a caller has
 * set one before.
 */
#include "sdk/common/mvk_config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

namespace mvk {
namespace {

// Digits are paired high nibble first: in "5a" the 5 waits in high, then 5 << 4 | 10 gives 0x5a.
// Separators are skipped even between the two digits of a byte. Empty text gives an empty vector,
// not a failure, so callers must check the length.
std::optional<std::vector<uint8_t>> parseHex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t' || ch == ':') continue;
    int v;
    if (ch >= '0' && ch <= '9')
      v = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      v = ch - 'A' + 10;
    else
      return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(uint8_t(high << 4 | v));
      high = -1;
    }
  }
  // A digit still waiting means an odd count, so "5a a" is refused instead of being padded.
  if (high >= 0) return std::nullopt;
  return out;
}

// Built-in values; a shorter one fills the field's first bytes and leaves the rest zero.
template <size_t N>
void fillHex(std::array<uint8_t, N>& field, std::string_view hex) {
  // The result is dereferenced without a test, so hex must be a valid literal with an even number
  // of digits; the min below stops a long one at the field's end.
  auto bytes = parseHex(hex);
  field.fill(0);
  std::copy_n(bytes->begin(), std::min(N, bytes->size()), field.begin());
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Both marker bytes must be ASCII capitals, 0x41 to 0x5a: "4d56" passes, "6d76" does not.
bool validConfig(const Config& c) {
  auto capital = [](uint8_t b) { return b >= 'A' && b <= 'Z'; };
  return capital(c.vendorMarker[0]) && capital(c.vendorMarker[1]);
}

std::mutex g_lock;
std::optional<Config> g_config;

}  // namespace

// The spans point into c, so writing through them changes c and the list must not outlive it.
// Renaming an entry changes both its file key and its variable name.
std::vector<ConfigField> configFields(Config& c) {
  return {
      {"vendor_marker", c.vendorMarker},
      {"unlock_guard", c.unlockGuard},
      {"write_protect_guard", c.writeProtectGuard},
      {"password_guard", c.passwordGuard},
      {"change_key_guard", c.changeKeyGuard},
      {"configure_guard", c.configureGuard},
      {"query_guard", c.queryGuard},
      {"hidden_read_guard", c.hiddenReadGuard},
      {"hidden_write_guard", c.hiddenWriteGuard},
      {"scrambler_addend", c.scramblerAddend},
      {"scrambler_marker", c.scramblerMarker},
      {"atmel_addends", c.atmelAddends},
      {"dll_info_code", c.dllInfoCode},
      {"mark_zero", c.markZero},
      {"host_modulus", c.hostModulus},
      {"host_public_exponent", c.hostPublicExponent},
      {"host_private_exponent", c.hostPrivateExponent},
      {"server_host_secret", c.serverHostSecret},
      {"host_key_2", c.hostKey2},
      {"host_key_3", c.hostKey3},
      {"record_magic", c.recordMagic},
      {"sdk_access_values", c.sdkAccessValues},
  };
}

Config defaultConfig() {
  Config c{};
  fillHex(c.vendorMarker, "4d56");  // "MV"
  fillHex(c.unlockGuard, "5a a5");
  fillHex(c.writeProtectGuard, "3c c3");
  fillHex(c.passwordGuard, "69 96");
  fillHex(c.changeKeyGuard, "4b");
  fillHex(c.configureGuard, "b4");
  fillHex(c.queryGuard, "55 aa");
  fillHex(c.hiddenReadGuard, "52 44");
  fillHex(c.hiddenWriteGuard, "57 52");
  fillHex(c.scramblerAddend, "3a 5c");
  fillHex(c.scramblerMarker, "a5");
  fillHex(c.atmelAddends, "11 22 33");
  fillHex(c.dllInfoCode, "4d564b2d494e464f2d3031 00");  // "MVK-INFO-01"
  fillHex(c.markZero,
          "666882eeee2eebbc85f7db76e1f8af1a38b1f249420520b198d1b9729f3bbbc2"
          "1698e38ba5c67722de40ecb3b38715fb020be5dc2f5b7129de0250090a400ff2");
  fillHex(c.hostModulus,
          "91a5b6440d95a5e759d60da72d666b00dba47705e943130a2aa1fd32fb6fd88a"
          "bd2f95c72387ea90a413090efdfeae1d9f62872a258bf6c77eb83e3c597dd1ce");
  // Stored least significant byte first, so 01 00 01 followed by 61 zero bytes makes 65537.
  fillHex(c.hostPublicExponent, "010001");
  fillHex(c.hostPrivateExponent,
          "01f29719900a71120b5b84040d0ef4b1de0616c19e6f4c0a9d28e6fbc8a55173"
          "e42a8407fa040b980ac121d529919d0f85f442770094e89f44fc1fc8e25c787f");
  fillHex(c.serverHostSecret, "bab666697ce311800e98cfa6e741b107");
  fillHex(c.hostKey2,
          "835072935f44f92ac6cfd44d8a0a976c476f479ecd5d0d64a2745391512d634d12f280e6cd028f890760f38888c2f23e7bb330485fce"
          "d641ae299261f27a46ba"
          "010001000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
          "00000000000000000000"
          "9117f68795ec730987b301b910faa2ca0002b80b04cb1c437db53e88d6228972413cd46a311a3ab4e5440a14f9468e0396119c23ac8b"
          "5292f40f69629daa195f");
  fillHex(c.hostKey3,
          "dd746d5616efd3d72df0dea47ba1a74197a8df628f96ea6470f8d5b5e2934f5ca55c24ec1e10141875dddc9316fb0ff8df48b4ac9ed9"
          "98f3bf6ab6c0711dc6e4"
          "010001000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
          "00000000000000000000"
          "c19e6eb7e0226fb562d400d9ec535e73f5a29daab1d6ad3efa9cdbd03d0982e6cca69b3c4376295fb4352ecc2e455b5599ba81b90dae"
          "ff6c72472763494101a7");
  fillHex(c.recordMagic, "4d564b2d50564330 2d524543");  // "MVK-PVC0-REC"
  fillHex(c.sdkAccessValues, "5a17c3e9 0b96f24d");
  return c;
}

namespace {

// Sets one of the fields from hex digits that fill it exactly.
std::optional<std::string> trySettingIn(const std::vector<ConfigField>& fields, std::string_view name,
                                        std::string_view hexValue) {
  for (const ConfigField& f : fields) {
    if (name != f.name) continue;
    auto bytes = parseHex(hexValue);
    // The length must match exactly, so an empty value, which parses to zero bytes, is refused
    // too. Checking before the copy means a refused field keeps its old bytes.
    if (!bytes || bytes->size() != f.bytes.size())
      return "needs " + std::to_string(f.bytes.size()) + (f.bytes.size() == 1 ? " byte" : " bytes") +
             " of hexadecimal digits";
    std::copy(bytes->begin(), bytes->end(), f.bytes.begin());
    return std::nullopt;
  }
  return "is not a setting";
}

// Sets one field; the reason when nothing was changed (it never holds the value).
std::optional<std::string> trySetting(Config& c, std::string_view name, std::string_view hexValue) {
  // The value goes into a copy first because the marker check needs the finished Config; c is
  // replaced only when both checks pass. With "6d76" for vendor_marker the length is right, but
  // validConfig refuses the trial and c keeps its marker.
  Config trial = c;
  auto why = trySettingIn(configFields(trial), name, hexValue);
  if (!why && !validConfig(trial)) why = "needs 2 bytes of hexadecimal digits";
  if (why && name == "vendor_marker") *why += " (two capital letters)";
  if (!why) c = trial;
  return why;
}

}  // namespace

bool applySetting(Config& c, std::string_view name, std::string_view hexValue) {
  return !trySetting(c, name, hexValue);
}

namespace {

// Applies the "name = hex" lines of a setting file through set, which gives the reason when it
// drops a value.
template <class Set>
bool applyLines(const std::string& path, std::vector<std::string>* problems, Set&& set) {
  auto report = [&](const std::string& text) {
    if (problems) problems->push_back("setting file " + path + ": " + text);
  };
  std::ifstream in(path);
  if (!in) {
    report("cannot be read");
    return false;
  }
  bool ok = true;
  std::string line;
  // Blank and comment lines count too, so the reported number matches the line in an editor. When
  // a name occurs twice, the later valid line wins.
  for (unsigned number = 1; std::getline(in, line); ++number) {
    std::string_view view = line;
    if (auto hash = view.find('#'); hash != std::string_view::npos) view = view.substr(0, hash);
    view = trim(view);
    if (view.empty()) continue;
    std::string where = "line " + std::to_string(number);
    auto eq = view.find('=');
    if (eq == std::string_view::npos) {
      report(where + " is not of the form \"name = hex digits\"; dropped");
      ok = false;
      continue;
    }
    std::string name(trim(view.substr(0, eq)));
    if (auto why = set(name, trim(view.substr(eq + 1)))) {
      report(where + ": \"" + name + "\" " + *why + "; dropped");
      ok = false;
    }
  }
  return ok;
}

// With the prefix "MVK_SDK_", vendor_marker becomes MVK_SDK_VENDOR_MARKER. The cast is needed
// since toupper is undefined for negative char values.
std::string variableName(const char* prefix, const char* setting) {
  std::string var = prefix;
  for (const char* p = setting; *p; ++p) var += char(std::toupper(static_cast<unsigned char>(*p)));
  return var;
}

}  // namespace

bool applySettingFile(Config& c, const std::string& path, std::vector<std::string>* problems) {
  return applyLines(path, problems,
                    [&](const std::string& name, std::string_view value) { return trySetting(c, name, value); });
}

// Unlike loadConfig, this writes straight through the caller's spans and does not run validConfig.
// An empty fileVariable counts as unset, while an empty field variable is a value of the wrong
// length and is reported.
void loadFieldSettings(const std::vector<ConfigField>& fields, const char* fileVariable, const char* prefix,
                       std::vector<std::string>* problems) {
  if (const char* file = std::getenv(fileVariable); file && *file)
    applyLines(file, problems,
               [&](const std::string& name, std::string_view value) { return trySettingIn(fields, name, value); });
  for (const ConfigField& f : fields) {
    std::string var = variableName(prefix, f.name);
    if (const char* value = std::getenv(var.c_str()))
      if (auto why = trySettingIn(fields, f.name, value); why && problems)
        problems->push_back(var + " " + *why + "; dropped");
  }
}

std::string environmentName(const char* setting) { return variableName("MVK_SDK_", setting); }

Config loadConfig(std::vector<std::string>* problems) {
  Config c = defaultConfig();
  if (const char* file = std::getenv("MVK_SDK_CONFIG"); file && *file) applySettingFile(c, file, problems);
  // This copy only supplies the names; values go to c through trySetting, so the marker check
  // covers variables too.
  Config names = c;
  for (auto& f : configFields(names)) {
    std::string var = environmentName(f.name);
    if (const char* value = std::getenv(var.c_str()))
      if (auto why = trySetting(c, f.name, value); why && problems) problems->push_back(var + " " + *why + "; dropped");
  }
  return c;
}

Config loadConfig() {
  std::vector<std::string> problems;
  Config c = loadConfig(&problems);
  for (const std::string& p : problems) std::fprintf(stderr, "mvk sdk: %s\n", p.c_str());
  return c;
}

// Loading happens under the lock, so threads that race on the first call load once; loadConfig
// must not call config(), as the mutex is not recursive. The returned reference outlives the lock
// and points at g_config's own storage.
const Config& config() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_config) g_config = loadConfig();
  return *g_config;
}

// Once a configuration exists, this assigns into the same storage, so references from config()
// show the new values, and no thread may be reading through one meanwhile. Called before the first
// config(), it keeps that call from reading the file and the variables.
void setConfig(const Config& c) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_config = c;
}

}  // namespace mvk
