/*
 * Ties one watched folder to its watch in the process-wide table and turns the table's change flag
 * into an age. A poll takes the flag, keeps the time of the first change since the last reset and
 * returns the milliseconds since then, or -1 for none. m_i64LastChange serves as the pending mark,
 * with zero for nothing pending, while the age is counted from m_u64ChangeMs. Before StartWatcher
 * has fetched a worker, a poll returns -1.
 */
#include "issyncwatcheritem.h"

#include "isclock.h"
#include "issynccommon.h"
#include "issyncwatcher.h"
#include "istime.h"
#include "xlog.h"
#include "xx.h"

CISSyncWatcherItem::CISSyncWatcherItem(CISSyncWatcher *owner, CXX *root)
    : m_pOwner(owner), m_i64LastChange(ISTime::ISGetSystemTime() + mc_i64NewItemAhead), m_pRoot(root) {}

CISSyncWatcherItem::~CISSyncWatcherItem() { __Close(); }

CISSyncWatcherItem &CISSyncWatcherItem::operator=(CISSyncWatcherItem &&o) noexcept {
  if (&o != this) {
    __Close();
    __copy(o);
  }
  return *this;
}

// Emptying o leaves the watch with one owner: with ID 0 and no path, o's __Close stops no watch
// and removes no ignore entries.
void CISSyncWatcherItem::__copy(CISSyncWatcherItem &o) {
  m_pOwner = o.m_pOwner;
  m_pThread = o.m_pThread;
  o.m_pThread = nullptr;
  m_nWatchID = o.m_nWatchID;
  o.m_nWatchID = 0;
  m_sPath = o.m_sPath;
  o.m_sPath = CLBText();
  m_i64LastChange = o.m_i64LastChange;
  o.m_i64LastChange = 0;
  m_u64ChangeMs = o.m_u64ChangeMs;
  o.m_u64ChangeMs = 0;
  m_pRoot = o.m_pRoot;
  o.m_pRoot = nullptr;
}

bool CISSyncWatcherItem::StartWatcher(const CLBText &path) {
  m_pThread = m_pOwner->__GetWorkerThread();
  m_nWatchID = CISSyncWatcherThread::StartWatcherOnPath(path, m_pRoot.get());
  if (m_nWatchID > 0) {
    m_sPath = path;
    __CXLog::Log(EXLog_WatchStarted, path);
  }
  return true;
}

void CISSyncWatcherItem::StopWatcher() {
  CISSyncCommon::Tracer("Watcher stopped:   %S\n", m_sPath.BufferWideConst());
  __Close();
}

void CISSyncWatcherItem::__Close() {
  if (m_nWatchID > 0) {
    CISSyncWatcherThread::StopWatcherOnPath(m_nWatchID, m_sPath);
    __CXLog::Log(EXLog_WatchStopped, m_sPath);
  }
  m_nWatchID = 0;
  if (!m_sPath.isEmpty()) CISSyncWatcherIgnoreFile::RemoveAllOnPath(m_sPath);
}

// A pending change keeps its time: the age is that of the oldest change not yet taken, from the moment
// the monitor reported it.
bool CISSyncWatcherItem::__SetChanged(uint64_t changedMs) {
  if (m_i64LastChange != 0) return false;
  m_i64LastChange = ISTime::ISGetSystemTime();
  m_u64ChangeMs = changedMs;
  __CXLog::Log(EXLog_FirstChange, m_sPath);
  return true;
}

int64_t CISSyncWatcherItem::PollWatcherMs() {
  if (!m_pThread) return -1;
  bool lost = false;
  uint64_t changedMs = 0;
  // With a change already pending, the test still clears the table's flag, but __SetChanged
  // refuses the newer time.
  if (CISSyncWatcherThread::TestForChanges(m_nWatchID, lost, &changedMs)) __SetChanged(changedMs);
  if (lost) {
    CISSyncCommon::Tracer("Watcher lost contact with path :   %S\n", m_sPath.BufferWideConst());
    m_nWatchID = 0;
    m_pThread = nullptr;
  }
  if (m_i64LastChange == 0) return -1;
  // A new item's change lies ahead of the wall clock: it reads as a day old.
  if (m_i64LastChange > ISTime::ISGetSystemTime()) return 86400000;
  const uint64_t now = CISClock::Get().MonotonicMs();
  return now > m_u64ChangeMs ? int64_t(now - m_u64ChangeMs) : 0;
}

int CISSyncWatcherItem::PollWatcher() {
  const int64_t ms = PollWatcherMs();
  // Rounds down, so 999 ms gives 0 and 1999 ms gives 1; -1 is kept apart because -1 / 1000 would
  // be 0.
  return ms < 0 ? -1 : int(ms / 1000);
}
