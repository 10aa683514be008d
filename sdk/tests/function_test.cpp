/*
 * Checks individual CSCSIFunction methods against scripted replies instead of an emulated drive.
 * Each reply is queued before the call; afterwards the tests compare the returned status, the
 * output buffer and the command block that was recorded.
 */
#include "sdk/common/CSCSIFunction.h"
#include "testing/rec/Bytes.h"
#include "testing/rec/RecordingBackend.h"

#include <gtest/gtest.h>

using mvktest::Bytes;
using mvktest::cdb12;
using mvktest::RecordingBackend;
using mvktest::SgReply;

TEST(DeviceFunction, WriteProtectFromTheModeHeader) {
  struct Case {
    uint8_t byte3;
    unsigned char expected;
  };
  // Any nonzero value in byte 3 counts as protected: 0x01 gives 1 just as 0x80 does.
  for (Case c : {Case{0x01, 1}, Case{0x80, 1}, Case{0x00, 0}}) {
    RecordingBackend rec;
    rec.script(SgReply{.dataIn = {0x00, 0x06, 0x00, c.byte3, 0, 0, 0, 0}});
    unsigned char flag = 0xEE;
    CSCSIFunction f(3);
    EXPECT_EQ(0u, f.FF01__Get_WriteProtect(&flag));
    EXPECT_EQ(c.expected, flag) << int(c.byte3);
    EXPECT_EQ(cdb12({0x5A}), rec.last().cdb);
    EXPECT_EQ(8u, rec.last().header.dxfer_len);
  }
  RecordingBackend rec;
  rec.script(SgReply{.openFails = true});
  unsigned char flag = 0xEE;
  EXPECT_EQ(5u, CSCSIFunction(3).FF01__Get_WriteProtect(&flag));
  // A failed open must not alter the caller's flag.
  EXPECT_EQ(0xEE, flag);
}

TEST(DeviceFunction, CompareValue) {
  const unsigned char a[] = {0x01, 0x02}, b[] = {0x02, 0x01};
  EXPECT_EQ(0u, CSCSIFunction::CompareValue(a, b, 0));
  // Bytes rank as in a little-endian number: 0x0201 exceeds 0x0102, giving 1. With length 1 only 1
  // and 2 are compared, giving 2.
  EXPECT_EQ(1u, CSCSIFunction::CompareValue(a, b, 2));  // the last byte decides
  EXPECT_EQ(2u, CSCSIFunction::CompareValue(b, a, 2));
  EXPECT_EQ(0u, CSCSIFunction::CompareValue(a, a, 2));
  EXPECT_EQ(2u, CSCSIFunction::CompareValue(a, b, 1));
}

TEST(DeviceFunction, RequestSenseCopiesEighteenBytes) {
  RecordingBackend rec;
  Bytes sense(18, 0x42);
  rec.script(SgReply{.dataIn = sense});
  unsigned char out[20];
  std::fill(std::begin(out), std::end(out), 0xEE);
  CSCSIFunction f(2);
  // A buffer below 18 bytes is refused before the device is opened; a larger one gets 18 bytes and
  // no more.
  EXPECT_EQ(1u, f.Request_Sense(out, 17));
  EXPECT_EQ(0u, rec.openCount());
  EXPECT_EQ(0u, f.Request_Sense(out, 20));
  EXPECT_EQ(sense, Bytes(out, out + 18));
  EXPECT_EQ(0xEE, out[18]);
  EXPECT_EQ(cdb12({0x03, 0x00, 0x00, 0x00, 0x12}), rec.last().cdb);
}

TEST(DeviceFunction, OnlyTheScsiGenericKindIsServed) {
  RecordingBackend rec;
  CSCSIFunction f;
  EXPECT_EQ(4, f.getTargetType());
  EXPECT_EQ(-1, f.getTarget());
  EXPECT_EQ(1u, f.setTargetType(0));
  EXPECT_EQ(1u, f.setTargetType(3));
  EXPECT_EQ(1u, f.setTargetType(5));
  // Refused kinds must leave the previous setting in place.
  EXPECT_EQ(4, f.getTargetType());
  EXPECT_EQ(0u, f.setTargetType(4));
  EXPECT_EQ(0u, rec.openCount());

  unsigned char buf[512] = {};
  EXPECT_EQ(0u, f.setTarget(6));
  EXPECT_EQ(0u, f.Get_Inquiry(buf));
  EXPECT_EQ("/dev/sg6", rec.last().path);
  EXPECT_EQ(cdb12({0x12, 0x00, 0x00, 0x00, 0x2C}), rec.last().cdb);
}
