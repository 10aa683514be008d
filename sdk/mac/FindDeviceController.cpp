/*
 * Finds supported drives, keeps one PenDriveInfo record per serial number and resolves tokens to
 * records and channels. findDeviceHID() starts a discovery thread that first switches USB
 * candidates to their HID interface and then watches HID services; arrivals add channels to
 * records, and departures empty them. dispatch() passes queued serial numbers to the registered
 * callbacks on the main thread. A token is 16 * (record index + 1) plus the LUN, so records must
 * keep their position in the array. The record array, the callbacks and the run-loop pointer are
 * guarded by _lock, taken through lockRecords().
 */
#include "sdk/mac/FindDeviceController.h"

#include "data/byte_order.h"
#include "sdk/mac/DeviceWatchers.h"
#include "sdk/mac/HIDVendorInterface.h"
#include "sdk/mac/ModeTable.h"
#include "sdk/mac/RunLoopDelay.h"
#include "sdk/mac/UsbDevice.h"
#include "sdk/mac/VolumeControl.h"

#include "macos/syslog.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

namespace zuzmac {
namespace {

constexpr uint32_t kTokenListSize = 230;
// Tokens are one byte: the fifteenth record gets 240, and a sixteenth would get 256, which wraps
// to 0.
constexpr size_t kMaxEntries = 15;

// Callers hold gInstanceLock while they test, fill or empty the pointer.
std::unique_ptr<FindDeviceController>& instance() {
  static std::unique_ptr<FindDeviceController> c;
  return c;
}
std::mutex gInstanceLock;

}  // namespace

int getDiskCount(VendorInterface* channel, bool u3p, uint8_t mode, uint8_t* diskCount) {
  // A U3P drive reports its disk count in the first configuration byte; for the others it follows
  // from the mode. On failure *diskCount is left as it was.
  if (u3p) {
    uint8_t config[512] = {};
    if (channel->NTU_Get_Device_Configuration(config)) return 1;
    *diskCount = config[0];
    return 0;
  }
  switch (mode) {
    case 7:
    case 21:
    case 22:
    case 24:
    case 28: *diskCount = 2; break;
    case 27:
    case 31: *diskCount = 3; break;
    default: *diskCount = 1; break;
  }
  return 0;
}

PenDriveInfo::~PenDriveInfo() {
  for (auto& c : _vendorInterfaceArray) c->stop();
}

// Fills the record from two pages read over a channel that must already be started. 16 means a
// page could not be read; 17 means just the disk count is missing, as the other fields are set by
// then.
int PenDriveInfo::setPenDriveInfo(VendorInterface* channel) {
  if (!channel) return 1;
  _bVendorInterfaceType = dynamic_cast<HIDVendorInterface*>(channel) ? 1 : 0;
  uint8_t page[528] = {};
  if (channel->MCU_ReadPage(nullptr, page, sizeof page)) return 16;
  // This page stores its words big-endian, so the bytes 74 15 give 0x7415. The INFO page below is
  // little-endian.
  _wICType = loadBE16(&page[382]);
  _bMode = page[390];
  // For an IC type other than 0x3047, the byte at 397 alone decides.
  _blIsU3P = _wICType == 0x3047 || page[397] == 0x0B;
  _wFWType = loadBE16(&page[154]);
  std::memset(page, 0, sizeof page);
  if (channel->MCU_ReadPage("INFO", page, sizeof page)) return 16;
  vid = loadLE16(&page[8]);
  pid = loadLE16(&page[10]);
  hidVid = _blIsU3P ? loadLE16(&page[204]) : 0;
  hidPid = _blIsU3P ? loadLE16(&page[206]) : 0;
  if (getDiskCount(channel, _blIsU3P, _bMode, &_bDiskCount)) return 17;
  return 0;
}

// Adding a channel also clears the removed flag, which brings the record of a returning drive back
// into use. The stable sort orders channels by LUN and keeps insertion order among equals.
void PenDriveInfo::insertVendorInterface(ChannelRef channel) {
  _isDeviceRemoved = false;
  _vendorInterfaceArray.push_back(std::move(channel));
  std::stable_sort(_vendorInterfaceArray.begin(), _vendorInterfaceArray.end(),
                   [](const ChannelRef& a, const ChannelRef& b) {
                     return VolumeControl::getLUN(a->deviceRef()) < VolumeControl::getLUN(b->deviceRef());
                   });
}

ChannelRef PenDriveInfo::getVendorInterfaceWithDriverLetter(size_t index) const {
  return index < _vendorInterfaceArray.size() ? _vendorInterfaceArray[index] : nullptr;
}

void PenDriveInfo::setVendorInterfaceCD(ChannelRef cd) { _vendorInterfaceCD = std::move(cd); }

// Removal stops and drops the channels but leaves the record itself to its owner, so the tokens of
// the records after it stay valid.
void PenDriveInfo::setDeviceRemoved(bool removed) {
  _isDeviceRemoved = removed;
  if (!removed) return;
  for (auto& c : _vendorInterfaceArray) c->stop();
  _vendorInterfaceArray.clear();
}

FindDeviceController::FindDeviceController() { _zuzDeviceNotificationArray.reserve(1); }

FindDeviceController::~FindDeviceController() { stop(); }

FindDeviceController& FindDeviceController::sharedInstance() {
  std::lock_guard<std::mutex> hold(gInstanceLock);
  if (!instance()) instance().reset(new FindDeviceController);
  return *instance();
}

// The instance is moved out under the lock but destroyed after it is released, because the
// destructor waits for the discovery thread and would otherwise block sharedInstance() for that
// time. References obtained earlier become invalid.
void FindDeviceController::releaseSharedInstance() {
  std::unique_ptr<FindDeviceController> gone;
  {
    std::lock_guard<std::mutex> hold(gInstanceLock);
    gone = std::move(instance());
  }
}

bool FindDeviceController::checkUDVSCSIDriver() {
  // With an error code, a failed lookup reads as false instead of throwing.
  std::error_code ec;
  return std::filesystem::exists("/Library/Extensions/MVKSCSIPeripheralDeviceType.kext", ec);
}

// Tries the lock first, so the Blocking object exists only around a wait that really happens. The
// mutex is recursive because methods nest: getVendorInterface() holds it while
// getPenDriveInfoWithDriverLetter() takes it again.
std::unique_lock<std::recursive_mutex> FindDeviceController::lockRecords() {
  std::unique_lock<std::recursive_mutex> lock(_lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    macos::Clock::Blocking idle;
    lock.lock();
  }
  return lock;
}

size_t FindDeviceController::recordCount() {
  auto lock = lockRecords();
  return _penDriveInfoArray.size();
}

// Ends the discovery thread and joins it. It must not run on that thread, which would wait for
// itself, nor with _lock held by the caller, because the thread needs the lock to finish.
void FindDeviceController::stop() {
  if (!_thread) return;
  // Set before the loop is stopped; otherwise the thread would see no request and enter its run
  // loop again.
  _stopRequested = true;
  for (;;) {
    {
      // Under the lock: the discovery thread drops the reference under it before its run loop ends.
      auto lock = lockRecords();
      if (!_deviceManagerRunLoopRef && !_deviceManagerIsRunning) break;
      // Repeated on each pass, since a stop may come before the thread has entered its run loop.
      if (_deviceManagerRunLoopRef) _deviceManagerRunLoopRef->stop();
    }
    ThreadDelay(1000);
  }
  _thread->join();
  _thread.reset();
  _stopRequested = false;
}

// The HID mode switch: unmount the drive's volumes, then the string-descriptor sequence that makes
// it re-enumerate with its HID interface.
static void activateHIDInterface(const macos::Service& usbDevice) {
  auto dev = creatDeviceInterface(usbDevice);
  if (!dev) return;
  // Interface class 3 is HID: the drive has already been switched, so nothing is sent.
  for (const auto& c : usbDevice->children())
    if (c->intProperty("bInterfaceClass") == 3) {
      dev->close();
      return;
    }
  uint8_t device[18] = {};
  uint8_t text[16] = {};
  // The same "U3" or "32" string test as in DeviceWatcher::hidInterfaceAvailable(), made before
  // any volume is touched.
  if (getDeviceDescriptor(*dev, device, sizeof device) != macos::kIOReturnSuccess ||
      getStringDescriptor(*dev, uint8_t(device[16] + 1), text, sizeof text) != macos::kIOReturnSuccess ||
      !((text[2] == 'U' && text[4] == '3') || (text[2] == '3' && text[4] == '2'))) {
    dev->close();
    return;
  }
  VolumeControl::unmountCDVolume(usbDevice, false);
  VolumeControl::unmountRemovalVolume(usbDevice, false, 0);
  VolumeControl::unmountRemovalVolume(usbDevice, false, 1);
  // The requests themselves are the signal, and their results are ignored. With a serial-number
  // index of 3, strings 5, 5, 6, 6, 5, 5 are requested.
  for (int step : {2, 2, 3, 3, 2, 2}) getStringDescriptor(*dev, uint8_t(device[16] + step), text, sizeof text);
  dev->close();
}

// Runs in two phases: the USB watcher lives just long enough to list and switch the candidates,
// then the HID watcher runs until stop(). Without candidates the thread ends at once, and the next
// findDeviceHID() starts another.
void FindDeviceController::discoveryThread() {
  {
    auto lock = lockRecords();
    _deviceManagerRunLoopRef = &macos::RunLoop::current();
  }
  std::vector<macos::Service> candidates;
  {
    DeviceWatcher usb(DeviceWatcher::Kind::Usb);
    candidates = usb.setDeviceNotificationDelegate(this);
    // Published before the slow switching step, as findDeviceHID() compares its record count with
    // this number.
    _usbDeviceCount = uint8_t(candidates.size());
    for (const auto& c : candidates) activateHIDInterface(c);
  }
  _isFinishFindUSB = true;
  macos::systemLog("createDeviceManagersHID _usbDeviceCount = %d", int(_usbDeviceCount.load()));
  if (!candidates.empty()) {
    DeviceWatcher hid(DeviceWatcher::Kind::Hid);
    auto initial = hid.setDeviceNotificationDelegate(this);
    // The services already present come back as a return value, not through the delegate, so they
    // are passed on by hand.
    if (!initial.empty()) hidDeviceNotification(initial, 0);
    while (!_stopRequested)
      macos::RunLoop::current().runInMode(macos::kDefaultRunLoopMode, std::numeric_limits<double>::infinity());
  }
  // stop() calls through this pointer under the same lock, so it is cleared before the thread and
  // its run loop end.
  auto lock = lockRecords();
  _deviceManagerRunLoopRef = nullptr;
  _deviceManagerIsRunning = false;
}

int FindDeviceController::findDeviceHID(ZUZTokenListInfos* list) {
  if (!list) return 1;
  // The caller must set size beforehand. It is checked before the memset, which wipes it, and then
  // written back.
  if (list->size != kTokenListSize) return 2;
  std::memset(list, 0, sizeof *list);
  list->size = kTokenListSize;
  _usbDeviceCount = 0;
  if (!_deviceManagerIsRunning) {
    // A thread that found no candidates has finished but still has to be joined before it is
    // replaced.
    if (_thread) _thread->join();
    // Set before the thread starts, so that stop() waits for it even if it has not run yet.
    _deviceManagerIsRunning = true;
    _isFinishFindUSB = false;
    _thread = std::make_unique<macos::Thread>([this] { discoveryThread(); });
    DoRunLoopDelay(2000);
  }
  size_t records = recordCount();
  macos::systemLog("FindDeviceHID count = %d", int(records));
  if (records) {
    DoRunLoopDelay(2000);
  } else {
    double waited = 0;
    // The wait for records ends after 15 rounds of 2, because a candidate may turn out unsupported
    // and never get a record. The wait for the USB phase has no such limit.
    while ((waited < 30 && recordCount() < _usbDeviceCount) || !_isFinishFindUSB) {
      DoRunLoopDelay(2000);
      waited += 2;
      macos::systemLog("Wait device");
    }
  }
  auto lock = lockRecords();
  size_t n = std::min(_penDriveInfoArray.size(), kMaxEntries);
  list->count = uint8_t(n);
  for (size_t i = 0; i < n; ++i) {
    PenDriveInfo& d = *_penDriveInfoArray[i];
    // The second record gets 32; with three disks its LUN tokens are 32, 33 and 34.
    uint8_t id = uint8_t(16 * (i + 1));
    d.setID(id);
    ZUZTokenListEntry& e = list->entries[i];
    for (uint8_t j = 0; j < d.DiskCount() && j < 8; ++j) {
      e.lunTokens[j] = uint8_t(id + j);
      e.lunCount = j + 1u;
    }
    TModeInfo info{};
    if (GetInfoFromModeDefion(d.Mode(), d.U3P(), &info) == 0) {
      // A role the mode lacks gets token 0, which getPenDriveInfoWithDriverLetter() rejects. The
      // same value remains from the memset when the mode is not found.
      auto token = [&](uint8_t lun) { return lun == kNoLun ? uint8_t(0) : uint8_t(id + lun); };
      e.publicToken = token(info.publicLun);
      e.cdromToken = token(info.cdromLun);
      e.secureToken = token(info.secureLun);
    }
  }
  return 0;
}

void FindDeviceController::usbDeviceNotification(const std::vector<macos::Service>&, int) {}

// Opens a channel just long enough to identify the drive, and keeps it if the drive is supported.
// The serial number is the key: several HID services with the same one share a record.
void FindDeviceController::createInterfaceWithClass(const macos::Service& deviceRef) {
  auto serial = usbSerialNumber(deviceRef);
  if (!serial) {
    macos::systemLog("**** serialNumber nil, return *****");
    return;
  }
  auto channel = std::make_shared<HIDVendorInterface>(deviceRef);
  if (!channel->start()) return;
  auto record = std::make_shared<PenDriveInfo>(*serial);
  int filled = record->setPenDriveInfo(channel.get());
  if (filled == 16) {
    channel->stop();
    return;
  }
  bool supported = record->U3P() && record->ICType() == 0x7415 && record->Mode() == 21;
  if (!supported) {
    channel->stop();
    return;
  }
  // The device reads above run without the lock, so a slow drive does not hold up other callers.
  auto lock = lockRecords();
  auto it = std::find_if(_penDriveInfoArray.begin(), _penDriveInfoArray.end(),
                         [&](const auto& r) { return r->serialNumber() == *serial; });
  // A known drive keeps its old record, and with it its token; the newly filled one is discarded
  // and just the channel is added.
  if (it != _penDriveInfoArray.end()) {
    (*it)->insertVendorInterface(channel);
  } else {
    record->insertVendorInterface(channel);
    _penDriveInfoArray.push_back(record);
  }
  // The stored channel stays stopped until activatePenDrive() starts it.
  channel->stop();
}

void FindDeviceController::deleteInterfaceWithDeviceRef(const macos::Service& deviceRef) {
  auto lock = lockRecords();
  for (auto& r : _penDriveInfoArray) {
    // The loss of one service takes down all channels of its record.
    auto channels = r->vendorInterfaceArray();
    if (std::none_of(channels.begin(), channels.end(),
                     [&](const ChannelRef& c) { return c->deviceRef() == deviceRef; }))
      continue;
    // A serial number is queued once, even if several services of the drive go before the next
    // dispatch.
    if (std::find(_newSerialNumberRemovedArray.begin(), _newSerialNumberRemovedArray.end(), r->serialNumber()) ==
        _newSerialNumberRemovedArray.end())
      _newSerialNumberRemovedArray.push_back(r->serialNumber());
    r->setDeviceRemoved(true);
  }
}

void FindDeviceController::hidDeviceNotification(const std::vector<macos::Service>& refs, int message) {
  for (const auto& s : refs) {
    if (message == 0)
      createInterfaceWithClass(s);
    else
      deleteInterfaceWithDeviceRef(s);
  }
  dispatch();
}

// Hands the batch's serial numbers to the registered callbacks on the main thread and waits.
void FindDeviceController::dispatch() {
  std::map<int, std::vector<std::string>> batches;
  std::vector<ZUZDeviceNotification> callbacks;
  {
    // Everything is copied under the lock and used after its release. This thread waits for the
    // main thread below, so a callback that calls into the controller would deadlock if _lock were
    // still held.
    auto lock = lockRecords();
    if (!_newSerialNumberAddedArray.empty()) batches[ZUZ_DeviceArrival] = _newSerialNumberAddedArray;
    if (!_newSerialNumberRemovedArray.empty()) batches[ZUZ_DeviceDeparture] = _newSerialNumberRemovedArray;
    _newSerialNumberAddedArray.clear();
    _newSerialNumberRemovedArray.clear();
    callbacks = _zuzDeviceNotificationArray;
  }
  // The queues are already empty here, so events that occur while no callback is registered are
  // dropped, not saved.
  if (batches.empty() || callbacks.empty()) return;
  macos::RunLoop::performOnMain(
      [batches, callbacks] {
        for (const auto& [message, serials] : batches)
          for (const auto& serial : serials)
            for (const auto& cb : callbacks)
              if (cb.deviceNotificationProc())
                cb.deviceNotificationProc()(ZUZ_DeviceNotificationMessage(message), serial.c_str(),
                                            cb.deviceNotificationRefcon());
      },
      true);
}

void FindDeviceController::cdSCSIDeviceNotification_LibController(const std::vector<macos::Service>&, int, uint8_t) {}

std::shared_ptr<PenDriveInfo> FindDeviceController::getPenDriveInfoWithDriverLetter(uint8_t token) {
  // Tokens below 16 name no record and would make the index below wrap around. Token 0x21 gives
  // 0x21 / 16 - 1 = 1, the second record.
  if (token <= 0x0F) return nullptr;
  auto lock = lockRecords();
  size_t index = size_t(token / 16) - 1;
  return index < _penDriveInfoArray.size() ? _penDriveInfoArray[index] : nullptr;
}

ChannelRef FindDeviceController::getVendorInterface(uint8_t token) {
  auto lock = lockRecords();
  auto record = getPenDriveInfoWithDriverLetter(token);
  // The low four bits are the LUN. It is checked against the disk count but does not select a
  // channel: the first channel serves every LUN of the drive.
  if (!record || (token & 0x0F) >= record->DiskCount()) return nullptr;
  return record->getVendorInterfaceWithDriverLetter(0);
}

ChannelRef FindDeviceController::getVendorInterfaceCD(uint8_t token) {
  auto lock = lockRecords();
  auto record = getPenDriveInfoWithDriverLetter(token);
  return record ? record->getVendorInterfaceCD() : nullptr;
}

// Returns 16 when the token has no channel and 17 when the channel does not start.
int FindDeviceController::activatePenDrive(uint8_t token) {
  ChannelRef c = getVendorInterface(token);
  if (!c) return 16;
  if (!c->start()) {
    macos::systemLog("activatePenDrive fail");
    return 17;
  }
  return 0;
}

int FindDeviceController::deactivatePenDrive(uint8_t token) {
  ChannelRef c = getVendorInterface(token);
  if (!c) return 16;
  c->stop();
  return 0;
}

int FindDeviceController::OpenCD(uint8_t token) {
  auto record = getPenDriveInfoWithDriverLetter(token);
  DeviceWatcher watcher(DeviceWatcher::Kind::Cd);
  for (const auto& cdDevice : watcher.setDeviceNotificationDelegate(this)) {
    // A CD device belongs to the token's drive when the serial numbers agree.
    if (!record || usbSerialNumber(cdDevice) != record->serialNumber()) continue;
    std::shared_ptr<CDSCSIVendorInterface> cd = CDSCSIVendorInterface::create(cdDevice);
    if (!cd) continue;
    _hvdCD = cd;
    uint8_t page[528] = {};
    // The record receives the channel only once a page has been read through it. The return value
    // does not show this; getVendorInterfaceCD() does.
    if (cd->MCU_ReadPage(nullptr, page, sizeof page) == 0) {
      auto lock = lockRecords();
      record->setVendorInterfaceCD(cd);
    }
  }
  dispatch();
  return 0;
}

int FindDeviceController::CloseCD(uint8_t token) {
  auto record = getPenDriveInfoWithDriverLetter(token);
  if (!record) return 1;
  auto lock = lockRecords();
  // _hvdCD is shared by all drives, so it is released only if it is this record's channel.
  if (record->getVendorInterfaceCD() == _hvdCD) _hvdCD.reset();
  record->setVendorInterfaceCD(nullptr);
  return 0;
}

int FindDeviceController::registerDeviceNotification(ZUZDeviceNotificationProc proc, void* refcon) {
  macos::systemLog("registerDeviceNotification Input...");
  int result = 20;
  if (proc) {
    auto lock = lockRecords();
    // Each proc has at most one entry: registering it again replaces its refcon and moves it to
    // the end of the call order. A null proc gives 20.
    std::erase_if(_zuzDeviceNotificationArray, [&](const auto& n) { return n.deviceNotificationProc() == proc; });
    ZUZDeviceNotification n;
    n.setDeviceNotificationProc(proc);
    n.setDeviceNotificationRefcon(refcon);
    _zuzDeviceNotificationArray.push_back(n);
    result = 0;
  }
  macos::systemLog("registerDeviceNotification end...result = %d", result);
  return result;
}

int FindDeviceController::removeDeviceNotification(ZUZDeviceNotificationProc proc) {
  macos::systemLog("removeDeviceNotification Input...");
  {
    auto lock = lockRecords();
    // A batch that dispatch() has already copied can still call the proc, so its refcon must
    // outlive that batch.
    std::erase_if(_zuzDeviceNotificationArray, [&](const auto& n) { return n.deviceNotificationProc() == proc; });
  }
  macos::systemLog("removeDeviceNotification end");
  return 0;
}

}  // namespace zuzmac
