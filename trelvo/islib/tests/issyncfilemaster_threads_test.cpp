// The server's side of file uploads: a scripted client speaks the transfer
// messages to a real server session, in-process without a socket or over TLS
// on 127.0.0.1, and reads its encrypted answers.
#include "issyncfilemaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "isclock.h"
#include "isfastfile.h"
#include "issynccommon.h"
#include "issyncfile.h"
#include "issyncserver.h"
#include "keytest_util.h"
#include "logsink.h"
#include "serverstore.h"
#include "sessiondriver.h"
#include "tempdir.h"
#include "tlspeer.h"
#include "waitfor.h"
#include "wireclient_util.h"
#include "xaes.h"
#include "xaeskeystore.h"
#include "xaeskeystoreitem.h"
#include "xencfile.h"
#include "xstorepathstore.h"

using cryptotest::Bytes;
using cryptotest::Pseudo;
using sessiondriver::CSessionDriver;
using sessiondriver::Sent;

namespace {

constexpr int kChunk = 32728;

Bytes Key(uint8_t seed) {
  Bytes k(32);
  for (int i = 0; i < 32; i++) k[size_t(i)] = uint8_t(seed + i);
  return k;
}

Bytes ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const Bytes &b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// The scripted client's end of one connection with its own transfer key,
// claiming a device.
class CLink {
 public:
  virtual ~CLink() = default;
  // One transfer message, encrypted with the connection's key.
  virtual void Send(const CISBlob &plain) = 0;
  // The server's transfer messages since the last call, decrypted: every
  // answer to what was sent before the call is among them.
  virtual std::vector<Bytes> Answers() = 0;
  // The connection ends; once this returns the server's session has closed.
  virtual void Close() = 0;
};

// A server session in-process: its blocks are fed by hand and answered at once.
class CMemoryLink : public CLink {
 public:
  CMemoryLink(CXX *root, const Bytes &key, const CISGuidBase &device) : m_xDriver(root) {
    m_xDriver.Handshake(key, device, "user");
    m_xDriver.TakeSent();
  }
  void Send(const CISBlob &plain) override { m_xDriver.FeedBlob(plain); }
  std::vector<Bytes> Answers() override {
    std::vector<Bytes> out;
    for (const Sent &sent : m_xDriver.TakeSent()) {
      if (sent.type != EISBlock_Blob) continue;
      CISBlob b;
      b.SetBuffer(sent.plain.data(), int(sent.plain.size()));
      CISBlob owned(b);
      owned.Decrypt(m_xDriver.Item()->Key(), 32);
      out.emplace_back(owned.GetBuffer(), owned.GetBuffer() + owned.GetWriteLength());
    }
    return out;
  }
  void Close() override { m_xDriver.Close(); }

 private:
  CSessionDriver m_xDriver;
};

// A connection over TLS to the server's port. What the server answered is
// known complete once it answered a closing request: an unknown transfer's
// 67, which it answers 88.
class CTlsLink : public CLink {
 public:
  CTlsLink(CXX *root, int port, const CISGuidBase &device) : m_pRoot(root), m_xClient(device) {
    EXPECT_TRUE(m_xClient.Open(std::to_string(port)));
  }
  void Send(const CISBlob &plain) override { EXPECT_TRUE(m_xClient.Send(plain)); }
  std::vector<Bytes> Answers() override {
    const int fence = 0x7FFF0000 + ++m_nFences;
    CISBlob m;
    m.AddTagOnly(EBlobTag_ToServer);
    m.AddMulti(EBlobTagF_Header, __int64(fence), __int64(kFenceServer));
    m.AddMulti(EBlobTagF_FileSize, 0LL, 0LL);
    m.AddTagOnly(EBlobTag_EOF);
    Send(m);
    std::vector<Bytes> out;
    EXPECT_TRUE(WaitFor([&] {
      const std::vector<Bytes> all = m_xClient.Blobs();
      out.clear();
      for (size_t i = m_nTaken; i < all.size(); ++i) {
        CISBlob b;
        b.SetBuffer(all[i].data(), int(all[i].size()));
        int c = 0, s = 0;
        if (b.GetNextTag() == EBlobTag_ToClient && b.GetMulti(EBlobTagF_Header, c, s) && c == fence &&
            s == kFenceServer) {
          m_nTaken = i + 1;
          return true;
        }
        out.push_back(all[i]);
      }
      return false;
    })) << "no answer to the closing request";
    return out;
  }
  void Close() override {
    const int sessions = m_pRoot->GetServerObjectCount();
    m_xClient.Close();
    EXPECT_TRUE(WaitFor([&] { return m_pRoot->GetServerObjectCount() < sessions; }));
  }

