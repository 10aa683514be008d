#include "common/ipc.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "data/byte_order.h"
#include "internal/text.h"
#include "ipc_internal.h"
#include "logging/logging.h"

// Messages travel as a 4-byte little-endian length and that many bytes of
// UTF-8 JSON text; raw bytes travel as they are.
#define IPC_MAX_MESSAGE (1u << 20)

struct IpcConnection {
  int fd = -1;
  int wake = -1;  // an eventfd: readable once the connection is cancelled
  pid_t peer = 0;
  std::atomic<int> references{1};
  std::atomic<bool> cancelled{false};
};

namespace {

// Server and client wait for a listener or a connection in slices of this
// many milliseconds, checking the stop event in between.
const int kAcceptSlice = 20;
// A client tries this many times, a millisecond apart, to reach a server that
// has taken its tunnel but does not listen yet.
const int kConnectTries = 200;

void release(IpcConnection *c) {
  if (--c->references == 0) {
    close(c->fd);
    close(c->wake);
    delete c;
  }
}

// Keeps the connection alive while one operation runs on it.
class Use {
 public:
  explicit Use(IpcConnection *c) : c_(c) {
    if (c_) ++c_->references;
  }
  ~Use() {
    if (c_) release(c_);
  }
  Use(const Use &) = delete;
  Use &operator=(const Use &) = delete;

