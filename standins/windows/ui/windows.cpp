// Windows, classes, message queues, timers, message boxes and the shell of the headless layer.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/thread.h"
#include "winui.h"

namespace winui {

// The record behind an HWND. DestroyWindow only clears alive, and the memory stays in
// State::windows until reset, so a stale handle can still be looked up. Fields are shared between
// threads and are read or written under State::lock.
struct Window {
  std::wstring className;
  WNDPROC proc = nullptr;
  Cursor cursor = IDC_ARROW;
  uint32_t exStyle = 0, style = 0;
  // For a child, relative to the parent's top left corner: paintTree adds the parent's origin to
  // it. Right and bottom are exclusive.
  RECT rect;
  HWND parent = nullptr;
  std::vector<HWND> children;
  std::wstring text;
  bool visible = false, enabled = true, alive = true;
  // Rectangles relative to the window's own top left corner; an empty list means the whole window.
  std::vector<RECT> region;
  void *userData = nullptr;
  intptr_t id = 0;
  // The thread that created the window. It picks the queue for sent and posted messages and the
  // loop that sees the window's timers.
  size_t thread = 0;
  Font font;
  uint32_t textColour = 0;
  intptr_t defaultId = 0;
  // Built-in classes.
  int rangeLow = 0, rangeHigh = 100, position = 0;
  bool marquee = false;
  int marqueeStep = 0;
  bool checked = false, pressed = false;
};

namespace {

// A message crossing threads. It lives on the stack of the SendMessageW call that made it and the
// receiving queue holds only a pointer, so the sender must not return before done is set.
struct Sent {
  HWND w;
  UINT message;
  WPARAM wp;
  LPARAM lp;
  LRESULT result = 0;
  bool done = false;
};

// What nextMessage reads for one thread, in this order: sent messages, posted messages, then the
// quit request. The quit is a flag and not a queued message, so messages posted after it are still
// delivered first.
struct Queue {
  std::deque<MSG> posted;
  std::deque<Sent *> sent;
  bool quit = false;
  int quitCode = 0;
};

// One timer per window and id, as SetTimer removes an earlier one with the same pair. The due time
// is in milliseconds of the Platform clock.
struct Timer {
  HWND w;
  uintptr_t id;
  UINT interval;
  uint64_t due;
};

struct ClassInfo {
  WNDPROC proc;
  Cursor cursor;
};

// Everything the layer shares, guarded by one lock. The mutex is not recursive, and window
// procedures and observers call back into these functions, so they must be called with the lock
// released.
struct State {
  std::mutex lock;
  // One condition serves all threads, so a wake-up may be meant for another thread and each waiter
  // has to check its own state again.
  std::condition_variable changed;
  std::map<std::wstring, ClassInfo> classes;
  // Held by pointer so that a window's address, which is its handle, stays the same when the
  // vector grows.
  std::vector<std::unique_ptr<Window>> windows;
  std::map<size_t, Queue> queues;
  std::vector<Timer> timers;
  std::map<std::wstring, UINT> registered;
  UINT nextRegistered = 0xC000;
  HWND focus = nullptr, capture = nullptr;
  Observer *observer = nullptr;
  std::deque<int> boxAnswers, shellResults;
  std::vector<MessageBoxRecord> boxes;
  std::vector<std::wstring> opened;
  int versionMajor = 0, versionMinor = 0;
  std::map<void *, std::pair<HWND, std::wstring>> notifications;
  bool notificationsFail = false;
};

State &state() {
  // Built on first use. Thread-local objects of the main thread are destroyed before statics, so
  // ~QueueOfThread still finds the state there.
  static State s;
  return s;
}

// A thread's message queue ends with the thread, as the system's does: thread identifiers are
// reused, and a later thread must not find a quit request or messages left for an earlier one.
struct QueueOfThread {
  size_t id;
  ~QueueOfThread() {
    std::lock_guard<std::mutex> hold(state().lock);
    state().queues.erase(id);
  }
};

size_t currentThread() {
  // Built on a thread's first call. The construction must not take the lock, because
  // CreateWindowExW and others call this while holding it.
  thread_local QueueOfThread own{std::hash<std::thread::id>()(std::this_thread::get_id())};
  return own.id;
}

// The lock must be held. The handle is compared with known addresses before anything is read
// through it, so null, destroyed and already freed handles all give false.
bool live(HWND w) {
  if (!w) return false;
  for (auto &p : state().windows)
    if (p.get() == w) return p->alive;
  return false;
}

// Runs the sent messages waiting for the calling thread; the lock is held on entry and exit.
void runSent(std::unique_lock<std::mutex> &hold, Queue &q) {
  while (!q.sent.empty()) {
    Sent *s = q.sent.front();
    q.sent.pop_front();
    // The window may have been destroyed since the message was queued. The sender is then answered
    // with 0 rather than left waiting.
    WNDPROC proc = live(s->w) ? s->w->proc : nullptr;
    // The procedure may send messages or call any function that locks. More sent messages can
    // arrive meanwhile, which is why the loop tests the queue again.
    hold.unlock();
    LRESULT r = proc ? proc(s->w, s->message, s->wp, s->lp) : 0;
    hold.lock();
    s->result = r;
    // Set under the lock, after the result. Once the lock is released the sender may return and
    // its Sent is gone, so s must not be touched after that.
    s->done = true;
    state().changed.notify_all();
  }
}

// Runs the procedure on the calling thread, whichever thread owns the window; SendMessageW is the
// one that hands over to the owner. A dead window gives 0.
LRESULT callProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  WNDPROC proc;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    if (!live(w)) return 0;
    proc = w->proc;
  }
  return proc ? proc(w, m, wp, lp) : 0;
}

