// The client connection and the opening handshake over real TLS on
// 127.0.0.1: a real CTcpConnect against a server shell of real items, and
// scripted raw OpenSSL peers for exact bytes.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "isthreadbase.h"
#include "logsink.h"
#include "programpath.h"
#include "tcpconnect.h"
#include "tempdir.h"
#include "testpki.h"
#include "tlspeer.h"
#include "waitfor.h"
#include "xparams.h"
#include "xsettings.h"
#include "xtcpcontroller.h"
#include "xtcpstatus.h"
#include "xx.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The tests drive the client connection and both handshake readers through real TLS, and through
// the readers alone. Each message is a block with an 8-byte header. The client sends its version
// and key in a type 12 block, the server accepts the key in another, and the client then sends its
// GUID and user name encrypted as type 13; only after that does the payload go out. Scripted
// CTlsPeer objects check exact bytes, while ServerShell runs real server items whose callback
// feeds a ShellSession. The server reader takes its settings from a process-wide pointer, so the
// fixtures set that up before any connection.
Bytes Hdr(int type, size_t size) {
  return {uint8_t(type), uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), 0, 0, 0, 0};
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Start and end are compared separately because the middle of such a line can hold an address that
// differs from run to run. The size check keeps the subtraction from wrapping on lines shorter
// than end; an empty end matches every line with the right start.
bool HasLineMatching(const CLogSink& log, const std::string& start, const std::string& end) {
  for (const auto& l : log.LogLines())
    if (l.second.compare(0, start.size(), start) == 0 && l.second.size() >= end.size() &&
        l.second.compare(l.second.size() - end.size(), end.size(), end) == 0)
      return true;
  return false;
}

struct DefaultServerSettings;
DefaultServerSettings* g_pServerSettings = nullptr;

// Server settings at their defaults, for one case: made before anything else of the case, they are
// the process-wide settings while it runs, and let go with it, so that later cases find none left.
struct DefaultServerSettings {
  DefaultServerSettings() : m_xProgram(m_xDir.File("program")), m_pSettings(CXSettings::NewObject(false)) {
    m_pSettings->SetType(&m_xRoot, 1);
    g_pServerSettings = this;
  }
  ~DefaultServerSettings() { g_pServerSettings = nullptr; }
  // The global pointer holds the address of this object, so a copy would leave it pointing at the
  // wrong one.
  DefaultServerSettings(const DefaultServerSettings&) = delete;
  DefaultServerSettings& operator=(const DefaultServerSettings&) = delete;
  // The order of these members matters: the program path is built from the directory, and the
  // settings refer to the root. Destruction runs the other way, so the settings let go before the
  // root ends.
  CTempDir m_xDir;
  CProgramPath m_xProgram;
  CXX m_xRoot;
  CXPointer<CXSettings> m_pSettings;
};

CXSettings* ServerSettings() { return g_pServerSettings != nullptr ? g_pServerSettings->m_pSettings.get() : nullptr; }

// The server side of a connection: the handshake reader and a record of the
// other blocks.
class ShellSession : public CXRef, public CTcpHandshakeServerSession {
 public:
  const char* GetObjectName() const override { return "ShellSession"; }
  void SetPCGuidAndConnection(const CISGuidBase& guid, CTcpItem*) override { m_xGuid = guid; }
  // The name arrives on a connection thread while the test may be reading it through User(), so
  // both take the lock.
  void SetUserName(const CLBText& name) override {
    std::lock_guard<std::mutex> l(m_xLock);
    m_sUser = reinterpret_cast<const char*>(name.BufferUTF8Const());
  }
  // The conflict is only recorded. The server reader still answers such a client, as the 3.1 case
  // of the Readers tests shows.
  void SetVersionConflict() override { m_bConflict = true; }
  CISGuidBase GetPCGuid() const override { return m_xGuid; }
  CXSettings* GetSettings() override { return ServerSettings(); }

  std::string User() {
    std::lock_guard<std::mutex> l(m_xLock);
    return m_sUser;
  }
  std::mutex m_xLock;
  CISGuidBase m_xGuid;
  std::string m_sUser;
  std::atomic<bool> m_bConflict{false};
  std::vector<Bytes> m_aBlocks;
  std::atomic<int> m_nBlocks{0};
};

