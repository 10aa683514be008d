#pragma once
// A system-device provider for tests: lists copies of the records it holds;
// records can be added and removed while it is installed.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device.h"

namespace commonlibs_test {

inline DeviceInfo makeDevice(uint32_t vendorId, uint32_t productId, const std::wstring &serial,
                             const std::wstring &path, const std::wstring &uid, bool isPublic) {
  DeviceInfo info{};
  info.vendorId = vendorId;
  info.productId = productId;
  std::swprintf(info.hardwareId, DEVICE_INFO_HARDWARE_ID_SIZE, L"%04X%04X", vendorId, productId);
  std::wcsncpy(info.serial, serial.c_str(), DEVICE_INFO_SERIAL_SIZE - 1);
  std::wcsncpy(info.path, path.c_str(), DEVICE_INFO_PATH_SIZE - 1);
  std::wcsncpy(info.uid, uid.c_str(), DEVICE_INFO_UID_SIZE - 1);
  info.isPublic = isPublic ? 1 : 0;
  return info;
}

class FakeDevices {
 public:
  FakeDevices() {
    SystemDeviceProvider provider = {&FakeDevices::list, this};
    deviceSetSystemDeviceProvider(&provider);
  }
  ~FakeDevices() { deviceSetSystemDeviceProvider(nullptr); }
  FakeDevices(const FakeDevices &) = delete;
  FakeDevices &operator=(const FakeDevices &) = delete;

  void add(const DeviceInfo &info) {
    std::lock_guard<std::mutex> hold(lock_);
    devices_.push_back(info);
  }
  // Adds the volumes of one device at once: a listing sees all of them or none.
  void add(std::initializer_list<DeviceInfo> infos) {
    std::lock_guard<std::mutex> hold(lock_);
    devices_.insert(devices_.end(), infos);
  }
  // Removes every volume with this serial number.
  void removeSerial(const std::wstring &serial) {
    std::lock_guard<std::mutex> hold(lock_);
    std::erase_if(devices_, [&](const DeviceInfo &d) { return serial == d.serial; });
  }
  int listings() const {
    std::lock_guard<std::mutex> hold(lock_);
    return listings_;
  }

 private:
  static ListNode *list(void *context) {
    auto *self = static_cast<FakeDevices *>(context);
    std::lock_guard<std::mutex> hold(self->lock_);
    ++self->listings_;
    ListNode *head = nullptr;
    for (const DeviceInfo &info : self->devices_) {
      auto *copy = static_cast<DeviceInfo *>(std::malloc(sizeof(DeviceInfo)));
      if (!copy) break;
      std::memcpy(copy, &info, sizeof info);
      head = listAppend(head, copy);
    }
    return head;
  }

  mutable std::mutex lock_;
  std::vector<DeviceInfo> devices_;
  int listings_ = 0;
};

}  // namespace commonlibs_test
