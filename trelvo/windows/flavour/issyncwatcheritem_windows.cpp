/*
 * Watches a folder with its subfolders through overlapped directory reads. StartWatcher opens the
 * folder and puts the first read in place; __PollWatcher, to be called again and again, takes
 * finished reads without waiting, lets __EvaluateChanges judge their records and has __InitRead
 * ask for the next. A change is noted in m_i64LastChange, where 0 stands for none yet. StopWatcher
 * and some failures in __InitRead end the watch through __Close, which itself polls, so the
 * directory handle has to be marked invalid first.
 */
#include "issyncwatcheritem_windows.h"

#include <cstdio>
#include <cstring>

#include "istime.h"
#include "os_implementation.h"
#include "misclib/tracer.h"
#include "winstrings.h"

namespace {
// The name the watcher's reports carry.
const char kSource[] = "ISSyncWatcherItem.cpp";

std::string Utf8(const CLBText& text) {
  const UTF8* u = text.BufferUTF8Const();
  return u ? reinterpret_cast<const char*>(u) : "";
}

DWORD Word(const uint8_t* at) {
  DWORD v;
  std::memcpy(&v, at, 4);
  return v;
}

// An event-log entry of an error and a path ("%d" then "%s").
void EventLog(const char* format, const WCHAR* path, int error) {
  char line[2048];
  snprintf(line, sizeof line, format, error, Utf8(CLBText(path)).c_str());
  winsh::ReportEventLine(line);
}

// A diagnostics entry: what happened and the path.
void EventLogEntry(const char* what, const CLBText& path) {
  winsh::ReportEventLine(std::string("Watcher ") + what + ":   " + Utf8(path));
}

bool EndsWith(const std::wstring& s, const wchar_t* suffix) {
  const size_t n = wcslen(suffix);
  // The size is tested first, because s.size() - n would wrap round for a shorter string.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}
}  // namespace

bool CISSyncWatcherItem::StartWatcher(const CLBText& path) {
  if (IsWatching()) return true;
  const std::string name = Utf8(path);
  // Opening a folder takes the backup flag, and the overlapped flag lets the reads return at once.
  // Sharing deletes too leaves others free to rename or remove the folder.
  winsh::HANDLE h = winsh::CreateFileA(name.c_str(), winsh::FILE_LIST_DIRECTORY,
                                       winsh::FILE_SHARE_READ | winsh::FILE_SHARE_WRITE | winsh::FILE_SHARE_DELETE,
                                       nullptr, winsh::OPEN_EXISTING,
                                       winsh::FILE_FLAG_BACKUP_SEMANTICS | winsh::FILE_FLAG_OVERLAPPED, nullptr);
  if (h == winsh::INVALID_HANDLE_VALUE) {
    // Fetched before the calls below, which could overwrite it.
    const DWORD error = winsh::GetLastError();
    Tracer(eTracerAlways, "ZZ3: - Watcher start failed for %S\n", path.BufferWideConst());
    EventLog("CWatcherThread::WatcherThread_FileSystemWatcher - error %d, %s", path.BufferWideConst(), int(error));
    switch (error) {
      case winsh::ERROR_FILE_NOT_FOUND:
      case winsh::ERROR_PATH_NOT_FOUND:
        if (m_pOwner)
          m_pOwner->ReportMessage(CLBText((std::wstring(L"Cannot start watcher: ") + path.BufferWideConst()).c_str()));
        return false;
      // No watch is running after this answer, so a caller cannot take true as proof of an open
      // handle.
      case winsh::ERROR_INVALID_DRIVE:
      case winsh::ERROR_NOT_READY: return true;  // not available for now
      default: Tracer_Assert(234, kSource, "CISSyncWatcherItem::StartWatcher"); return false;
    }
  }
  m_hDirectory = h;
  if (m_pOwner && (m_pOwner->DiagnosticsMask() & 2)) EventLogEntry("started", path);
  m_sPath = path;
  // Manual reset, initially unset. A stop stays signalled until __PollWatcher resets it.
  m_hReadEvent = winsh::CreateEventA(nullptr, 1, 0, nullptr);
  m_hStopEvent = winsh::CreateEventA(nullptr, 1, 0, nullptr);
  // The system writes here while a read is pending, so the buffer must keep its place; it is
  // allocated once and used again after a restart.
  if (m_aBuffer.empty()) m_aBuffer.assign(mc_nBufferSize, 0);
  DWORD error = 0;
  __InitRead(error);
  return true;
}

void CISSyncWatcherItem::StopWatcher() {
  Tracer(eTracerAlways, "Watcher stopped:   %S\n", m_sPath.BufferWideConst());
  // The path has to be logged before __Close, which clears it.
  if (m_pOwner && (m_pOwner->DiagnosticsMask() & 4)) EventLogEntry("stopped", m_sPath);
  __Close();
}

void CISSyncWatcherItem::SignalStop() {
  // Just sets the event: a later poll acts on it. Without a watch there is no event and nothing
  // happens.
  if (m_hStopEvent) winsh::SetEvent(m_hStopEvent);
}

void CISSyncWatcherItem::__NoteChange() { m_i64LastChange = ISTime::ISGetSystemTime(); }

bool CISSyncWatcherItem::__InitRead(DWORD& error) {
  error = 0;
  // The structure is a member because the system uses it until the read ends, and it is cleared
  // since the last read left its status there.
  m_xOverlapped = winsh::OVERLAPPED{};
  m_xOverlapped.hEvent = m_hReadEvent;
  if (winsh::ReadDirectoryChangesW(m_hDirectory, m_aBuffer.data(), mc_nReadSize, 1, mc_dwNotifyFilter, nullptr,
                                   &m_xOverlapped, nullptr))
    return true;
  error = winsh::GetLastError();
  switch (error) {
    // Too many changes came to be listed. That still counts as a change; the handle stays open,
    // but no new read is pending.
    case winsh::ERROR_NOTIFY_ENUM_DIR: {
      const bool first = m_i64LastChange == 0;
      __NoteChange();
      if (first) {
        if (m_pOwner) m_pOwner->ReportFolderChanged(m_sPath);
        Tracer(eTracerAlways, "Watcher detected changes on path:   %S\n", m_sPath.BufferWideConst());
      }
      return false;
    }
    case winsh::ERROR_ACCESS_DENIED:
    case winsh::ERROR_NOT_READY:
    case winsh::ERROR_FILE_INVALID:
    case winsh::ERROR_DEVICE_NOT_CONNECTED:
      Tracer(eTracerAlways, "Watcher lost contact with path (error = %d) :   %S\n", int(error),
             m_sPath.BufferWideConst());
      Tracer_Assert(313, kSource, "CISSyncWatcherItem::__InitRead");
      // Lost contact counts as a change. Messages that name the path come before this point, as
      // __Close clears it.
      __NoteChange();
      __Close();
      return false;
    case winsh::ERROR_INVALID_HANDLE: return false;
    default:
      EventLog("CISSyncWatcherItem::ReadDirectoryChanges - error #2 = %d : %s", m_sPath.BufferWideConst(), int(error));
      Tracer_Assert(321, kSource, "CISSyncWatcherItem::__InitRead");
      __NoteChange();
      __Close();
      return false;
  }
}

bool CISSyncWatcherItem::__PollWatcher(DWORD& error) {
  error = 0;
  for (;;) {
    if (!IsWatching()) {
      error = winsh::ERROR_INVALID_HANDLE;
      return false;
    }
    const winsh::HANDLE events[2] = {m_hReadEvent, m_hStopEvent};
    // A timeout of 0 makes this a mere look. Of two signalled events the lower index wins, so
    // finished reads are taken before a stop.
    const DWORD r = winsh::WaitForMultipleObjects(2, events, 0, 0);
    if (r == winsh::WAIT_TIMEOUT) return true;
    if (r == winsh::WAIT_OBJECT_0 + 1) {
      winsh::ResetEvent(m_hStopEvent);
      return false;
    }
    if (r == winsh::WAIT_OBJECT_0) {
      DWORD done = 0;
      if (!winsh::GetOverlappedResult(m_hDirectory, &m_xOverlapped, &done, 0)) {
        error = winsh::GetLastError();
        if (error == winsh::ERROR_OPERATION_ABORTED) return false;
        if (error == winsh::ERROR_ACCESS_DENIED) {
          Tracer_Assert(350, kSource, "CISSyncWatcherItem::__PollWatcher");
          return false;
        }
        if (error == winsh::ERROR_IO_INCOMPLETE) {
          winsh::ReportEventLine("*** Incomplete IO\n");
          if (!__InitRead(error)) return false;
          continue;
        }
        Tracer_Assert(379, kSource, "CISSyncWatcherItem::__PollWatcher");
        Tracer_Assert(408, kSource, "CISSyncWatcherItem::__PollWatcher");
        return true;
      }
      // The system never reports more than was asked for.
      if (done > DWORD(mc_nReadSize)) done = mc_nReadSize;
      // Must come before the next __InitRead, which hands the same buffer back to the system.
      if (__EvaluateChanges(m_aBuffer.data(), done)) {
        const bool first = m_i64LastChange == 0;
        __NoteChange();
        if (first && m_pOwner && (m_pOwner->DiagnosticsMask() & 8)) EventLogEntry("changes", m_sPath);
      }
      if (!__InitRead(error)) return false;
      continue;
    }
    if (r == winsh::WAIT_FAILED) {
      error = winsh::GetLastError();
      Tracer(eTracerAlways, "Wait failed (error = %d) on path:   %S\n", int(error), m_sPath.BufferWideConst());
      Tracer_Assert(392, kSource, "CISSyncWatcherItem::__PollWatcher");
      if (!winsh::CancelIo(m_hDirectory)) {
        __Sleep_OS(10);
        Tracer_Assert(396, kSource, "CISSyncWatcherItem::__PollWatcher");
      }
      return false;
    }
    Tracer_Assert(400, kSource, "CISSyncWatcherItem::__PollWatcher");
    if (!winsh::CancelIo(m_hDirectory)) {
      __Sleep_OS(10);
      Tracer_Assert(404, kSource, "CISSyncWatcherItem::__PollWatcher");
    }
    return false;
  }
}

bool CISSyncWatcherItem::__EvaluateChanges(const uint8_t* buffer, DWORD length) {
  if (length == 0 || !buffer) return false;
  const std::wstring base = m_sPath.BufferWideConst() ? m_sPath.BufferWideConst() : L"";
  const wchar_t sep = base.find(L'\\') != std::wstring::npos ? L'\\' : L'/';
  const CLBText root = m_pOwner ? m_pOwner->GetRootFolder() : CLBText();
  uint64_t offset = 0;
  for (;;) {
    if (offset + 16 > length) {
      Tracer_Assert(426, kSource, "CISSyncWatcherItem::__EvaluateChanges");
      return true;
    }
    const uint8_t* record = buffer + offset;
    const DWORD nameBytes = Word(record + 8);
    // The offset has 64 bits, so adding 32-bit sizes from the record cannot wrap. A record that
    // does not fit counts as a change: a name of 10 bytes at offset 0 needs a length of 22.
    if (offset + 12 + nameBytes > length) {
      Tracer_Assert(431, kSource, "CISSyncWatcherItem::__EvaluateChanges");
      return true;
    }
    // The length is in bytes and no NUL ends the name: 10 bytes are five UTF-16 units.
    std::vector<char16_t> name16(nameBytes / 2);
    if (!name16.empty()) std::memcpy(name16.data(), record + 12, name16.size() * 2);
    std::wstring name = Utf16ToWide(name16.data(), name16.size());
    for (auto& c : name)
      if (c == L'\\' || c == L'/') c = sep;
    std::wstring full = base;
    if (!full.empty() && full.back() != sep) full += sep;
    full += name;
    const CLBText fullName(full.c_str());
    const bool ignored = (m_pOwner && m_pOwner->TestIfFileInIgnoreList(fullName)) || EndsWith(full, L".$$$");
    if (!ignored) {
      const DWORD attributes = winsh::GetFileAttributesA(Utf8(fullName).c_str());
      // An entry that is already gone has no attributes for IsIncluded to judge, so it counts as a
      // change.
      if (attributes == winsh::INVALID_FILE_ATTRIBUTES) return true;
      if (!m_pOwner || m_pOwner->IsIncluded(root, fullName, attributes)) return true;
    }
    // Counted from the start of this record; 0 marks the last, and then no record has counted as a
    // change.
    const DWORD next = Word(record);
    if (next == 0) return false;
    offset += next;
  }
}

void CISSyncWatcherItem::__Close() {
  if (m_hDirectory != winsh::INVALID_HANDLE_VALUE) winsh::CloseHandle(m_hDirectory);
  m_hDirectory = winsh::INVALID_HANDLE_VALUE;
  // The pending read has ended once a poll finds the handle invalid.
  for (int i = 0; i < mc_nClosePolls; ++i) {
    DWORD error = 0;
    if (!__PollWatcher(error) && error == winsh::ERROR_INVALID_HANDLE) break;
    __Sleep_OS(10);
  }
  // The events go last, since the pending read refers to one of them until it ends; null then
  // keeps SignalStop from using a closed one.
  if (m_hReadEvent) winsh::CloseHandle(m_hReadEvent);
  if (m_hStopEvent) winsh::CloseHandle(m_hStopEvent);
  m_hReadEvent = m_hStopEvent = nullptr;
  m_sPath = CLBText();
}
