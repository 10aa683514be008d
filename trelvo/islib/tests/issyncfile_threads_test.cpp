// File transfers between a real sync client and a real server, over TLS on
// 127.0.0.1 or through an in-memory pair that hands each message on when the
// test says: uploads and downloads through the transfer registry, a
// connection killed at a chunk and resumed by the next session, and the
// shares a device may reach.
#include "issyncfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "faultyfilesystem.h"
#include "hookrecorder.h"
#include "isfastfile.h"
#include "issyncclient.h"
#include "issynccommon.h"
#include "issyncfilemaster.h"
#include "issyncthread.h"
#include "istime.h"
#include "keytest_util.h"
#include "logsink.h"
#include "serverstore.h"
#include "tcpitem.h"
#include "tempdir.h"
#include "tlspeer.h"
#include "transferpair_util.h"
#include "waitfor.h"
#include "wireclient_util.h"
#include "xaes.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xdlllog.h"
#include "xencfile.h"
#include "xserverclient.h"
#include "xstorepathstore.h"
#include "xtcpstatus.h"

using cryptotest::Bytes;
using cryptotest::Pseudo;

namespace {

constexpr int kChunk = 32728;

Bytes ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const Bytes &b) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

bool Exists(const std::string &path) { return std::filesystem::exists(path); }

std::string FsName(const CLBText &name) {
  CLBText fs;
  CISFastFile::ConvertToFileSystemName(fs, name);
  return reinterpret_cast<const char *>(fs.BufferUTF8Const());
}

// What the node files of one side were told.
class Nodes : public CISSyncNodes {
 public:
  void FileHasBeenUploaded(CXStorepathStoreItem *, const CISHashAndSize &, const CXKeyHash &) override { ++uploaded; }
  void AddDownloadWhenFileReceived(const CISGuidBase &, CXStorepathStoreItem *, const CISHashAndSize &,
                                   const CXKeyHash &) override {
    ++waiting;
  }
  void RequestUploadOfFile(const CISGuidBase &, CXStorepathStoreItem *, const CISHashAndSize &) override {
    ++requested;
  }
  bool HandleReceivedFile(const CLBText &path) override {
    {
      std::lock_guard<std::mutex> l(lock);
      resolvedFile = path;
      handed.push_back(path);
    }
    ++resolved;
    return placeReceived.load();
  }
  bool IsFileMissingForHash(const CISHashAndSize &) override { return missing.load(); }
  bool IsUploadQueued() override {
    ++uploadQueuedAsked;
    return false;
  }
  CLBText ResolvedFile() {
    std::lock_guard<std::mutex> l(lock);
    return resolvedFile;
  }
  std::vector<CLBText> Handed() {
    std::lock_guard<std::mutex> l(lock);
    return handed;
  }
  std::atomic<int> uploaded{0}, waiting{0}, requested{0}, resolved{0}, uploadQueuedAsked{0};
  // Whether a received file finds a node file to go into; whether a node still lacks a content.
  std::atomic<bool> placeReceived{true}, missing{true};
  std::mutex lock;
  CLBText resolvedFile;
  std::vector<CLBText> handed;
};

// Data chunks sent by client transfers; at chunk number killAt the
// connection's worker holds until the test has closed the connection.
std::atomic<int> g_nClientChunks{0};
std::atomic<int> g_nKillAt{0};
std::atomic<__int64> g_i64FirstOffset{-1};
std::atomic<bool> g_bAtKill{false};
std::atomic<bool> g_bKilled{false};
// While a worker waits at the kill.
std::atomic<bool> g_bInHold{false};
// The transfer-log positions reported for client uploads.
std::mutex g_xPositionLock;
std::vector<int> g_vUploadPositions;
// The positions reported for client downloads.
std::vector<int> g_vDownloadPositions;

// Data chunks received by client downloads, and the chunk at which the
// worker holds for the kill.
std::atomic<int> g_nReceivedChunks{0};
std::atomic<int> g_nKillReceivedAt{0};
std::atomic<__int64> g_i64FirstReceivedOffset{-1};

// A file that grows when the server's side of a transfer begins.
std::mutex g_xGrowLock;
std::string g_sGrowOnServerStart;

void Hold() {
  g_bInHold = true;
  g_bAtKill = true;
  WaitFor([] { return g_bKilled.load(); });
  g_bInHold = false;
}

// The chunk counts, first offsets and the hold, as before any transfer.
void ResetCounters() {
  g_nClientChunks = 0;
  g_nKillAt = 0;
  g_nReceivedChunks = 0;
  g_nKillReceivedAt = 0;
  g_i64FirstReceivedOffset = -1;
  g_i64FirstOffset = -1;
  g_bAtKill = false;
  g_bKilled = false;
}

void OnTransfer(CISSyncFile *file, ETransferPosition position, unsigned) {
  if (file != nullptr && file->GetStorage() == CISSyncFile::EStorage_Server && int(position) == 1) {
    std::lock_guard<std::mutex> l(g_xGrowLock);
    if (!g_sGrowOnServerStart.empty()) {
      std::ofstream(g_sGrowOnServerStart, std::ios::binary | std::ios::app).write("grown", 5);
      g_sGrowOnServerStart.clear();
    }
  }
  if (file == nullptr || file->GetStorage() != CISSyncFile::EStorage_Client) return;
  if (!file->IsSender()) {
    {
      std::lock_guard<std::mutex> l(g_xPositionLock);
      g_vDownloadPositions.push_back(int(position));
    }
    if (int(position) != 2) return;
    // Reported before the chunk is written: the offset is where it goes.
    if (g_nReceivedChunks == 0) g_i64FirstReceivedOffset = file->GetOffset();
    if (++g_nReceivedChunks == g_nKillReceivedAt) {
      Hold();
    }
    return;
  }
  {
    std::lock_guard<std::mutex> l(g_xPositionLock);
    g_vUploadPositions.push_back(int(position));
  }
  if (int(position) != 2) return;
  // The offset of the chunk just sent (the transfer has not yet counted it).
  if (g_nClientChunks == 0) g_i64FirstOffset = file->GetOffset();
  const int n = ++g_nClientChunks;
  if (n == g_nKillAt) {
    Hold();
  }
}

// How the client's transfers reach the server.
enum class ECarrier { Tls, Memory };

std::string CarrierName(ECarrier c) { return c == ECarrier::Tls ? "Tls" : "Memory"; }

class Transfer : public ::testing::Test {
 protected:
  Transfer() : m_xServer(EStorage_Server), m_xClient(EStorage_Client) {
    ResetCounters();
    g_vUploadPositions.clear();
    g_vDownloadPositions.clear();
    g_sGrowOnServerStart.clear();
    m_pPrevHook = CXDllLog::ms_CallBackFile_1.exchange(&OnTransfer);
    EXPECT_TRUE(m_xServer.Root()->StartServer());
    m_xClient.Common()->SetClientProgram_();
    CXSettings *s = m_xClient.Settings();
    s->SetHostAddress(CServerStore::Text("127.0.0.1"));
    {
      CAssertProbe quiet;  // a client store takes server-side settings from the server; set here by hand
      s->SetParameterValue(CServerStore::Text("HOSTPORT=" + std::to_string(m_xServer.Port())), false);
      // The client's archive folders in this test's folder.
      std::filesystem::create_directories(m_xDir.File("client"));
      m_sPrevTemp = CXSettings::GetStaticSettingsPointer()->GetTempDirectory();
      CXSettings::GetStaticSettingsPointer()->Set____TempDirectory(CServerStore::Text(m_xDir.File("client")));
    }
    m_xServer.Root()->GetFileMaster()->SetNodes(&m_xServerNodes);
    // The device is a member of share 2 of account 1; share 4 of account 3 is another's.
    m_xServer.Active(m_xServer.Account(1), m_xServer.Share(m_xServer.Account(1), 2), m_xServer.Device(kDevice));
    m_xServer.Active(m_xServer.Account(3), m_xServer.Share(m_xServer.Account(3), 4), m_xServer.Device(0x77));
    m_pOwnPath = KeyOnBothSides(1, 2, 2);
    m_pOtherPath = KeyOnBothSides(3, 4, 4);
    // The archive copy of a plain file, as the client's upload step leaves it.
    CXAESKey key;
    const Bytes raw = Pseudo(32, 11);
    key.SetKey_RawDirect(raw.data(), 32);
    m_pFileKey = new CXAESKeyStoreItem(key, EKeyStoreType_Bit_KeyValid);
    Archive(100000, 3, m_xHash, m_xArchive);
  }
  ~Transfer() override {
    m_pPair.reset();
    if (m_pEngine) {
      if (CISSyncClient *c = Client()) {
        StopPasses(c);
        c->SetNodes(nullptr);
      }
      m_pEngine.reset();
    }
    m_xServer.Root()->GetFileMaster()->SetNodes(nullptr);
    m_xServer.Root()->StopServer();
    CXDllLog::ms_CallBackFile_1.store(m_pPrevHook);
    CXSettings::GetStaticSettingsPointer()->Set____TempDirectory(m_sPrevTemp);
  }

  static constexpr uint8_t kDevice = 0x51;

  // Stops the client's passes, so that no walk reads what the test lets go. The
  // stop waits until a pass of the sync thread has seen it; the thread is woken
  // meanwhile rather than left to its one-second interval.
  static void StopPasses(CISSyncClient *c) {
    WhileWaking([c] { c->StopPollAndCallbackThreads(true); }, [c] { c->WakeSyncThread(); });
  }

