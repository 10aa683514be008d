/*
 * Finds USB drives by walking host controllers, hubs and ports, can switch them into HID mode, and
 * ties them to HID interface paths and drive letters. Scan runs a Walk, which reads descriptors
 * through the hub handles, applies the shared VID/PID filter and fills the list; Scan then drops
 * duplicates and, when switching, looks up each path. The filter therefore has to be set before a
 * scan. GetDriveLettersOfDevice works apart from the walk, joining storage interfaces to volumes
 * by device number, and needs the IDs the drive reports now.
 */
#include "sdk/windows/UsbDevices.h"

#include "data/byte_order.h"
#include "sdk/windows/CSCSITransporter.h"

#include "winsys/usb.h"
#include "winsys/windows.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

uint32_t VidPidFilter::Set(const uint32_t* vids, const uint32_t* pids, uint32_t count) {
  // The check comes before the clear, so a refused call leaves the old entries in force. Null
  // lists are accepted only with a count of 0, which empties the filter.
  if (count > kCapacity || (count && (!vids || !pids))) return 1;
  m_entries.clear();
  // Entry declares pid before vid, hence the order here. The caller's 32-bit IDs are cut to their
  // low 16 bits.
  for (uint32_t i = 0; i < count; ++i) m_entries.push_back({uint16_t(pids[i]), uint16_t(vids[i])});
  return 0;
}

bool VidPidFilter::IsSupportedVidPid(uint16_t vid, uint16_t pid) const {
  if (vid == 0 && pid == 0) return false;
  if (m_entries.empty()) return true;
  // The second form keeps the low 12 bits of the product and sets the top digit to E: an entry for
  // 0x1234 also accepts 0xE234, under the same vendor.
  for (const Entry& e : m_entries)
    if (e.vid == vid && (e.pid == pid || pid == (0xE000 | (e.pid & 0x0FFF)))) return true;
  return false;
}

VidPidFilter& vidPidFilter() {
  // One instance serves the whole process, so the list stored by the latest Set applies to each
  // scan after it.
  static VidPidFilter filter;
  return filter;
}

namespace {

constexpr win::GUID kCdromInterfaces{0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr win::GUID kDiskInterfaces{0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// The limit covers the CD-ROM and disk interfaces together, not each class.
constexpr size_t kMaxInterfaces = 32;

struct StorageInterface {
  std::string path;
  uint16_t vid = 0, pid = 0;
  win::STORAGE_DEVICE_NUMBER number{};
  // number holds a usable value only while this is true; an interface without it is never given a
  // letter.
  bool numbered = false;
  char root = 0;  // the letter whose volume is this interface
};

bool storageNumber(win::HANDLE h, win::STORAGE_DEVICE_NUMBER& n) {
  win::DWORD returned = 0;
  return win::DeviceIoControl(h, win::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &returned, nullptr) &&
         returned >= sizeof n;
}

// "VID_%4x" / "PID_%4x" out of a device ID.
uint16_t idAfter(const std::string& id, const char* tag) {
  size_t at = id.find(tag);
  // The tag and its digits take 8 characters together. In "USB\VID_1234&PID_5678" the tag "VID_"
  // gives 0x1234; a missing or cut-off tag gives 0.
  if (at == std::string::npos || id.size() < at + 8) return 0;
  return uint16_t(std::strtoul(id.substr(at + 4, 4).c_str(), nullptr, 16));
}

// The first present interfaces of a class: their paths and device nodes; false when the class
// cannot be listed.
struct PresentInterface {
  std::string path;
  win::DEVINST node = 0;
};
bool presentInterfaces(const win::GUID& guid, size_t limit, std::vector<PresentInterface>& out) {
  win::HDEVINFO set =
      win::SetupDiGetClassDevsA(&guid, nullptr, nullptr, win::DIGCF_PRESENT | win::DIGCF_DEVICEINTERFACE);
  if (set == win::INVALID_HANDLE_VALUE) return false;
  // Interfaces that are skipped below do not count towards the limit, so the loop ends on the
  // limit or when the enumeration has no more entries.
  for (win::DWORD i = 0; out.size() < limit; ++i) {
    win::SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!win::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data)) break;
    win::DWORD required = 0;
    // The first call has no buffer and is expected to fail; it is made only to learn the required
    // size.
    win::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
    if (required < sizeof(win::SP_DEVICE_INTERFACE_DETAIL_DATA_A) || required > 4096) continue;
    std::vector<char> space(required + sizeof(win::SP_DEVICE_INTERFACE_DETAIL_DATA_A), 0);
    auto* detail = reinterpret_cast<win::SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(space.data());
    // Windows expects the size of the fixed structure here, not that of the whole buffer, and
    // refuses the call otherwise.
    detail->cbSize = sizeof *detail;
    win::SP_DEVINFO_DATA node{};
    node.cbSize = sizeof node;
    if (win::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, win::DWORD(space.size()), &required, &node))
      out.push_back({detail->DevicePath, node.DevInst});
  }
  win::SetupDiDestroyDeviceInfoList(set);
  return true;
}

