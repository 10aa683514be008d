// The client's scan of a synchronised folder and its merge into the node's file list.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "defines.h"
#include "iscrit.h"
#include "isfastfile.h"
#include "isfastfileitem.h"
#include "ishashandsize.h"
#include "lbupper.h"
#include "issynccommon.h"
#include "misclib/tracer.h"
#include "xdevicemgr.h"
#include "xdlllog.h"
#include "xgpc.h"
#include "xparams.h"
#include "os_implementation.h"
#include "xsharenode.h"
#include "xsharenodefile.h"
#include "xsharenodefilelock.h"
#include "xsyncfilter.h"
#include "xtcpstatus.h"
#include "xx.h"

// What the walk found, and the names it could not look at: their records are left alone.
// A first scan keeps a hashed file object for each name, ready to become the list; a later scan
// keeps only what it found, which is merged into the list's files.
struct CXShareNode::CScanList {
  std::vector<std::string> m_vNames;                 // relative names, as the walk made them
  std::vector<CXPointer<CXShareNodeFile>> m_vFiles;  // a first scan's file of each name
  std::vector<CXShareNodeItem> m_vItems;             // a later scan's state of each name
  size_t Size() const { return m_vNames.size(); }
  CXShareNodeItem &Item(size_t i) { return m_vFiles.empty() ? m_vItems[i] : m_vFiles[i]->GetBackupItem(); }
  std::vector<std::string> m_vUnknownFolders;  // relative names of folders that could not be listed
  std::vector<std::string> m_vUnknownNames;    // relative names skipped for their length
};

namespace {

constexpr size_t kPathBytes = 4096;
constexpr size_t kMaxSyncPath = 2048;
constexpr size_t kMaxRelName = 2047;  // what one text parameter of a node record holds
constexpr ECBActive kLaterScan = ECBActive(4);
constexpr ECBActive kHashing = ECBActive(8);
constexpr ECBActive kFirstScan = ECBActive(12);
constexpr ECBActive kRestore = ECBActive(128);
constexpr ESize kAllSizes = ESize(3);

std::string Utf8(const CLBText &t) {
  const UTF8 *s = t.BufferUTF8Const();
  return s ? reinterpret_cast<const char *>(s) : "";
}

CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }

// Valid UTF-8 without overlong forms or surrogates.
bool IsValidUtf8(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

using CScanResult = CXShareNode::CScanList;

// Names are compared as the lists are sorted, letter case aside beyond ASCII too. A letter and its
// other case may differ in length, so every separator of rel is tried as the folder's end.
bool SameName(const std::string &a, const std::string &b) { return Text(a).compareIcase(Text(b)) == 0; }

// Whether rel lies below folder; every name lies below the sync folder itself ("").
bool IsUnder(const std::string &rel, const std::string &folder) {
  if (folder.empty()) return true;
  for (size_t sep = rel.find('\\'); sep != std::string::npos; sep = rel.find('\\', sep + 1))
    if (SameName(rel.substr(0, sep), folder)) return true;
  return false;
}

bool IsUnknown(const CScanResult &scan, const std::string &rel) {
  for (const std::string &f : scan.m_vUnknownFolders)
    if (IsUnder(rel, f)) return true;
  for (const std::string &n : scan.m_vUnknownNames)
    if (SameName(rel, n) || IsUnder(rel, n)) return true;
  return false;
}

bool Included(CXShareNode *node, const CLBText &syncPath, const CLBText &rel, uint32_t attrib, int64_t size) {
  CXSyncFilter *filter = node->GetSyncFilter();
  return filter == nullptr || filter->IsIncluded_Log(syncPath, rel, attrib, size);
}

// Puts v[order[i]] at i, in place (no second array of the entries), following each cycle once.
template <class T>
void Permute(std::vector<T> &v, std::vector<uint32_t> order) {
  if (v.size() != order.size()) return;
  for (uint32_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    T first = std::move(v[i]);
    uint32_t j = i;
    while (order[j] != i) {
      const uint32_t k = order[j];
      v[j] = std::move(v[k]);
      order[j] = j;
      j = k;
    }
    v[j] = std::move(first);
    order[j] = j;
  }
}

// Two names in the list's order, letter case aside, as the text compares its UTF-8 forms.
int CompareNames(const std::string &a, const std::string &b) {
  const int n = int(std::min(a.size(), b.size())) + 1;
  return __memicmp(reinterpret_cast<const UTF8 *>(a.c_str()), reinterpret_cast<const UTF8 *>(b.c_str()), n);
}

// Sorts what the walk found in the order of the node's list, comparing the names as the walk made
// them, side by side in one array (not through each entry's text object).
void SortScan(CScanResult &scan) {
  const std::vector<std::string> &names = scan.m_vNames;
  std::vector<uint32_t> order(names.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&names](uint32_t x, uint32_t y) { return CompareNames(names[x], names[y]) < 0; });
  Permute(scan.m_vNames, order);
  Permute(scan.m_vFiles, order);
  Permute(scan.m_vItems, order);
}