  // The same share key on server and client; the client's storage path.
  CXPointer<CXStorepathStoreItem> KeyOnBothSides(uint8_t account, uint8_t share, unsigned seed) {
    CXPointer<CXStorepathStoreItem> path;
    for (CServerStore *store : {&m_xServer, &m_xClient}) {
      auto k = store->Root()->GetKeyStore()->AddKey_(
          CISGuidBase(EObjectType_NoValue), CServerStore::G(account, 0xAA), CServerStore::G(share, 0xBB),
          EKeyStoreType_Bit_Group, EKeyInfo_GroupKey, keytest::Key(seed), CXKeyHash(CXKeyHash::eComputeFromKey));
      EXPECT_TRUE(k);
      if (k)
        path =
            store->Root()->GetStorepathStore()->GetStoreForPath(CISGuidBase(EObjectType_Summarypath), k->GetKeyHash());
    }
    return path;
  }
  // The server's store folder may outlive a test in this process: every
  // test's content is its own.
  void Archive(int size, unsigned seed, CISHashAndSize &hash, Bytes &archive) {
    static std::atomic<unsigned> s_nRun{0};
    const Bytes plain = Pseudo(size_t(size), seed * 1000 + ++s_nRun);
    WriteFile(m_xDir.File("plain"), plain);
    CXEncFile enc;
    enc.SetKey_(m_pFileKey.get());
    EXPECT_TRUE(enc.EncryptFile(CLBText(m_xDir.File("enc").c_str()), CLBText(m_xDir.File("plain").c_str())));
    archive = ReadFile(m_xDir.File("enc"));
    hash.CalculateHash(plain.data(), int(plain.size()));
  }
  CLBText ClientName(CXStorepathStoreItem *path, const CISHashAndSize &hash, EStoreType kind) {
    CLBText name;
    bool shares = false;
    EXPECT_TRUE(m_xClient.Common()->CreateArchiveFileNameClient(name, path, hash, kind, &shares));
    return name;
  }
  std::string ServerFile(CXStorepathStoreItem *path, const CISHashAndSize &hash, EStoreType kind = EStoreType_Upload) {
    CLBText name;
    EXPECT_TRUE(m_xServer.Common()->CreateArchiveFileNameServer(name, path, hash, kind));
    return FsName(name);
  }
  // The sync client connected and through its first walk; in memory, the
  // client's transfer side on a live session (a new one after a kill).
  void Connect() {
    if (m_eCarrier == ECarrier::Memory) {
      if (!m_pPair)
        m_pPair.reset(new transferpair::CPair(m_xClient.Root(), m_xServer.Root(), CServerStore::G(kDevice, 0xCC),
                                              &m_xClientNodes));
      else if (!m_pPair->Current().alive)
        m_pPair->OpenSession();
      return;
    }
    if (!m_pEngine) {
      m_pEngine.reset(new CXServerClient(m_xClient.Common(), m_xClient.Root()));
      ASSERT_TRUE(m_pEngine->StartClient(CServerStore::Text("user")));
      Thread()->SetRunStatus_(true);
      Client()->SetNodes(&m_xClientNodes);
    }
    Thread()->SetPC(CServerStore::G(kDevice, 0xCC));
    ASSERT_TRUE(WaitFor([&] { return m_pEngine->IsConnected() && Thread()->GetIcon() == 1; }));
  }
  // Connected, with the archive of m_xHash uploaded to the server.
  void ConnectWithTheContentOnTheServer() {
    ASSERT_TRUE(m_pOwnPath);
    Connect();
    ASSERT_EQ(Run(Upload(m_pOwnPath.get(), m_xHash, m_xArchive), true), 0u);
  }
  // Waits for what a pass of the sync thread brings about, waking the thread
  // every few polls rather than leaving it to its one-second interval.
  template <class F>
  bool WaitForPass(F cond) {
    int polls = 0;
    return WaitFor([&] {
      if (++polls % 20 == 0) Client()->WakeSyncThread();
      return cond();
    });
  }
  CISSyncThread *Thread() { return m_pEngine->GetSyncThread(); }
  // Stops the walk and waits out a pass begun before, so nothing queued from here on moves.
  void HoldTheWalk() {
    Thread()->SetRunStatus_(false);
    const int passes = Thread()->GetPassCount();
    ASSERT_TRUE(WaitFor([&] {
      Client()->WakeSyncThread();
      return Thread()->GetPassCount() >= passes + 2;
    }));
  }
  CISSyncClient *Client() { return m_pPair ? m_pPair->Client() : Thread()->GetSyncClient(); }
  CISSyncFileMaster *Master() { return m_xClient.Root()->GetFileMaster(); }

  // Starts a transfer in its size class: its first message is sent.
  void Start(const CXPointer<CISSyncFile> &f, bool upload) {
    const int cls = Master()->GetQueueIndex_(f->GetPath(), f->GetHashAndSize());
    if (upload) {
      EXPECT_TRUE(f->InitSendFile_(Client()));
      Client()->SetActiveSend(cls, f.get());
    } else {
      EXPECT_TRUE(f->InitReceiveFile_(Client(), false));
      Client()->SetActiveReceive(cls, f.get());
    }
    EXPECT_TRUE(f->Process_(Client(), upload ? &Client()->GetUploadStatistics() : &Client()->GetDownloadStatistics()));
  }
  // Starts a transfer in its size class and waits until it ends; its result.
  uint32_t Run(const CXPointer<CISSyncFile> &f, bool upload) {
    const int cls = Master()->GetQueueIndex_(f->GetPath(), f->GetHashAndSize());
    Start(f, upload);
    if (m_pPair) m_pPair->Pump();
    EXPECT_TRUE(WaitFor([&] { return f->IsProcessingCompleted(); }));
    if (upload)
      Client()->SetActiveSend(cls, nullptr);
    else
      Client()->SetActiveReceive(cls, nullptr);
    return f->GetResult();
  }
  CXPointer<CISSyncFile> Upload(CXStorepathStoreItem *path, const CISHashAndSize &hash, const Bytes &archive) {
    const CLBText name = ClientName(path, hash, EStoreType_Upload);
    WriteFile(FsName(name), archive);
    return Master()->NewSyncFile(name, CServerStore::G(kDevice, 0xCC), path, hash);
  }
  CXPointer<CISSyncFile> Download(CXStorepathStoreItem *path, const CISHashAndSize &hash) {
    return Master()->NewSyncFile(ClientName(path, hash, EStoreType_Download), CServerStore::G(kDevice, 0xCC), path,
                                 hash);
  }

  // The transfer started next holds once the client has sent (upload) or
  // received (download) its chunk number n: over TLS its worker waits in the
  // transfer log until the link is killed or let go; in memory nothing more is
  // delivered.
  void HoldAtChunk(int n, bool upload) {
    m_nHoldAt = n;
    m_bHoldUpload = upload;
    if (m_eCarrier == ECarrier::Tls) (upload ? g_nKillAt : g_nKillReceivedAt) = n;
  }
  bool ReachHold() {
    if (m_eCarrier == ECarrier::Tls) return WaitFor([] { return g_bAtKill.load(); });
    const int n = m_nHoldAt;
    const bool upload = m_bHoldUpload;
    auto reached = [n, upload] { return (upload ? g_nClientChunks : g_nReceivedChunks) >= n; };
    return m_pPair->Pump([&](const transferpair::Frame &) { return reached(); }) || reached();
  }
  // Connected, with an upload of seven chunks (the last one short) of fresh
  // content held at chunk n.
  CXPointer<CISSyncFile> UploadHeldAt(int n, unsigned seed) {
    Archive(6 * kChunk + 1000, seed, m_xHash, m_xArchive);
    Connect();
    HoldAtChunk(n, true);
    CXPointer<CISSyncFile> up = Upload(m_pOwnPath.get(), m_xHash, m_xArchive);
    Start(up, true);
    EXPECT_TRUE(ReachHold());
    return up;
  }
  // The link goes down at the hold; the session ends on both sides and the
  // server drops its transfers.
  void KillLink() {
    if (m_eCarrier == ECarrier::Tls) {
      Client()->GetTcpItem()->GetTcpItem()->CloseAndDelete();
      g_bKilled = true;
      ASSERT_TRUE(WaitFor([] { return !g_bInHold.load(); }));
      ASSERT_TRUE(WaitForPass([&] { return !m_pEngine->IsConnected() && Thread()->GetIcon() == 0; }));
    } else {
      m_pPair->Kill();
      // What the sync thread's next pass does with a lost session.
      for (int k = 0; k < CISSyncClient::mc_nSizeClasses; ++k) {
        Client()->SetActiveSend(k, nullptr);
        Client()->SetActiveReceive(k, nullptr);
      }
    }
    ASSERT_TRUE(WaitFor([&] { return m_xServer.Root()->GetFileMaster()->GetTransferCount() == 0; }));
  }
  // The held transfer goes on to its end.
  void LetGo(const CXPointer<CISSyncFile> &f) {
    g_nKillAt = 0;
    g_nKillReceivedAt = 0;
    g_bKilled = true;
    if (m_pPair) m_pPair->Pump();
    EXPECT_TRUE(WaitFor([&] { return f->IsProcessingCompleted(); }));
    const int cls = Master()->GetQueueIndex_(f->GetPath(), f->GetHashAndSize());
    Client()->SetActiveSend(cls, nullptr);
    Client()->SetActiveReceive(cls, nullptr);
  }
  // A crafted message to the server on the client's own connection, after
  // what the client sent before it.
  void SendToServer(const CISBlob &plain) {
    if (m_pPair) {
      while (m_pPair->Deliver(true)) {
      }
      m_pPair->Inject(true, plain);
    } else {
      ASSERT_TRUE(CISSyncFile::SendEncrypted(Client()->GetTcpItem()->GetTcpItem(), plain));
    }
  }
  // Crafted messages from another device's connection; the server's answers.
  std::vector<transferpair::Frame> FromAnotherDevice(const std::vector<CISBlob> &messages, size_t answers) {
    const CISGuidBase other = CServerStore::G(0x77, 0xCC);
    std::vector<transferpair::Frame> out;
    if (m_pPair) {
      transferpair::CPair::Session &s = m_pPair->OpenSession(false, &other);
      for (const CISBlob &m : messages) m_pPair->Inject(s, true, m);
      out = m_pPair->TakeFromServer(s);
    } else {
      wire::CClient stranger(other);
      EXPECT_TRUE(stranger.Open(std::to_string(m_xServer.Port())));
      for (const CISBlob &m : messages) EXPECT_TRUE(stranger.Send(m));
      EXPECT_TRUE(WaitFor([&] { return stranger.Blobs().size() >= answers; }));
      for (const wire::Bytes &plain : stranger.Blobs()) {
        transferpair::Frame f;
        if (transferpair::Parse(plain, f)) out.push_back(f);
      }
    }
    return out;
  }

  CTempDir m_xDir;
  CTlsTestFolder m_xTls;
  CServerStore m_xServer;
  CServerStore m_xClient;
  Nodes m_xServerNodes, m_xClientNodes;
  std::unique_ptr<CXServerClient> m_pEngine;
  ECarrier m_eCarrier = ECarrier::Tls;
  std::unique_ptr<transferpair::CPair> m_pPair;
  int m_nHoldAt = 0;
  bool m_bHoldUpload = true;
  TP_DLLLOG_FILE_1 m_pPrevHook = nullptr;
  CLBText m_sPrevTemp;
  CXPointer<CXAESKeyStoreItem> m_pFileKey;
  CXPointer<CXStorepathStoreItem> m_pOwnPath, m_pOtherPath;
  CISHashAndSize m_xHash;
  Bytes m_xArchive;
};

