/*
 * Sends commands from the command layer down to the emulated Windows calls and checks what reaches
 * the drive and what comes back. A target is handed from CSCSIFunction to CSCSICommander to
 * CSCSITransporter, which sends a command by a pass-through call on a drive letter or volume
 * handle, or as reports on a HID channel. The tests read the system's call trace, the emulator's
 * command log and the HID device's record of reads and writes, and switch on emulated faults to
 * reach the result codes. The target has to be set before a command is sent.
 */
#include "data/byte_order.h"
#include "sdk/common/CSCSIFunction.h"
#include "sdk/windows/CSCSITransporter.h"
#include "testing/emu/SecureDrive.h"
#include "testing/emu/WindowsFrontEnds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Unit 0 of the drive is the removable volume E and unit 1 the CD-ROM volume F. system is built on
// emu, so emu has to be declared first.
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

// The header is 0x2C, or 44, bytes: 28 bytes of fields and a CDB field of 16. The sense offset is
// 0x30, or 48, so four bytes lie between the header and the sense area, whose length is 0x18, or
// 24.
TEST(PassThroughBlock, HoldsTheDirectLayoutOfAThirtyTwoBitProcess) {
  const unsigned char cdb[12] = {0xFF, 0x21, 0x00, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  struct Case {
    unsigned char direction;
  } cases[] = {{MVK_DIR_IN}, {MVK_DIR_OUT}, {MVK_DIR_NONE}};
  for (const Case& c : cases) {
    unsigned char data[512];
    unsigned char block[kPassThroughSize];
    // The filler shows that the builder clears what it does not set: a 12-byte CDB ends at byte
    // 39, and everything from byte 40 on must be 0.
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
    EXPECT_EQ(loadLE32(block + 12), 512u);
    EXPECT_EQ(loadLE32(block + 16), 10u);
    EXPECT_EQ(win::UlongToPtr(loadLE32(block + 20)), data);
    const unsigned char senseOffset[4] = {0x30, 0, 0, 0};
    EXPECT_EQ(std::memcmp(block + 24, senseOffset, 4), 0);
    EXPECT_EQ(std::memcmp(block + 28, cdb, 12), 0);
    for (size_t i = 40; i < kPassThroughSize; ++i) EXPECT_EQ(block[i], 0) << i;
  }
  unsigned char block[kPassThroughSize];
  // One byte more than the CDB field can hold is refused, not cut short.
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
  // The full trace shows that the volume is opened for this one command and closed after it.
  // 120000 is the first three CDB bytes in hex.
  EXPECT_EQ(system.calls(), (std::vector<std::string>{"open E: 1", "SPTD E: 120000", "close E:"}));
  ASSERT_FALSE(emu.log().empty());
  EXPECT_EQ(emu.log().back().via, "sptd");
  EXPECT_EQ(emu.log().back().lun, 0);
}

// A SCSI status comes back negated, so status 2 is uint32_t(-2), while a Windows error comes back
// as it is, such as 31 for ERROR_GEN_FAILURE. Bad arguments give small codes: 1 for a null CDB or
// for a null buffer with a length, 4 for an unknown direction. A device index gives 1 and a volume
// that cannot be opened gives 2.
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

TEST_F(WindowsTransport, CheckConditionIsAnErrorOnTheLetterAndTheVolumeHandleRoutes) {
  const unsigned char unknown[12] = {0xE9};
  const unsigned char tur[12] = {};
  unsigned char sense[18] = {};
  win::HANDLE volume = OpenVolumeHandle('E');
  ASSERT_NE(volume, win::INVALID_HANDLE_VALUE);
  CSCSITransporter letter, handle;
  letter.setTarget('E', nullptr);
  // Sending does not use up the handle: two commands go through it, and the test that opened it
  // closes it.
  handle.setTarget(0, volume);
  for (CSCSITransporter* t : {&letter, &handle}) {
    EXPECT_EQ(t->SendSCSICmd(tur, MVK_DIR_NONE, sense, 0, 10), 0u);
    // An opcode the unit does not know: CHECK CONDITION, status 2.
    EXPECT_EQ(t->SendSCSICmd(unknown, MVK_DIR_NONE, nullptr, 0, 10), uint32_t(-2));
  }
  CloseVolumeHandle(volume);
}

// At first the volume accepts only the fourth access mode, so one pass gives three failures and a
// success. With no accepted mode both passes run to the end: 2 times 4 is 8 failures.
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
  // A result of 0 does not tell that the answer was short. The letter route clears bytes 36 to 43,
  // while the handle route below leaves the caller's bytes there.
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
  // The counts include the first try: five lock failures and then a success make 6 locks, three
  // dismount failures and a success make 4 dismounts. Six lock failures end the call before a
  // dismount is tried, and four dismount failures end it with the dismount code.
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
    // Each failed try is followed by a pause of 1000 ms, the last one too: the rows give 5 + 3 =
    // 8, then 6, then 4 pauses.
    EXPECT_EQ(size_t(std::count(pauses.begin(), pauses.end(), 1000u)),
              size_t(c.lockFailures + std::min(c.dismountFailures, c.result == MVK_VOL_LOCK ? 0 : 4)));
    // On success the caller gets the locked handle and has to unlock and close it. On failure the
    // call has closed the volume itself and hands back INVALID_HANDLE_VALUE.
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
  // The CDB is 0xFF, then the code, then the group, so the configuration query, code 0x21 in group
  // 0, appears as FF2100.
  EXPECT_EQ(count("SPTD E: FF2100"), 1u);
  EXPECT_GT(table.ucCount, 0);

  // The argument changes both the CDB and the transfer: 1 gives 0x5A in byte 4 and a length of
  // 512, 0 gives 0 in byte 4 and a length of 10.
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

// One drive reached by every kind of target: its drive letter, an open handle of its volume, its HID
// channel and a device index.
class TargetMasks : public WindowsTransport {
 protected:
  TargetMasks() {
    path =
        "\\\\?\\hid#vid_1b1c&pid_e010#8&" + std::to_string(getpid()) + "&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    system.addHid(path, drive);
  }
  ~TargetMasks() override {
    if (volume != win::INVALID_HANDLE_VALUE) CloseVolumeHandle(volume);
  }
  // Points f at the drive by the given kind. The volume handle is opened once and then shared by
  // later calls; a kind outside these four leaves f as it was.
  void aim(CSCSIFunction& f, unsigned char kind) {
    if (kind == mvk::kTargetLetter) f.setTarget('E', nullptr);
    if (kind == mvk::kTargetVolume) {
      if (volume == win::INVALID_HANDLE_VALUE) volume = OpenVolumeHandle('E');
      f.setTarget(0, volume);
    }
    if (kind == mvk::kTargetHidPath) f.setTarget(path.c_str(), int(path.size()), 1);
    if (kind == mvk::kTargetSgIndex) f.setTarget(2);
  }
  size_t sent(uint8_t b0, uint8_t b1) const {
    return size_t(std::count_if(emu.log().begin(), emu.log().end(),
                                [&](const mvkemu::LoggedCommand& c) { return c.cdb[0] == b0 && c.cdb[1] == b1; }));
  }

  std::string path;
  win::HANDLE volume = win::INVALID_HANDLE_VALUE;
};

// Kind k is allowed by bit 1 << (k - 1): kind 3 needs bit 4, so mask 11, which is 8 + 2 + 1,
// refuses it and mask 4 accepts it. Kind 0 has no bit and is refused even by 15.
TEST_F(TargetMasks, BothLevelsCopyTheTargetDownAndRefuseAKindOutsideTheMask) {
  // Mask bits: 1 drive letter, 2 volume handle, 4 HID path, 8 device index.
  const struct Case {
    unsigned char kind, mask;
    uint32_t result;
  } cases[] = {
      {1, 15, 0}, {2, 15, 0}, {3, 15, 0}, {4, 15, 0}, {1, 11, 0}, {2, 11, 0}, {3, 11, 1},
      {4, 11, 0}, {1, 14, 1}, {2, 13, 1}, {3, 4, 0},  {4, 7, 1},  {0, 15, 1},
  };
  for (const Case& c : cases) {
    CSCSIFunction f;
    if (c.kind)
      aim(f, c.kind);
    else
      f.setTarget(mvk::Target{});
    CSCSICommander commander;
    EXPECT_EQ(f.setCommanderTarget(commander, c.mask), c.result) << int(c.kind) << " in " << int(c.mask);
    // The type is copied down on a refusal too, so only the result tells that the target may not
    // be used.
    EXPECT_EQ(commander.target().type, c.kind);
    CSCSITransporter transport;
    EXPECT_EQ(commander.setTransporterTarget(transport, c.mask), c.result) << int(c.kind) << " in " << int(c.mask);
    EXPECT_EQ(transport.target().type, c.kind);
  }
}

TEST_F(TargetMasks, EveryKindCanBeSetAndAHidTargetWithoutAPathHasTheFirstSubModeAndNoChannel) {
  CSCSIFunction f;
  const uint32_t kinds[] = {1, 0, 0, 0, 0, 1};  // 0 and 5 refused
  for (unsigned char kind = 0; kind <= 5; ++kind) EXPECT_EQ(f.setTargetType(kind), kinds[kind]) << int(kind);
  // Two lengths that fit no path, and a length given without a path. setTarget accepts all three,
  // puts sub-mode 1 in place of the 2 asked for and leaves the path empty; the error comes only
  // with the first command, before a system call is made.
  for (int length : {0, -1, 12}) {
    const char* given = length > 0 ? nullptr : path.c_str();
    EXPECT_EQ(f.setTarget(given, length, 2), 0u) << length;
    EXPECT_EQ(f.target().type, mvk::kTargetHidPath);
    EXPECT_EQ(f.target().subMode, 1);
    EXPECT_EQ(f.target().devicePath[0], 0);
    system.clearCalls();
    TDeviceConfiguration table{};
    EXPECT_EQ(f.U3CFG__Get_Device_Configuration(&table), MVK_HID_NO_MUTEX) << length;
    EXPECT_TRUE(system.calls().empty());
  }
}

TEST_F(TargetMasks, RequestSenseIsRefusedOnTheHidRouteWhileFullMaskCommandsTravelEveryRoute) {
  const struct Route {
    unsigned char kind;
    uint32_t sense;
  } routes[] = {{mvk::kTargetLetter, 0}, {mvk::kTargetVolume, 0}, {mvk::kTargetHidPath, 1}};
  for (const Route& r : routes) {
    CSCSIFunction f;
    aim(f, r.kind);
    emu.clearLog();
    system.clearCalls();
    unsigned char sense[18] = {};
    EXPECT_EQ(f.Request_Sense(sense, sizeof sense), r.sense) << int(r.kind);
    CSCSICommander commander;
    commander.setTarget(f.target());
    EXPECT_EQ(commander.Request_Sense(sense, sizeof sense), r.sense) << int(r.kind);
    // One request comes from f and one from the commander, so an allowed route logs two and the
    // refused one none.
    EXPECT_EQ(sent(0x03, 0x00), r.sense == 0 ? 2u : 0u) << int(r.kind);
    if (r.sense != 0) {
      EXPECT_TRUE(system.calls().empty()) << int(r.kind);
    }
    TDeviceConfiguration table{};
    EXPECT_EQ(f.U3CFG__Get_Device_Configuration(&table), 0u) << int(r.kind);
    EXPECT_EQ(sent(0xFF, 0x21), 1u) << int(r.kind);
  }
}

// A volume operation reaches the system only for a volume-handle target, whatever handle the target held
// before it was aimed elsewhere; the other kinds answer 0 and send no control code.
TEST_F(TargetMasks, VolumeLockUnlockAndDismountGoOnlyToAVolumeHandleTarget) {
  const unsigned char kinds[] = {mvk::kTargetLetter, mvk::kTargetHidPath, mvk::kTargetSgIndex, mvk::kTargetVolume};
  for (unsigned char kind : kinds) {
    CSCSIFunction f;
    aim(f, mvk::kTargetVolume);
    aim(f, kind);
    CSCSICommander commander;
    commander.setTarget(f.target());
    // These operations answer 1 when carried out, unlike the send calls, where 0 is success.
    const uint32_t expected = kind == mvk::kTargetVolume ? 1u : 0u;
    const size_t calls = kind == mvk::kTargetVolume ? 2u : 0u;
    system.clearCalls();
    EXPECT_EQ(f.LockVolume(), expected) << int(kind);
    EXPECT_EQ(commander.LockVolume(), expected) << int(kind);
    EXPECT_EQ(count("FSCTL_LOCK E:"), calls) << int(kind);
    EXPECT_EQ(f.DismountVolume(), expected) << int(kind);
    EXPECT_EQ(commander.DismountVolume(), expected) << int(kind);
    EXPECT_EQ(count("FSCTL_DISMOUNT E:"), calls) << int(kind);
    EXPECT_EQ(f.UnlockVolume(), expected) << int(kind);
    EXPECT_EQ(commander.UnlockVolume(), expected) << int(kind);
    EXPECT_EQ(count("FSCTL_UNLOCK E:"), calls) << int(kind);
    // Three operations by two callers make 6 calls for the volume handle and none for the other
    // kinds, so an extra open or close would show here.
    EXPECT_EQ(system.calls().size(), 3 * calls) << int(kind);
  }
}

// A control call that fails gives the Windows error it left, on a drive letter and on a caller's handle alike.
TEST_F(TargetMasks, AFailedPassThroughCallGivesItsWindowsErrorOnEveryPassThroughRoute) {
  const unsigned char tur[12] = {};
  for (unsigned char kind : {mvk::kTargetLetter, mvk::kTargetVolume}) {
    for (win::DWORD error : {win::DWORD(win::ERROR_GEN_FAILURE), win::DWORD(win::ERROR_ACCESS_DENIED)}) {
      CSCSIFunction f;
      aim(f, kind);
      CSCSITransporter t;
      ASSERT_EQ(t.setTarget(f.target()), 0u);
      system.passThroughError = [error](const std::array<uint8_t, 12>&) { return error; };
      unsigned char sense[18] = {};
      EXPECT_EQ(t.SendSCSICmd(tur, MVK_DIR_NONE, sense, 0, 10), error) << int(kind);
      system.passThroughError = nullptr;
      EXPECT_EQ(t.SendSCSICmd(tur, MVK_DIR_NONE, sense, 0, 10), 0u) << int(kind);
    }
  }
}

// A device index can pass the mask check above, but there is no route for it here: the result is 1
// and the system is not called.
TEST_F(WindowsTransport, DeviceIndexTargetSendsNothing) {
  CSCSIFunction f(2);
  TDeviceConfiguration table{};
  EXPECT_EQ(f.U3CFG__Get_Device_Configuration(&table), 1u);
  EXPECT_TRUE(system.calls().empty());
}

}  // namespace