// Names that differ only in case are one entry: the first is kept.
void DropCaseTwins(CScanResult &scan) {
  size_t kept = 0;
  for (size_t i = 0; i < scan.Size(); ++i) {
    if (kept > 0 && CompareNames(scan.m_vNames[kept - 1], scan.m_vNames[i]) == 0) {
      CISSyncCommon::LoggerStatic(0, "Name differs from another only in case, skipped: %s\n", scan.m_vNames[i].c_str());
      continue;
    }
    if (kept != i) {
      scan.m_vNames[kept] = std::move(scan.m_vNames[i]);
      if (!scan.m_vFiles.empty()) scan.m_vFiles[kept] = scan.m_vFiles[i];
      if (!scan.m_vItems.empty()) scan.m_vItems[kept] = scan.m_vItems[i];
    }
    ++kept;
  }
  scan.m_vNames.resize(kept);
  if (!scan.m_vFiles.empty()) scan.m_vFiles.resize(kept);
  if (!scan.m_vItems.empty()) scan.m_vItems.resize(kept);
}

}  // namespace

// Walks the tree below the sync folder with a stack of folders (no recursion, links to
// folders are never followed): files before subfolders at each level.
bool CXShareNode::__InitialIterateFiles_(const CLBText &syncPath, CScanList &out, bool hashNow, int sequence) {
  CXShareNode *node = this;
  const std::string root = Utf8(syncPath);  // ends in '\'
  const CLBText filterPath = node->GetSyncPathCanonical();
  std::vector<std::string> pending{std::string()};
  while (!pending.empty()) {
    const std::string folderRel = pending.back();
    pending.pop_back();
    const std::string folderFull = root + folderRel + (folderRel.empty() ? "" : "\\");
    std::vector<std::string> subfolders;
    for (int pass = 0; pass < 2; ++pass) {
      CISFastFileItem find;
      const std::string pattern = folderFull + "*.*";
      const UTF8 *name = find.FindFirstUTF8(reinterpret_cast<const UTF8 *>(pattern.c_str()), pass == 1);
      if (name == nullptr && find.FindFailed()) {
        CISSyncCommon::LoggerStatic(0, "Cannot read folder (error %u): %s\n", unsigned(GetLastError()),
                                    folderFull.c_str());
        out.m_vUnknownFolders.push_back(folderRel);
        break;
      }
      for (; name != nullptr; name = find.FindNextUTF8()) {
        const std::string leaf = reinterpret_cast<const char *>(name);
        const std::string rel = folderRel.empty() ? leaf : folderRel + "\\" + leaf;
        if (rel.size() > kMaxRelName || root.size() + rel.size() > kPathBytes) {
          CISSyncCommon::LoggerStatic(0, "Name too long, not synchronised: %s\n",
                                      (folderFull + leaf).substr(0, 200).c_str());
          out.m_vUnknownNames.push_back(rel);
          continue;
        }
        const CLBText relText = Text(rel);
        if (leaf.find('\\') != std::string::npos || !IsValidUtf8(leaf) || !CISFastFile::IsSafeRelativeName(relText)) {
          CISSyncCommon::LoggerStatic(0, "Name cannot be synchronised, skipped: %s\n", (folderFull + leaf).c_str());
          continue;
        }
        const __WIN32_FIND_DATAW &data = find.GetFindData();
        if (!Included(node, filterPath, relText, data.dwFileAttributes, find.GetFoundSize())) continue;
        if (hashNow) {
          CXPointer<CXShareNodeFile> file = CXShareNodeFile::NewObject(node, relText);
          const CLBText full = Text(folderFull + leaf);
          CISFastFile fast;
          const __int64 stamp = __GetFileChangeStamp_OS(full);
          if (file->GetBackupItem().SetScannedInfo_(file.get(), data, &full, &fast, nullptr,
                                                    node->GetConnectionStatus()))
            file->SetHashedStamp(stamp);
          file->__SetUpdateSequence(sequence);
          out.m_vFiles.push_back(file);
        } else {
          out.m_vItems.emplace_back(true);
          CXShareNodeItem &item = out.m_vItems.back();
          item.SetScannedInfo_(nullptr, data, nullptr, nullptr, nullptr, node->GetConnectionStatus());
          item.m_xChangedByGuid = node->GetNodeGuid();
        }
        out.m_vNames.push_back(rel);
        if (pass == 1) subfolders.push_back(rel);
      }
    }
    // Pushed in reverse so the first subfolder is walked first.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(*it);
  }
  return true;
}

