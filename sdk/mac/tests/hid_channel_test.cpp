// The HID channel against the emulated drive's HID front end.
#include "data/byte_order.h"
#include "sdk/mac/tests/mac_fixture.h"

#include <cstring>

using namespace zuzmactest;
using zuzmac::HIDVendorInterface;

namespace {

TEST_F(MacDriveTest, CommandReportOfTheConfigurationRead) {
  startChannel(hidProfile());
  uint8_t config[512] = {};
  ASSERT_EQ(channel->NTU_Get_Device_Configuration(config), 0);
  EXPECT_EQ(config[0], 2);
  auto out = reportsOf('O');
  ASSERT_EQ(out.size(), 1u);
  const auto& r = out[0].bytes;
  ASSERT_EQ(r.size(), 64u);
  std::vector<uint8_t> expected(64, 0);
  // The length 512 stands little-endian at offset 2 as 00 02 00 00, and the number of 64-byte data
  // reports, 512 / 64 = 8, at offset 6.
  const uint8_t head[] = {0x21, 0x00, 0x00, 0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 'T', 'O', 'R', 'M', 0x01};
  std::copy(std::begin(head), std::end(head), expected.begin());
  expected[16] = 0x00;  // block bytes 3-11: 00 02 00 ...
  expected[17] = 0x02;
  EXPECT_EQ(r, expected);
}

// The count is rounded up to whole reports: 64 bytes need one, 65 need two, and a command without
// data announces none.
TEST_F(MacDriveTest, DataReportCountsFollowTheLength) {
  startChannel(hidProfile());
  struct Case {
    uint32_t length;
    uint32_t reports;
  };
  for (Case c : {Case{64, 1}, Case{65, 2}, Case{0, 0}}) {
    front->reports(drive);
    size_t before = reportsOf('O').size();
    uint8_t block[16] = {0xFF, 0x03, 0x01};
    // At least one byte is allocated, so the zero-length case still passes a real pointer.
    std::vector<uint8_t> data(std::max<uint32_t>(c.length, 1), 0);
    EXPECT_EQ(channel->sendCommand(block, zuzmac::kDirIn, data.data(), c.length, 3000), 0) << c.length;
    auto out = reportsOf('O');
    ASSERT_EQ(out.size(), before + 1);
    EXPECT_EQ(loadLE32(&out.back().bytes[6]), c.reports) << c.length;
    EXPECT_EQ(loadLE32(&out.back().bytes[2]), c.length);
  }
}

// 100 bytes are 64 + 36, so index 35 of the second report is the last data byte and the rest is
// zero. The drive must see exactly the 100 bytes, without the padding.
TEST_F(MacDriveTest, WriteOfHundredBytesSendsTwoPaddedReports) {
  startChannel(hidProfile());
  std::vector<uint8_t> data(100, 0xAB);
  uint8_t block[16] = {0xFF, 0x01, 0x01};
  ASSERT_EQ(channel->sendCommand(block, zuzmac::kDirOut, data.data(), 100, 3000), 0);
  auto sent = reportsOf('S');
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].bytes.size(), 64u);
  EXPECT_EQ(sent[1].bytes[35], 0xAB);
  EXPECT_TRUE(std::all_of(sent[1].bytes.begin() + 36, sent[1].bytes.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(loadLE32(&reportsOf('O')[0].bytes[6]), 2u);
  ASSERT_FALSE(emu.log().empty());
  EXPECT_EQ(emu.log().back().dataOut, data);
}

// The fault stays on, so a command without data uses up its attempts: three resynchronisations,
// each with one read of string 6, and then kChannelFailed.
TEST_F(MacDriveTest, Usage13FirmwareTimeOutResynchronisesAndRetries) {
  startChannel(hidProfile(0x13));
  front->faults(drive).statusByte6 = 0x02;
  uint8_t block[16] = {0xFF, 0xA5, 0x00, 0x00};
  EXPECT_EQ(channel->sendCommand(block, zuzmac::kDirNone, nullptr, 0, 3000), zuzmac::kChannelFailed);
  EXPECT_TRUE(
      logHasInOrder({"Firmware : timeout.................0", "------------SYNC....Start", "-------------SYNC....End",
                     "Time Out 1", "Firmware : timeout.................0", "Time Out 0"}));
  EXPECT_EQ(logCount("------------SYNC....Start"), 3u);
  auto reads = front->stringReads(drive);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), 6), 3);
}

