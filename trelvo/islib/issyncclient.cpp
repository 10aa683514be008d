#include "issyncclient.h"

#include <openssl/crypto.h>

#include <cstring>

#include "defines.h"
#include "isblock.h"
#include "isclock.h"
#include "issynccommon.h"
#include "isqueue.h"
#include "issyncfile.h"
#include "issyncfilemaster.h"
#include "issyncserver.h"
#if !TRELVO_WINDOWS_FLAVOUR
#include "issyncwatcher.h"
#endif
#include "istime.h"
#include "misclib/byteorder.h"
#include "misclib/tracer.h"
#include "tcpitem.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xaeskeytransport.h"
#include "xagp.h"
#include "xbuffer.h"
#include "xdlllog.h"
#include "xencfile.h"
#include "os_implementation.h"
#include "xgpc.h"
#include "xpc.h"
#include "xsettings.h"
#include "xstorepathstore.h"
#include "xtcpstatus.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xx.h"

std::atomic<bool> CISSyncClient::ms_bMustSyncFiles{false};
std::atomic<bool> CISSyncClient::ms_bMustRefreshWatcher{false};
std::atomic<__int64> CISSyncClient::m_nDelayForFileSyncTestFast{50000000};
std::atomic<__int64> CISSyncClient::m_nDelayForFileSyncTestMed{300000000};
std::atomic<__int64> CISSyncClient::m_nDelayForFileSyncTestSlow{3000000000};
std::atomic<__int64> CISSyncClient::m_i64LastUploadDownloadTime{0};
std::atomic<__int64> CISSyncClient::m_i64LastHashRetry{0};

namespace {
constexpr int kCommandBlobTimeout = 120;
constexpr int kNodeCommandTimeout = 80;
constexpr __int64 kRescanDelay = 20000000;  // 2 s
constexpr __int64 kHashRetry = 50000000;    // 5 s
constexpr __int64 kMinute = 600000000;
// The answer element that carries a share-node command's answer stream.
constexpr int kTagStreamAnswer = 240;
// The entry of each record position: Hello 0, WaitForStart 2, CheckSMS 1, then in order.
constexpr int kRecordOfEntry[12] = {0, 2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11};
}  // namespace

// ------------------------------------------------------------------ step walker

int CISSyncStepWalker::RecordOfEntry(int entry) { return entry >= 0 && entry < 12 ? kRecordOfEntry[entry] : -1; }

void CISSyncStepWalker::FinishStep(ESyncStep step, COwner *owner) {
  CISSyncClientMacDef &r = m_aRecords[step];
  if (r.m_bRepeat) {
    r.Clear();
    return;
  }
  r.m_i64Start = 0;
  r.m_nState = 2;
  if (owner != nullptr) owner->Wake();
}

bool CISSyncStepWalker::RunEntry(COwner &owner, int entry) {
  CISSyncClientMacDef &r = m_aRecords[RecordOfEntry(entry)];
  const __int64 now = owner.Now();
  if (r.m_i64Start > now) r.m_i64Start = now;
  for (;;) {
    switch (r.m_nState) {
      case 0: {
        r.m_i64Start = now;
        r.m_nState = -1;
        const bool ok = owner.StepOperation(entry);
        if (r.m_nState < 0) r.m_nState = ok ? 1 : 5;
        continue;
      }
      case 1:
        if (now < r.m_i64Start + mc_i64AnswerWait) return false;
        r.m_nState = 5;
        continue;
      case 2: r.m_nState = 3; continue;
      case 3:
        if (!r.m_bRepeat) return true;
        r.Clear();
        return false;
      case 4:
        if (now < r.m_i64Start + mc_i64LongBackOff) return false;
        r.m_nState = 0;
        continue;
      case 5:
        if (now < r.m_i64Start + mc_i64BackOff) return false;
        r.m_nState = 0;
        continue;
      default: IS_ASSERT(); return true;
    }
  }
}

CISSyncStepWalker::EWalk CISSyncStepWalker::Walk(COwner &owner) {
  m_vVisited.clear();
  m_nIndex = 0;
  for (;;) {
    bool postWalk = false;
    if (!owner.BeforeEntry(postWalk)) return EWalk_Ended;
    if (postWalk) return EWalk_PostWalk;
    const int entry = m_nIndex;
    m_vVisited.push_back(entry);
    if (entry == 12) {
      owner.ClosingEntry();
      return EWalk_PostWalk;
    }
    if (entry < 0 || entry > 12) {
      IS_ASSERT();
    } else {
      owner.EntryPrelude(entry);
      if (!RunEntry(owner, entry)) return EWalk_Held;
    }
    m_nIndex = m_nIndex + 1;
  }
}

// ------------------------------------------------------------------ the walk's owner

class CISSyncClient::CWalkOwner : public CISSyncStepWalker::COwner {
 public:
  explicit CWalkOwner(CISSyncClient &c) : m_rClient(c) {}
  bool BeforeEntry(bool &postWalk) override {
    CISSyncClient &c = m_rClient;
    if (!c.__HasPC() || c.m_bEmergencyStop) {
      c.m_bInPass = false;
      return false;
    }
    if (!c.IsConnected()) return false;
    c.__ProcessQueue();
    if (c.m_bAdminActive || c.m_bStopRequest) {
      postWalk = true;
      return true;
    }
    return c.IsConnected();
  }
  void EntryPrelude(int entry) override {
    CISSyncClient &c = m_rClient;
    if (entry == 5 || entry == 7) c.__SendNewKeysToServer();
    if (entry == 10 && c.m_i64RescanDue != 0 && c.m_i64RescanDue < c.m_i64PassTime) c.__Rearm(ESyncStep_HashFiles);
  }
  bool StepOperation(int entry) override {
    CISSyncClient &c = m_rClient;
    CISSyncStepWalker &w = c.m_xWalker;
    switch (entry) {
      case 0: return c.__Z_1_Hello();
      case 1: c.__Finish(ESyncStep_CheckSMS); return true;
      case 2:
        c.GetCommon()->Logger(5, "1_8_WaitForStart ...\n");
        if (!c.m_bRunStatus) {
          w.ClearStep(ESyncStep_HashFiles);
          w.m_nIndex = 0;
          return false;
        }
        c.__Finish(ESyncStep_WaitForStart);
        return true;
      case 3:
        w.ClearStep(ESyncStep_UploadPCGroups);
        w.m_nIndex = 0;
        c.__Finish(ESyncStep_UploadPCLib);
        return true;
      case 4:
        w.ClearStep(ESyncStep_SyncCommNodeLibs);
        w.m_nIndex = 0;
        c.__Finish(ESyncStep_UploadPCGroups);
        return true;
      case 5:
        c.m_i64LastSyncCommNodeLibs = c.m_i64PassTime;
        w.ClearStep(ESyncStep_SyncPCNodeLibs);
        w.m_nIndex = 0;
        c.__Finish(ESyncStep_SyncCommNodeLibs);
        return true;
      case 6: return c.__Z_4_SyncPCNodeLibs();
      case 7: return c.__Z_5_HashFiles();
      case 8: return c.__Z_6_SyncFiles();
      case 9: return c.__Z_6_5_SyncReceivedFiles();
      case 10: return c.__Z_7_UploadBackups();
      case 11: return c.__Z_8_DownloadBackups();
      default: IS_ASSERT(); return false;
    }
  }
  void ClosingEntry() override {
    CISSyncClient &c = m_rClient;
    if (c.m_bSyncRequestedWhileBusy && !c.m_pNodes->IsUploadQueued() && !c.m_pNodes->IsDownloadQueued()) {
      c.m_bSyncRequestedWhileBusy = false;
      c.m_bMergeDue = true;
      c.m_xWalker.SetRepeat(ESyncStep_SyncPCNodeLibs);
      c.m_xWalker.SetRepeat(ESyncStep_HashFiles);
    }
  }
  void Wake() override { m_rClient.__Wake(); }
  __int64 Now() override { return ISTime::ISGetSystemTime(); }

 private:
  CISSyncClient &m_rClient;
};

// ------------------------------------------------------------------ object

CISSyncClient::CISSyncClient() : m_pStatus(new CXTcpStatus(nullptr, false)) {
  for (auto &slot : m_aAnswers) slot = nullptr;
}

CISSyncClient::CISSyncClient(CXX *root) : m_pRoot(root), m_sUserName("AutoCreatedUserName") {
  for (auto &slot : m_aAnswers) slot = nullptr;
  m_pStatus = new CXTcpStatus(root, false);
  if (root != nullptr) m_pAGP = root->GetWorkingSet();
  CISFastFile::SetPreAllocateOn();
}

CISSyncClient::~CISSyncClient() {
  if (m_bInPass || m_bInCallback) IS_ASSERT();
  if (m_pRoot || m_pConnection) CloseAll_();
  __ClearAllQueues();
  for (auto &slot : m_aAnswers) delete slot.exchange(nullptr);
  if (!m_pRoot.IsZoombie() && m_pRoot) CISFastFile::SetPreAllocateOff();
  m_pPC = nullptr;
}

CXPointer<CISSyncClient> CISSyncClient::NewObject(CXX *root) {
  return CXPointer<CISSyncClient>(new CISSyncClient(root));
}

const char *CISSyncClient::GetObjectName() const { return "virtual const char *CISSyncClient::GetObjectName() const"; }

void CISSyncClient::ReleasedByCreator() { CloseAll_(); }

