// Base of the library's worker threads: counted object, start hand-shake,
// cooperative stop and a process-wide count of running threads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lbtext.h"
#include "xevent.h"
#include "xref.h"

class CISGuidBase;
class CISBlob;

enum EThreadCBAction : int { EThreadCBAction_None = 0 };

typedef bool (*ThreadTextCallback)(EThreadCBAction action, void* context, const CISGuidBase& guid, const CLBText& text);
typedef bool (*ThreadBlockCallback)(EThreadCBAction action, void* context, const CISGuidBase& guid, const void* data,
                                    int length);
typedef bool (*ThreadBlobCallback)(EThreadCBAction action, void* context, const CISGuidBase& guid, CISBlob& blob,
                                   void* connectionItem);

// Set by a thread as the last thing it does, after its last use of its thread object. A waiter holds
// its own reference, so the object may be gone by the time it is set.
class CISThreadExit {
 public:
  void Set();
  // True once set; false when timeoutMs passed first.
  bool WaitFor(DWORD timeoutMs);

 private:
  std::mutex m_xLock;
  std::condition_variable m_xSet;
  bool m_bSet = false;
};

class CISThreadBase : public CXRef {
 public:
  CISThreadBase();
  ~CISThreadBase() override;

  const char* GetObjectName() const override;
  // Sets the stop flag and wakes a running thread; never ends it by force.
  void ReleasedByCreator() override;
  // Starts the thread; returns once it reports that it runs (at most 5000 ms).
  virtual bool StartThread();
  virtual int MainThread() = 0;
  virtual bool UpdateStatistics();

  void StopThread__(int);
  void SetCallback(ThreadTextCallback fn, void* context);
  void SetCallback(ThreadBlockCallback fn, void* context);
  void SetCallback(ThreadBlobCallback fn, void* context);
  void ClearCallbacks();
  __int64 GetBytesSentAndClear() const { return m_i64BytesSent.exchange(0); }
  __int64 GetBytesReceivedAndClear() const { return m_i64BytesReceived.exchange(0); }
  static pthread_t GetMyThreadHandle() { return pthread_self(); }

  bool IsStopRequested() const { return m_bStopRequested.load(); }
  bool IsRunning() const { return m_bRunning.load(); }
  uint32_t GetWorkerThreadId() const { return m_dwWorkerThreadId; }
  // What to wait on for the thread to be gone; null when it never started or when asked from the
  // thread itself.
  std::shared_ptr<CISThreadExit> GetThreadExit() const;

  static std::atomic<int32_t> ms_lThreadsRunningCount;

 protected:
  bool __StartThread(DWORD timeoutMs);
  static void* _ControlThread(void* self);

 public:
  CXEvent m_xWakeEvent;
  CXEvent m_xStartedEvent;
  CXEvent m_xEndedEvent;
  ThreadTextCallback m_pfnTextCallback;
  ThreadBlockCallback m_pfnBlockCallback;
  ThreadBlobCallback m_pfnBlobCallback;
  void* m_pTextContext = nullptr;
  void* m_pBlockContext = nullptr;
  void* m_pBlobContext = nullptr;
  mutable std::atomic<__int64> m_i64BytesReceived{0};
  mutable std::atomic<__int64> m_i64BytesSent{0};
  uint32_t m_dwReserved = 0;
  pthread_t m_hThread{};
  bool m_bThreadStarted = false;
  pthread_t m_hCreatorThread;
  uint32_t m_dwWorkerThreadId = 0;
  uint32_t m_dwCreatorThreadId;
  std::atomic<bool> m_bStopRequested{false};
  std::atomic<bool> m_bRunning{false};
  std::shared_ptr<CISThreadExit> m_pExit = std::make_shared<CISThreadExit>();
};
