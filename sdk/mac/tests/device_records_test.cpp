// Byte order of the device records: host records against the bytes the drive carries.
#include "sdk/mac/DeviceRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace zuzmac;

namespace {

// Reads whitespace-separated base-16 tokens, so "03 01" gives the two bytes 3 and 1. Reading stops
// at the end of the text or at the first token that is not hexadecimal, so a mistyped dump comes
// back short. The size check in expectConversions then reports it. A value above FF would keep
// only its low byte.
std::vector<uint8_t> hex(const std::string& text) {
  std::istringstream in(text);
  std::vector<uint8_t> out;
  unsigned v;
  while (in >> std::hex >> v) out.push_back(uint8_t(v));
  return out;
}

// Copies the record's object representation, padding included. Comparing the result with the wire
// bytes therefore also checks that the record's memory layout is the drive's layout, with no gaps
// between fields.
template <class R>
std::vector<uint8_t> bytesOf(const R& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return {p, p + sizeof r};
}

// Sets each byte of the record, not each field, so a byte that a converter leaves alone can be
// recognised afterwards. Use it only for plain records that may be overwritten with memset.
template <class R>
R filled(uint8_t value) {
  R r;
  std::memset(static_cast<void*>(&r), value, sizeof r);
  return r;
}

// Source first, destination second, result 0 on success. A null pointer in place of the
// host-to-device converter means that the record is only ever read from the drive.
template <class R>
using Converter = int (*)(const R*, R*);

// The host record goes out as exactly these bytes, the bytes come back as the host record, and each
// direction writes every byte of its output.
template <class R>
void expectConversions(Converter<R> h2l, Converter<R> l2h, const R& host, const std::string& wireHex) {
  const std::vector<uint8_t> wire = hex(wireHex);
  // Must come before the memcpy, which reads sizeof(R) bytes from the vector whatever its length.
  // A failed ASSERT leaves only this helper, and the calling test carries on after it.
  ASSERT_EQ(wire.size(), sizeof(R));
  R device;
  std::memcpy(static_cast<void*>(&device), wire.data(), sizeof device);

  // Records without a host-to-device converter skip this part and the round trip below.
  if (h2l) {
    // Two fills are needed because one could hide a skipped byte. If the expected byte is 00 and
    // the converter forgets it, the run filled with 00 still passes, but the run filled with EE
    // fails.
    for (uint8_t fill : {0x00, 0xEE}) {
      R out = filled<R>(fill);
      EXPECT_EQ(h2l(&host, &out), 0);
      EXPECT_EQ(bytesOf(out), wire) << "host to device, output filled with " << int(fill);
    }
    // Source and destination are the same object here. A converter that stored part of a swapped
    // field before reading the rest of it would destroy its own input and fail.
    R inPlace = host;
    EXPECT_EQ(h2l(&inPlace, &inPlace), 0);
    EXPECT_EQ(bytesOf(inPlace), wire) << "host to device in place";
  }
  // The opposite direction starts from the wire bytes copied unchanged into a record, and must
  // give the host record byte for byte with either fill.
  for (uint8_t fill : {0x00, 0xEE}) {
    R out = filled<R>(fill);
    EXPECT_EQ(l2h(&device, &out), 0);
    EXPECT_EQ(bytesOf(out), bytesOf(host)) << "device to host, output filled with " << int(fill);
  }
  if (h2l) {
    // Both outputs start as EE, so the second conversion sees only what the first one really
    // wrote. Wire to host to wire must end at the starting bytes.
    R back = filled<R>(0xEE), again = filled<R>(0xEE);
    EXPECT_EQ(l2h(&device, &back), 0);
    EXPECT_EQ(h2l(&back, &again), 0);
    EXPECT_EQ(bytesOf(again), wire) << "round trip";
  }
}

// The bytes within each wide field differ, so a wrong order shows: 0x0809 goes out as 09 08, and
// 0x00C0FFEE as EE FF C0 00. The two single-byte fields stay as they are.
TEST(RecordByteOrder, AMediaEntryCarriesItsFlagsAndSizeLittleEndian) {
  const TMediaConfiguration host{3, 1, 0x0809, 0x00C0FFEE};
  expectConversions(&TMediaConfigure_H2L, &TMediaConfigure_L2H, host, "03 01 09 08 EE FF C0 00");
}

// One count byte and eight entries of 8 bytes make 65 bytes. The entries differ from one another,
// so a loop that stops early, or converts one entry twice, cannot match. The sixth entry's size
// 0x00010000, for example, becomes 00 00 01 00.
TEST(RecordByteOrder, TheDeviceConfigurationConvertsEveryOneOfItsEightEntries) {
  const TDeviceConfiguration host{8,
                                  {{2, 0, 0x0001, 0x00123456},
                                   {3, 1, 0x0008, 0x0001F400},
                                   {2, 2, 0x0203, 0x76543210},
                                   {2, 3, 0x0002, 0x80000001},
                                   {2, 4, 0x0100, 0x000000FF},
                                   {3, 5, 0x000B, 0x00010000},
                                   {2, 6, 0xFFFF, 0x11223344},
                                   {2, 7, 0x8000, 0xDEADBEEF}}};
  expectConversions(&TDeviceConfigure_H2L, &TDeviceConfigure_L2H, host,
                    "08"
                    " 02 00 01 00 56 34 12 00"
                    " 03 01 08 00 00 F4 01 00"
                    " 02 02 03 02 10 32 54 76"
                    " 02 03 02 00 01 00 00 80"
                    " 02 04 00 01 FF 00 00 00"
                    " 03 05 0B 00 00 00 01 00"
                    " 02 06 FF FF 44 33 22 11"
                    " 02 07 00 80 EF BE AD DE");
}

// Four 32-bit words fill the 16 bytes. The small values 1 and 10 become 01 00 00 00 and 0A 00 00
// 00, so a word left in big-endian order would show at once.
TEST(RecordByteOrder, AreaParametersAreFourLittleEndianWords) {
  const TPrivateArea host{0x01020304, 0x00A0B0C0, 1, 10};
  expectConversions(&TPrivateArea_H2L, &TPrivateArea_L2H, host, "04 03 02 01 C0 B0 A0 00 01 00 00 00 0A 00 00 00");
}

// After the 16 bytes of words come 20 single bytes, 36 in total. Most of them count upwards from
// 0x11, so a byte that is moved, swapped or dropped breaks the sequence.
TEST(RecordByteOrder, ExtendedAreaParametersKeepTheirBytesAfterTheFourWords) {
  const TPrivateAreaExt host{0x00E8F000,
                             0x00400000,
                             1,
                             2,
                             {0x11, 0x12, 0x13, 0x14},
                             0x15,
                             {0x16, 0x17, 0x18},
                             0x01,
                             {0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E},
                             0x1F,
                             0x01,
                             0x05,
                             0x06,
                             0x07};
  expectConversions(&TPrivateAreaExt_H2L, &TPrivateAreaExt_L2H, host,
                    "00 F0 E8 00 00 00 40 00 01 00 00 00 02 00 00 00"
                    " 11 12 13 14 15 16 17 18 01 19 1A 1B 1C 1D 1E 1F"
                    " 01 05 06 07");
}

// Only the 16-bit field is swapped: 0x0110 travels as 10 01. The last four bytes are an array that
// both directions copy unchanged, so code that needs the number must assemble it big-endian
// itself.
TEST(RecordByteOrder, TheHiddenServiceReplyHasLittleEndianPagesAndBigEndianHiddenSectors) {
  // 65536 hidden sectors, big-endian as the drive sends them.
  const TServiceDescriptorHidden host{8,
                                      {0x01, 0x02, 0x03, 0x04, 0x05},
                                      0x0110,
                                      0x0A,
                                      {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27},
                                      {0x00, 0x01, 0x00, 0x00}};
  expectConversions(&TServiceDescriptorHidden_H2L, &TServiceDescriptorHidden_L2H, host,
                    "08 01 02 03 04 05 10 01 0A 21 22 23 24 25 26 27 00 01 00 00");
}

TEST(RecordByteOrder, TheIcCardReplyIsReadByteForByte) {
  const TIccInfo host{1, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9}};
  // The template argument is spelled out because R cannot be deduced from nullptr.
  expectConversions<TIccInfo>(nullptr, &TIccInfo_L2H, host, "01 A1 A2 A3 A4 A5 A6 A7 A8 A9");
}

