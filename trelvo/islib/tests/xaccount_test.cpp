/*
 * Checks accounts held in memory: lookup and creation by GUID or name, their tagged blob form, the
 * rules for merging a received element, status changes and the dump. Tests on AccountTable work on
 * a client root with a bound sync client, while the AccountData tests use the data structures
 * without a root. Received elements are mostly built by Element::Blob(), passed to
 * GetAccountPointer and compared field by field. CAssertProbe counts the reported assertions from
 * its creation on, so its place in a test decides what is counted. No record is written here; the
 * accounts stay at record number -1.
 */
#include "xaccount.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "isblob.h"
#include "issyncclient.h"
#include "istime.h"
#include "logsink.h"
#include "dirtest_util.h"
#include "xsharenodearray.h"
#include "xx.h"

namespace {

using dirtest::Guid;
using dirtest::Hashed;
using dirtest::Tags;
using dirtest::Text;

std::string Name(const CXAccount &a) { return reinterpret_cast<const char *>(a.GetData1().m_szName); }

// A client root context whose directory objects are released with it.
class AccountTable : public ::testing::Test {
 protected:
  // Records reach a client's root context while its sync client is bound.
  AccountTable() : m_pClient(CISSyncClient::NewObject(Root())) {
    // A set clock makes change times predictable, so tests can compare them exactly or place an
    // element some units before or after.
    m_xClock.SetTime(1700000000);
    Root()->GetShareNodeArray()->SetClient(m_pClient.get());
  }
  ~AccountTable() override {
    // Covers the roots added by NewRoot() as well, and runs while the clock and the sync client
    // still exist.
    for (CXPointer<CXX> &r : m_aRoots) r->ReleaseAllObjectsInList();
  }
  CXX *Root() { return m_aRoots[0].get(); }
  // Only the first root gets a sync client, so a change that reaches this one's node array is
  // reported as misuse. The returned pointer stays valid when the vector grows, because it refers
  // to the object and not to the vector's slot.
  CXX *NewRoot() {
    m_aRoots.emplace_back(new CXX());
    return m_aRoots.back().get();
  }
  CXPointer<CXAccount> Create(CISGuidBase g) { return Root()->GetAccountPointer(g, EAuto_Create, false); }
  // An account with a name, by key (no assertion, unlike creation by name).
  CXPointer<CXAccount> Named(CISGuidBase g, const char *name) {
    CXPointer<CXAccount> a = Create(g);
    // EDirty_Keep leaves the dirty flag as it was, so a freshly named account is still clean.
    a->SetAccountName(Text(name), EDirty_Keep);
    return a;
  }