// The same test over TLS and through the in-memory pair.
class Carried : public Transfer, public ::testing::WithParamInterface<ECarrier> {
 protected:
  Carried() { m_eCarrier = GetParam(); }
};

TEST_F(Transfer, AnUploadAndTheDownloadOfItCarryTheArchiveBytesBothWays) {
  ASSERT_TRUE(m_pOwnPath);
  Connect();
  CXPointer<CISSyncFile> up = Upload(m_pOwnPath.get(), m_xHash, m_xArchive);
  const std::string copy = FsName(up->GetPath());
  EXPECT_EQ(Run(up, true), 0u);
  const std::string archive = ServerFile(m_pOwnPath.get(), m_xHash);
  EXPECT_EQ(ReadFile(archive), m_xArchive);
  EXPECT_FALSE(Exists(archive + ".TRFR"));
  // The upload copy goes once the server verified the file.
  EXPECT_FALSE(Exists(copy));
  EXPECT_EQ(m_xServerNodes.uploaded, 1);
  EXPECT_EQ(m_xClientNodes.uploaded, 1);
  const int chunks = int((m_xArchive.size() + kChunk - 1) / kChunk);
  EXPECT_EQ(g_nClientChunks, chunks);
  {
    // Begun, one progress report per chunk, ended successfully, closed.
    std::vector<int> expected = {0, 1};
    expected.insert(expected.end(), size_t(chunks), 2);
    expected.push_back(3);
    expected.push_back(5);
    // The log closes just after the transfer shows itself completed.
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> l(g_xPositionLock);
      return g_vUploadPositions.size() >= expected.size();
    }));
    std::lock_guard<std::mutex> l(g_xPositionLock);
    EXPECT_EQ(g_vUploadPositions, expected);
  }
  EXPECT_TRUE(WaitFor([&] { return m_xServer.Root()->GetFileMaster()->GetTransferCount() == 0; }));

  // The same content again: the server holds it, one exchange, no data.
  g_nClientChunks = 0;
  CXPointer<CISSyncFile> again = Upload(m_pOwnPath.get(), m_xHash, m_xArchive);
  EXPECT_EQ(Run(again, true), 0u);
  EXPECT_EQ(g_nClientChunks, 0);

  CXPointer<CISSyncFile> down = Download(m_pOwnPath.get(), m_xHash);
  EXPECT_EQ(Run(down, false), 0u);
  EXPECT_EQ(ReadFile(FsName(down->GetFinalPath())), m_xArchive);
  EXPECT_FALSE(Exists(FsName(down->GetFinalPath()) + ".TRFR"));
  // The node files take it in the walk's SyncReceivedFiles step.
  EXPECT_TRUE(WaitFor([&] { return m_xClientNodes.resolved == 1; }));
  EXPECT_EQ(m_xClientNodes.ResolvedFile(), down->GetFinalPath());
  EXPECT_TRUE(WaitFor([&] { return m_xServer.Root()->GetFileMaster()->GetTransferCount() == 0; }));
}

TEST_P(Carried, ADownloadOfContentTheServerLacksEndsWithCodeTwoAndAsksForAnUpload) {
  ASSERT_TRUE(m_pOwnPath);
  Connect();
  CXPointer<CISSyncFile> down = Download(m_pOwnPath.get(), m_xHash);
  EXPECT_EQ(Run(down, false), 2u);
  EXPECT_EQ(m_xServerNodes.waiting, 1);
  EXPECT_EQ(m_xServerNodes.requested, 1);
  EXPECT_EQ(m_xClientNodes.resolved, 0);
  EXPECT_FALSE(Exists(FsName(down->GetFinalPath())));
}

TEST_P(Carried, ATransferOfAShareTheDeviceIsNotAMemberOfIsRefusedBothWays) {
  ASSERT_TRUE(m_pOtherPath);
  Connect();
  // The other share's content is on the server.
  WriteFile(ServerFile(m_pOtherPath.get(), m_xHash), m_xArchive);
  CISHashAndSize fresh;
  Bytes freshArchive;
  Archive(5000, 9, fresh, freshArchive);
  CXPointer<CISSyncFile> up = Upload(m_pOtherPath.get(), fresh, freshArchive);
  EXPECT_EQ(Run(up, true), CISSyncFile::mc_dwAccessDenied);
  EXPECT_FALSE(Exists(ServerFile(m_pOtherPath.get(), fresh)));
  EXPECT_FALSE(Exists(ServerFile(m_pOtherPath.get(), fresh) + ".TRFR"));
  EXPECT_TRUE(Exists(FsName(up->GetPath())));
  CXPointer<CISSyncFile> down = Download(m_pOtherPath.get(), m_xHash);
  EXPECT_EQ(Run(down, false), CISSyncFile::mc_dwAccessDenied);
  EXPECT_FALSE(Exists(FsName(down->GetFinalPath())));
  EXPECT_EQ(m_xServerNodes.uploaded, 0);
}

// Two shares filed under one key hash (one cloned under its source's key): a member of either reaches the
// contents, whichever of the two the storage path names.
TEST_P(Carried, AMemberOfEitherOfTwoSharesWithOneKeyHashTransfersBothWays) {
  Connect();
  struct Case {
    uint8_t account, first, second;
    bool memberOfFirst;
    unsigned seed;
  };
  for (const Case c : {Case{7, 8, 9, true, 30}, Case{10, 11, 12, false, 31}}) {
    SCOPED_TRACE(c.memberOfFirst);
    m_xServer.Active(m_xServer.Account(c.account),
                     m_xServer.Share(m_xServer.Account(c.account), c.memberOfFirst ? c.first : c.second),
                     m_xServer.Device(kDevice));
    CXPointer<CXStorepathStoreItem> path = KeyOnBothSides(c.account, c.first, c.seed);
    ASSERT_TRUE(path);
    ASSERT_TRUE(KeyOnBothSides(c.account, c.second, c.seed));
    CISHashAndSize hash;
    Bytes archive;
    Archive(6000, c.seed, hash, archive);
    EXPECT_EQ(Run(Upload(path.get(), hash, archive), true), 0u);
    EXPECT_EQ(ReadFile(ServerFile(path.get(), hash)), archive);
    CXPointer<CISSyncFile> down = Download(path.get(), hash);
    EXPECT_EQ(Run(down, false), 0u);
    EXPECT_EQ(ReadFile(FsName(down->GetFinalPath())), archive);
  }
}

// Whether the server holds a content (command 100) is answered only for the shares the device is a member of:
// for another's share it is "not held" (102), though the content lies in its store.
TEST_F(Transfer, TheServerTellsOnlyAMemberOfAShareWithTheKeyHashThatItHoldsAContent) {
  ASSERT_TRUE(m_pOtherPath);
  ConnectWithTheContentOnTheServer();
  // A share cloned under the other account's key, of which the device is a member.
  CXPointer<CXStorepathStoreItem> clonePath = KeyOnBothSides(5, 6, 5);
  m_xServer.Active(m_xServer.Account(5), m_xServer.Share(m_xServer.Account(5), 6), m_xServer.Device(kDevice));
  ASSERT_TRUE(KeyOnBothSides(5, 13, 5));
  CISHashAndSize otherHash, cloneHash;
  Bytes otherArchive, cloneArchive;
  Archive(4000, 12, otherHash, otherArchive);
  Archive(4000, 13, cloneHash, cloneArchive);
  WriteFile(ServerFile(m_pOtherPath.get(), otherHash, EStoreType_Local), otherArchive);
  WriteFile(ServerFile(clonePath.get(), cloneHash, EStoreType_Local), cloneArchive);
  struct Case {
    const char *name;
    CXStorepathStoreItem *path;
    CISHashAndSize hash;
    int answer;
  };
  const Case cases[] = {{"own share", m_pOwnPath.get(), m_xHash, 101},
                        {"another's share", m_pOtherPath.get(), otherHash, 102},
                        {"a clone's share", clonePath.get(), cloneHash, 101}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const int mode : {0, 1}) {
      CXParams ask(1024, 1024);
      ask.AddTag(EParamTag(100));
      ask.AddParam(c.hash);
      ask.AddParam(c.path->GetKeyHash());
      ask.AddParam(mode);
      ASSERT_EQ(Client()->TV_SendCommand(ask), EParamStat_OK);
      EXPECT_EQ(ask.IsEndOfData() ? 0 : int(ask.GetTag()), c.answer) << mode;
    }
  }
}

TEST_P(Carried, AnUploadTheServerRefusesKeepsItsCopyForAnotherTry) {
  ASSERT_TRUE(m_pOwnPath);
  Connect();
  // A body byte changed under an intact header: the server's check fails.
  Bytes bad = m_xArchive;
  bad[bad.size() - 10] ^= 0x40;
  CXPointer<CISSyncFile> up = Upload(m_pOwnPath.get(), m_xHash, bad);
  const std::string copy = FsName(up->GetPath());
  CAssertProbe quiet;
  EXPECT_EQ(Run(up, true), 13u);
  EXPECT_TRUE(Exists(copy));
  EXPECT_FALSE(Exists(ServerFile(m_pOwnPath.get(), m_xHash)));
  EXPECT_EQ(m_xClientNodes.uploaded, 0);
  EXPECT_EQ(m_xServerNodes.uploaded, 0);
}

TEST_P(Carried, AServerHoldingEveryByteUnverifiedGetsTheFinalCheckBeforeTheCopyGoes) {
  ASSERT_TRUE(m_pOwnPath);
  Connect();
  // An earlier session wrote every byte and ended before the check.
  WriteFile(ServerFile(m_pOwnPath.get(), m_xHash) + ".TRFR", m_xArchive);
  CXPointer<CISSyncFile> up = Upload(m_pOwnPath.get(), m_xHash, m_xArchive);
  const std::string copy = FsName(up->GetPath());
  EXPECT_EQ(Run(up, true), 0u);
  EXPECT_EQ(g_nClientChunks, 0);
  EXPECT_EQ(ReadFile(ServerFile(m_pOwnPath.get(), m_xHash)), m_xArchive);
  EXPECT_FALSE(Exists(copy));
  EXPECT_EQ(m_xServerNodes.uploaded, 1);
}

