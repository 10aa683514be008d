// The FAT formatter of the Mac build: FAT12, FAT16 or FAT32 by size, written sector by sector
// through a command channel.
#pragma once

#include "sdk/mac/VendorInterface.h"

#include <cstdint>

namespace zuzmac {

#pragma pack(push, 1)
struct BuildTableParam {
  uint8_t passThrough;  // 0
  uint8_t unused1[2];
  uint32_t requestedPerCluster;  // 3-6; 0 automatic
  uint32_t partitionTable;       // 7-10
  uint32_t active;               // 11-14
  uint32_t writeLabel;           // 15-18
  uint8_t unused2[65];
};
#pragma pack(pop)
static_assert(sizeof(BuildTableParam) == 84);

// A progress bar: value raised as the build goes.
struct ProgressIndicator {
  double value = 0;
  double maximum = 0;
};

int buildTable_Hid(VendorInterface* channel, uint8_t lun, uint32_t firstSector, uint32_t sectorCount, const char* label,
                   const BuildTableParam& param, ProgressIndicator* progress, double span);
int Def_buildTable_Hid(VendorInterface* channel, uint8_t lun, uint32_t sectorCount, const char* label);

}  // namespace zuzmac
