/*
 * Runs the library's password calls, and the CSCSIFunction wrappers that encrypt their blocks,
 * against an emulated secure drive. Commands pass through EmuSgBackend into the emulator, and
 * tests then check the returned status, the command log and the drive's own state. Scenarios start
 * from reset(), which closes the library, rebuilds the drive and initialises again, so faults and
 * special drive settings have to be put in after it. A virtual clock counts the waits between
 * retries. Much of the checking concerns order and clean-up: what is refused before a session
 * starts, and whether the session, the area and mark 0 are closed on the way out.
 */
#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/include/mvk_api.h"
#include "sdk/common/mvk_config.h"
#include "sdk/tests/command_log.h"
#include "sdk/tests/wipe_recorder.h"
#include "testing/clock/VirtualClock.h"
#include "testing/emu/EmuCrypto.h"
#include "testing/emu/EmuSgBackend.h"
#include "testing/emu/SecureDrive.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Both passwords fill the 16-byte block, so padding leaves them unchanged; tests of padding use
// shorter ones.
const Bytes kOld = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const Bytes kNew = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};

// Reads four bytes low byte first, so 00 20 00 00 gives 8192. The casts keep a high byte of 0x80
// or more from being shifted into the sign of an int. The caller must have four bytes from the
// given position.
uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Fills up with zeros to the 16-byte block the drive stores. The input must not exceed 16 bytes,
// or the copy would run past the end.
Bytes padded(const Bytes& b) {
  Bytes out(16, 0);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Mode 21: the secure unit (LUN 0) on sg0, the CD-ROM unit (LUN 1) on sg1; a password kOld unless
// the test drops it.
class Passwords : public ::testing::Test {
 protected:
  // All members exist by the time the body runs, so reset() can use the emulator and the backend.
  Passwords() : backend(emu) { reset(true); }
  // The body runs before the members are destroyed, so the library is closed while the emulator
  // and backend are still there.
  ~Passwords() override { Mvk_CloseAPI(); }

  // The library is closed before its drive is replaced and opened again once the new one exists.
  // Tests that expect an empty log after a refused call rely on Mvk_InitAPI sending no command.
  void reset(bool withPassword, uint8_t mode = 21) {
    Mvk_CloseAPI();
    emu.state() = {};
    emu.clearLog();
    mvkemu::SecureDriveSpec spec;
    spec.info.mode = mode;
    if (withPassword) {
      // The emulated digest is the padded password itself, which is why tests can compare stored
      // digests directly with kOld or kNew.
      std::array<uint8_t, 16> digest{};
      std::copy(kOld.begin(), kOld.end(), digest.begin());
      spec.passwordDigest = digest;
    }
    d = mvkemu::addSecureDrive(emu, spec);
    uint32_t v = 0;
    Mvk_InitAPI(&v);
  }

  // Looked up by index at each call, because reset() replaces the whole state and a kept reference
  // would dangle.
  mvkemu::Drive& drive() { return emu.state().drives[size_t(d)]; }
  mvkemu::SecureState& secure() { return drive().secure; }
  mvkemu::Area& area() { return drive().areas[0]; }
  bool markOpen() { return secure().marks[0].open; }
  // An area without a password gives an empty result, which differs from a stored block of zeros.
  Bytes storedDigest(uint8_t a = 0) {
    auto it = secure().passwordDigests.find(a);
    return it == secure().passwordDigests.end() ? Bytes{} : Bytes(it->second.begin(), it->second.end());
  }

  // Returns log positions of commands that start with the given bytes. A longer head narrows the
  // match: adding the area byte after 0xA2, for instance, selects one area's configure.
  std::vector<size_t> indexesOf(std::initializer_list<uint8_t> head) const { return mvktest::indexesOf(emu, head); }
  size_t count(std::initializer_list<uint8_t> head) const { return indexesOf(head).size(); }
  // A count other than one fails the test but still returns an entry, the first of the log if
  // nothing matched, so the log must not be empty. The reference points into the log; use it
  // before reset() or clearLog().
  const mvkemu::LoggedCommand& only(std::initializer_list<uint8_t> head) const {
    auto at = indexesOf(head);
    EXPECT_EQ(1u, at.size());
    return emu.log()[at.empty() ? 0 : at.back()];
  }
  // Looks for 0xF7 0x00 commands whose third byte is 0x80 to 0x8F, which takes in session and mark
  // commands. Area reads such as 0xA0 and configuration reads such as 0x21 lie outside the range
  // and may precede a refusal.
  bool anySessionOrMark() const {
    for (const auto& c : emu.log())
      if (c.cdb[0] == 0xF7 && c.cdb[1] == 0x00 && c.cdb[2] >= 0x80 && c.cdb[2] <= 0x8F) return true;
    return false;
  }
  // Session-encrypted data as the emulated drive's own cipher decrypts it.
  Bytes decrypted(const Bytes& data) { return mvkemu::aes128Ecb(false, secure().lastKey, data); }
  // Uses the key of the latest session, so call it after the function under test and before
  // another session replaces that key.
  Bytes encrypted(const Bytes& plain) { return mvkemu::aes128Ecb(true, secure().lastKey, plain); }
  // MBR and boot sector of a volume over the first sectors of the secure unit.
  void expectFormatted(uint32_t sectors) {
    // The partition starts at sector 32. Its sector count is at offset 458, which is 12 bytes into
    // the first entry at 446, so a volume of 8192 sectors must show 8160.
    Bytes mbr = mvkemu::readPiece(drive().luns[0], 0);
    EXPECT_EQ(0x55, mbr[510]);
    EXPECT_EQ(0xAA, mbr[511]);
    EXPECT_EQ(sectors - 32, le32(mbr, 458));
    Bytes boot = mvkemu::readPiece(drive().luns[0], 32);
    EXPECT_EQ(0x55, boot[510]);
    EXPECT_EQ(0xAA, boot[511]);
  }
  int login(const Bytes& block) { return Mvk_Login(0, 1, block.data(), uint32_t(block.size())); }

  // Declared before the backend, which is built on it and must be destroyed first.
  mvkemu::Emulator emu;
  mvkemu::EmuSgBackend backend;
  mvktest::VirtualClock clock;
  int d = 0;
};

}  // namespace

