// Two computers of one full share in one process: a server root context and
// two client root contexts, each client over TLS on 127.0.0.1 with its own
// administration client, its own account and its own real folder. The first
// computer owns the share and invites the second, which accepts. While the
// test waits, the library's clock steps on and the sync threads are woken; the
// connections' I/O runs in real time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "assertprobe.h"
#include "faultyfilesystem.h"
#include "folderlisting.h"
#include "isfastfile.h"
#include "ishashandsize.h"
#include "issyncclient.h"
#include "issyncfile.h"
#include "issyncthread.h"
#include "logsink.h"
#include "serverstore.h"
#include "steppedclock.h"
#include "tcpitem.h"
#include "tempdir.h"
#include "tlspeer.h"
#include "waitfor.h"
#include "xaes.h"
#include "xaeskeystore.h"
#include "xdlllog.h"
#include "xgpc.h"
#include "xinvite.h"
#include "xparams.h"
#include "xserverclient.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsharenodefile.h"
#include "xsync.h"
#include "xtcpstatus.h"

namespace {

constexpr int kChunk = 32728;

CLBText T(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }
CISPwd Pwd(const std::string &s) { return CISPwd(T(s)); }

using folderlisting::Content;
using folderlisting::IsCollisionCopyOf;
using folderlisting::Listing;
using folderlisting::ReadBytes;
using folderlisting::TreeListing;

void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string FsName(const CLBText &name) {
  CLBText fs;
  CISFastFile::ConvertToFileSystemName(fs, name);
  return reinterpret_cast<const char *>(fs.BufferUTF8Const());
}

CISHashAndSize HashOf(const std::string &bytes) {
  CISHashAndSize h;
  h.CalculateHash(bytes.data(), int(bytes.size()));
  return h;
}

// Content of this process and run alone, so that its archive names on the server are its own.
std::string FreshContent(const std::string &seed, size_t length) {
  static std::atomic<int> s_nRun{0};
  return Content(seed + " " + std::to_string(getpid()) + "/" + std::to_string(++s_nRun), length);
}

// What the transfers of the clients report through the transfer log: the
// uploads that ended, and the downloads of one content, one of which holds at a
// data chunk until the test lets it go.
struct CTransfers {
  // A download of the followed content: its partial file, that file's length
  // when the download began (-1: none) and the offset of its first data chunk.
  struct SDownload {
    std::string partial;
    __int64 lengthAtStart = -1, firstOffset = -1;
  };
  std::mutex lock;
  std::vector<CISHashAndSize> uploaded;
  std::vector<SDownload> downloads;
  // The ends the downloads of the followed content reported: 3 arrived, 4 failed.
  std::vector<int> downloadEnds;
  // Set once followed and holdAt are: the downloads of this content are
  // followed, and one holds at its data chunk number holdAt (0: none).
  CISHashAndSize followed;
  std::atomic<bool> following{false};
  std::atomic<int> holdAt{0}, received{0};
  std::atomic<bool> atHold{false}, release{false}, inHold{false};
  // Set once deleteAt is: the upload of the followed content deletes this file when it reports that
  // position (2: its second data chunk, 3: its end), as a user would at that moment.
  std::string deletePath;
  std::atomic<int> deleteAt{0}, sentChunks{0};
  std::atomic<bool> deleted{false};
  bool Uploaded(const CISHashAndSize &h) {
    std::lock_guard<std::mutex> l(lock);
    for (const CISHashAndSize &u : uploaded)
      if (u == h) return true;
    return false;
  }
  std::vector<SDownload> Downloads() {
    std::lock_guard<std::mutex> l(lock);
    return downloads;
  }
  std::vector<int> DownloadEnds() {
    std::lock_guard<std::mutex> l(lock);
    return downloadEnds;
  }
};
CTransfers *g_pTransfers = nullptr;

void OnTransfer(CISSyncFile *file, ETransferPosition position, unsigned) {
  CTransfers *t = g_pTransfers;
  if (t == nullptr || file == nullptr || file->GetStorage() != CISSyncFile::EStorage_Client) return;
  const CISHashAndSize content = file->GetHashAndSize();
  if (file->IsSender()) {
    const int at = t->deleteAt.load(std::memory_order_acquire);
    if (at != 0 && content == t->followed && !t->deleted) {
      if ((at == 2 && int(position) == 2 && ++t->sentChunks == 2) || (at == 3 && int(position) == 3))
        t->deleted = unlink(t->deletePath.c_str()) == 0;
    }
    // 3: the transfer ended with success.
    if (int(position) == 3) {
      std::lock_guard<std::mutex> l(t->lock);
      t->uploaded.push_back(content);
    }
    return;
  }
  if (!t->following.load(std::memory_order_acquire) || !(content == t->followed)) return;
  if (int(position) == 3 || int(position) == 4) {
    std::lock_guard<std::mutex> l(t->lock);
    t->downloadEnds.push_back(int(position));
    return;
  }
  if (int(position) == 1) {
    // The download begins: its path is still the final file's, the partial file beside it.
    CTransfers::SDownload d;
    d.partial = FsName(file->GetPath()) + ".TRFR";
    struct stat st;
    if (stat(d.partial.c_str(), &st) == 0) d.lengthAtStart = __int64(st.st_size);
    std::lock_guard<std::mutex> l(t->lock);
    t->downloads.push_back(d);
    t->received = 0;
    return;
  }
  // 2: a data chunk, reported before it is written at the file's offset.
  if (int(position) != 2) return;
  if (t->received++ == 0) {
    std::lock_guard<std::mutex> l(t->lock);
    if (!t->downloads.empty()) t->downloads.back().firstOffset = file->GetOffset();
  }
  if (t->received == t->holdAt) {
    t->inHold = true;
    t->atHold = true;
    WaitFor([t] { return t->release.load(); });
    t->inHold = false;
  }
}

// The stepped clock with its wall time moved along with its tick: the test's steps pass the
// library's settling times and rescan delays, while sleeps, event waits and the connections' I/O
// keep real time (the library bounds its waits for the peer by counting sleeps).
class CSteppedWallClock : public CSteppedClock {
 public:
  time_t Time() override { return CISClock::Time() + time_t(OffsetMs() / 1000); }
};

// One computer: its client store, connection, administration client, device, account and folder.
struct CComputer {
  CComputer(const std::string &name, uint8_t number, int port)
      : store(EStorage_Client), device(CServerStore::G(number, 0xCC)) {
    CISSyncCommon *common = store.Common();
    common->SetClientProgram_();
    // The archive folders of each computer under the temporary folder are its own.
    common->SetCommonDevice(T(name), T("127.0.0.1"), port, true);
    CXSettings *s = store.Settings();
    s->SetHostAddress(T("127.0.0.1"));
    {
      CAssertProbe quiet;  // a client store takes server-side settings from the server; set here by hand
      s->SetParameterValue(T("HOSTPORT=" + std::to_string(port)), false);
    }
    engine.reset(new CXServerClient(common, store.Root()));
    EXPECT_TRUE(engine->StartClient(T("user")));
    sync.reset(new CXSync(common, store.Root()));
    sync->SeparateInit(engine.get(), T("user"));
    EXPECT_TRUE(sync->InitializeBackup(device));
    EXPECT_TRUE(sync->LockPC());
    // A lost session lets go of the device; the thread binds it again.
    Thread()->KeepPC(device);
  }
  ~CComputer() {
    // The stop waits until a pass of the sync thread has seen it; the thread is woken meanwhile.
    if (sync)
      WhileWaking([this] { sync->StopBackupImmediately(); }, [this] { Thread()->GetSyncClient()->WakeSyncThread(); });
    sync.reset();
    engine.reset();
  }
  CXX *Root() { return store.Root(); }
  CISSyncThread *Thread() { return engine->GetSyncThread(); }
  CISSyncClient *Client() { return Thread()->GetSyncClient(); }
  std::string File(const std::string &name) const { return folder.Path() + "/" + name; }
  void OpenAccount(const std::string &name) {
    email = name;
    ASSERT_EQ(sync->TVCreateAccount(T(name), Pwd(name + "-pw"), EStatus_Active, EAKeyInfo(4), account), EParamStat_OK);
    ASSERT_EQ(sync->TVOpenAccount(account, Pwd(name + "-pw")), EParamStat_OK);
  }
  // The share locked in the working set, with its key in this computer's key store.
  void OpenShare(const CISGuidBase &owner, const CISGuidBase &share, CXAESKey &key) {
    ASSERT_EQ(sync->TVLockOwnerAndShare(owner, share), EParamStat_OK);
    ASSERT_TRUE(Root()->GetKeyStore()->AddKey_(CISGuidBase(EObjectType_NoValue), owner, share, EKeyStoreType_Bit_Group,
                                               EKeyInfo_GroupKey, key, CXKeyHash(CXKeyHash::eComputeFromKey)));
  }
  // Starts (a folder) or stops (none) this computer's node of the share, and its synchronisation.
  void StartStop(const CISGuidBase &owner, const CISGuidBase &share, const std::string &path) {
    CXPointer<CXGPC> node;
    ASSERT_EQ(sync->TVShareStartStopMyNode(owner, share, device, T(email), T(path), node), EParamStat_OK);
    if (!path.empty()) {
      Thread()->KeepPC(device);
      ASSERT_TRUE(sync->LockPC());
    }
    Thread()->SetRunStatus_(!path.empty());
  }

