// Write protection, formatting and unit size of the ZUZ_ interface.
#include "sdk/mac/ApiCommon.h"
#include "sdk/mac/MacFormatter.h"
#include "sdk/mac/SecureSession.h"
#include "sdk/mac/ZUZ_API.h"

#include "macos/runloop.h"

#include <cstring>
#include <string>

using zuzmac::ChannelRef;
using zuzmac::VendorInterface;
using namespace zuzmac::api;

namespace {

// The disk LUN's record: 23 unreadable or beyond the count, 20 not a disk.
int diskRecord(VendorInterface* ch, uint8_t lun, TMediaConfiguration* media) {
  // readConfiguration returns nonzero on failure. The count is compared before the record is
  // indexed, and media is written only on success.
  TDeviceConfiguration config{};
  if (readConfiguration(ch, &config) || lun >= config.ucCount) return ZUZ_ERR_DEVICE_RECORD;
  if (config.media[lun].ucType != 2) return ZUZ_ERR_BAD_ARGUMENT;
  *media = config.media[lun];
  return 0;
}

// Checks first, then does nothing if the flag already has the wanted value. Otherwise it stops the
// unit where needed, writes the flag and starts the unit again.
int setProtection(uint8_t token, uint8_t protect, bool temporary) {
  ChannelRef channel = channelFor(token);
  if (!channel) return ZUZ_ERR_NO_DEVICE;
  VendorInterface* ch = channel.get();
  if (int r = CheckActiveFunc(ch, token, false)) return r;
  auto record = recordFor(token);
  if (!record) return ZUZ_ERR_NO_DEVICE;
  uint8_t lun = token & 0x0F;
  if (protect > 1 || lun > 8) return ZUZ_ERR_BAD_ARGUMENT;
  TMediaConfiguration media{};
  if (int r = diskRecord(ch, lun, &media)) return r;
  // The lasting flag is bit 0 of the unit's wFlags in the configuration, while the temporary one
  // is bit 0 of byte 24 of the extended parameters. Returning here when it already matches spares
  // the drive an eject and a restart.
  if (temporary) {
    AreaParameters ext;
    if (readAreaParametersExt(ch, lun, 0, &ext)) return ZUZ_ERR_DEVICE;
    if ((ext.raw[24] & 1) == protect) return 0;
  } else if ((media.wFlags & 1) == protect) {
    return 0;
  }
  // Once keep has succeeded, every way out goes through mark.end, which gets the result to return.
  // A plain return below this line would skip it.
  MarkKeeper mark{ch};
  if (int r = mark.keep()) return r;
  AreaParameters p;
  if (readAreaParameters(ch, lun, &p)) return mark.end(ZUZ_ERR_DEVICE);
  // The unit is restarted in mode 8, when it has no private area, or while that area is open. In
  // other cases the flag is written with the unit running.
  bool restart = record->Mode() == 8 || p.privateSize == 0 || p.open;
  // Used on the error paths only. Its own failure is not reported, as the caller should get the
  // error that came first; the key is installed again before the start, as before the stop.
  auto start = [&] {
    if (restart && installKey(ch)) ch->NTU_PVC_Domain_Set_Flags_StartStop(lun, true);
  };
  if (restart) {
    // The volume must be off the system before its unit stops. If the eject fails the unit still
    // runs, so start is not needed.
    if (!ch->ejectRemovalDiskRetry(lun, 0)) return mark.end(ZUZ_ERR_VOLUME);
    if (!installKey(ch) || ch->NTU_PVC_Domain_Set_Flags_StartStop(lun, false)) return mark.end(ZUZ_ERR_DEVICE);
  }
  if (int r = zuzmac::Check_OpenPVC0(ch, 1, nullptr, nullptr, nullptr)) {
    start();
    return mark.end(r);
  }
  // Clears bits 0 and 1 and keeps the rest: 0x000B with protect 1 becomes 0x0009, and with protect
  // 0 it becomes 0x0008.
  uint16_t flags = uint16_t((media.wFlags & ~0x0003u) | protect);
  if (temporary) flags = protect;
  if (ch->NTU_Domain_Set_Flags(lun, flags, temporary)) {
    start();
    return mark.end(ZUZ_ERR_WRITE_PROTECT);
  }
  // Unlike in start, a failure counts here: the flag is written, but the caller must learn that
  // the unit did not come back.
  if (restart) {
    if (!installKey(ch)) return mark.end(ZUZ_ERR_WRITE_PROTECT);
    if (ch->NTU_PVC_Domain_Set_Flags_StartStop(lun, true)) return mark.end(ZUZ_ERR_DEVICE);
  }
  return mark.end(0);
}

// Zeroes the output once the pointer is checked, so later errors leave 0 there. It only reads, so
// it keeps no mark and does not stop the unit.
int getProtection(uint8_t token, uint8_t* protect, bool temporary) {
  ChannelRef channel = channelFor(token);
  if (!channel) return ZUZ_ERR_NO_DEVICE;
  VendorInterface* ch = channel.get();
  if (int r = CheckActiveFunc(ch, token, false)) return r;
  if (!protect) return ZUZ_ERR_BAD_ARGUMENT;
  *protect = 0;
  uint8_t lun = token & 0x0F;
  if (lun > 8) return ZUZ_ERR_BAD_ARGUMENT;
  TMediaConfiguration media{};
  if (int r = diskRecord(ch, lun, &media)) return r;
  if (!temporary) {
    *protect = media.wFlags & 1;
    return 0;
  }
  AreaParameters ext;
  if (readAreaParametersExt(ch, lun, 0, &ext)) return ZUZ_ERR_DEVICE;
  *protect = ext.raw[24] == 1 ? 1 : 0;
  return 0;
}

}  // namespace

