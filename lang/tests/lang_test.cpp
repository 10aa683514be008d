// The language library through its exported functions, over real ".lang"
// files in a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commonlibs_test/temp_folder.h"
#include "lang/lang.h"

namespace fs = std::filesystem;

namespace {

// Drives the library as a caller would: a test writes ".lang" files into its own temporary folder,
// loads them and compares what selection and translation return. The library keeps its state per
// process, so the fixture finalizes it before and after each test to keep languages from leaking
// into the next one. Files are written before load, because the library reads the folder only
// then. Tests that need a translation also select a language after loading, as loading leaves none
// selected.
class LangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    langFinalize();
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override { langFinalize(); }

  void write(const std::string &name, const std::string &contents) {
    std::ofstream(folder_ / name, std::ios::binary) << contents;
  }
  int load() { return langInitialize(folder_.wstring().c_str()); }
  // Gives 0 both for a missing map and for an empty one, so tests that care about the difference
  // ask langListLanguages directly.
  size_t loaded() { return langListLanguages() ? mapCount(langListLanguages()) : 0; }

  // Must stay before folder_: members are initialised in the order of declaration, and folder_
  // reads the path of temp_.
  commonlibs_test::TempFolder temp_{"lang_test"};
  fs::path folder_ = temp_.path();
};

// The leading "xx" stands for bytes before the object. The literal is split after \x96 because the
// following "ff" would otherwise be read as more hex digits.
const char kGerman[] =
    "xx{\"code\":\"de\",\"name\":\"Deutsch\",\"type\":\"p2_1\","
    "\"text\":{\"Open\":\"\xC3\x96"
    "ffnen\",\"file\":[\"Datei\",\"Dateien\"]}}";

// Joins the parts without any escaping; text must already be JSON, which lets the tests pass in
// wrong kinds of values.
std::string language(const std::string &code, const std::string &type, const std::string &text,
                     const std::string &name = "Name") {
  return "{\"code\":\"" + code + "\",\"name\":\"" + name + "\",\"type\":\"" + type + "\",\"text\":" + text + "}";
}

