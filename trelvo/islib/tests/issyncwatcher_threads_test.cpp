/*
 * Drives the folder watcher through its public calls and checks what it reports, when, and what it
 * writes to traces and the event log. The fixture builds a watcher over a temporary folder with a
 * fake clock. Most tests feed events by hand with Inject, poll with GetChangedIndex or
 * GetSettleWaitMs, and then reset the change so that the next one can be told apart. The monitor
 * factory and the thread table are static, so each fixture has to leave them as it found them. The
 * last test swaps in the real monitor and waits in real time.
 */
#include "issyncwatcher.h"

#include <gtest/gtest.h>

#include "commonlibs_test/fresh_process.h"
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "assertprobe.h"
#include "common/accessmon.h"
#include "fakeclock.h"
#include "logsink.h"
#include "programpath.h"
#include "tempdir.h"
#include "xlog.h"
#include "xsettings.h"
#include "xx.h"

namespace fs = std::filesystem;

namespace {

const std::string kHome = TestHomeFolder();

CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }

// A client context with a watcher over folders of the test's own.
class Watcher : public ::testing::Test {
 protected:
  // m_xProgram takes its path from m_xDir, which works because m_xDir is declared, and therefore
  // built, before it.
  explicit Watcher(bool manual = true) : m_xProgram(m_xDir.File("program")) {
    // The factory has to be chosen before the first AddWatch; with the manual one, events come
    // from Inject instead of the disk.
    CISSyncWatcherThread::ms_pfnCreateMonitor = manual ? &accessmonCreateManual : &accessmonCreate;
    m_xClock.SetTime(1700000000);
    m_pSettings = CXSettings::NewObject(false);
    m_pSettings->SetType(nullptr, 0);
    m_pRoot = CXX::NewObject(EStorage_Client, nullptr, m_pSettings.get(), nullptr, false);
    m_pWatcher = CISSyncWatcher::NewObject(m_pRoot.get());
    fs::create_directory(P("sync"));
  }
  // Watches are cleared while the settings, root and folder still exist. The factory is static, so
  // without the restore a manual monitor would carry over into later tests.
  ~Watcher() override {
    m_pWatcher->Clear();
    CISSyncWatcherThread::ms_pfnCreateMonitor = &accessmonCreate;
  }
  std::string P(const std::string &rel) const { return m_xDir.File(rel); }
  // Feeds one event to the monitor of watch index, as the kernel would report it.
  void Inject(int index, int kind, const char *name) {
    // The monitor is looked up by watch ID, not by index. A failed ASSERT leaves only this helper,
    // so the calling test runs on.
    AccessMonitorInstance *m = CISSyncWatcherThread::GetMonitor(m_pWatcher->GetWatchID(index));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(accessmonInject(m, kind, name), 1);
  }
  // A watch on sync whose first (set-up) change has been taken.
  int Settled() {
    // A new watch starts with a change already pending. Without the reset, the next Changed call
    // would be true before any event was injected.
    const int i = m_pWatcher->AddWatch(Text(P("sync")));
    m_pWatcher->ResetAllChanges(i);
    return i;
  }
  // True when the watch has a pending change (of any age), which is then reset.
  bool Changed(int index) {
    bool any = false;
    const int found = m_pWatcher->GetChangedIndex(0, &any);
    m_pWatcher->ResetChangedIndex(-1);
    return found == index;
  }

  // Members are destroyed in reverse order: the watcher goes before the root and settings it was
  // built from, and the folder and clock go last.
  CFakeClock m_xClock;
  CTempDir m_xDir;
  CProgramPath m_xProgram;
  CXPointer<CXSettings> m_pSettings;
  CXPointer<CXX> m_pRoot;
  CXPointer<CISSyncWatcher> m_pWatcher;
};

