// The HID route's discovery: the USB tree walk, the switch into HID mode, the HID interface and
// the drive letters, over the stand-in's USB tree of the emulated drive.
#include "sdk/common/CSCSIFunction.h"
#include "sdk/windows/DeviceTable.h"
#include "sdk/windows/UsbDevices.h"
#include "testing/emu/SecureDrive.h"
#include "testing/emu/WindowsFrontEnds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The two GUIDs are the Windows device interface classes for disks and CD-ROMs. Each one closes
// the storage interface paths built below.
const std::string kDiskClass = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const std::string kCdClass = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

// "U3", 18 filler characters, then the mass-storage vendor and product IDs at characters 21-28.
const std::u16string kKindOne =
    u"U3-ZIRO-MODE-TEXT-"
    u"AB"
    u"1B1C1000";

class UsbTree : public ::testing::Test {
 protected:
  UsbTree() {
    drive = mvkemu::addSecureDrive(emu, spec);
    // One host controller, seen both as "\\.\HCD0" and as an interface; the drive sits behind a
    // second hub.
    system.addUsbHub("ROOT0", 4);
    system.addUsbController(0, true, "ROOT0");
    system.addUsbHub("HUB1", 2);
    system.plugUsbHub("ROOT0", 3, "HUB1");
    // The volume is partition 1 of disk 3, while storage() reports the same disk as partition 0. A
    // letter can therefore be tied to its interface by device type and number, but not by
    // partition.
    system.addVolume('E', drive, 0, win::DRIVE_REMOVABLE).number = {win::FILE_DEVICE_DISK, 3, 1};
    system.addVolume('F', drive, 1, win::DRIVE_CDROM).number = {win::FILE_DEVICE_CD_ROM, 1, 0};
  }
  mvkemu::WindowsUsbDevice& plug(mvkemu::WindowsUsbDevice d = {}) {
    d.drive = drive;
    if (d.modeText.empty()) d.modeText = kKindOne;
    return system.plugUsbDevice("HUB1", 1, d);
  }
  // The storage interfaces of the drive in HID mode, at the given LUNs.
  void storage(int diskLun = 0, int cdLun = 1) {
    // The unit number stands in the path just before the class GUID: unit 0 gives
    // "...#SN-EMU-0001&0#{...}".
    system.addStorageInterface(
        {"\\\\?\\usbstor#disk&ven_moravik&prod_ziro&rev_1.00#SN-EMU-0001&" + std::to_string(diskLun) + "#" + kDiskClass,
         "USB\\VID_1B1C&PID_E010\\SN-EMU-0001",
         false,
         {win::FILE_DEVICE_DISK, 3, 0}});
    system.addStorageInterface(
        {"\\\\?\\usbstor#cdrom&ven_moravik&prod_ziro&rev_1.00#SN-EMU-0001&" + std::to_string(cdLun) + "#" + kCdClass,
         "USB\\VID_1B1C&PID_E010\\SN-EMU-0001",
         true,
         {win::FILE_DEVICE_CD_ROM, 1, 0}});
  }
  // Works on a copy of the recorded pauses and keeps those of exactly this length, so one kind of
  // wait can be counted among others.
  std::vector<win::DWORD> pausesOf(win::DWORD ms) {
    std::vector<win::DWORD> p = system.pauses();
    p.erase(std::remove_if(p.begin(), p.end(), [&](win::DWORD x) { return x != ms; }), p.end());
    return p;
  }
  // The filter outlives the fixture, so it is emptied here. Otherwise a vendor set by one test
  // would hide the drive from the next.
  ~UsbTree() override { vidPidFilter().Set(nullptr, nullptr, 0); }

  mvkemu::SecureDriveSpec spec;
  mvkemu::Emulator emu;
  mvkemu::WindowsFrontEnds system{emu};
  int drive = 0;
};

