#include "shim_core.h"

#include "testing/emu/Emulator.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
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
      exists = emu.load(state) && emu.nodeExists(node);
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
    if (!emu.load(state)) {
      errno = EIO;
      return 1;
    }
    *result = emu.execute(node, static_cast<sg_io_hdr_t*>(arg));
    if (!emu.save(state)) *result = -1;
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