  CServerStore store;
  const CISGuidBase device;
  std::unique_ptr<CXServerClient> engine;
  std::unique_ptr<CXSync> sync;
  std::string email;
  CISGuidBase account;
  CTempDir folder;
};

class TwoComputers : public ::testing::Test {
 protected:
  TwoComputers() : m_xServer(EStorage_Server) {
    g_pTransfers = &m_xTransfers;
    m_pPrevHook = CXDllLog::ms_CallBackFile_1.exchange(&OnTransfer);
    {
      CAssertProbe quiet;
      m_sPrevTemp = CXSettings::GetStaticSettingsPointer()->GetTempDirectory();
      CXSettings::GetStaticSettingsPointer()->Set____TempDirectory(T(m_xTemp.Path()));
    }
    EXPECT_TRUE(m_xServer.Root()->StartServer());
    // Names and devices of this test alone: what a node keeps of its share outlives the test.
    static std::atomic<int> s_nTest{0};
    const int n = ++s_nTest;
    m_sOwner = "owner" + std::to_string(n) + "-" + std::to_string(getpid()) + "@b.cd";
    m_sGuest = "guest" + std::to_string(n) + "-" + std::to_string(getpid()) + "@b.cd";
    m_pA.reset(new CComputer("a" + std::to_string(n), uint8_t(2 * n), m_xServer.Port()));
    m_pB.reset(new CComputer("b" + std::to_string(n), uint8_t(2 * n + 1), m_xServer.Port()));
  }
  ~TwoComputers() override {
    m_xTransfers.release = true;
    m_pB.reset();
    m_pA.reset();
    m_xServer.Root()->StopServer();
    CXDllLog::ms_CallBackFile_1.store(m_pPrevHook);
    g_pTransfers = nullptr;
    CXSettings::GetStaticSettingsPointer()->Set____TempDirectory(m_sPrevTemp);
  }

