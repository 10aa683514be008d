/*
 * Checks the CSCSIFunction storage commands from two sides. The plain tests put a RecordingBackend
 * in the way and compare each command block, direction, length and timeout with bytes written out
 * by hand; the StorageOnTheDrive tests send the same calls to an emulated drive and look at the
 * stored data and its last error. A backend takes effect by being constructed, and the newest one
 * receives the calls, even from a CSCSIFunction built earlier. That is why several tests declare a
 * second recorder halfway through, to count from zero again.
 */
#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/mvk_config.h"
#include "sdk/tests/emu_drive.h"
#include "testing/rec/Bytes.h"
#include "testing/rec/RecordingBackend.h"

#include <functional>
#include <gtest/gtest.h>
#include <numeric>
#include <vector>

using mvktest::Bytes;
using mvktest::cdb12;
using mvktest::EmuDrive;
using mvktest::RecordingBackend;
using mvktest::SgReply;

namespace {

// Longer than the seven bytes a command block has room for, so the tests also show that the tail
// "d-X" is not sent.
const unsigned char kPassword[10] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd', '-', 'X'};

// The term i * 7 repeats every 256 bytes, so on its own it would make all 512-byte sectors alike.
// Adding i / 512 shifts each sector by one: with seed 3, byte 0 is 3 and byte 512 is 4. A sector
// stored or read at the wrong place therefore fails the comparison.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + i / 512);
  return b;
}

// Low byte first, so 100 becomes 64 00 00 00 in hex. The one-sector commands carry their address
// in this order.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

}  // namespace

// The page number goes low byte first, 0x0102 as 02 01 in bytes 3 and 4. The password starts at
// byte 5 and takes the seven bytes left in the 12-byte block, so the command needs no data phase.
TEST(HiddenPageCommands, PasswordTravelsInTheBlockWithoutData) {
  RecordingBackend rec;
  CSCSIFunction f(2);
  EXPECT_EQ(0u, f.U3HA__Set_Read_Password(0x0102, kPassword));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x65, 0x02, 0x01, 'p', 'a', 's', 's', 'w', 'o', 'r'}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_NONE, rec.last().header.dxfer_direction);
  EXPECT_EQ(0u, rec.last().header.dxfer_len);
  // The header counts milliseconds, so this is ten seconds.
  EXPECT_EQ(10000u, rec.last().header.timeout);
}

// The page fills bytes 3 and 4 and the value bytes 5 to 8, both low byte first: 5 gives 05 00 and
// 256 gives 00 01 00 00.
TEST(HiddenPageCommands, ReadPageCarriesTheValue) {
  RecordingBackend rec;
  unsigned char buf[512];
  EXPECT_EQ(0u, CSCSIFunction(2).U3HA__Read_Page(5, 256, buf));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x61, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_FROM_DEV, rec.last().header.dxfer_direction);
  EXPECT_EQ(512u, rec.last().header.dxfer_len);
  // The driver gets the caller's own buffer, without a copy in between, so the buffer must stay
  // valid for the whole call.
  EXPECT_EQ(static_cast<void*>(buf), rec.last().header.dxferp);
}

