/*
 * Feeds blocks of the sync protocol into a server session and checks what it sends back, logs and
 * leaves in the store. Google Test builds a fresh fixture for each test, with its own store,
 * started server and session driver. Most tests first run the handshake, which sets the transfer
 * key and binds the device, then feed commands and compare the decrypted answers with blobs built
 * by the fixture's helpers. Taking the sent blocks also empties the list, so a step that leaves
 * answers untaken passes them on to the next one. Assert probes and log sinks catch refusals that
 * produce no answer.
 */
#include "issyncserver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "logsink.h"
#include "serverstore.h"
#include "sessiondriver.h"
#include "xaeskeystore.h"
#include "xagp.h"
#include "xaeskeytransport.h"
#include "xnotification.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xstorepathstore.h"
#include "istime.h"
#include "xtcpstatus.h"

namespace {

using sessiondriver::Bytes;
using sessiondriver::CSessionDriver;
using sessiondriver::Of;
using sessiondriver::Sent;

// A small cap on numbered series, read once by the library.
const int g_cap = (setenv("TRELVO_MAX_PART_SERIES", "100000", 1), 0);

// Byte i is seed + i, wrapping at 256, so Key(7) runs from 7 to 38 and different seeds give
// different keys.
Bytes Key(uint8_t seed) {
  Bytes k(32);
  for (int i = 0; i < 32; i++) k[size_t(i)] = uint8_t(seed + i);
  return k;
}

std::string Str(const CLBText &t) { return reinterpret_cast<const char *>(t.BufferUTF8Const()); }

std::string Ptr(const void *p) {
  char b[32];
  snprintf(b, sizeof b, "%p", p);
  return b;
}

// Builds a blob of bare tags without values; the caller supplies the end mark itself, as the 200
// in Blob({123, 200}).
CISBlob Blob(std::initializer_list<int> tagsOnly) {
  CISBlob b;
  for (int t : tagsOnly) b.AddTagOnly(EBlobTag(t));
  return b;
}

class ServerSession : public ::testing::Test {
 protected:
  // Both members are already built when this body runs, so the driver exists before the server
  // starts. Mentioning g_cap only marks it as used; the environment variable is set during static
  // initialisation, before any test runs.
  ServerSession() {
    (void)g_cap;
    m_xStore.Root()->StartServer();
  }
  ~ServerSession() override {
    // Reset by hand because members are destroyed only after this body, and the session must be
    // gone before the server stops.
    m_pDriver.reset();
    m_xStore.Root()->StopServer();
  }
  CXX *Root() { return m_xStore.Root(); }
  CSessionDriver &D() { return *m_pDriver; }
  // The cast is unchecked: it relies on the driver's session being a CISSyncServer.
  CISSyncServer *S() { return static_cast<CISSyncServer *>(D().Session()); }
  // Handshake for the device, with the answer to the first message dropped.
  void Connect(const CISGuidBase &pc) {
    D().Handshake(Key(7), pc, "user");
    D().TakeSent();
  }
  // The plain answers of type 14 since the last call, with the zero bytes
  // that the cipher adds to a blob shorter than 16 bytes taken off.
  std::vector<Bytes> Answers() {
    std::vector<Bytes> out;
    // Blocks of other types are taken and discarded here too, so a test that needs them must call
    // TakeSent itself.
    for (const Sent &s : D().TakeSent())
      if (s.type == EISBlock_BlobSplitted) {
        Bytes b = s.plain;
        // Only a result of exactly 16 bytes can carry the filling: a 12-byte blob comes back with
        // four zeros, which are removed. This relies on the blob's own last byte not being zero.
        if (b.size() == 16)
          while (!b.empty() && b.back() == 0) b.pop_back();
        out.push_back(b);
      }
    return out;
  }
  // [306, 32=n, 35={inner, 200}, 200]
  static Bytes CommandAnswer(int n, const CISBlob &inner) {
    // The end mark goes onto a copy, so the caller's blob stays as it was. An empty inner blob
    // therefore still yields a value holding just the end mark.
    CISBlob in(inner);
    in.AddTagOnly(EBlobTag_EOF);
    CISBlob b;
    b.AddTagOnly(EBlobTag_ToClient);
    b.AddTag(EBlobTag__RequestID, (long long)n);
    b.AddTagBlob(EBlobTag_Status_OK, in);
    b.AddTagOnly(EBlobTag_EOF);
    return Of(b);
  }
  // Same frame as CommandAnswer, but the status tag is bare because a refusal carries no inner
  // blob.
  static Bytes ErrorAnswer(int n) {
    CISBlob b;
    b.AddTagOnly(EBlobTag_ToClient);
    b.AddTag(EBlobTag__RequestID, (long long)n);
    b.AddTagOnly(EBlobTag_Status_Error);
    b.AddTagOnly(EBlobTag_EOF);
    return Of(b);
  }
  // The reply must already contain its own end mark, since CommandAnswer closes only the two
  // levels around it.
  static CISBlob Under55(const CISBlob &reply) {
    CISBlob b;
    b.AddTagBlob(EBlobTagX_AnswerBlob, reply);
    return b;
  }
  // A null pc leaves the device id out altogether, which is how a hello without a device is made.
  static CISBlob Hello(const CISGuidBase *pc, long long seq) {
    CISBlob b;
    // This 1234 is the value HelloAnswersBySequence later reads back through GetRequestTime.
    b.AddTag(EBlobTagC_1_Hello, 1234LL);
    if (pc) b.AddTag(EBlobTag_DataBaseNO, *pc);
    b.AddTag(EBlobTag_SyncIdentifier, seq);
    b.AddTagOnly(EBlobTag_EOF);
    return b;
  }
  static CISBlob HelloReply(int tag) {
    CISBlob r;
    r.AddTag(EBlobTag_ToClient, 6LL);
    r.AddTagOnly(EBlobTag(tag));
    r.AddTagOnly(EBlobTag_EOF);
    return r;
  }

