/*
 * Holds this computer's view of one share: the share's cached values, the state of its node here,
 * and the callback that hears of changes. Getters go through __Refresh, which may ask the server
 * and then stores the group record with the same SetCB setters that take pushed changes; a setter
 * queues a notice when its value differs from the cached one. Starting, stopping and re-reading
 * the node all end in __RefreshMyNodeFromGPC, which settles whether the share counts as started.
 * m_xCrit guards the cached fields and is released before a request goes to the server.
 */
#include <cstring>
#include <cwchar>

#include "dllcallback.h"
#include "dllconvert.h"
#include "dllhandle.h"
#include "dllobjects.h"
#include "dlltable.h"
#include "isfastfileitem.h"
#include "issynccommon.h"
#include "istime.h"
#include "tracer.h"
#include "xaes.h"
#include "xaeskeystore.h"
#include "xenums.h"
#include "xgpc.h"
#include "xgroup.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsync.h"
#include "xsyncfilter.h"
#include "xx.h"

namespace {
constexpr uint32_t kDirectoryBit = 0x10;
// How long a stop waits for the server's answer, in seconds.
constexpr int kStopAnswerSeconds = 1;
}  // namespace

// Builds the object completely, handles and queue included, before AddShareObjectToTable makes it
// reachable through the account. A null account yields an empty pointer; a failed first refresh
// does not, and the share is then listed with unfilled values.
CXPointer<CDllShare> CDllShare::NewObject(CDllShareAccount* account, const CISGuidBase& owner, const CISGuidBase& share,
                                          TrelvoAccountNotificationCode code, bool refresh) {
  if (!account) return CXPointer<CDllShare>();
  CDllShareServer* server = account->m_pServer;
  CXPointer<CDllShare> p(new CDllShare());
  p->m_pServer = server;
  p->m_pAccount = account;
  p->m_bOwner = account->m_xAccountGuid == owner;
  p->m_xMyAccountGuid = account->m_xAccountGuid;
  // From here on m_xAccountGuid is the share owner's account, the one engine calls need to name
  // the share. The account that opened it is in m_xMyAccountGuid, and the two are equal just when
  // m_bOwner is set.
  p->m_xAccountGuid = owner;
  p->m_xShareGuid = share;
  p->m_pQueue = new CDllSerializeCallback(account->GetServer());
  CXX* root = server ? server->GetRoot() : nullptr;
  p->m_pHandle = CDllHandle::GetHandle(root, p.get(), true);
  p->m_pGuidHandle = CDllHandle::GetHandle(share, true);
  p->m_pOwnerGuidHandle = CDllHandle::GetHandle(owner, true);
  // OpenShare has not registered a callback yet, so the first values enter the cache without any
  // notices.
  if (refresh) p->__Refresh(2, false);
  account->AddShareObjectToTable(p, code);
  return p;
}

CDllShare::CDllShare() = default;
CDllShare::~CDllShare() { delete m_pQueue; }

CXSync* CDllShare::__Sync() const { return m_pServer ? m_pServer->GetSync() : nullptr; }
CISSyncCommon* CDllShare::GetCommon() const { return m_pServer ? m_pServer->GetCommon() : nullptr; }

// The callback and its context are read as a pair, so a notice cannot mix an old function with a
// new context. With no callback registered the notice is dropped, not kept for later. Some codes
// carry a small integer in the data pointer, which a receiver must cast back and not dereference.
void CDllShare::__Queue(TrelvoShareNotificationCode code, const void* data) {
  const auto [fn, context] = DllReadCallback(m_xCrit, m_pfnCallback, m_pContext);
  if (fn && m_pQueue) m_pQueue->AddCallback(this, fn, context, code, data);
}

void CDllShare::__Callback(TrelvoShareNotificationCode code, const void* data) { __Queue(code, data); }

// The last notice has to be queued before the callback is cleared, since __Queue drops notices
// without one. It uses the code of the opening notice with null data, where OpenShare sends 1.
void CDllShare::__StopCallbacks() {
  __Queue(TVS_SHARE_OPENED, nullptr);
  CISCrit lock(m_xCrit);
  m_pfnCallback = nullptr;
  m_pContext = nullptr;
}

