// The connection controller and its workers with fake connection items, on
// the replaceable clock.
#include "xtcpcontroller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "logsink.h"
#include "programpath.h"
#include "quiettracer.h"
#include "tempdir.h"
#include "tracelevel.h"
#include "waitfor.h"
#include "xsettings.h"
#include "xtcpitem.h"
#include "xx.h"

namespace {

CLBText Text(const std::string& s) { return CLBText(reinterpret_cast<const UTF8*>(s.c_str())); }

// A connection item that counts its passes: true for the first n passes
// (n < 0: always) and false once closed.
class FakeItem : public CXTcpItem {
 public:
  FakeItem(CXTcpController* controller, int passes, bool slow = false)
      : CXTcpItem(true, controller, nullptr, nullptr), m_nLeft(passes), m_bSlow(slow) {}
  bool Process() override {
    ++m_nPasses;
    // A slow pass keeps items waiting for workers.
    if (m_bSlow) usleep(1000);
    if (m_bClosed.load()) return false;
    if (m_nLeft.load() < 0) return true;
    return m_nLeft.fetch_sub(1) > 0;
  }
  void CloseConnection() override {
    ++m_nCloses;
    m_bClosed = true;
  }
  std::atomic<int> m_nPasses{0}, m_nCloses{0};
  std::atomic<bool> m_bClosed{false};
  std::atomic<int> m_nLeft;
  bool m_bSlow;
};

class Controller : public ::testing::Test {
 protected:
  Controller() : m_xProgram(m_xDir.File("program")) {}
  CXPointer<CXX> Root(EStorage storage, const std::vector<std::string>& lines = {}) {
    CXPointer<CXSettings> s = CXSettings::NewObject(false);
    s->SetType(nullptr, storage);
    s->Set____ServerPath(Text(m_xDir.File("store")));
    for (const auto& l : lines) EXPECT_TRUE(s->SetParameterValue(Text(l), true)) << l;
    m_aSettings.push_back(s);
    return CXPointer<CXX>(CXX::NewObject(storage, m_pCommon.get(), s.get(), nullptr, false));
  }
  // Stops the controller with the fake clock ticking and waits for its end.
  static void Stop(CXTcpController* c, CFakeClock* clock) {
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done.load()) {
        if (clock) clock->Advance(1);
        usleep(200);
      }
    });
    c->ReleasedByCreator();
    EXPECT_TRUE(WaitFor([&] { return !c->IsRunning(); }));
    done = true;
    ticker.join();
  }

  CQuietTracer m_xQuiet;
  CTempDir m_xDir;
  CProgramPath m_xProgram;
  CXPointer<CISSyncCommon> m_pCommon{new CISSyncCommon()};
  std::vector<CXPointer<CXSettings>> m_aSettings;
};

TEST_F(Controller, Limits) {
  struct Case {
    EStorage storage;
    std::vector<std::string> settings;
    int initial, limit;
  } cases[] = {
      {EStorage_Server, {"SERVERMAXTHREADS=1"}, 0, 3},
      {EStorage_Server, {"SERVERMAXTHREADS=5000"}, 0, 2000},
      {EStorage_Server, {"SERVERDEFAULTTHREADS=200"}, 10, 10},
      {EStorage_Server, {"SERVERDEFAULTTHREADS=200", "SERVERMAXTHREADS=500"}, 100, 500},
      {EStorage_Server, {}, 0, 10},
      {EStorage_Client, {}, 1, 5},
  };
  for (const Case& k : cases) {
    CXPointer<CXX> root = Root(k.storage, k.settings);
    CXPointer<CXTcpController> c(new CXTcpController(root.get()));
    EXPECT_EQ(c->GetInitialWorkers(), k.initial);
    EXPECT_EQ(c->GetWorkerLimit(), k.limit);
    c->ReleasedByCreator();
  }
  CXPointer<CXTcpController> none(new CXTcpController(nullptr));
  EXPECT_EQ(none->GetInitialWorkers(), 1);
  EXPECT_EQ(none->GetWorkerLimit(), 5);
  none->ReleasedByCreator();
}

TEST_F(Controller, GrowthRule) {
  CFakeClock clock;
  clock.SetTickMs(100000);
  CXPointer<CXX> root = Root(EStorage_Server);
  CXPointer<CXTcpController> c(new CXTcpController(root.get()));
  // Not started: the rule alone, called as the controller's cycle calls it.
  c->__StartThreadIfNeeded(1);
  EXPECT_EQ(c->GetWorkersStarted(), 1);
  EXPECT_EQ(c->GetLargestReadyQueue(), 1);
  // Time gate: nothing before 2 s have passed.
  clock.Advance(1000);
  c->__StartThreadIfNeeded(12);
  EXPECT_EQ(c->GetWorkersStarted(), 1);
  clock.Advance(1001);
  c->__StartThreadIfNeeded(12);
  EXPECT_EQ(c->GetWorkersStarted(), 2);
  clock.Advance(2001);
  c->__StartThreadIfNeeded(12);
  EXPECT_EQ(c->GetWorkersStarted(), 3);
  // 12 waiting, 3 workers: (12 + 4) / 4 = 4 > 3, but only 2 s after the last start.
  clock.Advance(1999);
  c->__StartThreadIfNeeded(12);
  EXPECT_EQ(c->GetWorkersStarted(), 3);
  clock.Advance(2);
  c->__StartThreadIfNeeded(12);
  EXPECT_EQ(c->GetWorkersStarted(), 4);
  // Four workers for 12 waiting are enough; 50 waiting always ask for one more.
  clock.Advance(5000);
  c->__StartThreadIfNeeded(12);
  EXPECT_EQ(c->GetWorkersStarted(), 4);
  c->__StartThreadIfNeeded(50);
  EXPECT_EQ(c->GetWorkersStarted(), 5);
  EXPECT_EQ(c->GetLargestReadyQueue(), 50);
  Stop(c.get(), &clock);
}

