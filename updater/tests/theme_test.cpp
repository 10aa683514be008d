// Templates, placeholders, rich text, colours and theme defaults, and the drawing primitives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "commonlibs_test/log_capture.h"
#include "commonlibs_test/temp_folder.h"
#include "ui.h"

namespace {

using namespace updater;

// Checks how the updater turns its JSON template and theme into texts, callbacks, colours and
// sizes, and how its drawing functions compute pixels. Template tests parse or load a tree, let
// placeholders and callback names be replaced in it, and look values up by dotted path. Theme
// tests compare readTheme with a table of keys and defaults, and applyTheme with the shared look
// that it sets. That look and the window layer's state outlive a test, so the test that changes
// them restores them at its end. Drawing tests work out the expected pixels from the formulas.
JSONValue *parse(const wchar_t *text) { return jsonValueParseWcs(text, nullptr, 0); }

TEST(UpdaterTemplate, PlaceholdersAreFilledInObjectsAndListsDepthFirst) {
  JSONValue *props = parse(LR"({"version": "2.1"})");
  JSONValue *t = parse(LR"({"text": "Version {version}", "pages": [{"children": ["Version {version}", "a}b{c}"]}]})");
  // Replaces the texts inside the tree itself, so the results are read from t afterwards.
  expandPlaceholders(t, props);
  EXPECT_STREQ(jsonStringDef(jsonObjectGet(t, L"text"), L""), L"Version 2.1");
  // Number parts of the path index lists: this is the children list of the first page.
  JSONValue *children = jsonValueLocateMany(t, L"pages.0.children", 0);
  EXPECT_STREQ(jsonStringDef(jsonListGet(children, 0), L""), L"Version 2.1");
  // The stray closing brace and the name c, which the properties lack, are both left as they were.
  EXPECT_STREQ(jsonStringDef(jsonListGet(children, 1), L""), L"a}b{c}");
  jsonValueFree(t);
  jsonValueFree(props);
}

// A folder of its own as the working folder for a test.
class InFolder {
 public:
  // The old working folder is saved by the initialiser before the body changes it.
  InFolder() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(folder_.path()); }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time folder_ goes.
  ~InFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
  commonlibs_test::TempFolder folder_{"updater-theme"};
};

// Never called here; the tests need just its address, to recognise it in the loaded template.
int onSomething(void *, Control *, int, int, intptr_t) { return 0; }

TEST(UpdaterTemplate, CallbackNamesBecomeTheMapsFunctionsAndPlaceholdersAreFilled) {
  InFolder here;
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // it is loaded.
  std::ofstream("updater.ui") << R"({"text": "{product} Updater", "pages": [{"children": [
      {"type": "button", "callback": "onSomething"}, {"type": "button", "callback": "onNothing"}]}]})";
  // The argument list ends with a null pointer cast to the name type, since a variadic call does
  // not convert a bare null to the pointer type the callee reads.
  Map *callbacks =
      mapConstruct(4, L"onSomething", reinterpret_cast<void *>(&onSomething), static_cast<const wchar_t *>(nullptr));
  JSONValue *props = parse(LR"({"product": "ZIRO"})");
  JSONValue *t = uiLoadScreen(L"updater.ui", callbacks, props);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(jsonStringDef(jsonObjectGet(t, L"text"), L""), L"ZIRO Updater");
  JSONValue *known = jsonValueLocateMany(t, L"pages.0.children.0.callback", 0);
  ASSERT_NE(known, nullptr);
  // The text has been replaced by a reference value holding the function's address, so the type is
  // checked as well as the pointer.
  EXPECT_EQ(known->type, JSON_TYPE_REFERENCE);
  EXPECT_EQ(jsonReferenceDef(known, nullptr), reinterpret_cast<void *>(&onSomething));
  // A name the map lacks stays a plain text.
  JSONValue *unknown = jsonValueLocateMany(t, L"pages.0.children.1.callback", 0);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->type, JSON_TYPE_STRING);
  jsonValueFree(t);
  jsonValueFree(props);
  mapRelease(callbacks, nullptr);
}

