/*
 * Checks the API's hidden-sector and password-protected-page calls against an emulated drive.
 * HiddenDrive initialises the API for one drive and closes it on destruction; the tests call the
 * API, then look at the command log, the drive's stored state and the returned status. Page
 * numbers in the API start at 0 and are sent to the drive one higher. Page commands run inside
 * mark 0, which a call closes only if it opened it, while plain sector transfers use no mark.
 */
#include "sdk/common/include/mvk_api.h"
#include "sdk/common/mvk_config.h"
#include "testing/clock/VirtualClock.h"
#include "testing/emu/EmuSgBackend.h"
#include "testing/emu/SecureDrive.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const unsigned char kPassword[7] = {'s', 'e', 'c', 'r', 'e', 't', '7'};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // 512 * 13 is a multiple of 256, so the second term repeats in every sector. The i / 512 term
  // makes neighbouring sectors differ, so that a swapped or misplaced sector shows up in a
  // comparison.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13 + i / 512);
  return b;
}

// A secure drive with 64 protected pages and a normal hidden area of 1000 sectors.
struct HiddenDrive {
  // The drive is complete before Mvk_InitAPI runs. The initialisation applies to the whole
  // process, so only one HiddenDrive may exist at a time; the destructor's close makes room for
  // the next.
  HiddenDrive() : backend(emu) {
    d = mvkemu::addSecureDrive(emu);
    drive().hiddenSize = 64;
    drive().hiddenMaxAttempts = 3;
    drive().areas[255] = mvkemu::Area{1000, 0, 0, 0};
    uint32_t v = 0;
    Mvk_InitAPI(&v);
  }
  ~HiddenDrive() { Mvk_CloseAPI(); }

  mvkemu::Drive& drive() { return emu.state().drives[size_t(d)]; }
  bool markOpen() { return drive().secure.marks[0].open; }
  void openMark() {
    drive().secure.marks[0].open = true;
    // The mark is changed in the drive's state directly, so its page has to be brought in line by
    // hand.
    mvkemu::syncMarkPage(drive());
  }

  // Commands whose block starts with head, in order.
  std::vector<mvkemu::LoggedCommand> sent(std::initializer_list<uint8_t> head) const {
    std::vector<mvkemu::LoggedCommand> out;
    for (const auto& c : emu.log())
      if (std::equal(head.begin(), head.end(), c.cdb.begin())) out.push_back(c);
    return out;
  }
  // Drive pages of the hidden-page commands with this code, in order.
  std::vector<int> pagesOf(uint8_t code) const {
    std::vector<int> pages;
    // The page number is sent low byte first in bytes 3 and 4, and is the drive's own number: API
    // page 0 appears as 1.
    for (const auto& c : sent({0xF7, 0x00, code})) pages.push_back(c.cdb[3] | c.cdb[4] << 8);
    return pages;
  }
  // Every command with this code is refused with the given error record.
  void refuseWith(uint8_t group, uint8_t code, mvkemu::ErrorRecord record) {
    // The refusal stays installed for the life of the emulator. The record is captured by value,
    // because the handler outlives this call.
    emu.onGrouped(group, code, [record](mvkemu::Command& c) { c.refuseAs(record.command, record.number); });
  }
  void refuseHidden(uint8_t sub, mvkemu::ErrorRecord record) {
    emu.onSub(0xC6, sub, [record](mvkemu::Command& c) { c.refuseAs(record.command, record.number); });
  }
  void writePasswords(int firstDrivePage, int count) {
    for (int p = firstDrivePage; p < firstDrivePage + count; ++p) {
      // Stores the passwords in the drive without using the API, so a test can start with
      // protected pages and an empty password history in the log.
      drive().hiddenPages[uint16_t(p)].writePassword.assign(kPassword, kPassword + 7);
      drive().hiddenPages[uint16_t(p)].readPassword.assign(kPassword, kPassword + 7);
    }
  }

