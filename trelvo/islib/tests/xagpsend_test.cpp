// The client side of directory command requests against a scripted client
// session: the request blobs, the time-out values, and how each answer, a
// lost connection or a time-out is reported.
#include <gtest/gtest.h>

#include <deque>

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
  struct Reply {
    EParamStat status;
    Bytes answer;  // what follows the answer's 306 header
  };
  EParamStat SendCommand(CISBlob &request, CISBlob &answer, int timeout) override {
    m_vRequests.emplace_back(request.GetBuffer(), request.GetBuffer() + request.GetWriteLength());
    m_vTimeouts.push_back(timeout);
    if (m_dReplies.empty()) return EParamStat_Timeout;
    const Reply r = m_dReplies.front();
    m_dReplies.pop_front();
    if (r.status != EParamStat_OK) return r.status;
    sessiondriver::ClientAnswer(answer, m_xAnswer, r.answer);
    return EParamStat_OK;
  }
  bool IsConnected() const override { return true; }
  std::deque<Reply> m_dReplies;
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
Bytes Tags(std::initializer_list<EBlobTag> tags) {
  CISBlob b;
  for (EBlobTag t : tags) b.AddTagOnly(t);
  return Of(b);
}

class Send : public Store {
 protected:
  Send() : Store(EStorage_Client), m_xSync(Common(), Root()) {
    CISPwd::ClearCache(Root(), true);
    m_pThread = new CISSyncThread();
    m_pThread->SetSyncClient_(m_pClient.get());
    m_xSync.SetSyncThread_(m_pThread.get());
  }
  ~Send() override {
    CISPwd::ClearCache(Root(), true);
    m_xSync.SetSyncThread_(nullptr);
  }
  void Reply(EParamStat status, const Bytes &answer = Bytes()) { m_pClient->m_dReplies.push_back({status, answer}); }
  // The request after its 305 header and number.
  CISBlob Request(size_t i) {
    CISBlob b;
    b.SetBuffer(m_pClient->m_vRequests.at(i).data(), int(m_pClient->m_vRequests.at(i).size()));
    EXPECT_EQ(b.GetNextTag(), EBlobTag_ToServer);
    EXPECT_EQ(b.GetNextTag(), EBlobTag__RequestID);
    int n = 0;
    EXPECT_TRUE(b.GetData(n));
    EXPECT_GE(n, 1);
    return b;
  }
  bool Older(EAGPCommand c, bool usePwd, const CStringW *newPwd, const std::string &name,
             const CISGuidBase &guid = CISGuidBase()) {
    return Set()->AGP_Command_Send_(m_xSync, c, usePwd, newPwd, T(name), T("n2"), T("t3"), T(""), guid, CISGuidBase(),
                                    5, 6, CXKeyHash(3), EKeyInfo(0));
  }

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

TEST_F(Send, ACommandGoesOutAsTag52AndItsAnswerStreamAndRecordsComeBack) {
  const CISGuidBase guid = G(0x51, 0xAA);
  CXParams stream(1024, 1024);
  stream.AddParam(guid);
  stream.AddStatus(EParamStat_OK);
  Reply(EParamStat_OK, CommandAnswer(stream, AccountRecord(guid, "nora", EStatus_Active)));

  CXParams command(1024, 1024);
  ASSERT_TRUE(apiharness::WriteCommand(command, EParamTag_TV_OpenAccount, guid, Pwd("nora-pw")));
  const Bytes sentStream(command.GetWriteBuffer(), command.GetWriteBuffer() + command.GetWritePos());
  EXPECT_EQ(Set()->AGP_TV_Command_Send(m_xSync, command), EParamStat_OK);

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
  CXPointer<CXAccount> copy = Root()->GetAccountPointer(guid, EAuto_Find, false);
  ASSERT_TRUE(copy);
  EXPECT_EQ(std::string(copy->GetName().BufferCharConst()), "nora");
  EXPECT_EQ(copy->GetStatus(), EStatus_Active);
}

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
    m_xSync.SetLastStatus(EBlobTag_Status_OK);
    CXParams command(1024, 1024);
    apiharness::WriteCommand(command, EParamTag_TV_CreateAccount, T("nora"));
    EXPECT_EQ(Set()->AGP_TV_Command_Send(m_xSync, command), failure);
    EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_Error);
    EXPECT_EQ(command.GetReadLength(), 0);
    EXPECT_EQ(command.GetWritePos(), 0);
  }
}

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
    EXPECT_EQ(int(m_xSync.GetLastStatus()), c.tag);
  }
}

TEST_F(Send, AnOlderCommandAnsweredOkAppliesTheRecordsThatFollow) {
  const CISGuidBase guid = G(0x54, 0xAA);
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
  EXPECT_EQ(m_xSync.GetLastStatus(), EBlobTag_Status_ParameterError);
  EXPECT_EQ(probe.Count(), 1);
  bool logged = false;
  for (const auto &l : log.LogLines())
    logged |= l.first == 0 && l.second.find("Communication timeout") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
