// The updater program end to end, run unattended in a program folder of its own: the real core
// loads the real driver plug-in, whose SDK reaches the emulated drive through the SG shim. The
// package is signed at run time by the test PKI; each run renders its pages to PNG files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "commonlibs_test/build_paths.h"
#include "commonlibs_test/program.h"
#include "commonlibs_test/temp_folder.h"
#include "fake_sysfs.h"
#include "pki.h"
#include "sdk/linux/zuz/tests/zuz_drive.h"

// Each test gets a fresh program folder and an emulated drive, and steers the updater with a text
// script of commands such as wait-page and click. The test and the program meet only through
// files: the drive state, which is read and changed under a lock, marker files that keep the two
// in step, the captured output and the log. Results are judged by exit code, output text, log
// lines and the sectors of the CD area. wait() has to return before out() can be taken as
// complete.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// The scripts address pages and controls by these cid numbers, so a change here must be carried
// into the tests. Controls are numbered within their page's thousand: 3001 is the Update button of
// page 3000, and 6001 and 9001 are the panels whose text the tests read back.
const char *const kTemplate = R"({"text": "{product} Updater", "pages": [
 {"cid": 1000, "text": "Welcome", "children": [
   {"type": "label", "text": "Connect your {product} drive."},
   {"type": "label", "text": "Read the #1001{release notes} first.", "callback": "onReleaseNotesClicked"},
   {"type": "buttonframe", "halign": 1, "children": [
     {"type": "button", "style": "BS_CANCEL", "cid": 1002, "callback": "onCancelClicked"}]}]},
 {"cid": 2000, "text": "Drive found", "children": [
   {"type": "label", "text": "Preparing the drive..."},
   {"type": "buttonframe", "halign": 1, "children": [
     {"type": "button", "style": "BS_CANCEL", "cid": 2002, "callback": "onCancelClicked"}]}]},
 {"cid": 3000, "text": "Ready to update", "children": [
   {"type": "vframe", "style": "FS_FULL", "children": [
     {"type": "label", "text": "Version {version} is ready to be written."},
     {"type": "label", "text": "Keep the drive connected."}]},
   {"type": "buttonframe", "halign": 1, "children": [
     {"type": "button", "style": "BS_CANCEL", "cid": 3002, "callback": "onCancelClicked"},
     {"type": "button", "text": "Update", "cid": 3001, "callback": "onBeginUpdateClicked"}]}]},
 {"cid": 4000, "text": "Updating", "children": [
   {"type": "label", "text": "Do not remove the drive."},
   {"type": "progressbar", "cid": 4001},
   {"type": "buttonframe", "halign": 1, "children": [
     {"type": "button", "style": "BS_CANCEL", "cid": 4002, "callback": "onCancelClicked"}]}]},
 {"cid": 5000, "text": "Update finished", "children": [
   {"type": "label", "text": "You may now remove the drive."},
   {"type": "buttonframe", "halign": 1, "children": [
     {"type": "button", "text": "Close", "cid": 5002, "callback": "onCancelClicked"}]}]},
 {"cid": 6000, "text": "Update failed", "children": [
   {"type": "infopanel", "cid": 6001, "lines": 8},
   {"type": "buttonframe", "halign": 1, "children": [
     {"type": "button", "style": "BS_CANCEL", "cid": 6003, "callback": "onCancelClicked"},
     {"type": "button", "text": "Retry", "cid": 6002, "callback": "onRetryClicked"}]}]},
 {"cid": 9000, "text": "Cannot update", "children": [
   {"type": "infopanel", "cid": 9001, "lines": 8},
   {"type": "buttonframe", "halign": 1, "children": [
     {"type": "button", "text": "Exit", "cid": 9002, "callback": "onErrorExitClicked"}]}]}]})";

// Given to both the fake USB device and the emulated drive, so that the two describe one drive.
const std::string kSerial = "ZIRO-UPD-01";
// The doubled backslash makes this text hold a backslash and an n, not a line break, because the
// tests look for the message in that escaped form in the program's output.
const std::string kDamaged =
    "This update package appears to be damaged.\\n\\nPlease download the updater and try again.";
