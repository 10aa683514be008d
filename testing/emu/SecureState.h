// Secure-session engine, secure marks and password-protected areas of the emulated drive.
#pragma once

#include "testing/emu/EmuCrypto.h"

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>

namespace mvkemu {

struct SessionState {
  uint8_t lastStep = 0;  // code of the last session command accepted; 0 no session
  Number hostModulus{};
  Number hostExponent{};
  Number hostChallenge{};    // as received (83)
  Number deviceChallenge{};  // as issued (85)
  bool hostVerified = false;
  Number hostSecret{};    // decrypted (87)
  Number deviceSecret{};  // plain (88)
  std::array<uint8_t, 16> key{};
  bool keyReady = false;
  uint8_t accessType = 0;
  uint8_t area = 0;
  bool operator==(const SessionState&) const = default;
};

struct MarkState {
  bool exists = false;
  bool open = false;
  Bytes value;                       // 64 bytes while known
  std::array<uint8_t, 32> digest{};  // SHA-256 of the value
  bool operator==(const MarkState&) const = default;
};

struct SecureState {
  RsaPair deviceKey{};  // generated on first use
  SessionState session;
  std::array<MarkState, 4> marks{};
  // Password digest of each area with a password (the area's state is Drive::areas).
  std::map<uint8_t, std::array<uint8_t, 16>> passwordDigests;

  // Behaviour a test chooses.
  std::map<uint8_t, uint16_t> refuse;  // command code (80-8F, A4, A5) → error number, always refused
  uint16_t markMismatchError = 1;      // error number when a mark proof does not match
  bool requireHostKey = false;         // 82 refuses a host key other than the personalised one
  bool corruptDeviceAnswer = false;    // 84 answers a value that does not verify
  int sessionTypeAnswer = -1;          // 8A reports this type instead of the real one
  uint16_t closeMarkError = 0;         // 8F 03 refused with this error (0: accepted)
  bool closeAreaIgnored = false;       // A5 accepted but the area stays open
  bool configureLeavesOpen = true;     // A2 with a password leaves the area open

  // What the drive last saw (tests).
  std::array<uint8_t, 16> lastKey{};  // key of the last session that reached 88
  Bytes lastPasswordBlock;            // decrypted password data of the last A2 (bytes 4-19), A4, A6, A7, A8
  bool operator==(const SecureState&) const = default;
};

class Emulator;
struct Drive;

// Session (F7 00 80-8B), mark (F7 00 8F) and password-carrying area (F7 00 A2, A4-A8) handlers.
void registerSecureSessionCommands(Emulator& emu);

// Mark 0 created with the drive's personalised value, closed.
void personaliseMarks(Drive& drive);
// Sets an area's password digest (16 bytes, zero-padded) and clears its counters.
void setAreaPassword(Drive& drive, uint8_t area, std::span<const uint8_t> digest);
nlohmann::json secureJson(const SecureState& s);
// Missing keys keep their defaults.
void secureFrom(const nlohmann::json& j, SecureState& s);
// Mark type of the drive: 1 repeated-encryption proof ("RD" byte 511 = 23), 2 digest proof (above).
int markTypeOf(const Drive& drive);
// Writes the mark states into byte 74 of every unit's "RD" page.
void syncMarkPage(Drive& drive);

}  // namespace mvkemu