CISSyncCommon *CISSyncClient::GetCommon() {
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  CISSyncCommon *common = root != nullptr ? root->GetSyncCommon() : nullptr;
  static CISSyncCommon fallback;
  return common != nullptr ? common : &fallback;
}

CXSettings *CISSyncClient::GetSettings() {
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  return root != nullptr ? root->GetSettings() : nullptr;
}

bool CISSyncClient::IsConnected() const { return m_pStatus && m_pStatus->IsConnected(); }

CXPointer<CTcpConnect> CISSyncClient::GetTcpItem() {
  CISCrit lock(m_xMainCrit);
  return CXPointer<CTcpConnect>(m_pConnection ? m_pConnection.get() : m_pPassConnection.get());
}

CISCritObject &CISSyncClient::GetCritObjectSend(int) { return CISQueue_ms_xCrit; }

CISCritObject &CISSyncClient::GetCritObjectReceive(int) { return CISQueue_ms_xCrit; }

CXPointer<CISSyncFile> CISSyncClient::__Slot(std::vector<CXPointer<CISSyncFile>> &slots, int sizeClass) {
  CISCrit lock(CISQueue_ms_xCrit);
  if (sizeClass < 0 || sizeClass >= mc_nSizeClasses || slots.empty()) return CXPointer<CISSyncFile>();
  return slots[size_t(sizeClass)];
}

void CISSyncClient::__SetSlot(std::vector<CXPointer<CISSyncFile>> &slots, int sizeClass, CISSyncFile *file) {
  if (sizeClass < 0 || sizeClass >= mc_nSizeClasses) {
    IS_ASSERT();
    return;
  }
  // The transfer that leaves the slot is released outside the lock.
  CXPointer<CISSyncFile> dropped;
  CISCrit lock(CISQueue_ms_xCrit);
  slots.resize(mc_nSizeClasses);
  dropped = slots[size_t(sizeClass)];
  slots[size_t(sizeClass)] = file;
  lock.Unlock();
}

CXPointer<CISSyncFile> CISSyncClient::GetActiveSend(int sizeClass) { return __Slot(m_vActiveSend, sizeClass); }

CXPointer<CISSyncFile> CISSyncClient::GetActiveReceive(int sizeClass) { return __Slot(m_vActiveReceive, sizeClass); }

void CISSyncClient::SetActiveSend(int sizeClass, CISSyncFile *file) { __SetSlot(m_vActiveSend, sizeClass, file); }

void CISSyncClient::SetActiveReceive(int sizeClass, CISSyncFile *file) { __SetSlot(m_vActiveReceive, sizeClass, file); }

bool CISSyncClient::ResolveReceivedFile(CISSyncFile *file) {
  if (GetCommon()->GetUseSharedServerPath()) IS_ASSERT();
  CXDllLog::CallBackToDLL__Begin(GetRoot(), ECBActive(16), ESize(3));
  {
    CISCrit lock(CISQueue_ms_xCrit);
    m_xReceivedFiles.push_back(CXPointer<CISSyncFile>(file));
  }
  m_xWalker.SetRepeat(ESyncStep_SyncReceivedFiles);
  return true;
}

CISFastFile_Calculation CISSyncClient::GetArchiveCalculation() {
  CISCrit lock(CISQueue_ms_xCrit);
  return m_xArchiveCalculation;
}

void CISSyncClient::SetArchiveCalculation(const CISFastFile_Calculation &calculation) {
  CISCrit lock(CISQueue_ms_xCrit);
  m_xArchiveCalculation = calculation;
}

int CISSyncClient::GetReceivedFileCount() {
  CISCrit lock(CISQueue_ms_xCrit);
  return int(m_xReceivedFiles.size());
}

void CISSyncClient::__Wake() {
  if (m_pWakeEvent != nullptr) m_pWakeEvent->SetEvent();
}

void CISSyncClient::__Finish(ESyncStep step) {
  CWalkOwner owner(*this);
  m_xWalker.FinishStep(step, &owner);
}

// ------------------------------------------------------------------ device, run status, stop

bool CISSyncClient::__HasPC() {
  CISCrit lock(m_xPCCrit);
  return bool(m_pPC);
}

void CISSyncClient::SetPC__(CXPointer<CXPC> pc) {
  CISCrit lock(m_xMainCrit);
  if (pc.get() == m_pPC.get()) return;
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  if (m_pPC && root != nullptr) {
    if (CXAGP *agp = root->GetWorkingSet()) agp->SetLocked(m_pPC.get(), false);
    const CISGuidBase wild(EObjectType_Wildcard);
    if (CXAESKeyStore *keys = root->GetKeyStore()) keys->ClearKey(m_pPC->GetGuid(), wild, wild);
    root->GetShareNodeArray()->FreeNodesForDevice(m_pPC->GetGuid());
  }
  CXPointer<CXPC> old;
  {
    CISCrit guard(m_xPCCrit);
    old = m_pPC;
    m_pPC = pc;
  }
  if (root != nullptr) {
    if (CXAGP *agp = root->GetWorkingSet()) {
      agp->Clear();
      if (m_pPC) agp->SetLocked(m_pPC.get(), true);
    }
  }
}

CXPointer<CXPC> CISSyncClient::GetPC__() {
  CXPointer<CXPC> pc;
  {
    CISCrit guard(m_xPCCrit);
    pc = m_pPC;
  }
  if (!pc || m_bEmergencyStop) {
    IS_ASSERT();
    return CXPointer<CXPC>();
  }
  return pc;
}

CISGuidBase CISSyncClient::GetPCGuid__() {
  CXPointer<CXPC> pc = GetPC__();
  return pc ? pc->GetGuid() : CISGuidBase();
}

void CISSyncClient::SetRunStatus_(bool run) {
  m_bRunStatus = run;
  if (run) MustRefreshWatcher();
  m_xWalker.ClearStep(ESyncStep_WaitForStart);
  m_xWalker.m_nIndex = 0;
}

void CISSyncClient::MustRefreshWatcher() {
  m_bMustRefreshWatchers = true;
  m_bWaitingMessage = false;
  for (int s = 0; s < ESyncStep_Count; ++s)
    if (s != ESyncStep_CheckSMS) m_xWalker.ClearStep(ESyncStep(s));
  m_xWalker.m_nIndex = 0;
  __Wake();
}

void CISSyncClient::EmergencyStop() {
  m_bEmergencyStop = true;
  CloseAll_();
}

void CISSyncClient::EmergencyStop(bool stop) {
  if (stop) {
    EmergencyStop();
    return;
  }
  IS_ASSERT();
  m_bEmergencyStop = false;
}

void CISSyncClient::CloseAll_() {
  // A running pass sees the connection go and lets it go before the session
  // is taken down under it.
  if (IsConnected()) m_pStatus->SetMustCloseConnection();
  __WaitForPass();
  __CloseConnection();
  {
    CISCrit lock(m_xMainCrit);
    m_vDownloadList[0].clear();
    m_vDownloadList[1].clear();
  }
  __ClearAllQueues();
#if !TRELVO_WINDOWS_FLAVOUR
  m_pWatcher = nullptr;
#endif
  // The node array must not reach a client that is going away.
  if (m_pRoot && !m_pRoot.IsZoombie() && m_pRoot->GetShareNodeArray()->GetSyncClient() == this)
    m_pRoot->GetShareNodeArray()->SetClient(nullptr);
  // The references that could close a cycle through the root context.
  m_pAGP.SetZoombie(false);
  m_pRoot.SetZoombie(false);
}

// ------------------------------------------------------------------ session

void CISSyncClient::__CloseConnection() {
  if (IsConnected()) m_pStatus->SetMustCloseConnection();
  CXPointer<CTcpConnect> dropped;
  {
    CISCrit lock(m_xMainCrit);
    dropped = m_pConnection.get();
    m_pConnection = nullptr;
    CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
    if (root != nullptr && root->GetKeyStore() != nullptr) root->GetKeyStore()->ClearAllKeyTransferredFlags();
    m_dwLastKeyStoreCounter = 0;
    m_nIdleStatus = 0;
    m_bSessionOpen = false;
    SetPC__(CXPointer<CXPC>());
    m_vDownloadList[0].clear();
    m_vDownloadList[1].clear();
    if (root != nullptr) CXDllLog::CallBackToDLL__End(root, ECBActive(0xffff7f), ESize(3));
  }
  // The connection's own key and socket go with it, outside the main lock.
  if (dropped) dropped->CloseConnection_();
}

void CISSyncClient::AttachConnection(CXPointer<CTcpConnect> conn) {
  {
    // A new connection counts its received blocks from 1 again.
    CISCrit lock(m_xReceiveCrit);
    m_dwLastBlockSequence = 0;
  }
  if (!m_pPC || m_bEmergencyStop) IS_ASSERT();
  conn->SetPC(m_pPC);
  m_pNodes->SetMustInitializeFilter();
  CISCrit lock(m_xMainCrit);
  m_pConnection = conn.get();
  m_pConnection.SetCreator(true);
}

