/*
 * Turns library names into file system paths, checks names, handles byte-order marks and lines,
 * and passes the file work on to a CISFastFileItem. Each CISFastFile holds one item, taken from a
 * shared queue or newly made, and puts it back closed when it is destroyed. An instance counter,
 * which preallocation raises too, decides when the queue is emptied. The time and space functions
 * first convert their name with ConvertToFileSystemName, which ends in ReplaceSlashesForFileIO.
 */
#include "isfastfile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "defines.h"
#include "isfastfileitem.h"
#include "isqueue.h"
#include "os_implementation.h"
#include "tracer.h"
#include "xfilebuffer.h"

// Copies the name in one pass, reading at r and writing at w, with '\' turned into '/' and "." and
// ".." components resolved when a separator follows them. "/a/./b\..\c" becomes "/a/c": "/." is
// skipped, and at ".." w moves back to the '/' before "b".
void CISFastFile::ReplaceSlashesForFileIO(CLBText& name) {
  const WCHAR* src = name.BufferWideConst();
  if (!src) return;
  const int len = name.lengthWide();
  std::vector<WCHAR> out(size_t(len) + 1);
  auto isSep = [](WCHAR c) { return c == L'\\' || c == L'/'; };
  bool changed = false;
  int w = 0;
  for (int r = 0; r < len;) {
    const WCHAR c = src[r];
    if (!isSep(c)) {
      out[size_t(w++)] = c;
      ++r;
      continue;
    }
    if (c == L'\\') changed = true;
    if (r + 2 < len && src[r + 1] == L'.' && isSep(src[r + 2])) {
      r += 2;  // "/./": the next separator stays
      changed = true;
      continue;
    }
    if (r + 3 < len && src[r + 1] == L'.' && src[r + 2] == L'.' && isSep(src[r + 3])) {
      // Searches the output, not the source, for the '/' that opens the previous segment, so
      // earlier removals are already counted. A ':' stops the search and keeps a drive prefix from
      // being dropped.
      int k = w - 1;
      while (k >= 0 && out[size_t(k)] != L'/' && out[size_t(k)] != L':') --k;
      if (k >= 0 && out[size_t(k)] == L'/') {
        w = k;  // drop the segment and the ".."; the next separator follows
        r += 3;
        changed = true;
        continue;
      }
      // There is no segment to remove: in "/../x" nothing has been written yet and k is -1. The
      // ".." is kept in the name and reported.
      TracerG(eTracerAlways, "Bad filename = %ls\n", src);
      IS_ASSERT();
      out[size_t(w++)] = L'/';
      out[size_t(w++)] = L'.';
      out[size_t(w++)] = L'.';
      r += 3;
      continue;
    }
    out[size_t(w++)] = L'/';
    ++r;
  }
  if (!changed) return;
  out[size_t(w)] = 0;
  WCHAR* dst = name.BufferWide();
  if (!dst) return;
  // The result is never longer than the name, so it fits the wide area.
  for (int i = 0; i <= w; ++i) dst[i] = out[size_t(i)];
  name.setlengthWide(w);
}

void CISFastFile::ReplaceSlashesForStorage(CLBText& name) {
  const WCHAR* w = name.BufferWideConst();
  if (!w || !wcschr(w, L'/')) return;
  CLBText copy(w);
  WCHAR* d = copy.BufferWide();
  for (int i = 0; d && d[i]; ++i)
    if (d[i] == L'/') d[i] = L'\\';
  copy.ValidateUTF8AndWide();
  name = copy;
}

// ---- pool ------------------------------------------------------------------------

std::atomic<int32_t> CISFastFile::ms_lInstanceCounter{0};
// True while preallocation holds one extra count in ms_lInstanceCounter. That count keeps the
// queue filled when the last object goes.
bool CISFastFile::ms_bPreAllocate = false;
const WCHAR CISFastFile::ms_wszWindowsDrive[4] = L".:\\";

