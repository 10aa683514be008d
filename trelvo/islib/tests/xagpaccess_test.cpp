// The server's access rule for directory commands, run through the command
// receiver with connections of bound devices and their transfer keys.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "agptest_util.h"
#include "assertprobe.h"
#include "isfilesystem.h"
#include "xinvite.h"

using namespace agptest;

namespace {

// Sets up an owner account with one share and a node on the owner's device, a second account
// without shares, and a second device without a node. The tests connect as one of the devices,
// send directory commands and compare status, files and objects. The helpers build commands with
// the owner's GUIDs, whoever sends them.
class Access : public Store {
 protected:
  Access() {
    m_pOwner = Account(1, "owner", EStatus_Active, "owner-pw");
    m_pOther = Account(2, "other", EStatus_Active, "other-pw");
    m_pShare = Share(m_pOwner, 3, "Docs");
    m_pOwnerPC = Device(0x31);
    m_pOwnerNode = Node(m_pShare.get(), m_pOwnerPC.get(), EStatus_Active, "owner");
    m_pHostilePC = Device(0x32);
  }
  // A connection of the device with a transfer key of 32 times the byte.
  CISSyncServer *Connect(const CISGuidBase &pc, uint8_t keyByte) {
    // The vector holds pointers, so sessions returned earlier stay valid when it grows. The caller
    // does not own the result; it lasts until the fixture is destroyed.
    m_vConnections.emplace_back(new CConnection(Root(), pc, keyByte));
    return m_vConnections.back()->Session();
  }
  // The command's status; records: the record start tags that follow the answer.
  int Run(CISSyncServer *session, const Build &build, std::vector<int> *records = nullptr) {
    Result r = RunCommand(Set(), build, session);
    if (records) *records = r.records;
    return r.status;
  }
  int Open(CISSyncServer *s, CXAccount *a, const char *pwd) {
    // Command 3 checks an account's password. Status 0 proves the account to this connection; a
    // wrong password answers 4 and an unknown account 5.
    return Run(s, [&](CXParams &p) { Cmd(p, 3), p.AddParam(a->GetGuid()), p.AddParam(Pwd(pwd)), End(p); });
  }
  Build Node3(int tag, const CISGuidBase &pc, const Build &rest) {
    // The builder outlives this call, so tag, pc and rest are captured by value. The owner's and
    // the share's GUIDs are read through this each time the command is built.
    return [=, this](CXParams &p) {
      Cmd(p, tag), p.AddParam(m_pOwner->GetGuid()), p.AddParam(m_pShare->GetGroupGuid()), p.AddParam(pc);
      rest(p);
    };
  }
  Build Share2(int tag, const Build &rest) {
    // Works like Node3 without the device. The rest callback also writes the end mark, so it may
    // leave it out, as the builders for command 12 do.
    return [=, this](CXParams &p) {
      Cmd(p, tag), p.AddParam(m_pOwner->GetGuid()), p.AddParam(m_pShare->GetGroupGuid());
      rest(p);
    };
  }