 private:
  static constexpr int kFenceServer = 0x7FFFFFFF;
  CXX *m_pRoot;
  wire::CClient m_xClient;
  int m_nFences = 0;
  size_t m_nTaken = 0;
};

// The system clock with its wall time moved ahead: waits and ticks stay as they are. Installed while alive.
class CLaterClock : public CISClock {
 public:
  CLaterClock() : m_pPrevious(CISClock::Replace(this)) {}
  ~CLaterClock() override { CISClock::Replace(m_pPrevious); }
  time_t Time() override { return CISClock::Time() + m_tAhead.load(); }
  std::atomic<time_t> m_tAhead{0};

 private:
  CISClock *m_pPrevious;
};

enum class ELink { Memory, Tls };

// One decoded answer of the server: header numbers, element tag and its values.
struct Reply {
  int c = 0, s = 0, tag = 0;
  __int64 a = 0, b = 0;
};

class Upload : public ::testing::TestWithParam<ELink> {
 protected:
  Upload() : m_xStore(EStorage_Server) {
    m_xStore.Root()->StartServer();
    // The share's key on the server gives its storage path.
    auto k = m_xStore.Root()->GetKeyStore()->AddKey_(
        CISGuidBase(EObjectType_NoValue), CServerStore::G(1, 0xAA), CServerStore::G(2, 0xBB), EKeyStoreType_Bit_Group,
        EKeyInfo_GroupKey, keytest::Key(2), CXKeyHash(CXKeyHash::eComputeFromKey));
    // The encrypted copy a client uploads.
    const Bytes raw = Pseudo(32, 11);
    CXAESKey key;
    key.SetKey_RawDirect(raw.data(), 32);
    m_pKeyItem = new CXAESKeyStoreItem(key, EKeyStoreType_Bit_KeyValid);
    m_xPlain = Pseudo(100000, 3);
    WriteFile(m_xDir.File("plain"), m_xPlain);
    CXEncFile enc;
    enc.SetKey_(m_pKeyItem.get());
    EXPECT_TRUE(enc.EncryptFile(CLBText(m_xDir.File("enc").c_str()), CLBText(m_xDir.File("plain").c_str())));
    m_xArchive = ReadFile(m_xDir.File("enc"));
    m_xHash.CalculateHash(m_xPlain.data(), int(m_xPlain.size()));
    if (k)
      m_pPath =
          m_xStore.Root()->GetStorepathStore()->GetStoreForPath(CISGuidBase(EObjectType_Summarypath), k->GetKeyHash());
  }
  ~Upload() override {
    m_vLinks.clear();
    m_xStore.Root()->StopServer();
  }
  bool StoreReady() { return bool(m_pPath); }
  CLink &Session(uint8_t seed) {
    // The device is a member of the share whose key the archives are filed under.
    m_xStore.Active(m_xStore.Account(1), m_xStore.Share(m_xStore.Account(1), 2), m_xStore.Device(seed));
    const CISGuidBase device = CServerStore::G(seed, 0xCC);
    if (GetParam() == ELink::Memory)
      m_vLinks.emplace_back(new CMemoryLink(m_xStore.Root(), Key(seed), device));
    else
      m_vLinks.emplace_back(new CTlsLink(m_xStore.Root(), m_xStore.Port(), device));
    return *m_vLinks.back();
  }
  template <class Body>
  void Send(CLink &d, int c, int s, Body body) {
    CISBlob m;
    m.AddTagOnly(EBlobTag_ToServer);
    m.AddMulti(EBlobTagF_Header, __int64(c), __int64(s));
    body(m);
    m.AddTagOnly(EBlobTag_EOF);
    d.Send(m);
  }
  void Start(CLink &d, int c, const CISHashAndSize &hash, __int64 physical) {
    Start(d, c, hash, __int64(m_xPlain.size()), physical);
  }
  void Start(CLink &d, int c, const CISHashAndSize &hash, __int64 logical, __int64 physical) {
    Send(d, c, 0, [&](CISBlob &m) {
      m.AddMulti(EBlobTagF_InitReceive, CServerStore::G(9, 9), m_pPath->GetStorepathGuid(), m_pPath->GetKeyHash(), hash,
                 logical, physical);
    });
  }
  void Data(CLink &d, int c, int s, const Bytes &file, __int64 offset) {
    const int n = int(std::min<__int64>(kChunk, __int64(file.size()) - offset));
    Send(d, c, s, [&](CISBlob &m) { m.AddMulti(EBlobTagF_FileData, offset, file.data() + offset, n); });
  }
  // As many first messages of transfers that never go on as a session may hold open.
  void TakeEverySlot(CLink &d) {
    for (int i = 0; i < CISSyncFileMaster::mc_nMaxSessionTransfers; ++i) {
      CISHashAndSize h;
      const Bytes seed = Pseudo(16, unsigned(1000 + i));
      h.CalculateHash(seed.data(), int(seed.size()));
      Start(d, 100 + i, h, 1000);
    }
    Replies(d);
  }
  // The server's answers since the last call.
  std::vector<Reply> Replies(CLink &d) {
    std::vector<Reply> out;
    for (const Bytes &plain : d.Answers()) {
      CISBlob owned;
      owned.SetBuffer(plain.data(), int(plain.size()));
      Reply r;
      EXPECT_EQ(owned.GetNextTag(), EBlobTag_ToClient);
      owned.GetMulti(EBlobTagF_Header, r.c, r.s);
      r.tag = int(owned.PeekNextTag());
      if (r.tag == 70 || r.tag == 72) {
        owned.GetNextTag();
        long long code = 0;
        owned.GetData(code);
        r.a = code;
      } else {
        owned.GetMulti(EBlobTag(r.tag), r.a, r.b);
      }
      out.push_back(r);
    }
    return out;
  }
  std::string Final() {
    CLBText name;
    m_xStore.Root()->GetSyncCommon()->CreateArchiveFileNameServer(name, m_pPath.get(), m_xHash, EStoreType_Upload);
    // The name as the file system holds it.
    CLBText fs;
    CISFastFile::ConvertToFileSystemName(fs, name);
    return reinterpret_cast<const char *>(fs.BufferUTF8Const());
  }
  // Sends the file from offset on until the server answers other than 67; that answer.
  Reply Rest(CLink &d, int c, int s, const Bytes &file, __int64 offset) {
    for (;;) {
      Data(d, c, s, file, offset);
      std::vector<Reply> r = Replies(d);
      if (r.size() != 1) return Reply();
      if (r[0].tag != 67) return r[0];
      offset = r[0].b;
    }
  }

