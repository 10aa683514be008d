/*
 * Measures how long named pieces of code run, in one process-wide table guarded by a lock. A timer
 * claims a table entry when bound, and each scope adds its time to that entry. Every thread with a
 * slot has a chain of scopes: starting one pauses the scope around it, ending one resumes it, so
 * own time excludes nested scopes while total includes them. Scopes of a thread must therefore end
 * in reverse order of their start. PrintSummary then hands out the entries one by one, largest
 * total first.
 */
#include "xtimer.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "iscrit.h"
#include "misclib/tracer.h"
#include "winshare/winshare.h"

namespace {
// The name the timers' reports carry.
const char kSource[] = "XTimer.cpp";

struct TimerEntry {
  int64_t total = 0;  // microseconds, nested scopes included
  int64_t own = 0;    // microseconds while innermost
  // In units of 100 ns, as GetThreadTimes delivers them, unlike the microseconds above.
  uint64_t kernel = 0, user = 0;
  int32_t calls = 0, errors = 0;
  char name[CXTimer::mc_nNameSize] = {};
  char second[CXTimer::mc_nNameSize] = {};
};

// Ties a thread to its innermost running scope. A null current means that the thread has no scope
// running, and another thread may take the slot over.
struct Slot {
  uint32_t thread = 0;
  CXTimer::Scope* current = nullptr;
};

struct Table {
  CISCritObject lock;
  TimerEntry entries[CXTimer::mc_nEntries];
  int used = 0;
  Slot slots[CXTimer::mc_nThreadSlots];
  int slotsUsed = 0;
  int64_t frequency = 1;
};

std::atomic<int> g_level{0};
std::atomic<Table*> g_table{nullptr};
// Made on first use and never deleted, so timers in static storage can use it during start-up and
// shut-down, whatever the order of the source files.
CISCritObject& CreateLock() {
  static CISCritObject* c = new CISCritObject;
  return *c;
}

// Looks without the lock first, then again under it, so that two threads arriving together create
// one table. It is published only after frequency is set, since readers on the fast path take no
// lock.
Table& TheTable() {
  Table* t = g_table.load();
  if (t) return *t;
  CISCrit lock(CreateLock());
  t = g_table.load();
  if (!t) {
    t = new Table;
    winsh::LARGE_INTEGER f{};
    if (winsh::QueryPerformanceFrequency(&f) && f.QuadPart > 0) t->frequency = f.QuadPart;
    g_table.store(t);
  }
  return *t;
}

bool ThreadTimes(uint64_t& kernel, uint64_t& user) {
  winsh::FILETIME c, e, k, u;
  if (!winsh::GetThreadTimes(winsh::GetCurrentThread(), &c, &e, &k, &u)) return false;
  kernel = (uint64_t(k.dwHighDateTime) << 32) | k.dwLowDateTime;
  user = (uint64_t(u.dwHighDateTime) << 32) | u.dwLowDateTime;
  return true;
}

bool Counter(int64_t& now) {
  winsh::LARGE_INTEGER c{};
  if (!winsh::QueryPerformanceCounter(&c)) return false;
  now = c.QuadPart;
  return true;
}

// Cuts names to 63 characters and the terminator; null becomes an empty name.
void Copy(char* to, const char* from) { snprintf(to, CXTimer::mc_nNameSize, "%s", from ? from : ""); }

void TraceLine(const TimerEntry& e, uint32_t thread, bool exit, int64_t elapsedMs) {
  char line[256];
  // An Init line gets seven blanks, the width of "%6d ", so that the thread columns of Init and
  // Exit lines match.
  int n = exit ? snprintf(line, sizeof line, "%6d ", int(elapsedMs)) : snprintf(line, sizeof line, "       ");
  const char* what = exit ? "Exit" : "Init";
  if (e.second[0])
    snprintf(line + n, sizeof line - size_t(n), " [%04X] %s %s-%s", thread, what, e.name, e.second);
  else
    snprintf(line + n, sizeof line - size_t(n), " [%04X] %s %s", thread, what, e.name);
  Tracer(eTracerAlways, "%s\n", line);
}
}  // namespace

