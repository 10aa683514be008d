// The vendor command set: one block per method, its data phase and its argument checks.
#include "sdk/mac/VendorInterface.h"

#include "sdk/common/mvk_config.h"
#include "data/byte_order.h"

#include "macos/syslog.h"

#include <algorithm>
#include <cstring>

namespace zuzmac {
namespace {

using Block = std::array<uint8_t, 16>;

// Lowest byte first: 0x1234 in two bytes at 3 puts 0x34 at 3 and 0x12 at 4. The caller keeps at +
// bytes within the 16-byte block.
void putLe(Block& b, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
// Highest byte first, the order of the standard READ(10) and WRITE(10) fields and of the CD write
// command; most other fields in the vendor blocks use putLe.
void putBe(Block& b, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

// FF <code> <group> with a 16-bit page little-endian at 3-4.
Block paged(uint8_t code, uint16_t page) {
  // Bytes not listed in the braces are zero, here and in the other blocks, so unused fields need
  // no clearing.
  Block b{0xFF, code, 0x00};
  putLe(b, 3, page, 2);
  return b;
}

// Configured byte that NTU_Query_Service and MCU_GetNormalHiddenSize both place at position 10 of
// their block.
uint8_t guard() { return mvk::config().queryGuard[1]; }

// The count field of READ(10) and WRITE(10) is 16 bits wide, so larger requests have to be split.
constexpr uint32_t kMaxChunk = 65535;

}  // namespace

// READ(10)/WRITE(10) in runs of at most 65535 blocks of `unit` bytes, stopping at the first failure.
static int transferRuns(VendorInterface& v, uint8_t opcode, uint8_t direction, uint32_t lba, uint32_t count,
                        uint8_t* buffer, uint32_t unit) {
  // 100000 blocks become a run of 65535 and one of 34465, the second starting 65535 blocks further
  // on in both address and buffer. Blocks moved before a failure stay moved.
  while (count) {
    uint32_t n = std::min(count, kMaxChunk);
    Block b{opcode};
    putBe(b, 2, lba, 4);
    putBe(b, 7, n, 2);
    if (int r = v.sendCommand(b.data(), direction, buffer, n * unit, kCommandTimeOut)) return r;
    lba += n;
    count -= n;
    buffer += size_t(n) * unit;
  }
  return 0;
}

int VendorInterface::MCU_ReadSectors(uint32_t secNo, uint32_t count, uint8_t* buffer, uint32_t size) {
  if (count == 0) return 0;
  // The product is taken in 64 bits: 8388608 sectors are 2^32 bytes, which would wrap to 0 in 32
  // bits and pass the check.
  if (!buffer || uint64_t(size) < uint64_t(count) * 512) return 1;
  // Clearing first means that after a failed run the sectors that were not read hold zeros rather
  // than old contents.
  std::memset(buffer, 0, size_t(count) * 512);
  return transferRuns(*this, 0x28, kDirIn, secNo, count, buffer, 512);
}

int VendorInterface::MCU_ReadBlocks(uint32_t secNo, uint32_t blocks, uint8_t* buffer, uint32_t size,
                                    uint32_t blkPerSec) {
  if (blocks == 0) return 0;
  // A block here is blkPerSec times 512 bytes, so 4 gives the 2048-byte blocks of the CD read.
  // Address and count are in these blocks, while size stays in bytes. The unit has to fit the
  // 32-bit parameter of transferRuns.
  uint64_t unit = 512ull * blkPerSec;
  if (blkPerSec == 0 || unit > 0xFFFFFFFFu || !buffer || uint64_t(size) < blocks * unit) return 1;
  std::memset(buffer, 0, size_t(blocks * unit));
  return transferRuns(*this, 0x28, kDirIn, secNo, blocks, buffer, uint32_t(unit));
}

int VendorInterface::MCU_WriteSectors(uint32_t secNo, uint32_t count, uint8_t* buffer, uint32_t size) {
  if (count == 0) return 0;
  if (!buffer || uint64_t(size) < uint64_t(count) * 512) return 1;
  return transferRuns(*this, 0x2A, kDirOut, secNo, count, buffer, 512);
}

int VendorInterface::MCU_ReadPage(const char* tag, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 528) return -1;
  Block b{0x06, 0x05};
  // At most four characters go to bytes 2 to 5, without a terminator; "RD" fills bytes 2 and 3 and
  // the rest stays zero.
  if (tag) std::memcpy(&b[2], tag, std::min<size_t>(std::strlen(tag), 4));
  b[8] = 0x80;
  int r = send(b, kDirIn, buffer, 528);
  // Only failures of the command are logged; a buffer that is null or too small returns -1
  // silently.
  if (r) macos::systemLog("SC command fail");
  return r;
}

int VendorInterface::MCU_PVC0WritePage(uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 512) return -1;
  return send({0xFF, 0x0D, 0x01}, kDirOut, buffer, 512);
}

int VendorInterface::MCU_SCSI_Out9bytesAndIn9bytes_Through_Device_UART(const uint8_t* nine, uint8_t* buffer,
                                                                       uint32_t size) {
  if (!buffer || size < 16) return -1;  // the reply is 16 bytes
  Block b{0xFF, 0x08, 0x01};
  // Copies up to the first zero byte, so a zero inside the nine bytes ends the copy and the rest
  // of the field stays zero. A null pointer sends nine zeros.
  for (size_t i = 0; nine && i < 9 && nine[i]; ++i) b[3 + i] = nine[i];
  int r = send(b, kDirIn, buffer, 16);
  if (r) macos::systemLog("SC command fail");
  return r;
}

int VendorInterface::NTU_Query_Service(uint16_t service, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 512) return -1;
  // The service number sits little-endian at bytes 3 and 4.
  Block b{0xFF, 0x00, 0x00, uint8_t(service), uint8_t(service >> 8), 0x00, 0x02, 0x00, 0x00, 0x02, guard()};
  return send(b, kDirIn, buffer, 512);
}

