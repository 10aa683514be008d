// The administration client against a scripted client session: the request
// streams of the directory commands, how their answers are read, this
// computer's registration and lock, the accounts it holds open and the
// working-set exchange with its retries.
#include "xsync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "agptest_util.h"
#include "assertprobe.h"
#include "fakeclock.h"
#include "logsink.h"
#include "xaccount.h"
#include "xaeskeystore.h"
#include "istime.h"
#include "xtcpstatus.h"

using namespace agptest;
using Bytes = std::vector<unsigned char>;

namespace {

// A client session that records each request and answers from a script;
// an empty script times out.
class CScriptedClient : public CISSyncClient {
 public:
  // Fills the answer body and returns the status of the exchange. The body counts only with
  // EParamStat_OK; with another status SendCommand drops it and leaves the caller's answer blob
  // alone.
  typedef std::function<EParamStat(Bytes &answer)> FReply;
  // The request is recorded before the script is looked at, so an exchange that times out or fails
  // still counts in Sent(). One reply is used up per call, from the front. m_xAnswer is a member
  // so that the answer's bytes outlive this call.
  EParamStat SendCommand(CISBlob &request, CISBlob &answer, int timeout) override {
    m_vRequests.emplace_back(request.GetBuffer(), request.GetBuffer() + request.GetWriteLength());
    m_vTimeouts.push_back(timeout);
    if (m_dReplies.empty()) return EParamStat_Timeout;
    FReply reply = m_dReplies.front();
    m_dReplies.pop_front();
    Bytes body;
    const EParamStat r = reply(body);
    if (r != EParamStat_OK) return r;
    sessiondriver::ClientAnswer(answer, m_xAnswer, body);
    return EParamStat_OK;
  }
  // The connection state is the one kept in the TCP status, so a test switches it with
  // __SetConnectedStatus. The cast is needed because GetTcpStatus is called from a const method
  // here.
  bool IsConnected() const override { return const_cast<CScriptedClient *>(this)->GetTcpStatus()->IsConnected(); }
  std::deque<FReply> m_dReplies;
  std::vector<Bytes> m_vRequests;
  std::vector<int> m_vTimeouts;
  Bytes m_xAnswer;
};

Bytes Of(const CISBlob &b) { return Bytes(b.GetBuffer(), b.GetBuffer() + b.GetWriteLength()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Raw(const CISGuidBase &g) { return Bytes(g.GetBytes(), g.GetBytes() + 16); }
// A GUID on the wire: type 31, length 16, the bytes.
Bytes WireGuid(const CISGuidBase &g) { return Cat({{0x1F, 0xD0, 0x10}, Raw(g)}); }

// The answer of a directory command: 35, the stream under 50, 200.
Bytes CommandAnswer(const Bytes &stream) {
  CISBlob b;
  b.AddTagOnly(EBlobTag_Status_OK);
  b.AddTag(EBlobtagX_TV_Answer, stream.data(), int(stream.size()));
  b.AddTagOnly(EBlobTag_EOF);
  return Of(b);
}

// Puts a CXSync on a thread object whose client is the scripted one, over a client-side store.
// Tests queue replies with Answer, Fail or Blob in the order in which the requests will come, run
// a call, then take the recorded requests apart with Command or SyncMessage.
class Admin : public Store {
 protected:
  Admin() : Store(EStorage_Client), m_xSync(Common(), Root()) {
    m_pThread = new CISSyncThread(Root(), T("user"));
    m_pThread->SetSyncClient_(m_pClient.get());
    m_xSync.SetSyncThread_(m_pThread.get());
    // The scripted client opens no connection of its own, so the connected state is set by hand;
    // tests of a lost connection take it away again.
    Status()->__SetConnectedStatus(true);
  }
  ~Admin() override {
    // Both links are undone while the thread and the client still exist: the members go only after
    // this body, in the order m_xSync, m_pThread, m_pClient.
    m_xSync.SetSyncThread_(nullptr);
    m_pThread->SetSyncClient_(nullptr);
  }
  CXTcpStatus *Status() { return m_pClient->GetTcpStatus(); }
  void Answer(const Bytes &stream) {
    // The stream is captured by value, because the reply runs later, when a temporary passed in by
    // the test is already gone.
    m_pClient->m_dReplies.push_back([stream](Bytes &out) {
      out = CommandAnswer(stream);
      return EParamStat_OK;
    });
  }
  void Fail(EParamStat failure) {
    m_pClient->m_dReplies.push_back([failure](Bytes &) { return failure; });
  }
  // Queues a whole answer body as it stands, without the envelope that Answer adds. Working-set
  // answers and malformed command answers need this.
  void Blob(const Bytes &body) {
    m_pClient->m_dReplies.push_back([body](Bytes &out) {
      out = body;
      return EParamStat_OK;
    });
  }
  size_t Sent() const { return m_pClient->m_vRequests.size(); }
  // The request blob after its 305 header; its number in number.
  CISBlob Request(size_t i, int *number = nullptr) {
    // The blob is returned with its read position just after the request number, so the caller's
    // next GetNextTag yields the tag of the payload. An index beyond the recorded requests throws
    // from at().
    CISBlob b;
    b.SetBuffer(m_pClient->m_vRequests.at(i).data(), int(m_pClient->m_vRequests.at(i).size()));
    EXPECT_EQ(b.GetNextTag(), EBlobTag_ToServer);
    EXPECT_EQ(b.GetNextTag(), EBlobTag__RequestID);
    int n = 0;
    EXPECT_TRUE(b.GetData(n));
    if (number) *number = n;
    return b;
  }
  // The command stream of request i.
  Bytes Command(size_t i) {
    CISBlob b = Request(i);
    EXPECT_EQ(b.GetNextTag(), EBlobtagX_TV_Command);
    CXParams p;
    EXPECT_TRUE(b.GetData(p));
    return Bytes(p.GetReadBuffer(), p.GetReadBuffer() + p.GetReadLength());
  }
  // The working-set message of request i (tag 54).
  Bytes SyncMessage(size_t i, int *number = nullptr) {
    // The end tag must follow the message at once, so a request with anything after its tag 54
    // fails here. The number is left out of the result, which lets two requests be compared by
    // message alone.
    CISBlob b = Request(i, number);
    EXPECT_EQ(b.GetNextTag(), EBlobTagX_Commands);
    CISBlob inner;
    EXPECT_TRUE(b.GetData(inner));
    EXPECT_EQ(b.GetNextTag(), EBlobTag_EOF);
    return Of(inner);
  }
  // The server's working-set answer: 35, its message, 200; or one tag and 200.
  static Bytes SyncAnswer(std::initializer_list<EBlobTag> message) {
    // The message is a blob of its own and needs its own end tag before it is nested; the outer
    // blob is then closed separately.
    CISBlob inner;
    for (EBlobTag t : message) inner.AddTagOnly(t);
    inner.AddTagOnly(EBlobTag_EOF);
    CISBlob b;
    b.AddTagBlob(EBlobTag_Status_OK, inner);
    b.AddTagOnly(EBlobTag_EOF);
    return Of(b);
  }
  static Bytes TagAnswer(EBlobTag tag) {
    CISBlob b;
    b.AddTagOnly(tag);
    b.AddTagOnly(EBlobTag_EOF);
    return Of(b);
  }

  // The order of declaration matters: members are destroyed in reverse, so the client outlives the
  // thread, and the thread outlives the CXSync that uses it.
  CXPointer<CScriptedClient> m_pClient{new CScriptedClient()};
  CXPointer<CISSyncThread> m_pThread;
  CXSync m_xSync;
};

const CISGuidBase A = G(0xA1, 0x01), S = G(0x5E, 0x02), D = G(0xDE, 0x03), P16 = G(0x77, 0x04);
// The item 2C carries the status of a command, and 0 is EParamStat_OK. Other values used below are
// 2C 04 for denied, 2C 05 for a missing account and 2C 06 for a missing share.
const Bytes OK = {0x2C, 0x00};
const Bytes END = {0x81, 0xF9};

TEST_F(Admin, RightAfterConstructionTheLastStatusNamesTag36) {
  CXSync fresh(Common(), Root());
  EXPECT_STREQ(fresh.GetStatusText(-1), "EBlobTag_Status_Error");
  EXPECT_EQ(fresh.GetState(), 0);
}

TEST_F(Admin, EachCommandSendsItsTagItsTypedParametersInOrderAndTheEndTag) {
  CISPwd pwd;
  // The bytes are written straight into the password, so the expected stream can hold them
  // literally: 24 D0 10, then the 16 bytes of P16.
  memcpy(pwd.GetBytes(), P16.GetBytes(), 16);
  struct Case {
    const char *name;
    std::function<EParamStat(CXSync &)> run;
    Bytes expected;
  };
  EStatus state = EStatus_DoNotSave;
  CISGuidBase guid;
  CXPointer<CXGPC> node;
  const std::vector<Case> cases = {
      {"group state", [&](CXSync &s) { return s.TVGetGroupState(A, S, state); },
       Cat({{0x0B}, WireGuid(A), WireGuid(S), END})},
      {"create account",
       [&](CXSync &s) { return s.TVCreateAccount(T("a@b.cd"), pwd, EStatus_Active, EAKeyInfo(4), guid); },
       Cat({{0x02, 0x22, 0xA6, 0x61, 0x40, 0x62, 0x2E, 0x63, 0x64, 0x24, 0xD0, 0x10},
            Raw(P16),
            {0x2D, 0x06, 0x2F, 0x04},
            END})},
      {"open account", [&](CXSync &s) { return s.TVOpenAccount(A, pwd); },
       Cat({{0x03}, WireGuid(A), {0x24, 0xD0, 0x10}, Raw(P16), END})},
      {"guid for account", [&](CXSync &s) { return s.TVGetGuidForAccount(T("a@b.cd"), guid); },
       Cat({{0x81, 0x72, 0x22, 0xA6, 0x61, 0x40, 0x62, 0x2E, 0x63, 0x64}, END})},
      {"delete share node: the two GUIDs, the device, then the account",
       [&](CXSync &s) { return s.TVDeleteShareNode(A, S, G(0x99, 0x05), D); },
       Cat({{0x17}, WireGuid(S), WireGuid(G(0x99, 0x05)), WireGuid(D), WireGuid(A), END})},
      {"start or stop a node: second text before the first",
       [&](CXSync &s) { return s.TVShareStartStopMyNode(A, S, D, T("x"), T("yz"), node); },
       Cat({{0x13}, WireGuid(A), WireGuid(S), WireGuid(D), {0x22, 0xA2, 'y', 'z', 0x22, 0xA1, 'x'}, END})},
      {"share state item", [&](CXSync &s) { return s.TVSetState(A, S, EStatus_Suspended); },
       Cat({{0x11}, WireGuid(A), WireGuid(S), {0x2D, 0x05}, END})},
      {"device state", [&](CXSync &s) { return s.TVSetPCState(D, EStatus_Active); },
       Cat({{0x18}, WireGuid(D), {0x2D, 0x06}, END})},
      {"master and slave flags", [&](CXSync &s) { return s.TVShareSetNode_MasterSlave(A, S, D, true, false, node); },
       Cat({{0x81, 0x75}, WireGuid(A), WireGuid(S), WireGuid(D), {0x25, 0x01, 0x25, 0x00}, END})},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    // A bare OK lacks the values that some of these commands read, so they may report and fail;
    // the probe takes the reports and the result is ignored, as only the request is under test.
    Answer(OK);
    CAssertProbe quiet;
    cases[i].run(m_xSync);
    // One request per command, neither more nor fewer. This also keeps Command(i) in step with
    // cases[i]. Opening A adds no extra proofs to later cases, since an account without a record
    // here is not listed as open.
    ASSERT_EQ(Sent(), i + 1);
    EXPECT_EQ(Command(i), cases[i].expected);
    EXPECT_EQ(m_pClient->m_vTimeouts.back(), 80);
  }
}

TEST_F(Admin, ARefreshOfAnAccountTheAnswerDidNotBringGivesTheStatusAndNoRecord) {
  int version = 3;
  // The record starts out filled, so the test can tell a pointer that was cleared from one that
  // was left as it was.
  CXPointer<CXAccount> record(Account(0x3A, "held").get());
  // The answer holds version 4 and then status 5, without a record between them. The version is
  // taken over although the command fails, while the request still carried the old 3.
  Answer({0x28, 0x04, 0x2C, 0x05});
  EXPECT_EQ(m_xSync.TVRefreshAccount(G(0x3B, 0xAA), version, record), EParamStat_AccountMissing);
  EXPECT_FALSE(record);
  EXPECT_EQ(version, 4);
  EXPECT_EQ(Command(0), Cat({{0x01}, WireGuid(G(0x3B, 0xAA)), {0x28, 0x03}, END}));
}

TEST_F(Admin, ACloneWithoutAConnectionItemSendsNothing) {
  CISGuidBase clone;
  // The connected flag is set, yet the thread of this fixture has no connection item. The clone
  // checks for that before it sends, so the result is ConnectionLost and no request is recorded.
  EXPECT_EQ(m_xSync.TVCloneGroup(A, S, CXKeyHash(0x1111), A, D, T("c"), T("d"), clone), EParamStat_ConnectionLost);
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(Admin, InitialisedWithoutAThreadTheClientReportsItsEnd) {
  // Declared outside the inner scope so that it still counts while alone is destroyed: one report
  // has come after SeparateInit, and a second by the time the scope has closed.
  CAssertProbe probe;
  {
    CXSync alone(Common(), Root());
    alone.SeparateInit(true, T("user"));
    EXPECT_EQ(alone.GetState(), 2);
    EXPECT_EQ(probe.Count(), 1);
    EXPECT_FALSE(alone.IsConnected());
  }
  EXPECT_EQ(probe.Count(), 2);
}

TEST_F(Admin, AFreeCommandCarriesTheTagTheRequestDataAndTheEndTagAndLeavesTheAnswer) {
  CXParams request(1024, 1024), answer(1024, 1024);
  // The caller writes only the parameter, 28 05. TVCommandBlock puts the command's tag, 81 6D,
  // before it and the end tag after it.
  request.AddParam(5);
  Answer({0x28, 0x07, 0x2C, 0x00});
  EXPECT_EQ(m_xSync.TVCommandBlock(EParamTag_TV_InviteCreate, request, answer), EParamStat_OK);
  EXPECT_EQ(Command(0), Cat({{0x81, 0x6D, 0x28, 0x05}, END}));
  int n = 0;
  // The stream is read in order: the 7 has to be taken out before GetStatus can find the status
  // item behind it.
  EXPECT_TRUE(answer.GetParam(n));
  EXPECT_EQ(n, 7);
  EXPECT_EQ(answer.GetStatus(), EParamStat_OK);
}

TEST_F(Admin, ValuesAreReadBeforeTheStatusUnlessTheStatusComesFirst) {
  EStatus state = EStatus_DoNotSave;
  // The state item 2D 06 comes first and is read as EStatus_Active; the status item behind it then
  // gives the result.
  Answer({0x2D, 0x06, 0x2C, 0x00});
  EXPECT_EQ(m_xSync.TVGetGroupState(A, S, state), EParamStat_OK);
  EXPECT_EQ(state, EStatus_Active);

  // A status alone: the values stay as they were.
  state = EStatus_DoNotSave;
  Answer({0x2C, 0x06});
  // With the status in first place no value is read, so state must keep the DoNotSave set just
  // before.
  EXPECT_EQ(m_xSync.TVGetGroupState(A, S, state), EParamStat_ShareMissing);
  EXPECT_EQ(state, EStatus_DoNotSave);

  // Values without a status, or a value of another type.
  for (const Bytes &bad : {Bytes{0x2D, 0x06}, Bytes{0x28, 0x06, 0x2C, 0x00}}) {
    // The first stream ends without a status. The second has the right number but as item 28
    // instead of the state item 2D, so the type is checked and not just the value. Both give an
    // error and a report.
    Answer(bad);
    CAssertProbe probe;
    EXPECT_EQ(m_xSync.TVGetGroupState(A, S, state), EParamStat_Error);
    EXPECT_GE(probe.Count(), 1);
  }

  // A share in state 3 has no name to read; an active one has.
  CLBText name(T("before"));
  Answer({0x2D, 0x03, 0x2C, 0x00});
  // The command itself succeeds although the share is not valid. The stream then goes from the
  // state directly to the status, so trying to read a name would fail; name keeps its earlier
  // text.
  EXPECT_EQ(m_xSync.TVDiscoverGroup(A, S, state, name), EParamStat_OK);
  EXPECT_EQ(state, EStatus_NotValid);
  EXPECT_STREQ(name.BufferCharConst(), "before");
  Answer({0x2D, 0x06, 0x22, 0xA2, 'h', 'i', 0x2C, 0x00});
  EXPECT_EQ(m_xSync.TVDiscoverGroup(A, S, state, name), EParamStat_OK);
  EXPECT_STREQ(name.BufferCharConst(), "hi");
}

TEST_F(Admin, TheAccountLookupMapsTheServersStatuses) {
  const CISGuidBase found = G(0x42, 0x42);
  struct Case {
    Bytes answer;
    EParamStat result;
    bool report;
  };
  // Success here is status 3 together with a GUID. Status 0 on its own means that no such account
  // was found, as status 5 does, and neither is reported. An unexpected status such as 7, or a
  // GUID without a status behind it, is an error with a report.
  const std::vector<Case> cases = {
      {Cat({WireGuid(found), {0x2C, 0x03}}), EParamStat_OK, false},
      {{0x2C, 0x00}, EParamStat_AccountMissing, false},
      {{0x2C, 0x05}, EParamStat_AccountMissing, false},
      {{0x2C, 0x07}, EParamStat_Error, true},
      {WireGuid(found), EParamStat_Error, true},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    Answer(cases[i].answer);
    CISGuidBase out;
    CAssertProbe probe;
    EXPECT_EQ(m_xSync.TVGetGuidForAccount(T("a@b.cd"), out), cases[i].result);
    EXPECT_EQ(probe.Count() > 0, cases[i].report);
    if (i == 0) {
      EXPECT_EQ(out, found);
    }
  }
}

// A count as the peer writes it.
Bytes Count(int n) {
  // The count is written by CXParams itself, so values such as 0x7FFFFFFF and -1 get their proper
  // encoding without spelling out the bytes here.
  CXParams p(64, 64);
  p.AddParam(n);
  return Bytes(p.GetWriteBuffer(), p.GetWriteBuffer() + p.GetWritePos());
}

TEST_F(Admin, AShareListIsReadEntryByEntryAndAPeersCountSizesNothing) {
  // One entry is a 36-byte block, hence the length 24 in hex: two GUIDs of 16 bytes and a
  // four-byte state with its low byte first. entry(1, 6) thus ends in 06 00 00 00.
  auto entry = [](uint8_t n, uint8_t state) {
    Bytes e = {0x32, 0xD0, 0x24};
    const Bytes a = Raw(G(n, 0xAA)), s = Raw(G(n, 0xBB));
    e.insert(e.end(), a.begin(), a.end());
    e.insert(e.end(), s.begin(), s.end());
    e.insert(e.end(), {state, 0, 0, 0});
    return e;
  };
  struct Case {
    const char *name;
    Bytes answer;
    EParamStat result;
    size_t entries;
  };
  // The announced count is only an upper limit: three announced with two present gives two and is
  // still OK, and 0x7FFFFFFF with one present gives one. A negative count is refused as an error
  // and leaves an empty list.
  const std::vector<Case> cases = {
      {"status alone", {0x2C, 0x06}, EParamStat_ShareMissing, 0},
      {"two entries", Cat({{0x28, 0x02}, entry(1, 6), entry(2, 5), OK}), EParamStat_OK, 2},
      {"three announced, two held", Cat({{0x28, 0x03}, entry(1, 6), entry(2, 5), OK}), EParamStat_OK, 2},
      {"a huge count", Cat({Count(0x7FFFFFFF), entry(1, 6), OK}), EParamStat_OK, 1},
      {"a negative count", Cat({Count(-1), entry(1, 6), OK}), EParamStat_Error, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The list starts with three stale elements. They must be gone after the call, even when it
    // fails, and the capacity must not grow past them: reserving room for the announced 0x7FFFFFFF
    // would show there.
    std::vector<S_TVGuidAndState> list(3);
    Answer(c.answer);
    CAssertProbe quiet;
    EXPECT_EQ(m_xSync.TVGetShareGuids(A, D, list), c.result);
    // The report's signature names the entry type by its struct name.
    if (c.result == EParamStat_Error) {
      EXPECT_NE(quiet.LastFunction().find("TVGetShareGuids(CISGuidBase, CISGuidBase, std::vector<T_TVGuidAndState>"),
                std::string::npos)
          << quiet.LastFunction();
    }
    ASSERT_EQ(list.size(), c.entries);
    EXPECT_LE(list.capacity(), 3u);
    if (c.entries >= 1) {
      EXPECT_EQ(list[0].m_xGuid1, G(1, 0xAA));
      EXPECT_EQ(list[0].m_xGuid2, G(1, 0xBB));
      EXPECT_EQ(list[0].m_nState, 6);
    }
    if (c.entries == 2) {
      EXPECT_EQ(list[1].m_nState, 5);
    }
  }
}

TEST_F(Admin, ASendFailureIsTheResultAndLeavesLastStatus36) {
  for (EParamStat failure : {EParamStat_Timeout, EParamStat_ConnectionLost}) {
    SCOPED_TRACE(int(failure));
    // Set to OK first, so that the error status found afterwards must come from this failed
    // command.
    m_xSync.SetLastStatus(EBlobTag_Status_OK);
    Fail(failure);
    EXPECT_EQ(m_xSync.TVDeleteShare(A, S), failure);
    EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_Error);
  }
  // An answer without the stream.
  Blob(TagAnswer(EBlobTag_Status_OK));
  CAssertProbe probe;
  // The outer tag says OK, but the end tag follows it directly. Without a stream there is no
  // command status to return, so the result is an error.
  EXPECT_EQ(m_xSync.TVDeleteShare(A, S), EParamStat_Error);
}

TEST_F(Admin, ShareInformationIsAskedOnlyOfServersAboveMinorVersion2) {
  CLBText name, description;
  ESyncType type = ESyncType_MaxVal;
  __int64 expire = 0;
  // Version 1.2 is still too old: the call returns NotImplemented with one report and sends
  // nothing. Version 1.3 below is the first that is asked.
  Status()->SetServerVersion(1, 2);
  {
    CAssertProbe probe;
    EXPECT_EQ(m_xSync.TVGetShareInfo(A, S, name, description, type, expire), EParamStat_NotImplemented);
    EXPECT_EQ(probe.Count(), 1);
  }
  EXPECT_EQ(Sent(), 0u);
  Status()->SetServerVersion(1, 3);
  // The values come in the order name, description, type and expiry, with the status last; the
  // reads have to follow the same order.
  Answer({0x22, 0xA1, 'n', 0x22, 0xA1, 'd', 0x2E, 0x02, 0x29, 0x09, 0x2C, 0x00});
  EXPECT_EQ(m_xSync.TVGetShareInfo(A, S, name, description, type, expire), EParamStat_OK);
  EXPECT_EQ(Command(0), Cat({{0x81, 0x73}, WireGuid(A), WireGuid(S), END}));
  EXPECT_STREQ(name.BufferCharConst(), "n");
  EXPECT_STREQ(description.BufferCharConst(), "d");
  EXPECT_EQ(type, ESyncType(2));
  EXPECT_EQ(expire, 9);
}

TEST_F(Admin, AnOpenedAccountIsListedOnceAndLockedAndLoggedInInTheWorkingSet) {
  CXPointer<CXAccount> account = Account(0x31, "nora");
  Answer(OK);
  EXPECT_EQ(m_xSync.TVOpenAccount(account->GetGuid(), Pwd("nora-pw")), EParamStat_OK);
  ASSERT_EQ(m_xSync.GetAccountCount(), 1);
  EXPECT_EQ(m_xSync.GetAccountName(0), CStringW(T("nora")));
  CXPointer<CXAGPItem> item = Set()->__FindItem_(account.get(), false);
  ASSERT_TRUE(item);
  // 10 is the two lock bits 2 and 8 together. Comparing the masked value with 10 requires both; a
  // test for non-zero would pass with one of them.
  EXPECT_EQ(item->GetLockType() & 10u, 10u);
  // Adding an account that is already listed is refused with false, and the list keeps its single
  // entry.
  EXPECT_FALSE(m_xSync.__AddAccount(account));
  EXPECT_EQ(m_xSync.GetAccountCount(), 1);
  EXPECT_EQ(m_xSync.__FindAccountIndex(CStringW(T("nora"))), 0);
  // Outside the list: an empty name.
  EXPECT_EQ(m_xSync.GetAccountName(1), CStringW());
  EXPECT_EQ(m_xSync.GetAccountName(-1), CStringW());

  // No record of the account: an error with a report, nothing listed.
  Answer(OK);
  CAssertProbe probe;
  // The server's OK is not enough: the account also needs a record in this store to be listed.
  EXPECT_EQ(m_xSync.TVOpenAccount(G(0x32, 0xAA), Pwd("x")), EParamStat_Error);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(m_xSync.GetAccountCount(), 1);
  m_xSync.__ReleaseAccounts();
  EXPECT_EQ(m_xSync.GetAccountCount(), 0);
}

TEST_F(Admin, TheComputersStateIsCreatedOnTheServerWhenTheServerDoesNotKnowIt) {
  // Binds D as this computer, which SetPCState below uses when the name is empty. The script is
  // empty, so requests sent here time out but are still recorded; they are cleared to let the
  // counts below start at zero.
  m_xSync.InitializeBackup(D);  // connected at once
  m_pClient->m_vRequests.clear();
  m_pClient->m_dReplies.clear();
  // Status 8 to the state command 18 means that the device is unknown. The same GUID and state
  // then go out again under command 19, which creates it, and that answer decides the result.
  Answer({0x2C, 0x08});
  Answer(OK);
  EXPECT_TRUE(m_xSync.SetPCState(CStringW(), EStatus_Active));
  ASSERT_EQ(Sent(), 2u);
  EXPECT_EQ(Command(0), Cat({{0x18}, WireGuid(D), {0x2D, 0x06}, END}));
  EXPECT_EQ(Command(1), Cat({{0x19}, WireGuid(D), {0x2D, 0x06}, END}));

  struct Case {
    Bytes answer;
    bool report;
  };
  // Both statuses make the call fail, but only 4 is reported; 12 is a quiet refusal.
  for (const Case &c : {Case{{0x2C, 0x0C}, false}, Case{{0x2C, 0x04}, true}}) {
    Answer(c.answer);
    CAssertProbe probe;
    EXPECT_FALSE(m_xSync.SetPCState(CStringW(), EStatus_Active));
    EXPECT_EQ(probe.Count() > 0, c.report);
  }
}

TEST_F(Admin, ThePCLockNeedsAConnectionAndSendsNoSyncWithout) {
  Status()->__SetConnectedStatus(false);
  CAssertProbe probe;
  EXPECT_FALSE(m_xSync.LockPC());
  EXPECT_GE(probe.Count(), 1);
  EXPECT_EQ(Sent(), 0u);
}

// A fake clock whose wall time moves with its tick, from a start of choice.
class CMovingClock : public CFakeClock {
 public:
  explicit CMovingClock(uint64_t startMs) { SetTickMs(startMs); }
  // Whole seconds derived from the tick: 999 ms is still second 0, 1000 ms is second 1. Code that
  // measures with the wall clock therefore sees a limit up to a second late.
  time_t Time() override { return 1700000000 + time_t(MonotonicMs() / 1000); }
  int NanoSleep(const struct timespec *req, struct timespec *rem) override {
    const int r = CFakeClock::NanoSleep(req, rem);
    // The hook runs after the base clock has handled the sleep, so a time it reads is the one
    // after the sleep.
    if (m_fOnSleep) m_fOnSleep();
    return r;
  }
  std::function<void()> m_fOnSleep;
  size_t Count(long ms) const {
    size_t n = 0;
    // The comparison is made last, so each sleep adds 1 if its length in whole milliseconds equals
    // ms, and otherwise 0.
    for (const timespec &t : Sleeps()) n += t.tv_sec * 1000 + t.tv_nsec / 1000000 == ms;
    return n;
  }
};

TEST_F(Admin, WithoutAServerTheBackupGivesUpAfterAboutFiveSeconds) {
  Status()->__SetConnectedStatus(false);
  // The wall clock has whole seconds: started just before a second turns, the 51st sleep passes 5 s.
  CMovingClock clock(999);
  EXPECT_FALSE(m_xSync.InitializeBackup(D));
  // After 50 sleeps the tick is 5999, second 5, which is not yet more than 5 s after second 0. The
  // 51st brings it to 6099, second 6, and the wait ends. A start at 0 would need 60 sleeps.
  EXPECT_EQ(clock.Count(100), 51u);
  EXPECT_EQ(clock.Sleeps().size(), 51u);
  EXPECT_EQ(Sent(), 0u);
  // The record and the GUID stay.
  CAssertProbe none;
  EXPECT_EQ(m_xSync.GetPCGuid(), D);
  EXPECT_EQ(none.Count(), 0);
}

TEST_F(Admin, AMovingReferenceTimeKeepsTheWaitGoingUntil120Seconds) {
  Status()->__SetConnectedStatus(false);
  CMovingClock clock(0);
  // After each sleep the last connection attempt is moved to the present, so the short wait
  // measured from it does not run out. Only the longest wait is left to end the loop: 1,200 sleeps
  // reach exactly 120 s, and the clock shows more only at second 121, after 1,210.
  clock.m_fOnSleep = [&] { *Status()->GetLastTcpConnectPointer() = ISTime::ISGetSystemTime(); };
  EXPECT_FALSE(m_xSync.InitializeBackup(D));
  // 120 s passed only after 1,210 sleeps of 100 ms.
  EXPECT_GE(clock.Count(100), 1200u);
  EXPECT_LE(clock.Count(100), 1211u);
}

// TRELVO_CONNECT_WAIT gives the longest wait in seconds; a value that is not a number of seconds
// from 1 to 3600 is logged by the setting's name, and the wait stays 120 s.
TEST_F(Admin, TheConnectWaitSettingBoundsTheWaitOfAServerReachedThatNeverConnects) {
  struct Case {
    const char *value;
    size_t sleeps;  // of 100 ms, at least; at most 11 more
    bool logged;
  };
  // A valid 7 ends at second 8, after about 80 sleeps, which lies within 70 to 81. Zero, trailing
  // letters and a number too large to hold all fall back to 120 s and are logged.
  for (const Case &c : {Case{"7", 70, false}, Case{"3600", 36000, false}, Case{"0", 1200, true},
                        Case{"12s", 1200, true}, Case{"99999999999999999999", 1200, true}}) {
    SCOPED_TRACE(c.value);
    setenv("TRELVO_CONNECT_WAIT", c.value, 1);
    Status()->__SetConnectedStatus(false);
    CLogSink log;
    CMovingClock clock(0);
    clock.m_fOnSleep = [&] { *Status()->GetLastTcpConnectPointer() = ISTime::ISGetSystemTime(); };
    EXPECT_FALSE(m_xSync.InitializeBackup(D));
    // Removed right after the call, so that the value does not reach other tests in the same
    // process.
    unsetenv("TRELVO_CONNECT_WAIT");
    EXPECT_GE(clock.Count(100), c.sleeps);
    EXPECT_LE(clock.Count(100), c.sleeps + 11);
    EXPECT_EQ(log.Logged(0, "Setting TRELVO_CONNECT_WAIT is not valid; the default is used\n"), c.logged);
  }
}

// A client session that counts as connected but has no connection: its real
// command exchange waits for an answer that never comes.
class CSilentClient : public CISSyncClient {
 public:
  bool IsConnected() const override { return true; }
};

TEST_F(Store, AnExchangeTheServerNeverAnswersEndsAfterItsLimitOnTheClock) {
  CXPointer<CSilentClient> client(new CSilentClient());
  CXPointer<CISSyncThread> thread(new CISSyncThread(Root(), T("user")));
  thread->SetSyncClient_(client.get());
  CXSync sync(Common(), Root());
  sync.SetSyncThread_(thread.get());
  struct Case {
    const char *name;
    std::function<void()> run;
    uint64_t limitMs;
  };
  EStatus state = EStatus_DoNotSave;
  const std::vector<Case> cases = {
      {"directory command", [&] { EXPECT_EQ(sync.TVGetGroupState(A, S, state), EParamStat_Timeout); }, 80000},
      {"older command", [&] { EXPECT_FALSE(sync.SuspendAccount(CStringW(L"nora@b.cd"))); }, 120000},
      {"account-name test", [&] { EXPECT_FALSE(sync.Server_IsAccountInUse(CStringW(L"nora@b.cd"))); }, 120000},
      {"working-set exchange", [&] { EXPECT_FALSE(sync.SyncWithServer(true)); }, 120000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each case, so that its waits and its time cover one exchange only.
    CFakeClock clock;
    clock.SetWaitsAdvance(true);
    // A command by account name is not sent without a cached password, and a failed exchange may
    // have dropped it, so it is cached again before each case.
    Pwd("nora-password").CachePwd(Root(), T("nora@b.cd"));
    CAssertProbe quiet;
    c.run();
    const std::vector<uint32_t> waits = clock.Waits();
    // The limit is made up of waits of 100 ms: 800 for a directory command and 1,200 for the
    // others. Since each is exactly 100 ms, the clock ends on the limit itself.
    EXPECT_EQ(waits.size(), size_t(c.limitMs / 100));
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 100u), std::ptrdiff_t(waits.size()));
    EXPECT_EQ(clock.MonotonicMs(), c.limitMs);
  }
  sync.SetSyncThread_(nullptr);
  thread->SetSyncClient_(nullptr);
}

TEST_F(Admin, ABackupConnectedAtOnceLocksThePCSynchronisesAndSetsItActive) {
  CMovingClock clock(0);
  // The script fixes the order: the working-set exchange comes first and takes this answer, then
  // the command that sets the device active takes the OK.
  Blob(SyncAnswer({EBlobTag_22_InSync}));
  Answer(OK);
  EXPECT_TRUE(m_xSync.InitializeBackup(D));
  EXPECT_EQ(clock.Count(100), 0u);
  ASSERT_EQ(Sent(), 2u);
  // Called only for the checks inside it, which prove that the first request is a well-formed
  // working-set message.
  SyncMessage(0);
  EXPECT_EQ(Command(1), Cat({{0x18}, WireGuid(D), {0x2D, 0x06}, END}));
  CXPointer<CXPC> pc = m_xSync.__GetPC();
  ASSERT_TRUE(pc);
  CXPointer<CXAGPItem> item = Set()->__FindItem_(pc.get(), false);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->GetLockType() & CXAGPItem::ELOCKTYPE_Locked);
}

TEST_F(Admin, StoppingTheBackupClearsTheComputersKeysAndUnbindsTheComputer) {
  // The result is not checked: with an empty script the exchanges time out, but D is bound all the
  // same, and that is all the stop needs.
  m_xSync.InitializeBackup(D);
  CXAESKey key = ShareKey();
  // Account keys of this computer and of another one.
  Root()->GetKeyStore()->AddKey_(D, G(1, 1), G(2, 2), EKeyStoreType_Bit_Account, EKeyInfo(8), key, CXKeyHash(77));
  Root()->GetKeyStore()->AddKey_(G(9, 9), G(1, 1), G(2, 2), EKeyStoreType_Bit_Account, EKeyInfo(8), key, CXKeyHash(78));
  std::vector<CXPointer<CXAESKeyStoreItem>> before;
  Root()->GetKeyStore()->GetKeyStoreTransferArray(before);
  // Created only after the set-up, so the sleeps counted below belong to the stop alone.
  CMovingClock clock(0);
  CAssertProbe quiet;
  // The connection stays up: at most 100 waits of 100 ms.
  m_xSync.StopBackupImmediately();
  EXPECT_EQ(clock.Count(100), 100u);
  std::vector<CXPointer<CXAESKeyStoreItem>> after;
  Root()->GetKeyStore()->GetKeyStoreTransferArray(after);
  // Exactly one key has gone, the one stored for D. The key of the other computer must survive the
  // stop.
  EXPECT_EQ(after.size() + 1, before.size());
  for (const auto &k : after) EXPECT_NE(k->GetDeviceGuid(), D);
  EXPECT_TRUE(m_pClient->IsEmergencyStopped());
  EXPECT_TRUE(m_xSync.GetPCGuid().IsEmpty());
}

TEST_F(Admin, StoppingOnAConnectionThatIsDownWaitsForNothing) {
  m_xSync.InitializeBackup(D);
  Status()->__SetConnectedStatus(false);
  CMovingClock clock(0);
  m_xSync.StopBackupImmediately();
  EXPECT_EQ(clock.Sleeps().size(), 0u);
}

TEST_F(Admin, AWorkingSetInStepAfterTheFirstMergeTakesOneExchange) {
  Blob(SyncAnswer({EBlobTag_22_InSync}));
  EXPECT_TRUE(m_xSync.SyncWithServer(true));
  ASSERT_EQ(Sent(), 1u);
  // A working-set exchange is given 120 as its timeout, where the directory commands use 80.
  EXPECT_EQ(m_pClient->m_vTimeouts, std::vector<int>{120});
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_OK);
}

TEST_F(Admin, AnErrorAnswerSendsTheSameRequestAgainWithANewNumber) {
  Blob(TagAnswer(EBlobTag_Status_Error));
  Blob(SyncAnswer({EBlobTag_22_InSync}));
  CAssertProbe probe;
  EXPECT_TRUE(m_xSync.SyncWithServer(true));
  ASSERT_EQ(Sent(), 2u);
  int first = 0, second = 0;
  // The message must be repeated byte for byte, while the number in the header differs, so that
  // the two requests can be told apart.
  EXPECT_EQ(SyncMessage(0, &first), SyncMessage(1, &second));
  EXPECT_NE(first, second);
  EXPECT_EQ(probe.Count(), 1);
}

TEST_F(Admin, AServerThatKeepsRefusingIsAskedElevenTimesAtMost) {
  // More refusals than will be used, so that the limit on resends ends the loop. If the script ran
  // dry, the last exchange would time out instead and the last status would not be the error
  // checked below.
  for (int i = 0; i < 20; i++) Blob(TagAnswer(EBlobTag_Status_Error));
  CAssertProbe quiet;
  EXPECT_FALSE(m_xSync.SyncWithServer(true));
  EXPECT_EQ(Sent(), size_t(1 + CXSync::mc_nMaxErrorResends));
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_Error);
}

