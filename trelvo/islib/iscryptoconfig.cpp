#include "iscryptoconfig.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "misclib/tracer.h"

namespace {

const char kContentHashKey[] = "KSVHRQMZLD";
const char kRandomSeedPhrase[] = "Trelvo-Random-Seed-v01";
static_assert(sizeof kContentHashKey - 1 == IS_CONTENT_HASH_KEY_LENGTH);
static_assert(sizeof kRandomSeedPhrase - 1 == IS_RANDOM_SEED_PHRASE_LENGTH);

// The setting's value when it has the required form, else the built-in value.
std::string Setting(const char *name, const char *builtIn, size_t length, bool capitalsOnly) {
  const char *v = std::getenv(name);
  if (v == nullptr) return builtIn;
  bool ok = std::strlen(v) == length;
  for (size_t i = 0; ok && i < length; ++i)
    ok = capitalsOnly ? (v[i] >= 'A' && v[i] <= 'Z') : (v[i] > 0x20 && v[i] < 0x7F);
  if (!ok) {
    IS_ASSERT();
    return builtIn;
  }
  return v;
}

}  // namespace

const unsigned char *IS_GetContentHashKey() {
  static const std::string key = Setting("TRELVO_CONTENT_HASH_KEY", kContentHashKey, IS_CONTENT_HASH_KEY_LENGTH, true);
  return reinterpret_cast<const unsigned char *>(key.data());
}

const char *IS_GetRandomSeedPhrase() {
  static const std::string phrase =
      Setting("TRELVO_RANDOM_SEED_PHRASE", kRandomSeedPhrase, IS_RANDOM_SEED_PHRASE_LENGTH, false);
  return phrase.c_str();
}
