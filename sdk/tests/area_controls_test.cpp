/*
 * Runs the public Mvk_ calls against an emulated secure drive and checks three things: the
 * returned status, the commands the drive logged, and the drive's state afterwards. The fixture
 * adds the drive and opens the API before a test, then closes the API after it. Tests edit the
 * drive's domain table and area blocks directly, call the API, and look in the log for commands by
 * their leading bytes. As the log accumulates, a test clears it whenever a count must cover only
 * the calls that follow.
 */
#include "sdk/common/include/mvk_api.h"
#include "sdk/tests/command_log.h"
#include "testing/clock/VirtualClock.h"
#include "testing/emu/EmuSgBackend.h"
#include "testing/emu/SecureDrive.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Little-endian read at any alignment: E0 1F 00 00 gives 8160. Each byte is widened to unsigned
// before the shift, so a high byte of 0x80 or more does not overflow an int.
uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Mode 21: the secure unit (LUN 0) on sg0, the CD-ROM unit (LUN 1) on sg1.
class AreaControls : public ::testing::Test {
 protected:
  AreaControls() : backend(emu) {
    d = mvkemu::addSecureDrive(emu);
    uint32_t v = 0;
    Mvk_InitAPI(&v);
  }
  // The destructor body runs before the members are destroyed, so the API closes while the backend
  // and the emulator still exist.
  ~AreaControls() override { Mvk_CloseAPI(); }

  mvkemu::Drive& drive() { return emu.state().drives[size_t(d)]; }
  // Byte 0 of the table is the number of domains and the 8-byte entries follow it, so unit 0
  // starts at byte 1 and unit 1 at byte 9.
  uint8_t* entry(int unit) { return &drive().domainTable[1 + 8 * size_t(unit)]; }
  bool markOpen() { return drive().secure.marks[0].open; }

  std::vector<size_t> indexesOf(std::initializer_list<uint8_t> head) const { return mvktest::indexesOf(emu, head); }
  size_t count(std::initializer_list<uint8_t> head) const { return indexesOf(head).size(); }
  // Only TEST UNIT READY (the settle loop) follows the last command with this head.
  bool onlySettleAfter(std::initializer_list<uint8_t> head) const {
    // Searches from the last match, so earlier traffic does not matter. A head that was not logged
    // at all gives false, which keeps a missing read from passing as "nothing followed".
    auto at = indexesOf(head);
    if (at.empty()) return false;
    for (size_t i = at.back() + 1; i < emu.log().size(); ++i)
      if (emu.log()[i].cdb[0] != 0x00) return false;
    return true;
  }

  // The emulator is declared before the backend because the backend is constructed from it;
  // members are built in this order and destroyed in reverse.
  mvkemu::Emulator emu;
  mvkemu::EmuSgBackend backend;
  mvktest::VirtualClock clock;
  int d = 0;
};

}  // namespace

TEST_F(AreaControls, SetWriteProtectChecksItsValues) {
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_SetWriteProtect(0, 2, 0));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_SetWriteProtect(0, 1, 2));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_SetWriteProtect_Temporarily(0, 2, 0));
  EXPECT_TRUE(emu.log().empty());
  // These values are in range, so unlike the calls above this one may query the drive before
  // refusing. Only the write command must be absent.
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_SetWriteProtect(1, 1, 0));  // the CD-ROM domain
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x26}));
}