extern "C" {

int ZUZ_SetWriteProtect(uint8_t token, uint8_t protect) {
  macos::AutoreleasePool pool;
  return setProtection(token, protect, false);
}
int ZUZ_SetWriteProtect_Temporarily(uint8_t token, uint8_t protect) {
  macos::AutoreleasePool pool;
  return setProtection(token, protect, true);
}
int ZUZ_GetWriteProtect(uint8_t token, uint8_t* protect) {
  macos::AutoreleasePool pool;
  return getProtection(token, protect, false);
}
int ZUZ_GetWriteProtect_Temporarily(uint8_t token, uint8_t* protect) {
  macos::AutoreleasePool pool;
  return getProtection(token, protect, true);
}

int ZUZ_FormatPartition(uint8_t token, const char* label, uint32_t labelLength) {
  macos::AutoreleasePool pool;
  uint8_t lun = token & 0x0F;
  if (lun > 8) return ZUZ_ERR_BAD_ARGUMENT;
  // Label and length must be given together or both left out; with neither, the name is empty.
  if ((!label && labelLength > 0) || (label && labelLength == 0) || labelLength > 11) return ZUZ_ERR_BAD_ARGUMENT;
  // Stops at the terminator or at labelLength, whichever comes first, so "DATA" with length 11
  // gives four characters and an unterminated label is not read past its end.
  std::string name = label ? std::string(label, strnlen(label, labelLength)) : std::string();
  ChannelRef channel = channelFor(token);
  if (!channel) return ZUZ_ERR_NO_DEVICE;
  VendorInterface* ch = channel.get();
  if (int r = CheckActiveFunc(ch, token, false)) return r;
  if (CheckIdentifierPartitionType(ch, token, 1)) return ZUZ_ERR_NOT_DISK_UNIT;
  if (!ch->ejectRemovalDiskRetry(lun, 0)) return ZUZ_ERR_VOLUME;
  AreaParameters p;
  if (readAreaParameters(ch, lun, &p)) return ZUZ_ERR_DEVICE_RECORD;
  // The part to format is the one now visible. With total 1000 and private 400, an open private
  // area gives 400 and a closed one 1000 - 400 = 600. When the private area is the whole disk,
  // nothing is visible until it is opened, hence the login error.
  uint32_t size = 0;
  if (p.privateSize == 0) {
    size = p.total;
  } else if (p.privateSize == p.total) {
    if (!p.open) return ZUZ_ERR_NOT_LOGGED_IN;
    size = p.total;
  } else if (p.privateSize > p.total) {
    return ZUZ_ERR_DEVICE_RECORD;
  } else {
    size = p.open ? p.privateSize : p.total - p.privateSize;
  }
  TDeviceConfiguration config{};
  if (readConfiguration(ch, &config) || lun >= config.ucCount) return ZUZ_ERR_DEVICE_RECORD;
  // Refused before the unit is stopped, so a protected unit keeps running.
  if (config.media[lun].wFlags & 1) return ZUZ_ERR_WRITE_PROTECTED;
  MarkKeeper mark{ch};
  if (int r = mark.keep()) return r;
  if (!installKey(ch)) return mark.end(ZUZ_ERR_CONFIGURE);
  // The unit stays stopped while its table is written, and is started again on the failure path as
  // well.
  if (ch->NTU_PVC_Domain_Set_Flags_StartStop(lun, false)) return mark.end(ZUZ_ERR_DEVICE);
  if (zuzmac::Def_buildTable_Hid(ch, lun, size, name.c_str())) {
    ch->NTU_PVC_Domain_Set_Flags_StartStop(lun, true);
    return mark.end(ZUZ_ERR_FORMAT);
  }
  if (ch->NTU_PVC_Domain_Set_Flags_StartStop(lun, true)) return mark.end(ZUZ_ERR_DEVICE);
  return zuzmac::DoEnd(ch, true, mark.previous);
}

int ZUZ_GetUnitSize(uint8_t token, int area, int* size) {
  macos::AutoreleasePool pool;
  ChannelRef channel = channelFor(token);
  if (!channel) return ZUZ_ERR_NO_DEVICE;
  VendorInterface* ch = channel.get();
  if (int r = CheckActiveFunc(ch, token, false)) return r;
  if (!size) return ZUZ_ERR_BAD_ARGUMENT;
  // This area is answered from the IC type or the page alone, so it returns before the open and
  // close that the other two need.
  if (area == 2) {
    uint16_t ic = 0;
    if (DevGetICType(ch, &ic)) return ZUZ_ERR_DEVICE;
    if (ic == 0x8162) {
      *size = 1;
      return 0;
    }
    uint8_t page[528];
    if (readRdPage(ch, page)) return ZUZ_ERR_DEVICE;
    *size = page[75];
    return 0;
  }
  if (area != 1 && area != 3) return ZUZ_ERR_BAD_ARGUMENT;
  uint8_t lun = 0;
  if (int r = SDKCheckTypGetMdIndex(ch, token, area, &lun, true)) return r;
  if (int r = zuzmac::Check_OpenPVC0(ch, 1, nullptr, nullptr, nullptr)) return r;
  uint32_t unit = 0;
  // After a successful open both outcomes must close again. When the close fails too, its code is
  // the one returned.
  if (ch->NTU_Calculate_Closest(area == 1 ? 2 : 3, 0, 1, &unit)) {
    int closed = zuzmac::Check_ClosePVC0(ch);
    return closed ? closed : ZUZ_ERR_WRITE_PROTECT;
  }
  // The size is handed out only after a clean close, so on an error the caller's value stays as it
  // was.
  if (int closed = zuzmac::Check_ClosePVC0(ch)) return closed;
  *size = int(unit);
  return 0;
}

}  // extern "C"
