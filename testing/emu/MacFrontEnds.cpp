/*
 * Plays the macOS side of the emulated drives: it publishes registry entries for them and answers
 * USB, HID, SCSI task, user-client and volume calls. Calls arrive with a registry service, which
 * is traced upwards to its drive and LUN, and device commands then go to the emulator's exchange.
 * A HID command is first gathered in the drive's single Exchange, run once its data is complete,
 * and answered through the sink given at open. A certain order of string-descriptor reads takes
 * the device away and brings it back in HID mode. The back-end calls hold m_lock while they use
 * drive state, and a drive has to be published before its accessors are used.
 */
#include "testing/emu/MacFrontEnds.h"

#include "data/byte_order.h"

#include <algorithm>
#include <cstring>

namespace mvkemu {
namespace {

using macos::IOReturn;
using macos::Registry;
using macos::Service;

// Widens each byte to two with a zero high byte, so "AB" becomes 6, 3, 'A', 0, 'B', 0. The length
// byte has room for 126 characters (2 + 252 = 254).
std::vector<uint8_t> utf16Descriptor(const std::string& text) {
  std::vector<uint8_t> d{uint8_t(2 + 2 * text.size()), 0x03};
  for (char ch : text) {
    d.push_back(uint8_t(ch));
    d.push_back(0);
  }
  return d;
}

// The device descriptor hands out this index, and the prefix string (4) and the switch sequence (5
// and 6) are counted from it, so changing it moves them all.
constexpr uint8_t kSerialIndex = 3;

}  // namespace

// Installs this object as both the device and the volume back end. The destructor sets both to
// null and does not restore an earlier back end, so lifetimes of two instances should not overlap.
MacFrontEnds::MacFrontEnds(Emulator& emu) : m_emu(emu) {
  macos::setDeviceBackend(this);
  macos::setVolumeBackend(this);
}

MacFrontEnds::~MacFrontEnds() {
  // The threads go first because their body uses this object and sets d->usb through buildEntries.
  // A device built after the terminate loop would stay in the registry.
  for (auto& [n, d] : m_drives) d->reenumeration.reset();
  for (auto& [n, d] : m_drives)
    if (d->usb) Registry::instance().terminate(d->usb);
  macos::setDeviceBackend(nullptr);
  macos::setVolumeBackend(nullptr);
}

// A drive published again reuses its record, so faults, volume scripts and logs carry over, while
// the profile, HID mode and mount states are set anew from the argument.
void MacFrontEnds::publish(int drive, const MacProfile& profile) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  auto& slot = m_drives[drive];
  if (!slot) slot = std::make_unique<MacDrive>();
  MacDrive& d = *slot;
  d.drive = drive;
  d.profile = profile;
  d.hid = profile.hidMode;
  const Drive& dr = m_emu.state().drives.at(size_t(drive));
  for (size_t lun = 0; lun < dr.luns.size(); ++lun) d.mounted[int(lun)] = profile.volumesMounted;
  buildEntries(d);
}

