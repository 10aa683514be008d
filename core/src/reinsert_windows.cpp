// The re-insert command of the Windows build: one SCSI pass-through request on the public volume's
// drive letter.
#include "session.h"
#include "winsys/windows.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace {

constexpr size_t kBlockSize = 80;      // the direct pass-through block of a 32-bit process
constexpr unsigned char kDataOut = 0;  // host to device
constexpr uint32_t kTimeoutSeconds = 10;
constexpr uint32_t kSenseOffset = 48;
// The device's parameters of the re-insert, three 32-bit little-endian values: 50, 2000, 1.
constexpr unsigned char kReinsertParameters[12] = {0x32, 0, 0, 0, 0xD0, 0x07, 0, 0, 1, 0, 0, 0};

void putLe32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

bool deviceSendReinsertCommand(const wchar_t *letter) {
  if (!letter || !std::iswalpha(static_cast<wint_t>(letter[0]))) return false;
  char path[8];
  std::snprintf(path, sizeof path, "\\\\.\\%c:", static_cast<char>(letter[0]));
  win::HANDLE volume =
      win::CreateFileA(path, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                       nullptr, win::OPEN_EXISTING, 0, nullptr);
  if (volume == win::INVALID_HANDLE_VALUE) return false;
  unsigned char parameters[sizeof kReinsertParameters];
  std::memcpy(parameters, kReinsertParameters, sizeof parameters);
  unsigned char block[kBlockSize] = {};
  block[0] = 44;  // structure length
  block[4] = 1;   // target id
  block[6] = 12;  // command length
  block[7] = 24;  // sense length
  block[8] = kDataOut;
  putLe32(block + 12, sizeof parameters);
  putLe32(block + 16, kTimeoutSeconds);
  putLe32(block + 20, win::PtrToUlong(parameters));
  putLe32(block + 24, kSenseOffset);
  const unsigned char cdb[12] = {0xFF, 0x01, 0x01};
  std::memcpy(block + 28, cdb, sizeof cdb);
  win::DWORD returned = 0;
  bool delivered = win::DeviceIoControl(volume, win::IOCTL_SCSI_PASS_THROUGH_DIRECT, block, kBlockSize, block,
                                        kBlockSize, &returned, nullptr) != 0;
  win::CloseHandle(volume);
  return delivered;
}

bool deviceReinsertPublicVolume(DeviceSession *session) {
  wchar_t path[DEVICE_INFO_PATH_SIZE];
  uint32_t length = DEVICE_INFO_PATH_SIZE - 1;
  if (deviceGetPublicPath(session, path, &length) != DE_OK || path[0] == L'\0') return false;
  return deviceSendReinsertCommand(path);
}