int VendorInterface::MCU_GetNormalHiddenSize(uint32_t* sectors) {
  if (!sectors) return -1;
  uint8_t reply[20] = {};
  int r = send({0xFF, 0x00, 0x00, 0x08, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, guard()}, kDirIn, reply, 20);
  // This count is big-endian at the end of the 20-byte reply, unlike the sizes read with loadLE32
  // elsewhere. The output changes only when the command succeeds.
  if (r == 0) *sectors = uint32_t(reply[16]) << 24 | uint32_t(reply[17]) << 16 | uint32_t(reply[18]) << 8 | reply[19];
  return r;
}

// The device does the rounding: the requested size goes little-endian to bytes 4 to 7, the
// direction to byte 8, and the chosen size comes back as four bytes.
int VendorInterface::NTU_Calculate_Closest(uint8_t type, uint32_t reqSec, uint8_t roundDir, uint32_t* size) {
  if ((type != 2 && type != 3) || roundDir > 2) return 1;
  if (!size) return -1;
  Block b{0xFF, 0x20, 0x00, type};
  putLe(b, 4, reqSec, 4);
  b[8] = roundDir;
  uint8_t reply[4] = {};
  int r = send(b, kDirIn, reply, 4);
  if (r == 0) *size = loadLE32(reply);
  return r;
}

// The caller must provide 512 bytes; there is no size parameter to check.
// NTU_Domain_Set_Flags_StartStop shows the layout of the start: a count, then entries of 8 bytes.
int VendorInterface::NTU_Get_Device_Configuration(uint8_t* buffer) {
  if (!buffer) return 1;
  return send({0xFF, 0x21, 0x00, 0x00, 0x02}, kDirIn, buffer, 512);
}

int VendorInterface::NTU_Set_Device_Configuration(uint8_t* configuration) {
  if (!configuration) return -1;
  // 65 bytes are a count byte and eight 8-byte entries, 1 + 8 * 8.
  return send({0xFF, 0x22, 0x00}, kDirOut, configuration, 65);
}

int VendorInterface::NTU_Domain_Add(uint8_t* media) {
  if (!media) return -1;
  return send({0xFF, 0x23, 0x00}, kDirOut, media, 8);
}

int VendorInterface::NTU_Domain_Remove(uint8_t* domains, uint8_t lunNum) {
  // One byte is sent per domain, so lunNum is also the length of the data phase and the buffer
  // must hold that many.
  if (!domains || lunNum > 8) return -1;
  return send({0xFF, 0x24, 0x00}, kDirOut, domains, lunNum);
}

int VendorInterface::NTU_Domain_Change_Type(uint8_t domain, uint8_t type, uint16_t property) {
  uint8_t data[4] = {domain, type, uint8_t(property), uint8_t(property >> 8)};
  return send({0xFF, 0x25, 0x00}, kDirOut, data, 4);
}

int VendorInterface::NTU_Domain_Set_Flags(uint8_t domain, uint16_t property, bool temp) {
  uint8_t data[3] = {domain, uint8_t(property), uint8_t(property >> 8)};
  return send({0xFF, 0x26, 0x00, 0x00, uint8_t(temp ? 0x50 : 0x00)}, kDirOut, data, 3);
}

// Reads the present flags first, so that only bit 0x0002 changes and the others go back as they
// were: start clears the bit, stop sets it. Flags 0x0003 become 0x0001 on start.
int VendorInterface::NTU_Domain_Set_Flags_StartStop(uint8_t domain, bool start) {
  uint8_t config[512] = {};
  if (NTU_Get_Device_Configuration(config)) return -1;
  // The first byte is the number of entries. The domain has to be below it and below 8, the number
  // of entries a configuration can carry.
  if (config[0] == 0 || domain >= config[0] || domain >= 8) return -3;
  // Entries follow the count byte: domain 1 starts at byte 9, and its flags are bytes 11 and 12.
  const uint8_t* media = &config[1 + 8 * domain];
  uint16_t flags = loadLE16(&media[2]);
  flags = start ? uint16_t(flags & ~0x0002) : uint16_t(flags | 0x0002);
  uint8_t data[3] = {domain, uint8_t(flags), uint8_t(flags >> 8)};
  return send({0xFF, 0x26, 0x00, 0x00, 0x53}, kDirOut, data, 3);
}

