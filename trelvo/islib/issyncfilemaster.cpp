#include "issyncfilemaster.h"

#include "isfastfileitem.h"
#include "issyncfile.h"
#include "xsettings.h"
#include "xx.h"
#include "xxstandins.h"

std::atomic<uint32_t> CISSyncFileMaster::ms_lNextFileNumber{0};

CISSyncFileMaster::CISSyncFileMaster(CXX *root) : m_pRoot(root) {
  CXSettings *settings = root != nullptr ? root->GetSettings() : nullptr;
  if (settings != nullptr) {
    m_i64Small = settings->GetSmallFileSizeLimit();
    m_i64Medium = settings->GetMediumFileSizeLimit();
  }
}

CISSyncFileMaster::~CISSyncFileMaster() { CXStandin_Destroyed("CISSyncFileMaster"); }

const char *CISSyncFileMaster::GetObjectName() const {
  return "virtual const char *CISSyncFileMaster::GetObjectName() const";
}

void CISSyncFileMaster::ReleasedByCreator() { ReleaseAllocatedResources(); }

void CISSyncFileMaster::ReleaseAllocatedResources() { ++m_nReleases; }

CXPointer<CISSyncFile> CISSyncFileMaster::NewSyncFile(const CLBText &path, const CISGuidBase &guid,
                                                      CXStorepathStoreItem *store, const CISHashAndSize &hash) {
  return CISSyncFile::NewObject(this, path, guid, store, hash);
}

int CISSyncFileMaster::__GetNextFileNumber() {
  uint32_t n = ++ms_lNextFileNumber;
  while (n == 0) n = ++ms_lNextFileNumber;
  return int(n);
}

int CISSyncFileMaster::GetQueueIndex_(__int64 physicalSize) const {
  if (physicalSize < m_i64Small) return 0;
  if (physicalSize < m_i64Medium) return 1;
  return 2;
}

int CISSyncFileMaster::GetQueueIndex_(const CLBText &path, const CISHashAndSize &hash) const {
  __int64 size = CISFastFileItem::FileSize(path);
  if (size <= 0) size = __int64(hash.GetSizeWord());
  return GetQueueIndex_(size);
}

bool CISSyncFileMaster::HandleReceivedBlob(CISBlob &blob, CISSyncServer *, bool &handled) {
  ++m_nBlobs;
  // The message is taken whole: its own tag and everything up to the record's end mark, so that
  // the caller's walk goes on after it.
  blob.GetNextTag();
  while (!blob.IsEndOfBlob() && blob.PeekNextTag() != EBlobTag_EOF) blob.GetNextTag();
  handled = true;
  return true;
}
