// Directory commands run on a server store through the command receiver, with
// the connection of a bound device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "agptest_util.h"
#include "assertprobe.h"
#include "logsink.h"
#include "keytest_util.h"
#include "xaeskeystore.h"
#include "xinvite.h"
#include "xsharenode.h"
#include "xsharenodearray.h"
#include "xsharenodefile.h"

using namespace agptest;

namespace {

// Runs numbered directory commands against a server store and checks the final status, the types
// of the records sent back, the result parameters and the objects left in the store. A test sets
// up accounts, shares and nodes, writes a command with a builder that fills a CXParams, and passes
// it to Run, which hands it on with the store's set and a session. The session's access object
// holds which accounts are proven, so tests that work on an account's shares call Prove first. The
// table tests run their cases in order on one store, so a case can see what earlier cases changed.
class Commands : public Store {
 protected:
  Commands() : m_pConnection(new CConnection(Root(), G(0x30, 0xCC), 0x42)), m_pSession(m_pConnection->Session()) {}

  Result Run(const Build &build, CISSyncServer *session) { return RunCommand(Set(), build, session); }
  Result Run(const Build &build) { return Run(build, m_pSession); }

  // The result parameters of an answer stream, read in order.
  static CXParams *Results(const Result &r) {
    // One static reader serves every caller, so a second call replaces what the first was reading.
    // To read several values in order, keep the returned pointer, because calling Results again
    // loads the stream afresh.
    static CXParams reader;
    reader.SetBuffGet(r.stream.data(), int(r.stream.size()));
    return &reader;
  }

  // Marks the account as proven directly, without sending a password command. This touches
  // m_pSession only; a session of another CConnection gains nothing from it.
  void Prove(CXAccount *a) { m_pSession->GetAccess().Prove(a->GetGuid()); }
  // Must stay equal to the GUID given to CConnection in the constructor. Device(0x30) makes the
  // directory entry for the same device, which is why tests mix Own() and that object freely.
  CISGuidBase Own() const { return G(0x30, 0xCC); }

