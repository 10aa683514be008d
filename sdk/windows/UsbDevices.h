// USB side of the Windows discovery: the VID/PID filter of the HID route and the drive letters of a
// USB device.
#pragma once

#include <cstdint>
#include <vector>

class VidPidFilter {
 public:
  static constexpr uint32_t kCapacity = 256;

  // From the caller's vendor and product lists; 1 (and the filter unchanged) above the capacity.
  uint32_t Set(const uint32_t* vids, const uint32_t* pids, uint32_t count);
  // An empty list accepts every device; an entry accepts its vendor with its product or with the
  // product 0xE000 | (product & 0x0FFF). A device whose IDs are both 0 has no identity and is
  // refused whatever the list.
  bool IsSupportedVidPid(uint16_t vid, uint16_t pid) const;

 private:
  struct Entry {
    uint16_t pid, vid;
  };
  std::vector<Entry> m_entries;
};

VidPidFilter& vidPidFilter();

// The drive letters of the USB device with these current IDs and serial name, from the CD-ROM and
// disk interfaces (32 at most) whose parent device is that device: the letter of each such
// interface at its LUN, and their count. The serial must equal the interface's serial in full
// (case-insensitive). False when the interfaces cannot be listed.
bool GetDriveLettersOfDevice(uint16_t vid, uint16_t pid, const char* name, char letters[8], uint32_t* count);
