// The HID transport: each command goes as a "TORM" output report, data in further reports, and
// the drive's status comes back in an input report (usage 0x01), or data in feature reports with
// a phase byte in the status (usage 0x13).
#pragma once

#include "sdk/mac/VendorInterface.h"

#include <memory>
#include <mutex>

namespace zuzmac {

// Exchange state, cleared at the start of every exchange.
struct ChunckyMemory {
  uint8_t* buffer = nullptr;   // where the next data-in bytes go
  uint32_t remainderSize = 0;  // data-in bytes still expected
  uint8_t status[512] = {};    // the last status report
  int32_t result = 0;          // result of the last callback, or the time-out of the waiter
  uint8_t statusFinished = 0;
  uint8_t reportInData[512] = {};  // where each input report is delivered
  uint32_t reportOutCount = 0;     // asynchronous output reports outstanding
  double commandIssuedTime = 0;
};

inline const std::string kZUZCommandMode = "ZUZCommandMode";

class HIDVendorInterface : public VendorInterface {
 public:
  explicit HIDVendorInterface(macos::Service deviceRef);
  ~HIDVendorInterface() override;

  bool start() override;
  void stop() override;
  int sendCommand(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length, uint32_t timeOut) override;
  int sendCommandMulti(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length, uint32_t timeOut);

  int MCU_ReadSectors(uint32_t secNo, uint32_t count, uint8_t* buffer, uint32_t size) override;
  int MCU_ReadBlocks(uint32_t secNo, uint32_t blocks, uint8_t* buffer, uint32_t size, uint32_t blkPerSec) override;
  int MCU_ReadPage(const char* tag, uint8_t* buffer, uint32_t size) override;
  int MCU_FH_ReadSectors(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer, uint32_t size,
                         uint32_t interPage) override;
  int MCU_FH_WriteSectors(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer, uint32_t size,
                          uint32_t interPage) override;
  int MCU_FH_CDReadSectors(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer, uint32_t size,
                           uint32_t interPage) override;
  int MCU_FH_CDWriteSectors(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer, uint32_t size,
                            uint32_t interPage) override;
  int MCU_HidWrite_Sector_InterPage(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer, uint32_t size,
                                    uint32_t interPage) override;

  uint32_t maxOutputReportSize() const { return _maxOutputReportSize; }
  uint32_t maxInputReportSize() const { return _maxInputReportSize; }

 private:
  macos::IOReturn sendHIDCommand(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length);
  macos::IOReturn sendHIDCommand_U30(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length);
  macos::IOReturn sendHIDCommandMulti(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length);
  macos::IOReturn beginExchange(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length,
                                uint32_t reportSize, bool countReports);
  void buildCommandReport(uint8_t* report, const uint8_t* command, uint8_t direction, uint32_t length,
                          uint32_t reportSize, bool countReports);
  void interruptReport(macos::IOReturn result, uint32_t length);
  macos::IOReturn setReportAsync(const uint8_t* page, uint32_t size);
  macos::IOReturn sendOutData(uint8_t* data, uint32_t length);
  macos::IOReturn waitStatus(double runSeconds, double limit);
  bool waitMultiWriteEnabled();
  void resynchronise();
  void clearExchange();
  int retried(bool multi, const std::function<macos::IOReturn()>& exchange);

  std::shared_ptr<macos::HidDeviceInterface> _hidDeviceInterface;
  std::shared_ptr<macos::UsbDeviceInterface> _usbDeviceInterface;
  ChunckyMemory _chunckyMemory;
  uint32_t _maxOutputReportSize = 0;
  uint32_t _maxInputReportSize = 0;
  uint32_t _maxFeatureReportSize = 0;
  uint32_t _DevUsagePage = 0;
  uint32_t _DevUsage = 0;
  uint16_t _interfaceNumber = 0;
  std::mutex _lock;
};

}  // namespace zuzmac
