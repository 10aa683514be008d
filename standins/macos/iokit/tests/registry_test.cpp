/*
 * Checks the device registry: its tree with class and property lookups, and the notices a port
 * gives about arrivals and removals. Notices travel through the port's source, so the tests add it
 * to the current loop, change the registry and then run the loop for a moment to collect them. The
 * registry is shared by the tests and is cleared after each one.
 */
#include "macos/iokit.h"

#include <gtest/gtest.h>

using namespace macos;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { Registry::instance().clear(); }
  Registry& reg = Registry::instance();
};

TEST_F(RegistryTest, TreeWithConformanceAndProperties) {
  auto usb = reg.add(
      nullptr, {"IOUSBHostDevice", "IOUSBDevice"},
      {{"USB Serial Number", std::string("SN1")}, {"idVendor", int64_t(0x1234)}, {"locationID", int64_t(0x14100000)}});
  auto iface = reg.add(usb, {"IOUSBHostInterface", "IOUSBInterface"},
                       {{"bInterfaceClass", int64_t(8)},
                        {"bInterfaceSubClass", int64_t(6)},
                        {"bInterfaceProtocol", int64_t(0x50)},
                        {"bInterfaceNumber", int64_t(0)}});
  auto nub = reg.add(iface, {"IOSCSIPeripheralDeviceNub"},
                     {{"SCSI Logical Unit Number", int64_t(1)}, {"Peripheral Device Type", int64_t(5)}});
  auto media = reg.add(nub, {"IOMedia"}, {{"BSD Name", std::string("disk4")}});
  EXPECT_TRUE(usb->conformsTo("IOUSBDevice"));
  EXPECT_TRUE(usb->conformsTo("IOUSBHostDevice"));
  // Conformance comes from an entry's own class list, not from its parent's.
  EXPECT_FALSE(iface->conformsTo("IOUSBDevice"));
  EXPECT_EQ(media->parent(), nub);
  EXPECT_EQ(nub->parent()->parent(), usb);
  EXPECT_EQ(usb->stringProperty("USB Serial Number"), "SN1");
  EXPECT_EQ(nub->intProperty("Peripheral Device Type"), 5);
  // The property exists but holds an integer; it isn't converted to text.
  EXPECT_FALSE(nub->stringProperty("Peripheral Device Type"));
  // The search goes down through the interface and the nub, three levels below the device.
  EXPECT_EQ(findBelow(usb, [](const Service& s) { return s->conformsTo("IOMedia"); }), media);
  // An entry has to match the class and the listed properties: 8 and 6 find the interface, while
  // class 3 below finds nothing.
  auto hits = reg.match({"IOUSBInterface", {{"bInterfaceClass", int64_t(8)}, {"bInterfaceSubClass", int64_t(6)}}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], iface);
  EXPECT_TRUE(reg.match({"IOUSBInterface", {{"bInterfaceClass", int64_t(3)}}}).empty());
}

// Entries already present are returned by the call itself; the callback gets only those added
// later.
TEST_F(RegistryTest, FirstMatchGivesPresentEntriesThenArrivalsOnTheScheduledLoop) {
  auto first = reg.add(nullptr, {"IOHIDDevice"}, {{"PrimaryUsage", int64_t(1)}});
  auto port = NotificationPort::create();
  auto& loop = RunLoop::current();
  loop.addSource(port->source(), kDefaultRunLoopMode);
  std::vector<Service> arrived;
  auto initial = port->addFirstMatch(
      {"IOHIDDevice", {}}, [&](std::vector<Service> s) { arrived.insert(arrived.end(), s.begin(), s.end()); });
  ASSERT_EQ(initial.size(), 1u);
  EXPECT_EQ(initial[0], first);
  auto second = reg.add(nullptr, {"IOHIDDevice"}, {});
  // Of another class, so it must not reach the callback.
  reg.add(nullptr, {"IOMedia"}, {});
  EXPECT_TRUE(arrived.empty());  // not before the loop runs
  loop.runInMode(kDefaultRunLoopMode, 0.1);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0], second);
  loop.removeSource(port->source(), kDefaultRunLoopMode);
  port->destroy();
}

// Removing the USB device also removes the HID device below it. The two further calls to terminate
// add no second message, and the unrelated device stays silent.
TEST_F(RegistryTest, TerminationIsReportedOncePerRemovedService) {
  auto usb = reg.add(nullptr, {"IOUSBDevice"}, {});
  auto hid = reg.add(usb, {"IOHIDDevice"}, {});
  auto other = reg.add(nullptr, {"IOHIDDevice"}, {});
  auto port = NotificationPort::create();
  auto& loop = RunLoop::current();
  loop.addSource(port->source(), kDefaultRunLoopMode);
  std::vector<std::pair<Service, uint32_t>> messages;
  auto cb = [&](const Service& s, uint32_t m) { messages.emplace_back(s, m); };
  port->addGeneralInterest(hid, cb);
  port->addGeneralInterest(other, cb);
  reg.terminate(usb);
  reg.terminate(usb);
  reg.terminate(hid);
  loop.runInMode(kDefaultRunLoopMode, 0.1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, hid);
  EXPECT_EQ(messages[0].second, kIOMessageServiceIsTerminated);
  EXPECT_TRUE(hid->terminated());
  EXPECT_FALSE(other->terminated());
  loop.removeSource(port->source(), kDefaultRunLoopMode);
  port->destroy();
}

}  // namespace