  mvkemu::Emulator emu;
  mvkemu::EmuSgBackend backend;
  mvktest::VirtualClock clock;
  int d = 0;
};

class HiddenAreas : public ::testing::Test {
 protected:
  HiddenDrive h;
};

}  // namespace

TEST_F(HiddenAreas, ArgumentsAreCheckedBeforeAnyCommand) {
  unsigned char buf[512] = {};
  const unsigned char eight[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  uint8_t a = 0, b = 0, c = 0;
  // The limits tested are a password of 1 to 7 bytes, a kind of 1 to 3, a count above 0 and no
  // null pointers. The empty log shows that bad arguments are caught before the drive is
  // contacted.
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_WriteProtectHidden(0, 0, 1, buf, eight, 8));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ReadProtectHidden(0, 0, 1, buf, kPassword, 0));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ReadProtectHidden(0, 0, 1, nullptr, kPassword, 7));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_SetPWS_ProtectHidden(0, 0, 1, eight, 8, 3));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_SetPWS_ProtectHidden(0, 0, 1, kPassword, 7, 0));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_DisablePWS_ProtectHidden(0, 0, 1, kPassword, 7, 4));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_DisablePWS_ProtectHidden(0, 0, 1, nullptr, 7, 1));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ReadHiddenArea(0, 0, 0, buf));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_WriteHiddenArea(0, 0, 1, nullptr));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_Get_Current_Number_of_Attempts_ProtectHidden(0, 0, &a, &b, &c, nullptr));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_Get_Current_Number_of_Attempts_ProtectHidden(0, 0, nullptr, &b, &c, &c));
  EXPECT_TRUE(h.emu.log().empty());

  Mvk_CloseAPI();
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_ReadHiddenArea(0, 0, 1, buf));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_ClearPWS_ProtectHidden(0, 0, 1));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_Get_Current_Number_of_Attempts_ProtectHidden(0, 0, &a, &b, &c, &c));
  EXPECT_TRUE(h.emu.log().empty());
  uint32_t v = 0;
  // Initialises again so that the close in HiddenDrive's destructor has its counterpart.
  Mvk_InitAPI(&v);
}

TEST_F(HiddenAreas, SevenBytePasswordIsSentWhole) {
  ASSERT_EQ(MVK_OK, Mvk_SetPWS_ProtectHidden(0, 0, 1, kPassword, 7, 1));
  auto set = h.sent({0xF7, 0x00, 0x65});
  ASSERT_EQ(1u, set.size());
  // Bytes 5 to 11 of the 12-byte block hold the password, so 7 characters fill it with no
  // terminator. Shorter ones are padded with zeros, as the three-byte case shows.
  EXPECT_EQ(Bytes(kPassword, kPassword + 7), Bytes(set[0].cdb.begin() + 5, set[0].cdb.end()));
  EXPECT_EQ(1, set[0].cdb[3]);

  const unsigned char three[3] = {'a', 'b', 'c'};
  ASSERT_EQ(MVK_OK, Mvk_SetPWS_ProtectHidden(0, 4, 1, three, 3, 2));
  // Kind 2 sends code 0x64 and kind 1 sent 0x65; 3 sends both.
  auto write = h.sent({0xF7, 0x00, 0x64});
  ASSERT_EQ(1u, write.size());
  EXPECT_EQ((Bytes{'a', 'b', 'c', 0, 0, 0, 0}), Bytes(write[0].cdb.begin() + 5, write[0].cdb.end()));
}