  CTempDir m_xDir;
  CTlsTestFolder m_xTls;
  CServerStore m_xStore;
  CXPointer<CXAESKeyStoreItem> m_pKeyItem;
  CXPointer<CXStorepathStoreItem> m_pPath;
  Bytes m_xPlain, m_xArchive;
  CISHashAndSize m_xHash;
  std::vector<std::unique_ptr<CLink>> m_vLinks;
};

TEST_P(Upload, AFreshUploadMovesInChunksAndEndsWithTheArchiveInPlace) {
  ASSERT_TRUE(StoreReady());
  CLink &d = Session(7);
  Start(d, 41, m_xHash, __int64(m_xArchive.size()));
  std::vector<Reply> r = Replies(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].c, 41);
  EXPECT_NE(r[0].s, 0);
  EXPECT_EQ(r[0].tag, 67);
  EXPECT_EQ(r[0].b, 0);
  const int s = r[0].s;
  __int64 offset = 0;
  int chunks = 0;
  for (;;) {
    Data(d, 41, s, m_xArchive, offset);
    ++chunks;
    r = Replies(d);
    ASSERT_EQ(r.size(), 1u);
    if (r[0].tag != 67) break;
    EXPECT_EQ(r[0].b, std::min<__int64>(offset + kChunk, __int64(m_xArchive.size())));
    offset = r[0].b;
  }
  EXPECT_EQ(r[0].tag, 71);
  EXPECT_EQ(r[0].b, __int64(m_xArchive.size()));
  EXPECT_EQ(chunks, int((m_xArchive.size() + kChunk - 1) / kChunk));
  EXPECT_EQ(ReadFile(Final()), m_xArchive);
  EXPECT_FALSE(std::ifstream(Final() + ".TRFR").good());
  EXPECT_EQ(m_xStore.Root()->GetFileMaster()->GetTransferCount(), 0);

