// Loads arbitrary bytes as the one ".lang" file of a folder, then selects and
// translates with whatever was loaded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commonlibs_test/temp_folder.h"
#include "lang/lang.h"

namespace {

// Writes each input over the same file in a temporary folder made once per process, then runs a
// full load, select, translate and finalize cycle on it, so no language survives into the next
// input.
const std::string &folder() {
  static const commonlibs_test::TempFolder made("lang_fuzz");
  if (made.path().empty()) std::abort();
  return made.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string file = folder() + "/input.lang";
  FILE *out = std::fopen(file.c_str(), "wb");
  if (!out) std::abort();
  if (size) std::fwrite(data, 1, size, out);
  std::fclose(out);

  std::wstring wideFolder(folder().begin(), folder().end());
  langInitialize(wideFolder.c_str());
  Map *loaded = langListLanguages();
  // The upper-case spelling reaches a loaded language whose code is "default"; the lower-case one
  // would clear the selection.
  if (loaded && mapCount(loaded) && langSelect(L"de_DE.UTF-8") == 0) langSelect(L"DEFAULT");
  for (int n : {-1, 0, 1, 2, 5, 11, 21, 102}) {
    langTranslate(L"Open");
    langTranslateN(n, L"file", L"files");
    JSONValue *forms = jsonValueParseWcs(L"[\"file\",\"files\"]", nullptr, 0);
    langTranslateNList(n, forms);
    jsonValueFree(forms);
  }
  if (Language *current = langGetCurrent()) {
    // Uses texts from the input itself as keys, which the fixed keys above cannot do.
    langTranslate(current->code);
    langTranslateN(3, current->name, L"x");
  }
  langFinalize();
  return 0;
}
