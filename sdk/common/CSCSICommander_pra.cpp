// Private-area (F7 00 A0-A8), configuration (F7 00 20-26), service-query (F7 00 00) and random-number
// (F7 00 E2) commands.
#include "sdk/common/CSCSICommander.h"
#include "data/byte_order.h"
#include "sdk/common/mvk_config.h"

#include <cstring>

namespace {

constexpr uint8_t kU3 = 0x00;

// Common start of the private-area commands and the size queries: byte 3 holds the area, or the
// domain type for U3CFG__Calculate_Closest. Callers add their own parameters from byte 4 on.
mvk::Cdb u3(uint8_t code, unsigned char area) {
  mvk::Cdb cdb = mvk::Cdb::grouped(kU3, code);
  cdb[3] = area;
  return cdb;
}

// Rounding modes 0, 1 and 2 are accepted. Both size queries check this before a command is built.
bool validRounding(unsigned char rounding) { return rounding <= 2; }

// A 4-byte little-endian reply into out, written only on success.
uint32_t readWord(CSCSICommander& c, const mvk::Cdb& cdb, uint32_t* out) {
  unsigned char reply[4] = {};
  uint32_t status = c.sendInCopied(cdb, reply, sizeof reply, sizeof reply);
  if (status == 0) *out = loadLE32(reply);
  return status;
}

// Size rounding queries: byte 3 the area or domain type, bytes 4-7 the request, byte 8 the rounding.
uint32_t closestSize(CSCSICommander& c, uint8_t code, unsigned char byte3, uint32_t requested, unsigned char rounding,
                     uint32_t* closest) {
  mvk::Cdb cdb = u3(code, byte3);
  // The requested size is little-endian, the same order in which readWord() decodes the answer.
  cdb.le32(4, requested);
  cdb[8] = rounding;
  return readWord(c, cdb, closest);
}

}  // namespace

// The record is cleared before the transfer, so after a failure it holds zeros and not old values.
// The 16 reply bytes are decoded as four little-endian words instead of being copied over the
// struct, which keeps the result independent of the host's byte order.
uint32_t CSCSICommander::U3PRA__Get_Area_Parameters(unsigned char area, TPrivateArea* record) {
  if (!record) return 1;
  *record = TPrivateArea{};
  unsigned char block[16] = {};
  uint32_t status = sendInCopied(u3(0xA0, area), block, sizeof block, sizeof block);
  if (status == 0)
    *record = TPrivateArea{loadLE32(block), loadLE32(block + 4), loadLE32(block + 8), loadLE32(block + 12)};
  return status;
}

// Same command as U3PRA__Get_Area_Parameters, but with a sub-index in byte 4 and the reply handed
// over undecoded. Just 16 and 32 are valid lengths; with another length the buffer is not even
// cleared.
uint32_t CSCSICommander::U3PRA__Get_Area_Parameters_Buffer(unsigned char area, unsigned char subIndex,
                                                           unsigned char* buffer, uint32_t length) {
  if (!buffer || (length != 16 && length != 32)) return 1;
  std::memset(buffer, 0, length);
  mvk::Cdb cdb = u3(0xA0, area);
  cdb[4] = subIndex;
  return sendInCopied(cdb, buffer, length, length);
}

uint32_t CSCSICommander::U3PRA__Get_Configuration_Boundaries(unsigned char area, uint32_t* boundary) {
  if (!boundary) return 1;
  *boundary = 0;
  return readWord(*this, u3(0xA1, area), boundary);
}

// The format is not sent: it serves only to check the length, 20 bytes for format 1 and 36 for
// format 2. Both guards come from the configuration. The one in byte 7 is sent each time, while
// the one in byte 6 is sent only when changeKey is non-zero.
uint32_t CSCSICommander::U3PRA__Configure_Private_Area(unsigned char area, const unsigned char* block, uint32_t length,
                                                       unsigned char changeKey, unsigned char format) {
  if (!block) return 1;
  if (!(format == 1 && length == 20) && !(format == 2 && length == 36)) return 1;
  const mvk::Config& cfg = mvk::config();
  mvk::Cdb cdb = u3(0xA2, area);
  cdb[6] = changeKey ? cfg.changeKeyGuard[0] : 0;
  cdb[7] = cfg.configureGuard[0];
  // The cast only satisfies send(), which takes one pointer type for both directions; with
  // MVK_DIR_OUT the block is the source.
  return send(cdb, MVK_DIR_OUT, const_cast<unsigned char*>(block), length, mvk::kTimeoutConfigure);
}

