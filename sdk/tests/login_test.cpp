/*
 * Runs Mvk_Login and Mvk_Logout against an emulated secure drive and checks the returned status
 * together with the commands the drive logged and the state it ends in. The fixture adds a drive
 * protected by kDigest and initialises the API; a test then edits the emulated state, makes a call
 * and inspects the result. Some tests run a call once to learn where a command falls, then arm a
 * failure at that position, which works only while both runs send the same commands up to it. Two
 * tests do without the fixture and load their drive from a state file.
 */
#include "commonlibs_test/build_paths.h"
#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/api/wipe.h"
#include "sdk/common/include/mvk_api.h"
#include "sdk/tests/command_log.h"
#include "sdk/tests/wipe_recorder.h"
#include "testing/clock/VirtualClock.h"
#include "testing/emu/EmuSgBackend.h"
#include "testing/emu/SecureDrive.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

// SecureDriveTool spells these same bytes as a hex string on its command line, so the two must
// change together.
constexpr std::array<uint8_t, 16> kDigest = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                             0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Members are built in declaration order, so emu has to stay ahead of backend, which is
// constructed from it. The destructor closes the API in its body, while both still exist.
class Login : public ::testing::Test {
 protected:
  Login() : backend(emu) {
    spec.passwordDigest = kDigest;
    drive = mvkemu::addSecureDrive(emu, spec);
    uint32_t v = 0;
    Mvk_InitAPI(&v);
  }
  ~Login() override { Mvk_CloseAPI(); }

  mvkemu::Drive& theDrive() { return emu.state().drives[size_t(drive)]; }
  mvkemu::SecureState& secure() { return theDrive().secure; }
  mvkemu::Area& area() { return theDrive().areas[0]; }

  std::vector<size_t> indexesOf(std::initializer_list<uint8_t> head) const { return mvktest::indexesOf(emu, head); }
  bool sent(std::initializer_list<uint8_t> head) const { return !indexesOf(head).empty(); }
  // The range takes in the session codes such as 0x89 and 0x8B and the mark command 0x8F. The area
  // commands 0xA0, 0xA4 and 0xA5 fall outside it, so a login that stops after reading the area
  // parameters still gives false.
  bool anySessionOrMark() const {
    for (const auto& c : emu.log())
      if (c.cdb[0] == 0xF7 && c.cdb[1] == 0x00 && c.cdb[2] >= 0x80 && c.cdb[2] <= 0x8F) return true;
    return false;
  }
  int login(const uint8_t* digest = kDigest.data(), uint32_t length = 16, int a = 1) {
    return Mvk_Login(0, a, digest, length);
  }
  // Position (1-based from the start of the log) of the first command with this head in a run
  // that refuses the open with the given error.
  uint64_t positionOf(std::initializer_list<uint8_t> head) const { return indexesOf(head).front() + 1; }

  mvkemu::SecureDriveSpec spec;
  mvkemu::Emulator emu;
  mvkemu::EmuSgBackend backend;
  mvktest::VirtualClock clock;
  int drive = 0;
};

TEST_F(Login, OpensTheProtectedArea) {
  ASSERT_EQ(0, login());
  EXPECT_TRUE(area().open);
  auto startAccess = indexesOf({0xF7, 0x00, 0x8B, 0x00, 0x03});
  auto markOpen = indexesOf({0xF7, 0x00, 0x8F, 0x02, 0x00});
  auto open = indexesOf({0xF7, 0x00, 0xA4, 0x00, 0x00});
  auto terminate = indexesOf({0xF7, 0x00, 0x89});
  auto pulse = indexesOf({0xF7, 0x01, 0x00, 0x00, 0x50});
  auto markClose = indexesOf({0xF7, 0x00, 0x8F, 0x03, 0x00});
  auto tur = indexesOf({0x00});
  ASSERT_EQ(1u, startAccess.size());
  ASSERT_EQ(1u, markOpen.size());
  ASSERT_EQ(1u, open.size());
  ASSERT_FALSE(terminate.empty());
  ASSERT_EQ(1u, pulse.size());
  ASSERT_EQ(1u, markClose.size());
  ASSERT_FALSE(tur.empty());
  EXPECT_LT(startAccess[0], markOpen[0]);
  EXPECT_LT(markOpen[0], open[0]);
  // Several terminates are allowed, so the last one is compared: a session must end after the open
  // and before the pulse.
  EXPECT_LT(open[0], terminate.back());
  EXPECT_LT(terminate.back(), pulse[0]);
  EXPECT_LT(pulse[0], markClose[0]);
  // tur[0] is the first command with opcode 0x00, so this also proves that none went out before
  // the mark was closed again.
  EXPECT_LT(markClose[0], tur[0]);
  // ECB takes no initialisation vector, so encrypting the digest again under the key the drive
  // kept must reproduce the sent block exactly.
  auto expected = mvkemu::aes128Ecb(true, secure().lastKey, kDigest);
  EXPECT_EQ(expected, emu.log()[open[0]].dataOut);
  EXPECT_FALSE(secure().marks[0].open);  // closed before the call, closed after it
}

