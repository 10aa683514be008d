// Older-firmware commands: the 06, 0D and 0E forms, the flash identifier (C6 04) and the two
// hidden-disk size reads (C6 0C and the service-query form).
#include "sdk/common/CSCSICommander.h"
#include "data/byte_order.h"
#include "sdk/common/mvk_config.h"

#include <algorithm>
#include <cstring>

uint32_t CSCSICommander::FF01__SetMediaChanged() { return send(mvk::Cdb{0x06, 0x30}, MVK_DIR_NONE, nullptr, 0); }

// Bytes 4-5 carry a guard pair taken from the configuration, so the command depends on the loaded
// configuration and not on its code alone.
uint32_t CSCSICommander::FF02__Unlock_VendorCommand() {
  const auto& guard = mvk::config().unlockGuard;
  return send(mvk::Cdb{0x06, 0x1D, 0x00, 0x00, guard[0], guard[1]}, MVK_DIR_NONE, nullptr, 0);
}

uint32_t CSCSICommander::FF01__Set_WriteProtect(unsigned char first, unsigned char second) {
  return send(mvk::Cdb{0x06, 0x31, first, second}, MVK_DIR_NONE, nullptr, 0);
}

// Differs from FF01__Set_WriteProtect only in byte 4, which is 0x01 here.
uint32_t CSCSICommander::FF01__Set_WriteProtect_Temporarily(unsigned char first, unsigned char second) {
  return send(mvk::Cdb{0x06, 0x31, first, second, 0x01}, MVK_DIR_NONE, nullptr, 0);
}

uint32_t CSCSICommander::FF01__Set_WriteProtect_Temporarily_ForSpecMode(unsigned char flag) {
  const auto& guard = mvk::config().writeProtectGuard;
  // The command code depends on how the target was opened: 0x10 for an SG index target, 0x30 for
  // the others. The flag is reduced to 0 or 1, so a caller's 0x80 is sent as 1. The configured
  // guard follows in bytes 8-9.
  mvk::Cdb cdb{0x06, uint8_t(getTargetType() == mvk::kTargetSgIndex ? 0x10 : 0x30), uint8_t(flag ? 1 : 0)};
  cdb[8] = guard[0];
  cdb[9] = guard[1];
  return send(cdb, MVK_DIR_NONE, nullptr, 0);
}

namespace {
// 0D family: 8 bytes in; the first two reply bytes are the outputs, written only on success.
uint32_t passwordStatus(CSCSICommander& c, const mvk::Cdb& cdb, unsigned char* first, unsigned char* second) {
  if (!first || !second) return 1;
  unsigned char reply[8] = {};
  uint32_t status = c.sendInCopied(cdb, reply, sizeof reply, sizeof reply);
  if (status == 0) {
    *first = reply[0];
    *second = reply[1];
  }
  return status;
}

// 0E family: password guard in bytes 3-4 unless the caller's flag is set.
mvk::Cdb passwordForm(uint8_t operation, unsigned char flag) {
  mvk::Cdb cdb{0x0E, 0x00, operation};
  if (flag == 0) {
    const auto& guard = mvk::config().passwordGuard;
    cdb[3] = guard[0];
    cdb[4] = guard[1];
  }
  return cdb;
}
}  // namespace

uint32_t CSCSICommander::FF01__Get_PasswordStatus(unsigned char* first, unsigned char* second) {
  return passwordStatus(*this, mvk::Cdb{0x0D, 0x00, 0x00, 0x00, 0x08, 0x00}, first, second);
}

uint32_t CSCSICommander::FF01__ClearSecureDiskFAT(unsigned char* first, unsigned char* second) {
  return passwordStatus(*this, mvk::Cdb{0x0D, 0x00, 0x00, 0x00, 0x00, 0x01}, first, second);
}

