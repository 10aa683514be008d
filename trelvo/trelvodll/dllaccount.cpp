/*
 * Keeps the client-side object of one opened account: cached name, key info and state, a table of
 * share objects, and the callback that hears of changes. Queries and edits go to the engine that
 * the server object hands out, and the engine's answers come back as TrelvoError values. The
 * cached values have two sources, __Refresh from the engine's account record and the SetCB methods
 * for pushed changes, with m_xPushOrder ordering the one against the other. Reports go through
 * __Queue, which only adds to the callback queue; delivery comes later. m_xCrit guards the cached
 * values, the callback pair and the share table, and is let go before anything is queued, because
 * __Queue reads the callback under the same lock.
 */
#include <cwchar>

#include "dllcallback.h"
#include "dllconvert.h"
#include "dllhandle.h"
#include "dllobjects.h"
#include "dlltable.h"
#include "istime.h"
#include "issynccommon.h"
#include "tracer.h"
#include "xaccount.h"
#include "xaes.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xenums.h"
#include "xsync.h"
#include "xx.h"

// Builds the account in a fixed order: the queue and handles come first, because the refresh, the
// reports and the shares created further down use them.
CXPointer<CDllAccount> CDllAccount::NewObject(CDllAccountServer* server, const CISGuidBase& account, const CISPwd& pwd,
                                              TrelvoAccountNotification callback, void* context, TrelvoAccount** out) {
  CXPointer<CDllAccount> p(new CDllAccount());
  p->m_pServer = server;
  p->m_pServerRef = server;
  p->m_xAccountGuid = account;
  p->m_xPwd = pwd;
  p->m_pfnCallback = callback;
  p->m_pContext = context;
  p->m_pQueue = new CDllSerializeCallback(server->AsServer());
  p->m_pHandle = CDllHandle::GetHandle(server->GetRoot(), p.get(), true);
  p->m_pGuidHandle = CDllHandle::GetHandle(account, true);
  server->AddAccountToTable(p);
  // With notify false this call stores the first values without queuing TVA_EMAIL_CHANGED or
  // TVA_STATE_CHANGED for them.
  p->__Refresh(0, false);
  if (p->m_szName[0] == 0) IS_ASSERT();
  // Data of 1 marks the opening; __StopReporting queues the same code with null data as the end.
  p->__Queue(TVA_ACCOUNT_OPENED, reinterpret_cast<const void*>(intptr_t(1)));
  std::vector<S_TVGuidAndState> list;
  if (CXSync* sync = p->__Sync(); sync && sync->TVGetShareGuids(account, server->m_xDeviceGuid, list) == 0) {
    for (const S_TVGuidAndState& e : list) {
      // A share in state 4 is created with TVA_SHARE_DISCOVERED. One in state 3 is created with
      // code 0, which stands for no report, and is then reported as TVA_SHARE_DELETED.
      const bool live = e.m_nState > 3;
      CXPointer<CDllShare> share = CDllShare::NewObject(
          p.get(), e.m_xGuid1, e.m_xGuid2, live ? TVA_SHARE_DISCOVERED : TrelvoAccountNotificationCode(0), true);
      if (!live && share)
        p->__Queue(TVA_SHARE_DELETED, static_cast<TrelvoGUID*>(share->OwnerGuidHandle()),
                   static_cast<TrelvoGUID*>(share->m_pGuidHandle));
    }
  }
  // The caller's handle gets a reference of its own, apart from the pointer returned.
  if (out) *out = static_cast<TrelvoAccount*>(const_cast<void*>(CDllHandle::__AddRefHandle(p->m_pHandle)));
  return p;
}

// The server's table is touched only while the server reference is still live. __StopReporting has
// to run before the queue is deleted, since its last report goes through m_pQueue.
CDllAccount::~CDllAccount() {
  if (m_pServer && m_pServerRef && !m_pServerRef.IsZoombie()) m_pServer->RemoveAccountFromTable(this);
  __StopReporting();
  delete m_pQueue;
}

CXSync* CDllAccount::__Sync() const { return m_pServer ? m_pServer->GetSync() : nullptr; }
CISSyncCommon* CDllAccount::GetCommon() const { return m_pServer ? m_pServer->GetCommon() : nullptr; }