namespace {
CISQueue<CISFastFileItem> g_xFreeItems;

void EmptyPool() {
  if (!g_xFreeItems.IsValid()) return;
  g_xFreeItems.ClearQueueAndDelete();
}
}  // namespace

CISFastFile::CISFastFile() {
  ms_lInstanceCounter.fetch_add(1);
  CISFastFileItem* p = g_xFreeItems.IsValid() ? g_xFreeItems.GetItem() : nullptr;
  // An empty queue leads to a new item, so m_pItem is non-null until the destructor and the other
  // methods use it unchecked.
  m_pItem = p ? p : new CISFastFileItem();
}

CISFastFile::~CISFastFile() {
  // Search, file and lock are all ended before the item is queued, because the next object takes
  // it over as it is.
  m_pItem->FindClose();
  m_pItem->Close(true);
  m_pItem->CloseLock();
  g_xFreeItems.SetDeleteItems(true);
  if (g_xFreeItems.IsValid())
    g_xFreeItems.PutItem(m_pItem);
  else
    delete m_pItem;
  m_pItem = nullptr;
  // fetch_sub returns the value before the subtraction, so 1 means that this was the last count;
  // the item just queued is then deleted with the others.
  if (ms_lInstanceCounter.fetch_sub(1) == 1) {
    EmptyPool();
    CXFileBuffer::ReleaseAllocatedObjects();
  }
}

void CISFastFile::SetPreAllocateOn() {
  // Repeated calls must not count twice, since SetPreAllocateOff takes back only one.
  if (ms_bPreAllocate) return;
  ms_bPreAllocate = true;
  ms_lInstanceCounter.fetch_add(1);
}

void CISFastFile::SetPreAllocateOff() {
  if (!ms_bPreAllocate) return;
  ms_bPreAllocate = false;
  if (ms_lInstanceCounter.fetch_sub(1) == 1) EmptyPool();
}

// ---- names -----------------------------------------------------------------------

void CISFastFile::ConvertToFileSystemName(CLBText& result, const CLBText& nameIn) {
  const CLBText name(nameIn);  // result may be the same object
  const WCHAR* s = name.BufferWideConst();
  const int n = name.lengthWide();
  // On this return, on a broken "\\?" prefix and on a failed query of the current directory,
  // result keeps what it held; GetCanonicalName then returns an empty text.
  if (!s || n == 0) {
    IS_ASSERT();
    return;
  }
  auto sep = [](WCHAR c) { return c == L'\\' || c == L'/'; };
  // The order of the tests matters, as later ones rely on earlier ones having failed. Names with
  // one leading separator pass as they are, "\\?\/srv/a" loses its four-character prefix and
  // becomes "/srv/a", and what matches no form is taken as relative to the current directory.
  if (s[0] == L'/') {
    result = name;
  } else if (s[0] == L'\\' && !(n > 1 && s[1] == L'\\')) {
    result = name;
  } else if (n >= 4 && s[0] == L'\\' && s[1] == L'\\' && s[2] == L'?' && s[3] == L'\\') {
    result = name.substringWide(4, n - 4);
  } else if (n >= 3 && s[0] == L'\\' && s[1] == L'\\' && s[2] == L'?') {
    IS_ASSERT();
    return;
  } else if (s[0] == L'\\' && s[1] == L'\\' && (n == 2 || sep(s[2]))) {
    IS_ASSERT();
    result = name;
  } else if (s[0] == L'\\' && s[1] == L'\\') {
    IS_ASSERT();
    CLBText unc(L"\\\\?\\UNC\\");
    unc.append(name.substringWide(2, n - 2));
    result = unc;
  } else if (n >= 2 && s[1] == L':') {
    IS_ASSERT();
    result = name;
  } else {
    if (s[0] == L'.') IS_ASSERT();
    WCHAR cwd[2048];
    if (GetCurrentDirectoryW(2048, cwd) == 0) {
      IS_ASSERT();
      return;
    }
    CLBText joined(static_cast<const WCHAR*>(cwd));
    joined.AppendPath(s, false);
    result = joined;
  }
  // The accepted forms all meet here, so whatever separators the input or AppendPath brought in,
  // the result uses '/'.
  ReplaceSlashesForFileIO(result);
}

