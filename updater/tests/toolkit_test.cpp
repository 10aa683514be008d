// The window toolkit over the headless window layer: construction, layout, page navigation on the
// Platform clock, cross-thread calls, screen queries, fades, panels and progress bars.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "commonlibs_test/fake_clock.h"
#include "commonlibs_test/log_capture.h"
#include "commonlibs_test/temp_folder.h"
#include "lang/lang.h"
#include "ui.h"

namespace {

using namespace updater;

// Records window moves with the clock's time, and the threads message boxes run on.
class Recorder : public winui::Observer {
 public:
  explicit Recorder(commonlibs_test::FakeClock *c) : clock(c) {}
  void windowMoved(winui::HWND w, const winui::RECT &r) override {
    std::lock_guard<std::mutex> hold(lock);
    moves.push_back({w, clock->time(), r});
  }
  void captionAnimated(winui::HWND w, const winui::RECT &r) override {
    bool visible = winui::IsWindowVisible(w);
    std::lock_guard<std::mutex> hold(lock);
    captions.push_back({clock->time(), r, visible});
  }
  void messageBoxShown(const winui::MessageBoxRecord &) override {
    std::lock_guard<std::mutex> hold(lock);
    boxThreads.push_back(winui::GetCurrentThreadId());
  }
  struct Move {
    winui::HWND w;
    uint64_t at;
    winui::RECT r;
  };
  struct Caption {
    uint64_t at;
    winui::RECT r;
    bool windowVisible;
  };
  std::vector<Caption> takeCaptions() {
    std::lock_guard<std::mutex> hold(lock);
    return std::exchange(captions, {});
  }
  commonlibs_test::FakeClock *clock;
  std::mutex lock;
  std::vector<Move> moves;
  std::vector<Caption> captions;
  std::vector<size_t> boxThreads;
};

// Records the activations (event type 0) that reach controls' callbacks, as (id, event type).
struct Activations {
  static int callback(void *, Control *, int id, int event, intptr_t) {
    if (event != EV_ACTIVATE) return 0;
    std::lock_guard<std::mutex> hold(lock());
    seen().push_back({id, event});
    return 0;
  }
  static bool none() {
    std::lock_guard<std::mutex> hold(lock());
    return seen().empty();
  }
  static std::vector<std::pair<int, int>> take() {
    std::lock_guard<std::mutex> hold(lock());
    return std::exchange(seen(), {});
  }
  static std::mutex &lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<int, int>> &seen() {
    static std::vector<std::pair<int, int>> v;
    return v;
  }
};
using Seen = std::vector<std::pair<int, int>>;

winui::LPARAM at(int x, int y) { return winui::LPARAM(x) | (winui::LPARAM(y) << 16); }

// A 32-bit BMP of w x h, bottom-up, with a transparent left column in every row.
void writeButtonBitmap(const std::string &path, int w, int h) {
  std::string data(size_t(54 + w * h * 4), '\0');
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) data[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
  };
  data[0] = 'B', data[1] = 'M';
  put(2, uint32_t(data.size()));
  put(10, 54);
  put(14, 40);
  put(18, uint32_t(w));
  put(22, uint32_t(h));
  data[26] = 1;
  data[28] = 32;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) put(54 + size_t((y * w + x) * 4), x == 0 ? 0u : 0xFF3366AAu);
  std::ofstream(path, std::ios::binary) << data;
}

