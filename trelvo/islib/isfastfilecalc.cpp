/*
 * Adds up the files and bytes of a folder tree in three size classes and tells when a class has
 * grown past its backup limits. CalculateFiles resets the result object, then a recursive walk
 * fills its counters through one shared path buffer and removes empty folders on request.
 * SubtractFile can keep the totals current afterwards, but does nothing until CalculateFiles has
 * set the calculated flag. The class boundaries are static and come from the settings, so a
 * constructor must have been given a root before sizes are classed.
 */
#include <cwchar>
#include <vector>

#include "defines.h"
#include "isfastfile.h"
#include "isfastfileitem.h"
#include "issynccommon.h"
#include "tracer.h"
#include "xx.h"

// Zero stands for not read yet. While both limits are zero, ClassOf puts a size of zero or more
// into the large class.
__int64 CISFastFile_Calculation::ms_i64SmallFileLimit = 0;
__int64 CISFastFile_Calculation::ms_i64MediumFileLimit = 0;
// Indexed by ESize. The lower limits below are half of these, so a class that went over must
// shrink well below the edge before it is released.
const __int64 CISFastFile_Calculation::mc_ai64SizeLimit[3] = {52428800LL, 209715200LL, 419430400LL};
const int CISFastFile_Calculation::mc_anCountLimit[3] = {1000, 20, 2};
const __int64 CISFastFile_Calculation::mc_ai64LowerSizeLimit[3] = {26214400LL, 104857600LL, 209715200LL};
const int CISFastFile_Calculation::mc_anLowerCountLimit[3] = {500, 10, 1};

CISFastFile_Calculation::CISFastFile_Calculation(CXX* root) {
  if ((ms_i64SmallFileLimit == 0 || ms_i64MediumFileLimit == 0) && root) {
    CXSettings* s = root->GetSettings();
    ms_i64SmallFileLimit = __int64(s->GetSmallFileSizeLimit());
    ms_i64MediumFileLimit = __int64(s->GetMediumFileSizeLimit());
  }
  Clear();
}

void CISFastFile_Calculation::Clear() {
  for (int i = 0; i < 3; ++i) {
    m_ai64Bytes[i] = 0;
    m_anFiles[i] = 0;
    m_abOver[i] = false;
  }
  m_nTotalFiles = 0;
  m_i64TotalBytes = 0;
  m_nFolders = 0;
  m_bCalculated = false;
  m_nEmptyFolders = 0;
  m_nTemporaryFiles = 0;
  m_nUnreadableFolders = 0;
  m_bRemoveEmptyFolders = false;
}

ESize CISFastFile_Calculation::ClassOf(__int64 size) {
  if (size < ms_i64SmallFileLimit) return ESize_Small;
  if (size < ms_i64MediumFileLimit) return ESize_Medium;
  return ESize_Large;
}

void CISFastFile_Calculation::AddFileSize(__int64 size) {
  if (size <= 0) IS_ASSERT();
  const ESize c = ClassOf(size);
  m_ai64Bytes[c] += size;
  m_i64TotalBytes += size;
  ++m_anFiles[c];
  ++m_nTotalFiles;
}

void CISFastFile_Calculation::SubtractFile(ESize c, __int64 size) {
  if (!m_bCalculated || c < 0 || c > 2) return;
  m_ai64Bytes[c] -= size;
  m_i64TotalBytes -= size;
  --m_anFiles[c];
  --m_nTotalFiles;
}

// True means the class is over its limits. The size only picks the class and is not added: with 10
// MiB of small files, 1000 files give false and 1001 mark the class. allOver is written only when
// this call gets as far as checking all three classes.
bool CISFastFile_Calculation::GetFileInfoInLimits(__int64& classBytes, int& classFiles, bool& allOver, __int64 size) {
  const ESize c = ClassOf(size);
  classBytes = m_ai64Bytes[c];
  classFiles = m_anFiles[c];
  if (m_abOver[c]) return true;
  if (m_ai64Bytes[c] <= mc_ai64SizeLimit[c] && m_anFiles[c] <= mc_anCountLimit[c]) return false;
  bool all = true;
  for (int i = 0; i < 3; ++i) {
    m_abOver[i] = m_ai64Bytes[i] > mc_ai64SizeLimit[i] || m_anFiles[i] > mc_anCountLimit[i];
    all = all && m_abOver[i];
  }
  allOver = all;
  return m_abOver[c];
}