LRESULT staticProc(HWND w, UINT m, WPARAM wp, LPARAM lp);
LRESULT buttonProc(HWND w, UINT m, WPARAM wp, LPARAM lp);
LRESULT editProc(HWND w, UINT m, WPARAM wp, LPARAM lp);
LRESULT progressProc(HWND w, UINT m, WPARAM wp, LPARAM lp);

void registerBuiltIns(State &s) {
  // STATIC stands for all four, as they are entered together. reset empties the class table, so
  // the next registration or window creation fills it again.
  if (s.classes.count(L"STATIC")) return;
  s.classes[L"STATIC"] = {staticProc, IDC_ARROW};
  s.classes[L"BUTTON"] = {buttonProc, IDC_ARROW};
  s.classes[L"EDIT"] = {editProc, IDC_ARROW};
  s.classes[L"msctls_progress32"] = {progressProc, IDC_ARROW};
}

RECT intersect(const RECT &a, const RECT &b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  // Rectangles that do not meet collapse to zero size instead of a negative one: 0..10 and 20..30
  // give left 20 and right 10, and right becomes 20.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// The part of a paint context's target a window may draw into, as a bitmap view is not needed:
// built-in classes draw into a scratch bitmap of their size, blended at their origin.
void blitScratch(const PaintContext &pc, const Bitmap &scratch) {
  for (int y = 0; y < scratch.height; ++y)
    for (int x = 0; x < scratch.width; ++x) {
      int tx = pc.originX + x, ty = pc.originY + y;
      // The clip is in target coordinates and already cut to the ancestors by paintTree, so a
      // child reaching past its parent loses the part outside.
      if (tx < pc.clip.left || ty < pc.clip.top || tx >= pc.clip.right || ty >= pc.clip.bottom) continue;
      if (!pc.target->contains(tx, ty)) continue;
      pc.target->at(tx, ty) = blendPixel(pc.target->at(tx, ty), scratch.at(x, y));
    }
}

// A copy taken under the lock, so that drawing can run without holding it and without seeing half
// of another thread's change.
struct Snapshot {
  RECT rect;
  std::wstring text;
  Font font;
  uint32_t colour;
  uint32_t style;
  bool enabled;
  Window copy;
};

// Reads through the handle without a liveness check: callers pass the window whose WM_PAINT they
// are handling.
Snapshot snap(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  Snapshot s{w->rect, w->text, w->font, w->textColour, w->style, w->enabled, *w};
  return s;
}

LRESULT staticProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m != WM_PAINT) return DefWindowProcW(w, m, wp, lp);
  Snapshot s = snap(w);
  Bitmap b(s.rect.width(), s.rect.height());
  if (!s.enabled) FillRect(b, RECT{0, 0, b.width, b.height}, 0xFFE0E0E0u);
  RECT r{0, 0, b.width, b.height};
  DrawTextW(&b, s.font, s.text, &r, s.colour, DT_WORDBREAK);
  blitScratch(*reinterpret_cast<PaintContext *>(lp), b);
  return 0;
}

LRESULT editProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m != WM_PAINT) return DefWindowProcW(w, m, wp, lp);
  Snapshot s = snap(w);
  Bitmap b(s.rect.width(), s.rect.height());
  RECT r{1, 1, b.width, b.height};
  DrawTextW(&b, s.font, s.text, &r, s.colour, DT_LEFT);
  blitScratch(*reinterpret_cast<PaintContext *>(lp), b);
  return 0;
}

LRESULT buttonProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_PAINT: {
      Snapshot s = snap(w);
      Bitmap b(s.rect.width(), s.rect.height());
      RECT all{0, 0, b.width, b.height};
      FillRect(b, all, s.copy.pressed ? 0xFFCCCCCCu : 0xFFE8E8E8u);
      FrameRect(b, all, (s.style & BS_DEFPUSHBUTTON) ? 0xFF3070D0u : 0xFF808080u);
      if (s.style & BS_DEFPUSHBUTTON) FrameRect(b, RECT{1, 1, b.width - 1, b.height - 1}, 0xFF3070D0u);
      SIZE ext = GetTextExtentPoint(s.font, s.text);
      // Centres the text by its measured size: a text 30 wide in a button 80 wide starts at 25.
      // Text wider than the button gets a negative start, so it is centred too.
      RECT r{(b.width - ext.cx) / 2, (b.height - ext.cy) / 2, b.width, b.height};
      DrawTextW(&b, s.font, s.text, &r, s.enabled ? 0x000000u : 0x909090u, DT_LEFT);
      blitScratch(*reinterpret_cast<PaintContext *>(lp), b);
      return 0;
    }
    case WM_LBUTTONDOWN:
      if (!IsWindowEnabled(w)) return 0;
      // Captures the mouse so that a release outside the button can still be directed here. It
      // takes the lock itself and so has to come before the guarded block.
      SetCapture(w);
      {
        std::lock_guard<std::mutex> hold(state().lock);
        w->pressed = true;
      }
      return 0;
    case WM_LBUTTONUP: {
      bool wasPressed;
      {
        std::lock_guard<std::mutex> hold(state().lock);
        wasPressed = w->pressed;
        w->pressed = false;
      }
      // Pressed state and capture are both cleared before the parent hears of the click, so its
      // handler may open or destroy windows without a leftover press.
      ReleaseCapture();
      RECT c = GetClientRect(w);
      // The position is packed as two signed 16-bit halves. For lp 0x000AFFFB x is -5 and y is 10;
      // without the int16_t step x would read 65531.
      int x = int(int16_t(lp & 0xFFFF)), y = int(int16_t((lp >> 16) & 0xFFFF));
      // A click needs both the press and the release on this button. The command carries the
      // control's id in the low word, BN_CLICKED in the high word and the button's handle in
      // lParam.
      if (wasPressed && x >= 0 && y >= 0 && x < c.right && y < c.bottom)
        SendMessageW(GetParent(w), WM_COMMAND, WPARAM(GetDlgCtrlID(w)) | (BN_CLICKED << 16), LPARAM(w));
      return 0;
    }
    // Releasing the space bar clicks without passing through the pressed state.
    case WM_KEYUP:
      if (wp == VK_SPACE && IsWindowEnabled(w))
        SendMessageW(GetParent(w), WM_COMMAND, WPARAM(GetDlgCtrlID(w)) | (BN_CLICKED << 16), LPARAM(w));
      return 0;
    // A click does not change the check mark; BM_SETCHECK is the way it changes, so the parent has
    // to send that from its WM_COMMAND handler.
    case BM_GETCHECK: {
      std::lock_guard<std::mutex> hold(state().lock);
      return w->checked;
    }
    case BM_SETCHECK: {
      std::lock_guard<std::mutex> hold(state().lock);
      w->checked = wp != 0;
      return 0;
    }
    default: return DefWindowProcW(w, m, wp, lp);
  }
}

