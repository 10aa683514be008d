#include "sdk/common/CSCSIFunction.h"
#include "sdk/windows/CSCSITransporter.h"
#include "testing/emu/SecureDrive.h"
#include "testing/emu/WindowsFrontEnds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

class WindowsTransport : public ::testing::Test {
 protected:
  WindowsTransport() {
    drive = mvkemu::addSecureDrive(emu);
    system.addVolume('E', drive, 0, win::DRIVE_REMOVABLE);
    system.addVolume('F', drive, 1, win::DRIVE_CDROM);
  }
  size_t count(const std::string& call) const {
    auto calls = system.calls();
    return size_t(std::count(calls.begin(), calls.end(), call));
  }

  mvkemu::Emulator emu;
  mvkemu::WindowsFrontEnds system{emu};
  int drive = 0;
};

TEST(PassThroughBlock, HoldsTheDirectLayoutOfAThirtyTwoBitProcess) {
  const unsigned char cdb[12] = {0xFF, 0x21, 0x00, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  struct Case {
    unsigned char direction;
  } cases[] = {{MVK_DIR_IN}, {MVK_DIR_OUT}, {MVK_DIR_NONE}};
  for (const Case& c : cases) {
    unsigned char data[512];
    unsigned char block[kPassThroughSize];
    std::memset(block, 0xEE, sizeof block);
    ASSERT_TRUE(CSCSITransporter::BuildPassThroughDirect(block, cdb, 12, c.direction, data, 512, 10));
    EXPECT_EQ(block[0], 0x2C);
    EXPECT_EQ(block[1], 0x00);
    EXPECT_EQ(block[3], 0);
    EXPECT_EQ(block[4], 1);
    EXPECT_EQ(block[5], 0);
    EXPECT_EQ(block[6], 0x0C);
    EXPECT_EQ(block[7], 0x18);
    EXPECT_EQ(block[8], c.direction);
    EXPECT_EQ(le32(block + 12), 512u);
    EXPECT_EQ(le32(block + 16), 10u);
    EXPECT_EQ(win::UlongToPtr(le32(block + 20)), data);
    const unsigned char senseOffset[4] = {0x30, 0, 0, 0};
    EXPECT_EQ(std::memcmp(block + 24, senseOffset, 4), 0);
    EXPECT_EQ(std::memcmp(block + 28, cdb, 12), 0);
    for (size_t i = 40; i < kPassThroughSize; ++i) EXPECT_EQ(block[i], 0) << i;
  }
  unsigned char block[kPassThroughSize];
  unsigned char longCdb[17] = {};
  EXPECT_FALSE(CSCSITransporter::BuildPassThroughDirect(block, longCdb, 17, MVK_DIR_NONE, nullptr, 0, 10));
}

TEST_F(WindowsTransport, DriveLetterTargetRunsTheBlockOnTheEmulatedUnitAndClosesTheVolume) {
  CSCSITransporter t;
  ASSERT_EQ(t.setTarget('e', nullptr), 0u);
  unsigned char inquiry[44] = {};
  const unsigned char cdb[12] = {0x12, 0, 0, 0, 44};
  EXPECT_EQ(t.SendSCSICmd(cdb, MVK_DIR_IN, inquiry, sizeof inquiry, 10), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry + 36), 8), "PMAP1234");
  EXPECT_EQ(system.calls(), (std::vector<std::string>{"open E: 1", "SPTD E: 120000", "close E:"}));
  ASSERT_FALSE(emu.log().empty());
  EXPECT_EQ(emu.log().back().via, "sptd");
  EXPECT_EQ(emu.log().back().lun, 0);
}

TEST_F(WindowsTransport, ResultsFollowTheWindowsConvention) {
  CSCSITransporter letter, index;
  letter.setTarget('E', nullptr);
  index.setTarget(3);
  const unsigned char unknown[12] = {0xE9};
  const unsigned char tur[12] = {};
  unsigned char sense[18] = {};
  // An opcode the unit does not know: CHECK CONDITION, status 2.
  EXPECT_EQ(letter.SendSCSICmd(unknown, MVK_DIR_NONE, nullptr, 0, 10), uint32_t(-2));
  EXPECT_EQ(index.SendSCSICmd(tur, MVK_DIR_NONE, sense, 0, 10), 1u);
  EXPECT_EQ(letter.SendSCSICmd(tur, 7, sense, 0, 10), 4u);
  EXPECT_EQ(letter.SendSCSICmd(nullptr, MVK_DIR_NONE, sense, 0, 10), 1u);
  unsigned char data[8];
  EXPECT_EQ(letter.SendSCSICmd(tur, MVK_DIR_IN, nullptr, sizeof data, 10), 1u);
  system.passThroughError = [](const std::array<uint8_t, 12>&) { return win::ERROR_GEN_FAILURE; };
  EXPECT_EQ(letter.SendSCSICmd(tur, MVK_DIR_NONE, sense, 0, 10), 31u);
  CSCSITransporter missing;
  missing.setTarget('Q', nullptr);
  EXPECT_EQ(missing.SendSCSICmd(tur, MVK_DIR_NONE, sense, 0, 10), 2u);
}