  CServerStore m_xStore;
  // Must stay declared after m_xStore: its initialiser uses the store's root, and members are
  // built in order of declaration.
  std::unique_ptr<CSessionDriver> m_pDriver{new CSessionDriver(m_xStore.Root())};
};

TEST_F(ServerSession, FirstDataCreatesTheSessionAndTheHandshakeAnswers) {
  CLogSink sink;
  // Calls the driver directly instead of Connect, which would throw away the answer examined
  // below.
  D().Handshake(Key(7), CServerStore::G(3, 0xCC), "quin");
  ASSERT_NE(S(), nullptr);
  const std::string p = Ptr(S());
  EXPECT_TRUE(sink.Logged(0, "S: Connection " + p + " - Active connections = 1\n"));
  EXPECT_TRUE(sink.Logged(0, "S: Connection " + p + " - Opened\n"));
  EXPECT_TRUE(sink.Logged(0, "S: Connection " + p + " - Setting User = quin\n"));
  std::vector<Sent> sent = D().TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, EISBlock_RawParam);
  // Version 2.4, the settings text, key accepted.
  const Bytes &a = sent[0].plain;
  // Guards the ranges below, which read the first 8 bytes and the last 2.
  ASSERT_GE(a.size(), 11u);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), (Bytes{0x1A, 0x05, 0x28, 0x02, 0x28, 0x04, 0x1A, 0x09}));
  EXPECT_EQ(Bytes(a.end() - 2, a.end()), (Bytes{0x1A, 0x03}));
  EXPECT_EQ(S()->GetPCGuid(), CServerStore::G(3, 0xCC));
  EXPECT_TRUE(D().Item()->IsTransferKeySet());
  EXPECT_EQ(memcmp(D().Item()->Key(), Key(7).data(), 32), 0);
  EXPECT_EQ(D().Item()->GetPC(), S()->GetPC().get());
}

// The client's sequence is compared with the device's change counter. With the counter at 5, a
// hello with 5 is in order, 6 means the client is ahead and must upload, and 4 means it is behind
// and gets the server's record in the same answer. With both at 0 the setup counts as missing.
TEST_F(ServerSession, HelloAnswersBySequence) {
  const CISGuidBase pc = CServerStore::G(3, 0xCC);
  Connect(pc);
  CXPointer<CXPC> dev = S()->GetPC();
  ASSERT_TRUE(dev);
  // A device with no saved change yet: sequence 0.
  D().FeedCommand(40, Hello(&pc, 0));
  EXPECT_EQ(Answers(), std::vector<Bytes>{CommandAnswer(40, Under55(HelloReply(EBlobTagS_1_PCSetupMissing)))});
  // Changes the live device object the session is bound to, so the next hello sees the new counter
  // without a reconnect.
  dev->GetData().m_nChangeCounter = 5;
  D().FeedCommand(41, Hello(&pc, 5));
  EXPECT_EQ(Answers(), std::vector<Bytes>{CommandAnswer(41, Under55(HelloReply(EBlobTagS_1_PCSetupOK)))});
  D().FeedCommand(42, Hello(&pc, 6));
  EXPECT_EQ(Answers(), std::vector<Bytes>{CommandAnswer(42, Under55(HelloReply(EBlobTagS_1_PCSetupUpload)))});
  D().FeedCommand(43, Hello(&pc, 4));
  CISBlob down;
  down.AddTag(EBlobTag_ToClient, 6LL);
  down.AddTagOnly(EBlobTagS_1_PCSetupDownload);
  // The expected record is written from the device itself, so the check covers the framing and the
  // choice of answer rather than the record's own encoding.
  dev->BlobFromStruct(down);
  down.AddTagOnly(EBlobTag_EOF);
  EXPECT_EQ(Answers(), std::vector<Bytes>{CommandAnswer(43, Under55(down))});
  EXPECT_EQ(S()->GetRequestTime(), 1234);
}

