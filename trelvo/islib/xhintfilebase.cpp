/*
 * Keeps small fixed-size items in a file behind a header whose counters tell other users of the
 * file what has changed. Update writes an item under locks and then raises either the change
 * counter with one page counter, or the append counter. Refresh and ExtendFile compare the file's
 * counters with the copy in m_xHeader to reload changed pages or read the new tail into the
 * caller's array, of which m_nKnown is the item count. SetName must come before Open, and the
 * header lock before an item range lock.
 */
#include "xhintfilebase.h"

#include "defines.h"
#include "isfastfile.h"
#include "issynccommon.h"
#include "lbupper.h"
#include "os_implementation.h"

namespace {
const char kOpenSig[] = "bool CXHintFileBase::Open()";
}

CXHintFileBase::CXHintFileBase(CXX *root, bool writable) : m_pRoot(root), m_bWritable(writable) {
  std::memset(&m_xHeader, 0, sizeof m_xHeader);
  m_xHeader.m_wHeaderSize = mc_nHeaderSize;
  m_xHeader.m_wItemsPerPage = mc_nItemsPerPage;
}

CXHintFileBase::~CXHintFileBase() { Close(); }

bool CXHintFileBase::SetName(const CLBText &name, int itemSize, int id) {
  // Name and item size stay fixed while the file is open, because Size and the lock lengths are
  // calculated from m_nItemSize.
  if (itemSize < 4 || itemSize > 16 || IsOpen()) IS_ASSERT();
  m_sName = CLBText(name.BufferFileNameConst());
  m_nItemSize = itemSize;
  m_dwId = uint32_t(id);
  return true;
}

bool CXHintFileBase::IsOpen() const { return __IsHandleValid(m_hFile); }

void CXHintFileBase::__LogIOError(const char *what) {
  CISSyncCommon::LoggerStatic(0, "IO Error %d in %s - %S\n", int(m_dwLastError), what, m_sName.BufferWideConst());
  IS_ASSERT();
}

// Gives items, not bytes, and asks the file each time, so it sees what others have appended. With
// 16-byte items, 40 bytes after the header count as 2.
int CXHintFileBase::Size() const {
  const __int64 size = __FileSize_Handle_OS(m_hFile);
  if (size < mc_nHeaderSize || m_nItemSize <= 0) {
    IS_ASSERT();
    return 0;
  }
  if ((size - mc_nHeaderSize) % m_nItemSize != 0) IS_ASSERT();  // the partial item is ignored
  return int((size - mc_nHeaderSize) / m_nItemSize);
}

// ---- open and close ----------------------------------------------------------------