// Builds the tree device, mass-storage interface, one nub per LUN, whole medium and optional
// partition, with the HID interface beside mass storage when d.hid is set. Callers hold m_lock and
// must have set d.hid beforehand, since it also selects the ids.
void MacFrontEnds::buildEntries(MacDrive& d) {
  Registry& reg = Registry::instance();
  const Drive& dr = m_emu.state().drives.at(size_t(d.drive));
  // A zero HID id means there is none of its own, and the normal id is used in HID mode too.
  int64_t vid = d.hid && dr.info.hidVid ? dr.info.hidVid : dr.info.vid;
  int64_t pid = d.hid && dr.info.hidPid ? dr.info.hidPid : dr.info.pid;
  std::map<std::string, macos::Value> props{
      {"locationID", d.profile.locationID}, {"idVendor", vid}, {"idProduct", pid}};
  if (!dr.serial.empty()) props["USB Serial Number"] = dr.serial;  // a drive without one has no property
  d.usb = reg.add(nullptr, {"IOUSBHostDevice", "IOUSBDevice"}, props);
  d.massStorage = reg.add(d.usb, {"IOUSBHostInterface", "IOUSBInterface"},
                          {{"bInterfaceClass", int64_t(8)},
                           {"bInterfaceSubClass", int64_t(6)},
                           {"bInterfaceProtocol", int64_t(0x50)},
                           {"bInterfaceNumber", int64_t(0)}});
  d.nubs.clear();
  d.media.clear();
  for (size_t lun = 0; lun < dr.luns.size(); ++lun) {
    bool cd = dr.luns[lun].peripheralType == 0x05;
    std::map<std::string, macos::Value> unit{{"SCSI Logical Unit Number", int64_t(lun)},
                                             {"Peripheral Device Type", int64_t(cd ? 5 : 0)}};
    if (cd) unit["SCSITaskDeviceCategory"] = std::string("SCSITaskAuthoringDevice");
    Service nub = reg.add(d.massStorage, {"IOSCSIPeripheralDeviceNub"}, unit);
    // The disk number keeps counting across drives and rebuilds, so a drive that comes back gets
    // new BSD names and a name remembered from before does not match it.
    std::string bsd = "disk" + std::to_string(m_nextDisk++);
    Service whole = reg.add(nub, {"IOMedia"}, {{"BSD Name", bsd}, {"Whole", int64_t(1)}});
    if (!cd && d.profile.partitions) reg.add(whole, {"IOMedia"}, {{"BSD Name", bsd + "s1"}, {"Whole", int64_t(0)}});
    d.nubs.push_back(nub);
    d.media.push_back(whole);
  }
  d.hidInterface = d.hidDevice = nullptr;
  if (d.hid) {
    d.hidInterface = reg.add(d.usb, {"IOUSBHostInterface", "IOUSBInterface"},
                             {{"bInterfaceClass", int64_t(3)},
                              {"bInterfaceSubClass", int64_t(0)},
                              {"bInterfaceProtocol", int64_t(0)},
                              {"bInterfaceNumber", int64_t(1)}});
    d.hidDevice = reg.add(d.hidInterface, {"IOHIDDevice"},
                          {{"MaxOutputReportSize", int64_t(d.profile.outputReportSize)},
                           {"MaxInputReportSize", int64_t(d.profile.inputReportSize)},
                           {"MaxFeatureReportSize", int64_t(d.profile.featureReportSize)},
                           {"PrimaryUsagePage", int64_t(0x0C)},
                           {"PrimaryUsage", int64_t(d.profile.usage)}});
  }
}

// Does nothing for an unknown or already unplugged drive. Clearing usb makes byService fail for
// services still held by callers, so their later calls get an error; the record itself stays for
// the accessors.
void MacFrontEnds::unplug(int drive) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  auto it = m_drives.find(drive);
  if (it == m_drives.end() || !it->second->usb) return;
  Registry::instance().terminate(it->second->usb);
  it->second->usb = nullptr;
}

// This and the following accessors use at(), which throws std::out_of_range for a drive that was
// not published.
MacFaults& MacFrontEnds::faults(int drive) { return m_drives.at(drive)->faults; }
MacProfile& MacFrontEnds::profile(int drive) { return m_drives.at(drive)->profile; }
void MacFrontEnds::scriptVolume(int drive, int lun, VolumeScript script) { m_drives.at(drive)->scripts[lun] = script; }
bool MacFrontEnds::mounted(int drive, int lun) const { return m_drives.at(drive)->mounted.at(lun); }
Service MacFrontEnds::usbDevice(int drive) const { return m_drives.at(drive)->usb; }
Service MacFrontEnds::nub(int drive, int lun) const { return m_drives.at(drive)->nubs.at(size_t(lun)); }
Service MacFrontEnds::hidDevice(int drive) const { return m_drives.at(drive)->hidDevice; }
Service MacFrontEnds::media(int drive, int lun) const { return m_drives.at(drive)->media.at(size_t(lun)); }
bool MacFrontEnds::inHidMode(int drive) const { return m_drives.at(drive)->hid; }
const std::vector<HidReport>& MacFrontEnds::reports(int drive) const { return m_drives.at(drive)->reports; }
std::vector<uint16_t> MacFrontEnds::stringReads(int drive) const { return m_drives.at(drive)->strings; }
std::vector<MacFrontEnds::VolumeRequest> MacFrontEnds::volumeRequests(int drive) const {
  return m_drives.at(drive)->volumeRequests;
}

