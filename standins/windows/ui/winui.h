// A small headless layer in place of the Windows window, drawing and shell functions that the
// updater calls: windows with classes, styles, rectangles, regions and texts; per-thread message
// queues with cross-thread sends; timers on the Platform clock; message boxes and shell opens
// answered from a script; 32-bit top-down bitmaps, software alpha blending, a fixed-width bitmap
// font; the system's progress bar, static text, push button and edit field; and a renderer that
// paints a top-level window into a bitmap and writes it as a PNG file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace winui {

using UINT = unsigned int;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
struct Window;
using HWND = Window *;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct RECT {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};
struct SIZE {
  int cx = 0, cy = 0;
};

// Messages.
enum : UINT {
  WM_CREATE = 0x0001,
  WM_DESTROY = 0x0002,
  WM_MOVE = 0x0003,
  WM_SIZE = 0x0005,
  WM_SETFOCUS = 0x0007,
  WM_KILLFOCUS = 0x0008,
  WM_ENABLE = 0x000A,
  WM_SETTEXT = 0x000C,
  WM_PAINT = 0x000F,
  WM_CLOSE = 0x0010,
  WM_QUERYENDSESSION = 0x0011,
  WM_QUIT = 0x0012,
  WM_ERASEBKGND = 0x0014,
  WM_SHOWWINDOW = 0x0018,
  WM_SETCURSOR = 0x0020,
  WM_KEYDOWN = 0x0100,
  WM_KEYUP = 0x0101,
  WM_CHAR = 0x0102,
  WM_COMMAND = 0x0111,
  WM_TIMER = 0x0113,
  WM_MOUSEMOVE = 0x0200,
  WM_LBUTTONDOWN = 0x0201,
  WM_LBUTTONUP = 0x0202,
  WM_MOUSELEAVE = 0x02A3,
  BM_GETCHECK = 0x00F0,
  BM_SETCHECK = 0x00F1,
  DM_SETDEFID = 0x0401,
  PBM_SETRANGE32 = 0x0406,
  PBM_SETPOS = 0x0402,
  PBM_GETPOS = 0x0408,
  PBM_SETMARQUEE = 0x040A,
  WM_APP = 0x8000,
};
enum : UINT { BN_CLICKED = 0, EN_CHANGE = 0x0300 };
enum : UINT { VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SPACE = 0x20, VK_ESCAPE = 0x1B };

// Styles.
enum : uint32_t {
  WS_CHILD = 0x40000000u,
  WS_VISIBLE = 0x10000000u,
  WS_DISABLED = 0x08000000u,
  WS_CAPTION = 0x00C00000u,
  WS_SYSMENU = 0x00080000u,
  WS_TABSTOP = 0x00010000u,
  BS_DEFPUSHBUTTON = 0x0001u,
  ES_READONLY = 0x0800u,
  PBS_MARQUEE = 0x08u,
};
enum : uint32_t {
  WS_EX_APPWINDOW = 0x00040000u,
  WS_EX_CONTROLPARENT = 0x00010000u,
  WS_EX_NOPARENTNOTIFY = 0x00000004u,
  WS_EX_TRANSPARENT = 0x00000020u,
  WS_EX_COMPOSITED = 0x02000000u,
};
enum { SW_HIDE = 0, SW_SHOW = 5 };
enum Cursor { IDC_ARROW = 0, IDC_HAND = 1 };

// Message-box kinds and answers.
enum : UINT {
  MB_OK = 0x0,
  MB_YESNO = 0x4,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40
};
enum { IDOK = 1, IDYES = 6, IDNO = 7 };

// System icons by kind (the information, question, warning and error icons of the system).
enum class Icon { None, Information, Question, Warning, Error };

// A 32-bit top-down bitmap, premultiplied, alpha in the top byte (0xAARRGGBB).
struct Bitmap {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  Bitmap() = default;
  Bitmap(int w, int h, uint32_t fill = 0) : width(w), height(h), pixels(size_t(w) * size_t(h), fill) {}
  uint32_t &at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
};

// Per-channel blend of a premultiplied source over a destination: Dst = Src + (255 - Src.A) x Dst /
// 255, rounded to nearest, alpha included; a constant alpha first scales the source.
uint32_t blendPixel(uint32_t dst, uint32_t src, uint8_t constantAlpha = 255);
// AlphaBlend: the source rectangle over the destination rectangle (same size; no stretching is
// needed by the callers); perPixel 0 blends every pixel as opaque at the constant alpha.
void AlphaBlend(Bitmap &dst, int dx, int dy, int w, int h, const Bitmap &src, int sx, int sy, uint8_t constantAlpha,
                bool perPixel);
// BitBlt: plain copy of a rectangle.
void BitBlt(Bitmap &dst, int dx, int dy, int w, int h, const Bitmap &src, int sx, int sy);
void FillRect(Bitmap &dst, const RECT &r, uint32_t colour);
void FrameRect(Bitmap &dst, const RECT &r, uint32_t colour);

