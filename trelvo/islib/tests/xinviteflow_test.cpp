// The invitation exchange: a client context and a server context in one
// process, the request and answer bytes moved between them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "fakeclock.h"
#include "iscryptoconfig.h"
#include "istime.h"
#include "logsink.h"
#include "tempdir.h"
#include "unprivileged.h"
#include "xinvite.h"
#include "xparams.h"
#include "xx.h"

using namespace cryptotest;

namespace {

// The comma expression runs both setenv calls during static initialization, before main, so the
// two variables are in the environment before any fixture or test body runs.
const bool kTexts = (setenv("TRELVO_INVITE_KEY_TEXT", "Flow-Key-Text1", 1),
                     setenv("TRELVO_INVITE_GUID_TEXT", "Flow-GuidText2", 1), true);
// One day in the unit of ISTime: 86400 seconds times 10,000,000 ticks of 100 ns. The fake clock is
// set in seconds instead, so the tests use kDay for record fields and 86400 for SetTime.
constexpr __int64 kDay = 864000000000LL;

Bytes Of(const void *p, size_t n) {
  return Bytes(static_cast<const unsigned char *>(p), static_cast<const unsigned char *>(p) + n);
}
Bytes Written(const CXParams &p) { return Of(p.GetWriteBuffer(), size_t(p.GetWritePos())); }

CISGuidBase GuidOf(unsigned seed) {
  CISGuidBase g;
  std::memcpy(g.GetBytes(), Pseudo(16, seed).data(), 16);
  return g;
}

CXAESKey KeyOf(unsigned seed) {
  CXAESKey k;
  k.SetKey_RawDirect(Pseudo(32, seed).data(), 32);
  return k;
}

// Lets every session do everything, and notes what it was asked.
struct Allow : CXInviteAuthority {
  // The question is noted before the verdict is returned, so refused calls show up in the list
  // too. An empty list therefore proves that the authority was never asked.
  bool MayInvite(const CISGuidBase &a, const CISGuidBase &g) override {
    invited.push_back({a, g});
    return invite;
  }
  bool MayAccept(const CISGuidBase &a) override {
    accepted.push_back(a);
    return accept;
  }
  // Everything is allowed by default. The verdicts are read at the time of the call, so a test can
  // flip them between two requests of one fixture.
  bool invite = true, accept = true;
  std::vector<std::pair<CISGuidBase, CISGuidBase>> invited;
  std::vector<CISGuidBase> accepted;
};

// What the inviter holds after creating. guid and key are what the accepting side needs; fileName
// is derived from guid and names the file in the server's store.
struct Invitation {
  CISGuidBase guid;
  CXAESKey key;
  CISGuidBase fileName;
};

// Holds both contexts of the exchange and the store folder they are tested against. The server is
// given raw pointers to m_pCommon and m_pSettings, so it is declared after them and destroyed
// before them. Clock and folder come first and outlive everything else.
class InviteFlow : public ::testing::Test {
 protected:
  InviteFlow() {
    // The time must be set before the server is built, because opening the store already sweeps
    // out expired invitations.
    m_xClock.SetTime(1700000000);
    m_pSettings->SetType(nullptr, 1);
    m_pSettings->Set____ServerPath(CLBText(reinterpret_cast<const UTF8 *>(m_xDir.File("store").c_str())));
    m_pServer = CXX::NewObject(EStorage_Server, m_pCommon.get(), m_pSettings.get(), nullptr, true);
  }
  CXInviteMaster *Server() { return m_pServer->GetInviteMaster(); }
  CXInviteMaster *Client() { return m_pClient->GetInviteMaster(); }
  std::string Folder() const { return m_xDir.File("store") + "/SERV/Invites"; }
  // Rebuilds the server's naming by hand: the GUID as text followed by the suffix that GetSuffix
  // reports on the server. Exists and Decrypted depend on it, so a change of folder or suffix must
  // be made here too.
  std::string FileOf(const CISGuidBase &fileName) const {
    char text[40];
    fileName.GuidToString(text, 40, 0);
    return Folder() + "/" + text + "__Invite.bin";
  }
  // Passes on exactly the bytes written so far. The source stays unchanged, so one request can be
  // moved into several readers and sent or parsed more than once.
  static void Move(const CXParams &from, CXParams &to) { to.SetBuffGet(from.GetWriteBuffer(), from.GetWritePos()); }

