/*
 * Formats log lines and sends each to a sink, a log file or standard error, in that order of
 * preference. One shared state holds the outputs, the clock and the cached folder, and its mutex
 * guards them. A line is filtered by level, timed and formatted before the lock is taken for
 * output. The mutex is not recursive, so code that holds it must not call another function here
 * that locks it.
 */
#include "logging/logging.h"

#include "internal/text.h"

#include <locale.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

int loggingLogLevel = 1;

namespace {

// Both tables are indexed by LoggingLevel and must keep its order; loggingWrite checks the range
// before using them.
const int kThreshold[] = {1, 1, 2, 3};
const char *const kPrefix[] = {"ERROR", "INFO", "DEBUG", "TRACE"};

// The monotonic clock does not jump when the system time is set, so differences stay meaningful.
double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct State {
  std::mutex lock;
  // Time counts from the first call that reaches state(), which is when this object is built.
  double start = monotonicSeconds();
  FILE *file = nullptr;
  LoggingSink sink = nullptr;
  void *sinkContext = nullptr;
  LoggingClock clock = nullptr;
  void *clockContext = nullptr;
  std::wstring directory;
};

State &state() {
  static State *s = new State;  // lives until exit, also for late log lines
  return *s;
}

// Formats with a UTF-8 character type for this thread only, so that wide
// arguments convert whatever the process locale is. One locale object serves
// every thread (uselocale only installs it) and lives until exit.
std::string format(const char *fmt, va_list args) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  // If the locale could not be created, previous stays null and the text is formatted in the
  // thread's current locale.
  locale_t previous = utf8 ? uselocale(utf8) : nullptr;
  std::string out;
  va_list copy;
  // Formatting uses up an argument list, so the first attempt works on a copy and args stays fresh
  // for a second pass.
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) {
    out = "<unprintable log message>";
  } else if (size_t(n) < sizeof small) {
    out.assign(small, size_t(n));
  } else {
    // vsnprintf also writes a terminator, so the string is one longer for the call and is cut back
    // afterwards.
    out.resize(size_t(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(size_t(n));
  }
  if (previous) uselocale(previous);
  return out;
}

std::wstring defaultDirectory() {
  auto wide = [](const char *text) { return commonlibs::toWide(text).value_or(L""); };
  // A variable that is set but empty counts as unset, here and below.
  if (const char *dir = std::getenv("TAM_LOG_DIR"); dir && *dir) return wide(dir);
  if (const char *dir = std::getenv("XDG_STATE_HOME"); dir && *dir) return wide(dir) + L"/tamrik";
  if (const char *home = std::getenv("HOME"); home && *home) return wide(home) + L"/.local/state/tamrik";
  return L"/tmp/tamrik";
}

// Creates every missing folder of path.
bool makeFolders(const std::string &path) {
  // Starting at 1 skips the root slash: "/a/b" creates "/a", then "/a/b". Folders that already
  // exist are accepted.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st {};
  // EEXIST is also reported for a plain file of that name, so the final path is checked to be a
  // folder.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" {

double loggingGetSeconds(void) {
  State &s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  // The clock runs with the lock held, so it must not log or call the setters.
  return s.clock ? s.clock(s.clockContext) : monotonicSeconds() - s.start;
}

void loggingSetClock(LoggingClock clock, void *context) {
  State &s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.clock = clock;
  s.clockContext = context;
}

void loggingSetSink(LoggingSink sink, void *context) {
  State &s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.sink = sink;
  s.sinkContext = context;
}

const wchar_t *loggingGetDirectory(void) {
  State &s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  // The folder is worked out once and kept, so later changes to the environment have no effect and
  // the returned pointer stays valid.
  if (s.directory.empty()) s.directory = defaultDirectory();
  return s.directory.c_str();
}

int loggingInitialize(const wchar_t *folder, const wchar_t *fileName, const char *header) {
  // A slash in the name is refused, so the name cannot lead to another folder.
  if (!folder || !fileName || !*fileName || std::wcschr(fileName, L'/')) return 0;
  auto relative = commonlibs::toUtf8(folder);
  auto name = commonlibs::toUtf8(fileName);
  // loggingGetDirectory takes the lock itself, so this must come before the lock below.
  auto base = commonlibs::toUtf8(loggingGetDirectory());
  if (!relative || !name || !base) return 0;
  std::string dir = *relative;
  // An absolute folder is used as given, "" means the log folder itself, and "x" becomes a folder
  // x inside it.
  if (dir.empty() || dir[0] != '/') dir = *base + (dir.empty() ? "" : "/" + dir);
  if (!makeFolders(dir)) return 0;
  std::string path = dir + "/" + *name;
  // "a" appends to an existing file, and "e" closes the descriptor in programs started with exec.
  FILE *file = std::fopen(path.c_str(), "ae");
  if (!file) return 0;
  if (header) {
    char when[64] = "";
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    std::string text;
    // The header is copied by hand instead of serving as a format, so other percent signs in it
    // stay as they are.
    for (const char *p = header; *p; ++p) {
      if (p[0] == '%' && p[1] == 's') {
        text += when;
        ++p;
      } else {
        text += *p;
      }
    }
    std::fprintf(file, "%s\n", text.c_str());
    std::fflush(file);
  }
  State &s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  // The old file is closed only once the new one is open, so the failures above leave the output
  // unchanged. The lock keeps writers off the file during the swap.
  if (s.file) std::fclose(s.file);
  s.file = file;
  return 1;
}

void loggingWrite(LoggingLevel level, const char *function, int line, const char *fmt, ...) {
  if (level < LOGGING_LEVEL_ERROR || level > LOGGING_LEVEL_TRACE || !fmt) return;
  if (loggingLogLevel < kThreshold[level]) return;
  // Reads the time before taking the lock, because loggingGetSeconds locks it too.
  double seconds = loggingGetSeconds();
  char prefix[128];
  // snprintf cuts a prefix longer than 127 characters, as a very long function name could cause.
  std::snprintf(prefix, sizeof prefix, "%s:\t%6.2f:%p:%-25s:%4i: ", kPrefix[level], seconds,
                reinterpret_cast<void *>(pthread_self()), function ? function : "", line);
  va_list args;
  va_start(args, fmt);
  std::string text = prefix + format(fmt, args) + "\n";
  va_end(args);
  State &s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.sink) {
    // The sink runs under the lock, so it must not log. The text is freed after the call, so a
    // sink that keeps it needs a copy.
    s.sink(s.sinkContext, level, text.c_str());
    return;
  }
  FILE *out = s.file ? s.file : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // extern "C"
