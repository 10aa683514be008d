/*
 * Checks how one SCSI command travels through CSCSICommander and CSCSITransporter to the Linux sg
 * driver, and how its outcome becomes a return code. Most tests script replies into a
 * RecordingBackend, make a call, and then inspect the recorded path, header and command block
 * together with the caller's buffer. Replies are used up in the order they were scripted, one for
 * each exchange. Calls with bad arguments must return before the device is opened, which an open
 * count of 0 proves.
 */
#include "sdk/common/CSCSICommander.h"
#include "sdk/linux/CSCSITransporter.h"
#include "testing/rec/Bytes.h"
#include "testing/rec/RecordingBackend.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <vector>

using mvktest::Bytes;
using mvktest::cdb12;
using mvktest::RecordingBackend;
using mvktest::SgReply;

namespace {

// Builds 18 bytes of fixed-format sense data. 0x70 marks a current error, the key goes in byte 2,
// and byte 7 counts the bytes after the first eight, 18 - 8 = 10.
Bytes fixedSense(uint8_t key) {
  Bytes s(18, 0);
  s[0] = 0x70;
  s[2] = key;
  s[7] = 10;
  s[12] = 0x04;
  s[13] = 0x01;
  return s;
}

}  // namespace

// Compares every header field of one command, so that any change to how the header is filled shows
// up here first.
TEST(SgTransport, RequestSenseHeaderFieldByField) {
  RecordingBackend rec;
  Bytes reply(18);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = uint8_t(0xA0 + i);
  rec.script(SgReply{.dataIn = reply});
  unsigned char buf[18];
  std::memset(buf, 0xEE, sizeof buf);

  CSCSICommander cmd(3);
  EXPECT_EQ(0u, cmd.Request_Sense(buf, 18));

  ASSERT_EQ(1u, rec.openCount());
  const auto& e = rec.last();
  EXPECT_EQ("/dev/sg3", e.path);
  EXPECT_EQ(O_RDWR, e.flags);
  EXPECT_TRUE(e.ioctlCalled);
  // The number of the SG_IO request.
  EXPECT_EQ(0x2285ul, e.request);
  EXPECT_TRUE(e.closed);
  const sg_io_hdr_t& h = e.header;
  EXPECT_EQ('S', h.interface_id);
  EXPECT_EQ(SG_DXFER_FROM_DEV, h.dxfer_direction);
  EXPECT_EQ(12, h.cmd_len);
  EXPECT_EQ(32, h.mx_sb_len);
  EXPECT_EQ(18u, h.dxfer_len);
  EXPECT_EQ(10000u, h.timeout);
  EXPECT_EQ(3u, h.flags);
  EXPECT_EQ(static_cast<void*>(buf), h.dxferp);
  EXPECT_NE(nullptr, h.sbp);
  EXPECT_EQ(cdb12({0x03, 0x00, 0x00, 0x00, 0x12}), e.cdb);
  // The sense area must be zero when the driver is called. Otherwise old bytes could be taken for
  // sense data from this command.
  EXPECT_EQ(Bytes(32, 0), e.senseAtEntry);
  EXPECT_EQ(reply, Bytes(buf, buf + 18));

  // Every field not named above is zero.
  sg_io_hdr_t rest = h;
  // Clears the fields already checked in a copy and compares what is left with zeros. A field that
  // is newly set in the transporter fails here until it gets its own check above.
  rest.interface_id = 0;
  rest.dxfer_direction = 0;
  rest.cmd_len = 0;
  rest.mx_sb_len = 0;
  rest.dxfer_len = 0;
  rest.dxferp = nullptr;
  rest.cmdp = nullptr;
  rest.sbp = nullptr;
  rest.timeout = 0;
  rest.flags = 0;
  sg_io_hdr_t zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(0, std::memcmp(&rest, &zero, sizeof zero));
}

// Sense data needs 18 bytes, so 17 is refused even though the buffer is real.
TEST(SgTransport, RequestSenseRefusesShortBufferWithoutOpening) {
  RecordingBackend rec;
  unsigned char buf[18] = {};
  CSCSICommander cmd(3);
  EXPECT_EQ(1u, cmd.Request_Sense(buf, 17));
  EXPECT_EQ(1u, cmd.Request_Sense(nullptr, 18));
  EXPECT_EQ(0u, rec.openCount());
}

