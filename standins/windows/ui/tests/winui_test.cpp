// The headless window layer: blending, queues across threads, timers on the Platform clock,
// scripted message boxes and the dialog keys.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commonlibs_test/fake_clock.h"
#include "winui.h"

namespace {

using namespace winui;

struct BlendCase {
  uint32_t dst, src;
  uint8_t constant;
  uint32_t expected;
};

TEST(WinUiBlend, AlphaBlendDividesBy255RoundedAndBlendsAlphaToo) {
  // Dst = Src + (255 - Src.A) * Dst / 255 per channel, rounded to nearest.
  const BlendCase cases[] = {
      {0xFF000000u, 0x80808080u, 255, 0xFF808080u},  // half white over opaque black: alpha stays 0xFF
      {0xFFFFFFFFu, 0x00000000u, 255, 0xFFFFFFFFu},  // transparent source leaves the destination
      {0x00000000u, 0xFF102030u, 255, 0xFF102030u},  // opaque source replaces it
      {0xFF000000u, 0xFFFFFFFFu, 128, 0xFF808080u},  // constant alpha 128 scales the source first
      // 0x20 + round(191 x 0x40 / 255) = 0x50 per colour; alpha 0x40 + round(191 x 0x80 / 255) = 0xA0
      {0x80404040u, 0x40202020u, 255, 0xA0505050u},
  };
  for (const BlendCase &c : cases)
    EXPECT_EQ(blendPixel(c.dst, c.src, c.constant), c.expected) << std::hex << c.dst << " " << c.src;
  Bitmap dst(2, 1, 0xFF000000u), src(2, 1, 0x80808080u);
  AlphaBlend(dst, 0, 0, 2, 1, src, 0, 0, 255, true);
  EXPECT_EQ(dst.at(1, 0), 0xFF808080u);
  Bitmap opaque(1, 1, 0xFF000000u), clear(1, 1, 0x00FFFFFFu);
  AlphaBlend(opaque, 0, 0, 1, 1, clear, 0, 0, 255, false);  // without per-pixel alpha the source is opaque
  EXPECT_EQ(opaque.at(0, 0), 0xFFFFFFFFu);
}

TEST(WinUiText, FixedWidthMetricsFollowTheFontHeight) {
  EXPECT_EQ(GetTextExtentPoint(Font{16}, L"Cancel").cx, 6 * 7);
  EXPECT_EQ(GetTextExtentPoint(Font{16}, L"Cancel").cy, 16);
  EXPECT_EQ(GetTextExtentPoint(Font{24}, L"ab").cy, 24);
  std::vector<std::wstring> lines = wrapText(Font{16}, L"one two three\n\nfour", 7 * 8);
  EXPECT_EQ(lines, (std::vector<std::wstring>{L"one two", L"three", L"", L"four"}));
}

LRESULT recordingProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_APP) {
    *reinterpret_cast<size_t *>(lp) = GetCurrentThreadId();
    return 42;
  }
  if (m == WM_TIMER) {
    auto *ticks = static_cast<std::vector<uint64_t> *>(GetUserData(w));
    ticks->push_back(platformClockNow());
    if (ticks->size() == 3) PostQuitMessage(7);
    return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}

class WinUi : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    RegisterClassW(L"rec", recordingProc);
  }
  void TearDown() override { reset(); }
};

TEST_F(WinUi, ACrossThreadSendRunsOnTheOwnerThreadAndTheLoopEndsWithTheQuitCode) {
  std::atomic<HWND> window{nullptr};
  size_t owner = 0, ranOn = 0;
  int code = -1;
  std::vector<uint64_t> ticks;
  std::thread ui([&] {
    owner = GetCurrentThreadId();
    HWND w = CreateWindowExW(0, L"rec", L"", 0, 0, 0, 10, 10, nullptr, 0, nullptr);
    SetUserData(w, &ticks);
    window = w;
    MSG msg;
    while (GetMessageW(&msg)) DispatchMessageW(msg);
    code = int(msg.wParam);
  });
  while (!window) std::this_thread::yield();
  EXPECT_EQ(SendMessageW(window, WM_APP, 0, LPARAM(&ranOn)), 42);
  EXPECT_EQ(ranOn, owner);
  EXPECT_NE(ranOn, GetCurrentThreadId());
  // The timer's procedure posts the quit on the UI thread after three ticks.
  SetTimer(window, 1, 5);
  ui.join();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(ticks.size(), 3u);
}

TEST_F(WinUi, PeekingTakesWhatIsQueuedWithoutWaiting) {
  HWND w = CreateWindowExW(0, L"rec", L"", 0, 0, 0, 1, 1, nullptr, 0, nullptr);
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg));
  PostMessageW(w, WM_APP + 1, 5, 0);
  PostQuitMessage(9);
  ASSERT_TRUE(PeekMessageW(&msg));
  EXPECT_EQ(msg.message, UINT(WM_APP + 1));
  EXPECT_EQ(msg.wParam, WPARAM(5));
  ASSERT_TRUE(PeekMessageW(&msg));
  EXPECT_EQ(msg.message, UINT(WM_QUIT));
  EXPECT_EQ(msg.wParam, WPARAM(9));
  EXPECT_FALSE(PeekMessageW(&msg));
}