  CFakeClock m_xClock;
  // Must be declared before m_pClient, whose initialiser calls Root() and needs the first element
  // to exist.
  std::vector<CXPointer<CXX>> m_aRoots{CXPointer<CXX>(new CXX())};
  CXPointer<CISSyncClient> m_pClient;
};

// An account element written tag by tag.
struct Element {
  CISGuidBase guid;
  long long counter = 0;
  long long time = 0;
  int status = 1;
  std::string name = "erin";
  long long keyInfo = 4;
  std::vector<std::pair<EBlobTag, long long>> extra;
  // Writes the start tag, the GUID, fields 2 to 6, the extras and the end tag, in the order in
  // which an account writes itself. Extras must come before the end tag, where reading stops.
  // Restart puts the read position back to the start tag for the receiver.
  CISBlob Blob() const {
    CISBlob b;
    b.AddTagOnly(EBlobTag_CXAccount);
    b.AddTag(EBlobTag_DataBaseNO, guid);
    b.AddTag(EBlobTag_Field2, counter);
    b.AddTag(EBlobTag_Field3, time);
    b.AddTag(EBlobTag_Field4, (long long)status);
    b.AddTag(EBlobTag_Field5, name.data(), int(name.size()));
    b.AddTag(EBlobTag_Field6, keyInfo);
    for (const auto &e : extra) b.AddTag(e.first, e.second);
    b.AddTagOnly(EBlobTag_CXAccount_End);
    b.Restart();
    return b;
  }
};

TEST_F(AccountTable, KeyLookupCreatesAtIndexZeroAndFindOnlyCreatesNothing) {
  EXPECT_FALSE(Root()->GetAccountPointer(Guid(7), EAuto_Find, true));
  EXPECT_EQ(Root()->GetAccountCount(), 0);
  CXPointer<CXAccount> a = Root()->GetAccountPointer(Guid(7), EAuto(1), false);
  ASSERT_TRUE(a);
  // With one entry only index 0 is valid; 1 and -1 give an empty pointer and no access outside the
  // table.
  EXPECT_EQ(Root()->GetAccountPointer(0).get(), a.get());
  EXPECT_FALSE(Root()->GetAccountPointer(1));
  EXPECT_FALSE(Root()->GetAccountPointer(-1));
  // A new account has no record and no name, both shown as -1, and a status that keeps it out of
  // the store.
  EXPECT_EQ(a->GetStatus(), EStatus_DoNotSave);
  EXPECT_EQ(a->GetRecordNumber(), -1);
  EXPECT_EQ(a->GetData1().m_nNameHash, -1);
  EXPECT_EQ(Root()->GetAccountPointer(Guid(7), EAuto_Find, false).get(), a.get());
}

TEST_F(AccountTable, DescendingInsertionsStaySortedAndGrowByTheStep) {
  CAssertProbe probe;
  size_t capacity = Root()->GetAccountTable().capacity();
  for (int i = 50; i >= 1; i--) {
    // Falling first values put each new account at the front, the case in which all entries move.
    // The second value rises meanwhile, so sorting by it would give a different order.
    Create(Guid(uint8_t(i), uint8_t(200 - i)));
    const auto &table = Root()->GetAccountTable();
    const size_t n = table.size();
    // The table grows as soon as an insertion would use its last place, and then to five more than
    // its new size. From a capacity of 6, the sizes 2 to 5 change nothing and size 6 leads to 11.
    EXPECT_EQ(table.capacity(), capacity <= n ? n + 5 : capacity) << i;
    capacity = table.capacity();
  }
  EXPECT_EQ(probe.Count(), 0);
  const auto &table = Root()->GetAccountTable();
  ASSERT_EQ(table.size(), 50u);
  for (size_t i = 1; i < table.size(); i++)
    EXPECT_LT(std::memcmp(table[i - 1]->GetGuid().GetBytes(), table[i]->GetGuid().GetBytes(), 16), 0);
}

TEST_F(AccountTable, GuidsCompareAsUnsignedBytesInMemoryOrder) {
  // As signed values 0x80 and 0xFF would be negative and come before 0x01 and 0x02. The expected
  // order holds only for an unsigned comparison.
  Create(Guid(0x80));
  Create(Guid(0x01, 0xFF));
  Create(Guid(0x01, 0x02));
  const auto &t = Root()->GetAccountTable();
  EXPECT_EQ(t[0]->GetGuid(), Guid(0x01, 0x02));
  EXPECT_EQ(t[1]->GetGuid(), Guid(0x01, 0xFF));
  EXPECT_EQ(t[2]->GetGuid(), Guid(0x80));
}

TEST_F(AccountTable, NamesMatchIgnoringCase) {
  CXPointer<CXAccount> alice = Named(Hashed("Alice"), "Alice");
  CXPointer<CXAccount> bob = Named(Guid(9), "Bob");
  CAssertProbe probe;
  EXPECT_EQ(Root()->GetAccountPointer(Text("aLICE"), EAuto_Find, false).get(), alice.get());
  // Found by walking the table too, under a GUID not hashed from the name.
  EXPECT_EQ(Root()->GetAccountPointer(Text("BOB"), EAuto_Find, false).get(), bob.get());
  EXPECT_EQ(probe.Count(), 0);
  // The name belongs to an account with another GUID.
  EXPECT_FALSE(Root()->GetAccountPointer(Guid(9), Text("alice"), EAuto_Find, false));
  EXPECT_EQ(probe.Count(), 1);
  // GUID and name lead to the same account here, so the lookup succeeds and adds no report.
  EXPECT_EQ(Root()->GetAccountPointer(Guid(9), Text("bob"), EAuto_Find, false).get(), bob.get());
}

TEST_F(AccountTable, CreationByNameTakesAFreshGuidWhenTheHashedOneIsTaken) {
  // Takes the GUID that the name "carol" hashes to, but under another name, so the creation below
  // finds its first choice occupied.
  CXPointer<CXAccount> holder = Named(Hashed("carol"), "dave");
  CAssertProbe probe;
  CXPointer<CXAccount> carol = Root()->GetAccountPointer(Text("carol"), EAuto_Create, false);
  ASSERT_TRUE(carol);
  EXPECT_NE(carol.get(), holder.get());
  EXPECT_NE(carol->GetGuid(), Hashed("carol"));
  EXPECT_EQ(carol->GetStatus(), EStatus_Zoombie_Idle);
  EXPECT_EQ(Name(*carol), "carol");
  EXPECT_FALSE(carol->IsDirty());
  // A client store and the taken first attempt.
  EXPECT_EQ(probe.Count(), 2);
  EXPECT_EQ(Name(*holder), "dave");
  // The GUID no longer follows from the name, so this lookup succeeds only by comparing the names
  // in the table.
  EXPECT_EQ(Root()->GetAccountPointer(Text("CAROL"), EAuto_Find, false).get(), carol.get());
}

TEST_F(AccountTable, CreationByNameUsesTheHashedGuid) {
  CXPointer<CXAccount> a = Root()->GetAccountPointer(Text("Frank"), EAuto_Create, false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetGuid(), Hashed("Frank"));
  // The name hash is the second word of the GUID hashed from the name, which ties the two
  // together.
  EXPECT_EQ(a->GetData1().m_nNameHash, int32_t(Hashed("Frank").GetWord(1)));
  EXPECT_EQ(a->GetStatus(), EStatus_Zoombie_Idle);
}

TEST_F(AccountTable, ShortElementCarriesTheTagsInOrder) {
  CXPointer<CXAccount> a = Named(Guid(3), "grace");
  a->SetState(EStatus_Active);
  a->__ClearDirty();
  CISBlob b;
  ASSERT_TRUE(a->__BlobFromStruct_(b, false));
  // 228 and 232 enclose the element, 2 is the GUID and 3 to 7 are EBlobTag_Field2 to
  // EBlobTag_Field6. The full form adds 8 to 13, the six totals in EBlobTag_Field7 to
  // EBlobTag_Field12.
  EXPECT_EQ(Tags(b), (std::vector<int>{228, 2, 3, 4, 5, 6, 7, 232}));
  CISBlob full;
  ASSERT_TRUE(a->__BlobFromStruct_(full, true));
  EXPECT_EQ(Tags(full), (std::vector<int>{228, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 232}));
}

TEST_F(AccountTable, ElementRestoresDataOfAFreshAccountElsewhere) {
  CXPointer<CXAccount> a = Named(Guid(3), "grace");
  a->SetState(EStatus_Active);
  a->SetKeyInfo(EAKeyInfo(4));
  // Clearing the flag raises the change counter from 0 to 1 and sets the change time. Without this
  // step the element would look unchanged, and the receiver would skip it like the one of "heidi"
  // below.
  a->__ClearDirty();
  CISBlob b;
  ASSERT_TRUE(a->__BlobFromStruct_(b, false));
  b.Restart();
  CXX *other = NewRoot();
  CAssertProbe hook;
  // The blob is applied to a new account in a root that has never seen this GUID. EDirty_Set marks
  // the copy dirty because its data changed.
  CXPointer<CXAccount> copy = other->GetAccountPointer(b, EDirty_Set);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetGuid(), Guid(3));
  EXPECT_EQ(Name(*copy), "grace");
  EXPECT_EQ(copy->GetData1().m_nNameHash, a->GetData1().m_nNameHash);
  EXPECT_EQ(copy->GetData1().m_nChangeCounter, 1);
  EXPECT_EQ(copy->GetData1().m_i64ChangeTime, a->GetData1().m_i64ChangeTime);
  EXPECT_EQ(copy->GetStatus(), EStatus_Active);
  EXPECT_EQ(copy->GetKeyInfo(), EAKeyInfo(4));
  EXPECT_TRUE(copy->IsDirty());
  // The node array heard of the change; with no client bound it reports that as misuse.
  EXPECT_TRUE(hook.Saw("void CXShareNodeArray::DetectChangedInfo(const CXAccount *)"));

