// Standard SCSI commands, information pages and the last-error record of the emulated drive.
#include "testing/emu/Emulator.h"
#include "data/byte_order.h"

#include <algorithm>
#include <cstring>

namespace mvkemu {
namespace {

// Text field padded with spaces; an empty text leaves the field zero.
void putField(uint8_t* at, size_t width, const std::string& text) {
  if (text.empty()) return;
  std::memset(at, ' ', width);
  std::memcpy(at, text.data(), std::min(width, text.size()));
}

void inquiry(Command& c) {
  std::array<uint8_t, 44> d{};
  d[0] = c.lun.peripheralType;
  d[1] = 0x80;  // removable
  d[2] = 0x02;
  d[3] = 0x02;
  d[4] = uint8_t(d.size() - 5);
  putField(&d[8], 8, c.lun.vendor);
  putField(&d[16], 16, c.lun.product);
  putField(&d[32], 4, c.lun.revision);
  putField(&d[36], 8, c.lun.vendorSpecific);
  size_t allocation = c.cdb[4];
  c.reply(std::span<const uint8_t>(d).first(std::min(allocation, d.size())));
}

void testUnitReady(Command& c) {
  if (c.lun.notReadyCount == 0) return;
  if (c.lun.notReadyCount != kNeverReady) --c.lun.notReadyCount;
  c.checkCondition(c.lun.notReadySense);
}

void requestSense(Command& c) {
  Sense s = c.lun.pendingSense.value_or(Sense{});
  c.lun.pendingSense.reset();
  auto bytes = s.bytes();
  c.reply(std::span<const uint8_t>(bytes).first(std::min<size_t>(c.cdb[4], bytes.size())));
}

void readCapacity(Command& c) {
  std::array<uint8_t, 8> d{};
  storeBE32(&d[0], c.lun.blockCount ? c.lun.blockCount - 1 : 0);
  storeBE32(&d[4], c.lun.blockSize);
  c.reply(d);
}

void modeSense10(Command& c) {
  std::array<uint8_t, 8> d{};
  d[1] = 6;  // mode data length after these two bytes
  d[3] = c.lun.modeSpecific;
  c.reply(d);
}

// The Linux SDK marks its transfers; the Mac front ends carry plain READ(10)/WRITE(10).
bool markerMatches(const Command& c) {
  if (c.via != "sg") return true;
  const auto& m = c.drive.personalisation.vendorMarker;
  return c.cdb[6] == m[0] && c.cdb[9] == m[1];
}

// Range and buffer checks shared by READ(10) and WRITE(10); false after answering.
bool transferChecks(Command& c, uint32_t lba, uint32_t count) {
  if (!markerMatches(c)) {
    c.checkCondition(kSenseInvalidField);
    return false;
  }
  if (uint64_t(lba) + count > c.lun.blockCount) {
    c.checkCondition(kSenseLbaOutOfRange);
    return false;
  }
  if (c.buffer.size() < uint64_t(count) * c.lun.blockSize) {
    c.checkCondition(kSenseInvalidField);
    return false;
  }
  return true;
}

void read10(Command& c) {
  uint32_t lba = loadBE32(&c.cdb[2]);
  uint32_t count = loadBE16(&c.cdb[7]);
  if (!transferChecks(c, lba, count) || c.direction != SG_DXFER_FROM_DEV) return;
  std::vector<uint8_t> out(size_t(count) * c.lun.blockSize, 0);
  for (uint32_t i = 0; i < count; ++i)
    if (auto it = c.lun.sectors.find(lba + i); it != c.lun.sectors.end())
      std::memcpy(&out[size_t(i) * c.lun.blockSize], it->second.data(), c.lun.blockSize);
  c.reply(out);
}

void write10(Command& c) {
  uint32_t lba = loadBE32(&c.cdb[2]);
  uint32_t count = loadBE16(&c.cdb[7]);
  if (!transferChecks(c, lba, count)) return;
  auto data = c.dataOut();
  for (uint32_t i = 0; i < count; ++i) {
    auto sector = data.subspan(size_t(i) * c.lun.blockSize, c.lun.blockSize);
    if (std::all_of(sector.begin(), sector.end(), [](uint8_t b) { return b == 0; }))
      c.lun.sectors.erase(lba + i);
    else
      c.lun.sectors[lba + i].assign(sector.begin(), sector.end());
  }
}

// C6 05 <name>: a 528-byte page by its four-character name; no name reads "INFO".
void readInfoPage(Command& c) {
  std::string name(reinterpret_cast<const char*>(&c.cdb[2]), 4);
  name.resize(std::strlen(name.c_str()));
  if (name.empty()) name = "INFO";
  auto it = c.lun.pages.find(name);
  if (it == c.lun.pages.end()) {
    c.checkCondition(kSenseInvalidField);
    return;
  }
  c.reply(it->second);
}

// Last-error record: error number and command code, little-endian, in a 512-byte block.
void getErrorCode(Command& c) {
  std::array<uint8_t, 512> d{};
  d[0] = uint8_t(c.drive.lastError.number);
  d[1] = uint8_t(c.drive.lastError.number >> 8);
  d[2] = uint8_t(c.drive.lastError.command);
  d[3] = uint8_t(c.drive.lastError.command >> 8);
  c.reply(d);
}

}  // namespace

void registerStandardCommands(Emulator& emu) {
  emu.on(0x00, testUnitReady);
  emu.on(0x03, requestSense);
  emu.on(0x12, inquiry);
  emu.on(0x25, readCapacity);
  emu.on(0x28, read10);
  emu.on(0x2A, write10);
  emu.on(0x5A, modeSense10);
  emu.onSub(0xC6, 0x05, readInfoPage);
  emu.onGrouped(0x01, 0x02, getErrorCode);
}

}  // namespace mvkemu
