// One 12-byte SCSI command of the Windows build: SCSI pass-through on a volume (by drive letter or
// by a volume handle the caller holds) or the HID command channel of a HID-mode drive.
#pragma once

#include "sdk/common/target.h"

#include "winsys/windows.h"

#include <cstdint>

// Direction codes of the command layer.
enum : uint8_t { MVK_DIR_OUT = 0, MVK_DIR_IN = 1, MVK_DIR_NONE = 2 };

// Transport results beyond 0, the Windows error numbers and minus the SCSI status.
enum : uint32_t {
  MVK_WIN_BAD_ARGUMENT = 1,
  MVK_WIN_NO_VOLUME = 2,  // also: the HID command mutex could not be had
  MVK_WIN_NO_BLOCK = 3,
  MVK_WIN_BAD_DIRECTION = 4,
  MVK_HID_NOT_VENDOR = 0x7FFFFFFF,
  MVK_HID_NO_CAPS = 0x7FFFFFFE,
  MVK_HID_SHORT_COMMAND = 0x7FFFFFFD,
  MVK_HID_SHORT_DATA_IN = 0x7FFFFFFC,
  MVK_HID_SHORT_DATA_OUT = 0x7FFFFFFB,
  MVK_HID_SHORT_STATUS = 0x7FFFFFFA,
  MVK_HID_NO_MUTEX = 0x7FFFFFF9,
};

// Volume results of the lock sequence around password operations.
enum : uint32_t { MVK_VOL_OPEN = 240, MVK_VOL_LOCK = 241, MVK_VOL_DISMOUNT = 242, MVK_VOL_UNLOCK = 243 };

constexpr size_t kPassThroughSize = 80;

// The pause object: a thread created suspended, so a timed wait on it lasts the whole timeout.
class CWaitThread {
 public:
  CWaitThread();
  ~CWaitThread();
  CWaitThread(const CWaitThread&) = delete;
  CWaitThread& operator=(const CWaitThread&) = delete;
  void pause(win::DWORD ms);

 private:
  win::HANDLE m_thread;
};

class CSCSITransporter {
 public:
  CSCSITransporter() = default;
  explicit CSCSITransporter(int index) { m_target.setIndex(index); }
  virtual ~CSCSITransporter();
  CSCSITransporter(const CSCSITransporter&) = delete;
  CSCSITransporter& operator=(const CSCSITransporter&) = delete;

  uint32_t setTargetType(unsigned char kind) { return m_target.setType(kind); }
  unsigned char getTargetType() const { return m_target.type; }
  uint32_t setTarget(int index) { return m_target.setIndex(index); }
  uint32_t setTarget(const mvk::Target& target) {
    m_target = target;
    return 0;
  }
  // A volume handle when non-null, else an alphabetic drive letter; 1 otherwise.
  uint32_t setTarget(char letter, void* volume) { return m_target.setVolume(letter, volume); }
  // A HID device path of the given length with its report sub-mode; 1 for no path.
  uint32_t setTarget(const char* path, int length, unsigned char subMode) {
    return m_target.setHidPath(path, length, subMode);
  }
  int getTarget() const { return m_target.index; }
  const mvk::Target& target() const { return m_target; }

  // timeout in seconds
  uint32_t SendSCSICmd(const unsigned char* cdb, unsigned char direction, unsigned char* buffer, uint32_t length,
                       uint32_t timeout);
  uint32_t Win_CustomCmd(char letter, const unsigned char* cdb, unsigned char direction, unsigned char* buffer,
                         uint32_t length, uint32_t timeout);
  uint32_t Win_CustomCmd_Handle(win::HANDLE volume, const unsigned char* cdb, unsigned char direction,
                                unsigned char* buffer, uint32_t length, uint32_t timeout);
  // Fills the 80-byte block; false for a command block over 16 bytes or a bad argument.
  static bool BuildPassThroughDirect(unsigned char* block80, const unsigned char* cdb, unsigned char cdbLength,
                                     unsigned char direction, unsigned char* buffer, uint32_t length, uint32_t timeout);

