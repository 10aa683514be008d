/*
 * Checks how the C API lists tokens and reports a drive's details, including the codes returned on
 * failure. Most tests use a fixture whose constructor initialises the API and whose destructor
 * closes it; the test adds emulated drives, calls the API and compares the packed output. The last
 * test replaces the emulator with a recording backend and scripted replies, so that pages of older
 * firmware can be fed in byte by byte. The list count is both input and output, which is why
 * several tests set it again between calls.
 */
#include "sdk/common/include/mvk_api.h"
#include "testing/clock/VirtualClock.h"
#include "testing/emu/EmuSgBackend.h"
#include "testing/emu/SecureDrive.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Packed fields are read through a copy.
template <class T>
T val(T field) {
  // The comparison macros take references, which cannot bind to a packed member; passing by value
  // gives them an aligned temporary.
  return field;
}

class DeviceList : public ::testing::Test {
 protected:
  DeviceList() : backend(emu) {
    uint32_t v = 0;
    Mvk_InitAPI(&v);
    for (auto& e : entries) {
      // The fill makes an untouched entry recognisable: its 32-bit count reads 0x77777777. The
      // size has to be stored after the fill, which would otherwise overwrite it.
      std::memset(&e, 0x77, sizeof e);
      e.dwTokenListInfoStructSize = 19;
    }
  }
  ~DeviceList() override { Mvk_CloseAPI(); }

  // Returns the index that drive() takes. The digest is 1, 2, 3 followed by thirteen zeros, the
  // same bytes the login test passes.
  int addDrive(const std::string& serial, int secureNode, int cdNode, uint16_t ic = 0x7415) {
    mvkemu::SecureDriveSpec spec;
    spec.serial = serial;
    spec.secureNode = secureNode;
    spec.cdromNode = cdNode;
    spec.info.icType = ic;
    spec.passwordDigest = std::array<uint8_t, 16>{1, 2, 3};
    spec.attempts = 2;
    spec.maxAttempts = 10;
    return mvkemu::addSecureDrive(emu, spec);
  }
  mvkemu::Drive& drive(int d) { return emu.state().drives[size_t(d)]; }
  int list(uint32_t capacity, uint32_t& count) {
    count = capacity;
    return Mvk_ListTokens(entries, &count, nullptr, nullptr, 0);
  }
  MvkDeviceInfo freshInfo() {
    MvkDeviceInfo info;
    std::memset(&info, 0, sizeof info);
    info.dwDeviceInfoStructSize = 268;
    return info;
  }

  // Must stay ahead of backend, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  mvkemu::Emulator emu;
  mvkemu::EmuSgBackend backend;
  mvktest::VirtualClock clock;
  MvkTokenListInfo entries[16];
};

TEST_F(DeviceList, OneDriveInModeTwentyOne) {
  addDrive("SN-LIST-1", 0, 1);
  uint32_t count = 0;
  ASSERT_EQ(0, list(16, count));
  EXPECT_EQ(1u, count);
  // Raw offsets pin the packed layout: bytes 4 and 5 equal nodes 0 and 1 given above, and bytes 16
  // to 18 are the last of a 19-byte entry.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&entries[0]);
  EXPECT_EQ(0x00, bytes[4]);
  EXPECT_EQ(0x01, bytes[5]);
  EXPECT_EQ(2u, val(entries[0].dwCountDriveIdentifier));
  EXPECT_EQ(0xFF, bytes[16]);
  EXPECT_EQ(0x01, bytes[17]);
  EXPECT_EQ(0x00, bytes[18]);
}

TEST_F(DeviceList, CapacityAndEntrySizes) {
  addDrive("SN-LIST-1", 0, 1);
  addDrive("SN-LIST-2", 2, 3);
  uint32_t count = 0;
  EXPECT_EQ(20, list(1, count));
  EXPECT_EQ(0x77777777u, val(entries[0].dwCountDriveIdentifier));
  // Two drives would leave entry 3 unused, yet its zero size fails the call, so sizes are checked
  // across the offered capacity and not just in the entries that get filled.
  entries[3].dwTokenListInfoStructSize = 0;
  EXPECT_EQ(20, list(4, count));
  entries[3].dwTokenListInfoStructSize = 19;
  EXPECT_EQ(0, list(4, count));
  EXPECT_EQ(2u, count);
}

TEST_F(DeviceList, NoDrive) {
  uint32_t count = 0;
  EXPECT_EQ(19, list(16, count));
}

TEST_F(DeviceList, UnitBeyondTheMode) {
  int d = addDrive("SN-LIST-1", 0, 1);
  // Adds a third unit, LUN 2, to a drive that otherwise has a secure and a CD-ROM unit. The pages
  // are rebuilt after the change and the unit gets node 2, so that listing comes across it.
  drive(d).luns.emplace_back();
  mvkemu::buildInfoPages(drive(d));
  emu.mapNode(2, d, 2);
  uint32_t count = 0;
  EXPECT_EQ(93, list(16, count));
}

