// The client side of directory command requests against a scripted client
// session: the request blobs, the time-out values, and how each answer, a
// lost connection or a time-out is reported.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "agptest_util.h"
#include "apiharness.h"
#include "assertprobe.h"
#include "logsink.h"
#include "xsync.h"

using namespace agptest;
using Bytes = std::vector<unsigned char>;

namespace {

// A client session that records each request and answers from a script.
class CScriptedClient : public CISSyncClient {
 public:
  // A status other than EParamStat_OK is handed straight back and the answer bytes are then
  // ignored, so a failure needs no answer.
  struct Reply {
    EParamStat status;
    Bytes answer;  // what follows the answer's 306 header
  };
  // The request and its time-out are recorded before the script is consulted, so a command that
  // fails or times out still counts as sent. Tests that expect nothing to be sent rely on this and
  // check that m_vRequests stays empty.
  EParamStat SendCommand(CISBlob &request, CISBlob &answer, int timeout) override {
    m_vRequests.emplace_back(request.GetBuffer(), request.GetBuffer() + request.GetWriteLength());
    m_vTimeouts.push_back(timeout);
    // An exhausted script behaves like a silent server. A command that sends one request more than
    // the test queued sees a time-out rather than reading an empty deque.
    if (m_dReplies.empty()) return EParamStat_Timeout;
    // The reply is copied because pop_front destroys the element that front() refers to.
    const Reply r = m_dReplies.front();
    m_dReplies.pop_front();
    if (r.status != EParamStat_OK) return r.status;
    // The local r is gone once this returns, while m_xAnswer is a member and lives as long as the
    // client.
    sessiondriver::ClientAnswer(answer, m_xAnswer, r.answer);
    return EParamStat_OK;
  }
  // A lost connection is therefore not played through this method. Tests queue
  // EParamStat_ConnectionLost or take the client away from the thread.
  bool IsConnected() const override { return true; }
  // Served oldest first, one for each request. A reply left over after a command means it sent
  // fewer requests than the test expected.
  std::deque<Reply> m_dReplies;
  // Grows in step with m_vTimeouts until a test clears it. Some tests clear this vector alone, and
  // from then on the same index no longer names the same request in both.
  std::vector<Bytes> m_vRequests;
  std::vector<int> m_vTimeouts;
  Bytes m_xAnswer;
};

Bytes Of(const CISBlob &b) { return Bytes(b.GetBuffer(), b.GetBuffer() + b.GetWriteLength()); }
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Builds a run of tags without data, which is enough for answers made of a status and an end tag.
Bytes Tags(std::initializer_list<EBlobTag> tags) {
  CISBlob b;
  for (EBlobTag t : tags) b.AddTagOnly(t);
  return Of(b);
}

// A command given to m_xSync reaches the scripted client through m_pThread. A test queues its
// replies first, runs the command, then looks at the recorded request and at the last status kept
// in m_xSync.
class Send : public Store {
 protected:
  // m_xSync is built from Common() and Root(), which come from the Store base and so exist before
  // any member here. The password cache is cleared at both ends, so a password cached by one test
  // cannot satisfy a lookup in the next.
  Send() : Store(EStorage_Client), m_xSync(Common(), Root()) {
    CISPwd::ClearCache(Root(), true);
    m_pThread = new CISSyncThread();
    m_pThread->SetSyncClient_(m_pClient.get());
    m_xSync.SetSyncThread_(m_pThread.get());
  }
  // The thread is detached here while it still exists. Members are then destroyed in reverse order
  // of declaration: m_xSync, the thread, and last the client that the thread was given as a plain
  // pointer.
  ~Send() override {
    CISPwd::ClearCache(Root(), true);
    m_xSync.SetSyncThread_(nullptr);
  }
  // Must be called before the command that is to receive it, and once per expected request. A
  // command followed by a synchronisation needs two replies, in that order.
  void Reply(EParamStat status, const Bytes &answer = Bytes()) { m_pClient->m_dReplies.push_back({status, answer}); }
  // The request after its 305 header and number.
  CISBlob Request(size_t i) {
    // at() throws if request i was never sent, so a missing request fails the test instead of
    // reading past the vector. The returned blob is positioned behind the request number, and the
    // caller goes on reading with the command's own tag. The number is only checked to be 1 or
    // more, not to have a particular value.
    CISBlob b;
    b.SetBuffer(m_pClient->m_vRequests.at(i).data(), int(m_pClient->m_vRequests.at(i).size()));
    EXPECT_EQ(b.GetNextTag(), EBlobTag_ToServer);
    EXPECT_EQ(b.GetNextTag(), EBlobTag__RequestID);
    int n = 0;
    EXPECT_TRUE(b.GetData(n));
    EXPECT_GE(n, 1);
    return b;
  }
  // Fills the fields a test does not vary with values that differ from each other, such as "n2",
  // "t3", 5 and 6, so that a swapped field shows when the record is read back. usePwd asks for the
  // cached password and a non-null newPwd adds a new one. An empty name together with a GUID
  // addresses the account by GUID.
  bool Older(EAGPCommand c, bool usePwd, const CStringW *newPwd, const std::string &name,
             const CISGuidBase &guid = CISGuidBase()) {
    return Set()->AGP_Command_Send_(m_xSync, c, usePwd, newPwd, T(name), T("n2"), T("t3"), T(""), guid, CISGuidBase(),
                                    5, 6, CXKeyHash(3), EKeyInfo(0));
  }

