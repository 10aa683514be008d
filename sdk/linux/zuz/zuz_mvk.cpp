// The ZUZ_ function interface over the Linux SDK: tokens of the driver's scheme mapped to drive
// identifiers, the driver's record layouts filled from the SDK's, and the SDK's statuses mapped to
// the codes the driver expects.
#include "sdk/linux/zuz/zuz_api.h"

#include "sdk/common/api/zuz_record.h"
#include "sdk/common/include/mvk_api.h"
#include "sdk/common/mvk_clock.h"
#include "sdk/linux/zuz/zuz_claim.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// Callers share these records byte for byte, so any change to a field that moves an offset must
// fail to build. The layout has no padding: dwPublicSize sits at 233, which is no multiple of
// four. In the listing, entry n starts at 5 + 15 * n, so the byPublicToken of entry 1 is at byte 5
// + 15 + 12 = 32.
static_assert(sizeof(ZUZDeviceInfo) == ZUZ_DEVICE_INFO_SIZE);
static_assert(sizeof(ZUZTokenListInfos) == ZUZ_TOKEN_LIST_INFOS_SIZE);
static_assert(sizeof(ZUZTokenListEntry) == 15);
static_assert(offsetof(ZUZTokenListInfos, byCount) == 4);
static_assert(offsetof(ZUZTokenListInfos, entries) == 5);
static_assert(offsetof(ZUZTokenListEntry, byPublicToken) == 12);
static_assert(offsetof(ZUZTokenListEntry, byCDROMToken) == 13);
static_assert(offsetof(ZUZTokenListEntry, bySecureToken) == 14);
static_assert(offsetof(ZUZDeviceInfo, a_bySerialNumber) == 14);
static_assert(offsetof(ZUZDeviceInfo, a_byProductName) == 168);
static_assert(offsetof(ZUZDeviceInfo, a_byFirmwareVersion) == 224);
static_assert(offsetof(ZUZDeviceInfo, dwPublicSize) == 233);
static_assert(offsetof(ZUZDeviceInfo, dwProtectedHiddenSize) == 249);
static_assert(offsetof(ZUZDeviceInfo, iMode) == 253);
static_assert(offsetof(ZUZDeviceInfo, dwMaxNOA_PrivateArea) == 269);
static_assert(offsetof(ZUZDeviceInfo, bIsCDLocked) == 277);
static_assert(offsetof(ZUZDeviceInfo, wFWType) == 297);

// Waited by ZUZ_Login after a successful login, with the interface lock held, so calls from other
// threads wait these three seconds too.
constexpr unsigned kLoginSettleMs = 3000;
constexpr int kKeyBits = 512;
constexpr uint32_t kSessionKeySize = 16;

// The calls of this interface, and the SDK's under them, run one at a time.
std::recursive_mutex &apiLock() {
  // Built on first use, so no other static's start-up order matters. Being recursive, it lets a
  // thread that already holds it enter another call of this interface without blocking itself.
  static std::recursive_mutex lock;
  return lock;
}

// Drive identifiers of the tokens of the last listing, by token; none for tokens not handed out.
struct Tokens {
  // One slot for each value of a uint8_t, so withDrive can index it with any token a caller passes
  // and needs no range check.
  std::array<std::optional<TokenDriveIdentifier>, 256> drive{};
  void clear() { drive.fill(std::nullopt); }
};

Tokens &tokens() {
  static Tokens t;
  return t;
}

// Read and written only under apiLock.
bool g_started = false;

// Serial numbers of the drives in the order they were first listed: a drive keeps its position,
// and so its tokens, while it stays listed, and a token never passes to another drive that way.
std::vector<std::string> &positions() {
  // The index plus one is the drive's position. Listings add or replace entries but never remove
  // one, since removing would shift the later drives to other tokens; only ZUZ_CloseAPI empties
  // it.
  static std::vector<std::string> p;
  return p;
}

