// Normal and protected hidden areas of the Mac ZUZ_ interface against the emulated drive.
#include "sdk/mac/tests/api_fixture.h"

#include <cstring>

using namespace zuzmactest;

namespace {

using Bytes = std::vector<uint8_t>;
// Seven bytes with no terminating zero, so calls pass the length 7 explicitly and must not treat
// this as a C string.
const unsigned char kPw[7] = {'s', 'e', 'c', 'r', 'e', 't', '7'};

// Runs the hidden-area calls on a drive that is already initialised, listed and opened. Tests
// change the emulated drive's fields directly, call the interface, then check the return code, the
// drive's state or the command log, which open() leaves empty.
class HiddenTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Must be non-zero for normal-area transfers: NormalAreaRanges sets it to 0 and gets
    // ZUZ_ERR_DEVICE. It takes effect without reopening the drive, as does the 255 set in the
    // round-trip test.
    d().luns[0].page("RD")[75] = 4;
    token = open();
  }
  // The drive reports one size for both areas: protected pages and normal sectors.
  void size(uint16_t pages) {
    // Can be called again in mid-test: a new size governs the next call without reread() or
    // another open.
    d().hiddenSize = pages;
    d().areas[255].size = pages;
  }
  // Counts from the last clearLog(), so clear the log first when only one call's commands matter.
  size_t commands(uint8_t code, uint8_t group = 0x00) {
    size_t n = 0;
    for (const auto& c : emu.log()) n += c.block[0] == 0xFF && c.block[1] == code && c.block[2] == group;
    return n;
  }
  uint8_t token = 0;
};

TEST_F(HiddenTest, NormalAreaRanges) {
  size(100);
  // One sector more than the area holds, so even the refused 101-sector requests have a buffer of
  // full length.
  Bytes buf(101 * 512, 0);
  struct Case {
    uint32_t first, count;
    bool write;
    int expected;
  };
  // With 100 sectors the valid ones are 0 to 99. Start 50 with count 60 ends at 110 and gives the
  // range error. A count of 101 from 0 gives different codes for write and read. 0xFFFFFFF0 + 0x20
  // wraps to 0x10 in 32 bits, which would look like a valid end, so the start itself has to be
  // refused.
  for (const Case& c : std::vector<Case>{{99, 1, false, 0},
                                         {100, 1, false, ZUZ_ERR_HIDDEN_START},
                                         {50, 60, false, ZUZ_ERR_HIDDEN_RANGE},
                                         {0, 101, true, ZUZ_ERR_HIDDEN_COUNT},
                                         {0, 101, false, ZUZ_ERR_HIDDEN_START},
                                         {0xFFFFFFF0u, 0x20, false, ZUZ_ERR_HIDDEN_START},
                                         {0, 0, false, ZUZ_ERR_BAD_ARGUMENT}})
    EXPECT_EQ(c.write ? ZUZ_WriteHiddenArea(token, c.first, c.count, buf.data())
                      : ZUZ_ReadHiddenArea(token, c.first, c.count, buf.data()),
              c.expected)
        << c.first << " " << c.count;
  EXPECT_EQ(ZUZ_ReadHiddenArea(token, 0, 1, nullptr), ZUZ_ERR_BAD_ARGUMENT);
  size(0);
  EXPECT_EQ(ZUZ_ReadHiddenArea(token, 0, 1, buf.data()), ZUZ_ERR_NO_HIDDEN_AREA);
  // The size is put back so that the zero in byte 75 is the only reason left for the next call to
  // fail.
  size(100);
  d().luns[0].page("RD")[75] = 0;
  EXPECT_EQ(ZUZ_ReadHiddenArea(token, 0, 1, buf.data()), ZUZ_ERR_DEVICE);
}

