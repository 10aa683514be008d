/*
 * Implements one file item: opening, reading and writing, locks, folder search, and static helpers
 * that work on names. A file opened for writing as temporary collects its content under a second
 * name, and Close syncs it and renames it into place, keeping the old version aside until that has
 * worked. If this is interrupted, the next open of the same name finishes or undoes it from the
 * copies left on disk. SaveFile and the copy function are built on that path, so their target
 * keeps its old content until Close(false). Results come back as return values, with the reason in
 * the item's last error.
 */
#include "isfastfileitem.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

#include "defines.h"
#include "isfilesystem.h"
#include "issynccommon.h"
#include "istime.h"
#include "macfs.h"
#include "os_implementation.h"
#include "tracer.h"

void (*CISFastFileItem::ms_pfnReplaceStep)(int step) = nullptr;
// While null, Write passes the full size on. When set, its answer caps the bytes of a single
// Write, so callers then see a short write.
int (*CISFastFileItem::ms_pfnWriteLimit)(int size) = nullptr;

namespace {
// New content waits under the first suffix and the old version under the second while a file is
// replaced. The folder walk in isfastfilecalc.cpp tests for the first one by its own literal, so
// the two must change together.
const WCHAR kTemp[] = L".$$$";
const WCHAR kPrevious[] = L".$_$";
const WCHAR kLock[] = L".lck";

CLBText With(const CLBText& name, const WCHAR* suffix) {
  CLBText r(name);
  r.append(suffix);
  return r;
}

// Turns a caller's name into its file-system form. The check only reports problems and does not
// stop the operation. Helpers such as __Rename and __Unlink expect a name that has already been
// through here.
CLBText FsName(const CLBText& name, bool wildcards = false) {
  CLBText fs;
  CISFastFile::ConvertToFileSystemName(fs, name);
  IS_VERIFY_FILENAME(fs, wildcards);
  return fs;
}

void Step(int n) { CISFastFileItem::ReplaceStep(n); }

const WCHAR* NameOrEmpty(const CLBText& t) {
  const WCHAR* w = t.BufferWideConst();
  return w ? w : L"";
}
}  // namespace

CISFastFileItem::CISFastFileItem() : m_hFile(NULL_HANDLE), m_hLockFile(NULL_HANDLE) {
  memset(&m_xFindData, 0, sizeof(m_xFindData));
}

// Destroying an item without Close(false) discards what was written: a file opened with 'w' is
// deleted, or its temporary is.
CISFastFileItem::~CISFastFileItem() {
  CloseError();
  delete[] m_pUTF8Name;
}

// ---- open and close -----------------------------------------------------------------

void CISFastFileItem::CloseError() {
  // The lock file goes last, so it is still held while Close removes a discarded file.
  FindClose();
  Close(true);
  CloseLock();
}

bool CISFastFileItem::IsOpened() const { return __IsHandleValid(m_hFile); }

// Settles an interrupted replacement before the temporary is created again. If the name is missing
// but the previous version exists, Close had already synced the temporary before moving the old
// file away, so a temporary found now is complete and is preferred. Without one, the previous
// version gets its name back.
void CISFastFileItem::__RepairBeforeTemporaryWrite() {
  const CLBText prev = With(m_sName, kPrevious);
  const CLBText temp = With(m_sName, kTemp);
  if (!__FileExist_OS(m_sName) && __FileExist_OS(prev)) {
    if (__FileExist_OS(temp))
      __Rename(m_sName, temp);
    else
      __Rename(m_sName, prev);
  }
  const uint32_t e = __Unlink(prev);
  // Not found is the normal case: no replacement was interrupted.
  if (e != 0 && e != ERROR_FILE_NOT_FOUND) IS_ASSERT();
}

// Called after an open did not find the name, and true when the name exists again. It works on
// m_sName, which must already hold the converted name.
bool CISFastFileItem::__RepairForRead() {
  const CLBText prev = With(m_sName, kPrevious);
  const CLBText temp = With(m_sName, kTemp);
  if (!__FileExist_OS(prev)) return false;
  if (__FileExist_OS(temp)) {
    __Rename(m_sName, temp);
    // The previous version is removed only once the new one is seen in place; until then it is the
    // copy to fall back on.
    if (!__FileExist_OS(m_sName)) return false;
    __Unlink(prev);
    return true;
  }
  __Rename(m_sName, prev);
  return __FileExist_OS(m_sName);
}

bool CISFastFileItem::__FileNameForOpen(const CLBText& name, CLBText& fs) {
  fs = FsName(name);
  // A missing file passes, since its attributes differ from those of a folder; whether it may be
  // missing is decided by the open itself.
  if (__GetFileAttributes_OS(fs) != __FILE_ATTRIBUTE_DIRECTORY) return true;
  m_dwLastError = ERROR_ACCESS_DENIED;
  Tracer_AssertZZZZ(__LINE__, IS_SOURCE_NAME, __PRETTY_FUNCTION__);
  return false;
}

namespace {
struct OpenMode {
  bool read = false, write = false, plus = false, makeFolders = false, shared = false, owner = false;
};

// Exactly one of 'r' and 'w' is expected. 'm' makes missing folders, 's' lets others write at the
// same time, 'p' limits the file to its owner, and 'b' changes nothing. A null mode is read like
// an empty one.
OpenMode ParseOpenMode(const char* mode) {
  OpenMode m;
  for (const char* p = mode ? mode : ""; *p; ++p) {
    switch (*p) {
      case 'r': m.read = true; break;
      case 'w': m.write = true; break;
      case '+': m.plus = true; break;
      case 'b': break;
      case 'm': m.makeFolders = true; break;
      case 's': m.shared = true; break;
      case 'p': m.owner = true; break;
      default: IS_ASSERT(); break;
    }
  }
  if (m.read == m.write) IS_ASSERT();
  return m;
}
}  // namespace

