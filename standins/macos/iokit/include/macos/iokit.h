// I/O registry, matching and interest notifications, and the USB, HID, SCSI-task and user-client
// interfaces of the Mac layer. The stand-in keeps no device state: every request goes to the
// installed DeviceBackend (the emulated drive's front ends in tests).
#pragma once

#include "macos/runloop.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace macos {

using IOReturn = int32_t;
constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnError = 0x0100;
constexpr IOReturn kIOReturnNoDevice = 0x0101;
constexpr IOReturn kIOReturnExclusiveAccess = 0x0102;
constexpr IOReturn kIOReturnTimeout = 0x0103;
constexpr IOReturn kIOReturnBadArgument = 0x0104;
constexpr IOReturn kIOReturnNotOpen = 0x0105;
constexpr IOReturn kIOReturnAborted = 0x0106;
constexpr IOReturn kIOReturnUnsupported = 0x0107;

constexpr uint32_t kIOMessageServiceIsTerminated = 0x0010;

using Value = std::variant<int64_t, std::string>;

class RegistryEntry;
using Service = std::shared_ptr<RegistryEntry>;

class RegistryEntry : public std::enable_shared_from_this<RegistryEntry> {
 public:
  RegistryEntry(uint64_t id, std::vector<std::string> classes, std::map<std::string, Value> properties);

  uint64_t id() const { return m_id; }
  // Class conformance: the entry's class and its super classes.
  bool conformsTo(const std::string& className) const;
  const std::vector<std::string>& classes() const { return m_classes; }
  std::optional<Value> property(const std::string& key) const;
  std::optional<int64_t> intProperty(const std::string& key) const;
  std::optional<std::string> stringProperty(const std::string& key) const;
  void setProperty(const std::string& key, Value v);
  Service parent() const;
  std::vector<Service> children() const;
  bool terminated() const;

 private:
  friend class Registry;
  friend struct Matching;
  uint64_t m_id;
  std::vector<std::string> m_classes;
  std::map<std::string, Value> m_properties;
  std::weak_ptr<RegistryEntry> m_parent;
  std::vector<Service> m_children;
  bool m_terminated = false;
};

// Matching: a class to conform to and properties that must be equal. An "IOPropertyMatch" is the
// same as a plain property here.
struct Matching {
  std::string className;  // empty: any class
  std::map<std::string, Value> properties;
  bool matches(const RegistryEntry& e) const;
};

class NotificationPort;

class Registry {
 public:
  static Registry& instance();
  Service root();
  // Adds an entry below parent (root when null) and announces it to first-match notifications.
  Service add(const Service& parent, std::vector<std::string> classes, std::map<std::string, Value> properties);
  // Removes an entry and everything below it; interest notifications get one termination each.
  void terminate(const Service& entry);
  std::vector<Service> match(const Matching& m) const;
  void clear();  // terminates everything below the root

 private:
  Registry();
  friend class NotificationPort;
  void collectLocked(const Service& from, const Matching& m, std::vector<Service>& out) const;
  Service m_root;
  uint64_t m_nextId = 1;
  std::vector<std::weak_ptr<NotificationPort>> m_ports;
};

// Depth-first search below an entry (the entry itself excluded).
Service findBelow(const Service& from, const std::function<bool(const Service&)>& pred);

class Interest {
 public:
  void release();  // no further message
 private:
  friend class NotificationPort;
  friend class Registry;
  std::weak_ptr<NotificationPort> m_port;
  std::weak_ptr<RegistryEntry> m_service;
  std::function<void(const Service&, uint32_t)> m_callback;
  bool m_released = false;
  bool m_delivered = false;
};
using InterestRef = std::shared_ptr<Interest>;

// A notification port: its source carries arrivals and terminations to the run loop it is
// scheduled on.
class NotificationPort : public std::enable_shared_from_this<NotificationPort> {
 public:
  static std::shared_ptr<NotificationPort> create();
  const SourceRef& source() const { return m_source; }
  // "IOServiceFirstMatch": returns the entries present now; later arrivals go to arrived.
  std::vector<Service> addFirstMatch(const Matching& m, std::function<void(std::vector<Service>)> arrived);
  // "IOGeneralInterest" on one service.
  InterestRef addGeneralInterest(const Service& s, std::function<void(const Service&, uint32_t message)> cb);
  void destroy();

 private:
  friend class Registry;
  struct FirstMatch {
    Matching matching;
    std::function<void(std::vector<Service>)> arrived;
  };
  SourceRef m_source = std::make_shared<RunLoopSource>("notification port");
  std::vector<FirstMatch> m_firstMatches;
  std::vector<InterestRef> m_interests;
  bool m_destroyed = false;
};

// Blocks until the service is quiet, at most the given virtual seconds.
IOReturn waitQuiet(const Service& s, double seconds);

// A standard USB control request.
struct DeviceRequest {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  std::span<uint8_t> data;  // in or out, by requestType bit 7
  uint32_t transferred = 0;
};

enum class ReportType { Input, Output, Feature };

