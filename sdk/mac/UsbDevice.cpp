/*
 * Finds the USB device above a registry entry, opens a device interface on it and reads its
 * descriptors. The serial number lookup climbs from the entry by itself. creatDeviceInterface does
 * not climb and needs the USB device service, and the descriptor readers work on an interface that
 * is already there.
 */
#include "sdk/mac/UsbDevice.h"

#include "sdk/mac/RunLoopDelay.h"

namespace zuzmac {

macos::Service findUSBDevice(const macos::Service& service) {
  macos::Service e = service;
  while (e && !e->conformsTo("IOUSBDevice") && !e->conformsTo("IOUSBHostDevice")) e = e->parent();
  if (!e || e->conformsTo("IOUSBDevice")) return e;
  macos::Matching m{"IOUSBDevice", {}};
  // A property the entry lacks is left out of the match, which then becomes wider; the first hit
  // is taken.
  for (const char* key : {"idVendor", "idProduct", "locationID"})
    if (auto v = e->property(key)) m.properties[key] = *v;
  auto same = macos::Registry::instance().match(m);
  return same.empty() ? e : same.front();
}

std::optional<std::string> usbSerialNumber(const macos::Service& service) {
  auto usb = findUSBDevice(service);
  return usb ? usb->stringProperty("USB Serial Number") : std::nullopt;
}

std::shared_ptr<macos::UsbDeviceInterface> creatDeviceInterface(const macos::Service& usbDevice) {
  std::shared_ptr<macos::UsbDeviceInterface> dev;
  for (int attempt = 0; attempt < 5 && !dev; ++attempt) {
    if (attempt) DoRunLoopDelay(1000);
    dev = macos::UsbDeviceInterface::create(usbDevice);
  }
  if (!dev) return nullptr;
  for (int attempt = 0; attempt < 10; ++attempt) {
    macos::IOReturn r = dev->open();
    if (r == macos::kIOReturnSuccess) return dev;
    // Only exclusive access is worth waiting for, as another holder may let go; other errors end
    // the attempts.
    if (r != macos::kIOReturnExclusiveAccess) break;
    DoRunLoopDelay(500);
  }
  return nullptr;
}

macos::IOReturn getDeviceDescriptor(macos::UsbDeviceInterface& dev, uint8_t* buffer, uint16_t size) {
  macos::DeviceRequest r{0x80, 6, 0x0100, 0, {buffer, size}};
  return dev.deviceRequest(r);
}

macos::IOReturn getStringDescriptor(macos::UsbDeviceInterface& dev, uint8_t index, uint8_t* buffer, uint16_t size) {
  // The high byte selects a string descriptor, the low byte its index: string 2 gives 0x0302.
  macos::DeviceRequest r{0x80, 6, uint16_t(0x0300 + index), 0x0409, {buffer, size}};
  return dev.deviceRequest(r);
}

}  // namespace zuzmac