// The receiver already holds as many bytes as were announced, but the upload
// copy no longer has that size: the sender gives up with 592 and keeps its copy.
TEST_P(Carried, AnUploadCopyThatChangedSizeAfterItWasAnnouncedEndsWith592) {
  ASSERT_TRUE(m_pOwnPath);
  Connect();
  const std::string archive = ServerFile(m_pOwnPath.get(), m_xHash);
  WriteFile(archive + ".TRFR", m_xArchive);
  CXPointer<CISSyncFile> up = Upload(m_pOwnPath.get(), m_xHash, m_xArchive);
  const std::string copy = FsName(up->GetPath());
  {
    std::lock_guard<std::mutex> l(g_xGrowLock);
    g_sGrowOnServerStart = copy;
  }
  CLogSink sink;
  EXPECT_EQ(Run(up, true), 592u);
  {
    std::lock_guard<std::mutex> l(g_xGrowLock);
    EXPECT_TRUE(g_sGrowOnServerStart.empty());
  }
  EXPECT_EQ(g_nClientChunks, 0);
  EXPECT_TRUE(Exists(copy));
  EXPECT_FALSE(Exists(archive));
  // The server keeps what it holds for a later try.
  EXPECT_EQ(ReadFile(archive + ".TRFR"), m_xArchive);
  EXPECT_EQ(m_xServerNodes.uploaded, 0);
  EXPECT_EQ(m_xClientNodes.uploaded, 0);
  bool told = false;
  for (const auto &line : sink.LogLines())
    told = told || (line.first == 3 && line.second.rfind("Remote error 592 for file: ", 0) == 0);
  EXPECT_TRUE(told);
  EXPECT_TRUE(WaitFor([&] { return m_xServer.Root()->GetFileMaster()->GetTransferCount() == 0; }));
}

// A server archive whose body was damaged under an intact header: the
// downloading client finds it false, drops what it received, and the server,
// told with 13, checks its archive and deletes it.
TEST_P(Carried, ADamagedServerArchiveFailsTheDownloadWithThirteenAndTheServerDeletesIt) {
  ASSERT_TRUE(m_pOwnPath);
  Connect();
  Bytes bad = m_xArchive;
  bad[136 + 60000] ^= 0x02;
  const std::string archive = ServerFile(m_pOwnPath.get(), m_xHash);
  WriteFile(archive, bad);
  CXPointer<CISSyncFile> down = Download(m_pOwnPath.get(), m_xHash);
  CAssertProbe quiet;
  EXPECT_EQ(Run(down, false), 13u);
  EXPECT_EQ(g_nReceivedChunks, int((bad.size() + kChunk - 1) / kChunk));
  EXPECT_FALSE(Exists(FsName(down->GetFinalPath())));
  EXPECT_FALSE(Exists(FsName(down->GetFinalPath()) + ".TRFR"));
  EXPECT_EQ(m_xClientNodes.resolved, 0);
  EXPECT_TRUE(WaitFor([&] { return !Exists(archive); }));
  EXPECT_TRUE(WaitFor([&] { return m_xServer.Root()->GetFileMaster()->GetTransferCount() == 0; }));
}

// Every byte arrived and verified, but the archive name cannot be taken (a
// read-only or full folder, no right): the download ends as a failure with the
// system's error, nothing stands under the archive name, nothing is handed on
// for placing, the verified part stays for the next try and the server's copy
// is untouched. Once the folder can be written again the next download of the
// content ends from that part, without a data chunk.
TEST_P(Carried, ADownloadWhoseArchiveNameCannotBeTakenFailsAndTheNextTryEndsFromItsPart) {
  ASSERT_TRUE(m_pOwnPath);
  ConnectWithTheContentOnTheServer();
  const std::string archive = ServerFile(m_pOwnPath.get(), m_xHash);
  for (const int error : {EROFS, ENOSPC, EACCES}) {
    SCOPED_TRACE(error);
    CXPointer<CISSyncFile> down = Download(m_pOwnPath.get(), m_xHash);
    const std::string target = FsName(down->GetPath());
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    {
      CFaultyFileSystem faulty(std::filesystem::path(target).parent_path().string());
      faulty.FailNth(CFaultyFileSystem::eRename, 1, error, true);
      CAssertProbe quiet;
      {
        std::lock_guard<std::mutex> l(g_xPositionLock);
        g_vDownloadPositions.clear();
      }
      const uint32_t result = Run(down, false);
      EXPECT_NE(result, 0u);
      EXPECT_NE(result, 2u);
      EXPECT_TRUE(faulty.Failed());
      // An ended transfer on this side, and on the server a receiver's failure, neither a failed clean-up.
      EXPECT_FALSE(quiet.Saw("bool CISSyncFile::__EndTransfer(__int64, __int64, uint32_t, bool, bool, bool)"));
      EXPECT_FALSE(quiet.Saw("bool CISSyncFile::__CleanupAfterTransfer(__int64, __int64, uint32_t, bool, bool)"));
    }
    EXPECT_FALSE(Exists(target));
    EXPECT_EQ(ReadFile(target + ".TRFR"), m_xArchive);
    EXPECT_EQ(m_xClientNodes.resolved, 0);
    EXPECT_EQ(Client()->GetReceivedFileCount(), 0);
    {
      // Ended, and as a failure.
      std::lock_guard<std::mutex> l(g_xPositionLock);
      EXPECT_EQ(std::count(g_vDownloadPositions.begin(), g_vDownloadPositions.end(), 3), 0);
      EXPECT_EQ(std::count(g_vDownloadPositions.begin(), g_vDownloadPositions.end(), 4), 1);
    }
    EXPECT_EQ(ReadFile(archive), m_xArchive);
    std::filesystem::remove(target + ".TRFR");
  }
  CXPointer<CISSyncFile> first = Download(m_pOwnPath.get(), m_xHash);
  const std::string target = FsName(first->GetPath());
  {
    CFaultyFileSystem faulty(std::filesystem::path(target).parent_path().string());
    faulty.FailNth(CFaultyFileSystem::eRename, 1, EROFS, true);
    CAssertProbe quiet;
    EXPECT_NE(Run(first, false), 0u);
  }
  ResetCounters();
  CXPointer<CISSyncFile> again = Download(m_pOwnPath.get(), m_xHash);
  EXPECT_EQ(Run(again, false), 0u);
  EXPECT_EQ(g_nReceivedChunks, 0);
  EXPECT_EQ(ReadFile(target), m_xArchive);
  EXPECT_FALSE(Exists(target + ".TRFR"));
  // Handed on for placing: over TLS the sync thread places it; in memory it waits in the client.
  if (m_eCarrier == ECarrier::Tls)
    EXPECT_TRUE(WaitForPass([&] { return m_xClientNodes.resolved == 1; }));
  else
    EXPECT_EQ(Client()->GetReceivedFileCount(), 1);
}

