// The process-wide table of folder monitors that mark watched folders changed,
// and the list of files the engine itself is writing, whose changes are not
// reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/accessmon.h"
#include "iscrit.h"
#include "isthreadbase.h"
#include "lbtext.h"
#include "xpointer.h"

class CXX;

class CISSyncWatcherThread : public CISThreadBase {
 public:
  enum : int { mc_nTableGrowth = 20 };

  struct C_Entry {
    CXX *m_pRoot = nullptr;
    CLBText m_sPath;
    bool m_bChanged = false;
    uint64_t m_u64ChangedMs = 0;  // monotonic time of the first change not yet taken
    int m_nID = -1;               // -1: free slot
    CISSyncWatcherThread *m_pOwner = nullptr;
    AccessMonitorInstance *m_pMonitor = nullptr;
  };

  // A new worker with its thread started.
  static CXPointer<CISSyncWatcherThread> NewObject();
  const char *GetObjectName() const override;
  void ReleasedByCreator() override;
  int MainThread() override;

  // A new watch on path (storage form); its ID. The entry starts changed.
  static int StartWatcherOnPath(const CLBText &path, CXX *root);
  static void StopWatcherOnPath(int id, const CLBText &path);
  // True (once) when the watch changed since the last test, with the monotonic time (ms) of the
  // first of those changes in changedMs; lost when it has no entry, or no monitor (its entry is then
  // freed).
  static bool TestForChanges(int id, bool &lost, uint64_t *changedMs = nullptr);

  // The monitor of a watch (null for none); a manual one is what accessmonInject feeds.
  static AccessMonitorInstance *GetMonitor(int id);
  static int GetTableCapacity();
  static int GetTableCount();

  // The monitors' callbacks: a created, deleted or modified name, each evaluated alike.
  static void accessmonOnCreate(AccessMonitorInstance *monitor, const char *name);
  static void accessmonOnDelete(AccessMonitorInstance *monitor, const char *name);
  static void accessmonOnModify(AccessMonitorInstance *monitor, const char *name);
  static void __EvaluateChanges(AccessMonitorInstance *monitor, const char *name);
  static const AccessMonitorVT accessmonVT;
  // What makes a watch's monitor: the folder monitor of the system, or another with its form.
  using TP_CreateMonitor = AccessMonitorInstance *(*)(const char *path, const AccessMonitorVT *vt, void *context);
  static std::atomic<TP_CreateMonitor> ms_pfnCreateMonitor;

 private:
  static void __AddWatch(int id, AccessMonitorInstance *monitor, const CLBText &path, CXX *root);
  static void __DelWatch(int id, AccessMonitorInstance *monitor);
  static C_Entry *__FindWatch(int id, AccessMonitorInstance *monitor);
  void __Close();

  static CISCritObject &ms_xCrit;
  static C_Entry *ms_pTable;
  static int ms_nCount;
  static int ms_nCapacity;
  static std::atomic<int> ms_nNextID;
};

// Files that the engine writes (restores) and whose changes the watcher must not report.
class CISSyncWatcherIgnoreFile {
 public:
  // How long a file stays hidden after SetFile(path, false), in 100-ns units.
  static const int64_t mc_i64GracePeriod = 20000000LL;

  static void SetFile(const CLBText &path, bool active);
  // True while the file is active, and for the grace period after it was made inactive.
  static bool TestIfFileInIgnoreList(const CLBText &path);
  static void RemoveAllOnPath(const CLBText &path);
  static void RemoveNotActiveOnPath(const CLBText &path);
  static bool AreFilesToRemoveInList(const CLBText &path);
  static void ResetAllFiles();
  static void RemoveAllEntries();
  static int GetCount();

 private:
  struct C_Item {
    bool m_bActive = true;
    int64_t m_i64InactiveSince = 0;
    CLBText m_sPath;
  };
  static bool __IsAtOrBelow(const CLBText &entry, const CLBText &path);
  static void __DropExpired(int64_t now);

  static CISCritObject &ms_xCrit;
  static std::vector<C_Item> ms_xIgnoreFileList;
};