// A length of 17 or 0 and a null digest are refused with 20 before any command reaches the drive.
TEST_F(Login, DigestLengths) {
  uint8_t long17[17] = {};
  EXPECT_EQ(20, login(long17, 17));
  EXPECT_EQ(20, login(kDigest.data(), 0));
  EXPECT_EQ(20, login(nullptr, 16));
  EXPECT_TRUE(emu.log().empty());

  // A digest shorter than 16 bytes is padded with zeros: passing 5 bytes must deliver 01 02 03 04
  // 05 and eleven zero bytes, which is the password set here.
  std::array<uint8_t, 16> shortDigest{1, 2, 3, 4, 5};
  mvkemu::setAreaPassword(theDrive(), 0, shortDigest);
  EXPECT_EQ(0, login(shortDigest.data(), 5));
  EXPECT_EQ(mvkemu::Bytes(shortDigest.begin(), shortDigest.end()), secure().lastPasswordBlock);
}

TEST_F(Login, AlreadyOpenTouchesNoSessionOrMark) {
  area().open = 1;
  EXPECT_EQ(54, login());
  EXPECT_FALSE(anySessionOrMark());
}

TEST_F(Login, NoPassword) {
  area().securedSize = 0;
  EXPECT_EQ(53, login());
  EXPECT_FALSE(anySessionOrMark());
}

TEST_F(Login, WrongPasswordCountsAnAttempt) {
  auto wrong = kDigest;
  // One flipped bit (0x76 becomes 0x36) is enough for a mismatch. The correct digest must still
  // work afterwards, so a single failure does not lock the area.
  wrong[3] ^= 0x40;
  EXPECT_EQ(56, login(wrong.data()));
  EXPECT_EQ(1u, area().failedAttempts);
  EXPECT_FALSE(area().open);
  EXPECT_FALSE(secure().marks[0].open);  // returned to its prior state
  EXPECT_EQ(0, login());
}

TEST_F(Login, MarkLeftOpenWhenItWasOpen) {
  secure().marks[0].open = true;
  // The flag was edited directly, so the page that reports the mark has to be brought into line
  // before the login reads it.
  mvkemu::syncMarkPage(theDrive());
  auto wrong = kDigest;
  wrong[0] ^= 1;
  EXPECT_EQ(56, login(wrong.data()));
  EXPECT_TRUE(secure().marks[0].open);
  EXPECT_FALSE(sent({0xF7, 0x00, 0x8F, 0x03}));
}

TEST_F(Login, RefusalsOfTheOpen) {
  struct Case {
    uint16_t error;
    int expected;
  };
  // The drive's error selects the status: 4 gives 57 and 1 gives 53, the status also returned for
  // an area without a password. 7 gives 58, the same result as a failure that cannot be tied to
  // the open.
  for (Case k : {Case{4, 57}, Case{1, 53}, Case{7, 58}}) {
    secure().refuse = {{0xA4, k.error}};
    EXPECT_EQ(k.expected, login()) << k.error;
  }
}

TEST_F(Login, OpenFailingWithoutItsOwnErrorRecord) {
  secure().refuse = {{0xA4, 2}};
  ASSERT_EQ(56, login());
  // The refused run supplies the position of the open and the command count that the next run must
  // match.
  uint64_t open = positionOf({0xF7, 0x00, 0xA4});
  size_t total = emu.log().size();
  secure().refuse.clear();
  area().failedAttempts = 0;

  // The transport fails the open; the record names an earlier command.
  emu.clearLog();
  // Error 2 would give 56 if it belonged to the open. The record names command 0x22 instead, so
  // the login must not report a wrong password.
  theDrive().lastError = mvkemu::ErrorRecord{2, 0x22};
  emu.failCommand(open, mvkemu::Failure::CheckCondition);
  EXPECT_EQ(58, login());
  ASSERT_EQ(total, emu.log().size());

  // ... and the record cannot be read either.
  emu.clearLog();
  emu.failCommand(open, mvkemu::Failure::CheckCondition);
  // The error record is read directly after the failed open, hence open + 1.
  emu.failCommand(open + 1, mvkemu::Failure::IoctlError);
  EXPECT_EQ(58, login());
}

