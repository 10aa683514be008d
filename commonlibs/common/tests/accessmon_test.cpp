/*
 * Runs folder monitors on a temporary folder and checks what their callbacks report. A monitor
 * gets the recorder's callback table and the recorder itself as context; the callbacks find it
 * again through that context and store kind, name and thread under a lock. The tests change files
 * or inject events, then wait for the expected event on the condition variable. Checks that
 * something was not reported mostly come after accessmonFree, when no further callback may arrive.
 */
#include "common/accessmon.h"
#include "commonlibs_test/temp_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What the callbacks saw: (kind, name), and on which thread.
class CRecorder {
 public:
  // The table holds plain function pointers, so the callbacks are static and reach their recorder
  // through the monitor's context.
  static void OnCreate(AccessMonitorInstance *m, const char *n) { Of(m)->Add(ACCESSMON_CREATE, n); }
  static void OnDelete(AccessMonitorInstance *m, const char *n) { Of(m)->Add(ACCESSMON_DELETE, n); }
  static void OnModify(AccessMonitorInstance *m, const char *n) { Of(m)->Add(ACCESSMON_MODIFY, n); }
  static constexpr AccessMonitorVT kTable{&OnCreate, &OnDelete, &OnModify, nullptr};

  // Waits (bounded, generously) until the event has been seen.
  bool WaitFor(int kind, const std::string &name) {
    std::unique_lock<std::mutex> hold(m_xLock);
    // The predicate looks at stored events, so one that came before the call counts at once.
    // Events are not removed: waiting twice for the same kind and name proves nothing new. The 20
    // seconds are spent only when the event does not come.
    return m_xSeen.wait_for(hold, std::chrono::seconds(20), [&] { return m_xEvents.count({kind, name}) != 0; });
  }
  bool Saw(int kind, const std::string &name) {
    std::lock_guard<std::mutex> hold(m_xLock);
    return m_xEvents.count({kind, name}) != 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(m_xLock);
    return m_nCalls;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard<std::mutex> hold(m_xLock);
    return m_xThreads;
  }

 private:
  // Valid only while the context given at creation is a CRecorder that outlives the monitor.
  static CRecorder *Of(AccessMonitorInstance *m) { return static_cast<CRecorder *>(accessmonGetContext(m)); }
  // Runs on the thread that delivers the event, while the test reads the same members, hence the
  // lock here and in each reader.
  void Add(int kind, const char *name) {
    std::lock_guard<std::mutex> hold(m_xLock);
    m_xEvents.insert({kind, name});
    m_xThreads.insert(std::this_thread::get_id());
    // Counts calls, including repeats that the set above folds into one entry.
    ++m_nCalls;
    m_xSeen.notify_all();
  }
  std::mutex m_xLock;
  std::condition_variable m_xSeen;
  std::set<std::pair<int, std::string>> m_xEvents;
  std::set<std::thread::id> m_xThreads;
  size_t m_nCalls = 0;
};

class AccessMonitor : public testing::Test {
 protected:
  std::string P(const std::string &rel) const { return m_sRoot + "/" + rel; }
  // The temporary stream is closed at the end of the statement, so the text has reached the file
  // when Write returns.
  static void Write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

  commonlibs_test::TempFolder m_xRoot{"accessmon-test"};
  // Initialised from m_xRoot, so it has to stay declared after it.
  std::string m_sRoot = m_xRoot.path();
  CRecorder m_xSeen;
};

