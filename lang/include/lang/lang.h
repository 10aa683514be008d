#pragma once
// Translation tables loaded from the ".lang" files of one folder, one
// selected language and plural forms chosen by nine fixed plural rules.
//
// A ".lang" file is one JSON object after any bytes before its first "{":
//   {"code": "de", "name": "Deutsch", "type": "p2_1",
//    "text": {"Open": "Öffnen", "file": ["Datei", "Dateien"]}}
// Each "text" member is a translation or a list of as many plural forms as
// the "type" rule has. Several files with one code make one language.
//
// Returned texts belong to the library (or are the caller's own key) and stay
// valid until the next langInitialize or langFinalize. Nothing here takes a
// lock: loading, finalising and selecting must not run while another thread
// translates.
#include <stdint.h>
#include <wchar.h>

#include "data/json.h"
#include "data/map.h"
#include "lang/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// One plural rule: the number of forms and the form index for a count.
typedef struct LanguagePluralizer {
  int32_t forms;
  int32_t (*rule)(int32_t n);
} LanguagePluralizer;

// One loaded language, owned by the map of langListLanguages.
typedef struct Language {
  wchar_t code[16];  // lower-cased
  wchar_t name[64];
  const LanguagePluralizer *rule;
  JSONValue *text;  // source text -> translation or list of plural forms
} Language;

// Drops every loaded language and the selection, loads each "*.lang" file of
// folder and registers langFinalize to run at process exit. 0 when the exit
// handler is registered.
LANG_API int langInitialize(const wchar_t *folder);
// Releases every language and the selection; harmless when nothing is loaded.
LANG_API void langFinalize(void);
// Platform language set-up, run at the end of langInitialize: returns 1.
LANG_API int langInitializeSystem(void);
// Whether a language code may be loaded: every code is, 1.
LANG_API int langIsSupported(const wchar_t *code);
// The map code -> Language, or NULL before loading.
LANG_API Map *langListLanguages(void);
// The selected language, or NULL while the source texts are in force.
LANG_API Language *langGetCurrent(void);
// Selects the language of code, compared lower-cased and shortened before
// its last "." or else its last "_" until one matches: "de_DE.UTF-8" tries
// de_de.utf-8, de_de, de. "default" selects none. 1 when selected; 0 when
// nothing matches (the selection stays), also for a code of 512 or more
// characters.
LANG_API int langSelect(const wchar_t *code);
// langSelect of the environment variable LANG; 0 when it is not set, is not
// UTF-8 or has 256 or more characters.
LANG_API int langSelectCurrent(void);
// The translation of key, or key itself.
LANG_API const wchar_t *langTranslate(const wchar_t *key);
// The plural form for count n: the selected language's form when it has a
// list under key, else key (form 0) or the first of the further source forms
// passed after it (form 1), by the rule "p2_1".
LANG_API const wchar_t *langTranslateN(int n, const wchar_t *key, ...);
// The same with the source forms in a JSON list of strings, the first being
// the key. The empty text when the chosen form is missing or not a string.
LANG_API const wchar_t *langTranslateNList(int n, const JSONValue *forms);

#ifdef __cplusplus
}
#endif
