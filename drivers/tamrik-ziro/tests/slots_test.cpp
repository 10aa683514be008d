// Slots of the device, the public (CD) area and the protected area.
#include "driver_fixture.h"

#include <openssl/evp.h>

namespace {

using zirotest::DriverTest;
using zirotest::Session;

const std::string kPassword = "ziro-pass";

class SlotsTest : public DriverTest {
 protected:
  // The CD size is changed before the table is cleared and the info pages are rebuilt, and all of
  // it comes before Load, so the driver meets the new size from the start. mark_ is taken last,
  // which keeps the calls of Load out of sinceMark().
  void SetUp() override {
    d_ = zuztest::addHiddenDrive(emu_, "S1", zuztest::digestOf(kPassword));
    // One CD block is 2048 bytes, four sectors of 512, so 2048 blocks make 8192 sectors.
    drive(d_).luns[1].blockCount = 2048;  // 8192 sectors of 512 bytes
    drive(d_).domainTable.clear();
    mvkemu::buildInfoPages(drive(d_));
    ASSERT_NE(session_.load(), nullptr);
    t_ = session_.table();
    mark_ = zuzrec::calls().size();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when a fatal assertion in SetUp has skipped the test body, so
    // there may be no table to finalise with.
    if (session_.table()) session_.finalize();
  }
  DeviceSession *s() { return session_.get(); }
  std::vector<std::string> sinceMark() const { return names(mark_); }

