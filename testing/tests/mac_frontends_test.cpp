// The emulated drive through the Mac stand-in's HID, USB, SCSI-task and user-client interfaces.
#include "testing/emu/MacFrontEnds.h"
#include "testing/emu/SecureDrive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <sys/mman.h>

using namespace mvkemu;
using namespace macos;

namespace {

// Tests of one emulated secure drive, reached either directly through Emulator::exchange or
// through the interfaces MacFrontEnds publishes for it. The fixture adds the drive; a test then
// sends a command and checks the returned bytes, the status or the last entry of the emulator's
// log. HID answers come asynchronously: the callback set by openHid collects them in inputs while
// the run loop runs, so a test has to pump before it looks at inputs. Faults and profile fields
// change how the front end answers.
const std::string kMode = "ZUZCommandMode";

// Packs a command block into a HID output report. block[0] is not carried; block[1] and block[2]
// open the report, the length and report count follow as native 32-bit values, and block[3] to
// block[11] go to bytes 16 to 24, so size must be at least 25. For {0xFF, 0x04, 0x01, 'R', 'D'}
// bytes 0, 1, 16 and 17 become 0x04, 0x01, 'R' and 'D'.
std::vector<uint8_t> commandReport(const std::array<uint8_t, 12>& block, uint32_t length, uint32_t reports, bool in,
                                   size_t size) {
  std::vector<uint8_t> r(size, 0);
  r[0] = block[1];
  r[1] = block[2];
  std::memcpy(&r[2], &length, 4);
  std::memcpy(&r[6], &reports, 4);
  std::memcpy(&r[10], "TORM", 4);
  r[14] = in ? 1 : 0;
  std::copy(block.begin() + 3, block.end(), r.begin() + 16);
  return r;
}

class MacFrontEndsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SecureDriveSpec spec;
    spec.serial = "SN0001";
    spec.info.hidVid = 0x1234;
    spec.info.hidPid = 0x5678;
    drive = addSecureDrive(emu, spec);
  }
  // The interface is closed first, while the front end that published its device still exists. The
  // registry is shared through instance(), so clearing it keeps one test's entries out of the
  // next.
  void TearDown() override {
    if (hid) hid->close();
    front.reset();
    Registry::instance().clear();
  }
  // The default argument is a lambda called on the spot, which gives a profile with only hidMode
  // changed; a test that needs another usage passes its own profile.
  void openHid(MacProfile p = [] {
    MacProfile q;
    q.hidMode = true;
    return q;
  }()) {
    front->publish(drive, p);
    hid = HidDeviceInterface::create(front->hidDevice(drive));
    ASSERT_TRUE(hid);
    ASSERT_EQ(hid->open(kHidOptionsSeizeDevice), kIOReturnSuccess);
    // Reports land in the one shared buffer, so the first n bytes are copied out before the next
    // report can overwrite them.
    hid->setInterruptReportCallback(buffer.data(), uint32_t(buffer.size()), [this](IOReturn, uint32_t n) {
      inputs.emplace_back(buffer.begin(), buffer.begin() + n);
    });
    RunLoop::current().addSource(hid->asyncEventSource(), kMode);
  }
  // The mode has to be the one under which openHid added the event source, or no report would be
  // delivered.
  void pump(double seconds = 1) { RunLoop::current().runInMode(kMode, seconds); }
  Emulator emu;
  std::unique_ptr<MacFrontEnds> front = std::make_unique<MacFrontEnds>(emu);
  int drive = -1;
  std::shared_ptr<HidDeviceInterface> hid;
  std::array<uint8_t, 512> buffer{};
  std::vector<std::vector<uint8_t>> inputs;
};

TEST_F(MacFrontEndsTest, HidInfoPageInEightReportsThenStatus) {
  openHid();
  // 512 bytes in 8 reports makes 64 bytes each, so inputs 0 to 7 are data and input 8 is the
  // status. The marker at byte 196 of the joined page thus starts at byte 4 of input 3 (3 * 64 +
  // 4).
  auto report = commandReport({0xFF, 0x04, 0x01, 'R', 'D'}, 512, 8, true, 64);
  ASSERT_EQ(hid->setReport(ReportType::Output, 0, report.data(), 64, 100), kIOReturnSuccess);
  pump();
  ASSERT_EQ(inputs.size(), 9u);
  std::vector<uint8_t> page;
  for (size_t i = 0; i < 8; ++i) page.insert(page.end(), inputs[i].begin(), inputs[i].end());
  EXPECT_EQ(std::string(page.begin() + 196, page.begin() + 202), "MoRaVk");
  EXPECT_EQ(inputs[8][6], 0);
  ASSERT_FALSE(emu.log().empty());
  EXPECT_EQ(emu.log().back().via, "hid");
  // The report has no room for 0xFF, so the front end must have put it back at the head of the
  // block.
  EXPECT_EQ(emu.log().back().block[0], 0xFF);
  EXPECT_EQ(emu.log().back().block[3], 'R');
}

