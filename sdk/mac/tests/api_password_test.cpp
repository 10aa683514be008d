// Passwords, log in and log out of the Mac ZUZ_ interface against the emulated drive (mode 21, area
// 1 on LUN 0), with the PVC bracket and secure session of the drive in every secured command.
#include "sdk/common/mvk_config.h"
#include "sdk/mac/tests/api_fixture.h"

#include <cstring>
#include <openssl/evp.h>

using namespace zuzmactest;

namespace {

using Bytes = std::vector<uint8_t>;

// Sixteen bytes, the longest password the calls take: tests that pass 17 expect
// ZUZ_ERR_BAD_ARGUMENT. The drive keeps these bytes unchanged as its digest, so tests compare them
// directly.
const uint8_t kDigest[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                             0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};
// Differs from kDigest, so it serves both as the wrong password and as the new one in a change.
const uint8_t kOther[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Runs the password calls on an opened drive and checks three things: the return code, the
// emulated drive's state and the logged commands. API area 1 is index 0 in the drive's areas and
// digests, and its unit is LUN 0.
class PasswordTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    d().luns[0].page("RD")[75] = 8;  // flash unit of the sector writes
    token = open();
  }
  // Plants the password straight in the emulated drive, so no interface call is made and the
  // configure and format steps are skipped. The area starts closed unless true is passed.
  void withPassword(bool open = false) {
    mvkemu::setAreaPassword(d(), 0, kDigest);
    d().areas[0].open = open ? 1 : 0;
  }
  // The table starts with a unit count, followed by eight-byte entries. LUN 0's entry begins at
  // byte 1 and its flags are the little-endian pair at offset 2, so bytes 3 and 4. Bit 1 (value 2)
  // means stopped and bit 0 means write-protected.
  uint16_t lun0Flags() {
    const auto& t = d().domainTable;
    return uint16_t(t[1 + 2] | t[1 + 3] << 8);
  }
  size_t count(uint8_t code) {
    size_t n = 0;
    for (const auto& c : emu.log()) n += c.block[0] == 0xFF && c.block[1] == code && c.block[2] == 0x00;
    return n;
  }
  // The result points into the log, so use it before clearing the log or making another call. It
  // is null when no command matches.
  const mvkemu::LoggedCommand* first(uint8_t code, uint8_t group = 0x00) {
    for (const auto& c : emu.log())
      if (c.block[0] == 0xFF && c.block[1] == code && c.block[2] == group) return &c;
    return nullptr;
  }
  uint8_t token = 0;
};

TEST_F(PasswordTest, SettingAPasswordConfiguresFormatsAndClosesTheArea) {
  // Read before the call, so the check below shows that the whole area became secured, not a part
  // of it.
  const uint32_t total = d().areas[0].size;
  ASSERT_EQ(ZUZ_SetPassword(token, 1, kDigest, 16, 1, "SECURE", 1), 0);
  EXPECT_EQ(d().areas[0].securedSize, total);
  EXPECT_EQ(d().areas[0].open, 0u);
  EXPECT_EQ(Bytes(d().secure.passwordDigests[0].begin(), d().secure.passwordDigests[0].end()),
            Bytes(kDigest, kDigest + 16));
  EXPECT_FALSE(d().secure.marks[0].open);
  EXPECT_EQ(lun0Flags() & 2, 0);

  // Order: stop, configure, format, start, open-flag read, close.
  std::vector<std::string> steps;
  for (const auto& c : emu.log()) {
    if (c.block[0] != 0xFF) continue;
    // Stop and start share one command code. Bit 1 of the second data byte tells them apart, the
    // same bit that lun0Flags() shows as 2.
    if (c.block[1] == 0x26 && c.block[4] == 0x53) steps.push_back(c.dataOut[1] & 2 ? "stop" : "start");
    if (c.block[1] == 0xA2) steps.push_back("configure");
    // A run of sector writes counts as one step, so the expected order does not depend on how many
    // writes the formatter needs.
    if (c.block[1] == 0x05 && c.block[2] == 0x01 && (steps.empty() || steps.back() != "write"))
      steps.push_back("write");
    if (c.block[1] == 0xA5) steps.push_back("close");
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"stop", "configure", "write", "start", "close"}));
  const auto* configure = first(0xA2);
  ASSERT_TRUE(configure);
  // The last byte comes from the configuration, so the test follows the configured guard value and
  // does not fix its own.
  EXPECT_EQ(Bytes(configure->block.begin() + 2, configure->block.begin() + 8),
            (Bytes{0x00, 0x00, 0x00, 0x00, 0x41, mvk::config().configureGuard[0]}));
  // The digest must not travel in the clear: bytes 4 to 19 of the data sent differ from it, while
  // the block the drive recovers, checked next, equals it.
  EXPECT_NE(Bytes(configure->dataOut.begin() + 4, configure->dataOut.begin() + 20), Bytes(kDigest, kDigest + 16));
  EXPECT_EQ(Bytes(d().secure.lastPasswordBlock.begin(), d().secure.lastPasswordBlock.end()),
            Bytes(kDigest, kDigest + 16));
  size_t ejects = 0;
  for (const auto& r : front->volumeRequests(drive)) ejects += r.lun == 0;
  // A lower bound, so further requests for LUN 0 do not break the test. Requests for other units
  // are not counted.
  EXPECT_GE(ejects, 2u);
}

