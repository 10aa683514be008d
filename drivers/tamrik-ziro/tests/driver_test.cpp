// The plug-in's exports, Load and the bring-up slots.
#include "commonlibs_test/build_paths.h"
#include "commonlibs_test/temp_folder.h"
#include "driver_fixture.h"

#include "data/json.h"

#include <dlfcn.h>
#include <fstream>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using zirotest::DriverTest;
using zirotest::Session;

// Checks the plug-in from its exported symbols up to the bring-up of a drive. Two tests look at
// exports and device matching; the DriverTest cases call Load and the table's slots on a core-like
// Session over emulated drives. Calls to the ZUZ_ interface are recorded, so the tests compare
// their order, arguments and statuses, and scripted statuses force failures. Each successful load
// is paired with a finalize, because the interface stays open until the last record is gone. The
// settings tests at the end load the configuration from a file and the environment.
const std::string kPassword = "ziro-pass";

TEST(ZiroPlugin, Exports) {
  void *library = dlopen(ZIRO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // dlsym gives the address of the exported variable, which is itself a pointer, hence the extra
  // level of indirection.
  auto name = static_cast<const wchar_t *const *>(dlsym(library, "GenericName"));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(*name, L"Quelm Tamrik 4411 ZIRO");
  EXPECT_EQ(dlsym(library, "PreventUnload"), nullptr);
  auto prepare = reinterpret_cast<DriverPrepareFn>(dlsym(library, "Prepare"));
  ASSERT_NE(prepare, nullptr);
  // Starts as an empty list, so a head that is still null afterwards shows that Prepare added no
  // device.
  ListNode *devices = nullptr;
  prepare(&devices);
  EXPECT_EQ(devices, nullptr);
  EXPECT_NE(dlsym(library, "Manages"), nullptr);
  EXPECT_NE(dlsym(library, "Load"), nullptr);
  dlclose(library);
}

TEST(ZiroPlugin, ManagesThroughTheHardwareDatabase) {
  struct Case {
    const wchar_t *database;
    uint32_t vid, pid;
    int managed;
  };
  // The ids are hexadecimal text: "ABCD" has to match the number 0xABCD. Either the admin or the
  // HID id of a pair is enough.
  const wchar_t *only4411 = L"{\"Tamrik_4411\":{\"VID\":\"ABCD\",\"PIDs\":[{\"admin\":\"0001\",\"HID\":\"0002\"}]}}";
  // The refused rows differ from a match in one point: an unlisted product, another vendor, a
  // missing VID, or a family name the driver does not take. The Halvane_Vardel row shows that a
  // second family is accepted beside Tamrik_4411.
  const Case cases[] = {
      {only4411, 0xABCD, 0x0002, 1},
      {only4411, 0xABCD, 0x0001, 1},
      {only4411, 0xABCD, 0x0003, 0},
      {only4411, 0xABCE, 0x0001, 0},
      {L"{\"Tamrik_4411\":{\"PIDs\":[{\"admin\":\"0001\",\"HID\":\"0002\"}]}}", 0xABCD, 0x0001, 0},
      {L"{\"Halvane_Vardel\":{\"VID\":\"1111\",\"PIDs\":[{\"admin\":\"0005\"}]},"
       L"\"Tamrik_4411\":{\"VID\":\"ABCD\",\"PIDs\":[{\"admin\":\"0001\"}]}}",
       0x1111, 0x0005, 1},
      {L"{\"Other\":{\"VID\":\"ABCD\",\"PIDs\":[{\"admin\":\"0001\"}]}}", 0xABCD, 0x0001, 0},
  };
  for (const Case &c : cases) {
    JSONValue *db = jsonValueParseWcs(c.database, nullptr, 0);
    ASSERT_NE(db, nullptr);
    DeviceInfo device{};
    device.vendorId = c.vid;
    device.productId = c.pid;
    EXPECT_EQ(Manages(&device, db), c.managed) << c.vid << ":" << c.pid;
    jsonValueFree(db);
  }
}

TEST_F(DriverTest, LoadMatchesThePublicSerialAndLocksTheCdArea) {
  // The drive in place 0 gets token 0x10 and the one in place 1 token 0x20. Asking for S2
  // therefore makes Load open and reject S1 first.
  zuztest::addHiddenDrive(emu_, "S1", zuztest::digestOf(kPassword), 0);
  zuztest::addHiddenDrive(emu_, "S2", zuztest::digestOf(kPassword), 1);
  Session session(L"S2");
  ASSERT_NE(session.load(), nullptr);
  EXPECT_EQ(session.record()->token, 0x20);
  EXPECT_EQ(session.record()->infoToken, 0x20);
  EXPECT_STREQ(session.record()->info.a_bySerialNumber, "S2");

  // The first open, info and close belong to the rejected S1. S2 is then opened and stays open,
  // its CD area is locked, and the info is read once more afterwards. The indexes used below count
  // from this list, so calls[4] is the close of S1 and calls[8] the lock.
  std::vector<std::string> expected = {"InitAPI",        "ListTokens",    "MacOpenDevice", "GetDeviceInfo",
                                       "MacCloseDevice", "MacOpenDevice", "GetDeviceInfo", "GetDeviceInfo",
                                       "LockCDROM",      "GetDeviceInfo"};
  EXPECT_EQ(names(), expected);
  const auto &calls = zuzrec::calls();
  EXPECT_EQ(calls[1].args, std::vector<int64_t>{230});
  EXPECT_EQ(calls[2].args[0], 0x10);
  EXPECT_EQ(calls[4].args[0], 0x10);
  EXPECT_EQ(calls[5].args[0], 0x20);
  EXPECT_EQ(calls[8].args, (std::vector<int64_t>{0x20, 512}));
  EXPECT_EQ(calls[8].bytes, zirotest::hex(ziro::config().cdModulus));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_TRACE, "Different serial for 0: S2 != S1"));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Matched S2"));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Driver loaded"));
  // Must be read before finalize(), which clears the session's table; record() is just a cast of
  // that pointer.
  uint32_t locked = session.record()->info.bIsCDLocked;
  EXPECT_EQ(locked, 1u);
  EXPECT_EQ(session.finalize(), DE_OK);

  // Locked now: not locked again.
  zuzrec::calls().clear();
  // The lock is kept in the emulated drive, not in the record, so a fresh Load finds it set and
  // skips LockCDROM.
  ASSERT_NE(session.load(), nullptr);
  EXPECT_TRUE(callsOf("LockCDROM").empty());
  EXPECT_EQ(session.finalize(), DE_OK);
}

