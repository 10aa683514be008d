/*
 * Runs a client's session with the server: it binds to a connection thread, waits for the
 * connection, locks and announces this computer, tracks opened accounts and exchanges metadata. A
 * SeparateInit call comes first and InitializeBackup then starts the session. From there the
 * thread's session hook calls ResumeSession, which compares connection counts and, after a
 * reconnect, replays the opened accounts, share locks and started nodes. m_xSessionCrit covers
 * that replay, m_xListCrit the lists it reads and m_xPCCrit this computer's GUID and record.
 * StopBackupImmediately ends the session and switches the replay off.
 */
#include "xsync.h"

#include "defines.h"
#include "issynccommon.h"
#include "istime.h"
#include "misclib/tracer.h"
#include "xaccount.h"
#include "xagp.h"
#include "xaeskeystore.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xpc.h"
#include "xserverclient.h"
#include "xtcpstatus.h"
#include "xx.h"
#include "xxstandins.h"

namespace {
// Connection wait of the backup initialisation, in ISTime units and sleeps.
constexpr int kFreeSleeps = 50;
constexpr __int64 kReferenceLimit = 50000000LL;  // 5 s
// The longest wait in seconds, for a server reached whose connection never comes up: setting
// TRELVO_CONNECT_WAIT.
constexpr long kStartLimitSeconds = 120;
constexpr int kSyncTimeout = 120;
constexpr int kSyncTries = 10;
}  // namespace

CXSync::CXSync(CISSyncCommon *common, CXX *root) : m_pCommon(common), m_pRoot(root), m_pRootRef(root) {
  m_pAGP = root != nullptr ? root->GetWorkingSet() : nullptr;
  m_pAGPRef = m_pAGP;
}

CXSync::~CXSync() {
  // First of all: the thread calls no more into this object, and a call running now has ended.
  if (CISSyncThread *t = m_pSyncThread.IsZoombie() ? nullptr : m_pSyncThread.get()) t->SetSessionHook(nullptr);
  m_pPC = nullptr;
  __ReleaseAccounts();
  // State 0 means no thread was bound through SeparateInit, 1 that one was, and 2 that binding was
  // refused. Objects in the root's list are released for 1 and 2 but not for 0.
  switch (m_nState) {
    case 0: SetSyncThread_(nullptr); break;
    case 1:
      SetSyncThread_(nullptr);
      if (m_pRoot) m_pRoot->ReleaseAllObjectsInList();
      break;
    default:
      IS_ASSERT();
      if (m_pRoot) m_pRoot->ReleaseAllObjectsInList();
      break;
  }
}

// ------------------------------------------------------------------ binding

void CXSync::SeparateInit(CXServerClient *connection, const CLBText &text) {
  if (m_nState != 0) IS_ASSERT();
  if (connection != nullptr && connection->IsStartedAsClient()) {
    // The thread is set before the state changes, because SetSyncThread_ asserts that the state is
    // still 0.
    SetSyncThread_(CXPointer<CISSyncThread>(connection->GetSyncThread()), text);
    m_nState = 1;
    return;
  }
  IS_ASSERT();
  m_nState = 2;
}

void CXSync::SeparateInit(bool withoutThread, const CLBText &text) {
  // Running without a thread is refused: the call asserts and leaves state 2.
  if (withoutThread) {
    IS_ASSERT();
    m_nState = 2;
    return;
  }
  if (m_nState != 0 || m_pRoot == nullptr || m_pRoot->GetStorage() != EStorage_Client || !m_pCommon ||
      !m_pCommon->IsClientProgram())
    IS_ASSERT();
  SetSyncThread_(CISSyncThread::GetThreadItem(m_pRoot, text), text);
  m_nState = 1;
}

void CXSync::SetSyncThread_(CXPointer<CISSyncThread> thread, const CLBText &) {
  if (m_nState != 0) IS_ASSERT();
  SetSyncThread_(thread.get());
  m_pSyncThread.SetCreator(true);
}