class Toolkit : public ::testing::Test {
 protected:
  // Each test works in a folder of its own: bitmaps are read from the working folder.
  static void SetUpTestSuite() {
    temp_ = std::make_unique<commonlibs_test::TempFolder>("updater-toolkit");
    folder_ = temp_->path();
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(folder_);
  }
  static void TearDownTestSuite() {
    std::filesystem::current_path(previous_);
    temp_.reset();
  }
  void SetUp() override {
    winui::reset();
    winui::setObserver(&recorder_);
  }
  void TearDown() override {
    if (screen_) {
      screen_->Close(0);
      if (ui_.joinable()) ui_.join();
      screen_->Destroy();
      screen_ = nullptr;
    }
    jsonValueFree(template_);
    jsonValueFree(theme_);
    template_ = theme_ = nullptr;
    winui::setObserver(nullptr);
    winui::reset();
  }
  // Builds the screen on a UI thread running its loop.
  Screen *build(const wchar_t *screenTemplate, const wchar_t *theme = L"{}") {
    theme_ = jsonValueParseWcs(theme, nullptr, 0);
    template_ = jsonValueParseWcs(screenTemplate, nullptr, 0);
    std::atomic<bool> built{false};
    ui_ = std::thread([&] {
      uiThread_ = winui::GetCurrentThreadId();
      applyTheme(theme_);
      screen_ = uiConstruct(template_, nullptr);
      if (screen_) screen_->Show(1);
      built = true;
      if (screen_) code_ = screen_->run();
    });
    while (!built) std::this_thread::yield();
    if (!screen_) ui_.join();
    return screen_;
  }
  Page *page(int id) { return dynamic_cast<Page *>(screen_->FindChild(id, false)); }
  Control *control(int id) { return screen_->FindChild(id, true); }
  winui::RECT rect(int id) { return winui::GetWindowRect(control(id)->window); }
  // The page is current and its title is in the status panel.
  bool settled(Page *p) {
    for (int i = 0; i < 5000; ++i) {
      if (screen_->current.load() == p && !screen_->sliding && screen_->status->GetText() == p->GetText()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  static std::unique_ptr<commonlibs_test::TempFolder> temp_;
  static std::string folder_, previous_;
  commonlibs_test::FakeClock clock_;
  Recorder recorder_{&clock_};
  JSONValue *template_ = nullptr, *theme_ = nullptr;
  Screen *screen_ = nullptr;
  std::thread ui_;
  size_t uiThread_ = 0;
  int code_ = -1;
};

std::unique_ptr<commonlibs_test::TempFolder> Toolkit::temp_;
std::string Toolkit::folder_, Toolkit::previous_;

TEST_F(Toolkit, FramesLayOutTheirChildrenByWidthAlignmentAndButtonOrder) {
  // Page width 350 - 2 x 25 = 300; a caption of 11 characters (77 px) makes a 100-px button.
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": [
      {"type": "hframe", "children": [{"type": "button", "cid": 2, "text": "Abcdefghijk"},
                                      {"type": "progressbar", "cid": 3}]},
      {"type": "vframe", "halign": 1, "children": [{"type": "button", "cid": 4, "text": "Abcdefghijk"}]},
      {"type": "buttonframe", "children": [{"type": "button", "cid": 5, "style": "BS_NEXT"},
                                           {"type": "button", "cid": 6, "style": "BS_CANCEL"},
                                           {"type": "button", "cid": 7, "text": "Plain"}]},
      {"type": "infopanel", "cid": 8}]}]})",
                  LR"({"screen": {"width": 350}})"),
            nullptr);
  EXPECT_EQ(rect(2).width(), 100);
  EXPECT_EQ(rect(3).width(), 190);
  EXPECT_EQ(rect(3).left, 110);
  EXPECT_EQ(rect(4).left, 200);  // right edge of the 300-px width
  // No next-button bitmap here: the graphic button, last in the sorted row, cannot be built.
  EXPECT_EQ(control(5), nullptr);
  EXPECT_NE(control(6), nullptr);
  EXPECT_EQ(rect(8).height(), 3 * 16);
}

TEST_F(Toolkit, AChildThatFailsToBuildDropsTheChildrenAfterItInItsFrame) {
  // No next-button bitmap: the middle child cannot be built.
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": [
      {"type": "vframe", "cid": 10, "children": [{"type": "label", "cid": 2, "text": "before"},
                                                {"type": "button", "cid": 5, "style": "BS_NEXT"},
                                                {"type": "label", "cid": 4, "text": "after"}]},
      {"type": "label", "cid": 6, "text": "next to the frame"}]}]})"),
            nullptr);
  EXPECT_NE(control(2), nullptr);
  EXPECT_EQ(control(5), nullptr);
  EXPECT_EQ(control(4), nullptr);
  EXPECT_NE(control(6), nullptr);  // the frame itself stays, and so does what follows it
}

