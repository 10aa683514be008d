// The API frame: global state, start-up and shut-down, version and information queries.
#include "sdk/common/api/frame.h"
#include "data/byte_order.h"

#include "sdk/common/api/inner_status.h"
#include "sdk/common/api/session_retry.h"
#include "sdk/common/api/wipe.h"
#include "sdk/common/mvk_clock.h"
#include "sdk/common/mvk_config.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

// Pins the byte layout of the public structures, holds the state shared by the API calls, and
// supplies the device lookups they are built from. Most lookups report failure by throwing an int
// status code, so exported functions run their bodies inside guarded. A call aims the function
// object at a drive first, since the later commands go to whatever target was set last.
// Mvk_InitAPI sets the initialised flag that other calls test, and Mvk_CloseAPI clears it together
// with the stored path and drive letters.
static_assert(sizeof(MvkTokenListInfo) == 19);
static_assert(offsetof(MvkTokenListInfo, dwTokenListInfoStructSize) == 0);
static_assert(offsetof(MvkTokenListInfo, a_cDriveIdentifier) == 4);
// The identifier array fills bytes 4 to 11, so this count follows with no gap.
static_assert(offsetof(MvkTokenListInfo, dwCountDriveIdentifier) == 12);
static_assert(offsetof(MvkTokenListInfo, cPublicAreaDriveIdentifier) == 16);
static_assert(offsetof(MvkTokenListInfo, cCDROMDriveIdentifier) == 17);
static_assert(offsetof(MvkTokenListInfo, cSecureAreaDriveIdentifier) == 18);

// Callers see this structure as raw bytes, so it must stay packed. Fields such as dwPublicSize at
// 219 are unaligned; default padding would move them and break these checks.
static_assert(sizeof(MvkDeviceInfo) == 268);
static_assert(offsetof(MvkDeviceInfo, dwDeviceInfoStructSize) == 0);
static_assert(offsetof(MvkDeviceInfo, a_byVID) == 4);
static_assert(offsetof(MvkDeviceInfo, a_byPID) == 9);
static_assert(offsetof(MvkDeviceInfo, a_bySerialNumber) == 14);
static_assert(offsetof(MvkDeviceInfo, a_byVendorName) == 143);
static_assert(offsetof(MvkDeviceInfo, a_byProductName) == 168);
static_assert(offsetof(MvkDeviceInfo, a_byProductInfo) == 193);
static_assert(offsetof(MvkDeviceInfo, a_byFirmwareVersion) == 210);
static_assert(offsetof(MvkDeviceInfo, dwPublicSize) == 219);
static_assert(offsetof(MvkDeviceInfo, dwCDROMSize) == 223);
static_assert(offsetof(MvkDeviceInfo, dwSecureSize) == 227);
static_assert(offsetof(MvkDeviceInfo, dwNormalHiddenSize) == 231);
static_assert(offsetof(MvkDeviceInfo, dwProtectedHiddenSize) == 235);
static_assert(offsetof(MvkDeviceInfo, iMode) == 239);
static_assert(offsetof(MvkDeviceInfo, iController_ID) == 243);
static_assert(offsetof(MvkDeviceInfo, bIsExistedPasswordPrivateArea) == 247);
static_assert(offsetof(MvkDeviceInfo, bIsLoginPrivateArea) == 248);
static_assert(offsetof(MvkDeviceInfo, dwMaxNOA_PrivateArea) == 249);
static_assert(offsetof(MvkDeviceInfo, dwNOA_PrivateArea) == 253);
static_assert(offsetof(MvkDeviceInfo, bIsCDLocked) == 257);
static_assert(offsetof(MvkDeviceInfo, bIsExistedPasswordNormalHidden) == 258);
static_assert(offsetof(MvkDeviceInfo, bIsLoginNormalHiddenArea) == 259);
static_assert(offsetof(MvkDeviceInfo, dwMaxNOA_NormalHiddenArea) == 260);
static_assert(offsetof(MvkDeviceInfo, dwNOA_NormalHiddenArea) == 264);

