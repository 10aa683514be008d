// Discovery against emulated drives that start in storage mode and switch to HID.
#include "sdk/mac/FindDeviceController.h"
#include "sdk/mac/ModeTable.h"
#include "sdk/mac/RunLoopDelay.h"
#include "sdk/mac/tests/mac_fixture.h"

#include <cstring>

using namespace zuzmactest;
using namespace zuzmac;

namespace {

// One notification as the callback received it. The serial is copied into a string, because the
// pointer handed to the callback need not stay valid after it returns.
struct Call {
  ZUZ_DeviceNotificationMessage message;
  std::string serial;
  void* refcon;
  bool onMain;
};
// Filled by recordCall and emptied in SetUp, so each test sees only its own notifications. It has
// no lock, so callbacks have to arrive on the thread that reads it.
std::vector<Call> gCalls;
// Taken during static initialisation, which runs on the thread that starts the program. Tests
// compare against it to see where a callback ran.
std::thread::id gMainId = std::this_thread::get_id();
void recordCall(ZUZ_DeviceNotificationMessage m, const char* serial, void* refcon) {
  gCalls.push_back({m, serial, refcon, std::this_thread::get_id() == gMainId});
}

class DiscoveryTest : public MacDriveTest {
 protected:
  void SetUp() override {
    MacDriveTest::SetUp();
    gCalls.clear();
  }
  // The controller is a shared instance that would otherwise outlive the test with its records. It
  // is released first, while the fixture's front end and drives still exist.
  void TearDown() override {
    FindDeviceController::releaseSharedInstance();
    MacDriveTest::TearDown();
  }
  // Adds a further drive to the emulator, publishes it and returns its index. The index is added
  // to the location ID, so drives sharing a default profile still sit at different locations.
  int addDrive(const std::string& serial, mvkemu::MacProfile p = {}) {
    mvkemu::SecureDriveSpec spec;
    spec.serial = serial;
    spec.secureNode = spec.cdromNode = -1;
    int d = mvkemu::addSecureDrive(emu, spec);
    p.locationID += d;
    front->publish(d, p);
    return d;
  }
  // Lists as the listing export does, inside a pool: that makes the calling thread known to the
  // virtual clock before the discovery thread starts, so time cannot pass the re-enumeration delay
  // while this thread is still on its way to its first wait.
  ZUZTokenListInfos list() {
    macos::AutoreleasePool pool;
    ZUZTokenListInfos l{};
    // The caller must fill in the record's size before the call. RecordChecks shows that 229 is
    // refused with 2.
    l.size = 230;
    EXPECT_EQ(FindDeviceController::sharedInstance().findDeviceHID(&l), 0);
    return l;
  }
  FindDeviceController& fdc() { return FindDeviceController::sharedInstance(); }
};

// The flag changes the layout of one and the same mode: for mode 21 the CD is LUN 1 with the flag
// set and LUN 0 without it. A null output gives 1, mode 0 gives 2 and mode 15 gives 16.
TEST(ModeTable, LookupByModeAndFlag) {
  TModeInfo info{};
  ASSERT_EQ(GetInfoFromModeDefion(21, true, &info), 0);
  EXPECT_EQ(info.lunCount, 2);
  EXPECT_EQ(info.cdromLun, 1);
  EXPECT_EQ(info.secureLun, 0);
  EXPECT_EQ(info.publicLun, kNoLun);
  ASSERT_EQ(GetInfoFromModeDefion(21, false, &info), 0);
  EXPECT_EQ(info.cdromLun, 0);
  EXPECT_EQ(GetInfoFromModeDefion(21, true, nullptr), 1);
  EXPECT_EQ(GetInfoFromModeDefion(0, true, &info), 2);
  EXPECT_EQ(GetInfoFromModeDefion(15, true, &info), 16);
}

TEST_F(DiscoveryTest, OneDriveIsSwitchedAndListed) {
  front->publish(drive);
  ZUZTokenListInfos l = list();
  uint8_t raw[230];
  std::memcpy(raw, &l, 230);
  // The whole record is compared, not only the fields in use, so a stray write behind the single
  // entry would show. The size 230 appears as E6 00 00 00.
  std::vector<uint8_t> expected(230, 0);
  const uint8_t head[] = {0xE6, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0x10, 0x11, 0, 0, 0, 0, 0, 0, 0x00, 0x11, 0x10};
  std::copy(std::begin(head), std::end(head), expected.begin());
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 230), expected);
  EXPECT_TRUE(front->inHidMode(drive));
  auto reads = front->stringReads(drive);
  const std::vector<uint16_t> sequence{5, 5, 6, 6, 5, 5};
  // Looks for the six string reads as one unbroken run. Other reads may come before or after it.
  EXPECT_NE(std::search(reads.begin(), reads.end(), sequence.begin(), sequence.end()), reads.end());
  // Both LUNs must have been unmounted. The order is not checked, and requests of other kinds are
  // skipped.
  bool cd = false, lun0 = false;
  for (const auto& r : front->volumeRequests(drive)) {
    if (r.request != macos::VolumeBackend::Request::Unmount) continue;
    cd |= r.lun == 1;
    lun0 |= r.lun == 0;
  }
  EXPECT_TRUE(cd);
  EXPECT_TRUE(lun0);
  EXPECT_TRUE(logHasInOrder({"createDeviceManagersHID _usbDeviceCount = 1", "FindDeviceHID count = 1"}));
  // The drive was there at the first look, so no waiting round was logged.
  // LateHidArrivalIsWaitedFor covers the other path.
  EXPECT_EQ(logCount("Wait device"), 0u);
}