bool CISSyncClient::__OpenConnection() {
  const bool wasOpen = m_bSessionOpen;
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  CXPointer<CTcpConnect> conn;
  {
    CISCrit lock(m_xMainCrit);
    conn = m_pConnection.get();
  }
  if (!conn) {
    conn = CTcpConnect::GetThreadItem(&CISSyncClient::__CallbackBlob, this, root, m_pStatus.get());
    AttachConnection(conn);
  }
  if (!m_bSessionOpen || m_bEmergencyStop) {
    if (IsConnected()) m_pStatus->SetMustCloseConnection();
    conn->CloseConnection_();
    if (m_bEmergencyStop) return false;
    if (!GetCommon()->IsServerProgram()) {
      CXSettings *settings = GetSettings();
      const CLBText host = settings != nullptr ? settings->GetHostAddress() : CLBText("127.0.0.1");
      const std::string port = std::to_string(settings != nullptr ? settings->GetHostPort() : 0);
      if (!conn->OpenConnection_TCP_(reinterpret_cast<const char *>(host.BufferUTF8Const()), port.c_str(), m_sUserName))
        Sleep(300);
    }
  }
  m_bSessionOpen = IsConnected();
  if (m_bSessionOpen) {
    CTcpItem *item = conn->GetTcpItem();
    if (item == nullptr || item->IsTransferKeySet() || !m_pPC) IS_ASSERT();
    if (m_pPC) m_pPC->SetTcpConnection(nullptr, false);
    m_nIdleStatus = 7;
    m_xWalker.ClearStep(ESyncStep_Hello);
    m_xWalker.m_nIndex = 0;
    if (!wasOpen) {
      for (ESyncStep s : {ESyncStep_UploadPCGroups, ESyncStep_HashFiles, ESyncStep_SyncFiles,
                          ESyncStep_SyncReceivedFiles, ESyncStep_UploadBackups})
        m_xWalker.ClearStep(s);
    }
    m_i64TimeRequestTime = 0;
  }
  return m_bSessionOpen;
}

void CISSyncClient::__ClearAllQueues() {
  {
    std::lock_guard<std::mutex> l(m_xBlobQueueLock);
    m_xBlobQueue.clear();
  }
  std::vector<CXPointer<CISSyncFile>> queued, active;
  std::deque<CXPointer<CISSyncFile>> received;
  {
    CISCrit lock(CISQueue_ms_xCrit);
    for (int c = 0; c < mc_nSizeClasses; ++c) {
      for (auto &f : m_aSendQueue[c]) {
        m_xUpload.RemoveItem(f.get(), false);
        __Trace(f.get(), "RemovQ SendFile");
        queued.push_back(f);
      }
      m_aSendQueue[c].clear();
      if (c < int(m_vActiveSend.size()) && m_vActiveSend[size_t(c)]) {
        m_xUpload.RemoveItem(m_vActiveSend[size_t(c)].get(), false);
        __Trace(m_vActiveSend[size_t(c)].get(), "Remove SendFile");
      }
      for (auto &f : m_aReceiveQueue[c]) {
        m_xDownload.RemoveItem(f.get(), false);
        __Trace(f.get(), "RemovQ RecFile ");
        queued.push_back(f);
      }
      m_aReceiveQueue[c].clear();
      if (c < int(m_vActiveReceive.size()) && m_vActiveReceive[size_t(c)]) {
        m_xDownload.RemoveItem(m_vActiveReceive[size_t(c)].get(), false);
        __Trace(m_vActiveReceive[size_t(c)].get(), "Remove RecFile ");
      }
    }
    active.swap(m_vActiveSend);
    for (auto &f : m_vActiveReceive) active.push_back(f);
    m_vActiveReceive.clear();
    received.swap(m_xReceivedFiles);
  }
  // A received file is held by this queue alone.
  for (auto &f : received)
    if (f && f->GetRefCount() != 1) IS_ASSERT();
  received.clear();
  for (auto &f : active)
    if (f) f->Abandon();
  // With the queues empty nothing flows any more.
  m_bUploadFlowing = false;
  m_bDownloadFlowing = false;
  if (CXX *root = GetRoot()) CXDllLog::CallBackToDLL__End(root, ECBActive(0xffff7f), ESize(3));
}

// ------------------------------------------------------------------ file queues

void CISSyncClient::__Trace(CISSyncFile *file, const char *text) {
  if (file == nullptr) return;
  CISSyncCommon::Tracer("%s %d.%d %S\n", text, file->GetClientFileNumber(), file->GetServerFileNumber(),
                        file->GetPath().BufferWideConst());
}

int CISSyncClient::__QueueIndex(const CLBText &path, const CISHashAndSize &hash) {
  CXX *root = GetRoot();
  CISSyncFileMaster *master = root != nullptr ? root->GetFileMaster() : nullptr;
  return master != nullptr ? master->GetQueueIndex_(path, hash) : -1;
}

bool CISSyncClient::__SendFile_(const CLBText &path, CXStorepathStoreItem *store, const CISHashAndSize &hash,
                                const CXKeyHash *keyHash, bool skipServerCheck) {
  if (GetCommon()->GetUseSharedServerPath()) IS_ASSERT();
  CXX *root = GetRoot();
  if (!skipServerCheck) {
    // Does the server need this content?
    CXParams ask(1024, 1024);
    CXKeyHash key(CXKeyHash::eWildcard);
    if (store != nullptr) {
      key = store->GetKeyHash();
    } else if (keyHash != nullptr) {
      key = *keyHash;
    } else {
      IS_ASSERT();
      key = CXKeyHash(3);
    }
    ask.AddTag(EParamTag(100));
    ask.AddParam(hash);
    ask.AddParam(key);
    const EParamStat status = TV_SendCommand(ask);
    if (status != EParamStat_OK) {
      if (status != EParamStat_ConnectionLost) IS_ASSERT();
      __Rearm(ESyncStep_Hello);
      return false;
    }
    const int answer = ask.IsEndOfData() ? 0 : int(ask.GetTag());
    if (answer == 101) {
      __DeleteFile_OS(path);
      return true;
    }
    if (answer != 102) IS_ASSERT();
  }
  if (store == nullptr) return false;
  const int cls = __QueueIndex(path, hash);
  if (cls < 0 || cls >= mc_nSizeClasses) {
    IS_ASSERT();
    return false;
  }
  const __int64 plain = CXEncFile::FileSizeOrigFile(path);
  if (plain != __int64(hash.GetSizeWord())) {
    GetCommon()->Logger(3, L"File hash not valid: (%lld  %lld) for file %S\n", (long long)hash.GetSizeWord(),
                        (long long)plain, path.BufferWideConst());
    IS_ASSERT();
    __DeleteFile_OS(path);
    return false;
  }
  if (__IsFileInSendQueueOrActive(hash)) return true;
  if (!m_pPC) IS_ASSERT();
  CISSyncFileMaster *master = root != nullptr ? root->GetFileMaster() : nullptr;
  if (master == nullptr) return false;
  CXPointer<CISSyncFile> f = master->NewSyncFile(path, m_pPC ? m_pPC->GetGuid() : CISGuidBase(), store, hash);
  if (!f) return false;
  f->InitSendFile_(this);
  CISCrit lock(CISQueue_ms_xCrit);
  m_xUpload.AddItem(f.get());
  CXDllLog::CallBackToDLL__Begin(root, f.get(), ECBActive(0x100), ESize(cls));
  __Trace(f.get(), "Added  SendFile");
  m_aSendQueue[cls].push_back(f);
  return true;
}

bool CISSyncClient::__ReceiveFile_(const CLBText &path, CXStorepathStoreItem *store, const CISHashAndSize &hash,
                                   bool flag) {
  if (GetCommon()->GetUseSharedServerPath()) IS_ASSERT();
  const int cls = __QueueIndex(path, hash);
  if (cls < 0 || cls >= mc_nSizeClasses) {
    IS_ASSERT();
    return false;
  }
  CXX *root = GetRoot();
  CISSyncFileMaster *master = root != nullptr ? root->GetFileMaster() : nullptr;
  if (master == nullptr) return false;
  auto queued = [&] {
    auto same = [&](const CXPointer<CISSyncFile> &f) { return f && f->GetHashAndSize() == hash; };
    for (const auto &f : m_aReceiveQueue[cls])
      if (same(f)) return true;
    return size_t(cls) < m_vActiveReceive.size() && same(m_vActiveReceive[size_t(cls)]);
  };
  {
    CISCrit lock(CISQueue_ms_xCrit);
    if (queued()) return false;
  }
  if (!m_pPC) IS_ASSERT();
  // Made outside the queue lock: a transfer takes its own lock before the queue lock.
  CXPointer<CISSyncFile> f = master->NewSyncFile(path, m_pPC ? m_pPC->GetGuid() : CISGuidBase(), store, hash);
  if (!f) return false;
  f->InitReceiveFile_(this, flag);
  CISCrit lock(CISQueue_ms_xCrit);
  if (queued()) return false;
  m_xDownload.AddItem(f.get());
  __Trace(f.get(), "AddQ   RecFile ");
  CXDllLog::CallBackToDLL__Begin(root, f.get(), ECBActive(0x10000), ESize(cls));
  m_aReceiveQueue[cls].push_back(f);
  return true;
}

bool CISSyncClient::__IsFileInSendQueueOrActive(const CISHashAndSize &hash) {
  for (int c = 0; c < mc_nSizeClasses; ++c) {
    CISCrit lock(CISQueue_ms_xCrit);
    for (const auto &f : m_aSendQueue[c])
      if (f && f->GetHashAndSize() == hash) return true;
    if (size_t(c) < m_vActiveSend.size() && m_vActiveSend[size_t(c)] &&
        m_vActiveSend[size_t(c)]->GetHashAndSize() == hash)
      return true;
  }
  return false;
}

