/*
 * Lists devices through a replaceable provider and gives out device mutexes that hold across
 * processes. Without a provider the listing is empty. A mutex rests on an flock of a file named
 * after the device's serial or uid; a table counts the holders within the process, so they share
 * one descriptor and the last gmutexFree closes it. Provider and table each have their own lock,
 * and fork handlers empty the table in a child.
 */
#include "platform/device.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "internal/text.h"

namespace {

ListNode *noDevices(void *) { return nullptr; }

std::mutex providerLock;
SystemDeviceProvider provider = {noDevices, nullptr};

template <size_t N>
void terminate(wchar_t (&text)[N]) {
  // Keeps later comparisons inside the array even if a provider filled it to the end; the last
  // character is then lost.
  text[N - 1] = L'\0';
}

bool sameText(const wchar_t *a, const wchar_t *b) { return std::wcscmp(a, b) == 0; }

const DeviceInfo *record(const void *data) { return static_cast<const DeviceInfo *>(data); }

// Device records of one device: equal, non-empty serial numbers.
DeviceInfo *findVolume(const DeviceInfo *of, const ListNode *list, bool wantPublic) {
  // Without this test, all records lacking a serial would pass for volumes of one device.
  if (!of || !of->serial[0]) return nullptr;
  for (; list; list = list->next) {
    auto *candidate = static_cast<DeviceInfo *>(list->data);
    if (candidate && (candidate->isPublic != 0) == wantPublic && sameText(candidate->serial, of->serial))
      return candidate;
  }
  return nullptr;
}

// The open descriptor that carries the flock, and the number of GlobalMutex objects sharing it.
struct Held {
  int fd;
  int count;
};

std::mutex lockTableLock;
std::map<std::string, Held> lockTable;

// A child made by fork shares the parent's lock descriptors but is not the
// device's user: it starts with no locks of its own.
void forkPrepare() { lockTableLock.lock(); }
// The lock is held across the fork, so the child inherits a table that no other thread was
// changing.
void forkParent() { lockTableLock.unlock(); }
void forkChild() {
  // An flock belongs to the open file shared with the parent, so closing the child's copy leaves
  // the parent's lock in force; an explicit unlock would drop it for both.
  for (auto &entry : lockTable) close(entry.second.fd);
  lockTable.clear();
  lockTableLock.unlock();
}
[[maybe_unused]] const int forkHandlers = pthread_atfork(forkPrepare, forkParent, forkChild);

std::string lockPath(const std::string &key) {
  static const char digits[] = "0123456789abcdef";
  const char *dir = std::getenv("TAM_DEVICE_LOCK_DIR");
  std::string path = dir && *dir ? dir : "/tmp";
  path += "/tamrik-device-";
  // Hex digits keep slashes and other special characters out of the file name and give different
  // keys different names: "SER1" becomes "53455231".
  for (unsigned char c : key) path += {digits[c >> 4], digits[c & 15]};
  return path + ".lock";
}

}  // namespace

struct GlobalMutex {
  std::string key;
};

extern "C" {

void deviceSetSystemDeviceProvider(const SystemDeviceProvider *replacement) {
  std::lock_guard<std::mutex> hold(providerLock);
  // The structure is copied, so the caller's may go away, but what its context points to must stay
  // valid while the provider is in use.
  if (replacement && replacement->listDevices)
    provider = *replacement;
  else
    provider = {noDevices, nullptr};
}

ListNode *deviceListSystemDevices(void) {
  // The provider is called outside the lock, so a slow one blocks no other caller and it may
  // itself replace the provider.
  SystemDeviceProvider current;
  {
    std::lock_guard<std::mutex> hold(providerLock);
    current = provider;
  }
  ListNode *list = current.listDevices(current.context);
  for (ListNode *node = list; node; node = node->next) {
    auto *info = static_cast<DeviceInfo *>(node->data);
    if (!info) continue;
    terminate(info->path);
    terminate(info->hardwareId);
    terminate(info->serial);
    terminate(info->uid);
  }
  return list;
}

DeviceInfo *deviceInfoGetPublic(const DeviceInfo *of, const ListNode *list) { return findVolume(of, list, true); }

DeviceInfo *deviceInfoGetProtected(const DeviceInfo *of, const ListNode *list) { return findVolume(of, list, false); }

GlobalMutex *deviceGetMutex(const DeviceInfo *info) {
  if (!info) return nullptr;
  // The serial comes first so that the volumes of one device share a mutex; the uid serves devices
  // without a serial.
  auto key = commonlibs::toUtf8(info->serial[0] ? info->serial : info->uid);
  if (!key || key->empty()) return nullptr;
  try {
    std::lock_guard<std::mutex> hold(lockTableLock);
    auto held = lockTable.find(*key);
    if (held == lockTable.end()) {
      // Close-on-exec keeps a program started later from holding the lock on. A symlink at this
      // path makes the call fail.
      int fd = open(lockPath(*key).c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) return nullptr;
      // Does not wait: a lock held by another process gives null at once.
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return nullptr;
      }
      held = lockTable.emplace(*key, Held{fd, 0}).first;
    }
    auto *mutex = new GlobalMutex{*key};
    ++held->second.count;
    return mutex;
  } catch (...) {
    return nullptr;
  }
}

void gmutexFree(GlobalMutex *mutex) {
  if (!mutex) return;
  {
    std::lock_guard<std::mutex> hold(lockTableLock);
    auto held = lockTable.find(mutex->key);
    // In a forked child the table was emptied, so an inherited mutex finds no entry and only its
    // memory is freed.
    if (held != lockTable.end() && --held->second.count == 0) {
      // Closing releases the flock. The file itself stays: if it were deleted, two processes could
      // lock different files of the same name.
      close(held->second.fd);
      lockTable.erase(held);
    }
  }
  delete mutex;
}

int DeviceInfo_isAvailableFilter(void *, void *data) {
  const DeviceInfo *info = record(data);
  return info && info->path[0] != L'\0' && info->path[0] != L'?';
}

int DeviceInfo_serialFilter(void *context, void *data) {
  const DeviceInfo *info = record(data);
  return info && context && sameText(info->serial, static_cast<const wchar_t *>(context));
}

// Gives 0 for a match and 1 otherwise, with no ordering, so it suits searching but not sorting.
int DeviceInfo_serialComparator(const void *key, const void *data) {
  const DeviceInfo *info = record(data);
  return info && key && sameText(info->serial, static_cast<const wchar_t *>(key)) ? 0 : 1;
}

// The key is a whole record here, not a text as in the serial comparator. An empty uid matches
// nothing, not even itself.
int DeviceInfo_uidComparator(const void *key, const void *data) {
  const DeviceInfo *info = record(data);
  const DeviceInfo *other = record(key);
  return info && other && info->uid[0] && sameText(info->uid, other->uid) ? 0 : 1;
}

}  // extern "C"
