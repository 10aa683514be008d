// The update flow over the real core and its test driver plug-in, with the toolkit's screen on a
// UI thread of its own over the headless window layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "commonlibs_test/build_paths.h"
#include "pki.h"
#include "session_fixture.h"
#include "update.h"

namespace {

using namespace updater;

// Runs the update flow against a test driver and checks what the user, the log and the drive would
// each get. The fixture keeps one UpdateContext, shared by the test's thread, the UI thread that
// startUi begins and the worker. A test usually calls startUi, then startDevice, then fills the
// image by hand or loads a signed package, and drives deviceEvent or updateWorker itself. Page
// changes land on the UI thread, so results are polled rather than read once. The page and panel
// numbers in this template are the ones the checks look for.
const wchar_t *const kFlowTemplate =
    LR"({"text": "Updater", "pages": [
 {"cid": 1000, "text": "Welcome", "children": [{"type": "label", "text": "Connect the drive."}]},
 {"cid": 2000, "text": "Drive found", "children": [{"type": "label", "text": "Preparing."}]},
 {"cid": 3000, "text": "Ready", "children": [
   {"type": "button", "text": "Update", "cid": 3001, "callback": "onBeginUpdateClicked"}]},
 {"cid": 4000, "text": "Updating", "children": [{"type": "progressbar", "cid": 4001}]},
 {"cid": 5000, "text": "Finished", "children": [{"type": "label", "text": "Done."}]},
 {"cid": 6000, "text": "Failed", "children": [{"type": "infopanel", "cid": 6001, "lines": 8},
   {"type": "button", "text": "Retry", "cid": 6002, "callback": "onRetryClicked"}]},
 {"cid": 9000, "text": "Cannot update", "children": [{"type": "infopanel", "cid": 9001, "lines": 8}]}]})";

// Shared by several failures: an area without a size, a refused begin and a template without a
// progress page end in this same text.
const std::wstring kStartFailed = L"Failed to start the update process.\n\nThis device may not support updates.";

// Records the progress bar's positions as they are posted, and where windows were moved.
class Posted : public winui::Observer {
 public:
  // The lock guards both records, since the UI thread can be moving windows while a test reads
  // them. Posts to every window land in one list, so the order of the positions is the order of
  // posting.
  void messagePosted(winui::HWND, winui::UINT message, winui::WPARAM wp, winui::LPARAM) override {
    std::lock_guard<std::mutex> hold(lock);
    if (message == winui::PBM_SETPOS) positions.push_back(int(wp));
  }
  void windowMoved(winui::HWND w, const winui::RECT &r) override {
    std::lock_guard<std::mutex> hold(lock);
    lefts[w].push_back(r.left);
  }
  // Returns a copy made under the lock, so the caller can search it while further moves are
  // recorded. A window that was never moved gives an empty list, because the map's operator[]
  // creates the entry.
  std::vector<int> leftsOf(winui::HWND w) {
    std::lock_guard<std::mutex> hold(lock);
    return lefts[w];
  }
  std::mutex lock;
  std::vector<int> positions;
  std::map<winui::HWND, std::vector<int>> lefts;
};