bool CXHintFileBase::Open() {
  if (IsOpen() || m_sName.isEmpty()) IS_ASSERT();
  // Also resets the lock counts, so a new handle starts with none held.
  Close();
  CISFastFile::__VerifyFileName(m_sName.BufferWideConst(), false, kOpenSig, 0);
  const DWORD access = m_bWritable ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  const DWORD flags = m_bWritable ? FILE_FLAG_WRITE_THROUGH : 0;
  int attempt = 0;
  DWORD err = 0;
  for (; attempt < mc_nOpenRetries; ++attempt) {
    m_hFile = CreateFileW(m_sName, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, flags, nullptr);
    // Read at once, before another call can replace it: after a successful OPEN_ALWAYS,
    // ERROR_ALREADY_EXISTS is what tells an existing file from one just created.
    err = GetLastError();
    if (IsOpen()) break;
    m_hFile = NULL_HANDLE;
    m_dwLastError = err;
    // A sharing violation may pass when the other user closes the file, so it alone is retried,
    // with 200 ms between attempts.
    if (err != ERROR_SHARING_VIOLATION) {
      __LogIOError(kOpenSig);
      return false;
    }
    Sleep(200);
    CISSyncCommon::LoggerStatic(0, "Retrying open - %S\n", m_sName.BufferWideConst());
  }
  if (attempt == mc_nOpenRetries) {
    CISSyncCommon::LoggerStatic(0, "Open retry timeout in %s - %S\n", kOpenSig, m_sName.BufferWideConst());
    IS_ASSERT();
    return false;
  }
  // Held across the size test and the header write; otherwise two openers could both find the file
  // empty and both initialise it.
  LockHeader();
  const __int64 size = __FileSize_Handle_OS(m_hFile);
  bool fresh;
  if (size < 0) {
    IS_ASSERT();
    // Without a size, whether CreateFileW has just created the file decides.
    fresh = err != ERROR_ALREADY_EXISTS;
  } else {
    fresh = size == 0;
    if (fresh && err == ERROR_ALREADY_EXISTS && m_bWritable) IS_ASSERT();
    if (!fresh && err != ERROR_ALREADY_EXISTS) IS_ASSERT();
  }
  if (fresh) {
    std::memset(&m_xHeader, 0, sizeof m_xHeader);
    m_xHeader.m_dwId = m_dwId;
    m_xHeader.m_wHeaderSize = mc_nHeaderSize;
    m_xHeader.m_wItemsPerPage = mc_nItemsPerPage;
    // Fails for a read-only object, since __RawWrite refuses; such an object can open only a file
    // that already has a header.
    if (!__WriteHeader(m_xHeader)) {
      UnlockHeader();
      CISSyncCommon::LoggerStatic(0, "Could not create file header in %s - %S\n", kOpenSig, m_sName.BufferWideConst());
      IS_ASSERT();
      Close();
      return false;
    }
  } else if (!__ReadHeader(m_xHeader) || m_xHeader.m_dwId != m_dwId || m_xHeader.m_wHeaderSize != mc_nHeaderSize ||
             m_xHeader.m_wItemsPerPage != mc_nItemsPerPage) {
    // With another id, header size or page length, offsets and page counters would mean something
    // different, so the file is refused and left unchanged.
    UnlockHeader();
    CISSyncCommon::LoggerStatic(0, "Bad file header in %s - %S\n", kOpenSig, m_sName.BufferWideConst());
    IS_ASSERT();
    Close();
    return false;
  }
  // m_xHeader now holds the file's own counters, so later changes are measured from here. Items
  // already present are not reported by an unforced Refresh until the counters move.
  UnlockHeader();
  return true;
}

bool CXHintFileBase::Close() {
  if (IsOpen()) {
    // Needs the handle, so it comes before CloseHandle.
    UnlockAll();
    CloseHandle(m_hFile);
  }
  m_hFile = NULL_HANDLE;
  m_nHeaderLocks = 0;
  m_nRangeFirst = m_nRangeCount = 0;
  return true;
}

// ---- locks -----------------------------------------------------------------------

bool CXHintFileBase::__LockBytes(__int64 offset, __int64 length) {
  if (__LockFileOFD_OS(m_hFile, offset, length)) return true;
  m_dwLastError = GetLastError();
  __LogIOError(__PRETTY_FUNCTION__);
  return false;
}

bool CXHintFileBase::__UnlockBytes(__int64 offset, __int64 length) {
  if (__UnlockFileOFD_OS(m_hFile, offset, length)) return true;
  m_dwLastError = GetLastError();
  __LogIOError(__PRETTY_FUNCTION__);
  return false;
}

// The header lock nests: the bytes are locked on the first call and later calls only raise the
// depth.
bool CXHintFileBase::LockHeader() {
  if (!IsOpen()) {
    IS_ASSERT();
    return false;
  }
  CISCrit lock(m_xCrit);
  // One fixed order keeps two users from each holding what the other waits for.
  if (m_nRangeCount > 0) IS_ASSERT();  // the header comes before items
  if (++m_nHeaderLocks != 1) return true;
  CISSyncCommon::LoggerStatic(5, "Lock  H %5d, %3d - %S\n", 0, int(mc_nHeaderSize), m_sName.BufferWideConst());
  if (__LockBytes(0, mc_nHeaderSize)) return true;
  // Takes the depth back, so a failed attempt does not look like a held lock to the next caller.
  --m_nHeaderLocks;
  return false;
}