TEST_F(MacFrontEndsTest, InformationPageFieldsFromTheProfile) {
  Drive& d = emu.state().drives[size_t(drive)];
  d.info.flashUnit = 4;
  // Builds the pages again after the change to d.info, so that byte 75 can show the new value 4.
  buildInfoPages(d);
  std::vector<uint8_t> page(528, 0);
  auto r =
      emu.exchange(drive, 0, std::array<uint8_t, 12>{0x06, 0x05, 'I', 'N', 'F', 'O', 0, 0, 0x80}, 2, page, "scsi-task");
  ASSERT_EQ(r.status, 0);
  // The vendor and product fields are read low byte first; the one at 382 has its high byte first,
  // 0x74 and then 0x15.
  EXPECT_EQ(page[8] | page[9] << 8, d.info.vid);
  EXPECT_EQ(page[10] | page[11] << 8, d.info.pid);
  EXPECT_EQ(page[204] | page[205] << 8, 0x1234);
  EXPECT_EQ(page[206] | page[207] << 8, 0x5678);
  EXPECT_EQ(page[382] << 8 | page[383], 0x7415);
  EXPECT_EQ(page[390], 21);
  EXPECT_EQ(page[397], 11);
  EXPECT_EQ(page[75], 4);
  EXPECT_EQ(std::string(page.begin() + 196, page.begin() + 202), "MoRaVk");
}

TEST_F(MacFrontEndsTest, UnknownCommandFailsWithErrorOneUnderItsCode) {
  std::vector<uint8_t> page(512, 0);
  auto r = emu.exchange(drive, 0, std::array<uint8_t, 12>{0xFF, 0x50, 0x00, 0x02, 0x01}, 1, page, "hid");
  EXPECT_EQ(r.status, 0x02);
  std::vector<uint8_t> err(512, 0);
  // The failure gives only status 2; this second command fetches the detail as two words, low byte
  // first: the error 1, then 0x50, the second byte of the failed block.
  emu.exchange(drive, 0, std::array<uint8_t, 12>{0xFF, 0x02, 0x01}, 2, err, "hid");
  EXPECT_EQ(err[0] | err[1] << 8, 1);
  EXPECT_EQ(err[2] | err[3] << 8, 0x50);
}

// The HID sector commands are the drive's auxiliary sector commands: a unit-sized HID write reads
// back one piece at a time in the F7 form and is cleared by the HID clear.
TEST_F(MacFrontEndsTest, HidSectorFormsAreTheAuxiliarySectorCommands) {
  std::vector<uint8_t> data(4 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  // Byte 4 holds the first sector and byte 8 the count, so this writes sectors 8 to 11.
  auto w = emu.exchange(drive, 0, std::array<uint8_t, 12>{0xFF, 0x05, 0x01, 0, 8, 0, 0, 0, 4}, 1, data, "hid");
  ASSERT_EQ(w.status, 0);
  for (uint8_t i = 0; i < 4; ++i) {
    // The 0xEE filling makes the comparison fail if the read leaves bytes untouched.
    std::vector<uint8_t> one(512, 0xEE);
    auto r = emu.exchange(drive, 0, std::array<uint8_t, 12>{0xF7, 0x01, 0x06, 0, uint8_t(8 + i)}, 2, one, "sg");
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), data.begin() + i * 512)) << int(i);
  }
  // Clears sectors 9 and 10. In the read of sectors 8 to 11 below they are bytes 512 to 1535,
  // while sectors 8 and 11 on either side must keep their data.
  ASSERT_EQ(emu.exchange(drive, 0, std::array<uint8_t, 12>{0xFF, 0x07, 0x01, 0, 9, 0, 0, 0, 2}, 0, {}, "hid").status,
            0);
  std::vector<uint8_t> back(4 * 512, 0xEE);
  ASSERT_EQ(emu.exchange(drive, 0, std::array<uint8_t, 12>{0xFF, 0x06, 0x01, 0, 8, 0, 0, 0, 4}, 2, back, "hid").status,
            0);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 512, data.begin()));
  EXPECT_TRUE(std::all_of(back.begin() + 512, back.begin() + 1536, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(back.begin() + 1536, back.end(), data.begin() + 1536));

  std::vector<uint8_t> past(512);
  // Elements after the eight given are zero. With bytes 4 to 6 at 0xFF the sector lies past the
  // end, which must give status 2.
  uint8_t beyond[12] = {0xFF, 0x06, 0x01, 0, 0xFF, 0xFF, 0xFF, 0x00};
  EXPECT_EQ(emu.exchange(drive, 0, std::to_array(beyond), 2, past, "hid").status, 0x02);
}