// The 1-based position of a drive; a new drive takes the next free one, or (all 15 taken) the place
// of a drive that this listing no longer has. 0 when there is none.
uint8_t positionOf(const std::string &serial, const std::vector<std::string> &listed) {
  // A known serial is looked for first, so that a drive still listed cannot be given a second
  // place. With A and B known and a listing of B and C, B keeps 2 and C gets 3, although A is
  // gone: its place is reused only once all are taken.
  std::vector<std::string> &p = positions();
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] == serial) return uint8_t(i + 1);
  if (p.size() < ZUZ_MAX_DRIVES) {
    p.push_back(serial);
    return uint8_t(p.size());
  }
  // The search goes by the whole current listing, so a drive that comes later in the same listing
  // does not lose its place here. The serial put in is itself listed, so the next new drive cannot
  // take this place again.
  for (size_t i = 0; i < p.size(); ++i)
    if (std::find(listed.begin(), listed.end(), p[i]) == listed.end()) {
      p[i] = serial;
      return uint8_t(i + 1);
    }
  // ZUZ_ListTokens leaves out a drive with position 0.
  return 0;
}

// Runs body with the drive identifier of a token: 75 before InitAPI, 19 for a token the last
// listing did not hand out.
template <class Body>
int withDrive(uint8_t token, Body &&body) {
  // The lock is held until body returns, so the SDK call runs under it and a new listing cannot
  // replace the identifier meanwhile. Body's result goes back as it is, and any mapping of
  // statuses is up to the caller.
  std::lock_guard hold(apiLock());
  if (!g_started) return ZUZ_ERR_NOT_INITIALISED;
  const auto &id = tokens().drive[token];
  if (!id) return ZUZ_ERR_NO_DEVICE;
  return body(*id);
}

// For the calls that take no token. Each of them checks g_started itself, since what it must
// answer differs.
template <class Body>
int locked(Body &&body) {
  std::lock_guard hold(apiLock());
  return body();
}

// The key arrays come without lengths, so this is the only check that caller and SDK mean the same
// size.
bool validBits(int bits) { return bits == kKeyBits; }

// Token of the unit with identifier id within one listed drive, 0 when the drive has none.
uint8_t roleToken(const MvkTokenListInfo &entry, TokenDriveIdentifier id, uint8_t base) {
  // A unit slot can hold MVK_NO_DRIVE as well, so without this test an absent role could match an
  // empty slot and get a token. For a drive at base 32 whose unit 1 has the identifier, the result
  // is 33.
  if (id == MVK_NO_DRIVE) return 0;
  for (uint32_t k = 0; k < entry.dwCountDriveIdentifier && k < 8; ++k)
    if (entry.a_cDriveIdentifier[k] == id) return uint8_t(base + k);
  return 0;
}

int readInfo(TokenDriveIdentifier id, ZUZDeviceInfo &info);

// Takes the first slot that holds a unit and reads the serial through it. When that fails, the
// name is made from the identifier, for example "#67" for 67. Such a name differs from the real
// serial, so the drive counts as another one once its record can be read.
std::string driveSerial(const MvkTokenListInfo &entry) {
  TokenDriveIdentifier id = MVK_NO_DRIVE;
  for (uint32_t k = 0; k < entry.dwCountDriveIdentifier && k < 8 && id == MVK_NO_DRIVE; ++k)
    id = entry.a_cDriveIdentifier[k];
  ZUZDeviceInfo info{};
  if (id != MVK_NO_DRIVE && readInfo(id, info) == 0 && info.a_bySerialNumber[0]) return info.a_bySerialNumber;
  return "#" + std::to_string(int(id));
}

// The SDK needs its own record's size set before the call. On failure info is left untouched, so
// callers hand in a zeroed one.
int readInfo(TokenDriveIdentifier id, ZUZDeviceInfo &info) {
  MvkDeviceInfo mvk{};
  mvk.dwDeviceInfoStructSize = MVK_DEVICE_INFO_SIZE;
  int status = Mvk_GetDeviceInfo(id, &mvk);
  if (status != 0) return status;
  mvk::api::toZuzDeviceInfo(mvk, info);
  return 0;
}