// Callback and context are read together under the lock, so a report never pairs a callback with a
// context that __StopReporting has just cleared. Once the callback is null, reports are dropped
// here.
void CDllAccount::__Queue(TrelvoAccountNotificationCode code, const void* data) {
  const auto [fn, context] = DllReadCallback(m_xCrit, m_pfnCallback, m_pContext);
  if (fn && m_pQueue) m_pQueue->AddCallback(this, fn, context, code, data);
}

void CDllAccount::__Queue(TrelvoAccountNotificationCode code, TrelvoGUID* owner, TrelvoGUID* share) {
  const auto [fn, context] = DllReadCallback(m_xCrit, m_pfnCallback, m_pContext);
  if (fn && m_pQueue) m_pQueue->AddCallback(this, fn, context, code, owner, share);
}

// The closing report must be queued before the callback is cleared, or __Queue would drop it. A
// second call finds no callback and queues nothing, so the end is reported once even when both
// ReleasedByCreator and the destructor get here.
void CDllAccount::__StopReporting() {
  __Queue(TVA_ACCOUNT_OPENED, nullptr);
  CISCrit lock(m_xCrit);
  m_pfnCallback = nullptr;
  m_pContext = nullptr;
}

void CDllAccount::__StopCallbacks() { __StopReporting(); }

void CDllAccount::ReleasedByCreator() {
  std::vector<CXPointer<CDllShare>> shares;
  {
    // The table is swapped out under the lock and its shares are released after it, so no share is
    // torn down while m_xCrit is held.
    CISCrit lock(m_xCrit);
    shares.swap(m_vShares);
  }
  for (auto& s : shares) {
    if (!s) continue;
    // The table's reference is dropped before the one marked as creator, which makes the creator's
    // the last that this loop gives up.
    CXPointerX<CDllShare> creator;
    creator.SetCreator(true);
    creator = s.get();
    s = nullptr;
    creator = nullptr;
  }
  if (m_pHandle) CDllHandle::DeleteHandle(m_pHandle);
  __StopReporting();
  if (!m_pServerRef.IsZoombie()) m_pServerRef.SetZoombie(false);
}

// ---- cached values

void CDllAccount::__StoreName(const CLBText& name, bool notify) {
  bool changed;
  {
    CISCrit lock(m_xCrit);
    changed = DllStoreText(m_szName, name);
  }
  // The queue keeps a copy of the text.
  if (changed && notify) __Queue(TVA_EMAIL_CHANGED, name.BufferWideConst());
}

// Compare and store share one lock, so of two threads storing the same new state only one finds a
// change and reports it. The state travels as a number inside the data pointer, so there is no
// memory to keep alive until delivery.
void CDllAccount::__StoreState(EStatus state, bool notify) {
  bool changed;
  {
    CISCrit lock(m_xCrit);
    changed = m_eState != state;
    m_eState = state;
  }
  if (changed && notify)
    __Queue(TVA_STATE_CHANGED, reinterpret_cast<const void*>(intptr_t(CDllConvert::SyncState_TV2Dll(state))));
}