TEST_F(MacFrontEndsTest, MacUartAnswersSixteenBytes) {
  // Filled with 0xEE so that the zero expected at reply[3] can only come from the answer.
  std::vector<uint8_t> reply(16, 0xEE);
  auto r = emu.exchange(drive, 0, std::array<uint8_t, 12>{0xFF, 0x08, 0x01, 'A', 'B', 'C'}, 2, reply, "hid");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.transferred, 16u);
  EXPECT_EQ(reply[0], 'A');
  EXPECT_EQ(reply[3], 0);
}

TEST_F(MacFrontEndsTest, StatusFaultsAndStalledDataIn) {
  openHid();
  front->faults(drive).statusByte6 = 0x02;
  // With no data to move, the status is the sole input report.
  auto cmd = commandReport({0xFF, 0x21, 0x00, 0x00, 0x02}, 0, 0, false, 64);
  hid->setReport(ReportType::Output, 0, cmd.data(), 64, 100);
  pump();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0][6], 0x02);
  front->faults(drive).statusByte6.reset();
  // At 512 / 8 = 64 bytes a report, the limit of 100 falls within the second one; the third and
  // the status are held back.
  front->faults(drive).stallDataInAfter = 100;
  inputs.clear();
  auto read = commandReport({0xFF, 0x21, 0x00, 0x00, 0x02}, 512, 8, true, 64);
  hid->setReport(ReportType::Output, 0, read.data(), 64, 100);
  pump(10);
  EXPECT_EQ(inputs.size(), 2u);  // two data reports, no status
}

TEST_F(MacFrontEndsTest, FeatureReportProtocolOfUsage13) {
  MacProfile p;
  p.hidMode = true;
  p.usage = 0x13;
  openHid(p);
  // With this usage an input report first announces the data, which is then fetched through
  // Feature reports; 100 bytes need two of 64. The closing status is expected as an input report
  // once both have been read.
  auto read = commandReport({0xFF, 0x21, 0x00, 0x00, 0x02}, 100, 2, true, 64);
  hid->setReport(ReportType::Output, 0, read.data(), 64, 100);
  pump();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0][1], 1);  // ready for data
  std::array<uint8_t, 64> f{};
  uint32_t len = 64;
  ASSERT_EQ(hid->getReport(ReportType::Feature, 0, f.data(), len, 100), kIOReturnSuccess);
  EXPECT_EQ(f[0], 2);  // LUN count of the configuration
  // Gives the full buffer size again for the second call, whatever the first left in len.
  len = 64;
  ASSERT_EQ(hid->getReport(ReportType::Feature, 0, f.data(), len, 100), kIOReturnSuccess);
  pump();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1][1], 0);
  EXPECT_EQ(inputs[1][6], 0);
}

TEST_F(MacFrontEndsTest, StringDescriptorsAndTheHidSwitch) {
  front->publish(drive);
  EXPECT_FALSE(front->hidDevice(drive));
  auto dev = UsbDeviceInterface::create(front->usbDevice(drive));
  ASSERT_EQ(dev->open(), kIOReturnSuccess);
  std::array<uint8_t, 255> d{};
  // Byte 16 of the 18-byte USB device descriptor is the index of the serial number string; the
  // string read next sits one index after it.
  DeviceRequest device{0x80, 6, 0x0100, 0, {d.data(), 18}};
  ASSERT_EQ(dev->deviceRequest(device), kIOReturnSuccess);
  uint8_t serialIndex = d[16];
  DeviceRequest s{0x80, 6, uint16_t(0x0300 + serialIndex + 1), 0x0409, {d.data(), d.size()}};
  ASSERT_EQ(dev->deviceRequest(s), kIOReturnSuccess);
  // A string descriptor carries UTF-16 text from byte 2, so d[2], d[4] and d[8] are characters 0,
  // 1 and 3.
  EXPECT_EQ(d[2], 'U');
  EXPECT_EQ(d[4], '3');
  EXPECT_EQ(d[8], '7');  // multi-write ready
  // Reading the strings 2 and 3 places after the serial in this order is the switch: after the
  // close the drive has the HID device that it lacked above.
  for (int step : {2, 2, 3, 3, 2, 2}) {
    DeviceRequest r{0x80, 6, uint16_t(0x0300 + serialIndex + step), 0x0409, {d.data(), 16}};
    dev->deviceRequest(r);
  }
  dev->close();
  EXPECT_TRUE(front->inHidMode(drive));
  ASSERT_TRUE(front->hidDevice(drive));
  EXPECT_EQ(front->hidDevice(drive)->intProperty("PrimaryUsage"), 1);
  EXPECT_EQ(front->usbDevice(drive)->stringProperty("USB Serial Number"), "SN0001");
}

