// Fake device changes for the core's tests (the fake devices are commonlibs_test::FakeDevices).
#ifndef CORE_TESTS_FAKE_PLATFORM_H
#define CORE_TESTS_FAKE_PLATFORM_H

#include "commonlibs_test/fake_devices.h"
#include "platform/device_changes.h"
#ifdef CORE_WINDOWS
#include "winui.h"
#endif

#include <mutex>
#include <vector>

using commonlibs_test::FakeDevices;

// makeDevice with the argument order of the core's tests.
inline DeviceInfo fakeVolume(uint32_t vid, uint32_t pid, const wchar_t *serial, const wchar_t *path, bool isPublic,
                             const wchar_t *uid) {
  return commonlibs_test::makeDevice(vid, pid, serial, path, uid, isPublic);
}

#ifdef CORE_WINDOWS
// Device-change notifications on demand through the window layer: a subscription is a monitor
// window, an active one a registration for USB device-interface notifications.
class FakeChanges {
 public:
  FakeChanges() { winui::reset(); }
  ~FakeChanges() { winui::scriptDeviceNotificationFailure(false); }
  FakeChanges(const FakeChanges &) = delete;
  FakeChanges &operator=(const FakeChanges &) = delete;

  void notify() { winui::deviceInterfaceChanged(L"{A5DCBF10-6530-11D2-901F-00C04FB951ED}", true); }
  size_t active() { return winui::deviceNotificationCount(); }
  size_t subscriptions() { return winui::windowCount(); }
  void failSubscriptions(bool fail) { winui::scriptDeviceNotificationFailure(fail); }
};
#else
// Device-change notifications on demand; installed while it exists.
class FakeChanges {
 public:
  FakeChanges() {
    DeviceChangeSource source{&FakeChanges::subscribe, &FakeChanges::unsubscribe, this};
    deviceSetChangeSource(&source);
  }
  ~FakeChanges() { deviceSetChangeSource(nullptr); }
  FakeChanges(const FakeChanges &) = delete;
  FakeChanges &operator=(const FakeChanges &) = delete;

  void notify() {
    std::lock_guard lock(mutex_);
    for (Event *e : active_) eventSignal(e);
  }
  size_t active() {
    std::lock_guard lock(mutex_);
    return active_.size();
  }
  size_t subscriptions() {
    std::lock_guard lock(mutex_);
    return total_;
  }
  void failSubscriptions(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }

 private:
  static void *subscribe(void *context, Event *changed) {
    auto *self = static_cast<FakeChanges *>(context);
    std::lock_guard lock(self->mutex_);
    if (self->fail_) return nullptr;
    self->active_.push_back(changed);
    ++self->total_;
    return changed;
  }
  static void unsubscribe(void *context, void *subscription) {
    auto *self = static_cast<FakeChanges *>(context);
    std::lock_guard lock(self->mutex_);
    std::erase(self->active_, static_cast<Event *>(subscription));
  }

  std::mutex mutex_;
  std::vector<Event *> active_;
  size_t total_ = 0;
  bool fail_ = false;
};
#endif

#endif