TEST_F(Toolkit, AFullFrameDrawsItsShadowOnlyInItsBottomRows) {
  // Everything of the frame transparent but its shadow, which is opaque red.
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": [
      {"type": "vframe", "style": "FS_FULL", "children": [{"type": "label", "text": "framed"}]}]}]})",
                  LR"({"page": {"shadowColor": "#FF0000", "frameColor": "#00000000", "color1": "#00000000",
                       "color2": "#00000000", "color3": "#00000000"}})"),
            nullptr);
  Page *p = page(1);
  // The frame is 16 + 2 x 15 = 46 rows high; the shadow starts 15 + 3 rows above its bottom, and
  // the frame proper ends 3 rows above it. Compositing even a transparent colour keeps
  // existing x 255 / 256 of each channel.
  const int bottom = 46, first = bottom - (15 + 3);
  const int x = 170;  // the middle of the 340-px page, clear of the corners
  ASSERT_EQ(p->background.height, bottom);
  auto underTransparent = [](uint32_t c) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) out |= (((c >> shift) & 0xFF) * 255 / 256) << shift;
    return out;
  };
  // Page (0, 0) lies at (25, 50) of the screen's background.
  EXPECT_EQ(p->background.at(x, first - 1), underTransparent(screen_->background.at(25 + x, 50 + first - 1)));
  EXPECT_EQ(p->background.at(x, first), underTransparent(0xFFFF0000u));
  EXPECT_EQ(p->background.at(x, bottom - 1), 0xFFFF0000u);  // below the frame proper
}

TEST_F(Toolkit, AButtonFrameShowsPlainThenCancelThenNextAndButtonsTakeTheirSizes) {
  writeButtonBitmap("gui-next-button.bmp", 48, 4 * 48);
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": [
      {"type": "buttonframe", "children": [{"type": "button", "cid": 5, "style": "BS_NEXT"},
                                           {"type": "button", "cid": 6, "style": "BS_CANCEL"},
                                           {"type": "button", "cid": 7, "text": "Plain"}]},
      {"type": "vframe", "halign": 1, "children": [{"type": "button", "cid": 9, "text": "Abcdefghijk"}]}]}]})"),
            nullptr);
  EXPECT_LT(rect(7).left, rect(6).left);
  EXPECT_LT(rect(6).left, rect(5).left);
  EXPECT_EQ(rect(5).width(), 48);
  EXPECT_EQ(rect(5).height(), 48);
  EXPECT_EQ(rect(6).height(), 25);
  EXPECT_EQ(rect(6).width(), 75);  // "Cancel" is 42 px
  EXPECT_EQ(rect(9).left, 240);    // a 100-px child at the right of 340
  EXPECT_EQ(winui::GetWindowTextW(control(6)->window), langTranslate(L"Cancel"));
  // The region leaves out the transparent column of the first state.
  EXPECT_FALSE(winui::PtInWindowRgn(control(5)->window, 0, 10));
  EXPECT_TRUE(winui::PtInWindowRgn(control(5)->window, 1, 10));
  std::remove("gui-next-button.bmp");
}

TEST_F(Toolkit, TheCancelCaptionIsTranslated) {
  std::filesystem::create_directories("lang");
  std::ofstream("lang/de.lang") << R"({"code":"de","name":"Deutsch","type":"p2_1","text":{"Cancel":"Abbrechen"}})";
  ASSERT_EQ(langInitialize(L"lang"), 0);
  ASSERT_EQ(langSelect(L"de"), 1);
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": [{"type": "button", "cid": 6, "style": "BS_CANCEL"}]}]})"),
            nullptr);
  EXPECT_EQ(winui::GetWindowTextW(control(6)->window), L"Abbrechen");
  langFinalize();
}

TEST_F(Toolkit, BadDefinitionsAreLoggedAndGiveNoScreen) {
  struct Case {
    const wchar_t *screen;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {LR"({"pages": [{"cid": 1}, 5]})", {"ERROR Failed to create page from 5", "ERROR Invalid screen definition"}},
      {LR"({"text": "no pages"})", {"ERROR Invalid screen definition"}},
      {LR"(7)", {"ERROR Failed to create main screen"}},
  };
  for (const Case &c : cases) {
    commonlibs_test::LogCapture log(3);
    JSONValue *t = jsonValueParseWcs(c.screen, nullptr, 0);
    applyTheme(nullptr);
    EXPECT_EQ(uiConstruct(t, nullptr), nullptr);
    for (const std::string &line : c.logged) EXPECT_TRUE(log.has(line)) << line;
    jsonValueFree(t);
  }
}