  // The order of these three members matters: each is declared after the one it depends on, so it
  // is destroyed before it.
  CXPointer<CScriptedClient> m_pClient{new CScriptedClient()};
  CXPointer<CISSyncThread> m_pThread;
  CXSync m_xSync;
};

// An answer of a tag-52 request: 35, 50 with the stream, the records, 200.
Bytes CommandAnswer(const CXParams &stream, const Bytes &records = Bytes()) {
  CISBlob b;
  b.AddTagOnly(EBlobTag_Status_OK);
  b.AddTag(EBlobtagX_TV_Answer, stream);
  return Concat({Of(b), records, Tags({EBlobTag_EOF})});
}

// An account record as a server writes it: GUID, change counter and time,
// status, name, key info.
Bytes AccountRecord(const CISGuidBase &guid, const std::string &name, EStatus status) {
  // The change counter is fixed at 4 and the key info at 0, because the tests look the account up
  // by GUID and compare only name and status. The name is written with its explicit length,
  // without a terminating zero.
  CISBlob b;
  b.AddTagOnly(EBlobTag_CXAccount);
  b.AddTag(EBlobTag_DataBaseNO, guid);
  b.AddTag(EBlobTag_Field2, 4LL);
  b.AddTag(EBlobTag_Field3, 1700000000LL);
  b.AddTag(EBlobTag_Field4, status);
  b.AddTag(EBlobTag_Field5, reinterpret_cast<const UTF8 *>(name.c_str()), int(name.size()));
  b.AddTag(EBlobTag_Field6, 0LL);
  b.AddTagOnly(EBlobTag_CXAccount_End);
  return Of(b);
}

// The same CXParams object carries the command out and brings the answer stream back. After the
// send, reading command gives the server's result and no longer the request.
TEST_F(Send, ACommandGoesOutAsTag52AndItsAnswerStreamAndRecordsComeBack) {
  const CISGuidBase guid = G(0x51, 0xAA);
  CXParams stream(1024, 1024);
  stream.AddParam(guid);
  stream.AddStatus(EParamStat_OK);
  Reply(EParamStat_OK, CommandAnswer(stream, AccountRecord(guid, "nora", EStatus_Active)));

  CXParams command(1024, 1024);
  ASSERT_TRUE(apiharness::WriteCommand(command, EParamTag_TV_OpenAccount, guid, Pwd("nora-pw")));
  // The stream has to be copied before the send, because the send replaces its content with the
  // answer. The copy is compared below with what travelled inside the request.
  const Bytes sentStream(command.GetWriteBuffer(), command.GetWriteBuffer() + command.GetWritePos());
  EXPECT_EQ(Set()->AGP_TV_Command_Send(m_xSync, command), EParamStat_OK);

  // Commands sent as a stream wait 80, whereas the older commands below wait 120.
  ASSERT_EQ(m_pClient->m_vTimeouts, std::vector<int>{80});
  CISBlob request = Request(0);
  EXPECT_EQ(request.GetNextTag(), EBlobtagX_TV_Command);
  CXParams carried;
  ASSERT_TRUE(request.GetData(carried));
  EXPECT_EQ(Bytes(carried.GetReadBuffer(), carried.GetReadBuffer() + carried.GetReadLength()), sentStream);
  EXPECT_EQ(request.GetNextTag(), EBlobTag_EOF);
  EXPECT_TRUE(request.IsEndOfBlob());

  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_OK);
  CISGuidBase result;
  EXPECT_EQ(apiharness::ReadResult(command, result), EParamStat_OK);
  EXPECT_EQ(result, guid);
  // The test put no such account into the store, so finding it shows that the record behind the
  // answer stream was applied.
  CXPointer<CXAccount> copy = Root()->GetAccountPointer(guid, EAuto_Find, false);
  ASSERT_TRUE(copy);
  EXPECT_EQ(std::string(copy->GetName().BufferCharConst()), "nora");
  EXPECT_EQ(copy->GetStatus(), EStatus_Active);
}

// Two results are kept apart: the send returns OK because an answer stream arrived, while the
// command's own failure, EParamStat_Exists, is read from that stream. The GUID of the existing
// account comes with the failure and is still readable.
TEST_F(Send, AFailedCommandAnswerKeepsItsStatusInTheStream) {
  CXParams stream(1024, 1024);
  stream.AddParam(G(0x52, 0xAA));
  stream.AddStatus(EParamStat_Exists);
  Reply(EParamStat_OK, CommandAnswer(stream));
  CXParams command(1024, 1024);
  apiharness::WriteCommand(command, EParamTag_TV_CreateAccount, T("nora"));
  EXPECT_EQ(Set()->AGP_TV_Command_Send(m_xSync, command), EParamStat_OK);
  CISGuidBase existing;
  EXPECT_EQ(apiharness::ReadResult(command, existing), EParamStat_Exists);
  EXPECT_EQ(existing, G(0x52, 0xAA));
}

TEST_F(Send, AnAnswerWithoutTheStreamIsAFailure) {
  // Two status tags are sent so that the test can tell which one is kept: the last status must be
  // the first of them, EBlobTag_Status_ParameterError.
  Reply(EParamStat_OK, Tags({EBlobTag_Status_ParameterError, EBlobTag_Status_Error, EBlobTag_EOF}));
  CXParams command(1024, 1024);
  apiharness::WriteCommand(command, EParamTag_TV_CreateAccount, T("nora"));
  CAssertProbe probe;
  EXPECT_EQ(Set()->AGP_TV_Command_Send(m_xSync, command), EParamStat_Error);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_ParameterError);
}

TEST_F(Send, ATransportFailureIsReturnedWithLastStatus36AndAnEmptiedStream) {
  for (EParamStat failure : {EParamStat_Timeout, EParamStat_ConnectionLost}) {
    SCOPED_TRACE(int(failure));
    Reply(failure);
    // The last status starts as OK, so the check below cannot pass on a value left by the previous
    // round.
    m_xSync.SetLastStatus(EBlobTag_Status_OK);
    CXParams command(1024, 1024);
    apiharness::WriteCommand(command, EParamTag_TV_CreateAccount, T("nora"));
    EXPECT_EQ(Set()->AGP_TV_Command_Send(m_xSync, command), failure);
    EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_Error);
    // Both the read length and the write position must be zero. Otherwise a caller that ignores
    // the returned status could read its own command bytes as if they were the answer.
    EXPECT_EQ(command.GetReadLength(), 0);
    EXPECT_EQ(command.GetWritePos(), 0);
  }
}