  // A source that never changed (counter 0, time 0) is not applied.
  CXPointer<CXAccount> still = Named(Guid(4), "heidi");
  CISBlob s;
  ASSERT_TRUE(still->__BlobFromStruct_(s, false));
  s.Restart();
  CAssertProbe probe;
  CXPointer<CXAccount> fresh = other->GetAccountPointer(s, EDirty_Set);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Name(*fresh), "");
  EXPECT_FALSE(fresh->IsDirty());
  EXPECT_EQ(probe.Count(), 0);
}

TEST_F(AccountTable, NewerElementReplacesDataButKeepsTotals) {
  CXPointer<CXAccount> a = Named(Guid(5), "ivan");
  // Set through a cast, since totals have no direct setter here, to show that an element without
  // totals leaves the existing value alone.
  const_cast<CXAccountData1 &>(a->GetData1()).m_i64StorageUsed = 777;
  a->SetState(EStatus_Active);
  a->__ClearDirty();
  Element e;
  e.guid = Guid(5);
  // One above the local counter makes the element newer, so name, time, status and key info are
  // all replaced. EDirty_Keep leaves the account clean although its data changed.
  e.counter = a->GetData1().m_nChangeCounter + 1;
  e.time = a->GetData1().m_i64ChangeTime + 10;
  e.status = 5;
  e.name = "Judy";
  e.keyInfo = 8;
  CISBlob b = e.Blob();
  CAssertProbe probe;
  Root()->GetAccountPointer(b, EDirty_Keep);
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_EQ(Name(*a), "Judy");
  EXPECT_EQ(a->GetData1().m_nChangeCounter, e.counter);
  EXPECT_EQ(a->GetData1().m_i64ChangeTime, e.time);
  EXPECT_EQ(a->GetStatus(), EStatus_Suspended);
  EXPECT_EQ(a->GetKeyInfo(), EAKeyInfo(8));
  EXPECT_EQ(a->GetData1().m_i64StorageUsed, 777);
  EXPECT_FALSE(a->IsDirty());
}