TEST_F(AreaControls, SetWriteProtectChangesOnlyBitZeroInsideMarkZero) {
  // Protection is already off, so the configuration read is the last real command and no write
  // follows.
  ASSERT_EQ(MVK_OK, Mvk_SetWriteProtect(0, 0, 0));
  EXPECT_TRUE(onlySettleAfter({0xF7, 0x00, 0x21}));

  entry(0)[2] = 0x02;
  emu.clearLog();
  ASSERT_EQ(MVK_OK, Mvk_SetWriteProtect(0, 0, 1));  // bit 0 already 0
  EXPECT_TRUE(onlySettleAfter({0xF7, 0x00, 0x21}));

  ASSERT_EQ(MVK_OK, Mvk_SetWriteProtect(0, 1, 0));
  auto set = indexesOf({0xF7, 0x00, 0x26});
  ASSERT_EQ(1u, set.size());
  EXPECT_EQ((Bytes{0x00, 0x01, 0x00}), Bytes(emu.log()[set[0]].dataOut.begin(), emu.log()[set[0]].dataOut.begin() + 3));
  // The counts run from the last clearLog and so include the call that changed nothing. One 8B and
  // one 8F therefore both belong to the real change.
  EXPECT_EQ(1u, count({0xF7, 0x00, 0x8B, 0xF8, 0x04}));
  EXPECT_EQ(1u, count({0xF7, 0x00, 0x8F, 0x03}));
  EXPECT_EQ(1u, count({0xF7, 0x01, 0x00, 0x00, 0x00}));  // pulse with flag 0
  EXPECT_FALSE(markOpen());
  uint8_t wp = 0;
  ASSERT_EQ(MVK_OK, Mvk_GetWriteProtect(0, &wp));
  EXPECT_EQ(1, wp);
  EXPECT_EQ(0x01, entry(0)[2]);

  // The drive now refuses the write itself. The error must reach the caller, and mark 0 must still
  // end up closed.
  emu.onGrouped(0x00, 0x26, [](mvkemu::Command& c) { c.refuse(1); });
  EXPECT_EQ(MVK_ERR_WRITE_PROTECT, Mvk_SetWriteProtect(0, 0, 0));
  EXPECT_FALSE(markOpen());
}

TEST_F(AreaControls, TemporaryProtectionLivesInTheAreaBlock) {
  drive().areas[0].temporaryWriteProtect = 1;
  ASSERT_EQ(MVK_OK, Mvk_SetWriteProtect_Temporarily(0, 1, 0));
  // The flag already has the requested value, so the call ends after reading the area block, with
  // no write and no 8F command.
  EXPECT_TRUE(onlySettleAfter({0xF7, 0x00, 0xA0, 0x00}));
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x8F}));

  drive().areas[0].temporaryWriteProtect = 0;
  emu.clearLog();
  ASSERT_EQ(MVK_OK, Mvk_SetWriteProtect_Temporarily(0, 1, 0));
  auto set = indexesOf({0xF7, 0x00, 0x26, 0x00, 0x50});
  ASSERT_EQ(1u, set.size());
  EXPECT_EQ((Bytes{0x00, 0x01, 0x00}), emu.log()[set[0]].dataOut);
  EXPECT_EQ(1u, count({0xF7, 0x00, 0x8B, 0xF8, 0x04}));
  EXPECT_FALSE(markOpen());
  bool temporary = false;
  ASSERT_EQ(MVK_OK, Mvk_GetWriteProtect_Temporarily(0, &temporary));
  EXPECT_TRUE(temporary);
  // The temporary flag leaves the domain table's protection byte untouched.
  EXPECT_EQ(0x00, entry(0)[2]);
}

TEST_F(AreaControls, BusyConfigurationIsAskedTenTimesMore) {
  uint8_t wp = 9;
  // Eleven busy answers use up the first try and its ten repeats, with a 100-microsecond pause
  // before each repeat. The caller's value stays 9 because nothing was read.
  backend.answer({0xF7, 0x00, 0x21}, 11, 31);
  EXPECT_EQ(MVK_ERR_BUSY, Mvk_GetWriteProtect(0, &wp));
  EXPECT_EQ(11u, count({0xF7, 0x00, 0x21}));
  EXPECT_EQ(10u, clock.count(100us));
  EXPECT_EQ(9, wp);

  emu.clearLog();
  // With one busy answer fewer, the eleventh and last try succeeds.
  backend.answer({0xF7, 0x00, 0x21}, 10, 31);
  EXPECT_EQ(MVK_OK, Mvk_GetWriteProtect(0, &wp));
  EXPECT_EQ(11u, count({0xF7, 0x00, 0x21}));
  EXPECT_EQ(0, wp);

  backend.answer({0xF7, 0x00, 0x21}, 11, 31);
  EXPECT_EQ(MVK_ERR_BUSY, Mvk_SetWriteProtect(0, 1, 0));
  backend.answer({0xF7, 0x00, 0x21}, 11, 31);
  EXPECT_EQ(MVK_ERR_BUSY, Mvk_FormatPartition(0, nullptr, 0));
  backend.answer({0xF7, 0x00, 0x21}, 1, 31);
  EXPECT_EQ(MVK_OK, Mvk_FormatPartition(0, nullptr, 0));
}

