// Hidden-page commands (F7 00 60-6E), CD-ROM lock and write buffer (F7 00 40-42) and the sector
// transfers: READ(10)/WRITE(10) in CD-ROM sectors, the auxiliary one-sector loops (F7 01 05-07) and
// the hidden-disk forms (C6 0A/0B, F7 01 05/06 FF).
#include "sdk/common/CSCSICommander.h"
#include "sdk/common/mvk_config.h"

#include <cstring>
#include <limits>

namespace {

constexpr uint8_t kU3 = 0x00;
constexpr uint8_t kAux = 0x01;
constexpr uint8_t kHiddenDiskUnit = 0xFF;
constexpr uint32_t kMaxBlockCount = 0xFFFF;  // 16-bit count field of the sector blocks
constexpr uint32_t kPasswordBytes = 7;
constexpr uint32_t kSecureBlock = 16;
constexpr uint32_t kCdKeyMaterial = 128;

// Every hidden-page command starts from this layout: the page number little-endian in bytes 3-4,
// further parameters from byte 5.
mvk::Cdb pageCdb(uint8_t code, uint16_t page) {
  mvk::Cdb cdb = mvk::Cdb::grouped(kU3, code);
  cdb.le16(3, page);
  return cdb;
}

mvk::Cdb passwordCdb(uint8_t code, uint16_t page, const unsigned char* password) {
  mvk::Cdb cdb = pageCdb(code, page);
  // Seven bytes fill command bytes 5 to 11. They are copied without regard to a terminator, so the
  // caller must provide all seven, and callers of this helper must have ruled out null.
  std::memcpy(&cdb[5], password, kPasswordBytes);
  return cdb;
}

// count sectors of size bytes as one data length; 0 when it does not fit 32 bits.
uint32_t dataLength(uint64_t count, uint64_t size) {
  uint64_t length = count * size;
  return length > std::numeric_limits<uint32_t>::max() ? 0 : uint32_t(length);
}

// C6 0A / C6 0B: start big-endian in bytes 2-5, 16-bit count in bytes 7-8, guard in bytes 9-10.
mvk::Cdb hiddenDiskCdb(uint8_t code, uint32_t start, uint16_t count, const std::array<uint8_t, 2>& guard) {
  mvk::Cdb cdb{0xC6, code};
  cdb.be32(2, start);
  cdb.be16(7, count);
  cdb[9] = guard[0];
  cdb[10] = guard[1];
  return cdb;
}

// The sector is little-endian in bytes 4-7. onePieceLoop() rewrites exactly these four bytes for
// each step, and the multi-sector commands put a count behind them in bytes 8-11, so the three
// places must change together.
mvk::Cdb auxSectorCdb(uint8_t code, unsigned char unit, uint32_t sector) {
  mvk::Cdb cdb = mvk::Cdb::grouped(kAux, code);
  cdb[3] = unit;
  cdb.le32(4, sector);
  return cdb;
}

}  // namespace

uint32_t CSCSICommander::U3HA__Write_Page(uint16_t page, unsigned char* buffer512) {
  if (!buffer512) return 1;
  return send(pageCdb(0x60, page), MVK_DIR_OUT, buffer512, mvk::kSectorSize);
}

uint32_t CSCSICommander::U3HA__Read_Page(uint16_t page, uint32_t value, unsigned char* buffer512) {
  if (!buffer512) return 1;
  mvk::Cdb cdb = pageCdb(0x61, page);
  // The value occupies bytes 5-8, where the protected variant carries the first part of its
  // password.
  cdb.le32(5, value);
  return send(cdb, MVK_DIR_IN, buffer512, mvk::kSectorSize);
}

uint32_t CSCSICommander::U3HA__Write_Protected_Page(const unsigned char* password, uint16_t page,
                                                    unsigned char* buffer512) {
  if (!password || !buffer512) return 1;
  // The password goes in the command and the page in the data phase, so each protected access
  // presents the password again; this class keeps no copy of it here.
  return send(passwordCdb(0x62, page, password), MVK_DIR_OUT, buffer512, mvk::kSectorSize);
}

uint32_t CSCSICommander::U3HA__Read_Protected_Page(const unsigned char* password, uint16_t page,
                                                   unsigned char* buffer512) {
  if (!password || !buffer512) return 1;
  return send(passwordCdb(0x63, page, password), MVK_DIR_IN, buffer512, mvk::kSectorSize);
}

namespace {
// Setting and removing passwords needs no data phase: the four commands differ only in their code,
// and the password fits in the command.
uint32_t passwordOnly(CSCSICommander& c, uint8_t code, uint16_t page, const unsigned char* password) {
  if (!password) return 1;
  return c.send(passwordCdb(code, page, password), MVK_DIR_NONE, nullptr, 0);
}
}  // namespace

