// Sessions of the core's Windows build: arrivals and removals reach the device thread through the
// device-change window, and the application sees the core's callbacks.
#include "session.h"
#include "session_fixture.h"
#include "winui.h"

namespace {

const wchar_t kUsbDevices[] = L"{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

// Until a monitor window made after the given number of windows has registered for notifications
// (a monitor starts only after the one before it has ended).
bool windowWatching(size_t windowsBefore = 0) {
  return eventually([&] { return winui::windowCount() > windowsBefore && winui::deviceNotificationCount() == 1; });
}

TEST_F(SessionTest, RemovalAndArrivalThroughTheDeviceChangeWindowReachTheApplication) {
  winui::reset();
  plugDevice(L"A");
  start();
  ASSERT_TRUE(events_.waitFor(2));
  ASSERT_TRUE(windowWatching());
  size_t windows = winui::windowCount();
  devices_.removeSerial(L"A");
  control_->presentResult = DE_NOT_FOUND;
  winui::deviceInterfaceChanged(kUsbDevices, false);
  ASSERT_TRUE(events_.waitFor(3));
  EXPECT_EQ(events_.events()[2], DEV_DISCONNECTED);
  ASSERT_TRUE(eventually([&] { return status() == DS_ABSENT; }));
  ASSERT_TRUE(windowWatching(windows));
  control_->presentResult = DE_OK;
  plugDevice(L"A");
  winui::deviceInterfaceChanged(kUsbDevices, true);
  ASSERT_TRUE(events_.waitFor(5));
  EXPECT_EQ(events_.events(),
            (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_READY, DEV_DISCONNECTED, DEV_CONNECTED, DEV_READY}));
  stop();
  EXPECT_TRUE(eventually([] { return winui::deviceNotificationCount() == 0; }));
}

TEST_F(SessionTest, ArrivalOfAnotherSerialLeavesASelectionWaiting) {
  winui::reset();
  DeviceInfo selection = fakeVolume(0, 0, L"B", L"", true, L"");
  start(&selection);
  ASSERT_TRUE(windowWatching());
  plugDevice(L"A");
  winui::deviceInterfaceChanged(kUsbDevices, true);
  plugDevice(L"B");
  winui::deviceInterfaceChanged(kUsbDevices, true);
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_READY}));
  EXPECT_STREQ(deviceGetPublicInfo(session_)->serial, L"B");
}

}  // namespace
