#pragma once
// Captures the lines of the Logging library for the life of the object.
#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.h"

namespace commonlibs_test {

class LogCapture {
 public:
  explicit LogCapture(int level = 3) : savedLevel_(loggingLogLevel) {
    loggingLogLevel = level;
    loggingSetSink(&LogCapture::receive, this);
  }
  ~LogCapture() {
    loggingSetSink(nullptr, nullptr);
    loggingLogLevel = savedLevel_;
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Whole lines, prefix and newline included.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  // The messages alone, each with its level's name: "DEBUG Assertion 'x' failed".
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string &line : lines()) out.push_back(message(line));
    return out;
  }
  bool has(const std::string &levelAndMessage) const {
    for (const std::string &m : messages())
      if (m == levelAndMessage) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.clear();
  }

  // "LEVEL:\t<seconds>:<thread>:<function>:<line>: message\n" -> "LEVEL message"
  static std::string message(const std::string &line) {
    size_t pos = 0;
    for (int i = 0; i < 5 && pos != std::string::npos; ++i) pos = line.find(':', pos + (i ? 1 : 0));
    std::string level = line.substr(0, line.find(':'));
    if (pos == std::string::npos) return level;
    std::string text = line.substr(pos + 2);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return level + " " + text;
  }

 private:
  static void receive(void *context, LoggingLevel, const char *line) {
    auto *self = static_cast<LogCapture *>(context);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->lines_.push_back(line);
  }

  int savedLevel_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace commonlibs_test