// Brings the cached values up to date, either by asking the server or from the engine's local
// record, as DllRefreshDue decides from the mode and the last refresh time. Returns false without
// an engine, an answer or a record, and also when the answer carries an error status.
bool CDllAccount::__Refresh(int mode, bool notify) {
  CXSync* sync = __Sync();
  if (!sync) return false;
  bool ahead = false;
  // Taken before the server is asked and handed to Store afterwards, so that the store can be
  // ordered against a push that arrives in between.
  const uint32_t begun = m_xPushOrder.Begin(ahead);
  const bool ask = DllRefreshDue(m_xCrit, m_i64LastRefresh, mode, ISTime::ISGetSystemTime());
  // Values pushed since the last record stored are newer than the local record.
  if (!ask && ahead) return true;
  EParamStat status = EParamStat(0);
  int version = 0;
  if (ask) {
    // This record only shows whether an answer came; the values are read from the engine's own
    // record, looked up below.
    CXPointer<CXAccount> record;
    status = sync->TVRefreshAccount(m_xAccountGuid, version, record);
    if (!record) {
      if (CISSyncCommon* common = GetCommon()) common->Logger(1, "Communication lost / server stopped\n");
      return false;
    }
  }
  CXPointer<CXAccount> record = sync->GetAccountPtr(m_xAccountGuid);
  if (!record) {
    IS_ASSERT();
    return false;
  }
  m_xPushOrder.Store(begun, [&] {
    CLBText name;
    EAKeyInfo info;
    EStatus state;
    {
      // Answers rewrite the record under the table lock.
      CISCrit table(sync->GetRoot() ? &sync->GetRoot()->GetTableCrit() : nullptr);
      // When the server was asked, TVRefreshAccount has filled in the version; otherwise the
      // record's change counter serves. An unchanged version ends the store here and leaves the
      // cache alone.
      if (!ask) version = record->GetData1().m_nChangeCounter;
      if (!DllVersionChanged(m_xCrit, m_nVersion, version)) return;
      // All three values are copied under one hold of the table lock, so they belong to the same
      // state of the record. Storing and queuing wait until that lock is released.
      name = record->GetName();
      info = record->GetKeyInfo();
      state = record->GetStatus();
    }
    __StoreName(name, notify);
    {
      CISCrit lock(m_xCrit);
      m_eKeyInfo = info;
    }
    __StoreState(state, notify);
    // The version is written last, so a thread that sees the new version also finds the new values
    // in place.
    CISCrit lock(m_xCrit);
    m_nVersion = version;
  });
  // Checked only after the store: a record that came with an error status still updates the cache,
  // though the call returns false.
  if (status != 0) {
    IS_ASSERT();
    return false;
  }
  return true;
}

// A copy of the name for the reader's thread, taken under the lock.
const WCHAR* CDllAccount::GetAccountName_() {
  // The result is ignored on purpose of the fallback: without a connection the last known name is
  // returned.
  __Refresh(1, true);
  return GetKnownAccountName_();
}

const WCHAR* CDllAccount::GetKnownAccountName_() {
  // One buffer per thread, shared by all account objects: the next call on the same thread
  // overwrites the text an earlier call returned.
  thread_local WCHAR copy[128];
  return DllCopyText(m_xCrit, copy, m_szName);
}

// The cache changes only after the engine has accepted the name, so a refused name is neither
// stored nor reported.
TrelvoError CDllAccount::SetAccountName(const CLBText& name) {
  if (name.isEmpty()) return TVE_INVALID_ARGUMENT;
  CXSync* sync = __Sync();
  if (!sync) return TVE_COMMUNICATION_LOST;
  const TrelvoError e = CDllConvert::ConvertError(sync->TVSetAccountName(m_xAccountGuid, m_xPwd, name));
  if (e == TVE_OK) __StoreName(name, true);
  return e;
}

TrelvoError CDllAccount::DeleteAccount() {
  // Keeps the object alive to the end of the method, since leaving the server's table can drop the
  // last other reference.
  CXPointer<CDllAccount> self(this);
  CXSync* sync = __Sync();
  if (!sync) return TVE_COMMUNICATION_LOST;
  // The account is suspended first, and a failure there ends the call before any delete is tried.
  TrelvoError e = CDllConvert::ConvertError(sync->TVSetAccountState(m_xAccountGuid, m_xPwd, EStatus_Suspended));
  if (e != TVE_OK) return e;
  e = CDllConvert::ConvertError(sync->TVDeleteAccount(m_xAccountGuid, m_xPwd));
  if (e == TVE_OK) {
    // Queued before the removal, while the callback is still set; after __StopReporting it would
    // be dropped.
    __Queue(TVA_DELETED, nullptr);
    if (!m_pServer || !m_pServer->RemoveAccountFromTable(this)) IS_ASSERT();
  }
  return e;
}

// ---- shares

