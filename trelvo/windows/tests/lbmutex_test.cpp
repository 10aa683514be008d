/*
 * Tests the named mutex within one process and between forked ones, and the security attributes
 * for mutexes and files. Children report through their exit codes, since a failed expectation in a
 * child would not reach the parent's test result. A name shared by two processes is built before
 * the fork, because it contains the process id.
 */
#include "lbmutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "assertprobe.h"
#include "lbexception.h"
#include "tempdir.h"
#include "winsecurity.h"
#include "winshare/winshare.h"

namespace {
// The process id keeps runs at the same time from sharing a mutex.
std::string UniqueName(const char* what) { return std::string("C:\\w41test/") + what + std::to_string(getpid()); }

TEST(LBMutexTest, SeparatorsBecomeUnderscoresAndLongNamesAreCut) {
  EXPECT_EQ("C__Data_share.bin", CLBMutex::KernelName("C:\\Data/share.bin"));
  const std::string name150(150, 'n');
  EXPECT_EQ(std::string(99, 'n'), CLBMutex::KernelName(name150.c_str()));
  CLBMutex m;
  ASSERT_TRUE(m.Open((std::string("C:\\Data/") + name150).c_str()));
  // The limit covers the whole converted name: 8 characters of "C__Data_" and 91 of the 150 make
  // 99.
  EXPECT_EQ("C__Data_" + std::string(91, 'n'), m.GetKernelName());
}

TEST(LBMutexTest, LocksAreCountedAndAllReleasedByUnlock) {
  CLBMutex m;
  ASSERT_TRUE(m.Open(UniqueName("count").c_str()));
  ASSERT_TRUE(m.Lock());
  ASSERT_TRUE(m.Lock());
  EXPECT_EQ(2, m.GetCount());
  m.Unlock();
  EXPECT_EQ(0, m.GetCount());
}

// Each process appends "<" and ">" around its critical section, many times.
void Section(const std::string& name, const std::string& file, int rounds) {
  CLBMutex m;
  if (!m.Open(name.c_str())) _exit(3);
  for (int i = 0; i < rounds; ++i) {
    if (!m.Lock()) _exit(4);
    // Both processes open the file on their own; O_APPEND puts each write at the current end, so
    // the file shows the true order of the writes.
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (write(fd, "<", 1) != 1) _exit(5);
    // Holds the section open long enough for the other process to get in between if the mutex did
    // not keep it out.
    usleep(200);
    if (write(fd, ">", 1) != 1) _exit(5);
    close(fd);
    m.Unlock();
  }
}

TEST(LBMutexTest, TwoProcessesAreSerialised) {
  CTempDir dir;
  const std::string file = dir.Path() + "/log";
  const std::string name = UniqueName("serial");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Section(name, file, 50);
    _exit(0);
  }
  Section(name, file, 50);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::string expected;
  // 50 rounds from each process make 100 pairs. Who goes first does not matter, but an overlap
  // would leave "<<" in the text.
  for (int i = 0; i < 100; ++i) expected += "<>";
  EXPECT_EQ(expected, text.str());
}

TEST(LBMutexTest, AnAbandonedMutexIsTakenAndReleasedForOthers) {
  const std::string name = UniqueName("abandon");
  CLBMutex m;
  // Opened before the owner starts, so this handle keeps the mutex in existence after the owner
  // has died.
  ASSERT_TRUE(m.Open(name.c_str()));
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    CLBMutex o;
    if (!o.Open(name.c_str()) || !o.Lock()) _exit(3);
    _exit(0);  // dies holding it
  }
  int status = 0;
  ASSERT_EQ(owner, waitpid(owner, &status, 0));
  ASSERT_EQ(0, WEXITSTATUS(status));
  CAssertProbe probe;
  // Taking over from a dead owner counts as a normal lock: it gives true and raises no assertion.
  ASSERT_TRUE(m.Lock());
  EXPECT_EQ(0, probe.Count());
  m.Unlock();
  // Released for good: another process takes it at once.
  const pid_t next = fork();
  ASSERT_GE(next, 0);
  if (next == 0) {
    CLBMutex o;
    if (!o.Open(name.c_str())) _exit(3);
    // A timeout of 0 does not wait, so a mutex still held would fail at once. An abandoned one
    // would give another result than WAIT_OBJECT_0, which proves that Unlock really released it.
    const win::DWORD r = win::WaitForSingleObject(win::CreateMutexA(nullptr, 0, o.GetKernelName().c_str()), 0);
    _exit(r == win::WAIT_OBJECT_0 ? 0 : 4);
  }
  ASSERT_EQ(next, waitpid(next, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(LBMutexTest, ACountAbove65535RaisesTheInternalErrorAndWritesTheEventLog) {
  winsh::EventLogReset();
  CLBMutex m;
  ASSERT_TRUE(m.Open(UniqueName("many").c_str()));
  // One lock more than mc_nMaxCount, the smallest count that Unlock refuses.
  for (int i = 0; i < 65536; ++i) ASSERT_TRUE(m.Lock());
  CAssertProbe probe;
  try {
    m.Unlock();
    FAIL() << "no exception";
  } catch (const CLBException& e) {
    EXPECT_EQ(257, e.GetCode());
    EXPECT_EQ("LBMutex.cpp", e.GetSource());
    EXPECT_EQ("Internal error mutex count", e.GetText());
  }
  EXPECT_EQ(256, probe.LastLine());
  EXPECT_EQ("CLBMutex::Unlock", probe.LastFunction());
  const std::vector<std::string> log = winsh::EventLogLines();
  ASSERT_EQ(1u, log.size());
  // Only the beginning is compared, as the last error after it may vary.
  EXPECT_EQ(0u, log[0].find("** *** *** Exception in 256:LBMutex.cpp = 257:Internal error mutex count  lasterror="));
}

TEST(LBMutexTest, MutexesAreOpenToEveryoneAndFilesOnlyToOwnerSystemAndAdministrators) {
  const CXSecurityAttributes* m = GetOpenSecurityAttributes();
  EXPECT_EQ(m, GetOpenSecurityAttributes());  // built once
  EXPECT_TRUE(m->bInheritHandle);
  ASSERT_EQ(1u, m->lpSecurityDescriptor->m_aEntries.size());
  EXPECT_EQ("Everyone", m->lpSecurityDescriptor->m_aEntries[0].m_sTrustee);
  const CXSecurityAttributes* f = GetFileSecurityAttributes();
  std::vector<std::string> trustees;
  for (const CXSecurityEntry& e : f->lpSecurityDescriptor->m_aEntries) trustees.push_back(e.m_sTrustee);
  // The order of the entries is compared too.
  EXPECT_EQ((std::vector<std::string>{"Owner", "SYSTEM", "Administrators"}), trustees);
}
}  // namespace