  // Creates on the client and saves on the server.
  Invitation Create(int attempts, __int64 expiry = 0, const char *receiver = "bob@example.org") {
    // Helpers that return a value cannot use the ASSERT macros, which need a void function. A
    // failed step is recorded here and the remaining steps still run.
    Invitation out;
    CXInvite client(Client());
    EXPECT_TRUE(client.CreateInvite1(m_xAccount, CLBText(receiver), m_xGroup, m_xShareKey, expiry, attempts));
    CXParams request, answer, received;
    EXPECT_TRUE(client.GetInviteBlobToSend(request));
    Move(request, received);
    CXInvite server(Server());
    EXPECT_TRUE(server.UseBlobFromClient(received, answer, &m_xAllow));
    // A successful create has an empty answer, and the client has to take that emptiness as
    // consent. Only accept requests get content back.
    EXPECT_EQ(answer.GetWritePos(), 0);
    EXPECT_TRUE(client.UseInviteBlobAnswerFromServer(answer));
    EXPECT_TRUE(client.CreateInvite2(out.guid, out.key));
    out.fileName = client.__GetFileNameGuid();
    return out;
  }

  // Keeps the verdicts of the three stages apart, so a test can tell whether the server refused,
  // the client rejected the answer, or the share key could not be recovered.
  struct Accepted {
    bool served = false, answered = false, unwrapped = false;
    Bytes answer;
    CLBText name;
    CISGuidBase receiver, account, group, accepting;
    CXAESKey shareKey;
  };
  // Runs the whole accept exchange and does not stop at a refusal, so the client is also tried
  // with the answer of a failed request. The key is passed beside the invitation so that a wrong
  // key can be combined with the right GUID. check, when given, is handed to AcceptInvite2 to
  // verify the recovered share key.
  Accepted Accept(const Invitation &inv, const CXAESKey &key, const CXAESKey *check = nullptr) {
    Accepted a;
    CXInvite client(Client());
    EXPECT_TRUE(client.AcceptInvite1(inv.guid, key, m_xDevice));
    CXParams request, received, answer, back;
    EXPECT_TRUE(client.GetAcceptBlobToSend(request));
    Move(request, received);
    {
      CXInvite server(Server());
      T_EmailName name;
      // A refused request may leave the name unwritten; zeroing it first means name.Get() below
      // reads defined bytes either way.
      std::memset(&name, 0, sizeof name);
      a.served =
          server.UseBlobFromClient(received, answer, &m_xAllow, &name, &a.receiver, &a.account, &a.group, &a.accepting);
      a.name = name.Get();
    }
    // The raw bytes are copied out because answer ends with this function, while tests compare
    // them later.
    a.answer = Written(answer);
    Move(answer, back);
    a.answered = client.UseAcceptBlobAnswerFromServer(back);
    CISGuidBase r, acc, g;
    a.unwrapped = client.AcceptInvite2(r, acc, g, a.shareKey, check);
    return a;
  }

  // The server's file, decrypted independently.
  Bytes Decrypted(const CISGuidBase &fileName) {
    const char *keyText = nullptr, *guidText = nullptr;
    EXPECT_TRUE(IS_GetInviteFileTexts(&keyText, &guidText));
    CXAESKey k;
    k.SetKey_(keyText);
    const std::string bytes = CTempDir::Read(FileOf(fileName));
    // The sector size of 640 equals the record size, so the whole file is one sector. The last
    // argument selects the direction: 0 decrypts, 1 encrypts.
    return XtsEcbOracle(Of(k.GetKeyBuf(), 32), 640, Bytes(bytes.begin(), bytes.end()), 0);
  }
  // A false result can also mean that the folder may not be searched, so folder rights have to be
  // in order before this is trusted.
  bool Exists(const CISGuidBase &fileName) const { return access(FileOf(fileName).c_str(), F_OK) == 0; }