// Server callback: the session goes into the slot on the first data.
void ServerCallback(CXTcpItem* xitem, CXRef*, CXPointer<CXRef>& slot, bool closed, long) {
  // Clearing the slot drops its reference to the session, so a later connection starts with a new
  // one.
  if (closed) {
    slot = nullptr;
    return;
  }
  CTcpItem* item = static_cast<CTcpItem*>(xitem);
  // The slot keeps the session between calls, so the GUID and name of a later block reach the same
  // object. It holds a CXRef pointer, hence the cast through that base here and back from it
  // below.
  if (!slot) slot = static_cast<CXRef*>(new ShellSession());
  ShellSession* s = static_cast<ShellSession*>(slot.get());
  // The loop runs until nothing is left, so blocks that queued up before this call are all handled
  // in it, in order.
  while (CXPointer<CXBuffer> b = item->PickReceivedData()) {
    // The type is in the low five bits of the first byte, so the upper three are masked off before
    // comparing.
    const int type = b->GetBufPointer()[0] & 0x1F;
    if (type == 12 || type == 13) {
      // The reader gets the parameters without the 8-byte header. The last argument is true for
      // type 13, whose parameters are encrypted with the transfer key.
      CTcpHandshake::ServerHandleRawParams(*s, item, b->GetBufPointer() + 8, b->GetCurrSize() - 8, type == 13);
    } else {
      std::lock_guard<std::mutex> l(s->m_xLock);
      s->m_aBlocks.emplace_back(b->GetBufPointer(), b->GetBufPointer() + b->GetCurrSize());
      ++s->m_nBlocks;
    }
  }
}

// The client's reader of the server's answers.
class ClientShell : public CXRef, public CTcpHandshakeClient {
 public:
  const char* GetObjectName() const override { return "ClientShell"; }
  CXSettings* GetSettings() override { return nullptr; }
  // Nothing is closed here. A test that provokes this call has to close the connection itself if a
  // Send is still waiting.
  void CloseAll_() override { ++m_nClosed; }
  std::atomic<int> m_nClosed{0};
};

void ClientCallback(CXTcpItem* xitem, CXRef* owner, CXPointer<CXRef>&, bool closed, long) {
  if (closed) return;
  CTcpItem* item = static_cast<CTcpItem*>(xitem);
  // Unlike the server side, the reader is the owner given to GetThreadItem, not an object in the
  // slot. The fixture keeps it alive, and blocks other than 12 and 13 are dropped.
  ClientShell* c = static_cast<ClientShell*>(owner);
  while (CXPointer<CXBuffer> b = item->PickReceivedData()) {
    const int type = b->GetBufPointer()[0] & 0x1F;
    if (type == 12 || type == 13)
      CTcpHandshake::ClientHandleRawParams(*c, item, b->GetBufPointer() + 8, b->GetCurrSize() - 8, type == 13);
  }
}

CISGuidBase TestGuid() {
  CISGuidBase g;
  for (int i = 0; i < 16; ++i) g.GetBytes()[i] = uint8_t(0xA0 + i);
  return g;
}

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override { m_pClientOwner = new ClientShell(); }

  CXPointer<CTcpConnect> NewClient(const CISGuidBase& guid = TestGuid()) {
    CXPointer<CTcpConnect> c =
        CTcpConnect::GetThreadItem(&ClientCallback, m_pClientOwner.get(), nullptr, new CXTcpStatus(nullptr, false));
    // The key is made once per connection object. A second SetupKey keeps the first key and
    // reports an assertion, so tests that reopen a client do not call it again.
    c->SetupKey();
    c->SetPCGuid_(guid);
    return c;
  }

  // Opens the client to a scripted server peer.
  bool OpenToPeer(CTcpConnect* c, CTlsPeer& peer, const std::string& user = "user") {
    CTestListener l;
    // Accept waits for a client that is opened only further down, so the peer's side needs its own
    // thread. The join afterwards means that the peer has finished its part before a test reads
    // from it.
    std::thread t([&] {
      peer.StartAccept(l.Accept(), GetTestPki().m_sServerPem);
      peer.WaitHandshake();
    });
    const bool ok = c->OpenConnection_TCP_("127.0.0.1", l.PortText().c_str(), CLBText(user.c_str()));
    t.join();
    return ok;
  }

  // Being the first member, the settings exist before the TLS folder and the client owner, and
  // they outlive both.
  DefaultServerSettings m_xServerSettings;
  CTlsTestFolder m_xTls;
  CXPointer<ClientShell> m_pClientOwner;
};