// Creates the file or empties an existing one. Only a sharing violation is waited for, 100 tries
// with 10 ms between them or about one second; other errors end the loop at once.
HANDLE CISFastFileItem::__CreateForWrite(const CLBText& name, DWORD access, bool shared) {
  HANDLE h = NULL_HANDLE;
  for (int attempt = 0; attempt < 100; ++attempt) {
    h = __CreateFile_OS(name, access, shared ? FILE_SHARE_WRITE : 0, CREATE_ALWAYS, 0, nullptr);
    if (__IsHandleValid(h)) break;
    m_dwLastError = ::GetLastError();
    if (m_dwLastError != ERROR_SHARING_VIOLATION) break;
    IS_ASSERT();
    Sleep(10);
  }
  return h;
}

HANDLE CISFastFileItem::__OpenExisting(const CLBText& name, DWORD access, bool shared) {
  const DWORD share = FILE_SHARE_READ | (shared ? FILE_SHARE_WRITE : 0);
  HANDLE h = __CreateFile_OS(name, access, share, OPEN_EXISTING, 0, nullptr);
  if (!__IsHandleValid(h)) {
    m_dwLastError = ::GetLastError();
    // A missing name may be the gap in an interrupted replacement, so the repair runs and the open
    // is tried once more.
    if ((m_dwLastError == ERROR_FILE_NOT_FOUND || m_dwLastError == ERROR_PATH_NOT_FOUND) && __RepairForRead()) {
      h = __CreateFile_OS(name, access, share, OPEN_EXISTING, 0, nullptr);
      if (!__IsHandleValid(h)) m_dwLastError = ::GetLastError();
    }
  }
  return h;
}

bool CISFastFileItem::Open(const CLBText& name, const char* mode, bool temporary) {
  if (m_bAttached || name.isEmpty()) IS_ASSERT();
  // Whatever the item still had open is dropped first, including a write that was not closed with
  // Close(false).
  CloseError();
  CLBText fs;
  if (!__FileNameForOpen(name, fs)) return false;
  OpenMode m = ParseOpenMode(mode);
  const bool w = m.write;
  m_bWritten = w;
  m_bWriteThrough = false;
  m_bTemporary = temporary;
  // "rb" asks for reading, "wb" for writing and "r+b" for both.
  DWORD access = (w || m.plus) ? GENERIC_WRITE : 0;
  if (m.read || !(w || m.plus)) access |= GENERIC_READ;
  // Write access alone counts as unsynced, so a file that was created but never written to is
  // synced by Close as well.
  m_bUnsynced = (access & GENERIC_WRITE) != 0;
  m_sName = fs;
  CLBText toOpen = fs;
  // For reading, the temporary flag has no effect: the name itself is opened, and Close renames
  // only what was opened with 'w'.
  if (temporary && w) {
    toOpen = With(fs, kTemp);
    // Must run before the create below, which empties the temporary and with it what may be the
    // only complete new version.
    __RepairBeforeTemporaryWrite();
  }
  m_sOpenedName = toOpen;
  // Runs at most twice, because the second round is entered only by clearing makeFolders.
  for (;;) {
    HANDLE h = w ? __CreateForWrite(toOpen, access, m.shared) : __OpenExisting(toOpen, access, m.shared);
    // The mode is narrowed before the handle is stored in the item, so no content goes in while
    // others may still read the file.
    if (__IsHandleValid(h) && m.owner && w && CISFileSystem::Get().ChangeMode(h.m_nFd, 0600) != 0) {
      m_dwLastError = ::GetLastError();
      __CloseHandle_OS_File(h);
      return false;
    }
    if (__IsHandleValid(h)) {
      m_hFile = h;
      m_dwLastError = 0;
      return true;
    }
    switch (m_dwLastError) {
      case ERROR_SHARING_VIOLATION:
      case ERROR_ACCESS_DENIED:
      // A refusal of the system with no form of its own here (a read-only or full disk, ...).
      case DWORD(-1):
      case 0: return false;
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        if (m.makeFolders) {
          // Once: the missing folders are made and the open runs again.
          m.makeFolders = false;
          CLBText folder, leaf;
          fs.SplitPath(folder, leaf);
          if (!folder.isEmpty()) MKDir_ST(folder, true);
          IS_VERIFY_FILENAME(fs, false);
          continue;
        }
        return false;
      default: IS_ASSERT(); return false;
    }
  }
}