uint32_t CSCSICommander::U3HA__Set_Write_Password(uint16_t page, const unsigned char* password) {
  return passwordOnly(*this, 0x64, page, password);
}

uint32_t CSCSICommander::U3HA__Set_Read_Password(uint16_t page, const unsigned char* password) {
  return passwordOnly(*this, 0x65, page, password);
}

uint32_t CSCSICommander::U3HA__Remove_Read_Password(uint16_t page, const unsigned char* password) {
  return passwordOnly(*this, 0x66, page, password);
}

uint32_t CSCSICommander::U3HA__Remove_Write_Password(uint16_t page, const unsigned char* password) {
  return passwordOnly(*this, 0x67, page, password);
}

// Both counters are set to 0 before the query and stay 0 if it fails, so the status must be
// checked before a 0 is taken as a real count.
uint32_t CSCSICommander::U3HA__Get_Current_Number_of_Attempts(uint16_t page, unsigned char* readCount,
                                                              unsigned char* writeCount) {
  if (!readCount || !writeCount) return 1;
  *readCount = 0;
  *writeCount = 0;
  unsigned char reply[2] = {};
  uint32_t status = sendInCopied(pageCdb(0x68, page), reply, sizeof reply, sizeof reply);
  if (status == 0) {
    *readCount = reply[0];
    *writeCount = reply[1];
  }
  return status;
}

// Names just the page and carries no password, unlike the two Remove commands, which each need
// one.
uint32_t CSCSICommander::U3HA__Clear_Page_Passwords(uint16_t page) {
  return send(pageCdb(0x69, page), MVK_DIR_NONE, nullptr, 0);
}

// Differs from U3HA__Write_Page only in the code. No key is passed here; the 16-byte block of a
// secure page is sent separately by the set, clear and open commands below.
uint32_t CSCSICommander::U3HA__Write_Secure_Page(uint16_t page, unsigned char* buffer512) {
  if (!buffer512) return 1;
  return send(pageCdb(0x6A, page), MVK_DIR_OUT, buffer512, mvk::kSectorSize);
}

uint32_t CSCSICommander::U3HA__Read_Secure_Page(uint16_t page, unsigned char* buffer512) {
  if (!buffer512) return 1;
  return send(pageCdb(0x6B, page), MVK_DIR_IN, buffer512, mvk::kSectorSize);
}

namespace {
// Shared by the three commands that carry a 16-byte block. The block goes out as data, because
// command bytes 5 to 11 could not hold it.
uint32_t secureBlock(CSCSICommander& c, uint8_t code, uint16_t page, const unsigned char* block16) {
  if (!block16) return 1;
  return c.sendOutCopied(pageCdb(code, page), block16, kSecureBlock, kSecureBlock);
}
}  // namespace

uint32_t CSCSICommander::U3HA__Set_Secure_Page(uint16_t page, const unsigned char* block16) {
  return secureBlock(*this, 0x6C, page, block16);
}

uint32_t CSCSICommander::U3HA__Clear_Secure_Page(uint16_t page, const unsigned char* block16) {
  return secureBlock(*this, 0x6D, page, block16);
}

uint32_t CSCSICommander::U3HA__Open_Secure_Page(uint16_t page, const unsigned char* block16) {
  return secureBlock(*this, 0x6E, page, block16);
}

uint32_t CSCSICommander::U3CD__CD__Lock(unsigned char unit, const unsigned char* key, uint16_t length) {
  // A shorter buffer is refused because 128 bytes are read from it in any case.
  if (!key || length < kCdKeyMaterial) return 1;
  mvk::Cdb cdb = mvk::Cdb::grouped(kU3, 0x40);
  cdb[3] = unit;
  // Only the 128 bytes that are sent are copied, whatever the caller's length.
  return sendOutCopied(cdb, key, kCdKeyMaterial, kCdKeyMaterial);
}

uint32_t CSCSICommander::U3CD__CD__Unlock(unsigned char unit) {
  mvk::Cdb cdb = mvk::Cdb::grouped(kU3, 0x41);
  cdb[3] = unit;
  return send(cdb, MVK_DIR_NONE, nullptr, 0);
}

uint32_t CSCSICommander::U3CD__CD__WriteBuffer(unsigned char unit, uint32_t start, uint32_t count,
                                               unsigned char* buffer) {
  uint32_t length = dataLength(count, mvk::kCdSectorSize);
  // A length of 0 is an error only if sectors were asked for, since then it means the product
  // overflowed. A count of 0 is let through and sent as a transfer without data.
  if (!buffer || (count && !length)) return 1;
  mvk::Cdb cdb = mvk::Cdb::grouped(kU3, 0x42);
  cdb[3] = unit;
  // Start and count are big-endian in this command, in contrast to the little-endian fields of the
  // auxiliary sector commands.
  cdb.be32(4, start);
  cdb.be32(8, count);
  return send(cdb, MVK_DIR_OUT, buffer, length, mvk::kTimeoutCdTransfer);
}

