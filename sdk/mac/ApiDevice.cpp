// Life cycle, device list and device information of the ZUZ_ interface.
#include "sdk/mac/ApiCommon.h"
#include "sdk/mac/SecureMarkRecord.h"
#include "sdk/mac/ZUZ_API.h"

#include "macos/runloop.h"

#include "sdk/common/mvk_config.h"

#include <cstdio>
#include <cstring>

using zuzmac::ChannelRef;
using zuzmac::FindDeviceController;
using zuzmac::kNoLun;
using zuzmac::TModeInfo;
using zuzmac::VendorInterface;
using namespace zuzmac::api;

// Callers are built against this layout, so a changed field or packing must fail the build here.
static_assert(sizeof(ZUZDeviceInfo) == 299);
// ZUZ_ListTokens casts the public list to the internal one, so the two must stay the same size.
static_assert(sizeof(::ZUZTokenListInfos) == sizeof(zuzmac::ZUZTokenListInfos));

namespace {

// The zero row closes the list and ZUZ_GetSDkInfo reports the row just before it, so a new entry
// goes directly above the zeros.
constexpr uint32_t kSDKInfoLists[][5] = {
    {0x124, 0x20151209, 15, 4, 2},
    {0, 0, 0, 0, 0},
};

// Compares first and then overwrites the record with the defaults, so the caller gets the defaults
// either way. A difference is reported, as 16, only when check is non-zero.
int DLL_GetDefInfo(uint32_t* record, int check) {
  if (!record) return 1;
  const uint32_t def[3] = {15, 16, 2};
  bool same = std::memcmp(record, def, sizeof def) == 0;
  std::memcpy(record, def, sizeof def);
  return check && !same ? 16 : 0;
}

}  // namespace

