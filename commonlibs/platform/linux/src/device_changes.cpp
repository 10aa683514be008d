/*
 * Turns kernel uevents and mount-table changes into callbacks. A thread started by the constructor
 * waits in run() on its descriptors, decides whether something relevant changed and calls the
 * subscribers under mutex_. Without a uevent socket, or after losing it, the same loop compares
 * fingerprints of the device listing at intervals instead. The destructor stops and joins the
 * thread before closing the descriptors it polls.
 */
#include "device_changes.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace platform_linux {

// Fields are compared whole: in "add@/x", "ACTION=add", "SUBSYSTEM=block" the third one matches. A
// last field without a NUL ends where the message ends.
bool ueventIsRelevant(const char *data, size_t size) {
  std::string_view message(data, size);
  if (message.find('@') == std::string_view::npos) return false;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t end = message.find('\0', pos);
    if (end == std::string_view::npos) end = message.size();
    std::string_view field = message.substr(pos, end - pos);
    if (field == "SUBSYSTEM=block" || field == "SUBSYSTEM=usb" || field == "SUBSYSTEM=scsi") return true;
    pos = end + 1;
  }
  return false;
}

int openUeventSocket() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // kernel events
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ChangeBroadcaster::ChangeBroadcaster(int ueventFd, int mountFd, std::function<std::string()> fingerprint, int pollMs)
    : ueventFd_(ueventFd),
      mountFd_(mountFd),
      stopFd_(::eventfd(0, EFD_CLOEXEC)),
      pollMs_(pollMs),
      fingerprint_(std::move(fingerprint)) {
  // The baseline is taken before the thread exists, so last_ needs no lock and the first poll
  // reports only later changes.
  last_ = polling() && fingerprint_ ? fingerprint_() : std::string();
  try {
    if (stopFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so the descriptors are closed
    // here.
    closeAll();
    throw;
  }
}

void ChangeBroadcaster::closeAll() {
  for (int fd : {stopFd_, ueventFd_.load(), mountFd_})
    if (fd >= 0) ::close(fd);
}

ChangeBroadcaster::~ChangeBroadcaster() {
  uint64_t one = 1;
  if (::write(stopFd_, &one, sizeof one) != sizeof one) {
  }
  thread_.join();
  closeAll();
}

int ChangeBroadcaster::subscribe(std::function<void()> onChange) {
  std::lock_guard lock(mutex_);
  subscribers_.emplace(nextId_, std::move(onChange));
  return nextId_++;
}

// Waits for a running notifyAll(), so the callback is no longer called once this returns. A
// callback must not call it itself: mutex_ is not recursive.
void ChangeBroadcaster::unsubscribe(int id) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(id);
}

size_t ChangeBroadcaster::subscriberCount() {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

void ChangeBroadcaster::notifyAll() {
  std::lock_guard lock(mutex_);
  for (auto &[id, callback] : subscribers_) callback();
}

void ChangeBroadcaster::run() {
  std::string &last = last_;
  for (;;) {
    pollfd fds[3] = {{stopFd_, POLLIN, 0}, {ueventFd_, POLLIN, 0}, {mountFd_, POLLPRI, 0}};
    // poll skips negative descriptors, so an absent source needs no special case.
    int ready = ::poll(fds, 3, polling() ? pollMs_ : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    bool changed = false;
    if (fds[1].revents & POLLIN) {
      char buffer[8192];
      // Draining the socket lets a burst of events end in one notification.
      for (;;) {
        ssize_t got = ::recv(ueventFd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) break;
        if (ueventIsRelevant(buffer, static_cast<size_t>(got))) changed = true;
      }
    }
    if (fds[1].revents & (POLLHUP | POLLERR)) {
      // The uevent source is gone: fall back to polling.
      ::close(ueventFd_);
      ueventFd_ = -1;
      last = fingerprint_ ? fingerprint_() : std::string();
      changed = true;
    }
    // For /proc/self/mountinfo, POLLERR together with POLLPRI signals a changed mount table, not a
    // failure.
    if (fds[2].revents & (POLLPRI | POLLERR)) changed = true;
    if (polling() && fingerprint_) {
      std::string now = fingerprint_();
      if (now != last) {
        last = now;
        changed = true;
      }
    }
    if (changed) notifyAll();
  }
}

}  // namespace platform_linux
