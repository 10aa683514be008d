// Setting, changing, removing and resetting the password of the protected or the hidden area.
#include "sdk/common/api/SecureMark.h"
#include "sdk/common/api/inner_status.h"
#include "data/byte_order.h"
#include "sdk/common/api/frame.h"
#include "sdk/common/api/session_payload.h"

#include <cstring>

using namespace mvk::api;

namespace {

// Copies at most N bytes of the caller's block into a zero-filled buffer of N bytes.
template <size_t N>
void padded(unsigned char (&out)[N], const unsigned char* block, uint32_t length) {
  // Zeros go in first, so a short block is padded and a null block gives N zeros;
  // Mvk_ResetPassword depends on the latter when no new password is given. With N 16, a 5-byte
  // block leaves 11 zeros, and a 20-byte one loses its last 4 bytes.
  std::memset(out, 0, N);
  if (block) std::memcpy(out, block, length < N ? length : N);
}

// Steps the four wrappers share: the block zero-padded to Blocks x 16 bytes and encrypted under the
// session key into out (failure 227 for one block, 230 for two), then send(); a refused command
// gives 228.
template <int Blocks, class Send>
uint32_t encryptedCommand(CSCSIFunction& f, unsigned char area, const unsigned char* block, uint32_t length,
                          const unsigned char* key, int keyLength, unsigned char* out, Send&& send) {
  if (!block || (keyLength != 0 && !key)) return 1;
  unsigned char plain[16 * Blocks];
  mvk::WipeOnExit wipePlain(plain);
  padded(plain, block, length);
  return mvk::withSessionCipher(f, area, key, keyLength, [&](ZUZ_AES& aes) -> uint32_t {
    if (!mvk::encryptBlocks(aes, plain, out, Blocks))
      return Blocks == 1 ? mvk::kCipherFailed : mvk::kTwoBlockCipherFailed;
    // send reads the caller's payload, into which out points, so it may run after encryption has
    // succeeded and not before.
    return send() != 0 ? mvk::kCommandRefused : 0;
  });
}

}  // namespace

// The payload is 20 bytes: the size as 4 little-endian bytes in clear, then the 16-byte encrypted
// password block. A size of 0x12000 starts it with 00 20 01 00.
uint32_t CSCSIFunction::U3_SS_Private_Area_Configure(unsigned char area, const unsigned char* block, uint32_t length,
                                                     uint32_t size, const unsigned char* key, int keyLength,
                                                     unsigned char changeKey, unsigned char format) {
  unsigned char payload[20] = {};
  storeLE32(payload, size);
  mvk::WipeOnExit wipePayload(payload);
  return encryptedCommand<1>(*this, area, block, length, key, keyLength, payload + 4, [&] {
    return U3PRA__Configure_Private_Area(area, payload, sizeof payload, changeKey, format);
  });
}

// Two blocks travel together, the old password in bytes 0 to 15 and the new one in bytes 16 to 31,
// as Mvk_ChangePassword lays them out.
uint32_t CSCSIFunction::U3_SS_Private_Area_Change_Password(unsigned char area, const unsigned char* block,
                                                           uint32_t length, const unsigned char* key, int keyLength,
                                                           unsigned char user) {
  unsigned char payload[32] = {};
  mvk::WipeOnExit wipePayload(payload);
  return encryptedCommand<2>(*this, area, block, length, key, keyLength, payload,
                             [&] { return U3PRA__Change_Password(area, payload, sizeof payload, user); });
}

uint32_t CSCSIFunction::U3_SS_Make_SecureDisk_Public(unsigned char area, const unsigned char* block, uint32_t length,
                                                     const unsigned char* key, int keyLength) {
  unsigned char payload[16] = {};
  mvk::WipeOnExit wipePayload(payload);
  return encryptedCommand<1>(*this, area, block, length, key, keyLength, payload,
                             [&] { return U3PRA__Make_SecureDisk_Public(area, payload, sizeof payload); });
}

// The user argument stands before the key here, unlike in U3_SS_Private_Area_Change_Password, so
// the argument lists are not interchangeable.
uint32_t CSCSIFunction::U3_SS_PRA__ReAssign_The2ndPassword(unsigned char area, const unsigned char* block,
                                                           uint32_t length, unsigned char user,
                                                           const unsigned char* key, int keyLength) {
  unsigned char payload[32] = {};
  mvk::WipeOnExit wipePayload(payload);
  return encryptedCommand<2>(*this, area, block, length, key, keyLength, payload,
                             [&] { return U3PRA__ReAssign_The2ndPassword(area, payload, length, user); });
}

