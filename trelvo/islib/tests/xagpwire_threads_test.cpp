// Directory commands over real TLS connections on 127.0.0.1: an honest
// client's flow, and clients that know another account's GUIDs and names.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agptest_util.h"
#include "wireclient_util.h"
#include "xaeskeytransport.h"

using namespace agptest;

namespace {

void Cmd(CXParams &p, int tag) { p.AddTag(EParamTag(tag)); }
void End(CXParams &p) { p.AddTag(EParamTag_End); }

class Wire : public Store {
 protected:
  // The body runs once m_vClients and m_xTls are constructed, so the TLS test folder is in place
  // before the server starts. A failed start is recorded with EXPECT, because the ASSERT macros
  // return and cannot be used in a constructor.
  Wire() : Store(EStorage_Server, true) { EXPECT_TRUE(Root()->StartServer()); }
  ~Wire() override {
    m_vClients.clear();
    Root()->StopServer();
  }
  std::string Port() const { return std::to_string(m_nPort); }
  // The returned reference stays valid while further clients are added: the vector holds pointers,
  // so growing it moves the pointers and not the clients. A failed Open is recorded but the test
  // goes on.
  wire::CClient &Client(const CISGuidBase &pc) {
    m_vClients.emplace_back(new wire::CClient(pc));
    EXPECT_TRUE(m_vClients.back()->Open(Port()));
    return *m_vClients.back();
  }
  // Lets build write one request into fresh parameters and hands back the status from Command. In
  // these tests 0 is expected for an accepted request and 4 for a refused one; records and stream
  // receive reply data when the caller asks for them.
  template <class F>
  int Run(wire::CClient &c, F build, std::vector<int> *records = nullptr, wire::Bytes *stream = nullptr) {
    CXParams p(1024, 1024);
    build(p);
    return c.Command(p, records, stream);
  }

  // The owner's flow: device, account, share, node started.
  struct Owner {
    CISGuidBase pc, account, share;
  };
  // The order matters: the account GUID comes from the reply to 2 and goes into 7, and the share
  // GUID from the reply to 7 goes into 22 and 19. Later tests rely on the names alice and Docs and
  // on the node being active afterwards. Failures are recorded without stopping, so GUIDs in the
  // result can be unset after a failed step.
  Owner SetUpOwner(wire::CClient &c, const CISGuidBase &pc) {
    Owner o;
    o.pc = pc;
    // The comma operator runs its operands from left to right, so the parameters reach the stream
    // in the order written.
    EXPECT_EQ(Run(c, [&](CXParams &p) { Cmd(p, 25), p.AddParam(pc), p.AddParam(EStatus_Active), End(p); }), 0);
    wire::Bytes s;
    EXPECT_EQ(Run(
                  c,
                  [](CXParams &p) {
                    Cmd(p, 2), p.AddParam(T("alice")), p.AddParam(Pwd("alice-pw")), p.AddParam(EStatus_Active),
                        p.AddParam(EAKeyInfo(0)), End(p);
                  },
                  nullptr, &s),
              0);
    CXParams r;
    r.SetBuffGet(s.data(), int(s.size()));
    EXPECT_TRUE(r.GetParam(o.account));
    EXPECT_EQ(Run(
                  c,
                  [&](CXParams &p) {
                    Cmd(p, 7), p.AddParam(o.account), p.AddParam(Pwd("alice-pw")), p.AddParam(T("Docs")),
                        p.AddParam(EStatus_Active), p.AddParam(T("d")), p.AddParam(ESyncType_Full), p.AddParam(0LL),
                        p.AddParam(pc), p.AddParam(EGKeyInfo(0)), End(p);
                  },
                  nullptr, &s),
              0);
    // r still stands behind the account GUID of the first reply, so it is set to the new stream
    // before the share GUID is read.
    r.SetBuffGet(s.data(), int(s.size()));
    EXPECT_TRUE(r.GetParam(o.share));
    auto node = [&](CXParams &p, int tag) { Cmd(p, tag), p.AddParam(o.account), p.AddParam(o.share), p.AddParam(pc); };
    EXPECT_EQ(Run(c, [&](CXParams &p) { node(p, 22), p.AddParam(T("alice")), End(p); }), 0);
    EXPECT_EQ(Run(c, [&](CXParams &p) { node(p, 19), p.AddParam(T("/home/alice/docs")), End(p); }), 0);
    return o;
  }