// Ends the open file. With discard, a file opened with 'w' is deleted; otherwise its content is
// synced and, for a temporary, moved into place. True means that all of this worked, and false is
// also the answer when nothing was open.
bool CISFastFileItem::Close(bool discard) {
  // The range has to be released while the handle is still open.
  if (m_nRangeState) UnLockRange();
  // An attached handle belongs to whoever gave it, so it is forgotten here and not closed. The
  // regular way to let go of one is AttachHandle with an invalid handle.
  if (m_bAttached) {
    IS_ASSERT();
    m_hFile = NULL_HANDLE;
    m_bAttached = false;
    return false;
  }
  if (!__IsHandleValid(m_hFile)) return false;
  // Content that may not be on the disk never replaces what is there.
  bool synced = true;
  DWORD syncError = 0;
  // The sync comes before the renames. The repair relies on this when it takes a leftover
  // temporary for complete.
  if (!discard && m_bUnsynced) {
    Step(mc_nStepSync);
    synced = __FlushFileBuffers_OS(m_hFile);
    if (!synced) syncError = ::GetLastError();
  }
  m_bUnsynced = false;
  bool result = __CloseHandle_OS_File(m_hFile);
  if (!result) {
    m_dwLastError = ::GetLastError();
    IS_ASSERT();
  } else {
    m_dwLastError = 0;
  }
  if (!synced && m_bWritten) {
    result = false;
    m_dwLastError = syncError;
  }
  m_hFile = NULL_HANDLE;
  // The flags are copied and cleared now, so that each return below leaves the item ready for the
  // next open.
  const bool written = m_bWritten;
  const bool temporary = m_bTemporary;
  m_bWritten = false;
  m_bTemporary = false;
  if (!written) return result;
  // The opened name is the temporary, or the file itself when it was written directly. A direct
  // write that failed without discard is left on disk and reported as false.
  if (discard || (temporary && !result)) {
    const DWORD failed = m_dwLastError;
    const uint32_t e = Unlink_ST(m_sOpenedName);
    m_dwLastError = e;
    if (e) IS_ASSERT();
    if (!discard) {
      // Brings back the reason of the failure, which the result of the unlink has just
      // overwritten.
      m_dwLastError = failed ? failed : ERROR_ACCESS_DENIED;
      return false;
    }
    return e == 0;
  }
  if (!temporary) return result;
  // For "a.txt" the order is: "a.txt" becomes "a.txt.$_$", "a.txt.$$$" becomes "a.txt", then
  // "a.txt.$_$" is removed. A stop between the two renames leaves no "a.txt" but both copies,
  // which is the state the repair functions look for.
  const CLBText prev = With(m_sName, kPrevious);
  const CLBText temp = With(m_sName, kTemp);
  Step(1);
  bool backedUp = false;
  if (__FileExist_OS(m_sName)) {
    if (UnlinkForced_ST(prev)) IS_ASSERT();
    Step(2);
    // A failed backup rename keeps the name: the final rename still replaces
    // it in one step, so one version is always in place.
    backedUp = Rename_ST(prev, m_sName) == 0;
  }
  Step(mc_nStepPlace);
  const uint32_t e = Rename_ST(m_sName, temp);
  if (e == 0 && result) {
    Step(4);
    if (UnlinkForced_ST(prev)) IS_ASSERT();
    return true;
  }
  if (e != ERROR_ALREADY_EXISTS) IS_ASSERT();
  // The new version could not be placed, so the old one gets its name back.
  if (backedUp) {
    const uint32_t back = Rename_ST(m_sName, prev);
    if (back != 0 && back != ERROR_FILE_NOT_FOUND && back != ERROR_ALREADY_EXISTS) IS_ASSERT();
  }
  // While the name holds no version the temporary stays for the repair on the next open.
  if (__FileExist_OS(m_sName)) Unlink_ST(temp);
  // Callers see this one error for a failed replacement, whatever the rename reported.
  m_dwLastError = ERROR_ACCESS_DENIED;
  return false;
}

// ---- I/O ------------------------------------------------------------------------------

int CISFastFileItem::Read(void* buffer, int size) {
  if (!__IsHandleValid(m_hFile)) {
    IS_ASSERT();
    return 0;
  }
  const int r = __ReadFile_OS(m_hFile, buffer, size);
  if (r < 0) {
    m_dwLastError = ERROR_ACCESS_DENIED;
    return 0;
  }
  m_dwLastError = 0;
  return r;
}

// May write less than asked, so callers compare the result with the size. A failure gives 0, not a
// negative value, and an attached handle is refused.
int CISFastFileItem::Write(const void* data, int size) {
  if (!__IsHandleValid(m_hFile)) return 0;
  if (m_bAttached) {
    IS_ASSERT();
    return 0;
  }
  if (size < 1) IS_ASSERT();
  if (ms_pfnWriteLimit) size = std::min(size, ms_pfnWriteLimit(size));
  const int r = size < 0 ? -1 : __WriteFile_OS(m_hFile, data, size);
  // A failed write may still have changed the file, so it counts as unsynced too.
  if (r != 0) m_bUnsynced = true;
  if (r < 0) {
    m_dwLastError = ERROR_ACCESS_DENIED;
    return 0;
  }
  m_dwLastError = 0;
  return r;
}

__int64 CISFastFileItem::Seek(__int64 offset, int origin) {
  if (!__IsHandleValid(m_hFile)) {
    IS_ASSERT();
    return 0;
  }
  m_dwLastError = 0;
  return __SetFilePointer_OS(m_hFile, offset, origin);
}

// Records are numbered from 0 and have one fixed size. The offset is multiplied in 64 bits: record
// 40000 of 65536 bytes starts at 2621440000, which an int cannot hold. A partly read record counts
// as failure.
bool CISFastFileItem::ReadRecord(void* buffer, int recordSize, int index) {
  const __int64 at = __int64(recordSize) * __int64(index);
  if (Seek(at, 0) != at) return false;
  return Read(buffer, recordSize) == recordSize;
}

bool CISFastFileItem::WriteRecord(const void* data, int recordSize, int index) {
  const __int64 at = __int64(recordSize) * __int64(index);
  if (Seek(at, 0) != at) return false;
  return Write(data, recordSize) == recordSize;
}