// Expects '\' between components and refuses '/', ':' and control characters. Bytes of multibyte
// UTF-8 characters pass, and so do dots inside a longer component, as in "a..b".
bool CISFastFile::IsSafeRelativeName(const CLBText& relName) {
  const UTF8* s = relName.BufferUTF8Const();
  const int n = s != nullptr ? relName.lengthUTF8() : 0;
  if (n == 0) return false;
  int start = 0;
  for (int i = 0; i <= n; ++i) {
    // The step past the end acts as a closing separator, so the last component is tested like the
    // others: "a\.." fails at i = 4 with len 2, and "a\" fails on an empty component.
    const unsigned char c = i < n ? s[i] : '\\';
    if (c < 0x20 || c == 0x7F || c == ':' || c == '/') return false;
    if (c != '\\') continue;
    const int len = i - start;
    if (len == 0) return false;  // a leading separator or an empty component
    if (len == 1 && s[start] == '.') return false;
    if (len == 2 && s[start] == '.' && s[start + 1] == '.') return false;
    start = i + 1;
  }
  return true;
}

bool CISFastFile::JoinRelativeName(const CLBText& folder, const CLBText& relName, CLBText& full) {
  // Cleared first, so that full holds nothing on a failed return; it must therefore not be the
  // same object as folder or relName.
  full.FreeBuffer();
  if (folder.isEmpty() || !IsSafeRelativeName(relName)) {
    IS_ASSERT();
    return false;
  }
  CLBText joined(folder);
  joined.AppendPath(relName, false);
  const CLBText fsFolder = GetCanonicalName(folder);
  const CLBText fsJoined = GetCanonicalName(joined);
  const UTF8* f = fsFolder.BufferUTF8Const();
  const UTF8* j = fsJoined.BufferUTF8Const();
  if (f == nullptr || j == nullptr) {
    IS_ASSERT();
    return false;
  }
  const std::string root(reinterpret_cast<const char*>(f));
  const std::string path(reinterpret_cast<const char*>(j));
  if (path.compare(0, root.size(), root) != 0) {
    IS_ASSERT();
    return false;
  }
  char* realRoot = realpath(root.c_str(), nullptr);
  if (realRoot != nullptr) {
    std::string base(realRoot);
    free(realRoot);
    // The closing '/' keeps neighbours apart: with base "/srv/data/" a link to "/srv/database" is
    // refused, while a link to the folder itself passes because its target gets a '/' too.
    if (base.empty() || base.back() != '/') base += '/';
    // Each existing part below the folder: a link must resolve inside it.
    for (size_t at = root.size(); at <= path.size(); ++at) {
      // Stops at each '/' and at the end: below "/r", the path "/r/a/b" is tested as "/r/a" and
      // then as "/r/a/b".
      if (at < path.size() && path[at] != '/') continue;
      const std::string part = path.substr(0, at);
      if (part.size() <= root.size()) continue;
      struct stat st;
      if (lstat(part.c_str(), &st) != 0) break;  // nothing further exists
      if (!S_ISLNK(st.st_mode)) continue;
      char* target = realpath(part.c_str(), nullptr);
      // A link whose target cannot be resolved leaves this empty, fails the comparison and is
      // refused.
      const std::string resolved = target != nullptr ? std::string(target) + "/" : std::string();
      free(target);
      if (resolved.compare(0, base.size(), base) != 0) {
        IS_ASSERT();
        return false;
      }
    }
  }
  // The caller gets the joined name before conversion; the canonical forms serve the checks only.
  full = joined;
  return true;
}

