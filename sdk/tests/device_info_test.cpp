/*
 * Tests how CSCSIFunction turns information pages and other replies into strings, sizes and
 * states. Most tests start from a zeroed page, set the bytes a reader depends on, script that page
 * as the reply and compare the result; some static readers take the page directly. Failure cases
 * check both the return code, which differs between readers, and that outputs stay untouched. An
 * object keeps its strings and its U3 flag between calls, so tests that reuse one object also
 * check that a later read replaces them. The last test runs the readers against the emulated
 * drive.
 */
#include "sdk/common/CSCSIFunction.h"
#include "sdk/tests/emu_drive.h"
#include "testing/rec/Bytes.h"
#include "testing/rec/RecordingBackend.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

using mvktest::Bytes;
using mvktest::cdb12;
using mvktest::EmuDrive;
using mvktest::RecordingBackend;
using mvktest::SgReply;

namespace {

// All zeros, so a test states just the offsets its reader needs.
Bytes blankPage() { return Bytes(528, 0); }

// One command answered with a page.
struct PageReply {
  // The recorder is a member and serves commands for as long as the object lives. Tests therefore
  // give a reply its own scope, or create a newer one that takes over.
  RecordingBackend rec;
  explicit PageReply(const Bytes& page) { rec.script(SgReply{.dataIn = page}); }
};

// Low byte first: 1000 is stored as E8 03. The partition sizes further down use the opposite order
// and are written by hand.
void putLe16(Bytes& p, size_t at, uint16_t v) {
  p[at] = uint8_t(v);
  p[at + 1] = uint8_t(v >> 8);
}
void putLe32(Bytes& p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + size_t(i)] = uint8_t(v >> (8 * i));
}

}  // namespace

TEST(ModeTable, EveryRowOfBothTables) {
  // A unit number of -1 means that the mode has no such unit.
  struct Row {
    uint32_t mode;
    unsigned char u3;
    int count, cd, secure, pub;
  };
  // The count is the number of different units: in mode 8 the secure and public areas share unit
  // 0, which gives 1. The U3 flag can change the assignment within a mode: mode 21 has its CD on
  // unit 1 with the flag and on unit 0 without it.
  const Row rows[] = {
      {3, 1, 1, -1, -1, 0},  {7, 1, 2, -1, 0, 1},  {8, 1, 1, -1, 0, 0},    {21, 1, 2, 1, 0, -1},
      {22, 1, 2, 0, 1, -1},  {25, 1, 2, 0, 1, -1}, {27, 1, 3, 0, 1, 2},    {28, 1, 2, 0, 1, -1},
      {30, 1, 1, 0, -1, -1}, {31, 1, 3, 0, 1, 2},  {33, 1, 2, -1, 1, 0},   {255, 1, 1, -1, -1, 0},
      {3, 0, 1, -1, -1, 0},  {7, 0, 2, -1, 0, 1},  {8, 0, 1, -1, 0, 0},    {12, 0, 2, -1, 0, 1},
      {15, 0, 1, -1, -1, 0}, {21, 0, 2, 0, 1, -1}, {24, 0, 2, 0, 1, -1},   {26, 0, 1, -1, 0, 0},
      {30, 0, 1, 0, -1, -1}, {31, 0, 3, 0, 1, 2},  {255, 0, 1, -1, -1, 0},
  };
  for (const Row& r : rows) {
    // 9 appears in no row, so an output the function forgets to set is noticed.
    int count = 9, cd = 9, secure = 9, pub = 9;
    EXPECT_EQ(0u, CSCSIFunction::Get_LUN_for_Mode(r.mode, r.u3, &count, &cd, &secure, &pub)) << r.mode;
    EXPECT_EQ(r.count, count) << r.mode << "/" << int(r.u3);
    EXPECT_EQ(r.cd, cd) << r.mode << "/" << int(r.u3);
    EXPECT_EQ(r.secure, secure) << r.mode << "/" << int(r.u3);
    EXPECT_EQ(r.pub, pub) << r.mode << "/" << int(r.u3);
  }
  // These pairs miss their table: 22 is listed with the flag set, 26 and 12 with it clear. The
  // outputs are still written, to a count of 0 and units of -1.
  for (auto [mode, u3] : {std::pair{22u, 0}, std::pair{26u, 1}, std::pair{0u, 0}, std::pair{12u, 1}}) {
    int count = 9, cd = 9, secure = 9, pub = 9;
    EXPECT_EQ(1u, CSCSIFunction::Get_LUN_for_Mode(mode, uint8_t(u3), &count, &cd, &secure, &pub)) << mode;
    EXPECT_EQ(0, count);
    EXPECT_EQ(-1, cd);
    EXPECT_EQ(-1, secure);
    EXPECT_EQ(-1, pub);
  }
}

