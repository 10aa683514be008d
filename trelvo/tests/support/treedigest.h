// A folder tree (or a model of one) as tests compare two computers' folders: every entry by relative name
// and kind, with the sha256 of a file's bytes.
#pragma once

#include <glob.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "folderlisting.h"

namespace treedigest {

// One line an entry: "NAME folder" for a folder (a name ending in '/'), "NAME SHA256" for a file.
inline std::string BySha256(const std::map<std::string, std::string>& tree) {
  std::string out;
  for (const auto& [name, bytes] : tree) {
    if (!name.empty() && name.back() == '/') {
      out += name + " folder\n";
      continue;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    out += name + " ";
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
      snprintf(hex, sizeof hex, "%02x", digest[i]);
      out += hex;
    }
    out += "\n";
  }
  return out;
}
inline std::string TreeBySha256(const std::string& folder) { return BySha256(folderlisting::Tree(folder)); }

// The length of the largest file whose path matches the glob pattern; -1 while none does.
inline off_t LargestMatch(const std::string& pattern) {
  off_t length = -1;
  glob_t found{};
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0)
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      struct stat st;
      if (stat(found.gl_pathv[i], &st) == 0) length = std::max(length, off_t(st.st_size));
    }
  globfree(&found);
  return length;
}

}  // namespace treedigest