namespace {
// A copy of the file's recorded version, taken under the node's lock: an upload's end on the connection's
// thread writes it.
CXShareNodeItem RecordedItem(CXShareNodeFile *file) {
  CXShareNodeFileLock lock(file);
  lock.LockCriticalSection(false);
  return file->GetBackupItem();
}

// The sync type the merge follows; false when the folder's disk is missing: a folder on a missing disk is
// never taken as a folder whose files were all deleted.
bool MergeSyncType(CXShareNode *node, ESyncType &type) {
  CXGPC *record = node->GetNodeRecord();
  if (record == nullptr) IS_ASSERT();
  if (!CXDeviceMgr::VerifyDiskAvailable(node->GetSyncPathCanonical())) {
    IS_ASSERT();
    return false;
  }
  type = ESyncType_Full;
  if (record != nullptr) {
    // Directory answers rewrite the record under the table lock.
    CISCrit lock(node->GetRoot()->GetTableCrit());
    type = record->GetSyncType();
  }
  if (int(type) < 1 || int(type) > 4) {
    IS_ASSERT();
    type = ESyncType_Full;
  }
  return true;
}
}  // namespace

bool CXShareNode::__MergeFilelistsOnThisPC(std::vector<CXPointer<CXShareNodeFile>> &old, CScanList &scan,
                                           int sequence) {
  CXShareNode *node = this;
  CXGPC *record = node->GetNodeRecord();
  const CLBText syncPath = node->GetSyncPathCanonical();
  ESyncType type = ESyncType_Full;
  if (!MergeSyncType(node, type)) return false;
  CXTcpStatus *status = node->GetConnectionStatus();
  // A share stopped while the walk runs (its folder cleared, as a user may) ends the walk as a lost connection
  // does: its files have no full name any more.
  auto connected = [&]() {
    return status != nullptr && status->IsConnected() && (record == nullptr || record->IsPathValid());
  };
  const bool cloned = node->IsCloned();
  bool result = false;
  size_t io = 0, in = 0;
  CLBText freshName;  // the name of scan entry in, made once
  size_t freshNameOf = size_t(-1);
  for (;;) {
    const bool haveOld = io < old.size();
    const bool haveNew = in < scan.Size();
    if (!haveOld && !haveNew) break;
    if (haveNew && freshNameOf != in) {
      freshName = Text(scan.m_vNames[in]);
      freshNameOf = in;
    }
    int cmp = 0;
    // The order the lists are sorted in, so that the walk pairs every name.
    if (haveOld && haveNew)
      cmp = old[io]->CompareName(freshName);
    else
      cmp = haveOld ? -1 : 1;
    if (cmp == 0) {
      if (!connected()) break;
      if (!cloned)
        result |= old[io]->MergeOneFile(old[io]->FileNameRel(), scan.Item(in), sequence, type, status);
      else
        old[io]->GetRestoreItem().Clear(true);
      ++io;
      ++in;
    } else if (cmp < 0) {
      CXPointer<CXShareNodeFile> f = old[io++];
      const CLBText rel = f->GetFileNameRel();
      if (cloned) {
        const CXShareNodeItem &w = f->GetRestoreItem();
        if (!w.IsValid() || !(w.IsFileOnServer() || w.IsDeleted())) IS_ASSERT();
        continue;
      }
      const CXShareNodeItem b = RecordedItem(f.get());
      // A name the walk could not look at is not taken as deleted.
      if (!b.IsValid() || IsUnknown(scan, Utf8(rel))) continue;
      if (!Included(node, syncPath, rel, b.m_uAttrib, b.m_i64Size)) continue;
      if (!connected()) break;
      CXShareNodeItem gone;
      result |= f->MergeOneFile(rel, gone, sequence, type, status);
    } else {
      const CLBText rel = freshName;
      const CXShareNodeItem &s = scan.Item(in++);
      if (cloned) continue;
      if (!Included(node, syncPath, rel, s.m_uAttrib, s.m_i64Size)) continue;
      if (!connected()) break;
      CXPointer<CXShareNodeFile> added = CXShareNodeFile::NewObject(node, rel);
      CXShareNodeItem item(s);
      result |= added->MergeOneFile(rel, item, sequence, type, status);
      if (!connected()) break;
      // Gone before it was hashed: nothing to add.
      if (!added->GetBackupItem().IsValid()) continue;
      node->__InsertSorted(added);
      added->SetMustSendChangesToServer();
    }
  }
  return result;
}