TEST(InfoPage, DeviceStrings) {
  Bytes p = blankPage();
  const std::string serial = "ABCDEFGHIJKLMNOPQRSTUVWX";
  // The length byte counts a two-byte header and two bytes per character: (50 - 2) / 2 = 24.
  p[96] = 50;
  // The serial number is stored interleaved. Its first half is at the even positions, A B C to L,
  // and its second half at the odd ones, M N O to X.
  const char* stored = "AMBNCODPEQFRGSHTIUJVKWLX";
  std::memcpy(&p[98], stored, 24);
  p[44] = 1;  // manufacturer too short
  std::memcpy(&p[46], "Moravik", 7);
  // (10 - 2) / 2 = 4, so the reader must stop after ZIRO and drop the xx that follows.
  p[70] = 10;  // four characters
  std::memcpy(&p[72], "ZIROxx", 6);
  p[148] = 1, p[149] = 2, p[150] = 3;
  // The two identifiers are stored low byte first, so 34 12 reads as 1234. The controller number
  // at 382 has its high byte first.
  p[8] = 0x34, p[9] = 0x12, p[10] = 0x78, p[11] = 0x56;
  p[382] = 0x74, p[383] = 0x15;
  std::memcpy(&p[156], "Secure Unit     ", 16);
  // The vendor text fills its eight bytes and runs straight into the revision at 184. No zero byte
  // separates them, so the reader has to go by the fixed width. Trailing blanks are kept.
  std::memcpy(&p[176], "MORAVIK ", 8);
  std::memcpy(&p[184], "PMAP", 4);

  PageReply reply(p);
  CSCSIFunction f(3);
  EXPECT_EQ(0, f.GetStrFromInfoPage());
  EXPECT_EQ(cdb12({0xC6, 0x05}), reply.rec.last().cdb);
  const CDevString& s = f.devString();
  EXPECT_STREQ(serial.c_str(), s.m_szSerial);
  EXPECT_STREQ("", s.m_szManufacturer);
  EXPECT_STREQ("ZIRO", s.m_szProductString);
  EXPECT_STREQ("01.02.03", s.m_szFirmwareVersion);
  EXPECT_STREQ("1234", s.m_szVID);
  EXPECT_STREQ("5678", s.m_szPID);
  EXPECT_EQ(0x7415u, s.m_dwControllerID);
  EXPECT_STREQ("Secure Unit     ", s.m_szProduct);
  EXPECT_STREQ("MORAVIK ", s.m_szVendor);
  EXPECT_STREQ("PMAP", s.m_szRevision);

  // A length of zero must not wrap when the header is subtracted; the result is an empty string,
  // as for 1 above.
  p[44] = 0;
  PageReply again(p);
  EXPECT_EQ(0, f.GetStrFromInfoPage());
  EXPECT_STREQ("", f.devString().m_szManufacturer);

  RecordingBackend failing;
  failing.script(SgReply{.openFails = true});
  EXPECT_EQ(-1, f.GetStrFromInfoPage());
}

TEST(InfoPage, SerialNumberOfACallersPage) {
  Bytes p = blankPage();
  p[96] = 50;
  std::memcpy(&p[98], "AMBNCODPEQFRGSHTIUJVKWLX", 24);
  // 24 characters and the terminating zero.
  char serial[25] = {};
  // Success does not mean that a serial number was found: with byte 16 clear the call returns 0
  // and the buffer keeps its contents.
  EXPECT_EQ(0u, CSCSIFunction::GetSerialNumber(p.data(), serial));
  EXPECT_STREQ("", serial);  // byte 16 clear: nothing written
  p[16] = 1;
  EXPECT_EQ(0u, CSCSIFunction::GetSerialNumber(p.data(), serial));
  EXPECT_STREQ("ABCDEFGHIJKLMNOPQRSTUVWX", serial);

  RecordingBackend rec;
  rec.script(SgReply{.openFails = true});
  // The member version reads the page itself and reports a failed read as 3.
  EXPECT_EQ(3u, CSCSIFunction(3).GetSerialNumber(serial));
}