// A server shell: accepts connections on a listener and serves each with a
// real server item on one controller.
class ServerShell {
 public:
  ServerShell() : m_pController(CXTcpController::NewObject(nullptr)) {
    // The thread starts in the constructor body, when the lock, the list and the stop flag it uses
    // are already initialised.
    m_xThread = std::thread([this] {
      for (;;) {
        const int fd = m_xListener.Accept(200);
        // The bounded Accept brings the loop back here regularly to see the flag. A socket
        // accepted after the stop has no item to own it, so it is closed on the spot.
        if (m_bStop) {
          if (fd >= 0) close(fd);
          break;
        }
        if (fd < 0) continue;
        CXPointer<CXTcpItem> item =
            CXTcpItem::NewObject(fd, true, m_pController.get(), &ServerCallback, m_pController.get(), nullptr);
        {
          // The item enters the list before the controller gets it. The lock covers only the list
          // and is released before AddItem.
          std::lock_guard<std::mutex> l(m_xLock);
          m_aItems.push_back(item);
        }
        m_pController->AddItem(item.get());
      }
    });
  }
  ~ServerShell() {
    // The order is needed: the accept thread must have ended before the controller is released, or
    // it could still add an item to it. The wait then keeps the members alive until the controller
    // has stopped running.
    m_bStop = true;
    m_xThread.join();
    m_pController->ReleasedByCreator();
    while (m_pController->IsRunning()) usleep(1000);
  }
  int Port() const { return m_xListener.Port(); }
  std::string PortText() const { return m_xListener.PortText(); }
  // Returns null until that connection has been accepted, so callers poll. The bare pointer stays
  // valid for the life of the shell, since the list never shrinks.
  CXTcpItem* Item(size_t i) {
    std::lock_guard<std::mutex> l(m_xLock);
    return i < m_aItems.size() ? m_aItems[i].get() : nullptr;
  }

 private:
  CTestListener m_xListener;
  CXPointer<CXTcpController> m_pController;
  std::mutex m_xLock;
  std::vector<CXPointer<CXTcpItem>> m_aItems;
  std::atomic<bool> m_bStop{false};
  std::thread m_xThread;
};

// The first message of a client with key.
Bytes FirstMessage(const unsigned char* key) {
  // The bytes are version 2.4 (05), item 9, then the key (04) as a block of D0 20, that is 32
  // bytes. With the 13 bytes here the message is 45 long.
  Bytes m = {0x1A, 0x05, 0x28, 0x02, 0x28, 0x04, 0x1A, 0x09, 0x1A, 0x04, 0x1E, 0xD0, 0x20};
  m.insert(m.end(), key, key + 32);
  return m;
}

// The next block from the peer that is not a control block.
Bytes ReadBlock(CTlsPeer& peer) {
  for (;;) {
    Bytes hdr = peer.Read(8);
    // A short read is returned as it is, so the caller's comparison fails instead of working on
    // missing header bytes.
    if (hdr.size() != 8) return hdr;
    // A control block is taken to be its header alone: nothing more is read for it before the next
    // header.
    if ((hdr[0] & 0x1F) == 20) continue;
    // The size is 21 bits, low byte first: 2D 00 00 gives 45. The upper three bits of the last
    // byte are not part of it.
    const size_t size = size_t(hdr[1]) | size_t(hdr[2]) << 8 | size_t(hdr[3] & 0x1F) << 16;
    return Cat(hdr, peer.Read(size));
  }
}

// Returns everything that was decrypted, including end tags if the sender had to pad a stream
// shorter than 16 bytes.
Bytes Decrypt(const Bytes& stream, const unsigned char* key) {
  CXParams p;
  p.SetBuffGet(stream.data(), int(stream.size()));
  EXPECT_TRUE(p.DecryptBlock(key, 32));
  return Bytes(p.GetReadBuffer(), p.GetReadBuffer() + p.GetReadLength());
}