LRESULT progressProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case PBM_SETRANGE32: {
      std::lock_guard<std::mutex> hold(state().lock);
      w->rangeLow = int(wp);
      w->rangeHigh = int(lp);
      return 0;
    }
    case PBM_SETPOS: {
      std::lock_guard<std::mutex> hold(state().lock);
      int old = w->position;
      // With a range of 0 to 100, a position of 130 is stored as 100. std::clamp requires the low
      // end not to exceed the high end, so the range must be set in order.
      w->position = std::clamp(int(wp), w->rangeLow, w->rangeHigh);
      return old;
    }
    case PBM_GETPOS: {
      std::lock_guard<std::mutex> hold(state().lock);
      return w->position;
    }
    case PBM_SETMARQUEE: {
      std::lock_guard<std::mutex> hold(state().lock);
      w->marquee = wp != 0;
    }
      // Outside the guarded block, because SetTimer and KillTimer take the lock. A zero lp selects
      // an interval of 150 milliseconds.
      if (wp)
        SetTimer(w, 1, lp ? UINT(lp) : 150);
      else
        KillTimer(w, 1);
      return 1;
    // The marquee moves only when the owning thread's loop dispatches this timer message; painting
    // does not advance it.
    case WM_TIMER: {
      std::lock_guard<std::mutex> hold(state().lock);
      w->marqueeStep++;
      return 0;
    }
    case WM_PAINT: {
      Snapshot s = snap(w);
      Bitmap b(s.rect.width(), s.rect.height());
      RECT all{0, 0, b.width, b.height};
      FillRect(b, all, 0xFFE6E6E6u);
      FrameRect(b, all, 0xFFBCBCBCu);
      const Window &c = s.copy;
      int inner = b.width - 2;
      if (c.marquee) {
        // The block is a quarter of the inner width and moves 8 pixels a step, entering from the
        // left edge and leaving at the right. With inner 200, part is 50 and the cycle 250 pixels:
        // step 0 starts at -50, out of sight, and step 10 at 30.
        int part = inner / 4, start = (c.marqueeStep * 8) % (inner + part) - part;
        // Cuts the block to the area inside the frame while it is entering or leaving.
        FillRect(b,
                 intersect(RECT{1 + start, 1, 1 + start + part, b.height - 1}, RECT{1, 1, b.width - 1, b.height - 1}),
                 0xFF06B025u);
      } else if (c.rangeHigh > c.rangeLow) {
        // Multiplied in 64 bits to avoid overflow with large ranges. Inner 200, range 0 to 50 and
        // position 20 fill 80 pixels. The test above also keeps the divisor from being zero.
        int filled = int(int64_t(inner) * (c.position - c.rangeLow) / (c.rangeHigh - c.rangeLow));
        FillRect(b, RECT{1, 1, 1 + filled, b.height - 1}, 0xFF06B025u);
      }
      blitScratch(*reinterpret_cast<PaintContext *>(lp), b);
      return 0;
    }
    default: return DefWindowProcW(w, m, wp, lp);
  }
}

}  // namespace

// The built-in classes are entered first, so their names count as taken and a second registration
// of any name fails without changing the first.
bool RegisterClassW(const std::wstring &name, WNDPROC proc, Cursor cursor) {
  std::lock_guard<std::mutex> hold(state().lock);
  registerBuiltIns(state());
  if (state().classes.count(name)) return false;
  state().classes[name] = {proc, cursor};
  return true;
}