TEST_F(HiddenTest, NormalAreaRoundTripAndSingleSectorsForUnit255) {
  size(100);
  Bytes data(10 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  ASSERT_EQ(ZUZ_WriteHiddenArea(token, 3, 10, data.data()), 0);
  Bytes back(data.size(), 0);
  ASSERT_EQ(ZUZ_ReadHiddenArea(token, 3, 10, back.data()), 0);
  EXPECT_EQ(back, data);
  d().luns[0].page("RD")[75] = 255;
  // Drops the commands of the first read, so the count at the end covers only the read made with
  // unit 255.
  emu.clearLog();
  ASSERT_EQ(ZUZ_ReadHiddenArea(token, 3, 10, back.data()), 0);
  EXPECT_EQ(back, data);
  for (const auto& c : emu.log()) {
    if (c.block[0] == 0xFF && c.block[1] == 0x06 && c.block[2] == 0x01) {
      EXPECT_EQ(c.length, 512u);
    }
  }
  // Ten sectors at one per command make ten commands. This also proves that the length check in
  // the loop above was reached.
  EXPECT_EQ(commands(0x06, 0x01), 10u);
}

TEST_F(HiddenTest, ProtectedAreaRangesMapApiPagesToDevicePages) {
  size(16);
  Bytes buf(16 * 512, 0x5A);
  // API page p is device page p + 1, so page 14 lands in device page 15. Sixteen device pages
  // therefore leave API pages 0 to 14, and a start of 15 is already outside.
  EXPECT_EQ(ZUZ_WriteProtectHidden_Type1(token, 14, 1, buf.data()), 0);
  EXPECT_EQ(Bytes(d().hiddenPages[15].data.begin(), d().hiddenPages[15].data.end()), Bytes(512, 0x5A));
  EXPECT_EQ(ZUZ_ReadProtectHidden_Type1(token, 15, 1, buf.data()), ZUZ_ERR_HIDDEN_START);
  EXPECT_EQ(ZUZ_ReadProtectHidden_Type1(token, 0, 16, buf.data()), ZUZ_ERR_HIDDEN_START);
  // One device page leaves no API page at all, so even start 0 is refused, and with the start
  // error although the count is 0 too.
  size(1);
  EXPECT_EQ(ZUZ_ReadProtectHidden_Type1(token, 0, 0, buf.data()), ZUZ_ERR_HIDDEN_START);
}

TEST_F(HiddenTest, PagePasswordsSetThenGuardReadsAndWrites) {
  size(16);
  unsigned char eight[8] = {};
  // Eight bytes is one too many for a page password. The last argument selects which passwords to
  // set: 0 and 4 are refused, 3 sets both read and write.
  EXPECT_EQ(ZUZ_SetPWS_ProtectHidden(token, 0, 1, eight, 8, 3), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_SetPWS_ProtectHidden(token, 0, 1, kPw, 7, 0), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_SetPWS_ProtectHidden(token, 0, 1, kPw, 7, 4), ZUZ_ERR_BAD_ARGUMENT);
  emu.clearLog();
  ASSERT_EQ(ZUZ_SetPWS_ProtectHidden(token, 2, 2, kPw, 7, 3), 0);
  std::vector<std::pair<uint8_t, uint8_t>> order;  // code, device page
  for (const auto& c : emu.log())
    if (c.block[0] == 0xFF && (c.block[1] == 0x64 || c.block[1] == 0x65)) order.push_back({c.block[1], c.block[3]});
  // API pages 2 and 3 appear as device pages 3 and 4. Both commands for one page are sent before
  // the next page is begun, so the order is per page and not per command code.
  EXPECT_EQ(order, (std::vector<std::pair<uint8_t, uint8_t>>{{0x65, 3}, {0x64, 3}, {0x65, 4}, {0x64, 4}}));
  EXPECT_FALSE(d().secure.marks[0].open);  // closed again: it was closed before

  Bytes data(512, 0x33), back(512, 0);
  ASSERT_EQ(ZUZ_WriteProtectHidden(token, 2, 1, data.data(), kPw, 7), 0);
  ASSERT_EQ(ZUZ_ReadProtectHidden(token, 2, 1, back.data(), kPw, 7), 0);
  EXPECT_EQ(back, data);
  const unsigned char wrong[7] = {'w', 'r', 'o', 'n', 'g', '!', '!'};
  // A wrong read password costs one read attempt and leaves the write counter alone, which the
  // attempt counts below confirm.
  EXPECT_EQ(ZUZ_ReadProtectHidden(token, 2, 1, back.data(), wrong, 7), ZUZ_ERR_WRONG_PASSWORD);
  uint8_t rd = 0, wt = 0, rdMax = 0, wtMax = 0;
  ASSERT_EQ(ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(token, 2, &rd, &wt, &rdMax, &wtMax), 0);
  EXPECT_EQ(rd, 1);
  EXPECT_EQ(wt, 0);
  EXPECT_EQ(rdMax, d().hiddenMaxAttempts);
  EXPECT_EQ(wtMax, d().hiddenMaxAttempts);
  EXPECT_EQ(ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(token, 15, &rd, &wt, &rdMax, &wtMax),
            ZUZ_ERR_HIDDEN_START);
  // Device page 3 is API page 2. With its read counter at the maximum, even the right password is
  // refused.
  d().hiddenPages[3].readAttempts = d().hiddenMaxAttempts;
  EXPECT_EQ(ZUZ_ReadProtectHidden(token, 2, 1, back.data(), kPw, 7), ZUZ_ERR_LOCKED_OUT);
  EXPECT_EQ(ZUZ_ReadProtectHidden(token, 5, 1, back.data(), kPw, 7), ZUZ_ERR_NO_PASSWORD);  // no password on the page
  // Value 2 removes the write password only. ZUZ_ClearPWS_ProtectHidden then removes the read
  // password without being given any password.
  ASSERT_EQ(ZUZ_DisablePWS_ProtectHidden(token, 2, 1, kPw, 7, 2), 0);
  EXPECT_TRUE(d().hiddenPages[3].writePassword.empty());
  ASSERT_EQ(ZUZ_ClearPWS_ProtectHidden(token, 2, 1), 0);
  EXPECT_TRUE(d().hiddenPages[3].readPassword.empty());
}

// The drive's refusal of a page read, by its error number: 4 (page refused) gives 85, 8 (no
// password) gives 53.
TEST_F(HiddenTest, ARefusedPageReadGives85Or53) {
  size(16);
  Bytes back(512, 0);
  for (auto [error, expected] :
       std::vector<std::pair<uint16_t, int>>{{4, ZUZ_ERR_HIDDEN_REFUSED}, {8, ZUZ_ERR_NO_PASSWORD}}) {
    // The init-capture copies the value because a structured binding cannot be captured by name
    // before C++20.
    emu.onGrouped(0x00, 0x63, [error = error](mvkemu::Command& c) { c.refuse(error); });
    EXPECT_EQ(ZUZ_ReadProtectHidden(token, 2, 1, back.data(), kPw, 7), expected) << error;
  }
}

TEST_F(HiddenTest, AProtectedAreaOfNoPagesGives24FromEveryProtectedFunction) {
  size(0);
  Bytes buf(512, 0);
  uint8_t b = 0;
  EXPECT_EQ(ZUZ_SetPWS_ProtectHidden(token, 0, 1, kPw, 7, 1), ZUZ_ERR_NO_HIDDEN_AREA);
  EXPECT_EQ(ZUZ_DisablePWS_ProtectHidden(token, 0, 1, kPw, 7, 1), ZUZ_ERR_NO_HIDDEN_AREA);
  EXPECT_EQ(ZUZ_ClearPWS_ProtectHidden(token, 0, 1), ZUZ_ERR_NO_HIDDEN_AREA);
  EXPECT_EQ(ZUZ_ReadProtectHidden(token, 0, 1, buf.data(), kPw, 7), ZUZ_ERR_NO_HIDDEN_AREA);
  EXPECT_EQ(ZUZ_WriteProtectHidden(token, 0, 1, buf.data(), kPw, 7), ZUZ_ERR_NO_HIDDEN_AREA);
  EXPECT_EQ(ZUZ_ReadProtectHidden_Type1(token, 0, 1, buf.data()), ZUZ_ERR_NO_HIDDEN_AREA);
  EXPECT_EQ(ZUZ_WriteProtectHidden_Type1(token, 0, 1, buf.data()), ZUZ_ERR_NO_HIDDEN_AREA);
  EXPECT_EQ(ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(token, 0, &b, &b, &b, &b), ZUZ_ERR_NO_HIDDEN_AREA);
  // Continuous access works on the mark and not on pages, so it succeeds even when the area is
  // empty.
  EXPECT_EQ(ZUZ_OpenContinuousAccess(token, 2), 0);
  EXPECT_EQ(ZUZ_CloseContinuousAccess(token, 2), 0);
}

TEST_F(HiddenTest, ContinuousAccessKeepsMarkZeroOpenAcrossPasswordCalls) {
  size(16);
  EXPECT_EQ(ZUZ_OpenContinuousAccess(token, 1), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_CloseContinuousAccess(token, 3), ZUZ_ERR_BAD_ARGUMENT);
  // With the mark open beforehand, the set and clear calls must leave it open. In the page
  // password test it starts closed and is closed again. Only ZUZ_CloseContinuousAccess ends the
  // open state here.
  ASSERT_EQ(ZUZ_OpenContinuousAccess(token, 2), 0);
  EXPECT_TRUE(d().secure.marks[0].open);
  ASSERT_EQ(ZUZ_SetPWS_ProtectHidden(token, 0, 1, kPw, 7, 1), 0);
  EXPECT_TRUE(d().secure.marks[0].open);
  ASSERT_EQ(ZUZ_ClearPWS_ProtectHidden(token, 0, 1), 0);
  EXPECT_TRUE(d().secure.marks[0].open);
  ASSERT_EQ(ZUZ_CloseContinuousAccess(token, 2), 0);
  EXPECT_FALSE(d().secure.marks[0].open);
}

}  // namespace