// The same fault on a command that carries data fails after a single command report. Retrying on a
// bad status is limited to commands without data.
TEST_F(MacDriveTest, Usage13StatusErrorWithDataIsNotRetried) {
  startChannel(hidProfile(0x13));
  front->faults(drive).statusByte6 = 0x02;
  uint8_t config[512];
  EXPECT_EQ(channel->NTU_Get_Device_Configuration(config), zuzmac::kChannelFailed);
  EXPECT_EQ(reportsOf('O').size(), 1u);
  EXPECT_EQ(logCount("Time Out 1"), 0u);
}

TEST_F(MacDriveTest, Usage13MovesDataInFeatureReports) {
  startChannel(hidProfile(0x13));
  uint8_t config[512] = {};
  ASSERT_EQ(channel->NTU_Get_Device_Configuration(config), 0);
  EXPECT_EQ(config[0], 2);
  // 512 bytes arrive as eight feature reports of 64 bytes.
  EXPECT_EQ(reportsOf('G').size(), 8u);
}

TEST_F(MacDriveTest, StalledDataInTimesOutAlthoughPartArrived) {
  startChannel(hidProfile());
  // The transfer stops after 128 of the 512 bytes. A partial transfer must count as a failure and
  // not as a short read.
  front->faults(drive).stallDataInAfter = 128;
  uint8_t config[512];
  double before = macos::now();
  EXPECT_EQ(channel->NTU_Get_Device_Configuration(config), zuzmac::kChannelFailed);
  EXPECT_EQ(logCount("Time Out 1"), 1u);
  EXPECT_GT(macos::now() - before, 15.0);  // three attempts, each more than 5 s
}

// The drive never reports that it is ready, so the channel gives up after at least 10 seconds on
// the emulated clock. No data report may have been sent by then.
TEST_F(MacDriveTest, MultiWriteNeverReadyFailsAfterTenSecondsWithoutData) {
  auto p = hidProfile();
  p.multiWriteReady = false;
  startChannel(p);
  std::vector<uint8_t> sector(512, 1);
  double before = macos::now();
  EXPECT_EQ(channel->MCU_HidWrite_Sector_InterPage(0, 8, 1, sector.data(), 512, 0), zuzmac::kChannelFailed);
  EXPECT_GE(macos::now() - before, 10.0);
  EXPECT_TRUE(reportsOf('S').empty());
  auto reads = front->stringReads(drive);
  EXPECT_NE(std::find(reads.begin(), reads.end(), 6), reads.end());
}

TEST_F(MacDriveTest, MultiWriteWhenReadySendsTheSector) {
  startChannel(hidProfile());
  std::vector<uint8_t> sector(512, 7);
  ASSERT_EQ(channel->MCU_HidWrite_Sector_InterPage(0, 8, 1, sector.data(), 512, 0), 0);
  // One 512-byte sector goes out as eight 64-byte reports and must arrive unchanged as sector 8 of
  // LUN 0.
  EXPECT_EQ(reportsOf('S').size(), 8u);
  EXPECT_EQ(loadLE32(&reportsOf('O').back().bytes[6]), 0u);  // no report count in the multi form
  EXPECT_EQ(emu.state().drives[0].luns[0].sectors.at(8), sector);
}

