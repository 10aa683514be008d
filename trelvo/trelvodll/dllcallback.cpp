/*
 * Carries notifications from the threads that raise them to the application's callbacks, one at a
 * time and in queue order. A root object owns the queue; accounts and shares add through child
 * objects, which check the code, copy what must outlive the call and put the item into the root's
 * queue. ExecuteCallback empties that queue, run either by the notification thread or by the end
 * of a CDllCallbackManager scope. While a scope is counted, the notification thread leaves
 * delivery to it. SetServer has to give the root its wake event before a put can rouse that
 * thread.
 */
#include "dllcallback.h"

#include "defines.h"
#include "dllconvert.h"
#include "dllserver.h"
#include "issynccommon.h"
#include "tracer.h"

// While this is false, ExecuteCallback takes items off the queue and drops them.
std::atomic<bool> g_bApiInitialized{false};

namespace {
bool IsAccountDataCode(TrelvoAccountNotificationCode c) {
  return c == TVA_DELETED || c == TVA_EMAIL_CHANGED || c == TVA_STATE_CHANGED || c == TVA_ACCOUNT_OPENED;
}
// Relies on the order of the enum: every code from the first to the last named here is sent with
// an owner and a share handle.
bool IsAccountGuidCode(TrelvoAccountNotificationCode c) {
  return c >= TVA_SHARE_DISCOVERED && c <= TVA_SHARENODE_DELETED;
}
// The state and type codes lie inside the range but are left out, because each has an AddCallback
// of its own that converts its values.
bool IsShareDataCode(TrelvoShareNotificationCode c) {
  return c >= TVS_DESCRIPTION_CHANGED && c <= TVS_FILE_SYNC_ERROR && c != TVS_STATE_CHANGED && c != TVS_TYPE_CHANGED &&
         c != TVS_NOTIFICATION_LOST__NOT_USED;
}
bool IsFileCode(TrelvoShareNotificationCode c) { return c >= TVS_FILE_SYNC_BEGIN && c <= TVS_FILE_SYNC_END; }

// Falls back to the static logger, so a message is still written when the server or its common
// object is gone.
void LogOn(CDllServer* server, const char* text) {
  if (CISSyncCommon* common = server ? server->GetSyncCommon() : nullptr)
    common->Logger(0, "%s", text);
  else
    CISSyncCommon::LoggerStatic(0, "%s", text);
}
}  // namespace

// ---- items

CDllSerializeCallbackItem* CDllSerializeCallbackItem::__New(CDllSerializeCallback* queue, void* context, void* handle) {
  auto* p = new CDllSerializeCallbackItem();
  // This first reference belongs to the creator of the item and is taken over by __Put.
  p->AddRef___();
  p->m_pQueue = queue;
  p->m_pContext = context;
  p->__HoldHandle(handle);
  return p;
}

// With a null account no handle is held, and Deliver will call nothing.
CDllSerializeCallbackItem* CDllSerializeCallbackItem::NewObject(CDllSerializeCallback* queue, CDllAccount* account,
                                                                TrelvoAccountNotification callback, void* context,
                                                                TrelvoAccountNotificationCode code) {
  CDllSerializeCallbackItem* p = __New(queue, context, account ? account->m_pHandle : nullptr);
  p->m_pAccount = account;
  p->m_pfnAccount = callback;
  p->m_eAccountCode = code;
  return p;
}

CDllSerializeCallbackItem* CDllSerializeCallbackItem::NewObject(CDllSerializeCallback* queue, CDllShare* share,
                                                                TrelvoShareNotification callback, void* context,
                                                                TrelvoShareNotificationCode code) {
  CDllSerializeCallbackItem* p = __New(queue, context, share ? share->m_pHandle : nullptr);
  p->m_pShare = share;
  p->m_pfnShare = callback;
  p->m_eShareCode = code;
  return p;
}

// The data pointer leads into the item's own text, so it stays good for as long as the item does.
void CDllSerializeCallbackItem::__CopyText(const void* text) {
  m_sName = CLBText(static_cast<const WCHAR*>(text));
  m_pData = m_sName.BufferWideConst();
}

// The external reference keeps the handle in being until the item is destroyed, where the
// destructor gives it back. If no object is found for the handle, neither step happens.
void CDllSerializeCallbackItem::__HoldHandle(void* handle) {
  if (!handle) return;
  m_pHandleItem = CDllHandle::__FindObject(handle);
  if (m_pHandleItem) m_pHandleItem->AddRefExternalIgnoreErrors();
}

CDllSerializeCallbackItem::~CDllSerializeCallbackItem() {
  if (m_pHandleItem) m_pHandleItem->ReleaseExternalIgnoreErrors();
}