// A received chunk that the disk did not take whole: a write that fails, once or from then on, ends the download
// as a failure at that chunk; a write that keeps only part of the chunk never leaves bytes out of place. Nothing
// but the archive's own bytes stands under the archive name or in the temporary file, and the next download goes
// on from what the temporary file holds and ends with identical bytes.
TEST_F(Transfer, AReceivedChunkNotWholeOnDiskLeavesOnlyTheArchivesBytesAndTheNextDownloadEndsThem) {
  ASSERT_TRUE(m_pOwnPath);
  ConnectWithTheContentOnTheServer();
  ASSERT_GT(m_xArchive.size(), size_t(3 * kChunk));
  struct Case {
    const char *what;
    int error;  // of a failing write; 0: the write is cut short
    bool lasting;
  } cases[] = {
      {"a failed write", EIO, false},
      {"a full disk from then on", ENOSPC, true},
      {"a short write", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetCounters();
    CXPointer<CISSyncFile> down = Download(m_pOwnPath.get(), m_xHash);
    const std::string target = FsName(down->GetPath());
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    const int resolved = m_xClientNodes.resolved;
    uint32_t result = 0;
    {
      CFaultyFileSystem faulty(std::filesystem::path(target).parent_path().string());
      // The second chunk's write.
      if (c.error != 0)
        faulty.FailNth(CFaultyFileSystem::eWrite, 2, c.error, c.lasting);
      else
        faulty.ShortenNthWrite(2, 1000);
      CAssertProbe quiet;
      result = Run(down, false);
      EXPECT_TRUE(faulty.Failed());
    }
    if (c.error != 0) {
      EXPECT_NE(result, 0u);
      EXPECT_NE(result, 2u);
    }
    if (result != 0) {
      EXPECT_FALSE(Exists(target));
      const Bytes held = ReadFile(target + ".TRFR");
      EXPECT_GE(held.size(), size_t(kChunk));
      EXPECT_LT(held.size(), m_xArchive.size());
      EXPECT_EQ(held, Bytes(m_xArchive.begin(), m_xArchive.begin() + std::ptrdiff_t(held.size())));
      EXPECT_EQ(m_xClientNodes.resolved, resolved);
      ResetCounters();
      CXPointer<CISSyncFile> again = Download(m_pOwnPath.get(), m_xHash);
      EXPECT_EQ(Run(again, false), 0u);
      EXPECT_EQ(g_i64FirstReceivedOffset, __int64(held.size()));
    }
    EXPECT_EQ(ReadFile(target), m_xArchive);
    EXPECT_FALSE(Exists(target + ".TRFR"));
    EXPECT_TRUE(WaitForPass([&] { return m_xClientNodes.resolved == resolved + 1; }));
    std::filesystem::remove(target);
  }
}

class Killed : public Transfer, public ::testing::WithParamInterface<std::tuple<ECarrier, int>> {
 protected:
  Killed() { m_eCarrier = std::get<0>(GetParam()); }
  static int Chunk() { return std::get<1>(GetParam()); }
};

TEST_P(Killed, AnUploadKilledAtAChunkResumesInTheNextSessionWithIdenticalBytes) {
  ASSERT_TRUE(m_pOwnPath);
  CAssertProbe quiet;
  CXPointer<CISSyncFile> up = UploadHeldAt(Chunk(), 21);
  const int chunks = int((m_xArchive.size() + kChunk - 1) / kChunk);
  const std::string copy = FsName(up->GetPath());
  CXPointer<CTcpConnect> firstConnection = Client()->GetTcpItem();
  const std::vector<unsigned char> key1(firstConnection->GetTransferKeyBuff(),
                                        firstConnection->GetTransferKeyBuff() + 32);
  firstConnection = nullptr;
  // The session ends; the server drops its transfer and keeps what arrived.
  KillLink();
  EXPECT_NE(up->GetResult(), 0u);
  EXPECT_TRUE(Exists(copy));
  const std::string archive = ServerFile(m_pOwnPath.get(), m_xHash);
  EXPECT_FALSE(Exists(archive));
  const __int64 held =
      std::filesystem::exists(archive + ".TRFR") ? __int64(std::filesystem::file_size(archive + ".TRFR")) : 0;
  EXPECT_EQ(held % kChunk, 0);
  EXPECT_LE(held, __int64(Chunk()) * kChunk);

  // A new session with a new transfer key; the next transfer starts where the server's copy ends.
  Connect();
  CXPointer<CTcpConnect> second = Client()->GetTcpItem();
  ASSERT_TRUE(second);
  EXPECT_NE(std::vector<unsigned char>(second->GetTransferKeyBuff(), second->GetTransferKeyBuff() + 32), key1);
  second = nullptr;
  g_nKillAt = 0;
  g_nClientChunks = 0;
  g_i64FirstOffset = -1;
  CXPointer<CISSyncFile> resumed =
      Master()->NewSyncFile(up->GetPath(), CServerStore::G(kDevice, 0xCC), m_pOwnPath.get(), m_xHash);
  EXPECT_EQ(Run(resumed, true), 0u);
  EXPECT_EQ(g_i64FirstOffset, held);
  EXPECT_EQ(g_nClientChunks, chunks - int(held / kChunk));
  EXPECT_EQ(ReadFile(archive), m_xArchive);
  EXPECT_FALSE(Exists(archive + ".TRFR"));
  EXPECT_FALSE(Exists(copy));
}

TEST_P(Killed, ADownloadKilledAtAChunkResumesFromTheClientsTemporaryFileWithIdenticalBytes) {
  ASSERT_TRUE(m_pOwnPath);
  Archive(6 * kChunk + 1000, 22, m_xHash, m_xArchive);
  const int chunks = int((m_xArchive.size() + kChunk - 1) / kChunk);
  Connect();
  ASSERT_EQ(Run(Upload(m_pOwnPath.get(), m_xHash, m_xArchive), true), 0u);
  HoldAtChunk(Chunk(), false);
  CXPointer<CISSyncFile> down = Download(m_pOwnPath.get(), m_xHash);
  CAssertProbe quiet;
  Start(down, false);
  ASSERT_TRUE(ReachHold());
  KillLink();
  // The chunk in hand is still written; after the last one the file is complete.
  const std::string target = FsName(down->GetFinalPath());
  const bool last = Chunk() == chunks;
  EXPECT_EQ(Exists(target), last);
  const __int64 held = Exists(target + ".TRFR") ? __int64(std::filesystem::file_size(target + ".TRFR")) : 0;
  EXPECT_EQ(held, last ? 0 : __int64(Chunk()) * kChunk);

  Connect();
  g_nKillReceivedAt = 0;
  g_nReceivedChunks = 0;
  g_i64FirstReceivedOffset = -1;
  CXPointer<CISSyncFile> resumed = Download(m_pOwnPath.get(), m_xHash);
  EXPECT_EQ(Run(resumed, false), 0u);
  EXPECT_EQ(g_i64FirstReceivedOffset, last ? -1 : held);
  EXPECT_EQ(g_nReceivedChunks, last ? 0 : chunks - int(held / kChunk));
  EXPECT_EQ(ReadFile(target), m_xArchive);
  EXPECT_FALSE(Exists(target + ".TRFR"));
}

INSTANTIATE_TEST_SUITE_P(AtEveryChunk, Killed,
                         ::testing::Combine(::testing::Values(ECarrier::Tls, ECarrier::Memory), ::testing::Range(1, 8)),
                         [](const ::testing::TestParamInfo<std::tuple<ECarrier, int>> &i) {
                           return CarrierName(std::get<0>(i.param)) + "_" + std::to_string(std::get<1>(i.param));
                         });

// A transfer bound to one session is not reached from another: numbers taken
// from the owner's transfer are answered 88, a final message not at all, and
// the owner's transfer goes on untouched.
TEST_P(Carried, AnotherSessionsTransferNumbersAreAnsweredEightyEightAndWriteNothing) {
  ASSERT_TRUE(m_pOwnPath);
  CAssertProbe quiet;
  CXPointer<CISSyncFile> up = UploadHeldAt(2, 23);
  const int c = up->GetClientFileNumber(), srv = up->GetServerFileNumber();
  ASSERT_NE(srv, 0);
  const Bytes garbage = Pseudo(100, 77);
  const std::vector<CISBlob> messages = {
      transferpair::Message(
          true, c, srv, [&](CISBlob &m) { m.AddMulti(EBlobTagF_FileData, 0LL, garbage.data(), int(garbage.size())); }),
      transferpair::Failure(true, c, srv, 12, false), transferpair::Failure(true, c, srv, 12, true)};
  const std::vector<transferpair::Frame> answers = FromAnotherDevice(messages, 2);
  ASSERT_EQ(answers.size(), 2u);
  for (const transferpair::Frame &f : answers) {
    EXPECT_FALSE(f.toServer);
    EXPECT_EQ(f.client, c);
    EXPECT_EQ(f.server, srv);
    EXPECT_EQ(f.tag, 72);
    EXPECT_EQ(f.a, 88);
  }
  LetGo(up);
  EXPECT_EQ(up->GetResult(), 0u);
  EXPECT_EQ(ReadFile(ServerFile(m_pOwnPath.get(), m_xHash)), m_xArchive);
  EXPECT_EQ(m_xServerNodes.uploaded, 1);
}

// A 72 that reaches the server in the middle of an upload ends the server's
// transfer and keeps what it holds; the client's next chunk finds no transfer
// (88), and the next upload goes on from the temporary file's length.
TEST_P(Carried, AnInjectedSeventyTwoEndsTheUploadAndTheNextOneResumesFromTheTemporaryFile) {
  ASSERT_TRUE(m_pOwnPath);
  CAssertProbe quiet;
  CLogSink sink;
  CXPointer<CISSyncFile> up = UploadHeldAt(3, 24);
  const std::string copy = FsName(up->GetPath());
  SendToServer(transferpair::Failure(true, up->GetClientFileNumber(), up->GetServerFileNumber(), 32));
  LetGo(up);
  EXPECT_EQ(up->GetResult(), 88u);
  EXPECT_TRUE(Exists(copy));
  bool told = false;
  for (const auto &line : sink.LogLines())
    told = told || (line.first == 4 && line.second.rfind("*** Received error 32 from server: ", 0) == 0);
  EXPECT_TRUE(told);
  EXPECT_TRUE(WaitFor([&] { return m_xServer.Root()->GetFileMaster()->GetTransferCount() == 0; }));
  const std::string archive = ServerFile(m_pOwnPath.get(), m_xHash);
  EXPECT_FALSE(Exists(archive));
  ASSERT_TRUE(Exists(archive + ".TRFR"));
  EXPECT_EQ(std::filesystem::file_size(archive + ".TRFR"), 3u * kChunk);

  g_nClientChunks = 0;
  g_i64FirstOffset = -1;
  CXPointer<CISSyncFile> resumed =
      Master()->NewSyncFile(up->GetPath(), CServerStore::G(kDevice, 0xCC), m_pOwnPath.get(), m_xHash);
  EXPECT_EQ(Run(resumed, true), 0u);
  EXPECT_EQ(g_i64FirstOffset, 3 * kChunk);
  EXPECT_EQ(ReadFile(archive), m_xArchive);
  EXPECT_FALSE(Exists(archive + ".TRFR"));
  EXPECT_FALSE(Exists(copy));
}

// A temporary file cut short while no session holds it (a partial write
// before a crash): the next transfer resumes from what it holds, at any
// length, and ends with identical bytes.
TEST_P(Carried, ATemporaryFileCutShortBetweenSessionsResumesFromItsLength) {
  ASSERT_TRUE(m_pOwnPath);
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload);
    ResetCounters();
    Archive(6 * kChunk + 1000, upload ? 25 : 26, m_xHash, m_xArchive);
    Connect();
    if (!upload) {
      ASSERT_EQ(Run(Upload(m_pOwnPath.get(), m_xHash, m_xArchive), true), 0u);
    }
    HoldAtChunk(4, upload);
    CXPointer<CISSyncFile> f =
        upload ? Upload(m_pOwnPath.get(), m_xHash, m_xArchive) : Download(m_pOwnPath.get(), m_xHash);
    CAssertProbe quiet;
    Start(f, upload);
    ASSERT_TRUE(ReachHold());
    KillLink();
    const std::string target = upload ? ServerFile(m_pOwnPath.get(), m_xHash)
                                      : FsName(ClientName(m_pOwnPath.get(), m_xHash, EStoreType_Download));
    ASSERT_TRUE(Exists(target + ".TRFR"));
    const __int64 held = __int64(std::filesystem::file_size(target + ".TRFR"));
    ASSERT_GE(held, kChunk);
    const __int64 cut = held - kChunk / 2;
    std::filesystem::resize_file(target + ".TRFR", uintmax_t(cut));

    Connect();
    ResetCounters();
    CXPointer<CISSyncFile> resumed =
        upload ? Master()->NewSyncFile(f->GetPath(), CServerStore::G(kDevice, 0xCC), m_pOwnPath.get(), m_xHash)
               : Download(m_pOwnPath.get(), m_xHash);
    EXPECT_EQ(Run(resumed, upload), 0u);
    EXPECT_EQ(upload ? g_i64FirstOffset.load() : g_i64FirstReceivedOffset.load(), cut);
    EXPECT_EQ(ReadFile(target), m_xArchive);
    EXPECT_FALSE(Exists(target + ".TRFR"));
  }
}

INSTANTIATE_TEST_SUITE_P(OverEachCarrier, Carried, ::testing::Values(ECarrier::Tls, ECarrier::Memory),
                         [](const ::testing::TestParamInfo<ECarrier> &i) { return CarrierName(i.param); });