HWND CreateWindowExW(uint32_t exStyle, const std::wstring &className, const std::wstring &text, uint32_t style, int x,
                     int y, int w, int h, HWND parent, intptr_t id, void *createParam) {
  HWND created;
  Observer *observer;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    State &s = state();
    registerBuiltIns(s);
    auto cls = s.classes.find(className);
    // An unknown class, or a parent that is no longer alive, fails here before anything has been
    // stored.
    if (cls == s.classes.end()) return nullptr;
    if (parent && !live(parent)) return nullptr;
    auto win = std::make_unique<Window>();
    win->className = className;
    win->proc = cls->second.proc;
    win->cursor = cls->second.cursor;
    win->exStyle = exStyle;
    win->style = style;
    win->rect = RECT{x, y, x + w, y + h};
    win->parent = parent;
    win->text = text;
    // Visibility and enabled state are kept both as flags and as style bits. ShowWindow and
    // EnableWindow update the pair together.
    win->visible = (style & WS_VISIBLE) != 0;
    win->enabled = (style & WS_DISABLED) == 0;
    win->id = id;
    win->thread = currentThread();
    created = win.get();
    if (parent) parent->children.push_back(created);
    s.windows.push_back(std::move(win));
    // Makes the owner's queue if it has none yet; PostThreadMessageW refuses threads without one.
    s.queues[created->thread];
    observer = s.observer;
  }
  // Sent once the window is registered and the lock released, so the procedure can already use the
  // handle, add children or set timers. createParam arrives directly as lParam. An answer of -1
  // undoes the creation, and the observer then hears nothing of it.
  if (callProc(created, WM_CREATE, 0, LPARAM(createParam)) == -1) {
    DestroyWindow(created);
    return nullptr;
  }
  if (observer) observer->windowCreated(created);
  return created;
}

bool DestroyWindow(HWND w) {
  std::vector<HWND> children;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    if (!live(w)) return false;
    // Copied because each child removes itself from this list as it is destroyed.
    children = w->children;
  }
  for (HWND c : children) DestroyWindow(c);
  // Children are gone by now, but this window is still alive, so its procedure can read its own
  // text, user data and id a last time.
  callProc(w, WM_DESTROY, 0, 0);
  std::lock_guard<std::mutex> hold(state().lock);
  State &s = state();
  // From here on functions treat the handle as dead. The references to it in the parent, timers,
  // focus and capture go under the same lock.
  w->alive = false;
  if (w->parent) std::erase(w->parent->children, w);
  std::erase_if(s.timers, [w](const Timer &t) { return t.w == w; });
  if (s.focus == w) s.focus = nullptr;
  if (s.capture == w) s.capture = nullptr;
  return true;
}

bool IsWindow(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w);
}

bool ShowWindow(HWND w, int command) {
  bool was;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    if (!live(w)) return false;
    was = w->visible;
    w->visible = command != SW_HIDE;
    if (w->visible)
      w->style |= WS_VISIBLE;
    else
      w->style &= ~WS_VISIBLE;
  }
  // Sent only when visibility really changes; showing a visible window again is silent.
  if (was != (command != SW_HIDE)) callProc(w, WM_SHOWWINDOW, command != SW_HIDE, 0);
  return was;
}

// Each ancestor must be visible as well, so a child with its own flag set is still hidden while
// its parent is. Null gives false.
bool IsWindowVisible(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  for (HWND p = w; p; p = p->parent)
    if (!live(p) || !p->visible) return false;
  return w != nullptr;
}

bool EnableWindow(HWND w, bool enable) {
  bool was;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    if (!live(w)) return false;
    was = w->enabled;
    w->enabled = enable;
    if (enable)
      w->style &= ~WS_DISABLED;
    else
      w->style |= WS_DISABLED;
  }
  if (was != enable) callProc(w, WM_ENABLE, enable, 0);
  // True when the window was disabled before the call, whatever it is now. A dead handle gives
  // false.
  return !was;
}

bool IsWindowEnabled(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) && w->enabled;
}

// Stores the text without sending WM_SETTEXT. DefWindowProcW handles that message by calling this,
// so sending it from here would go round in circles.
bool SetWindowTextW(HWND w, const std::wstring &text) {
  {
    std::lock_guard<std::mutex> hold(state().lock);
    if (!live(w)) return false;
    w->text = text;
  }
  return true;
}

std::wstring GetWindowTextW(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) ? w->text : std::wstring();
}

bool SetWindowPos(HWND w, int x, int y, int cx, int cy) {
  bool resized;
  Observer *observer;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    if (!live(w)) return false;
    resized = w->rect.width() != cx || w->rect.height() != cy;
    w->rect = RECT{x, y, x + cx, y + cy};
    observer = state().observer;
  }
  // The observer hears of each call, even with an unchanged rectangle, while WM_SIZE follows only
  // a change of size. Its lParam has the width in the low word and the height in the high word.
  if (observer) observer->windowMoved(w, RECT{x, y, x + cx, y + cy});
  if (resized) callProc(w, WM_SIZE, 0, LPARAM(cx) | (LPARAM(cy) << 16));
  return true;
}

// The repaint flag has no effect, since windows are drawn only when renderWindow asks.
bool MoveWindow(HWND w, int x, int y, int cx, int cy, bool) { return SetWindowPos(w, x, y, cx, cy); }

RECT GetWindowRect(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) ? w->rect : RECT{};
}

// There is no frame or caption, so the client area has the full size of the window, moved to the
// origin.
RECT GetClientRect(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) ? RECT{0, 0, w->rect.width(), w->rect.height()} : RECT{};
}

HWND GetParent(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) ? w->parent : nullptr;
}

std::vector<HWND> GetChildren(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) ? w->children : std::vector<HWND>{};
}

intptr_t GetDlgCtrlID(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) ? w->id : 0;
}

std::wstring GetClassNameW(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) ? w->className : std::wstring();
}

