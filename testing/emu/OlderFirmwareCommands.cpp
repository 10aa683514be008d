// Older-firmware forms of the emulated drive: 06 (media changed, write protection, vendor-command
// unlock), 0D (password status), C6 04 (flash identifier) and C6 0C (hidden-disk size).
#include "testing/emu/Emulator.h"

#include "data/byte_order.h"

#include <algorithm>

namespace mvkemu {
namespace {

void unlockVendorCommands(Command& c) {
  const auto& guard = c.drive.personalisation.unlockGuard;
  if (c.cdb[4] != guard[0] || c.cdb[5] != guard[1]) {
    c.checkCondition(kSenseVendorRefused);
    return;
  }
  c.lun.vendorUnlocked = true;
}

void mediaChanged(Command& c) { ++c.lun.pulses; }

// Write protection: kept in MODE SENSE byte 3 of the unit.
void writeProtect(Command& c) { c.lun.modeSpecific = c.cdb[2] ? 0x80 : 0x00; }

void writeProtectSpecMode(Command& c) {
  const auto& guard = c.drive.personalisation.writeProtectGuard;
  if (c.cdb[8] != guard[0] || c.cdb[9] != guard[1]) {
    c.checkCondition(kSenseVendorRefused);
    return;
  }
  c.lun.modeSpecific = c.cdb[2] ? 0x80 : 0x00;
}

void passwordStatus(Command& c) {
  std::array<uint8_t, 8> d{};
  auto it = c.drive.areas.find(uint8_t(c.lunIndex));
  if (it != c.drive.areas.end()) {
    d[0] = it->second.securedSize ? 1 : 0;
    d[1] = it->second.open ? 1 : 0;
  }
  c.reply(d);
}

void flashId(Command& c) {
  std::vector<uint8_t> d(c.cdb[4] == 0x5A ? 512 : 10, 0);
  d[0] = 0xEC;  // maker code
  d[1] = 0xD7;
  c.reply(d);
}

void hiddenDiskSize(Command& c) {
  std::array<uint8_t, 4> d{};
  storeLE32(d.data(), c.drive.hiddenSize);
  c.reply(d);
}

}  // namespace

void registerOlderFirmwareCommands(Emulator& emu) {
  emu.onSub(0x06, 0x1D, unlockVendorCommands);
  emu.onSub(0x06, 0x30, mediaChanged);
  emu.onSub(0x06, 0x31, writeProtect);
  emu.onSub(0x06, 0x10, writeProtectSpecMode);
  emu.on(0x0D, passwordStatus);
  emu.onSub(0xC6, 0x04, flashId);
  emu.onSub(0xC6, 0x0C, hiddenDiskSize);
}

}  // namespace mvkemu
