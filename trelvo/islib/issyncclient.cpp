/*
 * Drives the client's session with the server as repeated passes over a fixed sequence of steps.
 * Poll checks or opens the connection, then CISSyncStepWalker walks the entries and calls back
 * into CWalkOwner, which runs the matching step. Each step's record survives between passes: a
 * waiting step holds the walk, a finished one lets it by until its record is cleared. __PostWalk
 * clears the records of steps that are due again. The queue lock guards transfers, m_xMainCrit the
 * connection, and m_xPCCrit the device pointer.
 */
#include "issyncclient.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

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
#include "xpc.h"
#include "xtcpstatus.h"
#include "xdlllog.h"
#include "xsharenodefile.h"
#include "xx.h"

std::atomic<bool> CISSyncClient::ms_bMustSyncFiles{false};
std::atomic<bool> CISSyncClient::ms_bMustRefreshWatcher{false};
// In units of 100 ns: 5 s, 30 s and 5 minutes. __PostWalk picks one by the time since the last
// transfer, and all clients share them.
std::atomic<__int64> CISSyncClient::m_nDelayForFileSyncTestFast{50000000};
std::atomic<__int64> CISSyncClient::m_nDelayForFileSyncTestMed{300000000};
std::atomic<__int64> CISSyncClient::m_nDelayForFileSyncTestSlow{3000000000};
std::atomic<__int64> CISSyncClient::m_i64LastUploadDownloadTime{0};
std::atomic<__int64> CISSyncClient::m_i64LastHashRetry{0};

namespace {
constexpr __int64 kHashRetry = 50000000;  // 5 s
constexpr __int64 kMinute = 600000000;
// The entry of each record position: Hello 0, WaitForStart 2, CheckSMS 1, then in order.
constexpr int kRecordOfEntry[12] = {0, 2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11};
}  // namespace

// ------------------------------------------------------------------ step walker

int CISSyncStepWalker::RecordOfEntry(int entry) { return entry >= 0 && entry < 12 ? kRecordOfEntry[entry] : -1; }

void CISSyncStepWalker::FinishStep(ESyncStep step, COwner *owner) {
  CISSyncClientMacDef &r = m_aRecords[step];
  if (r.m_bRepeat) {
    // Within its own operation the step runs again at once; else the next pass runs it.
    const bool running = r.m_nState < 0;
    r.Clear();
    if (!running && owner != nullptr) owner->Wake();
    return;
  }
  r.m_i64Start = 0;
  r.m_nState = 2;
  if (owner != nullptr) owner->Wake();
}

// True lets the walk go on to the next entry; false holds it here until a later pass.
bool CISSyncStepWalker::RunEntry(COwner &owner, int entry) {
  CISSyncClientMacDef &r = m_aRecords[RecordOfEntry(entry)];
  const __int64 now = owner.Now();
  // If the system clock was set back, the start would lie in the future and stretch the waits
  // below by the size of the jump.
  if (r.m_i64Start > now) r.m_i64Start = now;
  for (;;) {
    // 0 is ready to start, below 0 running, 1 waiting for an answer, 2 just finished, 3 done; 4
    // and 5 are back-offs before another start.
    switch (r.m_nState) {
      case 0: {
        r.m_i64Start = now;
        r.m_nState = -1;
        const bool ok = owner.StepOperation(entry);
        // Still negative means the operation did not call FinishStep: success waits for an answer,
        // failure backs off. If it did finish, the state FinishStep set must not be overwritten.
        if (r.m_nState < 0) r.m_nState = ok ? 1 : 5;
        continue;
      }
      case 1:
        if (now < r.m_i64Start + mc_i64AnswerWait) return false;
        // The start time is left alone, so the back-off also counts from the start of the
        // operation, not from this time-out.
        r.m_nState = 5;
        continue;
      case 2: r.m_nState = 3; continue;
      case 3:
        if (!r.m_bRepeat) return true;
        // Held for the next pass, which comes at once.
        r.Clear();
        owner.Wake();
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
  // Each walk begins at entry 0; entries already done return at once, so it soon reaches the step
  // that held the last one.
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
      // A held entry ends the walk, so no later step runs ahead of one that is still waiting or
      // backing off.
      if (!RunEntry(owner, entry)) return EWalk_Held;
    }
    // A step may set m_nIndex to 0 itself, and then the walk goes on at entry 1, not 0. From there
    // the finished entries are passed over again.
    m_nIndex = m_nIndex + 1;
  }
}