  // The owner's share, started in A's folder; B accepts A's invitation and starts it in B's folder.
  void SetUp() override {
    CComputer &a = A(), &b = B();
    ASSERT_NO_FATAL_FAILURE(a.OpenAccount(m_sOwner));
    const std::vector<uint8_t> raw = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                                      0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5,
                                      0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
    ASSERT_TRUE(m_xKey.SetKey_RawDirect(raw.data(), 32));
    ASSERT_EQ(a.sync->TVCreateGroup(a.account, Pwd(m_sOwner + "-pw"), T("Photos"), EStatus_Active, T(""),
                                    ESyncType_Full, 0, a.device, EGKeyInfo(EKeyInfo_GroupKey), m_xShare),
              EParamStat_OK);
    ASSERT_NO_FATAL_FAILURE(a.OpenShare(a.account, m_xShare, m_xKey));
    ASSERT_EQ(a.sync->TVCreateShareNode(a.account, m_xShare, a.device, T(a.email)), EParamStat_OK);
    ASSERT_NO_FATAL_FAILURE(a.StartStop(a.account, m_xShare, a.folder.Path()));

    // The invitation: made by the owner, accepted by B's account.
    CISGuidBase invitation;
    CXAESKey oneTime;
    {
      CXInvite invite(a.Root()->GetInviteMaster());
      CXParams request(4096, 4096), answer(4096, 4096);
      ASSERT_TRUE(invite.CreateInvite1(a.account, T(m_sGuest), m_xShare, m_xKey, 0, 0));
      ASSERT_TRUE(invite.GetInviteBlobToSend(request));
      ASSERT_EQ(a.sync->TVCommandBlock(EParamTag_TV_InviteCreate, request, answer), EParamStat_OK);
      ASSERT_TRUE(invite.UseInviteBlobAnswerFromServer(answer));
      ASSERT_TRUE(invite.CreateInvite2(invitation, oneTime));
    }
    ASSERT_NO_FATAL_FAILURE(b.OpenAccount(m_sGuest));
    {
      CXInvite invite(b.Root()->GetInviteMaster());
      CXParams request(4096, 4096), answer(4096, 4096);
      ASSERT_TRUE(invite.AcceptInvite1(invitation, oneTime, b.device));
      ASSERT_TRUE(invite.GetAcceptBlobToSend(request));
      // B's store holds no record of the owner's account yet: the answer brings the owner's account
      // and the share with the new node, so every record of it applies and the accept reads as done.
      CAssertProbe probe;
      ASSERT_EQ(b.sync->TVCommandBlock(EParamTag_TV_InviteAccept, request, answer), EParamStat_OK);
      EXPECT_EQ(probe.Count(), 0) << probe.LastFile() << ":" << probe.LastLine();
      ASSERT_TRUE(invite.UseAcceptBlobAnswerFromServer(answer));
      CISGuidBase receiver, owner, share;
      CXAESKey got;
      ASSERT_TRUE(invite.AcceptInvite2(receiver, owner, share, got));
      EXPECT_EQ(owner, a.account);
      EXPECT_EQ(share, m_xShare);
      std::vector<uint8_t> gotRaw(32);
      ASSERT_TRUE(got.GetKey_RawDirect(gotRaw.data(), 32));
      EXPECT_EQ(gotRaw, raw);
    }
    // B's account lists the share of the owner's account.
    std::vector<S_TVGuidAndState> shares;
    ASSERT_EQ(b.sync->TVGetShareGuids(b.account, b.device, shares), EParamStat_OK);
    bool listed = false;
    for (const S_TVGuidAndState &s : shares) listed = listed || (s.m_xGuid1 == a.account && s.m_xGuid2 == m_xShare);
    ASSERT_TRUE(listed);
    {
      // The first lock brings the owner's account and the share into B's store; B's node, fetched
      // then, puts the share into B's working set, where the second lock finds it.
      CAssertProbe quiet;
      b.sync->TVLockOwnerAndShare(a.account, m_xShare);
      CXPointer<CXGPC> node;
      ASSERT_EQ(b.sync->TVShareRefreshMyNode(a.account, m_xShare, b.device, node), EParamStat_OK);
      ASSERT_TRUE(node);
    }
    ASSERT_NO_FATAL_FAILURE(b.OpenShare(a.account, m_xShare, m_xKey));
    ASSERT_NO_FATAL_FAILURE(b.StartStop(a.account, m_xShare, b.folder.Path()));
    ASSERT_NO_FATAL_FAILURE(Settle());
  }

