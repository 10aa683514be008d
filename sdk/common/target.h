// The target fields that head the transport, the command object and the device-function object.
#pragma once

#include <cctype>
#include <cstdint>

namespace mvk {

constexpr unsigned char kTargetLetter = 1;   // drive letter (Windows build)
constexpr unsigned char kTargetVolume = 2;   // volume handle held by the caller (Windows build)
constexpr unsigned char kTargetHidPath = 3;  // HID device interface path (Windows build)
constexpr unsigned char kTargetSgIndex = 4;  // "/dev/sg%d" by number (Linux build); device index

// Whether this build has a transport for a target kind.
#ifdef MVK_SDK_WINDOWS
constexpr bool servedKind(unsigned char kind) { return kind >= kTargetLetter && kind <= kTargetHidPath; }
#else
constexpr bool servedKind(unsigned char kind) { return kind == kTargetSgIndex; }
#endif

// Command masks: the target kinds a command may be sent to, one bit a kind (1 drive letter, 2 volume
// handle, 4 HID path, 8 device index).
constexpr unsigned char kMaskAllKinds = 15;
constexpr unsigned char kMaskNoHid = 11;  // REQUEST SENSE has no HID form

struct Target {
  unsigned char type = 0;  // 1 drive letter, 2 handle, 3 HID path, 4 SCSI generic index; 0 none
  unsigned char subMode = 0;
  char devicePath[2048] = {};
  int index = -1;
  char letter = 0;
  void* volume = nullptr;

  Target() = default;
  explicit Target(int sgIndex) : type(kTargetSgIndex), index(sgIndex) {}

  // Kinds 1 to 4 are accepted (0); any other value leaves the target unchanged (1).
  uint32_t setType(unsigned char kind) {
    if (kind < 1 || kind > 4) return 1;
    type = kind;
    return 0;
  }
  uint32_t setIndex(int sgIndex) {
    index = sgIndex;
    type = kTargetSgIndex;
    return 0;
  }
  // A volume handle (kind 2) when non-null, else an alphabetic drive letter (kind 1); 1 otherwise.
  uint32_t setVolume(char driveLetter, void* handle) {
    if (handle) {
      volume = handle;
      type = kTargetVolume;
      return 0;
    }
    if (!std::isalpha(static_cast<unsigned char>(driveLetter))) return 1;
    letter = driveLetter;
    type = kTargetLetter;
    return 0;
  }
  // A HID path of the given length with its report sub-mode (kind 3); without a path (null or no
  // length) the path is empty and the sub-mode 1, and the HID channel refuses its commands.
  uint32_t setHidPath(const char* path, int length, unsigned char hidSubMode) {
    if (!path || length <= 0) {
      length = 0;
      hidSubMode = 1;
    }
    int n = length < int(sizeof devicePath) - 1 ? length : int(sizeof devicePath) - 1;
    for (int i = 0; i < int(sizeof devicePath); ++i) devicePath[i] = i < n ? path[i] : 0;
    subMode = hidSubMode;
    type = kTargetHidPath;
    return 0;
  }
  bool isSgIndex() const { return type == kTargetSgIndex; }
  bool inMask(unsigned char mask) const { return type >= 1 && type <= 4 && (mask & (1u << (type - 1))) != 0; }
  bool isServed() const { return servedKind(type); }
};

}  // namespace mvk
