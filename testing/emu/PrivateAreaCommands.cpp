// Area parameters, size queries, the domain table, service queries and the random-number generator
// of the emulated drive (F7 00 code). Password-carrying commands and the area close live with the
// secure session.
#include "testing/emu/Emulator.h"
#include "testing/emu/EmuCrypto.h"
#include "data/byte_order.h"

#include <algorithm>
#include <cstring>

namespace mvkemu {
namespace {

constexpr uint8_t kU3 = 0x00;

uint32_t unitSectors(const Lun& l) { return l.blockCount * (l.blockSize / 512); }

std::vector<uint8_t>& domainTable(Drive& d) {
  if (d.domainTable.size() != 65) d.domainTable.resize(65, 0);
  return d.domainTable;
}

void areaParameters(Command& c) {
  Area a;
  if (auto it = c.drive.areas.find(c.cdb[3]); it != c.drive.areas.end()) a = it->second;
  std::array<uint8_t, 32> d{};
  storeLE32(&d[0], a.size);
  storeLE32(&d[4], a.securedSize);
  storeLE32(&d[8], a.open);
  storeLE32(&d[12], a.failedAttempts);
  d[24] = a.temporaryWriteProtect;
  c.reply(d);
}

// Sizes are rounded to the allocation unit: 0 down, 1 nearest, 2 up.
uint32_t rounded(uint32_t requested, uint8_t rounding, uint32_t unit) {
  uint64_t step = std::max<uint32_t>(unit, 1);
  uint64_t value = rounding == 0   ? requested / step * step
                   : rounding == 2 ? (requested + step - 1) / step * step
                                   : (requested + step / 2) / step * step;
  return uint32_t(std::min<uint64_t>(value, 0xFFFFFFFFu));
}

void configurationBoundaries(Command& c) {
  if (c.cdb[0] == 0xFF) {  // the Mac build asks for the erase unit
    std::array<uint8_t, 4> d{};
    storeLE32(d.data(), c.drive.eraseUnit);
    c.reply(d);
    return;
  }
  uint32_t total = 0;
  for (const auto& l : c.drive.luns) total += unitSectors(l);
  std::array<uint8_t, 4> d{};
  storeLE32(d.data(), total);
  c.reply(d);
}

void closestSize(Command& c) {
  if (c.cdb[8] > 2) {
    c.refuse(1);
    return;
  }
  std::array<uint8_t, 4> d{};
  // The smallest valid size is one step: a request of 0 answers the allocation unit.
  uint32_t unit = std::max<uint32_t>(c.drive.allocationUnit, 1);
  storeLE32(d.data(), std::max<uint32_t>(rounded(loadLE32(&c.cdb[4]), c.cdb[8], unit), unit));
  c.reply(d);
}

// Domain sizes: byte 3 the domain type (2 disk, 3 CD-ROM).
void closestDomainSize(Command& c) {
  if (c.cdb[3] != 2 && c.cdb[3] != 3) {
    c.refuse(1);
    return;
  }
  closestSize(c);
}

void getConfiguration(Command& c) {
  std::array<uint8_t, 512> d{};
  const auto& t = domainTable(c.drive);
  std::copy(t.begin(), t.end(), d.begin());
  c.reply(d);
}

// A new table: its sizes may not add up to more than the flash the units share. Each unit then
// takes the size of its entry (the entry at its LUN); what lay past a unit's new end is gone.
void setConfiguration(Command& c) {
  auto data = c.dataOut();
  if (data.size() < 65 || data[0] > 8) {
    c.refuse(1);
    return;
  }
  uint64_t flash = 0, asked = 0;
  for (const Lun& l : c.drive.luns) flash += unitSectors(l);
  for (uint8_t i = 0; i < data[0]; ++i) asked += loadLE32(&data[1 + 8 * i + 4]);
  if (asked > flash) {
    c.refuse(1);
    return;
  }
  domainTable(c.drive).assign(data.begin(), data.begin() + 65);
  for (size_t k = 0; k < c.drive.luns.size() && k < data[0]; ++k) {
    Lun& l = c.drive.luns[k];
    uint32_t sectors = loadLE32(&data[1 + 8 * k + 4]);
    l.blockCount = sectors / std::max<uint32_t>(l.blockSize / 512, 1);
    l.sectors.erase(l.sectors.lower_bound(l.blockCount), l.sectors.end());
    if (auto it = c.drive.areas.find(uint8_t(k)); it != c.drive.areas.end() && it->second.size != 0)
      it->second.size = sectors;
  }
}

void addDomain(Command& c) {
  auto data = c.dataOut();
  auto& t = domainTable(c.drive);
  if (data.size() < 8 || t[0] >= 8) {
    c.refuse(1);
    return;
  }
  std::copy(data.begin(), data.begin() + 8, t.begin() + 1 + 8 * t[0]);
  t[1 + 8 * t[0] + 1] = t[0];
  ++t[0];
}

void removeDomains(Command& c) {
  auto& t = domainTable(c.drive);
  for (uint8_t n : c.dataOut()) {
    if (n >= t[0]) {
      c.refuse(1);
      return;
    }
    std::copy(t.begin() + 1 + 8 * (n + 1), t.end(), t.begin() + 1 + 8 * n);
    std::fill(t.end() - 8, t.end(), 0);
    --t[0];
    for (uint8_t i = 0; i < t[0]; ++i) t[1 + 8 * i + 1] = i;
  }
}

uint8_t* domainEntry(Command& c, uint8_t n) {
  auto& t = domainTable(c.drive);
  return n < t[0] && n < 8 ? &t[1 + 8 * n] : nullptr;
}

void changeType(Command& c) {
  auto data = c.dataOut();
  uint8_t* e = data.size() >= 4 ? domainEntry(c, data[0]) : nullptr;
  if (!e) {
    c.refuse(1);
    return;
  }
  e[0] = data[1];
  e[2] = data[2];
  e[3] = data[3];
}

// Flags of a domain; the temporary form (byte 4 0x50) sets the temporary write protection of the
// domain's area (byte 24 of its area block) and leaves the flags.
void setFlags(Command& c) {
  auto data = c.dataOut();
  uint8_t* e = data.size() >= 3 ? domainEntry(c, data[0]) : nullptr;
  if (!e) {
    c.refuse(1);
    return;
  }
  if (c.cdb[4] == 0x50) {
    c.drive.areas[data[0]].temporaryWriteProtect = data[1];
    return;
  }
  e[2] = data[1];
  e[3] = data[2];
}

// Service query: guard in bytes 9-10; service 8 the hidden area, 12 the private area.
void queryService(Command& c) {
  const auto& guard = c.drive.personalisation.queryGuard;
  uint16_t service = loadLE16(&c.cdb[3]);
  bool shortForm = service == 8 && c.cdb[9] == 0;  // the hidden-disk size read (guard byte 2 only)
  bool macForm = c.cdb[0] == 0xFF && c.cdb[6] == 0x02 && c.cdb[9] == 0x02;  // 00 02 00 00 02 G
  if (c.cdb[10] != guard[1] || (!shortForm && !macForm && c.cdb[9] != guard[0]) || (service != 8 && service != 12)) {
    c.refuse(1);
    return;
  }
  std::vector<uint8_t> d(std::max<size_t>(c.buffer.size(), 20), 0);
  d[0] = uint8_t(service);
  if (service == 8) {
    d[6] = uint8_t(c.drive.hiddenSize);
    d[7] = uint8_t(c.drive.hiddenSize >> 8);
    d[8] = c.drive.hiddenMaxAttempts;
    d[16] = d[17] = 0;  // hidden-disk size, big-endian, for the short form
    d[18] = uint8_t(c.drive.hiddenSize >> 8);
    d[19] = uint8_t(c.drive.hiddenSize);
  } else {
    storeLE32(&d[6], c.drive.privateMaxAttempts);
  }
  c.reply(d);
}

void randomNumber(Command& c) {
  std::array<uint8_t, 64> d{};
  randomBytes(d);
  c.reply(d);
}

}  // namespace

void registerPrivateAreaCommands(Emulator& emu) {
  emu.onGrouped(kU3, 0xA0, areaParameters);
  emu.onGrouped(kU3, 0xA1, configurationBoundaries);
  emu.onGrouped(kU3, 0xA3, closestSize);
  emu.onGrouped(kU3, 0x20, closestDomainSize);
  emu.onGrouped(kU3, 0x21, getConfiguration);
  emu.onGrouped(kU3, 0x22, setConfiguration);
  emu.onGrouped(kU3, 0x23, addDomain);
  emu.onGrouped(kU3, 0x24, removeDomains);
  emu.onGrouped(kU3, 0x25, changeType);
  emu.onGrouped(kU3, 0x26, setFlags);
  emu.onGrouped(kU3, 0x00, queryService);
  emu.onGrouped(kU3, 0xE2, randomNumber);
}

}  // namespace mvkemu