const std::string kTampered =
    "This update package has been tampered with.\\n\\nPlease download the updater and try again.";

std::string renders() {
  std::string dir = std::string(UPDATER_RENDER_DIR);
  fs::create_directories(dir);
  return dir;
}

// The first term repeats every 256 bytes, so alone it would make all 2048-byte blocks equal. The
// second adds 7 per block: byte 0 is 1 and byte 2048 is 8, so swapped neighbouring blocks show up.
// The blocks repeat after 256 of them.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 31 + (i >> 11) * 7 + 1);
  return bytes;
}

// Holds the lock the SG shim takes around each exchange with the state file.
class StateLock {
 public:
  // The lock sits on a separate file beside the state file, created here if the shim has not yet
  // done so. The constructor blocks until the other holder lets go, so keep the scope of a
  // StateLock short while the program runs.
  explicit StateLock(const std::string &state) : fd_(open((state + ".lock").c_str(), O_RDWR | O_CREAT, 0600)) {
    flock(fd_, LOCK_EX);
  }
  ~StateLock() {
    flock(fd_, LOCK_UN);
    close(fd_);
  }

 private:
  int fd_;
};

class UpdaterEndToEnd : public ::testing::Test {
 public:
  // Made once for the whole suite. Only the certificate of ca_ is written to the trust anchors, so
  // a signature by foreignSigner_ can match its image and still lead to no trusted root.
  static void SetUpTestSuite() {
    ca_ = new tampki::Identity(tampki::makeCa("Update test CA"));
    signer_ = new tampki::Identity(tampki::issue(*ca_, "Update signer", tampki::Purpose::Signer));
    foreignCa_ = new tampki::Identity(tampki::makeCa("Foreign CA"));
    foreignSigner_ = new tampki::Identity(tampki::issue(*foreignCa_, "Foreign signer", tampki::Purpose::Signer));
  }
  // A repeated run makes them again.
  static void TearDownTestSuite() {
    // Loops over the addresses of the pointers, so that the statics themselves become null and not
    // copies of them.
    for (tampki::Identity **identity : {&ca_, &signer_, &foreignCa_, &foreignSigner_}) {
      delete *identity;
      *identity = nullptr;
    }
  }

  void SetUp() override {
    folder_ = temp_.path();
    fs::create_directories(folder_ + "/drivers");
    fs::create_symlink(ZIRO_PLUGIN, folder_ + "/drivers/libtamrik-ziro-driver.so");
    // Copied, not linked, so that folder_ is the binary's real location, next to the package, the
    // template and the release notes.
    fs::copy_file(UPDATER_BINARY, folder_ + "/updater");
    fs::permissions(folder_ + "/updater", fs::perms::owner_all);
    // The ids must match those of the USB device added to the fake system tree below, there
    // written as 0x1b1c and 0x0e10.
    std::ofstream(folder_ + "/hwids.json") << R"({"Tamrik_4411":{"VID":"1B1C","PIDs":[{"admin":"0E10"}]}})";
    std::ofstream(folder_ + "/session.properties") << R"({"product": "ZIRO", "version": "2.1"})";
    std::ofstream(folder_ + "/updater.ui") << kTemplate;
    tampki::writeFile(folder_ + "/anchors.pem", tampki::pem(ca_->certificate));
    state_ = folder_ + "/drive.json";

    sysfs_.addUsbDevice("1-1", 0x1b1c, 0x0e10, kSerial);
    sysfs_.addUnit("1-1", 0, "sr1", 5, "11:1");
    sysfs_.addUnit("1-1", 1, "sdb", 0, "8:16");
    // The generic nodes run opposite to the units: unit 0 has sg1 and unit 1 has sg0. Code that
    // pairs them by number instead of looking them up would reach the wrong unit.
    sysfs_.addScsiGeneric("1-1", 0, "sg1");
    sysfs_.addScsiGeneric("1-1", 1, "sg0");
    sysfs_.mount("11:1", "/media/user/ZIRO");
    sysfs_.mount("8:16", "/media/user/STORE");

    mvkemu::Emulator emu;
    zuztest::addHiddenDrive(emu, kSerial, std::nullopt);
    ASSERT_TRUE(emu.save(state_));
  }