bool CXHintFileBase::UnlockHeader() {
  CISCrit lock(m_xCrit);
  if (!IsOpen() || m_nHeaderLocks <= 0) {
    IS_ASSERT();
    return false;
  }
  // False here means an outer lock still holds the header, not an error. After two LockHeader
  // calls the first unlock returns false and the second releases the bytes.
  if (--m_nHeaderLocks != 0) return false;
  CISSyncCommon::LoggerStatic(5, "UnlockH %5d, %3d - %S\n", 0, int(mc_nHeaderSize), m_sName.BufferWideConst());
  return __UnlockBytes(0, mc_nHeaderSize);
}

bool CXHintFileBase::LockMulti(int first, int count) {
  CISCrit lock(m_xCrit);
  // Unlike the header lock, a range does not nest: one is remembered at a time, and an older one
  // is released first.
  if (m_nRangeCount > 0) {
    IS_ASSERT();
    UnlockMulti(m_nRangeFirst, m_nRangeCount);
  }
  m_nRangeFirst = first;
  m_nRangeCount = count;
  CISSyncCommon::LoggerStatic(5, "Lock  #1 %5d, %3d - %S\n", int(__RawOffset(first)), count * m_nItemSize,
                              m_sName.BufferWideConst());
  return __LockBytes(__RawOffset(first), __int64(count) * m_nItemSize);
}

bool CXHintFileBase::UnlockMulti(int first, int count) {
  CISCrit lock(m_xCrit);
  // The arguments must repeat those given to LockMulti, because the bytes to unlock are calculated
  // from them.
  if (first != m_nRangeFirst || count != m_nRangeCount) IS_ASSERT();
  m_nRangeFirst = m_nRangeCount = 0;
  CISSyncCommon::LoggerStatic(5, "Unlock#1 %5d, %3d - %S\n", int(__RawOffset(first)), count * m_nItemSize,
                              m_sName.BufferWideConst());
  return __UnlockBytes(__RawOffset(first), __int64(count) * m_nItemSize);
}

bool CXHintFileBase::UnlockAll() {
  CISCrit lock(m_xCrit);
  if (m_nRangeCount > 0) UnlockMulti(m_nRangeFirst, m_nRangeCount);
  if (m_nHeaderLocks > 0) {
    // Reduces any nesting to one level, so the single call below really releases the bytes.
    m_nHeaderLocks = 1;
    UnlockHeader();
  }
  return true;
}

// ---- raw I/O ---------------------------------------------------------------------

int CXHintFileBase::__RawRead(__int64 offset, void *buffer, int length) {
  LARGE_INTEGER o;
  o.QuadPart = offset;
  // The position belongs to the handle, so nothing else may move it between this call and the
  // read.
  SetFilePointerEx(m_hFile, o, nullptr, FILE_BEGIN);
  DWORD got = 0;
  if (!ReadFile(m_hFile, buffer, length, &got, nullptr)) {
    m_dwLastError = GetLastError();
    __LogIOError(__PRETTY_FUNCTION__);
    return 0;
  }
  if (int(got) != length) IS_ASSERT();
  return int(got);
}

int CXHintFileBase::__RawWrite(__int64 offset, const void *buffer, int length) {
  // The smallest item has 4 bytes, so WriteMulti turns this into 1 / 4 = 0 items, and
  // __WriteHeader sees a wrong length.
  if (!m_bWritable) return 1;  // counts as a failed write
  LARGE_INTEGER o;
  o.QuadPart = offset;
  SetFilePointerEx(m_hFile, o, nullptr, FILE_BEGIN);
  DWORD put = 0;
  if (!WriteFile(m_hFile, buffer, length, &put, nullptr)) {
    m_dwLastError = GetLastError();
    __LogIOError(__PRETTY_FUNCTION__);
    return 0;
  }
  if (int(put) != length) IS_ASSERT();
  // Flushing each write puts an item on disk before Update writes the counters that announce it.
  if (put > 0 && !FlushFileBuffers(m_hFile)) {
    m_dwLastError = GetLastError();
    __LogIOError(__PRETTY_FUNCTION__);
    return 0;
  }
  return int(put);
}

bool CXHintFileBase::__ReadHeader(CXHintHeader &header) {
  return __RawRead(0, &header, mc_nHeaderSize) == mc_nHeaderSize;
}

