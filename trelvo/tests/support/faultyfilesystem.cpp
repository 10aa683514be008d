/*
 * Makes chosen file operations below one folder fail on demand, while other calls go through to
 * CISFileSystem. The library calls a forwarder that lasts as long as the process and hands each
 * call to the living faulty object, or to the file system in place before it. Open notes
 * descriptors opened for writing, so that Write, Sync and Close can tell by number whether a call
 * belongs to the folder. Watched calls other than Stat are counted by kind, and the armed failure
 * is picked by that count.
 */
#include "faultyfilesystem.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace {
// The file system installed for the library while a faulty one lives: it hands each call to that one, or to
// the file system it replaced once that one ended. It lives as long as the process.
class CForwarder : public CISFileSystem {
 public:
  void Serve(CFaultyFileSystem* owner, CISFileSystem* previous) {
    std::unique_lock<std::shared_mutex> l(m_xLock);  // waits for the calls under way
    m_pOwner = owner;
    // A null previous keeps the one stored earlier, so the destructor's call leaves a target to
    // fall back on.
    if (previous) m_pPrevious = previous;
  }
  int Open(const char* path, int flags, mode_t mode) override {
    std::shared_lock<std::shared_mutex> l(m_xLock);
    return Target()->Open(path, flags, mode);
  }
  ssize_t Write(int fd, const void* data, size_t length) override {
    std::shared_lock<std::shared_mutex> l(m_xLock);
    return Target()->Write(fd, data, length);
  }
  int Sync(int fd) override {
    std::shared_lock<std::shared_mutex> l(m_xLock);
    return Target()->Sync(fd);
  }
  int Close(int fd) override {
    std::shared_lock<std::shared_mutex> l(m_xLock);
    return Target()->Close(fd);
  }
  int Rename(const char* from, const char* to) override {
    std::shared_lock<std::shared_mutex> l(m_xLock);
    return Target()->Rename(from, to);
  }
  int Link(const char* from, const char* to) override {
    std::shared_lock<std::shared_mutex> l(m_xLock);
    return Target()->Link(from, to);
  }
  int Stat(const char* path, struct stat* st) override {
    std::shared_lock<std::shared_mutex> l(m_xLock);
    return Target()->Stat(path, st);
  }

 private:
  CISFileSystem* Target() const { return m_pOwner ? m_pOwner : m_pPrevious; }

  std::shared_mutex m_xLock;
  CFaultyFileSystem* m_pOwner = nullptr;
  CISFileSystem* m_pPrevious = nullptr;
};

CForwarder& Forwarder() {
  static CForwarder* const forwarder = new CForwarder;  // never freed: a late caller may still hold it
  return *forwarder;
}
}  // namespace

CFaultyFileSystem::CFaultyFileSystem(std::string folder) : m_sFolder(std::move(folder)), m_pPrevious(nullptr) {
  // The owner is set before the forwarder is installed, so the first library call already finds a
  // target.
  Forwarder().Serve(this, nullptr);
  m_pPrevious = CISFileSystem::Replace(&Forwarder());
  // Calls that find no faulty file system go to the one replaced (not to the forwarder itself).
  Forwarder().Serve(this, m_pPrevious == &Forwarder() ? nullptr : m_pPrevious);
}

CFaultyFileSystem::~CFaultyFileSystem() {
  // New calls are led away first; Serve then waits for those still inside this object, while its
  // members are alive.
  CISFileSystem::Replace(m_pPrevious);
  Forwarder().Serve(nullptr, nullptr);
}

void CFaultyFileSystem::FailNth(EOp op, int k, int error, bool lasting) {
  std::lock_guard<std::mutex> g(m_xMutex);
  // Counting starts afresh, so k counts from here on, beginning at 1; k = 0 arms nothing.
  for (int& c : m_aCalls) c = 0;
  m_eOp = op;
  m_nFailAt = k;
  m_nError = error;
  m_bLasting = lasting;
  m_bFailed = false;
  m_nKeep = kFails;
}

void CFaultyFileSystem::ShortenNthWrite(int k, size_t keep, bool lasting) {
  // FailNth takes the same mutex and resets m_nKeep, so the lock and the new value must come after
  // it.
  FailNth(eWrite, k, 0, lasting);
  std::lock_guard<std::mutex> g(m_xMutex);
  m_nKeep = keep;
}

