// Keys, names and tag lists for the directory record tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isblob.h"
#include "isguid.h"
#include "lbtext.h"

namespace dirtest {

// A GUID with the given first and last bytes, zero between.
inline CISGuidBase Guid(uint8_t first, uint8_t last = 1) {
  CISGuidBase g;
  g.GetBytes()[0] = first;
  g.GetBytes()[15] = last;
  return g;
}

// The GUID the records derive from a name.
inline CISGuidBase Hashed(const char *text) {
  CISGuidBase g;
  g.CreateGuidFromHashedString(text);
  return g;
}

inline CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }

// The tags of a blob in order, from its start.
inline std::vector<int> Tags(CISBlob blob) {
  blob.Restart();
  std::vector<int> tags;
  while (!blob.IsEndOfBlob()) tags.push_back(int(blob.GetNextTag()));
  return tags;
}

}  // namespace dirtest
