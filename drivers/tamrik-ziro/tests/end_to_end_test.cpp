// The device core with the real plug-in from a "drivers" folder, in processes of their own: the
// plug-in's own SDK reaches the emulated drive through its real transport. The Linux build's SCSI
// generic nodes are handed to the drive by the SG shim; the plug-in built against the Mac layer
// reaches it through the Mac stand-in, behind which the probe holds the drive. The volumes come
// from the Linux provider over a test system tree; the drive's state file carries what one process
// leaves to the next. Every scenario runs through each build.
#include "commonlibs_test/build_paths.h"
#include "commonlibs_test/program.h"
#include "commonlibs_test/temp_folder.h"
#include "core/codes.h"
#include "end_to_end.h"
#include "fake_sysfs.h"
#include "sdk/linux/zuz/tests/zuz_drive.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace {

// The driver's settings in these tests, given through its setting file.
const std::array<uint8_t, 16> kFactoryDigest{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const std::array<uint8_t, 7> kInitial{0x5a, 0x31, 0xc7, 0x0e, 0x92, 0x6b, 0xd4};
const std::string kSerial = "ZIRO-E2E-01";
const std::string kPassword = "user-pass";

using zuztest::hex;

// MD5 of the UTF-16LE form of an ASCII text, by OpenSSL.
std::array<uint8_t, 16> md5Utf16(const std::string &ascii) { return zuztest::digestOf(ascii); }

// A page code: the initial value, folded with the MD5 of the serial and a seed, by OpenSSL.
std::vector<uint8_t> pageCode(const std::array<uint8_t, 16> *seed) {
  std::array<uint8_t, 16> digest{};
  unsigned int n = 0;
  EVP_Digest(kSerial.data(), kSerial.size(), digest.data(), &n, EVP_md5(), nullptr);
  std::vector<uint8_t> code(kInitial.begin(), kInitial.end());
  for (int i = 0; i < 16; ++i) code[size_t(i % 7)] ^= digest[size_t(i)];
  if (seed)
    for (int i = 0; i < 16; ++i) code[size_t(i % 7)] ^= (*seed)[size_t(i)];
  return code;
}

// The probe's "name: value" lines; a name printed twice keeps its last value.
using Report = std::map<std::string, std::string>;

Report parse(const std::string &out) {
  Report r;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      if (line.back() == ':') r[line.substr(0, line.size() - 1)] = "";
      continue;
    }
    r[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return r;
}

std::string number(long long value) { return std::to_string(value); }

// A build of the plug-in: its probe, the plug-in file and what its transport needs.
struct Build {
  std::string name;
  std::string probe;
  std::string plugin;
  std::vector<std::string> env;
  std::function<void(mvkemu::Drive &)> prepare;  // what a drive of this build's family carries
};

void PrintTo(const Build &build, std::ostream *os) { *os << build.name; }

std::vector<Build> builds() {
  std::vector<Build> out = {
      {"Linux", ZIRO_PROBE, ZIRO_PLUGIN, {std::string("LD_PRELOAD=") + MVK_SG_SHIM}, [](mvkemu::Drive &) {}}};
#ifdef ZIRO_MAC_PROBE
  // The Mac build reads the flash unit from the "RD" page.
  out.push_back({"Mac", ZIRO_MAC_PROBE, ZIRO_MAC_PLUGIN, {}, [](mvkemu::Drive &d) {
                   d.info.flashUnit = 8;
                   mvkemu::buildInfoPages(d);
                 }});
#endif
  return out;
}

class ZiroEndToEnd : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    folder_ = temp_.path();
    std::filesystem::create_directories(folder_ + "/drivers");
    std::filesystem::create_symlink(
        GetParam().plugin, folder_ + "/drivers/" + std::filesystem::path(GetParam().plugin).filename().string());
    std::ofstream(folder_ + "/hwids.json") << R"({"Tamrik_4411":{"VID":"1B1C","PIDs":[{"admin":"0E10"}]}})";
    std::ofstream(folder_ + "/ziro.conf") << "factory_digest = " << hex(kFactoryDigest.data(), 16) << "\n"
                                          << "page_code_initial = " << hex(kInitial.data(), 7) << "\n";
    state_ = folder_ + "/drive.json";

    // The system's view of the drive: its CD-ROM unit (the public volume) and its disk (the store).
    sysfs_.addUsbDevice("1-1", 0x1b1c, 0x0e10, kSerial);
    sysfs_.addUnit("1-1", 0, "sr1", 5, "11:1");
    sysfs_.addUnit("1-1", 1, "sdb", 0, "8:16");
    sysfs_.addScsiGeneric("1-1", 0, "sg1");
    sysfs_.addScsiGeneric("1-1", 1, "sg0");
    sysfs_.mount("11:1", "/media/user/ZIRO");
    sysfs_.mount("8:16", "/media/user/STORE");
  }

  // A drive as it leaves the factory: no password, no page passwords.
  void newDrive() {
    mvkemu::Emulator emu;
    int d = zuztest::addHiddenDrive(emu, kSerial, std::nullopt);
    GetParam().prepare(emu.state().drives[size_t(d)]);
    ASSERT_TRUE(emu.save(state_));
  }
  mvkemu::Drive drive() {
    mvkemu::Emulator emu;
    EXPECT_TRUE(emu.load(state_));
    return emu.state().drives.at(0);
  }
  void change(const std::function<void(mvkemu::Drive &)> &edit) {
    mvkemu::Emulator emu;
    ASSERT_TRUE(emu.load(state_));
    edit(emu.state().drives.at(0));
    ASSERT_TRUE(emu.save(state_));
  }

  Report probe(std::vector<std::string> step) {
    std::vector<std::string> argv = {GetParam().probe, folder_ + "/drivers", folder_};
    argv.insert(argv.end(), step.begin(), step.end());
    commonlibs_test::ProgramSetup setup;
    setup.argv = argv;
    setup.drop = {"LD_PRELOAD=", "MVK_EMU_STATE="};
    setup.env = GetParam().env;
    setup.env.insert(setup.env.end(), {"MVK_EMU_STATE=" + state_, "TAMRIK_SYSFS_ROOT=" + sysfs_.root(),
                                       "TAM_DEVICE_LOCK_DIR=" + folder_, "TAM_LOG_DIR=" + folder_,
                                       "MVK_SDK_CLAIM_DIR=" + folder_, "TAMRIK_ZIRO_CONFIG=" + folder_ + "/ziro.conf"});
    const commonlibs_test::ProgramRun run = commonlibs_test::runProgram(std::move(setup));
    EXPECT_EQ(run.exitCode, 0) << run.out;
    return parse(run.out);
  }

  // The first start prepares a new drive; a password change gives it a user password.
  void driveWithUserPassword() {
    newDrive();
    Report start = probe({"start"});
    ASSERT_EQ(start["ready"], number(DS_NO_PASSWORD));
    Report changed = probe({"change", kPassword, "my hint"});
    ASSERT_EQ(changed["change"], number(DE_OK));
    ASSERT_EQ(changed["events"], "0 1 5");  // DEV_CONNECTED, DEV_READY, DEV_PASSWORD_CHANGED
  }

  commonlibs_test::TempFolder temp_{"ziro-e2e"};
  std::string folder_;
  std::string state_;
  FakeSysfs sysfs_;
};