TEST_F(HiddenAreas, PageRangesOfSixtyFourPages) {
  struct Case {
    uint32_t page, count;
    int status;
  };
  // Of 64 pages, 63 can be used: API pages 0 to 62, sent as drive pages 1 to 63. So start 63 gives
  // 25 and count 64 gives 26. Start 61 with count 3 passes both single checks but ends at 64,
  // giving 27, while 60 + 3 = 63 just fits.
  const Case cases[] = {{63, 1, 25}, {0, 64, 26}, {61, 3, 27}, {60, 3, 0}, {62, 1, 0}, {0, 63, 0}};
  h.writePasswords(1, 63);
  for (const Case& c : cases) {
    h.emu.clearLog();
    Bytes data = pattern(512 * size_t(c.count), uint8_t(c.page));
    EXPECT_EQ(c.status, Mvk_WriteProtectHidden(0, c.page, c.count, data.data(), kPassword, 7))
        << c.page << " " << c.count;
    if (c.status != 0) {
      // A refused range must not write even the pages that would have been valid.
      EXPECT_TRUE(h.pagesOf(0x62).empty());
      continue;
    }
    std::vector<int> expected(c.count);
    for (uint32_t i = 0; i < c.count; ++i) expected[i] = int(c.page + 1 + i);
    EXPECT_EQ(expected, h.pagesOf(0x62));
    // The last sector of the buffer must land on the last page: for start 60 and count 3, on drive
    // page 63.
    EXPECT_EQ(Bytes(data.end() - 512, data.end()), h.drive().hiddenPages[uint16_t(c.page + c.count)].data);
  }
  uint8_t a, b, m1, m2;
  EXPECT_EQ(MVK_ERR_HIDDEN_START, Mvk_Get_Current_Number_of_Attempts_ProtectHidden(0, 63, &a, &b, &m1, &m2));

  h.drive().hiddenSize = 0;
  EXPECT_EQ(MVK_ERR_NO_HIDDEN_AREA, Mvk_ClearPWS_ProtectHidden(0, 0, 1));
  // The hidden size is still 0, yet the status changes to the record error, so the device record
  // is checked before the size.
  h.drive().personalisation.queryGuard[1] ^= 0xFF;
  EXPECT_EQ(MVK_ERR_DEVICE_RECORD, Mvk_ClearPWS_ProtectHidden(0, 0, 1));
}

TEST_F(HiddenAreas, SectorsMoveInChunksOf128) {
  Bytes data = pattern(300 * 512, 9);
  ASSERT_EQ(MVK_OK, Mvk_WriteHiddenArea(0, 0, 300, data.data()));
  h.emu.clearLog();
  Bytes back(300 * 512);
  ASSERT_EQ(MVK_OK, Mvk_ReadHiddenArea(0, 0, 300, back.data()));
  EXPECT_EQ(data, back);
  auto reads = h.sent({0xC6, 0x0A});
  ASSERT_EQ(3u, reads.size());
  // 300 sectors split into 128, 128 and 44, the last being 0x2C. Start and count are sent high
  // byte first, unlike the page numbers of the page commands.
  const int starts[] = {0, 128, 256}, counts[] = {0x80, 0x80, 0x2C};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(starts[i], reads[size_t(i)].cdb[4] << 8 | reads[size_t(i)].cdb[5]);
    EXPECT_EQ(counts[i], reads[size_t(i)].cdb[7] << 8 | reads[size_t(i)].cdb[8]);
  }
  // Area parameters of area 255 come first; no device check, no mark.
  EXPECT_EQ(0xA0, h.emu.log()[0].cdb[2]);
  EXPECT_EQ(0xFF, h.emu.log()[0].cdb[3]);
  // One area query and three reads make up the whole exchange.
  EXPECT_EQ(4u, h.emu.log().size());
}