// Runs a table of page commands through one loop. Each call is made once with a null pointer,
// which must be refused with 1 before the device is opened, and once properly, which must produce
// the listed block.
TEST(HiddenPageCommands, BlocksDirectionsAndRefusals) {
  unsigned char page[512];
  const unsigned char block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes pwd = {'p', 'a', 's', 's', 'w', 'o', 'r'};
  // Builds the block for page 0x1234 with the password behind it. Five leading bytes and seven
  // password bytes fill the 12 exactly, so a longer password here would write past the end.
  auto withPwd = [&](uint8_t code) {
    Bytes c = cdb12({0xF7, 0x00, code, 0x34, 0x12});
    std::copy(pwd.begin(), pwd.end(), c.begin() + 5);
    return c;
  };
  using Call = std::function<uint32_t(CSCSIFunction&, bool)>;  // bool: pass null pointers
  // One call with the exchange it should cause. A length of 0 goes with commands that have no data
  // phase.
  struct Case {
    Call call;
    Bytes cdb;
    int direction;
    uint32_t length;
  };
  // Write_Protected_Page has two rows so that each of its pointers is null once while the other is
  // good. The lambdas hold references to the local buffers and must not outlive this test.
  const Case cases[] = {
      {[&](CSCSIFunction& f, bool n) { return f.U3HA__Write_Page(0x1234, n ? nullptr : page); },
       cdb12({0xF7, 0x00, 0x60, 0x34, 0x12}), SG_DXFER_TO_DEV, 512},
      {[&](CSCSIFunction& f, bool n) { return f.U3HA__Write_Protected_Page(n ? nullptr : kPassword, 0x1234, page); },
       withPwd(0x62), SG_DXFER_TO_DEV, 512},
      {[&](CSCSIFunction& f, bool n) { return f.U3HA__Write_Protected_Page(kPassword, 0x1234, n ? nullptr : page); },
       withPwd(0x62), SG_DXFER_TO_DEV, 512},
      {[&](CSCSIFunction& f, bool n) { return f.U3HA__Read_Protected_Page(kPassword, 0x1234, n ? nullptr : page); },
       withPwd(0x63), SG_DXFER_FROM_DEV, 512},
      {[&](CSCSIFunction& f, bool n) { return f.U3HA__Set_Write_Password(0x1234, n ? nullptr : kPassword); },
       withPwd(0x64), SG_DXFER_NONE, 0},
      {[&](CSCSIFunction& f, bool n) { return f.U3HA__Remove_Read_Password(0x1234, n ? nullptr : kPassword); },
       withPwd(0x66), SG_DXFER_NONE, 0},
      {[&](CSCSIFunction& f, bool n) { return f.U3HA__Remove_Write_Password(0x1234, n ? nullptr : kPassword); },
       withPwd(0x67), SG_DXFER_NONE, 0},
      {[&](CSCSIFunction& f, bool n) { return f.U3HA__Write_Secure_Page(0x1234, n ? nullptr : page); },
       cdb12({0xF7, 0x00, 0x6A, 0x34, 0x12}), SG_DXFER_TO_DEV, 512},
      {[&](CSCSIFunction& f, bool n) { return f.U3HA__Read_Secure_Page(0x1234, n ? nullptr : page); },
       cdb12({0xF7, 0x00, 0x6B, 0x34, 0x12}), SG_DXFER_FROM_DEV, 512},
      {[&](CSCSIFunction& f, bool n) { return f.U3HA__Set_Secure_Page(0x1234, n ? nullptr : block); },
       cdb12({0xF7, 0x00, 0x6C, 0x34, 0x12}), SG_DXFER_TO_DEV, 16},
      {[&](CSCSIFunction& f, bool n) { return f.U3HA__Clear_Secure_Page(0x1234, n ? nullptr : block); },
       cdb12({0xF7, 0x00, 0x6D, 0x34, 0x12}), SG_DXFER_TO_DEV, 16},
      {[&](CSCSIFunction& f, bool n) { return f.U3HA__Open_Secure_Page(0x1234, n ? nullptr : block); },
       cdb12({0xF7, 0x00, 0x6E, 0x34, 0x12}), SG_DXFER_TO_DEV, 16},
  };
  // A new recorder for each row keeps the open count separate. The refused call has to come first,
  // since the good call opens the device and the count would no longer be 0.
  for (const Case& c : cases) {
    RecordingBackend rec;
    CSCSIFunction f(1);
    EXPECT_EQ(1u, c.call(f, true));
    EXPECT_EQ(0u, rec.openCount());
    EXPECT_EQ(0u, c.call(f, false));
    EXPECT_EQ(c.cdb, rec.last().cdb);
    EXPECT_EQ(c.direction, rec.last().header.dxfer_direction);
    EXPECT_EQ(c.length, rec.last().header.dxfer_len);
    // The 16-byte commands put the caller's block in the data phase, not in the command block, and
    // it must arrive unchanged.
    if (c.length == 16) {
      EXPECT_EQ(Bytes(block, block + 16), rec.last().dataOut);
    }
  }
  // This command takes only a page number, so there is no null case for it in the table.
  RecordingBackend rec;
  EXPECT_EQ(0u, CSCSIFunction(1).U3HA__Clear_Page_Passwords(7));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x69, 0x07}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_NONE, rec.last().header.dxfer_direction);
}

