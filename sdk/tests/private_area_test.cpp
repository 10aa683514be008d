/*
 * Checks the SCSI commands that CSCSIFunction builds for private areas, the domain table, service
 * queries and random numbers. A RecordingBackend plays back scripted replies and keeps each
 * request, so a test calls a method and then compares the command block, direction, length and
 * payload of the last one. Replies must be scripted before the call that uses them. Refused
 * arguments come before the first accepted call, because only then does an open count of 0 show
 * that the device was not touched. One test uses an emulated drive instead, to check that writes
 * and later reads agree on the same state.
 */
#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/mvk_config.h"
#include "sdk/tests/scoped_config.h"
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

TEST(PrivateArea, AreaParametersDecodeFourWords) {
  RecordingBackend rec;
  // The reply holds four little-endian 32-bit words: 00 10 00 00 is 0x1000, 00 08 00 00 is 0x800,
  // and the last two are 1 and 3.
  rec.script(SgReply{.dataIn = {0x00, 0x10, 0, 0, 0x00, 0x08, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}});
  TPrivateArea area{};
  CSCSIFunction f(3);
  EXPECT_EQ(1u, f.U3PRA__Get_Area_Parameters(1, nullptr));
  EXPECT_EQ(0u, rec.openCount());
  EXPECT_EQ(0u, f.U3PRA__Get_Area_Parameters(1, &area));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0xA0, 0x01}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_FROM_DEV, rec.last().header.dxfer_direction);
  EXPECT_EQ(16u, rec.last().header.dxfer_len);
  EXPECT_EQ(0x1000u, area.dwAreaSize);
  EXPECT_EQ(0x800u, area.dwSecureSize);
  EXPECT_EQ(1u, area.dwOpen);
  EXPECT_EQ(3u, area.dwFailCount);

  // The struct still holds the values of the successful read, so the zero sum below shows that a
  // failed open wipes old numbers as well as returning 5.
  rec.script(SgReply{.openFails = true});
  EXPECT_EQ(5u, f.U3PRA__Get_Area_Parameters(1, &area));
  EXPECT_EQ(0u, area.dwAreaSize + area.dwSecureSize + area.dwOpen + area.dwFailCount);  // cleared
}

TEST(PrivateArea, AreaParameterBufferLengths) {
  RecordingBackend rec;
  unsigned char buf[32];
  CSCSIFunction f(3);
  // A 24-byte buffer is refused before the open, while 32 bytes are accepted. The second argument,
  // 2, ends up in byte 4 of the command.
  EXPECT_EQ(1u, f.U3PRA__Get_Area_Parameters_Buffer(1, 2, buf, 24));
  EXPECT_EQ(0u, rec.openCount());
  EXPECT_EQ(0u, f.U3PRA__Get_Area_Parameters_Buffer(1, 2, buf, 32));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0xA0, 0x01, 0x02}), rec.last().cdb);
  EXPECT_EQ(32u, rec.last().header.dxfer_len);
}

TEST(PrivateArea, ConfigureFormatsAndGuards) {
  // Starting from a copy of the current configuration keeps the other settings. The two guards get
  // known bytes so that the expected commands below do not depend on the configured values.
  mvk::Config cfg = mvk::config();
  cfg.changeKeyGuard = {0x6B};
  cfg.configureGuard = {0x43};
  mvktest::ScopedConfig guards(cfg);
  RecordingBackend rec;
  unsigned char block[36];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = uint8_t(i + 1);
  CSCSIFunction f(3);
  // With this 36-byte block the last argument has to be 2: the values 1 and 3 and the omitted
  // argument are all refused before the device is opened.
  EXPECT_EQ(1u, f.U3PRA__Configure_Private_Area(1, block, 36, 0, 1));
  EXPECT_EQ(1u, f.U3PRA__Configure_Private_Area(1, block, 36, 0, 3));
  EXPECT_EQ(1u, f.U3PRA__Configure_Private_Area(1, block, 36, 0));
  EXPECT_EQ(0u, rec.openCount());

  EXPECT_EQ(0u, f.U3PRA__Configure_Private_Area(1, block, 36, 0, 2));
  // The fourth argument decides whether the change-key guard is sent. With 0, byte 6 stays 0 and
  // only the configure guard 0x43 appears in byte 7; with 1, as in the 20-byte call below, byte 6
  // carries 0x6B too.
  EXPECT_EQ(cdb12({0xF7, 0x00, 0xA2, 0x01, 0x00, 0x00, 0x00, 0x43}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_TO_DEV, rec.last().header.dxfer_direction);
  EXPECT_EQ(Bytes(block, block + 36), rec.last().dataOut);
  // The sg driver counts timeouts in milliseconds, so this command is given 40 seconds.
  EXPECT_EQ(40000u, rec.last().header.timeout);

  EXPECT_EQ(0u, f.U3PRA__Configure_Private_Area(1, block, 20, 1));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0xA2, 0x01, 0x00, 0x00, 0x6B, 0x43}), rec.last().cdb);
  EXPECT_EQ(20u, rec.last().header.dxfer_len);
}

