// Records that the command layer exchanges with the drive and the discovery record.
#pragma once

#include <cstddef>
#include <cstdint>

// Area parameters: four 32-bit little-endian words on the wire.
struct TPrivateArea {
  uint32_t dwAreaSize = 0;    // sectors of the whole area; 0 when it does not exist
  uint32_t dwSecureSize = 0;  // sectors of the password-protected part; non-zero when a password is set
  uint32_t dwOpen = 0;        // non-zero while the area is open
  uint32_t dwFailCount = 0;   // failed password attempts so far
};

#pragma pack(push, 1)
// One domain (logical unit) of the domain table, as the drive carries it (little-endian fields).
struct TMediaConfiguration {
  uint8_t ucType;    // 2 disk, 3 CD-ROM
  uint8_t ucNumber;  // domain number
  uint16_t wFlags;   // bit 0 write-protected, bit 3 CD-ROM locked
  uint32_t dwSize;   // sectors
};

struct TDeviceConfiguration {
  uint8_t ucCount;  // domains in use, at most 8
  TMediaConfiguration media[8];
};
#pragma pack(pop)

static_assert(sizeof(TMediaConfiguration) == 8);
static_assert(offsetof(TMediaConfiguration, wFlags) == 2 && offsetof(TMediaConfiguration, dwSize) == 4);
static_assert(sizeof(TDeviceConfiguration) == 65 && offsetof(TDeviceConfiguration, media) == 1);

constexpr int kMvkMaxDrives = 16;
constexpr int kMvkMaxDomains = 8;

// One drive found by discovery: unit slot k holds the SCSI generic number of its unit with LUN k.
struct _Mvk_DL {
  signed char units[20];  // slots 0-3 used; 255 (or 0 in the flat listing) for none
  uint32_t mode;          // information page byte 172 of the first qualifying unit
  uint8_t u3;             // 1 when that unit's page byte 397 is 11
};

// Filters of discovery and of the device check; a count of 0 disables a filter.
struct MvkDeviceFilter {
  const uint32_t* icTypes = nullptr;
  uint32_t icCount = 0;
  const uint32_t* firmwareTypes = nullptr;
  uint32_t firmwareCount = 0;
  const uint32_t* modes = nullptr;
  uint32_t modeCount = 0;
  const unsigned char* product = nullptr;  // INQUIRY product prefix (checkInquiry only)
  uint32_t productLength = 0;
  const uint16_t* vids = nullptr;
  const uint16_t* pids = nullptr;
  uint32_t vidPidCount = 0;
};