  // The commands of a client that knows the owner's GUIDs but proved nothing of them.
  std::vector<std::pair<std::string, Build>> OwnerCommands(const CISGuidBase &self) {
    // The parameter self is the device of the sending connection and d that of the owner. Entries
    // that differ just in this show that naming one's own device does not help without a proof.
    const CISGuidBase a = m_pOwner->GetGuid(), g = m_pShare->GetGroupGuid(), d = m_pOwnerPC->GetGuid();
    // The labels also serve as keys: ProofsSurviveAReconnectWithTheSameKeyOnly picks entries by
    // their exact text, so a renamed label must be changed there too.
    return {
        {"1", [=](CXParams &p) { Cmd(p, 1), p.AddParam(a), p.AddParam(0), End(p); }},
        {"8", Share2(8, [](CXParams &p) { End(p); })},
        {"9 own device", [=](CXParams &p) { Cmd(p, 9), p.AddParam(a), p.AddParam(self), End(p); }},
        {"9 owner's device", [=](CXParams &p) { Cmd(p, 9), p.AddParam(a), p.AddParam(d), End(p); }},
        {"10", Share2(10, [](CXParams &p) { End(p); })},
        {"11", Share2(11, [](CXParams &p) { End(p); })},
        {"12", Share2(12, [](CXParams &) {})},
        {"13", Share2(13, [](CXParams &p) { p.AddParam(0), End(p); })},
        {"14", Share2(14, [](CXParams &p) { p.AddParam(T("taken")), End(p); })},
        {"15", Share2(15, [](CXParams &p) { p.AddParam(T("Renamed")), End(p); })},
        {"16", Share2(16, [](CXParams &p) { p.AddParam(5LL), End(p); })},
        {"17", Share2(17, [](CXParams &p) { p.AddParam(EStatus_Suspended), End(p); })},
        {"18", Share2(18, [](CXParams &p) { p.AddParam(ESyncType_Backup), End(p); })},
        {"19 owner's node", Node3(19, d, [](CXParams &p) { p.AddParam(T("")), End(p); })},
        {"20 owner's node", Node3(20, d, [](CXParams &p) { p.AddParam(ESyncType_NewChanged), End(p); })},
        {"21 owner's node", Node3(21, d, [](CXParams &p) { End(p); })},
        {"22 own device", Node3(22, self, [](CXParams &p) { p.AddParam(T("me@x.y")), End(p); })},
        {"22 owner's device", Node3(22, d, [](CXParams &p) { p.AddParam(T("me@x.y")), End(p); })},
        {"23 owner's node", Node3(23, d, [=](CXParams &p) { p.AddParam(a), End(p); })},
        {"111", Share2(111, [](CXParams &p) { p.AddParam(T("owner")), End(p); })},
        {"115", Share2(115, [](CXParams &p) { End(p); })},
        {"116 into its own account",
         [=, this](CXParams &p) {
           // The order is source account, share, key hash, target account, device, name and a last
           // text. The target is m_pOther, which the sender may have proven, so the refusal has to
           // come from the source account.
           Cmd(p, 116), p.AddParam(a), p.AddParam(g), p.AddParam(CXKeyHash()), p.AddParam(m_pOther->GetGuid()),
               p.AddParam(self), p.AddParam(T("Stolen")), p.AddParam(T("")), End(p);
         }},
        {"117 owner's node", Node3(117, d, [](CXParams &p) { p.AddParam(true), p.AddParam(false), End(p); })},
        {"24 owner's device", [=](CXParams &p) { Cmd(p, 24), p.AddParam(d), p.AddParam(EStatus_NotValid), End(p); }},
        {"25 a new device",
         [=](CXParams &p) { Cmd(p, 25), p.AddParam(G(0x70, 0xCC)), p.AddParam(EStatus_Active), End(p); }},
    };
  }

  // Every command answers 4, and the store and the registrations are as before.
  void ExpectRefused(CISSyncServer *s, const std::vector<std::pair<std::string, Build>> &commands) {
    // State is captured before the first command and compared after the last. The caller must
    // start with the share active and named Docs, no node for m_pHostilePC in it, and no share in
    // m_pOther.
    const int registrations = CXNotification::GetRegistrationCount();
    const EStatus nodeBefore = m_pOwnerNode->GetStatus();
    const auto before = Files();
    for (const auto &c : commands) {
      SCOPED_TRACE(c.first);
      std::vector<int> records;
      // A snapshot for each command ties a changed file to the command named in the trace; the
      // outer one covers the whole run.
      auto step = Files();
      EXPECT_EQ(Run(s, c.second, &records), 4);
      EXPECT_TRUE(records.empty());
      EXPECT_EQ(Changed(step, Files()), std::vector<std::string>{});
    }
    EXPECT_EQ(Changed(before, Files()), std::vector<std::string>{});
    EXPECT_EQ(CXNotification::GetRegistrationCount(), registrations);
    EXPECT_EQ(m_pOwnerNode->GetStatus(), nodeBefore);
    EXPECT_EQ(m_pShare->GetStatus(), EStatus_Active);
    EXPECT_EQ(std::string(m_pShare->GetName().BufferCharConst()), "Docs");
    // This is the GUID that the command labelled "25 a new device" tries to create.
    EXPECT_FALSE(Root()->GetPCPointer(G(0x70, 0xCC), EAuto_Find, true));
    // Command 22 for the sender's own device would have left a node here.
    EXPECT_FALSE(Root()->GetGPCPointer(m_pShare.get(), m_pHostilePC->GetGuid(), EAuto_Find, true));
    std::vector<CXPointer<CXGroup>> shares;
    // A successful 116 would have given m_pOther a share.
    Root()->GetGroupArray(shares, m_pOther.get());
    EXPECT_TRUE(shares.empty());
  }

