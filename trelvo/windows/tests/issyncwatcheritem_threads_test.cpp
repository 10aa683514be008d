#include "windows/flavour/issyncwatcheritem_windows.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "assertprobe.h"
#include "quiettracer.h"
#include "tempdir.h"
#include "winshare/winshare.h"

namespace {
// Answers the item's questions from what the test has set and records what the item reports. The
// item gets only a pointer to it, so the owner must outlive the item.
class FakeOwner : public CISSyncWatcherOwner {
 public:
  bool TestIfFileInIgnoreList(const CLBText& fullName) override { return ignored.count(Text(fullName)) != 0; }
  bool IsIncluded(const CLBText& rootFolder, const CLBText& fullName, DWORD) override {
    // A set, so repeated questions about the same root folder leave one entry; a test can then
    // compare the whole set with a single folder.
    roots.insert(Text(rootFolder));
    return Text(fullName).find("excluded") == std::string::npos;
  }
  CLBText GetRootFolder() override { return CLBText(root.c_str()); }
  void ReportFolderChanged(const CLBText& path) override { changed.push_back(Text(path)); }
  void ReportMessage(const CLBText& text) override { messages.push_back(Text(text)); }
  static std::string Text(const CLBText& t) { return reinterpret_cast<const char*>(t.BufferUTF8Const()); }

  std::string root;
  std::set<std::string> ignored;
  std::set<std::string> roots;
  std::vector<std::string> changed;
  std::vector<std::string> messages;
};

void Touch(const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs("x", f);
  fclose(f);
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner.root = dir.Path();
    ASSERT_TRUE(item.StartWatcher(CLBText(dir.Path().c_str())));
    ASSERT_TRUE(item.IsWatching());
  }
  // Polls until the stand-in has handed out n records in all and they were evaluated.
  bool PollUntilDelivered(DWORD n) {
    // At most 1000 rounds with a sleep of 5 ms, about five seconds, so missing records fail the
    // test instead of hanging it.
    for (int i = 0; i < 1000; ++i) {
      DWORD error = 0;
      if (!item.__PollWatcher(error)) return false;
      if (winsh::DeliveredRecords(item.GetDirectoryHandle()) >= n) {
        // Evaluate what completed meanwhile too.
        for (int k = 0; k < 20 && item.__PollWatcher(error); ++k) usleep(2000);
        // The extra polls stop quietly at a false result, so this is what tells the caller whether
        // the item was closed during them.
        return item.IsWatching();
      }
      usleep(5000);
    }
    return false;
  }
  // Polls until the poll returns false (bounded); the error it gave.
  DWORD PollUntilEnd() {
    // Here a false poll is the wanted end, and its error code is the result the caller compares.
    for (int i = 0; i < 1000; ++i) {
      DWORD error = 0;
      if (!item.__PollWatcher(error)) return error;
      usleep(5000);
    }
    // ASSERT macros cannot be used in a function that returns a value, hence ADD_FAILURE; the 0
    // returned next matches none of the error codes the callers expect.
    ADD_FAILURE() << "the poll never ended";
    return 0;
  }
  bool PollUntilChange() {
    // Waits only while the change time is still 0. Once a change has been noted, this returns true
    // without polling, so it cannot detect a second change.
    for (int i = 0; i < 1000 && item.GetLastChangeTime() == 0; ++i) {
      DWORD error = 0;
      if (!item.__PollWatcher(error)) return false;
      usleep(5000);
    }
    return item.GetLastChangeTime() != 0;
  }

  // The order of these three members matters: they are destroyed in reverse, so the item goes
  // first, while its owner and the watched folder still exist.
  CTempDir dir;
  FakeOwner owner;
  CISSyncWatcherItem item{&owner};
};

TEST_F(WatcherTest, ATemporaryFileIsNoChangeAndRenamingItToItsRealNameIsOne) {
  Touch(dir.File("a.txt.$$$"));
  // Without this wait the check for 0 would also pass if the record had simply not arrived yet.
  ASSERT_TRUE(PollUntilDelivered(1));
  EXPECT_EQ(0, item.GetLastChangeTime());
  ASSERT_EQ(0, rename(dir.File("a.txt.$$$").c_str(), dir.File("a.txt").c_str()));
  EXPECT_TRUE(PollUntilChange());
  EXPECT_EQ(std::set<std::string>{dir.Path()}, owner.roots);
}