TEST_F(Passwords, SetPasswordChecksItsArguments) {
  reset(false);
  Bytes long17(17, 1);
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_SetPassword(0, 1, long17.data(), 17, 1));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_SetPassword(0, 1, kNew.data(), 0, 1));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_SetPassword(0, 1, nullptr, 16, 1));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_SetPassword(0, 1, kNew.data(), 16, 2));
  // The four refusals above come from the arguments alone, before the drive is asked anything.
  EXPECT_TRUE(emu.log().empty());
  // For an unknown area the test rules out sessions and marks but does not demand an empty log.
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_SetPassword(0, 3, kNew.data(), 16, 1));
  EXPECT_FALSE(anySessionOrMark());
  // Once the library is closed, that error is reported even though the arguments are well formed.
  Mvk_CloseAPI();
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_SetPassword(0, 1, kNew.data(), 16, 1));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_ChangePassword(0, 1, kOld.data(), 16, kNew.data(), 16));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_DisablePassword(0, 1, kOld.data(), 16));
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_ResetPassword(0, 1, nullptr, 0));
}

TEST_F(Passwords, SetPasswordOnAnAreaWithOneOpensNoSession) {
  EXPECT_EQ(MVK_ERR_PASSWORD_SET, Mvk_SetPassword(0, 1, kNew.data(), 16, 1));
  EXPECT_FALSE(anySessionOrMark());
  EXPECT_EQ(padded(kOld), storedDigest());
}

TEST_F(Passwords, SetPasswordConfiguresFormatsAndCloses) {
  reset(false);
  ASSERT_EQ(MVK_OK, Mvk_SetPassword(0, 1, kNew.data(), 16, 1));
  const auto& configure = only({0xF7, 0x00, 0xA2});
  const mvk::Config& cfg = mvk::config();
  // The flags for key change and configuration appear as guard bytes in positions 6 and 7, not as
  // plain ones.
  EXPECT_EQ((std::array<uint8_t, 12>{0xF7, 0x00, 0xA2, 0x00, 0x00, 0x00, cfg.changeKeyGuard[0], cfg.configureGuard[0],
                                     0, 0, 0, 0}),
            configure.cdb);
  EXPECT_EQ(40000u, configure.timeout);
  // Four bytes of size in clear, then the 16-byte password block encrypted with the session key.
  ASSERT_EQ(20u, configure.dataOut.size());
  EXPECT_EQ(8192u, le32(configure.dataOut, 0));
  EXPECT_EQ(encrypted(kNew), Bytes(configure.dataOut.begin() + 4, configure.dataOut.end()));
  EXPECT_EQ(kNew, storedDigest());
  EXPECT_EQ(8192u, area().securedSize);

  expectFormatted(8192);
  // Byte 4 tells the two pulse commands apart: 0x50 switches on, 0x00 switches off. The area is
  // closed between them, after the last sector is written, since formatting needs it open.
  auto pulseOn = indexesOf({0xF7, 0x01, 0x00, 0x00, 0x50});
  auto close = indexesOf({0xF7, 0x00, 0xA5, 0x00});
  auto pulseOff = indexesOf({0xF7, 0x01, 0x00, 0x00, 0x00});
  ASSERT_EQ(1u, pulseOn.size());
  ASSERT_EQ(1u, close.size());
  ASSERT_EQ(1u, pulseOff.size());
  EXPECT_LT(indexesOf({0xF7, 0x01, 0x05}).back(), pulseOn[0]);  // the pulse follows the last sector
  EXPECT_LT(pulseOn[0], close[0]);
  EXPECT_LT(close[0], pulseOff[0]);
  EXPECT_EQ(0u, area().open);
  EXPECT_FALSE(markOpen());
  EXPECT_EQ(1u, count({0xF7, 0x00, 0x8F, 0x03, 0x00}));
  EXPECT_EQ(1u, count({0xF7, 0x00, 0x89}));  // the configure's session ended

  // Logging in proves that the drive stored the password the caller gave, not its encrypted form.
  EXPECT_EQ(0, login(kNew));
}

