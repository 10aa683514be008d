// The Windows build's drive-letter service over the stand-in's volumes, mount points and DOS
// devices.
#include "drive_letters_windows.h"
#include "session.h"
#include "session_fixture.h"
#include "testing/emu/WindowsFrontEnds.h"
#include "winsys/volumes.h"
#include "winsys/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

namespace {

const wchar_t kStore[] = L"\\\\?\\Volume{22222222-7e3a-11e5-8bbe-806e6f6e6963}\\";
const wchar_t kOther[] = L"\\\\?\\Volume{33333333-0000-0000-0000-100000000000}\\";
const wchar_t kPublic[] = L"\\\\?\\Volume{11111111-7e3a-11e5-8bbe-806e6f6e6963}\\";

// Answers the group question that decides between the privileged and the unprivileged way.
// S-1-5-32-544 is the built-in Administrators group; membership of any other group is denied.
class Groups : public win::System {
 public:
  bool administrator = false;
  bool memberOf(const win::Sid& group) override { return administrator && group.text() == "S-1-5-32-544"; }
};

class WindowsDriveLetters : public ::testing::Test {
 protected:
  WindowsDriveLetters() {
    previous = win::setSystem(&groups);
    win::volumesClear();
    // The store volume comes first in the system's list.
    win::volumesAdd(kStore, L"\\Device\\HarddiskVolume6", win::DRIVE_REMOVABLE, 0);
    win::volumesAdd(kOther, L"\\Device\\HarddiskVolume1", win::DRIVE_FIXED, L'c');
    win::volumesAdd(kPublic, L"\\Device\\HarddiskVolume5", win::DRIVE_CDROM, L'e');
    session.mutex = lmutexCreate();
    std::swprintf(session.pub.path, DEVICE_INFO_PATH_SIZE, L"E:\\");
  }
  ~WindowsDriveLetters() override {
    lmutexFree(session.mutex);
    win::volumesClear();
    win::setSystem(previous);
  }
  // Gives the current definition of a DOS device name, or an empty string when it has none.
  static std::wstring dosTarget(const wchar_t* name) {
    wchar_t target[300] = {};
    return win::QueryDosDeviceW(name, target, 300) ? target : L"";
  }