TEST_P(ZiroEndToEnd, ANewDriveIsPreparedAndHasNoPassword) {
  newDrive();
  Report r = probe({"start"});
  EXPECT_EQ(r["events"], "0 1");  // DEV_CONNECTED, DEV_READY
  EXPECT_EQ(r["ready"], number(DS_NO_PASSWORD));

  mvkemu::Drive d = drive();
  EXPECT_EQ(hex(d.secure.passwordDigests.at(0).data(), 16), hex(kFactoryDigest.data(), 16));
  std::vector<uint8_t> factory = pageCode(nullptr);
  for (uint16_t p = 1; p < zuztest::kHiddenPages; ++p) {
    EXPECT_EQ(d.hiddenPages[p].readPassword, factory) << p;
    EXPECT_EQ(d.hiddenPages[p].writePassword, factory) << p;
  }
  EXPECT_EQ(d.cdLock.key.size(), 128u);  // Load locked the CD area

  // In its factory state from now on: the next start changes nothing on the drive.
  r = probe({"start"});
  EXPECT_EQ(r["ready"], number(DS_NO_PASSWORD));
  EXPECT_EQ(drive().hiddenPages[1].readPassword, factory);
}

// Log-ins are few: each successful one waits 3 s for the drive's units to settle.
TEST_P(ZiroEndToEnd, UserPasswordLogInAndProtectedCookiesAcrossProcesses) {
  driveWithUserPassword();
  std::array<uint8_t, 16> hash = md5Utf16(kPassword + kSerial);  // the serial became the salt
  mvkemu::Drive d = drive();
  EXPECT_EQ(hex(d.secure.passwordDigests.at(0).data(), 16), hex(hash.data(), 16));
  EXPECT_EQ(d.hiddenPages[1].readPassword, pageCode(&hash));

  // A wrong password counts an attempt; the right one opens the drive.
  Report written = probe({"write", "not-the-password", kPassword, "kept-value"});
  EXPECT_EQ(written["ready"], number(DS_LOCKED));
  EXPECT_EQ(written["wrong"], number(DE_INVALID_PASSWORD));
  EXPECT_EQ(written["locked"], number(DS_LOCKED));
  EXPECT_EQ(written["attempts"], "1");
  EXPECT_EQ(written["login"], number(DE_OK));
  EXPECT_EQ(written["status"], number(DS_OPEN));
  EXPECT_EQ(written["write"], number(DE_OK));
  EXPECT_EQ(written["flush"], number(DE_OK));
  EXPECT_EQ(written["logout"], number(DE_OK));
  EXPECT_EQ(written["events"], "0 1 3 4");  // ..., DEV_UNLOCKED, DEV_LOCKED
  EXPECT_EQ(drive().areas.at(0).failedAttempts, 0u);
  EXPECT_EQ(drive().areas.at(0).open, 0u);

  Report read = probe({"read", kPassword});
  EXPECT_EQ(read["before"], number(DE_NOT_FOUND));  // not readable while locked
  EXPECT_EQ(read["login"], number(DE_OK));
  EXPECT_EQ(read["read"], number(DE_OK));
  EXPECT_EQ(read["value"], "kept-value");
}

