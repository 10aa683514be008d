// The real program, linked against the SDK, run through the SG shim against emulated drives whose
// state file persists between runs.
#include "commonlibs_test/build_paths.h"
#include "process.h"
#include "scratch.h"
#include "testing/emu/SecureDrive.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <unistd.h>

using unlocker_test::RunResult;

namespace {

const std::string kPassword = "demo-pass";
const std::string kSerial = "SN-EMU-0001";
const std::string kPrompt = "Please enter your password: ";
// Compared byte for byte with the program's output, so this text must change together with the one
// in unlocker.cpp; the last newline is the one puts adds there.
const std::string kFewAttempts =
    "You only have 3 attempts left to unlock your device. Please gio to a Mac or Windows computer and use "
    "password recovery.\n";

// MD5 of the UTF-16LE form of an ASCII text, by OpenSSL.
std::array<uint8_t, 16> digestOf(const std::string& ascii) {
  // A zero byte after each character is UTF-16LE only for ASCII: "ab" becomes 61 00 62 00. A
  // password or serial outside ASCII would need a real conversion here.
  std::string utf16;
  for (char c : ascii) {
    utf16 += c;
    utf16 += '\0';
  }
  std::array<uint8_t, 16> d{};
  unsigned int n = 0;
  EVP_Digest(utf16.data(), utf16.size(), d.data(), &n, EVP_md5(), nullptr);
  return d;
}

// The default node numbers suit a state with one drive. A second drive in the same emulator needs
// numbers of its own, as TwoDrives gives it.
mvkemu::SecureDriveSpec driveSpec(int secureNode = 0, int cdromNode = 1) {
  mvkemu::SecureDriveSpec spec;
  spec.serial = kSerial;
  spec.info.vid = 0x3A2F;  // the tool's first built-in pair
  spec.info.pid = 0x1001;
  spec.secureNode = secureNode;
  spec.cdromNode = cdromNode;
  // Password first, then serial, the order in which do_unlock joins them. Here that is 9 + 11 = 20
  // characters, so 40 bytes go into the digest.
  spec.passwordDigest = digestOf(kPassword + kSerial);
  return spec;
}

// The state file is the link between a test and the program: the test saves drives into it, the
// program works on them through the shim in its own process, and the test loads the file again to
// see what changed.
class UnlockerOnEmulatedDrive : public unlocker_test::ScratchFileTest {
 protected:
  UnlockerOnEmulatedDrive() : ScratchFileTest("unlocker-drive", "drive.json") {}

  // A failed ASSERT leaves only this helper; the test records the failure and runs on.
  void save(mvkemu::Emulator& emu) { ASSERT_TRUE(emu.save(file_)); }
  void createOneDrive(const mvkemu::SecureDriveSpec& spec = driveSpec()) {
    mvkemu::Emulator emu;
    mvkemu::addSecureDrive(emu, spec);
    save(emu);
  }
  // The protected area (area number 0, the secure unit's LUN) as the state file holds it.
  mvkemu::Area area() {
    // Loaded afresh on every call, so the result shows what the last run left in the file and not
    // what the test first saved.
    mvkemu::Emulator emu;
    EXPECT_TRUE(emu.load(file_));
    return emu.driveAt(0).areas[0];
  }

  unlocker_test::Env env() const { return {{"LD_PRELOAD", UNLOCKER_SG_SHIM}, {"MVK_EMU_STATE", file_}}; }
  RunResult run(const std::string& command, const std::string& input = "") {
    return unlocker_test::runPiped(UNLOCKER_REAL, {command}, env(), input);
  }
};

TEST_F(UnlockerOnEmulatedDrive, UnlockStatusAndLockAcrossRuns) {
  createOneDrive();

  // Every step is a new process that finds the drive as the step before left it, so the order of
  // the runs matters. Exit status 1 is the normal answer for a locked drive.
  RunResult r = run("status");
  EXPECT_EQ(r.output, "The device is locked.\n");
  EXPECT_EQ(r.exitStatus, 1);

  r = run("unlock", kPassword + "\n");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(area().open);

  r = run("status");
  EXPECT_EQ(r.output, "The device is unlocked.\n");
  EXPECT_EQ(r.exitStatus, 0);

  // The password is wrong on purpose: on an open area the SDK reports that it is already logged
  // in, and do_unlock turns that into success.
  r = run("unlock", "anything\n");
  EXPECT_EQ(r.output, "The device is already unlocked.\n");
  EXPECT_EQ(r.exitStatus, 0);

  r = run("lock");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitStatus, 0);