TrelvoError CDllAccount::CreateShare(const CLBText& name, const CLBText& description, TrelvoShareType type, bool active,
                                     time_t expiry, const TrelvoShareKey* key, TrelvoGUID** out) {
  if (out) *out = nullptr;
  if (!m_xPwd.IsValidGuid()) return TVE_ACCESS_DENIED;
  // The name is compared without case. A valid share of that name gives TVE_EXISTS along with its
  // GUID handle; for one no longer valid, the reference just taken is given back and creation goes
  // on.
  if (CXPointer<CDllShare> existing = GetShareObject(name)) {
    if (out) *out = static_cast<TrelvoGUID*>(const_cast<void*>(CDllHandle::__AddRefHandle(existing->m_pGuidHandle)));
    if (existing->IsShareValid()) return TVE_EXISTS;
    if (out) {
      CDllHandle::ReleaseHandle(*out, true, false);
      *out = nullptr;
    }
  }
  CXSync* sync = __Sync();
  if (!sync) return TVE_COMMUNICATION_LOST;
  CISGuidBase share;
  // Only the presence of a key is passed on, as 8 or 0; the key bytes are not read in this method.
  const TrelvoError e = CDllConvert::ConvertError(
      sync->TVCreateGroup(m_xAccountGuid, m_xPwd, name, CDllConvert::SyncState_Dll2TV(active ? 1 : 0), description,
                          CDllConvert::SyncType_Dll2TV(type), CDllConvert::Date_Dll2TV(expiry),
                          m_pServer->m_xDeviceGuid, EGKeyInfo(key ? 8 : 0), share));
  if (e == TVE_OK) {
    if (out) *out = DllGuidHandleOut(share);
    CDllShare::NewObject(this, m_xAccountGuid, share, TVA_SHARE_ADDED, true);
  } else if (e == TVE_EXISTS) {
    // As with an existing object above, the caller gets the GUID handle together with the error.
    if (out) *out = DllGuidHandleOut(share);
  } else if (e == TVE_COMMUNICATION_LOST) {
    if (CISSyncCommon* common = GetCommon()) common->Logger(1, "Communication lost with server\n");
  } else {
    IS_ASSERT();
  }
  return e;
}

// Opens a share from the table. If the table lacks it, the engine's list is searched for the owner
// and share pair and an object is created with code 0, so that no discovery is reported for a
// share the caller already names.
TrelvoError CDllAccount::OpenShare(const CISGuidBase& owner, const CISGuidBase& share, const TrelvoShareKey* key,
                                   TrelvoShareNotification callback, void* context, TrelvoShare** out) {
  if (out) *out = nullptr;
  CXPointer<CDllShare> object = GetShareObject(share);
  if (!object) {
    std::vector<S_TVGuidAndState> list;
    CXSync* sync = __Sync();
    if (sync && sync->TVGetShareGuids(m_xAccountGuid, m_pServer->m_xDeviceGuid, list) == 0) {
      for (const S_TVGuidAndState& e : list) {
        if (e.m_xGuid2 != share || e.m_xGuid1 != owner) continue;
        if (e.m_nState < 4) IS_ASSERT();
        CDllShare::NewObject(this, owner, share, TrelvoAccountNotificationCode(0), true);
        break;
      }
    }
    object = GetShareObject(share);
    // Still nothing: a live connection means the share does not exist, a lost one means that
    // nobody could tell.
    if (!object) return m_pServer && m_pServer->IsConnected() ? TVE_NOT_FOUND : TVE_COMMUNICATION_LOST;
  }
  // The table lookup goes by share GUID alone, so the owner has to be compared here.
  if (object->m_xAccountGuid != owner) return TVE_INVALID_ARGUMENT;
  return object->OpenShare(callback, context, key, out);
}