TEST_F(Passwords, ShortBlockIsPaddedAndFormatFlagZeroKeepsTheData) {
  reset(false);
  // The configure then leaves the area closed, so no close command or pulse is expected below.
  secure().configureLeavesOpen = false;
  const Bytes five = {'p', 'a', 's', 's', '5'};
  ASSERT_EQ(MVK_OK, Mvk_SetPassword(0, 1, five.data(), 5, 0));
  const auto& configure = only({0xF7, 0x00, 0xA2});
  // With a last argument of 0 this byte is zero; with 1 it holds the change-key guard.
  EXPECT_EQ(0, configure.cdb[6]);
  EXPECT_EQ(padded(five), decrypted(Bytes(configure.dataOut.begin() + 4, configure.dataOut.end())));
  EXPECT_EQ(padded(five), storedDigest());
  EXPECT_TRUE(drive().luns[0].sectors.empty());
  EXPECT_EQ(0u, count({0xF7, 0x00, 0xA5}));
  EXPECT_EQ(0u, count({0xF7, 0x01, 0x00}));
}

TEST_F(Passwords, SizeTravelsInClearOnlyTheBlockChangesWithTheKey) {
  Bytes first, second;
  // Two fresh drives get the same password. The payload is copied out because the next reset()
  // clears the log.
  for (Bytes* payload : {&first, &second}) {
    reset(false);
    ASSERT_EQ(MVK_OK, Mvk_SetPassword(0, 1, kNew.data(), 16, 0));
    *payload = only({0xF7, 0x00, 0xA2}).dataOut;
  }
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), Bytes(second.begin(), second.begin() + 4));
  // The password is the same, so the difference comes from each session having its own key.
  EXPECT_NE(Bytes(first.begin() + 4, first.end()), Bytes(second.begin() + 4, second.end()));
}

// Area argument 2 selects area 255, seen as 0xFF in the commands. The size sent is the 100 from
// the area's entry, not the hidden size of 64, and the 0x21 configuration is not read.
TEST_F(Passwords, SetPasswordOfTheHiddenArea) {
  reset(false);
  drive().hiddenSize = 64;
  drive().areas[255] = mvkemu::Area{100, 0, 0, 0};
  ASSERT_EQ(MVK_OK, Mvk_SetPassword(0, 2, kNew.data(), 16, 1));
  const auto& configure = only({0xF7, 0x00, 0xA2, 0xFF});
  EXPECT_EQ(100u, le32(configure.dataOut, 0));
  EXPECT_EQ(kNew, storedDigest(255));
  EXPECT_TRUE(drive().luns[0].sectors.empty());  // only the protected area is formatted
  EXPECT_EQ(0u, count({0xF7, 0x00, 0x21}));
  EXPECT_EQ(1u, count({0xF7, 0x00, 0xA5, 0xFF}));
  EXPECT_EQ(1u, count({0xF7, 0x01, 0x00, 0x00, 0x00}));  // pulse on unit 0

  // Without a hidden disk: change and set look for it first, remove and reset after the area parameters.
  drive().hiddenSize = 0;
  emu.clearLog();
  EXPECT_EQ(MVK_ERR_NO_HIDDEN_AREA, Mvk_ChangePassword(0, 2, kNew.data(), 16, kOld.data(), 16));
  EXPECT_EQ(0u, count({0xF7, 0x00, 0xA0, 0xFF}));
  EXPECT_EQ(MVK_ERR_NO_HIDDEN_AREA, Mvk_DisablePassword(0, 2, kNew.data(), 16));
  EXPECT_EQ(MVK_ERR_NO_HIDDEN_AREA, Mvk_ResetPassword(0, 2, kNew.data(), 16));
  // One read each from disable and reset; change had already given up before reading the area.
  EXPECT_EQ(2u, count({0xF7, 0x00, 0xA0, 0xFF}));
  EXPECT_FALSE(anySessionOrMark());
}

