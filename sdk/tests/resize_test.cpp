/*
 * Runs Mvk_ResizePartition and Mvk_ResizeCDPartition against an emulated drive and checks the new
 * domain table, the wipe of the CD-ROM area, the format and whether mark 0 ends up closed. A
 * shared fixture builds the drive and starts the API; tests then look at the drive's state for
 * what changed and at the command log for what was sent and in which order. Parameterised suites
 * cover new tables, wipes, refusals and error mapping. Mode 8 takes another path, which configures
 * a private area and logs in instead of writing a table. Because the log accumulates, tests clear
 * it where setup or an earlier call would disturb a count.
 */
#include "data/byte_order.h"
#include "sdk/common/include/mvk_api.h"
#include "sdk/common/mvk_config.h"
#include "sdk/tests/command_log.h"
#include "sdk/tests/wipe_recorder.h"
#include "testing/clock/VirtualClock.h"
#include "testing/emu/EmuSgBackend.h"
#include "testing/emu/SecureDrive.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The block is 16 bytes long, the length the mode 8 calls accept, and its bytes all differ, so a
// search for it in wiped memory cannot match by chance on a run of equal bytes.
const Bytes kDigest = {0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0};

// A unit of an emulated drive: its role and size in 512-byte sectors.
struct Unit {
  bool cdrom;
  // Sectors stay 512 bytes even for a CD-ROM unit, whose own blocks have 2048. A unit of 8192
  // sectors therefore has 2048 blocks if it is a CD-ROM.
  uint32_t sectors;
};

// Holds one decoded 8-byte entry of the domain table. The defaulted comparison covers all four
// fields, so a single expectation also catches a flag that was not dropped.
struct Entry {
  uint8_t type;
  uint8_t number;
  uint16_t flags;
  uint32_t size;
  bool operator==(const Entry&) const = default;
};

// GoogleTest uses this operator to show both entries when a comparison fails. The casts to int
// matter because a uint8_t would be printed as a character.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{type " << int(e.type) << ", number " << int(e.number) << ", flags " << e.flags << ", size " << e.size
            << "}";
}

// One drive whose unit k is LUN k on /dev/sg<k>, U3 flag set, mark 0 personalised and closed.
class Resizing : public ::testing::Test {
 public:
  Resizing() : backend(emu) {}
  // The destructor body runs before the members are destroyed, so the API is closed while the
  // emulator, the backend and the clock still exist.
  ~Resizing() override { Mvk_CloseAPI(); }

  // Fills in the units and areas first, then builds the info and mark pages from them, and starts
  // the API last so that it meets a finished drive. Anything a test changes afterwards is changed
  // under a running API.
  void addDrive(uint8_t mode, const std::vector<Unit>& units, uint32_t allocationUnit = 2048) {
    d = emu.addDrive("SN-RESIZE-0001", int(units.size()));
    mvkemu::Drive& dr = drive();
    dr.info.mode = mode;
    dr.info.u3Capable = true;
    dr.allocationUnit = allocationUnit;
    for (size_t k = 0; k < units.size(); ++k) {
      mvkemu::Lun& lun = dr.luns[k];
      lun.peripheralType = units[k].cdrom ? 0x05 : 0x00;
      lun.blockSize = units[k].cdrom ? 2048 : 512;
      // The divisor is 4 for a CD-ROM and 1 otherwise, so 8192 sectors become 2048 or 8192 blocks.
      // A CD-ROM size should be a multiple of 4, since the division drops the remainder.
      lun.blockCount = units[k].sectors / (lun.blockSize / 512);
      if (!units[k].cdrom) dr.areas[uint8_t(k)].size = units[k].sectors;
      emu.mapNode(int(k), d, int(k));
    }
    mvkemu::buildInfoPages(dr);
    mvkemu::syncMarkPage(dr);
    uint32_t v = 0;
    Mvk_InitAPI(&v);
  }
  // Mode 27: CD-ROM LUN 0, secure LUN 1, public LUN 2.
  void addThreeUnitDrive(uint32_t cd, uint32_t secure, uint32_t pub, uint32_t allocationUnit = 2048) {
    addDrive(27, {{true, cd}, {false, secure}, {false, pub}}, allocationUnit);
  }
  // Mode 8: one unit with a private part of privatePart sectors behind kDigest.
  void addModeEightDrive(uint32_t sectors, uint32_t privatePart) {
    addDrive(8, {{false, sectors}});
    mvkemu::setAreaPassword(drive(), 0, kDigest);
    drive().areas[0].securedSize = privatePart;
  }