// The thread stays attached and only its client is missing. The stream command reports this as
// ConnectionLost, while the older form has a bool result and returns false.
TEST_F(Send, WithoutAClientSessionTheConnectionIsLost) {
  m_pThread->SetSyncClient_(nullptr);
  CXParams command(1024, 1024);
  apiharness::WriteCommand(command, EParamTag_TV_CreateAccount, T("nora"));
  EXPECT_EQ(Set()->AGP_TV_Command_Send(m_xSync, command), EParamStat_ConnectionLost);
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_Error);
  EXPECT_FALSE(Older(EAGPCommand(2), false, nullptr, "nora"));
}

// An older command's record: the fields, then the password elements.
struct Older58 {
  // The fields stand in the order in which they travel: command, four texts, two GUIDs, then n, x,
  // k and i. ReadOlder passes them to GetMulti in this order, so a change to the record has to be
  // made in both places.
  EAGPCommand c = EAGPCommand_None;
  CLBText t1, t2, t3, t4;
  CISGuidBase g1, g2;
  int n = 0;
  __int64 x = 0;
  CXKeyHash k;
  EKeyInfo i = EKeyInfo(0);
  std::vector<CISPwd> pwds;
};
Older58 ReadOlder(CISBlob &b) {
  Older58 r;
  EXPECT_TRUE(b.GetMulti(EBlobtagX_AGPCommand, r.c, r.t1, r.t2, r.t3, r.t4, r.g1, r.g2, r.n, r.x, r.k, r.i));
  // The record holds no count of passwords, so elements are taken for as long as the next tag is a
  // password. Peeking leaves the first other tag unread for the end check below, which makes any
  // unexpected element after the passwords a failure.
  while (!b.IsEndOfBlob() && b.PeekNextTag() == EBlobTag_Pwd) {
    b.GetNextTag();
    CISPwd p;
    EXPECT_TRUE(b.GetData(p));
    r.pwds.push_back(p);
  }
  EXPECT_EQ(b.GetNextTag(), EBlobTag_EOF);
  return r;
}

Bytes Answer(EBlobTag first) { return Tags({first, EBlobTag_EOF}); }

TEST_F(Send, AnOlderCommandCarriesItsRecordAndTheCachedPassword) {
  Pwd("nora-password").CachePwd(Root(), T("nora"));
  Reply(EParamStat_OK, Answer(EBlobTag_Status_Deleted));
  EXPECT_TRUE(Older(EAGPCommand(1), true, nullptr, "nora"));
  ASSERT_EQ(m_pClient->m_vTimeouts, std::vector<int>{120});
  CISBlob request = Request(0);
  // ReadOlder continues from where Request stopped, so the blob must not be read in between.
  const Older58 r = ReadOlder(request);
  EXPECT_EQ(int(r.c), 1);
  EXPECT_EQ(std::string(r.t1.BufferCharConst()), "nora");
  EXPECT_EQ(std::string(r.t2.BufferCharConst()), "n2");
  EXPECT_EQ(std::string(r.t3.BufferCharConst()), "t3");
  EXPECT_EQ(r.n, 5);
  EXPECT_EQ(r.x, 6);
  ASSERT_EQ(r.pwds.size(), 1u);
  EXPECT_EQ(r.pwds[0], Pwd("nora-password"));

  // Without the password: no password element.
  Reply(EParamStat_OK, Answer(EBlobTag_Status_Deleted));
  EXPECT_TRUE(Older(EAGPCommand(2), false, nullptr, "nora"));
  CISBlob second = Request(1);
  EXPECT_TRUE(ReadOlder(second).pwds.empty());
}

// The old password always comes first in the record and the new one second. Both are tied to
// whatever addresses the account: with the name "nora" the cache is searched by name and the new
// value is built from the name; with an empty name the GUID takes over both roles.
TEST_F(Send, ANewPasswordFollowsTheCachedOneAndIsDerivedFromTheNameOrTheGuid) {
  const CStringW fresh(L"a-new-password");
  Pwd("nora-password").CachePwd(Root(), T("nora"));
  Reply(EParamStat_OK, Answer(EBlobTag_Status_Deleted));
  EXPECT_TRUE(Older(EAGPCommand(6), true, &fresh, "nora"));
  CISBlob byName = Request(0);
  const Older58 r = ReadOlder(byName);
  ASSERT_EQ(r.pwds.size(), 2u);
  EXPECT_EQ(r.pwds[0], Pwd("nora-password"));
  EXPECT_EQ(r.pwds[1], CISPwd(CStringW(T("nora")), fresh));

  const CISGuidBase account = G(0x53, 0xAA);
  Pwd("guid-password").CachePwd(Root(), account);
  Reply(EParamStat_OK, Answer(EBlobTag_Status_Deleted));
  EXPECT_TRUE(Older(EAGPCommand(6), true, &fresh, "", account));
  CISBlob byGuid = Request(1);
  const Older58 g = ReadOlder(byGuid);
  ASSERT_EQ(g.pwds.size(), 2u);
  EXPECT_EQ(g.pwds[0], Pwd("guid-password"));
  EXPECT_EQ(g.pwds[1], CISPwd(account, fresh));
}

TEST_F(Send, PasswordFaultsAreReportedBeforeAnythingIsSent) {
  // No cached password for the account.
  EXPECT_FALSE(Older(EAGPCommand(3), true, nullptr, "nora"));
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_OldPasswordFormatError);
  // A new password too short to be a password.
  Pwd("nora-password").CachePwd(Root(), T("nora"));
  const CStringW shortText(L"short");
  CAssertProbe probe;
  // The cached password is in place by now, so the check of the old password passes and it is the
  // five-character new text that stops the command.
  EXPECT_FALSE(Older(EAGPCommand(6), true, &shortText, "nora"));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_NewPasswordFormatError);
  EXPECT_TRUE(m_pClient->m_vRequests.empty());
}