// Climbs from any entry of the tree to the device, so nubs, media and HID services all lead to
// their drive. The walk stops at a null parent and thus cannot match the null usb of an unplugged
// drive.
MacFrontEnds::MacDrive* MacFrontEnds::byService(const Service& s) {
  for (Service e = s; e; e = e->parent())
    for (auto& [n, d] : m_drives)
      if (d->usb == e) return d.get();
  return nullptr;
}

// Gives 0 for a service with no nub above it, such as the HID device or the USB device.
int MacFrontEnds::lunOf(const Service& s) const {
  for (Service e = s; e; e = e->parent())
    if (e->conformsTo("IOSCSIPeripheralDeviceNub")) return int(e->intProperty("SCSI Logical Unit Number").value_or(0));
  return 0;
}

// The fault counter says how many opens to refuse: at 2, the first two calls return exclusive
// access and the third succeeds.
IOReturn MacFrontEnds::usbOpen(const Service& usb) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  MacDrive* d = byService(usb);
  if (!d) return macos::kIOReturnNoDevice;
  if (d->faults.usbExclusiveRefusals > 0) {
    --d->faults.usbExclusiveRefusals;
    return macos::kIOReturnExclusiveAccess;
  }
  return macos::kIOReturnSuccess;
}

void MacFrontEnds::usbClose(const Service&) {}

// Answers one string read and logs its index; the log is also what the switch to HID mode is
// detected from.
void MacFrontEnds::stringDescriptor(MacDrive& d, uint16_t index, macos::DeviceRequest& r) {
  const Drive& dr = m_emu.state().drives.at(size_t(d.drive));
  std::vector<uint8_t> desc;
  switch (index) {
    case 0: desc = {4, 3, 0x09, 0x04}; break;
    case 1: desc = utf16Descriptor(dr.info.manufacturer); break;
    case 2: desc = utf16Descriptor(dr.info.productString); break;
    case kSerialIndex: desc = utf16Descriptor(dr.serial); break;
    case kSerialIndex + 1:
      desc = utf16Descriptor(d.profile.serialDescriptorPrefix + "P" + (d.profile.multiWriteReady ? "7" : "0"));
      break;
    default: desc = utf16Descriptor("S" + std::to_string(index)); break;
  }
  // Cut to the caller's buffer, so a two-byte read gets only the length and type, with the length
  // still that of the whole descriptor.
  size_t n = std::min(desc.size(), r.data.size());
  std::memcpy(r.data.data(), desc.data(), n);
  r.transferred = uint32_t(n);
  d.strings.push_back(index);
  // The switch sequence +2 +2 +3 +3 +2 +2 makes the drive come back with its HID interface.
  static const std::vector<uint16_t> kSwitch{kSerialIndex + 2, kSerialIndex + 2, kSerialIndex + 3,
                                             kSerialIndex + 3, kSerialIndex + 2, kSerialIndex + 2};
  // Only the last six reads count: 5 5 6 6 5 5 matches whatever came before it, but another index
  // read in between breaks the sequence. A drive already in HID mode does not switch again.
  if (d.hid || d.strings.size() < kSwitch.size() ||
      !std::equal(kSwitch.begin(), kSwitch.end(), d.strings.end() - long(kSwitch.size())))
    return;
  // Set before the entries are rebuilt, because buildEntries takes the ids and the HID interface
  // from it.
  d.hid = true;
  Registry::instance().terminate(d.usb);
  d.usb = nullptr;
  if (d.profile.reenumerateDelay <= 0) {
    buildEntries(d);
    return;
  }
  double delay = d.profile.reenumerateDelay;
  MacDrive* target = &d;
  // Sleeps before taking m_lock, so other calls go on during the delay and find no device. The raw
  // pointer stays good because the record is held by unique_ptr and m_drives drops no entry here.
  d.reenumeration = std::make_unique<macos::Thread>([this, target, delay] {
    macos::sleepFor(delay);
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    buildEntries(*target);
  });
}