std::vector<std::string> presentPaths(const win::GUID& guid, size_t limit) {
  std::vector<PresentInterface> found;
  // The result is dropped on purpose: a class that cannot be listed looks the same to the callers
  // as one with no interfaces.
  presentInterfaces(guid, limit, found);
  std::vector<std::string> paths;
  for (PresentInterface& i : found) paths.push_back(std::move(i.path));
  return paths;
}

bool listInterfaces(const win::GUID& guid, std::vector<StorageInterface>& out) {
  std::vector<PresentInterface> found;
  // A full list is a success, not an error. The second class gets only the room the first one
  // left: 10 CD-ROM interfaces leave 22 places for disks.
  if (out.size() >= kMaxInterfaces) return true;
  if (!presentInterfaces(guid, kMaxInterfaces - out.size(), found)) return false;
  for (const PresentInterface& i : found) {
    StorageInterface s;
    s.path = i.path;
    win::DEVINST parent = 0;
    char id[512] = {};
    // The interface's own node is the storage device; the IDs are in the name of its parent, the
    // USB device. If either call fails, both IDs stay 0.
    if (win::CM_Get_Parent(&parent, i.node, 0) == win::CR_SUCCESS &&
        win::CM_Get_Device_IDA(parent, id, sizeof id, 0) == win::CR_SUCCESS) {
      s.vid = idAfter(id, "VID_");
      s.pid = idAfter(id, "PID_");
    }
    // Zero access is enough to ask for the device number and needs no read rights. An interface
    // that cannot be opened stays in the list unnumbered.
    win::HANDLE h = win::CreateFileA(s.path.c_str(), 0, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                     win::OPEN_EXISTING, 0, nullptr);
    if (h != win::INVALID_HANDLE_VALUE) {
      s.numbered = storageNumber(h, s.number);
      win::CloseHandle(h);
    }
    out.push_back(std::move(s));
  }
  return true;
}

bool equalNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

