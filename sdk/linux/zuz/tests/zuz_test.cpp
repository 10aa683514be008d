// The ZUZ_ interface over the Linux SDK and the emulated drive: records, tokens, codes and the claim.
#include "commonlibs_test/temp_folder.h"
#include "data/byte_order.h"
#include "sdk/common/include/mvk_api.h"
#include "sdk/linux/zuz/tests/zuz_drive.h"
#include "sdk/linux/zuz/zuz_api.h"
#include "testing/clock/VirtualClock.h"
#include "testing/emu/EmuSgBackend.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The interface takes passwords as digests, so the tests pass this text through digestOf rather
// than giving it to a call directly.
const std::string kPassword = "zuz-pass";
// Seven bytes is the greatest length a page password may have.
const std::array<uint8_t, 7> kCode{1, 2, 3, 4, 5, 6, 7};

// Member order matters: the backend is built on emu_, and claims_ takes its path from temp_. The
// constructor body runs once all of them exist, so claims_ is ready when it goes into the
// environment. The destructor body runs before any member is destroyed, so ZUZ_CloseAPI still
// finds the emulated drive; its result is ignored because a test may have closed the interface
// already.
class ZuzTest : public ::testing::Test {
 protected:
  ZuzTest() : backend_(emu_) { setenv("MVK_SDK_CLAIM_DIR", claims_.c_str(), 1); }
  ~ZuzTest() override {
    ZUZ_CloseAPI();
    unsetenv("MVK_SDK_CLAIM_DIR");
  }

  // Starts the interface and lists the drives.
  void start() {
    // A failed ASSERT here leaves only this helper, not the test that called it. Drives must be
    // added to emu_ before this runs, since an empty listing gives 19 and fails the second ASSERT.
    int version = 0;
    ASSERT_EQ(ZUZ_InitAPI(&version), 0);
    list_.dwTokenListInfosStructSize = ZUZ_TOKEN_LIST_INFOS_SIZE;
    ASSERT_EQ(ZUZ_ListTokens(&list_), 0);
  }
  mvkemu::Drive &drive(int i = 0) { return emu_.state().drives[size_t(i)]; }
  // The private area's password digest as the drive holds it.
  std::array<uint8_t, 16> storedDigest(int i) { return drive(i).secure.passwordDigests[0]; }
  // Returns the record whatever the call gave; a test that cares about success must pass status.
  // On failure the fields keep the zeros they started with, apart from the size.
  ZUZDeviceInfo info(uint8_t token, int *status = nullptr) {
    ZUZDeviceInfo i{};
    i.dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
    int rc = ZUZ_GetDeviceInfo(token, &i);
    if (status) *status = rc;
    return i;
  }

  mvkemu::Emulator emu_;
  mvkemu::EmuSgBackend backend_;
  mvktest::VirtualClock clock_;
  commonlibs_test::TempFolder temp_{"zuz-claims"};
  const std::string claims_ = temp_.path();
  ZUZTokenListInfos list_{};
};

// Walks the life cycle in order: closing before a start gives 77, a second start 76, a second
// close 77 again, and calls that need a started interface give 75 after the end.
TEST_F(ZuzTest, StartAndEndCodes) {
  zuztest::addHiddenDrive(emu_, "SN-ZUZ-1", zuztest::digestOf(kPassword));
  int version = 0;
  EXPECT_EQ(ZUZ_CloseAPI(), 77);
  EXPECT_EQ(ZUZ_InitAPI(&version), 0);
  EXPECT_EQ(version, 292);
  EXPECT_EQ(ZUZ_InitAPI(&version), 76);
  EXPECT_EQ(ZUZ_CloseAPI(), 0);
  EXPECT_EQ(ZUZ_CloseAPI(), 77);
  ZUZTokenListInfos list{};
  list.dwTokenListInfosStructSize = ZUZ_TOKEN_LIST_INFOS_SIZE;
  EXPECT_EQ(ZUZ_ListTokens(&list), 75);
  // The helper sets the size itself, so this checks that the refused call leaves the record's size
  // field as it was.
  EXPECT_EQ(info(0x10).dwDeviceInfoStructSize, ZUZ_DEVICE_INFO_SIZE);
  int status = 0;
  info(0x10, &status);
  EXPECT_EQ(status, 75);
}