TEST_F(WatcherTest, ChangesInSubfoldersAreSeen) {
  ASSERT_EQ(0, mkdir(dir.File("sub.$$$").c_str(), 0700));  // a folder of temporary name: no change
  ASSERT_TRUE(PollUntilDelivered(1));
  EXPECT_EQ(0, item.GetLastChangeTime());
  // The file counts although its parent folder has a temporary name: only the ending of the
  // changed name itself matters here.
  Touch(dir.File("sub.$$$/inner.txt"));
  EXPECT_TRUE(PollUntilChange());
}

TEST_F(WatcherTest, NamesOnTheIgnoreListOrExcludedByTheFilterAreNoChange) {
  owner.ignored.insert(dir.File("ignored.txt"));
  Touch(dir.File("ignored.txt"));
  Touch(dir.File("excluded.txt"));
  ASSERT_TRUE(PollUntilDelivered(2));
  EXPECT_EQ(0, item.GetLastChangeTime());
  Touch(dir.File("wanted.txt"));
  EXPECT_TRUE(PollUntilChange());
}

TEST_F(WatcherTest, ARemovedNameIsAChange) {
  Touch(dir.File("gone.txt"));
  ASSERT_TRUE(PollUntilChange());
}

TEST_F(WatcherTest, AnOverflowReportsTheFolderChangedOnceAndThenNothing) {
  // The failure is injected before the file is touched, so that it is in place when the touch
  // gives the watch something to complete.
  winsh::InjectQueueFailure(item.GetDirectoryHandle(), winsh::ERROR_NOTIFY_ENUM_DIR);
  std::string out;
  {
    CQuietTracer quiet;
    // A temporary name is no change by itself, so whatever is reported below comes from the
    // overflow.
    Touch(dir.File("x.$$$"));
    EXPECT_EQ(winsh::ERROR_NOTIFY_ENUM_DIR, PollUntilEnd());
    out = quiet.Output();
  }
  EXPECT_EQ("Watcher detected changes on path:   " + dir.Path() + "\n", out);
  EXPECT_EQ(std::vector<std::string>{dir.Path()}, owner.changed);
  EXPECT_NE(0, item.GetLastChangeTime());
  // The next overflow, after that change, is noted without a report.
  DWORD error = 0;
  // The overflow ended the poll, so the next read is started by hand. StartWatcher is not called
  // again, and the change time noted by the first overflow still stands.
  ASSERT_TRUE(item.__InitRead(error));
  winsh::InjectQueueFailure(item.GetDirectoryHandle(), winsh::ERROR_NOTIFY_ENUM_DIR);
  {
    CQuietTracer quiet;
    Touch(dir.File("y.$$$"));
    EXPECT_EQ(winsh::ERROR_NOTIFY_ENUM_DIR, PollUntilEnd());
    out = quiet.Output();
  }
  EXPECT_EQ("", out);
  // Still the one entry from the first overflow.
  EXPECT_EQ(1u, owner.changed.size());
}

TEST_F(WatcherTest, ARemovedFolderEndsThePollAndClosesTheItem) {
  std::string out;
  CAssertProbe probe;
  {
    CQuietTracer quiet;
    ASSERT_EQ(0, rmdir(dir.Path().c_str()));
    EXPECT_EQ(winsh::ERROR_FILE_INVALID, PollUntilEnd());
    out = quiet.Output();
  }
  EXPECT_EQ("Watcher lost contact with path (error = 1006) :   " + dir.Path() +
                "\n****** Assertion failure at line  313:ISSyncWatcherItem.cpp (CISSyncWatcherItem::__InitRead)\r\n",
            out);
  EXPECT_FALSE(item.IsWatching());
  EXPECT_EQ(1, probe.Count());
  mkdir(dir.Path().c_str(), 0700);  // for the folder's own clean-up
}