// Handles two requests: 0x80/6 reads a descriptor, with the type in the high byte of value and the
// index in the low byte, and 0x21/9 sets a report, which is treated like an output report. Others
// are unsupported.
IOReturn MacFrontEnds::usbControl(const Service& usb, macos::DeviceRequest& r) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  MacDrive* d = byService(usb);
  if (!d) return macos::kIOReturnNoDevice;
  if (r.requestType == 0x80 && r.request == 6) {
    uint8_t type = uint8_t(r.value >> 8);
    if (type == 1) {
      const Drive& dr = m_emu.state().drives.at(size_t(d->drive));
      // Taken from the registry entry first, so the descriptor agrees with the ids published for
      // the current mode.
      uint16_t vid = uint16_t(usb->intProperty("idVendor").value_or(dr.info.vid));
      uint16_t pid = uint16_t(usb->intProperty("idProduct").value_or(dr.info.pid));
      // The ids go low byte first. The bytes 1, 2 and kSerialIndex near the end are the string
      // indexes that stringDescriptor answers.
      std::array<uint8_t, 18> desc{18,
                                   1,
                                   0x00,
                                   0x02,
                                   0,
                                   0,
                                   0,
                                   64,
                                   uint8_t(vid),
                                   uint8_t(vid >> 8),
                                   uint8_t(pid),
                                   uint8_t(pid >> 8),
                                   0x00,
                                   0x01,
                                   1,
                                   2,
                                   kSerialIndex,
                                   1};
      size_t n = std::min(desc.size(), r.data.size());
      std::memcpy(r.data.data(), desc.data(), n);
      r.transferred = uint32_t(n);
      return macos::kIOReturnSuccess;
    }
    if (type == 3) {
      stringDescriptor(*d, uint16_t(r.value & 0xFF), r);
      return macos::kIOReturnSuccess;
    }
    return macos::kIOReturnUnsupported;
  }
  if (r.requestType == 0x21 && r.request == 9) {
    d->reports.push_back({'S', {r.data.begin(), r.data.end()}});
    outputReport(*d, r.data);
    r.transferred = uint32_t(r.data.size());
    return macos::kIOReturnSuccess;
  }
  return macos::kIOReturnUnsupported;
}

IOReturn MacFrontEnds::hidOpen(const Service& hid, InputSink sink) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  MacDrive* d = byService(hid);
  if (!d) return macos::kIOReturnNoDevice;
  if (d->faults.hidExclusiveRefusals > 0) {
    --d->faults.hidExclusiveRefusals;
    return macos::kIOReturnExclusiveAccess;
  }
  d->sink = std::move(sink);
  d->hidOpen = true;
  return macos::kIOReturnSuccess;
}

void MacFrontEnds::hidClose(const Service& hid) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (MacDrive* d = byService(hid)) {
    d->sink = nullptr;
    d->hidOpen = false;
  }
}

// The report is logged even when no sink is open, so the log shows what the drive sent and not
// what was received.
void MacFrontEnds::sendInput(MacDrive& d, std::vector<uint8_t> report, double delay) {
  d.reports.push_back({'I', report});
  if (d.sink) d.sink(std::move(report), delay);
}

// Byte 6 is 0 for success and 1 for failure unless a fault overrides it. Phase 1 means the data
// stage follows, phase 0 that the command is over. The input report size must be at least 7.
void MacFrontEnds::sendStatus(MacDrive& d, uint8_t status6, uint8_t phase) {
  if (d.faults.dropStatus) return;
  std::vector<uint8_t> status(d.profile.inputReportSize, 0);
  status[1] = phase;
  status[6] = d.faults.statusByte6.value_or(status6);
  sendInput(d, std::move(status), d.faults.statusDelay);
}