TEST_F(Send, AnOlderCommandsResultFollowsItsFirstAnswerTag) {
  struct Case {
    int tag;
    bool result;
    int asserts;
  };
  // Tags 35, 37 and 124 count as success. Tags 36, 38, 41, 116, 118 and 123 are failures that
  // raise no assertion, while 39 and 50 are answers the command does not expect and raise one.
  const std::vector<Case> cases = {
      {116, false, 0}, {118, false, 0}, {123, false, 0}, {124, true, 0}, {35, true, 0},  {37, true, 0},
      {36, false, 0},  {38, false, 0},  {41, false, 0},  {39, false, 1}, {50, false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag);
    Reply(EParamStat_OK, Answer(EBlobTag(c.tag)));
    CAssertProbe probe;
    EXPECT_EQ(Older(EAGPCommand(2), false, nullptr, "nora"), c.result);
    EXPECT_EQ(probe.Count(), c.asserts);
    // The tag is kept as received, even when it is an unexpected one, so a caller can find out
    // more than the bool tells.
    EXPECT_EQ(int(m_xSync.GetLastStatus()), c.tag);
  }
}

TEST_F(Send, AnOlderCommandAnsweredOkAppliesTheRecordsThatFollow) {
  const CISGuidBase guid = G(0x54, 0xAA);
  // The leading tag is 37 rather than 35, which shows that records are applied after this success
  // answer too.
  Reply(EParamStat_OK,
        Concat({Tags({EBlobTag_Status_Exists}), AccountRecord(guid, "olga", EStatus_Suspended), Tags({EBlobTag_EOF})}));
  EXPECT_TRUE(Older(EAGPCommand(2), false, nullptr, "olga"));
  CXPointer<CXAccount> copy = Root()->GetAccountPointer(guid, EAuto_Find, false);
  ASSERT_TRUE(copy);
  EXPECT_EQ(std::string(copy->GetName().BufferCharConst()), "olga");
  EXPECT_EQ(copy->GetStatus(), EStatus_Suspended);
}

TEST_F(Send, AnOlderCommandNotAnsweredIsATimeout) {
  Reply(EParamStat_Timeout);
  m_xSync.SetLastStatus(EBlobTag_Status_OK);
  CLogSink log;
  CAssertProbe probe;
  EXPECT_FALSE(Older(EAGPCommand(2), false, nullptr, "nora"));
  // A time-out leaves a different last status here than on the stream path: ParameterError instead
  // of Error. Code that inspects the last status must know which kind of command was sent.
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_ParameterError);
  EXPECT_EQ(probe.Count(), 1);
  // The log may hold other lines, so one matching entry anywhere is enough.
  bool logged = false;
  for (const auto &l : log.LogLines())
    logged |= l.first == 0 && l.second.find("Communication timeout") != std::string::npos;
  EXPECT_TRUE(logged);
}

// The administration client's older command set over the same session.
class Family : public Send {
 protected:
  Family() {
    CAssertProbe quiet;  // binding a computer by hand is reported
    // kPC has its own initialiser, which runs before this constructor body, so it already holds
    // its value here.
    m_xSync.SetPCGuid(kPC);
  }
  // The working-set answer of the synchronisation that follows a command.
  void InStep() {
    // The inner blob has an end tag of its own and travels inside the status tag of the outer one,
    // which is closed separately. Call this after queueing the command's own reply, because
    // replies are served in order.
    CISBlob inner;
    inner.AddTagOnly(EBlobTag_22_InSync);
    inner.AddTagOnly(EBlobTag_EOF);
    CISBlob b;
    b.AddTagBlob(EBlobTag_Status_OK, inner);
    b.AddTagOnly(EBlobTag_EOF);
    Reply(EParamStat_OK, Of(b));
  }
  // The two passwords differ on purpose: the value found in a request tells whether the command
  // looked it up by account name or by GUID.
  void CacheBoth() {
    Pwd("nora-password").CachePwd(Root(), kNora.GetText());
    Pwd("guid-password").CachePwd(Root(), kA);
  }
  const CISGuidBase kA = G(0xA1, 0x01), kS = G(0x5E, 0x02), kD = G(0xDE, 0x03), kPC = G(0x71, 0xCC);
  const CStringW kNora{L"nora@b.cd"}, kDocs{L"docs"};
};

std::string Str(const CLBText &t) { return std::string(t.BufferCharConst()); }