  // The complete archive is there: one exchange, 66 then 71.
  Start(d, 42, m_xHash, __int64(m_xArchive.size()));
  r = Replies(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].tag, 71);
}

TEST_P(Upload, AChangedBodyByteUnderAnIntactHeaderIsRefusedAndTheEarlierVersionStays) {
  ASSERT_TRUE(StoreReady());
  const Bytes earlier = {1, 2, 3};
  WriteFile(Final(), earlier);
  Bytes bad = m_xArchive;
  bad[136 + 70000] ^= 0x20;
  CLink &d = Session(7);
  Start(d, 43, m_xHash, __int64(bad.size()));
  std::vector<Reply> r = Replies(d);
  ASSERT_EQ(r.size(), 1u);
  CAssertProbe probe;
  const Reply last = Rest(d, 43, r[0].s, bad, 0);
  EXPECT_EQ(last.tag, 72);
  EXPECT_EQ(last.a, 13);
  EXPECT_FALSE(std::ifstream(Final() + ".TRFR").good());
  EXPECT_EQ(ReadFile(Final()), earlier);
}

TEST_P(Upload, AnInterruptedUploadResumesFromItsTemporaryLengthInTheNextSession) {
  ASSERT_TRUE(StoreReady());
  {
    CLink &d = Session(7);
    Start(d, 44, m_xHash, __int64(m_xArchive.size()));
    const int s = Replies(d)[0].s;
    Data(d, 44, s, m_xArchive, 0);
    Data(d, 44, s, m_xArchive, kChunk);
    Replies(d);
    // The connection is killed; its transfers go with it.
    d.Close();
  }
  EXPECT_EQ(m_xStore.Root()->GetFileMaster()->GetTransferCount(), 0);
  CAssertProbe probe;
  CLink &again = Session(8);
  Start(again, 45, m_xHash, __int64(m_xArchive.size()));
  std::vector<Reply> r = Replies(again);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].tag, 67);
  // A partial archive has no plain size yet: only its length counts.
  EXPECT_EQ(r[0].a, 0);
  EXPECT_EQ(r[0].b, 2 * kChunk);
  const Reply last = Rest(again, 45, r[0].s, m_xArchive, r[0].b);
  EXPECT_EQ(last.tag, 71);
  EXPECT_EQ(last.b, __int64(m_xArchive.size()));
  EXPECT_EQ(ReadFile(Final()), m_xArchive);
  EXPECT_FALSE(std::ifstream(Final() + ".TRFR").good());
  EXPECT_EQ(probe.Count(), 0);
}

// A transfer that goes on from a partial file is checked over the partial file's bytes as well as the ones it
// receives: a changed byte on either side of the resume point refuses the content.
TEST_P(Upload, AResumedUploadWithAChangedByteBeforeOrAfterTheResumePointIsRefused) {
  ASSERT_TRUE(StoreReady());
  const __int64 resume = 2 * kChunk;
  int c = 60;
  for (const __int64 changed : {resume - 5000, resume + 5000}) {
    SCOPED_TRACE(changed);
    Bytes bad = m_xArchive;
    bad[size_t(changed)] ^= 0x20;
    WriteFile(Final() + ".TRFR", Bytes(bad.begin(), bad.begin() + resume));
    CLink &d = Session(7);
    CAssertProbe probe;
    Start(d, ++c, m_xHash, __int64(bad.size()));
    std::vector<Reply> r = Replies(d);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].tag, 67);
    EXPECT_EQ(r[0].b, resume);
    const Reply last = Rest(d, c, r[0].s, bad, r[0].b);
    EXPECT_EQ(last.tag, 72);
    EXPECT_EQ(last.a, 13);
    EXPECT_FALSE(std::ifstream(Final() + ".TRFR").good());
    EXPECT_FALSE(std::ifstream(Final()).good());
  }
  // The same partial file unchanged is taken.
  WriteFile(Final() + ".TRFR", Bytes(m_xArchive.begin(), m_xArchive.begin() + resume));
  CLink &d = Session(7);
  Start(d, ++c, m_xHash, __int64(m_xArchive.size()));
  std::vector<Reply> r = Replies(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].b, resume);
  EXPECT_EQ(Rest(d, c, r[0].s, m_xArchive, r[0].b).tag, 71);
  EXPECT_EQ(ReadFile(Final()), m_xArchive);
}

