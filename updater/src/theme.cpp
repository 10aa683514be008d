// Theme, colours, template files, placeholders, rich text and the drawing primitives.
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <memory>

#include "logging/logging.h"
#include "platform/path.h"
#include "ui.h"

namespace updater {

// Turns a theme's JSON into the look shared by the whole window toolkit, loads screen templates,
// and paints gradients and rounded frames into bitmaps. applyTheme fills the single object behind
// look(), and Look::scaled reads its scale from there, so a theme has to be applied before sizes
// are taken from it. Templates pass through loadFile and then expandPlaceholders, which rewrites
// their strings in place. Colours are premultiplied once, in parseColour, and the drawing
// functions rely on that when they blend all four channels alike.
void registerClasses();

// The object is built with default values on the first call and every caller gets the same one, so
// a change made by applyTheme is seen everywhere at once.
Look &look() {
  static Look l;
  return l;
}

// Reads up to four pairs of hex digits and stops at the first incomplete pair. "#80FF0000" gives
// alpha 128 and red (255 * 128 + 127) / 255 = 128, so the result is 0x80800000. "#FFF" holds only
// one whole pair and therefore gives 0, not white.
uint32_t parseColour(const wchar_t *text, uint32_t defaultValue) {
  if (!text || text[0] != L'#') return defaultValue;
  unsigned groups[4] = {};
  int n = 0;
  const wchar_t *p = text + 1;
  while (n < 4) {
    auto hex = [](wchar_t c) {
      return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
    };
    // p[1] is looked at only when p[0] is a hex digit, so the scan cannot step past the
    // terminating null.
    if (!hex(p[0]) || !hex(p[1])) break;
    wchar_t digits[3] = {p[0], p[1], 0};
    groups[n++] = unsigned(std::wcstoul(digits, nullptr, 16));
    p += 2;
  }
  if (n == 0) return defaultValue;
  if (n < 3) return 0;
  unsigned a = 255, r, g, b;
  if (n == 3) {
    r = groups[0], g = groups[1], b = groups[2];
  } else {
    a = groups[0], r = groups[1], g = groups[2], b = groups[3];
  }
  // Adding 127 before the division rounds to nearest; with alpha 255 each channel comes out
  // unchanged.
  auto pre = [a](unsigned c) { return (c * a + 127) / 255; };
  return uint32_t(a) << 24 | pre(r) << 16 | pre(g) << 8 | pre(b);
}

namespace {

double number(const JSONValue *theme, const wchar_t *key, double def) {
  return theme ? jsonNumberDef(jsonValueLocateMany(theme, key, 0), def) : def;
}

// A missing string arrives in parseColour as NULL, which then supplies the default.
uint32_t colour(const JSONValue *theme, const wchar_t *key, uint32_t def) {
  return theme ? parseColour(jsonStringDef(jsonValueLocateMany(theme, key, 0), nullptr), def) : def;
}

// Reads prefix1, prefix2 and prefix3, for example "page.color1". Each falls back to its own
// default, so a theme may override just one stop of a gradient.
void colours(const JSONValue *theme, const wchar_t *prefix, uint32_t (&out)[3], const uint32_t (&def)[3]) {
  for (int i = 0; i < 3; ++i) {
    std::wstring key = std::wstring(prefix) + std::to_wstring(i + 1);
    out[i] = colour(theme, key.c_str(), def[i]);
  }
}

}  // namespace

Theme readTheme(const JSONValue *j) {
  // An untouched Theme supplies the fallback for each key, which keeps the default values in one
  // place, the member initialisers of the struct.
  const Theme d;
  Theme t;
  t.scale = number(j, L"scale", d.scale);
  t.fadeDuration = number(j, L"fadeDuration", d.fadeDuration);
  t.fadeResolution = number(j, L"fadeResolution", d.fadeResolution);
  t.controlSeparation = number(j, L"controlSeparation", d.controlSeparation);
  t.screenWidth = number(j, L"screen.width", d.screenWidth);
  t.screenMargin = number(j, L"screen.margin", d.screenMargin);
  colours(j, L"screen.color", t.screenColor, d.screenColor);
  t.screenCenter = number(j, L"screen.center", d.screenCenter);
  t.pageMargin = number(j, L"page.margin", d.pageMargin);
  t.pageFrameWidth = number(j, L"page.frameWidth", d.pageFrameWidth);
  t.pageFrameRoundness = number(j, L"page.frameRoundness", d.pageFrameRoundness);
  t.pageFrameColor = colour(j, L"page.frameColor", d.pageFrameColor);
  t.pageShadowHeight = number(j, L"page.shadowHeight", d.pageShadowHeight);
  t.pageShadowColor = colour(j, L"page.shadowColor", d.pageShadowColor);
  colours(j, L"page.color", t.pageColor, d.pageColor);
  t.pageTextColor = colour(j, L"page.textColor", d.pageTextColor);
  t.frameMargin = number(j, L"frame.margin", d.frameMargin);
  t.frameFrameWidth = number(j, L"frame.frameWidth", d.frameFrameWidth);
  t.frameFrameRoundness = number(j, L"frame.frameRoundness", d.frameFrameRoundness);
  t.frameFrameColor = colour(j, L"frame.frameColor", d.frameFrameColor);
  colours(j, L"frame.color", t.frameColor, d.frameColor);
  t.frameCenter = number(j, L"frame.center", d.frameCenter);
  t.labelActionEnabledColor = colour(j, L"label.actionEnabledColor", d.labelActionEnabledColor);
  t.labelActionDisabledColor = colour(j, L"label.actionDisabledColor", d.labelActionDisabledColor);
  t.checkboxFrameWidth = number(j, L"checkbox.frameWidth", d.checkboxFrameWidth);
  t.checkboxFrameRoundness = number(j, L"checkbox.frameRoundness", d.checkboxFrameRoundness);
  t.checkboxFrameDefaultColor = colour(j, L"checkbox.frameDefaultColor", d.checkboxFrameDefaultColor);
  t.checkboxFrameHiliteColor = colour(j, L"checkbox.frameHiliteColor", d.checkboxFrameHiliteColor);
  t.checkboxFrameDisabledColor = colour(j, L"checkbox.frameDisabledColor", d.checkboxFrameDisabledColor);
  colours(j, L"checkbox.defaultColor", t.checkboxDefaultColor, d.checkboxDefaultColor);
  t.checkboxCenter = number(j, L"checkbox.center", d.checkboxCenter);
  colours(j, L"checkbox.hiliteColor", t.checkboxHiliteColor, d.checkboxHiliteColor);
  colours(j, L"checkbox.disabledColor", t.checkboxDisabledColor, d.checkboxDisabledColor);
  return t;
}

// The steps depend on each other: the scale comes from the theme, the font height from the scale,
// and the line height is measured with the scaled font. Window classes are registered last, when
// the shared look is complete.
void applyTheme(const JSONValue *theme) {
  Look &l = look();
  l.theme = readTheme(theme);
  l.composited = winui::VerifyVersion(1, 1);
  winui::Font font;
  if (!winui::SystemParametersIconTitleFont(&font)) font = winui::Font{16};
  font.height = int(font.height * l.theme.scale + 0.5);
  l.uiFont = font;
  int line = winui::GetTextExtentPoint(font, L"line").cy;
  // A failed or empty measurement gives 0 or less; 10 keeps the line height positive.
  l.lineHeight = line > 0 ? line : 10;
  registerClasses();
}

JSONValue *loadFile(const wchar_t *path, const Map *references) {
  FILE *file = pfopen(path, "rb");
  if (!file) {
    LOG_ERROR("Failed to open file");
    return nullptr;
  }
  JSONValue *value = jsonValueParseFile(file, references);
  std::fclose(file);
  if (!value) LOG_ERROR("Failed to parse JSON data");
  return value;
}

namespace {

// A string that holds a "{" before its first "}", formatted against the properties; NULL when
// formatting changes nothing.
JSONValue *expanded(const wchar_t *text, const JSONValue *properties) {
  const wchar_t *open = std::wcschr(text, L'{');
  const wchar_t *close = std::wcschr(text, L'}');
  if (!open || (close && close < open)) return nullptr;
  void *context = const_cast<JSONValue *>(properties);
  // The first call only measures. Its count includes the terminating null, so a result of 4
  // characters needs 5, and the resize below drops the extra one.
  size_t needed = stringFormat(nullptr, 0, text, JSONValueFormatter, context);
  if (needed == 0) return nullptr;
  std::wstring out(needed, L'\0');
  stringFormat(out.data(), needed, text, JSONValueFormatter, context);
  out.resize(needed - 1);
  // Returning NULL for an unchanged text spares the caller from replacing a string with an equal
  // one.
  if (out == text) return nullptr;
  return jsonStringCreate(out.c_str());
}

}  // namespace

// Changes the tree in place. Strings are replaced through their container, so a bare string passed
// as the top value is left as it is, and so are numbers and other scalars. Text that was filled in
// is not expanded again.
void expandPlaceholders(JSONValue *value, const JSONValue *properties) {
  if (!value) return;
  if (value->type == JSON_TYPE_OBJECT) {
    ListNode *keys = jsonObjectGetKeys(value);
    // The loop follows the separate key list, not the object itself, because jsonObjectSet
    // replaces members during the walk.
    for (ListNode *k = keys; k; k = k->next) {
      const wchar_t *key = static_cast<const wchar_t *>(k->data);
      JSONValue *member = jsonObjectGet(value, key);
      if (member && member->type == JSON_TYPE_STRING) {
        if (JSONValue *s = expanded(jsonStringDef(member, L""), properties)) jsonObjectSet(value, key, s);
      } else {
        expandPlaceholders(member, properties);
      }
    }
    listRelease(keys, nullptr);
  } else if (value->type == JSON_TYPE_LIST) {
    for (size_t i = 0; JSONValue *element = jsonListGet(value, i); ++i) {
      if (element->type == JSON_TYPE_STRING) {
        if (JSONValue *s = expanded(jsonStringDef(element, L""), properties)) jsonListSet(value, i, s);
      } else {
        expandPlaceholders(element, properties);
      }
    }
  }
}

// Placeholders are expanded after parsing, so quotes or brackets inside a property value cannot
// change the structure of the template.
JSONValue *uiLoadScreen(const wchar_t *path, const Map *callbacks, const JSONValue *properties) {
  JSONValue *screen = loadFile(path, callbacks);
  if (!screen) {
    LOG_ERROR("Failed to load template");
    return nullptr;
  }
  expandPlaceholders(screen, properties);
  return screen;
}

// "See #12{notes} now" becomes {-1, "See "}, {12, "notes"} and {-1, " now"}. A "#" that starts no
// action is added to the plain text as one character, and the scan goes on right behind it.
std::vector<Segment> parseRichText(const std::wstring &text) {
  std::vector<Segment> out;
  std::wstring plain;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == L'#') {
      size_t j = i + 1;
      while (j < text.size() && std::iswdigit(text[j])) ++j;
      size_t close = j < text.size() && text[j] == L'{' ? text.find(L'}', j) : std::wstring::npos;
      // "#" digits "{" ... "}" is an action; without its "}" it stays plain text.
      if (j > i + 1 && close != std::wstring::npos && j - i - 1 <= 9) {
        if (!plain.empty()) out.push_back({-1, plain});
        plain.clear();
        out.push_back({std::stoi(text.substr(i + 1, j - i - 1)), text.substr(j + 1, close - j - 1)});
        i = close + 1;
        continue;
      }
    }
    plain += text[i++];
  }
  if (!plain.empty()) out.push_back({-1, plain});
  return out;
}

