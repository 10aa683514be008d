/*
 * Builds a two-unit drive from its spec, putting the CD-ROM unit's type and geometry in place
 * before the pages are built.
 */
#include "testing/emu/SecureDrive.h"

namespace mvkemu {

int addSecureDrive(Emulator& emu, const SecureDriveSpec& spec) {
  int d = emu.addDrive(spec.serial, 2);
  Drive& drive = emu.state().drives[size_t(d)];
  drive.info = spec.info;
  Lun& secureUnit = drive.luns[0];
  Lun& cd = drive.luns[1];
  cd.peripheralType = 0x05;
  cd.blockSize = 2048;
  cd.blockCount = 1024;
  buildInfoPages(drive);
  syncMarkPage(drive);
  drive.privateMaxAttempts = spec.maxAttempts;
  Area& area = drive.areas[0];
  area.size = secureUnit.blockCount;
  if (spec.passwordDigest) {
    // Derives the secured size from area.size and resets the open flag and attempts, hence the
    // order here.
    setAreaPassword(drive, 0, *spec.passwordDigest);
    area.open = spec.loggedIn ? 1 : 0;
    area.failedAttempts = spec.attempts;
  }
  emu.mapNode(spec.secureNode, d, 0);
  emu.mapNode(spec.cdromNode, d, 1);
  return d;
}

}  // namespace mvkemu