TEST(UpdaterTemplate, ATemplateThatCannotBeReadIsLoggedAndGivesNull) {
  InFolder here;
  std::ofstream("broken.ui") << R"({"pages": [)";
  struct Case {
    const wchar_t *path;
    const char *first;
  };
  const Case cases[] = {{L"missing.ui", "Failed to open file"}, {L"broken.ui", "Failed to parse JSON data"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.first);
    // A new capture for each case, so the count of two lines below covers a single load.
    commonlibs_test::LogCapture log(3);
    EXPECT_EQ(uiLoadScreen(c.path, nullptr, nullptr), nullptr);
    std::vector<std::string> lines = log.lines();
    // Each failure is logged twice: first the cause, by the function that reads the file, then the
    // failed template, by its caller. The function names are searched in the whole line because
    // message() returns just the level and the text.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(commonlibs_test::LogCapture::message(lines[0]), std::string("ERROR ") + c.first) << lines[0];
    EXPECT_NE(lines[0].find(":loadFile "), std::string::npos) << lines[0];
    EXPECT_EQ(commonlibs_test::LogCapture::message(lines[1]), "ERROR Failed to load template");
    EXPECT_NE(lines[1].find(":uiLoadScreen "), std::string::npos) << lines[1];
  }
}

TEST(UpdaterTemplate, RichTextSplitsActionAndPlainSegments) {
  // The number after the hash becomes the segment's id and the braces hold its text. What follows
  // is a second segment with id -1, which marks plain text.
  std::vector<Segment> s = parseRichText(L"#7{Click here} to go");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].id, 7);
  EXPECT_EQ(s[0].text, L"Click here");
  EXPECT_EQ(s[1].id, -1);
  EXPECT_EQ(s[1].text, L" to go");
  EXPECT_EQ(plainText(s), L"Click here to go");
  // A letter in place of the number, a brace that is never closed and a space after the hash each
  // spoil the markup. The whole text then comes back unchanged as one plain segment, hash and
  // braces included.
  for (const wchar_t *plain : {L"#a{x}", L"#12{ never closed", L"# 5{x}"}) {
    std::vector<Segment> p = parseRichText(plain);
    ASSERT_EQ(p.size(), 1u) << plain;
    EXPECT_EQ(p[0].id, -1);
    EXPECT_EQ(p[0].text, plain);
  }
}

TEST(UpdaterTheme, ColourTextsFollowTheColourRule) {
  struct Case {
    const wchar_t *text;
    uint32_t expected;
  };
  // A value that no valid row produces, so falling back to the default cannot be confused with a
  // parsed colour.
  const uint32_t def = 0x12345678u;
  // Six digits give an opaque colour; eight start with alpha, and the channels are multiplied by
  // it: FF at alpha 80 becomes 80. Short texts such as #12 give 0, not the default. A missing
  // hash, an empty text or a letter that is not a hex digit gives the default.
  const Case cases[] = {
      {L"#80FFFFFF", 0x80808080u}, {L"#12", 0u},       {L"#1234", 0u}, {L"FF0000", def}, {L"", def}, {L"#GG0000", def},
      {L"#FF0000", 0xFFFF0000u},   {L"#00FFFFFF", 0u},
  };
  for (const Case &c : cases) EXPECT_EQ(parseColour(c.text, def), c.expected) << c.text;
  EXPECT_EQ(parseColour(nullptr, def), def);
}