  // Looks the drive up by index on each call. It needs addDrive first: until then d is 0 but no
  // drive has been added.
  mvkemu::Drive& drive() { return emu.state().drives[size_t(d)]; }
  Entry entry(size_t k) {
    // Entries follow a single count byte, so entry 1 starts at offset 9, with its flags at 11 and
    // its size at 13, both low byte first.
    const uint8_t* e = &drive().domainTable[1 + 8 * k];
    return {e[0], e[1], loadLE16(e + 2), loadLE32(e + 4)};
  }
  // Writes straight into the emulated table without sending a command, so it leaves no trace in
  // the log. The flags go low byte first: 0x0100 is stored as 00 01.
  void setFlags(size_t k, uint16_t flags) {
    drive().domainTable[1 + 8 * k + 2] = uint8_t(flags);
    drive().domainTable[1 + 8 * k + 3] = uint8_t(flags >> 8);
  }
  bool markOpen() { return drive().secure.marks[0].open; }
  // The drive answers the closest-size query with this size.
  void answerClosest(uint32_t size) {
    // Replaces the emulator's own rounding for the rest of the test. The size is sent low byte
    // first, so 20480, which is 0x5000, goes out as 00 50 00 00.
    emu.onGrouped(0x00, 0x20, [size](mvkemu::Command& c) {
      Bytes reply = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
      c.reply(reply);
    });
  }

  // The result holds positions in the emulator's log, so comparing two of them tells which command
  // came first. A longer head narrows the search, for example to one unit.
  std::vector<size_t> indexesOf(std::initializer_list<uint8_t> head) const { return mvktest::indexesOf(emu, head); }
  size_t count(std::initializer_list<uint8_t> head) const { return indexesOf(head).size(); }
  // Looks for the four commands that alter the drive here: the table write, the CD-ROM write, the
  // area configuration and the format. Queries and sessions may still be in the log. Commands from
  // before the call under test count too, unless the log was cleared.
  bool changedNothing() const {
    return count({0xF7, 0x00, 0x22}) == 0 && count({0xF7, 0x00, 0x42}) == 0 && count({0xF7, 0x00, 0xA2}) == 0 &&
           count({0xF7, 0x01, 0x05}) == 0;
  }

  // (start, count) of each CD-ROM write to the unit; every byte written is zero and the data is
  // count blocks long.
  std::vector<std::pair<uint32_t, uint32_t>> wipes(uint8_t unit, size_t* bytes = nullptr) const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    size_t total = 0;
    for (size_t i : indexesOf({0xF7, 0x00, 0x42, unit})) {
      const auto& c = emu.log()[i];
      // Start and count are stored high byte first in the command, at bytes 4 and 8, unlike the
      // little-endian domain table. A pair of 16 and 9 means nine blocks from block 16, with 18432
      // bytes of data.
      uint32_t blocks = loadBE32(&c.cdb[8]);
      out.emplace_back(loadBE32(&c.cdb[4]), blocks);
      EXPECT_EQ(size_t(blocks) * 2048, c.dataOut.size());
      EXPECT_TRUE(std::all_of(c.dataOut.begin(), c.dataOut.end(), [](uint8_t b) { return b == 0; }));
      total += c.dataOut.size();
    }
    if (bytes) *bytes = total;
    return out;
  }
  // The unit carries a volume from sector 0 whose partition ends at sector size.
  ::testing::AssertionResult formattedOver(size_t lun, uint32_t size) {
    auto& sectors = drive().luns[lun].sectors;
    auto it = sectors.find(0);
    if (it == sectors.end()) return ::testing::AssertionFailure() << "sector 0 empty";
    const uint8_t* mbr = it->second.data();
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) return ::testing::AssertionFailure() << "no signature";
    // The first partition entry of an MBR begins at byte 446 and has its start sector at +8 and
    // its length at +12. A start of 128 with 6016 sectors would end at 6144, so the check holds
    // for whatever start the format chooses.
    uint32_t end = loadLE32(mbr + 446 + 8) + loadLE32(mbr + 446 + 12);
    if (end != size) return ::testing::AssertionFailure() << "partition ends at " << end;
    return ::testing::AssertionSuccess();
  }

  // The order of these members matters: the backend is built from the emulator, so the emulator
  // must be declared first, and it is then also destroyed after the backend.
  mvkemu::Emulator emu;
  mvkemu::EmuSgBackend backend;
  mvktest::VirtualClock clock;
  int d = 0;
};

}  // namespace