void CXShareNode::__InsertSorted(const CXPointer<CXShareNodeFile> &file) {
  CISCrit lock(m_pLock);
  m_vFiles.insert(std::upper_bound(m_vFiles.begin(), m_vFiles.end(), file, &CXShareNodeFile::CompareFilenames_ST),
                  file);
}

void CXShareNode::SetHashingStarted() {
  if (m_bHashingStarted) return;
  m_bHashingStarted = true;
  CXDllLog::CallBackToDLL__Begin(m_pRoot, CISHashAndSize(), GetKeyHash(true), kHashing, kAllSizes);
}

bool CXShareNode::ScanFiles(CXParams &stream, bool uploadsBusy, bool downloadsBusy, bool &retry) {
  if (m_bServerInstance || m_nConnectionShareNodeSequence == 0) {
    IS_ASSERT();
    return false;
  }
  std::string sync = Utf8(GetSyncPathCanonical());
  if (sync.empty() || sync.size() > kMaxSyncPath) {
    IS_ASSERT();
    return false;
  }
  if (m_bRestoreFinished) {
    CXDllLog::CallBackToDLL__End(m_pRoot, kRestore, kAllSizes);
    if (m_pRecord) ClearLocalRestoreInfo(m_pRecord.get());
    return false;
  }
  if (sync.back() != '\\') sync += '\\';
  const CLBText syncPath = Text(sync);
  m_bMustDoInitialScan = false;
  m_bHashingStarted = false;
  const CXKeyHash keyHash = GetKeyHash(true);
  CXDllLog::CallBackToDLL__Begin(m_pRoot, CISHashAndSize(), keyHash, m_bFirstScanDone ? kLaterScan : kFirstScan,
                                 kAllSizes);
  m_bFirstScanDone = true;
  int count = 0;
  int sequence = 0;
  {
    CISCrit lock(m_pLock);
    count = int(m_vFiles.size());
    sequence = GetNextUpdateSequence();
  }
  __ReserveSize(count == 0 ? 10000 : count + 100, 10);
  {
    // The walk merges every file; a file marked during the walk is merged again afterwards.
    CISCrit lock(m_pLock);
    m_vMergeDue.clear();
    m_bWalkDue = false;
  }
  CScanList scan;
  // Room for as many entries as the list holds, and some more, so that no array grows twice its size.
  const size_t room = size_t(count) + size_t(count) / 8 + 16;
  scan.m_vNames.reserve(room);
  if (count == 0)
    scan.m_vFiles.reserve(room);
  else
    scan.m_vItems.reserve(room);
  __InitialIterateFiles_(syncPath, scan, count == 0, sequence);
  SortScan(scan);
  DropCaseTwins(scan);
  bool result = false;
  if (count == 0 && scan.m_vUnknownFolders.empty()) {
    __TakeScanAsList(scan.m_vFiles);
  } else {
    std::vector<CXPointer<CXShareNodeFile>> old = __CopyListForMerge(uploadsBusy, downloadsBusy);
    result = __MergeFilelistsOnThisPC(old, scan, sequence);
  }
  CXDllLog::CallBackToDLL__End(m_pRoot, CISHashAndSize(), keyHash, kFirstScan, kAllSizes);
  if (m_pStatus == nullptr || !m_pStatus->IsConnected()) return false;
  if (m_pRecord && !m_pRecord->IsPathValid()) return false;
  result |= __FinishScan(stream, retry);
  return result;
}