// Each call here is turned down before a command reaches the drive, which the empty log confirms.
// The codes differ by reason: bad arguments give -1, an operation this channel lacks gives
// kNotOnThisChannel, and the base class, which cannot send, gives kNoTransport.
TEST_F(MacDriveTest, RefusalsWithoutInputOutput) {
  startChannel(hidProfile());
  uint8_t page[528];
  EXPECT_EQ(channel->MCU_ReadPage(nullptr, page, 511), -1);
  EXPECT_TRUE(emu.log().empty());
  EXPECT_EQ(channel->MCU_ReadSectors(0, 1, page, 528), zuzmac::kNotOnThisChannel);
  zuzmac::VendorInterface base(front->hidDevice(drive));
  uint8_t block[16] = {0xFF, 0x21};
  EXPECT_EQ(base.sendCommand(block, 0, nullptr, 0, 3000), zuzmac::kNoTransport);
  channel->stop();
  EXPECT_EQ(channel->sendCommand(block, 0, nullptr, 0, 3000), zuzmac::kChannelFailed);  // not started: 1, then 31
  EXPECT_TRUE(emu.log().empty());
}

// Usage 0x02 is neither of the two usages that the other tests send commands with, 0x01 and 0x13,
// and sending on it answers kNoTransport.
TEST_F(MacDriveTest, ChannelOfAnotherUsageRefuses) {
  startChannel(hidProfile(0x02));
  uint8_t block[16] = {0xFF, 0x21};
  EXPECT_EQ(channel->sendCommand(block, 0, nullptr, 0, 3000), zuzmac::kNoTransport);
}

// A single refusal is armed and start() still fails, so it does not try again by itself. The
// object must not count as started afterwards.
TEST_F(MacDriveTest, StartFailsOnExclusiveAccess) {
  front->publish(drive, hidProfile());
  front->faults(drive).hidExclusiveRefusals = 1;
  HIDVendorInterface c(front->hidDevice(drive));
  EXPECT_FALSE(c.start());
  EXPECT_FALSE(c.isStarted());
}

TEST_F(MacDriveTest, StartRefusesReportSizesOutsideTheBuffers) {
  // 0 and 513 lie just outside the accepted range. The drive is unplugged after each round so that
  // it can be published again with the next size.
  for (uint32_t size : {0u, 513u}) {
    front->publish(drive, hidProfile(0x01, size));
    HIDVendorInterface c(front->hidDevice(drive));
    EXPECT_FALSE(c.start()) << size;
    front->unplug(drive);
  }
}

TEST_F(MacDriveTest, InformationPageOverHid) {
  startChannel(hidProfile());
  uint8_t page[512] = {};
  ASSERT_EQ(channel->MCU_ReadPage("RD", page, 512), 0);
  EXPECT_EQ(std::string(page + 196, page + 202), "MoRaVk");
  // The block carries the page name from byte 3 on, so 'R' is the first letter of "RD".
  EXPECT_EQ(emu.log().back().block[1], 0x04);
  EXPECT_EQ(emu.log().back().block[3], 'R');
}

TEST_F(MacDriveTest, TwoThreadsNeverInterleaveOnOneChannel) {
  startChannel(hidProfile());
  // The first command waits in the front end, so that a second thread's command would reach the
  // drive in the middle of it unless the channel keeps it out.
  front->faults(drive).holdNextCommand = true;
  auto work = [this] {
    uint8_t config[512];
    for (int i = 0; i < 10; ++i) EXPECT_EQ(channel->NTU_Get_Device_Configuration(config), 0);
  };
  { macos::Thread a(work), b(work); }
  // Each command report is followed by its 8 data reports and its status before the next.
  const auto& all = front->reports(drive);
  // Counts the input reports since the last command report and compares them when the next command
  // appears: 8 data reports and 1 status make 9. Interleaved commands would give some other
  // number.
  size_t inputs = 0, commands = 0;
  for (const auto& r : all) {
    if (r.kind == 'O') {
      if (commands) {
        EXPECT_EQ(inputs, 9u);
      }
      ++commands;
      inputs = 0;
    } else if (r.kind == 'I') {
      ++inputs;
    }
  }
  // Two threads with ten reads each. A higher number would mean that commands had been repeated.
  EXPECT_EQ(commands, 20u);
}

}  // namespace
