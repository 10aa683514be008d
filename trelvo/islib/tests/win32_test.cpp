/*
 * Checks the Win32-style calls for files, paths, locks and the last error on a POSIX system, and
 * the way CISFastFile rewrites file names. The cases that open files do so in a CTempDir of their
 * own and check the outcome through the calls themselves or through plain POSIX ones. The last
 * error is state that calls share, so a check of it has to come before another call can replace
 * it. Cases that depend on TMPDIR or the program path run in a process of their own, while those
 * that change the umask or descriptor 0 put it back before they end.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "assertprobe.h"
#include "commonlibs_test/fresh_process.h"
#include "defines.h"
#include "isfastfile.h"
#include "lbupper.h"
#include "logsink.h"
#include "os_implementation.h"
#include "quiettracer.h"
#include "tempdir.h"

namespace {

CLBText Name(const std::string& s) { return CLBText(U8(s.c_str())); }

// The string is built from the buffer before the local copy goes away, so the result depends on
// the lifetime of neither text.
std::string Utf8Of(const CLBText& t) {
  CLBText c(t);
  return reinterpret_cast<const char*>(c.BufferUTF8Const());
}

TEST(Win32, LastErrorAfterAFailedOpen) {
  CTempDir dir;
  // Seeds a different error, so that the 2 read below can only come from the failed open.
  SetLastError(122);
  EXPECT_EQ(GetLastError(), 122u);
  HANDLE h = CreateFileW(Name(dir.File("missing")), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h.m_nFd, -1);
  EXPECT_EQ(GetLastError(), 2u);
}

TEST(Win32, Dispositions) {
  CTempDir dir;
  CAssertProbe probe;
  const std::string f = dir.File("a.bin");
  HANDLE h = CreateFileW(Name(f), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  EXPECT_TRUE(__IsHandleValid(h));
  EXPECT_EQ(GetLastError(), 0u);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  CloseHandle(h);
  // CloseHandle writes 0 into the caller's handle, which is why h can be closed and then reused
  // for the next open.
  EXPECT_EQ(h.m_nFd, 0);

  h = CreateFileW(Name(f), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), 183u);
  CloseHandle(h);
  EXPECT_EQ(CTempDir::Read(f), "0123456789");

  // The file exists by now, so CREATE_NEW fails and must leave the content alone. The probe count
  // is 2 here and still 2 at the end, so neither closing the failed handle nor CREATE_ALWAYS adds
  // an assert.
  h = CreateFileW(Name(f), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_EQ(GetLastError(), 13u);
  EXPECT_EQ(probe.Count(), 2);
  CloseHandle(h);
  EXPECT_EQ(CTempDir::Read(f), "0123456789");

  // Success with an error set: 183 only tells that the file was there before, and its ten bytes
  // are cut to none.
  h = CreateFileW(Name(f), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), 183u);
  CloseHandle(h);
  EXPECT_EQ(CTempDir::Read(f), "");
  EXPECT_EQ(probe.Count(), 2);
}

TEST(Win32, CreatedFilesFollowTheUmask) {
  CTempDir dir;
  // The umask belongs to the whole process, so it is restored before the first ASSERT that could
  // leave the test early. With 022 a file gets 0666 less 022 = 0644, a folder 0777 less 022 =
  // 0755.
  const mode_t old = umask(022);
  HANDLE h = CreateFileW(Name(dir.File("m")), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(h);
  EXPECT_TRUE(__CreateDirectory_OS(Name(dir.File("d"))));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(dir.File("m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(dir.File("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Win32, DescriptorZeroIsMovedUp) {
  CTempDir dir;
  CTempDir::Write(dir.File("z"), "z");
  // With 0 closed, the next open would get it as the lowest free descriptor. A closed handle also
  // holds 0, so a real file must end up elsewhere, here above the three standard descriptors.
  const int saved = dup(0);
  close(0);
  HANDLE h = CreateFileW(Name(dir.File("z")), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_GT(h.m_nFd, 2);
  EXPECT_TRUE(__IsHandleValid(h));
  char c = 0;
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
  EXPECT_EQ(c, 'z');
  CloseHandle(h);
  dup2(saved, 0);
  close(saved);
}

TEST(Win32, FilePointer) {
  CTempDir dir;
  CTempDir::Write(dir.File("p"), "0123456789");
  HANDLE h = CreateFileW(Name(dir.File("p")), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 10u);
  // Without a high part the distance from the start is taken as unsigned: -1 becomes 4294967295,
  // not a position before the file. That is also the usual failure value, so the next line reads
  // the position back in 64 bits.
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), 4294967295u);
  EXPECT_EQ(__SetFilePointer_OS(h, 0, FILE_CURRENT), 4294967295LL);
  // The high part is both input and output: 1 * 2^32 + 5 = 0x100000005, returned as 5 with 1 left
  // in high. Moving past the end does not grow the file, whose size stays 10.
  long high = 1;
  EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(__SetFilePointer_OS(h, 0, FILE_CURRENT), 0x100000005LL);
  _LARGE_INTEGER size;
  EXPECT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 10);
  CloseHandle(h);
}

TEST(Win32, InvalidHandles) {
  HANDLE zero = NULL_HANDLE;
  EXPECT_FALSE(__IsHandleValid(zero));
  HANDLE bad = {-1, false};
  EXPECT_FALSE(__IsHandleValid(bad));
  SetLastError(77);
  EXPECT_LT(__WriteFile_OS(bad, "x", 1), 0);
  SetLastError(77);
  EXPECT_EQ(GetLastError(), 77u);
}

// The program path is read in a process of its own: a program-path seam of another file's cases may stand for
// the rest of a process.
TEST(Win32, Paths) {
  InFreshProcess([] {
    unsetenv("TMPDIR");
    WCHAR buf[2048];
    // The default has 4 characters, so a buffer of 4 lacks room for the terminator. With 5 the
    // call succeeds and returns the length without it.
    EXPECT_EQ(GetTempPathW(4, buf), 0u);
    EXPECT_EQ(GetLastError(), 122u);
    EXPECT_EQ(GetTempPathW(5, buf), 4u);
    EXPECT_EQ(std::wstring(buf), L"\\tmp");

    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    const DWORD len = DWORD(strlen(cwd));  // ASCII test folder
    // Made only after the GetTempPathW calls, so the single assert counted belongs to the short
    // GetCurrentDirectoryW buffer.
    CAssertProbe probe;
    EXPECT_EQ(GetCurrentDirectoryW(len, buf), 0u);
    EXPECT_EQ(GetLastError(), 122u);
    EXPECT_EQ(probe.Count(), 1);
    EXPECT_EQ(GetCurrentDirectoryW(len + 1, buf), len);

    char exe[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    EXPECT_EQ(GetModuleFileNameW(0, buf, 2048), DWORD(n));
    EXPECT_EQ(Utf8Of(CLBText(buf)), exe);

    WCHAR up[] = L"ab\u00E5";
    EXPECT_EQ(std::wstring(_wcsupr(up)), L"AB\u00C5");
  });
}

// The temporary folder comes from TMPDIR when that names an existing absolute folder; any other
// TMPDIR is logged by its name alone and the default is used.
TEST(Win32, TheTemporaryFolderIsTmpdirWhenItNamesAnAbsoluteFolder) {
  CTempDir dir;
  const std::string missing = dir.File("missing");
  struct SCase {
    std::string tmpdir;
    std::string want;
    bool logged;
  };
  // Trailing slashes are cut off, and an empty value gives the default without a log line. The
  // root folder is refused and logged although it is absolute and exists.
  const SCase cases[] = {
      {dir.Path(), dir.Path(), false},
      {dir.Path() + "//", dir.Path(), false},
      {"", "\\tmp", false},
      {"relative/folder", "\\tmp", true},
      {missing, "\\tmp", true},
      {"/", "\\tmp", true},
  };
  for (const SCase& c : cases) {
    InFreshProcess([&] {
      setenv("TMPDIR", c.tmpdir.c_str(), 1);
      CLogSink sink;
      WCHAR buf[2048];
      const DWORD len = DWORD(c.want.size());
      EXPECT_EQ(GetTempPathW(len, buf), 0u) << c.tmpdir;
      EXPECT_EQ(GetLastError(), 122u);
      EXPECT_EQ(GetTempPathW(len + 1, buf), len) << c.tmpdir;
      EXPECT_EQ(Utf8Of(CLBText(buf)), c.want) << c.tmpdir;
      const bool logged = sink.Logged(0, "Setting TMPDIR is not valid; the default is used\n");
      EXPECT_EQ(logged, c.logged) << c.tmpdir;
      // The value itself is never logged.
      if (c.logged && c.tmpdir != "/") {
        // The root case is left out because a lone slash could stand in a log line for other
        // reasons.
        for (const auto& line : sink.LogLines()) EXPECT_EQ(line.second.find(c.tmpdir), std::string::npos);
      }
    });
  }
}

TEST(Win32, LocksInOneProcessDoNotExclude) {
  CTempDir dir;
  CTempDir::Write(dir.File("l"), "lock");
  HANDLE a = CreateFileW(Name(dir.File("l")), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE b = CreateFileW(Name(dir.File("l")), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  _OVERLAPPED o = {0, 0};
  EXPECT_TRUE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &o));
  // Granted although a holds the same byte, because the lock belongs to the process and not to the
  // handle.
  EXPECT_TRUE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &o));

  // Another process waits for the range.
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  // A forked child does not inherit record locks, so it counts as a stranger to the parent's. The
  // two pipes fix the order: the child reports the lock held, the parent unlocks and sends go, and
  // only then does the child lock.
  const pid_t pid = fork();
  if (pid == 0) {
    HANDLE c = {-1, false};
    c.m_nFd = open(dir.File("l").c_str(), O_RDWR);
    struct flock probe;
    memset(&probe, 0, sizeof(probe));
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    // F_GETLK takes no lock: it sets l_type to F_UNLCK if the range is free, or else describes the
    // lock in the way.
    fcntl(c.m_nFd, F_GETLK, &probe);
    const char held = probe.l_type == F_UNLCK ? 'n' : 'h';
    // The child leaves through _exit so that it never runs on into the parent's checks or exit
    // handlers. Codes 3, 4 and 5 tell which pipe step failed.
    if (write(fromChild[1], &held, 1) != 1) _exit(3);
    char go;
    if (read(toChild[0], &go, 1) != 1) _exit(4);
    _OVERLAPPED oc = {0, 0};
    const bool ok = LockFileEx(c, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &oc);
    const char got = ok ? 'g' : 'f';
    if (write(fromChild[1], &got, 1) != 1) _exit(5);
    _exit(0);
  }
  char held = 0;
  ASSERT_EQ(read(fromChild[0], &held, 1), 1);
  EXPECT_EQ(held, 'h');
  // One unlock through a is enough, though b locked the byte too: the process holds a single lock
  // on it.
  EXPECT_TRUE(UnlockFileEx(a, 0, 1, 0, &o));
  const char go = 'x';
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  char got = 0;
  ASSERT_EQ(read(fromChild[0], &got, 1), 1);
  EXPECT_EQ(got, 'g');
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CloseHandle(a);
  CloseHandle(b);
}

TEST(Normaliser, Segments) {
  CAssertProbe probe;
  CQuietTracer quiet;
  struct Row {
    const char *in, *out;
  } rows[] = {{"/a/../b", "/b"}, {"a/.\\b", "a/b"}, {"\\x\\y", "/x/y"}, {"/a/b/../c", "/a/c"}, {"/a/./b", "/a/b"}};
  for (const Row& r : rows) {
    CLBText t(r.in);
    CISFastFile::ReplaceSlashesForFileIO(t);
    EXPECT_EQ(Utf8Of(t), r.out) << r.in;
  }
  EXPECT_EQ(probe.Count(), 0);
  // Here no segment with a slash on both sides stands before the "..", unlike in "/a/../b". Such
  // names stay as they were, and the three of them bring the assert count to 3.
  for (const char* bad : {"a/../b", "/../x", "C:/../b"}) {
    CLBText t(bad);
    CISFastFile::ReplaceSlashesForFileIO(t);
    EXPECT_EQ(Utf8Of(t), bad);
  }
  EXPECT_EQ(probe.Count(), 3);
  EXPECT_NE(quiet.Output().find("Bad filename = a/../b\n"), std::string::npos);
}

TEST(Normaliser, SharedNameIsNotChanged) {
  // b is copied before the call, so a change written into a buffer shared by both would show up in
  // b.
  CLBText a("\\x\\y"), b(a);
  CISFastFile::ReplaceSlashesForFileIO(a);
  EXPECT_EQ(Utf8Of(a), "/x/y");
  EXPECT_EQ(Utf8Of(b), "\\x\\y");
}

}  // namespace