// Sends flags chosen by the caller without reading the present ones, so bits missing from property
// are not preserved.
int VendorInterface::NTU_Domain_Set_Flags_StartStop_cmd(uint8_t domain, uint16_t property, bool startStopEnabled) {
  uint8_t data[3] = {domain, uint8_t(property), uint8_t(property >> 8)};
  return send({0xFF, 0x26, 0x00, 0x00, uint8_t(startStopEnabled ? 0x53 : 0x00)}, kDirOut, data, 3);
}

int VendorInterface::NTU_CD_Lock(uint8_t lun, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 128) return -1;
  return send({0xFF, 0x40, 0x00, lun}, kDirOut, buffer, 128);
}

int VendorInterface::NTU_CD__Unlock(uint8_t lun) { return send({0xFF, 0x41, 0x00, lun}, kDirNone, nullptr, 0); }

int VendorInterface::NTU_CD__WriteBuffer(uint8_t lun, uint32_t addr, uint32_t blockNum, uint8_t* buffer,
                                         uint32_t size) {
  if (blockNum == 0) return 0;
  // The length of a transfer is 32 bits, so at most 2097151 blocks of 2048 bytes go in one
  // command. Unlike transferRuns, this does not split larger requests.
  if (!buffer || uint64_t(size) < uint64_t(blockNum) * 2048 || uint64_t(blockNum) * 2048 > 0xFFFFFFFFu) return 1;
  Block b{0xFF, 0x42, 0x00, lun};
  putBe(b, 4, addr, 4);
  putBe(b, 8, blockNum, 4);
  return send(b, kDirOut, buffer, blockNum * 2048);
}

int VendorInterface::NTU__Write_Page(uint16_t page, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 512) return -1;
  // size is a lower limit for the caller's buffer; the transfer is 512 bytes whatever its value.
  // The other page commands do the same.
  return send(paged(0x60, page), kDirOut, buffer, 512);
}

int VendorInterface::NTU__Read_Page(uint16_t page, uint32_t value, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 512) return -1;
  Block b = paged(0x61, page);
  putLe(b, 5, value, 4);
  return send(b, kDirIn, buffer, 512);
}

namespace {
// Block for the password commands. The page takes bytes 3 and 4 when wide, otherwise byte 3 alone
// with byte 4 zero. The password is exactly 7 bytes at 5 to 11, so pw must point to at least that
// many.
Block withPassword(uint8_t code, uint16_t page, const uint8_t* pw, bool wide) {
  Block b{0xFF, code, 0x00};
  if (wide)
    putLe(b, 3, page, 2);
  else
    b[3] = uint8_t(page);
  std::memcpy(&b[5], pw, 7);
  return b;
}
}  // namespace

int VendorInterface::NTU__Write_Protected_Page(uint16_t page, const uint8_t* pw, uint8_t* buffer, uint32_t size) {
  if (!pw) return 1;
  if (!buffer || size < 512) return -1;
  return send(withPassword(0x62, page, pw, true), kDirOut, buffer, 512);
}

int VendorInterface::NTU__Read_Protected_Page(uint16_t page, const uint8_t* pw, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 512) return -1;
  // The buffer is cleared before the password is checked, so a null password returns 1 and still
  // leaves zeros. The write form checks the password first.
  std::memset(buffer, 0, 512);
  if (!pw) return 1;
  return send(withPassword(0x63, page, pw, true), kDirIn, buffer, 512);
}

// This and the next three commands have no data phase: page and password travel inside the command
// block itself.
int VendorInterface::NTU__Set_Write_Password(uint8_t page, const uint8_t* pw) {
  return pw ? send(withPassword(0x64, page, pw, false), kDirNone, nullptr, 0) : 1;
}
int VendorInterface::NTU__Set_Read_Password(uint8_t page, const uint8_t* pw) {
  return pw ? send(withPassword(0x65, page, pw, false), kDirNone, nullptr, 0) : 1;
}
int VendorInterface::NTU__Remove_Read_Password(uint8_t page, const uint8_t* pw) {
  return pw ? send(withPassword(0x66, page, pw, false), kDirNone, nullptr, 0) : 1;
}
int VendorInterface::NTU__Remove_Write_Password(uint8_t page, const uint8_t* pw) {
  return pw ? send(withPassword(0x67, page, pw, false), kDirNone, nullptr, 0) : 1;
}