// A refused call leaves both outputs alone, while a call that gets as far as the device and fails
// sets them to zero. The start value 0xEE makes the two outcomes distinguishable.
TEST(HiddenPageCommands, AttemptCountersAreZeroUnlessRead) {
  RecordingBackend rec;
  CSCSIFunction f(1);
  unsigned char readCount = 0xEE, writeCount = 0xEE;
  EXPECT_EQ(1u, f.U3HA__Get_Current_Number_of_Attempts(3, &readCount, nullptr));
  EXPECT_EQ(0xEE, readCount);
  EXPECT_EQ(0u, rec.openCount());

  // The two reply bytes are the read count and then the write count. Different values, 2 and 1,
  // reveal a swap.
  rec.script(SgReply{.dataIn = {2, 1}});
  EXPECT_EQ(0u, f.U3HA__Get_Current_Number_of_Attempts(3, &readCount, &writeCount));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x68, 0x03}), rec.last().cdb);
  EXPECT_EQ(2u, rec.last().header.dxfer_len);
  EXPECT_EQ(2, readCount);
  EXPECT_EQ(1, writeCount);

  // The counters still hold 2 and 1 from the call before, so zeros here prove that a failed open
  // overwrites them.
  rec.script(SgReply{.openFails = true});
  EXPECT_EQ(5u, f.U3HA__Get_Current_Number_of_Attempts(3, &readCount, &writeCount));
  EXPECT_EQ(0, readCount);
  EXPECT_EQ(0, writeCount);
}

// The key must have at least 128 bytes, and only the first 128 are sent. A length of 127 is
// refused, and 600 gives the same exchange as 128.
TEST(CdLockCommands, LockSendsOnlyTheKeyMaterial) {
  RecordingBackend rec;
  CSCSIFunction f(1);
  Bytes key = pattern(600, 3);
  EXPECT_EQ(1u, f.U3CD__CD__Lock(1, key.data(), 127));
  EXPECT_EQ(1u, f.U3CD__CD__Lock(1, nullptr, 128));
  EXPECT_EQ(0u, rec.openCount());
  for (uint16_t length : {uint16_t(128), uint16_t(600)}) {
    EXPECT_EQ(0u, f.U3CD__CD__Lock(1, key.data(), length));
    EXPECT_EQ(cdb12({0xF7, 0x00, 0x40, 0x01}), rec.last().cdb);
    EXPECT_EQ(SG_DXFER_TO_DEV, rec.last().header.dxfer_direction);
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 128), rec.last().dataOut);
  }
  EXPECT_EQ(0u, f.U3CD__CD__Unlock(2));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x41, 0x02}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_NONE, rec.last().header.dxfer_direction);
}

// These blocks use the standard 10-byte read and write layout, high byte first: 300 is 00 00 01 2C
// in bytes 2 to 5, and the count sits in bytes 7 and 8. The two marker bytes from the
// configuration take bytes 6 and 9, around the count.
TEST(SectorCommands, StandardTransfersCarryTheMarker) {
  const auto& m = mvk::config().vendorMarker;
  RecordingBackend rec;
  CSCSIFunction f(1);
  Bytes buf = pattern(6144, 1);
  EXPECT_EQ(0u, f.Read_Sectors(300, 2, buf.data(), 0));
  EXPECT_EQ(cdb12({0x28, 0x00, 0x00, 0x00, 0x01, 0x2C, m[0], 0x00, 0x02, m[1], 0x00, 0x00}), rec.last().cdb);
  EXPECT_EQ(1024u, rec.last().header.dxfer_len);
  EXPECT_EQ(SG_DXFER_FROM_DEV, rec.last().header.dxfer_direction);

  // The last argument is the number of 512-byte units in a sector: 3 sectors of 4 units are 6144
  // bytes. The count in the block stays 3, only the data length grows.
  EXPECT_EQ(0u, f.Write_Sectors(100, 3, buf.data(), 0, 4));
  EXPECT_EQ(cdb12({0x2A, 0x00, 0x00, 0x00, 0x00, 100, m[0], 0x00, 0x03, m[1]}), rec.last().cdb);
  EXPECT_EQ(6144u, rec.last().header.dxfer_len);

  // CD sectors are 2048 bytes, so three of them are 6144. The timeout is twice the 10 seconds used
  // by the page commands.
  EXPECT_EQ(0u, f.Read_CDROM_Sectors(0, 0x10, 3, buf.data()));
  EXPECT_EQ(cdb12({0x28, 0x00, 0x00, 0x00, 0x00, 0x10, m[0], 0x00, 0x03, m[1]}), rec.last().cdb);
  EXPECT_EQ(6144u, rec.last().header.dxfer_len);
  EXPECT_EQ(20000u, rec.last().header.timeout);
}

