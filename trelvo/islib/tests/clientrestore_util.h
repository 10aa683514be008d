// A client store with one device node in a temporary folder, its share key and a bound, connected sync client,
// for the tests of restoring and backing up node files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "isfastfile.h"
#include "issyncclient.h"
#include "issynccommon.h"
#include "sharenode_util.h"
#include "tempdir.h"
#include "xencfile.h"
#include "xsharenodefilelock.h"
#include "xstorepathstore.h"

namespace restoretest {

using sharenodetest::CNodeStore;
using sharenodetest::Text;

constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;
// 2021-03-04 05:06:07 UTC as seconds since 1970.
constexpr int64_t kRecordedUnix = 1614834367LL;

inline bool Exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

inline std::string FsPath(const CLBText &name) {
  const CLBText fs = CISFastFile::GetCanonicalName(name);
  return reinterpret_cast<const char *>(fs.BufferUTF8Const());
}

// A client store with one device node whose folder is a temporary one, its
// share key, and a bound, connected sync client.
class Restore : public ::testing::Test {
 protected:
  Restore() : m_xStore(EStorage_Client) {
    // The client's archive folders lie under its temporary folder: one of this test's own.
    mkdir(m_xDir.File("tmp").c_str(), 0700);
    m_xStore.m_xStore.Settings()->SetParameterValue(Text("TEMPDIRECTORY=" + m_xDir.File("tmp")), true);
    m_pKey = m_xStore.AddShareKey(9);
    m_xStore.BindClient();
    m_xStore.m_pSyncClient->SetPC__(m_xStore.m_pDevice);
    m_xStore.m_pSyncClient->GetTcpStatus()->__SetConnectedStatus(true);
    m_sSync = m_xDir.File("sync");
    mkdir(m_sSync.c_str(), 0700);
    m_pNode = m_xStore.DeviceNode(m_sSync);
  }
  ~Restore() override {
    m_xStore.m_pSyncClient->GetTcpStatus()->__SetConnectedStatus(false);
    // Drops the queued transfers, which hold the root context.
    m_xStore.m_pSyncClient->CloseAll_();
  }

  CISSyncClient &Client() { return *m_xStore.m_pSyncClient; }

  // A node file that wants the content with the given hash and the recorded times.
  CXPointer<CXShareNodeFile> Wanting(const std::string &rel, const CISHashAndSize &hash, int64_t size) {
    CXPointer<CXShareNodeFile> f = m_pNode->__FindFile(Text(rel), true);
    CXShareNodeItem &r = f->GetRestoreItem();
    r.m_uFlags = EnFl_ValidEntry | EnFl_HashDone | EnFl_MustRestore_ | 0x200u;
    r.m_uAttrib = 0x20;
    r.m_i64Size = size;
    r.m_xHash = hash;
    r.m_i64Created = r.m_i64Modified = kRecordedUnix * 10000000LL + kUnixEpochIn100ns;
    return f;
  }
  // Records the file as it lies on disk now (as a scan would have).
  void Recorded(CXShareNodeFile *f, const std::string &content) {
    CXShareNodeItem &b = f->GetBackupItem();
    b.m_uFlags = EnFl_ValidEntry;
    b.m_uAttrib = 0x20;
    b.m_i64Size = int64_t(content.size());
  }
  CLBText ArchiveName(const CISHashAndSize &hash, EStoreType kind) {
    CLBText name;
    bool shared = false;
    EXPECT_TRUE(m_xStore.m_xStore.Common()->CreateArchiveFileNameClient(name, m_pNode->GetPathstoreItem(), hash, kind,
                                                                        &shared));
    EXPECT_FALSE(shared);
    return name;
  }
  // The archive copy of the content in the given folder kind, under the given key.
  CISHashAndSize Archive(const std::string &plain, EStoreType kind, CXAESKeyStoreItem *key, CLBText *name = nullptr) {
    CISHashAndSize hash;
    hash.CalculateHash(plain.data(), int(plain.size()));
    const CLBText archive = ArchiveName(hash, kind);
    const std::string path = FsPath(archive);
    EXPECT_EQ(system(("mkdir -p \"$(dirname '" + path + "')\"").c_str()), 0);
    CTempDir::Write(m_xDir.File("plain"), plain);
    CXEncFile enc;
    enc.SetKey_(key);
    EXPECT_TRUE(enc.EncryptFile(archive, Text(m_xDir.File("plain"))));
    enc.ClearKey_();
    unlink(m_xDir.File("plain").c_str());
    if (name != nullptr) *name = archive;
    return hash;
  }
  bool RestoreNow(CXShareNodeFile *f) {
    CXShareNodeFileLock lock(f);
    lock.LockCriticalSection(true);
    EXPECT_TRUE(lock.LockInterlock());
    return Client().Restore_(f, lock);
  }
  std::string Local(const std::string &rel) { return m_sSync + "/" + rel; }
  // Backs up the file rel whose recorded item holds the hash and size of hashed, as its last scan saw it.
  // The record's size is that of the hashed bytes unless one is given.
  bool BackUpAsHashed(const std::string &rel, const std::string &hashed, CISHashAndSize &hash, int64_t size = -1,
                      uint32_t flags = 0) {
    hash.CalculateHash(hashed.data(), int(hashed.size()));
    CXPointer<CXShareNodeFile> f = m_pNode->__FindFile(Text(rel), true);
    CISFastFile_Calculation calculation(m_xStore.Root());
    CXShareNodeFileLock lock(f.get());
    lock.LockCriticalSection(true);
    CXShareNodeItem &b = f->GetBackupItem();
    b.m_uFlags = EnFl_ValidEntry | EnFl_HashDone | EnFl_MustBackup_ | flags;
    b.m_uAttrib = 0x20;
    b.m_i64Size = size < 0 ? int64_t(hashed.size()) : size;
    b.m_xHash = hash;
    EXPECT_TRUE(lock.LockInterlock());
    lock.UnLockCriticalSection();
    return Client().Backup_(f.get(), calculation, lock);
  }
  // The same for a file written with the bytes that were hashed.
  bool BackUpWritten(const std::string &rel, const std::string &content, CISHashAndSize &hash, uint32_t flags = 0) {
    CTempDir::Write(Local(rel), content);
    return BackUpAsHashed(rel, content, hash, -1, flags);
  }
  int QueuedDownloads() {
    int n = 0;
    for (int c = 0; c < CISSyncClient::mc_nSizeClasses; ++c) n += Client().GetReceiveQueueCount(c);
    return n;
  }

  CTempDir m_xDir;
  CNodeStore m_xStore;
  CXPointer<CXAESKeyStoreItem> m_pKey;
  std::string m_sSync;
  CXShareNode *m_pNode = nullptr;
};

}  // namespace restoretest