TEST(PrivateArea, SizeQueriesAndPasswordBlocks) {
  RecordingBackend rec;
  CSCSIFunction f(3);
  // The non-zero start value makes the clearing visible: the refused call must still set the
  // result to 0, so a caller that ignores the status does not use an old size.
  uint32_t closest = 77;
  EXPECT_EQ(1u, f.U3PRA__Calculate_Closest_Valid_Size(1, 5000, 3, &closest));
  EXPECT_EQ(0u, closest);
  unsigned char block[32] = {};
  for (size_t i = 0; i < sizeof block; ++i) block[i] = uint8_t(0xA0 + i);
  // The lengths 15 and 31 are one byte short of the 16 and 32 accepted further down. The last call
  // has a good length but a null block, which is refused as well.
  EXPECT_EQ(1u, f.U3PRA__Open(1, block, 15, 0));
  EXPECT_EQ(1u, f.U3PRA__Change_Password(1, block, 31));
  EXPECT_EQ(1u, f.U3PRA__ReAssign_The2ndPassword(1, block, 31, 1));
  EXPECT_EQ(1u, f.U3PRA__Make_SecureDisk_Public(1, nullptr, 16));
  EXPECT_EQ(0u, rec.openCount());

  rec.script(SgReply{.dataIn = {0x00, 0x20, 0x00, 0x00}});
  EXPECT_EQ(0u, f.U3PRA__Calculate_Closest_Valid_Size(1, 0x12345, 2, &closest));
  // The size 0x12345 travels low byte first in bytes 4 to 7 as 45 23 01 00, followed by the
  // rounding argument 2 in byte 8. The reply 00 20 00 00 is read the same way and gives 0x2000.
  EXPECT_EQ((Bytes{0xF7, 0x00, 0xA3, 0x01, 0x45, 0x23, 0x01, 0x00, 0x02, 0, 0, 0}), rec.last().cdb);
  EXPECT_EQ(4u, rec.last().header.dxfer_len);
  EXPECT_EQ(0x2000u, closest);

  EXPECT_EQ(0u, f.U3PRA__Open(1, block, 16, 0));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0xA4, 0x01, 0x00}), rec.last().cdb);
  EXPECT_EQ(Bytes(block, block + 16), rec.last().dataOut);
  // The transfer points at the caller's own array, not at a copy, so the block must stay valid and
  // unchanged until the call returns.
  EXPECT_EQ(static_cast<void*>(block), rec.last().header.dxferp);

  EXPECT_EQ(0u, f.U3PRA__Close(1));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0xA5, 0x01}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_NONE, rec.last().header.dxfer_direction);

  EXPECT_EQ(0u, f.U3PRA__Change_Password(1, block, 32, 2));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0xA6, 0x01, 0x02}), rec.last().cdb);
  EXPECT_EQ(32u, rec.last().header.dxfer_len);

  rec.script(SgReply{.dataIn = {0x10, 0, 0, 0}});
  uint32_t boundary = 0;
  EXPECT_EQ(0u, f.U3PRA__Get_Configuration_Boundaries(1, &boundary));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0xA1, 0x01}), rec.last().cdb);
  EXPECT_EQ(16u, boundary);
}

