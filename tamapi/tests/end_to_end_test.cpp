// From the application to the drive: the client API finds the signed emulator on the drive's public
// volume, starts it, and the emulator answers through the real device core, which loads the real
// driver plug-in, whose SDK reaches the emulated drive through the SG shim. Emulator mode: core-backed.
#include "commonlibs_test/build_paths.h"
#include "fake_sysfs.h"
#include "sdk/linux/zuz/tests/zuz_drive.h"
#include "service_fixture.h"
#include "testing/emu/Emulator.h"

namespace tamapitest {
namespace {

using nlohmann::json;

const std::array<uint8_t, 16> kFactoryDigest{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const std::array<uint8_t, 7> kInitial{0x5a, 0x31, 0xc7, 0x0e, 0x92, 0x6b, 0xd4};
const std::string kSerial = "ZIRO-API-01";

class EndToEnd : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::filesystem::create_directories(folder_ + "/drivers");
    std::filesystem::create_symlink(ZIRO_PLUGIN, folder_ + "/drivers/libtamrik-ziro-driver.so");
    std::ofstream(folder_ + "/hwids.json") << R"({"Tamrik_4411":{"VID":"1B1C","PIDs":[{"admin":"0E10"}]}})";
    std::ofstream(folder_ + "/ziro.conf") << "factory_digest = " << zuztest::hex(kFactoryDigest.data(), 16) << "\n"
                                          << "page_code_initial = " << zuztest::hex(kInitial.data(), 7) << "\n";
    mvkemu::Emulator emu;
    zuztest::addHiddenDrive(emu, kSerial, std::nullopt);
    ASSERT_TRUE(emu.save(folder_ + "/drive.json"));

    // The drive's CD-ROM unit (named after the test's device id) holds the service; its disk the store.
    std::filesystem::create_directories(folder_ + "/store");
    sysfs_.addUsbDevice("1-1", 0x1b1c, 0x0e10, kSerial);
    sysfs_.addUnit("1-1", 0, deviceId_, 5, "11:1");
    sysfs_.addUnit("1-1", 1, deviceId_ + "d", 0, "8:16");
    sysfs_.addScsiGeneric("1-1", 0, "sg1");
    sysfs_.addScsiGeneric("1-1", 1, "sg0");
    sysfs_.mount("11:1", volume_);
    sysfs_.mount("8:16", folder_ + "/store");
    setenv("TAMRIK_SYSFS_ROOT", sysfs_.root().c_str(), 1);

    install("service.app");
    script({{"core",
             {{"folder", folder_},
              {"env",
               {{"LD_PRELOAD", MVK_SG_SHIM},
                {"MVK_EMU_STATE", folder_ + "/drive.json"},
                {"TAMRIK_SYSFS_ROOT", sysfs_.root()},
                {"TAMRIK_DRIVERS_DIR", folder_ + "/drivers"},
                {"TAM_DEVICE_LOCK_DIR", folder_},
                {"TAM_LOG_DIR", folder_},
                {"MVK_SDK_CLAIM_DIR", folder_},
                {"TAMRIK_ZIRO_CONFIG", folder_ + "/ziro.conf"}}}}}});
  }
  void TearDown() override {
    unsetenv("TAMRIK_SYSFS_ROOT");
    ServiceTest::TearDown();
  }

  // Finds the service on the drive and connects, starting it.
  TamapiConnection *connectToDrive() {
    std::vector<DeviceServiceRecord> records(4);
    EXPECT_EQ(tamapiDevicesList(records.data(), records.size() * sizeof(DeviceServiceRecord)), 1);
    EXPECT_EQ(narrow(records[0].deviceId), deviceId_);
    TamapiConnection *handle = nullptr;
    EXPECT_EQ(tamapiDeviceConnect(&records[0], &handle, EventLog::callback, &events_, 120000), DE_OK);
    return handle;
  }
  void disconnect(TamapiConnection *handle) {
    EXPECT_EQ(tamapiDeviceDisconnect(handle), DE_OK);
    // The service has stopped its core session and written the drive's state.
    EXPECT_TRUE(waitRecorded("ended"));
    std::filesystem::remove(recordPath_);
  }
  bool sawEvent(DeviceEvent code) {
    for (const EventLog::Entry &e : events_.entries())
      if (e.code == code) return true;
    return false;
  }

  FakeSysfs sysfs_;
};

TEST_F(EndToEnd, AnApplicationLogsInAndKeepsACookieOnTheDrive) {
  TamapiConnection *handle = connectToDrive();
  ASSERT_NE(handle, nullptr);
  DeviceStatus status = -1;
  ASSERT_EQ(tamapiGetStatus(handle, &status), DE_OK);
  EXPECT_EQ(status, DS_NO_PASSWORD);
  wchar_t serial[32];
  uint32_t length = 32;
  ASSERT_EQ(tamapiGetSerial(handle, serial, &length), DE_OK);
  EXPECT_EQ(narrow(serial), kSerial);

  ASSERT_EQ(tamapiChangePassword(handle, nullptr, 0, L"user-pass", L"my hint", 0), DE_OK);
  EXPECT_EQ(tamapiLogin(handle, L"wrong-pass", 0), DE_INVALID_PASSWORD);
  ASSERT_EQ(tamapiLogin(handle, L"user-pass", 0), DE_OK);
  ASSERT_EQ(tamapiGetStatus(handle, &status), DE_OK);
  EXPECT_EQ(status, DS_OPEN);
  ASSERT_EQ(tamapiCookieWrite(handle, L"App", L"secret", L"kept on the drive", 1), DE_OK);
  ASSERT_EQ(tamapiCookiesFlush(handle), DE_OK);
  ASSERT_EQ(tamapiLogout(handle, 0), DE_OK);
  // The core's events came through the service's mappers and ours.
  EXPECT_TRUE(eventually([&] { return sawEvent(DEV_PASSWORD_CHANGED) && sawEvent(DEV_UNLOCKED); }));
  for (const EventLog::Entry &e : events_.entries())
    if (e.code == DEV_UNLOCKED) {
      EXPECT_LE(e.bytes.at(0), 32);  // hash length of the record
    }
  disconnect(handle);

  // A new service process reads the cookie from the drive.
  handle = connectToDrive();
  ASSERT_NE(handle, nullptr);
  wchar_t value[64];
  length = 64;
  EXPECT_EQ(tamapiCookieRead(handle, L"App", L"secret", value, &length, 1), DE_NOT_FOUND);  // locked
  ASSERT_EQ(tamapiLogin(handle, L"user-pass", 0), DE_OK);
  length = 64;
  ASSERT_EQ(tamapiCookieRead(handle, L"App", L"secret", value, &length, 1), DE_OK);
  EXPECT_EQ(narrow(value), "kept on the drive");
  disconnect(handle);
}

}  // namespace
}  // namespace tamapitest
