/*
 * Carries 16-byte command blocks to a drive over its HID interface and brings back data and a
 * status report. start opens the HID device and a USB device interface, and the send methods
 * refuse to work until both are there. sendCommand and sendCommandMulti pick the exchange by
 * usage: 0x01 moves data in input reports and control requests, 0x13 in feature reports. Every
 * exchange holds _lock, is set up by beginExchange, and then runs the calling thread's run loop in
 * a private mode until the callbacks have filled _chunckyMemory or the wait expires. Exchanges
 * that time out are repeated by retried.
 */
#include "sdk/mac/HIDVendorInterface.h"

#include "sdk/mac/RunLoopDelay.h"
#include "sdk/mac/UsbDevice.h"

#include "macos/syslog.h"

#include <algorithm>
#include <cstring>

namespace zuzmac {
namespace {

using macos::IOReturn;
using macos::kIOReturnBadArgument;
using macos::kIOReturnError;
using macos::kIOReturnExclusiveAccess;
using macos::kIOReturnSuccess;
using macos::kIOReturnTimeout;

// Equals the size of the status and reportInData arrays in ChunckyMemory. start refuses larger
// reports, which is what keeps the copies in interruptReport inside those arrays, so the three
// sizes must change together.
constexpr uint32_t kReportBuffer = 512;

// Rounds up to whole reports: 1000 bytes in reports of 64 give (1000 + 63) / 64 = 16. size must
// not be 0.
uint32_t reportsFor(uint32_t length, uint32_t size) {
  if (length == 0) return 0;
  return length <= size ? 1 : (length + size - 1) / size;
}

// Takes the channel's lock; while waiting for it the thread counts as idle to the clock.
std::unique_lock<std::mutex> takeLock(std::mutex& m) {
  // Tries without waiting first, so the idle marker is created only when another exchange really
  // holds the channel.
  std::unique_lock<std::mutex> lock(m, std::try_to_lock);
  if (!lock.owns_lock()) {
    macos::Clock::Blocking idle;
    lock.lock();
  }
  return lock;
}

}  // namespace

HIDVendorInterface::HIDVendorInterface(macos::Service deviceRef) : VendorInterface(std::move(deviceRef)) {
  // A null device or a missing property reads as 0. start then refuses a size it needs, and a
  // usage page of 0 makes the send methods return kNoTransport.
  auto prop = [&](const char* key) { return uint32_t(_deviceRef ? _deviceRef->intProperty(key).value_or(0) : 0); };
  _maxOutputReportSize = prop("MaxOutputReportSize");
  _maxInputReportSize = prop("MaxInputReportSize");
  _maxFeatureReportSize = prop("MaxFeatureReportSize");
  _DevUsagePage = prop("PrimaryUsagePage");
  _DevUsage = prop("PrimaryUsage");
}

// Closes the interfaces while the members still exist, because the report callback holds this. In
// a destructor the call reaches this class's stop, not that of a derived class.
HIDVendorInterface::~HIDVendorInterface() { stop(); }

bool HIDVendorInterface::start() {
  if (_isStarted) return true;
  // The report buffers hold 512 bytes; a size of 0 would also leave the report count undefined.
  auto bad = [](uint32_t size) { return size == 0 || size > kReportBuffer; };
  // The feature size matters for usage 0x13 alone, where it is the chunk size of the data phase; a
  // device of usage 0x01 may report 0.
  if (bad(_maxOutputReportSize) || bad(_maxInputReportSize) || (_DevUsage == 0x13 && bad(_maxFeatureReportSize))) {
    macos::systemLog("HID report size not supported");
    return false;
  }
  _extraReference = true;
  if (!_hidDeviceInterface) {
    auto hid = macos::HidDeviceInterface::create(_deviceRef);
    // Starts as no-device when create returns null, so the loop is skipped and start fails without
    // an open.
    IOReturn r = hid ? kIOReturnError : macos::kIOReturnNoDevice;
    for (int attempt = 0; hid && attempt < 10; ++attempt) {
      if (attempt) DoRunLoopDelay(1000);
      r = hid->open(macos::kHidOptionsSeizeDevice);
      // Success ends the up to ten tries, and so does an exclusive hold by another client, which
      // is not waited out. Other errors are tried again after a delay.
      if (r == kIOReturnSuccess || r == kIOReturnExclusiveAccess) break;
    }
    if (r != kIOReturnSuccess) return false;
    _hidDeviceInterface = hid;
    // Set only after a successful open. Reports land in reportInData, and the callback captures
    // this, so the object must neither move nor die before stop closes the device.
    hid->setInterruptReportCallback(_chunckyMemory.reportInData, _maxInputReportSize,
                                    [this](IOReturn result, uint32_t length) { interruptReport(result, length); });
  }
  if (!_usbDeviceInterface) {
    _usbDeviceInterface = creatDeviceInterface(findUSBDevice(_deviceRef));
    // Only here does the channel count as started. If no USB interface was obtained, start returns
    // false but keeps the open HID device, and the next call skips that step.
    if (_usbDeviceInterface) _isStarted = true;
  }
  auto parent = _deviceRef->parent();
  // Used as the index of the control requests in setReportAsync, so they reach this interface of
  // the device; 0 when the parent or its property is missing.
  _interfaceNumber = uint16_t(parent ? parent->intProperty("bInterfaceNumber").value_or(0) : 0);
  return _isStarted;
}

// Both pointers are reset, so a second stop finds neither interface to close.
void HIDVendorInterface::stop() {
  if (_isStarted && _usbDeviceInterface) _usbDeviceInterface->close();
  _usbDeviceInterface.reset();
  if (_hidDeviceInterface) {
    _hidDeviceInterface->close();
    _hidDeviceInterface.reset();
  }
  VendorInterface::stop();
}

// Tells data from status purely by remainderSize: while bytes are outstanding a report is data,
// and the first one after that is the status. With 1000 bytes expected and reports of 512, the
// callbacks take 512, then 488, then the status.
void HIDVendorInterface::interruptReport(IOReturn result, uint32_t length) {
  ChunckyMemory& m = _chunckyMemory;
  m.result = result;
  if (result == kIOReturnSuccess) {
    if (m.remainderSize) {
      uint32_t n = std::min(m.remainderSize, length);
      if (m.buffer) {
        std::memcpy(m.buffer, m.reportInData, n);
        m.buffer += n;
      }
      m.remainderSize -= n;
      // Leaves the run loop going, so one wait can take in many data reports.
      return;
    }
    std::memcpy(m.status, m.reportInData, std::min(_maxInputReportSize, length));
    m.statusFinished = 1;
  }
  // Reached for the status and for a failed report; wakes the waiting exchange, which runs on this
  // same thread.
  macos::RunLoop::current().stop();
}

// A statusFinished or result left from an earlier exchange would end the next wait at once with
// the old status.
void HIDVendorInterface::clearExchange() {
  ChunckyMemory& m = _chunckyMemory;
  m.buffer = nullptr;
  m.remainderSize = 0;
  std::memset(m.status, 0, sizeof m.status);
  m.result = 0;
  m.statusFinished = 0;
  std::memset(m.reportInData, 0, sizeof m.reportInData);
  m.reportOutCount = 0;
  m.commandIssuedTime = 0;
}

// Lays out bytes 0-1 from the command, 2-5 the length and 6-9 the report count, both low byte
// first, then the signature, the direction flag and nine more command bytes. A length of 1000 in
// reports of 512 gives E8 03 00 00 and 02 00 00 00. r needs 512 bytes and command at least 12;
// command[0] is not sent.
void HIDVendorInterface::buildCommandReport(uint8_t* r, const uint8_t* command, uint8_t direction, uint32_t length,
                                            uint32_t reportSize, bool countReports) {
  std::memset(r, 0, kReportBuffer);
  r[0] = command[1];
  r[1] = command[2];
  // Stays 0 for sendHIDCommandMulti, which passes false for countReports.
  uint32_t count = countReports ? reportsFor(length, reportSize) : 0;
  for (int i = 0; i < 4; ++i) {
    r[2 + i] = uint8_t(length >> (8 * i));
    r[6 + i] = uint8_t(count >> (8 * i));
  }
  std::memcpy(&r[10], "TORM", 4);
  r[14] = direction == kDirIn ? 1 : 0;
  std::memcpy(&r[16], &command[3], 9);
}

IOReturn HIDVendorInterface::setReportAsync(const uint8_t* page, uint32_t size) {
  // A HID class SET_REPORT request (type 0x21, request 9) for output report 0, addressed to the
  // interface number found in start.
  macos::DeviceRequest req{0x21, 9, 0x0200, _interfaceNumber, {const_cast<uint8_t*>(page), size}};
  return _usbDeviceInterface->deviceRequestAsync(req, [this](IOReturn result, uint32_t) {
    ChunckyMemory& m = _chunckyMemory;
    m.result = result;
    if (m.reportOutCount) --m.reportOutCount;
    // Completions stop the run loop only when the last report is done or one has failed, so
    // sendOutData does not wake for each chunk.
    if (m.reportOutCount == 0 || result != kIOReturnSuccess) macos::RunLoop::current().stop();
  });
}

// Host-to-device data in output-report chunks over the control pipe; then the status.
IOReturn HIDVendorInterface::sendOutData(uint8_t* data, uint32_t length) {
  ChunckyMemory& m = _chunckyMemory;
  macos::RunLoop& loop = macos::RunLoop::current();
  uint32_t size = _maxOutputReportSize;
  std::vector<uint8_t> page(size, 0);
  // Completions are delivered only while this source is in the mode being run, so it has to be
  // added before the wait.
  loop.addSource(_usbDeviceInterface->asyncEventSource(), kZUZCommandMode);
  uint32_t reports = reportsFor(length, size);
  // Set before the first request, since each completion counts it down.
  m.reportOutCount = reports;
  bool allSent = true;
  for (uint32_t i = 0; i < reports; ++i) {
    // Whole reports are sent even for the last chunk, with zeros after the data: 1000 bytes in
    // reports of 64 end with 40 data bytes and 24 zeros.
    uint32_t off = i * size, n = std::min(size, length - off);
    std::fill(page.begin(), page.end(), 0);
    std::memcpy(page.data(), data + off, n);
    if (setReportAsync(page.data(), size) != kIOReturnSuccess) {
      allSent = false;
      break;
    }
  }
  loop.runInMode(kZUZCommandMode, 12);
  loop.removeSource(_usbDeviceInterface->asyncEventSource(), kZUZCommandMode);
  // A failure already noted by a callback is more exact than the general error and is preferred.
  if (!allSent) return m.result ? m.result : kIOReturnError;
  if (m.result) return m.result;
  m.commandIssuedTime = macos::now();
  while (!m.statusFinished && m.result == 0) {
    loop.runInMode(kZUZCommandMode, 6);
    // A run can last 6 seconds and the limit is 5, so one silent run is enough to time out.
    if (!m.statusFinished && macos::now() - m.commandIssuedTime > 5) m.result = kIOReturnTimeout;
  }
  return m.result;
}

// Clears the state, puts the channel's sources in the command mode and sends the command report.
IOReturn HIDVendorInterface::beginExchange(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length,
                                           uint32_t reportSize, bool countReports) {
  uint8_t report[kReportBuffer];
  buildCommandReport(report, command, direction, length, reportSize, countReports);
  clearExchange();
  // Only here do input reports get a data destination. sendHIDCommand_U30 passes null, so each of
  // its input reports is taken as a status.
  if (direction == kDirIn && data) {
    _chunckyMemory.buffer = data;
    _chunckyMemory.remainderSize = length;
  }
  macos::RunLoop& loop = macos::RunLoop::current();
  loop.addCommonMode(kZUZCommandMode);
  // Added before the command goes out, so that the reply can be received. The exchange that called
  // this must remove the source again, even when sending failed.
  loop.addSource(_hidDeviceInterface->asyncEventSource(), kZUZCommandMode);
  return _hidDeviceInterface->setReport(macos::ReportType::Output, 0, report, _maxOutputReportSize, 100);
}

IOReturn HIDVendorInterface::sendHIDCommand(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length) {
  // The 1 returned here is no time-out, so retried does not repeat the command.
  if (!_isStarted || (command[0] != 0xFF && command[0] != 0x06)) return 1;
  auto lock = takeLock(_lock);
  ChunckyMemory& m = _chunckyMemory;
  // The announced report count depends on the direction: data in arrives in input reports, data
  // out leaves in output reports, and the two sizes may differ.
  IOReturn r = beginExchange(command, direction, data, length,
                             direction == kDirIn ? _maxInputReportSize : _maxOutputReportSize, true);
  macos::RunLoop& loop = macos::RunLoop::current();
  if (r == kIOReturnSuccess && direction != kDirOut) {
    m.commandIssuedTime = macos::now();
    uint32_t previous = length;
    while (m.result == 0 && !m.statusFinished) {
      loop.runInMode(kZUZCommandMode, 6);
      if (m.statusFinished || m.result) break;
      double waited = macos::now() - m.commandIssuedTime;
      if (m.remainderSize == 0) {
        if (waited > 5) m.result = kIOReturnTimeout;
      } else if (m.remainderSize == previous && waited > 5) {
        m.result = kIOReturnTimeout;
      } else {
        m.commandIssuedTime = macos::now();
        previous = m.remainderSize;
      }
    }
    r = m.result;
  } else if (r == kIOReturnSuccess) {
    r = sendOutData(data, length);
  }
  // The transport can succeed while the drive refuses the command; a nonzero byte 6 of the status
  // report shows that.
  if (r == kIOReturnSuccess && m.status[6] != 0) r = kIOReturnError;
  loop.removeSource(_hidDeviceInterface->asyncEventSource(), kZUZCommandMode);
  return r;
}

// Waits for a status report in runs of runSeconds; time-out when more than limit seconds passed
// since the reference time.
IOReturn HIDVendorInterface::waitStatus(double runSeconds, double limit) {
  // The caller must have set commandIssuedTime. A time-out is only returned, not stored in the
  // exchange state, so the caller has to act on the return value.
  ChunckyMemory& m = _chunckyMemory;
  while (!m.statusFinished && m.result == 0) {
    macos::RunLoop::current().runInMode(kZUZCommandMode, runSeconds);
    if (!m.statusFinished && m.result == 0 && macos::now() - m.commandIssuedTime > limit) return kIOReturnTimeout;
  }
  return m.result;
}

// Takes in whatever the drive still sends after a time-out, then clears it so that a late status
// cannot pass for the answer to the next command. It must run while the HID source is still in the
// command mode.
void HIDVendorInterface::resynchronise() {
  macos::systemLog("------------SYNC....Start");
  clearExchange();
  uint8_t text[60] = {};
  if (_usbDeviceInterface) getStringDescriptor(*_usbDeviceInterface, 6, text, sizeof text);
  macos::RunLoop::current().runInMode(kZUZCommandMode, 0.5);
  if (!_chunckyMemory.statusFinished) macos::systemLog("SYNC Get kIOReturnTimeout");
  clearExchange();
  macos::systemLog("-------------SYNC....End");
}

IOReturn HIDVendorInterface::sendHIDCommand_U30(const uint8_t* command, uint8_t direction, uint8_t* data,
                                                uint32_t length) {
  if (!_isStarted || (command[0] != 0xFF && command[0] != 0x06)) return 1;
  auto lock = takeLock(_lock);
  ChunckyMemory& m = _chunckyMemory;
  IOReturn r = beginExchange(command, direction, nullptr, length, _maxFeatureReportSize, true);
  macos::RunLoop& loop = macos::RunLoop::current();
  // A direction with a length of 0 counts as a command without data, and the phase byte is then
  // judged differently.
  bool withData = direction != kDirNone && length > 0;
  if (r == kIOReturnSuccess) {
    m.commandIssuedTime = macos::now();
    r = waitStatus(6, 6);
    if (r == kIOReturnTimeout) macos::systemLog("kIOReturnTimeout 1");
    uint8_t phase = m.status[1], status = m.status[6];
    if (withData) {
      // Data may follow only after phase 1 with status 0. Any other outcome, a time-out included,
      // becomes kIOReturnError, which is neither resynchronised nor retried.
      if (r != kIOReturnSuccess || phase != 1 || status != 0) r = kIOReturnError;
    } else if (r == kIOReturnSuccess) {
      // Phase 1 announces a data phase, which contradicts a command that has none.
      if (phase == 1 && status == 0) {
        r = kIOReturnError;
      } else if (status != 0) {
        macos::systemLog("CSW =0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x", m.status[0], m.status[1], m.status[2], m.status[3],
                         m.status[4], m.status[5], m.status[6]);
        r = kIOReturnError;
        // Bit 0x02 is turned into a time-out, which leads to resynchronise below and another try
        // in retried.
        if (status & 0x02) {
          macos::systemLog("Firmware : timeout.................0");
          r = kIOReturnTimeout;
        }
      }
    }
  }
  if (r == kIOReturnSuccess && withData) {
    // Forgets the status of the command phase; otherwise the wait after the data would end at once
    // with it.
    clearExchange();
    uint32_t size = _maxFeatureReportSize;
    std::vector<uint8_t> page(size, 0);
    for (uint32_t off = 0; off < length && r == kIOReturnSuccess; off += size) {
      uint32_t n = std::min(size, length - off);
      if (direction == kDirIn) {
        uint32_t got = size;
        r = _hidDeviceInterface->getReport(macos::ReportType::Feature, 0, page.data(), got, 100);
        // Even the last chunk must arrive as a full report. Only n bytes of it are copied, so 1000
        // bytes in reports of 512 write 512 and then 488 to the caller's buffer.
        if (r == kIOReturnSuccess && got != size) r = kIOReturnError;
        if (r == kIOReturnSuccess) std::memcpy(data + off, page.data(), n);
      } else {
        std::fill(page.begin(), page.end(), 0);
        std::memcpy(page.data(), data + off, n);
        r = _hidDeviceInterface->setReport(macos::ReportType::Feature, 0, page.data(), size, 100);
      }
    }
    if (r == kIOReturnSuccess) {
      // The limit for the closing status starts here, so the time spent on the data does not count
      // against it.
      m.commandIssuedTime = macos::now();
      r = waitStatus(1, 6);
      if (r == kIOReturnTimeout) {
        // The closing status must show phase 0 and status 0.
        macos::systemLog("CSW kIOReturnTimeout");
      } else if (r == kIOReturnSuccess && (m.status[1] != 0 || m.status[6] != 0)) {
        r = kIOReturnError;
        if (m.status[6] & 0x02) {
          macos::systemLog("Firmware : timeout.................1");
          r = kIOReturnTimeout;
        }
      }
    }
  }
  if (r == kIOReturnTimeout) resynchronise();
  loop.removeSource(_hidDeviceInterface->asyncEventSource(), kZUZCommandMode);
  return r;
}

// Polls string descriptor 4 for up to 10 seconds, pausing 0.1 seconds, until byte 8 is the
// character 7. A failed read ends the polling at once with the same result as running out of time.
bool HIDVendorInterface::waitMultiWriteEnabled() {
  double start = macos::now();
  uint8_t text[60];
  while (macos::now() - start < 10) {
    // Gives byte 8 a defined value even when the reply is shorter than nine bytes.
    std::memset(text, 0, sizeof text);
    if (getStringDescriptor(*_usbDeviceInterface, 4, text, sizeof text) != kIOReturnSuccess) break;
    if (text[8] == '7') return true;
    macos::RunLoop::current().runInMode(kZUZCommandMode, 0.1);
  }
  std::memset(text, 0, sizeof text);
  getStringDescriptor(*_usbDeviceInterface, 6, text, sizeof text);
  macos::systemLog("Multi write not ready");
  return false;
}

IOReturn HIDVendorInterface::sendHIDCommandMulti(const uint8_t* command, uint8_t direction, uint8_t* data,
                                                 uint32_t length) {
  if (!_isStarted || command[0] != 0xFF) return 1;
  auto lock = takeLock(_lock);
  ChunckyMemory& m = _chunckyMemory;
  IOReturn r = beginExchange(command, direction, data, length, _maxOutputReportSize, false);
  macos::RunLoop& loop = macos::RunLoop::current();
  if (r != kIOReturnSuccess) {
    // Replaces the real error, so a command report that could not be sent is not retried, even if
    // sending timed out.
    r = kIOReturnBadArgument;
  } else if (direction != kDirOut) {
    m.commandIssuedTime = macos::now();
    uint32_t previous = length;
    while (m.result == 0 && !m.statusFinished) {
      loop.runInMode(kZUZCommandMode, 6);
      if (m.statusFinished || m.result) break;
      // Stricter than sendHIDCommand: the clock is never restarted, so a run without progress or 5
      // seconds in all ends the exchange.
      if (m.remainderSize == previous || macos::now() - m.commandIssuedTime > 5) m.result = kIOReturnTimeout;
      previous = m.remainderSize;
    }
    r = m.result;
    // Data is sent only after the drive has signalled that it is ready for it.
    if (r == kIOReturnSuccess && m.status[6] != 0) r = kIOReturnError;
  } else if (!waitMultiWriteEnabled()) {
    r = kIOReturnBadArgument;
  } else {
    r = sendOutData(data, length);
    if (r == kIOReturnSuccess && m.status[6] != 0) r = kIOReturnError;
  }
  loop.removeSource(_hidDeviceInterface->asyncEventSource(), kZUZCommandMode);
  return r;
}

// Runs the exchange at most three times, once and then with left at 1 and 0. Only a time-out is
// repeated; any other result is returned as it is.
int HIDVendorInterface::retried(bool multi, const std::function<IOReturn()>& exchange) {
  IOReturn r = exchange();
  for (int left = 1; r == kIOReturnTimeout && left >= 0; --left) {
    macos::systemLog(multi ? "Multi Time Out %d" : "Time Out %d", left);
    r = exchange();
  }
  return r;
}

int HIDVendorInterface::sendCommand(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length,
                                    uint32_t) {
  // Chosen before any traffic: without a matching usage page and usage there is no exchange to
  // run.
  if (_DevUsagePage != 0x0C || (_DevUsage != 0x01 && _DevUsage != 0x13)) return kNoTransport;
  int r = retried(false, [&] {
    return _DevUsage == 0x01 ? sendHIDCommand(command, direction, data, length)
                             : sendHIDCommand_U30(command, direction, data, length);
  });
  // Folds every IOReturn failure into one channel code; the details are lost to the caller.
  return r == 0 ? 0 : kChannelFailed;
}

int HIDVendorInterface::sendCommandMulti(const uint8_t* command, uint8_t direction, uint8_t* data, uint32_t length,
                                         uint32_t) {
  if (_DevUsagePage != 0x0C || (_DevUsage != 0x01 && _DevUsage != 0x13)) return kNoTransport;
  // Here the raw IOReturn of the last try is returned, while usage 0x01 yields kChannelFailed, so
  // callers should test for nonzero.
  if (_DevUsage == 0x13) return retried(true, [&] { return sendHIDCommand_U30(command, direction, data, length); });
  int r = retried(true, [&] { return sendHIDCommandMulti(command, direction, data, length); });
  return r == 0 ? 0 : kChannelFailed;
}

int HIDVendorInterface::MCU_ReadSectors(uint32_t, uint32_t, uint8_t*, uint32_t) { return kNotOnThisChannel; }

int HIDVendorInterface::MCU_ReadBlocks(uint32_t, uint32_t, uint8_t*, uint32_t, uint32_t) { return kNotOnThisChannel; }

int HIDVendorInterface::MCU_ReadPage(const char* tag, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 512) return -1;
  std::array<uint8_t, 16> block{0xFF, 0x04, 0x01};
  // At most four bytes of the tag go into bytes 3 to 6; a shorter or null tag leaves zeros there.
  // The read is 512 bytes, however large the buffer is.
  if (tag) std::memcpy(&block[3], tag, std::min<size_t>(std::strlen(tag), 4));
  return send(block, kDirIn, buffer, 512);
}