TEST_F(PasswordTest, AnAreaThatStaysClosedAfterConfiguringGetsNoClose) {
  // The area already reads as closed after the configure command, so the call has nothing to close
  // and must leave out 0xA5.
  d().secure.configureLeavesOpen = false;
  ASSERT_EQ(ZUZ_SetPassword(token, 1, kDigest, 16, 1, "SECURE", 1), 0);
  EXPECT_EQ(count(0xA5), 0u);
}

TEST_F(PasswordTest, SetPasswordRefusals) {
  EXPECT_EQ(ZUZ_SetPassword(token, 1, kDigest, 16, 1, "X", 2), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_SetPassword(token, 1, kDigest, 0, 1, "X", 1), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_SetPassword(token, 1, kDigest, 17, 1, "X", 1), ZUZ_ERR_BAD_ARGUMENT);
  d().domainTable[1 + 2] |= 1;
  EXPECT_EQ(ZUZ_SetPassword(token, 1, kDigest, 16, 1, "X", 1), ZUZ_ERR_WRITE_PROTECTED);
  // Write protection is lifted again so that the existing password is the only cause of the next
  // refusal.
  d().domainTable[1 + 2] &= uint8_t(~1);
  withPassword();
  EXPECT_EQ(ZUZ_SetPassword(token, 1, kDigest, 16, 1, "X", 1), ZUZ_ERR_PASSWORD_SET);
}

TEST_F(PasswordTest, AFailedConfigurationStartsTheStoppedUnitAgain) {
  // Makes the drive refuse the configure command with error 1, after the unit has been stopped.
  d().secure.refuse = {{0xA2, 1}};
  EXPECT_EQ(ZUZ_SetPassword(token, 1, kDigest, 16, 1, "SECURE", 1), ZUZ_ERR_CONFIGURE);
  EXPECT_EQ(lun0Flags() & 2, 0);
  // One stop and one start: the failure path still has to send the start, or LUN 0 would stay
  // stopped after the error.
  EXPECT_EQ(count(0x26), 2u);
}

TEST_F(PasswordTest, LoginCodes) {
  EXPECT_EQ(ZUZ_Login(token, 1, kDigest, 16, 0), ZUZ_ERR_NO_PASSWORD);
  withPassword();
  EXPECT_EQ(ZUZ_Login(token, 1, kDigest, 17, 0), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_Login(token, 1, nullptr, 16, 0), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_Login(token, 1, kOther, 16, 0), ZUZ_ERR_WRONG_PASSWORD);
  EXPECT_EQ(d().areas[0].failedAttempts, 1u);
  // At the maximum the right digest is refused as well, so the counter is set back to 0 before the
  // login that must succeed.
  d().areas[0].failedAttempts = d().privateMaxAttempts;
  EXPECT_EQ(ZUZ_Login(token, 1, kDigest, 16, 0), ZUZ_ERR_LOCKED_OUT);
  d().areas[0].failedAttempts = 0;
  emu.clearLog();
  ASSERT_EQ(ZUZ_Login(token, 1, kDigest, 16, 1), 0);
  EXPECT_EQ(d().areas[0].open, 1u);
  ASSERT_TRUE(first(0xA4));
  // A last argument of 1 puts 6 in byte 6 of the login command.
  EXPECT_EQ(first(0xA4)->block[6], 6);
  EXPECT_FALSE(d().secure.marks[0].open);  // restored on return
  emu.clearLog();
  EXPECT_EQ(ZUZ_Login(token, 1, kDigest, 16, 0), ZUZ_ERR_ALREADY_LOGGED_IN);
  // The second login is answered from the area's open state, so no login command reaches the
  // drive.
  EXPECT_EQ(count(0xA4) + count(0x81), 0u);
  // The area is still open from the login above, yet the missing area is reported and not
  // ZUZ_ERR_ALREADY_LOGGED_IN. For area 2 the size that matters is that of entry 255.
  d().areas[0].size = 0;
  EXPECT_EQ(ZUZ_Login(token, 1, kDigest, 16, 0), ZUZ_ERR_NO_AREA);
  d().areas[255].size = 0;
  EXPECT_EQ(ZUZ_Login(token, 2, kDigest, 16, 0), ZUZ_ERR_NO_HIDDEN_AREA);
}