TEST_F(Toolkit, UnknownTypesAreSkippedAndASingleFrameShowsOneChildAtATime) {
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": [
      {"type": "gadget", "cid": 2},
      {"type": "singleframe", "cid": 3, "children": [{"type": "label", "cid": 4, "text": "one"},
                                                     {"type": "label", "cid": 5, "text": "two"}]}]}]})"),
            nullptr);
  EXPECT_EQ(control(2), nullptr);
  EXPECT_TRUE(winui::IsWindowVisible(control(4)->window));
  EXPECT_FALSE(winui::IsWindowVisible(control(5)->window));
  control(5)->Show(1);
  EXPECT_FALSE(winui::IsWindowVisible(control(4)->window));
  EXPECT_TRUE(winui::IsWindowVisible(control(5)->window));
}

TEST_F(Toolkit, ASlideTakes500MillisecondsWithSineEasingAndEndsWithTheNewPageCurrent) {
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "text": "First", "children": [{"type": "label", "text": "a"}]},
      {"cid": 2, "text": "Second", "children": [{"type": "label", "text": "b"}, {"type": "label", "text": "c"}]}]})"),
            nullptr);
  Page *first = page(1), *second = page(2);
  uint64_t start = clock_.time();
  second->Show(1);
  ASSERT_TRUE(settled(second));
  auto xAt = [&](winui::HWND w, uint64_t at) {
    std::lock_guard<std::mutex> hold(recorder_.lock);
    for (auto &m : recorder_.moves)
      if (m.w == w && m.at == at) return m.r.left;
    return -100000;
  };
  // 25 - sin(pi / 4) x 390 = -250.77
  EXPECT_EQ(xAt(first->window, start + 250), -251);
  EXPECT_EQ(xAt(first->window, start + 500), 25 - 390);
  EXPECT_EQ(xAt(second->window, start + 500), 25);
  EXPECT_EQ(screen_->status->GetText(), L"Second");
  winui::RECT w = winui::GetWindowRect(screen_->window), work = winui::GetMonitorWorkArea(screen_->window);
  EXPECT_EQ(w.height(), 50 + 25 + 16 + 10 + 16);
  EXPECT_GE(w.top, work.top);
  EXPECT_LE(w.bottom, work.bottom);
  // Hiding the current page with an empty history slides back to the start page.
  start = clock_.time();
  second->Show(0);
  ASSERT_TRUE(settled(first));
  EXPECT_EQ(xAt(second->window, start + 250), 25 + 276);
  EXPECT_EQ(screen_->status->GetText(), L"First");
  EXPECT_EQ(winui::GetWindowRect(screen_->window).height(), 50 + 25 + 16);
  // Showing the start page always slides forward: the old page leaves to the left.
  second->Show(1);
  ASSERT_TRUE(settled(second));
  start = clock_.time();
  first->Show(1);
  ASSERT_TRUE(settled(first));
  EXPECT_EQ(xAt(second->window, start + 250), -251);
}

bool sameRect(const winui::RECT &a, const winui::RECT &b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Checks a caption animation: 200 ms in frames of 10 ms, straight from one rectangle to the other,
// with the window hidden throughout.
void expectCaptionFlight(const std::vector<Recorder::Caption> &frames, const winui::RECT &from, const winui::RECT &to) {
  ASSERT_EQ(frames.size(), 21u);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].at, frames[0].at + 10 * i);
    EXPECT_FALSE(frames[i].windowVisible);
  }
  EXPECT_TRUE(sameRect(frames.front().r, from));
  EXPECT_TRUE(sameRect(frames.back().r, to));
  // Halfway there at 100 ms.
  const winui::RECT &mid = frames[10].r;
  EXPECT_NEAR(mid.left, (from.left + to.left) / 2.0, 1);
  EXPECT_NEAR(mid.top, (from.top + to.top) / 2.0, 1);
  EXPECT_NEAR(mid.right, (from.right + to.right) / 2.0, 1);
  EXPECT_NEAR(mid.bottom, (from.bottom + to.bottom) / 2.0, 1);
}