uint32_t GetWindowStyle(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) ? w->style : 0;
}

uint32_t GetWindowExStyle(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) ? w->exStyle : 0;
}

// Replaces the style bits alone. The visible and enabled flags keep their values, so those states
// are changed with ShowWindow and EnableWindow.
void SetWindowStyle(HWND w, uint32_t style) {
  std::lock_guard<std::mutex> hold(state().lock);
  if (live(w)) w->style = style;
}

void SetUserData(HWND w, void *data) {
  std::lock_guard<std::mutex> hold(state().lock);
  if (live(w)) w->userData = data;
}

void *GetUserData(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) ? w->userData : nullptr;
}

Cursor GetClassCursor(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) ? w->cursor : IDC_ARROW;
}

void SetWindowRgn(HWND w, std::vector<RECT> rects) {
  std::lock_guard<std::mutex> hold(state().lock);
  if (live(w)) w->region = std::move(rects);
}

std::vector<RECT> GetWindowRgn(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) ? w->region : std::vector<RECT>{};
}

// Takes coordinates relative to the window. Left and top edges are inside, right and bottom
// outside; with a region, lying in one of its rectangles is enough.
bool PtInWindowRgn(HWND w, int x, int y) {
  std::lock_guard<std::mutex> hold(state().lock);
  if (!live(w)) return false;
  if (w->region.empty()) return x >= 0 && y >= 0 && x < w->rect.width() && y < w->rect.height();
  for (const RECT &r : w->region)
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
  return false;
}

HWND SetFocus(HWND w) {
  HWND old;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    old = state().focus;
    // A dead handle leaves the focus where it is, while null clears it.
    if (w && !live(w)) return old;
    state().focus = w;
  }
  if (old != w) {
    // The new focus is already stored, so both procedures see it through GetFocus. The loser is
    // told before the winner, and each gets the other's handle.
    if (old) callProc(old, WM_KILLFOCUS, WPARAM(w), 0);
    if (w) callProc(w, WM_SETFOCUS, WPARAM(old), 0);
  }
  return old;
}

HWND GetFocus() {
  std::lock_guard<std::mutex> hold(state().lock);
  return state().focus;
}

HWND SetCapture(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  HWND old = state().capture;
  state().capture = w;
  return old;
}

void ReleaseCapture() {
  std::lock_guard<std::mutex> hold(state().lock);
  state().capture = nullptr;
}

HWND GetCapture() {
  std::lock_guard<std::mutex> hold(state().lock);
  return state().capture;
}

// Nothing to do: no record of dirty areas is kept, and renderWindow paints the whole tree each
// time.
void InvalidateRect(HWND) {}

void SetWindowFont(HWND w, const Font &font) {
  std::lock_guard<std::mutex> hold(state().lock);
  if (live(w)) w->font = font;
}

Font GetWindowFont(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) ? w->font : Font{};
}

void SetWindowTextColour(HWND w, uint32_t colour) {
  std::lock_guard<std::mutex> hold(state().lock);
  // Drops the top byte: 0xFF112233 is stored as 0x112233.
  if (live(w)) w->textColour = colour & 0xFFFFFFu;
}

DeferredMoves BeginDeferWindowPos() { return {}; }

// Only collects the move. Nothing changes, and no message is sent, until EndDeferWindowPos.
void DeferWindowPos(DeferredMoves &d, HWND w, int x, int y, int cx, int cy) {
  d.moves.emplace_back(w, RECT{x, y, x + cx, y + cy});
}

void EndDeferWindowPos(DeferredMoves &d) {
  // Applied one after another in the order they were added, each with its own observer call and
  // WM_SIZE. The lock is not held across the batch.
  for (auto &[w, r] : d.moves) SetWindowPos(w, r.left, r.top, r.width(), r.height());
  d.moves.clear();
}

// These three rectangles belong together: the work area stops at 1040, where the notification area
// begins, and both end within the 1920 by 1080 display.
RECT GetMonitorWorkArea(HWND) { return RECT{0, 0, 1920, 1040}; }
RECT GetPrimaryDisplay() { return RECT{0, 0, 1920, 1080}; }
RECT GetTrayNotifyRect() { return RECT{1720, 1040, 1920, 1080}; }

// Blocks the caller for the length of the animation and reports each frame to the observer instead
// of drawing it.
bool DrawAnimatedRects(HWND w, int animation, const RECT &from, const RECT &to) {
  Observer *observer;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    if (!live(w) || animation != IDANI_CAPTION) return false;
    observer = state().observer;
  }
  auto between = [](int a, int b, uint64_t step) {
    // The step is cast to signed because a shrinking edge has a negative difference, which
    // unsigned arithmetic would turn into a huge number. From 300 to 100, halfway gives 200.
    return a + int((int64_t(b) - a) * int64_t(step) / int64_t(kCaptionAnimationMs));
  };
  for (uint64_t step = 0;; step += kCaptionFrameMs) {
    RECT frame{between(from.left, to.left, step), between(from.top, to.top, step), between(from.right, to.right, step),
               between(from.bottom, to.bottom, step)};
    if (observer) observer->captionAnimated(w, frame);
    // Tested after the frame is reported, so the end position is shown and no sleep follows it.
    if (step >= kCaptionAnimationMs) return true;
    threadSleep(kCaptionFrameMs);
  }
}