TEST(Configuration, DomainTableCommands) {
  RecordingBackend rec;
  CSCSIFunction f(3);
  uint32_t closest = 9;
  // Both pairs of first and third arguments, 1 with 0 and 2 with 3, are refused. The first call
  // also clears the result, which started at 9.
  EXPECT_EQ(1u, f.U3CFG__Calculate_Closest(1, 100, 0, &closest));
  EXPECT_EQ(0u, closest);
  EXPECT_EQ(1u, f.U3CFG__Calculate_Closest(2, 100, 3, &closest));
  const unsigned char nine[9] = {};
  EXPECT_EQ(1u, f.U3CFG__Domain_Remove(nine, 9));
  TDeviceConfiguration table{};
  table.ucCount = 2;
  // The two entries are numbered 0 and 2, leaving a gap at 1, and the table is refused. A count of
  // 9 is refused too, since the 65-byte table has room for eight entries.
  table.media[0].ucNumber = 0;
  table.media[1].ucNumber = 2;
  EXPECT_EQ(1u, f.U3CFG__Set_Device_Configuration(&table));
  table.ucCount = 9;
  EXPECT_EQ(1u, f.U3CFG__Set_Device_Configuration(&table));
  EXPECT_EQ(0u, rec.openCount());

  table.ucCount = 0;  // no entry is checked
  EXPECT_EQ(0u, f.U3CFG__Set_Device_Configuration(&table));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x22}), rec.last().cdb);
  // The length does not depend on the count: one count byte and eight entries of 8 bytes make 65,
  // sent in full even for an empty table.
  EXPECT_EQ(65u, rec.last().header.dxfer_len);
  EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(&table), reinterpret_cast<const uint8_t*>(&table) + 65),
            rec.last().dataOut);

  Bytes reply(512, 0);
  // Ascending byte values make a shifted copy show up, and the 0xEE fill below does the same for
  // bytes left unwritten. The command asks for 512 bytes, of which the first 65 belong in the
  // table.
  for (size_t i = 0; i < 512; ++i) reply[i] = uint8_t(i);
  rec.script(SgReply{.dataIn = reply});
  std::memset(&table, 0xEE, sizeof table);
  EXPECT_EQ(0u, f.U3CFG__Get_Device_Configuration(&table));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x21, 0x00, 0x02, 0x00, 0x00}), rec.last().cdb);
  EXPECT_EQ(512u, rec.last().header.dxfer_len);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 65),
            Bytes(reinterpret_cast<const uint8_t*>(&table), reinterpret_cast<const uint8_t*>(&table) + 65));

  EXPECT_EQ(0u, f.U3CFG__Domain_Set_Flags(0, 0x0101));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x26}), rec.last().cdb);
  EXPECT_EQ((Bytes{0x00, 0x01, 0x01}), rec.last().dataOut);
  // The temporary form uses the same command with 0x50 in byte 4 and sends only the low byte of
  // the flags: 0x0101 becomes 01 00 here, where the permanent form sent 01 01.
  EXPECT_EQ(0u, f.U3CFG__Domain_Set_Flags_for_SetWriteProtect_Temporarily(0, 0x0101));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x26, 0x00, 0x50}), rec.last().cdb);
  EXPECT_EQ((Bytes{0x00, 0x01, 0x00}), rec.last().dataOut);
  EXPECT_EQ(0u, f.U3CFG__Domain_Change_Type(1, 3, 0x0208));
  EXPECT_EQ((Bytes{0x01, 0x03, 0x08, 0x02}), rec.last().dataOut);
}

TEST(ServiceQuery, BlockAndLengths) {
  mvk::Config cfg = mvk::config();
  cfg.queryGuard = {0x51, 0x47};
  mvktest::ScopedConfig guard(cfg);
  RecordingBackend rec;
  // The buffer has 65537 bytes so that even the over-long request names memory that exists, and
  // the 0xEE fill lets the last check see the clearing.
  std::vector<unsigned char> buf(65537, 0xEE);
  CSCSIFunction f(3);
  EXPECT_EQ(1u, f.U3SD__Query_Service(12, buf.data(), 65537));
  EXPECT_EQ(1u, f.U3SD__Query_Service(12, buf.data(), 0));
  EXPECT_EQ(0u, rec.openCount());
  EXPECT_EQ(0u, f.U3SD__Query_Service(0x0C0B, buf.data(), 65536));
  // The query number 0x0C0B is stored low byte first in bytes 3 and 4, the length 65536 as 00 00
  // 01 00 in bytes 5 to 8, and the two guard bytes follow in 9 and 10.
  EXPECT_EQ((Bytes{0xF7, 0x00, 0x00, 0x0B, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x51, 0x47, 0x00}), rec.last().cdb);
  EXPECT_EQ(65536u, rec.last().header.dxfer_len);
  EXPECT_EQ(0, buf[100]);  // cleared before the reply
}