// Shorthand for format 1. The length is checked by the called overload too, so a 36-byte block
// needs the five-argument call.
uint32_t CSCSICommander::U3PRA__Configure_Private_Area(unsigned char area, const unsigned char* block, uint32_t length,
                                                       unsigned char changeKey) {
  if (length != 20) return 1;
  return U3PRA__Configure_Private_Area(area, block, length, changeKey, 1);
}

uint32_t CSCSICommander::U3PRA__Calculate_Closest_Valid_Size(unsigned char area, uint32_t requested,
                                                             unsigned char rounding, uint32_t* closest) {
  if (!closest) return 1;
  *closest = 0;
  // Comes after the output is set to 0, so a refused rounding mode gives the caller 0 as well as
  // status 1.
  if (!validRounding(rounding)) return 1;
  return closestSize(*this, 0xA3, area, requested, rounding, closest);
}

namespace {
// Password-block commands: the first `sent` bytes of the caller's block go straight out.
uint32_t passwordBlock(CSCSICommander& c, uint8_t code, unsigned char area, const unsigned char* block, uint32_t length,
                       uint32_t sent, unsigned char user) {
  // A longer block is accepted and its tail ignored, while a shorter one is refused because send()
  // would read past its end. Opening an area and making it public send 16 bytes; the two commands
  // that change or reassign a password send 32.
  if (!block || length < sent) return 1;
  mvk::Cdb cdb = u3(code, area);
  cdb[4] = user;
  return c.send(cdb, MVK_DIR_OUT, const_cast<unsigned char*>(block), sent);
}
}  // namespace

uint32_t CSCSICommander::U3PRA__Open(unsigned char area, const unsigned char* block, uint32_t length,
                                     unsigned char user) {
  return passwordBlock(*this, 0xA4, area, block, length, 16, user);
}

// Sends user 0 in byte 4, as do the short form of U3PRA__Change_Password and
// U3PRA__Make_SecureDisk_Public.
uint32_t CSCSICommander::U3PRA__Open(unsigned char area, const unsigned char* block, uint32_t length) {
  return U3PRA__Open(area, block, length, 0);
}

uint32_t CSCSICommander::U3PRA__Close(unsigned char area) { return send(u3(0xA5, area), MVK_DIR_NONE, nullptr, 0); }

uint32_t CSCSICommander::U3PRA__Change_Password(unsigned char area, const unsigned char* block, uint32_t length,
                                                unsigned char user) {
  return passwordBlock(*this, 0xA6, area, block, length, 32, user);
}

uint32_t CSCSICommander::U3PRA__Change_Password(unsigned char area, const unsigned char* block, uint32_t length) {
  return U3PRA__Change_Password(area, block, length, 0);
}

// Takes no user argument; byte 4 is always 0 for this command.
uint32_t CSCSICommander::U3PRA__Make_SecureDisk_Public(unsigned char area, const unsigned char* block,
                                                       uint32_t length) {
  return passwordBlock(*this, 0xA7, area, block, length, 16, 0);
}

uint32_t CSCSICommander::U3PRA__ReAssign_The2ndPassword(unsigned char area, const unsigned char* block, uint32_t length,
                                                        unsigned char user) {
  return passwordBlock(*this, 0xA8, area, block, length, 32, user);
}

uint32_t CSCSICommander::U3CFG__Calculate_Closest(unsigned char domainType, uint32_t requested, unsigned char rounding,
                                                  uint32_t* closest) {
  if (!closest) return 1;
  *closest = 0;
  // Domain types other than 2 and 3 are refused before sending, with *closest already 0. The rest
  // of the path is shared with U3PRA__Calculate_Closest_Valid_Size and differs only in the command
  // code and in what byte 3 means.
  if ((domainType != 2 && domainType != 3) || !validRounding(rounding)) return 1;
  return closestSize(*this, 0x20, domainType, requested, rounding, closest);
}

uint32_t CSCSICommander::U3CFG__Get_Device_Configuration(TDeviceConfiguration* table) {
  if (!table) return 1;
  mvk::Cdb cdb = mvk::Cdb::grouped(kU3, 0x21);
  // The command announces a whole sector, while the caller receives sizeof *table bytes. The reply
  // lands on the struct as raw bytes, so a change to the struct's layout changes how the reply is
  // read.
  cdb.le32(3, mvk::kSectorSize);
  return sendInCopied(cdb, reinterpret_cast<unsigned char*>(table), sizeof *table);
}

