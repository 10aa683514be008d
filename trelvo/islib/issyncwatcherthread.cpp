/*
 * Keeps one table of folder watches for the whole process and a list of files whose changes are to
 * be passed over. A monitor's callback finds its entry, tests the changed name against the ignore
 * list and the sync filter, and sets the entry's flag with the time of the first change.
 * TestForChanges later takes that flag by watch ID. The table and the list each have their own
 * lock; a callback holds the table's lock while it takes the list's.
 */
#include "issyncwatcherthread.h"

#include <cstring>
#include <cwchar>

#include "defines.h"
#include "isclock.h"
#include "isfastfile.h"
#include "isfastfileitem.h"
#include "issynccommon.h"
#include "istime.h"
#include "tracer.h"
#include "xsyncfilter.h"
#include "xx.h"

CISCritObject &CISSyncWatcherThread::ms_xCrit = *new CISCritObject;  // outlives library threads at exit
CISSyncWatcherThread::C_Entry *CISSyncWatcherThread::ms_pTable = nullptr;
int CISSyncWatcherThread::ms_nCount = 0;
int CISSyncWatcherThread::ms_nCapacity = 0;
std::atomic<int> CISSyncWatcherThread::ms_nNextID{0};
std::atomic<CISSyncWatcherThread::TP_CreateMonitor> CISSyncWatcherThread::ms_pfnCreateMonitor{&accessmonCreate};

void CISSyncWatcherThread::accessmonOnCreate(AccessMonitorInstance *monitor, const char *name) {
  __EvaluateChanges(monitor, name);
}

void CISSyncWatcherThread::accessmonOnDelete(AccessMonitorInstance *monitor, const char *name) {
  __EvaluateChanges(monitor, name);
}

void CISSyncWatcherThread::accessmonOnModify(AccessMonitorInstance *monitor, const char *name) {
  __EvaluateChanges(monitor, name);
}

const AccessMonitorVT CISSyncWatcherThread::accessmonVT = {&accessmonOnCreate, &accessmonOnDelete, &accessmonOnModify,
                                                           nullptr};

CXPointer<CISSyncWatcherThread> CISSyncWatcherThread::NewObject() {
  CXPointer<CISSyncWatcherThread> t(new CISSyncWatcherThread());
  t->StartThread();
  return t;
}

const char *CISSyncWatcherThread::GetObjectName() const {
  return "virtual const char *CISSyncWatcherThread::GetObjectName() const";
}

// All work happens in the monitors' callbacks.
int CISSyncWatcherThread::MainThread() { return 0; }

void CISSyncWatcherThread::ReleasedByCreator() {
  __Close();
  CISThreadBase::ReleasedByCreator();
}

int CISSyncWatcherThread::StartWatcherOnPath(const CLBText &path, CXX *root) {
  const UTF8 *fs = path.BufferFileNameConst();
  const char *name = fs ? reinterpret_cast<const char *>(fs) : "";
  // Held across creation so that the monitor's first events find their entry.
  CISCrit lock(ms_xCrit);
  AccessMonitorInstance *monitor = ms_pfnCreateMonitor.load()(name, &accessmonVT, nullptr);
  // IDs start at 1, which leaves 0 free to mean no ID in __FindWatch.
  const int id = ++ms_nNextID;
  // A null monitor is entered as well; TestForChanges reports such a watch as lost.
  __AddWatch(id, monitor, path, root);
  return id;
}

void CISSyncWatcherThread::StopWatcherOnPath(int id, const CLBText &) { __DelWatch(id, nullptr); }

