#include "issyncfile.h"

#include "isblock.h"
#include "isfastfileitem.h"
#include "issynccommon.h"
#include "issyncserver.h"
#include "tcpitem.h"
#include "xx.h"
#include "issyncfilemaster.h"
#include "istime.h"
#include "misclib/tracer.h"
#include "xencfile.h"
#include "defines.h"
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

// ------------------------------------------------------------------ server side

namespace {
constexpr int kChunk = 32728;
constexpr uint32_t kCodeVerifyFailed = 13;
constexpr uint32_t kCodeBusy = 32;
constexpr uint32_t kCodeBadRequest = 87;
constexpr uint32_t kCodeSetupFailed = 774;
}  // namespace

void CISSyncFile::BindSession(CISSyncServer *session) {
  if (m_pSession && m_pSession.get() != session) IS_ASSERT();
  m_pSession = session;
}

bool CISSyncFile::__InitBlob() {
  m_xMessage.Clear();
  const bool server = m_eStorage == EStorage_Server;
  return m_xMessage.AddTagOnly(server ? EBlobTag_ToClient : EBlobTag_ToServer) &&
         m_xMessage.AddMulti(EBlobTagF_Header, __int64(m_nClientFileNumber), __int64(m_nServerFileNumber));
}

bool CISSyncFile::__SendBlob() {
  if (!m_xMessage.AddTagOnly(EBlobTag_EOF)) return false;
  CXPointer<CTcpItem> item = m_pSession ? m_pSession->GetConnection() : CXPointer<CTcpItem>();
  if (!item) return false;
  return SendEncrypted(item.get(), m_xMessage);
}

bool CISSyncFile::SendEncrypted(CTcpItem *item, const CISBlob &message) {
  CISBlob copy(message);
  return item != nullptr && copy.Encrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize()) &&
         CISBlock::SendData(item, EISBlock_Blob, copy.GetBuffer(), copy.GetWriteLength());
}

void CISSyncFile::__CloseFile() {
  if (m_xFile.IsOpened()) m_xFile.Close(false);
}

bool CISSyncFile::__SendFailure(uint32_t code) {
  if (code != 0) CISSyncCommon::LoggerStatic(1, "Remote error %d occurred\n", int(code));
  __CloseFile();
  m_dwResult = code;
  m_eState = EProcessState_Completed;
  const bool ok = __InitBlob() && m_xMessage.AddTag(EBlobTagF_FileIOErrorAndReleased, (long long)code) && __SendBlob();
  if (!ok) IS_ASSERT();
  return ok;
}

void CISSyncFile::Abandon() {
  __CloseFile();
  m_eState = EProcessState_Completed;
}

bool CISSyncFile::ServerHandleReceivedBlob(CISBlob &message) {
  if (message.IsEndOfBlob()) return false;
  const EBlobTag tag = message.PeekNextTag();
  if (tag == EBlobTagF_InitReceive) return __ServerUploadStart(message);
  switch (GetState()) {
    case EProcessState_Receiving: {
      switch (int(tag)) {
        case EBlobTagF_FileData: return __ServerData(message);
        case EBlobTagF_FileIOError:
        case EBlobTagF_FileIOErrorAndReleased: {
          message.GetNextTag();
          long long code = 0;
          message.GetData(code);
          CISSyncCommon::Tracer("*** Received error %d from %s: %S\n", int(code), "client", m_sPath.BufferWideConst());
          __CloseFile();
          m_dwResult = uint32_t(code);
          m_eState = EProcessState_Completed;
          if (tag == EBlobTagF_FileIOError) return __SendFailure(uint32_t(code));
          return true;
        }
        default:
          CISSyncCommon::Tracer("Bad state = %d\n", int(GetState()));
          IS_ASSERT();
          return false;
      }
    }
    default:
      CISSyncCommon::Tracer("Bad state = %d\n", int(GetState()));
      IS_ASSERT();
      return false;
  }
}