TEST_F(WatcherTest, LostContactErrorsOfTheQueueCloseTheItem) {
  for (DWORD e : {winsh::ERROR_ACCESS_DENIED, winsh::ERROR_NOT_READY, winsh::ERROR_DEVICE_NOT_CONNECTED}) {
    SCOPED_TRACE(e);
    // Each of these errors closes the item, so every round after the first has to start it again;
    // the first uses the start made in SetUp.
    if (!item.IsWatching()) {
      ASSERT_TRUE(item.StartWatcher(CLBText(dir.Path().c_str())));
    }
    winsh::InjectQueueFailure(item.GetDirectoryHandle(), e);
    std::string out;
    {
      CQuietTracer quiet;
      // The code is part of the name, so each round creates a new file and not just rewrites an
      // old one.
      Touch(dir.File("t" + std::to_string(e) + ".$$$"));
      EXPECT_EQ(e, PollUntilEnd());
      out = quiet.Output();
    }
    // Position 0 means the output must begin with this line; what follows it is left open.
    EXPECT_EQ(0u,
              out.find("Watcher lost contact with path (error = " + std::to_string(e) + ") :   " + dir.Path() + "\n"));
    EXPECT_FALSE(item.IsWatching());
  }
}

TEST_F(WatcherTest, AnUnexpectedQueueErrorGoesToTheEventLogAndClosesTheItem) {
  winsh::EventLogReset();
  // 87 is none of the lost-contact codes of the test above, so it takes the path for unexpected
  // errors.
  winsh::InjectQueueFailure(item.GetDirectoryHandle(), 87);
  CAssertProbe probe;
  Touch(dir.File("u.$$$"));
  EXPECT_EQ(87u, PollUntilEnd());
  EXPECT_EQ(321, probe.LastLine());
  EXPECT_FALSE(item.IsWatching());
  const std::vector<std::string> log = winsh::EventLogLines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ("CISSyncWatcherItem::ReadDirectoryChanges - error #2 = 87 : " + dir.Path(), log.back());
}

// Builds one change record in the layout of FILE_NOTIFY_INFORMATION: offset of the next record at
// 0, action at 4, name length in bytes at 8, UTF-16 name from 12. The offset and the length are
// written as given, even when they do not fit the buffer, which is how the malformed cases are
// made.
std::vector<uint8_t> Record(DWORD next, DWORD nameBytes, const std::u16string& name, size_t total) {
  std::vector<uint8_t> b(total, 0);
  std::memcpy(b.data(), &next, 4);
  const DWORD action = 1;
  std::memcpy(b.data() + 4, &action, 4);
  std::memcpy(b.data() + 8, &nameBytes, 4);
  // Copies no more than the name has or the buffer can take. For "a.$$$" in 24 bytes that is
  // min(10, 12) = 10.
  std::memcpy(b.data() + 12, name.data(), std::min(name.size() * 2, total > 12 ? total - 12 : 0));
  return b;
}

TEST_F(WatcherTest, CraftedRecordsPastTheReadLengthAreReportedAndCountAsAChange) {
  struct Case {
    std::vector<uint8_t> bytes;
    int line;
  } cases[] = {
      {Record(0, 200, u"a.$$$", 24), 431},  // the name passes the end
      {[] {
         auto b = Record(24, 10, u"b.$$$", 24);  // the next header passes the end
         // Leaves 4 bytes after the first record. The next one is announced at offset 24 and its
         // header alone would reach to 36, past the 28 bytes present.
         b.resize(28, 0);
         return b;
       }(),
       426},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CAssertProbe probe;
    // Both names are temporary and would give false in a sound record, so true can only come from
    // the broken lengths: when in doubt, the item assumes a change.
    EXPECT_TRUE(item.__EvaluateChanges(c.bytes.data(), DWORD(c.bytes.size())));
    EXPECT_EQ(c.line, probe.LastLine());
  }
  // The same through a completed read.
  CAssertProbe probe;
  // A temporary name with a claimed length of 200 bytes, where only 12 follow the header.
  ASSERT_TRUE(winsh::InjectRecords(item.GetDirectoryHandle(), Record(0, 200, u"a.$$$", 24)));
  EXPECT_TRUE(PollUntilChange());
  EXPECT_EQ(431, probe.LastLine());
}