TEST_F(AccountTable, SameCounterWithAnOlderTimeIsNotApplied) {
  CXPointer<CXAccount> a = Named(Guid(5), "ivan");
  a->__ClearDirty();
  Element e;
  e.guid = Guid(5);
  e.counter = a->GetData1().m_nChangeCounter;
  // With equal counters the time decides. One unit older is a contradiction that is reported and
  // not applied, so even EDirty_Set leaves the account clean.
  e.time = a->GetData1().m_i64ChangeTime - 1;
  e.name = "other";
  CISBlob b = e.Blob();
  CAssertProbe probe;
  Root()->GetAccountPointer(b, EDirty_Set);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(Name(*a), "ivan");
  EXPECT_FALSE(a->IsDirty());
  // Equal counter and time: skipped without a report.
  e.time = a->GetData1().m_i64ChangeTime;
  CISBlob same = e.Blob();
  probe.Reset();
  Root()->GetAccountPointer(same, EDirty_Set);
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_EQ(Name(*a), "ivan");
}

TEST_F(AccountTable, TotalsOfAReceivedElementAreTakenOnAClient) {
  Element e;
  e.guid = Guid(6);
  e.counter = 1;
  e.time = 100;
  e.extra = {{EBlobTag_Field7, 1000}, {EBlobTag_Field8, 2000}, {EBlobTag_Field9, 3000},
             {EBlobTag_Field10, 4},   {EBlobTag_Field11, -5},  {EBlobTag_Field12, 6}};
  CISBlob b = e.Blob();
  CAssertProbe probe;
  CXPointer<CXAccount> a = Root()->GetAccountPointer(b, EDirty_Keep);
  ASSERT_TRUE(a);
  // One report covers the element although it carries six totals, and all six are still taken
  // over.
  EXPECT_EQ(probe.Count(), 1);  // tag 8
  const CXAccountData1 &d = a->GetData1();
  EXPECT_EQ(d.m_i64StorageUsed, 1000);
  EXPECT_EQ(d.m_i64CliToSrv, 2000);
  EXPECT_EQ(d.m_i64SrvToCli, 3000);
  // The negative number shows that the count is carried with its sign.
  EXPECT_EQ(d.m_nNodesInUse, 4);
  EXPECT_EQ(d.m_nPCInUse, -5);
  EXPECT_EQ(d.m_nCreditsAvailable, 6);
}

