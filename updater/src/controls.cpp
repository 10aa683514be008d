// Control objects, construction, layout, events and page navigation.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <functional>
#include <thread>

#include "lang/lang.h"
#include "logging/logging.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "ui.h"

namespace updater {

using namespace winui;

namespace {

// Private message numbers above WM_APP, shared by several window procedures. screenProc handles
// MSG_SLIDE_DONE and MSG_CLOSE, relayProc the two relay messages, and the graphic button and
// checkbox procedures MSG_FADE_QUERY. The values must stay distinct.
enum : UINT {
  MSG_SLIDE_DONE = WM_APP + 1,
  MSG_RELAY_BOX = WM_APP + 2,
  MSG_RELAY_PAGE = WM_APP + 3,
  MSG_CLOSE = WM_APP + 4,
  MSG_FADE_QUERY = WM_APP + 5,
};

// A slide runs for 500 clock units, read as milliseconds, with a pause of 10 between frames, so it
// draws about 50 frames at most.
const int kSlideMs = 500, kFrameMs = 10;

// Turns layout units into pixels. The rectangles handed to build() are still in layout units and
// are scaled where a window is created or a background is drawn, so scaling them earlier would
// apply the factor twice.
int sc(double v) { return look().scaled(v); }

// Scales the four edges rather than the width and height, so two rectangles that share an edge
// still share it after rounding.
RECT scaledRect(const RECT &r) { return RECT{sc(r.left), sc(r.top), sc(r.right), sc(r.bottom)}; }

// Declared early because the controls below need it before Page is used. It gives null for a
// control that has no page above it, such as the screen's status panel.
HWND pageWindow(Control *c);

// The procedures that use this cast the result down to their own class and pass the message to
// DefWindowProcW when the cast gives null, so a window whose user data is of another class is left
// to the default handling.
Control *controlOf(HWND w) { return static_cast<Control *>(GetUserData(w)); }

// A null window counts as being on the right thread. MessageBox and CreatePage therefore run
// directly while the relay windows do not exist.
bool onUiThread(HWND w) { return !w || GetWindowThreadId(w) == GetCurrentThreadId(); }

// Alignment of a w x h box in an area.
int align(int start, int area, int size, double how) {
  // With start 10, area 100 and size 40, a negative how gives 10, zero gives 10 + 30 = 40 and a
  // positive one gives 70. A size larger than the area gives a position before start in the last
  // two cases.
  if (how < 0) return start;
  if (how == 0) return start + (area - size) / 2;
  return start + area - size;
}

}  // namespace

// ---- Control and Container ------------------------------------------------------------------

int Control::Notify(void *u, Control *control, int eventId, int event, intptr_t data) {
  // A nonzero answer from the callback wins. For EV_STATE a zero answer, or no callback at all,
  // falls back to the control's own GetState(), so a callback cannot use 0 to override that state.
  int answer = callback ? callback(u, control, eventId, event, data) : 0;
  if (event == EV_STATE && answer == 0) answer = control->GetState();
  return answer;
}

// The windows go before the object because their procedures reach it through the window's user
// data. The object deletes itself, so the caller must drop its pointer, and must still see to the
// definition, which outlives the control.
void Control::Destroy() {
  DestroyWindows();
  delete this;
}

// The JSON definition is where the text is kept, and GetText reads it back from there. Without an
// object as definition the text is dropped.
void Control::storeText(const wchar_t *text) {
  if (definition && definition->type == JSON_TYPE_OBJECT) jsonObjectSet(definition, L"text", jsonStringCreate(text));
}

void Control::SetText(const wchar_t *text) { storeText(text); }

std::wstring Control::GetText() { return jsonStringDef(jsonObjectGet(definition, L"text"), L""); }

// The search starts with the control itself, so a page returns itself. Null means that the chain
// of parents ends without a page.
Page *Control::GetPage() {
  for (Control *c = this; c; c = c->parent)
    if (auto *p = dynamic_cast<Page *>(c)) return p;
  return nullptr;
}

// The list comes from the class table and includes the control's own type name, so a vframe
// answers to "vframe" as well as to "frame" and "container".
bool Control::isA(const std::wstring &name) const { return std::find(bases.begin(), bases.end(), name) != bases.end(); }

// EV_CHANGED travels down the tree: each child gets it with itself as the control and with its own
// user pointer, and nested containers pass it on in the same way. The container's own callback
// comes after its children.
int Container::Notify(void *u, Control *control, int eventId, int event, intptr_t data) {
  if (event == EV_CHANGED)
    for (Control *c : children) c->Notify(c->user, c, c->id, EV_CHANGED, data);
  return Control::Notify(u, control, eventId, event, data);
}

// Each child deletes itself, so the list is cleared before Control::Destroy, which calls
// DestroyWindows and would otherwise walk dangling pointers.
void Container::Destroy() {
  for (Control *c : children) c->Destroy();
  children.clear();
  Control::Destroy();
}

void Container::DestroyWindows() {
  for (Control *c : children) c->DestroyWindows();
}

// The state that all children share, or 0 when they differ: 1 and 1 give 1, 1 and 2 give 0. An
// empty container answers 2, which keeps it from counting as incomplete (state 1) for the Next
// button.
int Container::GetState() {
  if (children.empty()) return 2;
  int state = children.front()->GetState();
  for (Control *c : children)
    if (c->GetState() != state) return 0;
  return state;
}

// Searches depth first, so a match inside one child is found before a later sibling. Controls
// without a "cid" have id 0, and looking for 0 finds the first of them.
Control *Container::FindChild(int wanted, bool recursive) {
  for (Control *c : children) {
    if (c->id == wanted) return c;
    if (recursive)
      if (auto *k = dynamic_cast<Container *>(c))
        if (Control *found = k->FindChild(wanted, true)) return found;
  }
  return nullptr;
}

// Visits a child before its own children. A function that returns 0 ends the whole walk, nested
// levels included, and the 0 is passed up; callers use this to stop at the first hit. The function
// must not add or remove children while the walk runs.
int Container::ForEachChild(const std::function<int(Control *)> &function, bool recursive) {
  for (Control *c : children) {
    if (!function(c)) return 0;
    if (recursive)
      if (auto *k = dynamic_cast<Container *>(c))
        if (!k->ForEachChild(function, true)) return 0;
  }
  return 1;
}

// Makes the objects but no windows; those come later from build(). Since createControl calls this
// for each container it makes, one call produces the whole subtree. Entries with no type or an
// unknown one are skipped and do not count as an error.
bool Container::createChildren() {
  for (ListNode *n = jsonListDef(jsonObjectGet(definition, L"children"), nullptr); n; n = n->next) {
    auto *def = static_cast<JSONValue *>(n->data);
    const wchar_t *type = jsonStringDef(jsonObjectGet(def, L"type"), nullptr);
    if (!type) continue;
    if (Control *c = createControl(type, this, def)) children.push_back(c);
  }
  return true;
}

// ---- Simple controls ------------------------------------------------------------------------

namespace {

// Shared behaviour of controls that own real windows. Showing, enabling and destroying go through
// allWindows(), so a control made of several windows overrides that one method and keeps its first
// window in the window field.
class WindowedControl : public Control {
 public:
  bool visible = true;
  std::vector<HWND> windows() { return window ? std::vector<HWND>{window} : std::vector<HWND>{}; }
  virtual std::vector<HWND> allWindows() { return windows(); }
  void DestroyWindows() override {
    for (HWND w : allWindows()) DestroyWindow(w);
    window = nullptr;
  }
  int IsVisible() override { return visible; }
  // The parent hears of the change before it takes effect, which lets a SingleFrame hide the
  // siblings first. The flag is kept even when no window exists yet, because build() reads it to
  // choose WS_VISIBLE.
  void Show(int v) override {
    if (parent) parent->Notify(parent->user, this, id, EV_SHOWN, v);
    visible = v;
    for (HWND w : allWindows()) ShowWindow(w, v ? SW_SHOW : SW_HIDE);
  }
  int IsEnabled() override { return window && IsWindowEnabled(window); }
  void Enable(int e) override {
    for (HWND w : allWindows()) EnableWindow(w, e != 0);
  }
  // Returns 1 when the focus was really given. Page::OnShowChanged relies on this to stop at the
  // first control that can take it, so windows without WS_TABSTOP and disabled ones must return 0.
  int SetFocus() override {
    if (!window || !IsWindowEnabled(window) || !(GetWindowStyle(window) & WS_TABSTOP)) return 0;
    winui::SetFocus(window);
    return 1;
  }
};

// Labels: rich-text segments, or one selectable edit field.
class Label : public WindowedControl {
 public:
  // One window for each run of rich text, from left to right, or the single edit field of a
  // selectable label.
  std::vector<HWND> segments;
  // The rectangle from build(), in layout units, kept because SetText creates the windows anew at
  // the same place.
  RECT placed;
  std::vector<HWND> allWindows() override { return segments; }
  bool selectable() { return jsonBooleanDef(jsonObjectGet(definition, L"is-selectable"), 0); }
  int preferredWidth() override { return GetTextExtentPoint(font(), plainText(parseRichText(GetText()))).cx + 2; }
  int preferredHeight() override { return unscaled(GetTextExtentPoint(font(), L"X").cy); }
  // Converts pixels back to layout units, rounding up so that text is not clipped: 17 pixels at a
  // scale of 1.5 are 11.33 units and become 12.
  static int unscaled(int v) { return int(std::ceil(v / look().theme.scale)); }
  Font font() { return look().uiFont; }
  bool build(const RECT &r) override {
    placed = r;
    return makeWindows();
  }
  // Creates the windows for the current text, used both by build() and after each change of text.
  // False means that a window could not be created; those made before it stay in segments and are
  // destroyed with the label.
  bool makeWindows() {
    HWND page = pageWindow(this);
    Page *p = GetPage();
    std::vector<Segment> parts = parseRichText(GetText());
    int x = sc(placed.left), y = sc(placed.top);
    uint32_t flags = WS_CHILD | (visible ? uint32_t(WS_VISIBLE) : 0u);
    // A selectable label flattens the rich text into one read-only edit field, so links inside it
    // lose their action.
    if (selectable()) {
      std::wstring text = plainText(parts);
      SIZE e = GetTextExtentPoint(font(), text);
      HWND w = CreateWindowExW(0, L"EDIT", text, flags | ES_READONLY | WS_TABSTOP, x, y, e.cx + 2, e.cy + 2, page, id,
                               nullptr);
      if (!w) return false;
      SetWindowFont(w, font());
      SetWindowTextColour(w, look().theme.pageTextColor);
      segments.push_back(w);
    } else {
      for (const Segment &s : parts) {
        // A segment with an id of 0 or more is a link. It gets its own window class, a tab stop
        // and its segment id as control id, while plain text carries the label's id.
        bool action = s.id >= 0;
        Font f = font();
        f.underline = action;
        SIZE e = GetTextExtentPoint(f, s.text);
        HWND w = CreateWindowExW(WS_EX_TRANSPARENT, action ? L"actionlabel_class" : L"STATIC", s.text,
                                 flags | (action ? uint32_t(WS_TABSTOP) : 0u), x, y, e.cx + 1, e.cy + 1, page,
                                 action ? s.id : id, this);
        if (!w) return false;
        SetWindowFont(w, f);
        SetWindowTextColour(w, action ? look().theme.labelActionEnabledColor : look().theme.pageTextColor);
        SetUserData(w, this);
        // Lets Page::command find this label by the link's id. The callback is then given that id,
        // which is how it tells several links in one label apart.
        if (action && p) p->ids[s.id] = this;
        segments.push_back(w);
        x += e.cx + 1;
      }
    }
    window = segments.empty() ? nullptr : segments.front();
    return true;
  }
  // New text can have another number of segments and other widths, so the old windows are replaced
  // rather than updated. The list is emptied before makeWindows appends to it.
  void SetText(const wchar_t *text) override {
    storeText(text);
    for (HWND w : segments) DestroyWindow(w);
    segments.clear();
    window = nullptr;
    makeWindows();
  }
  // Plain text segments have no tab stop, so the focus goes to the first enabled link, or to the
  // edit field of a selectable label.
  int SetFocus() override {
    for (HWND w : segments)
      if ((GetWindowStyle(w) & WS_TABSTOP) && IsWindowEnabled(w)) {
        winui::SetFocus(w);
        return 1;
      }
    return 0;
  }
};

}  // namespace

// Information panels.
class InfoPanel : public WindowedControl {
 public:
  // Guards the message fields, which slide threads and the UI thread both use. It is not
  // recursive, and it is released before window calls: SetWindowTextW from a slide thread can wait
  // for the UI thread, which may itself want the lock in paint().
  std::mutex lock;
  // The kind picks the icon in paint(): 1 information, 2 question, 4 error, anything else none.
  // The resting pair is what the panel returns to when a timed message runs out.
  int kind = 0, restingKind = 0;
  std::wstring text, resting;
  bool bottom = false;
  Font font;
  int lines() { return int(jsonNumberDef(jsonObjectGet(definition, L"lines"), 3)); }
  // The line height is in pixels and is rounded up to whole layout units before it is multiplied,
  // so no line loses a fraction.
  int preferredHeight() override { return lines() * int(std::ceil(look().lineHeight / look().theme.scale)); }
  bool build(const RECT &r) override {
    font = look().uiFont;
    font.height = sc(jsonNumberDef(jsonObjectGet(definition, L"font-size"), 16));
    bottom = jsonNumberDef(jsonObjectGet(definition, L"alignment"), 0) > 0;
    resting = text = GetText().substr(0, 511);
    // A panel placed directly under the screen, as the status panel is, becomes a child of the
    // screen's window and stays put while pages slide.
    HWND parentWindow = parent && dynamic_cast<Screen *>(parent) ? parent->window : pageWindow(this);
    window =
        CreateWindowExW(WS_EX_TRANSPARENT, L"infopanel_class", text, WS_CHILD | (visible ? uint32_t(WS_VISIBLE) : 0u),
                        sc(r.left), sc(r.top), sc(r.width()), sc(r.height()), parentWindow, id, this);
    if (window) {
      SetUserData(window, this);
      SetWindowFont(window, font);
    }
    return window != nullptr;
  }
  // A timeout of 0 or less makes the message the new resting one, cut to 511 characters, and stops
  // a running timer. A positive timeout only covers it: after message A with 0, message B with
  // 3000 shows for three seconds and then A returns with its own kind.
  void setMessage(const std::wstring &t, int k, int timeout) {
    std::wstring shown;
    {
      std::lock_guard<std::mutex> hold(lock);
      text = t;
      kind = k;
      if (timeout <= 0) {
        resting = t.substr(0, 511);
        restingKind = k;
        text = resting;
      }
      shown = text;
    }
    if (window) {
      SetWindowTextW(window, shown);
      if (timeout > 0)
        SetTimer(window, 1, UINT(timeout));
      else
        KillTimer(window, 1);
      NotifyValueChange(window);
    }
  }
  // Runs when the timer fires. The timer would repeat, so it is stopped here. The parent then gets
  // a WM_COMMAND with the panel's id, which on a page leads to the panel's callback and so reports
  // that the timed message has ended.
  void restore() {
    std::wstring shown;
    {
      std::lock_guard<std::mutex> hold(lock);
      text = resting;
      kind = restingKind;
      shown = text;
    }
    KillTimer(window, 1);
    SetWindowTextW(window, shown);
    NotifyValueChange(window);
    if (HWND p = GetParent(window)) SendMessageW(p, WM_COMMAND, WPARAM(id), LPARAM(window));
  }
  void SetText(const wchar_t *t) override {
    {
      // The status panel is written by slides and by the UI thread.
      std::lock_guard<std::mutex> hold(lock);
      storeText(t);
    }
    // Called after the block above has released the lock, since setMessage takes the same lock
    // again and would otherwise wait for itself.
    setMessage(t, 0, 0);
  }
  // Before the window exists the definition holds the text, and build() depends on that to read
  // it. Afterwards the answer is what is on display, which may be a timed message.
  std::wstring GetText() override {
    if (!window) return Control::GetText();
    std::lock_guard<std::mutex> hold(lock);
    return text;
  }
  // Copies the message under the lock and draws from the copy, so a slide thread that sets new
  // text is not held up by drawing.
  void paint(const PaintContext &pc) {
    std::wstring t;
    int k;
    {
      std::lock_guard<std::mutex> hold(lock);
      t = text;
      k = kind;
    }
    RECT r = GetClientRect(window);
    Bitmap b(r.width(), r.height());
    int icon = sc(GetSmallIconSize());
    Icon which = k == 1 ? Icon::Information : k == 2 ? Icon::Question : k == 4 ? Icon::Error : Icon::None;
    // Room for the icon is kept even when there is none, so the text does not jump sideways when
    // the kind changes.
    int left = icon + sc(4);
    RECT tr{left, 0, r.width(), r.height()};
    // Measures the wrapped text first, because bottom alignment needs its height. In a panel 60
    // high, text of 40 starts at 20; text of 80 starts at 0, so its beginning stays visible and
    // its end is cut.
    int height = DrawTextW(nullptr, font, t, &tr, 0, DT_WORDBREAK | DT_CALCRECT);
    tr = RECT{left, bottom ? std::max(0, r.height() - height) : 0, r.width(), r.height()};
    DrawIcon(b, 0, tr.top, icon, which);
    DrawTextW(&b, font, t, &tr, 0x000000, DT_WORDBREAK);
    AlphaBlend(*pc.target, pc.originX, pc.originY, b.width, b.height, b, 0, 0, 255, true);
  }
};

// Takes a plain Control pointer so that callers need not know the panel's class. A null pointer or
// a control of another kind is ignored.
void panelSetMessage(Control *panel, const std::wstring &text, int kind, int timeout) {
  if (auto *p = dynamic_cast<InfoPanel *>(panel)) p->setMessage(text, kind, timeout);
}

namespace {

LRESULT panelProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  auto *p = dynamic_cast<InfoPanel *>(controlOf(w));
  if (!p) return DefWindowProcW(w, m, wp, lp);
  if (m == WM_PAINT) p->paint(*reinterpret_cast<PaintContext *>(lp));
  if (m == WM_TIMER) p->restore();
  return DefWindowProcW(w, m, wp, lp);
}

// Progress bars: the system's bar over 0 to 1000.
class ProgressBar : public WindowedControl {
 public:
  int preferredHeight() override { return 25; }
  bool build(const RECT &r) override {
    window = CreateWindowExW(0, L"msctls_progress32", L"", WS_CHILD | (visible ? uint32_t(WS_VISIBLE) : 0u), sc(r.left),
                             sc(r.top), sc(r.width()), sc(r.height()), pageWindow(this), id, nullptr);
    if (!window) return false;
    SendMessageW(window, PBM_SETRANGE32, 0, 1000);
    // SetValue frees what it is given, so it gets a clone and the definition keeps its own value.
    SetValue(jsonValueClone(jsonObjectGet(definition, L"value")));
    return true;
  }
  // Reads the live position, for example 250 as 0.25, and refreshes the definition with it. The
  // returned value is a separate one that belongs to the caller.
  JSONValue *GetValue() override {
    double v = window ? double(SendMessageW(window, PBM_GETPOS, 0, 0)) / 1000.0 : 0;
    jsonObjectSet(definition, L"value", jsonNumberCreate(v));
    return jsonNumberCreate(v);
  }
  // Takes ownership of the value and frees it in all cases, even when it is not a number and is
  // ignored. Numbers are limited to 0 to 1, so 1.7 sets the bar to 1000. The position is posted,
  // so a worker thread does not wait for the UI thread.
  void SetValue(JSONValue *value) override {
    if (value && value->type == JSON_TYPE_NUMBER) {
      double v = std::clamp(jsonNumberDef(value, 0), 0.0, 1.0);
      jsonObjectSet(definition, L"value", jsonNumberCreate(v));
      PostMessageW(window, PBM_SETPOS, WPARAM(std::lround(v * 1000)), 0);
    }
    jsonValueFree(value);
  }
};

}  // namespace

