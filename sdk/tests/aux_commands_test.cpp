/*
 * Checks the bytes that CSCSIFunction's auxiliary commands send and the status they return. Some
 * tests run against a RecordingBackend, which keeps the last command with its transfer header and
 * can be scripted with a reply or a failed open. Others use an emulated drive, whose stored
 * information page and authentication block are then inspected directly, and one works only on a
 * page held by the caller. The backend or emulator has to exist before the call under test, and a
 * scripted reply or failure is set up just before the call it is meant for.
 */
#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/mvk_config.h"
#include "sdk/tests/buffer_read.h"
#include "sdk/tests/emu_drive.h"
#include "testing/rec/Bytes.h"
#include "testing/rec/RecordingBackend.h"

#include <cstring>
#include <gtest/gtest.h>

using mvktest::Bytes;
using mvktest::cdb12;
using mvktest::EmuDrive;
using mvktest::RecordingBackend;
using mvktest::SgReply;

TEST(AuxCommands, PulseAndLogoutCarryNoData) {
  struct Case {
    // Lambdas without captures convert to plain function pointers, so calls with different
    // signatures fit into one table.
    uint32_t (*run)(CSCSIFunction&);
    Bytes cdb;
  };
  const Case cases[] = {
      {[](CSCSIFunction& f) { return f.U3AUX__Ready_Not_Ready_Pulse(2, 0); }, cdb12({0xF7, 0x01, 0x00, 0x02, 0x00})},
      {[](CSCSIFunction& f) { return f.U3AUX__Ready_Not_Ready_Pulse(2, 1); }, cdb12({0xF7, 0x01, 0x00, 0x02, 0x50})},
      {[](CSCSIFunction& f) { return f.Set_Logout_with_USB_Suspend(); }, cdb12({0xF7, 0x01, 0x00, 0x7F, 0xF8})},
  };
  for (const Case& c : cases) {
    // A new recorder for each case keeps last() from showing the previous case's command if a call
    // sends nothing.
    RecordingBackend rec;
    CSCSIFunction f(4);
    EXPECT_EQ(0u, c.run(f));
    EXPECT_EQ(c.cdb, rec.last().cdb);
    EXPECT_EQ(SG_DXFER_NONE, rec.last().header.dxfer_direction);
    EXPECT_EQ(0u, rec.last().header.dxfer_len);
    EXPECT_EQ(10000u, rec.last().header.timeout);
  }
}

TEST(AuxCommands, DetachAttachSendsThreeLittleEndianWords) {
  RecordingBackend rec;
  EXPECT_EQ(0u, CSCSIFunction(1).U3AUX__Detach_Attach(1, 2, 3));
  EXPECT_EQ(cdb12({0xF7, 0x01, 0x01}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_TO_DEV, rec.last().header.dxfer_direction);
  // Each argument becomes a 32-bit word with its lowest byte first, so 2 travels as 02 00 00 00.
  EXPECT_EQ((Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}), rec.last().dataOut);
}

TEST(AuxCommands, ErrorCodeDecodedOnlyOnSuccess) {
  RecordingBackend rec;
  // The reply holds two 16-bit little-endian values: 02 00 gives number 2, and A4 00 gives command
  // 0xA4.
  rec.script(SgReply{.dataIn = {0x02, 0x00, 0xA4, 0x00}});
  uint16_t number = 0xEEEE, command = 0xEEEE;
  CSCSIFunction f(1);
  EXPECT_EQ(0u, f.U3AUX__Get_Error_Code(&number, &command));
  EXPECT_EQ(cdb12({0xF7, 0x01, 0x02}), rec.last().cdb);
  EXPECT_EQ(512u, rec.last().header.dxfer_len);
  EXPECT_EQ(2, number);
  EXPECT_EQ(0xA4, command);

  rec.script(SgReply{.openFails = true});
  // The filler value shows whether the outputs were touched: a failed open has to return 5 and
  // leave both as they were.
  number = command = 0xEEEE;
  EXPECT_EQ(5u, f.U3AUX__Get_Error_Code(&number, &command));
  EXPECT_EQ(0xEEEE, number);
  EXPECT_EQ(0xEEEE, command);
}

TEST(AuxCommands, FirmwareVersionStringNeedsTwentyFourBytes) {
  RecordingBackend rec;
  CSCSIFunction f(1);
  // The helper first offers 23 bytes, which must be refused with the device unopened, and then
  // exactly 24.
  mvktest::expectReadIntoBuffer(
      rec, [&](unsigned char* b, uint16_t n) { return f.U3AUX__Get_FW_Version_Vendor_String(b, n); }, 24,
      cdb12({0xF7, 0x01, 0x03}));
}