namespace {

// The upper limit of 16 lets callers copy the block into a 16-byte buffer or half without a
// further check.
bool validBlock(const unsigned char* block, uint32_t length) { return block && length >= 1 && length <= 16; }

// What the preparation of a password function reads, and how it differs between the four.
struct Steps {
  bool modeEightRefused;  // area 1 in mode 8 gives 34
  bool hiddenFirst;       // the hidden disk is checked before the area parameters are read
  bool passwordSet;       // the area must have a password (else 53), or must have none (else 49)
  bool configuration;     // area 1: configuration read (busy retried) and write-protection guard
};
// Set wants an area that has no password yet and turns down mode 8 for area 1.
constexpr Steps kSet{true, true, false, true};
// Change leaves sizes alone, so it skips the configuration read and Prepared::unitSize stays 0.
constexpr Steps kChange{false, true, true, false};
constexpr Steps kDisable{true, false, true, false};
// Reset allows mode 8, since Mvk_ResetPassword has its own path for it, and reads the
// configuration because it formats area 1 afterwards.
constexpr Steps kReset{false, false, true, true};

struct Prepared {
  unsigned char deviceArea = 0;  // the secure unit, or 0xFF for the hidden area
  unsigned char pulseUnit = 0;   // the secure unit, or 0 for the hidden area
  TPrivateArea record{};
  uint32_t unitSize = 0;  // the secure unit's size in the configuration
};

// Steps before mark 0 is opened; throws their status codes.
Prepared prepare(CSCSIFunction& f, const DeviceLayout& layout, int area, const Steps& steps) {
  // The order of the checks decides which status the caller sees when more than one applies: for
  // area 1 in mode 8 with a password set, kSet gives MVK_ERR_NOT_SUPPORTED and not
  // MVK_ERR_PASSWORD_SET.
  Prepared p;
  // With hiddenFirst false, area 2 takes 255 without asking deviceAreaFor, which is put off until
  // the password test has passed.
  p.deviceArea = steps.hiddenFirst || area != 2 ? deviceAreaFor(f, layout, area) : 255;
  if (area == 1 && steps.modeEightRefused && layout.mode == 8) throw int(MVK_ERR_NOT_SUPPORTED);
  p.pulseUnit = area == 1 ? p.deviceArea : 0;
  p.record = areaParameters(f, p.deviceArea);
  if (steps.passwordSet && p.record.dwSecureSize == 0) throw int(MVK_ERR_NO_PASSWORD);
  if (!steps.passwordSet && p.record.dwSecureSize != 0) throw int(MVK_ERR_PASSWORD_SET);
  // The postponed check of the hidden area: the call is made for what it may throw, and its return
  // value is dropped.
  if (!steps.hiddenFirst && area == 2) deviceAreaFor(f, layout, area);
  if (steps.configuration && area == 1) {
    TMediaConfiguration entry = unitEntry(deviceConfiguration(f, true), p.deviceArea);
    // Areas other than 1 keep unitSize 0; the callers format area 1 alone, so they don't use it.
    p.unitSize = entry.dwSize;
    refuseWriteProtected(f, entry, p.deviceArea);
  }
  return p;
}

// Opens mark 0 for the area (reopen 1, session type 3), runs step(key, keyLength) and leaves the mark
// as it was found; a failed close replaces the result.
template <class Step>
int insideMarkZero(CSCSIFunction& f, unsigned char deviceArea, Step&& step) {
  unsigned char key[16] = {};
  mvk::WipeOnExit wipeKey(key);
  int keyLength = 0, markStatus = 0, markType = 0;
  // The key comes from a newly opened session even if the mark was already open, because reopen is
  // 1.
  int status = mvk::Check_OpenPVC0(f, 1, key, &keyLength, &markStatus, &markType, 3, deviceArea);
  // The inner guarded turns a status thrown by step into a return value here, so restorePVC0 below
  // still runs and puts the mark back.
  if (status == 0) status = guarded([&] { return step(key, keyLength); });
  return mvk::restorePVC0(f, markStatus, status);
}

// After a configuration change: 3 s on a HID target, else the TEST UNIT READY poll.
void letSettle(CSCSIFunction& f, TokenDriveIdentifier id) {
  if (f.getTargetType() == 3)
    mvk::sleepSeconds(3);
  else
    settle(f, static_cast<unsigned char>(id), 0);
}

// Closes the area when it is open, then pulses: 0 or 51.
int closeWhenOpen(CSCSIFunction& f, const Prepared& p) {
  // An area that is not open counts as done and gets no pulse.
  if (!f.IsInSecureArea(p.deviceArea)) return 0;
  if (f.U3PRA__Close(p.deviceArea) != 0) return MVK_ERR_CLOSE_AREA;
  f.U3AUX__Ready_Not_Ready_Pulse(p.pulseUnit, 0);
  return 0;
}

}  // namespace