TEST(AccountData, TotalsOfAReceivedElementAreIgnoredWhenAsked) {
  Element e;
  e.guid = Guid(6);
  e.counter = 1;
  e.time = 100;
  e.extra = {{EBlobTag_Field7, 1000}, {EBlobTag_Field12, 6}};
  CISBlob b = e.Blob();
  // Steps past the start tag and the GUID, because StructFromBlob begins at the fields and gets
  // its GUID from the constructor instead.
  b.GetNextTag();
  b.GetNextTag();
  CXAccountData1 d(Guid(6));
  bool changed = false;
  CAssertProbe probe;
  // The last argument turns the totals off: both are read past and reported once, while the
  // counter and the other fields are still applied.
  EXPECT_TRUE(d.StructFromBlob(b, changed, false));
  EXPECT_TRUE(changed);
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(d.m_i64StorageUsed, 0);
  EXPECT_EQ(d.m_nCreditsAvailable, 0);
  EXPECT_EQ(d.m_nChangeCounter, 1);
}

TEST(AccountData, UnexpectedTagOrMissingEndFailsTheRead) {
  // Variant 0 puts an unknown tag after a valid field; variant 1 simply ends without the closing
  // tag. Both must fail.
  for (int variant = 0; variant < 2; variant++) {
    CISBlob b;
    b.AddTag(EBlobTag_Field2, 1LL);
    if (variant == 0) b.AddTag(EBlobTag(40), 1LL);
    b.Restart();
    CXAccountData1 d;
    // Starts as true so that the check below proves the failed read resets it.
    bool changed = true;
    CAssertProbe probe;
    EXPECT_FALSE(d.StructFromBlob(b, changed)) << variant;
    EXPECT_FALSE(changed);
    EXPECT_GE(probe.Count(), 1);
  }
}

TEST_F(AccountTable, RenamingRules) {
  CXPointer<CXAccount> a = Named(Guid(1), "alice");
  CXPointer<CXAccount> b = Named(Guid(2), "bob");
  CAssertProbe probe;
  // The only account with this name is the one being renamed, so a change of case is no conflict.
  EXPECT_TRUE(a->SetAccountName(Text("ALICE"), EDirty_Set));
  EXPECT_EQ(Name(*a), "ALICE");
  EXPECT_TRUE(a->IsDirty());
  EXPECT_EQ(probe.Count(), 0);
  // "Bob" differs from the other account's "bob" only in case and so counts as taken: one report,
  // and the old name and flag stay.
  EXPECT_FALSE(a->SetAccountName(Text("Bob"), EDirty_Set));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(Name(*a), "ALICE");
  EXPECT_FALSE(b->IsDirty());
  // A rename without the dirty mode leaves the flag alone.
  EXPECT_TRUE(b->SetAccountName(Text("robert"), EDirty_Keep));
  EXPECT_FALSE(b->IsDirty());
}