std::wstring plainText(const std::vector<Segment> &segments) {
  std::wstring s;
  for (const Segment &g : segments) s += g.text;
  return s;
}

namespace {

uint8_t ch(uint32_t p, int shift) { return uint8_t(p >> shift); }

// Interpolates alpha together with the colour channels, so two premultiplied inputs give a
// premultiplied result. A factor of 0 gives a, and 1 gives b.
uint32_t mix(uint32_t a, uint32_t b, double f) {
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    double v = ch(a, shift) + (double(ch(b, shift)) - ch(a, shift)) * f;
    out |= uint32_t(std::lround(std::clamp(v, 0.0, 255.0))) << shift;
  }
  return out;
}

}  // namespace

// The first colour runs into the second up to center, then the second into the third. With height
// 100 and center 0.5, c is 127: row 25 gives f = 63, about halfway between the first two colours,
// and row 50 gives f = 127, exactly the second.
uint32_t gradientColour(const uint32_t colours[3], double center, int row, int height) {
  // Fractions on the 0-255 scale.
  int f = height > 0 ? row * 255 / height : 0;
  int c = int(std::clamp(center, 0.0, 1.0) * 255);
  if (f < c) return mix(colours[0], colours[1], double(f) / c);
  // Also keeps the divisor below from being zero. The division above needs no such check, because
  // f < c cannot hold for c = 0 and a row of 0 or more.
  if (c >= 255) return colours[1];
  return mix(colours[1], colours[2], double(f - c) / (255 - c));
}