TEST(DeviceFunction, DriveCapacity) {
  RecordingBackend rec;
  rec.script(SgReply{.dataIn = {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00}});
  uint32_t sectors = 0, block = 0;
  CSCSIFunction f(2);
  EXPECT_EQ(0u, f.GetDriveCapacity(&sectors, &block));
  EXPECT_EQ(cdb12({0x25}), rec.last().cdb);
  // The reply holds the last sector address, 0x0001FFFF = 131071, and the number of sectors is one
  // more.
  EXPECT_EQ(131072u, sectors);
  EXPECT_EQ(2048u, block);
  // The block size is now 0x0208 = 520, which is refused with 4, and both outputs keep their 7.
  rec.script(SgReply{.dataIn = {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x08}});
  sectors = block = 7;
  EXPECT_EQ(4u, f.GetDriveCapacity(&sectors, &block));
  EXPECT_EQ(7u, sectors);
  EXPECT_EQ(7u, block);
}

TEST(DeviceFunction, SmallValue) {
  // The limit is little-endian, 0x00300000. Bytes above its highest nonzero byte become 0, that
  // byte becomes one less than in the limit, and the lower bytes of the value stay. The result is
  // therefore below the limit.
  const unsigned char m[4] = {0x00, 0x00, 0x30, 0x00};
  unsigned char v[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0u, CSCSIFunction::GetSmallValue(m, v, 4));
  EXPECT_EQ((Bytes{0xFF, 0xFF, 0x2F, 0x00}), Bytes(v, v + 4));
  // The value 1 is already below the limit and still changes: byte 2 is set to 0x2F whatever it
  // held before.
  unsigned char below[4] = {0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(0u, CSCSIFunction::GetSmallValue(m, below, 4));
  EXPECT_EQ((Bytes{0x01, 0x00, 0x2F, 0x00}), Bytes(below, below + 4));
  // There is nothing below a limit of zero, so the call returns 1 and clears the value.
  const unsigned char zero[4] = {};
  unsigned char w[4] = {9, 9, 9, 9};
  EXPECT_EQ(1u, CSCSIFunction::GetSmallValue(zero, w, 4));
  EXPECT_EQ(Bytes(4, 0), Bytes(w, w + 4));
  unsigned char u[4] = {9, 9, 9, 9};
  EXPECT_EQ(0u, CSCSIFunction::GetSmallValue(m, u, 0));
  EXPECT_EQ(Bytes(4, 9), Bytes(u, u + 4));
}

TEST(InfoPage, PartitionSizesByMode) {
  Bytes p = blankPage();
  // 0x03E8 = 1000, high byte first.
  p[510] = 0x03;
  p[511] = 0xE8;
  CSCSIFunction f(3);
  uint32_t size = 0xEE;
  {
    RecordingBackend rec;
    // Mode 7 is refused with 3, and the output keeps its earlier value.
    EXPECT_EQ(3u, f.FF01_obtainHDDSize(7, &size));
    EXPECT_EQ(0xEEu, size);
  }
  {
    PageReply r(p);
    EXPECT_EQ(0u, f.FF01_obtainHDDSize(13, &size));
    EXPECT_EQ(1000u, size);
  }
  {
    PageReply r(p);
    // Mode 14 reports half of the stored size, where mode 13 reports all of it.
    EXPECT_EQ(0u, f.FF01_obtainHDDSize(14, &size));
    EXPECT_EQ(500u, size);
  }
  {
    RecordingBackend rec;
    rec.script(SgReply{.openFails = true});
    size = 0xEE;
    EXPECT_EQ(1u, f.FF01_obtainPublicSize(&size));
    EXPECT_EQ(0xEEu, size);
  }
  {
    Bytes q = p;
    // The CD entry counts when its two-character mark is present; its size has the low byte at
    // 495. The page without a mark gives error 3 below.
    q[490] = 'C', q[491] = '0', q[495] = 0x20;
    PageReply r(q);
    EXPECT_EQ(0u, f.FF01_obtainCD0Size(&size));
    EXPECT_EQ(0x20u, size);
    EXPECT_EQ(cdb12({0xC6, 0x05, 'I', 'N', 'F', 'O'}), r.rec.last().cdb);
    PageReply none(p);
    EXPECT_EQ(3u, f.FF01_obtainCD1Size(&size));
  }
}

TEST(InfoPage, U3DetectionAndAFailedRead) {
  struct Case {
    uint8_t b382, b383, b397, expected;
  };
  // Controller 4186 is enough by itself, while 7415 also needs the value 11 in byte 397.
  for (Case c : {Case{0x41, 0x86, 0, 1}, Case{0x74, 0x15, 11, 1}, Case{0x74, 0x15, 0, 0}}) {
    Bytes p = blankPage();
    p[382] = c.b382, p[383] = c.b383, p[397] = c.b397;
    PageReply r(p);
    CSCSIFunction f(3);
    unsigned char u3 = 0xEE;
    EXPECT_EQ(0u, f.checkU3Device(&u3));
    EXPECT_EQ(c.expected, u3);
    EXPECT_EQ(c.expected, f.getU3Flag());
  }
  // A failed read leaves the output and clears the object's flag, so the plain mode table is used.
  Bytes p = blankPage();
  p[397] = 11;
  // One object serves both reads: the first sets its flag, so the failed second read has something
  // to clear.
  CSCSIFunction f(3);
  unsigned char u3 = 0xEE;
  {
    PageReply r(p);
    EXPECT_EQ(0u, f.checkU3Device(&u3));
  }
  RecordingBackend rec;
  rec.script(SgReply{.openFails = true});
  u3 = 0xEE;
  EXPECT_EQ(5u, f.checkU3Device(&u3));
  EXPECT_EQ(0xEE, u3);
  EXPECT_EQ(0, f.getU3Flag());
}

TEST(InfoPage, TotalCapacity) {
  CSCSIFunction f(3);
  uint32_t total = 0;
  Bytes b5 = blankPage();
  // The first byte selects the layout. With 0xB5 the total is the product of two stored numbers,
  // 1000 * 7.
  b5[0] = 0xB5;
  putLe32(b5, 276, 1000);
  putLe32(b5, 283, 7);
  {
    PageReply r(b5);
    EXPECT_EQ(0u, f.FF01_obtainTotalCapacity(&total));
    EXPECT_EQ(7000u, total);
    EXPECT_EQ(cdb12({0xC6, 0x05, 'R', 'D'}), r.rec.last().cdb);
  }
  Bytes a5 = blankPage();
  a5[0] = 0xA5;
  // The letters S and W followed by 2 announce the table. The total is then 64 * 1000 * 3 =
  // 192000.
  a5[16] = 'S', a5[17] = 'W', a5[18] = 2;
  putLe16(a5, 4, 64);
  putLe16(a5, 21, 1000);
  a5[35] = 3;
  {
    PageReply r(a5);
    EXPECT_EQ(0u, f.FF01_obtainTotalCapacity(&total));
    EXPECT_EQ(64u * 1000 * 3, total);
  }
  Bytes zones = a5;
  // 0xAD in byte 13 switches from one size for all zones to a size per zone. Zones 0 and 1 are at
  // 25 and 29, and zone 2 at 36 + 4 * 2 = 44. Four zones give (10 + 20 + 30 + 40) * 64 = 6400.
  zones[13] = 0xAD;
  zones[35] = 4;
  putLe16(zones, 25, 10);
  putLe16(zones, 29, 20);
  putLe16(zones, 44, 30);
  putLe16(zones, 48, 40);
  putLe16(zones, 52, 1000);  // zone 4, not counted with n = 4
  {
    PageReply r(zones);
    EXPECT_EQ(0u, f.FF01_obtainTotalCapacity(&total));
    EXPECT_EQ((10u + 20 + 30 + 40) * 64, total);
  }
  // Zone 0 counts even when the zone number is 0, so 0 and 1 give the same total.
  for (auto [n, sum] : {std::pair{2, 30u}, std::pair{1, 10u}, std::pair{0, 10u}}) {
    zones[35] = uint8_t(n);
    PageReply r(zones);
    EXPECT_EQ(0u, f.FF01_obtainTotalCapacity(&total));
    EXPECT_EQ(sum * 64, total) << n;
  }
  // 255 zones claimed: entries 2 to 4 at 36 + 4i, then 58 + 4i up to the last one
  // the 528-byte page holds (zone 117 at 526); none past the page end is read.
  zones[35] = 255;
  putLe16(zones, 58 + 4 * 5, 50);
  // 58 + 4 * 117 = 526, so this entry takes the last two bytes of the page; zone 118 would start
  // at 530.
  putLe16(zones, 58 + 4 * 117, 60);
  {
    PageReply r(zones);
    EXPECT_EQ(0u, f.FF01_obtainTotalCapacity(&total));
    EXPECT_EQ((10u + 20 + 30 + 40 + 1000 + 50 + 60) * 64, total);
  }
  {
    PageReply r(blankPage());
    EXPECT_EQ(2u, f.FF01_obtainTotalCapacity(&total));
  }
  Bytes noTable = a5;
  // The layout byte is valid but the table mark is not, which gives 3 instead of the 2 for an
  // unknown layout.
  noTable[18] = 1;
  {
    PageReply r(noTable);
    EXPECT_EQ(3u, f.FF01_obtainTotalCapacity(&total));
  }
}

TEST(InfoPage, NumberOfZones) {
  Bytes p = blankPage();
  p[1] = 4;
  p[35] = 3;
  CSCSIFunction f(3);
  uint32_t zones = 0;
  {
    PageReply r(p);
    EXPECT_EQ(0u, f.FF01_obtainNumberOfZone(&zones));
    EXPECT_EQ(4u, zones);
  }
  // With bytes 13 and 18 set like this, the count in byte 1 is multiplied by byte 35: 4 * 3 = 12.
  // Before, byte 35 had no effect.
  p[13] = 0xAC;
  p[18] = 2;
  {
    PageReply r(p);
    EXPECT_EQ(0u, f.FF01_obtainNumberOfZone(&zones));
    EXPECT_EQ(12u, zones);
  }
  // Bit 3 of byte 11 set is reported as write protected.
  p[11] = 0x08;
  {
    PageReply r(p);
    unsigned char wp = 0;
    EXPECT_EQ(0u, f.FF01__Get_PrivateArea_WriteProtect(&wp));
    EXPECT_EQ(1, wp);
  }
}

TEST(InfoPage, SecureMarkStatus) {
  for (auto [version, type] : {std::pair{23, 1}, std::pair{24, 2}, std::pair{22, 0}}) {
    Bytes p = blankPage();
    p[511] = uint8_t(version);
    unsigned char t = 9;
    CSCSIFunction::getPVCSecureMarkStatus_fromRD(0, p.data(), &t);
    EXPECT_EQ(type, t);
  }
  struct Case {
    uint8_t bits;
    int state;
  };
  // The state is the stored two-bit value plus one, modulo 4: 3 becomes 0 and 0 becomes 1.
  for (Case c : {Case{3, 0}, Case{0, 1}, Case{1, 2}, Case{2, 3}}) {
    Bytes p = blankPage();
    // A mark takes two bits, so mark 2 starts at bit 4 of byte 74 and the byte has room for four
    // marks.
    p[74] = uint8_t(c.bits << 4);  // mark 2
    PageReply r(p);
    unsigned char t = 0;
    EXPECT_EQ(c.state, CSCSIFunction(3).getPVCSecureMarkStatus(2, &t)) << int(c.bits);
    EXPECT_EQ(cdb12({0xC6, 0x05, 'R', 'D'}), r.rec.last().cdb);
  }
  RecordingBackend rec;
  rec.script(SgReply{.openFails = true});
  unsigned char t = 0;
  EXPECT_EQ(-1, CSCSIFunction(3).getPVCSecureMarkStatus(0, &t));
  Bytes p = blankPage();
  EXPECT_EQ(-1, CSCSIFunction::getPVCSecureMarkStatus_fromRD(4, p.data(), &t));  // marks 0 to 3 only
}

TEST(InfoPage, KeyStatusAesAndHint) {
  for (auto [bits, status] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{2, -2}, std::pair{3, 0}}) {
    Bytes p = blankPage();
    // The upper six bits are set to show that the reader masks them. The low two bits give the
    // status, and the value 2 maps to the negative result -2.
    p[166] = uint8_t(0xFC | bits);
    PageReply r(p);
    EXPECT_EQ(status, CSCSIFunction(3).getTokenPrivateKeyStatus());
  }
  // Either of the low two bits enables the flag; 4 lies outside them and leaves it 0.
  for (auto [bits, enabled] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{2, 1}, std::pair{4, 0}}) {
    Bytes p = blankPage();
    p[129] = uint8_t(bits);
    PageReply r(p);
    unsigned char flag = 9;
    EXPECT_EQ(0, CSCSIFunction(3).obtainAES_Enable(&flag));
    EXPECT_EQ(enabled, flag);
    EXPECT_EQ(cdb12({0xC6, 0x05, 'I', 'F', '2', 'F'}), r.rec.last().cdb);
  }
  Bytes p = blankPage();
  // The page holds 40 letters although the hint ends after 32, so copying too much would overwrite
  // hint[32].
  for (int i = 0; i < 40; ++i) p[size_t(213 + i)] = uint8_t('a' + i % 26);
  unsigned char hint[40];
  std::memset(hint, 0xEE, sizeof hint);
  {
    RecordingBackend rec;
    // A null buffer or a length of zero is refused before a command is sent.
    EXPECT_EQ(1u, CSCSIFunction(3).FF01__Get_PasswordHint(nullptr, 40));
    EXPECT_EQ(1u, CSCSIFunction(3).FF01__Get_PasswordHint(hint, 0));
    EXPECT_EQ(0u, rec.openCount());
  }
  {
    PageReply r(p);
    EXPECT_EQ(0u, CSCSIFunction(3).FF01__Get_PasswordHint(hint, 40));
    EXPECT_EQ(Bytes(p.begin() + 213, p.begin() + 245), Bytes(hint, hint + 32));
    EXPECT_EQ(0xEE, hint[32]);
  }
  RecordingBackend rec;
  rec.script(SgReply{.openFails = true});
  EXPECT_EQ(2u, CSCSIFunction(3).FF01__Get_PasswordHint(hint, 40));
}