TEST_F(Handshake, TheClientsMessagesOnTheWire) {
  // The two names lie on either side of the 15-byte limit of the short length form, so both
  // encodings of the name are checked.
  for (const std::string user : {"user", "sixteen-bytes-xx"}) {
    CTlsPeer peer;
    CXPointer<CTcpConnect> c = NewClient();
    ASSERT_TRUE(OpenToPeer(c.get(), peer, user));
    const unsigned char* key = c->GetTransferKeyBuff();
    const Bytes payload = Cat(Hdr(15, 3), {7, 8, 9});
    std::atomic<int> sent{-1};
    // Send does not return until the key is accepted or the wait fails, and the acceptance is
    // written below by this same thread. It therefore runs apart; -1 means that it has not
    // returned yet.
    std::thread sender([&] { sent = c->Send(payload.data(), int(payload.size())) ? 1 : 0; });

    EXPECT_EQ(peer.Read(8 + 45), Cat(Hdr(12, 45), FirstMessage(key)));
    // The answer is version 2.4 and item 3, which accepts the key and lets the waiting Send go on.
    ASSERT_TRUE(peer.Write(Cat(Hdr(12, 8), {0x1A, 0x05, 0x28, 0x02, 0x28, 0x04, 0x1A, 0x03})));
    sender.join();
    EXPECT_EQ(sent.load(), 1);

    const Bytes second = ReadBlock(peer);
    ASSERT_GT(second.size(), 8u);
    EXPECT_EQ(second[0], 13);
    const Bytes plain = Decrypt(Bytes(second.begin() + 8, second.end()), key);
    Bytes expected = {0x1A, 0x07, 0x1F, 0xD0, 0x10};
    const CISGuidBase g = TestGuid();
    CISGuidBase copy = g;
    expected.insert(expected.end(), copy.GetBytes(), copy.GetBytes() + 16);
    expected.insert(expected.end(), {0x1A, 0x08, 0x22});
    // Up to 15 bytes the length sits in the low half of one byte: "user" gives A4. Longer names
    // take two bytes, so 16 gives D0 10.
    if (user.size() <= 15)
      expected.push_back(uint8_t(0xA0 + user.size()));
    else
      expected.insert(expected.end(), {uint8_t(0xD0 + (user.size() >> 8)), uint8_t(user.size() & 0xFF)});
    expected.insert(expected.end(), user.begin(), user.end());
    EXPECT_EQ(plain, expected) << user;
    // Even an empty name leaves 5 + 16 + 3 + 1 = 25 bytes, more than the 16 that encryption needs.
    // This message is therefore never padded, and the comparison above needs no end tags.
    EXPECT_GE(plain.size(), 25u);
    EXPECT_EQ(ReadBlock(peer), payload);
    EXPECT_TRUE(c->IsHandshakeDone());
  }
}

TEST_F(Handshake, TheServerAnswersTheFirstMessageAndTakesTheSecond) {
  CLogSink log;
  ServerShell server;
  CTlsPeer peer;
  peer.StartConnect(server.Port());
  ASSERT_TRUE(peer.WaitHandshake());
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 3 + 1);
  ASSERT_TRUE(peer.Write(Cat(Hdr(12, 45), FirstMessage(key))));
  const std::string settings = "SYNCLIMITSIZEMAX=20480\nSYNCLIMITSIZEMIN=0\n";
  ASSERT_EQ(settings.size(), 42u);
  // The length adds up as 6 bytes of version, 2 for item 9, 3 for the text header (2A is 42), 42
  // of settings and 2 for the acceptance: 55.
  const Bytes answer =
      Cat(Cat({0x1A, 0x05, 0x28, 0x02, 0x28, 0x04, 0x1A, 0x09, 0x22, 0xD0, 0x2A}, Of(settings)), {0x1A, 0x03});
  EXPECT_EQ(peer.Read(8 + 55), Cat(Hdr(12, 55), answer));

  CISGuidBase g = TestGuid();
  CXParams second(1024, 1024);
  second.AddParam(ECommunication_PCGuid);
  second.AddParam(g);
  second.AddParam(ECommunication_UserName);
  second.AddParam(CLBText("alice"));
  ASSERT_TRUE(second.EncryptBlock(key, 32));
  const Bytes stream(second.GetWriteBuffer(), second.GetWriteBuffer() + second.GetWritePos());
  ASSERT_TRUE(peer.Write(Cat(Hdr(13, stream.size()), stream)));
  // The name follows the GUID in the stream, so once its line is logged the GUID's line can be
  // checked without another wait.
  EXPECT_TRUE(WaitFor([&] { return HasLineMatching(log, "S: Connection ", "Setting User = alice\n"); }));
  char text[64];
  g.GuidToString(text, sizeof text);
  EXPECT_TRUE(HasLineMatching(log, "S: Connection ", std::string(" - Setting PC Guid = ") + text + "\n"));
  EXPECT_TRUE(HasLineMatching(log, "S: Connection ", " - Setting User = alice\n"));
  // Nothing answers the second message.
  pollfd p = {peer.Fd(), POLLIN, 0};
  // Bytes that OpenSSL has already decrypted would not show up in poll, so its own buffer is
  // checked before the socket.
  EXPECT_EQ(SSL_pending(peer.Ssl()), 0);
  EXPECT_EQ(poll(&p, 1, 100), 0);
}