void CISSyncWatcherThread::__AddWatch(int id, AccessMonitorInstance *monitor, const CLBText &path, CXX *root) {
  // StartWatcherOnPath already holds this lock, so it must be one that its holder can take again.
  CISCrit lock(ms_xCrit);
  int slot = -1;
  for (int i = 0; i < ms_nCount; ++i) {
    // A stopped watch leaves its slot inside ms_nCount, and the first such slot is used again
    // before the table grows.
    if (ms_pTable[i].m_nID < 1) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    if (ms_nCount == ms_nCapacity) {
      const int capacity = ms_nCapacity + mc_nTableGrowth;
      C_Entry *grown = new C_Entry[size_t(capacity)];
      // Growing moves the entries, so a C_Entry pointer is good only while the lock is held.
      for (int i = 0; i < ms_nCount; ++i) grown[i] = ms_pTable[i];
      delete[] ms_pTable;
      ms_pTable = grown;
      ms_nCapacity = capacity;
    }
    slot = ms_nCount++;
  }
  C_Entry &e = ms_pTable[slot];
  e.m_pRoot = root;
  e.m_sPath = path;
  // Starting as changed makes the first test report the folder, so what it held before the watch
  // began is looked at too.
  e.m_bChanged = true;
  e.m_u64ChangedMs = CISClock::Get().MonotonicMs();
  e.m_nID = id;
  e.m_pOwner = nullptr;
  e.m_pMonitor = monitor;
}

// The caller holds ms_xCrit. A positive id decides alone; otherwise the monitor is compared, and a
// null monitor matches nothing, since entries without a monitor would all fit it.
CISSyncWatcherThread::C_Entry *CISSyncWatcherThread::__FindWatch(int id, AccessMonitorInstance *monitor) {
  for (int i = 0; i < ms_nCount; ++i) {
    C_Entry &e = ms_pTable[i];
    if (e.m_nID < 1) continue;
    if (id > 0 ? e.m_nID == id : (monitor != nullptr && e.m_pMonitor == monitor)) return &e;
  }
  return nullptr;
}

void CISSyncWatcherThread::__DelWatch(int id, AccessMonitorInstance *monitor) {
  AccessMonitorInstance *drop = nullptr;
  {
    CISCrit lock(ms_xCrit);
    C_Entry *e = __FindWatch(id, monitor);
    if (!e) return;
    if (!e->m_pMonitor || e->m_pOwner) IS_ASSERT();
    // The pointer is taken out before the slot is freed, because another watch may fill the slot
    // as soon as the lock is released.
    drop = e->m_pMonitor;
    e->m_nID = -1;
    e->m_pMonitor = nullptr;
    e->m_pRoot = nullptr;
    e->m_sPath = CLBText();
  }
  // Outside the lock: the monitor's thread may be waiting for it in a callback.
  accessmonFree(drop);
}

bool CISSyncWatcherThread::TestForChanges(int id, bool &lost, uint64_t *changedMs) {
  CISCrit lock(ms_xCrit);
  C_Entry *e = __FindWatch(id, nullptr);
  if (!e) {
    IS_ASSERT();
    lost = true;
    return false;
  }
  // Filled in even when the result is false; the time then belongs to a change that was taken
  // earlier.
  if (changedMs != nullptr) *changedMs = e->m_u64ChangedMs;
  if (!e->m_pMonitor) {
    // No monitor could be made: the folder is taken once, then the watch counts as lost.
    const bool changed = e->m_bChanged;
    e->m_nID = -1;
    e->m_pRoot = nullptr;
    e->m_sPath = CLBText();
    lost = true;
    return changed;
  }
  if (!e->m_bChanged) return false;
  // Reading and clearing under one lock loses no change: a callback that comes later sets the flag
  // again with a new time.
  e->m_bChanged = false;
  return true;
}

AccessMonitorInstance *CISSyncWatcherThread::GetMonitor(int id) {
  CISCrit lock(ms_xCrit);
  C_Entry *e = __FindWatch(id, nullptr);
  return e ? e->m_pMonitor : nullptr;
}

int CISSyncWatcherThread::GetTableCapacity() {
  CISCrit lock(ms_xCrit);
  return ms_nCapacity;
}