// Two sectors of four units go out as eight commands of 512 bytes each, at addresses 100 to 107.
// The start address already counts 512-byte pieces and is not multiplied by 4.
TEST(SectorCommands, OneSectorWritesStopAtTheFirstFailure) {
  RecordingBackend rec;
  CSCSIFunction f(1);
  Bytes buf = pattern(8 * 512, 9);
  EXPECT_EQ(0u, f.AUX__Write_One_Sector(100, 2, buf.data(), 1, 4));
  ASSERT_EQ(8u, rec.openCount());
  for (uint32_t i = 0; i < 8; ++i) {
    const auto& e = rec.exchanges()[i];
    Bytes expected = cdb12({0xF7, 0x01, 0x05, 0x01});
    Bytes sector = le32(100 + i);
    // The address takes bytes 4 to 7, behind the unit number in byte 3.
    std::copy(sector.begin(), sector.end(), expected.begin() + 4);
    EXPECT_EQ(expected, e.cdb);
    EXPECT_EQ(Bytes(buf.begin() + 512 * i, buf.begin() + 512 * (i + 1)), e.dataOut);
    EXPECT_EQ(10000u, e.header.timeout);
  }

  // Four good replies and then a failed open: the fifth piece returns 5, and the last three pieces
  // are not tried.
  RecordingBackend failing;
  for (int i = 0; i < 4; ++i) failing.script(SgReply{});
  failing.script(SgReply{.openFails = true});
  EXPECT_EQ(5u, f.AUX__Write_One_Sector(100, 2, buf.data(), 1, 4));
  EXPECT_EQ(5u, failing.openCount());
}

// The same stop, seen on the drive: nothing is rolled back. The fifth command fails, so sectors
// 100 to 103 hold new data, 104 was never stored and the log ends at five commands. A caller must
// treat a failed write as partly done.
TEST(SectorCommands, FailedPieceLeavesEarlierSectorsWritten) {
  EmuDrive d;
  d.addDrive("SN-STORE-1", 0, 1);
  Bytes buf = pattern(8 * 512, 4);
  d.emu.failCommand(5, mvkemu::Failure::CheckCondition);
  EXPECT_NE(0u, CSCSIFunction(1).AUX__Write_One_Sector(100, 2, buf.data(), 1, 4));
  const mvkemu::Lun& lun = d.drive(0).luns[1];
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(Bytes(buf.begin() + 512 * i, buf.begin() + 512 * (i + 1)), lun.sectors.at(100 + i));
  EXPECT_EQ(0u, lun.sectors.count(104));
  EXPECT_EQ(5u, d.emu.log().size());
}

// The address of the piecewise CD read counts 512-byte pieces while its count is in CD sectors:
// address 8 with count 1 reads pieces 8, 9, 10 and 11. Each piece lands directly in its own part
// of the caller's buffer.
TEST(SectorCommands, CdromPiecesAndWriteBuffer) {
  RecordingBackend rec;
  CSCSIFunction f(1);
  Bytes buf(6144);
  EXPECT_EQ(0u, f.Read_CDROM_Sectors_Per_OneSector(0, 8, 1, buf.data()));
  ASSERT_EQ(4u, rec.openCount());
  for (uint32_t i = 0; i < 4; ++i) {
    Bytes expected = cdb12({0xF7, 0x01, 0x06, 0x00, uint8_t(8 + i)});
    EXPECT_EQ(expected, rec.exchanges()[i].cdb);
    EXPECT_EQ(static_cast<void*>(buf.data() + 512 * i), rec.exchanges()[i].header.dxferp);
    EXPECT_EQ(512u, rec.exchanges()[i].header.dxfer_len);
    EXPECT_EQ(20000u, rec.exchanges()[i].header.timeout);
  }
  // Here address and count are both in 2048-byte sectors and go high byte first, in bytes 4 to 7
  // and 8 to 11, unlike the low-first address of the piecewise read above.
  EXPECT_EQ(0u, f.U3CD__CD__WriteBuffer(2, 0x10, 3, buf.data()));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x42, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x03}), rec.last().cdb);
  EXPECT_EQ(6144u, rec.last().header.dxfer_len);
  EXPECT_EQ(SG_DXFER_TO_DEV, rec.last().header.dxfer_direction);
  EXPECT_EQ(20000u, rec.last().header.timeout);
}

