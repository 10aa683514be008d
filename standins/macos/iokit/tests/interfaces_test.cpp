// The interfaces pass requests to the backend and deliver its answers through their sources.
#include "macos/diskarb.h"
#include "macos/iokit.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace macos;

namespace {

// Stands in for both the device and the volume backend: it records what the interfaces pass down
// and answers from fields the tests set beforehand.
struct FakeDevice : DeviceBackend, VolumeBackend {
  int exclusiveRefusals = 0;
  std::vector<DeviceRequest> requests;
  std::vector<std::vector<uint8_t>> outputReports;
  std::vector<uint8_t> feature = std::vector<uint8_t>(64, 0);
  InputSink sink;
  Answer answer;

  IOReturn usbOpen(const Service&) override {
    if (exclusiveRefusals > 0) {
      --exclusiveRefusals;
      return kIOReturnExclusiveAccess;
    }
    return kIOReturnSuccess;
  }
  void usbClose(const Service&) override {}
  // The request is recorded before the answer is filled in, so the stored copy keeps the
  // transferred count the caller sent.
  IOReturn usbControl(const Service&, DeviceRequest& r) override {
    requests.push_back(r);
    if (r.requestType == 0x80 && r.request == 6) {
      // The answer never exceeds the caller's buffer: 255 bytes with value 0x0100 give 18, and 16
      // bytes with value 0x0303 give 4.
      size_t n = std::min<size_t>(r.data.size(), r.value == 0x0100 ? 18 : 4);
      std::memset(r.data.data(), 0x5A, n);
      r.transferred = uint32_t(n);
    }
    return kIOReturnSuccess;
  }
  // Keeping the sink lets a test deliver input reports itself, at a moment of its choosing.
  IOReturn hidOpen(const Service&, InputSink s) override {
    sink = std::move(s);
    return kIOReturnSuccess;
  }
  void hidClose(const Service&) override {}
  // A feature report replaces the stored one, which hidGetReport reads back; reports of other
  // types pile up in outputReports.
  IOReturn hidSetReport(const Service&, ReportType t, uint32_t, std::span<const uint8_t> r) override {
    if (t == ReportType::Feature)
      feature.assign(r.begin(), r.end());
    else
      outputReports.emplace_back(r.begin(), r.end());
    return kIOReturnSuccess;
  }
  IOReturn hidGetReport(const Service&, ReportType, uint32_t, std::span<uint8_t> out, uint32_t& len) override {
    len = uint32_t(std::min(out.size(), feature.size()));
    std::memcpy(out.data(), feature.data(), len);
    return kIOReturnSuccess;
  }
  TaskResult scsiTask(const Service&, std::span<const uint8_t>, int, std::span<uint8_t>) override { return {}; }
  std::optional<std::string> volumePath(const Service& m) override {
    // Needs a "BSD Name" property, since the optional is dereferenced unchecked; the fixture's
    // media entry has one.
    return "/Volumes/" + *m->stringProperty("BSD Name");
  }
  Answer request(const Service&, Request) override { return answer; }
};

// Builds a small tree for each test, with the HID device and the media both below the USB device.
class InterfacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setDeviceBackend(&fake);
    setVolumeBackend(&fake);
    usb = Registry::instance().add(nullptr, {"IOUSBHostDevice", "IOUSBDevice"}, {});
    hid = Registry::instance().add(usb, {"IOHIDDevice"}, {});
    media = Registry::instance().add(usb, {"IOMedia"}, {{"BSD Name", std::string("disk3")}});
  }
  void TearDown() override {
    // The registry and the backend pointers outlive the test, so both are reset before the fixture
    // destroys the fake they refer to.
    Registry::instance().clear();
    setDeviceBackend(nullptr);
    setVolumeBackend(nullptr);
  }
  FakeDevice fake;
  Service usb, hid, media;
};

TEST_F(InterfacesTest, UsbOpenRefusedExclusivelyThenDescriptors) {
  // Counts down 2, 1, 0: two opens are refused and the third succeeds.
  fake.exclusiveRefusals = 2;
  auto dev = UsbDeviceInterface::create(usb);
  ASSERT_TRUE(dev);
  // The HID entry doesn't carry a USB device class, so no interface comes back for it.
  EXPECT_FALSE(UsbDeviceInterface::create(hid));
  EXPECT_EQ(dev->open(), kIOReturnExclusiveAccess);
  EXPECT_EQ(dev->open(), kIOReturnExclusiveAccess);
  EXPECT_EQ(dev->open(), kIOReturnSuccess);
  uint8_t d[255] = {};
  DeviceRequest r{0x80, 6, 0x0100, 0, {d, sizeof d}};
  EXPECT_EQ(dev->deviceRequest(r), kIOReturnSuccess);
  EXPECT_EQ(r.transferred, 18u);
  DeviceRequest s{0x80, 6, 0x0303, 0x0409, {d, 16}};
  EXPECT_EQ(dev->deviceRequest(s), kIOReturnSuccess);
  ASSERT_EQ(fake.requests.size(), 2u);
  EXPECT_EQ(fake.requests[1].value, 0x0303);
  EXPECT_EQ(fake.requests[1].index, 0x0409);
}

