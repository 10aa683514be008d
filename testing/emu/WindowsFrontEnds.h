// The emulated drive as the Windows layer sees it: a system model for the Windows stand-in with
// drive letters on the emulator's units, volumes that run SCSI pass-through blocks (the 80-byte
// direct form of a 32-bit process) on Emulator::exchange, volume lock, dismount and unlock with
// scriptable failures, HID interfaces that run command reports on Emulator::exchange, the version,
// the user's group membership and a log of what was asked.
// Front-end state only; the firmware state stays in the Emulator.
#pragma once

#include "testing/emu/Emulator.h"

#include "winsys/windows.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mvkemu {

struct WindowsVolume {
  int drive = -1;
  int lun = -1;
  unsigned type = win::DRIVE_REMOVABLE;
  // The first CreateFileA access mode (1-4 in the SDK's order) that opens it; 0 never opens.
  int accessMode = 1;
  int lockFailures = 0;  // FSCTL_LOCK_VOLUME answers before one succeeds
  int dismountFailures = 0;
  int unlockFailures = 0;
  // Its storage device number.
  win::STORAGE_DEVICE_NUMBER number{win::FILE_DEVICE_DISK, 0, 0};
};

// A CD-ROM or disk interface of the storage class, with its parent device node's ID.
struct WindowsStorageInterface {
  std::string path;
  std::string parentId;  // "USB\VID_xxxx&PID_xxxx\..."
  bool cdrom = false;
  win::STORAGE_DEVICE_NUMBER number{win::FILE_DEVICE_DISK, 0, 0};
};

// A HID interface of a drive in HID mode: command reports ("TORM" or "PMAP" form, report ID 0),
// data reports and a status report whose byte 7 is 0 on success.
struct WindowsHid {
  int drive = -1;
  std::string path;
  uint16_t vendorId = 0x1B1C, productId = 0xE010;
  std::string serial;
  uint16_t inputLength = 65, outputLength = 65;
  win::ULONG inputBufferLimit = 512;
  int readinessPolls = 0;  // polls of indexed string 4 answered "not ready" first
  // Faults.
  int openFailures = 0;
  int failedReads = 0;  // ReadFile failures
  bool shortCommand = false, shortDataOut = false, shortDataIn = false, shortStatus = false;
  std::optional<uint8_t> statusByte;
  bool capsFail = false;
  // What the host sent and asked.
  std::vector<std::vector<uint8_t>> writes;  // every output report
  std::vector<size_t> readSizes;             // every ReadFile size
  std::vector<win::ULONG> stringReads;       // indexed strings read
  std::vector<win::ULONG> inputBufferAsks;
};

// A drive on a USB hub port as the tree walk sees it: descriptors, string descriptors (3 the serial,
// 4 the mode text: "U3" with the mass-storage IDs at characters 21-28, or "32" with bit 1 of the
// fifth character set in HID mode) and the switch into HID mode that six short string requests
// (indexes 5, 5, 6, 6, 5, 5 of 16 bytes) start. Switched, it reports its HID-mode IDs and a HID
// interface of its drive appears.
struct WindowsUsbDevice {
  int drive = -1;
  uint16_t vendorId = 0x1B1C, productId = 0x1000;  // the IDs it reports now
  uint16_t hidVendorId = 0x1B1C, hidProductId = 0xE010;
  std::u16string modeText;  // string descriptor 4
  std::string serial;       // string descriptor 3; the drive's serial when empty
  uint16_t language = 0x0409;
  int openPipes = 2;
  uint16_t secondPipePacket = 64;
  bool noStringIndexes = false;          // every string index of its descriptors 0
  int absentReads = 0;                   // device-descriptor reads that fail after the switch
  bool hidInterface = true;              // whether a HID interface appears once switched
  bool inHidMode = false;                // plugged in already switched
  std::string hidPath;                   // filled when the HID interface appears
  std::vector<int> shortStringRequests;  // indexes of the 16-byte string requests, in order
};

class WindowsFrontEnds final : public win::System {
 public:
  explicit WindowsFrontEnds(Emulator& emu);  // installs itself as the stand-in's model
  ~WindowsFrontEnds() override;

  // Puts a unit of a drive on a letter.
  WindowsVolume& addVolume(char letter, int drive, int lun, unsigned type = win::DRIVE_REMOVABLE);
  WindowsVolume& volume(char letter);
  // A HID interface of a drive under the given path.
  WindowsHid& addHid(const std::string& path, int drive);
  WindowsHid& hid(const std::string& path);
  void addStorageInterface(const WindowsStorageInterface& i);

  // The USB tree: host controllers seen as "\\.\HCD<number>" (number -1: not) and/or as an
  // interface of the host-controller class, each with its root hub; hubs with ports; a port holds a
  // device or another hub.
  void addUsbController(int number, bool asInterface, const std::string& rootHub);
  void addUsbHub(const std::string& name, int ports);
  WindowsUsbDevice& plugUsbDevice(const std::string& hub, int port, const WindowsUsbDevice& device);
  void plugUsbHub(const std::string& hub, int port, const std::string& child);
  WindowsUsbDevice& usbDevice(size_t index);

