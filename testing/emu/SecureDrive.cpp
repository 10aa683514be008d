#include "testing/emu/SecureDrive.h"

#include <algorithm>

namespace mvkemu {

void fillInfoPage(std::vector<uint8_t>& page, const SecureDriveSpec& spec, uint8_t lun) {
    page.resize(kPageSize, 0);
    page[8] = uint8_t(spec.vid);
    page[9] = uint8_t(spec.vid >> 8);
    page[10] = uint8_t(spec.pid);
    page[11] = uint8_t(spec.pid >> 8);
    size_t n = std::min<size_t>(spec.serial.size(), 50);
    page[16] = n ? 1 : 0;
    page[96] = uint8_t(2 + 2 * n);
    for (size_t i = 0; i < n; ++i) {
        size_t at = i < 24 ? 98 + 2 * (i % 12) + i / 12 : 98 + i;
        page[at] = uint8_t(spec.serial[i]);
    }
    page[154] = uint8_t(spec.firmwareType >> 8);
    page[155] = uint8_t(spec.firmwareType);
    page[172] = spec.mode;
    page[382] = uint8_t(spec.icType >> 8);
    page[383] = uint8_t(spec.icType);
    page[385] = lun;
    page[397] = 11;
}

int addSecureDrive(Emulator& emu, const SecureDriveSpec& spec) {
    int d = emu.addDrive(spec.serial, 2);
    Drive& drive = emu.state().drives[size_t(d)];
    Lun& secureUnit = drive.luns[0];
    Lun& cd = drive.luns[1];
    cd.peripheralType = 0x05;
    cd.blockSize = 2048;
    fillInfoPage(secureUnit.page("INFO"), spec, 0);
    fillInfoPage(cd.page("INFO"), spec, 1);
    AreaState& area = drive.secure.areas[0];
    area.size = secureUnit.blockCount;
    area.maxAttempts = spec.maxAttempts;
    if (spec.passwordDigest) {
        setAreaPassword(drive, 0, *spec.passwordDigest);
        area.open = spec.loggedIn;
        area.attempts = spec.attempts;
    }
    emu.mapNode(spec.secureNode, d, 0);
    emu.mapNode(spec.cdromNode, d, 1);
    return d;
}

}  // namespace mvkemu