// Runs application code on whichever thread called ExecuteCallback. Copied records and texts live
// in the item, so the application may use them only until its callback returns.
void CDllSerializeCallbackItem::Deliver() {
  if (m_pAccount) {
    m_pfnAccount(m_pContext, static_cast<TrelvoAccount*>(m_pAccount->m_pHandle), m_eAccountCode, m_pData);
    if (m_eAccountCode < TVA_DELETED || m_eAccountCode > TVA_ACCOUNT_OPENED) IS_ASSERT();
  } else if (m_pShare) {
    m_pfnShare(m_pContext, static_cast<TrelvoShare*>(m_pShare->m_pHandle), m_eShareCode, m_pData);
  }
}

// ---- queues

CDllSerializeCallback::CDllSerializeCallback(CDllServer* server) {
  // Without a server this becomes a root with a queue of its own; with one it becomes a child of
  // that server's root.
  if (!server) {
    m_pQueue = new CXQueue<CDllSerializeCallbackItem>();
    return;
  }
  m_pServer = server;
  m_pParent = server->GetRootCallback();
  // Only one level is allowed: __Put looks for the queue in the direct parent, so the parent must
  // itself be a root.
  if (!m_pParent || m_pParent->m_pParent) IS_ASSERT();
}

CDllSerializeCallback::~CDllSerializeCallback() {
  if (!m_pServer) IS_ASSERT();
  if (m_pParent) return;  // a child: its items stay in the root queue
  if (!m_pQueue) {
    IS_ASSERT();
    return;
  }
  // The queue should be empty by now; items still in it are discarded without delivery.
  if (!m_pQueue->IsEmpty()) IS_ASSERT();
  m_pQueue->ClearQueue();
  delete m_pQueue;
  m_pQueue = nullptr;
}

// For the root only. A null server or a missing thread clears the event in both places, so that
// later puts and WakeIfPending signal nothing.
void CDllSerializeCallback::SetServer(CDllServer* server) {
  if (m_pParent || !m_pQueue) {
    IS_ASSERT();
    return;
  }
  m_pServer = server;
  CDllSerializeCallbackThread* thread = server ? server->GetCallbackThread() : nullptr;
  CXEvent* wake = thread ? &thread->m_xWakeEvent : nullptr;
  m_pWakeEvent = wake;
  m_pQueue->SetEvent(wake);
}

// Returns null without a callback, which is normal, and also on a root or with a code that does
// not suit the overload, which asserts. Each AddCallback must stop on null. The item is tied to
// the parent, because the queue is there.
template <class O, class F, class C>
CDllSerializeCallbackItem* CDllSerializeCallback::__Make(O* object, F callback, void* context, C code, bool codeFits) {
  if (!callback) return nullptr;
  if (!m_pParent) {
    IS_ASSERT();  // queuing is done on a child
    return nullptr;
  }
  if (!codeFits) {
    IS_ASSERT();
    return nullptr;
  }
  return CDllSerializeCallbackItem::NewObject(m_pParent, object, callback, context, code);
}

// Takes over the creator's reference. If there is no root queue, the item is destroyed when hold
// goes out of scope.
void CDllSerializeCallback::__Put(CDllSerializeCallbackItem* item) {
  CXPointer<CDllSerializeCallbackItem> hold;
  hold.SetRefferedPtr(item);
  if (CDllSerializeCallback* root = item->m_pQueue; root && root->m_pQueue) root->m_pQueue->PutLast(item);
}

void CDllSerializeCallback::AddCallback(CDllAccount* account, TrelvoAccountNotification callback, void* context,
                                        TrelvoAccountNotificationCode code, const void* data) {
  CDllSerializeCallbackItem* item = __Make(account, callback, context, code, IsAccountDataCode(code));
  if (!item) return;
  // Apart from the name, account data is a number held in the pointer or null, so there is nothing
  // to copy.
  item->m_pData = data;
  if (code == TVA_EMAIL_CHANGED && data) item->__CopyText(data);
  __Put(item);
}

void CDllSerializeCallback::AddCallback(CDllAccount* account, TrelvoAccountNotification callback, void* context,
                                        TrelvoAccountNotificationCode code, TrelvoGUID* owner, TrelvoGUID* share) {
  CDllSerializeCallbackItem* item = __Make(account, callback, context, code, IsAccountGuidCode(code));
  if (!item) return;
  // The item takes its own references, since the caller's may be gone by delivery. The application
  // sees an array of two handles, owner first, then share.
  item->m_apGuids[0] = static_cast<TrelvoGUID*>(const_cast<void*>(CDllHandle::__AddRefHandle(owner)));
  item->m_apGuids[1] = static_cast<TrelvoGUID*>(const_cast<void*>(CDllHandle::__AddRefHandle(share)));
  item->m_pData = item->m_apGuids;
  __Put(item);
}