// The first argument of the Vendor_HiddenDisk calls picks the form of the block. With 1 it starts
// F7 01, has FF in place of a unit number and the address low byte first; with 0 it starts C6, has
// the address high byte first, a count of 1 and two guard bytes from the configuration. Reads and
// writes use different guard bytes.
TEST(SectorCommands, HiddenDiskFormsAndClear) {
  const auto& cfg = mvk::config();
  RecordingBackend rec;
  CSCSIFunction f(1);
  unsigned char buf[512] = {};
  EXPECT_EQ(0u, f.Vendor_HiddenDisk_Read(1, buf, 5));
  EXPECT_EQ(cdb12({0xF7, 0x01, 0x06, 0xFF, 0x05, 0x00, 0x00, 0x00}), rec.last().cdb);
  EXPECT_EQ(512u, rec.last().header.dxfer_len);
  EXPECT_EQ(0u, f.Vendor_HiddenDisk_Read(0, buf, 5));
  EXPECT_EQ(cdb12({0xC6, 0x0A, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, cfg.hiddenReadGuard[0], cfg.hiddenReadGuard[1],
                   0x00}),
            rec.last().cdb);
  // An address of four different bytes shows the order plainly: 0x01020304 leaves as 04 03 02 01.
  EXPECT_EQ(0u, f.Vendor_HiddenDisk_Write(1, buf, 0x01020304));
  EXPECT_EQ(cdb12({0xF7, 0x01, 0x05, 0xFF, 0x04, 0x03, 0x02, 0x01}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_TO_DEV, rec.last().header.dxfer_direction);
  EXPECT_EQ(0u, f.Vendor_HiddenDisk_Write(0, buf, 5));
  EXPECT_EQ(cdb12({0xC6, 0x0B, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, cfg.hiddenWriteGuard[0],
                   cfg.hiddenWriteGuard[1], 0x00}),
            rec.last().cdb);

  // The multi-sector call uses the C6 form with the real count in bytes 7 and 8, so the data
  // length is 3 times 512.
  std::vector<unsigned char> big(3 * 512);
  EXPECT_EQ(0u, f.ReadScalableHidden(big.data(), 0x0A0B0C0D, 3));
  EXPECT_EQ(
      cdb12({0xC6, 0x0A, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x03, cfg.hiddenReadGuard[0], cfg.hiddenReadGuard[1]}),
      rec.last().cdb);
  EXPECT_EQ(3u * 512, rec.last().header.dxfer_len);

  // The unit number, 3, goes in byte 3, followed by the start and the number of sectors, each low
  // byte first. No data is sent, and the timeout is 50 seconds.
  EXPECT_EQ(0u, f.Vendor_Clear_Multipe_Sectors(0x11223344, 0x55667788, 3));
  EXPECT_EQ(cdb12({0xF7, 0x01, 0x07, 0x03, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_NONE, rec.last().header.dxfer_direction);
  EXPECT_EQ(50000u, rec.last().header.timeout);
}

// Everything up to the open count must return 1 without reaching the device, so a refused call can
// have changed nothing on it.
TEST(SectorCommands, RefusalsBeforeAnythingIsSent) {
  RecordingBackend rec;
  CSCSIFunction f(1);
  std::vector<unsigned char> buf(512);
  // The block has 16 bits for the count, so 65535 is the largest that fits; 65536 would wrap to 0.
  EXPECT_EQ(1u, f.ReadScalableHidden(buf.data(), 0, 65536));
  EXPECT_EQ(1u, f.WriteScalableHidden(buf.data(), 0, 65536));
  EXPECT_EQ(1u, f.Read_CDROM_Sectors(0, 0, 65536, buf.data()));
  EXPECT_EQ(1u, f.ReadScalableHidden(nullptr, 0, 1));
  EXPECT_EQ(1u, f.AUX__Read_One_Sector(0, 1, nullptr, 1));
  EXPECT_EQ(1u, f.U3CD__CD__WriteBuffer(0, 0, 1, nullptr));
  // 0x200000 sectors of 2048 bytes are exactly 2 to the power 32, one more than a 32-bit length
  // can hold.
  EXPECT_EQ(1u, f.U3CD__CD__WriteBuffer(0, 0, 0x200000, buf.data()));  // length above 32 bits
  EXPECT_EQ(1u, f.HID_Multiple_ReadSectors(0, 0, 1, buf.data()));
  EXPECT_EQ(1u, f.HID_Multiple_WriteSectors(0, 0, 1, buf.data()));
  // A chunk size of 0 gives no boundary to split at, so both chunking writers refuse it.
  EXPECT_EQ(1u, f.HID_WriteCDROMSectors(0, 6, 3, buf.data(), 0));
  EXPECT_EQ(1u, f.HID_WriteScalableHiddenSectors(0, 6, 3, buf.data(), 0));
  // Built without a device number, the object has no target to open.
  CSCSICommander noTarget;
  EXPECT_EQ(1u, noTarget.AUX__Write_One_Sector(0, 1, buf.data(), 1, 1));
  EXPECT_EQ(0u, rec.openCount());

  // A count of zero is not an error: the calls return 0 and still send nothing. The return value
  // alone does not prove that a command ran.
  EXPECT_EQ(0u, f.AUX__Write_One_Sector(0, 0, buf.data(), 1, 4));
  EXPECT_EQ(0u, f.AUX__Read_One_Sector(0, 0, buf.data(), 1));
  EXPECT_EQ(0u, f.Read_CDROM_Sectors_Per_OneSector(0, 0, 0, buf.data()));
  EXPECT_EQ(0u, rec.openCount());
}

// The writer first sends the sectors up to the next multiple of the chunk size. From 6 with chunks
// of 8 that is two sectors, 6 and 7; the one left over starts at 8 and goes in a second command.
TEST(SectorCommands, ChunkingWritersSendOnlyWhatPrecedesTheFirstWholeChunk) {
  RecordingBackend rec;
  CSCSIFunction f(1);
  Bytes buf = pattern(12 * 2048, 5);
  EXPECT_EQ(0u, f.HID_WriteCDROMSectors(2, 6, 3, buf.data(), 8));
  ASSERT_EQ(2u, rec.openCount());
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x42, 0x02, 0, 0, 0, 6, 0, 0, 0, 2}), rec.exchanges()[0].cdb);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2 * 2048), rec.exchanges()[0].dataOut);
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x42, 0x02, 0, 0, 0, 8, 0, 0, 0, 1}), rec.exchanges()[1].cdb);
  // The sector at 8 is the third of the caller's buffer.
  EXPECT_EQ(Bytes(buf.begin() + 2 * 2048, buf.begin() + 3 * 2048), rec.exchanges()[1].dataOut);

  // With 12 sectors, ten remain after the first two, which is more than a chunk. The call returns
  // 1 with sectors 6 and 7 already sent.
  RecordingBackend second;
  EXPECT_EQ(1u, f.HID_WriteCDROMSectors(2, 6, 12, buf.data(), 8));
  ASSERT_EQ(1u, second.openCount());
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x42, 0x02, 0, 0, 0, 6, 0, 0, 0, 2}), second.last().cdb);

  // 16 is a multiple of 8, so there is no leading part, and five sectors are less than a chunk:
  // one command carries them all.
  RecordingBackend hidden;
  EXPECT_EQ(0u, f.HID_WriteScalableHiddenSectors(0, 16, 5, buf.data(), 8));
  ASSERT_EQ(1u, hidden.openCount());
  EXPECT_EQ(0xC6, hidden.last().cdb[0]);
  EXPECT_EQ(0x0B, hidden.last().cdb[1]);
  EXPECT_EQ(5, hidden.last().cdb[8]);
  EXPECT_EQ(16, hidden.last().cdb[5]);

  RecordingBackend none;
  EXPECT_EQ(0u, f.HID_WriteCDROMSectors(2, 6, 0, buf.data(), 8));
  EXPECT_EQ(0u, none.openCount());
}

