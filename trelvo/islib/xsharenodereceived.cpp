// Placing a downloaded content file into the node files that want it.
#include <cstring>
#include <string>

#include "defines.h"
#include "isfastfileitem.h"
#include "ishashandsize.h"
#include "issyncclient.h"
#include "xkeyhash.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsharenodefile.h"
#include "xsharenodefilelock.h"

namespace {

constexpr int kMaxWaits = 31;
constexpr int kWaitsAfterGivingUp = 25;
constexpr int kWaitMs = 300;

bool ContainsTransferMark(const char *text) {
  std::string lower(text);
  for (char &c : lower) c = char((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return lower.find(".trfr") != std::string::npos;
}

// Takes the section with snapshot and the interlock; a claim held elsewhere is
// waited for 300 ms at a time, with one wait counter for the whole call.
bool LockWithWaits(CXShareNodeFileLock &lock, int &waits) {
  for (;;) {
    lock.LockCriticalSection(true);
    if (lock.LockInterlock()) return true;
    lock.UnLockCriticalSection();
    if (waits >= kMaxWaits) {
      waits = kWaitsAfterGivingUp;
      return false;
    }
    ++waits;
    Sleep(kWaitMs);
  }
}

bool WantsContent(CXShareNodeFile *file) {
  CXShareNodeFileLock lock(file);
  lock.LockCriticalSection(false);
  const CXShareNodeItem &wanted = file->GetRestoreItem();
  return wanted.IsValid() && !wanted.IsDeleted() && wanted.IsMustRestore();
}

}  // namespace

bool CXShareNodeArray::HandleReceivedFile(const CLBText &path) {
  const UTF8 *raw = path.BufferUTF8Const();
  const char *text = raw != nullptr ? reinterpret_cast<const char *>(raw) : "";
  if (ContainsTransferMark(text)) return false;
  CISSyncClient *client = GetSyncClient();
  if (client == nullptr) IS_ASSERT();
  const char *leaf = text;
  for (const char *p = text; *p != 0; ++p)
    if (*p == '/' || *p == '\\') leaf = p + 1;
  CISHashAndSize hash;
  CXKeyHash keyHash(1);
  CISHashAndSize::GetHashForFullFileName(leaf, hash, &keyHash);
  std::vector<CXPointer<CXShareNodeFile>> files;
  if (CloneFileArrayForHash(files, hash, keyHash, false) == 0) return false;

  int waits = 0;
  bool placed = false;
  CXPointer<CXShareNodeFile> source;
  int sourceSequence = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    CXShareNodeFile *file = files[i].get();
    if (file->IsBackupNode()) {
      IS_ASSERT();
      continue;
    }
    // A deletion keeps the hash of the content it deleted, a restored version its own: a file whose wanted
    // version is one (a name renamed or moved away) or is in place already receives nothing.
    if (!WantsContent(file)) continue;
    CXShareNodeFileLock lock(file);
    if (!LockWithWaits(lock, waits)) continue;
    if (!source) {
      lock.UnLockCriticalSection();
      if (client != nullptr && client->Restore_(file, lock)) {
        source = files[i];
        sourceSequence = file->GetUpdateSequence();
        placed = true;
      }
      continue;
    }
    lock.UnLockCriticalSection();
    const CLBText from = source->GetFileNameFull();
    if (from.isEmpty()) {
      IS_ASSERT();
      source = CXPointer<CXShareNodeFile>();
      --i;  // this file is tried again as the first
      continue;
    }
    const CLBText to = file->GetFileNameFull();
    if (to.isEmpty()) {
      IS_ASSERT();
      continue;
    }
    lock.LockCriticalSection(false);
    if (!(file->GetRestoreHash() == hash)) {
      IS_ASSERT();
      continue;
    }
    const CXShareNodeItem wanted(file->GetRestoreItem());
    CXShareNodeFileLock sourceLock(source.get());
    if (!LockWithWaits(sourceLock, waits)) continue;
    if (source->GetUpdateSequence() != sourceSequence) {
      IS_ASSERT();
      break;
    }
    // The file restored first was removed from the folder since: this one is restored on its own.
    if (!CISFastFileItem::FileExist(from)) {
      source = CXPointer<CXShareNodeFile>();
      --i;
      continue;
    }
    // The copy takes its own version's times and attributes, as a restore does: the source's are another
    // version's, and a copy's own would make it differ from the version it is.
    if (CISFastFileItem::CopyFile_ST(to, from) == 0) wanted.StampTimesAndAttributes(to);
  }
  return placed;
}