TEST_F(Passwords, BusyConfigurationIsAskedTenTimesMore) {
  reset(false);
  // Eleven busy answers use up the first read and all ten repeats, so the call gives up with ten
  // waits of 100 microseconds behind it.
  backend.answer({0xF7, 0x00, 0x21}, 11, 31);
  EXPECT_EQ(MVK_ERR_BUSY, Mvk_SetPassword(0, 1, kNew.data(), 16, 1));
  EXPECT_EQ(11u, count({0xF7, 0x00, 0x21}));
  EXPECT_EQ(10u, clock.count(100us));
  auto reads = indexesOf({0xF7, 0x00, 0x21});
  // A TEST UNIT READY, opcode 0x00, goes out before each repeated read.
  for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(0x00, emu.log()[reads[i] - 1].cdb[0]) << i;
  EXPECT_FALSE(anySessionOrMark());

  // Both ends of the range that still succeeds: after ten busy answers the eleventh read is
  // answered and the call goes on.
  for (unsigned busy : {1u, 10u}) {
    reset(false);
    backend.answer({0xF7, 0x00, 0x21}, busy, 31);
    EXPECT_EQ(MVK_OK, Mvk_SetPassword(0, 1, kNew.data(), 16, 0)) << busy;
    EXPECT_EQ(busy + 1, count({0xF7, 0x00, 0x21})) << busy;
  }
  reset(true);
  backend.answer({0xF7, 0x00, 0x21}, 11, 31);
  EXPECT_EQ(MVK_ERR_BUSY, Mvk_ResetPassword(0, 1, kNew.data(), 16));
  EXPECT_FALSE(anySessionOrMark());
}

TEST_F(Passwords, WriteProtectedAreaIsNotConfigured) {
  // Setting needs a drive without a password and resetting needs one with it, hence the inverted
  // flag.
  for (bool setting : {true, false}) {
    reset(!setting);
    drive().domainTable[1 + 2] = 0x01;
    area().temporaryWriteProtect = 1;
    EXPECT_EQ(84, setting ? Mvk_SetPassword(0, 1, kNew.data(), 16, 1) : Mvk_ResetPassword(0, 1, kNew.data(), 16));
    EXPECT_FALSE(anySessionOrMark());
    // Lifting the protection is enough for the same call to succeed, so the refusal left nothing
    // behind.
    area().temporaryWriteProtect = 0;
    EXPECT_EQ(0, setting ? Mvk_SetPassword(0, 1, kNew.data(), 16, 1) : Mvk_ResetPassword(0, 1, kNew.data(), 16));
  }
}

TEST_F(Passwords, ModesWithoutTheseFunctions) {
  reset(true, 8);
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_DisablePassword(0, 1, kOld.data(), 16));
  // Mode 8 does not accept a reset without a new password, though mode 21 does.
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ResetPassword(0, 1, nullptr, 0));
  EXPECT_FALSE(anySessionOrMark());
  reset(false, 8);
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_SetPassword(0, 1, kNew.data(), 16, 1));
  reset(true, 3);
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_ChangePassword(0, 1, kOld.data(), 16, kNew.data(), 16));
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_ResetPassword(0, 1, kNew.data(), 16));
  EXPECT_FALSE(anySessionOrMark());
}

TEST_F(Passwords, ChangePasswordSendsBothBlocksEncrypted) {
  const Bytes shortNew = {1, 2, 3};
  ASSERT_EQ(MVK_OK, Mvk_ChangePassword(0, 1, kOld.data(), 16, shortNew.data(), 3));
  const auto& change = only({0xF7, 0x00, 0xA6, 0x00, 0x00});
  // The old block comes first. ECB encrypts blocks independently, so encrypting the two apart
  // gives the same 32 bytes as encrypting them together.
  EXPECT_EQ(concat(encrypted(kOld), encrypted(padded(shortNew))), change.dataOut);
  EXPECT_EQ(padded(shortNew), storedDigest());
  EXPECT_EQ(1u, count({0xF7, 0x01, 0x00, 0x00, 0x50}));
  EXPECT_FALSE(markOpen());
  EXPECT_EQ(0, login(shortNew));

  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ChangePassword(0, 1, kOld.data(), 17, kNew.data(), 16));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ChangePassword(0, 1, kOld.data(), 16, nullptr, 16));
  reset(false);
  EXPECT_EQ(MVK_ERR_NO_PASSWORD, Mvk_ChangePassword(0, 1, kOld.data(), 16, kNew.data(), 16));
  EXPECT_FALSE(anySessionOrMark());
}

TEST_F(Passwords, ChangePasswordMapsTheDevicesError) {
  EXPECT_EQ(MVK_ERR_WRONG_PASSWORD, Mvk_ChangePassword(0, 1, kNew.data(), 16, kOld.data(), 16));  // wrong old password
  EXPECT_EQ(1u, area().failedAttempts);
  // At ten failed attempts even the correct old password is turned away, and the stored one stays.
  area().failedAttempts = 10;
  EXPECT_EQ(MVK_ERR_LOCKED_OUT, Mvk_ChangePassword(0, 1, kOld.data(), 16, kNew.data(), 16));
  EXPECT_EQ(padded(kOld), storedDigest());

  struct Case {
    uint16_t command, error;
    int status;
  };
  // The status depends on both the command and the error the drive reports. For 0xA6, errors 2, 4
  // and 1 have their own statuses and 7 falls back to 59. Error 4 reported for 0xA4 also gives 59,
  // because it belongs to another command.
  for (Case c : {Case{0xA6, 2, 56}, Case{0xA6, 4, 57}, Case{0xA6, 1, 53}, Case{0xA6, 7, 59}, Case{0xA4, 4, 59}}) {
    reset(true);
    emu.onGrouped(0x00, 0xA6, [c](mvkemu::Command& cmd) { cmd.refuseAs(c.command, c.error); });
    EXPECT_EQ(c.status, Mvk_ChangePassword(0, 1, kOld.data(), 16, kNew.data(), 16)) << c.command << " " << c.error;
    EXPECT_FALSE(markOpen());
    // A refused change ends without the pulse that follows a successful one.
    EXPECT_EQ(0u, count({0xF7, 0x01, 0x00}));
  }
}

