/*
 * Tests the crash reports, from the choice of the dump folder and the file name to the text and
 * dump left by a real fault, and also the library's entry point and version test. CrashModel
 * replaces the machine: drive C becomes a folder below a temporary root, and clock and program
 * name are fixed, so file names can be predicted. Faults are raised in a forked child, which dies
 * of them, while the parent reads the files left behind. Tests that set state kept for the whole
 * process run in a fresh one.
 */
#include "xcrashreport.h"

#include <gtest/gtest.h>

#include "commonlibs_test/fresh_process.h"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "quiettracer.h"
#include "tempdir.h"
#include "winshare/winshare.h"
#include "xdllentry.h"
#include "xtimer.h"

namespace {
// Counts the calls of the trvAPIFinalize defined below, which stands in for the real shut-down.
int g_nFinalized = 0;
}  // namespace

// The library's shut-down as the entry point reaches it.
extern "C" int trvAPIFinalize() {
  ++g_nFinalized;
  return 0;
}

namespace {
class CrashModel : public winsh::Model {
 public:
  // The machine has its Windows folder unless told otherwise.
  explicit CrashModel(const std::string& root, bool windowsFolder = true) : m_sRoot(root) {
    m_pPrevious = winsh::setModel(this);
    if (windowsFolder) std::filesystem::create_directories(root + "/C/Windows");
  }
  ~CrashModel() override { winsh::setModel(m_pPrevious); }
  std::string driveRoot() override { return m_sRoot; }
  std::string moduleFileName() override { return program; }
  // The third value is the day of the week, not the day: this is Wednesday, 9 October 2013,
  // 10:05:07.042, which gives 20131009_100507_042 in file names.
  winsh::SYSTEMTIME localTime() override { return winsh::SYSTEMTIME{2013, 10, 3, 9, 10, 5, 7, 42}; }
  bool functionPresent(const std::string& library, const std::string&) override {
    // Only the dump library can be missing; functions of other libraries are reported as present.
    return library != "DBGHELP.DLL" || dumpWriter;
  }
  std::string program = "C:\\App\\host.exe";
  bool dumpWriter = true;