TEST(UpdaterTheme, AMissingThemeKeepsEveryDefaultAndAWrongKindFallsBackAlone) {
  Theme t = readTheme(nullptr);
  EXPECT_EQ(t.scale, 1.0);
  EXPECT_EQ(t.fadeDuration, 100);
  EXPECT_EQ(t.fadeResolution, 5);
  EXPECT_EQ(t.controlSeparation, 10);
  EXPECT_EQ(t.screenWidth, 390);
  EXPECT_EQ(t.screenMargin, 25);
  EXPECT_EQ(t.screenColor[0], 0xFFF5F5F5u);
  EXPECT_EQ(t.screenColor[1], 0xFFD6D6D6u);
  EXPECT_EQ(t.screenColor[2], 0xFFD6D6D6u);
  EXPECT_EQ(t.screenCenter, 1.0);
  EXPECT_EQ(t.pageMargin, 15);
  EXPECT_EQ(t.pageFrameWidth, 2);
  EXPECT_EQ(t.pageFrameRoundness, 15);
  EXPECT_EQ(t.pageFrameColor, 0xFFBEBEBEu);
  EXPECT_EQ(t.pageShadowHeight, 3);
  EXPECT_EQ(t.frameColor[0], 0xC0C0C0C0u);  // white at alpha C0, premultiplied
  EXPECT_EQ(t.frameCenter, 0.5);
  EXPECT_EQ(t.labelActionEnabledColor, 0xFF1010FFu);
  EXPECT_EQ(t.checkboxCenter, 0.2);
  EXPECT_EQ(t.checkboxDisabledColor[2], 0xFFAAAAAAu);
  // The scale is a text and color1 a number, so both are of the wrong kind, while width beside
  // color1 is valid and must still be read. A fadeDuration of 0 is a real value and must not be
  // treated as missing.
  JSONValue *j = parse(LR"({"scale": "big", "screen": {"width": 400, "color1": 5}, "fadeDuration": 0})");
  Theme u = readTheme(j);
  EXPECT_EQ(u.scale, 1.0);
  EXPECT_EQ(u.screenWidth, 400);
  EXPECT_EQ(u.screenColor[0], 0xFFF5F5F5u);
  EXPECT_EQ(u.fadeDuration, 0);
  // The screen object is present but has no margin, so this key takes its default by itself.
  EXPECT_EQ(u.screenMargin, 25);
  jsonValueFree(j);
}

// One row of the theme table: where the key lies in the JSON, what it is when absent and how to
// read it from a Theme. Numbers and colours share the type double so that one loop can check them.
struct ThemeKey {
  const wchar_t *path;  // dotted
  // A double holds every 32-bit colour exactly, so comparing for equality is sound.
  double byDefault;
  // Chooses the kind of value the sweep writes for this key: a colour text or a number.
  bool colour;
  std::function<double(const Theme &)> read;
};