  // Both nodes announced to the server and a few passes of both sync threads
  // later: the tests change a folder only once both nodes are past what came
  // before.
  void Settle() {
    const auto connected = [&](CComputer &c) {
      std::vector<CXPointer<CXShareNode>> nodes;
      CXPointer<CXPC> pc = m_xServer.Root()->GetPCPointer(c.device, EAuto_Find, true);
      m_xServer.Root()->GetShareNodeArray()->GetNodeArrayForDevice(nodes, pc, true);
      return !nodes.empty();
    };
    ASSERT_TRUE(WaitForPass([&] { return connected(A()) && connected(B()); }));
    const int a = A().Thread()->GetPassCount(), b = B().Thread()->GetPassCount();
    ASSERT_TRUE(
        WaitForPass([&] { return A().Thread()->GetPassCount() >= a + 3 && B().Thread()->GetPassCount() >= b + 3; }));
  }

  CComputer &A() { return *m_pA; }
  CComputer &B() { return *m_pB; }
  // The share-wide record of a relative name ("T\\f0.txt") on the server: none, a file, or a deletion.
  enum class EShareRecord { eNone, eFile, eDeleted };
  EShareRecord ShareRecord(const std::string &rel) {
    CXPointer<CXShareNode> node = m_xServer.Root()->GetShareNodeArray()->GetShareNode(
        A().account, m_xShare, CISGuidBase(EObjectType_NoValue), false, true, nullptr, true);
    if (!node) return EShareRecord::eNone;
    std::vector<CXPointer<CXShareNodeFile>> files;
    node->CloneFileArray(files);
    for (const CXPointer<CXShareNodeFile> &f : files) {
      CISCrit lock(node->GetLock());
      if (reinterpret_cast<const char *>(f->GetFileNameRel().BufferUTF8Const()) != rel) continue;
      const CXShareNodeItem &item = f->GetBackupItem();
      if (!item.IsValid()) return EShareRecord::eNone;
      return item.IsDeleted() ? EShareRecord::eDeleted : EShareRecord::eFile;
    }
    return EShareRecord::eNone;
  }
  void StartB() { ASSERT_NO_FATAL_FAILURE(B().StartStop(A().account, m_xShare, B().folder.Path())); }
  void StopB() { ASSERT_NO_FATAL_FAILURE(B().StartStop(A().account, m_xShare, "")); }
  // Waits for what passes of the sync threads bring about, waking both threads
  // every few polls rather than leaving them to their one-second interval.
  template <class F>
  bool WaitForPass(F cond) {
    int polls = 0;
    return WaitFor([&] {
      if (++polls % 20 == 0)
        for (CComputer *c : {m_pA.get(), m_pB.get()})
          if (CISSyncClient *client = c->Client()) client->WakeSyncThread();
      return cond();
    });
  }