// The SDK reports an area that the drive's mode does not have as not supported.
int areaCode(int status) { return status == MVK_ERR_NOT_SUPPORTED ? ZUZ_ERR_AREA_NOT_OFFERED : status; }

}  // namespace

extern "C" {

// Gives the caller ZUZ_SDK_VERSION and not the number the SDK reports. A second call is refused
// before version is looked at.
int ZUZ_InitAPI(int *version) {
  return locked([&]() -> int {
    if (g_started) return ZUZ_ERR_ALREADY_INITIALISED;
    if (!version) return ZUZ_ERR_BAD_ARGUMENT;
    uint32_t sdkVersion = 0;
    int status = Mvk_InitAPI(&sdkVersion);
    // A program that started the Linux SDK itself shares it.
    if (status != 0 && status != MVK_ERR_ALREADY_INITIALISED) return status;
    *version = ZUZ_SDK_VERSION;
    // Set last, so that a failed start leaves the interface closed and can be tried again.
    g_started = true;
    return 0;
  });
}

// Returns 0 whatever the SDK's close reports; only a call without a session is refused, with a
// code of its own.
int ZUZ_CloseAPI(void) {
  return locked([&]() -> int {
    if (!g_started) return ZUZ_ERR_CLOSE_NOT_INITIALISED;
    g_started = false;
    // No token outlives the session: the next one gives positions anew.
    tokens().clear();
    positions().clear();
    // Also gives back opens that never got their close, so that other processes can claim those
    // drives.
    zuz::releaseAllClaims();
    Mvk_CloseAPI();
    return 0;
  });
}

// Every token handed out before is void from here on, even when the listing then fails: until one
// succeeds, calls with a token answer ZUZ_ERR_NO_DEVICE. A drive that stays listed gets the same
// tokens again through its position.
int ZUZ_ListTokens(ZUZTokenListInfos *list) {
  return locked([&]() -> int {
    if (!g_started) return ZUZ_ERR_NOT_INITIALISED;
    // The size field must be right before the record is cleared, since the memset writes the full
    // record into the caller's memory.
    if (!list || list->dwTokenListInfosStructSize != ZUZ_TOKEN_LIST_INFOS_SIZE) return ZUZ_ERR_BAD_ARGUMENT;
    std::memset(list, 0, sizeof *list);
    list->dwTokenListInfosStructSize = ZUZ_TOKEN_LIST_INFOS_SIZE;
    tokens().clear();

    MvkTokenListInfo entries[16] = {};
    for (auto &e : entries) e.dwTokenListInfoStructSize = MVK_TOKEN_LIST_INFO_SIZE;
    // Goes in as the room in entries and comes back as the number of drives.
    uint32_t count = 16;
    int status = Mvk_ListTokens(entries, &count, nullptr, nullptr, 0);
    // Only this status is passed on; any other failure reads as no drive present.
    if (status == MVK_ERR_NOT_INITIALISED) return status;
    if (status != 0 || count == 0) return ZUZ_ERR_NO_DEVICE;
    // A token is one byte, and 16 * 15 + 7 = 247 is the highest that the positions and unit
    // numbers can give.
    if (count > ZUZ_MAX_DRIVES) count = ZUZ_MAX_DRIVES;

    // Each drive by its serial number (by its first unit's identifier when its record is unreadable).
    std::vector<std::string> serials;
    // All serials are gathered before any position is given, because positionOf needs the whole
    // listing to tell which places are free.
    for (uint32_t i = 0; i < count; ++i) serials.push_back(driveSerial(entries[i]));
    uint32_t filled = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const MvkTokenListInfo &from = entries[i];
      uint8_t position = positionOf(serials[i], serials);
      if (position == 0) continue;
      // Counted apart from i, so that a drive left out makes no gap in the caller's list.
      ZUZTokenListEntry &to = list->entries[filled++];
      // The high four bits of a token are the position and the low four the unit: position 3 gives
      // 48 to 55. Positions start at 1, so 0 is never a token and can stand for a role the drive
      // does not have.
      uint8_t base = uint8_t(16 * position);
      uint32_t luns = from.dwCountDriveIdentifier < 8 ? from.dwCountDriveIdentifier : 8;
      to.dwLunCount = luns;
      for (uint32_t k = 0; k < luns; ++k) {
        // An empty slot still gets a token in the list, so that the index stays the unit number,
        // but no identifier is stored for it and calls with that token answer ZUZ_ERR_NO_DEVICE.
        to.a_byLunTokens[k] = uint8_t(base + k);
        if (from.a_cDriveIdentifier[k] != MVK_NO_DRIVE) tokens().drive[base + k] = from.a_cDriveIdentifier[k];
      }
      to.byPublicToken = roleToken(from, from.cPublicAreaDriveIdentifier, base);
      to.byCDROMToken = roleToken(from, from.cCDROMDriveIdentifier, base);
      to.bySecureToken = roleToken(from, from.cSecureAreaDriveIdentifier, base);
    }
    list->byCount = uint8_t(filled);
    return 0;
  });
}

