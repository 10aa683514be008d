// Accounts on the server store: records, hint entries and a second process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "fakeclock.h"
#include "peer_util.h"
#include "programpath.h"
#include "tempdir.h"
#include "xaccount.h"
#include "xaes.h"
#include "xrandomfile.h"
#include "xx.h"

using cryptotest::Bytes;

namespace {

const char kPass[] = "k3j5h6g7f8d9s0a1q2w3e4r5t6y7u8i9o0p1l2k3j4h5g6f7d8s9a0z1x2c3v4b5n6m7q";
static_assert(sizeof kPass - 1 == 69);
// The comma expression runs setenv while this constant is initialised, before any test body, and
// the final 1 replaces a value already in the environment. FileKey() builds its key from the same
// kPass, so both must use one string or Plain() would decrypt to noise.
const bool kPassSet = (setenv("TRELVO_STORE_PASSPHRASE", kPass, 1), true);

CLBText Text(const std::string &s) { return CLBText(reinterpret_cast<const UTF8 *>(s.c_str())); }

// Copies with memcpy, so an offset needs no alignment and the value is read in the machine's byte
// order. There is no range check: at + 4 must not exceed the size, and Plain() returns an empty
// vector when the record does not exist yet.
uint32_t U32(const Bytes &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

long long I64(const Bytes &b, size_t at) {
  long long v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// Derives the 32 key bytes outside the store, so a test can decrypt a block itself and does not
// depend on the reading code it checks.
Bytes FileKey() {
  CXAESKey k;
  k.SetKey_(kPass);
  return Bytes(k.GetKeyBuf(), k.GetKeyBuf() + 32);
}

// Returns -1 when stat fails, which lets a test tell an absent file from an empty one.
long long FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// Plain offsets of a record block: 0 reserved word, 4 write counter, 8 payload.
const size_t kData1 = 8, kData2 = 8 + 448;

// Gives each test its own directory with an open server store, and lets it check the bytes on disk
// next to the objects in memory. A second process can be started on the same directory to play the
// other server.
class AccountStore : public ::testing::Test {
 protected:
  AccountStore() : m_xProgram(m_xDir.File("program")), m_pSettings(CXSettings::NewObject(false)) {
    m_xClock.SetTime(1700000000);
    // Type, path and server mode are all set before NewObject below, because the root it returns
    // is expected to have its store open already.
    m_pSettings->SetType(nullptr, 1);
    m_pSettings->Set____ServerPath(Text(Store()));
    m_pCommon->SetServerMode(true);
    m_pRoot = CXPointer<CXX>(CXX::NewObject(EStorage_Server, m_pCommon.get(), m_pSettings.get(), nullptr, true));
  }
  // The body runs before any member is destroyed, so the accounts are released while the root, its
  // settings and the directory still exist.
  ~AccountStore() override { m_pRoot->ReleaseAllObjectsInList(); }
  std::string Store() const { return m_xDir.File("store"); }
  std::string File(const char *name = "Table__XAC_.BIN") const { return Store() + "/SERV/" + name; }
  Bytes Raw() const {
    const std::string s = CTempDir::Read(File());
    return Bytes(s.begin(), s.end());
  }
  // The decrypted block of record n.
  Bytes Plain(int n) const {
    const Bytes raw = Raw();
    // Block 0 is the file header, so record n starts one block later: record 0 lies at 1024 and a
    // file with one record is 2048 bytes long. The same offset goes to the oracle with the key, so
    // a block only decrypts at the place where it was written.
    const size_t at = size_t(n + 1) * 1024;
    if (raw.size() < at + 1024) return Bytes();
    return cryptotest::XtsEcbOracle(FileKey(), (long long)at,
                                    Bytes(raw.begin() + long(at), raw.begin() + long(at) + 1024), 0);
  }
  std::string Peer(const std::vector<std::string> &args) {
    const std::string out = peer::Run(args, {"STORE_PEER_PROGRAM=" + m_xDir.File("program")});
    // Without a newline, find gives npos and npos + 1 wraps to 0, so the result is an empty string
    // and the comparison in the test fails.
    return out.substr(0, out.find('\n') + 1);  // the result line; log lines follow
  }
  // An account with a record: created by name, required and flushed.
  CXPointer<CXAccount> Persisted(const char *name) {
    // Held over creation and flush together, since record operations report an assertion when the
    // table lock is not held.
    CISCrit lock(m_pRoot->GetTableCrit());
    CXPointer<CXAccount> a = m_pRoot->GetAccountPointer(Text(name), EAuto_Create, true);
    a->SetRequired();
    a->FlushAccountItem();
    return a;
  }
  // Fills the 16 bytes with consecutive values: seed 0x30 gives 0x30 to 0x3F. The seeds 0x30, 0x40
  // and 0x50 used below therefore share no byte value, and a password on disk shows which call set
  // it.
  static CISPwd Pwd(uint8_t seed) {
    CISPwd p;
    for (int i = 0; i < 16; i++) p.GetBytes()[i] = uint8_t(seed + i);
    return p;
  }
  static Bytes PwdBytes(uint8_t seed) {
    const CISPwd p = Pwd(seed);
    return Bytes(p.GetBytes(), p.GetBytes() + 16);
  }

  CFakeClock m_xClock;
  // Must stay ahead of m_xProgram and m_pSettings: the constructor builds paths from it, and
  // members are initialised in the order of declaration. Destruction runs the other way, so the
  // directory outlives the root.
  CTempDir m_xDir;
  CProgramPath m_xProgram;
  CXPointer<CXSettings> m_pSettings;
  CXPointer<CISSyncCommon> m_pCommon{new CISSyncCommon()};
  CXPointer<CXX> m_pRoot;
};

TEST_F(AccountStore, FirstSynchronisationWritesTheFullImageAndTheHintEntry) {
  ASSERT_TRUE(m_pRoot->IsStoreOpen());
  CISCrit lock(m_pRoot->GetTableCrit());
  CXPointer<CXAccount> a = m_pRoot->GetAccountPointer(Text("alice"), EAuto_Create, false);
  ASSERT_TRUE(a);
  const_cast<CXAccountData2 &>(a->GetData2()).SetPwd(Pwd(0x30));
  // 1024 bytes is the header block alone. Creation with a last argument of false leaves the
  // account in memory, and no hint file exists yet.
  EXPECT_EQ(FileSize(File()), 1024);
  EXPECT_EQ(FileSize(File("Table__XACH.BIN")), -1);

  // The same lookup with true as last argument synchronises with the file: it returns the object
  // already in the table, gives it record 0 and appends its block.
  EXPECT_EQ(m_pRoot->GetAccountPointer(Text("alice"), EAuto_Find, true).get(), a.get());
  EXPECT_EQ(a->GetRecordNumber(), 0);
  EXPECT_EQ(FileSize(File()), 2048);
  EXPECT_EQ(U32(Raw(), 8), 1u);  // records in the header

  const std::string hint = CTempDir::Read(File("Table__XACH.BIN"));
  // The first entry follows 8204 leading bytes and takes 12: the first GUID word at 0, the name
  // hash at 4 and the packed name at 8.
  ASSERT_EQ(hint.size(), 8204u + 12u);
  const Bytes item(hint.begin() + 8204, hint.end());
  EXPECT_EQ(U32(item, 0), a->GetGuid().GetWord(0));
  EXPECT_EQ(int32_t(U32(item, 4)), a->GetData1().m_nNameHash);
  EXPECT_EQ(U32(item, 8), CXHintFileBase::PackNameToInt(Text("alice")));

  const Bytes plain = Plain(0);
  ASSERT_EQ(plain.size(), 1024u);
  EXPECT_EQ(U32(plain, 0), 0u);
  const unsigned char *d1 = reinterpret_cast<const unsigned char *>(&a->GetData1());
  // The first part fills bytes 8 to 359 of the block. Its area is 448 bytes long, so 96 zero bytes
  // follow up to 455, and the second part runs from 456 for 568 bytes to the end at 1024.
  EXPECT_EQ(Bytes(plain.begin() + kData1, plain.begin() + kData1 + 352), Bytes(d1, d1 + 352));
  EXPECT_EQ(Bytes(plain.begin() + 360, plain.begin() + 456), Bytes(96, 0));
  Bytes d2(568);
  a->GetData2().ToBytes(d2.data());
  EXPECT_EQ(Bytes(plain.begin() + kData2, plain.end()), d2);
  EXPECT_EQ(Bytes(plain.begin() + kData2 + 4, plain.begin() + kData2 + 20), PwdBytes(0x30));
}

TEST_F(AccountStore, CleanObjectEqualToItsRecordWritesNothing) {
  CXPointer<CXAccount> a = Persisted("bert");
  const Bytes before = Raw();
  // The write counter is part of the block, so even a rewrite with otherwise equal content would
  // show up here and in the raw comparison.
  const uint32_t writes = U32(Plain(0), 4);
  CAssertProbe probe;
  {
    CISCrit lock(m_pRoot->GetTableCrit());
    EXPECT_EQ(m_pRoot->GetAccountPointer(a->GetGuid(), EAuto_Find, true).get(), a.get());
    EXPECT_FALSE(a->FlushAccountItem());
  }
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_EQ(U32(Plain(0), 4), writes);
  EXPECT_EQ(Raw(), before);
}

TEST_F(AccountStore, PendingCountersAddToTheRecordTotal) {
  CXPointer<CXAccount> a = Persisted("cora");
  EXPECT_EQ(I64(Plain(0), kData1 + 288), 0);
  // The additions gather in memory as 100 - 40 = 60 bytes and 3 credits; the flush then adds them
  // to the totals in the record, which start at 0.
  a->AddStorageUsed(100);
  a->AddStorageUsed(-40);
  a->AddCreaditsAvailable(3);
  {
    CISCrit lock(m_pRoot->GetTableCrit());
    EXPECT_TRUE(a->FlushAccountItem());
  }
  const Bytes plain = Plain(0);
  EXPECT_EQ(I64(plain, kData1 + 288), 60);
  EXPECT_EQ(int32_t(U32(plain, kData1 + 284)), 3);
  EXPECT_FALSE(a->HasPendingCounters());
  {
    CISCrit lock(m_pRoot->GetTableCrit());
    // Nothing is pending after the first flush, so this one writes nothing and the total stays 60.
    // Adding the same amounts twice would give 120.
    EXPECT_FALSE(a->FlushAccountItem());
  }
  EXPECT_EQ(I64(Plain(0), kData1 + 288), 60);
}

TEST_F(AccountStore, AccountOfAnotherProcessIsFoundThroughTheHintFile) {
  // The peer answers with the record number and the change counter. Plain creation gives -1 and 0
  // and leaves only the header on disk; with a flush it gives 0 and 1, the values found again
  // below.
  EXPECT_EQ(Peer({"create-account", Store(), "bob", "plain"}), "OK -1 0\n");
  EXPECT_EQ(FileSize(File()), 1024);
  EXPECT_EQ(Peer({"create-account", Store(), "bob", "flush"}), "OK 0 1\n");
  CISCrit lock(m_pRoot->GetTableCrit());
  EXPECT_EQ(m_pRoot->GetAccountCount(), 0);
  // With false the lookup stays in this process's memory, where the table is empty. With true it
  // reaches the file, finds the name in another case and keeps the stored spelling.
  EXPECT_FALSE(m_pRoot->GetAccountPointer(Text("bob"), EAuto_Find, false));
  CXPointer<CXAccount> bob = m_pRoot->GetAccountPointer(Text("BOB"), EAuto_Find, true);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->GetRecordNumber(), 0);
  EXPECT_EQ(bob->GetName(), Text("bob"));
  EXPECT_EQ(bob->GetStatus(), EStatus_Zoombie_Required);
  EXPECT_EQ(bob->GetData1().m_nChangeCounter, 1);
  EXPECT_FALSE(bob->IsDirty());
}

TEST_F(AccountStore, TwoPassFlushWritesOnlyPersistedDirtyObjects) {
  CXPointer<CXAccount> idle = m_pRoot->GetAccountPointer(Text("dora"), EAuto_Create, false);
  idle->SetKeyInfo(EAKeyInfo(4));
  // The account is dirty but still idle, so the flush passes over it and leaves the flag set.
  // SetRequired changes the status, and the next flush writes it as record 0.
  EXPECT_FALSE(m_pRoot->FlushAllAccountsAccountsCounters());
  EXPECT_EQ(FileSize(File()), 1024);
  EXPECT_TRUE(idle->IsDirty());
  idle->SetRequired();
  EXPECT_TRUE(m_pRoot->FlushAllAccountsAccountsCounters());
  EXPECT_FALSE(idle->IsDirty());
  EXPECT_EQ(idle->GetRecordNumber(), 0);
  EXPECT_EQ(int32_t(U32(Plain(0), kData1 + 348)), int(EStatus_Zoombie_Required));
  EXPECT_FALSE(m_pRoot->FlushAllAccountsAccountsCounters());
}

TEST_F(AccountStore, PasswordPartIsWrittenOnlyWithTheFirstImage) {
  CXPointer<CXAccount> a = m_pRoot->GetAccountPointer(Text("carl"), EAuto_Create, false);
  const_cast<CXAccountData2 &>(a->GetData2()).SetPwd(Pwd(0x40));
  {
    CISCrit lock(m_pRoot->GetTableCrit());
    a->SetRequired();
    a->FlushAccountItem();
    // A later change of the password part stays in memory.
    const_cast<CXAccountData2 &>(a->GetData2()).SetPwd(Pwd(0x50));
    // Marks the account dirty again so that the second flush really writes. Without this change,
    // the old password on disk would prove nothing.
    a->SetKeyInfo(EAKeyInfo(8));
    EXPECT_TRUE(a->FlushAccountItem());
  }
  const Bytes plain = Plain(0);
  EXPECT_EQ(plain[kData1 + 312], 8);
  EXPECT_EQ(Bytes(plain.begin() + kData2 + 4, plain.begin() + kData2 + 20), PwdBytes(0x40));
  // Another process takes it from the record.
  EXPECT_EQ(Peer({"show-account", Store(), "carl"}), "OK 0 2 " + cryptotest::ToHex(PwdBytes(0x40)) + "\n");
}

TEST_F(AccountStore, InterleavedChangesOfTwoProcessesEndOnTheHigherCounter) {
  Persisted("dan");
  peer::Peer q =
      peer::Start({"account-changes", Store(), "dan", "100"}, {"STORE_PEER_PROGRAM=" + m_xDir.File("program")});
  // Waits until the peer has begun so that both loops overlap. The wait ends after 100 reads at
  // the latest, and the check on the output below catches a peer that never started.
  for (int wait = 0; wait < 100 && peer::ReadFor(q, 100).find("STARTED") == std::string::npos; wait++) {
  }
  int mine = 0;
  for (int i = 0; i < 100; i++) {
    CISCrit lock(m_pRoot->GetTableCrit());
    // Synchronising first takes over a newer record from the peer, so the local change is made on
    // top of it and raises the higher counter.
    CXPointer<CXAccount> a = m_pRoot->GetAccountPointer(Text("dan"), EAuto_Find, true);
    ASSERT_TRUE(a);
    // Counts through 0 to 15 and back to 0, so the value differs in each round and the flush has a
    // change to write.
    a->SetKeyInfo(EAKeyInfo((a->GetData1().m_ucKeyInfo + 1) & 0x0F));
    a->FlushAccountItem();
    mine = a->GetData1().m_nChangeCounter;
  }
  const std::string out = peer::Finish(q);
  const size_t ok = out.find("\nOK ");
  ASSERT_EQ(out.compare(0, 8, "STARTED\n"), 0) << out;
  ASSERT_NE(ok, std::string::npos) << out;
  const int theirs = std::atoi(out.c_str() + ok + 4);
  const Bytes plain = Plain(0);
  EXPECT_EQ(int32_t(U32(plain, kData1 + 344)), std::max(mine, theirs));
  // The first flush leaves the counter at 1 and each process makes 100 changes, so the higher
  // counter is at least 101. A stale image written last would leave the lower one in the record.
  EXPECT_GE(std::max(mine, theirs), 101);
  const Bytes raw = Raw();
  EXPECT_EQ(raw.size(), 2048u);
  EXPECT_EQ(U32(raw, 8), 1u);
  for (size_t at = 1024; at + 1024 <= raw.size(); at += 1024)
    EXPECT_EQ(U32(cryptotest::XtsEcbOracle(FileKey(), (long long)at,
                                           Bytes(raw.begin() + long(at), raw.begin() + long(at) + 1024), 0),
                  0),
              0u);
}

TEST_F(AccountStore, RecordThatCannotBeReadIsNotOverwritten) {
  CXPointer<CXAccount> a = Persisted("eva");
  std::string raw = CTempDir::Read(File());
  // The first cipher block holds the reserved word: it no longer decrypts to 0.
  raw[1024 + 2] = char(raw[1024 + 2] ^ 0x55);
  CTempDir::Write(File(), raw);
  // Leaves a local change waiting, so the flush has a reason to write. The file must still equal
  // the damaged image afterwards, and the failed read must be reported.
  a->SetKeyInfo(EAKeyInfo(4));
  CAssertProbe probe;
  {
    CISCrit lock(m_pRoot->GetTableCrit());
    a->FlushAccountItem();
  }
  EXPECT_GE(probe.Count(), 1);
  EXPECT_EQ(CTempDir::Read(File()), raw);
}

TEST_F(AccountStore, FailedReadNeverOverwritesAnotherProcesssNewerRecord) {
  CXPointer<CXAccount> a = Persisted("hana");
  const int mine = a->GetData1().m_nChangeCounter;
  // The other process changes the account three times.
  peer::Peer q =
      peer::Start({"account-changes", Store(), "hana", "3"}, {"STORE_PEER_PROGRAM=" + m_xDir.File("program")});
  const std::string out = peer::Finish(q);
  const size_t ok = out.find("\nOK ");
  ASSERT_NE(ok, std::string::npos) << out;
  const int theirs = std::atoi(out.c_str() + ok + 4);
  EXPECT_EQ(theirs, mine + 3);
  const Bytes newer = Raw();
  const uint8_t theirKeyInfo = Plain(0)[kData1 + 312];

  // A local change meets a read that comes up short: nothing is written.
  a->SetKeyInfo(EAKeyInfo((theirKeyInfo + 5) & 0x0F));
  // Makes each read return one byte less than asked. The hook is static and outlives the block, so
  // it has to be cleared before the lookup that needs whole records.
  CXRandomFile::ms_pfnReadLimit = [](int size) { return size - 1; };
  {
    CAssertProbe probe;
    CISCrit lock(m_pRoot->GetTableCrit());
    a->FlushAccountItem();
    EXPECT_GE(probe.Count(), 1);
  }
  CXRandomFile::ms_pfnReadLimit = nullptr;
  EXPECT_EQ(Raw(), newer);

  // Once the record reads again, the newer record wins.
  {
    CISCrit lock(m_pRoot->GetTableCrit());
    // The record is three changes ahead of what this process last wrote, so the merge takes its
    // counter and key info and drops the pending local value.
    EXPECT_EQ(m_pRoot->GetAccountPointer(Text("hana"), EAuto_Find, true).get(), a.get());
  }
  EXPECT_EQ(a->GetData1().m_nChangeCounter, theirs);
  EXPECT_EQ(a->GetData1().m_ucKeyInfo, theirKeyInfo);
  EXPECT_EQ(Raw(), newer);
}

TEST_F(AccountStore, RecordOperationsNeedTheTableLockAndTheServerStore) {
  CXPointer<CXAccount> a = m_pRoot->GetAccountPointer(Text("finn"), EAuto_Create, false);
  {
    CAssertProbe probe;
    // Called without the table lock on purpose: that is reported once, yet the synchronisation
    // goes on and the account gets record 0.
    m_pRoot->__SyncWithAccountFile(a.get());
    EXPECT_EQ(probe.Count(), 1);
    EXPECT_EQ(a->GetRecordNumber(), 0);
  }
  CXPointer<CXX> client(new CXX());
  CXPointer<CXAccount> c = client->GetAccountPointer(CISGuidBase().CreateGuid(), EAuto_Create, false);
  {
    CAssertProbe probe;
    CISCrit lock(client->GetTableCrit());
    // This root has no server store, so both operations report an assertion each, return false and
    // leave the record number at -1, although the lock is held.
    EXPECT_FALSE(client->__SyncWithAccountFile(c.get()));
    EXPECT_FALSE(client->__GetFromAccountFileWithSync(client->GetAccountHint(), &c->GetGuid(), nullptr));
    EXPECT_EQ(probe.Count(), 2);
    EXPECT_EQ(c->GetRecordNumber(), -1);
  }
  client->ReleaseAllObjectsInList();
}

TEST_F(AccountStore, ReceivedTotalsAreIgnoredOnTheServerStore) {
  CISGuidBase g;
  g.CreateGuid();
  const std::string name = "gina";
  CISBlob b;
  b.AddTagOnly(EBlobTag_CXAccount);
  b.AddTag(EBlobTag_DataBaseNO, g);
  b.AddTag(EBlobTag_Field2, 3LL);
  b.AddTag(EBlobTag_Field3, 100LL);
  b.AddTag(EBlobTag_Field4, 6LL);
  // Status 6 is EStatus_Active. The fields up to the key info are applied, while each of the six
  // totals sent as 1000 stays 0.
  b.AddTag(EBlobTag_Field5, name.data(), int(name.size()));
  b.AddTag(EBlobTag_Field6, 4LL);
  const EBlobTag totals[] = {EBlobTag_Field7,  EBlobTag_Field8,  EBlobTag_Field9,
                             EBlobTag_Field10, EBlobTag_Field11, EBlobTag_Field12};
  for (EBlobTag t : totals) b.AddTag(t, 1000LL);
  b.AddTagOnly(EBlobTag_CXAccount_End);
  b.Restart();
  CAssertProbe probe;
  CXPointer<CXAccount> a;
  {
    CISCrit lock(m_pRoot->GetTableCrit());
    a = m_pRoot->GetAccountPointer(b, EDirty_Set);
  }
  ASSERT_TRUE(a);
  EXPECT_GE(probe.Count(), 1);
  EXPECT_EQ(a->GetData1().m_nChangeCounter, 3);
  EXPECT_EQ(a->GetStatus(), EStatus_Active);
  const CXAccountData1 &d = a->GetData1();
  EXPECT_EQ(d.m_i64StorageUsed, 0);
  EXPECT_EQ(d.m_i64CliToSrv, 0);
  EXPECT_EQ(d.m_i64SrvToCli, 0);
  EXPECT_EQ(d.m_nNodesInUse, 0);
  EXPECT_EQ(d.m_nPCInUse, 0);
  EXPECT_EQ(d.m_nCreditsAvailable, 0);
}

TEST_F(AccountStore, ServerTablesGrowByAThousand) {
  CXPointer<CXAccount> a = m_pRoot->GetAccountPointer(CISGuidBase().CreateGuid(), EAuto_Create, false);
  // The first insertion reserves 1000 places beyond its one element, 1 + 1000; the second fits
  // into them. The file keeps its 1024 header bytes, as neither call synchronises.
  EXPECT_EQ(m_pRoot->GetAccountTable().capacity(), 1001u);
  m_pRoot->GetAccountPointer(CISGuidBase().CreateGuid(), EAuto_Create, false);
  EXPECT_EQ(m_pRoot->GetAccountTable().capacity(), 1001u);
  EXPECT_EQ(FileSize(File()), 1024);
}

}  // namespace