class UpdaterFlow : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // DC_PUBLIC_AREA is a bit number, hence the shift. It is set here, before a test plugs the
    // drive in through startDevice.
    control_->capabilities = 1u << DC_PUBLIC_AREA;
    winui::reset();
    winui::setObserver(&posted_);
    callbacks_ = callbackMap();
  }
  void TearDown() override {
    // Close makes run() return on the UI thread, the join waits for that, and only then is the
    // screen destroyed. A test that has already ended the UI itself sets context_.screen to null,
    // which skips this block.
    if (context_.screen) {
      context_.screen->Close(0);
      ui_.join();
      context_.screen->Destroy();
    }
    // The template and then the callback map are released after the screen that was built from
    // them is gone.
    jsonValueFree(template_);
    mapRelease(callbacks_, nullptr);
    // The observer is a member of this fixture, so it is detached before the fixture is destroyed.
    winui::setObserver(nullptr);
    winui::reset();
    SessionTest::TearDown();
  }

  // Parses the template with the callback map, so that callback names become functions, then
  // builds and runs the screen on one new thread. It returns once the screen exists, not when its
  // loop ends.
  void startUi(const wchar_t *text = kFlowTemplate) {
    template_ = jsonValueParseWcs(text, callbacks_, 0);
    ASSERT_NE(template_, nullptr);
    // The thread writes context_.screen, a plain pointer, before it sets this flag; waiting for
    // the flag is what makes the pointer visible here. The lambda holds the flag by reference and
    // does not touch it after setting it, so it may live on this stack.
    std::atomic<bool> built{false};
    ui_ = std::thread([&] {
      // The default look is applied before construction, so the screen is not built with a theme
      // left by something earlier in the process.
      applyTheme(nullptr);
      Screen *screen = uiConstruct(template_, &context_);
      if (screen) screen->Show(1);
      context_.screen = screen;
      built = true;
      // Written on the UI thread, so a test may read code_ only after joining ui_.
      if (screen) code_ = screen->run();
    });
    while (!built) std::this_thread::yield();
    ASSERT_NE(context_.screen, nullptr);
  }
  // Waits for the core to report the drive ready before the session is put into the context, where
  // updateWorker finds it. The events that the updater should see are passed to deviceEvent by the
  // tests themselves.
  void startDevice() {
    plugDevice(L"S1");
    start();
    ASSERT_TRUE(events_.waitFor(DEV_READY, 0));
    context_.session = session_;
  }
  // Fills the image with the values 1 to 251, never 0, so that padding zeros can be told from
  // data. The pattern does not repeat per block: 2048 % 251 is 40, so the second block starts with
  // 41 where the first starts with 1. The package check is bypassed by setting imageLoaded
  // directly, and assign() drops padding left by an earlier worker run.
  void image(size_t size) {
    context_.image.assign(size, 0);
    for (size_t i = 0; i < size; ++i) context_.image[i] = uint8_t(i % 251 + 1);
    context_.imageLoaded = true;
  }
  Page *page(int id) { return dynamic_cast<Page *>(context_.screen->FindChild(id, false)); }
  // Polls until the page is the current one and its slide has ended; a check during the slide
  // would see window positions that are still changing.
  bool current(int id) {
    return eventually([&] { return context_.screen->current.load() == page(id) && !context_.screen->sliding; });
  }
  // Runs the worker on a thread of its own. Once it has closed the area, `whileWaiting` runs and
  // then, with `advance`, the virtual clock moves on 100 ms per real millisecond until the worker
  // ends; *waited gets the virtual time that passed after the close.
  int work(const std::function<void()> &whileWaiting = nullptr, bool advance = true, uint64_t *waited = nullptr) {
    // The worker's end is signalled by this atomic; result is a plain int and is read only after
    // the join.
    std::atomic<bool> done{false};
    int result = -1;
    // The close counter runs on through a test, so the count before the start is kept. Otherwise a
    // close from an earlier run would be taken for this one.
    const int closes = control_->publicCloses.load();
    std::thread worker([&] {
      result = updateWorker(&context_);
      done = true;
    });
    // Also stops on done, because a worker that refuses the image by its size ends without having
    // closed anything.
    bool closed = eventually([&] { return done || control_->publicCloses.load() > closes; });
    const uint64_t closedAt = clock_.time();
    if (closed && !done && whileWaiting) whileWaiting();
    auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    // Virtual time moves in steps of 100, so the 5000 ms removal wait passes in about 50 steps
    // instead of five real seconds. With advance false the loop is skipped, and whileWaiting must
    // bring about the worker's end.
    while (closed && !done && advance && std::chrono::steady_clock::now() < deadline) {
      clock_.advance(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    if (waited) *waited = clock_.time() - closedAt;
    return result;
  }
  std::wstring panelText(int pageId, int panelId) {
    Control *p = page(pageId) ? page(pageId)->FindChild(panelId, true) : nullptr;
    return p ? p->GetText() : L"<none>";
  }

  Posted posted_;
  Map *callbacks_ = nullptr;
  JSONValue *template_ = nullptr;
  UpdateContext context_;
  std::thread ui_;
  // Stays -1 until run() has returned, so an exit code of 0 cannot be mistaken for a loop that
  // never ended.
  int code_ = -1;
};

// 10000 bytes need 5 blocks of 2048, which make 10240, so the last 240 bytes must be padding. Five
// blocks are below the limit of 32 a run and go in a single write.
TEST_F(UpdaterFlow, TenThousandBytesGoAsOneRunOfFiveBlocksPaddedWithZeros) {
  startUi();
  startDevice();
  image(10000);
  EXPECT_EQ(updateWorker(&context_), 0);
  ASSERT_EQ(control_->publicWrites.size(), 1u);
  const auto &w = control_->publicWrites[0];
  EXPECT_EQ(w.first, 0u);
  EXPECT_EQ(w.count, 5u);
  ASSERT_EQ(w.data.size(), 10240u);
  EXPECT_TRUE(std::equal(context_.image.begin(), context_.image.begin() + 10000, w.data.begin()));
  EXPECT_TRUE(std::all_of(w.data.begin() + 10000, w.data.end(), [](uint8_t b) { return b == 0; }));
  ASSERT_EQ(control_->publicOpens.size(), 1u);
  EXPECT_TRUE(control_->publicOpens[0].empty());  // no key
  EXPECT_EQ(control_->publicOpenLengths[0], 0u);
  EXPECT_EQ(control_->publicCloses, 1);
  EXPECT_TRUE(current(5000));
  EXPECT_TRUE(context_.finished);
}

// The bar counts in thousandths of the image: after 32 of 80 blocks it stands at 400, after 64 at
// 800 and after 80 at 1000. The leading 0 is posted before any run is counted.
TEST_F(UpdaterFlow, EightyBlocksGoInRunsOf32AndTheBarShowsEachRun) {
  startUi();
  startDevice();
  image(80 * 2048);
  EXPECT_EQ(updateWorker(&context_), 0);
  ASSERT_EQ(control_->publicWrites.size(), 3u);
  const std::pair<uint32_t, uint32_t> runs[] = {{0, 32}, {32, 32}, {64, 16}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(control_->publicWrites[i].first, runs[i].first);
    EXPECT_EQ(control_->publicWrites[i].count, runs[i].second);
  }
  // The positions are read directly here, so the test takes the observer's lock itself.
  std::lock_guard<std::mutex> hold(posted_.lock);
  EXPECT_EQ(posted_.positions, (std::vector<int>{0, 400, 800, 1000}));
}

// One run of the worker: the area's size, the image's size, the driver's answers and the expected
// outcome. A close or write value of -1 leaves that call successful, as the rows that finish show.
// An empty logged text means the log is not checked, and text is compared only for the two error
// pages.
struct WorkerCase {
  const char *name;
  uint32_t count, size;
  size_t image;
  DeviceError open, close, write;
  int result;
  int page;
  std::wstring text;
  std::string logged;
};

TEST_F(UpdaterFlow, SizeChecksAndAccessFailuresEndOnTheirPages) {
  startUi();
  startDevice();
  const std::wstring tooLarge =
      L"The update package is too large.\n\nYour hardware does not support being updated to this version.";
  const std::wstring notFinished =
      L"Failed to finish updating the device.\n\nThe update was written to your device, but it may be damaged. If "
      L"your device does not work, please try to run this program again.";
  const std::wstring writeFailed =
      L"Failed to update the device.\n\nAn error occurred during the update process. Retrying may help.";
  // The limit here is 5 x 2048 = 10240 bytes: an image of exactly that size passes and one of
  // 10241 is refused. Both a refused write and a refused end give result 3, but the write leads to
  // page 6000 with its Retry button and the end to page 9000 without one.
  const WorkerCase cases[] = {
      {"no blocks", 0, 2048, 100, DE_OK, -1, -1, 1, 9000, kStartFailed,
       "Failed to get size of public area; the device may not be updatable"},
      {"no block size", 5, 0, 100, DE_OK, -1, -1, 1, 9000, kStartFailed,
       "Failed to get size of public area; the device may not be updatable"},
      {"exactly the area", 5, 2048, 5 * 2048, DE_OK, -1, -1, 0, 5000, L"", ""},
      {"one byte more", 5, 2048, 5 * 2048 + 1, DE_OK, -1, -1, 1, 9000, tooLarge,
       "The update is too large: 5 * 2048 < 10241"},
      // 2,097,152 x 2048 bytes overflow 32 bits; compared in 64 the image fits.
      {"a 4 GiB area", 2097152, 2048, 100, DE_OK, -1, -1, 0, 5000, L"", ""},
      {"begin refused", 5, 2048, 100, DE_ACCESS_DENIED, -1, -1, 2, 9000, kStartFailed,
       "Failed to begin access to the public area: DE_ACCESS_DENIED"},
      {"end refused", 5, 2048, 100, DE_OK, DE_WRITE_ERROR, -1, 3, 9000, notFinished, ""},
      {"write refused", 5, 2048, 3000, DE_OK, -1, DE_WRITE_ERROR, 3, 6000, writeFailed,
       "Failed to write data (2 blocks @ 0)to the device: DE_WRITE_ERROR"},
  };
  for (const WorkerCase &c : cases) {
    SCOPED_TRACE(c.name);
    control_->publicBlockCount = c.count;
    control_->publicBlockSize = c.size;
    control_->publicResult = c.open;
    control_->publicCloseResult = c.close;
    control_->publicWriteResult = c.write;
    // Cleared for each row, since a true left by an earlier successful row would break the last
    // check of a failing one.
    context_.finished = false;
    log_.clear();
    // Filled again for each row because the worker pads the image in place.
    image(c.image);
    // Uses work() rather than a direct call because the refused write waits for a possible
    // removal, and that wait ends only when the virtual clock moves.
    EXPECT_EQ(work(), c.result);
    EXPECT_TRUE(current(c.page));
    // On both error pages the panel's id is the page's id plus one: 9001 and 6001.
    if (c.page == 9000 || c.page == 6000) {
      EXPECT_EQ(panelText(c.page, c.page + 1), c.text);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_ERROR, c.logged)) << c.logged;
    }
    EXPECT_EQ(context_.finished.load(), c.result == 0);
  }
}

