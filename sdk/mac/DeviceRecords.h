// Device records of the Mac build that the shared record header does not carry, and the byte-order
// converters of every record the device exchanges. H2L turns a host record into the drive's
// little-endian form, L2H the other way; on a little-endian host both are plain field copies. Each
// returns 1 for a null record, else 0; the input and output may be the same record.
#pragma once

#include "sdk/common/device_records.h"

#include <cstddef>
#include <cstdint>

namespace zuzmac {

#pragma pack(push, 1)
// Extended area parameters (FF A0 with a user index).
struct TPrivateAreaExt {
  uint32_t dwAreaSize;    // total sectors of the LUN
  uint32_t dwSecureSize;  // private-area sectors; 0 when no password is set
  uint32_t dwOpen;        // 1 while logged in
  uint32_t dwFailCount;   // failed attempts so far
  uint8_t abReserved16[4];
  uint8_t bReserved20;
  uint8_t abReserved21[3];
  uint8_t bTempWriteProtect;  // bit 0
  uint8_t abReserved25[6];
  uint8_t bReserved31;
  uint8_t bAutoLogout;
  uint8_t bStartTime;
  uint8_t bDeltaTime;
  uint8_t bTimeTick;
};

// Head of the reply to service query 8 (the hidden areas).
struct TServiceDescriptorHidden {
  uint8_t bService;  // repeats the service number
  uint8_t abReserved1[5];
  uint16_t wProtectedPages;  // pages of the protected hidden area
  uint8_t bMaxPageAttempts;  // maximum page-password attempts
  uint8_t abReserved9[7];
  uint8_t abNormalHiddenSectors[4];  // big-endian on the wire, read byte by byte
};

// Reply to the IC-card mount query (FF 07 03).
struct TIccInfo {
  uint8_t bMountedInterface;
  uint8_t abReserved1[9];
};
#pragma pack(pop)

static_assert(sizeof(TPrivateArea) == 16 && offsetof(TPrivateArea, dwFailCount) == 12);
static_assert(sizeof(TPrivateAreaExt) == 36);
static_assert(offsetof(TPrivateAreaExt, bTempWriteProtect) == 24 && offsetof(TPrivateAreaExt, bAutoLogout) == 32);
static_assert(sizeof(TServiceDescriptorHidden) == 20);
static_assert(offsetof(TServiceDescriptorHidden, wProtectedPages) == 6 &&
              offsetof(TServiceDescriptorHidden, abNormalHiddenSectors) == 16);
static_assert(sizeof(TIccInfo) == 10);

int TServiceDescriptorHidden_H2L(const TServiceDescriptorHidden* host, TServiceDescriptorHidden* device);
int TServiceDescriptorHidden_L2H(const TServiceDescriptorHidden* device, TServiceDescriptorHidden* host);
int TMediaConfigure_H2L(const TMediaConfiguration* host, TMediaConfiguration* device);
int TMediaConfigure_L2H(const TMediaConfiguration* device, TMediaConfiguration* host);
int TDeviceConfigure_H2L(const TDeviceConfiguration* host, TDeviceConfiguration* device);
int TDeviceConfigure_L2H(const TDeviceConfiguration* device, TDeviceConfiguration* host);
int TPrivateArea_H2L(const TPrivateArea* host, TPrivateArea* device);
int TPrivateArea_L2H(const TPrivateArea* device, TPrivateArea* host);
int TPrivateAreaExt_H2L(const TPrivateAreaExt* host, TPrivateAreaExt* device);
int TPrivateAreaExt_L2H(const TPrivateAreaExt* device, TPrivateAreaExt* host);
int TIccInfo_L2H(const TIccInfo* device, TIccInfo* host);

}  // namespace zuzmac
