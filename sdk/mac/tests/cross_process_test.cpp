// A drive written by the state tool is listed through the Mac discovery; a sector written over
// its HID channel is read back by the Linux SDK in another process, under the SG shim.
#include "commonlibs_test/build_paths.h"
#include "sdk/mac/FindDeviceController.h"
#include "sdk/mac/tests/mac_fixture.h"

#include "commonlibs_test/program.h"
#include "commonlibs_test/temp_folder.h"

using namespace zuzmactest;
using namespace zuzmac;

namespace {

std::string run(std::vector<std::string> argv, const std::vector<std::string>& extraEnv) {
  macos::Clock::Blocking idle;  // the child takes no virtual time
  commonlibs_test::ProgramSetup setup;
  setup.argv = std::move(argv);
  setup.drop = {"LD_PRELOAD=", "MVK_EMU_STATE="};
  setup.env = extraEnv;
  return commonlibs_test::runProgram(std::move(setup)).out;
}

TEST_F(MacDriveTest, MacChannelChangeIsSeenByTheLinuxSdkInAnotherProcess) {
  commonlibs_test::TempFolder dir("mac-drive");
  ASSERT_FALSE(dir.path().empty());
  std::string state = dir.file("drive.json");
  run({MVK_SECURE_DRIVE_TOOL, state, "--serial", "SN0001"}, {});
  mvkemu::Emulator stored;
  ASSERT_TRUE(stored.load(state));
  front.reset();
  macos::Registry::instance().clear();
  front = std::make_unique<mvkemu::MacFrontEnds>(stored);
  front->publish(0);

  ZUZTokenListInfos list{};
  list.size = 230;
  auto& fdc = FindDeviceController::sharedInstance();
  ASSERT_EQ(fdc.findDeviceHID(&list), 0);
  ASSERT_EQ(list.count, 1);
  ASSERT_EQ(fdc.activatePenDrive(0x10), 0);
  std::vector<uint8_t> sector(512, 0);
  for (size_t i = 0; i < 16; ++i) sector[i] = uint8_t(0xA0 + i);
  ASSERT_EQ(fdc.getVendorInterface(0x10)->MCU_HidWrite_Sector_InterPage(0, 100, 1, sector.data(), 512, 0), 0);
  fdc.deactivatePenDrive(0x10);
  FindDeviceController::releaseSharedInstance();
  ASSERT_TRUE(stored.save(state));

  std::string out =
      run({MVK_SDK_INQUIRY, "0", "read", "100"}, {std::string("LD_PRELOAD=") + MVK_SG_SHIM, "MVK_EMU_STATE=" + state});
  EXPECT_EQ(out, "0 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n");
}

}  // namespace