extern "C" int Mvk_SetPassword(TokenDriveIdentifier id, int area, const unsigned char* block, uint32_t length,
                               unsigned char format) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!validBlock(block, length) || format > 1) return int(MVK_ERR_BAD_ARGUMENT);
    unsigned char password[16];
    mvk::WipeOnExit wipePassword(password);
    padded(password, block, length);
    return settledOperation(id, [&](CSCSIFunction& f) {
      DeviceLayout layout = checkedDevice(f, id);
      Prepared p = prepare(f, layout, area, kSet);
      return onLockedVolume(f, id, lockedLun(layout, area), [&] {
        return insideMarkZero(f, p.deviceArea, [&](const unsigned char* key, int keyLength) {
          if (f.U3_SS_Private_Area_Configure(p.deviceArea, password, length, p.record.dwAreaSize, key, keyLength,
                                             format, 1) != 0) {
            uint16_t error = 0, command = 0;
            f.U3AUX__Get_Error_Code(&error, &command);
            return int(MVK_ERR_CONFIGURE);
          }
          letSettle(f, id);
          if (area == 1 && format == 1) {
            if (int status = formatUnit(f, p.unitSize, p.deviceArea)) return status;
          }
          // The area does not stay open after the password is set: if the device reports it open,
          // it is closed.
          return closeWhenOpen(f, p);
        });
      });
    });
  });
}

extern "C" int Mvk_ChangePassword(TokenDriveIdentifier id, int area, const unsigned char* oldBlock, uint32_t oldLength,
                                  const unsigned char* newBlock, uint32_t newLength) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!validBlock(oldBlock, oldLength) || !validBlock(newBlock, newLength)) return int(MVK_ERR_BAD_ARGUMENT);
    // Old password at 0, new one at 16, each zero-padded to its half: an 8-byte old password
    // leaves bytes 8 to 15 zero.
    unsigned char blocks[32] = {};
    mvk::WipeOnExit wipeBlocks(blocks);
    std::memcpy(blocks, oldBlock, oldLength);
    std::memcpy(blocks + 16, newBlock, newLength);
    // The one password function whose status is not folded.
    return settledStatus(id, [&](CSCSIFunction& f) {
      // No volume lock is taken here, unlike in Mvk_SetPassword and Mvk_ResetPassword.
      Prepared p = prepare(f, checkedDevice(f, id), area, kChange);
      return insideMarkZero(f, p.deviceArea, [&](const unsigned char* key, int keyLength) {
        if (f.U3_SS_Private_Area_Change_Password(p.deviceArea, blocks, sizeof blocks, key, keyLength, 0) != 0)
          return mappedLastError(f, 0xA6,
                                 {{2, MVK_ERR_WRONG_PASSWORD}, {4, MVK_ERR_LOCKED_OUT}, {1, MVK_ERR_NO_PASSWORD}},
                                 MVK_ERR_CHANGE_PASSWORD);
        f.U3AUX__Ready_Not_Ready_Pulse(p.pulseUnit, pulseFlag(f));
        return 0;
      });
    });
  });
}