TEST_F(DiscoveryTest, LateHidArrivalIsWaitedFor) {
  mvkemu::MacProfile p;
  // The HID device appears late, so the first look finds nothing. The same findDeviceHID call has
  // to wait and look again, and still returns the drive.
  p.reenumerateDelay = 3;
  front->publish(drive, p);
  ZUZTokenListInfos l = list();
  EXPECT_EQ(l.count, 1);
  EXPECT_TRUE(logHasInOrder({"FindDeviceHID count = 0", "Wait device"}));
}

TEST_F(DiscoveryTest, UnsupportedDrivesAreNotListed) {
  struct Case {
    const char* name;
    std::function<void(mvkemu::DriveInfo&)> change;
  };
  const std::vector<Case> cases = {
      {"mode 7", [](mvkemu::DriveInfo& i) { i.mode = 7; }},
      {"IC 0x8162", [](mvkemu::DriveInfo& i) { i.icType = 0x8162; }},
      {"not U3P", [](mvkemu::DriveInfo& i) { i.u3Capable = false; }},
  };
  for (const auto& c : cases) {
    mvkemu::Drive& d = emu.state().drives[0];
    // Starts again from the default information, so each case differs from a supported drive in
    // one property only.
    d.info = mvkemu::SecureDriveSpec{}.info;
    c.change(d.info);
    // The pages are built from the information, so they have to be rebuilt after the change and
    // before the drive is published.
    mvkemu::buildInfoPages(d);
    front->publish(drive);
    EXPECT_EQ(list().count, 0) << c.name;
    // The controller keeps records between listings. Releasing it and unplugging the drive lets
    // the next case begin with a fresh discovery.
    FindDeviceController::releaseSharedInstance();
    front->unplug(drive);
  }
}

// An empty result is not remembered: each of the two listings logs its own device count of 0.
TEST_F(DiscoveryTest, NoCandidateWaitsForTheScanThenAgainOnTheNextListing) {
  ZUZTokenListInfos l = list();
  EXPECT_EQ(l.count, 0);
  EXPECT_EQ(logCount("createDeviceManagersHID _usbDeviceCount = 0"), 1u);
  list();
  EXPECT_EQ(logCount("createDeviceManagersHID _usbDeviceCount = 0"), 2u);
}

TEST_F(DiscoveryTest, RecordChecks) {
  EXPECT_EQ(fdc().findDeviceHID(nullptr), 1);
  ZUZTokenListInfos l;
  // The pattern makes a write visible. A refused record must come back untouched, so the count
  // still reads 0x77.
  std::memset(&l, 0x77, sizeof l);
  l.size = 229;
  EXPECT_EQ(fdc().findDeviceHID(&l), 2);
  EXPECT_EQ(l.size, 229u);
  EXPECT_EQ(l.count, 0x77);
}