// The record is 62 bytes long. The 16-bit 0x00FC goes out as FC 00 and the 32-bit 0x003FE080 as 80
// E0 3F 00, while names and single bytes keep their order.
TEST(RecordByteOrder, AFat16BootSectorCarriesItsParametersLittleEndian) {
  TBootSector16 host{{{0xEB, 0x3E, 0x90},
                      {},
                      0x0200,
                      0x40,
                      0x0013,
                      2,
                      0x0200,
                      0xF000,
                      0xF8,
                      0x00FC,
                      0x0020,
                      0x0010,
                      0x00001F80,
                      0x003FE080},
                     0x80,
                     0x00,
                     0x29,
                     0x12345678,
                     {},
                     {}};
  // The text fields hold exactly 8, 11 and 8 characters, padded with spaces and without a
  // terminating zero, so they are copied by length.
  std::memcpy(host.common.acOemName, "*5>+kIHC", 8);
  std::memcpy(host.acLabel, "NO NAME    ", 11);
  std::memcpy(host.acFileSystemType, "FAT16   ", 8);
  // The lambdas fix the layout argument to 0, which selects the FAT16 form, and so fit the
  // two-argument Converter type. Naming the template argument lets them convert to plain function
  // pointers.
  expectConversions<TBootSector16>(
      [](const TBootSector16* in, TBootSector16* out) { return BootSector_H2L(in, out, 0); },
      [](const TBootSector16* in, TBootSector16* out) { return BootSector_L2H(in, out, 0); }, host,
      "EB 3E 90 2A 35 3E 2B 6B 49 48 43 00 02 40 13 00 02 00 02 00 F0 F8 FC 00 20 00 10 00"
      " 80 1F 00 00 80 E0 3F 00 80 00 29 78 56 34 12"
      " 4E 4F 20 4E 41 4D 45 20 20 20 20 46 41 54 31 36 20 20 20");
}