// The emulated drive's side of the same commands.
class StorageOnTheDrive : public ::testing::Test {
 protected:
  // Sets the limits the tests run into: hidden pages end at 63, and the hidden disk, area 255 like
  // the FF in its command block, has sectors 0 to 99. The open mark is needed for clearing page
  // passwords.
  StorageOnTheDrive() {
    d.addDrive("SN-STORE-2", 0, 1);
    drive().hiddenSize = 64;
    drive().areas[255].size = 100;
    drive().secure.marks[0].open = true;
  }
  // A reference to the live drive, so tests can change its state between two commands.
  mvkemu::Drive& drive() { return d.drive(0); }
  // An error record pairs a reason with the command's code, such as 0x64 for F7 00 64. For F7 01
  // commands the code includes the 01, so 262 is 0x106.
  mvkemu::ErrorRecord lastError() const { return d.emu.state().drives[0].lastError; }

  EmuDrive d;
  // Both objects work on the same emulated drive, through device numbers 1 and 0.
  CSCSIFunction disk{1};
  CSCSIFunction cd{0};
};

// The steps build on each other: the passwords, the failure counts and the stored page carry over
// from one block to the next, so their order matters.
TEST_F(StorageOnTheDrive, ProtectedPagesCheckTheirPasswordsAndCountFailures) {
  const unsigned char wrong[7] = {'w', 'r', 'o', 'n', 'g', '!', '!'};
  ASSERT_EQ(0u, disk.U3HA__Set_Read_Password(4, kPassword));
  ASSERT_EQ(0u, disk.U3HA__Set_Write_Password(4, kPassword));
  // A password that is already set is not overwritten, even by the same one; the drive answers
  // with reason 2.
  EXPECT_NE(0u, disk.U3HA__Set_Write_Password(4, kPassword));
  EXPECT_EQ((mvkemu::ErrorRecord{2, 0x64}), lastError());

  Bytes data = pattern(512, 8), back(512);
  // One wrong write password raises the write count to 1 and leaves the read count at 0: the two
  // are kept apart.
  EXPECT_NE(0u, disk.U3HA__Write_Protected_Page(wrong, 4, data.data()));
  EXPECT_EQ((mvkemu::ErrorRecord{2, 0x62}), lastError());
  unsigned char readCount = 0, writeCount = 0;
  ASSERT_EQ(0u, disk.U3HA__Get_Current_Number_of_Attempts(4, &readCount, &writeCount));
  EXPECT_EQ(0, readCount);
  EXPECT_EQ(1, writeCount);

  ASSERT_EQ(0u, disk.U3HA__Write_Protected_Page(kPassword, 4, data.data()));
  ASSERT_EQ(0u, disk.U3HA__Read_Protected_Page(kPassword, 4, back.data()));
  EXPECT_EQ(data, back);
  EXPECT_NE(0u, disk.U3HA__Read_Page(4, 0, back.data()));
  // Page 64 is the first one past the end. The range is checked before the password, so the reason
  // is 4 and not 2.
  EXPECT_NE(0u, disk.U3HA__Read_Protected_Page(wrong, 64, back.data()));
  EXPECT_EQ((mvkemu::ErrorRecord{4, 0x63}), lastError());

  // After three wrong read passwords even the right one is refused, now with reason 10.
  for (int i = 0; i < 3; ++i) EXPECT_NE(0u, disk.U3HA__Read_Protected_Page(wrong, 4, back.data()));
  EXPECT_NE(0u, disk.U3HA__Read_Protected_Page(kPassword, 4, back.data()));
  EXPECT_EQ((mvkemu::ErrorRecord{10, 0x63}), lastError());

  // Clearing depends on the open mark: while it is off the drive gives reason 8. Once it succeeds,
  // the page is readable without a password in spite of the earlier lockout, and its data is kept.
  drive().secure.marks[0].open = false;
  EXPECT_NE(0u, disk.U3HA__Clear_Page_Passwords(4));
  EXPECT_EQ((mvkemu::ErrorRecord{8, 0x69}), lastError());
  drive().secure.marks[0].open = true;
  ASSERT_EQ(0u, disk.U3HA__Clear_Page_Passwords(4));
  ASSERT_EQ(0u, disk.U3HA__Read_Page(4, 0, back.data()));
  EXPECT_EQ(data, back);
  // The passwords are gone by now, so there is nothing to remove and the drive reports reason 8.
  EXPECT_NE(0u, disk.U3HA__Remove_Read_Password(4, kPassword));
  EXPECT_EQ((mvkemu::ErrorRecord{8, 0x66}), lastError());
}