// A session stays with the device bound in its handshake. A hello naming another device, or none,
// gets an error answer and must leave the binding untouched on both sides: the session's device
// and the device's connection.
TEST_F(ServerSession, HelloForAnotherDeviceIsRefused) {
  const CISGuidBase pc = CServerStore::G(3, 0xCC), other = CServerStore::G(4, 0xCC);
  Connect(pc);
  CXPointer<CXPC> bound = S()->GetPC();
  CAssertProbe probe;
  D().FeedCommand(50, Hello(&other, 0));
  EXPECT_EQ(Answers(), std::vector<Bytes>{ErrorAnswer(50)});
  D().FeedCommand(51, Hello(nullptr, 0));
  EXPECT_EQ(Answers(), std::vector<Bytes>{ErrorAnswer(51)});
  EXPECT_GE(probe.Count(), 2);
  EXPECT_EQ(S()->GetPC().get(), bound.get());
  EXPECT_EQ(S()->GetPCGuid(), pc);
  EXPECT_EQ(bound->GetTcpConnection_().get(), D().Item());
}

// No handshake has run, so there is no key to decipher a blob with; the session asks for the
// connection to be closed and answers nothing.
TEST_F(ServerSession, BlobBeforeTheKeyClosesTheConnection) {
  CAssertProbe probe;
  CISBlob b = Blob({330, 200});
  D().Feed(EISBlock_Blob, Of(b));
  EXPECT_TRUE(D().Item()->IsCloseRequested());
  EXPECT_TRUE(D().TakeSent().empty());
}

TEST_F(ServerSession, NumberedPartsAreDispatchedOnceAndRestartAtPartOne) {
  Connect(CServerStore::G(3, 0xCC));
  CISBlob ask;
  ask.AddTag(EBlobTagC_AskForServerReply, (long long)EBlobTagS_RestartFromHello);
  ask.AddTagOnly(EBlobTag_EOF);
  // Encrypted as a whole before it is cut, so the parts have to be joined in order before anything
  // can be deciphered.
  ask.Encrypt(D().Item()->Key(), 32);
  const Bytes whole = Of(ask);
  // With at least 3 bytes none of the parts is empty. A blob of 32 bytes is cut at 10 and 21,
  // giving parts of 10, 11 and 11 bytes.
  ASSERT_GE(whole.size(), 3u);
  const size_t a = whole.size() / 3, b = 2 * whole.size() / 3;
  const Bytes p1(whole.begin(), whole.begin() + long(a)), p2(whole.begin() + long(a), whole.begin() + long(b)),
      p3(whole.begin() + long(b), whole.end());
  D().Feed(EISBlock_Blob, p1, 1);
  D().Feed(EISBlock_Blob, p2, 2);
  EXPECT_TRUE(D().TakeSent().empty());
  // The number is 3 with the high bit 0x8000 set, which marks the last part; until it arrives the
  // series gives no answer.
  D().Feed(EISBlock_Blob, p3, 0x8003);
  const Bytes reply = Of(Blob({EBlobTagS_RestartFromHello, 200}));
  EXPECT_EQ(Answers(), std::vector<Bytes>{reply});
  // An unfinished series is dropped by the next part 1.
  D().Feed(EISBlock_Blob, Bytes(5, 0xEE), 1);
  D().Feed(EISBlock_Blob, p1, 1);
  D().Feed(EISBlock_Blob, p2, 2);
  D().Feed(EISBlock_Blob, p3, 0x8003);
  // Had the five stray bytes stayed in front, the joined series would not decipher to the request
  // and this reply would not come.
  EXPECT_EQ(Answers(), std::vector<Bytes>{reply});
}