// This layout is 90 bytes long, because 28 bytes of FAT32 fields stand between the common part and
// the drive number. The 16-bit sector total and FAT size are 0 here, and their 32-bit counterparts
// carry 0x00400000 and 0x00000FF8.
TEST(RecordByteOrder, AFat32BootSectorCarriesItsParametersLittleEndian) {
  TBootSector32 host{
      {{0xEB, 0x58, 0x90}, {}, 0x0200, 0x08, 0x1F3A, 2, 0, 0, 0xF8, 0, 0x0020, 0x0010, 0x00001F80, 0x00400000},
      0x00000FF8,
      0x0081,
      0x0102,
      2,
      1,
      8,
      {},
      0x80,
      0x00,
      0x29,
      0xCAFEBABE,
      {},
      {}};
  std::memcpy(host.common.acOemName, "MSWIN4.1", 8);
  std::memcpy(host.acLabel, "USBDISK    ", 11);
  std::memcpy(host.acFileSystemType, "FAT32   ", 8);
  expectConversions<TBootSector32>(
      [](const TBootSector32* in, TBootSector32* out) { return BootSector_H2L(in, out, 1); },
      [](const TBootSector32* in, TBootSector32* out) { return BootSector_L2H(in, out, 1); }, host,
      "EB 58 90 4D 53 57 49 4E 34 2E 31 00 02 08 3A 1F 02 00 00 00 00 F8 00 00 20 00 10 00"
      " 80 1F 00 00 00 00 40 00 F8 0F 00 00 81 00 02 01 02 00 00 00 01 00 08 00"
      " 00 00 00 00 00 00 00 00 00 00 00 00 80 00 29 BE BA FE CA"
      " 55 53 42 44 49 53 4B 20 20 20 20 46 41 54 33 32 20 20 20");
}

TEST(RecordByteOrder, ABootSectorLayoutOtherThanZeroOrOneGives240) {
  // 90 bytes hold either layout, so a converter that accepted the odd layout number would still
  // stay inside the arrays.
  uint8_t in[90] = {}, out[90] = {};
  EXPECT_EQ(BootSector_H2L(in, out, 2), 240);
  EXPECT_EQ(BootSector_L2H(in, out, -1), 240);
  EXPECT_EQ(BootSector_H2L(in, nullptr, 0), 1);
  EXPECT_EQ(BootSector_L2H(in, nullptr, 1), 1);
}

// The first eleven calls pass a null destination and the other six a null source. The answer is 1
// whichever side is null.
TEST(RecordByteOrder, EveryConverterRefusesANullRecordWith1) {
  TServiceDescriptorHidden hidden{};
  TMediaConfiguration media{};
  TDeviceConfiguration config{};
  TPrivateArea area;
  TPrivateAreaExt ext{};
  TIccInfo icc{};
  const int results[] = {TServiceDescriptorHidden_H2L(&hidden, nullptr),
                         TServiceDescriptorHidden_L2H(&hidden, nullptr),
                         TMediaConfigure_H2L(&media, nullptr),
                         TMediaConfigure_L2H(&media, nullptr),
                         TDeviceConfigure_H2L(&config, nullptr),
                         TDeviceConfigure_L2H(&config, nullptr),
                         TPrivateArea_H2L(&area, nullptr),
                         TPrivateArea_L2H(&area, nullptr),
                         TPrivateAreaExt_H2L(&ext, nullptr),
                         TPrivateAreaExt_L2H(&ext, nullptr),
                         TIccInfo_L2H(&icc, nullptr),
                         TServiceDescriptorHidden_H2L(nullptr, &hidden),
                         TMediaConfigure_L2H(nullptr, &media),
                         TDeviceConfigure_H2L(nullptr, &config),
                         TPrivateArea_L2H(nullptr, &area),
                         TPrivateAreaExt_H2L(nullptr, &ext),
                         TIccInfo_L2H(nullptr, &icc)};
  // The index names the failing call: case 11 is the first one with a null source.
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], 1) << "case " << i;
}

}  // namespace