  CFakeClock m_xClock;
  CTempDir m_xDir;
  CXPointer<CISSyncCommon> m_pCommon{new CISSyncCommon()};
  CXPointer<CXSettings> m_pSettings{CXSettings::NewObject(false)};
  CXPointer<CXX> m_pServer;
  CXPointer<CXX> m_pClient{new CXX()};
  Allow m_xAllow;
  CISGuidBase m_xAccount = GuidOf(1), m_xGroup = GuidOf(2), m_xDevice = GuidOf(3);
  CXAESKey m_xShareKey = KeyOf(4);
};

// Attempts above the limit are cut (500 becomes 100), zero and negative counts fall back to 5, and
// 7 is kept. An expiry of 0 becomes creation plus 7 days; any other value is stored as given, even
// one long past such as 123456789, because the expiry is judged later.
TEST_F(InviteFlow, CreatingFillsTheRecordWithTheLimits) {
  const struct {
    int attempts;
    __int64 expiry;
    int32_t storedAttempts;
    __int64 storedExpiry;  // 0: creation + 7 days
  } cases[] = {{500, 0, 100, 0}, {0, 0, 5, 0}, {-3, 0, 5, 0}, {7, 123456789, 7, 123456789}};
  // The fake clock stands still between calls, so one reading can be compared exactly with the
  // creation time of every case.
  const __int64 now = ISTime::ISGetSystemTime();
  for (const auto &c : cases) {
    CXInvite client(Client());
    ASSERT_TRUE(client.CreateInvite1(m_xAccount, CLBText("x"), m_xGroup, m_xShareKey, c.expiry, c.attempts));
    const CXInviteFile &r = client.__GetRecord();
    EXPECT_EQ(r.m_nAttempts, c.storedAttempts);
    EXPECT_EQ(r.m_i64Created, now);
    EXPECT_EQ(r.m_i64Expiry, c.storedExpiry != 0 ? c.storedExpiry : now + 7 * kDay);
    EXPECT_EQ(r.m_nZero, 0);
  }
  // The receiver is stored as a GUID hashed without regard to case, so two spellings of one
  // address must give the same 16 bytes.
  CXInvite upper(Client()), lower(Client());
  ASSERT_TRUE(upper.CreateInvite1(m_xAccount, CLBText("Bob@Example.ORG"), m_xGroup, m_xShareKey, 0, 0));
  ASSERT_TRUE(lower.CreateInvite1(m_xAccount, CLBText("bob@example.org"), m_xGroup, m_xShareKey, 0, 0));
  EXPECT_EQ(Of(upper.__GetRecord().m_xReceiver.GetBytes(), 16), Of(lower.__GetRecord().m_xReceiver.GetBytes(), 16));
  const Bytes raw = Of(&upper.__GetRecord(), 640);
  // Fixes the place of the receiver GUID at bytes 24 to 39. The record is sent and stored as raw
  // bytes, so moving a field would break existing files.
  EXPECT_EQ(Bytes(raw.begin() + 24, raw.begin() + 40), Of(lower.__GetRecord().m_xReceiver.GetBytes(), 16));

  // A 300-byte receiver text keeps 239 bytes and a NUL, in the record and in the item.
  const std::string longText(300, 'r');
  CXInvite cut(Client());
  ASSERT_TRUE(cut.CreateInvite1(m_xAccount, CLBText(longText.c_str()), m_xGroup, m_xShareKey, 0, 0));
  Bytes want(longText.begin(), longText.begin() + 239);
  want.push_back(0);
  const Bytes record = Of(&cut.__GetRecord(), 640);
  // The text fills the record exactly to its end: 400 + 240 = 640.
  EXPECT_EQ(Bytes(record.begin() + 400, record.end()), want);
  CISGuidBase guid;
  CXAESKey key;
  ASSERT_TRUE(cut.CreateInvite2(guid, key));
  // Bytes 80 to 399 of the record are the 320-byte item, encrypted under the invitation key. Its
  // first 240 bytes repeat the receiver text.
  const Bytes item = XtsEcbOracle(Of(key.GetKeyBuf(), 32), 320, Bytes(record.begin() + 80, record.begin() + 400), 0);
  EXPECT_EQ(Bytes(item.begin(), item.begin() + 240), want);
}

TEST_F(InviteFlow, CreateRequestAndTheSavedFile) {
  CXInvite client(Client());
  ASSERT_TRUE(client.CreateInvite1(m_xAccount, CLBText("bob"), m_xGroup, m_xShareKey, 0, 3));
  CXParams request;
  ASSERT_TRUE(client.GetInviteBlobToSend(request));
  CISGuidBase invitation;
  CXAESKey invitationKey;
  ASSERT_TRUE(client.CreateInvite2(invitation, invitationKey));
  const CISGuidBase fileName = CXInvite::__GetFileNameGuid(invitation);

  CXParams r;
  Move(request, r);
  // The start values differ from the expected 51 and 0, so a read that leaves a variable untouched
  // cannot pass.
  int kind = 0, format = -1;
  CISGuidBase g;
  // Each type is checked before its value is read, and the first mismatch ends the test, since
  // everything after it would be misread.
  ASSERT_TRUE(r.IsNextParam(kind) && r.GetParam(kind));
  ASSERT_TRUE(r.IsNextParam(format) && r.GetParam(format));
  ASSERT_TRUE(r.IsNextParam(g) && r.GetParam(g));
  ASSERT_TRUE(r.IsNextParamBlock());
  int count = 0;
  const unsigned char *block = static_cast<const unsigned char *>(r.GetParamBlock(count));
  EXPECT_EQ(kind, 51);
  EXPECT_EQ(format, 0);
  // The request carries the derived file name GUID, not the invitation GUID itself. That matters
  // because the invitation GUID is the key around the share key.
  EXPECT_TRUE(g == fileName);
  // Must stop the test on a wrong length, since the lines below read 640 bytes from the block.
  ASSERT_EQ(count, 640);
  EXPECT_EQ(Of(block, 640), Of(&client.__GetRecord(), 640));
  EXPECT_EQ(r.GetTag(), 249);

  // The wrapped key is the share key under the key of the invitation GUID (sector 32).
  Bytes wrapKey = Of(invitation.GetBytes(), 16);
  // The GUID has only 16 bytes; zeros fill it up to the 32 bytes of the key.
  wrapKey.resize(32, 0);
  const Bytes item = XtsEcbOracle(Of(invitationKey.GetKeyBuf(), 32), 320, Of(block + 80, 320), 0);
  EXPECT_EQ(Bytes(item.begin() + 288, item.end()), XtsEcbOracle(wrapKey, 32, Of(m_xShareKey.GetKeyBuf(), 32), 1));

  CXParams received, answer;
  Move(request, received);
  CXInvite server(Server());
  ASSERT_TRUE(server.UseBlobFromClient(received, answer, &m_xAllow));
  EXPECT_EQ(answer.GetWritePos(), 0);
  ASSERT_EQ(m_xAllow.invited.size(), 1u);
  EXPECT_TRUE(m_xAllow.invited[0].first == m_xAccount && m_xAllow.invited[0].second == m_xGroup);
  // Both sides share one clock here, so the server has no creation time to adjust and stores the
  // record byte for byte.
  EXPECT_EQ(Decrypted(fileName), Of(block, 640));
}

TEST_F(InviteFlow, AcceptingWithTheRightKeyHandsOverTheShareKey) {
  const Invitation inv = Create(5, 0, "Bob@Example.org");
  ASSERT_TRUE(Exists(inv.fileName));
  // Taken before the accept, because a successful accept deletes the file.
  const Bytes stored = Decrypted(inv.fileName);
  const std::string shareKey(reinterpret_cast<const char *>(m_xShareKey.GetKeyBuf()), 32);
  // A search that ends at stored.end() found nothing: even with the file's own encryption removed,
  // the share key does not appear in plain form.
  EXPECT_EQ(std::search(stored.begin(), stored.end(), shareKey.begin(), shareKey.end()), stored.end());

  const int serverPaths = m_pServer->GetStorepathStore()->GetCount();
  const int clientPaths = m_pClient->GetStorepathStore()->GetCount();
  const Accepted a = Accept(inv, inv.key);
  EXPECT_TRUE(a.served && a.answered && a.unwrapped);
  // The one-operation keys of both sides leave no storage-path entry behind.
  EXPECT_EQ(m_pServer->GetStorepathStore()->GetCount(), serverPaths);
  EXPECT_EQ(m_pClient->GetStorepathStore()->GetCount(), clientPaths);
  EXPECT_TRUE(a.shareKey == m_xShareKey);
  EXPECT_FALSE(Exists(inv.fileName));
  // [37:1][30:the item as stored]
  CXParams answer;
  answer.SetBuffGet(a.answer.data(), int(a.answer.size()));
  bool status = false;
  ASSERT_TRUE(answer.IsNextParam(status) && answer.GetParam(status));
  EXPECT_TRUE(status);
  int count = 0;
  const unsigned char *item = static_cast<const unsigned char *>(answer.GetParamBlock(count));
  ASSERT_EQ(count, 320);
  // The server hands the item over still encrypted, as it was stored. Only the client opens it,
  // with the invitation key.
  EXPECT_EQ(Of(item, 320), Bytes(stored.begin() + 80, stored.begin() + 400));
  EXPECT_TRUE(answer.IsEndOfData());
  // The name comes back in the inviter's spelling, while the receiver GUID below matches the
  // lower-case address.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.name.BufferUTF8Const())), "Bob@Example.org");
  CISGuidBase receiver;
  receiver.CreateGuidFromHashedString_IgnoreCase(CLBText("bob@example.org"));
  EXPECT_TRUE(a.receiver == receiver && a.account == m_xAccount && a.group == m_xGroup && a.accepting == m_xDevice);
  ASSERT_EQ(m_xAllow.accepted.size(), 1u);
  EXPECT_TRUE(m_xAllow.accepted[0] == m_xDevice);

  // Gone: a second accept fails.
  const Accepted again = Accept(inv, inv.key);
  EXPECT_FALSE(again.served || again.answered || again.unwrapped);
  EXPECT_FALSE(again.shareKey.IsValid());
}

// With one attempt, a single wrong key uses up the invitation, and the right key then comes too
// late. With two, a wrong key leaves one attempt and the right key still succeeds.
TEST_F(InviteFlow, WrongKeysCostAttempts) {
  {
    const Invitation inv = Create(1);
    CAssertProbe probe;
    EXPECT_FALSE(Accept(inv, KeyOf(99)).served);
    EXPECT_FALSE(Exists(inv.fileName));
    EXPECT_FALSE(Accept(inv, inv.key).unwrapped);
  }
  const Invitation inv = Create(2);
  {
    CAssertProbe probe;
    const Accepted wrong = Accept(inv, KeyOf(98));
    EXPECT_FALSE(wrong.served || wrong.answered || wrong.unwrapped);
  }
  ASSERT_TRUE(Exists(inv.fileName));
  const Bytes stored = Decrypted(inv.fileName);
  // Bytes 72 to 75 hold the attempt count as a little-endian 32-bit number: 2 - 1 = 1.
  EXPECT_EQ(Bytes(stored.begin() + 72, stored.begin() + 76), (Bytes{1, 0, 0, 0}));
  const Accepted right = Accept(inv, inv.key);
  EXPECT_TRUE(right.served && right.unwrapped);
  EXPECT_TRUE(right.shareKey == m_xShareKey);
  EXPECT_FALSE(Exists(inv.fileName));
}

TEST_F(InviteFlow, AnAttemptCountAtItsLowestIsUsedUpAtTheFirstAccept) {
  // The server stores the count of the client's record as it comes.
  CXInvite client(Client());
  ASSERT_TRUE(client.CreateInvite1(m_xAccount, CLBText("bob"), m_xGroup, m_xShareKey, 0, 3));
  // CreateInvite1 would never store this value, so it is written straight into the record.
  // Subtracting one from INT32_MIN overflows and could wrap to a huge positive count; the
  // invitation must instead be refused and removed, even with the right key.
  client.__GetRecord().m_nAttempts = INT32_MIN;
  CXParams request, received, answer;
  ASSERT_TRUE(client.GetInviteBlobToSend(request));
  Move(request, received);
  {
    CXInvite server(Server());
    ASSERT_TRUE(server.UseBlobFromClient(received, answer, &m_xAllow));
  }
  Invitation inv;
  ASSERT_TRUE(client.CreateInvite2(inv.guid, inv.key));
  inv.fileName = client.__GetFileNameGuid();
  ASSERT_TRUE(Exists(inv.fileName));
  CAssertProbe probe;
  EXPECT_FALSE(Accept(inv, inv.key).served);
  EXPECT_FALSE(Exists(inv.fileName));
}

TEST_F(InviteFlow, ExpiryCapsEveryInvitation) {
  const __int64 start = ISTime::ISGetSystemTime();
  const Invitation inv = Create(5, start + 60 * kDay);
  // The requested expiry is still 28 days away at this point, so the refusal can only come from
  // the upper limit on the lifetime.
  m_xClock.SetTime(1700000000 + 32 * 86400);
  EXPECT_FALSE(Accept(inv, inv.key).served);
  EXPECT_FALSE(Exists(inv.fileName));

  // A creation time in the future counts as now, with the expiry moved back by as much; creation and
  // expiry 0 never expire.
  const __int64 now = ISTime::ISGetSystemTime();
  // Row 2 is one second ahead (10,000,000 ticks) and has no expiry. In row 4 both times move back
  // 2 days, leaving an expiry of now + 7 days, still valid. In row 5 the same shift turns now + 1
  // day into now - 1 day, expired. In row 6 an expiry of 0 is not shifted, or it would become a
  // time in the past.
  const struct {
    __int64 created, expiry;
    bool expired;
  } cases[] = {{0, 0, false},
               {now + 10000000, 0, false},
               {0, 1, true},
               {now + 2 * kDay, now + 9 * kDay, false},
               {now + 2 * kDay, now + kDay, true},
               {now + 40 * kDay, 0, false}};
  for (const auto &c : cases) {
    CXInvite w(Server());
    w.__GetRecord().m_i64Created = c.created;
    w.__GetRecord().m_i64Expiry = c.expiry;
    EXPECT_EQ(w.__ExpireTest(), c.expired) << c.created << " " << c.expiry;
  }
}

TEST_F(InviteFlow, ACreationTimeAheadOfTheServerClockCountsAsMadeNow) {
  const __int64 base = ISTime::ISGetSystemTime();
  // Covers a small clock difference of two seconds and a large one of two days.
  for (const int ahead : {2, 2 * 86400}) {
    SCOPED_TRACE(ahead);
    // Made by a client whose clock runs ahead, with the default lifetime of 7 days.
    Invitation made[2];
    // Two invitations are needed because an accept consumes one: the first is accepted at once,
    // the second waits for its expiry.
    for (Invitation &inv : made) {
      m_xClock.SetTime(1700000000 + ahead);
      CXInvite client(Client());
      ASSERT_TRUE(client.CreateInvite1(m_xAccount, CLBText("bob"), m_xGroup, m_xShareKey, 0, 5));
      CXParams request, received, answer;
      ASSERT_TRUE(client.GetInviteBlobToSend(request));
      ASSERT_TRUE(client.CreateInvite2(inv.guid, inv.key));
      inv.fileName = client.__GetFileNameGuid();
      // One fake clock serves both contexts, so it is turned back between the client's part and
      // the server's part.
      m_xClock.SetTime(1700000000);
      Move(request, received);
      CXInvite server(Server());
      ASSERT_TRUE(server.UseBlobFromClient(received, answer, &m_xAllow));
    }
    // Stored as made by the server's clock: created now, expiring 7 days from now.
    const Bytes stored = Decrypted(made[0].fileName);
    __int64 created = 0, expiry = 0;
    // The creation time lies at byte 56 and the expiry at byte 64. For two days ahead the client
    // sent base + 2 and base + 9 days; the server moves both back by 2 days.
    std::memcpy(&created, stored.data() + 56, 8);
    std::memcpy(&expiry, stored.data() + 64, 8);
    EXPECT_EQ(created, base);
    EXPECT_EQ(expiry, base + 7 * kDay);

    const Accepted now = Accept(made[0], made[0].key);
    EXPECT_TRUE(now.served && now.answered && now.unwrapped);
    EXPECT_TRUE(now.shareKey == m_xShareKey);
    // The lifetime runs from the server's clock, not from the client's.
    m_xClock.SetTime(1700000000 + 7 * 86400 + 1);
    // The clock is one second past the server's expiry. By the client's clock the invitation would
    // still have at least one second left, even when it ran only two seconds ahead, so keeping the
    // client's expiry would fail here.
    EXPECT_FALSE(Accept(made[1], made[1].key).served);
    EXPECT_FALSE(Exists(made[1].fileName));
    // The next round compares against base again, so the clock must return to it.
    m_xClock.SetTime(1700000000);
  }
}

// Measured against the accepted form of kind 51, format 0 and 640 bytes, each case changes one
// thing: the kind, the length or the format.
TEST_F(InviteFlow, MalformedRequestsFailWithoutAnAnswer) {
  const Bytes record(640, 7);
  const Bytes shortRecord(639, 7);
  const struct {
    int kind, format;
    const Bytes *block;
  } cases[] = {{53, 0, &record}, {51, 0, &shortRecord}, {51, 1, &record}};
  for (const auto &c : cases) {
    CXParams request, received, answer;
    request.AddParam(c.kind);
    request.AddParam(c.format);
    request.AddParam(GuidOf(9));
    request.AddParamBlock(c.block->data(), int(c.block->size()));
    request.AddTag(EParamTag_End);
    Move(request, received);
    CAssertProbe probe;
    CXInvite server(Server());
    EXPECT_FALSE(server.UseBlobFromClient(received, answer, &m_xAllow)) << c.kind;
    EXPECT_EQ(answer.GetWritePos(), 0);
  }
  // The shape of a request is checked before the authority is asked.
  EXPECT_TRUE(m_xAllow.invited.empty());
}

TEST_F(InviteFlow, FailureAnswersCarryFreshRandomBlocks) {
  const Invitation inv = Create(5);
  CAssertProbe probe;
  // Two wrong keys against five attempts, so the invitation still exists when its file is read
  // below.
  const Accepted a = Accept(inv, KeyOf(50)), b = Accept(inv, KeyOf(51));
  ASSERT_EQ(a.answer.size(), b.answer.size());
  ASSERT_GT(a.answer.size(), 320u);
  // Same length but different bytes: a failure answer is not a fixed pattern.
  EXPECT_NE(a.answer, b.answer);
  const Bytes stored = Decrypted(inv.fileName);
  // The real item must not be contained in a failure answer, or a wrong key would still yield the
  // encrypted share key.
  EXPECT_EQ(std::search(a.answer.begin(), a.answer.end(), stored.begin() + 80, stored.begin() + 400), a.answer.end());
}

TEST_F(InviteFlow, TheSessionMustBeEntitled) {
  m_xAllow.invite = false;
  CXInvite client(Client());
  ASSERT_TRUE(client.CreateInvite1(m_xAccount, CLBText("bob"), m_xGroup, m_xShareKey, 0, 0));
  CXParams request, received, answer;
  ASSERT_TRUE(client.GetInviteBlobToSend(request));
  Move(request, received);
  {
    CXInvite server(Server());
    EXPECT_FALSE(server.UseBlobFromClient(received, answer, &m_xAllow));
  }
  EXPECT_FALSE(Exists(client.__GetFileNameGuid()));
  {
    // No authority at all: refused, with an assertion.
    CXParams again;
    // The first reader has already been read by the server, so the same request is moved into a
    // new one.
    Move(request, again);
    CAssertProbe probe;
    CXInvite server(Server());
    EXPECT_FALSE(server.UseBlobFromClient(again, answer, nullptr));
    EXPECT_EQ(probe.Count(), 1);
  }
  EXPECT_FALSE(Exists(client.__GetFileNameGuid()));

  m_xAllow.invite = true;
  const Invitation inv = Create(2);
  m_xAllow.accept = false;
  const Accepted a = Accept(inv, inv.key);
  EXPECT_FALSE(a.served);
  // A session without the right to accept gets no bytes at all, unlike a wrong key, which gets a
  // block of random data.
  EXPECT_TRUE(a.answer.empty());
  const Bytes stored = Decrypted(inv.fileName);
  // The count is still 2: entitlement is checked before an attempt is charged, so a session that
  // may not accept cannot use up an invitation.
  EXPECT_EQ(Bytes(stored.begin() + 72, stored.begin() + 76), (Bytes{2, 0, 0, 0}));
}

TEST_F(InviteFlow, AChangedWrappedKeyIsRefusedByTheShareKeyCheck) {
  const Invitation inv = Create(5);
  {
    // One byte of the wrapped key changes inside the stored item.
    CXInvite server(Server());
    // The file name must be set first, since it decides which file __SaveLoadFile reads (false) or
    // writes (true).
    server.__SetFileNameGuid(inv.fileName);
    ASSERT_TRUE(server.__SaveLoadFile(false));
    // The wrapped key occupies item bytes 288 to 319, so byte 300 is its byte 12. The item is
    // encrypted in 16-byte blocks, so the damage stays within bytes 288 to 303 and the fields
    // before the key survive.
    reinterpret_cast<unsigned char *>(&server.__GetRecord().m_xItem)[300] ^= 0x01;
    ASSERT_TRUE(server.__SaveLoadFile(true));
  }
  CXAESKey check;
  // check is derived from the genuine share key, so a recovered key can be compared with it
  // without passing the share key itself.
  m_xShareKey.GetEncryptedKeyAndHash(&check);
  CAssertProbe probe;
  const Accepted a = Accept(inv, inv.key, &check);
  EXPECT_TRUE(a.served && a.answered);  // the GUIDs still match
  EXPECT_FALSE(a.unwrapped);
  EXPECT_FALSE(a.shareKey.IsValid());
  EXPECT_EQ(probe.Count(), 1);

  // Without the check the changed key would pass.
  const Invitation other = Create(5);
  {
    CXInvite server(Server());
    server.__SetFileNameGuid(other.fileName);
    ASSERT_TRUE(server.__SaveLoadFile(false));
    reinterpret_cast<unsigned char *>(&server.__GetRecord().m_xItem)[300] ^= 0x01;
    ASSERT_TRUE(server.__SaveLoadFile(true));
  }
  const Accepted unchecked = Accept(other, other.key);
  EXPECT_TRUE(unchecked.unwrapped);
  // The accept reports success with a wrong share key, so a caller that passes no check learns
  // nothing of the change.
  EXPECT_FALSE(unchecked.shareKey == m_xShareKey);
  // The right key passes the check.
  const Invitation good = Create(5);
  EXPECT_TRUE(Accept(good, good.key, &check).unwrapped);
}

TEST_F(InviteFlow, TheStoreRemovesExpiredInvitationsWhenItOpens) {
  EXPECT_TRUE(Server()->GetSuffix().isEqual(CLBText("__Invite.bin")));
  // A client context has no invitation store, so both folder and suffix are empty.
  EXPECT_TRUE(Client()->GetFolder().isEmpty());
  EXPECT_TRUE(Client()->GetSuffix().isEmpty());
  const __int64 now = ISTime::ISGetSystemTime();
  const Invitation a = Create(5), b = Create(5), expired = Create(5, now + kDay);
  // Two days on, the default lifetime of a and b still has five days to run, while the third
  // invitation ended a day ago.
  m_xClock.SetTime(1700000000 + 2 * 86400);
  // Opening a second server context on the same store triggers the sweep; no accept is involved.
  CXPointer<CXX> reopened(CXX::NewObject(EStorage_Server, m_pCommon.get(), m_pSettings.get(), nullptr, true));
  EXPECT_TRUE(Exists(a.fileName) && Exists(b.fileName));
  EXPECT_FALSE(Exists(expired.fileName));

  const Invitation forCarol = Create(5, 0, "Carol");
  CISGuidBase bob, carol;
  bob.CreateGuidFromHashedString_IgnoreCase(CLBText("bob@example.org"));
  carol.CreateGuidFromHashedString_IgnoreCase(CLBText("carol"));
  CXInvite sweep(Server());
  // Counts only a and b. The expired invitation had the same receiver but was already removed.
  EXPECT_EQ(sweep.RemoveInvitesForReceiver(bob), 2);
  EXPECT_TRUE(Exists(forCarol.fileName));
  // The invitation was made for "Carol" and is found through the hash of "carol".
  EXPECT_EQ(sweep.RemoveInvitesForReceiver(carol), 1);
  EXPECT_FALSE(Exists(forCarol.fileName));
}

TEST_F(InviteFlow, AnUnreadableInvitesFolderIsReportedNotTakenForEmpty) {
  const Invitation a = Create(5);
  CISGuidBase bob;
  bob.CreateGuidFromHashedString_IgnoreCase(CLBText("bob@example.org"));
  // The parent folders must be passable for the unprivileged user, so that the Invites folder
  // alone blocks the access.
  for (const std::string &p : {m_xDir.Path(), m_xDir.File("store"), m_xDir.File("store") + "/SERV"})
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  ASSERT_EQ(chmod(Folder().c_str(), 0), 0);
  bool honoured = false;
  {
    CUnprivileged user;
    // Root can read a folder whatever its mode, so the check is made only where mode 0 really
    // shuts the folder.
    honoured = CUnprivileged::Honoured(Folder());
    if (honoured) {
      CLogSink sink;
      CXInvite sweep(Server());
      // -1 keeps a failed read apart from 0, which would mean that no invitation matched.
      EXPECT_EQ(sweep.RemoveInvitesForReceiver(bob), -1);
      const auto lines = sink.LogLines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::pair<int, std::string> &l) {
        // rfind with position 0 tests for a prefix, so the folder path that follows in the message
        // does not matter.
        return l.first == 0 && l.second.rfind("Cannot read the invites folder (error 5): ", 0) == 0;
      }));
    }
  }
  // The rights come back before the skip and the checks below; otherwise the file could not be
  // reached on either path.
  ASSERT_EQ(chmod(Folder().c_str(), 0700), 0);
  if (!honoured) GTEST_SKIP() << "folder modes are not honoured here";
  EXPECT_TRUE(Exists(a.fileName));
  CXInvite sweep(Server());
  // The failed sweep removed nothing, so the same call now finds the one invitation.
  EXPECT_EQ(sweep.RemoveInvitesForReceiver(bob), 1);
}