TEST_F(ServerSession, NumberedPartsNeedTheKeyAndAreCapped) {
  CAssertProbe probe;
  // Sent before the handshake: a part without a key is refused at once instead of being collected.
  D().Feed(EISBlock_Blob, Bytes(100, 1), 1);
  EXPECT_GE(probe.Count(), 1);
  EXPECT_TRUE(D().TakeSent().empty());
  Connect(CServerStore::G(3, 0xCC));
  // Clears the assert raised by the part without a key, so the next check can be met only by the
  // cap.
  probe.Reset();
  // Four parts of 30000 bytes go beyond the cap of 100000.
  for (uint16_t n = 1; n <= 4; n++) D().Feed(EISBlock_Blob, Bytes(30000, 2), n);
  // Three parts make 90000 bytes and still fit; the fourth would make 120000 and is the one
  // refused.
  EXPECT_GE(probe.Count(), 1);
  EXPECT_TRUE(D().Item()->GetTcpStatus()->__IsMustCloseConnection(false));
  // A closing part after the refusal must not bring the dropped series back to life.
  D().Feed(EISBlock_Blob, Bytes(10, 2), 0x8005);
  EXPECT_TRUE(D().TakeSent().empty());
}

TEST_F(ServerSession, TimeReplyEchoAndBadTags) {
  Connect(CServerStore::G(3, 0xCC));
  // The server's clock, read between two readings of it (no replaced clock: the listener's threads run).
  const long long before = ISTime::ISGetSystemTime();
  CISBlob time;
  time.AddTag(EBlobTagC_AskForTime, 77LL);
  time.AddTagOnly(EBlobTag_EOF);
  D().FeedBlob(time);
  std::vector<Bytes> a = Answers();
  ASSERT_EQ(a.size(), 1u);
  // Read tag by tag instead of compared as a whole, because the time in it differs on each run.
  // The order of the reads is the order of the tags in the answer.
  CISBlob got;
  got.SetBuffer(a[0].data(), int(a[0].size()));
  EXPECT_EQ(got.GetNextTag(), EBlobTag_ToClient);
  EXPECT_EQ(got.GetNextTag(), EBlobTagS_ServerTime);
  long long t = 0;
  ASSERT_TRUE(got.GetData(t));
  EXPECT_GE(t, before);
  EXPECT_LE(t, ISTime::ISGetSystemTime());
  EXPECT_EQ(got.GetNextTag(), EBlobTag_DataBaseNO);
  int n = 0;
  ASSERT_TRUE(got.GetData(n));
  // The number sent with the request comes back unchanged, which lets a client match the reply to
  // its question.
  EXPECT_EQ(n, 77);
  EXPECT_EQ(got.GetNextTag(), EBlobTag_EOF);

  // The value of the request becomes the tag of the reply: asking with 123 gives a blob of tag 123
  // and the end mark.
  CISBlob echo;
  echo.AddTag(EBlobTagC_AskForServerReply, 123LL);
  echo.AddTagOnly(EBlobTag_EOF);
  D().FeedBlob(echo);
  EXPECT_EQ(Answers(), std::vector<Bytes>{Of(Blob({123, 200}))});

  CLogSink sink;
  CAssertProbe probe;
  // The same 123 sent as a request tag is unknown to the server, so it is traced (7B in hex),
  // asserted and left unanswered.
  D().FeedBlob(Blob({123, 200}));
  EXPECT_TRUE(sink.SawTrace("ZZ3: Bad Server Tag = 7B = 123\n"));
  EXPECT_GE(probe.Count(), 1);
  EXPECT_TRUE(Answers().empty());
}

// A file message: its header, a field of it, the end mark.
CISBlob FileMessage() {
  CISBlob b;
  b.AddMulti(EBlobTagF_Header, 7, -1);
  b.AddTag(EBlobTag_Field2, 5LL);
  b.AddTagOnly(EBlobTag_EOF);
  return b;
}

TEST_F(ServerSession, AFileMessageIsTakenOnceAndTheSessionGoesOn) {
  Connect(CServerStore::G(3, 0xCC));
  // Taken as a starting value so that the check is on the increase of exactly one, not on a total.
  const int before = Root()->GetFileMaster()->GetHandledBlobCount();
  D().FeedBlob(FileMessage());
  EXPECT_EQ(Root()->GetFileMaster()->GetHandledBlobCount(), before + 1);
  // A message for a transfer the session does not have is answered "not found", once.
  EXPECT_EQ(D().TakeSent().size(), 1u);
  // An ordinary request after the file message shows that the session still serves other blobs.
  CISBlob time;
  time.AddTag(EBlobTagC_AskForTime, 5LL);
  time.AddTagOnly(EBlobTag_EOF);
  D().FeedBlob(time);
  EXPECT_EQ(Answers().size(), 1u);
}