TEST_F(AreaControls, MediaChangedPulsesEveryCdromDomain) {
  auto& t = drive().domainTable;
  // The count must be raised to 3 for the third entry, at byte 17, to be part of the table.
  t[0] = 3;
  t[1 + 16] = 3;  // third domain: CD-ROM, number 2
  t[1 + 16 + 1] = 2;
  emu.clearLog();
  ASSERT_EQ(MVK_OK, Mvk_SetDevice_MediaChanged(0));
  EXPECT_EQ(1u, count({0xF7, 0x01, 0x00, 0x01, 0x50}));
  EXPECT_EQ(1u, count({0xF7, 0x01, 0x00, 0x02, 0x50}));
  // The total of two shows that domain 0, which is not a CD-ROM, gets no pulse.
  EXPECT_EQ(2u, count({0xF7, 0x01, 0x00}));

  // With neither entry of type 3 any more, the call still succeeds but sends no pulse.
  t[1 + 8] = 2;
  t[1 + 16] = 2;
  emu.clearLog();
  ASSERT_EQ(MVK_OK, Mvk_SetDevice_MediaChanged(0));
  EXPECT_EQ(0u, count({0xF7, 0x01, 0x00}));
}

TEST_F(AreaControls, StatusOfTheThreeAreas) {
  // The outputs start at 9 so that a zero found afterwards must have been written by the call.
  uint8_t state = 9;
  uint32_t failed = 9, maximum = 9;
  ASSERT_EQ(MVK_OK, Mvk_GetStatus(0, 1, &state, &failed, &maximum));
  EXPECT_EQ(0, state);
  EXPECT_EQ(0u, failed);
  EXPECT_EQ(0u, maximum);

  // Bit 3 of the CD-ROM entry's flag byte is what turns the reported state to 1.
  entry(1)[2] = 0x08;
  state = 9;
  ASSERT_EQ(MVK_OK, Mvk_GetStatus(0, 3, &state, &failed, &maximum));
  EXPECT_EQ(1, state);
  EXPECT_EQ(0u, failed);
  EXPECT_EQ(0u, maximum);

  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_GetStatus(0, 4, &state, &failed, &maximum));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_GetStatus(0, 1, nullptr, &failed, &maximum));

  EXPECT_EQ(MVK_ERR_NO_HIDDEN_AREA, Mvk_GetStatus(0, 2, &state, &failed, &maximum));
  drive().hiddenSize = 64;
  drive().hiddenMaxAttempts = 3;
  drive().privateMaxAttempts = 10;
  drive().areas[255] = mvkemu::Area{100, 100, 1, 2};
  // The information pages are rebuilt from the drive's fields, so this has to follow the edits
  // above for the new sizes and limits to be visible.
  mvkemu::buildInfoPages(drive());
  ASSERT_EQ(MVK_OK, Mvk_GetStatus(0, 2, &state, &failed, &maximum));
  EXPECT_EQ(1, state);
  EXPECT_EQ(2u, failed);
  EXPECT_EQ(10u, maximum);  // the protected area's maximum

  drive().domainTable[0] = 1;  // the CD-ROM unit's entry lies beyond the table
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_GetStatus(0, 3, &state, &failed, &maximum));
}