TEST_F(Toolkit, TheScreenComesOutOfTheNotificationAreaAndGoesBackIntoItWithTheCaptionAnimation) {
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": [{"type": "label", "text": "a"}]}]})"), nullptr);
  // The notification area: the right end of the taskbar below the work area.
  const winui::RECT tray{1720, 1040, 1920, 1080};
  // The window's place: 390 wide, centred on the 1920 x 1080 display, as tall as the first page needs.
  const winui::RECT place = winui::GetWindowRect(screen_->window);
  EXPECT_EQ(place.left, (1920 - 390) / 2);
  EXPECT_EQ(place.width(), 390);
  EXPECT_EQ(place.height(), 50 + 25 + 16);
  // Shown: the window appears once the caption has arrived.
  {
    SCOPED_TRACE("show");
    expectCaptionFlight(recorder_.takeCaptions(), tray, place);
  }
  EXPECT_TRUE(winui::IsWindowVisible(screen_->window));
  // Showing a shown screen animates nothing.
  screen_->Show(1);
  EXPECT_TRUE(recorder_.takeCaptions().empty());
  // Closed from the title bar: hidden first, then the caption flies back; the loop runs on.
  uint64_t before = clock_.time();
  winui::SendMessageW(screen_->window, winui::WM_CLOSE, 0, 0);
  EXPECT_FALSE(winui::IsWindowVisible(screen_->window));
  EXPECT_GE(clock_.time() - before, 200u);
  {
    SCOPED_TRACE("close");
    expectCaptionFlight(recorder_.takeCaptions(), place, tray);
  }
  screen_->Show(1);
  {
    SCOPED_TRACE("show again");
    expectCaptionFlight(recorder_.takeCaptions(), tray, place);
  }
  EXPECT_TRUE(winui::IsWindowVisible(screen_->window));
  screen_->Close(4);
  ui_.join();
  EXPECT_EQ(code_, 4);
}

TEST_F(Toolkit, CallsFromOtherThreadsRunOnTheUiThreadAndTheScreenAnswersTheSystem) {
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": []}]})"), nullptr);
  winui::scriptMessageBoxAnswers({winui::IDNO});
  EXPECT_EQ(screen_->MessageBox(L"Go on?", L"Question", 2), 1);  // "No"
  JSONValue *def = jsonValueParseWcs(LR"({"cid": 7, "children": [{"type": "label", "text": "late"}]})", nullptr, 0);
  Page *late = screen_->CreatePage(def);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(winui::GetWindowThreadId(late->window), uiThread_);
  {
    std::lock_guard<std::mutex> hold(recorder_.lock);
    ASSERT_EQ(recorder_.boxThreads.size(), 1u);
    EXPECT_EQ(recorder_.boxThreads[0], uiThread_);
  }
  winui::UINT autoPlay = winui::RegisterWindowMessageW(L"QueryCancelAutoPlay");
  EXPECT_EQ(winui::SendMessageW(screen_->window, autoPlay, 0, 0), 1);
  EXPECT_EQ(winui::queryEndSession(screen_->window), 0);
  // Closing from the title bar only hides the window: the loop runs on until Close.
  EXPECT_TRUE(winui::IsWindowVisible(screen_->window));
  winui::SendMessageW(screen_->window, winui::WM_CLOSE, 0, 0);
  EXPECT_FALSE(winui::IsWindowVisible(screen_->window));
  EXPECT_TRUE(winui::IsWindow(screen_->window));
  EXPECT_EQ(winui::GetWindowExStyle(screen_->window) & winui::WS_EX_COMPOSITED, 0u);
  screen_->Close(3);
  ui_.join();
  EXPECT_EQ(code_, 3);
  screen_->Destroy();
  screen_ = nullptr;
  jsonValueFree(def);
}

TEST_F(Toolkit, GraphicButtonsFadeInResolutionStepsWhenComposited) {
  writeButtonBitmap("gui-next-button.bmp", 48, 4 * 48);
  winui::setSystemVersion(1, 1);
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": [{"type": "button", "cid": 5, "style": "BS_NEXT"}]}]})",
                  LR"({"fadeResolution": 5, "fadeDuration": 100})"),
            nullptr);
  Control *b = control(5);
  EXPECT_NE(winui::GetWindowExStyle(screen_->window) & winui::WS_EX_COMPOSITED, 0u);
  winui::SendMessageW(b->window, winui::WM_LBUTTONDOWN, 0, 0);
  Fade f = fadeOf(b);
  EXPECT_TRUE(f.fading);
  EXPECT_EQ(f.alpha, 51);
  EXPECT_EQ(f.target, 1);
  std::vector<int> alphas;
  for (int tick = 1; tick <= 4; ++tick) {
    clock_.advance(20);
    for (int i = 0; i < 2000 && fadeOf(b).alpha == f.alpha && fadeOf(b).fading; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    f = fadeOf(b);
    alphas.push_back(f.alpha);
  }
  EXPECT_EQ(alphas, (std::vector<int>{102, 153, 204, 255}));
  EXPECT_FALSE(f.fading);
  EXPECT_EQ(f.current, 1);
  std::remove("gui-next-button.bmp");
}