TEST_F(ServerSession, InviteCommandsAndTestAccountAnswerError) {
  Connect(CServerStore::G(3, 0xCC));
  // An active account with an empty name is never looked up.
  for (int tag : {int(EBlobtagX_SendInvite), int(EBlobtagX_UseInvite), int(EBlobtagX_GetInviteInfo),
                  int(EBlobtagX_TestAccount)}) {
    CISBlob cmd;
    cmd.AddTag(EBlobTag_ToServer, 0LL);
    cmd.AddTag(EBlobTag__RequestID, 60LL);
    // Of the four commands only this one carries a value; the invite tags are sent bare.
    if (tag == EBlobtagX_TestAccount)
      cmd.AddTag(EBlobTag(tag), CServerStore::Text("otp"));
    else
      cmd.AddTagOnly(EBlobTag(tag));
    cmd.AddTagOnly(EBlobTag_EOF);
    CAssertProbe probe;
    D().FeedBlob(cmd);
    CISBlob expected;
    expected.AddTagOnly(EBlobTag_ToClient);
    expected.AddTag(EBlobTag__RequestID, 60LL);
    expected.AddTagOnly(EBlobTag_Status_Error);
    expected.AddTagOnly(EBlobTag_EOF);
    EXPECT_EQ(Answers(), std::vector<Bytes>{Of(expected)}) << tag;
  }
}

TEST_F(ServerSession, NodeStatusIsLoweredNeverRaised) {
  CXPointer<CXAccount> acc = m_xStore.Account(1);
  CXPointer<CXGroup> share = m_xStore.Share(acc, 2);
  CXPointer<CXPC> other = m_xStore.Device(9);
  CXPointer<CXGPC> node = m_xStore.Active(acc, share, other);
  Connect(CServerStore::G(3, 0xCC));
  // Another device's node: in reach once the owner's account is proven on this connection.
  S()->GetAccess().Prove(acc->GetGuid());
  // The command names the node by account, share and device, in that order, with the wanted status
  // last.
  auto status = [&](int s) {
    CISBlob b;
    b.AddMulti(EBlobTag(356), acc->GetGuid(), share->GetGroupGuid(), other->GetGuid(), s);
    b.AddTagOnly(EBlobTag_EOF);
    return b;
  };
  D().FeedCommand(70, status(3));
  EXPECT_EQ(Answers(), std::vector<Bytes>{CommandAnswer(70, CISBlob())});
  EXPECT_EQ(node->GetStatus(), EStatus_NotValid);
  // The command before has lowered the node, so it is set by hand to a middle status from which a
  // raise can be tried.
  node->SetStatus_(EStatus_Suspended);
  D().FeedCommand(71, status(6));
  EXPECT_EQ(node->GetStatus(), EStatus_Suspended);
  // Values outside the statuses are refused, not stored cut to a byte.
  for (int s : {-250, -1, 7}) {
    // Cut to a byte, -250 would become 6, which is a valid status, and -1 would become 255; 7 is
    // the first value above the range.
    SCOPED_TRACE(s);
    CAssertProbe refused;
    D().FeedCommand(73, status(s));
    EXPECT_GE(refused.Count(), 1);
    // The answer to command 71 was not taken, so on the first pass it stands before the refusal;
    // back() picks the newest one.
    EXPECT_EQ(Answers().back(), ErrorAnswer(73));
    EXPECT_EQ(node->GetStatus(), EStatus_Suspended);
  }
  CAssertProbe probe;
  CISBlob bad;
  // Share, device and status are left out, so the command ends before it can name a node.
  bad.AddTag(EBlobTag(356), acc->GetGuid());
  bad.AddTagOnly(EBlobTag_EOF);
  D().FeedCommand(72, bad);
  EXPECT_GE(probe.Count(), 1);
  EXPECT_EQ(Answers().back(), ErrorAnswer(72));
}