  // The signature covers the image bytes and the privileges as passed here, so a test can spoil a
  // package by rewriting update.iso afterwards.
  void package(const std::vector<uint8_t> &image, const std::string &privileges, const tampki::Identity &signer) {
    std::string bytes(image.begin(), image.end());
    tampki::writeFile(folder_ + "/update.iso", bytes);
    tampki::writeFile(folder_ + "/update.iso.sig", tampki::signBytes(bytes, privileges, signer));
  }

  // Returns a copy taken under the lock, so it never shows a half-finished exchange and stays
  // valid after the drive is gone. Call it before pull(), which empties the drive list and would
  // make at(0) throw.
  mvkemu::Lun cdArea() {
    StateLock hold(state_);
    mvkemu::Emulator emu;
    EXPECT_TRUE(emu.load(state_));
    return emu.state().drives.at(0).luns.at(1);
  }

  // Pulls the drive: its unit leaves the state file and its volumes leave the system tree.
  void pull() {
    {
      // One lock spans load, change and save; otherwise an exchange by the program in between
      // would be overwritten. The inner scope frees it before the system tree is touched.
      StateLock hold(state_);
      mvkemu::Emulator emu;
      ASSERT_TRUE(emu.load(state_));
      // Keeps the drive as it was at the moment of removal, since the state file no longer holds
      // it afterwards.
      pulled_ = emu.state().drives.at(0);
      emu.state().drives.clear();
      for (auto &node : emu.state().nodes) node = mvkemu::NodeMap{};
      ASSERT_TRUE(emu.save(state_));
    }
    fs::remove(sysfs_.root() + "/sys/block/sr1");
    fs::remove(sysfs_.root() + "/sys/block/sdb");
    fs::remove_all(sysfs_.root() + "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1");
    // Opening the stream truncates the file, which drops both mounts.
    std::ofstream(sysfs_.root() + "/proc/self/mountinfo") << "";
  }