// Reads the serial anew on each open, as the claim goes by serial: two units of one drive share
// one lock, and a token that has come to mean another drive moves its claim there.
int ZUZ_MacOpenDevice(uint8_t token) {
  return withDrive(token, [&](TokenDriveIdentifier id) -> int {
    ZUZDeviceInfo info{};
    if (readInfo(id, info) != 0) return ZUZ_ERR_DEVICE;
    return zuz::claimDrive(token, info.a_bySerialNumber) ? 0 : ZUZ_ERR_ACTIVATE;
  });
}

// A close without an open succeeds, as releaseClaim has nothing to give back. A token missing from
// the last listing is refused before that, and its claim then stays until ZUZ_CloseAPI.
int ZUZ_MacCloseDevice(uint8_t token) {
  return withDrive(token,
                   [&](TokenDriveIdentifier) -> int { return zuz::releaseClaim(token) ? 0 : ZUZ_ERR_DEACTIVATE; });
}

// The argument is checked before the session, so a wrong size is reported even before ZUZ_InitAPI.
// On failure the caller is left with zeros and the size.
int ZUZ_GetDeviceInfo(uint8_t token, ZUZDeviceInfo *info) {
  if (!info || info->dwDeviceInfoStructSize != ZUZ_DEVICE_INFO_SIZE) return ZUZ_ERR_BAD_ARGUMENT;
  std::memset(info, 0, sizeof *info);
  info->dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
  return withDrive(token, [&](TokenDriveIdentifier id) -> int {
    int status = readInfo(id, *info);
    // Set again so that the size holds whatever the conversion wrote there.
    info->dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
    return status;
  });
}

int ZUZ_OpenContinuousAccess(uint8_t token, int type) {
  return withDrive(token, [&](TokenDriveIdentifier id) -> int { return Mvk_OpenContinuousAccess(id, type); });
}

int ZUZ_CloseContinuousAccess(uint8_t token, int type) {
  return withDrive(token, [&](TokenDriveIdentifier id) -> int { return Mvk_CloseContinuousAccess(id, type); });
}

// The buffer's length is not passed, so the caller must have room for all count sectors.
int ZUZ_ReadHiddenArea(uint8_t token, uint32_t firstSector, uint32_t count, unsigned char *buffer) {
  return withDrive(token,
                   [&](TokenDriveIdentifier id) -> int { return Mvk_ReadHiddenArea(id, firstSector, count, buffer); });
}

int ZUZ_WriteHiddenArea(uint8_t token, uint32_t firstSector, uint32_t count, const unsigned char *buffer) {
  return withDrive(token,
                   [&](TokenDriveIdentifier id) -> int { return Mvk_WriteHiddenArea(id, firstSector, count, buffer); });
}