// A size that cannot be determined is given as 0, the same as for an empty file.
__int64 CISFastFileItem::FileSize() {
  if (!__IsHandleValid(m_hFile) || m_bAttached) {
    IS_ASSERT();
    return 0;
  }
  const __int64 s = __FileSize_Handle_OS(m_hFile);
  return s < 0 ? 0 : s;
}

bool CISFastFileItem::SetEOF() {
  if (!__IsHandleValid(m_hFile)) {
    IS_ASSERT();
    return false;
  }
  // Set before the call, so that Close syncs even when cutting the file fails.
  m_bUnsynced = true;
  if (!__SetEOF_OS(m_hFile)) {
    m_dwLastError = ::GetLastError();
    IS_ASSERT();
    return false;
  }
  return true;
}

bool CISFastFileItem::Flush() {
  if (!__IsHandleValid(m_hFile) || !__FlushFileBuffers_OS(m_hFile)) return false;
  // Close skips its own sync after this, unless another write or SetEOF follows.
  m_bUnsynced = false;
  return true;
}

// ---- locks ------------------------------------------------------------------------------

bool CISFastFileItem::LockRange(bool exclusive, __int64 offset, __int64 length) {
  if (m_nRangeState) UnLockRange();
  m_nRangeState = 1 + (exclusive ? 1 : 0);
  m_i64RangeOffset = offset;
  m_i64RangeLength = length;
  CISSyncCommon::LoggerStatic(5, "LockRange   %5lld, %3lld - %S\n", (long long)offset, (long long)length,
                              NameOrEmpty(m_sName));
  if (__LockFile_OS(m_hFile, offset, length)) return true;
  m_dwLastError = ::GetLastError();
  m_nRangeState = 0;
  return false;
}

bool CISFastFileItem::UnLockRange() {
  if (!m_nRangeState) return true;
  CISSyncCommon::LoggerStatic(5, "UnLockRange %5lld, %3lld - %S\n", (long long)m_i64RangeOffset,
                              (long long)m_i64RangeLength, NameOrEmpty(m_sName));
  // Cleared before the unlock is tried, so a failed unlock is not repeated by Close. Holding no
  // range counts as success.
  m_nRangeState = 0;
  if (__UnlockFile_OS(m_hFile, m_i64RangeOffset, m_i64RangeLength)) return true;
  m_dwLastError = ::GetLastError();
  return false;
}

// Opens a shared file for reading and writing and locks a range of it, trying up to 100 times. On
// success the item keeps both the open file and the range until Close.
bool CISFastFileItem::CreateOpenAndLock(const CLBText& name, bool* created, bool create, __int64 offset, __int64 length,
                                        bool writeThrough) {
  if (created) *created = false;
  CLBText fs;
  if (!__FileNameForOpen(name, fs)) return false;
  if (m_bAttached || name.isEmpty() || IsOpened() || m_nRangeState) IS_ASSERT();
  CloseError();
  // Not marked as written, so Close neither deletes nor renames this file, even when it discards.
  m_bWritten = m_bTemporary = false;
  m_bUnsynced = true;
  m_sOpenedName = CLBText();
  m_sName = fs;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (create)
      m_hFile = CreateFileW(fs, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            writeThrough ? FILE_FLAG_WRITE_THROUGH : 0, nullptr);
    else
      m_hFile = CreateFileW(fs, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    m_dwLastError = ::GetLastError();
    if (__IsHandleValid(m_hFile)) {
      if (!create) {
        // Gives whoever creates the file time to put its first content in: up to 20 waits of 200
        // ms, four seconds in all, while it holds 9 bytes or less. After that the file is used as
        // it is.
        for (int i = 0; i < 20 && __FileSize_Handle_OS(m_hFile) <= 9; ++i) Sleep(200);
      }
      if (!LockRange(create, offset, length)) {
        __CloseHandle_OS_File(m_hFile);
        m_hFile = NULL_HANDLE;
        continue;
      }
      // Asked only under the lock. If two callers open a new file, the second gets the lock after
      // the first and no longer counts as its creator once the first has written something.
      if (created) *created = __FileSize_Handle_OS(m_hFile) == 0;
      m_dwLastError = 0;
      return true;
    }
    m_hFile = NULL_HANDLE;
    if (m_dwLastError == ERROR_SHARING_VIOLATION) {
      Sleep(200);
      CISSyncCommon::LoggerStatic(0, "Retrying open - %S\n", NameOrEmpty(fs));
      continue;
    }
    // Without create, a missing file is an ordinary answer for the caller and not an error in the
    // program.
    if (create || m_dwLastError != ERROR_FILE_NOT_FOUND) IS_ASSERT();
    return false;
  }
  CISSyncCommon::LoggerStatic(0, "Open retry timeout in %s - %S\n", __PRETTY_FUNCTION__, NameOrEmpty(fs));
  IS_ASSERT();
  return false;
}

// Takes a lock on a separate file beside the named one. Calls nest: while the lock is held, a
// further call only raises the count and does not look at the name, so nested calls must mean the
// same file.
bool CISFastFileItem::LockFileAccess(const CLBText& name) {
  if (name.isEmpty()) IS_ASSERT();
  if (__IsHandleValid(m_hLockFile)) {
    ++m_nLockFileCount;
    return true;
  }
  const CLBText fs = FsName(With(name, kLock));
  HANDLE h = CreateFileW(fs, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, 0, nullptr);
  if (!__IsHandleValid(h)) {
    IS_ASSERT();
    return false;
  }
  if (!__LockFile_OS(h, 0, 1)) {
    __CloseHandle_OS_File(h);
    IS_ASSERT();
    return false;
  }
  m_hLockFile = h;
  m_nLockFileCount = 1;
  return true;
}