CXTimer::CXTimer(const char* name, const char* secondName) { Bind(name, secondName); }

void CXTimer::Bind(const char* name, const char* secondName) {
  if (m_nEntry >= 0) {
    Tracer_Assert(66, kSource, "CXTimer::CXTimer");
    return;
  }
  Table& t = TheTable();
  CISCrit lock(t.lock);
  if (t.used >= mc_nEntries) {
    Tracer_Assert(85, kSource, "CXTimer::CXTimer");
    // With all 200 entries taken, further timers share the last one, which is renamed because its
    // figures no longer belong to a single function.
    m_nEntry = mc_nEntries - 1;
    Copy(t.entries[m_nEntry].name, "All_Other_Timers_Summary");
    Copy(t.entries[m_nEntry].second, "");
    return;
  }
  m_nEntry = t.used++;
  Copy(t.entries[m_nEntry].name, name);
  Copy(t.entries[m_nEntry].second, secondName);
}

int CXTimer::Calls() const {
  if (m_nEntry < 0) return 0;
  Table& t = TheTable();
  CISCrit lock(t.lock);
  return t.entries[m_nEntry].calls;
}

void CXTimer::SetLevel(int level) { g_level.store(level < 0 ? 0 : level); }
int CXTimer::GetLevel() { return g_level.load(); }

CXTimer::Scope::Scope(CXTimer* timer, bool log) { __Start(timer, log); }

// Counts the call, pauses the enclosing scope of the thread and starts the clocks. At level 0 it
// leaves m_bStarted false, so the destructor measures nothing even if the level is raised
// meanwhile.
void CXTimer::Scope::__Start(CXTimer* timer, bool log) {
  m_dwThread = winsh::GetCurrentThreadId();
  if (GetLevel() == 0) return;
  if (!timer || timer->m_nEntry < 0) {
    Tracer_Assert(223, kSource, "CXTimer::__Start");
    return;
  }
  m_nEntry = timer->m_nEntry;
  m_bLog = log;
  Table& t = TheTable();
  {
    CISCrit lock(t.lock);
    Slot* slot = nullptr;
    // The thread's own slot has to be sought first; taking an idle one at once could give a thread
    // two slots and break its chain of paused scopes.
    for (int i = 0; i < t.slotsUsed && !slot; ++i)
      if (t.slots[i].thread == m_dwThread) slot = &t.slots[i];
    for (int i = 0; i < t.slotsUsed && !slot; ++i)
      if (t.slots[i].current == nullptr) {
        slot = &t.slots[i];
        slot->thread = m_dwThread;
      }
    if (!slot && t.slotsUsed < mc_nThreadSlots) {
      slot = &t.slots[t.slotsUsed++];
      slot->thread = m_dwThread;
    }
    // When 20 other threads have scopes running, no slot is left: the scope still counts its call
    // and total time, but no own, kernel or user time.
    if (slot) {
      m_bHasSlot = true;
      m_pPaused = slot->current;
      // __Stop takes the table lock again on this thread, so the lock has to allow re-entry.
      if (m_pPaused) m_pPaused->__Stop();
      slot->current = this;
    }
    ++t.entries[m_nEntry].calls;
  }
  m_bStarted = true;
  if (GetLevel() >= 2 && m_bLog) TraceLine(t.entries[m_nEntry], m_dwThread, false, 0);
  if (!Counter(m_i64Start)) {
    CISCrit lock(t.lock);
    ++t.entries[m_nEntry].errors;
  }
  if (m_bHasSlot) __Resume();
}

// Sets new baselines for the own segment. If the counter fails, m_bOwnRunning stays false and the
// next __Stop adds nothing.
void CXTimer::Scope::__Resume() {
  uint64_t k = 0, u = 0;
  ThreadTimes(k, u);
  m_u64KernelStart = k;
  m_u64UserStart = u;
  m_bOwnRunning = Counter(m_i64OwnStart);
}