TEST_F(UpdaterFlow, AFailedWriteBlamesTheRemovalOnlyOnceTheCoreReportsTheDriveGoneWithinTheWait) {
  startUi();
  startDevice();
  const std::wstring removed =
      L"The device was removed during the update.\n\nThe software on the device may have been damaged. You must "
      L"allow the update to complete.";
  const std::wstring writeFailed =
      L"Failed to update the device.\n\nAn error occurred during the update process. Retrying may help.";
  // Stays set for all three parts below, so they differ only in what happens while the worker
  // waits.
  control_->publicWriteResult = DE_WRITE_ERROR;

  // Nothing reports the drive gone: the write is blamed once the wait has run out on the clock.
  image(3000);
  uint64_t waited = 0;
  EXPECT_EQ(work(nullptr, true, &waited), 3);
  EXPECT_TRUE(current(6000));
  EXPECT_EQ(panelText(6000, 6001), writeFailed);
  // The clock moves in steps of 100 ms and may run past the end of the wait, so only the lower
  // bound is checked.
  EXPECT_GE(waited, uint64_t(kRemovalWaitMs));

  // The disconnection event arrives while the worker waits; the clock stands still.
  image(3000);
  // Since the clock is not advanced, the wait cannot run out, and the event alone must end it.
  EXPECT_EQ(work([&] { deviceEvent(&context_, session_, DEV_DISCONNECTED, nullptr); }, false), 3);
  // Page 6000 is already current from the first part, so the panel's text is what shows the new
  // outcome.
  EXPECT_TRUE(eventually([&] { return panelText(6000, 6001) == removed; }));
  // A drive connected again is not taken for removed.
  eventReset(context_.removed);
  // Empties the panel, so the text left by the second part cannot satisfy the check of the third.
  panelSetMessage(page(6000)->FindChild(6001, true), L"", 0, 0);

  // The drive is pulled: the core's monitor marks it absent, and the worker sees the status when
  // its next poll comes due.
  image(3000);
  EXPECT_EQ(work(
                [&] {
                  // The serial is removed and the presence answer changed before notify(), so a
                  // monitor woken by it finds the drive already gone.
                  devices_.removeSerial(L"S1");
                  control_->presentResult = DE_NOT_FOUND;
                  changes_.notify();
                  // The clock must not move until the status is absent. The single step of 100 ms
                  // then lets the next poll see it, far short of the 5000 ms after which the write
                  // would be blamed.
                  ASSERT_TRUE(eventually([&] { return status() == DS_ABSENT; }));
                  clock_.advance(100);
                },
                false),
            3);
  EXPECT_TRUE(eventually([&] { return panelText(6000, 6001) == removed; }));
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_ERROR, "Failed to write data (2 blocks @ 0)to the device: DE_WRITE_ERROR"));
}

