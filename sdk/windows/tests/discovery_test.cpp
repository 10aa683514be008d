/*
 * Checks how the Windows front end learns where it runs and which drive it talks to, with both the
 * system and the drive emulated. The first tests take the version and administrator checks, the
 * device table and the vendor/product filter on their own. The HidRoute tests use the exported
 * ZUZ_ calls: start-up, then a row planted in the global device table, then the operation, judged
 * by the emulator's command log and the drive's state. The DeviceLetters tests describe volumes
 * and storage interfaces and ask which letters belong to one device.
 */
#include "sdk/common/CSCSIFunction.h"
#include "sdk/windows/DeviceTable.h"
#include "sdk/windows/UsbDevices.h"
#include "testing/emu/WindowsFrontEnds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The low byte of the version word is the major number and the next byte the minor one, so 0x0105
// is 5.1 and gives code 1. Major 10 returns 1 and leaves the output alone.
TEST(WindowsVersion, MapsMajorAndMinorToTheVersionCode) {
  mvkemu::Emulator emu;
  mvkemu::WindowsFrontEnds system(emu);
  struct Case {
    win::DWORD version;
    uint32_t result;
    int code;
  } cases[] = {
      {0x0005, 0, 0},  {0x0105, 0, 1}, {0x0205, 0, 1},
      {0x0006, 0, 2},  {0x0106, 0, 3}, {0x0206, 0, 42},  // other 6.x: the caller's value stays
      {0x000A, 1, 42},
  };
  for (const Case& c : cases) {
    system.osVersion = c.version;
    // 42 is no version code, so it shows whether the output was written: 0x0206 returns 0 and
    // still leaves 42, so a result of 0 alone does not mean that a code was stored.
    int code = 42;
    CSCSIFunction f;
    EXPECT_EQ(f.GetWinVersion(&code), c.result) << c.version;
    EXPECT_EQ(code, c.code) << c.version;
  }
}

// Each token step has its own result, 2 to 4; a missing library also gives 4 and a missing
// DuplicateTokenEx gives 5. The failing rows expect the flag to be true, so a caller must look at
// the result before the flag.
TEST(AdministratorCheck, ReportsWhichStepFailed) {
  mvkemu::Emulator emu;
  mvkemu::WindowsFrontEnds system(emu);
  struct Case {
    int tokenStep;
    bool library;
    const char* missing;
    bool administrator;
    uint32_t result;
    bool flag;
  } cases[] = {
      {0, true, "", true, 0, true},
      {0, true, "", false, 0, false},
      {1, true, "", false, 2, true},
      {2, true, "", false, 3, true},
      {3, true, "", false, 4, true},
      {0, false, "", false, 4, true},
      {0, true, "DuplicateTokenEx", false, 5, true},
  };
  for (const Case& c : cases) {
    system.tokenStepFailing = c.tokenStep;
    system.advapiPresent = c.library;
    system.missingFunction = c.missing;
    system.administrator = c.administrator;
    CSCSIFunction f;
    bool flag = !c.flag;
    EXPECT_EQ(f.checkPCIsAdmin(&flag), c.result) << c.tokenStep << c.library << c.missing;
    EXPECT_EQ(flag, c.flag);
  }
}

// FindByDriveLetter answers 0 for a hit, 1 for a character that is no letter, 2 for a null row and
// 3 for a letter in no row. GetEntry gives 1 for index 2 in a table of two, and 2 for a null row.
TEST(DeviceTableRows, AreFoundByAnyOfTheirLettersInEitherCase) {
  DeviceTable t;
  t.Reset();
  t.row(0).letters[0] = 'E';
  t.row(1).letters[0] = 'G';
  t.row(1).letters[1] = 'H';
  t.row(1).letterCount = 2;
  ASSERT_EQ(t.SetCount(2), 0u);
  DeviceTableEntry row;
  int index = -1;
  EXPECT_EQ(t.FindByDriveLetter('h', &row, &index), 0u);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(row.letters[0], 'G');
  EXPECT_EQ(t.FindByDriveLetter('e', &row, &index), 0u);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(t.FindByDriveLetter('1', &row, &index), 1u);
  EXPECT_EQ(t.FindByDriveLetter('E', nullptr, &index), 2u);
  EXPECT_EQ(t.FindByDriveLetter('Z', &row, &index), 3u);
  EXPECT_EQ(t.GetEntry(2, &row), 1u);
  EXPECT_EQ(t.GetEntry(1, nullptr), 2u);
  // The table holds 16 rows and accepts a count of 16.
  EXPECT_EQ(t.SetCount(16), 0u);
  EXPECT_EQ(t.SetCount(17), 1u);
  EXPECT_EQ(t.GetCount(), 16);
}