// Before log-in only the factory code is known, and the pages refuse it; the drive counts every
// refused code and locks a page out at its maximum until a reset. Sessions without log-in must
// not use up the attempts that the pages' own code needs once the user logs in.
TEST_P(ZiroEndToEnd, StartsWithoutLogInLeaveTheProtectedCookiesReadable) {
  driveWithUserPassword();
  Report written = probe({"write", "not-the-password", kPassword, "kept-value"});
  ASSERT_EQ(written["write"], number(DE_OK));
  ASSERT_EQ(written["flush"], number(DE_OK));
  const uint8_t maximum = drive().hiddenMaxAttempts;
  ASSERT_GT(maximum, 0);

  for (int start = 0; start < maximum + 1; ++start) {
    Report r = probe({"start"});
    EXPECT_EQ(r["ready"], number(DS_LOCKED)) << start;
    EXPECT_EQ(r["events"], "0 1") << start;
    EXPECT_LT(drive().hiddenPages[1].readAttempts, maximum) << start;
  }

  Report read = probe({"read", kPassword});
  EXPECT_EQ(read["before"], number(DE_NOT_FOUND));
  EXPECT_EQ(read["login"], number(DE_OK));
  EXPECT_EQ(read["read"], number(DE_OK));
  EXPECT_EQ(read["value"], "kept-value");
  EXPECT_EQ(drive().hiddenPages[1].readAttempts, 0);
}

TEST_P(ZiroEndToEnd, PublicAreaWriteLandsInTheCdArea) {
  newDrive();
  constexpr uint32_t kFirst = 17, kCount = 300;
  Report r = probe({"public", number(kFirst), number(kCount)});
  EXPECT_EQ(r["size"], "2048");
  EXPECT_EQ(r["blocks"], number(drive().luns[1].blockCount));
  EXPECT_EQ(r["begin"], number(DE_OK));
  EXPECT_EQ(r["write"], number(DE_OK));
  EXPECT_EQ(r["end"], number(DE_OK));

  std::vector<uint8_t> image = zirodrive::publicImage(kFirst, kCount);
  const mvkemu::Lun cd = drive().luns[1];
  for (uint32_t b = 0; b < kCount; ++b) {
    auto it = cd.sectors.find(kFirst + b);
    ASSERT_NE(it, cd.sectors.end()) << b;
    ASSERT_EQ(it->second.size(), size_t(zirodrive::kBlockSize)) << b;
    EXPECT_TRUE(std::equal(it->second.begin(), it->second.end(), image.begin() + ptrdiff_t(b) * zirodrive::kBlockSize))
        << b;
  }
  EXPECT_EQ(cd.sectors.count(kFirst - 1), 0u);
  EXPECT_EQ(cd.sectors.count(kFirst + kCount), 0u);
}

TEST_P(ZiroEndToEnd, ResetWipesTheProtectedArea) {
  driveWithUserPassword();
  const std::vector<uint8_t> planted(512, 0xA5);
  change([&](mvkemu::Drive &d) { d.luns[0].sectors[0] = planted; });

  Report r = probe({"reset"});
  EXPECT_EQ(r["ready"], number(DS_LOCKED));
  EXPECT_EQ(r["reset"], number(DE_OK));
  EXPECT_EQ(r["words"].substr(0, 18), "00000000 0001ff00 ");
  const std::string tail = " 0001ffff 0002ff00 0002ff7f 0002ffff 00030000";
  ASSERT_GT(r["words"].size(), tail.size());
  EXPECT_EQ(r["words"].substr(r["words"].size() - tail.size()), tail);
  EXPECT_EQ(r["after"], number(DS_NO_PASSWORD));

  mvkemu::Drive d = drive();
  EXPECT_EQ(hex(d.secure.passwordDigests.at(0).data(), 16), hex(kFactoryDigest.data(), 16));
  EXPECT_EQ(d.areas.at(0).failedAttempts, 0u);
  EXPECT_NE(d.luns[0].sectors[0], planted);
  std::vector<uint8_t> factory = pageCode(nullptr);
  for (uint16_t p = 1; p < zuztest::kHiddenPages; ++p) {
    EXPECT_EQ(d.hiddenPages[p].readPassword, factory) << p;
    EXPECT_EQ(d.hiddenPages[p].writePassword, factory) << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, ZiroEndToEnd, ::testing::ValuesIn(builds()),
                         [](const ::testing::TestParamInfo<Build> &p) { return p.param.name; });

}  // namespace
