// Auxiliary commands (F7 01 code), information-page transfers (C6 05, C6 06) and the UART
// pass-through (F7 08 01).
#include "sdk/common/CSCSICommander.h"
#include "data/byte_order.h"

#include <cstring>

namespace {
constexpr uint8_t kAux = 0x01;
// Parameters of a grouped command start at byte 3 of the block, which is where the methods below
// write theirs.
mvk::Cdb aux(uint8_t code) { return mvk::Cdb::grouped(kAux, code); }
}  // namespace

uint32_t CSCSICommander::U3AUX__Ready_Not_Ready_Pulse(unsigned char lun, unsigned char flag) {
  // Any nonzero flag is sent as 0x50.
  return send(mvk::Cdb::grouped(kAux, 0x00, {lun, uint8_t(flag ? 0x50 : 0x00)}), MVK_DIR_NONE, nullptr, 0);
}

uint32_t CSCSICommander::Set_Logout_with_USB_Suspend() {
  // Uses the same code 0x00 as the pulse above. The second parameter, 0xF8, tells them apart, as a
  // pulse carries only 0x50 or 0x00 there.
  return send(mvk::Cdb::grouped(kAux, 0x00, {0x7F, 0xF8}), MVK_DIR_NONE, nullptr, 0);
}

uint32_t CSCSICommander::U3AUX__Detach_Attach(uint32_t detach, uint32_t attach, uint32_t reboot) {
  unsigned char data[12];
  const uint32_t values[3] = {detach, attach, reboot};
  // Three little-endian words at offsets 0, 4 and 8, independent of the host's byte order; a
  // detach of 5 becomes 05 00 00 00.
  for (int v = 0; v < 3; ++v) storeLE32(data + 4 * v, values[v]);
  return send(aux(0x01), MVK_DIR_OUT, data, sizeof data);
}

uint32_t CSCSICommander::U3AUX__Get_Error_Code(uint16_t* errorNumber, uint16_t* commandCode) {
  if (!errorNumber || !commandCode) return 1;
  unsigned char record[4] = {};
  // Reads a full sector and keeps its first 4 bytes. On failure both outputs stay as the caller
  // had them.
  uint32_t status = sendInCopied(aux(0x02), record, sizeof record);
  if (status == 0) {
    *errorNumber = loadLE16(record);
    *commandCode = loadLE16(record + 2);
  }
  return status;
}

uint32_t CSCSICommander::U3AUX__Get_FW_Version_Vendor_String(unsigned char* buffer, uint16_t length) {
  if (!buffer || length < 24) return 1;
  return send(aux(0x03), MVK_DIR_IN, buffer, 24);
}

uint32_t CSCSICommander::Get_Authenticate_Code(unsigned char* buffer512) {
  if (!buffer512) return 1;
  return sendInCopied(aux(0x0A), buffer512, mvk::kSectorSize);
}

uint32_t CSCSICommander::Set_Authenticate_Code(const unsigned char* buffer, uint32_t length) {
  if (!buffer || length > mvk::kSectorSize) return 1;
  // A code shorter than a sector is padded with zeros, so the transfer size does not depend on
  // length.
  return sendOutCopied(aux(0x0B), buffer, length);
}

uint32_t CSCSICommander::Write_Limited_InfoBlock(unsigned char* buffer512) {
  if (!buffer512) return 1;
  return send(aux(0x0D), MVK_DIR_OUT, buffer512, mvk::kSectorSize);
}

uint32_t CSCSICommander::AUX__Set_Token_PrivateKey_Or_RNG(unsigned char kind, unsigned char* buffer, uint32_t length) {
  // The sector goes out straight from the caller's buffer without padding, so a shorter buffer
  // would be read past its end.
  if (!buffer || length < mvk::kSectorSize) return 1;
  mvk::Cdb cdb = aux(0x0E);
  cdb[3] = kind;
  return send(cdb, MVK_DIR_OUT, buffer, mvk::kSectorSize);
}

