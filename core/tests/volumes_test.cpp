// The drive-letter service and the re-insert of the public volume through sessions of the test
// driver.
#include "commonlibs_test/build_paths.h"
#include "commonlibs_test/program.h"
#include "drive_letters.h"
#include "fake_sysfs.h"
#include "session.h"
#include "session_fixture.h"
#include "testing/emu/Emulator.h"

#include <cerrno>
#include <cwctype>

namespace {

// Runs device sessions against the test driver and checks how drive-letter answers and the
// re-insert command change the order of events. The letter tests install a fake service before
// start() and read what it recorded from atomics or under its mutex. A privileged process remounts
// a shadowed store drive before DEV_CONNECTED, while an unprivileged one maps a letter between
// DEV_CONNECTED and DEV_READY. Two re-insert tests run a probe process on an emulated drive and
// read its saved state back; the third works in this process.
constexpr intptr_t kInitializeFailed = DE_INITIALIZE_FAILED;
constexpr intptr_t kFinalizeFailed = DE_FINALIZE_FAILED;

// Drive letters as a system with them would answer; installed while it exists.
class FakeDriveLetters {
 public:
  // The lambdas capture nothing: the object reaches them as the service's context pointer, and
  // self() casts it back. The service is therefore tied to this address, which is why copying is
  // deleted.
  FakeDriveLetters() {
    DriveLetterService service{[](void *c) { return self(c)->privileged.load(); },
                               [](void *c, DeviceSession *, wchar_t *path, size_t size) {
                                 // With shadowed at 0 the path stays unwritten. With 1 the answer
                                 // is Z:\, and the remount callback records the path it is given,
                                 // so a test can see that this one was handed on.
                                 if (!self(c)->shadowed.load()) return 0;
                                 std::swprintf(path, size, L"Z:\\");
                                 return 1;
                               },
                               [](void *c, DeviceSession *, const wchar_t *shadow) {
                                 std::lock_guard lock(self(c)->mutex);
                                 self(c)->shadows.push_back(shadow);
                                 return self(c)->privilegedLetter.load();
                               },
                               [](void *c, DeviceSession *) {
                                 uint16_t letter = self(c)->userLetter.load();
                                 // A letter of 0 means failure, and errno carries the reason;
                                 // FailedUserMappingGivesTheDeviceUp finds its text in the log.
                                 if (!letter) errno = ENOENT;
                                 return letter;
                               },
                               [](void *c, const wchar_t *) { return self(c)->remote.load(); },
                               [](void *c, uint16_t letter) {
                                 // Recorded whatever unmapResult says, so a test can check the
                                 // letter of a removal that fails.
                                 self(c)->unmapped = letter;
                                 return self(c)->unmapResult.load();
                               },
                               this};
    deviceSetDriveLetterService(&service);
  }
  // Uninstalls the service so that later sessions do not call into a destroyed object.
  ~FakeDriveLetters() { deviceSetDriveLetterService(nullptr); }
  FakeDriveLetters(const FakeDriveLetters &) = delete;
  FakeDriveLetters &operator=(const FakeDriveLetters &) = delete;

  // The defaults describe a privileged process with nothing shadowed or remote. Both letters start
  // at 0, so a test that needs a successful mapping must set one.
  std::atomic<int> privileged{1};
  std::atomic<int> shadowed{0};
  std::atomic<uint16_t> privilegedLetter{0};
  std::atomic<uint16_t> userLetter{0};
  std::atomic<int> remote{0};
  std::atomic<int> unmapResult{1};
  std::atomic<uint16_t> unmapped{0};
  std::mutex mutex;
  std::vector<std::wstring> shadows;

 private:
  static FakeDriveLetters *self(void *context) { return static_cast<FakeDriveLetters *>(context); }
};

using Entries = std::vector<std::pair<DeviceEvent, intptr_t>>;

// Keeps the data beside the event, so that a DEV_ERROR can be told apart by its code.
Entries entriesOf(EventRecorder &events) {
  Entries out;
  for (const EventRecorder::Entry &e : events.entries()) out.emplace_back(e.event, e.data);
  return out;
}

// On Linux nothing is shadowed and the process counts as privileged: no letter is ever mapped.
TEST_F(SessionTest, DriveLettersOnLinux) {
  plugDevice(L"A");
  start();
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_READY}));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Checking network drive conflicts..."));
  EXPECT_FALSE(log_.has("Device is shadowed by a network drive"));
  // No letter was mapped, so the path stays the mount folder and stop() below adds no DEV_ERROR
  // for a failed removal.
  EXPECT_EQ(session_->driveLetter, 0);
  EXPECT_STREQ(deviceGetProtectedInfo(session_)->path, L"/media/store-A");
  stop();
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_READY}));
}

