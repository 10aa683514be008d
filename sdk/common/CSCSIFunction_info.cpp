// Device-function object: information-page readers, size setters, authentication code, service
// readers, capacity, the mode table and the constant answers of Windows-only operations.
#include "sdk/common/CSCSIFunction.h"
#include "data/byte_order.h"
#include "sdk/common/crypto/CSCipher.h"
#include "sdk/common/mvk_config.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

using Page = std::array<unsigned char, mvk::kInfoPageSize>;

// The mode stored here decides how the shared size field at 508 is read, and whether setPageSize
// may change it.
constexpr size_t kModeByte = 172;
// One big-endian 32-bit field serves as both the public and the CD size, so storing either
// replaces the other.
constexpr size_t kPartitionSize = 508;
// The marker (502-503), the hidden size (504-507) and the partition size (508-511) lie back to
// back, so widening one would overwrite its neighbour.
constexpr size_t kHiddenMarker = 502;
constexpr size_t kHiddenSize = 504;
// Compared over six bytes, leaving out the terminating zero.
constexpr char kSignature[] = "MoRaVk";
constexpr size_t kSignatureAt = 196;

// Tells whether the hidden size field means anything. setPageSize stores the same two configured
// bytes, so a page written under one marker reads as having no hidden size under another.
bool hasHiddenMarker(const unsigned char* page) {
  const auto& marker = mvk::config().vendorMarker;
  return page[kHiddenMarker] == marker[0] && page[kHiddenMarker + 1] == marker[1];
}

// Serial character i of a page: the first 24 interleaved over bytes 98-121, the rest in order.
unsigned char serialChar(const unsigned char* page, unsigned i) {
  // Characters 0-11 take the even bytes and 12-23 the odd ones: i = 1 reads byte 100, i = 12 reads
  // byte 99 and i = 23 reads byte 121. From i = 24 the text runs on at byte 122.
  return i < 24 ? page[98 + 2 * (i % 12) + i / 12] : page[98 + i];
}

// The length byte counts a two-byte header plus two bytes per character, so 50 gives 24
// characters. Values below 2 must be caught first, as the unsigned subtraction would wrap to a
// huge count.
unsigned stringLength(unsigned char lengthByte, unsigned maximum) {
  return lengthByte < 2 ? 0 : std::min<unsigned>((lengthByte - 2u) / 2u, maximum);
}

// Needs room for count + 1 bytes in out, because the terminator goes after the copied text.
void copyText(char* out, const unsigned char* from, size_t count) {
  std::memcpy(out, from, count);
  out[count] = 0;
}

// One mode's unit count, followed by the unit numbers of its CD, secure and public areas.
struct MarkRow {
  uint32_t mode;
  int count, cd, secure, pub;
};
// U3-capable drives, then the others; -1 no such unit.
constexpr MarkRow kU3Modes[] = {{3, 1, -1, -1, 0},  {7, 2, -1, 0, 1},  {8, 1, -1, 0, 0},  {21, 2, 1, 0, -1},
                                {22, 2, 0, 1, -1},  {25, 2, 0, 1, -1}, {27, 3, 0, 1, 2},  {28, 2, 0, 1, -1},
                                {30, 1, 0, -1, -1}, {31, 3, 0, 1, 2},  {33, 2, -1, 1, 0}, {255, 1, -1, -1, 0}};
// The same mode can place its units differently in the two tables: mode 21 has the CD on unit 0
// and the secure area on unit 1 here, but the reverse for U3 drives.
constexpr MarkRow kPlainModes[] = {{3, 1, -1, -1, 0},  {7, 2, -1, 0, 1},  {8, 1, -1, 0, 0},   {12, 2, -1, 0, 1},
                                   {15, 1, -1, -1, 0}, {21, 2, 0, 1, -1}, {24, 2, 0, 1, -1},  {26, 1, -1, 0, 0},
                                   {30, 1, 0, -1, -1}, {31, 3, 0, 1, 2},  {255, 1, -1, -1, 0}};

}  // namespace

// Reads a page by name into a zero-filled block.
static uint32_t readPage(CSCSIFunction& f, const char* name, Page& page) {
  page.fill(0);
  // A null name is passed on as it is; several callers below ask for their page that way.
  return f.Get_Info_Page(name, page.data());
}