bool GetDriveLettersOfDevice(uint16_t vid, uint16_t pid, const char* name, char letters[8], uint32_t* count) {
  if (!name || !letters || !count) return false;
  std::vector<StorageInterface> found;
  // The outputs are cleared only after both classes are listed, so a false result leaves letters
  // and count untouched.
  if (!listInterfaces(kCdromInterfaces, found) || !listInterfaces(kDiskInterfaces, found)) return false;

  // Each present letter's volume names the interface it is on.
  win::DWORD present = win::GetLogicalDrives();
  // Bit 0 stands for A, so the search starts at C and leaves out A and B.
  for (int bit = 2; bit < 26; ++bit) {
    if (!(present & (1u << bit))) continue;
    char letter = char('A' + bit);
    char path[8];
    // The device form "\\.\E:" without a trailing backslash opens the volume itself, while
    // GetDriveTypeA below wants the root form "E:\".
    std::snprintf(path, sizeof path, "\\\\.\\%1c:", letter);
    win::HANDLE h = win::CreateFileA(path, 0, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr, win::OPEN_EXISTING,
                                     0, nullptr);
    if (h == win::INVALID_HANDLE_VALUE) continue;
    win::STORAGE_DEVICE_NUMBER n{};
    bool numbered = storageNumber(h, n);
    win::CloseHandle(h);
    if (!numbered) continue;
    char root[] = "C:\\";
    root[0] = letter;
    // A disk interface stands for the whole disk, which is partition 0, while a volume on it
    // reports its own partition, such as 1. Zeroing the number lets a removable volume match its
    // disk; a volume of another type keeps its partition number.
    if (win::GetDriveTypeA(root) == win::DRIVE_REMOVABLE) n.PartitionNumber = 0;
    for (StorageInterface& s : found)
      if (s.numbered && s.number.DeviceType == n.DeviceType && s.number.DeviceNumber == n.DeviceNumber &&
          s.number.PartitionNumber == n.PartitionNumber)
        s.root = letter;
  }

  std::memset(letters, 0, 8);
  *count = 0;
  for (const StorageInterface& s : found) {
    // "\\?\usbstor#disk&ven_...#<serial>&<lun>#{class}": exactly four fields.
    std::vector<std::string> fields;
    // Splits the path at each '#'; the last field runs to the end of the string.
    for (size_t at = 0;;) {
      size_t hash = s.path.find('#', at);
      fields.push_back(s.path.substr(at, hash == std::string::npos ? std::string::npos : hash - at));
      if (hash == std::string::npos) break;
      at = hash + 1;
    }
    if (fields.size() != 4) continue;
    // The third field ends in "&" and the LUN, and the serial may follow a prefix of its own.
    // "7&ABC123&0" is cut at the last '&' into "7&ABC123" and LUN 0, and the second cut leaves
    // "ABC123".
    size_t amp = fields[2].rfind('&');
    if (amp == std::string::npos) continue;
    std::string serial = fields[2].substr(0, amp);
    if (size_t before = serial.rfind('&'); before != std::string::npos) serial = serial.substr(before + 1);
    const std::string lunText = fields[2].substr(amp + 1);
    // strtoul would read "1x" as 1, so a LUN that is not made of digits alone is skipped first.
    if (lunText.empty() || lunText.find_first_not_of("0123456789") != std::string::npos) continue;
    unsigned long lun = std::strtoul(lunText.c_str(), nullptr, 10);
    // The bound on lun protects the 8-byte array indexed next. An interface without a letter is
    // left out of the count too.
    if (s.vid != vid || s.pid != pid || !equalNoCase(serial, name) || !s.root || lun >= 8) continue;
    letters[lun] = s.root;
    ++*count;
  }
  return true;
}