TEST_F(Handshake, ARealClientAndServerCompleteTheHandshakeBeforeThePayload) {
  ServerShell server;
  CXPointer<CTcpConnect> c = NewClient();
  ASSERT_TRUE(c->OpenConnection_TCP_("127.0.0.1", server.PortText().c_str(), CLBText("bob")));
  const Bytes payload = Cat(Hdr(15, 4), {1, 2, 3, 4});
  ASSERT_TRUE(c->Send(payload.data(), int(payload.size())));
  CXTcpItem* item = nullptr;
  // The accept thread fills the list on its own time, so the item may not be there yet although
  // Send has succeeded.
  EXPECT_TRUE(WaitFor([&] { return (item = server.Item(0)) != nullptr; }));
  ASSERT_NE(item, nullptr);
  CTcpItem* served = static_cast<CTcpItem*>(item);
  EXPECT_TRUE(served->IsTransferKeySet());
  // Send returned true only after the server had accepted the key, so the server's item already
  // holds it and the two copies can be compared at once.
  EXPECT_EQ(std::memcmp(served->GetTransferKeyBuff(), c->GetTransferKeyBuff(), 32), 0);
  EXPECT_TRUE(c->GetTcpItem()->GetTcpStatus()->IsVersionAboveEqual(4));
}

// The peer reads nothing and never answers. Send looks every 50 ms and gives up after 600 looks,
// which is 30 seconds; the fake clock lets these pass without really waiting.
TEST_F(Handshake, WithoutKeyAcceptedTheSendFailsAfterSixHundredChecks) {
  // Taken before the client exists, this count tells at the end when the client's threads have
  // gone.
  const int threads = CISThreadBase::ms_lThreadsRunningCount.load();
  CTlsPeer peer;
  CXPointer<CTcpConnect> c = NewClient();
  ASSERT_TRUE(OpenToPeer(c.get(), peer));
  // The clock is replaced only after the connection is open, so connecting and the TLS handshake
  // run in real time.
  CFakeClock clock;
  clock.SetWaitsAdvance(true);
  CAssertProbe probe;
  const Bytes payload = Cat(Hdr(15, 1), {1});
  EXPECT_FALSE(c->Send(payload.data(), int(payload.size())));
  size_t checks = 0;
  // Other threads may sleep on the same clock, so only sleeps of exactly 50 ms are counted.
  for (const timespec& t : clock.Sleeps())
    if (t.tv_sec == 0 && t.tv_nsec == 50 * 1000000L) ++checks;
  EXPECT_EQ(checks, 600u);
  EXPECT_GE(probe.Count(), 1);
  EXPECT_FALSE(c->IsHandshakeDone());
  // Its threads end before the clock does.
  c = nullptr;
  EXPECT_TRUE(WaitFor([&] { return CISThreadBase::ms_lThreadsRunningCount.load() <= threads; }));
}

TEST_F(Handshake, AServerAnsweringThreeZeroIsRefusedByTheClient) {
  CLogSink log;
  CTlsPeer peer;
  CXPointer<CTcpConnect> c = NewClient();
  ASSERT_TRUE(OpenToPeer(c.get(), peer));
  std::atomic<int> sent{-1};
  std::thread sender([&] { sent = c->Send(Hdr(15, 0).data(), 8) ? 1 : 0; });
  EXPECT_EQ(peer.Read(53).size(), 53u);
  // The peer answers with version 3.0 and no acceptance. The differing major version makes the
  // client's reader ask its owner to close.
  ASSERT_TRUE(peer.Write(Cat(Hdr(12, 6), {0x1A, 0x05, 0x28, 0x03, 0x28, 0x00})));
  EXPECT_TRUE(WaitFor([&] { return m_pClientOwner->m_nClosed != 0; }));
  EXPECT_EQ(m_pClientOwner->m_nClosed.load(), 1);
  EXPECT_TRUE(log.Logged(0, "Different versions - Client version = 2.4   Server version = 3.0\n"));
  EXPECT_TRUE(log.Logged(0, "Server and client versions are not compatible. Closing connection\n"));
  // The owner only counted the request, so the sender is still waiting. Closing the connection
  // here ends its wait and makes Send return false.
  c->CloseConnection_();
  sender.join();
  EXPECT_EQ(sent.load(), 0);
}

// The readers alone, on items without a connection.
class Readers : public ::testing::Test {
 protected:
  Readers() : m_pController(new CXTcpController(nullptr)) {}
  // Connected, an item queues the answers of the readers.
  CXPointer<CTcpItem> Item(bool server, bool connected = false) {
    CXPointer<CTcpItem> item(new CTcpItem(server, m_pController.get(), nullptr, new CXTcpStatus(nullptr, server)));
    if (connected) item->GetTcpStatus()->__SetConnectedStatus(true);
    return item;
  }
  DefaultServerSettings m_xServerSettings;
  CXPointer<CXTcpController> m_pController;
};

