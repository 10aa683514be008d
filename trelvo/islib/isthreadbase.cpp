#include "isthreadbase.h"

#if TRELVO_WINDOWS_FLAVOUR
#include "xcrashreport.h"
#endif

#include <openssl/crypto.h>
#include <unistd.h>

#include <chrono>

#include "defines.h"
#include "issynccommon.h"
#include "tracer.h"

std::atomic<int32_t> CISThreadBase::ms_lThreadsRunningCount{0};

namespace {
bool NoText(EThreadCBAction, void*, const CISGuidBase&, const CLBText&) { return false; }
bool NoBlock(EThreadCBAction, void*, const CISGuidBase&, const void*, int) { return false; }
bool NoBlob(EThreadCBAction, void*, const CISGuidBase&, CISBlob&, void*) { return false; }
}  // namespace

CISThreadBase::CISThreadBase()
    : m_pfnTextCallback(&NoText),
      m_pfnBlockCallback(&NoBlock),
      m_pfnBlobCallback(&NoBlob),
      m_hCreatorThread(pthread_self()),
      m_dwCreatorThreadId(GetCurrentThreadId()) {}

// The thread holds a reference while it runs, so it has ended its use of the
// object here; it was created detached and needs no join.
CISThreadBase::~CISThreadBase() = default;

const char* CISThreadBase::GetObjectName() const { return "virtual const char *CISThreadBase::GetObjectName() const"; }

bool CISThreadBase::StartThread() { return __StartThread(5000); }

bool CISThreadBase::__StartThread(DWORD timeoutMs) {
  AddRef___();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const int r = pthread_create(&t, &attr, &_ControlThread, this);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    Release___();
    return false;
  }
  m_hThread = t;
  m_bThreadStarted = true;
  m_xStartedEvent.WaitForEvent(timeoutMs);
  return true;
}

void CISThreadExit::Set() {
  std::lock_guard<std::mutex> lock(m_xLock);
  m_bSet = true;
  m_xSet.notify_all();
}

bool CISThreadExit::WaitFor(DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(m_xLock);
  return m_xSet.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_bSet; });
}

std::shared_ptr<CISThreadExit> CISThreadBase::GetThreadExit() const {
  if (!m_bThreadStarted || m_dwWorkerThreadId == GetCurrentThreadId()) return nullptr;
  return m_pExit;
}

void* CISThreadBase::_ControlThread(void* arg) {
  auto* self = static_cast<CISThreadBase*>(arg);
  const std::shared_ptr<CISThreadExit> exit = self->m_pExit;
  ms_lThreadsRunningCount.fetch_add(1);
  self->m_dwWorkerThreadId = GetCurrentThreadId();
  self->m_xStartedEvent.SetEvent();
  self->m_bRunning = true;
#if TRELVO_WINDOWS_FLAVOUR
  // The thread's main function runs guarded by the crash-report filter.
  struct Call {
    CISThreadBase* self;
    int result;
  } call{self, 0};
  RunCrashGuarded([](void* c) { static_cast<Call*>(c)->result = static_cast<Call*>(c)->self->MainThread(); }, &call);
  const int r = call.result;
#else
  const int r = self->MainThread();
#endif
  // The thread's own OpenSSL state (its random generators) goes before its end is seen: a process that
  // ends right after would end the library first and leave that state behind.
  OPENSSL_thread_stop();
  self->m_bRunning = false;
  self->m_xEndedEvent.SetEvent();
  self->Release___();
  ms_lThreadsRunningCount.fetch_sub(1);
  exit->Set();
  return reinterpret_cast<void*>(intptr_t(r));
}

void CISThreadBase::ReleasedByCreator() {
  m_bStopRequested = true;
  if (!m_bRunning) return;
  m_xWakeEvent.SetEvent();
  if (m_dwWorkerThreadId == GetCurrentThreadId()) return;  // asked from the thread itself
  // A short grace period for the thread to see the flag; it is never cancelled.
  if (m_xEndedEvent.WaitForEvent(100))
    m_xEndedEvent.SetEvent();  // keep the end visible to other waiters
  else
    CISSyncCommon::LoggerStatic(0, "Thread %u still running after stop request\n", m_dwWorkerThreadId);
}

void CISThreadBase::StopThread__(int) {
  IS_ASSERT();
  SetReleasedByCreator__();
  ReleasedByCreator();
}

bool CISThreadBase::UpdateStatistics() {
  IS_ASSERT();
  return false;
}

void CISThreadBase::SetCallback(ThreadTextCallback fn, void* context) {
  m_pfnTextCallback = fn ? fn : &NoText;
  m_pTextContext = fn ? context : nullptr;
}
void CISThreadBase::SetCallback(ThreadBlockCallback fn, void* context) {
  m_pfnBlockCallback = fn ? fn : &NoBlock;
  m_pBlockContext = fn ? context : nullptr;
}
void CISThreadBase::SetCallback(ThreadBlobCallback fn, void* context) {
  m_pfnBlobCallback = fn ? fn : &NoBlob;
  m_pBlobContext = fn ? context : nullptr;
}

void CISThreadBase::ClearCallbacks() {
  SetCallback(static_cast<ThreadTextCallback>(nullptr), nullptr);
  SetCallback(static_cast<ThreadBlockCallback>(nullptr), nullptr);
  SetCallback(static_cast<ThreadBlobCallback>(nullptr), nullptr);
}
