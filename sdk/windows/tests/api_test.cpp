// The Windows SDK library through its exports, over the Windows stand-in and the emulated drive.
#include "sdk/windows/zuz_names.h"

#include "sdk/common/include/mvk_api.h"
#include "sdk/common/mvk_config.h"
#include "sdk/windows/zuz_windows.h"
#include "testing/emu/SecureDrive.h"
#include "testing/emu/WindowsFrontEnds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr std::array<uint8_t, 16> kDigest = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                             0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Only text ended by CR LF counts as a line: "a\r\nb\r\nc" gives a and b, and the unfinished c is
// dropped.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    out.push_back(text.substr(at, end - at));
  return out;
}

TEST(WindowsLibraryInformation, ListsTheWindowsValuesThenTheFunctionNames) {
  std::vector<char> buffer(4096, 0);
  const auto& code = mvk::config().dllInfoCode;
  // The buffer works both ways: the configured code must stand at its start when GetDllInfo is
  // called, and the text comes back in the same place.
  std::memcpy(buffer.data(), code.data(), code.size());
  ASSERT_EQ(GetDllInfo(buffer.data()), 0);
  std::vector<std::string> got = lines(buffer.data());
  std::vector<std::string> head = {
      "For : quelm_ZOR63", "Version : 20110118", "Version : Standard ver 1.14 , 2009.09.16",
      "Chip : 6394",       "F/W : FF03",         "Mode : 7,21,28",
      "AES : Enable",      "Function List:"};
  // Being strictly longer than the head makes the index head.size() below valid; the test stops
  // here otherwise.
  ASSERT_GT(got.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + long(head.size())), head);
  EXPECT_EQ(got[head.size()], "\tGetDllInfo");
  // An empty line fails here without reading out of range, since index 0 of an empty string gives
  // the terminating zero.
  for (size_t i = head.size(); i < got.size(); ++i) EXPECT_EQ(got[i][0], '\t') << got[i];
}

class WindowsLibrary : public ::testing::Test {
 protected:
  WindowsLibrary() {
    // The digest has to be in the spec before the drive is built from it.
    spec.passwordDigest = kDigest;
    drive = mvkemu::addSecureDrive(emu, spec);
    system.addVolume('E', drive, 0, win::DRIVE_REMOVABLE);
    system.addVolume('F', drive, 1, win::DRIVE_CDROM);
  }
  ~WindowsLibrary() override { ZUZ_CloseAPI(); }

  int init() {
    uint32_t version = 0;
    return ZUZ_InitAPI(&version);
  }
  // The count goes in as the capacity of entries and comes back as the number of drives found, so
  // a second call needs it set again. Each entry must carry its structure size beforehand.
  int list(MvkTokenListInfo* entries, uint32_t& count) {
    for (uint32_t i = 0; i < count; ++i) entries[i].dwTokenListInfoStructSize = MVK_TOKEN_LIST_INFO_SIZE;
    return ZUZ_ListTokens(entries, &count, nullptr, nullptr, 0);
  }
  // The reference leads into the emulator's own state: writing through it changes the drive behind
  // the library's back.
  mvkemu::Area& protectedArea() { return emu.state().drives[size_t(drive)].areas[0]; }

  mvkemu::SecureDriveSpec spec;
  mvkemu::Emulator emu;
  // Built from a reference to emu, so emu must stay declared before it.
  mvkemu::WindowsFrontEnds system{emu};
  int drive = 0;
};

// The route is chosen anew at each start, so every case sets up the process, starts the library,
// asks and closes it again.
TEST_F(WindowsLibrary, RouteFollowsTheAdministratorsGroupOnEveryVersion) {
  struct Case {
    // The major version is in the low byte: 0x0105 is 5.1 and 0x0106 is 6.1.
    win::DWORD version;
    bool administrator;
    int tokenStepFailing;
    int hid;
  } cases[] = {
      {0x0105, false, 0, 1}, {0x0106, false, 0, 1},                         // version 6 is asked too
      {0x0106, true, 0, 0},  {0x0105, true, 0, 0},  {0x0106, false, 2, 0},  // no answer: the pass-through route stays
  };
  int out = -1;
  // Before the start even a good pointer gets 75; once started, a null pointer gets 20.
  EXPECT_EQ(ZUZ_isHID(&out), 75);
  for (const Case& c : cases) {
    system.osVersion = c.version;
    system.administrator = c.administrator;
    system.tokenStepFailing = c.tokenStepFailing;
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(ZUZ_isHID(nullptr), 20);
    ASSERT_EQ(ZUZ_isHID(&out), 0);
    EXPECT_EQ(out, c.hid) << c.version << " " << c.administrator;
    ZUZ_CloseAPI();
  }
}

