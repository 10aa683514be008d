#include "common/accessmon.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace {

const uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                       IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// How long accessmonFree waits for a callback in progress to return.
const int kJoinMilliseconds = 10000;

struct Injected {
  int kind;
  std::string name;
  uint64_t number;
};

}  // namespace

struct AccessMonitorInstance {
  std::string root;
  AccessMonitorVT vt{};
  void *context = nullptr;
  bool manual = false;
  int inotifyFd = -1;
  int wakeFd = -1;
  std::atomic<bool> stop{false};
  Thread *thread = nullptr;
  // Watch descriptor -> folder relative to root ("" for root itself).
  std::unordered_map<int, std::string> folders;

  std::mutex lock;
  std::condition_variable delivered;
  std::deque<Injected> injected;
  uint64_t nextNumber = 1;
  uint64_t deliveredNumber = 0;

  ~AccessMonitorInstance() {
    if (inotifyFd >= 0) close(inotifyFd);
    if (wakeFd >= 0) close(wakeFd);
  }

  void Deliver(int kind, const std::string &name) {
    AccessMonitorCallback cb = kind == ACCESSMON_CREATE   ? vt.onCreate
                               : kind == ACCESSMON_DELETE ? vt.onDelete
                                                          : vt.onModify;
    if (cb) cb(this, name.c_str());
  }

  static std::string Join(const std::string &folder, const char *name) {
    return folder.empty() ? std::string(name) : folder + "/" + name;
  }

  // Watches relative folder start and every folder below it. Walks with a
  // list instead of recursion, so depth costs no stack; links are never
  // entered, and a folder reached twice in one walk (through a bind mount) is
  // walked once. A folder moved within the tree keeps its watches under its
  // new names.
  void WatchTree(const std::string &start) {
    std::vector<std::string> pending{start};
    std::unordered_set<int> seen;
    while (!pending.empty()) {
      const std::string rel = std::move(pending.back());
      pending.pop_back();
      const std::string full = rel.empty() ? root : root + "/" + rel;
      const int wd = inotify_add_watch(inotifyFd, full.c_str(), kMask);
      if (wd < 0) continue;  // vanished, unreadable, too long or out of watches
      if (!seen.insert(wd).second) continue;
      folders[wd] = rel;
      DIR *d = opendir(full.c_str());
      if (!d) continue;
      while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        bool dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st;
          dir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (dir) pending.push_back(Join(rel, e->d_name));
      }
      closedir(d);
    }
  }

  // Drops the watches of a folder that left the tree and of everything below it;
  // a move within the tree watches it again under its new name.
  void Unwatch(const std::string &rel) {
    for (auto it = folders.begin(); it != folders.end();) {
      const std::string &p = it->second;
      if (p == rel || (p.size() > rel.size() && p.compare(0, rel.size(), rel) == 0 && p[rel.size()] == '/')) {
        inotify_rm_watch(inotifyFd, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void ReadEvents() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = read(inotifyFd, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
        const inotify_event *ev = reinterpret_cast<const inotify_event *>(buffer + at);
        at += ssize_t(sizeof(inotify_event)) + ev->len;
        if (at > n) break;
        if (ev->mask & IN_Q_OVERFLOW) {
          Deliver(ACCESSMON_MODIFY, "");
          continue;
        }
        const auto it = folders.find(ev->wd);
        if (it == folders.end()) continue;
        if (ev->mask & IN_IGNORED) {
          folders.erase(it);
          continue;
        }
        if (ev->len == 0) continue;  // the folder itself; its parent reports it
        const std::string name = Join(it->second, ev->name);
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          if (ev->mask & IN_ISDIR) WatchTree(name);
          Deliver(ACCESSMON_CREATE, name);
        } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          if ((ev->mask & (IN_MOVED_FROM | IN_ISDIR)) == (IN_MOVED_FROM | IN_ISDIR)) Unwatch(name);
          Deliver(ACCESSMON_DELETE, name);
        } else if (ev->mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
          Deliver(ACCESSMON_MODIFY, name);
        }
      }
    }
  }

  void DeliverInjected() {
    std::unique_lock<std::mutex> hold(lock);
    while (!injected.empty()) {
      Injected one = std::move(injected.front());
      injected.pop_front();
      hold.unlock();
      Deliver(one.kind, one.name);
      hold.lock();
      deliveredNumber = one.number;
      delivered.notify_all();
    }
  }

  static int Run(void *argument) {
    AccessMonitorInstance *self = static_cast<AccessMonitorInstance *>(argument);
    pollfd fds[2] = {{self->wakeFd, POLLIN, 0}, {self->inotifyFd, POLLIN, 0}};
    const nfds_t count = self->inotifyFd >= 0 ? 2 : 1;
    while (!self->stop.load()) {
      if (poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (self->stop.load()) break;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        if (read(self->wakeFd, &v, sizeof v) < 0) { /* nothing waiting */
        }
        self->DeliverInjected();
      }
      if (count == 2 && (fds[1].revents & POLLIN)) self->ReadEvents();
    }
    // Wake injectors that wait for events that will never be delivered.
    std::lock_guard<std::mutex> hold(self->lock);
    self->deliveredNumber = ~uint64_t(0);
    self->delivered.notify_all();
    return 0;
  }
};

namespace {

AccessMonitorInstance *Create(const char *path, const AccessMonitorVT *vt, void *context, bool manual) {
  if (!path || !vt) return nullptr;
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  auto m = std::make_unique<AccessMonitorInstance>();
  m->root = path;
  while (m->root.size() > 1 && m->root.back() == '/') m->root.pop_back();
  m->vt = *vt;
  m->context = context;
  m->manual = manual;
  m->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m->wakeFd < 0) return nullptr;
  if (!manual) {
    m->inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (m->inotifyFd < 0) return nullptr;
    m->WatchTree("");
    if (m->folders.empty()) return nullptr;
  }
  m->thread = threadCreate(&AccessMonitorInstance::Run, m.get());
  if (!m->thread) return nullptr;
  return m.release();
}

}  // namespace

extern "C" {

AccessMonitorInstance *accessmonCreate(const char *path, const AccessMonitorVT *vt, void *context) {
  return Create(path, vt, context, false);
}

AccessMonitorInstance *accessmonCreateManual(const char *path, const AccessMonitorVT *vt, void *context) {
  return Create(path, vt, context, true);
}

void *accessmonGetContext(AccessMonitorInstance *instance) { return instance ? instance->context : nullptr; }

int accessmonInject(AccessMonitorInstance *instance, int kind, const char *name) {
  if (!instance || !instance->manual || kind < ACCESSMON_CREATE || kind > ACCESSMON_MODIFY) return 0;
  std::unique_lock<std::mutex> hold(instance->lock);
  const uint64_t number = instance->nextNumber++;
  instance->injected.push_back({kind, name ? name : "", number});
  const uint64_t one = 1;
  if (write(instance->wakeFd, &one, sizeof one) != sizeof one) return 0;
  instance->delivered.wait(hold, [&] { return instance->deliveredNumber >= number; });
  return 1;
}

void accessmonFree(AccessMonitorInstance *instance) {
  if (!instance) return;
  instance->stop.store(true);
  const uint64_t one = 1;
  if (write(instance->wakeFd, &one, sizeof one) != sizeof one) { /* the thread sees the flag at its next wake */
  }
  if (!threadJoin(instance->thread, kJoinMilliseconds)) {
    // A callback that does not return keeps the monitor: freeing it under the
    // running thread would be worse than the leak.
    return;
  }
  delete instance;
}

}  // extern "C"