  std::vector<std::unique_ptr<wire::CClient>> m_vClients;
  CTlsTestFolder m_xTls;
};

TEST_F(Wire, TheClientFlowAndAReconnectWithTheSameKey) {
  wire::CClient &a = Client(G(0x41, 0xCC));
  const Owner o = SetUpOwner(a, G(0x41, 0xCC));
  CXPointer<CXGroup> share = Root()->GetGroupPointer(o.account, o.share, EAuto_Find, true, true);
  ASSERT_TRUE(share);
  CXPointer<CXGPC> node = Root()->GetGPCPointer(o.account, o.share, o.pc, EAuto_Find, true);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->GetStatus(), EStatus_Active);
  // The same connection object reconnects with its key: no new 3 is needed.
  a.Close();
  // The server ends the old session in its own time. Waiting for a count of zero keeps the
  // reopened connection from overlapping with it.
  ASSERT_TRUE(WaitFor([&] { return Root()->GetLiveConnectionCount().load() == 0; }));
  ASSERT_TRUE(a.Open(Port()));
  EXPECT_EQ(Run(a, [&](CXParams &p) { Cmd(p, 1), p.AddParam(o.account), p.AddParam(0), End(p); }), 0);
  EXPECT_EQ(Run(a, [&](CXParams &p) { Cmd(p, 11), p.AddParam(o.account), p.AddParam(o.share), End(p); }), 0);
  EXPECT_EQ(Run(a, [&](CXParams &p) { Cmd(p, 13), p.AddParam(o.account), p.AddParam(o.share), p.AddParam(0), End(p); }),
            0);
  EXPECT_EQ(Run(a,
                [&](CXParams &p) {
                  Cmd(p, 19), p.AddParam(o.account), p.AddParam(o.share), p.AddParam(o.pc),
                      p.AddParam(T("/home/alice/docs")), End(p);
                }),
            0);
}

