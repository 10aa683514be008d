// The USB device above a registry entry and its opened device interface.
#pragma once

#include "macos/iokit.h"

#include <memory>
#include <optional>
#include <string>

namespace zuzmac {

// Climbs to the first entry conforming to "IOUSBDevice" or "IOUSBHostDevice"; for an
// "IOUSBHostDevice" the "IOUSBDevice" with equal "idVendor", "idProduct" and "locationID" is
// preferred when one exists.
macos::Service findUSBDevice(const macos::Service& service);
// "USB Serial Number" of the USB device above the entry.
std::optional<std::string> usbSerialNumber(const macos::Service& service);
// The device interface of a USB device, opened: 5 attempts 1 s apart to create it, then up to 10
// opens, waiting 500 ms after each exclusive-access refusal; null on failure.
std::shared_ptr<macos::UsbDeviceInterface> creatDeviceInterface(const macos::Service& usbDevice);
// GET_DESCRIPTOR of the device (18 bytes) or string n (US English) into buffer.
macos::IOReturn getDeviceDescriptor(macos::UsbDeviceInterface& dev, uint8_t* buffer, uint16_t size);
macos::IOReturn getStringDescriptor(macos::UsbDeviceInterface& dev, uint8_t index, uint8_t* buffer, uint16_t size);

}  // namespace zuzmac