// The major version decides: 2.5 against 2.4 is accepted, while 3.1 or a missing version sets the
// conflict flag. In both conflict cases the key is still taken and an answer queued, so the result
// is true.
TEST_F(Readers, ServerVersionsKeyLengthsAndUnknownItems) {
  struct Case {
    Bytes stream;
    bool result, conflict;
    int asserts;
    std::string line;
  } cases[] = {
      // 2.5 is logged and accepted
      {{0x1A, 0x05, 0x28, 0x02, 0x28, 0x05, 0x1A, 0x04, 0x1E, 0xA4, 1, 2, 3, 4},
       true,
       false,
       0,
       "S: Connection %p - Client version = 2.5   Server version = 2.4\n"},
      // 3.1 is answered but flagged
      {{0x1A, 0x05, 0x28, 0x03, 0x28, 0x01, 0x1A, 0x04, 0x1E, 0xA4, 1, 2, 3, 4}, true, true, 0, ""},
      // no version at all is a conflict too
      {{0x1A, 0x04, 0x1E, 0xA4, 1, 2, 3, 4}, true, true, 0, ""},
      // item 6
      {{0x1A, 0x06}, false, false, 1, ""},
      // no key: nothing is taken and nothing answered
      {{0x1A, 0x05, 0x28, 0x02, 0x28, 0x04, 0x1A, 0x09}, false, false, 0, ""},
  };
  for (const Case& k : cases) {
    // The log, the probe and the session are made anew for each case, so the counts below belong
    // to that case alone.
    CLogSink log;
    CAssertProbe probe;
    ShellSession s;
    CXPointer<CTcpItem> item = Item(true, true);
    Bytes data = k.stream;
    // True exactly when an answer was queued.
    EXPECT_EQ(CTcpHandshake::ServerHandleRawParams(s, item.get(), data.data(), int(data.size()), false), k.result);
    EXPECT_EQ(item->GetSendQueueCount(), k.result ? 1 : 0);
    EXPECT_EQ(s.m_bConflict.load(), k.conflict);
    EXPECT_EQ(probe.Count(), k.asserts);
    if (!k.line.empty()) {
      char expect[200];
      // The log prints the address of the session's handshake base. With two base classes this can
      // differ from the address of the object itself, hence the cast before it is printed.
      snprintf(expect, sizeof expect, k.line.c_str(), static_cast<void*>(static_cast<CTcpHandshakeServerSession*>(&s)));
      EXPECT_TRUE(log.Logged(0, expect));
    }
  }
  // Key lengths: 40 bytes keep the first 32, 16 are followed by zero bytes.
  for (int n : {40, 16}) {
    ShellSession s;
    CXPointer<CTcpItem> item = Item(true);
    // Both lengths are above 15, so each is written as D0 and a length byte: D0 28 for 40 and D0
    // 10 for 16.
    Bytes data = {0x1A, 0x04, 0x1E, uint8_t(n <= 15 ? 0xA0 + n : 0xD0), uint8_t(n)};
    for (int i = 0; i < n; ++i) data.push_back(uint8_t(i + 1));
    CTcpHandshake::ServerHandleRawParams(s, item.get(), data.data(), int(data.size()), false);
    ASSERT_TRUE(item->IsTransferKeySet());
    // The stored key always has 32 bytes. Its last byte is 32 for the 40-byte block, and 0 for the
    // 16-byte one, where zeros start at index 16.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(item->GetTransferKeyBuff()[i], i < n ? i + 1 : 0) << n << " " << i;
  }
}

TEST_F(Readers, OnlyAKeyBlockWithBytesIsTakenAndAnswered) {
  Bytes key32 = {0x1A, 0x04, 0x1E, 0xD0, 32};
  for (int i = 0; i < 32; ++i) key32.push_back(uint8_t(i + 1));
  struct Case {
    Bytes stream;
    bool taken;
  } cases[] = {
      {key32, true},
      // the key item without its block
      {{0x1A, 0x04}, false},
      // an empty block, at the end and before the version
      {{0x1A, 0x04, 0x1E, 0xA0}, false},
      {{0x1A, 0x04, 0x1E, 0xA0, 0x1A, 0x05, 0x28, 0x02, 0x28, 0x04}, false},
  };
  for (const Case& k : cases) {
    CAssertProbe probe;
    ShellSession s;
    CXPointer<CTcpItem> item = Item(true, true);
    Bytes data = k.stream;
    // The result, the key and the queued answer go together: a block without key bytes changes
    // none of them, even when a valid version follows it.
    EXPECT_EQ(CTcpHandshake::ServerHandleRawParams(s, item.get(), data.data(), int(data.size()), false), k.taken);
    EXPECT_EQ(item->IsTransferKeySet(), k.taken);
    EXPECT_EQ(item->GetSendQueueCount(), k.taken ? 1 : 0);
  }
}

