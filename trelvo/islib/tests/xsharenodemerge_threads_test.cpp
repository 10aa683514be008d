/*
 * Stages a lock conflict on one file: a holder thread takes the file's interlock, a merger thread
 * calls MergeOneFile, and the main thread orders them by spinning on atomic flags and on the
 * captured log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

#include "isfastfile.h"
#include "isfastfileitem.h"
#include "logsink.h"
#include "sharenode_util.h"
#include "tempdir.h"
#include "xsharenodefile.h"
#include "xsharenodefilelock.h"

using sharenodetest::CNodeStore;
using sharenodetest::Text;

namespace {

// A merge that must hash a file whose hashing another thread holds waits, logs that, and
// finishes once the other thread lets go.
TEST(ShareNodeMergeThreads, FileHashedByAnotherThreadIsMergedAfterItIsReleased) {
  CTempDir dir;
  const std::string sync = dir.File("sync");
  mkdir(sync.c_str(), 0700);
  CTempDir::Write(sync + "/a.txt", "content");
  CNodeStore store(EStorage_Client, 4, 4, ESyncType_Full);
  CXPointer<CXShareNodeFile> file = store.DeviceNode(sync)->__FindFile(Text("a.txt"), true);
  store.m_pStatus->__SetConnectedStatus(true);

  CXShareNodeItem scanned;
  CISFastFileItem find;
  ASSERT_NE(find.FindFirstUTF8(reinterpret_cast<const UTF8 *>((sync + "/a.txt").c_str()), false), nullptr);
  scanned.SetScannedInfo_(file.get(), find.GetFindData(), nullptr, nullptr, nullptr, nullptr);

  CLogSink log;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    CXShareNodeFileLock lock(file.get());
    lock.LockCriticalSection(true);
    // A failed EXPECT carries on to set held; an ASSERT would return from the lambda and leave the
    // main thread spinning.
    EXPECT_TRUE(lock.LockInterlock());
    // Only the interlock stays held from here, so the critical section is free while the merger
    // runs.
    lock.UnLockCriticalSection();
    held = true;
    while (!release) std::this_thread::yield();
    lock.UnLockInterlock();
  });
  while (!held) std::this_thread::yield();
  std::atomic<bool> done{false};
  std::thread merger([&] {
    file->MergeOneFile(Text("a.txt"), scanned, file->GetUpdateSequence(), ESyncType_Full, store.m_pStatus.get());
    done = true;
  });
  const std::string waiting = "File is processed by other thread   " + sync + "\\a.txt\n";
  while (!log.Logged(4, waiting)) std::this_thread::yield();
  // No race here: the log line shows the merger has reached its wait, and release is still false.
  EXPECT_FALSE(done.load());
  release = true;
  holder.join();
  merger.join();
  EXPECT_TRUE(file->GetBackupItem().IsValid());
  EXPECT_TRUE(file->GetBackupItem().IsHashCalculated());
  // "content" is 7 bytes, so the size comes from the scanned file.
  EXPECT_EQ(file->GetBackupItem().m_i64Size, 7);
}

}  // namespace
