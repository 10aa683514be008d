// Directory command requests through a server session: the answer blobs of
// tags 52 and 58, and the message pushed to a device that joins a share.
#include <gtest/gtest.h>

#include "agptest_util.h"
#include "assertprobe.h"
#include "logsink.h"

using namespace agptest;
using sessiondriver::Bytes;

namespace {

// Gives each test an owner's connection, an account and a share in one server store. Request and
// Command feed a message into a connection and return its answers as plain bytes, which the tests
// compare whole.
class Transport : public Store {
 protected:
  Transport() : m_xOwner(Root(), G(0x30, 0xCC), 0x42) {
    m_pAccount = Account(1, "quin");
    m_pShare = Share(m_pAccount, 2, "Docs");
    // Without this proof the connection would speak only for its device. The last test shows the
    // difference: a connection that proved nothing is refused a change to this account's share.
    m_xOwner.Session()->GetAccess().Prove(m_pAccount->GetGuid());
  }
  // [305, 32=n, body, 200]; the answers.
  template <class Body>
  std::vector<Bytes> Request(CConnection &c, int n, Body body) {
    CISBlob b;
    b.SetCommandNumber(EBlobTag_ToServer, n);
    body(b);
    b.AddTagOnly(EBlobTag_EOF);
    // The request is handled within this call, so the answers can be collected right after it
    // without waiting.
    c.Driver().FeedBlob(b);
    std::vector<Bytes> out;
    // TakeSent hands over what was sent and empties the record, so each call sees only what came
    // since the last one. Blocks of other types, pushes among them, are dropped here for the
    // connection that made the request.
    for (const sessiondriver::Sent &s : c.Driver().TakeSent())
      if (s.type == EISBlock_BlobSplitted) out.push_back(s.plain);
    return out;
  }
  std::vector<Bytes> Command(CConnection &c, int n, const CXParams &cmd) {
    return Request(c, n, [&](CISBlob &b) { b.AddTag(EBlobtagX_TV_Command, cmd); });
  }
  // The decrypted answer: encryption extends a blob shorter than 16 bytes with zeros.
  static Bytes Padded(const CISBlob &b) {
    // A blob of 12 bytes is compared as 16, with four zeros at its end; one of 16 bytes or more
    // stays as it is.
    Bytes out = sessiondriver::Of(b);
    if (out.size() < 16) out.resize(16, 0);
    return out;
  }
  // The start that every expected answer shares: the direction tag and the number of the request
  // it belongs to. The tests append the status and the end.
  static CISBlob Head(int n) {
    CISBlob b;
    b.AddTagOnly(EBlobTag_ToClient);
    b.AddTag(EBlobTag__RequestID, (long long)n);
    return b;
  }
  CConnection m_xOwner;
  CXPointer<CXAccount> m_pAccount;
  CXPointer<CXGroup> m_pShare;
};

TEST_F(Transport, ACommandThatReturnsNoObjects) {
  CXParams cmd(1024, 1024);
  cmd.AddTag(EParamTag_TV_SetExpire);
  cmd.AddParam(m_pAccount->GetGuid());
  cmd.AddParam(m_pShare->GetGroupGuid());
  // Sends the expiration the share already has, so the command succeeds without changing the
  // value.
  cmd.AddParam((long long)m_pShare->GetData().m_i64Expiration);
  cmd.AddTag(EParamTag_End);
  CISBlob expected = Head(41);
  expected.AddTagOnly(EBlobTag_Status_OK);
  const uint8_t stream[] = {0x2C, 0x00};
  expected.AddTag(EBlobtagX_TV_Answer, stream, 2);
  expected.AddTagOnly(EBlobTag_EOF);
  // A served command ends with two end tags, while the error answers in the tests below have one.
  // Leaving either out would break the byte comparison.
  expected.AddTagOnly(EBlobTag_EOF);
  EXPECT_EQ(Command(m_xOwner, 41, cmd), std::vector<Bytes>{Padded(expected)});
}

TEST_F(Transport, AnUnreadableCommandStream) {
  CISBlob expected = Head(42);
  expected.AddTagOnly(EBlobTag_Status_ParameterError);
  expected.AddTagOnly(EBlobTag_Status_Error);
  expected.AddTagOnly(EBlobTag_EOF);
  // The tag comes without any stream behind it. The parameter error precedes the general error,
  // and no answer stream follows.
  EXPECT_EQ(Request(m_xOwner, 42, [](CISBlob &b) { b.AddTagOnly(EBlobtagX_TV_Command); }),
            std::vector<Bytes>{Padded(expected)});
}

// A well-formed record of the older set is answered with the general error alone; a malformed one
// gets the parameter error first. The caller can thus tell a command that is not served from one
// that could not be read.
TEST_F(Transport, TheOlderCommandSetIsNotServed) {
  CAssertProbe probe;
  auto record = [](CISBlob &b) {
    b.AddMulti(EBlobtagX_AGPCommand, EAGPCommand_GetAccount, T("quin"), T(""), T(""), T(""), CISGuidBase(),
               CISGuidBase(), 0, 0, CXKeyHash(), EKeyInfo(0));
    b.AddTag(EBlobTag_Pwd, Pwd("pw"));
  };
  CISBlob error = Head(43);
  error.AddTagOnly(EBlobTag_Status_Error);
  error.AddTagOnly(EBlobTag_EOF);
  EXPECT_EQ(Request(m_xOwner, 43, record), std::vector<Bytes>{Padded(error)});
  CISBlob malformed = Head(44);
  malformed.AddTagOnly(EBlobTag_Status_ParameterError);
  malformed.AddTagOnly(EBlobTag_Status_Error);
  malformed.AddTagOnly(EBlobTag_EOF);
  EXPECT_EQ(Request(m_xOwner, 44,
                    [](CISBlob &b) {
                      // Its first GUID field carries three bytes.
                      const uint8_t shortGuid[] = {1, 2, 3};
                      // Written field by field, because AddMulti would produce a complete record.
                      // A GUID takes 16 bytes, so the three bytes that follow cannot be read as
                      // one.
                      b.AddTag(EBlobtagX_AGPCommand, (long long)EAGPCommand_GetAccount);
                      b.AddTag(EBlobTag(9), shortGuid, 3);
                    }),
            std::vector<Bytes>{Padded(malformed)});
  // Two requests were refused, and at least two reports are expected in all.
  EXPECT_GE(probe.Count(), 2);
}

TEST_F(Transport, ANewMembershipIsPushedToItsDevice) {
  CConnection member(Root(), G(0x31, 0xCC), 0x55);
  // Drops whatever was sent while the connection was set up, so that only the effect of the
  // command is examined.
  member.Driver().TakeSent();
  CXParams cmd(1024, 1024);
  cmd.AddTag(EParamTag_TV_CreateShareNode);
  cmd.AddParam(m_pAccount->GetGuid());
  cmd.AddParam(m_pShare->GetGroupGuid());
  cmd.AddParam(G(0x31, 0xCC));
  cmd.AddParam(T("bob@example.org"));
  cmd.AddTag(EParamTag_End);
  ASSERT_EQ(Command(m_xOwner, 45, cmd).size(), 1u);
  // The account's GUID comes before the share's. The device is not named, as the message goes to
  // that device's own connection.
  Bytes push = {0x1B, 0x1F, 0xD0, 0x10};
  push.insert(push.end(), m_pAccount->GetGuid().GetBytes(), m_pAccount->GetGuid().GetBytes() + 16);
  push.insert(push.end(), {0x1F, 0xD0, 0x10});
  push.insert(push.end(), m_pShare->GetGroupGuid().GetBytes(), m_pShare->GetGroupGuid().GetBytes() + 16);
  push.insert(push.end(), {0x81, 0xF9});
  std::vector<Bytes> pushed;
  for (const sessiondriver::Sent &s : member.Driver().TakeSent())
    if (s.type == EISBlock_PushParam) pushed.push_back(s.plain);
  // Comparing the whole list also checks that exactly one push was sent.
  EXPECT_EQ(pushed, std::vector<Bytes>{push});
  // The same request again: the membership exists, nothing is pushed.
  ASSERT_EQ(Command(m_xOwner, 46, cmd).size(), 1u);
  for (const sessiondriver::Sent &s : member.Driver().TakeSent()) EXPECT_NE(s.type, int(EISBlock_PushParam));
}

TEST_F(Transport, ARemovedMembershipIsPushedToItsDevice) {
  const CISGuidBase device = G(0x31, 0xCC);
  CConnection member(Root(), device, 0x55);
  // Writes the part common to the three commands: tag, account and share. The caller adds the
  // remaining parameters and the end tag, in that order.
  auto node = [&](CXParams &p, EParamTag tag) {
    p.AddTag(tag);
    p.AddParam(m_pAccount->GetGuid());
    p.AddParam(m_pShare->GetGroupGuid());
  };
  auto create = [&](int n) {
    CXParams cmd(1024, 1024);
    node(cmd, EParamTag_TV_CreateShareNode);
    cmd.AddParam(device);
    cmd.AddParam(T("bob@example.org"));
    cmd.AddTag(EParamTag_End);
    ASSERT_EQ(Command(m_xOwner, n, cmd).size(), 1u);
    // Takes away the push that the creation itself causes; otherwise the next check would find it
    // in front of the removal.
    member.Driver().TakeSent();
  };
  // Empties the member's record as it reads, so each call returns only the pushes since the
  // previous one.
  auto pushes = [&] {
    std::vector<Bytes> out;
    for (const sessiondriver::Sent &s : member.Driver().TakeSent())
      if (s.type == EISBlock_PushParam) out.push_back(s.plain);
    return out;
  };
  // The same bytes are expected for both ways of removing, so the device cannot tell from the push
  // which command was used.
  Bytes deleted = {0x1C, 0x1F, 0xD0, 0x10};
  deleted.insert(deleted.end(), m_pAccount->GetGuid().GetBytes(), m_pAccount->GetGuid().GetBytes() + 16);
  deleted.insert(deleted.end(), {0x1F, 0xD0, 0x10});
  deleted.insert(deleted.end(), m_pShare->GetGroupGuid().GetBytes(), m_pShare->GetGroupGuid().GetBytes() + 16);
  deleted.insert(deleted.end(), {0x81, 0xF9});

  // 23: the owner removes the membership.
  create(71);
  CXParams remove(1024, 1024);
  node(remove, EParamTag_TV_DeleteShareNode);
  remove.AddParam(device);
  remove.AddParam(m_pAccount->GetGuid());
  remove.AddTag(EParamTag_End);
  ASSERT_EQ(Command(m_xOwner, 72, remove).size(), 1u);
  EXPECT_EQ(pushes(), std::vector<Bytes>{deleted});

  // 111: every membership of the invited person goes.
  create(73);
  CXParams all(1024, 1024);
  node(all, EParamTag_TV_DeleteShareNodeAll);
  // The invitation used lower-case letters. The upper-case form has to match it, so the comparison
  // ignores case.
  all.AddParam(T("BOB@example.org"));
  all.AddTag(EParamTag_End);
  ASSERT_EQ(Command(m_xOwner, 74, all).size(), 1u);
  EXPECT_EQ(pushes(), std::vector<Bytes>{deleted});
  CXPointer<CXGPC> gone =
      Root()->GetGPCPointer(m_pAccount->GetGuid(), m_pShare->GetGroupGuid(), device, EAuto_Find, true);
  // Removal keeps the node: it is still found and only its status changes. EAuto_Find makes sure
  // that the lookup does not create it.
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->GetStatus(), EStatus_NotValid);
}

}  // namespace