namespace {

constexpr win::DWORD kShareWrite = win::FILE_SHARE_WRITE;
constexpr int kHubDepth = 7;  // a root hub and the tiers of hubs USB allows below it
constexpr size_t kMaxName = 1024;
constexpr int kHidAttempts = 20;
constexpr int kHidInterfaces = 20;

win::HANDLE openForWrite(const std::string& path) {
  return win::CreateFileA(path.c_str(), win::GENERIC_WRITE, kShareWrite, nullptr, win::OPEN_EXISTING, 0, nullptr);
}

// UTF-16 into the ANSI code page.
std::string narrow(const win::WCHAR* wide, size_t length) {
  // Allows two bytes for each UTF-16 unit and one spare; the string is then cut to the length the
  // conversion reports, or to empty if it fails.
  std::string out(length * 2 + 1, '\0');
  int n = win::WideCharToMultiByte(0, 0, wide, int(length), out.data(), int(out.size()), nullptr, nullptr);
  out.resize(n > 0 ? size_t(n) : 0);
  // The records carry their terminator within the stated length, and the name has to end before
  // it.
  if (size_t end = out.find('\0'); end != std::string::npos) out.resize(end);
  return out;
}

// A name record of a control call: the record first with room for its length only, then with the
// size it asked for. prefix bytes (the port) come before the length.
bool nameOf(win::HANDLE h, win::DWORD code, uint32_t port, size_t prefix, std::string& name) {
  // Room for the prefix, the 4-byte length and one wide character: 6 bytes without a port and 10
  // with one.
  std::vector<unsigned char> record(prefix + 4 + 2, 0);
  std::memcpy(record.data(), &port, prefix);
  win::DWORD returned = 0;
  if (!win::DeviceIoControl(h, code, record.data(), win::DWORD(record.size()), record.data(), win::DWORD(record.size()),
                            &returned, nullptr))
    return false;
  uint32_t actual = 0;
  std::memcpy(&actual, record.data() + prefix, 4);
  // The length counts the whole record, header included. One that leaves no name, or exceeds 1024
  // bytes, is refused before it sizes a buffer.
  if (actual <= prefix + 4 || actual > kMaxName) return false;
  record.assign(actual, 0);
  // The buffer is both input and output, so the port has to be put back after the record is
  // cleared for the second call.
  std::memcpy(record.data(), &port, prefix);
  if (!win::DeviceIoControl(h, code, record.data(), actual, record.data(), actual, &returned, nullptr)) return false;
  // With a port prefix, a record of 30 bytes holds 30 - 4 - 4 = 22 bytes of name, or 11
  // characters.
  std::vector<win::WCHAR> wide((actual - prefix - 4) / 2);
  std::memcpy(wide.data(), record.data() + prefix + 4, wide.size() * 2);
  name = narrow(wide.data(), wide.size());
  return !name.empty();
}

// A descriptor of the device on a hub port; the bytes that came back (0 on failure).
size_t descriptorOf(win::HANDLE hub, uint32_t port, uint8_t type, uint8_t index, uint16_t language, uint16_t length,
                    std::vector<unsigned char>& out) {
  // The request header and the returned descriptor share one buffer, and the descriptor starts at
  // this offset.
  constexpr size_t kHead = offsetof(win::USB_DESCRIPTOR_REQUEST, Data);
  std::vector<unsigned char> request(kHead + length, 0);
  auto* r = reinterpret_cast<win::USB_DESCRIPTOR_REQUEST*>(request.data());
  r->ConnectionIndex = port;
  // A standard request to the device, with data coming back to the host.
  r->SetupPacket.bmRequest = 0x80;
  r->SetupPacket.bRequest = 6;  // GET_DESCRIPTOR
  // The type goes in the high byte and the index in the low one: string type 3 with index 5 gives
  // 0x0305.
  r->SetupPacket.wValue = uint16_t(type << 8 | index);
  r->SetupPacket.wIndex = language;
  r->SetupPacket.wLength = length;
  win::DWORD returned = 0;
  if (!win::DeviceIoControl(hub, win::IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, request.data(),
                            win::DWORD(request.size()), request.data(), win::DWORD(request.size()), &returned,
                            nullptr) ||
      returned <= kHead || returned > request.size())
    return 0;
  // Only the bytes that arrived are copied, which may be fewer than were requested, so callers
  // compare the returned size before they index into out.
  out.assign(request.begin() + kHead, request.begin() + returned);
  return out.size();
}

// A string descriptor as one byte per character.
bool stringOf(win::HANDLE hub, uint32_t port, uint8_t index, uint16_t language, std::string& text) {
  std::vector<unsigned char> d;
  if (descriptorOf(hub, port, win::USB_STRING_DESCRIPTOR_TYPE, index, language, 255, d) < 2 ||
      d[1] != win::USB_STRING_DESCRIPTOR_TYPE)
    return false;
  // The first byte is the descriptor's own length. The smaller of it and the received size bounds
  // the loop, so neither a long claim nor a short reply is read past its end.
  size_t end = std::min<size_t>(d[0], d.size());
  text.clear();
  // Keeps the low byte of each UTF-16 unit; the high byte is dropped.
  for (size_t i = 2; i + 1 < end; i += 2) text.push_back(char(d[i]));
  return true;
}

// Whether any string index is set in the device, configuration or interface descriptors.
bool hasStringIndexes(const win::USB_DEVICE_DESCRIPTOR& device, const std::vector<unsigned char>& configuration) {
  if (device.iManufacturer || device.iProduct || device.iSerialNumber) return true;
  // Steps from one descriptor to the next by its length byte. A length under 2 ends the walk,
  // since a zero would never advance.
  for (size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
    uint8_t length = configuration[at], type = configuration[at + 1];
    if (at + length > configuration.size()) break;
    // Byte 6 of a configuration descriptor and byte 8 of an interface descriptor are their string
    // indexes; the length tests make sure those bytes belong to the descriptor.
    if (type == win::USB_CONFIGURATION_DESCRIPTOR_TYPE && length >= 7 && configuration[at + 6]) return true;
    if (type == win::USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9 && configuration[at + 8]) return true;
  }
  return false;
}

uint16_t hexId(const std::string& text, size_t at) {
  if (text.size() < at + 4) return 0;
  std::string digits = text.substr(at, 4);
  // strtoul also accepts spaces, signs and a "0x" prefix, so the four characters are checked
  // first. Text that is too short or not hexadecimal gives 0.
  if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return 0;
  return uint16_t(std::strtoul(digits.c_str(), nullptr, 16));
}

// One pass over the tree: controller leads to the root hub, hub calls itself for nested hubs, and
// device appends what qualifies to the list it refers to. A node that cannot be opened or queried
// is skipped without an error.
struct Walk {
  UsbDeviceList& list;
  bool switching;
  CWaitThread wait;

