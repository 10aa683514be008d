// Command forms of the Mac build: information pages over HID (FF 04 01) and SCSI (06 05), single
// and unit-sized HID sector transfers (FF 05-07 01), the Mac UART (FF 08 01, group 01 code 08),
// trusted host ids (FF C0-C2) and the smart-card group (FF xx 03, accepted and logged).
#include "testing/emu/Emulator.h"

#include <algorithm>
#include <cstring>

namespace mvkemu {
namespace {

constexpr uint8_t kU3 = 0x00;
constexpr uint8_t kAux = 0x01;
constexpr uint8_t kSmartCard = 0x03;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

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

// Sector runs of the HID forms: LUN at byte 3, address LE 4-7, count LE 8-11 (0: one sector).
struct Run {
    Lun* lun;
    uint32_t first;
    uint32_t count;
};
bool hidRun(Command& c, Run& run, bool countZeroIsOne) {
    uint8_t lun = c.cdb[3];
    if (lun >= c.drive.luns.size()) {
        c.refuse(1, kSenseInvalidField);
        return false;
    }
    run.lun = &c.drive.luns[lun];
    run.first = le32(&c.cdb[4]);
    run.count = le32(&c.cdb[8]);
    if (run.count == 0 && countZeroIsOne) run.count = 1;
    if (uint64_t(run.first) + run.count > run.lun->blockCount * uint64_t(run.lun->blockSize / 512)) {
        c.refuse(1, kSenseLbaOutOfRange);
        return false;
    }
    return true;
}

void hidWriteSectors(Command& c) {
    Run r{};
    if (!hidRun(c, r, true)) return;
    auto data = c.dataOut();
    if (data.size() < size_t(r.count) * 512) {
        c.refuse(1, kSenseInvalidField);
        return;
    }
    for (uint32_t i = 0; i < r.count; ++i) {
        auto sector = data.subspan(size_t(i) * 512, 512);
        if (std::all_of(sector.begin(), sector.end(), [](uint8_t b) { return b == 0; }))
            r.lun->sectors.erase(r.first + i);
        else
            r.lun->sectors[r.first + i].assign(sector.begin(), sector.end());
    }
}

void hidReadSectors(Command& c) {
    Run r{};
    if (!hidRun(c, r, true)) return;
    std::vector<uint8_t> out(size_t(r.count) * 512, 0);
    for (uint32_t i = 0; i < r.count; ++i)
        if (auto it = r.lun->sectors.find(r.first + i); it != r.lun->sectors.end())
            std::memcpy(&out[size_t(i) * 512], it->second.data(), std::min<size_t>(512, it->second.size()));
    c.reply(out);
}

void hidClearSectors(Command& c) {
    Run r{};
    if (!hidRun(c, r, false)) return;
    for (uint32_t i = 0; i < r.count; ++i) r.lun->sectors.erase(r.first + i);
}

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
    emu.onGrouped(kAux, 0x05, hidWriteSectors);
    emu.onGrouped(kAux, 0x06, hidReadSectors);
    emu.onGrouped(kAux, 0x07, hidClearSectors);
    emu.onGrouped(kAux, 0x08, macUart);
    emu.onGrouped(kU3, 0xC0, createTrustedHostId);
    emu.onGrouped(kU3, 0xC1, getTrustedHostId);
    emu.onGrouped(kU3, 0xC2, trustOpen);
    for (uint8_t code = 0x00; code <= 0x07; ++code) emu.onGrouped(kSmartCard, code, smartCard);
}

}  // namespace mvkemu
