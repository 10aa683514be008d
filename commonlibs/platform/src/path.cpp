/*
 * Path and file helpers that take wide-character paths and convert them to UTF-8 for the POSIX
 * calls; listed names are converted back. Failures show as null, 0 or -1 depending on the return
 * type. Paths and file contents are returned as heap blocks that the caller must free.
 */
#include "platform/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/text.h"

using commonlibs::duplicate;
using commonlibs::toUtf8;
using commonlibs::toWide;

extern "C" {

// Adds separators only where they are missing: "/a", "b" and "txt" give "/a/b.txt", and so do
// "/a/", "b" and ".txt". A null or empty folder leaves the name relative.
wchar_t *pathCreate(const wchar_t *folder, const wchar_t *name, const wchar_t *extension) {
  if (!name) return nullptr;
  try {
    std::wstring path = folder ? folder : L"";
    if (!path.empty() && path.back() != L'/') path += L'/';
    path += name;
    if (extension && *extension) {
      if (*extension != L'.') path += L'.';
      path += extension;
    }
    return duplicate(path);
  } catch (...) {
    return nullptr;
  }
}

// Works on the text alone and the target need not exist. Symlinks are not resolved, so
// "/a/link/.." gives "/a" wherever link points.
wchar_t *pathMakeAbsolute(const wchar_t *path) {
  if (!path) return nullptr;
  try {
    std::wstring full = path;
    if (full.empty() || full[0] != L'/') {
      char *cwd = getcwd(nullptr, 0);
      if (!cwd) return nullptr;
      auto wide = toWide(cwd);
      std::free(cwd);
      if (!wide) return nullptr;
      full = *wide + L"/" + full;
    }
    std::vector<std::wstring> parts;
    size_t start = 0;
    // For "/a/./b/../c" the empty part and "." are skipped, b is added and removed again, and
    // "/a/c" remains.
    while (start <= full.size()) {
      size_t end = full.find(L'/', start);
      if (end == std::wstring::npos) end = full.size();
      std::wstring part = full.substr(start, end - start);
      if (part == L"..") {
        // At the root there is nothing to remove, so "/.." stays "/".
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != L".") {
        parts.push_back(part);
      }
      start = end + 1;
    }
    std::wstring result;
    for (const std::wstring &part : parts) result += L"/" + part;
    return duplicate(result.empty() ? L"/" : result);
  } catch (...) {
    return nullptr;
  }
}

void pathFree(void *path) { std::free(path); }

void *listFilesFileNameGenerator(const wchar_t *, const wchar_t *name, void *) {
  return name ? duplicate(name) : nullptr;
}

// Null means either an error or that nothing matched. The generator runs after the folder is
// closed, in byte order of the names, and its results become the list's data.
ListNode *pathListFilesEx(const wchar_t *folder, const wchar_t *pattern, int flags, PathListGenerator generator,
                          void *context) {
  auto dir = toUtf8(folder);
  auto glob = toUtf8(pattern ? pattern : L"*");
  if (!dir || !glob) return nullptr;
  if (!generator) generator = listFilesFileNameGenerator;
  std::vector<std::string> names;
  try {
    DIR *handle = opendir(dir->empty() ? "." : dir->c_str());
    if (!handle) return nullptr;
    while (dirent *entry = readdir(handle)) {
      std::string name = entry->d_name;
      // FNM_PERIOD keeps hidden names out unless the pattern itself starts with a dot, so "*" does
      // not list them.
      if (name == "." || name == ".." || fnmatch(glob->c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
      struct stat info {};
      // Symlinks are followed, so a link to a folder counts as a folder. An entry that cannot be
      // examined, such as a dangling link, counts as a file.
      bool folderEntry = fstatat(dirfd(handle), name.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode);
      if (flags & (folderEntry ? PATH_LIST_FOLDERS : PATH_LIST_FILES)) names.push_back(name);
    }
    closedir(handle);
    std::sort(names.begin(), names.end());
  } catch (...) {
    return nullptr;
  }
  ListNode *list = nullptr;
  // Points at the link to fill next, which appends in order without walking the list.
  ListNode **tail = &list;
  for (const std::string &name : names) {
    auto wide = toWide(name);
    if (!wide) continue;
    void *element = generator(folder, wide->c_str(), context);
    // A generator can leave out an entry by returning null.
    if (!element) continue;
    auto *node = static_cast<ListNode *>(std::malloc(sizeof(ListNode)));
    if (!node) break;  // the element is the generator's; nothing to free it with
    node->next = nullptr;
    node->data = element;
    *tail = node;
    tail = &node->next;
  }
  return list;
}

FILE *pfopen(const wchar_t *path, const char *mode) {
  auto file = toUtf8(path);
  if (!file || !mode) return nullptr;
  // The added "e" asks for close-on-exec, so programs started later do not inherit the file.
  std::string closing = std::string(mode) + "e";
  return std::fopen(file->c_str(), closing.c_str());
}

int pstat(const wchar_t *path, struct stat *info) {
  auto file = toUtf8(path);
  if (!file || !info) {
    errno = EINVAL;
    return -1;
  }
  return stat(file->c_str(), info);
}

int pathIsFile(const wchar_t *path) {
  struct stat info;
  return pstat(path, &info) == 0 && S_ISREG(info.st_mode);
}

int pchdir(const wchar_t *path) {
  auto folder = toUtf8(path);
  if (!folder) {
    errno = EINVAL;
    return -1;
  }
  return chdir(folder->c_str());
}

// Reads from the current position to the end. *length is written only on success.
void *fileRead(FILE *file, unsigned long long limit, size_t *length) {
  struct stat info;
  // Pipes and devices are refused, since they might have no end to read up to.
  if (!file || !length || fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    // A total equal to the limit passes: with a limit of 10, ten bytes are returned and eleven
    // give null.
    if (bytes.size() + n > limit) return nullptr;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  if (std::ferror(file)) return nullptr;
  // malloc(0) may return null, which would look like a failure; an empty file gets one byte and
  // length 0.
  void *out = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (!out) return nullptr;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  *length = bytes.size();
  return out;
}

}  // extern "C"