// New tables: which unit absorbs the change and how the rewritten entries look.
struct TableCase {
  const char* name;
  uint8_t mode;
  std::vector<Unit> units;
  bool cdrom;  // Mvk_ResizeCDPartition, else Mvk_ResizePartition
  // Given in 512-byte sectors for both calls, including the CD-ROM one.
  uint32_t requested;
  std::vector<uint32_t> sizes;  // new size of each unit, by LUN
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class ResizeTables : public Resizing, public ::testing::WithParamInterface<TableCase> {};

TEST_P(ResizeTables, OtherUnitsAbsorbTheChange) {
  const TableCase& t = GetParam();
  addDrive(t.mode, t.units);
  // Permanent write protection (area block byte 24 clear) passes and is dropped; so is any flag.
  for (size_t k = 0; k < t.units.size(); ++k) setFlags(k, t.units[k].cdrom ? 0x0100 : 0x0001);
  int status = t.cdrom ? Mvk_ResizeCDPartition(0, t.requested) : Mvk_ResizePartition(0, t.requested, nullptr, 0);
  ASSERT_EQ(0, status);
  ASSERT_EQ(1u, count({0xF7, 0x00, 0x22}));
  ASSERT_EQ(t.units.size(), size_t(drive().domainTable[0]));
  for (size_t k = 0; k < t.units.size(); ++k) {
    // The flags are expected to be 0 although each unit was given one above, and the type follows
    // the unit's role: 3 for a CD-ROM and 2 for the others.
    Entry want{uint8_t(t.units[k].cdrom ? 3 : 2), uint8_t(k), 0, t.sizes[k]};
    EXPECT_EQ(want, entry(k)) << "LUN " << k;
    // The table counts 512-byte sectors while the CD-ROM unit reports 2048-byte blocks, so a table
    // size of 6144 must show up as 1536 blocks.
    uint32_t perBlock = t.units[k].cdrom ? 4 : 1;
    EXPECT_EQ(t.sizes[k] / perBlock, drive().luns[k].blockCount) << "LUN " << k;
  }
  EXPECT_FALSE(markOpen());
  // Found closed: closed at the end; a CD-ROM resize also closes it before opening it again.
  EXPECT_EQ(t.cdrom ? 2u : 1u, count({0xF7, 0x00, 0x8F, 0x03, 0x00}));
}

// In every case the new sizes add up to the old total. For CdromWouldVanish the secure area grows
// by 10240 but the CD-ROM area has only 8192, so the remaining 20480 - 14336 = 6144 sectors are
// split into 3072 and 3072. SecureWouldVanish does the same from the other side: 16384 - 12288 =
// 4096 leaves 2048 each. In mode 21 the secure unit is LUN 0 and the CD-ROM LUN 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResizeTables,
    ::testing::Values(
        // Secure + 2048: the CD-ROM area gives them up, the public area keeps its size.
        TableCase{"SecureGrowsCdromShrinks",
                  27,
                  {{true, 8192}, {false, 4096}, {false, 8192}},
                  false,
                  6144,
                  {6144, 6144, 8192}},
        TableCase{"SecureShrinksCdromGrows",
                  27,
                  {{true, 8192}, {false, 4096}, {false, 8192}},
                  false,
                  2048,
                  {10240, 2048, 8192}},
        // The CD-ROM area would reach 0 or less: it takes half of the rest, the public area the other.
        TableCase{
            "CdromWouldVanish", 27, {{true, 8192}, {false, 4096}, {false, 8192}}, false, 14336, {3072, 14336, 3072}},
        TableCase{
            "CdromExactlyZero", 27, {{true, 8192}, {false, 4096}, {false, 8192}}, false, 12288, {4096, 12288, 4096}},
        // No CD-ROM unit: the public unit absorbs.
        TableCase{"NoCdromPublicAbsorbs", 7, {{false, 4096}, {false, 8192}}, false, 8192, {8192, 4096}},
        // Mode 21 has no public unit.
        TableCase{"CdromAndSecureOnly", 21, {{false, 8192}, {true, 8192}}, false, 10240, {10240, 6144}},
        // The CD-ROM area resized: the secure area absorbs, the public area keeps its size.
        TableCase{"CdromGrowsSecureShrinks",
                  27,
                  {{true, 4096}, {false, 8192}, {false, 8192}},
                  true,
                  6144,
                  {6144, 6144, 8192}},
        TableCase{"CdromShrinksSecureGrows", 21, {{false, 8192}, {true, 8192}}, true, 2048, {14336, 2048}},
        TableCase{
            "SecureWouldVanish", 27, {{true, 4096}, {false, 4096}, {false, 8192}}, true, 12288, {12288, 2048, 2048}}),
    [](const ::testing::TestParamInfo<TableCase>& p) { return std::string(p.param.name); });