 private:
  IpcConnection *c_;
};

// Waits until fd is ready for events; false when the connection was
// cancelled or failed.
bool waitFor(IpcConnection *c, short events) {
  for (;;) {
    if (c->cancelled) return false;
    pollfd fds[2] = {{c->fd, events, 0}, {c->wake, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) return false;
    if (fds[0].revents & events) return true;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return false;
    if (fds[0].revents & POLLHUP) return events == POLLIN;  // let recv see the end
  }
}

size_t receive(IpcConnection *c, void *buffer, size_t count) {
  auto *out = static_cast<unsigned char *>(buffer);
  size_t done = 0;
  while (done < count) {
    if (!waitFor(c, POLLIN)) break;
    ssize_t n = recv(c->fd, out + done, count - done, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

size_t send(IpcConnection *c, const void *bytes, size_t count) {
  const auto *in = static_cast<const unsigned char *>(bytes);
  size_t done = 0;
  while (done < count) {
    if (!waitFor(c, POLLOUT)) break;
    ssize_t n = ::send(c->fd, in + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

// The user's private tunnel folder, made when missing.
std::optional<std::string> folder() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime && runtime[0] == '/' ? std::string(runtime) + "/tamrik-ipc"
                                                 : "/tmp/tamrik-ipc-" + std::to_string(geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    LOG_ERROR("Cannot create the IPC folder %s: %s", dir.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    LOG_ERROR("The IPC folder %s is not a private folder of this user", dir.c_str());
    return std::nullopt;
  }
  return dir;
}

struct Paths {
  std::string socket;
  std::string lock;
};

// The socket and lock file of a tunnel: named by the first 16 bytes of the
// SHA-256 of the name's UTF-8 text, so that no name picks a path.
std::optional<Paths> pathsOf(const wchar_t *name) {
  if (!name || !name[0]) return std::nullopt;
  std::optional<std::string> text = commonlibs::toUtf8(name);
  if (!text) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text->data(), text->size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::optional<std::string> dir = folder();
  if (!dir) return std::nullopt;
  static const char hex[] = "0123456789abcdef";
  std::string base = *dir + "/";
  for (int i = 0; i < 16; ++i) {
    base += hex[digest[i] >> 4];
    base += hex[digest[i] & 15];
  }
  Paths paths{base + ".sock", base + ".lock"};
  if (paths.socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    LOG_ERROR("The IPC folder %s is too long for a socket path", dir->c_str());
    return std::nullopt;
  }
  return paths;
}

sockaddr_un addressOf(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The lock a listening server holds on its tunnel's lock file; -1 when
// another server holds it (or on failure).
int takeLock(const std::string &path) {
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      close(fd);
      return -1;
    }
    // A server that ended may have removed the file we opened: try again.
    struct stat held {
    }, named{};
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      return fd;
    close(fd);
  }
}

void dropLock(const std::string &path, int fd) {
  unlink(path.c_str());
  close(fd);
}

// The peer's process and user.
bool peerOf(int fd, pid_t *pid) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  *pid = cred.pid;
  return cred.uid == geteuid();
}

}  // namespace

IpcConnection *ipcConnectionAdopt(int fd, pid_t peer) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto *c = wake >= 0 ? new (std::nothrow) IpcConnection : nullptr;
  if (!c) {
    if (wake >= 0) close(wake);
    close(fd);
    return nullptr;
  }
  c->fd = fd;
  c->wake = wake;
  c->peer = peer;
  return c;
}

extern "C" {

int ipcInitialize(void) { return 1; }

void ipcFinalize(void) {}

IpcConnection *ipcServerCreate(const wchar_t *name, Event *event) {
  std::optional<Paths> paths = pathsOf(name);
  if (!paths) return nullptr;
  int lock = takeLock(paths->lock);
  if (lock < 0) return nullptr;
  unlink(paths->socket.c_str());  // left by a server that did not end cleanly
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(paths->socket);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    LOG_ERROR("Cannot listen on an IPC tunnel: %s", std::strerror(errno));
    if (listener >= 0) close(listener);
    unlink(paths->socket.c_str());
    dropLock(paths->lock, lock);
    return nullptr;
  }
  IpcConnection *result = nullptr;
  for (;;) {
    if (event && eventWait(event, 0)) {
      result = IPC_CANCELLED;
      break;
    }
    pollfd fd{listener, POLLIN, 0};
    int n = poll(&fd, 1, kAcceptSlice);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      break;
    }
    pid_t peer = 0;
    if (!peerOf(client, &peer)) {
      LOG_INFO("Refused an IPC client of another user (process %d)", int(peer));
      close(client);
      continue;
    }
    result = ipcConnectionAdopt(client, peer);
    break;
  }
  close(listener);
  unlink(paths->socket.c_str());
  dropLock(paths->lock, lock);
  return result;
}

IpcConnection *ipcClientCreate(const wchar_t *name) {
  std::optional<Paths> paths = pathsOf(name);
  if (!paths) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un address = addressOf(paths->socket);
  // A server that holds the tunnel's lock is about to listen (or has just
  // taken its client): try again for a moment.
  int rc;
  for (int tries = 0;; ++tries) {
    rc = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    if (rc == 0) break;
    if (errno == EINTR) continue;
    if ((errno != ENOENT && errno != ECONNREFUSED) || tries >= kConnectTries || !ipcIsServerConnected(name)) break;
    usleep(1000);
  }
  if (rc != 0) {
    close(fd);
    return nullptr;
  }
  pid_t peer = 0;
  if (!peerOf(fd, &peer)) {
    LOG_INFO("Refused an IPC server of another user (process %d)", int(peer));
    close(fd);
    return nullptr;
  }
  return ipcConnectionAdopt(fd, peer);
}

int ipcIsServerConnected(const wchar_t *name) {
  std::optional<Paths> paths = pathsOf(name);
  if (!paths) return 0;
  int fd = open(paths->lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held;
}

int ipcCommandWrite(IpcConnection *connection, const JSONValue *message) {
  if (!connection || connection == IPC_CANCELLED || !message) return 0;
  Use use(connection);
  size_t wide = jsonValueSerialize(message, nullptr);
  if (wide == 0 || wide > IPC_MAX_MESSAGE) return 0;
  std::string text(4 + wide * 4 + 1, '\0');
  size_t length = jsonValueSerializeStr(message, text.data() + 4, text.size() - 4);
  if (length == 0 || length > IPC_MAX_MESSAGE) return 0;
  storeLE32(reinterpret_cast<uint8_t *>(text.data()), uint32_t(length));
  return send(connection, text.data(), 4 + length) == 4 + length;
}

JSONValue *ipcCommandRead(IpcConnection *connection) {
  if (!connection || connection == IPC_CANCELLED) return nullptr;
  Use use(connection);
  unsigned char head[4];
  if (receive(connection, head, 4) != 4) return nullptr;
  uint32_t length = loadLE32(head);
  JSONValue *value = nullptr;
  if (length > 0 && length <= IPC_MAX_MESSAGE) {
    std::string text(length, '\0');
    if (receive(connection, text.data(), length) != length) return nullptr;
    std::optional<std::wstring> wide = commonlibs::toWide(text);
    if (wide) value = jsonValueParseWcs(wide->c_str(), nullptr, 0);
  }
  if (!value) {
    // The stream is out of step with its messages: nothing more can be read.
    LOG_ERROR("Received an invalid IPC message of %u bytes", unsigned(length));
    ipcCancelIO(connection);
  }
  return value;
}

size_t ipcDataWrite(IpcConnection *connection, const void *bytes, size_t count) {
  if (!connection || connection == IPC_CANCELLED || (!bytes && count)) return 0;
  Use use(connection);
  return send(connection, bytes, count);
}

size_t ipcDataRead(IpcConnection *connection, void *buffer, size_t count) {
  if (!connection || connection == IPC_CANCELLED || (!buffer && count)) return 0;
  Use use(connection);
  return receive(connection, buffer, count);
}

void ipcCancelIO(IpcConnection *connection) {
  if (!connection || connection == IPC_CANCELLED) return;
  connection->cancelled = true;
  uint64_t one = 1;
  ssize_t ignored = write(connection->wake, &one, sizeof one);
  (void)ignored;
}

void ipcDisconnect(IpcConnection *connection) {
  if (!connection || connection == IPC_CANCELLED) return;
  ipcCancelIO(connection);
  shutdown(connection->fd, SHUT_RDWR);
  release(connection);
}

pid_t ipcGetPeerPID(IpcConnection *connection) {
  if (!connection || connection == IPC_CANCELLED) return 0;
  return connection->peer;
}

}  // extern "C"
