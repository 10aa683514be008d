// The SCSI channels: the vendor kernel extension's user client, and the CD-ROM unit's SCSI task
// interface.
#pragma once

#include "sdk/mac/VendorInterface.h"

#include <memory>

namespace zuzmac {

// Record of the extension's method 5 (42 bytes, little-endian).
constexpr size_t kKextRecordSize = 42;
constexpr uint32_t kKextTimeOut = 10000;

class SCSIVendorInterface : public VendorInterface {
 public:
  // Null when no user-client connection opens on the service.
  static std::unique_ptr<SCSIVendorInterface> create(macos::Service deviceRef);
  ~SCSIVendorInterface() override;

  int sendCommand(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length, uint32_t timeOut) override;
  // 1 when the extension took the flag, else 0.
  int enableMediaChanged(bool enable, uint8_t domainIndex) override;

  // Fills the record of method 5; false when the buffer address does not fit its 32 bits.
  static bool fillRecord(uint8_t* record, const uint8_t* command, uint8_t direction, const uint8_t* data,
                         uint32_t length);

 private:
  explicit SCSIVendorInterface(macos::Service deviceRef) : VendorInterface(std::move(deviceRef)) {}
  std::shared_ptr<macos::UserClient> _connect;
};

class CDSCSIVendorInterface : public VendorInterface {
 public:
  // Waits for the service, unmounts the CD-ROM volume and opens the unit; null when the volume
  // cannot be unmounted or the unit not opened in three attempts.
  static std::unique_ptr<CDSCSIVendorInterface> create(macos::Service deviceRef);
  ~CDSCSIVendorInterface() override;

  bool open(const macos::Service& service);
  void close();
  int sendCommand(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length, uint32_t timeOut) override;

 private:
  explicit CDSCSIVendorInterface(macos::Service deviceRef) : VendorInterface(std::move(deviceRef)) {}
  std::shared_ptr<macos::MmcDeviceInterface> _mmcDeviceInterface;
  std::shared_ptr<macos::ScsiTaskDeviceInterface> _driverInterface;
  bool _exclusive = false;
};

}  // namespace zuzmac
