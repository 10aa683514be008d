#include "sdk/windows/CSCSITransporter.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr win::DWORD kShare = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE;
constexpr size_t kTurSenseCopy = 18;
constexpr size_t kSenseOffset = 48;
constexpr unsigned char kSenseLength = 24;

void putLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

win::DWORD returnAtOnce(void*) { return 0; }

// Result of a completed control call: minus the SCSI status (0 for GOOD).
uint32_t scsiResult(const unsigned char* block80) { return uint32_t(-int32_t(block80[2])); }

// Runs a volume's FSCTL up to attempts times, pausing after each failure.
bool retried(win::HANDLE volume, bool (*call)(win::HANDLE), int attempts) {
  CWaitThread wait;
  for (int i = 0; i < attempts; ++i) {
    if (call(volume)) return true;
    wait.pause(1000);
  }
  return false;
}

bool fsctl(win::HANDLE volume, win::DWORD code) {
  win::DWORD returned = 0;
  return win::DeviceIoControl(volume, code, nullptr, 0, nullptr, 0, &returned, nullptr) != 0;
}

}  // namespace

CWaitThread::CWaitThread()
    : m_thread(win::CreateThread(nullptr, 0, &returnAtOnce, nullptr, win::CREATE_SUSPENDED, nullptr)) {}

CWaitThread::~CWaitThread() {
  if (!m_thread) return;
  win::ResumeThread(m_thread);
  win::CloseHandle(m_thread);
}

void CWaitThread::pause(win::DWORD ms) {
  if (m_thread) win::WaitForSingleObject(m_thread, ms);
}

CSCSITransporter::~CSCSITransporter() = default;

uint32_t CSCSITransporter::SendSCSICmd(const unsigned char* cdb, unsigned char direction, unsigned char* buffer,
                                       uint32_t length, uint32_t timeout) {
  if (!cdb) return MVK_WIN_BAD_ARGUMENT;
  unsigned char block[12];
  std::memcpy(block, cdb, sizeof block);
  switch (m_target.type) {
    case mvk::kTargetLetter: return Win_CustomCmd(m_target.letter, block, direction, buffer, length, timeout);
    case mvk::kTargetVolume: return Win_CustomCmd_Handle(m_target.volume, block, direction, buffer, length, timeout);
    default: return MVK_WIN_BAD_ARGUMENT;  // device indexes have no Windows transport
  }
}

bool CSCSITransporter::BuildPassThroughDirect(unsigned char* block80, const unsigned char* cdb, unsigned char cdbLength,
                                              unsigned char direction, unsigned char* buffer, uint32_t length,
                                              uint32_t timeout) {
  if (!block80 || !cdb || cdbLength == 0 || cdbLength > 16) return false;
  std::memset(block80, 0, kPassThroughSize);
  block80[0] = 44;  // Length
  block80[4] = 1;   // TargetId
  block80[6] = cdbLength;
  block80[7] = kSenseLength;
  block80[8] = direction;
  putLe32(block80 + 12, length);
  putLe32(block80 + 16, timeout);
  putLe32(block80 + 20, win::PtrToUlong(buffer));
  putLe32(block80 + 24, kSenseOffset);
  std::memcpy(block80 + 28, cdb, cdbLength);
  return true;
}

win::HANDLE CSCSITransporter::OpenVolume(char letter) {
  char path[8];
  std::snprintf(path, sizeof path, "\\\\.\\%1c:", letter);
  constexpr win::DWORD rw = win::GENERIC_READ | win::GENERIC_WRITE;
  const struct {
    win::DWORD access, flags;
  } modes[4] = {
      {rw, win::FILE_ATTRIBUTE_NORMAL},
      {rw | win::GENERIC_EXECUTE, win::FILE_FLAG_NO_BUFFERING},
      {rw | win::GENERIC_EXECUTE | win::GENERIC_ALL, win::FILE_FLAG_NO_BUFFERING},
      {rw | win::GENERIC_EXECUTE | win::GENERIC_ALL | win::MAXIMUM_ALLOWED, win::FILE_FLAG_NO_BUFFERING},
  };
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& m : modes) {
      win::HANDLE h = win::CreateFileA(path, m.access, kShare, nullptr, win::OPEN_EXISTING, m.flags, nullptr);
      if (h != win::INVALID_HANDLE_VALUE) return h;
    }
  return win::INVALID_HANDLE_VALUE;
}