// Only the call that brings the count to zero releases the lock. The lock file itself stays on
// disk until RemoveLockFile deletes it.
bool CISFastFileItem::UnlockFileAccess() {
  --m_nLockFileCount;
  if (m_nLockFileCount > 0) return true;
  if (m_nLockFileCount < 0 || !__IsHandleValid(m_hLockFile)) IS_ASSERT();
  m_nLockFileCount = 0;
  if (!__IsHandleValid(m_hLockFile)) return false;
  const bool ok = __UnlockFile_OS(m_hLockFile, 0, 1);
  __CloseHandle_OS_File(m_hLockFile);
  m_hLockFile = NULL_HANDLE;
  return ok;
}

bool CISFastFileItem::RemoveLockFile(const CLBText& name) {
  if (name.isEmpty()) IS_ASSERT();
  // A lock still held by this item must be released first.
  if (__IsHandleValid(m_hLockFile)) {
    IS_ASSERT();
    return false;
  }
  return __DeleteFile_OS(FsName(With(name, kLock)));
}

void CISFastFileItem::CloseLock() {
  if (!__IsHandleValid(m_hLockFile)) return;
  while (__IsHandleValid(m_hLockFile) && m_nLockFileCount > 0) UnlockFileAccess();
  // Reached when the handle is open but its count is not above zero; the lock is released all the
  // same.
  if (__IsHandleValid(m_hLockFile)) {
    IS_ASSERT();
    UnlockFileAccess();
  }
}

// Lends a foreign handle to the item for reading; an invalid handle ends the loan. The item does
// not close it, so the giver must keep it open as long as it is attached.
bool CISFastFileItem::AttachHandle(HANDLE h) {
  if (__IsHandleValid(h)) {
    if (!m_bAttached && IsOpened()) {
      IS_ASSERT();
      // The item's own file is dropped before its handle would be overwritten, and a pending write
      // is lost with it.
      CloseError();
    }
    m_bAttached = true;
    m_hFile = h;
    return true;
  }
  if (m_bAttached) {
    m_bAttached = false;
    m_hFile = NULL_HANDLE;
  }
  return true;
}

// ---- directory search -----------------------------------------------------------------

namespace {
// Escapes the characters of special for fnmatch: a search pattern keeps its '*' and '?', and '['
// and ']' are plain characters.
std::string EscapePattern(const char* s, const char* special) {
  std::string r;
  for (; *s; ++s) {
    // "a[1]*.txt" becomes "a\[1\]*.txt": the star still matches anything, while the brackets match
    // only themselves.
    if (strchr(special, *s)) r += '\\';
    r += *s;
  }
  return r;
}
}  // namespace

void CISFastFileItem::FindClose() {
  m_bSearchActive = false;
  // Swapping with an empty vector gives the memory back, which clear() would not do. Long listings
  // would otherwise stay with the item.
  std::vector<SFound>().swap(m_vFound);
}

// Puts the entry at the current index into m_xFindData. False means that it is of the kind not
// searched for, and the caller moves on.
bool CISFastFileItem::__TakeEntry() {
  const SFound& entry = m_vFound[m_nSearchIndex];
  const std::string& leaf = entry.m_sName;
  const std::string p = m_sFoundFolder + leaf;
  struct stat st;
  bool looked = false;
  // A symbolic link is never taken for a folder: walks do not follow it. A folder's listing
  // says which entries are folders; only where it cannot say is the entry looked at.
  bool dir = entry.m_uType == DT_DIR;
  if (entry.m_uType == DT_UNKNOWN) {
    looked = CISFileSystem::Get().Stat(p.c_str(), &st) == 0;
    dir = looked && S_ISDIR(st.st_mode);
  }
  // Entries of the other kind are passed over before anything is read of them.
  if (m_bSearchDirectories ? !dir || leaf == "." || leaf == ".." : dir) return false;
  CLBText name(reinterpret_cast<const UTF8*>(leaf.c_str()));
  const WCHAR* w = name.BufferWideConst();
  size_t n = w ? wcslen(w) : 0;
  // Longer names are cut here to leave room for the closing zero.
  if (n > 1023) n = 1023;
  if (w) wmemcpy(m_xFindData.cFileName, w, n);
  m_xFindData.cFileName[n] = 0;
  m_xFindData.dwFileAttributes = dir ? __FILE_ATTRIBUTE_DIRECTORY : 0;
  m_xFindData.ftCreationTime = Int64ToFileTime(0);
  __int64 size = 0;
  if (!dir) {
    // One look at the file gives its size and times.
    const bool found = looked || CISFileSystem::Get().Stat(p.c_str(), &st) == 0;
    // A file that cannot be looked at is still listed, with size -1, so both halves below become
    // 0xFFFFFFFF.
    size = found ? __int64(st.st_size) : -1;
    if (found && S_ISREG(st.st_mode)) {
      m_xFindData.ftLastAccessTime = Int64ToFileTime(__TimeToFileTime(st.st_atime));
      m_xFindData.ftLastWriteTime = Int64ToFileTime(__TimeToFileTime(st.st_mtime));
    }
  }
  // The size is split into two 32-bit halves: 5 GiB, 5368709120 bytes, gives high 1 and low
  // 1073741824.
  m_xFindData.nFileSizeHigh = DWORD(uint64_t(size) >> 32);
  m_xFindData.nFileSizeLow = DWORD(uint64_t(size) & 0xFFFFFFFFu);
  return true;
}

