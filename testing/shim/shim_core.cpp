#include "shim_core.h"

#include "testing/emu/Emulator.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

std::mutex g_lock;         // the descriptor table
std::mutex g_exchange;     // one exchange at a time per process
std::map<int, int> g_fds;  // descriptor → node

const char* statePath() {
  const char* p = std::getenv("MVK_EMU_STATE");
  return p && *p ? p : nullptr;
}

// Holds an exclusive lock on "<state>.lock" so that processes take turns with the state file.
class FileLock {
 public:
  explicit FileLock(const std::string& state) {
    std::string lockPath = state + ".lock";
    m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
  }
  ~FileLock() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int m_fd;
};

// The state file's text as this process last read or wrote it, and the state read from it: an
// exchange that finds the file unchanged takes the state from here instead of parsing it again.
struct Seen {
  std::string text;
  mvkemu::State state;
};
std::mutex g_seenLock;
std::optional<Seen> g_seen;

void remember(std::string text, mvkemu::State state) {
  std::lock_guard<std::mutex> hold(g_seenLock);
  g_seen = Seen{std::move(text), std::move(state)};
}

// Whether state is the one read from text.
bool unchanged(const std::string& text, const mvkemu::State& state) {
  std::lock_guard<std::mutex> hold(g_seenLock);
  return g_seen && g_seen->text == text && g_seen->state == state;
}

// Loads the state file into emu; text receives the file's text. The caller holds the file lock.
bool loadState(const char* path, mvkemu::Emulator& emu, std::string& text) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  text.resize(size_t(in.tellg()));
  if (!in.seekg(0).read(text.data(), std::streamsize(text.size()))) return false;
  {
    std::lock_guard<std::mutex> hold(g_seenLock);
    if (g_seen && g_seen->text == text) {
      emu.state() = g_seen->state;
      return true;
    }
  }
  if (!emu.parse(text)) return false;
  remember(text, emu.state());
  return true;
}

}  // namespace

extern "C" int mvk_shim_is_sg(const char* path) { return mvkemu::parseSgPath(path) >= 0; }

extern "C" int mvk_shim_open(const char* path, int (*reserve)(void)) {
  const char* state = statePath();
  int node = mvkemu::parseSgPath(path);
  bool exists = false;
  if (state) {
    try {
      FileLock hold(state);
      mvkemu::Emulator emu;
      std::string text;
      exists = loadState(state, emu, text) && emu.nodeExists(node);
    } catch (...) {
      exists = false;
    }
  }
  if (!exists) {
    errno = ENOENT;
    return -1;
  }
  int fd = reserve();
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  g_fds[fd] = node;
  return fd;
}

extern "C" int mvk_shim_ioctl(int fd, unsigned long request, void* arg, int* result) {
  int node;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_fds.find(fd);
    if (it == g_fds.end()) return 0;
    node = it->second;
  }
  *result = -1;
  const char* state = statePath();
  if (request != SG_IO || !state) {
    errno = ENOTTY;
    return 1;
  }
  try {
    std::lock_guard<std::mutex> serial(g_exchange);
    FileLock hold(state);
    mvkemu::Emulator emu;
    std::string before;
    if (!loadState(state, emu, before)) {
      errno = EIO;
      return 1;
    }
    *result = emu.execute(node, static_cast<sg_io_hdr_t*>(arg));
    // A command that changed nothing leaves the file as it is.
    if (!unchanged(before, emu.state())) {
      std::string after = emu.text();
      if (mvkemu::Emulator::saveText(state, after))
        remember(std::move(after), std::move(emu.state()));
      else
        *result = -1;
    }
    if (*result < 0) errno = EIO;
  } catch (...) {
    errno = EIO;
    *result = -1;
  }
  return 1;
}

extern "C" void mvk_shim_forget(int fd) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_fds.erase(fd);
}