// Sends one command for each sector and stops at the first failure, returning that status. Pieces
// before the failure have already been transferred and their number is not reported. The command
// is taken by value, so changing its address leaves the caller's copy alone. With no pieces the
// result is 0 and nothing is sent.
uint32_t CSCSICommander::onePieceLoop(mvk::Cdb cdb, uint32_t start, uint64_t pieces, unsigned char* buffer,
                                      unsigned char direction, uint32_t timeout) {
  if (!buffer || !m_target.isServed()) return 1;
  for (uint64_t i = 0; i < pieces; ++i) {
    // Address and buffer advance together: with start 100 and 512-byte sectors, the third pass
    // addresses sector 102 at buffer offset 1024.
    cdb.le32(4, uint32_t(start + i));
    uint32_t status = send(cdb, direction, buffer + i * mvk::kSectorSize, mvk::kSectorSize, timeout);
    if (status != 0) return status;
  }
  return 0;
}

uint32_t CSCSICommander::AUX__Read_One_Sector(uint32_t start, uint32_t count, unsigned char* buffer,
                                              unsigned char unit) {
  return onePieceLoop(auxSectorCdb(0x06, unit, start), start, count, buffer, MVK_DIR_IN, mvk::kTimeoutStandard);
}

uint32_t CSCSICommander::AUX__Write_One_Sector(uint32_t start, uint32_t count, unsigned char* buffer,
                                               unsigned char unit, uint32_t unitsPerSector) {
  // One sector here may stand for several 512-byte units: a count of 3 with 4 units each makes 12
  // writes, to start through start + 11. The product is formed in 64 bits so it cannot overflow,
  // and the buffer must cover all the units.
  return onePieceLoop(auxSectorCdb(0x05, unit, start), start, uint64_t(unitsPerSector) * count, buffer, MVK_DIR_OUT,
                      mvk::kTimeoutStandard);
}

// Clears the range with a single command instead of a loop: the count goes in bytes 8-11 and there
// is no data phase. It has its own timeout, separate from the one used for single-sector
// transfers.
uint32_t CSCSICommander::Vendor_Clear_Multipe_Sectors(uint32_t start, uint32_t count, unsigned char unit) {
  mvk::Cdb cdb = auxSectorCdb(0x07, unit, start);
  cdb.le32(8, count);
  return send(cdb, MVK_DIR_NONE, nullptr, 0, mvk::kTimeoutClear);
}

uint32_t CSCSICommander::Read_CDROM_Sectors(unsigned char unit, uint32_t start, uint32_t count, unsigned char* buffer) {
  // The limit keeps the later cast to 16 bits lossless; without it a count of 65537 would be sent
  // as 1.
  if (!buffer || count > kMaxBlockCount) return 1;
#ifdef MVK_SDK_WINDOWS
  // The HID channel carries vendor commands only: the blocks go as their 512-byte pieces.
  constexpr uint32_t kPieces = mvk::kCdSectorSize / mvk::kSectorSize;
  if (m_target.type == mvk::kTargetHidPath) {
    // Guards the multiplication below against wrapping to a low sector. The count needs no such
    // check, having been limited to 65535 above.
    if (start > std::numeric_limits<uint32_t>::max() / kPieces) return 1;
    return HID_Multiple_ReadSectors(unit, start * kPieces, count * kPieces, buffer);
  }
#else
  (void)unit;
#endif
  // The standard READ(10) command has no place for the unit, so that argument matters only on the
  // HID path.
  return send(mvk::readWrite10(0x28, start, uint16_t(count)), MVK_DIR_IN, buffer, count * mvk::kCdSectorSize,
              mvk::kTimeoutCdTransfer);
}

uint32_t CSCSICommander::Read_CDROM_Sectors_Per_OneSector(unsigned char unit, uint32_t start, uint32_t count,
                                                          unsigned char* buffer) {
  constexpr uint32_t kPieces = mvk::kCdSectorSize / mvk::kSectorSize;
  // The count is in CD-ROM sectors and is expanded to 512-byte pieces, one command each. With
  // 2048-byte CD-ROM sectors a count of 2 makes 8 commands.
  return onePieceLoop(auxSectorCdb(0x06, unit, start), start, uint64_t(kPieces) * count, buffer, MVK_DIR_IN,
                      mvk::kTimeoutCdTransfer);
}