int VendorInterface::NTU__Get_Current_Number_of_Attempts(uint16_t page, uint8_t* rdNOA, uint8_t* wtNOA) {
  if (!rdNOA || !wtNOA) return 1;
  uint8_t reply[2] = {};
  // Two separate counters come back, reading first and writing second; neither output is touched
  // on failure.
  int r = send(paged(0x68, page), kDirIn, reply, 2);
  if (r == 0) {
    *rdNOA = reply[0];
    *wtNOA = reply[1];
  }
  return r;
}

int VendorInterface::NTU__Clear_Page_Passwords(uint16_t page) { return send(paged(0x69, page), kDirNone, nullptr, 0); }

int VendorInterface::NTU__Write_Secure_Page(uint16_t page, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 512) return -1;
  return send(paged(0x6A, page), kDirOut, buffer, 512);
}

int VendorInterface::NTU__Read_Secure_Page(uint16_t page, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 512) return -1;
  std::memset(buffer, 0, 512);
  return send(paged(0x6B, page), kDirIn, buffer, 512);
}

int VendorInterface::NTU__Set_Secure_Page(uint16_t page, const uint8_t* pw) {
  // Here the password is 16 bytes and goes in the data phase, not in the block. The cast only
  // adapts the pointer type, as the transfer direction is out.
  return pw ? send(paged(0x6C, page), kDirOut, const_cast<uint8_t*>(pw), 16) : 1;
}
int VendorInterface::NTU__Clear_Secure_Page(uint16_t page, const uint8_t* pw) {
  return pw ? send(paged(0x6D, page), kDirOut, const_cast<uint8_t*>(pw), 16) : 1;
}
int VendorInterface::NTU__Open_Secure_Page(uint16_t page, const uint8_t* pw) {
  return pw ? send(paged(0x6E, page), kDirOut, const_cast<uint8_t*>(pw), 16) : 1;
}

int VendorInterface::NTU__Set_Current_Cipher_Suite() { return send({0xFF, 0x80, 0x00, 0x01}, kDirNone, nullptr, 0); }

// Each generated method needs a buffer of at least len bytes and transfers exactly len. Errors in
// the arguments give -1, which runHandshake reports like a failed command.
#define ZUZ_SESSION_STEP(name, code, dir, len)                \
  int VendorInterface::name(uint8_t* buffer, uint32_t size) { \
    if (!buffer || size < (len)) return -1;                   \
    return send({0xFF, code, 0x00}, dir, buffer, len);        \
  }
// The codes rise in the order in which runHandshake issues the commands. The two Verify steps
// differ in direction: for the device its answer is read, for the host the computed answer is
// written.
ZUZ_SESSION_STEP(NTU__RSA_Get_Device_Public_Key, 0x81, kDirIn, 128)
ZUZ_SESSION_STEP(NTU__RSA_Set_Host_Public_Key, 0x82, kDirOut, 128)
ZUZ_SESSION_STEP(NTU__RSA_Set_Host_Random_Challenge, 0x83, kDirOut, 64)
ZUZ_SESSION_STEP(NTU__RSA_Verify_Device_Public_Key, 0x84, kDirIn, 64)
ZUZ_SESSION_STEP(NTU__RSA_Get_Device_Random_Challenge, 0x85, kDirIn, 64)
ZUZ_SESSION_STEP(NTU__RSA_Verify_Host_Public_Key, 0x86, kDirOut, 64)
ZUZ_SESSION_STEP(NTU__RSA_Set_Host_Secret_Number, 0x87, kDirOut, 64)
ZUZ_SESSION_STEP(NTU__RSA_Get_Device_Secret_Number, 0x88, kDirIn, 64)
#undef ZUZ_SESSION_STEP

int VendorInterface::NTU__Terminate_Secure_Session() { return send({0xFF, 0x89, 0x00}, kDirNone, nullptr, 0); }

// Check_TerminateSecureSession takes type 0 as no session being open. Both outputs keep their
// values when the command fails.
int VendorInterface::NTU__Get_Secure_Session_Type(uint8_t* type, uint8_t* domainIndex) {
  if (!type || !domainIndex) return -1;
  uint8_t reply[8] = {};
  int r = send({0xFF, 0x8A, 0x00}, kDirIn, reply, 8);
  if (r == 0) {
    *type = reply[0];
    *domainIndex = reply[1];
  }
  return r;
}

int VendorInterface::NTU__Start_Secure_Access(uint8_t domain, uint8_t secureType) {
  return send({0xFF, 0x8B, 0x00, domain, secureType}, kDirNone, nullptr, 0);
}

// Delivers the 64 bytes that encryptPVCKey produced, so a session has to be open. Its code 0x8F is
// the one Check_OpenPVC0 looks for among the reported errors.
int VendorInterface::NTU_PVCFuncOpen(uint8_t mark, uint8_t* buffer, uint32_t size) {
  if (mark > 3) return 2;
  if (!buffer || size < 64) return -1;
  return send({0xFF, 0x8F, 0x00, 0x02, mark}, kDirOut, buffer, 64);
}

