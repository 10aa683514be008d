/*
 * Checks the times, call counts and printed lines of CXTimer under a clock that the tests move by
 * hand. SteppedCounter installs itself as the platform model, and a CXTimer::Scope measures from
 * its construction to its destruction. Summary then gathers the lines that PrintSummary hands out
 * one per call. Timer entries and the level belong to the process, so each test runs in a fresh
 * one and sets the level before measuring.
 */
#include "xtimer.h"

#include <gtest/gtest.h>

#include "commonlibs_test/fresh_process.h"

#include <memory>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "quiettracer.h"
#include "winshare/winshare.h"

namespace {
// Counter in microseconds that the test moves; threads use no time of their own.
class SteppedCounter : public winsh::Model {
 public:
  // Installs itself and remembers the model it replaces; the destructor puts that one back, so
  // nested instances must end in reverse order.
  SteppedCounter() { m_pPrevious = winsh::setModel(this); }
  ~SteppedCounter() override { winsh::setModel(m_pPrevious); }
  bool performanceCounter(int64_t& ticks) override {
    ticks = now;
    return !failing;
  }
  int64_t performanceFrequency() override { return 1000000; }
  bool threadTimes(uint64_t& kernel, uint64_t& user) override {
    kernel = kernelTime;
    user = userTime;
    return true;
  }
  int64_t now = 1000;
  bool failing = false;
  // Thread times count in units of 100 ns, 10,000,000 to the second, whereas now counts
  // microseconds.
  uint64_t kernelTime = 0, userTime = 0;