void CDllSerializeCallback::AddCallback(CDllShare* share, TrelvoShareNotification callback, void* context,
                                        TrelvoShareNotificationCode code, const void* data) {
  CDllSerializeCallbackItem* item = __Make(share, callback, context, code, IsShareDataCode(code));
  if (!item) return;
  // Delivery happens after this call has returned, so the record is copied by value and the data
  // pointer is set to the copy.
  if (code == TVS_SYNC_PROGRESS && IS_VERIFY(data != nullptr)) {
    item->m_xProgress = *static_cast<const TrelvoShareNotificationProgress*>(data);
    item->m_pData = &item->m_xProgress;
  } else if (IsFileCode(code) && IS_VERIFY(data != nullptr)) {
    // The whole record (its size depends on the pointer width) and a name of our own.
    item->m_xFile = *static_cast<const TrelvoShareNotificationFileInfo*>(data);
    item->m_sName = CLBText(reinterpret_cast<const UTF8*>(item->m_xFile.name ? item->m_xFile.name : ""));
    // Copying the record copied only the caller's name pointer; it is turned to the item's own
    // text here.
    item->m_xFile.name = reinterpret_cast<const char*>(item->m_sName.BufferUTF8Const());
    item->m_pData = &item->m_xFile;
  } else if (code == TVS_FILE_SYNC_ERROR && IS_VERIFY(data != nullptr)) {
    // The record with a name and a reason of our own.
    item->m_xError = *static_cast<const TrelvoShareNotificationFileError*>(data);
    item->m_sName = CLBText(reinterpret_cast<const UTF8*>(item->m_xError.name ? item->m_xError.name : ""));
    item->m_sReason = CLBText(reinterpret_cast<const UTF8*>(item->m_xError.reason ? item->m_xError.reason : ""));
    item->m_xError.name = reinterpret_cast<const char*>(item->m_sName.BufferUTF8Const());
    item->m_xError.reason = reinterpret_cast<const char*>(item->m_sReason.BufferUTF8Const());
    item->m_pData = &item->m_xError;
  } else if ((code == TVS_NAME_CHANGED || code == TVS_DESCRIPTION_CHANGED) && data) {
    item->__CopyText(data);
  } else if (code != TVS_SYNC_PROGRESS && code != TVS_FILE_SYNC_ERROR && !IsFileCode(code)) {
    // Codes that need a record arrive here only when their data was null, and the condition above
    // shuts them out. A name or description code with null data does pass and delivers null.
    item->m_pData = data;
  }
  __Put(item);
}

void CDllSerializeCallback::AddCallback(CDllShare* share, TrelvoShareNotification callback, void* context,
                                        TrelvoShareNotificationCode code, ESyncType& type) {
  CDllSerializeCallbackItem* item = __Make(share, callback, context, code, code == TVS_TYPE_CHANGED);
  if (!item) return;
  item->m_pData = reinterpret_cast<const void*>(intptr_t(CDllConvert::SyncType_TV2Dll(type)));
  __Put(item);
}

void CDllSerializeCallback::AddCallback(CDllShare* share, TrelvoShareNotification callback, void* context,
                                        TrelvoShareNotificationCode code, EStatus status, __int64 expiry) {
  CDllSerializeCallbackItem* item = __Make(share, callback, context, code, code == TVS_STATE_CHANGED);
  if (!item) return;
  item->m_xState.state = CDllConvert::SyncState_TV2Dll(status);
  item->m_xState.expiry = CDllConvert::Date_TV2Dll(expiry);
  item->m_pData = &item->m_xState;
  __Put(item);
}

// Delivers until the queue is empty, then returns false. True means that another run is under way
// and the caller should look again later. The runner count works as a lock that never blocks: the
// first caller finds 0 and delivers, a second finds 1, takes its own count back and leaves.
bool CDllSerializeCallback::ExecuteCallback() {
  if (!m_pQueue || m_pQueue->IsEmpty()) return false;
  if (m_lRunnerCount.fetch_add(1) != 0) {
    m_lRunnerCount.fetch_sub(1);
    return true;
  }
  for (;;) {
    CXPointer<CDllSerializeCallbackItem> item = m_pQueue->PickFirst();
    if (!item) {
      // Cleared before the count goes down; the other way round could wipe the id that the next
      // runner had just set.
      m_dwDeliveringThreadId = 0;
      m_lRunnerCount.fetch_sub(1);
      return false;
    }
    if (!g_bApiInitialized.load()) continue;
    // Lets a scope opened inside a callback be recognised as the delivering thread's own.
    m_dwDeliveringThreadId = GetCurrentThreadId();
    // Once stopped, items are still taken off, so the queue empties without calling the
    // application.
    if (m_bStopped.load()) continue;
    item->Deliver();
  }
}