void CXTimer::Scope::__Stop() {
  if (m_nEntry < 0) {
    Tracer_Assert(242, kSource, "CXTimer::__Stop");
    return;
  }
  // A second call is harmless: a paused scope, or one stopped by hand, adds its segment once.
  if (!m_bOwnRunning) return;
  m_bOwnRunning = false;
  Table& t = TheTable();
  int64_t now = 0;
  uint64_t k = 0, u = 0;
  // The clocks are read before the lock is taken, so waiting for it is not charged to the
  // function.
  const bool counted = Counter(now);
  const bool times = ThreadTimes(k, u);
  CISCrit lock(t.lock);
  TimerEntry& e = t.entries[m_nEntry];
  if (!counted) {
    ++e.errors;
    return;
  }
  // Ticks become microseconds: 25000 ticks at a frequency of 10000000 give 2500. Multiplying first
  // keeps the fraction of a second.
  e.own += (now - m_i64OwnStart) * 1000000 / t.frequency;
  if (times) {
    e.kernel += k - m_u64KernelStart;
    e.user += u - m_u64UserStart;
  }
}

CXTimer::Scope::~Scope() {
  if (!m_bStarted) {
    // A scope that never started measures nothing; one without its timer is reported.
    if (GetLevel() != 0 && m_nEntry < 0) Tracer_Assert(242, kSource, "CXTimer::__Stop");
    return;
  }
  __Stop();
  Table& t = TheTable();
  int64_t now = 0;
  int64_t elapsedUs = 0;
  if (Counter(now)) elapsedUs = (now - m_i64Start) * 1000000 / t.frequency;
  {
    CISCrit lock(t.lock);
    t.entries[m_nEntry].total += elapsedUs;
  }
  if (GetLevel() >= 2 && m_bLog) TraceLine(t.entries[m_nEntry], m_dwThread, true, elapsedUs / 1000);
  if (!m_bHasSlot) return;
  CISCrit lock(t.lock);
  // Finds the slot by the scope itself, so a scope that is not the innermost one leaves the chain
  // alone.
  for (int i = 0; i < t.slotsUsed; ++i)
    if (t.slots[i].current == this) {
      t.slots[i].current = m_pPaused;
      if (m_pPaused) m_pPaused->__Resume();
      break;
    }
}

// Picks the entry with the largest total, prints it and clears its figures, so repeated calls walk
// down the list until nothing is left. On equal totals the earlier entry comes first.
bool CXTimer::PrintSummary(char* out, int size) {
  if (!out || size <= 0) return false;
  out[0] = 0;
  if (GetLevel() == 0 || !g_table.load()) return false;
  Table& t = TheTable();
  CISCrit lock(t.lock);
  TimerEntry* best = nullptr;
  for (int i = 0; i < t.used; ++i) {
    TimerEntry& e = t.entries[i];
    if ((e.calls || e.errors) && (!best || e.total > best->total)) best = &e;
  }
  if (!best) return false;
  // With a total of 2500000 and own time of 1750000, sub is 750000, the time in nested scopes,
  // printed as 0.750.
  const int64_t own = best->own, sub = best->total - best->own;
  int n = snprintf(out, size_t(size),
                   "Timer calls:%7d   Tot:%4d.%03d   Sub:%4d.%03d   Kernel:%3d.%03d   User:%3d.%03d   %s", best->calls,
                   int(own / 1000000), int(own / 1000 % 1000), int(sub / 1000000), int(sub / 1000 % 1000),
                   int(best->kernel / 10000000), int(best->kernel / 10000 % 1000), int(best->user / 10000000),
                   int(best->user / 10000 % 1000), best->name);
  // snprintf returns the length it wanted to write, so n < size shows that the text so far was not
  // cut and there is room to go on.
  if (best->second[0] && n > 0 && n < size) n += snprintf(out + n, size_t(size - n), "-%s", best->second);
  if (best->errors && n > 0 && n < size) snprintf(out + n, size_t(size - n), "  ******  Errors:%d", best->errors);
  best->total = best->own = 0;
  best->kernel = best->user = 0;
  best->calls = best->errors = 0;
  return true;
}