TEST_F(ZuzTest, TokenListLayout) {
  zuztest::addHiddenDrive(emu_, "SN-ZUZ-1", zuztest::digestOf(kPassword), 0);
  zuztest::addHiddenDrive(emu_, "SN-ZUZ-2", std::nullopt, 1);
  int version = 0;
  ASSERT_EQ(ZUZ_InitAPI(&version), 0);

  ZUZTokenListInfos list{};
  // One byte short of the 230 the record needs: 4 for the size, 1 for the count and 15 entries of
  // 15 bytes. A wrong size and a null list give the same code.
  list.dwTokenListInfosStructSize = 229;
  EXPECT_EQ(ZUZ_ListTokens(&list), 20);
  EXPECT_EQ(ZUZ_ListTokens(nullptr), 20);

  // The non-zero fill makes the later checks for zero bytes meaningful: a zero there must have
  // been written by the listing, not left over from initialisation.
  std::memset(&list, 0xEE, sizeof list);
  list.dwTokenListInfosStructSize = ZUZ_TOKEN_LIST_INFOS_SIZE;
  ASSERT_EQ(ZUZ_ListTokens(&list), 0);
  uint8_t raw[230];
  std::memcpy(raw, &list, sizeof raw);
  EXPECT_EQ(loadLE32(raw), 230u);
  EXPECT_EQ(raw[4], 2);
  for (int i = 1; i <= 2; ++i) {
    // Entries start after the 5-byte head and take 15 bytes each (4 for the unit count, 8 unit
    // tokens, 3 named tokens), so drive 2 begins at byte 20. Its token base is 16 x 2 = 0x20.
    const uint8_t *e = raw + 5 + 15 * (i - 1);
    uint8_t base = uint8_t(16 * i);
    EXPECT_EQ(loadLE32(e), 2u) << i;
    EXPECT_EQ(e[4], base) << i;      // the secure unit, LUN 0
    EXPECT_EQ(e[5], base + 1) << i;  // the CD-ROM unit, LUN 1
    for (int k = 6; k < 12; ++k) EXPECT_EQ(e[k], 0) << i;
    EXPECT_EQ(e[12], 0) << i;         // mode 21 has no public unit
    EXPECT_EQ(e[13], base + 1) << i;  // CD-ROM
    EXPECT_EQ(e[14], base) << i;      // secure
  }
  // Two drives use bytes 5 to 34; from byte 35 on, the thirteen unused entries must be zeroed.
  for (size_t k = 5 + 30; k < sizeof raw; ++k) EXPECT_EQ(raw[k], 0) << k;

  // Tokens the listing did not hand out.
  for (uint8_t token : {0x00, 0x0F, 0x12, 0x18, 0x30, 0xFF}) {
    // 0x00 and 0x0F have position 0, which no drive gets; 0x12 and 0x18 name units 2 and 8 of a
    // drive that has only 0 and 1; 0x30 and 0xFF name positions 3 and 15 when two drives are
    // listed.
    int status = 0;
    info(token, &status);
    EXPECT_EQ(status, 19) << int(token);
    EXPECT_EQ(ZUZ_MacOpenDevice(token), 19) << int(token);
  }
  int status = 0;
  EXPECT_STREQ(info(0x20, &status).a_bySerialNumber, "SN-ZUZ-2");
  EXPECT_EQ(status, 0);
}