// Paths are compared without regard to case, so the second add returns index 0 and sync gets 1,
// not 2. An unwatched path gives -1, and an index beyond the two watches gives an empty path.
TEST_F(Watcher, TheSameFolderInAnotherCaseIsOneWatch) {
  fs::create_directory(P("Case"));
  const int a = m_pWatcher->AddWatch(Text(P("Case")));
  const int b = m_pWatcher->AddWatch(Text(P("CASE")));
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(m_pWatcher->AddWatch(Text(P("sync"))), 1);
  EXPECT_EQ(m_pWatcher->GetWatchIndex(Text(P("case"))), 0);
  EXPECT_EQ(m_pWatcher->GetWatchIndex(Text(P("other"))), -1);
  EXPECT_EQ(m_pWatcher->GetPathName(7).lengthWide(), 0);
}

// The threshold is inclusive: the set-up change counts as 86400 seconds old, so 86401 misses it
// and 86400 finds it. Neither a miss nor GetChangedIndex consumes the change, and moving the wall
// clock by 5000 seconds does not alter the result.
TEST_F(Watcher, ANewWatchReportsAChangeOneDayOldUntilReset) {
  const int i = m_pWatcher->AddWatch(Text(P("sync")));
  EXPECT_FALSE(m_pWatcher->GetAndResetChanges(i, 86401));
  EXPECT_EQ(m_pWatcher->GetChangedIndex(86400), i);
  m_xClock.SetTime(1700000000 + 5000);
  EXPECT_EQ(m_pWatcher->GetChangedIndex(86400), i);
  EXPECT_TRUE(m_pWatcher->GetAndResetChanges(i, 86400));
  // Starts as true so that the check below proves the call itself writes false.
  bool any = true;
  EXPECT_EQ(m_pWatcher->GetChangedIndex(0, &any), -1);
  EXPECT_FALSE(any);
}

TEST_F(Watcher, ReportsWhatMattersAndNotWhatTheFilterOrTheFileLayerMakes) {
  fs::create_directory(P("sync/sub"));
  CTempDir::Write(P("sync/a.txt"), "a");
  CTempDir::Write(P("sync/a.$$$"), "t");
  CTempDir::Write(P("sync/backup~"), "l");
  CTempDir::Write(P("sync/sub/deep.txt"), "d");
  // The files are written before the watch settles, so only the injected events count in the table
  // below.
  const int i = Settled();
  // Names ending in .$$$ are dropped for create, modify and delete alike, even when the file is
  // not on disk. A deletion of an unfiltered name is reported, and so is a change below a
  // subfolder. Changed resets after each row, so one row cannot satisfy the next.
  const struct {
    int kind;
    const char *name;
    bool reported;
  } cases[] = {
      {ACCESSMON_MODIFY, "a.txt", true},        {ACCESSMON_CREATE, "a.txt", true},
      {ACCESSMON_CREATE, "a.$$$", false},       {ACCESSMON_MODIFY, "a.$$$", false},
      {ACCESSMON_DELETE, "gone.$$$", false},    {ACCESSMON_MODIFY, "backup~", false},
      {ACCESSMON_CREATE, "sub", true},          {ACCESSMON_DELETE, "removed", true},
      {ACCESSMON_MODIFY, "sub/deep.txt", true}, {ACCESSMON_MODIFY, "", true},  // events were lost
  };
  for (const auto &c : cases) {
    Inject(i, c.kind, c.name);
    EXPECT_EQ(Changed(i), c.reported) << c.name;
  }
}