// Lists the folder once: the names matching the pattern (a leading '.' only when the pattern
// names it), in the folder's own order. A missing folder has no entries; any other failure to
// list one ends the search with its errno.
const WCHAR* CISFastFileItem::__FindFirstConverted(const CLBText& patternIn, bool directories) {
  CLBText pattern;
  CISFastFile::ConvertToFileSystemName(pattern, patternIn);
  IS_VERIFY_FILENAME(pattern, true);
  FindClose();
  const int n = pattern.lengthWide();
  const WCHAR* pw = pattern.BufferWideConst();
  // "*.*" is cut to "*", because fnmatch would otherwise demand a dot and miss names without an
  // extension.
  if (n >= 4 && pw && wcscmp(pw + n - 3, L"*.*") == 0) pattern.setlengthWide(n - 2);
  CLBText leaf;
  pattern.SplitPath(m_sSearchFolder, leaf);
  const UTF8* folder = m_sSearchFolder.BufferFileNameConst();
  const UTF8* last = leaf.BufferUTF8Const();
  m_sFoundFolder = folder ? reinterpret_cast<const char*>(folder) : "";
  m_sFoundFolder += '/';
  const char* leafText = last ? reinterpret_cast<const char*>(last) : "";
  m_bFindFailed = false;
  int error = 0;
  if (strpbrk(leafText, "*?") == nullptr) {
    // A plain name is looked up, not searched for: a name that cannot be looked up is not there.
    struct stat st;
    if (CISFileSystem::Get().Stat((m_sFoundFolder + leafText).c_str(), &st) == 0)
      m_vFound.push_back({leafText, static_cast<unsigned char>(S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN)});
  } else if (DIR* d = opendir(m_sFoundFolder.c_str())) {
    const std::string match = EscapePattern(leafText, "[]\\");
    for (;;) {
      // readdir returns null at the end and on failure alike; only an errno set since this line
      // shows a failure.
      errno = 0;
      const dirent* e = readdir(d);
      if (e == nullptr) {
        error = errno;
        break;
      }
      // Name and type are copied, because the entry is valid only until the next readdir or
      // closedir. As the whole listing is taken first, a caller may remove the folders it finds
      // while it goes through them.
      if (fnmatch(match.c_str(), e->d_name, FNM_PERIOD) == 0) m_vFound.push_back({e->d_name, e->d_type});
    }
    closedir(d);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    error = errno;
  }
  if (error != 0) {
    // The folder exists but cannot be listed: its error, never "no entries".
    FindClose();
    // Put back just before ::GetLastError is asked, since closing and freeing may have changed
    // errno.
    errno = error;
    SetLastError(::GetLastError());
    m_bFindFailed = true;
    return nullptr;
  }
  if (m_vFound.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return nullptr;
  }
  m_bSearchActive = true;
  SetLastError(0);
  m_bSearchDirectories = directories;
  m_nSearchIndex = 0;
  // The first match may be of the other kind; FindNext then looks for the next fitting one and
  // ends the search if there is none.
  if (__TakeEntry()) return m_xFindData.cFileName;
  return FindNext();
}

const WCHAR* CISFastFileItem::FindFirst(const CLBText& pattern, bool directories) {
  return __FindFirstConverted(pattern, directories);
}

// The name returned lies in m_xFindData and is overwritten by the next step, so it must be copied
// to be kept. After the last entry the search is closed and further calls return null.
const WCHAR* CISFastFileItem::FindNext() {
  if (!m_bSearchActive) return nullptr;
  for (;;) {
    ++m_nSearchIndex;
    if (m_nSearchIndex >= m_vFound.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      FindClose();
      return nullptr;
    }
    if (__TakeEntry()) {
      SetLastError(0);
      return m_xFindData.cFileName;
    }
  }
}

// All results share one buffer, made on first use and freed with the item, so a name is good only
// until the next call.
const UTF8* CISFastFileItem::__ToUTF8(const WCHAR* name) {
  if (!name) return nullptr;
  if (!m_pUTF8Name) m_pUTF8Name = new UTF8[4096];
  CLBText t(name);
  const UTF8* u = t.BufferUTF8Const();
  if (!convertFileNameToCanonicalPrecomposed(reinterpret_cast<char*>(m_pUTF8Name), 4096,
                                             u ? reinterpret_cast<const char*>(u) : ""))
    IS_ASSERT();
  return m_pUTF8Name;
}

const UTF8* CISFastFileItem::FindFirstUTF8(const UTF8* pattern, bool directories) {
  return __ToUTF8(__FindFirstConverted(CLBText(pattern), directories));
}

const UTF8* CISFastFileItem::FindNextUTF8() { return __ToUTF8(FindNext()); }

// ---- named files ------------------------------------------------------------------------

bool CISFastFileItem::FileExist(const CLBText& name) { return __FileExist_OS(FsName(name)); }
// Takes a name already in file-system form, unlike FileExist.
bool CISFastFileItem::__FileExist(const CLBText& name) { return __FileExist_OS(name); }

uint32_t CISFastFileItem::GetAttributes_ST(const CLBText& name) {
  if (name.isEmpty()) return INVALID_FILE_ATTRIBUTES;
  return __GetFileAttributes_OS(FsName(name));
}

