// Mount, unmount, eject and volume paths of a drive's units through DiskArbitration. Every
// operation starts from any registry entry of the drive and a LUN.
#pragma once

#include "macos/iokit.h"

#include <optional>
#include <string>

namespace zuzmac {

// Gives the mounted paths of a drive's disk and CD units and mounts, unmounts, ejects or opens
// their volumes. The class holds no state: a caller passes a registry entry on each call, and the
// find functions turn such an entry into the service of a USB device, a unit or a medium. The
// private helpers take one unit's service and no LUN, so the unit has to be found before they can
// run.
class VolumeControl {
 public:
  static std::optional<std::string> getRemovalVolumePath(const macos::Service& s, int lun);
  static std::optional<std::string> getCDVolumePath(const macos::Service& s);
  static bool mountRemovalVolume(const macos::Service& s, int lun);
  static bool mountCDVolume(const macos::Service& s);
  // ejectDisk stands before lun here and in the retry form. bool and int convert into each other
  // silently, so a call with the two swapped still compiles.
  static bool unmountRemovalVolume(const macos::Service& s, bool ejectDisk, int lun);
  static bool unmountCDVolume(const macos::Service& s, bool ejectDisk);
  static bool openRemovalVolume(const macos::Service& s, int lun);
  static bool openCDVolume(const macos::Service& s);
  // A retry count of 0 means the default.
  static bool mountRemovalVolumeRetry(const macos::Service& s, int lun, int retryNum);
  static bool unmountRemovalVolumeRetry(const macos::Service& s, bool ejectDisk, int lun, int retryNum);
  static bool unmountCDVolumeRetry(const macos::Service& s, bool ejectDisk, int retryNum);
  static std::optional<std::string> getRemovalVolumePathRetry(const macos::Service& s, int lun, int retryNum);
  static std::optional<std::string> getCDVolumePathRetry(const macos::Service& s, int lun, int retryNum);

  static std::optional<std::string> getBSDName(const macos::Service& s, int count);
  static int getLUN(const macos::Service& s);
  static macos::Service findIOUSBxxxxDevice(const macos::Service& s);
  static macos::Service findRemovalDeviceRef(const macos::Service& s, int lun);
  static macos::Service findCDDeviceRef(const macos::Service& s);
  static macos::Service findIOMediaClass(const macos::Service& s, int count, bool repeat);

 private:
  static std::optional<std::string> volumePath(const macos::Service& unit);
  static bool mount(const macos::Service& unit);
  static bool unmount(const macos::Service& unit, bool ejectDisk, double seconds);
};

}  // namespace zuzmac