// A drive keeps its tokens while it stays listed: when another drive goes, its tokens do not pass
// to the one that is left.
TEST_F(ZuzTest, ADriveKeepsItsTokensWhileAnotherGoes) {
  zuztest::addHiddenDrive(emu_, "SN-ZUZ-1", std::nullopt, 0);
  zuztest::addHiddenDrive(emu_, "SN-ZUZ-2", std::nullopt, 1);
  start();
  ASSERT_EQ(list_.byCount, 2);
  // Both nodes are saved and cleared, because a drive shows up as two units, sg0 and sg1; putting
  // the copies back later plugs the same drive in again.
  mvkemu::NodeMap first = emu_.state().nodes[0], firstCd = emu_.state().nodes[1];
  emu_.state().nodes[0] = mvkemu::NodeMap{};
  emu_.state().nodes[1] = mvkemu::NodeMap{};
  ASSERT_EQ(ZUZ_ListTokens(&list_), 0);
  ASSERT_EQ(list_.byCount, 1);
  // The remaining drive moves up to the first entry but keeps position 2 in its token. Entry index
  // and token position are therefore separate things, and callers must read the token from the
  // entry.
  EXPECT_EQ(list_.entries[0].bySecureToken, 0x20);
  int status = 0;
  EXPECT_STREQ(info(0x20, &status).a_bySerialNumber, "SN-ZUZ-2");
  info(0x10, &status);
  EXPECT_EQ(status, 19);

  // Back again: the same tokens.
  emu_.state().nodes[0] = first;
  emu_.state().nodes[1] = firstCd;
  ASSERT_EQ(ZUZ_ListTokens(&list_), 0);
  ASSERT_EQ(list_.byCount, 2);
  EXPECT_STREQ(info(0x10, &status).a_bySerialNumber, "SN-ZUZ-1");
  EXPECT_STREQ(info(0x20, &status).a_bySerialNumber, "SN-ZUZ-2");
}

// A listing that finds nothing is reported as 19, not as success with a count of zero.
TEST_F(ZuzTest, NoDriveListed) {
  int version = 0;
  ASSERT_EQ(ZUZ_InitAPI(&version), 0);
  ZUZTokenListInfos list{};
  list.dwTokenListInfosStructSize = ZUZ_TOKEN_LIST_INFOS_SIZE;
  EXPECT_EQ(ZUZ_ListTokens(&list), 19);
}

TEST_F(ZuzTest, DeviceInformationRecord) {
  int d = zuztest::addHiddenDrive(emu_, "SN-ZUZ-1", zuztest::digestOf(kPassword));
  // Set before the listing so that the attempt field at byte 273 has a value other than zero to
  // show.
  drive(d).areas[0].failedAttempts = 2;
  start();

  ZUZDeviceInfo record{};
  std::memset(&record, 0x5A, sizeof record);
  // One byte less than the required 299. The 0x5A fill and the copy taken before the call show
  // that a refused size leaves the whole record untouched.
  record.dwDeviceInfoStructSize = 298;
  ZUZDeviceInfo before = record;
  EXPECT_EQ(ZUZ_GetDeviceInfo(0x10, &record), 20);
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);

  record.dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
  ASSERT_EQ(ZUZ_GetDeviceInfo(0x10, &record), 0);
  // The checks go by byte offset instead of field name, so a changed field order or padding in the
  // record fails here even if the code still compiles.
  uint8_t raw[299];
  std::memcpy(raw, &record, sizeof raw);
  EXPECT_EQ(loadLE32(raw), 299u);
  EXPECT_STREQ(reinterpret_cast<const char *>(raw + 4), "1B1C");
  EXPECT_STREQ(reinterpret_cast<const char *>(raw + 9), "0E10");
  EXPECT_STREQ(reinterpret_cast<const char *>(raw + 14), "SN-ZUZ-1");
  // The product name and firmware version are compared with what the SDK's own call gives for the
  // same drive, so the test doesn't fix their texts.
  MvkDeviceInfo sdk{};
  sdk.dwDeviceInfoStructSize = MVK_DEVICE_INFO_SIZE;
  ASSERT_EQ(Mvk_GetDeviceInfo(0, &sdk), 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(raw + 168), reinterpret_cast<const char *>(sdk.a_byProductName));
  EXPECT_STREQ(reinterpret_cast<const char *>(raw + 224), reinterpret_cast<const char *>(sdk.a_byFirmwareVersion));
  // One CD-ROM block of 2048 bytes counts as four sectors of 512, so 100 blocks would be reported
  // as 400.
  EXPECT_EQ(loadLE32(raw + 237), drive(d).luns[1].blockCount * 4);  // CD-ROM sectors of 512 bytes
  EXPECT_EQ(loadLE32(raw + 245), zuztest::kHiddenPages);            // normal hidden area
  EXPECT_EQ(loadLE32(raw + 249), zuztest::kHiddenPages);            // protected hidden pages
  EXPECT_EQ(loadLE32(raw + 253), 21u);                              // mode
  EXPECT_EQ(loadLE32(raw + 261), 1u);                               // a password is set
  EXPECT_EQ(loadLE32(raw + 265), 0u);                               // not logged in
  EXPECT_EQ(loadLE32(raw + 269), 10u);                              // maximum attempts
  EXPECT_EQ(loadLE32(raw + 273), 2u);                               // attempts
  EXPECT_EQ(loadLE32(raw + 277), 0u);                               // CD-ROM area not locked
}