TEST_F(AccountTable, LongNamesAreCutAndHashedAsStored) {
  CXPointer<CXAccount> a = Create(Guid(1));
  const std::string longName(300, 'x');
  EXPECT_TRUE(a->SetAccountName(Text(longName), EDirty_Keep));
  const CXAccountData1 &d = a->GetData1();
  // 300 characters are cut to 255, which leaves index 255 for the terminating zero. The hash is
  // taken from those 255 characters and not from the 300 passed in.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(d.m_szName)), std::string(255, 'x'));
  EXPECT_EQ(d.m_szName[255], 0);
  EXPECT_EQ(d.m_nNameHash, int32_t(Hashed(std::string(255, 'x').c_str()).GetWord(1)));
}

TEST_F(AccountTable, AuthenticateComparesEveryByteAndGetKeyReports) {
  CXPointer<CXAccount> a = Create(Guid(1));
  CISPwd pwd;
  for (int i = 0; i < 16; i++) pwd.GetBytes()[i] = uint8_t(i + 1);
  EXPECT_TRUE(a->SetPwd_(pwd));
  EXPECT_TRUE(a->IsDirty());
  // The setter returns whether the value changed, so storing the same password again gives false.
  EXPECT_FALSE(a->SetPwd_(pwd));
  EXPECT_TRUE(a->Authenticate(pwd));
  // Changes one bit in the first or in the last byte, so a comparison that leaves out either end
  // would wrongly accept the password.
  for (int i : {0, 15}) {
    CISPwd other = pwd;
    other.GetBytes()[i] ^= 0x40;
    EXPECT_FALSE(a->Authenticate(other)) << i;
  }
  CISKey key;
  key.GetBytes()[31] = 9;
  EXPECT_TRUE(a->SetKey(key));
  CAssertProbe probe;
  EXPECT_EQ(a->GetKey().GetBytes()[31], 9);
  a->GetKey();
  // GetKey reports each call, hence two for two calls, and still returns the key. GetPwd_ comes
  // after this check and is not counted.
  EXPECT_EQ(probe.Count(), 2);
  EXPECT_EQ(std::memcmp(a->GetPwd_().GetBytes(), pwd.GetBytes(), 16), 0);
}

TEST_F(AccountTable, ClearingSetsTheStatusAndHidesTheName) {
  // States that were never in real use end as idle or stay as they are; Expired, Suspended and
  // Active all become EStatus_NotValid.
  const struct {
    EStatus before, after;
  } cases[] = {{EStatus_DoNotSave, EStatus_Zoombie_Idle},
               {EStatus_Zoombie_Idle, EStatus_Zoombie_Idle},
               {EStatus_Zoombie_Required, EStatus_Zoombie_Required},
               {EStatus_NotValid, EStatus_NotValid},
               {EStatus_Expired, EStatus_NotValid},
               {EStatus_Suspended, EStatus_NotValid},
               {EStatus_Active, EStatus_NotValid}};
  uint8_t n = 1;
  for (const auto &c : cases) {
    // A name of its own for each case, so the lookup at the end cannot hit an account from an
    // earlier round.
    const std::string name = "kim" + std::to_string(n);
    CXPointer<CXAccount> a = Named(Guid(n++), name.c_str());
    a->SetState(c.before);
    const int32_t counter = a->GetData1().m_nChangeCounter;
    a->Clear_();
    EXPECT_EQ(a->GetStatus(), c.after) << int(c.before);
    EXPECT_EQ(a->GetData1().m_nNameHash, -1);
    // Clear_ raises the counter by itself, without a call to __ClearDirty, so the cleared state
    // counts as newer elsewhere.
    EXPECT_EQ(a->GetData1().m_nChangeCounter, counter + 1);
    EXPECT_EQ(Name(*a), name);
    // The text of the name is still there, but a hash of -1 takes the account out of the search by
    // name.
    EXPECT_FALSE(Root()->GetAccountPointer(Text(name), EAuto_Find, false)) << name;
  }
}