// Modes whose one unit has no separate private area (8: private and public parts, 3: public only).
TEST_F(PasswordTest, ModesWithoutAPrivateUnitRefuseArea1) {
  for (uint8_t mode : {8, 3}) {
    for (auto& lun : d().luns) lun.page("INFO")[390] = mode;
    d().domainTable[0] = 1;  // one unit in the configuration
    // The mode is kept in the record made when the drive was listed, so the changed pages count
    // only after this.
    reread(token);
    EXPECT_EQ(ZUZ_SetPassword(token, 1, kDigest, 16, 1, "X", 1), ZUZ_ERR_AREA_NOT_OFFERED) << int(mode);
    if (mode == 8) {
      EXPECT_EQ(ZUZ_ResetPassword(token, 1, nullptr, 0, "X"), ZUZ_ERR_AREA_NOT_OFFERED);
    }
  }
  // The refused calls must not have stored a digest for the area.
  EXPECT_EQ(d().secure.passwordDigests.count(0), 0u);
}

TEST_F(PasswordTest, AMarkOpenedDuringTheCallIsClosedAgainAndAFailedCloseIsReported) {
  withPassword();
  // The login itself succeeds and the area opens, but closing the mark afterwards fails. The call
  // then returns ZUZ_ERR_DEVICE, so an error here does not mean that the area is still closed.
  d().secure.closeMarkError = 1;
  EXPECT_EQ(ZUZ_Login(token, 1, kDigest, 16, 0), ZUZ_ERR_DEVICE);
  EXPECT_EQ(d().areas[0].open, 1u);
  EXPECT_TRUE(d().secure.marks[0].open);
  // Open before the call: left open.
  d().secure.closeMarkError = 0;
  // The area is closed so that the next call is a real login. The mark stays open from the failed
  // close above and serves as the starting state for this half.
  d().areas[0].open = 0;
  ASSERT_EQ(ZUZ_Login(token, 1, kDigest, 16, 0), 0);
  EXPECT_TRUE(d().secure.marks[0].open);
}

TEST_F(PasswordTest, AutoLogoutIntervalChecks) {
  withPassword();
  // With the fifth argument 1, intervals 0 and 128 are both bad arguments. With 0, interval 0 is
  // accepted, while 128 gives ZUZ_ERR_LOGIN_FAILED and sends no command.
  EXPECT_EQ(ZUZ_Login_AutoLogout(token, 1, kDigest, 16, 1, 0), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_Login_AutoLogout(token, 1, kDigest, 16, 1, 128), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_Login_AutoLogout(token, 1, kDigest, 16, 0, 0), 0);
  emu.clearLog();
  EXPECT_EQ(ZUZ_Login_AutoLogout(token, 1, kDigest, 16, 0, 127), 0);  // an open area still gets the command
  EXPECT_EQ(count(0xA4), 1u);
  emu.clearLog();
  EXPECT_EQ(ZUZ_Login_AutoLogout(token, 1, kDigest, 16, 0, 128), ZUZ_ERR_LOGIN_FAILED);
  EXPECT_EQ(count(0xA4), 0u);
}

TEST_F(PasswordTest, AutoLogoutStatusAndRenewal) {
  withPassword(true);
  // The counts below expect exactly one matching line, so earlier log lines must be gone.
  macos::clearSystemLog();
  // Starting from 9 shows that the call really writes the 0 checked below.
  uint8_t flag = 9, start = 9, tick = 9;
  ASSERT_EQ(ZUZ_GetLogin_AutoLogout_Status(token, 1, &flag, &start, &tick), 0);
  EXPECT_EQ(logCount(" Flag=0x0, StartTime=0x0, DeltaTime=0x0, TimeTick=0x0"), 1u);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(ZUZ_ReStart_AutoLogout_Time(token, 1), 0);
  d().areas[0].open = 0;
  // Renewal works only while the area is open. Once it is closed, the call reports the automatic
  // logout and logs one failure line.
  EXPECT_EQ(ZUZ_ReStart_AutoLogout_Time(token, 1), ZUZ_ERR_AUTO_LOGOUT);
  EXPECT_EQ(logCount("*** ZUZ_ReStart_AutoLogout_Time(0x0000 0) Fail wOP=0xaa, error=0x1\n"), 1u)
      << ::testing::PrintToString(macos::systemLogLines());
}

TEST_F(PasswordTest, LogoutCodes) {
  EXPECT_EQ(ZUZ_Logout(token, 1, 0), ZUZ_ERR_NO_PASSWORD);
  withPassword();
  // A password exists now but the area is closed, so the answer moves from no password to not
  // logged in.
  EXPECT_EQ(ZUZ_Logout(token, 1, 0), ZUZ_ERR_NOT_LOGGED_IN);
  d().areas[0].open = 1;
  EXPECT_EQ(ZUZ_Logout(token, 1, 0), 0);
  EXPECT_EQ(d().areas[0].open, 0u);
}

