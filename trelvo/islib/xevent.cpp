/*
 * Builds the event from a mutex, a condition variable and a flag that the mutex guards. If
 * EventCreate fails, the pointer stays null: SetEvent then does nothing beyond the assert and a
 * wait returns false.
 */
#include "xevent.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "isclock.h"
#include "tracer.h"

struct CXEvent::Event {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool signalled;
};

namespace {
CXEvent::Event* EventCreate() {
  auto* e = new (std::nothrow) CXEvent::Event;
  if (!e) return nullptr;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const bool ok = pthread_mutex_init(&e->mutex, nullptr) == 0 && pthread_cond_init(&e->cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  if (!ok) {
    delete e;
    return nullptr;
  }
  e->signalled = false;
  return e;
}
}  // namespace

CXEvent::CXEvent() : m_pEvent(EventCreate()) {
  if (!m_pEvent) IS_ASSERT();
}

CXEvent::~CXEvent() {
  if (!m_pEvent) return;
  pthread_cond_destroy(&m_pEvent->cond);
  pthread_mutex_destroy(&m_pEvent->mutex);
  delete m_pEvent;
}

void CXEvent::SetEvent() {
  if (!m_pEvent) {
    IS_ASSERT();
    return;
  }
  pthread_mutex_lock(&m_pEvent->mutex);
  // The flag changes under the mutex, so a waiter cannot miss it between testing it and going to
  // sleep.
  m_pEvent->signalled = true;
  pthread_cond_signal(&m_pEvent->cond);
  pthread_mutex_unlock(&m_pEvent->mutex);
}

bool CXEvent::WaitForEvent(DWORD ms) {
  if (!m_pEvent) {
    IS_ASSERT();
    return false;
  }
  pthread_mutex_lock(&m_pEvent->mutex);
  const bool got = CISClock::Get().WaitSignal(&m_pEvent->cond, &m_pEvent->mutex, &m_pEvent->signalled, ms);
  // Reset before the mutex is released, so no second waiter can take the same signal.
  m_pEvent->signalled = false;
  pthread_mutex_unlock(&m_pEvent->mutex);
  return got;
}