int ZUZ_ReadProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, unsigned char *buffer,
                          const unsigned char *password, uint32_t length) {
  return withDrive(token, [&](TokenDriveIdentifier id) -> int {
    return Mvk_ReadProtectHidden(id, firstPage, count, buffer, password, length);
  });
}

int ZUZ_WriteProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char *buffer,
                           const unsigned char *password, uint32_t length) {
  return withDrive(token, [&](TokenDriveIdentifier id) -> int {
    return Mvk_WriteProtectHidden(id, firstPage, count, buffer, password, length);
  });
}

int ZUZ_SetPWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char *password,
                             uint32_t length, int mode) {
  // Checked before the cast to one byte below, which would turn 257 into a valid 1.
  if (mode < 1 || mode > 3) return ZUZ_ERR_BAD_ARGUMENT;
  return withDrive(token, [&](TokenDriveIdentifier id) -> int {
    return Mvk_SetPWS_ProtectHidden(id, firstPage, count, password, length, uint8_t(mode));
  });
}

int ZUZ_DisablePWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count, const unsigned char *password,
                                 uint32_t length, int mode) {
  // Unlike setting a password, mode 3 is not accepted here.
  if (mode != 1 && mode != 2) return ZUZ_ERR_BAD_ARGUMENT;
  return withDrive(token, [&](TokenDriveIdentifier id) -> int {
    int status = Mvk_DisablePWS_ProtectHidden(id, firstPage, count, password, length, uint8_t(mode));
    // A wrong page password has a code of its own in this interface, apart from that of an area
    // password.
    return status == MVK_ERR_WRONG_PASSWORD ? ZUZ_ERR_WRONG_PAGE_PASSWORD : status;
  });
}

int ZUZ_ClearPWS_ProtectHidden(uint8_t token, uint32_t firstPage, uint32_t count) {
  return withDrive(token,
                   [&](TokenDriveIdentifier id) -> int { return Mvk_ClearPWS_ProtectHidden(id, firstPage, count); });
}

int ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(uint8_t token, uint32_t page, uint8_t *readAttempts,
                                                     uint8_t *writeAttempts, uint8_t *readMaximum,
                                                     uint8_t *writeMaximum) {
  return withDrive(token, [&](TokenDriveIdentifier id) -> int {
    return Mvk_Get_Current_Number_of_Attempts_ProtectHidden(id, page, readAttempts, writeAttempts, readMaximum,
                                                            writeMaximum);
  });
}

int ZUZ_LockCDROM(uint8_t token, int bits, const unsigned char *modulus, const unsigned char *publicExponent,
                  const unsigned char *privateExponent) {
  if (!validBits(bits)) return ZUZ_ERR_BAD_ARGUMENT;
  return withDrive(token, [&](TokenDriveIdentifier id) -> int {
    return Mvk_LockCDROM(id, modulus, publicExponent, privateExponent);
  });
}

int ZUZ_OpenLockedCDROMContinuousAccess(uint8_t token, int bits, const unsigned char *modulus,
                                        const unsigned char *publicExponent, const unsigned char *privateExponent,
                                        unsigned char *sessionKey, uint32_t keySize) {
  // The SDK call gets no length for sessionKey, so this is the only place where the caller's room
  // for 16 bytes is checked.
  if (!validBits(bits) || !sessionKey || keySize != kSessionKeySize) return ZUZ_ERR_BAD_ARGUMENT;
  return withDrive(token, [&](TokenDriveIdentifier id) -> int {
    return Mvk_OpenLockedCDROM(id, modulus, publicExponent, privateExponent, sessionKey);
  });
}

int ZUZ_CloseLockedCDROMContinuousAccess(uint8_t token, int mode) {
  if (mode != 0 && mode != 1) return ZUZ_ERR_BAD_ARGUMENT;
  return withDrive(token, [&](TokenDriveIdentifier id) -> int { return Mvk_CloseLockedCDROM(id); });
}