TEST_F(Watcher, StartStopAndTheFirstChangeGoToTheEventLogWhenSubscribed) {
  // The subscription and the log queue are process-wide statics; a separate process keeps them
  // away from the other tests.
  InFreshProcess([&] {
    // Only starts and first changes are subscribed: stops stay out of the log.
    CXPointer<__CXLog> sub = __CXLog::GetNewObject();
    sub->SetInterest(EXLog_WatchStarted);
    sub->SetInterest(EXLog_FirstChange);
    sub->__RefreshBits();
    const std::string sync = P("sync");
    // Walks the queue without removing anything, so each call returns the whole log so far and
    // expected only ever grows by appending.
    auto entries = [] {
      std::vector<std::pair<int, std::string>> out;
      for (CXLogItem *e = __CXLog::ms_xLogQueue__.GetFirst(); e != nullptr; e = __CXLog::ms_xLogQueue__.GetNext(e))
        out.emplace_back(int(e->m_eKind), reinterpret_cast<const char *>(e->m_sText1.BufferUTF8Const()));
      return out;
    };
    const int i = Settled();
    // Whatever Settled logged becomes the baseline. Only its first entry is pinned down: kind 1
    // with the path of sync.
    std::vector<std::pair<int, std::string>> expected = entries();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected.front(), std::make_pair(1, sync));
    // The first change after a reset is logged, the second one before the next reset is not.
    Inject(i, ACCESSMON_MODIFY, "a.txt");
    // Polling leaves the change pending, which is why b.txt adds no entry until ResetChangedIndex
    // has run.
    m_pWatcher->GetChangedIndex(0);
    expected.emplace_back(3, sync);
    EXPECT_EQ(entries(), expected);
    Inject(i, ACCESSMON_MODIFY, "b.txt");
    m_pWatcher->GetChangedIndex(0);
    EXPECT_EQ(entries(), expected);
    m_pWatcher->ResetChangedIndex(i);
    Inject(i, ACCESSMON_CREATE, "c.txt");
    m_pWatcher->GetChangedIndex(0);
    expected.emplace_back(3, sync);
    EXPECT_EQ(entries(), expected);
    m_pWatcher->DeleteWatch(i);
    EXPECT_EQ(entries(), expected);
    __CXLog::ReleaseAllocatedResources();
  });
}

// SetFile with true opens the ignore period and false closes it with a short tail. Closed at
// second 0, the file is still hidden at seconds 0 and 1 and visible at second 2, when its entry is
// gone from the count as well.
TEST_F(Watcher, AFileTheEngineWritesIsHiddenOnlyForAShortWhileAfterward) {
  CTempDir::Write(P("sync/restored.txt"), "r");
  const int i = Settled();
  const CLBText file = Text(P("sync/restored.txt"));
  CISSyncWatcherIgnoreFile::SetFile(file, true);
  Inject(i, ACCESSMON_MODIFY, "restored.txt");
  EXPECT_FALSE(Changed(i));
  // The path is spelled in another case on purpose: it has to close the entry opened above, not
  // make a second one.
  CISSyncWatcherIgnoreFile::SetFile(Text(P("SYNC/Restored.TXT")), false);
  Inject(i, ACCESSMON_MODIFY, "restored.txt");
  EXPECT_FALSE(Changed(i));
  m_xClock.SetTime(1700000000 + 1);
  Inject(i, ACCESSMON_MODIFY, "restored.txt");
  EXPECT_FALSE(Changed(i));
  // The user's later edits are reported again.
  m_xClock.SetTime(1700000000 + 2);
  Inject(i, ACCESSMON_MODIFY, "restored.txt");
  EXPECT_TRUE(Changed(i));
  EXPECT_EQ(CISSyncWatcherIgnoreFile::GetCount(), 0);
}

TEST_F(Watcher, AChangeYoungerThanTheThresholdIsPendingButNotYetDue) {
  CTempDir::Write(P("sync/f"), "f");
  const int i = Settled();
  Inject(i, ACCESSMON_MODIFY, "f");
  bool any = false;
  // The change has age 0, below the threshold of 1, so no index is returned while the flag still
  // tells that something is pending.
  EXPECT_EQ(m_pWatcher->GetChangedIndex(1, &any), -1);
  EXPECT_TRUE(any);
  EXPECT_EQ(m_pWatcher->GetChangedIndex(-1, &any), -1);
  // The wall clock's next second alone does not make it due: the age runs on the monotonic tick.
  m_xClock.SetTime(1700000000 + 1);
  EXPECT_EQ(m_pWatcher->GetChangedIndex(1, &any), -1);
  // One second on the tick brings the age to exactly 1, which meets the threshold.
  m_xClock.Advance(1000);
  EXPECT_EQ(m_pWatcher->GetChangedIndex(1, &any), i);
  // Here -1 does take the pending change, unlike in GetChangedIndex above.
  EXPECT_TRUE(m_pWatcher->GetAndResetChanges(i, -1));
  EXPECT_EQ(m_pWatcher->GetChangedIndex(1, &any), -1);
  EXPECT_FALSE(any);
}