namespace {

// The reader's device is not a member of the share. It receives the change because its lock
// command registered the session for the account and share, so that command has to run before the
// description is set.
TEST_F(Transport, AChangeIsPushedToTheSessionsRegisteredForTheShare) {
  CConnection reader(Root(), G(0x32, 0xCC), 0x66);
  reader.Session()->GetAccess().Prove(m_pAccount->GetGuid());
  CXParams lock(1024, 1024);
  lock.AddTag(EParamTag_TV_LockOwnerAndShare);
  lock.AddParam(m_pAccount->GetGuid());
  lock.AddParam(m_pShare->GetGroupGuid());
  ASSERT_EQ(Command(reader, 51, lock).size(), 1u);
  // Clears the answers to the lock command and anything sent before it, leaving only what the
  // owner's change causes.
  reader.Driver().TakeSent();
  CXParams describe(1024, 1024);
  describe.AddTag(EParamTag_TV_SetShareDescription);
  describe.AddParam(m_pAccount->GetGuid());
  describe.AddParam(m_pShare->GetGroupGuid());
  describe.AddParam(T("desc"));
  describe.AddTag(EParamTag_End);
  ASSERT_EQ(Command(m_xOwner, 52, describe).size(), 1u);
  // The push carries the account, the share and the new text itself, so the receiver need not ask
  // for the change.
  Bytes change = {0x1D, 0x81, 0x4B, 0x1F, 0xD0, 0x10};
  change.insert(change.end(), m_pAccount->GetGuid().GetBytes(), m_pAccount->GetGuid().GetBytes() + 16);
  change.insert(change.end(), {0x1F, 0xD0, 0x10});
  change.insert(change.end(), m_pShare->GetGroupGuid().GetBytes(), m_pShare->GetGroupGuid().GetBytes() + 16);
  change.insert(change.end(), {0x81, 0x4D, 0x22, 0xA4, 0x64, 0x65, 0x73, 0x63, 0x81, 0xF9});
  std::vector<Bytes> pushed;
  for (const sessiondriver::Sent &s : reader.Driver().TakeSent())
    if (s.type == EISBlock_PushParam) pushed.push_back(s.plain);
  EXPECT_EQ(pushed, std::vector<Bytes>{change});
}

}  // namespace