TEST_F(Family, EachCommandSendsItsNumberItsFieldsAndThePasswordsOfItsMode) {
  // The default-constructed password is what a request carries in the old password's place when
  // only a given one is to be tested.
  const CISPwd zero, byName = Pwd("nora-password"), byGuid = Pwd("guid-password");
  const CStringW given(L"given-password"), fresh(L"fresh-password");
  bool authorised = false;
  // Each case pairs one call with the complete record it must produce, so a field the call does
  // not use is checked as well, for its empty value.
  struct Case {
    const char *name;
    std::function<bool(CXSync &)> run;
    int command;
    // The second text also marks how a share is addressed. "*" means it is given by the second
    // GUID. "**" means the second GUID field is taken by a third GUID argument, and the share's
    // GUID moves as text into text 3, as in the DeleteGPC and CreateGPC cases.
    std::vector<std::string> texts;  // texts 1 to 4
    CISGuidBase g1, g2;
    // What this number holds depends on the command: the full sync type arrives as 2, the
    // suspended status as 5, and the true flag of the restore as 1.
    int n;
    __int64 x;
    // Expected to be 1 wherever the call takes no key hash. The restore case passes 9 and must
    // find it here.
    __int64 keyHash;
    int keyInfo;
    std::vector<CISPwd> pwds;
  };
  const CISGuidBase none;
  const std::vector<Case> cases = {
      {"add account caches the given password first",
       [&](CXSync &x) { return x.AddAccount(kNora, given, true, EAKeyInfo(4)); },
       0,
       {"nora@b.cd", "", "", ""},
       none,
       none,
       0,
       0,
       1,
       4,
       {CISPwd(kNora, given)}},
      {"delete account by GUID",
       [&](CXSync &x) { return x.DeleteAccount(kA, given); },
       1,
       {"", "", "", ""},
       kA,
       none,
       0,
       0,
       1,
       0,
       {CISPwd(kA, given)}},
      {"account test with a password: a zero value, then the given one",
       [&](CXSync &x) { return x.DoesAccountExist(kNora, &given, &authorised); },
       2,
       {"nora@b.cd", "", "", ""},
       none,
       none,
       0,
       0,
       1,
       0,
       {zero, CISPwd(kNora, given)}},
      {"account test without a password",
       [&](CXSync &x) { return x.DoesAccountExist(kA, nullptr, nullptr); },
       2,
       {"", "", "", ""},
       kA,
       none,
       0,
       0,
       1,
       0,
       {}},
      {"get account by GUID",
       [&](CXSync &x) { return x.GetAccount(kA); },
       3,
       {"", "", "", ""},
       kA,
       none,
       0,
       0,
       1,
       0,
       {byGuid}},
      {"account name by GUID",
       [&](CXSync &x) { return x.ChangeAccountName(kA, CStringW(L"new@b.cd")); },
       5,
       {"", "", "new@b.cd", ""},
       kA,
       none,
       0,
       0,
       1,
       0,
       {byGuid}},
      {"password: the old value, then the new one",
       [&](CXSync &x) { return x.ChangePassword(kNora, given, fresh, false); },
       6,
       {"nora@b.cd", "", "", ""},
       none,
       none,
       0,
       0,
       1,
       0,
       {CISPwd(kNora, given), CISPwd(kNora, fresh)}},
      {"add share",
       [&](CXSync &x) { return x.AddGroup(kNora, kDocs, ESyncType_Full, kS, EGKeyInfo(8)); },
       9,
       {"nora@b.cd", "docs", "", ""},
       kS,
       none,
       2,
       0,
       1,
       8,
       {byName}},
      {"forced share deletion by GUIDs",
       [&](CXSync &x) { return x.DeleteGroupForced(kA, kS); },
       12,
       {"", "*", "", ""},
       kA,
       kS,
       0,
       0,
       1,
       0,
       {byGuid}},
      {"add node: this computer as the second GUID",
       [&](CXSync &x) { return x.AddGPC(kNora, kDocs, CStringW(L"/p"), CStringW(L"q"), 3); },
       16,
       {"nora@b.cd", "docs", "/p", "q"},
       none,
       kPC,
       3,
       0,
       1,
       0,
       {byName}},
      {"change node sends no password",
       [&](CXSync &x) { return x.ChangeGPC(kNora, kDocs, CStringW(L"/p"), CStringW(L"q"), 3); },
       17,
       {"nora@b.cd", "docs", "/p", "q"},
       none,
       kPC,
       3,
       0,
       1,
       0,
       {}},
      {"node deletion by GUIDs: the second GUID as text",
       [&](CXSync &x) { return x.DeleteGPC(kA, kS, kD); },
       18,
       {"", "**", GuidText(kS), ""},
       kA,
       kD,
       0,
       0,
       1,
       0,
       {}},
      {"account state",
       [&](CXSync &x) { return x.SetAccState(kNora, EStatus_Suspended); },
       21,
       {"nora@b.cd", "", "", ""},
       none,
       none,
       5,
       0,
       1,
       0,
       {byName}},
      {"node state",
       [&](CXSync &x) { return x.SetGPCState(kNora, kDocs, CStringW(), EStatus_Suspended); },
       23,
       {"nora@b.cd", "docs", "", ""},
       none,
       kPC,
       5,
       0,
       1,
       0,
       {}},
      {"restore",
       [&](CXSync &x) {
         // The arguments end up in different fields: true becomes 1 in n, 77 goes to x and 9 to
         // the key hash. The second GUID is not an argument; it is the computer set on m_xSync.
         return x.RequestRestoreOfGroup(kNora, kDocs, CStringW(L"/p"), CStringW(L"q"), kS, true, 77, CXKeyHash(9));
       },
       25,
       {"nora@b.cd", "docs", "/p", "q"},
       kS,
       kPC,
       1,
       77,
       9,
       0,
       {}},
      {"expiry",
       [&](CXSync &x) { return x.SetGrpExpired(kA, kS, 1000); },
       26,
       {"", "*", "", ""},
       kA,
       kS,
       0,
       1000,
       1,
       0,
       {byGuid}},
      {"description",
       [&](CXSync &x) { return x.SetGrpDescription(kA, kS, T("text")); },
       27,
       {"", "*", "text", ""},
       kA,
       kS,
       0,
       0,
       1,
       0,
       {byGuid}},
      {"create node",
       [&](CXSync &x) { return x.CreateGPC(kA, kS, kD); },
       28,
       {"", "**", GuidText(kS), ""},
       kA,
       kD,
       0,
       0,
       1,
       0,
       {}},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    // Cached again in every round, because commands in the table change the cache: adding an
    // account stores the given password and drops it again when refused.
    CacheBoth();
    // An error answer makes each command return false and keeps it from starting a
    // synchronisation. Each case therefore sends exactly one request, and request i belongs to
    // case i.
    Reply(EParamStat_OK, Answer(EBlobTag_Status_Error));
    EXPECT_FALSE(c.run(m_xSync));
    // This has to be an ASSERT, since the index used below is only right when the counts agree.
    ASSERT_EQ(m_pClient->m_vRequests.size(), i + 1);
    CISBlob request = Request(i);
    const Older58 r = ReadOlder(request);
    EXPECT_EQ(int(r.c), c.command);
    EXPECT_EQ(Str(r.t1), c.texts[0]);
    EXPECT_EQ(Str(r.t2), c.texts[1]);
    EXPECT_EQ(Str(r.t3), c.texts[2]);
    EXPECT_EQ(Str(r.t4), c.texts[3]);
    EXPECT_EQ(r.g1, c.g1);
    EXPECT_EQ(r.g2, c.g2);
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(r.x, c.x);
    EXPECT_EQ(r.k.GetValue(), c.keyHash);
    EXPECT_EQ(int(r.i), c.keyInfo);
    // Comparing whole vectors checks the number of passwords and their order, not just their
    // values.
    EXPECT_EQ(r.pwds, c.pwds);
  }
}