void CXShareNode::MarkForMerge(CXShareNodeFile *file) {
  if (file == nullptr || m_bServerInstance) return;
  CISCrit lock(m_pLock);
  m_vMergeDue.push_back(CXPointer<CXShareNodeFile>(file));
}

bool CXShareNode::HasFilesToMerge() {
  CISCrit lock(m_pLock);
  return m_bWalkDue || !m_vMergeDue.empty();
}

bool CXShareNode::MergeMarkedFiles(CXParams &stream, bool &retry, bool &walk) {
  walk = false;
  if (m_bServerInstance || m_nConnectionShareNodeSequence == 0) {
    IS_ASSERT();
    return false;
  }
  std::vector<CXPointer<CXShareNodeFile>> due;
  {
    CISCrit lock(m_pLock);
    // A restore node, a first scan, the end of a restore and a whole list are the walk's.
    walk = m_bWalkDue || m_bCloned || m_bMustDoInitialScan || m_bRestoreFinished;
    if (walk) return false;
    due.swap(m_vMergeDue);
  }
  // A file marked by several updates is merged once.
  std::sort(due.begin(), due.end(),
            [](const CXPointer<CXShareNodeFile> &a, const CXPointer<CXShareNodeFile> &b) { return a.get() < b.get(); });
  due.erase(std::unique(due.begin(), due.end(),
                        [](const CXPointer<CXShareNodeFile> &a, const CXPointer<CXShareNodeFile> &b) {
                          return a.get() == b.get();
                        }),
            due.end());
  // Deepest first, so that the contents of a folder go before the folder.
  std::sort(due.begin(), due.end(), &CXShareNodeFile::CompareFilenames_ST);
  std::reverse(due.begin(), due.end());
  if (due.empty()) return false;
  // The files not merged stay marked for the next merge.
  auto keepMarked = [&](size_t from) {
    CISCrit lock(m_pLock);
    m_vMergeDue.insert(m_vMergeDue.end(), due.begin() + std::ptrdiff_t(from), due.end());
  };
  ESyncType type = ESyncType_Full;
  // The folder's disk is away: its files are merged once it is back.
  if (!MergeSyncType(this, type)) {
    keepMarked(0);
    return false;
  }
  const CLBText syncPath = GetSyncPathCanonical();
  CXTcpStatus *status = m_pStatus.get();
  CXGPC *record = GetNodeRecord();
  // A share stopped meanwhile (its folder cleared) ends the merge as a lost connection does.
  auto connected = [&]() {
    return status != nullptr && status->IsConnected() && (record == nullptr || record->IsPathValid());
  };
  if (syncPath.isEmpty() || !connected()) {
    keepMarked(0);
    return false;
  }
  int sequence = 0;
  {
    CISCrit lock(m_pLock);
    sequence = GetNextUpdateSequence();
  }
  bool result = false;
  for (size_t at = 0; at < due.size(); ++at) {
    const CXPointer<CXShareNodeFile> &f = due[at];
    if (!connected()) {
      keepMarked(at);
      return false;
    }
    const CLBText rel = f->GetFileNameRel();
    CXPointer<CXShareNodeFile> listed;
    if (____FindFile(rel, false, 0, &listed) < 0 || listed.get() != f.get()) continue;
    const CLBText full = f->GetFileNameFull();
    if (full.isEmpty() || full.lengthUTF8() > int(kPathBytes)) continue;
    CISFastFileItem find;
    const UTF8 *hit = find.FindFirstUTF8(full.BufferUTF8Const(), false);
    if (hit == nullptr) hit = find.FindFirstUTF8(full.BufferUTF8Const(), true);
    const CXShareNodeItem b = RecordedItem(f.get());
    if (hit == nullptr) {
      // Not there: nothing recorded has nothing to merge, a recorded deletion meets the wanted version;
      // a recorded file gone (or there under another case) is the walk's to judge.
      if (!b.IsValid()) continue;
      if (!b.IsDeleted()) {
        walk = true;
        return result;
      }
      if (!Included(this, syncPath, rel, b.m_uAttrib, b.m_i64Size)) continue;
      CXShareNodeItem gone;
      result |= f->MergeOneFile(rel, gone, sequence, type, status);
      continue;
    }
    const __WIN32_FIND_DATAW &data = find.GetFindData();
    if (!Included(this, syncPath, rel, data.dwFileAttributes, find.GetFoundSize())) continue;
    CXShareNodeItem scanned(true);
    scanned.SetScannedInfo_(nullptr, data, nullptr, nullptr, nullptr, status);
    scanned.m_xChangedByGuid = GetNodeGuid();
    result |= f->MergeOneFile(rel, scanned, sequence, type, status);
    // A wanted deletion the merge could not make yet is tried again by a walk.
    CXShareNodeFileLock lock(f.get());
    lock.LockCriticalSection(false);
    const CXShareNodeItem &w = f->GetRestoreItem();
    if (w.IsValid() && w.IsDeleted()) retry = true;
  }
  if (!connected()) return false;
  result |= __FinishScan(stream, retry);
  return result;
}