// The HID-mode form keeps the low twelve bits of the product and has E as its top digit: 0x1234
// also admits 0xE234, while 0xE235 differs in the last digit and fails.
TEST(VidPidFilterEntries, AcceptTheirProductAndItsHidModeForm) {
  VidPidFilter f;
  const uint32_t vids[] = {0x1B1C};
  const uint32_t pids[] = {0x1234};
  ASSERT_EQ(f.Set(vids, pids, 1), 0u);
  EXPECT_TRUE(f.IsSupportedVidPid(0x1B1C, 0x1234));
  EXPECT_TRUE(f.IsSupportedVidPid(0x1B1C, 0xE234));
  EXPECT_FALSE(f.IsSupportedVidPid(0x1B1C, 0xE235));
  EXPECT_FALSE(f.IsSupportedVidPid(0x1B1D, 0x1234));

  // With no entries the filter lets an ordinary pair through, but 0/0 is refused with or without
  // entries.
  VidPidFilter empty;
  EXPECT_TRUE(empty.IsSupportedVidPid(0x0001, 0x0002));
  EXPECT_FALSE(empty.IsSupportedVidPid(0, 0));
  EXPECT_FALSE(f.IsSupportedVidPid(0, 0));

  std::vector<uint32_t> many(257, 0x1B1C);
  EXPECT_EQ(f.Set(many.data(), many.data(), 257), 1u);
  EXPECT_TRUE(f.IsSupportedVidPid(0x1B1C, 0x1234));  // unchanged
}

}  // namespace

#include "sdk/windows/zuz_names.h"

#include "sdk/common/include/mvk_api.h"
#include "sdk/windows/zuz_windows.h"
#include "testing/emu/SecureDrive.h"

#include <string>
#include <unistd.h>

namespace {

constexpr std::array<uint8_t, 16> kDigest = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The destructor body closes the API while the emulated system still exists, because members are
// destroyed after it. emu is declared before system, which is built on it.
class HidRoute : public ::testing::Test {
 protected:
  HidRoute() {
    spec.passwordDigest = kDigest;
    drive = mvkemu::addSecureDrive(emu, spec);
    path =
        "\\\\?\\hid#vid_1b1c&pid_e010#8&" + std::to_string(getpid()) + "&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    system.addHid(path, drive);
    system.administrator = false;
  }
  ~HidRoute() override { ZUZ_CloseAPI(); }
  // The row the HID-route listing makes for the drive.
  void listed(const std::string& rowPath) {
    // Writes the row straight into the global table. memcpy adds no terminator, and an empty
    // rowPath copies nothing, so the row has no path only if devicePath already starts with a
    // zero.
    DeviceTable& t = deviceTable();
    DeviceTableEntry& row = t.row(0);
    row.letters[0] = 'E';
    row.letters[1] = 'F';
    row.letterCount = 2;
    std::memcpy(row.devicePath, rowPath.data(), rowPath.size());
    row.hidSubMode = 1;
    t.SetCount(1);
  }

