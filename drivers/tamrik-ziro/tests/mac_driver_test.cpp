// The driver's code built against the Mac build's ZUZ_ interface, over the Mac stand-in and the
// emulated drive: the driver scenarios of loading, locking the CD area, logging in and out and the
// protected pages.
#include "driver_session.h"
#include "sdk/linux/zuz/tests/zuz_drive.h"
#include "sdk/mac/FindDeviceController.h"
#include "support.h"
#include "testing/emu/MacFrontEnds.h"
#include "ziro_config.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using zirotest::Session;

const std::string kPassword = "ziro-pass";

class MacDriverTest : public ::testing::Test {
 protected:
  // The shared controller and the registry are process-wide and outlive the fixture, so they are
  // emptied here: first the controller, then the front ends built over emu_, then the registry.
  // Otherwise the next test would start with the drives this one published.
  void TearDown() override {
    zuzmac::FindDeviceController::releaseSharedInstance();
    front_.reset();
    macos::Registry::instance().clear();
  }
  // A drive with the password of these tests, published behind the stand-in.
  int add(const std::string& serial) {
    int d = zuztest::addHiddenDrive(emu_, serial, zuztest::digestOf(kPassword), int(emu_.state().drives.size()));
    emu_.state().drives[size_t(d)].luns[0].page("RD")[75] = 8;
    mvkemu::MacProfile p;
    // Shifts the location by the drive's index, so two drives published in one test, with indexes
    // 0 and 1, do not share a location ID.
    p.locationID += d;
    front_->publish(d, p);
    return d;
  }
  mvkemu::Drive& drive(int d) { return emu_.state().drives[size_t(d)]; }
  // Index 1 + 8 + 2 = 11 is byte 2 of the second 8-byte entry after one leading byte. The other
  // tests read byte 2 of the first entry at index 3, so the two units keep separate flags.
  bool cdLocked(int d) { return drive(d).domainTable[1 + 8 + 2] & 0x08; }

  mvkemu::Emulator emu_;
  // The initialiser takes emu_, so emu_ has to stay declared above this member.
  std::unique_ptr<mvkemu::MacFrontEnds> front_ = std::make_unique<mvkemu::MacFrontEnds>(emu_);
  LogCapture log_{3};
};

// S1 is published first and only S2 is asked for, so a Load that took the first drive it met would
// fail here.
TEST_F(MacDriverTest, LoadMatchesThePublicSerialAndLocksTheCdArea) {
  add("S1");
  int d = add("S2");
  Session session(L"S2");
  ASSERT_NE(session.load(), nullptr);
  EXPECT_STREQ(session.record()->info.a_bySerialNumber, "S2");
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Matched S2"));
  EXPECT_TRUE(cdLocked(d));
  EXPECT_EQ(drive(d).cdLock.key.size(), 128u);
  // The lock key on the drive is 128 bytes long and has to begin with the configured modulus.
  EXPECT_TRUE(
      std::equal(ziro::config().cdModulus.begin(), ziro::config().cdModulus.end(), drive(d).cdLock.key.begin()));
  uint32_t locked = session.record()->info.bIsCDLocked;
  EXPECT_EQ(locked, 1u);
  EXPECT_EQ(session.finalize(), DE_OK);
  ASSERT_NE(session.load(), nullptr);  // locked already: loads again
  EXPECT_EQ(session.finalize(), DE_OK);
}

TEST_F(MacDriverTest, LoginAndLogoutReachTheDrive) {
  int d = add("S1");
  Session session(L"S1");
  DeviceVTable* t = session.load();
  ASSERT_NE(t, nullptr);
  auto right = zuztest::digestOf(kPassword);
  auto wrong = zuztest::digestOf("nope");
  EXPECT_EQ(t->ProtectedAreaLogin(session.get(), wrong.data(), 16), DE_INVALID_PASSWORD);
  // The refused log-in counts on the drive, and the driver reports that count before the right
  // password is tried.
  EXPECT_EQ(t->ProtectedAreaInvalidAttemptsCurrent(session.get()), 1u);
  ASSERT_EQ(t->ProtectedAreaLogin(session.get(), right.data(), 16), DE_OK);
  EXPECT_EQ(drive(d).areas[0].open, 1u);
  EXPECT_EQ(t->ProtectedAreaLogin(session.get(), right.data(), 16), DE_OK);  // already logged in
  EXPECT_EQ(t->ProtectedAreaLogout(session.get()), DE_OK);
  EXPECT_EQ(drive(d).areas[0].open, 0u);
  EXPECT_FALSE(drive(d).secure.marks[0].open);
  EXPECT_EQ(session.finalize(), DE_OK);
}