// Reads the block from the device and decrypts it in place. A result of 2 means the read worked
// but decryption did not, and the buffer has been overwritten by then.
uint32_t CSCSIFunction::Get_Authenticate_Code(unsigned char* buffer512) {
  if (!buffer512) return 1;
  uint32_t status = forward([&](CSCSICommander& c) { return c.Get_Authenticate_Code(buffer512); });
  if (status != 0) return status;
  CSCipher cipher;
  return cipher.Decrypt(buffer512) == 1 ? 0 : 2;
}

// Encrypts the caller's buffer in place before sending it, so the plain contents are gone
// afterwards, and calling again with the same buffer would encrypt it twice.
uint32_t CSCSIFunction::Set_Authenticate_Code(unsigned char* buffer512, uint32_t length) {
  // The block is 512 bytes; a longer length would read past it.
  if (!buffer512 || length > mvk::kSectorSize) return 1;
  CSCipher cipher;
  cipher.Encrypt(buffer512);
  return forward([&](CSCSICommander& c) { return c.Set_Authenticate_Code(buffer512, length); });
}

// Decodes a page the caller already holds, without device access, and does not check that the
// page's mode has a public area.
uint32_t CSCSIFunction::FF01_obtainPublicSize_with_InfoPage(const unsigned char* page, uint32_t* size) {
  if (!page || !size) return 1;
  *size = loadBE32(page + kPartitionSize);
  return 0;
}

uint32_t CSCSIFunction::FF01_obtainCDSize_with_InfoPage(const unsigned char* page, uint32_t* size) {
  if (!page || !size) return 1;
  // Mode 14 reports half of the stored value: a field of 4096 gives 2048, while in other modes it
  // gives 4096.
  uint32_t value = loadBE32(page + kPartitionSize);
  *size = page[kModeByte] == 14 ? value >> 1 : value;
  return 0;
}

// A page without the marker is not an error: it succeeds with size 0, so callers cannot tell a
// missing hidden area from one of size 0.
uint32_t CSCSIFunction::FF01_obtainHiddenSize_with_InfoPage(const unsigned char* page, uint32_t* size) {
  if (!page || !size) return 1;
  *size = hasHiddenMarker(page) ? loadBE32(page + kHiddenSize) : 0;
  return 0;
}

namespace {
enum class SizeField { Public, Cd, Hidden };

// Reads the whole page, patches one field and writes the page back, so the other bytes keep what
// the device reported. Returns 1 when the read fails, 2 when the write fails and 3 when the page
// does not suit the change.
uint32_t setPageSize(CSCSIFunction& f, SizeField field, uint32_t sectors) {
  Page page;
  if (readPage(f, "INFO", page) != 0) return 1;
  // The hidden size needs neither a signature nor a particular mode. The marker is stored along
  // with it, since the readers would otherwise report 0.
  if (field == SizeField::Hidden) {
    const auto& marker = mvk::config().vendorMarker;
    page[kHiddenMarker] = marker[0];
    page[kHiddenMarker + 1] = marker[1];
    storeBE32(&page[kHiddenSize], sectors);
  } else {
    uint8_t mode = page[kModeByte];
    // Public and CD sizes share one field, so the mode must match the requested kind. Without this
    // test a CD size could be stored as the public size of a mode 7 drive.
    bool modeFits = field == SizeField::Public ? (mode == 7 || mode == 8) : (mode == 13 || mode == 21);
    if (page[0] != 0x12 || std::memcmp(&page[kSignatureAt], kSignature, 6) != 0 || !modeFits) return 3;
    // Rounds up to a multiple of 2048 sectors: 5000 becomes 6144, and 0 stays 0. The sum is 64-bit
    // because a count near the 32-bit limit would wrap to a tiny size.
    uint64_t rounded = (uint64_t(sectors) + 2047) / 2048 * 2048;
    // 0xFFFFF800 is the largest multiple of 2048 that fits the field, so a request of 0xFFFFFFFF,
    // which rounds to 2^32, is stored as that.
    storeBE32(&page[kPartitionSize], uint32_t(std::min<uint64_t>(rounded, 0xFFFFF800u)));
  }
  return f.Write_Info_Page(page.data()) == 0 ? 0 : 2;
}
}  // namespace