TEST(AuxCommands, InformationPageTransfers) {
  RecordingBackend rec;
  CSCSIFunction f(3);
  unsigned char page[528];
  for (size_t i = 0; i < sizeof page; ++i) page[i] = uint8_t(i);
  // A null destination is refused with 1 before the device is opened, which the open count
  // confirms.
  EXPECT_EQ(1u, f.Get_Info_Page(nullptr, nullptr));
  EXPECT_EQ(0u, rec.openCount());

  struct Case {
    const char* name;
    Bytes cdb;
  };
  // The name is copied into the CDB from byte 2. A null name adds nothing there, and the two
  // letters of "RD" are followed by zeros.
  for (const Case& c : {Case{nullptr, cdb12({0xC6, 0x05})}, Case{"INFO", cdb12({0xC6, 0x05, 'I', 'N', 'F', 'O'})},
                        Case{"RD", cdb12({0xC6, 0x05, 0x52, 0x44, 0x00, 0x00})}}) {
    unsigned char in[528];
    EXPECT_EQ(0u, f.Get_Info_Page(c.name, in));
    EXPECT_EQ(c.cdb, rec.last().cdb);
    EXPECT_EQ(SG_DXFER_FROM_DEV, rec.last().header.dxfer_direction);
    EXPECT_EQ(528u, rec.last().header.dxfer_len);
  }

  EXPECT_EQ(0u, f.Write_Info_Page(page));
  EXPECT_EQ(cdb12({0xC6, 0x06, 0x01}), rec.last().cdb);
  // Reads transfer 528 bytes but writes only 512, so the last 16 bytes of the caller's page are
  // not sent.
  EXPECT_EQ(Bytes(page, page + 512), rec.last().dataOut);

  // The retry count goes out through the same C6 06 command, but with 0 instead of 1 in CDB byte
  // 2, as byte 0 of an otherwise zero block.
  EXPECT_EQ(0u, f.FF01_Write_Secure_Retry_NO(5));
  EXPECT_EQ(cdb12({0xC6, 0x06, 0x00}), rec.last().cdb);
  Bytes expected(512, 0);
  expected[0] = 5;
  EXPECT_EQ(expected, rec.last().dataOut);
}

TEST(AuxCommands, ExtraLed) {
  RecordingBackend rec;
  CSCSIFunction f(1);
  EXPECT_EQ(0u, f.Set_ExtraLED_Status(1, 2, 5));
  EXPECT_EQ(cdb12({0xF7, 0x01, 0x11}), rec.last().cdb);
  Bytes expected(512, 0);
  // The first two arguments share byte 0, the second shifted left by two: 1 | (2 << 2) = 0x09. The
  // third has byte 1 to itself.
  expected[0] = 0x09;
  expected[1] = 0x05;
  EXPECT_EQ(expected, rec.last().dataOut);

  // Reading unpacks the same layout: 0x0D has 1 in its low two bits and 3 in the bits above them,
  // and byte 1 gives 7.
  rec.script(SgReply{.dataIn = {0x0D, 0x07}});
  unsigned char a = 0, b = 0, c = 0;
  EXPECT_EQ(0u, f.Get_ExtraLED_Status(&a, &b, &c));
  EXPECT_EQ(cdb12({0xF7, 0x01, 0x10}), rec.last().cdb);
  EXPECT_EQ(1, a);
  EXPECT_EQ(3, b);
  EXPECT_EQ(7, c);
  rec.script(SgReply{.openFails = true});
  a = b = c = 0xEE;
  EXPECT_EQ(5u, f.Get_ExtraLED_Status(&a, &b, &c));
  EXPECT_EQ(0xEE, a);
  EXPECT_EQ(0xEE, b);
  EXPECT_EQ(0xEE, c);
}

