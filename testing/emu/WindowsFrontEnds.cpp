#include "testing/emu/WindowsFrontEnds.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace mvkemu {
namespace {

constexpr size_t kSptdSize = 80;
constexpr size_t kSenseOffset = 48;
constexpr size_t kSenseSize = 24;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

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
  if (access & win::MAXIMUM_ALLOWED) return 4;
  if (access & win::GENERIC_ALL) return 3;
  if (access & win::GENERIC_EXECUTE) return 2;
  return 1;
}

std::string letterName(char letter) { return std::string(1, letter) + ":"; }

}  // namespace

WindowsFrontEnds::WindowsFrontEnds(Emulator& emu) : m_emu(emu), m_previous(win::setSystem(this)) {}

WindowsFrontEnds::~WindowsFrontEnds() { win::setSystem(m_previous); }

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
  return m_volumes.at(char(std::toupper(static_cast<unsigned char>(letter))));
}

std::vector<std::string> WindowsFrontEnds::calls() const {
  std::lock_guard guard(m_lock);
  return m_calls;
}

void WindowsFrontEnds::clearCalls() {
  std::lock_guard guard(m_lock);
  m_calls.clear();
  m_pauses.clear();
}

std::vector<win::DWORD> WindowsFrontEnds::pauses() const {
  std::lock_guard guard(m_lock);
  return m_pauses;
}

void WindowsFrontEnds::note(std::string line) { m_calls.push_back(std::move(line)); }

win::DWORD WindowsFrontEnds::logicalDrives() {
  std::lock_guard guard(m_lock);
  win::DWORD mask = 1u << 2;  // the system drive C:
  for (auto& [letter, v] : m_volumes) mask |= 1u << (letter - 'A');
  return mask;
}

unsigned WindowsFrontEnds::driveType(char letter) {
  std::lock_guard guard(m_lock);
  auto it = m_volumes.find(letter);
  if (it != m_volumes.end()) return it->second.type;
  return letter == 'C' ? win::DRIVE_FIXED : win::DRIVE_NO_ROOT_DIR;
}

int WindowsFrontEnds::open(const std::string& path, win::DWORD access, win::DWORD /*flags*/, win::DWORD& error) {
  std::lock_guard guard(m_lock);
  // "\\.\X:"
  if (path.size() == 6 && path.compare(0, 4, "\\\\.\\") == 0 && path[5] == ':') {
    char letter = char(std::toupper(static_cast<unsigned char>(path[4])));
    auto it = m_volumes.find(letter);
    if (it == m_volumes.end()) {
      error = win::ERROR_FILE_NOT_FOUND;
      return -1;
    }
    int mode = accessModeOf(access);
    if (it->second.accessMode == 0 || mode < it->second.accessMode) {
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
  auto it = m_open.find(object);
  if (it == m_open.end()) return;
  note("close " + letterName(it->second));
  m_open.erase(it);
}

bool WindowsFrontEnds::ioControl(int object, win::DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out,
                                 win::DWORD& returned, win::DWORD& error) {
  std::lock_guard guard(m_lock);
  auto it = m_open.find(object);
  if (it == m_open.end()) {
    error = win::ERROR_INVALID_HANDLE;
    return false;
  }
  char letter = it->second;
  WindowsVolume& v = m_volumes[letter];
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
  std::array<uint8_t, 12> cdb{};
  std::memcpy(cdb.data(), in.data() + 28, cdb.size());
  note("SPTD " + letterName(letter) + " " + hex(std::span<const uint8_t>(cdb.data(), 3)));
  if (passThroughError) {
    if (win::DWORD e = passThroughError(cdb)) {
      error = e;
      return false;
    }
  }
  uint8_t dataIn = in[8];
  uint32_t length = le32(in.data() + 12);
  auto* buffer = static_cast<uint8_t*>(win::UlongToPtr(le32(in.data() + 20)));
  if (length && !buffer) {
    error = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  int direction = dataIn == 1 ? 2 : dataIn == 0 ? 1 : 0;
  std::vector<uint8_t> block(in.data() + 28, in.data() + 28 + in[6]);
  std::vector<uint8_t> saved(in.begin(), in.end());
  ExchangeResult r =
      m_emu.exchange(v.drive, v.lun, block, direction, std::span<uint8_t>(buffer, buffer ? length : 0), "sptd");
  if (!r.delivered) {
    error = win::ERROR_GEN_FAILURE;
    return false;
  }
  std::memcpy(out.data(), saved.data(), kSptdSize);
  out[2] = r.status;
  putLe32(out.data() + 12, direction == 0 ? 0 : uint32_t(std::min<size_t>(r.transferred, length)));
  std::memset(out.data() + kSenseOffset, 0, kSenseSize);
  if (r.sense) {
    auto sense = r.sense->bytes();
    std::memcpy(out.data() + kSenseOffset, sense.data(), std::min(sense.size(), kSenseSize));
  }
  returned = kSptdSize;
  return true;
}

void WindowsFrontEnds::pause(win::DWORD ms) {
  std::lock_guard guard(m_lock);
  m_pauses.push_back(ms);
  m_ticks += ms;
  note("pause " + std::to_string(ms));
}

win::DWORD WindowsFrontEnds::ticks() {
  std::lock_guard guard(m_lock);
  return m_ticks;
}

bool WindowsFrontEnds::libraryPresent(const std::string& name) { return advapiPresent && System::libraryPresent(name); }

bool WindowsFrontEnds::functionPresent(const std::string& library, const std::string& function) {
  return function != missingFunction && System::functionPresent(library, function) && advapiPresent;
}

bool WindowsFrontEnds::memberOf(const win::Sid& group) { return administrator && group.text() == "S-1-5-32-544"; }

}  // namespace mvkemu