uint32_t CSCSIFunction::FF01__Set_PublicPartitionSize(uint32_t sectors) {
  return setPageSize(*this, SizeField::Public, sectors);
}
uint32_t CSCSIFunction::FF01__Set_CDSize(uint32_t sectors) { return setPageSize(*this, SizeField::Cd, sectors); }
uint32_t CSCSIFunction::FF01__Set_HiddenSize(uint32_t sectors) {
  return setPageSize(*this, SizeField::Hidden, sectors);
}

namespace {
// Service query n into a 512-byte block; 4 on failure or when the reply is for another service.
uint32_t queryService(CSCSIFunction& f, uint16_t service, std::array<unsigned char, 512>& reply) {
  reply.fill(0);
  // The reply names its service in a single byte, so this check can only succeed for service
  // numbers below 256.
  if (f.U3SD__Query_Service(service, reply.data(), uint32_t(reply.size())) != 0 || reply[0] != service) return 4;
  return 0;
}
}  // namespace

// Shares service 8 with get_U3HiddenSize: the size is in reply bytes 6-7 and this limit in byte 8.
// On failure the output keeps its old value.
uint32_t CSCSIFunction::get_U3HiddenMAXNOA(uint8_t& attempts) {
  std::array<unsigned char, 512> reply;
  if (queryService(*this, 8, reply) != 0) return 4;
  attempts = reply[8];
  return 0;
}

uint32_t CSCSIFunction::get_U3HiddenSize(uint32_t& size) {
  std::array<unsigned char, 512> reply;
  if (queryService(*this, 8, reply) != 0) return 4;
  size = loadLE16(&reply[6]);
  return 0;
}

// The private limit comes from service 12 and is a 32-bit little-endian value, unlike the single
// byte of the hidden limit.
uint32_t CSCSIFunction::get_U3PrivateMAXNOA(uint32_t& attempts) {
  std::array<unsigned char, 512> reply;
  if (queryService(*this, 12, reply) != 0) return 4;
  attempts = loadLE32(&reply[6]);
  return 0;
}

uint32_t CSCSIFunction::IsInSecureArea(unsigned char area) {
  TPrivateArea record;
  U3PRA__Get_Area_Parameters(area, &record);
  return record.dwOpen != 0 ? 1 : 0;
}

// Turns the device's last sector address into a count, so a last address of 7 gives 8 sectors. A
// last address of 0 is reported as no capacity rather than as one sector. The outputs are written
// only on success.
uint32_t CSCSIFunction::GetDriveCapacity(uint32_t* sectors, uint32_t* blockSize) {
  if (!sectors || !blockSize) return 1;
  unsigned char block[32] = {};
  uint32_t status = readDriveCapacity(block);
  if (status != 0) return status;
  uint32_t last = loadBE32(block);
  // Only the low 16 bits of the length field are kept, and 4 is returned if they are not a
  // multiple of 512.
  uint32_t length = loadBE32(block + 4) & 0xFFFF;
  if (length % 512 != 0) return 4;
  *sectors = last == 0 ? 0 : last + 1;
  *blockSize = length;
  return 0;
}

// Updates m_ucU3 even when u3 is null, so it can be called just to refresh the object. After a
// failed read *u3 is left alone, so callers should preset it.
uint32_t CSCSIFunction::checkU3Device(unsigned char* u3) {
  Page page;
  uint32_t status = readPage(*this, nullptr, page);
  if (status != 0) {
    // A failed read must not select the U3 variant of the mode table.
    m_ucU3 = 0;
    return status;
  }
  m_ucU3 = ((page[382] == 0x41 && page[383] == 0x86) || page[397] == 11) ? 1 : 0;
  if (u3) *u3 = m_ucU3;
  return 0;
}

