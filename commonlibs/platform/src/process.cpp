/*
 * Finds the executable of a process through /proc and starts programs from an argument array,
 * converting between wide text and UTF-8 on the way.
 */
#include "platform/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <cerrno>
#include <string>

#include "internal/text.h"

extern "C" wchar_t *pidToPath(pid_t pid) {
  if (pid < 0) return nullptr;
  std::string link = pid == 0 ? "/proc/self/exe" : "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  ssize_t n = readlink(link.c_str(), target.data(), target.size());
  // A result that fills the buffer may be cut short, so 4096 bytes are refused and 4095 pass.
  if (n <= 0 || size_t(n) >= target.size()) return nullptr;
  target.resize(size_t(n));
  auto wide = commonlibs::toWide(target);
  return wide ? commonlibs::duplicate(*wide) : nullptr;
}

extern "C" int psystem(const wchar_t *const *arguments) {
  if (!arguments || !arguments[0]) return 0;
  try {
    std::vector<std::string> texts;
    for (const wchar_t *const *argument = arguments; *argument; ++argument) {
      auto text = commonlibs::toUtf8(*argument);
      if (!text) return 0;
      texts.push_back(*text);
    }
    std::vector<char *> argv;
    // Pointers into texts are taken only now, because a later push_back could move the strings.
    for (std::string &text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    extern char **environ;
    pid_t child = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
    std::thread([child] {
      int status = 0;
      // Reaps the ended child so it does not stay a zombie; an interrupting signal restarts the
      // wait.
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return 1;
  } catch (...) {
    return 0;
  }
}