// Setting a page as secure also closes it: writing fails until the page is opened with the same 16
// bytes, and a different block does not open it. Clearing turns it back into a plain page with its
// data intact.
TEST_F(StorageOnTheDrive, SecurePagesOpenWithTheirBlock) {
  const unsigned char block[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  unsigned char other[16] = {};
  Bytes data = pattern(512, 2), back(512);
  ASSERT_EQ(0u, disk.U3HA__Set_Secure_Page(9, block));
  EXPECT_NE(0u, disk.U3HA__Write_Secure_Page(9, data.data()));
  EXPECT_NE(0u, disk.U3HA__Open_Secure_Page(9, other));
  ASSERT_EQ(0u, disk.U3HA__Open_Secure_Page(9, block));
  ASSERT_EQ(0u, disk.U3HA__Write_Secure_Page(9, data.data()));
  ASSERT_EQ(0u, disk.U3HA__Read_Secure_Page(9, back.data()));
  EXPECT_EQ(data, back);
  ASSERT_EQ(0u, disk.U3HA__Clear_Secure_Page(9, block));
  ASSERT_EQ(0u, disk.U3HA__Read_Page(9, 0, back.data()));
  EXPECT_EQ(data, back);
}

// Sectors 97 to 99 are the last three of the area. Both command forms reach the same storage, so
// the single read of 98 returns the second sector written by the multi-sector call.
TEST_F(StorageOnTheDrive, HiddenDiskSectorsInBothForms) {
  Bytes data = pattern(3 * 512, 6), back(3 * 512);
  ASSERT_EQ(0u, disk.WriteScalableHidden(data.data(), 97, 3));
  ASSERT_EQ(0u, disk.ReadScalableHidden(back.data(), 97, 3));
  EXPECT_EQ(data, back);
  unsigned char one[512];
  ASSERT_EQ(0u, disk.Vendor_HiddenDisk_Read(1, one, 98));
  EXPECT_EQ(Bytes(data.begin() + 512, data.begin() + 1024), Bytes(one, one + 512));
  ASSERT_EQ(0u, disk.Vendor_HiddenDisk_Write(0, data.data(), 5));
  ASSERT_EQ(0u, disk.Vendor_HiddenDisk_Read(0, one, 5));
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 512), Bytes(one, one + 512));

  // Three sectors from 98 would end at 100, one past the last, and the whole read is refused. The
  // error carries 0x106 although the command was sent in the C6 form.
  EXPECT_NE(0u, disk.ReadScalableHidden(back.data(), 98, 3));
  EXPECT_EQ((mvkemu::ErrorRecord{8, 262}), lastError());
  // With the secured part covering all 100 sectors, even sector 0 cannot be written. 261 is 0x105,
  // the write command.
  drive().areas[255].securedSize = 100;
  EXPECT_NE(0u, disk.Vendor_HiddenDisk_Write(1, data.data(), 0));
  EXPECT_EQ((mvkemu::ErrorRecord{4, 261}), lastError());
}