TEST_F(AccountTable, DumpOfAReceivedAccount) {
  Element e;
  e.guid = Guid(0xAB, 0xCD);
  e.counter = 0;
  // The counter equals that of a new account, so time 5 against 0 is what makes the element newer
  // and lets it be applied.
  e.time = 5;
  e.status = 1;
  e.name = "lena";
  e.keyInfo = 4;
  CISBlob b = e.Blob();
  Root()->GetAccountPointer(b, EDirty_Keep);
  // Created after the element is received, so the sink holds only the dump: one heading and two
  // lines for the account, all at level 4.
  CLogSink sink;
  Root()->DumpAllAccounts();
  char guid[40];
  e.guid.GuidToString(guid, int(sizeof guid));
  std::vector<std::string> lines;
  for (const auto &l : sink.LogLines()) {
    EXPECT_EQ(l.first, 4);
    lines.push_back(l.second);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "_______ Dump all Accounts:  Count = 1\n");
  EXPECT_EQ(lines[1],
            std::string("Acc     1 : ") + guid + " :                   Status=1, id=0, dirty=0, Date=notime\n");
  EXPECT_EQ(lines[2],
            "                       Name:  lena       Space:0  ToSrv:0  ToCli:0  Nodes:0  PC:0  Credits:0  "
            "KeyInfo:AccKey   \n");
}

TEST(AccountStatus, Texts) {
  const char *const texts[] = {"EStatus_DoNotSave", "EStatus_Zoombie_Idle", "EStatus_Zoombie_Required",
                               "EStatus_NotValid",  "EStatus_Expired",      "EStatus_Suspended",
                               "EStatus_Active",    "EStatus_MaxVal"};
  for (int i = 0; i < 8; i++) EXPECT_STREQ(CXAccount::GetText(EStatus(i)), texts[i]);
  // A value outside the table is printed in decimal and in hexadecimal; -1 appears as its 32-bit
  // pattern.
  EXPECT_STREQ(CXAccount::GetText(EStatus(9)), "EStatus unknown = 9 (0x9)");
  EXPECT_STREQ(CXAccount::GetText(EStatus(-1)), "EStatus unknown = -1 (0xFFFFFFFF)");
}

TEST(AccountData, MergeWithEqualCounterAndTimeReportsEachDifference) {
  CXAccountData1 a(Guid(1)), b(Guid(1));
  a.SetAccountNameDirect(Text("mia"));
  b.SetAccountNameDirect(Text("MIA"));
  a.m_nChangeCounter = b.m_nChangeCounter = 4;
  a.m_i64ChangeTime = b.m_i64ChangeTime = 99;
  // Makes both sides equal, names included, so the status set next is the only difference. That
  // one gives two reports, a differing total below gives one, and neither is taken over.
  b = a;
  b.m_eStatus = EStatus_Active;
  {
    CAssertProbe probe;
    EXPECT_FALSE(a.MergeFromRecord(b));
    EXPECT_EQ(probe.Count(), 2);
    EXPECT_EQ(a.m_eStatus, EStatus_DoNotSave);
  }
  b = a;
  b.m_i64StorageUsed = 1;
  {
    CAssertProbe probe;
    EXPECT_FALSE(a.MergeFromRecord(b));
    EXPECT_EQ(probe.Count(), 1);
  }
  // Newer: name, time, counter, status and key info, never the totals or the GUID.
  b = a;
  // Counter 5 against 4 is enough to make b newer, although both times are still 99.
  b.m_nChangeCounter = 5;
  b.SetAccountNameDirect(Text("nora"));
  b.m_eStatus = EStatus_Active;
  b.m_ucKeyInfo = 8;
  b.m_i64StorageUsed = 50;
  CAssertProbe probe;
  EXPECT_TRUE(a.MergeFromRecord(b));
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.m_szName)), "nora");
  EXPECT_EQ(a.m_nNameHash, b.m_nNameHash);
  EXPECT_EQ(a.m_nChangeCounter, 5);
  EXPECT_EQ(a.m_eStatus, EStatus_Active);
  EXPECT_EQ(a.m_ucKeyInfo, 8);
  EXPECT_EQ(a.m_i64StorageUsed, 0);
}

