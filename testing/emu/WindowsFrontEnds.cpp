/*
 * Stands in for the Windows device layer: it answers open, close, ioControl, read and write calls
 * from in-memory tables and hands SCSI commands to the Emulator through exchange. An instance is
 * the active win system from construction to destruction. open gives out a number, and later calls
 * find the kind of object by looking that number up in one table per kind. A volume command
 * completes within one ioControl, while a HID command takes a form written first, then its data
 * reports, and is answered by queued reports that read collects. Tables, call log and scripted
 * failure counters share m_lock.
 */
#include "testing/emu/WindowsFrontEnds.h"

#include "data/byte_order.h"
#include "winsys/usb.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace mvkemu {
namespace {

// The block is a 44-byte structure, 4 bytes up to the sense area at 48, then 24 sense bytes; 48 +
// 24 = 72, so the last 8 of the 80 bytes go back as they came.
constexpr size_t kSptdSize = 80;
constexpr size_t kSenseOffset = 48;
constexpr size_t kSenseSize = 24;

std::string hex(std::span<const uint8_t> bytes) {
  std::string s;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    s += two;
  }
  return s;
}

// The access mode of the SDK's CreateFileA order that the rights make (1 to 4).
int accessModeOf(win::DWORD access) {
  // Tested from the highest mode down, so combined rights give the highest one: GENERIC_ALL with
  // GENERIC_EXECUTE is 3. No rights at all also gives 1, which is why open checks for zero access
  // itself.
  if (access & win::MAXIMUM_ALLOWED) return 4;
  if (access & win::GENERIC_ALL) return 3;
  if (access & win::GENERIC_EXECUTE) return 2;
  return 1;
}

std::string letterName(char letter) { return std::string(1, letter) + ":"; }

// interfaces() lists this text and open() compares against it, so both must build it here. The
// index is the controller's position in m_controllers.
std::string controllerInterface(size_t index) {
  return "\\\\?\\pci#ven_8086&dev_1c2d#3&11583659&0&" + std::to_string(index) +
         "#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
}

// A name record: the length field at offset, then the UTF-16 name; a record too small for the name
// gets only the length (as the system answers the first of the two calls).
bool putName(std::span<uint8_t> out, size_t offset, const std::string& name, win::DWORD& returned, win::DWORD& error) {
  // The length counts everything from the start of the record, terminator included: a 5-character
  // name at offset 4 needs 4 + 4 + 2 * 6 = 20 bytes.
  size_t actual = offset + 4 + 2 * (name.size() + 1);
  if (out.size() < offset + 4) {
    error = win::ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  storeLE32(out.data() + offset, uint32_t(actual));
  // This still counts as success: the caller reads the needed size from the length field and calls
  // again with more room.
  if (out.size() < actual) {
    returned = win::DWORD(offset + 4);
    return true;
  }
  // Runs one step past the last character to write the terminating zero. Each byte is widened to
  // one UTF-16 unit, so names should be plain ASCII.
  for (size_t i = 0; i <= name.size(); ++i) {
    char16_t c = i < name.size() ? char16_t(static_cast<unsigned char>(name[i])) : 0;
    std::memcpy(out.data() + offset + 4 + 2 * i, &c, 2);
  }
  returned = win::DWORD(actual);
  return true;
}

}  // namespace

// The system that was active before is kept for the destructor, so nested instances have to be
// destroyed in reverse order of construction.
WindowsFrontEnds::WindowsFrontEnds(Emulator& emu) : m_emu(emu), m_previous(win::setSystem(this)) {}

WindowsFrontEnds::~WindowsFrontEnds() { win::setSystem(m_previous); }

// The letter is folded to upper case because open() looks volumes up that way. Adding a letter
// again changes its drive, unit and type and keeps its other settings.
WindowsVolume& WindowsFrontEnds::addVolume(char letter, int drive, int lun, unsigned type) {
  std::lock_guard guard(m_lock);
  WindowsVolume& v = m_volumes[char(std::toupper(static_cast<unsigned char>(letter)))];
  v.drive = drive;
  v.lun = lun;
  v.type = type;
  return v;
}

WindowsVolume& WindowsFrontEnds::volume(char letter) {
  std::lock_guard guard(m_lock);
  // An unknown letter throws std::out_of_range instead of creating a volume.
  return m_volumes.at(char(std::toupper(static_cast<unsigned char>(letter))));
}

std::vector<std::string> WindowsFrontEnds::calls() const {
  std::lock_guard guard(m_lock);
  return m_calls;
}

// Clears both logs but leaves the tick count alone, so time keeps running forward within a test.
void WindowsFrontEnds::clearCalls() {
  std::lock_guard guard(m_lock);
  m_calls.clear();
  m_pauses.clear();
}

std::vector<win::DWORD> WindowsFrontEnds::pauses() const {
  std::lock_guard guard(m_lock);
  return m_pauses;
}

// Takes no lock itself; the callers already hold m_lock.
void WindowsFrontEnds::note(std::string line) { m_calls.push_back(std::move(line)); }