int HIDVendorInterface::MCU_FH_ReadSectors(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer, uint32_t size,
                                           uint32_t interPage) {
  return MCU_HidRead_Sectors_InterPage(lun, addr, secNo, buffer, size, interPage);
}

int HIDVendorInterface::MCU_FH_WriteSectors(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer, uint32_t size,
                                            uint32_t interPage) {
  return MCU_HidWrite_Sectors_InterPage(lun, addr, secNo, buffer, size, interPage);
}

int HIDVendorInterface::MCU_FH_CDReadSectors(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer, uint32_t size,
                                             uint32_t interPage) {
  // Address and count are both scaled by four, so address 16 with 2 sectors becomes 64 with 8. The
  // 32-bit product wraps from address 0x40000000 on.
  return MCU_HidRead_Sectors_InterPage(lun, addr * 4, secNo * 4, buffer, size, interPage);
}

int HIDVendorInterface::MCU_FH_CDWriteSectors(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer,
                                              uint32_t size, uint32_t interPage) {
  return MCU_HidWrite_Sectors_InterPage(lun, addr * 4, secNo * 4, buffer, size, interPage);
}

// Writes one sector when interPage is 0, otherwise exactly interPage sectors: 8 needs a buffer of
// 8 x 512 = 4096 bytes. An empty request succeeds without traffic, -1 means a missing or short
// buffer, and 2 and 3 mean a count that does not fit interPage.
int HIDVendorInterface::MCU_HidWrite_Sector_InterPage(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer,
                                                      uint32_t size, uint32_t interPage) {
  if (secNo == 0) return 0;
  if (!buffer || size < std::max<uint32_t>(interPage, 1) * 512) return -1;
  if (interPage != 0 && secNo != interPage) return 2;
  if (interPage == 0 && secNo != 1) return 3;
  std::array<uint8_t, 16> block{0xFF, 0x05, 0x01, lun};
  for (int i = 0; i < 4; ++i) {
    // LUN, address and count fill bytes 3 to 11, low byte first, which are the nine bytes
    // buildCommandReport copies. The count stays 0 for a single-sector write.
    block[4 + size_t(i)] = uint8_t(addr >> (8 * i));
    if (interPage) block[8 + size_t(i)] = uint8_t(secNo >> (8 * i));
  }
  return sendCommandMulti(block.data(), kDirOut, buffer, std::max<uint32_t>(interPage, 1) * 512, kCommandTimeOut);
}

}  // namespace zuzmac
