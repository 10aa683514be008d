#include "platform/process.h"

#include <unistd.h>

#include <string>

#include "text.h"

extern "C" wchar_t *pidToPath(pid_t pid) {
  if (pid < 0) return nullptr;
  std::string link = pid == 0 ? "/proc/self/exe" : "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  ssize_t n = readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || size_t(n) >= target.size()) return nullptr;
  target.resize(size_t(n));
  auto wide = platform::toWide(target);
  return wide ? platform::duplicate(*wide) : nullptr;
}
