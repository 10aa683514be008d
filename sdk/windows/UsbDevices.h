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

// One USB drive found by the tree walk.
struct UsbDevice {
  uint16_t pid = 0, vid = 0;              // the IDs it reports now (its HID-mode IDs once switched)
  uint16_t normalPid = 0, normalVid = 0;  // its mass-storage IDs
  char path[1024] = {};                   // HID interface path, after a pass with switching
  char name[128] = {};                    // serial-number string, one byte per character
  uint8_t kind = 0;                       // 1 mode text "U3", 2 "32": the HID sub-mode
  uint8_t switched = 0;                   // already in HID mode when found
  uint8_t wideEndpoint = 0;               // second open pipe of 64-byte packets
};

// The drives of the USB tree (at most 16), rebuilt on each scan.
class UsbDeviceList {
 public:
  static constexpr int kCapacity = 16;

  // One pass over every host controller ("\\.\HCD0" to 15, then the host-controller interfaces):
  // drives that pass the VID/PID filter, with or without switching them into HID mode; with
  // switching each also gets its HID interface path. 0, or 2 / 3 when a HID path is not found.
  uint32_t Scan(bool switching);
  // Both passes: 0; 2 when the first fails, 3 when it finds nothing or the second fails or finds
  // nothing.
  uint32_t Enumerate();
  // The HID interface of the device's current IDs and serial: 20 attempts a second apart; 0, 2 no
  // match, 3 an empty path.
  static uint32_t FindHidInterfacePath(UsbDevice& device);

  int count = 0;
  UsbDevice devices[kCapacity];
};

// The drive letters of the USB device with these current IDs and serial name, from the CD-ROM and
// disk interfaces (32 at most) whose parent device is that device: the letter of each such
// interface at its LUN, and their count. The serial must equal the interface's serial in full
// (case-insensitive). False when the interfaces cannot be listed.
bool GetDriveLettersOfDevice(uint16_t vid, uint16_t pid, const char* name, char letters[8], uint32_t* count);