// Data messages whose offsets do not follow what the server holds: the server writes each at its offset, and the
// file is checked as its bytes stand. The right bytes sent in order but one chunk put one byte early make a file
// that is not the content: refused. The file's pieces sent out of order, each at its own place, make the content:
// taken.
TEST_P(Upload, DataWrittenOutOfOrderIsCheckedAsTheFileHoldsIt) {
  ASSERT_TRUE(StoreReady());
  const __int64 size = __int64(m_xArchive.size());
  const __int64 a = kChunk, b = 2 * kChunk, c = 3 * kChunk;
  ASSERT_GT(size, c);
  ASSERT_LE(size - c, __int64(kChunk));
  struct Piece {
    __int64 from, to, at;  // the archive's bytes [from, to), sent for offset at
  };
  struct Case {
    const char *what;
    std::vector<Piece> pieces;
    bool taken;
  } cases[] = {
      {"one chunk a byte early", {{0, a, 0}, {a, b, a - 1}, {b, c, b}, {c, size, c}}, false},
      {"pieces out of order", {{0, a, 0}, {b, c, b}, {c, size - 1, c}, {a, b, a}, {size - 1, size, size - 1}}, true},
  };
  int number = 80;
  uint8_t seed = 40;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    CLink &d = Session(seed++);
    CAssertProbe probe;
    Start(d, ++number, m_xHash, size);
    std::vector<Reply> r = Replies(d);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].tag, 67);
    ASSERT_EQ(r[0].b, 0);
    const int s = r[0].s;
    Reply last;
    for (const Piece &p : k.pieces) {
      Send(d, number, s,
           [&](CISBlob &m) { m.AddMulti(EBlobTagF_FileData, p.at, m_xArchive.data() + p.from, int(p.to - p.from)); });
      r = Replies(d);
      ASSERT_EQ(r.size(), 1u);
      last = r[0];
    }
    if (k.taken) {
      EXPECT_EQ(last.tag, 71);
      EXPECT_EQ(ReadFile(Final()), m_xArchive);
    } else {
      EXPECT_EQ(last.tag, 72);
      EXPECT_EQ(last.a, 13);
      EXPECT_FALSE(std::ifstream(Final()).good());
    }
    EXPECT_FALSE(std::ifstream(Final() + ".TRFR").good());
    d.Close();
  }
}

TEST_P(Upload, ATemporaryFileLongerThanAnnouncedIsRemovedAndTheUploadStartsAtZero) {
  ASSERT_TRUE(StoreReady());
  Bytes longer = m_xArchive;
  longer.resize(longer.size() + 100, 0);
  WriteFile(Final() + ".TRFR", longer);
  CLogSink sink;
  CAssertProbe probe;
  CLink &d = Session(7);
  Start(d, 46, m_xHash, __int64(m_xArchive.size()));
  std::vector<Reply> r = Replies(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].b, 0);
  EXPECT_TRUE(sink.SawTrace("***** Invalid file length in archive - removed: "));
}

TEST_P(Upload, UnknownTransfersAreAnsweredEightyEightAndFinalMessagesAreNot) {
  CLink &d = Session(7);
  CLogSink sink;
  CAssertProbe probe;
  Send(d, 7, 5, [](CISBlob &m) { m.AddMulti(EBlobTagF_FileSize, 0LL, 0LL); });
  std::vector<Reply> r = Replies(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].c, 7);
  EXPECT_EQ(r[0].s, 5);
  EXPECT_EQ(r[0].tag, 72);
  EXPECT_EQ(r[0].a, 88);
  EXPECT_TRUE(sink.Logged(0, "Could not find active file 7.5\n"));
  Send(d, 7, 5, [](CISBlob &m) { m.AddMulti(EBlobTagF_FileTransferredAndReleased, 0LL, 0LL); });
  Send(d, 7, 5, [](CISBlob &m) { m.AddTag(EBlobTagF_FileIOErrorAndReleased, 2LL); });
  EXPECT_TRUE(Replies(d).empty());
}

TEST_P(Upload, AnotherSessionCannotWriteIntoATransfer) {
  ASSERT_TRUE(StoreReady());
  CLink &a = Session(7);
  Start(a, 47, m_xHash, __int64(m_xArchive.size()));
  const int s = Replies(a)[0].s;
  CLink &b = Session(8);
  CAssertProbe probe;
  Data(b, 47, s, m_xArchive, 0);
  std::vector<Reply> r = Replies(b);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].tag, 72);
  EXPECT_EQ(r[0].a, 88);
  EXPECT_FALSE(std::ifstream(Final() + ".TRFR").good());
  // The owner's transfer goes on.
  EXPECT_EQ(Rest(a, 47, s, m_xArchive, 0).tag, 71);
}

