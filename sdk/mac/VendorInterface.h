// A command channel of the Mac layer: one registry service and a transport for 16-byte command
// blocks. The vendor command set (VendorCommands.cpp) builds blocks and calls sendCommand().
#pragma once

#include "macos/iokit.h"

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>

namespace zuzmac {

// Transfer directions of sendCommand().
constexpr uint8_t kDirNone = 0;
constexpr uint8_t kDirOut = 1;  // host to device
constexpr uint8_t kDirIn = 2;   // device to host
constexpr uint32_t kCommandTimeOut = 3000;
// Results of a channel operation beside 0 (success).
constexpr int kChannelFailed = 31;      // the transport failed
constexpr int kNotOnThisChannel = 254;  // an operation this kind of channel does not offer
constexpr int kNoTransport = 255;       // no transport, or not the vendor's collection

class VendorInterface {
 public:
  explicit VendorInterface(macos::Service deviceRef);  // initWithDeviceRef:
  virtual ~VendorInterface();
  VendorInterface(const VendorInterface&) = delete;
  VendorInterface& operator=(const VendorInterface&) = delete;

  virtual bool start();
  virtual void stop();
  bool isStarted() const { return _isStarted; }
  void setStarted(bool started) { _isStarted = started; }
  const macos::Service& deviceRef() const { return _deviceRef; }
  int setID(uint8_t id) {
    _bID = id;
    return 0;
  }
  uint8_t ID() const { return _bID; }

  // The transport: 0 success; the base has none (kNoTransport).
  virtual int sendCommand(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length, uint32_t timeOut);
  virtual int enableMediaChanged(bool enable, uint8_t domainIndex);

  // Volume operations on this channel's service.
  bool mountRemovalDisk(int lun);
  bool mountCompactDisk();
  bool unmountRemovalDisk(int lun);
  bool ejectRemovalDisk(int lun);
  bool mountRemovalDiskRetry(int lun, int retryNum);
  bool umountRemovalDiskRetry(int lun, int retryNum);
  bool ejectRemovalDiskRetry(int lun, int retryNum);
  bool unmountCompactDisk();
  bool ejectCompactDisk();
  std::optional<std::string> getRemovableVolumePath(int lun, int timeOutSec);
  std::optional<std::string> getCDVolumePath();

#include "sdk/mac/VendorCommands.inc"
#include "sdk/mac/PvcCommands.inc"

 protected:
  // Sends a block made of the given leading bytes (the rest 0), with the standard time-out.
  int send(std::initializer_list<uint8_t> head, uint8_t direction, uint8_t* data, uint32_t length);
  int send(const std::array<uint8_t, 16>& block, uint8_t direction, uint8_t* data, uint32_t length);
  // The PVC bracket around a plain command (PvcCommands.cpp).
  struct Bracket {
    uint8_t type = 0;
    uint8_t domain = 0;
    bool endAfterOpen = false;
    uint8_t* payload = nullptr;  // bytes encrypted in place under the session key
    uint32_t payloadLength = 0;
    bool endAfter = false;
    bool passResult = false;               // return the command's own result instead of 256
    const uint8_t* cdKeyRecord = nullptr;  // opened with PVCOpen_CD
  };
  int bracket(const Bracket& b, const std::function<int()>& plain);

  macos::Service _deviceRef;
  bool _isStarted = false;
  bool _extraReference = false;
  uint8_t _bID = 0;
  std::array<uint8_t, 64> _bPVC0Key{};
  bool _blHadSetPVC0Key = false;
  uint8_t _bPVC0Index = 0;
  bool _blHadSetAP_PVC0 = false;
};

}  // namespace zuzmac