  // Must stay declared before m_pSession: members are initialised in declaration order, and the
  // constructor takes the session from this connection.
  std::unique_ptr<CConnection> m_pConnection;
  CISSyncServer *m_pSession;
};

// Keeps the level 0 lines in the order they were logged and drops the other levels.
std::vector<std::string> Level0(const CLogSink &sink) {
  std::vector<std::string> out;
  for (const auto &l : sink.LogLines())
    if (l.first == 0) out.push_back(l.second);
  return out;
}
// Compares whole lines, so the expected text must carry its trailing newline, and a line with
// anything extra does not count.
bool Logged(const CLogSink &sink, const std::string &line) {
  for (const std::string &l : Level0(sink))
    if (l == line) return true;
  return false;
}

// ---- account and share commands ----

TEST_F(Commands, AccountCommands) {
  // The accounts cover the states the cases need: one active, one deleted whose name can be used
  // again, one that exists without being active, and a fourth whose name is there to be taken.
  CXPointer<CXAccount> quin = Account(1, "quin", EStatus_Active, "pw-quin");
  CXPointer<CXAccount> gone = Account(2, "gone", EStatus_NotValid, "old");
  CXPointer<CXAccount> idle = Account(3, "idle", EStatus_Zoombie_Required, "pw");
  Account(4, "other");
  // A null check means that the status and the record list say all there is to test.
  struct Case {
    const char *name;
    Build build;
    int status;
    std::vector<int> records;
    std::function<void(const Result &)> check;
  };
  // Order matters here. The case for the deleted name, for example, makes that account active for
  // all the cases after it.
  const std::vector<Case> cases = {
      {"2 with status 3",
       [](CXParams &p) {
         // The case name gives EStatus_NotValid by its number. An account cannot be created in
         // that state, so the answer is 9.
         Cmd(p, 2), p.AddParam(T("newbie")), p.AddParam(Pwd("x")), p.AddParam(EStatus_NotValid),
             p.AddParam(EAKeyInfo(0)), End(p);
       },
       9,
       {},
       nullptr},
      {"2 with a new name",
       [](CXParams &p) {
         Cmd(p, 2), p.AddParam(T("fresh")), p.AddParam(Pwd("pw-fresh")), p.AddParam(EStatus_Active),
             p.AddParam(EAKeyInfo(1)), End(p);
       },
       0,
       {},
       [this](const Result &r) {
         // The result parameter is the GUID of the new account, checked against a lookup by name.
         // The loop proves only quin, so the proof for this GUID must come from the create command
         // itself. A clean dirty flag shows that the account has no unsaved change left when the
         // answer arrives.
         CISGuidBase g;
         ASSERT_TRUE(Results(r)->GetParam(g));
         CXPointer<CXAccount> a = Root()->GetAccountPointer(T("fresh"), EAuto_Find, true);
         ASSERT_TRUE(a);
         EXPECT_EQ(a->GetGuid(), g);
         EXPECT_EQ(a->GetStatus(), EStatus_Active);
         EXPECT_FALSE(a->IsDirty());
         EXPECT_TRUE(m_pSession->GetAccess().IsProven(g));
       }},
      {"2 with an existing valid name",
       [](CXParams &p) {
         // The stored name is "quin", so this also shows that names match without regard to case.
         Cmd(p, 2), p.AddParam(T("QUIN")), p.AddParam(Pwd("intruder")), p.AddParam(EStatus_Active),
             p.AddParam(EAKeyInfo(0)), End(p);
       },
       3,
       {},
       [quin](const Result &r) {
         CISGuidBase g;
         ASSERT_TRUE(Results(r)->GetParam(g));
         EXPECT_EQ(g, quin->GetGuid());
         // A refused creation returns the GUID of the existing account but must leave its stored
         // password as it was.
         EXPECT_TRUE(std::memcmp(quin->GetPwd_().GetBytes(), Pwd("pw-quin").GetBytes(), 16) == 0);
       }},
      {"2 with the name of a deleted account",
       [](CXParams &p) {
         Cmd(p, 2), p.AddParam(T("gone")), p.AddParam(Pwd("new")), p.AddParam(EStatus_Active), p.AddParam(EAKeyInfo(0)),
             End(p);
       },
       0,
       {},
       [gone](const Result &r) {
         // The deleted entry is used again rather than a second one made: the GUID stays the same,
         // while the status and the password come from the command.
         CISGuidBase g;
         ASSERT_TRUE(Results(r)->GetParam(g));
         EXPECT_EQ(g, gone->GetGuid());
         EXPECT_EQ(gone->GetStatus(), EStatus_Active);
         EXPECT_TRUE(std::memcmp(gone->GetPwd_().GetBytes(), Pwd("new").GetBytes(), 16) == 0);
       }},
      {"114 missing", [](CXParams &p) { Cmd(p, 114), p.AddParam(T("nobody")); }, 5, {}, nullptr},
      {"114 valid",
       [](CXParams &p) { Cmd(p, 114), p.AddParam(T("quin")); },
       3,
       {},
       [quin](const Result &r) {
         // Command 114 tells three cases apart: 5 for an unknown name, 3 for a valid account, and
         // 0 for one that exists but is not valid. The last two both return the GUID.
         CISGuidBase g;
         ASSERT_TRUE(Results(r)->GetParam(g));
         EXPECT_EQ(g, quin->GetGuid());
       }},
      {"114 existing but not valid",
       [](CXParams &p) { Cmd(p, 114), p.AddParam(T("idle")); },
       0,
       {},
       [idle](const Result &r) {
         CISGuidBase g;
         ASSERT_TRUE(Results(r)->GetParam(g));
         EXPECT_EQ(g, idle->GetGuid());
       }},
      {"1 with the current counter",
       [quin](CXParams &p) {
         // The counter is read when the case runs, not when the table is built, so it is still
         // current if earlier cases changed the account.
         Cmd(p, 1), p.AddParam(quin->GetGuid()), p.AddParam(int(quin->GetData1().m_nChangeCounter)), End(p);
       },
       0,
       {},
       [quin](const Result &r) {
         // A caller that is up to date gets just the counter back. The next case sends 0 instead
         // and receives the account as record 228.
         int n = -1;
         ASSERT_TRUE(Results(r)->GetParam(n));
         EXPECT_EQ(n, quin->GetData1().m_nChangeCounter);
       }},
      {"1 with 0",
       [quin](CXParams &p) { Cmd(p, 1), p.AddParam(quin->GetGuid()), p.AddParam(0), End(p); },
       0,
       {228},
       nullptr},
      {"3 with a wrong password",
       [quin](CXParams &p) { Cmd(p, 3), p.AddParam(quin->GetGuid()), p.AddParam(Pwd("wrong")), End(p); },
       4,
       {},
       nullptr},
      {"4 with another account's name",
       [quin](CXParams &p) {
         // The password is right, so the refusal with 10 can only come from the name, which
         // account 4 holds.
         Cmd(p, 4), p.AddParam(quin->GetGuid()), p.AddParam(Pwd("pw-quin")), p.AddParam(T("other")), End(p);
       },
       10,
       {},
       nullptr},
      {"5 with status 2",
       [quin](CXParams &p) {
         // Again the password is right, so that 9 is the answer to the requested status and not to
         // a failed proof.
         Cmd(p, 5), p.AddParam(quin->GetGuid()), p.AddParam(Pwd("pw-quin")), p.AddParam(EStatus_Zoombie_Required),
             End(p);
       },
       9,
       {},
       nullptr},
      {"unknown tag", [](CXParams &p) { Cmd(p, 113), End(p); }, 1, {}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Proven again before each case, so that no case depends on what an earlier one did to the
    // session's proof.
    Prove(quin.get());
    Result r = Run(c.build);
    // Refused commands are held to this as well: they must be received and their answer must end
    // properly.
    EXPECT_TRUE(r.received);
    EXPECT_TRUE(r.endsWithEof);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.records, c.records);
    // Runs even if the status was wrong, since the lines above use EXPECT. An ASSERT that fails
    // inside a check leaves only that lambda, and the loop goes on to the next case.
    if (c.check) c.check(r);
  }
}

TEST_F(Commands, OpenMissingAccountAndUnknownCommandAreLogged) {
  CLogSink sink;
  // Lives through both commands and is read at the end, so at least one of them must have set it
  // off.
  CAssertProbe probe;
  const CISGuidBase missing = G(0x77, 0xAA);
  Result r = Run([&](CXParams &p) { Cmd(p, 3), p.AddParam(missing), p.AddParam(Pwd("x")), End(p); });
  EXPECT_EQ(r.status, 5);
  EXPECT_TRUE(Logged(sink, "Trying to open non-existing account: " + GuidText(missing) + "\n"));
  // The unknown tag is still answered, with status 1, and leaves its number in the log.
  r = Run([](CXParams &p) { Cmd(p, 26), End(p); });
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Logged(sink, "Unhandled command = 26\n"));
  EXPECT_GE(probe.Count(), 1);
}