TEST_F(ZuzTest, LoginCodesAndSettleWait) {
  zuztest::addHiddenDrive(emu_, "SN-ZUZ-1", zuztest::digestOf(kPassword), 0);
  zuztest::addHiddenDrive(emu_, "SN-ZUZ-2", std::nullopt, 1);
  start();
  auto right = zuztest::digestOf(kPassword);
  auto wrong = zuztest::digestOf("other");

  // A wrong digest costs one attempt and must not trigger the 3000 ms wait; only the successful
  // login below adds one. The virtual clock counts these waits.
  EXPECT_EQ(ZUZ_Login(0x10, 1, wrong.data(), 16, 0), 56);
  EXPECT_EQ(drive(0).areas[0].failedAttempts, 1u);
  EXPECT_EQ(clock_.count(3000ms), 0u);
  EXPECT_EQ(ZUZ_Login(0x10, 1, right.data(), 16, 0), 0);
  EXPECT_EQ(clock_.count(3000ms), 1u);
  EXPECT_EQ(drive(0).areas[0].open, 1u);
  // Logging in again while the area is open gives 54, even with the right digest; logging out
  // twice gives 55 in the same way.
  EXPECT_EQ(ZUZ_Login(0x10, 1, right.data(), 16, 0), 54);
  EXPECT_EQ(ZUZ_Logout(0x10, 1, 1), 0);
  EXPECT_EQ(ZUZ_Logout(0x10, 1, 1), 55);
  // The second drive has no password, which is reported as 53 and not as a wrong password.
  EXPECT_EQ(ZUZ_Login(0x20, 1, right.data(), 16, 0), 53);

  // With the count at the drive's maximum, even the right digest is refused with 57.
  drive(0).areas[0].failedAttempts = drive(0).privateMaxAttempts;
  EXPECT_EQ(ZUZ_Login(0x10, 1, right.data(), 16, 0), 57);
}

// Password changes and the reconfiguration of the private area reach the drive through the SDK.
TEST_F(ZuzTest, PasswordsOfThePrivateArea) {
  int d = zuztest::addHiddenDrive(emu_, "SN-ZUZ-1", zuztest::digestOf(kPassword), 0);
  int fresh = zuztest::addHiddenDrive(emu_, "SN-ZUZ-2", std::nullopt, 1);
  start();
  auto right = zuztest::digestOf(kPassword);
  auto wrong = zuztest::digestOf("other");
  auto next = zuztest::digestOf("next");
  auto factory = zuztest::digestOf("factory");

  // The old digest has to match before anything changes: a wrong one gives 56 and the drive keeps
  // the stored digest.
  EXPECT_EQ(ZUZ_ChangePassword(0x10, 1, wrong.data(), 16, next.data(), 16), 56);
  EXPECT_EQ(storedDigest(d), right);
  EXPECT_EQ(ZUZ_ChangePassword(0x10, 1, right.data(), 16, next.data(), 16), 0);
  EXPECT_EQ(storedDigest(d), next);

  // A reset asks for no old password. It replaces the digest and takes the attempt count from 3
  // back to 0, and the login that follows shows that the new digest is in force.
  drive(d).areas[0].failedAttempts = 3;
  EXPECT_EQ(ZUZ_ResetPassword(0x10, 1, factory.data(), 16, "Encrypted"), 0);
  EXPECT_EQ(storedDigest(d), factory);
  EXPECT_EQ(drive(d).areas[0].failedAttempts, 0u);
  EXPECT_EQ(ZUZ_Login(0x10, 1, factory.data(), 16, 0), 0);
  EXPECT_EQ(ZUZ_Logout(0x10, 1, 1), 0);

  // The same logout gives 53 before a password exists and 55 once one is set, so the code tells a
  // missing password from an area that is merely closed.
  EXPECT_EQ(ZUZ_Logout(0x20, 1, 1), 53);
  EXPECT_EQ(ZUZ_SetPassword(0x20, 1, factory.data(), 16, 1, "Encrypted", 1), 0);
  EXPECT_EQ(storedDigest(fresh), factory);
  EXPECT_EQ(ZUZ_Logout(0x20, 1, 1), 55);
}