TEST_F(Family, PasswordModesStopACommandBeforeItIsSent) {
  // Cached mode without a cached password.
  EXPECT_FALSE(m_xSync.SuspendAccount(kNora));
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_OldPasswordFormatError);
  EXPECT_FALSE(m_xSync.SetGrpExpired(kA, kS, 5));
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_OldPasswordFormatError);
  // A new password that is no valid password value.
  const CStringW shortText(L"short");
  bool authorised = true;
  CAssertProbe probe;
  // No password is cached here, yet the refusal concerns the new one: this call sends a zero value
  // in the old password's place and so never needs the cache. The flag starts as true, which shows
  // that it is cleared even though nothing is sent.
  EXPECT_FALSE(m_xSync.DoesAccountExist(kNora, &shortText, &authorised));
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_NewPasswordFormatError);
  EXPECT_FALSE(authorised);
  // A device text on a node's state is refused.
  EXPECT_FALSE(m_xSync.SetGPCState(kNora, kDocs, CStringW(L"dev"), EStatus_Active));
  // One report comes from the short password and another from the device text. Calls may report
  // more than once, hence the lower bound.
  EXPECT_GE(probe.Count(), 2);
  EXPECT_TRUE(m_pClient->m_vRequests.empty());
}

TEST_F(Family, EachCommandSucceedsOnlyOnTheStatusItAsksFor) {
  struct Case {
    const char *name;
    std::function<bool(CXSync &)> run;
    EBlobTag answer;
    bool result;
    // Success does not imply a synchronisation: the suspend cases return true and send nothing
    // further. No failing case in the table is followed by one.
    bool syncs;
  };
  const CStringW pw(L"nora-password");
  const std::vector<Case> cases = {
      {"add account on 35", [&](CXSync &x) { return x.AddAccount(kNora, pw, false, EAKeyInfo(0)); }, EBlobTag_Status_OK,
       true, true},
      {"add account on 37", [&](CXSync &x) { return x.AddAccount(kNora, pw, false, EAKeyInfo(0)); },
       EBlobTag_Status_Exists, false, false},
      {"delete account on 124", [&](CXSync &x) { return x.DeleteAccount(kNora, pw); }, EBlobTag_Status_Deleted, true,
       true},
      {"delete account on 35", [&](CXSync &x) { return x.DeleteAccount(kNora, pw); }, EBlobTag_Status_OK, false, false},
      {"password on 35", [&](CXSync &x) { return x.ChangePassword(kNora, pw, CStringW(L"other-password"), false); },
       EBlobTag_Status_OK, true, true},
      {"suspend on 37", [&](CXSync &x) { return x.SuspendAccount(kNora); }, EBlobTag_Status_Exists, true, false},
      {"suspend on 124", [&](CXSync &x) { return x.SuspendAccount(kNora); }, EBlobTag_Status_Deleted, true, false},
      {"delete share on 35", [&](CXSync &x) { return x.DeleteGroup(kNora, kDocs); }, EBlobTag_Status_OK, true, true},
      {"delete share on 38", [&](CXSync &x) { return x.DeleteGroup(kNora, kDocs); }, EBlobTag_Status_Missing, false,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CacheBoth();
    m_pClient->m_vRequests.clear();
    Reply(EParamStat_OK, Answer(c.answer));
    // The second reply is queued only when a synchronisation is expected. An unexpected one would
    // raise the request count to 2, and a missing one would leave its reply in the script, which
    // the last check of the loop finds.
    if (c.syncs) InStep();
    EXPECT_EQ(c.run(m_xSync), c.result);
    EXPECT_EQ(m_pClient->m_vRequests.size(), c.syncs ? 2u : 1u);
    // The follow-up synchronisation keeps the command's status.
    EXPECT_EQ(m_xSync.GetLastStatus(), c.answer);
    EXPECT_TRUE(m_pClient->m_dReplies.empty());
  }
}

TEST_F(Family, ARefusedLoginClearsThePasswordItCached) {
  Reply(EParamStat_OK, Answer(EBlobTag_Status_Exists));
  // The login stores the password before it sends, since the request takes it from the cache. When
  // the answer is not 35 it has to be removed again, or later commands would go out with a
  // password the server did not accept.
  EXPECT_FALSE(m_xSync.AddAccount(kNora, CStringW(L"nora-password"), false, EAKeyInfo(0)));
  EXPECT_FALSE(CISPwd().IsCachedPwd(Root(), kNora));
  // A login that succeeded keeps it.
  Reply(EParamStat_OK, Answer(EBlobTag_Status_OK));
  InStep();
  EXPECT_TRUE(m_xSync.AddAccount(kNora, CStringW(L"nora-password"), false, EAKeyInfo(0)));
  EXPECT_TRUE(CISPwd().IsCachedPwd(Root(), kNora));
  EXPECT_TRUE(m_xSync.LogoffAccount(kNora));
  EXPECT_FALSE(CISPwd().IsCachedPwd(Root(), kNora));
}

// A refused authorisation still proves that the account exists, so that answer gives true with the
// flag false. Missing gives false quietly, while a general error also gives false but is reported.
TEST_F(Family, TheAccountTestMapsTheServersAnswer) {
  struct Case {
    EBlobTag answer;
    bool exists;
    bool authorised;
    int reports;
  };
  const std::vector<Case> cases = {
      {EBlobTag_Status_OK, true, true, 0},
      {EBlobTag_Status_Missing, false, false, 0},
      {EBlobTag_Status_NotAuthorized, true, false, 0},
      {EBlobTag_Status_Error, false, false, 1},
  };
  const CStringW pw(L"nora-password");
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.answer));
    Reply(EParamStat_OK, Answer(c.answer));
    // The flag starts as the opposite of the expected value, so a call that fails to write it is
    // noticed.
    bool authorised = !c.authorised;
    CAssertProbe probe;
    EXPECT_EQ(m_xSync.DoesAccountExist(kNora, &pw, &authorised), c.exists);
    EXPECT_EQ(authorised, c.authorised);
    EXPECT_EQ(probe.Count(), c.reports);
  }
  // A password without the flag that receives the answer: reported, and still sent.
  const size_t before = m_pClient->m_vRequests.size();
  Reply(EParamStat_OK, Answer(EBlobTag_Status_OK));
  CAssertProbe probe;
  EXPECT_TRUE(m_xSync.DoesAccountExist(kNora, &pw, nullptr));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(m_pClient->m_vRequests.size(), before + 1);
}