// Counts slots up to the last one in use, free ones between them included.
int CISSyncWatcherThread::GetTableCount() {
  CISCrit lock(ms_xCrit);
  return ms_nCount;
}

void CISSyncWatcherThread::__EvaluateChanges(AccessMonitorInstance *monitor, const char *name) {
  CISCrit lock(ms_xCrit);
  C_Entry *e = __FindWatch(0, monitor);
  if (!e) {
    IS_ASSERT();
    return;
  }
  CLBText rel(reinterpret_cast<const UTF8 *>(name ? name : ""));
  CISFastFile::ReplaceSlashesForStorage(rel);
  CLBText full(e->m_sPath);
  // An empty name stands for the watched folder itself, so its own path is evaluated.
  if (!rel.isEmpty()) full.AppendPath(rel, false);
  if (CISSyncWatcherIgnoreFile::TestIfFileInIgnoreList(full)) return;
  const WCHAR *w = full.BufferWideConst();
  const size_t n = w ? wcslen(w) : 0;
  // Names ending in .$$$ never mark the folder; the length test keeps the comparison from starting
  // before the text.
  if (n >= 4 && wcscmp(w + n - 4, L".$$$") == 0) return;
  const uint32_t attrib = CISFastFileItem::GetAttributes_ST(full);
  // A name that can't be read, as after a deletion, and a directory count as changes without
  // asking the filter. The filter decides only for files that exist.
  bool change = attrib == INVALID_FILE_ATTRIBUTES || (attrib & __FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!change) {
    CXSyncFilter *filter = e->m_pRoot ? e->m_pRoot->GetSyncFilter() : nullptr;
    change = filter == nullptr || filter->IsIncluded(e->m_sPath, rel, attrib, -1, nullptr);
  }
  if (!change) return;
  // Later changes leave the time alone: with changes at 100 and 250 ms and no test between them,
  // the entry keeps 100.
  if (!e->m_bChanged) e->m_u64ChangedMs = CISClock::Get().MonotonicMs();
  e->m_bChanged = true;
}

// Trims free slots from the end only, since live entries stay where they are: used, free, used,
// free, free shrinks from five slots to three. The array is released once no slot is left, and the
// next __AddWatch allocates it anew.
void CISSyncWatcherThread::__Close() {
  CISCrit lock(ms_xCrit);
  for (int i = 0; i < ms_nCount; ++i) {
    if (ms_pTable[i].m_pOwner == this) ms_pTable[i].m_nID = -1;
  }
  while (ms_nCount > 0 && ms_pTable[ms_nCount - 1].m_nID < 1) --ms_nCount;
  if (ms_nCount == 0) {
    delete[] ms_pTable;
    ms_pTable = nullptr;
    ms_nCapacity = 0;
  }
}

// ---- files the engine writes ------------------------------------------------------------

CISCritObject &CISSyncWatcherIgnoreFile::ms_xCrit = *new CISCritObject;  // outlives library threads at exit
std::vector<CISSyncWatcherIgnoreFile::C_Item> CISSyncWatcherIgnoreFile::ms_xIgnoreFileList;

// True when entry is path itself or lies under it. For path /a/b, the entry /a/b/c passes because
// a separator follows the first four characters, while /a/bc fails there; only then is the prefix
// compared, ignoring case.
bool CISSyncWatcherIgnoreFile::__IsAtOrBelow(const CLBText &entry, const CLBText &path) {
  const WCHAR *e = entry.BufferWideConst();
  const WCHAR *p = path.BufferWideConst();
  if (!e || !p) return false;
  const size_t ne = wcslen(e), np = wcslen(p);
  if (ne < np) return false;
  if (ne > np && e[np] != L'/' && e[np] != L'\\') return false;
  return CLBText(std::wstring(e, np).c_str()).isEqualIcase(path);
}