TEST_F(UsbTree, WalkWithoutSwitchingRecordsTheDriveOnceAsItIs) {
  plug();
  UsbDeviceList list;
  ASSERT_EQ(list.Scan(false), 0u);
  ASSERT_EQ(list.count, 1);  // the controller was seen twice
  const UsbDevice& d = list.devices[0];
  EXPECT_EQ(d.kind, 1);
  // For a kind 1 drive the normal IDs come out of the mode text: "1B1C" and "1000" at its end
  // become 0x1B1C and 0x1000. The plain vid and pid are those the device reports at the moment.
  EXPECT_EQ(d.normalVid, 0x1B1C);
  EXPECT_EQ(d.normalPid, 0x1000);
  EXPECT_EQ(d.vid, 0x1B1C);
  EXPECT_EQ(d.pid, 0x1000);
  EXPECT_EQ(d.switched, 0);
  EXPECT_EQ(d.wideEndpoint, 1);
  EXPECT_STREQ(d.name, "SN-EMU-0001");
  // Without a switch there is no HID interface to look for, so the path stays empty.
  EXPECT_EQ(d.path[0], 0);
  EXPECT_TRUE(system.usbDevice(0).shortStringRequests.empty());
  EXPECT_TRUE(system.pauses().empty());
}

TEST_F(UsbTree, SwitchSendsSixShortStringRequestsPausesAndWaitsForTheDriveToComeBack) {
  // Two reads fail and the third succeeds, which is why two 3000 ms pauses are expected below.
  plug().absentReads = 2;
  UsbDeviceList list;
  ASSERT_EQ(list.Scan(true), 0u);
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(system.usbDevice(0).shortStringRequests, (std::vector<int>{5, 5, 6, 6, 5, 5}));
  // 1000 and 4000 ms, then a 3000 ms pause after each of the two failed descriptor reads.
  EXPECT_EQ(system.pauses(), (std::vector<win::DWORD>{1000, 4000, 3000, 3000}));
  const UsbDevice& d = list.devices[0];
  // After the switch the current product ID is the one of HID mode, while the normal one still
  // holds the value from the mode text.
  EXPECT_EQ(d.pid, 0xE010);
  EXPECT_EQ(d.normalPid, 0x1000);
  EXPECT_STREQ(d.path, system.usbDevice(0).hidPath.c_str());
  EXPECT_EQ(d.kind, 1);
}

TEST_F(UsbTree, DrivesAlreadyInHidModeAreNotSwitchedAgain) {
  // Each case can be recognised by one sign only. The second keeps product ID 0x1000 in HID mode,
  // so the text must tell: 'P' is 0x50, and with bit 1 set it becomes 0x52, the letter 'R'.
  struct Case {
    std::u16string modeText;
    uint16_t hidProductId;
  } cases[] = {
      {kKindOne, 0xE010},  // kind 1: the product ID differs from the one in the mode text
      {u"32ZI" + std::u16string(1, u'P' | 0x02) + u"O", 0x1000},  // kind 2: bit 1 of the fifth character
  };
  for (const Case& c : cases) {
    // The fixture's own tree has no device plugged in here, so a count of 1 can come only from the
    // tree built for this case.
    mvkemu::Emulator e;
    mvkemu::WindowsFrontEnds s(e);
    int d = mvkemu::addSecureDrive(e, spec);
    s.addUsbHub("ROOT0", 1);
    s.addUsbController(0, false, "ROOT0");
    mvkemu::WindowsUsbDevice plugged;
    plugged.drive = d;
    plugged.modeText = c.modeText;
    plugged.hidProductId = c.hidProductId;
    plugged.inHidMode = true;
    s.plugUsbDevice("ROOT0", 1, plugged);
    UsbDeviceList list;
    ASSERT_EQ(list.Scan(true), 0u);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.devices[0].switched, 1);
    EXPECT_TRUE(s.usbDevice(0).shortStringRequests.empty());
    EXPECT_TRUE(s.pauses().empty());
    EXPECT_STREQ(list.devices[0].path, s.usbDevice(0).hidPath.c_str());
  }
}

TEST_F(UsbTree, KindTwoDriveKeepsItsIdsAsTheNormalOnesAndIsSwitchedByItsText) {
  mvkemu::WindowsUsbDevice d;
  d.modeText = u"32ZIPO";  // bit 1 of 'P' is clear
  // The product ID is the same in both modes and the text carries no IDs, so neither could show
  // which mode the drive is in. That leaves the bit in the text to decide.
  d.hidProductId = 0x1000;
  plug(d);
  UsbDeviceList list;
  ASSERT_EQ(list.Scan(true), 0u);
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(list.devices[0].kind, 2);
  EXPECT_EQ(list.devices[0].normalPid, 0x1000);
  // The field tells how the drive was found, not what the scan did: it is 0 here although the
  // switching requests were sent, and 1 for a drive that was in HID mode beforehand.
  EXPECT_EQ(list.devices[0].switched, 0);
  EXPECT_EQ(system.usbDevice(0).shortStringRequests, (std::vector<int>{5, 5, 6, 6, 5, 5}));
}