// Fills m_devString from one page. The read comes before Init, so a failed read returns -1 and
// leaves the earlier strings in place.
int CSCSIFunction::GetStrFromInfoPage() {
  Page page;
  if (readPage(*this, nullptr, page) != 0) return -1;
  CDevString& s = m_devString;
  s.Init();
  copyText(s.m_szVendor, &page[176], 8);
  copyText(s.m_szProduct, &page[156], 16);
  copyText(s.m_szRevision, &page[184], 4);
  copyText(s.m_szManufacturer, &page[46], page[44] < 4 ? 0 : stringLength(page[44], 24));
  copyText(s.m_szProductString, &page[72], page[70] < 4 ? 0 : stringLength(page[70], 24));
  unsigned serialLength = stringLength(page[96], 50);
  // Unlike copyText, this loop writes no terminator.
  for (unsigned i = 0; i < serialLength; ++i) s.m_szSerial[i] = char(serialChar(page.data(), i));
  std::snprintf(s.m_szFirmwareVersion, sizeof s.m_szFirmwareVersion, "%02X.%02X.%02X", page[148], page[149], page[150]);
  // The IDs are stored low byte first, so the higher offset is printed first: bytes 0x34, 0x12 at
  // 8 and 9 give "1234".
  std::snprintf(s.m_szVID, sizeof s.m_szVID, "%02X%02X", page[9], page[8]);
  std::snprintf(s.m_szPID, sizeof s.m_szPID, "%02X%02X", page[11], page[10]);
  s.m_dwControllerID = uint32_t(page[382]) << 8 | page[383];
  return 0;
}

uint32_t CSCSIFunction::getFlagDiskOfDevice(int* lunNumber) {
  if (!lunNumber) return 1;
  Page page;
  uint32_t status = readPage(*this, nullptr, page);
  if (status == 0) *lunNumber = page[385];
  return status;
}

// Copies at most 24 characters and adds no terminator, so the caller must prepare the buffer. It
// returns 0 even when it copies nothing, as with a null argument or a zero byte 16.
uint32_t CSCSIFunction::GetSerialNumber(const unsigned char* page, char* serial24) {
  if (!page || !serial24 || page[16] == 0) return 0;
  unsigned length = stringLength(page[96], 24);
  for (unsigned i = 0; i < length; ++i) serial24[i] = char(serialChar(page, i));
  return 0;
}

// Returns 3 only for a failed read; otherwise the result is the 0 of the page overload, whether or
// not a serial was copied.
uint32_t CSCSIFunction::GetSerialNumber(char* serial24) {
  Page page;
  if (readPage(*this, "INFO", page) != 0) return 3;
  return GetSerialNumber(page.data(), serial24);
}

namespace {
// Reads a page and hands it to a decoder; 1 when the page cannot be read or out is null.
template <class Decode>
uint32_t readAndDecode(CSCSIFunction& f, const char* name, const void* out, Decode&& decode) {
  // out is only tested here; the decoder writes through its own captured pointer, so both must be
  // the same one.
  if (!out) return 1;
  Page page;
  if (readPage(f, name, page) != 0) return 1;
  return decode(page);
}
}  // namespace

uint32_t CSCSIFunction::FF01_obtainPublicSize(uint32_t* size) {
  return readAndDecode(*this, nullptr, size,
                       [&](const Page& p) { return FF01_obtainPublicSize_with_InfoPage(p.data(), size); });
}

// Takes the mode from the caller, whereas FF01_obtainCDSize_with_InfoPage uses the mode byte in
// the page.
uint32_t CSCSIFunction::FF01_obtainCDSize(uint32_t mode, uint32_t* size) {
  return readAndDecode(*this, nullptr, size, [&](const Page& p) {
    uint32_t value = loadBE32(&p[kPartitionSize]);
    *size = mode == 14 ? value >> 1 : value;
    return 0u;
  });
}

uint32_t CSCSIFunction::FF01_obtainHDDSize(uint32_t mode, uint32_t* size) {
  // Other modes are turned away before the device is touched.
  if (mode != 13 && mode != 14) return 3;
  return FF01_obtainCDSize(mode, size);
}

namespace {
// A size is present only behind a two-character tag, "C0" or "C1", and fills the four bytes after
// it. The entry at 490 thus ends at 495, right before the one at 496, which ends before the hidden
// marker.
uint32_t taggedSize(const Page& p, size_t at, char digit, uint32_t* size) {
  if (p[at] != 'C' || p[at + 1] != uint8_t(digit)) return 3;
  *size = loadBE32(&p[at + 2]);
  return 0;
}
}  // namespace