TEST_F(Wire, AClientThatKnowsTheGuidsChangesNothing) {
  wire::CClient &a = Client(G(0x41, 0xCC));
  const Owner o = SetUpOwner(a, G(0x41, 0xCC));
  const CISGuidBase self = G(0x42, 0xCC);
  // h gets a device and an account of its own, so the refusals further down concern rights to
  // alice's records and not a session that was never set up.
  wire::CClient &h = Client(self);
  EXPECT_EQ(Run(h, [&](CXParams &p) { Cmd(p, 25), p.AddParam(self), p.AddParam(EStatus_Active), End(p); }), 0);
  EXPECT_EQ(Run(h,
                [](CXParams &p) {
                  Cmd(p, 2), p.AddParam(T("mallory")), p.AddParam(Pwd("m")), p.AddParam(EStatus_Active),
                      p.AddParam(EAKeyInfo(0)), End(p);
                }),
            0);
  // The owner's GUIDs are easy to learn; 114 answers for any name.
  wire::Bytes s;
  EXPECT_EQ(Run(
                h, [](CXParams &p) { Cmd(p, 114), p.AddParam(T("alice")); }, nullptr, &s),
            3);
  CXPointer<CXAccount> mallory = Root()->GetAccountPointer(T("mallory"), EAuto_Find, true);
  ASSERT_TRUE(mallory);
  const CISGuidBase a1 = o.account, g1 = o.share, d1 = o.pc, m1 = mallory->GetGuid();
  // The returned lambdas capture by value, since tag and d are gone or may be gone when the table
  // below runs them.
  auto share2 = [&](int tag) { return [=](CXParams &p) { Cmd(p, tag), p.AddParam(a1), p.AddParam(g1); }; };
  auto node3 = [&](int tag, const CISGuidBase &d) {
    return [=](CXParams &p) { Cmd(p, tag), p.AddParam(a1), p.AddParam(g1), p.AddParam(d); };
  };
  // The entries name alice's account, share or device in requests sent by h. Some combine them
  // with h's own device or account, as in 9, 22 and 116, because owning one half of a pair must
  // not open the other.
  std::vector<std::pair<std::string, std::function<void(CXParams &)>>> refused = {
      {"1", [=](CXParams &p) { Cmd(p, 1), p.AddParam(a1), p.AddParam(0), End(p); }},
      {"8", [=](CXParams &p) { share2(8)(p), End(p); }},
      {"9", [=](CXParams &p) { Cmd(p, 9), p.AddParam(a1), p.AddParam(self), End(p); }},
      {"9 owner's device", [=](CXParams &p) { Cmd(p, 9), p.AddParam(a1), p.AddParam(d1), End(p); }},
      {"10", [=](CXParams &p) { share2(10)(p), End(p); }},
      {"12", [=](CXParams &p) { share2(12)(p); }},
      {"15", [=](CXParams &p) { share2(15)(p), p.AddParam(T("Mine")), End(p); }},
      {"16", [=](CXParams &p) { share2(16)(p), p.AddParam(1LL), End(p); }},
      {"17", [=](CXParams &p) { share2(17)(p), p.AddParam(EStatus_Expired), End(p); }},
      {"19", [=](CXParams &p) { node3(19, d1)(p), p.AddParam(T("")), End(p); }},
      {"22 own device", [=](CXParams &p) { node3(22, self)(p), p.AddParam(T("mallory")), End(p); }},
      {"23", [=](CXParams &p) { node3(23, d1)(p), p.AddParam(a1), End(p); }},
      {"24", [=](CXParams &p) { Cmd(p, 24), p.AddParam(d1), p.AddParam(EStatus_NotValid), End(p); }},
      {"111", [=](CXParams &p) { share2(111)(p), p.AddParam(T("alice")), End(p); }},
      {"116",
       [=](CXParams &p) {
         Cmd(p, 116), p.AddParam(a1), p.AddParam(g1), p.AddParam(CXKeyHash()), p.AddParam(m1), p.AddParam(self),
             p.AddParam(T("Stolen")), p.AddParam(T("")), End(p);
       }},
  };
  const auto before = Files();
  for (const auto &c : refused) {
    SCOPED_TRACE(c.first);
    std::vector<int> records;
    // A refusal has two parts, status 4 and an empty record list, so the reply carries no records
    // beside the error.
    EXPECT_EQ(Run(h, c.second, &records), 4);
    EXPECT_TRUE(records.empty());
  }
  // A node status for the owner's node, which is outside this connection's reach.
  CISBlob lower, reply;
  // The change comes as a sync message here and not as a command, so it takes another way into the
  // server. The node is read back because a failed exchange alone would not show that its status
  // stayed as it was.
  lower.AddMulti(EBlobTag(356), a1, g1, d1, int(EStatus_NotValid));
  lower.AddTagOnly(EBlobTag_EOF);
  EXPECT_FALSE(h.Exchange(lower, reply));
  CXPointer<CXGPC> ownerNode = Root()->GetGPCPointer(a1, g1, d1, EAuto_Find, true);
  ASSERT_TRUE(ownerNode);
  EXPECT_EQ(ownerNode->GetStatus(), EStatus_Active);
  // Block type 10 binds nothing; a key record of the owner's share is dropped.
  EXPECT_TRUE(h.SendRaw(10, wire::Bytes(d1.GetBytes(), d1.GetBytes() + 16)));
  CXAESKeyTransport t;
  CXAESKey key;
  std::vector<uint8_t> kb(32, 0x3C);
  key.SetKey_Raw(kb.data(), 32, false);
  t.SetKey(a1, g1, G(0x77, 0xDD), EKeyStoreType(0x42), key, CXKeyHash(0x123456789LL), EKeyInfo_GroupKey);
  EXPECT_TRUE(h.SendRaw(19, wire::Bytes(t.GetData(), t.GetData() + CXAESKeyTransport::mc_nSize)));
  // A later request is answered: the blocks before it were taken.
  EXPECT_EQ(Run(h, [](CXParams &p) { Cmd(p, 114), p.AddParam(T("alice")); }), 3);
  // SendRaw gives no answer to wait for, so the files are compared after the answered request;
  // before it the blocks might still be unread.
  EXPECT_EQ(Changed(before, Files()), std::vector<std::string>{});
  CXPointer<CXPC> owner = Root()->GetPCPointer(d1, EAuto_Find, true);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->GetTcpConnection_());
  EXPECT_NE(owner->GetTcpConnection_().get(), nullptr);
  EXPECT_FALSE(Root()->GetKeyStore()->FindKey_(self, a1, g1, EKeyStoreType(0x42), EKeyInfo_GroupKey, CXKeyHash(3)));
  // The owner still works.
  EXPECT_EQ(Run(a, [&](CXParams &p) { Cmd(p, 11), p.AddParam(a1), p.AddParam(g1), End(p); }), 0);
}