TEST(AuxCommands, UartPassThroughCarriesNineBytesInTheBlock) {
  RecordingBackend rec;
  const unsigned char out[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  unsigned char reply[512];
  CSCSIFunction f(1);
  EXPECT_EQ(1u, f.SCSI_Out9bytesAndIn9bytes_Through_Device_UART(nullptr, reply));
  EXPECT_EQ(0u, rec.openCount());
  EXPECT_EQ(0u, f.SCSI_Out9bytesAndIn9bytes_Through_Device_UART(out, reply));
  // The nine outgoing bytes fill CDB bytes 3 to 11, so the data phase is left for the reply, which
  // lands directly in the caller's 512-byte buffer.
  EXPECT_EQ((Bytes{0xF7, 0x08, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}), rec.last().cdb);
  EXPECT_EQ(512u, rec.last().header.dxfer_len);
  EXPECT_EQ(static_cast<void*>(reply), rec.last().header.dxferp);
}

TEST(AuxCommands, TokenKeyBlocksNeedFullBlocks) {
  RecordingBackend rec;
  unsigned char buf[512] = {};
  CSCSIFunction f(1);
  // One byte short of a block is refused by both calls before any open. With 512 bytes the first
  // argument appears in CDB byte 3.
  EXPECT_EQ(1u, f.AUX__Set_Token_PrivateKey_Or_RNG(2, buf, 511));
  EXPECT_EQ(1u, f.AUX__Get_Token_Secret_Number(buf, 511));
  EXPECT_EQ(0u, rec.openCount());
  EXPECT_EQ(0u, f.AUX__Set_Token_PrivateKey_Or_RNG(2, buf, 512));
  EXPECT_EQ(cdb12({0xF7, 0x01, 0x0E, 0x02}), rec.last().cdb);
  EXPECT_EQ(512u, rec.last().header.dxfer_len);
}

TEST(AuxCommands, PageReadersOfTheCallersPage) {
  unsigned char page[528] = {};
  // Byte 172 holds the mode, and bytes 508 to 511 a big-endian size. The stored 1000 is reported
  // as 500 by the CD reader and as 1000 by the public-size reader.
  page[172] = 14;
  page[510] = 0x03;
  page[511] = 0xE8;  // 1000
  uint32_t size = 0xEEEE;
  EXPECT_EQ(0u, CSCSIFunction().FF01_obtainCDSize_with_InfoPage(page, &size));
  EXPECT_EQ(500u, size);
  EXPECT_EQ(0u, CSCSIFunction().FF01_obtainPublicSize_with_InfoPage(page, &size));
  EXPECT_EQ(1000u, size);
  // The size field is now non-zero, but bytes 502 and 503 lack the marker that the hidden-size
  // setter stores. The reader still succeeds and reports 0.
  page[504] = 1;
  size = 0xEEEE;
  EXPECT_EQ(0u, CSCSIFunction().FF01_obtainHiddenSize_with_InfoPage(page, &size));
  EXPECT_EQ(0u, size);
}

namespace {
// Copies n bytes of the emulated page starting at from, as they are now. The range isn't checked,
// so from + n must stay within the page.
Bytes infoBytes(EmuDrive& e, int node, size_t from, size_t n) {
  const auto& p = e.emu.lunAt(node).page("INFO");
  return Bytes(p.begin() + long(from), p.begin() + long(from + n));
}
}  // namespace

TEST(AuxCommands, PublicSizeIsRoundedUpToWholeSteps) {
  EmuDrive e;
  e.addDrive("SN1", 2, 3, 7);
  CSCSIFunction f(3);
  struct Case {
    uint32_t sectors;
    Bytes stored;
  };
  // Sizes go up to the next multiple of 2048 and are stored big-endian: 1 and 2048 both give
  // 0x0800, while 2049 gives 0x1000.
  for (Case c : {Case{1, {0, 0, 0x08, 0}}, Case{2048, {0, 0, 0x08, 0}}, Case{2049, {0, 0, 0x10, 0}}}) {
    EXPECT_EQ(0u, f.FF01__Set_PublicPartitionSize(c.sectors));
    EXPECT_EQ(c.stored, infoBytes(e, 3, 508, 4)) << c.sectors;
  }
}

TEST(AuxCommands, SizeSettersRefuseOtherPages) {
  EmuDrive e;
  e.addDrive("SN1", 2, 3, 7);
  CSCSIFunction f(3);
  e.emu.clearLog();
  EXPECT_EQ(3u, f.FF01__Set_CDSize(4096));  // mode 7 has no CD-ROM partition
  EXPECT_EQ(0u, e.countLogged(0xC6, 0x06));
  e.emu.lunAt(3).page("INFO")[0] = 0x11;
  EXPECT_EQ(3u, f.FF01__Set_PublicPartitionSize(4096));
  // Byte 0 gets a value the setter accepts, so that the wrong letter at byte 196 is the only
  // reason left for the refusal.
  e.emu.lunAt(3).page("INFO")[0] = 0x12;
  e.emu.lunAt(3).page("INFO")[196] = 'X';
  EXPECT_EQ(3u, f.FF01__Set_PublicPartitionSize(4096));
  EXPECT_EQ(0u, e.countLogged(0xC6, 0x06));
  e.emu.lunAt(3).page("INFO")[196] = 'M';
  // With the letter put back and mode 21 set, the CD size is accepted, and 100 is rounded up to
  // 2048 sectors.
  e.emu.lunAt(3).page("INFO")[172] = 21;
  EXPECT_EQ(0u, f.FF01__Set_CDSize(100));
  EXPECT_EQ((Bytes{0, 0, 0x08, 0}), infoBytes(e, 3, 508, 4));
}

TEST(AuxCommands, SizeSetterFailures) {
  EmuDrive e;
  e.addDrive("SN1", 2, 3, 7);
  CSCSIFunction f(3);
  // A setter reads the page, changes it and writes it back. This snapshot proves that a failure in
  // either step leaves the stored page unchanged.
  const Bytes before = infoBytes(e, 3, 0, 528);
  e.emu.failCommand(1, mvkemu::Failure::CheckCondition);  // the page read
  EXPECT_EQ(1u, f.FF01__Set_PublicPartitionSize(4096));
  e.emu.failCommand(2, mvkemu::Failure::CheckCondition);  // the page write
  EXPECT_EQ(2u, f.FF01__Set_PublicPartitionSize(4096));
  e.emu.failCommand(2, mvkemu::Failure::IoctlError);
  EXPECT_EQ(2u, f.FF01__Set_HiddenSize(4096));
  EXPECT_EQ(before, infoBytes(e, 3, 0, 528));
}

TEST(AuxCommands, HiddenSizeIsStoredWithTheMarkerOnAnyPage) {
  EmuDrive e;
  e.addDrive("SN1", 2, 3, 7);
  auto& page = e.emu.lunAt(3).page("INFO");
  // The reference points at the emulator's live page, so these edits are what the setter will
  // read.
  page[0] = 0;    // no format check
  page[172] = 3;  // nor a mode check
  const Bytes tail(page.begin() + 512, page.end());
  CSCSIFunction f(3);
  EXPECT_EQ(0u, f.FF01__Set_HiddenSize(1000));
  const auto& marker = mvk::config().vendorMarker;
  EXPECT_EQ((Bytes{marker[0], marker[1]}), infoBytes(e, 3, 502, 2));
  // Unlike the public size, the hidden size isn't rounded: 1000 is stored as 0x03E8.
  EXPECT_EQ((Bytes{0x00, 0x00, 0x03, 0xE8}), infoBytes(e, 3, 504, 4));
  EXPECT_EQ(tail, infoBytes(e, 3, 512, 16));  // only the first 512 bytes are written
  uint32_t size = 0;
  EXPECT_EQ(0u, f.FF01_obtainHiddenSize(&size));
  EXPECT_EQ(1000u, size);
}

TEST(AuxCommands, AuthenticateCodeRoundTrip) {
  EmuDrive e;
  e.addDrive("SN1", 2, 3);
  CSCSIFunction f(3);
  unsigned char block[512];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = uint8_t(i * 7);
  const Bytes payload(block, block + 508);

  EXPECT_EQ(1u, f.Set_Authenticate_Code(block, 513));
  EXPECT_EQ(0u, f.Set_Authenticate_Code(block, 512));
  EXPECT_NE(payload, Bytes(block, block + 508));  // scrambled in place
  EXPECT_EQ(Bytes(block, block + 512), e.emu.lunAt(3).authenticateCode);

  unsigned char back[512] = {};
  EXPECT_EQ(0u, f.Get_Authenticate_Code(back));
  EXPECT_EQ(payload, Bytes(back, back + 508));

  // One flipped bit in the stored block has to be noticed on reading, which then returns 2 instead
  // of success.
  e.emu.lunAt(3).authenticateCode[100] ^= 0x01;
  EXPECT_EQ(2u, f.Get_Authenticate_Code(back));

  // The caller's buffer is scrambled even when the command then fails.
  unsigned char other[512];
  // Only 508 bytes are filled in and compared; the last four stay uninitialised and play no part
  // in the check.
  std::memcpy(other, payload.data(), 508);
  e.emu.failCommand(1, mvkemu::Failure::CheckCondition);
  EXPECT_EQ(6u, f.Set_Authenticate_Code(other, 512));
  EXPECT_NE(payload, Bytes(other, other + 508));
}

TEST(AuxCommands, RoundingNeverWrapsTheSize) {
  EmuDrive e;
  e.addDrive("SN1", 2, 3, 7);
  EXPECT_EQ(0u, CSCSIFunction(3).FF01__Set_PublicPartitionSize(0xFFFFFFFFu));
  // Rounding 0xFFFFFFFF up would give 2^32, which wraps to 0 in 32 bits. The largest multiple of
  // 2048 that fits, 0xFFFFF800, is stored instead.
  EXPECT_EQ((Bytes{0xFF, 0xFF, 0xF8, 0x00}), infoBytes(e, 3, 508, 4));
}