  CXPointer<CXAccount> m_pOwner, m_pOther;
  CXPointer<CXGroup> m_pShare;
  CXPointer<CXPC> m_pOwnerPC, m_pHostilePC;
  CXPointer<CXGPC> m_pOwnerNode;
  // Declared last, so the connections are destroyed before the objects above and before the store
  // in the base class.
  std::vector<std::unique_ptr<CConnection>> m_vConnections;
};

// Status 0 alone is no proof: commands 4 and 5 succeed with the right password and still prove
// nothing, while 3 and 2 do when they answer 0.
TEST_F(Access, OnlySuccessfulPasswordChecksProve) {
  const CISGuidBase owner = m_pOwner->GetGuid();
  struct Case {
    const char *name;
    Build build;
    int status;
    bool proves;
  };
  auto create = [](const char *name, EStatus s) {
    // Copies just the pointer to the name, which is enough because the callers pass string
    // literals.
    return [=](CXParams &p) {
      Cmd(p, 2), p.AddParam(T(name)), p.AddParam(Pwd("pw")), p.AddParam(s), p.AddParam(EAKeyInfo(0)), End(p);
    };
  };
  // Gives command 2 an existing account in the deleted state, so that the revived case differs
  // from the new one.
  Account(5, "deleted", EStatus_NotValid);
  const std::vector<Case> cases = {
      {"3 answered 0", [&](CXParams &p) { Cmd(p, 3), p.AddParam(owner), p.AddParam(Pwd("owner-pw")), End(p); }, 0,
       true},
      {"3 answered 4", [&](CXParams &p) { Cmd(p, 3), p.AddParam(owner), p.AddParam(Pwd("guess")), End(p); }, 4, false},
      {"3 answered 5", [&](CXParams &p) { Cmd(p, 3), p.AddParam(G(0x60, 0xAA)), p.AddParam(Pwd("x")), End(p); }, 5,
       false},
      {"2 answered 0 (new)", create("newcomer", EStatus_Active), 0, true},
      {"2 answered 0 (revived)", create("deleted", EStatus_Active), 0, true},
      {"2 answered 3", create("owner", EStatus_Active), 3, false},
      {"2 answered 9", create("invalid", EStatus_NotValid), 9, false},
      {"2 answered 1", [](CXParams &p) { Cmd(p, 2), p.AddParam(T("short")); }, 1, false},
      {"4 with its password",
       [&](CXParams &p) { Cmd(p, 4), p.AddParam(owner), p.AddParam(Pwd("owner-pw")), p.AddParam(T("owner")), End(p); },
       0, false},
      {"5 with its password",
       [&](CXParams &p) {
         Cmd(p, 5), p.AddParam(owner), p.AddParam(Pwd("owner-pw")), p.AddParam(EStatus_Active), End(p);
       },
       0, false},
      {"114", [](CXParams &p) { Cmd(p, 114), p.AddParam(T("owner")); }, 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The case index goes into the transfer key, 0x10 for the first case and 0x1A for the
    // eleventh. Proofs are kept per device and key, so a shared key would carry a proof into the
    // next case.
    CISSyncServer *s = Connect(m_pHostilePC->GetGuid(), uint8_t(0x10 + (&c - cases.data())));
    EXPECT_EQ(Run(s, c.build), c.status);
    // The GUID of an account made by command 2 is not known beforehand, so the accounts are looked
    // up by name after the command has run.
    std::vector<CISGuidBase> candidates = {owner};
    for (const char *n : {"newcomer", "deleted"})
      if (CXPointer<CXAccount> a = Root()->GetAccountPointer(T(n), EAuto_Find, true))
        candidates.push_back(a->GetGuid());
    bool any = false;
    for (const CISGuidBase &g : candidates) any = any || s->GetAccess().IsProven(g);
    EXPECT_EQ(any, c.proves);
  }
}

TEST_F(Access, AnotherClientKnowingTheGuidsIsRefused) {
  CISSyncServer *hostile = Connect(m_pHostilePC->GetGuid(), 0x66);
  // The connection proves an account of its own first. The refusals that follow then show that a
  // proof counts for that account and not for others.
  ASSERT_EQ(Open(hostile, m_pOther.get(), "other-pw"), 0);
  ExpectRefused(hostile, OwnerCommands(m_pHostilePC->GetGuid()));
}

// A share moves only between two accounts that the connection proved: the source alone is not enough.
TEST_F(Access, AShareIsNotMovedIntoAnUnprovenAccount) {
  CISSyncServer *s = Connect(m_pHostilePC->GetGuid(), 0x67);
  // Here the source account is proven and m_pOther is not, the reverse of the 116 entry in
  // OwnerCommands.
  ASSERT_EQ(Open(s, m_pOwner.get(), "owner-pw"), 0);
  const CISGuidBase a = m_pOwner->GetGuid(), g = m_pShare->GetGroupGuid(), self = m_pHostilePC->GetGuid();
  ExpectRefused(s, {{"116 from a proven account into an unproven one", [=, this](CXParams &p) {
                       Cmd(p, 116), p.AddParam(a), p.AddParam(g), p.AddParam(CXKeyHash()),
                           p.AddParam(m_pOther->GetGuid()), p.AddParam(self), p.AddParam(T("Moved")), p.AddParam(T("")),
                           End(p);
                     }}});
}

TEST_F(Access, ProofsSurviveAReconnectWithTheSameKeyOnly) {
  CISSyncServer *first = Connect(m_pOwnerPC->GetGuid(), 0x21);
  ASSERT_EQ(Open(first, m_pOwner.get(), "owner-pw"), 0);
  // The first connection is closed before the second is made, so the proof must have been kept
  // outside the connection.
  m_vConnections.back()->Close();
  // The same device and key again: no new 3.
  CISSyncServer *again = Connect(m_pOwnerPC->GetGuid(), 0x21);
  EXPECT_EQ(Run(again, [&](CXParams &p) { Cmd(p, 1), p.AddParam(m_pOwner->GetGuid()), p.AddParam(0), End(p); }), 0);
  EXPECT_EQ(Run(again, Share2(11, [](CXParams &p) { End(p); })), 0);
  EXPECT_EQ(Run(again, Share2(13, [](CXParams &p) { p.AddParam(0), End(p); })), 0);
  // The same device GUID with another transfer key inherits nothing.
  CISSyncServer *claimed = Connect(m_pOwnerPC->GetGuid(), 0x99);
  // Proving m_pOther makes the target of the 116 entry a proven account, which leaves the source
  // as the reason for its refusal.
  ASSERT_EQ(Open(claimed, m_pOther.get(), "other-pw"), 0);
  const CISGuidBase self = m_pOwnerPC->GetGuid();
  std::vector<std::pair<std::string, Build>> commands;
  // The claimed device does have a node in the share, and a node alone opens commands such as 10,
  // 11, 13 and 115. So the list takes commands that need the account proven.
  for (auto &c : OwnerCommands(self))
    for (const char *n : {"1", "8", "9 own device", "15", "16", "17", "116 into its own account"})
      if (c.first == n) commands.push_back(c);
  // Catches a label that no longer matches; otherwise the command would drop out of the test
  // unnoticed.
  ASSERT_EQ(commands.size(), 7u);
  // 12 on a share of the owner in which the claimed device has no node.
  CXPointer<CXGroup> second = Share(m_pOwner, 9, "Second");
  const CISGuidBase a = m_pOwner->GetGuid(), g = second->GetGroupGuid();
  commands.push_back({"12 without a node", [=](CXParams &p) { Cmd(p, 12), p.AddParam(a), p.AddParam(g); }});
  ExpectRefused(claimed, commands);
}

TEST_F(Access, ProofSetsHoldADigestAndAreBoundedPerDevice) {
  CISSyncServer *s = Connect(m_pOwnerPC->GetGuid(), 0x21);
  ASSERT_EQ(Open(s, m_pOwner.get(), "owner-pw"), 0);
  // The same 32 bytes that Connect uses for key byte 0x21, so that the digest leads to the set of
  // that connection.
  std::vector<uint8_t> key(32, 0x21);
  unsigned char digest[32];
  SHA256(key.data(), key.size(), digest);
  std::shared_ptr<CXAGPProofSet> set = Set()->GetProofStore().GetSet(m_pOwnerPC->GetGuid(), digest);
  // The one account in the set shows that device and digest led to the set filled by command 3.
  ASSERT_EQ(set->m_vAccounts.size(), 1u);
  EXPECT_EQ(set->m_vAccounts[0], m_pOwner->GetGuid());
  // What is kept must be the digest and not the transfer key itself.
  EXPECT_NE(std::memcmp(set->m_aDigest, key.data(), 32), 0);
  // With the first connection this makes 21 different keys for one device. The check below
  // therefore holds only while the limit is no higher than 21.
  for (int i = 0; i < 20; i++) Connect(m_pOwnerPC->GetGuid(), uint8_t(0x80 + i));
  EXPECT_EQ(Set()->GetProofStore().GetSetCount(m_pOwnerPC->GetGuid()), CXAGPProofStore::mc_nSetsPerDevice);
}

TEST_F(Access, ABindWithoutATransferKeyLeavesTheConnectionUnbound) {
  const std::vector<uint8_t> key(32, 0x21);
  const struct {
    const unsigned char *key;
    // Covers a missing buffer with a plausible length, and a real buffer with a length of zero or
    // below.
    int length;
  } cases[] = {{nullptr, 32}, {key.data(), 0}, {key.data(), -1}};
  const CISGuidBase pc = m_pOwnerPC->GetGuid();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    CAssertProbe probe;
    // Two objects claim the same device in the same way. If a bind without a key still led to a
    // stored set, both would reach the same one, and a proof given to the first would open the
    // second.
    CXAGPAccess first(Root()), second(Root());
    first.Bind(pc, c.key, c.length);
    second.Bind(pc, c.key, c.length);
    EXPECT_GT(probe.Count(), 0);
    EXPECT_FALSE(first.IsBound());
    EXPECT_FALSE(second.IsBound());
    // Two keyless claimants of the device share no proofs.
    first.Prove(m_pOwner->GetGuid());
    // Without a binding the proof is kept in the object itself, and the store has no set for the
    // device.
    EXPECT_TRUE(first.IsProven(m_pOwner->GetGuid()));
    EXPECT_FALSE(second.IsProven(m_pOwner->GetGuid()));
    EXPECT_EQ(Set()->GetProofStore().GetSetCount(pc), 0);
  }
}

TEST_F(Access, WithoutADeviceProofsLastForTheConnection) {
  // Both connections are made with the same arguments, so the different answers to command 11 can
  // come only from the proof given to the first.
  CISSyncServer *a = Connect(CISGuidBase(), 0);
  CISSyncServer *b = Connect(CISGuidBase(), 0);
  ASSERT_EQ(Open(a, m_pOwner.get(), "owner-pw"), 0);
  EXPECT_EQ(Run(a, Share2(11, [](CXParams &p) { End(p); })), 0);
  EXPECT_EQ(Run(b, Share2(11, [](CXParams &p) { End(p); })), 4);
  // Device commands need a bound device.
  EXPECT_EQ(
      Run(a, [&](CXParams &p) { Cmd(p, 24), p.AddParam(m_pOwnerPC->GetGuid()), p.AddParam(EStatus_Active), End(p); }),
      4);
}

TEST_F(Access, AMemberReadsItsShareAndRunsItsOwnNode) {
  // The node is the member's only right: this connection never sends a password. It starts
  // suspended so that the later change to active can be seen.
  CXPointer<CXGPC> mine = Node(m_pShare.get(), m_pHostilePC.get(), EStatus_Suspended, "member@x.y");
  CISSyncServer *member = Connect(m_pHostilePC->GetGuid(), 0x44);
  const CISGuidBase self = m_pHostilePC->GetGuid();
  // These commands read the share, and a node in it is enough for them.
  for (int tag : {10, 11, 115}) EXPECT_EQ(Run(member, Share2(tag, [](CXParams &p) { End(p); })), 0) << tag;
  EXPECT_EQ(Run(member, Share2(13, [](CXParams &p) { p.AddParam(0), End(p); })), 0);
  EXPECT_EQ(Run(member, Share2(12, [](CXParams &) {})), 0);
  EXPECT_EQ(Run(member, Node3(21, self, [](CXParams &p) { End(p); })), 0);
  EXPECT_EQ(Run(member, Node3(19, self, [](CXParams &p) { p.AddParam(T("/m")), End(p); })), 0);
  // After 21 and 19 on its own node, the node that began suspended is active.
  EXPECT_EQ(mine->GetStatus(), EStatus_Active);
  // Not the owner's node, nor the share itself.
  EXPECT_EQ(Run(member, Node3(19, m_pOwnerPC->GetGuid(), [](CXParams &p) { p.AddParam(T("")), End(p); })), 4);
  EXPECT_EQ(Run(member, Share2(8, [](CXParams &p) { End(p); })), 4);
  EXPECT_EQ(m_pOwnerNode->GetStatus(), EStatus_Active);
  // The member leaves on its own: its node goes to 3, and it is no member any more.
  EXPECT_EQ(Run(member, Node3(23, self, [&](CXParams &p) { p.AddParam(m_pOther->GetGuid()), End(p); })), 0);
  // Command 11 answered 0 earlier on this same connection, so membership is checked for each
  // command and not remembered from the first.
  EXPECT_EQ(Run(member, Share2(11, [](CXParams &p) { End(p); })), 4);
}

// Counts the calls that reach a file's bytes or its locks.
class CCountingFileSystem : public CISFileSystem {
 public:
  // Puts itself in place of the current file system and keeps the old one to forward to. The
  // destructor puts that one back, so nested instances must end in reverse order.
  CCountingFileSystem() : m_pPrevious(CISFileSystem::Replace(this)) {}
  ~CCountingFileSystem() override { CISFileSystem::Replace(m_pPrevious); }
  int Open(const char *path, int flags, mode_t mode) override {
    // The comma operator counts first and then returns the result of the real call, so callers see
    // no difference. The other overrides work the same way.
    return ++m_nCalls, m_pPrevious->Open(path, flags, mode);
  }
  ssize_t Read(int fd, void *b, size_t n) override { return ++m_nCalls, m_pPrevious->Read(fd, b, n); }
  ssize_t Write(int fd, const void *d, size_t n) override { return ++m_nCalls, m_pPrevious->Write(fd, d, n); }
  off_t Seek(int fd, off_t offset, int origin) override { return ++m_nCalls, m_pPrevious->Seek(fd, offset, origin); }
  int Lock(int fd, int cmd, struct flock *l) override { return ++m_nCalls, m_pPrevious->Lock(fd, cmd, l); }
  int Stat(const char *path, struct stat *st) override { return ++m_nCalls, m_pPrevious->Stat(path, st); }
  // Returns the count and resets it in one step, so two reads in a row give the calls made between
  // them.
  int Calls() { return m_nCalls.exchange(0); }