// Two letters on one drive must give one entry, with E found at unit 0 as the secure area and F at
// unit 1 as the CD-ROM.
TEST_F(WindowsLibrary, ListsOneDriveWithItsLettersAtTheirUnits) {
  ASSERT_EQ(init(), 0);
  MvkTokenListInfo entries[4] = {};
  uint32_t count = 4;
  ASSERT_EQ(list(entries, count), 0);
  ASSERT_EQ(count, 1u);
  uint32_t units = entries[0].dwCountDriveIdentifier;  // packed record: copied out first
  EXPECT_EQ(units, 2u);
  EXPECT_EQ(entries[0].a_cDriveIdentifier[0], 'E');
  EXPECT_EQ(entries[0].a_cDriveIdentifier[1], 'F');
  EXPECT_EQ(entries[0].cSecureAreaDriveIdentifier, 'E');
  EXPECT_EQ(entries[0].cCDROMDriveIdentifier, 'F');
  bool passThrough = false;
  // One command by pass-through is enough here; the loop does not claim that all went that way.
  for (const auto& c : emu.log()) passThrough = passThrough || c.via == "sptd";
  EXPECT_TRUE(passThrough);
}

TEST_F(WindowsLibrary, DeviceInformationOfAListedLetterInEitherCase) {
  ASSERT_EQ(init(), 0);
  MvkTokenListInfo entries[2] = {};
  uint32_t count = 2;
  ASSERT_EQ(list(entries, count), 0);
  ZUZDeviceInfo info{};
  info.dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
  ASSERT_EQ(ZUZ_GetDeviceInfo('e', &info), 0);
  EXPECT_EQ(std::string(info.a_bySerialNumber), spec.serial);
  uint32_t mode = info.iMode;  // packed record: copied out first
  uint32_t hasPassword = info.bIsExistedPasswordPrivateArea, loggedIn = info.bIsLoginPrivateArea;
  EXPECT_EQ(mode, 21u);
  EXPECT_EQ(hasPassword, 1u);
  EXPECT_EQ(loggedIn, 0u);
  ZUZDeviceInfo other{};
  other.dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
  // A letter with no volume gives 34 although the structure is in order.
  EXPECT_EQ(ZUZ_GetDeviceInfo('G', &other), 34);
  // The letter is good this time, so the 20 comes from the structure size alone.
  other.dwDeviceInfoStructSize = 268;
  EXPECT_EQ(ZUZ_GetDeviceInfo('E', &other), 20);
}

TEST_F(WindowsLibrary, LogsInToTheProtectedAreaOverPassThrough) {
  ASSERT_EQ(init(), 0);
  MvkTokenListInfo entries[2] = {};
  uint32_t count = 2;
  ASSERT_EQ(list(entries, count), 0);
  std::array<uint8_t, 16> wrong = kDigest;
  // One flipped bit is the smallest wrong digest.
  wrong[0] ^= 1;
  EXPECT_EQ(ZUZ_Login('E', 1, wrong.data(), 16), 56);
  EXPECT_EQ(protectedArea().open, 0u);
  EXPECT_EQ(ZUZ_Login('E', 1, kDigest.data(), 16), 0);
  EXPECT_NE(protectedArea().open, 0u);
  // A second login with the right digest is told apart from a wrong one: 54 here, 56 above.
  EXPECT_EQ(ZUZ_Login('E', 1, kDigest.data(), 16), 54);
  EXPECT_EQ(ZUZ_Logout('E', 1, 0), 0);
  EXPECT_EQ(protectedArea().open, 0u);
  EXPECT_EQ(ZUZ_Login('Q', 1, kDigest.data(), 16), 34);
  // Every vendor command went in the FF form.
  for (const auto& c : emu.log()) EXPECT_NE(c.cdb[0], 0xF7);
}

}  // namespace