win::DWORD WindowsFrontEnds::logicalDrives() {
  std::lock_guard guard(m_lock);
  win::DWORD mask = 1u << 2;  // the system drive C:
  // A is bit 0, so volume E sets bit 4 (0x10). This relies on the keys being upper case.
  for (auto& [letter, v] : m_volumes) mask |= 1u << (letter - 'A');
  return mask;
}

unsigned WindowsFrontEnds::driveType(char letter) {
  std::lock_guard guard(m_lock);
  // The table is searched first, so a test can replace the default fixed drive C. The letter is
  // expected in upper case.
  auto it = m_volumes.find(letter);
  if (it != m_volumes.end()) return it->second.type;
  return letter == 'C' ? win::DRIVE_FIXED : win::DRIVE_NO_ROOT_DIR;
}

// switchToHid calls this while m_lock is already held, so the mutex has to allow the same thread
// to lock it again. A known path keeps its other settings.
WindowsHid& WindowsFrontEnds::addHid(const std::string& path, int drive) {
  std::lock_guard guard(m_lock);
  HidState& h = m_hids[path];
  h.config.path = path;
  h.config.drive = drive;
  // A negative or unknown drive index leaves the serial as it is, for a HID device with no
  // emulated drive behind it.
  if (drive >= 0 && size_t(drive) < m_emu.state().drives.size())
    h.config.serial = m_emu.state().drives[size_t(drive)].serial;
  return h.config;
}

WindowsHid& WindowsFrontEnds::hid(const std::string& path) {
  std::lock_guard guard(m_lock);
  return m_hids.at(path).config;
}

void WindowsFrontEnds::addStorageInterface(const WindowsStorageInterface& i) {
  std::lock_guard guard(m_lock);
  m_storage.push_back(i);
}

std::string WindowsFrontEnds::parentDeviceId(const std::string& interfacePath) {
  std::lock_guard guard(m_lock);
  for (const auto& i : m_storage)
    if (i.path == interfacePath) return i.parentId;
  return {};
}

// Goes from object number to path and from path to state. Null means the number is not an open HID
// handle, which callers turn into their own failure. m_lock must be held.
WindowsFrontEnds::HidState* WindowsFrontEnds::hidOf(int object) {
  auto it = m_openHids.find(object);
  if (it == m_openHids.end()) return nullptr;
  auto h = m_hids.find(it->second);
  return h == m_hids.end() ? nullptr : &h->second;
}

void WindowsFrontEnds::addUsbController(int number, bool asInterface, const std::string& rootHub) {
  std::lock_guard guard(m_lock);
  m_controllers.push_back({number, asInterface, rootHub});
}

void WindowsFrontEnds::addUsbHub(const std::string& name, int ports) {
  std::lock_guard guard(m_lock);
  // The hub must be added before anything is plugged into it. Calling again with a larger count
  // keeps the ports already filled.
  m_hubs[name].resize(size_t(ports));
}

WindowsUsbDevice& WindowsFrontEnds::plugUsbDevice(const std::string& hub, int port, const WindowsUsbDevice& device) {
  std::lock_guard guard(m_lock);
  m_usb.push_back(device);
  WindowsUsbDevice& d = m_usb.back();
  // A serial chosen by the test wins; an empty one is taken from the emulated drive if the index
  // is valid.
  if (d.serial.empty() && d.drive >= 0 && size_t(d.drive) < m_emu.state().drives.size())
    d.serial = m_emu.state().drives[size_t(d.drive)].serial;
  // The port stores an index into m_usb, not a pointer, so it stays right when more devices are
  // added. Ports count from 1 for the caller; an unknown hub or port throws.
  m_hubs.at(hub).at(size_t(port - 1)).device = int(m_usb.size() - 1);
  // A device that starts in HID mode goes through the same switch at once, so it gets its HID
  // identity and interface before the test uses it.
  if (d.inHidMode) switchToHid(d);
  return d;
}

void WindowsFrontEnds::plugUsbHub(const std::string& hub, int port, const std::string& child) {
  std::lock_guard guard(m_lock);
  // Stores the child's name and nothing more; the child needs its own addUsbHub call before it can
  // be opened.
  m_hubs.at(hub).at(size_t(port - 1)).hub = child;
}

WindowsUsbDevice& WindowsFrontEnds::usbDevice(size_t index) {
  std::lock_guard guard(m_lock);
  return m_usb.at(index);
}

// Called with m_lock held, either when a device is plugged in already switched or when
// usbDescriptor sees the request sequence.
void WindowsFrontEnds::switchToHid(WindowsUsbDevice& d) {
  d.inHidMode = true;
  d.vendorId = d.hidVendorId;
  d.productId = d.hidProductId;
  // Sets one bit in the fifth character of a text that starts with 32: '0' (0x30) becomes '2'
  // (0x32), and a character with the bit already set is unchanged. Shorter or other texts stay as
  // they are.
  if (d.modeText.size() > 4 && d.modeText.compare(0, 2, u"32") == 0) d.modeText[4] = char16_t(d.modeText[4] | 0x02);
  note("USB switch " + d.serial);
  // Without an interface the device still shows its new USB ids on the hub, but no HID path
  // appears.
  if (!d.hidInterface) return;
  char ids[32];
  std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", d.vendorId, d.productId);
  // The instance part carries the process, so that the command mutexes named after the path are
  // the process's own when several test programs run at once.
  d.hidPath = std::string("\\\\?\\hid#") + ids + "#7&" + std::to_string(getpid()) + "&0&" + d.serial +
              "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  // addHid fills in the drive's serial, so the device's own values have to be written after it.
  WindowsHid& h = addHid(d.hidPath, d.drive);
  h.vendorId = d.vendorId;
  h.productId = d.productId;
  h.serial = d.serial;
}