 private:
  // Atomic because file calls may come from more than one thread.
  std::atomic<int> m_nCalls{0};
  CISFileSystem *m_pPrevious;
};

TEST_F(Access, AMembershipCheckReadsAndWritesNoStoreFile) {
  // The node is made before counting starts, since creating it may write to the store.
  Node(m_pShare.get(), m_pHostilePC.get(), EStatus_Active);
  CISSyncServer *member = Connect(m_pHostilePC->GetGuid(), 0x45);
  CISSyncServer *stranger = Connect(Device(0x33)->GetGuid(), 0x46);
  const CISGuidBase owner = m_pOwner->GetGuid(), share = m_pShare->GetGroupGuid();
  struct Case {
    const char *name;
    CISSyncServer *session;
    CISGuidBase account, group;
    bool member;
  };
  // Four of the five cases expect false. A lookup that finds nothing must also be answered without
  // turning to the files.
  const std::vector<Case> cases = {
      {"member", member, owner, share, true},
      {"device without a node", stranger, owner, share, false},
      {"unknown account", member, G(0x61, 0xAA), share, false},
      {"unknown share", member, owner, G(0x62, 0xBB), false},
      {"share of another account", member, m_pOther->GetGuid(), share, false},
  };
  const auto before = Files();
  CCountingFileSystem fs;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Drops calls counted before this point, so the check below covers IsMember alone.
    fs.Calls();
    EXPECT_EQ(c.session->GetAccess().IsMember(c.account, c.group), c.member);
    EXPECT_EQ(fs.Calls(), 0);
  }
  EXPECT_EQ(Changed(before, Files()), std::vector<std::string>{});
}