// The settle counts from the moment the monitor reported the first change, however late the watcher is
// polled, and ends at its millisecond: the sync thread waits exactly until then.
TEST_F(Watcher, TheSettleEndsOneSecondAfterTheFirstReportedChangeToTheMillisecond) {
  CTempDir::Write(P("sync/f"), "f");
  const int i = Settled();
  // -1 means nothing is pending, as distinct from 0, which means a change is due now.
  EXPECT_EQ(m_pWatcher->GetSettleWaitMs(1), -1);
  m_xClock.SetTickMs(50000);
  Inject(i, ACCESSMON_MODIFY, "f");
  m_xClock.Advance(700);
  // A later change before the first poll keeps the first one's time.
  Inject(i, ACCESSMON_MODIFY, "f");
  // 1000 - 700 leaves 300 ms, and 2000 - 700 leaves 1300. Had the second event restarted the
  // period, the first figure would be 1000.
  EXPECT_EQ(m_pWatcher->GetSettleWaitMs(1), 300);
  EXPECT_EQ(m_pWatcher->GetSettleWaitMs(2), 1300);
  // At 999 ms one millisecond remains and the change is not yet due; at 1000 both calls switch
  // together.
  m_xClock.Advance(299);
  EXPECT_EQ(m_pWatcher->GetSettleWaitMs(1), 1);
  EXPECT_EQ(m_pWatcher->GetChangedIndex(1), -1);
  m_xClock.Advance(1);
  EXPECT_EQ(m_pWatcher->GetSettleWaitMs(1), 0);
  EXPECT_EQ(m_pWatcher->GetChangedIndex(1), i);
  EXPECT_TRUE(m_pWatcher->GetAndResetChanges(i, 1));
  EXPECT_EQ(m_pWatcher->GetSettleWaitMs(1), -1);
  // A new watch's set-up change is due at once.
  fs::create_directory(P("other"));
  m_pWatcher->AddWatch(Text(P("other")));
  EXPECT_EQ(m_pWatcher->GetSettleWaitMs(1), 0);
}

TEST_F(Watcher, TheLastDeletedWatchReleasesTheWorkerAndTheNextAddMakesOne) {
  EXPECT_FALSE(m_pWatcher->HasWorker());
  const int i = m_pWatcher->AddWatch(Text(P("sync")));
  EXPECT_TRUE(m_pWatcher->HasWorker());
  // The sink has to exist before the delete to catch its trace line.
  CLogSink sink;
  EXPECT_TRUE(m_pWatcher->DeleteWatch(i));
  EXPECT_TRUE(sink.SawTrace("Watcher stopped:   " + P("sync")));
  EXPECT_FALSE(m_pWatcher->HasWorker());
  EXPECT_FALSE(m_pWatcher->DeleteWatch(0));
  EXPECT_EQ(CISSyncWatcherThread::GetTableCapacity(), 0);
  m_pWatcher->AddWatch(Text(P("sync")));
  EXPECT_TRUE(m_pWatcher->HasWorker());
}

// Watches 1 to 20 fit the first block, and the 21st (n = 20) raises the capacity to 40. The start
// at 0 relies on earlier fixtures having cleared their watches.
TEST_F(Watcher, TheTableGrowsByTwentyAndReusesFreedSlotsFirst) {
  EXPECT_EQ(CISSyncWatcherThread::GetTableCapacity(), 0);
  for (int n = 0; n < 21; ++n) {
    fs::create_directory(P("w" + std::to_string(n)));
    m_pWatcher->AddWatch(Text(P("w" + std::to_string(n))));
    EXPECT_EQ(CISSyncWatcherThread::GetTableCapacity(), n < 20 ? 20 : 40) << n;
  }
  EXPECT_EQ(CISSyncWatcherThread::GetTableCount(), 21);
  m_pWatcher->DeleteWatch(3);
  m_pWatcher->AddWatch(Text(P("sync")));
  EXPECT_EQ(CISSyncWatcherThread::GetTableCount(), 21);
  EXPECT_EQ(CISSyncWatcherThread::GetTableCapacity(), 40);
}

