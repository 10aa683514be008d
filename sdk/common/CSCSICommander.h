// The command object: fills one 12-byte command block per device command and sends it.
#pragma once

#include "sdk/common/cdb.h"
#include "sdk/common/device_records.h"
#ifdef MVK_SDK_WINDOWS
#include "sdk/windows/CSCSITransporter.h"
#else
#include "sdk/linux/CSCSITransporter.h"
#endif

#include <cstdint>

class CSCSICommander {
 public:
  CSCSICommander() = default;
  explicit CSCSICommander(int index) : m_target(index) {}
  virtual ~CSCSICommander();

  uint32_t setTargetType(unsigned char type) { return m_target.setType(type); }
  unsigned char getTargetType() const { return m_target.type; }
  uint32_t setTarget(int index) { return m_target.setIndex(index); }
  uint32_t setTarget(char letter, void* volume) { return m_target.setVolume(letter, volume); }
  uint32_t setTarget(const mvk::Target& target) {
    m_target = target;
    return 0;
  }
  int getTarget() const { return m_target.index; }
  const mvk::Target& target() const { return m_target; }

  // Volume handling belongs to other platform builds; 1 here.
  uint32_t DismountVolume();
  uint32_t LockVolume();
  uint32_t UnlockVolume();

  // Standard SCSI commands.
  uint32_t TestUnitReady(unsigned char* sense18);
  uint32_t Request_Sense(unsigned char* buffer, uint32_t length);
  uint32_t Get_Inquiry(unsigned char* buffer44);
  uint32_t readDriveCapacity(unsigned char* buffer8);
  uint32_t FF01__Get_ModeSense(unsigned char* buffer, uint32_t length);
  uint32_t Read_Sectors(uint32_t start, uint32_t count, unsigned char* buffer, unsigned char unit);
  uint32_t Write_Sectors(uint32_t start, uint32_t count, unsigned char* buffer, unsigned char unit,
                         uint32_t unitsPerSector);

  // Vendor command families (tables shared with the forwarders of CSCSIFunction).
#define MVK_FORWARD(name, params, args) uint32_t name params;
#include "sdk/common/commands_aux.def"
#include "sdk/common/commands_pra.def"
#include "sdk/common/commands_old.def"
#include "sdk/common/commands_storage.def"
#include "sdk/common/commands_chip.def"
#undef MVK_FORWARD
  // Bit 0 of the security chip's status reply (byte 30 grouped, byte 3 older form): 1 set, 0 clear,
  // 2 for every failure.
  uint32_t ATMEL_Read_TPE_Status(unsigned char form);
  // Authentication code blocks (512 bytes); CSCSIFunction scrambles and unscrambles them.
  uint32_t Get_Authenticate_Code(unsigned char* buffer512);
  uint32_t Set_Authenticate_Code(const unsigned char* buffer, uint32_t length);

  // Copies the target to the transport; 1 when its kind is not in the command's mask.
  uint32_t setTransporterTarget(CSCSITransporter& transport, unsigned char mask) const;
  // Sends one block to the target: 1 without sending unless this build serves the target's kind and
  // the kind is in the command's mask, else the transport's result.
  uint32_t send(const mvk::Cdb& cdb, unsigned char direction, unsigned char* buffer, uint32_t length,
                uint32_t timeout = mvk::kTimeoutStandard, unsigned char mask = mvk::kMaskAllKinds);
  // Data-in through a zero-filled local block of blockLength bytes; the first copyLength bytes go
  // to out only on success.
  uint32_t sendInCopied(const mvk::Cdb& cdb, unsigned char* out, uint32_t copyLength,
                        uint32_t blockLength = mvk::kSectorSize, uint32_t timeout = mvk::kTimeoutStandard);

  // Data-out through a zero-filled local block of blockLength bytes holding the first copyLength
  // bytes of data.
  uint32_t sendOutCopied(const mvk::Cdb& cdb, const unsigned char* data, uint32_t copyLength,
                         uint32_t blockLength = mvk::kSectorSize, uint32_t timeout = mvk::kTimeoutStandard);

#include "sdk/common/api/session_commands.inc"

 private:
  // One command per 512-byte piece: bytes 4-7 of the block carry start + i (little-endian); stops at
  // the first failure with its status. 1 before anything is sent for a null buffer or another target.
  uint32_t onePieceLoop(mvk::Cdb cdb, uint32_t start, uint64_t pieces, unsigned char* buffer, unsigned char direction,
                        uint32_t timeout);

  mvk::Target m_target;
};