TEST_P(Upload, OffsetsOutsideTheAnnouncedSizeWriteNothing) {
  ASSERT_TRUE(StoreReady());
  for (__int64 offset : {__int64(-1), __int64(m_xArchive.size()) + 1}) {
    CLink &d = Session(uint8_t(20 + (offset < 0 ? 0 : 1)));
    Start(d, 48, m_xHash, __int64(m_xArchive.size()));
    const int s = Replies(d)[0].s;
    CAssertProbe probe;
    Send(d, 48, s, [&](CISBlob &m) { m.AddMulti(EBlobTagF_FileData, offset, m_xArchive.data(), 100); });
    std::vector<Reply> r = Replies(d);
    ASSERT_EQ(r.size(), 1u) << offset;
    EXPECT_EQ(r[0].tag, 72) << offset;
    EXPECT_FALSE(std::ifstream(Final() + ".TRFR").good()) << offset;
  }
}

TEST_P(Upload, ADataMessagePastTheAnnouncedSizeOfAStartedTransferWritesNothing) {
  ASSERT_TRUE(StoreReady());
  const __int64 size = __int64(m_xArchive.size());
  // A message that ends one byte past the announced size, and one whose end overflows.
  const __int64 offsets[] = {size - 99, std::numeric_limits<__int64>::max() - 50};
  uint8_t seed = 22;
  for (const __int64 offset : offsets) {
    SCOPED_TRACE(offset);
    CLink &d = Session(seed++);
    Start(d, 47, m_xHash, size);
    std::vector<Reply> r = Replies(d);
    ASSERT_EQ(r.size(), 1u);
    const int s = r[0].s;
    // The first chunk is there (sent now, or kept from the case before).
    if (r[0].b == 0) {
      Data(d, 47, s, m_xArchive, 0);
      r = Replies(d);
      ASSERT_EQ(r.size(), 1u);
    }
    ASSERT_EQ(r[0].tag, 67);
    ASSERT_EQ(r[0].b, kChunk);
    CAssertProbe probe;
    Send(d, 47, s, [&](CISBlob &m) { m.AddMulti(EBlobTagF_FileData, offset, m_xArchive.data(), 100); });
    r = Replies(d);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tag, 72);
    EXPECT_EQ(r[0].a, 87);
    // What arrived before stays for a later resume; nothing was written past it.
    EXPECT_EQ(std::filesystem::file_size(Final() + ".TRFR"), std::uintmax_t(kChunk));
    d.Close();
  }
}

TEST_P(Upload, AnnouncedSizesPastTheSyncLimitAreRefused) {
  ASSERT_TRUE(StoreReady());
  // SYNCLIMITSIZEMAX: 20480 MB; an archive adds its 136-byte header and at most 15 bytes of padding.
  const __int64 limit = 20480LL * 1048576;
  struct Case {
    __int64 logical, physical;
    bool refused;
  };
  const Case cases[] = {
      {100000, __int64(1) << 62, true},
      {limit + 1, limit + 1, true},
      {limit, limit + 152, true},
      {limit, limit + 151, false},
  };
  uint8_t seed = 30;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.physical);
    CLink &d = Session(seed++);
    CAssertProbe probe;
    Start(d, 45, m_xHash, c.logical, c.physical);
    std::vector<Reply> r = Replies(d);
    ASSERT_EQ(r.size(), 1u);
    if (c.refused) {
      EXPECT_EQ(r[0].tag, 72);
      EXPECT_EQ(r[0].a, 87);
    } else {
      EXPECT_EQ(r[0].tag, 67);
    }
    EXPECT_FALSE(std::ifstream(Final() + ".TRFR").good());
    d.Close();
  }
}

TEST_P(Upload, ASecondUploadOfTheSameContentIsACollision) {
  ASSERT_TRUE(StoreReady());
  CLink &d = Session(7);
  Start(d, 49, m_xHash, __int64(m_xArchive.size()));
  Replies(d);
  CLogSink sink;
  Start(d, 50, m_xHash, __int64(m_xArchive.size()));
  std::vector<Reply> r = Replies(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].tag, 72);
  EXPECT_EQ(r[0].a, 32);
  EXPECT_TRUE(sink.SawTrace("File upload transfer collision (Receiving) on file "));
}