// The record with the higher change counter wins. Equal counters (4 and 4) are in sync, a client
// at 7 against 4 has its record taken, and a client two below the device gets the device's record
// back.
TEST_F(ServerSession, DeviceRecordUpload) {
  const CISGuidBase pc = CServerStore::G(3, 0xCC);
  Connect(pc);
  CXPointer<CXPC> dev = S()->GetPC();
  dev->GetData().m_eStatus = EStatus_Active;
  dev->GetData().m_nChangeCounter = 4;
  auto upload = [&](const CXPCData &data) {
    // Works on a copy, so writing the blob cannot alter the record passed in, which is sometimes
    // the live device's own.
    CXPCData copy = data;
    EDirtyFlag flags = EDirtyFlag_None;
    CISBlob b;
    b.AddTagOnly(EBlobTagC_2_PCSetupUpload);
    copy.BlobFromStruct(b, false, flags);
    b.AddTagOnly(EBlobTag_EOF);
    return b;
  };
  // The same record.
  D().FeedCommand(80, upload(dev->GetData()));
  EXPECT_EQ(Answers(), std::vector<Bytes>{CommandAnswer(80, Under55(Blob({EBlobTagS_2_PCSetupInSync, 200})))});
  // A newer record from the client.
  CXPCData newer = dev->GetData();
  newer.m_nChangeCounter += 3;
  newer.__SetPCNameDirect(CServerStore::Text("laptop"));
  D().FeedCommand(81, upload(newer));
  EXPECT_EQ(Answers(), std::vector<Bytes>{CommandAnswer(81, Under55(Blob({EBlobTagS_2_PCSetupUploaded, 200})))});
  EXPECT_EQ(Str(dev->GetPCName()), "laptop");
  // Taking the upload must also save it, leaving no change pending on the device.
  EXPECT_FALSE(dev->__NeedsWrite(false));
  // An older record from the client.
  CXPCData older = dev->GetData();
  older.m_nChangeCounter -= 2;
  D().FeedCommand(82, upload(older));
  CISBlob inner;
  inner.AddTagOnly(EBlobTagS_2_PCSetupDownload);
  dev->BlobFromStruct(inner);
  // Unlike the two short replies, the download is not wrapped in Under55; it stands directly under
  // the command's status.
  EXPECT_EQ(Answers(), std::vector<Bytes>{CommandAnswer(82, inner)});
  // Outside a command the record goes out at once.
  D().FeedBlob(upload(older));
  CISBlob direct;
  direct.AddTagOnly(EBlobTag_ToClient);
  direct.AddTagOnly(EBlobTagS_2_PCSetupDownload);
  dev->BlobFromStruct(direct);
  direct.AddTagOnly(EBlobTag_EOF);
  EXPECT_EQ(Answers(), std::vector<Bytes>{Of(direct)});
}

TEST_F(ServerSession, DeviceRecordUploadWithoutDevice) {
  // A handshake put together by hand with version 2.4 and the key but no device id, which leaves a
  // session that can decipher commands yet has no device bound.
  D().Feed(EISBlock_RawParam, [] {
    CXParams first(1024, 1024);
    first.AddParam(ECommunication(5));
    first.AddParam(2);
    first.AddParam(4);
    first.AddParam(ECommunication(4));
    Bytes k = Key(7);
    first.AddParamBlock(k.data(), 32);
    return Of(first);
  }());
  D().TakeSent();
  CAssertProbe probe;
  CISBlob b;
  b.AddTagOnly(EBlobTagC_2_PCSetupUpload);
  b.AddTagOnly(EBlobTag_EOF);
  D().FeedCommand(90, b);
  EXPECT_GE(probe.Count(), 1);
  EXPECT_EQ(Answers(), std::vector<Bytes>{ErrorAnswer(90)});
}

TEST_F(ServerSession, KeyTransportRecords) {
  const CISGuidBase pc = CServerStore::G(3, 0xCC), acc = CServerStore::G(1, 0xAA), share = CServerStore::G(2, 0xBB),
                    path = CServerStore::G(5, 0xDD);
  CXAESKey key;
  Bytes kb = Key(40);
  key.SetKey_Raw(kb.data(), 32, false);
  // Records differ only in their type, so where a key ends up depends on the type bits alone.
  auto record = [&](EKeyStoreType type) {
    CXAESKeyTransport t;
    t.SetKey(acc, share, path, type, key, CXKeyHash(0x123456789LL), EKeyInfo_GroupKey);
    return Bytes(t.GetData(), t.GetData() + CXAESKeyTransport::mc_nSize);
  };
  // Before a device is bound nothing is taken.
  {
    CAssertProbe probe;
    D().Feed(EISBlock_KeyTransport, record(EKeyStoreType(0x40 | 0x02)));
    // The record's type is 0x40 | 0x02 = 0x42, the type looked up here and again after the device
    // is bound.
    EXPECT_FALSE(Root()->GetKeyStore()->FindKey_(pc, acc, share, EKeyStoreType(0x42), EKeyInfo_GroupKey, CXKeyHash(3)));
  }
  Connect(pc);
  // Records of a share within reach of the connection: its account is proven.
  S()->GetAccess().Prove(acc);
  D().Feed(EISBlock_KeyTransport, record(EKeyStoreType(0x40 | 0x02)));
  EXPECT_TRUE(Root()->GetStorepathStore()->GetStoreForPath(path, CXKeyHash(0x123456789LL)));
  EXPECT_TRUE(Root()->GetKeyStore()->FindKey_(pc, acc, share, EKeyStoreType(0x42), EKeyInfo_GroupKey, CXKeyHash(3)));
  D().Feed(EISBlock_KeyTransport, record(EKeyStoreType(0x40 | 0x10 | 0x02)));
  // With the 0x10 bit the type is 0x52, and the key is found under the empty device id instead of
  // the connected device's.
  EXPECT_TRUE(Root()->GetKeyStore()->FindKey_(CISGuidBase(EObjectType_NoValue), acc, share, EKeyStoreType(0x52),
                                              EKeyInfo_GroupKey, CXKeyHash(3)));
}