namespace {

// Whole strings are compared, so "pause 100" does not count as "pause 200".
size_t countOf(const std::vector<std::string>& calls, const std::string& call) {
  return size_t(std::count(calls.begin(), calls.end(), call));
}

// Starts the library and lists the drive, then empties the call record, so that a test sees just
// the calls it causes itself.
class WindowsSettling : public WindowsLibrary {
 protected:
  void SetUp() override {
    ASSERT_EQ(init(), 0);
    MvkTokenListInfo entries[2] = {};
    uint32_t count = 2;
    ASSERT_EQ(list(entries, count), 0);
    system.clearCalls();
  }
};

// A pause follows each failed try, the last one included: three failures give 4 tests and 3
// pauses, a unit that never gets ready 11 and 11. The login succeeds in all three cases, as
// readiness does not decide its result.
TEST_F(WindowsSettling, UnitIsAskedUntilReadyAtMostElevenTimesWithPausesAfterFailures) {
  struct Case {
    uint32_t notReady;
    size_t turs, pauses;
  } cases[] = {{0, 1, 0}, {3, 4, 3}, {mvkemu::kNeverReady, 11, 11}};
  for (const Case& c : cases) {
    system.clearCalls();
    // The count is set again for each case, so nothing is left over from the case before.
    emu.state().drives[size_t(drive)].luns[0].notReadyCount = c.notReady;
    ASSERT_EQ(ZUZ_Login('E', 1, kDigest.data(), 16), 0);
    auto calls = system.calls();
    // The settling runs after the login's own commands: count from the last vendor command on.
    auto last =
        std::find_if(calls.rbegin(), calls.rend(), [](const std::string& s) { return s.rfind("SPTD E: FF", 0) == 0; });
    // The reverse distance is the number of calls after the last vendor command. With ten calls
    // and that command at index 6 it is 3, and the tail holds indexes 7 to 9.
    std::vector<std::string> tail(calls.end() - (last - calls.rbegin()), calls.end());
    EXPECT_EQ(countOf(tail, "SPTD E: 000000"), c.turs) << c.notReady;
    EXPECT_EQ(countOf(tail, "pause 200"), c.pauses) << c.notReady;
    // 03 is REQUEST SENSE, which must not follow a login that succeeded.
    EXPECT_EQ(countOf(tail, "SPTD E: 030000"), 0u);
    // Without the logout the next case's login would give 54 instead of 0.
    ASSERT_EQ(ZUZ_Logout('E', 1, 0), 0);
  }
}

TEST_F(WindowsSettling, FailedOperationOnAReadyUnitReadsTheSense) {
  std::array<uint8_t, 16> wrong = kDigest;
  wrong[3] ^= 0x40;
  EXPECT_EQ(ZUZ_Login('E', 1, wrong.data(), 16), 56);
  auto calls = system.calls();
  // Keeps the index size() - 2 below from wrapping around on a short record.
  ASSERT_GE(calls.size(), 3u);
  // The sense request is the last call but one, so exactly one call may follow it.
  EXPECT_EQ(calls[calls.size() - 2], "SPTD E: 030000");
}

// Error 31 is retried, error 5 ends the query at once. Three busy answers still lead to success,
// while eleven use up the first try and its ten repeats and give 50.
TEST_F(WindowsSettling, BusyConfigurationQueryIsAskedAgainUpToTenTimes) {
  struct Case {
    std::vector<win::DWORD> errors;  // answers of the query before it runs
    int status;
  } cases[] = {
      {{31, 31, 31}, 0},
      {std::vector<win::DWORD>(11, 31), 50},
      {{31, 5}, 23},
  };
  for (const Case& c : cases) {
    size_t asked = 0;
    // Only the FF 21 00 query is made to fail. Each one takes the next error from the list, and
    // after the last error the query runs normally.
    system.passThroughError = [&](const std::array<uint8_t, 12>& cdb) -> win::DWORD {
      if (cdb[0] != 0xFF || cdb[1] != 0x21 || cdb[2] != 0x00) return 0;
      return asked < c.errors.size() ? c.errors[asked++] : 0;
    };
    system.clearCalls();
    uint8_t writeProtected = 9;
    EXPECT_EQ(ZUZ_GetWriteProtect('E', &writeProtected), c.status);
    // Each busy answer is followed by a pause, up to ten: 3 errors give 3 and 11 give 10. In the
    // last case the second error stops the retries, so 2 - 1 leaves 1.
    EXPECT_EQ(countOf(system.calls(), "pause 100"), std::min<size_t>(c.errors.size(), 10) - (c.status == 23 ? 1 : 0));
    // The hook refers to asked, which ends with this pass of the loop, so it has to go first.
    system.passThroughError = nullptr;
  }
}

}  // namespace