// The style bit has to be set before PBM_SETMARQUEE can start the animation. It also serves as the
// record of the mode, which progressIsMarquee reads back. The 150 is the time between steps in
// milliseconds.
void progressSetMarquee(Control *bar, bool on) {
  if (bar && bar->window) {
    SetWindowStyle(bar->window,
                   on ? GetWindowStyle(bar->window) | PBS_MARQUEE : GetWindowStyle(bar->window) & ~PBS_MARQUEE);
    SendMessageW(bar->window, PBM_SETMARQUEE, on, 150);
  }
}

bool progressIsMarquee(Control *bar) { return bar && bar->window && (GetWindowStyle(bar->window) & PBS_MARQUEE); }

namespace {

// Buttons: graphic styles 1, 2, 4, 5; plain (0) and BS_CANCEL (3) are text buttons.
enum { BS_PLAIN = 0, BS_PREVIOUS = 1, BS_NEXT = 2, BS_CANCEL = 3, BS_ADD = 4, BS_REMOVE = 5 };

// The position in the list is the style constant, so the list must keep the order of the BS_
// values, as must the bitmap list in Button::build and the ranks in ButtonFrame. A missing or
// unknown name gives a plain button.
int buttonStyle(const JSONValue *def) {
  static const wchar_t *names[] = {L"", L"BS_PREVIOUS", L"BS_NEXT", L"BS_CANCEL", L"BS_ADD", L"BS_REMOVE"};
  const wchar_t *s = jsonStringDef(jsonObjectGet(def, L"style"), L"");
  for (int i = 1; i < 6; ++i)
    if (std::wcscmp(s, names[i]) == 0) return i;
  return BS_PLAIN;
}

}  // namespace