void CDllShare::ReleasedByCreator() {
  __StopCallbacks();
  if (!m_pAccount.IsZoombie()) m_pAccount.SetZoombie(false);
  // The node belongs to the root context, which may go before this object does.
  CXPointer<CXShareNode> node;
  {
    // The reference moves to a local under the lock and is let go after it, so whatever the node's
    // release sets off does not run while m_xCrit is held.
    CISCrit lock(m_xCrit);
    node = m_pShareNode;
    m_pShareNode = nullptr;
  }
  node = nullptr;
  if (m_pHandle) CDllHandle::DeleteHandle(m_pHandle);
}

// On failure the caller's handle stays null and no callback is registered. On success the callback
// is set first and the key is added to the key store before the notice is queued, so a receiver
// that reacts to the notice finds the key in place. A null key still makes an entry, with k as
// constructed.
TrelvoError CDllShare::OpenShare(TrelvoShareNotification callback, void* context, const TrelvoShareKey* key,
                                 TrelvoShare** out) {
  if (out) *out = nullptr;
  CXSync* sync = __Sync();
  CXX* root = m_pServer ? m_pServer->GetRoot() : nullptr;
  if (!sync || !root) return TVE_COMMUNICATION_LOST;
  CXAESKey k;
  const TrelvoError e = CDllConvert::ConvertError(sync->TVLockOwnerAndShare(m_xAccountGuid, m_xShareGuid));
  if (e == TVE_OK) {
    if (out) *out = static_cast<TrelvoShare*>(const_cast<void*>(CDllHandle::__AddRefHandle(m_pHandle)));
    {
      CISCrit lock(m_xCrit);
      m_pfnCallback = callback;
      m_pContext = context;
    }
    if (key) k.SetKey_Raw(key->key, 32, false);
    root->GetKeyStore()->AddKey_(CISGuidBase(EObjectType_NoValue), m_xAccountGuid, m_xShareGuid, EKeyStoreType(2),
                                 EKeyInfo(8), k, CXKeyHash(3));
    __Queue(TVS_SHARE_OPENED, reinterpret_cast<const void*>(intptr_t(1)));
  }
  k.Clear();
  return e;
}

// A share counts as valid when the engine can report its state and that state is above 3; without
// a connection object, or on a failed query, the answer is false.
bool CDllShare::IsShareValid() {
  CXSync* sync = __Sync();
  EStatus state = EStatus(0);
  return sync && sync->TVGetGroupState(m_xAccountGuid, m_xShareGuid, state) == 0 && state > 3;
}

// ---- cached values