TEST_F(Passwords, DisablePasswordMakesTheAreaPublic) {
  ASSERT_EQ(MVK_OK, Mvk_DisablePassword(0, 1, kOld.data(), 16));
  EXPECT_EQ(kOld, decrypted(only({0xF7, 0x00, 0xA7, 0x00}).dataOut));
  EXPECT_EQ(0u, area().securedSize);
  EXPECT_TRUE(storedDigest().empty());
  EXPECT_FALSE(markOpen());
  EXPECT_EQ(MVK_ERR_NO_PASSWORD, Mvk_DisablePassword(0, 1, kOld.data(), 16));
  // The area can take a new password at once, so the removal left it in a usable public state.
  EXPECT_EQ(MVK_OK, Mvk_SetPassword(0, 1, kNew.data(), 16, 0));

  reset(true);
  EXPECT_EQ(MVK_ERR_WRONG_PASSWORD, Mvk_DisablePassword(0, 1, kNew.data(), 16));
  EXPECT_EQ(padded(kOld), storedDigest());
  struct Case {
    uint16_t command, error;
    int status;
  };
  // Same scheme as for the change, with 60 as the fallback: error 9 is unmapped, and error 2
  // reported for 0xA4 is not about this command.
  for (Case c : {Case{0xA7, 2, 56}, Case{0xA7, 4, 57}, Case{0xA7, 1, 53}, Case{0xA7, 9, 60}, Case{0xA4, 2, 60}}) {
    reset(true);
    emu.onGrouped(0x00, 0xA7, [c](mvkemu::Command& cmd) { cmd.refuseAs(c.command, c.error); });
    EXPECT_EQ(c.status, Mvk_DisablePassword(0, 1, kOld.data(), 16)) << c.command << " " << c.error;
    EXPECT_FALSE(markOpen());
  }
}

TEST_F(Passwords, DisablePasswordThatLeavesThePasswordSet) {
  // The drive accepts the command but does nothing. The call must notice that the password is
  // still there and not rely on the good status.
  emu.onGrouped(0x00, 0xA7, [](mvkemu::Command&) {});
  EXPECT_EQ(MVK_ERR_REMOVE_PASSWORD, Mvk_DisablePassword(0, 1, kOld.data(), 16));
  EXPECT_FALSE(markOpen());
  reset(true);
  emu.failCommand(1, mvkemu::Failure::CheckCondition);  // the device check
  EXPECT_EQ(MVK_ERR_DEVICE, Mvk_DisablePassword(0, 1, kOld.data(), 16));
}

TEST_F(Passwords, ResetWithoutPasswordLeavesTheAreaPublicAndFormatted) {
  ASSERT_EQ(MVK_OK, Mvk_ResetPassword(0, 1, nullptr, 0));
  const auto& configure = only({0xF7, 0x00, 0xA2, 0x00});
  ASSERT_EQ(20u, configure.dataOut.size());
  // A size of zero makes the whole area public, and the password block sent with it is 16 zeros,
  // still encrypted.
  EXPECT_EQ(Bytes(4, 0), Bytes(configure.dataOut.begin(), configure.dataOut.begin() + 4));
  EXPECT_EQ(encrypted(Bytes(16, 0)), Bytes(configure.dataOut.begin() + 4, configure.dataOut.end()));
  EXPECT_EQ(Bytes(16, 0), secure().lastPasswordBlock);
  EXPECT_EQ(mvk::config().changeKeyGuard[0], configure.cdb[6]);  // change-key flag 1
  EXPECT_EQ(0u, area().securedSize);
  expectFormatted(8192);
  // A public area needs no closing after the format.
  EXPECT_EQ(0u, count({0xF7, 0x00, 0xA5}));
  EXPECT_FALSE(markOpen());

  reset(true);
  // Pointer and length must agree: null goes with 0, and a block goes with 1 to 16 bytes.
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ResetPassword(0, 1, kNew.data(), 0));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ResetPassword(0, 1, nullptr, 16));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ResetPassword(0, 1, kNew.data(), 17));
  EXPECT_TRUE(emu.log().empty());
}