int ZUZ_WriteBlockCDROM(uint8_t token, uint32_t firstBlock, uint32_t count, const unsigned char *data,
                        const unsigned char *key, uint32_t keyLength) {
  return withDrive(token, [&](TokenDriveIdentifier id) -> int {
    // Without a key the length is forced to 0, so the caller's keyLength has no effect on an
    // unencrypted write.
    return Mvk_WriteBlockCDROM(id, firstBlock, count, data, key, key ? keyLength : 0);
  });
}

int ZUZ_SetWriteProtect(uint8_t token, uint8_t protect) {
  return withDrive(token, [&](TokenDriveIdentifier id) -> int { return Mvk_SetWriteProtect(id, protect, 0); });
}

int ZUZ_GetWriteProtect(uint8_t token, uint8_t *protect) {
  return withDrive(token, [&](TokenDriveIdentifier id) -> int { return Mvk_GetWriteProtect(id, protect); });
}

int ZUZ_GetStatus(uint8_t token, int area, uint8_t *flag, int *attempts, uint32_t *maximum) {
  if (!flag || !attempts || !maximum) return ZUZ_ERR_BAD_ARGUMENT;
  return withDrive(token, [&](TokenDriveIdentifier id) -> int {
    // The SDK counts in unsigned and the caller in int, hence the local. It starts at 0, so
    // attempts gets a defined value also when the call fails.
    uint32_t failed = 0;
    int status = Mvk_GetStatus(id, area, flag, &failed, maximum);
    *attempts = int(failed);
    // A drive that no longer answers is gone.
    if (status == MVK_ERR_DEVICE) return ZUZ_ERR_NO_DEVICE;
    return areaCode(status);
  });
}

int ZUZ_SetPassword(uint8_t token, int area, const unsigned char *digest, uint32_t length, int formatFlag,
                    const char *hint, int hintFlag) {
  if (formatFlag != 0 && formatFlag != 1) return ZUZ_ERR_BAD_ARGUMENT;
  return withDrive(token, [&](TokenDriveIdentifier id) -> int {
    return areaCode(Mvk_SetPassword(id, area, digest, length, uint8_t(formatFlag)));
  });
}

// The wait follows a successful login only; a refused password is reported at once.
int ZUZ_Login(uint8_t token, int area, const unsigned char *digest, uint32_t length, int autoLogout) {
  if (autoLogout != 0 && autoLogout != 1) return ZUZ_ERR_BAD_ARGUMENT;
  return withDrive(token, [&](TokenDriveIdentifier id) -> int {
    int status = areaCode(Mvk_Login(id, area, digest, length));
    // The drive's units settle before the next command.
    if (status == 0) mvk::sleepMs(kLoginSettleMs);
    return status;
  });
}

int ZUZ_Logout(uint8_t token, int area, int flag) {
  if (flag != 0 && flag != 1) return ZUZ_ERR_BAD_ARGUMENT;
  return withDrive(token,
                   [&](TokenDriveIdentifier id) -> int { return areaCode(Mvk_Logout(id, area, uint8_t(flag))); });
}

int ZUZ_ChangePassword(uint8_t token, int area, const unsigned char *oldDigest, uint32_t oldLength,
                       const unsigned char *newDigest, uint32_t newLength) {
  return withDrive(token, [&](TokenDriveIdentifier id) -> int {
    return areaCode(Mvk_ChangePassword(id, area, oldDigest, oldLength, newDigest, newLength));
  });
}

int ZUZ_ResetPassword(uint8_t token, int area, const unsigned char *digest, uint32_t length, const char *hint) {
  return withDrive(
      token, [&](TokenDriveIdentifier id) -> int { return areaCode(Mvk_ResetPassword(id, area, digest, length)); });
}

}  // extern "C"
