// Global state and shared steps of the API functions.
#pragma once

#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/include/mvk_api.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>

namespace mvk::api {

struct GlobalState {
  uint8_t initialised = 0;                   // g_boInitSDK
  char hidPath[2048] = {};                   // g_acTarget_HIDPath
  uint8_t limitedUser = 0;                   // g_byisLimited_User: never set in this build
  TokenDriveIdentifier driveLetters[16][8];  // g_cDriveLetterList
  int32_t driveCount = 0;                    // g_iDriveLetterCounter
  int32_t sessionStep = -1;                  // g_i_Session_Setp
};

GlobalState& globals();
CSCSIFunction& sharedFunction();  // g_oSCSIFunction

constexpr uint32_t kVersion = MVK_SDK_VERSION;
constexpr uint32_t kIcFilter[1] = {0x7415};
constexpr uint32_t kFirmwareFilter[1] = {0xFF09};
constexpr uint32_t kModeFilter[4] = {7, 8, 21, 28};

void clearDriveLetters();

// Aims the function object at the drive an API identifier names; the Windows build throws 34 for a
// letter it has not listed and 19 for a HID-route row without a path.
void aim(CSCSIFunction& f, TokenDriveIdentifier id);

// Runs an API body: integer codes thrown inside become the status; nothing else escapes.
template <class Body>
int guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (int code) {
    return code;
  } catch (...) {
    return MVK_ERR_DEVICE;
  }
}

// Runs the device commands of an operation that changes what a volume shows. In the Windows build's
// pass-through route they run on the letter's volume, locked and dismounted (240-242 when that
// fails), which is unlocked (243 when that fails and nothing else did), closed and made the
// letter target again afterwards; elsewhere they just run. With a secure LUN (not -1) the volume is
// that LUN's letter of the same drive: 19 no drive found, 20 the drive has none there, 34 when that
// volume is not removable.
int onLockedVolume(CSCSIFunction& f, TokenDriveIdentifier letter, int secureLun, const std::function<int()>& commands);

// Settles the unit after an operation: up to 11 TEST UNIT READY with a pause after each failure
// (200 us; 200 ms in the Windows build); a ready unit with a failed status gets one REQUEST SENSE
// to drop its sense data. A locked volume's handle stays the target.
void settle(CSCSIFunction& f, int identifier, int status);
// 240-242 → 50, 243 → 0.
int fold(int status);

}  // namespace mvk::api

namespace mvk::api {

// What the device steps of the common pattern learn about a drive.
struct DeviceLayout {
  int mode = 0;
  unsigned char u3 = 0;
  int unitCount = 0, cdromLun = -1, secureLun = -1, publicLun = -1;
};

// Device check with the IC and firmware filters, then the target; throws 21 or 34.
void checkedTarget(CSCSIFunction& f, TokenDriveIdentifier id);
// The same, then the U3 flag, mode and its units; throws 21 or 34.
DeviceLayout checkedDevice(CSCSIFunction& f, TokenDriveIdentifier id);

// The LUN whose volume a protected-area operation locks: a mode-8 drive shows area 1 as a volume of
// its own; -1 for the given drive's volume.
inline int lockedLun(const DeviceLayout& layout, int area) {
  return area == 1 && layout.mode == 8 ? layout.secureLun : -1;
}

// Device area of an API area (1 protected, 2 hidden) after the hidden-disk check; throws 20, 23,
// 24 or 34.
unsigned char deviceAreaFor(CSCSIFunction& f, const DeviceLayout& layout, int area);

// The area's parameters; throws 23 when they cannot be read.
TPrivateArea areaParameters(CSCSIFunction& f, unsigned char deviceArea);

// Maps the device's last error: the given table when it names the command, else the fallback.
struct ErrorMapping {
  uint16_t error;
  int status;
};
int mappedLastError(CSCSIFunction& f, uint16_t command, std::initializer_list<ErrorMapping> table, int fallback);
// The same with one status for an unlisted error of the command and another for any other command
// (or an unreadable record).
int mappedLastError(CSCSIFunction& f, uint16_t command, std::initializer_list<ErrorMapping> table, int otherError,
                    int otherCommand);

// Opens the area with a 16-byte password block under the session key (Login.cpp): 0, 53, 56, 57
// (device errors of the open) or 58 (other refusals, or the area still closed).
int openWithPasswordBlock(CSCSIFunction& f, unsigned char area, const unsigned char* block16, const unsigned char* key,
                          int keyLength);
// Pulse flag of a unit after a change: 0 on a HID target, else 1.
inline unsigned char pulseFlag(const CSCSIFunction& f) { return f.getTargetType() == 3 ? 0 : 1; }
// A fresh volume over the first sectors of the unit: 0 or 81.
int freshVolume(CSCSIFunction& f, uint32_t sectors, int lun);
// The same, then a pulse of the unit when it succeeded.
int formatUnit(CSCSIFunction& f, uint32_t sectors, unsigned char unit);

// Runs the device part of an operation on a local function object, then settles the drive.
template <class Body>
int settledStatus(TokenDriveIdentifier id, Body&& body) {
  CSCSIFunction f;
  int status = guarded([&] { return body(f); });
  settle(f, static_cast<unsigned char>(id), status);
  return status;
}
// The same, with the status folded.
template <class Body>
int settledOperation(TokenDriveIdentifier id, Body&& body) {
  return fold(settledStatus(id, body));
}

// The domain table; throws 23 when it cannot be read. With busyRetry, an answer of 31 is asked
// again up to 10 times, each after a pause (100 us; 100 ms in the Windows build) and a TEST UNIT
// READY; still busy throws 50.
TDeviceConfiguration deviceConfiguration(CSCSIFunction& f, bool busyRetry);
// The same with busy answers asked again up to 10 times, each after beforeRetry().
TDeviceConfiguration deviceConfiguration(CSCSIFunction& f, const std::function<void()>& beforeRetry);
// The entry at the unit's position; throws 34 for a position outside the table.
const TMediaConfiguration& unitEntry(const TDeviceConfiguration& table, int unit);

// Domain type of the CD-ROM area in the table, and the entry flag of a locked CD-ROM area.
constexpr uint8_t kCdromDomain = 3;
constexpr uint16_t kCdLockedBit = 0x0008;

struct CdDomain {
  uint8_t number = 0;  // the LUN that presents it, also its area index
  uint32_t size = 0;   // sectors
  uint16_t flags = 0;  // of the entry at the position of its number
};
// The last CD-ROM entry of the table; throws 34 for none or an empty one.
const TMediaConfiguration& lastCdromEntry(const TDeviceConfiguration& table);
// The last CD-ROM domain of the drive's table; throws 23 (table unreadable) or 34 (none, empty, or
// a number outside the table).
CdDomain cdromDomain(CSCSIFunction& f);
// Byte 24 of the unit's 32-byte area block (temporary write protection); throws 21.
uint8_t temporaryProtection(CSCSIFunction& f, int unit);
// Throws 84 when the entry is write-protected (flags bit 0) and so is the unit's area block.
void refuseWriteProtected(CSCSIFunction& f, const TMediaConfiguration& entry, int unit);
// LUN of the target's unit (information page byte 385); throws 21.
int targetUnit(CSCSIFunction& f);

// Status of a refused CD-ROM unlock, from the device's last error: 38 (the unlock refused the key),
// 41 or 80 (secure access refused with error 4 or 8), 40 (another session command), else 39.
int cdUnlockFailure(CSCSIFunction& f);

}  // namespace mvk::api
