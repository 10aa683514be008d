// Discovery of signed services on the volumes of a fake system tree, and the choice of the service
// a program runs from.
#include "commonlibs_test/build_paths.h"
#include "fake_sysfs.h"
#include "platform/device.h"
#include "service_fixture.h"

namespace tamapitest {
namespace {

class Discovery : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    setenv("TAMRIK_SYSFS_ROOT", sysfs_.root().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TAMRIK_SYSFS_ROOT");
    ServiceTest::TearDown();
  }
  // A drive whose CD-ROM unit, named after the test's device id, is mounted at folder.
  void drive(const std::string &port, const std::string &unit, const std::string &folder, int minor) {
    sysfs_.addUsbDevice(port, 0x1b1c, 0x0e10, "SER" + port);
    sysfs_.addUnit(port, 0, unit, 5, "11:" + std::to_string(minor));
    sysfs_.mount("11:" + std::to_string(minor), folder);
  }
  // A signed bundle at path whose program is the probe.
  void signedProbeBundle(const std::string &path) {
    std::filesystem::create_directories(path);
    std::ofstream(path + "/bundle.json") << R"({"identifier":"test.probe","executable":"probe"})";
    std::filesystem::copy_file(OWN_SERVICE_PROBE, path + "/probe");
    chmod((path + "/probe").c_str(), 0755);
    ASSERT_TRUE(tampki::signPath(path, R"({"server":true,"version":3})", signer_));
  }
  std::string folder(const std::string &name) {
    std::string path = folder_ + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }
  FakeSysfs sysfs_;
};

TEST_F(Discovery, EachVolumeGivesItsFirstSignedServiceWithTheVolumesId) {
  std::string first = folder("first"), second = folder("second");
  install("a.app", R"({"server":true,"version":2})", first);
  install("b.app", R"({"server":true,"version":3})", first);
  install("c.app", "", second);  // unsigned
  drive("1-1", deviceId_, first, 1);
  drive("1-2", deviceId_ + "x", second, 2);
  std::vector<DeviceServiceRecord> records(4);
  ASSERT_EQ(tamapiDevicesList(records.data(), records.size() * sizeof(DeviceServiceRecord)), 1);
  EXPECT_EQ(narrow(records[0].path), first + "/a.app");
  EXPECT_EQ(narrow(records[0].deviceId), deviceId_);
  EXPECT_EQ(records[0].version, 2);
}

TEST_F(Discovery, TheListStopsWhenTheRecordsAreFull) {
  std::string first = folder("first"), second = folder("second");
  install("a.app", R"({"server":true})", first);
  install("b.app", R"({"server":true})", second);
  drive("1-1", deviceId_, first, 1);
  drive("1-2", deviceId_ + "x", second, 2);
  std::vector<DeviceServiceRecord> records(2);
  EXPECT_EQ(tamapiDevicesList(records.data(), 2 * sizeof(DeviceServiceRecord)), 2);
  EXPECT_EQ(records[0].version, 0);  // no "version" privilege
  EXPECT_EQ(tamapiDevicesList(records.data(), sizeof(DeviceServiceRecord)), 1);
}

TEST_F(Discovery, AVolumeIdTooLongForTheRecordIsLeftOut) {
  std::string first = folder("first");
  install("a.app", R"({"server":true})", first);
  std::string id = deviceId_ + std::string(32, 'x');
  drive("1-1", id, first, 1);
  ListNode *volumes = deviceListSystemDevices();
  ASSERT_EQ(listCount(volumes), 1u);
  EXPECT_EQ(narrow(static_cast<DeviceInfo *>(volumes->data)->uid), id);
  listRelease(volumes, free);
  std::vector<DeviceServiceRecord> records(2);
  EXPECT_EQ(tamapiDevicesList(records.data(), 2 * sizeof(DeviceServiceRecord)), 0);
}

// The probe, inside a signed bundle on the volume, connects with no record.
TEST_F(Discovery, WithoutARecordTheServiceTheProgramRunsFromIsChosen) {
  const std::string bundle = volume_ + "/svc.app";
  ASSERT_NO_FATAL_FAILURE(signedProbeBundle(bundle));
  drive("1-1", deviceId_, volume_, 1);
  // The tunnels are served by a signed emulator elsewhere.
  std::string service = install("service.app", R"({"server":true,"version":3})", folder_);
  script();
  start(service);
  commonlibs_test::ChildProcess probe({bundle + "/probe"});
  EXPECT_EQ(probe.readLine(), std::to_string(DE_OK));
  EXPECT_TRUE(waitRecorded("quit"));
}

// A folder whose name only begins with the service's name is not inside the service.
TEST_F(Discovery, WithoutARecordAProgramBesideTheServiceUnderALongerNameIsRefused) {
  const std::string bundle = volume_ + "/svc.app";
  ASSERT_NO_FATAL_FAILURE(signedProbeBundle(bundle));
  std::string beside = volume_ + "/svc.app2";
  std::filesystem::create_directories(beside);
  std::filesystem::copy_file(OWN_SERVICE_PROBE, beside + "/probe");
  chmod((beside + "/probe").c_str(), 0755);
  drive("1-1", deviceId_, volume_, 1);
  std::string service = install("service.app", R"({"server":true,"version":3})", folder_);
  script();
  start(service);
  commonlibs_test::ChildProcess probe({beside + "/probe"});
  EXPECT_EQ(probe.readLine(), std::to_string(DE_INVALID_ARGUMENT));
}

TEST_F(Discovery, WithoutARecordAProgramOutsideEveryServiceIsRefused) {
  std::string first = folder("first");
  install("a.app", R"({"server":true})", first);
  drive("1-1", deviceId_, first, 1);
  commonlibs_test::ChildProcess probe({OWN_SERVICE_PROBE});
  EXPECT_EQ(probe.readLine(), std::to_string(DE_INVALID_ARGUMENT));
}

}  // namespace
}  // namespace tamapitest
