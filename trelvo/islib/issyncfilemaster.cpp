#include "issyncfilemaster.h"

#include "isblob.h"
#include "isblock.h"
#include "isfastfileitem.h"
#include "issynccommon.h"
#include "issyncserver.h"
#include "istime.h"
#include "misclib/tracer.h"
#include "tcpitem.h"
#include "issyncfile.h"
#include "xsettings.h"
#include "xx.h"
#include "issyncclient.h"
#include "tcpconnect.h"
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

void CISSyncFileMaster::ReleaseAllocatedResources() {
  ++m_nReleases;
  std::vector<CXPointer<CISSyncFile>> dropped;
  {
    std::lock_guard<std::mutex> l(m_xLock);
    dropped.swap(m_vTransfers);
  }
  for (auto &t : dropped) t->Abandon();
}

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

namespace {
// A transfer that stopped half-way is ended and its file closed.
void EndTimedOut(CISSyncFile *t) {
  CISSyncCommon::Tracer("Object Timeout (C=%d  S=%d) on file %S\n", t->GetClientFileNumber(), t->GetServerFileNumber(),
                        t->GetPath().BufferWideConst());
  t->Abandon();
}
}  // namespace

#if !TRELVO_WINDOWS_FLAVOUR  // the Windows build has no server sessions
bool CISSyncFileMaster::__FindObject(CXPointer<CISSyncFile> &out, int clientNumber, int serverNumber,
                                     const CISSyncServer *session) {
  out = CXPointer<CISSyncFile>();
  // Only a transfer of this session matches.
  for (const CXPointer<CISSyncFile> &t : m_vTransfers)
    if (t->GetSession() == session && t->IsSameFile(clientNumber, serverNumber)) {
      out = t;
      break;
    }
  return bool(out);
}

bool CISSyncFileMaster::HandleReceivedBlob(CISBlob &blob, CISSyncServer *session, bool &handled) {
  ++m_nBlobs;
  handled = false;
  int c = 0, s = 0;
  if (!blob.GetMulti(EBlobTagF_Header, c, s)) {
    IS_ASSERT();
    return false;
  }
  CXPointer<CISSyncFile> file;
  bool refused = false;
  std::vector<CXPointer<CISSyncFile>> stale;
  {
    std::lock_guard<std::mutex> l(m_xLock);
    if (s == 0) {
      int open = 0;
      // The session's transfers that stopped for longer than the request time-out give their slots back.
      for (auto it = m_vTransfers.begin(); it != m_vTransfers.end();) {
        if ((*it)->GetSession() == session && (*it)->HasRequestTimedOut()) {
          stale.push_back(*it);
          it = m_vTransfers.erase(it);
          continue;
        }
        open += (*it)->GetSession() == session;
        ++it;
      }
      if (open >= mc_nMaxSessionTransfers) {
        refused = true;
      } else {
        file = CISSyncFile::NewObject(this, c);
        file->BindSession(session);
        m_vTransfers.push_back(file);
      }
    } else if (!__FindObject(file, c, s, session)) {
      CISSyncCommon::LoggerStatic(0, "Could not find active file %d.%d\n", c, s);
    }
  }
  for (auto &t : stale) EndTimedOut(t.get());
  if (refused) {
    // More open transfers than a session may hold.
    CXPointer<CISSyncFile> temporary = CISSyncFile::NewObject(this, c);
    temporary->BindSession(session);
    handled = temporary->ServerRefuse(EBlobTagF_FileIOErrorAndReleased);
    return false;
  }
  if (!file) {
    const EBlobTag next = blob.IsEndOfBlob() ? EBlobTag_EOF : blob.PeekNextTag();
    if (next != EBlobTagF_FileIOErrorAndReleased && next != EBlobTagF_FileTransferredAndReleased)
      handled = __Answer_File_Not_Found(session, s, c);
    return false;
  }
  file->TimeInitUsedNow();
  const bool ok = file->ServerHandleReceivedBlob(blob);
  handled = true;
  if (file->IsProcessingCompleted()) {
    std::lock_guard<std::mutex> l(m_xLock);
    std::erase_if(m_vTransfers, [&](const CXPointer<CISSyncFile> &t) { return t.get() == file.get(); });
  }
  return ok;
}
#endif