TEST_F(HiddenAreas, SectorRangesAndAClosedArea) {
  unsigned char buf[2 * 512] = {};
  // The area has 1000 sectors, numbered 0 to 999. Start 1000 and count 1001 each fail alone, 999 +
  // 2 fails only as a sum, and 998 + 2 ends exactly at the limit.
  EXPECT_EQ(MVK_ERR_HIDDEN_START, Mvk_ReadHiddenArea(0, 1000, 1, buf));
  EXPECT_EQ(MVK_ERR_HIDDEN_COUNT, Mvk_ReadHiddenArea(0, 0, 1001, buf));
  EXPECT_EQ(MVK_ERR_HIDDEN_RANGE, Mvk_WriteHiddenArea(0, 999, 2, buf));
  EXPECT_EQ(MVK_OK, Mvk_WriteHiddenArea(0, 998, 2, buf));
  // The same area with a second value of 1000 is closed until its third value is 1. An area of all
  // zeros counts as absent, which is a different error.
  h.drive().areas[255] = mvkemu::Area{1000, 1000, 0, 0};
  h.emu.clearLog();
  EXPECT_EQ(MVK_ERR_NOT_LOGGED_IN, Mvk_WriteHiddenArea(0, 0, 1, buf));
  EXPECT_TRUE(h.sent({0xC6, 0x0B}).empty());
  h.drive().areas[255] = mvkemu::Area{1000, 1000, 1, 0};
  EXPECT_EQ(MVK_OK, Mvk_WriteHiddenArea(0, 0, 1, buf));
  h.drive().areas[255] = mvkemu::Area{};
  EXPECT_EQ(MVK_ERR_NO_HIDDEN_AREA, Mvk_ReadHiddenArea(0, 0, 1, buf));
}

TEST_F(HiddenAreas, BothPasswordsOfEachPageInOrderInsideMarkZero) {
  ASSERT_FALSE(h.markOpen());
  ASSERT_EQ(MVK_OK, Mvk_SetPWS_ProtectHidden(0, 10, 2, kPassword, 7, 3));
  std::vector<std::pair<int, int>> order;
  for (const auto& c : h.emu.log())
    if (c.cdb[0] == 0xF7 && c.cdb[1] == 0 && (c.cdb[2] == 0x64 || c.cdb[2] == 0x65))
      order.emplace_back(c.cdb[2], c.cdb[3]);
  // For each page the read password, 0x65, is set before the write password, 0x64, and a page is
  // finished before the next begins. API pages 10 and 11 appear as 11 and 12.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0x65, 11}, {0x64, 11}, {0x65, 12}, {0x64, 12}}), order);
  EXPECT_FALSE(h.markOpen());
  // The call found mark 0 closed, so it opened it itself and must send exactly one close.
  EXPECT_EQ(1u, h.sent({0xF7, 0x00, 0x8F, 0x03}).size());

  h.openMark();
  h.emu.clearLog();
  ASSERT_EQ(MVK_OK, Mvk_DisablePWS_ProtectHidden(0, 10, 2, kPassword, 7, 1));
  EXPECT_EQ((std::vector<int>{11, 12}), h.pagesOf(0x66));
  EXPECT_TRUE(h.pagesOf(0x67).empty());
  EXPECT_TRUE(h.markOpen());
  // With the mark already open, the call neither opens nor closes it: the mark belongs to whoever
  // opened it. Kind 1 removes just the read password, so no 0x67 is sent.
  EXPECT_TRUE(h.sent({0xF7, 0x00, 0x8F, 0x03}).empty());
  EXPECT_TRUE(h.sent({0xF7, 0x00, 0x80}).empty());
}