namespace {

// The pass-through sequence of an operation that changes a volume: lock, dismount, the commands on
// the locked handle (no volume opened), unlock, close; then the unit settles on the letter target.
void expectLockedVolumeSequence(const std::vector<std::string>& calls, const std::string& what) {
  // A call that was not recorded gets the index calls.size(), which then fails the comparisons
  // below.
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  auto lock = at("FSCTL_LOCK E:"), dismount = at("FSCTL_DISMOUNT E:"), unlock = at("FSCTL_UNLOCK E:");
  // Proves that the unlock was recorded and that three more calls follow it. With ten calls it may
  // stand at index 6 at the latest, so the reads at +1, +2 and +3 stay in range.
  ASSERT_LT(unlock, long(calls.size()) - 3) << what;
  EXPECT_LT(lock, dismount) << what;
  EXPECT_LT(dismount, unlock) << what;
  EXPECT_EQ(calls[size_t(unlock) + 1], "close E:") << what;
  size_t onHandle = 0;
  // Between dismount and unlock no open may appear, as the commands must use the handle that holds
  // the lock.
  for (long i = dismount + 1; i < unlock; ++i) {
    EXPECT_EQ(calls[size_t(i)].rfind("open", 0), std::string::npos) << what << ": " << calls[size_t(i)];
    // Counts the vendor commands in between, so that an empty locked section does not pass.
    onHandle += calls[size_t(i)].rfind("SPTD E: FF", 0) == 0;
  }
  EXPECT_GT(onHandle, 0u) << what;
  EXPECT_EQ(calls[size_t(unlock) + 2], "open E: 1") << what;
  EXPECT_EQ(calls[size_t(unlock) + 3], "SPTD E: 000000") << what;
}

TEST_F(WindowsSettling, LoginRunsOnTheLockedVolumeAndLeavesItUnlocked) {
  // The sequence must be the same for an accepted and a refused login: a refusal must not leave
  // the volume locked.
  for (const auto& digest : {kDigest, std::array<uint8_t, 16>{}}) {
    system.clearCalls();
    int status = ZUZ_Login('E', 1, digest.data(), 16);
    EXPECT_EQ(status, digest == kDigest ? 0 : 56);
    expectLockedVolumeSequence(system.calls(), "login");
    if (status == 0) {
      ASSERT_EQ(ZUZ_Logout('E', 1, 0), 0);
    }
  }
}

// The cases run in order on one drive, each starting from the state the one before has left:
// protection is set, then cleared, and the password is removed before a new one is set.
TEST_F(WindowsSettling, OtherVolumeChangingFunctionsRunOnTheLockedVolumeToo) {
  const unsigned char label[] = "ZIRO";
  struct Case {
    const char* what;
    std::function<int()> call;
    std::function<bool()> done;
  } cases[] = {
      {"write protection", [] { return ZUZ_SetWriteProtect('E', 1, 0); },
       [] {
         uint8_t on = 0;
         return ZUZ_GetWriteProtect('E', &on) == 0 && on == 1;
       }},
      {"write protection cleared", [] { return ZUZ_SetWriteProtect('E', 0, 0); },
       [] {
         uint8_t on = 1;
         return ZUZ_GetWriteProtect('E', &on) == 0 && on == 0;
       }},
      {"temporary write protection", [] { return ZUZ_SetWriteProtect_Temporarily('E', 1, 0); },
       [] {
         bool on = false;
         return ZUZ_GetWriteProtect_Temporarily('E', &on) == 0 && on;
       }},
      {"temporary write protection cleared", [] { return ZUZ_SetWriteProtect_Temporarily('E', 0, 0); },
       [] {
         bool on = true;
         return ZUZ_GetWriteProtect_Temporarily('E', &on) == 0 && !on;
       }},
      {"format", [&] { return ZUZ_FormatPartition('E', label, 4); }, [] { return true; }},
      {"password reset", [] { return ZUZ_ResetPassword('E', 1, nullptr, 0); },
       [&] { return protectedArea().securedSize == 0; }},
      {"password set", [] { return ZUZ_SetPassword('E', 1, kDigest.data(), 16, 0); },
       [&] { return protectedArea().securedSize != 0; }},
  };
  // The protected area is opened once, before the first case, and the cases share that login.
  ASSERT_EQ(ZUZ_Login('E', 1, kDigest.data(), 16), 0);
  for (const Case& c : cases) {
    system.clearCalls();
    EXPECT_EQ(c.call(), 0) << c.what;
    // Judged before done runs, because the getters in done record calls of their own.
    expectLockedVolumeSequence(system.calls(), c.what);
    EXPECT_TRUE(c.done()) << c.what;
  }
}

// A volume-changing function whose own command fails on the locked volume's handle reports the failure, and
// the volume is unlocked all the same; the same call without the fault succeeds.
TEST_F(WindowsSettling, ACommandThatFailsOnTheLockedVolumeFailsItsFunction) {
  struct Case {
    const char* what;
    std::array<uint8_t, 3> code;
    std::function<int()> call;
  } cases[] = {
      {"login", {0xFF, 0xA4, 0x00}, [] { return ZUZ_Login('E', 1, kDigest.data(), 16); }},
      {"write protection", {0xFF, 0x26, 0x00}, [] { return ZUZ_SetWriteProtect('E', 1, 0); }},
  };
  // The login has to come first: its second call opens the area, and the write protection case
  // then works on the open drive.
  for (const Case& c : cases) {
    const std::array<uint8_t, 3> code = c.code;
    // Only commands that begin with the three bytes of the case fail; locking, dismounting and all
    // other commands work as usual.
    system.passThroughError = [code](const std::array<uint8_t, 12>& cdb) -> win::DWORD {
      return std::equal(code.begin(), code.end(), cdb.begin()) ? win::ERROR_GEN_FAILURE : 0;
    };
    system.clearCalls();
    // Any failure code will do, since the test is about the failure not being lost.
    EXPECT_NE(c.call(), 0) << c.what;
    system.passThroughError = nullptr;
    const auto calls = system.calls();
    char sent[32];
    // Spells the command as the call record does, for example "SPTD E: FFA400".
    std::snprintf(sent, sizeof sent, "SPTD E: %02X%02X%02X", code[0], code[1], code[2]);
    const auto failed = std::find(calls.begin(), calls.end(), sent);
    ASSERT_NE(failed, calls.end()) << c.what;
    EXPECT_LT(std::find(calls.begin(), calls.end(), "FSCTL_DISMOUNT E:"), failed) << c.what;
    // The search starts at the failed command, so an unlock recorded before it would not count.
    EXPECT_NE(std::find(failed, calls.end(), "FSCTL_UNLOCK E:"), calls.end()) << c.what;
    if (std::string(c.what) == "login") {
      EXPECT_EQ(protectedArea().open, 0u);
    }
    // The same call without the fault shows that the failure left neither the volume locked nor
    // the drive unusable.
    EXPECT_EQ(c.call(), 0) << c.what;
  }
  EXPECT_NE(protectedArea().open, 0u);
  uint8_t on = 0;
  EXPECT_EQ(ZUZ_GetWriteProtect('E', &on), 0);
  EXPECT_EQ(on, 1);
}

// A volume that cannot be locked or dismounted stops the login with 50 before it takes effect. A
// failing unlock comes after the login has been done and so does not change its result.
TEST_F(WindowsSettling, VolumeResultsAreFoldedIntoTheApiCodes) {
  struct Case {
    int lockFailures, dismountFailures, unlockFailures, accessMode;
    int status;
  } cases[] = {
      {6, 0, 0, 1, 50},  // never locked
      {0, 4, 0, 1, 50},  // never dismounted
      {0, 0, 6, 1, 0},   // unlock failure alone: the login stands
  };
  for (const Case& c : cases) {
    mvkemu::WindowsVolume& v = system.volume('E');
    // All three counters are set in every case, so failures not used up earlier cannot reach the
    // next one.
    v.lockFailures = c.lockFailures;
    v.dismountFailures = c.dismountFailures;
    v.unlockFailures = c.unlockFailures;
    EXPECT_EQ(ZUZ_Login('E', 1, kDigest.data(), 16), c.status);
    // Only the case that logged in has something to undo.
    if (c.status == 0) {
      EXPECT_EQ(ZUZ_Logout('E', 1, 0), 0);
    }
  }
}

}  // namespace

