#include "issyncfile.h"

#include "isfastfileitem.h"
#include "issyncfilemaster.h"
#include "istime.h"
#include "misclib/tracer.h"
#include "xencfile.h"
#include "xstorepathstore.h"

CISSyncFile::CISSyncFile(CISSyncFileMaster *registry, EStorage storage)
    : m_pRegistry(registry), m_i64LastUsed(ISTime::ISGetSystemTime()), m_eStorage(storage) {}

CISSyncFile::~CISSyncFile() = default;

const char *CISSyncFile::GetObjectName() const { return "virtual const char *CISSyncFile::GetObjectName() const"; }

CXPointer<CISSyncFile> CISSyncFile::NewObject(CISSyncFileMaster *registry, const CLBText &path, const CISGuidBase &guid,
                                              CXStorepathStoreItem *store, const CISHashAndSize &hash) {
  CXPointer<CISSyncFile> file(new CISSyncFile(registry, EStorage_Client));
  file->m_sPath = path;
  file->m_xGuid = guid;
  file->m_pStore = store;
  file->m_xContent = hash;
  return file;
}

CXPointer<CISSyncFile> CISSyncFile::NewObject(CISSyncFileMaster *registry, int clientNumber) {
  CXPointer<CISSyncFile> file(new CISSyncFile(registry, EStorage_Server));
  file->m_nClientFileNumber = clientNumber;
  file->m_nServerFileNumber = CISSyncFileMaster::__GetNextFileNumber();
  return file;
}

const char *CISSyncFile::GetProcessStateText(int state) {
  switch (state) {
    case EProcessState_InitSend: return "InitSend ";
    case EProcessState_InitRec: return "InitRec  ";
    case EProcessState_Sending: return "Sending  ";
    case EProcessState_Receiving: return "Receiving";
    case EProcessState_Completed: return "Completed";
    case EProcessState_SRVPassiv: return "SRVPassiv";
    case EProcessState_MaxVal: return "MaxVal   ";
    default: return "-Unknown-";
  }
}

bool CISSyncFile::IsSameFile(int clientNumber, int serverNumber) {
  if (m_nClientFileNumber != clientNumber) return false;
  if (m_nServerFileNumber == 0) m_nServerFileNumber = serverNumber;
  return m_nServerFileNumber == serverNumber;
}

__int64 CISSyncFile::TimeSinceLastUsed() {
  const __int64 now = ISTime::ISGetSystemTime();
  if (now < m_i64LastUsed) m_i64LastUsed = now;
  return now - m_i64LastUsed;
}

bool CISSyncFile::HasRequestTimedOut() { return TimeSinceLastUsed() > mc_i64RequestTimeout; }

void CISSyncFile::TimeInitUsedNow() { m_i64LastUsed = ISTime::ISGetSystemTime(); }

__int64 CISSyncFile::GetLocalFileSizePhys() {
  m_i64PhysicalSize = CISFastFileItem::FileSize(m_sPath);
  if (m_i64PhysicalSize < 0) m_i64PhysicalSize = 0;
  return m_i64PhysicalSize;
}

__int64 CISSyncFile::GetLocalFileSizeLog() {
  m_i64LogicalSize = CXEncFile::FileSizeOrigFile(m_sPath);
  return m_i64LogicalSize;
}

__int64 CISSyncFile::GetFileQueueInitSize() {
  __int64 size = GetLocalFileSizeLog();
  if (size == 0) size = __int64(m_xContent.GetSizeWord());
  if (m_xContent.GetSizeWord() != uint32_t(uint64_t(size))) IS_ASSERT();
  if (size > 0) {
    if (m_i64QueuedBytes != 0) IS_ASSERT();
    m_i64QueuedBytes = size;
  } else {
    IS_ASSERT();
  }
  return m_i64QueuedBytes;
}

__int64 CISSyncFile::SubFileQueueSize(__int64 n) {
  if (n > m_i64QueuedBytes) n = m_i64QueuedBytes;
  m_i64QueuedBytes -= n;
  return n;
}