// Either a system text button or a picture with four states stacked in one bitmap: 0 at rest, 1
// pressed, 2 disabled, 3 under the mouse. State n is drawn from row n * stateHeight. The Next
// button also enables and disables itself from the state of its page.
class Button : public WindowedControl {
 public:
  int style = BS_PLAIN;
  Bitmap image;
  int stateHeight = 0;
  Fade fade;
  bool fades = false;
  bool graphic() const { return style != BS_PLAIN && style != BS_CANCEL; }
  std::wstring caption() {
    if (style == BS_CANCEL) return langTranslate(L"Cancel");
    return GetText();
  }
  // Text buttons are at least 75 wide and grow in steps of 25, so buttons in a row tend to match.
  // A text 70 units wide gives 78 with its margin, and (78 + 24) / 25 * 25 makes that 100.
  int preferredWidth() override {
    if (graphic()) return 48;
    int w = int(std::ceil(GetTextExtentPoint(look().uiFont, caption()).cx / look().theme.scale)) + 8;
    w = std::max(w, 75);
    return (w + 24) / 25 * 25;
  }
  int preferredHeight() override { return graphic() ? 48 : 25; }
  bool build(const RECT &r) override {
    HWND page = pageWindow(this);
    uint32_t flags = WS_CHILD | WS_TABSTOP | (visible ? uint32_t(WS_VISIBLE) : 0u);
    if (!graphic()) {
      bool isDefault = jsonBooleanDef(jsonObjectGet(definition, L"is-default"), 0);
      window = CreateWindowExW(0, L"BUTTON", caption(), flags | (isDefault ? uint32_t(BS_DEFPUSHBUTTON) : 0u),
                               sc(r.left), sc(r.top), sc(r.width()), sc(r.height()), page, id, nullptr);
      if (window) SetWindowFont(window, look().uiFont);
      return window != nullptr;
    }
    static const char *files[] = {"", "gui-previous-button.bmp", "gui-next-button.bmp",
                                  "", "gui-add-button.bmp",      "gui-delete-button.bmp"};
    // A picture lower than 4 pixels would give states of height 0. Returning false makes the
    // containing frame drop this button and the children after it.
    if (!loadBitmapFile(files[style], &image) || image.height < 4) return false;
    stateHeight = image.height / 4;
    fades = look().composited;
    // The size comes from the bitmap; the layout rectangle supplies just the position.
    window = CreateWindowExW(0, L"graphicbutton_class", L"", flags, sc(r.left), sc(r.top), image.width, stateHeight,
                             page, id, this);
    if (!window) return false;
    SetUserData(window, this);
    // The region follows the bitmap's own transparency, before it is laid over the background.
    cutRegion();
    if (!look().composited) opaqueImage();
    if (page) SendMessageW(page, DM_SETDEFID, WPARAM(id), 0);
    return true;
  }
  // Without composited drawing the image is laid over four copies of the background beneath it.
  void opaqueImage() {
    // The window must exist already, since its position selects the patch of background. The same
    // patch goes under all four states, because the button covers the same spot in each of them.
    Page *p = GetPage();
    if (!p) return;
    RECT r = GetWindowRect(window);
    Bitmap under(image.width, image.height);
    for (int s = 0; s < 4; ++s)
      BitBlt(under, 0, s * stateHeight, image.width, stateHeight, p->background, r.left, r.top);
    AlphaBlend(under, 0, 0, image.width, image.height, image, 0, 0, 255, true);
    image = under;
  }
  // Limits the window to the visible pixels of the first state, as rectangles one pixel high. A
  // row with alpha 0, 0, 255, 255, 0 gives one rectangle from x 2 to 4. Clicks are tested against
  // this region, so all four states should have the same outline.
  void cutRegion() {
    std::vector<RECT> rects;
    for (int y = 0; y < stateHeight; ++y) {
      int x = 0;
      while (x < image.width) {
        while (x < image.width && (image.at(x, y) >> 24) == 0) ++x;
        int start = x;
        while (x < image.width && (image.at(x, y) >> 24) != 0) ++x;
        if (x > start) rects.push_back(RECT{start, y, x, y + 1});
      }
    }
    SetWindowRgn(window, rects);
  }
  // Moves the picture to a new state, at once or by fading. A call during a fade just changes the
  // target: the running timer and the alpha reached so far are kept, so quick mouse movements do
  // not restart the fade.
  void setState(int state) {
    if (!fade.fading && state == fade.current) return;  // no change, nothing to fade
    int resolution = int(look().theme.fadeResolution), duration = int(look().theme.fadeDuration);
    if (!fades || duration <= 0 || resolution <= 0) {
      KillTimer(window, 1);
      fade = Fade{state, state, 255, false};
      return;
    }
    fade.target = state;
    if (fade.fading) return;
    fade.fading = true;
    // With a resolution of 10 and a duration of 200, each step adds 25 and the timer fires every
    // 20 ms; tick() passes 254 after ten steps. The divisions round down, and the interval is kept
    // at 1 ms or more.
    fade.alpha = 255 / resolution;
    SetTimer(window, 1, UINT(std::max(1, duration / resolution)));
  }
  // Ends the fade once alpha passes 254 and makes the target the current state, which paint() then
  // draws alone.
  void tick() {
    fade.alpha += 255 / std::max(1, int(look().theme.fadeResolution));
    if (fade.alpha > 254) {
      fade = Fade{fade.target, fade.target, 255, false};
      KillTimer(window, 1);
    }
  }
  // The current state is drawn in full and the target is laid over it with the growing alpha, so
  // the change shows no gap between the two.
  void paint(const PaintContext &pc) {
    AlphaBlend(*pc.target, pc.originX, pc.originY, image.width, stateHeight, image, 0, fade.current * stateHeight, 255,
               true);
    if (fade.fading)
      AlphaBlend(*pc.target, pc.originX, pc.originY, image.width, stateHeight, image, 0, fade.target * stateHeight,
                 uint8_t(std::min(255, fade.alpha)), true);
  }
  void Enable(int e) override {
    WindowedControl::Enable(e);
    if (graphic()) setState(e ? 0 : 2);
  }
  // On EV_CHANGED the Next button asks the controls of its page for their state, and one answer of
  // 1 is enough to disable it. The walk sends EV_STATE, not EV_CHANGED, so asking the button
  // itself along the way does not start another round.
  int Notify(void *u, Control *control, int eventId, int event, intptr_t data) override {
    if (event == EV_CHANGED && style == BS_NEXT && control == this) {
      Page *p = GetPage();
      bool incomplete =
          p &&
          !p->ForEachChild([](Control *c) { return c->Notify(c->user, c, c->id, EV_STATE, 0) == 1 ? 0 : 1; }, true);
      Enable(!incomplete);
    }
    return Control::Notify(u, control, eventId, event, data);
  }
};

