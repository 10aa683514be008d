/*
 * Runs the file item against a real temporary directory: folders, searches, reads and writes,
 * replacement of files, locks, copies and whole-file saves. The central path is the committing
 * write, where new content is collected under the name plus .$$$, the old file moves aside to
 * .$_$, and the new one then takes the name. A hook called at numbered steps of that path lets
 * tests record it, look into it, break it or freeze it. Failures are compared as Windows error
 * numbers, and a fake clock records the waits between retries instead of spending them.
 */
#include "isfastfileitem.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "assertprobe.h"
#include "defines.h"
#include "fakeclock.h"
#include "filehooks.h"
#include "isfastfile.h"
#include "isfilesystem.h"
#include "logsink.h"
#include "os_implementation.h"
#include "quiettracer.h"
#include "tempdir.h"
#include "unprivileged.h"
#include "waitfor.h"

namespace fs = std::filesystem;

namespace {

CLBText Text(const std::string& s) { return CLBText(reinterpret_cast<const UTF8*>(s.c_str())); }
// The temporary text lives until the returned string has been built, so its buffer can be read
// here.
std::string Utf8(const WCHAR* w) { return w ? reinterpret_cast<const char*>(CLBText(w).BufferUTF8Const()) : "<null>"; }
// Looks at the entry itself, so a link whose target is gone still counts as existing.
bool Exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

class FileItemTest : public testing::Test {
 protected:
  std::string P(const std::string& name) const { return m_xDir.File(name); }
  CTempDir m_xDir;
};

TEST_F(FileItemTest, FolderCreationAndRemoval) {
  // Failing folder calls are retried with waits, which the fake clock takes over.
  CFakeClock clock;
  EXPECT_NE(CISFastFileItem::MKDir_ST(Text(P("a/b/c")), false), 0u);
  // The second argument asks for missing parents to be created; without it the call above fails.
  EXPECT_EQ(CISFastFileItem::MKDir_ST(Text(P("a/b/c")), true), 0u);
  EXPECT_TRUE(fs::is_directory(P("a/b/c")));
  EXPECT_EQ(CISFastFileItem::MKDir_ST(Text(P("a/b/c")), false), 0u);
  CTempDir::Write(P("file"), "x");
  // An existing folder is success, but a file in its place gives error 5, access denied.
  EXPECT_EQ(CISFastFileItem::MKDir_ST(Text(P("file")), false), 5u);
  EXPECT_EQ(CISFastFileItem::RMDir_ST(Text(P("a/b/c"))), 0u);
  // Removing a folder that is already gone succeeds as well, so the call can be repeated.
  EXPECT_EQ(CISFastFileItem::RMDir_ST(Text(P("a/b/c"))), 0u);
  // Folder a still contains b, hence error 145, directory not empty.
  EXPECT_EQ(CISFastFileItem::RMDir_ST(Text(P("a"))), 145u);
}

TEST_F(FileItemTest, FolderModesFollowTheUmask) {
  // Full rights 0777 without the bits of 027 leave 0750. The mask belongs to the process and is
  // put back at once.
  const mode_t old = umask(027);
  EXPECT_EQ(CISFastFileItem::MKDir_ST(Text(P("m")), false), 0u);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(P("m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(FileItemTest, AttributesOfAMissingName) {
  // All bits set is the answer for a missing name and error 2 gives the reason; 0x10 below is the
  // directory attribute.
  EXPECT_EQ(CISFastFileItem::GetAttributes_ST(Text(P("none"))), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_EQ(CISFastFileItem::GetAttributes_ST(Text(m_xDir.Path())), 0x10u);
}

class SearchTest : public FileItemTest {
 protected:
  void SetUp() override {
    for (const char* n : {"f1", "f2.txt", "README", "x.y", "e5"}) CTempDir::Write(P(n), "1");
    fs::create_directory(P("d1"));
    fs::create_directory(P("d2"));
    CTempDir::Write(P(".hidden"), "h");
  }
  std::set<std::string> List(const std::string& pattern, bool dirs) {
    std::set<std::string> r;
    CISFastFile f;
    for (const WCHAR* w = f->FindFirst(Text(pattern), dirs); w; w = f->FindNext()) r.insert(Utf8(w));
    // Read straight after the loop, before another call can replace it; a search that ran to its
    // end leaves 18, no more files.
    m_dwLast = GetLastError();
    return r;
  }
  DWORD m_dwLast = 0;
};

TEST_F(SearchTest, FilesThenFoldersNeverDots) {
  // The hidden file is not in the result, and folders come only from a search of their own.
  EXPECT_EQ(List(P("*"), false), (std::set<std::string>{"f1", "f2.txt", "README", "x.y", "e5"}));
  EXPECT_EQ(m_dwLast, 18u);
  EXPECT_EQ(List(P("*"), true), (std::set<std::string>{"d1", "d2"}));
  EXPECT_EQ(List(P(".*"), true), std::set<std::string>{});
  // As on Windows, *.* also matches a name without a dot.
  EXPECT_TRUE(List(P("*.*"), false).count("README"));
}

TEST_F(SearchTest, GlobCharactersInFolderNamesAreLiteral) {
  fs::create_directory(P("x[1]"));
  fs::create_directory(P("x1"));
  CTempDir::Write(P("x[1]/own"), "o");
  CTempDir::Write(P("x1/other"), "o");
  // Read as a pattern, x[1] would mean the folder x1 and list its file instead.
  EXPECT_EQ(List(P("x[1]/*"), false), std::set<std::string>{"own"});
}

// Only '*' and '?' are wildcards of a search; brackets are characters of the name, as in a
// collision copy's name.
TEST_F(SearchTest, BracketsInTheSearchedNameAreCharactersAndStarAndQuestionMarkStayWildcards) {
  CTempDir::Write(P("notes_[collision 15-Sept-2012_14.07.07].txt"), "c");
  CTempDir::Write(P("a"), "a");
  CTempDir::Write(P("b1"), "b");
  EXPECT_EQ(List(P("notes_[collision 15-Sept-2012_14.07.07].txt"), false),
            std::set<std::string>{"notes_[collision 15-Sept-2012_14.07.07].txt"});
  // As a character set this would find the file a; taken literally, no such name exists.
  EXPECT_EQ(List(P("[ab]"), false), std::set<std::string>{});
  EXPECT_EQ(List(P("notes_[*].txt"), false), std::set<std::string>{"notes_[collision 15-Sept-2012_14.07.07].txt"});
  EXPECT_EQ(List(P("b?"), false), std::set<std::string>{"b1"});
  CISFastFileItem item;
  const std::string name = P("notes_[collision 15-Sept-2012_14.07.07].txt");
  EXPECT_NE(item.FindFirstUTF8(reinterpret_cast<const UTF8*>(name.c_str()), false), nullptr);
}

TEST_F(SearchTest, SymbolicLinksAreNotFolders) {
  fs::create_directory_symlink(P("d1"), P("link"));
  // The link leads to a folder but is not listed as one, so a recursive caller does not walk
  // through it.
  EXPECT_EQ(List(P("*"), true), (std::set<std::string>{"d1", "d2"}));
}

TEST_F(SearchTest, AnUnreadableFolderIsReportedNotTakenForEmpty) {
  fs::create_directory(P("locked"));
  CTempDir::Write(P("locked/inside"), "i");
  // The unprivileged user must be able to pass through the parent, so that the refusal comes from
  // the locked folder.
  ASSERT_EQ(chmod(m_xDir.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(P("locked").c_str(), 0), 0);
  bool honoured = false;
  {
    CUnprivileged user;
    honoured = CUnprivileged::Honoured(P("locked"));
    if (honoured) {
      CISFastFile f;
      EXPECT_EQ(f->FindFirst(Text(P("locked/*")), false), nullptr);
      EXPECT_EQ(GetLastError(), 5u);
      // FindFirst returns null both for an unreadable folder and for one without matches, so a
      // caller needs FindFailed or the error number to tell them apart.
      EXPECT_TRUE(f->FindFailed());
      EXPECT_EQ(f->FindFirstUTF8(reinterpret_cast<const UTF8*>(P("locked/*").c_str()), true), nullptr);
      EXPECT_EQ(GetLastError(), 5u);
      EXPECT_TRUE(f->FindFailed());
      // A missing folder still has no entries, and a readable one lists again.
      EXPECT_EQ(f->FindFirst(Text(P("none/*")), false), nullptr);
      EXPECT_EQ(GetLastError(), 18u);
      EXPECT_FALSE(f->FindFailed());
      EXPECT_NE(f->FindFirst(Text(P("*")), false), nullptr);
      EXPECT_FALSE(f->FindFailed());
    }
  }
  // Done after the unprivileged scope has ended and before the skip, so the directory can be
  // cleaned up in either case.
  chmod(P("locked").c_str(), 0700);
  if (!honoured) GTEST_SKIP() << "folder modes are not honoured here";
}

TEST_F(SearchTest, FindDataCarriesSizeAndTimes) {
  CTempDir::Write(P("sized"), "12345");
  CISFastFile f;
  for (const WCHAR* w = f->FindFirst(Text(P("sized")), false); w; w = f->FindNext()) {
    EXPECT_EQ(f->GetFoundSize(), 5);
    EXPECT_NE(FileTimeToInt64(f->GetFindData().ftLastWriteTime), 0);
  }
}

TEST_F(FileItemTest, Utf8SearchGivesPrecomposedNames) {
  CTempDir::Write(P("e\xCC\x81"), "x");  // e + combining acute
  CISFastFile f;
  const UTF8* u = f->FindFirstUTF8(reinterpret_cast<const UTF8*>(P("*").c_str()), false);
  ASSERT_NE(u, nullptr);
  // The two code points stored on disk come back as the single character C3 A9, so names compare
  // equal whichever form the disk holds.
  EXPECT_STREQ(reinterpret_cast<const char*>(u), "\xC3\xA9");
}

TEST_F(FileItemTest, UnlinkForms) {
  CQuietTracer quiet;
  CFakeClock clock;
  EXPECT_EQ(CISFastFileItem::Unlink_ST(Text(P("none"))), 2u);
  // The forced form treats a missing file as done, where the plain form reports error 2.
  EXPECT_EQ(CISFastFileItem::UnlinkForced_ST(Text(P("none"))), 0u);
  CAssertProbe probe;
  EXPECT_EQ(CISFastFileItem::UnlinkForced_ST(Text("/a")), 2u);
  EXPECT_EQ(probe.Count(), 2);
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(FileItemTest, RenameReplacesAndFailsFastOnAMissingSource) {
  CFakeClock clock;
  CTempDir::Write(P("src"), "new");
  CTempDir::Write(P("dst"), "old");
  // The target is the first argument and the source the second.
  EXPECT_EQ(CISFastFileItem::Rename_ST(Text(P("dst")), Text(P("src"))), 0u);
  EXPECT_EQ(CTempDir::Read(P("dst")), "new");
  EXPECT_FALSE(Exists(P("src")));
  EXPECT_EQ(CISFastFileItem::Rename_ST(Text(P("dst")), Text(P("src"))), 2u);
  // A missing source cannot appear by waiting, so no retry is made.
  EXPECT_TRUE(clock.Sleeps().empty());
}

// Sleeps of one length, as the fake clock saw them.
std::vector<long> SleepsMs(const CFakeClock& clock) {
  std::vector<long> r;
  for (const auto& t : clock.Sleeps()) r.push_back(long(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
  return r;
}

TEST_F(FileItemTest, RetriesWaitThroughTheClock) {
  CQuietTracer quiet;
  fs::create_directory(P("dir"));
  CTempDir::Write(P("src"), "s");
  {
    CFakeClock clock;
    EXPECT_NE(CISFastFileItem::Unlink_ST(Text(P("dir"))), 0u);  // a folder stays in place
    // 19 waits of 100 ms would cost 1.9 seconds of real time.
    EXPECT_EQ(SleepsMs(clock), std::vector<long>(19, 100));
  }
  {
    CFakeClock clock;
    // This gives error 2 just like a missing source, but here the source exists and the target
    // folder does not, and the call is retried.
    EXPECT_EQ(CISFastFileItem::Rename_ST(Text(P("nofolder/dst")), Text(P("src"))), 2u);
    EXPECT_EQ(SleepsMs(clock), std::vector<long>(19, 100));
  }
  {
    CFakeClock clock;
    EXPECT_NE(CISFastFileItem::MKDir_ST(Text(P("src/sub")), true), 0u);  // the parent is a file
    // Folder creation waits less: 18 times 10 ms.
    EXPECT_EQ(SleepsMs(clock), std::vector<long>(18, 10));
  }
}

TEST_F(FileItemTest, ReadWriteSeekAndRecords) {
  CQuietTracer quiet;
  const CLBText name = Text(P("f"));
  {
    CISFastFile f;
    ASSERT_TRUE(f->Open(name, "wb", false));
    // Six bytes for five letters, so the terminating zero is part of the file and shows up in the
    // final content.
    EXPECT_EQ(f->Write("asdfg", 6), 6);
    EXPECT_TRUE(f->Close(false));
  }
  CISFastFile f;
  ASSERT_TRUE(f->Open(name, "rb", false));
  char b[8] = {0};
  EXPECT_EQ(f->Read(b, 4), 4);
  EXPECT_EQ(std::string(b, 4), "asdf");
  EXPECT_EQ(f->Tell(), 4);
  // Two bytes are left of the four asked for; a short count is not an error.
  EXPECT_EQ(f->Read(b, 4), 2);
  EXPECT_EQ(f->Tell(), 6);
  EXPECT_EQ(f->Write("zz", 2), 0);
  EXPECT_EQ(f->GetLastError(), 5u);
  // The second argument is the origin: 1 counts from the current position, 6 - 3 = 3, and 2 from
  // the end, 6 - 4 = 2.
  EXPECT_EQ(f->Seek(-3, 1), 3);
  EXPECT_EQ(f->Seek(-4, 2), 2);
  // The last argument is a record index, not a byte offset: index 3 with records of 2 bytes starts
  // at 6, the end of the file, so nothing can be read.
  EXPECT_FALSE(f->ReadRecord(b, 2, 3));
  EXPECT_TRUE(f->ReadRecord(b, 2, 0));
  EXPECT_EQ(std::string(b, 2), "as");
  EXPECT_FALSE(f->WriteRecord("ab", 2, 0));
  f->Close(false);
  ASSERT_TRUE(f->Open(name, "r+b", false));
  // Bytes 1 and 2 are overwritten in place, turning asdfg into azxfg.
  f->Seek(1, 0);
  EXPECT_EQ(f->Write("zx", 2), 2);
  EXPECT_EQ(f->Tell(), 3);
  // Record 1 of size 6 starts at byte 6, directly behind the existing content, and brings the file
  // to 12 bytes.
  EXPECT_TRUE(f->WriteRecord("ABCDEF", 6, 1));
  EXPECT_EQ(f->FileSize(), 12);
  EXPECT_EQ(f->Seek(22, 0), 22);
  // The seek alone moves past the end; SetEOF then makes 22 the length.
  EXPECT_TRUE(f->SetEOF());
  EXPECT_TRUE(f->Close(false));
  const std::string content = CTempDir::Read(P("f"));
  EXPECT_EQ(content.size(), 22u);
  EXPECT_EQ(content.substr(0, 12), std::string("azxfg\0ABCDEF", 12));
}

// Counts the descriptors put on the disk, passing every call on.
class CSyncCountingFileSystem : public CISFileSystem {
 public:
  // Construction puts the object in place and remembers its predecessor, and destruction restores
  // it, so nested ones must end in reverse order.
  CSyncCountingFileSystem() : m_pPrevious(CISFileSystem::Replace(this)) {}
  ~CSyncCountingFileSystem() override { CISFileSystem::Replace(m_pPrevious); }
  int Sync(int fd) override {
    ++m_nSyncs;
    return m_pPrevious->Sync(fd);
  }
  int m_nSyncs = 0;

 private:
  CISFileSystem* m_pPrevious;
};

// A file is put on the disk as it closes when it was opened to be written, in every mode that may write,
// and not when it was only read: reading leaves nothing to sync.
TEST_F(FileItemTest, AFileIsSyncedAtCloseOnlyWhenOpenedToBeWrittenAndChangedSinceItsLastSync) {
  CQuietTracer quiet;
  const CLBText name = Text(P("f"));
  // Opening in a writing mode is enough for the sync at close, even when nothing was written.
  const struct {
    const char* mode;
    int syncs;
  } cases[] = {{"wb", 1}, {"rb", 0}, {"r+b", 1}, {"r", 0}};
  CTempDir::Write(P("f"), "more than nine bytes");
  for (const auto& c : cases) {
    // Declared before the file so that it is still in place while the file closes and is released.
    CSyncCountingFileSystem counting;
    CISFastFile f;
    ASSERT_TRUE(f->Open(name, c.mode, false)) << c.mode;
    EXPECT_TRUE(f->Close(false)) << c.mode;
    EXPECT_EQ(counting.m_nSyncs, c.syncs) << c.mode;
  }
  // What a sync put on the disk is not synced again at close; a write after it is.
  for (const bool writeAfter : {false, true}) {
    CSyncCountingFileSystem counting;
    CISFastFile f;
    ASSERT_TRUE(f->Open(name, "wb", false));
    EXPECT_EQ(f->Write("abc", 3), 3);
    EXPECT_TRUE(f->Flush());
    if (writeAfter) {
      EXPECT_EQ(f->Write("d", 1), 1);
    }
    EXPECT_TRUE(f->Close(false));
    // Flush accounts for the first sync; the write after it makes the content dirty again and
    // brings the second.
    EXPECT_EQ(counting.m_nSyncs, writeAfter ? 2 : 1);
    EXPECT_EQ(CTempDir::Read(P("f")), writeAfter ? "abcd" : "abc");
  }
  // A file locked for reading and writing is synced too.
  CTempDir::Write(P("f"), "more than nine bytes");
  CSyncCountingFileSystem counting;
  CISFastFile f;
  // The pointer that reports creation may be null, and a range of one byte at offset 0 is locked.
  ASSERT_TRUE(f->CreateOpenAndLock(name, nullptr, false, 0, 1));
  f->Close(false);
  EXPECT_EQ(counting.m_nSyncs, 1);
}

TEST_F(FileItemTest, TemporaryWriteCommitsOrDiscards) {
  CTempDir::Write(P("t"), "old");
  {
    CISFastFile f;
    // With the last argument true the content goes to a temporary file first. Close(false) then
    // commits it, while Close(true) throws it away and the old content stays.
    ASSERT_TRUE(f->Open(Text(P("t")), "wb", true));
    EXPECT_EQ(CTempDir::Read(P("t")), "old");  // old content readable until the commit
    f->Write("new", 3);
    EXPECT_TRUE(f->Close(false));
  }
  EXPECT_EQ(CTempDir::Read(P("t")), "new");
  EXPECT_FALSE(Exists(P("t.$$$")));
  EXPECT_FALSE(Exists(P("t.$_$")));
  {
    CISFastFile f;
    ASSERT_TRUE(f->Open(Text(P("t")), "wb", true));
    f->Write("other", 5);
    EXPECT_TRUE(f->Close(true));
  }
  EXPECT_EQ(CTempDir::Read(P("t")), "new");
  EXPECT_FALSE(Exists(P("t.$$$")));
}

TEST_F(FileItemTest, WriteLeftOpenAtReleaseIsDeleted) {
  {
    CISFastFile f;
    ASSERT_TRUE(f->Open(Text(P("w")), "wb", false));
    f->Write("x", 1);
  }
  // A file that was being written and never closed counts as incomplete, so releasing the item
  // deletes it.
  EXPECT_FALSE(Exists(P("w")));
}

TEST_F(FileItemTest, OpenRepairsAnInterruptedReplacement) {
  // This is the state after a crash between the two renames with the new content lost: the old
  // version is left under its backup name, and opening brings it back.
  CTempDir::Write(P("r.$_$"), "old");
  {
    CISFastFile f;
    ASSERT_TRUE(f->Open(Text(P("r")), "rb", false));
  }
  EXPECT_EQ(CTempDir::Read(P("r")), "old");
  fs::remove(P("r"));
  CTempDir::Write(P("r.$_$"), "old");
  // With both side files present, the new content was complete when the old one was moved aside,
  // so the new one takes the name and the backup goes.
  CTempDir::Write(P("r.$$$"), "new");
  {
    CISFastFile f;
    ASSERT_TRUE(f->Open(Text(P("r")), "rb", false));
    char b[4] = {0};
    EXPECT_EQ(f->Read(b, 3), 3);
    EXPECT_EQ(std::string(b, 3), "new");
  }
  EXPECT_FALSE(Exists(P("r.$_$")));
}

TEST_F(FileItemTest, OpenFailuresAndFolderCreation) {
  CQuietTracer quiet;
  CISFastFile f;
  EXPECT_FALSE(f->Open(Text(m_xDir.Path()), "rb", false));
  EXPECT_EQ(f->GetLastError(), 5u);
  EXPECT_FALSE(f->Open(Text(P("missing")), "rb", false));
  EXPECT_EQ(f->GetLastError(), 2u);
  // The letter m in the mode asks for missing folders on the way to be created.
  EXPECT_TRUE(f->Open(Text(P("n1/n2/file")), "wbm", false));
  f->Write("x", 1);
  EXPECT_TRUE(f->Close(false));
  EXPECT_EQ(CTempDir::Read(P("n1/n2/file")), "x");
}

// ---- crash during a committing close ---------------------------------------------

int g_nStopAt = 0;
int g_nPipe = -1;
void StopHere(int step) {
  // Runs in the child: at the chosen step it reports through the pipe and then sleeps for good, so
  // the kill finds it at exactly that point.
  if (step != g_nStopAt) return;
  const char c = 'k';
  (void)!write(g_nPipe, &c, 1);
  for (;;) pause();
}

TEST_F(FileItemTest, KilledDuringCommitNeverLosesBothVersions) {
  // Step 2 comes before the old file moves to .$_$, step 3 before the new one takes the name, and
  // step 4 after that. The hook is not called with 5, so that round kills the child after its
  // close has finished.
  for (int step = 1; step <= 5; ++step) {
    const std::string name = P("c" + std::to_string(step));
    CTempDir::Write(name, "old");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      g_nPipe = fds[1];
      g_nStopAt = step;
      CISFastFileItem::ms_pfnReplaceStep = &StopHere;
      CISFastFile f;
      // The child leaves through _exit, so it does not go on to run the tests of its parent.
      if (!f->Open(Text(name), "wb", true)) _exit(1);
      f->Write("new", 3);
      f->Close(false);
      const char c = 'd';
      (void)!write(fds[1], &c, 1);
      for (;;) pause();
    }
    // With its own copy of the writing end closed, the parent's read returns 0 instead of hanging
    // if the child ends early.
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    const bool named = Exists(name);
    if (named) {
      const std::string now = CTempDir::Read(name);
      EXPECT_TRUE(now == "old" || now == "new") << step;
    } else {
      // At step 3 nothing has the name, so both versions must be complete under their side names.
      EXPECT_EQ(CTempDir::Read(name + ".$_$"), "old") << step;
      EXPECT_EQ(CTempDir::Read(name + ".$$$"), "new") << step;
    }
    const bool committed = step >= 4;
    {
      CISFastFile f;
      ASSERT_TRUE(f->Open(Text(name), "rb", false)) << step;
    }
    // A kill at step 1 or 2 leaves the old content. From step 3 on the next open must show the new
    // one, which it puts in place itself when the name is missing.
    EXPECT_EQ(CTempDir::Read(name), committed || !named ? "new" : "old") << step;
    {
      CISFastFile f;
      ASSERT_TRUE(f->Open(Text(name), "wb", true));
    }
    // After an open for reading and one for writing no backup may be left, whichever step was cut
    // off.
    EXPECT_FALSE(Exists(name + ".$_$")) << step;
  }
}

// Blocks the backup rename, then takes the new content away before the final rename.
std::string g_sBlocked;
void BlockBothRenames(int step) {
  if (step == 2) {
    // A folder with something in it cannot be replaced by renaming a file onto it, so the backup
    // rename fails on each try.
    fs::create_directory(g_sBlocked + ".$_$");
    CTempDir::Write(g_sBlocked + ".$_$/keep", "k");
  }
  // This takes away the source of the final rename.
  if (step == 3) fs::rename(g_sBlocked + ".$$$", g_sBlocked + ".aside");
}

TEST_F(FileItemTest, FailedBackupRenameKeepsTheOnlyCopy) {
  CQuietTracer quiet;
  CFakeClock clock;
  g_sBlocked = P("only");
  CTempDir::Write(g_sBlocked, "old");
  CISFastFile f;
  ASSERT_TRUE(f->Open(Text(g_sBlocked), "wb", true));
  f->Write("new", 3);
  {
    CFileHooks hooks(&BlockBothRenames);
    EXPECT_FALSE(f->Close(false));
  }
  EXPECT_EQ(f->GetLastError(), 5u);
  // Since the old file could not be moved aside, it must still be there under its own name after
  // the commit has failed.
  EXPECT_EQ(CTempDir::Read(g_sBlocked), "old");
}

// ---- locks ---------------------------------------------------------------------------

TEST_F(FileItemTest, LockFileCountsItsUsers) {
  CQuietTracer quiet;
  const CLBText name = Text(P("guarded"));
  CISFastFile f;
  EXPECT_TRUE(f->LockFileAccess(name));
  EXPECT_TRUE(f->LockFileAccess(name));
  EXPECT_TRUE(f->UnlockFileAccess());
  // Two locks need two unlocks; after the first one the lock file is still in use and must not be
  // removed.
  EXPECT_FALSE(f->RemoveLockFile(name));
  EXPECT_TRUE(Exists(P("guarded.lck")));
  EXPECT_TRUE(f->UnlockFileAccess());
  EXPECT_TRUE(f->RemoveLockFile(name));
  EXPECT_FALSE(Exists(P("guarded.lck")));
}

TEST_F(FileItemTest, LockFileExcludesAnotherProcess) {
  const CLBText name = Text(P("guarded"));
  CISFastFile f;
  ASSERT_TRUE(f->LockFileAccess(name));
  int up[2];
  ASSERT_EQ(pipe(up), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(up[0]);
    CISFastFile g;
    // The call does not return until the parent unlocks, so the byte sent afterwards tells the
    // parent when the lock was won.
    const bool got = g->LockFileAccess(name);  // waits for the parent
    const char c = got ? 'g' : 'f';
    (void)!write(up[1], &c, 1);
    g->UnlockFileAccess();
    _exit(0);
  }
  close(up[1]);
  struct pollfd pf = {up[0], POLLIN, 0};
  // No byte within 200 ms means the child is still held back.
  EXPECT_EQ(poll(&pf, 1, 200), 0);  // still waiting
  EXPECT_TRUE(f->UnlockFileAccess());
  char c = 0;
  EXPECT_EQ(read(up[0], &c, 1), 1);
  EXPECT_EQ(c, 'g');
  waitpid(pid, nullptr, 0);
  close(up[0]);
}

// A child holding byte 0 of path until told to let go through its pipe.
pid_t HoldLock(const std::string& path, int* release, int* held) {
  // One pipe carries the news that the lock is held, the other the order to let go. The caller
  // gets one end of each, closes them and waits for the process.
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // The lock has to be taken in the child, because record locks belong to a process and are not
    // inherited through fork.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fcntl(fd, F_SETLKW, &fl) != 0) _exit(1);
    const char c = 'h';
    (void)!write(up[1], &c, 1);
    char r;
    (void)!read(down[0], &r, 1);
    // Leaving the process is what releases the lock.
    _exit(0);
  }
  close(up[1]);
  close(down[0]);
  *release = down[1];
  *held = up[0];
  return pid;
}

// Whether the kernel holds a lock request on the file that waits (a "->" line of /proc/locks).
bool ALockRequestWaitsOn(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  char id[64];
  // Builds device and inode as /proc/locks prints them. The spaces around them keep inode 12 from
  // matching 123.
  snprintf(id, sizeof id, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(id) != std::string::npos) return true;
  return false;
}

TEST_F(FileItemTest, LockRangeWaitsForAnotherProcess) {
  CTempDir::Write(P("shared"), "0123456789abc");
  int release = -1, held = -1;
  const pid_t pid = HoldLock(P("shared"), &release, &held);
  ASSERT_GT(pid, 0);
  char c;
  // Waits until the child really holds the lock; otherwise the thread below could get in first.
  ASSERT_EQ(read(held, &c, 1), 1);
  CLogSink sink;
  CISFastFile f;
  // Starts as true so that the later false must have been written by the call.
  bool created = true;
  std::atomic<bool> got{false};
  // Bytes 0 to 3 are wanted, and the child's lock on byte 0 is enough to block the whole range.
  std::thread t([&] { got = f->CreateOpenAndLock(Text(P("shared")), &created, false, 0, 4); });
  // Asking the kernel shows that the request is truly queued, which a fixed delay could not.
  EXPECT_TRUE(WaitFor([&] { return ALockRequestWaitsOn(P("shared")); }));
  EXPECT_FALSE(got.load());  // still waiting for the child's lock
  (void)!write(release, "x", 1);
  t.join();
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(got.load());
  EXPECT_FALSE(created);
  f->UnLockRange();
  const auto lines = sink.LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, 5);
  // The first 22 characters hold the action, offset and length; what follows in the line is not
  // compared.
  EXPECT_EQ(lines[0].second.substr(0, 22), "LockRange       0,   4");
  EXPECT_EQ(lines[1].second.substr(0, 22), "UnLockRange     0,   4");
  close(release);
  close(held);
}

TEST_F(FileItemTest, CreateOpenAndLockCreates) {
  CISFastFile f;
  bool created = false;
  EXPECT_TRUE(f->CreateOpenAndLock(Text(P("new")), &created, true, 0, 1));
  EXPECT_TRUE(created);
  EXPECT_TRUE(Exists(P("new")));
}

// ---- copies and whole files -------------------------------------------------------

TEST_F(FileItemTest, CopyIsIdenticalAndRespectsFailIfExists) {
  std::string data(300000, '\0');
  // The second term shifts the 256-byte pattern every 1000 bytes, so a chunk copied twice or to
  // the wrong place would be noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 1000);
  CTempDir::Write(P("big"), data);
  EXPECT_EQ(CISFastFileItem::CopyFile_ST(Text(P("copy")), Text(P("big"))), 0u);
  EXPECT_EQ(CTempDir::Read(P("copy")), data);
  EXPECT_FALSE(Exists(P("copy.$$$")));
  CTempDir::Write(P("keep"), "k");
  // With the last argument true an existing target is refused with error 80, file exists, and
  // keeps its content.
  EXPECT_FALSE(__CopyFile_OS(Text(P("keep")), Text(P("big")), true));
  EXPECT_EQ(GetLastError(), 80u);
  EXPECT_EQ(CTempDir::Read(P("keep")), "k");
  CTempDir::Write(P("empty"), "");
  EXPECT_TRUE(__CopyFile_OS(Text(P("empty2")), Text(P("empty")), false));
  EXPECT_EQ(CTempDir::Read(P("empty2")), "");
}

// A source removed, or a target folder removed, by the user since the copy was decided: refused with the
// system's reason and no internal check; nothing is left under the target name.
TEST_F(FileItemTest, ACopyWhoseSourceOrTargetFolderIsGoneFailsWithTheReasonAndNoCheck) {
  CTempDir::Write(P("here"), "h");
  const struct {
    std::string to, from;
    uint32_t error;
  } cases[] = {
      {P("copy"), P("gone"), ERROR_FILE_NOT_FOUND},
      {P("nofolder/copy"), P("here"), ERROR_FILE_NOT_FOUND},  // ENOENT names no folder apart
  };
  for (const auto& c : cases) {
    CAssertProbe probe;
    EXPECT_EQ(CISFastFileItem::CopyFile_ST(Text(c.to), Text(c.from)), c.error) << c.to;
    EXPECT_EQ(probe.Count(), 0) << c.to;
    EXPECT_FALSE(Exists(c.to));
    EXPECT_FALSE(Exists(c.to + ".$$$"));
  }
}

std::string g_sWatched;
std::string g_sSeenAtCommit;
size_t g_nTempSizeAtCommit = 0;
void Watch(int step) {
  // At step 1 the new content is complete in the temporary file and nothing has been renamed yet,
  // so both versions can be read.
  if (step != 1) return;
  g_sSeenAtCommit = CTempDir::Read(g_sWatched);
  g_nTempSizeAtCommit = CTempDir::Read(g_sWatched + ".$$$").size();
}

TEST_F(FileItemTest, CopyAndSaveKeepTheOldContentUntilTheCommit) {
  CTempDir::Write(P("src"), std::string(300000, 'n'));
  CTempDir::Write(P("dst"), "old");
  g_sWatched = P("dst");
  // The hook stays in place for the copy and the save, as both commit through the same steps.
  CFileHooks hooks(&Watch);
  EXPECT_EQ(CISFastFileItem::CopyFile_ST(Text(P("dst")), Text(P("src"))), 0u);
  EXPECT_EQ(g_sSeenAtCommit, "old");
  EXPECT_EQ(g_nTempSizeAtCommit, 300000u);
  EXPECT_EQ(CTempDir::Read(P("dst")), std::string(300000, 'n'));
  CTempDir::Write(P("dst"), "old");
  EXPECT_TRUE(CISFastFile::SaveFile_ST(Text(P("dst")), "saved", 5));
  EXPECT_EQ(g_sSeenAtCommit, "old");
  EXPECT_EQ(g_nTempSizeAtCommit, 5u);
  EXPECT_EQ(CTempDir::Read(P("dst")), "saved");
}

TEST(FullPath, LeadingRelativePartsResolveAgainstAnEmptyBase) {
  struct Case {
    std::wstring name, result;
  };
  // Leading dot parts are stripped, while those further in stay as they are. The length limit
  // applies to the name as given: ".\" plus 2046 letters is 2048 and passes, "..\" plus 2046 is
  // 2049 and yields five backslashes, the answer for a name that is too long.
  const Case cases[] = {
      {L".\\a\\b", L"a\\b"},
      {L"..\\..\\x", L"x"},
      {L".\\..\\.\\y\\.\\z", L"y\\.\\z"},
      {L"a\\..\\b", L"a\\..\\b"},
      {L"..", L".."},
      {L"", L""},
      {std::wstring(2048, L'n'), std::wstring(2048, L'n')},
      {L".\\" + std::wstring(2046, L'n'), std::wstring(2046, L'n')},
      {std::wstring(2049, L'n'), L"\\\\\\\\\\"},
      {L"..\\" + std::wstring(2046, L'n'), L"\\\\\\\\\\"},
  };
  CISFastFile f;
  for (const Case& c : cases) {
    CAssertProbe probe;
    CLBText result(L"before");
    f->GetFullPath(result, CLBText(c.name.c_str()));
    EXPECT_EQ(std::wstring(result.BufferWideConst() ? result.BufferWideConst() : L""), c.result) << c.name.size();
    // Each call raises one check, even when the name converts without trouble.
    EXPECT_EQ(probe.Count(), 1) << c.name.size();
  }
}

std::vector<int> g_vSteps;
void Record(int step) { g_vSteps.push_back(step); }

// The new content is synced before anything is renamed, with or without an old version.
TEST_F(FileItemTest, SavedFilesAreSyncedBeforeTheyTakeTheName) {
  CTempDir::Write(P("old"), "old");
  struct Case {
    std::string name;
    std::vector<int> steps;
  };
  // Without an old version there is nothing to move aside, so step 2 is absent.
  for (const Case& c : {Case{"old", {0, 1, 2, 3, 4}}, Case{"new", {0, 1, 3, 4}}}) {
    // The recorded steps are global and would otherwise carry over from the case before.
    g_vSteps.clear();
    {
      CFileHooks hooks(&Record);
      EXPECT_TRUE(CISFastFile::SaveFile_ST(Text(P(c.name)), "saved", 5));
    }
    EXPECT_EQ(g_vSteps, c.steps) << c.name;
    EXPECT_EQ(CTempDir::Read(P(c.name)), "saved");
  }
}

TEST_F(FileItemTest, LoadAndSaveWholeFiles) {
  CQuietTracer quiet;
  CTempDir::Write(P("e"), "");
  int size = -1;
  CISFastFile f;
  // An empty file also gives null, so the size of 0 has to be read along with it.
  EXPECT_EQ(f->LoadFile(Text(P("e")), &size), nullptr);
  EXPECT_EQ(size, 0);
  ASSERT_TRUE(f->SaveFile(Text(P("ten")), "0123456789", 10));
  unsigned char* d = f->LoadFile(Text(P("ten")), &size);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(size, 10);
  // A zero is placed behind the content, outside the reported size, so text can be used directly.
  // The array belongs to the caller, who frees it with delete[].
  EXPECT_EQ(d[10], 0);
  delete[] d;
  CXPointer<CXBuffer> b = f->LoadFile(Text(P("ten")));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetCurrSize(), 10);
  // The ten bytes and the room for that closing zero.
  EXPECT_EQ(b->GetCapacity(), 11);
}

// Programs that start together may all find a settings file missing: each
// gets the default text, the file ends holding it, no check is raised and
// nothing is left beside it.
TEST(DefaultFile, WritersFindingItMissingTogetherPutItInPlaceWithoutACheck) {
  CQuietTracer quiet;
  // Placed outside the loop, so a check raised in any of the 30 rounds by any thread is counted.
  CAssertProbe probe;
  CTempDir dir;
  const std::string path = dir.File("config.txt");
  const std::string def(4000, 'd');
  for (int round = 0; round < 30; ++round) {
    fs::remove(path);
    // Each writer raises this and spins until all eight have arrived, so that they look for the
    // missing file at nearly the same moment.
    std::atomic<int> ready{0};
    std::vector<std::string> got(8);
    std::vector<std::thread> writers;
    for (size_t k = 0; k < got.size(); ++k)
      writers.emplace_back([&, k] {
        CISFastFile f;
        CLBText text;
        ++ready;
        while (ready.load() < int(got.size())) std::this_thread::yield();
        f.LoadFileContent(text, Text(path), reinterpret_cast<const UTF8*>(def.c_str()), true);
        // Each thread writes its own element and the vector keeps its size, so no lock is needed;
        // the results are read after the joins.
        got[k] = reinterpret_cast<const char*>(text.BufferUTF8Const());
      });
    for (auto& t : writers) t.join();
    for (const std::string& g : got) EXPECT_EQ(g, def);
    EXPECT_EQ(CTempDir::Read(path), def);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
    // The settings file must be alone in the folder, so a temporary or backup file left by a
    // losing writer would fail here.
    EXPECT_EQ(names, std::vector<std::string>{"config.txt"}) << round;
  }
  EXPECT_EQ(probe.Count(), 0);
}

}  // namespace
