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

  // "\\.\X:" in up to two passes of four access modes; the invalid handle when none opens.
  win::HANDLE OpenVolume(char letter);
  void CloseVolume(win::HANDLE volume);

  void pause(win::DWORD ms) { m_wait.pause(ms); }

 private:
  mvk::Target m_target;
  CWaitThread m_wait;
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