bool CISSyncClient::__AnyQueued(const std::deque<CXPointer<CISSyncFile>> *queues) {
  CISCrit lock(CISQueue_ms_xCrit);
  for (int c = 0; c < mc_nSizeClasses; ++c)
    if (!queues[c].empty()) return true;
  return false;
}

bool CISSyncClient::IsSendQueueEmpty() {
  const bool empty = !__AnyQueued(m_aSendQueue) && !__AnySlot(m_vActiveSend);
  if (!empty && GetCommon()->GetUseSharedServerPath()) IS_ASSERT();
  return empty;
}

int CISSyncClient::GetSendQueueCount(int sizeClass) {
  CISCrit lock(CISQueue_ms_xCrit);
  return sizeClass >= 0 && sizeClass < mc_nSizeClasses ? int(m_aSendQueue[sizeClass].size()) : 0;
}

int CISSyncClient::GetReceiveQueueCount(int sizeClass) {
  CISCrit lock(CISQueue_ms_xCrit);
  return sizeClass >= 0 && sizeClass < mc_nSizeClasses ? int(m_aReceiveQueue[sizeClass].size()) : 0;
}

CXPointer<CISSyncFile> CISSyncClient::__PickNext(bool upload, int c) {
  CISCrit lock(CISQueue_ms_xCrit);
  std::deque<CXPointer<CISSyncFile>> &queue = upload ? m_aSendQueue[c] : m_aReceiveQueue[c];
  std::vector<CXPointer<CISSyncFile>> &slots = upload ? m_vActiveSend : m_vActiveReceive;
  slots.resize(mc_nSizeClasses);
  if (queue.empty()) return CXPointer<CISSyncFile>();
  CXPointer<CISSyncFile> f = queue.front();
  queue.pop_front();
  slots[size_t(c)] = f;
  return f;
}

void CISSyncClient::__ProcessUploads(CTcpConnect *conn) {
  CXX *root = GetRoot();
  const int start = m_nLastSendClass;
  bool served = false;
  for (int visit = 1; visit <= mc_nSizeClasses; ++visit) {
    const int c = (start + visit) % mc_nSizeClasses;
    CXPointer<CISSyncFile> f = GetActiveSend(c);
    if (!f) {
      f = __PickNext(true, c);
      if (f) {
        __Trace(f.get(), "PickeQ SendFile");
        CXDllLog::CallBackToDLL__Begin(root, f.get(), ECBActive(0x1000), ESize(c));
        if (GetSendQueueCount(c) == 0) CXDllLog::CallBackToDLL__End(root, ECBActive(0x100), ESize(c));
        bool restart;
        {
          CISCrit lock(CISQueue_ms_xCrit);
          restart = m_xArchiveCalculation.RestartBackupTest(ESize(c));
        }
        if (restart) __Rearm(ESyncStep_SyncFiles);
      }
    }
    if (!f) {
      CXDllLog::CallBackToDLL__End(root, ECBActive(0x1000), ESize(c));
      if (visit == mc_nSizeClasses) {
        CISCrit lock(CISQueue_ms_xCrit);
        if (m_xArchiveCalculation.RestartBackupTestAnySize()) m_bRestartUpload = true;
      }
      continue;
    }
    f->Process_(this, &m_xUpload);
    if (f->HasRequestTimedOut()) {
      {
        CISCrit lock(CISQueue_ms_xCrit);
        m_xUpload.RemoveItem(f.get(), false);
        __Trace(f.get(), "FreeTM SendFile");
        m_vActiveSend[size_t(c)] = nullptr;
      }
      CXDllLog::CallBackToDLL__End(root, f.get(), ECBActive(0x1000), ESize(c));
      GetCommon()->Logger(1, L"Upload restarting: %S (szlow=%d)\n", f->GetPath().BufferWideConst(),
                          int(f->GetHashAndSize().GetSizeWord()));
      f->Abandon();
      __SendFile_(f->GetPath(), f->GetStore(), f->GetHashAndSize(), nullptr, true);
      continue;
    }
    if (f->IsProcessingCompleted()) {
      {
        CISCrit lock(CISQueue_ms_xCrit);
        __Trace(f.get(), "Free   SendFile");
        m_vActiveSend[size_t(c)] = nullptr;
      }
      CXDllLog::CallBackToDLL__End(root, f.get(), ECBActive(0x1000), ESize(c));
      {
        // A copy the server verified is gone by now: the size it was sent with leaves the archive.
        const CLBText &onDisk = f->GetFinalPath().isEmpty() ? f->GetPath() : f->GetFinalPath();
        __int64 size = CISFastFileItem::FileSize(onDisk);
        if (size <= 0) size = f->GetPhysicalSize(true);
        CISCrit lock(CISQueue_ms_xCrit);
        m_xArchiveCalculation.SubtractFile(ESize(c), size);
      }
      m_xUpload.RemoveItem(f.get(), f->GetResult() == 0);
      if (f->GetResult() == 13) {
        CISHashAndSize hash = f->GetHashAndSize();
        if (hash.VerifyHashEncFile(f->GetPath())) {
          GetCommon()->Logger(1, L"Upload restarting: %S (szlow=%d)\n", f->GetPath().BufferWideConst(),
                              int(hash.GetSizeWord()));
          __SendFile_(f->GetPath(), f->GetStore(), hash, nullptr, true);
        } else {
          GetCommon()->Logger(0, L"Upload terminated, bad file: %S (szlow=%d)\n", f->GetPath().BufferWideConst(),
                              int(hash.GetSizeWord()));
          __DeleteFile_OS(f->GetPath());
        }
      }
    }
    m_nLastSendClass = c;
    served = true;
    if (!conn->IsSendQueueEmpty()) break;
  }
  m_bUploadFlowing = served;
}

void CISSyncClient::__RequeueDownload(CISSyncFile *f) {
  const CLBText target = f->GetFinalPath().isEmpty() ? f->GetPath() : f->GetFinalPath();
  __ReceiveFile_(target, f->GetStore(), f->GetHashAndSize(), f->GetAccountGuid__().IsEmpty());
}

void CISSyncClient::__ProcessDownloads(CTcpConnect *conn) {
  CXX *root = GetRoot();
  const int start = m_nLastReceiveClass;
  bool served = false;
  for (int visit = 1; visit <= mc_nSizeClasses; ++visit) {
    const int c = (start + visit) % mc_nSizeClasses;
    CXPointer<CISSyncFile> f = GetActiveReceive(c);
    if (!f) f = __NextDownload(root, c);
    if (!f) {
      CXDllLog::CallBackToDLL__End(root, ECBActive(0x100000), ESize(c));
      continue;
    }
    f->Process_(this, &m_xDownload);
    bool flowing = true;
    if (f->HasRequestTimedOut()) {
      {
        CISCrit lock(CISQueue_ms_xCrit);
        m_xDownload.RemoveItem(f.get(), false);
        __Trace(f.get(), "FreeTM RecFile  ");
        m_vActiveReceive[size_t(c)] = nullptr;
      }
      CXDllLog::CallBackToDLL__End(root, f.get(), ECBActive(0x100000), ESize(c));
      GetCommon()->Logger(1, L"Download restarting: %S (szlow=%d)\n", f->GetPath().BufferWideConst(),
                          int(f->GetHashAndSize().GetSizeWord()));
      f->Abandon();
      __RequeueDownload(f.get());
      continue;
    }
    if (f->IsProcessingCompleted()) flowing = __DownloadCompleted(root, f.get(), c);
    m_nLastReceiveClass = c;
    served = true;
    if (!conn->IsSendQueueEmpty()) {
      m_bDownloadFlowing = flowing;
      return;
    }
  }
  m_bDownloadFlowing = served;
}

CXPointer<CISSyncFile> CISSyncClient::__NextDownload(CXX *root, int c) {
  for (;;) {
    CXPointer<CISSyncFile> f = __PickNext(false, c);
    if (!f) return f;
    CXDllLog::CallBackToDLL__Begin(root, f.get(), ECBActive(0x100000), ESize(c));
    if (GetReceiveQueueCount(c) == 0) CXDllLog::CallBackToDLL__End(root, ECBActive(0x10000), ESize(c));
    const CLBText &target = f->GetFinalPath().isEmpty() ? f->GetPath() : f->GetFinalPath();
    const char *dropped = nullptr;
    if (CISFastFileItem::FileExist(target))
      dropped = "PickeQ RecFile - Already downloaded";
    else if (!m_pNodes->IsFileMissingForHash(f->GetHashAndSize()))
      dropped = "PickeQ RecFile - All files downloaded for this hash";
    if (dropped == nullptr) {
      __Trace(f.get(), "PickeQ RecFile  ");
      return f;
    }
    __Trace(f.get(), dropped);
    m_xDownload.RemoveItem(f.get(), true);
    SetActiveReceive(c, nullptr);
    // As after a finished download: the step that queued it ends with its class's queue.
    if (GetReceiveQueueCount(c) == 0) __Finish(ESyncStep_DownloadBackups);
  }
}