TEST(ServiceQuery, Readers) {
  Bytes reply(512, 0);
  reply[0] = 8;
  uint32_t attempts = 77;
  CSCSIFunction f(3);
  {
    RecordingBackend rec;
    rec.script(SgReply{.dataIn = reply});
    // A reply that starts with 8 is not accepted by this reader: it returns 4 and leaves the
    // caller's 77 alone. The next block starts the reply with 12 and succeeds, taking the value 5
    // from byte 6.
    EXPECT_EQ(4u, f.get_U3PrivateMAXNOA(attempts));
    EXPECT_EQ(77u, attempts);
    EXPECT_EQ(12, rec.last().cdb[3]);
    EXPECT_EQ(512u, rec.last().header.dxfer_len);
  }
  reply[0] = 12;
  reply[6] = 5;
  {
    RecordingBackend rec;
    rec.script(SgReply{.dataIn = reply});
    EXPECT_EQ(0u, f.get_U3PrivateMAXNOA(attempts));
    EXPECT_EQ(5u, attempts);
  }
  reply = Bytes(512, 0);
  // The hidden-disk readers do accept a first byte of 8. Bytes 6 and 7, low byte first, give the
  // size 0x1234, and byte 8 gives the attempts. Each reader sends its own query, hence two
  // scripted replies.
  reply[0] = 8, reply[6] = 0x34, reply[7] = 0x12, reply[8] = 9;
  {
    RecordingBackend rec;
    rec.script(SgReply{.dataIn = reply});
    rec.script(SgReply{.dataIn = reply});
    uint32_t size = 0;
    uint8_t hiddenAttempts = 0;
    EXPECT_EQ(0u, f.get_U3HiddenSize(size));
    EXPECT_EQ(0x1234u, size);
    EXPECT_EQ(0u, f.get_U3HiddenMAXNOA(hiddenAttempts));
    EXPECT_EQ(9, hiddenAttempts);
    rec.script(SgReply{.openFails = true});
    // On a failed open the output keeps its earlier 9, unlike the area parameters, which are
    // cleared. Callers must look at the status before using the value.
    EXPECT_EQ(4u, f.get_U3HiddenMAXNOA(hiddenAttempts));
    EXPECT_EQ(9, hiddenAttempts);
  }
}

TEST(Random, NeedsSixtyFourBytes) {
  RecordingBackend rec;
  CSCSIFunction f(3);
  mvktest::expectReadIntoBuffer(
      rec, [&](unsigned char* b, uint16_t n) { return f.U3CE_Generate_Random_number(b, n); }, 64,
      cdb12({0xF7, 0x00, 0xE2}));
}

