/*
 * Carries 16-byte SCSI commands to the device over two routes. SCSIVendorInterface packs each
 * command into a fixed record and passes it to a kernel extension's user client.
 * CDSCSIVendorInterface runs it as a SCSI task, which requires the volume to be unmounted and
 * exclusive access to be held first; its create goes through these steps in that order. Both
 * report success as 0 and ignore the caller's timeout in favour of a fixed one.
 */
#include "sdk/mac/SCSIVendorInterface.h"

#include "sdk/mac/RunLoopDelay.h"
#include "sdk/mac/VolumeControl.h"

#include "macos/syslog.h"

#include <cstring>

namespace zuzmac {
namespace {
// Writes byte by byte, so the record does not depend on host byte order or alignment: 512 becomes
// 00 02 00 00.
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
}  // namespace

std::unique_ptr<SCSIVendorInterface> SCSIVendorInterface::create(macos::Service deviceRef) {
  std::unique_ptr<SCSIVendorInterface> c(new SCSIVendorInterface(std::move(deviceRef)));
  if (macos::UserClient::open(c->_deviceRef, 0, c->_connect) != macos::kIOReturnSuccess) return nullptr;
  return c;
}

SCSIVendorInterface::~SCSIVendorInterface() {
  if (_connect) _connect->close();
}

bool SCSIVendorInterface::fillRecord(uint8_t* rec, const uint8_t* command, uint8_t direction, const uint8_t* data,
                                     uint32_t length) {
  std::memset(rec, 0, kKextRecordSize);
  uintptr_t address = reinterpret_cast<uintptr_t>(data);
  // The record has 32 bits for the address; a buffer above 4 GiB would be written elsewhere.
  if (direction != kDirNone && uint64_t(address) > 0xFFFFFFFFu) return false;
  // A command without data must not announce any, so length and address are both zero in its
  // record.
  if (direction == kDirNone) length = 0;
  std::memcpy(rec, command, 16);
  rec[16] = 16;
  // The length goes in twice, here and at 38. Bytes 21 to 24 and 34 to 37 keep the zeros from the
  // memset.
  putLe32(&rec[17], length);
  rec[25] = direction;
  putLe32(&rec[26], kKextTimeOut);
  putLe32(&rec[30], direction == kDirNone ? 0 : uint32_t(address));
  putLe32(&rec[38], length);
  return true;
}

int SCSIVendorInterface::sendCommand(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length,
                                     uint32_t) {
  uint8_t record[kKextRecordSize];
  if (!_connect || !fillRecord(record, command, direction, data, length)) return kChannelFailed;
  // The record carries only the buffer's address, so the buffer must stay valid until the call
  // returns.
  return _connect->callMethod(5, {}, record) == macos::kIOReturnSuccess ? 0 : kChannelFailed;
}

// Success is 1 here, the reverse of sendCommand, and a missing connection gives 0.
int SCSIVendorInterface::enableMediaChanged(bool enable, uint8_t) {
  uint64_t flag = uint64_t(int64_t(enable ? 1 : 0));
  return _connect && _connect->callMethod(3, std::span<const uint64_t>(&flag, 1), {}) == macos::kIOReturnSuccess;
}

std::unique_ptr<CDSCSIVendorInterface> CDSCSIVendorInterface::create(macos::Service deviceRef) {
  std::unique_ptr<CDSCSIVendorInterface> c(new CDSCSIVendorInterface(std::move(deviceRef)));
  // A service that does not become quiet is only logged; the unmount is tried regardless.
  macos::IOReturn quiet = macos::waitQuiet(c->_deviceRef, 15);
  if (quiet != macos::kIOReturnSuccess) {
    macos::systemLog("IOServiceWaitQuiet ret = 0x%x", unsigned(quiet));
    if (quiet == macos::kIOReturnTimeout) macos::systemLog("IOServiceWaitQuiet timeout");
  }
  if (!VolumeControl::unmountCDVolume(c->_deviceRef, false)) {
    macos::systemLog("CD unmount fail");
    if (!VolumeControl::unmountCDVolumeRetry(c->_deviceRef, false, 10)) {
      macos::systemLog("CD unmount retry fail");
      return nullptr;
    }
  }
  static const char* const failures[] = {"CD open fail", "CD open fail 1", "CD open fail 2"};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (c->open(c->_deviceRef)) return c;
    macos::systemLog("%s", failures[attempt]);
    // Waits a second between attempts with the run loop running, and not after the last one.
    if (attempt < 2) DoRunLoopDelay(1000);
  }
  return nullptr;
}

CDSCSIVendorInterface::~CDSCSIVendorInterface() { close(); }

// Open ends with the exclusive access of the unit; without it the unit is not ours to command.
bool CDSCSIVendorInterface::open(const macos::Service& service) {
  // Drops whatever an earlier attempt left behind, so open can be called repeatedly.
  close();
  _mmcDeviceInterface = macos::MmcDeviceInterface::create(service);
  if (!_mmcDeviceInterface) return false;
  _driverInterface = _mmcDeviceInterface->scsiTaskDeviceInterface();
  if (!_driverInterface) return false;
  _exclusive = _driverInterface->isExclusiveAccessAvailable() &&
               _driverInterface->obtainExclusiveAccess() == macos::kIOReturnSuccess;
  return _exclusive;
}

// Exclusive access is given back before the interfaces go, because releasing it needs the driver
// interface. The flag limits that to access really obtained, and a second close does nothing.
void CDSCSIVendorInterface::close() {
  if (_driverInterface && _exclusive) _driverInterface->releaseExclusiveAccess();
  _exclusive = false;
  _driverInterface.reset();
  _mmcDeviceInterface.reset();
}

int CDSCSIVendorInterface::sendCommand(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length,
                                       uint32_t) {
  if (!_driverInterface) return 1;
  auto task = _driverInterface->createTask();
  if (!task) return 1;
  task->setCommandDescriptorBlock(command, 16);
  if (direction != kDirNone) task->setScatterGatherEntry(data, length, length, direction);
  task->setTimeoutDuration(10000);
  uint8_t sense[18] = {};
  macos::TaskStatus status = macos::TaskStatus::Good;
  uint64_t transferred = 0;
  macos::IOReturn r = task->executeSync(sense, status, transferred);
  macos::ServiceResponse response{};
  bool responded = task->serviceResponse(response) == macos::kIOReturnSuccess;
  // Success needs all three: the task ran, its service response could be fetched, and the status
  // is Good. The sense bytes and the transferred count are not passed on to the caller.
  return r == macos::kIOReturnSuccess && responded && status == macos::TaskStatus::Good ? 0 : kChannelFailed;
}

}  // namespace zuzmac