TEST_F(Resizing, CdromResizeFormatsTheSecureUnit) {
  addThreeUnitDrive(4096, 8192, 8192);
  drive().luns[1].sectors[100] = Bytes(512, 0xEE);  // old contents of the secure unit
  ASSERT_EQ(MVK_OK, Mvk_ResizeCDPartition(0, 6144));
  // The CD-ROM area grew from 4096 to 6144, so the secure area fell by 2048 from 8192 to 6144, and
  // the new partition must end exactly there.
  EXPECT_TRUE(formattedOver(1, 6144));
  EXPECT_EQ(0u, drive().luns[2].sectors.count(0));  // the public unit is left alone
  auto format = indexesOf({0xF7, 0x01, 0x05, 0x01});
  ASSERT_FALSE(format.empty());
  auto pulse = indexesOf({0xF7, 0x01, 0x00, 0x01, 0x50});  // the secure unit after the format
  ASSERT_EQ(1u, pulse.size());
  // The comparison uses the last format command, so the pulse has to follow the whole format and
  // not just its start.
  EXPECT_GT(pulse[0], format.back());
}

TEST_F(Resizing, SecureResizeLeavesTheUnitsToALaterFormat) {
  addThreeUnitDrive(8192, 4096, 8192);
  ASSERT_EQ(MVK_OK, Mvk_ResizePartition(0, 6144, nullptr, 0));
  // This call changes the secure unit's size as well, but unlike the CD-ROM resize it sends no
  // format command.
  EXPECT_EQ(0u, count({0xF7, 0x01, 0x05}));
}

// Wipe of the CD-ROM area's first min(new size, 128) sectors, in pieces of at most 16 blocks.
struct WipeCase {
  const char* name;
  bool cdrom;
  std::vector<Unit> units;  // mode 27
  uint32_t allocationUnit;
  uint32_t requested;
  // Start and count are in 2048-byte blocks. An area of 100 sectors has 25 blocks and is written
  // as 16 and then 9; the limit of 128 sectors gives 32 blocks, written as 16 and 16.
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  size_t bytes;
};

void PrintTo(const WipeCase& c, std::ostream* os) { *os << c.name; }

class ResizeWipes : public Resizing, public ::testing::WithParamInterface<WipeCase> {};

TEST_P(ResizeWipes, ZerosTheStartOfTheCdromArea) {
  const WipeCase& w = GetParam();
  addThreeUnitDrive(w.units[0].sectors, w.units[1].sectors, w.units[2].sectors, w.allocationUnit);
  // The old contents cover 40 blocks, more than the 32 a wipe can reach, so there is something to
  // erase in each block that the last loop checks.
  for (uint32_t b = 0; b < 40; ++b) drive().luns[0].sectors[b] = Bytes(2048, 0xC5);
  int status = w.cdrom ? Mvk_ResizeCDPartition(0, w.requested) : Mvk_ResizePartition(0, w.requested, nullptr, 0);
  ASSERT_EQ(0, status);
  size_t bytes = 0;
  EXPECT_EQ(w.writes, wipes(0, &bytes));
  EXPECT_EQ(w.bytes, bytes);
  auto written = indexesOf({0xF7, 0x00, 0x42, 0x00});
  auto pulse = indexesOf({0xF7, 0x01, 0x00, 0x00, 0x50});
  ASSERT_EQ(1u, pulse.size());
  ASSERT_FALSE(written.empty());
  // The CD-ROM unit gets its single pulse only after the last zero block has been written.
  EXPECT_GT(pulse[0], written.back());
  // The emulator keeps no entry for a block that was zeroed, so a missing entry, not a stored
  // block of zeros, is the sign of a wiped one.
  for (uint32_t b = 0; b < bytes / 2048; ++b) EXPECT_EQ(0u, drive().luns[0].sectors.count(b)) << "block " << b;
}

// An allocation unit of 4 lets a size of 100 sectors through unrounded, which 2048 would not. In
// SecureResizedCdromLeft100 the secure area grows from 2048 to 4096 and takes 2048 of the CD-ROM's
// 2148 sectors, leaving 100, or 25 blocks and 51200 bytes. In SecureResizedCdromLeft6144 the area
// left is larger than 128 sectors, so the wipe stops at 65536 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResizeWipes,
    ::testing::Values(
        WipeCase{
            "CdromOf100Sectors", true, {{true, 4096}, {false, 4096}, {false, 8192}}, 4, 100, {{0, 16}, {16, 9}}, 51200},
        WipeCase{"CdromOf128Sectors",
                 true,
                 {{true, 4096}, {false, 4096}, {false, 8192}},
                 4,
                 128,
                 {{0, 16}, {16, 16}},
                 65536},
        WipeCase{"CdromOf6144Sectors",
                 true,
                 {{true, 4096}, {false, 8192}, {false, 8192}},
                 2048,
                 6144,
                 {{0, 16}, {16, 16}},
                 65536},
        // The wipe follows the CD-ROM area's new size (100 sectors), not the secure area's (4096):
        // 128 sectors would run past the shrunk CD-ROM area.
        WipeCase{"SecureResizedCdromLeft100",
                 false,
                 {{true, 2148}, {false, 2048}, {false, 8192}},
                 4,
                 4096,
                 {{0, 16}, {16, 9}},
                 51200},
        WipeCase{"SecureResizedCdromLeft6144",
                 false,
                 {{true, 8192}, {false, 4096}, {false, 8192}},
                 2048,
                 6144,
                 {{0, 16}, {16, 16}},
                 65536}),
    [](const ::testing::TestParamInfo<WipeCase>& p) { return std::string(p.param.name); });