namespace {

TEST_F(Transport, AReturnedAccountReachesTheClientStore) {
  CXParams open(1024, 1024);
  open.AddTag(EParamTag_TV_OpenAccount);
  open.AddParam(m_pAccount->GetGuid());
  open.AddParam(Pwd("pw"));
  open.AddTag(EParamTag_End);
  const std::vector<Bytes> answers = Command(m_xOwner, 61, open);
  ASSERT_EQ(answers.size(), 1u);
  CISBlob answer;
  answer.SetBuffer(answers[0].data(), int(answers[0].size()));
  std::vector<int> tags;
  while (!answer.IsEndOfBlob()) {
    const EBlobTag t = answer.GetNextTag();
    tags.push_back(int(t));
    // Stops right behind the answer stream. Reading one more tag would consume the start of the
    // first record, which the client store has to read itself.
    if (t == EBlobtagX_TV_Answer) break;
  }
  EXPECT_EQ(tags, (std::vector<int>{306, 32, 35, 50}));
  // Peeking leaves the position in front of the record, where the update below has to begin.
  EXPECT_EQ(answer.PeekNextTag(), EBlobTag_CXAccount);
  // The client applies the records after the answer stream.
  CXPointer<CXX> client(new CXX());
  ASSERT_TRUE(client->GetWorkingSet()->__UpdateStructuresFromBlob(answer, nullptr, false, nullptr));
  // The client store started empty and EAuto_Find creates nothing, so an account found here must
  // come from the answer.
  CXPointer<CXAccount> copy = client->GetAccountPointer(m_pAccount->GetGuid(), EAuto_Find, false);
  ASSERT_TRUE(copy);
  EXPECT_EQ(std::string(copy->GetName().BufferCharConst()), "quin");
  EXPECT_EQ(copy->GetStatus(), EStatus_Active);
  client->AddRef_Creator();
  client->Release_Creator();
}

}  // namespace