// This request has a tag of its own and carries just the name, with no command record and no
// password, so it cannot be read with ReadOlder.
TEST_F(Family, TheAccountNameTestIsACommandOfItsOwnAnswered35WhenTheNameIsInUse) {
  struct Case {
    EBlobTag answer;
    bool inUse;
    int reports;
  };
  for (const Case &c : std::vector<Case>{
           {EBlobTag_Status_OK, true, 0}, {EBlobTag_Status_Error, false, 0}, {EBlobTag_Status_Exists, false, 1}}) {
    SCOPED_TRACE(int(c.answer));
    // Cleared so that Request(0) is the request of this round.
    m_pClient->m_vRequests.clear();
    Reply(EParamStat_OK, Answer(c.answer));
    CAssertProbe probe;
    EXPECT_EQ(m_xSync.Server_IsAccountInUse(kNora), c.inUse);
    EXPECT_EQ(probe.Count(), c.reports);
    EXPECT_EQ(m_xSync.GetLastStatus(), c.answer);
    ASSERT_EQ(m_pClient->m_vRequests.size(), 1u);
    // The time-outs are not cleared with the requests, so the current one is at the back: in the
    // third round there are three time-outs but one request.
    EXPECT_EQ(m_pClient->m_vTimeouts.back(), 120);
    CISBlob request = Request(0);
    EXPECT_EQ(request.GetNextTag(), EBlobtagX_TestAccount);
    CLBText name;
    EXPECT_TRUE(request.GetData(name));
    EXPECT_EQ(Str(name), "nora@b.cd");
    EXPECT_EQ(request.GetNextTag(), EBlobTag_EOF);
  }
  // A name that is no account name is not asked about.
  m_pClient->m_vRequests.clear();
  // Both names are turned down locally: one has nothing between the at sign and the dot, the other
  // has no at sign at all.
  EXPECT_FALSE(m_xSync.Server_IsAccountInUse(CStringW(L"ab@.cd")));
  EXPECT_FALSE(m_xSync.VerifyAccountExist(CStringW(L"nora")));
  EXPECT_TRUE(m_pClient->m_vRequests.empty());
  // No answer.
  Reply(EParamStat_Timeout);
  CLogSink log;
  CAssertProbe probe;
  EXPECT_FALSE(m_xSync.Server_IsAccountInUse(kNora));
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_ParameterError);
  EXPECT_EQ(probe.Count(), 1);
  bool logged = false;
  for (const auto &l : log.LogLines())
    logged |= l.first == 0 && l.second.find("Communication timeout") != std::string::npos;
  EXPECT_TRUE(logged);
}

// The account has two shares and this computer has a node in the first one. That share is listed
// through its node and the second as a plain share, which gives 2 entries rather than 3.
TEST_F(Family, AGroupArrayListsSharesAndThisComputersNodesOnceEach) {
  CXPointer<CXAccount> nora = Account(1, "nora@b.cd"), other = Account(5, "zoe@b.cd");
  CXPointer<CXGroup> first = Share(nora, 2, "first"), second = Share(nora, 3, "second"), hers = Share(other, 6);
  CXPointer<CXPC> pc = Device(0x71);
  {
    CAssertProbe quiet;
    // The nodes in the array are those of the computer set here, so the GUID from the fixture is
    // replaced by that of the device created above.
    m_xSync.SetPCGuid(pc->GetGuid());
  }
  CXPointer<CXGPC> node = Node(first.get(), pc.get(), EStatus_Suspended);
  node->SetSyncPath(T("/data/first"));
  for (CXGroup *g : {first.get(), second.get(), hers.get()}) Set()->SetLocked(g, true);
  Set()->SetLocked(node.get(), true);

  std::vector<CXSyncGroupArray *> array;
  // The name is given in capitals to show that accounts are matched without regard to case.
  ASSERT_EQ(m_xSync.GA_BuildGroupArray(array, CStringW(L"NORA@b.cd")), 2);
  const CXSyncGroupArray *shareEntry = nullptr, *nodeEntry = nullptr;
  // The conditional picks which of the two pointers is assigned. An entry with m_pGPC set stands
  // for a node, and the test does not depend on the order of the entries.
  for (const CXSyncGroupArray *e : array) (e->m_pGPC ? nodeEntry : shareEntry) = e;
  ASSERT_TRUE(shareEntry && nodeEntry);
  EXPECT_EQ(CXSync::GA_GetGroup(shareEntry), CStringW(L"second"));
  EXPECT_FALSE(CXSync::GA_IsUsed(shareEntry));
  EXPECT_EQ(CXSync::GA_GetPath(shareEntry), CStringW(L"- (not used on this PC)"));
  EXPECT_EQ(CXSync::GA_GetStatus(shareEntry), EStatus_Active);
  EXPECT_EQ(CXSync::GA_GetGroup(nodeEntry), CStringW(L"first"));
  EXPECT_EQ(CXSync::GA_GetAccount(nodeEntry), CStringW(L"nora@b.cd"));
  EXPECT_TRUE(CXSync::GA_IsUsed(nodeEntry));
  EXPECT_EQ(CXSync::GA_GetPath(nodeEntry), CStringW(L"/data/first"));
  // The lowest of node 5, share 6 and account 6.
  EXPECT_EQ(CXSync::GA_GetStatus(nodeEntry), EStatus_Suspended);
  EXPECT_EQ(CXSync::GA_GetStatus(nullptr), EStatus_Active);

  // Every account: the other account's share too.
  EXPECT_EQ(m_xSync.GA_BuildGroupArray(array, CStringW()), 3);
  // The vector holds plain pointers, so the entries are given back through this call, which also
  // empties the vector.
  CXSync::GA_ReleaseGroupArray(array);
  EXPECT_TRUE(array.empty());
}

