#include "sdk/windows/UsbDevices.h"

#include "winsys/windows.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

uint32_t VidPidFilter::Set(const uint32_t* vids, const uint32_t* pids, uint32_t count) {
  if (count > kCapacity || (count && (!vids || !pids))) return 1;
  m_entries.clear();
  for (uint32_t i = 0; i < count; ++i) m_entries.push_back({uint16_t(pids[i]), uint16_t(vids[i])});
  return 0;
}

bool VidPidFilter::IsSupportedVidPid(uint16_t vid, uint16_t pid) const {
  if (vid == 0 && pid == 0) return false;
  if (m_entries.empty()) return true;
  for (const Entry& e : m_entries)
    if (e.vid == vid && (e.pid == pid || pid == (0xE000 | (e.pid & 0x0FFF)))) return true;
  return false;
}

VidPidFilter& vidPidFilter() {
  static VidPidFilter filter;
  return filter;
}

namespace {

constexpr win::GUID kCdromInterfaces{0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr win::GUID kDiskInterfaces{0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr size_t kMaxInterfaces = 32;

struct StorageInterface {
  std::string path;
  uint16_t vid = 0, pid = 0;
  win::STORAGE_DEVICE_NUMBER number{};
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
  if (at == std::string::npos || id.size() < at + 8) return 0;
  return uint16_t(std::strtoul(id.substr(at + 4, 4).c_str(), nullptr, 16));
}

bool listInterfaces(const win::GUID& guid, std::vector<StorageInterface>& out) {
  win::HDEVINFO set =
      win::SetupDiGetClassDevsA(&guid, nullptr, nullptr, win::DIGCF_PRESENT | win::DIGCF_DEVICEINTERFACE);
  if (set == win::INVALID_HANDLE_VALUE) return false;
  for (win::DWORD i = 0; out.size() < kMaxInterfaces; ++i) {
    win::SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!win::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data)) break;
    win::DWORD required = 0;
    win::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
    if (required < sizeof(win::SP_DEVICE_INTERFACE_DETAIL_DATA_A) || required > 4096) continue;
    std::vector<char> space(required + sizeof(win::SP_DEVICE_INTERFACE_DETAIL_DATA_A), 0);
    auto* detail = reinterpret_cast<win::SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(space.data());
    detail->cbSize = sizeof *detail;
    win::SP_DEVINFO_DATA node{};
    node.cbSize = sizeof node;
    if (!win::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, win::DWORD(space.size()), &required, &node))
      continue;
    StorageInterface s;
    s.path = detail->DevicePath;
    win::DEVINST parent = 0;
    char id[512] = {};
    if (win::CM_Get_Parent(&parent, node.DevInst, 0) == win::CR_SUCCESS &&
        win::CM_Get_Device_IDA(parent, id, sizeof id, 0) == win::CR_SUCCESS) {
      s.vid = idAfter(id, "VID_");
      s.pid = idAfter(id, "PID_");
    }
    win::HANDLE h = win::CreateFileA(s.path.c_str(), 0, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                     win::OPEN_EXISTING, 0, nullptr);
    if (h != win::INVALID_HANDLE_VALUE) {
      s.numbered = storageNumber(h, s.number);
      win::CloseHandle(h);
    }
    out.push_back(std::move(s));
  }
  win::SetupDiDestroyDeviceInfoList(set);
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
  if (!listInterfaces(kCdromInterfaces, found) || !listInterfaces(kDiskInterfaces, found)) return false;

  // Each present letter's volume names the interface it is on.
  win::DWORD present = win::GetLogicalDrives();
  for (int bit = 2; bit < 26; ++bit) {
    if (!(present & (1u << bit))) continue;
    char letter = char('A' + bit);
    char path[8];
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
    for (size_t at = 0;;) {
      size_t hash = s.path.find('#', at);
      fields.push_back(s.path.substr(at, hash == std::string::npos ? std::string::npos : hash - at));
      if (hash == std::string::npos) break;
      at = hash + 1;
    }
    if (fields.size() != 4) continue;
    size_t amp = fields[2].rfind('&');
    if (amp == std::string::npos) continue;
    std::string serial = fields[2].substr(0, amp);
    if (size_t before = serial.rfind('&'); before != std::string::npos) serial = serial.substr(before + 1);
    const std::string lunText = fields[2].substr(amp + 1);
    if (lunText.empty() || lunText.find_first_not_of("0123456789") != std::string::npos) continue;
    unsigned long lun = std::strtoul(lunText.c_str(), nullptr, 10);
    if (s.vid != vid || s.pid != pid || !equalNoCase(serial, name) || !s.root || lun >= 8) continue;
    letters[lun] = s.root;
    ++*count;
  }
  return true;
}
