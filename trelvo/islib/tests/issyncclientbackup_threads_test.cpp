// The sync client's restore and backup of a node file while pushed changes of the node's wanted list rewrite the
// file's records on another thread, as the connection's thread does.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "assertprobe.h"
#include "clientrestore_util.h"
#include "isfastfileitem.h"
#include "iscrit.h"
#include "xparams.h"

using restoretest::Exists;
using restoretest::FsPath;
using restoretest::Restore;
using sharenodetest::Text;

namespace {

// The record of a pushed change of one file's version (form 97): its name, its id and the item.
std::vector<uint8_t> ChangeRecord(const std::string &rel, const CXShareNodeItem &item) {
  CXParams p(1024, 1024);
  p.AddParam(Text(rel));
  p.AddParam(1);
  CXShareNodeItem copy(item);
  copy.BlobFromStruct(nullptr, p, EParamTag_LocalRestoreList);
  p.AddTag(EParamTag_End);
  return std::vector<uint8_t>(p.GetWriteBuffer(), p.GetWriteBuffer() + p.GetWritePos());
}

class PushedChanges : public Restore {
 protected:
  ~PushedChanges() override { Stop(); }

  // Reads the record into the node again and again, under the node's lock as a pushed message is read, until
  // Stop; counts the reads.
  void Push(const std::vector<uint8_t> &record) {
    m_xPusher = std::thread([this, record] {
      while (!m_bStop.load()) {
        CXParams in;
        in.SetBuffGet(record.data(), int(record.size()));
        CISCrit lock(m_pNode->GetLock());
        if (m_pNode->StructFromBlob(in, EParamTag_ServerWantedListChanges, -1)) ++m_nPushes;
      }
    });
  }
  void Stop() {
    m_bStop = true;
    if (m_xPusher.joinable()) m_xPusher.join();
  }
  // Until the pusher has read its record a few times more.
  void AfterMorePushes() {
    const int seen = m_nPushes.load();
    while (m_nPushes.load() < seen + 3 && !m_bStop.load()) std::this_thread::yield();
  }
  // Sets a record's fields under the node's lock, as the sync thread changes them.
  template <class F>
  void Locked(CXShareNodeFile *f, F change) {
    CXShareNodeFileLock lock(f);
    lock.LockCriticalSection(true);
    change();
  }

  std::thread m_xPusher;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nPushes{0};
};

// The wanted version pushed again and again while the download step puts it in place: each restore either puts it
// in place or finds the record changed meanwhile and leaves the file to a later pass; none logs a fault, and once
// the pushes end the content stands in the folder.
TEST_F(PushedChanges, AWantedVersionPushedDuringItsRestoreIsPutInPlaceWhole) {
  const std::string content = "the share's version of the document";
  CTempDir::Write(Local("doc.txt"), "old");
  CLBText archive;
  const CISHashAndSize hash = Archive(content, EStoreType_Download, m_pKey.get(), &archive);
  CXPointer<CXShareNodeFile> f = Wanting("doc.txt", hash, int64_t(content.size()));
  Recorded(f.get(), "old");
  CXShareNodeItem wanted(false);
  wanted.CopyAll(f->GetRestoreItem());
  wanted.m_uFlags |= EnFl_FileExistOnSever | EnFl_FileExistValid;
  CAssertProbe probe;
  Push(ChangeRecord("doc.txt", wanted));
  int restored = 0;
  for (int i = 0; i < 40; ++i) {
    if (!Exists(FsPath(archive))) Archive(content, EStoreType_Download, m_pKey.get());
    Locked(f.get(), [&] { f->GetRestoreItem().m_uFlags |= EnFl_MustRestore_; });
    if (RestoreNow(f.get())) ++restored;
    AfterMorePushes();
  }
  Stop();
  EXPECT_GT(m_nPushes.load(), 40);
  if (!Exists(FsPath(archive))) Archive(content, EStoreType_Download, m_pKey.get());
  Locked(f.get(), [&] { f->GetRestoreItem().m_uFlags |= EnFl_MustRestore_; });
  EXPECT_TRUE(RestoreNow(f.get()));
  EXPECT_EQ(CTempDir::Read(Local("doc.txt")), content);
  EXPECT_FALSE(Exists(Local("doc.txt") + ".$$$"));
  EXPECT_EQ(f->GetBackupItem().m_xHash, hash);
  EXPECT_EQ(probe.Count(), 0) << restored << " of 40 restored while pushed";
}

// The recorded version pushed again and again while the upload step makes its archive copy: every copy made holds
// the file's bytes under the recorded content's name, and none logs a fault.
TEST_F(PushedChanges, ARecordedVersionPushedDuringItsBackupGivesAWholeArchiveCopy) {
  const std::string content = "the bytes this computer recorded";
  CTempDir::Write(Local("up.txt"), content);
  CISHashAndSize hash;
  ASSERT_TRUE(BackUpAsHashed("up.txt", content, hash));
  const CLBText archive = ArchiveName(hash, EStoreType_Upload);
  ASSERT_TRUE(Exists(FsPath(archive)));
  CXPointer<CXShareNodeFile> f = m_pNode->__FindFile(Text("up.txt"), false);
  ASSERT_TRUE(f);
  CXShareNodeItem recorded(true);
  recorded.CopyAll(f->GetBackupItem());
  CAssertProbe probe;
  Push(ChangeRecord("up.txt", recorded));
  for (int i = 0; i < 40; ++i) {
    unlink(FsPath(archive).c_str());
    Locked(f.get(), [&] { f->GetBackupItem().m_uFlags |= EnFl_MustBackup_; });
    CISHashAndSize again;
    EXPECT_TRUE(BackUpAsHashed("up.txt", content, again));
    EXPECT_TRUE(Exists(FsPath(archive)));
    AfterMorePushes();
  }
  Stop();
  EXPECT_GT(m_nPushes.load(), 40);
  EXPECT_EQ(probe.Count(), 0);
}

}  // namespace