TEST_F(AccessMonitor, ReportsMadeChangedAndRemovedNamesBelowTheFolder) {
  fs::create_directory(P("old"));
  AccessMonitorInstance *m = accessmonCreate(m_sRoot.c_str(), &CRecorder::kTable, &m_xSeen);
  ASSERT_NE(m, nullptr);
  Write(P("a.txt"), "1");
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_CREATE, "a.txt"));
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_MODIFY, "a.txt"));
  // This folder existed before the monitor did, so it must have been picked up at creation.
  Write(P("old/b"), "2");
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_CREATE, "old/b"));
  // A folder made later is watched too, as are the folders made inside it.
  fs::create_directory(P("new"));
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_CREATE, "new"));
  fs::create_directory(P("new/inner"));
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_CREATE, "new/inner"));
  Write(P("new/inner/c"), "3");
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_CREATE, "new/inner/c"));
  // Moves out of and into the tree are removals and creations.
  const std::string outside = m_sRoot + "-outside";
  fs::rename(P("a.txt"), outside);
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_DELETE, "a.txt"));
  fs::rename(outside, P("old/back"));
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_CREATE, "old/back"));
  fs::remove(P("old/back"));
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_DELETE, "old/back"));
  // fs::remove deletes a folder only when it is empty, so the file goes first.
  fs::remove(P("new/inner/c"));
  fs::remove(P("new/inner"));
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_DELETE, "new/inner"));
  accessmonFree(m);
  // Callbacks must come from one thread, and not from the one that runs the test.
  EXPECT_EQ(m_xSeen.Threads().count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(m_xSeen.Threads().size(), 1u);
}

TEST_F(AccessMonitor, DeepTreesAndLinkLoopsAreWatchedOnce) {
  std::string rel = "d";
  for (int i = 0; i < 400; ++i) rel += "/d";  // 801 characters, 401 folders
  fs::create_directories(P(rel));
  // Links back to the top, from the bottom and from the top itself.
  fs::create_directory_symlink(m_sRoot, P(rel + "/loop"));
  fs::create_directory_symlink(P("d"), P("again"));
  AccessMonitorInstance *m = accessmonCreate(m_sRoot.c_str(), &CRecorder::kTable, &m_xSeen);
  ASSERT_NE(m, nullptr);
  Write(P(rel + "/bottom"), "x");
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_CREATE, rel + "/bottom"));
  Write(P("top"), "x");
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_CREATE, "top"));
  accessmonFree(m);
  // Reached through a link, the same file would be reported under a second name.
  EXPECT_FALSE(m_xSeen.Saw(ACCESSMON_CREATE, "again/bottom"));
  // The link leads to the root, so a monitor that followed it would report the file top under this
  // name too.
  EXPECT_FALSE(m_xSeen.Saw(ACCESSMON_CREATE, rel + "/loop/top"));
}

TEST_F(AccessMonitor, AFolderMovedWithinTheTreeReportsUnderItsNewName) {
  // The inner folder is watched before its parent moves; a monitor that kept the old path would
  // report the file below as a/inner/f.
  fs::create_directories(P("a/inner"));
  AccessMonitorInstance *m = accessmonCreate(m_sRoot.c_str(), &CRecorder::kTable, &m_xSeen);
  ASSERT_NE(m, nullptr);
  fs::rename(P("a"), P("b"));
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_CREATE, "b"));
  Write(P("b/inner/f"), "x");
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_CREATE, "b/inner/f"));
  accessmonFree(m);
  EXPECT_FALSE(m_xSeen.Saw(ACCESSMON_CREATE, "a/inner/f"));
}

TEST_F(AccessMonitor, AFolderMovedOutOfTheTreeIsNoLongerWatched) {
  fs::create_directories(P("a/inner"));
  const std::string outside = m_sRoot + "-moved";
  AccessMonitorInstance *m = accessmonCreate(m_sRoot.c_str(), &CRecorder::kTable, &m_xSeen);
  ASSERT_NE(m, nullptr);
  fs::rename(P("a"), outside);
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_DELETE, "a"));
  Write(outside + "/inner/f", "x");
  // A marker written after the moved file: waiting for it gives a wrong report of that file time
  // to arrive before the check.
  Write(P("after"), "x");
  EXPECT_TRUE(m_xSeen.WaitFor(ACCESSMON_CREATE, "after"));
  accessmonFree(m);
  // The moved folder lies outside the temporary folder, so it is removed here.
  fs::remove_all(outside);
  EXPECT_FALSE(m_xSeen.Saw(ACCESSMON_CREATE, "a/inner/f"));
}

