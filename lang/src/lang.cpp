// The language library: a process-wide map of languages, the selected one and
// the plural rules.
#include "lang/lang.h"

#include <locale.h>
#include <wctype.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "data/list.h"
#include "data/utf8.h"
#include "platform/path.h"

namespace {

// Loads translation files into one process-wide map and answers lookups from the language selected
// in it. langInitialize lists the folder, LanguageGenerator parses and checks each file, and store
// puts the resulting record into the map, merging records with the same code. langSelect points
// the selection at a record of that map, and the translate functions read its texts and plural
// rule. Without a selection or a fitting entry they fall back to the caller's source texts.
// Selection and map are shared without a lock and are dropped together by langFinalize.
int32_t p1Pluralization(int32_t) { return 0; }
int32_t p2_1Pluralization(int32_t n) { return n == 1 ? 0 : 1; }
// The cast turns negative counts into large ones, so -1 gives form 1 while 0 and 1 give form 0.
int32_t p2_2Pluralization(int32_t n) { return static_cast<uint32_t>(n) <= 1 ? 0 : 1; }

// True for 1, 21 and 101, false for 11 and 111. A negative n has a negative remainder in C++ and
// is never matched.
bool oneButNotEleven(int32_t n) { return n % 10 == 1 && n % 100 != 11; }
// False when the last two digits are 10 to 19, as in 12 or 112.
bool outsideTeens(int32_t n) { return n % 100 < 10 || n % 100 >= 20; }
bool twoToFour(int32_t n) { return n % 10 >= 2 && n % 10 <= 4; }

int32_t p3_1Pluralization(int32_t n) {
  if (oneButNotEleven(n)) return 0;
  return n == 0 ? 2 : 1;
}
int32_t p3_2Pluralization(int32_t n) {
  if (n == 1) return 0;
  return n == 2 ? 1 : 2;
}
// 21 gives 0 and 25 gives 1; 15 falls to 2 as a teen, and 10 and 20 because their last digit is 0.
int32_t p3_3Pluralization(int32_t n) {
  if (oneButNotEleven(n)) return 0;
  return n % 10 >= 2 && outsideTeens(n) ? 1 : 2;
}
int32_t p3_4Pluralization(int32_t n) {
  if (oneButNotEleven(n)) return 0;
  return twoToFour(n) && outsideTeens(n) ? 1 : 2;
}
// Differs from p3_4 only in form 0, which is for exactly 1 here: 21 gives 2, not 0.
int32_t p3_5Pluralization(int32_t n) {
  if (n == 1) return 0;
  return twoToFour(n) && outsideTeens(n) ? 1 : 2;
}
// Looks at the last two digits only: 101 gives 0, 102 gives 1, 104 gives 2 and 105 gives 3.
int32_t p4Pluralization(int32_t n) {
  int32_t r = n % 100;
  if (r == 1) return 0;
  if (r == 2) return 1;
  return r == 3 || r == 4 ? 2 : 3;
}

// Entry i belongs to pluralizerNames[i], so both arrays must change together. The first number
// must be one more than the highest index the rule returns, as textFits checks lists against it.
const LanguagePluralizer pluralizers[] = {
    {1, p1Pluralization},   {2, p2_1Pluralization}, {2, p2_2Pluralization},
    {3, p3_1Pluralization}, {3, p3_2Pluralization}, {3, p3_3Pluralization},
    {3, p3_4Pluralization}, {3, p3_5Pluralization}, {4, p4Pluralization},
};
const wchar_t *const pluralizerNames[] = {L"p1", L"p2_1", L"p2_2", L"p3_1", L"p3_2", L"p3_3", L"p3_4", L"p3_5", L"p4"};
const LanguagePluralizer &defaultPluralizer = pluralizers[1];

constexpr size_t kCodeSize = sizeof(Language::code) / sizeof(wchar_t);
constexpr size_t kNameSize = sizeof(Language::name) / sizeof(wchar_t);
constexpr size_t kSelectSize = 512;
constexpr size_t kEnvironmentSize = 256;

Map *languages = nullptr;
// Points into languages and owns nothing, so it must be cleared whenever the map is released.
Language *language = nullptr;
bool exitHandlerRegistered = false;

// Lower case by a fixed C.UTF-8 table, whatever the process locale is. The
// locale object lives until exit.
wchar_t lower(wchar_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8) return static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), utf8));
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Lower-cased text into buffer of size characters; false when it does not fit.
bool lowerInto(wchar_t *buffer, size_t size, const wchar_t *text) {
  size_t length = std::wcslen(text);
  // Equality is refused too, because the terminator needs a place: a buffer of 16 takes 15
  // characters.
  if (length >= size) return false;
  for (size_t i = 0; i < length; ++i) buffer[i] = lower(text[i]);
  buffer[length] = L'\0';
  return true;
}