TEST_F(DiscoveryTest, DepartureIsReportedOnTheMainThreadAndTheRecordKeepsItsPlace) {
  front->publish(drive);
  int refcon = 0;
  ASSERT_EQ(fdc().registerDeviceNotification(recordCall, &refcon), 0);
  list();
  ASSERT_TRUE(fdc().getVendorInterface(0x10));
  front->unplug(drive);
  // Runs this thread's run loop so that the departure can be delivered here. Checking gCalls
  // straight after unplug would be too early.
  DoRunLoopDelay(1000);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].message, ZUZ_DeviceDeparture);
  EXPECT_EQ(gCalls[0].serial, "SN0001");
  EXPECT_EQ(gCalls[0].refcon, &refcon);
  EXPECT_TRUE(gCalls[0].onMain);
  EXPECT_FALSE(fdc().getVendorInterface(0x10));
  // The channel is gone but the record stays, and the listing still counts it. That keeps token
  // 0x10 bound to this drive while it is away.
  auto record = fdc().getPenDriveInfoWithDriverLetter(0x10);
  ASSERT_TRUE(record);
  EXPECT_EQ(list().count, 1);
  EXPECT_EQ(record->ID(), 0x10);
  mvkemu::MacProfile back;
  // The drive comes back already in HID mode. It must get its old record again, compared as the
  // same object, and not a second one.
  back.hidMode = true;
  front->publish(drive, back);
  DoRunLoopDelay(1000);
  EXPECT_EQ(fdc().recordCount(), 1u);
  EXPECT_EQ(fdc().getPenDriveInfoWithDriverLetter(0x10), record);
  EXPECT_TRUE(fdc().getVendorInterface(0x11));
}

// Registering the same procedure twice succeeds but keeps one entry with the later refcon: one
// departure gives one call, carrying &second. A null procedure is refused with 20.
TEST_F(DiscoveryTest, RegistrationsAreKeptOncePerProc) {
  int first = 0, second = 0;
  EXPECT_EQ(fdc().registerDeviceNotification(nullptr, &first), 20);
  EXPECT_EQ(fdc().registerDeviceNotification(recordCall, &first), 0);
  EXPECT_EQ(fdc().registerDeviceNotification(recordCall, &second), 0);
  EXPECT_TRUE(logHasInOrder({"registerDeviceNotification Input...", "registerDeviceNotification end...result = 0"}));
  front->publish(drive);
  list();
  front->unplug(drive);
  DoRunLoopDelay(1000);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].refcon, &second);
  EXPECT_EQ(fdc().removeDeviceNotification(recordCall), 0);
  EXPECT_TRUE(logHasInOrder({"removeDeviceNotification Input...", "removeDeviceNotification end"}));
}

TEST_F(DiscoveryTest, ActivationAndCdCloseOfTokens) {
  front->publish(drive);
  list();
  EXPECT_EQ(fdc().activatePenDrive(0x20), 16);
  EXPECT_EQ(fdc().CloseCD(0x30), 1);
  // Only one refusal is armed, so the first activation returns 17 and the second one succeeds.
  // Activation can be tried again after a failure.
  front->faults(drive).hidExclusiveRefusals = 1;
  EXPECT_EQ(fdc().activatePenDrive(0x10), 17);
  EXPECT_EQ(logCount("activatePenDrive fail"), 1u);
  EXPECT_EQ(fdc().activatePenDrive(0x10), 0);
  uint8_t config[512];
  // Activation used token 0x10 and the read uses 0x11. Both tokens lead to the same drive's
  // channel.
  EXPECT_EQ(fdc().getVendorInterface(0x11)->NTU_Get_Device_Configuration(config), 0);
  EXPECT_EQ(fdc().deactivatePenDrive(0x10), 0);
}

