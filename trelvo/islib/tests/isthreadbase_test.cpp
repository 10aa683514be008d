/*
 * Checks the life of a library thread object: its reference counts, the stop request, the count of
 * running threads and the callbacks. Two small workers stand in for real ones, one that waits
 * until stopped and one that returns at once. Threads end on their own time, so the tests poll
 * shared counters with Eventually instead of joining.
 */
#include "isthreadbase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "assertprobe.h"
#include "quiettracer.h"

namespace {

// Atomic because the last reference may go in the worker thread, which then runs the destructor.
std::atomic<int> g_nDestroyed{0};

// Waits on its wake event until asked to stop; can be held in MainThread.
class CWorker : public CISThreadBase {
 public:
  explicit CWorker(CXEvent* gate = nullptr) : m_pGate(gate) {}
  ~CWorker() override { ++g_nDestroyed; }
  int MainThread() override {
    m_nCountSeen = ms_lThreadsRunningCount.load();
    // The gate comes before the stop loop, so a held worker cannot end even when a stop is already
    // requested.
    if (m_pGate) m_pGate->WaitForEvent(IS_INFINITE);
    while (!IsStopRequested()) m_xWakeEvent.WaitForEvent(IS_INFINITE);
    return 7;
  }
  CXEvent* m_pGate;
  int m_nCountSeen = 0;
};

// Waits (bounded) until cond holds.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 20000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Asks once more, so a condition that came true during the last sleep still counts; cond must
  // therefore be harmless to repeat.
  return cond();
}

TEST(ThreadBase, StartReturnsWithTheCountRaised) {
  const int before = CISThreadBase::ms_lThreadsRunningCount.load();
  auto* w = new CWorker();
  w->AddRef___();
  w->AddRef_Creator();
  ASSERT_TRUE(w->StartThread());
  EXPECT_EQ(CISThreadBase::ms_lThreadsRunningCount.load(), before + 1);
  EXPECT_NE(w->GetWorkerThreadId(), 0u);
  w->Release_Creator();  // stop request
  w->Release___();
  EXPECT_TRUE(Eventually([&] { return CISThreadBase::ms_lThreadsRunningCount.load() == before; }));
}

TEST(ThreadBase, ObjectOutlivesItsOutsideReferences) {
  g_nDestroyed = 0;
  CXEvent gate;
  auto* w = new CWorker(&gate);
  w->AddRef___();
  ASSERT_TRUE(w->StartThread());
  w->Release___();  // only the thread's own reference is left
  EXPECT_EQ(g_nDestroyed.load(), 0);
  // The flag is set before the gate opens. In the other order the worker could find no stop
  // request and sleep on a wake event that nobody sets.
  w->m_bStopRequested = true;
  gate.SetEvent();
  EXPECT_TRUE(Eventually([] { return g_nDestroyed.load() == 1; }));
}

TEST(ThreadBase, StopBeforeStartOnlySetsTheFlag) {
  auto* w = new CWorker();
  w->AddRef___();
  w->ReleasedByCreator();
  EXPECT_TRUE(w->IsStopRequested());
  EXPECT_FALSE(w->IsRunning());
  w->Release___();
}

std::atomic<int> g_nJoinable{0};

// Counts the calling thread when it was started joinable: nobody joins the library's threads,
// so a joinable one would never be reclaimed once it ends.
void CountIfJoinable() {
  pthread_attr_t attr;
  // Starts as joinable so that a failed attribute query is counted too, not passed over.
  int state = PTHREAD_CREATE_JOINABLE;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getdetachstate(&attr, &state);
    pthread_attr_destroy(&attr);
  }
  if (state != PTHREAD_CREATE_DETACHED) ++g_nJoinable;
}

// Returns at once: start and end cost nothing but the thread itself.
class CQuickWorker : public CISThreadBase {
 public:
  ~CQuickWorker() override { ++g_nDestroyed; }
  int MainThread() override {
    CountIfJoinable();
    return 0;
  }
};

bool TextCb(EThreadCBAction, void*, const CISGuidBase&, const CLBText&) { return true; }

TEST(ThreadBase, NullCallbackRestoresTheDefault) {
  auto* w = new CWorker();
  w->AddRef___();
  int ctx = 0;
  w->SetCallback(&TextCb, &ctx);
  EXPECT_EQ(w->m_pTextContext, &ctx);
  // The cast picks the overload. A null callback drops the context as well, even though one is
  // passed.
  w->SetCallback(static_cast<ThreadTextCallback>(nullptr), &ctx);
  EXPECT_EQ(w->m_pTextContext, nullptr);
  EXPECT_NE(w->m_pfnTextCallback, &TextCb);
  w->SetCallback(&TextCb, &ctx);
  w->ClearCallbacks();
  EXPECT_EQ(w->m_pTextContext, nullptr);
  EXPECT_NE(w->m_pfnTextCallback, &TextCb);
  CQuietTracer quiet;
  CAssertProbe probe;
  EXPECT_FALSE(w->UpdateStatistics());
  EXPECT_EQ(probe.Count(), 1);
  w->Release___();
}

TEST(ThreadBase, ManyStartStopCyclesEndEveryThread) {
  g_nDestroyed = 0;
  g_nJoinable = 0;
  const int before = CISThreadBase::ms_lThreadsRunningCount.load();
  const int kCycles = 10000;
  for (int i = 0; i < kCycles; ++i) {
    // Every hundredth worker waits for its stop request: 100 of the 10000, the other 9900 being
    // quick ones.
    CISThreadBase* w = (i % 100 == 0) ? static_cast<CISThreadBase*>(new CWorker()) : new CQuickWorker();
    w->AddRef___();
    // A quick worker may end before the next lines run; the outside references keep w valid until
    // Release___.
    w->AddRef_Creator();
    ASSERT_TRUE(w->StartThread());
    w->Release_Creator();
    w->Release___();
  }
  EXPECT_TRUE(Eventually([&] { return g_nDestroyed.load() == kCycles; }));
  EXPECT_TRUE(Eventually([&] { return CISThreadBase::ms_lThreadsRunningCount.load() == before; }));
  // Quick workers count themselves before they are destroyed, so the figure is final once all
  // destructors have run.
  EXPECT_EQ(g_nJoinable.load(), 0);
}

}  // namespace