namespace {

LRESULT graphicButtonProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  auto *b = dynamic_cast<Button *>(controlOf(w));
  if (!b) return DefWindowProcW(w, m, wp, lp);
  switch (m) {
    case MSG_FADE_QUERY: *reinterpret_cast<Fade *>(lp) = b->fade; return 0;
    case WM_PAINT: b->paint(*reinterpret_cast<PaintContext *>(lp)); return 0;
    case WM_TIMER: b->tick(); return 0;
    case WM_LBUTTONDOWN:
      if (!IsWindowEnabled(w)) return 0;
      // With the mouse captured, the release arrives here even when it happens outside the button,
      // so the pressed state cannot get stuck.
      SetCapture(w);
      b->setState(1);
      return 0;
    case WM_LBUTTONUP: {
      ReleaseCapture();
      // The coordinates are signed 16-bit values. With the mouse captured left of the window,
      // 0xFFFB must be read as -5 and not as 65531.
      int x = int(int16_t(lp & 0xFFFF)), y = int(int16_t((lp >> 16) & 0xFFFF));
      bool pressed = b->fade.current == 1 || b->fade.target == 1;
      // A click counts when the press began on this button and the release lies inside its region.
      // Sliding off before letting go cancels it.
      if (pressed && PtInWindowRgn(w, x, y)) SendMessageW(GetParent(w), WM_COMMAND, WPARAM(b->id), LPARAM(w));
      b->setState(0);
      return 0;
    }
    case WM_MOUSEMOVE:
      // Mouse moves arrive in a stream, so a button that is pressed or already lit is left alone.
      if (b->fade.target != 1 && b->fade.current != 1 && b->fade.target != 3) b->setState(3);
      return 0;
    case WM_MOUSELEAVE: b->setState(0); return 0;
    case WM_KEYUP:
      if (wp == VK_SPACE) SendMessageW(GetParent(w), WM_COMMAND, WPARAM(b->id), LPARAM(w));
      return 0;
    default: return DefWindowProcW(w, m, wp, lp);
  }
}

// Works from the window alone: its text, font and control id. That id is the link's own, so the
// page can tell which link of a label was used.
LRESULT actionLabelProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_PAINT: {
      auto *pc = reinterpret_cast<PaintContext *>(lp);
      RECT r = GetClientRect(w);
      Bitmap b(r.width(), r.height());
      Font f = GetWindowFont(w);
      uint32_t colour =
          IsWindowEnabled(w) ? look().theme.labelActionEnabledColor : look().theme.labelActionDisabledColor;
      DrawTextW(&b, f, GetWindowTextW(w), &r, colour & 0xFFFFFF, DT_LEFT);
      if (GetFocus() == w) FrameRect(b, r, 0xFF808080u);
      AlphaBlend(*pc->target, pc->originX, pc->originY, b.width, b.height, b, 0, 0, 255, true);
      return 0;
    }
    case WM_LBUTTONUP:
    case WM_KEYUP:
      // A mouse release activates the link, and so does releasing the space bar, which makes links
      // usable from the keyboard.
      if (m == WM_LBUTTONUP || wp == VK_SPACE)
        SendMessageW(GetParent(w), WM_COMMAND, WPARAM(GetDlgCtrlID(w)), LPARAM(w));
      return 0;
    default: return DefWindowProcW(w, m, wp, lp);
  }
}

}  // namespace

// Checkboxes: six states, a fixed fade of 42 every 16 ms.
class Checkbox : public WindowedControl {
 public:
  Bitmap image;
  // Side of the square in pixels. The image stacks six such squares: 0 empty, 1 checked, 2 under
  // the mouse, 3 pressed, 4 disabled and empty, 5 disabled and checked.
  int box = 0;
  bool checked = false;
  Fade fade;
  int preferredHeight() override { return int(std::ceil(look().lineHeight / look().theme.scale)); }
  bool build(const RECT &r) override {
    box = sc(r.height());
    drawImage();
    std::wstring label = plainText(parseRichText(GetText()));
    window =
        CreateWindowExW(0, L"graphic_checkbox", label, WS_CHILD | WS_TABSTOP | (visible ? uint32_t(WS_VISIBLE) : 0u),
                        sc(r.left), sc(r.top), sc(r.width()), box, pageWindow(this), id, this);
    if (!window) return false;
    SetUserData(window, this);
    SetWindowFont(window, look().uiFont);
    // The region is the whole label area to the right of the box plus the visible pixels of the
    // box itself, so a click on the text toggles as well.
    std::vector<RECT> rects{RECT{box, 0, sc(r.width()), box}};
    for (int y = 0; y < box; ++y) {
      int x = 0;
      while (x < box) {
        while (x < box && (image.at(x, y) >> 24) == 0) ++x;
        int start = x;
        while (x < box && (image.at(x, y) >> 24) != 0) ++x;
        if (x > start) rects.push_back(RECT{start, y, x, y + 1});
      }
    }
    SetWindowRgn(window, rects);
    // The starting value is set without notification, so building a page does not look like a
    // click by the user.
    setChecked(jsonBooleanDef(jsonObjectGet(definition, L"value"), 0), false);
    return true;
  }
  void drawImage() {
    const Theme &t = look().theme;
    image = Bitmap(box, box * 6);
    int radius = sc(t.checkboxFrameRoundness), border = std::max(1, sc(t.checkboxFrameWidth));
    for (int s = 0; s < 6; ++s) {
      // Each square is inset by one pixel, which keeps neighbouring states apart. With a box of
      // 20, state 3 covers rows 60 to 80 and its frame runs from 61 to 79.
      RECT r{1, s * box + 1, box - 1, (s + 1) * box - 1};
      const uint32_t *fill = s == 0 ? t.checkboxDefaultColor : s >= 4 ? t.checkboxDisabledColor : t.checkboxHiliteColor;
      uint32_t frame = s == 0   ? t.checkboxFrameDefaultColor
                       : s >= 4 ? t.checkboxFrameDisabledColor
                                : t.checkboxFrameHiliteColor;
      drawRoundedFrame(image, r, radius, border, fill, t.checkboxCenter, frame, r.top, r.bottom);
      // The odd states carry the mark. State 3 is among them, so a pressed box shows the mark
      // before the release has decided anything.
      if (s == 1 || s == 3 || s == 5) {
        uint32_t mark = s == 5 ? t.checkboxFrameDefaultColor : t.checkboxFrameHiliteColor;
        uint32_t marks[3] = {mark, mark, mark};
        RECT in{r.left + sc(3), r.top + sc(3), r.right - sc(3), r.bottom - sc(3)};
        drawRoundedFrame(image, in, radius / 2, 1, marks, 0.5, mark, in.top, in.bottom);
      }
    }
  }
  // Works like the button's setState, but with fixed steps instead of the theme's. Alpha starts at
  // 42 and passes 254 at 294, after six ticks of 16 ms, so a fade takes about a tenth of a second.
  void setState(int state) {
    if (!fade.fading && state == fade.current) return;  // no change, nothing to fade
    if (!look().composited) {
      KillTimer(window, 1);
      fade = Fade{state, state, 255, false};
      return;
    }
    fade.target = state;
    if (fade.fading) return;
    fade.fading = true;
    fade.alpha = 42;
    SetTimer(window, 1, 16);
  }
  void tick() {
    fade.alpha += 42;
    if (fade.alpha > 254) {
      fade = Fade{fade.target, fade.target, 255, false};
      KillTimer(window, 1);
    }
  }
  void setChecked(bool on, bool notify) {
    // The flag must be set before BM_SETCHECK is sent. checkboxProc answers that message by
    // calling setChecked again when the two differ, and with the old flag this would recurse
    // without end.
    checked = on;
    SendMessageW(window, BM_SETCHECK, on, 0);
    setState(IsWindowEnabled(window) ? (on ? 1 : 0) : (on ? 5 : 4));
    if (notify) SendMessageW(GetParent(window), WM_COMMAND, WPARAM(id), LPARAM(window));
  }
  // Refreshes the definition and returns a second, separate value that the caller owns.
  JSONValue *GetValue() override {
    jsonObjectSet(definition, L"value", jsonBooleanCreate(checked));
    return jsonBooleanCreate(checked);
  }
  // Frees the value in all cases and ignores one that is not a boolean. Setting a value from code
  // does not send WM_COMMAND, so callbacks run for user input alone.
  void SetValue(JSONValue *value) override {
    if (value && value->type == JSON_TYPE_BOOLEAN) {
      jsonObjectSet(definition, L"value", jsonBooleanCreate(jsonBooleanDef(value, 0)));
      setChecked(jsonBooleanDef(value, 0), false);
    }
    jsonValueFree(value);
  }
  void Enable(int e) override {
    WindowedControl::Enable(e);
    setState(e ? (checked ? 1 : 0) : (checked ? 5 : 4));
  }
  void paint(const PaintContext &pc) {
    AlphaBlend(*pc.target, pc.originX, pc.originY, box, box, image, 0, fade.current * box, 255, true);
    // While a fade runs, alpha goes no higher than 252, since tick() ends the fade beyond 254, so
    // the narrowing to 8 bits loses nothing.
    if (fade.fading)
      AlphaBlend(*pc.target, pc.originX, pc.originY, box, box, image, 0, fade.target * box, uint8_t(fade.alpha), true);
    RECT r = GetClientRect(window);
    Bitmap b(r.width() - box - 2, r.height());
    RECT tr{0, (r.height() - look().uiFont.height) / 2, b.width, b.height};
    DrawTextW(&b, look().uiFont, GetWindowTextW(window), &tr, look().theme.pageTextColor & 0xFFFFFF, DT_LEFT);
    AlphaBlend(*pc.target, pc.originX + box + 2, pc.originY, b.width, b.height, b, 0, 0, 255, true);
  }
};