// A command report: 0-1 command bytes 1-2, 2-5 length, 6-9 report count, 10-13 "TORM", 14 direction
// (1 from the drive), 16-24 command bytes 3-11. Later output reports carry out-data.
void MacFrontEnds::outputReport(MacDrive& d, std::span<const uint8_t> r) {
  Exchange& x = d.exchange;
  // Checked before the header test, so data that happens to look like a command is still taken as
  // data. Bytes past the announced length are dropped: for 100 bytes in 64-byte reports, the
  // second gives only 36.
  if (x.active && x.direction == 1 && d.profile.usage == 0x01) {
    size_t want = x.length - x.data.size();
    x.data.insert(x.data.end(), r.begin(), r.begin() + long(std::min(want, r.size())));
    if (x.data.size() >= x.length) runCommand(d);
    return;
  }
  // Reports that are too short or lack the mark are ignored without a status. A valid header
  // replaces whatever exchange was unfinished.
  if (r.size() < 25 || std::memcmp(&r[10], "TORM", 4) != 0) return;
  x = Exchange{};
  x.block[0] = 0xFF;
  x.block[1] = r[0];
  x.block[2] = r[1];
  std::copy(r.begin() + 16, r.begin() + 25, x.block.begin() + 3);
  x.length = loadLE32(&r[2]);
  // Translated to the emulator's directions: 2 from the drive, 1 to the drive, 0 no data. A header
  // not marked as reading counts as a write only if its length is nonzero.
  x.direction = r[14] == 1 ? 2 : (x.length ? 1 : 0);
  x.active = true;
  // With this usage the data travels in feature reports and a status comes before it. A read runs
  // at once and its data waits for hidGetReport; a write gets phase 1 and runs when hidSetReport
  // has collected everything.
  if (d.profile.usage == 0x13) {
    if (x.direction == 0) {
      runCommand(d);
    } else if (x.direction == 2) {
      x.data.assign(x.length, 0);
      auto res = m_emu.exchange(d.drive, 0, x.block, 2, x.data, "hid");
      bool ok = res.delivered && res.status == 0;
      x.offset = 0;
      // A failed read is closed here, so hidGetReport refuses to hand out its buffer.
      if (!ok) x.active = false;
      sendStatus(d, ok ? 0 : 1, ok ? 1 : 0);
    } else {
      sendStatus(d, 0, 1);
    }
    return;
  }
  if (x.direction != 1) runCommand(d);
}

void MacFrontEnds::runCommand(MacDrive& d) {
  Exchange& x = d.exchange;
  // Cleared before the command runs, so a report arriving later is not added to its data.
  x.active = false;
  if (x.direction == 2) {
    std::vector<uint8_t> data(x.length, 0);
    auto res = m_emu.exchange(d.drive, 0, x.block, 2, data, "hid");
    // The limit is tested where each report starts, so whole reports are sent: with 200 bytes,
    // 64-byte reports and a limit of 100, those at 0 and 64 go out and the one at 128 does not.
    size_t limit = d.faults.stallDataInAfter.value_or(data.size());
    uint32_t size = d.profile.inputReportSize;
    // The step is the input report size, which must be above zero or the loop would not advance.
    // The last report is padded with zeros.
    for (size_t off = 0; off < data.size() && off < limit; off += size) {
      std::vector<uint8_t> report(size, 0);
      std::copy(data.begin() + long(off), data.begin() + long(std::min<size_t>(off + size, data.size())),
                report.begin());
      sendInput(d, std::move(report), 0);
    }
    if (limit < data.size()) return;  // stalled: neither the rest nor a status
    // The data reports go out even if the command failed; only this status tells the caller.
    sendStatus(d, res.delivered && res.status == 0 ? 0 : 1, 0);
    return;
  }
  auto res = m_emu.exchange(d.drive, 0, x.block, x.direction, x.data, "hid");
  sendStatus(d, res.delivered && res.status == 0 ? 0 : 1, 0);
}