TEST(DeviceFunction, WindowsOnlyOperationsAnswerConstants) {
  RecordingBackend rec;
  CSCSIFunction f(3);
  // 77 must survive the first three calls that take this pointer, since they return without
  // writing an output.
  int out = 77;
  uint32_t a = 5, b = 6;
  EXPECT_EQ(0u, f.GetDriveCapacity_for_DriveLetter('E', &a, &b));
  EXPECT_EQ(0u, f.LockVolume());
  EXPECT_EQ(0u, f.UnlockVolume());
  EXPECT_EQ(0u, f.DismountVolume());
  EXPECT_EQ(0u, f.changeToHIDMode());
  EXPECT_EQ(0u, f.isFinished_HIDmode());
  EXPECT_EQ(1u, f.getFlagDiskOfDevice('E', &out));
  EXPECT_EQ(1u, f.GetWinVersion(&out));
  EXPECT_EQ(1u, f.checkPCIsAdmin());
  EXPECT_EQ(1u, f.getDriveType('E', &out));
  EXPECT_EQ(77, out);
  EXPECT_EQ(2u, f.getLUN_by_DriveLetter_HID('E', &out));
  bool admin = false;
  // The return value 1 comes together with an output of true, so here 1 is not an error code.
  EXPECT_EQ(1u, f.CheckIsAdmin(&admin));
  EXPECT_TRUE(admin);
  EXPECT_EQ(0u, rec.openCount());
  // Unlike CSCSICommander, this class refuses type 3 and stays at 4.
  EXPECT_EQ(1u, f.setTargetType(3));
  EXPECT_EQ(4, f.getTargetType());
}