bool CDllShare::__Refresh(int mode, bool notify) {
  // The mode is 2 for a new object, 1 from the getters and 0 after an owner's change; together
  // with the time of the last refresh it decides whether the server is asked. When it is not
  // asked, the local group record is still compared with the cache.
  CXSync* sync = __Sync();
  if (!sync) return false;
  bool ahead = false;
  // This mark is taken before the server or the local record is read, so that Store can set this
  // read in order against values pushed in the meantime.
  const uint32_t begun = m_xPushOrder.Begin(ahead);
  const bool ask = DllRefreshDue(m_xCrit, m_i64LastRefresh, mode, ISTime::ISGetSystemTime());
  // Values pushed since the last record stored are newer than the local record.
  if (!ask && ahead) return true;
  // The setters further down zero m_i64LastRefresh. Its value is saved here and put back after
  // them, otherwise each refresh that stored something would make the next one due at once.
  __int64 last;
  {
    CISCrit lock(m_xCrit);
    last = m_i64LastRefresh;
  }
  EParamStat status = EParamStat(0);
  int version = 0;
  if (ask) {
    CXPointer<CXGroup> record;
    {
      CISCrit lock(m_xCrit);
      version = m_nVersion;
    }
    status = sync->TVRefreshShare(m_xAccountGuid, m_xShareGuid, version, record);
    if (!record) {
      if (CISSyncCommon* common = GetCommon())
        common->Logger(0, "Could not receive share info from server. Disconnected?\n");
      return false;
    }
  }
  // The record in the answer only shows that the server replied. The values are taken from the
  // engine's own group record, the same source as when nobody was asked.
  CXPointer<CXGroup> record = sync->GetGroupPtr(m_xAccountGuid, m_xShareGuid);
  if (!record) {
    IS_ASSERT();
    return false;
  }
  m_xPushOrder.Store(begun, [&] {
    CLBText description, name;
    EStatus state;
    __int64 expiry;
    ESyncType type;
    CISGuidBase owner;
    EGKeyInfo info;
    {
      // Answers rewrite the record under the table lock.
      CISCrit table(sync->GetRoot() ? &sync->GetRoot()->GetTableCrit() : nullptr);
      // Without a question to the server, the record's change counter serves as the version. If
      // the cache holds version 7 and the counter is 7 too, the next line leaves with nothing
      // stored and no notices.
      if (!ask) version = record->GetData().m_nChangeCounter;
      // This takes m_xCrit while the table lock is held. Code that holds m_xCrit must therefore
      // not take the table lock, or two threads could block each other.
      if (!DllVersionChanged(m_xCrit, m_nVersion, version)) return;
      description = CLBText(record->GetData().m_szDescription);
      state = record->GetStatus();
      expiry = record->GetData().m_i64Expiration;
      type = record->GetSyncType_();
      name = record->GetName();
      owner = record->GetShareOwnerGuid();
      info = record->GetKeyInfo();
    }
    SetCBDescription(description);
    SetCBState(&state, &expiry);
    SetCBSyncType(type);
    SetCBName(name);
    SetCBOwnerPCGuid(owner);
    SetCBKeyInfo(info);
    // The version is recorded after the values. Set earlier, it would let another thread take the
    // cache for current while the setters are still at work.
    CISCrit lock(m_xCrit);
    m_nVersion = version;
    m_i64LastRefresh = last;  // the stores above mark a refresh as due
  });
  (void)notify;
  // A failing status that came with a record still lets the cache be updated above; only the
  // result tells the caller that the request failed.
  if (status != 0) {
    IS_ASSERT();
    return false;
  }
  return true;
}

// Engine threads rewrite the cached texts: a reader gets a copy of its own,
// taken under the lock and kept until its thread asks again.
const WCHAR* CDllShare::GetShareName_() {
  __Refresh(1, true);
  // There is one buffer per thread, not per share: asking a second share for its name on the same
  // thread overwrites the text returned for the first. The description has its own buffer, so both
  // texts of one share can be held together.
  thread_local WCHAR copy[128];
  return DllCopyText(m_xCrit, copy, m_szName);
}

const WCHAR* CDllShare::GetShareDescription_() {
  __Refresh(1, true);
  thread_local WCHAR copy[128];
  return DllCopyText(m_xCrit, copy, m_szDescription);
}

ESyncType CDllShare::GetSyncType_Share() {
  // Type 5 stands in when the refresh fails, whereas GetState and GetExpire then return the last
  // cached value.
  if (!__Refresh(1, true)) return ESyncType(5);
  CISCrit lock(m_xCrit);
  return m_eSyncType;
}

// The refresh updates the share's type, not this one: m_eNodeSyncType changes only when a node
// record passes through __RefreshMyNodeFromGPC.
ESyncType CDllShare::GetSyncType_Node() {
  if (!__Refresh(1, true)) return ESyncType(5);
  CISCrit lock(m_xCrit);
  return m_eNodeSyncType;
}

EStatus CDllShare::GetState() {
  __Refresh(1, true);
  CISCrit lock(m_xCrit);
  return m_eState;
}

__int64 CDllShare::GetExpire() {
  __Refresh(1, true);
  CISCrit lock(m_xCrit);
  return m_i64Expire;
}

const char* CDllShare::GetSyncPath_() {
  if (__RefreshMyShareNodeFromServer() != 0) return "";
  CISCrit lock(m_xCrit);
  // Callers keep the returned pointer, so a path once handed out is not altered or removed here; a
  // new string is added only when the path differs from the last one. Paths A, A, B, A over four
  // calls leave three entries. Each string has its own allocation, so a growing vector does not
  // move it.
  if (m_vSyncPathsOut.empty() || *m_vSyncPathsOut.back() != m_szSyncPath)
    m_vSyncPathsOut.push_back(std::make_unique<const std::string>(m_szSyncPath));
  return m_vSyncPathsOut.back()->c_str();
}