TEST_F(LangTest, PluralRulesPickTheFormIndexOfEachCount) {
  // One language per rule, whose forms are the form indexes themselves.
  const std::vector<std::pair<std::string, int>> rules = {
      {"p1", 1}, {"p2_1", 2}, {"p2_2", 2}, {"p3_1", 3}, {"p3_2", 3}, {"p3_3", 3}, {"p3_4", 3}, {"p3_5", 3}, {"p4", 4}};
  for (const auto &[type, forms] : rules) {
    std::string list = "[";
    // For three forms this builds ["0","1","2"], so the text that comes back is the index the rule
    // chose.
    for (int i = 0; i < forms; ++i) list += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    write(type + ".lang", language(type, type, "{\"n\":" + list + "]}"));
  }
  ASSERT_EQ(load(), 0);
  ASSERT_EQ(loaded(), rules.size());

  struct Case {
    const wchar_t *type;
    int n;
    const wchar_t *form;
  };
  const Case cases[] = {
      {L"p1", 0, L"0"},    {L"p1", 7, L"0"},     {L"p2_1", 1, L"0"},  {L"p2_1", 0, L"1"},  {L"p2_1", 2, L"1"},
      {L"p2_2", 0, L"0"},  {L"p2_2", 1, L"0"},   {L"p2_2", 2, L"1"},  {L"p2_2", -1, L"1"}, {L"p3_1", 1, L"0"},
      {L"p3_1", 21, L"0"}, {L"p3_1", 101, L"0"}, {L"p3_1", 11, L"1"}, {L"p3_1", 2, L"1"},  {L"p3_1", 10, L"1"},
      {L"p3_1", 0, L"2"},  {L"p3_2", 1, L"0"},   {L"p3_2", 2, L"1"},  {L"p3_2", 3, L"2"},  {L"p3_2", 0, L"2"},
      {L"p3_3", 21, L"0"}, {L"p3_3", 11, L"2"},  {L"p3_3", 25, L"1"}, {L"p3_3", 15, L"2"}, {L"p3_3", 10, L"2"},
      {L"p3_4", 21, L"0"}, {L"p3_4", 22, L"1"},  {L"p3_4", 24, L"1"}, {L"p3_4", 25, L"2"}, {L"p3_4", 11, L"2"},
      {L"p3_4", 12, L"2"}, {L"p3_5", 1, L"0"},   {L"p3_5", 21, L"2"}, {L"p3_5", 22, L"1"}, {L"p3_5", 12, L"2"},
      {L"p4", 101, L"0"},  {L"p4", 102, L"1"},   {L"p4", 103, L"2"},  {L"p4", 104, L"2"},  {L"p4", 105, L"3"},
      {L"p4", 0, L"3"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(langSelect(c.type), 1) << c.type;
    // No further source form is passed. That works because each selected language has a list under
    // "n", so the fallback that reads it is not reached.
    EXPECT_STREQ(langTranslateN(c.n, L"n"), c.form) << c.type << " n=" << c.n;
  }
}

TEST_F(LangTest, WithNothingLoadedTextsStayTheSourceTexts) {
  const wchar_t *key = L"Cancel";
  // Compares pointers, not characters: without a selection the caller's own key comes back.
  EXPECT_EQ(langTranslate(key), key);
  EXPECT_EQ(langGetCurrent(), nullptr);
  EXPECT_EQ(langListLanguages(), nullptr);
  EXPECT_STREQ(langTranslateN(1, L"file", L"files"), L"file");
  EXPECT_STREQ(langTranslateN(0, L"file", L"files"), L"files");
  EXPECT_STREQ(langTranslateN(5, L"file", L"files"), L"files");
  EXPECT_EQ(langSelect(L"de"), 0);
  // Needs no loaded map, since "default" is handled before the lookup.
  EXPECT_EQ(langSelect(L"default"), 1);
}

TEST_F(LangTest, GermanFileTranslatesAfterItsLeadingBytes) {
  write("de.lang", kGerman);
  ASSERT_EQ(load(), 0);
  // Neither de_de.utf-8 nor de_de is loaded, so this passes only through two shortenings down to
  // "de".
  EXPECT_EQ(langSelect(L"de_DE.UTF-8"), 1);
  ASSERT_NE(langGetCurrent(), nullptr);
  EXPECT_STREQ(langGetCurrent()->code, L"de");
  EXPECT_STREQ(langGetCurrent()->name, L"Deutsch");
  EXPECT_STREQ(langTranslate(L"Open"), L"\u00D6ffnen");
  EXPECT_STREQ(langTranslateN(5, L"file", L"files"), L"Dateien");
  EXPECT_STREQ(langTranslateN(1, L"file", L"files"), L"Datei");
  // A list is no plain translation, a string no list of forms.
  const wchar_t *key = L"file";
  EXPECT_EQ(langTranslate(key), key);
  // "Open" has a plain string and no list, so the source forms are used: count 2 gives index 1,
  // which is "Opens".
  EXPECT_STREQ(langTranslateN(2, L"Open", L"Opens"), L"Opens");
  EXPECT_STREQ(langTranslate(L"Close"), L"Close");
}

TEST_F(LangTest, BadFilesAreIgnoredAsAWhole) {
  struct Case {
    const char *what;
    std::string contents;
    bool loads;
  };
  // The bad cases differ from a loadable file in one respect each where possible, so a failure
  // points at one check. The codes of 15 and 16 characters sit on either side of the limit set by
  // the terminator in Language::code.
  const Case cases[] = {
      {"good", language("xx", "p2_1", "{\"a\":\"b\",\"c\":[\"d\",\"e\"]}"), true},
      {"list of the wrong length", language("xx", "p2_1", "{\"a\":\"b\",\"c\":[\"d\"]}"), false},
      {"member neither string nor list", language("xx", "p2_1", "{\"a\":\"b\",\"c\":3}"), false},
      {"empty name", language("xx", "p2_1", "{}", ""), false},
      {"unknown type", language("xx", "p5", "{}"), false},
      {"missing type", "{\"code\":\"xx\",\"name\":\"N\",\"text\":{}}", false},
      {"text not an object", language("xx", "p2_1", "[\"a\"]"), false},
      {"missing text", "{\"code\":\"xx\",\"name\":\"N\",\"type\":\"p1\"}", false},
      {"code of 15 characters", language("abcdefghijklmno", "p1", "{}"), true},
      {"code of 16 characters", language("abcdefghijklmnop", "p1", "{}"), false},
      {"no object", "just text", false},
      {"broken JSON", "{\"code\":\"xx\",", false},
      {"bytes before the object", "[1]\n" + language("xx", "p1", "{}"), true},
      {"bytes after the object", language("xx", "p1", "{}") + "]", false},
      {"empty file", "", false},
  };
  for (const Case &c : cases) {
    // Emptying the folder makes one.lang the only file, so the count can be only 0 or 1.
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    write("one.lang", c.contents);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(loaded(), c.loads ? 1u : 0u) << c.what;
  }
}

TEST_F(LangTest, OnlyLangFilesAreRead) {
  write("de.txt", kGerman);
  // Has the right extension but a leading dot, which keeps it out of the listing.
  write(".hidden.lang", kGerman);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(loaded(), 0u);
  EXPECT_EQ(langSelect(L"de"), 0);
}

TEST_F(LangTest, FilesWithOneCodeMakeOneLanguage) {
  write("fr-a.lang", language("fr", "p2_2", "{\"Open\":\"Ouvrir\"}",
                              "Fran\xC3\xA7"
                              "ais"));
  // The upper-case code ends up under the same key as "fr", because codes are lower-cased before
  // they are stored.
  write("fr-b.lang", language("FR", "p2_2", "{\"Close\":\"Fermer\"}"));
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(loaded(), 1u);
  ASSERT_EQ(langSelect(L"fr"), 1);
  EXPECT_STREQ(langTranslate(L"Open"), L"Ouvrir");
  EXPECT_STREQ(langTranslate(L"Close"), L"Fermer");
}

TEST_F(LangTest, MergedListShorterThanTheRuleGivesTheEmptyText) {
  // The later file's rule has three forms, the earlier file's list two.
  write("a.lang", language("ru", "p2_1", "{\"n\":[\"one\",\"many\"]}"));
  // Must be stored after a.lang, so that its three-form rule is the one that stays with the merged
  // language.
  write("b.lang", language("ru", "p3_1", "{\"m\":[\"a\",\"b\",\"c\"]}"));
  ASSERT_EQ(load(), 0);
  ASSERT_EQ(langSelect(L"ru"), 1);
  EXPECT_STREQ(langTranslateN(1, L"n", L"ns"), L"one");
  // p3_1 gives index 2 for count 0, but the list under "n" ends at index 1. The empty text comes
  // back, not the source form.
  EXPECT_STREQ(langTranslateN(0, L"n", L"ns"), L"");
  EXPECT_STREQ(langTranslateN(0, L"m", L"ms"), L"c");
}

TEST_F(LangTest, NonStringFormTranslatesToTheEmptyText) {
  // The list has the two entries that p2_1 asks for, so the file loads although the second is a
  // number.
  write("de.lang", language("de", "p2_1", "{\"file\":[\"Datei\",7]}"));
  ASSERT_EQ(load(), 0);
  ASSERT_EQ(langSelect(L"de"), 1);
  EXPECT_STREQ(langTranslateN(2, L"file", L"files"), L"");
  EXPECT_STREQ(langTranslateN(1, L"file", L"files"), L"Datei");
}

TEST_F(LangTest, CodeDefaultIsStoredButOnlyFoundInOtherCase) {
  write("default.lang", language("default", "p1", "{\"Open\":\"Auf\"}"));
  ASSERT_EQ(load(), 0);
  ASSERT_EQ(loaded(), 1u);
  // Reads the map directly, because langSelect with this spelling clears the selection instead of
  // looking it up.
  Language *record = static_cast<Language *>(mapGet(langListLanguages(), L"default"));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(langSelect(L"default"), 1);
  EXPECT_EQ(langGetCurrent(), nullptr);
  // Not equal to "default" in the exact comparison, so it is lower-cased and found in the map.
  EXPECT_EQ(langSelect(L"DEFAULT"), 1);
  EXPECT_EQ(langGetCurrent(), record);
  EXPECT_STREQ(langTranslate(L"Open"), L"Auf");
  EXPECT_EQ(langSelect(L"default"), 1);
  EXPECT_EQ(langGetCurrent(), nullptr);
}

TEST_F(LangTest, LangVariableSelectsTheLongestLoadedCode) {
  write("pt.lang", language("pt", "p2_1", "{\"Open\":\"Abrir (pt)\"}"));
  write("pt_br.lang", language("pt_br", "p2_1", "{\"Open\":\"Abrir (br)\"}"));
  ASSERT_EQ(load(), 0);
  ASSERT_EQ(setenv("LANG", "pt_BR.UTF-8", 1), 0);
  // pt_br.utf-8 is not loaded; cutting at the dot gives pt_br, which matches before "pt" would be
  // tried.
  EXPECT_EQ(langSelectCurrent(), 1);
  EXPECT_STREQ(langGetCurrent()->code, L"pt_br");

  fs::remove(folder_ / "pt_br.lang");
  // Loading again is what makes the removed file count; the map of the first load would still hold
  // pt_br.
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(langGetCurrent(), nullptr);  // loading again drops the selection
  EXPECT_EQ(langSelectCurrent(), 1);
  EXPECT_STREQ(langGetCurrent()->code, L"pt");
}

TEST_F(LangTest, LangVariableWithoutALoadedCodeSelectsNothing) {
  write("pt.lang", language("pt", "p2_1", "{}"));
  ASSERT_EQ(load(), 0);
  struct Case {
    const char *value;  // NULL: unset
    int selected;
  };
  // 3 + 252 characters and the terminator fill the 256 places of the buffer exactly. The code is
  // then cut at its dot to "pt", which is loaded, while one more character is refused.
  const std::string longest = "pt." + std::string(252, 'x');  // 255 characters
  const std::string tooLong = longest + "x";
  const Case cases[] = {{nullptr, 0},        {"C", 0}, {"", 0}, {"pt\xFF.UTF-8", 0}, {tooLong.c_str(), 0},
                        {longest.c_str(), 1}};
  for (const Case &c : cases) {
    // A failed selection keeps the earlier one, so it is cleared here to let the last check of the
    // loop speak for this case alone.
    langSelect(L"default");
    if (c.value)
      ASSERT_EQ(setenv("LANG", c.value, 1), 0);
    else
      ASSERT_EQ(unsetenv("LANG"), 0);
    EXPECT_EQ(langSelectCurrent(), c.selected) << (c.value ? c.value : "unset");
    EXPECT_EQ(langGetCurrent() != nullptr, c.selected == 1);
  }
}

TEST_F(LangTest, UnknownCodeKeepsTheSelection) {
  write("de.lang", kGerman);
  ASSERT_EQ(load(), 0);
  ASSERT_EQ(langSelect(L"DE"), 1);
  Language *german = langGetCurrent();
  ASSERT_NE(german, nullptr);
  EXPECT_EQ(langSelect(L"fr_FR.UTF-8"), 0);
  // Nothing is stored under the empty code, and it has no dot or underscore at which to shorten
  // it.
  EXPECT_EQ(langSelect(L""), 0);
  EXPECT_EQ(langSelect(nullptr), 0);
  EXPECT_EQ(langGetCurrent(), german);
}

TEST_F(LangTest, SelectOfVeryLongCodesGivesNothing) {
  write("de.lang", kGerman);
  ASSERT_EQ(load(), 0);
  // 3 + 508 characters, the most that fits into 512 with the terminator. The lookup fails at full
  // length and succeeds after the cut at the dot.
  const std::wstring longest = L"de." + std::wstring(508, L'x');  // 511 characters
  const std::wstring tooLong = longest + L"x";
  EXPECT_EQ(langSelect(tooLong.c_str()), 0);
  EXPECT_EQ(langGetCurrent(), nullptr);
  EXPECT_EQ(langSelect(longest.c_str()), 1);
  EXPECT_STREQ(langGetCurrent()->code, L"de");
}

TEST_F(LangTest, TranslateNListFollowsTheRuleOfTheLanguageOrTheDefault) {
  JSONValue *forms = jsonValueParseWcs(L"[\"file\",\"files\"]", nullptr, 0);
  JSONValue *single = jsonValueParseWcs(L"[\"file\"]", nullptr, 0);
  JSONValue *numbers = jsonValueParseWcs(L"[1,\"files\"]", nullptr, 0);
  ASSERT_TRUE(forms && single && numbers);
  EXPECT_STREQ(langTranslateNList(1, forms), L"file");
  EXPECT_STREQ(langTranslateNList(0, forms), L"files");
  // Count 2 asks for index 1 of a list with one entry, which gives the empty text and not the
  // first form.
  EXPECT_STREQ(langTranslateNList(2, single), L"");
  // The first entry is the number 1, so form 0 is empty, while form 1 of the same list is still
  // usable.
  EXPECT_STREQ(langTranslateNList(1, numbers), L"");
  EXPECT_STREQ(langTranslateNList(2, numbers), L"files");
  EXPECT_STREQ(langTranslateNList(1, nullptr), L"");

  write("de.lang", kGerman);
  ASSERT_EQ(load(), 0);
  ASSERT_EQ(langSelect(L"de"), 1);
  // The first entry, "file", serves as the key; the German list under it replaces both source
  // forms.
  EXPECT_STREQ(langTranslateNList(1, forms), L"Datei");
  EXPECT_STREQ(langTranslateNList(3, forms), L"Dateien");
  jsonValueFree(forms);
  jsonValueFree(single);
  jsonValueFree(numbers);
}

TEST_F(LangTest, LifecycleCallsAreHarmlessInAnyOrder) {
  EXPECT_EQ(langInitializeSystem(), 1);
  EXPECT_EQ(langIsSupported(L"tlh"), 1);
  langFinalize();
  langFinalize();
  write("de.lang", kGerman);
  EXPECT_EQ(load(), 0);
  // A second load replaces the first, so the count below stays at 1.
  EXPECT_EQ(load(), 0);
  EXPECT_EQ(loaded(), 1u);
  langFinalize();
  langFinalize();
  EXPECT_EQ(langListLanguages(), nullptr);
  EXPECT_EQ(langGetCurrent(), nullptr);
  EXPECT_STREQ(langTranslate(L"Open"), L"Open");
  // A missing folder loads nothing.
  EXPECT_EQ(langInitialize(L"/nonexistent/lang"), 0);
  EXPECT_EQ(loaded(), 0u);
  // A null folder is accepted and leaves an empty map; the result 0 tells only that the exit
  // handler is registered.
  EXPECT_EQ(langInitialize(nullptr), 0);
  EXPECT_EQ(loaded(), 0u);
}

}  // namespace