// A scripted reply with the return code it should give; opened is false only where the open itself
// fails, and then no ioctl or close may follow.
struct ResultCase {
  const char* name;
  SgReply reply;
  uint32_t expected;
  bool opened;
};

// Lets the test library print a case by its name rather than as raw bytes.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class SgResultTable : public ::testing::TestWithParam<ResultCase> {};

TEST_P(SgResultTable, InquiryMapsTheExchange) {
  RecordingBackend rec;
  SgReply reply = GetParam().reply;
  // Each reply carries data, failures included, so the last check can tell whether the call held
  // it back from the caller.
  reply.dataIn = Bytes(44, 0x5A);
  rec.script(reply);
  unsigned char buf[44];
  std::memset(buf, 0xEE, sizeof buf);
  CSCSICommander cmd(2);
  EXPECT_EQ(GetParam().expected, cmd.Get_Inquiry(buf));
  ASSERT_EQ(1u, rec.openCount());
  EXPECT_EQ(GetParam().opened, rec.last().opened);
  EXPECT_EQ(GetParam().opened, rec.last().ioctlCalled);
  EXPECT_EQ(GetParam().opened, rec.last().closed);
  // Incoming data reaches the caller only on success.
  EXPECT_EQ(GetParam().expected == 0 ? Bytes(44, 0x5A) : Bytes(44, 0xEE), Bytes(buf, buf + 44));
}

// Shows which sign of failure wins. Current sense data gives 6, with or without a driver status;
// deferred sense (0x71) does not count, so the driver status beside it gives 7. A check condition
// without sense and a failed ioctl both give 1. The names become part of the test names and must
// be unique.
INSTANTIATE_TEST_SUITE_P(
    Results, SgResultTable,
    ::testing::Values(ResultCase{"ok", SgReply{}, 0, true},
                      ResultCase{"open_fails", SgReply{.openFails = true}, 5, false},
                      ResultCase{"sense_and_driver", SgReply{.status = 2, .driverStatus = 8, .sense = fixedSense(5)}, 6,
                                 true},
                      ResultCase{"sense_without_driver", SgReply{.status = 2, .sense = fixedSense(5)}, 6, true},
                      ResultCase{"deferred_sense_is_not_current",
                                 SgReply{.status = 2, .driverStatus = 8, .sense = {0x71, 0, 5}}, 7, true},
                      ResultCase{"driver_only", SgReply{.driverStatus = 1}, 7, true},
                      ResultCase{"check_condition_without_sense", SgReply{.status = 2}, 1, true},
                      ResultCase{"ioctl_fails", SgReply{.ioctlResult = -1}, 1, true}),
    [](const auto& p) { return std::string(p.param.name); });

// 3 is not one of the known directions. It has its own code, 4, apart from the 1 for missing
// pointers.
TEST(SgTransport, BadDirectionOpensNothing) {
  RecordingBackend rec;
  CSCSITransporter t(3);
  unsigned char cdb[12] = {0x12};
  unsigned char buf[44];
  EXPECT_EQ(4u, t.SendSCSICmd(cdb, 3, buf, 44, 10));
  EXPECT_EQ(0u, rec.openCount());
}

// Each call leaves out one pointer: the command block in the first two, the data buffer in the
// third.
TEST(SgTransport, MissingBlockOrBufferOpensNothing) {
  RecordingBackend rec;
  CSCSITransporter t(3);
  unsigned char cdb[12] = {0x12};
  EXPECT_EQ(1u, t.Linux_CustomCmd(3, nullptr, 12, MVK_DIR_IN, 44, cdb, 10));
  EXPECT_EQ(1u, t.SendSCSICmd(nullptr, MVK_DIR_IN, cdb, 12, 10));
  EXPECT_EQ(1u, t.SendSCSICmd(cdb, MVK_DIR_IN, nullptr, 44, 10));
  EXPECT_EQ(0u, rec.openCount());
}

// A null buffer is accepted when no data moves, in contrast to the read above.
TEST(SgTransport, NoDataCommandWithoutBufferIsValid) {
  RecordingBackend rec;
  CSCSITransporter t(4);
  unsigned char cdb[12] = {0x1B};
  EXPECT_EQ(0u, t.SendSCSICmd(cdb, MVK_DIR_NONE, nullptr, 0, 10));
  ASSERT_EQ(1u, rec.openCount());
  EXPECT_EQ(SG_DXFER_NONE, rec.last().header.dxfer_direction);
  EXPECT_EQ("/dev/sg4", rec.last().path);
}