  r = run("status");
  EXPECT_EQ(r.output, "The device is locked.\n");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_FALSE(area().open);
}

TEST_F(UnlockerOnEmulatedDrive, WrongPasswordCountsAnAttempt) {
  createOneDrive();
  uint32_t before = area().failedAttempts;

  RunResult r = run("unlock", "not-the-password\n");
  EXPECT_EQ(r.output, "Invalid password!\n");
  // do_unlock hands the SDK's own status on as the exit status, while most other failures end in
  // 1.
  EXPECT_EQ(r.exitStatus, 56);
  EXPECT_EQ(area().failedAttempts, before + 1);
  EXPECT_FALSE(area().open);
}

TEST_F(UnlockerOnEmulatedDrive, ThreeAttemptsLeftRefusesWithoutReadingThePassword) {
  mvkemu::SecureDriveSpec spec = driveSpec();
  // Seven used attempts leave exactly three on a drive that allows ten, the highest remainder
  // do_unlock still refuses.
  spec.attempts = 7;
  createOneDrive(spec);

  RunResult r = run("unlock", kPassword + "\n");
  EXPECT_EQ(r.output, kFewAttempts);
  EXPECT_EQ(r.exitStatus, 1);
  // The whole line is still in the pipe, which shows that the refusal came before password_get.
  // The password was the right one, so a login would have opened the area.
  EXPECT_EQ(r.unreadInput, kPassword + "\n");
  EXPECT_EQ(area().failedAttempts, 7u);
  EXPECT_FALSE(area().open);
}

TEST_F(UnlockerOnEmulatedDrive, TypedPasswordUnlocksLikeAPipedOne) {
  createOneDrive();
  RunResult r = unlocker_test::runOnTerminal(UNLOCKER_REAL, {"unlock"}, env(), kPrompt, kPassword);
  // Only the prompt and the line end appear, so the typed password was not echoed. The terminal
  // turns the newline into "\r\n".
  EXPECT_EQ(r.output, kPrompt + "\r\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(area().open);
}

TEST_F(UnlockerOnEmulatedDrive, NoDrive) {
  mvkemu::Emulator emu;
  save(emu);
  RunResult r = run("status");
  EXPECT_EQ(r.output, "Failed to list devices: 19.\n");
  EXPECT_EQ(r.exitStatus, 1);
}

TEST_F(UnlockerOnEmulatedDrive, UnsupportedDriveIsNotListed) {
  mvkemu::SecureDriveSpec spec = driveSpec();
  // The vendor ID still matches a built-in pair; the product ID alone must keep the drive off the
  // list.
  spec.info.pid = 0x7777;
  createOneDrive(spec);
  RunResult r = run("status");
  EXPECT_EQ(r.output, "Failed to list devices: 19.\n");
  EXPECT_EQ(r.exitStatus, 1);
}

TEST_F(UnlockerOnEmulatedDrive, TwoDrives) {
  mvkemu::Emulator emu;
  mvkemu::addSecureDrive(emu, driveSpec(0, 1));
  // Nodes 2 and 3 keep clear of the first drive's 0 and 1. The IDs set below are the last built-in
  // pair, so both drives pass the filter and are counted.
  mvkemu::SecureDriveSpec second = driveSpec(2, 3);
  second.serial = "SN-EMU-0002";
  second.info.vid = 0x3B5C;
  second.info.pid = 0x2002;
  mvkemu::addSecureDrive(emu, second);
  save(emu);
  // The drive count is checked before the command is looked at, so all three commands must give
  // the same answer.
  for (const char* command : {"unlock", "lock", "status"}) {
    RunResult r = run(command, kPassword + "\n");
    EXPECT_EQ(r.output, "At least and at most one device must be inserted.\n") << command;
    EXPECT_EQ(r.exitStatus, 1) << command;
  }
}

TEST_F(UnlockerOnEmulatedDrive, ListSupportedNeedsNoDrive) {
  // No state file is saved in this test: the command returns before the SDK is started.
  RunResult r = unlocker_test::runPiped(UNLOCKER_REAL, {"list-supported"}, env(), "");
  EXPECT_EQ(r.output,
            "Supported vendor/product ID combinations:\n\t3A2F:1001\n\t3A2F:1002\n\t3B5C:2001\n\t3B5C:2002\n");
  EXPECT_EQ(r.exitStatus, 0);
}

}  // namespace