void CXSync::SetSyncThread_(CISSyncThread *thread) {
  // The old thread's hook goes before the pointer does; it captures this object, so a thread left
  // with it would keep calling in here.
  if (CISSyncThread *old = m_pSyncThread.IsZoombie() ? nullptr : m_pSyncThread.get()) old->SetSessionHook(nullptr);
  m_pSyncThread.SetCreator(false);
  m_pSyncThread = thread;
  // The hook passes false, so the connection thread never blocks on a replay that another thread
  // is running.
  if (thread != nullptr) thread->SetSessionHook([this] { ResumeSession(false); });
}

CISSyncThread *CXSync::GetSyncThread() const {
  // Gives null for a thread that is gone or released by its creator, so callers fetch it anew for
  // each use and check it.
  CISSyncThread *t = m_pSyncThread.IsZoombie() ? nullptr : m_pSyncThread.get();
  return t != nullptr && !t->IsReleasedByCreator() ? t : nullptr;
}

CXTcpStatus *CXSync::GetTcpStatus() const {
  CISSyncThread *t = GetSyncThread();
  return t != nullptr && t->GetSyncClient() != nullptr ? t->GetTcpStatus() : nullptr;
}

CISSyncClient *CXSync::GetSyncClient() const {
  CISSyncThread *t = GetSyncThread();
  return t != nullptr ? t->GetSyncClient() : nullptr;
}

bool CXSync::IsConnected() const {
  CISSyncThread *t = GetSyncThread();
  return t != nullptr && t->IsConnected();
}

// The raw pointer does not show whether the working set still exists; the reference beside it
// does, so the pointer is handed out only after that test.
CXAGP *CXSync::__Set() const { return m_pAGPRef.IsZoombie() ? nullptr : m_pAGP; }

void CXSync::__LogLine(int level, const char *format, int n) {
  if (m_pCommon)
    m_pCommon->Logger(level, format, n);
  else
    CISSyncCommon::LoggerStatic(level, format, n);
}

// ------------------------------------------------------------------ this computer

void CXSync::__ReleasePC() {
  CXPointer<CXPC> pc;
  {
    // The record is moved out under the lock, and the local reference keeps it alive while its
    // automatic lock is taken off.
    std::lock_guard<std::mutex> lock(m_xPCCrit);
    pc = m_pPC;
    m_pPC = nullptr;
  }
  if (!pc) return;
  if (CXAGP *set = __Set()) set->SetAutoLocked(pc.get(), false);
}

CISGuidBase CXSync::__PCGuid() {
  std::lock_guard<std::mutex> lock(m_xPCCrit);
  return m_xPCGuid;
}

bool CXSync::InitializeBackup(CISGuidBase computer) {
  __ReleasePC();
  {
    CXPointer<CXPC> pc = m_pRoot ? m_pRoot->GetPCPointer(computer, EAuto(1), true) : CXPointer<CXPC>();
    // A share node that names this device before its record arrives would otherwise make it required, a
    // change newer than the server's record, which would then never be taken.
    if (pc) pc->SetOwnActive();
    std::lock_guard<std::mutex> lock(m_xPCCrit);
    m_xPCGuid = computer;
    m_pPC = pc;
  }
  // The thread learns the GUID before the wait below, so it has it while the connection is being
  // set up.
  if (CISSyncThread *t = GetSyncThread()) t->SetPC(computer);

  // The factor turns seconds into 100 ns units: 120 s become 1,200,000,000.
  const __int64 startLimit =
      __int64(CISSyncCommon::NumberSetting("TRELVO_CONNECT_WAIT", 1, 3600, kStartLimitSeconds)) * 10000000LL;
  const __int64 start = ISTime::ISGetSystemTime();
  for (int sleeps = 0; !IsConnected(); ++sleeps) {
    // No trust anchor, or a server certificate that does not verify: another try ends the same way.
    if (const CXTcpStatus *status = GetTcpStatus();
        status != nullptr && status->GetTlsFailure() != CXTcpStatus::eTlsFine)
      break;
    // The first 50 sleeps of 100 ms, about 5 s, pass without a time check. After that the wait
    // ends 5 s after the last TCP connect, or after the start if there was none: a connect at 3 s
    // allows waiting until 8 s. A server that keeps accepting new connects is bounded by
    // startLimit.
    if (sleeps >= kFreeSleeps) {
      CXTcpStatus *status = GetTcpStatus();
      __int64 reference = status != nullptr ? __atomic_load_n(status->GetLastTcpConnectPointer(), __ATOMIC_RELAXED) : 0;
      if (reference == 0) reference = start;
      const __int64 now = ISTime::ISGetSystemTime();
      if (now - reference > kReferenceLimit || now - start > startLimit) break;
    }
    Sleep(100);
  }
  if (!IsConnected()) return false;
  // Noted before LockPC sends its commands, so a connection lost during them is already seen as a
  // session to resume.
  __NoteSessionSetUp();
  LockPC();
  if (!IsConnected()) return false;
  return SetPCState(CStringW(), EStatus_Active);
}