namespace {

TEST_F(WindowsSettling, ModeThirtyOneResizeChecksItsSizesAndTheMode) {
  // Either size being zero gives 20 even on this drive of the wrong mode, so the sizes are judged
  // before the mode.
  EXPECT_EQ(ZUZ_ResizeCDPartition_M31('E', 2048, 0), 20);
  EXPECT_EQ(ZUZ_ResizeCDPartition_M31('E', 0, 2048), 20);
  EXPECT_EQ(ZUZ_ResizeCDPartition_M31('E', 2048, 2048), 34);  // a mode-21 drive
}

}  // namespace

namespace {

// Adds the second drive before the library starts, so that one listing finds both. Its only letter
// is H, for unit 0.
class ModeEight : public WindowsLibrary {
 protected:
  void SetUp() override {
    // A second drive in mode 8: one unit, its protected area a volume of its own.
    mvkemu::SecureDriveSpec eight;
    eight.serial = "SN-EMU-0008";
    eight.info.mode = 8;
    eight.secureNode = 2;
    eight.cdromNode = 3;
    eight.passwordDigest = kDigest;
    int d = mvkemu::addSecureDrive(emu, eight);
    system.addVolume('H', d, 0, win::DRIVE_REMOVABLE);
    ASSERT_EQ(init(), 0);
    MvkTokenListInfo entries[4] = {};
    uint32_t count = 4;
    ASSERT_EQ(list(entries, count), 0);
    // Both drives must be listed, or the tests on H would fail for another reason.
    ASSERT_EQ(count, 2u);
    system.clearCalls();
  }
};

TEST_F(ModeEight, LoginLocksTheSecureUnitsVolumeWhichMustBeRemovable) {
  // The lower-case letter must lead to the volume recorded as H.
  ASSERT_EQ(ZUZ_Login('h', 1, kDigest.data(), 16), 0);
  auto calls = system.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "FSCTL_LOCK H:"), calls.end());
  ASSERT_EQ(ZUZ_Logout('H', 1, 0), 0);

  // The type changes only after the logout, so the refusal below cannot come from an area that is
  // still open.
  system.volume('H').type = win::DRIVE_FIXED;
  system.clearCalls();
  EXPECT_EQ(ZUZ_Login('H', 1, kDigest.data(), 16), 34);
  calls = system.calls();
  // The refusal must come before the volume is touched, so no lock may be recorded.
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "FSCTL_LOCK H:"), calls.end());
}

}  // namespace

