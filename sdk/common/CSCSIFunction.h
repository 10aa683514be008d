// The device-function object: one target (one logical unit of one drive) and one method per device
// operation, most of them forwarders to the command object.
#pragma once

#include "sdk/common/CDevString.h"
#include "sdk/common/CSCSICommander.h"
#include "sdk/common/device_records.h"
#include "sdk/common/target.h"

#include <cstdint>
#include <vector>

class CSCSIFunction {
 public:
  CSCSIFunction() : m_target(-1) {}
  explicit CSCSIFunction(int index) : m_target(index) {}
  virtual ~CSCSIFunction();

#ifdef MVK_SDK_WINDOWS
  // Kinds 1 to 4 (a device index has no transport here); any other kind returns 1 and changes nothing.
  uint32_t setTargetType(unsigned char type) { return m_target.setType(type); }
#else
  // Only the kinds this build serves are accepted; any other kind returns 1 and changes nothing.
  uint32_t setTargetType(unsigned char type) { return mvk::servedKind(type) ? m_target.setType(type) : 1; }
#endif
  unsigned char getTargetType() const { return m_target.type; }
  uint32_t setTarget(int index) { return m_target.setIndex(index); }
  uint32_t setTarget(char letter, void* volume) { return m_target.setVolume(letter, volume); }
  uint32_t setTarget(const char* path, int length, unsigned char subMode) {
    return m_target.setHidPath(path, length, subMode);
  }
  uint32_t setTarget(const mvk::Target& target) {
    m_target = target;
    return 0;
  }
  int getTarget() const { return m_target.index; }
  const mvk::Target& target() const { return m_target; }
  unsigned char getPassThroughFlag() const { return m_ucPassThrough; }
  unsigned char getU3Flag() const { return m_ucU3; }
  const CDevString& devString() const { return m_devString; }

#define MVK_FORWARD(name, params, args) uint32_t name params;
#include "sdk/common/CSCSIFunction_forwarders.def"
#include "sdk/common/commands_aux.def"
#include "sdk/common/commands_pra.def"
#include "sdk/common/commands_old.def"
#include "sdk/common/commands_storage.def"
#include "sdk/common/commands_chip.def"
#undef MVK_FORWARD
  // 1 set, 0 clear, 2 for every failure.
  uint32_t ATMEL_Read_TPE_Status(unsigned char form);

#include "sdk/common/CSCSIFunction_device.inc"

  // Writers for targets that move sectors in chunks: the part before the first multiple of chunk
  // and the part after the last whole chunk go through the single-piece writer, the whole chunks
  // through HID_Multiple_WriteSectors (1 in the Linux build). 1 for chunk 0 or a null buffer.
  uint32_t HID_WriteCDROMSectors(unsigned char unit, uint32_t start, uint32_t count, unsigned char* buffer,
                                 uint32_t chunk);
  uint32_t HID_WriteScalableHiddenSectors(unsigned char unit, uint32_t start, uint32_t count, unsigned char* buffer,
                                          uint32_t chunk);

  // FAT formatter: lays a volume over total sectors of the LUN from first on (FAT12 below 32680
  // sectors, FAT16 below 4194304, else FAT32). flags: 1 MBR and hidden region, 2 boot region
  // (without it -32768 and nothing written), 4 or 8 clear the FATs and root and write the label.
  // auxWrite non-zero writes one sector per auxiliary command, else many per WRITE(10). Returns 0,
  // the first failing write's status, or 1 for a size that cannot hold the volume.
  int buildFAT(uint32_t first, uint32_t total, int lun, uint32_t flags, const char* label, unsigned char auxWrite);
  int buildFAT12(uint32_t first, uint32_t total, int lun, uint32_t flags, const char* label, unsigned char auxWrite);
  int buildFAT16(uint32_t first, uint32_t total, int lun, uint32_t flags, const char* label, unsigned char auxWrite);
  int buildFAT32(uint32_t first, uint32_t total, int lun, uint32_t flags, const char* label, unsigned char auxWrite);
  // Clears both FATs and the root directory that the boot sector describes and writes the label.
  int Clear_FAT(uint32_t volumeStart, int lun, const char* label, const unsigned char* boot512, unsigned char auxWrite);
  // 32 sectors per track; 2 heads up to 65536 sectors, else 16.
  static void sec2chs(uint32_t total, uint32_t* sectorsPerTrack, uint32_t* heads, uint32_t* cylinders);
  // From byte 396 of an information page, in sectors.
  static uint32_t GetAlignmentClusterSize(const unsigned char* page);
  // Sector 0 of the LUN: 1 unreadable, 2 no signature, 3 first partition empty, 0 otherwise.
  uint32_t checkMBR(int lun);

  // Reads into a 512-byte local block; 18 bytes reach the caller on success.
  uint32_t Request_Sense(unsigned char* buffer, uint32_t length);
  // 1 in the output when the mode header's device-specific byte is non-zero, else 0.
  uint32_t FF01__Get_WriteProtect(unsigned char* writeProtected);
  // Compares two n-byte little-endian numbers: 0 equal (or n = 0), 1 left greater, 2 left smaller.
  static uint32_t CompareValue(const unsigned char* left, const unsigned char* right, unsigned char n);

  // Copies the target to the command object; 1 when its kind is not in the command's mask.
  uint32_t setCommanderTarget(CSCSICommander& commander, unsigned char mask) const {
    commander.setTarget(m_target);
    return m_target.inMask(mask) ? 0 : 1;
  }
  // Runs one command method on a command object aimed at this target; 1 without sending unless this
  // build serves the target's kind and the kind is in the command's mask.
  template <class Call>
  uint32_t forward(Call&& call, unsigned char mask = mvk::kMaskAllKinds) const {
    if (!m_target.isServed()) return 1;
    CSCSICommander commander;
    if (setCommanderTarget(commander, mask) != 0) return 1;
    return call(commander);
  }

#include "sdk/common/api/session_function.inc"

 private:
  mvk::Target m_target;
  CDevString m_devString;
  unsigned char m_ucPassThrough = 1;  // drives reached through SCSI commands (always on Linux)
  unsigned char m_ucU3 = 0;           // mode-table variant
};

namespace mvk {

// Aims a function object at the unit an identifier of this build names: the SCSI generic number on
// Linux; in the Windows build a drive letter, through its device-table row's HID path when the row
// has one.
void aimUnit(CSCSIFunction& unit, int identifier);
// The identifiers discovery probes, in order ("/dev/sg0" to "/dev/sg15"; drive letters C to Z).
std::vector<int> probedUnits();

}  // namespace mvk
