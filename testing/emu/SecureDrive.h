// A drive in mode 21 with the U3 flag: the secure unit (LUN 0) and the CD-ROM unit (LUN 1), its
// information pages filled as the SDK reads them, mark 0 personalised and optionally a password.
#pragma once

#include "testing/emu/Emulator.h"

#include <optional>
#include <string>

namespace mvkemu {

struct SecureDriveSpec {
    std::string serial = "SN-EMU-0001";
    uint16_t vid = 0x1F75;
    uint16_t pid = 0x0917;
    uint16_t icType = 0x7415;
    uint16_t firmwareType = 0xFF09;
    uint8_t mode = 21;
    int secureNode = 0;
    int cdromNode = 1;
    std::optional<std::array<uint8_t, 16>> passwordDigest;  // protected area's digest (zero-padded)
    bool loggedIn = false;
    uint32_t attempts = 0;
    uint32_t maxAttempts = 10;
};

// Adds the drive and maps its nodes; returns the drive index.
int addSecureDrive(Emulator& emu, const SecureDriveSpec& spec = {});

// Writes the fields the SDK reads into an information page.
void fillInfoPage(std::vector<uint8_t>& page, const SecureDriveSpec& spec, uint8_t lun);

}  // namespace mvkemu
