// The Windows build's device-change monitor: its hidden window, the USB device-interface
// notifications and the stop, over the stand-in's windows and messages.
#include "session.h"
#include "winui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

const wchar_t kUsbDevices[] = L"{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

// The monitor's window, as the stand-in creates it.
class Windows : public winui::Observer {
 public:
  std::atomic<winui::HWND> window{nullptr};
  void windowCreated(winui::HWND w) override {
    if (winui::GetClassNameW(w) == L"device_main_window") window.store(w);
  }
};

class WindowsMonitor : public ::testing::Test {
 protected:
  WindowsMonitor() {
    winui::reset();
    winui::setObserver(&windows);
    session.mutex = lmutexCreate();
    session.wakeEvent = eventCreate(0);
  }
  ~WindowsMonitor() override {
    deviceConnectionMonitorStop(&session);
    winui::setObserver(nullptr);
    eventFree(session.wakeEvent);
    lmutexFree(session.mutex);
    winui::reset();
  }
  // Until the monitor has registered its window (or the registrations drop to the count).
  static bool registrations(size_t count) {
    for (int i = 0; i < 5000; ++i) {
      if (winui::deviceNotificationCount() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Until the monitor has destroyed its window.
  bool windowGone() const {
    for (int i = 0; i < 5000; ++i) {
      if (!winui::IsWindow(windows.window.load())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool woken() { return eventWait(session.wakeEvent, 10000) != 0; }

  Windows windows;
  DeviceSession session;
};

TEST_F(WindowsMonitor, RemovalWakesTheDeviceThreadOnceWhenTheDriverCannotReachTheDevice) {
  ASSERT_TRUE(deviceConnectionMonitorStart(&session, 0));
  ASSERT_TRUE(registrations(1));
  winui::deviceInterfaceChanged(kUsbDevices, false);
  ASSERT_TRUE(woken());
  EXPECT_EQ(session.wakeReason.load(), WR_DISCONNECT);
  // The monitor ends after waking the thread: its window and registration are gone.
  EXPECT_TRUE(registrations(0));
  EXPECT_TRUE(windowGone());
}

TEST_F(WindowsMonitor, ArrivalWithoutAListedDeviceKeepsWatchingUntilStopped) {
  ASSERT_TRUE(deviceConnectionMonitorStart(&session, 1));
  ASSERT_TRUE(registrations(1));
  winui::HWND window = windows.window.load();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(winui::SendMessageW(window, winui::WM_DEVICECHANGE, winui::DBT_DEVICEARRIVAL, 0), 1);
  EXPECT_EQ(eventWait(session.wakeEvent, 0), 0);
  EXPECT_EQ(session.wakeReason.load(), WR_NONE);
  deviceConnectionMonitorStop(&session);
  EXPECT_EQ(session.monitor, nullptr);
  EXPECT_EQ(winui::deviceNotificationCount(), 0u);
  EXPECT_FALSE(winui::IsWindow(window));
}

TEST_F(WindowsMonitor, MonitorThatCannotRegisterWakesTheThreadWithNoReason) {
  winui::scriptDeviceNotificationFailure(true);
  session.wakeReason.store(WR_CONNECT);
  ASSERT_TRUE(deviceConnectionMonitorStart(&session, 1));
  ASSERT_TRUE(woken());
  EXPECT_EQ(session.wakeReason.load(), WR_NONE);
}

TEST_F(WindowsMonitor, StopRightAfterTheStartEndsTheMonitor) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(deviceConnectionMonitorStart(&session, 1));
    deviceConnectionMonitorStop(&session);
  }
  EXPECT_EQ(winui::deviceNotificationCount(), 0u);
  EXPECT_EQ(eventWait(session.wakeEvent, 0), 0);
}

}  // namespace