// No attribute is changed here: true only says that the file exists. ClearAttributes_ST likewise
// reports just whether the name can be found.
bool CISFastFileItem::SetAttributes_ST(const CLBText& name, int) {
  if (name.isEmpty()) return false;
  return __FileExist_OS(FsName(name));
}

uint32_t CISFastFileItem::ClearAttributes_ST(const CLBText& name, uint32_t) {
  if (name.isEmpty()) {
    IS_ASSERT();
    return ERROR_ACCESS_DENIED;
  }
  if (__GetFileAttributes_OS(FsName(name)) != INVALID_FILE_ATTRIBUTES) return 0;
  return ::GetLastError();
}

__int64 CISFastFileItem::FileSize(const CLBText& name) {
  const __int64 s = __FileSize_Name_OS(FsName(name, true));
  return s < 0 ? 0 : s;
}

// The target comes first and the source second. A failure is retried for about two seconds, 20
// tries with 100 ms between them, but not when the source is gone or the target exists, as waiting
// would not help.
uint32_t CISFastFileItem::__Rename(const CLBText& target, const CLBText& source) {
  uint32_t e = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (__MoveFile_OS(source, target)) return 0;
    e = ::GetLastError();
    if (!__FileExist_OS(source) || __FileExist_OS(target)) return e;
    if (attempt < 19) Sleep(100);
  }
  return e;
}

uint32_t CISFastFileItem::Rename_ST(const CLBText& target, const CLBText& source) {
  return __Rename(FsName(target), FsName(source));
}

// A file that is not there gives ERROR_FILE_NOT_FOUND, and callers decide whether that matters.
// Errors other than this and a denied access are retried.
uint32_t CISFastFileItem::__Unlink(const CLBText& name) {
  uint32_t e = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (__DeleteFile_OS(name)) return 0;
    e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_ACCESS_DENIED) return e;
    // The delete failed but the file has gone meanwhile, which is the wanted outcome.
    if (!__FileExist_OS(name)) return 0;
    if (attempt < 19) Sleep(100);
  }
  return e;
}

uint32_t CISFastFileItem::Unlink_ST(const CLBText& name) { return __Unlink(FsName(name)); }

void CISFastFileItem::UnlinkWithCopies_ST(const CLBText& name) {
  // The copies have to go as well: a previous version left behind would be renamed back by the
  // repair on the next open for reading.
  for (const CLBText& n : {name, With(name, kTemp), With(name, kPrevious)}) __Unlink(FsName(n));
}

// Unlike Unlink_ST, a missing file is success, which suits clearing away a leftover. Names shorter
// than five characters are refused.
uint32_t CISFastFileItem::UnlinkForced_ST(const CLBText& name, bool) {
  const CLBText fs = FsName(name);
  if (fs.lengthWide() < 5) {
    IS_ASSERT();
    return ERROR_FILE_NOT_FOUND;
  }
  const uint32_t e = __Unlink(fs);
  return e == ERROR_FILE_NOT_FOUND ? 0 : e;
}

// Makes a folder, and with parents also the missing ones above it. The first pass finds out that a
// parent is missing and makes it by recursion; the second pass then tries the folder itself again.
// A folder that already exists counts as success.
uint32_t CISFastFileItem::MKDir_ST(const CLBText& name, bool parents) {
  const CLBText fs = FsName(name);
  const WCHAR* w = fs.BufferWideConst();
  if (fs.lengthWide() == 6 && w && w[5] == L':') return 0;
  uint32_t failure = 0xFFFFFFFFu;
  for (int pass = 0; pass < 2; ++pass) {
    bool parentMissing = false;
    for (int attempt = 0; attempt < 10 && !parentMissing; ++attempt) {
      if (__CreateDirectory_OS(fs)) return 0;
      const uint32_t e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
        parentMissing = true;
        break;
      }
      const uint32_t a = __GetFileAttributes_OS(fs);
      if (e == ERROR_ALREADY_EXISTS) {
        if (a == __FILE_ATTRIBUTE_DIRECTORY) return 0;
        // Attributes of 0 mean that a plain file already has this name.
        if (a == 0) return ERROR_ACCESS_DENIED;
        IS_ASSERT();
        return ERROR_ALREADY_EXISTS;
      }
      if (a != INVALID_FILE_ATTRIBUTES) {
        IS_ASSERT();
        return a == __FILE_ATTRIBUTE_DIRECTORY ? 0 : ERROR_ACCESS_DENIED;
      }
      // The folder's own error: the look at its attributes has set errno again.
      failure = e;
      if (attempt < 9) Sleep(10);
    }
    if (!parentMissing || !parents) continue;
    CLBText parent, leaf;
    const WCHAR* s = fs.BufferWideConst();
    int cut = fs.lengthWide() - 1;
    while (cut >= 0 && s[cut] != L'/' && s[cut] != L'\\') --cut;
    // Ends the recursion near the root. For "/abc/d" the separator is at 4 and "/abc" is made
    // first; for "/abc" it is at 0 and the search for parents stops.
    if (cut < 3) return failure;
    parent = fs.substringWide(0, cut);
    if (MKDir_ST(parent, true) != 0) return failure;
  }
  return failure;
}

// A folder that is already gone counts as removed.
uint32_t CISFastFileItem::RMDir_ST(const CLBText& name) {
  if (__RemoveDirectory_OS(FsName(name))) return 0;
  const uint32_t e = ::GetLastError();
  return e == ERROR_FILE_NOT_FOUND ? 0 : e;
}