bool CISSyncFileMaster::HandleReceivedBlob(CISBlob &blob, CISSyncClient *client, bool &handled) {
  ++m_nBlobs;
  handled = false;
  int c = 0, s = 0;
  const bool header = client != nullptr && blob.GetMulti(EBlobTagF_Header, c, s);
  CXPointer<CISSyncFile> file;
  bool sender = false;
  for (int k = 0; header && !file && k < CISSyncClient::mc_nSizeClasses; ++k) {
    {
      CISCrit lock(client->GetCritObjectSend(k));
      CXPointer<CISSyncFile> t = client->GetActiveSend(k);
      if (t && t->IsSameFile(c, s)) {
        file = t;
        sender = true;
      }
    }
    if (file) break;
    CISCrit lock(client->GetCritObjectReceive(k));
    CXPointer<CISSyncFile> t = client->GetActiveReceive(k);
    if (t && t->IsSameFile(c, s)) file = t;
  }
  if (!file) {
    CISSyncCommon::LoggerStatic(3, "Received unmatched answer from server\n");
    IS_ASSERT();
    const EBlobTag next = blob.IsEndOfBlob() ? EBlobTag_EOF : blob.PeekNextTag();
    if (header && next != EBlobTagF_FileIOErrorAndReleased && next != EBlobTagF_FileTransferredAndReleased)
      handled = __Answer_File_Not_Found(nullptr, client, s, c);
    return false;
  }
  if (file->GetClient() != client) IS_ASSERT();
  file->BindClient(client);
  file->TimeInitUsedNow();
  handled = true;
  return sender ? file->Sender_HandleReceivedBlob_(blob) : file->Receiver_HandleReceivedBlob_(blob);
}

bool CISSyncFileMaster::__Answer_File_Not_Found(CISSyncServer *session, CISSyncClient *client, int serverNumber,
                                                int clientNumber) {
  CXPointer<CTcpItem> item;
#if !TRELVO_WINDOWS_FLAVOUR
  if (session != nullptr) {
    item = session->GetConnection();
  } else if (client != nullptr) {
#else
  if (client != nullptr) {
#endif
    CXPointer<CTcpConnect> conn = client->GetTcpItem();
    if (conn) item = conn->GetTcpItem();
    if (item && !item->IsTransferKeySet() && !conn->SetupKey()) item = nullptr;
  }
  if (!item) {
    IS_ASSERT();
    return false;
  }
  CISBlob answer;
  bool ok = answer.AddTagOnly(session != nullptr ? EBlobTag_ToClient : EBlobTag_ToServer) &&
            answer.AddMulti(EBlobTagF_Header, __int64(clientNumber), __int64(serverNumber)) &&
            answer.AddTag(EBlobTagF_FileIOErrorAndReleased, 88LL) && answer.AddTagOnly(EBlobTag_EOF);
  return ok && CISSyncFile::SendEncrypted(item.get(), answer);
}

#if !TRELVO_WINDOWS_FLAVOUR
void CISSyncFileMaster::DropSessionTransfers(CISSyncServer *session) {
  std::vector<CXPointer<CISSyncFile>> dropped;
  {
    std::lock_guard<std::mutex> l(m_xLock);
    for (auto it = m_vTransfers.begin(); it != m_vTransfers.end();) {
      if ((*it)->GetSession() == session) {
        dropped.push_back(*it);
        it = m_vTransfers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto &t : dropped) t->Abandon();
}
#endif

bool CISSyncFileMaster::__HasOtherUpload(CISSyncFile *file) {
  std::lock_guard<std::mutex> l(m_xLock);
  const __int64 now = ISTime::ISGetSystemTime();
  for (auto it = m_vTransfers.begin(); it != m_vTransfers.end();) {
    CISSyncFile *t = it->get();
    if (t == file) {
      ++it;
      continue;
    }
    const __int64 idle = t->TimeSinceLastUsed();
    if (idle > 6000000000LL || (idle > CISSyncFile::mc_i64RequestTimeout && t->GetState() == 3)) {
      EndTimedOut(t);
      it = m_vTransfers.erase(it);
      continue;
    }
    if (t->GetState() == CISSyncFile::EProcessState_Receiving && t->GetHashAndSize() == file->GetHashAndSize())
      return true;
    ++it;
  }
  (void)now;
  return false;
}

int CISSyncFileMaster::GetTransferCount() {
  std::lock_guard<std::mutex> l(m_xLock);
  return int(m_vTransfers.size());
}