namespace mvk::api {

// Built on first use, so it does not depend on the start-up order of other static objects.
GlobalState& globals() {
  static GlobalState state = [] {
    GlobalState s;
    std::memset(s.driveLetters, 0, sizeof s.driveLetters);
    return s;
  }();
  return state;
}

// One object serves all callers, and its target stays set between calls. Code that uses it for a
// drive must aim it again first.
CSCSIFunction& sharedFunction() {
  static CSCSIFunction function;
  return function;
}

// Letters and count are reset together, so the count cannot refer to letters already cleared.
void clearDriveLetters() {
  std::memset(globals().driveLetters, 0, sizeof globals().driveLetters);
  globals().driveCount = 0;
}

#ifndef MVK_SDK_WINDOWS
// In this build the identifier is used directly as the target number.
void aim(CSCSIFunction& f, TokenDriveIdentifier id) { f.setTarget(static_cast<unsigned char>(id)); }
// There is no volume to lock here, so the commands simply run and their status is passed on.
int onLockedVolume(CSCSIFunction&, TokenDriveIdentifier, int, const std::function<int()>& commands) {
  return commands();
}
#endif

namespace {
#ifdef MVK_SDK_WINDOWS
// The Windows build pauses in milliseconds, on its wait thread.
void unitPause(unsigned n) { CWaitThread().pause(n); }
#else
// Here n counts microseconds, so the same argument gives a much shorter pause than on Windows.
void unitPause(unsigned n) { sleepUs(n); }
#endif
}  // namespace

// Waits for the drive to become ready after a command. It returns nothing: a drive that stays busy
// is not reported, and the caller keeps the command's own status.
void settle(CSCSIFunction& f, int identifier, int status) {
  if (f.getTargetType() != mvk::kTargetVolume) mvk::aimUnit(f, identifier);
  unsigned char sense[32] = {};
#ifdef MVK_SDK_WINDOWS
  f.WaitUnitReady(status != 0, sense, sizeof sense);
#else
  if (f.getTargetType() == 3) return;
  bool ready = false;
  // At most 11 tests, with a pause after each failed one: a drive that stays busy costs 11 * 200 =
  // 2200 units of pause.
  for (int attempt = 0; attempt < 11 && !ready; ++attempt) {
    unsigned char turSense[18] = {};
    ready = f.TestUnitReady(turSense) == 0;
    if (!ready) unitPause(200);
  }
  // Sense data is fetched only after a failed command and once the drive answers; its contents are
  // dropped.
  if (ready && status != 0) f.Request_Sense(sense, sizeof sense);
#endif
}

// Both ends of the busy range are included; a status outside it that is not the success value
// passes through unchanged.
int fold(int status) {
  if (status >= mvk::kFoldsToBusyFirst && status <= mvk::kFoldsToBusyLast) return MVK_ERR_BUSY;
  if (status == mvk::kFoldsToSuccess) return 0;
  return status;
}

// Leaves f aimed at the drive, which callers rely on for their next commands. A check that cannot
// be carried out throws MVK_ERR_DEVICE; one that completes but rejects the drive throws
// MVK_ERR_NOT_SUPPORTED.
void checkedTarget(CSCSIFunction& f, TokenDriveIdentifier id) {
  aim(f, id);
  int identifier = static_cast<unsigned char>(id);
  unsigned char accepted = 0;
  if (f.checkDevice(identifier, &accepted, kIcFilter, 1, kFirmwareFilter, 1, kModeFilter, 0, nullptr, 0, nullptr,
                    nullptr, 0) != 0)
    throw int(MVK_ERR_DEVICE);
  if (!accepted) throw int(MVK_ERR_NOT_SUPPORTED);
}

DeviceLayout checkedDevice(CSCSIFunction& f, TokenDriveIdentifier id) {
  checkedTarget(f, id);
  DeviceLayout d;
  f.checkU3Device(&d.u3);
  // The flag held by f replaces the value the check stored, and the unit lookup below depends on
  // it.
  d.u3 = f.getU3Flag();
  unsigned char info[528] = {};
  f.Get_Info_Page("INFO", info);
  // Byte 172 of the information page holds the mode, which together with the U3 flag decides the
  // unit numbers.
  d.mode = info[172];
  if (CSCSIFunction::Get_LUN_for_Mode(uint32_t(d.mode), d.u3, &d.unitCount, &d.cdromLun, &d.secureLun, &d.publicLun) !=
      0)
    throw int(MVK_ERR_NOT_SUPPORTED);
  return d;
}

// Turns the API's area number into the one used in device commands. Area 1 becomes the secure
// unit's LUN, so a secureLun of 1 gives 1; a negative LUN means there is no such unit. Area 2
// becomes 255, but only after the drive reports a hidden area with a size. Any other number is a
// bad argument.
unsigned char deviceAreaFor(CSCSIFunction& f, const DeviceLayout& layout, int area) {
  if (area == 1) {
    if (layout.mode == 3 || layout.secureLun < 0) throw int(MVK_ERR_NOT_SUPPORTED);
    return static_cast<unsigned char>(layout.secureLun);
  }
  if (area != 2) throw int(MVK_ERR_BAD_ARGUMENT);
  uint32_t size = 0;
  if (f.Vendor_Read_HiddenDisk_Size_FF03(&size) != 0) throw int(MVK_ERR_DEVICE_RECORD);
  if (size == 0) throw int(MVK_ERR_NO_HIDDEN_AREA);
  return 255;
}

TPrivateArea areaParameters(CSCSIFunction& f, unsigned char deviceArea) {
  TPrivateArea record{};
  if (f.U3PRA__Get_Area_Parameters(deviceArea, &record) != 0) throw int(MVK_ERR_DEVICE_RECORD);
  return record;
}

// For callers that need no distinction between an unlisted error and an error left by another
// command.
int mappedLastError(CSCSIFunction& f, uint16_t command, std::initializer_list<ErrorMapping> table, int fallback) {
  return mappedLastError(f, command, table, fallback, fallback);
}

int mappedLastError(CSCSIFunction& f, uint16_t command, std::initializer_list<ErrorMapping> table, int otherError,
                    int otherCommand) {
  uint16_t error = 0, failed = 0;
  // The last error counts only if it belongs to the expected command; otherwise an older failure
  // could be translated as if it were this one.
  if (f.U3AUX__Get_Error_Code(&error, &failed) != 0 || failed != command) return otherCommand;
  // The first matching entry wins, so a duplicate error code later in the table has no effect.
  for (const ErrorMapping& m : table)
    if (m.error == error) return m.status;
  return otherError;
}

namespace {

TDeviceConfiguration readConfiguration(CSCSIFunction& f, int retries, const std::function<void()>& beforeRetry) {
  constexpr uint32_t kBusy = 31;
  TDeviceConfiguration table{};
  uint32_t status = f.U3CFG__Get_Device_Configuration(&table);
  // The first read is not a retry: with retries at 10, a busy drive is read up to 11 times.
  for (int retry = 0; status == kBusy && retry < retries; ++retry) {
    beforeRetry();
    status = f.U3CFG__Get_Device_Configuration(&table);
  }
  // Busy gets its own code only when retries were allowed. With retries at 0, status 31 falls
  // through to MVK_ERR_DEVICE_RECORD.
  if (status == kBusy && retries > 0) throw int(MVK_ERR_BUSY);
  if (status != 0) throw int(MVK_ERR_DEVICE_RECORD);
  return table;
}

}  // namespace

TDeviceConfiguration deviceConfiguration(CSCSIFunction& f, bool busyRetry) {
  // Without busyRetry the table is read once and the callback is not used.
  return readConfiguration(f, busyRetry ? 10 : 0, [&] {
    unitPause(100);
    unsigned char sense[18] = {};
    f.TestUnitReady(sense);
  });
}

// Also allows 10 retries, but the caller decides what happens between them.
TDeviceConfiguration deviceConfiguration(CSCSIFunction& f, const std::function<void()>& beforeRetry) {
  return readConfiguration(f, 10, beforeRetry);
}

// The result refers into the table passed in, so that table must outlive it; do not keep the
// reference from a temporary.
const TMediaConfiguration& unitEntry(const TDeviceConfiguration& table, int unit) {
  // The number comes from the device; the table has room for 8 entries.
  if (unit < 0 || unit >= kMvkMaxDomains || unit >= table.ucCount) throw int(MVK_ERR_NOT_SUPPORTED);
  return table.media[unit];
}

const TMediaConfiguration& lastCdromEntry(const TDeviceConfiguration& table) {
  const TMediaConfiguration* last = nullptr;
  // The count comes from the drive and is capped so that the loop stays inside the table.
  for (int i = 0; i < std::min<int>(table.ucCount, kMvkMaxDomains); ++i)
    if (table.media[i].ucType == kCdromDomain) last = &table.media[i];
  // Only the last CD-ROM entry is judged: with such entries at 0 and 2, a zero size at 2 throws
  // even if entry 0 has a size. The returned reference needs the table alive.
  if (!last || last->dwSize == 0) throw int(MVK_ERR_NOT_SUPPORTED);
  return *last;
}

CdDomain cdromDomain(CSCSIFunction& f) {
  TDeviceConfiguration table = deviceConfiguration(f, false);
  const TMediaConfiguration& cd = lastCdromEntry(table);
  // Number and size come from the CD-ROM entry, but the flags come from the entry at index
  // ucNumber, with its range checked by unitEntry.
  return {cd.ucNumber, cd.dwSize, unitEntry(table, cd.ucNumber).wFlags};
}

int freshVolume(CSCSIFunction& f, uint32_t sectors, int lun) {
  return f.buildFAT(0, sectors, lun, 0x0F, "", 1) != 0 ? MVK_ERR_FORMAT : 0;
}

// The pulse is sent only after the new volume was written; a failed format returns before it.
int formatUnit(CSCSIFunction& f, uint32_t sectors, unsigned char unit) {
  if (int status = freshVolume(f, sectors, unit)) return status;
  f.U3AUX__Ready_Not_Ready_Pulse(unit, pulseFlag(f));
  return 0;
}

uint8_t temporaryProtection(CSCSIFunction& f, int unit) {
  unsigned char block[32] = {};
  if (f.U3PRA__Get_Area_Parameters_Buffer(uint8_t(unit), 0, block, sizeof block) != 0) throw int(MVK_ERR_DEVICE);
  // Byte 24 of the area parameters is the temporary protection state; refuseWriteProtected treats
  // 1 as protected.
  return block[24];
}

void refuseWriteProtected(CSCSIFunction& f, const TMediaConfiguration& entry, int unit) {
  // Bit 0 of the flags decides whether the drive is asked at all: 0x0005 leads to a read, 0x0004
  // passes without one.
  if ((entry.wFlags & 0x0001) && temporaryProtection(f, unit) == 1) throw int(MVK_ERR_WRITE_PROTECTED);
}

int targetUnit(CSCSIFunction& f) {
  int unit = 0;
  if (f.getFlagDiskOfDevice(&unit) != 0) throw int(MVK_ERR_DEVICE);
  return unit;
}

namespace {

// Text only, listed in this order by informationText; nothing is called through it, so a new name
// must be added by hand.
const char* const kFunctionList[] = {
    "GetDllInfo",
    "Mvk_isHID",
    "Mvk_isReady_HIDmode",
    "Mvk_InitAPI",
    "Mvk_CloseAPI",
    "Mvk_ListTokens",
    "Mvk_GetDeviceInfo",
    "Mvk_ReadHiddenArea",
    "Mvk_WriteHiddenArea",
    "Mvk_Make_CDKey",
    "Mvk_LockCDROM",
    "Mvk_UnlockCDROM",
    "Mvk_OpenLockedCDROM",
    "Mvk_CloseLockedCDROM",
    "Mvk_WriteBlockCDROM",
    "Mvk_ReadBlockCDROM",
    "Mvk_SetDevice_MediaChanged",
    "Mvk_SetPassword",
    "Mvk_Login",
    "Mvk_Logout",
    "Mvk_ChangePassword",
    "Mvk_DisablePassword",
    "Mvk_ResetPassword",
    "Mvk_ResizeCDPartition",
    "Mvk_OpenContinuousAccess",
    "Mvk_CloseContinuousAccess",
    "Mvk_GetStatus",
    "Mvk_SetWriteProtect",
    "Mvk_GetWriteProtect",
    "Mvk_SetPWS_ProtectHidden",
    "Mvk_DisablePWS_ProtectHidden",
    "Mvk_ClearPWS_ProtectHidden",
    "Mvk_ReadProtectHidden",
    "Mvk_WriteProtectHidden",
    "Mvk_Get_Current_Number_of_Attempts_ProtectHidden",
};

std::string informationText() {
#ifdef MVK_SDK_WINDOWS
  std::string text =
      "For : quelm_ZOR63\r\n"
      "Version : 20110118\r\n"
      "Version : Standard ver 1.14 , 2009.09.16\r\n"
      "Chip : 6394\r\n"
      "F/W : FF03\r\n"
      "Mode : 7,21,28\r\n"
      "AES : Enable\r\n"
      "Function List:\r\n";
#else
  std::string text =
      "For : AE6394_SDK\r\n"
      "Version : 20090811\r\n"
      "Version : Standard ver 1.11 , 2009.08.10\r\n"
      "Chip : 6394\r\n"
      "F/W : FF03\r\n"
      "Mode : 7,21,28,30,31\r\n"
      "AES : Enable\r\n"
      "Function List:\r\n";
#endif
  // A name becomes a tab, the name and a line end, as in "\tGetDllInfo\r\n".
  for (const char* name : kFunctionList) {
    text += '\t';
    text += name;
    text += "\r\n";
  }
  return text;
}

void copyTargetPath() {
  // The length is that of the destination, so devicePath must be at least as large as hidPath.
  std::memcpy(globals().hidPath, sharedFunction().target().devicePath, sizeof globals().hidPath);
}

}  // namespace
}  // namespace mvk::api