TEST_F(Login, OpenNotVisibleAfterwards) {
  // A complete login shows where the open falls; it also closes the mark again, so the second run
  // starts from the same state once the area is closed.
  ASSERT_EQ(0, login());
  auto open = positionOf({0xF7, 0x00, 0xA4});
  area().open = 0;
  emu.clearLog();
  emu.failCommand(open + 2, mvkemu::Failure::IoctlError);  // after the terminate: the area read
  EXPECT_EQ(58, login());
}

TEST_F(Login, AreasAndModes) {
  EXPECT_EQ(20, login(kDigest.data(), 16, 3));
  // The byte is set in every LUN's page, so the outcome does not depend on which LUN is asked.
  for (auto& lun : theDrive().luns) lun.page("INFO")[172] = 30;
  EXPECT_EQ(34, login());
  for (auto& lun : theDrive().luns) lun.page("INFO")[172] = 99;
  EXPECT_EQ(34, login());
}

TEST_F(Login, DeviceCheck) {
  EXPECT_EQ(MVK_ERR_DEVICE, Mvk_Login(static_cast<TokenDriveIdentifier>(255), 1, kDigest.data(), 16));
  for (auto& lun : theDrive().luns) {
    lun.page("INFO")[382] = 0x74;
    lun.page("INFO")[383] = 0x16;
  }
  EXPECT_EQ(34, login());
}

TEST_F(Login, AreaParametersUnreadable) {
  // With the area already open the login stops early at 54, which is enough to locate the 0xA0
  // read without opening anything.
  area().open = 1;
  ASSERT_EQ(54, login());
  uint64_t read = positionOf({0xF7, 0x00, 0xA0});
  area().open = 0;
  emu.clearLog();
  emu.failCommand(read, mvkemu::Failure::CheckCondition);
  EXPECT_EQ(23, login());
}

TEST_F(Login, NotInitialised) {
  // The fixture's destructor closes the API once more after this, so a second close has to be
  // harmless.
  Mvk_CloseAPI();
  EXPECT_EQ(75, login());
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_Logout(0, 1, 0));
  EXPECT_TRUE(emu.log().empty());
}

TEST_F(Login, DigestAndKeysAreWiped) {
  // Recording has to start before the login, or its wipes would be missed.
  mvktest::WipeRecording recording;
  ASSERT_EQ(0, login());
  const auto& wiped = recording.wiped();
  // Searches inside each wiped buffer, so a value counts even when it was part of a larger one. A
  // match shows that one copy was wiped, not that every copy was.
  auto holds = [&](const mvkemu::Bytes& needle) {
    return std::any_of(wiped.begin(), wiped.end(), [&](const std::vector<uint8_t>& w) {
      return std::search(w.begin(), w.end(), needle.begin(), needle.end()) != w.end();
    });
  };
  EXPECT_TRUE(holds(mvkemu::Bytes(kDigest.begin(), kDigest.end())));
  EXPECT_TRUE(holds(mvkemu::Bytes(secure().lastKey.begin(), secure().lastKey.end())));
  EXPECT_TRUE(holds(mvkemu::aes128Ecb(true, secure().lastKey, kDigest)));
}

class Logout : public Login {
 protected:
  // Opening the area in the state rather than by a login keeps the log empty for the tests.
  Logout() { area().open = 1; }
};

TEST_F(Logout, ClosesTheArea) {
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_Logout(0, 1, 2));
  EXPECT_TRUE(emu.log().empty());
  ASSERT_EQ(MVK_OK, Mvk_Logout(0, 1, 1));
  EXPECT_FALSE(area().open);
  EXPECT_TRUE(sent({0xF7, 0x00, 0xA5, 0x00}));
  EXPECT_FALSE(sent({0xF7, 0x01, 0x00}));
  EXPECT_FALSE(secure().marks[0].open);
  EXPECT_EQ(MVK_ERR_NOT_LOGGED_IN, Mvk_Logout(0, 1, 0));
}

TEST_F(Logout, Refusals) {
  struct Case {
    uint16_t error;
    int expected;
  };
  for (Case k : {Case{1, 53}, Case{2, 56}, Case{6, 51}}) {
    secure().refuse = {{0xA5, k.error}};
    EXPECT_EQ(k.expected, Mvk_Logout(0, 1, 0)) << k.error;
  }
  secure().refuse.clear();
  // The drive accepts the command but leaves the area open, so the logout must check the area
  // afterwards instead of relying on the command's status. The mark is closed even then.
  secure().closeAreaIgnored = true;
  EXPECT_EQ(MVK_ERR_CLOSE_AREA, Mvk_Logout(0, 1, 0));
  EXPECT_FALSE(secure().marks[0].open);
}

