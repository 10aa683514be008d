/*
 * Checks the general commands of CSCSICommander through a recording backend: the block sent, the
 * transfer length and direction, and the calls that must be refused before a device is opened. The
 * target type decides whether a command may run, so one test switches it and expects all later
 * commands to fail. rec.last() describes the latest command, and openCount() proves that refused
 * calls sent nothing. The read and write test depends on a scoped configuration that has to stay
 * alive during its calls.
 */
#include "sdk/common/CSCSICommander.h"
#include "sdk/common/mvk_config.h"
#include "sdk/tests/scoped_config.h"
#include "testing/rec/Bytes.h"
#include "testing/rec/RecordingBackend.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using mvktest::Bytes;
using mvktest::cdb12;
using mvktest::RecordingBackend;
using mvktest::SgReply;

TEST(Commander, InquiryBlockAndLength) {
  RecordingBackend rec;
  unsigned char buf[44];
  CSCSICommander cmd(0);
  EXPECT_EQ(0u, cmd.Get_Inquiry(buf));
  const auto& e = rec.last();
  EXPECT_EQ(cdb12({0x12, 0x00, 0x00, 0x00, 0x2C}), e.cdb);
  EXPECT_EQ(SG_DXFER_FROM_DEV, e.header.dxfer_direction);
  EXPECT_EQ(44u, e.header.dxfer_len);
  EXPECT_EQ(10000u, e.header.timeout);
  EXPECT_EQ(1u, cmd.Get_Inquiry(nullptr));
  // The count is still 1 because the call with a null buffer returned before opening the device.
  EXPECT_EQ(1u, rec.openCount());
}

TEST(Commander, ReadCapacityArrivesStraight) {
  RecordingBackend rec;
  rec.script(SgReply{.dataIn = {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00}});
  unsigned char buf[8] = {};
  CSCSICommander cmd(1);
  EXPECT_EQ(0u, cmd.readDriveCapacity(buf));
  const auto& e = rec.last();
  EXPECT_EQ(cdb12({0x25}), e.cdb);
  EXPECT_EQ(8u, e.header.dxfer_len);
  // The caller's buffer is handed to the transfer itself, with no copy in between.
  EXPECT_EQ(static_cast<void*>(buf), e.header.dxferp);
  EXPECT_EQ(10000u, e.header.timeout);
  EXPECT_EQ((Bytes{0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00}), Bytes(buf, buf + 8));
  EXPECT_EQ(1u, cmd.readDriveCapacity(nullptr));
}

TEST(Commander, ModeSenseSendsZeroAllocationAndExpectsEight) {
  RecordingBackend rec;
  unsigned char buf[16] = {};
  CSCSICommander cmd(1);
  EXPECT_EQ(0u, cmd.FF01__Get_ModeSense(buf, 16));
  const auto& e = rec.last();
  // The block asks for zero bytes while the transfer header expects 8. The buffer size therefore
  // has to be at least 8, and a size of 7 is refused.
  EXPECT_EQ(cdb12({0x5A}), e.cdb);
  EXPECT_EQ(0, e.cdb[7]);
  EXPECT_EQ(0, e.cdb[8]);
  EXPECT_EQ(SG_DXFER_FROM_DEV, e.header.dxfer_direction);
  EXPECT_EQ(8u, e.header.dxfer_len);
  EXPECT_EQ(10000u, e.header.timeout);
  EXPECT_EQ(1u, cmd.FF01__Get_ModeSense(buf, 7));
  EXPECT_EQ(1u, cmd.FF01__Get_ModeSense(nullptr, 8));
  EXPECT_EQ(1u, rec.openCount());
}

TEST(Commander, TargetTypeAndVolumeOperations) {
  RecordingBackend rec;
  CSCSICommander cmd;
  EXPECT_EQ(0, cmd.getTargetType());
  EXPECT_EQ(-1, cmd.getTarget());
  // Setting a target also changes the type, from 0 to 4.
  EXPECT_EQ(0u, cmd.setTarget(2));
  EXPECT_EQ(4, cmd.getTargetType());
  // 0 and 5 are refused and leave the type at 4; 3 is accepted below.
  EXPECT_EQ(1u, cmd.setTargetType(0));
  EXPECT_EQ(1u, cmd.setTargetType(5));
  EXPECT_EQ(4, cmd.getTargetType());
  EXPECT_EQ(0u, cmd.setTargetType(3));
  EXPECT_EQ(3, cmd.getTargetType());

  // With type 3 every call in this group returns 1 and the open count stays at zero.
  unsigned char buf[512] = {};
  EXPECT_EQ(1u, cmd.TestUnitReady(buf));
  EXPECT_EQ(1u, cmd.Request_Sense(buf, 18));
  EXPECT_EQ(1u, cmd.Get_Inquiry(buf));
  EXPECT_EQ(1u, cmd.readDriveCapacity(buf));
  EXPECT_EQ(1u, cmd.FF01__Get_ModeSense(buf, 8));
  EXPECT_EQ(1u, cmd.Read_Sectors(0, 1, buf, 0));
  EXPECT_EQ(1u, cmd.Write_Sectors(0, 1, buf, 0, 1));
  EXPECT_EQ(1u, cmd.DismountVolume());
  EXPECT_EQ(1u, cmd.LockVolume());
  EXPECT_EQ(1u, cmd.UnlockVolume());
  EXPECT_EQ(0u, rec.openCount());
}