TEST_F(Toolkit, AGraphicButtonActivatesOnAReleaseInsideWhilePressedAndAFadeTakesANewTarget) {
  writeButtonBitmap("gui-next-button.bmp", 48, 4 * 48);
  winui::setSystemVersion(1, 1);
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": [{"type": "button", "cid": 5, "style": "BS_NEXT"}]}]})",
                  LR"({"fadeResolution": 5, "fadeDuration": 100})"),
            nullptr);
  Control *b = control(5);
  b->callback = &Activations::callback;
  Activations::take();
  // A release without a press activates nothing.
  winui::SendMessageW(b->window, winui::WM_LBUTTONUP, 0, at(10, 10));
  EXPECT_TRUE(Activations::take().empty());
  // Pressed, then left during the fade: only the target changes, the fade runs on from its alpha.
  winui::SendMessageW(b->window, winui::WM_LBUTTONDOWN, 0, at(10, 10));
  winui::SendMessageW(b->window, winui::WM_MOUSELEAVE, 0, 0);
  Fade f = fadeOf(b);
  EXPECT_TRUE(f.fading);
  EXPECT_EQ(f.alpha, 51);
  EXPECT_EQ(f.target, 0);
  for (int i = 0; i < 2000 && fadeOf(b).fading; ++i) {
    clock_.advance(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(fadeOf(b).fading);
  EXPECT_EQ(fadeOf(b).current, 0);
  // Released on a transparent pixel (outside the region): no activation; inside: the button's id.
  winui::SendMessageW(b->window, winui::WM_LBUTTONDOWN, 0, at(10, 10));
  winui::SendMessageW(b->window, winui::WM_LBUTTONUP, 0, at(0, 10));
  EXPECT_TRUE(Activations::take().empty());
  winui::SendMessageW(b->window, winui::WM_LBUTTONDOWN, 0, at(10, 10));
  winui::SendMessageW(b->window, winui::WM_LBUTTONUP, 0, at(10, 10));
  EXPECT_EQ(Activations::take(), (Seen{{5, EV_ACTIVATE}}));
  std::remove("gui-next-button.bmp");
}

TEST_F(Toolkit, WithoutCompositingOrWithoutADurationStatesChangeAtOnce) {
  writeButtonBitmap("gui-next-button.bmp", 48, 4 * 48);
  for (const wchar_t *theme : {L"{}", LR"({"fadeDuration": 0})", LR"({"fadeResolution": 0})"}) {
    winui::setSystemVersion(std::wstring(theme) == L"{}" ? 0 : 1, 1);
    ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": [{"type": "button", "cid": 5, "style": "BS_NEXT"},
        {"type": "checkbox", "cid": 6, "text": "Agree"}]}]})",
                    theme),
              nullptr);
    winui::SendMessageW(control(5)->window, winui::WM_LBUTTONDOWN, 0, 0);
    Fade f = fadeOf(control(5));
    EXPECT_FALSE(f.fading);
    EXPECT_EQ(f.current, 1);
    if (std::wstring(theme) == L"{}") {
      // Without compositing a checkbox changes at once too (its fade ignores the theme otherwise).
      winui::SendMessageW(control(6)->window, winui::WM_KEYUP, winui::VK_SPACE, 0);
      Fade c = fadeOf(control(6));
      EXPECT_FALSE(c.fading);
      EXPECT_EQ(c.current, 1);
    }
    TearDown();
    SetUp();
  }
  std::remove("gui-next-button.bmp");
}