namespace {

// Gives the drive a HID channel at a path that holds the process id. The mutex for the channel is
// named after the path and is seen by other processes, so test runs side by side need different
// paths.
class HidTransport : public ::testing::Test {
 protected:
  HidTransport() {
    drive = mvkemu::addSecureDrive(emu);
    path =
        "\\\\?\\hid#vid_1b1c&pid_e010#7&" + std::to_string(getpid()) + "&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    system.addHid(path, drive);
  }
  // Returns the transporter it was given, so that the command can follow in the same expression.
  CSCSITransporter& aimed(CSCSITransporter& t, unsigned char subMode = 1) {
    t.setTarget(path.c_str(), int(path.size()), subMode);
    return t;
  }
  mvkemu::WindowsHid& hid() { return system.hid(path); }

  mvkemu::Emulator emu;
  mvkemu::WindowsFrontEnds system{emu};
  int drive = 0;
  std::string path;
};

// The bytes after the first three count up from 3, so a test can tell where each of them lands in
// a report.
const unsigned char kConfiguration[12] = {0xFF, 0x21, 0x00, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Byte 0 of the report is the report number, which leaves 64 bytes of payload. Sub-mode 1 moves
// the code and group to bytes 1 and 2 and puts only CDB bytes 3 to 11 at 17 to 25; sub-mode 2
// leaves bytes 1 and 2 at 0 and carries the whole CDB from byte 17. Both give the length at 3, the
// number of data reports at 7, and 1 at 15 for a read.
TEST_F(HidTransport, CommandReportFormsCarryTheBlockAfterTheirTags) {
  struct Case {
    unsigned char subMode;
    const char* tag;
  } cases[] = {{1, "TORM"}, {2, "PMAP"}};
  for (const Case& c : cases) {
    hid().writes.clear();
    unsigned char reply[512] = {};
    CSCSITransporter t;
    aimed(t, c.subMode).SendSCSICmd(kConfiguration, MVK_DIR_IN, reply, sizeof reply, 10);
    ASSERT_FALSE(hid().writes.empty());
    const std::vector<uint8_t>& r = hid().writes.front();
    ASSERT_EQ(r.size(), 65u);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[11]), 4), c.tag);
    EXPECT_EQ(loadLE32(&r[3]), 512u);
    EXPECT_EQ(loadLE32(&r[7]), 8u);  // 512 bytes in 64-byte payloads
    EXPECT_EQ(r[15], 1);
    if (c.subMode == 1) {
      EXPECT_EQ(r[1], 0x21);
      EXPECT_EQ(r[2], 0x00);
      EXPECT_TRUE(std::equal(r.begin() + 17, r.begin() + 26, kConfiguration + 3));
      EXPECT_EQ(r[26], 0);
    } else {
      EXPECT_EQ(r[1], 0);
      EXPECT_EQ(r[2], 0);
      EXPECT_TRUE(std::equal(r.begin() + 17, r.begin() + 29, kConfiguration));
    }
  }
}