// Files the key under the source share, reads back its hash for the engine's clone call, and on
// success files the same key under the new share. The local copy k is cleared on both ways out
// once it has been set.
TrelvoError CDllAccount::CloneShare(const CISGuidBase& owner, const CISGuidBase& share, const TrelvoShareKey* key,
                                    const CLBText& name, const CLBText& description, TrelvoGUID** out) {
  if (out) *out = nullptr;
  if (!m_xPwd.IsValidGuid()) return TVE_ACCESS_DENIED;
  CXSync* sync = __Sync();
  CXX* root = m_pServer ? m_pServer->GetRoot() : nullptr;
  if (!sync || !root) return TVE_COMMUNICATION_LOST;
  CXAESKey k;
  if (key) k.SetKey_Raw(key->key, 32, false);
  CXAESKeyStore* keys = root->GetKeyStore();
  keys->AddKey_(CISGuidBase(EObjectType_NoValue), owner, share, EKeyStoreType(2), EKeyInfo(8), k, CXKeyHash(3));
  CXPointer<CXAESKeyStoreItem> item = keys->FindKey_(owner, share, EKeyInfo(8), true);
  if (!item) {
    if (CISSyncCommon* common = GetCommon()) common->Logger(0, "Could not create listkey\n");
    k.Clear();
    return TVE_INVALID_ARGUMENT;
  }
  CISGuidBase made;
  const TrelvoError e = CDllConvert::ConvertError(sync->TVCloneGroup(
      owner, share, item->GetKeyHash(), m_xAccountGuid, m_pServer->m_xDeviceGuid, name, description, made));
  if (e == TVE_OK) {
    // The key goes in before the share object is created, so it can be found from the object's
    // start.
    keys->AddKey_(CISGuidBase(EObjectType_NoValue), m_xAccountGuid, made, EKeyStoreType(2), EKeyInfo(8), k,
                  CXKeyHash(3));
    if (out) *out = DllGuidHandleOut(made);
    CDllShare::NewObject(this, m_xAccountGuid, made, TVA_SHARE_DISCOVERED, true);
  } else if (e == TVE_EXISTS) {
    if (!made.IsValidGuid()) IS_ASSERT();
    if (out) *out = DllGuidHandleOut(made);
  } else if (e == TVE_COMMUNICATION_LOST) {
    if (CISSyncCommon* common = GetCommon()) common->Logger(0, "Communication lost with server\n");
  } else if (e != TVE_NOT_FOUND) {
    // TVE_NOT_FOUND is an ordinary answer here and returns without an assertion.
    IS_ASSERT();
  }
  item = CXPointer<CXAESKeyStoreItem>();
  k.Clear();
  return e;
}

TrelvoError CDllAccount::DeleteShare(const CISGuidBase& share) {
  CXSync* sync = __Sync();
  if (!sync) return TVE_COMMUNICATION_LOST;
  const TrelvoError e = CDllConvert::ConvertError(sync->TVDeleteShare(m_xAccountGuid, share));
  if (e == TVE_OK) {
    TrelvoGUID* guid;
    if (CXPointer<CDllShare> object = GetShareObject(share)) {
      guid = static_cast<TrelvoGUID*>(object->m_pGuidHandle);
      RemoveShareObjectFromTable(object.get(), TrelvoAccountNotificationCode(0));
    } else {
      // A share without an object in the table is still reported as deleted, with a handle made
      // from its GUID.
      guid = CDllHandle::GetHandle(share, true);
    }
    __Queue(TVA_SHARE_DELETED, static_cast<TrelvoGUID*>(m_pGuidHandle), guid);
  }
  return e;
}

TrelvoError CDllAccount::CreateShareNode(const CISGuidBase& share, const CLBText& deviceId, const CLBText& text) {
  CISGuidBase device;
  // The device GUID is a hash of the id text, so DeleteShareNode reaches the same device when
  // given the same text.
  device.CreateGuidFromHashedString(deviceId);
  if (!device.IsValidGuid()) return TVE_INVALID_ARGUMENT;
  CXSync* sync = __Sync();
  if (!sync) return TVE_COMMUNICATION_LOST;
  return CDllConvert::ConvertError(sync->TVCreateShareNode(m_xAccountGuid, share, device, text));
}

TrelvoError CDllAccount::DeleteShareNode(const CISGuidBase& owner, const CISGuidBase& share, const CLBText& deviceId) {
  CISGuidBase device;
  device.CreateGuidFromHashedString(deviceId);
  if (!device.IsValidGuid()) return TVE_INVALID_ARGUMENT;
  CXSync* sync = __Sync();
  if (!sync) return TVE_COMMUNICATION_LOST;
  return CDllConvert::ConvertError(sync->TVDeleteShareNode(m_xAccountGuid, owner, share, device));
}