TEST_F(Admin, ATimedOutExchangeIsLoggedAndSetsLastStatus116) {
  CLogSink sink;
  CAssertProbe probe;
  // Nothing was scripted, so the first request times out. Unlike a refusal it is not sent again:
  // the single report below belongs to that one exchange.
  EXPECT_FALSE(m_xSync.SyncWithServer(true));
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_ParameterError);
  EXPECT_TRUE(sink.Logged(6, "Communication wait timeout\n"));
  EXPECT_TRUE(sink.Logged(0, "Communication timeout"));
  EXPECT_EQ(probe.Count(), 1);
}

TEST_F(Admin, TheRetriedSyncMakesTenTriesOneSecondApartAndKeepsTheLastStatus) {
  CMovingClock clock(0);
  CLogSink sink;
  CAssertProbe quiet;
  // A timed-out exchange sets the last status to ParameterError. Finding Exists again at the end
  // proves that the retry loop restores what it found.
  m_xSync.SetLastStatus(EBlobTag_Status_Exists);
  m_xSync.__SyncWithServer();
  EXPECT_EQ(Sent(), 10u);
  // Ten sleeps for ten tries: the loop also waits after the last failure.
  EXPECT_EQ(clock.Count(1000), 10u);
  for (int i = 0; i < 10; i++)
    EXPECT_TRUE(sink.Logged(6, "Synchronization failed, try number " + std::to_string(i) + "\n"));
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_Exists);
}

