// One watched share folder of the Windows build: overlapped change reads on the whole subtree,
// polled without waiting by the watcher that owns the item.
#pragma once

#include <cstdint>
#include <vector>

#include "lbtext.h"
#include "winshare/winshare.h"
#include "wintypes.h"

// What an item asks of the watcher that holds it.
class CISSyncWatcherOwner {
 public:
  virtual ~CISSyncWatcherOwner() = default;
  // The watcher's ignore list.
  virtual bool TestIfFileInIgnoreList(const CLBText& fullName) = 0;
  // The sync filter: whether a name below the root folder takes part in synchronisation.
  virtual bool IsIncluded(const CLBText& rootFolder, const CLBText& fullName, DWORD attributes) = 0;
  virtual CLBText GetRootFolder() = 0;
  // The folder changed as a whole (the system dropped its change list).
  virtual void ReportFolderChanged(const CLBText& path) = 0;
  // A message for the engine ("Cannot start watcher: " and the path).
  virtual void ReportMessage(const CLBText& text) = 0;
  // Diagnostics mask: bit 2 start, bit 4 stop, bit 8 change entries in the event log.
  virtual uint32_t DiagnosticsMask() { return 0; }
};

class CISSyncWatcherItem {
 public:
  enum : int { mc_nBufferSize = 10010, mc_nReadSize = 10000, mc_nClosePolls = 1000 };
  enum : DWORD { mc_dwNotifyFilter = 0x5F };

  explicit CISSyncWatcherItem(CISSyncWatcherOwner* owner) : m_pOwner(owner) {}
  ~CISSyncWatcherItem() { __Close(); }
  CISSyncWatcherItem(const CISSyncWatcherItem&) = delete;
  CISSyncWatcherItem& operator=(const CISSyncWatcherItem&) = delete;

  bool StartWatcher(const CLBText& path);
  void StopWatcher();
  // Wakes a poll from another thread: it ends with false.
  void SignalStop();

  bool __InitRead(DWORD& error);
  // True while the item keeps watching.
  bool __PollWatcher(DWORD& error);
  // True when some change record of the completed read matters.
  bool __EvaluateChanges(const uint8_t* buffer, DWORD length);
  void __Close();

  bool IsWatching() const { return m_hDirectory != winsh::INVALID_HANDLE_VALUE; }
  winsh::HANDLE GetDirectoryHandle() const { return m_hDirectory; }
  __int64 GetLastChangeTime() const { return m_i64LastChange; }
  const CLBText& GetPath() const { return m_sPath; }

 private:
  void __NoteChange();

  CISSyncWatcherOwner* m_pOwner;
  winsh::HANDLE m_hDirectory = winsh::INVALID_HANDLE_VALUE;
  winsh::OVERLAPPED m_xOverlapped{};
  winsh::HANDLE m_hReadEvent = nullptr;
  winsh::HANDLE m_hStopEvent = nullptr;
  std::vector<uint8_t> m_aBuffer;
  CLBText m_sPath;
  __int64 m_i64LastChange = 0;
};
