// Slots of the device, the public (CD) area and the protected area.
#include "ziro_config.h"
#include "ziro_driver.h"

#include "data/md5.h"
#include "data/utf8.h"
#include "logging/logging.h"

#include <openssl/crypto.h>
#include <algorithm>
#include <cstring>

#ifdef ZIRO_MAC_LAYER
// The Mac layer reaches the CD-ROM unit through a channel of its own, opened on request with the
// token of that unit and closed with any token of the drive.
extern "C" int ZUZ_MacInitCD(uint8_t token);
extern "C" int ZUZ_MacDoneCD(uint8_t token);
#endif

namespace ziro {
namespace {

#ifdef ZIRO_MAC_LAYER
constexpr int kNotCdUnit = 279;
constexpr int kUnits = 8;

// Opens the drive's CD-ROM channel on whichever of its units is the CD-ROM unit.
int openCdChannel(uint8_t token) {
  int status = kNotCdUnit;
  // The unit number replaces the low four bits of the token, so token 0x53 tries 0x50 up to 0x57.
  // The loop ends at success and also at any error other than kNotCdUnit, which is returned only
  // when all eight units answer with it.
  for (int unit = 0; unit < kUnits && status == kNotCdUnit; ++unit)
    status = ZUZ_MacInitCD(uint8_t((token & 0xF0) | unit));
  return status;
}
#endif

constexpr uint32_t kBlockSize = 2048;
constexpr uint32_t kRunBlocks = 32;
// Three parts of 64 bytes each, found by publicAreaOpen at offsets 0, 64 and 128.
constexpr uint32_t kKeyTripleSize = 192;
constexpr size_t kHashUnits = 512;

int hasCapability(DeviceSession *, DeviceCapability capability) {
  return capability == DC_WRITE_PROTECTION || capability == DC_PUBLIC_AREA;
}

const wchar_t *productName(DeviceSession *) { return kProductName; }

const wchar_t *hardwareName(DeviceSession *session) { return recordOf(session)->hardwareName; }

DeviceError present(DeviceSession *session) {
  uint8_t flag = 0;
  int attempts = 0;
  uint32_t maximum = 0;
  int status = ZUZ_GetStatus(recordOf(session)->token, ZUZ_AREA_PRIVATE, &flag, &attempts, &maximum);
  if (status == 0) return DE_OK;
  LOG_INFO("Failed to list devices: %d", status);
  return DE_NOT_FOUND;
}

DeviceStatus virtualStatus(DeviceSession *) { return 0; }

// Starts the access that publicAreaWrite works under. A caller's key is one block holding modulus,
// public exponent and private exponent in that order. The record's sessionKey is passed here and
// again with each write, so writes depend on what this call leaves in it until publicAreaClose
// wipes it.
DeviceError publicAreaOpen(DeviceSession *session, const uint8_t *key, uint32_t keyLength) {
  // No key (length 0) stands for the driver's own triple.
  if (key ? keyLength != kKeyTripleSize : keyLength != 0) return DE_INVALID_ARGUMENT;
  Record *record = recordOf(session);
  const Config &c = config();
  const uint8_t *modulus = key ? key : c.cdModulus.data();
  const uint8_t *publicExponent = key ? key + 64 : c.cdPublicExponent.data();
  const uint8_t *privateExponent = key ? key + 128 : c.cdPrivateExponent.data();
#ifdef ZIRO_MAC_LAYER
  // The CD-ROM channel stays open until the access ends.
  if (int status = openCdChannel(record->token)) {
    LOG_INFO("Failed to unlock the public area: %d", status);
    return DE_ERROR;
  }
#endif
  int status = ZUZ_OpenLockedCDROMContinuousAccess(record->token, 512, modulus, publicExponent, privateExponent,
                                                   record->sessionKey, sizeof record->sessionKey);
  if (status == 0) return DE_OK;
#ifdef ZIRO_MAC_LAYER
  // Without this the channel opened above would stay open although the access never started.
  ZUZ_MacDoneCD(record->token);
#endif
  LOG_INFO("Failed to unlock the public area: %d", status);
  return DE_ERROR;
}

// Goes through all its steps even when one fails, so the session key is wiped in any case. The
// first nonzero status decides the result: an error of the Mac channel counts only when the access
// itself ended well.
DeviceError publicAreaClose(DeviceSession *session) {
  Record *record = recordOf(session);
  int status = ZUZ_CloseLockedCDROMContinuousAccess(record->token, 1);
  OPENSSL_cleanse(record->sessionKey, sizeof record->sessionKey);
#ifdef ZIRO_MAC_LAYER
  if (int done = ZUZ_MacDoneCD(record->token); done && status == 0) status = done;
#endif
  if (status == 0) return DE_OK;
  LOG_INFO("Failed to close locked device");
  return DE_ERROR;
}

DeviceError publicAreaWrite(DeviceSession *session, uint32_t firstBlock, const void *data, uint32_t blockCount) {
  Record *record = recordOf(session);
  auto *bytes = static_cast<const unsigned char *>(data);
  // For 70 blocks the runs are 32, 32 and 6. A count of 0 makes no call and returns DE_OK. When a
  // run fails, the runs before it have already been written and the caller is not told how many.
  while (blockCount > 0) {
    uint32_t run = std::min(blockCount, kRunBlocks);
    int status =
        ZUZ_WriteBlockCDROM(record->token, firstBlock, run, bytes, record->sessionKey, sizeof record->sessionKey);
    if (status != 0) {
      LOG_INFO("Failed to write to public area: %d", status);
      return DE_ERROR;
    }
    bytes += size_t(run) * kBlockSize;
    firstBlock += run;
    blockCount -= run;
  }
  return DE_OK;
}

// The recorded size counts quarters of a block: 4000 there gives 1000 blocks of 2048 bytes, and a
// remainder is dropped.
uint32_t publicAreaBlockCount(DeviceSession *session) { return recordOf(session)->info.dwCDROMSize / 4; }

uint32_t publicAreaBlockSize(DeviceSession *) { return kBlockSize; }

// The digest is MD5 over the UTF-16 units of the password, low byte first and without the
// terminator. login and changePassword expect a digest of this length, not the password.
DeviceError passwordHash(DeviceSession *, const wchar_t *password, uint8_t *hash, uint32_t *hashLength) {
  uint32_t given = *hashLength;
  *hashLength = kDigestSize;
  // The needed length is already stored at this point, so a caller with too small a buffer can
  // read it and call again.
  if (given < kDigestSize) return DE_BUFFER_TOO_SMALL;
  uint16_t units[kHashUnits] = {};
  size_t n = wcharToUTF16(units, kHashUnits, password);
  DeviceError result = DE_ERROR;
  // n counts the terminator: "ab" gives 3, the loop splits units 0 and 1 into 61 00 62 00, and
  // md5Update gets 4 bytes. With n at 0 there is nothing to hash and DE_ERROR stays.
  if (n > 0) {
    uint8_t bytes[2 * kHashUnits];
    for (size_t i = 0; i + 1 < n; ++i) {
      bytes[2 * i] = uint8_t(units[i]);
      bytes[2 * i + 1] = uint8_t(units[i] >> 8);
    }
    MD5Context md5;
    if (md5Init(&md5) && md5Update(&md5, bytes, 2 * (n - 1)) && md5Final(hash, &md5)) result = DE_OK;
    // bytes and units both hold the readable password. OPENSSL_cleanse is used because a compiler
    // may drop a plain memset on a buffer that is not read again.
    OPENSSL_cleanse(bytes, sizeof bytes);
  }
  OPENSSL_cleanse(units, sizeof units);
  return result;
}

DeviceError login(DeviceSession *session, const uint8_t *hash, uint32_t length) {
  if (length != kDigestSize) return DE_INVALID_ARGUMENT;
  Record *record = recordOf(session);
  int status = ZUZ_Login(record->token, ZUZ_AREA_PRIVATE, hash, kDigestSize, 0);
  DeviceError result;
  if (status == 0 || status == ZUZ_ERR_ALREADY_LOGGED_IN) {
    // Only a drive with a hidden area needs codes. One code is built in workCode from the drive's
    // info and the login hash, and reading and writing both start with it.
    if (record->info.dwNormalHiddenSize != 0) {
      protectedAreaHash(record->info, record->workCode, hash);
      std::memcpy(record->readCode, record->workCode, kCodeSize);
      std::memcpy(record->writeCode, record->workCode, kCodeSize);
    }
    result = DE_OK;
  } else if (status == ZUZ_ERR_WRONG_PASSWORD || status == ZUZ_ERR_LOCKED_OUT) {
    result = DE_INVALID_PASSWORD;
  } else {
    LOG_INFO("Failed to unlock device: %d", status);
    result = DE_ERROR;
  }
  // Runs after a failed login too, because attemptsCurrent and attemptsMax answer from
  // record->info without asking the drive.
  qk4410UpdateInfo(record);
  return result;
}

DeviceError afterLogin(DeviceSession *, const uint8_t *, uint32_t) { return DE_OK; }

DeviceError logout(DeviceSession *session) {
  Record *record = recordOf(session);
  const Config &c = config();
  // A drive without a password gets the factory one once, then is logged out again.
  for (bool passwordSet = false;;) {
    int status = ZUZ_Logout(record->token, ZUZ_AREA_PRIVATE, 1);
    if (status == 0 || status == ZUZ_ERR_NOT_LOGGED_IN) return DE_OK;
    // passwordSet allows this step once: if the second logout still reports no password, the loop
    // ends in DE_ERROR instead of running on.
    if (status == ZUZ_ERR_NO_PASSWORD && !passwordSet) {
      status = ZUZ_SetPassword(record->token, ZUZ_AREA_PRIVATE, c.factoryDigest.data(), kDigestSize, 1, kHint, 1);
      passwordSet = true;
      if (status == 0) continue;
    }
    LOG_INFO("Failed to lock device: %d", status);
    return DE_ERROR;
  }
}

DeviceError setWriteProtection(DeviceSession *session, int on) {
  return ZUZ_SetWriteProtect(recordOf(session)->infoToken, uint8_t(on ? 1 : 0)) == 0 ? DE_OK : DE_ERROR;
}

// A null hash or a length of 0, on either side, stands for the factory password. Changing from
// nothing therefore replaces the factory password, and changing to nothing brings it back.
DeviceError changePassword(DeviceSession *session, const uint8_t *oldHash, uint32_t oldLength, const uint8_t *newHash,
                           uint32_t newLength) {
  if (!LOG_ASSERT_TEXT(!newLength || newLength == kDigestSize, "!newHashLength || newHashLength == MD5_SIZE"))
    return DE_INVALID_ARGUMENT;
  if (oldLength != 0 && oldLength != kDigestSize) return DE_INVALID_ARGUMENT;
  const Config &c = config();
  const uint8_t *oldDigest = oldHash && oldLength ? oldHash : c.factoryDigest.data();
  const uint8_t *newDigest = newHash && newLength ? newHash : c.factoryDigest.data();
  Record *record = recordOf(session);
  int status = ZUZ_ChangePassword(record->token, ZUZ_AREA_PRIVATE, oldDigest, kDigestSize, newDigest, kDigestSize);
  qk4410UpdateInfo(record);
  if (status == ZUZ_ERR_WRONG_PASSWORD) return DE_INVALID_PASSWORD;
  if (status != 0) {
    LOG_INFO("Failed to change password: %d", status);
    return DE_ERROR;
  }
  // The hidden area has codes of its own that must follow the password. Equal digests mean that
  // the password did not change, so the codes stay.
  if (record->info.dwNormalHiddenSize != 0 && std::memcmp(oldDigest, newDigest, kDigestSize) != 0) {
    // Where oldDigest fell back to the factory digest, the seed is null with length 0 instead, so
    // the missing old password is passed on as missing.
    const uint8_t *oldSeed = oldHash && oldLength ? oldHash : nullptr;
    protectedHiddenAreaChangeCode(session, oldSeed, oldSeed ? kDigestSize : 0, newDigest, kDigestSize, 0);
    protectedHiddenAreaChangeCode(session, oldSeed, oldSeed ? kDigestSize : 0, newDigest, kDigestSize, 1);
  }
  return DE_OK;
}

// Does the real work of a reset, which leaves reset with nothing to do and afterReset with the
// refresh of the record. The order matters: log out, restore the factory password, then reopen the
// area.
DeviceError beforeReset(DeviceSession *session) {
  Record *record = recordOf(session);
  const Config &c = config();
  ZUZ_Logout(record->token, ZUZ_AREA_PRIVATE, 1);
  int status = ZUZ_ResetPassword(record->token, ZUZ_AREA_PRIVATE, c.factoryDigest.data(), kDigestSize, kHint);
  // Write protection makes the drive refuse the reset, so it is switched off for one more try. It
  // is not switched on again here.
  if (status == ZUZ_ERR_WRITE_PROTECTED) {
    LOG_INFO("Volume is write protected; retrying...");
    ZUZ_SetWriteProtect(record->infoToken, 0);
    status = ZUZ_ResetPassword(record->token, ZUZ_AREA_PRIVATE, c.factoryDigest.data(), kDigestSize, kHint);
  }
  if (status != 0 && status != ZUZ_ERR_VOLUME_LATE) {
    LOG_INFO("Failed to reconfigure the private area: %d", status);
    return DE_ERROR;
  }
  if (ZUZ_OpenContinuousAccess(record->token, 2) == 0) return DE_OK;
  LOG_INFO("Failed to reopen the hidden area");
  return DE_ERROR;
}

DeviceError reset(DeviceSession *) { return DE_OK; }

DeviceError afterReset(DeviceSession *session) { return qk4410UpdateInfo(recordOf(session)) ? DE_OK : DE_ERROR; }

uint32_t attemptsCurrent(DeviceSession *session) { return recordOf(session)->info.dwNOA_PrivateArea; }

uint32_t attemptsMax(DeviceSession *session) { return recordOf(session)->info.dwMaxNOA_PrivateArea; }

// Finds out by changing the factory password into itself. A refusal as wrong means that another
// password is set, hence DE_OK; acceptance means that the factory one is still in force, hence
// DE_NOT_FOUND. As both digests are equal, changePassword leaves the hidden area codes alone.
DeviceError initialized(DeviceSession *session) {
  DeviceError status = changePassword(session, nullptr, 0, nullptr, 0);
  if (status == DE_INVALID_PASSWORD) return DE_OK;
  if (status == DE_OK) return DE_NOT_FOUND;
  return status;
}

int writeProtected(DeviceSession *session) {
  uint8_t flag = 0;
  return ZUZ_GetWriteProtect(recordOf(session)->infoToken, &flag) == 0 ? flag : 0;
}

DeviceError resettable(DeviceSession *) { return DE_OK; }

}  // namespace

void fillSlots(DeviceVTable &t) {
  t.DeviceInitialize = deviceInitialize;
  t.DeviceFinalize = deviceFinalize;
  t.DeviceHasCapability = hasCapability;
  t.DeviceProductName = productName;
  t.DeviceHardwareName = hardwareName;
  t.DevicePresent = present;
  t.DeviceVirtualStatus = virtualStatus;
  t.PublicAreaOpen = publicAreaOpen;
  t.PublicAreaClose = publicAreaClose;
  t.PublicAreaWrite = publicAreaWrite;
  t.PublicAreaBlockCount = publicAreaBlockCount;
  t.PublicAreaBlockSize = publicAreaBlockSize;
  t.ProtectedAreaPasswordHash = passwordHash;
  t.ProtectedAreaLogin = login;
  t.ProtectedAreaAfterLogin = afterLogin;
  t.ProtectedAreaLogout = logout;
  t.ProtectedAreaSetWriteProtection = setWriteProtection;
  t.ProtectedAreaChangePassword = changePassword;
  t.ProtectedAreaBeforeReset = beforeReset;
  t.ProtectedAreaReset = reset;
  t.ProtectedAreaAfterReset = afterReset;
  // The slot stays null instead of getting a stub, so a caller has to test it before calling.
  t.ProtectedAreaDisable = nullptr;
  t.ProtectedAreaInvalidAttemptsCurrent = attemptsCurrent;
  t.ProtectedAreaInvalidAttemptsMax = attemptsMax;
  t.ProtectedAreaInitialized = initialized;
  t.ProtectedAreaWriteProtected = writeProtected;
  t.ProtectedAreaResettable = resettable;
  fillHiddenAreaSlots(t);
}

}  // namespace ziro