TEST_F(Readers, AnEncryptedBlockBeforeAnyKeyIsRefused) {
  CAssertProbe probe;
  ShellSession s;
  CXPointer<CTcpItem> item = Item(true);
  // These are 16 plain bytes that would set the user to "x" if they were parsed. Their length is
  // enough for decryption, so the refusal comes from the missing key, and the empty user name
  // shows that nothing was read.
  Bytes data = {0x1A, 0x08, 0x22, 0xA1, 'x', 0xF9, 0x81, 0xF9, 0x81, 0xF9, 0x81, 0xF9, 0x81, 0xF9, 0x81, 0xF9};
  EXPECT_FALSE(CTcpHandshake::ServerHandleRawParams(s, item.get(), data.data(), int(data.size()), true));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(s.User(), "");
}

TEST_F(Readers, AnAnswerWithoutKeyAcceptedLeavesTheKeyUnaccepted) {
  CAssertProbe probe;
  ClientShell c;
  CXPointer<CTcpItem> item = Item(false);
  // A matching version alone is not enough: without item 3 the reader reports an assertion and the
  // key stays unaccepted.
  Bytes data = {0x1A, 0x05, 0x28, 0x02, 0x28, 0x04};
  EXPECT_FALSE(CTcpHandshake::ClientHandleRawParams(c, item.get(), data.data(), int(data.size()), false));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_FALSE(item->IsTransferKeyAccepted());
  // Item 6 after the acceptance does not undo it: the reader still returns true.
  Bytes accepted = {0x1A, 0x05, 0x28, 0x02, 0x28, 0x04, 0x1A, 0x03, 0x1A, 0x06};
  EXPECT_TRUE(CTcpHandshake::ClientHandleRawParams(c, item.get(), accepted.data(), int(accepted.size()), false));
  EXPECT_TRUE(item->IsTransferKeyAccepted());
}

TEST_F(Handshake, ALostConnectionEndsTheWait) {
  CTlsPeer peer;
  CXPointer<CTcpConnect> c = NewClient();
  ASSERT_TRUE(OpenToPeer(c.get(), peer));
  CAssertProbe probe;
  std::atomic<int> sent{-1};
  std::thread sender([&] { sent = c->Send(Hdr(15, 0).data(), 8) ? 1 : 0; });
  // Reading the whole first message, 8 + 45 bytes, makes sure that the client has sent it before
  // the connection is reset.
  EXPECT_EQ(peer.Read(53).size(), 53u);
  peer.Reset();
  sender.join();
  EXPECT_EQ(sent.load(), 0);
  EXPECT_GE(probe.Count(), 1);
  EXPECT_FALSE(c->IsConnected());
}

TEST_F(Handshake, AReconnectRunsTheHandshakeAgainWithTheSameKey) {
  CXPointer<CTcpConnect> c = NewClient();
  Bytes firstKey;
  for (int round = 0; round < 2; ++round) {
    // The probe covers the whole round, so closing and reopening must not report anything either.
    CAssertProbe probe;
    CTlsPeer peer;
    ASSERT_TRUE(OpenToPeer(c.get(), peer));
    const Bytes key(c->GetTransferKeyBuff(), c->GetTransferKeyBuff() + 32);
    if (round == 0) firstKey = key;
    EXPECT_EQ(key, firstKey);
    std::atomic<int> sent{-1};
    std::thread sender([&] { sent = c->Send(Cat(Hdr(15, 1), {5}).data(), 9) ? 1 : 0; });
    EXPECT_EQ(ReadBlock(peer), Cat(Hdr(12, 45), FirstMessage(key.data())));
    ASSERT_TRUE(peer.Write(Cat(Hdr(12, 8), {0x1A, 0x05, 0x28, 0x02, 0x28, 0x04, 0x1A, 0x03})));
    sender.join();
    EXPECT_EQ(sent.load(), 1);
    // Everything queued has reached the peer before the connection ends, so
    // that no send meets the closed peer.
    const Bytes second = ReadBlock(peer);
    ASSERT_GT(second.size(), 8u);
    EXPECT_EQ(second[0], 13);
    EXPECT_EQ(ReadBlock(peer), Cat(Hdr(15, 1), {5}));
    c->CloseConnection_();
    // Closing clears the acceptance but keeps the key. The next round therefore has to send the
    // same key again and wait for a new answer.
    EXPECT_FALSE(c->GetTcpItem()->IsTransferKeyAccepted());
    EXPECT_FALSE(c->IsHandshakeDone());
    CTcpItem* item = c->GetTcpItem();
    // The same item serves the next round, so its socket and TLS session must be gone before it is
    // opened again.
    ASSERT_TRUE(WaitFor([&] { return item->GetSocket() == 0 && !item->HasTlsSession(); }));
    EXPECT_EQ(probe.Count(), 0);
  }
}