  int d_ = 0;
  Session session_{L"S1"};
  DeviceVTable *t_ = nullptr;
  // Position in the recorder's list, not a count of this test's calls; callsOf() in the tests
  // below also sees what Load did.
  size_t mark_ = 0;
};

std::string md5Hex(const std::vector<uint8_t> &bytes) {
  uint8_t d[16];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  return zirotest::hex(d, 16);
}

TEST_F(SlotsTest, DeviceSlots) {
  EXPECT_TRUE(t_->DeviceHasCapability(s(), DC_WRITE_PROTECTION));
  EXPECT_TRUE(t_->DeviceHasCapability(s(), DC_PUBLIC_AREA));
  EXPECT_FALSE(t_->DeviceHasCapability(s(), DC_DISABLE));
  EXPECT_STREQ(t_->DeviceProductName(s()), L"Quelm Tamrik 4411 ZIRO");
  // The empty slot goes with the missing DC_DISABLE capability above, so a caller has to ask for
  // the capability before calling through the slot.
  EXPECT_EQ(t_->ProtectedAreaDisable, nullptr);
  EXPECT_EQ(t_->ProtectedAreaResettable(s()), DE_OK);
  EXPECT_EQ(t_->ProtectedAreaAfterLogin(s(), nullptr, 0), DE_OK);
  EXPECT_EQ(t_->ProtectedAreaReset(s()), DE_OK);
  EXPECT_EQ(t_->DeviceVirtualStatus(s()), 0);
  EXPECT_EQ(t_->DevicePresent(s()), DE_OK);
  EXPECT_EQ(t_->PublicAreaBlockCount(s()), 2048u);
  EXPECT_EQ(t_->PublicAreaBlockSize(s()), 2048u);
  EXPECT_EQ(t_->ProtectedAreaInvalidAttemptsMax(s()), 10u);
  EXPECT_EQ(t_->ProtectedAreaInvalidAttemptsCurrent(s()), 0u);
  std::wstring hardware(t_->DeviceHardwareName(s()));
  std::string product = session_.record()->info.a_byProductName;
  // The product name is widened character by character, which gives the right text as long as the
  // name is plain ASCII.
  EXPECT_EQ(hardware, std::wstring(product.begin(), product.end()));
  // DevicePresent asks the drive through GetStatus, so one scripted failure there is enough to
  // make the device count as gone.
  script("GetStatus", {19});
  EXPECT_EQ(t_->DevicePresent(s()), DE_NOT_FOUND);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to list devices: 19"));
}

TEST_F(SlotsTest, WriteProtection) {
  EXPECT_EQ(t_->ProtectedAreaSetWriteProtection(s(), 1), DE_OK);
  EXPECT_EQ(t_->ProtectedAreaWriteProtected(s()), 1);
  EXPECT_EQ(t_->ProtectedAreaSetWriteProtection(s(), 0), DE_OK);
  EXPECT_EQ(t_->ProtectedAreaWriteProtected(s()), 0);
  script("SetWriteProtect", {83});
  EXPECT_EQ(t_->ProtectedAreaSetWriteProtection(s(), 1), DE_ERROR);
  // The slot returns the flag itself and has no room for an error, so a failed query reads as 0,
  // the same as an unprotected drive.
  script("GetWriteProtect", {23});
  EXPECT_EQ(t_->ProtectedAreaWriteProtected(s()), 0);
}

TEST_F(SlotsTest, PublicAreaWritesInRunsOf32) {
  // A key of 128 bytes is refused, and so is a null key with a length of 192. Only null together
  // with length 0 selects the driver's own key, and the refused forms do not reach the SDK.
  uint8_t shortKey[128] = {};
  EXPECT_EQ(t_->PublicAreaOpen(s(), shortKey, sizeof shortKey), DE_INVALID_ARGUMENT);
  EXPECT_EQ(t_->PublicAreaOpen(s(), nullptr, 192), DE_INVALID_ARGUMENT);
  EXPECT_TRUE(callsOf("OpenLockedCDROMContinuousAccess").empty());
  // No key: the driver's own triple, with which Load locked the area.
  ASSERT_EQ(t_->PublicAreaOpen(s(), nullptr, 0), DE_OK);
  EXPECT_EQ(callsOf("OpenLockedCDROMContinuousAccess")[0].bytes, zirotest::hex(ziro::config().cdModulus));

  std::vector<uint8_t> data(70 * 2048);
  // Every block differs from every other, so a run that starts at the wrong block shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 2048 * 37 + i % 2048 * 7 + (i >> 9));
  size_t mark = zuzrec::calls().size();
  ASSERT_EQ(t_->PublicAreaWrite(s(), 100, data.data(), 70), DE_OK);
  auto writes = callsOf("WriteBlockCDROM");
  ASSERT_EQ(writes.size(), 3u);
  // 70 blocks split into 32, 32 and 6, starting at 100, 100 + 32 = 132 and 132 + 32 = 164. The
  // last argument is the length of the session key, 16 bytes.
  EXPECT_EQ(writes[0].args, (std::vector<int64_t>{0x10, 100, 32, 16}));
  EXPECT_EQ(writes[1].args, (std::vector<int64_t>{0x10, 132, 32, 16}));
  EXPECT_EQ(writes[2].args, (std::vector<int64_t>{0x10, 164, 6, 16}));
  EXPECT_EQ(t_->PublicAreaWrite(s(), 100, data.data(), 0), DE_OK);
  // Still three calls since the mark: a write of zero blocks succeeds without reaching the SDK.
  EXPECT_EQ(names(mark).size(), 3u);
  EXPECT_EQ(t_->PublicAreaClose(s()), DE_OK);

  // The sectors of the CD unit are keyed by 2048-byte block here, so block b of the data is looked
  // up at 100 + b. This checks the contents, which the recorder does not keep.
  const mvkemu::Lun &cd = drive(d_).luns[1];
  for (uint32_t b = 0; b < 70; ++b) {
    auto it = cd.sectors.find(100 + b);
    ASSERT_NE(it, cd.sectors.end()) << b;
    EXPECT_TRUE(std::equal(it->second.begin(), it->second.end(), data.begin() + b * 2048)) << b;
  }

  // The area has been closed by now; the scripted status answers in place of the drive, so this
  // exercises only how the driver turns a failed write into DE_ERROR.
  script("WriteBlockCDROM", {43});
  EXPECT_EQ(t_->PublicAreaWrite(s(), 0, data.data(), 1), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to write to public area: 43"));
  script("OpenLockedCDROMContinuousAccess", {41});
  EXPECT_EQ(t_->PublicAreaOpen(s(), nullptr, 0), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to unlock the public area: 41"));
  script("CloseLockedCDROMContinuousAccess", {21});
  EXPECT_EQ(t_->PublicAreaClose(s()), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to close locked device"));
}

TEST_F(SlotsTest, PasswordHashOfTheUtf16Form) {
  uint8_t hash[16];
  // The length goes in as the size of the buffer and comes out as the size needed: 15 is one too
  // few, and the call sets it to 16.
  uint32_t length = 15;
  EXPECT_EQ(t_->ProtectedAreaPasswordHash(s(), L"pw", hash, &length), DE_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 16u);
  struct Case {
    const wchar_t *password;
    std::vector<uint8_t> utf16;
  };
  // The third case lies above U+FFFF and needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600 gives
  // 0xD83D and 0xDE00, stored low byte first as 3D D8 00 DE. Copying wide characters one to one
  // would fail here.
  const Case cases[] = {
      {L"", {}},
      {L"pw", {'p', 0, 'w', 0}},
      {L"a\U0001F600", {'a', 0, 0x3D, 0xD8, 0x00, 0xDE}},
  };
  for (const Case &c : cases) {
    length = 16;
    ASSERT_EQ(t_->ProtectedAreaPasswordHash(s(), c.password, hash, &length), DE_OK);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(zirotest::hex(hash, 16), md5Hex(c.utf16));
  }
  length = 16;
  t_->ProtectedAreaPasswordHash(s(), L"", hash, &length);
  // The MD5 of no input at all. Literal values here and for "pw" keep the test from depending on
  // md5Hex alone.
  EXPECT_EQ(zirotest::hex(hash, 16), "d41d8cd98f00b204e9800998ecf8427e");
  t_->ProtectedAreaPasswordHash(s(), L"pw", hash, &length);
  EXPECT_EQ(zirotest::hex(hash, 16).substr(0, 8), "d29e9e16");
  // Hashing is plain computation: no SDK call is made, so the drive is not involved.
  EXPECT_TRUE(sinceMark().empty());
}

TEST_F(SlotsTest, LoginCodes) {
  auto right = zuztest::digestOf(kPassword);
  auto wrong = zuztest::digestOf("nope");
  uint8_t longHash[32] = {};
  EXPECT_EQ(t_->ProtectedAreaLogin(s(), longHash, 32), DE_INVALID_ARGUMENT);
  EXPECT_TRUE(sinceMark().empty());

  EXPECT_EQ(t_->ProtectedAreaLogin(s(), wrong.data(), 16), DE_INVALID_PASSWORD);
  // The driver reads the device information again after a log-in, even a refused one, and the
  // attempt count asked for next is already 1.
  EXPECT_EQ(sinceMark(), (std::vector<std::string>{"Login", "GetDeviceInfo"}));
  EXPECT_EQ(t_->ProtectedAreaInvalidAttemptsCurrent(s()), 1u);
  // The first refusal came from the emulated drive; 57 is a second status that has to be reported
  // as a wrong password, while 58 is a general error even with the right digest.
  script("Login", {57});
  EXPECT_EQ(t_->ProtectedAreaLogin(s(), wrong.data(), 16), DE_INVALID_PASSWORD);
  script("Login", {58});
  EXPECT_EQ(t_->ProtectedAreaLogin(s(), right.data(), 16), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to unlock device: 58"));
  // Three log-ins have reached the SDK so far, the 32-byte hash not being one of them, and each
  // was followed by one query: 3 + 3 = 6.
  EXPECT_EQ(callsOf("GetDeviceInfo").size(), callsOf("Login").size() + 3);  // three in Load

  ASSERT_EQ(t_->ProtectedAreaLogin(s(), right.data(), 16), DE_OK);
  EXPECT_EQ(callsOf("Login").back().args, (std::vector<int64_t>{0x10, 1, 16, 0}));
  EXPECT_EQ(drive(d_).areas[0].open, 1u);
  // The page codes follow the log-in hash.
  auto seeded = factoryCode("S1", &right);
  EXPECT_EQ(zirotest::hex(session_.record()->readCode, 7), zirotest::hex(seeded));
  EXPECT_EQ(zirotest::hex(session_.record()->writeCode, 7), zirotest::hex(seeded));
  EXPECT_EQ(t_->ProtectedAreaLogin(s(), right.data(), 16), DE_OK);  // already logged in (54)
  EXPECT_EQ(callsOf("Login").back().status, 54);

  EXPECT_EQ(t_->ProtectedAreaLogout(s()), DE_OK);
  EXPECT_EQ(drive(d_).areas[0].open, 0u);
  EXPECT_EQ(t_->ProtectedAreaLogout(s()), DE_OK);  // not logged in (55)
}

TEST_F(SlotsTest, LogoutSetsTheFactoryPasswordOnADriveWithoutOne) {
  // Only the first Logout is scripted. The queue is empty at the second, which therefore reaches
  // the emulated drive, where the area is not open, and that still counts as success.
  script("Logout", {53});
  script("SetPassword", {0});
  EXPECT_EQ(t_->ProtectedAreaLogout(s()), DE_OK);
  EXPECT_EQ(sinceMark(), (std::vector<std::string>{"Logout", "SetPassword", "Logout"}));
  auto set = callsOf("SetPassword")[0];
  EXPECT_EQ(set.args, (std::vector<int64_t>{0x10, 1, 16, 1, 1}));
  EXPECT_EQ(set.bytes, zirotest::hex(ziro::config().factoryDigest));
  EXPECT_EQ(set.text, "Encrypted");

  script("Logout", {53});
  // When setting the factory password fails, the log carries that status, 52, and not the 53 which
  // led to the attempt.
  script("SetPassword", {52});
  EXPECT_EQ(t_->ProtectedAreaLogout(s()), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to lock device: 52"));
  script("Logout", {51});
  EXPECT_EQ(t_->ProtectedAreaLogout(s()), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to lock device: 51"));

  // A drive that still has no password after the factory one was set is not asked again and again.
  size_t mark = zuzrec::calls().size();
  script("Logout", {53, 53});
  script("SetPassword", {0});
  EXPECT_EQ(t_->ProtectedAreaLogout(s()), DE_ERROR);
  EXPECT_EQ(names(mark), (std::vector<std::string>{"Logout", "SetPassword", "Logout"}));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to lock device: 53"));
}

TEST_F(SlotsTest, ChangePasswordChecksAndReKeys) {
  auto oldHash = zuztest::digestOf(kPassword);
  auto newHash = zuztest::digestOf("new-pass");
  uint8_t eight[8] = {};
  EXPECT_EQ(t_->ProtectedAreaChangePassword(s(), oldHash.data(), 16, eight, 8), DE_INVALID_ARGUMENT);
  // The asserted condition lets a new hash of length 0 through; 8 is neither 0 nor 16 and is
  // refused before any SDK call.
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_DEBUG, "Assertion '!newHashLength || newHashLength == MD5_SIZE' failed"));
  EXPECT_EQ(t_->ProtectedAreaChangePassword(s(), oldHash.data(), 8, newHash.data(), 16), DE_INVALID_ARGUMENT);
  EXPECT_TRUE(sinceMark().empty());

  script("ChangePassword", {56});
  EXPECT_EQ(t_->ProtectedAreaChangePassword(s(), oldHash.data(), 16, newHash.data(), 16), DE_INVALID_PASSWORD);
  script("ChangePassword", {59});
  EXPECT_EQ(t_->ProtectedAreaChangePassword(s(), oldHash.data(), 16, newHash.data(), 16), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to change password: 59"));

  // Pages keyed with the factory code (as a new drive is left), session locked, one user password
  // to another: the code of the old hash is refused, the factory code is not.
  ASSERT_EQ(ZUZ_SetPWS_ProtectHidden(0x10, 0, zuztest::kHiddenPages - 1, session_.record()->readCode, 7, 3), 0);
  size_t mark = zuzrec::calls().size();
  // The scripted 0 reports a change the drive did not make; what follows is only about how the
  // driver re-keys the pages.
  script("ChangePassword", {0});
  EXPECT_EQ(t_->ProtectedAreaChangePassword(s(), oldHash.data(), 16, newHash.data(), 16), DE_OK);
  std::vector<std::string> expected = {"ChangePassword",           "GetDeviceInfo",        "DisablePWS_ProtectHidden",
                                       "DisablePWS_ProtectHidden", "SetPWS_ProtectHidden", "DisablePWS_ProtectHidden",
                                       "DisablePWS_ProtectHidden", "SetPWS_ProtectHidden"};
  EXPECT_EQ(names(mark), expected);
  const auto &calls = zuzrec::calls();
  auto factory = factoryCode("S1");
  auto a = factoryCode("S1", &oldHash);
  auto next = factoryCode("S1", &newHash);
  for (int which = 0; which < 2; ++which) {
    // Two calls come first, ChangePassword and GetDeviceInfo, then three for each mode. Mode 1
    // therefore starts at mark + 2 and mode 2 at mark + 5, which accounts for the eight names
    // expected above.
    size_t at = mark + 2 + 3 * which;
    int64_t mode = which + 1;
    EXPECT_EQ(calls[at].bytes, zirotest::hex(a));
    // Status 30 is the refusal of the code made from the old hash; the factory code tried next is
    // accepted with 0, and only then is the new code set.
    EXPECT_EQ(calls[at].status, 30);
    EXPECT_EQ(calls[at].args.back(), mode);
    EXPECT_EQ(calls[at + 1].bytes, zirotest::hex(factory));
    EXPECT_EQ(calls[at + 1].status, 0);
    EXPECT_EQ(calls[at + 2].bytes, zirotest::hex(next));
    EXPECT_EQ(calls[at + 2].status, 0);
    EXPECT_EQ(calls[at + 2].args, (std::vector<int64_t>{0x10, 0, zuztest::kHiddenPages - 1, 7, mode}));
  }
  EXPECT_EQ(drive(d_).hiddenPages[2].readPassword, std::vector<uint8_t>(next.begin(), next.end()));
  EXPECT_EQ(drive(d_).hiddenPages[2].writePassword, std::vector<uint8_t>(next.begin(), next.end()));
}

TEST_F(SlotsTest, InitializedTellsAUserPasswordFromTheFactoryOne) {
  // The check works by attempting a password change that sets the factory digest. Success gives
  // DE_NOT_FOUND, a refusal with 56 means a user password is in place and gives DE_OK, and another
  // status such as 59 is an error.
  script("ChangePassword", {0});
  EXPECT_EQ(t_->ProtectedAreaInitialized(s()), DE_NOT_FOUND);
  auto change = callsOf("ChangePassword").back();
  EXPECT_EQ(change.bytes, zirotest::hex(ziro::config().factoryDigest));
  // Although it goes through ChangePassword, the check must leave the page codes alone.
  EXPECT_TRUE(callsOf("DisablePWS_ProtectHidden").empty());
  script("ChangePassword", {56});
  EXPECT_EQ(t_->ProtectedAreaInitialized(s()), DE_OK);
  script("ChangePassword", {59});
  EXPECT_EQ(t_->ProtectedAreaInitialized(s()), DE_ERROR);
}

TEST_F(SlotsTest, BeforeResetRetriesAWriteProtectedArea) {
  // The queue answers the first ResetPassword with 84 and the second with 0, so the driver has to
  // lift the write protection in between and try exactly once more.
  script("ResetPassword", {84, 0});
  EXPECT_EQ(t_->ProtectedAreaBeforeReset(s()), DE_OK);
  EXPECT_EQ(sinceMark(), (std::vector<std::string>{"Logout", "ResetPassword", "SetWriteProtect", "ResetPassword",
                                                   "OpenContinuousAccess"}));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Volume is write protected; retrying..."));
  EXPECT_EQ(callsOf("SetWriteProtect")[0].args, (std::vector<int64_t>{0x10, 0}));
  EXPECT_EQ(callsOf("ResetPassword")[1].bytes, zirotest::hex(ziro::config().factoryDigest));
  EXPECT_EQ(callsOf("ResetPassword")[1].text, "Encrypted");

  // Status 282 from the reset is accepted as success, unlike 52 below.
  script("ResetPassword", {282});
  EXPECT_EQ(t_->ProtectedAreaBeforeReset(s()), DE_OK);
  script("ResetPassword", {52});
  EXPECT_EQ(t_->ProtectedAreaBeforeReset(s()), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to reconfigure the private area: 52"));
  // The reset itself succeeds here, so the error can only come from reopening the hidden area, the
  // last step of the sequence.
  script("ResetPassword", {0});
  script("OpenContinuousAccess", {21});
  EXPECT_EQ(t_->ProtectedAreaBeforeReset(s()), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to reopen the hidden area"));
  EXPECT_EQ(t_->ProtectedAreaAfterReset(s()), DE_OK);
  script("GetDeviceInfo", {21});
  EXPECT_EQ(t_->ProtectedAreaAfterReset(s()), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to get device information: 21"));
}

}  // namespace