// The first scan of an empty node: what the walk found (and hashed) is the list.
void CXShareNode::__TakeScanAsList(const std::vector<CXPointer<CXShareNodeFile>> &files) {
  {
    CISCrit lock(m_pLock);
    m_vFiles = files;
  }
  SetMustSendChangesToServer();
}

// A copy of the sorted list to merge into. Requests of transfers that are not busy are cancelled,
// so that the next request pass makes those of unfinished transfers again.
std::vector<CXPointer<CXShareNodeFile>> CXShareNode::__CopyListForMerge(bool uploadsBusy, bool downloadsBusy) {
  std::vector<CXPointer<CXShareNodeFile>> old;
  {
    CISCrit lock(m_pLock);
    __Sort_(m_vFiles);
    old = m_vFiles;
  }
  if (!(uploadsBusy && downloadsBusy)) {
    for (const CXPointer<CXShareNodeFile> &f : old) {
      if (!uploadsBusy) f->ResetBackupRequest();
      if (!downloadsBusy) f->ResetRestoreRequest(false);
    }
  }
  ClearHashFailed();
  return old;
}

// After the merge on a live connection: a restore node asks for its restores, any other node
// sends its changes and removes the folders deleted elsewhere (the merge that deleted their files
// has changes to send). True when changes were appended.
bool CXShareNode::__FinishScan(CXParams &stream, bool &retry) {
  bool result = false;
  if (m_bCloned) {
    __RequestRestores();
  } else {
    if (TestMustSendChangesToServer()) {
      result = BlobFromStruct(stream, EParamTag_ClientValidNodelist, nullptr);
      if (TestMustSendChangesToServer()) IS_ASSERT();
    }
    ScanAndDeleteDirectoriesBackwards();
  }
  if (TimeSinceHashFailedInMS() != 0) retry = true;
  return result;
}