TEST_F(Passwords, ResetWithANewPassword) {
  ASSERT_EQ(MVK_OK, Mvk_ResetPassword(0, 1, kNew.data(), 16));
  const auto& configure = only({0xF7, 0x00, 0xA2, 0x00});
  EXPECT_EQ(8192u, le32(configure.dataOut, 0));
  EXPECT_EQ(kNew, storedDigest());
  expectFormatted(8192);
  EXPECT_EQ(1u, count({0xF7, 0x00, 0xA5, 0x00}));
  EXPECT_EQ(0u, area().open);
  EXPECT_FALSE(markOpen());
  EXPECT_EQ(0, login(kNew));

  reset(false);
  // Reset replaces an existing password; an area without one has to go through Mvk_SetPassword.
  EXPECT_EQ(MVK_ERR_NO_PASSWORD, Mvk_ResetPassword(0, 1, kNew.data(), 16));
  reset(true);
  // A refused configure gives the same status from reset and set, and mark 0 is closed again in
  // both.
  secure().refuse[0xA2] = 1;
  EXPECT_EQ(MVK_ERR_CONFIGURE, Mvk_ResetPassword(0, 1, kNew.data(), 16));
  EXPECT_FALSE(markOpen());
  reset(false);
  secure().refuse[0xA2] = 1;
  EXPECT_EQ(MVK_ERR_CONFIGURE, Mvk_SetPassword(0, 1, kNew.data(), 16, 1));
  EXPECT_FALSE(markOpen());
}

TEST_F(Passwords, ModeEightResetLogsInFormatsThePrivatePartAndCloses) {
  reset(true, 8);
  // The second number, 3000, is the private part: it is the size sent with the configure and the
  // size of the volume formatted afterwards.
  area() = mvkemu::Area{8192, 3000, 0, 0};
  // Because the configure leaves the area closed, the call has to log in with the new password
  // before it can format.
  secure().configureLeavesOpen = false;
  ASSERT_EQ(MVK_OK, Mvk_ResetPassword(0, 1, kNew.data(), 16));
  EXPECT_EQ(3000u, le32(only({0xF7, 0x00, 0xA2, 0x00}).dataOut, 0));
  const auto& open = only({0xF7, 0x00, 0xA4, 0x00, 0x00});
  EXPECT_EQ(kNew, decrypted(open.dataOut));
  EXPECT_EQ(2u, count({0xF7, 0x00, 0x8F, 0x02, 0x00}));  // mark 0 opened again for the log-in
  expectFormatted(3000);
  auto close = indexesOf({0xF7, 0x00, 0xA5, 0x00});
  ASSERT_EQ(1u, close.size());
  // The area must stay open until the last sector has been written.
  EXPECT_LT(indexesOf({0xF7, 0x01, 0x05}).back(), close[0]);
  EXPECT_EQ(0u, area().open);
  EXPECT_FALSE(markOpen());

  // The whole unit private: the configuration's size is formatted.
  reset(true, 8);
  area() = mvkemu::Area{8192, 8192, 0, 0};
  ASSERT_EQ(MVK_OK, Mvk_ResetPassword(0, 1, kNew.data(), 16));
  EXPECT_EQ(0u, count({0xF7, 0x00, 0xA4}));  // the configure left it open
  expectFormatted(8192);
  EXPECT_EQ(1u, count({0xF7, 0x00, 0xA5, 0x00}));
}

TEST_F(Passwords, ModeEightResetWhoseLogInFails) {
  struct Case {
    uint16_t command, error;
    int status;
  };
  // Errors 2, 4 and 1 of the log-in command 0xA4 keep their own statuses. An unmapped error, an
  // error of another command, and a log-in that is accepted but leaves the area closed all give
  // 58.
  for (Case c : {Case{0xA4, 2, 56}, Case{0xA4, 4, 57}, Case{0xA4, 1, 53}, Case{0xA4, 3, 58}, Case{0xA6, 2, 58},
                 Case{0, 0, 58}}) {
    reset(true, 8);
    area() = mvkemu::Area{8192, 3000, 0, 0};
    secure().configureLeavesOpen = false;
    if (c.command)
      emu.onGrouped(0x00, 0xA4, [c](mvkemu::Command& cmd) { cmd.refuseAs(c.command, c.error); });
    else
      emu.onGrouped(0x00, 0xA4, [](mvkemu::Command&) {});  // accepted, still closed
    EXPECT_EQ(c.status, Mvk_ResetPassword(0, 1, kNew.data(), 16)) << c.command << " " << c.error;
    // Without a successful log-in nothing is written to the unit.
    EXPECT_TRUE(drive().luns[0].sectors.empty());
    EXPECT_FALSE(markOpen());
  }
}