TEST_F(MacFrontEndsTest, ScsiTaskReachesTheCdUnitAndReportsCheckCondition) {
  front->publish(drive);
  auto mmc = MmcDeviceInterface::create(front->nub(drive, 1));
  ASSERT_TRUE(mmc);
  auto tasks = mmc->scsiTaskDeviceInterface();
  auto task = tasks->createTask();
  uint8_t cdb[16] = {0x06, 0x05};
  cdb[8] = 0x80;
  std::vector<uint8_t> page(528, 0);
  task->setCommandDescriptorBlock(cdb, 16);
  task->setScatterGatherEntry(page.data(), page.size(), page.size(), 2);
  TaskStatus status{};
  uint64_t n = 0;
  ASSERT_EQ(task->executeSync(nullptr, status, n), kIOReturnSuccess);
  EXPECT_EQ(status, TaskStatus::Good);
  EXPECT_EQ(emu.log().back().lun, 1);
  emu.failCommand(1, Failure::CheckCondition);
  auto again = tasks->createTask();
  again->setCommandDescriptorBlock(cdb, 16);
  again->setScatterGatherEntry(page.data(), page.size(), page.size(), 2);
  // The return value tells whether the task was carried out, status what the drive answered, so
  // success and CheckCondition come together here.
  ASSERT_EQ(again->executeSync(nullptr, status, n), kIOReturnSuccess);
  EXPECT_EQ(status, TaskStatus::CheckCondition);
}

TEST_F(MacFrontEndsTest, KextRecordMovesDataInPlace) {
  front->publish(drive);
  std::shared_ptr<UserClient> client;
  ASSERT_EQ(UserClient::open(front->nub(drive, 0), 0, client), kIOReturnSuccess);
  // The record holds the buffer's address in four bytes, so the page is mapped with MAP_32BIT to
  // let the cast to uint32_t keep the whole address.
  void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(low, MAP_FAILED);
  std::array<uint8_t, 42> rec{0xFF, 0x21, 0x00, 0x00, 0x02};
  rec[16] = 16;
  uint32_t len = 512, addr = uint32_t(reinterpret_cast<uintptr_t>(low));
  // The fields at 17, 30 and 38 are not aligned to four bytes, hence memcpy.
  std::memcpy(&rec[17], &len, 4);
  rec[25] = 2;
  std::memcpy(&rec[30], &addr, 4);
  std::memcpy(&rec[38], &len, 4);
  EXPECT_EQ(client->callMethod(5, {}, rec), kIOReturnSuccess);
  // A new anonymous page is zero-filled, so the 2 was written there by the command.
  EXPECT_EQ(static_cast<uint8_t*>(low)[0], 2);
  EXPECT_EQ(emu.log().back().via, "kext");
  munmap(low, 4096);
}

}  // namespace

namespace {

TEST_F(MacFrontEndsTest, DelayedStatusArrivesAfterItsVirtualDelay) {
  openHid();
  front->faults(drive).statusDelay = 2;
  auto cmd = commandReport({0xFF, 0x00, 0x01, 0x7F}, 0, 0, false, 64);
  double before = now();
  hid->setReport(ReportType::Output, 0, cmd.data(), 64, 100);
  // One second falls short of the delay of two; the next run, of up to five more, covers the rest.
  RunLoop::current().runInMode(kMode, 1);
  EXPECT_TRUE(inputs.empty());
  RunLoop::current().runInMode(kMode, 5);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_GE(now() - before, 2.0);
  front->faults(drive).statusDelay = 0;
  front->faults(drive).dropStatus = true;
  inputs.clear();
  hid->setReport(ReportType::Output, 0, cmd.data(), 64, 100);
  RunLoop::current().runInMode(kMode, 5);
  EXPECT_TRUE(inputs.empty());
}

}  // namespace