  // The clock first: every thread of the library starts under it.
  CTlsTestFolder m_xTls;
  CTempDir m_xTemp;
  CServerStore m_xServer;
  CTransfers m_xTransfers;
  TP_DLLLOG_FILE_1 m_pPrevHook = nullptr;
  CLBText m_sPrevTemp;
  std::string m_sOwner, m_sGuest;
  std::unique_ptr<CComputer> m_pA, m_pB;
  CXAESKey m_xKey;
  CISGuidBase m_xShare;
};

TEST_F(TwoComputers, AFileCreatedInOneFolderAppearsInTheOtherWithIdenticalBytes) {
  const std::string bytes = FreshContent("hello", 3000 + kChunk);
  WriteFile(A().File("hello.txt"), bytes);
  EXPECT_TRUE(WaitForPass([&] { return ReadBytes(B().File("hello.txt")) == bytes; })) << Listing(B().folder.Path());
  EXPECT_EQ(Listing(B().folder.Path()), Listing({{"hello.txt", bytes}}));
  EXPECT_EQ(Listing(A().folder.Path()), Listing({{"hello.txt", bytes}}));
}

TEST_F(TwoComputers, AFileDeletedInOneFolderIsDeletedInTheOtherAndNoOtherFileIs) {
  const std::string kept = FreshContent("kept", 3000), gone = FreshContent("gone", 3500),
                    after = FreshContent("after", 1200);
  WriteFile(A().File("kept.txt"), kept);
  WriteFile(A().File("gone.txt"), gone);
  const std::string both = Listing({{"kept.txt", kept}, {"gone.txt", gone}});
  ASSERT_TRUE(WaitForPass([&] { return Listing(B().folder.Path()) == both; })) << Listing(B().folder.Path());
  // A's uploads have ended before the deletion.
  ASSERT_TRUE(WaitForPass([&] { return m_xTransfers.Uploaded(HashOf(kept)) && m_xTransfers.Uploaded(HashOf(gone)); }));
  ASSERT_NO_FATAL_FAILURE(Settle());
  ASSERT_EQ(unlink(A().File("gone.txt").c_str()), 0);
  EXPECT_TRUE(WaitForPass([&] { return !Exists(B().File("gone.txt")); })) << Listing(B().folder.Path());
  // A file written after the deletion arrives after it: by then any other loss would show.
  WriteFile(A().File("after.txt"), after);
  const std::string want = Listing({{"kept.txt", kept}, {"after.txt", after}});
  EXPECT_TRUE(WaitForPass([&] { return Listing(B().folder.Path()) == want; })) << Listing(B().folder.Path());
  EXPECT_EQ(Listing(A().folder.Path()), want);
}

// B changes the file while its share is stopped, after A's change of it reached
// the server: B's change lost, so B's folder keeps it in the collision copy and
// takes A's bytes.
TEST_F(TwoComputers, ConcurrentChangesOfOneFileLeaveTheLosersBytesInACollisionCopyInTheFolderThatLost) {
  const std::string first = FreshContent("first", 3000), winner = FreshContent("a's change", 3700),
                    loser = FreshContent("b's change", 4300);
  WriteFile(A().File("notes.txt"), first);
  ASSERT_TRUE(WaitForPass([&] { return ReadBytes(B().File("notes.txt")) == first; })) << Listing(B().folder.Path());
  ASSERT_NO_FATAL_FAILURE(StopB());
  WriteFile(A().File("notes.txt"), winner);
  const CISHashAndSize won = HashOf(winner);
  ASSERT_TRUE(WaitForPass([&] { return m_xTransfers.Uploaded(won); })) << Listing(A().folder.Path());
  WriteFile(B().File("notes.txt"), loser);
  ASSERT_NO_FATAL_FAILURE(StartB());
  const auto copyIn = [&](const std::string &folder) {
    for (const auto &[name, bytes] : folderlisting::Files(folder))
      if (IsCollisionCopyOf(name, "notes", ".txt") && bytes == loser) return name;
    return std::string();
  };
  EXPECT_TRUE(WaitForPass([&] {
    return !copyIn(B().folder.Path()).empty() && ReadBytes(B().File("notes.txt")) == winner;
  })) << Listing(B().folder.Path());
  // Nothing else in the folder that lost; A keeps its own change.
  const std::string copy = copyIn(B().folder.Path());
  EXPECT_EQ(Listing(B().folder.Path()), Listing({{"notes.txt", winner}, {copy, loser}}));
  EXPECT_EQ(ReadBytes(A().File("notes.txt")), winner);
}

// The download of a file of seven chunks to B holds at its third chunk, when
// B's partial file holds two; B's connection is closed then. The next session
// downloads the rest from the partial file's length.
TEST_F(TwoComputers, ADownloadCutMidFileResumesFromThePartialFilesLengthAndEndsWithIdenticalBytes) {
  const std::string bytes = FreshContent("large", 6 * kChunk + 1000);
  m_xTransfers.followed = HashOf(bytes);
  m_xTransfers.holdAt = 3;
  m_xTransfers.following.store(true, std::memory_order_release);
  WriteFile(A().File("large.bin"), bytes);
  ASSERT_TRUE(WaitForPass([&] { return m_xTransfers.atHold.load(); }));
  const std::string partial = m_xTransfers.Downloads().at(0).partial;
  const auto length = [&] {
    struct stat st;
    return stat(partial.c_str(), &st) == 0 ? __int64(st.st_size) : __int64(-1);
  };
  // More than one chunk and less than the whole.
  EXPECT_GT(length(), kChunk);
  EXPECT_LT(length(), __int64(bytes.size()));

  const int sessions = B().sync->GetTcpStatus()->GetConnectCount();
  B().Client()->GetTcpItem()->GetTcpItem()->CloseAndDelete();
  m_xTransfers.holdAt = 0;
  m_xTransfers.release = true;
  EXPECT_TRUE(WaitForPass([&] { return ReadBytes(B().File("large.bin")) == bytes; })) << Listing(B().folder.Path());
  EXPECT_GT(B().sync->GetTcpStatus()->GetConnectCount(), sessions);
  EXPECT_FALSE(Exists(partial));
  // The resumed download began on the partial file and sent its first chunk to the file's length.
  const std::vector<CTransfers::SDownload> downloads = m_xTransfers.Downloads();
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].firstOffset, 0);
  EXPECT_EQ(downloads[1].partial, partial);
  EXPECT_GT(downloads[1].lengthAtStart, kChunk);
  EXPECT_EQ(downloads[1].firstOffset, downloads[1].lengthAtStart);
}

// A receiving folder that does not take the file: full (a failed write; the folder on a file system of its own,
// where the file is decrypted into it), read-only or without the right (a failed open), or refusing the final
// rename. While it lasts nothing stands under the file's name, the log
// names the system's reason, no download is told as arrived and the sender's copy stays; once the folder takes
// files again the file arrives with no further change on either side, and nothing a failed try wrote is left
// beside it.
struct SUnwritable {
  const char *name;
  CFaultyFileSystem::EOp op;
  int error;
};

class UnwritableFolder : public TwoComputers, public ::testing::WithParamInterface<SUnwritable> {};