// Every key of the theme table with its default; colours premultiplied 0xAARRGGBB.
const ThemeKey kThemeKeys[] = {
    {L"scale", 1.0, false, [](const Theme &t) { return t.scale; }},
    {L"fadeDuration", 100, false, [](const Theme &t) { return t.fadeDuration; }},
    {L"fadeResolution", 5, false, [](const Theme &t) { return t.fadeResolution; }},
    {L"controlSeparation", 10, false, [](const Theme &t) { return t.controlSeparation; }},
    {L"screen.width", 390, false, [](const Theme &t) { return t.screenWidth; }},
    {L"screen.margin", 25, false, [](const Theme &t) { return t.screenMargin; }},
    {L"screen.color1", 0xFFF5F5F5u, true, [](const Theme &t) { return double(t.screenColor[0]); }},
    {L"screen.color2", 0xFFD6D6D6u, true, [](const Theme &t) { return double(t.screenColor[1]); }},
    {L"screen.color3", 0xFFD6D6D6u, true, [](const Theme &t) { return double(t.screenColor[2]); }},
    {L"screen.center", 1.0, false, [](const Theme &t) { return t.screenCenter; }},
    {L"page.margin", 15, false, [](const Theme &t) { return t.pageMargin; }},
    {L"page.frameWidth", 2, false, [](const Theme &t) { return t.pageFrameWidth; }},
    {L"page.frameRoundness", 15, false, [](const Theme &t) { return t.pageFrameRoundness; }},
    {L"page.frameColor", 0xFFBEBEBEu, true, [](const Theme &t) { return double(t.pageFrameColor); }},
    {L"page.shadowHeight", 3, false, [](const Theme &t) { return t.pageShadowHeight; }},
    {L"page.shadowColor", 0xFFBEBEBEu, true, [](const Theme &t) { return double(t.pageShadowColor); }},
    {L"page.color1", 0xFFFFFFFFu, true, [](const Theme &t) { return double(t.pageColor[0]); }},
    {L"page.color2", 0xFFEBEBEBu, true, [](const Theme &t) { return double(t.pageColor[1]); }},
    {L"page.color3", 0xFFBEBEBEu, true, [](const Theme &t) { return double(t.pageColor[2]); }},
    {L"page.textColor", 0xFF000000u, true, [](const Theme &t) { return double(t.pageTextColor); }},
    {L"frame.margin", 5, false, [](const Theme &t) { return t.frameMargin; }},
    {L"frame.frameWidth", 1, false, [](const Theme &t) { return t.frameFrameWidth; }},
    {L"frame.frameRoundness", 5, false, [](const Theme &t) { return t.frameFrameRoundness; }},
    {L"frame.frameColor", 0xFFDBDCD8u, true, [](const Theme &t) { return double(t.frameFrameColor); }},
    // White at alpha C0: every byte C0 once premultiplied.
    {L"frame.color1", 0xC0C0C0C0u, true, [](const Theme &t) { return double(t.frameColor[0]); }},
    {L"frame.color2", 0xC0C0C0C0u, true, [](const Theme &t) { return double(t.frameColor[1]); }},
    {L"frame.color3", 0xC0C0C0C0u, true, [](const Theme &t) { return double(t.frameColor[2]); }},
    {L"frame.center", 0.5, false, [](const Theme &t) { return t.frameCenter; }},
    {L"label.actionEnabledColor", 0xFF1010FFu, true, [](const Theme &t) { return double(t.labelActionEnabledColor); }},
    {L"label.actionDisabledColor", 0xFF404040u, true,
     [](const Theme &t) { return double(t.labelActionDisabledColor); }},
    {L"checkbox.frameWidth", 1, false, [](const Theme &t) { return t.checkboxFrameWidth; }},
    {L"checkbox.frameRoundness", 1, false, [](const Theme &t) { return t.checkboxFrameRoundness; }},
    {L"checkbox.frameDefaultColor", 0xFF404040u, true,
     [](const Theme &t) { return double(t.checkboxFrameDefaultColor); }},
    {L"checkbox.frameHiliteColor", 0xFF202020u, true,
     [](const Theme &t) { return double(t.checkboxFrameHiliteColor); }},
    {L"checkbox.frameDisabledColor", 0xFFC0C0C0u, true,
     [](const Theme &t) { return double(t.checkboxFrameDisabledColor); }},
    {L"checkbox.defaultColor1", 0xFFAAAAAAu, true, [](const Theme &t) { return double(t.checkboxDefaultColor[0]); }},
    {L"checkbox.defaultColor2", 0xFFFFFFFFu, true, [](const Theme &t) { return double(t.checkboxDefaultColor[1]); }},
    {L"checkbox.defaultColor3", 0xFFFFFFFFu, true, [](const Theme &t) { return double(t.checkboxDefaultColor[2]); }},
    {L"checkbox.center", 0.2, false, [](const Theme &t) { return t.checkboxCenter; }},
    {L"checkbox.hiliteColor1", 0xFFFFFFFFu, true, [](const Theme &t) { return double(t.checkboxHiliteColor[0]); }},
    {L"checkbox.hiliteColor2", 0xFFFFFFFFu, true, [](const Theme &t) { return double(t.checkboxHiliteColor[1]); }},
    {L"checkbox.hiliteColor3", 0xFFFFFFFFu, true, [](const Theme &t) { return double(t.checkboxHiliteColor[2]); }},
    {L"checkbox.disabledColor1", 0xFFAAAAAAu, true, [](const Theme &t) { return double(t.checkboxDisabledColor[0]); }},
    {L"checkbox.disabledColor2", 0xFFAAAAAAu, true, [](const Theme &t) { return double(t.checkboxDisabledColor[1]); }},
    {L"checkbox.disabledColor3", 0xFFAAAAAAu, true, [](const Theme &t) { return double(t.checkboxDisabledColor[2]); }},
};