// A client sends its keys as its session starts, before a command proves its account.
TEST_F(ServerSession, KeyRecordsOfAnAccountProvenLaterInTheSessionAreTakenOnceItIs) {
  const CISGuidBase pc = CServerStore::G(3, 0xCC), acc = CServerStore::G(1, 0xAA), path = CServerStore::G(5, 0xDD);
  CXAESKey key;
  Bytes kb = Key(41);
  key.SetKey_Raw(kb.data(), 32, false);
  CXAESKeyTransport t;
  // An empty share id makes this a record of the account itself, so it depends on that account
  // being proven.
  t.SetKey(acc, CISGuidBase(), path, EKeyStoreType(0x40 | 0x01), key, CXKeyHash(0x223456789LL), EKeyInfo(4));
  const Bytes record(t.GetData(), t.GetData() + CXAESKeyTransport::mc_nSize);
  Connect(pc);
  // Opened before the record arrives, so the log covers both the wait and the later taking.
  CLogSink sink;
  D().Feed(EISBlock_KeyTransport, record);
  // The record is held back, not stored: its account is not yet proven on this connection.
  EXPECT_FALSE(Root()->GetKeyStore()->FindKey_(pc, acc, CISGuidBase(), EKeyStoreType(0x41), EKeyInfo(4), CXKeyHash(3)));
  S()->GetAccess().Prove(acc);
  {
    CAssertProbe probe;
    D().FeedBlob(Blob({200}));  // the command that proved it
  }
  EXPECT_TRUE(Root()->GetKeyStore()->FindKey_(pc, acc, CISGuidBase(), EKeyStoreType(0x41), EKeyInfo(4), CXKeyHash(3)));
  EXPECT_TRUE(Root()->GetStorepathStore()->GetStoreForPath(path, CXKeyHash(0x223456789LL)));
  // A waiting record must not be reported as dropped at any point, even though it was out of reach
  // when it came.
  for (const auto &l : sink.LogLines()) EXPECT_EQ(l.second.find("outside its scope dropped"), std::string::npos);
}

// The handshake announces version 3.0. It still gets its answer, but each later block is refused
// with a log line and nothing is sent.
TEST_F(ServerSession, VersionConflictRefusesEveryLaterBlock) {
  CXParams first(1024, 1024);
  first.AddParam(ECommunication(5));
  first.AddParam(3);
  first.AddParam(0);
  first.AddParam(ECommunication(4));
  Bytes k = Key(7);
  first.AddParamBlock(k.data(), 32);
  CLogSink sink;
  D().Feed(EISBlock_RawParam, Of(first));
  EXPECT_EQ(D().TakeSent().size(), 1u);  // still answered
  // Built after the first block, because the session whose address it contains is created by the
  // first data received.
  const std::string line = "S: Connection " + Ptr(S()) + " closed because of version conflict\n";
  for (int i = 0; i < 2; i++) D().FeedBlob(Blob({329, 200}));
  // Two blobs must give two lines, which shows the refusal is repeated for each block and not
  // reported just once.
  int count = 0;
  for (const auto &l : sink.LogLines()) count += l.second == line;
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(D().TakeSent().empty());
}

TEST_F(ServerSession, BlockTypeTenBindsNothing) {
  CAssertProbe probe;
  const CISGuidBase pc = CServerStore::G(3, 0xCC);
  // The block holds just the 16 raw bytes of a device id. It raises one assert, and neither the
  // session nor the store gains a device.
  D().Feed(EISBlock_PCGuid, Bytes(pc.GetBytes(), pc.GetBytes() + 16));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_FALSE(S()->GetPC());
  EXPECT_FALSE(Root()->GetPCPointer(pc, EAuto_Find, true));
}