TEST_F(AccessMonitor, OnlyFoldersCanBeWatched) {
  Write(P("file"), "x");
  fs::create_directory_symlink(m_sRoot, P("link"));
  EXPECT_EQ(accessmonCreate(P("file").c_str(), &CRecorder::kTable, &m_xSeen), nullptr);
  EXPECT_EQ(accessmonCreate(P("none").c_str(), &CRecorder::kTable, &m_xSeen), nullptr);
  // Refused although the link's target is a folder that could be watched itself.
  EXPECT_EQ(accessmonCreate(P("link").c_str(), &CRecorder::kTable, &m_xSeen), nullptr);
  // A callback table is required.
  EXPECT_EQ(accessmonCreate(m_sRoot.c_str(), nullptr, &m_xSeen), nullptr);
  EXPECT_EQ(accessmonCreateManual(P("none").c_str(), &CRecorder::kTable, &m_xSeen), nullptr);
}

TEST_F(AccessMonitor, InjectedEventsArriveOnTheMonitorThreadBeforeInjectReturns) {
  AccessMonitorInstance *m = accessmonCreateManual(m_sRoot.c_str(), &CRecorder::kTable, &m_xSeen);
  ASSERT_NE(m, nullptr);
  const struct {
    int kind;
    const char *name;
  } cases[] = {{ACCESSMON_CREATE, "x"}, {ACCESSMON_DELETE, "sub/y"}, {ACCESSMON_MODIFY, ""}};
  for (const auto &c : cases) {
    ASSERT_EQ(accessmonInject(m, c.kind, c.name), 1);
    // Saw does not wait: the event must already be recorded when accessmonInject returns. The
    // empty name is accepted as well.
    EXPECT_TRUE(m_xSeen.Saw(c.kind, c.name)) << c.name;
  }
  // Unknown kinds give 0 and must reach no callback, which the count below would reveal.
  EXPECT_EQ(accessmonInject(m, 0, "bad"), 0);
  EXPECT_EQ(accessmonInject(m, 4, "bad"), 0);
  // A manual monitor watches nothing of the real folder.
  Write(P("real"), "x");
  ASSERT_EQ(accessmonInject(m, ACCESSMON_CREATE, "after"), 1);
  EXPECT_FALSE(m_xSeen.Saw(ACCESSMON_CREATE, "real"));
  // Three cases and "after"; the two refused kinds and the real file add nothing.
  EXPECT_EQ(m_xSeen.Count(), 4u);
  EXPECT_EQ(m_xSeen.Threads().count(std::this_thread::get_id()), 0u);
  accessmonFree(m);
}

TEST_F(AccessMonitor, RealMonitorsRefuseInjectionAndFreeingStopsDelivery) {
  AccessMonitorInstance *m = accessmonCreate(m_sRoot.c_str(), &CRecorder::kTable, &m_xSeen);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(accessmonInject(m, ACCESSMON_CREATE, "x"), 0);
  accessmonFree(m);
  // Read after accessmonFree, so the number can no longer change unless the freed monitor still
  // delivers.
  const size_t before = m_xSeen.Count();
  Write(P("late"), "x");
  // Another monitor on the same folder sees the next change; the freed one saw nothing more.
  CRecorder other;
  AccessMonitorInstance *n = accessmonCreate(m_sRoot.c_str(), &CRecorder::kTable, &other);
  ASSERT_NE(n, nullptr);
  Write(P("later"), "x");
  EXPECT_TRUE(other.WaitFor(ACCESSMON_CREATE, "later"));
  // Must come before other goes out of scope, because the callbacks write into it.
  accessmonFree(n);
  EXPECT_EQ(m_xSeen.Count(), before);
  // Null is accepted by accessmonFree and refused with 0 by accessmonInject.
  accessmonFree(nullptr);
  EXPECT_EQ(accessmonInject(nullptr, ACCESSMON_CREATE, "x"), 0);
}

TEST_F(AccessMonitor, ManyMonitorsStartAndStop) {
  for (int i = 0; i < 50; ++i) {
    // Odd rounds make a real monitor, even rounds a manual one, 25 of each, freed at once so that
    // the thread is stopped right after its start.
    AccessMonitorInstance *m = (i % 2) ? accessmonCreate(m_sRoot.c_str(), &CRecorder::kTable, &m_xSeen)
                                       : accessmonCreateManual(m_sRoot.c_str(), &CRecorder::kTable, &m_xSeen);
    ASSERT_NE(m, nullptr);
    accessmonFree(m);
  }
}

}  // namespace
