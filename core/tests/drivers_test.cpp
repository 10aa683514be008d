/*
 * Loads real driver plugins from a temporary folder named by TAMRIK_DRIVERS_DIR and checks how
 * they are loaded, unloaded and asked about devices. Results are read from captured log lines and
 * from the dynamic loader, which tells whether a plugin file is still mapped. The base fixture
 * fills the folder but loads nothing; the listing fixture on top of it loads the drivers, picks
 * through their control blocks the vendor id each manages, and adds two fake devices. Loads are
 * counted for the whole process, so a test that loads must free as often.
 */
#include "core/device.h"
#include "fake_platform.h"
#include "session.h"
#include "support.h"
#include "test_driver.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// RTLD_NOLOAD yields a handle only for a library that is already resident, so asking does not load
// it. A successful dlopen still adds a reference; without the dlclose the probe itself would keep
// the plugin mapped and spoil later checks.
bool mapped(const std::string &path) {
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!library) return false;
  dlclose(library);
  return true;
}

// The result stays usable after the dlclose only because the driver loader holds its own
// reference, so call this between load and free. Returns null when the plugin is not mapped or
// does not export the symbol.
TestDriverControl *controlOf(const std::string &path) {
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!library) return nullptr;
  auto fn = reinterpret_cast<TestDriverControlFn>(dlsym(library, "testDriverControl"));
  dlclose(library);
  return fn ? fn() : nullptr;
}

class Drivers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolving symbolic links first gives the path one spelling, which the tests then compare as
    // text with the log.
    drivers_ = fs::canonical(folder_.path()).string() + "/drivers";
    fs::create_directories(drivers_);
    for (const char *name : {"good.so", "noload.so", "stay.so"})
      fs::copy_file(testPluginDir() + "/" + name, drivers_ + "/" + name);
    // The system loader must refuse a text file, which exercises the "Failed to load driver"
    // message; noload.so covers the separate "Invalid driver" one.
    writeFile(drivers_ + "/notalib.txt", "not a library\n");
    setenv("TAMRIK_DRIVERS_DIR", drivers_.c_str(), 1);
  }
  // The environment belongs to the process, so a value left behind would redirect later tests.
  void TearDown() override { unsetenv("TAMRIK_DRIVERS_DIR"); }

  TempFolder folder_;
  std::string drivers_;
  LogCapture log_{3};
};

TEST_F(Drivers, LoadsTheValidPluginsInListingOrder) {
  deviceVTableDriversLoad();
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_TRACE, "Loading drivers from " + drivers_));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_ERROR, "Invalid driver: " + drivers_ + "/noload.so"));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_ERROR, "Failed to load driver: " + drivers_ + "/notalib.txt"));
  int info = -1;
  // The same wording is logged at info and at error level, so the prefix at position 0 picks out
  // the info line. The index stays -1 if there is none.
  auto messages = log_.messages();
  for (size_t i = 0; i < messages.size(); ++i)
    if (messages[i].rfind("INFO Failed to load driver: ", 0) == 0 &&
        messages[i].find("notalib.txt") != std::string::npos)
      info = static_cast<int>(i);
  // The system's reason (naming the file) comes first at info level, then the error line.
  ASSERT_GE(info, 0);
  EXPECT_GT(log_.find("Failed to load driver: " + drivers_ + "/notalib.txt"), info);
  EXPECT_TRUE(log_.inOrder({"Loaded driver " + drivers_ + "/good.so for Good driver",
                            "Loaded driver " + drivers_ + "/stay.so for Staying driver"}));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Loaded driver " + drivers_ + "/good.so for Good driver"));
  // A rejected plugin must be released again, not just left out of the driver list.
  EXPECT_FALSE(mapped(drivers_ + "/noload.so"));
  deviceVTableDriversFree();
}

// Loads nest: the second only raises the count to 2, so good.so is reported once. The first free
// leaves 1 and both plugins mapped; the second reaches 0 and unmaps good.so.
TEST_F(Drivers, LoadCountAndUnloading) {
  deviceVTableDriversLoad();
  deviceVTableDriversLoad();
  EXPECT_EQ(log_.count("Loaded driver " + drivers_ + "/good.so for Good driver"), 1);
  deviceVTableDriversFree();
  EXPECT_TRUE(mapped(drivers_ + "/good.so"));
  EXPECT_TRUE(mapped(drivers_ + "/stay.so"));
  deviceVTableDriversFree();
  EXPECT_FALSE(mapped(drivers_ + "/good.so"));
  // stay.so remains resident even after the last free, so a mapped file alone does not prove that
  // drivers are loaded.
  EXPECT_TRUE(mapped(drivers_ + "/stay.so"));
}

// The count must not drop below zero. From 0 the stray free leaves 0, the load gives 1 and the
// last free unmaps; a count of -1 would upset that pairing.
TEST_F(Drivers, FreeWithoutLoadDoesNothing) {
  deviceVTableDriversFree();
  deviceVTableDriversLoad();
  EXPECT_TRUE(mapped(drivers_ + "/good.so"));
  deviceVTableDriversFree();
  EXPECT_FALSE(mapped(drivers_ + "/good.so"));
}

