/*
 * Implements lifetime by counting in two layers, and a list of procedures to run at exit. CISRef
 * deletes itself when its last reference goes, and keeps an update count beside a read count as a
 * polled, reentrant lock. CXRef counts creators separately: when that count falls to 0 a hook runs
 * and a flag is set, but the count itself deletes nothing. Exit procedures sit on a linked list
 * under their own lock and run newest first.
 */
#include "isref.h"

#include <cstdlib>
#include <mutex>

#include "defines.h"
#include "tracer.h"
#include "xref.h"

CISCritObject& CISRef::ms_xCrit = *new CISCritObject;  // outlives library threads at exit

CISRef::~CISRef() {
  // Through Release the count is already 0 here; anything else means a direct delete while
  // references were still held.
  if (m_lRefCount.load() != 0) IS_ASSERT();
}

uint32_t CISRef::AddRef() const {
  if (m_lRefCount.load() + 1 >= IS_REF_LIMIT) IS_ASSERT();
  return m_lRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t CISRef::Release() const {
  // The count is unsigned: one release too many takes 0 to 0xFFFFFFFF, which this limit catches at
  // the next release.
  if (m_lRefCount.load() >= IS_REF_LIMIT) IS_ASSERT();
  // acq_rel lets the thread that reaches 0 see the writes other threads made before they let go.
  // After the delete only the local copy of the count may be touched.
  const uint32_t left = m_lRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

void CISRef::Lock(bool update, const char*, int) const {
  const DWORD me = GetCurrentThreadId();
  for (;;) {
    {
      CISCrit lock(ms_xCrit);
      // Only the update count decides, so readers already inside do not hold up an updater. The
      // owner id goes stale after Unlock and matters only while the count is above 0.
      if (m_lUpdateLock.load() == 0 || m_dwUpdateOwner.load() == me) {
        int32_t raised;
        if (update) {
          m_dwUpdateOwner = me;
          raised = m_lUpdateLock.fetch_add(1) + 1;
          // An update hold counts as a read as well, so the owner's Lock(true) followed by
          // Lock(false) gives update 1, read 2.
          m_lReadLock.fetch_add(1);
        } else {
          raised = m_lReadLock.fetch_add(1) + 1;
        }
        if (raised <= 0) IS_ASSERT();
        return;
      }
    }
    // Sleeps with ms_xCrit released, because that lock serves the Lock calls of all objects.
    Sleep(10);
  }
}

void CISRef::Unlock(bool update, const char*, int) const {
  if (update && m_lUpdateLock.fetch_sub(1) - 1 < 0) IS_ASSERT();
  if (m_lReadLock.fetch_sub(1) - 1 < 0) IS_ASSERT();
}

// Turns an update hold into a read hold: Lock(true) gives 1 and 1, this leaves update 0, read 1,
// and Unlock(false) must follow.
void CISRef::ReleaseUpdateLock(const char*, int) const {
  if (m_lUpdateLock.fetch_sub(1) - 1 < 0) IS_ASSERT();
}

// ---- CXRef ----------------------------------------------------------------

CXRef::~CXRef() {
  if (m_lCreatorCount.load() != 0) IS_ASSERT();
}

void CXRef::__Delete_ObjectToZoombie() {
  GetObjectName();
  IS_ASSERT();
}

// Reaching this base body asserts; a class its creators let go supplies its own, as CISSyncClient
// does to close itself.
void CXRef::ReleasedByCreator() {
  GetObjectName();
  IS_ASSERT();
}

uint32_t CXRef::AddRef_Creator() const {
  if (m_lCreatorCount.load() + 1 >= IS_REF_LIMIT) IS_ASSERT();
  if (IsReleasedByCreator()) IS_ASSERT();
  return m_lCreatorCount.fetch_add(1) + 1;
}

uint32_t CXRef::Release_Creator() const {
  if (m_lCreatorCount.load() >= IS_REF_LIMIT) IS_ASSERT();
  const uint32_t left = m_lCreatorCount.fetch_sub(1) - 1;
  if (left == 0) {
    CXRef* self = const_cast<CXRef*>(this);
    // The hook runs before the flag is set, so code called from it still finds eReleasedByCreator
    // clear.
    self->ReleasedByCreator();
    m_bFlags.fetch_or(eReleasedByCreator);
  }
  return left;
}

void CXRef::ForceReleaseByCreator() {
  if (m_lCreatorCount.load() != 0) IS_ASSERT();
  if (IsReleasedByCreator()) IS_ASSERT();
  ReleasedByCreator();
  m_bFlags.fetch_or(eReleasedByCreator);
}

void CXRef::SetReleasedByCreator__() {
  if (IsReleasedByCreator()) IS_ASSERT();
  m_bFlags.fetch_or(eReleasedByCreator);
}

void CXRef::SetZoombieFlag() {
  // fetch_or returns the earlier flags, so the hook runs once even when two threads arrive
  // together.
  if (m_bFlags.fetch_or(eZoombie) & eZoombie) return;
  __Delete_ObjectToZoombie();
}

// ---- exit registry -----------------------------------------------------------

namespace {
struct ExitEntry {
  ExitEntry* next;
  void (*fn)();
  void (*fnArg)(void*);
  void* arg;
  int priority;
};
ExitEntry* g_pBase = nullptr;
std::atomic<CISCritObject*> g_pExitCrit{nullptr};

void Register(ExitEntry* e) {
  CISCritObject* crit = g_pExitCrit.load();
  if (!crit) {
    CISCritObject* fresh = new CISCritObject;
    // Of two threads registering first, one installs its lock and calls atexit; for the other the
    // failed exchange loads the winner's lock into crit, and it deletes its own.
    if (g_pExitCrit.compare_exchange_strong(crit, fresh)) {
      crit = fresh;
      atexit(&__ReleaseAllProcedures);
    } else {
      delete fresh;
    }
  }
  CISCrit lock(crit);
  e->next = g_pBase;
  g_pBase = e;
}
}  // namespace

void CXReleaseAtExit::AddFunction(void (*fn)(), int priority) {
  Register(new ExitEntry{nullptr, fn, nullptr, nullptr, priority});
}

void CXReleaseAtExit::AddFunction(void (*fn)(void*), void* arg, int priority) {
  Register(new ExitEntry{nullptr, nullptr, fn, arg, priority});
}

void CXReleaseAtExit::ReleaseAllProcedures() {
  for (;;) {
    ExitEntry* e = nullptr;
    {
      // The entry is unlinked under the lock but called outside it, so a procedure may register
      // another, which this loop then runs too.
      CISCrit lock(g_pExitCrit.load());
      e = g_pBase;
      if (e) g_pBase = e->next;
    }
    if (!e) {
      delete g_pExitCrit.exchange(nullptr);
      return;
    }
    if (e->fn) e->fn();
    if (e->fnArg) e->fnArg(e->arg);
    delete e;
  }
}

void __ReleaseAllProcedures() { CXReleaseAtExit::ReleaseAllProcedures(); }
