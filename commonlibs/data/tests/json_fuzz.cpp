// Parses arbitrary bytes as JSON and as UTF-8, writes back what parses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "data/json.h"
#include "data/utf8.h"

// Input that does not parse skips the JSON round trip, in which the written text is parsed again
// and merged into a clone; the UTF-8 step runs either way.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!file) return 0;
  JSONValue *value = jsonValueParseFile(file, nullptr);
  std::fclose(file);
  if (value) {
    size_t length = jsonValueSerialize(value, nullptr);
    std::wstring text(length + 1, L'\0');
    jsonValueSerializeWcs(value, text.data(), text.size());
    JSONValue *again = jsonValueParseWcs(text.c_str(), nullptr, 0);
    JSONValue *copy = jsonValueClone(value);
    jsonObjectMerge(copy, again);
    jsonValueFree(again);
    jsonValueFree(copy);
    jsonValueFree(value);
  }
  // The copy supplies the terminator that the raw input lacks and utf8ToWchar relies on.
  std::string narrow(reinterpret_cast<const char *>(data), size);
  wchar_t wide[64];
  utf8ToWchar(wide, 64, narrow.c_str());
  return 0;
}
