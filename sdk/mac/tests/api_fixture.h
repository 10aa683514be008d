// The Mac build's ZUZ_ interface over one emulated drive behind the stand-in.
#pragma once

#include "sdk/mac/ApiCommon.h"
#include "sdk/mac/ZUZ_API.h"
#include "sdk/mac/tests/mac_fixture.h"

namespace zuzmactest {

class ApiTest : public MacDriveTest {
 protected:
  void SetUp() override {
    MacDriveTest::SetUp();
    configureDrive();
    mvkemu::buildInfoPages(d());
    front->publish(drive);
  }
  void TearDown() override {
    if (zuzmac::api::initialised()) ZUZ_CloseAPI();
    zuzmac::FindDeviceController::releaseSharedInstance();
    MacDriveTest::TearDown();
  }
  // Changes to the drive before its pages are laid out and it is published.
  virtual void configureDrive() {}
  mvkemu::Drive& d() { return emu.state().drives[size_t(drive)]; }
  // Initialises and lists; the drive's first token.
  uint8_t listed() {
    int version = 0;
    EXPECT_EQ(ZUZ_InitAPI(&version), 0);
    ZUZTokenListInfos list{};
    list.dwTokenListInfosStructSize = ZUZ_TOKEN_LIST_INFOS_SIZE;
    EXPECT_EQ(ZUZ_ListTokens(&list), 0);
    return list.entries[0].a_byLunTokens[0];
  }
  // Initialises, lists and opens the drive; its first token.
  uint8_t open() {
    uint8_t token = listed();
    EXPECT_EQ(ZUZ_MacOpenDevice(token), 0);
    emu.clearLog();
    return token;
  }
  // Only drives of mode 21 with the U3P flag are listed; a listed drive whose pages change reads
  // its record again.
  void reread(uint8_t token) {
    auto record = zuzmac::api::recordFor(token);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->setPenDriveInfo(zuzmac::api::channelFor(token).get()), 0);
  }
  zuzmac::ChannelRef channel0() { return zuzmac::api::channelFor(0x10); }
  std::vector<uint8_t> codes() {
    std::vector<uint8_t> out;
    for (const auto& c : emu.log()) out.push_back(c.block[1]);
    return out;
  }
};

}  // namespace zuzmactest