TEST_F(DriverTest, LoadWithoutAPublicVolumeOrAMatchGivesNull) {
  zuztest::addHiddenDrive(emu_, "S1", zuztest::digestOf(kPassword));
  {
    // "?" as the public path counts as no public volume, even though the serial S1 would match the
    // drive.
    Session session(L"S1", L"?");
    EXPECT_EQ(session.load(), nullptr);
    EXPECT_TRUE(log_.inOrder({"Public volume not specified, bailing out...", "Failed to initialise the device"}));
  }
  // The reference Load took is given back: the interface is ended again.
  EXPECT_EQ(names().back(), "CloseAPI");

  zuzrec::calls().clear();
  // No drive has this serial, so S1 is opened and asked once, and then Load gives up and ends the
  // interface.
  Session other(L"S9");
  EXPECT_EQ(other.load(), nullptr);
  for (const auto &c : callsOf("GetDeviceInfo")) EXPECT_EQ(c.args[0], 0x10);
  EXPECT_EQ(callsOf("GetDeviceInfo").size(), 1u);
  EXPECT_EQ(names().back(), "CloseAPI");
  // Two, because the log still holds the message from the session without a public path.
  EXPECT_EQ(log_.count("Failed to initialise the device"), 2);

  // A listing that fails leaves nothing to match: no drive is opened.
  zuzrec::calls().clear();
  script("ListTokens", {19});
  Session unlisted(L"S1");
  EXPECT_EQ(unlisted.load(), nullptr);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to list devices: 19"));
  EXPECT_EQ(names(), (std::vector<std::string>{"InitAPI", "ListTokens", "CloseAPI"}));
}