// Data written piece by piece must read back the same through the standard read. Clearing two
// sectors from 41 then zeroes 41 and 42 only, so the comparison of 40 and 43 catches a range that
// is off by one.
TEST_F(StorageOnTheDrive, UnitSectorsOnePieceAtATimeAndCleared) {
  Bytes data = pattern(4 * 512, 3), back(4 * 512);
  ASSERT_EQ(0u, disk.AUX__Write_One_Sector(40, 4, data.data(), 1, 1));
  ASSERT_EQ(0u, disk.Read_Sectors(40, 4, back.data(), 1));
  EXPECT_EQ(data, back);
  ASSERT_EQ(0u, disk.Vendor_Clear_Multipe_Sectors(41, 2, 1));
  ASSERT_EQ(0u, disk.AUX__Read_One_Sector(40, 4, back.data(), 1));
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 512), Bytes(back.begin(), back.begin() + 512));
  EXPECT_EQ(Bytes(1024, 0), Bytes(back.begin() + 512, back.begin() + 1536));
  EXPECT_EQ(Bytes(data.begin() + 1536, data.end()), Bytes(back.begin() + 1536, back.end()));
}

TEST_F(StorageOnTheDrive, CdromAreaWritesUntilLocked) {
  Bytes data = pattern(2 * 2048, 1), back(2 * 2048);
  ASSERT_EQ(0u, cd.U3CD__CD__WriteBuffer(0, 10, 2, data.data()));
  ASSERT_EQ(0u, cd.Read_CDROM_Sectors(0, 10, 2, back.data()));
  EXPECT_EQ(data, back);
  // Emptied first, so that the match below can come only from the second read. It starts at 40
  // because CD sector 10 begins at 512-byte piece 10 * 4.
  std::fill(back.begin(), back.end(), 0);
  ASSERT_EQ(0u, cd.Read_CDROM_Sectors_Per_OneSector(0, 40, 2, back.data()));
  EXPECT_EQ(data, back);

  Bytes key = pattern(128, 7);
  // The drive keeps the key as sent. From here on a second lock, a write and an unlock are all
  // refused, each with its own command code in the error.
  ASSERT_EQ(0u, cd.U3CD__CD__Lock(0, key.data(), 128));
  EXPECT_EQ(0x08, drive().domainTable[1 + 2] & 0x08);
  EXPECT_EQ(key, drive().cdLock.key);
  EXPECT_NE(0u, cd.U3CD__CD__Lock(0, key.data(), 128));
  EXPECT_EQ((mvkemu::ErrorRecord{2, 0x40}), lastError());
  EXPECT_NE(0u, cd.U3CD__CD__WriteBuffer(0, 10, 1, data.data()));
  EXPECT_EQ((mvkemu::ErrorRecord{1, 0x42}), lastError());
  EXPECT_NE(0u, cd.U3CD__CD__Unlock(0));
  EXPECT_EQ((mvkemu::ErrorRecord{1, 0x41}), lastError());
}