// A token holds the record's number in its high four bits and the LUN in the low four: 0x11 is
// drive 1, LUN 1. Values up to 0x0F name no drive, 0x12 names a third LUN that this drive lacks,
// and 0x20 a second drive that is absent.
TEST_F(DiscoveryTest, TokensNameChannelsOnlyForListedLuns) {
  front->publish(drive);
  list();
  for (int t = 0; t <= 0x0F; ++t) EXPECT_FALSE(fdc().getVendorInterface(uint8_t(t))) << t;
  EXPECT_FALSE(fdc().getVendorInterface(0x12));
  EXPECT_FALSE(fdc().getVendorInterface(0x20));
  ASSERT_TRUE(fdc().getVendorInterface(0x10));
  EXPECT_EQ(fdc().getVendorInterface(0x10), fdc().getVendorInterface(0x11));
}

TEST_F(DiscoveryTest, CdChannelOnlyForTheDriveWithTheSameSerial) {
  front->publish(drive);
  int second = addDrive("SN0002");
  ZUZTokenListInfos l = list();
  ASSERT_EQ(l.count, 2);
  EXPECT_EQ(fdc().OpenCD(0x20), 0);
  auto cd = fdc().getVendorInterfaceCD(0x20);
  ASSERT_TRUE(cd);
  // The CD channel must belong to LUN 1 of the second drive. Opening it for 0x20 must not give the
  // first drive a CD channel.
  EXPECT_EQ(front->nub(second, 1), cd->deviceRef());
  EXPECT_FALSE(fdc().getVendorInterfaceCD(0x10));
  EXPECT_EQ(fdc().CloseCD(0x20), 0);
  EXPECT_FALSE(fdc().getVendorInterfaceCD(0x20));
}

TEST_F(DiscoveryTest, DriveWithoutSerialIsDropped) {
  emu.state().drives[0].serial.clear();
  front->publish(drive);
  EXPECT_EQ(list().count, 0);
  EXPECT_GE(logCount("**** serialNumber nil, return *****"), 1u);
}

// The numbers 12 to 26 give fifteen further serials besides SN0001. The fifteenth entry has token
// 0xF0, and a sixteenth would need 0x100, which does not fit in a byte. That drive still has a
// record but is left out of the list.
TEST_F(DiscoveryTest, SixteenDrivesGiveFifteenEntries) {
  front->publish(drive);
  for (int i = 2; i <= 16; ++i) addDrive("SN00" + std::to_string(10 + i));
  ZUZTokenListInfos l = list();
  EXPECT_EQ(l.count, 15);
  EXPECT_EQ(l.entries[14].lunTokens[0], 0xF0);
  EXPECT_EQ(fdc().recordCount(), 16u);
}

}  // namespace

namespace {

TEST_F(DiscoveryTest, DriveWhosePageReadFailsIsDropped) {
  front->publish(drive);
  emu.failCommand(1, mvkemu::Failure::CheckCondition);  // the first command is the page read
  EXPECT_EQ(list().count, 0);
  ASSERT_FALSE(emu.log().empty());
  // Confirms that the failed command was the page read. MCU_ReadPage sends the same value in this
  // position.
  EXPECT_EQ(emu.log().front().block[1], 0x04);
}

// A second thread looks records up while the drive leaves and returns five times. The channel
// lookup's result is ignored, since the drive may be away at that moment, but a record that is
// found counts only if its ID is still 0x10.
TEST_F(DiscoveryTest, RecordsStayConsistentWhileTheDiscoveryThreadChangesThem) {
  front->publish(drive);
  list();
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  macos::Thread reader([&] {
    while (!done) {
      if (auto r = fdc().getPenDriveInfoWithDriverLetter(0x10)) seen += r->ID() == 0x10;
      fdc().getVendorInterface(0x11);
      macos::sleepFor(0.01);
    }
  });
  mvkemu::MacProfile back;
  back.hidMode = true;
  for (int i = 0; i < 5; ++i) {
    front->unplug(drive);
    DoRunLoopDelay(100);
    front->publish(drive, back);
    DoRunLoopDelay(100);
  }
  // The reader uses local variables by reference, so it has to be stopped and joined before they
  // go out of scope.
  done = true;
  reader.join();
  EXPECT_GT(seen.load(), 0);
  // Five returns must not have added a record.
  EXPECT_EQ(fdc().recordCount(), 1u);
  EXPECT_TRUE(fdc().getVendorInterface(0x10));
}

}  // namespace
