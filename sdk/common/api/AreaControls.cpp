// Write protection, area status, the allocation unit and partition formatting.
#include "sdk/common/api/SecureMark.h"
#include "sdk/common/api/frame.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace mvk::api;

namespace {

// The permanent setter replaces this bit in the flags word; its value of 1 lets a 0 or 1 argument
// be merged in directly.
constexpr uint16_t kWriteProtectBit = 0x0001;
constexpr uint32_t kLabelBuffer = 2048;
// Pulse flag of the setters: 1 only for platform versions 2 and 3, which this build never has.
constexpr int kVersionNo = -1;
// Evaluates to 0 with kVersionNo at -1.
constexpr unsigned char kSetterPulse = (kVersionNo == 2 || kVersionNo == 3) ? 1 : 0;

// Accepts only 0 and 1, as the setters compare and merge the value as a single bit.
bool flagValue(uint8_t v) { return v <= 1; }

// Device check, target, U3 flag and the target's unit.
int checkedUnit(CSCSIFunction& f, TokenDriveIdentifier id) {
  // checkU3Device runs for the U3 flag it stores in f, before the unit is looked up; neither its
  // status nor the local copy is used.
  checkedTarget(f, id);
  unsigned char u3 = 0;
  f.checkU3Device(&u3);
  return targetUnit(f);
}

// Sends the flag change inside mark 0 (opened for the call when closed), pulses the unit and leaves
// the mark as found: the command's failure gives 83.
template <class Change>
int changeInsideMarkZero(CSCSIFunction& f, int unit, Change change) {
  int markStatus = 0, markType = 0;
  int opened = mvk::Check_OpenPVC0(f, 1, nullptr, nullptr, &markStatus, &markType, 4, 0xF8);
  // A failed open is returned unchanged, with no restore.
  if (opened != 0) return opened;
  if (change() != 0) {
    // The mark is restored on this path too. The restore's own result is dropped, so the caller
    // sees the failure of the change itself.
    mvk::restorePVC0(f, markStatus, 0);
    return MVK_ERR_WRITE_PROTECT;
  }
  f.U3AUX__Ready_Not_Ready_Pulse(uint8_t(unit), kSetterPulse);
  return mvk::restorePVC0(f, markStatus, 0);
}

}  // namespace

namespace {

// A query about the drive's unit: read(f, unit) fills the caller's output.
template <class Read>
int unitQuery(TokenDriveIdentifier id, const void* out, Read read) {
  // Initialisation is tested before the pointer, so an uninitialised library reports that first.
  // out serves only for the null test; read stores through its own captured pointer.
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!out) return int(MVK_ERR_BAD_ARGUMENT);
    CSCSIFunction f;
    read(f, checkedUnit(f, id));
    return 0;
  });
}

}  // namespace

extern "C" int Mvk_GetWriteProtect(TokenDriveIdentifier id, uint8_t* writeProtected) {
  return unitQuery(id, writeProtected, [&](CSCSIFunction& f, int unit) {
    *writeProtected = (unitEntry(deviceConfiguration(f, true), unit).wFlags & kWriteProtectBit) ? 1 : 0;
  });
}

// Any answer of temporaryProtection other than 1 is reported as false.
extern "C" int Mvk_GetWriteProtect_Temporarily(TokenDriveIdentifier id, bool* writeProtected) {
  return unitQuery(id, writeProtected,
                   [&](CSCSIFunction& f, int unit) { *writeProtected = temporaryProtection(f, unit) == 1; });
}