CLBText CISFastFile::GetCanonicalName(const CLBText& name) {
  CLBText r;
  ConvertToFileSystemName(r, name);
  return r;
}

// Returns a mask of the faults found, 0 for none, so several can be reported together: "/a//b "
// gives 0x10 for the doubled separator and 0x10000 for the space at the end, 0x10010 in all.
uint32_t CISFastFile::__VerifyFileName(const WCHAR* name, bool wildcards, const char* file, int line) {
  if (!name) name = L"";
  const int n = int(wcslen(name));
  uint32_t bits = 0;
  auto sep = [](WCHAR c) { return c == L'\\' || c == L'/'; };
  if (n == 0 || name[0] != L'/')
    bits |= 0x1;
  else if (n < 6)
    bits |= 0x4;
  bool seenSlash = n > 0 && name[0] == L'/';
  bool seenBack = false;
  int comp = 0;
  for (int i = 0; i < n; ++i) {
    const WCHAR c = name[i];
    if (sep(c)) {
      // Mixed separators are told by order: 0x100 for a '/' after a '\', 0x200 for the reverse, as
      // in "/a\b".
      if (c == L'/') {
        if (seenBack) bits |= 0x100;
        seenSlash = true;
      } else {
        if (seenSlash) bits |= 0x200;
        seenBack = true;
      }
      if (i + 1 < n && sep(name[i + 1])) bits |= 0x10;
      if (i == n - 1 && !(i > 0 && name[i - 1] == L':')) bits |= 0x20;
      if (i + 2 < n && name[i + 1] == L'.' && sep(name[i + 2])) bits |= 0x80;
      if (i + 3 < n && name[i + 1] == L'.' && name[i + 2] == L'.' && sep(name[i + 3])) bits |= 0x80;
      if (i > 0 && name[i - 1] == L' ') bits |= 0x10000;
      if (comp > 1011) bits |= 0x40;
      comp = 0;
      continue;
    }
    ++comp;
    if (c == L'>') bits |= 0x400;
    if (c == L'<') bits |= 0x800;
    if (c == L'|') bits |= 0x1000;
    if (c == L'?' && !wildcards) bits |= 0x2000;
    if (c == L'*' && !wildcards) bits |= 0x4000;
    if (c < 32) bits |= 0x20000;
  }
  // The last component has no separator after it, so its length and its trailing space are tested
  // once more outside the loop.
  if (comp > 1011) bits |= 0x40;
  if (n > 0 && name[n - 1] == L' ') bits |= 0x10000;
  if (bits) {
    __DummyCall("ZZZZZZZZ: *** Bad Path [%04X] at %d:%s = %S\n", bits, line, file, name);
    IS_ASSERT();
  }
  return bits;
}

CLBText CISFastFile::GetCurrentDirectory_ST() {
  WCHAR cwd[2048];
  if (GetCurrentDirectoryW(2048, cwd) == 0) return CLBText();
  return CLBText(static_cast<const WCHAR*>(cwd));
}

const WCHAR* CISFastFile::GetBootDriveES() {
  IS_ASSERT();
  return ms_wszWindowsDrive;
}

// ---- byte-order marks and lines ----------------------------------------------------

int CISFastFile::SetBOM(unsigned char* b, EBOM bom) {
  // The mark is followed by a zero that the returned length leaves out; b needs room for four
  // bytes in the UTF-8 case.
  switch (bom) {
    case EBOM_None: b[0] = 0; return 0;
    case EBOM_UTF8:
      b[0] = 0xEF;
      b[1] = 0xBB;
      b[2] = 0xBF;
      b[3] = 0;
      return 3;
    case EBOM_UTF16LE:
      b[0] = 0xFF;
      b[1] = 0xFE;
      b[2] = 0;
      return 2;
    case EBOM_UTF16BE:
      b[0] = 0xFE;
      b[1] = 0xFF;
      b[2] = 0;
      return 2;
    default:
      IS_ASSERT();
      b[0] = 0;
      return 0;
  }
}