TEST_F(SessionTest, ShadowedStoreDriveIsRemountedBeforeTheDeviceIsReported) {
  FakeDriveLetters letters;
  letters.shadowed = 1;
  // A non-zero letter makes the remount succeed; the next test leaves it at 0 to make it fail.
  letters.privilegedLetter = L'f';
  plugDevice(L"A");
  start();
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_READY}));
  std::lock_guard lock(letters.mutex);
  EXPECT_EQ(letters.shadows, std::vector<std::wstring>{L"Z:\\"});
}

TEST_F(SessionTest, FailedRemountEndsTheThreadBeforeDevConnected) {
  FakeDriveLetters letters;
  letters.shadowed = 1;
  // privilegedLetter keeps its default of 0, so the remount callback reports failure.
  plugDevice(L"A");
  start();
  ASSERT_TRUE(events_.waitFor(1));
  // The driver must not have been loaded by the time active() falls to zero, because the remount
  // comes before Load.
  ASSERT_TRUE(eventually([&] { return control_->loadCalls.load() == 0 && changes_.active() == 0; }));
  stop();
  EXPECT_EQ(entriesOf(events_), (Entries{{DEV_ERROR, kInitializeFailed}}));
}

// Without privileges a store volume on a network drive gets a letter of the user's; its removal
// at tear-down may fail, and tear-down goes on.
TEST_F(SessionTest, UserMappedLetterIsRemovedAtTearDown) {
  FakeDriveLetters letters;
  letters.privileged = 0;
  letters.remote = 1;
  letters.userLetter = L'e';
  // Makes the removal callback fail during stop(), which must still reach the driver's Finalize.
  letters.unmapResult = 0;
  plugDevice(L"A");
  start();
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_READY}));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Device is shadowed by a network drive"));
  wchar_t path[16];
  uint32_t length = 16;
  ASSERT_EQ(deviceGetProtectedPath(session_, path, &length), DE_OK);
  // The letter given in lower case appears in upper case in the path: 'e' becomes E:\.
  EXPECT_STREQ(path, L"E:\\");
  stop();
  EXPECT_EQ(letters.unmapped.load(), L'e');
  EXPECT_EQ(entriesOf(events_), (Entries{{DEV_CONNECTED, 0}, {DEV_READY, 0}, {DEV_ERROR, kFinalizeFailed}}));
  EXPECT_EQ(control_->finalizeCalls.load(), 1);
}

TEST_F(SessionTest, FailedUserMappingGivesTheDeviceUp) {
  FakeDriveLetters letters;
  // userLetter stays 0, so the mapping fails with ENOENT. Unlike the privileged remount, this
  // happens after DEV_CONNECTED, and the driver has to be finalized.
  letters.privileged = 0;
  letters.remote = 1;
  plugDevice(L"A");
  start();
  ASSERT_TRUE(events_.waitFor(2));
  ASSERT_TRUE(eventually([&] { return control_->finalizeCalls.load() == 1; }));
  EXPECT_EQ(entriesOf(events_), (Entries{{DEV_CONNECTED, 0}, {DEV_ERROR, kInitializeFailed}}));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to remap the store drive: No such file or directory"));
}