// The HID route wants a block that begins with 0xFF, and an INQUIRY begins with 0x12. The check
// comes before the system is called, so the trace stays empty.
TEST_F(HidTransport, NonVendorBlockIsRefusedWithoutTouchingTheDevice) {
  const unsigned char inquiry[12] = {0x12, 0, 0, 0, 44};
  unsigned char buffer[44];
  CSCSITransporter t;
  EXPECT_EQ(aimed(t).SendSCSICmd(inquiry, MVK_DIR_IN, buffer, 44, 10), MVK_HID_NOT_VENDOR);
  EXPECT_TRUE(system.calls().empty());
}

TEST_F(HidTransport, SmallReadFetchesDataAndStatusReportsInOneRead) {
  // onGrouped takes the group first and the code second, the other way round from bytes 1 and 2 of
  // the CDB.
  emu.onGrouped(0x00, 0x21, [](mvkemu::Command& cmd) {
    std::vector<uint8_t> answer(100);
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = uint8_t(i + 1);
    cmd.reply(answer);
  });
  unsigned char reply[100] = {};
  CSCSITransporter t;
  EXPECT_EQ(aimed(t).SendSCSICmd(kConfiguration, MVK_DIR_IN, reply, sizeof reply, 10), 0u);
  EXPECT_EQ(loadLE32(&hid().writes.front()[7]), 2u);
  // 100 bytes need two payloads of 64; with the status report that makes 3 reports of 65 bytes, or
  // 195, in one read.
  EXPECT_EQ(hid().readSizes, std::vector<size_t>{195});
  for (int i = 0; i < 100; ++i) ASSERT_EQ(reply[i], uint8_t(i + 1)) << i;

  hid().statusByte = 1;
  CSCSITransporter again;
  EXPECT_EQ(aimed(again).SendSCSICmd(kConfiguration, MVK_DIR_IN, reply, sizeof reply, 10), uint32_t(-1));
}