namespace {

LRESULT checkboxProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  auto *c = dynamic_cast<Checkbox *>(controlOf(w));
  if (!c) return DefWindowProcW(w, m, wp, lp);
  switch (m) {
    case MSG_FADE_QUERY: *reinterpret_cast<Fade *>(lp) = c->fade; return 0;
    case WM_PAINT: c->paint(*reinterpret_cast<PaintContext *>(lp)); return 0;
    case WM_TIMER: c->tick(); return 0;
    case WM_LBUTTONDOWN:
      if (IsWindowEnabled(w)) c->setState(3);
      return 0;
    case WM_LBUTTONUP: {
      int x = int(int16_t(lp & 0xFFFF)), y = int(int16_t((lp >> 16) & 0xFFFF));
      // Toggles when the press began on this box, which state 3 records, and the release lies
      // inside its region. The user's toggles pass true, so the page is told.
      if ((c->fade.current == 3 || c->fade.target == 3) && PtInWindowRgn(w, x, y)) c->setChecked(!c->checked, true);
      return 0;
    }
    case WM_KEYUP:
      if (wp == VK_SPACE && IsWindowEnabled(w)) c->setChecked(!c->checked, true);
      return 0;
    case WM_MOUSEMOVE:
      // A checked box has no picture for the mouse being over it, so it keeps its mark and is left
      // alone.
      if (!c->checked && c->fade.target != 3 && c->fade.target != 2) c->setState(2);
      return 0;
    case WM_MOUSELEAVE: c->setState(c->checked ? 1 : 0); return 0;
    case BM_GETCHECK: return c->checked;
    case BM_SETCHECK:
      if (bool(wp) != c->checked) c->setChecked(wp != 0, false);
      return 0;
    default: return DefWindowProcW(w, m, wp, lp);
  }
}

// ---- Frames ---------------------------------------------------------------------------------

class Frame : public Container {
 public:
  // 0 draws nothing, 1 is FS_FLAT and 2 is FS_FULL. The style also decides the padding around the
  // children.
  int style = 0;
  // Where children go in spare room: negative for left or top, 0 for the middle, positive for
  // right or bottom.
  double halign = -1, valign = -1;
  Bitmap emblem;
  bool visible = true;
  int padding() { return style == 1 ? int(look().theme.frameMargin) : style == 2 ? int(look().theme.pageMargin) : 0; }
  void readFrame() {
    const wchar_t *s = jsonStringDef(jsonObjectGet(definition, L"style"), L"FS_NONE");
    style = std::wcscmp(s, L"FS_FLAT") == 0 ? 1 : std::wcscmp(s, L"FS_FULL") == 0 ? 2 : 0;
    halign = jsonNumberDef(jsonObjectGet(definition, L"halign"), -1);
    valign = jsonNumberDef(jsonObjectGet(definition, L"valign"), -1);
  }
  int IsVisible() override { return visible; }
  void Show(int v) override {
    if (parent) parent->Notify(parent->user, this, id, EV_SHOWN, v);
    visible = v;
    for (Control *c : children) c->Show(v);
  }
  // A frame has no window of its own; its look is painted into the page's background while the
  // page is built. This comes before the children are built, because a graphic button without
  // composited drawing copies the background beneath it.
  void decorate(const RECT &r) {
    Page *p = GetPage();
    if (!p) return;
    const Theme &t = look().theme;
    RECT s = scaledRect(r);
    if (style == 1) {
      drawRoundedFrame(p->background, s, sc(t.frameFrameRoundness), 1, t.frameColor, t.frameCenter, t.frameFrameColor,
                       s.top, s.bottom);
    } else if (style == 2) {
      uint32_t shadow[3] = {t.pageShadowColor, t.pageShadowColor, t.pageShadowColor};
      int radius = sc(t.pageFrameRoundness);
      // Just the strip at the bottom is drawn for the shadow, as high as the corner radius plus
      // the shadow. The body, shorter by the shadow's height, then covers the rest of it.
      drawRoundedFrame(p->background, s, radius, 0, shadow, 0.5, t.pageShadowColor,
                       s.bottom - sc(t.pageFrameRoundness + t.pageShadowHeight), s.bottom);
      RECT body = s;
      body.bottom -= sc(t.pageShadowHeight);
      // Puts the gradient's middle where the lower corners begin: a body 200 high with a radius of
      // 10 gives 0.95. An empty body uses 0.5 and avoids the division by zero.
      double middle = body.height() > 0 ? 1 - double(radius) / body.height() : 0.5;
      drawRoundedFrame(p->background, body, radius, sc(t.pageFrameWidth), t.pageColor, middle, t.pageFrameColor,
                       body.top, body.bottom);
    }
    const wchar_t *e = jsonStringDef(jsonObjectGet(definition, L"emblem"), nullptr);
    if (e) {
      std::string file(e, e + std::wcslen(e));
      if (loadBitmapFile(file, &emblem)) {
        std::wstring how = jsonStringDef(jsonObjectGet(definition, L"emblem-alignment"), L"");
        // The letters l, r, t and b are looked for anywhere in the string, so "tl" means top left.
        // A direction without a letter is centred, and l and t win over r and b.
        double h = how.find(L'l') != std::wstring::npos ? -1 : how.find(L'r') != std::wstring::npos ? 1 : 0;
        double v = how.find(L't') != std::wstring::npos ? -1 : how.find(L'b') != std::wstring::npos ? 1 : 0;
        int x = align(s.left, s.width(), emblem.width, h), y = align(s.top, s.height(), emblem.height, v);
        AlphaBlend(p->background, x, y, emblem.width, emblem.height, emblem, 0, 0, 255, true);
      }
    }
  }
  // Builds the children at their rectangles; a child that fails drops it and those after it.
  bool place(std::vector<RECT> rects) {
    // rects[i] belongs to children[i], so callers must build the list in the order of children. A
    // dropped child is no failure of the frame, which still returns true and keeps the children
    // before it.
    for (size_t i = 0; i < children.size(); ++i) {
      if (!children[i]->build(rects[i])) {
        for (size_t j = i; j < children.size(); ++j) children[j]->Destroy();
        children.resize(i);
        break;
      }
    }
    return true;
  }
  int childWidth(Control *c, int inner) {
    // A preferred width of 0 means that the control takes all the width there is.
    int w = c->preferredWidth();
    return w == 0 ? inner : w;
  }
};

class VFrame : public Frame {
 public:
  // Separation goes between children and not after the last: two children of 25 with a separation
  // of 10 and no padding need 60.
  int preferredHeight() override {
    int h = 2 * padding();
    for (size_t i = 0; i < children.size(); ++i)
      h += children[i]->preferredHeight() + (i ? int(look().theme.controlSeparation) : 0);
    return h;
  }
  bool build(const RECT &r) override {
    decorate(r);
    int pad = padding();
    RECT in{r.left + pad, r.top + pad, r.right - pad, r.bottom - pad};
    std::vector<RECT> rects;
    int y = in.top;
    for (Control *c : children) {
      int w = childWidth(c, in.width()), h = c->preferredHeight();
      int x = align(in.left, in.width(), w, halign);
      rects.push_back(RECT{x, y, x + w, y + h});
      y += h + int(look().theme.controlSeparation);
    }
    return place(rects);
  }
};

class SingleFrame : public Frame {
 public:
  // One flexible child makes the whole frame flexible, which 0 tells the layout above. Otherwise
  // the widest child decides.
  int preferredWidth() override {
    int w = 0;
    for (Control *c : children) {
      if (c->preferredWidth() == 0) return 0;
      w = std::max(w, c->preferredWidth());
    }
    return w + 2 * padding();
  }
  // The children share one place and are shown one at a time. Taking the tallest leaves room for
  // whichever is shown, so switching needs no new layout.
  int preferredHeight() override {
    int h = 0;
    for (Control *c : children) h = std::max(h, c->preferredHeight());
    return h + 2 * padding();
  }
  bool build(const RECT &r) override {
    decorate(r);
    int pad = padding();
    RECT in{r.left + pad, r.top + pad, r.right - pad, r.bottom - pad};
    std::vector<RECT> rects;
    for (size_t i = 0; i < children.size(); ++i) {
      Control *c = children[i];
      int w = childWidth(c, in.width()), h = c->preferredHeight();
      int x = align(in.left, in.width(), w, halign), y = align(in.top, in.height(), h, valign);
      rects.push_back(RECT{x, y, x + w, y + h});
    }
    place(rects);
    // Runs after place(), when the windows exist and failed children are gone. The first child is
    // the one that starts visible.
    for (size_t i = 1; i < children.size(); ++i) hideQuietly(children[i]);
    return true;
  }
  // Show() reports to the parent. Taking the parent away for the call keeps these side effects
  // from reaching the frame's callback as if someone had hidden the child.
  static void hideQuietly(Control *c) {
    Container *keep = c->parent;
    c->parent = nullptr;
    c->Show(0);
    c->parent = keep;
  }
  // When a direct child is about to be shown, the others are hidden. Show() sends this before it
  // changes its own windows, so two children are not visible together.
  int Notify(void *u, Control *control, int eventId, int event, intptr_t data) override {
    if (event == EV_SHOWN && data && control->parent == this)
      for (Control *c : children)
        if (c != control) hideQuietly(c);
    return Frame::Notify(u, control, eventId, event, data);
  }
};