  void controller(const std::string& path) {
    win::HANDLE h = openForWrite(path);
    if (h == win::INVALID_HANDLE_VALUE) return;
    std::string driverKey, rootHub;
    // Both names must be readable for the walk to go on, though only the root hub's name is used.
    bool named = nameOf(h, win::IOCTL_GET_HCD_DRIVERKEY_NAME, 0, 0, driverKey) &&
                 nameOf(h, win::IOCTL_USB_GET_ROOT_HUB_NAME, 0, 0, rootHub);
    win::CloseHandle(h);
    if (named) hub(rootHub, 0);
  }

  void hub(const std::string& name, int depth) {
    // Bounds the recursion: the root hub is depth 0 and the last hub opened is depth 6.
    if (depth >= kHubDepth) return;
    win::HANDLE h = openForWrite("\\\\.\\" + name);
    if (h == win::INVALID_HANDLE_VALUE) return;
    win::USB_NODE_INFORMATION node{};
    win::DWORD returned = 0;
    if (win::DeviceIoControl(h, win::IOCTL_USB_GET_NODE_INFORMATION, &node, sizeof node, &node, sizeof node, &returned,
                             nullptr)) {
      // USB numbers hub ports from 1. A port that does not answer is skipped and the rest are
      // still visited.
      for (uint32_t port = 1; port <= node.HubDescriptor.bNumberOfPorts; ++port) {
        win::USB_NODE_CONNECTION_INFORMATION info{};
        info.ConnectionIndex = port;
        if (!win::DeviceIoControl(h, win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, &info, sizeof info, &info,
                                  sizeof info, &returned, nullptr))
          continue;
        if (info.DeviceIsHub) {
          std::string child;
          // The 4-byte prefix carries the port number. The parent's handle stays open while the
          // child hub is walked, as its later ports still need it.
          if (nameOf(h, win::IOCTL_USB_GET_NODE_CONNECTION_NAME, port, 4, child)) hub(child, depth + 1);
        } else if (info.ConnectionStatus == win::DeviceConnected) {
          device(h, port, info);
        }
      }
    }
    win::CloseHandle(h);
  }