// {"a": {"b": value}} for the path "a.b".
std::wstring nested(const std::wstring &path, const std::wstring &value) {
  // Splits at the first dot and wraps the rest by recursion: "screen.width" with 7.25 becomes
  // {"screen": {"width": 7.25}}. A path without a dot ends the recursion. The value is inserted as
  // it stands, so a text must bring its own quotes.
  size_t dot = path.find(L'.');
  if (dot == std::wstring::npos) return L"{\"" + path + L"\": " + value + L"}";
  return L"{\"" + path.substr(0, dot) + L"\": " + nested(path.substr(dot + 1), value) + L"}";
}

// Cuts each wide character down to one char, which is enough for the plain ASCII key paths shown
// in failure messages.
std::string narrow(const wchar_t *text) {
  std::wstring w(text);
  return std::string(w.begin(), w.end());
}

TEST(UpdaterTheme, EveryKeyOfTheTableIsReadByItsDottedPathAndDefaultsAlone) {
  const Theme defaults = readTheme(nullptr);
  // The defaults are checked first, because the sweep below relies on byDefault for every key it
  // leaves out.
  for (const ThemeKey &k : kThemeKeys) EXPECT_EQ(k.read(defaults), k.byDefault) << narrow(k.path);
  for (const ThemeKey &key : kThemeKeys) {
    std::wstring path(key.path);
    SCOPED_TRACE(narrow(key.path));
    // Neither value is the default of any key, so a key that is not read shows up. 7.25 has an
    // exact binary form, and it also reveals a field that would cut off the fraction.
    JSONValue *j = parse(nested(path, key.colour ? L"\"#010203\"" : L"7.25").c_str());
    ASSERT_NE(j, nullptr);
    Theme t = readTheme(j);
    EXPECT_EQ(key.read(t), key.colour ? double(0xFF010203u) : 7.25);
    // Each other key must keep its default; this catches two keys that share a path or write to
    // the same field.
    for (const ThemeKey &other : kThemeKeys)
      if (&other != &key) {
        EXPECT_EQ(other.read(t), other.byDefault) << narrow(other.path);
      }
    jsonValueFree(j);
  }
}

TEST(UpdaterTheme, ScaleGrowsTheScreenAndTheFontAndCompositingFollowsTheSystemVersion) {
  winui::reset();
  JSONValue *j = parse(LR"({"scale": 1.5})");
  applyTheme(j);
  // 390 x 1.5 = 585. The theme keeps the unscaled width, and scaled() applies the factor.
  EXPECT_EQ(look().scaled(look().theme.screenWidth), 585);
  // The font is 16 high at scale 1, as checked further down, so 1.5 gives 24, and the line height
  // follows it.
  EXPECT_EQ(look().uiFont.height, 24);
  EXPECT_EQ(look().lineHeight, 24);
  EXPECT_FALSE(look().composited);
  // The version is set before applyTheme because that call is what updates composited.
  winui::setSystemVersion(1, 1);
  applyTheme(nullptr);
  EXPECT_TRUE(look().composited);
  // Applying no theme goes back to scale 1; nothing of the earlier 1.5 is kept.
  EXPECT_EQ(look().uiFont.height, 16);
  jsonValueFree(j);
  // A font of no height measures nothing: the line height falls back to 10.
  j = parse(LR"({"scale": 0})");
  applyTheme(j);
  EXPECT_EQ(look().lineHeight, 10);
  jsonValueFree(j);
  // The look is shared by the whole process, so the default theme is put back for later tests.
  applyTheme(nullptr);
  winui::reset();
}

