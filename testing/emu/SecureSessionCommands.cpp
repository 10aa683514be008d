// The drive's side of the RSA-512 secure session, the secure marks and the password-protected
// areas. All arithmetic is OpenSSL's (EmuCrypto), independent of the SDK's libraries.
#include "testing/emu/Emulator.h"

#include "data/byte_order.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <cstring>

namespace mvkemu {
namespace {

constexpr uint16_t kErrorSequence = 3;  // command out of order or outside a session

// Gives an all-zero number when the data cannot hold a whole one at the offset. A host key block
// that is too short thus becomes a zero modulus, which verifyHostPublicKey refuses.
Number numberAt(std::span<const uint8_t> data, size_t offset) {
  Number n{};
  if (data.size() >= offset + n.size()) std::memcpy(n.data(), data.data() + offset, n.size());
  return n;
}

bool isZero(const Number& n) {
  return std::all_of(n.begin(), n.end(), [](uint8_t b) { return b == 0; });
}

// Uniform value below the modulus (rejection sampling over its bit length).
Number randomBelow(const Number& modulus) {
  // Numbers hold their least significant byte first, so top ends up just past the highest non-zero
  // byte.
  size_t top = modulus.size();
  while (top > 0 && modulus[top - 1] == 0) --top;
  Number n{};
  // No value lies below zero: without this return the loop further down would never end.
  if (top == 0) return n;
  // Shrinks to the smallest run of one bits that covers the top byte: for 0x05 it goes 0xFF, 0x7F,
  // 0x3F, 0x1F, 0x0F, 0x07 and stops, as 0x03 is less than 5.
  uint8_t mask = 0xFF;
  while ((mask >> 1) >= modulus[top - 1]) mask >>= 1;
  // Draws again instead of reducing, which would favour small values. The mask keeps at least half
  // of the draws below the modulus, so few rounds are needed.
  do {
    n.fill(0);
    randomBytes(std::span<uint8_t>(n.data(), top));
    n[top - 1] &= mask;
  } while (compare(n, modulus) >= 0);
  return n;
}

SecureState& secure(Command& c) { return c.drive.secure; }

// The key pair is made on first use and sits outside the session, so a restarted handshake keeps
// it. A key loaded by secureFrom has a non-zero modulus and is kept too.
void ensureDeviceKey(SecureState& s) {
  if (isZero(s.deviceKey.modulus)) s.deviceKey = generateRsa512();
}

// Refused by the test's choice; true when answered.
bool refusedByChoice(Command& c) {
  // Handlers ask this before anything else, so a forced refusal leaves the session, marks and
  // areas as they were.
  auto it = secure(c).refuse.find(c.code);
  if (it == secure(c).refuse.end()) return false;
  c.refuse(it->second);
  return true;
}

// Accepts a session step only after the one before it.
bool stepFollows(Command& c, uint8_t previous) {
  SessionState& s = secure(c).session;
  // A refused step leaves lastStep alone, so the expected command can still follow. An accepted
  // one cannot be repeated: after 0x83 a second 0x83 finds 0x83 where it needs 0x82.
  if (s.lastStep != previous) {
    c.refuse(kErrorSequence);
    return false;
  }
  s.lastStep = c.code;
  return true;
}

void setCipherSuite(Command& c) {
  if (refusedByChoice(c)) return;
  if (c.cdb[3] != 1) {
    c.refuse(1);
    return;
  }
  // Drops any earlier key, access type and area. lastStep is set directly, not through
  // stepFollows, because a handshake may start at any time.
  secure(c).session = SessionState{};
  secure(c).session.lastStep = 0x80;
}

void getDevicePublicKey(Command& c) {
  if (refusedByChoice(c)) return;
  // The Mac build's handshake starts here, without the cipher-suite command.
  if (c.cdb[0] == 0xFF) {
    // Does the work of setCipherSuite, so that stepFollows below finds 0x80 and the two forms
    // share the rest of the handshake.
    secure(c).session = SessionState{};
    secure(c).session.lastStep = 0x80;
  }
  if (!stepFollows(c, 0x80)) return;
  SecureState& s = secure(c);
  ensureDeviceKey(s);
  Bytes block(128, 0);
  std::memcpy(block.data(), s.deviceKey.modulus.data(), 64);
  std::memcpy(block.data() + 64, s.deviceKey.publicExponent.data(), 64);
  c.reply(block);
}

void setHostPublicKey(Command& c) {
  if (refusedByChoice(c)) return;
  SecureState& s = secure(c);
  Number modulus = numberAt(c.dataOut(), 0);
  // Checked before stepFollows, so a refused key leaves lastStep at 0x81 and the host can send
  // another one.
  if (s.requireHostKey && compare(modulus, Number(c.drive.personalisation.hostModulus)) != 0) {
    c.refuse(1);
    return;
  }
  if (!stepFollows(c, 0x81)) return;
  s.session.hostModulus = modulus;
  s.session.hostExponent = numberAt(c.dataOut(), 64);
}

void setHostChallenge(Command& c) {
  if (refusedByChoice(c) || !stepFollows(c, 0x82)) return;
  secure(c).session.hostChallenge = numberAt(c.dataOut(), 0);
}

void verifyDevicePublicKey(Command& c) {
  if (refusedByChoice(c) || !stepFollows(c, 0x83)) return;
  SecureState& s = secure(c);
  // Only the holder of the private exponent can compute this. The host raises the answer to the
  // public exponent and should get its own challenge back.
  Number answer = modExp(s.session.hostChallenge, s.deviceKey.privateExponent, s.deviceKey.modulus);
  // One flipped bit is enough to make the host's comparison fail, while the handshake goes on
  // normally on the drive's side.
  if (s.corruptDeviceAnswer) answer[0] ^= 0x01;
  c.reply(answer);
}

void getDeviceChallenge(Command& c) {
  if (refusedByChoice(c) || !stepFollows(c, 0x84)) return;
  SessionState& s = secure(c).session;
  // Must lie below the host modulus: verifyHostPublicKey compares it with a result reduced by that
  // modulus, which could never equal a larger challenge.
  s.deviceChallenge = randomBelow(s.hostModulus);
  c.reply(s.deviceChallenge);
}

void verifyHostPublicKey(Command& c) {
  if (refusedByChoice(c) || !stepFollows(c, 0x85)) return;
  SessionState& s = secure(c).session;
  // The host sends the challenge raised to its private exponent; its public exponent undoes that.
  Number check = modExp(numberAt(c.dataOut(), 0), s.hostExponent, s.hostModulus);
  // The zero test matters because randomBelow gives a zero challenge for a zero modulus, which a
  // zero result would match.
  if (isZero(s.hostModulus) || compare(check, s.deviceChallenge) != 0) {
    // Undoes the 0x86 that stepFollows has just recorded. No later step accepts 0, so the host has
    // to start the handshake again.
    s.lastStep = 0;
    c.refuse(1);
    return;
  }
  s.hostVerified = true;
}

void setHostSecret(Command& c) {
  if (refusedByChoice(c) || !stepFollows(c, 0x86)) return;
  SecureState& s = secure(c);
  // The host sends its secret encrypted with the device's public key, and the private exponent
  // recovers it.
  s.session.hostSecret = modExp(numberAt(c.dataOut(), 0), s.deviceKey.privateExponent, s.deviceKey.modulus);
}

void getDeviceSecret(Command& c) {
  if (refusedByChoice(c) || !stepFollows(c, 0x87)) return;
  SessionState& s = secure(c).session;
  s.deviceSecret = randomBelow(s.hostModulus);
  // The session key is the XOR of the low-order 16 bytes of both secrets, so each side
  // contributes: device byte 0x5A and host byte 0x0F give 0x55.
  for (size_t i = 0; i < s.key.size(); ++i) s.key[i] = uint8_t(s.deviceSecret[i] ^ s.hostSecret[i]);
  s.keyReady = true;
  // This copy is outside the session and so outlives terminateSession.
  secure(c).lastKey = s.key;
  // The host needs the device secret to form the same key, and gets it encrypted under its own
  // public key. Being below the modulus, it is recovered exactly.
  c.reply(modExp(s.deviceSecret, s.hostExponent, s.hostModulus));
}

void terminateSession(Command& c) {
  if (refusedByChoice(c)) return;
  // Clears the key and the access type together, so commands that need either are refused from
  // here on. Open areas and marks stay open.
  secure(c).session = SessionState{};
}

void startSecureAccess(Command& c) {
  if (refusedByChoice(c)) return;
  SessionState& s = secure(c).session;
  // Only the key is required, not a particular last step, so a host can switch area or access type
  // several times within one session.
  if (!s.keyReady) {
    c.refuse(kErrorSequence);
    return;
  }
  // Type 2 writes a locked CD-ROM area: only with the key it is locked to.
  if (c.cdb[4] == 2)
    if (uint16_t error = cdAccessError(c.drive, c.cdb[3])) return c.refuse(error);
  // insideAreaSession tests both values. A refusal above leaves the previous pair in force.
  s.area = c.cdb[3];
  s.accessType = c.cdb[4];
}

void getSessionType(Command& c) {
  if (refusedByChoice(c)) return;
  const SecureState& s = secure(c);
  std::array<uint8_t, 8> block{};
  if (!s.session.keyReady) {
    // The Mac form reports type 0 when no session is open.
    if (c.cdb[0] == 0xFF)
      c.reply(block);
    else
      c.refuse(kErrorSequence);
    return;
  }
  // A non-negative sessionTypeAnswer changes only what is reported; insideAreaSession still goes
  // by the real accessType.
  block[0] = s.sessionTypeAnswer >= 0 ? uint8_t(s.sessionTypeAnswer) : s.session.accessType;
  c.reply(block);
}

// AES-128-ECB decryption under the session key, repeated.
Bytes decrypt(const SessionState& s, std::span<const uint8_t> data, int passes) {
  Bytes out(data.begin(), data.end());
  // Each pass decrypts the whole output of the one before. The loop ends early if a pass yields
  // nothing, and the mark commands then refuse the block for its wrong size.
  for (int i = 0; i < passes && !out.empty(); ++i) out = aes128Ecb(false, s.key, out);
  return out;
}

// Hashes the 32-byte digest followed by the 16-byte key. Since the key changes with each
// handshake, a proof made for one session does not fit the next.
std::array<uint8_t, 32> boundDigest(const std::array<uint8_t, 32>& markDigest, const std::array<uint8_t, 16>& key) {
  Bytes joined(markDigest.begin(), markDigest.end());
  joined.insert(joined.end(), key.begin(), key.end());
  return sha256(joined);
}

// Does the plain proof (64 bytes) show the mark?
bool proofMatches(const Drive& d, const MarkState& m, std::span<const uint8_t> plain) {
  const SecureState& s = d.secure;
  // Type 2 looks at the first 32 of the 64 bytes and ignores the rest. Callers check the length of
  // plain first, since the comparisons here do not.
  if (markTypeOf(d) == 2) {
    auto expected = boundDigest(m.digest, s.session.key);
    return std::equal(expected.begin(), expected.end(), plain.begin());
  }
  // After a type 2 change the value is empty, so the size test makes a comparison by value fail
  // instead of matching nothing against nothing.
  return m.value.size() == 64 && std::equal(m.value.begin(), m.value.end(), plain.begin());
}

// Keeps value and digest in step, so that either kind of proof works afterwards. It leaves the
// open flag to the caller: creating a mark closes it, changing one does not.
void setMarkValue(MarkState& m, std::span<const uint8_t> value) {
  m.exists = true;
  m.value.assign(value.begin(), value.end());
  m.digest = sha256(value);
}

// Checks that a mark command carrying encrypted data may run, and decrypts its first `size` bytes.
bool decryptMarkData(Command& c, SecureState& s, const MarkState& m, std::span<const uint8_t> data, size_t size,
                     Bytes& plain) {
  // The order decides the error a host sees: no session key gives 3, then a mark that does not
  // exist 1, then short data 4.
  if (!s.session.keyReady) {
    c.refuse(kErrorSequence);
    return false;
  }
  if (!m.exists) {
    c.refuse(1);
    return false;
  }
  if (data.size() < size) {
    c.refuse(4);
    return false;
  }
  // Type 2 data is encrypted once, other types 256 times over. Bytes beyond size are ignored.
  plain = decrypt(s.session, data.first(size), markTypeOf(c.drive) == 2 ? 1 : 256);
  return true;
}

void markCommand(Command& c) {
  if (refusedByChoice(c)) return;
  SecureState& s = secure(c);
  uint8_t op = c.cdb[3], index = c.cdb[4];
  if (index >= s.marks.size() || op > 3) {
    c.refuse(4);
    return;
  }
  MarkState& m = s.marks[index];
  auto data = c.dataOut();
  switch (op) {
    case 0:  // create
      // The value arrives unencrypted and needs no session. An existing mark is replaced.
      if (data.size() < 64) return c.refuse(4);
      setMarkValue(m, data.first(64));
      m.open = false;
      break;
    case 1: {  // change
      Bytes plain;
      // Bytes 0-63 prove the present mark and bytes 64-127 carry the new one.
      if (!decryptMarkData(c, s, m, data, 128, plain)) return;
      if (plain.size() != 128 || !proofMatches(c.drive, m, std::span<const uint8_t>(plain).first(64)))
        return c.refuse(s.markMismatchError);
      if (markTypeOf(c.drive) == 2) {
        // Here the new half is a 32-byte digest at 64 and, at 96, the SHA-256 of everything before
        // it. The check catches a damaged digest before it replaces the old one.
        auto check = sha256(std::span<const uint8_t>(plain).first(96));
        if (!std::equal(check.begin(), check.end(), plain.begin() + 96)) return c.refuse(s.markMismatchError);
        m.value.clear();  // only the digest of the new value is known
        std::copy(plain.begin() + 64, plain.begin() + 96, m.digest.begin());
      } else {
        setMarkValue(m, std::span<const uint8_t>(plain).subspan(64, 64));
      }
      break;
    }
    case 2: {  // open
      Bytes plain;
      if (!decryptMarkData(c, s, m, data, 64, plain)) return;
      if (plain.size() != 64 || !proofMatches(c.drive, m, plain)) return c.refuse(s.markMismatchError);
      m.open = true;
      break;
    }
    case 3:  // close
      // Affects closing alone, whereas an entry in the refuse map would stop all four operations,
      // as they share one command code.
      if (s.closeMarkError) return c.refuse(s.closeMarkError);
      m.open = false;
      break;
  }
  // Refusals have returned by now, so the page is rewritten only after an operation that went
  // through.
  syncMarkPage(c.drive);
}

Area* areaOf(Command& c) {
  // Uses find because the map's [] would create the area being asked about.
  auto it = c.drive.areas.find(c.cdb[3]);
  return it == c.drive.areas.end() ? nullptr : &it->second;
}

uint32_t maxAttemptsOf(const Drive& d, uint8_t area) {
  return area == 255 ? d.hiddenMaxAttempts : d.privateMaxAttempts;
}

// The session an area command needs: access type 3 on the command's area.
bool insideAreaSession(Command& c) {
  const SessionState& s = secure(c).session;
  // Area and type must both fit: a type 3 session started for area 0 does not serve a command on
  // area 1.
  if (s.keyReady && s.accessType == 3 && s.area == c.cdb[3]) return true;
  c.refuse(kErrorSequence);
  return false;
}

// Bytes [offset, offset + size) of the command's data decrypted under the session key, also kept as
// the last password block; empty (refused) when the data is short.
Bytes passwordPayload(Command& c, size_t offset, size_t size) {
  auto data = c.dataOut();
  if (data.size() < offset + size) {
    c.refuse(4);
    return {};
  }
  Bytes plain = aes128Ecb(false, secure(c).session.key, data.subspan(offset, size));
  // changePassword reads the new password from here after proven has returned.
  secure(c).lastPasswordBlock = plain;
  return plain;
}

// The area has a password and attempts left; else refused with 1 or 4.
bool passwordUsable(Command& c, const Area& a) {
  auto digest = secure(c).passwordDigests.find(c.cdb[3]);
  if (a.securedSize == 0 || digest == secure(c).passwordDigests.end()) {
    c.refuse(1);
    return false;
  }
  // With a limit of 10, the tenth wrong password is still answered with 2 and brings the count to
  // 10. From then on even the right one gets 4, until configureArea clears the count.
  if (a.failedAttempts >= maxAttemptsOf(c.drive, c.cdb[3])) {
    c.refuse(4);
    return false;
  }
  return true;
}

// Compares a decrypted 16-byte block with the area's password, counting a wrong one (refused, 2).
bool passwordMatches(Command& c, Area& a, std::span<const uint8_t> plain) {
  // passwordUsable has already found this entry, so [] adds none.
  const auto& digest = secure(c).passwordDigests[c.cdb[3]];
  if (plain.size() < 16 || !std::equal(digest.begin(), digest.end(), plain.begin())) {
    ++a.failedAttempts;
    c.refuse(2);
    return false;
  }
  // Only wrong passwords in a row count towards the limit. The count belongs to the area, so a new
  // session does not clear it.
  a.failedAttempts = 0;
  return true;
}

// Decrypts size bytes of the data and checks the password block at their start.
bool proven(Command& c, Area& a, size_t size) {
  // Comes first so that a used-up area is refused before any password is compared.
  if (!passwordUsable(c, a)) return false;
  Bytes plain = passwordPayload(c, 0, size);
  // Data that is too short gives an empty block and stops here, so it is refused without costing
  // an attempt.
  return !plain.empty() && passwordMatches(c, a, std::span<const uint8_t>(plain).first(16));
}

// On a drive that carries secure mark 0, the area commands in their FF form are taken only while
// the mark is open (refused as out of order otherwise).
bool markZeroAllows(Command& c) {
  const MarkState& m = secure(c).marks[0];
  if (c.cdb[0] != 0xFF || !m.exists || m.open) return true;
  c.refuse(kErrorSequence);
  return false;
}

void openArea(Command& c) {
  if (refusedByChoice(c) || !markZeroAllows(c)) return;
  Area* a = areaOf(c);
  if (!a) return c.refuse(4);
  if (!insideAreaSession(c) || !proven(c, *a, 16)) return;
  // Stays set when the session ends.
  a->open = 1;
}

// Configure (format 1): bytes 0-3 the size of the protected part (clear), bytes 4-19 the password
// block; size 0 leaves the area without a password. Byte 6 carries the change-key guard or 0, byte
// 7 the configure guard.
void configureArea(Command& c) {
  if (refusedByChoice(c) || !markZeroAllows(c)) return;
  const mvk::Config& p = c.drive.personalisation;
  // The Mac build marks a key change with 0x41 in byte 6.
  bool keyChange = c.cdb[6] == p.changeKeyGuard[0] || (c.cdb[0] == 0xFF && c.cdb[6] == 0x41);
  // The key-change marker is only checked for validity; the steps below are the same with or
  // without it.
  if (c.cdb[7] != p.configureGuard[0] || (c.cdb[6] != 0 && !keyChange)) return c.refuse(1);
  Area* a = areaOf(c);
  if (!a) return c.refuse(4);
  if (c.dataOut().size() != 20) return c.refuse(1);
  if (!insideAreaSession(c)) return;
  auto data = c.dataOut();
  uint32_t size = loadLE32(data.data());
  // The protected part may fill the area but not exceed it; both sizes are in the same unit.
  if (size > a->size) return c.refuse(1);
  // Decrypted for size 0 as well, so the block is recorded in either case. The area is changed
  // only after this succeeds.
  Bytes block = passwordPayload(c, 4, 16);
  if (block.empty()) return;
  a->securedSize = size;
  // The old password is not asked for, so configuring also brings back an area whose attempts are
  // used up.
  a->failedAttempts = 0;
  if (size == 0) {
    // Digest and securedSize go together: passwordUsable treats the lack of either as no password.
    secure(c).passwordDigests.erase(c.cdb[3]);
    a->open = 0;
    return;
  }
  std::copy(block.begin(), block.end(), secure(c).passwordDigests[c.cdb[3]].begin());
  // Normally the area has to be opened with the new password afterwards.
  a->open = secure(c).configureLeavesOpen ? 1 : 0;
}

// Old password block, then the new one.
void changePassword(Command& c) {
  if (refusedByChoice(c) || !markZeroAllows(c)) return;
  Area* a = areaOf(c);
  if (!a) return c.refuse(4);
  // Decrypts 32 bytes but compares only the first 16; the second half is the new password. The
  // open state stays as it is.
  if (!insideAreaSession(c) || !proven(c, *a, 32)) return;
  const Bytes& plain = secure(c).lastPasswordBlock;
  std::copy(plain.begin() + 16, plain.end(), secure(c).passwordDigests[c.cdb[3]].begin());
}

// Removes the password the block proves.
void makePublic(Command& c) {
  if (refusedByChoice(c) || !markZeroAllows(c)) return;
  Area* a = areaOf(c);
  if (!a) return c.refuse(4);
  if (!insideAreaSession(c) || !proven(c, *a, 16)) return;
  // Erased only once proven has succeeded, because the comparison reads this digest.
  secure(c).passwordDigests.erase(c.cdb[3]);
  a->securedSize = 0;
  a->open = 0;
}

// Second password of a user: accepted inside the area's session; the decrypted blocks are kept.
void reassignSecondPassword(Command& c) {
  if (refusedByChoice(c) || !markZeroAllows(c)) return;
  if (!areaOf(c)) return c.refuse(4);
  if (!insideAreaSession(c)) return;
  // The result is not needed: short data is refused inside the call, and the stored password does
  // not change.
  passwordPayload(c, 0, 32);
}

void closeArea(Command& c) {
  if (refusedByChoice(c) || !markZeroAllows(c)) return;
  Area* a = areaOf(c);
  // Closing needs neither a session nor a password. An unknown area gives 1 here, where the other
  // area commands answer 4.
  if (!a || a->securedSize == 0) return c.refuse(1);
  // With closeAreaIgnored the command still reports success, so a host notices only by reading the
  // area's state back.
  if (!secure(c).closeAreaIgnored) a->open = 0;
}

}  // namespace

void personaliseMarks(Drive& drive) {
  const auto& value = drive.personalisation.markZero;
  // Leaves the open flag alone, so it is cleared separately before the page is written.
  setMarkValue(drive.secure.marks[0], value);
  drive.secure.marks[0].open = false;
  syncMarkPage(drive);
}

void setAreaPassword(Drive& drive, uint8_t area, std::span<const uint8_t> digest) {
  auto& stored = drive.secure.passwordDigests[area];
  stored.fill(0);
  // A shorter digest is padded with zeros and a longer one cut: 10 bytes leave the last 6 at zero.
  std::copy_n(digest.begin(), std::min(digest.size(), stored.size()), stored.begin());
  Area& a = drive.areas[area];
  // Zero would mean no password, so an area without a size gets 1. Callers set the area's size
  // first, as addSecureDrive does.
  a.securedSize = a.size ? a.size : 1;
  a.open = 0;
  a.failedAttempts = 0;
}

// The mark code here tests only for type 2, so types 0 and 1 behave alike in it.
int markTypeOf(const Drive& drive) { return drive.info.pageVersion == 23 ? 1 : drive.info.pageVersion > 23 ? 2 : 0; }

void syncMarkPage(Drive& drive) {
  uint8_t bits = 0;
  for (size_t n = 0; n < drive.secure.marks.size(); ++n) {
    const MarkState& m = drive.secure.marks[n];
    // Two bits a mark, mark 0 lowest: 3 absent, 1 open, 0 closed. With four marks, of which only
    // mark 0 exists and is open, the byte is 0xFD.
    uint8_t b = !m.exists ? 0x3 : m.open ? 0x1 : 0x0;
    bits = uint8_t(bits | b << (2 * n));
  }
  // Each unit has its own copy of the page, and all of them must agree.
  for (Lun& lun : drive.luns) lun.page("RD")[74] = bits;
}

using nlohmann::json;

// Keys here must match those in secureFrom, so a new field has to be added to both. Maps become
// objects whose keys are decimal strings, so area 255 is stored as "255".
json secureJson(const SecureState& s) {
  const SessionState& z = s.session;
  json session = {
      {"lastStep", z.lastStep},           {"hostModulus", z.hostModulus},         {"hostExponent", z.hostExponent},
      {"hostChallenge", z.hostChallenge}, {"deviceChallenge", z.deviceChallenge}, {"hostVerified", z.hostVerified},
      {"hostSecret", z.hostSecret},       {"deviceSecret", z.deviceSecret},       {"key", z.key},
      {"keyReady", z.keyReady},           {"accessType", z.accessType},           {"area", z.area}};
  json marks = json::array();
  for (const MarkState& m : s.marks)
    marks.push_back({{"exists", m.exists}, {"open", m.open}, {"value", m.value}, {"digest", m.digest}});
  json digests = json::object();
  for (const auto& [n, d] : s.passwordDigests) digests[std::to_string(n)] = d;
  json refuse = json::object();
  for (const auto& [code, error] : s.refuse) refuse[std::to_string(code)] = error;
  return {{"deviceModulus", s.deviceKey.modulus},
          {"devicePublicExponent", s.deviceKey.publicExponent},
          {"devicePrivateExponent", s.deviceKey.privateExponent},
          {"session", session},
          {"marks", marks},
          {"passwordDigests", digests},
          {"refuse", refuse},
          {"markMismatchError", s.markMismatchError},
          {"requireHostKey", s.requireHostKey},
          {"corruptDeviceAnswer", s.corruptDeviceAnswer},
          {"sessionTypeAnswer", s.sessionTypeAnswer},
          {"closeMarkError", s.closeMarkError},
          {"closeAreaIgnored", s.closeAreaIgnored},
          {"configureLeavesOpen", s.configureLeavesOpen}};
}

void secureFrom(const json& j, SecureState& s) {
  if (!j.is_object()) return;
  // A key that is absent leaves its field unchanged, so a partial record can be laid over an
  // existing state.
  auto take = [](const json& o, const char* key, auto& field) {
    if (o.contains(key)) o.at(key).get_to(field);
  };
  take(j, "deviceModulus", s.deviceKey.modulus);
  take(j, "devicePublicExponent", s.deviceKey.publicExponent);
  take(j, "devicePrivateExponent", s.deviceKey.privateExponent);
  if (j.contains("session")) {
    const json& z = j["session"];
    SessionState& t = s.session;
    take(z, "lastStep", t.lastStep);
    take(z, "hostModulus", t.hostModulus);
    take(z, "hostExponent", t.hostExponent);
    take(z, "hostChallenge", t.hostChallenge);
    take(z, "deviceChallenge", t.deviceChallenge);
    take(z, "hostVerified", t.hostVerified);
    take(z, "hostSecret", t.hostSecret);
    take(z, "deviceSecret", t.deviceSecret);
    take(z, "key", t.key);
    take(z, "keyReady", t.keyReady);
    take(z, "accessType", t.accessType);
    take(z, "area", t.area);
  }
  // Marks go by position, and entries beyond the drive's own number of marks are ignored.
  if (j.contains("marks"))
    for (size_t i = 0; i < j["marks"].size() && i < s.marks.size(); ++i) {
      const json& m = j["marks"][i];
      take(m, "exists", s.marks[i].exists);
      take(m, "open", s.marks[i].open);
      take(m, "value", s.marks[i].value);
      take(m, "digest", s.marks[i].digest);
    }
  // Entries are added to the map or replace their namesakes; others already there remain. The
  // refuse map below is merged the same way.
  if (j.contains("passwordDigests"))
    for (const auto& [n, d] : j["passwordDigests"].items()) d.get_to(s.passwordDigests[uint8_t(std::stoul(n))]);
  if (j.contains("refuse"))
    for (const auto& [code, error] : j["refuse"].items()) s.refuse[uint8_t(std::stoul(code))] = error.get<uint16_t>();
  take(j, "markMismatchError", s.markMismatchError);
  take(j, "requireHostKey", s.requireHostKey);
  take(j, "corruptDeviceAnswer", s.corruptDeviceAnswer);
  take(j, "sessionTypeAnswer", s.sessionTypeAnswer);
  take(j, "closeMarkError", s.closeMarkError);
  take(j, "closeAreaIgnored", s.closeAreaIgnored);
  take(j, "configureLeavesOpen", s.configureLeavesOpen);
}

// The handshake codes 0x80 to 0x88 are also the values stepFollows records and compares, so
// changing one here means changing the step that expects it.
void registerSecureSessionCommands(Emulator& emu) {
  emu.onGrouped(0x00, 0x80, setCipherSuite);
  emu.onGrouped(0x00, 0x81, getDevicePublicKey);
  emu.onGrouped(0x00, 0x82, setHostPublicKey);
  emu.onGrouped(0x00, 0x83, setHostChallenge);
  emu.onGrouped(0x00, 0x84, verifyDevicePublicKey);
  emu.onGrouped(0x00, 0x85, getDeviceChallenge);
  emu.onGrouped(0x00, 0x86, verifyHostPublicKey);
  emu.onGrouped(0x00, 0x87, setHostSecret);
  emu.onGrouped(0x00, 0x88, getDeviceSecret);
  emu.onGrouped(0x00, 0x89, terminateSession);
  emu.onGrouped(0x00, 0x8A, getSessionType);
  emu.onGrouped(0x00, 0x8B, startSecureAccess);
  emu.onGrouped(0x00, 0x8F, markCommand);
  emu.onGrouped(0x00, 0xA4, openArea);
  emu.onGrouped(0x00, 0xA5, closeArea);
  emu.onGrouped(0x00, 0xA2, configureArea);
  emu.onGrouped(0x00, 0xA6, changePassword);
  emu.onGrouped(0x00, 0xA7, makePublic);
  emu.onGrouped(0x00, 0xA8, reassignSecondPassword);
}

}  // namespace mvkemu