 private:
  std::string m_sRoot;
  winsh::Model* m_pPrevious;
};

// Repeats the replacement made in report names, so that the expected path can be built from the
// real build tag.
std::string Colons(std::string s) {
  for (char& c : s)
    if (c == ':') c = '-';
  return s;
}

TEST(CrashReportTest, TheReportNameCarriesProgramBuildTagAndTimeWithoutColons) {
  const winsh::SYSTEMTIME t{2013, 10, 3, 9, 10, 5, 7, 42};
  EXPECT_EQ(
      "C:\\Windows\\Temp\\host.exe_Trelvo[Oct  9 2013, 17-27-08]_20131009_100507_042.__",
      CrashReportName("C:\\App\\host.exe", "Trelvo[Oct  9 2013, 17:27:08]", t, "C:\\Windows\\Temp", "C:\\Windows"));
  // Without a dump folder the report goes to the Windows folder's Temp.
  EXPECT_EQ("C:\\Windows\\Temp\\host.exe_Trelvo[Oct  9 2013, 17-27-08]_20131009_100507_042.__",
            CrashReportName("C:\\App\\host.exe", "Trelvo[Oct  9 2013, 17:27:08]", t, "", "C:\\Windows"));
  // Shows the padding with zeros: month 2, day 3 and 7 milliseconds become 02, 03 and 007. The
  // weekday, 0 here, does not appear.
  EXPECT_EQ("D:\\Dumps\\x.exe_T[1]_20010203_040506_007.__",
            CrashReportName("C:\\x.exe", "T[1]", winsh::SYSTEMTIME{2001, 2, 0, 3, 4, 5, 6, 7}, "D:\\Dumps", "C:\\W"));
}

TEST(CrashReportTest, TheBuildTagIsTheProductWordWithTheCompileDateAndTime) {
  const std::string tag = CrashBuildTag();
  ASSERT_EQ(29u, tag.size()) << tag;  // "Trelvo[Mmm dd yyyy, hh:mm:ss]"
  EXPECT_EQ(0u, tag.find("Trelvo["));
  // "Trelvo[" takes 7 characters and the date 11, so the separator is at 18, the time starts at 20
  // and its colons are at 22 and 25.
  EXPECT_EQ(", ", tag.substr(18, 2));
  EXPECT_EQ(':', tag[22]);
  EXPECT_EQ(':', tag[25]);
  EXPECT_EQ(']', tag.back());
}

TEST(CrashReportTest, TheDumpFolderIsTheFirstCandidateThatTakesTheProbe) {
  InFreshProcess([&] {
    CTempDir root;
    CrashModel model(root.Path());
    CQuietTracer quiet;
    MinidumpPathInitialize();
    EXPECT_EQ("<<< Minidump path = C:\\Windows\\Temp >>>\n", quiet.Output());
    EXPECT_EQ("C:\\Windows\\Temp", MinidumpPath());
    EXPECT_TRUE(std::filesystem::is_directory(root.Path() + "/C/Windows/Temp"));
    // The file used to try out the folder must not stay behind.
    EXPECT_FALSE(std::filesystem::exists(root.Path() + "/C/Windows/Temp/TrelvoDmpTest.$$$"));
  });
}

TEST(CrashReportTest, TheProgramFolderServesWhenTheWindowsFolderRefuses) {
  InFreshProcess([&] {
    CTempDir root;
    CrashModel model(root.Path(), false);
    mkdir((root.Path() + "/C").c_str(), 0700);
    // A plain file in the place of the Windows folder: no Temp folder can be created below it, so
    // the search has to go on to the program's folder.
    CTempDir::Write(root.Path() + "/C/Windows", "not a folder");
    CQuietTracer quiet;
    MinidumpPathInitialize();
    EXPECT_EQ("<<< Minidump path = C:\\App >>>\n", quiet.Output());
  });
}

TEST(CrashReportTest, WithNoUsableCandidateTheFolderStaysEmpty) {
  InFreshProcess([&] {
    CTempDir root;
    CrashModel model(root.Path(), false);
    // One folder deeper than the default, so that the plain file written as C/App below blocks the
    // program's folder as well.
    model.program = "C:\\App\\sub\\host.exe";
    mkdir((root.Path() + "/C").c_str(), 0700);
    CTempDir::Write(root.Path() + "/C/Windows", "x");
    CTempDir::Write(root.Path() + "/C/App", "x");
    CQuietTracer quiet;
    MinidumpPathInitialize();
    EXPECT_EQ("<<< Minidump path =  >>>\n", quiet.Output());
    EXPECT_EQ("", MinidumpPath());
  });
}

// Addresses the compiler cannot see through.
volatile int* volatile g_pWriteAt = reinterpret_cast<volatile int*>(uintptr_t(0x10));
// Differs from the address for writing, so the report shows which access failed.
volatile int* volatile g_pReadAt = reinterpret_cast<volatile int*>(uintptr_t(0x20));
void WriteFault(void*) { *g_pWriteAt = 1; }
void ReadFault(void*) { [[maybe_unused]] const int v = *g_pReadAt; }

// One way to crash: the faulting code, whether the dump library is present, and the line expected
// in the report for the access.
struct CrashCase {
  void (*body)(void*);
  bool dumpWriter;
  const char* access;
};

// Runs the body in a wrapped library thread of a child process, which dies of the fault.
void CrashInChild(const std::string& root, const CrashCase& c) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CrashModel model(root);
    model.dumpWriter = c.dumpWriter;
    // Must come before the fault, as it chooses the folder the report is written to.
    MinidumpPathInitialize();
    std::thread([&] { RunCrashGuarded(c.body, nullptr); }).join();
    _exit(0);  // not reached: the fault goes on to the process's own handling
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // Death by a signal and an exit with an error both pass; only a normal exit with 0, which means
  // that the fault did not end the process, fails.
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CrashReportTest, AFaultInAWrappedThreadWritesTheTextAndTheDump) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CRASH_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(CRASH_TEST_UNDER_TSAN)
  // The report is written from the fault's signal handler, whose allocations the thread
  // sanitizer reports (and then aborts on the repeated fault as a nested report).
  GTEST_SKIP() << "crash reports are written inside a signal handler";