TEST_P(UnwritableFolder, TheFileIsNotPlacedWhileItLastsAndArrivesOnceTheFolderTakesItAgain) {
  const SUnwritable c = GetParam();
  const std::string bytes = FreshContent(c.name, 5000 + kChunk);
  const std::string reason = std::generic_category().message(c.error);
  CLogSink sink;
  // Each try that failed, told once it has cleaned up.
  const auto told = [&] {
    int n = 0;
    for (const auto &[level, line] : sink.LogLines())
      if (line.find("hello.txt") != std::string::npos && line.find("(" + reason + ")") != std::string::npos) ++n;
    return n;
  };
  {
    CFaultyFileSystem faulty(B().folder.Path());
    if (c.op == CFaultyFileSystem::eWrite) faulty.OfItsOwn();
    faulty.FailNth(c.op, 1, c.error, true);
    m_xTransfers.followed = HashOf(bytes);
    m_xTransfers.following = true;
    WriteFile(A().File("hello.txt"), bytes);
    // The arrival and the next restore run try once each; later tries come while it lasts.
    ASSERT_TRUE(WaitForPass([&] { return told() >= 3; })) << Listing(B().folder.Path());
    // The download's end waited for its placement, which failed.
    const std::vector<int> ends = m_xTransfers.DownloadEnds();
    EXPECT_EQ(std::count(ends.begin(), ends.end(), 3), 0);
    EXPECT_GE(std::count(ends.begin(), ends.end(), 4), 1);
    // A try may be under way beside the name; the name itself stays free.
    EXPECT_FALSE(Exists(B().File("hello.txt")));
    EXPECT_EQ(Listing(A().folder.Path()), Listing({{"hello.txt", bytes}}));
  }
  EXPECT_TRUE(WaitForPass([&] { return ReadBytes(B().File("hello.txt")) == bytes; })) << Listing(B().folder.Path());
  EXPECT_EQ(Listing(B().folder.Path()), Listing({{"hello.txt", bytes}}));
  EXPECT_EQ(Listing(A().folder.Path()), Listing({{"hello.txt", bytes}}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnwritableFolder,
                         ::testing::Values(SUnwritable{"Full", CFaultyFileSystem::eWrite, ENOSPC},
                                           SUnwritable{"ReadOnly", CFaultyFileSystem::eOpen, EROFS},
                                           SUnwritable{"NoRight", CFaultyFileSystem::eOpen, EACCES},
                                           SUnwritable{"NoRename", CFaultyFileSystem::eRename, EROFS}),
                         [](const ::testing::TestParamInfo<SUnwritable> &i) { return std::string(i.param.name); });

// While B is stopped, A deletes or moves away T/f0.txt (which B had, or never
// saw), and a new file of that name is written into B's folder. The newer file
// wins over the older deletion: it reaches A and stays on both.
enum class EReuse { eDeleted, eMovedAway, eNeverSeen };

class NameReusedWhileOff : public TwoComputers, public ::testing::WithParamInterface<EReuse> {};

TEST_P(NameReusedWhileOff, TheNewFileOfTheStoppedComputerReachesTheOtherAndStaysOnBoth) {
  const EReuse form = GetParam();
  const std::string old = FreshContent("old f0", 2500), fresh = FreshContent("new f0", 3100);
  const std::string rel = "T\\f0.txt";
  ASSERT_EQ(mkdir(A().File("T").c_str(), 0755), 0);
  if (form != EReuse::eNeverSeen) {
    WriteFile(A().File("T/f0.txt"), old);
    ASSERT_TRUE(WaitForPass([&] { return ReadBytes(B().File("T/f0.txt")) == old; })) << TreeListing(B().folder.Path());
    ASSERT_TRUE(WaitForPass([&] { return m_xTransfers.Uploaded(HashOf(old)); }));
    ASSERT_NO_FATAL_FAILURE(Settle());
  }
  ASSERT_NO_FATAL_FAILURE(StopB());
  if (form == EReuse::eNeverSeen) {
    WriteFile(A().File("T/f0.txt"), old);
    ASSERT_TRUE(WaitForPass([&] { return m_xTransfers.Uploaded(HashOf(old)); }));
    ASSERT_TRUE(WaitForPass([&] { return ShareRecord(rel) == EShareRecord::eFile; }));
  }
  if (form == EReuse::eMovedAway) {
    ASSERT_EQ(mkdir(A().File("U").c_str(), 0755), 0);
    ASSERT_EQ(rename(A().File("T/f0.txt").c_str(), A().File("U/f0.txt").c_str()), 0);
  } else {
    ASSERT_EQ(unlink(A().File("T/f0.txt").c_str()), 0);
  }
  ASSERT_TRUE(WaitForPass([&] { return ShareRecord(rel) == EShareRecord::eDeleted; }));
  mkdir(B().File("T").c_str(), 0755);
  WriteFile(B().File("T/f0.txt"), fresh);
  ASSERT_NO_FATAL_FAILURE(StartB());

  std::map<std::string, std::string> want = {{"T/", ""}, {"T/f0.txt", fresh}};
  if (form == EReuse::eMovedAway) want.insert({{"U/", ""}, {"U/f0.txt", old}});
  const std::string listing = Listing(want);
  EXPECT_TRUE(WaitForPass([&] {
    return TreeListing(A().folder.Path()) == listing && TreeListing(B().folder.Path()) == listing;
  })) << "A:\n"
      << TreeListing(A().folder.Path()) << "B:\n"
      << TreeListing(B().folder.Path());
  // Passes later the new file still stands on both.
  ASSERT_NO_FATAL_FAILURE(Settle());
  EXPECT_EQ(TreeListing(A().folder.Path()), listing);
  EXPECT_EQ(TreeListing(B().folder.Path()), listing);
}

INSTANTIATE_TEST_SUITE_P(Forms, NameReusedWhileOff,
                         ::testing::Values(EReuse::eDeleted, EReuse::eMovedAway, EReuse::eNeverSeen),
                         [](const ::testing::TestParamInfo<EReuse> &form) {
                           switch (form.param) {
                             case EReuse::eDeleted: return std::string("Deleted");
                             case EReuse::eMovedAway: return std::string("MovedAway");
                             case EReuse::eNeverSeen: return std::string("NeverSeenByTheStoppedComputer");
                           }
                           return std::string();
                         });

// A change of A's folder after a first set of files has arrived: B's folder ends with A's tree, by name, kind
// and bytes, the old names gone.
struct SMove {
  const char *name;
  std::vector<std::string> folders;  // made in A's folder first
  std::vector<std::string> files;    // written there next
  std::function<void(const std::string &)> change;
};

void Run(const std::string &command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

const std::vector<SMove> &Moves() {
  static const std::vector<SMove> moves = {
      {"FileRenamed",
       {},
       {"one.txt", "two.txt"},
       [](const std::string &a) { Run("mv " + a + "/one.txt " + a + "/renamed.txt"); }},
      {"FolderWithFilesRenamed",
       {"sub", "sub/deep"},
       {"sub/a.txt", "sub/deep/b.txt", "top.txt"},
       [](const std::string &a) { Run("mv " + a + "/sub " + a + "/sub2"); }},
      {"FileMovedIntoAnotherFolder",
       {"into"},
       {"moved.txt", "into/there.txt"},
       [](const std::string &a) { Run("mv " + a + "/moved.txt " + a + "/into/moved.txt"); }},
      {"FolderRemovedWithItsFiles",
       {"many", "many/deep", "many/deep/deeper"},
       {"many/a.txt", "many/deep/b.txt", "many/deep/deeper/c.txt", "kept.txt"},
       [](const std::string &a) { Run("rm -rf " + a + "/many"); }},
  };
  return moves;
}

class AChangeOfTheTree : public TwoComputers, public ::testing::WithParamInterface<SMove> {};

TEST_P(AChangeOfTheTree, EndsWithTheSameTreeInBothFolders) {
  const SMove &move = GetParam();
  for (const std::string &f : move.folders) ASSERT_EQ(mkdir(A().File(f).c_str(), 0755), 0);
  for (const std::string &f : move.files) WriteFile(A().File(f), FreshContent(f, 1500 + f.size() * 100));
  const std::string before = TreeListing(A().folder.Path());
  ASSERT_TRUE(WaitForPass([&] { return TreeListing(B().folder.Path()) == before; })) << TreeListing(B().folder.Path());
  for (const std::string &f : move.files)
    ASSERT_TRUE(WaitForPass([&] { return m_xTransfers.Uploaded(HashOf(ReadBytes(A().File(f)))); }));
  ASSERT_NO_FATAL_FAILURE(Settle());
  move.change(A().folder.Path());
  const std::string after = TreeListing(A().folder.Path());
  EXPECT_TRUE(WaitForPass([&] { return TreeListing(B().folder.Path()) == after; })) << "A:\n"
                                                                                    << after << "B:\n"
                                                                                    << TreeListing(B().folder.Path());
  ASSERT_NO_FATAL_FAILURE(Settle());
  EXPECT_EQ(TreeListing(A().folder.Path()), after);
  EXPECT_EQ(TreeListing(B().folder.Path()), after);
}

INSTANTIATE_TEST_SUITE_P(Changes, AChangeOfTheTree, ::testing::ValuesIn(Moves()),
                         [](const ::testing::TestParamInfo<SMove> &move) { return std::string(move.param.name); });

// A removes a folder while B, stopped, writes a new file into it: the folder stays, holding that file alone,
// in both trees; the files A removed are gone from both.
TEST_F(TwoComputers, ARemovedFolderThatHoldsAFileTheOtherSideDoesNotKnowIsKeptWithThatFileOnly) {
  for (const char *f : {"many", "many/deep"}) ASSERT_EQ(mkdir(A().File(f).c_str(), 0755), 0);
  const std::string a = FreshContent("many a", 2100), b = FreshContent("many b", 2300),
                    fresh = FreshContent("many new", 1900);
  WriteFile(A().File("many/a.txt"), a);
  WriteFile(A().File("many/deep/b.txt"), b);
  const std::string before = TreeListing(A().folder.Path());
  ASSERT_TRUE(WaitForPass([&] { return TreeListing(B().folder.Path()) == before; })) << TreeListing(B().folder.Path());
  ASSERT_TRUE(WaitForPass([&] { return m_xTransfers.Uploaded(HashOf(a)) && m_xTransfers.Uploaded(HashOf(b)); }));
  ASSERT_NO_FATAL_FAILURE(Settle());
  ASSERT_NO_FATAL_FAILURE(StopB());
  ASSERT_EQ(std::system(("rm -rf " + A().File("many")).c_str()), 0);
  ASSERT_TRUE(WaitForPass([&] { return ShareRecord("many\\deep") == EShareRecord::eDeleted; }));
  WriteFile(B().File("many/deep/new.txt"), fresh);
  ASSERT_NO_FATAL_FAILURE(StartB());
  const std::string want = Listing({{"many/", ""}, {"many/deep/", ""}, {"many/deep/new.txt", fresh}});
  EXPECT_TRUE(WaitForPass([&] {
    return TreeListing(A().folder.Path()) == want && TreeListing(B().folder.Path()) == want;
  })) << "A:\n"
      << TreeListing(A().folder.Path()) << "B:\n"
      << TreeListing(B().folder.Path());
}

// A deletes a file as its upload runs, as it ends, just after it ended, or while B downloads it (B's
// download holds for a few of A's passes): the file ends gone from both folders, and a file
// written afterwards arrives beside the one kept.
enum class EDeleteAt { eDuringTheUpload, eAtItsEnd, eJustAfter, eWhileTheOtherDownloadsIt };

class ADeletionAsAnUploadEnds : public TwoComputers, public ::testing::WithParamInterface<EDeleteAt> {};

TEST_P(ADeletionAsAnUploadEnds, RemovesTheFileFromBothFolders) {
  const std::string kept = FreshContent("kept", 2000), gone = FreshContent("gone", 3 * kChunk + 500),
                    after = FreshContent("after", 1300);
  WriteFile(A().File("kept.txt"), kept);
  ASSERT_TRUE(WaitForPass([&] { return ReadBytes(B().File("kept.txt")) == kept; })) << TreeListing(B().folder.Path());
  ASSERT_NO_FATAL_FAILURE(Settle());
  m_xTransfers.followed = HashOf(gone);
  m_xTransfers.deletePath = A().File("gone.bin");
  const EDeleteAt at = GetParam();
  if (at == EDeleteAt::eDuringTheUpload || at == EDeleteAt::eAtItsEnd)
    m_xTransfers.deleteAt.store(at == EDeleteAt::eDuringTheUpload ? 2 : 3, std::memory_order_release);
  if (at == EDeleteAt::eWhileTheOtherDownloadsIt) {
    m_xTransfers.holdAt = 2;
    m_xTransfers.following.store(true, std::memory_order_release);
  }
  WriteFile(A().File("gone.bin"), gone);
  ASSERT_TRUE(WaitForPass([&] { return m_xTransfers.Uploaded(HashOf(gone)); }));
  switch (at) {
    case EDeleteAt::eDuringTheUpload:
    case EDeleteAt::eAtItsEnd: ASSERT_TRUE(m_xTransfers.deleted.load()); break;
    case EDeleteAt::eJustAfter: ASSERT_EQ(unlink(A().File("gone.bin").c_str()), 0); break;
    case EDeleteAt::eWhileTheOtherDownloadsIt:
      ASSERT_TRUE(WaitForPass([&] { return m_xTransfers.atHold.load(); }));
      {
        ASSERT_EQ(unlink(A().File("gone.bin").c_str()), 0);
        // A's passes take up the deletion while B's download holds.
        const int passes = A().Thread()->GetPassCount();
        ASSERT_TRUE(WaitForPass([&] { return A().Thread()->GetPassCount() >= passes + 3; }));
        m_xTransfers.release = true;
      }
      break;
  }
  const std::string want = Listing({{"kept.txt", kept}});
  EXPECT_TRUE(WaitForPass([&] {
    return TreeListing(A().folder.Path()) == want && TreeListing(B().folder.Path()) == want;
  })) << "A:\n"
      << TreeListing(A().folder.Path()) << "B:\n"
      << TreeListing(B().folder.Path());
  // Passes later, and after a file written next has arrived, the deleted file has not come back.
  WriteFile(A().File("after.txt"), after);
  const std::string last = Listing({{"kept.txt", kept}, {"after.txt", after}});
  EXPECT_TRUE(WaitForPass([&] { return TreeListing(B().folder.Path()) == last; })) << TreeListing(B().folder.Path());
  ASSERT_NO_FATAL_FAILURE(Settle());
  EXPECT_EQ(TreeListing(A().folder.Path()), last);
  EXPECT_EQ(TreeListing(B().folder.Path()), last);
}

INSTANTIATE_TEST_SUITE_P(Delays, ADeletionAsAnUploadEnds,
                         ::testing::Values(EDeleteAt::eDuringTheUpload, EDeleteAt::eAtItsEnd, EDeleteAt::eJustAfter,
                                           EDeleteAt::eWhileTheOtherDownloadsIt),
                         [](const ::testing::TestParamInfo<EDeleteAt> &at) {
                           switch (at.param) {
                             case EDeleteAt::eDuringTheUpload: return std::string("DuringTheUpload");
                             case EDeleteAt::eAtItsEnd: return std::string("AtItsEnd");
                             case EDeleteAt::eJustAfter: return std::string("JustAfter");
                             case EDeleteAt::eWhileTheOtherDownloadsIt: return std::string("WhileTheOtherDownloadsIt");
                           }
                           return std::string();
                         });

}  // namespace