TEST_F(Toolkit, CheckboxesFadeByFixedStepsAndToggleWithSpace) {
  winui::setSystemVersion(1, 1);
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": [{"type": "checkbox", "cid": 6, "text": "Agree"}]}]})",
                  LR"({"fadeResolution": 2, "fadeDuration": 1000})"),
            nullptr);
  Control *c = control(6);
  c->callback = &Activations::callback;
  Activations::take();
  // Built unchecked: no change of state, so nothing fades.
  EXPECT_FALSE(fadeOf(c).fading);
  winui::SendMessageW(c->window, winui::WM_KEYUP, winui::VK_SPACE, 0);
  EXPECT_EQ(Activations::take(), (Seen{{6, EV_ACTIVATE}}));
  Fade f = fadeOf(c);
  EXPECT_EQ(f.alpha, 42);
  EXPECT_EQ(f.target, 1);
  int ticks = 0;
  while (fadeOf(c).fading && ticks < 10) {
    int before = fadeOf(c).alpha;
    clock_.advance(16);
    for (int i = 0; i < 2000 && fadeOf(c).alpha == before && fadeOf(c).fading; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ticks;
  }
  EXPECT_EQ(ticks, 6);
  EXPECT_EQ(fadeOf(c).current, 1);
  JSONValue *v = c->GetValue();
  EXPECT_EQ(v->type, JSON_TYPE_BOOLEAN);
  EXPECT_TRUE(jsonBooleanDef(v, 0));
  jsonValueFree(v);
  // SetValue neither toggles by itself nor activates; it sets the flag and stores "value".
  c->SetValue(jsonBooleanCreate(1));
  EXPECT_TRUE(jsonBooleanDef(jsonObjectGet(c->definition, L"value"), 0));
  EXPECT_EQ(winui::SendMessageW(c->window, winui::BM_GETCHECK, 0, 0), 1);
  EXPECT_TRUE(Activations::take().empty());
  c->SetValue(jsonBooleanCreate(0));
  EXPECT_FALSE(jsonBooleanDef(jsonObjectGet(c->definition, L"value"), 1));
  EXPECT_EQ(winui::SendMessageW(c->window, winui::BM_GETCHECK, 0, 0), 0);
}