// Signs packages in the working folder with a test CA whose certificate is the trust anchor.
class SignedPackages {
 public:
  // The signer is issued by the CA, so a setting that names just the CA's certificate is enough
  // for these packages to be accepted.
  SignedPackages()
      : ca_(tampki::makeCa("Flow test CA")), signer_(tampki::issue(ca_, "Flow signer", tampki::Purpose::Signer)) {}
  // Writes the image and its signature under the names used in the working folder, replacing an
  // earlier pair. The signature is made over these exact bytes together with the privileges.
  void write(const std::string &bytes, const char *privileges = R"({"update": {"allow": true}})") {
    tampki::writeFile("update.iso", bytes);
    tampki::writeFile("update.iso.sig", tampki::signBytes(bytes, privileges, signer_));
  }
  std::string anchors() {
    std::string path = std::filesystem::absolute("anchors.pem").string();
    tampki::writeFile(path, tampki::pem(ca_.certificate));
    return path;
  }

 private:
  // Members are initialised in the order of declaration, so ca_ has to come before signer_, which
  // is issued from it.
  tampki::Identity ca_, signer_;
};

std::string bytes(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

TEST_F(UpdaterFlow, AConnectedDriveLoadsAPackageSignedUnderTheConfiguredAnchorsAndKeepsTheBytesItChecked) {
  startUi();
  SignedPackages packages;
  const std::string first(3000, 'a'), second(5000, 'b');
  packages.write(first);
  struct Case {
    const char *name;
    std::function<void()> setting;
    int page;
    std::vector<std::string> logged;
  };
  const std::string missing = std::filesystem::absolute("no-such-anchors.pem").string();
  // The refusals come first, while no image has been loaded yet, so that imageLoaded must still be
  // false after each of them.
  const Case cases[] = {
      {"no setting",
       [] { unsetenv("TAM_UPDATER_TRUST_ANCHORS"); },
       9000,
       {"Failed to load or verify the signature", "Failed to verify signature"}},
      {"a setting naming no certificate",
       [&] { setenv("TAM_UPDATER_TRUST_ANCHORS", missing.c_str(), 1); },
       9000,
       {"The setting TAM_UPDATER_TRUST_ANCHORS names no readable certificate", "Failed to verify signature"}},
      {"the test CA", [&] { setenv("TAM_UPDATER_TRUST_ANCHORS", packages.anchors().c_str(), 1); }, 2000, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // The setting changes between events within one process, so it has to be read at each load,
    // not once at the start.
    c.setting();
    deviceEvent(&context_, nullptr, DEV_CONNECTED, nullptr);
    EXPECT_TRUE(current(c.page));
    for (const std::string &line : c.logged) EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_ERROR, line)) << line;
    // The setting is named on the log, never its value.
    for (const std::string &line : log_.lines()) EXPECT_EQ(line.find(missing), std::string::npos) << line;
    if (c.page == 9000) {
      // A refused signature gives the text for a tampered package, not the one for a damaged or
      // missing file.
      EXPECT_EQ(panelText(9000, 9001), kTampered);
      EXPECT_FALSE(context_.imageLoaded);
    }
  }
  std::filesystem::create_directories(UPDATER_RENDER_DIR);
  EXPECT_TRUE(winui::savePng(winui::renderWindow(context_.screen->window),
                             std::string(UPDATER_RENDER_DIR) + "/drive-found.png"));
  ASSERT_TRUE(context_.imageLoaded);
  EXPECT_EQ(bytes(context_.image), first);
  // A drive connected again while a worker writes keeps the image the worker uses, whether the new
  // package is good or missing; once the worker is done, the next connection loads the new one.
  struct Again {
    bool working, present;
    const std::string &expected;
  };
  // The first two rows connect the drive during a write, with a good and then a missing package,
  // and expect the old bytes. The third has no worker and expects the new bytes; it writes the
  // package again because the second row deleted it.
  const Again again[] = {{true, true, first}, {true, false, first}, {false, true, second}};
  for (const Again &a : again) {
    // Set by hand to stand in for a running worker; no thread is started here.
    context_.working = a.working;
    if (a.present)
      packages.write(second);
    else
      std::filesystem::remove("update.iso");
    deviceEvent(&context_, nullptr, DEV_CONNECTED, nullptr);
    EXPECT_TRUE(context_.imageLoaded);
    EXPECT_EQ(bytes(context_.image), a.expected);
  }
  context_.working = false;
  // The environment belongs to the whole process, so the setting is removed before other tests
  // run.
  unsetenv("TAM_UPDATER_TRUST_ANCHORS");
}

