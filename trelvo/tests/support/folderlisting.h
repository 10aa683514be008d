// The files of a synchronised folder as tests compare them: names with bytes, a
// readable listing, distinct contents, and the name of a collision copy.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>

namespace folderlisting {

// A file's bytes, read in one piece of the size it has and then to its end; no bytes where it cannot be
// opened.
inline std::string ReadBytes(const std::string& name) {
  std::string bytes;
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st;
  size_t have = 0;
  bytes.resize(fstat(fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) + 1 : 4096);
  for (;;) {
    if (have == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = read(fd, bytes.data() + have, bytes.size() - have);
    if (n <= 0) break;
    have += size_t(n);
  }
  close(fd);
  bytes.resize(have);
  return bytes;
}

// The regular files of a folder, by name, with their bytes.
inline std::map<std::string, std::string> Files(const std::string& folder) {
  std::map<std::string, std::string> files;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string path = folder + "/" + e->d_name;
      struct stat st;
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[e->d_name] = ReadBytes(path);
    }
    closedir(d);
  }
  return files;
}

// Calls visit(relative name, path, stat) for every directory and regular file below a folder, by
// '/'-separated relative name: a directory's name with a trailing '/', before what it holds.
template <class Visit>
void WalkTree(const std::string& folder, const std::string& prefix, Visit& visit) {
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        visit(prefix + name + "/", path, st);
        WalkTree(path, prefix + name + "/", visit);
      } else if (S_ISREG(st.st_mode)) {
        visit(prefix + name, path, st);
      }
    }
    closedir(d);
  }
}

// Every entry below a folder: a directory as its name with a trailing '/' and no bytes, a regular file
// with its bytes.
inline std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> out;
  auto bytes = [&](const std::string& name, const std::string& path, const struct stat& st) {
    out[name] = S_ISDIR(st.st_mode) ? std::string() : ReadBytes(path);
  };
  WalkTree(folder, "", bytes);
  return out;
}

// The entries Tree gives, with no bytes read: a directory's size as -1, a regular file's its length.
inline std::map<std::string, long long> Sizes(const std::string& folder) {
  std::map<std::string, long long> out;
  auto size = [&](const std::string& name, const std::string&, const struct stat& st) {
    out[name] = S_ISDIR(st.st_mode) ? -1 : static_cast<long long>(st.st_size);
  };
  WalkTree(folder, "", size);
  return out;
}

// A folder's files as "name size digest" lines, for comparisons that print readably.
inline std::string Listing(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) {
    uint64_t h = 1469598103934665603ull;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0, n = bytes.size(); i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    char digest[17];
    snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(h));
    out += name + " " + std::to_string(bytes.size()) + " " + digest + "\n";
  }
  return out;
}
inline std::string Listing(const std::string& folder) { return Listing(Files(folder)); }
inline std::string TreeListing(const std::string& folder) { return Listing(Tree(folder)); }

// Distinct bytes of the given length for a file's content: the seed and a newline, then byte i after them
// i * 31 + the seed's length * 7 + its first byte, modulo 256 (so the bytes repeat every 256).
inline std::string Content(const std::string& seed, size_t length) {
  std::string bytes = seed + "\n";
  const size_t start = bytes.size();
  bytes.resize(length);
  if (start >= length) return bytes;
  char period[256];
  for (size_t i = 0; i < sizeof period; ++i) period[i] = char(i * 31 + seed.size() * 7 + uint8_t(seed[0]));
  for (size_t at = start; at < length; at += sizeof period)
    std::memcpy(&bytes[at], period, std::min(sizeof period, length - at));
  return bytes;
}

// The collision copy's name: the stem, the local time of the rename in the file-name form, the extension.
inline bool IsCollisionCopyOf(const std::string& name, const std::string& stem, const std::string& ext) {
  static const std::regex when(
      R"(_\[collision \d\d-(Jan|Feb|Mar|Apr|May|June|July|Aug|Sept|Oct|Nov|Dec)-\d{4}_\d\d\.\d\d\.\d\d\])");
  return name.size() > stem.size() + ext.size() && name.compare(0, stem.size(), stem) == 0 &&
         name.compare(name.size() - ext.size(), ext.size(), ext) == 0 &&
         std::regex_match(name.substr(stem.size(), name.size() - stem.size() - ext.size()), when);
}

}  // namespace folderlisting
