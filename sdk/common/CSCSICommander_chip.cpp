// Security-chip commands: F7 02 code and F7 FF 01 (grouped form), C6 1A sub-code, C6 11 and C6 A0
// (older form).
#include "sdk/common/CSCSICommander.h"
#include "sdk/common/mvk_config.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint8_t kChipGroup = 0x02;
constexpr uint8_t kRecordGroup = 0xFF;
// The record size is not a multiple of the 528 bytes of kRebuilt: 1124 = 2 * 528 + 68.
// ATMEL_Acquire_Process therefore has a remainder to place whenever it rebuilds a single record's
// worth of data.
constexpr uint32_t kRecordSize = 1124;
constexpr uint32_t kPayload = 512;
constexpr uint32_t kTrailer = 16;
constexpr uint32_t kRebuilt = kPayload + kTrailer;

// F7 02 code, or C6 1A sub.
mvk::Cdb chip(unsigned char form, uint8_t code, uint8_t sub) {
  // The form decides which of the two numbers is sent and the other is dropped: chip(form, 0x05,
  // 0xA4) gives F7 02 05 or C6 1A A4. In both forms the command number ends at byte 2, so callers
  // can fill parameters from byte 3 on without looking at the form again.
  return form ? mvk::Cdb::grouped(kChipGroup, code) : mvk::Cdb{0xC6, 0x1A, sub};
}

// Data-in into a zero-filled block; the output gets it only on success. Every failure is 1.
uint32_t readCopied(CSCSICommander& c, const mvk::Cdb& cdb, unsigned char* out, uint32_t length) {
  if (!out) return 1;
  // The transport's status is folded to 0 or 1 here, so callers of the read commands cannot tell
  // one failure from another.
  return c.sendInCopied(cdb, out, length, length, mvk::kTimeoutStandard) == 0 ? 0 : 1;
}

}  // namespace

uint32_t CSCSICommander::Leave_Finger_Chip(unsigned char form) {
  return send(chip(form, 0x0D, 0x00), MVK_DIR_NONE, nullptr, 0, mvk::kTimeoutChip);
}

// Runs in two steps told apart by start. With start 0, byte 3 is 1, no value is sent, and value2
// is advanced by the configured addends after the send, whatever its status. With start non-zero,
// byte 3 is 0 and value2 travels unchanged in bytes 5-6. value2 must hold two bytes in both cases.
uint32_t CSCSICommander::ATMEL_Start_Process(unsigned char form, unsigned char start, unsigned char mode,
                                             unsigned char* value2) {
  if (!value2 || !target().isServed()) return 1;
  mvk::Cdb cdb = chip(form, 0x03, 0xA1);
  cdb[3] = start == 0 ? 1 : 0;
  cdb[4] = mode ? 0xA1 : 0x00;
  if (start) {
    cdb[5] = value2[0];
    cdb[6] = value2[1];
  }
  uint32_t status = send(cdb, MVK_DIR_NONE, nullptr, 0, mvk::kTimeoutStandard);
  if (start == 0) {
    const auto& addends = mvk::config().atmelAddends;
    // The sums are cut back to 8 bits, so they wrap: 0xF0 + 0x20 leaves 0x10. The mode selects the
    // addend of the second byte only; the first byte has the same addend in both modes.
    value2[0] = uint8_t(value2[0] + addends[0]);
    value2[1] = uint8_t(value2[1] + (mode ? addends[1] : addends[2]));
  }
  return status;
}

uint32_t CSCSICommander::AG77C101_Conceal_Result(unsigned char form, const unsigned char* bytes9) {
  if (!bytes9) return 1;
  mvk::Cdb cdb = chip(form, 0x04, 0xA3);
  // The nine bytes fill command bytes 3 to 11 in both forms, so there is no data phase. The caller
  // must supply all nine, since no length is passed.
  std::memcpy(&cdb[3], bytes9, 9);
  return send(cdb, MVK_DIR_NONE, nullptr, 0, mvk::kTimeoutChip);
}

uint32_t CSCSICommander::Disk_Log_Out(unsigned char form) {
  return send(chip(form, 0x05, 0xA4), MVK_DIR_NONE, nullptr, 0, mvk::kTimeoutChip);
}

uint32_t CSCSICommander::ATMEL_SetKey(unsigned char form, unsigned char keyNumber, const unsigned char* key16) {
  if (!key16) return 1;
  mvk::Cdb cdb = chip(form, 0x06, 0xA5);
  // The key number travels in the command and the 16 key bytes in the data phase.
  cdb[3] = keyNumber;
  return sendOutCopied(cdb, key16, 16, 16, mvk::kTimeoutChip);
}

uint32_t CSCSICommander::ATMEL_GetEncrypt(unsigned char form, unsigned char* out16) {
  return readCopied(*this, chip(form, 0x07, 0xA6), out16, 16);
}

uint32_t CSCSICommander::ATMEL_GetSWPPass(unsigned char form, unsigned char* out16) {
  return readCopied(*this, chip(form, 0x08, 0xA7), out16, 16);
}