bool CISSyncClient::__DownloadCompleted(CXX *root, CISSyncFile *f, int c) {
  {
    CISCrit lock(CISQueue_ms_xCrit);
    __Trace(f, "Free   RecFile  ");
    m_vActiveReceive[size_t(c)] = nullptr;
  }
  CXDllLog::CallBackToDLL__End(root, f, ECBActive(0x100000), ESize(c));
  m_xDownload.RemoveItem(f, f->GetResult() == 0);
  const uint32_t result = f->GetResult();
  const int low = int(f->GetHashAndSize().GetSizeWord());
  if (result == 13) {
    GetCommon()->Logger(1, L"Download restarting: %S (szlow=%d)\n", f->GetPath().BufferWideConst(), low);
    IS_ASSERT();
    __RequeueDownload(f);
  } else if (result == 2) {
    if (!m_bWaitingMessage.exchange(true)) GetCommon()->Logger(0, "Waiting for other PC to upload files to server\n");
    GetCommon()->Logger(4, L"Missing on Server: %S (szlow=%d)\n", f->GetPath().BufferWideConst(), low);
  } else if (result != 0) {
    GetCommon()->Logger(0, L"Download error %d: %S (szlow=%d)\n", int(result), f->GetPath().BufferWideConst(), low);
  }
  if (GetReceiveQueueCount(c) != 0) return true;
  CXDllLog::CallBackToDLL__End(root, ECBActive(0x10000), ESize(c));
  __Finish(ESyncStep_DownloadBackups);
  return false;
}

// ------------------------------------------------------------------ poll pass

void CISSyncClient::Poll(__int64 &bytesSent, __int64 &bytesReceived, int &connectCount) {
  m_bInPass = false;
  CXPointer<CTcpConnect> conn = GetTcpItem();
  bytesSent = m_pStatus->GetBytesSent();
  bytesReceived = m_pStatus->GetBytesReceived();
  connectCount = m_pStatus->GetConnectCount();
  m_i64PassTime = ISTime::ISGetSystemTime();

  if (m_bSessionOpen && (m_bEmergencyStop || !conn || !IsConnected())) {
    __CloseConnection();
    __ClearAllQueues();
    m_xWalker.ClearStep(ESyncStep_Hello);
    m_xWalker.m_nIndex = 0;
  }
  if (!__HasPC() || m_bEmergencyStop) return;
  m_bInPass = true;
  if (m_bStopRequest) {
    m_bInPass = false;
    return;
  }
  if (!m_bSessionOpen) {
    m_bOpening = true;
    // A stop asked for meanwhile either sees the opening or is seen here.
    const bool opened = !m_bStopRequest && __OpenConnection();
    m_bOpening = false;
    if (!opened) return;
    conn = GetTcpItem();
  }
  {
    CISCrit lock(m_xMainCrit);
    if (m_pPassConnection) IS_ASSERT();
    if (!m_pPassConnection.AssignIfNotCreatorReleased(conn.get())) return;
  }
  auto releasePass = [this] {
    CISCrit lock(m_xMainCrit);
    m_pPassConnection = nullptr;
  };
#if !TRELVO_WINDOWS_FLAVOUR
  if (m_pWatcher) m_pWatcher->ValidateWatchers();
#endif
  if (ms_bMustRefreshWatcher.exchange(false)) MustRefreshWatcher();
  if (ISTime::MustWeSynchronizeTimeWithServer()) {
    ISTime::TimeRequestFromServerInitiated();
    m_i64TimeRequestTime = 0;
  }
  CWalkOwner owner(*this);
  const CISSyncStepWalker::EWalk walk = m_xWalker.Walk(owner);
  if (walk == CISSyncStepWalker::EWalk_PostWalk && IsConnected()) {
    __PostWalk();
    m_bInPass = false;
  }
  releasePass();
}

void CISSyncClient::__PostWalk() {
  m_nIdleStatus = 1;
  // No folder watched: the hashing step runs again every 5 s.
  if (m_i64PassTime - m_i64LastHashRetry > kHashRetry && __NoFolderWatched()) {
    m_i64LastHashRetry = m_i64PassTime;
    m_xWalker.ClearStep(ESyncStep_HashFiles);
  }
#if !TRELVO_WINDOWS_FLAVOUR
  // A watched folder that changed at least 1 s ago is scanned at the next pass, not only at the next
  // periodic file-sync test.
  if (m_pWatcher && m_pWatcher->GetWatchCount() > 0 && m_pWatcher->GetChangedIndex(1, nullptr) >= 0)
    m_xWalker.ClearStep(ESyncStep_HashFiles);
#endif
  if (ms_bMustSyncFiles.exchange(false)) {
    m_xWalker.ClearStep(ESyncStep_SyncCommNodeLibs);
    m_nDelayForFileSyncTestFast = 500000000;
    m_nDelayForFileSyncTestMed = 6000000000;
    m_nDelayForFileSyncTestSlow = 72000000000;
  }
  const __int64 last = m_i64LastUploadDownloadTime;
  __int64 delay = m_nDelayForFileSyncTestFast;
  if (m_i64PassTime > last + 3 * kMinute)
    delay = m_nDelayForFileSyncTestSlow;
  else if (m_i64PassTime > last + kMinute)
    delay = m_nDelayForFileSyncTestMed;
  if (m_i64PassTime > m_i64LastSyncCommNodeLibs + delay) m_xWalker.ClearStep(ESyncStep_SyncCommNodeLibs);
  if (m_bRestartUpload.exchange(false)) m_xWalker.ClearStep(ESyncStep_SyncFiles);
}

int CISSyncClient::GetIcon() {
  if (m_bUploadFlowing) return m_bDownloadFlowing ? 13 : 11;
  if (m_bDownloadFlowing) return 12;
  if (!m_bRunStatus) return 8;
  {
    std::lock_guard<std::mutex> l(m_xBlobQueueLock);
    if (!m_xBlobQueue.empty()) return 2;
  }
  // Transfers in hand; the file queues will count here as well.
  const bool up = __AnySlot(m_vActiveSend), down = __AnySlot(m_vActiveReceive);
  if (up) return down ? 4 : 3;
  if (down) return 5;
  return m_nIdleStatus;
}

bool CISSyncClient::__AnySlot(const std::vector<CXPointer<CISSyncFile>> &slots) {
  CISCrit lock(CISQueue_ms_xCrit);
  for (const CXPointer<CISSyncFile> &slot : slots)
    if (slot) return true;
  return false;
}

bool CISSyncClient::__UploadsBusy() { return m_pNodes->IsUploadQueued(); }

// ------------------------------------------------------------------ steps

__int64 CISSyncClient::__HelloSequence() {
  const CXPCData &data = m_pPC->GetData();
  return __int64(data.m_nChangeCounter) + ((m_pPC->GetDirtyFlags() & EDirtyFlag_Changed) ? 1 : 0);
}

bool CISSyncClient::__Z_1_Hello() {
  if (!m_pPC || m_bEmergencyStop) {
    IS_ASSERT();
    return false;
  }
  // The root context's node array serves this client unless another set of nodes was bound.
  if (m_pRoot && !m_pRoot.IsZoombie() && m_pNodes == &m_xNoNodes) {
    m_pRoot->GetShareNodeArray()->SetClient(this);
    m_pNodes = m_pRoot->GetShareNodeArray();
  }
  CISBlob hello;
  bool ok = hello.AddTag(EBlobTag_ToServer, 6LL);
  if (m_i64TimeRequestTime == 0) {
    ok = hello.AddTag(EBlobTagC_AskForTime, (long long)++m_nTimeRequestNumber) && ok;
    m_i64TimeRequestTime = ISTime::ISGetSystemTime();
  }
  ok = hello.AddTag(EBlobTagC_1_Hello, (long long)m_i64PassTime) && ok;
  ok = hello.AddTag(EBlobTag_DataBaseNO, m_pPC->GetGuid()) && ok;
  ok = hello.AddTag(EBlobTag_SyncIdentifier, (long long)__HelloSequence()) && ok;
  ok = hello.AddTagOnly(EBlobTag_EOF) && ok;
  return __SendCommandBlob(hello) && ok;
}

bool CISSyncClient::__Z_4_SyncPCNodeLibs() {
  if (!m_pPC) {
    IS_ASSERT();
    return false;
  }
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  std::vector<CXPointer<CXGPC>> members;
  if (root != nullptr) root->GetGPCArray(members, m_pPC.get());
  if (members.empty()) IS_ASSERT();
  CXParams stream(1024, 1024);
  bool any = false;
  for (auto &m : members) {
    if (!m->IsActive()) continue;
    const CISGuidBase account = m->GetAccountGuid(), group = m->GetGroupGuid();
    if (m_pNodes->HasConnectedNode(account, group)) continue;
    if (m->GetSyncType() == ESyncType_Backup && m->IsSlave()) {
      CXDllLog::CallBackToDLL__Begin(root, ECBActive(128), ESize(3));
      stream.AddTag(EParamTag(118));
      // 1 asks the server for the list to restore: there is no usable local one.
      const bool missing = !m_pNodes->LoadLocalRestoreInfo(m.get(), m_pStatus.get());
      stream.AddParam(missing ? 1 : 0);
      if (missing) CXShareNode::ClearLocalRestoreInfo(m.get());
    } else {
      stream.AddTag(EParamTag(93));
    }
    stream.AddParam(account);
    stream.AddParam(group);
    any = true;
  }
  if (any) {
    const int connections = m_pNodes->GetConnectionCount();
    // A signal left from an earlier session's pushes must not end the wait for this answer.
    m_xNodeUpdateEvent.WaitForEvent(0);
    const DWORD sent = GetTickCount();
    if (TV_SendCommand(stream) != EParamStat_OK) {
      IS_ASSERT();
      m_xWalker.ClearStep(ESyncStep_Hello);
      m_xWalker.m_nIndex = 0;
      return false;
    }
    const DWORD answered = GetTickCount();
    for (int i = 0; i < 200 && IsConnected(); ++i)
      if (m_xNodeUpdateEvent.WaitForEvent(150)) break;
    if (!IsConnected()) {
      GetCommon()->Logger(0, "Connection aborted (waiting %d ms for answer\n", int(GetTickCount() - sent));
      IS_ASSERT();
      return false;
    }
    GetCommon()->Logger(0, "Waited %d ms transmit time, %d ms receive time for connection to be established\n",
                        int(answered - sent), int(GetTickCount() - answered));
    if (m_pNodes->GetConnectionCount() == connections) {
      GetCommon()->Logger(0, "Could not establish connection with server\n");
      IS_ASSERT();
      return false;
    }
  }
  const bool uploadsBusy = __UploadsBusy();
  const bool downloadsBusy = m_pNodes->IsDownloadQueued();
  CXParams lists(1024, 1024);
  if (!IsConnected()) return false;
  bool more = false;
  m_pNodes->ScanFiles(lists, uploadsBusy, downloadsBusy, more);
  if (!IsConnected()) return false;
  if (more) m_i64RescanDue = ISTime::ISGetSystemTime() + kRescanDelay;
  if (m_pNodes->IsUploadQueued()) __Rearm(ESyncStep_UploadBackups);
  if (m_pNodes->IsDownloadQueued()) __Rearm(ESyncStep_DownloadBackups);
  if (lists.GetWritePos() > 0) {
    const EParamStat status = TV_SendCommand(lists);
    if (status != EParamStat_OK) {
      if (status != EParamStat_ConnectionLost) {
        GetCommon()->Logger(0, "Error while sending filelists to server = %d\n", int(status));
        IS_ASSERT();
      }
      m_xWalker.ClearStep(ESyncStep_Hello);
      m_xWalker.m_nIndex = 0;
      return false;
    }
  }
  __Finish(ESyncStep_SyncPCNodeLibs);
  return true;
}