bool CXHintFileBase::__WriteHeader(const CXHintHeader &header) {
  return __RawWrite(0, &header, mc_nHeaderSize) == mc_nHeaderSize;
}

// ---- items -----------------------------------------------------------------------

bool CXHintFileBase::Read(int index, void *item, int size) { return ReadMulti(index, item, size, 1) == 1; }

bool CXHintFileBase::Write(int index, const void *item, int size) { return WriteMulti(index, item, size, 1) == 1; }

int CXHintFileBase::ReadMulti(int first, void *items, int size, int count) {
  if (size != m_nItemSize || first < 0 || count < 0) {
    IS_ASSERT();
    return 0;
  }
  ++m_nReadMultiCalls;
  // The division drops a partly read item: 40 bytes at 16 each count as 2.
  const int got = __RawRead(__RawOffset(first), items, size * count) / size;
  m_nReadMultiItems += got;
  return got;
}

int CXHintFileBase::WriteMulti(int first, const void *items, int size, int count) {
  if (size != m_nItemSize || first < 0 || count < 0) {
    IS_ASSERT();
    return 0;
  }
  return __RawWrite(__RawOffset(first), items, size * count) / size;
}

bool CXHintFileBase::Update(int index, const void *item) {
  // The lock methods called below enter m_xCrit again, so it has to allow re-entry by the same
  // thread.
  CISCrit lock(m_xCrit);
  if (index < 0) {
    IS_ASSERT();
    return false;
  }
  // Kept until the end, so that no other Update can append or raise counters between reading the
  // header and writing it back.
  if (!LockHeader()) return false;
  int n = Size();
  // An existing item is locked alone; past the end, the range also covers the gap. With 10 items,
  // index 12 locks 3 from item 10, and index 10 locks just itself.
  const int first = index < n ? index : n;
  const int count = index < n ? 1 : index - n + 1;
  LockMulti(first, count);
  n = Size();
  bool ok = true;
  if (n < index) {
    IS_ASSERT();
    // Fills skipped items with zeros so that they have defined content: with 10 items and index
    // 12, items 10 and 11.
    std::vector<unsigned char> zero(size_t(index - n) * size_t(m_nItemSize), 0);
    ok = WriteMulti(n, zero.data(), m_nItemSize, index - n) == index - n;
  }
  ok = Write(index, item, m_nItemSize) && ok;
  // The counters are raised on a fresh copy, because others may have moved them since m_xHeader
  // was read.
  CXHintHeader file;
  if (__ReadHeader(file)) {
    if (n > index) {
      const int p = index / mc_nItemsPerPage;
      if (p >= mc_nPages) {
        IS_ASSERT();
      } else {
        // Our copy advances only if it was current, so our own write causes no reload. Ours 5 and
        // file 5 both become 6; ours 5 and file 6 leave 5 against 7, and Refresh still fetches the
        // other user's change.
        if (m_xHeader.m_aucPages[p] == file.m_aucPages[p]) ++m_xHeader.m_aucPages[p];
        ++file.m_aucPages[p];
      }
      // The overall counter follows only when no page is behind; otherwise Refresh would see equal
      // counters and skip its page check.
      if (m_xHeader.m_wChangeCounter == file.m_wChangeCounter &&
          std::memcmp(m_xHeader.m_aucPages, file.m_aucPages, mc_nPages) == 0)
        ++m_xHeader.m_wChangeCounter;
      ++file.m_wChangeCounter;
    } else {
      if (m_xHeader.m_wAppendCounter == file.m_wAppendCounter) ++m_xHeader.m_wAppendCounter;
      ++file.m_wAppendCounter;
    }
    // Written after the item, so a raised counter never announces data that has yet to be written.
    ok = __WriteHeader(file) && ok;
  }
  UnlockMulti(first, count);
  UnlockHeader();
  return ok;
}