TEST_F(Resizing, BusyTableIsAskedAgainAfterAPulseToTheSecureUnit) {
  addThreeUnitDrive(8192, 4096, 8192);
  // The table is requested at most 11 times, with a pulse to the secure unit between two requests.
  // Eleven busy answers therefore use up all attempts and give ten pulses, and the call fails
  // before it changes anything.
  backend.answer({0xF7, 0x00, 0x21}, 11, 31);
  EXPECT_EQ(MVK_ERR_BUSY, Mvk_ResizePartition(0, 6144, nullptr, 0));
  EXPECT_EQ(11u, count({0xF7, 0x00, 0x21}));
  EXPECT_EQ(10u, count({0xF7, 0x01, 0x00, 0x01, 0x00}));
  EXPECT_TRUE(changedNothing());

  emu.clearLog();
  // The busy answers have to be set up again because the first call consumed all eleven. Clearing
  // the log keeps its ten pulses out of the next count.
  backend.answer({0xF7, 0x00, 0x21}, 11, 31);
  EXPECT_EQ(MVK_ERR_BUSY, Mvk_ResizeCDPartition(0, 6144));
  EXPECT_EQ(10u, count({0xF7, 0x01, 0x00, 0x01, 0x00}));
  EXPECT_TRUE(changedNothing());

  emu.clearLog();
  // With one busy answer fewer, the eleventh request succeeds. The number of pulses is still ten,
  // but now the table is written once and the resize goes through.
  backend.answer({0xF7, 0x00, 0x21}, 10, 31);
  EXPECT_EQ(MVK_OK, Mvk_ResizePartition(0, 6144, nullptr, 0));
  EXPECT_EQ(10u, count({0xF7, 0x01, 0x00, 0x01, 0x00}));
  EXPECT_EQ(1u, count({0xF7, 0x00, 0x22}));
  EXPECT_EQ(6144u, entry(1).size);
}

// Refusals before anything is changed.
struct RefusalCase {
  const char* name;
  int status;
  // This is a plain function pointer, so a lambda given here cannot capture anything; it receives
  // the fixture and the drive as arguments instead.
  void (*arrange)(Resizing&, mvkemu::Drive&);
  // Cases that leave out the last two fields ask for 6144 sectors through Mvk_ResizePartition.
  uint32_t requested = 6144;
  bool cdrom = false;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ResizeRefusals : public Resizing, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ResizeRefusals, NothingIsChanged) {
  const RefusalCase& r = GetParam();
  addThreeUnitDrive(8192, 4096, 8192);
  r.arrange(*this, drive());
  // The copy is taken after arrange because some cases edit the table themselves. Clearing the log
  // afterwards limits the checks below to the resize call.
  Bytes before = drive().domainTable;
  emu.clearLog();
  int status = r.cdrom ? Mvk_ResizeCDPartition(0, r.requested) : Mvk_ResizePartition(0, r.requested, nullptr, 0);
  EXPECT_EQ(r.status, status);
  EXPECT_TRUE(changedNothing());
  EXPECT_FALSE(markOpen());
  EXPECT_EQ(before, drive().domainTable);
}