// The re-insert command with the core's own SG_IO call, in a separate process whose SCSI generic
// nodes the shim hands to the emulated drive.
class ReinsertTest : public SessionTest {
 protected:
  // Builds the same two-unit device twice: in the emulator's saved state and in the fake sysfs.
  // Unit 0 is the CD (SCSI type 5, sr1) and unit 1 the store disk (sdb). The two must agree, since
  // the probe finds a node through sysfs and reaches the drive through the emulator. The CD is
  // left unmounted here; the tests mount it.
  void SetUp() override {
    SessionTest::SetUp();
    state_ = folder_.path() + "/drive.json";
    mvkemu::Emulator emu;
    int d = emu.addDrive("SER1", 2);
    emu.state().drives[size_t(d)].luns[0].peripheralType = 0x05;
    // Node 2 leads to the CD unit and node 3 to the store, matching the names sg2 and sg3 that the
    // tests add.
    emu.mapNode(2, d, 0);
    emu.mapNode(3, d, 1);
    ASSERT_TRUE(emu.save(state_));
    sysfs_.addUsbDevice("1-1", 0x1a2b, 0x0020, "SER1");
    sysfs_.addUnit("1-1", 0, "sr1", 5, "11:1");
    sysfs_.addUnit("1-1", 1, "sdb", 0, "8:16");
    sysfs_.mount("8:16", "/media/user/STORE");
  }

  commonlibs_test::ProgramRun runProbe() {
    commonlibs_test::ProgramSetup setup;
    setup.argv = {REINSERT_PROBE, folder_.path() + "/drivers"};
    // Inherited values are dropped first, so that the probe runs with this test's shim and state
    // file.
    setup.drop = {"LD_PRELOAD=", "MVK_EMU_STATE="};
    setup.env = {std::string("LD_PRELOAD=") + MVK_SG_SHIM, "MVK_EMU_STATE=" + state_,
                 "TAMRIK_SYSFS_ROOT=" + sysfs_.root(), "TAM_DEVICE_LOCK_DIR=" + folder_.path(),
                 "TAM_LOG_DIR=" + folder_.path()};
    return commonlibs_test::runProgram(std::move(setup));
  }
  // Loads the state file afresh, because the probe's changes happened in another process.
  mvkemu::Lun lun(int node) {
    mvkemu::Emulator emu;
    EXPECT_TRUE(emu.load(state_));
    return emu.lunAt(node);
  }

  FakeSysfs sysfs_;
  std::string state_;
};

TEST_F(ReinsertTest, CommandGoesToThePublicVolumesNode) {
  sysfs_.addScsiGeneric("1-1", 0, "sg2");
  sysfs_.addScsiGeneric("1-1", 1, "sg3");
  sysfs_.mount("11:1", "/media/user/CD");
  commonlibs_test::ProgramRun run = runProbe();
  ASSERT_EQ(run.exitCode, 0) << run.out;
  // The 2 between the two rounds of "0 1" is the disconnect, which is missing when the re-insert
  // fails, as in the next test.
  EXPECT_EQ(run.out, "events: 0 1 2 0 1\n");
  mvkemu::Lun cd = lun(2);
  EXPECT_EQ(cd.reinserts, 1u);
  EXPECT_EQ(cd.reinsertParameters, (std::vector<uint8_t>{0x32, 0, 0, 0, 0xD0, 0x07, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(cd.reinsertTimeout, 10000u);
  EXPECT_EQ(lun(3).reinserts, 0u);
}

// A failed re-insert is silent: no DEV_DISCONNECTED, and the device is taken up again.
TEST_F(ReinsertTest, NothingIsSentToAVolumeWithoutANode) {
  // The store alone gets a generic node. The command must not fall back to sg3 when the CD has
  // none, so both counters stay at 0.
  sysfs_.addScsiGeneric("1-1", 1, "sg3");
  sysfs_.mount("11:1", "/media/user/CD");
  commonlibs_test::ProgramRun run = runProbe();
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.out, "events: 0 1 0 1\n");
  EXPECT_EQ(lun(2).reinserts, 0u);
  EXPECT_EQ(lun(3).reinserts, 0u);
}

TEST_F(SessionTest, ReinsertWithoutAPublicPathSendsNothing) {
  plugDevice(L"A");
  start();
  ASSERT_TRUE(events_.waitFor(2));
  {
    // The lock keeps the device thread from reading the path while it is overwritten. "?" stands
    // for a path that is not known.
    LockedSession lock(session_);
    std::wcscpy(session_->pub.path, L"?");
  }
  deviceReinsert(session_);
  // Four events are two rounds of connected and ready, with no disconnect between them.
  ASSERT_TRUE(events_.waitFor(4));
  EXPECT_EQ(events_.events(), (std::vector<DeviceEvent>{DEV_CONNECTED, DEV_READY, DEV_CONNECTED, DEV_READY}));
}

}  // namespace
