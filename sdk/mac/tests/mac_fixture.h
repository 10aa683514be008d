// One emulated drive behind the Mac stand-in, and a HID channel on it.
#pragma once

#include "sdk/mac/HIDVendorInterface.h"
#include "testing/emu/MacFrontEnds.h"
#include "testing/emu/SecureDrive.h"

#include "macos/syslog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace zuzmactest {

extern std::atomic<int> gRealSleeps;

// True when the log holds these lines in this order (other lines may come between).
inline bool logHasInOrder(const std::vector<std::string>& expected) {
  auto lines = macos::systemLogLines();
  auto it = lines.begin();
  for (const auto& e : expected) {
    it = std::find(it, lines.end(), e);
    if (it == lines.end()) return false;
    ++it;
  }
  return true;
}

inline size_t logCount(const std::string& line) {
  auto lines = macos::systemLogLines();
  return size_t(std::count(lines.begin(), lines.end(), line));
}

class MacDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    macos::clearSystemLog();
    sleepsBefore = gRealSleeps.load();
    mvkemu::SecureDriveSpec spec;
    spec.serial = "SN0001";
    drive = mvkemu::addSecureDrive(emu, spec);
  }
  void TearDown() override {
    channel.reset();
    front.reset();
    macos::Registry::instance().clear();
    EXPECT_EQ(gRealSleeps.load(), sleepsBefore) << "a real sleep was taken";
  }
  mvkemu::MacProfile hidProfile(uint16_t usage = 0x01, uint32_t size = 64) {
    mvkemu::MacProfile p;
    p.hidMode = true;
    p.usage = usage;
    p.outputReportSize = p.inputReportSize = p.featureReportSize = size;
    return p;
  }
  // Publishes the drive in HID mode and starts a channel on it.
  void startChannel(const mvkemu::MacProfile& p) {
    front->publish(drive, p);
    channel = std::make_unique<zuzmac::HIDVendorInterface>(front->hidDevice(drive));
    ASSERT_TRUE(channel->start());
  }
  std::vector<mvkemu::HidReport> reportsOf(char kind) const {
    std::vector<mvkemu::HidReport> out;
    for (const auto& r : front->reports(drive))
      if (r.kind == kind) out.push_back(r);
    return out;
  }

  mvkemu::Emulator emu;
  std::unique_ptr<mvkemu::MacFrontEnds> front = std::make_unique<mvkemu::MacFrontEnds>(emu);
  std::unique_ptr<zuzmac::HIDVendorInterface> channel;
  int drive = -1;
  int sleepsBefore = 0;
};

}  // namespace zuzmactest