uint32_t CSCSICommander::ReadScalableHidden(unsigned char* buffer, uint32_t start, uint32_t count) {
  if (!buffer || count > kMaxBlockCount) return 1;
#ifdef MVK_SDK_WINDOWS
  // A HID target takes the auxiliary form with the hidden-disk unit, so the read guard is not used
  // there. Start and count are already in 512-byte sectors and need no conversion.
  if (m_target.type == mvk::kTargetHidPath) return HID_Multiple_ReadSectors(kHiddenDiskUnit, start, count, buffer);
#endif
  return send(hiddenDiskCdb(0x0A, start, uint16_t(count), mvk::config().hiddenReadGuard), MVK_DIR_IN, buffer,
              count * mvk::kSectorSize);
}

uint32_t CSCSICommander::WriteScalableHidden(unsigned char* buffer, uint32_t start, uint32_t count) {
  if (!buffer || count > kMaxBlockCount) return 1;
#ifdef MVK_SDK_WINDOWS
  if (m_target.type == mvk::kTargetHidPath) return HID_Multiple_WriteSectors(kHiddenDiskUnit, start, count, buffer);
#endif
  // Must pair code 0x0B with the write guard, as ReadScalableHidden pairs 0x0A with the read
  // guard.
  return send(hiddenDiskCdb(0x0B, start, uint16_t(count), mvk::config().hiddenWriteGuard), MVK_DIR_OUT, buffer,
              count * mvk::kSectorSize);
}

uint32_t CSCSICommander::Vendor_HiddenDisk_Read(unsigned char form, unsigned char* buffer512, uint32_t sector) {
  // Both forms address the same sector number but encode it differently: little-endian with the
  // hidden-disk unit, or big-endian with a fixed count of 1 and the guard.
  mvk::Cdb cdb = form ? auxSectorCdb(0x06, kHiddenDiskUnit, sector)
                      : hiddenDiskCdb(0x0A, sector, 1, mvk::config().hiddenReadGuard);
  return sendInCopied(cdb, buffer512, mvk::kSectorSize);
}

uint32_t CSCSICommander::Vendor_HiddenDisk_Write(unsigned char form, unsigned char* buffer512, uint32_t sector) {
  if (!buffer512) return 1;
  mvk::Cdb cdb = form ? auxSectorCdb(0x05, kHiddenDiskUnit, sector)
                      : hiddenDiskCdb(0x0B, sector, 1, mvk::config().hiddenWriteGuard);
  return send(cdb, MVK_DIR_OUT, buffer512, mvk::kSectorSize);
}

#ifdef MVK_SDK_WINDOWS
namespace {

// The one-sector auxiliary form with the sector count in bytes 8-11 (little-endian), as one large
// HID transfer of count sectors.
template <class Transfer>
uint32_t multiSectorTransfer(const mvk::Target& target, uint8_t code, unsigned char unit, uint32_t start,
                             uint32_t count, unsigned char* buffer, Transfer transfer) {
  uint32_t length = dataLength(count, mvk::kSectorSize);
  // Zero covers two cases, no sectors and a product over 32 bits, and both are refused here. With
  // 512-byte sectors, 8388608 sectors are the first count that is too large.
  if (!buffer || length == 0) return 1;
  mvk::Cdb cdb = auxSectorCdb(code, unit, start);
  cdb.le32(8, count);
  CSCSITransporter transport;
  // The new transporter has to be given the commander's target before the transfer, or it would
  // not know which device to address.
  transport.setTarget(target);
  return (transport.*transfer)(cdb.data(), buffer, length);
}

}  // namespace

uint32_t CSCSICommander::HID_Multiple_ReadSectors(unsigned char unit, uint32_t start, uint32_t count,
                                                  unsigned char* buffer) {
  return multiSectorTransfer(m_target, 0x06, unit, start, count, buffer, &CSCSITransporter::HID_LargeRead);
}

uint32_t CSCSICommander::HID_Multiple_WriteSectors(unsigned char unit, uint32_t start, uint32_t count,
                                                   unsigned char* buffer) {
  return multiSectorTransfer(m_target, 0x05, unit, start, count, buffer, &CSCSITransporter::HID_LargeWrite);
}
#else
// Outside Windows both HID transfers fail with 1 without looking at their arguments, so callers
// can link against them on every platform.
uint32_t CSCSICommander::HID_Multiple_ReadSectors(unsigned char, uint32_t, uint32_t, unsigned char*) { return 1; }

uint32_t CSCSICommander::HID_Multiple_WriteSectors(unsigned char, uint32_t, uint32_t, unsigned char*) { return 1; }
#endif