 private:
  winsh::Model* m_pPrevious;
};

std::vector<std::string> Summary() {
  std::vector<std::string> lines;
  char line[512];
  while (CXTimer::PrintSummary(line, sizeof line)) {
    lines.emplace_back(line);
    // Bounds the loop at 11 lines should PrintSummary never report the end.
    if (lines.size() > 10) break;
  }
  return lines;
}

void Measure(CXTimer& t, SteppedCounter& clock, int64_t micros) {
  // The scope must still be open when the clock moves, or the step would not be measured.
  CXTimer::Scope s(&t, false);
  clock.now += micros;
}

TEST(TimerTest, SummaryListsTimersInFallingOrderOfTheirTotalsThenNone) {
  InFreshProcess([&] {
    SteppedCounter clock;
    CXTimer::SetLevel(1);
    // Created in an order that differs from the expected one, so the summary has to sort them.
    CXTimer five("five"), nine("nine"), one("one", "part");
    Measure(five, clock, 5000000);
    Measure(nine, clock, 9000000);
    {
      CXTimer::Scope s(&one, false);
      clock.now += 1000000;
      clock.kernelTime += 15000000;  // 1.5 s
      clock.userTime += 2500;        // 0.25 ms: below the shown precision
    }
    EXPECT_EQ(1, five.Calls());
    const std::vector<std::string> expected = {
        "Timer calls:      1   Tot:   9.000   Sub:   0.000   Kernel:  0.000   User:  0.000   nine",
        "Timer calls:      1   Tot:   5.000   Sub:   0.000   Kernel:  0.000   User:  0.000   five",
        "Timer calls:      1   Tot:   1.000   Sub:   0.000   Kernel:  1.500   User:  0.000   one-part",
    };
    EXPECT_EQ(expected, Summary());
    // Printing the summary also sets the counts back to zero.
    EXPECT_EQ(0, five.Calls());
  });
}

TEST(TimerTest, NestedScopesCountTheInnerTimeAsSubTimeOfTheOuter) {
  InFreshProcess([&] {
    SteppedCounter clock;
    CXTimer::SetLevel(1);
    CXTimer outer("outer"), inner("inner");
    {
      CXTimer::Scope a(&outer, false);
      clock.now += 2000;  // 2 ms own
      {
        CXTimer::Scope b(&inner, false);
        clock.now += 3250000;  // 3.25 s
      }
      clock.now += 1000;
    }
    {
      CXTimer::Scope a(&outer, false);
      clock.now += 4000;
    }
    // The outer total holds only its own time: 2000 + 1000 + 4000 microseconds make 0.007 s, and
    // the inner 3.250 s appears under Sub. The outer line still comes first; its Tot and Sub add
    // up to 3.257 against 3.250.
    const std::vector<std::string> expected = {
        "Timer calls:      2   Tot:   0.007   Sub:   3.250   Kernel:  0.000   User:  0.000   outer",
        "Timer calls:      1   Tot:   3.250   Sub:   0.000   Kernel:  0.000   User:  0.000   inner",
    };
    EXPECT_EQ(expected, Summary());
  });
}

TEST(TimerTest, FailedCounterReadsAreCountedAsErrors) {
  InFreshProcess([&] {
    SteppedCounter clock;
    CXTimer::SetLevel(1);
    CXTimer t("flaky");
    {
      CXTimer::Scope s(&t, false);
      // Set after the scope has read its start, so only the read at the stop fails and one error
      // is counted. The call itself still counts.
      clock.failing = true;
    }
    const std::vector<std::string> expected = {
        "Timer calls:      1   Tot:   0.000   Sub:   0.000   Kernel:  0.000   User:  0.000   flaky  ******  Errors:1"};
    EXPECT_EQ(expected, Summary());
  });
}

TEST(TimerTest, LevelZeroMeasuresNothingAndPrintsNoSummary) {
  InFreshProcess([&] {
    SteppedCounter clock;
    CXTimer::SetLevel(0);
    CXTimer t("quiet");
    Measure(t, clock, 1000000);
    EXPECT_EQ(0, t.Calls());
    EXPECT_TRUE(Summary().empty());
    CXTimer::SetLevel(1);
    // Still empty at level 1, which shows that nothing was recorded at level zero, not merely that
    // printing was off.
    EXPECT_TRUE(Summary().empty());
  });
}

TEST(TimerTest, The201stTimerSharesTheLastEntryNamedAllOtherTimersSummary) {
  InFreshProcess([&] {
    SteppedCounter clock;
    CXTimer::SetLevel(1);
    std::vector<std::unique_ptr<CXTimer>> timers;
    CAssertProbe probe;
    // Timers 0 to 199 take an entry each; the 201st finds none left, asserts once and shares entry
    // 199.
    for (int i = 0; i < 201; ++i) timers.push_back(std::make_unique<CXTimer>(("t" + std::to_string(i)).c_str()));
    EXPECT_EQ(1, probe.Count());
    EXPECT_EQ(85, probe.LastLine());
    EXPECT_EQ(199, timers[199]->Entry());
    EXPECT_EQ(199, timers[200]->Entry());
    Measure(*timers[199], clock, 2000000);
    Measure(*timers[200], clock, 1000000);
    Measure(*timers[0], clock, 500000);
    // The shared entry adds up both timers, 2 s + 1 s in two calls, and no longer shows the name
    // t199. Timers that were never measured are not listed.
    const std::vector<std::string> expected = {
        "Timer calls:      2   Tot:   3.000   Sub:   0.000   Kernel:  0.000   User:  0.000   All_Other_Timers_Summary",
        "Timer calls:      1   Tot:   0.500   Sub:   0.000   Kernel:  0.000   User:  0.000   t0",
    };
    EXPECT_EQ(expected, Summary());
  });
}

TEST(TimerTest, BindingATimerTwiceIsReportedAndKeepsTheFirstEntry) {
  InFreshProcess([&] {
    CXTimer::SetLevel(1);
    CXTimer t("once");
    const int entry = t.Entry();
    CAssertProbe probe;
    t.Bind("again", nullptr);
    EXPECT_EQ(66, probe.LastLine());
    // The second name is refused and the timer goes on using its first entry.
    EXPECT_EQ(entry, t.Entry());
  });
}

TEST(TimerTest, AScopeWithoutItsTimerIsReportedAtStartAndStop) {
  InFreshProcess([&] {
    CXTimer::SetLevel(1);
    CAssertProbe probe;
    { CXTimer::Scope s(nullptr, true); }
    ASSERT_EQ(2, probe.Count());
    EXPECT_TRUE(probe.Saw("CXTimer::__Stop"));
    EXPECT_TRUE(probe.Saw("CXTimer::__Start"));
    // The scope starts and then ends within one line, so the last assertion is the one from the
    // stop.
    EXPECT_EQ(242, probe.LastLine());
  });
}

TEST(TimerTest, AtLevelTwoOnlyScopesWithTheLogFlagWriteInitAndExitLines) {
  InFreshProcess([&] {
    SteppedCounter clock;
    CXTimer::SetLevel(2);
    CXTimer logged("trvLogged", "x"), silent("trvSilent");
    char thread[16];
    // The trace shows the thread id as four hex digits, so the expected text can only be built at
    // run time.
    snprintf(thread, sizeof thread, "%04X", winsh::GetCurrentThreadId());
    std::string out;
    {
      CQuietTracer quiet;
      {
        CXTimer::Scope s(&logged, true);
        // 42000 microseconds appear as 42 in the Exit line, which gives the elapsed milliseconds;
        // the Init line has blanks there.
        clock.now += 42000;
      }
      Measure(silent, clock, 1000);
      out = quiet.Output();
    }
    EXPECT_EQ(
        std::string("        [") + thread + "] Init trvLogged-x\n" + "    42  [" + thread + "] Exit trvLogged-x\n",
        out);
    // At level 1 the log flag alone writes nothing.
    CXTimer::SetLevel(1);
    {
      CQuietTracer quiet;
      {
        CXTimer::Scope s(&logged, true);
        clock.now += 1000;
      }
      out = quiet.Output();
    }
    EXPECT_EQ("", out);
  });
}
}  // namespace
