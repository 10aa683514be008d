// The emulated drive as the Mac layer sees it: registry entries made from the emulator's drives,
// and the USB, HID (usage 0x01 and 0x13 report protocols), SCSI-task and kernel-extension front
// ends, which pass every command block to Emulator::exchange. Also the volumes of the drive's
// units for DiskArbitration. Front-end state only; the firmware state stays in the Emulator.
#pragma once

#include "testing/emu/Emulator.h"

#include "macos/diskarb.h"
#include "macos/iokit.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace mvkemu {

struct MacProfile {
  uint16_t usage = 0x01;  // HID usage on page 0x0C: 0x01 or 0x13
  uint32_t outputReportSize = 64;
  uint32_t inputReportSize = 64;
  uint32_t featureReportSize = 64;
  std::string serialDescriptorPrefix = "U3";  // string iSerialNumber + 1 starts with it
  bool hidMode = false;                       // already exposes its HID interface
  int64_t locationID = 0x14100000;
  double reenumerateDelay = 0;  // virtual seconds from the switch to the HID arrival
  bool partitions = true;       // each disk unit has a first partition
  bool multiWriteReady = true;  // string 4, character 4 is "7"
  bool volumesMounted = true;
};

// Faults of the front ends (the emulator's own failCommand covers the n-th command).
struct MacFaults {
  bool dropStatus = false;
  double statusDelay = 0;                  // virtual seconds before the status report
  std::optional<uint8_t> statusByte6;      // forced status byte 6
  std::optional<size_t> stallDataInAfter;  // data-in stops after this many bytes
  int usbExclusiveRefusals = 0;            // USB device opens answered "exclusive access"
  int hidExclusiveRefusals = 0;            // HID opens answered "exclusive access"
  bool waitQuietTimeout = false;
  double waitQuietSeconds = 0;
  bool cdExclusiveUnavailable = false;
  // The next HID command report waits, before the drive sees it, until another output report
  // arrives or one virtual second passes.
  bool holdNextCommand = false;
};

// A DiskArbitration answer for one unit, used for the next `count` requests (or all, count < 0).
struct VolumeScript {
  macos::VolumeBackend::Answer answer;
  int count = -1;
};

struct HidReport {
  char kind;  // 'O' output report, 'S' SET_REPORT over the control pipe, 'I' input, 'F' feature set, 'G' feature get
  std::vector<uint8_t> bytes;
};

class MacFrontEnds final : public macos::DeviceBackend, public macos::VolumeBackend {
 public:
  explicit MacFrontEnds(Emulator& emu);  // installs itself as the stand-in's backends
  ~MacFrontEnds() override;

  // Publishes a drive of the emulator in the registry (as its profile says).
  void publish(int drive, const MacProfile& profile = {});
  // Removes the drive's entries (unplug).
  void unplug(int drive);
  MacFaults& faults(int drive);
  MacProfile& profile(int drive);
  void scriptVolume(int drive, int lun, VolumeScript script);
  bool mounted(int drive, int lun) const;
  macos::Service usbDevice(int drive) const;
  macos::Service nub(int drive, int lun) const;
  macos::Service hidDevice(int drive) const;
  macos::Service media(int drive, int lun) const;  // the unit's whole disk
  bool inHidMode(int drive) const;

  const std::vector<HidReport>& reports(int drive) const;
  std::vector<uint16_t> stringReads(int drive) const;  // string descriptor numbers read, in order
  const std::vector<std::vector<uint8_t>>& kextRecords() const { return m_kextRecords; }
  const std::vector<uint64_t>& kextScalars() const { return m_kextScalars; }
  struct VolumeRequest {
    int lun;
    macos::VolumeBackend::Request request;
    double time;  // virtual seconds
  };
  std::vector<VolumeRequest> volumeRequests(int drive) const;
  size_t volumeLookups() const { return m_volumeLookups; }

  // DeviceBackend
  macos::IOReturn usbOpen(const macos::Service& usbDevice) override;
  void usbClose(const macos::Service& usbDevice) override;
  macos::IOReturn usbControl(const macos::Service& usbDevice, macos::DeviceRequest& request) override;
  macos::IOReturn hidOpen(const macos::Service& hidDevice, InputSink inputReport) override;
  void hidClose(const macos::Service& hidDevice) override;
  macos::IOReturn hidSetReport(const macos::Service& hidDevice, macos::ReportType type, uint32_t id,
                               std::span<const uint8_t> report) override;
  macos::IOReturn hidGetReport(const macos::Service& hidDevice, macos::ReportType type, uint32_t id,
                               std::span<uint8_t> out, uint32_t& length) override;
  TaskResult scsiTask(const macos::Service& nub, std::span<const uint8_t> cdb, int direction,
                      std::span<uint8_t> data) override;
  bool exclusiveAccessAvailable(const macos::Service& nub) override;
  macos::IOReturn waitQuiet(const macos::Service& s, double& seconds) override;
  macos::IOReturn userClientOpen(const macos::Service& s, uint32_t type) override;
  macos::IOReturn userClientCall(const macos::Service& s, uint32_t selector, std::span<const uint64_t> scalars,
                                 std::span<const uint8_t> structInput) override;

  // VolumeBackend
  std::optional<std::string> volumePath(const macos::Service& media) override;
  Answer request(const macos::Service& media, Request r) override;

 private:
  struct Exchange {  // one HID command in progress
    std::array<uint8_t, 16> block{};
    int direction = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data;  // collected out-data, or the reply to send
    size_t offset = 0;          // feature-report position (usage 0x13)
    bool active = false;
  };
  struct MacDrive {
    int drive = -1;
    MacProfile profile;
    MacFaults faults;
    bool hid = false;
    macos::Service usb, massStorage, hidInterface, hidDevice;
    std::vector<macos::Service> nubs;
    std::vector<macos::Service> media;  // whole disks by LUN
    std::map<int, VolumeScript> scripts;
    std::map<int, bool> mounted;
    std::vector<uint16_t> strings;
    std::vector<HidReport> reports;
    std::vector<VolumeRequest> volumeRequests;
    InputSink sink;
    Exchange exchange;
    bool hidOpen = false;
    std::unique_ptr<macos::Thread> reenumeration;
  };

  MacDrive* byService(const macos::Service& s);
  int lunOf(const macos::Service& s) const;
  void buildEntries(MacDrive& d);
  void stringDescriptor(MacDrive& d, uint16_t index, macos::DeviceRequest& r);
  void outputReport(MacDrive& d, std::span<const uint8_t> report);
  void runCommand(MacDrive& d);
  void sendStatus(MacDrive& d, uint8_t status6, uint8_t phase);
  void sendInput(MacDrive& d, std::vector<uint8_t> report, double delay);

  Emulator& m_emu;
  std::recursive_mutex m_lock;  // the discovery thread, the test thread and re-enumerations meet here
  std::map<int, std::unique_ptr<MacDrive>> m_drives;
  std::vector<std::vector<uint8_t>> m_kextRecords;
  std::vector<uint64_t> m_kextScalars;
  int m_nextDisk = 2;
  size_t m_volumeLookups = 0;
  uint64_t m_outputReports = 0;  // under the clock's mutex: a held command waits for it to change
};

}  // namespace mvkemu
