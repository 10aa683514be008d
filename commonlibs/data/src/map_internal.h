#pragma once
// The Map's representation, shared with the JSON values inside the library.
#include <deque>
#include <string>
#include <unordered_map>

#include "data/map.h"

struct MapEntry {
  std::wstring key;
  void *value;
};

struct Map {
  // Entries never move once added, so key pointers handed out stay valid.
  std::deque<MapEntry> entries;
  std::unordered_map<std::wstring_view, size_t> index;
};