bool CISSyncClient::__NoFolderWatched() const {
#if !TRELVO_WINDOWS_FLAVOUR
  return m_pWatcher && m_pWatcher->GetWatchCount() == 0;
#else
  return m_pNodes->GetConnectionCount() == 0;
#endif
}

bool CISSyncClient::__Z_5_HashFiles() {
  if (!m_pPC) {
    IS_ASSERT();
    return false;
  }
  // Versions pushed or restored since the last scan are merged by this one.
  const bool mergeDue = m_bMergeDue.exchange(false);
#if !TRELVO_WINDOWS_FLAVOUR
  // Only a folder whose change is at least 1 s old starts a scan; a rescan that is due always does.
  if (m_pWatcher && !m_bMustRefreshWatchers && m_pWatcher->GetWatchCount() > 0) {
    bool pending = false;
    const int changed = m_pWatcher->GetChangedIndex(1, &pending);
    m_bChangesPending = pending;
    if (changed < 0 && m_i64RescanDue == 0 && !mergeDue) {
      __Finish(ESyncStep_HashFiles);
      return true;
    }
  } else {
    m_bMustRefreshWatchers = true;
  }
  __ResyncNewNodes();
  m_nIdleStatus = 6;
  if (!m_pWatcher) m_pWatcher = CISSyncWatcher::NewObject(m_pRoot.get());
  if (m_bMustRefreshWatchers.exchange(false)) {
    m_pNodes->SetWatchers(*m_pWatcher);
    if (m_pWatcher->GetWatchCount() == 0) {
      m_i64RescanDue = 0;
      __Finish(ESyncStep_HashFiles);
      return true;
    }
  }
  m_i64RescanDue = 0;
  bool more = false;
  if (m_pNodes->HashWatchedClients(m_pWatcher.get(), true, more)) m_xWalker.SetRepeat(ESyncStep_SyncFiles);
#else
  __ResyncNewNodes();
  m_nIdleStatus = 6;
  const bool full = mergeDue || m_i64RescanDue != 0 || m_bMustRefreshWatchers.exchange(false);
  m_i64RescanDue = 0;
  bool more = false;
  if (m_pNodes->HashClients(full, more)) m_xWalker.SetRepeat(ESyncStep_SyncFiles);
#endif
  if (more) m_i64RescanDue = ISTime::ISGetSystemTime() + kRescanDelay;
  __Finish(ESyncStep_HashFiles);
  return true;
}

void CISSyncClient::__ResyncNewNodes() {
  if (m_pNodes->AllNodesConnected(m_pPC)) return;
  GetCommon()->Logger(0, "New not-synced node occurred, resyncing\n");
  __Rearm(ESyncStep_SyncPCNodeLibs);
}

bool CISSyncClient::__Z_6_SyncFiles() {
  if (!m_pPC) IS_ASSERT();
  m_nIdleStatus = 6;
  if (m_pNodes->IsUploadQueued()) __Rearm(ESyncStep_UploadBackups);
  if (m_pNodes->IsDownloadQueued()) __Rearm(ESyncStep_DownloadBackups);
  __Finish(ESyncStep_SyncFiles);
  return true;
}

bool CISSyncClient::__Z_6_5_SyncReceivedFiles() {
  __Finish(ESyncStep_SyncReceivedFiles);
  if (GetReceivedFileCount() == 0) return true;
  m_nIdleStatus = 2;
  if (!m_pPC) IS_ASSERT();
  for (;;) {
    CXPointer<CISSyncFile> f;
    {
      CISCrit lock(CISQueue_ms_xCrit);
      if (m_xReceivedFiles.empty()) break;
      f = m_xReceivedFiles.front();
      m_xReceivedFiles.pop_front();
    }
    char name[64] = {};
    f->GetHashAndSize().GetFullFileName(CXStorepathStoreItem::GetKeyHash(f->GetStore()), name, 0, int(sizeof name));
    GetCommon()->Logger(4, "---  Restore(%s)\n", name);
    const CLBText &target = f->GetFinalPath().isEmpty() ? f->GetPath() : f->GetFinalPath();
    if (!m_pNodes->HandleReceivedFile(target)) m_pNodes->HandleReceivedFile(f->GetPath());
  }
  CXDllLog::CallBackToDLL__End(GetRoot(), ECBActive(16), ESize(3));
  return true;
}

bool CISSyncClient::__SendNewKeysToServer() {
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  CXAESKeyStore *keys = root != nullptr ? root->GetKeyStore() : nullptr;
  if (keys == nullptr) return true;
  const uint32_t counter = keys->GetChangeCounter();
  if (counter == m_dwLastKeyStoreCounter) return true;
  std::vector<CXPointer<CXAESKeyStoreItem>> items;
  keys->GetKeyStoreTransferArray(items);
  CXPointer<CTcpConnect> conn = GetTcpItem();
  CXPointer<CTcpItem> itemRef(conn ? conn->GetTcpItem() : nullptr);
  bool ok = true;
  for (auto &item : items) {
    CXAESKeyTransport record;
    record.SetKey(item.get());
    if (conn && CISBlock::SendData(conn.get(), EISBlock_KeyTransport, record.GetData(), CXAESKeyTransport::mc_nSize)) {
      item->SetKeyTransferred();
    } else {
      IS_ASSERT();
      ok = false;
    }
  }
  m_dwLastKeyStoreCounter = counter;
  return ok;
}

// ------------------------------------------------------------------ commands

bool CISSyncClient::__ProcessQueue() {
  CXPointer<CTcpConnect> conn = GetTcpItem();
  if (!IsConnected() || !conn) return false;
  static std::atomic<int> lActiveInFunction{0};
  if (lActiveInFunction.fetch_add(1) != 0) {
    lActiveInFunction.fetch_sub(1);
    return true;
  }
  m_i64LastQueueProcessing = ISTime::ISGetSystemTime();
  bool result = false;
  if (conn->IsSendQueueEmpty()) {
    CISBlob blob;
    bool have = false;
    {
      std::lock_guard<std::mutex> l(m_xBlobQueueLock);
      if (!m_xBlobQueue.empty()) {
        blob = m_xBlobQueue.front();
        m_xBlobQueue.pop_front();
        have = true;
      }
    }
    if (have) {
      result = __SendBlob(blob);
    } else if (!m_bAdminActive && m_bRunStatus) {
      __ProcessUploads(conn.get());
      if (conn->IsSendQueueEmpty()) __ProcessDownloads(conn.get());
    }
  }
  lActiveInFunction.fetch_sub(1);
  return result;
}

bool CISSyncClient::__SendBlob(CISBlob &blob) {
  CXPointer<CTcpConnect> conn = GetTcpItem();
  if (!conn) return false;
  // The item stays alive while it is used, even when the session closes meanwhile.
  CXPointer<CTcpItem> itemRef(conn->GetTcpItem());
  CTcpItem *item = itemRef.get();
  bool ok = true;
  if (item == nullptr) return false;
  if (!item->IsTransferKeySet()) ok = conn->SetupKey();
  ok = ok && blob.Encrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize());
  if (ok && IsConnected()) ok = CISBlock::SendWithSplit(conn.get(), blob);
  return ok;
}

