// Templates, placeholders, rich text, colours and theme defaults, and the drawing primitives.
#include <gtest/gtest.h>

#include "ui.h"

namespace {

using namespace updater;

JSONValue *parse(const wchar_t *text) { return jsonValueParseWcs(text, nullptr, 0); }

TEST(UpdaterTemplate, PlaceholdersAreFilledInObjectsAndListsDepthFirst) {
  JSONValue *props = parse(LR"({"version": "2.1"})");
  JSONValue *t = parse(LR"({"text": "Version {version}", "pages": [{"children": ["Version {version}", "a}b{c}"]}]})");
  expandPlaceholders(t, props);
  EXPECT_STREQ(jsonStringDef(jsonObjectGet(t, L"text"), L""), L"Version 2.1");
  JSONValue *children = jsonValueLocateMany(t, L"pages.0.children", 0);
  EXPECT_STREQ(jsonStringDef(jsonListGet(children, 0), L""), L"Version 2.1");
  EXPECT_STREQ(jsonStringDef(jsonListGet(children, 1), L""), L"a}b{c}");
  jsonValueFree(t);
  jsonValueFree(props);
}

TEST(UpdaterTemplate, RichTextSplitsActionAndPlainSegments) {
  std::vector<Segment> s = parseRichText(L"#7{Click here} to go");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].id, 7);
  EXPECT_EQ(s[0].text, L"Click here");
  EXPECT_EQ(s[1].id, -1);
  EXPECT_EQ(s[1].text, L" to go");
  EXPECT_EQ(plainText(s), L"Click here to go");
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
  const uint32_t def = 0x12345678u;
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
  JSONValue *j = parse(LR"({"scale": "big", "screen": {"width": 400, "color1": 5}, "fadeDuration": 0})");
  Theme u = readTheme(j);
  EXPECT_EQ(u.scale, 1.0);
  EXPECT_EQ(u.screenWidth, 400);
  EXPECT_EQ(u.screenColor[0], 0xFFF5F5F5u);
  EXPECT_EQ(u.fadeDuration, 0);
  EXPECT_EQ(u.screenMargin, 25);
  jsonValueFree(j);
}

TEST(UpdaterTheme, ScaleGrowsTheScreenAndTheFontAndCompositingFollowsTheSystemVersion) {
  winui::reset();
  JSONValue *j = parse(LR"({"scale": 1.5})");
  applyTheme(j);
  EXPECT_EQ(look().scaled(look().theme.screenWidth), 585);
  EXPECT_EQ(look().uiFont.height, 24);
  EXPECT_EQ(look().lineHeight, 24);
  EXPECT_FALSE(look().composited);
  winui::setSystemVersion(1, 1);
  applyTheme(nullptr);
  EXPECT_TRUE(look().composited);
  EXPECT_EQ(look().uiFont.height, 16);
  jsonValueFree(j);
  winui::reset();
}

TEST(UpdaterDrawing, GradientRowsAndCompositingFollowTheirFormulas) {
  const uint32_t colours[3] = {0xFF000000u, 0x80FF8000u, 0x00000000u};
  EXPECT_EQ(gradientColour(colours, 0.5, 0, 100), colours[0]);
  EXPECT_EQ(gradientColour(colours, 0.5, 50, 100), colours[1]);
  // g + e x (255 - ga) / 256 per channel.
  uint32_t e = 0xFF204060u, g = 0x40102030u;
  uint32_t expected = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    uint32_t v = ((g >> shift) & 0xFF) + ((e >> shift) & 0xFF) * (255 - 0x40) / 256;
    expected |= std::min<uint32_t>(v, 255) << shift;
  }
  EXPECT_EQ(compositeOver(e, g), expected);
}

TEST(UpdaterDrawing, ARadiusBeyondHalfTheWidthDrawsAPillAndLeavesFarPixelsUntouched) {
  const uint32_t fill[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  winui::Bitmap a(40, 30, 0), b(40, 30, 0);
  drawRoundedFrame(a, winui::RECT{0, 0, 40, 30}, 30, 1, fill, 0.5, 0xFF000000u, 0, 30);
  drawRoundedFrame(b, winui::RECT{0, 0, 40, 30}, 20, 1, fill, 0.5, 0xFF000000u, 0, 30);
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_EQ(a.at(0, 0), 0u);  // the corner lies beyond r + 1
  EXPECT_NE(a.at(20, 15), 0u);
  // Rows outside the given range are not drawn.
  winui::Bitmap c(40, 30, 0);
  drawRoundedFrame(c, winui::RECT{0, 0, 40, 30}, 5, 1, fill, 0.5, 0xFF000000u, 20, 30);
  EXPECT_EQ(c.at(20, 10), 0u);
  EXPECT_NE(c.at(20, 25), 0u);
}

}  // namespace