TEST_F(DriverTest, LoadReportsAFailedStart) {
  zuztest::addHiddenDrive(emu_, "S1", zuztest::digestOf(kPassword));
  // The message below prints the status in hexadecimal: 21 is 0x15. The listing failure in the
  // test above is printed in decimal.
  script("InitAPI", {21});
  Session session(L"S1");
  EXPECT_EQ(session.load(), nullptr);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to initialise API: 15 for Quelm Tamrik 4411 ZIRO"));
  // No CloseAPI follows, since a start that failed left no reference to give back.
  EXPECT_EQ(names(), std::vector<std::string>{"InitAPI"});
}

TEST_F(DriverTest, FinalizeEndsTheInterfaceWithTheLastRecord) {
  zuztest::addHiddenDrive(emu_, "S1", zuztest::digestOf(kPassword), 0);
  zuztest::addHiddenDrive(emu_, "S2", zuztest::digestOf(kPassword), 1);
  Session first(L"S1"), second(L"S2");
  ASSERT_NE(first.load(), nullptr);
  ASSERT_NE(second.load(), nullptr);
  // The second Load succeeds although its InitAPI answered 76: the interface is already running
  // for the first record.
  EXPECT_EQ(callsOf("InitAPI").back().status, 76);

  size_t mark = zuzrec::calls().size();
  EXPECT_EQ(first.finalize(), DE_OK);
  // The second record still needs the interface, so the first closes its own drive and leaves
  // CloseAPI out.
  EXPECT_EQ(names(mark), std::vector<std::string>{"MacCloseDevice"});
  mark = zuzrec::calls().size();
  // A close that fails turns the result into DE_ERROR, but the interface must still be ended, or
  // it would stay open with no record left.
  script("MacCloseDevice", {260});
  EXPECT_EQ(second.finalize(), DE_ERROR);
  EXPECT_EQ(names(mark), (std::vector<std::string>{"MacCloseDevice", "CloseAPI"}));
}

