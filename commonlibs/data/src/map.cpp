/*
 * Implements a string-keyed map that remembers insertion order. Entries live in a deque, and a
 * hash index maps each key to its position there; both must change together. Values are plain
 * pointers, freed only through mapRelease's callback.
 */
#include <cstdarg>
#include <new>

#include "map_internal.h"

namespace {
constexpr size_t kMaxBucketHint = 1 << 16;

int set(Map *map, const wchar_t *key, void *value, void **previous) noexcept {
  try {
    auto found = map->index.find(std::wstring_view(key));
    if (found != map->index.end()) {
      MapEntry &entry = map->entries[found->second];
      if (previous) *previous = entry.value;
      entry.value = value;
      return 1;
    }
    // The index holds views, so they must refer to the key stored in the entry, not to the
    // caller's text. If indexing fails, the entry is removed again.
    map->entries.push_back(MapEntry{key, value});
    try {
      map->index.emplace(std::wstring_view(map->entries.back().key), map->entries.size() - 1);
    } catch (...) {
      map->entries.pop_back();
      throw;
    }
    if (previous) *previous = nullptr;
    return 1;
  } catch (...) {
    return 0;
  }
}
}  // namespace

extern "C" {

// Reads key and value pairs up to a null key. On failure the values remain the caller's.
Map *mapConstruct(size_t bucketCount, ...) {
  Map *map = new (std::nothrow) Map;
  if (!map) return nullptr;
  try {
    // Reserving is only a hint, so its failure is ignored.
    map->index.reserve(bucketCount < kMaxBucketHint ? bucketCount : kMaxBucketHint);
  } catch (...) {
  }
  va_list args;
  va_start(args, bucketCount);
  for (;;) {
    const wchar_t *key = va_arg(args, const wchar_t *);
    if (!key) break;
    void *value = va_arg(args, void *);
    if (!set(map, key, value, nullptr)) {
      delete map;
      map = nullptr;
      break;
    }
  }
  va_end(args);
  return map;
}

int mapSet(Map *map, const wchar_t *key, void *value, void **previous) {
  if (previous) *previous = nullptr;
  if (!map || !key) return 0;
  return set(map, key, value, previous);
}

void *mapGet(const Map *map, const wchar_t *key) {
  if (!map || !key) return nullptr;
  auto found = map->index.find(std::wstring_view(key));
  return found == map->index.end() ? nullptr : map->entries[found->second].value;
}

size_t mapCount(const Map *map) { return map ? map->entries.size() : 0; }

void mapRelease(Map *map, MapFreeFunction freeFunction) {
  if (!map) return;
  if (freeFunction)
    for (MapEntry &entry : map->entries) freeFunction(entry.value);
  delete map;
}

}  // extern "C"
