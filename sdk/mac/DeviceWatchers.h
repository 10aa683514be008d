// IOKit watchers of discovery: first-match of their kind of service, one termination interest per
// accepted service, and batches of added and removed services for the controller.
#pragma once

#include "macos/iokit.h"

#include <optional>
#include <string>
#include <vector>

namespace zuzmac {

class FindDeviceController;

class DeviceWatcher {
 public:
  enum class Kind { Usb, Hid, Cd };
  // The HID watcher's usage page and usage (0: any); init means both 0.
  explicit DeviceWatcher(Kind kind, uint32_t usagePage = 0, uint32_t usage = 0);
  ~DeviceWatcher();
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // Installs the matching on the current run loop and returns the services matched at once;
  // later batches go to the delegate.
  std::vector<macos::Service> setDeviceNotificationDelegate(FindDeviceController* delegate);
  std::optional<macos::Value> getKeyValueByDeviceRef(const macos::Service& s, const std::string& key);

  static bool hidInterfaceAvailable(const macos::Service& usbDevice);
  static bool isUsbMassStorage(const macos::Service& hidDevice);

 private:
  void arrived(const std::vector<macos::Service>& services);
  void terminated(const macos::Service& service, const macos::Service& queued);
  void flush();

  Kind m_kind;
  uint32_t m_usagePage, m_usage;
  std::shared_ptr<macos::NotificationPort> m_notifyPort;
  std::vector<macos::Service> m_deviceRef;
  std::vector<macos::Service> m_newDeviceRefQueue, m_removedDeviceRefQueue;
  std::vector<macos::InterestRef> m_interests;
  FindDeviceController* delegate = nullptr;
  macos::RunLoop* m_loop = nullptr;
};

}  // namespace zuzmac