// Adds invitations to the fixture. Requests are built on a separate client root and handed to a
// callback, which runs them as command 109 or 110 on a server session; the status comes back the
// same way.
class Invites : public Access {
 protected:
  int Invite(CISSyncServer *s, CISGuidBase &invitation, CXAESKey &key) {
    return InviteVia(
        m_pClient.get(), m_pOwner->GetGuid(), m_pShare->GetGroupGuid(), "member@x.y", invitation, key,
        [&](CXParams &request) { return Run(s, [&](CXParams &p) { Cmd(p, 109), p.AddParamData(request); }); });
  }
  // The accepting GUID is written into the request and can differ from the device the session is
  // bound to, which one test uses on purpose.
  int Accept(CISSyncServer *s, const CISGuidBase &invitation, const CXAESKey &key, const CISGuidBase &accepting) {
    return AcceptVia(m_pClient.get(), invitation, key, accepting, [&](CXParams &request) {
      return Run(s, [&](CXParams &p) { Cmd(p, 110), p.AddParamData(request); });
    });
  }
  CXPointer<CXX> m_pClient{new CXX()};
};

TEST_F(Invites, InvitingNeedsTheAccountProven) {
  CISSyncServer *hostile = Connect(m_pHostilePC->GetGuid(), 0x66);
  CISGuidBase invitation;
  CXAESKey key;
  // The refusal must come before anything is stored, so no invitation file may exist afterwards.
  EXPECT_EQ(Invite(hostile, invitation, key), 4);
  EXPECT_EQ(InviteFiles(), 0);
  CISSyncServer *owner = Connect(m_pOwnerPC->GetGuid(), 0x21);
  ASSERT_EQ(Open(owner, m_pOwner.get(), "owner-pw"), 0);
  EXPECT_EQ(Invite(owner, invitation, key), 0);
  EXPECT_EQ(InviteFiles(), 1);
}

