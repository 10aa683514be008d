// Device discovery of the Mac layer: IOKit watchers, the HID mode switch, one record per physical
// drive keyed by its USB serial number, tokens (drive id x 16 + LUN), CD-ROM channels on request,
// and departure callbacks on the main thread.
#pragma once

#include "sdk/mac/SCSIVendorInterface.h"
#include "sdk/mac/VendorInterface.h"

#include "macos/iokit.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zuzmac {

// The packed attribute keeps an entry at 4 + 8 + 3 = 15 bytes; without it the alignment of
// lunCount would pad each entry to 16. lunTokens has eight places, so an index taken from lunCount
// has to stay below 8.
struct __attribute__((packed)) ZUZTokenListEntry {
  uint32_t lunCount;
  uint8_t lunTokens[8];
  uint8_t publicToken;
  uint8_t cdromToken;
  uint8_t secureToken;
};

struct __attribute__((packed)) ZUZTokenListInfos {
  uint32_t size;  // 230
  uint8_t count;
  ZUZTokenListEntry entries[15];
};
// Checks the layout at compile time: 4 bytes of size, 1 of count and 15 entries of 15 bytes make
// 230. Adding a field or an entry stops the build here until the number is changed with it.
static_assert(sizeof(ZUZTokenListInfos) == 230);

// The values coincide with the message argument of the watcher operations in FindDeviceController,
// where 0 is added and 1 is removed, so neither set can be renumbered alone.
enum ZUZ_DeviceNotificationMessage : uint32_t { ZUZ_DeviceArrival = 0, ZUZ_DeviceDeparture = 1 };
using ZUZDeviceNotificationProc = void (*)(ZUZ_DeviceNotificationMessage message, const char* serialNumber,
                                           void* refcon);

class ZUZDeviceNotification {
 public:
  ZUZDeviceNotificationProc deviceNotificationProc() const { return _deviceNotificationProc; }
  void setDeviceNotificationProc(ZUZDeviceNotificationProc p) { _deviceNotificationProc = p; }
  void* deviceNotificationRefcon() const { return _deviceNotificationRefcon; }
  void setDeviceNotificationRefcon(void* r) { _deviceNotificationRefcon = r; }

 private:
  ZUZDeviceNotificationProc _deviceNotificationProc = nullptr;
  // A plain pointer that this class never frees; whoever supplies it must keep its target valid
  // for as long as the callback may run with it.
  void* _deviceNotificationRefcon = nullptr;
};

using ChannelRef = std::shared_ptr<VendorInterface>;

// One physical drive.
class PenDriveInfo {
 public:
  explicit PenDriveInfo(std::string serialNumber) : _serialNumber(std::move(serialNumber)) {}  // initWithSerialNumber:
  ~PenDriveInfo();
  // Reads the drive's fields through the channel: 1 nil channel, 16 page read failed, 17 LUN count unread.
  int setPenDriveInfo(VendorInterface* channel);
  void insertVendorInterface(ChannelRef channel);
  ChannelRef getVendorInterfaceWithDriverLetter(size_t index) const;
  void setVendorInterfaceCD(ChannelRef cd);
  ChannelRef getVendorInterfaceCD() const { return _vendorInterfaceCD; }
  void setDeviceRemoved(bool removed);
  bool isDeviceRemoved() const { return _isDeviceRemoved; }

  const std::string& serialNumber() const { return _serialNumber; }
  // Returns a copy of the list, so a caller can walk it while the record changes. The copied
  // references also keep each channel object alive until the caller drops them.
  std::vector<ChannelRef> vendorInterfaceArray() const { return _vendorInterfaceArray; }
  uint8_t ID() const { return _bID; }
  void setID(uint8_t id) { _bID = id; }
  uint8_t DiskCount() const { return _bDiskCount; }
  uint8_t Mode() const { return _bMode; }
  bool U3P() const { return _blIsU3P; }
  uint16_t ICType() const { return _wICType; }
  uint16_t FWType() const { return _wFWType; }
  uint8_t VendorInterfaceType() const { return _bVendorInterfaceType; }
  uint16_t vid = 0, pid = 0, hidVid = 0, hidPid = 0;