// A new CClient presents the owner's device GUID, where the reconnect in the first test reused the
// object that held the key. What the first client proved with alice's password must not pass to
// whoever names the same device, so requests on her account and share are refused with 4.
TEST_F(Wire, ClaimingTheOwnersDeviceWithAnotherKeyInheritsNoProof) {
  wire::CClient &a = Client(G(0x41, 0xCC));
  const Owner o = SetUpOwner(a, G(0x41, 0xCC));
  a.Close();
  ASSERT_TRUE(WaitFor([&] { return Root()->GetLiveConnectionCount().load() == 0; }));
  wire::CClient &c = Client(o.pc);
  EXPECT_EQ(Run(c,
                [](CXParams &p) {
                  Cmd(p, 2), p.AddParam(T("mallory")), p.AddParam(Pwd("m")), p.AddParam(EStatus_Active),
                      p.AddParam(EAKeyInfo(0)), End(p);
                }),
            0);
  CXPointer<CXAccount> mallory = Root()->GetAccountPointer(T("mallory"), EAuto_Find, true);
  ASSERT_TRUE(mallory);
  const CISGuidBase a1 = o.account, g1 = o.share, d1 = o.pc, m1 = mallory->GetGuid();
  std::vector<std::function<void(CXParams &)>> refused = {
      [=](CXParams &p) { Cmd(p, 1), p.AddParam(a1), p.AddParam(0), End(p); },
      [=](CXParams &p) { Cmd(p, 8), p.AddParam(a1), p.AddParam(g1), End(p); },
      [=](CXParams &p) { Cmd(p, 9), p.AddParam(a1), p.AddParam(d1), End(p); },
      [=](CXParams &p) { Cmd(p, 15), p.AddParam(a1), p.AddParam(g1), p.AddParam(T("Mine")), End(p); },
      [=](CXParams &p) { Cmd(p, 16), p.AddParam(a1), p.AddParam(g1), p.AddParam(1LL), End(p); },
      [=](CXParams &p) { Cmd(p, 17), p.AddParam(a1), p.AddParam(g1), p.AddParam(EStatus_Expired), End(p); },
      [=](CXParams &p) {
        Cmd(p, 116), p.AddParam(a1), p.AddParam(g1), p.AddParam(CXKeyHash()), p.AddParam(m1), p.AddParam(d1),
            p.AddParam(T("Stolen")), p.AddParam(T("")), End(p);
      },
  };
  const auto before = Files();
  for (size_t i = 0; i < refused.size(); i++) EXPECT_EQ(Run(c, refused[i]), 4) << i;
  EXPECT_EQ(Changed(before, Files()), std::vector<std::string>{});
  // Unchanged files would not show a change held in memory, so the live share is checked too.
  // Active and Docs are the values that SetUpOwner sent with request 7.
  CXPointer<CXGroup> share = Root()->GetGroupPointer(a1, g1, EAuto_Find, true, true);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->GetStatus(), EStatus_Active);
  EXPECT_EQ(std::string(share->GetName().BufferCharConst()), "Docs");
}