uint32_t CSCSIFunction::FF01_obtainCD0Size(uint32_t* size) {
  return readAndDecode(*this, "INFO", size, [&](const Page& p) { return taggedSize(p, 490, '0', size); });
}

uint32_t CSCSIFunction::FF01_obtainCD1Size(uint32_t* size) {
  return readAndDecode(*this, "INFO", size, [&](const Page& p) { return taggedSize(p, 496, '1', size); });
}

uint32_t CSCSIFunction::FF01_obtainHiddenSize(uint32_t* size) {
  return readAndDecode(*this, "INFO", size,
                       [&](const Page& p) { return FF01_obtainHiddenSize_with_InfoPage(p.data(), size); });
}

uint32_t CSCSIFunction::obtainScalableHiddenSize(uint32_t* size) { return FF01_obtainHiddenSize(size); }

// Byte 1 is the zone count, except when byte 13 is 0xAC and byte 18 is 2: then it is multiplied by
// byte 35, so 4 and 2 give 8.
uint32_t CSCSIFunction::FF01_obtainNumberOfZone(uint32_t* zones) {
  return readAndDecode(*this, "RD", zones, [&](const Page& p) {
    *zones = (p[13] == 0xAC && p[18] == 2) ? uint32_t(p[1]) * p[35] : p[1];
    return 0u;
  });
}

uint32_t CSCSIFunction::FF01__Get_PrivateArea_WriteProtect(unsigned char* writeProtected) {
  return readAndDecode(*this, "RD", writeProtected, [&](const Page& p) {
    *writeProtected = (p[11] >> 3) & 1;
    return 0u;
  });
}

uint32_t CSCSIFunction::FF01__Get_PasswordHint(unsigned char* buffer, uint32_t length) {
  if (!buffer || length == 0) return 1;
  Page page;
  if (readPage(*this, nullptr, page) != 0) return 2;
  // Copies at most 32 bytes and adds no terminator; a shorter buffer gets just its first length
  // bytes.
  std::memcpy(buffer, &page[213], std::min<uint32_t>(length, 32));
  return 0;
}

// Chooses a formula by the page's first byte: 0xB5 multiplies two 32-bit fields, while 0xA5 needs
// the "SW" tag and works with a 16-bit factor. An unknown first byte gives 2 and a missing tag
// gives 3.
uint32_t CSCSIFunction::FF01_obtainTotalCapacity(uint32_t* sectors) {
  return readAndDecode(*this, "RD", sectors, [&](const Page& p) -> uint32_t {
    if (p[0] != 0xA5 && p[0] != 0xB5) return 2;
    if (p[0] == 0xB5) {
      *sectors = loadLE32(&p[276]) * loadLE32(&p[283]);
      return 0;
    }
    if (p[16] != 'S' || p[17] != 'W' || p[18] != 2) return 3;
    uint32_t factor = loadLE16(&p[4]);
    // For the other chips each zone has the same size, so one product is enough; these two values
    // of byte 13 have a size entry per zone, which must be added up.
    if (p[13] != 0xAD && p[13] != 0xDD) {
      *sectors = factor * loadLE16(&p[21]) * p[35];
      return 0;
    }
    // Zone 0 alone below two zones; zones from 2 on at 36 + 4i (to 4) and 58 + 4i.
    unsigned n = p[35];
    uint32_t sum = loadLE16(&p[25]) + (n >= 2 ? loadLE16(&p[29]) : 0);
    for (unsigned i = 2; i < n; ++i) {
      // The entries are not contiguous: zone 4 is at byte 52 and zone 5 at byte 78.
      size_t at = i <= 4 ? 36 + 4 * i : 58 + 4 * i;
      if (at + 1 >= p.size()) break;  // zone entries end with the page
      sum += loadLE16(&p[at]);
    }
    *sectors = sum * factor;
    return 0;
  });
}

int CSCSIFunction::getTokenPrivateKeyStatus() {
  Page page;
  if (readPage(*this, "RD", page) != 0) return -1;
  // Indexed by the low two bits of byte 166. The negative entry is -2, so it stays distinct from
  // the -1 of a failed read.
  static constexpr int kStatus[4] = {1, 2, -2, 0};
  return kStatus[page[166] & 3];
}