// An opaque g replaces the existing pixel entirely. White at alpha 128 (0x80808080) over opaque
// white gives 128 + 255 * 127 / 256 = 254 per channel.
uint32_t compositeOver(uint32_t existing, uint32_t g) {
  uint32_t out = 0, ga = ch(g, 24);
  for (int shift = 0; shift < 32; shift += 8) {
    uint32_t v = ch(g, shift) + ch(existing, shift) * (255 - ga) / 256;
    // The cap stops a channel above 255, possible when g is not properly premultiplied, from
    // spilling into the next one.
    out |= std::min<uint32_t>(v, 255) << shift;
  }
  return out;
}

void drawGradient(Bitmap &b, const winui::RECT &r, const uint32_t colours[3], double center) {
  int h = r.height();
  for (int y = std::max(0, r.top); y < std::min(b.height, r.bottom); ++y) {
    // The row counts from the top of the rectangle, not from the clipped start, so a partly hidden
    // rectangle shows the matching part of its gradient.
    uint32_t g = gradientColour(colours, center, y - r.top, h);
    for (int x = std::max(0, r.left); x < std::min(b.width, r.right); ++x) b.at(x, y) = compositeOver(b.at(x, y), g);
  }
}

void drawRoundedFrame(Bitmap &b, const winui::RECT &r, int radius, int border, const uint32_t fill[3], double center,
                      uint32_t borderColour, int fromRow, int toRow) {
  int w = r.width(), h = r.height();
  if (w <= 0 || h <= 0) return;
  // Half the width is the limit, so the left and right corner squares cannot overlap. A radius of
  // 0 leaves no corner squares and gives a plain rectangle.
  radius = std::max(0, std::min({radius, h, w / 2}));
  // Scales alpha and colour by the same factor, as premultiplied pixels require when they fade.
  auto scaleAlpha = [](uint32_t p, double f) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) out |= uint32_t(std::lround(ch(p, shift) * f)) << shift;
    return out;
  };
  // fromRow and toRow are bitmap rows and only limit what is painted. Gradient and corners still
  // follow the whole rectangle, so a frame drawn in bands joins up without a seam.
  for (int y = std::max({r.top, fromRow, 0}); y < std::min({r.bottom, toRow, b.height}); ++y) {
    int ly = y - r.top;
    uint32_t fillColour = gradientColour(fill, center, ly, h);
    for (int x = std::max(r.left, 0); x < std::min(r.right, b.width); ++x) {
      int lx = x - r.left;
      // Corner centres; a pixel in a corner square is measured from its centre.
      double cx = -1, cy = -1;
      if (lx < radius)
        cx = radius;
      else if (lx >= w - radius)
        cx = w - radius;
      if (ly < radius)
        cy = radius;
      else if (ly >= h - radius)
        cy = h - radius;
      bool inEdge = lx < border || ly < border || lx >= w - border || ly >= h - border;
      uint32_t p;
      if (cx < 0 || cy < 0) {
        p = inEdge ? borderColour : fillColour;
      } else {
        // Measured from the middle of the pixel, hence the 0.5. With radius 15 and border 2, a
        // distance up to 13 is fill, 13 to 14 blends into the border, 14 to 15 is border and 15 to
        // 16 fades out. Pixel (0, 0) lies about 20.5 away and stays untouched.
        double d = std::hypot(lx + 0.5 - cx, ly + 0.5 - cy);
        if (d <= radius - border)
          p = inEdge ? borderColour : fillColour;
        else if (d < radius - border + 1)
          p = mix(fillColour, borderColour, d - (radius - border));
        else if (d < radius)
          p = borderColour;
        else if (d < radius + 1)
          p = scaleAlpha(borderColour, 1 - (d - radius));
        else
          continue;
      }
      b.at(x, y) = compositeOver(b.at(x, y), p);
    }
  }
}

}  // namespace updater