// The upload copy goes only when the server's final 71 arrives, after the
// server put the verified archive in place: held back, the copy is still
// there. Both ways to the 71: the chunks of a fresh upload, and the 69 when
// the server already holds every byte.
TEST_F(Transfer, AnUploadCopyStaysUntilTheServersSeventyOneArrives) {
  ASSERT_TRUE(m_pOwnPath);
  m_eCarrier = ECarrier::Memory;
  Connect();
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held);
    CISHashAndSize hash;
    Bytes archive;
    Archive(100000, held ? 28 : 27, hash, archive);
    const std::string final = ServerFile(m_pOwnPath.get(), hash);
    if (held) WriteFile(final + ".TRFR", archive);
    const int chunks = int((archive.size() + kChunk - 1) / kChunk);
    // 66; the server's 67 with what it holds; then 68 and 67 per chunk, or the sender's 69.
    std::vector<int> expected = {66, 67};
    if (held) {
      expected.push_back(69);
    } else {
      for (int k = 0; k < chunks; ++k) {
        expected.push_back(68);
        if (k + 1 < chunks) expected.push_back(67);
      }
    }
    CXPointer<CISSyncFile> up = Upload(m_pOwnPath.get(), hash, archive);
    const std::string copy = FsName(up->GetPath());
    const int uploaded = m_xClientNodes.uploaded;
    m_pPair->ClearDelivered();
    Start(up, true);
    ASSERT_TRUE(m_pPair->Pump([](const transferpair::Frame &f) { return f.tag == 71; }));
    std::vector<int> tags;
    for (const transferpair::Frame &f : m_pPair->Delivered()) tags.push_back(f.tag);
    EXPECT_EQ(tags, expected);
    const std::vector<transferpair::Frame> &sent = m_pPair->Delivered();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[1].b, held ? __int64(archive.size()) : 0);
    if (!held) {
      EXPECT_EQ(sent[2].a, 0);
      EXPECT_EQ(sent[2].b, kChunk);
    }
    // The server has its verified archive in place; the client still holds its copy.
    EXPECT_EQ(ReadFile(final), archive);
    EXPECT_TRUE(Exists(copy));
    EXPECT_FALSE(up->IsProcessingCompleted());
    EXPECT_EQ(m_xClientNodes.uploaded, uploaded);
    ASSERT_TRUE(m_pPair->Deliver(false));
    EXPECT_TRUE(up->IsProcessingCompleted());
    EXPECT_EQ(up->GetResult(), 0u);
    EXPECT_FALSE(Exists(copy));
    EXPECT_EQ(m_xClientNodes.uploaded, uploaded + 1);
    Client()->SetActiveSend(Master()->GetQueueIndex_(up->GetPath(), hash), nullptr);
  }
}

// A size or data message that comes after a transfer ended, while it still
// holds its slot, is no request: the client answers nothing, touches no file
// and keeps its result.
TEST_F(Transfer, ALateSizeOrDataMessageForAFinishedTransferChangesNothing) {
  ASSERT_TRUE(m_pOwnPath);
  m_eCarrier = ECarrier::Memory;
  Archive(3 * kChunk + 500, 33, m_xHash, m_xArchive);
  Connect();
  CAssertProbe quiet;
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload);
    CXPointer<CISSyncFile> f =
        upload ? Upload(m_pOwnPath.get(), m_xHash, m_xArchive) : Download(m_pOwnPath.get(), m_xHash);
    const std::string local = FsName(f->GetPath());
    Start(f, upload);
    m_pPair->Pump();
    ASSERT_TRUE(f->IsProcessingCompleted());
    ASSERT_EQ(f->GetResult(), 0u);
    const bool held = Exists(local);
    m_pPair->Inject(false,
                    transferpair::Message(false, f->GetClientFileNumber(), f->GetServerFileNumber(), [&](CISBlob &m) {
                      if (upload) {
                        m.AddMulti(EBlobTagF_FileSize, __int64(0), __int64(kChunk));
                      } else {
                        const Bytes chunk(100, 0x5a);
                        m.AddMulti(EBlobTagF_FileData, __int64(0), chunk.data(), int(chunk.size()));
                      }
                    }));
    EXPECT_EQ(m_pPair->Pending(true), 0u);
    EXPECT_EQ(f->GetResult(), 0u);
    EXPECT_TRUE(f->IsProcessingCompleted());
    EXPECT_EQ(Exists(local), held);
    EXPECT_FALSE(Exists(local + ".TRFR"));
    const int cls = Master()->GetQueueIndex_(f->GetPath(), f->GetHashAndSize());
    Client()->SetActiveSend(cls, nullptr);
    Client()->SetActiveReceive(cls, nullptr);
  }
}

// An emergency stop can come from another thread between a pass's own check and
// its opening of a connection: the client takes no connection then, and no check
// is raised.
TEST_F(Transfer, AConnectionOfferedAfterAnEmergencyStopIsNotTakenAndRaisesNoCheck) {
  m_eCarrier = ECarrier::Memory;
  Connect();
  Client()->EmergencyStop();
  transferpair::CPair::Session &later = m_pPair->OpenSession(false);
  CAssertProbe probe;
  EXPECT_FALSE(Client()->AttachConnection(later.connection));
  EXPECT_FALSE(Client()->IsConnected());
  EXPECT_EQ(probe.Count(), 0);
}

// A failure (70, or 72 that also releases the slot) that comes after a transfer
// ended leaves the result it ended with.
TEST_F(Transfer, ALateFailureForAFinishedTransferKeepsItsResult) {
  ASSERT_TRUE(m_pOwnPath);
  m_eCarrier = ECarrier::Memory;
  Archive(2 * kChunk + 300, 35, m_xHash, m_xArchive);
  Connect();
  CAssertProbe quiet;
  for (const bool upload : {true, false})
    for (const bool release : {false, true}) {
      SCOPED_TRACE(std::string(upload ? "upload" : "download") + (release ? ", 72" : ", 70"));
      CXPointer<CISSyncFile> f =
          upload ? Upload(m_pOwnPath.get(), m_xHash, m_xArchive) : Download(m_pOwnPath.get(), m_xHash);
      Start(f, upload);
      m_pPair->Pump();
      ASSERT_TRUE(f->IsProcessingCompleted());
      ASSERT_EQ(f->GetResult(), 0u);
      m_pPair->Inject(false,
                      transferpair::Failure(false, f->GetClientFileNumber(), f->GetServerFileNumber(), 5, release));
      EXPECT_EQ(m_pPair->Pending(true), 0u);
      EXPECT_EQ(f->GetResult(), 0u);
      EXPECT_TRUE(f->IsProcessingCompleted());
      const int cls = Master()->GetQueueIndex_(f->GetPath(), f->GetHashAndSize());
      Client()->SetActiveSend(cls, nullptr);
      Client()->SetActiveReceive(cls, nullptr);
    }
}

// The server fails a download after some chunks: its 72 ends the client's
// transfer with that code, the temporary file keeps what arrived, and the
// next download goes on from there.
TEST_F(Transfer, ADownloadFailedByTheServerAtAChunkEndsWithItsCodeAndResumesFromTheTemporaryFile) {
  ASSERT_TRUE(m_pOwnPath);
  m_eCarrier = ECarrier::Memory;
  Archive(6 * kChunk + 1000, 29, m_xHash, m_xArchive);
  Connect();
  ASSERT_EQ(Run(Upload(m_pOwnPath.get(), m_xHash, m_xArchive), true), 0u);
  HoldAtChunk(3, false);
  CXPointer<CISSyncFile> down = Download(m_pOwnPath.get(), m_xHash);
  Start(down, false);
  ASSERT_TRUE(ReachHold());
  // The client's 67 goes; in place of the fourth chunk the server's 72.
  ASSERT_TRUE(m_pPair->Deliver(true));
  transferpair::Frame next;
  ASSERT_TRUE(m_pPair->Peek(false, next));
  EXPECT_EQ(next.tag, 68);
  EXPECT_EQ(next.a, 3 * kChunk);
  ASSERT_TRUE(m_pPair->Drop(false));
  CLogSink sink;
  m_pPair->Inject(false, transferpair::Failure(false, next.client, next.server, 12));
  EXPECT_TRUE(down->IsProcessingCompleted());
  EXPECT_EQ(down->GetResult(), 12u);
  bool told = false;
  for (const auto &line : sink.LogLines())
    told = told || (line.first == 4 && line.second.rfind("*** Received error 12 from client: ", 0) == 0);
  EXPECT_TRUE(told);
  // Nothing answers a final message.
  EXPECT_EQ(m_pPair->Pending(true), 0u);
  const std::string target = FsName(down->GetFinalPath());
  EXPECT_FALSE(Exists(target));
  ASSERT_TRUE(Exists(target + ".TRFR"));
  EXPECT_EQ(std::filesystem::file_size(target + ".TRFR"), 3u * kChunk);
  EXPECT_EQ(m_xClientNodes.resolved, 0);
  Client()->SetActiveReceive(Master()->GetQueueIndex_(down->GetPath(), m_xHash), nullptr);

  g_nReceivedChunks = 0;
  g_nKillReceivedAt = 0;
  g_i64FirstReceivedOffset = -1;
  CXPointer<CISSyncFile> resumed = Download(m_pOwnPath.get(), m_xHash);
  EXPECT_EQ(Run(resumed, false), 0u);
  EXPECT_EQ(g_i64FirstReceivedOffset, 3 * kChunk);
  EXPECT_EQ(ReadFile(target), m_xArchive);
  EXPECT_FALSE(Exists(target + ".TRFR"));
}

// The receiver announced what its temporary file holds, and the file was cut
// short before the first chunk came: it answers that chunk with what it
// really holds, and the sender goes on from there to identical bytes.
TEST_F(Transfer, ATemporaryFileCutShortAfterItsLengthWasAnnouncedIsResumedFromWhatItHolds) {
  ASSERT_TRUE(m_pOwnPath);
  m_eCarrier = ECarrier::Memory;
  Connect();
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload);
    Archive(6 * kChunk + 1000, upload ? 31 : 32, m_xHash, m_xArchive);
    if (!upload) {
      ASSERT_EQ(Run(Upload(m_pOwnPath.get(), m_xHash, m_xArchive), true), 0u);
    }
    const std::string target = upload ? ServerFile(m_pOwnPath.get(), m_xHash)
                                      : FsName(ClientName(m_pOwnPath.get(), m_xHash, EStoreType_Download));
    WriteFile(target + ".TRFR", Bytes(m_xArchive.begin(), m_xArchive.begin() + 3 * kChunk));
    CXPointer<CISSyncFile> f =
        upload ? Upload(m_pOwnPath.get(), m_xHash, m_xArchive) : Download(m_pOwnPath.get(), m_xHash);
    m_pPair->ClearDelivered();
    CAssertProbe quiet;
    Start(f, upload);
    ASSERT_TRUE(m_pPair->Pump([](const transferpair::Frame &m) { return m.tag == 67; }));
    transferpair::Frame announced;
    ASSERT_TRUE(m_pPair->Peek(!upload, announced));
    EXPECT_EQ(announced.b, 3 * kChunk);
    const __int64 cut = kChunk + 1000;
    std::filesystem::resize_file(target + ".TRFR", uintmax_t(cut));
    m_pPair->Pump();
    ASSERT_TRUE(f->IsProcessingCompleted());
    EXPECT_EQ(f->GetResult(), 0u);
    // The first chunk at the announced length; the answer to it, what the file holds.
    const std::vector<transferpair::Frame> &sent = m_pPair->Delivered();
    size_t first = 0;
    while (first < sent.size() && sent[first].tag != 68) ++first;
    ASSERT_LT(first + 2, sent.size());
    EXPECT_EQ(sent[first].a, 3 * kChunk);
    EXPECT_EQ(sent[first + 1].tag, 67);
    EXPECT_EQ(sent[first + 1].b, cut);
    EXPECT_EQ(sent[first + 2].tag, 68);
    EXPECT_EQ(sent[first + 2].a, cut);
    EXPECT_EQ(ReadFile(target), m_xArchive);
    EXPECT_FALSE(Exists(target + ".TRFR"));
    const int cls = Master()->GetQueueIndex_(f->GetPath(), m_xHash);
    Client()->SetActiveSend(cls, nullptr);
    Client()->SetActiveReceive(cls, nullptr);
  }
}

