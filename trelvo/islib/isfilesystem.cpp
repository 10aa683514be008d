/*
 * Passes file, folder and lock calls on to the matching POSIX functions through virtual methods,
 * so that a derived object can take over chosen ones. Callers reach the object in force through
 * Get, and Replace swaps it by one atomic pointer exchange.
 */
#include "isfilesystem.h"

#include <unistd.h>

#include <atomic>

#include "macfs.h"

int CISFileSystem::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t CISFileSystem::Read(int fd, void* buffer, size_t length) { return ::read(fd, buffer, length); }
ssize_t CISFileSystem::Write(int fd, const void* data, size_t length) { return ::write(fd, data, length); }
off_t CISFileSystem::Seek(int fd, off_t offset, int origin) { return ::lseek(fd, offset, origin); }
int CISFileSystem::Sync(int fd) { return ::fsync(fd); }
int CISFileSystem::Truncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int CISFileSystem::Close(int fd) { return ::close(fd); }
int CISFileSystem::ChangeMode(int fd, mode_t mode) { return ::fchmod(fd, mode); }
// fcntl is variadic, so an int and a pointer argument must each be passed with their own type;
// hence Control and Lock are separate.
int CISFileSystem::Control(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int CISFileSystem::Lock(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }

// lstat describes a symbolic link itself, not the file it points to.
int CISFileSystem::Stat(const char* path, struct stat* st) { return ::lstat(path, st); }
int CISFileSystem::Unlink(const char* path) { return ::unlink(path); }
int CISFileSystem::Rename(const char* from, const char* to) { return ::rename(from, to); }
int CISFileSystem::Link(const char* from, const char* to) { return ::link(from, to); }
int CISFileSystem::MakeFolder(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int CISFileSystem::RemoveFolder(const char* path) { return ::rmdir(path); }
int CISFileSystem::SetTimes(const char* path, const struct timeval times[2]) { return ::utimes(path, times); }
long long CISFileSystem::FreeSpace(const char* path) { return pathVolumeGetFreeSpace(path); }
long long CISFileSystem::TotalSpace(const char* path) { return pathVolumeGetTotalSpace(path); }

namespace {
CISFileSystem g_xSystemFileSystem;
// Null stands for g_xSystemFileSystem.
std::atomic<CISFileSystem*> g_pFileSystem{nullptr};
}  // namespace

CISFileSystem& CISFileSystem::Get() {
  // Acquire pairs with the release in Replace: a thread that sees the new pointer also sees the
  // object as it was set up before the exchange.
  CISFileSystem* p = g_pFileSystem.load(std::memory_order_acquire);
  return p ? *p : g_xSystemFileSystem;
}

CISFileSystem* CISFileSystem::Replace(CISFileSystem* fs) {
  CISFileSystem* prev = g_pFileSystem.exchange(fs, std::memory_order_acq_rel);
  // The result is never null, so handing it back to Replace restores the earlier state.
  return prev ? prev : &g_xSystemFileSystem;
}