// The Linux SDK reports a function the drive's mode does not have as not supported (34).
TEST_F(ZuzTest, AnAreaTheModeDoesNotOfferIs276) {
  int d = zuztest::addHiddenDrive(emu_, "SN-ZUZ-1", zuztest::digestOf(kPassword));
  drive(d).info.mode = 7;  // a secure and a public unit, no CD-ROM unit
  // The pages are built when the drive is added, so they must be rebuilt after the mode changes
  // and before start() reads the drive.
  mvkemu::buildInfoPages(drive(d));
  start();
  uint8_t flag = 0;
  int attempts = 0;
  uint32_t maximum = 0;
  // Area 3 is refused with 276 here, while area 1 of the same token still answers, so the refusal
  // concerns the area and not the drive.
  EXPECT_EQ(ZUZ_GetStatus(0x10, 3, &flag, &attempts, &maximum), 276);
  EXPECT_EQ(ZUZ_GetStatus(0x10, 1, &flag, &attempts, &maximum), 0);
}

TEST_F(ZuzTest, ProtectedPagesAreDrivePagesPlusOne) {
  int d = zuztest::addHiddenDrive(emu_, "SN-ZUZ-1", std::nullopt);
  std::vector<uint8_t> data(512);
  // Multiplying by 7 gives 1, 8, 15 and so on, running through all 256 byte values before
  // repeating, so a shifted or partly filled buffer doesn't compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  mvkemu::HiddenPage &page = drive(d).hiddenPages[3];
  page.data = data;
  page.readPassword.assign(kCode.begin(), kCode.end());
  start();

  std::vector<uint8_t> buffer(512);
  // Page 2 of the interface is page 3 on the drive, where the data was placed.
  EXPECT_EQ(ZUZ_ReadProtectHidden(0x10, 2, 1, buffer.data(), kCode.data(), 7), 0);
  EXPECT_EQ(buffer, data);
  std::array<uint8_t, 7> other{7, 6, 5, 4, 3, 2, 1};
  int wrong = ZUZ_ReadProtectHidden(0x10, 2, 1, buffer.data(), other.data(), 7);
  // Either code is accepted for a wrong page password on a read.
  EXPECT_TRUE(wrong == 30 || wrong == 56) << wrong;
  // Page 0 maps to drive page 1, which has no password, hence 53 although a code was given.
  EXPECT_EQ(ZUZ_ReadProtectHidden(0x10, 0, 1, buffer.data(), kCode.data(), 7), 53);
}

