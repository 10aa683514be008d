// The library's one replaceable file system: every file, folder and lock call
// of the POSIX layer (os_implementation.cpp) goes through here. Each call
// behaves as the system call it names: -1 (or false) with errno set on
// failure. Tests install their own to fail chosen calls.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

class CISFileSystem {
 public:
  virtual ~CISFileSystem() = default;

  // Descriptors.
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual ssize_t Read(int fd, void* buffer, size_t length);
  virtual ssize_t Write(int fd, const void* data, size_t length);
  virtual off_t Seek(int fd, off_t offset, int origin);
  virtual int Sync(int fd);
  virtual int Truncate(int fd, off_t length);
  virtual int Close(int fd);
  virtual int ChangeMode(int fd, mode_t mode);
  // fcntl() with an int argument (F_DUPFD, F_GETFL) and with a lock (F_SETLKW, F_OFD_*).
  virtual int Control(int fd, int cmd, int arg);
  virtual int Lock(int fd, int cmd, struct flock* lock);

  // Names.
  virtual int Stat(const char* path, struct stat* st);  // as lstat()
  virtual int Unlink(const char* path);
  virtual int Rename(const char* from, const char* to);
  virtual int Link(const char* from, const char* to);
  virtual int MakeFolder(const char* path, mode_t mode);
  virtual int RemoveFolder(const char* path);
  virtual int SetTimes(const char* path, const struct timeval times[2]);
  // Bytes free to the caller and in all on the volume of path; 0 when unknown.
  virtual long long FreeSpace(const char* path);
  virtual long long TotalSpace(const char* path);

  // The file system in force.
  static CISFileSystem& Get();
  // Installs a file system (nullptr: the system's own); returns the previous
  // one. The caller keeps ownership and keeps it alive while installed.
  static CISFileSystem* Replace(CISFileSystem* fs);
};