// The three units hold 8192 + 4096 + 8192 = 20480 sectors, so an answer of 20480 + 2048 is more
// than the drive can give. The same bound applies to the CD-ROM call.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResizeRefusals,
    ::testing::Values(
        RefusalCase{"SizeZero", MVK_ERR_BAD_ARGUMENT, [](Resizing&, mvkemu::Drive&) {}, 0},
        RefusalCase{"CdromSizeZero", MVK_ERR_BAD_ARGUMENT, [](Resizing&, mvkemu::Drive&) {}, 0, true},
        RefusalCase{"PasswordSet", MVK_ERR_PASSWORD_SET,
                    [](Resizing&, mvkemu::Drive& dr) { mvkemu::setAreaPassword(dr, 1, kDigest); }},
        RefusalCase{"PasswordSetCdrom", MVK_ERR_PASSWORD_SET,
                    [](Resizing&, mvkemu::Drive& dr) { mvkemu::setAreaPassword(dr, 1, kDigest); }, 6144, true},
        RefusalCase{"CdromLocked", MVK_ERR_CD_LOCKED, [](Resizing& fx, mvkemu::Drive&) { fx.setFlags(0, 0x0008); }},
        RefusalCase{"SecureWriteProtected", MVK_ERR_WRITE_PROTECTED,
                    [](Resizing& fx, mvkemu::Drive& dr) {
                      // The refusal needs the flag together with the area's temporary protection.
                      // With the flag alone the resize succeeds, as the table cases show.
                      fx.setFlags(1, 0x0001);
                      dr.areas[1].temporaryWriteProtect = 1;
                    }},
        RefusalCase{"PublicWriteProtected", MVK_ERR_WRITE_PROTECTED,
                    [](Resizing& fx, mvkemu::Drive& dr) {
                      // Only the secure area is to be resized, yet protection on the public unit
                      // is enough to refuse the call.
                      fx.setFlags(2, 0x0001);
                      dr.areas[2].temporaryWriteProtect = 1;
                    }},
        // The device's table names fewer domains than the mode's units.
        RefusalCase{"TableShorterThanUnits", MVK_ERR_NOT_SUPPORTED,
                    [](Resizing&, mvkemu::Drive& dr) { dr.domainTable[0] = 2; }},
        RefusalCase{"ClosestAboveTheUnits", MVK_ERR_BAD_ARGUMENT,
                    [](Resizing& fx, mvkemu::Drive&) { fx.answerClosest(20480 + 2048); }},
        RefusalCase{"ClosestAboveTheUnitsCdrom", MVK_ERR_BAD_ARGUMENT,
                    [](Resizing& fx, mvkemu::Drive&) { fx.answerClosest(20480 + 2048); }, 6144, true},
        RefusalCase{"ClosestRefused", MVK_ERR_DEVICE,
                    [](Resizing& fx, mvkemu::Drive&) {
                      // A query that the drive refuses gives MVK_ERR_DEVICE, which keeps it apart
                      // from an answered size that is too large.
                      fx.emu.onGrouped(0x00, 0x20, [](mvkemu::Command& c) { c.refuse(1); });
                    }}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

TEST_F(Resizing, ClosestAboveTheUnitsSendsNoTable) {
  addThreeUnitDrive(8192, 4096, 8192);
  answerClosest(20480);  // exactly the units' sum is still sent
  // Only the bound is tested here, so any status other than the bad-argument one will do; the
  // table write counted below shows that the size check was passed.
  EXPECT_NE(MVK_ERR_BAD_ARGUMENT, Mvk_ResizePartition(0, 6144, nullptr, 0));
  EXPECT_EQ(1u, count({0xF7, 0x00, 0x22}));
}

TEST_F(Resizing, UnitsMissingForTheMode) {
  addDrive(7, {{false, 4096}, {false, 8192}});  // no CD-ROM unit
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_ResizeCDPartition(0, 2048));
  Mvk_CloseAPI();
  // Replacing the state removes the first drive, and the API is closed before that so that it does
  // not run against a drive that has gone. The next addDrive starts it again.
  emu.state() = {};
  addDrive(30, {{true, 8192}});  // a CD-ROM unit only
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_ResizeCDPartition(0, 2048));
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_ResizePartition(0, 2048, nullptr, 0));
  EXPECT_TRUE(changedNothing());
}

TEST_F(Resizing, NotInitialised) {
  addThreeUnitDrive(8192, 4096, 8192);
  Mvk_CloseAPI();
  // Cleared after the close, so an empty log at the end proves that neither call sent even a
  // query.
  emu.clearLog();
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_ResizePartition(0, 6144, nullptr, 0));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_ResizeCDPartition(0, 6144));
  EXPECT_TRUE(emu.log().empty());
}

TEST_F(Resizing, RefusedTableGives78AndClosesMarkZero) {
  addThreeUnitDrive(8192, 4096, 8192);
  // The handler stays in place for the whole test, so both resize calls meet the refused table. No
  // CD-ROM write may follow, because a wipe without the new table would erase an area that has not
  // changed.
  emu.onGrouped(0x00, 0x22, [](mvkemu::Command& c) { c.refuse(1); });
  EXPECT_EQ(MVK_ERR_RESIZE_TABLE, Mvk_ResizePartition(0, 6144, nullptr, 0));
  EXPECT_FALSE(markOpen());
  EXPECT_EQ(MVK_ERR_RESIZE_TABLE, Mvk_ResizeCDPartition(0, 6144));
  EXPECT_FALSE(markOpen());
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x42}));
}