  Groups groups;
  win::System* previous = nullptr;
  DeviceSession session;
};

TEST_F(WindowsDriveLetters, StoreVolumeSharesThePublicVolumesNameAfterItsFirstDigits) {
  wchar_t store[DEVICE_INFO_PATH_SIZE] = {};
  ASSERT_TRUE(deviceFindShadowingVolume(&session, store, DEVICE_INFO_PATH_SIZE));
  EXPECT_EQ(std::wstring(store), kStore);
  // C: belongs to the other volume. No volume shares its name after the first digits, so the
  // search finds nothing.
  std::swprintf(session.pub.path, DEVICE_INFO_PATH_SIZE, L"C:\\");
  EXPECT_FALSE(deviceFindShadowingVolume(&session, store, DEVICE_INFO_PATH_SIZE));
}

TEST_F(WindowsDriveLetters, FreeAndNetworkLettersAreSearchedUpwardsFromThePublicLetter) {
  win::volumesAddNetworkDrive(L'f', L"\\\\server\\share");
  win::volumesAdd(L"\\\\?\\Volume{44444444-0000-0000-0000-100000000000}\\", L"\\Device\\HarddiskVolume7",
                  win::DRIVE_FIXED, L'g');
  // From E: upwards, f is the network drive and g a local volume, so h is the first unused letter.
  EXPECT_EQ(deviceFindFreeDriveLetter(&session), uint16_t(L'h'));
  EXPECT_EQ(deviceFindNetworkDriveLetter(&session), uint16_t(L'f'));
  // A network drive beyond an unused letter is not reached.
  win::volumesClear();
  win::volumesAdd(kPublic, L"\\Device\\HarddiskVolume5", win::DRIVE_CDROM, L'e');
  win::volumesAddNetworkDrive(L'g', L"\\\\server\\share");
  // The search for a network drive goes up from e and stops at the first unused letter. That is f
  // here, so the drive at g is not seen and the result is 0.
  EXPECT_EQ(deviceFindNetworkDriveLetter(&session), 0);
  EXPECT_EQ(deviceFindFreeDriveLetter(&session), uint16_t(L'f'));
}

// The network drive sits on the letter after the public one, which is why it counts as hiding the
// store volume. The two later cases show that a path known to the session, or a local mount point,
// is enough to rule this out.
TEST_F(WindowsDriveLetters, StoreVolumeWithoutALetterIsShadowedByTheNetworkDrive) {
  win::volumesAddNetworkDrive(L'f', L"\\\\server\\share");
  wchar_t shadow[DEVICE_INFO_PATH_SIZE] = {};
  ASSERT_TRUE(deviceGetShadow(&session, shadow, DEVICE_INFO_PATH_SIZE));
  EXPECT_EQ(std::wstring(shadow), L"f:\\");
  // A known protected path is not shadowed.
  std::swprintf(session.prot.path, DEVICE_INFO_PATH_SIZE, L"G:\\");
  EXPECT_FALSE(deviceGetShadow(&session, shadow, DEVICE_INFO_PATH_SIZE));
  // Mounted at a local letter: not shadowed either.
  session.prot.path[0] = L'\0';
  ASSERT_TRUE(win::SetVolumeMountPointW(L"H:\\", kStore));
  EXPECT_FALSE(deviceGetShadow(&session, shadow, DEVICE_INFO_PATH_SIZE));
}

TEST_F(WindowsDriveLetters, PrivilegedRemapMountsTheStoreVolumeInPlaceOfTheNetworkDrive) {
  win::volumesAddNetworkDrive(L'f', L"\\\\server\\share");
  // The network drive at F: is removed, but the volume is mounted at the free letter g, so F: has
  // no root directory afterwards. Callers have to use the returned letter, not the one they
  // passed.
  EXPECT_EQ(deviceRemapAsPrivileged(&session, L"F:\\"), uint16_t(L'g'));
  EXPECT_EQ(win::GetDriveTypeW(L"F:\\"), win::DRIVE_NO_ROOT_DIR);
  wchar_t name[DEVICE_INFO_PATH_SIZE] = {};
  ASSERT_TRUE(win::GetVolumeNameForVolumeMountPointW(L"G:\\", name, DEVICE_INFO_PATH_SIZE));
  EXPECT_EQ(std::wstring(name), kStore);
  // Nothing to delete: no remapping.
  EXPECT_EQ(deviceRemapAsPrivileged(&session, L"K:\\"), 0);
}

// Without administrator rights the service defines a DOS device for the store volume instead of a
// mount point. It leaves the network drive at f alone, takes the next free letter g, and records
// it in the session so that it can be removed later.
TEST_F(WindowsDriveLetters, UnprivilegedProcessMapsALetterAfterPreparationAndRemovesItAtTheEnd) {
  groups.administrator = false;
  win::volumesAddNetworkDrive(L'f', L"\\\\server\\share");
  ASSERT_TRUE(deviceOnPrepared(&session));
  EXPECT_EQ(std::wstring(session.prot.path), L"G:\\");
  EXPECT_EQ(session.driveLetter, uint16_t(L'g'));
  EXPECT_EQ(dosTarget(L"G:"), L"\\Device\\HarddiskVolume6");
  ASSERT_TRUE(deviceRestoreDriveLetter(&session));
  EXPECT_EQ(dosTarget(L"G:"), L"");
  EXPECT_EQ(session.driveLetter, 0);
  // Only the letter's current definition goes.
  ASSERT_TRUE(win::DefineDosDeviceW(win::DDD_RAW_TARGET_PATH, L"g:", L"\\Device\\First"));
  ASSERT_TRUE(win::DefineDosDeviceW(win::DDD_RAW_TARGET_PATH, L"g:", L"\\Device\\Second"));
  EXPECT_TRUE(deviceUnmapDriveLetter(L'g'));
  EXPECT_EQ(dosTarget(L"G:"), L"\\Device\\First");
  EXPECT_FALSE(deviceUnmapDriveLetter(L'k'));
}

// No letter is mapped for an administrator, so the protected path stays as it was set although a
// network drive holds the same letter.
TEST_F(WindowsDriveLetters, AdministratorsAreDoneAtOnceAfterPreparation) {
  groups.administrator = true;
  EXPECT_TRUE(deviceIsPrivileged());
  win::volumesAddNetworkDrive(L'f', L"\\\\server\\share");
  std::swprintf(session.prot.path, DEVICE_INFO_PATH_SIZE, L"F:\\");
  EXPECT_TRUE(deviceOnPrepared(&session));
  EXPECT_EQ(std::wstring(session.prot.path), L"F:\\");
  groups.administrator = false;
  EXPECT_FALSE(deviceIsPrivileged());
}

// A session that has no volume paths of its own: the drive-letter service asks a fresh listing,
// through the real driver, for the volumes of the session's device.
class FreshListing : public SessionTest {
 protected:
  FreshListing() {
    win::volumesClear();
    win::volumesAdd(kStore, L"\\Device\\HarddiskVolume6", win::DRIVE_REMOVABLE, 0);
    win::volumesAdd(kPublic, L"\\Device\\HarddiskVolume5", win::DRIVE_CDROM, L'e');
    win::volumesAddNetworkDrive(L'f', L"\\\\server\\share");
    record.mutex = lmutexCreate();
  }
  ~FreshListing() override {
    lmutexFree(record.mutex);
    win::volumesClear();
  }
  // The device "A" with its public volume at E: and its protected volume at storePath.
  void list(const wchar_t* storePath) {
    // Device B differs from A in its serial and is listed first, so a lookup that ignored the
    // selected serial would take Z: as the public volume.
    devices_.add(fakeVolume(0x1111, 1, L"B", L"Z:\\", true, L"cd-B"));
    devices_.add(fakeVolume(0x1111, 1, L"A", L"E:\\", true, L"cd-A"));
    devices_.add(fakeVolume(0x1111, 1, L"A", storePath, false, L"store-A"));
    std::swprintf(record.selection.serial, DEVICE_INFO_SERIAL_SIZE, L"A");
  }