TEST_F(AreaControls, UnitSizeAsksTheDevice) {
  uint32_t unit = 0;
  // The refusal comes only after the drive has been asked: a C6 05 command is logged, but the unit
  // size command is not.
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_GetUnitSize(0, 2, &unit));
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x20}));
  EXPECT_LT(0u, count({0xC6, 0x05}));
  ASSERT_EQ(MVK_OK, Mvk_GetUnitSize(0, 3, &unit));
  auto asked = indexesOf({0xF7, 0x00, 0x20, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(2048u, unit);
  EXPECT_FALSE(markOpen());
}

TEST_F(AreaControls, FormatPartitionOfTheSecureUnit) {
  const unsigned char label[] = "SECURE-DATA-LONGER";
  // The length leaves out the terminating zero, so 18 characters are passed, of which the volume
  // label keeps the first 11.
  ASSERT_EQ(MVK_OK, Mvk_FormatPartition(1, label, sizeof label - 1));  // the CD-ROM unit's identifier
  const mvkemu::Lun& unit = drive().luns[0];
  Bytes mbr = mvkemu::readPiece(unit, 0);
  EXPECT_EQ(0x55, mbr[510]);
  // Byte 458 is the sector count in the first MBR partition entry (446 + 12). The partition starts
  // at sector 32, so it covers 32 sectors fewer than the unit.
  EXPECT_EQ(8192u - 32, le32(mbr, 458));
  Bytes boot = mvkemu::readPiece(unit, 32);
  // The root directory follows the reserved sectors and two FAT copies. With 1 reserved sector and
  // 32 sectors per FAT, for example, it would be at 32 + 1 + 64 = 97.
  uint32_t root = 32 + boot[14] + 2 * (boot[22] | boot[23] << 8);
  auto name = [&] {
    Bytes entry = mvkemu::readPiece(unit, root);
    return std::string(entry.begin(), entry.begin() + 11);
  };
  EXPECT_EQ("SECURE-DATA", name());
  EXPECT_TRUE(drive().luns[1].sectors.empty());
  EXPECT_FALSE(markOpen());
  EXPECT_EQ(1u, count({0xF7, 0x01, 0x00, 0x00, 0x50}));

  ASSERT_EQ(MVK_OK, Mvk_FormatPartition(0, nullptr, 0));
  // Formatting without a label leaves this sector all zero, which also shows that the previous
  // label was wiped.
  EXPECT_EQ(Bytes(512, 0), mvkemu::readPiece(unit, root));

  std::vector<unsigned char> longLabel(5000, 'L');
  EXPECT_EQ(MVK_OK, Mvk_FormatPartition(0, longLabel.data(), uint32_t(longLabel.size())));
  EXPECT_EQ("LLLLLLLLLLL", name());
  // A null label is accepted only with length 0.
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_FormatPartition(0, nullptr, 3));
}

TEST_F(AreaControls, FormatPartitionOfAModeEightSplit) {
  struct Case {
    uint32_t password, open;
    int status;
    uint32_t size;  // sectors formatted
  };
  // The password part is taken from the end of 8192 sectors. While closed, the other part is
  // formatted: 8192 - 3000 = 5192. Once open, the password part itself is formatted: 3000. If it
  // fills the unit and is closed, nothing remains and the call returns 55.
  const Case cases[] = {{3000, 0, 0, 8192 - 3000}, {3000, 1, 0, 3000}, {8192, 0, 55, 0}, {8192, 1, 0, 8192}};
  for (const Case& c : cases) {
    // Sectors left by the previous case would otherwise hide a format that wrote nothing, or make
    // the refused case look as if it had written.
    drive().luns[0].sectors.clear();
    drive().areas[0] = mvkemu::Area{8192, c.password, c.open, 0};
    EXPECT_EQ(c.status, Mvk_FormatPartition(0, nullptr, 0)) << c.password << " " << c.open;
    if (c.status != 0) {
      EXPECT_TRUE(drive().luns[0].sectors.empty());
      continue;
    }
    EXPECT_EQ(c.size - 32, le32(mvkemu::readPiece(drive().luns[0], 0), 458)) << c.password << " " << c.open;
  }
}

TEST_F(AreaControls, WriteProtectedUnitIsNotFormatted) {
  entry(0)[2] = 0x01;
  drive().areas[0].temporaryWriteProtect = 1;
  EXPECT_EQ(MVK_ERR_WRITE_PROTECTED, Mvk_FormatPartition(0, nullptr, 0));
  EXPECT_TRUE(drive().luns[0].sectors.empty());
  // Only the temporary flag is cleared; the domain entry still has its protection bit set, yet
  // formatting goes through. The area block's flag is the one that decides here.
  drive().areas[0].temporaryWriteProtect = 0;
  EXPECT_EQ(MVK_OK, Mvk_FormatPartition(0, nullptr, 0));

  emu.failCommand(1, mvkemu::Failure::CheckCondition);
  EXPECT_EQ(MVK_ERR_DEVICE, Mvk_FormatPartition(0, nullptr, 0));
  // An empty domain table has no entry for the unit, which is reported as unsupported and not as a
  // device error.
  drive().domainTable[0] = 0;
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_FormatPartition(0, nullptr, 0));
}
