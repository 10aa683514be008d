// The Windows build's table of discovered devices (16 rows) and its process-wide route state.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct DeviceTableEntry {
  char letters[8];  // drive letter per LUN, 0 where none
  uint32_t letterCount;
  uint8_t reserved[32];
  uint32_t mode;          // information page mode (pass-through route)
  uint16_t identifier;    // two information-page bytes, big-endian (pass-through route)
  uint8_t flag;           // U3 flag (pass-through route)
  char name[128];         // serial text (pass-through) or USB serial string (HID route)
  char devicePath[2048];  // HID interface path (HID route)
  uint8_t hidSubMode;     // 1 "TORM", 2 "PMAP"
};
#pragma pack(pop)

class DeviceTable {
 public:
  static constexpr int kCapacity = 16;

  void Reset();
  int GetCount() const { return m_count; }
  // Counts up to the capacity are accepted (0); above it 1.
  uint32_t SetCount(int count);
  // 1 index not below the count, 2 null output.
  uint32_t GetEntry(int index, DeviceTableEntry* out) const;
  // The first row whose letters hold the letter (case-insensitive over the row's letter count):
  // 1 not a letter, 2 null output, 3 not found.
  uint32_t FindByDriveLetter(char letter, DeviceTableEntry* out, int* index) const;
  // Copies rows in (at most the capacity); 1 for bad arguments.
  uint32_t CopyIn(const DeviceTableEntry* rows, int count);
  int GetSelected() const { return m_selected; }
  uint32_t SetSelected(int index);
  DeviceTableEntry& row(int index) { return m_rows[index]; }

 private:
  DeviceTableEntry m_rows[kCapacity] = {};
  int m_count = 0;
  int m_selected = 0;
};

DeviceTable& deviceTable();

namespace mvk::win32 {

// Written by ZUZ_InitAPI, read by every later call.
struct Route {
  bool hid = false;    // no pass-through rights: commands go over the HID channel
  int osVersion = -1;  // 0 Windows 5.0, 1 5.x, 2 6.0, 3 6.1
};
Route& route();

}  // namespace mvk::win32