TEST(UpdaterDrawing, GradientRowsAndCompositingFollowTheirFormulas) {
  // The colours of the top, the centre and the bottom row. With the centre at 0.5 of 100 rows, row
  // 50 shows the middle one exactly.
  const uint32_t colours[3] = {0xFF000000u, 0x80FF8000u, 0x00000000u};
  EXPECT_EQ(gradientColour(colours, 0.5, 0, 100), colours[0]);
  EXPECT_EQ(gradientColour(colours, 0.5, 50, 100), colours[1]);
  // Alpha is blended like the colours: a quarter of the way down it is halfway from FF to 80, three
  // quarters of the way down halfway from 80 to 0 (fractions on the 0-255 scale).
  EXPECT_NEAR(double(gradientColour(colours, 0.5, 25, 100) >> 24), (0xFF + 0x80) / 2.0, 2.0);
  // Red rises from 0 to FF over the upper half, so at row 25 it is near 127.5. The tolerance of 2
  // leaves room for rounding.
  EXPECT_NEAR(double((gradientColour(colours, 0.5, 25, 100) >> 16) & 0xFF), 0xFF / 2.0, 2.0);
  EXPECT_NEAR(double(gradientColour(colours, 0.5, 75, 100) >> 24), 0x80 / 2.0, 2.0);
  // g + e x (255 - ga) / 256 per channel.
  uint32_t e = 0xFF204060u, g = 0x40102030u;
  uint32_t expected = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    // The product is formed before the division, which drops the fraction. For the alpha byte this
    // is 64 + 255 x 191 / 256 = 64 + 190 = 254, so an opaque pixel comes out at 254 and not 255.
    // For red it is 16 + 32 x 191 / 256 = 16 + 23 = 39.
    uint32_t v = ((g >> shift) & 0xFF) + ((e >> shift) & 0xFF) * (255 - 0x40) / 256;
    // A sum above 255 is held at 255, so it cannot carry into the next channel.
    expected |= std::min<uint32_t>(v, 255) << shift;
  }
  EXPECT_EQ(compositeOver(e, g), expected);
}

TEST(UpdaterDrawing, ARadiusBeyondHalfTheWidthDrawsAPillAndLeavesFarPixelsUntouched) {
  const uint32_t fill[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  winui::Bitmap a(40, 30, 0), b(40, 30, 0);
  // Half the width of 40 is 20, so a radius of 30 must give the same pixels as the 20 used for the
  // second bitmap.
  drawRoundedFrame(a, winui::RECT{0, 0, 40, 30}, 30, 1, fill, 0.5, 0xFF000000u, 0, 30);
  drawRoundedFrame(b, winui::RECT{0, 0, 40, 30}, 20, 1, fill, 0.5, 0xFF000000u, 0, 30);
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_EQ(a.at(0, 0), 0u);  // the corner lies beyond r + 1
  EXPECT_NE(a.at(20, 15), 0u);
  // The outer edge of a corner: a pixel at r <= d < r + 1 from the corner's centre (pixel centres)
  // is the border colour scaled by 1 - (d - r); over transparent black it stays as drawn.
  winui::Bitmap e(40, 40, 0);
  const uint32_t border = 0xFF80FF40u;
  drawRoundedFrame(e, winui::RECT{0, 0, 40, 40}, 10, 1, fill, 0.5, border, 0, 40);
  // The corner's centre is at (10, 10) and the middle of pixel (2, 2) at 2.5, so d is about 10.607
  // and f about 0.393. Scaled by f and rounded, the border bytes FF, 80, FF and 40 become 100, 50,
  // 100 and 25.
  double d = std::hypot(10 - 2.5, 10 - 2.5), f = 1 - (d - 10);
  // The formula holds only between r and r + 1, so the test stops if the chosen pixel lies outside
  // that band.
  ASSERT_GT(d, 10);
  ASSERT_LT(d, 11);
  uint32_t expected = 0;
  for (int shift = 0; shift < 32; shift += 8)
    expected |= uint32_t(std::lround(((border >> shift) & 0xFF) * f)) << shift;
  EXPECT_EQ(e.at(2, 2), expected);
  // In a 40-pixel square, 39 - 2 = 37 is the mirror image of 2.
  EXPECT_EQ(e.at(37, 37), expected);  // the opposite corner, mirrored
  // Rows outside the given range are not drawn.
  winui::Bitmap c(40, 30, 0);
  // The last two arguments limit drawing to rows 20 up to 30. Row 10 lies inside the frame but
  // outside the range and stays 0, while row 25 is filled.
  drawRoundedFrame(c, winui::RECT{0, 0, 40, 30}, 5, 1, fill, 0.5, 0xFF000000u, 20, 30);
  EXPECT_EQ(c.at(20, 10), 0u);
  EXPECT_NE(c.at(20, 25), 0u);
}

}  // namespace
