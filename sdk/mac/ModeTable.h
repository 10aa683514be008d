// The SDK's mode tables: per device mode the LUN count and which LUN is CD-ROM, secure and public.
#pragma once

#include <cstdint>

namespace zuzmac {

constexpr uint8_t kNoLun = 255;

struct TModeDef {
  uint8_t mode;
  uint8_t lunCount;
  uint8_t cdromLun;
  uint8_t secureLun;
  uint8_t publicLun;
};

struct TModeInfo {
  uint8_t u3p;
  uint8_t mode;
  uint8_t lunCount;
  uint8_t cdromLun;
  uint8_t secureLun;
  uint8_t publicLun;
};

extern const TModeDef gModeDef[];     // drives without the U3P flag; ends with mode 0
extern const TModeDef gModeDefU3P[];  // drives with it

// 1 null output, 2 mode 0, 16 mode not in the table, else 0 with the record filled.
int GetInfoFromModeDefion(uint8_t mode, bool u3p, TModeInfo* info);

}  // namespace zuzmac