// On the owner's thread this is a plain call. Otherwise the message is queued there and the caller
// waits, which needs the owner to be fetching messages or waiting in a send of its own.
LRESULT SendMessageW(HWND w, UINT message, WPARAM wp, LPARAM lp) {
  std::unique_lock<std::mutex> hold(state().lock);
  if (!live(w)) return 0;
  size_t me = currentThread();
  if (w->thread == me) {
    WNDPROC proc = w->proc;
    hold.unlock();
    return proc ? proc(w, message, wp, lp) : 0;
  }
  Sent s{w, message, wp, lp};
  state().queues[w->thread].sent.push_back(&s);
  state().changed.notify_all();
  // References into a std::map stay valid when other threads add their queues, so this one can be
  // kept while the lock is released.
  Queue &mine = state().queues[me];
  while (!s.done) {
    // Serving incoming messages while waiting lets two threads send to each other without both
    // hanging.
    runSent(hold, mine);
    // runSent releases the lock, so the answer may have come during it. Its notification has then
    // passed, and waiting now could sleep for good.
    if (s.done) break;
    state().changed.wait(hold);
  }
  return s.result;
}

bool PostMessageW(HWND w, UINT message, WPARAM wp, LPARAM lp) {
  Observer *observer;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    if (!live(w)) return false;
    state().queues[w->thread].posted.push_back(MSG{w, message, wp, lp});
    state().changed.notify_all();
    observer = state().observer;
  }
  // Told after the message is queued and the lock released, so the owner may already have handled
  // it by then.
  if (observer) observer->messagePosted(w, message, wp, lp);
  return true;
}

void PostQuitMessage(int code) {
  std::lock_guard<std::mutex> hold(state().lock);
  Queue &q = state().queues[currentThread()];
  q.quit = true;
  q.quitCode = code;
  state().changed.notify_all();
}

namespace {

// Takes the calling thread's next message, running sent messages meanwhile; with wait false it
// gives false at once when there is none.
bool nextMessage(MSG *msg, bool wait) {
  std::unique_lock<std::mutex> hold(state().lock);
  size_t me = currentThread();
  for (;;) {
    // Looked up on each round, and sent messages run before anything else is considered.
    Queue &q = state().queues[me];
    runSent(hold, q);
    if (!q.posted.empty()) {
      *msg = q.posted.front();
      q.posted.pop_front();
      return true;
    }
    if (q.quit) {
      // A quit request is delivered once, so a later loop on the same thread starts fresh.
      q.quit = false;
      *msg = MSG{nullptr, WM_QUIT, WPARAM(q.quitCode), 0};
      return true;
    }
    bool timers = false;
    uint64_t now = platformClockNow();
    // Timer messages are made here on demand and never queued, so they come after all other work
    // and do not pile up.
    for (Timer &t : state().timers) {
      if (!live(t.w) || t.w->thread != me) continue;
      timers = true;
      if (now >= t.due) {
        // Counted from now, not from the missed time: a 100 ms timer due at 100 but looked at only
        // at 350 gives one message and is next due at 450.
        t.due = now + t.interval;
        *msg = MSG{t.w, WM_TIMER, t.id, 0};
        return true;
      }
    }
    if (!wait) return false;
    // Timers go by the Platform clock, which a test may move: look again every millisecond.
    if (timers)
      state().changed.wait_for(hold, std::chrono::milliseconds(1));
    else
      state().changed.wait(hold);
  }
}

}  // namespace

// WM_QUIT gives false but is still written to msg, so the caller finds the exit code in wParam.
bool GetMessageW(MSG *msg) { return nextMessage(msg, true) && msg->message != WM_QUIT; }

// Removes the message it returns. WM_QUIT gives true here, so the caller has to look for it.
bool PeekMessageW(MSG *msg) { return nextMessage(msg, false); }

// Fails for a thread that has no queue yet. The message has no window, so DispatchMessageW ignores
// it and the receiving loop must handle it itself. WM_QUIT sets the same flag as PostQuitMessage.
bool PostThreadMessageW(size_t thread, UINT message, WPARAM wp, LPARAM lp) {
  std::lock_guard<std::mutex> hold(state().lock);
  auto q = state().queues.find(thread);
  if (q == state().queues.end()) return false;
  if (message == WM_QUIT) {
    q->second.quit = true;
    q->second.quitCode = int(wp);
  } else {
    q->second.posted.push_back(MSG{nullptr, message, wp, lp});
  }
  state().changed.notify_all();
  return true;
}

HDEVNOTIFY RegisterDeviceNotificationW(HWND w, const std::wstring &interfaceClass) {
  std::lock_guard<std::mutex> hold(state().lock);
  if (!live(w) || state().notificationsFail) return nullptr;
  // The allocation serves only as a unique address for the handle. UnregisterDeviceNotification or
  // reset frees it.
  auto *handle = new char;
  state().notifications[handle] = {w, interfaceClass};
  return handle;
}

bool UnregisterDeviceNotification(HDEVNOTIFY notification) {
  std::lock_guard<std::mutex> hold(state().lock);
  // An unknown or already removed handle stops here, so nothing is deleted twice.
  if (!state().notifications.erase(notification)) return false;
  delete static_cast<char *>(notification);
  return true;
}

void deviceInterfaceChanged(const std::wstring &interfaceClass, bool arrived) {
  std::vector<HWND> windows;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    // Handles are gathered first because PostMessageW takes the lock. A window registered twice
    // for the class is told twice, and one destroyed since is skipped by PostMessageW.
    for (auto &[handle, registration] : state().notifications)
      if (registration.second == interfaceClass) windows.push_back(registration.first);
  }
  // Posted, so that a window whose loop has just ended never holds the system up.
  for (HWND w : windows) PostMessageW(w, WM_DEVICECHANGE, arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, 0);
}