  // One command over the HID channel: up to 512 bytes in, any length out, or none.
  uint32_t HID_CustomCmd(const unsigned char* cdb, unsigned char direction, unsigned char* buffer, uint32_t length);
  // Transfers of more than 512 bytes for the multi-sector HID commands; 1 unless the target is a
  // HID path.
  uint32_t HID_LargeRead(const unsigned char* cdb, unsigned char* buffer, uint32_t length);
  uint32_t HID_LargeWrite(const unsigned char* cdb, const unsigned char* buffer, uint32_t length);
  // The command report of a sub-mode (1 "TORM", 2 "PMAP") in a zeroed report of size bytes (at
  // least 29).
  static void BuildCommandReport(unsigned char* report, size_t size, const unsigned char* cdb, unsigned char subMode,
                                 uint32_t length, uint32_t reports, unsigned char direction);

  // "\\.\X:" in up to two passes of four access modes; the invalid handle when none opens.
  win::HANDLE OpenVolume(char letter);
  void CloseVolume(win::HANDLE volume);

  void pause(win::DWORD ms) { m_wait.pause(ms); }

 private:
  struct HidChannel {
    win::HANDLE device = win::INVALID_HANDLE_VALUE;
    win::USHORT in = 0, out = 0;
  };
  // Entry checks of every HID exchange, then the mutex: 0 to go on, else the result.
  uint32_t HID_Begin(const unsigned char* cdb, const void* buffer, uint32_t length);
  // Opens the device and reads its report sizes: 0, or the result the exchange ended with.
  uint32_t HID_OpenChannel(HidChannel& c, int attempts, win::DWORD pauseMs, bool announceRetries);
  // Writes the command report: 0, or the result the exchange ended with.
  uint32_t HID_SendHeader(HidChannel& c, const unsigned char* cdb, uint32_t length, uint32_t reports,
                          unsigned char direction);
  // Writes the data reports: 0; a failed write sets restart and gives the Windows error; a short
  // one ends the exchange with 0x7FFFFFFB.
  uint32_t HID_WriteData(HidChannel& c, const unsigned char* buffer, uint32_t length, bool& restart);
  // Recovery pause and close before the exchange starts again from the open step.
  void HID_Restart(win::HANDLE device);
  // The device's command mutex, created on first use: 0 held, else the exchange's result.
  uint32_t HID_TakeMutex();
  void HID_ReleaseMutex();
  // Reads indexed string 6 (result ignored) and pauses 100 ms.
  void HID_ErrorPause(win::HANDLE device);
  // Opens the path: attempts with a pause after each failure; the invalid handle when none opens.
  win::HANDLE HID_Open(int attempts, win::DWORD pauseMs, bool announceRetries);
  // Report sizes: false when unreadable or unusable.
  bool HID_Caps(win::HANDLE device, win::USHORT& inputLength, win::USHORT& outputLength);
  // Reads the status report: 0, -1, the Windows error or 0x7FFFFFFA.
  uint32_t HID_ReadStatus(win::HANDLE device, win::USHORT inputLength);
  // Ends an exchange: closes the device, releases the mutex, returns the result.
  uint32_t HID_End(win::HANDLE device, uint32_t result, bool recoveryPause);

  mvk::Target m_target;
  CWaitThread m_wait;
  win::HANDLE m_mutex = nullptr;
  bool m_mutexHeld = false;
};

win::HANDLE OpenVolumeHandle(char letter);
void CloseVolumeHandle(win::HANDLE volume);
// FSCTL calls on a volume handle: the call's success flag.
bool LockVolume(win::HANDLE volume);
bool UnlockVolume(win::HANDLE volume);
bool DismountVolume(win::HANDLE volume);
// Opens the letter's volume, locks it (6 attempts) and dismounts it (4 attempts), 1000 ms apart:
// 0 with the handle open, 240 not opened, 241 not locked, 242 not dismounted (closed then).
uint32_t LockDismountVolume_for_DriveLetter(char letter, win::HANDLE* volume);
// 6 unlock attempts 1000 ms apart: 0, or 243.
uint32_t UnlockVolume_for_Handle(win::HANDLE volume);