class HFrame : public Frame {
 public:
  int preferredHeight() override {
    int h = 0;
    for (Control *c : children) h = std::max(h, c->preferredHeight());
    return h + 2 * padding();
  }
  virtual std::vector<Control *> ordered() { return children; }
  // The first pass adds up fixed widths and separations and counts flexible children; the second
  // shares out the rest. With 300 units, a separation of 10 and widths 75, 0 and 75, 170 are
  // fixed, so the middle child gets 130 and the row ends exactly at 300.
  bool build(const RECT &r) override {
    decorate(r);
    int pad = padding();
    RECT in{r.left + pad, r.top + pad, r.right - pad, r.bottom - pad};
    std::vector<Control *> row = ordered();
    int sep = int(look().theme.controlSeparation);
    int fixed = 0, flexible = 0;
    for (size_t i = 0; i < row.size(); ++i) {
      int w = row[i]->preferredWidth();
      if (w == 0) ++flexible;
      fixed += w + (i ? sep : 0);
    }
    int free = std::max(0, in.width() - fixed);
    int share = flexible ? free / flexible : 0;
    int x = in.left;
    // Spare room moves the row as a whole, and this happens just when no child is flexible, since
    // a flexible one uses it up.
    if (!flexible && free > 0) x += halign > 0 ? free : halign == 0 ? free / 2 : 0;
    std::map<Control *, RECT> at;
    for (Control *c : row) {
      int w = c->preferredWidth();
      if (w == 0) w = share;
      int h = c->preferredHeight();
      int y = align(in.top, in.height(), h, valign);
      at[c] = RECT{x, y, x + w, y + h};
      x += w + sep;
    }
    // The children take over the display order, so place() pairs them with the right rectangles
    // and their windows are created from left to right.
    children = row;
    std::vector<RECT> rects;
    for (Control *c : children) rects.push_back(at[c]);
    return place(rects);
  }
};

class ButtonFrame : public HFrame {
 public:
  // From left to right the ranks give: controls that are not buttons, plain, remove, add, cancel,
  // previous, next. The sort is stable, so controls of equal rank stay in the order of the
  // definition.
  std::vector<Control *> ordered() override {
    auto rank = [](Control *c) {
      auto *b = dynamic_cast<Button *>(c);
      if (!b) return 0;
      static const int order[] = {1, 5, 6, 4, 3, 2};  // by style: plain, PREVIOUS, NEXT, CANCEL, ADD, REMOVE
      return order[b->style];
    };
    std::vector<Control *> row = children;
    std::stable_sort(row.begin(), row.end(), [&](Control *a, Control *b) { return rank(a) < rank(b); });
    return row;
  }
};

}  // namespace

// ---- Pages ----------------------------------------------------------------------------------

namespace {

HWND pageWindow(Control *c) {
  Page *p = c->GetPage();
  return p ? p->window : nullptr;
}

}  // namespace

int Page::preferredWidth() { return int(look().theme.screenWidth - 2 * look().theme.screenMargin); }

int Page::preferredHeight() {
  int h = 0;
  for (size_t i = 0; i < children.size(); ++i)
    h += children[i]->preferredHeight() + (i ? int(look().theme.controlSeparation) : 0);
  return h;
}

// The current page changes at the end of a slide, so a page that is still sliding in is not yet
// visible by this test and the one leaving still is.
int Page::IsVisible() {
  auto *s = dynamic_cast<Screen *>(parent);
  return s && s->current.load() == this;
}

// Shows with direction 1, which slides forward at once. Hiding the current page goes back; hiding
// another one just takes it off the history.
void Page::Show(int visible) {
  if (auto *s = dynamic_cast<Screen *>(parent)) s->Navigate(this, visible, 1);
}

// Direction 0 marks a return: the page slides in backward or, when the history holds entries, is
// put at its front and waits until the current page is hidden.
void Page::Activate() {
  if (!IsVisible())
    if (auto *s = dynamic_cast<Screen *>(parent)) s->Navigate(this, 1, 0);
}

// The page's text is its title in the status panel, which OnShowChanged writes. A visible page is
// therefore run through hidden and shown again, which also sends both events to its callback and
// resets the focus.
void Page::SetText(const wchar_t *text) {
  storeText(text);
  if (IsVisible()) {
    OnShowChanged(0);
    OnShowChanged(1);
  }
}

// Brings the screen in line with a page that has come or gone. The callback runs last, so it can
// change the focus, the status text or the default button chosen here.
void Page::OnShowChanged(int visible) {
  auto *s = dynamic_cast<Screen *>(parent);
  if (visible) {
    if (s && s->status) s->status->SetText(GetText().c_str());
    // SetFocus returns 1 on success, which is turned into 0 to end the walk at the first control
    // that takes the focus.
    ForEachChild([](Control *c) { return c->SetFocus() ? 0 : 1; }, true);
    // Text buttons with a callback each clear the default mark from all others before taking it,
    // so the last one on the page ends up as default. A graphic button is made default through the
    // page's DM_SETDEFID instead.
    ForEachChild(
        [this](Control *c) {
          auto *b = dynamic_cast<Button *>(c);
          if (b && b->callback && b->window && !b->graphic()) {
            ForEachChild(
                [](Control *o) {
                  if (auto *ob = dynamic_cast<Button *>(o); ob && ob->window && !ob->graphic())
                    SetWindowStyle(ob->window, GetWindowStyle(ob->window) & ~BS_DEFPUSHBUTTON);
                  return 1;
                },
                true);
            SetWindowStyle(b->window, GetWindowStyle(b->window) | BS_DEFPUSHBUTTON);
          } else if (b && b->callback && b->window) {
            SendMessageW(window, DM_SETDEFID, WPARAM(b->id), 0);
          }
          return 1;
        },
        true);
  }
  Control::Notify(user, this, id, EV_SHOWN, visible);
}

// Receives what the page's controls report. The change is announced to all children first, so the
// Next button has checked the page again before the activated control's callback runs. An edit
// field's EN_CHANGE stops there, since typing is a change and not an activation.
void Page::command(int controlId, UINT code, HWND) {
  auto it = ids.find(controlId);
  if (it == ids.end()) return;
  Control *c = it->second;
  for (Control *child : children) child->Notify(child->user, child, child->id, EV_CHANGED, 0);
  if (code == EN_CHANGE) return;
  c->Notify(c->user, c, controlId, EV_ACTIVATE, 0);
}

// Stacks the children from top to bottom in layout units relative to the page. If one cannot be
// built, it and those after it are destroyed, and the page stays with the rest.
void Page::layout(Screen *screen) {
  const Theme &t = look().theme;
  int sep = int(t.controlSeparation), width = preferredWidth();
  int y = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    Control *c = children[i];
    int w = c->preferredWidth(), h = c->preferredHeight();
    if (w == 0) w = width;
    if (!c->build(RECT{0, y, w, y + h})) {
      for (size_t j = i; j < children.size(); ++j) children[j]->Destroy();
      children.resize(i);
      break;
    }
    y += h + sep;
  }
  ForEachChild(
      [this](Control *c) {
        // Labels have already entered their links during build(), and emplace does not replace an
        // entry, so a link keeps its id if a control has the same one. Controls with id 0 cannot
        // be reached by command().
        if (c->id) ids.emplace(c->id, c);
        return 1;
      },
      true);
}

namespace {

LRESULT pageProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  auto *p = dynamic_cast<Page *>(controlOf(w));
  if (!p) return DefWindowProcW(w, m, wp, lp);
  switch (m) {
    case WM_PAINT: {
      auto *pc = reinterpret_cast<PaintContext *>(lp);
      if (look().composited)
        AlphaBlend(*pc->target, pc->originX, pc->originY, p->background.width, p->background.height, p->background, 0,
                   0, 255, true);
      else
        BitBlt(*pc->target, pc->originX, pc->originY, p->background.width, p->background.height, p->background, 0, 0);
      return 0;
    }
    // The low 16 bits are the control id and the high ones the notification code, so ids must stay
    // below 65536 or they would be read as a code.
    case WM_COMMAND: p->command(int(wp & 0xFFFF), UINT(wp >> 16), reinterpret_cast<HWND>(lp)); return 0;
    default: return DefWindowProcW(w, m, wp, lp);
  }
}

}  // namespace

// ---- Screen ---------------------------------------------------------------------------------

int Screen::preferredWidth() { return int(look().theme.screenWidth); }

// Height in pixels for the screen with this page in it: the header, the page and one margin below.
// Without a page it is the header and the margin.
int Screen::clientHeight(Page *page) {
  return sc(pageTop + look().theme.screenMargin + (page ? page->preferredHeight() : 0));
}

void Screen::SetText(const wchar_t *text) {
  storeText(text);
  if (window) SetWindowTextW(window, text);
}

// The window comes out of the notification area and goes back into it with the system's caption
// animation: shown once the caption has arrived, hidden before it leaves.
void Screen::Show(int visible) {
  if (!window || IsWindowVisible(window) == (visible != 0)) return;
  RECT place = GetWindowRect(window), tray = GetTrayNotifyRect();
  if (visible) {
    DrawAnimatedRects(window, IDANI_CAPTION, tray, place);
    ShowWindow(window, SW_SHOW);
  } else {
    ShowWindow(window, SW_HIDE);
    DrawAnimatedRects(window, IDANI_CAPTION, place, tray);
  }
}

// Posted rather than sent, so any thread can ask without waiting. The code passes through
// PostQuitMessage and becomes the return value of run().
void Screen::Close(int code) { PostMessageW(window, MSG_CLOSE, WPARAM(code), 0); }

namespace {

// Lives on the stack of the calling thread. That is enough because SendMessageW does not return
// until the box has been answered.
struct BoxCall {
  std::wstring text, title;
  int kind;
};

// The kind is an index from 0 to 4, and anything outside that range gives a plain box with OK. The
// result is 1 for the answer No and 0 for all others.
int showBox(HWND owner, const BoxCall &c) {
  static const UINT types[] = {MB_OK, MB_OK | MB_ICONINFORMATION, MB_YESNO | MB_ICONQUESTION, MB_OK | MB_ICONWARNING,
                               MB_OK | MB_ICONERROR};
  UINT type = c.kind >= 0 && c.kind <= 4 ? types[c.kind] : MB_OK;
  return MessageBoxW(owner, c.text, c.title, type) == IDNO ? 1 : 0;
}

}  // namespace