namespace {

TEST_F(Transport, ANodeStatusOutsideTheConnectionsReachIsRefused) {
  CXPointer<CXPC> ownerPc = Device(0x30);
  CXPointer<CXGPC> node = Node(m_pShare.get(), ownerPc.get(), EStatus_Active);
  // This connection proves no account and its device has no node in the share, which puts the node
  // out of its reach.
  CConnection other(Root(), G(0x33, 0xCC), 0x77);
  CLogSink sink;
  CISBlob inner;
  // The last value, 3, is the status asked for; when the owner sends it, the node ends as
  // EStatus_NotValid. The inner blob needs its own end tag because it travels as the value of one
  // tag in the request.
  inner.AddMulti(EBlobTag(356), m_pAccount->GetGuid(), m_pShare->GetGroupGuid(), ownerPc->GetGuid(), 3);
  inner.AddTagOnly(EBlobTag_EOF);
  const auto before = Files();
  const std::vector<Bytes> answers = Request(other, 71, [&](CISBlob &b) { b.AddTagBlob(EBlobTagX_Commands, inner); });
  CISBlob error = Head(71);
  error.AddTagOnly(EBlobTag_Status_Error);
  error.AddTagOnly(EBlobTag_EOF);
  EXPECT_EQ(answers, std::vector<Bytes>{Padded(error)});
  EXPECT_EQ(node->GetStatus(), EStatus_Active);
  // The refusal must leave no trace on disk either, so the store's files are compared with the
  // state taken before the request.
  EXPECT_EQ(Changed(before, Files()), std::vector<std::string>{});
  bool logged = false;
  for (const auto &l : sink.LogLines())
    logged = logged || l.second.find("node status outside its scope refused") != std::string::npos;
  EXPECT_TRUE(logged);
  // The owner's own connection lowers it.
  const std::vector<Bytes> own = Request(m_xOwner, 72, [&](CISBlob &b) { b.AddTagBlob(EBlobTagX_Commands, inner); });
  EXPECT_EQ(own.size(), 1u);
  // The owner sent the very same inner blob, so the earlier refusal depended on the connection and
  // not on the content.
  EXPECT_EQ(node->GetStatus(), EStatus_NotValid);
}

}  // namespace