TEST_F(Invites, AnAcceptanceMakesTheMembershipOfTheBoundDeviceOnly) {
  CISSyncServer *owner = Connect(m_pOwnerPC->GetGuid(), 0x21);
  ASSERT_EQ(Open(owner, m_pOwner.get(), "owner-pw"), 0);
  CISGuidBase invitation;
  CXAESKey key;
  ASSERT_EQ(Invite(owner, invitation, key), 0);
  CISSyncServer *member = Connect(m_pHostilePC->GetGuid(), 0x44);
  const auto before = Files();
  // The request names another device than the connection's own. It is refused, writes nothing and
  // does not create that device.
  EXPECT_EQ(Accept(member, invitation, key, G(0x71, 0xCC)), 4);
  EXPECT_EQ(Changed(before, Files()), std::vector<std::string>{});
  EXPECT_FALSE(Root()->GetPCPointer(G(0x71, 0xCC), EAuto_Find, true));
  // The same invitation still works here, so the refused attempt did not use it up.
  EXPECT_EQ(Accept(member, invitation, key, m_pHostilePC->GetGuid()), 0);
  CXPointer<CXGPC> m = Root()->GetGPCPointer(m_pShare.get(), m_pHostilePC->GetGuid(), EAuto_Find, true);
  ASSERT_TRUE(m);
  // Accepting creates the node in the suspended state; it does not activate it.
  EXPECT_EQ(m->GetStatus(), EStatus_Suspended);
}