TEST_F(MacDriverTest, InitializeKeysThePagesAndResetsThePasswordToTheFactoryOne) {
  int d = add("S1");
  Session session(L"S1");
  ASSERT_NE(session.load(), nullptr);
  ASSERT_EQ(session.table()->DeviceInitialize(session.get(), 30000), DE_OK);
  // The loop starts at 1, so page 0 is left out of the check. The test for an empty password comes
  // first because two empty passwords would also compare equal.
  for (uint16_t p = 1; p < zuztest::kHiddenPages; ++p) {
    EXPECT_FALSE(drive(d).hiddenPages[p].readPassword.empty()) << p;
    EXPECT_EQ(drive(d).hiddenPages[p].readPassword, drive(d).hiddenPages[p].writePassword) << p;
  }
  const auto& factory = ziro::config().factoryDigest;
  // The drive was added with the digest of kPassword, so finding the factory digest shows that the
  // initialisation replaced it.
  EXPECT_TRUE(std::equal(factory.begin(), factory.end(), drive(d).secure.passwordDigests[0].begin()));
  EXPECT_EQ(drive(d).domainTable[1 + 2] & 2, 0);  // the unit runs again
  // Bytes 510 and 511 of a master boot record hold the signature 0x55, 0xAA; the first of them is
  // enough to show that sector 0 was written.
  auto mbr = mvkemu::readPiece(drive(d).luns[0], 0);
  EXPECT_EQ(mbr[510], 0x55);  // formatted
  EXPECT_EQ(session.finalize(), DE_OK);
}

TEST_F(MacDriverTest, ChangingThePasswordChangesItOnTheDriveAndReKeysThePages) {
  int d = add("S1");
  Session session(L"S1");
  DeviceVTable* t = session.load();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->DeviceInitialize(session.get(), 30000), DE_OK);  // pages keyed with the factory code
  // DeviceInitialize has put the factory password on the drive, so that digest, not the one of
  // kPassword, is the old hash to give.
  auto factoryHash = ziro::config().factoryDigest;
  auto newHash = zuztest::digestOf("new-pass");
  // A copy, not a reference: the page is re-keyed in place and the old code is needed for the
  // comparison afterwards.
  std::vector<uint8_t> before = drive(d).hiddenPages[2].readPassword;
  ASSERT_EQ(t->ProtectedAreaChangePassword(session.get(), factoryHash.data(), 16, newHash.data(), 16), DE_OK);
  EXPECT_TRUE(std::equal(newHash.begin(), newHash.end(), drive(d).secure.passwordDigests[0].begin()));
  EXPECT_NE(drive(d).hiddenPages[2].readPassword, before);
  EXPECT_EQ(drive(d).hiddenPages[2].readPassword, drive(d).hiddenPages[2].writePassword);
  auto wrong = zuztest::digestOf("nope");
  EXPECT_EQ(t->ProtectedAreaChangePassword(session.get(), wrong.data(), 16, newHash.data(), 16), DE_INVALID_PASSWORD);
  EXPECT_EQ(session.finalize(), DE_OK);
}

TEST_F(MacDriverTest, WriteProtectionAndBothHiddenAreasRoundTrip) {
  int d = add("S1");
  Session session(L"S1");
  DeviceVTable* t = session.load();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ProtectedAreaSetWriteProtection(session.get(), 1), DE_OK);
  EXPECT_EQ(t->ProtectedAreaWriteProtected(session.get()), 1);
  EXPECT_EQ(drive(d).domainTable[1 + 2] & 1, 1);
  EXPECT_EQ(t->ProtectedAreaSetWriteProtection(session.get(), 0), DE_OK);
  EXPECT_EQ(t->ProtectedAreaWriteProtected(session.get()), 0);

  auto hash = zuztest::digestOf(kPassword);
  ASSERT_EQ(t->ProtectedAreaLogin(session.get(), hash.data(), 16), DE_OK);
  ASSERT_EQ(t->HiddenAreaCount(session.get()), 2u);
  HiddenArea* cookies = t->HiddenAreaGet(session.get(), 0);
  HiddenArea* streams = t->HiddenAreaGet(session.get(), 1);
  std::vector<uint8_t> page(512, 0xC3), back(512, 0);
  // Block 4 of the first hidden area is page 5 on the drive, one further on. The page is filled
  // directly on the emulated drive, so the read below is checked without relying on the driver's
  // own write.
  drive(d).hiddenPages[5].data = page;
  ASSERT_EQ(cookies->Read(cookies, back.data(), 4, 1), DE_OK);  // keys the pages without passwords
  EXPECT_EQ(back, page);
  EXPECT_FALSE(drive(d).hiddenPages[5].readPassword.empty());
  // Write passwords as a prepared drive holds them: the code the pages are read with.
  for (auto& [n, p] : drive(d).hiddenPages) p.writePassword = p.readPassword;
  std::vector<uint8_t> other(512, 0x3C);
  ASSERT_EQ(cookies->Write(cookies, other.data(), 4, 1), DE_OK);
  EXPECT_EQ(drive(d).hiddenPages[5].data, other);
  std::vector<uint8_t> sector(512, 0x5A);
  ASSERT_EQ(streams->Write(streams, sector.data(), 2, 1), DE_OK);
  std::fill(back.begin(), back.end(), 0);
  ASSERT_EQ(streams->Read(streams, back.data(), 2, 1), DE_OK);
  EXPECT_EQ(back, sector);
  EXPECT_EQ(t->ProtectedAreaLogout(session.get()), DE_OK);
  EXPECT_EQ(session.finalize(), DE_OK);
}

}  // namespace