TEST_F(Watcher, RemovedFoldersAndLostEntriesEndTheirWatches) {
  fs::create_directory(P("gone"));
  const int keep = m_pWatcher->AddWatch(Text(P("sync")));
  m_pWatcher->AddWatch(Text(P("gone")));
  // No event is injected for the removal, so it is left to ValidateWatchers to notice it.
  fs::remove(P("gone"));
  {
    CLogSink sink;
    m_pWatcher->ValidateWatchers();
    EXPECT_TRUE(sink.SawTrace("Watcher stopped:   " + P("gone")));
  }
  EXPECT_EQ(m_pWatcher->GetWatchCount(), 1);
  // The table entry vanishes under the watch: reported once, then silent.
  m_pWatcher->ResetAllChanges(-1);
  // Stops the watch at the thread level, behind the back of m_pWatcher, which still lists it.
  CISSyncWatcherThread::StopWatcherOnPath(m_pWatcher->GetWatchID(keep), Text(P("sync")));
  CLogSink sink;
  CAssertProbe probe;
  EXPECT_EQ(m_pWatcher->GetChangedIndex(0), -1);
  EXPECT_EQ(m_pWatcher->GetChangedIndex(0), -1);
  EXPECT_EQ(probe.Count(), 1);
  int lines = 0;
  for (const std::string &l : sink.TraceLines())
    if (l.find("Watcher lost contact with path :   " + P("sync")) != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1);
}

// The add still yields a usable index and the set-up change can be taken once. After that the loss
// is traced once without an assertion, and deleting the watch still succeeds and empties the
// table.
TEST_F(Watcher, AFolderThatCannotBeMonitoredIsTakenOnceAndReportedLost) {
  const int i = m_pWatcher->AddWatch(Text(P("missing")));
  CLogSink sink;
  CAssertProbe probe;
  EXPECT_TRUE(m_pWatcher->GetAndResetChanges(i, 86400));
  EXPECT_EQ(m_pWatcher->GetChangedIndex(0), -1);
  EXPECT_EQ(probe.Count(), 0);
  int lines = 0;
  for (const std::string &l : sink.TraceLines())
    if (l.find("Watcher lost contact with path :   " + P("missing")) != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(m_pWatcher->DeleteWatch(i));
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_EQ(CISSyncWatcherThread::GetTableCapacity(), 0);
}

class RealWatcher : public Watcher {
 protected:
  RealWatcher() : Watcher(false) {}
  // Waits (bounded, generously) for the watch to report a change, then resets it.
  bool Reported(int index) {
    // At least 20 seconds in total, 2000 rounds of 10 ms. The sleep is real but the fake clock
    // stands still, hence the threshold of 0.
    for (int n = 0; n < 2000; ++n) {
      if (m_pWatcher->GetChangedIndex(0) == index) {
        m_pWatcher->ResetChangedIndex(-1);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(RealWatcher, ChangesOnDiskWakeTheWatchIncludingInNewFolders) {
  const int i = Settled();
  CTempDir::Write(P("sync/new.txt"), "n");
  EXPECT_TRUE(Reported(i));
  fs::create_directory(P("sync/made"));
  EXPECT_TRUE(Reported(i));
  // The folder was made after the watch began, so this report depends on new subfolders being
  // covered too.
  CTempDir::Write(P("sync/made/inner.txt"), "i");
  EXPECT_TRUE(Reported(i));
  // The target lies beside sync, not in it, so the file leaves the watched tree.
  fs::rename(P("sync/made/inner.txt"), P("outside.txt"));
  EXPECT_TRUE(Reported(i));
}

}  // namespace