TEST_F(Wire, AnInvitationCreatedAndAcceptedMakesTheMembershipThatTheExchangeBrings) {
  wire::CClient &a = Client(G(0x41, 0xCC));
  const Owner o = SetUpOwner(a, G(0x41, 0xCC));
  CXPointer<CXX> clientRoot(new CXX());
  CISGuidBase invitation;
  CXAESKey key;
  // InviteVia builds the request and calls back to have it sent over the owner's connection. It
  // fills invitation and key, which AcceptVia needs below, so the order cannot be turned round.
  EXPECT_EQ(
      InviteVia(clientRoot.get(), o.account, o.share, "bob@example.org", invitation, key,
                [&](CXParams &request) { return Run(a, [&](CXParams &p) { Cmd(p, 109), p.AddParamData(request); }); }),
      0);
  EXPECT_EQ(InviteFiles(), 1);
  const CISGuidBase bobPc = G(0x43, 0xCC);
  wire::CClient &b = Client(bobPc);
  EXPECT_EQ(Run(b, [&](CXParams &p) { Cmd(p, 25), p.AddParam(bobPc), p.AddParam(EStatus_Active), End(p); }), 0);
  std::vector<int> records;
  EXPECT_EQ(AcceptVia(clientRoot.get(), invitation, key, bobPc,
                      [&](CXParams &request) {
                        return Run(
                            b, [&](CXParams &p) { Cmd(p, 110), p.AddParamData(request); }, &records);
                      }),
            0);
  // The owner's account and the share come with the new node and the device.
  EXPECT_EQ(records, (std::vector<int>{228, 229, 230, 227}));
  CXPointer<CXGPC> m = Root()->GetGPCPointer(o.account, o.share, bobPc, EAuto_Find, true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetStatus(), EStatus_Suspended);
  // The new member reads the share without the owner's password.
  EXPECT_EQ(Run(b, [&](CXParams &p) { Cmd(p, 11), p.AddParam(o.account), p.AddParam(o.share), End(p); }), 0);
  // The member's client finds the membership in the working-set exchange.
  CXPointer<CXX> bobRoot(new CXX());
  // Bob's root starts with his device and nothing else is put there by hand, so a membership found
  // in it later has come through the exchange.
  CXPointer<CXPC> bobDevice = bobRoot->GetPCPointer(bobPc, EAuto_Create, false);
  CXAGP *set = bobRoot->GetWorkingSet();
  set->SetLocked(bobDevice.get(), true);
  CISBlob message;
  bool inSync = false;
  ASSERT_TRUE(set->CreateSyncRequest(message, nullptr, inSync, false, false, false, nullptr));
  // Each round closes the message with the end tag, sends it, rewinds the reply and lets
  // CreateSyncRequest take it in and write the next message. The loop ends when inSync is set; the
  // limit of ten keeps an exchange that does not settle from running for ever.
  for (int round = 0; round < 10 && !inSync; round++) {
    message.AddTagOnly(EBlobTag_EOF);
    CISBlob reply;
    ASSERT_TRUE(b.Exchange(message, reply)) << round;
    reply.Restart();
    CISBlob next;
    ASSERT_TRUE(set->CreateSyncRequest(next, &reply, inSync, false, false, false, nullptr)) << round;
    message = next;
  }
  EXPECT_TRUE(inSync);
  CXPointer<CXGPC> known = bobRoot->GetGPCPointer(o.account, o.share, bobPc, EAuto_Find, false);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->GetStatus(), EStatus_Suspended);
  bobRoot->AddRef_Creator();
  bobRoot->Release_Creator();
}

}  // namespace