namespace {

// A process without administrator rights: the drive is found on the USB tree, switched into HID
// mode and reached over its HID interface.
class HidRouteLibrary : public WindowsLibrary {
 protected:
  HidRouteLibrary() {
    system.administrator = false;
    system.addUsbHub("ROOT0", 2);
    system.addUsbController(0, true, "ROOT0");
    mvkemu::WindowsUsbDevice usb;
    // Ties the USB device to the emulated drive that E and F already use, so both routes would
    // reach the same state.
    usb.drive = drive;
    usb.modeText = u"U3-ZIRO-MODE-TEXT-AB1B1C1000";
    system.plugUsbDevice("ROOT0", 2, usb);
    // The letter and its storage interface agree in device type and number (disk, 3) but differ in
    // the partition, 1 against 0. For F all three values are equal.
    system.volume('E').number = {win::FILE_DEVICE_DISK, 3, 1};
    system.volume('F').number = {win::FILE_DEVICE_CD_ROM, 1, 0};
    // Both interfaces carry this one identifier, which ends in the drive's serial number, so disk
    // and CD-ROM belong to the same USB device.
    const std::string id = "USB\\VID_1B1C&PID_E010\\" + spec.serial;
    system.addStorageInterface({"\\\\?\\usbstor#disk&ven_moravik&prod_ziro&rev_1.00#" + spec.serial +
                                    "&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
                                id,
                                false,
                                {win::FILE_DEVICE_DISK, 3, 0}});
    system.addStorageInterface({"\\\\?\\usbstor#cdrom&ven_moravik&prod_ziro&rev_1.00#" + spec.serial +
                                    "&1#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
                                id,
                                true,
                                {win::FILE_DEVICE_CD_ROM, 1, 0}});
  }
};

TEST_F(HidRouteLibrary, ListsTheSwitchedDriveAndServesItOverItsHidChannel) {
  ASSERT_EQ(init(), 0);
  int ready = -1;
  ASSERT_EQ(ZUZ_isReady_HIDmode(&ready), 0);
  EXPECT_EQ(ready, 1);
  MvkTokenListInfo entries[2] = {};
  uint32_t count = 2;
  ASSERT_EQ(list(entries, count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].cSecureAreaDriveIdentifier, 'E');
  EXPECT_EQ(entries[0].cCDROMDriveIdentifier, 'F');
  // The number and order of the requests are fixed here, so one request more or less fails the
  // test.
  EXPECT_EQ(system.usbDevice(0).shortStringRequests, (std::vector<int>{5, 5, 6, 6, 5, 5}));

  ZUZDeviceInfo info{};
  info.dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
  // The CD-ROM's letter, in lower case, must lead to the same drive and serial number as E.
  ASSERT_EQ(ZUZ_GetDeviceInfo('f', &info), 0);
  EXPECT_EQ(std::string(info.a_bySerialNumber), spec.serial);
  EXPECT_EQ(ZUZ_Login('E', 1, kDigest.data(), 16), 0);
  EXPECT_NE(protectedArea().open, 0u);
  EXPECT_EQ(ZUZ_Logout('E', 1, 0), 0);
  EXPECT_EQ(protectedArea().open, 0u);
  // Nothing went by pass-through, no volume was locked, and the unit was not polled for readiness
  // (a poll over the HID channel would fail every time and pause after each try).
  EXPECT_EQ(countOf(system.calls(), "pause 200"), 0u);
  // Covers the whole log from the start of the library on, so discovery may not use pass-through
  // either.
  for (const auto& c : emu.log()) EXPECT_EQ(c.via, "hid");
  for (const auto& call : system.calls()) EXPECT_EQ(call.find("FSCTL"), std::string::npos) << call;
}

TEST_F(HidRouteLibrary, DeviceInformationWaitsForAReadyDrive) {
  ASSERT_EQ(init(), 0);
  MvkTokenListInfo entries[2] = {};
  uint32_t count = 2;
  ASSERT_EQ(list(entries, count), 0);
  // The drive is gone from the tree: no drive is ready.
  system.usbDevice(0).openPipes = 0;
  ZUZDeviceInfo info{};
  info.dwDeviceInfoStructSize = ZUZ_DEVICE_INFO_SIZE;
  // The letter was listed a moment ago, yet the answer is 19: the earlier listing is not enough
  // when the drive can no longer be reached.
  EXPECT_EQ(ZUZ_GetDeviceInfo('E', &info), 19);
}

// Two refusals are told apart: 19 when no drive at all is found, 20 when the other drive is found
// but the letter H is not.
TEST_F(ModeEight, SecureLetterThatDiscoveryCannotFindRefusesTheLogin) {
  struct Case {
    bool otherDriveFound;
    int status;
  } cases[] = {{false, 19}, {true, 20}};
  for (const Case& c : cases) {
    // Discovery's INQUIRY fails on H (and on every letter when no drive is to be found).
    system.volumeError = [&](char letter, const std::array<uint8_t, 12>& cdb) -> win::DWORD {
      // 12 is INQUIRY. With otherDriveFound set just H fails; without it every letter does. Other
      // commands are left alone.
      return cdb[0] == 0x12 && (letter == 'H' || !c.otherDriveFound) ? win::ERROR_GEN_FAILURE : 0;
    };
    system.clearCalls();
    EXPECT_EQ(ZUZ_Login('H', 1, kDigest.data(), 16), c.status);
    auto calls = system.calls();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "FSCTL_LOCK H:"), calls.end());
  }
  // The hook refers to the local cases, so it is removed before they go out of scope.
  system.volumeError = nullptr;
}