  mvkemu::SecureDriveSpec spec;
  mvkemu::Emulator emu;
  mvkemu::WindowsFrontEnds system{emu};
  int drive = 0;
  std::string path;
};

TEST_F(HidRoute, LogsInOverTheHidChannelOfTheLettersRow) {
  uint32_t version = 0;
  ASSERT_EQ(ZUZ_InitAPI(&version), 0);
  int hid = 0;
  ASSERT_EQ(ZUZ_isHID(&hid), 0);
  ASSERT_EQ(hid, 1);
  listed(path);
  EXPECT_EQ(ZUZ_Login('e', 1, kDigest.data(), 16), 0);
  EXPECT_NE(emu.state().drives[size_t(drive)].areas[0].open, 0u);
  // The loops below would pass on an empty log, so it must hold something first.
  ASSERT_FALSE(emu.log().empty());
  for (const auto& c : emu.log()) EXPECT_EQ(c.via, "hid");
  // No volume is opened on this route, and the unit is not settled with TEST UNIT READY.
  for (const auto& call : system.calls()) EXPECT_EQ(call.find("open E:"), std::string::npos) << call;
  for (const auto& c : emu.log()) EXPECT_FALSE(c.cdb[0] == 0 && c.cdb[1] == 0);
}

TEST_F(HidRoute, ReadinessIsAskedOnlyAfterStartUpAndWithAnOutput) {
  int ready = 7;
  EXPECT_EQ(ZUZ_isReady_HIDmode(&ready), 75);
  uint32_t version = 0;
  ASSERT_EQ(ZUZ_InitAPI(&version), 0);
  EXPECT_EQ(ZUZ_isReady_HIDmode(nullptr), 20);
  ASSERT_EQ(ZUZ_isReady_HIDmode(&ready), 0);
  EXPECT_EQ(ready, 0);  // no HID device has been found
}

// A listed letter whose row has no path gives 19, a letter in no row gives 34. Both are decided
// before a command leaves, hence the empty log.
TEST_F(HidRoute, RowWithoutAPathOrAnUnlistedLetterIsRefused) {
  uint32_t version = 0;
  ASSERT_EQ(ZUZ_InitAPI(&version), 0);
  listed("");
  EXPECT_EQ(ZUZ_Login('E', 1, kDigest.data(), 16), 19);
  EXPECT_EQ(ZUZ_Login('K', 1, kDigest.data(), 16), 34);
  EXPECT_TRUE(emu.log().empty());
}

// On the HID route a resize formats the resized secure unit itself at its new size (the CD-ROM
// unit absorbs the change) and pulses it with flag 0, without TEST UNIT READY.
TEST_F(HidRoute, SecureResizeFormatsTheUnitAtItsNewSize) {
  mvkemu::Drive& d = emu.state().drives[size_t(drive)];
  // With no digest and no secured part on the drive, the resize below can pass a null password.
  d.secure.passwordDigests.erase(0);
  d.areas[0].securedSize = 0;
  // Old contents that are no partition table, so the 55 AA found later must come from the format.
  d.luns[0].sectors[0] = std::vector<uint8_t>(512, 0xEE);
  uint32_t version = 0;
  ASSERT_EQ(ZUZ_InitAPI(&version), 0);
  listed(path);
  ASSERT_EQ(ZUZ_ResizePartition('E', 4096, nullptr, 0), 0);
  // The unit's entry starts after the table's first byte and holds its size, little-endian, in
  // bytes 4 to 7.
  const uint8_t* entry = &d.domainTable[1];
  uint32_t size = uint32_t(entry[4] | entry[5] << 8 | entry[6] << 16 | entry[7] << 24);
  ASSERT_GT(size, 0u);
  const std::vector<uint8_t>& mbr = d.luns[0].sectors[0];
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  // The first partition entry of a master boot record is at offset 446, with the start sector in
  // bytes 8 to 11 and the sector count in bytes 12 to 15. Start plus count equal to the unit's
  // size means the partition runs to the last sector.
  const uint8_t* part = mbr.data() + 446;
  uint32_t start = uint32_t(part[8] | part[9] << 8 | part[10] << 16 | part[11] << 24);
  uint32_t count = uint32_t(part[12] | part[13] << 8 | part[14] << 16 | part[15] << 24);
  EXPECT_EQ(start + count, size);
  // After the CD-ROM unit's pulse: the table read again, the format's sector writes, then the
  // secure unit's pulse with flag 0.
  size_t cdPulse = 0, tableRead = 0, lastWrite = 0, securePulse = 0;
  for (size_t i = 0; i < emu.log().size(); ++i) {
    const auto& c = emu.log()[i];
    EXPECT_FALSE(c.cdb[0] == 0 && c.cdb[1] == 0);
    auto is = [&c](std::initializer_list<uint8_t> head) { return std::equal(head.begin(), head.end(), c.cdb.begin()); };
    if (is({0xFF, 0x00, 0x01, 0x01, 0x50})) cdPulse = i;
    // Only the first table read after the CD-ROM unit's pulse is kept, while the other positions
    // keep their last match. Position 0 stands for not seen yet.
    if (cdPulse && !tableRead && is({0xFF, 0x21, 0x00})) tableRead = i;
    if (is({0xFF, 0x05, 0x01, 0x00})) lastWrite = i;
    if (is({0xFF, 0x00, 0x01, 0x00, 0x00})) securePulse = i;
  }
  EXPECT_GT(cdPulse, 0u);
  EXPECT_GT(tableRead, cdPulse);
  EXPECT_GT(lastWrite, tableRead);
  EXPECT_GT(securePulse, lastWrite);
}

// Mode 8 on the HID route: the unit is formatted over the rest of the table first (its public
// size), then, logged in again, over the new private part.
TEST_F(HidRoute, ModeEightResizeFormatsThePublicSizeThenThePrivatePart) {
  mvkemu::Drive& d = emu.state().drives[size_t(drive)];
  d.info.mode = 8;
  // Has to follow the change of mode, so that the information pages are built with it.
  mvkemu::buildInfoPages(d);
  d.domainTable[0] = 1;  // one unit holding both parts
  d.areas[0].securedSize = 3000;
  uint32_t version = 0;
  ASSERT_EQ(ZUZ_InitAPI(&version), 0);
  listed(path);
  ASSERT_EQ(ZUZ_ResizePartition('E', 2048, kDigest.data(), 16), 0);
  uint32_t total = uint32_t(d.domainTable[5] | d.domainTable[6] << 8 | d.domainTable[7] << 16 | d.domainTable[8] << 24);
  uint32_t privatePart = d.areas[0].securedSize;
  ASSERT_EQ(privatePart, 2048u);
  // Keeps the two expected ends apart: with a total of 10000 they would be 7952 and 2048, and a
  // swapped order would show.
  ASSERT_GT(total, 2 * privatePart);
  // Each format writes the partition table to sector 0; the two end at the public size and at
  // the private part.
  std::vector<uint32_t> ends;
  for (const auto& c : emu.log()) {
    bool sectorZero = c.cdb[0] == 0xFF && c.cdb[1] == 0x05 && c.cdb[2] == 0x01 && c.cdb[3] == 0x00 && c.cdb[4] == 0 &&
                      c.cdb[5] == 0 && c.cdb[6] == 0 && c.cdb[7] == 0;
    if (!sectorZero || c.dataOut.size() < 512 || c.dataOut[510] != 0x55) continue;
    const uint8_t* part = c.dataOut.data() + 446;
    ends.push_back(uint32_t(part[8] | part[9] << 8 | part[10] << 16 | part[11] << 24) +
                   uint32_t(part[12] | part[13] << 8 | part[14] << 16 | part[15] << 24));
  }
  EXPECT_EQ(ends, std::vector<uint32_t>({total - privatePart, privatePart}));
}

TEST_F(HidRoute, OldestVersionWakesTheChannelWithTwoConfigurationQueries) {
  system.osVersion = 0x0005;
  uint32_t version = 0;
  ASSERT_EQ(ZUZ_InitAPI(&version), 0);
  listed(path);
  uint8_t writeProtected = 0;
  ZUZ_GetWriteProtect('E', &writeProtected);
  // Two queries to wake the channel and at least one command for the request itself, whose result
  // is not looked at.
  ASSERT_GE(emu.log().size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(emu.log()[size_t(i)].cdb[0], 0xFF);
    EXPECT_EQ(emu.log()[size_t(i)].cdb[1], 0x21);
  }
}

}  // namespace