// ---- changes by the owner

#define DLLSHARE_OWNER_CHANGE(call)                            \
  if (!m_bOwner) return TVE_ACCESS_DENIED;                     \
  CXSync* sync = __Sync();                                     \
  if (!sync) return TVE_COMMUNICATION_LOST;                    \
  const TrelvoError e = CDllConvert::ConvertError(sync->call); \
  __Refresh(0, true);                                          \
  return e

// The macro forms the whole body of these setters: it declares locals and returns. Anyone but the
// owner is refused without asking the server. The refresh follows even a failed change, and the
// result is that of the change, not of the refresh.
TrelvoError CDllShare::SetShareDescription(const CLBText& text) {
  DLLSHARE_OWNER_CHANGE(TVSetShareDescription(m_xAccountGuid, m_xShareGuid, text));
}
TrelvoError CDllShare::SetShareName(const CLBText& text) {
  DLLSHARE_OWNER_CHANGE(TVSetShareName(m_xAccountGuid, m_xShareGuid, text));
}
TrelvoError CDllShare::SetSyncType_Share(TrelvoShareType type) {
  DLLSHARE_OWNER_CHANGE(TVSetSyncType_Share(m_xAccountGuid, m_xShareGuid, CDllConvert::SyncType_Dll2TV(type)));
}
TrelvoError CDllShare::SetState(EStatus state) {
  DLLSHARE_OWNER_CHANGE(TVSetState(m_xAccountGuid, m_xShareGuid, state));
}
TrelvoError CDllShare::SetExpire(__int64 expiry) {
  DLLSHARE_OWNER_CHANGE(TVSetExpire(m_xAccountGuid, m_xShareGuid, expiry));
}
#undef DLLSHARE_OWNER_CHANGE

// ---- this computer's node

TrelvoError CDllShare::SetNode_MasterSlave(const CLBText& deviceId, bool master, bool slave) {
  CISGuidBase device;
  device.CreateGuidFromHashedString(deviceId);
  if (!device.IsValidGuid()) return TVE_INVALID_ARGUMENT;
  if (!m_pAccount || m_pAccount.IsZoombie()) return TVE_ACCESS_DENIED;
  CXSync* sync = __Sync();
  if (!sync) return TVE_COMMUNICATION_LOST;
  CXPointer<CXGPC> node;
  const EParamStat s = sync->TVShareSetNode_MasterSlave(m_xAccountGuid, m_xShareGuid, device, master, slave, node);
  // The record is applied whenever one came back, whatever the status, which is passed on
  // separately.
  if (node) __RefreshMyNodeFromGPC(node.get());
  return CDllConvert::ConvertError(s);
}

TrelvoError CDllShare::StartShare(const CLBText& folder) {
  const uint32_t attributes = CISFastFileItem::GetAttributes_ST(folder);
  // The missing-path value has to be tested by itself: 0xFFFFFFFF has the 0x10 bit set too and
  // would pass for a directory.
  if (attributes == 0xFFFFFFFFu || (attributes & kDirectoryBit) == 0) return TVE_NOT_FOUND;
  // The node's record holds 255 bytes of the path: a longer one cut short would name another folder.
  if (folder.lengthUTF8() >= int(sizeof m_szSyncPath)) return TVE_INVALID_ARGUMENT;
  // The staging folder of this computer's transfers: one the library refused (logged with its cause) stops
  // the start here rather than every transfer later.
  CISSyncCommon* common = GetCommon();
  if (common && !common->GetUseSharedServerPath() && common->GetBasePath_Client(EStorage_Client).isEmpty())
    return TVE_ACCESS_DENIED;
  return __StartStopShare(folder);
}

// An empty folder is what tells __StartStopShare to stop, so it must not be passed there with any
// other meaning.
TrelvoError CDllShare::StopShare() { return __StartStopShare(CLBText("")); }

