// A file system for tests that fails the k-th write, sync, rename, open or close with
// a chosen errno (a link counts as a rename), or cuts the k-th write short, and may tell its folder as a file
// system of its own. Only calls on paths under the watched folder count (writes, syncs and closes by the
// descriptors opened there for writing; a failed close still releases the descriptor, as close(2) does). While
// alive it serves the library's calls, through a forwarder that outlives it: a thread that took the file system
// just before it ended still calls into live memory, and from then on the system.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "isfilesystem.h"

class CFaultyFileSystem : public CISFileSystem {
 public:
  enum EOp : int { eWrite = 0, eSync, eRename, eOpen, eClose, eOpCount };

  explicit CFaultyFileSystem(std::string folder);
  ~CFaultyFileSystem() override;
  CFaultyFileSystem(const CFaultyFileSystem&) = delete;
  CFaultyFileSystem& operator=(const CFaultyFileSystem&) = delete;

  // Restarts the counts; the k-th call of op from now on (k from 1) fails
  // with error, and with lasting set every later one too. k = 0 fails nothing.
  void FailNth(EOp op, int k, int error, bool lasting = false);
  // As FailNth for writes, but the write puts at most keep bytes on disk and reports them.
  void ShortenNthWrite(int k, size_t keep, bool lasting = false);
  // Calls of op counted since the last FailNth.
  int Calls(EOp op) const;
  // Whether the planned failure has happened.
  bool Failed() const;
  // The watched folder is told as a file system of its own: what lies there has another device number.
  void OfItsOwn() { m_bOwnDevice = true; }
  static const char* Name(EOp op);

  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Write(int fd, const void* data, size_t length) override;
  int Sync(int fd) override;
  int Close(int fd) override;
  int Rename(const char* from, const char* to) override;
  int Link(const char* from, const char* to) override;
  int Stat(const char* path, struct stat* st) override;

 private:
  bool Watched(const char* path) const;
  // Counts a call of op; true (errno set) when it is the one to fail.
  bool Fails(EOp op);

  const std::string m_sFolder;
  mutable std::mutex m_xMutex;
  std::set<int> m_xFds;
  int m_aCalls[eOpCount] = {};
  EOp m_eOp = eWrite;
  int m_nFailAt = 0;
  int m_nError = 0;
  bool m_bLasting = false;
  bool m_bFailed = false;
  // The bytes a failing write keeps; kFails: none, it fails.
  static constexpr size_t kFails = ~size_t(0);
  size_t m_nKeep = kFails;
  std::atomic<bool> m_bOwnDevice{false};
  CISFileSystem* m_pPrevious;
};