using namespace mvk::api;

// The buffer is input as well as output: its first bytes select the reply. No length is passed, so
// the caller must provide readable bytes for the comparison and room for the whole text when
// sending the code, or for 4 bytes otherwise.
extern "C" int GetDllInfo(void* buffer) {
  return guarded([&] {
    if (!buffer) return int(MVK_ERR_BAD_ARGUMENT);
    const auto& code = mvk::config().dllInfoCode;
    if (std::memcmp(buffer, code.data(), code.size()) == 0) {
      std::string text = informationText();
      // The extra byte copies the terminating zero.
      std::memcpy(buffer, text.c_str(), text.size() + 1);
    } else {
      storeLE32(static_cast<uint8_t*>(buffer), kVersion);
    }
    return 0;
  });
}

extern "C" int Mvk_isHID(void) {
  return guarded([] {
    // This query answers 1 here, not MVK_ERR_NOT_INITIALISED.
    if (!globals().initialised) return 1;
    copyTargetPath();
    return 0;
  });
}

// Depends only on the initialised flag; no command is sent to the drive.
extern "C" int Mvk_isReady_HIDmode(void) {
  return guarded([] {
    if (!globals().initialised) return 1;
    copyTargetPath();
    return 0;
  });
}

extern "C" int Mvk_InitAPI(uint32_t* version) {
  return guarded([&] {
    GlobalState& g = globals();
    // Tested before the argument, so a second call reports this code even with a null version and
    // leaves the state as it was.
    if (g.initialised) return int(MVK_ERR_ALREADY_INITIALISED);
    if (!version) return int(MVK_ERR_BAD_ARGUMENT);
    std::memset(g.hidPath, 0, sizeof g.hidPath);
    *version = kVersion;
    clearDriveLetters();
    // Set last, after the path and letters have been cleared.
    g.initialised = 1;
    return 0;
  });
}

// Calling it without a prior Mvk_InitAPI has its own status; after success the API can be
// initialised again.
extern "C" int Mvk_CloseAPI(void) {
  return guarded([] {
    GlobalState& g = globals();
    if (!g.initialised) return int(MVK_ERR_CLOSE_NOT_INITIALISED);
    std::memset(g.hidPath, 0, sizeof g.hidPath);
    clearDriveLetters();
    g.initialised = 0;
    return 0;
  });
}

extern "C" int Mvk_TestSecureSession(TokenDriveIdentifier id, int mode) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    if (mode != 2) return int(MVK_ERR_BAD_ARGUMENT);
    // A separate object, so the target of the shared one stays as it was.
    CSCSIFunction f;
    aim(f, id);
    unsigned char key[16] = {};
    mvk::WipeOnExit wipeKey(key);
    int length = 0;
    // Type 4 makes the test cover the start of secure access as well as the key exchange. The key
    // is discarded; only the status matters.
    uint32_t status = mvk::withSessionRetries([&] { return f.OpenSecureSession(key, &length, 4, 0); });
    // Sent after a failure too, so that a partly completed exchange is ended; its own result does
    // not change the status returned.
    f.U3SS__Terminate_Secure_Session();
    return int(status);
  });
}