TEST_F(WindowsLibrary, OldestVersionOnPassThroughSendsNoWakingQueries) {
  // Empties the log first and so counts the FF 21 commands of a single write protection query,
  // whatever their third byte.
  auto configurationQueries = [&] {
    emu.clearLog();
    uint8_t writeProtected = 0;
    EXPECT_EQ(ZUZ_GetWriteProtect('E', &writeProtected), 0);
    return std::count_if(emu.log().begin(), emu.log().end(),
                         [](const auto& c) { return c.cdb[0] == 0xFF && c.cdb[1] == 0x21; });
  };
  MvkTokenListInfo entries[2] = {};
  uint32_t count = 2;
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(list(entries, count), 0);
  auto usual = configurationQueries();
  // The library is closed and started again so that it runs under the version set below from its
  // start.
  ZUZ_CloseAPI();
  system.osVersion = 0x0005;
  ASSERT_EQ(init(), 0);
  // The first listing has overwritten the count with the number found, so the capacity is set
  // again.
  count = 2;
  ASSERT_EQ(list(entries, count), 0);
  EXPECT_EQ(configurationQueries(), usual);
  // Without this the equality above would also hold if neither version had sent a query.
  EXPECT_GT(usual, 0);
}

// A FAT volume starts with a boot sector that ends in 55 AA.
bool bootSectorOn(const mvkemu::Lun& unit) {
  auto it = unit.sectors.find(0);
  // The tests run from left to right: a sector that was never written or has another size ends
  // them before bytes 510 and 511 are read.
  return it != unit.sectors.end() && it->second.size() == 512 && it->second[510] == 0x55 && it->second[511] == 0xAA;
}

TEST_F(HidRouteLibrary, ProtectedAreaResizeFormatsTheSecureUnitOverTheHidChannel) {
  ASSERT_EQ(init(), 0);
  MvkTokenListInfo entries[2] = {};
  uint32_t count = 2;
  ASSERT_EQ(list(entries, count), 0);
  // Puts the area in the state that a password reset leaves, which fits the null password in the
  // resize below.
  protectedArea().securedSize = 0;
  ASSERT_EQ(ZUZ_ResizePartition('E', 4096, nullptr, 0), 0);
  EXPECT_TRUE(bootSectorOn(emu.state().drives[size_t(drive)].luns[0]));
  for (const auto& c : emu.log()) EXPECT_EQ(c.via, "hid");
}

TEST_F(WindowsSettling, ProtectedAreaResizeOverPassThroughLeavesTheFormatToLater) {
  protectedArea().securedSize = 0;
  ASSERT_EQ(ZUZ_ResizePartition('E', 4096, nullptr, 0), 0);
  // The same resize writes the boot sector on the HID route; here the sector must still be missing
  // when the call returns.
  EXPECT_FALSE(bootSectorOn(emu.state().drives[size_t(drive)].luns[0]));
  expectLockedVolumeSequence(system.calls(), "resize");
}