TEST(HiddenAreaErrors, RecordsMapOnlyForTheirOwnCommand) {
  using Call = std::function<int()>;
  // Static storage lets the lambdas below use the buffer without capturing it.
  static unsigned char buf[4 * 512];
  const Call writePages = [] { return Mvk_WriteProtectHidden(0, 0, 1, buf, kPassword, 7); };
  const Call readPages = [] { return Mvk_ReadProtectHidden(0, 0, 1, buf, kPassword, 7); };
  const Call setRead = [] { return Mvk_SetPWS_ProtectHidden(0, 0, 1, kPassword, 7, 1); };
  const Call setWrite = [] { return Mvk_SetPWS_ProtectHidden(0, 0, 1, kPassword, 7, 2); };
  const Call removeRead = [] { return Mvk_DisablePWS_ProtectHidden(0, 0, 1, kPassword, 7, 1); };
  const Call removeWrite = [] { return Mvk_DisablePWS_ProtectHidden(0, 0, 1, kPassword, 7, 2); };
  const Call clear = [] { return Mvk_ClearPWS_ProtectHidden(0, 0, 1); };
  const Call writeSectors = [] { return Mvk_WriteHiddenArea(0, 0, 1, buf); };
  const Call readSectors = [] { return Mvk_ReadHiddenArea(0, 0, 1, buf); };
  struct Case {
    const Call* call;
    uint8_t code;  // F7 00 code, or C6 code for the sector transfers
    mvkemu::ErrorRecord record;
    int status;
  };
  // A record consists of an error number and the command it belongs to. The number is translated
  // only if that command is the one just sent: {4, 0x62} after 0x62 gives 53, but {4, 0x63} after
  // 0x62 falls back to the general write error 32. The same number can mean different things per
  // command: 2 gives 56 for 0x62 and 49 for 0x65. Sector writes match command 261 and sector reads
  // 262.
  const Case cases[] = {
      {&writePages, 0x62, {4, 0x62}, 53},   {&writePages, 0x62, {2, 0x62}, 56},  {&writePages, 0x62, {8, 0x62}, 85},
      {&writePages, 0x62, {10, 0x62}, 57},  {&writePages, 0x62, {1, 0x62}, 32},  {&writePages, 0x62, {4, 0x63}, 32},
      {&readPages, 0x63, {4, 0x63}, 85},    {&readPages, 0x63, {2, 0x63}, 56},   {&readPages, 0x63, {8, 0x63}, 53},
      {&readPages, 0x63, {10, 0x63}, 57},   {&readPages, 0x63, {2, 0x62}, 28},   {&setRead, 0x65, {2, 0x65}, 49},
      {&setRead, 0x65, {4, 0x65}, 85},      {&setRead, 0x65, {1, 0x65}, 52},     {&setWrite, 0x64, {2, 0x64}, 49},
      {&setWrite, 0x64, {2, 0x65}, 52},     {&removeRead, 0x66, {4, 0x66}, 85},  {&removeRead, 0x66, {8, 0x66}, 53},
      {&removeRead, 0x66, {10, 0x66}, 57},  {&removeRead, 0x66, {2, 0x66}, 56},  {&removeRead, 0x66, {1, 0x66}, 60},
      {&removeWrite, 0x67, {2, 0x67}, 56},  {&removeWrite, 0x67, {2, 0x64}, 60}, {&clear, 0x69, {2, 0x69}, 53},
      {&clear, 0x69, {8, 0x69}, 85},        {&clear, 0x69, {4, 0x69}, 81},       {&writeSectors, 0x0B, {8, 261}, 27},
      {&writeSectors, 0x0B, {16, 261}, 85}, {&writeSectors, 0x0B, {4, 261}, 55}, {&writeSectors, 0x0B, {1, 261}, 32},
      {&writeSectors, 0x0B, {8, 262}, 32},  {&readSectors, 0x0A, {8, 262}, 27},  {&readSectors, 0x0A, {16, 262}, 85},
      {&readSectors, 0x0A, {4, 262}, 55},   {&readSectors, 0x0A, {8, 261}, 28},
  };
  for (const Case& c : cases) {
    // A fresh drive for each case, since refusals stay installed and would affect the following
    // cases.
    HiddenDrive h;
    if (c.code == 0x0A || c.code == 0x0B)
      h.refuseHidden(c.code, c.record);
    else
      h.refuseWith(0x00, c.code, c.record);
    EXPECT_EQ(c.status, (*c.call)()) << std::hex << int(c.code) << " {" << c.record.number << "," << c.record.command
                                     << "}";
    // Even a refused command must not leave mark 0 open.
    EXPECT_FALSE(h.markOpen());
  }
}

