// An emulated drive behind the SDK's transport, for behaviour tests of the command layer.
#pragma once

#include "testing/emu/EmuSgBackend.h"
#include "testing/emu/Emulator.h"

#include <string>

namespace mvktest {

struct EmuDrive {
  mvkemu::Emulator emu;
  mvkemu::EmuSgBackend backend{emu};

  // A drive with a CD-ROM unit (LUN 0) and a disk unit (LUN 1) on the given nodes; pages laid out.
  int addDrive(const std::string& serial, int cdNode, int diskNode, uint8_t mode = 21) {
    int d = emu.addDrive(serial, 2);
    mvkemu::Drive& drive = emu.state().drives[size_t(d)];
    drive.info.mode = mode;
    drive.luns[0].peripheralType = 0x05;
    drive.luns[0].blockSize = 2048;
    drive.luns[0].blockCount = 1024;
    drive.luns[1].blockCount = 65536;
    mvkemu::buildInfoPages(drive);
    if (cdNode >= 0) emu.mapNode(cdNode, d, 0);
    if (diskNode >= 0) emu.mapNode(diskNode, d, 1);
    return d;
  }
  mvkemu::Drive& drive(int d) { return emu.state().drives[size_t(d)]; }
  // Commands logged with the given first two bytes.
  size_t countLogged(uint8_t b0, uint8_t b1) const {
    size_t n = 0;
    for (const auto& e : emu.log()) n += e.cdb[0] == b0 && e.cdb[1] == b1;
    return n;
  }
};

}  // namespace mvktest