  // What the stand-in was asked, in order: "open E: 1", "open E: failed", "close E:",
  // "SPTD E: FF2100", "FSCTL_LOCK E:", "FSCTL_DISMOUNT E:", "FSCTL_UNLOCK E:", "pause 200".
  std::vector<std::string> calls() const;
  void clearCalls();
  std::vector<win::DWORD> pauses() const;

  // A Windows error for the next pass-through of a block (0: run it), asked for every block.
  std::function<win::DWORD(const std::array<uint8_t, 12>& cdb)> passThroughError;
  // The same for the blocks sent to one letter's volume.
  std::function<win::DWORD(char letter, const std::array<uint8_t, 12>& cdb)> volumeError;

  win::DWORD osVersion = 0x0106;
  bool administrator = true;
  int tokenStepFailing = 0;
  bool advapiPresent = true;
  std::string missingFunction;

  // win::System
  win::DWORD logicalDrives() override;
  unsigned driveType(char letter) override;
  int open(const std::string& path, win::DWORD access, win::DWORD flags, win::DWORD& error) override;
  void close(int object) override;
  bool ioControl(int object, win::DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out, win::DWORD& returned,
                 win::DWORD& error) override;
  bool read(int object, std::span<uint8_t> data, win::DWORD& done, win::DWORD& error) override;
  bool write(int object, std::span<const uint8_t> data, win::DWORD& done, win::DWORD& error) override;
  std::vector<std::string> interfaces(const std::string& classGuid) override;
  std::string parentDeviceId(const std::string& interfacePath) override;
  bool hidAttributes(int object, HidAttributes& out) override;
  bool hidSerial(int object, std::u16string& out) override;
  bool hidCaps(int object, HidCaps& out) override;
  win::ULONG hidInputBufferLimit(int object) override;
  bool hidIndexedString(int object, win::ULONG index, std::u16string& out) override;
  void pause(win::DWORD ms) override;
  win::DWORD ticks() override;
  win::DWORD version() override { return osVersion; }
  bool libraryPresent(const std::string& name) override;
  bool functionPresent(const std::string& library, const std::string& function) override;
  int tokenFailure() override { return tokenStepFailing; }
  bool memberOf(const win::Sid& group) override;

 private:
  bool passThrough(WindowsVolume& v, char letter, std::span<const uint8_t> in, std::span<uint8_t> out,
                   win::DWORD& returned, win::DWORD& error);
  void note(std::string line);
  struct HidState {
    WindowsHid config;
    std::array<uint8_t, 12> cdb{};
    int direction = 0;
    uint32_t length = 0, reports = 0;
    std::vector<uint8_t> out;  // collected host-to-device payload
    bool collecting = false;
    std::deque<std::vector<uint8_t>> input;  // reports waiting to be read
  };
  HidState* hidOf(int object);
  void runHid(HidState& h);
  struct UsbController {
    int number;
    bool asInterface;
    std::string rootHub;
  };
  struct UsbPort {
    int device = -1;
    std::string hub;
  };
  bool usbControl(int object, win::DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out,
                  win::DWORD& returned, win::DWORD& error);
  bool controllerControl(size_t controller, win::DWORD code, std::span<uint8_t> out, win::DWORD& returned,
                         win::DWORD& error);
  bool hubControl(std::vector<UsbPort>& ports, win::DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out,
                  win::DWORD& returned, win::DWORD& error);
  bool connectionInformation(uint32_t port, const UsbPort& p, std::span<uint8_t> out, win::DWORD& returned,
                             win::DWORD& error);
  bool usbDescriptor(WindowsUsbDevice& d, std::span<const uint8_t> in, std::span<uint8_t> out, win::DWORD& returned,
                     win::DWORD& error);
  void switchToHid(WindowsUsbDevice& d);

  Emulator& m_emu;
  win::System* m_previous;
  mutable std::recursive_mutex m_lock;
  std::map<char, WindowsVolume> m_volumes;
  std::map<int, char> m_open;  // object → letter
  std::map<std::string, HidState> m_hids;
  std::map<int, std::string> m_openHids;  // object → path
  std::vector<WindowsStorageInterface> m_storage;
  std::map<int, size_t> m_openStorage;  // object → interface
  std::vector<UsbController> m_controllers;
  std::map<std::string, std::vector<UsbPort>> m_hubs;
  std::deque<WindowsUsbDevice> m_usb;
  std::map<int, size_t> m_openControllers;  // object → controller
  std::map<int, std::string> m_openHubs;    // object → hub name
  int m_nextObject = 1;
  std::vector<std::string> m_calls;
  std::vector<win::DWORD> m_pauses;
  win::DWORD m_ticks = 0;
};

}  // namespace mvkemu