TEST_F(ZuzTest, PageAttemptCountersOfDrivePagePlusOne) {
  int d = zuztest::addHiddenDrive(emu_, "SN-ZUZ-1", std::nullopt);
  drive(d).hiddenMaxAttempts = 4;
  mvkemu::HiddenPage &page = drive(d).hiddenPages[3];
  page.readPassword.assign(kCode.begin(), kCode.end());
  page.readAttempts = 2;
  page.writeAttempts = 1;
  start();

  // The start values differ from the expected results, so an output the call failed to write is
  // noticed.
  uint8_t read = 0xFF, write = 0xFF, readMax = 0, writeMax = 0;
  ASSERT_EQ(ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(0x10, 2, &read, &write, &readMax, &writeMax), 0);
  EXPECT_EQ(read, 2);
  EXPECT_EQ(write, 1);
  EXPECT_EQ(readMax, 4);
  EXPECT_EQ(writeMax, 4);
  // Drive page 1 has no failed attempts, which shows that the counts belong to a page and not to
  // the whole drive.
  ASSERT_EQ(ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(0x10, 0, &read, &write, &readMax, &writeMax), 0);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(write, 0);

  // Asking costs no attempt; a good password clears the count.
  EXPECT_EQ(drive(d).hiddenPages[3].readAttempts, 2);
  std::vector<uint8_t> buffer(512);
  ASSERT_EQ(ZUZ_ReadProtectHidden(0x10, 2, 1, buffer.data(), kCode.data(), 7), 0);
  ASSERT_EQ(ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(0x10, 2, &read, &write, &readMax, &writeMax), 0);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(0x10, 2, nullptr, &write, &readMax, &writeMax), 20);
  // Interface page 15 would be drive page 16, but the drive's 16 pages end at 15, so the last page
  // that can be asked for is 14.
  EXPECT_EQ(ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(0x10, zuztest::kHiddenPages - 1, &read, &write, &readMax,
                                                             &writeMax),
            25);
  EXPECT_EQ(ZUZ_Get_Current_Number_of_Attempts_ProtectHidden(0x20, 2, &read, &write, &readMax, &writeMax), 19);
}

TEST_F(ZuzTest, RemovingPagePasswordsMapsAWrongOneTo30) {
  int d = zuztest::addHiddenDrive(emu_, "SN-ZUZ-1", std::nullopt);
  start();
  // Drive page 0 can't be reached through the interface, so 16 pages leave 15: interface pages 0
  // to 14, drive pages 1 to 15.
  const uint32_t pages = zuztest::kHiddenPages - 1;
  ASSERT_EQ(ZUZ_SetPWS_ProtectHidden(0x10, 0, pages, kCode.data(), 7, 3), 0);
  EXPECT_EQ(drive(d).hiddenPages[1].writePassword, std::vector<uint8_t>(kCode.begin(), kCode.end()));
  std::array<uint8_t, 7> other{7, 6, 5, 4, 3, 2, 1};
  // Here a wrong page password must give exactly 30, unlike the read test above, which also lets
  // 56 pass.
  EXPECT_EQ(ZUZ_DisablePWS_ProtectHidden(0x10, 0, pages, other.data(), 7, 1), 30);
  EXPECT_EQ(ZUZ_DisablePWS_ProtectHidden(0x10, 0, pages, kCode.data(), 7, 1), 0);
  EXPECT_TRUE(drive(d).hiddenPages[1].readPassword.empty());
  EXPECT_EQ(ZUZ_DisablePWS_ProtectHidden(0x10, 0, pages, kCode.data(), 7, 1), 53);
  // Mode 3 sets both passwords in ZUZ_SetPWS_ProtectHidden but is refused here as a bad argument.
  // Clearing, by contrast, needs no password.
  EXPECT_EQ(ZUZ_DisablePWS_ProtectHidden(0x10, 0, pages, kCode.data(), 7, 3), 20);
  EXPECT_EQ(ZUZ_ClearPWS_ProtectHidden(0x10, 0, pages), 0);
  EXPECT_TRUE(drive(d).hiddenPages[1].writePassword.empty());
}