TEST(DeviceFunction, ReadersAgainstTheEmulatedDrive) {
  EmuDrive e;
  int d = e.addDrive("SN-READERS-01", 2, 3, 21);
  e.drive(d).info.u3Capable = true;
  // The pages are built from the drive's settings, so they have to be rebuilt after u3Capable
  // changes and before the first read.
  mvkemu::buildInfoPages(e.drive(d));
  CSCSIFunction f(3);
  unsigned char u3 = 0;
  EXPECT_EQ(0u, f.checkU3Device(&u3));
  EXPECT_EQ(1, u3);
  int lun = -1;
  EXPECT_EQ(0u, f.getFlagDiskOfDevice(&lun));
  EXPECT_EQ(1, lun);
  EXPECT_EQ(0, f.GetStrFromInfoPage());
  EXPECT_STREQ("SN-READERS-01", f.devString().m_szSerial);
  char serial[25] = {};
  EXPECT_EQ(0u, f.GetSerialNumber(serial));
  EXPECT_STREQ("SN-READERS-01", serial);
  uint32_t size = 0;
  EXPECT_EQ(0u, f.FF01_obtainPublicSize(&size));
  EXPECT_EQ(65536u, size);
  EXPECT_EQ(0u, f.FF01_obtainTotalCapacity(&size));
  // 1024 * 4 + 65536 = 69632, which exceeds the public size read above by 4096.
  EXPECT_EQ(1024u * 4 + 65536, size);
  EXPECT_EQ(0, f.getTokenPrivateKeyStatus());
  unsigned char flag = 9, type = 9;
  EXPECT_EQ(0, f.obtainAES_Enable(&flag));
  EXPECT_EQ(1, flag);
  EXPECT_EQ(0u, f.FF01__Get_PrivateArea_WriteProtect(&flag));
  EXPECT_EQ(0, flag);
  EXPECT_EQ(1, f.getPVCSecureMarkStatus(0, &type));
  EXPECT_EQ(1, type);
}
