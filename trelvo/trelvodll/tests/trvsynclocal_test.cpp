#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "assertprobe.h"
#include "dllhandle.h"
#include "sharestore.h"
#include "testprocess.h"
#include "trvexports.h"

namespace {

using sharestore::CShareStore;
using sharestore::ReportOnly;

const wchar_t kAccount[] = L"3c1d6a20-0f4e-4b52-9a11-7e2b5d8c9f01";
const wchar_t kShare[] = L"8a7b6c5d-4e3f-4a1b-8c2d-1e0f9a8b7c6d";

TrelvoGUID *Guid(const wchar_t *text) {
  TrelvoGUID *g = nullptr;
  EXPECT_EQ(trvGUIDCreate(text, &g), TVE_OK);
  return g;
}

// The library initialised, with the account and share GUIDs of the store as handles.
class SyncStartLocal : public testing::Test {
 protected:
  SyncStartLocal()
      : m_bInitialized(trvAPIInitialize() == TVE_OK),
        m_pAccount(Guid(kAccount)),
        m_pShare(Guid(kShare)),
        m_xStore(CDllHandle::GetGuid(m_pAccount), CDllHandle::GetGuid(m_pShare)) {}
  ~SyncStartLocal() override {
    trvFree(m_pAccount);
    trvFree(m_pShare);
    // The shut-down also ends the process-wide utility, so the next test's store is read afresh.
    trvAPIFinalize();
  }
  TrelvoError Start(TrelvoGUID *share, const std::string &folder, std::string *out) {
    const std::vector<unsigned char> key = CShareStore::KeyBytes();
    testing::internal::CaptureStdout();
    const TrelvoError e = trvShareSyncStartLocal(m_pAccount, share, key.data(), folder.c_str());
    *out = ReportOnly(testing::internal::GetCapturedStdout());
    return e;
  }

  bool m_bInitialized;
  TrelvoGUID *m_pAccount;
  TrelvoGUID *m_pShare;
  CShareStore m_xStore;
  CTempDir m_xTarget;
};

TEST_F(SyncStartLocal, RestoresTheShareIntoAnExistingFolder) {
  ASSERT_TRUE(m_bInitialized);
  m_xStore.File("notes\\plan.txt", "line one\nline two\n");
  m_xStore.Folder("notes");
  m_xStore.Save();
  ASSERT_EQ(trvSetFlags(1), TVE_OK);
  std::string out;
  EXPECT_EQ(Start(m_pShare, m_xTarget.Path(), &out), TVE_OK);
  const std::string rule(51, '-');
  EXPECT_EQ(out, "\n" + rule + "\n-------    Holiday\n" + rule + "\nShare; Restored; notes\\plan.txt\n");
  EXPECT_EQ(CTempDir::Read(m_xTarget.File("notes/plan.txt")), "line one\nline two\n");
}

TEST_F(SyncStartLocal, AMissingFolderIsNotFoundAndAnUnknownShareFails) {
  ASSERT_TRUE(m_bInitialized);
  m_xStore.File("a.txt", "alpha");
  m_xStore.Save();
  ASSERT_EQ(trvSetFlags(1), TVE_OK);
  std::string out;
  EXPECT_EQ(Start(m_pShare, m_xTarget.File("absent"), &out), TVE_NOT_FOUND);
  EXPECT_EQ(out, "");
  struct stat st;
  EXPECT_NE(stat(m_xTarget.File("absent").c_str(), &st), 0);
  TrelvoGUID *other = Guid(L"11111111-2222-4333-8444-555555555555");
  CAssertProbe probe;
  EXPECT_EQ(Start(other, m_xTarget.Path(), &out), TVE_OTHER_ERROR);
  EXPECT_NE(stat(m_xTarget.File("a.txt").c_str(), &st), 0);
  trvFree(other);
}

TEST_F(SyncStartLocal, NullArgumentsAreRefused) {
  const std::vector<unsigned char> key = CShareStore::KeyBytes();
  const std::string folder = m_xTarget.Path();
  EXPECT_EQ(trvShareSyncStartLocal(nullptr, m_pShare, key.data(), folder.c_str()), TVE_INVALID_ARGUMENT);
  EXPECT_EQ(trvShareSyncStartLocal(m_pAccount, nullptr, key.data(), folder.c_str()), TVE_INVALID_ARGUMENT);
  EXPECT_EQ(trvShareSyncStartLocal(m_pAccount, m_pShare, nullptr, folder.c_str()), TVE_INVALID_ARGUMENT);
  EXPECT_EQ(trvShareSyncStartLocal(m_pAccount, m_pShare, key.data(), nullptr), TVE_INVALID_ARGUMENT);
}

// Run only as the fresh process of the test below: the utility is made at the first call with the flags
// of that moment, and no flag was set before it; the shut-down ends it.
TEST_F(SyncStartLocal, MadeWithoutTheFlagTheUtilityRestoresNothingUntilTheShutDownEndsIt) {
  if (!getenv("TRV_SYNCLOCAL_FRESH")) GTEST_SKIP() << "runs in a process of its own";
  ASSERT_TRUE(m_bInitialized);
  m_xStore.File("a.txt", "alpha");
  m_xStore.Save();
  // The store fixture wrote its files with the flag; the application has set none.
  ASSERT_EQ(trvSetFlags(0), TVE_OK);
  std::string out;
  CAssertProbe probe;
  EXPECT_EQ(Start(m_pShare, m_xTarget.Path(), &out), TVE_OTHER_ERROR);
  ASSERT_EQ(trvSetFlags(1), TVE_OK);
  EXPECT_EQ(Start(m_pShare, m_xTarget.Path(), &out), TVE_OTHER_ERROR);
  struct stat st;
  EXPECT_NE(stat(m_xTarget.File("a.txt").c_str(), &st), 0);
  // After a shut-down the next call makes a new utility, which takes the flag now set.
  trvFree(m_pAccount);
  trvFree(m_pShare);
  trvAPIFinalize();
  ASSERT_EQ(trvAPIInitialize(), TVE_OK);
  m_pAccount = Guid(kAccount);
  m_pShare = Guid(kShare);
  EXPECT_EQ(Start(m_pShare, m_xTarget.Path(), &out), TVE_OK);
  EXPECT_EQ(CTempDir::Read(m_xTarget.File("a.txt")), "alpha");
}

TEST(SyncStartLocalProcess, AFreshProcessWithoutTheFlagBeforeItsFirstCallCannotRestore) {
  int out = -1, in = -1;
  const pid_t child = testprocess::Spawn(
      "/proc/self/exe",
      {"--gtest_filter=SyncStartLocal.MadeWithoutTheFlagTheUtilityRestoresNothingUntilTheShutDownEndsIt"},
      {"TRV_SYNCLOCAL_FRESH=1"}, &out, &in);
  ASSERT_GT(child, 0);
  close(in);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
}

}  // namespace