TrelvoError CDllAccount::DeleteShareNodeAll(const CISGuidBase& owner, const CISGuidBase& share, const CLBText& text) {
  CXSync* sync = __Sync();
  if (!sync) return TVE_COMMUNICATION_LOST;
  return CDllConvert::ConvertError(sync->TVDeleteShareNodeAll(owner, share, text));
}

// ---- the share table

TrelvoShare* CDllAccount::AddShareObjectToTable(const CXPointer<CDllShare>& share, TrelvoAccountNotificationCode code) {
  if (!share) return nullptr;
  {
    CISCrit lock(m_xCrit);
    // Room grows in steps of 20: at size 0 it reserves 20, at size 20 it reserves 40, and the
    // additions in between need no reallocation.
    if (m_vShares.size() % 20 == 0) m_vShares.reserve(m_vShares.size() + 20);
    m_vShares.push_back(share);
  }
  // Code 0 adds the share silently.
  if (code != 0)
    __Queue(code, static_cast<TrelvoGUID*>(share->OwnerGuidHandle()), static_cast<TrelvoGUID*>(share->m_pGuidHandle));
  if (!share->m_pHandle) IS_ASSERT();
  return static_cast<TrelvoShare*>(share->m_pHandle);
}

// The code is unused and nothing is reported; DeleteShare queues its own report after calling
// this.
bool CDllAccount::RemoveShareObjectFromTable(CDllShare* share, TrelvoAccountNotificationCode) {
  return DllRemoveAsCreator(m_xCrit, m_vShares, share);
}

// Hands out a copy of the table, so the caller can walk the shares without holding m_xCrit.
size_t CDllAccount::__CloneShareArray(std::vector<CXPointer<CDllShare>>& out) {
  return DllCloneTable(m_xCrit, m_vShares, out);
}

CXPointer<CDllShare> CDllAccount::GetShareObject(const CLBText& name) {
  return DllFindInTable(m_xCrit, m_vShares,
                        [&](CDllShare& s) { return CLBText(s.GetShareName_()).compareIcase(name) == 0; });
}

CXPointer<CDllShare> CDllAccount::GetShareObject(const CXGuidBase& share) {
  return DllFindInTable(m_xCrit, m_vShares, [&](const CDllShare& s) { return s.m_xShareGuid == share; });
}

// ---- pushed changes

void CDllAccount::SetCBName(const CLBText& name) {
  // Entered before m_xCrit, the same nesting as in __Refresh, where the function given to Store
  // takes m_xCrit inside.
  CDllPushOrder::CPushed pushed(m_xPushOrder);
  {
    CISCrit lock(m_xCrit);
    // Zero makes the last refresh look as old as possible to the next DllRefreshDue.
    m_i64LastRefresh = 0;
  }
  __StoreName(name, true);
}

// Unlike name and state, new key info is stored without a report.
void CDllAccount::SetCBKeyInfo(EAKeyInfo info) {
  CDllPushOrder::CPushed pushed(m_xPushOrder);
  CISCrit lock(m_xCrit);
  m_i64LastRefresh = 0;
  m_eKeyInfo = info;
}

void CDllAccount::SetCBState(EStatus state) {
  CDllPushOrder::CPushed pushed(m_xPushOrder);
  {
    CISCrit lock(m_xCrit);
    m_i64LastRefresh = 0;
  }
  __StoreState(state, true);
}

// Only passes on a report: no cached value and no share table entry changes, so no push is
// recorded. The code must lie between TVA_SHARE_DISCOVERED and TVA_SHARENODE_DELETED, or
// AddCallback refuses it.
void CDllAccount::SetCBShareDiscoveredAddedDeleted(const CISGuidBase& account, const CISGuidBase& share,
                                                   TrelvoAccountNotificationCode code) {
  {
    CISCrit lock(m_xCrit);
    m_i64LastRefresh = 0;
  }
  TrelvoGUID* a = CDllHandle::GetHandle(account, false);
  TrelvoGUID* s = CDllHandle::GetHandle(share, true);
  if (!a || !s) {
    IS_ASSERT();
    return;
  }
  __Queue(code, a, s);
}