TEST_F(PasswordTest, ChangePasswordCodes) {
  withPassword();
  EXPECT_EQ(ZUZ_ChangePassword(token, 1, kDigest, 0, kOther, 16), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_ChangePassword(token, 1, kDigest, 16, kOther, 0), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_ChangePassword(token, 1, kDigest, 16, kOther, 17), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_ChangePassword(token, 1, kOther, 16, kOther, 16), ZUZ_ERR_WRONG_PASSWORD);
  d().areas[0].failedAttempts = d().privateMaxAttempts;
  EXPECT_EQ(ZUZ_ChangePassword(token, 1, kDigest, 16, kOther, 16), ZUZ_ERR_LOCKED_OUT);
  d().areas[0].failedAttempts = 0;
  // The area is closed throughout: changing the password needs the old digest but no login first.
  ASSERT_EQ(ZUZ_ChangePassword(token, 1, kDigest, 16, kOther, 16), 0);
  EXPECT_EQ(Bytes(d().secure.passwordDigests[0].begin(), d().secure.passwordDigests[0].end()),
            Bytes(kOther, kOther + 16));
}

TEST_F(PasswordTest, ResetWithoutADigestRemovesThePasswordAndFormats) {
  withPassword();
  // Removal is asked for with a null digest and length 0. A digest given with length 0 is refused,
  // so a wrong length cannot remove the password by accident.
  EXPECT_EQ(ZUZ_ResetPassword(token, 1, kDigest, 0, "X"), ZUZ_ERR_BAD_ARGUMENT);
  emu.clearLog();
  ASSERT_EQ(ZUZ_ResetPassword(token, 1, nullptr, 0, "FRESH"), 0);
  EXPECT_EQ(d().areas[0].securedSize, 0u);
  EXPECT_EQ(d().secure.passwordDigests.count(0), 0u);
  EXPECT_TRUE(first(0x05, 0x01));  // sectors written by the formatter
  EXPECT_EQ(lun0Flags() & 2, 0);
}

TEST_F(PasswordTest, StatusOfEachArea) {
  withPassword(true);
  d().areas[0].failedAttempts = 3;
  uint8_t flag = 0;
  int attempts = 0;
  uint32_t maximum = 0;
  ASSERT_EQ(ZUZ_GetStatus(token, 1, &flag, &attempts, &maximum), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(maximum, d().privateMaxAttempts);
  // LUN 1's entry starts eight bytes after LUN 0's, so its flags are at byte 1 + 8 + 2 = 11. Area
  // 3 takes its status flag from this bit.
  d().domainTable[1 + 8 + 2] |= 0x08;  // LUN 1, the CD-ROM unit, locked
  ASSERT_EQ(ZUZ_GetStatus(token, 3, &flag, &attempts, &maximum), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(ZUZ_GetStatus(token, 4, &flag, &attempts, &maximum), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_GetStatus(token, 1, nullptr, &attempts, &maximum), ZUZ_ERR_BAD_ARGUMENT);
}

TEST_F(PasswordTest, TheChipWithoutProtectedHiddenSupportRefusesArea2) {
  for (auto& lun : d().luns) {
    // These two bytes are changed in the pages of all units after the drive was opened, and the
    // calls below refuse area 2 without a reread(). No password is set for area 2, so the refusal
    // also comes before any password check.
    lun.page("INFO")[382] = 0x81;
    lun.page("INFO")[383] = 0x62;
  }
  uint8_t flag = 0;
  int attempts = 0;
  uint32_t maximum = 0;
  EXPECT_EQ(ZUZ_GetStatus(token, 2, &flag, &attempts, &maximum), ZUZ_ERR_AREA_NOT_OFFERED);
  EXPECT_EQ(ZUZ_Login(token, 2, kDigest, 16, 0), ZUZ_ERR_AREA_NOT_OFFERED);
  EXPECT_EQ(ZUZ_Logout(token, 2, 0), ZUZ_ERR_AREA_NOT_OFFERED);
  EXPECT_EQ(ZUZ_SetPassword(token, 2, kDigest, 16, 1, "X", 1), ZUZ_ERR_AREA_NOT_OFFERED);
  EXPECT_EQ(ZUZ_ChangePassword(token, 2, kDigest, 16, kOther, 16), ZUZ_ERR_AREA_NOT_OFFERED);
  EXPECT_EQ(ZUZ_ResetPassword(token, 2, kDigest, 16, "X"), ZUZ_ERR_AREA_NOT_OFFERED);
  EXPECT_EQ(ZUZ_ReStart_AutoLogout_Time(token, 2), ZUZ_ERR_AREA_NOT_OFFERED);
}

}  // namespace