void scriptDeviceNotificationFailure(bool fail) {
  std::lock_guard<std::mutex> hold(state().lock);
  state().notificationsFail = fail;
}

size_t deviceNotificationCount() {
  std::lock_guard<std::mutex> hold(state().lock);
  return state().notifications.size();
}

LRESULT DispatchMessageW(const MSG &msg) {
  // callProc checks the window again, so a message whose window was destroyed while it waited is
  // dropped.
  return msg.hwnd ? callProc(msg.hwnd, msg.message, msg.wParam, msg.lParam) : 0;
}

namespace {

bool inside(HWND w, HWND ancestor) {
  for (HWND p = w; p; p = GetParent(p))
    if (p == ancestor) return true;
  return false;
}

// Walks depth first in order of creation, which therefore is the tab order. A window that is no
// stop itself is still searched for stops inside.
void tabStops(HWND w, std::vector<HWND> &out) {
  for (HWND c : GetChildren(w)) {
    if ((GetWindowStyle(c) & WS_TABSTOP) && IsWindowVisible(c) && IsWindowEnabled(c)) out.push_back(c);
    tabStops(c, out);
  }
}

// Skips hidden branches entirely, while a disabled default button only lets the search go on.
HWND findDefault(HWND w) {
  for (HWND c : GetChildren(w)) {
    if (!IsWindowVisible(c)) continue;
    if (GetClassNameW(c) == L"BUTTON" && (GetWindowStyle(c) & BS_DEFPUSHBUTTON) && IsWindowEnabled(c)) return c;
    if (HWND d = findDefault(c)) return d;
  }
  return nullptr;
}

}  // namespace

// True means the key has been used up and should not be dispatched. Keys for windows outside the
// dialog, and messages other than WM_KEYDOWN, are left to the caller.
bool IsDialogMessageW(HWND dialog, const MSG &msg) {
  if (!msg.hwnd || !inside(msg.hwnd, dialog) || msg.message != WM_KEYDOWN) return false;
  if (msg.wParam == VK_TAB) {
    std::vector<HWND> stops;
    tabStops(dialog, stops);
    if (stops.empty()) return true;
    auto it = std::find(stops.begin(), stops.end(), GetFocus());
    // Moves to the next stop and wraps round: with stops A, B and C, focus on C goes to A. Focus
    // on something that is no stop also goes to the first.
    SetFocus(it == stops.end() || ++it == stops.end() ? stops.front() : *it);
    return true;
  }
  if (msg.wParam == VK_RETURN) {
    HWND focus = GetFocus();
    // A focused button takes the Return key ahead of the default one. Without either, the key is
    // still swallowed.
    HWND target = focus && GetClassNameW(focus) == L"BUTTON" ? focus : findDefault(dialog);
    if (target)
      SendMessageW(GetParent(target), WM_COMMAND, WPARAM(GetDlgCtrlID(target)) | (BN_CLICKED << 16), LPARAM(target));
    return true;
  }
  return false;
}

LRESULT DefWindowProcW(HWND w, UINT message, WPARAM wp, LPARAM lp) {
  switch (message) {
    // lParam must point to a terminated string that lives until the message is handled, which
    // holds for a sent message because the sender waits.
    case WM_SETTEXT: SetWindowTextW(w, reinterpret_cast<const wchar_t *>(lp)); return 1;
    case WM_CLOSE: DestroyWindow(w); return 0;
    case WM_QUERYENDSESSION: return 1;
    case DM_SETDEFID: {
      std::lock_guard<std::mutex> hold(state().lock);
      if (live(w)) w->defaultId = intptr_t(wp);
      return 1;
    }
    default: return 0;
  }
}

uintptr_t SetTimer(HWND w, uintptr_t id, UINT milliseconds) {
  std::lock_guard<std::mutex> hold(state().lock);
  if (!live(w)) return 0;
  // Setting an existing timer again replaces it and restarts its period.
  std::erase_if(state().timers, [&](const Timer &t) { return t.w == w && t.id == id; });
  state().timers.push_back(Timer{w, id, milliseconds, platformClockNow() + milliseconds});
  // The owner may be sleeping without a time limit because it had no timers; it has to wake to
  // begin polling the clock.
  state().changed.notify_all();
  return id;
}

bool KillTimer(HWND w, uintptr_t id) {
  std::lock_guard<std::mutex> hold(state().lock);
  return std::erase_if(state().timers, [&](const Timer &t) { return t.w == w && t.id == id; }) > 0;
}

UINT RegisterWindowMessageW(const std::wstring &name) {
  std::lock_guard<std::mutex> hold(state().lock);
  auto it = state().registered.find(name);
  if (it != state().registered.end()) return it->second;
  // Numbers are handed out upwards and a name keeps its number. reset leaves this table alone, so
  // numbers held by callers stay good.
  return state().registered[name] = state().nextRegistered++;
}

size_t GetWindowThreadId(HWND w) {
  std::lock_guard<std::mutex> hold(state().lock);
  return live(w) ? w->thread : 0;
}

size_t GetCurrentThreadId() { return currentThread(); }