// The probe counts on through the whole test, so each expected number is the previous one plus the
// assertion of the latest call. A new call in the middle shifts all numbers after it.
TEST_F(InviteFlow, EachSideReportsCallsOfTheOther) {
  CAssertProbe probe;
  CXInvite onServer(Server());
  onServer.CreateInvite1(m_xAccount, CLBText("x"), m_xGroup, m_xShareKey, 0, 0);
  EXPECT_EQ(probe.Count(), 1);
  CXParams p;
  onServer.GetInviteBlobToSend(p);
  EXPECT_EQ(probe.Count(), 2);
  onServer.AcceptInvite1(GuidOf(5), KeyOf(5), m_xDevice);
  EXPECT_EQ(probe.Count(), 3);
  onServer.GetAcceptBlobToSend(p);
  EXPECT_EQ(probe.Count(), 4);
  CXInvite onClient(Client());
  EXPECT_EQ(onClient.RemoveInvitesForReceiver(GuidOf(6)), 0);
  EXPECT_EQ(probe.Count(), 5);
  CXParams empty, answer;
  onClient.UseBlobFromClient(empty, answer, &m_xAllow);
  // Only a lower bound, because an empty request may raise further assertions beyond the one for
  // the wrong side.
  EXPECT_GE(probe.Count(), 6);
}

}  // namespace
