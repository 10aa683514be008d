/*
 * Drives the exchange that brings the object sets of two stores, one client and one server, into
 * step, and compares the messages tag by tag. An exchange opens with CreateSyncRequest on a null
 * input; the message it writes then goes to the other side, and each answer goes back as the next
 * input until a side reports that the sets agree. Objects have to be locked into a set before the
 * opening is made, since the set is what the exchange compares. The later tests pass an access
 * object bound to one device and check which items and records are skipped for that connection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "isblob.h"
#include "logsink.h"
#include "serverstore.h"
#include "xagp.h"
#include "xagpaccess.h"
#include "xagpblobitem.h"

namespace {

// Reads a copy from its start, so the caller's blob keeps its reading position and can still be
// sent or parsed afterwards. Only the tags are collected; the values behind them are not compared.
std::vector<int> Tags(const CISBlob &in) {
  CISBlob b(in);
  b.Restart();
  std::vector<int> out;
  while (!b.IsEndOfBlob()) out.push_back(int(b.GetNextTag()));
  return out;
}

// The GUIDs that are filled in say which object is meant: an account GUID alone names the account,
// account and group together a share. Empty GUIDs are therefore part of the identity and not a
// gap.
CXPointer<CXAGPBlobItem> Item(int seq, const CISGuidBase &a, const CISGuidBase &g, const CISGuidBase &d,
                              uint32_t bits = 2) {
  CXPointer<CXAGPBlobItem> i(new CXAGPBlobItem());
  i->m_nSequence = seq;
  i->m_xAccount = a;
  i->m_xGroup = g;
  i->m_xPC = d;
  i->m_dwLockType = bits;
  return i;
}

class Exchange : public ::testing::Test {
 protected:
  CXX *Client() { return m_xClient.Root(); }
  CXX *Server() { return m_xServer.Root(); }
  // The same account (name, counter) in both stores, locked on both sides.
  CXPointer<CXAccount> Both(CServerStore &s, uint8_t n, int counter) {
    // One call fills one store, so a test calls this once for each side. The same n gives the same
    // GUID in both stores, and different counters then make one side the newer one. The counter is
    // written straight into the data to give it an exact value.
    CXPointer<CXAccount> a = s.Account(n);
    const_cast<CXAccountData1 &>(a->GetData1()).m_nChangeCounter = counter;
    s.Root()->GetWorkingSet()->SetLocked(a.get(), true);
    return a;
  }
  // One message from side to side; the reply.
  CISBlob Reply(CXX *side, const CISBlob &message, bool &inSync) {
    // As it travels: the sender closes the message with its end tag.
    CISBlob in(message), out;
    in.AddTagOnly(EBlobTag_EOF);
    in.Restart();
    // The server flag follows the store that receives the message, so one helper serves both
    // directions of the exchange.
    const bool server = side->IsServerStore();
    // An EXPECT, because a gtest ASSERT cannot be used in a function that returns a value. After a
    // failure here the caller goes on with whatever was written to out.
    EXPECT_TRUE(side->GetWorkingSet()->CreateSyncRequest(out, &in, inSync, false, server, false, nullptr));
    return out;
  }

  CServerStore m_xClient{EStorage_Client};
  CServerStore m_xServer;
};

// Pins the tag layout of single items, of full lists in the client and server form, and of lists
// that hold sequences only.
TEST_F(Exchange, BlobForms) {
  const CISGuidBase a = CServerStore::G(1), g = CServerStore::G(2), d = CServerStore::G(3);
  CISBlob summary;
  Item(5, a, CISGuidBase(), CISGuidBase())->BlobFromStruct(summary, false, Client());
  EXPECT_EQ(Tags(summary), (std::vector<int>{6, 7, 8}));
  CISBlob fromServer;
  Item(5, a, g, CISGuidBase())->BlobFromStruct(fromServer, false, Server());
  EXPECT_EQ(Tags(fromServer), (std::vector<int>{6, 8, 9}));
  // The first item writes all three GUIDs, empty ones too; later ones only what differs.
  std::vector<CXPointer<CXAGPBlobItem>> list{Item(1, CISGuidBase(), CISGuidBase(), d),
                                             Item(2, a, CISGuidBase(), CISGuidBase()), Item(3, a, g, CISGuidBase())};
  CISBlob client;
  CXAGPBlobItem::BlobFromStruct(client, list, false);
  // Each item is compared with the one before it. Item 1 writes tags 4, 5 and 6 for account, group
  // and device. Item 2 gains an account and loses the device, so 4 and 6 appear, the latter now
  // empty. Item 3 differs in the group alone, so only 5 follows. A reader must therefore take the
  // items in order.
  EXPECT_EQ(Tags(client), (std::vector<int>{205, 2, 3, 4, 5, 6, 2, 3, 4, 6, 2, 3, 5, 206}));
  CISBlob server;
  CXAGPBlobItem::BlobFromStruct(server, list, true);
  // The server form differs from the client form by leaving out tag 3 in each item; the rule for
  // the GUIDs is the same.
  EXPECT_EQ(Tags(server), (std::vector<int>{205, 2, 4, 5, 6, 2, 4, 6, 2, 5, 206}));
  std::vector<CXPointer<CXAGPBlobItem>> back;
  server.Restart();
  // The flag must match the form that was written. Reading back restores the GUIDs that were left
  // out because they equal those of the preceding item.
  ASSERT_TRUE(CXAGPBlobItem::StructFromBlob(server, back, true));
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(back[i]->IsSameObject(*list[i])) << i;
    EXPECT_EQ(back[i]->m_nSequence, list[i]->m_nSequence);
  }
  CISBlob seqs;
  CXAGPBlobItem::BlobFromStruct_Sequences(seqs, list);
  // One tag 11 per item and no GUIDs: the sequences belong to items by position alone. Both sides
  // need lists of the same length and order, which is why the count is checked when reading.
  EXPECT_EQ(Tags(seqs), (std::vector<int>{205, 11, 11, 11, 206}));
  // Another count than the reader's own list.
  std::vector<CXPointer<CXAGPBlobItem>> two{Item(0, a, CISGuidBase(), CISGuidBase()), Item(0, a, g, CISGuidBase())};
  CAssertProbe probe;
  seqs.Restart();
  // Three sequences meet a list of two items. The reader refuses them and raises one report.
  EXPECT_FALSE(CXAGPBlobItem::StructFromBlob_Sequences(seqs, two));
  EXPECT_EQ(probe.Count(), 1);
  // Even a refused list is read through its closing tag, so the position does not stay in the
  // middle of it.
  EXPECT_TRUE(seqs.IsEndOfBlob());
}

TEST_F(Exchange, EqualSetsAgreeAtOnce) {
  Both(m_xClient, 1, 4);
  Both(m_xServer, 1, 4);
  CLogSink sink;
  CISBlob opening;
  bool inSync = false;
  ASSERT_TRUE(Client()->GetWorkingSet()->CreateSyncRequest(opening, nullptr, inSync, false, false, false, nullptr));
  EXPECT_EQ(Tags(opening), (std::vector<int>{347, 215}));
  CISBlob answer = Reply(Server(), opening, inSync);
  EXPECT_EQ(Tags(answer), std::vector<int>{348});
  EXPECT_TRUE(inSync);
  // A separate flag, because inSync is already true from the server's step and would hide a client
  // that never set its own.
  bool clientInSync = false;
  Reply(Client(), answer, clientInSync);
  EXPECT_TRUE(clientInSync);
  bool sawComp = false;
  // The sink was created before the opening, so it holds the lines of both sides; the comparison
  // is exact, including the spacing and the line end.
  for (const auto &l : sink.LogLines())
    sawComp = sawComp || l.second == "Sync - comp      Guids = insync   ID = insync\n";
  EXPECT_TRUE(sawComp);
}

TEST_F(Exchange, AMessageCutBeforeItsEndTagIsRefused) {
  Both(m_xClient, 1, 4);
  Both(m_xServer, 1, 4);
  CISBlob opening;
  bool inSync = false;
  ASSERT_TRUE(Client()->GetWorkingSet()->CreateSyncRequest(opening, nullptr, inSync, false, false, false, nullptr));
  CLogSink sink;
  // The opening is passed on without the end tag that Reply would add. Everything before the cut
  // is well formed, so the missing end alone causes the refusal.
  CISBlob cut(opening), out;
  cut.Restart();
  EXPECT_FALSE(Server()->GetWorkingSet()->CreateSyncRequest(out, &cut, inSync, false, true, false, nullptr));
  EXPECT_TRUE(sink.Logged(0, "Sync - message ends without its end tag\n"));
}

// Counter 6 on the client meets 4 on the server. The server answers the opening with 349, the
// client sends its data under 351, and the server merges it and closes with 348. The record
// travels without the server having to ask for it.
TEST_F(Exchange, OneObjectNewerOnTheClient) {
  CXPointer<CXAccount> mine = Both(m_xClient, 1, 6);
  Both(m_xServer, 1, 4);
  CISBlob opening;
  bool inSync = false;
  Client()->GetWorkingSet()->CreateSyncRequest(opening, nullptr, inSync, false, false, false, nullptr);
  CISBlob s1 = Reply(Server(), opening, inSync);
  EXPECT_EQ(Tags(s1).front(), 349);
  EXPECT_FALSE(inSync);
  CISBlob c1 = Reply(Client(), s1, inSync);
  std::vector<int> t = Tags(c1);
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t.front(), 351);
  EXPECT_NE(std::find(t.begin(), t.end(), 353), t.end());
  CISBlob s2 = Reply(Server(), c1, inSync);
  EXPECT_EQ(Tags(s2), std::vector<int>{348});
  EXPECT_TRUE(inSync);
  CXPointer<CXAccount> merged = Server()->GetAccountPointer(mine->GetGuid(), EAuto_Find, true);
  // Only a lower bound: the merged record must not fall behind the client's 6, but the server's
  // counter may stand higher.
  EXPECT_GE(merged->GetData1().m_nChangeCounter, 6);
}

// The reverse case, with 4 on the client and 6 on the server. It takes one more step than the
// other direction, because the client first has to ask for the record.
TEST_F(Exchange, OneObjectNewerOnTheServer) {
  Both(m_xClient, 1, 4);
  CXPointer<CXAccount> theirs = Both(m_xServer, 1, 6);
  CISBlob opening;
  bool inSync = false;
  Client()->GetWorkingSet()->CreateSyncRequest(opening, nullptr, inSync, false, false, false, nullptr);
  CISBlob s1 = Reply(Server(), opening, inSync);
  EXPECT_EQ(Tags(s1).front(), 349);
  // The client asks for the record, then offers its stale sequence.
  CISBlob c1 = Reply(Client(), s1, inSync);
  std::vector<int> t = Tags(c1);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front(), 352);
  EXPECT_NE(std::find(t.begin(), t.end(), 353), t.end());
  CISBlob s2 = Reply(Server(), c1, inSync);
  t = Tags(s2);
  // The client's message held both a request and a stale sequence, and the server's answer carries
  // tag 351 twice. The client has to accept the repeated data and still end in step.
  EXPECT_EQ(std::count(t.begin(), t.end(), 351), 2);
  EXPECT_NE(std::find(t.begin(), t.end(), 349), t.end());
  bool clientInSync = false;
  CISBlob c2 = Reply(Client(), s2, clientInSync);
  EXPECT_EQ(Tags(c2), std::vector<int>{348});
  EXPECT_TRUE(clientInSync);
  CXPointer<CXAccount> merged = Client()->GetAccountPointer(theirs->GetGuid(), EAuto_Find, true);
  EXPECT_EQ(merged->GetData1().m_nChangeCounter, 6);
}

TEST_F(Exchange, AnObjectUnknownToTheServerIsCreatedAskedForAndMerged) {
  CXPointer<CXAccount> mine = Both(m_xClient, 3, 5);
  mine->SetAccountName(CServerStore::Text("newcomer"), EDirty_Set);
  // Set again after the name, so that the counter is 5 whatever the setter did to it and agrees
  // with the sequence in the list below.
  const_cast<CXAccountData1 &>(mine->GetData1()).m_nChangeCounter = 5;
  CISBlob message;
  // The message is built by hand instead of by an opening, so the server meets an unknown GUID in
  // a full list straight away.
  message.AddTagOnly(EBlobTag_22_GuidsAndIDs);
  std::vector<CXPointer<CXAGPBlobItem>> list{Item(5, mine->GetGuid(), CISGuidBase(), CISGuidBase(), 2)};
  CXAGPBlobItem::BlobFromStruct(message, list, false);
  bool inSync = false;
  CISBlob s1 = Reply(Server(), message, inSync);
  EXPECT_EQ(Tags(s1).front(), 352);
  // EAuto_Find only looks the account up, so finding it shows that the server created it on
  // reading the list, before any of its data arrived.
  CXPointer<CXAccount> created = Server()->GetAccountPointer(mine->GetGuid(), EAuto_Find, true);
  ASSERT_TRUE(created);
  CISBlob c1 = Reply(Client(), s1, inSync);
  EXPECT_EQ(Tags(c1).front(), 351);
  Reply(Server(), c1, inSync);
  // The pointer was taken before the record came in. Seeing the new name through it shows that the
  // merge fills the existing object and does not replace it.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(created->GetName().BufferUTF8Const())), "newcomer");
}

TEST_F(Exchange, ASequenceListThatDoesNotFitIsAnsweredWithTheFullList) {
  // Two accounts on each side; the peer's sequence list has one.
  struct Case {
    CServerStore *side;
    // In both answers the first item writes all three GUIDs and the second, another account,
    // writes only tag 4. The client's list has tag 3 in each item as well.
    std::vector<int> answer;
  } cases[] = {{&m_xServer, {353, 350, 205, 2, 4, 5, 6, 2, 4, 206}},
               {&m_xClient, {353, 350, 205, 2, 3, 4, 5, 6, 2, 3, 4, 206}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.side->Root()->IsServerStore() ? "server" : "client");
    Both(*c.side, 1, 4);
    Both(*c.side, 2, 7);
    CISBlob message;
    message.AddTagOnly(EBlobTag_22_OnlyIDs);
    // One sequence against two locked accounts. The list carries no GUIDs, so the receiver cannot
    // tell which account is meant and falls back to the full list.
    CXAGPBlobItem::BlobFromStruct_Sequences(message, {Item(4, CServerStore::G(1, 0xAA), CISGuidBase(), CISGuidBase())});
    CAssertProbe probe;
    // Starts as true, so the check below shows that the call clears it.
    bool inSync = true;
    CISBlob answer = Reply(c.side->Root(), message, inSync);
    EXPECT_EQ(Tags(answer), c.answer);
    EXPECT_FALSE(inSync);
    EXPECT_GT(probe.Count(), 0);
  }
}

TEST_F(Exchange, AFullListOfOneClientLeavesWhatAnotherHolds) {
  // Client A's device item is held on the server.
  CXPointer<CXPC> a = m_xServer.Device(7);
  // This lock stands for what client A holds. B's list does not mention the device, and leaving an
  // object out of a list must not release it.
  Server()->GetWorkingSet()->SetLocked(a.get(), true);
  // Client B offers its own account in a full list.
  CXPointer<CXAccount> b = m_xServer.Account(9);
  CISBlob message;
  message.AddTagOnly(EBlobTag_22_GuidsAndIDs);
  std::vector<CXPointer<CXAGPBlobItem>> list{Item(0, b->GetGuid(), CISGuidBase(), CISGuidBase(), 2)};
  CXAGPBlobItem::BlobFromStruct(message, list, false);
  bool inSync = false;
  Reply(Server(), message, inSync);
  CXPointer<CXAGPItem> held = Server()->GetWorkingSet()->__FindItem_(a.get(), false);
  ASSERT_TRUE(held);
  // Masked and compared with the whole value, so the test also holds if ELOCKTYPE_Locked consists
  // of several bits.
  EXPECT_EQ(held->GetLockType() & CXAGPItem::ELOCKTYPE_Locked, uint32_t(CXAGPItem::ELOCKTYPE_Locked));
  CXPointer<CXAGPItem> listed = Server()->GetWorkingSet()->__FindItem_(b.get(), false);
  ASSERT_TRUE(listed);
  // The test never locks b itself; the lock comes from the received list.
  EXPECT_EQ(listed->GetLockType() & CXAGPItem::ELOCKTYPE_Locked, uint32_t(CXAGPItem::ELOCKTYPE_Locked));
}

}  // namespace

namespace {

// The connection is bound to device 7 and has proved no account. Its list names an account that
// exists but is foreign, and one that the server does not know. Both have to be passed over
// without failing the message.
TEST_F(Exchange, OnAConnectionItemsOutsideItsReachAreSkipped) {
  CXPointer<CXPC> own = m_xServer.Device(7);
  CXPointer<CXAccount> foreign = m_xServer.Account(8);
  CXAGPAccess access(Server());
  std::vector<uint8_t> key(32, 0x21);
  access.Bind(own->GetGuid(), key.data(), 32);
  Server()->GetWorkingSet()->SetLocked(own.get(), true);
  const CISGuidBase unknown = CServerStore::G(0x66, 0xAA);
  CISBlob message;
  message.AddTagOnly(EBlobTag_22_GuidsAndIDs);
  std::vector<CXPointer<CXAGPBlobItem>> list{Item(3, foreign->GetGuid(), CISGuidBase(), CISGuidBase(), 8),
                                             Item(9, unknown, CISGuidBase(), CISGuidBase(), 8)};
  CXAGPBlobItem::BlobFromStruct(message, list, false);
  message.AddTagOnly(EBlobTag_EOF);
  CISBlob in(message), out;
  in.Restart();
  bool inSync = false;
  CLogSink sink;
  // Called directly and not through Reply, which passes no access object and so would not test the
  // scope.
  ASSERT_TRUE(Server()->GetWorkingSet()->CreateSyncRequest(out, &in, inSync, false, true, false, nullptr, &access));
  // No record of the foreign account is sent or asked for, and the unknown one is not created.
  const std::vector<int> t = Tags(out);
  EXPECT_EQ(std::count(t.begin(), t.end(), 228), 0);
  EXPECT_EQ(std::count(t.begin(), t.end(), 352), 0);
  // Looked up with EAuto_Find, so the check cannot create the account it expects to be absent.
  EXPECT_FALSE(Server()->GetAccountPointer(unknown, EAuto_Find, true));
  CXPointer<CXAGPItem> item = Server()->GetWorkingSet()->__FindItem_(foreign.get(), false);
  // Either outcome is accepted: no item at all, or an item without the logged-in bit that the list
  // asked for.
  EXPECT_TRUE(!item || (item->GetLockType() & CXAGPItem::ELOCKTYPE_LoggedIn) == 0);
  int skipped = 0;
  for (const auto &l : sink.LogLines()) skipped += l.second == "Sync - skipped   item outside the connection's scope\n";
  EXPECT_EQ(skipped, 2);
}

// The owner of a share in which the bound device has a valid node is within the connection's
// reach, but its logged-in bit counts only where the connection proved the account.
TEST_F(Exchange, TheLoggedInBitOfAClientCountsForProvenAccountsOnly) {
  // The stores last for the whole test, so each round needs new objects. A round uses n, n+1 and
  // n+2, and the step of 0x10 gives 0x60 to 0x62 and then 0x70 to 0x72.
  uint8_t n = 0x60;
  for (bool proven : {false, true}) {
    SCOPED_TRACE(proven);
    CXPointer<CXAccount> owner = m_xServer.Account(n);
    CXPointer<CXPC> member = m_xServer.Device(uint8_t(n + 1));
    m_xServer.Active(owner, m_xServer.Share(owner, uint8_t(n + 2)), member);
    n = uint8_t(n + 0x10);
    CXAGPAccess access(Server());
    std::vector<uint8_t> key(32, uint8_t(0x25 + proven));
    access.Bind(member->GetGuid(), key.data(), 32);
    if (proven) access.Prove(owner->GetGuid());
    // The owner is in scope in both rounds. Without this check, an item skipped for its scope
    // would look the same as a logged-in bit that was refused.
    ASSERT_TRUE(access.IsInScope(owner->GetGuid(), CISGuidBase(), CISGuidBase()));
    // Empties the set of what the previous round left, so only the member's device is held when
    // the message arrives.
    Server()->GetWorkingSet()->Clear();
    Server()->GetWorkingSet()->SetLocked(member.get(), true);
    CISBlob message;
    message.AddTagOnly(EBlobTag_22_GuidsAndIDs);
    CXAGPBlobItem::BlobFromStruct(message, {Item(3, owner->GetGuid(), CISGuidBase(), CISGuidBase(), 8)}, false);
    message.AddTagOnly(EBlobTag_EOF);
    CISBlob in(message), out;
    in.Restart();
    bool inSync = false;
    ASSERT_TRUE(Server()->GetWorkingSet()->CreateSyncRequest(out, &in, inSync, false, true, false, nullptr, &access));
    CXPointer<CXAGPItem> item = Server()->GetWorkingSet()->__FindItem_(owner.get(), false);
    EXPECT_EQ(item && (item->GetLockType() & CXAGPItem::ELOCKTYPE_LoggedIn) != 0, proven);
  }
}

// With an active node the member receives the account, the share, its device and the node. Once
// the node is not valid, only the device and the node remain: the member still learns of its
// removal but no longer gets the data of the share.
TEST_F(Exchange, ARemovedMemberGetsItsNodeButNotTheShareOrItsOwner) {
  struct Case {
    EStatus node;
    std::vector<int> records;  // in set order: accounts, shares, devices, nodes
  } cases[] = {{EStatus_Active, {228, 229, 227, 230}}, {EStatus_NotValid, {227, 230}}};
  uint8_t n = 0x40;
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.node));
    CXPointer<CXAccount> owner = m_xServer.Account(n);
    CXPointer<CXPC> member = m_xServer.Device(uint8_t(n + 1));
    CXPointer<CXGPC> node = m_xServer.Active(owner, m_xServer.Share(owner, uint8_t(n + 2)), member);
    node->SetStatus_(c.node);
    n = uint8_t(n + 0x10);
    CXAGPAccess access(Server());
    std::vector<uint8_t> key(32, 0x23);
    access.Bind(member->GetGuid(), key.data(), 32);
    Server()->GetWorkingSet()->Clear();
    // Only the device is locked; the other records have to be reached from it through its node.
    Server()->GetWorkingSet()->SetLocked(member.get(), true);
    // The client holds nothing yet: the server sends every record that the connection reaches.
    CISBlob message;
    message.AddTagOnly(EBlobTag_22_GuidsAndIDs);
    CXAGPBlobItem::BlobFromStruct(message, {}, false);
    // As it travels: the sender closes the message with its end tag.
    CISBlob in(message), out;
    in.AddTagOnly(EBlobTag_EOF);
    in.Restart();
    bool inSync = false;
    ASSERT_TRUE(Server()->GetWorkingSet()->CreateSyncRequest(out, &in, inSync, false, true, false, nullptr, &access));
    std::vector<int> records;
    // Keeps the four record tags, 227 to 230, in the order sent and drops the framing around them.
    // The filter relies on these tags being adjacent.
    for (int t : Tags(out))
      if (t >= EBlobTag_CXPC && t <= EBlobTag_CXGPC) records.push_back(t);
    EXPECT_EQ(records, c.records);
  }
}

// A received message, closed as it travels, run through the sync of a server connection: the answer, whether
// the sets ended in step, the records skipped as outside the connection's scope and the reports logged.
struct SConnectionRun {
  CISBlob out;
  bool inSync = false;
  int skipped = 0, asserts = 0;
};
void RunOnConnection(CXAGP *set, CXAGPAccess &access, const CISBlob &message, SConnectionRun &run) {
  CISBlob in(message);
  // Placed after the tested record, so a run that ends in step shows that reading went on past
  // whatever was skipped.
  in.AddTagOnly(EBlobTag_22_InSync);
  in.AddTagOnly(EBlobTag_EOF);
  in.Restart();
  CLogSink sink;
  CAssertProbe probe;
  // An ASSERT leaves only this function. Callers wrap the call in ASSERT_NO_FATAL_FAILURE so that
  // they stop too, and the results go through run because the function has to return void.
  ASSERT_TRUE(set->CreateSyncRequest(run.out, &in, run.inSync, false, true, false, nullptr, &access));
  run.asserts = probe.Count();
  for (const auto &l : sink.LogLines())
    run.skipped += l.second == "Sync - skipped   record outside the connection's scope\n";
}

// The scope of an account record is read from its GUID alone: the fields after it are numbers.
TEST_F(Exchange, AnAccountRecordOutsideTheConnectionsReachIsSkippedWithoutAReport) {
  CXPointer<CXPC> own = m_xServer.Device(7);
  CXPointer<CXAccount> foreign = m_xServer.Account(9);
  CXAGPAccess access(Server());
  std::vector<uint8_t> key(32, 0x25);
  access.Bind(own->GetGuid(), key.data(), 32);
  CISBlob message;
  message.AddTagOnly(EBlobTag_22_NewData);
  // The record is built from the server's own store, so it is well formed and only its scope can
  // keep it from being applied.
  ASSERT_TRUE(Item(3, foreign->GetGuid(), CISGuidBase(), CISGuidBase(), 8)->BlobFromStruct(message, true, Server()));
  SConnectionRun run;
  ASSERT_NO_FATAL_FAILURE(RunOnConnection(Server()->GetWorkingSet(), access, message, run));
  // Skipping is an ordinary outcome that gets a log line; an assertion report here would mean that
  // the fields after the GUID were misread.
  EXPECT_EQ(run.asserts, 0);
  EXPECT_EQ(run.skipped, 1);
}

TEST_F(Exchange, NodeDataInARecordOfAConnectionIsSkipped) {
  CXPointer<CXPC> own = m_xServer.Device(7);
  CXAGPAccess access(Server());
  std::vector<uint8_t> key(32, 0x24);
  access.Bind(own->GetGuid(), key.data(), 32);
  CXParams data(1024, 1024);
  data.AddTag(EParamTag(1));
  // The data names the bound device itself, so the skip cannot be put down to a foreign GUID.
  data.AddParam(own->GetGuid());
  CISBlob message;
  message.AddTagOnly(EBlobTag_22_NewData);
  message.AddTag(EBlobTag_TV_StructuresData, data);
  SConnectionRun run;
  ASSERT_NO_FATAL_FAILURE(RunOnConnection(Server()->GetWorkingSet(), access, message, run));
  EXPECT_EQ(run.asserts, 0);
  // Not applied, and the message goes on after it.
  EXPECT_EQ(Tags(run.out), std::vector<int>{348});
  EXPECT_TRUE(run.inSync);
  EXPECT_EQ(run.skipped, 1);
}

}  // namespace
