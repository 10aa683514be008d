#include "xevent.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <new>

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
  m_pEvent->signalled = true;
  pthread_cond_signal(&m_pEvent->cond);
  pthread_mutex_unlock(&m_pEvent->mutex);
}

bool CXEvent::WaitForEvent(DWORD ms) {
  if (!m_pEvent) {
    IS_ASSERT();
    return false;
  }
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += time_t(ms / 1000);
  until.tv_nsec += long(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&m_pEvent->mutex);
  while (!m_pEvent->signalled) {
    const int r = ms == IS_INFINITE ? pthread_cond_wait(&m_pEvent->cond, &m_pEvent->mutex)
                                    : pthread_cond_timedwait(&m_pEvent->cond, &m_pEvent->mutex, &until);
    if (r == ETIMEDOUT) break;
  }
  const bool got = m_pEvent->signalled;
  m_pEvent->signalled = false;
  pthread_mutex_unlock(&m_pEvent->mutex);
  return got;
}
