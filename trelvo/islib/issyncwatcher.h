// The folder watcher of one client root context: which synchronised folders
// changed, and how long ago.
#pragma once

#include <vector>

#include "issyncwatcheritem.h"
#include "issyncwatcherthread.h"
#include "lbtext.h"
#include "xpointer.h"
#include "xref.h"

class CXX;

class CISSyncWatcher : public CXRef {
 public:
  explicit CISSyncWatcher(CXX *root);
  ~CISSyncWatcher() override;
  static CXPointer<CISSyncWatcher> NewObject(CXX *root);
  const char *GetObjectName() const override;

  // The index of the watch on path (same canonical path ignoring case), made when there is none.
  int AddWatch(const CLBText &path);
  bool DeleteWatch(int index);
  // Deletes every watch whose folder is no longer there.
  void ValidateWatchers();
  CLBText GetPathName(int index) const;
  int GetWatchIndex(const CLBText &path) const;
  // The first watch whose change is at least threshold seconds old (-1: the default), else -1 with
  // anyChanged telling whether a younger change is pending.
  int GetChangedIndex(int threshold, bool *anyChanged = nullptr);
  // Milliseconds until the first pending change is threshold seconds old (-1: the default): 0 when
  // one is, -1 when none is pending.
  int64_t GetSettleWaitMs(int threshold);
  bool GetAndResetChanges(int index, int threshold);
  void ResetChangedIndex(int index);
  void ResetAllChanges(int index);
  void Clear();
  int GetWatchCount() const { return int(m_vWatches.size()); }
  int GetWatchID(int index) const {
    return index >= 0 && index < int(m_vWatches.size()) ? m_vWatches[size_t(index)].GetWatchID() : 0;
  }
  bool HasWorker() const { return bool(m_pWorker); }
  CISSyncWatcherThread *GetWorker() const { return m_pWorker.get(); }

  CXPointer<CISSyncWatcherThread> __GetWorkerThread();

 private:
  int m_nDefaultThreshold = 1;
  CXPointer<CXX> m_pRoot;
  std::vector<CISSyncWatcherItem> m_vWatches;
  CXPointerX<CISSyncWatcherThread> m_pWorker;
  void __ReleaseWorker();
};
