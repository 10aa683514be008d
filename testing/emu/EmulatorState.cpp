// The emulated drive's state as a JSON file. Readers take defaults for missing keys so that files
// written before a field existed still load.
#include "testing/emu/Emulator.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace mvkemu {
namespace {

using nlohmann::json;

// Writes the high nibble first and two lowercase digits per byte, so {0x0A, 0xF3} becomes "0af3".
// An empty span gives an empty string, which fromHex turns back into an empty vector.
std::string toHex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Lenient inverse of toHex: it takes either letter case, stops at the first pair holding a non-hex
// character and drops an odd last digit. "12zz34" gives {0x12} and "0af" gives {0x0A}. Callers
// that need a fixed length have to resize or check the result themselves.
std::vector<uint8_t> fromHex(const std::string& s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  // Comparing i + 1 with the size, rather than i with size - 1, keeps an empty string from
  // wrapping the unsigned arithmetic.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

// The position in the array carries the meaning, so the order key, asc, ascq has to match the one
// senseFrom reads.
json senseJson(const Sense& s) { return json::array({s.key, s.asc, s.ascq}); }
// Anything but a three-element array yields the fallback, so the caller decides what a malformed
// sense means.
Sense senseFrom(const json& j, Sense fallback) {
  if (!j.is_array() || j.size() != 3) return fallback;
  return Sense{j[0].get<uint8_t>(), j[1].get<uint8_t>(), j[2].get<uint8_t>()};
}

json lunJson(const Lun& l) {
  json j;
  j["peripheralType"] = l.peripheralType;
  j["vendor"] = l.vendor;
  j["product"] = l.product;
  j["revision"] = l.revision;
  j["vendorSpecific"] = l.vendorSpecific;
  j["blockSize"] = l.blockSize;
  j["blockCount"] = l.blockCount;
  j["modeSpecific"] = l.modeSpecific;
  j["notReadyCount"] = l.notReadyCount;
  j["notReadySense"] = senseJson(l.notReadySense);
  // null stands for no pending sense, which keeps that case apart from a pending sense whose three
  // values are all zero.
  j["pendingSense"] = l.pendingSense ? senseJson(*l.pendingSense) : json(nullptr);
  json pages = json::object();
  for (const auto& [name, bytes] : l.pages) pages[name] = toHex(bytes);
  j["pages"] = pages;
  json sectors = json::object();
  // JSON object keys are strings, so the block number is written in decimal and lunFrom converts
  // it back. Blocks absent from the map are not written; readPiece returns zeros for them.
  for (const auto& [lba, bytes] : l.sectors) sectors[std::to_string(lba)] = toHex(bytes);
  j["sectors"] = sectors;
  j["vendorUnlocked"] = l.vendorUnlocked;
  j["authenticateCode"] = toHex(l.authenticateCode);
  j["secureRetryNumber"] = l.secureRetryNumber;
  j["pulses"] = l.pulses;
  j["reinserts"] = l.reinserts;
  j["reinsertParameters"] = toHex(l.reinsertParameters);
  j["reinsertTimeout"] = l.reinsertTimeout;
  return j;
}

Lun lunFrom(const json& j) {
  // The default-constructed Lun supplies the fallback of each value() call, and the type of that
  // fallback also decides what the JSON value is converted to.
  Lun l;
  l.peripheralType = j.value("peripheralType", l.peripheralType);
  l.vendor = j.value("vendor", l.vendor);
  l.product = j.value("product", l.product);
  l.revision = j.value("revision", l.revision);
  l.vendorSpecific = j.value("vendorSpecific", l.vendorSpecific);
  // Has to be read before the sectors further down, because each of them is resized to this block
  // size.
  l.blockSize = j.value("blockSize", l.blockSize);
  l.blockCount = j.value("blockCount", l.blockCount);
  l.modeSpecific = j.value("modeSpecific", l.modeSpecific);
  l.notReadyCount = j.value("notReadyCount", l.notReadyCount);
  // j is const, and operator[] on a const json must not be given a missing key, hence the
  // contains() test before each lookup of this kind.
  if (j.contains("notReadySense")) l.notReadySense = senseFrom(j["notReadySense"], l.notReadySense);
  // A missing key and null both leave pendingSense as the constructor set it. A malformed array
  // still sets a pending sense, a default one.
  if (j.contains("pendingSense") && !j["pendingSense"].is_null())
    l.pendingSense = senseFrom(j["pendingSense"], Sense{});
  if (j.contains("pages"))
    for (const auto& [name, hex] : j["pages"].items()) {
      auto bytes = fromHex(hex.get<std::string>());
      // Pads a short page with zeros and cuts a long one, so a loaded page has exactly kPageSize
      // bytes even if the hex text was damaged.
      bytes.resize(kPageSize, 0);
      l.pages[name] = std::move(bytes);
    }
  if (j.contains("sectors"))
    for (const auto& [lba, hex] : j["sectors"].items()) {
      auto bytes = fromHex(hex.get<std::string>());
      // readPiece and writePiece compute an offset inside the block without looking at the
      // vector's length, so each stored block must be exactly blockSize bytes long.
      bytes.resize(l.blockSize, 0);
      l.sectors[uint32_t(std::stoul(lba))] = std::move(bytes);
    }
  l.vendorUnlocked = j.value("vendorUnlocked", l.vendorUnlocked);
  // A missing key falls back to an empty string, which fromHex turns into an empty vector.
  l.authenticateCode = fromHex(j.value("authenticateCode", std::string()));
  l.secureRetryNumber = j.value("secureRetryNumber", l.secureRetryNumber);
  l.pulses = j.value("pulses", l.pulses);
  l.reinserts = j.value("reinserts", l.reinserts);
  l.reinsertParameters = fromHex(j.value("reinsertParameters", std::string()));
  l.reinsertTimeout = j.value("reinsertTimeout", l.reinsertTimeout);
  return l;
}

// The keys here must stay in step with infoFrom: a key renamed on one side only would silently
// load as its default. firmwareVersion is a byte array and goes out as hex, the others as plain
// JSON values.
json infoJson(const DriveInfo& i) {
  return json{{"mode", i.mode},
              {"icType", i.icType},
              {"firmwareType", i.firmwareType},
              {"vid", i.vid},
              {"pid", i.pid},
              {"u3Capable", i.u3Capable},
              {"manufacturer", i.manufacturer},
              {"productString", i.productString},
              {"firmwareVersion", toHex(i.firmwareVersion)},
              {"passwordHint", i.passwordHint},
              {"pageVersion", i.pageVersion},
              {"tokenKeyState", i.tokenKeyState},
              {"privateAreaWriteProtected", i.privateAreaWriteProtected},
              {"aesEnabled", i.aesEnabled},
              {"ledState", i.ledState},
              {"ledValue", i.ledValue},
              {"hidVid", i.hidVid},
              {"hidPid", i.hidPid},
              {"flashUnit", i.flashUnit}};
}

DriveInfo infoFrom(const json& j) {
  DriveInfo i;
  // value() throws on anything but an object, so other JSON types are turned into a default
  // DriveInfo first.
  if (!j.is_object()) return i;
  i.mode = j.value("mode", i.mode);
  i.icType = j.value("icType", i.icType);
  i.firmwareType = j.value("firmwareType", i.firmwareType);
  i.vid = j.value("vid", i.vid);
  i.pid = j.value("pid", i.pid);
  i.u3Capable = j.value("u3Capable", i.u3Capable);
  i.manufacturer = j.value("manufacturer", i.manufacturer);
  i.productString = j.value("productString", i.productString);
  auto version = fromHex(j.value("firmwareVersion", std::string()));
  // The destination has a fixed size, so the bytes are copied only when the lengths agree. A
  // shorter, longer or missing version leaves the default in place rather than a half-filled one.
  if (version.size() == i.firmwareVersion.size()) std::copy(version.begin(), version.end(), i.firmwareVersion.begin());
  i.passwordHint = j.value("passwordHint", i.passwordHint);
  i.pageVersion = j.value("pageVersion", i.pageVersion);
  i.tokenKeyState = j.value("tokenKeyState", i.tokenKeyState);
  i.privateAreaWriteProtected = j.value("privateAreaWriteProtected", i.privateAreaWriteProtected);
  i.aesEnabled = j.value("aesEnabled", i.aesEnabled);
  i.ledState = j.value("ledState", i.ledState);
  i.ledValue = j.value("ledValue", i.ledValue);
  i.hidVid = j.value("hidVid", i.hidVid);
  i.hidPid = j.value("hidPid", i.hidPid);
  i.flashUnit = j.value("flashUnit", i.flashUnit);
  return i;
}

// The attempt counters and the open flag are saved along with the contents, so a reload neither
// resets a lockout nor closes an opened page.
json hiddenPageJson(const HiddenPage& p) {
  return json{{"data", toHex(p.data)},
              {"readPassword", toHex(p.readPassword)},
              {"writePassword", toHex(p.writePassword)},
              {"readAttempts", p.readAttempts},
              {"writeAttempts", p.writeAttempts},
              {"secureBlock", toHex(p.secureBlock)},
              {"secureOpen", p.secureOpen}};
}

// Missing passwords and a missing secure block load as empty vectors, which the page commands take
// to mean that none is set.
HiddenPage hiddenPageFrom(const json& j) {
  HiddenPage p;
  if (!j.is_object()) return p;
  p.data = fromHex(j.value("data", std::string()));
  p.readPassword = fromHex(j.value("readPassword", std::string()));
  p.writePassword = fromHex(j.value("writePassword", std::string()));
  p.readAttempts = j.value("readAttempts", p.readAttempts);
  p.writeAttempts = j.value("writeAttempts", p.writeAttempts);
  p.secureBlock = fromHex(j.value("secureBlock", std::string()));
  p.secureOpen = j.value("secureOpen", p.secureOpen);
  return p;
}

json driveJson(const Drive& d) {
  json j;
  j["serial"] = d.serial;
  j["info"] = infoJson(d.info);
  json areas = json::object();
  // Each area becomes a positional array under its decimal number. driveFrom reads the elements by
  // index, so a new one can only go at the end.
  for (const auto& [n, a] : d.areas)
    areas[std::to_string(n)] = json::array({a.size, a.securedSize, a.open, a.failedAttempts, a.temporaryWriteProtect});
  j["areas"] = areas;
  j["domainTable"] = toHex(d.domainTable);
  j["privateMaxAttempts"] = d.privateMaxAttempts;
  j["allocationUnit"] = d.allocationUnit;
  j["eraseUnit"] = d.eraseUnit;
  j["hiddenSize"] = d.hiddenSize;
  j["hiddenMaxAttempts"] = d.hiddenMaxAttempts;
  json pages = json::object();
  for (const auto& [n, p] : d.hiddenPages) pages[std::to_string(n)] = hiddenPageJson(p);
  j["hiddenPages"] = pages;
  json hiddenSectors = json::object();
  for (const auto& [n, bytes] : d.hiddenSectors) hiddenSectors[std::to_string(n)] = toHex(bytes);
  j["hiddenSectors"] = hiddenSectors;
  j["cdLockKey"] = toHex(d.cdLock.key);
  j["lastError"] = {{"number", d.lastError.number}, {"command", d.lastError.command}};
  json p = json::object();
  // The fields are listed from a local copy, so the const drive is not exposed to whatever access
  // configFields gives through its result.
  mvk::Config copy = d.personalisation;
  for (const auto& f : mvk::configFields(copy)) p[f.name] = toHex(f.bytes);
  j["personalisation"] = p;
  // The order matters: commands use the position in this array as the unit number.
  json luns = json::array();
  for (const auto& l : d.luns) luns.push_back(lunJson(l));
  j["luns"] = luns;
  j["secure"] = secureJson(d.secure);
  return j;
}

Drive driveFrom(const json& j) {
  Drive d;
  d.serial = j.value("serial", d.serial);
  if (j.contains("info")) d.info = infoFrom(j["info"]);
  // Entries of four elements are accepted besides those of five, and then get 0 for
  // temporaryWriteProtect. An entry of another shape is skipped, and that area stays absent.
  if (j.contains("areas") && j["areas"].is_object())
    for (const auto& [n, a] : j["areas"].items())
      if (a.is_array() && (a.size() == 4 || a.size() == 5))
        d.areas[uint8_t(std::stoul(n))] = Area{a[0].get<uint32_t>(), a[1].get<uint32_t>(), a[2].get<uint32_t>(),
                                               a[3].get<uint32_t>(), a.size() == 5 ? a[4].get<uint8_t>() : uint8_t(0)};
  d.domainTable = fromHex(j.value("domainTable", std::string()));
  d.privateMaxAttempts = j.value("privateMaxAttempts", d.privateMaxAttempts);
  d.allocationUnit = j.value("allocationUnit", d.allocationUnit);
  d.eraseUnit = j.value("eraseUnit", d.eraseUnit);
  d.hiddenSize = j.value("hiddenSize", d.hiddenSize);
  d.hiddenMaxAttempts = j.value("hiddenMaxAttempts", d.hiddenMaxAttempts);
  if (j.contains("hiddenPages") && j["hiddenPages"].is_object())
    for (const auto& [n, p] : j["hiddenPages"].items()) d.hiddenPages[uint16_t(std::stoul(n))] = hiddenPageFrom(p);
  if (j.contains("hiddenSectors") && j["hiddenSectors"].is_object())
    for (const auto& [n, hex] : j["hiddenSectors"].items()) {
      auto bytes = fromHex(hex.get<std::string>());
      // readHidden copies the whole stored vector into a 512-byte slot of its reply, so a longer
      // entry would run into the next sector or past the end.
      bytes.resize(512, 0);
      d.hiddenSectors[uint32_t(std::stoul(n))] = std::move(bytes);
    }
  d.cdLock.key = fromHex(j.value("cdLockKey", std::string()));
  if (j.contains("lastError")) {
    d.lastError.number = j["lastError"].value("number", uint16_t(0));
    d.lastError.command = j["lastError"].value("command", uint16_t(0));
  }
  // Each value is passed on as hex text under the name configFields gave it when saving. Fields
  // not named in the file keep the defaults of a new Drive.
  if (j.contains("personalisation"))
    for (const auto& [name, hex] : j["personalisation"].items())
      mvk::applySetting(d.personalisation, name, hex.get<std::string>());
  if (j.contains("luns"))
    for (const auto& l : j["luns"]) d.luns.push_back(lunFrom(l));
  if (j.contains("secure")) secureFrom(j["secure"], d.secure);
  return d;
}

}  // namespace

std::string Emulator::text() const {
  json j;
  j["version"] = 1;
  json drives = json::array();
  for (const auto& d : m_state.drives) drives.push_back(driveJson(d));
  j["drives"] = drives;
  // The position in the array is the node number, so an unmapped node is written as null to keep
  // the later ones in place.
  json nodes = json::array();
  for (const auto& n : m_state.nodes)
    nodes.push_back(n.mapped() ? json{{"drive", n.drive}, {"lun", n.lun}} : json(nullptr));
  j["nodes"] = nodes;
  return j.dump(1);
}

// Writes a temporary file beside the target and renames it over the target. On POSIX the rename
// replaces the file in one step, so a reader finds the old text or the new, never a part. The
// process id keeps two processes from sharing a temporary name: process 42 saving "a.json" writes
// "a.json.tmp42".
bool Emulator::saveText(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp" + std::to_string(::getpid());
  {
    // The enclosing block closes the stream before the rename.
    std::ofstream out(temporary, std::ios::trunc);
    if (!out) return false;
    out << text;
    // Buffered output may fail only when flushed, for instance on a full disk. Checking here keeps
    // an incomplete file from replacing a good one.
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool Emulator::save(const std::string& path) const { return saveText(path, text()); }

bool Emulator::parse(const std::string& text) {
  // The false turns off parse exceptions, so a syntax error comes back as a discarded value,
  // tested on the next line.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  // The new state is built on the side and moved into m_state only at the end, so a rejected text
  // leaves the current state untouched.
  State s;
  if (j.contains("drives"))
    for (const auto& d : j["drives"]) s.drives.push_back(driveFrom(d));
  if (j.contains("nodes") && j["nodes"].is_array())
    for (size_t i = 0; i < j["nodes"].size() && i < s.nodes.size(); ++i) {
      const auto& n = j["nodes"][i];
      // null entries, and nodes beyond the end of the array, keep the default NodeMap. Entries
      // beyond the number of nodes are ignored by the loop's bound.
      if (n.is_object()) s.nodes[i] = NodeMap{n.value("drive", -1), n.value("lun", -1)};
    }
  m_state = std::move(s);
  return true;
}

bool Emulator::load(const std::string& path) {
  // Opening at the end makes tellg() return the file's size, which sizes the buffer before the
  // single read from the start.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  std::string text(size_t(in.tellg()), '\0');
  return in.seekg(0).read(text.data(), std::streamsize(text.size())) && parse(text);
}

}  // namespace mvkemu