// Fonts: fixed width per character (7 x scale pixels), height 16 x scale.
struct Font {
  int height = 16;
  bool underline = false;
  int charWidth() const { return (height * 7 + 8) / 16; }
};
// The system's icon-title font at scale 1; false when the system offers none.
bool SystemParametersIconTitleFont(Font *font);
SIZE GetTextExtentPoint(const Font &font, const std::wstring &text);
enum : UINT { DT_LEFT = 0, DT_WORDBREAK = 0x10, DT_CALCRECT = 0x400 };
// Draws text (colour 0x00RRGGBB, drawn opaque) inside r, clipped to it; DT_WORDBREAK wraps words;
// DT_CALCRECT only measures (r's bottom and right are set). Gives the height of the text.
int DrawTextW(Bitmap *dst, const Font &font, const std::wstring &text, RECT *r, uint32_t colour, UINT flags);
// The line breaks DrawTextW makes in a width.
std::vector<std::wstring> wrapText(const Font &font, const std::wstring &text, int width);
// Draws a system icon of size x size pixels.
void DrawIcon(Bitmap &dst, int x, int y, int size, Icon icon);
int GetSmallIconSize();  // 16
// Writes a bitmap as an 8-bit RGBA PNG (alpha un-premultiplied). False on failure.
bool savePng(const Bitmap &bitmap, const std::string &path);
// A 32-bit BMP file with alpha (bottom-up or top-down), premultiplied on load. False when it is not one.
bool loadBitmapFile(const std::string &path, Bitmap *out);

// Windows. Every function may be called from any thread; window procedures run on the window's
// thread when messages are sent to it.
bool RegisterClassW(const std::wstring &name, WNDPROC proc, Cursor cursor = IDC_ARROW);
// Classes "STATIC", "BUTTON", "EDIT" and "msctls_progress32" are built in.
HWND CreateWindowExW(uint32_t exStyle, const std::wstring &className, const std::wstring &text, uint32_t style, int x,
                     int y, int w, int h, HWND parent, intptr_t id, void *createParam);
bool DestroyWindow(HWND w);
bool IsWindow(HWND w);
bool ShowWindow(HWND w, int command);
bool IsWindowVisible(HWND w);  // its own flag and every ancestor's
bool EnableWindow(HWND w, bool enable);
bool IsWindowEnabled(HWND w);
bool SetWindowTextW(HWND w, const std::wstring &text);
std::wstring GetWindowTextW(HWND w);
bool SetWindowPos(HWND w, int x, int y, int cx, int cy);
bool MoveWindow(HWND w, int x, int y, int cx, int cy, bool repaint = true);
RECT GetWindowRect(HWND w);  // in the parent's client coordinates (top-level: screen)
RECT GetClientRect(HWND w);  // 0, 0, width, height
HWND GetParent(HWND w);
std::vector<HWND> GetChildren(HWND w);
intptr_t GetDlgCtrlID(HWND w);
std::wstring GetClassNameW(HWND w);
uint32_t GetWindowStyle(HWND w);
uint32_t GetWindowExStyle(HWND w);
void SetWindowStyle(HWND w, uint32_t style);
void SetUserData(HWND w, void *data);
void *GetUserData(HWND w);
Cursor GetClassCursor(HWND w);
// The region: rectangles of the window that remain; empty: the whole window.
void SetWindowRgn(HWND w, std::vector<RECT> rects);
std::vector<RECT> GetWindowRgn(HWND w);
bool PtInWindowRgn(HWND w, int x, int y);
HWND SetFocus(HWND w);
HWND GetFocus();
HWND SetCapture(HWND w);
void ReleaseCapture();
HWND GetCapture();
void InvalidateRect(HWND w);
// The font and text colour (0x00RRGGBB) the built-in classes draw with.
void SetWindowFont(HWND w, const Font &font);
Font GetWindowFont(HWND w);
void SetWindowTextColour(HWND w, uint32_t colour);

// Deferred positioning: moves collected and applied together.
struct DeferredMoves {
  std::vector<std::pair<HWND, RECT>> moves;
};
DeferredMoves BeginDeferWindowPos();
void DeferWindowPos(DeferredMoves &d, HWND w, int x, int y, int cx, int cy);
void EndDeferWindowPos(DeferredMoves &d);

RECT GetMonitorWorkArea(HWND w);  // the monitor's work area (1920 x 1040 at 0, 0)
RECT GetPrimaryDisplay();         // 1920 x 1080
RECT GetTrayNotifyRect();         // the taskbar's notification area, below the work area at the right

// The system's caption animation: a caption moves from one rectangle to another, straight and at
// an even pace, one frame every 10 ms of the Platform clock for 200 ms; the call returns when it
// has arrived. Each frame, the first at `from` and the last at `to`, goes to the observer.
enum { IDANI_CAPTION = 3 };
constexpr unsigned kCaptionAnimationMs = 200, kCaptionFrameMs = 10;
bool DrawAnimatedRects(HWND w, int animation, const RECT &from, const RECT &to);