EBOM CISFastFile::TestBOM(const unsigned char* d) {
  if (!d) return EBOM_None;
  // Each test stops at its first mismatch, so a zero-terminated text shorter than a mark is not
  // read past its zero.
  if (d[0] == 0xFF && d[1] == 0xFE) return EBOM_UTF16LE;
  if (d[0] == 0xFE && d[1] == 0xFF) return EBOM_UTF16BE;
  if (d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF) return EBOM_UTF8;
  return EBOM_None;
}

int CISFastFile::GetBOMSize(const char* text) {
  if (!text) return 0;
  const auto* d = reinterpret_cast<const unsigned char*>(text);
  if (d[0] == 0xFF || d[0] == 0xFE) {
    IS_ASSERT();  // a UTF-16 mark where UTF-8 text is expected
    if ((d[0] == 0xFF && d[1] == 0xFE) || (d[0] == 0xFE && d[1] == 0xFF)) return 2;
    return 0;
  }
  if (d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF) return 3;
  return 0;
}

// Cuts the buffer into lines in place, writing a zero over each line end. Empty lines are skipped:
// "a\r\n\r\nb" with length 6 gives "a" and position 2, then "b" and position 6, then nullptr.
char* CISFastFile::GetLineFromBuff(int* position, char* buffer, int length) {
  int p = *position;
  while (p < length && (buffer[p] == '\r' || buffer[p] == '\n')) ++p;
  if (p >= length) return nullptr;
  char* line = buffer + p;
  while (p < length && buffer[p] != 0 && buffer[p] != '\n' && buffer[p] != '\r') ++p;
  // A last line without a line end gets no zero here, as that would be written at buffer[length];
  // the caller has to provide one.
  if (p >= length) {
    *position = length;
    return line;
  }
  buffer[p] = 0;
  *position = p + 1;
  return line;
}

// ---- times and space ----------------------------------------------------------------

bool CISFastFile::GetFileTime(const CLBText& name, __int64* creation, __int64* access, __int64* write) {
  CLBText fs;
  ConvertToFileSystemName(fs, name);
  IS_VERIFY_FILENAME(fs, false);
  return __GetFileTime_OS(fs, creation, access, write);
}

bool CISFastFile::GetFileTime(const CLBText& name, _FILETIME* creation, _FILETIME* access, _FILETIME* write) {
  __int64 c = 0, a = 0, w = 0;
  // Only the times asked for are requested, and the outputs are written after success, so a failed
  // call leaves them as they were.
  if (!GetFileTime(name, creation ? &c : nullptr, access ? &a : nullptr, write ? &w : nullptr)) return false;
  if (creation) *creation = Int64ToFileTime(c);
  if (access) *access = Int64ToFileTime(a);
  if (write) *write = Int64ToFileTime(w);
  return true;
}

bool CISFastFile::SetFileTime(const CLBText& name, __int64* creation, __int64* access, __int64* write) {
  // Null and zero both mean that a time is not given. A creation time alone is not enough: the
  // result is then false and nothing is set.
  auto given = [](const __int64* p) { return p && *p != 0; };
  if (!given(access) && !given(write)) return false;
  CLBText fs;
  ConvertToFileSystemName(fs, name);
  IS_VERIFY_FILENAME(fs, false);
  return __SetFileTime_OS(fs, given(creation) ? creation : nullptr, given(access) ? access : nullptr,
                          given(write) ? write : nullptr);
}

__int64 CISFastFile::GetAvailableSpace(const WCHAR* name) {
  CLBText fs;
  ConvertToFileSystemName(fs, CLBText(name));
  IS_VERIFY_FILENAME(fs, false);
  return __GetAvailableSpace_OS(fs);
}

// ---- whole files ----------------------------------------------------------------------

