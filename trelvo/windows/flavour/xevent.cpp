// The event of the Windows build: a Win32 auto-reset event, set with SetEvent and closed with
// the object. Its waits are timed on the library's clock (CISClock), as every event wait is.
#include "xevent.h"

#include "isclock.h"
#include "tracer.h"
#include "winshare/winshare.h"

struct CXEvent::Event {
  winsh::HANDLE handle;
};

CXEvent::CXEvent() : m_pEvent(new Event{winsh::CreateEventA(nullptr, 0, 0, nullptr)}) {
  if (m_pEvent->handle == nullptr) IS_ASSERT();
}

CXEvent::~CXEvent() {
  if (m_pEvent->handle != nullptr) winsh::CloseHandle(m_pEvent->handle);
  delete m_pEvent;
}

void CXEvent::SetEvent() {
  if (!winsh::SetEvent(m_pEvent->handle)) IS_ASSERT();
}

bool CXEvent::WaitForEvent(DWORD ms) {
  winsh::EventWait wait{};
  if (!winsh::GetEventWait(m_pEvent->handle, &wait)) {
    IS_ASSERT();
    return false;
  }
  pthread_mutex_lock(wait.lock);
  const bool got = CISClock::Get().WaitSignal(wait.changed, wait.lock, wait.signalled, ms);
  if (!wait.manual) *wait.signalled = false;
  pthread_mutex_unlock(wait.lock);
  return got;
}