EParamStat CISSyncClient::SendCommand(CISBlob &request, CISBlob &answer, int timeout) {
  if (!IsConnected()) return EParamStat_ConnectionLost;
  const int number = request.GetCommandNumber();
  if (number < 1) IS_ASSERT();
  CISBlob copy(request);
  // Answers nobody waits for any more.
  for (int i = 0; i < mc_nAnswerSlots && m_nWaitingCommands == 0; ++i) {
    CISBlob *stale = m_aAnswers[i].exchange(nullptr);
    if (stale == nullptr) continue;
    GetCommon()->Logger(0, "Rec CDeleted #%3d - size=%3d\n", stale->GetCommandNumber(), stale->GetWriteLength());
    IS_ASSERT();
    delete stale;
  }
  ++m_nWaitingCommands;
  {
    std::lock_guard<std::mutex> l(m_xBlobQueueLock);
    m_xBlobQueue.push_back(copy);
  }
  __Wake();
  const int allowed = timeout > 1 ? 10 * timeout : 10;
  for (int timeouts = 0; timeouts < allowed;) {
    __ProcessQueue();
    if (!m_xAnswerEvent.WaitForEvent(100)) ++timeouts;
    if (!IsConnected()) {
      --m_nWaitingCommands;
      GetCommon()->Logger(3, "Timeout on command or connection lost (Command number %d)\n", number);
      return EParamStat_ConnectionLost;
    }
    for (int i = 0; i < mc_nAnswerSlots; ++i) {
      CISBlob *a = m_aAnswers[i].exchange(nullptr);
      if (a == nullptr) continue;
      if (a->GetCommandNumber() == number) {
        answer = *a;
        delete a;
        --m_nWaitingCommands;
        return EParamStat_OK;
      }
      __StoreAnswer(a);
    }
  }
  --m_nWaitingCommands;
  GetCommon()->Logger(3, "Timeout on command or connection lost (Command number %d)\n", number);
  return IsConnected() ? EParamStat_Timeout : EParamStat_ConnectionLost;
}

void CISSyncClient::__StoreAnswer(CISBlob *answer) {
  for (int i = 0; i < mc_nAnswerSlots && answer != nullptr; ++i) answer = m_aAnswers[i].exchange(answer);
  if (answer != nullptr) {
    GetCommon()->Logger(3, "Rec Answ table fulle - Removed #%3d - size=%3d\n", answer->GetCommandNumber(),
                        answer->GetWriteLength());
    delete answer;
  }
}

bool CISSyncClient::__SendCommandBlob(CISBlob &inner) {
  CISBlob request;
  const bool built = request.SetCommandNumber(EBlobTag_ToServer, 0) && request.AddTagBlob(EBlobTagX_Commands, inner) &&
                     request.AddTagOnly(EBlobTag_EOF);
  if (!built || SendCommand(request, request, kCommandBlobTimeout) != EParamStat_OK) {
    GetCommon()->Logger(6, "Communication wait timeout\n");
    return false;
  }
  if (request.IsEndOfBlob() || request.GetNextTag() != EBlobTag_Status_OK) return false;
  CISBlob answers;
  if (!request.GetData(answers)) return false;
  answers.Restart();
  bool ok = true;
  while (!answers.IsEndOfBlob()) {
    const EBlobTag tag = answers.PeekNextTag();
    if (tag == EBlobTag_EOF) break;
    if (tag == EBlobTagX_AnswerBlob) {
      answers.GetNextTag();
      CISBlob one;
      if (!answers.GetData(one)) break;
      one.Restart();
      ok = __Client_Received(one) && ok;
      continue;
    }
    ok = __Client_Received(answers) && ok;
    break;
  }
  return true;
}

EParamStat CISSyncClient::TV_SendCommand(CXParams &stream) {
  stream.AddTag(EParamTag_End);
  CISBlob request;
  if (!request.SetCommandNumber(EBlobTag_ToServer, 0) || !request.AddTag(EBlobtagX_TV_SyncCommand, stream) ||
      !request.AddTagOnly(EBlobTag_EOF)) {
    IS_ASSERT();
    return EParamStat_Error;
  }
  const EParamStat status = SendCommand(request, request, kNodeCommandTimeout);
  if (status == EParamStat_ConnectionLost) {
    GetCommon()->Logger(0, "Connection lost when sending command\n");
    return status;
  }
  if (status != EParamStat_OK) {
    GetCommon()->Logger(0, "Error returned from sending command, EParamStat = %d\n", int(status));
    IS_ASSERT();
    return EParamStat_Error;
  }
  if (!request.IsEndOfBlob()) {
    switch (int(request.PeekNextTag())) {
      case EBlobTag_TV_StructuresData:
        request.GetNextTag();
        if (m_pAGP && m_pPC) m_pAGP->StructFromBlob(request, m_pPC->GetGuid(), m_pStatus.get());
        break;
      case kTagStreamAnswer: {
        request.GetNextTag();
        stream.__FreeBuff();
        request.GetData(stream);
        break;
      }
      case EBlobTag_EOF: break;
      default: IS_ASSERT(); break;
    }
  }
  if (request.IsEndOfBlob() || request.PeekNextTag() == EBlobTag_EOF) return EParamStat_OK;
  IS_ASSERT();
  return EParamStat_Error;
}

void CISSyncClient::__WaitForPass() {
  auto passRunning = [this] {
    if (m_bOpening) return true;
    CISCrit lock(m_xMainCrit);
    return bool(m_pPassConnection);
  };
  for (int i = 0; i < 100 && passRunning(); ++i) Sleep(100);
}

bool CISSyncClient::StopPollAndCallbackThreads(bool stop) {
  if (!stop) {
    m_bStopRequest = false;
    return true;
  }
  // No pass starts any more; the running one lets the connection go before
  // the connection object is released under it.
  m_bStopRequest = true;
  // The next pass sees the request at once instead of after the poll period.
  __Wake();
  __WaitForPass();
  __CloseConnection();
  for (int i = 0; i < 1000; ++i) {
    if (!m_bInPass && !m_bInCallback) return true;
    Sleep(10);
  }
  return false;
}

// ------------------------------------------------------------------ receive path

void CISSyncClient::__CallbackBlob(CXTcpItem *xitem, CXRef *owner, CXPointer<CXRef> &, bool closed, long counter) {
  // A teardown that was deferred reports its close without the owner: the
  // client notices the lost connection in its next pass through the status.
  if (owner == nullptr) {
    if (!closed) IS_ASSERT();
    return;
  }
  CXPointer<CISSyncClient> client(static_cast<CISSyncClient *>(owner));
  CXPointer<CTcpConnect> conn = client->GetTcpItem();
  CTcpItem *item = static_cast<CTcpItem *>(xitem);
  if (!conn || item == nullptr) return;
  bool ok = true;
  {
    CISCrit lock(client->m_xReceiveCrit);
    client->m_bInCallback = true;
    while (!client->m_bStopRequest) {
      CXPointer<CXBuffer> b = item->PickReceivedData();
      if (!b) break;
      ok = client->__DecodeReceivedBlock(item, b->GetBufPointer(), b->GetCurrSize(), counter) && ok;
    }
    client->m_bInCallback = false;
  }
  if (!ok && item->IsConnected()) IS_ASSERT();
}

bool CISSyncClient::__DecodeReceivedBlock(CTcpItem *item, const unsigned char *raw, int size, long counter) {
  const uint32_t seq = uint32_t(counter);
  if (seq < m_dwLastBlockSequence) {
    GetCommon()->Logger(0, "Sequencing??? - Seqnum1 = %X, Seqnum2 = %X\n", m_dwLastBlockSequence, seq);
    if (!(seq <= 0xFFFF && (m_dwLastBlockSequence >> 16) == 0xFFFF)) IS_ASSERT();
  }
  m_dwLastBlockSequence = seq;
  if (raw == nullptr || size < 8) {
    IS_ASSERT();
    return false;
  }
  CISBlockHdr hdr;
  std::memcpy(hdr.m_aRaw, raw, 8);
  // Both getters report a type or a size out of range.
  const int type = int(hdr.GetType_());
  const int length = hdr.GetSize();
  const uint16_t part = hdr.GetPart();
  const unsigned char *data = raw + 8;
  int dataSize = std::min(length, size - 8);
  if (part != 0) {
    bool complete = false;
    if (!__GatherPart(part, data, dataSize, complete)) return false;
    if (!complete) return true;
    data = m_vBlockBuffer.data();
    dataSize = int(m_vBlockBuffer.size());
  }
  return __HandleBlock(item, type, data, dataSize);
}

bool CISSyncClient::__GatherPart(uint16_t part, const unsigned char *data, int dataSize, bool &complete) {
  if ((part & 0x7FFF) == 1) m_vBlockBuffer.clear();
    // The series is bounded as the server bounds the ones it receives.
#if TRELVO_WINDOWS_FLAVOUR
  const int maxSeries = 64 << 20;  // the server's default: this build has no server side
#else
  const int maxSeries = CISSyncServer::GetMaxPartSeries();
#endif
  if (m_vBlockBuffer.size() + size_t(dataSize) > size_t(maxSeries)) {
    GetCommon()->Logger(0, "Received block series larger than %d bytes, dropped\n", maxSeries);
    m_vBlockBuffer.clear();
    return false;
  }
  m_vBlockBuffer.insert(m_vBlockBuffer.end(), data, data + dataSize);
  complete = (part & 0x8000) != 0;
  return true;
}