TEST_F(UsbTree, DriveThatComesBackUnderAnotherVendorOrNotAtAllIsLeftOut) {
  struct Case {
    uint16_t hidVendorId;
    int absentReads;
    size_t pausesOfThreeSeconds;
  } cases[] = {{0x1B1D, 0, 0}, {0x1B1C, 10, 9}};  // ten reads, nine pauses between them
  // In the first case the drive answers at once but with vendor 0x1B1D, so it is dropped without a
  // retry. In the second, all ten reads fail.
  for (const Case& c : cases) {
    mvkemu::Emulator e;
    mvkemu::WindowsFrontEnds s(e);
    mvkemu::WindowsUsbDevice d;
    d.drive = mvkemu::addSecureDrive(e, spec);
    d.modeText = kKindOne;
    d.hidVendorId = c.hidVendorId;
    d.absentReads = c.absentReads;
    s.addUsbHub("ROOT0", 1);
    s.addUsbController(1, false, "ROOT0");
    s.plugUsbDevice("ROOT0", 1, d);
    UsbDeviceList list;
    // A scan that loses its drive still returns 0, so callers have to look at the count as well.
    ASSERT_EQ(list.Scan(true), 0u);
    EXPECT_EQ(list.count, 0);
    // The two pauses of the switch come first in both cases. The second case then adds 9 times
    // 3000 ms, 32 seconds in all.
    std::vector<win::DWORD> expected{1000, 4000};
    expected.insert(expected.end(), c.pausesOfThreeSeconds, 3000);
    EXPECT_EQ(s.pauses(), expected);
  }
}

TEST_F(UsbTree, DrivesWithoutStringsPipesKnownTextOrFilterPassAreSkipped) {
  struct Case {
    const char* what;
    bool noStrings;
    int pipes;
    std::u16string text;
    uint32_t filterVendor;
  } cases[] = {
      {"no string index", true, 2, kKindOne, 0},
      {"one open pipe", false, 1, kKindOne, 0},
      {"another mode text", false, 2, u"ZZ-MODE", 0},
      {"another vendor in the filter", false, 2, kKindOne, 0x1B1D},
  };
  // Each case spoils one condition and leaves the others good, so an empty list points to that
  // condition.
  for (const Case& c : cases) {
    mvkemu::Emulator e;
    mvkemu::WindowsFrontEnds s(e);
    mvkemu::WindowsUsbDevice d;
    d.drive = mvkemu::addSecureDrive(e, spec);
    d.noStringIndexes = c.noStrings;
    d.openPipes = c.pipes;
    d.modeText = c.text;
    s.addUsbHub("ROOT0", 1);
    s.addUsbController(0, false, "ROOT0");
    s.plugUsbDevice("ROOT0", 1, d);
    uint32_t product = 0x1000;
    // A vendor of 0 passes a count of 0, which means no filter at all. Setting it on each turn
    // also replaces what the turn before left behind.
    vidPidFilter().Set(&c.filterVendor, &product, c.filterVendor ? 1 : 0);
    UsbDeviceList list;
    ASSERT_EQ(list.Scan(false), 0u) << c.what;
    EXPECT_EQ(list.count, 0) << c.what;
  }
}

TEST_F(UsbTree, HidInterfaceMustCarryTheDrivesIdsAndItsWholeSerial) {
  mvkemu::WindowsUsbDevice d;
  // The drive gets no HID interface of its own, so the two added below are the only candidates and
  // both must be turned down.
  d.hidInterface = false;
  plug(d);
  // Same IDs, a serial that only begins like the drive's; and the drive's serial under other IDs.
  system.addHid("\\\\?\\hid#vid_1b1c&pid_e010#other", drive).serial = "SN-EMU-00012";
  mvkemu::WindowsHid& foreign = system.addHid("\\\\?\\hid#vid_1b1c&pid_e011#foreign", drive);
  foreign.productId = 0xE011;
  foreign.serial = "SN-EMU-0001";
  UsbDeviceList list;
  // The drive is switched but its interface is never found, which gives 2. That differs from a
  // drive that fails to come back, where the scan returns 0 with an empty list.
  EXPECT_EQ(list.Scan(true), 2u);
  // 20 attempts a second apart, after the switch's own pauses.
  EXPECT_EQ(pausesOf(1000).size(), 1u + 19u);
}