uint32_t CSCSICommander::U3CFG__Set_Device_Configuration(const TDeviceConfiguration* table) {
  // A count above the eight entries would check (and describe) entries that do not exist.
  if (!table || table->ucCount > kMvkMaxDomains) return 1;
  // The used entries must be numbered by their position: a count of 3 needs 0, 1, 2 in that order.
  // Gaps, duplicates and reordering are refused. Entries beyond the count are not checked but are
  // still sent, since the whole table goes out.
  for (unsigned i = 0; i < table->ucCount; ++i)
    if (table->media[i].ucNumber != i) return 1;
  return sendOutCopied(mvk::Cdb::grouped(kU3, 0x22), reinterpret_cast<const unsigned char*>(table), sizeof *table,
                       sizeof *table);
}

uint32_t CSCSICommander::U3CFG__Domain_Add(const TMediaConfiguration* domain) {
  if (!domain) return 1;
  // The entry is sent as it stands in memory, without the numbering check that
  // U3CFG__Set_Device_Configuration makes.
  return sendOutCopied(mvk::Cdb::grouped(kU3, 0x23), reinterpret_cast<const unsigned char*>(domain), sizeof *domain,
                       sizeof *domain);
}

uint32_t CSCSICommander::U3CFG__Domain_Remove(const unsigned char* domains, uint32_t count) {
  // One byte per domain to remove. The command itself has no count field, so the number of domains
  // shows only in the data length.
  if (!domains || count > kMvkMaxDomains) return 1;
  return sendOutCopied(mvk::Cdb::grouped(kU3, 0x24), domains, count, count);
}

uint32_t CSCSICommander::U3CFG__Domain_Change_Type(unsigned char domain, unsigned char type, uint16_t flags) {
  // The flags are split by hand into low byte, then high byte, whatever the host's order: 0x0102
  // is sent as 02 01.
  const unsigned char data[4] = {domain, type, uint8_t(flags), uint8_t(flags >> 8)};
  return sendOutCopied(mvk::Cdb::grouped(kU3, 0x25), data, sizeof data, sizeof data);
}

uint32_t CSCSICommander::U3CFG__Domain_Set_Flags(unsigned char domain, uint16_t flags) {
  const unsigned char data[3] = {domain, uint8_t(flags), uint8_t(flags >> 8)};
  return sendOutCopied(mvk::Cdb::grouped(kU3, 0x26), data, sizeof data, sizeof data);
}

uint32_t CSCSICommander::U3CFG__Domain_Set_Flags_for_SetWriteProtect_Temporarily(unsigned char domain, uint16_t flags) {
  // Only the low byte of the flags is sent and the high byte is fixed at 0, so 0x0102 goes out as
  // 02 00. The value in byte 4 is the other difference from U3CFG__Domain_Set_Flags.
  const unsigned char data[3] = {domain, uint8_t(flags), 0};
  mvk::Cdb cdb = mvk::Cdb::grouped(kU3, 0x26);
  cdb[4] = 0x50;
  return sendOutCopied(cdb, data, sizeof data, sizeof data);
}

uint32_t CSCSICommander::U3SD__Query_Service(uint16_t service, unsigned char* buffer, uint32_t length) {
  // The range is 1 to 65536. The upper limit does not fit 16 bits, which is why the length takes
  // four bytes in the command: 65536 becomes 00 00 01 00 in bytes 5-8.
  if (!buffer || length == 0 || length > 65536) return 1;
  std::memset(buffer, 0, length);
  const mvk::Config& cfg = mvk::config();
  mvk::Cdb cdb = mvk::Cdb::grouped(kU3, 0x00);
  cdb.le16(3, service);
  cdb.le32(5, length);
  cdb[9] = cfg.queryGuard[0];
  cdb[10] = cfg.queryGuard[1];
  // The reply goes directly into the caller's buffer, with no copy between. The buffer was cleared
  // above, so bytes that the transfer does not fill read as zero.
  return send(cdb, MVK_DIR_IN, buffer, length);
}

// Requests 64 bytes whatever the length says; length only shows that the buffer is large enough. A
// caller with a larger buffer must not count on the bytes after the first 64.
uint32_t CSCSICommander::U3CE_Generate_Random_number(unsigned char* buffer, uint16_t length) {
  if (!buffer || length < 64) return 1;
  return send(mvk::Cdb::grouped(kU3, 0xE2), MVK_DIR_IN, buffer, 64);
}