int VendorInterface::NTU_PVCFuncAction(uint8_t mark, uint8_t type, uint8_t* buffer, uint32_t size) {
  if (mark > 3) return 2;
  if (type > 4) return 3;
  // Closing carries no data, and a buffer passed with it is taken as an error rather than ignored.
  if (type == 3) return buffer ? 3 : send({0xFF, 0x8F, 0x00, 3, mark}, kDirNone, nullptr, 0);
  // Type 1 sends 128 bytes, types 0, 2 and 4 send 64. Type 2 builds the same command block as
  // NTU_PVCFuncOpen.
  uint32_t length = type == 1 ? 128 : 64;
  if (!buffer || size < length) return -1;
  return send({0xFF, 0x8F, 0x00, type, mark}, kDirOut, buffer, length);
}

int VendorInterface::NTU_Get_Area_Parameters(uint8_t domain, uint8_t* privateArea) {
  if (!privateArea) return 1;
  return send({0xFF, 0xA0, 0x00, domain}, kDirIn, privateArea, 16);
}

// Same command as NTU_Get_Area_Parameters with a user number in byte 4, but the reply is 36 bytes
// instead of 16, so the caller's buffer must be larger.
int VendorInterface::NTU_Get_Area_ParametersExt(uint8_t domain, uint8_t userID, uint8_t* privateArea) {
  if (!privateArea) return 1;
  return send({0xFF, 0xA0, 0x00, domain, userID}, kDirIn, privateArea, 36);
}

int VendorInterface::NTU_Get_Configuration_Boundaries(uint8_t value, uint32_t* sec) {
  if (!sec) return 1;
  uint8_t reply[4] = {};
  int r = send({0xFF, 0xA1, 0x00, value}, kDirIn, reply, 4);
  if (r == 0) *sec = loadLE32(reply);
  return r;
}

int VendorInterface::NTU_Configure_Private_Area(uint8_t domain, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 20) return -1;
  return send({0xFF, 0xA2, 0x00, domain, 0x00, 0x00, 0x00, mvk::config().configureGuard[0]}, kDirOut, buffer, 20);
}

int VendorInterface::NTU_Configure_Private_Area_Key_User(uint8_t domain, uint8_t* buffer, uint32_t size,
                                                         bool changekeyFlag, uint8_t userIDcount) {
  if (userIDcount > 2) return -1;
  // Four bytes plus 16 for each user: 4, 20 or 36. With one user this is the length
  // NTU_Configure_Private_Area sends.
  uint32_t length = 4 + 16u * userIDcount;
  if (!buffer || size < length) return -1;
  return send(
      {0xFF, 0xA2, 0x00, domain, 0x00, 0x00, uint8_t(changekeyFlag ? 0x41 : 0x00), mvk::config().configureGuard[0]},
      kDirOut, buffer, length);
}

// Counterpart of NTU_Calculate_Closest that names a domain in byte 3 in place of a type.
int VendorInterface::NTU_Calculate_Closest_Valid_Size(uint8_t domain, uint32_t reqSec, uint8_t roundDir,
                                                      uint32_t* sec) {
  if (roundDir > 2 || !sec) return 1;
  Block b{0xFF, 0xA3, 0x00, domain};
  putLe(b, 4, reqSec, 4);
  b[8] = roundDir;
  uint8_t reply[4] = {};
  int r = send(b, kDirIn, reply, 4);
  if (r == 0) *sec = loadLE32(reply);
  return r;
}

int VendorInterface::NTU_Open(uint8_t domain, uint8_t* buffer, uint32_t size, uint8_t userIDIndex, uint8_t timeInterval,
                              uint8_t autoLogout) {
  // The interval must stay below 128; higher values are refused before anything is sent.
  if (timeInterval >= 128 || !buffer || size < 16) return -1;
  return send({0xFF, 0xA4, 0x00, domain, userIDIndex, timeInterval, autoLogout}, kDirOut, buffer, 16);
}

int VendorInterface::NTU_Close(uint8_t domain) { return send({0xFF, 0xA5, 0x00, domain}, kDirNone, nullptr, 0); }

int VendorInterface::NTU_Change_Password(uint8_t domain, uint8_t* buffer, uint32_t size, uint8_t userIDIndex) {
  if (!buffer || size < 32) return -1;
  return send({0xFF, 0xA6, 0x00, domain, userIDIndex}, kDirOut, buffer, 32);
}

int VendorInterface::NTU_Make_SecureDisk_Public(uint8_t domain, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 16) return -1;
  return send({0xFF, 0xA7, 0x00, domain}, kDirOut, buffer, 16);
}

int VendorInterface::NTU_ReAssign_The2ndPassword(uint8_t domain, uint8_t* buffer, uint32_t size, uint8_t userIDcount) {
  // The only count accepted is 0, and it is not placed in the command.
  if (userIDcount != 0 || !buffer || size < 32) return -1;
  return send({0xFF, 0xA8, 0x00, domain}, kDirOut, buffer, 32);
}

