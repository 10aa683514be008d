// The library's file object: one open file, one directory search, one locked
// range and one lock file; writes can go through a temporary name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isfastfile.h"
#include "isqueue.h"
#include "lbtext.h"
#include "wintypes.h"
#include "xbuffer.h"

// Copies from to to through a temporary name; false with last error 80 when
// failIfExists is set and to exists.
bool __CopyFile_OS(CLBText to, CLBText from, bool failIfExists);

// A file locked by another program, or removed with or without its folder since it was listed (the
// user changing the folder meanwhile): an open refused without an internal check.
bool IsExpectedOpenRefusal(DWORD err);

class CISFastFileItem {
 public:
  CISFastFileItem();
  ~CISFastFileItem();
  CISFastFileItem(const CISFastFileItem&) = delete;
  CISFastFileItem& operator=(const CISFastFileItem&) = delete;

  // Open, close and I/O. Mode letters: r, w, +, b; m makes missing folders of
  // a written file, s shares it for writing, p gives a written file mode 0600.
  bool Open(const CLBText& name, const char* mode, bool temporary);
  bool Close(bool discard);
  void CloseError();
  bool IsOpened() const;
  DWORD GetLastError() const { return m_dwLastError; }
  int Read(void* buffer, int size);
  int Write(const void* data, int size);
  __int64 Seek(__int64 offset, int origin);
  __int64 Tell() { return Seek(0, 1); }
  bool ReadRecord(void* buffer, int recordSize, int index);
  bool WriteRecord(const void* data, int recordSize, int index);
  __int64 FileSize();
  bool SetEOF();
  bool Flush();

  // Locks.
  bool LockRange(bool exclusive, __int64 offset, __int64 length);
  bool UnLockRange();
  // With create the file is written through (each write synced) unless writeThrough is false, for a caller that
  // syncs its own changes.
  bool CreateOpenAndLock(const CLBText& name, bool* created, bool create, __int64 offset, __int64 length,
                         bool writeThrough = true);
  bool LockFileAccess(const CLBText& name);
  bool UnlockFileAccess();
  bool RemoveLockFile(const CLBText& name);
  void CloseLock();
  bool AttachHandle(HANDLE h);

  // Directory search.
  const WCHAR* FindFirst(const CLBText& pattern, bool directories);
  const WCHAR* FindNext();
  const UTF8* FindFirstUTF8(const UTF8* pattern, bool directories);
  const UTF8* FindNextUTF8();
  void FindClose();
  // True when the last FindFirst found the folder but could not list it (::GetLastError() says why).
  bool FindFailed() const { return m_bFindFailed; }
  const __WIN32_FIND_DATAW& GetFindData() const { return m_xFindData; }
  __int64 GetFoundSize() const {
    return __int64((uint64_t(m_xFindData.nFileSizeHigh) << 32) | m_xFindData.nFileSizeLow);
  }

  // Named files.
  static bool FileExist(const CLBText& name);
  static bool __FileExist(const CLBText& name);
  static uint32_t GetAttributes_ST(const CLBText& name);
  static bool SetAttributes_ST(const CLBText& name, int attributes);
  static uint32_t ClearAttributes_ST(const CLBText& name, uint32_t attributes);
  static __int64 FileSize(const CLBText& name);
  static uint32_t __Rename(const CLBText& target, const CLBText& source);
  static uint32_t Rename_ST(const CLBText& target, const CLBText& source);
  static uint32_t __Unlink(const CLBText& name);
  static uint32_t Unlink_ST(const CLBText& name);
  // Removes a file together with the temporary and previous copies that a committing write of it left.
  static void UnlinkWithCopies_ST(const CLBText& name);
  static uint32_t UnlinkForced_ST(const CLBText& name, bool flag = false);
  static uint32_t MKDir_ST(const CLBText& name, bool parents);
  static uint32_t RMDir_ST(const CLBText& name);
  static uint32_t CopyFile_ST(const CLBText& target, const CLBText& source);
  bool Rename(const CLBText& target, const CLBText& source) { return Store(Rename_ST(target, source)); }
  bool Unlink(const CLBText& name) { return Store(Unlink_ST(name)); }
  bool UnlinkForced(const CLBText& name) { return Store(UnlinkForced_ST(name)); }
  bool MKDir(const CLBText& name, bool parents) { return Store(MKDir_ST(name, parents)); }
  bool RMDir(const CLBText& name) { return Store(RMDir_ST(name)); }
  bool ClearAttributes(const CLBText& name, uint32_t a) { return Store(ClearAttributes_ST(name, a)); }