// Entries restored or no longer wanted leave the restore list; the others are requested.
void CXShareNode::__RequestRestores() {
  bool removed = false;
  {
    CISCrit lock(m_pLock);
    for (size_t i = m_vFiles.size(); i-- > 0;) {
      CXShareNodeFile *f = m_vFiles[i].get();
      if (f == nullptr || !f->GetRestoreItem().IsValid() || f->GetRestoreItem().IsDeleted()) {
        m_vFiles.erase(m_vFiles.begin() + std::ptrdiff_t(i));
        removed = true;
      } else if (f->IsRestorePossible() && !f->GetRestoreItem().IsRestoreInProgress()) {
        f->RequestRestore();
      }
    }
  }
  if (removed) {
    SaveLocalRestoreInfo();
    CISCrit lock(m_pLock);
    if (m_vFiles.empty()) m_bRestoreFinished = true;
  }
}

void CXShareNode::ScanAndDeleteDirectoriesBackwards() {
  if (!m_bMustDeleteDirectories) return;
  m_bMustDeleteDirectories = false;
  std::vector<CXPointer<CXShareNodeFile>> files;
  CloneFileArray(files);
  for (size_t i = files.size(); i-- > 0;) {
    if (files[i]->IsDirectoryToDelete()) files[i]->DeleteThisFile(true, false);
  }
}

// ---- hash queries -----------------------------------------------------------------------

bool CXShareNode::IsFileMissingForHash(const CISHashAndSize &hash) {
  if (m_bServerInstance) IS_ASSERT();
  std::vector<CXPointer<CXShareNodeFile>> files;
  __FilesWithContent(hash, files);
  CISCrit lock(m_pLock);
  for (const CXPointer<CXShareNodeFile> &file : files)
    if (file->IsFileMissingForHash(hash)) return true;
  return false;
}

bool CXShareNode::HasAnyFileWithHashHash(const CISHashAndSize &hash) {
  std::vector<CXPointer<CXShareNodeFile>> files;
  __FilesWithContent(hash, files);
  CISCrit lock(m_pLock);
  for (const CXPointer<CXShareNodeFile> &file : files)
    if (file->IsHash(hash, true) || file->IsHash(hash, false)) return true;
  return false;
}

void CXShareNode::CloneAppendFileArrayForHash(std::vector<CXPointer<CXShareNodeFile>> &out, const CISHashAndSize &hash,
                                              bool backup) {
  std::vector<CXPointer<CXShareNodeFile>> files;
  __FilesWithContent(hash, files);
  CISCrit lock(m_pLock);
  for (const CXPointer<CXShareNodeFile> &file : files)
    if (file->IsHash(hash, backup)) out.push_back(file);
}

// ---- the index by content ------------------------------------------------------------

size_t CXShareNode::CContentKey::operator()(const CISHashAndSize &h) const {
  size_t v = 0;
  std::memcpy(&v, h.GetBytes(), sizeof v);
  return v;
}