// A refused wipe: the new table is in force; the status comes from the device's last error.
struct WipeFailure {
  uint16_t command;
  uint16_t error;
  int status;
};

class ResizeWipeFailures : public Resizing, public ::testing::WithParamInterface<WipeFailure> {};

TEST_P(ResizeWipeFailures, MapTheLastError) {
  const WipeFailure w = GetParam();
  addThreeUnitDrive(8192, 4096, 8192);
  // Only the CD-ROM write fails; the table write before it goes through. The status therefore
  // reports a failure although the sizes have already changed, which the check of entry 1
  // confirms.
  emu.onGrouped(0x00, 0x42, [w](mvkemu::Command& c) { c.refuseAs(w.command, w.error); });
  EXPECT_EQ(w.status, Mvk_ResizePartition(0, 6144, nullptr, 0));
  EXPECT_EQ(6144u, entry(1).size);
  EXPECT_FALSE(markOpen());
  EXPECT_EQ(0u, count({0xF7, 0x01, 0x00, 0x00, 0x50}));
  // This second call starts from the table the first one left behind, with 6144 sectors each for
  // the CD-ROM and the secure area. The wipe fails again, and the secure unit must then not be
  // formatted.
  EXPECT_EQ(w.status, Mvk_ResizeCDPartition(0, 4096));
  EXPECT_FALSE(markOpen());
  EXPECT_EQ(0u, count({0xF7, 0x01, 0x05}));
}

// The first number is the command that the last error names, the second its code. Code 4 appears
// twice: with command 0x42 it means a range error, while with 0x21 the error belongs to another
// command and the general MVK_ERR_FORMAT is returned.
INSTANTIATE_TEST_SUITE_P(Cases, ResizeWipeFailures,
                         ::testing::Values(WipeFailure{0x42, 2, MVK_ERR_NOT_SUPPORTED},
                                           WipeFailure{0x42, 4, MVK_ERR_CD_RANGE},
                                           WipeFailure{0x42, 1, MVK_ERR_CD_KEY_REFUSED},
                                           WipeFailure{0x42, 3, MVK_ERR_CD_WRITE},
                                           WipeFailure{0x21, 4, MVK_ERR_FORMAT}));

TEST_F(Resizing, MarkZeroFoundOpenIsLeftOpen) {
  addThreeUnitDrive(8192, 4096, 8192);
  // Opens mark 0 before the resize, which must then leave it as it found it. The log is cleared
  // next so that only the close commands of the resize itself are counted.
  ASSERT_EQ(MVK_OK, Mvk_OpenContinuousAccess(0, 2));
  ASSERT_TRUE(markOpen());
  emu.clearLog();
  ASSERT_EQ(MVK_OK, Mvk_ResizePartition(0, 6144, nullptr, 0));
  EXPECT_TRUE(markOpen());
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x8F, 0x03}));
}

// Mode 8: the private part of the one unit is configured inside an area session; no table.
TEST_F(Resizing, ModeEightConfiguresThePrivatePart) {
  addModeEightDrive(16384, 8192);
  // Makes the drive close the area when it is configured, which forces the resize to open a second
  // session and log in.
  drive().secure.configureLeavesOpen = false;
  ASSERT_EQ(MVK_OK, Mvk_ResizePartition(0, 6000, kDigest.data(), uint32_t(kDigest.size())));
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x22}));
  auto configure = indexesOf({0xF7, 0x00, 0xA2, 0x00});
  ASSERT_EQ(1u, configure.size());
  const auto& a2 = emu.log()[configure[0]];
  const mvk::Config& cfg = mvk::config();
  EXPECT_EQ(cfg.changeKeyGuard[0], a2.cdb[6]);
  EXPECT_EQ(cfg.configureGuard[0], a2.cdb[7]);
  ASSERT_EQ(20u, a2.dataOut.size());
  // The requested 6000 sectors are not a multiple of 2048 and become 6144, three units. The
  // configuration block, the drive's secured size and the new partition must all show the rounded
  // value.
  EXPECT_EQ(6144u, loadLE32(a2.dataOut.data()));  // N, the closest size
  EXPECT_EQ(6144u, drive().areas[0].securedSize);
  // Opened again (type 3 on the unit) and logged in with the block, user 0.
  auto sessions = indexesOf({0xF7, 0x00, 0x8B, 0x00, 0x03});
  auto login = indexesOf({0xF7, 0x00, 0xA4, 0x00, 0x00});
  // One session is for the configuration and one for the login that follows it. The order is
  // checked through the log positions.
  ASSERT_EQ(2u, sessions.size());
  ASSERT_EQ(1u, login.size());
  EXPECT_GT(login[0], configure[0]);
  EXPECT_EQ(kDigest, drive().secure.lastPasswordBlock);
  EXPECT_TRUE(formattedOver(0, 6144));
  // Two different states are checked at the end: the area stays open for the user, while mark 0 is
  // closed again.
  EXPECT_EQ(1u, drive().areas[0].open);
  EXPECT_FALSE(markOpen());
}