TrelvoError CDllShare::__StartStopShare(const CLBText& folder) {
  CXSync* sync = __Sync();
  if (!sync || !m_pServer) return TVE_COMMUNICATION_LOST;
  const bool stop = folder.isEmpty();
  // A stop names the account as last read rather than asking the server first.
  CLBText accountName;
  if (m_pAccount && !m_pAccount.IsZoombie())
    accountName = CLBText(stop ? m_pAccount->GetKnownAccountName_() : m_pAccount->GetAccountName_());
  CXPointer<CXGPC> node;
  // A stop ends this computer's sync first and waits for the server's answer a short time only: a server that
  // is slow or does not answer never holds it up; the server suspends the device's nodes on its next session.
  const EParamStat stopped = stop ? m_pServer->__StopSynchronization() : EParamStat(0);
  EParamStat s = sync->TVShareStartStopMyNode(m_xAccountGuid, m_xShareGuid, m_pServer->m_xDeviceGuid, accountName,
                                              folder, node, stop ? kStopAnswerSeconds : 0);
  // The answer carries the node's record only when the server changed it. A node the server already had
  // as asked (it suspends a device's nodes when the device connects again) is asked for, so that the
  // share's state follows the server's rather than an earlier session's record.
  const auto started = [](CXGPC* n) { return n->GetStatus() >= EStatus_Active && !n->GetSyncPath().isEmpty(); };
  // The comparison holds when the record contradicts the request. On a start isEmpty() is false,
  // so a node that is not started matches; on a stop it is true, so a node still started matches.
  // In both cases the node is read afresh, and if that fails the first record is kept.
  if (s == 0 && node && started(node.get()) == folder.isEmpty()) {
    CXPointer<CXGPC> fresh;
    if (sync->TVShareRefreshMyNode(m_xAccountGuid, m_xShareGuid, m_pServer->m_xDeviceGuid, fresh) == 0 && fresh)
      node = fresh;
  }
  if (node) __RefreshMyNodeFromGPC(node.get());
  // A stop reports how ending the local sync went, so a server that did not answer is not an error
  // here. A start begins syncing only after the server has accepted it.
  if (stop)
    s = stopped;
  else if (s == 0)
    s = m_pServer->__StartSynchronization();
  return CDllConvert::ConvertError(s);
}

EParamStat CDllShare::__RefreshMyShareNodeFromServer() {
  CXSync* sync = __Sync();
  if (!sync || !m_pServer) return EParamStat(12);
  CXPointer<CXGPC> node;
  const EParamStat s = sync->TVShareRefreshMyNode(m_xAccountGuid, m_xShareGuid, m_pServer->m_xDeviceGuid, node);
  if (node) {
    bool first;
    {
      // The value -1 means that no node record has been applied to this object yet. The first one
      // met here stops the share. The test is done under the lock but the stop outside it, because
      // StopShare makes requests to the server.
      CISCrit lock(m_xCrit);
      first = m_nStarted == -1;
    }
    if (first) StopShare();
    __RefreshMyNodeFromGPC(node.get());
  }
  return s;
}

void CDllShare::__RefreshMyNodeFromGPC(CXGPC* node) {
  CISCrit lock(m_xCrit);
  bool changed = m_nStarted == -1;
  if (node->GetStatus() != m_eNodeStatus) {
    m_eNodeStatus = node->GetStatus();
    changed = true;
  }
  if (m_eNodeSyncType != m_eSyncType && m_eSyncType != ESyncType(5)) {
    CXSync* sync = __Sync();
    CXPointer<CXGPC> back;
    // The lock is let go for the request to the server, so other threads may change the fields
    // meanwhile; the code after Lock() compares them anew.
    lock.Unlock();
    if (!sync ||
        sync->TVShareSetSyncType_Node(m_xAccountGuid, m_xShareGuid, m_pServer->m_xDeviceGuid, m_eSyncType, back) != 0)
      IS_ASSERT();
    lock.Lock();
  }
  const ESyncType nodeType = node->GetSyncType();
  if (nodeType != m_eNodeSyncType) {
    m_eNodeSyncType = nodeType;
    changed = true;
  }
  const CXGPCData data = node->GetData();
  const char* path = reinterpret_cast<const char*>(data.m_szSyncPath);
  const bool pathChanged = strncmp(m_szSyncPath, path, 256) != 0;
  if (pathChanged) {
    strncpy(m_szSyncPath, path, 256);
    // strncpy writes no terminator when the source fills all 256 bytes, so the last one is set by
    // hand.
    m_szSyncPath[255] = 0;
  }
  // A new path matters by itself only while the node is active. A changed status or type, or the
  // first record, always goes on to the check below.
  if (!((pathChanged && m_eNodeStatus >= EStatus_Active) || changed)) return;
  // Started needs both an active node and a path: a suspended node that still has its folder gives
  // 0. An active node moving from one folder to another stays at 1, so the next line returns
  // without a notice. The first record always gives one, since -1 differs from both 0 and 1.
  const int32_t started = m_eNodeStatus >= EStatus_Active && m_szSyncPath[0] != 0 ? 1 : 0;
  if (started == m_nStarted) return;
  m_nStarted = started;
  lock.Unlock();
  __Queue(TVS_SHARE_STARTED, reinterpret_cast<const void*>(intptr_t(started)));
}