TEST_F(Handshake, TheKeyIsKeptForTheLifeOfTheConnectionObjectThenZeroed) {
  CXPointer<CTcpConnect> c = NewClient();
  // This extra reference keeps the item alive after the connection object, so that its key can
  // still be looked at.
  CXPointer<CTcpItem> item(c->GetTcpItem());
  ASSERT_TRUE(item->IsTransferKeySet());
  const Bytes key(c->GetTransferKeyBuff(), c->GetTransferKeyBuff() + 32);
  {
    CAssertProbe probe;
    // A second call succeeds and reports one assertion, but makes no new key; the comparison below
    // proves it.
    EXPECT_TRUE(c->SetupKey());
    EXPECT_EQ(probe.Count(), 1);
  }
  EXPECT_EQ(Bytes(c->GetTransferKeyBuff(), c->GetTransferKeyBuff() + 32), key);
  // This drops the last reference to the connection, whose end clears the key in the item although
  // the item itself is still held.
  c = nullptr;
  EXPECT_FALSE(item->IsTransferKeySet());
  CAssertProbe probe;
  EXPECT_EQ(item->GetTransferKeySize(), 0);
}

// A sync client lets its connection go (as its creator) while its receive path still holds the
// connection's item and decrypts a block with the item's key: the key stays whole, with the item, which
// zeroes it when it ends.
TEST_F(Handshake, AConnectionLetGoByItsCreatorLeavesItsKeyWholeToTheItemsHolders) {
  CXPointer<CTcpConnect> held = NewClient();
  CXPointer<CTcpItem> item(held->GetTcpItem());
  ASSERT_TRUE(item->IsTransferKeySet());
  const Bytes key(item->GetTransferKeyBuff(), item->GetTransferKeyBuff() + 32);
  // A key of zeros would look the same after being wiped, so the comparison at the end would prove
  // nothing.
  ASSERT_NE(key, Bytes(32, 0));
  {
    // Only a pointer marked as creator ends the connection when it is cleared. The plain reference
    // in held keeps the object itself in memory, so its state can be checked afterwards.
    CXPointerX<CTcpConnect> creator;
    creator.SetCreator(true);
    creator = held.get();
    creator = nullptr;
  }
  // The connection has already given up its item, so its own end below no longer reaches the key.
  // Compare the test before this one, where the connection still had the item and cleared the key.
  EXPECT_EQ(held->GetTcpItem(), nullptr);
  held = nullptr;
  ASSERT_TRUE(item->IsTransferKeySet());
  EXPECT_EQ(Bytes(item->GetTransferKeyBuff(), item->GetTransferKeyBuff() + 32), key);
}

TEST(TcpSocket, NamesResolveToIPv4Text) {
  char buf[20];
  // The longest IPv4 text, 15 characters and the terminator, fits in the 20 bytes. A name that
  // cannot be resolved gives an empty text and a log line.
  EXPECT_STREQ(CTcpSocket::GetIPAddressForName(buf, sizeof buf, "localhost"), "127.0.0.1");
  CLogSink log;
  // A label of more than 63 bytes fails without any query leaving the machine.
  const std::string unresolvable = std::string(64, 'h') + ".invalid";
  EXPECT_STREQ(CTcpSocket::GetIPAddressForName(buf, sizeof buf, unresolvable.c_str()), "");
  EXPECT_TRUE(HasLineMatching(log, "Function: getaddrinfo, EAI-Error: ", ""));
  char host[256] = "";
  gethostname(host, sizeof host);
  EXPECT_STREQ(CTcpSocket::GetMyAddressName_(), host);
  // This compares pointers, not text: repeated calls must return the same buffer.
  EXPECT_EQ(CTcpSocket::GetMyAddressName_(), CTcpSocket::GetMyAddressName_());
}

}  // namespace