TEST_F(HidTransport, ShortTransfersAndUnusableReportsHaveTheirOwnResults) {
  const unsigned char write[12] = {0xFF, 0x22, 0x00};
  unsigned char data[200] = {};
  struct Case {
    // A pointer to member names the fault flag, so that the loop can set it for one case and clear
    // it before the next.
    bool mvkemu::WindowsHid::*fault;
    const unsigned char* cdb;
    unsigned char direction;
    uint32_t length;
    uint32_t result;
  } cases[] = {
      {&mvkemu::WindowsHid::shortCommand, kConfiguration, MVK_DIR_IN, 100, MVK_HID_SHORT_COMMAND},
      {&mvkemu::WindowsHid::shortDataOut, write, MVK_DIR_OUT, 65, MVK_HID_SHORT_DATA_OUT},
      {&mvkemu::WindowsHid::shortStatus, write, MVK_DIR_OUT, 65, MVK_HID_SHORT_STATUS},
      {&mvkemu::WindowsHid::capsFail, kConfiguration, MVK_DIR_IN, 100, MVK_HID_NO_CAPS},
  };
  for (const Case& c : cases) {
    hid().*c.fault = true;
    CSCSITransporter t;
    EXPECT_EQ(aimed(t).SendSCSICmd(c.cdb, c.direction, data, c.length, 10), c.result);
    hid().*c.fault = false;
  }
  // Reads above 512 bytes go report by report.
  unsigned char big[1024] = {};
  const unsigned char readBig[12] = {0xFF, 0x05, 0x01};
  hid().shortDataIn = true;
  CSCSITransporter t;
  EXPECT_EQ(aimed(t).SendSCSICmd(readBig, MVK_DIR_IN, big, sizeof big, 10), MVK_HID_SHORT_DATA_IN);
}