bool CISSyncClient::__HandleBlock(CTcpItem *item, int type, const unsigned char *data, int dataSize) {
  switch (type) {
    case EISBlock_PCGuid: {
      IS_ASSERT();
      CISGuidBase g;
      if (dataSize >= 16) std::memcpy(g.GetBytes(), data, 16);
      if (!m_pPC || !(g == m_pPC->GetGuid())) IS_ASSERT();
      return true;
    }
    case 11: IS_ASSERT(); return true;
    case EISBlock_RawParam:
    case EISBlock_RawParamEncrypted: {
      std::vector<unsigned char> copy(data, data + dataSize);
      return CTcpHandshake::ClientHandleRawParams(*this, item, copy.data(), dataSize,
                                                  type == EISBlock_RawParamEncrypted);
    }
    case EISBlock_BlobSplitted: {
      CISBlob piece;
      piece.SetBuffer(data, dataSize);
      bool complete = false;
      if (!m_xSplitBlob.AddSplittedBlob(piece, &complete)) {
        GetCommon()->Logger(1, "   splitted ERROR\n");
        m_xSplitBlob.Clear();
        return false;
      }
      if (!complete) return true;
      CISBlob whole(m_xSplitBlob);
      m_xSplitBlob.Clear();
      if (!whole.Decrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize())) return false;
      whole.Restart();
      return __Client_Received(whole);
    }
    case EISBlock_Blob: {
      CISBlob blob;
      blob.SetBuffer(data, dataSize);
      if (!blob.Decrypt(item->GetTransferKeyBuff(), item->GetTransferKeySize())) return false;
      blob.Restart();
      return __Client_Received(blob);
    }
    case EISBlock_DWORDBits: {
      uint32_t v = 0;
      if (dataSize >= 4) v = IS_LoadLE32(data);
      if (v & 2) ms_bMustSyncFiles = true;
      return true;
    }
    case EISBlock_DWORDBits2: return true;
    case EISBlock_PushParam: return HandlePushedServerCXParamsBlock(item, data, dataSize);
    case EISBlock_KeyTransport: IS_ASSERT(); return true;
    default: IS_ASSERT(); return false;
  }
}

bool CISSyncClient::HandlePushedServerCXParamsBlock(CTcpItem *item, const void *data, int size) {
  CXParams stream(1024, 1024);
  stream.SetBuffGet(data, size);
  if (!stream.DecryptBlock(item->GetTransferKeyBuff(), item->GetTransferKeySize())) {
    IS_ASSERT();
    return false;
  }
  if (!stream.IsEndOfData() && stream.PeekTag() == 99) {
    stream.GetTag();
    const bool up = m_pNodes->IsUploadQueued(), down = m_pNodes->IsDownloadQueued();
    m_pNodes->UpdateFromBlob(stream, m_pStatus.get());
    if (up != m_pNodes->IsUploadQueued()) m_xWalker.SetRepeat(ESyncStep_UploadBackups);
    if (down != m_pNodes->IsDownloadQueued()) m_xWalker.SetRepeat(ESyncStep_DownloadBackups);
    m_xWalker.SetRepeat(ESyncStep_SyncPCNodeLibs);
    if (!m_bSyncRequestedWhileBusy) {
      bool busy = m_pNodes->IsUploadQueued() || m_pNodes->IsDownloadQueued();
      {
        std::lock_guard<std::mutex> l(m_xBlobQueueLock);
        busy = busy || !m_xBlobQueue.empty();
      }
      if (busy) {
        m_bSyncRequestedWhileBusy = true;
      } else {
        m_bMergeDue = true;
        m_xWalker.SetRepeat(ESyncStep_SyncPCNodeLibs);
        m_xWalker.SetRepeat(ESyncStep_HashFiles);
      }
    }
    m_xNodeUpdateEvent.SetEvent();
    __Wake();
    return true;
  }
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  CXDllLog::CallBackFromSystem(root, stream, m_pStatus.get());
  return true;
}

bool CISSyncClient::__ApplyDeviceRecord(CISBlob &blob) {
  if (!m_pPC) {
    IS_ASSERT();
    return false;
  }
  m_pPC->UpdateStructFromBlob__(blob, EDirtyFlag(2));
  bool ok = true;
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  if (root != nullptr) {
    CISCrit lock(root->GetTableCrit());
    ok = m_pPC->FlushItem(false);
  }
  if (!ok) IS_ASSERT();
  __Rearm(ESyncStep_UploadPCLib);
  __Finish(ESyncStep_Hello);
  return ok;
}

bool CISSyncClient::__TimeAnswer(CISBlob &blob) {
  long long server = 0;
  long long sequence = 0;
  const bool time = blob.GetData(server);
  const bool seq =
      time && !blob.IsEndOfBlob() && blob.GetNextConditionalTag(EBlobTag_DataBaseNO) && blob.GetData(sequence);
  if (!time || !seq) {
    IS_ASSERT();
    return false;
  }
  if (sequence == m_nTimeRequestNumber) {
    ISTime::ISSetSystemTime(server, m_i64TimeRequestTime);
  } else {
    CISSyncCommon::Tracer("ZZ3: Bad time sync sequence\n");
  }
  return true;
}

bool CISSyncClient::__WorkingSetExchange(CISBlob &blob, EBlobTag tag) {
  if (!m_pAGP) {
    IS_ASSERT();
    return false;
  }
  blob.SetPendingTag(tag);
  CISBlob reply;
  reply.AddTagOnly(EBlobTag_ToServer);
  bool done = false;
  bool ok = m_pAGP->CreateSyncRequest(reply, &blob, done, false, false, false, m_pStatus.get());
  if (!ok) IS_ASSERT();
  if (done) {
    __Finish(ESyncStep_UploadPCGroups);
    return ok;
  }
  if (!reply.AddTagOnly(EBlobTag_EOF)) {
    IS_ASSERT();
    return false;
  }
  if (!__SendCommandBlob(reply)) {
    IS_ASSERT();
    ok = false;
  }
  return ok;
}

bool CISSyncClient::__Client_Received(CISBlob &blob) {
  while (!blob.IsEndOfBlob()) {
    const EBlobTag tag = blob.GetNextTag();
    switch (int(tag)) {
      case EBlobTag__RequestID: {
        int n = 0;
        if (!blob.GetData(n) || n == 0) break;
        CISBlob *copy = new CISBlob(blob);
        copy->SetCommandNumberOnly(n);
        if (m_nWaitingCommands == 0)
          GetCommon()->Logger(3, "Rec Answer, no thread waiting - command #%3d - size=%3d\n", n,
                              copy->GetWriteLength());
        __StoreAnswer(copy);
        m_xAnswerEvent.SetEvent();
        return true;
      }
      case EBlobTagF_Header: {
        bool ended = false;
        const bool result = __FileTransferMessage(blob, tag, ended);
        if (ended) return result;
        break;
      }
      case EBlobTag_EOF: return true;
      case EBlobTag_ToClient: {
        long long v = 0;
        blob.GetData(v);
        break;
      }
      case EBlobTagS_1_LatestVersionTable: break;
      default:
        if (!__ServerStepAnswer(blob, tag)) return false;
        break;
    }
  }
  return true;
}

bool CISSyncClient::__FileTransferMessage(CISBlob &blob, EBlobTag tag, bool &ended) {
  // File-transfer messages reach the transfer registry's client path.
  CXX *root = GetRoot();
  bool handled = false;
  blob.SetPendingTag(tag);
  if (root != nullptr && root->GetFileMaster()->HandleReceivedBlob(blob, this, handled)) return true;
  ended = true;
  if (handled) return true;
  const EBlobTag next = blob.IsEndOfBlob() ? EBlobTag_EOF : blob.PeekNextTag();
  return next == EBlobTag_EOF || next == EBlobTagF_FileIOError || next == EBlobTagF_FileIOErrorAndReleased;
}

bool CISSyncClient::__ServerStepAnswer(CISBlob &blob, EBlobTag tag) {
  switch (int(tag)) {
    case EBlobTagS_1_PCSetupUpload:
      m_nIdleStatus = 2;
      __Rearm(ESyncStep_UploadPCLib);
      __Finish(ESyncStep_Hello);
      break;
    case EBlobTagS_1_PCSetupMissing:
      m_nIdleStatus = 7;
      __Rearm(ESyncStep_UploadPCLib);
      __Finish(ESyncStep_Hello);
      break;
    case EBlobTagS_1_PCSetupOK:
      __Finish(ESyncStep_UploadPCLib);
      __Finish(ESyncStep_Hello);
      break;
    case EBlobTagS_2_PCSetupUploaded:
      __Rearm(ESyncStep_Hello);
      __Finish(ESyncStep_UploadPCLib);
      break;
    case EBlobTagS_2_PCSetupDownload:
      m_nIdleStatus = 2;
      if (!__ApplyDeviceRecord(blob)) return false;
      break;
    case EBlobTagS_1_PCSetupDownload:
      if (!__ApplyDeviceRecord(blob)) return false;
      break;
    case EBlobTagS_Error:
      m_nIdleStatus = 7;
      __Rearm(ESyncStep_Hello);
      break;
    case EBlobTagS_RestartFromHello: __Rearm(ESyncStep_Hello); break;
    case EBlobTagS_ServerTime:
      if (!__TimeAnswer(blob)) return false;
      break;
    case EBlobTagS_2_PCSetupInSync: __Finish(ESyncStep_UploadPCLib); break;
    default:
      if (tag >= EBlobTag_22_ShortSumm && tag <= EBlobTag_22_DataProbablyInSync) {
        if (!__WorkingSetExchange(blob, tag)) return false;
        break;
      }
      if (tag >= EBlobTag_SMS_CISMessage && tag <= EBlobTag_SMS_UseGroupSequence) {
        IS_ASSERT();
        return false;
      }
      GetCommon()->Logger(1, "Bad Client Tag = %02X = %d\n", int(tag), int(tag));
      IS_ASSERT();
      return false;
  }
  return true;
}