// Never waits for anyone: the box is recorded and answered at once, from the scripted answers in
// order while there are any.
int MessageBoxW(HWND, const std::wstring &text, const std::wstring &title, UINT type) {
  Observer *observer;
  int answer;
  MessageBoxRecord record{text, title, type};
  {
    std::lock_guard<std::mutex> hold(state().lock);
    State &s = state();
    s.boxes.push_back(record);
    observer = s.observer;
    if (!s.boxAnswers.empty()) {
      answer = s.boxAnswers.front();
      s.boxAnswers.pop_front();
    } else {
      // The low four bits of the type select the buttons; the mask keeps icon and other flags out
      // of the comparison.
      answer = (type & 0xF) == MB_YESNO ? IDYES : IDOK;
    }
  }
  if (observer) observer->messageBoxShown(record);
  return answer;
}

int ShellExecuteOpenW(HWND, const std::wstring &path) {
  Observer *observer;
  // Returned when no scripted result is left.
  int result = 1;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    State &s = state();
    s.opened.push_back(path);
    observer = s.observer;
    if (!s.shellResults.empty()) {
      result = s.shellResults.front();
      s.shellResults.pop_front();
    }
  }
  if (observer) observer->shellOpened(path);
  return result;
}

bool VerifyVersion(int major, int minor) {
  std::lock_guard<std::mutex> hold(state().lock);
  const State &s = state();
  // The minor number counts only when the major ones are equal: version 6.1 satisfies 5.9 and 6.0
  // but not 6.2.
  return s.versionMajor > major || (s.versionMajor == major && s.versionMinor >= minor);
}

void setObserver(Observer *observer) {
  std::lock_guard<std::mutex> hold(state().lock);
  // The pointer is not owned, and null turns observation off. Callers copy it under the lock and
  // use it afterwards, so the old observer must outlive calls still in progress.
  state().observer = observer;
}

void NotifyValueChange(HWND w) {
  Observer *observer;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    observer = state().observer;
  }
  if (observer) observer->accessibilityValueChanged(w);
}

void scriptMessageBoxAnswers(std::vector<int> answers) {
  std::lock_guard<std::mutex> hold(state().lock);
  // Added behind answers not yet used, not in place of them.
  state().boxAnswers.insert(state().boxAnswers.end(), answers.begin(), answers.end());
}

void scriptShellResults(std::vector<int> results) {
  std::lock_guard<std::mutex> hold(state().lock);
  state().shellResults.insert(state().shellResults.end(), results.begin(), results.end());
}

std::vector<MessageBoxRecord> messageBoxes() {
  std::lock_guard<std::mutex> hold(state().lock);
  return state().boxes;
}

std::vector<std::wstring> shellOpens() {
  std::lock_guard<std::mutex> hold(state().lock);
  return state().opened;
}

void setSystemVersion(int major, int minor) {
  std::lock_guard<std::mutex> hold(state().lock);
  state().versionMajor = major;
  state().versionMinor = minor;
}

// Goes through SendMessageW, so the window's own thread decides. Procedures that pass the message
// on to DefWindowProcW agree with 1.
LRESULT queryEndSession(HWND w) { return SendMessageW(w, WM_QUERYENDSESSION, 0, 0); }

size_t windowCount() {
  std::lock_guard<std::mutex> hold(state().lock);
  // Includes destroyed windows, whose records stay until reset.
  return state().windows.size();
}

// Frees the windows without sending WM_DESTROY. No other thread may be waiting in a message call,
// as its queue is removed beneath it. The observer and the registered message numbers are kept.
void reset() {
  std::lock_guard<std::mutex> hold(state().lock);
  State &s = state();
  for (auto &w : s.windows) w->alive = false;
  s.windows.clear();
  s.classes.clear();
  s.queues.clear();
  s.timers.clear();
  s.focus = s.capture = nullptr;
  s.boxAnswers.clear();
  s.shellResults.clear();
  s.boxes.clear();
  s.opened.clear();
  s.versionMajor = s.versionMinor = 0;
  for (auto &[handle, registration] : s.notifications) delete static_cast<char *>(handle);
  s.notifications.clear();
  s.notificationsFail = false;
}

namespace {

void paintTree(HWND w, Bitmap &target, int ox, int oy, RECT clip) {
  RECT r = GetWindowRect(w);
  // Narrows the clip at each level, so a window cannot paint outside any of its ancestors. An
  // empty result skips the window together with its children.
  RECT mine = intersect(clip, RECT{ox, oy, ox + r.width(), oy + r.height()});
  if (mine.width() <= 0 || mine.height() <= 0) return;
  PaintContext pc{&target, ox, oy, mine};
  // The context is on this stack, which works even for a window of another thread because
  // SendMessageW returns only after the painting.
  SendMessageW(w, WM_PAINT, 0, LPARAM(&pc));
  for (HWND c : GetChildren(w)) {
    if (!IsWindowVisible(c)) continue;
    RECT cr = GetWindowRect(c);
    // A child at 10, 20 in a parent drawn at 100, 50 is drawn at 110, 70. Children come after
    // their parent, and later ones cover earlier ones.
    paintTree(c, target, ox + cr.left, oy + cr.top, mine);
  }
}

}  // namespace

// Draws the window at the bitmap's origin on opaque white, wherever it stands on the screen. Only
// the visibility of its descendants is checked, so a hidden top window is rendered too.
Bitmap renderWindow(HWND top) {
  RECT r = GetClientRect(top);
  Bitmap b(r.width(), r.height(), 0xFFFFFFFFu);
  paintTree(top, b, 0, 0, RECT{0, 0, r.width(), r.height()});
  return b;
}

}  // namespace winui