TEST_F(HidTransport, FailingDeviceEndsTheExchangeAfterBoundedRestarts) {
  hid().failedReads = 1000;
  unsigned char reply[100] = {};
  CSCSITransporter t;
  EXPECT_EQ(aimed(t).SendSCSICmd(kConfiguration, MVK_DIR_IN, reply, sizeof reply, 10), win::ERROR_GEN_FAILURE);
  // Each exchange stops at its first failed read, so the number of reads is the number of
  // exchanges.
  EXPECT_EQ(hid().readSizes.size(), 7u);  // the first exchange and six restarts
  // The mutex was given back.
  win::HANDLE m = win::CreateMutexA(nullptr, win::FALSE, path.substr(path.rfind('\\') + 1).c_str());
  EXPECT_EQ(win::WaitForSingleObject(m, 0), win::WAIT_OBJECT_0);
  win::ReleaseMutex(m);
  win::CloseHandle(m);
}

TEST_F(HidTransport, MissingPathOrBusyMutexGiveTheirCodesAndMessages) {
  CSCSITransporter empty;
  mvk::Target target;
  target.type = mvk::kTargetHidPath;
  target.subMode = 1;
  empty.setTarget(target);
  unsigned char reply[64];
  testing::internal::CaptureStdout();
  EXPECT_EQ(empty.SendSCSICmd(kConfiguration, MVK_DIR_IN, reply, 64, 10), MVK_HID_NO_MUTEX);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\"MyHIDCommandMutex\" object has not been found!\n");

  // Another process holds the device's mutex for longer than the 30 s wait.
  int down[2], up[2];
  ASSERT_EQ(pipe(down), 0);
  ASSERT_EQ(pipe(up), 0);
  std::string name = path.substr(path.rfind('\\') + 1);
  pid_t pid = fork();
  if (pid == 0) {
    win::HANDLE m = win::CreateMutexA(nullptr, win::FALSE, name.c_str());
    win::WaitForSingleObject(m, win::INFINITE);
    char c = 'y';
    if (write(up[1], &c, 1) != 1 || read(down[0], &c, 1) != 1) _exit(2);
    win::ReleaseMutex(m);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(up[0], &c, 1), 1);
  CSCSITransporter busy;
  testing::internal::CaptureStdout();
  EXPECT_EQ(aimed(busy).SendSCSICmd(kConfiguration, MVK_DIR_IN, reply, 64, 10), MVK_WIN_NO_VOLUME);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nWaiting for \"" + path + "\" object is timeout or error!\n");
  // The wait is taken from the pauses the emulated system records, whose sum has to be the full
  // 30000 ms.
  win::DWORD waited = 0;
  for (win::DWORD p : system.pauses()) waited += p;
  EXPECT_EQ(waited, 30000u);
  EXPECT_TRUE(hid().writes.empty());
  ASSERT_EQ(write(down[1], "x", 1), 1);
  waitpid(pid, nullptr, 0);
  CSCSITransporter after;
  EXPECT_EQ(aimed(after).SendSCSICmd(kConfiguration, MVK_DIR_IN, reply, 64, 10), 0u);
}

