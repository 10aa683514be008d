// Life cycle, device list, device information and status codes of the Mac ZUZ_ interface.
#include "sdk/common/mvk_config.h"
#include "sdk/mac/tests/api_fixture.h"

#include "commonlibs_test/fresh_process.h"

#include <cstring>
#include <functional>
#include <openssl/evp.h>
#include <openssl/sha.h>

using namespace zuzmactest;

namespace {

// Checks the status codes and results of the life-cycle, listing, information and mode-table calls
// against the emulated drive. Cases that need a listed or opened drive get it from listed() or
// open(), then edit the drive's pages or make a chosen command fail and look at what the call
// returns. Edits to the mode or the U3P flag are followed by reread(token) before the device
// record is fetched. That record is compared as raw bytes at fixed offsets, and u32At copies its
// value because offsets such as 233 are not aligned for a direct 32-bit read.
uint32_t u32At(const uint8_t* raw, size_t at) {
  uint32_t v;
  std::memcpy(&v, raw + at, 4);
  return v;
}
// Reads up to the first zero byte, so a text without a terminator would run on into the next field
// and fail the comparison.
std::string textAt(const uint8_t* raw, size_t at) { return reinterpret_cast<const char*>(raw + at); }

TEST_F(ApiTest, LifeCycleCodes) {
  int version = 0;
  EXPECT_EQ(ZUZ_CloseAPI(), ZUZ_ERR_CLOSE_NOT_INITIALISED);
  ASSERT_EQ(ZUZ_InitAPI(&version), 0);
  // 292 is 0x124, the same version that ZUZ_GetSDkInfo reports in its record.
  EXPECT_EQ(version, 292);
  EXPECT_EQ(ZUZ_InitAPI(&version), ZUZ_ERR_ALREADY_INITIALISED);
  ZUZDeviceInfo info{};
  info.dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
  EXPECT_EQ(ZUZ_GetDeviceInfo(0x10, &info), ZUZ_ERR_NO_DEVICE);  // nothing listed: no channel for the token
  ZUZTokenListInfos list{};
  list.dwTokenListInfosStructSize = 229;
  EXPECT_EQ(ZUZ_ListTokens(&list), ZUZ_ERR_BAD_ARGUMENT);
  list.dwTokenListInfosStructSize = ZUZ_TOKEN_LIST_INFOS_SIZE;
  EXPECT_EQ(ZUZ_ListTokens(&list), 0);
  // Succeeds only now that the listing has found the drive; the token 0x10 had no channel before
  // it.
  EXPECT_EQ(ZUZ_MacOpenDevice(0x10), 0);
  EXPECT_EQ(ZUZ_GetDeviceInfo(0x10, &info), 0);
  ASSERT_EQ(ZUZ_CloseAPI(), 0);
  EXPECT_EQ(ZUZ_ListTokens(&list), ZUZ_ERR_NOT_INITIALISED);
  EXPECT_EQ(ZUZ_GetDeviceInfo(0x10, &info), ZUZ_ERR_NOT_INITIALISED);
  uint8_t unit = 0;
  EXPECT_EQ(ZUZ_GetFlashUnitSectors(0x10, &unit), ZUZ_ERR_NOT_INITIALISED);
  // Functions without the entry checks.
  EXPECT_EQ(ZUZ_MacCloseDevice(0x10), 0);
  EXPECT_EQ(ZUZ_MacOpenDevice(0x10), 0);
  EXPECT_EQ(ZUZ_GetSDkInfo(nullptr, 0, 1), 1);
  EXPECT_EQ(ZUZ_isHID(), 0);
  EXPECT_EQ(ZUZ_isReady_HIDmode(), 0);
  EXPECT_EQ(ZUZ_SetDevice_MediaChanged(), 0);
  // The interface is closed at this point, so the null pointer and not ZUZ_ERR_ALREADY_INITIALISED
  // decides the result.
  EXPECT_EQ(ZUZ_InitAPI(nullptr), ZUZ_ERR_BAD_ARGUMENT);
}

// The found flag stays set for the rest of a process once a listing found a drive: the case runs in a
// process where no listing ran before.
TEST_F(ApiTest, CallsBeforeAListingFoundADriveGive273) {
  InFreshProcess([] {
    int version = 0;
    ASSERT_EQ(ZUZ_InitAPI(&version), 0);
    uint8_t out[64];
    // The three outputs may share one buffer here because the call is refused before a key is
    // made.
    EXPECT_EQ(ZUZ_Make_CDKey(512, out, out, out), ZUZ_ERR_NOT_LISTED);
  });
}

TEST_F(ApiTest, ListingWithoutADriveGives19) {
  front->unplug(drive);
  int version = 0;
  ASSERT_EQ(ZUZ_InitAPI(&version), 0);
  ZUZTokenListInfos list{};
  list.dwTokenListInfosStructSize = ZUZ_TOKEN_LIST_INFOS_SIZE;
  EXPECT_EQ(ZUZ_ListTokens(&list), ZUZ_ERR_NO_DEVICE);
}

TEST_F(ApiTest, RefusedTokensGive19FromEveryDeviceFunction) {
  open();
  uint8_t b = 0, buf[512] = {};
  int i = 0;
  uint32_t u = 0;
  char text[8];
  // The table gives calls with different parameters one shape that takes only the token. The
  // lambdas share the locals above by reference, so these must outlive the loop below.
  const std::vector<std::pair<const char*, std::function<int(uint8_t)>>> calls = {
      {"MacOpenDevice", [](uint8_t t) { return ZUZ_MacOpenDevice(t); }},
      {"MacCloseDevice", [](uint8_t t) { return ZUZ_MacCloseDevice(t); }},
      {"GetDeviceInfo",
       [](uint8_t t) {
         ZUZDeviceInfo info{};
         info.dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
         return ZUZ_GetDeviceInfo(t, &info);
       }},
      {"GetFlashUnitSectors", [&](uint8_t t) { return ZUZ_GetFlashUnitSectors(t, &b); }},
      {"Get_HIDVID_HIDPID", [&](uint8_t t) { return ZUZ_Get_HIDVID_HIDPID(t, text, 8, text, 8); }},
      {"SetExternalPVC0", [&](uint8_t t) { return ZUZ_SetExternalPVC0(t, buf, 128, buf, 32, buf); }},
      {"SetPassword", [&](uint8_t t) { return ZUZ_SetPassword(t, 1, buf, 16, 1, "X", 1); }},
      {"Login", [&](uint8_t t) { return ZUZ_Login(t, 1, buf, 16, 0); }},
      {"Login_AutoLogout", [&](uint8_t t) { return ZUZ_Login_AutoLogout(t, 1, buf, 16, 0, 0); }},
      {"GetLogin_AutoLogout_Status", [&](uint8_t t) { return ZUZ_GetLogin_AutoLogout_Status(t, 1, &b, &b, &b); }},
      {"ReStart_AutoLogout_Time", [&](uint8_t t) { return ZUZ_ReStart_AutoLogout_Time(t, 1); }},
      {"Logout", [&](uint8_t t) { return ZUZ_Logout(t, 1, 0); }},
      {"ChangePassword", [&](uint8_t t) { return ZUZ_ChangePassword(t, 1, buf, 16, buf, 16); }},
      {"ResetPassword", [&](uint8_t t) { return ZUZ_ResetPassword(t, 1, buf, 16, "X"); }},
      {"GetStatus", [&](uint8_t t) { return ZUZ_GetStatus(t, 1, &b, &i, &u); }},
  };
  // The upper four bits name the drive and the lower four the unit. 0x18 therefore has the drive
  // part of the listed 0x10 but unit 8, past the units 0 to 7 that a configuration can hold; 0x0F
  // and 0xFF have drive parts that were not listed.
  for (uint8_t token : {uint8_t(0x0F), uint8_t(0xFF), uint8_t(0x18)})
    for (const auto& [name, call] : calls)
      EXPECT_EQ(call(token), ZUZ_ERR_NO_DEVICE) << name << " " << std::hex << int(token);
}

class DeviceInfoTest : public ApiTest {
 protected:
  void configureDrive() override {
    d().info.productString = "ZIR";  // the information page's byte 75 follows its third character
    d().info.firmwareVersion = {0x01, 0x0A, 0xFF};
    d().info.hidVid = 0x1234;
    d().info.hidPid = 0x5678;
    d().hiddenSize = 16;
    const uint8_t digest[16] = {7};
    mvkemu::setAreaPassword(d(), 0, digest);
    // Gives the attempt counter a value other than zero, so that the record's field at offset 273
    // can be told from one that was never filled.
    d().areas[0].failedAttempts = 2;
  }
  // Copies the record out as bytes so that the tests check the packed layout itself. Reading the
  // struct's members would hide a shifted field.
  std::array<uint8_t, 299> info(uint8_t token, int expected = 0) {
    ZUZDeviceInfo i{};
    i.dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
    EXPECT_EQ(ZUZ_GetDeviceInfo(token, &i), expected);
    std::array<uint8_t, 299> raw;
    std::memcpy(raw.data(), &i, 299);
    return raw;
  }
};

TEST_F(DeviceInfoTest, ThePackedRecordHoldsEachFieldAtItsOffset) {
  uint8_t token = open();
  auto raw = info(token);
  const uint8_t* r = raw.data();
  EXPECT_EQ(u32At(r, 0), 299u);
  EXPECT_EQ(textAt(r, 4), "1B1C");
  EXPECT_EQ(textAt(r, 9), "0E10");
  EXPECT_EQ(textAt(r, 14), "SN0001");
  EXPECT_EQ(textAt(r, 143), "Moravik");
  EXPECT_EQ(textAt(r, 168), "ZIR");
  EXPECT_EQ(textAt(r, 193), "MORAVIK ");
  EXPECT_EQ(textAt(r, 202), "Tamrik ZIRO     ");
  EXPECT_EQ(textAt(r, 219), "PMAP");
  EXPECT_EQ(textAt(r, 224), "01.0A.FF");
  EXPECT_EQ(u32At(r, 233), 0u);                           // no public unit in mode 21
  // The CD-ROM unit counts 2048-byte blocks and the record 512-byte sectors, so 100 blocks would
  // be reported as 400.
  EXPECT_EQ(u32At(r, 237), d().luns[1].blockCount * 4u);  // 2048-byte blocks
  EXPECT_EQ(u32At(r, 241), d().luns[0].blockCount);
  EXPECT_EQ(u32At(r, 249), 16u);
  EXPECT_EQ(u32At(r, 253), 21u);
  EXPECT_EQ(u32At(r, 257), 0x7415u);
  EXPECT_EQ(u32At(r, 261), 1u);
  EXPECT_EQ(u32At(r, 265), 0u);
  EXPECT_EQ(u32At(r, 269), d().privateMaxAttempts);
  EXPECT_EQ(u32At(r, 273), 2u);
  EXPECT_EQ(u32At(r, 277), 0u);
  uint16_t fw;
  std::memcpy(&fw, r + 297, 2);
  EXPECT_EQ(fw, 0xFF09);

  ZUZDeviceInfo bad;
  // The fill makes a write to the refused record visible. The copy is taken after the size is set
  // to 298, so the final comparison covers the size field too.
  std::memset(&bad, 0xAB, sizeof bad);
  bad.dwDeviceInfoStructSize = 298;
  std::array<uint8_t, 299> before;
  std::memcpy(before.data(), &bad, 299);
  EXPECT_EQ(ZUZ_GetDeviceInfo(token, &bad), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(0, std::memcmp(before.data(), &bad, 299));
}

// Without the U3P flag only the texts, the mode, the IC and the firmware type are filled in.
TEST_F(DeviceInfoTest, ADriveWithoutTheU3pFlagGetsTextsModeIcAndFirmwareTypeOnly) {
  uint8_t token = open();
  for (auto& lun : d().luns) lun.page("INFO")[397] = 0;
  // Makes the interface take in the changed pages; without it the flag read at opening would still
  // apply.
  reread(token);
  auto raw = info(token);
  const uint8_t* r = raw.data();
  EXPECT_EQ(textAt(r, 14), "SN0001");
  EXPECT_EQ(textAt(r, 224), "01.0A.FF");
  // Covers the five 32-bit fields at 233, 237, 241, 245 and 249. They must be zero although the
  // drive has units and a hidden area to report.
  for (size_t at = 233; at <= 249; at += 4) EXPECT_EQ(u32At(r, at), 0u) << at;
  EXPECT_EQ(u32At(r, 253), 21u);
  EXPECT_EQ(u32At(r, 257), 0x7415u);
  // Nine more fields, at 261 to 293, stay zero even though configureDrive set a password and two
  // failed attempts.
  for (size_t at = 261; at <= 293; at += 4) EXPECT_EQ(u32At(r, at), 0u) << at;
  uint16_t fw;
  std::memcpy(&fw, r + 297, 2);
  EXPECT_EQ(fw, 0xFF09);
}

// Mode 8: one disk unit holding the private and the public part.
TEST_F(DeviceInfoTest, InModeEightPublicIsTheRestOfTheUnitAndSecureIsThePrivatePart) {
  uint8_t token = open();
  // Byte 390 of the page is the mode. The count in the configuration table is lowered as well,
  // since mode 8 has a single unit.
  for (auto& lun : d().luns) lun.page("INFO")[390] = 8;
  d().domainTable[0] = 1;  // one unit in the configuration
  d().areas[0].securedSize = 3000;
  reread(token);
  auto raw = info(token);
  const uint8_t* r = raw.data();
  EXPECT_EQ(u32At(r, 253), 8u);
  EXPECT_EQ(u32At(r, 241), 3000u);
  // The two parts add up to the whole unit: with 10000 blocks and 3000 of them secured, 7000 would
  // be public.
  EXPECT_EQ(u32At(r, 233), d().luns[0].blockCount - 3000u);
}

TEST_F(DeviceInfoTest, TextLengthBytesBelowTwoGiveEmptyTexts) {
  uint8_t token = open();
  for (auto& lun : d().luns) {
    // The length byte counts a two-byte header as well as the text, so 0 and 1 are too short even
    // for the header. Taking 2 from them unchecked would give a negative or a huge length.
    lun.page("INFO")[44] = 1;
    lun.page("INFO")[70] = 0;
    lun.page("INFO")[96] = 1;
  }
  // No reread is needed: the edited lengths take effect on this call, unlike the mode and flag
  // edits in the tests above.
  auto raw = info(token);
  EXPECT_EQ(textAt(raw.data(), 143), "");
  EXPECT_EQ(textAt(raw.data(), 168), "");
  EXPECT_EQ(textAt(raw.data(), 14), "");
  EXPECT_EQ(textAt(raw.data(), 4), "1B1C");
}

TEST_F(DeviceInfoTest, HidIdentityAndFlashUnitComeFromThePages) {
  uint8_t token = open();
  char vid[8], pid[6];
  // The filler shows how far the call writes into each buffer.
  std::memset(vid, 'x', sizeof vid);
  std::memset(pid, 'x', sizeof pid);
  ASSERT_EQ(ZUZ_Get_HIDVID_HIDPID(token, vid, 8, pid, 4), 0);
  // With room for eight, the four digits are followed by zeros up to the given length.
  EXPECT_EQ(std::string(vid, 8), std::string("1234\0\0\0\0", 8));
  EXPECT_EQ(std::string(pid, 6), "5678xx");  // four characters only: no room for a terminator
  // Three is one short of the four digits, so the length is refused.
  EXPECT_EQ(ZUZ_Get_HIDVID_HIDPID(token, vid, 3, pid, 4), ZUZ_ERR_BAD_ARGUMENT);
  uint8_t unit = 0;
  d().luns[0].page("RD")[75] = 64;
  ASSERT_EQ(ZUZ_GetFlashUnitSectors(token, &unit), 0);
  EXPECT_EQ(unit, 64);
  d().luns[0].page("INFO")[196] = 'X';
  EXPECT_EQ(ZUZ_Get_HIDVID_HIDPID(token, vid, 8, pid, 8), ZUZ_ERR_DEVICE);
}

class SerialTest : public ApiTest, public ::testing::WithParamInterface<size_t> {
 protected:
  void configureDrive() override {
    serial.clear();
    // The first 26 characters all differ, so pieces put back in the wrong order would show. Length
    // 24 ends at X, and length 30 goes through Z and on to A to D.
    for (size_t i = 0; i < GetParam(); ++i) serial.push_back(char('A' + i % 26));
    d().serial = serial;
  }
  std::string serial;
};

TEST_P(SerialTest, InterleavedSerialReadsBackInOrder) {
  uint8_t token = open();
  ZUZDeviceInfo info{};
  info.dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
  ASSERT_EQ(ZUZ_GetDeviceInfo(token, &info), 0);
  EXPECT_EQ(std::string(info.a_bySerialNumber), serial);
}
INSTANTIATE_TEST_SUITE_P(Lengths, SerialTest, ::testing::Values(size_t(24), size_t(30)));

TEST_F(ApiTest, DeviceErrorsMapToStatusCodes) {
  open();
  struct Case {
    uint16_t op, error;
    int expected;
  };
  // The code depends on operation and error together: error 2 means a wrong password under 0xA4
  // but a locked CD-ROM area under 0x40. The last row has no mapping and returns the fallback 99
  // passed by the caller.
  for (const Case& c : std::vector<Case>{{0xA4, 2, ZUZ_ERR_WRONG_PASSWORD},
                                         {0xA4, 4, ZUZ_ERR_LOCKED_OUT},
                                         {0x40, 2, ZUZ_ERR_CD_LOCKED},
                                         {0x62, 8, ZUZ_ERR_HIDDEN_REFUSED},
                                         {0x69, 2, ZUZ_ERR_NO_PASSWORD},
                                         {0x8B, 8, ZUZ_ERR_ACCESS_REFUSED_8},
                                         {0x85, 1, ZUZ_ERR_SESSION},
                                         {0x33, 1, 99}}) {
    // The drive's record takes the error first and the operation second, the reverse of the
    // table's columns.
    d().lastError = {c.error, c.op};
    EXPECT_EQ(zuzmac::api::SDKGetErrorCode(channel0().get(), 99), c.expected) << std::hex << c.op << " " << c.error;
  }
}

TEST_F(ApiTest, SdkInfoNeedsAnAccessValue) {
  SDKInfo info{};
  EXPECT_EQ(ZUZ_GetSDkInfo(nullptr, 0, 1), 1);
  EXPECT_EQ(ZUZ_GetSDkInfo(&info, 0, 0), 2);
  EXPECT_EQ(ZUZ_GetSDkInfo(&info, 0, 0x12345678), 3);
  const auto& v = mvk::config().sdkAccessValues;
  uint32_t access = 0;
  // Takes the second 4-byte entry of the configured access values. Zero gives 2 and a value not in
  // the list gives 3.
  std::memcpy(&access, v.data() + 4, 4);
  ASSERT_EQ(ZUZ_GetSDkInfo(&info, 0, access), 0);
  EXPECT_EQ(info.version, 0x124u);
  EXPECT_EQ(info.buildDate, 0x20151209u);
  EXPECT_EQ(info.value1, 15u);
  EXPECT_EQ(info.value2, 4u);
  EXPECT_EQ(info.value3, 2u);
  // The same access value that just succeeded gives 16 once check is 1.
  EXPECT_EQ(ZUZ_GetSDkInfo(&info, 1, access), 16);
}

TEST_F(ApiTest, OpenAndCloseOfAnUnknownTokenGive19) {
  open();
  // 0x20 names a second drive, and only one is plugged in.
  EXPECT_EQ(ZUZ_MacOpenDevice(0x20), ZUZ_ERR_NO_DEVICE);
  EXPECT_EQ(ZUZ_MacCloseDevice(0x20), ZUZ_ERR_NO_DEVICE);
}

TEST_F(ApiTest, AnOpenCdChannelKeepsTheOtherUnitsAway) {
  uint8_t token = open();
  // Opens the channel on the controller directly. From then on the entry check turns away calls on
  // the disk unit, until CloseCD lets the same call through again.
  ASSERT_EQ(zuzmac::FindDeviceController::sharedInstance().OpenCD(token), 0);
  ASSERT_TRUE(zuzmac::api::cdChannelFor(token));
  uint8_t unit = 0;
  EXPECT_EQ(ZUZ_GetFlashUnitSectors(token, &unit), ZUZ_ERR_CD_CHANNEL_IN_USE);
  ASSERT_EQ(zuzmac::FindDeviceController::sharedInstance().CloseCD(token), 0);
  EXPECT_EQ(ZUZ_GetFlashUnitSectors(token, &unit), 0);
}

TEST_F(ApiTest, AnExternalMarkKeyIsTakenFromAGoodRecordOnly) {
  uint8_t token = open();
  uint8_t recordKey[32], markKey[64], plain[128] = {};
  for (int i = 0; i < 32; ++i) recordKey[i] = uint8_t(i + 1);
  for (int i = 0; i < 64; ++i) markKey[i] = uint8_t(200 - i);
  // The plain record is a 12-byte mark, the 20-byte SHA-1 of the key at 12 to 31, the 64-byte key
  // at 32 to 95 and zeros up to 128.
  std::memcpy(plain, mvk::config().recordMagic.data(), 12);
  std::memcpy(plain + 32, markKey, 64);
  SHA1(plain + 32, 64, plain + 12);
  uint8_t record[128];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The record key is passed as the initialisation vector too, and CBC uses its first 16 bytes.
  // Padding is turned off next because 128 is already a multiple of 16 and a padding block would
  // overrun record.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, recordKey, recordKey);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  EVP_EncryptUpdate(ctx, record, &n, plain, 128);
  EVP_CIPHER_CTX_free(ctx);
  uint8_t out[64];
  ASSERT_EQ(ZUZ_SetExternalPVC0(token, record, 128, recordKey, 32, out), 0);
  EXPECT_EQ(0, std::memcmp(out, markKey, 64));
  EXPECT_EQ(ZUZ_SetExternalPVC0(token, record, 127, recordKey, 32, out), ZUZ_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ZUZ_SetExternalPVC0(token, record, 128, recordKey, 31, out), ZUZ_ERR_BAD_ARGUMENT);
  // In CBC one changed cipher bit garbles its whole 16-byte block, here the 12-byte mark and the
  // first four digest bytes, and flips one bit in the next block. The length is still right, so
  // the contents cause the refusal.
  record[5] ^= 1;
  EXPECT_EQ(ZUZ_SetExternalPVC0(token, record, 128, recordKey, 32, out), ZUZ_ERR_MARK_REFUSED);
}

// Rows of the mode table for drives without the U3P flag: LUN count, then the record types.
TEST(ModeConfiguration, BuiltFromTheModeTableForDrivesThatCannotReportOne) {
  struct Case {
    uint8_t mode;
    std::vector<uint8_t> types;
  };
  const std::vector<Case> cases = {
      {3, {2}},  {15, {2}},    {7, {2, 2}},  {12, {2, 2}}, {8, {2}},
      {26, {2}}, {21, {3, 2}}, {24, {3, 2}}, {30, {3}},    {31, {3, 2, 2}},
  };
  for (const Case& c : cases) {
    TDeviceConfiguration config;
    // Filling with 0xEE makes untouched entries visible, because the unused ones must come back as
    // 0. Mode 21 gives count 2, types 3 and 2, then six zeros.
    std::memset(&config, 0xEE, sizeof config);
    ASSERT_EQ(zuzmac::api::GetDeviceConfigurationFF01(c.mode, &config), 0) << int(c.mode);
    ASSERT_EQ(config.ucCount, c.types.size()) << int(c.mode);
    for (size_t i = 0; i < 8; ++i)
      EXPECT_EQ(config.media[i].ucType, i < c.types.size() ? c.types[i] : 0) << int(c.mode) << " " << i;
  }
  TDeviceConfiguration config{};
  EXPECT_EQ(zuzmac::api::GetDeviceConfigurationFF01(0, &config), 1);
  // The mode is valid here, so 2 stands for the null output, while 1 above stands for mode 0.
  EXPECT_EQ(zuzmac::api::GetDeviceConfigurationFF01(21, nullptr), 2);
  EXPECT_EQ(zuzmac::api::GetDeviceConfigurationFF01(22, &config), 16);  // a row of the U3P table only
  EXPECT_EQ(zuzmac::api::GetDeviceConfigurationFF01(99, &config), 16);
}

// Once the drive's pages show no U3P flag, the volumes to eject come from the mode table: in mode
// 30 (one CD-ROM unit) only the CD-ROM volume is ejected; an unknown mode gives 32.
TEST_F(ApiTest, EjectWithoutTheU3pFlagFollowsTheModeTable) {
  open();
  ASSERT_TRUE(channel0()->mountRemovalDisk(0));
  ASSERT_TRUE(channel0()->mountCompactDisk());
  // Both volumes have to be mounted beforehand; otherwise the check that the CD-ROM volume is gone
  // would pass without an eject.
  ASSERT_TRUE(front->mounted(drive, 0));
  ASSERT_TRUE(front->mounted(drive, 1));
  for (auto& lun : d().luns) {
    lun.page("INFO")[397] = 0;
    lun.page("INFO")[390] = 30;
  }
  EXPECT_EQ(zuzmac::api::DevEjectDisks(channel0().get(), true), 0);
  EXPECT_TRUE(front->mounted(drive, 0));
  EXPECT_FALSE(front->mounted(drive, 1));
  for (auto& lun : d().luns) lun.page("INFO")[390] = 99;
  EXPECT_EQ(zuzmac::api::DevEjectDisks(channel0().get(), true), 32);
}

// The drive (LUN 0 disk, LUN 1 CD-ROM) against rows of the U3P mode table.
TEST_F(ApiTest, ModeCheckComparesTheConfigurationWithTheU3pRow) {
  open();
  auto ch = channel0();
  struct Case {
    uint8_t mode;
    int expected;
  };
  // Mode 26 gives 18 just like the unknown 99, although the table for drives without the flag has
  // a row for it, so the two tables must not be mixed up. Only 21 fits the emulated drive.
  for (const Case& c : std::vector<Case>{{21, 0}, {0, 2}, {99, 18}, {26, 18}, {27, 19}, {22, 32}, {33, 33}, {7, 34}})
    EXPECT_EQ(zuzmac::api::CheckDevU3PModeIsCorrect(ch.get(), c.mode), c.expected) << int(c.mode);
  EXPECT_EQ(zuzmac::api::CheckDevU3PModeIsCorrect(nullptr, 21), 1);
  for (auto& lun : d().luns) lun.page("INFO")[397] = 0;
  // Mode 21 matched while the flag was set, so the missing flag alone turns 0 into 17.
  EXPECT_EQ(zuzmac::api::CheckDevU3PModeIsCorrect(ch.get(), 21), 17);
}

TEST_F(ApiTest, OpenAndCloseFailures) {
  uint8_t token = listed();
  // Set high enough to outlast the retries of the exclusive open. It goes back to 0 afterwards so
  // that the next open can succeed.
  front->faults(drive).hidExclusiveRefusals = 1000;
  EXPECT_EQ(ZUZ_MacOpenDevice(token), ZUZ_ERR_ACTIVATE);
  front->faults(drive).hidExclusiveRefusals = 0;
  emu.clearLog();
  ASSERT_EQ(ZUZ_MacOpenDevice(token), 0);
  const size_t commands = emu.log().size();  // the "RD" page read comes last
  ASSERT_GT(commands, 0u);
  EXPECT_EQ(emu.log().back().block[1], 0x04);
  // Closes the device so that the next open sends the same commands as the measured one, and the
  // failure falls on its last command, the page read.
  ASSERT_EQ(ZUZ_MacCloseDevice(token), 0);
  emu.failCommand(commands, mvkemu::Failure::CheckCondition);
  EXPECT_EQ(ZUZ_MacOpenDevice(token), ZUZ_ERR_DEVICE);
  // A unit of the drive without a channel of its own: the record is found, the channel is not.
  EXPECT_EQ(ZUZ_MacCloseDevice(uint8_t((token & 0xF0) | 5)), ZUZ_ERR_DEACTIVATE);
}

TEST_F(ApiTest, ChipAndAreaQueries) {
  uint8_t token = open();
  auto ch = channel0();
  using namespace zuzmac::api;
  // 9 is none of the expected answers, so an output left unwritten would show.
  uint8_t is8162 = 9, hiddenPw = 9, cdr = 9;
  ASSERT_EQ(CheckICType(ch.get(), &is8162), 0);
  ASSERT_EQ(CheckSupportNormalHiddenSetPW(ch.get(), &hiddenPw), 0);
  ASSERT_EQ(CheckSupportCDR(ch.get(), &cdr), 0);
  EXPECT_EQ(std::vector<int>({is8162, hiddenPw, cdr}), std::vector<int>({0, 1, 1}));  // IC 0x7415
  for (auto& lun : d().luns) {
    // The IC number lies high byte first in bytes 382 and 383. Changing it from 0x7415 to 0x8162
    // reverses all three answers without opening the drive again.
    lun.page("INFO")[382] = 0x81;
    lun.page("INFO")[383] = 0x62;
  }
  ASSERT_EQ(CheckICType(ch.get(), &is8162), 0);
  ASSERT_EQ(CheckSupportNormalHiddenSetPW(ch.get(), &hiddenPw), 0);
  ASSERT_EQ(CheckSupportCDR(ch.get(), &cdr), 0);
  EXPECT_EQ(std::vector<int>({is8162, hiddenPw, cdr}), std::vector<int>({1, 0, 0}));
  EXPECT_EQ(CheckICType(nullptr, &is8162), 1);
  EXPECT_EQ(CheckSupportCDR(ch.get(), nullptr), 1);
  emu.failCommand(1, mvkemu::Failure::CheckCondition);
  EXPECT_EQ(CheckSupportNormalHiddenSetPW(ch.get(), &hiddenPw), 16);

  d().hiddenSize = 16;
  EXPECT_EQ(DevCheckExistProtectHiddenArea(ch.get()), 0);
  d().hiddenSize = 0;
  EXPECT_EQ(DevCheckExistProtectHiddenArea(ch.get()), 17);
  EXPECT_EQ(DevCheckExistProtectHiddenArea(nullptr), 1);
  // A failed read gives 16, which keeps it apart from 17 for a drive whose hidden size is 0.
  emu.failCommand(1, mvkemu::Failure::CheckCondition);
  EXPECT_EQ(DevCheckExistProtectHiddenArea(ch.get()), 16);

  uint8_t type = 9;
  ASSERT_EQ(DevGetIdentifierPartitionType(ch.get(), token, &type), 0);  // LUN 0: disk
  EXPECT_EQ(type, 1);
  ASSERT_EQ(DevGetIdentifierPartitionType(ch.get(), uint8_t(token | 1), &type), 0);  // LUN 1: CD-ROM
  EXPECT_EQ(type, 3);
  // The unit is the low four bits of the token: 9 is outside the range and gives 16, while 5 is
  // within it but absent and gives 17.
  EXPECT_EQ(DevGetIdentifierPartitionType(ch.get(), uint8_t(token | 9), &type), 16);
  EXPECT_EQ(DevGetIdentifierPartitionType(ch.get(), uint8_t(token | 5), &type), 17);
  EXPECT_EQ(DevGetIdentifierPartitionType(nullptr, token, &type), 1);
}

TEST(ChipTable, MarkZeroFlagOfEachChip) {
  struct Case {
    uint16_t ic;
    int result;
    uint8_t flag;
  };
  for (const Case& c : std::vector<Case>{{0x8162, 0, 0},
                                         {0x6394, 0, 1},
                                         {0x7415, 0, 1},
                                         {0x9268, 0, 0},
                                         {0x5731, 0, 0},
                                         {0x3047, 16, 7},
                                         {0, 1, 7}}) {
    // The preset 7 must survive a failed lookup: an unknown IC gives 16 and IC 0 gives 1, both
    // without writing the flag.
    uint8_t flag = 7;
    EXPECT_EQ(zuzmac::api::GetDevPVC0DefFF03(c.ic, &flag), c.result) << std::hex << c.ic;
    EXPECT_EQ(flag, c.flag) << std::hex << c.ic;
  }
  EXPECT_EQ(zuzmac::api::GetDevPVC0DefFF03(0x7415, nullptr), 1);
}

}  // namespace