TEST_P(Upload, ASessionHoldsABoundedNumberOfOpenTransfers) {
  ASSERT_TRUE(StoreReady());
  CLink &d = Session(7);
  TakeEverySlot(d);
  Start(d, 999, m_xHash, __int64(m_xArchive.size()));
  std::vector<Reply> r = Replies(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].tag, 72);
}

TEST_P(Upload, StrayFirstMessagesGiveTheirSlotsBackAfterTheRequestTimeOut) {
  ASSERT_TRUE(StoreReady());
  CLaterClock clock;
  CLink &d = Session(7);
  TakeEverySlot(d);
  Start(d, 998, m_xHash, __int64(m_xArchive.size()));
  std::vector<Reply> r = Replies(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].tag, 72);  // all slots taken, none idle for more than 120 s
  clock.m_tAhead = 121;
  Start(d, 999, m_xHash, __int64(m_xArchive.size()));
  r = Replies(d);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].tag, 67);
  EXPECT_EQ(r[0].b, 0);
  EXPECT_EQ(Rest(d, 999, r[0].s, m_xArchive, 0).tag, 71);
  EXPECT_EQ(ReadFile(Final()), m_xArchive);
  EXPECT_EQ(m_xStore.Root()->GetFileMaster()->GetTransferCount(), 0);
}

TEST_P(Upload, AnErrorThatOpensATransferEndsItWithoutAnAnswer) {
  ASSERT_TRUE(StoreReady());
  CLink &d = Session(7);
  for (EBlobTag tag : {EBlobTagF_FileIOError, EBlobTagF_FileIOErrorAndReleased}) {
    CLogSink sink;
    CAssertProbe probe;
    Send(d, 61, 0, [&](CISBlob &m) { m.AddTag(tag, 774LL); });
    EXPECT_TRUE(Replies(d).empty()) << tag;
    EXPECT_TRUE(sink.Logged(3, "Server error 774 handled on client at IO start\n")) << tag;
    // Only the error that asks for a release is expected here.
    EXPECT_EQ(probe.Count(), tag == EBlobTagF_FileIOError ? 1 : 0) << tag;
    EXPECT_EQ(m_xStore.Root()->GetFileMaster()->GetTransferCount(), 0) << tag;
  }
}

// The receiving side answers a 67 of its peer with what it holds, and the
// transfer goes on from there.
TEST_P(Upload, ASixtySevenFromTheSenderIsAnsweredWithTheLengthTheReceiverHolds) {
  ASSERT_TRUE(StoreReady());
  CLink &d = Session(7);
  Start(d, 51, m_xHash, __int64(m_xArchive.size()));
  const int s = Replies(d)[0].s;
  Data(d, 51, s, m_xArchive, 0);
  ASSERT_EQ(Replies(d).size(), 1u);
  Send(d, 51, s, [](CISBlob &m) { m.AddMulti(EBlobTagF_FileSize, 0LL, __int64(kChunk)); });
  std::vector<Reply> r = Replies(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].tag, 67);
  EXPECT_EQ(r[0].b, kChunk);
  {
    // A length below what it holds is a fault of the peer; the answer still tells the truth.
    CAssertProbe probe;
    Send(d, 51, s, [](CISBlob &m) { m.AddMulti(EBlobTagF_FileSize, 0LL, 10LL); });
    r = Replies(d);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tag, 67);
    EXPECT_EQ(r[0].b, kChunk);
    EXPECT_EQ(probe.Count(), 1);
  }
  EXPECT_EQ(Rest(d, 51, s, m_xArchive, kChunk).tag, 71);
  EXPECT_EQ(ReadFile(Final()), m_xArchive);
}

// A temporary file that already holds every byte, confirmed by the sender's
// 67: verified, put in place and released.
TEST_P(Upload, ASixtySevenOverACompleteTemporaryFileVerifiesItAndEndsTheTransfer) {
  ASSERT_TRUE(StoreReady());
  WriteFile(Final() + ".TRFR", m_xArchive);
  CLink &d = Session(7);
  Start(d, 52, m_xHash, __int64(m_xArchive.size()));
  std::vector<Reply> r = Replies(d);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].tag, 67);
  ASSERT_EQ(r[0].b, __int64(m_xArchive.size()));
  Send(d, 52, r[0].s,
       [&](CISBlob &m) { m.AddMulti(EBlobTagF_FileSize, __int64(m_xPlain.size()), __int64(m_xArchive.size())); });
  r = Replies(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].tag, 71);
  EXPECT_EQ(ReadFile(Final()), m_xArchive);
  EXPECT_FALSE(std::ifstream(Final() + ".TRFR").good());
  EXPECT_EQ(m_xStore.Root()->GetFileMaster()->GetTransferCount(), 0);
}