// Prove is not called here, so the proof seen after command 3 comes from opening with the right
// password. Command 6 then deletes by status: the account object stays and turns EStatus_NotValid.
TEST_F(Commands, DeleteAccountAndOpenProves) {
  CXPointer<CXAccount> a = Account(1, "quin", EStatus_Active, "pw");
  Result r = Run([&](CXParams &p) { Cmd(p, 3), p.AddParam(a->GetGuid()), p.AddParam(Pwd("pw")), End(p); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.records, std::vector<int>{228});
  EXPECT_TRUE(m_pSession->GetAccess().IsProven(a->GetGuid()));
  r = Run([&](CXParams &p) { Cmd(p, 6), p.AddParam(a->GetGuid()), p.AddParam(Pwd("pw")), End(p); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(a->GetStatus(), EStatus_NotValid);
}

TEST_F(Commands, CloningAShareCopiesTheSourcesShareWideListIntoTheNewShare) {
  CXPointer<CXAccount> quin = Account(1, "quin", EStatus_Active, "pw");
  CXPointer<CXAccount> lone = Account(2, "lone");
  CXPointer<CXGroup> docs = Share(quin, 3, "Docs");
  Prove(quin.get());
  Prove(lone.get());
  // The share is flagged as having a group key and the key itself is put in the key store under
  // the same account and share, before the share's list is opened below.
  docs->SetKeyInfo(EGKeyInfo(EKeyInfo_GroupKey));
  CXPointer<CXAESKeyStoreItem> key = Root()->GetKeyStore()->AddKey_(
      CISGuidBase(EObjectType_NoValue), quin->GetGuid(), docs->GetGroupGuid(), EKeyStoreType_Bit_Group,
      EKeyInfo_GroupKey, keytest::Key(3), CXKeyHash(CXKeyHash::eComputeFromKey));
  // The source share's list on disk, with one file.
  const CISGuidBase a = quin->GetGuid(), s = docs->GetGroupGuid();
  CXPointer<CXShareNode> center = Root()->GetShareNodeArray()->GetShareNode(nullptr, &a, &s, true, nullptr, false);
  ASSERT_TRUE(center);
  CXShareNodeItem &item = center->__FindFile(T("kept.txt"), true)->GetBackupItem();
  item.m_uFlags = 0x185;
  item.m_i64ID = 104;
  item.m_i64Size = 40;
  item.m_uAttrib = 0x20;
  // The fields above are assigned directly on the item, so the node is marked as changed by hand
  // before Flush writes the list that the command is to copy.
  center->SetDirty();
  ASSERT_TRUE(center->Flush());
  // The hash goes into the name of the list file, so the same value is needed in the command and
  // in both file names checked below.
  const CXKeyHash hash = center->__GetListKey()->GetEncryptedKeyAndHash();
  Result r = Run([&](CXParams &p) {
    // The order is source account, source share, key hash, then the account that receives the
    // clone.
    Cmd(p, 116), p.AddParam(a), p.AddParam(s), p.AddParam(hash), p.AddParam(lone->GetGuid()), p.AddParam(CISGuidBase()),
        p.AddParam(T("")), p.AddParam(T("")), End(p);
  });
  EXPECT_EQ(r.status, 0);
  CISGuidBase made;
  ASSERT_TRUE(Results(r)->GetParam(made));
  CLBText list, source;
  // The copy is looked for under the new account and share GUIDs but with the source's key hash.
  ASSERT_TRUE(Root()->GetSyncCommon()->CreateNodeLibName_Summ(list, lone->GetGuid(), made, hash, Root()->GetStorage()));
  EXPECT_TRUE(CISFastFileItem::FileExist(list));
  ASSERT_TRUE(Root()->GetSyncCommon()->CreateNodeLibName_Summ(source, a, s, hash, Root()->GetStorage()));
  // The source list must still be there, as the command copies and does not move.
  EXPECT_TRUE(CISFastFileItem::FileExist(source));
}

TEST_F(Commands, ShareCommands) {
  CXPointer<CXAccount> quin = Account(1, "quin", EStatus_Active, "pw");
  CXPointer<CXAccount> lone = Account(2, "lone");
  // Two shares in one account, so that renaming misc to "Docs" meets a name already in use.
  CXPointer<CXGroup> docs = Share(quin, 3, "Docs"), misc = Share(quin, 4, "Misc");
  // Has the same name as quin's share but belongs to another account, so cloning docs into lone
  // collides with it.
  CXPointer<CXGroup> target = Share(lone, 5, "Docs");
  // Has no shares and no nodes, which command 9 answers with 6.
  CXPointer<CXAccount> empty = Account(6, "empty");
  CXPointer<CXPC> own = Device(0x30);
  Prove(quin.get());
  Prove(lone.get());
  Prove(empty.get());
  struct Case {
    const char *name;
    Build build;
    int status;
    std::function<void(const Result &)> check;
  };
  const CISGuidBase q = quin->GetGuid();
  const std::vector<Case> cases = {
      {"9 with no shares and no nodes",
       [&](CXParams &p) { Cmd(p, 9), p.AddParam(empty->GetGuid()), p.AddParam(Own()), End(p); }, 6, nullptr},
      {"7 with an existing valid share name",
       [&](CXParams &p) {
         // The share is stored as "Docs", so share names, too, match without regard to case.
         Cmd(p, 7), p.AddParam(q), p.AddParam(Pwd("pw")), p.AddParam(T("docs")), p.AddParam(EStatus_Active),
             p.AddParam(T("d")), p.AddParam(ESyncType_Full), p.AddParam(0LL), p.AddParam(Own()),
             p.AddParam(EGKeyInfo(0)), End(p);
       },
       3, nullptr},
      {"116 into an account with a valid share of that name",
       [&](CXParams &p) {
         Cmd(p, 116), p.AddParam(q), p.AddParam(docs->GetGroupGuid()), p.AddParam(CXKeyHash()),
             p.AddParam(lone->GetGuid()), p.AddParam(Own()), p.AddParam(T("")), p.AddParam(T("")), End(p);
       },
       10,
       [&](const Result &r) {
         CISGuidBase g;
         ASSERT_TRUE(Results(r)->GetParam(g));
         // The answer names the share that is in the way, and the count below shows that no second
         // one was made beside it.
         EXPECT_EQ(g, target->GetGroupGuid());
         std::vector<CXPointer<CXGroup>> shares;
         Root()->GetGroupArray(shares, lone.get());
         EXPECT_EQ(shares.size(), 1u);
         // Refused before any copy: the target share has no share-wide list.
         CLBText list;
         ASSERT_TRUE(Root()->GetSyncCommon()->CreateNodeLibName_Summ(list, lone->GetGuid(), target->GetGroupGuid(),
                                                                     CXKeyHash(), Root()->GetStorage()));
         EXPECT_FALSE(CISFastFileItem::FileExist(list));
       }},
      {"15 to another share's name",
       [&](CXParams &p) { Cmd(p, 15), p.AddParam(q), p.AddParam(misc->GetGroupGuid()), p.AddParam(T("Docs")), End(p); },
       10, nullptr},
      {"17 with status 1",
       [&](CXParams &p) {
         Cmd(p, 17), p.AddParam(q), p.AddParam(misc->GetGroupGuid()), p.AddParam(EStatus_Zoombie_Idle), End(p);
       },
       9, nullptr},
      {"14 with its text but no end",
       [&](CXParams &p) { Cmd(p, 14), p.AddParam(q), p.AddParam(misc->GetGroupGuid()), p.AddParam(T("new")); }, 9,
       nullptr},
      {"9 without its end", [&](CXParams &p) { Cmd(p, 9), p.AddParam(q), p.AddParam(Own()); }, 1, nullptr},
      {"14 with its end",
       [&](CXParams &p) {
         // Sent without its end, command 14 was answered 9, while command 9 without its end was
         // answered 1. Complete, it answers 0 and sends the share as record 229.
         Cmd(p, 14), p.AddParam(q), p.AddParam(misc->GetGroupGuid()), p.AddParam(T("described")), End(p);
       },
       0, [&](const Result &r) { EXPECT_EQ(r.records, std::vector<int>{229}); }},
      {"10 discovers", [&](CXParams &p) { Cmd(p, 10), p.AddParam(q), p.AddParam(docs->GetGroupGuid()), End(p); }, 0,
       [&](const Result &r) {
         EStatus s = EStatus_DoNotSave;
         CLBText name;
         // Kept in a local because two values are read from one stream, first the status and then
         // the name.
         CXParams *in = Results(r);
         ASSERT_TRUE(in->GetParam(s) && in->GetParam(name));
         EXPECT_EQ(s, EStatus_Active);
         // The name is unchanged although earlier cases tried to create and rename shares to it.
         EXPECT_EQ(std::string(name.BufferCharConst()), "Docs");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(c.build);
    EXPECT_EQ(r.status, c.status);
    if (c.check) c.check(r);
  }
}

TEST_F(Commands, ShareMissingIsLogged) {
  CXPointer<CXAccount> quin = Account(1);
  // With the account proven, the answer 6 is about the missing share and not about access.
  Prove(quin.get());
  CLogSink sink;
  const CISGuidBase share = G(0x44, 0xBB);
  Result r = Run([&](CXParams &p) { Cmd(p, 11), p.AddParam(quin->GetGuid()), p.AddParam(share), End(p); });
  EXPECT_EQ(r.status, 6);
  // The two spaces before "for account" are part of the logged text, and Logged compares the whole
  // line.
  EXPECT_TRUE(Logged(sink, "Share missing: " + GuidText(share) + "  for account: " + GuidText(quin->GetGuid()) + "\n"));
}

TEST_F(Commands, GetShareGuidsListsTheDeviceNodeOnceAndSuspendsIt) {
  CXPointer<CXAccount> quin = Account(1);
  CXPointer<CXGroup> docs = Share(quin, 2);
  CXPointer<CXPC> own = Device(0x30);
  CXPointer<CXGPC> node = Node(docs.get(), own.get(), EStatus_Active);
  // Set so that the test can see the command clear it.
  node->SetSyncPath(T("/home/q/docs"));
  Prove(quin.get());
  Result r = Run([&](CXParams &p) { Cmd(p, 9), p.AddParam(quin->GetGuid()), p.AddParam(Own()), End(p); });
  EXPECT_EQ(r.status, 0);
  CXParams *in = Results(r);
  int count = 0;
  S_TVGuidAndState s;
  ASSERT_TRUE(in->GetParam(count));
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(in->GetParam(s));
  EXPECT_EQ(s.m_xGuid1, quin->GetGuid());
  EXPECT_EQ(s.m_xGuid2, docs->GetGroupGuid());
  EXPECT_EQ(s.m_nState, 5);
  // After one entry the status follows at once, so the node is not listed a second time.
  EXPECT_TRUE(in->IsStatusNext());
  // Listing is not a plain read: the node was active with a path before the command, and is
  // suspended without one after it.
  EXPECT_EQ(node->GetStatus(), EStatus_Suspended);
  EXPECT_TRUE(node->GetSyncPath().isEmpty());
}

TEST_F(Commands, DeleteShareSuspendsNodesAndMarksTheSet) {
  CXPointer<CXAccount> quin = Account(1);
  CXPointer<CXGroup> docs = Share(quin, 2);
  CXPointer<CXGPC> a = Node(docs.get(), Device(0x31).get(), EStatus_Active);
  // One node starts active and the other suspended, to show that deleting the share ends both.
  CXPointer<CXGPC> b = Node(docs.get(), Device(0x32).get(), EStatus_Suspended);
  Prove(quin.get());
  // Clears any rebuild mark left by the setup, so that the mark checked at the end comes from
  // command 8.
  Set()->Refresh();
  ASSERT_FALSE(Set()->IsRebuildMarked());
  Result r =
      Run([&](CXParams &p) { Cmd(p, 8), p.AddParam(quin->GetGuid()), p.AddParam(docs->GetGroupGuid()), End(p); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(a->GetStatus(), EStatus_NotValid);
  EXPECT_EQ(b->GetStatus(), EStatus_NotValid);
  EXPECT_EQ(docs->GetStatus(), EStatus_NotValid);
  EXPECT_TRUE(Set()->IsRebuildMarked());
}

// ---- share-node, device and invitation commands ----

TEST_F(Commands, NodeAndDeviceCommands) {
  CXPointer<CXAccount> quin = Account(1, "quin");
  CXPointer<CXAccount> bob = Account(2, "bob");
  CXPointer<CXGroup> cast = Share(quin, 3, "Cast", ESyncType_Broadcast);
  CXPointer<CXGroup> backup = Share(quin, 4, "Backup", ESyncType_Backup);
  CXPointer<CXGroup> plain = Share(quin, 5, "Plain", ESyncType_NewChanged);
  CXPointer<CXPC> own = Device(0x30);
  CXPointer<CXPC> friendPc = Device(0x31);
  // Another device owns the broadcast and backup shares: this device is neither master nor slave.
  cast->SetShareOwnerGuid(G(0x99, 0xCC), true);
  backup->SetShareOwnerGuid(G(0x99, 0xCC), true);
  CXPointer<CXGPC> castNode = Node(cast.get(), own.get(), EStatus_Suspended);
  CXPointer<CXGPC> backupNode = Node(backup.get(), own.get(), EStatus_Active);
  CXPointer<CXGPC> plainNode = Node(plain.get(), own.get(), EStatus_Active, "quin");
  // The address differs from every account name here, which the name mismatch case of command 23
  // relies on.
  CXPointer<CXGPC> friendNode = Node(plain.get(), friendPc.get(), EStatus_Active, "carol@example.org");
  Prove(quin.get());
  const CISGuidBase q = quin->GetGuid();
  // Writes the part that the node commands share: tag, account, share and device. The command is
  // left open, and each caller adds its own parameters and the end.
  auto node3 = [&](CXParams &p, int tag, CXGroup *g, const CISGuidBase &pc) {
    Cmd(p, tag), p.AddParam(q), p.AddParam(g->GetGroupGuid()), p.AddParam(pc);
  };
  // Collects over the whole table, so a line logged by an earlier case can still be found by a
  // later one.
  CLogSink sink;
  struct Case {
    const char *name;
    Build build;
    int status;
    std::function<void(const Result &)> check;
  };
  // Several cases build on earlier ones. The "/other" case expects "/c" as the old path, which the
  // first case stored, and the mismatch case of command 23 deletes friendNode, so cases that need
  // that node valid stand before it.
  const std::vector<Case> cases = {
      {"19 with a path on a broadcast node that is neither master nor slave",
       [&](CXParams &p) { node3(p, 19, cast.get(), Own()), p.AddParam(T("/c")), End(p); }, 15,
       [&](const Result &) {
         // Status 15 is not a plain refusal: the path is stored, but the node stays suspended.
         EXPECT_EQ(std::string(castNode->GetSyncPath().BufferCharConst()), "/c");
         EXPECT_EQ(castNode->GetStatus(), EStatus_Suspended);
       }},
      {"19 with an empty path", [&](CXParams &p) { node3(p, 19, backup.get(), Own()), p.AddParam(T("")), End(p); }, 0,
       [&](const Result &) { EXPECT_EQ(backupNode->GetStatus(), EStatus_Suspended); }},
      {"19 with a different path",
       [&](CXParams &p) { node3(p, 19, cast.get(), Own()), p.AddParam(T("/other")), End(p); }, 15,
       [&](const Result &) { EXPECT_TRUE(Logged(sink, "Changing sync path /c to /other\n")); }},
      {"20 asking 5 on a backup node",
       [&](CXParams &p) { node3(p, 20, backup.get(), Own()), p.AddParam(ESyncType(5)), End(p); }, 0,
       [&](const Result &) { EXPECT_EQ(backupNode->GetSyncType(), ESyncType_Backup); }},
      {"117 on a new-and-changed node",
       [&](CXParams &p) { node3(p, 117, plain.get(), Own()), p.AddParam(true), p.AddParam(false), End(p); }, 9,
       nullptr},
      {"22 with e-mail \"\"", [&](CXParams &p) { node3(p, 22, plain.get(), G(0x33, 0xCC)), p.AddParam(T("")), End(p); },
       9, nullptr},
      {"22 on a valid node",
       [&](CXParams &p) { node3(p, 22, plain.get(), friendPc->GetGuid()), p.AddParam(T("x@y.z")), End(p); }, 3,
       [&](const Result &r) { EXPECT_TRUE(r.records.empty()); }},
      {"22 otherwise",
       [&](CXParams &p) { node3(p, 22, backup.get(), friendPc->GetGuid()), p.AddParam(T("dave@y.z")), End(p); }, 0,
       [&](const Result &r) {
         // The backup share had no node for this device, so command 22 makes one and sends the
         // node before the device. The node starts suspended and carries the invited address.
         EXPECT_EQ(r.records, (std::vector<int>{230, 227}));
         CXPointer<CXGPC> m = Root()->GetGPCPointer(backup.get(), friendPc->GetGuid(), EAuto_Find, true);
         ASSERT_TRUE(m);
         EXPECT_EQ(m->GetStatus(), EStatus_Suspended);
         EXPECT_EQ(std::string(m->GetEmailAddr().BufferCharConst()), "dave@y.z");
       }},
      {"23 with an invalid user GUID",
       [&](CXParams &p) { node3(p, 23, plain.get(), friendPc->GetGuid()), p.AddParam(CISGuidBase()), End(p); }, 9,
       nullptr},
      {"23 on an invalid node",
       [&](CXParams &p) { node3(p, 23, cast.get(), friendPc->GetGuid()), p.AddParam(q), End(p); }, 7, nullptr},
      {"23 with a missing user account",
       [&](CXParams &p) { node3(p, 23, plain.get(), friendPc->GetGuid()), p.AddParam(G(0x70, 0xAA)), End(p); }, 5,
       nullptr},
      {"23 with a name mismatch",
       [&](CXParams &p) { node3(p, 23, plain.get(), friendPc->GetGuid()), p.AddParam(bob->GetGuid()), End(p); }, 0,
       [&](const Result &r) {
         EXPECT_TRUE(
             Logged(sink, "Trying to delete sharenode for assumed user bob where carol@example.org is the invited\n"));
         EXPECT_EQ(friendNode->GetStatus(), EStatus_NotValid);
         EXPECT_EQ(r.records, (std::vector<int>{230, 227}));
       }},
      {"111 with no invitations and no nodes",
       [&](CXParams &p) {
         // The share does have a node, but nothing in it matches this address, so the answer is 7.
         Cmd(p, 111), p.AddParam(q), p.AddParam(cast->GetGroupGuid()), p.AddParam(T("nobody@x.y")), End(p);
       },
       7, nullptr},
      {"24 on an invalid device",
       [&](CXParams &p) { Cmd(p, 24), p.AddParam(Own()), p.AddParam(EStatus_Active), End(p); }, 8, nullptr},
      {"25 on a valid device", [&](CXParams &p) { Cmd(p, 25), p.AddParam(Own()), p.AddParam(EStatus_Active), End(p); },
       3, [&](const Result &r) { EXPECT_EQ(r.records, std::vector<int>{227}); }},
      {"24 on a valid device",
       [&](CXParams &p) { Cmd(p, 24), p.AddParam(Own()), p.AddParam(EStatus_Suspended), End(p); }, 0,
       [&](const Result &r) {
         EXPECT_EQ(r.records, std::vector<int>{227});
         EXPECT_EQ(own->GetStatus(), EStatus_Suspended);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // These two cases need the device in a given state, and they are found by name, so renaming
    // one in the table silently drops its setup. The last case relies on the active status set for
    // the case before it.
    if (std::string(c.name) == "24 on an invalid device") own->SetStatus(EStatus_NotValid);
    if (std::string(c.name) == "25 on a valid device") own->SetStatus(EStatus_Active);
    Result r = Run(c.build);
    EXPECT_EQ(r.status, c.status);
    if (c.check) c.check(r);
  }
}

// ---- invitations ----

class Invitations : public Commands {
 protected:
  // The client builds the request and InviteVia passes it to the lambda, which sends it as command
  // 109 and hands the status back. The full result is kept in r for the test, while invitation and
  // key are filled in for a later Accept.
  Result Invite(CXAccount *a, CXGroup *g, const char *receiver, CISGuidBase &invitation, CXAESKey &key,
                CISSyncServer *session) {
    Result r;
    InviteVia(m_pClient.get(), a->GetGuid(), g->GetGroupGuid(), receiver, invitation, key, [&](CXParams &request) {
      r = Run([&](CXParams &p) { Cmd(p, 109), p.AddParamData(request); }, session);
      return r.status;
    });
    return r;
  }
  // Works like Invite, with command 110. The session is a parameter so that the acceptance can
  // come over a connection other than the inviting one.
  Result Accept(const CISGuidBase &invitation, const CXAESKey &key, const CISGuidBase &accepting,
                CISSyncServer *session) {
    Result r;
    AcceptVia(m_pClient.get(), invitation, key, accepting, [&](CXParams &request) {
      r = Run([&](CXParams &p) { Cmd(p, 110), p.AddParamData(request); }, session);
      return r.status;
    });
    return r;
  }
  // Builds the requests on the client side, apart from the store behind Root() that answers them.
  CXPointer<CXX> m_pClient{new CXX()};
};

TEST_F(Invitations, CreateAndAcceptMakeTheMembershipOfTheBoundDevice) {
  CXPointer<CXAccount> quin = Account(1, "quin");
  CXPointer<CXGroup> docs = Share(quin, 2, "Docs");
  CXPointer<CXPC> own = Device(0x30);
  Prove(quin.get());
  CISGuidBase invitation;
  CXAESKey key;
  Result r = Invite(quin.get(), docs.get(), "bob@example.org", invitation, key, m_pSession);
  EXPECT_EQ(r.status, 0);
  // The pending invitation is kept as one file.
  EXPECT_EQ(InviteFiles(), 1);
  // The acceptance of another connection whose device has proven nothing.
  CConnection bob(Root(), G(0x31, 0xCC), 0x55);
  CXPointer<CXPC> bobPc = Device(0x31);
  r = Accept(invitation, key, bobPc->GetGuid(), bob.Session());
  EXPECT_EQ(r.status, 0);
  // The owner's account and the share come before the node and the device, so that a store that knows
  // neither can take the node.
  EXPECT_EQ(r.records, (std::vector<int>{228, 229, 230, 227}));
  CXPointer<CXGPC> m = Root()->GetGPCPointer(docs.get(), bobPc.get(), EAuto_Find, true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetStatus(), EStatus_Suspended);
  // The accepting side never sends an address, so this one must come from the invitation.
  EXPECT_EQ(std::string(m->GetEmailAddr().BufferCharConst()), "bob@example.org");
}

TEST_F(Invitations, AcceptWithAnEmptyResultAnswersZero) {
  CXPointer<CXPC> own = Device(0x30);
  CXAESKey wrong;
  std::vector<uint8_t> b(32, 0x99);
  wrong.SetKey_RawDirect(b.data(), 32);
  // Taken after the device is made, so that any difference found below comes from the command.
  const auto before = Files();
  Result r = Accept(G(0x12, 0x34), wrong, own->GetGuid(), m_pSession);
  // No invitation was created in this test, yet the answer is 0 rather than an error. That nothing
  // was accepted shows only in the missing records and the unchanged files.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(Changed(before, Files()), std::vector<std::string>{});
}

}  // namespace