TEST_F(HidTransport, SuccessfulExchangeLeavesTheMutexFreeForAnotherProcessAtOnce) {
  unsigned char reply[64];
  CSCSITransporter t;
  ASSERT_EQ(aimed(t).SendSCSICmd(kConfiguration, MVK_DIR_IN, reply, 64, 10), 0u);
  std::string name = path.substr(path.rfind('\\') + 1);
  // The question is put from another process because a Windows mutex can be taken again by the
  // thread that already holds it.
  pid_t pid = fork();
  if (pid == 0) {
    win::HANDLE m = win::CreateMutexA(nullptr, win::FALSE, name.c_str());
    _exit(win::WaitForSingleObject(m, 0) == win::WAIT_OBJECT_0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(HidTransport, LargeReadsLaySectorsOverReports) {
  const unsigned char readBlock[12] = {0xFF, 0x05, 0x01};
  std::vector<uint8_t> expected(1024);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = uint8_t(i * 7 + 1);
  // The handler holds expected by reference, so it also serves the larger contents assigned
  // further down.
  emu.onGrouped(0x01, 0x05, [&](mvkemu::Command& cmd) { cmd.reply(expected); });
  // 65-byte reports: 8 reports per sector, one read of all of them with the status.
  std::vector<uint8_t> got(1024);
  CSCSITransporter t;
  ASSERT_EQ(aimed(t).HID_LargeRead(readBlock, got.data(), uint32_t(got.size())), 0u);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(loadLE32(&hid().writes.front()[7]), 16u);
  // Two sectors of 8 reports and one status report make 17 reports, fetched together.
  EXPECT_EQ(hid().readSizes, std::vector<size_t>{17 * 65});

  // Above 66048 bytes: 513-byte reports one at a time.
  hid().inputLength = 513;
  hid().readSizes.clear();
  // 66560 is one sector above the limit of 66048. At 512 bytes of payload it takes 130 data
  // reports and one status report, 131 reads in all.
  expected.assign(66560, 0);
  // The low byte of i repeats every 256 bytes; adding the sector number makes each sector differ
  // from its neighbours, so a misplaced one shows.
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = uint8_t(i / 512 + i);
  got.assign(expected.size(), 0);
  CSCSITransporter large;
  ASSERT_EQ(aimed(large).HID_LargeRead(readBlock, got.data(), uint32_t(got.size())), 0u);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(hid().readSizes.size(), 131u);
  EXPECT_EQ(hid().readSizes.front(), 513u);

  // No input-buffer count from 256 down to 32 is accepted.
  hid().inputBufferLimit = 16;
  CSCSITransporter refused;
  EXPECT_EQ(aimed(refused).HID_LargeRead(readBlock, got.data(), 1024), MVK_HID_NO_CAPS);
  CSCSITransporter letter;
  letter.setTarget('E', nullptr);
  EXPECT_EQ(letter.HID_LargeRead(readBlock, got.data(), 1024), 1u);
}

TEST_F(HidTransport, LargeReadReportsAFailedStatusReadAsAnError) {
  const unsigned char readBlock[12] = {0xFF, 0x05, 0x01};
  hid().inputLength = 513;
  std::vector<uint8_t> got(66560);
  emu.onGrouped(0x01, 0x05, [&](mvkemu::Command& cmd) { cmd.reply(std::vector<uint8_t>(66560, 1)); });
  // Every report is read; the status report is not there.
  hid().shortStatus = true;
  CSCSITransporter t;
  EXPECT_EQ(aimed(t).HID_LargeRead(readBlock, got.data(), uint32_t(got.size())), MVK_HID_SHORT_STATUS);
}

TEST_F(HidTransport, TheDevicesFailureByteFailsEveryRoute) {
  const unsigned char readBlock[12] = {0xFF, 0x05, 0x01};
  const unsigned char writeBlock[12] = {0xFF, 0x06, 0x01};
  // Sized from the request, so one handler answers both the 1024-byte and the 66560-byte reads.
  emu.onGrouped(0x01, 0x05, [](mvkemu::Command& cmd) { cmd.reply(std::vector<uint8_t>(cmd.buffer.size(), 3)); });
  emu.onGrouped(0x01, 0x06, [](mvkemu::Command&) {});
  struct Case {
    const char* route;
    uint16_t inputLength;
    std::function<uint32_t(CSCSITransporter&, std::vector<uint8_t>&)> run;
    size_t length;
  };
  const Case cases[] = {
      {"large read in one go", 65,
       [&](CSCSITransporter& t, std::vector<uint8_t>& b) {
         return t.HID_LargeRead(readBlock, b.data(), uint32_t(b.size()));
       },
       1024},
      {"large read report by report", 513,
       [&](CSCSITransporter& t, std::vector<uint8_t>& b) {
         return t.HID_LargeRead(readBlock, b.data(), uint32_t(b.size()));
       },
       66560},
      {"large write", 65,
       [&](CSCSITransporter& t, std::vector<uint8_t>& b) {
         return t.HID_LargeWrite(writeBlock, b.data(), uint32_t(b.size()));
       },
       1024},
      {"read of more than one small report set", 65,
       [&](CSCSITransporter& t, std::vector<uint8_t>& b) {
         return t.SendSCSICmd(readBlock, MVK_DIR_IN, b.data(), uint32_t(b.size()), 10);
       },
       1024},
      {"write", 65,
       [&](CSCSITransporter& t, std::vector<uint8_t>& b) {
         return t.SendSCSICmd(writeBlock, MVK_DIR_OUT, b.data(), uint32_t(b.size()), 10);
       },
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    hid().inputLength = c.inputLength;
    std::vector<uint8_t> buffer(c.length, 0x11);
    // The case before left a status byte of 1 behind; reset takes it away for the run that has to
    // succeed.
    hid().statusByte.reset();
    CSCSITransporter good;
    EXPECT_EQ(c.run(aimed(good), buffer), 0u);
    hid().statusByte = 1;
    CSCSITransporter failed;
    EXPECT_EQ(c.run(aimed(failed), buffer), uint32_t(-1));
  }
}

TEST_F(HidTransport, LargeWriteWaitsForReadinessThenSendsTheData) {
  const unsigned char writeBlock[12] = {0xFF, 0x06, 0x01};
  std::vector<uint8_t> received;
  emu.onGrouped(0x01, 0x06, [&](mvkemu::Command& cmd) {
    auto d = cmd.dataOut();
    received.assign(d.begin(), d.end());
  });
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ 0x5A);
  // Three polls answer not ready and the fourth answers ready, which gives the four reads of
  // string 4 counted below.
  hid().readinessPolls = 3;
  CSCSITransporter t;
  ASSERT_EQ(aimed(t).HID_LargeWrite(writeBlock, data.data(), uint32_t(data.size())), 0u);
  EXPECT_EQ(received, data);
  // The command report of a large write gives the length but a report count of 0, and byte 15 is 0
  // where a read has 1.
  const std::vector<uint8_t>& header = hid().writes.front();
  EXPECT_EQ(loadLE32(&header[3]), 1024u);
  EXPECT_EQ(loadLE32(&header[7]), 0u);
  EXPECT_EQ(header[15], 0);
  EXPECT_EQ(std::count(hid().stringReads.begin(), hid().stringReads.end(), 4u), 4);
  EXPECT_EQ(hid().writes.size(), 1u + 16u);  // 1024 bytes in 64-byte payloads

  // Never ready: -1 once more than 5000 ms have passed.
  hid().readinessPolls = 1000000;
  CSCSITransporter late;
  EXPECT_EQ(aimed(late).HID_LargeWrite(writeBlock, data.data(), uint32_t(data.size())), uint32_t(-1));
  // String 6 is read once over the two writes, the good one and the one that gives up.
  EXPECT_EQ(std::count(hid().stringReads.begin(), hid().stringReads.end(), 6u), 1);
}

}  // namespace