  // Starts the updater with a script; wait() collects it.
  void start(const std::string &script) {
    std::ofstream(folder_ + "/script.txt") << script;
    commonlibs_test::ProgramSetup setup;
    setup.argv = {folder_ + "/updater"};
    // All three are set again in env, so the program gets the values given there and not those of
    // the test's own environment.
    setup.drop = {"LD_PRELOAD=", "MVK_EMU_STATE=", "ASAN_OPTIONS="};
    setup.env = {std::string("LD_PRELOAD=") + MVK_SG_SHIM, "MVK_EMU_STATE=" + state_,
                 "TAMRIK_SYSFS_ROOT=" + sysfs_.root(), "TAM_DEVICE_LOCK_DIR=" + folder_,
                 "TAM_LOG_DIR=" + folder_ + "/logs", "MVK_SDK_CLAIM_DIR=" + folder_,
                 "TAMRIK_DRIVERS_DIR=" + folder_ + "/drivers", "TAM_UPDATER_SCRIPT=" + folder_ + "/script.txt",
                 "TAM_UPDATER_TRUST_ANCHORS=" + folder_ + "/anchors.pem", std::string("LANG=C"),
                 // A session stopped soon after it started leaves a driver record behind.
                 std::string("ASAN_OPTIONS=detect_leaks=0")};
    setup.outputFile = folder_ + "/out.txt";
    setup.errorFile = folder_ + "/err.txt";
    program_ = std::make_unique<commonlibs_test::Program>(std::move(setup));
    ASSERT_TRUE(program_->started());
  }
  int wait() { return program_->wait(); }
  // What the program printed, then what it reported on its error output (sanitizer reports).
  std::string out() { return tampki::readFile(folder_ + "/out.txt") + tampki::readFile(folder_ + "/err.txt"); }
  // Polls 3000 times at 20 ms, about a minute, then gives up, so a stuck program fails the test
  // instead of hanging it.
  bool waitForFile(const std::string &path) {
    for (int i = 0; i < 3000; ++i) {
      if (fs::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // For scripts that end the program by themselves. A test that has to act while the program runs
  // uses start() and wait() instead.
  int run(const std::string &script) {
    start(script);
    return wait();
  }
  // Only builds a script line; the program does the rendering when it reaches it. The closing
  // newline lets further commands be appended directly.
  std::string render(const std::string &name) { return "render " + renders() + "/" + name + ".png\n"; }
  // The CD area holds the image padded with zeros to whole 2048-byte blocks, and nothing after it.
  static void expectWritten(const mvkemu::Lun &cd, const std::vector<uint8_t> &image) {
    // Rounds up: 163740 bytes plus 2047, divided by 2048, gives 80 blocks.
    const uint32_t blocks = uint32_t((image.size() + 2047) / 2048);
    for (uint32_t b = 0; b < blocks; ++b) {
      // A block that was never written has no entry, so a gap is reported by its block number.
      auto it = cd.sectors.find(b);
      ASSERT_NE(it, cd.sectors.end()) << b;
      ASSERT_EQ(it->second.size(), 2048u);
      for (size_t i = 0; i < 2048; ++i) {
        size_t at = size_t(b) * 2048 + i;
        // Past the end of the image a zero is expected. With 163740 bytes, block 79 starts at
        // 161792, so its first 1948 bytes come from the image and the last 100 must be zero.
        ASSERT_EQ(it->second[i], at < image.size() ? image[at] : 0) << at;
      }
    }
    // Blocks count from 0, so this probes the one directly behind the last.
    EXPECT_EQ(cd.sectors.count(blocks), 0u);
  }

  static tampki::Identity *ca_, *signer_, *foreignCa_, *foreignSigner_;
  // Members are destroyed in reverse order, so program_ goes before the fake system tree and the
  // folder it runs in. Keep it declared after them.
  commonlibs_test::TempFolder temp_{"updater-e2e"};
  std::string folder_, state_;
  FakeSysfs sysfs_;
  std::unique_ptr<commonlibs_test::Program> program_;
  mvkemu::Drive pulled_;
};

tampki::Identity *UpdaterEndToEnd::ca_, *UpdaterEndToEnd::signer_, *UpdaterEndToEnd::foreignCa_,
    *UpdaterEndToEnd::foreignSigner_;

const char *const kAllowed = R"({"update": {"allow": true}})";

TEST_F(UpdaterEndToEnd, ASignedImageLandsInTheCdAreaByteForByteAndThePulledDriveEndsTheProgram) {
  const size_t size = 80 * 2048 - 100;  // padded to 80 blocks: runs of 32, 32 and 16
  std::vector<uint8_t> image = pattern(size);
  package(image, kAllowed, *signer_);
  // The script has no closing click, so the program stays on page 5000 until the drive is pulled.
  // The marker tells the test that the page was reached and the CD area can be copied.
  start("wait-page 3000\n" + render("ready") + "fit\nclick 3001\nwait-page 5000\n" + render("done") + "fit\nmark " +
        folder_ + "/at-done\n");
  ASSERT_TRUE(waitForFile(folder_ + "/at-done"));
  mvkemu::Lun cd = cdArea();
  pull();
  EXPECT_EQ(wait(), 0) << out();
  std::string o = out();
  EXPECT_NE(o.find("page\t3000"), std::string::npos) << o;
  EXPECT_NE(o.find("page\t5000"), std::string::npos) << o;
  EXPECT_EQ(o.find("clipped"), std::string::npos) << o;
  expectWritten(cd, image);
  std::string log = tampki::readFile(folder_ + "/logs/Quelm/LogFile.txt");
  // rfind with position 0 matches only at the start, so the log has to begin with this header.
  EXPECT_EQ(log.rfind("\n--------------------------------\nLogging started at ", 0), 0u) << log.substr(0, 80);
}

TEST_F(UpdaterEndToEnd, ACancelDuringTheWritesEndsTheProgramOnceTheWholeImageIsWritten) {
  std::vector<uint8_t> image = pattern(160 * 2048 - 7);  // five runs, each of which takes a while here
  package(image, kAllowed, *signer_);
  // The cancel is clicked on the progress page, yet the exit code is 0 and all 160 blocks must be
  // there: a cancel does not cut the image short.
  EXPECT_EQ(run("wait-page 3000\nclick 3001\nwait-page 4000\nclick 4002\n"), 0) << out();
  expectWritten(cdArea(), image);
}

// One way to spoil a package and its expected traces: panel is what the user reads, logged is the
// more exact reason in the log. The name also goes into the picture's file name.
struct RefusedPackage {
  const char *name;
  std::function<void(UpdaterEndToEnd *)> make;
  std::string panel;
  const char *logged;
};

TEST_F(UpdaterEndToEnd, RefusedPackagesShowTheirErrorPageAndWriteNothing) {
  std::vector<uint8_t> image = pattern(10000);
  const RefusedPackage cases[] = {
      {"missing", [&](UpdaterEndToEnd *) {}, kDamaged, "update.iso does not exist"},
      {"tampered",
       [&](UpdaterEndToEnd *t) {
         t->package(image, kAllowed, *signer_);
         std::vector<uint8_t> changed = image;
         // Flips a single bit after signing, while the signature file still belongs to the
         // unchanged image.
         changed[5000] ^= 1;
         tampki::writeFile(t->folder_ + "/update.iso", std::string(changed.begin(), changed.end()));
       },
       kTampered, "Failed to load or verify the signature"},
      {"foreign", [&](UpdaterEndToEnd *t) { t->package(image, kAllowed, *foreignSigner_); }, kTampered,
       "Failed to load or verify the signature"},
      {"not-allowed", [&](UpdaterEndToEnd *t) { t->package(image, R"({"update": {"allow": false}})", *signer_); },
       kTampered, "Signature is valid, but signing certificate is not"},
  };
  for (const RefusedPackage &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's package. Removing a file that does not exist is no error, so the
    // first round passes too.
    fs::remove(folder_ + "/update.iso");
    fs::remove(folder_ + "/update.iso.sig");
    c.make(this);
    int code = run("wait-page 9000\ntext 9001\n" + render(std::string("error-") + c.name) + "fit\nclick 9002\n");
    EXPECT_EQ(code, 0) << out();
    std::string o = out();
    EXPECT_NE(o.find("text\t9001\t" + c.panel), std::string::npos) << o;
    EXPECT_EQ(o.find("clipped"), std::string::npos) << o;
    std::string log = tampki::readFile(folder_ + "/logs/Quelm/LogFile.txt");
    EXPECT_NE(log.find(c.logged), std::string::npos);
    if (std::string(c.name) != "missing") {
      EXPECT_NE(log.find("Failed to verify signature"), std::string::npos);
    }
    // The cases share one drive state, so an empty area here means that no run so far has written
    // to it.
    EXPECT_TRUE(cdArea().sectors.empty());
  }
}

TEST_F(UpdaterEndToEnd, ADrivePulledDuringTheWritesShowsTheRemovedPageAndWritesNothingMore) {
  const size_t size = 1000 * 2048;
  package(pattern(size), kAllowed, *signer_);
  start("wait-page 3000\nclick 3001\nwait-page 4000\n" + render("progress") + "fit\nwait-page 6000\ntext 6001\n" +
        render("error-removed") + "fit\nclick 6003\n");
  // Pull once the first run is on the drive.
  bool written = false;
  // Each poll takes and frees the lock, and the sleep falls outside it, so the program can go on
  // writing between polls.
  for (int i = 0; i < 6000 && !written; ++i) {
    written = !cdArea().sectors.empty();
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(written);
  pull();
  EXPECT_EQ(wait(), 0) << out();
  std::string o = out();
  EXPECT_NE(o.find("text\t6001\tThe device was removed during the update.\\n\\nThe software on the device may "
                   "have been damaged. You must allow the update to complete."),
            std::string::npos)
      << o;
  // Further runs may land between the last poll and the pull, so the count comes from the copy
  // that pull() took under its lock.
  EXPECT_LT(pulled_.luns.at(1).sectors.size(), 1000u);
  // 1000 is not a multiple of 32 (31 runs make 992), so a complete write would fail this check as
  // well.
  EXPECT_EQ(pulled_.luns.at(1).sectors.size() % 32, 0u);  // whole runs only
  std::string log = tampki::readFile(folder_ + "/logs/Quelm/LogFile.txt");
  // The first failed run ends the writing.
  size_t at = log.find("Failed to write data (");
  // The second search starts just behind the first hit, so together they demand exactly one such
  // line.
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to write data (", at + 1), std::string::npos) << log;
}

TEST_F(UpdaterEndToEnd, StartUpFailuresShowTheirBoxAndEndWithCodeOneBeforeAnyWindow) {
  struct Case {
    const char *name;
    std::function<void()> damage;
    std::string box;
  };
  const Case cases[] = {
      {"no properties", [&] { fs::remove(folder_ + "/session.properties"); }, kDamaged},
      {"bad template", [&] { std::ofstream(folder_ + "/updater.ui") << "{\"pages\": ["; }, kDamaged},
      {"no pages", [&] { std::ofstream(folder_ + "/updater.ui") << R"({"text": "x"})"; }, kTampered},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Restores both files first, since the previous case deleted or overwrote one of them and each
    // case should carry only its own damage.
    std::ofstream(folder_ + "/session.properties") << R"({"product": "ZIRO", "version": "2.1"})";
    std::ofstream(folder_ + "/updater.ui") << kTemplate;
    c.damage();
    EXPECT_EQ(run("wait-page 1000\n"), 1);
    std::string o = out();
    EXPECT_NE(o.find("box\t16\tError\t" + c.box), std::string::npos) << o;
    if (c.box == kDamaged) {
      EXPECT_NE(o.find("windows\t0"), std::string::npos) << o;
    }
  }
}

TEST_F(UpdaterEndToEnd, WithoutADriveTheWelcomePageOffersReleaseNotesThroughTheShell) {
  // Pulled before the program starts, so no drive is found and page 1000 stays up for the clicks.
  pull();
  // The link is clicked twice: first with no notes file, which brings up the box, then after
  // notes-ready appears, with shell 0 making the opening fail. The click on 1002 then ends the
  // program.
  start("wait-page 1000\n" + render("welcome") + "fit\nclick 1001\nrender-box " + renders() +
        "/no-release-notes.png\nmark " + folder_ + "/at-notes\nwait-file " + folder_ +
        "/notes-ready\nshell 0\nclick 1001\nclick 1002\n");
  ASSERT_TRUE(waitForFile(folder_ + "/at-notes"));
  // The notes must be complete before the marker exists. Each temporary stream closes at the end
  // of its statement, so the order of these two lines ensures that.
  std::ofstream(folder_ + "/release-notes.html") << "<p>notes</p>";
  std::ofstream(folder_ + "/notes-ready") << "1";
  EXPECT_EQ(wait(), 0) << out();
  std::string o = out();
  EXPECT_NE(o.find("box\t64\tNo release notes\tThis update package does not contain any release notes."),
            std::string::npos)
      << o;
  // The program reports the resolved path, so symbolic links in the temporary folder's path are
  // resolved here too before comparing.
  EXPECT_NE(o.find("shell\t" + fs::canonical(folder_).string() + "/release-notes.html"), std::string::npos) << o;
  EXPECT_NE(o.find("box\t16\tError\tFailed to display the release notes.\\n\\nDo you have a web browser installed?"),
            std::string::npos)
      << o;
  EXPECT_EQ(o.find("clipped"), std::string::npos) << o;
}

}  // namespace
