/*
 * Finds the disk or CD unit of a USB device in the registry and mounts, unmounts, ejects or
 * locates its volume through Disk Arbitration. A call goes from the given service to its USB
 * device, down to the matching SCSI nub, then to an IOMedia entry from which a DADisk is made. The
 * asynchronous disk requests are made to look synchronous by running the current run loop until
 * the callback arrives or time runs out. The retry variants repeat the whole lookup on each
 * attempt, so a unit that appears late is still found.
 */
#include "sdk/mac/VolumeControl.h"

#include "sdk/mac/RunLoopDelay.h"
#include "sdk/mac/UsbDevice.h"

#include "macos/diskarb.h"
#include "macos/syslog.h"

namespace zuzmac {
namespace {

// Matches on SCSI peripheral device type, 0 for a direct-access disk and 5 for a CD/DVD unit. An
// empty lun accepts any unit of that type; a nub lacking a compared property does not match, even
// against 0.
macos::Service findNub(const macos::Service& s, int type, std::optional<int> lun) {
  auto usb = VolumeControl::findIOUSBxxxxDevice(s);
  return macos::findBelow(usb, [&](const macos::Service& e) {
    return e->conformsTo("IOSCSIPeripheralDeviceNub") && e->intProperty("Peripheral Device Type") == type &&
           (!lun || e->intProperty("SCSI Logical Unit Number") == *lun);
  });
}

// Runs the current run loop until the request's callback stops it, at most `seconds`.
macos::DAReturn awaitRequest(macos::DADisk& disk, void (macos::DADisk::*request)(macos::DADisk::Callback),
                             double seconds) {
  // Shared with the callback because that may run after the wait has timed out and this frame is
  // gone. It starts as an error, so a timeout reads as a failure.
  auto status = std::make_shared<macos::DAReturn>(macos::kDAReturnError);
  macos::RunLoop& loop = macos::RunLoop::current();
  (disk.*request)([status, &loop](macos::DAReturn dissenter) {
    *status = dissenter;
    loop.stop();
  });
  // The callback is delivered from this loop, so the caller must already have scheduled the disk's
  // session on it in the same mode.
  loop.runInMode(macos::kDefaultRunLoopMode, seconds);
  return *status;
}

}  // namespace

macos::Service VolumeControl::findIOUSBxxxxDevice(const macos::Service& s) { return findUSBDevice(s); }

macos::Service VolumeControl::findRemovalDeviceRef(const macos::Service& s, int lun) { return findNub(s, 0, lun); }

macos::Service VolumeControl::findCDDeviceRef(const macos::Service& s) { return findNub(s, 5, std::nullopt); }

// count is 1-based. The && keeps entries that are not IOMedia from advancing the counter, so count
// 2 yields the second IOMedia met, or null if there is only one.
macos::Service VolumeControl::findIOMediaClass(const macos::Service& s, int count, bool) {
  int seen = 0;
  return macos::findBelow(s, [&](const macos::Service& e) { return e->conformsTo("IOMedia") && ++seen == count; });
}

std::optional<std::string> VolumeControl::getBSDName(const macos::Service& s, int) {
  // Prefers the second IOMedia entry and falls back to the first, which covers media that expose a
  // single entry.
  auto disk = findIOMediaClass(s, 2, false);
  if (!disk) disk = findIOMediaClass(s, 1, false);
  return disk ? disk->stringProperty("BSD Name") : std::nullopt;
}

// Looks only at the direct parent. The result 0 can mean unit 0, a null service, a parent that is
// no SCSI nub or a missing property.
int VolumeControl::getLUN(const macos::Service& s) {
  auto parent = s ? s->parent() : nullptr;
  if (!parent || !parent->conformsTo("IOSCSIPeripheralDeviceNub")) return 0;
  return int(parent->intProperty("SCSI Logical Unit Number").value_or(0));
}

std::optional<std::string> VolumeControl::volumePath(const macos::Service& unit) {
  if (!unit) return std::nullopt;
  auto disk = findIOMediaClass(unit, 2, false);
  if (!disk) disk = findIOMediaClass(unit, 1, false);
  if (!disk) return std::nullopt;
  // The session is not scheduled on a run loop here, because reading the description waits for no
  // callback.
  auto session = macos::DASession::create();
  auto da = macos::DADisk::create(session, disk);
  if (!da) return std::nullopt;
  return da->copyDescription().volumePath;
}

bool VolumeControl::mount(const macos::Service& unit) {
  // Takes the first IOMedia entry, whereas volumePath() prefers the second.
  auto whole = unit ? findIOMediaClass(unit, 1, false) : nullptr;
  if (!whole) return false;
  auto session = macos::DASession::create();
  auto disk = macos::DADisk::create(session, whole);
  if (!disk) return false;
  // Must come before awaitRequest(); otherwise the callback could not arrive and the wait would
  // run its full 5 seconds and fail.
  session->schedule(macos::RunLoop::current(), macos::kDefaultRunLoopMode);
  macos::DAReturn status = awaitRequest(*disk, &macos::DADisk::mount, 5);
  session->unschedule();
  return status == 0;
}

// A null unit also counts as success, with ejectDisk too, so unmounting a LUN that has no nub
// returns true.
bool VolumeControl::unmount(const macos::Service& unit, bool ejectDisk, double seconds) {
  auto whole = unit ? findIOMediaClass(unit, 1, false) : nullptr;
  if (!whole) return true;  // no disk: already unmounted
  auto session = macos::DASession::create();
  auto disk = macos::DADisk::create(session, whole);
  if (!disk) return false;
  session->schedule(macos::RunLoop::current(), macos::kDefaultRunLoopMode);
  macos::DAReturn status = awaitRequest(*disk, &macos::DADisk::unmount, seconds);
  // Eject gets its own wait of up to `seconds`, so a CD eject with a limit of 10 can block for
  // about 20, and its status replaces that of the unmount.
  if (ejectDisk) status = awaitRequest(*disk, &macos::DADisk::eject, seconds);
  session->unschedule();
  return status == 0;
}

std::optional<std::string> VolumeControl::getRemovalVolumePath(const macos::Service& s, int lun) {
  return volumePath(findRemovalDeviceRef(s, lun));
}

std::optional<std::string> VolumeControl::getCDVolumePath(const macos::Service& s) {
  return volumePath(findCDDeviceRef(s));
}

bool VolumeControl::mountRemovalVolume(const macos::Service& s, int lun) { return mount(findRemovalDeviceRef(s, lun)); }

bool VolumeControl::mountCDVolume(const macos::Service& s) { return mount(findCDDeviceRef(s)); }

bool VolumeControl::unmountRemovalVolume(const macos::Service& s, bool ejectDisk, int lun) {
  return unmount(findRemovalDeviceRef(s, lun), ejectDisk, 5);
}

bool VolumeControl::unmountCDVolume(const macos::Service& s, bool ejectDisk) {
  return unmount(findCDDeviceRef(s), ejectDisk, 10);
}

// The result tells whether the unit exists, not whether anything was opened: a unit without a
// mounted volume still gives true.
bool VolumeControl::openRemovalVolume(const macos::Service& s, int lun) {
  if (!findRemovalDeviceRef(s, lun)) return false;
  if (auto path = getRemovalVolumePath(s, lun)) macos::workspaceOpen(*path);
  return true;
}

bool VolumeControl::openCDVolume(const macos::Service& s) {
  if (!findCDDeviceRef(s)) return false;
  if (auto path = getCDVolumePath(s)) macos::workspaceOpen(*path);
  return true;
}

bool VolumeControl::mountRemovalVolumeRetry(const macos::Service& s, int lun, int retryNum) {
  // Zero or a negative retryNum means 20 attempts. Each may wait up to 5 seconds in mount(), so
  // the default can block for well over a minute.
  int attempts = retryNum > 0 ? retryNum : 20;
  DoRunLoopDelay(1000);
  for (int i = 0; i < attempts; ++i) {
    bool ok = mountRemovalVolume(s, lun);
    ThreadDelay(10);
    if (ok) return true;
  }
  return false;
}

bool VolumeControl::unmountRemovalVolumeRetry(const macos::Service& s, bool ejectDisk, int lun, int retryNum) {
  int attempts = retryNum > 0 ? retryNum : 20;
  DoRunLoopDelay(1000);
  for (int i = 0; i < attempts; ++i) {
    // A missing disk counts as unmounted, so the loop then ends on its first pass.
    bool ok = unmountRemovalVolume(s, ejectDisk, lun);
    ThreadDelay(10);
    if (ok) return true;
  }
  return false;
}

bool VolumeControl::unmountCDVolumeRetry(const macos::Service& s, bool ejectDisk, int retryNum) {
  int attempts = retryNum > 0 ? retryNum : 20;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) macos::systemLog("unmount CD retry..........");
    if (unmountCDVolume(s, ejectDisk)) return true;
    // Runs after each failed attempt, the last included; unlike the removable variants, there is
    // no delay before the first.
    DoRunLoopDelay(1000);
  }
  return false;
}

// With the default of 4 attempts, a failing call goes through four delays of 500 before it returns
// nullopt.
std::optional<std::string> VolumeControl::getRemovalVolumePathRetry(const macos::Service& s, int lun, int retryNum) {
  int attempts = retryNum > 0 ? retryNum : 4;
  for (int i = 0; i < attempts; ++i) {
    if (auto path = getRemovalVolumePath(s, lun)) return path;
    DoRunLoopDelay(500);
  }
  return std::nullopt;
}

// Attempts follow each other without a delay, so this does not wait for a volume to appear as the
// removable variant does. The unnamed int is ignored.
std::optional<std::string> VolumeControl::getCDVolumePathRetry(const macos::Service& s, int, int retryNum) {
  int attempts = retryNum > 0 ? retryNum : 10;
  for (int i = 0; i < attempts; ++i)
    if (auto path = getCDVolumePath(s)) return path;
  return std::nullopt;
}

}  // namespace zuzmac