// Reloads changed pages among the known items and returns how many items lie beyond them, for
// ExtendFile to fetch. A failed header read also gives 0.
int CXHintFileBase::Refresh(void *items, int known, bool force) {
  if (known != m_nKnown) IS_ASSERT();
  CXHintHeader *file = new CXHintHeader;
  int result = 0;
  // These 12 bytes include both counters, so the frequent case of no change costs one short read
  // and no lock.
  if (__RawRead(0, file, 12) != 12) {
    delete file;
    return 0;
  }
  // Saved now because the locked read below overwrites the whole header.
  const uint16_t appendSeen = file->m_wAppendCounter;
  if (file->m_wChangeCounter != m_xHeader.m_wChangeCounter || force) {
    LockHeader();
    const bool read = __ReadHeader(*file);
    UnlockHeader();
    if (read) {
      for (int p = 0; p < mc_nPages; ++p) {
        if (file->m_aucPages[p] == m_xHeader.m_aucPages[p] && !force) continue;
        const int first = p * mc_nItemsPerPage;
        // The last page may be partly filled. If a page held 100 items and 250 were known, page 2
        // would load 50, and page 3 would come out negative and end the loop.
        const int count = std::min(known - first, int(mc_nItemsPerPage));
        if (count < 1) break;
        const int got = ReadMulti(first, static_cast<unsigned char *>(items) + size_t(first) * size_t(m_nItemSize),
                                  m_nItemSize, count);
        if (got > 0) ++m_nReloadCounter;
        if (got != count) {
          IS_ASSERT();
          // The old page counter stays, so the next pass over the pages reads this one again.
          continue;
        }
        m_xHeader.m_aucPages[p] = file->m_aucPages[p];
      }
      m_xHeader.m_wChangeCounter = file->m_wChangeCounter;
    }
  }
  // The append counter is not taken over here; ExtendFile does that once the new items have been
  // read.
  if (appendSeen != m_xHeader.m_wAppendCounter || force) {
    result = Size() - known;
  } else if (Size() != known) {
    IS_ASSERT();
  }
  delete file;
  return result;
}

// Here items points to the space for the first new item, whereas Refresh expects the start of the
// whole array.
int CXHintFileBase::ExtendFile(void *items, int count, bool force) {
  CXHintHeader head;
  if (__RawRead(0, &head, 12) != 12) return 0;
  if (head.m_wAppendCounter != m_xHeader.m_wAppendCounter || force) {
    LockMulti(m_nKnown, count);
    const int got = ReadMulti(m_nKnown, items, m_nItemSize, count);
    if (got > 0) ++m_nReloadCounter;
    if (got < count) IS_ASSERT();
    UnlockMulti(m_nKnown, count);
    m_nKnown += got;
  }
  const int size = Size();
  // Items may have arrived beyond count. With 10 known, count 2 and 13 in the file, 12 are now
  // known and 1 is returned; the append counter stays old, so another call continues from there.
  if (size != m_nKnown) {
    IS_ASSERT();
    return head.m_wAppendCounter != m_xHeader.m_wAppendCounter ? size - m_nKnown : 0;
  }
  m_xHeader.m_wAppendCounter = head.m_wAppendCounter;
  return 0;
}

// ---- names -----------------------------------------------------------------------

uint32_t CXHintFileBase::PackNameToInt(const CLBText &name) {
  const WCHAR *w = name.BufferWideConst();
  const int len = name.lengthWide();
  const int n = std::min(len, 4);
  uint32_t packed = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t c = uint32_t(w[i]);
    const uint32_t up = c < 256 ? uint32_t(CLBUpper::UpperWChar(WCHAR(c))) : uint32_t(CLBUpper::__UpperWide(WCHAR(c)));
    // Characters that do not fit a byte, and zero itself, become 255, which keeps a zero byte free
    // to mean the end of the name.
    const uint32_t b = (up >= 1 && up <= 255) ? up : 255;
    packed |= b << (8 * i);
  }
  return packed;
}

bool CXHintFileBase::IsWCNameMatch(int item, int pattern) {
  for (int i = 0; i < 4; ++i) {
    const uint32_t p = (uint32_t(pattern) >> (8 * i)) & 0xFF;
    // The pattern ends here, so it matches as a prefix: 0x4241 matches item 0x434241, but not the
    // other way round. An empty pattern matches every item.
    if (p == 0) return true;
    if (p != ((uint32_t(item) >> (8 * i)) & 0xFF)) return false;
  }
  return true;
}