TEST_F(ZuzTest, CdAreaWritesWithTheSessionKey) {
  int d = zuztest::addHiddenDrive(emu_, "SN-ZUZ-1", std::nullopt);
  start();
  std::array<uint8_t, 64> n{}, e{}, pd{};
  ASSERT_EQ(Mvk_Make_CDKey(n.data(), e.data(), pd.data()), 0);
  EXPECT_EQ(ZUZ_LockCDROM(0x10, 1024, n.data(), e.data(), pd.data()), 20);
  ASSERT_EQ(ZUZ_LockCDROM(0x10, 512, n.data(), e.data(), pd.data()), 0);
  uint32_t locked = info(0x10).bIsCDLocked;
  EXPECT_EQ(locked, 1u);

  uint8_t key[16] = {};
  // The key buffer must be 16 bytes. The open that succeeds takes it as an output, and the block
  // write then has to use the same key.
  EXPECT_EQ(ZUZ_OpenLockedCDROMContinuousAccess(0x10, 512, n.data(), e.data(), pd.data(), key, 8), 20);
  ASSERT_EQ(ZUZ_OpenLockedCDROMContinuousAccess(0x10, 512, n.data(), e.data(), pd.data(), key, 16), 0);
  std::vector<uint8_t> blocks(3 * 2048);
  // 2048 isn't a multiple of 251, so the three blocks begin with 0, 40 and 80 and a swapped block
  // would show.
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = uint8_t(i % 251);
  ASSERT_EQ(ZUZ_WriteBlockCDROM(0x10, 5, 3, blocks.data(), key, 16), 0);
  // A refused mode doesn't end the access; the close with mode 1 still succeeds afterwards.
  EXPECT_EQ(ZUZ_CloseLockedCDROMContinuousAccess(0x10, 2), 20);
  EXPECT_EQ(ZUZ_CloseLockedCDROMContinuousAccess(0x10, 1), 0);

  const mvkemu::Lun &cd = drive(d).luns[1];
  for (uint32_t b = 0; b < 3; ++b) {
    // Blocks 5 to 7 must hold the plain input, although the write was given a key to encrypt the
    // data with.
    auto it = cd.sectors.find(5 + b);
    ASSERT_NE(it, cd.sectors.end()) << b;
    EXPECT_TRUE(std::equal(it->second.begin(), it->second.end(), blocks.begin() + b * 2048)) << b;
  }
}

TEST_F(ZuzTest, WriteProtectionNeedsNoVolumeEject) {
  zuztest::addHiddenDrive(emu_, "SN-ZUZ-1", zuztest::digestOf(kPassword));
  start();
  // Starts at 9, which is neither answer, so an unwritten flag can't pass for 0 or 1.
  uint8_t flag = 9;
  EXPECT_EQ(ZUZ_SetWriteProtect(0x10, 1), 0);
  EXPECT_EQ(ZUZ_GetWriteProtect(0x10, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(ZUZ_SetWriteProtect(0x10, 0), 0);
  EXPECT_EQ(ZUZ_GetWriteProtect(0x10, &flag), 0);
  EXPECT_EQ(flag, 0);

  uint8_t open = 9;
  int attempts = -1;
  uint32_t maximum = 0;
  EXPECT_EQ(ZUZ_GetStatus(0x10, 1, &open, &attempts, &maximum), 0);
  EXPECT_EQ(open, 0);
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(maximum, 10u);
}

// Another process holds the drive's claim: 259 here until it gives it back, while the SDK's own
// commands still reach the drive.
TEST_F(ZuzTest, ClaimIsHeldByOneProcess) {
  zuztest::addHiddenDrive(emu_, "SN-ZUZ-1", zuztest::digestOf(kPassword));
  start();
  // One pipe carries the child's answer, the other the parent's permission to exit, so the order
  // of claims doesn't depend on timing.
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The fork copied the started interface and its token list, so the child can claim 0x10
    // without listing again.
    char c = ZUZ_MacOpenDevice(0x10) == 0 ? 'y' : 'n';
    (void)!write(toParent[1], &c, 1);
    (void)!read(toChild[0], &c, 1);
    // Ends the child without running the fixture's destructor or the rest of the test run. The
    // child makes no close call; its claim goes when the process ends.
    _exit(0);
  }
  char answer = 0;
  // Blocks until the child has tried its claim; without this the parent might get there first.
  ASSERT_EQ(read(toParent[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  EXPECT_EQ(ZUZ_MacOpenDevice(0x10), 259);
  EXPECT_STREQ(info(0x10).a_bySerialNumber, "SN-ZUZ-1");
  char go = 'g';
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  int status = 0;
  // The child must be gone before the next claim, or it could still be holding the drive.
  waitpid(child, &status, 0);
  EXPECT_EQ(ZUZ_MacOpenDevice(0x10), 0);
  EXPECT_EQ(ZUZ_MacOpenDevice(0x11), 0);  // another unit of the drive this process holds
  EXPECT_EQ(ZUZ_MacCloseDevice(0x10), 0);
  EXPECT_EQ(ZUZ_MacCloseDevice(0x11), 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

}  // namespace