TEST_F(DeviceList, VidPidFilter) {
  int d = addDrive("SN-LIST-1", 0, 1);
  // The drive's own ids sit in the second pair. A pair count of 1 therefore misses the drive, and
  // a count of 2 finds it.
  uint32_t vid[2] = {0x1234, drive(d).info.vid}, pid[2] = {0x5678, drive(d).info.pid};
  uint32_t count = 16;
  EXPECT_EQ(MVK_ERR_NO_DEVICE, Mvk_ListTokens(entries, &count, vid, pid, 1));
  count = 16;
  EXPECT_EQ(MVK_OK, Mvk_ListTokens(entries, &count, vid, pid, 2));
  EXPECT_EQ(1u, count);
}

TEST_F(DeviceList, PointersAreChecked) {
  addDrive("SN-LIST-1", 0, 1);
  uint32_t count = 4, vid[1] = {1}, pid[1] = {1};
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ListTokens(entries, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ListTokens(nullptr, &count, nullptr, nullptr, 0));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ListTokens(entries, &count, nullptr, pid, 1));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ListTokens(entries, &count, vid, nullptr, 1));
  EXPECT_EQ(MVK_OK, Mvk_ListTokens(entries, &count, nullptr, nullptr, 0));
  count = 0;
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_ListTokens(nullptr, &count, nullptr, nullptr, 0));  // one drive, no room
}

TEST_F(DeviceList, NotInitialised) {
  // The fixture's destructor closes the API again afterwards, so a repeated close has to be
  // harmless.
  Mvk_CloseAPI();
  uint32_t count = 16;
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_ListTokens(entries, &count, nullptr, nullptr, 0));
  MvkDeviceInfo info = freshInfo();
  EXPECT_EQ(MVK_ERR_NOT_INITIALISED, Mvk_GetDeviceInfo(0, &info));
}

TEST_F(DeviceList, InformationOfACurrentDrive) {
  int d = addDrive("SN-INFO-0042", 0, 1);
  // Differs from the general maximum of 10 set by addDrive, so the 9 expected below shows which of
  // the two limits is reported.
  drive(d).privateMaxAttempts = 9;
  MvkDeviceInfo info = freshInfo();
  ASSERT_EQ(MVK_OK, Mvk_GetDeviceInfo(0, &info));
  EXPECT_STREQ("SN-INFO-0042", reinterpret_cast<const char*>(info.a_bySerialNumber));
  EXPECT_EQ(21, val(info.iMode));
  EXPECT_EQ(0x7415, val(info.iController_ID));
  EXPECT_EQ(1, val(info.bIsExistedPasswordPrivateArea));
  EXPECT_EQ(0, val(info.bIsLoginPrivateArea));
  EXPECT_EQ(2u, val(info.dwNOA_PrivateArea));
  EXPECT_EQ(9u, val(info.dwMaxNOA_PrivateArea));
  EXPECT_EQ(drive(d).luns[0].blockCount, val(info.dwSecureSize));
  EXPECT_EQ(0u, val(info.dwPublicSize));
  char vid[8];
  std::snprintf(vid, sizeof vid, "%04X", drive(d).info.vid);
  EXPECT_STREQ(vid, reinterpret_cast<const char*>(info.a_byVID));
  EXPECT_EQ(0, val(info.bIsCDLocked));
}

TEST_F(DeviceList, RecordChecks) {
  addDrive("SN-INFO-1", 0, 1);
  MvkDeviceInfo info = freshInfo();
  info.dwDeviceInfoStructSize = 283;
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_GetDeviceInfo(0, &info));
  EXPECT_EQ(MVK_ERR_BAD_ARGUMENT, Mvk_GetDeviceInfo(0, nullptr));
}

TEST_F(DeviceList, DomainTableMustFitTheMode) {
  int d = addDrive("SN-INFO-1", 0, 1);
  MvkDeviceInfo info = freshInfo();
  drive(d).domainTable[0] = 3;
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_GetDeviceInfo(0, &info));
  drive(d).domainTable[0] = 2;
  // The table has 8 bytes per unit after a leading byte, so unit 1 starts at index 9 and its flag
  // byte is at 11.
  drive(d).domainTable[1 + 8 * 1] = 2;  // CD-ROM unit's domain not of type 3
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_GetDeviceInfo(0, &info));
  drive(d).domainTable[1 + 8 * 1] = 3;
  drive(d).domainTable[1 + 8 * 1 + 2] = 0x08;  // locked
  info = freshInfo();
  ASSERT_EQ(MVK_OK, Mvk_GetDeviceInfo(0, &info));
  EXPECT_EQ(1, val(info.bIsCDLocked));
}

