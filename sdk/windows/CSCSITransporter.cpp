/*
 * Sends a 12-byte command to a drive by the route its target selects: a SCSI pass-through block on
 * a volume, or an exchange of HID reports. SendSCSICmd picks the route; a HID exchange takes the
 * device's mutex, opens the device, writes a command report, moves the data and reads a status
 * report. Helpers that end an exchange early have already closed the device and released the
 * mutex, so their callers just return the result, while a restart closes the device but keeps the
 * mutex. The free functions open, lock, dismount and unlock volumes, repeating the control calls
 * that fail.
 */
#include "sdk/windows/CSCSITransporter.h"

#include "data/byte_order.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr win::DWORD kShare = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE;
constexpr size_t kTurSenseCopy = 18;
constexpr size_t kSenseOffset = 48;
constexpr unsigned char kSenseLength = 24;
constexpr uint32_t kSectorBytes = 512;

win::DWORD returnAtOnce(void*) { return 0; }

// Result of a completed control call: minus the SCSI status (0 for GOOD).
uint32_t scsiResult(const unsigned char* block80) { return uint32_t(-int32_t(block80[2])); }

// Runs a volume's FSCTL up to attempts times, pausing after each failure.
bool retried(win::HANDLE volume, bool (*call)(win::HANDLE), int attempts) {
  CWaitThread wait;
  for (int i = 0; i < attempts; ++i) {
    if (call(volume)) return true;
    // The last failure is followed by a pause too, so six failed attempts take about six seconds.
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
  // The thread must run to its end here: closing the handle alone would leave a suspended thread
  // in the process for good.
  win::ResumeThread(m_thread);
  win::CloseHandle(m_thread);
}

void CWaitThread::pause(win::DWORD ms) {
  // If the thread could not be created this returns at once, and the retry loops then run without
  // delay.
  if (m_thread) win::WaitForSingleObject(m_thread, ms);
}

CSCSITransporter::~CSCSITransporter() {
  // Release comes before close, and a Windows mutex can be released only by the thread that took
  // it.
  HID_ReleaseMutex();
  if (m_mutex) win::CloseHandle(m_mutex);
}

uint32_t CSCSITransporter::SendSCSICmd(const unsigned char* cdb, unsigned char direction, unsigned char* buffer,
                                       uint32_t length, uint32_t timeout) {
  if (!cdb) return MVK_WIN_BAD_ARGUMENT;
  unsigned char block[12];
  // Twelve bytes are read whatever the command's real length, so shorter commands must come padded
  // to 12.
  std::memcpy(block, cdb, sizeof block);
  switch (m_target.type) {
    case mvk::kTargetLetter: return Win_CustomCmd(m_target.letter, block, direction, buffer, length, timeout);
    case mvk::kTargetVolume: return Win_CustomCmd_Handle(m_target.volume, block, direction, buffer, length, timeout);
    // The HID route takes no timeout; the caller's value is dropped here.
    case mvk::kTargetHidPath: return HID_CustomCmd(block, direction, buffer, length);
    default: return MVK_WIN_BAD_ARGUMENT;  // device indexes have no Windows transport
  }
}

// Lays out the 32-bit SCSI_PASS_THROUGH_DIRECT structure by byte offset: 28 bytes of fields and a
// 16-byte command area make the 44 stored as its length. The sense area follows at 48 and its 24
// bytes end at 72, inside the 80-byte block.
bool CSCSITransporter::BuildPassThroughDirect(unsigned char* block80, const unsigned char* cdb, unsigned char cdbLength,
                                              unsigned char direction, unsigned char* buffer, uint32_t length,
                                              uint32_t timeout) {
  if (!block80 || !cdb || cdbLength == 0 || cdbLength > 16) return false;
  // Clearing first leaves the status, the unused command bytes and the sense area at zero, so no
  // stale stack bytes reach the driver or the caller.
  std::memset(block80, 0, kPassThroughSize);
  block80[0] = 44;  // Length
  block80[4] = 1;   // TargetId
  block80[6] = cdbLength;
  block80[7] = kSenseLength;
  block80[8] = direction;
  storeLE32(block80 + 12, length);
  storeLE32(block80 + 16, timeout);
  storeLE32(block80 + 20, win::PtrToUlong(buffer));
  storeLE32(block80 + 24, kSenseOffset);
  std::memcpy(block80 + 28, cdb, cdbLength);
  return true;
}

win::HANDLE CSCSITransporter::OpenVolume(char letter) {
  // Six characters and the terminator need 7 of the 8 bytes.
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
  // The modes ask for more access step by step and the first that opens wins; a letter that cannot
  // be opened costs eight CreateFile calls, with no pause between them.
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
  // From here on each exit has to close the volume, since this method opened it.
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
  // The error is fetched before CloseVolume, whose own system call could replace it.
  win::DWORD error = win::GetLastError();
  CloseVolume(volume);
  // For INQUIRY (0x12) the driver writes the count actually moved back into the block, and the
  // rest of the buffer is cleared. With 96 bytes asked and 36 moved, bytes 36 to 95 become zero,
  // so the caller does not take old contents for device data.
  if (ok && cdb[0] == 0x12 && buffer) {
    uint32_t moved = loadLE32(block + 12);
    if (moved < length) std::memset(buffer + moved, 0, length - moved);
  }
  // For TEST UNIT READY the buffer receives sense data instead of a transfer. The copy is 18 bytes
  // whatever length says, so a non-null buffer must hold at least that many.
  if (cdb[0] == 0 && cdb[1] == 0 && buffer) std::memcpy(buffer, block + kSenseOffset, kTurSenseCopy);
  // A completed call can still carry a SCSI error: status 2 (CHECK CONDITION) comes back as
  // 0xFFFFFFFE, apart from the small positive Windows error numbers.
  return ok ? scsiResult(block) : error;
}

// Runs the same steps as Win_CustomCmd on a handle the caller owns: it is left open on every path,
// and a short INQUIRY reply is not zero-filled.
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

// The temporary transporter keeps no record of the handle, so it stays open after the return and
// the caller must pass it to CloseVolumeHandle.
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
  // Locking precedes dismounting so that no other process can open files on the volume in between.
  // Closing the handle on a failed step also drops a lock already gained.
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

// Leaves the handle open whether or not the unlock worked; closing it is up to the caller.
uint32_t UnlockVolume_for_Handle(win::HANDLE volume) {
  return retried(volume, &UnlockVolume, 6) ? 0u : uint32_t(MVK_VOL_UNLOCK);
}

namespace {

constexpr uint32_t kSmallRead = 512;
constexpr uint32_t kOneGoLimit = 66048;
constexpr int kExchangeRestarts = 6;  // a failing device ends the exchange after these restarts
constexpr win::DWORD kMutexWait = 30000;
constexpr win::DWORD kReadinessWindow = 5000;

// Rounds up, in 64 bits so that adding b - 1 cannot wrap: 100 bytes in 64-byte payloads give (100
// + 63) / 64 = 2 reports. The divisor must not be zero, which HID_Caps ensures for payload sizes.
uint32_t ceilDiv(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

bool vendorBlock(const unsigned char* cdb) { return cdb && (cdb[0] == 0xFF || cdb[0] == 0xF3); }

// Reads exactly size bytes, repeating ReadFile; false with the error when a read fails or gives none.
bool readAll(win::HANDLE device, unsigned char* data, size_t size, win::DWORD& error) {
  size_t have = 0;
  while (have < size) {
    win::DWORD done = 0;
    if (!win::ReadFile(device, data + have, win::DWORD(size - have), &done, nullptr) || done == 0) {
      error = win::GetLastError();
      // A read that succeeds with no bytes may leave no error set; a substitute keeps the caller
      // from returning 0, which means success.
      if (error == 0) error = win::ERROR_GEN_FAILURE;
      return false;
    }
    have += done;
  }
  return true;
}

}  // namespace

// Byte 0 stays 0 as the report ID, and the command area at 17 to 28 sets the 29-byte minimum.
// Sub-mode 1 leaves out the command's first byte, puts the next two at 1 and 2 and the other nine
// at 17; otherwise all twelve go to 17.
void CSCSITransporter::BuildCommandReport(unsigned char* report, size_t size, const unsigned char* cdb,
                                          unsigned char subMode, uint32_t length, uint32_t reports,
                                          unsigned char direction) {
  std::memset(report, 0, size);
  if (subMode == 1) {
    report[1] = cdb[1];
    report[2] = cdb[2];
    std::memcpy(report + 17, cdb + 3, 9);
  } else {
    std::memcpy(report + 17, cdb, 12);
  }
  storeLE32(report + 3, length);
  storeLE32(report + 7, reports);
  std::memcpy(report + 11, subMode == 1 ? "TORM" : "PMAP", 4);
  report[15] = direction == MVK_DIR_IN ? 1 : 0;
}

uint32_t CSCSITransporter::HID_TakeMutex() {
  // A Windows mutex counts repeated waits by its owner, so taking it once per exchange lets a
  // single release free it.
  if (m_mutexHeld) return 0;
  const char* path = m_target.devicePath;
  if (!m_mutex) {
    if (!path[0]) {
      std::printf("\n\"MyHIDCommandMutex\" object has not been found!\n");
      return MVK_HID_NO_MUTEX;
    }
    // The name is the path's last component, because a backslash in a mutex name is reserved for
    // namespace prefixes. Processes that derive the same name share one mutex and take turns on
    // the device.
    const char* name = std::strrchr(path, '\\');
    name = name ? name + 1 : path;
    m_mutex = win::CreateMutexA(nullptr, win::FALSE, name);
    if (!m_mutex) {
      std::printf("CreateMutex error: %d\n", int(win::GetLastError()));
      return MVK_WIN_BAD_ARGUMENT;
    }
  }
  win::DWORD waited = win::WaitForSingleObject(m_mutex, kMutexWait);
  // An abandoned mutex also counts as taken: its last owner ended without releasing it, and
  // Windows has passed ownership to this thread.
  if (waited != win::WAIT_OBJECT_0 && waited != win::WAIT_ABANDONED) {
    std::printf("\nWaiting for \"%s\" object is timeout or error!\n", path);
    return MVK_WIN_NO_VOLUME;
  }
  m_mutexHeld = true;
  return 0;
}

void CSCSITransporter::HID_ReleaseMutex() {
  if (!m_mutexHeld) return;
  win::ReleaseMutex(m_mutex);
  m_mutexHeld = false;
}

void CSCSITransporter::HID_ErrorPause(win::HANDLE device) {
  unsigned char text[14] = {};
  // A failed open arrives here with the invalid handle; it skips the string request but still
  // pauses.
  if (device != win::INVALID_HANDLE_VALUE) win::HidD_GetIndexedString(device, 6, text, sizeof text);
  pause(100);
}

win::HANDLE CSCSITransporter::HID_Open(int attempts, win::DWORD pauseMs, bool announceRetries) {
  for (int i = 0; i < attempts; ++i) {
    if (i > 0 && announceRetries) std::printf("\nRe-try CreateFile ... ");
    win::HANDLE h = win::CreateFileA(m_target.devicePath, win::GENERIC_READ | win::GENERIC_WRITE, kShare, nullptr,
                                     win::OPEN_EXISTING, win::FILE_FLAG_NO_BUFFERING, nullptr);
    if (h != win::INVALID_HANDLE_VALUE) return h;
    pause(pauseMs);
  }
  return win::INVALID_HANDLE_VALUE;
}

// Both lengths include the report ID, so a payload is one byte less. The minimum of 9 input bytes
// keeps the status byte at index 7 in range, and 29 output bytes cover the header up to 17 + 12.
bool CSCSITransporter::HID_Caps(win::HANDLE device, win::USHORT& inputLength, win::USHORT& outputLength) {
  win::PHIDP_PREPARSED_DATA data = nullptr;
  if (!win::HidD_GetPreparsedData(device, &data)) return false;
  win::HIDP_CAPS caps{};
  bool ok = win::HidP_GetCaps(data, &caps) == win::HIDP_STATUS_SUCCESS;
  win::HidD_FreePreparsedData(data);
  // A report must carry at least one byte after its ID, and a command report the whole header.
  if (!ok || caps.InputReportByteLength < 9 || caps.OutputReportByteLength < 29) return false;
  inputLength = caps.InputReportByteLength;
  outputLength = caps.OutputReportByteLength;
  return true;
}

// The order matters: the pause still uses the open device, and the mutex goes last so that the
// next owner finds this handle closed. Callers pass GetLastError() as an argument, so it is read
// before these calls can change it.
uint32_t CSCSITransporter::HID_End(win::HANDLE device, uint32_t result, bool recoveryPause) {
  if (recoveryPause) HID_ErrorPause(device);
  if (device != win::INVALID_HANDLE_VALUE) win::CloseHandle(device);
  HID_ReleaseMutex();
  return result;
}

// Every path goes through HID_End, so the device is closed and the mutex released on return. A
// nonzero byte 7 becomes 0xFFFFFFFF.
uint32_t CSCSITransporter::HID_ReadStatus(win::HANDLE device, win::USHORT inputLength) {
  std::vector<unsigned char> status(inputLength, 0);
  win::DWORD done = 0;
  if (!win::ReadFile(device, status.data(), inputLength, &done, nullptr))
    return HID_End(device, win::GetLastError(), true);
  if (done < inputLength) return HID_End(device, MVK_HID_SHORT_STATUS, true);
  return HID_End(device, status[7] != 0 ? uint32_t(-1) : 0, false);
}

// All checks come before the mutex, so a refused call has nothing to undo.
uint32_t CSCSITransporter::HID_Begin(const unsigned char* cdb, const void* buffer, uint32_t length) {
  if (m_target.type != mvk::kTargetHidPath) return MVK_WIN_BAD_ARGUMENT;
  if (!vendorBlock(cdb)) return MVK_HID_NOT_VENDOR;
  if (m_target.subMode != 1 && m_target.subMode != 2) return MVK_WIN_BAD_ARGUMENT;
  if (length && !buffer) return MVK_WIN_BAD_ARGUMENT;
  return HID_TakeMutex();
}

// On 0 the device is open and the mutex held; on any other result both are already given up and
// the caller must only return. The mutex must be held on entry.
uint32_t CSCSITransporter::HID_OpenChannel(HidChannel& c, int attempts, win::DWORD pauseMs, bool announceRetries) {
  c.device = HID_Open(attempts, pauseMs, announceRetries);
  if (c.device == win::INVALID_HANDLE_VALUE) {
    win::DWORD error = win::GetLastError();
    return HID_End(c.device, error, true);
  }
  if (!HID_Caps(c.device, c.in, c.out)) return HID_End(c.device, MVK_HID_NO_CAPS, true);
  return 0;
}

uint32_t CSCSITransporter::HID_SendHeader(HidChannel& c, const unsigned char* cdb, uint32_t length, uint32_t reports,
                                          unsigned char direction) {
  // A HID write carries a whole output report, so the buffer has the device's full report size and
  // the bytes after the header stay zero.
  std::vector<unsigned char> report(c.out, 0);
  BuildCommandReport(report.data(), report.size(), cdb, m_target.subMode, length, reports, direction);
  win::DWORD done = 0;
  if (!win::WriteFile(c.device, report.data(), c.out, &done, nullptr))
    return HID_End(c.device, win::GetLastError(), true);
  if (done < c.out) return HID_End(c.device, MVK_HID_SHORT_COMMAND, true);
  return 0;
}

void CSCSITransporter::HID_Restart(win::HANDLE device) {
  HID_ErrorPause(device);  // the mutex stays held across the restart
  win::CloseHandle(device);
}

// Splits the data over full output reports, zero-padding the last. With 65-byte reports, 100 bytes
// go out as 64 and then 36 plus 28 zeros. When restart is set the device is still open and the
// caller must close it; a nonzero result without restart means the exchange has already ended.
uint32_t CSCSITransporter::HID_WriteData(HidChannel& c, const unsigned char* buffer, uint32_t length, bool& restart) {
  uint32_t payload = c.out - 1u;
  restart = false;
  for (uint32_t moved = 0; moved < length;) {
    uint32_t n = std::min(payload, length - moved);
    std::vector<unsigned char> data(c.out, 0);
    std::memcpy(data.data() + 1, buffer + moved, n);
    win::DWORD done = 0;
    if (!win::WriteFile(c.device, data.data(), c.out, &done, nullptr)) {
      restart = true;
      return win::GetLastError();
    }
    if (done < c.out) return HID_End(c.device, MVK_HID_SHORT_DATA_OUT, true);
    moved += n;
  }
  return 0;
}

uint32_t CSCSITransporter::HID_CustomCmd(const unsigned char* cdb, unsigned char direction, unsigned char* buffer,
                                         uint32_t length) {
  if (direction > MVK_DIR_NONE) return MVK_WIN_BAD_DIRECTION;
  // With no data phase the length is forced to 0, so a null buffer passes HID_Begin and the report
  // count is 0.
  if (direction == MVK_DIR_NONE) length = 0;
  if (uint32_t refused = HID_Begin(cdb, buffer, length)) return refused;

  uint32_t last = win::ERROR_GEN_FAILURE;
  // One first try and six restarts make seven passes at most. Only a failed small read starts
  // again here; the other failures end the exchange.
  for (int attempt = 0; attempt <= kExchangeRestarts; ++attempt) {
    HidChannel c;
    if (uint32_t ended = HID_OpenChannel(c, 6, 500, false)) return ended;
    uint32_t payload = direction == MVK_DIR_IN ? c.in - 1u : c.out - 1u;
    uint32_t reports = length ? ceilDiv(length, payload) : 0;
    // The input queue is sized before the command goes out, because reports that arrive when it is
    // full are lost.
    if (!win::HidD_SetNumInputBuffers(c.device, 32)) return HID_End(c.device, MVK_HID_NO_CAPS, true);
    if (uint32_t ended = HID_SendHeader(c, cdb, length, reports, direction)) return ended;

    if (direction == MVK_DIR_IN && length <= kSmallRead) {
      // Data and status are read together. For 100 bytes with 65-byte reports, two data reports
      // and one status report make 195 bytes, and the status byte sits at 2 * 65 + 7 = 137.
      std::vector<unsigned char> all(size_t(reports + 1) * c.in, 0);
      if (!readAll(c.device, all.data(), all.size(), last)) {
        HID_Restart(c.device);
        continue;
      }
      for (uint32_t r = 0, copied = 0; r < reports && copied < length; ++r) {
        uint32_t n = std::min(payload, length - copied);
        // The + 1 skips the report ID at the head of each report.
        std::memcpy(buffer + copied, all.data() + size_t(r) * c.in + 1, n);
        copied += n;
      }
      return HID_End(c.device, all[size_t(reports) * c.in + 7] != 0 ? uint32_t(-1) : 0, false);
    }
    if (direction == MVK_DIR_IN) {
      for (uint32_t moved = 0; moved < length;) {
        std::vector<unsigned char> data(c.in, 0);
        win::DWORD done = 0;
        if (!win::ReadFile(c.device, data.data(), c.in, &done, nullptr))
          return HID_End(c.device, win::GetLastError(), true);
        if (done < c.in) return HID_End(c.device, MVK_HID_SHORT_DATA_IN, true);
        uint32_t n = std::min(payload, length - moved);
        std::memcpy(buffer + moved, data.data() + 1, n);
        moved += n;
      }
    } else {
      bool restart = false;
      uint32_t status = HID_WriteData(c, buffer, length, restart);
      // A failed data write ends this exchange with the Windows error.
      if (restart) return HID_End(c.device, status, true);
      if (status) return status;
    }
    return HID_ReadStatus(c.device, c.in);
  }
  // Reached only when the restarts are used up; HID_Restart has closed the device, so just the
  // mutex is left to release.
  HID_ReleaseMutex();
  return last;
}

uint32_t CSCSITransporter::HID_LargeRead(const unsigned char* cdb, unsigned char* buffer, uint32_t length) {
  if (uint32_t refused = HID_Begin(cdb, buffer, length)) return refused;

  uint32_t last = win::ERROR_GEN_FAILURE;
  for (int attempt = 0; attempt <= kExchangeRestarts; ++attempt) {
    HidChannel c;
    if (uint32_t ended = HID_OpenChannel(c, 10, 100, true)) return ended;
    uint32_t payload = c.in - 1u;
    // Each sector starts in a fresh report, so reports are counted per sector, not over the whole
    // length. With a 100-byte payload a sector takes 6 reports, the last holding 12 data bytes;
    // 1024 bytes then need 12 reports, where plain division would give 11.
    uint32_t perSector = ceilDiv(kSectorBytes, payload);
    uint32_t sectors = ceilDiv(length, kSectorBytes);
    uint32_t reports = perSector * sectors;
    bool accepted = false;
    // Tries the deepest input queue first and steps down by 8 from 256 to 32 until the system
    // accepts one.
    for (win::ULONG n = 256; n >= 32 && !accepted; n -= 8) accepted = win::HidD_SetNumInputBuffers(c.device, n) != 0;
    if (!accepted) return HID_End(c.device, MVK_HID_NO_CAPS, true);
    if (uint32_t ended = HID_SendHeader(c, cdb, length, reports, MVK_DIR_IN)) return ended;

    if (length <= kOneGoLimit) {
      std::vector<unsigned char> all(size_t(reports + 1) * c.in, 0);
      if (!readAll(c.device, all.data(), all.size(), last)) {
        HID_Restart(c.device);
        continue;
      }
      uint32_t copied = 0;
      for (uint32_t s = 0; s < sectors && copied < length; ++s) {
        uint32_t inSector = 0;
        for (uint32_t r = 0; r < perSector && inSector < kSectorBytes && copied < length; ++r) {
          // The sector limit drops the padding in a sector's last report; the length limit stops
          // the copy inside the last sector when length is not a multiple of 512.
          uint32_t n = std::min({payload, kSectorBytes - inSector, length - copied});
          std::memcpy(buffer + copied, all.data() + (size_t(s) * perSector + r) * c.in + 1, n);
          inSector += n;
          copied += n;
        }
      }
      return HID_End(c.device, all[size_t(reports) * c.in + 7] != 0 ? uint32_t(-1) : 0, false);
    }
    // Report by report: the report ID and one sector.
    bool restart = false;
    // Copying starts from 0 on every pass, since a restart sends the command again. For 66049
    // bytes this reads 130 reports and keeps one byte of the last.
    for (uint32_t copied = 0; copied < length && !restart;) {
      unsigned char data[kSectorBytes + 1];
      win::DWORD done = 0;
      if (!win::ReadFile(c.device, data, sizeof data, &done, nullptr)) {
        last = win::GetLastError();
        restart = true;
        break;
      }
      if (done < sizeof data) return HID_End(c.device, MVK_HID_SHORT_DATA_IN, true);
      uint32_t n = std::min(kSectorBytes, length - copied);
      std::memcpy(buffer + copied, data + 1, n);
      copied += n;
    }
    if (restart) {
      HID_Restart(c.device);
      continue;
    }
    return HID_ReadStatus(c.device, c.in);
  }
  HID_ReleaseMutex();
  return last;
}

uint32_t CSCSITransporter::HID_LargeWrite(const unsigned char* cdb, const unsigned char* buffer, uint32_t length) {
  if (uint32_t refused = HID_Begin(cdb, buffer, length)) return refused;

  uint32_t last = win::ERROR_GEN_FAILURE;
  for (int attempt = 0; attempt <= kExchangeRestarts; ++attempt) {
    HidChannel c;
    if (uint32_t ended = HID_OpenChannel(c, 10, 100, false)) return ended;
    if (!win::HidD_SetNumInputBuffers(c.device, 32)) return HID_End(c.device, MVK_HID_NO_CAPS, true);
    // The report count is sent as 0 here, unlike in HID_CustomCmd, which fills it in for writes.
    if (uint32_t ended = HID_SendHeader(c, cdb, length, 0, MVK_DIR_OUT)) return ended;

    // Readiness: the fourth character of indexed string 4 turns '7'.
    win::DWORD start = win::GetTickCount();
    bool restart = false;
    for (;;) {
      unsigned char text[60] = {};
      if (!win::HidD_GetIndexedString(c.device, 4, text, sizeof text)) {
        last = win::GetLastError();
        restart = true;
        break;
      }
      // The string comes back as UTF-16 little-endian, two bytes a character, so the fourth
      // character's low byte is at index 6.
      if (text[6] == '7') break;
      // Unsigned subtraction gives the right elapsed time even when the tick counter wraps. A
      // device not ready after 5000 ms ends the exchange with the same result as a bad status
      // byte.
      if (win::GetTickCount() - start > kReadinessWindow) return HID_End(c.device, uint32_t(-1), true);
      pause(100);
    }
    if (!restart) {
      uint32_t status = HID_WriteData(c, buffer, length, restart);
      // Here a failed data write starts the whole exchange again, command report included, whereas
      // HID_CustomCmd gives up at once.
      if (restart)
        last = status;
      else if (status)
        return status;
    }
    if (restart) {
      HID_Restart(c.device);
      continue;
    }
    return HID_ReadStatus(c.device, c.in);
  }
  HID_ReleaseMutex();
  return last;
}
