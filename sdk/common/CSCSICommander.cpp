/*
 * Sends the standard SCSI commands and holds the send path that the vendor commands use as well. A
 * command checks its arguments, builds a block and calls send, either directly or through
 * sendInCopied or sendOutCopied, which put a zero-filled buffer between the caller and the device.
 * send puts the target into a new transporter and returns that transporter's status. 0 means
 * success, and refused arguments give 1 before anything is sent.
 */
#include "sdk/common/CSCSICommander.h"

#include <cstring>
#include <limits>
#include <vector>

CSCSICommander::~CSCSICommander() = default;

#ifndef MVK_SDK_WINDOWS
uint32_t CSCSICommander::DismountVolume() { return 1; }
uint32_t CSCSICommander::LockVolume() { return 1; }
uint32_t CSCSICommander::UnlockVolume() { return 1; }
#endif

uint32_t CSCSICommander::setTransporterTarget(CSCSITransporter& transport, unsigned char mask) const {
  // The target is copied even when the mask then refuses it, so callers must check the result
  // before using the transport.
  transport.setTarget(m_target);
  return m_target.inMask(mask) ? 0 : 1;
}

uint32_t CSCSICommander::send(const mvk::Cdb& cdb, unsigned char direction, unsigned char* buffer, uint32_t length,
                              uint32_t timeout, unsigned char mask) {
  if (!m_target.isServed()) return 1;
  CSCSITransporter transport;
  if (setTransporterTarget(transport, mask) != 0) return 1;
  return transport.SendSCSICmd(cdb.data(), direction, buffer, length, timeout);
}

uint32_t CSCSICommander::sendInCopied(const mvk::Cdb& cdb, unsigned char* out, uint32_t copyLength,
                                      uint32_t blockLength, uint32_t timeout) {
  // A copyLength above blockLength would read past the end of the local block.
  if (!out || copyLength > blockLength) return 1;
  std::vector<unsigned char> block(blockLength, 0);
  uint32_t status = send(cdb, MVK_DIR_IN, block.data(), blockLength, timeout);
  if (status == 0) std::memcpy(out, block.data(), copyLength);
  return status;
}

uint32_t CSCSICommander::sendOutCopied(const mvk::Cdb& cdb, const unsigned char* data, uint32_t copyLength,
                                       uint32_t blockLength, uint32_t timeout) {
  // Null data is accepted with a copyLength of 0 and sends a block of zeros.
  if ((!data && copyLength) || copyLength > blockLength) return 1;
  std::vector<unsigned char> block(blockLength, 0);
  if (copyLength) std::memcpy(block.data(), data, copyLength);
  return send(cdb, MVK_DIR_OUT, block.data(), blockLength, timeout);
}

uint32_t CSCSICommander::TestUnitReady(unsigned char* sense18) { return send(mvk::Cdb{}, MVK_DIR_NONE, sense18, 0); }

uint32_t CSCSICommander::Request_Sense(unsigned char* buffer, uint32_t length) {
  if (!buffer || length < 18) return 1;
  // 0x12 is the allocation length, 18, and must match the length passed to send. A longer buffer
  // still receives only 18 bytes.
  return send(mvk::Cdb{0x03, 0x00, 0x00, 0x00, 0x12}, MVK_DIR_IN, buffer, 18, mvk::kTimeoutStandard, mvk::kMaskNoHid);
}

uint32_t CSCSICommander::Get_Inquiry(unsigned char* buffer44) {
  if (!buffer44) return 1;
  // 0x2C is 44, the same length as the transfer.
  return sendInCopied(mvk::Cdb{0x12, 0x00, 0x00, 0x00, 0x2C}, buffer44, 44, 44);
}

uint32_t CSCSICommander::readDriveCapacity(unsigned char* buffer8) {
  if (!buffer8) return 1;
  return send(mvk::Cdb{0x25}, MVK_DIR_IN, buffer8, 8);
}

uint32_t CSCSICommander::FF01__Get_ModeSense(unsigned char* buffer, uint32_t length) {
  if (!buffer || length < 8) return 1;
  return send(mvk::Cdb{0x5A}, MVK_DIR_IN, buffer, 8);
}

uint32_t CSCSICommander::Read_Sectors(uint32_t start, uint32_t count, unsigned char* buffer, unsigned char /*unit*/) {
  // The block carries a 16-bit count; a larger one would disagree with the data length.
  if (!buffer || count > 0xFFFF) return 1;
  return send(mvk::readWrite10(0x28, start, uint16_t(count)), MVK_DIR_IN, buffer, count * mvk::kSectorSize);
}

uint32_t CSCSICommander::Write_Sectors(uint32_t start, uint32_t count, unsigned char* buffer, unsigned char /*unit*/,
                                       uint32_t unitsPerSector) {
  if (!buffer || count > 0xFFFF) return 1;
  // Computed in 64 bits so that the limit check sees the true size. 65535 sectors of 512 bytes
  // with 128 units give 4294901760, which still fits; 129 units give 4328455680, which 32 bits
  // would wrap to 33488384.
  uint64_t length = uint64_t(unitsPerSector) * count * mvk::kSectorSize;
  if (length > std::numeric_limits<uint32_t>::max()) return 1;
  // The block carries the plain sector count; unitsPerSector only enlarges the data that goes with
  // it.
  return send(mvk::readWrite10(0x2A, start, uint16_t(count)), MVK_DIR_OUT, buffer, uint32_t(length));
}