extern "C" int Mvk_DisablePassword(TokenDriveIdentifier id, int area, const unsigned char* block, uint32_t length) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!validBlock(block, length)) return int(MVK_ERR_BAD_ARGUMENT);
    unsigned char password[16];
    mvk::WipeOnExit wipePassword(password);
    padded(password, block, length);
    return settledOperation(id, [&](CSCSIFunction& f) {
      Prepared p = prepare(f, checkedDevice(f, id), area, kDisable);
      return insideMarkZero(f, p.deviceArea, [&](const unsigned char* key, int keyLength) {
        if (f.U3_SS_Make_SecureDisk_Public(p.deviceArea, password, length, key, keyLength) != 0)
          return mappedLastError(f, 0xA7,
                                 {{2, MVK_ERR_WRONG_PASSWORD}, {4, MVK_ERR_LOCKED_OUT}, {1, MVK_ERR_NO_PASSWORD}},
                                 MVK_ERR_REMOVE_PASSWORD);
        // The record is read again because an accepted command is not taken as proof: a
        // dwSecureSize still above 0 means the password is still there.
        TPrivateArea after{};
        if (f.U3PRA__Get_Area_Parameters(p.deviceArea, &after) != 0) return int(MVK_ERR_DEVICE);
        return after.dwSecureSize != 0 ? MVK_ERR_REMOVE_PASSWORD : 0;
      });
    });
  });
}

extern "C" int Mvk_ResetPassword(TokenDriveIdentifier id, int area, const unsigned char* block, uint32_t length) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    bool newPassword = block != nullptr;
    // Null with length 0 asks for a reset without a new password; null with any other length is
    // refused, as is a block of 0 or more than 16 bytes.
    if (newPassword ? !validBlock(block, length) : length != 0) return int(MVK_ERR_BAD_ARGUMENT);
    unsigned char password[16];
    mvk::WipeOnExit wipePassword(password);
    padded(password, block, length);
    return settledOperation(id, [&](CSCSIFunction& f) {
      DeviceLayout layout = checkedDevice(f, id);
      bool modeEight = area == 1 && layout.mode == 8;
      // Mode 8 may have to log in with the new password before formatting, so one must be given.
      if (modeEight && !newPassword) return int(MVK_ERR_BAD_ARGUMENT);
      Prepared p = prepare(f, layout, area, kReset);
      // Mode 8: word 1 is the size of the private part, the rest of the unit is public.
      uint32_t privatePart = p.record.dwSecureSize;
      // With dwAreaSize 1000 and dwSecureSize 300, the public part is 700 and the next line picks
      // 300 in mode 8, 1000 in other modes, or 0 without a new password.
      uint32_t publicPart = p.record.dwAreaSize - p.record.dwSecureSize;
      uint32_t size = !newPassword ? 0 : modeEight ? privatePart : p.record.dwAreaSize;
      auto reset = [&](const unsigned char* key, int keyLength) {
        if (f.U3_SS_Private_Area_Configure(p.deviceArea, password, length, size, key, keyLength, 1, 1) != 0)
          return int(MVK_ERR_CONFIGURE);
        if (f.getTargetType() != 3) settle(f, static_cast<unsigned char>(id), 0);
        uint32_t formatSize = p.unitSize;
        if (modeEight) {
          // Just the private part is formatted when a public part exists, 300 in the example
          // above; with no public part the unit's full size stays.
          if (publicPart != 0) formatSize = privatePart;
          // The record from prepare predates the reconfiguration, so the open state is read
          // afresh.
          if (!areaParameters(f, p.deviceArea).dwOpen) {
            unsigned char loginKey[16] = {};
            mvk::WipeOnExit wipeLoginKey(loginKey);
            int loginKeyLength = 0, markStatus = 0, markType = 0;
            // A second session supplies a key for the login. Its markStatus is not used to restore
            // the mark, since the enclosing insideMarkZero does that from the state it saw first.
            int status = mvk::Check_OpenPVC0(f, 1, loginKey, &loginKeyLength, &markStatus, &markType, 3, p.deviceArea);
            if (status == 0) status = openWithPasswordBlock(f, p.deviceArea, password, loginKey, loginKeyLength);
            if (status != 0) return status;
          }
          f.U3AUX__Ready_Not_Ready_Pulse(p.deviceArea, pulseFlag(f));
          letSettle(f, id);
        }
        if (area == 1) {
          if (int status = formatUnit(f, formatSize, p.deviceArea)) return status;
        }
        return newPassword ? closeWhenOpen(f, p) : 0;
      };
      // insideMarkZero sits inside the lock, so mark 0 is restored before onLockedVolume regains
      // control.
      return onLockedVolume(f, id, lockedLun(layout, area), [&] { return insideMarkZero(f, p.deviceArea, reset); });
    });
  });
}