extern "C" int Mvk_SetWriteProtect(TokenDriveIdentifier id, uint8_t value, uint8_t flag) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!flagValue(value) || !flagValue(flag)) return int(MVK_ERR_BAD_ARGUMENT);
    return settledOperation(id, [&](CSCSIFunction& f) {
      int unit = checkedUnit(f, id);
      TMediaConfiguration entry = unitEntry(deviceConfiguration(f, true), unit);
      // CD units are refused before anything is locked or changed.
      if (entry.ucType == kCdromDomain) return int(MVK_ERR_BAD_ARGUMENT);
      // Nothing to change means success without locking the volume or opening the mark.
      if ((entry.wFlags & kWriteProtectBit) == value) return 0;
      // Clears the two lowest bits, not just the protect bit, and keeps the rest: 0x0012 with
      // value 1 becomes 0x0011.
      uint16_t flags = uint16_t((entry.wFlags & ~0x0003) | value);
      return onLockedVolume(f, id, -1, [&] {
        return changeInsideMarkZero(f, unit, [&] { return f.U3CFG__Domain_Set_Flags(uint8_t(unit), flags); });
      });
    });
  });
}

// Follows the same path as Mvk_SetWriteProtect, but compares with the temporary state and sends
// the separate temporary command, so the flags word is not rebuilt here.
extern "C" int Mvk_SetWriteProtect_Temporarily(TokenDriveIdentifier id, uint8_t value, uint8_t flag) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!flagValue(value) || !flagValue(flag)) return int(MVK_ERR_BAD_ARGUMENT);
    return settledOperation(id, [&](CSCSIFunction& f) {
      int unit = checkedUnit(f, id);
      if (temporaryProtection(f, unit) == value) return 0;
      return onLockedVolume(f, id, -1, [&] {
        return changeInsideMarkZero(
            f, unit, [&] { return f.U3CFG__Domain_Set_Flags_for_SetWriteProtect_Temporarily(uint8_t(unit), value); });
      });
    });
  });
}

extern "C" int Mvk_SetDevice_MediaChanged(TokenDriveIdentifier id) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    CSCSIFunction f;
    checkedTarget(f, id);
    TDeviceConfiguration table = deviceConfiguration(f, false);
    // The count comes from the device, so it is capped to keep the index inside the table.
    for (int i = 0; i < std::min<int>(table.ucCount, kMvkMaxDomains); ++i)
      if (table.media[i].ucType == kCdromDomain) f.U3AUX__Ready_Not_Ready_Pulse(table.media[i].ucNumber, 1);
    return 0;
  });
}

extern "C" int Mvk_GetStatus(TokenDriveIdentifier id, int area, uint8_t* state, uint32_t* failedAttempts,
                             uint32_t* maximumAttempts) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!state || !failedAttempts || !maximumAttempts) return int(MVK_ERR_BAD_ARGUMENT);
    CSCSIFunction f;
    DeviceLayout layout = checkedDevice(f, id);
    // The CD area has no password counters: its state is the lock bit of its configuration entry,
    // and both attempt numbers are 0.
    if (area == 3) {
      if (layout.cdromLun < 0) return int(MVK_ERR_NOT_SUPPORTED);
      TMediaConfiguration entry = unitEntry(deviceConfiguration(f, false), layout.cdromLun);
      *state = (entry.wFlags & kCdLockedBit) ? 1 : 0;
      *failedAttempts = *maximumAttempts = 0;
      return 0;
    }
    // A valid area the drive lacks gives "not supported", while an unknown number falls through to
    // the bad-argument test.
    if (area == 1 && layout.secureLun < 0) return int(MVK_ERR_NOT_SUPPORTED);
    if (area != 1 && area != 2) return int(MVK_ERR_BAD_ARGUMENT);
    TPrivateArea record = areaParameters(f, deviceAreaFor(f, layout, area));
    uint8_t open = 0;
    uint32_t failed = 0, maximum = 0;
    // With no secure size there is nothing to open, so state and counters stay 0 and the call
    // still succeeds.
    if (record.dwSecureSize != 0) {
      failed = record.dwFailCount;
      // A failed limit query is reported as a maximum of 0 and does not fail the whole call.
      if (f.get_U3PrivateMAXNOA(maximum) != 0) maximum = 0;
      open = uint8_t(record.dwOpen);
    }
    *state = open;
    *failedAttempts = failed;
    *maximumAttempts = maximum;
    return 0;
  });
}