int Screen::MessageBox(const std::wstring &text, const std::wstring &title, int kind) {
  BoxCall call{text, title, kind};
  if (onUiThread(relayBox)) return showBox(window, call);
  return int(SendMessageW(relayBox, MSG_RELAY_BOX, 0, LPARAM(&call)));
}

Page *Screen::CreatePage(JSONValue *def) {
  // Windows belong to the thread that creates them, so a call from another thread is handed to the
  // UI thread and waits for the finished page. There the test passes and the work is done.
  if (!onUiThread(relayPage)) return reinterpret_cast<Page *>(SendMessageW(relayPage, MSG_RELAY_PAGE, 0, LPARAM(def)));
  if (!def || def->type != JSON_TYPE_OBJECT) return nullptr;
  Control *made = createControl(L"page", this, def);
  auto *page = dynamic_cast<Page *>(made);
  if (!page) {
    if (made) made->Destroy();
    return nullptr;
  }
  const Theme &t = look().theme;
  page->rect = RECT{int(t.screenMargin), pageTop, int(t.screenMargin) + page->preferredWidth(),
                    pageTop + page->preferredHeight()};
  RECT s = scaledRect(page->rect);
  page->background = Bitmap(s.width(), s.height());
  // The page starts with the piece of the screen's background that lies behind it. This has to
  // come before layout(), in which frames paint on top of it.
  BitBlt(page->background, 0, 0, s.width(), s.height(), background, s.left, s.top);
  bool firstPage = first == nullptr;
  page->window = CreateWindowExW(WS_EX_TRANSPARENT | WS_EX_CONTROLPARENT, L"page_class", page->GetText(),
                                 WS_CHILD | (firstPage ? uint32_t(WS_VISIBLE) : 0u), s.left, s.top, s.width(),
                                 s.height(), window, page->id, page);
  if (!page->window) {
    page->Destroy();
    return nullptr;
  }
  SetUserData(page->window, page);
  page->layout(this);
  children.push_back(page);
  // The first page made is the start page: it is visible at once, gives the window its height and
  // is where going back ends. It is set as current before OnShowChanged, whose callback may ask
  // which page is visible.
  if (firstPage) {
    first = page;
    current = page;
    RECT w = GetWindowRect(window);
    SetWindowPos(window, w.left, w.top, w.width(), clientHeight(page));
    page->OnShowChanged(1);
  }
  return page;
}

// The history holds pages waiting to be returned to, the next one in front; the start page is not
// put there, and showing it clears the list. A forward show slides at once and adds nothing. An
// activated page joins the front if others wait, and otherwise slides in backward.
void Screen::Navigate(Page *page, int show, int directionFlag) {
  std::unique_lock<std::mutex> hold(historyLock);
  Page *now = current.load();
  if (page == first) {
    if (!show) return;
    history.clear();
    hold.unlock();
    // Shown, the start page comes in forward; activated (a return to it), backward.
    if (now != page || sliding) slide(nullptr, page, directionFlag == 1);
    return;
  }
  if (show) {
    // During a slide the current page is still the one being left, so it alone cannot prove that
    // there is nothing to do. The request is then started anyway, and slideMove returns early if
    // the page is already there.
    if (now == page && !sliding) return;
    if (directionFlag == 1 || history.empty()) {
      hold.unlock();
      slide(nullptr, page, directionFlag == 1);
    } else {
      history.insert(history.begin(), page);
    }
    return;
  }
  if (page == now) {
    // Hiding the current page leads to the front of the history, or to the start page when nothing
    // waits. slideMove removes the entry once the page has arrived.
    Page *back = history.empty() ? first : history.front();
    hold.unlock();
    slide(nullptr, back, false);
    return;
  }
  std::erase(history, page);
}

namespace {

// Made by Screen::slide and owned by the slide thread, which frees it when it ends.
struct SlideJob {
  Screen *screen;
  Page *to;
  bool forward;
};

void slideMove(SlideJob *job);

int slideThread(void *argument) {
  std::unique_ptr<SlideJob> job(static_cast<SlideJob *>(argument));
  Screen *s = job->screen;
  {
    // One slide runs at a time. A second one waits here and reads the current page afterwards, so
    // it starts from where the first one ended.
    std::lock_guard<std::mutex> serial(s->slideLock);
    slideMove(job.get());
  }
  // The last touch of the screen: once no slide is counted it may be destroyed.
  s->sliding--;
  return 0;
}

void slideMove(SlideJob *job) {
  Screen *s = job->screen;
  Page *from = s->current.load();
  Page *to = job->to;
  if (from == to) return;
  if (s->status) s->status->SetText(L"");
  const Theme &t = look().theme;
  int margin = sc(t.screenMargin), width = sc(t.screenWidth);
  RECT toRect = GetWindowRect(to->window), fromRect = from ? GetWindowRect(from->window) : RECT{};
  RECT win = GetWindowRect(s->window);
  int startHeight = win.height(), endHeight = s->clientHeight(to);
  RECT work = GetMonitorWorkArea(s->window);
  // Forward moves both pages to the left. With a margin of 10 and a width of 500, the old page
  // goes from 10 to -490 while the new one comes from 510 to 10. Backward mirrors this.
  int sign = job->forward ? -1 : 1;
  ShowWindow(to->window, SW_SHOW);
  uint64_t start = platformClockNow();
  for (;;) {
    double elapsed = double(platformClockNow() - start);
    double progress = std::min(1.0, elapsed / kSlideMs);
    // A quarter of a sine wave, fast at first and slowing towards the end: at half the time, 0.707
    // of the way is done.
    double u = std::sin(progress * M_PI / 2);
    // Both pages and the screen are moved in one batch, so a frame does not show them at positions
    // that do not fit together.
    DeferredMoves moves = BeginDeferWindowPos();
    if (from)
      DeferWindowPos(moves, from->window, int(std::lround(margin + sign * u * width)), fromRect.top, fromRect.width(),
                     fromRect.height());
    DeferWindowPos(moves, to->window, int(std::lround(margin - sign * (1 - u) * width)), toRect.top, toRect.width(),
                   toRect.height());
    int h = int(std::lround(startHeight + (endHeight - startHeight) * u));
    // The window moves up when its new height would pass the lower edge of the work area, but not
    // above the upper edge. With a work area from 0 to 1000 and a top of 700, a height of 400
    // moves it to 600.
    int top = std::max(work.top, std::min(win.top, work.bottom - h));
    DeferWindowPos(moves, s->window, win.left, top, win.width(), h);
    EndDeferWindowPos(moves);
    // Tested after the move, so the last frame is drawn with progress at 1 and the pages land
    // exactly on their final places.
    if (progress >= 1) break;
    threadSleep(kFrameMs);
  }
  if (from && from != to) ShowWindow(from->window, SW_HIDE);
  {
    // The history and the current page change under one lock, so Navigate does not see a page that
    // is both current and still waiting.
    std::lock_guard<std::mutex> hold(s->historyLock);
    if (!s->history.empty() && s->history.front() == to) s->history.erase(s->history.begin());
    s->current = to;
  }
  // OnShowChanged sets the focus and changes button styles, which belongs on the UI thread, so the
  // slide thread leaves that to screenProc.
  PostMessageW(s->window, MSG_SLIDE_DONE, WPARAM(from), LPARAM(to));
}

}  // namespace

// Counted before the thread starts, so Destroy cannot miss a slide that is just beginning. The
// count is taken back if no thread could be started.
void Screen::slide(Page *, Page *to, bool forward) {
  sliding++;
  if (!threadRun(slideThread, new SlideJob{this, to, forward})) sliding--;
}

namespace {

LRESULT screenProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  auto *s = dynamic_cast<Screen *>(controlOf(w));
  if (!s) return DefWindowProcW(w, m, wp, lp);
  // The number comes from RegisterWindowMessageW, which returns 0 on failure; the test against 0
  // keeps WM_NULL from being taken for it.
  if (m == s->autoPlayMessage && m != 0) return 1;  // cancel AutoPlay
  switch (m) {
    case WM_PAINT: {
      auto *pc = reinterpret_cast<PaintContext *>(lp);
      BitBlt(*pc->target, pc->originX, pc->originY, s->background.width, s->background.height, s->background, 0, 0);
      return 0;
    }
    // Closing the window hides it and the program goes on. Screen::Close is what ends the message
    // loop.
    case WM_CLOSE: s->Show(0); return 0;
    case WM_QUERYENDSESSION: return s->callback ? s->callback(s->user, s, s->id, EV_END_SESSION, 0) : 0;
    case MSG_SLIDE_DONE: {
      auto *from = reinterpret_cast<Page *>(wp);
      auto *to = reinterpret_cast<Page *>(lp);
      // The old page hears that it is hidden before the new one hears that it is shown, so the new
      // page has the last word on status text and focus. There is no old page if nothing was
      // current.
      if (from) from->OnShowChanged(0);
      to->OnShowChanged(1);
      return 0;
    }
    case MSG_CLOSE: PostQuitMessage(int(wp)); return 0;
    default: return DefWindowProcW(w, m, wp, lp);
  }
}

// Runs on the thread that created the relay windows while the sender waits, which keeps the
// pointers in the message valid. The repeated CreatePage call finds itself on the right thread and
// does the work.
LRESULT relayProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  auto *s = dynamic_cast<Screen *>(controlOf(w));
  if (s && m == MSG_RELAY_BOX) return showBox(s->window, *reinterpret_cast<BoxCall *>(lp));
  if (s && m == MSG_RELAY_PAGE) return LRESULT(s->CreatePage(reinterpret_cast<JSONValue *>(lp)));
  return DefWindowProcW(w, m, wp, lp);
}

}  // namespace