// Byte 74 packs four marks of two bits each, mark 0 lowest. With 0xE4, marks 0 to 3 hold 0, 1, 2
// and 3 and return 1, 2, 3 and 0. A mark above 3 would shift past the byte, so it is refused.
int CSCSIFunction::getPVCSecureMarkStatus_fromRD(unsigned char mark, const unsigned char* page, unsigned char* type) {
  if (!page || !type || mark > 3) return -1;
  *type = page[511] == 23 ? 1 : page[511] > 23 ? 2 : 0;
  switch ((page[74] >> (2 * mark)) & 3) {
    case 3: return 0;
    case 0: return 1;
    case 1: return 2;
    default: return 3;
  }
}

int CSCSIFunction::getPVCSecureMarkStatus(unsigned char mark, unsigned char* type) {
  Page page;
  if (readPage(*this, "RD", page) != 0) return -1;
  return getPVCSecureMarkStatus_fromRD(mark, page.data(), type);
}

// Either of the two low bits of byte 129 is enough to report 1.
int CSCSIFunction::obtainAES_Enable(unsigned char* enabled) {
  if (!enabled) return -1;
  Page page;
  if (readPage(*this, "IF2F", page) != 0) return -1;
  *enabled = (page[129] & 3) ? 1 : 0;
  return 0;
}

// Looks the mode up in the table chosen by u3. The outputs are reset first, so an unknown mode
// returns 1 with a count of 0 and each unit at -1.
uint32_t CSCSIFunction::Get_LUN_for_Mode(uint32_t mode, unsigned char u3, int* lunCount, int* cdLun, int* secureLun,
                                         int* publicLun) {
  if (!lunCount || !cdLun || !secureLun || !publicLun) return 1;
  *lunCount = 0;
  *cdLun = *secureLun = *publicLun = -1;
  auto find = [mode](const auto& table) -> const MarkRow* {
    for (const MarkRow& row : table)
      if (row.mode == mode) return &row;
    return nullptr;
  };
  const MarkRow* row = u3 ? find(kU3Modes) : find(kPlainModes);
  if (!row) return 1;
  *lunCount = row->count;
  *cdLun = row->cd;
  *secureLun = row->secure;
  *publicLun = row->pub;
  return 0;
}

// Scans from the last byte for one that can be lowered: 05 00 gives 04 00. Input of only zeros has
// nothing smaller and returns 1, while n = 0 succeeds before the pointers are checked.
uint32_t CSCSIFunction::GetSmallValue(const unsigned char* m, unsigned char* v, unsigned char n) {
  if (n == 0) return 0;
  if (!m || !v) return 1;
  for (int i = n - 1; i >= 0; --i) {
    if (m[i] != 0) {
      v[i] = uint8_t(m[i] - 1);
      return 0;
    }
    v[i] = 0;
  }
  return 1;
}

#ifndef MVK_SDK_WINDOWS
// Reports success without writing the outputs, so a caller must have set them beforehand.
uint32_t CSCSIFunction::GetDriveCapacity_for_DriveLetter(char, uint32_t*, uint32_t*) { return 0; }
// The volume calls return 0 without locking or dismounting anything, which lets a caller that
// tests the status carry on.
uint32_t CSCSIFunction::LockVolume() { return 0; }
uint32_t CSCSIFunction::UnlockVolume() { return 0; }
uint32_t CSCSIFunction::DismountVolume() { return 0; }
uint32_t CSCSIFunction::changeToHIDMode() { return 0; }
uint32_t CSCSIFunction::isFinished_HIDmode() { return 0; }
// The drive-letter and system queries return nonzero because they leave their outputs unset.
uint32_t CSCSIFunction::getFlagDiskOfDevice(char, int*) { return 1; }
uint32_t CSCSIFunction::GetWinVersion(int*) { return 1; }
uint32_t CSCSIFunction::checkPCIsAdmin() { return 1; }
uint32_t CSCSIFunction::getDriveType(char, int*) { return 1; }
uint32_t CSCSIFunction::getLUN_by_DriveLetter_HID(char, int*) { return 2; }
// The result is 1 even with a null pointer; the flag is set only when there is somewhere to put
// it.
uint32_t CSCSIFunction::CheckIsAdmin(bool* isAdmin) {
  if (isAdmin) *isAdmin = true;
  return 1;
}
#endif