TEST_F(Controller, DefaultServerStartsOneWorkerWithTheFirstItem) {
  CFakeClock clock;
  clock.SetTickMs(100000);
  CXPointer<CXX> root = Root(EStorage_Server);
  CXPointer<CXTcpController> c = CXTcpController::NewObject(root.get());
  // The start wait, then the controller's first cycle wait, which the frozen clock holds.
  EXPECT_TRUE(WaitFor([&] { return clock.WaitCount() >= 2; }));
  EXPECT_EQ(c->GetWorkersStarted(), 0);
  CXPointer<FakeItem> item(new FakeItem(c.get(), -1));
  c->AddItem(item.get());
  EXPECT_TRUE(WaitFor([&] { return item->m_nPasses.load() > 100; }));
  EXPECT_EQ(c->GetWorkersStarted(), 1);
  Stop(c.get(), &clock);
}

TEST_F(Controller, SixtyWaitingAddOneWorkerPerTwoSecondsUpToTheLimit) {
  CFakeClock clock;
  clock.SetTickMs(100000);
  CXPointer<CXX> root = Root(EStorage_Server);
  CXPointer<CXTcpController> c = CXTcpController::NewObject(root.get());
  std::vector<CXPointer<FakeItem>> items;
  for (int i = 0; i < 60; ++i) items.emplace_back(new FakeItem(c.get(), -1, true));
  for (auto& i : items) c->AddItem(i.get());
  EXPECT_TRUE(WaitFor([&] { return c->GetWorkersStarted() == 1; }));
  for (int step = 2; step <= 12; ++step) {
    // The controller cycles many times at one time: no second start.
    const size_t waits = clock.WaitCount();
    EXPECT_TRUE(WaitFor([&] { return clock.WaitCount() > waits + 50; }));
    EXPECT_EQ(c->GetWorkersStarted(), std::min(step - 1, 10));
    clock.Advance(2001);
    if (step <= 10) {
      EXPECT_TRUE(WaitFor([&] { return c->GetWorkersStarted() == step; })) << step;
    }
  }
  EXPECT_EQ(c->GetWorkersStarted(), 10);
  EXPECT_EQ(c->GetWorkerLimit(), 10);
  Stop(c.get(), &clock);
  // Workers are never retired before the shutdown.
  EXPECT_EQ(c->GetWorkersStarted(), 10);
}

TEST_F(Controller, EveryHandBackWakesTheControllerWhoseWaitIsTheIdleFallback) {
  CFakeClock clock;
  clock.SetTickMs(100000);
  CXPointer<CXTcpController> c = CXTcpController::NewObject(nullptr);  // one worker from the start
  CXPointer<FakeItem> item(new FakeItem(c.get(), -1));
  c->AddItem(item.get());
  // Without any tick the item keeps passing: every hand-back wakes the controller.
  EXPECT_TRUE(WaitFor([&] { return item->m_nPasses.load() > 200; }));
  size_t controllerWaits = 0;
  for (uint32_t w : clock.Waits()) {
    // The controller's waits; the others are the worker's and the start's.
    if (w != 10000u && w != 5000u && w != 100u && w != UINT32_MAX) {
      EXPECT_EQ(w, uint32_t(CXTcpController::mc_nIdleMs));
      ++controllerWaits;
    }
  }
  EXPECT_GT(controllerWaits, 0u);
  Stop(c.get(), &clock);
}

TEST_F(Controller, ReleaseClosesEveryItemThenEnds) {
  CTraceLevel level(2);
  CXPointer<CXX> root = Root(EStorage_Server, {"SERVERDEFAULTTHREADS=2"});
  CXPointer<CXTcpController> c = CXTcpController::NewObject(root.get());
  std::vector<CXPointer<FakeItem>> items;
  for (int i = 0; i < 5; ++i) items.emplace_back(new FakeItem(c.get(), -1));
  for (auto& i : items) c->AddItem(i.get());
  EXPECT_TRUE(WaitFor([&] {
    for (auto& i : items)
      if (i->m_nPasses.load() < 3) return false;
    return true;
  }));
  CLogSink log;
  Stop(c.get(), nullptr);
  for (auto& i : items) {
    EXPECT_GE(i->m_nCloses.load(), 1);
    EXPECT_TRUE(i->m_bClosed.load());
  }
  EXPECT_EQ(c->GetItemCount(), 0);
  bool seen = false;
  for (const auto& l : log.LogLines())
    seen = seen || (l.first == 3 && l.second == "Controller threads: 2 started    10 allowed    " +
                                                    std::to_string(c->GetLargestReadyQueue()) + " maxqueue\n");
  EXPECT_TRUE(seen);
  // The item keeps its owner's reference only.
  for (auto& i : items) EXPECT_EQ(i->GetRefCounter(), 1u);
}

}  // namespace
