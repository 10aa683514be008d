// A session record of the core's as its device thread holds it while it loads the driver.
#pragma once

#include "core/device.h"
#include "session.h"
#include "ziro_driver.h"

#include <cstdlib>
#include <cwchar>
#include <string>

extern "C" {
DeviceVTable *Load(DeviceSession *session, JSONValue *database, Event *cancelEvent);
}

namespace zirotest {

inline DeviceInfo volume(const std::wstring &serial, const std::wstring &path, bool isPublic) {
  DeviceInfo d{};
  d.vendorId = 0x1B1C;
  d.productId = 0x0E10;
  std::wcsncpy(d.path, path.c_str(), DEVICE_INFO_PATH_SIZE - 1);
  std::wcsncpy(d.hardwareId, L"1B1C0E10", DEVICE_INFO_HARDWARE_ID_SIZE - 1);
  std::wcsncpy(d.serial, serial.c_str(), DEVICE_INFO_SERIAL_SIZE - 1);
  std::wcsncpy(d.uid, (serial + (isPublic ? L"-cd" : L"-disk")).c_str(), DEVICE_INFO_UID_SIZE - 1);
  d.isPublic = isPublic ? 1 : 0;
  return d;
}

// A session record as the core's device thread holds it while it loads a driver.
class Session {
 public:
  explicit Session(const std::wstring &serial, const std::wstring &publicPath = L"/media/cd") {
    s_.mutex = lmutexCreate();
    add(volume(serial, publicPath, true));
    add(volume(serial, L"/media/store", false));
    s_.pub = volume(serial, publicPath, true);
    s_.status = DS_LOCKED;
  }
  ~Session() {
    listRelease(s_.devices, std::free);
    lmutexFree(s_.mutex);
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  DeviceSession *get() { return &s_; }
  // Loads the driver; the table stays with the session as the core keeps it.
  DeviceVTable *load() {
    s_.table = Load(&s_, nullptr, nullptr);
    return s_.table;
  }
  DeviceVTable *table() { return s_.table; }
  ziro::Record *record() { return reinterpret_cast<ziro::Record *>(s_.table); }
  void setStatus(DeviceStatus status) { s_.status = status; }
  // Slot 1, as the core ends a session.
  DeviceError finalize() {
    DeviceError rc = s_.table->DeviceFinalize(&s_, 30000);
    s_.table = nullptr;
    return rc;
  }

 private:
  void add(const DeviceInfo &d) {
    auto *copy = static_cast<DeviceInfo *>(std::malloc(sizeof d));
    *copy = d;
    s_.devices = listAppend(s_.devices, copy);
  }
  DeviceSession s_;
};

}  // namespace zirotest