void CXSync::__NoteSessionSetUp() {
  std::lock_guard<std::recursive_mutex> lock(m_xSessionCrit);
  // Only the first session is noted here, while the mark is still negative; later ones are left to
  // ResumeSession, which needs the old count to see the change.
  if (m_nResumedAt.load() >= 0) return;
  m_nClaimedAt = __ConnectCount();
  m_nResumedAt = m_nClaimedAt;
}

namespace {
// A failure that the next session may not see: the entry is kept for it.
bool Transient(EParamStat r) {
  return r == EParamStat_ConnectionLost || r == EParamStat_Timeout || r == EParamStat_Error;
}
}  // namespace

void CXSync::ResumeSession(bool wait) {
  // A quick test without the lock, as the hook may come here often. With a count of 2 and a mark
  // of 1 the replay is due; a negative mark means no session was set up or it was stopped.
  const int count = __ConnectCount();
  const int resumed = m_nResumedAt.load();
  if (resumed < 0 || count <= 0 || count == resumed || !IsConnected()) return;
  std::unique_lock<std::recursive_mutex> lock(m_xSessionCrit, std::defer_lock);
  if (wait)
    lock.lock();
  else if (!lock.try_lock())
    return;
  // Done meanwhile, or running on this thread now (its own commands come here).
  if (m_nResumedAt.load() < 0 || m_nClaimedAt == count) return;
  // Claimed before any command goes out: those commands can reach this method again on the same
  // thread, where the recursive lock lets them in and only the claim stops a second replay.
  m_nClaimedAt = count;
  __LogLine(3, "Session %d: the lost session's accounts, shares and nodes are set up again\n", count);
  // The new session's working set holds this computer alone.
  __ProveOpenAccounts();
  std::vector<std::pair<CXPointer<CXAccount>, bool>> accounts;
  std::vector<SShareLock> shares;
  std::vector<SStarted> started;
  {
    // Copies are walked below, so the list lock is not held during server calls and the notes made
    // on failure cannot disturb the loops.
    CISCrit list(m_xListCrit);
    for (const SOpened &o : m_vOpened) accounts.emplace_back(o.account, o.hasPwd);
    shares = m_vShareLocks;
    started = m_vStarted;
  }
  if (CXAGP *set = __Set())
    for (const auto &[account, proven] : accounts) {
      set->SetLocked(account.get(), true);
      if (proven) set->SetLoggedIn(account.get(), true);
    }
  for (const SShareLock &l : shares) {
    const EParamStat r = TVLockOwnerAndShare(l.account, l.share);
    // A lasting refusal is noted so that later sessions do not repeat it; after a transient
    // failure the entry stays for the next session.
    if (r != EParamStat_OK && !Transient(r)) __NoteShareLock(l.account, l.share, false);
  }
  // The server suspended this device's nodes when the new connection bound it.
  for (const SStarted &n : started) {
    CXPointer<CXGPC> node;
    const EParamStat r = TVShareStartStopMyNode(n.account, n.share, n.device, n.name, n.folder, node);
    if (r != EParamStat_OK && !Transient(r)) __NoteStarted(n.account, n.share, n.device, n.name, CLBText());
  }
  // Comes last because LockPC ends with a metadata sync, which should find the accounts locked and
  // logged in again.
  if (IsConnected()) LockPC();
  // Set only at the end: until then callers with wait set still see a difference and queue on the
  // lock instead of going ahead with a half-restored session.
  m_nResumedAt = count;
}