// A refused kind leaves the old one in place. Setting a kind alone does not make the object
// usable: the first send still returns 1, and only setTarget, which also changes the kind to 4,
// gives it a device to open.
TEST(SgTransport, TargetKinds) {
  RecordingBackend rec;
  CSCSITransporter t;
  EXPECT_EQ(0, t.getTargetType());
  EXPECT_EQ(1u, t.setTargetType(0));
  EXPECT_EQ(1u, t.setTargetType(5));
  EXPECT_EQ(0, t.getTargetType());
  EXPECT_EQ(0u, t.setTargetType(3));
  EXPECT_EQ(3, t.getTargetType());
  unsigned char cdb[12] = {};
  unsigned char sense[18] = {};
  EXPECT_EQ(1u, t.SendSCSICmd(cdb, MVK_DIR_NONE, sense, 0, 10));
  EXPECT_EQ(0u, t.setTarget(7));
  EXPECT_EQ(4, t.getTargetType());
  EXPECT_EQ(0u, t.SendSCSICmd(cdb, MVK_DIR_NONE, sense, 0, 10));
  ASSERT_EQ(1u, rec.openCount());
  EXPECT_EQ("/dev/sg7", rec.last().path);
}

// The three replies cover sense alone, sense with a driver status, and a failed ioctl. The buffer
// is refilled with 0xEE before each call, so bytes left by one call cannot pass for the result of
// the next.
TEST(SgTransport, TestUnitReadyCopiesSenseWhateverTheOutcome) {
  RecordingBackend rec;
  rec.script(SgReply{.status = 2, .sense = fixedSense(2)});
  rec.script(SgReply{.status = 2, .driverStatus = 8, .sense = fixedSense(2)});
  rec.script(SgReply{.ioctlResult = -1});
  unsigned char buf[20];
  CSCSICommander cmd(3);

  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(1u, cmd.TestUnitReady(buf));  // never 6 for TEST UNIT READY
  EXPECT_EQ(fixedSense(2), Bytes(buf, buf + 18));
  // The buffer is two bytes longer than the sense data, which exposes a copy that runs past 18.
  EXPECT_EQ(0xEE, buf[18]);
  const auto& h = rec.last().header;
  EXPECT_EQ(Bytes(12, 0), rec.last().cdb);
  EXPECT_EQ(SG_DXFER_NONE, h.dxfer_direction);
  EXPECT_EQ(0u, h.dxfer_len);
  EXPECT_EQ(10000u, h.timeout);

  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(7u, cmd.TestUnitReady(buf));
  EXPECT_EQ(fixedSense(2), Bytes(buf, buf + 18));

  // Nothing came back from the device, yet the copy still happens: the caller gets the zeroed
  // sense area.
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(1u, cmd.TestUnitReady(buf));
  EXPECT_EQ(Bytes(18, 0), Bytes(buf, buf + 18));
}

// Without an open device there is no exchange and nothing to copy, so the buffer keeps its old
// contents. A caller has to look at the code before reading it.
TEST(SgTransport, TestUnitReadyOpenFailureLeavesBuffer) {
  RecordingBackend rec;
  rec.script(SgReply{.openFails = true});
  unsigned char buf[18];
  std::memset(buf, 0xEE, sizeof buf);
  CSCSICommander cmd(3);
  EXPECT_EQ(5u, cmd.TestUnitReady(buf));
  EXPECT_EQ(Bytes(18, 0xEE), Bytes(buf, buf + 18));
}

// The sense buffer is optional, and leaving it out does not change the return code: 1 on a check
// condition, 0 on success.
TEST(SgTransport, TestUnitReadyWithoutBufferDoesNotWrite) {
  RecordingBackend rec;
  rec.script(SgReply{.status = 2, .sense = fixedSense(2)});
  rec.script(SgReply{});
  CSCSICommander cmd(3);
  EXPECT_EQ(1u, cmd.TestUnitReady(nullptr));
  EXPECT_EQ(0u, cmd.TestUnitReady(nullptr));
  EXPECT_EQ(2u, rec.openCount());
}

TEST(SgTransport, DefaultBackendIsTheCLibrary) {
  // No backend installed: the real open fails for a node that cannot exist.
  unsigned char buf[44];
  // The same code as for a scripted open failure. This works only because the recorders of earlier
  // tests stop taking calls when they go out of scope.
  EXPECT_EQ(5u, CSCSICommander(999999).Get_Inquiry(buf));
}