TEST_F(Invites, ARemovedMemberCannotReAddItselfOnItsOldAcceptance) {
  CISSyncServer *owner = Connect(m_pOwnerPC->GetGuid(), 0x21);
  ASSERT_EQ(Open(owner, m_pOwner.get(), "owner-pw"), 0);
  CISSyncServer *member = Connect(m_pHostilePC->GetGuid(), 0x44);
  const CISGuidBase self = m_pHostilePC->GetGuid();
  // Built once and run three times; each run writes its parameters anew.
  auto join = Node3(22, self, [](CXParams &p) { p.AddParam(T("member@x.y")), End(p); });
  CISGuidBase invitation;
  CXAESKey key;
  // One acceptance authorises one membership request.
  ASSERT_EQ(Invite(owner, invitation, key), 0);
  ASSERT_EQ(Accept(member, invitation, key, self), 0);
  // The first request answers 3 and uses up the acceptance, so the same request answers 4 the next
  // time.
  EXPECT_EQ(Run(member, join), 3);
  EXPECT_EQ(Run(member, join), 4);
  // Removed by the owner after another acceptance: the acceptance is void.
  ASSERT_EQ(Run(owner, Node3(23, self, [&](CXParams &p) { p.AddParam(m_pOwner->GetGuid()), End(p); })), 0);
  // A new invitation and acceptance restore the right to join. The removal two lines below must
  // then cancel it, although it was not used.
  ASSERT_EQ(Invite(owner, invitation, key), 0);
  ASSERT_EQ(Accept(member, invitation, key, self), 0);
  ASSERT_EQ(Run(owner, Node3(23, self, [&](CXParams &p) { p.AddParam(m_pOwner->GetGuid()), End(p); })), 0);
  // Taken after the removal, so the comparison shows what the refused request alone did.
  const auto before = Files();
  EXPECT_EQ(Run(member, join), 4);
  EXPECT_EQ(Changed(before, Files()), std::vector<std::string>{});
  CXPointer<CXGPC> m = Root()->GetGPCPointer(m_pShare.get(), self, EAuto_Find, true);
  ASSERT_TRUE(m);
  // A removed member's node stays in the store with this status, so the lookup finds it; the
  // refused request must not have changed it back.
  EXPECT_EQ(m->GetStatus(), EStatus_NotValid);
}

}  // namespace