TEST(DriversFolder, DefaultIsBesideTheCoreLibraryNotTheWorkingFolder) {
  unsetenv("TAMRIK_DRIVERS_DIR");
  TempFolder cwd;
  fs::create_directories(cwd.path() + "/drivers");
  // A decoy: if the working folder were searched, this plugin would be found and mapped.
  fs::copy_file(testPluginDir() + "/good.so", cwd.path() + "/drivers/good.so");
  // The program may have been started by a name relative to the folder it started in, which is
  // still the working folder here.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&deviceVTableDriversLoad), &info), 0);
  std::string beside = fs::canonical(info.dli_fname).parent_path().string() + "/drivers";
  WorkingFolder inside(cwd.path());
  LogCapture log(3);
  deviceVTableDriversLoad();
  EXPECT_TRUE(log.has("Loading drivers from " + beside));
  EXPECT_FALSE(mapped(cwd.path() + "/drivers/good.so"));
  // Also catches a mere attempt to use the working folder, which the mapping check cannot see.
  for (const auto &line : log.lines()) EXPECT_EQ(line.find(cwd.path()), std::string::npos) << line;
  deviceVTableDriversFree();
}

// With these vendor ids, device 1111:0001 has a driver and 2222:0002 has none.
class DeviceListing : public Drivers {
 protected:
  void SetUp() override {
    Drivers::SetUp();
    deviceVTableDriversLoad();
    // The control blocks live inside the plugins, so they can be fetched only after the load.
    good_ = controlOf(drivers_ + "/good.so");
    stay_ = controlOf(drivers_ + "/stay.so");
    ASSERT_TRUE(good_ && stay_);
    good_->manageVid = 0x1111;
    stay_->manageVid = 0x9999;
    devices_.add(fakeVolume(0x1111, 0x0001, L"A", L"/media/a", true, L"a"));
    devices_.add(fakeVolume(0x2222, 0x0002, L"B", L"/media/b", true, L"b"));
    session_.mutex = lmutexCreate();
  }
  void TearDown() override {
    lmutexFree(session_.mutex);
    deviceVTableDriversFree();
    Drivers::TearDown();
  }

  FakeDevices devices_;
  TestDriverControl *good_ = nullptr;
  TestDriverControl *stay_ = nullptr;
  DeviceSession session_;
};

TEST_F(DeviceListing, KeepsManagedDevices) {
  // Both drivers prepare the list once, then devices that no driver manages are dropped, leaving
  // one of two. The caller owns the result and its data.
  ListNode *list = deviceListDevices(&session_);
  ASSERT_EQ(listCount(list), 1u);
  EXPECT_EQ(static_cast<DeviceInfo *>(list->data)->vendorId, 0x1111u);
  EXPECT_EQ(good_->prepareCalls.load(), 1);
  EXPECT_EQ(stay_->prepareCalls.load(), 1);
  EXPECT_TRUE(log_.inOrder({"All devices:", "1111:0001", "2222:0002", "Devices with a driver:", "1111:0001"}));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_DEBUG, "All devices:"));
  listRelease(list, free);
}

TEST_F(DeviceListing, PrepareGetsTheListHeadAndMayAppend) {
  // The appended device has product id 0x00AA and a vendor the good driver manages. It survives
  // the filter, which shows that filtering runs after the prepare calls.
  stay_->prepareAppendVid = 0x1111;
  ListNode *list = deviceListDevices(&session_);
  EXPECT_NE(good_->lastPrepareHead.load(), nullptr);
  EXPECT_EQ(good_->lastPrepareHead.load(), stay_->lastPrepareHead.load());
  ASSERT_EQ(listCount(list), 2u);
  EXPECT_EQ(static_cast<DeviceInfo *>(listGet(list, 1))->productId, 0x00AAu);
  EXPECT_TRUE(log_.inOrder({"All devices:", "1111:0001", "2222:0002", "1111:00aa", "Devices with a driver:"}));
  listRelease(list, free);
}

TEST_F(DeviceListing, FindDriverLogsTheChoice) {
  DeviceInfo device = fakeVolume(0x1111, 0x0001, L"A", L"/media/a", true, L"a");
  DriverRecord *driver = deviceVTableFindDriver(&session_, &device);
  ASSERT_NE(driver, nullptr);
  EXPECT_STREQ(driver->name, L"Good driver");
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Using driver Good driver from " + drivers_ + "/good.so"));
  device.vendorId = 0x2222;
  EXPECT_EQ(deviceVTableFindDriver(&session_, &device), nullptr);
}

TEST_F(DeviceListing, NullSessions) {
  EXPECT_EQ(deviceVTableGet(nullptr), nullptr);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_DEBUG, "Assertion 'dh' failed"));
  EXPECT_EQ(deviceSetDevices(nullptr, nullptr), DE_INVALID_ARGUMENT);
  EXPECT_EQ(deviceGetDevices(nullptr), nullptr);
  EXPECT_EQ(deviceGetPublicInfo(nullptr), nullptr);
  EXPECT_EQ(deviceGetProtectedInfo(nullptr), nullptr);
  EXPECT_EQ(deviceListDevices(nullptr), nullptr);
}

// The session takes over the list, so unlike the other listing tests this one does not release it.
TEST_F(DeviceListing, SetDevicesReplacesTheList) {
  ListNode *list = deviceListDevices(&session_);
  EXPECT_EQ(deviceSetDevices(&session_, list), DE_OK);
  EXPECT_EQ(deviceGetDevices(&session_), list);
  EXPECT_EQ(deviceSetDevices(&session_, nullptr), DE_OK);
  EXPECT_EQ(deviceGetDevices(&session_), nullptr);
}

}  // namespace

namespace {

TEST_F(DeviceListing, DriversAreCalledInListingOrder) {
  // Each driver appends its own vendor id, so the order of the logged devices reveals the order of
  // the prepare calls.
  good_->prepareAppendVid = 0x000A;
  stay_->prepareAppendVid = 0x000B;
  ListNode *list = deviceListDevices(&session_);
  EXPECT_TRUE(log_.inOrder({"All devices:", "1111:0001", "2222:0002", "000a:00aa", "000b:00aa"}));
  listRelease(list, free);
}

}  // namespace