int CFaultyFileSystem::Calls(EOp op) const {
  std::lock_guard<std::mutex> g(m_xMutex);
  return m_aCalls[op];
}

bool CFaultyFileSystem::Failed() const {
  std::lock_guard<std::mutex> g(m_xMutex);
  return m_bFailed;
}

const char* CFaultyFileSystem::Name(EOp op) {
  switch (op) {
    case eWrite: return "write";
    case eSync: return "sync";
    case eRename: return "rename";
    case eOpen: return "open";
    case eClose: return "close";
    default: return "?";
  }
}

bool CFaultyFileSystem::Watched(const char* path) const {
  const std::string p = path ? path : "";
  // Compares text only: for the folder "/t/a" the path "/t/a/x" is watched, while "/t/ab/x" and
  // "/t/a" itself are not.
  return p.size() > m_sFolder.size() && p.compare(0, m_sFolder.size(), m_sFolder) == 0 && p[m_sFolder.size()] == '/';
}

bool CFaultyFileSystem::Fails(EOp op) {
  std::lock_guard<std::mutex> g(m_xMutex);
  const int n = ++m_aCalls[op];
  // With m_nFailAt = 3, calls 1 and 2 pass and 3 fails; 4 passes again unless the failure is
  // lasting.
  if (op != m_eOp || m_nFailAt == 0 || n < m_nFailAt || (n > m_nFailAt && !m_bLasting)) return false;
  m_bFailed = true;
  errno = m_nError;
  return true;
}

int CFaultyFileSystem::Open(const char* path, int flags, mode_t mode) {
  if (!Watched(path)) return CISFileSystem::Open(path, flags, mode);
  if (Fails(eOpen)) return -1;
  const int fd = CISFileSystem::Open(path, flags, mode);
  // Read-only descriptors are not listed, so their sync and close neither count nor fail.
  if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
    std::lock_guard<std::mutex> g(m_xMutex);
    m_xFds.insert(fd);
  }
  return fd;
}

ssize_t CFaultyFileSystem::Write(int fd, const void* data, size_t length) {
  bool watched;
  size_t keep;
  {
    std::lock_guard<std::mutex> g(m_xMutex);
    watched = m_xFds.count(fd) != 0;
    keep = m_nKeep;
  }
  // A shortened write really stores its first bytes: keep 10 and length 4096 pass 10 bytes on and
  // return that call's result.
  if (watched && Fails(eWrite)) return keep == kFails ? -1 : CISFileSystem::Write(fd, data, std::min(length, keep));
  return CISFileSystem::Write(fd, data, length);
}

int CFaultyFileSystem::Sync(int fd) {
  bool watched;
  {
    std::lock_guard<std::mutex> g(m_xMutex);
    watched = m_xFds.count(fd) != 0;
  }
  if (watched && Fails(eSync)) return -1;
  return CISFileSystem::Sync(fd);
}

int CFaultyFileSystem::Close(int fd) {
  bool watched;
  {
    std::lock_guard<std::mutex> g(m_xMutex);
    // Forgotten even if the close is to fail, because the system may hand the number out again.
    watched = m_xFds.erase(fd) != 0;
  }
  if (watched && Fails(eClose)) {
    // The descriptor is really closed, so a planned failure leaks nothing; errno is saved because
    // that close may change it.
    const int error = errno;
    CISFileSystem::Close(fd);
    errno = error;
    return -1;
  }
  return CISFileSystem::Close(fd);
}

int CFaultyFileSystem::Rename(const char* from, const char* to) {
  if ((Watched(from) || Watched(to)) && Fails(eRename)) return -1;
  return CISFileSystem::Rename(from, to);
}

int CFaultyFileSystem::Stat(const char* path, struct stat* st) {
  const int result = CISFileSystem::Stat(path, st);
  // The complement always differs from the real device number, so the folder looks like a device
  // of its own. The folder itself is tested separately because Watched leaves it out.
  if (result == 0 && m_bOwnDevice && (Watched(path) || path == m_sFolder)) st->st_dev = ~st->st_dev;
  return result;
}

int CFaultyFileSystem::Link(const char* from, const char* to) {
  // Links count and fail as renames, so one plan covers both.
  if ((Watched(from) || Watched(to)) && Fails(eRename)) return -1;
  return CISFileSystem::Link(from, to);
}
