// The two hidden areas (the protected pages and the normal hidden area) and the page codes of the
// protected pages.
#include "ziro_config.h"
#include "ziro_driver.h"

#include "data/md5.h"
#include "logging/logging.h"

#include <openssl/crypto.h>
#include <cstring>

namespace ziro {
namespace {

// Last argument of the page-password calls: 1 touches the read password, 2 the write password, 3
// both in one call.
constexpr int kModeRead = 1;
constexpr int kModeWrite = 2;
constexpr int kModeBoth = 3;
constexpr int kHiddenAccess = 2;

// Works only after fillHiddenAreas has stored the session in the area's device field.
Record *areaRecord(HiddenArea *area) { return recordOf(area->device); }

// Pages the page-password calls cover: 0 to the protected size minus 2.
uint32_t protectedPages(const Record *record) {
  // The test for 0 keeps size - 1 from wrapping to 4294967295. A size of 2048 gives 2047 pages,
  // numbered 0 to 2046; a size of 1 gives none.
  uint32_t size = record->info.dwProtectedHiddenSize;
  return size ? size - 1 : 0;
}

// A code copied aside, wiped when it goes.
struct Code {
  uint8_t bytes[kCodeSize];
  explicit Code(const uint8_t *from) { std::memcpy(bytes, from, kCodeSize); }
  // All zeros is the neutral value for XOR: protectedHiddenAreaChangeCode relies on it for an
  // offset that changes nothing.
  Code() { std::memset(bytes, 0, kCodeSize); }
  ~Code() { OPENSSL_cleanse(bytes, kCodeSize); }
  bool equals(const uint8_t *other) const { return std::memcmp(bytes, other, kCodeSize) == 0; }
};

// Depends only on the serial number and the configured initial value, so it can be worked out
// again at any time. qk4410Load puts the same code in readCode and writeCode, which therefore hold
// it until a password change.
Code factoryCode(const Record *record) {
  Code code;
  protectedAreaHash(record->info, code.bytes, nullptr);
  return code;
}

// A page password refused: the Linux interface names it 30, the Mac build maps the drive's answer to 56.
bool wrongPageCode(int status) { return status == ZUZ_ERR_WRONG_PAGE_PASSWORD || status == ZUZ_ERR_WRONG_PASSWORD; }

// Moves the read (which 0) or write password of every page from one code to another.
DeviceError protectedHiddenAreaSetCode(DeviceSession *session, const uint8_t *oldCode, const uint8_t *newCode,
                                       int which) {
  Record *record = recordOf(session);
  // Both codes are copied first because callers may pass pointers into the record, whose code is
  // overwritten at the end.
  Code from(oldCode), to(newCode);
  int mode = which ? kModeWrite : kModeRead;
  uint32_t pages = protectedPages(record);
  // The old password is removed before the new one is set, over the whole page range and only for
  // the chosen mode.
  int status = ZUZ_DisablePWS_ProtectHidden(record->token, 0, pages, from.bytes, kCodeSize, mode);
  Code factory = factoryCode(record);
  // Pages may still carry the factory code although the record has moved on. The second try is
  // skipped when the first already used that code, since it would only be refused again.
  if (wrongPageCode(status) && !factory.equals(from.bytes))
    status = ZUZ_DisablePWS_ProtectHidden(record->token, 0, pages, factory.bytes, kCodeSize, mode);
  if (wrongPageCode(status)) return DE_INVALID_PASSWORD;
  // Pages without a password are as good as pages whose password was just removed, so the new code
  // can be set on them.
  if (status != 0 && status != ZUZ_ERR_NO_PASSWORD) {
    LOG_INFO("Failed to change protected area password: %d", status);
    return DE_ERROR;
  }
  status = ZUZ_SetPWS_ProtectHidden(record->token, 0, pages, to.bytes, kCodeSize, mode);
  if (status != 0) {
    LOG_INFO("Failed to set a new protected area password: %d", status);
    return DE_ERROR;
  }
  // The record follows only once the drive has taken the new code; every earlier return leaves the
  // old one in place.
  std::memcpy(which ? record->writeCode : record->readCode, to.bytes, kCodeSize);
  return DE_OK;
}

DeviceError readResult(int status) {
  if (status == 0) return DE_OK;
  if (status == 28) return DE_READ_ERROR;
  if (wrongPageCode(status)) return DE_INVALID_PASSWORD;
  return DE_ERROR;
}

uint32_t protectedPageCount(HiddenArea *area) { return protectedPages(areaRecord(area)); }

uint32_t protectedPageSize(HiddenArea *) { return kPageSize; }

uint32_t protectedPageLimit(HiddenArea *) { return 16; }

// Reads with the record's read code and repairs the page keys on the way. A refusal leads to one
// try with the factory code and, if that works, a re-key to the current code; pages without a
// password are given the current code and read again.
DeviceError protectedRead(HiddenArea *area, void *buffer, uint32_t firstPage, uint32_t pageCount) {
  Record *record = areaRecord(area);
  auto *bytes = static_cast<unsigned char *>(buffer);
  Code factory = factoryCode(record);
  // The drive counts every refused code against the page: a code it refused is not tried twice.
  if (record->factoryCodeRefused && factory.equals(record->readCode)) return DE_INVALID_PASSWORD;
  int status = ZUZ_ReadProtectHidden(record->token, firstPage, pageCount, bytes, record->readCode, kCodeSize);
  if (status == 0) return DE_OK;
  if (status == 28) return DE_READ_ERROR;
  if (wrongPageCode(status)) {
    // Pages still keyed with the factory code take the current one.
    if (factory.equals(record->readCode)) {
      // Later reads then return at the check above without asking the drive, until the read code
      // changes or the flag is cleared.
      record->factoryCodeRefused = true;
      return DE_INVALID_PASSWORD;
    }
    // This read already fills the caller's buffer, so the re-key below does not decide the result.
    // If it fails, the next read comes through one of the repair paths again.
    if (ZUZ_ReadProtectHidden(record->token, firstPage, pageCount, bytes, factory.bytes, kCodeSize) != 0)
      return DE_INVALID_PASSWORD;
    record->factoryCodeRefused = false;
    Code current(record->readCode);
    protectedHiddenAreaSetCode(area->device, factory.bytes, current.bytes, 0);
    return DE_OK;
  }
  if (status == ZUZ_ERR_NO_PASSWORD) {
    Code current(record->readCode);
    // Removing a password that is not there is accepted by protectedHiddenAreaSetCode, so this
    // amounts to setting the current code.
    if (protectedHiddenAreaSetCode(area->device, factory.bytes, current.bytes, 0) == DE_OK)
      return readResult(ZUZ_ReadProtectHidden(record->token, firstPage, pageCount, bytes, record->readCode, kCodeSize));
  }
  LOG_INFO("Failed to read from cookie area: %d", status);
  return DE_ERROR;
}

// Same fallback as protectedRead, but with the write code and mode, and without remembering a
// refusal: factoryCodeRefused concerns reading only.
DeviceError protectedWrite(HiddenArea *area, const void *buffer, uint32_t firstPage, uint32_t pageCount) {
  Record *record = areaRecord(area);
  auto *bytes = static_cast<const unsigned char *>(buffer);
  int status = ZUZ_WriteProtectHidden(record->token, firstPage, pageCount, bytes, record->writeCode, kCodeSize);
  if (status == 0) return DE_OK;
  if (wrongPageCode(status)) {
    Code factory = factoryCode(record);
    if (factory.equals(record->writeCode)) return DE_INVALID_PASSWORD;
    if (ZUZ_WriteProtectHidden(record->token, firstPage, pageCount, bytes, factory.bytes, kCodeSize) != 0)
      return DE_INVALID_PASSWORD;
    Code current(record->writeCode);
    protectedHiddenAreaSetCode(area->device, factory.bytes, current.bytes, 1);
    return DE_OK;
  }
  if (status == ZUZ_ERR_HIDDEN_WRITE) {
    LOG_INFO("Failed to write to cookie area");
    return DE_WRITE_ERROR;
  }
  LOG_INFO("Failed to write to cookie area: %d", status);
  return DE_ERROR;
}

// Needs no old code. The record's own codes stay as they are: if they differ from the factory
// code, the next refused read or write falls back to it and re-keys the pages.
DeviceError protectedReset(HiddenArea *area) {
  Record *record = areaRecord(area);
  uint32_t pages = protectedPages(record);
  int status = ZUZ_ClearPWS_ProtectHidden(record->token, 0, pages);
  if (status != 0) {
    LOG_INFO("Failed to clear protected hidden area password: %d", status);
    return DE_ERROR;
  }
  Code factory = factoryCode(record);
  status = ZUZ_SetPWS_ProtectHidden(record->token, 0, pages, factory.bytes, kCodeSize, kModeBoth);
  if (status != 0) {
    LOG_INFO("Failed to set protected hidden area password: %d", status);
    return DE_ERROR;
  }
  record->factoryCodeRefused = false;
  return DE_OK;
}

uint32_t streamPageCount(HiddenArea *area) {
  uint32_t size = areaRecord(area)->info.dwNormalHiddenSize;
  return size ? size - 1 : 0;
}

uint32_t streamPageSize(HiddenArea *) { return kPageSize; }

uint32_t streamPageLimit(HiddenArea *) { return 256; }

DeviceError streamRead(HiddenArea *area, void *buffer, uint32_t firstPage, uint32_t pageCount) {
  int status = ZUZ_ReadHiddenArea(areaRecord(area)->token, firstPage, pageCount, static_cast<unsigned char *>(buffer));
  if (status == 0) return DE_OK;
  LOG_INFO("Failed to read from stream area: %d", status);
  return DE_ERROR;
}

DeviceError streamWrite(HiddenArea *area, const void *buffer, uint32_t firstPage, uint32_t pageCount) {
  int status =
      ZUZ_WriteHiddenArea(areaRecord(area)->token, firstPage, pageCount, static_cast<const unsigned char *>(buffer));
  if (status == 0) return DE_OK;
  LOG_INFO("Failed to write to stream area: %d", status);
  return DE_ERROR;
}

uint32_t hiddenAreaCount(DeviceSession *session) { return recordOf(session)->info.dwNormalHiddenSize ? 2 : 1; }

// The pointers lead into the record, so they end with it in deviceFinalize. Index 1 gives null on
// a drive without a normal hidden area.
HiddenArea *hiddenAreaGet(DeviceSession *session, uint32_t index) {
  Record *record = recordOf(session);
  if (index == 0) return &record->cookieArea;
  if (index == 1 && hiddenAreaCount(session) == 2) return &record->streamArea;
  return nullptr;
}

}  // namespace

void protectedAreaHash(const ZUZDeviceInfo &info, uint8_t code[kCodeSize], const uint8_t *seed) {
  std::memcpy(code, config().pageCodeInitial.data(), kCodeSize);
  uint8_t digest[MD5_DIGEST_SIZE] = {};
  MD5Context md5;
  md5Init(&md5);
  // The length is bounded because the serial number may fill its field with no terminating zero.
  md5Update(&md5, info.a_bySerialNumber, strnlen(info.a_bySerialNumber, sizeof info.a_bySerialNumber));
  md5Final(digest, &md5);
  // Folds 16 bytes into 7: bytes 0, 7 and 14 land in code[0], bytes 1, 8 and 15 in code[1], and
  // two bytes in each of the others. The seed is folded alike, so it must have 16 bytes.
  for (int i = 0; i < 16; ++i) code[i % kCodeSize] ^= digest[i];
  if (seed)
    for (int i = 0; i < 16; ++i) code[i % kCodeSize] ^= seed[i];
  OPENSSL_cleanse(digest, sizeof digest);
}

void protectedHiddenAreaChangeCode(DeviceSession *session, const uint8_t *oldHash, uint32_t oldLength,
                                   const uint8_t *newHash, uint32_t newLength, int which) {
  DeviceStatus status = DS_ABSENT;
  if (deviceGetStatus(session, &status) != DE_OK) return;
  Record *record = recordOf(session);
  Code a;
  protectedAreaHash(record->info, a.bytes, oldHash && oldLength ? oldHash : nullptr);
  // While the device is not open, the old code is the one derived from the old hash and the offset
  // stays zero.
  Code current(a.bytes), offset;
  if (status == DS_OPEN) {
    std::memcpy(current.bytes, which ? record->writeCode : record->readCode, kCodeSize);
    // The difference between the code in use and the one the old hash gives; zero when they agree.
    for (uint32_t i = 0; i < kCodeSize; ++i) offset.bytes[i] = current.bytes[i] ^ a.bytes[i];
  }
  Code next;
  protectedAreaHash(record->info, next.bytes, newHash && newLength ? newHash : nullptr);
  // Carries that difference over to the new code. With a current byte 5A and a derived byte 0F the
  // offset is 55, so a new derived byte 30 becomes 65.
  for (uint32_t i = 0; i < kCodeSize; ++i) next.bytes[i] ^= offset.bytes[i];
  protectedHiddenAreaSetCode(session, current.bytes, next.bytes, which);
}

void fillHiddenAreas(Record *record, DeviceSession *session) {
  HiddenArea &cookies = record->cookieArea;
  cookies.isProtected = record->info.dwNormalHiddenSize != 0 ? 1 : 0;
  cookies.PageCount = protectedPageCount;
  cookies.PageSize = protectedPageSize;
  cookies.PageLimit = protectedPageLimit;
  cookies.Read = protectedRead;
  cookies.Write = protectedWrite;
  cookies.Reset = protectedReset;
  cookies.device = session;
  HiddenArea &streams = record->streamArea;
  streams.isProtected = 0;
  streams.PageCount = streamPageCount;
  streams.PageSize = streamPageSize;
  streams.PageLimit = streamPageLimit;
  streams.Read = streamRead;
  streams.Write = streamWrite;
  // The stream calls take no page code, so there is no password to clear here.
  streams.Reset = nullptr;
  streams.device = session;
}

void fillHiddenAreaSlots(DeviceVTable &t) {
  t.HiddenAreaCount = hiddenAreaCount;
  t.HiddenAreaGet = hiddenAreaGet;
}

DeviceError hiddenAreasInitialize(Record *record) {
  int status = ZUZ_OpenContinuousAccess(record->token, kHiddenAccess);
  if (status != 0) {
    LOG_INFO("Failed to open the hidden area: %d", status);
    return DE_ERROR;
  }
  // A page that refused a code since its last good read has a read password, so the drive is not
  // new. Before log-in the read code is the factory code, which such a page has refused: presenting
  // it at every start would use up the attempts that the log-in's code needs.
  uint8_t readFailures = 0, writeFailures = 0, readMaximum = 0, writeMaximum = 0;
  // Asks about page 0 without presenting a code. If the query itself fails, the trial read below
  // decides.
  if (ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(record->token, 0, &readFailures, &writeFailures, &readMaximum,
                                                       &writeMaximum) == 0 &&
      readFailures != 0) {
    record->factoryCodeRefused = factoryCode(record).equals(record->readCode);
    return DE_OK;
  }
  unsigned char page[kPageSize];
  // Only the status matters: it tells whether page 0 has a password. The data is wiped at once.
  status = ZUZ_ReadProtectHidden(record->token, 0, 1, page, record->readCode, kCodeSize);
  OPENSSL_cleanse(page, sizeof page);
  if (wrongPageCode(status)) record->factoryCodeRefused = factoryCode(record).equals(record->readCode);
  // Any other status, a refusal or a read failure included, means the drive is not set up as new.
  if (status != ZUZ_ERR_NO_PASSWORD) return DE_OK;

  // A new drive: its pages take the current code, its private area the factory password.
  const Config &c = config();
  // One code serves both modes here, as qk4410Load made writeCode a copy of readCode.
  ZUZ_SetPWS_ProtectHidden(record->token, 0, protectedPages(record), record->readCode, kCodeSize, kModeBoth);
  // Hidden access is closed around the password reset and must be open again on return, for the
  // area calls that follow.
  ZUZ_CloseContinuousAccess(record->token, kHiddenAccess);
  ZUZ_ResetPassword(record->token, ZUZ_AREA_PRIVATE, c.factoryDigest.data(), kDigestSize, kHint);
  status = ZUZ_OpenContinuousAccess(record->token, kHiddenAccess);
  if (status != 0) {
    LOG_INFO("Failed to reopen the hidden area: %d", status);
    return DE_ERROR;
  }
  return DE_OK;
}

}  // namespace ziro