#endif
  // The last case repeats the write fault without a dump library: the text must still be written,
  // but no dump.
  const CrashCase cases[] = {{WriteFault, true, "Write Address:  00000010"},
                             {ReadFault, true, "Read Address:  00000020"},
                             {WriteFault, false, "Write Address:  00000010"}};
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.access);
    CTempDir root;
    CrashInChild(root.Path(), c);
    // The parent can work out the child's file name because the clock is fixed and both run the
    // same program with the same build tag.
    const std::string base =
        root.Path() + "/C/Windows/Temp/host.exe_" + Colons(CrashBuildTag()) + "_20131009_100507_042";
    ASSERT_TRUE(std::filesystem::exists(base + ".dmz"));
    const std::string text = CTempDir::Read(base + ".dmz");
    EXPECT_EQ(0u, text.find("Windows:  6.1.7601, SP 1.0, Product Type 1\r\nProcess:  C:\\App\\host.exe\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\r\nModule:  ")) << text;
    EXPECT_NE(std::string::npos, text.find("\r\nException Code:  C0000005\r\n" + std::string(c.access))) << text;
    EXPECT_NE(std::string::npos, text.find("\r\nInstruction:  ")) << text;
    EXPECT_NE(std::string::npos, text.find("\r\nRegisters:\r\nEAX: ")) << text;
    const size_t stack = text.find("\r\nCall Stack:");
    ASSERT_NE(std::string::npos, stack) << text;
    EXPECT_NE(std::string::npos, text.find("  Exception Offset", stack)) << text;
    int frames = 0;
    // Each frame starts a line with two blanks and a plus sign. The step of one moves past the
    // match just found, which would otherwise be found again for ever.
    for (size_t at = stack; (at = text.find("\r\n  +", at)) != std::string::npos; ++at) ++frames;
    EXPECT_GE(frames, 1);  // the faulting place; callers follow where frame pointers are kept
    EXPECT_LE(frames, 20);
    if (c.dumpWriter) {
      ASSERT_TRUE(std::filesystem::exists(base + ".dmp"));
      EXPECT_NE(std::string::npos, CTempDir::Read(base + ".dmp").find("code=C0000005"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(base + ".dmp"));
    }
  }
}

TEST(CrashReportTest, AReportWithoutExceptionHasNoExceptionLines) {
  CTempDir root;
  CrashModel model(root.Path());
  CrashReportLoadHelpers();
  // Null stands for a report without an exception: the call stack follows the process line
  // directly.
  const std::string text = CrashReportText(nullptr);
  CrashReportReleaseHelpers();
  EXPECT_EQ(0u, text.find("Windows:  6.1.7601, SP 1.0, Product Type 1\r\nProcess:  C:\\App\\host.exe\r\nCall Stack:"))
      << text;
  EXPECT_EQ(std::string::npos, text.find("Exception"));
}

TEST(CrashReportTest, TheHelpersStayLoadedWhileAnyGuardedCodeRuns) {
  CTempDir root;
  CrashModel model(root.Path());
  CrashReportLoadHelpers();
  CrashReportLoadHelpers();
  EXPECT_TRUE(CrashReportHasDumpWriter());
  CrashReportReleaseHelpers();
  // Two loads and one release leave one user, so the helpers must still be there; the second
  // release drops them.
  EXPECT_TRUE(CrashReportHasDumpWriter());
  CrashReportReleaseHelpers();
  EXPECT_FALSE(CrashReportHasDumpWriter());
  EXPECT_FALSE(CrashReportHasSnapshot());
}

TEST(LibraryEntryTest, TheVersionTestAcceptsOnlyVersionTwoAndIsTimed) {
  InFreshProcess([&] {
    CXTimer::SetLevel(1);
    EXPECT_EQ(0, __trvTestVersion(2));
    EXPECT_EQ(8, __trvTestVersion(1));
    EXPECT_EQ(8, __trvTestVersion(3));
    EXPECT_EQ(3, TestVersionTimerCalls());
    CXTimer::SetLevel(0);
    __trvTestVersion(2);
    // Still 3: the call at level 0 was not counted. At level 1 the refused versions were counted
    // as well.
    EXPECT_EQ(3, TestVersionTimerCalls());
  });
}

TEST(LibraryEntryTest, ProcessDetachFinalisesTheLibraryAndEveryReasonAnswersTrue) {
  // The counter is shared by the whole test program, so it starts from a known value here.
  g_nFinalized = 0;
  // Process attach, thread attach and thread detach; none of them may finalise the library. Reason
  // 0 below is process detach.
  for (DWORD reason : {1u, 2u, 3u}) EXPECT_EQ(TRUE, DllMain(nullptr, reason, nullptr));
  EXPECT_EQ(0, g_nFinalized);
  EXPECT_EQ(TRUE, DllMain(nullptr, 0, nullptr));
  EXPECT_EQ(1, g_nFinalized);
}
}  // namespace