TEST_F(UsbTree, FullEnumerationNeedsADriveInBothPasses) {
  UsbDeviceList list;
  // Unlike Scan, which returns 0 for an empty list, Enumerate reports a tree without a drive as 3.
  EXPECT_EQ(list.Enumerate(), 3u);  // nothing on the tree
  plug();
  EXPECT_EQ(list.Enumerate(), 0u);
  // The drive is counted once, although both passes meet it.
  EXPECT_EQ(list.count, 1);
}

TEST_F(UsbTree, ChangeToHidModeDeliversTheOnlyDrivesLettersAndAimsAtIt) {
  plug();
  storage();
  CSCSIFunction f;
  char letters[8] = {};
  uint32_t count = 0;
  // Success is 1 here and failure 0, the reverse of Scan and the LUN lookup, where 0 is success.
  ASSERT_EQ(f.changeToHIDMode(letters, sizeof letters, &count, nullptr, nullptr, 0), 1u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::string(letters), "EF");
  // The call also leaves the object aimed at the drive: target type 3, with the HID path as device
  // path.
  EXPECT_EQ(f.getTargetType(), 3);
  EXPECT_EQ(std::string(f.target().devicePath), system.usbDevice(0).hidPath);
  EXPECT_EQ(f.target().subMode, 1);

  // No room: nothing is delivered and the count says what is needed.
  char one[1] = {};
  count = 0;
  // Two letters do not fit into one byte. The caller can read the needed number from the count and
  // call again with a larger buffer.
  EXPECT_EQ(f.changeToHIDMode(one, 1, &count, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(one[0], 0);

  // A filter that takes no drive.
  uint32_t vendor = 0x1B1D, product = 0x1000;
  // The filter holds one pair whose vendor is not the drive's 0x1B1C, so no drive is left to
  // switch.
  EXPECT_EQ(f.changeToHIDMode(letters, sizeof letters, &count, &vendor, &product, 1), 0u);
}

TEST_F(UsbTree, ChangeToHidModeAndTheLunLookupNeedExactlyOneDrive) {
  plug();
  storage();
  mvkemu::WindowsUsbDevice second;
  // The second drive has its own serial and HID product ID, so both are found as separate drives.
  // With two of them the call cannot choose, and even 'E', which belongs to the first, is refused.
  second.drive = emu.addDrive("SN-EMU-0002", 1);
  second.modeText = kKindOne;
  second.hidProductId = 0xE011;
  system.plugUsbDevice("HUB1", 2, second);
  CSCSIFunction f;
  char letters[8] = {};
  uint32_t count = 0;
  EXPECT_EQ(f.changeToHIDMode(letters, sizeof letters, &count, nullptr, nullptr, 0), 0u);
  int lun = -1;
  EXPECT_EQ(f.getLUN_by_DriveLetter_HID('E', &lun), 3u);
}

TEST_F(UsbTree, LunOfALetterIsItsPlaceAmongTheDrivesLetters) {
  plug();
  storage();
  CSCSIFunction f;
  int lun = -1;
  // The lower-case letter is accepted. The drive's letters are E and F, so F has index 1.
  ASSERT_EQ(f.getLUN_by_DriveLetter_HID('f', &lun), 0u);
  EXPECT_EQ(lun, 1);
  EXPECT_EQ(f.getTargetType(), 3);
  EXPECT_EQ(f.getLUN_by_DriveLetter_HID('G', &lun), 3u);
}

TEST_F(UsbTree, ReadinessNeedsALetterAtTheFirstFourUnitsAndAConfigurationAnswer) {
  struct Case {
    const char* what;
    bool administrator;
    // These numbers go into the interface paths only, while the volumes stay at units 0 and 1.
    // With 4 and 5 the drive is not ready, so the unit is taken from the path.
    int diskLun, cdLun;
    bool failing;
    uint32_t ready;
  } cases[] = {
      {"ready", false, 0, 1, false, 1},
      {"pass-through route", true, 0, 1, false, 0},
      {"letters beyond unit 3 only", false, 4, 5, false, 0},
      {"configuration query refused", false, 0, 1, true, 0},
  };
  for (const Case& c : cases) {
    mvkemu::Emulator e;
    mvkemu::WindowsFrontEnds s(e);
    int d = mvkemu::addSecureDrive(e, spec);
    s.administrator = c.administrator;
    s.addUsbHub("ROOT0", 1);
    s.addUsbController(0, false, "ROOT0");
    s.addVolume('E', d, 0, win::DRIVE_REMOVABLE).number = {win::FILE_DEVICE_DISK, 3, 1};
    s.addVolume('F', d, 1, win::DRIVE_CDROM).number = {win::FILE_DEVICE_CD_ROM, 1, 0};
    mvkemu::WindowsUsbDevice plugged;
    plugged.drive = d;
    plugged.modeText = kKindOne;
    plugged.inHidMode = true;
    mvkemu::WindowsUsbDevice& usb = s.plugUsbDevice("ROOT0", 1, plugged);
    // A status byte of 1 makes the drive's HID interface refuse commands, so the letters are found
    // but the configuration query fails.
    if (c.failing) s.hid(usb.hidPath).statusByte = 1;
    for (auto [lun, cd] : {std::pair{c.diskLun, false}, std::pair{c.cdLun, true}})
      s.addStorageInterface({std::string("\\\\?\\usbstor#") + (cd ? "cdrom" : "disk") +
                                 "&ven_moravik&prod_ziro&rev_1.00#SN-EMU-0001&" + std::to_string(lun) + "#" +
                                 (cd ? kCdClass : kDiskClass),
                             "USB\\VID_1B1C&PID_E010\\SN-EMU-0001", cd,
                             cd ? win::STORAGE_DEVICE_NUMBER{win::FILE_DEVICE_CD_ROM, 1, 0}
                                : win::STORAGE_DEVICE_NUMBER{win::FILE_DEVICE_DISK, 3, 0}});
    CSCSIFunction f;
    bool admin = true;
    // The object has to learn the administrator state before readiness is asked, because that
    // state selects the route: an administrator gets pass-through, and the HID answer is then 0.
    f.CheckIsAdmin(&admin);
    DeviceTableEntry rows[DeviceTable::kCapacity] = {};
    int count = 0;
    EXPECT_EQ(f.isFinished_HIDmode(rows, &count), c.ready) << c.what;
    if (c.ready != 1) continue;
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(rows[0].name, "SN-EMU-0001");
    EXPECT_EQ(std::string(rows[0].devicePath), usb.hidPath);
    EXPECT_EQ(rows[0].hidSubMode, 1);
    EXPECT_EQ(rows[0].letters[0], 'E');
    EXPECT_EQ(rows[0].letters[1], 'F');
    EXPECT_EQ(rows[0].letterCount, 2u);
    // The configuration query went over the drive's HID channel.
    bool asked = false;
    // The log is searched for command 0x21 sent over HID, so a query that took another route would
    // not count.
    for (const auto& command : e.log()) asked = asked || (command.via == "hid" && command.cdb[1] == 0x21);
    EXPECT_TRUE(asked);
  }
}

TEST_F(UsbTree, HidRouteListingFillsOneRowPerDriveWithItsPathAndLetters) {
  plug();
  storage();
  // The route is a shared setting. It is put back right after the call, before the first ASSERT
  // that could leave the test early.
  mvk::win32::route().hid = true;
  CSCSIFunction f;
  _Mvk_DL records[kMvkMaxDrives] = {};
  EXPECT_EQ(f.listToken_for_DL(records, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0), 1);
  mvk::win32::route().hid = false;
  ASSERT_EQ(deviceTable().GetCount(), 1);
  const DeviceTableEntry& row = deviceTable().row(0);
  EXPECT_STREQ(row.name, "SN-EMU-0001");
  EXPECT_EQ(std::string(row.devicePath), system.usbDevice(0).hidPath);
  EXPECT_EQ(row.hidSubMode, 1);
  EXPECT_EQ(row.letters[0], 'E');
  EXPECT_EQ(row.letters[1], 'F');
  EXPECT_EQ(row.letterCount, 2u);
  // The API's record: the letters at their units, the drive's mode.
  EXPECT_EQ(records[0].units[0], 'E');
  EXPECT_EQ(records[0].units[1], 'F');
  EXPECT_EQ(records[0].mode, 21u);
  // The device table is shared too, so the row is cleared for the tests that follow.
  deviceTable().Reset();
}

}  // namespace
