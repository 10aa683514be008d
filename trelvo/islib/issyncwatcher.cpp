/*
 * Keeps a list of folder watches and tells which of them hold a change that is old enough to act
 * on. PollWatcherMs gives the age of a watch's change in milliseconds, negative when none is
 * pending, and the methods compare it with a threshold in seconds. A caller finds a watch with
 * GetChangedIndex, or learns from GetSettleWaitMs how long to wait, and clears the change with one
 * of the reset methods. Watches are addressed by their position in the list, so an index holds
 * only until a deletion.
 */
#include "issyncwatcher.h"

#include <algorithm>

#include "isfastfile.h"
#include "tracer.h"
#include "xdevicemgr.h"
#include "xx.h"

CISSyncWatcher::CISSyncWatcher(CXX *root) : m_pRoot(root) { m_pWorker.SetCreator(true); }

CISSyncWatcher::~CISSyncWatcher() { Clear(); }

CXPointer<CISSyncWatcher> CISSyncWatcher::NewObject(CXX *root) {
  return CXPointer<CISSyncWatcher>(new CISSyncWatcher(root));
}

const char *CISSyncWatcher::GetObjectName() const {
  return "virtual const char *CISSyncWatcher::GetObjectName() const";
}

CXPointer<CISSyncWatcherThread> CISSyncWatcher::__GetWorkerThread() {
  if (!m_pWorker) m_pWorker = CISSyncWatcherThread::NewObject().get();
  return CXPointer<CISSyncWatcherThread>(m_pWorker.get());
}

void CISSyncWatcher::__ReleaseWorker() { m_pWorker = nullptr; }

int CISSyncWatcher::GetWatchIndex(const CLBText &path) const {
  const CLBText canonical = CISFastFile::GetCanonicalName(path);
  for (size_t i = 0; i < m_vWatches.size(); ++i) {
    if (CISFastFile::GetCanonicalName(m_vWatches[i].GetPath()).isEqualIcase(canonical)) return int(i);
  }
  return -1;
}

int CISSyncWatcher::AddWatch(const CLBText &path) {
  const int found = GetWatchIndex(path);
  if (found >= 0) return found;
  CISSyncWatcherItem item(this, m_pRoot.get());
  item.StartWatcher(path);
  // Appending leaves the indexes of the existing watches as they are.
  m_vWatches.push_back(std::move(item));
  return int(m_vWatches.size()) - 1;
}

bool CISSyncWatcher::DeleteWatch(int index) {
  if (index < 0 || index >= int(m_vWatches.size())) return false;
  m_vWatches[size_t(index)].StopWatcher();
  // Later watches move down: after deleting index 1 of three, the former 2 is 1.
  m_vWatches.erase(m_vWatches.begin() + index);
  if (m_vWatches.empty()) __ReleaseWorker();
  return true;
}

void CISSyncWatcher::ValidateWatchers() {
  for (size_t i = 0; i < m_vWatches.size();) {
    if (!CXDeviceMgr::VerifyDiskAvailable(m_vWatches[i].GetPath())) {
      DeleteWatch(int(i));
      // Stepping on would skip the watch that moved into this place. The scan starts over, and it
      // ends because each restart has one watch fewer.
      i = 0;
    } else {
      ++i;
    }
  }
}

CLBText CISSyncWatcher::GetPathName(int index) const {
  if (index < 0 || index >= int(m_vWatches.size())) return CLBText();
  return m_vWatches[size_t(index)].GetPath();
}

int CISSyncWatcher::GetChangedIndex(int threshold, bool *anyChanged) {
  if (threshold == -1) threshold = m_nDefaultThreshold;
  bool younger = false;
  for (size_t i = 0; i < m_vWatches.size(); ++i) {
    const int64_t age = m_vWatches[i].PollWatcherMs();
    if (age < 0) continue;
    // The lowest index wins, not the oldest change. With threshold 2, an age of 1500 only counts
    // as younger, while 2000 is returned.
    if (age >= int64_t(threshold) * 1000) return int(i);
    younger = true;
  }
  // Written only when no watch qualifies; after the return above the caller's flag is unchanged.
  if (anyChanged) *anyChanged = younger;
  return -1;
}

int64_t CISSyncWatcher::GetSettleWaitMs(int threshold) {
  if (threshold == -1) threshold = m_nDefaultThreshold;
  int64_t wait = -1;
  for (CISSyncWatcherItem &w : m_vWatches) {
    const int64_t age = w.PollWatcherMs();
    if (age < 0) continue;
    // With threshold 2, ages 500 and 1800 leave 1500 and 200, so the result is 200; an age of 2600
    // is held at 0.
    const int64_t left = std::max<int64_t>(0, int64_t(threshold) * 1000 - age);
    if (wait < 0 || left < wait) wait = left;
  }
  return wait;
}

bool CISSyncWatcher::GetAndResetChanges(int index, int threshold) {
  if (index < 0 || index >= int(m_vWatches.size())) {
    IS_ASSERT();
    return false;
  }
  if (threshold == -1) threshold = m_nDefaultThreshold;
  CISSyncWatcherItem &w = m_vWatches[size_t(index)];
  // A watch without a change fails here even at threshold 0, because its age is negative.
  if (w.PollWatcherMs() < int64_t(threshold) * 1000) return false;
  w.ResetPoll();
  return true;
}

void CISSyncWatcher::ResetChangedIndex(int index) {
  // A negative index means all watches; one past the end is ignored.
  if (index < 0) {
    for (CISSyncWatcherItem &w : m_vWatches) w.ResetPoll();
  } else if (index < int(m_vWatches.size())) {
    m_vWatches[size_t(index)].ResetPoll();
  }
}

void CISSyncWatcher::ResetAllChanges(int index) {
  if (index < 0) {
    for (CISSyncWatcherItem &w : m_vWatches) {
      // Polled first, unlike in ResetChangedIndex, so that what this poll brings in is cleared
      // too.
      w.PollWatcher();
      w.ResetPoll();
    }
  } else if (index < int(m_vWatches.size())) {
    m_vWatches[size_t(index)].PollWatcher();
    m_vWatches[size_t(index)].ResetPoll();
  }
}

// Also run by the destructor. Each watch is stopped before its item is destroyed, and the worker
// is let go only after the last one.
void CISSyncWatcher::Clear() {
  while (!m_vWatches.empty()) {
    m_vWatches.back().StopWatcher();
    m_vWatches.pop_back();
  }
  CISSyncWatcherIgnoreFile::RemoveAllEntries();
  __ReleaseWorker();
}