TEST_F(UpdaterFlow, RetryReturnsToTheFirstPageWithABackwardSlide) {
  startUi();
  showRecoverable(&context_, L"Failed.");
  ASSERT_TRUE(current(6000));
  Page *failed = page(6000);
  // Moves recorded before the click belong to the page's arrival; only those after this count are
  // examined.
  size_t before = posted_.leftsOf(failed->window).size();
  winui::SendMessageW(failed->window, winui::WM_COMMAND, 6002, 0);
  EXPECT_TRUE(current(1000));
  // Backward: the page left moves out to the right of the 25-px margin.
  std::vector<int> lefts = posted_.leftsOf(failed->window);
  ASSERT_GT(lefts.size(), before);
  EXPECT_GT(*std::max_element(lefts.begin() + long(before), lefts.end()), 25);
  // No position may lie left of the margin, which rules out a slide in the forward direction.
  EXPECT_GE(*std::min_element(lefts.begin() + long(before), lefts.end()), 25);
}

TEST_F(UpdaterFlow, DeviceEventsShowTheirPagesAndALateErrorKeepsTheFinishedPage) {
  startUi();
  startDevice();
  const std::wstring initError =
      L"An error occurred when initialising the device.\n\nYour operating system may not support using this device, "
      L"or you may have software running that interferes with device operation.";
  // No "update.iso" here: the load fails and a ready drive keeps the error page.
  deviceEvent(&context_, session_, DEV_CONNECTED, nullptr);
  EXPECT_TRUE(current(9000));
  EXPECT_EQ(panelText(9000, 9001), kDamaged);
  EXPECT_TRUE(log_.hasAt(LOGGING_LEVEL_ERROR, "update.iso does not exist"));
  // No image has been loaded, so the ready event must not replace the error page with the Ready
  // page.
  deviceEvent(&context_, session_, DEV_READY, nullptr);
  EXPECT_TRUE(current(9000));
  image(100);
  deviceEvent(&context_, session_, DEV_READY, nullptr);
  EXPECT_TRUE(current(3000));
  deviceEvent(&context_, session_, DEV_ERROR, nullptr);
  EXPECT_TRUE(current(9000));
  EXPECT_EQ(panelText(9000, 9001), initError);
  EXPECT_EQ(updateWorker(&context_), 0);
  EXPECT_TRUE(current(5000));
  // finished is now set, so the same event that led to page 9000 above must leave the finished
  // page alone.
  deviceEvent(&context_, session_, DEV_ERROR, nullptr);
  EXPECT_TRUE(current(5000));
  deviceEvent(&context_, session_, DEV_DISCONNECTED, nullptr);
  // Close is not called here: the join returns only because a disconnection after a finished
  // update ends the screen's loop.
  ui_.join();
  EXPECT_EQ(code_, 0);
  context_.screen->Destroy();
  // Null tells TearDown that the UI has already ended; joining the thread a second time would
  // throw.
  context_.screen = nullptr;
}