TEST_F(Family, AccountsAndSharesAreFoundLockedAndLetGoByName) {
  CXPointer<CXAccount> nora = Account(1, "nora@b.cd");
  CXPointer<CXGroup> docs = Share(nora, 2, "docs", ESyncType_Full);
  Set()->SetLocked(nora.get(), true);
  Set()->SetLocked(docs.get(), true);
  EXPECT_EQ(m_xSync.GetAccountGuid(T("NORA@b.cd")), nora->GetGuid());
  EXPECT_EQ(m_xSync.GetAccountGuid(T("zoe@b.cd")), CISGuidBase(EObjectType_Invalid));
  EXPECT_EQ(m_xSync.GetGroupGuid(nora->GetGuid(), CStringW(L"docs")), docs->GetGroupGuid());
  EXPECT_EQ(m_xSync.GetGroupGuid(nora->GetGuid(), CStringW(L"other")), CISGuidBase(EObjectType_Invalid));

  ESyncType type = ESyncType(0);
  CISGuidBase owner;
  // Starts as 9 so that the zero expected after the failed lookup must have been written by a
  // call.
  EGKeyInfo info = EGKeyInfo(9);
  EXPECT_TRUE(m_xSync.GetGroupSettings_(kNora, kDocs, type, owner, info));
  EXPECT_EQ(type, ESyncType_Full);
  // A failed lookup still fills the outputs with defaults: type 2, this computer as owner, key
  // info 0. Callers have to go by the return value, since the outputs look like real settings.
  EXPECT_FALSE(m_xSync.GetGroupSettings_(kNora, CStringW(L"other"), type, owner, info));
  EXPECT_EQ(type, ESyncType(2));
  EXPECT_EQ(owner, kPC);
  EXPECT_EQ(int(info), 0);

  EXPECT_FALSE(m_xSync.IsAccountLocked(kNora));
  EXPECT_TRUE(m_xSync.LockAccount(kNora));
  EXPECT_TRUE(m_xSync.IsAccountLocked(kNora));
  EXPECT_EQ(m_xSync.GetAccountCount(), 1);
  EXPECT_TRUE(m_xSync.UnlockAccount(kNora));
  EXPECT_FALSE(m_xSync.IsAccountLocked(kNora));
  // Unlocking reports whether there was a lock to release, so the second call in a row returns
  // false.
  EXPECT_FALSE(m_xSync.UnlockAccount(kNora));
  // An account the working set lacks is asked for, without a cached password not at all.
  EXPECT_FALSE(m_xSync.LockAccount(CStringW(L"zoe@b.cd")));
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_OldPasswordFormatError);
  // This covers the calls above as well: looking up, locking and unlocking an account that the
  // working set holds needs no request.
  EXPECT_TRUE(m_pClient->m_vRequests.empty());

  EXPECT_TRUE(m_xSync.UnlockGroup(nora->GetGuid(), docs->GetGroupGuid()));
  EXPECT_FALSE(m_xSync.LockGroup(kNora, CStringW(L"other")));
}

// The local part of a restore needs the account, the share and this computer's node in the store,
// so these are built first and m_xSync is bound to the same device.
TEST_F(Family, ARestoreWritesTheRecordsBackAndSynchronisesAnActiveAccount) {
  CXPointer<CXAccount> nora = Account(1, "nora@b.cd");
  CXPointer<CXGroup> docs = Share(nora, 2, "docs");
  CXPointer<CXPC> pc = Device(0x71);
  Node(docs.get(), pc.get());
  {
    CAssertProbe quiet;
    m_xSync.SetPCGuid(pc->GetGuid());
  }
  Reply(EParamStat_OK, Answer(EBlobTag_Status_OK));
  InStep();
  EXPECT_TRUE(m_xSync.RequestRestoreOfGroup(kNora, kDocs, CStringW(L"/p"), CStringW(), kS, false, 0, CXKeyHash(1)));
  // The restore command is the first request and the synchronisation after it the second, which is
  // why two replies were queued.
  EXPECT_EQ(m_pClient->m_vRequests.size(), 2u);
  // A share this computer has no node of: sent, then false.
  Reply(EParamStat_OK, Answer(EBlobTag_Status_OK));
  EXPECT_FALSE(
      m_xSync.RequestRestoreOfGroup(kNora, CStringW(L"other"), CStringW(), CStringW(), kS, false, 0, CXKeyHash(1)));
  // The command adds one request to the two before it and no synchronisation follows, so a false
  // result here does not mean that the server was not asked.
  EXPECT_EQ(m_pClient->m_vRequests.size(), 3u);
  // The value derived from the remember-password text is a valid GUID.
  EXPECT_TRUE(m_xSync.GetRememberPwdFlag(kNora));
}

}  // namespace