extern "C" int Mvk_GetUnitSize(TokenDriveIdentifier id, int area, uint32_t* unitSize) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (!unitSize) return int(MVK_ERR_BAD_ARGUMENT);
    CSCSIFunction f;
    DeviceLayout layout = checkedDevice(f, id);
    if (layout.secureLun < 0 && layout.publicLun < 0) return int(MVK_ERR_NOT_SUPPORTED);
    if (area != 1 && area != 3) return int(MVK_ERR_BAD_ARGUMENT);
    // Area numbers differ from the device's domain types: area 1 becomes type 2, while area 3
    // stays 3.
    unsigned char domainType = area == 1 ? 2 : 3;
    int markStatus = 0, markType = 0;
    int opened = mvk::Check_OpenPVC0(f, 0, nullptr, nullptr, &markStatus, &markType, 4, 0x8F);
    if (opened != 0) return opened;
    uint32_t size = 0;
    uint32_t asked = f.U3CFG__Calculate_Closest(domainType, 0, 1, &size);
    // Closes the mark before the query's result is judged, so a failed query does not return early
    // with it still open.
    if (markStatus == 1) mvk::Check_ClosePVC0(f);
    if (asked != 0) return int(MVK_ERR_DEVICE);
    *unitSize = size;
    return 0;
  });
}

extern "C" int Mvk_FormatPartition(TokenDriveIdentifier id, const unsigned char* label, uint32_t length) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (length != 0 && !label) return int(MVK_ERR_BAD_ARGUMENT);
    // Only the first 11 characters are used; the buffer keeps a terminating zero.
    std::vector<char> text(kLabelBuffer, 0);
    // Longer labels are cut to 2047 bytes, which keeps the last byte of the buffer zero.
    if (length) std::memcpy(text.data(), label, std::min(length, kLabelBuffer - 1));
    return settledOperation(id, [&](CSCSIFunction& f) {
      DeviceLayout layout = checkedDevice(f, id);
      int unit = targetUnit(f);
      // A CD unit cannot be formatted, so the secure unit is taken instead, or the public one if
      // there is no secure unit.
      if (unit == layout.cdromLun) {
        unit = layout.secureLun >= 0 ? layout.secureLun : layout.publicLun;
        if (unit < 0) return int(MVK_ERR_NOT_SUPPORTED);
      }
      TPrivateArea record = areaParameters(f, uint8_t(unit));
      uint32_t size = 0;
      // The configured size is used when the area has no secure part or is secure throughout. In
      // the latter case the area must be open, or the call ends with "not logged in".
      bool fromConfiguration = record.dwSecureSize == 0 || record.dwSecureSize == record.dwAreaSize;
      if (record.dwSecureSize != 0 && record.dwSecureSize == record.dwAreaSize && record.dwOpen == 0)
        return int(MVK_ERR_NOT_LOGGED_IN);
      // A split area shows one part at a time. With an area of 1000 and a secure part of 300, it
      // formats 300 when open and 700 when closed.
      if (!fromConfiguration) size = record.dwOpen ? record.dwSecureSize : record.dwAreaSize - record.dwSecureSize;
      TMediaConfiguration entry = unitEntry(deviceConfiguration(f, true), unit);
      if (fromConfiguration) size = entry.dwSize;
      // Runs before the volume is locked and mark 0 is opened, so a protected unit is turned down
      // with nothing to undo.
      refuseWriteProtected(f, entry, unit);

      return onLockedVolume(f, id, -1, [&] {
        int markStatus = 0, markType = 0;
        int status = mvk::Check_OpenPVC0(f, 1, nullptr, nullptr, &markStatus, &markType, 4, uint8_t(unit));
        if (status != 0) return status;
        settle(f, static_cast<unsigned char>(id), 0);
        // A failed format does not return here: its status goes through restorePVC0, so the mark
        // is put back either way. The unit is pulsed only after a successful format.
        if (f.buildFAT(0, size, unit, 15, text.data(), 1) != 0)
          status = MVK_ERR_FORMAT;
        else
          f.U3AUX__Ready_Not_Ready_Pulse(uint8_t(unit), 1);
        return mvk::restorePVC0(f, markStatus, status);
      });
    });
  });
}