// Binding a device suspends its active nodes and clears their sync paths, while a node that was
// not active keeps both status and path. Closing undoes the connection: the device lets go of it
// and its nodes leave the array, but nodes of other devices stay.
TEST_F(ServerSession, BindingSuspendsTheActiveNodesAndCloseUnbinds) {
  CXPointer<CXAccount> acc = m_xStore.Account(1);
  CXPointer<CXGroup> share = m_xStore.Share(acc, 2);
  CXPointer<CXPC> dev = m_xStore.Device(3);
  CXPointer<CXGPC> node = m_xStore.Active(acc, share, dev);
  node->SetSyncPath(CServerStore::Text("/home/u/docs"));
  CXPointer<CXGroup> share2 = m_xStore.Share(acc, 4);
  share2->SetStatus(EStatus_Active);
  CXPointer<CXGPC> idle = m_xStore.Member(share2.get(), dev.get());
  idle->SetStatus_(EStatus_NotValid);
  idle->SetSyncPath(CServerStore::Text("/home/u/old"));
  // The device's node of the share, and another device's one, in the store's node array.
  CXPointer<CXPC> other = m_xStore.Device(5);
  CXPointer<CXGPC> otherMember = m_xStore.Active(acc, share, other);
  CXPointer<CXTcpStatus> status(new CXTcpStatus(Root(), true));
  CXShareNodeArray *nodes = Root()->GetShareNodeArray();
  ASSERT_TRUE(nodes->GetShareNode(node.get(), nullptr, nullptr, true, status.get(), false));
  CXPointer<CXShareNode> kept = nodes->GetShareNode(otherMember.get(), nullptr, nullptr, true, status.get(), false);
  ASSERT_TRUE(kept);
  CLogSink sink;
  // Uses the id of the device already in the store, so the handshake binds that object and its
  // prepared nodes.
  Connect(dev->GetGuid());
  EXPECT_EQ(node->GetStatus(), EStatus_Suspended);
  EXPECT_EQ(Str(node->GetSyncPath()), "");
  EXPECT_EQ(idle->GetStatus(), EStatus_NotValid);
  EXPECT_EQ(Str(idle->GetSyncPath()), "/home/u/old");
  EXPECT_EQ(dev->GetTcpConnection_().get(), D().Item());
  CXPointer<CXAGPItem> held = Root()->GetWorkingSet()->__FindItem_(dev.get(), false);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->GetLockType() & CXAGPItem::ELOCKTYPE_Locked);
  EXPECT_EQ(Root()->GetServerObjectCount(), 1);
  EXPECT_EQ(Root()->GetLiveConnectionCount().load(), 1);
  // Stored as text now, since the last log line is checked after the session has been destroyed.
  const std::string p = Ptr(S());
  // This extra reference keeps the session alive past the close, so its state can still be read.
  CXPointer<CISSyncServer> keep(S());
  D().Close();
  EXPECT_TRUE(sink.Logged(
      0, "S: Connection Closed - " + p + " - PC Guid = " + [&] {
        char b[48];
        dev->GetGuid().GuidToString(b, 48);
        return std::string(b);
      }() + "\n"));
  EXPECT_FALSE(dev->GetTcpConnection_());
  // The closed device's nodes left the array; the other device's stayed.
  std::vector<CXPointer<CXShareNode>> left;
  nodes->CloneNodeListForDevice(left, dev->GetGuid());
  EXPECT_TRUE(left.empty());
  nodes->CloneNodeArray(left);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].get(), kept.get());
  // The close itself lowers this count, although the session object still exists through keep.
  EXPECT_EQ(Root()->GetServerObjectCount(), 0);
  EXPECT_TRUE(keep->IsZoombie());
  // Releases the last reference, which runs the destructor; only then does the live connection
  // count reach 0 and the final log line appear.
  keep = nullptr;
  EXPECT_EQ(Root()->GetLiveConnectionCount().load(), 0);
  EXPECT_TRUE(sink.Logged(
      0, "S: " + p + " - Sync Server Objects (connections) = 0   virtual CISSyncServer::~CISSyncServer()\n"));
}

TEST_F(ServerSession, ASecondDevicesBindKeepsTheFirstDevicesItems) {
  Connect(CServerStore::G(3, 0xCC));
  CXPointer<CXPC> first = S()->GetPC();
  // A local object on the same root, so it is gone before the fixture stops the server.
  CSessionDriver second(Root());
  second.Handshake(Key(9), CServerStore::G(4, 0xCC), "other");
  // Both devices must still be locked in the working set; binding the second must not release what
  // the first holds.
  for (CXPC *d : {first.get(), static_cast<CISSyncServer *>(second.Session())->GetPC().get()}) {
    CXPointer<CXAGPItem> held = Root()->GetWorkingSet()->__FindItem_(d, false);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->GetLockType() & CXAGPItem::ELOCKTYPE_Locked);
  }
}

// The same device connects twice and the newer connection takes over. Closing the older one must
// clear the device's connection only if it is still its own, otherwise the device would lose its
// live link.
TEST_F(ServerSession, ClosingAnOldConnectionKeepsTheDevicesNewerOne) {
  const CISGuidBase pc = CServerStore::G(3, 0xCC);
  Connect(pc);
  CSessionDriver second(Root());
  second.Handshake(Key(9), pc, "user");
  CXPointer<CXPC> dev = Root()->GetPCPointer(pc, EAuto_Find, true);
  EXPECT_EQ(dev->GetTcpConnection_().get(), second.Item());
  D().Close();
  EXPECT_EQ(dev->GetTcpConnection_().get(), second.Item());
}

}  // namespace