TEST_F(HiddenAreas, PagesRoundTripUnderTheirPasswords) {
  const unsigned char password[5] = {'P', 'w', '-', '5', '!'};
  const unsigned char wrong[5] = {'P', 'w', '-', '5', '?'};
  ASSERT_EQ(MVK_OK, Mvk_SetPWS_ProtectHidden(0, 5, 3, password, 5, 3));
  Bytes data = pattern(3 * 512, 4), back(3 * 512);
  ASSERT_EQ(MVK_OK, Mvk_WriteProtectHidden(0, 5, 3, data.data(), password, 5));
  ASSERT_EQ(MVK_OK, Mvk_ReadProtectHidden(0, 5, 3, back.data(), password, 5));
  EXPECT_EQ(data, back);

  // The wrong password differs only in its last character, so the whole password has to be
  // compared.
  EXPECT_EQ(MVK_ERR_WRONG_PASSWORD, Mvk_WriteProtectHidden(0, 5, 1, data.data(), wrong, 5));
  EXPECT_EQ((mvkemu::ErrorRecord{2, 0x62}), h.drive().lastError);
  EXPECT_EQ(MVK_ERR_WRONG_PASSWORD, Mvk_ReadProtectHidden(0, 5, 1, back.data(), wrong, 5));
  EXPECT_EQ((mvkemu::ErrorRecord{2, 0x63}), h.drive().lastError);

  // The starting values differ from the expected ones, so an output the call fails to write is
  // noticed.
  uint8_t readAttempts = 9, writeAttempts = 9, readMaximum = 0, writeMaximum = 0;
  ASSERT_EQ(MVK_OK, Mvk_Get_Current_Number_of_Attempts_ProtectHidden(0, 5, &readAttempts, &writeAttempts, &readMaximum,
                                                                     &writeMaximum));
  // One wrong write and one wrong read were made, and each counter shows 1, so reading and writing
  // are counted separately.
  EXPECT_EQ(1, readAttempts);
  EXPECT_EQ(1, writeAttempts);
  EXPECT_EQ(3, readMaximum);
  EXPECT_EQ(3, writeMaximum);
  EXPECT_FALSE(h.markOpen());

  ASSERT_EQ(MVK_OK, Mvk_ClearPWS_ProtectHidden(0, 5, 3));
  // After clearing, even the former password is answered with the no-password error, and the mark
  // is closed on this error path as well.
  EXPECT_EQ(MVK_ERR_NO_PASSWORD, Mvk_DisablePWS_ProtectHidden(0, 5, 1, password, 5, 1));
  EXPECT_FALSE(h.markOpen());
}

TEST_F(HiddenAreas, AttemptsQueryLeavesAnOpenMarkOpen) {
  // 7 replaces the fixture's 3, which shows that both maxima come from the drive and are not fixed
  // in the API.
  h.drive().hiddenMaxAttempts = 7;
  h.openMark();
  uint8_t r = 1, w = 1, mr = 0, mw = 0;
  ASSERT_EQ(MVK_OK, Mvk_Get_Current_Number_of_Attempts_ProtectHidden(0, 0, &r, &w, &mr, &mw));
  EXPECT_EQ(0, r);
  EXPECT_EQ(0, w);
  EXPECT_EQ(7, mr);
  EXPECT_EQ(7, mw);
  EXPECT_TRUE(h.markOpen());
  EXPECT_EQ((std::vector<int>{1}), h.pagesOf(0x68));

  // The drive's refusal of the query itself is reported as a general device error.
  h.refuseWith(0x00, 0x68, {1, 0x68});
  EXPECT_EQ(MVK_ERR_DEVICE, Mvk_Get_Current_Number_of_Attempts_ProtectHidden(0, 0, &r, &w, &mr, &mw));
}
