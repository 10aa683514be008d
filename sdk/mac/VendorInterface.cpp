/*
 * Gives a command channel its default behaviour: volume operations go to VolumeControl with the
 * channel's registry service, and command blocks go through the virtual sendCommand(). The base
 * version of that transport just reports kNoTransport, so a derived channel has to override it
 * before the send() helpers can reach a device.
 */
#include "sdk/mac/VendorInterface.h"

#include "sdk/mac/VolumeControl.h"

#include <algorithm>

namespace zuzmac {

VendorInterface::VendorInterface(macos::Service deviceRef) : _deviceRef(std::move(deviceRef)) {}

VendorInterface::~VendorInterface() = default;

// Idempotent: _extraReference is set only on the change from stopped to started. After
// setStarted(true), start() therefore leaves that flag as it was.
bool VendorInterface::start() {
  if (!_isStarted) _extraReference = true;
  _isStarted = true;
  return true;
}

void VendorInterface::stop() {
  if (_isStarted) _extraReference = false;
  _isStarted = false;
}

int VendorInterface::sendCommand(const uint8_t*, uint8_t, uint8_t*, uint32_t, uint32_t) { return kNoTransport; }

int VendorInterface::enableMediaChanged(bool, uint8_t) { return 0; }

int VendorInterface::send(std::initializer_list<uint8_t> head, uint8_t direction, uint8_t* data, uint32_t length) {
  std::array<uint8_t, 16> block{};
  // Copies at most 16 bytes, so a longer list is cut off; a 6-byte head leaves the last 10 bytes
  // zero.
  std::copy_n(head.begin(), std::min<size_t>(head.size(), block.size()), block.begin());
  return send(block, direction, data, length);
}

int VendorInterface::send(const std::array<uint8_t, 16>& block, uint8_t direction, uint8_t* data, uint32_t length) {
  return sendCommand(block.data(), direction, data, length, kCommandTimeOut);
}

bool VendorInterface::mountRemovalDisk(int lun) { return VolumeControl::mountRemovalVolume(_deviceRef, lun); }
bool VendorInterface::mountCompactDisk() { return VolumeControl::mountCDVolume(_deviceRef); }
bool VendorInterface::unmountRemovalDisk(int lun) {
  return VolumeControl::unmountRemovalVolume(_deviceRef, false, lun);
}
bool VendorInterface::ejectRemovalDisk(int lun) { return VolumeControl::unmountRemovalVolume(_deviceRef, true, lun); }
bool VendorInterface::mountRemovalDiskRetry(int lun, int retryNum) {
  return VolumeControl::mountRemovalVolumeRetry(_deviceRef, lun, retryNum);
}
bool VendorInterface::umountRemovalDiskRetry(int lun, int retryNum) {
  return VolumeControl::unmountRemovalVolumeRetry(_deviceRef, false, lun, retryNum);
}
bool VendorInterface::ejectRemovalDiskRetry(int lun, int retryNum) {
  return VolumeControl::unmountRemovalVolumeRetry(_deviceRef, true, lun, retryNum);
}
bool VendorInterface::unmountCompactDisk() { return VolumeControl::unmountCDVolume(_deviceRef, false); }
bool VendorInterface::ejectCompactDisk() { return VolumeControl::unmountCDVolume(_deviceRef, true); }
std::optional<std::string> VendorInterface::getRemovableVolumePath(int lun, int timeOutSec) {
  // Each failed attempt is followed by DoRunLoopDelay(500), hence two attempts per second: 5
  // becomes 10 attempts. Zero or a negative value selects the default of 4.
  return VolumeControl::getRemovalVolumePathRetry(_deviceRef, lun, 2 * timeOutSec);
}
std::optional<std::string> VendorInterface::getCDVolumePath() {
  // The first 0 is ignored; the second selects the default of 10 attempts.
  return VolumeControl::getCDVolumePathRetry(_deviceRef, 0, 0);
}

}  // namespace zuzmac