TEST_F(Admin, WithTheConnectionDownTheRetriedSyncStopsAfterTheFirstTry) {
  Status()->__SetConnectedStatus(false);
  // The connection state is checked after the failed try. As it is down, the loop ends at once,
  // without the one-second sleep and without using up the other nine tries.
  Fail(EParamStat_ConnectionLost);
  CMovingClock clock(0);
  CLogSink sink;
  m_xSync.SetLastStatus(EBlobTag_Status_Exists);
  m_xSync.__SyncWithServer();
  EXPECT_EQ(Sent(), 1u);
  EXPECT_TRUE(sink.Logged(6, "Communication lost, try number 0\n"));
  EXPECT_FALSE(sink.Logged(6, "Communication lost, try number 1\n"));
  EXPECT_EQ(clock.Sleeps().size(), 0u);
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_Exists);
}

TEST_F(Admin, OpenAccountsAreProvenAgainOnANewSessionBeforeTheNextAccountCommand) {
  CXPointer<CXAccount> account = Account(0x34, "pia");
  const CISGuidBase guid = account->GetGuid();
  Answer(OK);
  ASSERT_EQ(m_xSync.TVOpenAccount(guid, Pwd("pia-pw")), EParamStat_OK);
  // The same session: no new proof.
  Answer(OK);
  EXPECT_EQ(m_xSync.TVDeleteShare(guid, S), EParamStat_OK);
  EXPECT_EQ(Sent(), 2u);
  // A new session: the account is opened again first.
  Status()->__SetConnectedStatus(false);
  Status()->__SetConnectedStatus(true);
  Answer(OK);
  Answer(OK);
  EXPECT_EQ(m_xSync.TVDeleteShare(guid, S), EParamStat_OK);
  ASSERT_EQ(Sent(), 4u);
  // The opening request is rebuilt with the same password bytes, although the caller gave the
  // password only once.
  EXPECT_EQ(Command(2), Command(0));
  EXPECT_EQ(Command(3), Command(1));
}