uint32_t CSCSICommander::AUX__Get_Token_Secret_Number(unsigned char* buffer, uint32_t length) {
  if (!buffer || length < mvk::kSectorSize) return 1;
  // Goes through a local block, so a failed read leaves the caller's buffer unchanged.
  return sendInCopied(aux(0x0F), buffer, mvk::kSectorSize);
}

uint32_t CSCSICommander::Get_ExtraLED_Status(unsigned char* first, unsigned char* second, unsigned char* third) {
  if (!first || !second || !third) return 1;
  unsigned char block[2] = {};
  uint32_t status = sendInCopied(aux(0x10), block, sizeof block);
  // The first byte packs two 2-bit values: 0x09 gives 1 for first and 2 for second. The outputs
  // are written only on success.
  if (status == 0) {
    *first = block[0] & 3;
    *second = (block[0] >> 2) & 3;
    *third = block[1];
  }
  return status;
}

uint32_t CSCSICommander::Set_ExtraLED_Status(unsigned char first, unsigned char second, unsigned char third) {
  // The reverse of the unpacking in Get_ExtraLED_Status: 1 and 2 give 1 | 8 = 0x09. Nothing is
  // masked here, so first and second must be 0 to 3 to read back the same; a first of 4 would land
  // in the bits of second.
  const unsigned char data[2] = {uint8_t(first | second << 2), third};
  return sendOutCopied(aux(0x11), data, sizeof data);
}

uint32_t CSCSICommander::SCSI_Out9bytesAndIn9bytes_Through_Device_UART(const unsigned char* out9,
                                                                       unsigned char* reply512) {
  if (!out9 || !reply512) return 1;
  mvk::Cdb cdb = mvk::Cdb::grouped(0x08, 0x01);
  // The nine bytes fill bytes 3 to 11, exactly the rest of the 12-byte block.
  std::memcpy(&cdb[3], out9, 9);
  return send(cdb, MVK_DIR_IN, reply512, mvk::kSectorSize);
}

uint32_t CSCSICommander::Get_Info_Page(const char* name, unsigned char* page528) {
  if (!page528) return 1;
#ifdef MVK_SDK_WINDOWS
  if (m_target.type == mvk::kTargetHidPath) {
    // The HID channel takes only the grouped form: the page's first 512 bytes, the rest zero.
    mvk::Cdb grouped = aux(0x04);
    if (name) std::memcpy(&grouped[3], name, strnlen(name, 4));
    // The copy below fills only the first sector, so the tail is zeroed here. On this path a
    // failed read leaves the page all zero, whereas the path below leaves it untouched.
    std::memset(page528, 0, mvk::kInfoPageSize);
    return sendInCopied(grouped, page528, mvk::kSectorSize, mvk::kSectorSize);
  }
#endif
  mvk::Cdb cdb{0xC6, 0x05};
  // At most 4 characters go into bytes 2 to 5, so a 4-character name needs no terminator. A
  // shorter name leaves the remaining bytes zero, and a null name leaves all four zero.
  if (name) std::memcpy(&cdb[2], name, strnlen(name, 4));
  // The block size is given because the default of one sector is smaller than the page.
  return sendInCopied(cdb, page528, mvk::kInfoPageSize, mvk::kInfoPageSize);
}

uint32_t CSCSICommander::Write_Info_Page(const unsigned char* page) {
  if (!page) return 1;
  // Only the first sector of the page is written, although Get_Info_Page returns a longer one. The
  // third byte, 0x01, separates this from the retry number below, which sends 0x00.
  return sendOutCopied(mvk::Cdb{0xC6, 0x06, 0x01}, page, mvk::kSectorSize);
}

uint32_t CSCSICommander::FF01_Write_Secure_Retry_NO(unsigned char number) {
  // The number is the first byte of an otherwise zero sector. The address of the parameter is
  // enough, as sendOutCopied copies it before sending.
  return sendOutCopied(mvk::Cdb{0xC6, 0x06, 0x00}, &number, 1);
}