bool CXSync::LockPC() {
  CXTcpStatus *status = GetTcpStatus();
  if (status != nullptr && status->IsConnected()) {
    CXPointer<CXPC> pc = __GetPC();
    CXAGP *set = __Set();
    // The connection is tested again after locking, since it may have dropped meanwhile. True
    // means the record was locked; the outcome of the sync is not reported.
    if (pc && set != nullptr && set->SetLocked(pc.get(), true) && status->IsConnected()) {
      __SyncWithServer();
      return true;
    }
  }
  IS_ASSERT();
  return false;
}

void CXSync::UnlockPC() {
  CXPointer<CXPC> pc = __GetPC();
  CXAGP *set = __Set();
  if (pc && set != nullptr) set->SetLocked(pc.get(), false);
}

CXPointer<CXPC> CXSync::__GetPC() {
  CXAGP *set = __Set();
  std::lock_guard<std::mutex> lock(m_xPCCrit);
  // The record is fetched on first use and then kept; EAuto(1) creates it if the working set has
  // none for the GUID.
  if (!m_pPC && set != nullptr) {
    m_pPC = set->GetPCPtr_(m_xPCGuid, EAuto(1));
    if (m_pPC) {
      set->SetAutoLocked(m_pPC.get(), true);
      m_pPC->SetOwnDefaults();
    }
  }
  return m_pPC;
}

bool CXSync::SetPCState(const CStringW &, EStatus state) {
  const CISGuidBase pc = __PCGuid();
  EParamStat r = TVSetPCState(pc, state);
  // A device the server does not know is created with the wanted state. A lost connection is an
  // expected failure and is not asserted.
  if (r == EParamStat_DeviceMissing) r = TVCreatePC(pc, state);
  if (r == EParamStat_OK) return true;
  if (r != EParamStat_ConnectionLost) IS_ASSERT();
  return false;
}

bool CXSync::StopBackupImmediately() {
  CISSyncThread *thread = GetSyncThread();
  if (thread) thread->StopPollAndCallbackThreads(true);
  {
    // Nothing of this computer's session is set up again.
    std::lock_guard<std::recursive_mutex> lock(m_xSessionCrit);
    // Taking the session lock waits for a replay running on another thread. The value -1 then
    // stops further replays and lets the next InitializeBackup note a new session.
    m_nResumedAt = -1;
    m_nClaimedAt = -1;
    CISCrit list(m_xListCrit);
    m_vStarted.clear();
    m_vShareLocks.clear();
  }
  CISGuidBase pc;
  {
    std::lock_guard<std::mutex> lock(m_xPCCrit);
    // Copied before it is cleared, as the key store still needs it to drop this device's keys.
    pc = m_xPCGuid;
    m_xPCGuid.Clear();
  }
  if (!pc.IsValidGuid()) IS_ASSERT();
  if (m_pRoot && m_pRoot->GetKeyStore())
    m_pRoot->GetKeyStore()->ClearKey(pc, CISGuidBase(EObjectType_Wildcard), CISGuidBase(EObjectType_Wildcard));
  if (thread) thread->SetPC(CISGuidBase());
  __ReleasePC();
  // Waits at most 100 times 100 ms, about 10 s, for the connection to end. The thread is fetched
  // again afterwards because it may be gone by then.
  for (int i = 0; i < 100 && IsConnected(); i++) Sleep(100);
  thread = GetSyncThread();
  return thread != nullptr && thread->StopPollAndCallbackThreads(false);
}

CISGuidBase CXSync::GetPCGuid() {
  const CISGuidBase pc = __PCGuid();
  if (pc.IsEmpty()) IS_ASSERT();
  return pc;
}

void CXSync::SetPCGuid(CISGuidBase guid) {
  IS_ASSERT();
  if (guid.IsEmpty()) {
    IS_ASSERT();
    return;
  }
  // Dropping the old record first makes __GetPC fetch the one for the new GUID.
  __ReleasePC();
  {
    std::lock_guard<std::mutex> lock(m_xPCCrit);
    m_xPCGuid = guid;
  }
  if (CISSyncThread *t = GetSyncThread()) t->SetPC(guid);
}

