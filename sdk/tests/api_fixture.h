// An emulated drive behind the SDK's transport, with a virtual clock.
#pragma once

#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/include/mvk_api.h"
#include "testing/clock/VirtualClock.h"
#include "testing/emu/EmuCrypto.h"
#include "testing/emu/EmuSgBackend.h"
#include "testing/emu/Emulator.h"

#include <gtest/gtest.h>
#include <vector>

namespace mvktest {

// Two units of one drive: sg0 (LUN 0, the secure unit) and sg1 (LUN 1, the CD-ROM unit).
class EmulatedSdk : public ::testing::Test {
 protected:
  EmulatedSdk() : backend(emu) {
    drive = emu.addDrive("SN-API-0001", 2);
    mvkemu::Lun& cd = emu.state().drives[size_t(drive)].luns[1];
    cd.peripheralType = 0x05;
    cd.blockSize = 2048;
    emu.mapNode(0, drive, 0);
    emu.mapNode(1, drive, 1);
  }

  mvkemu::Drive& theDrive() { return emu.state().drives[size_t(drive)]; }
  mvkemu::SecureState& secure() { return theDrive().secure; }

  // Codes of the F7 00 commands in the log, in order.
  std::vector<uint8_t> sessionCodes() const {
    std::vector<uint8_t> codes;
    for (const auto& c : emu.log())
      if (c.cdb[0] == 0xF7 && c.cdb[1] == 0x00) codes.push_back(c.cdb[2]);
    return codes;
  }
  const mvkemu::LoggedCommand* find(std::initializer_list<uint8_t> head) const {
    for (const auto& c : emu.log())
      if (std::equal(head.begin(), head.end(), c.cdb.begin())) return &c;
    return nullptr;
  }
  size_t count(std::initializer_list<uint8_t> head) const {
    size_t n = 0;
    for (const auto& c : emu.log())
      if (std::equal(head.begin(), head.end(), c.cdb.begin())) ++n;
    return n;
  }

  mvkemu::Emulator emu;
  mvkemu::EmuSgBackend backend;
  VirtualClock clock;
  int drive = 0;
};

}  // namespace mvktest