 private:
  std::string _serialNumber;
  std::vector<ChannelRef> _vendorInterfaceArray;
  bool _isDeviceRemoved = false;
  uint8_t _bVendorInterfaceType = 0;
  uint8_t _bID = 0;
  ChannelRef _vendorInterfaceCD;
  uint16_t _wICType = 0;
  uint8_t _bMode = 0;
  bool _blIsU3P = false;
  uint8_t _bDiskCount = 0;
  uint16_t _wFWType = 0;
};

// Reads the information page fields shared by discovery and its records.
int getDiskCount(VendorInterface* channel, bool u3p, uint8_t mode, uint8_t* diskCount);

class DeviceWatcher;

class FindDeviceController {
 public:
  // A reference obtained here must not be used after releaseSharedInstance, which drops the object
  // behind it.
  static FindDeviceController& sharedInstance();
  // Stops the discovery thread and drops the singleton (its records, callbacks and channels).
  static void releaseSharedInstance();
  ~FindDeviceController();

  int findDeviceHID(ZUZTokenListInfos* list);
  // One byte leaves four bits for each half of a token: 35 (0x23) stands for drive id 2 and LUN 3,
  // since 2 x 16 + 3 = 35.
  std::shared_ptr<PenDriveInfo> getPenDriveInfoWithDriverLetter(uint8_t token);
  ChannelRef getVendorInterface(uint8_t token);
  ChannelRef getVendorInterfaceCD(uint8_t token);
  int activatePenDrive(uint8_t token);
  int deactivatePenDrive(uint8_t token);
  int OpenCD(uint8_t token);
  int CloseCD(uint8_t token);
  int registerDeviceNotification(ZUZDeviceNotificationProc proc, void* refcon);
  // Takes no refcon, so a caller cannot say which entry it means if it registered one procedure
  // with several refcons.
  int removeDeviceNotification(ZUZDeviceNotificationProc proc);
  void stop();

  int ejectRemovalDisk(uint8_t, uint8_t) { return 0; }
  int ejectCompactDisk(uint8_t) { return 0; }
  int enableMediaChanged(uint8_t, uint8_t) { return 0; }
  int disableMediaChanged(uint8_t, uint8_t) { return 0; }
  int FF03_closePVCSecureMark(uint8_t, uint8_t) { return 0; }
  int FF03_writeCDROM_Buffer(uint8_t, const uint8_t*) { return 0; }
  bool isHIDModeReady() const { return false; }
  static bool checkUDVSCSIDriver();

  // Delegate operations of the watchers (message 0 added, 1 removed).
  void usbDeviceNotification(const std::vector<macos::Service>& refs, int message);
  void hidDeviceNotification(const std::vector<macos::Service>& refs, int message);
  void cdSCSIDeviceNotification_LibController(const std::vector<macos::Service>& refs, int message,
                                              uint8_t driveLetter);

  size_t recordCount();

 private:
  FindDeviceController();
  void discoveryThread();
  void createInterfaceWithClass(const macos::Service& deviceRef);
  void deleteInterfaceWithDeviceRef(const macos::Service& deviceRef);
  void dispatch();
  // The caller has to keep the returned lock object for as long as it uses the records; a
  // discarded result is destroyed at the end of the statement and gives up its hold.
  std::unique_lock<std::recursive_mutex> lockRecords();

  // Recursive, so a method that already holds it can call another one that locks it again on the
  // same thread.
  std::recursive_mutex _lock;  // the record list and the records
  macos::RunLoop* _deviceManagerRunLoopRef = nullptr;
  // Records are shared: one handed out by getPenDriveInfoWithDriverLetter outlives its removal
  // from this list, and its holder can ask isDeviceRemoved.
  std::vector<std::shared_ptr<PenDriveInfo>> _penDriveInfoArray;
  // Atomic, so these flags can be read on one thread and written on another without _lock. Each is
  // consistent only by itself; two of them read in turn need not belong to the same moment.
  std::atomic<bool> _deviceManagerIsRunning{false};
  std::atomic<bool> _isFinishFindUSB{false};
  std::atomic<uint8_t> _usbDeviceCount{0};
  ChannelRef _hvdCD;
  std::vector<ZUZDeviceNotification> _zuzDeviceNotificationArray;
  std::vector<std::string> _newSerialNumberAddedArray, _newSerialNumberRemovedArray;
  std::unique_ptr<macos::Thread> _thread;
  std::atomic<bool> _stopRequested{false};
};

}  // namespace zuzmac