TEST_F(AccountTable, ClearDirtyNeverMovesTimeBack) {
  CXPointer<CXAccount> a = Create(Guid(1));
  const __int64 future = ISTime::ISGetSystemTime() + 1000000000LL;
  const_cast<CXAccountData1 &>(a->GetData1()).m_i64ChangeTime = future;
  a->SetDirty();
  a->__ClearDirty();
  EXPECT_FALSE(a->IsDirty());
  // The stored time is ahead of the clock, so the new one is the stored time plus 1. With a stored
  // time of 0 below, the clock plus 1 is larger and is used.
  EXPECT_EQ(a->GetData1().m_i64ChangeTime, future + 1);
  EXPECT_EQ(a->GetData1().m_nChangeCounter, 1);
  const_cast<CXAccountData1 &>(a->GetData1()).m_i64ChangeTime = 0;
  // The flag is already clear here, and the call still sets a new time.
  a->__ClearDirty();
  EXPECT_EQ(a->GetData1().m_i64ChangeTime, ISTime::ISGetSystemTime() + 1);
}

TEST(AccountData, SecretsAreWipedOnDestruction) {
  // The object is built inside this array so that its bytes can still be read after the destructor
  // has run. Being plain bytes, the array does not destroy the object a second time.
  alignas(CXAccountData2) unsigned char storage[sizeof(CXAccountData2)];
  CXAccountData2 *d = new (storage) CXAccountData2(true);
  std::vector<uint8_t> image(CXAccountData2::mc_nSize, 0x5A);
  // Only the first and last 4 of the 568 bytes are zero, the rest 0x5A. The round trip proves the
  // pattern really was in the object, so zeros found later come from the destructor.
  std::memset(image.data(), 0, 4);
  std::memset(image.data() + 564, 0, 4);
  d->FromBytes(image.data());
  std::vector<uint8_t> back(CXAccountData2::mc_nSize);
  d->ToBytes(back.data());
  EXPECT_EQ(back, image);
  d->~CXAccountData2();
  for (size_t i = 0; i < sizeof storage; i++) EXPECT_EQ(storage[i], 0) << i;
}

TEST_F(AccountTable, PendingCountersOnAClientStoreWriteNothing) {
  CXPointer<CXAccount> a = Create(Guid(1));
  a->SetRequired();
  a->AddStorageUsed(100);
  EXPECT_TRUE(a->HasPendingCounters());
  {
    CISCrit lock(Root()->GetTableCrit());
    // The amount stays pending in memory, but a client root has no store to write to, so both
    // flushes return false and no record number is given.
    EXPECT_FALSE(a->FlushAccountItem());
  }
  EXPECT_FALSE(Root()->FlushAllAccountsAccountsCounters());
  EXPECT_EQ(a->GetRecordNumber(), -1);
}

TEST_F(AccountTable, SetRequiredAndStatesMarkDirtyOnlyOnChange) {
  CXPointer<CXAccount> a = Create(Guid(1));
  a->SetRequired();
  EXPECT_EQ(a->GetStatus(), EStatus_Zoombie_Required);
  EXPECT_TRUE(a->IsDirty());
  a->__ClearDirty();
  EXPECT_FALSE(a->SetState(EStatus_Zoombie_Required));
  EXPECT_FALSE(a->IsDirty());
  EXPECT_TRUE(a->SetState(EStatus_Active));
  a->__ClearDirty();
  // SetRequired lifts a new account to EStatus_Zoombie_Required but does not lower an active one,
  // and without a change the account stays clean.
  a->SetRequired();
  EXPECT_EQ(a->GetStatus(), EStatus_Active);
  EXPECT_FALSE(a->IsDirty());
  EXPECT_TRUE(a->AddKeyInfoBits(EAKeyInfo(4)));
  a->__ClearDirty();
  // Adding a bit that is already set, like removing one that is not, returns false and leaves the
  // flag alone, so such calls cause no later write.
  EXPECT_FALSE(a->AddKeyInfoBits(EAKeyInfo(4)));
  EXPECT_FALSE(a->IsDirty());
  EXPECT_TRUE(a->DelKeyInfoBits(EAKeyInfo(4)));
  EXPECT_FALSE(a->DelKeyInfoBits(EAKeyInfo(4)));
  EXPECT_EQ(a->GetKeyInfo(), EAKeyInfo(0));
}

}  // namespace