bool CISFastFile_Calculation::RestartBackupTest(ESize c) {
  if (c < 0 || c > 2 || !m_abOver[c]) return false;
  // Bytes and count must both have dropped: 500 small files can release the class, 501 keep it
  // marked whatever their bytes.
  if (m_ai64Bytes[c] > mc_ai64LowerSizeLimit[c] || m_anFiles[c] > mc_anLowerCountLimit[c]) return false;
  m_abOver[c] = false;
  return true;
}

bool CISFastFile_Calculation::RestartBackupTestAnySize() const { return m_abOver[0] || m_abOver[1] || m_abOver[2]; }

namespace {
const int kWorkChars = 4096;

// Walks one folder whose name is in work[0..len); returns the files found, or -1 when the
// folder cannot be listed (it is logged and counted, never taken for empty).
int Walk(std::vector<WCHAR>& work, int len, CISFastFile_Calculation& calc, bool flag) {
  if (len == 0 || !wmemchr(work.data(), L'\\', size_t(len))) return 0;
  static const WCHAR kPattern[] = L"\\*.*";
  if (len + 4 >= kWorkChars) return 0;
  wmemcpy(work.data() + len, kPattern, 5);
  const CLBText pattern(static_cast<const WCHAR*>(work.data()));
  int count = 0;
  // Each level needs its own item, because the search state lives in the item and the recursion
  // runs in the middle of this level's search.
  CISFastFile f;
  const WCHAR* first = f->FindFirst(pattern, true);
  if (!first && f->FindFailed()) {
    const DWORD e = GetLastError();
    work[size_t(len)] = 0;
    CISSyncCommon::LoggerStatic(0, "Cannot read folder (error %u): %S\n", unsigned(e), work.data());
    ++calc.m_nUnreadableFolders;
    return -1;
  }
  for (const WCHAR* name = first; name; name = f->FindNext()) {
    const int n = int(wcslen(name));
    // Keeps room behind the child's name for the pattern that the next level appends.
    if (len + 1 + n >= kWorkChars - 5) continue;  // the name would not fit: skipped
    work[size_t(len)] = L'\\';
    wmemcpy(work.data() + len + 1, name, size_t(n) + 1);
    const int found = Walk(work, len + 1 + n, calc, flag);
    ++calc.m_nFolders;
    if (found < 0) continue;
    if (found == 0) {
      ++calc.m_nEmptyFolders;
      if (calc.m_bRemoveEmptyFolders) {
        work[size_t(len + 1 + n)] = 0;
        CISFastFileItem::RMDir_ST(CLBText(static_cast<const WCHAR*>(work.data())));
      }
    }
    count += found;
  }
  for (const WCHAR* name = f->FindFirst(pattern, false); name; name = f->FindNext()) {
    const int n = int(wcslen(name));
    if (n >= 5 && wcscmp(name + n - 4, L".$$$") == 0)
      ++calc.m_nTemporaryFiles;
    else
      calc.AddFileSize(f->GetFoundSize());
    // Temporary files count here too, so a folder holding nothing but "a.$$$" is not taken for
    // empty and removed.
    ++count;
  }
  work[size_t(len)] = 0;
  return count;
}
}  // namespace

int CISFastFile::CalculateFiles(const CLBText& folder, CISFastFile_Calculation& calc, bool removeEmptyFolders,
                                bool flag) {
  std::vector<WCHAR> work(kWorkChars, 0);
  const WCHAR* w = folder.BufferWideConst();
  int len = w ? int(wcslen(w)) : 0;
  if (len >= kWorkChars - 5) len = 0;
  if (len) wmemcpy(work.data(), w, size_t(len));
  calc.Clear();
  // Must follow Clear, which resets this flag.
  calc.m_bRemoveEmptyFolders = removeEmptyFolders;
  const int found = Walk(work, len, calc, flag);
  calc.m_bCalculated = true;
  if (found < 0) return -1;
  // The walk counted temporary files as content; they are taken off here, so 12 found with 2
  // temporary ones give 10.
  return found - calc.m_nTemporaryFiles;
}