int VendorInterface::NTU_Keep_Open(uint8_t domain) { return send({0xFF, 0xAA, 0x00, domain}, kDirNone, nullptr, 0); }

int VendorInterface::NTU_Create_Trusted_Host_ID(uint8_t domain, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 32) return -1;
  return send({0xFF, 0xC0, 0x00, domain}, kDirOut, buffer, 32);
}

int VendorInterface::NTU_Get_Trusted_Host_ID(uint8_t domain, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 64) return -1;
  return send({0xFF, 0xC1, 0x00, domain}, kDirIn, buffer, 64);
}

int VendorInterface::NTU_TrustOpen_Private_Area(uint8_t domain, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 80) return -1;
  return send({0xFF, 0xC2, 0x00, domain}, kDirOut, buffer, 80);
}

int VendorInterface::NTU_Ready_Not_Ready_Pulse(uint8_t value) {
  return send({0xFF, 0x00, 0x01, value}, kDirNone, nullptr, 0);
}

// The same command as NTU_Ready_Not_Ready_Pulse with the value 0xF8.
int VendorInterface::Set_Logout_with_USB_Suspend() { return send({0xFF, 0x00, 0x01, 0xF8}, kDirNone, nullptr, 0); }

int VendorInterface::NTU_Detach_Attach(uint32_t detach, uint32_t attach, uint32_t reboot) {
  uint8_t data[12];
  // Packs three little-endian 32-bit values behind each other: detach at 0, attach at 4, reboot at
  // 8.
  for (int i = 0; i < 4; ++i) {
    data[i] = uint8_t(detach >> (8 * i));
    data[4 + i] = uint8_t(attach >> (8 * i));
    data[8 + i] = uint8_t(reboot >> (8 * i));
  }
  return send({0xFF, 0x01, 0x01}, kDirOut, data, 12);
}

int VendorInterface::NTU_Get_FW_Version_Vendor_String(uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 62) return -1;
  std::memset(buffer, 0, 62);
  return send({0xFF, 0x03, 0x01}, kDirIn, buffer, 62);
}

int VendorInterface::NTU_Get_Error_Code(uint32_t* code) {
  if (!code) return -1;
  uint16_t op = 0, error = 0;
  int r = NTU_Get_Error_Code_OP(&op, &error);
  // Operation 0x8F with error 2 gives 0x008F0002.
  if (r == 0) *code = uint32_t(op) << 16 | error;  // u32 at reply bytes 0-3
  return r;
}

// The error comes before the operation in the reply. Check_OpenPVC0 uses both, the operation to
// see which command failed and the error to see why.
int VendorInterface::NTU_Get_Error_Code_OP(uint16_t* operationCode, uint16_t* errorCode) {
  if (!operationCode || !errorCode) return -1;
  uint8_t reply[512] = {};
  int r = send({0xFF, 0x02, 0x01}, kDirIn, reply, 512);
  if (r == 0) {
    *errorCode = loadLE16(&reply[0]);
    *operationCode = loadLE16(&reply[2]);
  }
  return r;
}

namespace {
// FF <code> 01 [LUN] [address LE 4-7] [count LE 8-11].
Block hidSectors(uint8_t code, uint8_t lun, uint32_t addr, uint32_t count) {
  Block b{0xFF, code, 0x01, lun};
  putLe(b, 4, addr, 4);
  putLe(b, 8, count, 4);
  return b;
}

// Checks of the unit-sized forms: 0 go on; else the result.
int interPageChecks(uint32_t secNo, const uint8_t* buffer, uint32_t size, uint32_t interPage, bool& done) {
  // done tells the caller to return at once, which separates a request for no sectors, a success,
  // from checks that passed. It becomes false only at the end.
  done = true;
  if (secNo == 0) return 0;
  if (!buffer || uint64_t(size) < uint64_t(std::max<uint32_t>(interPage, 1)) * 512) return -1;
  // A unit transfer has to cover exactly one unit, so 8 sectors need interPage 8. With interPage 0
  // just a single sector is allowed.
  if (interPage != 0 && secNo != interPage) return 2;
  if (interPage == 0 && secNo != 1) return 3;
  done = false;
  return 0;
}
}  // namespace

// The whole range goes in one command since there is no data to transfer.
int VendorInterface::MCU_HidClear_Sectors(uint8_t lun, uint32_t addr, uint32_t secNo) {
  return send(hidSectors(0x07, lun, addr, secNo), kDirNone, nullptr, 0);
}

int VendorInterface::MCU_HidRead_Sector(uint8_t lun, uint32_t addr, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 512) return -1;
  std::memset(buffer, 0, 512);
  return send(hidSectors(0x06, lun, addr, 0), kDirIn, buffer, 512);
}