void LanguageRelease(void *value) {
  auto *record = static_cast<Language *>(value);
  if (!record) return;
  jsonValueFree(record->text);
  std::free(record);
}

const LanguagePluralizer *findPluralizer(const wchar_t *type) {
  for (size_t i = 0; i < sizeof pluralizers / sizeof pluralizers[0]; ++i)
    if (std::wcscmp(type, pluralizerNames[i]) == 0) return &pluralizers[i];
  return nullptr;
}

// Every member is a string or a list of exactly forms entries.
bool textFits(const JSONValue *text, int32_t forms) {
  ListNode *keys = jsonObjectGetKeys(text);
  bool fits = true;
  for (ListNode *node = keys; node && fits; node = node->next) {
    const JSONValue *value = jsonObjectGet(text, static_cast<const wchar_t *>(node->data));
    if (!value) {
      fits = false;
    } else if (value->type == JSON_TYPE_LIST) {
      // Only the number of entries is checked, not their type; formAt later gives the empty text
      // for an entry that is not a string.
      fits = listCount(jsonListDef(value, nullptr)) == static_cast<size_t>(forms);
    } else {
      fits = value->type == JSON_TYPE_STRING;
    }
  }
  listRelease(keys, nullptr);
  return fits;
}

// The record of one parsed file, or NULL when the file is to be ignored.
Language *languageFromDocument(const JSONValue *document) {
  if (!document || document->type != JSON_TYPE_OBJECT) return nullptr;
  const wchar_t *code = jsonStringDef(jsonObjectGet(document, L"code"), L"");
  const wchar_t *name = jsonStringDef(jsonObjectGet(document, L"name"), L"");
  const wchar_t *type = jsonStringDef(jsonObjectGet(document, L"type"), L"");
  const JSONValue *text = jsonObjectGet(document, L"text");
  const LanguagePluralizer *pluralizer = findPluralizer(type);
  if (!pluralizer) return nullptr;
  if (std::wcscmp(code, L"default") != 0 && !langIsSupported(code)) return nullptr;
  if (!*name || !text || text->type != JSON_TYPE_OBJECT) return nullptr;
  if (!textFits(text, pluralizer->forms)) return nullptr;
  auto *record = static_cast<Language *>(std::calloc(1, sizeof(Language)));
  if (!record) return nullptr;
  // A code that does not fit the record would leave it unkeyed.
  if (!lowerInto(record->code, kCodeSize, code)) {
    std::free(record);
    return nullptr;
  }
  // A name longer than 63 characters is cut. wcsncpy then writes no terminator, and the zero that
  // calloc left in the last place serves as one.
  std::wcsncpy(record->name, name, kNameSize - 1);
  record->rule = pluralizer;
  // A copy is needed because LanguageGenerator frees the document right after this function
  // returns.
  record->text = jsonValueClone(text);
  if (!record->text) {
    std::free(record);
    return nullptr;
  }
  return record;
}

// Called for each listed file. A null result means that the file is ignored, and langInitialize
// skips such nodes.
void *LanguageGenerator(const wchar_t *folder, const wchar_t *name, void *) {
  wchar_t *path = pathCreate(folder, name, nullptr);
  if (!path) return nullptr;
  FILE *file = pfopen(path, "rb");
  pathFree(path);
  if (!file) return nullptr;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    if (c == '{') {
      // The brace goes back into the stream because the parser must see it as the start of the
      // object.
      std::ungetc(c, file);
      break;
    }
  }
  JSONValue *document = jsonValueParseFile(file, nullptr);
  std::fclose(file);
  Language *record = languageFromDocument(document);
  jsonValueFree(document);
  return record;
}

// Takes over the record and frees it when the map refuses it. For a repeated code the newer record
// stays, with its own name and rule, and takes in the texts of the earlier one. Those lists were
// checked against the earlier rule and may be too short for the newer.
void store(Language *record) {
  void *previous = nullptr;
  if (!mapSet(languages, record->code, record, &previous)) {
    LanguageRelease(record);
    return;
  }
  if (auto *earlier = static_cast<Language *>(previous)) {
    jsonObjectMerge(record->text, earlier->text);
    LanguageRelease(earlier);
  }
}

