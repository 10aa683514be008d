#include "issyncfile.h"

#include <algorithm>
#include <cwctype>

#include "isblock.h"
#include "isfastfileitem.h"
#include "issynccommon.h"
#include "issyncserver.h"
#include "tcpitem.h"
#include "xx.h"
#include "issyncfilemaster.h"
#include "istime.h"
#include "os_implementation.h"
#include "misclib/tracer.h"
#include "xencfile.h"
#include "defines.h"
#include "xstorepathstore.h"
#include "issyncclient.h"
#include "issyncstatistics.h"
#include "tcpconnect.h"
#include "xagpaccess.h"
#include "xaeskeystore.h"
#include "xdlllog.h"
#include "xgpc.h"
#include "xpc.h"
#include "xgroup.h"
#include "xaeskeystoreitem.h"

CISSyncFile::CISSyncFile(CISSyncFileMaster *registry, EStorage storage)
    : m_pRegistry(registry), m_i64LastUsed(ISTime::ISGetSystemTime()), m_eStorage(storage) {}

CISSyncFile::~CISSyncFile() {
#if !TRELVO_WINDOWS_FLAVOUR
  if (m_pSession && m_eStorage != EStorage_Server) IS_ASSERT();
#endif
  if (m_pClient && m_eStorage != EStorage_Client) IS_ASSERT();
  // A partial temporary file stays for a later resume.
  __CloseFile();
}

void CISSyncFile::ReleasedByCreator() {
  std::lock_guard<std::recursive_mutex> l(m_xLock);
#if !TRELVO_WINDOWS_FLAVOUR
  m_pSession = nullptr;
#endif
  m_pClient = nullptr;
}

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
  int unset = 0;
  m_nServerFileNumber.compare_exchange_strong(unset, serverNumber);
  return m_nServerFileNumber.load() == serverNumber;
}