// ------------------------------------------------------------------ the walk's owner

class CISSyncClient::CWalkOwner : public CISSyncStepWalker::COwner {
 public:
  explicit CWalkOwner(CISSyncClient &c) : m_rClient(c) {}
  // False ends the walk without the post-walk work; postWalk ends it with that work.
  bool BeforeEntry(bool &postWalk) override {
    CISSyncClient &c = m_rClient;
    if (!c.__HasPC() || c.m_bEmergencyStop) {
      c.m_bInPass = false;
      return false;
    }
    if (!c.IsConnected()) return false;
    // Messages that came in during the pass are handled before each entry. Handling them may close
    // the connection, hence the second IsConnected test at the end.
    c.__ProcessQueue();
    if (c.m_bAdminActive || c.m_bStopRequest) {
      postWalk = true;
      return true;
    }
    return c.IsConnected();
  }
  void EntryPrelude(int entry) override {
    CISSyncClient &c = m_rClient;
    // New keys go out before entries 5 and 7, so the server is sent them ahead of those steps' own
    // work.
    if (entry == 5 || entry == 7) c.__SendNewKeysToServer();
#if !TRELVO_WINDOWS_FLAVOUR
    // A watched change whose settle has ended is scanned in this pass.
    if (entry == 7 && c.m_pWatcher && c.m_pWatcher->GetWatchCount() > 0 && c.m_pWatcher->GetChangedIndex(1) >= 0)
      c.m_xWalker.ClearStep(ESyncStep_HashFiles);
#endif
    // A due time of 0 means that no rescan is planned.
    if (entry == 10 && c.m_i64RescanDue != 0 && c.m_i64RescanDue < c.m_i64PassTime) c.__Rearm(ESyncStep_HashFiles);
    if (entry == 11) c.__RequeueRestores();
  }
  bool StepOperation(int entry) override {
    CISSyncClient &c = m_rClient;
    // The numbers are entries, not ESyncStep values, and must agree with kRecordOfEntry: entry 1
    // is CheckSMS, kept in record 2, and entry 2 is WaitForStart, kept in record 1.
    switch (entry) {
      case 0: return c.__Z_1_Hello();
      case 1: return c.__Z_1_9_CheckSMS();
      case 2: return c.__Z_1_8_WaitForStart();
      case 3: return c.__Z_2_UploadPCLib();
      case 4: return c.__Z_25_UploadPCGroups();
      case 5: return c.__Z_3_SyncCommNodeLibs();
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
    // A sync asked for during transfers waits until neither direction has anything queued; the
    // flag stays set until then.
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

// ------------------------------------------------------------------ steps that only move the walk on

bool CISSyncClient::__Z_1_9_CheckSMS() {
  __Finish(ESyncStep_CheckSMS);
  return true;
}

// Waits for the run status; without it the walk starts again (the step retries after 60 s).
bool CISSyncClient::__Z_1_8_WaitForStart() {
  GetCommon()->Logger(5, "1_8_WaitForStart ...\n");
  // Returning false puts the step into its back-off. SetRunStatus_ clears the record, so a status
  // that arrives ends the wait early.
  if (!m_bRunStatus) {
    m_xWalker.ClearStep(ESyncStep_HashFiles);
    m_xWalker.m_nIndex = 0;
    return false;
  }
  __Finish(ESyncStep_WaitForStart);
  return true;
}

bool CISSyncClient::__Z_2_UploadPCLib() {
  // This step only re-arms the next one: the index goes to 0 and on to 1, entries 1 to 3 pass as
  // done, and entry 4 runs in the same walk. Through the two steps below, the chain reaches
  // SyncPCNodeLibs.
  m_xWalker.ClearStep(ESyncStep_UploadPCGroups);
  m_xWalker.m_nIndex = 0;
  __Finish(ESyncStep_UploadPCLib);
  return true;
}

bool CISSyncClient::__Z_25_UploadPCGroups() {
  m_xWalker.ClearStep(ESyncStep_SyncCommNodeLibs);
  m_xWalker.m_nIndex = 0;
  __Finish(ESyncStep_UploadPCGroups);
  return true;
}

bool CISSyncClient::__Z_3_SyncCommNodeLibs() {
  // Restarts the interval after which __PostWalk runs this step again.
  m_i64LastSyncCommNodeLibs = m_i64PassTime;
  m_xWalker.ClearStep(ESyncStep_SyncPCNodeLibs);
  m_xWalker.m_nIndex = 0;
  __Finish(ESyncStep_SyncCommNodeLibs);
  return true;
}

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
  // Covers a client that was never closed by its creator; CloseAll_ also waits for a running pass.
  if (m_pRoot || m_pConnection) CloseAll_();
  __ClearAllQueues();
  // exchange takes each answer out of its slot before deleting it, so no other taker can get the
  // same pointer.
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
  if (common != nullptr) return common;
  // Without a usable root the client makes one common object of its own; call_once keeps two
  // threads from each making one.
  std::call_once(m_xFallbackOnce, [this] { m_pFallbackCommon = CISSyncCommon::NewObject(nullptr); });
  return m_pFallbackCommon.get();
}

CXSettings *CISSyncClient::GetSettings() {
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  return root != nullptr ? root->GetSettings() : nullptr;
}

bool CISSyncClient::IsConnected() const { return m_pStatus && m_pStatus->IsConnected(); }

CXPointer<CTcpConnect> CISSyncClient::GetTcpItem() {
  CISCrit lock(m_xMainCrit);
  // During a pass m_pPassConnection still names the connection after m_pConnection has been
  // dropped. The reference is taken under the lock, so the object cannot go away in between.
  return CXPointer<CTcpConnect>(m_pConnection ? m_pConnection.get() : m_pPassConnection.get());
}

// Sending and receiving, in all size classes, share the one queue lock.
CISCritObject &CISSyncClient::GetCritObjectSend(int) { return CISQueue_ms_xCrit; }

CISCritObject &CISSyncClient::GetCritObjectReceive(int) { return CISQueue_ms_xCrit; }

CXPointer<CISSyncFile> CISSyncClient::__Slot(std::vector<CXPointer<CISSyncFile>> &slots, int sizeClass) {
  CISCrit lock(CISQueue_ms_xCrit);
  // The vector is empty until the first __SetSlot and again after __ClearAllQueues, so an empty
  // one counts as no active transfer.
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
  // Set after the file is queued, so that the run of the step this asks for finds it.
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
  // The event is optional; without one, the next pass comes only when the caller polls again.
  if (m_pWakeEvent != nullptr) m_pWakeEvent->SetEvent();
  // A command waiting for its answer runs the file queues in the meantime: a transfer that ended or
  // moved on is served at once, not at the wait's next time-out.
  if (m_nWaitingCommands.load() > 0) m_xAnswerEvent.SetEvent();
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

CISGuidBase CISSyncClient::GetBoundPCGuid() {
  CISCrit lock(m_xPCCrit);
  return m_pPC ? m_pPC->GetGuid() : CISGuidBase();
}

void CISSyncClient::SetPC__(CXPointer<CXPC> pc) {
  // The order of locks is m_xMainCrit first, then m_xPCCrit. Code that holds only m_xPCCrit must
  // not ask for the main lock.
  CISCrit lock(m_xMainCrit);
  if (pc.get() == m_pPC.get()) return;
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  // What belongs to the old device goes first: its lock in the working set, its keys, and its
  // share nodes.
  if (m_pPC && root != nullptr) {
    if (CXAGP *agp = root->GetWorkingSet()) agp->SetLocked(m_pPC.get(), false);
    const CISGuidBase wild(EObjectType_Wildcard);
    if (CXAESKeyStore *keys = root->GetKeyStore()) keys->ClearKey(m_pPC->GetGuid(), wild, wild);
    root->GetShareNodeArray()->FreeNodesForDevice(m_pPC->GetGuid());
  }
  // Holds the old device past the inner block, so that its last release cannot run under
  // m_xPCCrit.
  CXPointer<CXPC> old;
  {
    CISCrit guard(m_xPCCrit);
    old = m_pPC;
    m_pPC = pc;
  }
  if (root != nullptr) {
    if (CXAGP *agp = root->GetWorkingSet()) {
      // Cleared before the new device is locked, so that its lock is set on the emptied working
      // set.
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
  // For callers that require a device: having none, or an emergency stop, asserts and gives null.
  // __HasPC and GetBoundPCGuid ask the same without asserting.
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
  // Clearing Hello as well makes the next walk begin with the handshake step and go through the
  // whole sequence again.
  for (int s = 0; s < ESyncStep_Count; ++s)
    if (s != ESyncStep_CheckSMS) m_xWalker.ClearStep(ESyncStep(s));
  m_xWalker.m_nIndex = 0;
  __Wake();
}

void CISSyncClient::EmergencyStop() {
  // Set before closing, so that a running pass ends at its next entry and AttachConnection refuses
  // a new connection.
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
  // Comes after the wait, so the session state is not taken down while a pass is still using it.
  __CloseConnection();
  {
    CISCrit lock(m_xMainCrit);
    m_vDownloadList[0].clear();
    m_vDownloadList[1].clear();
    m_vRestoreRetry.clear();
    m_vUnwritable.clear();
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
  // Takes over the reference, so that CloseConnection_ can be called after the main lock is
  // released.
  CXPointer<CTcpConnect> dropped;
  {
    CISCrit lock(m_xMainCrit);
    dropped = m_pConnection.get();
    m_pConnection = nullptr;
    CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
    // The next session starts with no key marked as sent, so the keys go to the server again.
    if (root != nullptr && root->GetKeyStore() != nullptr) root->GetKeyStore()->ClearAllKeyTransferredFlags();
    m_dwLastKeyStoreCounter = 0;
    m_nIdleStatus = 0;
    m_bSessionOpen = false;
    // SetPC__ takes m_xMainCrit a second time on this thread, so that lock has to be reentrant.
    SetPC__(CXPointer<CXPC>());
    m_vDownloadList[0].clear();
    m_vDownloadList[1].clear();
    if (root != nullptr) CXDllLog::CallBackToDLL__End(root, ECBActive(0xffff7f), ESize(3));
  }
  // The connection's own key and socket go with it, outside the main lock.
  if (dropped) dropped->CloseConnection_();
}

bool CISSyncClient::AttachConnection(CXPointer<CTcpConnect> conn) {
  // An emergency stop may come from another thread between a pass's own check and its opening of
  // the connection: the client then takes none.
  if (m_bEmergencyStop) return false;
  {
    // A new connection counts its received blocks from 1 again.
    CISCrit lock(m_xReceiveCrit);
    m_dwLastBlockSequence = 0;
  }
  if (!m_pPC) IS_ASSERT();
  conn->SetPC(m_pPC);
  m_pNodes->SetMustInitializeFilter();
  CISCrit lock(m_xMainCrit);
  // Published last: once it is set, GetTcpItem hands the connection to other threads, and by then
  // the block count and the device are in place.
  m_pConnection = conn.get();
  m_pConnection.SetCreator(true);
  return true;
}

bool CISSyncClient::__OpenConnection() {
  // Remembered because m_bSessionOpen is overwritten below; only a session that was not open
  // before has its later steps cleared as well.
  const bool wasOpen = m_bSessionOpen;
  CXX *root = m_pRoot.IsZoombie() ? nullptr : m_pRoot.get();
  CXPointer<CTcpConnect> conn;
  {
    CISCrit lock(m_xMainCrit);
    // A connection attached beforehand through AttachConnection is used as it is; otherwise one is
    // made for this thread.
    conn = m_pConnection.get();
  }
  if (m_bEmergencyStop) return false;
  if (!conn) {
    conn = CTcpConnect::GetThreadItem(&CISSyncClient::__CallbackBlob, this, root, m_pStatus.get());
    if (!AttachConnection(conn)) {
      conn->CloseConnection_();
      return false;
    }
  }
  if (!m_bSessionOpen || m_bEmergencyStop) {
    if (IsConnected()) m_pStatus->SetMustCloseConnection();
    conn->CloseConnection_();
    if (m_bEmergencyStop) return false;
    // In the server program the client does not dial out, so the session opens only if the
    // connection is already up.
    if (!GetCommon()->IsServerProgram()) {
      CXSettings *settings = GetSettings();
      const CLBText host = settings != nullptr ? settings->GetHostAddress() : CLBText("127.0.0.1");
      const std::string port = std::to_string(settings != nullptr ? settings->GetHostPort() : 0);
      if (!conn->OpenConnection_TCP_(reinterpret_cast<const char *>(host.BufferUTF8Const()), port.c_str(), m_sUserName))
        Sleep(300);
    }
  }
  // The status decides, not the result of the open call, which also covers a connection made
  // elsewhere.
  m_bSessionOpen = IsConnected();
  if (m_bSessionOpen) {
    // The item may already carry a key: a command sent from another thread once the status said connected
    // sets up the key and runs the handshake before this thread gets here, and an object opened again keeps
    // its key. Either way it is this connection's own, the one item of this connection object.
    if (conn->GetTcpItem() == nullptr || !m_pPC) IS_ASSERT();
    if (m_pPC) m_pPC->SetTcpConnection(nullptr, false);
    m_nIdleStatus = 7;
    // A new session begins with Hello, whatever the old records say.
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
  // The references are collected here so that the last release of a transfer happens after the
  // queue lock is gone.
  std::vector<CXPointer<CISSyncFile>> queued, active;
  std::deque<CXPointer<CISSyncFile>> received;
  {
    CISCrit lock(CISQueue_ms_xCrit);
    for (int c = 0; c < mc_nSizeClasses; ++c) {
      for (auto &f : m_aSendQueue[c]) {
        // Each transfer also leaves the upload or download totals, which are kept apart from the
        // queues and would otherwise go on counting it.
        m_xUpload.RemoveItem(f.get(), false);
        f->Trace("RemovQ SendFile");
        queued.push_back(f);
      }
      m_aSendQueue[c].clear();
      if (c < int(m_vActiveSend.size()) && m_vActiveSend[size_t(c)]) {
        m_xUpload.RemoveItem(m_vActiveSend[size_t(c)].get(), false);
        m_vActiveSend[size_t(c)]->Trace("Remove SendFile");
      }
      for (auto &f : m_aReceiveQueue[c]) {
        m_xDownload.RemoveItem(f.get(), false);
        f->Trace("RemovQ RecFile ");
        queued.push_back(f);
      }
      m_aReceiveQueue[c].clear();
      if (c < int(m_vActiveReceive.size()) && m_vActiveReceive[size_t(c)]) {
        m_xDownload.RemoveItem(m_vActiveReceive[size_t(c)].get(), false);
        m_vActiveReceive[size_t(c)]->Trace("Remove RecFile ");
      }
    }
    // The slots are emptied under the lock, but Abandon is called on their transfers only after it
    // is released.
    active.swap(m_vActiveSend);
    for (auto &f : m_vActiveReceive) active.push_back(f);
    m_vActiveReceive.clear();
    received.swap(m_xReceivedFiles);
  }
  // A received file is held by this queue alone.
  for (auto &f : received) {
    // A transfer worker that has not yet ended may still hold it as a stop clears the queues.
    if (f && f->GetRefCount() != 1)
      GetCommon()->Logger(1, "A received file is still held elsewhere as the queues are cleared\n");
    // Dropped before its placement: it did not arrive.
    if (f) f->EndPlacement(false);
  }
  received.clear();
  for (auto &f : active)
    if (f) f->Abandon();
  // With the queues empty nothing flows any more.
  m_bUploadFlowing = false;
  m_bDownloadFlowing = false;
  if (CXX *root = GetRoot()) CXDllLog::CallBackToDLL__End(root, ECBActive(0xffff7f), ESize(3));
}

// ------------------------------------------------------------------ poll pass

void CISSyncClient::Poll(__int64 &bytesSent, __int64 &bytesReceived, int &connectCount) {
  m_bInPass = false;
  m_i64SettleWaitMs = 0;
  CXPointer<CTcpConnect> conn = GetTcpItem();
  bytesSent = m_pStatus->GetBytesSent();
  bytesReceived = m_pStatus->GetBytesReceived();
  connectCount = m_pStatus->GetConnectCount();
  m_i64PassTime = ISTime::ISGetSystemTime();

  // The session was open but its connection is lost. Closing also drops the device, so unless a
  // new one has been set, this pass ends at the next test.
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
    // The pass keeps its own reference, so the connection object lives to the end of the walk even
    // if another thread drops m_pConnection. One already released by its creator is refused.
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
  // The flag is static and exchange consumes it, so one request is taken by the first client that
  // polls.
  if (ms_bMustRefreshWatcher.exchange(false)) MustRefreshWatcher();
  if (ISTime::MustWeSynchronizeTimeWithServer()) {
    ISTime::TimeRequestFromServerInitiated();
    m_i64TimeRequestTime = 0;
  }
  CWalkOwner owner(*this);
  const CISSyncStepWalker::EWalk walk = m_xWalker.Walk(owner);
  // A held or ended walk skips the follow-up; its records stay as they are for the next pass.
  if (walk == CISSyncStepWalker::EWalk_PostWalk && IsConnected()) {
    __PostWalk();
    m_bInPass = false;
  }
#if !TRELVO_WINDOWS_FLAVOUR
  // Read while the pass holds the client: a stop lets the watcher go only once no pass runs.
  if (m_pWatcher && m_pWatcher->GetWatchCount() > 0) m_i64SettleWaitMs = m_pWatcher->GetSettleWaitMs(1);
#endif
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
  // A watched folder that changed at least 1 s ago is scanned at the next pass, which comes at once,
  // not only at the next periodic file-sync test.
  if (m_pWatcher && m_pWatcher->GetWatchCount() > 0 && m_pWatcher->GetChangedIndex(1, nullptr) >= 0) {
    m_xWalker.ClearStep(ESyncStep_HashFiles);
    m_bScanDueNow = true;
  }
#endif
  // A request runs the sync now and stretches the shared intervals to 50 s, 10 minutes and 2
  // hours.
  if (ms_bMustSyncFiles.exchange(false)) {
    m_xWalker.ClearStep(ESyncStep_SyncCommNodeLibs);
    m_nDelayForFileSyncTestFast = 500000000;
    m_nDelayForFileSyncTestMed = 6000000000;
    m_nDelayForFileSyncTestSlow = 72000000000;
  }
  // The longer transfers have been quiet, the rarer the test: 2 minutes after the last one the
  // medium delay applies, after more than 3 the slow one. With no transfer yet the time is 0 and
  // the slow delay is used.
  const __int64 last = m_i64LastUploadDownloadTime;
  __int64 delay = m_nDelayForFileSyncTestFast;
  if (m_i64PassTime > last + 3 * kMinute)
    delay = m_nDelayForFileSyncTestSlow;
  else if (m_i64PassTime > last + kMinute)
    delay = m_nDelayForFileSyncTestMed;
  // Clearing this step is enough to bring in the next, since __Z_3_SyncCommNodeLibs clears
  // SyncPCNodeLibs itself.
  if (m_i64PassTime > m_i64LastSyncCommNodeLibs + delay) m_xWalker.ClearStep(ESyncStep_SyncCommNodeLibs);
  if (m_bRestartUpload.exchange(false)) m_xWalker.ClearStep(ESyncStep_SyncFiles);
}

DWORD CISSyncClient::NextPassWaitMs(DWORD idle) {
  // Two waits of 0 never follow each other, so a change that stays due cannot make the thread
  // spin: three passes in a row that ask for it get 0, a normal wait, then 0.
  const bool atOnce = std::exchange(m_bScanDueNow, false) && !m_bLastPassAtOnce;
  m_bLastPassAtOnce = atOnce;
  if (atOnce) return 0;
  // A due change that the last pass left waits for the step it is in; a younger one wakes the thread
  // as its settle ends.
  const int64_t settle = m_i64SettleWaitMs.load();
  // With 400 ms of settling left and an idle wait of 1000, the thread sleeps 400. A value of 0 or
  // less leaves the idle wait as it is.
  if (settle > 0 && settle < int64_t(idle)) return DWORD(settle);
  return idle;
}

int CISSyncClient::GetIcon() {
  // The order of the tests is the priority: data flowing, no run status, waiting messages,
  // transfers held in slots, then the idle state. Both pairs tell directions apart: 11 and 3 for
  // upload, 12 and 5 for download, 13 and 4 for both.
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
  // Taken here for each direction in turn, so GetIcon may see the two at slightly different
  // moments.
  CISCrit lock(CISQueue_ms_xCrit);
  for (const CXPointer<CISSyncFile> &slot : slots)
    if (slot) return true;
  return false;
}

bool CISSyncClient::__UploadsBusy() { return m_pNodes->IsUploadQueued(); }
