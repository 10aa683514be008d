/*
 * Looks up a device mode in one of two constant tables, chosen by the U3P flag, and copies the row
 * into the caller's record. The scan stops at the mode 0 row, so new rows belong before it.
 */
#include "sdk/mac/ModeTable.h"

namespace zuzmac {

const TModeDef gModeDef[] = {
    {3, 1, kNoLun, kNoLun, 0},  {15, 1, kNoLun, kNoLun, 0}, {7, 2, kNoLun, 0, 1},  {12, 2, kNoLun, 0, 1},
    {8, 1, kNoLun, 0, kNoLun},  {26, 1, kNoLun, 0, kNoLun}, {21, 2, 0, 1, kNoLun}, {24, 2, 0, 1, kNoLun},
    {30, 1, 0, kNoLun, kNoLun}, {31, 3, 0, 1, 2},           {0, 0, 0, 0, 0},
};

// A mode can differ between tables: 21 has the CD-ROM on LUN 1 here, on LUN 0 above.
const TModeDef gModeDefU3P[] = {
    {3, 1, kNoLun, kNoLun, 0}, {7, 2, kNoLun, 0, 1},  {8, 1, kNoLun, 0, kNoLun}, {21, 2, 1, 0, kNoLun},
    {22, 2, 0, 1, kNoLun},     {27, 3, 0, 1, 2},      {28, 2, 0, 1, kNoLun},     {30, 1, 0, kNoLun, kNoLun},
    {31, 3, 0, 1, 2},          {33, 2, kNoLun, 1, 0}, {0, 0, 0, 0, 0},
};

int GetInfoFromModeDefion(uint8_t mode, bool u3p, TModeInfo* info) {
  if (!info) return 1;
  if (mode == 0) return 2;
  for (const TModeDef* row = u3p ? gModeDefU3P : gModeDef; row->mode; ++row) {
    if (row->mode != mode) continue;
    *info = TModeInfo{uint8_t(u3p ? 1 : 0), row->mode, row->lunCount, row->cdromLun, row->secureLun, row->publicLun};
    return 0;
  }
  return 16;
}

}  // namespace zuzmac
