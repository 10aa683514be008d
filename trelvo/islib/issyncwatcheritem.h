// One watched folder of a folder watcher: its watch in the process-wide table
// and the time of its latest reported change.
#pragma once

#include <cstdint>

#include "issyncwatcherthread.h"
#include "lbtext.h"
#include "xpointer.h"

class CISSyncWatcher;
class CXX;

class CISSyncWatcherItem {
 public:
  // A new item's change lies this far ahead (100-ns units), so it reads as pending until reset.
  static const int64_t mc_i64NewItemAhead = 8640000000000LL;

  CISSyncWatcherItem(CISSyncWatcher *owner, CXX *root);
  ~CISSyncWatcherItem();
  CISSyncWatcherItem(CISSyncWatcherItem &&o) noexcept { __copy(o); }
  CISSyncWatcherItem &operator=(CISSyncWatcherItem &&o) noexcept;
  CISSyncWatcherItem(const CISSyncWatcherItem &) = delete;
  CISSyncWatcherItem &operator=(const CISSyncWatcherItem &) = delete;

  bool StartWatcher(const CLBText &path);
  void StopWatcher();
  // Seconds since the pending change, or -1 when there is none.
  int PollWatcher();
  // As PollWatcher, in milliseconds of the monotonic clock.
  int64_t PollWatcherMs();
  void ResetPoll() {
    m_i64LastChange = 0;
    m_u64ChangeMs = 0;
  }
  // Takes a change first reported at changedMs (monotonic); false when one is pending already.
  bool __SetChanged(uint64_t changedMs);
  void SetIgnoreFile(const CLBText &path) { CISSyncWatcherIgnoreFile::SetFile(path, true); }
  void ResetIgnoreFile(const CLBText &path) { CISSyncWatcherIgnoreFile::SetFile(path, false); }

  const CLBText &GetPath() const { return m_sPath; }
  int GetWatchID() const { return m_nWatchID; }

 private:
  void __Close();
  // Takes everything of o, leaving it empty.
  void __copy(CISSyncWatcherItem &o);

  CISSyncWatcher *m_pOwner = nullptr;
  CXPointer<CISSyncWatcherThread> m_pThread;
  int m_nWatchID = 0;
  CLBText m_sPath;
  int64_t m_i64LastChange = 0;
  uint64_t m_u64ChangeMs = 0;  // the pending change's monotonic time
  CXPointer<CXX> m_pRoot;
};