// Mark 0 is left as each function found it, on success and on error exits.
TEST_F(Passwords, MarkZeroRestoredOnEveryExit) {
  struct Call {
    const char* name;
    bool password;    // the drive starts with one
    uint8_t refused;  // command the drive refuses for the error exit
    int errorStatus;
    std::function<int()> call;
  };
  // The drive refuses with error 1, which change and disable map to 53, while a refused configure
  // gives 52 for set and reset.
  const std::vector<Call> calls = {
      {"set", false, 0xA2, 52, [] { return Mvk_SetPassword(0, 1, kNew.data(), 16, 1); }},
      {"change", true, 0xA6, 53, [] { return Mvk_ChangePassword(0, 1, kOld.data(), 16, kNew.data(), 16); }},
      {"disable", true, 0xA7, 53, [] { return Mvk_DisablePassword(0, 1, kOld.data(), 16); }},
      {"reset", true, 0xA2, 52, [] { return Mvk_ResetPassword(0, 1, kNew.data(), 16); }},
  };
  for (const Call& c : calls) {
    for (bool failing : {false, true}) {
      // First half: the mark starts closed, so the call opens it and must send exactly one close.
      // The refusal is set after reset(), which would wipe it.
      reset(c.password);
      if (failing) secure().refuse[c.refused] = 1;
      EXPECT_EQ(failing ? c.errorStatus : 0, c.call()) << c.name;
      EXPECT_EQ(1u, count({0xF7, 0x00, 0x8F, 0x03, 0x00})) << c.name;
      EXPECT_FALSE(markOpen()) << c.name;

      reset(c.password);
      secure().marks[0].open = true;
      // Brings the drive's mark page in line with the flag just changed, so that the library finds
      // the mark open. It must then send no close and leave the mark open.
      mvkemu::syncMarkPage(drive());
      if (failing) secure().refuse[c.refused] = 1;
      EXPECT_EQ(failing ? c.errorStatus : 0, c.call()) << c.name;
      EXPECT_EQ(0u, count({0xF7, 0x00, 0x8F, 0x03})) << c.name;
      EXPECT_TRUE(markOpen()) << c.name;
    }
    reset(c.password);
    // The password command itself is not refused here, yet the failure to close the mark becomes
    // the result.
    secure().closeMarkError = 1;
    EXPECT_EQ(21, c.call()) << c.name;
  }
}

TEST_F(Passwords, UnreadableMarkStatusAtTheCloseIsReported) {
  reset(false);
  // A first run without faults finds where the mark is closed; the same call on an identical drive
  // then repeats the same commands.
  ASSERT_EQ(MVK_OK, Mvk_SetPassword(0, 1, kNew.data(), 16, 0));
  auto close = indexesOf({0xF7, 0x00, 0x8F, 0x03, 0x00});
  ASSERT_EQ(1u, close.size());
  ASSERT_EQ(0xC6, emu.log()[close[0] - 1].cdb[0]);  // the "RD" page read before it
  reset(false);
  // The log counts from 0 and failCommand from 1, so this number hits the entry before the close.
  // With the close at position 40, command 40 is position 39, the page read.
  emu.failCommand(close[0], mvkemu::Failure::CheckCondition);
  EXPECT_EQ(MVK_ERR_DEVICE, Mvk_SetPassword(0, 1, kNew.data(), 16, 0));
  EXPECT_TRUE(markOpen());  // the mark could not be closed, and the caller is told so
}

TEST_F(Passwords, UnitOutsideTheDomainTable) {
  reset(false);
  drive().domainTable[0] = 0;
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_SetPassword(0, 1, kNew.data(), 16, 1));
  EXPECT_FALSE(anySessionOrMark());
}

TEST_F(Passwords, BlocksAndKeysAreWiped) {
  // Must exist before the call, or the buffers wiped during it would go unrecorded.
  mvktest::WipeRecording recording;
  ASSERT_EQ(MVK_OK, Mvk_ChangePassword(0, 1, kOld.data(), 16, kNew.data(), 16));
  const auto& wiped = recording.wiped();
  // Searches inside each wiped buffer, so a secret also counts when it was part of a larger one.
  auto holds = [&](const Bytes& needle) {
    return std::any_of(wiped.begin(), wiped.end(), [&](const std::vector<uint8_t>& w) {
      return std::search(w.begin(), w.end(), needle.begin(), needle.end()) != w.end();
    });
  };
  // Three things must be wiped: the plain passwords side by side, the session key and the
  // encrypted payload.
  EXPECT_TRUE(holds(concat(kOld, kNew)));
  EXPECT_TRUE(holds(Bytes(secure().lastKey.begin(), secure().lastKey.end())));
  EXPECT_TRUE(holds(concat(encrypted(kOld), encrypted(kNew))));
}

