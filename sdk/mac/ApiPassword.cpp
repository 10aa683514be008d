// Passwords, log in and log out of the ZUZ_ interface.
#include "sdk/common/api/wipe.h"
#include "sdk/mac/ApiCommon.h"
#include "sdk/mac/MacFormatter.h"
#include "sdk/mac/RunLoopDelay.h"
#include "sdk/mac/SecureSession.h"
#include "sdk/mac/ZUZ_API.h"

#include "macos/runloop.h"
#include "macos/syslog.h"

#include <cstring>
#include <string>

using zuzmac::ChannelRef;
using zuzmac::DoRunLoopDelay;
using zuzmac::ThreadDelay;
using zuzmac::VendorInterface;
using namespace zuzmac::api;

namespace {

// Sets, changes and resets area passwords, logs in and out, and reports login status. A call
// resolves the token to a channel and a record, runs the entry checks, maps the area number to a
// LUN and reads the area's parameters, which decide whether the operation applies. Login, logout
// and the password calls take a MarkKeeper and finish their device work through its end(), and
// they install the key ahead of the vendor commands that act on the area. Area 1 carries a mounted
// volume, so setting or resetting its password also ejects the volume, then stops the unit and
// starts it again.
constexpr uint16_t kNoHiddenSetChip = 0x8162;

// IC type unreadable → 21; the chip without the protected hidden area refuses area 2 (276).
int chipRestrictions(VendorInterface* ch, int area) {
  uint16_t ic = 0;
  if (DevGetICType(ch, &ic)) return ZUZ_ERR_DEVICE;
  return ic == kNoHiddenSetChip && area == 2 ? ZUZ_ERR_AREA_NOT_OFFERED : 0;
}

int startUnit(VendorInterface* ch, uint8_t lun, bool start) {
  // A key that cannot be installed gives 1, so callers can treat anything other than zero as
  // failure, whichever step it came from.
  if (!installKey(ch)) return 1;
  return ch->NTU_PVC_Domain_Set_Flags_StartStop(lun, start);
}

// The limit of 16 is what the key blocks rely on: two digests fit side by side in 16-byte slots
// when a password is changed, and one fits behind the 4-byte sector count.
bool validDigest(const unsigned char* digest, uint32_t length) { return digest && length >= 1 && length <= 16; }

// A null label becomes an empty string and a longer one is cut to 11 characters: "MYSECRETDISK"
// becomes "MYSECRETDIS".
std::string labelOf(const char* label) { return label ? std::string(label).substr(0, 11) : std::string(); }

// Area parameters with the "no area" codes: 23 unreadable, 24 / 272 no area, 53 no password.
int passwordArea(VendorInterface* ch, uint8_t lun, AreaParameters* p) {
  // On success the parameters stay in p for the caller, which goes on to use the open flag or the
  // sizes. A missing area is tested before a missing password, so an empty area is never reported
  // as merely lacking one.
  if (readAreaParameters(ch, lun, p)) return ZUZ_ERR_DEVICE_RECORD;
  if (p->total == 0) return lun == 255 ? ZUZ_ERR_NO_HIDDEN_AREA : ZUZ_ERR_NO_AREA;
  if (p->privateSize == 0) return ZUZ_ERR_NO_PASSWORD;
  return 0;
}

// Keeps channel and record alive together for one call. Both accessors rely on findDevice having
// succeeded, because mode() dereferences the record unchecked.
struct Device {
  ChannelRef channel;
  std::shared_ptr<zuzmac::PenDriveInfo> record;
  VendorInterface* ch() const { return channel.get(); }
  uint8_t mode() const { return record->Mode(); }
};

int findDevice(uint8_t token, Device& d) {
  d.channel = channelFor(token);
  d.record = recordFor(token);
  return d.channel && d.record ? 0 : ZUZ_ERR_NO_DEVICE;
}

// The steps that the status functions share: channel and record, entry checks, chip restrictions,
// the outputs and the LUN of the area (CD-ROM area allowed).
int enterStatus(uint8_t token, int area, bool outputsGiven, Device& d, uint8_t& lun) {
  // Missing output pointers are reported only after the device and chip checks, so a missing
  // device takes precedence over a bad argument.
  if (int r = findDevice(token, d)) return r;
  if (int r = CheckActiveFunc(d.ch(), token, false)) return r;
  if (int r = chipRestrictions(d.ch(), area)) return r;
  if (!outputsGiven) return ZUZ_ERR_BAD_ARGUMENT;
  return SDKCheckTypGetMdIndex(d.ch(), token, area, &lun, true);
}

bool secureLunFlags(VendorInterface* ch, uint8_t lun, uint16_t* flags, uint32_t* size) {
  // The fixed limit of 8 holds even if the device reports a larger count. LUN 255, used for the
  // hidden area, is refused as well. The outputs are written only on success.
  TDeviceConfiguration config{};
  if (readConfiguration(ch, &config) || lun >= 8 || lun >= config.ucCount) return false;
  *flags = config.media[lun].wFlags;
  *size = config.media[lun].dwSize;
  return true;
}

// The checks a password call on an area starts with: the device, the area offered in the
// device's mode, an active function and the chip's restrictions.
int enterArea(uint8_t token, int area, Device& d) {
  // The record has to be found first because the mode test reads it. A mode 3 device refuses area
  // 1 before the active-function check runs.
  if (int r = findDevice(token, d)) return r;
  VendorInterface* ch = d.ch();
  if (area == 1 && d.mode() == 3) return ZUZ_ERR_AREA_NOT_OFFERED;
  if (int r = CheckActiveFunc(ch, token, false)) return r;
  return chipRestrictions(ch, area);
}

// What a status call reads of an area: its parameters (areas 1 and 2) or the device
// configuration (area 3).
struct AreaStatus {
  Device d;
  uint8_t lun = 0;
  // Filled for areas 1 and 2 only, while config is filled for area 3 only, so users of the struct
  // must choose by area number.
  AreaParameters p;
  TDeviceConfiguration config{};
};

// Enters the device for a status call and reads the area's record; another area is a bad argument.
int readAreaStatus(uint8_t token, int area, bool outputsGiven, AreaStatus& s) {
  if (int r = enterStatus(token, area, outputsGiven, s.d, s.lun)) return r;
  VendorInterface* ch = s.d.ch();
  if (area == 1 || area == 2) return readAreaParametersExt(ch, s.lun, 0, &s.p) ? ZUZ_ERR_DEVICE_RECORD : 0;
  if (area == 3) return readConfiguration(ch, &s.config) ? ZUZ_ERR_DEVICE_RECORD : 0;
  return ZUZ_ERR_BAD_ARGUMENT;
}

// Ejects the volume once it shows, then closes the area: 51 when the close fails.
int closeAreaAfterConfiguring(VendorInterface* ch, uint8_t lun, int area, unsigned volumeWait) {
  if (area == 1) {
    // The path lookup's result is ignored and a failed eject merely skips one delay. Only a
    // failure to install the key or to close the area is returned.
    ch->getRemovableVolumePath(lun, int(volumeWait));
    if (ch->ejectRemovalDiskRetry(lun, 0)) ThreadDelay(1);
    ThreadDelay(20);
  }
  if (!installKey(ch) || ch->NTU_PVC_Close(lun)) return ZUZ_ERR_CLOSE_AREA;
  DoRunLoopDelay(1000);
  return 0;
}

}  // namespace