int VendorInterface::MCU_HidRead_Sector_InterPage(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer,
                                                  uint32_t size, uint32_t interPage) {
  bool done = false;
  int r = interPageChecks(secNo, buffer, size, interPage, done);
  if (done) return r;
  // The count is sent only in the unit form; a single sector uses 0, giving the same block as
  // MCU_HidRead_Sector.
  return send(hidSectors(0x06, lun, addr, interPage ? secNo : 0), kDirIn, buffer,
              std::max<uint32_t>(interPage, 1) * 512);
}

int VendorInterface::MCU_HidWrite_Sector(uint8_t lun, uint32_t addr, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 512) return -1;
  return send(hidSectors(0x05, lun, addr, 0), kDirOut, buffer, 512);
}

int VendorInterface::MCU_HidWrite_Sector_InterPage(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer,
                                                   uint32_t size, uint32_t interPage) {
  bool done = false;
  int r = interPageChecks(secNo, buffer, size, interPage, done);
  if (done) return r;
  return send(hidSectors(0x05, lun, addr, interPage ? secNo : 0), kDirOut, buffer,
              std::max<uint32_t>(interPage, 1) * 512);
}

int VendorInterface::MCU_HidRead_Sectors(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer, uint32_t size) {
  if (secNo == 0) return 0;
  if (!buffer || uint64_t(size) < uint64_t(secNo) * 512) return -1;
  std::memset(buffer, 0, size_t(secNo) * 512);
  // One command for each sector, ending at the first failure: sectors read so far stay in the
  // buffer and the rest are zero from the clearing above.
  for (uint32_t i = 0; i < secNo; ++i)
    if (int r = MCU_HidRead_Sector(lun, addr + i, buffer + size_t(i) * 512, 512)) return r;
  return 0;
}

int VendorInterface::MCU_HidWrite_Sectors(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer, uint32_t size) {
  if (secNo == 0) return 0;
  if (!buffer || uint64_t(size) < uint64_t(secNo) * 512) return -1;
  for (uint32_t i = 0; i < secNo; ++i)
    if (int r = MCU_HidWrite_Sector(lun, addr + i, buffer + size_t(i) * 512, 512)) return r;
  return 0;
}

// A run split at flash-unit boundaries: head singly (16 on failure), whole units (32), tail singly (48).
static int unitRuns(uint32_t addr, uint32_t count, uint32_t unit,
                    const std::function<int(uint32_t at, uint32_t n, uint32_t offset)>& move) {
  // Sectors up to the next unit boundary, or fewer if the run ends before it. With address 5,
  // count 20 and unit 8 the head is 5 to 7, whole units start at 8 and 16, and sector 24 is the
  // tail. An aligned address gives 0, and unit 0 makes the whole run single sectors.
  uint32_t head = unit ? std::min(count, (unit - addr % unit) % unit) : count;
  uint32_t done = 0;
  for (; done < head; ++done)
    if (move(addr + done, 1, done)) return 16;
  // The test of unit keeps a zero unit from looping without progress.
  for (; unit && count - done >= unit; done += unit)
    if (move(addr + done, unit, done)) return 32;
  for (; done < count; ++done)
    if (move(addr + done, 1, done)) return 48;
  return 0;
}

int VendorInterface::MCU_HidRead_Sectors_InterPage(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer,
                                                   uint32_t size, uint32_t interPage) {
  if (secNo == 0) return 0;
  if (!buffer || uint64_t(size) < uint64_t(secNo) * 512) return 1;
  return unitRuns(addr, secNo, interPage, [&](uint32_t at, uint32_t n, uint32_t offset) {
    // A single sector passes interPage 0, because interPageChecks wants exactly that form for it.
    // What this call returns on failure is replaced by 16, 32 or 48 in unitRuns.
    return MCU_HidRead_Sector_InterPage(lun, at, n, buffer + size_t(offset) * 512, n * 512, n == 1 ? 0 : n);
  });
}

int VendorInterface::MCU_HidWrite_Sectors_InterPage(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer,
                                                    uint32_t size, uint32_t interPage) {
  if (secNo == 0) return 0;
  if (!buffer || uint64_t(size) < uint64_t(secNo) * 512) return 1;
  return unitRuns(addr, secNo, interPage, [&](uint32_t at, uint32_t n, uint32_t offset) {
    // Follows the same split as reading. When a step fails, the sectors before it have already
    // been written.
    return MCU_HidWrite_Sector_InterPage(lun, at, n, buffer + size_t(offset) * 512, n * 512, n == 1 ? 0 : n);
  });
}

int VendorInterface::MCU_FH_ReadSectors(uint8_t, uint32_t addr, uint32_t secNo, uint8_t* buffer, uint32_t size,
                                        uint32_t) {
  // The LUN and the last parameter are not used: this is the ordinary sector read, with its checks
  // and its splitting into runs.
  return MCU_ReadSectors(addr, secNo, buffer, size);
}

