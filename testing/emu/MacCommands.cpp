// Command forms of the Mac build: information pages over HID (FF 04 01) and SCSI (06 05), the Mac
// UART (FF 08 01, group 01 code 08), trusted host ids (FF C0-C2), the auto log-out renewal (FF AA)
// and the smart-card group (FF xx 03, accepted and logged). The HID sector commands (FF 05-07 01)
// are the auxiliary sector commands.
#include "testing/emu/Emulator.h"

#include <algorithm>
#include <cstring>

namespace mvkemu {
namespace {

constexpr uint8_t kU3 = 0x00;
constexpr uint8_t kAux = 0x01;
constexpr uint8_t kSmartCard = 0x03;

// A page named by up to four characters at `at`; no name is "INFO".
void replyPage(Command& c, size_t at, size_t length) {
  std::string name(reinterpret_cast<const char*>(&c.cdb[at]), 4);
  name.resize(std::strlen(name.c_str()));
  if (name.empty()) name = "INFO";
  auto it = c.lun.pages.find(name);
  if (it == c.lun.pages.end()) {
    c.refuse(1, kSenseInvalidField);
    return;
  }
  c.reply(std::span<const uint8_t>(it->second).first(std::min(length, it->second.size())));
}

void hidInfoPage(Command& c) { replyPage(c, 3, 512); }
void scsiInfoPage(Command& c) { replyPage(c, 2, kPageSize); }

// The Mac UART answers 16 bytes: the nine it received, then zeros.
void macUart(Command& c) {
  std::array<uint8_t, 16> d{};
  std::copy(c.cdb.begin() + 3, c.cdb.end(), d.begin());
  c.reply(d);
}

void createTrustedHostId(Command& c) {
  auto data = c.dataOut();
  if (data.size() < 32) {
    c.refuse(1, kSenseInvalidField);
    return;
  }
  c.drive.trustedHostIds[c.cdb[3]].assign(data.begin(), data.begin() + 32);
}

void getTrustedHostId(Command& c) {
  std::vector<uint8_t> d(64, 0);
  if (auto it = c.drive.trustedHostIds.find(c.cdb[3]); it != c.drive.trustedHostIds.end())
    std::copy(it->second.begin(), it->second.end(), d.begin());
  c.reply(d);
}

// Opens the area when the first 32 bytes are the domain's trusted host id.
void trustOpen(Command& c) {
  auto data = c.dataOut();
  auto it = c.drive.trustedHostIds.find(c.cdb[3]);
  if (data.size() < 80 || it == c.drive.trustedHostIds.end() ||
      !std::equal(it->second.begin(), it->second.end(), data.begin())) {
    c.refuse(1);
    return;
  }
  c.drive.areas[c.cdb[3]].open = 1;
}

// Renews the auto log-out time of an open area.
void keepOpen(Command& c) {
  auto it = c.drive.areas.find(c.cdb[3]);
  if (it == c.drive.areas.end() || !it->second.open) return c.refuse(1);
}

void smartCard(Command& c) {
  if (c.direction != SG_DXFER_FROM_DEV) return;
  std::vector<uint8_t> d(512, 0);
  if (c.code == 0x07) d[0] = c.cdb[3];  // the interface the card is mounted to
  c.reply(d);
}

}  // namespace

void registerMacCommands(Emulator& emu) {
  emu.onGrouped(kAux, 0x04, hidInfoPage);
  emu.onSub(0x06, 0x05, scsiInfoPage);
  emu.onGrouped(kAux, 0x08, macUart);
  emu.onGrouped(kU3, 0xC0, createTrustedHostId);
  emu.onGrouped(kU3, 0xC1, getTrustedHostId);
  emu.onGrouped(kU3, 0xC2, trustOpen);
  emu.onGrouped(kU3, 0xAA, keepOpen);
  for (uint8_t code = 0x00; code <= 0x07; ++code) emu.onGrouped(kSmartCard, code, smartCard);
}

}  // namespace mvkemu