// The hidden area's sectors and the CD-ROM area's blocks through either route.
void hiddenAndCdromRoundTrip(mvkemu::Emulator& emu, int drive) {
  // The hidden area has to be present in the drive's state before its sectors are written.
  emu.state().drives[size_t(drive)].areas[255] = mvkemu::Area{1000, 0, 0, 0};
  // 300 sectors are more than one run of 128, so the transfer has to be split.
  std::vector<unsigned char> data(300 * 512), back(data.size());
  // 7 * 512 is a multiple of 256, so i * 7 alone would repeat in every sector. Adding i / 512
  // makes neighbours differ: sector 0 starts with 0 and sector 1 with 1, so swapped sectors show
  // up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 512);
  ASSERT_EQ(ZUZ_WriteHiddenArea('E', 0, 300, data.data()), 0);
  ASSERT_EQ(ZUZ_ReadHiddenArea('E', 0, 300, back.data()), 0);
  EXPECT_EQ(back, data);
  std::vector<uint8_t> block(2048);
  // The pattern repeats every 251 bytes and so is out of step with 512-byte pieces: the first
  // starts with 255, the second with 245.
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(255 - i % 251);
  // The block is put straight into unit 1, so the read is checked against data that no export has
  // written.
  emu.state().drives[size_t(drive)].luns[1].sectors[3] = block;
  std::vector<unsigned char> read(2048);
  ASSERT_EQ(ZUZ_ReadBlockCDROM('F', 3, 1, read.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.end()), block);
}

// SetUp has already started the library and listed the drive, so the round trip can begin at once.
TEST_F(WindowsSettling, HiddenAreaAndCdromBlocksOverPassThrough) { hiddenAndCdromRoundTrip(emu, drive); }

TEST_F(HidRouteLibrary, HiddenAreaAndCdromBlocksTravelAsMultiSectorCommandsOverTheHidChannel) {
  ASSERT_EQ(init(), 0);
  MvkTokenListInfo entries[2] = {};
  uint32_t count = 2;
  ASSERT_EQ(list(entries, count), 0);
  // Removes the commands of start and listing, so the log holds the round trip alone.
  emu.clearLog();
  hiddenAndCdromRoundTrip(emu, drive);
  // The drive holds what was written, sector by sector.
  const auto& hidden = emu.state().drives[size_t(drive)].hiddenSectors;
  // The last of the 300 sectors must exist before at() reads it, which would throw otherwise.
  ASSERT_TRUE(hidden.count(299));
  // Repeats the fill formula for byte 5 of sector 299. Modulo 256 that is 35 + 43 = 78.
  EXPECT_EQ(hidden.at(299)[5], uint8_t((299 * 512 + 5) * 7 + 299));
  // Hidden sectors at unit FF in runs of 128 (FF 05 01 writes, FF 06 01 reads), the CD-ROM block as
  // its four 512-byte pieces of unit 1; the first sector and the count little-endian.
  struct Expected {
    uint8_t code, unit;
    uint32_t first, count;
  };
  // 300 sectors split into 128, 128 and 44, starting at 0, 128 and 256, first written and then
  // read. CD-ROM block 3 of 2048 bytes starts at 512-byte sector 3 * 4 = 12 and takes 4 of them.
  std::vector<Expected> expected = {{0x05, 0xFF, 0, 128}, {0x05, 0xFF, 128, 128}, {0x05, 0xFF, 256, 44},
                                    {0x06, 0xFF, 0, 128}, {0x06, 0xFF, 128, 128}, {0x06, 0xFF, 256, 44},
                                    {0x06, 0x01, 12, 4}};
  std::vector<Expected> sent;
  for (const auto& c : emu.log()) {
    EXPECT_EQ(c.via, "hid");
    // Picks out the multi-sector reads and writes; other commands in the log are checked for their
    // route only.
    if (c.cdb[0] == 0xFF && c.cdb[2] == 0x01 && (c.cdb[1] == 0x05 || c.cdb[1] == 0x06))
      sent.push_back({c.cdb[1], c.cdb[3], uint32_t(c.cdb[4] | c.cdb[5] << 8 | c.cdb[6] << 16 | c.cdb[7] << 24),
                      uint32_t(c.cdb[8] | c.cdb[9] << 8 | c.cdb[10] << 16 | c.cdb[11] << 24)});
  }
  // The lengths must agree before the loop, which uses one index for both lists.
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].code, expected[i].code) << i;
    EXPECT_EQ(sent[i].unit, expected[i].unit) << i;
    EXPECT_EQ(sent[i].first, expected[i].first) << i;
    EXPECT_EQ(sent[i].count, expected[i].count) << i;
  }
}

}  // namespace
