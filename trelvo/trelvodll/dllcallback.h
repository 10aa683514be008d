// Ordered delivery of account and share notifications: one first-in,
// first-out root queue per server object, child queues of its accounts and
// shares that forward into it, the server's notification thread, and the
// scope that API calls hold so that their notifications arrive before they
// return.
#pragma once

#include <atomic>
#include <cstdint>

#include "dllhandle.h"
#include "dllobjects.h"
#include "isthreadbase.h"
#include "lbtext.h"
#include "trvapi.h"
#include "xqueue.h"
#include "xstatus.h"

// True between the library's initialisation and its finalisation; items
// taken while it is false are dropped.
extern std::atomic<bool> g_bApiInitialized;

class CDllSerializeCallback;

class CDllSerializeCallbackItem : public CXRef {
 public:
  static CDllSerializeCallbackItem* NewObject(CDllSerializeCallback* queue, CDllAccount* account,
                                              TrelvoAccountNotification callback, void* context,
                                              TrelvoAccountNotificationCode code);
  static CDllSerializeCallbackItem* NewObject(CDllSerializeCallback* queue, CDllShare* share,
                                              TrelvoShareNotification callback, void* context,
                                              TrelvoShareNotificationCode code);
  ~CDllSerializeCallbackItem() override;
  const char* GetObjectName() const override {
    return "virtual const char *CDllSerializeCallbackItem::GetObjectName() const";
  }
  void ReleasedByCreator() override {}

  // Calls the application's callback with the object's own handle.
  void Deliver();
  // The data becomes a copy of a wide text, kept by the item.
  void __CopyText(const void* text);

  CDllSerializeCallback* m_pQueue = nullptr;
  CXPointer<CDllAccount> m_pAccount;
  TrelvoAccountNotification m_pfnAccount = nullptr;
  TrelvoAccountNotificationCode m_eAccountCode = TrelvoAccountNotificationCode(0);
  CXPointer<CDllShare> m_pShare;
  TrelvoShareNotification m_pfnShare = nullptr;
  TrelvoShareNotificationCode m_eShareCode = TrelvoShareNotificationCode(0);
  TrelvoShareNotificationState m_xState{};
  TrelvoShareNotificationProgress m_xProgress{};
  TrelvoShareNotificationFileInfo m_xFile{};
  TrelvoShareNotificationFileError m_xError{};
  void* m_pContext = nullptr;
  const void* m_pData = nullptr;
  CXPointer<CDllHandleItem> m_pHandleItem;
  TrelvoGUID* m_apGuids[2] = {nullptr, nullptr};
  CLBText m_sName;
  CLBText m_sReason;

 private:
  CDllSerializeCallbackItem() = default;
  static CDllSerializeCallbackItem* __New(CDllSerializeCallback* queue, void* context, void* handle);
  void __HoldHandle(void* handle);
};

class CDllSerializeCallback {
 public:
  // Without a server: a root queue. With one: a child of that server's root.
  explicit CDllSerializeCallback(CDllServer* server = nullptr);
  ~CDllSerializeCallback();
  CDllSerializeCallback(const CDllSerializeCallback&) = delete;
  CDllSerializeCallback& operator=(const CDllSerializeCallback&) = delete;

  // Root only: binds the server; its notification thread's wake event
  // becomes the queue's put event.
  void SetServer(CDllServer* server);

  void AddCallback(CDllAccount* account, TrelvoAccountNotification callback, void* context,
                   TrelvoAccountNotificationCode code, const void* data);
  void AddCallback(CDllAccount* account, TrelvoAccountNotification callback, void* context,
                   TrelvoAccountNotificationCode code, TrelvoGUID* owner, TrelvoGUID* share);
  void AddCallback(CDllShare* share, TrelvoShareNotification callback, void* context, TrelvoShareNotificationCode code,
                   const void* data);
  void AddCallback(CDllShare* share, TrelvoShareNotification callback, void* context, TrelvoShareNotificationCode code,
                   ESyncType& type);
  void AddCallback(CDllShare* share, TrelvoShareNotification callback, void* context, TrelvoShareNotificationCode code,
                   EStatus status, __int64 expiry);

  // Delivers the root queue; true when another thread is delivering it now.
  bool ExecuteCallback();
  bool IsCallbackThread() const;
  void SetCallbackThread();
  int32_t GetPendingCount() const { return m_pQueue ? m_pQueue->GetCount() : 0; }
  // Wakes the notification thread when items wait (a scope closed).
  void WakeIfPending();

  std::atomic<bool> m_bStopped{false};
  CDllServer* m_pServer = nullptr;
  CDllSerializeCallback* m_pParent = nullptr;
  std::atomic<int32_t> m_lScopeCount{0};
  std::atomic<int32_t> m_lRunnerCount{0};
  CXQueue<CDllSerializeCallbackItem>* m_pQueue = nullptr;
  std::atomic<uint32_t> m_dwCallbackThreadId{0};
  std::atomic<uint32_t> m_dwDeliveringThreadId{0};

 private:
  void __Put(CDllSerializeCallbackItem* item);
  // A new item for the root queue; null (reported) for a code of another form.
  template <class O, class F, class C>
  CDllSerializeCallbackItem* __Make(O* object, F callback, void* context, C code, bool codeFits);
  std::atomic<CXEvent*> m_pWakeEvent{nullptr};
};

class CDllSerializeCallbackThread : public CISThreadBase {
 public:
  // Makes the thread and starts it.
  static CDllSerializeCallbackThread* NewObject(CDllServer* server);
  const char* GetObjectName() const override {
    return "virtual const char *CDllSerializeCallbackThread::GetObjectName() const";
  }
  int MainThread() override;

 private:
  explicit CDllSerializeCallbackThread(CDllServer* server);
  CXPointer<CDllServer> m_pServer;
};

// Held around API calls that cause notifications: the notification thread
// stays away meanwhile, and the end delivers what is pending on this thread.
class CDllCallbackManager {
 public:
  explicit CDllCallbackManager(CDllServer* server);
  ~CDllCallbackManager();
  CDllCallbackManager(const CDllCallbackManager&) = delete;
  CDllCallbackManager& operator=(const CDllCallbackManager&) = delete;

  void StopAllCallbacks();

  enum : int { mc_nDrainAttempts = 500, mc_nDrainSleepMs = 10 };

 private:
  CDllSerializeCallback* m_pRoot = nullptr;
  CXPointer<CDllServer> m_pServer;
  bool m_bOnCallbackThread = false;
};