// ------------------------------------------------------------------ opened accounts

bool CXSync::__AddAccount(CXPointer<CXAccount> account) { return __AddOpened(account, nullptr); }

bool CXSync::__AddOpened(CXPointer<CXAccount> account, const CISPwd *pwd) {
  if (!account) {
    IS_ASSERT();
    return false;
  }
  {
    CISCrit lock(m_xListCrit);
    // An account is listed once. Adding it again returns false but still takes over a given
    // password; a null password leaves the stored one alone.
    for (SOpened &o : m_vOpened)
      if (o.account.get() == account.get()) {
        if (pwd != nullptr) {
          o.pwd = *pwd;
          o.hasPwd = true;
        }
        return false;
      }
    SOpened o;
    o.account = account;
    if (pwd != nullptr) {
      o.pwd = *pwd;
      o.hasPwd = true;
    }
    m_vOpened.push_back(o);
  }
  if (CXAGP *set = __Set()) set->SetLocked(account.get(), true);
  return true;
}

void CXSync::__ReleaseAccounts() {
  CISCrit lock(m_xListCrit);
  // Passwords are cleared explicitly before their entries are destroyed.
  for (SOpened &o : m_vOpened) o.pwd.Clear();
  m_vOpened.clear();
}

int CXSync::__FindAccountIndex(const CXAccount *account) {
  if (account == nullptr) {
    IS_ASSERT();
    return -1;
  }
  CISCrit lock(m_xListCrit);
  for (size_t i = 0; i < m_vOpened.size(); i++)
    if (m_vOpened[i].account.get() == account) return int(i);
  return -1;
}

int CXSync::__FindAccountIndex(const CStringW &name) {
  CXAGP *set = __Set();
  if (set == nullptr) return -1;
  // EAuto(0) only finds, so an unknown name gives -1 and creates no account.
  CXPointer<CXAccount> a = set->GetAccountPtr_(name.GetText(), EAuto(0));
  if (!a) return -1;
  return __FindAccountIndex(a.get());
}

int CXSync::GetAccountCount() {
  CISCrit lock(m_xListCrit);
  return int(m_vOpened.size());
}

CStringW CXSync::GetAccountName(int index) {
  CISCrit lock(m_xListCrit);
  if (index < 0 || size_t(index) >= m_vOpened.size()) return CStringW();
  return CStringW(m_vOpened[size_t(index)].account->GetName());
}

CXPointer<CXAccount> CXSync::GetAccountPtr(CISGuidBase account) {
  CXAGP *set = __Set();
  return set != nullptr ? set->GetAccountPtr_(account, EAuto(0)) : CXPointer<CXAccount>();
}

CXPointer<CXGroup> CXSync::GetGroupPtr(CISGuidBase account, CISGuidBase group) {
  CXAGP *set = __Set();
  return set != nullptr ? set->GetGroupPtr_(account, group, EAuto(0)) : CXPointer<CXGroup>();
}

bool CXSync::__IsOpen(const CISGuidBase &account) {
  CISCrit lock(m_xListCrit);
  // An account added without a password is in the list but does not count as open here.
  for (const SOpened &o : m_vOpened)
    if (o.hasPwd && o.account->GetGuid() == account) return true;
  return false;
}

void CXSync::__DropOpened(const CISGuidBase &account) {
  CXPointer<CXAccount> dropped;
  {
    CISCrit lock(m_xListCrit);
    for (auto it = m_vOpened.begin(); it != m_vOpened.end(); ++it)
      if (it->account->GetGuid() == account) {
        // This reference outlives the erased entry, so the working set can still be told to unlock
        // and log out the account after the list lock is released.
        dropped = it->account;
        it->pwd.Clear();
        m_vOpened.erase(it);
        break;
      }
  }
  CXAGP *set = __Set();
  if (dropped && set != nullptr) {
    set->SetLocked(dropped.get(), false);
    set->SetLoggedIn(dropped.get(), false);
  }
}