TEST_F(WinUi, AThreadsQueueEndsWithTheThreadWithAQuitItNeverRead) {
  size_t id = 0;
  std::thread ui([&] {
    id = GetCurrentThreadId();
    HWND w = CreateWindowExW(0, L"rec", L"", 0, 0, 0, 10, 10, nullptr, 0, nullptr);
    EXPECT_TRUE(PostThreadMessageW(id, WM_APP, 0, 0));
    PostQuitMessage(3);
    DestroyWindow(w);
  });
  ui.join();
  EXPECT_FALSE(PostThreadMessageW(id, WM_APP, 0, 0));
}

TEST_F(WinUi, TimersFireOnThePlatformClock) {
  commonlibs_test::FakeClock clock;
  HWND w = CreateWindowExW(0, L"rec", L"", 0, 0, 0, 1, 1, nullptr, 0, nullptr);
  std::vector<uint64_t> ticks;
  SetUserData(w, &ticks);
  uint64_t start = clock.time();
  SetTimer(w, 1, 150);
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done) {
      clock.advance(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  MSG msg;
  while (GetMessageW(&msg)) DispatchMessageW(msg);
  done = true;
  mover.join();
  // A tick is read when its message is handled, after the timer fired; each firing comes at least
  // 150 ms after the one before.
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_GE(ticks[0], start + 150);
  EXPECT_GE(ticks[1], start + 300);
  EXPECT_GE(ticks[2], start + 450);
}

TEST_F(WinUi, MessageBoxesAreRecordedAndAnsweredFromTheScript) {
  scriptMessageBoxAnswers({IDNO});
  EXPECT_EQ(MessageBoxW(nullptr, L"Sure?", L"Question", MB_YESNO | MB_ICONQUESTION), IDNO);
  EXPECT_EQ(MessageBoxW(nullptr, L"Sure?", L"Question", MB_YESNO | MB_ICONQUESTION), IDYES);
  EXPECT_EQ(MessageBoxW(nullptr, L"Bad", L"Error", MB_OK | MB_ICONERROR), IDOK);
  ASSERT_EQ(messageBoxes().size(), 3u);
  EXPECT_EQ(messageBoxes()[2].text, L"Bad");
  EXPECT_EQ(messageBoxes()[2].type, UINT(MB_ICONERROR));
  scriptShellResults({0});
  EXPECT_EQ(ShellExecuteOpenW(nullptr, L"notes.html"), 0);
  EXPECT_EQ(ShellExecuteOpenW(nullptr, L"notes.html"), 1);
  EXPECT_EQ(shellOpens().size(), 2u);
  EXPECT_EQ(RegisterWindowMessageW(L"QueryCancelAutoPlay"), RegisterWindowMessageW(L"QueryCancelAutoPlay"));
  EXPECT_NE(RegisterWindowMessageW(L"QueryCancelAutoPlay"), RegisterWindowMessageW(L"Other"));
  EXPECT_FALSE(VerifyVersion(1, 1));
  setSystemVersion(1, 1);
  EXPECT_TRUE(VerifyVersion(1, 1));
  EXPECT_FALSE(VerifyVersion(1, 2));
}

TEST_F(WinUi, TabMovesTheFocusAndReturnPressesTheDefaultButton) {
  struct Parent {
    static LRESULT proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
      if (m == WM_COMMAND) *static_cast<intptr_t *>(GetUserData(w)) = intptr_t(wp & 0xFFFF);
      return 0;
    }
  };
  RegisterClassW(L"dialog", Parent::proc);
  intptr_t pressed = 0;
  HWND dialog = CreateWindowExW(0, L"dialog", L"", WS_VISIBLE, 0, 0, 100, 100, nullptr, 0, nullptr);
  SetUserData(dialog, &pressed);
  HWND a = CreateWindowExW(0, L"BUTTON", L"A", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, 75, 25, dialog, 11, nullptr);
  HWND b = CreateWindowExW(0, L"BUTTON", L"B", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 30, 75, 25,
                           dialog, 12, nullptr);
  HWND hidden = CreateWindowExW(0, L"BUTTON", L"C", WS_CHILD | WS_TABSTOP, 0, 60, 75, 25, dialog, 13, nullptr);
  (void)hidden;
  SetFocus(a);
  EXPECT_TRUE(IsDialogMessageW(dialog, MSG{a, WM_KEYDOWN, VK_TAB, 0}));
  EXPECT_EQ(GetFocus(), b);
  EXPECT_TRUE(IsDialogMessageW(dialog, MSG{b, WM_KEYDOWN, VK_TAB, 0}));
  EXPECT_EQ(GetFocus(), a);  // the hidden button is skipped
  SetFocus(nullptr);
  EXPECT_TRUE(IsDialogMessageW(dialog, MSG{dialog, WM_KEYDOWN, VK_RETURN, 0}));
  EXPECT_EQ(pressed, 12);
}

}  // namespace