void CSCSITransporter::CloseVolume(win::HANDLE volume) {
  if (volume && volume != win::INVALID_HANDLE_VALUE) win::CloseHandle(volume);
}

uint32_t CSCSITransporter::Win_CustomCmd(char letter, const unsigned char* cdb, unsigned char direction,
                                         unsigned char* buffer, uint32_t length, uint32_t timeout) {
  if (!cdb || (length != 0 && !buffer)) return MVK_WIN_BAD_ARGUMENT;
  win::HANDLE volume = OpenVolume(letter);
  if (volume == win::INVALID_HANDLE_VALUE) return MVK_WIN_NO_VOLUME;
  unsigned char block[kPassThroughSize];
  if (!BuildPassThroughDirect(block, cdb, 12, direction, buffer, length, timeout)) {
    CloseVolume(volume);
    return MVK_WIN_NO_BLOCK;
  }
  if (direction > MVK_DIR_NONE) {
    CloseVolume(volume);
    return MVK_WIN_BAD_DIRECTION;
  }
  win::DWORD returned = 0;
  bool ok = win::DeviceIoControl(volume, win::IOCTL_SCSI_PASS_THROUGH_DIRECT, block, sizeof block, block, sizeof block,
                                 &returned, nullptr) != 0;
  win::DWORD error = win::GetLastError();
  CloseVolume(volume);
  if (ok && cdb[0] == 0x12 && buffer) {
    uint32_t moved = le32(block + 12);
    if (moved < length) std::memset(buffer + moved, 0, length - moved);
  }
  if (cdb[0] == 0 && cdb[1] == 0 && buffer) std::memcpy(buffer, block + kSenseOffset, kTurSenseCopy);
  return ok ? scsiResult(block) : error;
}

uint32_t CSCSITransporter::Win_CustomCmd_Handle(win::HANDLE volume, const unsigned char* cdb, unsigned char direction,
                                                unsigned char* buffer, uint32_t length, uint32_t timeout) {
  if (!cdb || (length != 0 && !buffer)) return MVK_WIN_BAD_ARGUMENT;
  if (!volume || volume == win::INVALID_HANDLE_VALUE) return MVK_WIN_NO_VOLUME;
  unsigned char block[kPassThroughSize];
  if (!BuildPassThroughDirect(block, cdb, 12, direction, buffer, length, timeout)) return MVK_WIN_NO_BLOCK;
  if (direction > MVK_DIR_NONE) return MVK_WIN_BAD_DIRECTION;
  win::DWORD returned = 0;
  bool ok = win::DeviceIoControl(volume, win::IOCTL_SCSI_PASS_THROUGH_DIRECT, block, sizeof block, block, sizeof block,
                                 &returned, nullptr) != 0;
  win::DWORD error = win::GetLastError();
  if (cdb[0] == 0 && cdb[1] == 0 && buffer) std::memcpy(buffer, block + kSenseOffset, kTurSenseCopy);
  return ok ? scsiResult(block) : error;
}

win::HANDLE OpenVolumeHandle(char letter) {
  CSCSITransporter t;
  return t.OpenVolume(letter);
}

void CloseVolumeHandle(win::HANDLE volume) {
  CSCSITransporter t;
  t.CloseVolume(volume);
}

bool LockVolume(win::HANDLE volume) { return fsctl(volume, win::FSCTL_LOCK_VOLUME); }
bool UnlockVolume(win::HANDLE volume) { return fsctl(volume, win::FSCTL_UNLOCK_VOLUME); }
bool DismountVolume(win::HANDLE volume) { return fsctl(volume, win::FSCTL_DISMOUNT_VOLUME); }

uint32_t LockDismountVolume_for_DriveLetter(char letter, win::HANDLE* volume) {
  if (!volume) return MVK_VOL_OPEN;
  *volume = win::INVALID_HANDLE_VALUE;
  win::HANDLE h = OpenVolumeHandle(letter);
  if (h == win::INVALID_HANDLE_VALUE) return MVK_VOL_OPEN;
  if (!retried(h, &LockVolume, 6)) {
    CloseVolumeHandle(h);
    return MVK_VOL_LOCK;
  }
  if (!retried(h, &DismountVolume, 4)) {
    CloseVolumeHandle(h);
    return MVK_VOL_DISMOUNT;
  }
  *volume = h;
  return 0;
}

uint32_t UnlockVolume_for_Handle(win::HANDLE volume) { return retried(volume, &UnlockVolume, 6) ? 0 : MVK_VOL_UNLOCK; }