namespace {

// The raw hashes of a file's two records that the index holds: real contents only.
int IndexedHashes(CXShareNodeFile *file, CISHashAndSize (&out)[2]) {
  int n = 0;
  for (bool backup : {true, false}) {
    const CISHashAndSize &h = file->__GetItem(backup).m_xHash.Get();
    if (h.IsValid() && (n == 0 || !(out[0] == h))) out[n++] = h;
  }
  return n;
}

}  // namespace

void CXShareNode::__ContentIndexAdd(CXShareNodeFile *file) {
  CISHashAndSize hashes[2];
  const int n = IndexedHashes(file, hashes);
  for (int i = 0; i < n; ++i) {
    std::vector<CContentEntry> &bucket = m_mContentIndex[hashes[i]];
    if (std::none_of(bucket.begin(), bucket.end(), [file](const CContentEntry &e) { return e.m_pFile == file; }))
      bucket.push_back({file, file->FileNameRel()});
  }
}

// Takes the file out of the bucket of that hash.
void CXShareNode::__ContentIndexDrop(CXShareNodeFile *file, const CISHashAndSize &hash) {
  auto it = m_mContentIndex.find(hash);
  if (it == m_mContentIndex.end()) return;
  std::vector<CContentEntry> &bucket = it->second;
  bucket.erase(
      std::remove_if(bucket.begin(), bucket.end(), [file](const CContentEntry &e) { return e.m_pFile == file; }),
      bucket.end());
  if (bucket.empty()) m_mContentIndex.erase(it);
}

void CXShareNode::__ContentIndexChanged(CXShareNodeFile *file, const CISHashAndSize &old) {
  std::lock_guard<std::mutex> guard(m_xContentIndexLock);
  if (!m_bContentIndexBuilt) return;
  CISHashAndSize hashes[2];
  const int n = IndexedHashes(file, hashes);
  bool kept = false;
  for (int i = 0; i < n; ++i) kept = kept || hashes[i] == old;
  if (!kept) __ContentIndexDrop(file, old);
  __ContentIndexAdd(file);
}

void CXShareNode::__ContentIndexForget(CXShareNodeFile *file) {
  std::lock_guard<std::mutex> guard(m_xContentIndexLock);
  if (!m_bContentIndexBuilt) return;
  CISHashAndSize hashes[2];
  const int n = IndexedHashes(file, hashes);
  for (int i = 0; i < n; ++i) __ContentIndexDrop(file, hashes[i]);
}

void CXShareNode::__FilesWithContent(const CISHashAndSize &hash, std::vector<CXPointer<CXShareNodeFile>> &out) {
  out.clear();
  CISCrit lock(m_pLock);
  if (!hash.IsValid()) {
    // No real content (none, an empty file, the invalid marker): records that hold no hash match it too.
    out = m_vFiles;
    return;
  }
  std::vector<CContentEntry> candidates;
  {
    std::lock_guard<std::mutex> guard(m_xContentIndexLock);
    if (!m_bContentIndexBuilt) {
      for (const CXPointer<CXShareNodeFile> &file : m_vFiles) __ContentIndexAdd(file.get());
      m_bContentIndexBuilt = true;
    }
    auto it = m_mContentIndex.find(hash);
    if (it != m_mContentIndex.end()) candidates = it->second;
  }
  // Only files still in the list (found there by name: a file outside it may be ending), in list order.
  std::vector<std::pair<int, CXPointer<CXShareNodeFile>>> found;
  for (const CContentEntry &e : candidates) {
    CXPointer<CXShareNodeFile> listed;
    const int at = ____FindFile(e.m_sName, false, 0, &listed);
    if (at >= 0 && listed.get() == e.m_pFile) found.emplace_back(at, listed);
  }
  std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  for (auto &f : found) out.push_back(f.second);
}