// ------------------------------------------------------------------ status

void CXSync::__SetLastStatus(bool sent, CISBlob &answer) {
  // Without an answer there is no tag to read, so a failed send is recorded as a parameter error.
  m_eLastStatus = sent ? answer.PeekNextTag() : EBlobTag_Status_ParameterError;
}

const char *CXSync::GetStatusText(int tag) {
  return CISBlob::GetTagText(tag == -1 ? m_eLastStatus.load() : EBlobTag(tag));
}

void CXSync::__Timeout() {
  if (m_pCommon)
    m_pCommon->Logger(0, "Communication timeout");
  else
    CISSyncCommon::LoggerStatic(0, "Communication timeout");
  IS_ASSERT();
}

// ------------------------------------------------------------------ metadata synchronisation

bool CXSync::SyncWithServer(bool retry) {
  CXAGP *set = __Set();
  CXTcpStatus *status = GetTcpStatus();
  CISBlob request;
  bool done = false;
  // The first request is built without a server answer. Each OK answer is then fed into
  // CreateSyncRequest, which builds the next request, until it sets done.
  bool going = set != nullptr && set->CreateSyncRequest(request, nullptr, done, false, false, false, status) &&
               request.AddTagOnly(EBlobTag_EOF);
  int errorAnswers = 0;
  while (going) {
    CISBlob command;
    const bool built = command.SetCommandNumber(EBlobTag_ToServer, 0) &&
                       command.AddTagBlob(EBlobTagX_Commands, request) && command.AddTagOnly(EBlobTag_EOF);
    CISSyncClient *client = GetSyncClient();
    // The same blob carries the command out and the answer back, so it is built anew in each
    // round.
    const EParamStat sent = !built              ? EParamStat_Error
                            : client != nullptr ? client->SendCommand(command, command, kSyncTimeout)
                                                : EParamStat_ConnectionLost;
    if (sent != EParamStat_OK) {
      m_eLastStatus = EBlobTag_Status_ParameterError;
      if (IsConnected()) {
        __LogLine(6, "Communication wait timeout\n");
        __Timeout();
      } else {
        __LogLine(6, "Communication lost\n");
      }
      return false;
    }
    m_eLastStatus = command.PeekNextTag();
    if (command.GetNextConditionalTag(EBlobTag_Status_OK)) {
      errorAnswers = 0;
      CISBlob server;
      bool ok = command.GetData(server);
      // Only an OK answer replaces the request; after an error answer the same one is sent again.
      // The count restarts with each OK, so only errors in a row use up the limit.
      request.Clear();
      ok = ok && set->CreateSyncRequest(request, &server, done, false, false, retry, status) &&
           request.AddTagOnly(EBlobTag_EOF);
      if (!ok) {
        going = false;
        break;
      }
    } else if (++errorAnswers > mc_nMaxErrorResends) {
      // A server that keeps refusing the request is not asked forever.
      going = false;
      break;
    }
    if (command.GetNextTag() != EBlobTag_EOF) IS_ASSERT();
    // Tested after the answer was taken in, so a request built together with done is not sent.
    if (done) break;
  }
  if (!going && !retry) IS_ASSERT();
  return going;
}

void CXSync::__SyncWithServer() {
  // The status is put back on both ways out, so GetStatusText keeps reporting the caller's last
  // command and not this sync.
  const EBlobTag saved = m_eLastStatus.load();
  bool synced = false;
  for (int i = 0; i < kSyncTries && !synced; i++) {
    if (SyncWithServer(true)) {
      synced = true;
      break;
    }
    CXTcpStatus *status = GetTcpStatus();
    // Without a connection further tries are pointless, so the loop ends at once; otherwise it
    // pauses 1 s after each of up to 10 failures.
    if (status == nullptr || !status->IsConnected()) {
      __LogLine(6, "Communication lost, try number %d\n", i);
      m_eLastStatus = saved;
      return;
    }
    __LogLine(6, "Synchronization failed, try number %d\n", i);
    IS_ASSERT();
    Sleep(1000);
  }
  if (!synced) IS_ASSERT();
  m_eLastStatus = saved;
}