TEST_F(WindowsTransport, VolumeOpenTriesFourAccessModesInUpToTwoPasses) {
  system.volume('E').accessMode = 4;
  CSCSITransporter t;
  win::HANDLE h = t.OpenVolume('E');
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(count("open E: failed"), 3u);
  EXPECT_EQ(count("open E: 4"), 1u);
  t.CloseVolume(h);

  system.clearCalls();
  system.volume('E').accessMode = 0;
  EXPECT_EQ(t.OpenVolume('E'), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(count("open E: failed"), 8u);
}

TEST_F(WindowsTransport, ShortInquiryIsZeroFilledOnlyOnADriveLetterTarget) {
  // The unit answers 36 bytes.
  emu.on(0x12, [](mvkemu::Command& cmd) {
    std::vector<uint8_t> answer(36, 0x41);
    cmd.reply(answer);
  });
  const unsigned char cdb[12] = {0x12, 0, 0, 0, 44};
  unsigned char buffer[44];
  std::memset(buffer, 0xAA, sizeof buffer);
  CSCSITransporter letter;
  letter.setTarget('E', nullptr);
  EXPECT_EQ(letter.SendSCSICmd(cdb, MVK_DIR_IN, buffer, 44, 10), 0u);
  for (int i = 36; i < 44; ++i) EXPECT_EQ(buffer[i], 0) << i;

  std::memset(buffer, 0xAA, sizeof buffer);
  win::HANDLE volume = OpenVolumeHandle('E');
  CSCSITransporter handle;
  handle.setTarget(0, volume);
  EXPECT_EQ(handle.SendSCSICmd(cdb, MVK_DIR_IN, buffer, 44, 10), 0u);
  for (int i = 36; i < 44; ++i) EXPECT_EQ(buffer[i], 0xAA) << i;
  CloseVolumeHandle(volume);
}

TEST_F(WindowsTransport, LockAndDismountRetryASecondApartAndReportWhichStepFailed) {
  struct Case {
    int lockFailures, dismountFailures;
    uint32_t result;
    size_t locks, dismounts;
  } cases[] = {
      {5, 3, 0, 6, 4},
      {6, 0, MVK_VOL_LOCK, 6, 0},
      {0, 4, MVK_VOL_DISMOUNT, 1, 4},
  };
  for (const Case& c : cases) {
    system.clearCalls();
    system.volume('E').lockFailures = c.lockFailures;
    system.volume('E').dismountFailures = c.dismountFailures;
    win::HANDLE h = nullptr;
    EXPECT_EQ(LockDismountVolume_for_DriveLetter('E', &h), c.result);
    EXPECT_EQ(count("FSCTL_LOCK E:"), c.locks);
    EXPECT_EQ(count("FSCTL_DISMOUNT E:"), c.dismounts);
    auto pauses = system.pauses();
    EXPECT_EQ(size_t(std::count(pauses.begin(), pauses.end(), 1000u)),
              size_t(c.lockFailures + std::min(c.dismountFailures, c.result == MVK_VOL_LOCK ? 0 : 4)));
    if (c.result == 0) {
      EXPECT_EQ(UnlockVolume_for_Handle(h), 0u);
      CloseVolumeHandle(h);
    } else {
      EXPECT_EQ(h, win::INVALID_HANDLE_VALUE);
      EXPECT_EQ(count("close E:"), 1u);
    }
  }
  system.volume('E').accessMode = 0;
  win::HANDLE h = nullptr;
  EXPECT_EQ(LockDismountVolume_for_DriveLetter('E', &h), MVK_VOL_OPEN);
  system.volume('E').accessMode = 1;
  system.volume('E').unlockFailures = 6;
  h = OpenVolumeHandle('E');
  EXPECT_EQ(UnlockVolume_for_Handle(h), MVK_VOL_UNLOCK);
  CloseVolumeHandle(h);
}

TEST_F(WindowsTransport, CommandLayerWritesTheGroupedFormCodeFirst) {
  CSCSIFunction f;
  ASSERT_EQ(f.setTarget('E', nullptr), 0u);
  TDeviceConfiguration table{};
  EXPECT_EQ(f.U3CFG__Get_Device_Configuration(&table), 0u);
  EXPECT_EQ(count("SPTD E: FF2100"), 1u);
  EXPECT_GT(table.ucCount, 0);

  unsigned char id[512] = {};
  f.Get_FlashExtend_ID(1, id);
  f.Get_FlashExtend_ID(0, id);
  std::vector<std::array<uint8_t, 12>> blocks;
  std::vector<size_t> lengths;
  for (const auto& c : emu.log())
    if (c.cdb[0] == 0x06 && c.cdb[1] == 0x56) {
      blocks.push_back(c.cdb);
      lengths.push_back(c.length);
    }
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0][4], 0x5A);
  EXPECT_EQ(blocks[1][4], 0x00);
  EXPECT_EQ(lengths, (std::vector<size_t>{512, 10}));
}

TEST_F(WindowsTransport, DeviceIndexTargetSendsNothing) {
  CSCSIFunction f(2);
  TDeviceConfiguration table{};
  EXPECT_EQ(f.U3CFG__Get_Device_Configuration(&table), 1u);
  EXPECT_TRUE(system.calls().empty());
}

}  // namespace