IOReturn MacFrontEnds::hidSetReport(const Service& hid, macos::ReportType type, uint32_t, std::span<const uint8_t> r) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  MacDrive* d = byService(hid);
  if (!d || !d->hidOpen) return macos::kIOReturnNotOpen;
  // A feature report carries nothing but out-data, so it needs a write already announced by an
  // output report and is an error otherwise.
  if (type == macos::ReportType::Feature) {
    d->reports.push_back({'F', {r.begin(), r.end()}});
    Exchange& x = d->exchange;
    if (!x.active || x.direction != 1) return macos::kIOReturnError;
    size_t want = x.length - x.data.size();
    x.data.insert(x.data.end(), r.begin(), r.begin() + long(std::min(want, r.size())));
    if (x.data.size() >= x.length) runCommand(*d);
    return macos::kIOReturnSuccess;
  }
  d->reports.push_back({'O', {r.begin(), r.end()}});
  macos::Clock& clock = macos::Clock::instance();
  uint64_t seen = 0;
  {
    // Counted under the clock's mutex, since the wait below watches this number for a report from
    // another thread.
    std::lock_guard<std::mutex> count(clock.mutex());
    seen = ++m_outputReports;
    clock.notifyLocked();
  }
  // Tests whether callers keep their commands apart: the command is held back so that another
  // thread's report can slip in before it. The flag is cleared first, so that the other report is
  // not held as well.
  if (d->faults.holdNextCommand && r.size() >= 25 && std::memcmp(&r[10], "TORM", 4) == 0) {
    d->faults.holdNextCommand = false;
    // Another thread reaches the front end meanwhile only if nothing keeps it out.
    m_lock.unlock();
    // Ends when another output report has been counted or the clock has moved on by 1. m_lock is
    // taken again afterwards because the guard above releases it on return.
    clock.waitUntil(clock.now() + 1, [&] { return m_outputReports != seen; });
    m_lock.lock();
    // Looked up again because the drive may have been unplugged or switched while the lock was
    // free.
    d = byService(hid);
    if (!d) return macos::kIOReturnNoDevice;
  }
  outputReport(*d, r);
  return macos::kIOReturnSuccess;
}

IOReturn MacFrontEnds::hidGetReport(const Service& hid, macos::ReportType type, uint32_t, std::span<uint8_t> out,
                                    uint32_t& length) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  MacDrive* d = byService(hid);
  if (!d || !d->hidOpen) return macos::kIOReturnNotOpen;
  Exchange& x = d->exchange;
  // Only the usage 0x13 path leaves a read active; the other path sends its data as input reports
  // from runCommand.
  if (type != macos::ReportType::Feature || !x.active || x.direction != 2) return macos::kIOReturnError;
  uint32_t size = d->profile.featureReportSize;
  std::vector<uint8_t> report(size, 0);
  size_t end = std::min<size_t>(x.offset + size, x.data.size());
  std::copy(x.data.begin() + long(x.offset), x.data.begin() + long(end), report.begin());
  // Moves on by a full report even if the caller's buffer is smaller, so the buffer should hold
  // featureReportSize bytes. For 1000 bytes and a size of 512, the first call gives 0-511, the
  // second 512-999 with zeros behind, and then the final status is sent.
  x.offset = end;
  length = uint32_t(std::min<size_t>(out.size(), size));
  std::memcpy(out.data(), report.data(), length);
  d->reports.push_back({'G', report});
  if (x.offset >= x.data.size()) {
    x.active = false;
    sendStatus(*d, 0, 0);
  }
  return macos::kIOReturnSuccess;
}

MacFrontEnds::TaskResult MacFrontEnds::scsiTask(const Service& nub, std::span<const uint8_t> cdb, int direction,
                                                std::span<uint8_t> data) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  TaskResult t;
  MacDrive* d = byService(nub);
  if (!d) {
    t.ret = macos::kIOReturnNoDevice;
    return t;
  }
  auto r = m_emu.exchange(d->drive, lunOf(nub), cdb, direction, data, "scsi-task");
  // Tells only whether the command reached the drive. One that the drive refused still returns
  // success here, and its outcome is in status and sense.
  t.ret = r.delivered && !r.driverError ? macos::kIOReturnSuccess : macos::kIOReturnError;
  t.status = r.status;
  if (r.sense) t.sense = r.sense->bytes();
  t.transferred = r.transferred;
  return t;
}

