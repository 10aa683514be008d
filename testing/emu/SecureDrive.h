// A drive in mode 21 with the U3 flag: the secure unit (LUN 0) and the CD-ROM unit (LUN 1), its
// pages laid out, mark 0 personalised and optionally a password on the protected area.
#pragma once

#include "testing/emu/Emulator.h"

#include <optional>
#include <string>

namespace mvkemu {

struct SecureDriveSpec {
  std::string serial = "SN-EMU-0001";
  DriveInfo info = [] {
    DriveInfo i;
    i.mode = 21;
    i.u3Capable = true;
    return i;
  }();
  int secureNode = 0;
  int cdromNode = 1;
  std::optional<std::array<uint8_t, 16>> passwordDigest;  // protected area's digest (zero-padded)
  bool loggedIn = false;
  uint32_t attempts = 0;
  uint32_t maxAttempts = 10;
};

// Adds the drive and maps its nodes; returns the drive index.
int addSecureDrive(Emulator& emu, const SecureDriveSpec& spec = {});

}  // namespace mvkemu