extern "C" {

// A second call is refused before the pointer is looked at, and a null pointer leaves the
// interface uninitialised.
int ZUZ_InitAPI(int* version) {
  macos::AutoreleasePool pool;
  if (initialised()) return ZUZ_ERR_ALREADY_INITIALISED;
  if (!version) return ZUZ_ERR_BAD_ARGUMENT;
  *version = ZUZ_SDK_VERSION;
  setInitialised(true);
  return 0;
}

int ZUZ_CloseAPI(void) {
  macos::AutoreleasePool pool;
  if (!initialised()) return ZUZ_ERR_CLOSE_NOT_INITIALISED;
  // Only this flag is cleared. The found-device flag stays set, so after a new ZUZ_InitAPI
  // CheckActiveFunc does not ask for another listing.
  setInitialised(false);
  return 0;
}

int ZUZ_ListTokens(::ZUZTokenListInfos* list) {
  macos::AutoreleasePool pool;
  if (!initialised()) return ZUZ_ERR_NOT_INITIALISED;
  // The caller must fill in the structure size before the call; it is how a mismatched layout is
  // detected.
  if (!list || list->dwTokenListInfosStructSize != ZUZ_TOKEN_LIST_INFOS_SIZE) return ZUZ_ERR_BAD_ARGUMENT;
  auto* own = reinterpret_cast<zuzmac::ZUZTokenListInfos*>(list);
  if (FindDeviceController::sharedInstance().findDeviceHID(own) || own->count == 0) return ZUZ_ERR_NO_DEVICE;
  // Opens the way for the calls that go through CheckActiveFunc, which answer ZUZ_ERR_NOT_LISTED
  // until one listing has found a drive.
  setFoundDevice();
  return 0;
}

// Activation comes before the page read, which tests that the drive answers. ZUZ_ERR_DEVICE
// therefore means that activation itself succeeded.
int ZUZ_MacOpenDevice(uint8_t token) {
  macos::AutoreleasePool pool;
  ChannelRef channel = channelFor(token);
  if (!channel || !recordFor(token)) return ZUZ_ERR_NO_DEVICE;
  if (FindDeviceController::sharedInstance().activatePenDrive(token)) return ZUZ_ERR_ACTIVATE;
  uint8_t page[528];
  return readRdPage(channel.get(), page) ? ZUZ_ERR_DEVICE : 0;
}

int ZUZ_MacCloseDevice(uint8_t token) {
  macos::AutoreleasePool pool;
  if (!recordFor(token)) return ZUZ_ERR_NO_DEVICE;
  return FindDeviceController::sharedInstance().deactivatePenDrive(token) ? ZUZ_ERR_DEACTIVATE : 0;
}

int ZUZ_RegisterDeviceNotification(::ZUZDeviceNotificationProc proc, void* refcon) {
  macos::AutoreleasePool pool;
  // The cast only changes the type's name, so both callback types must keep the same signature.
  return FindDeviceController::sharedInstance().registerDeviceNotification(
      reinterpret_cast<zuzmac::ZUZDeviceNotificationProc>(proc), refcon);
}

int ZUZ_RemoveDeviceNotification(::ZUZDeviceNotificationProc proc) {
  macos::AutoreleasePool pool;
  return FindDeviceController::sharedInstance().removeDeviceNotification(
      reinterpret_cast<zuzmac::ZUZDeviceNotificationProc>(proc));
}

// Fills in the record values, then the sizes and login states of a U3P drive, then the strings.
// Other drives get only the first and last groups. An error part of the way leaves the fields set
// so far, so the structure is valid only when 0 is returned.
int ZUZ_GetDeviceInfo(uint8_t token, ZUZDeviceInfo* info) {
  macos::AutoreleasePool pool;
  if (!info || info->dwDeviceInfoStructSize != ZUZ_DEVICE_INFO_SIZE) return ZUZ_ERR_BAD_ARGUMENT;
  std::memset(info, 0, sizeof *info);
  // Clearing the structure also wiped the caller's size, so it is put back and the same structure
  // can be passed again.
  info->dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
  ChannelRef channel = channelFor(token);
  auto record = recordFor(token);
  if (!channel || !record) return ZUZ_ERR_NO_DEVICE;
  VendorInterface* ch = channel.get();
  if (int r = CheckActiveFunc(ch, token, false)) return r;
  info->iMode = record->Mode();
  info->iController_ID = record->ICType();
  info->wFWType = record->FWType();
  if (record->U3P()) {
    TModeInfo mode{};
    if (DevGetInfoFromModeWithID(token, &mode)) return ZUZ_ERR_NOT_SUPPORTED;
    TDeviceConfiguration config{};
    if (readConfiguration(ch, &config)) return ZUZ_ERR_DEVICE_RECORD;
    if (mode.cdromLun != kNoLun) {
      if (config.media[mode.cdromLun].ucType != 3) return ZUZ_ERR_NOT_SUPPORTED;
      info->dwCDROMSize = config.media[mode.cdromLun].dwSize;
      // The lock is bit 3 of the flags: 0x0008 gives 1, 0x0007 gives 0.
      info->bIsCDLocked = (config.media[mode.cdromLun].wFlags >> 3) & 1;
    }
    // Declared outside the block because mode 8 uses it further down; it holds zeros when there is
    // no secure unit.
    AreaParameters secure;
    if (mode.secureLun != kNoLun) {
      if (config.media[mode.secureLun].ucType != 2) return ZUZ_ERR_NOT_SUPPORTED;
      info->dwSecureSize = config.media[mode.secureLun].dwSize;
      if (readAreaParametersExt(ch, mode.secureLun, 0, &secure)) return ZUZ_ERR_DEVICE_RECORD;
      // A private size other than 0 is what marks the area as having a password; without one the
      // attempt counters and login state stay 0.
      if (secure.privateSize) {
        info->dwNOA_PrivateArea = secure.failed;
        info->bIsLoginPrivateArea = secure.open;
        uint32_t most = 0;
        if (DevGetPrivateAreaMaxNOA(ch, &most)) return ZUZ_ERR_DEVICE;
        info->dwMaxNOA_PrivateArea = most;
        info->bIsExistedPasswordPrivateArea = 1;
      }
    }
    if (mode.publicLun != kNoLun) {
      if (config.media[mode.publicLun].ucType != 2) return ZUZ_ERR_NOT_SUPPORTED;
      info->dwPublicSize = config.media[mode.publicLun].dwSize;
    }
    // In mode 8 public and secure space share one unit, so the sizes set above are replaced by a
    // split: total 1000 with a private size of 300 gives 700 public and 300 secure.
    if (record->Mode() == 8) {
      info->dwPublicSize = secure.total - secure.privateSize;
      info->dwSecureSize = secure.privateSize;
    }
    uint16_t pages = 0;
    if (DevGetProtectHiddenAreaSize(ch, &pages)) return ZUZ_ERR_DEVICE;
    // This is a count of pages, passed on without conversion.
    info->dwProtectedHiddenSize = pages;
    AreaParameters hidden;
    // The result is ignored on purpose of the zeroed fields: a failed read leaves privateSize 0
    // and so reports no password.
    readAreaParametersExt(ch, 255, 0, &hidden);
    uint32_t normal = 0;
    // Here a failure counts as no hidden area, unlike the queries above, which end the call.
    if (ch->MCU_GetNormalHiddenSize(&normal)) normal = 0;
    info->dwNormalHiddenSize = normal;
    if (normal) {
      info->bIsExistedPasswordNormalHidden = hidden.privateSize != 0;
      if (hidden.privateSize) {
        info->dwNOA_NormalHiddenArea = hidden.failed;
        info->bIsLoginNormalHiddenArea = hidden.open;
        uint32_t most = 0;
        if (DevGetPrivateAreaMaxNOA(ch, &most)) return ZUZ_ERR_DEVICE;
        info->dwMaxNOA_NormalHiddenArea = most;
      }
    }
  }
  TDevStrInfo s;
  if (DevGetStrFromInfoPage(ch, &s)) return ZUZ_ERR_DEVICE_STRINGS;
  std::memcpy(info->a_byVID, s.vid, 4);
  std::memcpy(info->a_byPID, s.pid, 4);
  // The copies carry no terminators; whatever follows a shorter text in its field is still zero
  // from the memset.
  std::memcpy(info->a_bySerialNumber, s.serial, std::strlen(s.serial));
  std::memcpy(info->a_byVendorName, s.vendor, 24);
  std::memcpy(info->a_byProductName, s.product, 24);
  std::memcpy(info->a_byInfoText8, s.text8, 8);
  std::memcpy(info->a_byProductInfo, s.text16, 16);
  std::memcpy(info->a_byInfoText4, s.text4, 4);
  std::memcpy(info->a_byFirmwareVersion, s.firmware, 8);
  return 0;
}

int ZUZ_GetFlashUnitSectors(uint8_t token, uint8_t* sectors) {
  macos::AutoreleasePool pool;
  ChannelRef channel = channelFor(token);
  if (!channel) return ZUZ_ERR_NO_DEVICE;
  if (int r = CheckActiveFunc(channel.get(), token, false)) return r;
  if (!sectors) return ZUZ_ERR_BAD_ARGUMENT;
  uint8_t page[528];
  if (readRdPage(channel.get(), page)) return ZUZ_ERR_DEVICE;
  *sectors = page[75];
  return 0;
}

// Each buffer needs at least four bytes. These identifiers sit at offsets 204 to 207 of the page,
// apart from the pair at 8 to 11 that DevGetStrFromInfoPage reads, and are likewise stored low
// byte first.
int ZUZ_Get_HIDVID_HIDPID(uint8_t token, char* vid, uint32_t vidLength, char* pid, uint32_t pidLength) {
  macos::AutoreleasePool pool;
  ChannelRef channel = channelFor(token);
  if (!channel) return ZUZ_ERR_NO_DEVICE;
  if (int r = CheckActiveFunc(channel.get(), token, false)) return r;
  if (!recordFor(token)) return ZUZ_ERR_NO_DEVICE;
  if (!vid || !pid || vidLength <= 3 || pidLength <= 3) return ZUZ_ERR_BAD_ARGUMENT;
  uint8_t page[528] = {};
  if (channel->MCU_ReadPage("INFO", page, sizeof page) || std::memcmp(page + 196, "MoRaVk", 6) != 0)
    return ZUZ_ERR_DEVICE;
  // Four characters, then zeros up to the given length (a terminator only when there is room).
  char text[5];
  std::memset(vid, 0, vidLength);
  std::memset(pid, 0, pidLength);
  std::snprintf(text, sizeof text, "%02X%02X", page[205], page[204]);
  std::memcpy(vid, text, 4);
  std::snprintf(text, sizeof text, "%02X%02X", page[207], page[206]);
  std::memcpy(pid, text, 4);
  return 0;
}

// Returns its own step numbers 1 to 4 rather than ZUZ_ERR codes, and needs neither a token nor an
// initialised interface.
int ZUZ_GetSDkInfo(SDKInfo* info, int check, uint32_t accessValue) {
  macos::AutoreleasePool pool;
  if (!info) return 1;
  if (accessValue == 0) return 2;
  // Cleared before the access value is tested, so a refused caller finds version 0.
  info->version = 0;
  const auto& values = mvk::config().sdkAccessValues;
  // Eight configured bytes form two values, low byte first: 01 02 03 04 would give 0x04030201.
  // Matching either one is enough.
  uint32_t first = 0, second = 0;
  for (int i = 0; i < 4; ++i) {
    first |= uint32_t(values[size_t(i)]) << (8 * i);
    second |= uint32_t(values[size_t(4 + i)]) << (8 * i);
  }
  if (accessValue != first && accessValue != second) return 3;
  size_t rows = sizeof kSDKInfoLists / sizeof kSDKInfoLists[0];
  if (rows < 2) return 4;
  // With two rows this is index 0, the last entry before the zeros.
  const uint32_t* last = kSDKInfoLists[rows - 2];
  info->version = last[0];
  info->buildDate = last[1];
  info->value1 = last[2];
  info->value2 = last[3];
  info->value3 = last[4];
  if (!check) return 0;
  // A separate copy, because DLL_GetDefInfo overwrites what it is given and the caller's values
  // must stay as reported.
  uint32_t record[3] = {last[2], last[3], last[4]};
  return DLL_GetDefInfo(record, check);
}

// This and the next two take no token, contact no device and answer 0 in any state, even before
// ZUZ_InitAPI.
int ZUZ_isHID(void) {
  macos::AutoreleasePool pool;
  return 0;
}
int ZUZ_isReady_HIDmode(void) {
  macos::AutoreleasePool pool;
  return 0;
}
int ZUZ_SetDevice_MediaChanged(void) {
  macos::AutoreleasePool pool;
  return 0;
}

// The record must be exactly 128 bytes and the key exactly 32. The output has no length argument,
// so the caller must provide at least the four bytes that are cleared before loading.
int ZUZ_SetExternalPVC0(uint8_t token, const unsigned char* record, uint32_t recordLength, const unsigned char* key,
                        uint32_t keyLength, unsigned char* pvc0Out) {
  macos::AutoreleasePool pool;
  ChannelRef channel = channelFor(token);
  if (!channel) return ZUZ_ERR_NO_DEVICE;
  if (int r = CheckActiveFunc(channel.get(), token, false)) return r;
  if (!record || !key || !pvc0Out || recordLength != 128 || keyLength != 32) return ZUZ_ERR_BAD_ARGUMENT;
  std::memset(pvc0Out, 0, 4);
  return zuzmac::loadSecureMark_PVC_0_fromBuffer(record, recordLength, pvc0Out, key) ? ZUZ_ERR_MARK_REFUSED : 0;
}

}  // extern "C"
