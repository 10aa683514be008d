/*
 * Formats messages and keeps them in memory under one mutex, so that callers can read back a copy
 * or clear them.
 */
#include "macos/syslog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace macos {
namespace {
std::mutex gLock;
std::vector<std::string>& lines() {
  static std::vector<std::string> l;
  return l;
}
}  // namespace

void systemLog(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Longer texts are cut to 1023 characters plus the terminating null.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(gLock);
  lines().emplace_back(text);
}

std::vector<std::string> systemLogLines() {
  std::lock_guard<std::mutex> hold(gLock);
  return lines();
}

void clearSystemLog() {
  std::lock_guard<std::mutex> hold(gLock);
  lines().clear();
}

}  // namespace macos
