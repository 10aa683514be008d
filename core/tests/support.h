// Helpers shared by the core's tests: log capture, temporary folders, files.
#ifndef CORE_TESTS_SUPPORT_H
#define CORE_TESTS_SUPPORT_H

#include "commonlibs_test/log_capture.h"
#include "commonlibs_test/temp_folder.h"
#include "logging/logging.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef TEST_PLUGIN_DIR
// The folder of the test driver plug-ins: TEST_PLUGIN_DIR is relative to the test program's folder.
inline std::string testPluginDir() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / TEST_PLUGIN_DIR).string();
}
#endif

// The log lines written while it exists, with finders by message text.
class LogCapture : public commonlibs_test::LogCapture {
 public:
  using commonlibs_test::LogCapture::LogCapture;

  // Index of the first message at or after from that equals text, whatever its level (-1: none).
  int find(const std::string &text, int from = 0) const {
    std::vector<std::string> all = messages();
    for (size_t i = static_cast<size_t>(from); i < all.size(); ++i)
      if (textOf(all[i]) == text) return static_cast<int>(i);
    return -1;
  }
  bool has(const std::string &text) const { return find(text) >= 0; }
  bool hasAt(LoggingLevel level, const std::string &text) const {
    static const char *const names[] = {"ERROR", "INFO", "DEBUG", "TRACE"};
    return commonlibs_test::LogCapture::has(std::string(names[level]) + " " + text);
  }
  int count(const std::string &text) const {
    int n = 0;
    for (const std::string &m : messages()) n += textOf(m) == text;
    return n;
  }
  // The texts appear in this order (other lines may come between).
  bool inOrder(const std::vector<std::string> &texts) const {
    int at = 0;
    for (const std::string &text : texts) {
      at = find(text, at);
      if (at < 0) return false;
      ++at;
    }
    return true;
  }
  static std::string textOf(const std::string &levelAndMessage) {
    size_t space = levelAndMessage.find(' ');
    return space == std::string::npos ? std::string() : levelAndMessage.substr(space + 1);
  }
};

class TempFolder : public commonlibs_test::TempFolder {
 public:
  TempFolder() : commonlibs_test::TempFolder("core-test") {}
};

// Changes the working folder for a scope.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string &path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

inline void writeFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

template <typename T>
bool allZero(const T &value) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(&value);
  for (size_t i = 0; i < sizeof value; ++i)
    if (bytes[i]) return false;
  return true;
}

#endif
