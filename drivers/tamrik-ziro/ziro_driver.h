// The ZIRO driver's record and the functions its slots share.
#pragma once

#include "core/device.h"
#include "sdk/linux/zuz/zuz_api.h"

#include <cstdint>

namespace ziro {

constexpr uint32_t kCodeSize = 7;
constexpr uint32_t kDigestSize = 16;
constexpr uint32_t kPageSize = 512;
constexpr const wchar_t *kProductName = L"Quelm Tamrik 4411 ZIRO";
constexpr const char *kHint = "Encrypted";

// What Load returns: the slots first, then the driver's state.
struct Record {
  DeviceVTable slots;
  uint8_t token;
  uint8_t infoToken;
  ZUZDeviceInfo info;
  uint8_t readCode[kCodeSize];
  uint8_t writeCode[kCodeSize];
  uint8_t workCode[kCodeSize];
  wchar_t hardwareName[32];
  HiddenArea cookieArea;
  HiddenArea streamArea;
  uint8_t sessionKey[16];
  // The pages refused the factory code for reading and have not been read with it since: while
  // the read code is the factory code it is not presented to them again.
  bool factoryCodeRefused;
};

Record *recordOf(DeviceSession *session);

// Reads the drive's information again; 1 on success, 0 (logged) on failure.
int qk4410UpdateInfo(Record *record);

// Slots 0 and 1: opens hidden-area access (and prepares the pages of a new drive); closes the
// drive and frees the record.
DeviceError deviceInitialize(DeviceSession *session, uint32_t timeoutMs);
DeviceError deviceFinalize(DeviceSession *session, uint32_t timeoutMs);

// The slots of the device, public and protected areas, and those of the hidden areas.
void fillSlots(DeviceVTable &slots);
void fillHiddenAreaSlots(DeviceVTable &slots);
void fillHiddenAreas(Record *record, DeviceSession *session);
DeviceError hiddenAreasInitialize(Record *record);

// The page code of the drive's serial number, seeded with a 16-byte hash when one is given.
void protectedAreaHash(const ZUZDeviceInfo &info, uint8_t code[kCodeSize], const uint8_t *seed);
// Re-keys the pages for a password change (which: 0 the read, else the write password).
void protectedHiddenAreaChangeCode(DeviceSession *session, const uint8_t *oldHash, uint32_t oldLength,
                                   const uint8_t *newHash, uint32_t newLength, int which);

}  // namespace ziro
