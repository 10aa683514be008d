/*
 * Watches the I/O registry for one kind of service and reports arrivals and removals in batches.
 * Installing the delegate returns the services already present; later matches go through
 * arrived(), which filters them and registers a termination interest, and then flush(), which
 * hands the queues to the delegate. Terminations reach flush() through terminated(). Callbacks
 * come from the run loop that was current at installation, so that loop has to be run for later
 * events to arrive.
 */
#include "sdk/mac/DeviceWatchers.h"

#include "sdk/mac/FindDeviceController.h"
#include "sdk/mac/RunLoopDelay.h"
#include "sdk/mac/UsbDevice.h"

#include <algorithm>

namespace zuzmac {

DeviceWatcher::DeviceWatcher(Kind kind, uint32_t usagePage, uint32_t usage)
    : m_kind(kind), m_usagePage(usagePage), m_usage(usage) {}

// The callbacks capture this, so the interests and the loop source go before the port is
// destroyed.
DeviceWatcher::~DeviceWatcher() {
  for (auto& i : m_interests) i->release();
  if (m_notifyPort) {
    if (m_loop) m_loop->removeSource(m_notifyPort->source(), macos::kDefaultRunLoopMode);
    m_notifyPort->destroy();
  }
}

bool DeviceWatcher::hidInterfaceAvailable(const macos::Service& service) {
  auto usb = findUSBDevice(service);
  auto dev = usb ? creatDeviceInterface(usb) : nullptr;
  if (!dev) return false;
  // Byte 16 of a device descriptor is the serial-number string index, and the string after it is
  // read. String descriptors hold UTF-16LE text from byte 2, so bytes 2 and 4 are the first two
  // characters: "U3" or "32" marks a candidate.
  uint8_t device[18] = {};
  uint8_t text[255] = {};
  bool candidate = getDeviceDescriptor(*dev, device, sizeof device) == macos::kIOReturnSuccess &&
                   getStringDescriptor(*dev, uint8_t(device[16] + 1), text, sizeof text) == macos::kIOReturnSuccess &&
                   ((text[2] == 'U' && text[4] == '3') || (text[2] == '3' && text[4] == '2'));
  dev->close();
  return candidate;
}

bool DeviceWatcher::isUsbMassStorage(const macos::Service& hidDevice) {
  auto usb = hidDevice;
  while (usb && !usb->conformsTo("IOUSBDevice") && !usb->conformsTo("IOUSBHostDevice")) usb = usb->parent();
  if (!usb) return false;
  // Class 8, subclass 6, protocol 0x50 is SCSI mass storage over bulk-only transport. A HID device
  // passes if its USB device also has such an interface.
  for (const auto& c : usb->children())
    if ((c->conformsTo("IOUSBInterface") || c->conformsTo("IOUSBHostInterface")) &&
        c->intProperty("bInterfaceClass") == 8 && c->intProperty("bInterfaceSubClass") == 6 &&
        c->intProperty("bInterfaceProtocol") == 0x50)
      return true;
  return false;
}

std::optional<macos::Value> DeviceWatcher::getKeyValueByDeviceRef(const macos::Service& s, const std::string& key) {
  if (m_kind == Kind::Cd) {
    for (auto e = s; e; e = e->parent())
      if (auto v = e->property(key)) return v;
    return std::nullopt;
  }
  if (m_kind == Kind::Hid) {
    // The property may appear late, so a miss is retried up to twelve times, with a delay after
    // each.
    for (int attempt = 0; attempt < 12; ++attempt) {
      if (auto v = s->property(key)) return v;
      DoRunLoopDelay(1000);
    }
    return std::nullopt;
  }
  return s->property(key);
}

std::vector<macos::Service> DeviceWatcher::setDeviceNotificationDelegate(FindDeviceController* d) {
  m_notifyPort = macos::NotificationPort::create();
  m_loop = &macos::RunLoop::current();
  m_loop->addSource(m_notifyPort->source(), macos::kDefaultRunLoopMode);
  macos::Matching m;
  switch (m_kind) {
    case Kind::Usb:
      m = {"IOUSBInterface", {{"bInterfaceClass", int64_t(8)}, {"bInterfaceSubClass", int64_t(6)}}};
      break;
    case Kind::Hid:
      m = {"IOHIDDevice", {}};
      if (m_usagePage) m.properties["PrimaryUsagePage"] = int64_t(m_usagePage);
      if (m_usage) m.properties["PrimaryUsage"] = int64_t(m_usage);
      break;
    case Kind::Cd: m = {"", {{"SCSITaskDeviceCategory", std::string("SCSITaskAuthoringDevice")}}}; break;
  }
  auto initial = m_notifyPort->addFirstMatch(m, [this](std::vector<macos::Service> s) {
    arrived(s);
    flush();
  });
  arrived(initial);
  // The delegate is still null here, so the first batch leaves through the return value and is not
  // sent a second time by flush().
  std::vector<macos::Service> batch = m_newDeviceRefQueue;
  m_newDeviceRefQueue.clear();
  delegate = d;
  return batch;
}

void DeviceWatcher::arrived(const std::vector<macos::Service>& services) {
  for (const auto& s : services) {
    macos::Service queued = s;
    if (m_kind == Kind::Usb) {
      // The match is on the interface, but the queue carries its parent, the USB device.
      queued = s->parent();
      if (!queued || !hidInterfaceAvailable(queued)) continue;
    } else if (m_kind == Kind::Hid && !isUsbMassStorage(s)) {
      continue;
    }
    if (std::find(m_deviceRef.begin(), m_deviceRef.end(), s) != m_deviceRef.end()) continue;
    m_deviceRef.push_back(s);
    // The interest is on the matched service, while the captured queued lets the removal report
    // the same reference as the arrival.
    m_interests.push_back(m_notifyPort->addGeneralInterest(s, [this, queued](const macos::Service& gone, uint32_t msg) {
      if (msg == macos::kIOMessageServiceIsTerminated) terminated(gone, queued);
    }));
    m_newDeviceRefQueue.push_back(queued);
  }
}

void DeviceWatcher::terminated(const macos::Service& service, const macos::Service& queued) {
  std::erase(m_deviceRef, service);
  m_removedDeviceRefQueue.push_back(queued);
  flush();
}

void DeviceWatcher::flush() {
  if (!delegate) return;
  // Both queues are emptied before the delegate runs, so events that arrive during its call start
  // a fresh batch.
  auto added = std::move(m_newDeviceRefQueue);
  auto removed = std::move(m_removedDeviceRefQueue);
  m_newDeviceRefQueue.clear();
  m_removedDeviceRefQueue.clear();
  auto send = [&](const std::vector<macos::Service>& refs, int message) {
    if (refs.empty()) return;
    switch (m_kind) {
      case Kind::Usb: delegate->usbDeviceNotification(refs, message); break;
      case Kind::Hid: delegate->hidDeviceNotification(refs, message); break;
      case Kind::Cd: delegate->cdSCSIDeviceNotification_LibController(refs, message, 0); break;
    }
  };
  send(added, 0);
  send(removed, 1);
}

}  // namespace zuzmac