TEST_F(WatcherTest, WellFormedRecordsAreWalkedToTheEnd) {
  // Two records: a temporary name, then an existing file that the filter excludes.
  Touch(dir.File("excluded.txt"));
  // The name ends at 12 + 10 = 22, and the next record starts at 24, on a four-byte boundary. The
  // second record is 12 + 24 = 36 bytes long and has next offset 0, which marks the last one.
  std::vector<uint8_t> b = Record(24, 10, u"c.$$$", 24);
  const std::vector<uint8_t> second = Record(0, 24, u"excluded.txt", 36);
  b.insert(b.end(), second.begin(), second.end());
  CAssertProbe probe;
  EXPECT_FALSE(item.__EvaluateChanges(b.data(), DWORD(b.size())));
  EXPECT_EQ(0, probe.Count());
  EXPECT_FALSE(item.__EvaluateChanges(b.data(), 0));
}

TEST_F(WatcherTest, StopWritesItsLineAndClosesTheItem) {
  std::string out;
  {
    CQuietTracer quiet;
    item.StopWatcher();
    out = quiet.Output();
  }
  EXPECT_EQ("Watcher stopped:   " + dir.Path() + "\n", out);
  EXPECT_FALSE(item.IsWatching());
  DWORD error = 0;
  // After a stop the poll does not wait; it fails with the error of a missing handle.
  EXPECT_FALSE(item.__PollWatcher(error));
  EXPECT_EQ(winsh::ERROR_INVALID_HANDLE, error);
}

TEST_F(WatcherTest, TheStopEventEndsAPollFromAnotherThread) {
  // The thread is joined before the poll, so the event is already set when the poll looks at it
  // and the result does not depend on timing.
  std::thread([this] { item.SignalStop(); }).join();
  DWORD error = 0;
  EXPECT_FALSE(item.__PollWatcher(error));
  // The signal ends only the poll; closing the item is left to StopWatcher.
  EXPECT_TRUE(item.IsWatching());
  EXPECT_TRUE(item.__PollWatcher(error));  // the event was reset
}

// Makes opening a folder fail with a chosen error for as long as the object lives. It puts the
// former model back at its end, so nested models must be destroyed in reverse order.
class NotReadyModel : public winsh::Model {
 public:
  NotReadyModel() { m_pPrevious = winsh::setModel(this); }
  ~NotReadyModel() override { winsh::setModel(m_pPrevious); }
  DWORD folderOpenError(const std::string&) override { return error; }
  // Public, so a test can switch to another error while the model is installed.
  DWORD error = winsh::ERROR_NOT_READY;

 private:
  winsh::Model* m_pPrevious;
};

TEST(WatcherStartTest, AMissingFolderIsReportedAndANotReadyDriveCountsAsStarted) {
  CTempDir dir;
  FakeOwner owner;
  CISSyncWatcherItem item(&owner);
  winsh::EventLogReset();
  std::string out;
  {
    CQuietTracer quiet;
    EXPECT_FALSE(item.StartWatcher(CLBText(dir.File("missing").c_str())));
    out = quiet.Output();
  }
  EXPECT_EQ("ZZ3: - Watcher start failed for " + dir.File("missing") + "\n", out);
  EXPECT_EQ(std::vector<std::string>{"Cannot start watcher: " + dir.File("missing")}, owner.messages);
  ASSERT_EQ(1u, winsh::EventLogLines().size());
  EXPECT_EQ("CWatcherThread::WatcherThread_FileSystemWatcher - error 2, " + dir.File("missing"),
            winsh::EventLogLines()[0]);
  NotReadyModel model;
  CAssertProbe probe;
  EXPECT_TRUE(item.StartWatcher(CLBText(dir.Path().c_str())));
  // The start answered true, yet there is no watch, so a caller cannot take true as proof of one.
  EXPECT_FALSE(item.IsWatching());
  model.error = 1117;  // any other error
  EXPECT_FALSE(item.StartWatcher(CLBText(dir.Path().c_str())));
  EXPECT_EQ(234, probe.LastLine());
  // Still the message about the missing folder: neither the drive that is not ready nor error 1117
  // sends one to the owner.
  EXPECT_EQ(1u, owner.messages.size());
}
}  // namespace
