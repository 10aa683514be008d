// The updater's window toolkit: theme, templates, drawing and the control objects built from a
// screen template.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "data/json.h"
#include "data/map.h"
#include "winui.h"

namespace updater {

using winui::Bitmap;
using winui::HWND;
using winui::UINT;

// Theme ("theme.json"); sizes unscaled, colours premultiplied 0xAARRGGBB.
struct Theme {
  double scale = 1.0;
  double fadeDuration = 100, fadeResolution = 5, controlSeparation = 10;
  double screenWidth = 390, screenMargin = 25;
  uint32_t screenColor[3] = {0xFFF5F5F5u, 0xFFD6D6D6u, 0xFFD6D6D6u};
  double screenCenter = 1.0;
  double pageMargin = 15, pageFrameWidth = 2, pageFrameRoundness = 15;
  uint32_t pageFrameColor = 0xFFBEBEBEu;
  double pageShadowHeight = 3;
  uint32_t pageShadowColor = 0xFFBEBEBEu;
  uint32_t pageColor[3] = {0xFFFFFFFFu, 0xFFEBEBEBu, 0xFFBEBEBEu};
  uint32_t pageTextColor = 0xFF000000u;
  double frameMargin = 5, frameFrameWidth = 1, frameFrameRoundness = 5;
  uint32_t frameFrameColor = 0xFFDBDCD8u;
  uint32_t frameColor[3] = {0xC0C0C0C0u, 0xC0C0C0C0u, 0xC0C0C0C0u};
  double frameCenter = 0.5;
  uint32_t labelActionEnabledColor = 0xFF1010FFu, labelActionDisabledColor = 0xFF404040u;
  double checkboxFrameWidth = 1, checkboxFrameRoundness = 1;
  uint32_t checkboxFrameDefaultColor = 0xFF404040u, checkboxFrameHiliteColor = 0xFF202020u,
           checkboxFrameDisabledColor = 0xFFC0C0C0u;
  uint32_t checkboxDefaultColor[3] = {0xFFAAAAAAu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  double checkboxCenter = 0.2;
  uint32_t checkboxHiliteColor[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  uint32_t checkboxDisabledColor[3] = {0xFFAAAAAAu, 0xFFAAAAAAu, 0xFFAAAAAAu};
};

// What applying a theme sets: the theme, the drawing scale, composited drawing, the UI font and
// the line height.
struct Look {
  Theme theme;
  bool composited = false;
  winui::Font uiFont;
  int lineHeight = 10;
  int scaled(double v) const { return int(v * theme.scale + 0.5); }
};
Look &look();

// A colour text: "#RRGGBB" or "#AARRGGBB" into a premultiplied value; the default when the text is
// missing, empty or not "#" and hex digits; transparent black for one or two groups.
uint32_t parseColour(const wchar_t *text, uint32_t defaultValue);
// Reads every key of the theme table from a theme object (NULL: the defaults).
Theme readTheme(const JSONValue *theme);
// Applies a theme: scale, composited drawing (the system is at least version 1.1), UI font, line
// height, window classes.
void applyTheme(const JSONValue *theme);

// Reads a JSON file ("Failed to open file", "Failed to parse JSON data" on failure).
JSONValue *loadFile(const wchar_t *path, const Map *references);
// Reads the screen template with the callback map and expands its placeholders from properties;
// NULL with "Failed to load template".
JSONValue *uiLoadScreen(const wchar_t *path, const Map *callbacks, const JSONValue *properties);
// Placeholder expansion over a value, depth first.
void expandPlaceholders(JSONValue *value, const JSONValue *properties);

// Rich text: plain segments (id -1) and action segments ("#<digits>{text}").
struct Segment {
  int id;
  std::wstring text;
};
std::vector<Segment> parseRichText(const std::wstring &text);
std::wstring plainText(const std::vector<Segment> &segments);

// Drawing primitives over premultiplied bitmaps.
uint32_t gradientColour(const uint32_t colours[3], double center, int row, int height);
// result = g + e x (255 - g.A) / 256 per channel.
uint32_t compositeOver(uint32_t existing, uint32_t g);
void drawGradient(Bitmap &b, const winui::RECT &r, const uint32_t colours[3], double center);
// A rounded frame drawn only in rows [fromRow, toRow).
void drawRoundedFrame(Bitmap &b, const winui::RECT &r, int radius, int border, const uint32_t fill[3], double center,
                      uint32_t borderColour, int fromRow, int toRow);

class Page;
class Screen;
class Container;

// Event types handed to callbacks.
enum Event { EV_ACTIVATE = 0, EV_SHOWN = 1, EV_STATE = 2, EV_CHANGED = 3, EV_END_SESSION = 4 };

class Control;
using Callback = int (*)(void *user, Control *control, int id, int event, intptr_t data);

// A control object; the virtual functions are the operation table in slot order.
class Control {
 public:
  JSONValue *definition = nullptr;
  std::wstring className;
  int id = 0;
  Callback callback = nullptr;
  void *user = nullptr;
  HWND window = nullptr;
  Container *parent = nullptr;

  virtual ~Control() = default;
  virtual int Notify(void *user, Control *control, int id, int event, intptr_t data);
  virtual void Destroy();
  virtual void DestroyWindows() {}
  virtual int IsVisible() { return 1; }
  virtual void Show(int) {}
  virtual int IsEnabled() { return 0; }
  virtual void Enable(int) {}
  virtual int GetState() { return 2; }
  virtual void SetText(const wchar_t *text);
  virtual void RefreshText() {}
  virtual std::wstring GetText();
  virtual JSONValue *GetValue() { return JSON_NULL; }
  virtual void SetValue(JSONValue *value) { jsonValueFree(value); }
  virtual int SetFocus() { return 0; }
  Page *GetPage();

  // Preferred size in unscaled pixels (0 width: the available width).
  virtual int preferredWidth() { return 0; }
  virtual int preferredHeight() { return 0; }
  // Builds the windows in the rectangle (unscaled, relative to the page); false on failure.
  virtual bool build(const winui::RECT &) { return true; }
  // Whether this object is of the named class or one of its bases.
  bool isA(const std::wstring &name) const;
  std::vector<std::wstring> bases;  // its class and its bases, nearest first
  void storeText(const wchar_t *text);
};

class Container : public Control {
 public:
  std::vector<Control *> children;
  int Notify(void *user, Control *control, int id, int event, intptr_t data) override;
  void Destroy() override;
  void DestroyWindows() override;
  int GetState() override;
  Control *FindChild(int id, bool recursive);
  int ForEachChild(const std::function<int(Control *)> &function, bool recursive);
  // Creates the children of the definition's "children"; a child that fails stops the list.
  bool createChildren();
};

// Class lookup and construction: the base builder fills the common fields from the definition.
Control *createControl(const wchar_t *type, Container *parent, JSONValue *definition);

class Page : public Container {
 public:
  Bitmap background;
  std::map<int, Control *> ids;
  winui::RECT rect;  // unscaled, in the screen
  int preferredWidth() override;
  int preferredHeight() override;
  int IsVisible() override;
  void Show(int visible) override;
  void SetText(const wchar_t *text) override;
  void Activate();
  void OnShowChanged(int visible);
  void layout(Screen *screen);
  void command(int controlId, UINT code, HWND sender);
};

class Screen : public Container {
 public:
  Bitmap background;
  Bitmap emblem;
  int pageTop = 50;
  Control *status = nullptr;  // an information panel
  Page *first = nullptr;
  std::atomic<Page *> current{nullptr};
  std::vector<Page *> history;
  Page *switching = nullptr;
  HWND relayBox = nullptr, relayPage = nullptr;
  UINT autoPlayMessage = 0;
  std::mutex slideLock, historyLock;
  std::atomic<int> sliding{0};

  int preferredWidth() override;
  int preferredHeight() override { return 180; }
  void Destroy() override;
  void SetText(const wchar_t *text) override;
  void Show(int visible) override;
  void Close(int code);
  int MessageBox(const std::wstring &text, const std::wstring &title, int kind);
  Page *CreatePage(JSONValue *definition);
  void Navigate(Page *page, int show, int directionFlag);
  void slide(Page *from, Page *to, bool forward);
  int clientHeight(Page *page);
  bool buildScreen();
  // The message loop; gives the code given to Close.
  int run();
};

// A graphic control's state fade: current and target state, the target's alpha.
struct Fade {
  int current = 0, target = 0, alpha = 255;
  bool fading = false;
};
// The fade of a graphic button or checkbox.
Fade fadeOf(Control *control);

// Builds the screen and its pages from a template; NULL on failure.
Screen *uiConstruct(JSONValue *screenTemplate, void *user);
// The information panel operations.
void panelSetMessage(Control *panel, const std::wstring &text, int kind, int timeout);
// The progress bar's marquee.
void progressSetMarquee(Control *bar, bool on);
bool progressIsMarquee(Control *bar);

}  // namespace updater
