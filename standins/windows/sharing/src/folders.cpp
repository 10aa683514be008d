// Directory change reads over inotify: a folder handle watches its folder and every folder
// below it; a worker thread turns the kernel's events into change records and finishes the
// pending overlapped read.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <map>
#include <mutex>
#include <thread>

#include "objects.h"

namespace winsh {
namespace {
// Emulates overlapped directory reads on inotify. Opening a folder puts watches on its tree and
// starts one worker thread; the worker turns events into queued records, while a read parks the
// caller's OVERLAPPED and buffer in the folder object and wakes the worker to fill them. The
// worker and the API calls share that object under its lock; the first watches are set up before
// the thread starts. Closing has to stop and join the worker before the descriptors and the object
// go away.
constexpr uintptr_t kStatusPending = 0x103;
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct Record {
  DWORD action;
  std::string name;  // relative, '\' between parts
};

struct FolderObject : detail::Object {
  FolderObject() : Object(Folder) {}
  int inotify = -1;
  int wake = -1;
  int rootWatch = -1;
  std::thread worker;
  std::mutex lock;
  std::map<int, std::string> watches;  // watch -> relative folder ("" for the root)
  std::deque<Record> records;
  bool stop = false;
  bool lost = false;
  // Makes the next ReadDirectoryChangesW fail once with ERROR_NOTIFY_ENUM_DIR, which clears it; a
  // read already parked ends with zero bytes if no records are queued.
  bool overflow = false;
  DWORD injectedFailure = 0;
  bool injectedRecords = false;
  std::vector<uint8_t> injected;
  DWORD delivered = 0;
  // The pending read.
  OVERLAPPED* pending = nullptr;
  // The caller's memory, which must stay valid until the read finishes, because the worker writes
  // into it later.
  uint8_t* buffer = nullptr;
  DWORD length = 0;
};

// Watches a folder, then recurses into its subfolders. The watch comes before the listing, so a
// subfolder made in between is listed, reported as an event, or both; a second inotify_add_watch
// on the same folder returns the same number and just rewrites its map entry.
void AddWatches(FolderObject& f, const std::string& root, const std::string& relative) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  const int w = inotify_add_watch(f.inotify, path.c_str(), kMask);
  if (w < 0) return;
  f.watches[w] = relative;
  DIR* d = opendir(path.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    const std::string child = relative.empty() ? e->d_name : relative + "/" + e->d_name;
    struct stat st {};
    // lstat does not follow links, so a link to a parent folder cannot make the recursion endless.
    if (lstat((root + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) AddWatches(f, root, child);
  }
  closedir(d);
}

std::u16string ToUtf16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = utf8[i];
    uint32_t cp = c;
    // The lead byte gives the number of bytes that follow, and 0x3F >> extra keeps its payload
    // bits: C3 BC has extra 1, so cp is 3, then (3 << 6) | 0x3C = 0xFC.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) cp = c & (0x3F >> extra);
    ++i;
    for (int k = 0; k < extra && i < utf8.size(); ++k, ++i) cp = (cp << 6) | (utf8[i] & 0x3F);
    if (cp == '/') cp = '\\';
    if (cp >= 0x10000) {
      // Surrogate pair: U+1D11E minus 0x10000 is 0xD11E, giving 0xD800 + 0x34 = D834 and 0xDC00 +
      // 0x11E = DD1E.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

// Writes as many queued records as fit; the rest stay queued. Caller holds the lock.
DWORD Fill(FolderObject& f) {
  DWORD used = 0;
  DWORD last = DWORD(-1);
  while (!f.records.empty()) {
    const std::u16string name = ToUtf16(f.records.front().name);
    const DWORD bytes = DWORD(name.size() * 2);
    // Header of 12 bytes plus the name, rounded up to a multiple of four so the next record is
    // aligned: "a.txt" takes 10 bytes, so 22 becomes 24.
    const DWORD size = (12 + bytes + 3) & ~3u;
    if (used + size > f.length) break;
    uint8_t* at = f.buffer + used;
    std::memset(at, 0, size);
    const DWORD action = f.records.front().action;
    std::memcpy(at + 4, &action, 4);
    std::memcpy(at + 8, &bytes, 4);
    std::memcpy(at + 12, name.data(), bytes);
    if (last != DWORD(-1)) {
      // The offset is known once the following record is placed, so it is patched into the
      // previous header; the last record keeps the 0 from memset, which ends the chain.
      const DWORD next = used - last;
      std::memcpy(f.buffer + last, &next, 4);
    }
    last = used;
    used += size;
    f.records.pop_front();
    ++f.delivered;
  }
  // Records the buffer cannot hold are dropped, as the system does.
  if (!f.records.empty()) {
    // Even the first record may not fit; the read then finishes with 0 bytes, and the flag makes
    // the next read tell the caller to list the folder anew.
    f.records.clear();
    f.overflow = true;
  }
  return used;
}

// Finishes the pending read when there is something to report. Caller holds the lock.
void Complete(FolderObject& f, bool force, uintptr_t status) {
  if (!f.pending) return;
  DWORD bytes = 0;
  if (f.injectedRecords) {
    bytes = DWORD(std::min<size_t>(f.injected.size(), f.length));
    std::memcpy(f.buffer, f.injected.data(), bytes);
    f.injectedRecords = false;
  } else if (status == 0 && !f.records.empty()) {
    bytes = Fill(f);
  } else if (!force && !f.lost && !f.overflow) {
    // Nothing to report, so the read stays parked. An abort passes force and goes on with 0 bytes,
    // leaving queued records for a later read.
    return;
  }
  OVERLAPPED* o = f.pending;
  f.pending = nullptr;
  o->InternalHigh = bytes;
  o->Internal = status;
  // Signalled last, so a waiter that wakes finds the byte count and status already stored.
  if (o->hEvent) SetEvent(o->hEvent);
}

void Run(FolderObject* f, std::string root) {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{f->inotify, POLLIN, 0}, {f->wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    std::lock_guard guard(f->lock);
    if (f->stop) return;
    if (fds[1].revents & POLLIN) {
      uint64_t v = 0;
      [[maybe_unused]] ssize_t r = read(f->wake, &v, sizeof v);
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(f->inotify, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += ssize_t(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          f->overflow = true;
          continue;
        }
        if (e->wd == f->rootWatch && (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
          f->lost = true;
          continue;
        }
        auto w = f->watches.find(e->wd);
        if (w == f->watches.end() || !e->len) continue;
        const std::string name = w->second.empty() ? e->name : w->second + "/" + e->name;
        DWORD action = FILE_ACTION_MODIFIED;
        if (e->mask & IN_CREATE) action = FILE_ACTION_ADDED;
        if (e->mask & IN_DELETE) action = FILE_ACTION_REMOVED;
        if (e->mask & IN_MOVED_FROM) action = FILE_ACTION_RENAMED_OLD_NAME;
        if (e->mask & IN_MOVED_TO) action = FILE_ACTION_RENAMED_NEW_NAME;
        // The watches are added before the record is delivered, so once a caller reads of a new
        // folder, later changes inside it are picked up too.
        if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO))) AddWatches(*f, root, name);
        f->records.push_back(Record{action, name});
      }
    }
    // Runs even when no event came, since a Wake may mean a new read for records queued earlier.
    Complete(*f, false, 0);
  }
}

FolderObject* asFolder(HANDLE h) { return static_cast<FolderObject*>(detail::find(h, detail::Object::Folder)); }

void Wake(FolderObject& f) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t r = write(f.wake, &one, sizeof one);
}
}  // namespace

