/*
 * Turns a relative path into one based on the running executable's folder, keeping each result in
 * a mutex-guarded map so later requests for the same text reuse the stored string.
 */
#include "commonlibs_test/build_paths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

const char *tam_beside_self(const char *relative) {
  static std::mutex lock;
  static std::map<std::string, std::string> paths;
  std::lock_guard<std::mutex> held(lock);
  auto found = paths.find(relative);
  if (found == paths.end()) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
      std::fprintf(stderr, "The running program's file cannot be read from /proc/self/exe: %s\n",
                   error.message().c_str());
      std::abort();
    }
    // With the program at /b/bin/t, "../data/x" becomes "/b/data/x"; normalizing is textual and
    // does not check that the file exists.
    found = paths.emplace(relative, (self.parent_path() / relative).lexically_normal().string()).first;
  }
  // Inserting into a std::map moves no existing entry and nothing here erases one, so the pointer
  // stays usable after the lock is released.
  return found->second.c_str();
}