// The session-encrypted wrappers, called on the device-function object.
class PasswordWrappers : public Passwords {
 protected:
  using Wrapper =
      std::function<uint32_t(CSCSIFunction&, const unsigned char* block, const unsigned char* key, int keyLength)>;
  struct Form {
    const char* name;
    uint8_t code;
    Wrapper call;
  };
  // Brings four wrappers with different parameters to one signature, so the tests below can run
  // them in a loop. Change and reassign take 32 bytes, that is two blocks; configure and public
  // take 16.
  static std::vector<Form> forms() {
    return {
        {"configure", 0xA2,
         [](CSCSIFunction& f, const unsigned char* b, const unsigned char* k, int n) {
           return f.U3_SS_Private_Area_Configure(0, b, 16, 8192, k, n, 1, 1);
         }},
        {"change", 0xA6,
         [](CSCSIFunction& f, const unsigned char* b, const unsigned char* k, int n) {
           return f.U3_SS_Private_Area_Change_Password(0, b, 32, k, n, 0);
         }},
        {"public", 0xA7,
         [](CSCSIFunction& f, const unsigned char* b, const unsigned char* k, int n) {
           return f.U3_SS_Make_SecureDisk_Public(0, b, 16, k, n);
         }},
        {"reassign", 0xA8,
         [](CSCSIFunction& f, const unsigned char* b, const unsigned char* k, int n) {
           return f.U3_SS_PRA__ReAssign_The2ndPassword(0, b, 32, 1, k, n);
         }},
    };
  }
  CSCSIFunction f{0};
  // Long enough for the two-block forms; the others use the first 16 bytes, which are kOld.
  Bytes blocks = concat(kOld, kNew);
};

TEST_F(PasswordWrappers, OwnSessionCarriesTheEncryptedBlocks) {
  for (const Form& form : forms()) {
    reset(true);
    // A null key of length 0 asks the wrapper to open a session of its own, which it must also end
    // as its last command.
    ASSERT_EQ(0u, form.call(f, blocks.data(), nullptr, 0)) << form.name;
    const auto& sent = only({0xF7, 0x00, form.code, 0x00});
    EXPECT_EQ(1u, count({0xF7, 0x00, 0x8B, 0x00, 0x03})) << form.name;  // access type 3 on the area
    bool two = form.code == 0xA6 || form.code == 0xA8;
    // The configure payload starts with the four size bytes in clear, which must be skipped before
    // decrypting.
    Bytes data = form.code == 0xA2 ? Bytes(sent.dataOut.begin() + 4, sent.dataOut.end()) : sent.dataOut;
    EXPECT_EQ(two ? blocks : kOld, decrypted(data)) << form.name;
    EXPECT_EQ(1u, count({0xF7, 0x00, 0x89})) << form.name;
    EXPECT_EQ(emu.log().back().cdb[2], 0x89) << form.name;
  }
  // The log still holds the last form's run, and byte 4 carries the 1 passed to the reassign
  // wrapper.
  EXPECT_EQ(1, only({0xF7, 0x00, 0xA8}).cdb[4]);
}

TEST_F(PasswordWrappers, RefusalsAndMissingArguments) {
  unsigned char key[16] = {};
  for (const Form& form : forms()) {
    reset(true);
    EXPECT_EQ(1u, form.call(f, nullptr, nullptr, 0)) << form.name;
    // A null key with a length of 16 is a contradiction and is refused before any command, like a
    // null block.
    EXPECT_EQ(1u, form.call(f, blocks.data(), nullptr, 16)) << form.name;
    EXPECT_TRUE(emu.log().empty());

    secure().refuse[form.code] = 1;
    // The refusal comes back as 228, and the session is ended all the same.
    EXPECT_EQ(228u, form.call(f, blocks.data(), nullptr, 0)) << form.name;
    EXPECT_EQ(emu.log().back().cdb[2], 0x89) << form.name;

    // A key of the caller's with no session behind it: the drive refuses, the wrapper ends the session.
    secure().refuse.clear();
    // Drops the first call's commands so that the counts below cover the second call alone.
    emu.clearLog();
    EXPECT_EQ(228u, form.call(f, blocks.data(), key, 16)) << form.name;
    EXPECT_EQ(0u, count({0xF7, 0x00, 0x80})) << form.name;
    EXPECT_EQ(1u, count({0xF7, 0x00, 0x89})) << form.name;
  }
}

TEST_F(PasswordWrappers, OwnSessionFailingThreeTimes) {
  for (const Form& form : forms()) {
    reset(true);
    // A fresh clock for each form, so that waits of earlier forms are not counted.
    mvktest::VirtualClock own;
    secure().refuse[0x81] = 1;
    uint32_t status = form.call(f, blocks.data(), nullptr, 0);
    EXPECT_GE(status, 128u) << form.name;
    EXPECT_LE(status, 139u) << form.name;
    // The wrapper makes three attempts and waits one second after each, the last included. The
    // password command is not sent, since there is no session to encrypt its block.
    EXPECT_EQ(3u, count({0xF7, 0x00, 0x81})) << form.name;
    EXPECT_EQ(3u, own.count(1s)) << form.name;
    EXPECT_EQ(0u, count({0xF7, 0x00, form.code})) << form.name;
  }
}
