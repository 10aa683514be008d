// Device-change notifications on Linux: kernel uevents over netlink plus mount-table changes,
// or, where no netlink socket can be opened, a poll of the device listing every 500 ms.
#ifndef PLATFORM_LINUX_DEVICE_CHANGES_H
#define PLATFORM_LINUX_DEVICE_CHANGES_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace platform_linux {

// True for a kernel uevent datagram ("action@devpath" then KEY=VALUE fields, NUL separated)
// about a block, SCSI or USB device.
bool ueventIsRelevant(const char *data, size_t size);

// A kernel uevent netlink socket, or -1.
int openUeventSocket();

class ChangeBroadcaster {
 public:
  static constexpr int kPollIntervalMs = 500;

  // ueventFd: datagram source of uevents (owned), or -1 to poll fingerprint() every pollMs.
  // mountFd: a file whose poll reports mount-table changes (owned), or -1.
  // Throws std::system_error when the thread cannot start (the descriptors are closed).
  ChangeBroadcaster(int ueventFd, int mountFd, std::function<std::string()> fingerprint, int pollMs = kPollIntervalMs);
  ~ChangeBroadcaster();
  ChangeBroadcaster(const ChangeBroadcaster &) = delete;
  ChangeBroadcaster &operator=(const ChangeBroadcaster &) = delete;

  // The callback runs on the broadcaster's thread for every change until unsubscribed.
  int subscribe(std::function<void()> onChange);
  void unsubscribe(int id);
  size_t subscriberCount();
  bool polling() const { return ueventFd_ < 0; }

 private:
  void run();
  void closeAll();
  void notifyAll();

  std::atomic<int> ueventFd_;
  int mountFd_;
  int stopFd_;
  int pollMs_;
  std::function<std::string()> fingerprint_;
  std::string last_;
  std::mutex mutex_;
  std::map<int, std::function<void()>> subscribers_;
  int nextId_ = 1;
  std::thread thread_;
};

}  // namespace platform_linux

#endif
