#include "winsys/windows.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Pauses are recorded, not slept.
struct PausingModel : win::System {
  std::vector<win::DWORD> pauses;
  void pause(win::DWORD ms) override { pauses.push_back(ms); }
};

struct Installed {
  PausingModel model;
  win::System* previous = win::setSystem(&model);
  ~Installed() { win::setSystem(previous); }
};

std::string uniqueName(const char* what) { return std::string(what) + "-" + std::to_string(getpid()); }

// A child that takes the mutex, reports on a pipe and then waits for a byte before it ends
// (releasing first when release is set).
pid_t holdInChild(const std::string& name, bool release, int& toChild, int& fromChild) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    win::HANDLE m = win::CreateMutexA(nullptr, win::FALSE, name.c_str());
    char c = win::WaitForSingleObject(m, win::INFINITE) == win::WAIT_OBJECT_0 ? 'y' : 'n';
    if (release) win::ReleaseMutex(m);
    if (write(up[1], &c, 1) != 1) _exit(2);
    if (read(down[0], &c, 1) != 1) _exit(3);
    _exit(0);  // without releasing when release is not set
  }
  close(down[0]);
  close(up[1]);
  toChild = down[1];
  fromChild = up[0];
  return pid;
}

TEST(WindowsSystemStandIn, NamedMutexHeldByAnotherProcessTimesOutAndIsAbandonedWhenItsOwnerDies) {
  Installed installed;
  std::string name = uniqueName("held");
  int toChild = -1, fromChild = -1;
  pid_t pid = holdInChild(name, false, toChild, fromChild);
  ASSERT_GT(pid, 0);
  char c = 0;
  ASSERT_EQ(read(fromChild, &c, 1), 1);
  ASSERT_EQ(c, 'y');

  win::HANDLE m = win::CreateMutexA(nullptr, win::FALSE, name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(win::WaitForSingleObject(m, 30000), win::WAIT_TIMEOUT);
  win::DWORD waited = 0;
  for (win::DWORD p : installed.model.pauses) waited += p;
  EXPECT_EQ(waited, 30000u);

  ASSERT_EQ(write(toChild, "x", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(win::WaitForSingleObject(m, 30000), win::WAIT_ABANDONED);
  EXPECT_EQ(win::ReleaseMutex(m), win::TRUE);
  EXPECT_EQ(win::WaitForSingleObject(m, 0), win::WAIT_OBJECT_0);
  win::ReleaseMutex(m);
  win::CloseHandle(m);
  close(toChild);
  close(fromChild);
}

// A second process can open the named segment between its creator's making and sizing it.
TEST(WindowsSystemStandIn, AMutexSegmentNotYetSizedIsUsedOnceItsCreatorSizesIt) {
  std::string name = uniqueName("unsized");
  std::string shm = "/winsys-mutex-" + name;
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // Left unsized, the segment is refused, not read.
  EXPECT_EQ(win::CreateMutexA(nullptr, win::FALSE, name.c_str()), nullptr);
  close(fd);
  shm_unlink(shm.c_str());
  win::HANDLE m = win::CreateMutexA(nullptr, win::FALSE, name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(win::WaitForSingleObject(m, 0), win::WAIT_OBJECT_0);
  win::ReleaseMutex(m);
  win::CloseHandle(m);
}

TEST(WindowsSystemStandIn, MutexReleasedByAnotherProcessIsFreeAtOnce) {
  Installed installed;
  std::string name = uniqueName("released");
  int toChild = -1, fromChild = -1;
  pid_t pid = holdInChild(name, true, toChild, fromChild);
  ASSERT_GT(pid, 0);
  char c = 0;
  ASSERT_EQ(read(fromChild, &c, 1), 1);
  win::HANDLE m = win::CreateMutexA(nullptr, win::FALSE, name.c_str());
  EXPECT_EQ(win::WaitForSingleObject(m, 0), win::WAIT_OBJECT_0);
  EXPECT_TRUE(installed.model.pauses.empty());
  win::ReleaseMutex(m);
  ASSERT_EQ(write(toChild, "x", 1), 1);
  waitpid(pid, nullptr, 0);
  win::CloseHandle(m);
  close(toChild);
  close(fromChild);
}

TEST(WindowsSystemStandIn, MutexIsReleasedOnlyByItsOwningThread) {
  win::HANDLE m = win::CreateMutexA(nullptr, win::TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  win::BOOL released = win::TRUE;
  std::thread other([&] { released = win::ReleaseMutex(m); });
  other.join();
  EXPECT_EQ(released, win::FALSE);
  EXPECT_EQ(win::ReleaseMutex(m), win::TRUE);
  EXPECT_EQ(win::ReleaseMutex(m), win::FALSE);
  win::CloseHandle(m);
}

win::DWORD returnAtOnce(void*) { return 0; }

TEST(WindowsSystemStandIn, TimedWaitOnASuspendedThreadPausesForTheWholeTimeout) {
  Installed installed;
  win::HANDLE t = win::CreateThread(nullptr, 0, &returnAtOnce, nullptr, win::CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(win::WaitForSingleObject(t, 4000), win::WAIT_TIMEOUT);
  EXPECT_EQ(installed.model.pauses, std::vector<win::DWORD>{4000});
  EXPECT_EQ(win::ResumeThread(t), 1u);
  EXPECT_EQ(win::WaitForSingleObject(t, 4000), win::WAIT_OBJECT_0);
  EXPECT_EQ(installed.model.pauses.size(), 1u);
  EXPECT_EQ(win::CloseHandle(t), win::TRUE);
}

TEST(WindowsSystemStandIn, AdministratorsGroupIdentifierReadsAsItsTextForm) {
  win::PSID sid = nullptr;
  ASSERT_TRUE(win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, 2, win::SECURITY_BUILTIN_DOMAIN_RID,
                                            win::DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &sid));
  EXPECT_EQ(static_cast<win::Sid*>(sid)->text(), "S-1-5-32-544");
  win::FreeSid(sid);
}

TEST(WindowsSystemStandIn, UnknownPathsAndHandlesReportTheirWindowsErrors) {
  EXPECT_EQ(win::CreateFileA("\\\\.\\Q:", win::GENERIC_READ, 0, nullptr, win::OPEN_EXISTING, 0, nullptr),
            win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  int local = 0;
  EXPECT_EQ(win::CloseHandle(&local), win::FALSE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  EXPECT_EQ(win::LoadLibraryA("Missing.DLL"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
}

TEST(WindowsSystemStandIn, UtfSixteenTextBecomesOneBytePerCharacter) {
  const char16_t wide[] = u"HCD\u20ac";
  char out[8] = {};
  win::BOOL usedDefault = win::FALSE;
  EXPECT_EQ(win::WideCharToMultiByte(0, 0, wide, -1, out, sizeof out, nullptr, &usedDefault), 5);
  EXPECT_STREQ(out, "HCD?");
  EXPECT_EQ(usedDefault, win::TRUE);
}

}  // namespace