uint32_t CSCSICommander::ATMEL_SetSWPPass(unsigned char form, const unsigned char* password16) {
  if (!password16) return 1;
  // Only 16 bytes are read from the caller, while the length given after it is a whole sector.
  // ATMEL_SetKey passes 16 for both, so the two calls are not interchangeable.
  return sendOutCopied(chip(form, 0x09, 0xA8), password16, 16, mvk::kSectorSize, mvk::kTimeoutStandard);
}

uint32_t CSCSICommander::ATMEL_DiskStatus(unsigned char form, unsigned char* out8) {
  return readCopied(*this, chip(form, 0x0A, 0xA9), out8, 8);
}

uint32_t CSCSICommander::ATMEL_LOCK_UNLOCK_DISK(unsigned char form, unsigned char value, unsigned char lockMode) {
  mvk::Cdb cdb = chip(form, 0x0B, 0xAA);
  // The value has a place in the grouped form only; with form 0 it is ignored and byte 3 stays as
  // chip() left it. The lock mode goes to byte 4 in both forms, and a mode other than 1 counts as
  // 0.
  if (form) cdb[3] = value;
  cdb[4] = lockMode == 1 ? 0x02 : 0x00;
  return send(cdb, MVK_DIR_NONE, nullptr, 0, mvk::kTimeoutChip);
}

// Does not use chip(), because the older form is C6 11 with no sub-code. That moves the two
// parameters one byte forward: a and b sit in bytes 3-4 of the grouped form but in bytes 2-3 of
// the older one.
uint32_t CSCSICommander::AP_SFWP(unsigned char form, const unsigned char* bytes16, unsigned char a, unsigned char b) {
  if (!bytes16) return 1;
  mvk::Cdb cdb;
  if (form) {
    cdb = mvk::Cdb::grouped(kChipGroup, 0x0C);
    cdb[3] = a;
    cdb[4] = b;
  } else {
    cdb = mvk::Cdb{0xC6, 0x11, a, b};
  }
  return sendOutCopied(cdb, bytes16, 16, mvk::kSectorSize, mvk::kTimeoutStandard);
}

uint32_t CSCSICommander::ATMEL_Read_TPE_Status(unsigned char form) {
  // Every failure, another target kind included, is 2: 1 is a valid state.
  if (!target().isServed()) return 2;
  unsigned char reply[32] = {};
  mvk::Cdb cdb = form ? mvk::Cdb::grouped(0x00, 0xA0) : mvk::Cdb{0xC6, 0xA0};
  if (sendInCopied(cdb, reply, sizeof reply, sizeof reply, mvk::kTimeoutStandard) != 0) return 2;
  // The state is bit 0 of one reply byte, at offset 30 in the grouped form and 3 in the older one;
  // the other bits are masked off, so 0x03 reads as 1 and 0x02 as 0. Callers must compare with 2
  // to detect failure, not with non-zero.
  return (reply[form ? 30 : 3] & 0x01) ? 1 : 0;
}

// Reads count records of 1124 bytes and, apart from the older form with a single record, reorders
// them before they reach the caller. The output must hold count * 1124 bytes, and it is untouched
// if the transfer fails.
uint32_t CSCSICommander::ATMEL_Acquire_Process(unsigned char form, unsigned char* output, unsigned char count,
                                               uint32_t /*length*/) {
  if (!output) return 1;
  const uint32_t total = uint32_t(count) * kRecordSize;
  mvk::Cdb cdb;
  uint32_t transfer = total;
  if (form) {
    cdb = mvk::Cdb::grouped(kRecordGroup, 0x01);
    // The grouped form moves whole sectors, so the length is rounded up: with 512-byte sectors one
    // record of 1124 bytes becomes 1536. The padding stays in the local block, because the rebuild
    // below works from total and not from transfer.
    transfer = (total + mvk::kSectorSize - 1) / mvk::kSectorSize * mvk::kSectorSize;
  } else {
    cdb = mvk::Cdb{0xC6, 0x1A, 0xA2, uint8_t(count == 1 ? 1 : 0)};
  }
  cdb[6] = count;
  std::vector<unsigned char> block(transfer, 0);
  if (send(cdb, MVK_DIR_IN, block.data(), transfer, mvk::kTimeoutRecord) != 0) return 1;
  // This one case arrives already in its final order and must skip the rebuild. The grouped form
  // is rebuilt even for a single record.
  if (!form && count == 1) {
    std::memcpy(output, block.data(), kRecordSize);
    return 0;
  }
  // Payloads first, then the remainder, then the trailers: rebuilt as payload + trailer records.
  const uint32_t records = total / kRebuilt;
  const uint32_t remainder = total - records * kRebuilt;
  const unsigned char* trailers = block.data() + records * kPayload + remainder;
  for (uint32_t i = 0; i < records; ++i) {
    std::memcpy(output + i * kRebuilt, block.data() + i * kPayload, kPayload);
    std::memcpy(output + i * kRebuilt + kPayload, trailers + i * kTrailer, kTrailer);
  }
  std::memcpy(output + records * kRebuilt, block.data() + records * kPayload, remainder);
  return 0;
}