TEST_F(Toolkit, PanelMessagesTimeOutToTheRestingTextAndProgressBarsClampTheirValue) {
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": [{"type": "infopanel", "cid": 8, "text": "Resting"},
      {"type": "progressbar", "cid": 9}]}]})"),
            nullptr);
  Control *panel = control(8);
  panel->callback = &Activations::callback;
  Activations::take();
  panelSetMessage(panel, L"Saved", 1, 3000);
  EXPECT_EQ(panel->GetText(), L"Saved");
  clock_.advance(2999);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(panel->GetText(), L"Saved");
  clock_.advance(1);
  for (int i = 0; i < 2000 && panel->GetText() != L"Resting"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(panel->GetText(), L"Resting");
  // The restored panel tells its page, which hands the panel's id on.
  for (int i = 0; i < 2000 && Activations::none(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Activations::take(), (Seen{{8, EV_ACTIVATE}}));
  panel->SetText(std::wstring(600, L'x').c_str());
  EXPECT_EQ(panel->GetText().size(), 511u);
  // SetText has no time-out: the text stays and nothing is announced.
  clock_.advance(10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(panel->GetText().size(), 511u);
  EXPECT_TRUE(Activations::take().empty());

  Control *bar = control(9);
  bar->SetValue(jsonNumberCreate(1.7));
  EXPECT_EQ(jsonNumberDef(jsonObjectGet(bar->definition, L"value"), -1), 1.0);
  bar->SetValue(jsonStringCreate(L"half"));
  EXPECT_EQ(jsonNumberDef(jsonObjectGet(bar->definition, L"value"), -1), 1.0);
  for (int i = 0; i < 2000 && winui::SendMessageW(bar->window, winui::PBM_GETPOS, 0, 0) != 1000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  JSONValue *v = bar->GetValue();
  EXPECT_EQ(jsonNumberDef(v, -1), 1.0);
  jsonValueFree(v);
  progressSetMarquee(bar, true);
  EXPECT_TRUE(progressIsMarquee(bar));
  // The marquee moves every 150 ms of the clock.
  auto barPixels = [&] {
    winui::Bitmap all = winui::renderWindow(screen_->window);
    winui::RECT p = winui::GetWindowRect(page(1)->window), r = winui::GetWindowRect(bar->window);
    std::vector<uint32_t> row;
    for (int x = r.left; x < r.right; ++x) row.push_back(all.at(p.left + x, p.top + r.top + r.height() / 2));
    return row;
  };
  std::vector<uint32_t> still = barPixels();
  clock_.advance(149);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(barPixels(), still);
  clock_.advance(1);
  bool moved = false;
  for (int i = 0; i < 2000 && !moved; ++i) {
    moved = barPixels() != still;
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(moved);
}

TEST_F(Toolkit, PanelsShowTheSystemIconOfTheirKindAtTheirTopLeft) {
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": [{"type": "infopanel", "cid": 8}]}]})"), nullptr);
  Control *panel = control(8);
  // A pixel of a 16-px system icon left of its mark.
  auto iconPixel = [](winui::Icon icon) {
    winui::Bitmap b(16, 16, 0);
    winui::DrawIcon(b, 0, 0, 16, icon);
    return b.at(1, 8);
  };
  auto panelPixel = [&] {
    winui::Bitmap all = winui::renderWindow(screen_->window);
    winui::RECT p = winui::GetWindowRect(page(1)->window), r = winui::GetWindowRect(panel->window);
    return all.at(p.left + r.left + 1, p.top + r.top + 8);
  };
  panelSetMessage(panel, L"", 0, 0);
  const uint32_t none = panelPixel();
  const std::pair<int, winui::Icon> kinds[] = {{1, winui::Icon::Information},
                                               {2, winui::Icon::Question},
                                               {4, winui::Icon::Error},
                                               {3, winui::Icon::None},
                                               {0, winui::Icon::None}};
  for (const auto &[kind, icon] : kinds) {
    SCOPED_TRACE(kind);
    panelSetMessage(panel, L"Text", kind, 0);
    EXPECT_EQ(panelPixel(), icon == winui::Icon::None ? none : iconPixel(icon));
  }
}

TEST_F(Toolkit, ActionLinksShowAHandSendTheirSegmentIdAndBsNextFollowsThePageState) {
  writeButtonBitmap("gui-next-button.bmp", 48, 4 * 48);
  struct Answer {
    static int state(void *, Control *, int, int event, intptr_t) { return event == EV_STATE ? 1 : 0; }
  };
  ASSERT_NE(build(LR"({"pages": [{"cid": 1, "children": [{"type": "label", "cid": 3, "text": "See #12{more} here"},
      {"type": "button", "cid": 5, "style": "BS_NEXT"}]}]})"),
            nullptr);
  Page *p = page(1);
  winui::HWND link = nullptr;
  for (winui::HWND w : winui::GetChildren(p->window))
    if (winui::GetDlgCtrlID(w) == 12) link = w;
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(winui::GetClassCursor(link), winui::IDC_HAND);
  EXPECT_EQ(winui::GetWindowTextW(link), L"more");
  EXPECT_EQ(p->ids.at(12), control(3));
  // The link's text is drawn in the enabled colour, and in the disabled one once disabled.
  auto linkColours = [&] {
    winui::Bitmap all = winui::renderWindow(screen_->window);
    winui::RECT pr = winui::GetWindowRect(p->window), r = winui::GetWindowRect(link);
    std::set<uint32_t> seen;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) seen.insert(all.at(pr.left + x, pr.top + y));
    return seen;
  };
  EXPECT_EQ(linkColours().count(0xFF1010FFu), 1u);
  control(3)->Enable(0);
  std::set<uint32_t> disabled = linkColours();
  EXPECT_EQ(disabled.count(0xFF404040u), 1u);
  EXPECT_EQ(disabled.count(0xFF1010FFu), 0u);
  control(3)->Enable(1);
  // Space on the link reaches the label's callback with the segment's id.
  control(3)->callback = &Activations::callback;
  Activations::take();
  winui::SendMessageW(link, winui::WM_KEYUP, winui::VK_SPACE, 0);
  EXPECT_EQ(Activations::take(), (Seen{{12, EV_ACTIVATE}}));
  // A state query answered 1 by a control's callback disables BS_NEXT on the next change.
  control(3)->callback = &Answer::state;
  winui::SendMessageW(link, winui::WM_KEYUP, winui::VK_SPACE, 0);
  EXPECT_FALSE(winui::IsWindowEnabled(control(5)->window));
  control(3)->callback = nullptr;
  winui::SendMessageW(link, winui::WM_KEYUP, winui::VK_SPACE, 0);
  EXPECT_TRUE(winui::IsWindowEnabled(control(5)->window));
  std::remove("gui-next-button.bmp");
}

}  // namespace