TEST_F(Admin, ADeniedCommandForAnOpenAccountIsProvenAndSentOnceMore) {
  CXPointer<CXAccount> account = Account(0x35, "quin");
  const CISGuidBase guid = account->GetGuid();
  Answer(OK);
  ASSERT_EQ(m_xSync.TVOpenAccount(guid, Pwd("quin-pw")), EParamStat_OK);
  // Kept to recognise the repeated opening, which must be the second request in each case below.
  const Bytes open = Command(0);
  struct Case {
    const char *name;
    std::vector<Bytes> answers;
    EParamStat result;
    size_t sent;
    int listed;
  };
  // The answers go to the command, the repeated opening and the repeated command. If the opening
  // itself is denied, the command is not sent again and the account leaves the list, so two
  // requests are sent and none is listed. That case must stay last, because the others need the
  // account to be open.
  const std::vector<Case> cases = {
      {"proven again, then done", {{0x2C, 0x04}, OK, OK}, EParamStat_OK, 3, 1},
      {"a second denial is the answer", {{0x2C, 0x04}, OK, {0x2C, 0x04}}, EParamStat_Denied, 3, 1},
      {"the password changed elsewhere", {{0x2C, 0x04}, {0x2C, 0x04}}, EParamStat_Denied, 2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t start = Sent();
    for (const Bytes &a : c.answers) Answer(a);
    EXPECT_EQ(m_xSync.TVSetShareDescription(guid, S, T("d")), c.result);
    ASSERT_EQ(Sent() - start, c.sent);
    EXPECT_EQ(Command(start + 1), open);
    EXPECT_EQ(m_xSync.GetAccountCount(), c.listed);
  }
  // An account not held open: the denial is the answer.
  Answer({0x2C, 0x04});
  const size_t start = Sent();
  EXPECT_EQ(m_xSync.TVSetShareDescription(G(0x36, 0xAA), S, T("d")), EParamStat_Denied);
  EXPECT_EQ(Sent() - start, 1u);
}

}  // namespace