TEST_F(DeviceList, OtherControllerListedAndReadButNotLoggedIn) {
  addDrive("SN-IC-7416", 0, 1, 0x7416);
  uint32_t count = 0;
  ASSERT_EQ(0, list(16, count));
  EXPECT_EQ(1u, count);
  MvkDeviceInfo info = freshInfo();
  EXPECT_EQ(MVK_OK, Mvk_GetDeviceInfo(0, &info));
  EXPECT_EQ(0x7416, val(info.iController_ID));
  // Matches the digest stored by addDrive, so the refusal comes from the controller type and not
  // from a wrong password.
  const unsigned char digest[16] = {1, 2, 3};
  EXPECT_EQ(MVK_ERR_NOT_SUPPORTED, Mvk_Login(0, 1, digest, 16));
}

}  // namespace

#include "sdk/common/mvk_config.h"
#include "testing/rec/RecordingBackend.h"

namespace {

using mvktest::SgReply;

// Both sizes are stored high byte first: a hidden size of 1000 (0x3E8) becomes 00 00 03 E8 at 504
// to 507. The marker comes from the configuration, so the page follows it if it changes.
std::vector<uint8_t> olderInfoPage(uint8_t mode, uint32_t partition, uint32_t hidden, uint8_t attempts) {
  std::vector<uint8_t> p(528, 0);
  p[172] = mode;
  p[174] = attempts;
  const auto& marker = mvk::config().vendorMarker;
  p[502] = marker[0];
  p[503] = marker[1];
  for (int i = 0; i < 4; ++i) {
    p[504 + size_t(i)] = uint8_t(hidden >> (24 - 8 * i));
    p[508 + size_t(i)] = uint8_t(partition >> (24 - 8 * i));
  }
  return p;
}

// Unlike the information page, the total is stored low byte first: 10000 (0x2710) becomes 10 27 00
// 00 at 276 to 279.
std::vector<uint8_t> rdPage(uint32_t total) {
  std::vector<uint8_t> p(528, 0);
  p[0] = 0xB5;
  for (int i = 0; i < 4; ++i) p[276 + size_t(i)] = uint8_t(total >> (8 * i));
  p[283] = 1;
  return p;
}

// The first three fields shape the scripted replies; the rest are the values expected back.
struct OlderCase {
  uint8_t mode;
  uint32_t partition;
  uint8_t state;
  uint32_t publicSize, secureSize;
  uint8_t password, login;
};

// Drives of older firmware answer the page reads, the capacity page and the password state.
TEST(DeviceInfoOlderFirmware, SizesAndPasswordState) {
  // Total 10000 less hidden 1000 leaves 9000. Mode 7 splits that into 3000 public and 6000 secure,
  // while mode 3 leaves all of it public. State 0xA2 means logged in, 0xA1 a password without
  // login.
  const OlderCase cases[] = {{7, 3000, 0xA2, 3000, 10000 - 1000 - 3000, 1, 1},
                             {7, 3000, 0xA1, 3000, 10000 - 1000 - 3000, 1, 0},
                             {3, 0, 0x00, 10000 - 1000, 0, 0, 0}};
  uint32_t v = 0;
  ASSERT_EQ(MVK_OK, Mvk_InitAPI(&v));
  for (const OlderCase& k : cases) {
    mvktest::RecordingBackend rec;
    auto page = olderInfoPage(k.mode, k.partition, 1000, 4);
    // The replies follow the order of the commands: three page reads, capacity, password state,
    // then one more page read. A change to that sequence in the API needs the same change here.
    for (int i = 0; i < 3; ++i) rec.script(SgReply{.dataIn = page});
    rec.script(SgReply{.dataIn = rdPage(10000)});
    rec.script(SgReply{.dataIn = {k.state, 0, 0, 0, 0, 0, 0, 0}});
    rec.script(SgReply{.dataIn = page});
    MvkDeviceInfo info;
    std::memset(&info, 0, sizeof info);
    info.dwDeviceInfoStructSize = 268;
    ASSERT_EQ(MVK_OK, Mvk_GetDeviceInfo(3, &info)) << int(k.mode);
    EXPECT_EQ(k.mode, val(info.iMode));
    EXPECT_EQ(1000u, val(info.dwNormalHiddenSize));
    EXPECT_EQ(k.publicSize, val(info.dwPublicSize));
    EXPECT_EQ(k.secureSize, val(info.dwSecureSize));
    EXPECT_EQ(k.password, val(info.bIsExistedPasswordPrivateArea));
    EXPECT_EQ(k.login, val(info.bIsLoginPrivateArea));
    EXPECT_EQ(6u, val(info.dwMaxNOA_PrivateArea));
    // The page holds 4 attempts in every case, but without a password the reported number is 0.
    EXPECT_EQ(k.password ? 4u : 0u, val(info.dwNOA_PrivateArea));
    EXPECT_EQ(0, val(info.bIsCDLocked));
  }
  Mvk_CloseAPI();
}

}  // namespace