TEST(Commander, ReadWrite10CarryTheVendorMarker) {
  mvk::Config cfg = mvk::defaultConfig();
  ASSERT_TRUE(mvk::applySetting(cfg, "vendor_marker", "5158"));  // "QX"
  mvktest::ScopedConfig marker(cfg);

  RecordingBackend rec;
  std::vector<unsigned char> buf(3 * 2 * 512, 0x11);
  CSCSICommander cmd(5);
  EXPECT_EQ(0u, cmd.Read_Sectors(0x01020304, 3, buf.data(), 0));
  // The marker letters occupy bytes 6 and 9, around the big-endian sector count in bytes 7 and 8.
  // The address is big-endian too, in bytes 2 to 5.
  EXPECT_EQ(cdb12({0x28, 0x00, 0x01, 0x02, 0x03, 0x04, 'Q', 0x00, 0x03, 'X'}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_FROM_DEV, rec.last().header.dxfer_direction);
  EXPECT_EQ(3u * 512, rec.last().header.dxfer_len);
  EXPECT_EQ(10000u, rec.last().header.timeout);

  // The last argument multiplies the data length but not the count in the block: the block says 3
  // sectors while 2 * 3 * 512 = 3072 bytes are sent.
  EXPECT_EQ(0u, cmd.Write_Sectors(0x0A0B0C0D, 3, buf.data(), 0, 2));
  EXPECT_EQ(cdb12({0x2A, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 'Q', 0x00, 0x03, 'X'}), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_TO_DEV, rec.last().header.dxfer_direction);
  EXPECT_EQ(2u * 3 * 512, rec.last().header.dxfer_len);
  EXPECT_EQ(Bytes(buf.begin(), buf.end()), rec.last().dataOut);
}

TEST(Commander, SectorCountsBeyondTheBlockFieldAreRefused) {
  RecordingBackend rec;
  std::vector<unsigned char> buf(512);
  CSCSICommander cmd(5);
  EXPECT_EQ(1u, cmd.Read_Sectors(0, 65536, buf.data(), 0));
  EXPECT_EQ(1u, cmd.Write_Sectors(0, 65536, buf.data(), 0, 1));
  // The count fits its field, but 65535 * 512 * 200 = 6,710,784,000 does not fit the 32-bit
  // transfer length.
  EXPECT_EQ(1u, cmd.Write_Sectors(0, 65535, buf.data(), 0, 200));  // length above 32 bits
  EXPECT_EQ(1u, cmd.Read_Sectors(0, 1, nullptr, 0));
  EXPECT_EQ(0u, rec.openCount());

  // A count of zero is not an error; the command is still sent.
  EXPECT_EQ(0u, cmd.Read_Sectors(0, 0, buf.data(), 0));
  EXPECT_EQ(1u, rec.openCount());
}

TEST(Commander, LargestSectorCountFitsTheBlockField) {
  RecordingBackend rec;
  // The buffer needs its full 33,553,920 bytes, because the write takes that much data from it.
  std::vector<unsigned char> buf(65535u * 512, 0x5A);
  CSCSICommander cmd(5);
  ASSERT_EQ(0u, cmd.Read_Sectors(0, 65535, buf.data(), 0));
  EXPECT_EQ(0xFF, rec.last().cdb[7]);
  EXPECT_EQ(0xFF, rec.last().cdb[8]);
  EXPECT_EQ(65535u * 512, rec.last().header.dxfer_len);
  ASSERT_EQ(0u, cmd.Write_Sectors(0, 65535, buf.data(), 0, 1));
  EXPECT_EQ(0xFF, rec.last().cdb[7]);
  EXPECT_EQ(0xFF, rec.last().cdb[8]);
  EXPECT_EQ(65535u * 512, rec.last().header.dxfer_len);
}