unsigned char* CISFastFile::LoadFile(const CLBText& name, int* size) { return m_pItem->LoadFile(name, size); }

CXPointer<CXBuffer> CISFastFile::LoadFile(const CLBText& name) {
  return m_pItem->LoadFile(CLBText(name.BufferWideConst()));
}

unsigned char* CISFastFile::LoadFile_ST(const CLBText& name, int* size) {
  CISFastFile f;
  return f.LoadFile(name, size);
}

namespace {
// "<name>.lck" held locked while a default text is put in place, so that
// programs finding the file missing at the same moment write it one at a
// time; the lock file goes before it is let go.
class CCreateLock {
 public:
  explicit CCreateLock(const CLBText& name) {
    CLBText lock(name);
    lock.append(L".lck");
    CISFastFile::ConvertToFileSystemName(m_sName, lock);
    m_hFile = CreateFileW(m_sName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_ALWAYS, 0, nullptr);
    m_bLocked = __IsHandleValid(m_hFile) && __LockFileOFD_OS(m_hFile, 0, 1);
  }
  ~CCreateLock() {
    if (!__IsHandleValid(m_hFile)) return;
    // Only the holder of the lock deletes the file; an object that failed to lock it just closes
    // its handle.
    if (m_bLocked) {
      __DeleteFile_OS(m_sName);
      __UnlockFileOFD_OS(m_hFile, 0, 1);
    }
    __CloseHandle_OS_File(m_hFile);
  }
  CCreateLock(const CCreateLock&) = delete;
  CCreateLock& operator=(const CCreateLock&) = delete;

 private:
  CLBText m_sName;
  HANDLE m_hFile = NULL_HANDLE;
  bool m_bLocked = false;
};
}  // namespace

bool CISFastFile::LoadFileContent(CLBText& text, const CLBText& name, const UTF8* defaultText, bool create) {
  if (!defaultText) defaultText = reinterpret_cast<const UTF8*>("");
  const int defLen = int(strlen(reinterpret_cast<const char*>(defaultText)));
  // A file counts as found from 10 bytes on, or from the default's length if that is less: a
  // default of 25 bytes asks for 10, one of 4 asks for 4. A shorter file is treated as missing
  // and, with create set, written anew.
  const int need = defLen < 10 ? defLen : 10;
  auto load = [&] {
    int size = 0;
    unsigned char* data = m_pItem->LoadFile(name, &size);
    const bool found = data && size >= need;
    if (found) text = static_cast<const UTF8*>(data);
    delete[] data;
    return found;
  };
  if (load()) return true;
  if (create) {
    CCreateLock lock(name);
    // Another program may have written it while this one waited.
    if (load()) return true;
    if (m_pItem->Open(name, "wb", true)) {
      if (m_pItem->Write(defaultText, defLen) == defLen) m_pItem->Close(false);
    }
  }
  // Also reached after the file was created: false says that text holds the default, not that
  // writing failed.
  text = defaultText;
  return false;
}

bool CISFastFile::AppendFileContent(CLBText& text, const CLBText& name) {
  int size = 0;
  // Loading through a temporary object leaves a file open in this one alone; text is unchanged
  // when the load fails.
  unsigned char* data = LoadFile_ST(name, &size);
  if (!data) return false;
  text.append(static_cast<const UTF8*>(data));
  delete[] data;
  return true;
}

bool CISFastFile::SaveFile_ST(const CLBText& name, const void* data, int size) {
  CISFastFile f;
  return f->SaveFile(name, data, size);
}

bool CISFastFile::CreateEmptyFile(const CLBText& name) {
  CISFastFile f;
  if (!f->Open(name, "wb", false)) return false;
  // The result is that of Close, so an error that shows only on closing still reaches the caller.
  return f->Close(false);
}

bool CISFastFile::AttachHandle(HANDLE h) { return m_pItem->AttachHandle(h); }