// Prepares the background, the window, the two relay windows and the status panel, but no pages.
// It can return false with some of these already made; uiConstruct then calls Destroy to clean up.
bool Screen::buildScreen() {
  const Theme &t = look().theme;
  int width = sc(t.screenWidth);
  background = Bitmap(width, sc(500), 0);
  drawGradient(background, RECT{0, 0, width, sc(500)}, t.screenColor, t.screenCenter);
  // Where pages begin, in layout units: two margins down, or just below the emblem if there is
  // one. The emblem's height is in pixels and is rounded up, so a page does not overlap it.
  pageTop = int(2 * t.screenMargin);
  const wchar_t *e = jsonStringDef(jsonObjectGet(definition, L"emblem"), nullptr);
  if (e && loadBitmapFile(std::string(e, e + std::wcslen(e)), &emblem)) {
    AlphaBlend(background, width - emblem.width, 0, emblem.width, emblem.height, emblem, 0, 0, 255, true);
    pageTop = int(std::ceil(emblem.height / t.scale));
  }
  RECT display = GetPrimaryDisplay();
  // A starting height, used to centre the window as well. CreatePage sets the real one with the
  // first page.
  int height = sc(180);
  uint32_t ex = WS_EX_APPWINDOW | WS_EX_CONTROLPARENT | WS_EX_NOPARENTNOTIFY |
                (look().composited ? uint32_t(WS_EX_COMPOSITED) : 0u);
  window = CreateWindowExW(ex, L"window_class", GetText(), WS_CAPTION | WS_SYSMENU, (display.width() - width) / 2,
                           (display.height() - height) / 2, width, height, nullptr, 0, this);
  if (!window) return false;
  SetUserData(window, this);
  autoPlayMessage = RegisterWindowMessageW(L"QueryCancelAutoPlay");
  relayBox = CreateWindowExW(0, L"relay_class", L"", 0, 0, 0, 0, 0, nullptr, 1, this);
  relayPage = CreateWindowExW(0, L"relay_class", L"", 0, 0, 0, 0, 0, nullptr, 2, this);
  if (!relayBox || !relayPage) return false;
  SetUserData(relayBox, this);
  SetUserData(relayPage, this);
  // Built by hand and kept outside the children, so walks over the screen's children do not meet
  // it. For the same reason its definition is not part of the screen's, and the code that destroys
  // the panel must free it.
  auto *panel = new InfoPanel;
  panel->className = L"infopanel";
  panel->bases = {L"infopanel", L"control"};
  panel->definition = jsonObjectCreate(nullptr);
  jsonObjectSet(panel->definition, L"font-size", jsonNumberCreate(24));
  jsonObjectSet(panel->definition, L"alignment", jsonNumberCreate(1));
  panel->parent = this;
  panel->user = user;
  RECT pr{int(t.pageMargin / 2 + t.screenMargin), 0,
          int(t.screenWidth - (emblem.width ? emblem.width / t.scale : 0) - t.controlSeparation),
          int(pageTop - t.controlSeparation)};
  if (!panel->build(pr)) {
    jsonValueFree(panel->definition);
    delete panel;
    return false;
  }
  status = panel;
  return true;
}

void Screen::Destroy() {
  // A slide moves on the Platform clock; its thread is waited for in real time.
  for (int i = 0; sliding && i < 10000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (status) {
    // The pointer is saved first, because destroying the panel deletes the object that holds it.
    JSONValue *def = status->definition;
    status->Destroy();
    jsonValueFree(def);
    status = nullptr;
  }
  DestroyWindow(relayBox);
  DestroyWindow(relayPage);
  // The windows go first, while the objects their procedures reach still exist.
  DestroyWindow(window);
  Container::Destroy();
}

// IsDialogMessageW gets each message first and handles Tab, Enter and the like; what it has
// handled must not be dispatched again. The loop ends with WM_QUIT, whose value is the code given
// to Close.
int Screen::run() {
  MSG msg;
  while (GetMessageW(&msg)) {
    if (IsDialogMessageW(window, msg)) continue;
    DispatchMessageW(msg);
  }
  return int(msg.wParam);
}

// ---- Class table and construction -----------------------------------------------------------

namespace {

struct ClassEntry {
  const wchar_t *name;
  std::vector<std::wstring> bases;
  std::function<Control *()> make;
};

// Links the "type" of a definition to a class. A new control type needs a row here, with its own
// name first in the list of bases so that isA finds it. The table is built on first use and stays,
// so className can point into it.
const std::vector<ClassEntry> &classTable() {
  static const std::vector<ClassEntry> table = {
      {L"screen", {L"screen", L"container", L"control"}, [] { return new Screen; }},
      {L"page", {L"page", L"container", L"control"}, [] { return new Page; }},
      {L"singleframe", {L"singleframe", L"frame", L"container", L"control"}, [] { return new SingleFrame; }},
      {L"vframe", {L"vframe", L"frame", L"container", L"control"}, [] { return new VFrame; }},
      {L"hframe", {L"hframe", L"frame", L"container", L"control"}, [] { return new HFrame; }},
      {L"buttonframe", {L"buttonframe", L"frame", L"container", L"control"}, [] { return new ButtonFrame; }},
      {L"label", {L"label", L"control"}, [] { return new Label; }},
      {L"infopanel", {L"infopanel", L"control"}, [] { return new InfoPanel; }},
      {L"button", {L"button", L"control"}, [] { return new Button; }},
      {L"checkbox", {L"checkbox", L"control"}, [] { return new Checkbox; }},
      {L"progressbar", {L"progressbar", L"control"}, [] { return new ProgressBar; }},
  };
  return table;
}

}  // namespace

// Makes a control and, for containers, the tree below it. The definition is kept by pointer and
// not copied, so it has to outlive the control. Null means that the definition is no object or the
// type is unknown.
Control *createControl(const wchar_t *type, Container *parent, JSONValue *definition) {
  if (!definition || definition->type != JSON_TYPE_OBJECT) return nullptr;
  for (const ClassEntry &e : classTable()) {
    if (std::wcscmp(e.name, type) != 0) continue;
    Control *c = e.make();
    c->className = e.name;
    c->bases = e.bases;
    c->definition = definition;
    c->parent = parent;
    c->id = int(jsonNumberDef(jsonObjectGet(definition, L"cid"), 0));
    c->callback = reinterpret_cast<Callback>(jsonReferenceDef(jsonObjectGet(definition, L"callback"), nullptr));
    JSONValue *custom = jsonObjectGet(definition, L"custom");
    // A reference in "custom" gives the control its own user pointer; otherwise it takes its
    // parent's. This must be set before createChildren, because the children inherit it in turn.
    c->user = custom && custom->type == JSON_TYPE_REFERENCE ? jsonReferenceDef(custom, nullptr)
                                                            : (parent ? parent->user : nullptr);
    if (auto *b = dynamic_cast<Button *>(c)) b->style = buttonStyle(definition);
    if (auto *f = dynamic_cast<Frame *>(c)) f->readFrame();
    // The screen is left out because its pages come from "pages" through CreatePage, which needs
    // the screen's window and background to exist.
    if (auto *k = dynamic_cast<Container *>(c); k && !dynamic_cast<Screen *>(c)) k->createChildren();
    return c;
  }
  return nullptr;
}

// Builds the screen first and then its pages in order, the first of them becoming the start page.
// The user pointer is set in between, so the status panel and the pages inherit it. Any failure, a
// missing page list included, destroys what was made and returns null.
Screen *uiConstruct(JSONValue *screenTemplate, void *user) {
  auto *screen = dynamic_cast<Screen *>(createControl(L"screen", nullptr, screenTemplate));
  if (screen) {
    screen->user = user;
    if (!screen->buildScreen()) {
      screen->Destroy();
      screen = nullptr;
    }
  }
  if (!screen) {
    LOG_ERROR("Failed to create main screen");
    return nullptr;
  }
  ListNode *pages = jsonListDef(jsonObjectGet(screenTemplate, L"pages"), nullptr);
  bool ok = pages != nullptr;
  for (ListNode *n = pages; n && ok; n = n->next) {
    auto *def = static_cast<JSONValue *>(n->data);
    if (!screen->CreatePage(def)) {
      // The first call just measures. The buffer allows four bytes for each unit counted plus a
      // NUL, and stays an empty string when nothing could be measured.
      size_t length = jsonValueSerialize(def, nullptr);
      std::vector<char> text(length * 4 + 1, '\0');
      if (length) jsonValueSerializeStr(def, text.data(), text.size());
      LOG_ERROR("Failed to create page from %s", text.data());
      ok = false;
    }
  }
  if (!ok) {
    LOG_ERROR("Invalid screen definition");
    screen->Destroy();
    return nullptr;
  }
  return screen;
}

Fade fadeOf(Control *control) {
  // Read on the window's own thread, which runs the fade.
  Fade f;
  // A control without a window, or one whose class does not answer the message, leaves the default
  // Fade in place.
  if (control && control->window) SendMessageW(control->window, MSG_FADE_QUERY, 0, LPARAM(&f));
  return f;
}

// Must run before a screen is built, since the windows are created by these class names. The lock
// lets several threads call it. Links are the one class with a hand cursor.
void registerClasses() {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  RegisterClassW(L"window_class", screenProc);
  RegisterClassW(L"page_class", pageProc);
  RegisterClassW(L"relay_class", relayProc);
  RegisterClassW(L"infopanel_class", panelProc);
  RegisterClassW(L"actionlabel_class", actionLabelProc, IDC_HAND);
  RegisterClassW(L"graphicbutton_class", graphicButtonProc);
  RegisterClassW(L"graphic_checkbox", checkboxProc);
}

}  // namespace updater