// ------------------------------------------------------------------ file queues

// An upload copy that is gone when its turn comes (an upload of the same content ended meanwhile and took
// it): nothing is queued and no check is logged.
TEST_F(Transfer, AnUploadCopyGoneBeforeItIsQueuedIsLeftWithoutACheck) {
  ASSERT_TRUE(m_pOwnPath);
  Connect();
  CISSyncClient *c = Client();
  const CLBText name = ClientName(m_pOwnPath.get(), m_xHash, EStoreType_Upload);
  const int cls = Master()->GetQueueIndex_(name, m_xHash);
  HoldTheWalk();
  CAssertProbe probe;
  EXPECT_FALSE(c->__SendFile_(name, m_pOwnPath.get(), m_xHash, nullptr, true));
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_EQ(c->GetSendQueueCount(cls), 0);
  Thread()->SetRunStatus_(true);
}

TEST_F(Transfer, TheFileQueuesTakeOneUploadAndOneDownloadPerContentAndMoveThem) {
  ASSERT_TRUE(m_pOwnPath);
  Connect();
  CLogSink sink;
  CISSyncClient *c = Client();
  const CLBText name = ClientName(m_pOwnPath.get(), m_xHash, EStoreType_Upload);
  WriteFile(FsName(name), m_xArchive);
  const int cls = Master()->GetQueueIndex_(name, m_xHash);
  // Nothing moves while the run status is off, so both calls see the queue.
  HoldTheWalk();
  EXPECT_TRUE(c->__SendFile_(name, m_pOwnPath.get(), m_xHash, nullptr, true));
  EXPECT_TRUE(c->__SendFile_(name, m_pOwnPath.get(), m_xHash, nullptr, true));
  EXPECT_EQ(c->GetSendQueueCount(cls), 1);
  EXPECT_FALSE(c->IsSendQueueEmpty());
  Thread()->SetRunStatus_(true);
  ASSERT_TRUE(WaitFor([&] { return m_xClientNodes.uploaded == 1 && c->IsSendQueueEmpty(); }));
  EXPECT_EQ(ReadFile(ServerFile(m_pOwnPath.get(), m_xHash)), m_xArchive);
  EXPECT_FALSE(Exists(FsName(name)));
  EXPECT_EQ(m_xServerNodes.uploaded, 1);
  for (const char *line : {"Added  SendFile", "PickeQ SendFile", "Free   SendFile"}) EXPECT_TRUE(sink.SawTrace(line));

  const CLBText target = ClientName(m_pOwnPath.get(), m_xHash, EStoreType_Download);
  HoldTheWalk();
  EXPECT_TRUE(c->__ReceiveFile_(target, m_pOwnPath.get(), m_xHash, false));
  EXPECT_FALSE(c->__ReceiveFile_(target, m_pOwnPath.get(), m_xHash, false));
  EXPECT_EQ(c->GetReceiveQueueCount(cls), 1);
  Thread()->SetRunStatus_(true);
  ASSERT_TRUE(WaitFor([&] { return m_xClientNodes.resolved == 1 && c->GetActiveReceive(cls) == nullptr; }));
  EXPECT_EQ(ReadFile(FsName(m_xClientNodes.ResolvedFile())), m_xArchive);
  for (const char *line : {"AddQ   RecFile ", "PickeQ RecFile  ", "Free   RecFile  "}) EXPECT_TRUE(sink.SawTrace(line));

  // With every queue empty each class reports its transfers ended and nothing flows.
  {
    CHookRecorder hooks;
    const int passes = Thread()->GetPassCount();
    ASSERT_TRUE(WaitFor([&] {
      c->WakeSyncThread();
      return Thread()->GetPassCount() >= passes + 2;
    }));
    for (int k = 0; k < 3; ++k) {
      bool up = false, down = false;
      for (const CHookRecorder::BeginEnd &b : hooks.BeginEndCalls()) {
        EXPECT_EQ(b.begun, 0u);
        if (b.size == k && b.ended == 0x1000u) up = true;
        if (b.size == k && b.ended == 0x100000u) down = true;
      }
      EXPECT_TRUE(up) << k;
      EXPECT_TRUE(down) << k;
    }
    EXPECT_FALSE(c->IsUploadFlowing());
    EXPECT_FALSE(c->IsDownloadFlowing());
    // The recorder's hooks are called by the sync thread: it ends first.
    c->SetNodes(nullptr);
    m_pEngine.reset();
  }
}

// The archive file name of a client path: what follows its last backslash.
std::string ArchiveName(const CLBText &path) {
  const std::string p(reinterpret_cast<const char *>(path.BufferUTF8Const()));
  return p.substr(p.rfind('\\') + 1);
}

TEST_F(Transfer, AReceivedFileGoesToTheNodeFilesInTheWalkAndByItsTransferNameWhenNoneTookIt) {
  ConnectWithTheContentOnTheServer();
  m_xClientNodes.placeReceived = false;
  CLogSink sink;
  CHookRecorder hooks;
  CXPointer<CISSyncFile> down = Download(m_pOwnPath.get(), m_xHash);
  EXPECT_EQ(Run(down, false), 0u);
  ASSERT_TRUE(WaitFor([&] { return m_xClientNodes.Handed().size() >= 2; }));
  // The final name first; when no node file took it, once more the transfer's own name.
  EXPECT_EQ(m_xClientNodes.Handed(), (std::vector<CLBText>{down->GetFinalPath(), down->GetPath()}));
  EXPECT_NE(down->GetFinalPath(), down->GetPath());
  EXPECT_TRUE(sink.Logged(4, "---  Restore(" + ArchiveName(down->GetFinalPath()) + ")\n"));
  EXPECT_EQ(Client()->GetReceivedFileCount(), 0);
  // Applying received files is an activity of all size classes.
  int begun = -1, ended = -1;
  ASSERT_TRUE(WaitFor([&] {
    int at = 0;
    begun = ended = -1;
    for (const CHookRecorder::BeginEnd &b : hooks.BeginEndCalls()) {
      if (b.begun == 16u && b.size == 3 && begun < 0) begun = at;
      if (b.ended == 16u && b.size == 3 && ended < 0) ended = at;
      ++at;
    }
    return ended >= 0;
  }));
  EXPECT_GE(begun, 0);
  EXPECT_GT(ended, begun);
  // The recorder's hooks are called by the sync thread: it ends first.
  Client()->SetNodes(nullptr);
  m_pEngine.reset();
}

TEST_F(Transfer, AReceivedFileNotYetAppliedIsDroppedWithItsSession) {
  ConnectWithTheContentOnTheServer();
  // The walk holds before the step that applies received files.
  HoldTheWalk();
  CXPointer<CISSyncFile> down = Download(m_pOwnPath.get(), m_xHash);
  EXPECT_EQ(Run(down, false), 0u);
  EXPECT_EQ(Client()->GetReceivedFileCount(), 1);
  down = nullptr;
  CXPointer<CTcpConnect> conn = Thread()->GetTcpItem();
  ASSERT_TRUE(conn);
  conn->GetTcpItem()->CloseAndDelete();
  conn = nullptr;
  // The next pass closes the session and empties every queue.
  ASSERT_TRUE(WaitForPass([&] { return !m_pEngine->IsConnected() && Client()->GetReceivedFileCount() == 0; }));
  Thread()->SetRunStatus_(true);
  Connect();
  EXPECT_EQ(m_xClientNodes.resolved, 0);
}

TEST_F(Transfer, ADownloadWhoseFileIsThereIsDroppedAtPickAndContentMissingOnTheServerIsLogged) {
  ASSERT_TRUE(m_pOwnPath);
  Connect();
  CISSyncClient *c = Client();
  CISHashAndSize missing1, missing2;
  Bytes unused;
  Archive(100000, 5, missing1, unused);
  Archive(100000, 6, missing2, unused);
  const CLBText present = ClientName(m_pOwnPath.get(), m_xHash, EStoreType_Download);
  const CLBText absent1 = ClientName(m_pOwnPath.get(), missing1, EStoreType_Download);
  const CLBText absent2 = ClientName(m_pOwnPath.get(), missing2, EStoreType_Download);
  const Bytes local = Pseudo(64, 9);
  WriteFile(FsName(present), local);
  CLogSink sink;
  HoldTheWalk();
  for (const auto &[path, hash] : {std::pair{present, m_xHash}, {absent1, missing1}, {absent2, missing2}})
    ASSERT_TRUE(c->__ReceiveFile_(path, m_pOwnPath.get(), hash, false));
  Thread()->SetRunStatus_(true);
  auto missingLine = [](const CLBText &path) {
    return "Missing on Server: " + std::string(reinterpret_cast<const char *>(path.BufferUTF8Const())) +
           " (szlow=100000)\n";
  };
  ASSERT_TRUE(WaitFor([&] { return sink.Logged(4, missingLine(absent1)) && sink.Logged(4, missingLine(absent2)); }));
  EXPECT_TRUE(sink.SawTrace("PickeQ RecFile - Already downloaded"));
  EXPECT_EQ(ReadFile(FsName(present)), local);
  EXPECT_EQ(m_xClientNodes.resolved, 0);
  int waiting = 0;
  for (const auto &[level, text] : sink.LogLines())
    if (text == "Waiting for other PC to upload files to server\n") ++waiting;
  EXPECT_EQ(waiting, 1);
  EXPECT_TRUE(sink.Logged(0, "Waiting for other PC to upload files to server\n"));
}