bool CDllSerializeCallback::IsCallbackThread() const { return m_dwCallbackThreadId.load() == GetCurrentThreadId(); }

void CDllSerializeCallback::SetCallbackThread() { m_dwCallbackThreadId = GetCurrentThreadId(); }

void CDllSerializeCallback::WakeIfPending() {
  CXEvent* wake = m_pWakeEvent.load();
  if (wake && m_pQueue && !m_pQueue->IsEmpty()) wake->SetEvent();
}

// ---- the notification thread

CDllSerializeCallbackThread::CDllSerializeCallbackThread(CDllServer* server) : m_pServer(server) {}

CDllSerializeCallbackThread* CDllSerializeCallbackThread::NewObject(CDllServer* server) {
  auto* p = new CDllSerializeCallbackThread(server);
  // Taken before the thread starts, so the object is already held when MainThread runs; the caller
  // owns this reference.
  p->AddRef___();
  p->StartThread();
  return p;
}

int CDllSerializeCallbackThread::MainThread() {
  CDllSerializeCallback* root = m_pServer ? m_pServer->GetRootCallback() : nullptr;
  if (!root) {
    IS_ASSERT();
    return 0;
  }
  // Registered before the loop, so that scopes opened by callbacks on this thread are recognised.
  root->SetCallbackThread();
  DWORD wait = IS_INFINITE;
  while (IsRunning() && !IsStopRequested()) {
    m_xWakeEvent.WaitForEvent(wait);
    // Checked again after the wait, so a stop request that ends the wait leads to no further
    // delivery.
    if (IsStopRequested()) break;
    if (root->m_lScopeCount.load() != 0) {
      wait = IS_INFINITE;  // the scope delivers at its end
      continue;
    }
    // After finding another run under way it looks again in 100 ms; otherwise it sleeps until the
    // next wake-up.
    wait = root->ExecuteCallback() ? 100 : IS_INFINITE;
  }
  return 0;
}

// ---- the scope

CDllCallbackManager::CDllCallbackManager(CDllServer* server) {
  // Without a server m_pRoot stays null, and the destructor does nothing.
  if (!server) return;
  m_pRoot = server->GetRootCallback();
  if (!m_pRoot) {
    LogOn(server, "Server was shut down while connections were active\n");
    return;
  }
  m_pServer = server;
  // Not counted: this thread is already the one delivering, and its loop picks up whatever the
  // callback adds.
  if (m_pRoot->IsCallbackThread()) {
    m_bOnCallbackThread = true;
    return;
  }
  // The count before the add is 0 for the first scope, giving 1, which passes. A second gives 2
  // and asserts, unless it was opened from within a callback on the delivering thread.
  if (m_pRoot->m_lScopeCount.fetch_add(1) + 1 > 1 && m_pRoot->m_dwDeliveringThreadId.load() != GetCurrentThreadId())
    IS_ASSERT();  // two application threads in scopes at once
}

CDllCallbackManager::~CDllCallbackManager() {
  if (!m_pRoot) return;
  if (m_bOnCallbackThread) return;
  int attempt = 0;
  for (; attempt < mc_nDrainAttempts; ++attempt) {
    // Only the last open scope drains; a nested one leaves its items to the outer scope.
    if (m_pRoot->m_lScopeCount.load() != 1) break;
    // False means the queue is empty. True means another thread is delivering, so wait a little
    // and try again, up to mc_nDrainAttempts times.
    if (!m_pRoot->ExecuteCallback()) break;
    Sleep(mc_nDrainSleepMs);
  }
  if (attempt == mc_nDrainAttempts) {
    LogOn(m_pServer.get(), "Timeout in Callback\n");
    IS_ASSERT();
  }
  // An item put after the drain's last look, whose wake-up the notification
  // thread saw while this scope was open, would otherwise wait for a later put.
  if (m_pRoot->m_lScopeCount.fetch_sub(1) == 1) m_pRoot->WakeIfPending();
}

// Takes effect at the next item: a callback already past the check in ExecuteCallback still runs
// to its end.
void CDllCallbackManager::StopAllCallbacks() {
  if (m_pRoot) m_pRoot->m_bStopped = true;
}