bool CISSyncFile::__ServerUploadStart(CISBlob &message) {
  if (!m_xGuid.IsEmpty() || m_pStore || m_xContent.IsValid()) IS_ASSERT();
  CISGuidBase storeGuid;
  CXKeyHash keyHash;
  if (!message.GetMulti(EBlobTagF_InitReceive, m_xGuid, storeGuid, keyHash, m_xContent, m_i64PeerLogicalSize,
                        m_i64PeerPhysicalSize) ||
      m_i64PeerLogicalSize < 0 || m_i64PeerPhysicalSize <= 0) {
    IS_ASSERT();
    return __SendFailure(kCodeBadRequest);
  }
  CXX *root = m_pSession ? m_pSession->GetRoot() : nullptr;
  CXStorepathStore *stores = root != nullptr ? root->GetStorepathStore() : nullptr;
  if (stores != nullptr) m_pStore = stores->GetStoreForPath(storeGuid, keyHash);
  m_xKeyHash = keyHash;
  CISSyncCommon *common = root != nullptr ? root->GetSyncCommon() : nullptr;
  if (!m_pStore || common == nullptr ||
      !common->CreateArchiveFileNameServer(m_sFinalPath, m_pStore.get(), m_xContent, EStoreType_Upload)) {
    IS_ASSERT();
    return __SendFailure(kCodeSetupFailed);
  }
  // Another upload of the same content in progress.
  if (m_pRegistry != nullptr && m_pRegistry->__HasOtherUpload(this)) {
    CISSyncCommon::Tracer("File upload transfer collision (%s) on file %S\n", GetProcessStateText(3),
                          m_sFinalPath.BufferWideConst());
    return __SendFailure(kCodeBusy);
  }
  m_eState = EProcessState_Receiving;
  // The complete archive is there already.
  if (CISFastFileItem::FileSize(m_sFinalPath) == m_i64PeerPhysicalSize) {
    m_dwResult = 0;
    m_eState = EProcessState_Completed;
    return __InitBlob() &&
           m_xMessage.AddMulti(EBlobTagF_FileTransferredAndReleased, CXEncFile::FileSizeOrigFile(m_sFinalPath),
                               m_i64PeerPhysicalSize) &&
           __SendBlob();
  }
  m_sPath = m_sFinalPath;
  m_sPath.append(".TRFR");
  __int64 logical = CXEncFile::FileSizeOrigFile(m_sPath);
  __int64 physical = CISFastFileItem::FileSize(m_sPath);
  if (physical > m_i64PeerPhysicalSize || logical > m_i64PeerLogicalSize) {
    CISSyncCommon::Tracer("***** Invalid file length in archive - removed: %s\n",
                          reinterpret_cast<const char *>(m_sPath.BufferUTF8Const()));
    IS_ASSERT();
    CISFastFileItem::Unlink_ST(m_sPath);
    logical = physical = 0;
  }
  m_i64LogicalSize = logical;
  m_i64PhysicalSize = physical;
  m_i64Offset = physical;
  return __InitBlob() && m_xMessage.AddMulti(EBlobTagF_FileSize, logical, physical) && __SendBlob();
}

bool CISSyncFile::__ServerData(CISBlob &message) {
  std::vector<unsigned char> data(kChunk);
  __int64 offset = -1;
  int count = 0;
  if (!message.GetMulti(EBlobTagF_FileData, offset, data.data(), kChunk, count)) return __SendFailure(kCodeBadRequest);
  // An offset outside what was announced writes nothing.
  if (offset < 0 || offset > m_i64PeerPhysicalSize || count <= 0 || offset + count > m_i64PeerPhysicalSize)
    return __SendFailure(kCodeBadRequest);
  if (offset != m_i64Offset) IS_ASSERT();
  if (!m_xFile.IsOpened()) {
    if (!m_xFile.Open(m_sPath, "r+b", false)) {
      const DWORD e = m_xFile.GetLastError();
      if (e == ERROR_SHARING_VIOLATION) return __SendFailure(kCodeBusy);
      if (offset != 0 || !m_xFile.Open(m_sPath, "wbm", false))
        return __SendFailure(m_xFile.GetLastError() != 0 ? m_xFile.GetLastError() : kCodeSetupFailed);
    }
    const __int64 size = m_xFile.FileSize();
    if (size < offset) {
      // The sender resumes where the file ends.
      CISSyncCommon::Tracer("*** Restarting transfer from offset %lld  (supposed size was %lld)\n", (long long)size,
                            (long long)offset);
      IS_ASSERT();
      m_i64Offset = size;
      return __InitBlob() && m_xMessage.AddMulti(EBlobTagF_FileSize, 0LL, size) && __SendBlob();
    }
  }
  if (m_xFile.Seek(offset, 0) != offset) return __SendFailure(m_xFile.GetLastError());
  const int written = m_xFile.Write(data.data(), count);
  if (written != count) {
    IS_ASSERT();
    return __SendFailure(m_xFile.GetLastError() != 0 ? m_xFile.GetLastError() : kCodeSetupFailed);
  }
  m_i64Offset = offset + written;
  if (m_i64Offset == m_i64PeerPhysicalSize) return __ServerFinish(m_i64Offset);
  return __InitBlob() && m_xMessage.AddMulti(EBlobTagF_FileSize, 0LL, m_i64Offset) && __SendBlob();
}

bool CISSyncFile::__ServerFinish(__int64 total) {
  __CloseFile();
  // The header's own check and the body against the header's body hash,
  // before the received file can take the place of an earlier version.
  if (!m_xContent.VerifyHashEncFileAndBody(m_sPath)) {
    IS_ASSERT();
    CISFastFileItem::Unlink_ST(m_sPath);
    return __SendFailure(kCodeVerifyFailed);
  }
  const uint32_t renamed = CISFastFileItem::Rename_ST(m_sFinalPath, m_sPath);
  if (renamed != 0) return __SendFailure(renamed);
  m_dwResult = 0;
  m_eState = EProcessState_Completed;
  return __InitBlob() &&
         m_xMessage.AddMulti(EBlobTagF_FileTransferredAndReleased, CXEncFile::FileSizeOrigFile(m_sFinalPath), total) &&
         __SendBlob();
}