namespace {

const char kCdClass[] = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
const char kDiskClass[] = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

class DeviceLetters : public ::testing::Test {
 protected:
  DeviceLetters() {
    int d = emu.addDrive("SN0001", 2);
    system.addVolume('E', d, 0, win::DRIVE_CDROM).number = {win::FILE_DEVICE_CD_ROM, 0, 0};
    // F is partition 1 of disk 2, while the disk interface below reports partition 0 of the same
    // disk, so a match has to rest on the device type and number, not on the partition.
    system.addVolume('F', d, 1, win::DRIVE_REMOVABLE).number = {win::FILE_DEVICE_DISK, 2, 1};
    system.addStorageInterface({std::string("\\\\?\\usbstor#cdrom&ven_moravik&prod_ziro&rev_1.00#SN0001&0#") + kCdClass,
                                "USB\\VID_1B1C&PID_E010\\SN0001",
                                true,
                                {win::FILE_DEVICE_CD_ROM, 0, 0}});
    system.addStorageInterface(
        {std::string("\\\\?\\usbstor#disk&ven_moravik&prod_ziro&rev_1.00#SN0001&1#") + kDiskClass,
         "USB\\VID_1B1C&PID_E010\\SN0001",
         false,
         {win::FILE_DEVICE_DISK, 2, 0}});
  }
  mvkemu::Emulator emu;
  mvkemu::WindowsFrontEnds system{emu};
};

// The index in letters is the unit number: E is unit 0 and F is unit 1. The serial is matched
// without regard to case.
TEST_F(DeviceLetters, CdromAndDiskInterfacesOfOneSerialGiveTheirLettersAtTheirUnits) {
  char letters[8];
  uint32_t count = 0;
  ASSERT_TRUE(GetDriveLettersOfDevice(0x1B1C, 0xE010, "sn0001", letters, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(letters[0], 'E');
  EXPECT_EQ(letters[1], 'F');

  // Another vendor's device, or a serial that only starts the same, gets none of them.
  ASSERT_TRUE(GetDriveLettersOfDevice(0x1B1D, 0xE010, "SN0001", letters, &count));
  EXPECT_EQ(count, 0u);
  // The whole serial has to match. Finding nothing is still a successful call, with a count of 0.
  for (const char* serial : {"SN000", "SN00011", ""}) {
    ASSERT_TRUE(GetDriveLettersOfDevice(0x1B1C, 0xE010, serial, letters, &count));
    EXPECT_EQ(count, 0u) << serial;
  }
}

TEST_F(DeviceLetters, OnlyARemovableLetterIsTakenAsTheWholeDisk) {
  system.volume('F').type = win::DRIVE_FIXED;
  char letters[8];
  uint32_t count = 0;
  ASSERT_TRUE(GetDriveLettersOfDevice(0x1B1C, 0xE010, "SN0001", letters, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(letters[0], 'E');
  // letters starts uninitialised, so the 0 for unit 1 has to be written by the call.
  EXPECT_EQ(letters[1], 0);
}

}  // namespace