// The caller holds the lock. Active entries don't expire; one made inactive at second 10 is still
// kept at 11 and dropped at 12, as the grace period is two seconds.
void CISSyncWatcherIgnoreFile::__DropExpired(int64_t now) {
  std::erase_if(ms_xIgnoreFileList,
                [now](const C_Item &i) { return !i.m_bActive && now - i.m_i64InactiveSince >= mc_i64GracePeriod; });
}

void CISSyncWatcherIgnoreFile::SetFile(const CLBText &path, bool active) {
  const CLBText canonical = CISFastFile::GetCanonicalName(path);
  const int64_t now = ISTime::ISGetSystemTime();
  CISCrit lock(ms_xCrit);
  for (C_Item &i : ms_xIgnoreFileList) {
    if (i.m_sPath.lengthWide() == canonical.lengthWide() && i.m_sPath.isEqualIcase(canonical)) {
      // Only the step from active to inactive sets the time, so repeating the call with false
      // doesn't lengthen the grace period.
      if (i.m_bActive && !active) i.m_i64InactiveSince = now;
      i.m_bActive = active;
      return;
    }
  }
  // Making an unlisted file inactive adds nothing, so no grace period starts for it.
  if (active) ms_xIgnoreFileList.push_back({true, 0, canonical});
}

bool CISSyncWatcherIgnoreFile::TestIfFileInIgnoreList(const CLBText &path) {
  const CLBText canonical = CISFastFile::GetCanonicalName(path);
  const int64_t now = ISTime::ISGetSystemTime();
  CISCrit lock(ms_xCrit);
  // Expired entries go before the search, so a match is either active or within its grace period.
  __DropExpired(now);
  for (const C_Item &i : ms_xIgnoreFileList) {
    if (i.m_sPath.lengthWide() == canonical.lengthWide() && i.m_sPath.isEqualIcase(canonical)) return true;
  }
  return false;
}

void CISSyncWatcherIgnoreFile::RemoveAllOnPath(const CLBText &path) {
  const CLBText canonical = CISFastFile::GetCanonicalName(path);
  CISCrit lock(ms_xCrit);
  std::erase_if(ms_xIgnoreFileList, [&](const C_Item &i) { return __IsAtOrBelow(i.m_sPath, canonical); });
}

// Drops inactive entries at once, without waiting for their grace period; active ones stay.
void CISSyncWatcherIgnoreFile::RemoveNotActiveOnPath(const CLBText &path) {
  const CLBText canonical = CISFastFile::GetCanonicalName(path);
  CISCrit lock(ms_xCrit);
  std::erase_if(ms_xIgnoreFileList,
                [&](const C_Item &i) { return !i.m_bActive && __IsAtOrBelow(i.m_sPath, canonical); });
}

// Tells whether RemoveNotActiveOnPath would find anything to drop for the same path.
bool CISSyncWatcherIgnoreFile::AreFilesToRemoveInList(const CLBText &path) {
  const CLBText canonical = CISFastFile::GetCanonicalName(path);
  CISCrit lock(ms_xCrit);
  for (const C_Item &i : ms_xIgnoreFileList) {
    if (!i.m_bActive && __IsAtOrBelow(i.m_sPath, canonical)) return true;
  }
  return false;
}

void CISSyncWatcherIgnoreFile::ResetAllFiles() {
  const int64_t now = ISTime::ISGetSystemTime();
  CISCrit lock(ms_xCrit);
  for (C_Item &i : ms_xIgnoreFileList) {
    // Entries that are inactive already keep their earlier time and expire as planned.
    if (i.m_bActive) i.m_i64InactiveSince = now;
    i.m_bActive = false;
  }
}

void CISSyncWatcherIgnoreFile::RemoveAllEntries() {
  CISCrit lock(ms_xCrit);
  ms_xIgnoreFileList.clear();
}

int CISSyncWatcherIgnoreFile::GetCount() {
  CISCrit lock(ms_xCrit);
  return int(ms_xIgnoreFileList.size());
}