// ---- the engine's node: filter rules, key hash and files

CXPointer<CXShareNode> CDllShare::__FindShareNode(bool quiet) {
  {
    // The node is looked up once and then kept until ReleasedByCreator lets it go. The quiet flag
    // is for callers to whom a missing node is an ordinary answer.
    CISCrit lock(m_xCrit);
    if (m_pShareNode) return m_pShareNode;
  }
  CXX* root = m_pServer ? m_pServer->GetRoot() : nullptr;
  CXPointer<CXShareNode> node;
  if (root)
    node = root->GetShareNodeArray()->GetShareNode(m_xAccountGuid, m_xShareGuid, m_pServer->m_xDeviceGuid, true, false,
                                                   m_pServer->GetTcpStatus(), true);
  if (!node) {
    if (!quiet) IS_ASSERT();
    return node;
  }
  CISCrit lock(m_xCrit);
  // The lookup ran without the lock, so another thread may have stored a node first. That one is
  // kept, and both callers return the same node.
  if (!m_pShareNode) m_pShareNode = node;
  return m_pShareNode;
}

CXPointer<CXShareNode> CDllShare::GetShareNode() { return __FindShareNode(false); }

CXKeyHash CDllShare::GetKeyHash(bool missingAllowed) {
  CXKeyHash hash;
  {
    CISCrit lock(m_xCrit);
    hash = m_xKeyHash;
  }
  // A reserved hash means not known yet. It is not settled by being cached: the node is asked
  // again on each call until it gives a real one.
  if (hash.IsReserved()) {
    // A share that is not on this computer has no node, and its key hash stays unknown.
    if (CXPointer<CXShareNode> node = __FindShareNode(true)) {
      hash = node->GetKeyHash(missingAllowed);
      CISCrit lock(m_xCrit);
      m_xKeyHash = hash;
    }
  }
  if (!missingAllowed && hash.IsReserved()) IS_ASSERT();
  return hash;
}

bool CDllShare::HasShareFileWithHash(const CISHashAndSize& hash) {
  CXPointer<CXShareNode> node = GetShareNode();
  return node && node->HasAnyFileWithHashHash(hash);
}

// Rules may change only while the node, as last recorded, is not above suspended. TVE_OK also
// promises a node with a filter, which is why the callers use GetSyncFilter() without a test.
TrelvoError CDllShare::__RuleChecks(CXPointer<CXShareNode>& node) {
  {
    CISCrit lock(m_xCrit);
    if (m_eNodeStatus > EStatus_Suspended) return TVE_ACCESS_DENIED;
  }
  // Asked of a share that is not on this computer: a refusal, not an inconsistency.
  node = __FindShareNode(true);
  return node && node->GetSyncFilter() ? TVE_OK : TVE_NOT_FOUND;
}

TrelvoError CDllShare::SetRule(int type, const CLBText& text) {
  CXPointer<CXShareNode> node;
  if (const TrelvoError e = __RuleChecks(node)) return e;
  return CDllConvert::ConvertError(EParamStat(node->GetSyncFilter()->SetRule(type, text, false)));
}