bool MacFrontEnds::exclusiveAccessAvailable(const Service& nub) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  MacDrive* d = byService(nub);
  return d && !d->faults.cdExclusiveUnavailable;
}

IOReturn MacFrontEnds::waitQuiet(const Service& s, double& seconds) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  MacDrive* d = byService(s);
  if (!d) return macos::kIOReturnNoDevice;
  // The wait is simulated: no time passes here, and the caller learns the duration from seconds.
  if (d->faults.waitQuietTimeout) {
    seconds = 1e9;
    return macos::kIOReturnTimeout;
  }
  seconds = d->faults.waitQuietSeconds;
  return macos::kIOReturnSuccess;
}

IOReturn MacFrontEnds::userClientOpen(const Service& s, uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return byService(s) && type == 0 ? macos::kIOReturnSuccess : macos::kIOReturnNoDevice;
}

// Method 5 runs the 42-byte record: block 0-15, length 17-20, direction 25, time-out 26-29, the
// caller's buffer address 30-33 and the length again at 38-41. Method 3 takes the media-change flag.
IOReturn MacFrontEnds::userClientCall(const Service& s, uint32_t selector, std::span<const uint64_t> scalars,
                                      std::span<const uint8_t> record) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  MacDrive* d = byService(s);
  if (!d) return macos::kIOReturnNoDevice;
  if (selector == 3) {
    if (scalars.size() != 1) return macos::kIOReturnBadArgument;
    m_kextScalars.push_back(scalars[0]);
    return macos::kIOReturnSuccess;
  }
  if (selector != 5 || record.size() != 42) return macos::kIOReturnBadArgument;
  m_kextRecords.emplace_back(record.begin(), record.end());
  uint32_t length = loadLE32(&record[17]);
  int direction = record[25];
  // The record has 32 bits for the address, so the caller's buffer must lie below 4 GiB. A zero
  // address is refused only when there is data to move.
  uintptr_t address = loadLE32(&record[30]);
  std::span<uint8_t> data;
  if (direction && length) {
    if (!address) return macos::kIOReturnBadArgument;
    data = {reinterpret_cast<uint8_t*>(address), length};
  }
  auto r = m_emu.exchange(d->drive, lunOf(s), record.first(16), direction, data, "kext");
  return r.delivered && r.status == 0 ? macos::kIOReturnSuccess : macos::kIOReturnError;
}

std::optional<std::string> MacFrontEnds::volumePath(const Service& media) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  MacDrive* d = byService(media);
  // Counted before the checks, so lookups that find no volume are included.
  ++m_volumeLookups;
  if (!d || !d->mounted[lunOf(media)]) return std::nullopt;
  auto name = media->stringProperty("BSD Name");
  if (!name) return std::nullopt;
  return "/Volumes/" + *name;
}

macos::VolumeBackend::Answer MacFrontEnds::request(const Service& media, Request r) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  MacDrive* d = byService(media);
  Answer a;
  if (!d) {
    a.dissenter = macos::kDAReturnNotFound;
    return a;
  }
  int lun = lunOf(media);
  d->volumeRequests.push_back({lun, r, macos::now()});
  // A positive count is the number of requests the scripted answer serves, a negative one makes it
  // permanent, and at 0 the default answer applies again.
  if (auto it = d->scripts.find(lun); it != d->scripts.end() && it->second.count != 0) {
    a = it->second.answer;
    if (it->second.count > 0) --it->second.count;
  }
  // The mount state changes only when the answer calls back without a dissenter; a refused or
  // unanswered request leaves it as it was. Any request other than Mount clears it.
  if (a.callback && a.dissenter == 0) d->mounted[lun] = r == Request::Mount;
  return a;
}

}  // namespace mvkemu