const wchar_t kEmpty[] = L"";

// The entry at index of a list of forms; the empty text when missing or not a string.
const wchar_t *formAt(const JSONValue *forms, int32_t index) {
  // A negative index would turn into a huge size_t in the cast below.
  if (index < 0) return kEmpty;
  return jsonStringDef(jsonListGet(forms, static_cast<size_t>(index)), kEmpty);
}

// The selected language's list of forms under key, or NULL.
const JSONValue *selectedForms(const wchar_t *key) {
  if (!language || !key) return nullptr;
  const JSONValue *value = jsonObjectGet(language->text, key);
  return value && value->type == JSON_TYPE_LIST ? value : nullptr;
}

}  // namespace

extern "C" {

int langInitialize(const wchar_t *folder) {
  langFinalize();
  languages = mapConstruct(521, nullptr);
  if (languages && folder) {
    ListNode *records = pathListFilesEx(folder, L"*.lang", PATH_LIST_FILES, LanguageGenerator, nullptr);
    for (ListNode *node = records; node; node = node->next)
      if (node->data) store(static_cast<Language *>(node->data));
    // Releases the list nodes only; the records now belong to the map or have been freed by store.
    listRelease(records, nullptr);
  }
  langInitializeSystem();
  // Registered once: langFinalize is harmless to run again.
  if (!exitHandlerRegistered) exitHandlerRegistered = std::atexit(langFinalize) == 0;
  return exitHandlerRegistered ? 0 : -1;
}

void langFinalize(void) {
  // Makes repeated calls harmless, which the exit handler relies on after an explicit call.
  if (!languages) return;
  mapRelease(languages, LanguageRelease);
  languages = nullptr;
  language = nullptr;
}

int langInitializeSystem(void) { return 1; }

int langIsSupported(const wchar_t *) { return 1; }

Map *langListLanguages(void) { return languages; }

Language *langGetCurrent(void) { return language; }

// "default" is compared before lower-casing, so "DEFAULT" is looked up as a code instead. As each
// retry starts here again, "default.x" without a match is shortened to "default" and clears the
// selection.
int langSelect(const wchar_t *code) {
  if (!code) return 0;
  if (std::wcscmp(code, L"default") == 0) {
    language = nullptr;
    return 1;
  }
  wchar_t lowered[kSelectSize];
  if (!lowerInto(lowered, kSelectSize, code)) return 0;
  if (auto *found = static_cast<Language *>(mapGet(languages, lowered))) {
    language = found;
    return 1;
  }
  const wchar_t *cut = std::wcsrchr(code, L'.');
  if (!cut) cut = std::wcsrchr(code, L'_');
  if (!cut) return 0;
  wchar_t shorter[kSelectSize];
  // Fits into shorter because lowerInto has already refused codes of 512 or more characters. Each
  // retry is at least one character shorter, so the recursion ends.
  size_t length = static_cast<size_t>(cut - code);
  std::wmemcpy(shorter, code, length);
  shorter[length] = L'\0';
  return langSelect(shorter);
}

int langSelectCurrent(void) {
  const char *value = std::getenv("LANG");
  if (!value) return 0;
  wchar_t code[kEnvironmentSize];
  if (!utf8ToWchar(code, kEnvironmentSize, value)) return 0;
  return langSelect(code);
}

const wchar_t *langTranslate(const wchar_t *key) {
  if (!language || !key) return key;
  const JSONValue *value = jsonObjectGet(language->text, key);
  if (value && value->type == JSON_TYPE_STRING) return jsonStringDef(value, key);
  return key;
}

const wchar_t *langTranslateN(int n, const wchar_t *key, ...) {
  if (const JSONValue *forms = selectedForms(key)) return formAt(forms, language->rule->rule(n));
  int32_t index = defaultPluralizer.rule(n);
  // The further arguments are read only past this point. A caller may leave them out only if the
  // selected language has a list under key or the count picks form 0.
  if (index == 0) return key;
  va_list further;
  va_start(further, key);
  const wchar_t *form = key;
  for (int32_t i = 0; i < index; ++i) form = va_arg(further, const wchar_t *);
  va_end(further);
  return form;
}

const wchar_t *langTranslateNList(int n, const JSONValue *forms) {
  // A null list or a first entry that is not a string gives the empty text as key.
  const wchar_t *key = formAt(forms, 0);
  if (const JSONValue *translated = selectedForms(key)) return formAt(translated, language->rule->rule(n));
  return formAt(forms, defaultPluralizer.rule(n));
}

}  // extern "C"