  // Whole files.
  unsigned char* LoadFile(const CLBText& name, int* size);
  CXPointer<CXBuffer> LoadFile(const CLBText& name);
  bool SaveFile(const CLBText& name, const void* data, int size);
  // The name with its leading "..\" and ".\" resolved against an empty base; a name of 2049 or
  // more characters gives five backslashes. Nothing calls it: each call reports an assertion.
  void GetFullPath(CLBText& result, const CLBText& name);

  // Test seam: called at each step of putting a file in place. Step 0 comes before the content is
  // synced on a close that keeps it; 1 to 4 around the renames of a committing close, 3 before the
  // new content takes the name. A file made once under a temporary name and linked into place
  // takes steps 0 and 3 too.
  enum : int { mc_nStepSync = 0, mc_nStepPlace = 3 };
  static void (*ms_pfnReplaceStep)(int step);
  static void ReplaceStep(int step) {
    if (ms_pfnReplaceStep) ms_pfnReplaceStep(step);
  }
  // Test seam: given the size of a write, the bytes it may write at most (a
  // short write when fewer; a negative result fails it).
  static int (*ms_pfnWriteLimit)(int size);

  CISQueueLink m_xQueueLink;

 private:
  bool Store(uint32_t e) {
    m_dwLastError = e;
    return e == 0;
  }
  // The file-system name of name; false (last error 5) for a folder.
  bool __FileNameForOpen(const CLBText& name, CLBText& fs);
  void __RepairBeforeTemporaryWrite();
  bool __RepairForRead();
  // One open of name for Open; an invalid handle with the last error stored.
  HANDLE __CreateForWrite(const CLBText& name, DWORD access, bool shared);
  HANDLE __OpenExisting(const CLBText& name, DWORD access, bool shared);
  bool __TakeEntry();
  const UTF8* __ToUTF8(const WCHAR* name);
  const WCHAR* __FindFirstConverted(const CLBText& fsPattern, bool directories);

  DWORD m_dwLastError = 0;
  bool m_bSearchDirectories = false;
  __WIN32_FIND_DATAW m_xFindData;
  CLBText m_sSearchFolder;
  uint32_t m_nSearchIndex = 0;
  // The entries of the folder being searched that match the pattern, in the order the folder lists
  // them, each with its type as listed (a dirent d_type).
  struct SFound {
    std::string m_sName;
    unsigned char m_uType;
  };
  std::vector<SFound> m_vFound;
  std::string m_sFoundFolder;  // the folder searched, ending in '/'
  bool m_bSearchActive = false;
  bool m_bFindFailed = false;
  HANDLE m_hFile;
  HANDLE m_hLockFile;
  int32_t m_nLockFileCount = 0;
  bool m_bWritten = false;
  // Opened with write access and changed since its last sync (opening counts as a change): synced at close.
  bool m_bUnsynced = false;
  bool m_bWriteThrough = false;
  bool m_bTemporary = false;
  CLBText m_sName;
  CLBText m_sOpenedName;
  int32_t m_nRangeState = 0;
  __int64 m_i64RangeOffset = 0;
  __int64 m_i64RangeLength = 0;
  bool m_bAttached = false;
  UTF8* m_pUTF8Name = nullptr;
};