  DeviceSession record;
};

TEST_F(FreshListing, StoreVolumeIsFoundFromTheListedPublicVolume) {
  wchar_t store[DEVICE_INFO_PATH_SIZE] = {};
  // With neither a public path in the session nor a device in the listing there is no letter to
  // start from, so the call fails.
  EXPECT_FALSE(deviceFindShadowingVolume(&record, store, DEVICE_INFO_PATH_SIZE));
  list(L"?");
  ASSERT_TRUE(deviceFindShadowingVolume(&record, store, DEVICE_INFO_PATH_SIZE));
  EXPECT_EQ(std::wstring(store), kStore);
}

TEST_F(FreshListing, StoreVolumeThatTheListingKnowsAtALetterIsNotShadowed) {
  wchar_t shadow[DEVICE_INFO_PATH_SIZE] = {};
  list(L"G:\\");
  // The session knows its public volume only.
  record.pub = fakeVolume(0x1111, 1, L"A", L"E:\\", true, L"cd-A");
  EXPECT_FALSE(deviceGetShadow(&record, shadow, DEVICE_INFO_PATH_SIZE));
}

TEST_F(FreshListing, StoreVolumeThatTheListingKnowsNoLetterForIsShadowedByTheNetworkDrive) {
  wchar_t shadow[DEVICE_INFO_PATH_SIZE] = {};
  // A listed path of "?" counts as no known letter. The session has no paths at all in this test,
  // so the public letter comes from the listing too.
  list(L"?");
  ASSERT_TRUE(deviceGetShadow(&record, shadow, DEVICE_INFO_PATH_SIZE));
  EXPECT_EQ(std::wstring(shadow), L"f:\\");
}

TEST(WindowsReinsert, SendsTheCommandByPassThroughOnThePublicLetter) {
  mvkemu::Emulator emu;
  mvkemu::WindowsFrontEnds system(emu);
  int drive = emu.addDrive("SN0001", 2);
  // The volume at E: is tied to the drive's unit 1, so the command has to be counted there. The
  // path is given in lower case to show that the letter's case does not matter.
  system.addVolume('E', drive, 1, win::DRIVE_CDROM);
  ASSERT_TRUE(deviceSendReinsertCommand(L"e:\\"));
  const mvkemu::Lun& unit = emu.state().drives[size_t(drive)].luns[1];
  EXPECT_EQ(unit.reinserts, 1u);
  EXPECT_EQ(unit.reinsertParameters, (std::vector<uint8_t>{50, 0, 0, 0, 0xD0, 0x07, 0, 0, 1, 0, 0, 0}));
  auto calls = system.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SPTD E: FF0101"), calls.end());
  // The volume's handle must be closed after the command, or it would stay open while the device
  // reinserts.
  EXPECT_EQ(calls.back(), "close E:");
  // A letter without a volume, or none at all.
  EXPECT_FALSE(deviceSendReinsertCommand(L"Q:\\"));
  // An empty path has no letter to build a device name from and is refused like a letter without a
  // volume.
  EXPECT_FALSE(deviceSendReinsertCommand(L""));
}

}  // namespace