uint32_t CISFastFileItem::CopyFile_ST(const CLBText& target, const CLBText& source) {
  // The names go on unconverted, because the copy opens both through Open, which converts them.
  return __CopyFile_OS(target, source, false) ? 0 : ::GetLastError();
}

// ---- whole files -----------------------------------------------------------------------

unsigned char* CISFastFileItem::LoadFile(const CLBText& name, int* size) {
  // The caller owns the returned array and frees it with delete[]. It has one zero byte behind the
  // content, not counted in size, so text can be used as a string. Null with size 0 is returned on
  // failure and also for an empty file. The file goes through a handle of its own, so one already
  // open in this item is not disturbed.
  if (size) *size = 0;
  if (name.isEmpty()) IS_ASSERT();
  const CLBText fs = FsName(name);
  HANDLE h = __CreateFile_OS(fs, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, nullptr);
  if (!__IsHandleValid(h)) return nullptr;
  const __int64 n = __SetFilePointer_OS(h, 0, 2);
  // The upper bound keeps the size plus its closing zero within an int.
  if (n >= 0x7FFFFFF1 || n == 0 || __SetFilePointer_OS(h, 0, 0) != 0) {
    IS_ASSERT();
    __CloseHandle_OS_File(h);
    return nullptr;
  }
  auto* data = new unsigned char[size_t(n) + 1];
  const int r = __ReadFile_OS(h, data, int(n));
  __CloseHandle_OS_File(h);
  if (r != int(n)) {
    IS_ASSERT();
    delete[] data;
    return nullptr;
  }
  data[n] = 0;
  if (size) *size = int(n);
  return data;
}

CXPointer<CXBuffer> CISFastFileItem::LoadFile(const CLBText& name) {
  int size = 0;
  unsigned char* data = LoadFile(name, &size);
  if (!data) return CXPointer<CXBuffer>();
  CXPointer<CXBuffer> b = CXBuffer::NewObject(size + 1);
  b->SetData(data, size + 1);
  // The zero byte is stored but not counted: a file of 5 bytes fills 6 and reports 5.
  b->SetCurrSize(size);
  delete[] data;
  return b;
}

// Writes through the temporary, so an existing file keeps its content unless all bytes were
// written and Close has put them in place.
bool CISFastFileItem::SaveFile(const CLBText& name, const void* data, int size) {
  if (!Open(name, "wb", true)) return false;
  if (Write(data, size) == size) return Close(false);
  // Saved because Close(true) sets the last error anew.
  const DWORD e = m_dwLastError;
  Close(true);
  m_dwLastError = e ? e : ERROR_ACCESS_DENIED;
  return false;
}

void CISFastFileItem::GetFullPath(CLBText& result, const CLBText& name) {
  IS_ASSERT();
  const int length = name.lengthWide();
  if (length >= 2049) {
    result = CLBText(L"\\\\\\\\\\");
    return;
  }
  const WCHAR* text = NameOrEmpty(name);
  // Strips leading ".\" and "..\" parts only: "..\.\a\b" moves the start to 3, then to 5, and
  // gives "a\b".
  int at = 0;
  // Going up from the empty base leaves it empty.
  for (;;) {
    if (at + 2 <= length && text[at] == L'.' && text[at + 1] == L'\\') {
      at += 2;
    } else if (at + 3 <= length && text[at] == L'.' && text[at + 1] == L'.' && text[at + 2] == L'\\') {
      at += 3;
    } else {
      break;
    }
  }
  result = name.substringWide(at, length - at);
}

// ---- copying -------------------------------------------------------------------------------

bool IsExpectedOpenRefusal(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_FILE_NOT_FOUND ||
         err == ERROR_PATH_NOT_FOUND;
}

namespace {
// An open that failed: checked unless the reason lies outside the program; its error stays the last.
bool OpenRefused(const CISFastFileItem& item) {
  const DWORD e = item.GetLastError();
  if (!IsExpectedOpenRefusal(e)) IS_ASSERT();
  SetLastError(e);
  return false;
}
}  // namespace

bool __CopyFile_OS(CLBText to, CLBText from, bool failIfExists) {
  if (failIfExists && __FileExist_OS(to)) {
    SetLastError(ERROR_FILE_EXISTS);
    return false;
  }
  CISFastFile src, dst;
  if (!src->Open(from, "rb", false)) return OpenRefused(src.Item());
  // The target is written as a temporary, so a copy that fails half way leaves the existing file
  // as it was.
  if (!dst->Open(to, "wb", true)) return OpenRefused(dst.Item());
  const __int64 total = src->FileSize();
  // Copies in pieces of at most 128 KiB: 200000 bytes take one of 131072 and one of 68928. For an
  // empty source the loop does not run, and Close puts an empty file in place.
  const int chunk = int(total < 131072 ? total : 131072);
  CXPointer<CXBuffer> buffer = CXBuffer::NewObject(chunk > 0 ? chunk : 1);
  unsigned char* p = buffer->GetBufPointer();
  __int64 copied = 0;
  while (copied < total) {
    const int r = src->Read(p, chunk);
    if (r < 1) break;
    const int w = dst->Write(p, r);
    if (w > 0) copied += w;
    if (w != r) break;
  }
  // A source that became shorter or a short write ends up here, and the temporary is thrown away.
  if (copied != total) {
    IS_ASSERT();
    dst->FindClose();
    dst->Close(true);
    dst->CloseLock();
    return false;
  }
  dst->Close(false);
  return true;
}