__int64 CISSyncFile::TimeSinceLastUsed() {
  const __int64 now = ISTime::ISGetSystemTime();
  __int64 last = m_i64LastUsed.load();
  // A clock set back makes the file count as used now.
  while (now < last && !m_i64LastUsed.compare_exchange_weak(last, now)) {
  }
  return now - std::min(last, now);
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

// ------------------------------------------------------------------ both sides

namespace {
constexpr int kChunk = CISSyncFile::mc_nChunk;
constexpr uint32_t kCodeNotFound = 2;
constexpr uint32_t kCodeFailed = 12;
constexpr uint32_t kCodeVerifyFailed = 13;
constexpr uint32_t kCodeBusy = 32;
constexpr uint32_t kCodeBadRequest = 87;
constexpr uint32_t kCodeSizeChanged = 592;
constexpr uint32_t kCodeSetupFailed = 774;

bool SamePathNoCase(const CLBText &a, const CLBText &b) {
  const WCHAR *x = a.BufferWideConst();
  const WCHAR *y = b.BufferWideConst();
  for (;; ++x, ++y) {
    if (std::towupper(wint_t(*x)) != std::towupper(wint_t(*y))) return false;
    if (*x == 0) return true;
  }
}
}  // namespace

CXX *CISSyncFile::__Root() const {
#if !TRELVO_WINDOWS_FLAVOUR
  if (m_pSession) return m_pSession->GetRoot();
#endif
  if (m_pRegistry != nullptr) return m_pRegistry->GetRoot();
  return nullptr;
}

CISSyncNodes *CISSyncFile::__Nodes() const {
  if (m_pClient) return m_pClient->GetNodes();
  return m_pRegistry != nullptr ? m_pRegistry->GetNodes() : nullptr;
}

CXX *CISSyncFile::Get_xXX() const {
  CXX *root = __Root();
  if (root == nullptr) IS_ASSERT();
  return root;
}

CISSyncCommon *CISSyncFile::GetCommon() const {
  CXX *root = Get_xXX();
  return root != nullptr ? root->GetSyncCommon() : nullptr;
}

CISGuidBase CISSyncFile::GetAccountGuid__() const { return m_pStore ? m_pStore->GetAccount() : CISGuidBase(); }

CISGuidBase CISSyncFile::GetDeviceGuid() const {
  if (m_pClient) return m_pClient->GetPCGuid__();
#if !TRELVO_WINDOWS_FLAVOUR
  if (m_pSession) return m_pSession->GetPCGuid();
#endif
  return CISGuidBase();
}

#if !TRELVO_WINDOWS_FLAVOUR
void CISSyncFile::BindSession(CISSyncServer *session) {
  if (m_pSession && m_pSession.get() != session) IS_ASSERT();
  m_pSession = session;
}
#endif

void CISSyncFile::BindClient(CISSyncClient *client) {
  std::lock_guard<std::recursive_mutex> l(m_xLock);
  if (m_pClient && m_pClient.get() != client) IS_ASSERT();
  m_pClient = client;
}

CISSyncClient *CISSyncFile::GetClient() const { return m_pClient.get(); }

bool CISSyncFile::IsConnected() {
  bool up = false;
  if (m_pClient) up = m_pClient->IsConnected();
#if !TRELVO_WINDOWS_FLAVOUR
  else if (m_pSession)
    up = m_pSession->IsConnected();
#endif
  if (!up && !m_bAwaitsPlacement) __CloseDllLogObject(false);
  return up;
}

void CISSyncFile::__WakeClient() {
  if (m_pClient) m_pClient->WakeSyncThread();
}

void CISSyncFile::__LogToDllLogObject(int position) {
  if (!m_bLogOpen) {
    // A transfer that was never reported does not report its end alone.
    if (position == 3) return;
    m_bLogOpen = true;
    CXDllLog::LogFileTransfer(this, ETransferPosition(0), unsigned(m_nClientFileNumber));
    CXDllLog::LogFileTransfer(this, ETransferPosition(1), unsigned(m_nClientFileNumber));
  }
  if (position != 1) CXDllLog::LogFileTransfer(this, ETransferPosition(position), unsigned(m_nClientFileNumber));
}

void CISSyncFile::__CloseDllLogObject(bool success) {
  if (!m_bLogOpen) return;
  CXDllLog::LogFileTransfer(this, ETransferPosition(success ? 3 : 4), unsigned(m_nClientFileNumber));
  CXDllLog::LogFileTransfer(this, ETransferPosition(5), unsigned(m_nClientFileNumber));
  m_bLogOpen = false;
}

bool CISSyncFile::__InitBlob() {
  m_xMessage.Clear();
  const bool server = m_eStorage == EStorage_Server;
  return m_xMessage.AddTagOnly(server ? EBlobTag_ToClient : EBlobTag_ToServer) &&
         m_xMessage.AddMulti(EBlobTagF_Header, __int64(m_nClientFileNumber), __int64(m_nServerFileNumber));
}

bool CISSyncFile::__SendBlob() {
  if (!m_xMessage.AddTagOnly(EBlobTag_EOF)) return false;
  CXPointer<CTcpItem> item;
#if !TRELVO_WINDOWS_FLAVOUR
  if (m_pSession) {
    item = m_pSession->GetConnection();
  } else if (m_pClient) {
#else
  if (m_pClient) {
#endif
    CXPointer<CTcpConnect> conn = m_pClient->GetTcpItem();
    if (conn) {
      item = conn->GetTcpItem();
      if (item && !item->IsTransferKeySet() && !conn->SetupKey()) return false;
    }
  }
  if (!item) return false;
  if (m_pStatistics != nullptr) m_pStatistics->AddSent(m_xMessage.GetWriteLength());
  return SendEncrypted(item.get(), m_xMessage);
}

bool CISSyncFile::SendEncrypted(CTcpItem *item, const CISBlob &message) {
  CISBlob copy(message);
  return item != nullptr && copy.Encrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize()) &&
         CISBlock::SendData(item, EISBlock_Blob, copy.GetBuffer(), copy.GetWriteLength());
}

void CISSyncFile::Trace(const char *text) const {
  CISSyncCommon::Tracer("%s %d.%d %S\n", text, GetClientFileNumber(), GetServerFileNumber(), m_sPath.BufferWideConst());
}

void CISSyncFile::__CloseFile() {
  if (m_xFile.IsOpened()) m_xFile.Close(false);
}

bool CISSyncFile::__SendFailure(uint32_t code) {
  const EProcessState state = GetState();
  if (state == EProcessState_Sending || state == EProcessState_Receiving)
    return __CleanupAfterTransfer(0, m_i64Offset, code, true, true);
  // Not started: the failure answer alone.
  if (code != 0) CISSyncCommon::LoggerStatic(1, "Remote error %d occurred\n", int(code));
  __CloseFile();
  if (__InitBlob() && m_xMessage.AddTag(EBlobTagF_FileIOErrorAndReleased, (long long)code))
    return __SendBlobAndCleanup(code);
  if (IsConnected()) IS_ASSERT();
  __CleanupShort(code);
  return false;
}

// Sends the message built and ends the transfer with the result; the log tells
// a failure when the result is not 0.
bool CISSyncFile::__SendBlobAndCleanup(uint32_t result) {
  m_dwResult = result;
  const bool ok = __SendBlob();
  if (!ok && IsConnected()) IS_ASSERT();
  __CleanupShort(result);
  return ok;
}

void CISSyncFile::Abandon() {
  std::lock_guard<std::recursive_mutex> l(m_xLock);
  __CloseFile();
  m_eState = EProcessState_Completed;
  __CloseDllLogObject(false);
}

void CISSyncFile::EndPlacement(bool placed) {
  std::lock_guard<std::recursive_mutex> l(m_xLock);
  if (!m_bAwaitsPlacement) return;
  m_bAwaitsPlacement = false;
  __CloseDllLogObject(placed);
}

// ------------------------------------------------------------------ client start

bool CISSyncFile::InitSendFile_(CISSyncClient *client) {
  std::lock_guard<std::recursive_mutex> l(m_xLock);
  if (GetState() != EProcessState_MaxVal) IS_ASSERT();
  BindClient(client);
  m_eState = EProcessState_InitSend;
  m_bSender = true;
  return true;
}

bool CISSyncFile::InitReceiveFile_(CISSyncClient *client, bool flag) {
  std::lock_guard<std::recursive_mutex> l(m_xLock);
  BindClient(client);
  if (flag || GetState() != EProcessState_MaxVal) IS_ASSERT();
  m_eState = EProcessState_InitRec;
  m_bSender = false;
  return true;
}

bool CISSyncFile::Process_(CISSyncClient *client, CISSyncStatistics *statistics) {
  std::lock_guard<std::recursive_mutex> l(m_xLock);
  if (client == nullptr || (m_pClient && m_pClient.get() != client)) IS_ASSERT();
  if (client != nullptr) BindClient(client);
  m_pStatistics = statistics;
  switch (GetState()) {
    case EProcessState_Sending:
    case EProcessState_Receiving:
    case EProcessState_Completed: return true;
    case EProcessState_InitSend:
    case EProcessState_InitRec: {
      const EProcessState before = GetState();
      // The state moves before the message goes, so that an answer that
      // comes at once finds it.
      m_eState = before == EProcessState_InitSend ? EProcessState_Sending : EProcessState_Receiving;
      const bool ok = __SendFileInfo();
      if (!ok && GetState() != EProcessState_Completed) m_eState = before;
      TimeInitUsedNow();
      return ok;
    }
    default: IS_ASSERT(); return false;
  }
}

CXKeyHash CISSyncFile::GetKeyHash() const {
  if (!m_xKeyHash.IsReserved()) return m_xKeyHash;
  // An internal check when the storage path has no real key hash either.
  const CXKeyHash store = CXStorepathStoreItem::GetKeyHash(m_pStore.get());
  return store.IsReserved() ? m_xKeyHash : store;
}

bool CISSyncFile::__SendFileInfo() {
  m_nClientFileNumber = CISSyncFileMaster::__GetNextFileNumber();
  m_nServerFileNumber = 0;
  const CISGuidBase storeGuid = m_pStore ? m_pStore->GetStorepathGuid() : CISGuidBase();
  const CXKeyHash keyHash = m_pStore ? m_pStore->GetKeyHash() : m_xKeyHash;
  EBlobTag tag;
  if (GetState() == EProcessState_Receiving) {
    tag = EBlobTagF_InitSend;
  } else if (GetState() == EProcessState_Sending) {
    if (!CISFastFileItem::FileExist(m_sPath)) {
      CISSyncCommon::Tracer("Cannot find file to upload: %S\n", m_sPath.BufferWideConst());
      IS_ASSERT();
      m_eState = EProcessState_Completed;
      return false;
    }
    tag = EBlobTagF_InitReceive;
  } else {
    IS_ASSERT();
    return false;
  }
  const __int64 logical = GetLocalFileSizeLog();
  const __int64 physical = GetLocalFileSizePhys();
  return __InitBlob() && m_xMessage.AddMulti(tag, m_xGuid, storeGuid, keyHash, m_xContent, logical, physical) &&
         __SendBlob();
}

// ------------------------------------------------------------------ dispatch

bool CISSyncFile::ServerHandleReceivedBlob(CISBlob &message) {
  std::lock_guard<std::recursive_mutex> l(m_xLock);
  if (message.IsEndOfBlob()) return false;
  const EBlobTag tag = message.PeekNextTag();
  if (tag == EBlobTagF_InitSend) return Sender_HandleReceivedBlob_(message);
  if (tag == EBlobTagF_InitReceive) return Receiver_HandleReceivedBlob_(message);
  switch (GetState()) {
    case EProcessState_MaxVal:
      if (tag == EBlobTagF_FileIOError || tag == EBlobTagF_FileIOErrorAndReleased) {
        message.GetNextTag();
        long long code = 0;
        const bool read = message.GetData(code);
        CISSyncCommon::LoggerStatic(3, "Server error %d handled on client at IO start\n", int(code));
        if (tag == EBlobTagF_FileIOError) IS_ASSERT();
        m_eState = EProcessState_Completed;
        return read;
      }
      break;
    case EProcessState_Receiving: return Receiver_HandleReceivedBlob_(message);
    case EProcessState_Sending: return Sender_HandleReceivedBlob_(message);
    default: break;
  }
  CISSyncCommon::Tracer("Bad state = %d\n", int(GetState()));
  IS_ASSERT();
  return false;
}

bool CISSyncFile::Sender_HandleReceivedBlob_(CISBlob &message) {
  std::lock_guard<std::recursive_mutex> l(m_xLock);
  if (message.IsEndOfBlob()) return false;
  const EBlobTag tag = message.PeekNextTag();
  if (m_pStatistics != nullptr) m_pStatistics->AddReceived(message.GetWriteLength());
  switch (int(tag)) {
    case EBlobTagF_InitSend:
      if (m_eStorage != EStorage_Server) break;
      return __ServerDownloadStart(message);
    case EBlobTagF_FileSize: {
      if (__IgnoreLate()) return true;
      __int64 a = 0, b = 0;
      if (!message.GetMulti(EBlobTagF_FileSize, a, b)) return __SendFailure(kCodeBadRequest);
      return __SenderData(a, b);
    }
    case EBlobTagF_FileTransferred_:
    case EBlobTagF_FileIOError:
    case EBlobTagF_FileTransferredAndReleased:
    case EBlobTagF_FileIOErrorAndReleased: return __Closing(message, tag, true);
    default: break;
  }
  CISSyncCommon::Tracer("Bad state = %d\n", int(GetState()));
  IS_ASSERT();
  return false;
}

// A client transfer that has ended asks for nothing more: a size or data
// message still arriving for it is dropped, so it neither touches the file nor
// changes the result.
bool CISSyncFile::__IgnoreLate() const {
  if (m_eStorage == EStorage_Server || !IsProcessingCompleted()) return false;
  CISSyncCommon::Tracer("Request already completed = %d / %d\n", int(GetState()), int(m_eStorage));
  return true;
}

bool CISSyncFile::Receiver_HandleReceivedBlob_(CISBlob &message) {
  std::lock_guard<std::recursive_mutex> l(m_xLock);
  if (message.IsEndOfBlob()) return false;
  const EBlobTag tag = message.PeekNextTag();
  if (m_pStatistics != nullptr) m_pStatistics->AddReceived(message.GetWriteLength());
  switch (int(tag)) {
    case EBlobTagF_InitReceive:
      return m_eStorage == EStorage_Server ? __ServerUploadStart(message) : __ClientDownloadStart(message);
    case EBlobTagF_FileData:
      if (__IgnoreLate()) return true;
      return __ReceiverData(message);
    case EBlobTagF_FileSize: {
      if (__IgnoreLate()) return true;
      // Not sent by the sending side; kept for peers that send it.
      __int64 a = 0, b = 0;
      if (!message.GetMulti(EBlobTagF_FileSize, a, b)) return __SendFailure(kCodeBadRequest);
      if (b < m_i64Offset) IS_ASSERT();
      if (b == m_i64Offset && m_i64Offset == m_i64PeerPhysicalSize)
        return __CleanupAfterTransfer(0, m_i64Offset, 0, true, true);
      return __InitBlob() && m_xMessage.AddMulti(EBlobTagF_FileSize, m_i64LogicalSize, m_i64Offset) && __SendBlob();
    }
    case EBlobTagF_FileTransferred_:
    case EBlobTagF_FileIOError:
    case EBlobTagF_FileTransferredAndReleased:
    case EBlobTagF_FileIOErrorAndReleased: return __Closing(message, tag, false);
    default: break;
  }
  CISSyncCommon::Tracer("Bad state = %d\n", int(GetState()));
  IS_ASSERT();
  return false;
}

// ------------------------------------------------------------------ starts

bool CISSyncFile::__ReadRequest(EBlobTag tag, CISBlob &message, CISGuidBase &storeGuid, CXKeyHash &keyHash) {
  if (!m_xGuid.IsEmpty() || m_pStore || m_xContent.IsValid()) IS_ASSERT();
  if (!message.GetMulti(tag, m_xGuid, storeGuid, keyHash, m_xContent, m_i64PeerLogicalSize, m_i64PeerPhysicalSize) ||
      m_i64PeerLogicalSize < 0 || m_i64PeerPhysicalSize < 0)
    return false;
  m_xKeyHash = keyHash;
  CXX *root = __Root();
  CXStorepathStore *stores = root != nullptr ? root->GetStorepathStore() : nullptr;
  if (stores != nullptr) m_pStore = stores->GetStoreForPath(storeGuid, keyHash);
  return true;
}

bool CISSyncFile::__WithinSyncLimit() {
  CXX *root = __Root();
  CXSettings *settings = root != nullptr ? root->GetSettings() : nullptr;
  const __int64 limit = settings != nullptr ? settings->GetSyncLimitSizeMax() : 0;
  // An archive holds its header and at most 15 bytes of padding besides the plain bytes.
  const __int64 overhead = CXEncFileHeader::mc_nSize + 15;
  return limit > 0 && m_i64PeerLogicalSize <= limit && m_i64PeerPhysicalSize <= limit + overhead;
}

bool CISSyncFile::__MayReach(const CXKeyHash &keyHash) {
  // The session's device needs a valid membership in a share filed under this
  // storage path and key hash.
#if !TRELVO_WINDOWS_FLAVOUR  // the Windows build has no server sessions
  CXX *root = __Root();
  if (!m_pSession || !m_pStore || root == nullptr || root->GetStorepathStore() == nullptr) return false;
  CXAGPAccess &access = m_pSession->GetAccess();
  if (!access.IsBound()) return false;
  return root->GetStorepathStore()->IsReachableByDevice(access.GetPCGuid(), m_pStore->GetPath(), keyHash);
#else
  (void)keyHash;
  return false;
#endif
}

bool CISSyncFile::__ServerUploadStart(CISBlob &message) {
  CISGuidBase storeGuid;
  CXKeyHash keyHash;
  if (!__ReadRequest(EBlobTagF_InitReceive, message, storeGuid, keyHash) || m_i64PeerPhysicalSize <= 0) {
    IS_ASSERT();
    return __SendFailure(kCodeBadRequest);
  }
  if (!__WithinSyncLimit()) {
    CISSyncCommon::LoggerStatic(0, "Transfer refused: %lld bytes announced, more than SYNCLIMITSIZEMAX allows\n",
                                (long long)m_i64PeerPhysicalSize);
    return __SendFailure(kCodeBadRequest);
  }
  if (!__MayReach(keyHash)) {
    CISSyncCommon::LoggerStatic(0, "Transfer refused: the device has no share with this key\n");
    return __SendFailure(mc_dwAccessDenied);
  }
  CXX *root = __Root();
  CISSyncCommon *common = root != nullptr ? root->GetSyncCommon() : nullptr;
  if (!m_pStore || common == nullptr ||
      !common->CreateArchiveFileNameServer(m_sFinalPath, m_pStore.get(), m_xContent, EStoreType_Upload)) {
    IS_ASSERT();
    return __SendFailure(kCodeSetupFailed);
  }
  m_sPath = m_sFinalPath;
  // Another upload of the same content in progress.
  if (m_pRegistry != nullptr && m_pRegistry->__HasOtherUpload(this)) {
    CISSyncCommon::Tracer("File upload transfer collision (%s) on file %S\n", GetProcessStateText(3),
                          m_sFinalPath.BufferWideConst());
    return __SendFailure(kCodeBusy);
  }
  m_eState = EProcessState_Receiving;
  return __ReceiverStart();
}

bool CISSyncFile::__ServerDownloadStart(CISBlob &message) {
  CISGuidBase storeGuid;
  CXKeyHash keyHash;
  const bool read = __ReadRequest(EBlobTagF_InitSend, message, storeGuid, keyHash);
  if (GetState() != EProcessState_MaxVal) {
    CISSyncCommon::Tracer("Some error occurred - bad state=%d during DL of: %S\n", int(GetState()),
                          m_sPath.BufferWideConst());
    IS_ASSERT();
    return __SendFailure(kCodeSetupFailed);
  }
  if (read && !__MayReach(keyHash)) {
    CISSyncCommon::LoggerStatic(0, "Transfer refused: the device has no share with this key\n");
    return __SendFailure(mc_dwAccessDenied);
  }
  CXX *root = __Root();
  CISSyncCommon *common = root != nullptr ? root->GetSyncCommon() : nullptr;
  bool named = false;
  if (read && storeGuid.IsEmpty()) {
    IS_ASSERT();
  } else if (read && m_pStore && common != nullptr) {
    named = common->CreateArchiveFileNameServer(m_sPath, m_pStore.get(), m_xContent, EStoreType_Upload);
    if (!named) IS_ASSERT();
  }
  if (!read || !named) {
    CISSyncCommon::Tracer("Some error occurred during DL of: %S\n", m_sPath.BufferWideConst());
    return __SendFailure(kCodeSetupFailed);
  }
  m_bSender = true;
  __LogToDllLogObject(1);
  m_sFinalPath = m_sPath;
  if (CISFastFileItem::FileSize(m_sPath) <= 0) {
    CISSyncCommon::Tracer("Cannot find file to DL: %S\n", m_sPath.BufferWideConst());
    if (CISSyncNodes *nodes = __Nodes()) {
      nodes->AddDownloadWhenFileReceived(m_xGuid, m_pStore.get(), m_xContent, GetKeyHash());
      nodes->RequestUploadOfFile(m_xGuid, m_pStore.get(), m_xContent);
    }
    // The downloading client takes code 2 as "not there yet".
    return __SendFailure(kCodeNotFound);
  }
  const __int64 logical = GetLocalFileSizeLog();
  const __int64 physical = GetLocalFileSizePhys();
  m_eState = EProcessState_Sending;
  return __InitBlob() &&
         m_xMessage.AddMulti(EBlobTagF_InitReceive, m_xGuid, m_pStore->GetStorepathGuid(), m_pStore->GetKeyHash(),
                             m_xContent, logical, physical) &&
         __SendBlob();
}

bool CISSyncFile::__ClientDownloadStart(CISBlob &message) {
  CISGuidBase guid, storeGuid;
  CXKeyHash keyHash;
  CISHashAndSize hash;
  __int64 logical = 0, physical = 0;
  if (!message.GetMulti(EBlobTagF_InitReceive, guid, storeGuid, keyHash, hash, logical, physical) || logical < 0 ||
      physical < 0)
    return __SendFailure(kCodeBadRequest);
  const CISGuidBase ownStore = m_pStore ? m_pStore->GetStorepathGuid() : CISGuidBase();
  if (!(guid == m_xGuid) || !(storeGuid == ownStore) || !(hash == m_xContent) ||
      (m_pStore && !(keyHash == m_pStore->GetKeyHash())))
    IS_ASSERT();
  m_i64PeerLogicalSize = logical;
  m_i64PeerPhysicalSize = physical;
  CXX *root = m_pClient ? m_pClient->GetRoot() : __Root();
  if (root != nullptr && root->GetStorepathStore() != nullptr) {
    CXPointer<CXStorepathStoreItem> store = root->GetStorepathStore()->GetStoreForPath(storeGuid, keyHash);
    if (store) m_pStore = store;
  }
  bool shares = false;
  CISSyncCommon *common = root != nullptr ? root->GetSyncCommon() : nullptr;
  if (common == nullptr || !m_pStore ||
      !common->CreateArchiveFileNameClient(m_sPath, m_pStore.get(), m_xContent, EStoreType_Download, &shares) || shares)
    IS_ASSERT();
  m_eState = EProcessState_Receiving;
  return __ReceiverStart();
}

bool CISSyncFile::__ReceiverStart() {
  m_sFinalPath = m_sPath;
  const __int64 finalSize = CISFastFileItem::FileSize(m_sFinalPath);
  if (finalSize == m_i64PeerPhysicalSize) {
    // The file is there already.
    m_i64LogicalSize = CXEncFile::FileSizeOrigFile(m_sFinalPath);
    m_i64PhysicalSize = finalSize;
    m_i64Offset = finalSize;
    return __CleanupAfterTransfer(m_i64LogicalSize, m_i64PhysicalSize, 0, true, true);
  }
  m_bSender = false;
  __LogToDllLogObject(1);
  if (finalSize > 0) IS_ASSERT();
  m_sPath.append(".TRFR");
  // A temporary file cut short is what a resume expects: it has no plain size until it is whole.
  __int64 logical = CXEncFile::FileSizeOrigPartial(m_sPath);
  __int64 physical = CISFastFileItem::FileSize(m_sPath);
  if (physical < 0) physical = 0;
  if (logical < 0) logical = 0;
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

// ------------------------------------------------------------------ data

bool CISSyncFile::__SenderData(__int64 a, __int64 b) {
  // The size announced in the first message.
  const __int64 local = m_i64PhysicalSize;
  // A length outside the file is refused before anything is read.
  if (b < 0 || b > local) {
    IS_ASSERT();
    return __SendFailure(kCodeBadRequest);
  }
  m_i64PeerLogicalSize = a;
  m_i64PeerPhysicalSize = b;
  if (b == local) {
    if (CISFastFileItem::FileSize(m_sPath) == b) return __CleanupAfterTransfer(a, b, 0, true, false);
    return __CleanupAfterTransfer(a, b, kCodeSizeChanged, true, true);
  }
  if (m_i64Offset != 0 && m_i64Offset != b) IS_ASSERT();
  m_i64Offset = b;
  if (!m_xFile.IsOpened() && !m_xFile.Open(m_sPath, "rbs", false))
    return __SendFailure(m_xFile.GetLastError() != 0 ? m_xFile.GetLastError() : kCodeFailed);
  if (m_vBuffer.empty()) m_vBuffer.resize(kChunk);
  int n = 0;
  if (m_xFile.Seek(m_i64Offset, 0) == m_i64Offset) n = m_xFile.Read(m_vBuffer.data(), kChunk);
  if (n <= 0) return __SendFailure(m_xFile.GetLastError() != 0 ? m_xFile.GetLastError() : kCodeFailed);
  if (m_pStatistics != nullptr)
    m_pStatistics->SubQueued(this, n);
  else
    SubFileQueueSize(n);
  const bool sent =
      __InitBlob() && m_xMessage.AddMulti(EBlobTagF_FileData, m_i64Offset, m_vBuffer.data(), n) && __SendBlob();
  __LogToDllLogObject(2);
  if (sent) m_i64Offset += n;
  return sent;
}

bool CISSyncFile::__ReceiverData(CISBlob &message) {
  if (m_vBuffer.empty()) m_vBuffer.resize(kChunk);
  __int64 offset = -1;
  int count = 0;
  if (!message.GetMulti(EBlobTagF_FileData, offset, m_vBuffer.data(), kChunk, count))
    return __CleanupAfterTransfer(0, m_i64Offset,
                                  m_xFile.GetLastError() != 0 ? m_xFile.GetLastError() : kCodeBadRequest, true, true);
  __LogToDllLogObject(2);
  // An offset outside what was announced writes nothing.
  if (offset < 0 || count <= 0 || offset > m_i64PeerPhysicalSize - count) return __SendFailure(kCodeBadRequest);
  if (offset != m_i64Offset) IS_ASSERT();
  if (!m_xFile.IsOpened()) {
    if (!m_xFile.Open(m_sPath, "r+b", false)) {
      const DWORD e = m_xFile.GetLastError();
      if (e == ERROR_SHARING_VIOLATION) return __SendFailure(kCodeBusy);
      // Without the file at hand the transfer ends; it never asks again for the same data.
      if (offset != 0 || !m_xFile.Open(m_sPath, "wbm", false)) {
        m_nWriteFailure = offset == 0 ? __LastFileFailure_OS() : 0;
        return __SendFailure(m_xFile.GetLastError() != 0 ? m_xFile.GetLastError() : kCodeSetupFailed);
      }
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
    if (m_pStatistics != nullptr) m_pStatistics->SubQueued(this, offset);
    __HashWrittenBefore(offset);
  }
  if (m_xFile.Seek(offset, 0) != offset) return __SendFailure(m_xFile.GetLastError());
  __ClearFileFailure_OS();
  int written = 0;
  // A write cut short (a disk that fills up) is followed by one that fails with the system's error.
  while (written < count) {
    const int n = m_xFile.Write(m_vBuffer.data() + written, count - written);
    if (n <= 0) break;
    written += n;
  }
  if (written != count) {
    // The file system does not take the bytes: the client tells the cause once and tries again later, resuming
    // from what the file holds.
    m_nWriteFailure = __LastFileFailure_OS() != 0 ? __LastFileFailure_OS() : EIO;
    return __SendFailure(m_xFile.GetLastError() != 0 ? m_xFile.GetLastError() : kCodeSetupFailed);
  }
  if (m_pWritten) m_pWritten->Add(offset, m_vBuffer.data(), written);
  if (m_pStatistics != nullptr) m_pStatistics->SubQueued(this, written);
  m_i64Offset = offset + written;
  if (m_i64Offset == m_i64PeerPhysicalSize) return __CleanupAfterTransfer(0, m_i64Offset, 0, true, true);
  return __InitBlob() && m_xMessage.AddMulti(EBlobTagF_FileSize, 0LL, m_i64Offset) && __SendBlob();
}

// ------------------------------------------------------------------ closing

bool CISSyncFile::__Closing(CISBlob &message, EBlobTag tag, bool sender) {
  if (tag == EBlobTagF_FileIOError || tag == EBlobTagF_FileIOErrorAndReleased) {
    // A failure arriving after the transfer ended leaves its result as it ended.
    if (__IgnoreLate()) {
      __WakeClient();
      return true;
    }
    message.GetNextTag();
    long long code = 0;
    if (!message.GetData(code)) code = kCodeFailed;
    m_bPeerCode = true;
#if TRELVO_WINDOWS_FLAVOUR
    const char *from = "client";
#else
    const char *from = m_pSession ? "server" : "client";
#endif
    if (tag == EBlobTagF_FileIOError) {
      if (!sender)
        CISSyncCommon::Tracer("*** Received error %d from %s: %S\n", int(code), from, m_sPath.BufferWideConst());
      return __CleanupAfterTransfer(0, m_i64Offset, uint32_t(code), true, true);
    }
    if (!sender) {
      CISSyncCommon::LoggerStatic(4, "*** Received error %d from %s: %S\n", int(code), from, m_sPath.BufferWideConst());
      __CleanupShort(uint32_t(code));
      return true;
    }
    return __CleanupAfterTransfer(0, m_i64Offset, uint32_t(code), false, true);
  }
  __int64 a = 0, b = 0;
  if (!message.GetMulti(tag, a, b)) return __SendFailure(kCodeBadRequest);
  if (sender) {
    if (b != m_i64PhysicalSize) IS_ASSERT();
    m_i64PeerLogicalSize = a;
    m_i64PeerPhysicalSize = b;
    if (tag == EBlobTagF_FileTransferred_) return __CleanupAfterTransfer(a, b, 0, true, true);
    return __CleanupAfterTransfer(a, b, 0, false, true);
  }
  if (b != m_i64Offset) IS_ASSERT();
  const bool complete = m_i64Offset == m_i64PeerPhysicalSize && b == m_i64Offset;
  const uint32_t code = complete ? 0 : kCodeVerifyFailed;
  return __CleanupAfterTransfer(0, m_i64Offset, code, tag == EBlobTagF_FileTransferred_, true);
}

void CISSyncFile::__HashWrittenBefore(__int64 offset) {
  m_pWritten.reset(new CISEncBodyHash);
  std::vector<unsigned char> buffer(kChunk);
  bool ok = m_xFile.Seek(0, 0) == 0;
  for (__int64 at = 0; at < offset && ok;) {
    const int n = int(std::min<__int64>(kChunk, offset - at));
    ok = m_xFile.Read(buffer.data(), n) == n;
    if (ok) m_pWritten->Add(at, buffer.data(), n);
    at += n;
  }
  // Without those bytes the check at the end reads the whole file back.
  if (!ok) m_pWritten.reset();
}

bool CISSyncFile::__VerifyOrDelete(const CLBText &path) {
  // The header's own check and the body against the header's body hash.
  if (m_xContent.VerifyHashEncFileAndBody(path, m_bSender ? nullptr : m_pWritten.get())) return true;
  IS_ASSERT();
  CISFastFileItem::Unlink_ST(path);
  return false;
}

void CISSyncFile::__CleanupShort(uint32_t code) {
  m_dwResult = code;
  m_vBuffer.clear();
  m_vBuffer.shrink_to_fit();
  m_pWritten.reset();
  __CloseFile();
  m_eState = EProcessState_Completed;
  __WakeClient();
  __CloseDllLogObject(code == 0);
}

bool CISSyncFile::__CleanupAfterTransfer(__int64 a, __int64 b, uint32_t code, bool reply, bool release) {
  // A file this side could not make is logged by the client, once.
  if (code != 0 && m_nWriteFailure == 0) CISSyncCommon::LoggerStatic(1, "Remote error %d occurred\n", int(code));
  m_vBuffer.clear();
  m_vBuffer.shrink_to_fit();
  m_dwResult = code;
  bool ok = true;
  const EProcessState state = GetState();
  if (m_eStorage == EStorage_Client && state == EProcessState_Sending) {
    __CloseFile();
    // The receiver holds every byte: the upload copy stays until the
    // receiver has verified them and answered 71.
    if (code == 0 && reply && !release) return __SendTransferred(a, b);
    __AfterUpload(code, reply);
  } else if (m_eStorage == EStorage_Client && state == EProcessState_Receiving) {
    __CloseFile();
    ok = __AfterDownload(code);
  } else if (m_eStorage == EStorage_Server && state == EProcessState_Sending) {
    // A receiver that could not take the file tells so; only a failure of this side is unexpected.
    if (code != 0 && code != kCodeNotFound && !m_bPeerCode) IS_ASSERT();
    __CloseFile();
    if (code == kCodeVerifyFailed) __VerifyOrDelete(m_sPath);
  } else if (m_eStorage == EStorage_Server && state == EProcessState_Receiving) {
    __CloseFile();
    __AfterServerReceive(code);
  } else if (m_eStorage == EStorage_Client && state == EProcessState_Completed) {
    CISSyncCommon::Tracer("Request already completed = %d / %d\n", int(state), int(m_eStorage));
    __WakeClient();
    __CloseDllLogObject(code == 0);
    return true;
  } else {
    CISSyncCommon::Tracer("Bad State in Cleanup = %d / %d\n", int(state), int(m_eStorage));
    IS_ASSERT();
    ok = false;
    m_dwResult = code = kCodeFailed;
  }
  m_pWritten.reset();
  return __EndTransfer(a, b, code, ok, reply, release);
}

bool CISSyncFile::__SendTransferred(__int64 a, __int64 b) {
  const bool sent = __InitBlob() && m_xMessage.AddMulti(EBlobTagF_FileTransferred_, a, b) && __SendBlob();
  if (!sent && IsConnected()) IS_ASSERT();
  return sent;
}

void CISSyncFile::__AfterUpload(uint32_t code, bool reply) {
  if (code == kCodeVerifyFailed) {
    if (!m_xContent.VerifyHashEncFile(m_sPath)) {
      CISFastFileItem::Unlink_ST(m_sPath);
      CISSyncCommon::LoggerStatic(3, "Bad Hash in local file (err %d - %d), deleted: %S\n", 0, 0,
                                  m_sPath.BufferWideConst());
    }
    IS_ASSERT();
  } else if (code != 0) {
    CISSyncCommon::LoggerStatic(3, "Remote error %d for file: %S\n", int(code), m_sPath.BufferWideConst());
  } else if (!reply) {
    // The receiver's final 71: its copy is verified and in place.
    CISFastFileItem::Unlink_ST(m_sPath);
    if (CISSyncNodes *nodes = __Nodes()) nodes->FileHasBeenUploaded(m_pStore.get(), m_xContent, GetKeyHash());
  }
}

bool CISSyncFile::__AfterDownload(uint32_t &code) {
  if (code == kCodeNotFound) return true;
  if (code != 0) {
    // A folder that does not take the file is the client's to tell.
    if (m_nWriteFailure == 0) IS_ASSERT();
    return true;
  }
  if (SamePathNoCase(m_sPath, m_sFinalPath)) {
    if (!__VerifyOrDelete(m_sPath)) m_dwResult = code = kCodeVerifyFailed;
    return true;
  }
  if (!__VerifyOrDelete(m_sPath)) {
    m_dwResult = code = kCodeVerifyFailed;
    return true;
  }
  CISFastFileItem::Unlink_ST(m_sFinalPath);
  __ClearFileFailure_OS();
  // The rename retries by itself while the name is only busy.
  const uint32_t renamed = CISFastFileItem::Rename_ST(m_sFinalPath, m_sPath);
  if (renamed != 0) {
    // The verified part stays for the next try; the file is not in place.
    CISSyncCommon::LoggerStatic(1, "Download cannot be put in place (%s): %S\n",
                                __FileFailureText_OS(__LastFileFailure_OS()).c_str(), m_sFinalPath.BufferWideConst());
    // A code with a meaning of its own in the transfer protocol is not taken for the system's.
    const bool own = renamed == kCodeNotFound || renamed == kCodeVerifyFailed || renamed == kCodeBusy;
    m_dwResult = code = own ? kCodeFailed : renamed;
    // The failure is the code's to tell; the clean-up itself went as it should.
    return true;
  }
  // The file is not yet in the folder: its end waits for the placement.
  m_bAwaitsPlacement = m_pClient != nullptr;
  const bool ok = !m_pClient || m_pClient->ResolveReceivedFile(this);
  if (!ok) {
    m_bAwaitsPlacement = false;
    m_dwResult = code = kCodeFailed;
  }
  return ok;
}

void CISSyncFile::__AfterServerReceive(uint32_t &code) {
  if (code != 0) {
    CISSyncCommon::Tracer("Remote error %d on file %S = %d / %d\n", int(code), m_sPath.BufferWideConst(),
                          int(EProcessState_Receiving), int(m_eStorage));
  } else if (SamePathNoCase(m_sPath, m_sFinalPath)) {
    // The complete archive was there already.
  } else if (!__VerifyOrDelete(m_sPath)) {
    // The earlier version stays.
    m_dwResult = code = kCodeVerifyFailed;
  } else {
    const uint32_t renamed = CISFastFileItem::Rename_ST(m_sFinalPath, m_sPath);
    if (renamed != 0) {
      m_dwResult = code = renamed;
    } else if (CISSyncNodes *nodes = __Nodes()) {
      nodes->FileHasBeenUploaded(m_pStore.get(), m_xContent, GetKeyHash());
    }
  }
}

bool CISSyncFile::__EndTransfer(__int64 a, __int64 b, uint32_t code, bool ok, bool reply, bool release) {
  if (reply) {
    if (!ok && code == 0) m_dwResult = code = kCodeFailed;
    bool built = __InitBlob();
    if (code != 0)
      built = built &&
              m_xMessage.AddTag(release ? EBlobTagF_FileIOErrorAndReleased : EBlobTagF_FileIOError, (long long)code);
    else
      built = built &&
              m_xMessage.AddMulti(release ? EBlobTagF_FileTransferredAndReleased : EBlobTagF_FileTransferred_, a, b);
    const bool sent = built && __SendBlob();
    ok = ok && sent;
  }
  // The connection may be closing under a stop while it still reads as up.
  if (!ok && IsConnected()) CISSyncCommon::LoggerStatic(1, "The end of a transfer could not be sent\n");
  if (code == 0 || release) m_eState = EProcessState_Completed;
  __WakeClient();
  if (!m_bAwaitsPlacement) __CloseDllLogObject(GetState() == EProcessState_Completed && code == 0);
  return ok;
}