TEST_F(Resizing, ModeEightWipesTheBlockAndTheSessionKeys) {
  addModeEightDrive(16384, 8192);
  drive().secure.configureLeavesOpen = false;
  // Must exist before the call, since it can only record buffers wiped during its own lifetime.
  mvktest::WipeRecording recording;
  ASSERT_EQ(MVK_OK, Mvk_ResizePartition(0, 4096, kDigest.data(), 16));
  const auto& wiped = recording.wiped();
  auto holds = [&](const Bytes& needle) {
    return std::any_of(wiped.begin(), wiped.end(), [&](const std::vector<uint8_t>& w) {
      // A search inside each wiped buffer is needed because the block or key may be only a part of
      // a larger one.
      return std::search(w.begin(), w.end(), needle.begin(), needle.end()) != w.end();
    });
  };
  Bytes block = kDigest;
  // The 16 digest bytes are expected with 16 zero bytes behind them, so the wipe has to cover the
  // full 32-byte block and not just the bytes the caller passed.
  block.resize(32, 0);
  EXPECT_TRUE(holds(block));
  EXPECT_TRUE(holds(Bytes(drive().secure.lastKey.begin(), drive().secure.lastKey.end())));
}

TEST_F(Resizing, ModeEightOpenAreaNeedsNoLogin) {
  addModeEightDrive(16384, 8192);
  ASSERT_EQ(MVK_OK, Mvk_ResizePartition(0, 4096, kDigest.data(), 16));  // the configure leaves it open
  // The area is still open after the configuration, so no login is sent and the format follows
  // directly.
  EXPECT_EQ(0u, count({0xF7, 0x00, 0xA4}));
  EXPECT_TRUE(formattedOver(0, 4096));
  EXPECT_EQ(1u, drive().areas[0].open);
}

TEST_F(Resizing, ModeEightNeedsAPasswordBlock) {
  addModeEightDrive(16384, 8192);
  // The three calls are a null block with a good length, a good block with length 0, and a length
  // of 17, one more than the 16 accepted elsewhere. Each must fail before the area is configured.
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ResizePartition(0, 4096, nullptr, 16));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ResizePartition(0, 4096, kDigest.data(), 0));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ResizePartition(0, 4096, kDigest.data(), 17));
  EXPECT_TRUE(changedNothing());
}

TEST_F(Resizing, ModeEightConfigureRefusedGives52) {
  addModeEightDrive(16384, 8192);
  // The refusal is stored under the command byte, and its value is the error code. After a refused
  // configuration the format must not run, since the private part still has its old size.
  drive().secure.refuse[0xA2] = 1;
  EXPECT_EQ(MVK_ERR_CONFIGURE, Mvk_ResizePartition(0, 4096, kDigest.data(), 16));
  EXPECT_FALSE(markOpen());
  EXPECT_EQ(0u, count({0xF7, 0x01, 0x05}));
}

struct LoginFailure {
  uint16_t error;
  int status;
};

class ResizeModeEightLogins : public Resizing, public ::testing::WithParamInterface<LoginFailure> {};

TEST_P(ResizeModeEightLogins, MapTheOpenError) {
  addModeEightDrive(16384, 8192);
  // Without this the area would stay open, the login would be skipped, and the refusal set for
  // 0xA4 would never be met.
  drive().secure.configureLeavesOpen = false;
  drive().secure.refuse[0xA4] = GetParam().error;
  EXPECT_EQ(GetParam().status, Mvk_ResizePartition(0, 4096, kDigest.data(), 16));
  // By now the configuration has succeeded, but a failed login still stops the format, and mark 0
  // is closed on this path too.
  EXPECT_EQ(0u, count({0xF7, 0x01, 0x05}));
  EXPECT_FALSE(markOpen());
}

// The statuses do not follow the order of the error codes: 1, 2, 3 and 4 give 53, 56, 58 and 57,
// so one cannot be worked out from the other by adding an offset.
INSTANTIATE_TEST_SUITE_P(Cases, ResizeModeEightLogins,
                         ::testing::Values(LoginFailure{2, 56}, LoginFailure{4, 57}, LoginFailure{1, 53},
                                           LoginFailure{3, 58}));