namespace detail {
HANDLE openFolder(const std::string& path, DWORD& error) {
  if ((error = model().folderOpenError(path)) != 0) return nullptr;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = errno == ENOENT
                ? ((path.find('/') != std::string::npos && stat(path.substr(0, path.rfind('/')).c_str(), &st) == 0)
                       ? ERROR_FILE_NOT_FOUND
                       : ERROR_PATH_NOT_FOUND)
                : ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto* f = new FolderObject;
  f->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  f->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (f->inotify < 0 || f->wake < 0) {
    if (f->inotify >= 0) close(f->inotify);
    if (f->wake >= 0) close(f->wake);
    delete f;
    error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  // Done before the worker exists, so no lock is needed; inotify queues what happens until the
  // worker polls.
  AddWatches(*f, path, "");
  for (auto& [w, rel] : f->watches)
    if (rel.empty()) f->rootWatch = w;
  f->worker = std::thread(Run, f, path);
  return add(f);
}

void closeFolder(Object* object) {
  auto* f = static_cast<FolderObject*>(object);
  {
    std::lock_guard guard(f->lock);
    f->stop = true;
    Wake(*f);
  }
  // Joined without the lock, since Run must take it to see stop.
  f->worker.join();
  {
    std::lock_guard guard(f->lock);
    Complete(*f, true, ERROR_OPERATION_ABORTED);
  }
  close(f->inotify);
  close(f->wake);
  delete f;
}
}  // namespace detail

BOOL ReadDirectoryChangesW(HANDLE folder, void* buffer, DWORD length, BOOL /*subtree*/, DWORD /*filter*/,
                           DWORD* /*returned*/, OVERLAPPED* overlapped, void* /*completion*/) {
  FolderObject* f = asFolder(folder);
  if (!f) return detail::fail(ERROR_INVALID_HANDLE);
  // 16 bytes hold the smallest record: 12 of header plus one UTF-16 unit, rounded up.
  if (!buffer || !overlapped || length < 16) return detail::fail(ERROR_INVALID_PARAMETER);
  std::lock_guard guard(f->lock);
  if (f->injectedFailure) {
    const DWORD e = f->injectedFailure;
    f->injectedFailure = 0;
    return detail::fail(e);
  }
  if (f->lost) return detail::fail(ERROR_FILE_INVALID);
  if (f->overflow) {
    f->overflow = false;
    return detail::fail(ERROR_NOTIFY_ENUM_DIR);
  }
  if (f->pending) return detail::fail(ERROR_INVALID_PARAMETER);
  // The reset and the pending status are set under the lock, before the worker can finish the
  // read; any later they could wipe out its result.
  if (overlapped->hEvent) ResetEvent(overlapped->hEvent);
  overlapped->Internal = kStatusPending;
  overlapped->InternalHigh = 0;
  f->pending = overlapped;
  f->buffer = static_cast<uint8_t*>(buffer);
  f->length = length;
  Wake(*f);
  return 1;
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* done, BOOL /*wait*/) {
  if (!asFolder(file) || !overlapped) return detail::fail(ERROR_INVALID_HANDLE);
  if (overlapped->Internal == kStatusPending) return detail::fail(ERROR_IO_INCOMPLETE);
  if (done) *done = DWORD(overlapped->InternalHigh);
  if (overlapped->Internal != 0) return detail::fail(DWORD(overlapped->Internal));
  return 1;
}

BOOL CancelIo(HANDLE file) {
  FolderObject* f = asFolder(file);
  if (!f) return detail::fail(ERROR_INVALID_HANDLE);
  std::lock_guard guard(f->lock);
  Complete(*f, true, ERROR_OPERATION_ABORTED);
  return 1;
}

void InjectQueueFailure(HANDLE folder, DWORD error) {
  if (FolderObject* f = asFolder(folder)) {
    std::lock_guard guard(f->lock);
    f->injectedFailure = error;
  }
}

bool InjectRecords(HANDLE folder, const std::vector<uint8_t>& bytes) {
  FolderObject* f = asFolder(folder);
  if (!f) return false;
  std::lock_guard guard(f->lock);
  if (!f->pending) return false;
  f->injected = bytes;
  f->injectedRecords = true;
  // Finishes the read here with the given bytes, cut to the buffer length; real records stay
  // queued and delivered does not count these.
  Complete(*f, true, 0);
  return true;
}

DWORD DeliveredRecords(HANDLE folder) {
  FolderObject* f = asFolder(folder);
  if (!f) return 0;
  std::lock_guard guard(f->lock);
  return f->delivered;
}

}  // namespace winsh
