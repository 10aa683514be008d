// Device records of the Mac build that the shared record header does not carry, the formatter's
// boot-sector records, and the byte-order converters of every record the drive exchanges and of the
// boot sectors. H2L turns a host record into the little-endian form, L2H the other way; on a
// little-endian host both are plain field copies. Each returns 1 for a null record, else 0; the input
// and output may be the same record.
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

// Boot-sector fields both boot-sector layouts begin with (bytes 0-35).
struct TBootSectorCommon {
  uint8_t abJump[3];
  char acOemName[8];
  uint16_t wBytesPerSector;
  uint8_t bSectorsPerCluster;
  uint16_t wReservedSectors;
  uint8_t bFatCount;
  uint16_t wRootEntries;
  uint16_t wTotalSectors16;
  uint8_t bMedia;
  uint16_t wFatSize16;
  uint16_t wSectorsPerTrack;
  uint16_t wHeads;
  uint32_t dwHiddenSectors;
  uint32_t dwTotalSectors32;
};

// Boot-sector layout 0 (FAT12 and FAT16), up to the file-system type; the boot code follows.
struct TBootSector16 {
  TBootSectorCommon common;
  uint8_t bDriveNumber;
  uint8_t bReserved37;
  uint8_t bBootSignature;
  uint32_t dwVolumeId;
  char acLabel[11];
  char acFileSystemType[8];
};

// Boot-sector layout 1 (FAT32), up to the file-system type; the boot code follows.
struct TBootSector32 {
  TBootSectorCommon common;
  uint32_t dwFatSize32;
  uint16_t wExtFlags;
  uint16_t wFsVersion;
  uint32_t dwRootCluster;
  uint16_t wFsInfoSector;
  uint16_t wBackupBootSector;
  uint8_t abReserved52[12];
  uint8_t bDriveNumber;
  uint8_t bReserved65;
  uint8_t bBootSignature;
  uint32_t dwVolumeId;
  char acLabel[11];
  char acFileSystemType[8];
};
#pragma pack(pop)

static_assert(sizeof(TPrivateArea) == 16 && offsetof(TPrivateArea, dwFailCount) == 12);
static_assert(sizeof(TPrivateAreaExt) == 36);
static_assert(offsetof(TPrivateAreaExt, bTempWriteProtect) == 24 && offsetof(TPrivateAreaExt, bAutoLogout) == 32);
static_assert(sizeof(TServiceDescriptorHidden) == 20);
static_assert(offsetof(TServiceDescriptorHidden, wProtectedPages) == 6 &&
              offsetof(TServiceDescriptorHidden, abNormalHiddenSectors) == 16);
static_assert(sizeof(TIccInfo) == 10);
static_assert(sizeof(TBootSectorCommon) == 36 && offsetof(TBootSectorCommon, wTotalSectors16) == 19 &&
              offsetof(TBootSectorCommon, wFatSize16) == 22 && offsetof(TBootSectorCommon, dwHiddenSectors) == 28);
static_assert(sizeof(TBootSector16) == 62 && offsetof(TBootSector16, acLabel) == 43 &&
              offsetof(TBootSector16, acFileSystemType) == 54);
static_assert(sizeof(TBootSector32) == 90 && offsetof(TBootSector32, wBackupBootSector) == 50 &&
              offsetof(TBootSector32, acLabel) == 71 && offsetof(TBootSector32, acFileSystemType) == 82);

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
// Layout 0 takes TBootSector16 records, layout 1 TBootSector32; another layout gives 240.
int BootSector_H2L(const void* host, void* disk, int layout);
int BootSector_L2H(const void* disk, void* host, int layout);

}  // namespace zuzmac