bool WindowsFrontEnds::usbDescriptor(WindowsUsbDevice& d, std::span<const uint8_t> in, std::span<uint8_t> out,
                                     win::DWORD& returned, win::DWORD& error) {
  // Request and reply both begin with the fields before Data. Only these bytes are copied, since
  // the input may end right after them.
  constexpr size_t kHead = offsetof(win::USB_DESCRIPTOR_REQUEST, Data);
  if (in.size() < kHead || out.size() < kHead) {
    error = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  win::USB_DESCRIPTOR_REQUEST request{};
  std::memcpy(&request, in.data(), kHead);
  // The high byte is the descriptor type and the low byte the index: 0x0304 asks for type 3, index
  // 4.
  uint8_t type = uint8_t(request.SetupPacket.wValue >> 8), index = uint8_t(request.SetupPacket.wValue);
  // Limited by both the requested length and the room behind the head. The size check above keeps
  // the subtraction from wrapping.
  size_t wanted = std::min<size_t>(request.SetupPacket.wLength, out.size() - kHead);
  std::vector<uint8_t> descriptor;
  if (type == win::USB_DEVICE_DESCRIPTOR_TYPE) {
    // Makes the first absentReads device descriptor reads fail after the switch, so a host has to
    // retry. Before the switch the counter is not touched.
    if (d.absentReads > 0 && d.inHidMode) {
      --d.absentReads;
      error = win::ERROR_GEN_FAILURE;
      return false;
    }
    win::USB_DEVICE_DESCRIPTOR dd{18, 1, 0x0200, 0, 0, 0, 64, d.vendorId, d.productId, 0x0100, 1, 2, 3, 1};
    if (d.noStringIndexes) dd.iManufacturer = dd.iProduct = dd.iSerialNumber = 0;
    descriptor.resize(sizeof dd);
    std::memcpy(descriptor.data(), &dd, sizeof dd);
  } else if (type == win::USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    win::USB_CONFIGURATION_DESCRIPTOR c{9, 2, 9 + 9, 1, 1, 0, 0x80, 50};
    win::USB_INTERFACE_DESCRIPTOR i{9, 4, 0, 0, 2, 8, 6, 0x50, 0};
    descriptor.resize(18);
    std::memcpy(descriptor.data(), &c, 9);
    std::memcpy(descriptor.data() + 9, &i, 9);
  } else if (type == win::USB_STRING_DESCRIPTOR_TYPE) {
    std::u16string text;
    // Index 0 returns the language id as a single unit; requests for other indexes must carry that
    // same id or they fail.
    if (index == 0) {
      text.push_back(char16_t(d.language));
    } else {
      if (request.SetupPacket.wIndex != d.language) {
        error = win::ERROR_GEN_FAILURE;
        return false;
      }
      // Only requests for exactly 16 bytes join the sequence. Other lengths are answered normally
      // and neither extend nor break it.
      if (request.SetupPacket.wLength == 16) {
        d.shortStringRequests.push_back(index);
        const std::vector<int> knock{5, 5, 6, 6, 5, 5};
        auto& r = d.shortStringRequests;
        // Compares just the last six entries, so extra requests beforehand do no harm: 5, 5, 5, 6,
        // 6, 5, 5 still switches. The mode test keeps it from happening twice.
        if (!d.inHidMode && r.size() >= knock.size() && std::equal(knock.begin(), knock.end(), r.end() - 6)) {
          switchToHid(d);
        }
      }
      switch (index) {
        case 1: text = u"Moravik"; break;
        case 2: text = u"Ziro"; break;
        case 3: text.assign(d.serial.begin(), d.serial.end()); break;
        case 4: text = d.modeText; break;
        default: text = u"0"; break;
      }
    }
    // Two header bytes plus two per character, so 8 characters give 18. The length is a single
    // byte, which bounds the usable text to 126 characters.
    descriptor.resize(2 + 2 * text.size());
    descriptor[0] = uint8_t(descriptor.size());
    descriptor[1] = 3;
    std::memcpy(descriptor.data() + 2, text.data(), 2 * text.size());
  } else {
    error = win::ERROR_GEN_FAILURE;
    return false;
  }
  // The reply repeats the request head, then as much of the descriptor as was wanted. A host
  // asking for 2 bytes gets just length and type and can ask again.
  std::memcpy(out.data(), in.data(), kHead);
  size_t n = std::min(wanted, descriptor.size());
  std::memcpy(out.data() + kHead, descriptor.data(), n);
  returned = win::DWORD(kHead + n);
  return true;
}

bool WindowsFrontEnds::usbControl(int object, win::DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out,
                                  win::DWORD& returned, win::DWORD& error) {
  // Controllers are tried first; any other number must lead to a known hub through m_openHubs,
  // otherwise the handle is invalid.
  if (auto c = m_openControllers.find(object); c != m_openControllers.end())
    return controllerControl(c->second, code, out, returned, error);
  auto h = m_openHubs.find(object);
  auto hub = h == m_openHubs.end() ? m_hubs.end() : m_hubs.find(h->second);
  if (hub == m_hubs.end()) {
    error = win::ERROR_INVALID_HANDLE;
    return false;
  }
  return hubControl(hub->second, code, in, out, returned, error);
}

bool WindowsFrontEnds::controllerControl(size_t controller, win::DWORD code, std::span<uint8_t> out,
                                         win::DWORD& returned, win::DWORD& error) {
  const UsbController& hc = m_controllers[controller];
  // The key ends in the controller's index behind three zeros, so controller 1 answers a name
  // ending in \0001.
  if (code == win::IOCTL_GET_HCD_DRIVERKEY_NAME)
    return putName(out, 0, "{36FC9E60-C465-11CF-8056-444553540000}\\000" + std::to_string(controller), returned, error);
  if (code == win::IOCTL_USB_GET_ROOT_HUB_NAME) return putName(out, 0, hc.rootHub, returned, error);
  error = win::ERROR_INVALID_PARAMETER;
  return false;
}

bool WindowsFrontEnds::hubControl(std::vector<UsbPort>& ports, win::DWORD code, std::span<const uint8_t> in,
                                  std::span<uint8_t> out, win::DWORD& returned, win::DWORD& error) {
  // This request concerns the hub itself and carries no port, so it must be handled before the
  // port check below.
  if (code == win::IOCTL_USB_GET_NODE_INFORMATION) {
    if (out.size() < sizeof(win::USB_NODE_INFORMATION)) {
      error = win::ERROR_INSUFFICIENT_BUFFER;
      return false;
    }
    win::USB_NODE_INFORMATION node{};
    node.HubDescriptor.bDescriptorLength = 9;
    node.HubDescriptor.bDescriptorType = 0x29;
    node.HubDescriptor.bNumberOfPorts = uint8_t(ports.size());
    std::memcpy(out.data(), &node, sizeof node);
    returned = sizeof node;
    return true;
  }
  // Every other request names a port in its first 4 bytes.
  if (in.size() < 4) {
    error = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  uint32_t port = loadLE32(in.data());
  // Ports count from 1. Refusing 0 here keeps the index port - 1 from wrapping.
  if (port < 1 || port > ports.size()) {
    error = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  UsbPort& p = ports[port - 1];
  if (code == win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION)
    return connectionInformation(port, p, out, returned, error);
  if (code == win::IOCTL_USB_GET_NODE_CONNECTION_NAME) {
    // Only a port with a hub behind it has a name; a plain device or an empty port is refused.
    if (p.hub.empty()) {
      error = win::ERROR_INVALID_PARAMETER;
      return false;
    }
    // The port number is repeated in the first 4 bytes and the name record follows at offset 4, so
    // the reported length includes those 4 bytes.
    if (out.size() >= 4) std::memcpy(out.data(), in.data(), 4);
    return putName(out, 4, p.hub, returned, error);
  }
  if (code == win::IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION) {
    if (p.device < 0) {
      error = win::ERROR_GEN_FAILURE;
      return false;
    }
    return usbDescriptor(m_usb[size_t(p.device)], in, out, returned, error);
  }
  error = win::ERROR_INVALID_PARAMETER;
  return false;
}

bool WindowsFrontEnds::connectionInformation(uint32_t port, const UsbPort& p, std::span<uint8_t> out,
                                             win::DWORD& returned, win::DWORD& error) {
  if (out.size() < sizeof(win::USB_NODE_CONNECTION_INFORMATION)) {
    error = win::ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  // Zeroed first, so an empty port is a successful answer with status 0 (no device connected), not
  // an error.
  win::USB_NODE_CONNECTION_INFORMATION info{};
  info.ConnectionIndex = port;
  // A hub takes precedence if both a hub and a device are set on the port.
  if (!p.hub.empty()) {
    info.DeviceIsHub = 1;
    info.ConnectionStatus = win::DeviceConnected;
  } else if (p.device >= 0) {
    WindowsUsbDevice& d = m_usb[size_t(p.device)];
    info.ConnectionStatus = win::DeviceConnected;
    info.DeviceDescriptor = {18, 1, 0x0200, 0, 0, 0, 64, d.vendorId, d.productId, 0x0100, 1, 2, 3, 1};
    if (d.noStringIndexes)
      info.DeviceDescriptor.iManufacturer = info.DeviceDescriptor.iProduct = info.DeviceDescriptor.iSerialNumber = 0;
    info.NumberOfOpenPipes = uint32_t(d.openPipes);
    // At most 30 pipes are described. The first is an IN endpoint, the rest OUT, and the second
    // takes its packet size from the test while the others use 512.
    for (int i = 0; i < d.openPipes && i < 30; ++i)
      info.PipeList[i].EndpointDescriptor = {
          7, 5, uint8_t(i == 0 ? 0x81 : 0x02), 2, uint16_t(i == 1 ? d.secondPipePacket : 512), 0};
  }
  std::memcpy(out.data(), &info, sizeof info);
  returned = sizeof info;
  return true;
}

// Tries controllers, hubs, storage interfaces, HID paths and drive letters in that order. Failure
// is -1 with error set. Numbers come from one counter, so an object belongs to a single table and
// later calls can tell its kind by lookup.
int WindowsFrontEnds::open(const std::string& path, win::DWORD access, win::DWORD /*flags*/, win::DWORD& error) {
  std::lock_guard guard(m_lock);
  for (size_t i = 0; i < m_controllers.size(); ++i) {
    const UsbController& c = m_controllers[i];
    // A negative number means the controller has no HCD name and can be reached through its
    // interface path only.
    if ((c.number >= 0 && path == "\\\\.\\HCD" + std::to_string(c.number)) ||
        (c.asInterface && path == controllerInterface(i))) {
      int object = m_nextObject++;
      m_openControllers[object] = i;
      return object;
    }
  }
  // A name that is not a known hub falls through, because drive letters use the same prefix.
  if (path.compare(0, 4, "\\\\.\\") == 0 && m_hubs.count(path.substr(4))) {
    int object = m_nextObject++;
    m_openHubs[object] = path.substr(4);
    return object;
  }
  for (size_t i = 0; i < m_storage.size(); ++i)
    if (m_storage[i].path == path) {
      int object = m_nextObject++;
      m_openStorage[object] = i;
      return object;
    }
  if (auto h = m_hids.find(path); h != m_hids.end()) {
    // Counts down one failure per attempt: with openFailures 2 the third open succeeds.
    if (h->second.config.openFailures > 0) {
      --h->second.config.openFailures;
      note("open hid failed");
      error = win::ERROR_ACCESS_DENIED;
      return -1;
    }
    int object = m_nextObject++;
    m_openHids[object] = path;
    note("open hid");
    return object;
  }
  // "\\.\X:"
  if (path.size() == 6 && path.compare(0, 4, "\\\\.\\") == 0 && path[5] == ':') {
    char letter = char(std::toupper(static_cast<unsigned char>(path[4])));
    auto it = m_volumes.find(letter);
    if (it == m_volumes.end()) {
      error = win::ERROR_FILE_NOT_FOUND;
      return -1;
    }
    // The volume's accessMode is the lowest mode it accepts: with 3, modes 1 and 2 are refused
    // while 3 and 4 open. Zero refuses every open that asks for rights.
    int mode = accessModeOf(access);
    // An open without access rights only queries the volume: it always opens.
    if (access != 0 && (it->second.accessMode == 0 || mode < it->second.accessMode)) {
      note("open " + letterName(letter) + " failed");
      error = win::ERROR_ACCESS_DENIED;
      return -1;
    }
    int object = m_nextObject++;
    m_open[object] = letter;
    note("open " + letterName(letter) + " " + std::to_string(mode));
    return object;
  }
  error = win::ERROR_FILE_NOT_FOUND;
  return -1;
}

void WindowsFrontEnds::close(int object) {
  std::lock_guard guard(m_lock);
  // These kinds hold no exchange and leave no line in the call log.
  if (m_openStorage.erase(object) || m_openControllers.erase(object) || m_openHubs.erase(object)) return;
  if (HidState* h = hidOf(object)) {
    // An exchange does not outlive the handle it ran on.
    h->collecting = false;
    // The state belongs to the path, not to the handle, so closing one handle also drops replies
    // waiting for another handle on the same path.
    h->input.clear();
    m_openHids.erase(object);
    note("close hid");
    return;
  }
  auto it = m_open.find(object);
  // An unknown or already closed number is ignored and not logged.
  if (it == m_open.end()) return;
  note("close " + letterName(it->second));
  m_open.erase(it);
}

bool WindowsFrontEnds::ioControl(int object, win::DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out,
                                 win::DWORD& returned, win::DWORD& error) {
  std::lock_guard guard(m_lock);
  auto putNumber = [&](const win::STORAGE_DEVICE_NUMBER& n) {
    if (out.size() < sizeof n) {
      error = win::ERROR_INSUFFICIENT_BUFFER;
      return false;
    }
    std::memcpy(out.data(), &n, sizeof n);
    returned = sizeof n;
    return true;
  };
  if (m_openControllers.count(object) || m_openHubs.count(object))
    return usbControl(object, code, in, out, returned, error);
  if (auto s = m_openStorage.find(object); s != m_openStorage.end()) {
    // A storage interface answers its device number and nothing else; commands must go through a
    // volume handle.
    if (code != win::IOCTL_STORAGE_GET_DEVICE_NUMBER) {
      error = win::ERROR_INVALID_PARAMETER;
      return false;
    }
    return putNumber(m_storage[s->second].number);
  }
  // HID handles are not in this table, so ioControl on one ends as an invalid handle.
  auto it = m_open.find(object);
  if (it == m_open.end()) {
    error = win::ERROR_INVALID_HANDLE;
    return false;
  }
  char letter = it->second;
  WindowsVolume& v = m_volumes[letter];
  // Logs the attempt before deciding, so refused ones appear too. The counter is taken by
  // reference: with lockFailures 1 the first lock fails and the second succeeds.
  auto fsctl = [&](const char* name, int& failures) {
    note(std::string(name) + " " + letterName(letter));
    if (failures > 0) {
      --failures;
      error = win::ERROR_ACCESS_DENIED;
      return false;
    }
    return true;
  };
  switch (code) {
    case win::IOCTL_SCSI_PASS_THROUGH_DIRECT: return passThrough(v, letter, in, out, returned, error);
    case win::FSCTL_LOCK_VOLUME: return fsctl("FSCTL_LOCK", v.lockFailures);
    case win::FSCTL_DISMOUNT_VOLUME: return fsctl("FSCTL_DISMOUNT", v.dismountFailures);
    case win::FSCTL_UNLOCK_VOLUME: return fsctl("FSCTL_UNLOCK", v.unlockFailures);
    case win::IOCTL_STORAGE_GET_DEVICE_NUMBER: return putNumber(v.number);
    default: error = win::ERROR_INVALID_PARAMETER; return false;
  }
}

bool WindowsFrontEnds::passThrough(WindowsVolume& v, char letter, std::span<const uint8_t> in, std::span<uint8_t> out,
                                   win::DWORD& returned, win::DWORD& error) {
  // The block as a 32-bit process lays it out; input and output are the same 80 bytes.
  if (in.size() != kSptdSize || out.size() != kSptdSize || in[0] != 44 || in[1] != 0 || in[6] == 0 || in[6] > 16) {
    error = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  // These 12 bytes serve the log and the scripted errors. The emulator receives the full command
  // of in[6] bytes further down.
  std::array<uint8_t, 12> cdb{};
  std::memcpy(cdb.data(), in.data() + 28, cdb.size());
  note("SPTD " + letterName(letter) + " " + hex(std::span<const uint8_t>(cdb.data(), 3)));
  // volumeError is asked only when passThroughError gives 0. A scripted error ends the call after
  // logging but before the emulator sees the command, so the drive's state does not change.
  win::DWORD scripted = passThroughError ? passThroughError(cdb) : 0;
  if (!scripted && volumeError) scripted = volumeError(letter, cdb);
  if (scripted) {
    error = scripted;
    return false;
  }
  uint8_t dataIn = in[8];
  uint32_t length = loadLE32(in.data() + 12);
  auto* buffer = static_cast<uint8_t*>(win::UlongToPtr(loadLE32(in.data() + 20)));
  if (length && !buffer) {
    error = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  // The block's 1 (from the drive) becomes 2, its 0 (to the drive) becomes 1, and any other value
  // means no data. The HID path uses the same numbers.
  int direction = dataIn == 1 ? 2 : dataIn == 0 ? 1 : 0;
  std::vector<uint8_t> block(in.data() + 28, in.data() + 28 + in[6]);
  // Input and output may be the same memory, so the answer is built from a copy of the request.
  std::vector<uint8_t> saved(in.begin(), in.end());
  ExchangeResult r =
      m_emu.exchange(v.drive, v.lun, block, direction, std::span<uint8_t>(buffer, buffer ? length : 0), "sptd");
  // Only an undelivered command fails the call. A command the drive rejects still returns true,
  // with its status in byte 2 and its sense data in the block.
  if (!r.delivered) {
    error = win::ERROR_GEN_FAILURE;
    return false;
  }
  std::memcpy(out.data(), saved.data(), kSptdSize);
  out[2] = r.status;
  // Reports the bytes really moved, never more than the caller's buffer length.
  storeLE32(out.data() + 12, direction == 0 ? 0 : uint32_t(std::min<size_t>(r.transferred, length)));
  // Cleared even without sense data, so the caller cannot mistake bytes of its own request for
  // sense.
  std::memset(out.data() + kSenseOffset, 0, kSenseSize);
  if (r.sense) {
    auto sense = r.sense->bytes();
    std::memcpy(out.data() + kSenseOffset, sense.data(), std::min(sense.size(), kSenseSize));
  }
  returned = kSptdSize;
  return true;
}

bool WindowsFrontEnds::write(int object, std::span<const uint8_t> data, win::DWORD& done, win::DWORD& error) {
  std::lock_guard guard(m_lock);
  HidState* h = hidOf(object);
  if (!h) {
    error = win::ERROR_INVALID_HANDLE;
    return false;
  }
  WindowsHid& c = h->config;
  // Recorded before any check, so a test also sees the writes that are refused.
  c.writes.emplace_back(data.begin(), data.end());
  // A write is exactly one output report, with report number 0 in its first byte.
  if (data.size() != c.outputLength || data[0] != 0) {
    error = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  done = win::DWORD(data.size());
  // While data is outstanding, each report is payload behind its first byte and is not looked at
  // as a new form.
  if (h->collecting) {
    h->out.insert(h->out.end(), data.begin() + 1, data.end());
    if (c.shortDataOut) done -= 1;
    // An announced report count wins over the byte length, so padding in the last report is waited
    // for too: 8 reports of 65 bytes mean 8 * 64 = 512 bytes.
    size_t wanted = h->reports ? size_t(h->reports) * (c.outputLength - 1u) : h->length;
    if (h->out.size() >= wanted) {
      h->collecting = false;
      runHid(*h);
    }
    return true;
  }
  std::string tag(reinterpret_cast<const char*>(data.data() + 11), 4);
  if (tag != "TORM" && tag != "PMAP") {
    error = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  // The two forms place the command differently: this one has bytes 1 and 2 at the front of the
  // report and bytes 3 to 11 from offset 17, the other all 12 bytes from offset 17.
  if (tag == "TORM") {
    h->cdb[0] = 0xFF;  // the form drops byte 0
    h->cdb[1] = data[1];
    h->cdb[2] = data[2];
    std::memcpy(h->cdb.data() + 3, data.data() + 17, 9);
  } else {
    std::memcpy(h->cdb.data(), data.data() + 17, 12);
  }
  h->length = loadLE32(data.data() + 3);
  h->reports = loadLE32(data.data() + 7);
  // Byte 15 equal to 1 means data from the drive. Otherwise a nonzero length means data to the
  // drive, and zero means none.
  h->direction = data[15] == 1 ? 2 : h->length ? 1 : 0;
  // Replies left unread from an earlier command are dropped, so the next read cannot return them.
  h->out.clear();
  h->input.clear();
  // The short count is reported on an otherwise successful write; the form is still processed in
  // full.
  if (c.shortCommand) done -= 1;
  // Data to the drive has to arrive first; the last data report then starts the command.
  // Everything else runs now, so its replies are queued when write returns.
  if (h->direction == 1) {
    h->collecting = true;
  } else {
    runHid(*h);
  }
  return true;
}

void WindowsFrontEnds::runHid(HidState& h) {
  WindowsHid& c = h.config;
  // Sized by the announced length: surplus padding from the reports is cut off, and missing bytes
  // stay zero.
  std::vector<uint8_t> data(h.length, 0);
  if (h.direction == 1) std::copy_n(h.out.begin(), std::min(h.out.size(), data.size()), data.begin());
  note("HID " + hex(std::span<const uint8_t>(h.cdb.data(), 3)));
  // HID commands always go to unit 0 of the drive.
  ExchangeResult r = m_emu.exchange(c.drive, 0, h.cdb, h.direction, data, "hid");
  // A status chosen by the test replaces the real one; otherwise 0 means delivered with good
  // status and 1 covers every failure.
  uint8_t status = c.statusByte ? *c.statusByte : (r.delivered && r.status == 0 ? 0 : 1);
  size_t payload = c.inputLength - 1u;
  if (h.direction == 2) {
    // The data runs on from report to report, unless the host announced one run of reports per
    // 512-byte sector (the large reads).
    size_t contiguous = (h.length + payload - 1) / payload;
    // With 64-byte reports the payload is 63, so 1024 bytes need 17 reports in one run but 9 + 9 =
    // 18 when each sector starts a new report. An announced count other than 17 selects the sector
    // layout.
    size_t sector = h.reports != contiguous && h.length > 512 ? 512 : std::max<size_t>(h.length, 1);
    for (size_t at = 0; at < h.length; at += sector) {
      size_t end = std::min<size_t>(at + sector, h.length);
      for (size_t p = at; p < end; p += payload) {
        // Zero-filled, so byte 0 stays the report number 0 and the last report of each run is
        // padded.
        std::vector<uint8_t> report(c.inputLength, 0);
        std::copy(data.begin() + long(p), data.begin() + long(std::min(p + payload, end)), report.begin() + 1);
        h.input.push_back(std::move(report));
      }
    }
  }
  std::vector<uint8_t> statusReport(c.inputLength, 0);
  // Queued last, behind any data, with the status in byte 7. read() depends on this order to
  // recognise it.
  statusReport[7] = status;
  h.input.push_back(std::move(statusReport));
}

bool WindowsFrontEnds::read(int object, std::span<uint8_t> data, win::DWORD& done, win::DWORD& error) {
  std::lock_guard guard(m_lock);
  HidState* h = hidOf(object);
  if (!h) {
    error = win::ERROR_INVALID_HANDLE;
    return false;
  }
  WindowsHid& c = h->config;
  // Logged before the scripted failures, so failed reads count as well.
  c.readSizes.push_back(data.size());
  if (c.failedReads > 0) {
    --c.failedReads;
    error = win::ERROR_GEN_FAILURE;
    return false;
  }
  // An empty queue fails at once instead of waiting, and a buffer below one report takes nothing
  // from the queue.
  if (h->input.empty() || data.size() < c.inputLength) {
    error = win::ERROR_GEN_FAILURE;
    return false;
  }
  size_t n = 0;
  // Hands out as many whole reports as fit: 200 bytes with 65-byte reports take three, 195 bytes.
  while (!h->input.empty() && (n + 1) * c.inputLength <= data.size()) {
    bool statusReport = h->input.size() == 1;
    std::memcpy(data.data() + n * c.inputLength, h->input.front().data(), c.inputLength);
    h->input.pop_front();
    ++n;
    if (statusReport) break;
  }
  done = win::DWORD(n * c.inputLength);
  bool last = h->input.empty();
  // The count is one short if the test asks for it, with separate switches for a read that reaches
  // the status report and one that leaves reports queued. The data itself is complete.
  if ((last && c.shortStatus) || (!last && c.shortDataIn)) done -= 1;
  return true;
}

// The class is compared as exact text, braces and upper case included; an unknown class gives an
// empty list.
std::vector<std::string> WindowsFrontEnds::interfaces(const std::string& classGuid) {
  std::lock_guard guard(m_lock);
  std::vector<std::string> paths;
  if (classGuid == "{4D1E55B2-F16F-11CF-88CB-001111000030}")
    for (auto& [path, h] : m_hids) paths.push_back(path);
  if (classGuid == win::GUID_DEVINTERFACE_USB_HOST_CONTROLLER.text())
    for (size_t i = 0; i < m_controllers.size(); ++i)
      if (m_controllers[i].asInterface) paths.push_back(controllerInterface(i));
  // A storage interface appears under exactly one of these two classes, chosen by its cdrom flag.
  bool cdroms = classGuid == "{53F56308-B6BF-11D0-94F2-00A0C91EFB8B}";
  bool disks = classGuid == "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
  for (const auto& i : m_storage)
    if ((cdroms && i.cdrom) || (disks && !i.cdrom)) paths.push_back(i.path);
  return paths;
}

bool WindowsFrontEnds::hidAttributes(int object, HidAttributes& out) {
  std::lock_guard guard(m_lock);
  HidState* h = hidOf(object);
  if (!h) return false;
  out.vendorId = h->config.vendorId;
  out.productId = h->config.productId;
  return true;
}

bool WindowsFrontEnds::hidSerial(int object, std::u16string& out) {
  std::lock_guard guard(m_lock);
  HidState* h = hidOf(object);
  if (!h) return false;
  out.assign(h->config.serial.begin(), h->config.serial.end());
  return true;
}

bool WindowsFrontEnds::hidCaps(int object, HidCaps& out) {
  std::lock_guard guard(m_lock);
  HidState* h = hidOf(object);
  // capsFail makes an open device look like one whose capabilities cannot be read.
  if (!h || h->config.capsFail) return false;
  out.inputReportLength = h->config.inputLength;
  out.outputReportLength = h->config.outputLength;
  return true;
}

win::ULONG WindowsFrontEnds::hidInputBufferLimit(int object) {
  std::lock_guard guard(m_lock);
  HidState* h = hidOf(object);
  if (!h) return 0;
  return h->config.inputBufferLimit;
}

bool WindowsFrontEnds::hidIndexedString(int object, win::ULONG index, std::u16string& out) {
  std::lock_guard guard(m_lock);
  HidState* h = hidOf(object);
  if (!h) return false;
  // Every index asked for is kept, so a test can check how often the host polled.
  h->config.stringReads.push_back(index);
  if (index == 4) {
    // The fourth character is '7' once the drive is ready for a multi-sector write.
    bool ready = h->config.readinessPolls <= 0;
    // With readinessPolls 2, two reads answer PMA0 and the third answers PMA7.
    if (!ready) --h->config.readinessPolls;
    out = ready ? u"PMA7" : u"PMA0";
    return true;
  }
  out = u"RECOVER";
  return true;
}

// Does not sleep: it moves the emulated clock, so tests of long waits finish at once and can check
// the requested times.
void WindowsFrontEnds::pause(win::DWORD ms) {
  std::lock_guard guard(m_lock);
  m_pauses.push_back(ms);
  m_ticks += ms;
  note("pause " + std::to_string(ms));
}

// Returns the time added up by pause(), so a timeout loop that does not pause sees no time pass.
win::DWORD WindowsFrontEnds::ticks() {
  std::lock_guard guard(m_lock);
  return m_ticks;
}

bool WindowsFrontEnds::libraryPresent(const std::string& name) { return advapiPresent && System::libraryPresent(name); }

// Needs all three: the name is not the one the test hides, the base system knows it, and
// advapiPresent is set.
bool WindowsFrontEnds::functionPresent(const std::string& library, const std::string& function) {
  return function != missingFunction && System::functionPresent(library, function) && advapiPresent;
}

// S-1-5-32-544 is the built-in Administrators group; membership of any other group is denied.
bool WindowsFrontEnds::memberOf(const win::Sid& group) { return administrator && group.text() == "S-1-5-32-544"; }

}  // namespace mvkemu