TrelvoError CDllShare::SetExtensionRule(const CLBText& text) {
  CXPointer<CXShareNode> node;
  if (const TrelvoError e = __RuleChecks(node)) return e;
  return CDllConvert::ConvertError(EParamStat(node->GetSyncFilter()->SetRule(-1, text, true)));
}

TrelvoError CDllShare::ClearAllRules() {
  CXPointer<CXShareNode> node;
  if (const TrelvoError e = __RuleChecks(node)) return e;
  return CDllConvert::ConvertError(EParamStat(node->GetSyncFilter()->ClearAllRules()));
}

// ---- pushed changes

void CDllShare::__SetCBText(WCHAR (&field)[128], const CLBText& text, TrelvoShareNotificationCode code) {
  // The guard spans the whole call and tells m_xPushOrder of the store, which is how __Refresh
  // learns that the cache may be ahead of the local record. __Refresh runs the same setters inside
  // Store, so the guard is used there as well.
  CDllPushOrder::CPushed pushed(m_xPushOrder);
  bool changed;
  {
    CISCrit lock(m_xCrit);
    // Zero makes the next refresh due, even if the value turns out to be the same.
    m_i64LastRefresh = 0;
    changed = DllStoreText(field, text);
  }
  // The queue keeps a copy of the text.
  if (changed) __Queue(code, text.BufferWideConst());
}

void CDllShare::SetCBName(const CLBText& name) { __SetCBText(m_szName, name, TVS_NAME_CHANGED); }
void CDllShare::SetCBDescription(const CLBText& text) { __SetCBText(m_szDescription, text, TVS_DESCRIPTION_CHANGED); }

void CDllShare::SetCBOwnerPCGuid(const CISGuidBase& owner) {
  CDllPushOrder::CPushed pushed(m_xPushOrder);
  bool changed;
  {
    CISCrit lock(m_xCrit);
    m_i64LastRefresh = 0;
    changed = m_xOwnerPC != owner;
    m_xOwnerPC = owner;
  }
  // The notice carries a GUID handle rather than the address of owner, which is only the caller's
  // reference.
  if (changed) __Queue(TVS_OWNER_CHANGED, CDllHandle::GetHandle(owner, true));
}

void CDllShare::SetCBKeyInfo(EGKeyInfo info) {
  CDllPushOrder::CPushed pushed(m_xPushOrder);
  bool changed;
  {
    CISCrit lock(m_xCrit);
    m_i64LastRefresh = 0;
    changed = m_eKeyInfo != info;
    m_eKeyInfo = info;
  }
  if (changed) __Queue(TVS_KEYINFO_CHANGED, reinterpret_cast<const void*>(uintptr_t(info)));
}

void CDllShare::SetCBSyncType(ESyncType type) {
  CDllPushOrder::CPushed pushed(m_xPushOrder);
  TrelvoShareNotification fn;
  void* context;
  bool changed;
  {
    CISCrit lock(m_xCrit);
    m_i64LastRefresh = 0;
    changed = m_eSyncType != type;
    m_eSyncType = type;
    // Callback and context are read in the same locked step as the change. __Queue is not used
    // because this notice carries a type value instead of a data pointer.
    fn = m_pfnCallback;
    context = m_pContext;
  }
  if (changed && fn && m_pQueue) m_pQueue->AddCallback(this, fn, context, TVS_TYPE_CHANGED, type);
}

// Either pointer may be null, which keeps the cached value. With a null state and the expiry going
// from 100 to 200, the one notice carries the old state and 200. If neither value differs, nothing
// is queued.
void CDllShare::SetCBState(const EStatus* state, const __int64* expiry) {
  CDllPushOrder::CPushed pushed(m_xPushOrder);
  TrelvoShareNotification fn;
  void* context;
  bool changed;
  EStatus s;
  __int64 e;
  {
    CISCrit lock(m_xCrit);
    m_i64LastRefresh = 0;
    s = state ? *state : m_eState;
    e = expiry ? *expiry : m_i64Expire;
    changed = s != m_eState || e != m_i64Expire;
    m_eState = s;
    m_i64Expire = e;
    fn = m_pfnCallback;
    context = m_pContext;
  }
  if (changed && fn && m_pQueue) m_pQueue->AddCallback(this, fn, context, TVS_STATE_CHANGED, s, e);
}