uint32_t CSCSICommander::FF01__Tuning_Disk_and_Get_PasswordStatus(uint32_t value, unsigned char* first,
                                                                  unsigned char* second) {
  mvk::Cdb cdb{0x0D, 0x00, 0x00, 0x00, 0x00, 0x02};
  // The value goes little-endian into bytes 6-9, behind the operation number in byte 5: 0x00012345
  // is sent as 45 23 01 00.
  cdb.le32(6, value);
  return passwordStatus(*this, cdb, first, second);
}

// Packs three blocks at offsets 0, 16 and 32 of one zeroed sector. Only block2 may be null, which
// leaves its field zero. A short block is zero-padded: a length of 5 leaves 11 zero bytes behind
// it, and a length of 20 loses its last 4 bytes.
uint32_t CSCSICommander::FF01__ChangePassword(const unsigned char* block1, uint32_t length1,
                                              const unsigned char* block2, uint32_t length2,
                                              const unsigned char* block3, uint32_t length3, unsigned char flag) {
  if (!block1 || !block3) return 1;
  // Each block has a 16-byte field; longer lengths are cut to it.
  unsigned char data[mvk::kSectorSize] = {};
  std::memcpy(data, block1, std::min<uint32_t>(length1, 16));
  if (block2) std::memcpy(data + 16, block2, std::min<uint32_t>(length2, 16));
  std::memcpy(data + 32, block3, std::min<uint32_t>(length3, 16));
  // The sector is a local array, so it can go straight to send() without the copying that the
  // caller's blocks get in FF01__Lock_Unlock_Partition.
  return send(passwordForm(0x01, flag), MVK_DIR_OUT, data, sizeof data);
}

uint32_t CSCSICommander::FF01__Lock_Unlock_Partition(const unsigned char* block, uint32_t length, unsigned char flag) {
  if (!block) return 1;
  // Longer input is cut to one sector instead of being refused.
  return sendOutCopied(passwordForm(0x00, flag), block, std::min<uint32_t>(length, mvk::kSectorSize));
}

uint32_t CSCSICommander::Get_FlashExtend_ID(unsigned char flag, unsigned char* buffer) {
  if (!buffer) return 1;
#ifdef MVK_SDK_WINDOWS
  // The Windows build sends this query under a different code than the other builds; the flag byte
  // has the same place and value in both.
  mvk::Cdb cdb{0x06, 0x56, 0x00, 0x00, uint8_t(flag ? 0x5A : 0x00)};
#else
  mvk::Cdb cdb{0xC6, 0x04, 0x00, 0x00, uint8_t(flag ? 0x5A : 0x00)};
#endif
  // The flag also decides how much is written to the buffer: one sector when it is set, otherwise
  // 10 bytes. There is no length parameter, so the caller must size the buffer to match the flag.
  uint32_t length = flag ? mvk::kSectorSize : 10;
  return sendInCopied(cdb, buffer, length, length);
}

uint32_t CSCSICommander::Vendor_Read_HiddenDisk_Size_FF01(uint32_t* size) {
  if (!size) return 1;
  unsigned char reply[4] = {};
  // Every failure becomes 1 and leaves *size as it was. This reply is little-endian, while the
  // FF03 variant below reads its size big-endian from bytes 16-19 of a longer reply.
  if (sendInCopied(mvk::Cdb{0xC6, 0x0C}, reply, sizeof reply, sizeof reply) != 0) return 1;
  *size = loadLE32(reply);
  return 0;
}

uint32_t CSCSICommander::Vendor_Read_HiddenDisk_Size_FF03(uint32_t* size) {
  if (!size) return 1;
  // Service query 8 announcing 32 bytes while 20 are transferred.
  mvk::Cdb cdb = mvk::Cdb::grouped(0x00, 0x00, {0x08, 0x00, 0x20});
  // Same layout as U3SD__Query_Service: the service number in bytes 3-4, the length from byte 5,
  // the guard in bytes 9-10. Only the second guard byte is filled in here.
  cdb[10] = mvk::config().queryGuard[1];
  unsigned char reply[20] = {};
  if (sendInCopied(cdb, reply, sizeof reply, sizeof reply) != 0) return 1;
  *size = loadBE32(reply + 16);
  return 0;
}