// A download request the server cannot read is a failed set-up.
TEST_P(Upload, ADownloadRequestTheServerCannotReadIsAnsweredWithCode774) {
  ASSERT_TRUE(StoreReady());
  CLink &d = Session(7);
  CLogSink sink;
  CAssertProbe probe;
  // A record of another shape where the request belongs.
  Send(d, 53, 0, [&](CISBlob &m) {
    m.AddMulti(EBlobTagF_InitSend, CServerStore::G(9, 9), m_pPath->GetStorepathGuid(), __int64(m_xArchive.size()));
  });
  std::vector<Reply> r = Replies(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].c, 53);
  EXPECT_EQ(r[0].tag, 72);
  EXPECT_EQ(r[0].a, 774);
  EXPECT_TRUE(sink.SawTrace("Some error occurred during DL of: "));
  EXPECT_EQ(m_xStore.Root()->GetFileMaster()->GetTransferCount(), 0);
}

// A client that finds a downloaded file false answers 72 with 13: the server
// checks its own archive and deletes it only when it is the one at fault.
TEST_P(Upload, ADownloadRefusedWithCodeThirteenDeletesTheServersArchiveOnlyWhenItFailsItsCheck) {
  ASSERT_TRUE(StoreReady());
  Bytes bad = m_xArchive;
  bad[136 + 50000] ^= 0x08;
  struct Case {
    const Bytes *archive;
    bool kept;
  };
  uint8_t seed = 30;
  for (const Case &c : {Case{&bad, false}, Case{&m_xArchive, true}}) {
    std::filesystem::create_directories(std::filesystem::path(Final()).parent_path());
    WriteFile(Final(), *c.archive);
    CLink &d = Session(seed++);
    Send(d, 54, 0, [&](CISBlob &m) {
      m.AddMulti(EBlobTagF_InitSend, CServerStore::G(9, 9), m_pPath->GetStorepathGuid(), m_pPath->GetKeyHash(), m_xHash,
                 __int64(m_xPlain.size()), __int64(c.archive->size()));
    });
    std::vector<Reply> r = Replies(d);
    ASSERT_EQ(r.size(), 1u) << c.kept;
    ASSERT_EQ(r[0].tag, 66) << c.kept;
    const int s = r[0].s;
    // The client takes every chunk, then refuses the file.
    __int64 held = 0;
    for (int i = 0; i < 10 && held < __int64(c.archive->size()); ++i) {
      Send(d, 54, s, [&](CISBlob &m) { m.AddMulti(EBlobTagF_FileSize, 0LL, held); });
      r = Replies(d);
      ASSERT_EQ(r.size(), 1u) << c.kept;
      ASSERT_EQ(r[0].tag, 68) << c.kept;
      held = std::min<__int64>(held + kChunk, __int64(c.archive->size()));
    }
    ASSERT_EQ(held, __int64(c.archive->size()));
    CAssertProbe probe;
    Send(d, 54, s, [](CISBlob &m) { m.AddTag(EBlobTagF_FileIOErrorAndReleased, 13LL); });
    EXPECT_TRUE(Replies(d).empty()) << c.kept;
    EXPECT_EQ(std::filesystem::exists(Final()), c.kept);
    // The client's refusal is its own; only an archive that fails its check is a fault of the server's.
    EXPECT_EQ(probe.Count() >= 1, !c.kept) << c.kept;
    EXPECT_TRUE(WaitFor([&] { return m_xStore.Root()->GetFileMaster()->GetTransferCount() == 0; })) << c.kept;
  }
}

INSTANTIATE_TEST_SUITE_P(Links, Upload, ::testing::Values(ELink::Memory, ELink::Tls),
                         [](const ::testing::TestParamInfo<ELink> &i) {
                           return i.param == ELink::Memory ? "MemoryLink" : "TlsLink";
                         });

}  // namespace