// Where the stand-in sends every request; the emulated drive's front ends implement it.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  virtual IOReturn usbOpen(const Service& usbDevice) = 0;
  virtual void usbClose(const Service& usbDevice) = 0;
  virtual IOReturn usbControl(const Service& usbDevice, DeviceRequest& request) = 0;
  // inputReport delivers a report to the host after a virtual delay.
  using InputSink = std::function<void(std::vector<uint8_t> report, double delaySeconds)>;
  virtual IOReturn hidOpen(const Service& hidDevice, InputSink inputReport) = 0;
  virtual void hidClose(const Service& hidDevice) = 0;
  virtual IOReturn hidSetReport(const Service& hidDevice, ReportType type, uint32_t id,
                                std::span<const uint8_t> report) = 0;
  virtual IOReturn hidGetReport(const Service& hidDevice, ReportType type, uint32_t id, std::span<uint8_t> out,
                                uint32_t& length) = 0;
  struct TaskResult {
    IOReturn ret = kIOReturnSuccess;
    uint8_t status = 0;  // SCSI status
    std::array<uint8_t, 18> sense{};
    uint64_t transferred = 0;
  };
  // One SCSI task on a peripheral nub; direction 0 none, 1 to the device, 2 from it.
  virtual TaskResult scsiTask(const Service& nub, std::span<const uint8_t> cdb, int direction,
                              std::span<uint8_t> data) = 0;
  virtual bool exclusiveAccessAvailable(const Service& nub) { return true; }
  virtual IOReturn waitQuiet(const Service& s, double& seconds) { return kIOReturnSuccess; }
  // The kernel extension's user client: open, and one call of a method.
  virtual IOReturn userClientOpen(const Service& s, uint32_t type) { return kIOReturnUnsupported; }
  virtual IOReturn userClientCall(const Service& s, uint32_t selector, std::span<const uint64_t> scalars,
                                  std::span<const uint8_t> structInput) {
    return kIOReturnUnsupported;
  }
};
void setDeviceBackend(DeviceBackend* backend);  // nullptr: no device answers
DeviceBackend* deviceBackend();

class UsbDeviceInterface {
 public:
  // Null when the service is not a USB device.
  static std::shared_ptr<UsbDeviceInterface> create(const Service& usbDevice);
  ~UsbDeviceInterface();
  IOReturn open();
  IOReturn close();
  IOReturn deviceRequest(DeviceRequest& r);
  // Completes through asyncEventSource() with (result, bytes transferred).
  IOReturn deviceRequestAsync(DeviceRequest r, std::function<void(IOReturn, uint32_t)> done);
  const SourceRef& asyncEventSource() const { return m_source; }
  const Service& service() const { return m_service; }

 private:
  Service m_service;
  bool m_open = false;
  SourceRef m_source = std::make_shared<RunLoopSource>("usb async");
};

constexpr uint32_t kHidOptionsSeizeDevice = 1;

class HidDeviceInterface : public std::enable_shared_from_this<HidDeviceInterface> {
 public:
  static std::shared_ptr<HidDeviceInterface> create(const Service& hidDevice);
  ~HidDeviceInterface();
  IOReturn open(uint32_t options);
  IOReturn close();
  const SourceRef& asyncEventSource() const { return m_source; }
  // Interrupt reports are copied into buffer (at most size bytes) before the callback runs.
  void setInterruptReportCallback(uint8_t* buffer, uint32_t size, std::function<void(IOReturn, uint32_t)> cb);
  IOReturn setReport(ReportType type, uint32_t id, const uint8_t* data, uint32_t length, uint32_t timeoutMs);
  IOReturn getReport(ReportType type, uint32_t id, uint8_t* data, uint32_t& length, uint32_t timeoutMs);
  const Service& service() const { return m_service; }

 private:
  Service m_service;
  bool m_open = false;
  SourceRef m_source = std::make_shared<RunLoopSource>("hid async");
  struct Callback {
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    std::function<void(IOReturn, uint32_t)> fn;
  };
  std::shared_ptr<Callback> m_callback = std::make_shared<Callback>();
};

// SCSI task device interface of an MMC (CD-ROM) unit.
enum class TaskStatus : uint8_t { Good = 0x00, CheckCondition = 0x02 };
enum class ServiceResponse { TaskComplete, ServiceDeliveryFailure };

class ScsiTask {
 public:
  void setCommandDescriptorBlock(const uint8_t* cdb, size_t length);
  void setScatterGatherEntry(uint8_t* buffer, uint64_t length, uint64_t transferCount, int direction);
  void setTimeoutDuration(uint32_t ms) { m_timeoutMs = ms; }
  // Runs the task; sense (up to 18 bytes), status and realised count are filled.
  IOReturn executeSync(uint8_t* sense, TaskStatus& status, uint64_t& transferred);
  IOReturn serviceResponse(ServiceResponse& r) const;
  bool hasScatterGather() const { return m_data != nullptr; }
  uint32_t timeoutMs() const { return m_timeoutMs; }

 private:
  friend class ScsiTaskDeviceInterface;
  Service m_nub;
  std::array<uint8_t, 16> m_cdb{};
  size_t m_cdbLength = 0;
  uint8_t* m_data = nullptr;
  uint64_t m_length = 0;
  int m_direction = 0;
  uint32_t m_timeoutMs = 0;
  bool m_executed = false;
};

class ScsiTaskDeviceInterface {
 public:
  bool isExclusiveAccessAvailable() const;
  IOReturn obtainExclusiveAccess();
  IOReturn releaseExclusiveAccess();
  std::shared_ptr<ScsiTask> createTask();  // null when the unit is gone

 private:
  friend class MmcDeviceInterface;
  Service m_nub;
  bool m_exclusive = false;
};

class MmcDeviceInterface {
 public:
  // Null when the service is not a peripheral nub.
  static std::shared_ptr<MmcDeviceInterface> create(const Service& nub);
  std::shared_ptr<ScsiTaskDeviceInterface> scsiTaskDeviceInterface();

 private:
  Service m_nub;
};

// A user-client connection to a kernel extension's service.
class UserClient {
 public:
  static IOReturn open(const Service& s, uint32_t type, std::shared_ptr<UserClient>& out);
  IOReturn callMethod(uint32_t selector, std::span<const uint64_t> scalars, std::span<const uint8_t> structInput);
  void close();

 private:
  Service m_service;
  bool m_open = false;
};

}  // namespace macos