  void device(win::HANDLE hub, uint32_t port, const win::USB_NODE_CONNECTION_INFORMATION& info) {
    // With the list full, further drives are neither recorded nor switched.
    if (list.count >= UsbDeviceList::kCapacity) return;
    std::vector<unsigned char> d;
    // String descriptor 0 lists the supported languages, the first of them at bytes 2 and 3. That
    // language is used for the other strings.
    if (descriptorOf(hub, port, win::USB_STRING_DESCRIPTOR_TYPE, 0, 0, 255, d) < 4) return;
    uint16_t language = loadLE16(&d[2]);
    std::vector<unsigned char> configuration;
    // The first 9 bytes of the configuration hold its total length at bytes 2 and 3; a second
    // request then fetches the whole set with its interfaces.
    if (descriptorOf(hub, port, win::USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9, d) < 4) return;
    uint16_t total = loadLE16(&d[2]);
    if (total < 9 || descriptorOf(hub, port, win::USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, total, configuration) == 0)
      return;
    const win::USB_DEVICE_DESCRIPTOR& dd = info.DeviceDescriptor;
    // At least two open pipes are needed here because PipeList[1] is read further down.
    if (!hasStringIndexes(dd, configuration) || info.NumberOfOpenPipes < 2) return;
    if (!vidPidFilter().IsSupportedVidPid(dd.idVendor, dd.idProduct)) return;

    UsbDevice found;
    found.vid = dd.idVendor;
    found.pid = dd.idProduct;
    found.wideEndpoint = info.PipeList[1].EndpointDescriptor.wMaxPacketSize == 64 ? 1 : 0;
    std::string mode;
    // String 4 decides the rest: a device whose text starts with neither "U3" nor "32" is not
    // listed.
    if (!stringOf(hub, port, 4, language, mode)) return;
    if (mode.compare(0, 2, "U3") == 0) {
      found.kind = 1;
      // Characters 21-24 and 25-28 (counted from 1): the mass-storage vendor and product IDs.
      found.normalVid = hexId(mode, 20);
      found.normalPid = hexId(mode, 24);
      // A "U3" drive reports another product ID once switched, so a difference from its
      // mass-storage ID tells its mode.
      found.switched = found.pid != found.normalPid ? 1 : 0;
    } else if (mode.compare(0, 2, "32") == 0) {
      found.kind = 2;
      found.normalVid = found.vid;
      found.normalPid = found.pid;
      // Here the mode is a bit of the fifth character: '2' is 0x32 and has bit 0x02 set, while '1'
      // is 0x31 and does not.
      found.switched = mode.size() > 4 && (static_cast<unsigned char>(mode[4]) & 0x02) ? 1 : 0;
    } else {
      return;
    }
    std::string serial;
    if (!stringOf(hub, port, 3, language, serial)) return;
    // The name starts zeroed and takes at most 127 characters, so it stays terminated.
    std::memcpy(found.name, serial.data(), std::min(serial.size(), sizeof found.name - 1));

    // A drive that has to be switched and fails is left out of the list. Without switching it is
    // listed in the mode it was found in.
    if (switching && !found.switched && !switchToHid(hub, port, language, found)) return;
    list.devices[list.count++] = found;
  }

  // The six short string requests, the pauses, then the device descriptor until it answers: true
  // when the device came back with its own vendor ID.
  bool switchToHid(win::HANDLE hub, uint32_t port, uint16_t language, UsbDevice& found) {
    std::vector<unsigned char> d;
    // The replies are not looked at, but the first request that fails ends the attempt.
    for (uint8_t index : {5, 5, 6, 6, 5, 5})
      if (descriptorOf(hub, port, win::USB_STRING_DESCRIPTOR_TYPE, index, language, 16, d) == 0) return false;
    wait.pause(1000);
    wait.pause(4000);
    // After the 5 seconds above, nine pauses of 3 seconds can follow, so one drive may hold up the
    // scan for 32 seconds plus the time of the requests.
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (attempt) wait.pause(3000);
      if (descriptorOf(hub, port, win::USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, sizeof(win::USB_DEVICE_DESCRIPTOR), d) <
          sizeof(win::USB_DEVICE_DESCRIPTOR))
        continue;
      win::USB_DEVICE_DESCRIPTOR dd{};
      std::memcpy(&dd, d.data(), sizeof dd);
      // The IDs are replaced by those the drive reports now, which FindHidInterfacePath compares
      // later. The first full descriptor settles the result, whether or not the vendor matches.
      found.vid = dd.idVendor;
      found.pid = dd.idProduct;
      return found.vid == found.normalVid;
    }
    return false;
  }
};