// Whether another holder could claim the drive with this serial now (the claim's own lock file).
bool claimable(const std::string &folder, const std::string &serial) {
  // O_CREAT lets a serial that was never claimed be tested too: the new file has no lock on it and
  // counts as free.
  int fd = open((folder + "/mvk-drive-" + serial + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // An flock lock belongs to the open file, not the process, so this separate open conflicts with
  // a claim held in the same process. LOCK_NB makes it fail at once instead of waiting for the
  // holder.
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  // Closing also drops a lock just taken, so the check leaves no claim behind.
  close(fd);
  return free;
}

// The second Load opens the first record's drive to compare its serial and closes it again; the
// first record keeps its claim.
TEST_F(DriverTest, EveryRecordKeepsTheClaimOfItsDrive) {
  zuztest::addHiddenDrive(emu_, "S1", zuztest::digestOf(kPassword), 0);
  zuztest::addHiddenDrive(emu_, "S2", zuztest::digestOf(kPassword), 1);
  Session first(L"S1"), second(L"S2");
  ASSERT_NE(first.load(), nullptr);
  EXPECT_FALSE(claimable(claims_, "S1"));
  ASSERT_NE(second.load(), nullptr);
  // Token 0x10 is the first record's drive, opened by the second Load for its serial. Closing that
  // handle must not release the first record's claim.
  EXPECT_EQ(callsOf("MacCloseDevice").back().args[0], 0x10);
  EXPECT_FALSE(claimable(claims_, "S1"));
  EXPECT_FALSE(claimable(claims_, "S2"));
  EXPECT_EQ(first.finalize(), DE_OK);
  // Finalizing gives up the record's own claim and leaves the other one in place.
  EXPECT_TRUE(claimable(claims_, "S1"));
  EXPECT_FALSE(claimable(claims_, "S2"));
  EXPECT_EQ(second.finalize(), DE_OK);
  EXPECT_TRUE(claimable(claims_, "S2"));
}

TEST_F(DriverTest, InitializePreparesANewDrive) {
  int d = zuztest::addHiddenDrive(emu_, "S1", zuztest::digestOf(kPassword));
  Session session(L"S1");
  ASSERT_NE(session.load(), nullptr);
  // The code is the serial's MD5 digest folded into 7 bytes by XOR: digest bytes 0, 7 and 14 meet
  // in code byte 0, bytes 1, 8 and 15 in byte 1, and the other code bytes take two each. Load has
  // already put it in the record.
  auto code = factoryCode("S1");
  EXPECT_EQ(zirotest::hex(session.record()->readCode, 7), zirotest::hex(code));

  size_t mark = zuzrec::calls().size();
  script("ResetPassword", {0});
  EXPECT_EQ(session.table()->DeviceInitialize(session.get(), 30000), DE_OK);
  // The page read decides the path. It fails here, so the page passwords are set, the area is
  // closed, the password is reset to the factory digest, and the area is opened again for later
  // use.
  EXPECT_EQ(names(mark),
            (std::vector<std::string>{"OpenContinuousAccess", "Get_Current_Number_of_Attempts_ProtectHidden",
                                      "ReadProtectHidden", "SetPWS_ProtectHidden", "CloseContinuousAccess",
                                      "ResetPassword", "OpenContinuousAccess"}));
  const auto &calls = zuzrec::calls();
  EXPECT_EQ(calls[mark].args, (std::vector<int64_t>{0x10, 2}));
  EXPECT_EQ(calls[mark + 1].args, (std::vector<int64_t>{0x10, 0}));
  EXPECT_EQ(calls[mark + 2].status, 53);
  // The page range is inclusive, from 0 to the last page, and 7 is the length of the code in
  // bytes.
  EXPECT_EQ(calls[mark + 3].args, (std::vector<int64_t>{0x10, 0, zuztest::kHiddenPages - 1, 7, 3}));
  EXPECT_EQ(calls[mark + 3].bytes, zirotest::hex(code));
  EXPECT_EQ(calls[mark + 5].args, (std::vector<int64_t>{0x10, 1, 16}));
  EXPECT_EQ(calls[mark + 5].bytes, zirotest::hex(ziro::config().factoryDigest));
  EXPECT_EQ(calls[mark + 5].text, "Encrypted");
  // The same code serves as both read and write password of a page.
  EXPECT_EQ(drive(d).hiddenPages[1].readPassword, std::vector<uint8_t>(code.begin(), code.end()));
  EXPECT_EQ(drive(d).hiddenPages[1].writePassword, std::vector<uint8_t>(code.begin(), code.end()));

  // Pages with passwords: nothing more to do.
  mark = zuzrec::calls().size();
  // The read now succeeds, so initialization stops after it. Setting the passwords or resetting
  // again would show up as further calls.
  EXPECT_EQ(session.table()->DeviceInitialize(session.get(), 30000), DE_OK);
  EXPECT_EQ(names(mark),
            (std::vector<std::string>{"OpenContinuousAccess", "Get_Current_Number_of_Attempts_ProtectHidden",
                                      "ReadProtectHidden"}));
  EXPECT_EQ(zuzrec::calls().back().status, 0);
  EXPECT_EQ(session.finalize(), DE_OK);
}

TEST_F(DriverTest, InitializeReportsAFailedReopen) {
  zuztest::addHiddenDrive(emu_, "S1", zuztest::digestOf(kPassword));
  Session session(L"S1");
  ASSERT_NE(session.load(), nullptr);
  script("ResetPassword", {0});
  // Statuses are used up in order, one per call: kPass lets the first open through, and 21 meets
  // the reopen after the reset.
  script("OpenContinuousAccess", {zuzrec::kPass, 21});
  EXPECT_EQ(session.table()->DeviceInitialize(session.get(), 30000), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to reopen the hidden area: 21"));
  // Now the first open fails, which gives the other message. The record can still be finalized
  // normally afterwards.
  script("OpenContinuousAccess", {34});
  EXPECT_EQ(session.table()->DeviceInitialize(session.get(), 30000), DE_ERROR);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_INFO, "Failed to open the hidden area: 34"));
  EXPECT_EQ(session.finalize(), DE_OK);
}

TEST(ZiroSettings, ABadValueIsDroppedAndNamed) {
  LogCapture log{3};
  // Eight digits make 4 bytes where 16 are needed, so the default stays. The exponent is 126 zeros
  // and "03", which is 128 digits or 64 bytes, and so 0x03 lands in the last byte, index 63.
  setenv("TAMRIK_ZIRO_FACTORY_DIGEST", "00112233", 1);
  setenv("TAMRIK_ZIRO_CD_PUBLIC_EXPONENT", std::string(126, '0').append("03").c_str(), 1);
  ziro::Config c = ziro::loadConfig();
  unsetenv("TAMRIK_ZIRO_FACTORY_DIGEST");
  unsetenv("TAMRIK_ZIRO_CD_PUBLIC_EXPONENT");
  EXPECT_EQ(c.factoryDigest, ziro::defaultConfig().factoryDigest);
  EXPECT_EQ(c.cdPublicExponent[63], 0x03);
  EXPECT_TRUE(log.has("TAMRIK_ZIRO_FACTORY_DIGEST needs 16 bytes of hexadecimal digits; dropped"));
  // The log may name the setting but must not show its value, since settings can hold key
  // material.
  for (const std::string &m : log.messages()) EXPECT_EQ(m.find("00112233"), std::string::npos) << m;
}

// The setting file first, then the variables; a line that does not fill its setting is dropped.
TEST(ZiroSettings, FileThenVariables) {
  commonlibs_test::TempFolder folder("ziro-settings");
  std::string file = folder.file("ziro.conf");
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before loadConfig reads it.
  std::ofstream(file) << "# driver settings\n"
                      << "factory_digest = 00112233445566778899aabbccddeeff\n"
                      << "page_code_initial = 0a0b\n"
                      << "cd_modulus = " << std::string(128, '7') << "\n";
  LogCapture log{3};
  const char *given = std::getenv("TAMRIK_ZIRO_PAGE_CODE_INITIAL");
  // Copied before unsetenv, which may invalidate the pointer from getenv. A variable left set
  // would override the file and hide whether the short value was dropped.
  std::string initial = given ? given : "";
  unsetenv("TAMRIK_ZIRO_PAGE_CODE_INITIAL");
  setenv("TAMRIK_ZIRO_CONFIG", file.c_str(), 1);
  setenv("TAMRIK_ZIRO_CD_MODULUS", std::string(128, '8').c_str(), 1);
  ziro::Config c = ziro::loadConfig();
  unsetenv("TAMRIK_ZIRO_CONFIG");
  unsetenv("TAMRIK_ZIRO_CD_MODULUS");
  if (given) setenv("TAMRIK_ZIRO_PAGE_CODE_INITIAL", initial.c_str(), 1);
  // Three outcomes side by side: the digest comes from the file, the two-byte page code is dropped
  // for the default, and the modulus variable (all 8s) wins over the file's 7s. The private
  // exponent is given nowhere and keeps its default.
  EXPECT_EQ(zirotest::hex(c.factoryDigest), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(c.pageCodeInitial, ziro::defaultConfig().pageCodeInitial);
  EXPECT_EQ(zirotest::hex(c.cdModulus), std::string(128, '8'));
  EXPECT_EQ(c.cdPrivateExponent, ziro::defaultConfig().cdPrivateExponent);
  bool named = false;
  for (const std::string &m : log.messages()) {
    // At least one message must name the bad key, while none may contain its value.
    named = named || m.find("page_code_initial") != std::string::npos;
    EXPECT_EQ(m.find("0a0b"), std::string::npos) << m;
  }
  EXPECT_TRUE(named);
}

}  // namespace