TEST_F(Transfer, ADownloadNoNodeFileStillLacksIsDroppedAtPick) {
  ConnectWithTheContentOnTheServer();
  m_xClientNodes.missing = false;
  CLogSink sink;
  const CLBText target = ClientName(m_pOwnPath.get(), m_xHash, EStoreType_Download);
  // The DownloadBackups step waits for the downloads it queued, as after its request walk.
  CISSyncClientMacDef &step = Client()->GetWalker().Record(ESyncStep_DownloadBackups);
  step.m_i64Start = ISTime::ISGetSystemTime();
  step.m_nState = 1;
  ASSERT_TRUE(Client()->__ReceiveFile_(target, m_pOwnPath.get(), m_xHash, false));
  const int cls = Master()->GetQueueIndex_(target, m_xHash);
  ASSERT_TRUE(WaitFor([&] {
    return sink.SawTrace("PickeQ RecFile - All files downloaded for this hash") && !Client()->GetActiveReceive(cls);
  }));
  EXPECT_EQ(Client()->GetReceiveQueueCount(cls), 0);
  // Its class's queue ran empty: the step ends as after a finished download.
  EXPECT_TRUE(WaitFor([&] { return step.m_nState >= 2 && step.m_nState <= 3; })) << step.m_nState;
  EXPECT_FALSE(sink.SawTrace("PickeQ RecFile  "));
  EXPECT_EQ(g_nReceivedChunks, 0);
  EXPECT_FALSE(Exists(FsName(target)));
}

// The archive bookkeeping as a count of backups over its limits leaves it.
CISFastFile_Calculation Calculated(int cls, int files, __int64 bytes, bool over) {
  CISFastFile_Calculation calc(nullptr);
  calc.m_bCalculated = true;
  calc.m_anFiles[cls] = files;
  calc.m_ai64Bytes[cls] = bytes;
  calc.m_abOver[cls] = over;
  calc.m_nTotalFiles = files;
  calc.m_i64TotalBytes = bytes;
  return calc;
}

TEST_F(Transfer, AnUploadLeavesTheArchiveBookkeepingAndItsPickLiftsABackupBlockBelowTheLowerLimits) {
  ASSERT_TRUE(m_pOwnPath);
  Connect();
  const CLBText name = ClientName(m_pOwnPath.get(), m_xHash, EStoreType_Upload);
  WriteFile(FsName(name), m_xArchive);
  const int cls = Master()->GetQueueIndex_(name, m_xHash);
  const __int64 size = __int64(m_xArchive.size());
  // Three archive files of this size; backups of the class wait.
  Client()->SetArchiveCalculation(Calculated(cls, 3, 3 * size, true));
  ASSERT_TRUE(Client()->__SendFile_(name, m_pOwnPath.get(), m_xHash, nullptr, true));
  // The queue lets the finished transfer go before it settles the bookkeeping.
  ASSERT_TRUE(WaitFor([&] { return Client()->GetArchiveCalculation().m_anFiles[cls] != 3; }));
  EXPECT_EQ(m_xClientNodes.uploaded, 1);
  const CISFastFile_Calculation after = Client()->GetArchiveCalculation();
  EXPECT_EQ(after.m_anFiles[cls], 2);
  EXPECT_EQ(after.m_ai64Bytes[cls], 2 * size);
  EXPECT_EQ(after.m_nTotalFiles, 2);
  EXPECT_EQ(after.m_i64TotalBytes, 2 * size);
  // Three files of 100000 bytes lie below the class's lower limits.
  EXPECT_FALSE(after.m_abOver[cls]);
}

TEST_F(Transfer, WhileBackupsOfAnyClassWaitEveryWalkRunsTheSyncFilesStepAgain) {
  ASSERT_TRUE(m_pOwnPath);
  Connect();
  struct Case {
    bool over;
    bool again;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.over);
    // The large class is over its limits and stays so: nothing of it is queued.
    Client()->SetArchiveCalculation(Calculated(2, 30, 3 * 419430400LL, c.over));
    auto passes = [&](int n) {
      const int from = Thread()->GetPassCount();
      return WaitFor([&] {
        Client()->WakeSyncThread();
        return Thread()->GetPassCount() >= from + n;
      });
    };
    ASSERT_TRUE(passes(2));
    // The SyncFiles step asks the nodes whether an upload is queued. Run again on every walk, it asks in
    // every window of three walks; else some window passes without an ask (a late event of the session's
    // set-up on a loaded machine can still re-arm it once).
    bool askedInEach = true, askedInAny = false;
    for (int window = 0; window < (c.again ? 1 : 5) && (c.again || askedInEach); ++window) {
      const int asked = m_xClientNodes.uploadQueuedAsked;
      ASSERT_TRUE(passes(3));
      const bool more = m_xClientNodes.uploadQueuedAsked > asked;
      askedInEach = askedInEach && more;
      askedInAny = askedInAny || more;
    }
    EXPECT_EQ(c.again ? askedInAny : askedInEach, c.again);
    EXPECT_EQ(Client()->GetArchiveCalculation().m_abOver[2], c.over);
  }
}

TEST_F(Transfer, AnUploadWhoseArchiveHoldsAnotherSizeThanItsContentIsDeletedAndNotQueued) {
  ASSERT_TRUE(m_pOwnPath);
  CISHashAndSize other;
  Bytes unused;
  Archive(50000, 7, other, unused);
  const CLBText name = ClientName(m_pOwnPath.get(), other, EStoreType_Upload);
  WriteFile(FsName(name), m_xArchive);  // the archive of 100000 plain bytes
  CISSyncClient client(m_xClient.Root());
  CLogSink sink;
  CAssertProbe probe;
  EXPECT_FALSE(client.__SendFile_(name, m_pOwnPath.get(), other, nullptr, true));
  EXPECT_TRUE(sink.Logged(3, "File hash not valid: (50000  100000) for file " +
                                 std::string(reinterpret_cast<const char *>(name.BufferUTF8Const())) + "\n"));
  EXPECT_FALSE(Exists(FsName(name)));
  EXPECT_TRUE(client.IsSendQueueEmpty());
  EXPECT_GE(probe.Count(), 1);
}

// A client that writes its archive files into the server's storage queues
// nothing: each call that would queue a transfer is reported.
TEST_F(Transfer, EveryQueueCallOfAClientSharingTheServersStorageIsReported) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    // A client root context of its own settings.
    const std::string folder = m_xDir.File(shared ? "shared" : "own");
    std::filesystem::create_directories(folder + "/SERV");
    CXPointer<CXSettings> settings = CXSettings::NewObject(false);
    settings->SetType(nullptr, 0);
    for (const std::string &line : {std::string(shared ? "USESHAREDSERVERPATH=1" : "USESHAREDSERVERPATH=0"),
                                    "SHAREDSERVERPATHFORCLIENT=" + folder, "TEMPDIRECTORY=" + folder})
      EXPECT_TRUE(settings->SetParameterValue(CServerStore::Text(line), true));
    CXPointer<CISSyncCommon> common = CISSyncCommon::NewObject(settings.get());
    common->SetClientProgram_();
    CXPointer<CXX> root(CXX::NewObject(EStorage_Client, common.get(), settings.get(), nullptr, true));
    struct CRelease {
      CXX *root;
      ~CRelease() { root->ReleaseAllObjectsInList(); }
    } release{root.get()};
    ASSERT_EQ(common->GetUseSharedServerPath(), shared);
    auto key = root->GetKeyStore()->AddKey_(CISGuidBase(EObjectType_NoValue), CServerStore::G(1, 0xAA),
                                            CServerStore::G(2, 0xBB), EKeyStoreType_Bit_Group, EKeyInfo_GroupKey,
                                            keytest::Key(2), CXKeyHash(CXKeyHash::eComputeFromKey));
    ASSERT_TRUE(key);
    CXPointer<CXStorepathStoreItem> path =
        root->GetStorepathStore()->GetStoreForPath(CISGuidBase(EObjectType_Summarypath), key->GetKeyHash());
    ASSERT_TRUE(path);
    const std::string upload = m_xDir.File(shared ? "shared-up" : "own-up");
    WriteFile(upload, m_xArchive);
    CISHashAndSize other;
    Bytes unused;
    Archive(3000, 4, other, unused);
    CXPointer<CISSyncClient> client = CISSyncClient::NewObject(root.get());
    client->SetPC__(root->GetPCPointer(CServerStore::G(kDevice, 0xCC), EAuto_Create, false));
    CXPointer<CISSyncFile> received = root->GetFileMaster()->NewSyncFile(
        CServerStore::Text(m_xDir.File("received")), CServerStore::G(kDevice, 0xCC), path.get(), other);
    CAssertProbe probe;
    auto checks = [&](const std::function<void()> &call) {
      probe.Reset();
      call();
      return probe.Count();
    };
    const int reported = shared ? 1 : 0;
    EXPECT_EQ(checks([&] { EXPECT_TRUE(client->IsSendQueueEmpty()); }), 0);
    EXPECT_EQ(checks([&] {
                EXPECT_TRUE(client->__SendFile_(CServerStore::Text(upload), path.get(), m_xHash, nullptr, true));
              }),
              reported);
    EXPECT_EQ(checks([&] { EXPECT_FALSE(client->IsSendQueueEmpty()); }), reported);
    EXPECT_EQ(
        checks([&] {
          EXPECT_TRUE(client->__ReceiveFile_(CServerStore::Text(m_xDir.File("wanted")), path.get(), other, false));
        }),
        reported);
    EXPECT_EQ(checks([&] { EXPECT_TRUE(client->ResolveReceivedFile(received.get())); }), reported);
    received = nullptr;
    client->CloseAll_();
  }
}

TEST_F(Transfer, AfterAKilledConnectionTheNextQueuedFileReachesTheServerOnTheNewSession) {
  ASSERT_TRUE(m_pOwnPath);
  Connect();
  CXPointer<CTcpConnect> first = Thread()->GetTcpItem();
  ASSERT_TRUE(first);
  const Bytes key1(first->GetTransferKeyBuff(), first->GetTransferKeyBuff() + 32);
  first->GetTcpItem()->CloseAndDelete();
  first = nullptr;
  ASSERT_TRUE(WaitForPass([&] { return !m_pEngine->IsConnected() && Thread()->GetIcon() == 0; }));
  Connect();
  CXPointer<CTcpConnect> second = Thread()->GetTcpItem();
  ASSERT_TRUE(second);
  EXPECT_NE(Bytes(second->GetTransferKeyBuff(), second->GetTransferKeyBuff() + 32), key1);
  const CLBText name = ClientName(m_pOwnPath.get(), m_xHash, EStoreType_Upload);
  WriteFile(FsName(name), m_xArchive);
  ASSERT_TRUE(Client()->__SendFile_(name, m_pOwnPath.get(), m_xHash, nullptr, true));
  ASSERT_TRUE(WaitFor([&] { return m_xClientNodes.uploaded == 1 && Client()->IsSendQueueEmpty(); }));
  EXPECT_EQ(ReadFile(ServerFile(m_pOwnPath.get(), m_xHash)), m_xArchive);
}

}  // namespace
