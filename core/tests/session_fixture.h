// Fixture of the session tests: the test driver in a temporary "drivers" folder, fake system
// devices and device changes, a recording sleep and an event recorder.
#ifndef CORE_TESTS_SESSION_FIXTURE_H
#define CORE_TESTS_SESSION_FIXTURE_H

#include "core/device.h"
#include "commonlibs_test/fake_clock.h"
#include "mutex_holder_client.h"
#include "fake_platform.h"
#include "support.h"
#include "test_driver.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

constexpr auto kWatchdog = std::chrono::seconds(30);

// Waits (bounded by the watchdog) until a condition holds.
inline bool eventually(const std::function<bool()> &condition) {
  auto deadline = std::chrono::steady_clock::now() + kWatchdog;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Records the events of a session in order.
class EventRecorder {
 public:
  struct Entry {
    DeviceEvent event;
    intptr_t data;
  };

  static int callback(void *user, DeviceSession *device, DeviceEvent event, void *data) {
    auto *self = static_cast<EventRecorder *>(user);
    self->device = device;
    if (self->onEvent) self->onEvent(device, event);
    if (self->onEventData) self->onEventData(event, data);
    int result = self->answer ? self->answer(event, data) : 0;
    std::lock_guard lock(self->mutex_);
    self->entries_.push_back({event, reinterpret_cast<intptr_t>(data)});
    self->changed_.notify_all();
    return result;
  }

  // Waits until an event with this data has arrived.
  bool waitFor(DeviceEvent event, intptr_t data) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWatchdog, [&] {
      return std::any_of(entries_.begin(), entries_.end(),
                         [&](const Entry &e) { return e.event == event && e.data == data; });
    });
  }
  // The data of the events of one kind, in order.
  std::vector<intptr_t> dataOf(DeviceEvent event) {
    std::vector<intptr_t> out;
    for (const Entry &e : entries())
      if (e.event == event) out.push_back(e.data);
    return out;
  }

  // Waits until n events have arrived.
  bool waitFor(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWatchdog, [&] { return entries_.size() >= n; });
  }
  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<DeviceEvent> events() {
    std::vector<DeviceEvent> out;
    for (const Entry &e : entries()) out.push_back(e.event);
    return out;
  }

  std::function<void(DeviceSession *, DeviceEvent)> onEvent;
  // Sees the event's data while it is valid (during the callback).
  std::function<void(DeviceEvent, void *)> onEventData;
  // The callback's result (0 when unset); a reset goes ahead when the request is answered non-zero.
  std::function<int(DeviceEvent, void *)> answer;
  // The session of the latest event, set on the thread that reports it (before the test's own
  // copy of the session pointer may be set).
  std::atomic<DeviceSession *> device{nullptr};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

inline int countOf(const std::vector<uint32_t> &values, uint32_t value) {
  return static_cast<int>(std::count(values.begin(), values.end(), value));
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_.path() + "/drivers");
    std::filesystem::copy_file(testPluginDir() + "/good.so", folder_.path() + "/drivers/good.so");
    setenv("TAMRIK_DRIVERS_DIR", (folder_.path() + "/drivers").c_str(), 1);
    setenv("TAM_DEVICE_LOCK_DIR", folder_.path().c_str(), 1);
    deviceVTableDriversLoad();
    void *library = dlopen((folder_.path() + "/drivers/good.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto controlFn = reinterpret_cast<TestDriverControlFn>(dlsym(library, "testDriverControl"));
    dlclose(library);
    ASSERT_NE(controlFn, nullptr);
    control_ = controlFn();
    control_->manageVid = 0x1111;
  }

  void TearDown() override {
    if (session_) deviceStopSession(session_);
    deviceVTableDriversFree();
    unsetenv("TAMRIK_DRIVERS_DIR");
    unsetenv("TAM_DEVICE_LOCK_DIR");
  }

  // A device with a mounted public (CD) and protected volume. Both appear at once: a running monitor
  // that lists the public one alone waits for the other with the fake clock, which does not wait.
  void plugDevice(const wchar_t *serial, uint32_t vid = 0x1111, uint32_t pid = 0x0001) {
    std::wstring s(serial);
    devices_.add({fakeVolume(vid, pid, serial, (L"/media/cd-" + s).c_str(), true, (L"cd-" + s).c_str()),
                  fakeVolume(vid, pid, serial, (L"/media/store-" + s).c_str(), false, (L"store-" + s).c_str())});
  }

  void start(const DeviceInfo *selection = nullptr) {
    session_ = deviceStartSession(selection, &EventRecorder::callback, &events_);
    ASSERT_NE(session_, nullptr);
  }
  void stop() {
    deviceStopSession(session_);
    session_ = nullptr;
  }

  // Waits until a monitor subscribed after the given number of subscriptions.
  bool monitorWatching(size_t after) {
    return eventually([&] { return changes_.subscriptions() > after && changes_.active() > 0; });
  }

  DeviceStatus status() {
    DeviceStatus s = -1;
    EXPECT_EQ(deviceGetStatus(session_, &s), DE_OK);
    return s;
  }

  TempFolder folder_;
  WorkingFolder cwd_{folder_.path()};
  LogCapture log_{3};
  commonlibs_test::FakeClock clock_;
  FakeDevices devices_;
  FakeChanges changes_;
  EventRecorder events_;
  TestDriverControl *control_ = nullptr;
  DeviceSession *session_ = nullptr;
};

#endif