extern "C" {

// Works only on an area without a password. Area 1 goes through eject, stop, key, optional new
// volume and start, in that order; area 2 needs only the key.
int ZUZ_SetPassword(uint8_t token, int area, const unsigned char* digest, uint32_t length, int newKey,
                    const char* label, int closeAfter) {
  macos::AutoreleasePool pool;
  Device d;
  if (int r = findDevice(token, d)) return r;
  VendorInterface* ch = d.ch();
  if (int r = CheckActiveFunc(ch, token, false)) return r;
  if (closeAfter < 0 || closeAfter > 1) return ZUZ_ERR_BAD_ARGUMENT;
  if (area == 1 && (d.mode() == 3 || d.mode() == 8)) return ZUZ_ERR_AREA_NOT_OFFERED;
  MarkKeeper mark{ch};
  if (int r = mark.keep()) return r;
  if (int r = chipRestrictions(ch, area)) return r;
  if (!validDigest(digest, length) || newKey < 0 || newKey > 1) return ZUZ_ERR_BAD_ARGUMENT;
  uint8_t lun = 0;
  if (int r = SDKCheckTypGetMdIndex(ch, token, area, &lun, false)) return r;
  AreaParameters p;
  if (readAreaParameters(ch, lun, &p)) return ZUZ_ERR_DEVICE_RECORD;
  // An existing password is never overwritten here; that is left to ZUZ_ChangePassword and
  // ZUZ_ResetPassword.
  if (p.privateSize) return ZUZ_ERR_PASSWORD_SET;
  uint8_t buffer[512] = {};
  mvk::WipeOnExit wipe(buffer);
  uint32_t size = 0;
  // Records whether the unit is down, so that fail() restarts it only when this call stopped it.
  bool stopped = false;
  // After a stop, every failure starts the unit again before returning.
  auto fail = [&](int code) {
    if (stopped) startUnit(ch, lun, true);
    return mark.end(code);
  };
  if (area == 1) {
    uint16_t flags = 0;
    if (!secureLunFlags(ch, lun, &flags, &size)) return mark.end(ZUZ_ERR_DEVICE_RECORD);
    if (flags & 1) return mark.end(ZUZ_ERR_WRITE_PROTECTED);
    // The volume is ejected while the unit still runs; stopping first would take the medium away
    // from a mounted volume.
    if (!ch->ejectRemovalDiskRetry(lun, 0)) return mark.end(ZUZ_ERR_VOLUME);
    if (startUnit(ch, lun, false)) return mark.end(ZUZ_ERR_CONFIGURE);
    stopped = true;
  }
  // The key block starts with the total size in host byte order, followed by the digest and zeros.
  // A total of 0x00012000 is stored as 00 20 01 00 on a little-endian machine, and a 16-byte
  // digest then fills bytes 4 to 19.
  std::memcpy(buffer, &p.total, 4);
  std::memcpy(buffer + 4, digest, length);
  if (!installKey(ch) || ch->NTU_PVC_Configure_Private_Area_Key(lun, buffer, sizeof buffer, newKey == 1, 1))
    return fail(ZUZ_ERR_CONFIGURE);
  // A new volume with the given label is built only when newKey is 1. Otherwise the label has no
  // effect.
  if (area == 1 && newKey == 1) {
    ThreadDelay(1000);
    if (int r = zuzmac::Check_OpenPVC0(ch, 1, nullptr, nullptr, nullptr)) return fail(r);
    if (zuzmac::Def_buildTable_Hid(ch, lun, size, labelOf(label).c_str())) return fail(ZUZ_ERR_FORMAT);
  }
  if (area == 1) {
    if (startUnit(ch, lun, true)) return fail(ZUZ_ERR_CONFIGURE);
    // Cleared only after the start succeeded. If the start fails, fail() still sees the unit as
    // stopped and tries once more.
    stopped = false;
    DoRunLoopDelay(2000);
  }
  uint8_t open = 0;
  if (zuzmac::api::DevCheckIsInPrivateArea(ch, lun, &open)) return mark.end(ZUZ_ERR_DEVICE);
  // Closing is skipped when the area is not open, so closeAfter = 1 is no error in that case.
  if (open && closeAfter == 1)
    if (int r = closeAreaAfterConfiguring(ch, lun, area, 2)) return mark.end(r);
  return mark.end(0);
}

namespace {

// Common path of both login calls. The wrappers judge their own arguments but pass the verdict in
// as argumentsOk, so device, mode and chip errors are still reported first.
int login(uint8_t token, int area, const unsigned char* digest, uint32_t length, uint8_t autoByte, uint8_t interval,
          bool autoForm, bool argumentsOk) {
  Device d;
  if (int r = findDevice(token, d)) return r;
  VendorInterface* ch = d.ch();
  if (area == 1 && d.mode() == 3) return ZUZ_ERR_AREA_NOT_OFFERED;
  if (int r = CheckActiveFunc(ch, token, false)) return r;
  MarkKeeper mark{ch};
  if (int r = mark.keep()) return r;
  if (int r = chipRestrictions(ch, area)) return r;
  if (!argumentsOk || !validDigest(digest, length)) return ZUZ_ERR_BAD_ARGUMENT;
  uint8_t lun = 0;
  if (int r = SDKCheckTypGetMdIndex(ch, token, area, &lun, false)) return r;
  AreaParameters p;
  if (int r = passwordArea(ch, lun, &p)) return r;
  // An open area is an error for the plain form only; the auto-logout form opens it again with the
  // new timing values.
  if (p.open && !autoForm) return ZUZ_ERR_ALREADY_LOGGED_IN;
  bool mode8 = d.mode() == 8;
  if (mode8) {
    // The two calls signal success differently: DevEjectDisks returns 0, the unmount returns true.
    bool ok = autoForm ? DevEjectDisks(ch, false) == 0 : ch->umountRemovalDiskRetry(lun, 0);
    if (!ok) return ZUZ_ERR_VOLUME;
  }
  uint8_t buffer[32] = {};
  mvk::WipeOnExit wipe(buffer);
  std::memcpy(buffer, digest, length);
  if (!installKey(ch)) return mark.end(ZUZ_ERR_LOGIN_FAILED);
  if (ch->NTU_PVC_Open(lun, buffer, sizeof buffer, 0, interval, autoByte)) {
    // The volume was taken away before the attempt, so a refused login mounts it again, on LUN 0
    // for the auto-logout form. A failed mount is only logged, and the caller still gets the login
    // error.
    if (mode8 && !ch->mountRemovalDiskRetry(autoForm ? 0 : lun, 0)) macos::systemLog("M8: login in, mount fail");
    return mark.end(SDKGetErrorCode(ch, ZUZ_ERR_LOGIN_FAILED));
  }
  // The open command's own success is not enough: the parameters are read again and must show the
  // area open.
  if (readAreaParameters(ch, lun, &p) || !p.open) return mark.end(ZUZ_ERR_LOGIN_FAILED);
  DoRunLoopDelay(3000);
  // A volume that has not appeared does not fail the login; it only adds another delay.
  if (area == 1 && !ch->getRemovableVolumePath(lun, 5)) DoRunLoopDelay(1000);
  return mark.end(0);
}

}  // namespace

int ZUZ_Login(uint8_t token, int area, const unsigned char* digest, uint32_t length, int autoLogout) {
  macos::AutoreleasePool pool;
  bool flagOk = autoLogout == 0 || autoLogout == 1;
  // A flag of 1 becomes byte 6 and 0 stays 0. Any other value also maps to 0, but flagOk is then
  // false and login refuses it.
  return login(token, area, digest, length, autoLogout == 1 ? 6 : 0, 0, false, flagOk);
}

int ZUZ_Login_AutoLogout(uint8_t token, int area, const unsigned char* digest, uint32_t length, uint8_t autoLogout,
                         uint8_t timeInterval) {
  macos::AutoreleasePool pool;
  // The interval matters only when bit 0 of autoLogout is set. With autoLogout 1 an interval of 0
  // or 128 is refused, while with autoLogout 2 any interval passes.
  bool intervalOk = !(autoLogout & 1) || (timeInterval >= 1 && timeInterval <= 127);
  return login(token, area, digest, length, autoLogout, timeInterval, true, intervalOk);
}

int ZUZ_GetLogin_AutoLogout_Status(uint8_t token, int area, uint8_t* flag, uint8_t* startTime, uint8_t* timeTick) {
  macos::AutoreleasePool pool;
  bool given = flag && startTime && timeTick;
  // Zeroed before the device is touched, so a failing call leaves zeros rather than old values. If
  // one pointer is null, none of the outputs is written.
  if (given) *flag = *startTime = *timeTick = 0;
  AreaStatus s;
  if (int r = readAreaStatus(token, area, given, s)) return r;
  const AreaParameters& p = s.p;
  // Area 3 and an area without a password return success with the zeros stored above. Byte 34 goes
  // to the log only.
  if (area != 3 && p.privateSize) {
    *flag = p.raw[32];
    *startTime = p.raw[33];
    *timeTick = p.raw[35];
    macos::systemLog(" Flag=0x%x, StartTime=0x%x, DeltaTime=0x%x, TimeTick=0x%x", p.raw[32], p.raw[33], p.raw[34],
                     p.raw[35]);
  }
  return 0;
}

int ZUZ_ReStart_AutoLogout_Time(uint8_t token, int area) {
  macos::AutoreleasePool pool;
  AreaStatus s;
  if (int r = readAreaStatus(token, area, true, s)) return r;
  VendorInterface* ch = s.d.ch();
  // The device's error details go to the log, and the caller gets one fixed code whatever the
  // reason.
  if (ch->NTU_PVC_Keep_Open(s.lun) == 0) return 0;
  uint16_t op = 0, error = 0;
  int r = ch->NTU_Get_Error_Code_OP(&op, &error);
  macos::systemLog("*** ZUZ_ReStart_AutoLogout_Time(0x%04x %d) Fail wOP=0x%x, error=0x%x\n", unsigned(r), r, op, error);
  return ZUZ_ERR_AUTO_LOGOUT;
}

int ZUZ_Logout(uint8_t token, int area, int) {
  macos::AutoreleasePool pool;
  Device d;
  if (int r = enterArea(token, area, d)) return r;
  VendorInterface* ch = d.ch();
  uint8_t lun = 0;
  if (int r = SDKCheckTypGetMdIndex(ch, token, area, &lun, false)) return r;
  AreaParameters p;
  if (int r = passwordArea(ch, lun, &p)) return r;
  // Logging out of a closed area is an error, so a second logout in a row does not succeed.
  if (!p.open) return ZUZ_ERR_NOT_LOGGED_IN;
  // LUN 255 has no volume to eject. For other LUNs a failed eject does not stop the logout.
  if (lun != 255 && ch->ejectRemovalDiskRetry(lun, 0)) ThreadDelay(1);
  MarkKeeper mark{ch};
  if (int r = mark.keep()) return r;
  if (!installKey(ch)) return mark.end(ZUZ_ERR_CLOSE_AREA);
  if (ch->NTU_PVC_Close(lun)) return mark.end(SDKGetErrorCode(ch, ZUZ_ERR_CLOSE_AREA));
  DoRunLoopDelay(1000);
  // As in login, the result is confirmed by reading the parameters again, here after the delay.
  if (readAreaParameters(ch, lun, &p) || p.open) return mark.end(ZUZ_ERR_CLOSE_AREA);
  return mark.end(0);
}

int ZUZ_ChangePassword(uint8_t token, int area, const unsigned char* oldDigest, uint32_t oldLength,
                       const unsigned char* newDigest, uint32_t newLength) {
  macos::AutoreleasePool pool;
  Device d;
  if (int r = enterArea(token, area, d)) return r;
  VendorInterface* ch = d.ch();
  if (!validDigest(oldDigest, oldLength) || !validDigest(newDigest, newLength)) return ZUZ_ERR_BAD_ARGUMENT;
  uint8_t lun = 0;
  if (int r = SDKCheckTypGetMdIndex(ch, token, area, &lun, false)) return r;
  AreaParameters p;
  if (int r = passwordArea(ch, lun, &p)) return r;
  uint8_t buffer[512] = {};
  mvk::WipeOnExit wipe(buffer);
  std::memcpy(buffer, oldDigest, oldLength);
  // The old digest starts at byte 0 and the new one at byte 16, each padded with zeros. Two 8-byte
  // digests fill bytes 0 to 7 and 16 to 23.
  std::memcpy(buffer + 16, newDigest, newLength);
  MarkKeeper mark{ch};
  if (int r = mark.keep()) return r;
  if (!installKey(ch)) return mark.end(ZUZ_ERR_CHANGE_PASSWORD);
  if (ch->NTU_PVC_Change_Password(lun, buffer, sizeof buffer, 0))
    return mark.end(SDKGetErrorCode(ch, ZUZ_ERR_CHANGE_PASSWORD));
  return mark.end(0);
}

namespace {

// No digest clears the password, except of the private area in mode 8; a digest has 1 to 16 bytes.
int resetDigestCheck(int area, bool mode8, const unsigned char* digest, uint32_t length) {
  // After this check a non-null digest has 1 to 16 bytes and a null one has length 0. The later
  // reset steps therefore test the pointer alone.
  if (length == 0) {
    if (area == 1 && mode8) return ZUZ_ERR_AREA_NOT_OFFERED;
    if (digest) return ZUZ_ERR_BAD_ARGUMENT;
  } else if (!validDigest(digest, length)) {
    return ZUZ_ERR_BAD_ARGUMENT;
  }
  return 0;
}

// The private unit goes off line before its key changes: ejected when open (always in mode 8),
// then stopped. 0 or the failure's code.
int stopPrivateUnit(VendorInterface* ch, uint8_t lun, bool mode8) {
  uint8_t open = 0;
  if (zuzmac::api::DevCheckIsInPrivateArea(ch, lun, &open)) return ZUZ_ERR_DEVICE;
  // A unit that is neither open nor in mode 8 skips the eject and goes straight to the stop. The
  // path lookups on both sides of the eject are made without checking their results.
  if (open || mode8) {
    ch->getRemovableVolumePath(lun, 2);
    if (!ch->ejectRemovalDiskRetry(lun, 0)) return ZUZ_ERR_VOLUME;
    ch->getRemovableVolumePath(lun, 2);
  }
  DoRunLoopDelay(1000);
  if (!installKey(ch)) {
    macos::systemLog("Test 1");
    return ZUZ_ERR_CONFIGURE;
  }
  if (ch->NTU_PVC_Domain_Set_Flags_StartStop(lun, false)) return ZUZ_ERR_CONFIGURE;
  return 0;
}

// The new key block: the area's sector count and the digest, or all zeros without a digest.
int configureAreaKey(VendorInterface* ch, uint8_t lun, const unsigned char* digest, uint32_t length, uint32_t sectors) {
  uint8_t buffer[512] = {};
  mvk::WipeOnExit wipe(buffer);
  if (digest) {
    std::memcpy(buffer, &sectors, 4);
    std::memcpy(buffer + 4, digest, length);
  }
  if (!installKey(ch)) {
    macos::systemLog("Test 3");
    return ZUZ_ERR_CONFIGURE;
  }
  // The new-key argument is fixed to true here, whereas ZUZ_SetPassword lets its caller choose.
  if (ch->NTU_PVC_Configure_Private_Area_Key(lun, buffer, sizeof buffer, true, 1)) return ZUZ_ERR_CONFIGURE;
  return 0;
}

// After a new key the private unit gets a fresh volume (opened first in mode 8) and starts again.
int rebuildPrivateUnit(VendorInterface* ch, uint8_t lun, bool mode8, const unsigned char* digest, uint32_t length,
                       uint32_t size, const char* label) {
  ThreadDelay(1000);
  // The digest cannot be null in this branch, because resetDigestCheck refuses a mode 8 reset of
  // area 1 without one. The area must be opened with the new key before the volume is built.
  if (mode8) {
    uint8_t open[512] = {};
    std::memcpy(open, digest, length);
    if (!installKey(ch)) return ZUZ_ERR_LOGIN_FAILED;
    if (ch->NTU_PVC_Open(lun, open, length, 0, 0, 6)) {
      uint16_t op = 0, error = 0;
      ch->NTU_Get_Error_Code_OP(&op, &error);
      return ZUZ_ERR_LOGIN_FAILED;
    }
  }
  if (int r = zuzmac::Check_OpenPVC0(ch, 1, nullptr, nullptr, nullptr)) return r;
  // The volume is built while the unit is still stopped, and the start comes last. An error on the
  // way leaves the restart to the caller's fail().
  if (zuzmac::Def_buildTable_Hid(ch, lun, size, labelOf(label).c_str())) return ZUZ_ERR_FORMAT;
  ThreadDelay(200);
  if (startUnit(ch, lun, true)) return ZUZ_ERR_CONFIGURE;
  return 0;
}

// An area left open under a new password is closed (the private volume ejected first).
int closeResetArea(VendorInterface* ch, uint8_t lun, int area, bool withDigest) {
  uint8_t open = 0;
  if (zuzmac::api::DevCheckIsInPrivateArea(ch, lun, &open)) return ZUZ_ERR_DEVICE;
  // Without a digest there is no new password to lock the area with, so it is left as it is.
  if (withDigest && open) {
    if (area == 1) {
      // Unlike the lookups elsewhere, this one is decisive: if the volume does not show up, the
      // call ends with an error and the area is not closed.
      if (!ch->getRemovableVolumePath(lun, 25)) return ZUZ_ERR_VOLUME_LATE;
      ch->ejectRemovalDiskRetry(lun, 0);
      ch->getRemovableVolumePath(lun, 2);
    }
    DoRunLoopDelay(1000);
    if (!installKey(ch) || ch->NTU_PVC_Close(lun)) return ZUZ_ERR_CLOSE_AREA;
    DoRunLoopDelay(1000);
  }
  return 0;
}

}  // namespace

// Replaces or clears the password without asking for the old one. The area must already have one,
// since passwordArea refuses it otherwise.
int ZUZ_ResetPassword(uint8_t token, int area, const unsigned char* digest, uint32_t length, const char* label) {
  macos::AutoreleasePool pool;
  Device d;
  d.channel = channelFor(token);
  if (!d.channel) return ZUZ_ERR_NO_DEVICE;
  VendorInterface* ch = d.ch();
  // Channel and record are fetched separately here, so an inactive function is reported before a
  // missing record.
  if (int r = CheckActiveFunc(ch, token, false)) return r;
  d.record = recordFor(token);
  if (!d.record) return ZUZ_ERR_NO_DEVICE;
  bool mode8 = d.mode() == 8;
  if (area == 1 && d.mode() == 3) return ZUZ_ERR_AREA_NOT_OFFERED;
  MarkKeeper mark{ch};
  if (int r = mark.keep()) return r;
  if (int r = chipRestrictions(ch, area)) return r;
  if (int r = resetDigestCheck(area, mode8, digest, length)) return r;
  uint8_t lun = 0;
  if (int r = SDKCheckTypGetMdIndex(ch, token, area, &lun, false)) return r;
  AreaParameters p;
  if (int r = passwordArea(ch, lun, &p)) return r;
  // Stays 0 for an area other than 1, where no volume is rebuilt and the size is not used.
  uint32_t size = 0;
  if (area == 1) {
    uint16_t flags = 0;
    if (!secureLunFlags(ch, lun, &flags, &size)) return mark.end(ZUZ_ERR_DEVICE_RECORD);
    if (flags & 1) return mark.end(ZUZ_ERR_WRITE_PROTECTED);
  }
  if (!installKey(ch)) return mark.end(ZUZ_ERR_LOGIN_FAILED);
  if (area == 1)
    if (int r = stopPrivateUnit(ch, lun, mode8)) return mark.end(r);
  // The private unit stays stopped until it has its new volume: a failure starts it again.
  auto fail = [&](int code) {
    if (area == 1) startUnit(ch, lun, true);
    return mark.end(code);
  };
  // The sector count in the key block depends on the mode. With a total of 2000 and a private size
  // of 1500, mode 8 writes 1500 and other modes write 2000.
  if (int r = configureAreaKey(ch, lun, digest, length, mode8 ? p.privateSize : p.total)) return fail(r);
  if (area == 1) {
    // The new volume takes the private size in mode 8 and otherwise the size from the device
    // configuration, read before the unit was stopped.
    if (int r = rebuildPrivateUnit(ch, lun, mode8, digest, length, mode8 ? p.privateSize : size, label)) return fail(r);
    DoRunLoopDelay(2000);
  }
  // The unit is running again by now, so an error from this step goes through mark.end directly,
  // without a restart.
  return mark.end(closeResetArea(ch, lun, area, digest != nullptr));
}

int ZUZ_GetStatus(uint8_t token, int area, uint8_t* flag, int* attempts, uint32_t* maximum) {
  macos::AutoreleasePool pool;
  bool given = flag && attempts && maximum;
  if (given) {
    *flag = 0;
    *attempts = 0;
    *maximum = 0;
  }
  AreaStatus s;
  if (int r = readAreaStatus(token, area, given, s)) return r;
  // Area 3 reports bit 3 of the medium's flags: 0x0008 gives 1 and 0x0007 gives 0. Attempts and
  // maximum stay 0.
  if (area == 3) {
    *flag = (s.config.media[s.lun].wFlags >> 3) & 1;
    return 0;
  }
  // Without a password all outputs stay 0 and the call succeeds. With one, flag and attempts are
  // already stored if the query for the maximum fails.
  if (s.p.privateSize) {
    *flag = uint8_t(s.p.open);
    *attempts = int(s.p.failed);
    if (DevGetPrivateAreaMaxNOA(s.d.ch(), maximum)) return ZUZ_ERR_DEVICE;
  }
  return 0;
}

}  // extern "C"