// Messages and queues.
LRESULT SendMessageW(HWND w, UINT message, WPARAM wp, LPARAM lp);
bool PostMessageW(HWND w, UINT message, WPARAM wp, LPARAM lp);
void PostQuitMessage(int code);
struct MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};
// Waits for the next posted message or timer of the calling thread, running sent messages meanwhile;
// false for WM_QUIT (msg->wParam holds its code).
bool GetMessageW(MSG *msg);
// Takes the next posted message, timer or quit of the calling thread without waiting, running sent
// messages meanwhile; false when there is none.
bool PeekMessageW(MSG *msg);
LRESULT DispatchMessageW(const MSG &msg);
// Dialog keyboard handling for the windows inside dialog: tab moves the focus to the next enabled,
// visible tab-stop child; return activates the default push button. True when it took the message.
bool IsDialogMessageW(HWND dialog, const MSG &msg);
LRESULT DefWindowProcW(HWND w, UINT message, WPARAM wp, LPARAM lp);
// Timers fire on the Platform clock: WM_TIMER with the timer id.
uintptr_t SetTimer(HWND w, uintptr_t id, UINT milliseconds);
bool KillTimer(HWND w, uintptr_t id);
UINT RegisterWindowMessageW(const std::wstring &name);
// Posts to a thread's queue (WM_QUIT ends its GetMessageW loop); false while the thread has no
// queue yet (it gets one with its first window or GetMessageW) or after it has ended.
bool PostThreadMessageW(size_t thread, UINT message, WPARAM wp, LPARAM lp);

// Device-interface notifications: a registered window gets WM_DEVICECHANGE (posted) with
// DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE when an interface of its class (a "{...}" GUID
// text) arrives or leaves.
enum : UINT { WM_DEVICECHANGE = 0x0219, DBT_DEVICEARRIVAL = 0x8000, DBT_DEVICEREMOVECOMPLETE = 0x8004 };
using HDEVNOTIFY = void *;
HDEVNOTIFY RegisterDeviceNotificationW(HWND w, const std::wstring &interfaceClass);
bool UnregisterDeviceNotification(HDEVNOTIFY notification);
// The system's side: an interface of the class arrived or left; registrations that fail.
void deviceInterfaceChanged(const std::wstring &interfaceClass, bool arrived);
void scriptDeviceNotificationFailure(bool fail);
size_t deviceNotificationCount();  // registrations in force

// The thread that owns a window, as std::this_thread's id hash.
size_t GetWindowThreadId(HWND w);
size_t GetCurrentThreadId();

// Message boxes and the shell: answered from a script, observed by an observer.
int MessageBoxW(HWND owner, const std::wstring &text, const std::wstring &title, UINT type);
// ShellExecute "open": non-zero when the file was opened.
int ShellExecuteOpenW(HWND owner, const std::wstring &path);
// The running system's version check (the stand-in's system answers as configured; by default it
// is older than every version asked about).
bool VerifyVersion(int major, int minor);

// What a test or an unattended run sees and scripts.
struct MessageBoxRecord {
  std::wstring text, title;
  UINT type = 0;
};
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void windowCreated(HWND) {}
  virtual void messageBoxShown(const MessageBoxRecord &) {}
  virtual void shellOpened(const std::wstring &) {}
  virtual void accessibilityValueChanged(HWND) {}
  virtual void messagePosted(HWND, UINT, WPARAM, LPARAM) {}
  virtual void windowMoved(HWND, const RECT &) {}
  virtual void captionAnimated(HWND, const RECT &) {}
};
void setObserver(Observer *observer);
void NotifyValueChange(HWND w);  // the accessibility event of a value change
// Answers of the next message boxes (IDOK/IDYES/IDNO), then IDOK (IDYES for yes/no boxes).
void scriptMessageBoxAnswers(std::vector<int> answers);
// Results of the next shell opens, then success.
void scriptShellResults(std::vector<int> results);
std::vector<MessageBoxRecord> messageBoxes();
std::vector<std::wstring> shellOpens();
void setSystemVersion(int major, int minor);
// Delivers the system's end-session query to a top-level window; its answer (non-zero: may end).
LRESULT queryEndSession(HWND w);
size_t windowCount();  // windows created so far
// Forgets every window, class, record and script (between tests).
void reset();

// Painting: a window's procedure receives WM_PAINT with lParam pointing at a PaintContext.
struct PaintContext {
  Bitmap *target;        // the whole top-level window's bitmap
  int originX, originY;  // the window's client origin in the target
  RECT clip;             // in target coordinates
};
// Paints a top-level window and its visible children into a bitmap of its client size.
Bitmap renderWindow(HWND top);
// Draws a message box as the system would show it: caption, icon, text and its buttons.
Bitmap renderMessageBox(const MessageBoxRecord &box);

}  // namespace winui