// The switched flag is left out: a pass with switching that meets a drive again on its second
// sighting of the controller finds it already switched.
bool sameDevice(const UsbDevice& a, const UsbDevice& b) {
  return a.vid == b.vid && a.pid == b.pid && a.normalVid == b.normalVid && a.normalPid == b.normalPid &&
         a.kind == b.kind && a.wideEndpoint == b.wideEndpoint && std::strncmp(a.name, b.name, sizeof a.name) == 0;
}

}  // namespace

uint32_t UsbDeviceList::Scan(bool switching) {
  // Each scan starts from an empty list, so paths and IDs from an earlier one do not survive.
  count = 0;
  for (UsbDevice& d : devices) d = UsbDevice{};
  Walk walk{*this, switching, {}};
  for (int n = 0; n < 16; ++n) walk.controller("\\\\.\\HCD" + std::to_string(n));
  for (const std::string& path : presentPaths(win::GUID_DEVINTERFACE_USB_HOST_CONTROLLER, kCapacity * 4))
    walk.controller(path);

  // A controller seen by number and by interface gives its devices twice.
  int kept = 0;
  // Compacts in place, keeping the first of equal entries: A, B, A, B becomes A, B. kept never
  // passes i, so no entry is overwritten before it is compared.
  for (int i = 0; i < count; ++i) {
    bool seen = false;
    for (int k = 0; k < kept && !seen; ++k) seen = sameDevice(devices[k], devices[i]);
    if (!seen) devices[kept++] = devices[i];
  }
  count = kept;

  if (switching)
    for (int i = 0; i < count; ++i)
      if (uint32_t status = FindHidInterfacePath(devices[i])) return status;
  return 0;
}

uint32_t UsbDeviceList::Enumerate() {
  if (Scan(false) != 0) return 2;
  // The first pass changes no drive's mode, so an empty result ends here before any switching or
  // waiting.
  if (count == 0) return 3;
  if (Scan(true) != 0 || count == 0) return 3;
  return 0;
}

uint32_t UsbDeviceList::FindHidInterfacePath(UsbDevice& device) {
  win::GUID hid{};
  win::HidD_GetHidGuid(&hid);
  CWaitThread wait;
  // Clearing the path first leaves it empty when no interface matches, and gives the copy below
  // its terminator.
  std::memset(device.path, 0, sizeof device.path);
  for (int attempt = 0; attempt < kHidAttempts; ++attempt) {
    // There is no pause before the first attempt, so an interface that is already present is found
    // at once.
    if (attempt) wait.pause(1000);
    bool matched = false;
    // The interfaces are listed anew on each attempt, because a drive that was just switched may
    // appear only after a while.
    for (const std::string& path : presentPaths(hid, kHidInterfaces)) {
      if (matched) break;
      // Zero access allows attributes and strings to be queried even on HID devices the system
      // holds for itself.
      win::HANDLE h = win::CreateFileA(path.c_str(), 0, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                       win::OPEN_EXISTING, 0, nullptr);
      if (h == win::INVALID_HANDLE_VALUE) continue;
      win::HIDD_ATTRIBUTES attributes{};
      attributes.Size = sizeof attributes;
      unsigned char wide[128] = {};
      // The IDs are compared before the serial is requested, and the size passed leaves the last
      // two bytes of the buffer zero as a terminator.
      if (win::HidD_GetAttributes(h, &attributes) && attributes.VendorID == device.vid &&
          attributes.ProductID == device.pid && win::HidD_GetSerialNumberString(h, wide, sizeof wide - 2)) {
        std::string serial;
        for (size_t k = 0; k + 1 < sizeof wide && wide[k]; k += 2) serial.push_back(char(wide[k]));
        // The whole serial: a drive whose serial only begins like another's is not that drive.
        if (device.name[0] && serial == device.name) {
          std::strncpy(device.path, path.c_str(), sizeof device.path - 1);
          matched = true;
        }
      }
      win::CloseHandle(h);
    }
    if (matched) return device.path[0] ? 0 : 3;
  }
  return 2;
}