TEST_F(UpdaterFlow, ABeginActivationWhileAWorkerRunsStartsNoOther) {
  startUi();
  startDevice();
  image(100);
  deviceEvent(&context_, session_, DEV_READY, nullptr);
  ASSERT_TRUE(current(3000));
  // Makes it look as if a worker were running, so the first click must not open the area.
  context_.working = true;
  Page *ready = page(3000);
  winui::SendMessageW(ready->window, winui::WM_COMMAND, 3001, 0);
  EXPECT_TRUE(control_->publicOpens.empty());
  context_.working = false;
  winui::SendMessageW(ready->window, winui::WM_COMMAND, 3001, 0);
  EXPECT_TRUE(current(5000));
  // The finished page can appear before the worker has cleared working, so this waits for the
  // worker before the fixture is taken down.
  EXPECT_TRUE(eventually([&] { return !context_.working; }));
  EXPECT_EQ(control_->publicOpens.size(), 1u);
}

// The template has no page 4000. The area is opened before that is noticed, so the worker must
// close it again: one close, no write and result 2.
TEST_F(UpdaterFlow, WithoutAProgressPageTheWorkerGivesUpAndClosesTheArea) {
  startUi(
      LR"({"pages": [{"cid": 1000, "children": []},
    {"cid": 9000, "children": [{"type": "infopanel", "cid": 9001, "lines": 8}]}]})");
  startDevice();
  image(100);
  EXPECT_EQ(updateWorker(&context_), 2);
  EXPECT_TRUE(current(9000));
  EXPECT_EQ(panelText(9000, 9001), kStartFailed);
  EXPECT_EQ(control_->publicCloses, 1);
  EXPECT_TRUE(control_->publicWrites.empty());
}

TEST_F(UpdaterFlow, WithoutAnErrorPageTheTextGoesToAMessageBox) {
  startUi(LR"({"pages": [{"cid": 1000, "children": []}]})");
  // Without page 9000 there is no panel to fill. The box is recorded by the time showFatal
  // returns, so the list is read without polling.
  showFatal(&context_, kDamaged);
  std::vector<winui::MessageBoxRecord> boxes = winui::messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kDamaged);
  EXPECT_EQ(boxes[0].title, L"Error");
  EXPECT_EQ(boxes[0].type, winui::UINT(winui::MB_ICONERROR));
}

}  // namespace