int VendorInterface::MCU_FH_WriteSectors(uint8_t, uint32_t addr, uint32_t secNo, uint8_t* buffer, uint32_t size,
                                         uint32_t) {
  return MCU_WriteSectors(addr, secNo, buffer, size);
}

int VendorInterface::MCU_FH_CDReadSectors(uint8_t, uint32_t addr, uint32_t secNo, uint8_t* buffer, uint32_t size,
                                          uint32_t) {
  // 4 selects blocks of 2048 bytes, so addr and secNo count CD blocks here, not 512-byte sectors.
  return MCU_ReadBlocks(addr, secNo, buffer, size, 4);
}

int VendorInterface::MCU_FH_CDWriteSectors(uint8_t lun, uint32_t addr, uint32_t secNo, uint8_t* buffer, uint32_t size,
                                           uint32_t) {
  return NTU_CD__WriteBuffer(lun, addr, secNo, buffer, size);
}

int VendorInterface::NTU_SCD_TryToMountICCardToMscHidOrCcidInterface(uint8_t interface, uint8_t* mountedTo) {
  if (interface > 1 || !mountedTo) return 1;
  uint8_t reply[10] = {};
  int r = send({0xFF, 0x07, 0x03, interface}, kDirIn, reply, 10);
  // Of the ten reply bytes only the first is passed on, and only on success.
  if (r == 0) *mountedTo = reply[0];
  return r;
}

int VendorInterface::NTU_SCD_TryToMountICCardToMscHidOrCcidInterface_EMV(uint8_t interface, uint8_t* mountedTo) {
  if (interface > 1 || !mountedTo) return 1;
  uint8_t reply[10] = {};
  // Differs from the form above only in the 1 at byte 4.
  int r = send({0xFF, 0x07, 0x03, interface, 0x01}, kDirIn, reply, 10);
  if (r == 0) *mountedTo = reply[0];
  return r;
}

int VendorInterface::NTU_SCD_GetATR(uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 512) return -1;
  return send({0xFF, 0x00, 0x03}, kDirIn, buffer, 512);
}

int VendorInterface::NTU_SCD_GetRSP(uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 512) return -1;
  return send({0xFF, 0x01, 0x03}, kDirIn, buffer, 512);
}

int VendorInterface::NTU_SCD_SendCommand_OutData(const uint8_t* header, uint8_t* buffer, uint32_t size) {
  if (!buffer || size < 512) return -1;
  Block b{0xFF, 0x02, 0x03};
  // Five header bytes go to 4 to 8. Here the header may be null and is then sent as zeros, while
  // NTU_SCD_SendCommand_GetRSP requires it.
  if (header) std::memcpy(&b[4], header, 5);
  return send(b, kDirOut, buffer, 512);
}

int VendorInterface::NTU_SCD_SendCommand_GetRSP(const uint8_t* header, uint8_t* buffer, uint32_t size) {
  if (!header || !buffer || size < 512) return -1;
  Block b{0xFF, 0x03, 0x03};
  std::memcpy(&b[4], header, 5);
  return send(b, kDirIn, buffer, 512);
}

int VendorInterface::NTU_SCD_Disconnect() { return send({0xFF, 0x04, 0x03}, kDirNone, nullptr, 0); }

int VendorInterface::NTU_SCD_Connect(uint8_t value) {
  // Values above 1 are refused without sending. The value sits in byte 4, behind a zero byte.
  return value > 1 ? 1 : send({0xFF, 0x05, 0x03, 0x00, value}, kDirNone, nullptr, 0);
}

int VendorInterface::NTU_SCD_Reset(uint8_t value) {
  return value > 1 ? 1 : send({0xFF, 0x06, 0x03, 0x00, value}, kDirNone, nullptr, 0);
}

// Keeps the key in the object and sends nothing to the device. With flag false the stored key is
// zeroed and marked as not set; the key argument is then ignored and may be null.
int VendorInterface::initPVC0(bool flag, const uint8_t* key) {
  if (!flag) {
    _bPVC0Key.fill(0);
    _blHadSetPVC0Key = false;
    return 0;
  }
  if (!key) return 1;
  std::memcpy(_bPVC0Key.data(), key, _bPVC0Key.size());
  _blHadSetPVC0Key = true;
  return 0;
}

int VendorInterface::iniAPPVC0(const uint8_t* key) {
  if (!key) return 1;
  // The application key goes into the same storage as a key set through initPVC0 and replaces it;
  // the extra flag records where it came from.
  initPVC0(true, key);
  _blHadSetAP_PVC0 = true;
  return 0;
}

int VendorInterface::getAPPVC0(uint8_t* output, uint32_t size) {
  if (!output) return 1;
  if (size < 64) return 2;
  // Clears all of size and then writes 64 bytes, so a buffer of 100 bytes ends in 36 zeros.
  std::memset(output, 0, size);
  std::memcpy(output, _bPVC0Key.data(), 64);
  return 0;
}

}  // namespace zuzmac