TEST(LoginRoundTrip, UnlockToolPath) {
  mvkemu::Emulator emu;
  mvkemu::EmuSgBackend backend(emu);
  mvktest::VirtualClock clock;
  mvkemu::SecureDriveSpec spec;
  spec.passwordDigest = kDigest;
  mvkemu::addSecureDrive(emu, spec);
  // Through a state file, as the SG shim runs programs.
  std::string path = ::testing::TempDir() + "secure_drive_" + std::to_string(::getpid()) + ".json";
  ASSERT_TRUE(emu.save(path));
  mvkemu::Emulator loaded;
  ASSERT_TRUE(loaded.load(path));
  // The backend constructed last receives the calls, so the API works on the reloaded drive and
  // not on emu.
  mvkemu::EmuSgBackend route(loaded);
  uint32_t v = 0;
  ASSERT_EQ(MVK_OK, Mvk_InitAPI(&v));
  EXPECT_EQ(MVK_OK, Mvk_Login(0, 1, kDigest.data(), 16));
  EXPECT_EQ(MVK_ERR_ALREADY_LOGGED_IN, Mvk_Login(0, 1, kDigest.data(), 16));
  EXPECT_EQ(MVK_OK, Mvk_Logout(0, 1, 0));
  EXPECT_EQ(MVK_OK, Mvk_CloseAPI());
  std::remove(path.c_str());
}

}  // namespace

namespace {

// Area 2 of the API is entry 255 in the emulator. The statuses follow the setup step by step: 24
// without a hidden disk, 53 with a disk but no password, 0 once a password is set.
TEST_F(Login, HiddenAreaNeedsAHiddenDisk) {
  theDrive().hiddenSize = 0;
  EXPECT_EQ(24, login(kDigest.data(), 16, 2));
  theDrive().hiddenSize = 64;
  theDrive().areas[255] = mvkemu::Area{64, 0, 0, 0};
  EXPECT_EQ(53, login(kDigest.data(), 16, 2));
  mvkemu::setAreaPassword(theDrive(), 255, kDigest);
  EXPECT_EQ(0, login(kDigest.data(), 16, 2));
  EXPECT_EQ(1u, theDrive().areas[255].open);
}

// The mark is closed after the open, and a failure there overrides the successful result. A caller
// that gets 21 may therefore have an open area.
TEST_F(Login, RefusedMarkCloseReplacesTheStatus) {
  secure().closeMarkError = 3;
  EXPECT_EQ(21, login());
  EXPECT_TRUE(area().open);  // the login itself went through
}

TEST(SecureDriveTool, WritesAnUnlockableDrive) {
  std::string path = ::testing::TempDir() + "tool_drive_" + std::to_string(::getpid()) + ".json";
  std::string command = std::string(MVK_SECURE_DRIVE_TOOL) + " " + path +
                        " --serial TOOL-0001 --digest 1032547698badcfe0123456789abcdef --attempts 3";
  ASSERT_EQ(0, std::system(command.c_str()));
  mvkemu::Emulator emu;
  ASSERT_TRUE(emu.load(path));
  mvkemu::EmuSgBackend backend(emu);
  mvktest::VirtualClock clock;
  uint32_t v = 0;
  ASSERT_EQ(MVK_OK, Mvk_InitAPI(&v));
  MvkDeviceInfo info;
  std::memset(&info, 0, sizeof info);
  info.dwDeviceInfoStructSize = 268;
  ASSERT_EQ(MVK_OK, Mvk_GetDeviceInfo(1, &info));
  EXPECT_STREQ("TOOL-0001", reinterpret_cast<const char*>(info.a_bySerialNumber));
  uint32_t used = info.dwNOA_PrivateArea;
  // The value comes from --attempts 3, which leaves room for the wrong login below before the
  // correct one.
  EXPECT_EQ(3u, used);
  auto wrong = kDigest;
  wrong[15] ^= 1;
  EXPECT_EQ(MVK_ERR_WRONG_PASSWORD, Mvk_Login(0, 1, wrong.data(), 16));
  EXPECT_EQ(MVK_OK, Mvk_Login(0, 1, kDigest.data(), 16));
  EXPECT_EQ(MVK_ERR_ALREADY_LOGGED_IN, Mvk_Login(0, 1, kDigest.data(), 16));
  EXPECT_EQ(MVK_OK, Mvk_CloseAPI());
  std::remove(path.c_str());
}

}  // namespace