// A completion isn't called from the request itself. It waits in the interface's event source
// until a loop runs in a mode that has this source.
TEST_F(InterfacesTest, AsyncSetReportCompletesThroughItsEventSource) {
  auto dev = UsbDeviceInterface::create(usb);
  ASSERT_EQ(dev->open(), kIOReturnSuccess);
  uint8_t page[64] = {1, 2, 3};
  int completions = 0;
  ASSERT_EQ(dev->deviceRequestAsync({0x21, 9, 0x0200, 0, {page, 64}},
                                    [&](IOReturn r, uint32_t) {
                                      EXPECT_EQ(r, kIOReturnSuccess);
                                      ++completions;
                                      // Ends the run once the completion has arrived, instead of
                                      // letting it use up its 12 virtual seconds.
                                      RunLoop::current().stop();
                                    }),
            kIOReturnSuccess);
  EXPECT_EQ(completions, 0);
  RunLoop::current().addSource(dev->asyncEventSource(), "ZUZCommandMode");
  RunLoop::current().runInMode("ZUZCommandMode", 12);
  // The thread's loop is shared by the tests, so a source left behind would show up in later runs.
  RunLoop::current().removeSource(dev->asyncEventSource(), "ZUZCommandMode");
  EXPECT_EQ(completions, 1);
}

TEST_F(InterfacesTest, HidReportsAndInterruptCallback) {
  auto h = HidDeviceInterface::create(hid);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->open(kHidOptionsSeizeDevice), kIOReturnSuccess);
  uint8_t buffer[8] = {};
  std::vector<uint32_t> lengths;
  h->setInterruptReportCallback(buffer, sizeof buffer, [&](IOReturn, uint32_t n) { lengths.push_back(n); });
  uint8_t out[4] = {9, 8, 7, 6};
  EXPECT_EQ(h->setReport(ReportType::Output, 0, out, 4, 100), kIOReturnSuccess);
  ASSERT_EQ(fake.outputReports.size(), 1u);
  // The report is due 1.5 s from now. The first run covers 0 to 1 and sees nothing; the second
  // covers 1 to 2 and delivers it.
  fake.sink(std::vector<uint8_t>(8, 0x33), 1.5);
  RunLoop::current().addSource(h->asyncEventSource(), kDefaultRunLoopMode);
  double before = now();
  RunLoop::current().runInMode(kDefaultRunLoopMode, 1);
  EXPECT_TRUE(lengths.empty());
  RunLoop::current().runInMode(kDefaultRunLoopMode, 1);
  ASSERT_EQ(lengths.size(), 1u);
  EXPECT_EQ(buffer[7], 0x33);
  // The callback doesn't stop the loop, so both runs last their full second.
  EXPECT_NEAR(now() - before, 2.0, 1e-9);  // virtual seconds, summed in floating point
  uint8_t feature[64] = {0, 1};
  EXPECT_EQ(h->setReport(ReportType::Feature, 0, feature, 64, 100), kIOReturnSuccess);
  uint8_t back[64] = {};
  uint32_t len = 64;
  EXPECT_EQ(h->getReport(ReportType::Feature, 0, back, len, 100), kIOReturnSuccess);
  EXPECT_EQ(len, 64u);
  // The value written as a feature report comes back through the fake's stored copy; its initial
  // content was all zeros.
  EXPECT_EQ(back[1], 1);
  RunLoop::current().removeSource(h->asyncEventSource(), kDefaultRunLoopMode);
}

// Disk answers come through the session, so the callback runs only while the loop it is scheduled
// on is running.
TEST_F(InterfacesTest, DiskArbitrationAnswersOnTheScheduledLoop) {
  auto session = DASession::create();
  auto disk = DADisk::create(session, media);
  ASSERT_TRUE(disk);
  EXPECT_FALSE(DADisk::create(session, usb));
  EXPECT_EQ(disk->copyDescription().volumePath, "/Volumes/disk3");
  session->schedule(RunLoop::current(), kDefaultRunLoopMode);
  fake.answer = {true, kDAReturnBusy, 0};
  // Starts with a value other than the expected one, so kDAReturnBusy can only come from the
  // callback.
  DAReturn status = kDAReturnError;
  disk->unmount([&](DAReturn s) {
    status = s;
    RunLoop::current().stop();
  });
  // Stopped, not TimedOut, shows that the callback ran inside this run.
  EXPECT_EQ(RunLoop::current().runInMode(kDefaultRunLoopMode, 5), RunResult::Stopped);
  EXPECT_EQ(status, kDAReturnBusy);
  session->unschedule();
}

TEST_F(InterfacesTest, MountWithoutCallbackLetsAFiveSecondRunEndAfterFiveSeconds) {
  auto session = DASession::create();
  auto disk = DADisk::create(session, media);
  session->schedule(RunLoop::current(), kDefaultRunLoopMode);
  // With the first field false the fake leaves the request unanswered, so nothing cuts the run
  // short.
  fake.answer = {false, 0, 0};
  bool called = false;
  disk->mount([&](DAReturn) { called = true; });
  double before = now();
  EXPECT_EQ(RunLoop::current().runInMode(kDefaultRunLoopMode, 5), RunResult::TimedOut);
  EXPECT_NEAR(now() - before, 5.000, 1e-9);  // virtual seconds, summed in floating point
  EXPECT_FALSE(called);
  session->unschedule();
}

TEST_F(InterfacesTest, ServiceRemovedWhileRequestPendsReportsAnError) {
  auto session = DASession::create();
  auto disk = DADisk::create(session, media);
  session->schedule(RunLoop::current(), kDefaultRunLoopMode);
  fake.answer = {true, 0, 1.0};
  // Both this start value and the fake's own status are 0, so the error below can only come from
  // the removal.
  DAReturn status = 0;
  disk->eject([&](DAReturn s) {
    status = s;
    RunLoop::current().stop();
  });
  // The media goes away before the loop has run, while the answer is still outstanding.
  Registry::instance().terminate(media);
  RunLoop::current().runInMode(kDefaultRunLoopMode, 5);
  EXPECT_EQ(status, kDAReturnError);
  session->unschedule();
}

}  // namespace