TEST(PrivateArea, AgainstTheEmulatedDrive) {
  EmuDrive e;
  int d = e.addDrive("SN-PRA", 2, 3);
  // The four values are the area size, the secured size, the open state and the fail count, as the
  // reads below confirm.
  e.drive(d).areas[1] = mvkemu::Area{65536, 32768, 1, 2};
  e.drive(d).privateMaxAttempts = 7;
  e.drive(d).hiddenSize = 300;
  e.drive(d).hiddenMaxAttempts = 4;
  CSCSIFunction f(3);
  TPrivateArea area{};
  EXPECT_EQ(0u, f.U3PRA__Get_Area_Parameters(1, &area));
  EXPECT_EQ(65536u, area.dwAreaSize);
  EXPECT_EQ(32768u, area.dwSecureSize);
  EXPECT_EQ(2u, area.dwFailCount);
  EXPECT_EQ(1u, f.IsInSecureArea(1));
  EXPECT_EQ(0u, f.U3PRA__Close(1));
  EXPECT_EQ(0u, f.IsInSecureArea(1));
  e.emu.failCommand(1, mvkemu::Failure::IoctlError);
  // The area is opened again behind the API's back, so a 0 from the next call can come only from
  // the failed read and not from the close above.
  e.drive(d).areas[1].open = 1;
  EXPECT_EQ(0u, f.IsInSecureArea(1));  // a failed read counts as closed

  uint32_t max = 0, hidden = 0;
  uint8_t hiddenMax = 0;
  EXPECT_EQ(0u, f.get_U3PrivateMAXNOA(max));
  EXPECT_EQ(7u, max);
  EXPECT_EQ(0u, f.get_U3HiddenSize(hidden));
  EXPECT_EQ(300u, hidden);
  EXPECT_EQ(0u, f.get_U3HiddenMAXNOA(hiddenMax));
  EXPECT_EQ(4, hiddenMax);
  // The vendor command and the service query are separate ways to the hidden size and must agree
  // on 300.
  EXPECT_EQ(0u, f.Vendor_Read_HiddenDisk_Size_FF03(&hidden));
  EXPECT_EQ(300u, hidden);

  TDeviceConfiguration table{};
  EXPECT_EQ(0u, f.U3CFG__Get_Device_Configuration(&table));
  EXPECT_EQ(2, table.ucCount);
  EXPECT_EQ(3, table.media[0].ucType);
  EXPECT_EQ(1, table.media[1].ucNumber);
  EXPECT_EQ(65536u, uint32_t(table.media[1].dwSize));
  EXPECT_EQ(0u, f.U3CFG__Domain_Set_Flags(1, 0x0101));
  EXPECT_EQ(0u, f.U3CFG__Domain_Set_Flags_for_SetWriteProtect_Temporarily(1, 0x0001));
  EXPECT_EQ(0u, f.U3CFG__Get_Device_Configuration(&table));
  EXPECT_EQ(0x0101, int(table.media[1].wFlags));  // the temporary form leaves the flags
  unsigned char areaBlock[32] = {};
  EXPECT_EQ(0u, f.U3PRA__Get_Area_Parameters_Buffer(1, 0, areaBlock, 32));
  EXPECT_EQ(1, areaBlock[24]);  // and sets the temporary protection of the domain's area
  // Changing one entry means reading the whole table, editing it and writing it back. The check
  // reads into a second, zeroed table so that the 60000 must come from the drive.
  table.media[1].dwSize = 60000;
  EXPECT_EQ(0u, f.U3CFG__Set_Device_Configuration(&table));
  TDeviceConfiguration again{};
  EXPECT_EQ(0u, f.U3CFG__Get_Device_Configuration(&again));
  EXPECT_EQ(60000u, uint32_t(again.media[1].dwSize));

  unsigned char random[64] = {};
  EXPECT_EQ(0u, f.U3CE_Generate_Random_number(random, 64));

  uint32_t closest = 0;
  EXPECT_EQ(0u, f.U3CFG__Calculate_Closest(2, 5000, 2, &closest));
  // Both answers are multiples of 2048. With 2 as the third argument 5000 goes up to 6144, three
  // units; with 0 in the area query below it goes down to 4096, two units.
  EXPECT_EQ(6144u, closest);
  EXPECT_EQ(0u, f.U3PRA__Calculate_Closest_Valid_Size(1, 5000, 0, &closest));
  EXPECT_EQ(4096u, closest);
}

TEST(PrivateArea, RemainingBlocks) {
  RecordingBackend rec;
  CSCSIFunction f(3);
  unsigned char block[32];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = uint8_t(i);
  EXPECT_EQ(0u, f.U3PRA__Make_SecureDisk_Public(1, block, 16));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0xA7, 0x01}), rec.last().cdb);
  EXPECT_EQ(Bytes(block, block + 16), rec.last().dataOut);
  EXPECT_EQ(0u, f.U3PRA__ReAssign_The2ndPassword(1, block, 32, 3));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0xA8, 0x01, 0x03}), rec.last().cdb);
  EXPECT_EQ(Bytes(block, block + 32), rec.last().dataOut);

  TMediaConfiguration domain{3, 2, 0x0008, 0x00012345};
  EXPECT_EQ(0u, f.U3CFG__Domain_Add(&domain));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x23}), rec.last().cdb);
  // The entry is sent as type, number, flags and size, the last two low byte first: 0x0008 becomes
  // 08 00 and 0x00012345 becomes 45 23 01 00.
  EXPECT_EQ((Bytes{0x03, 0x02, 0x08, 0x00, 0x45, 0x23, 0x01, 0x00}), rec.last().dataOut);
  const unsigned char domains[2] = {2, 1};
  EXPECT_EQ(0u, f.U3CFG__Domain_Remove(domains, 2));
  EXPECT_EQ(cdb12({0xF7, 0x00, 0x24}), rec.last().cdb);
  EXPECT_EQ((Bytes{2, 1}), rec.last().dataOut);

  unsigned char info[512] = {7};
  EXPECT_EQ(0u, f.Write_Limited_InfoBlock(info));
  EXPECT_EQ(cdb12({0xF7, 0x01, 0x0D}), rec.last().cdb);
  EXPECT_EQ(512u, rec.last().header.dxfer_len);
  // The same array now serves as the output buffer, so the direction check below tells this read
  // apart from the write before it.
  EXPECT_EQ(0u, f.AUX__Get_Token_Secret_Number(info, 512));
  EXPECT_EQ(cdb12({0xF7, 0x01, 0x0F}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_FROM_DEV, rec.last().header.dxfer_direction);
}
