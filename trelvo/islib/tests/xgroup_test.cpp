/*
 * Tests the share table of a CXX context: how a share is created, found, renamed, cloned, turned
 * into an element and written to the store. A share is addressed by its account together with its
 * own GUID, so the tests make the account first and pass it on when they create shares. The first
 * fixture runs on a client context with a fixed clock and works in memory, while the second opens
 * a server store in a temporary directory and flushes records to it. Several calls report misuse
 * through an assert and still return a value, so a CAssertProbe counts the reports beside the
 * check of the result.
 */
#include "xgroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "assertprobe.h"
#include "fakeclock.h"
#include "isblob.h"
#include "istime.h"
#include "keytest_util.h"
#include "logsink.h"
#include "programpath.h"
#include "dirtest_util.h"
#include "tempdir.h"
#include "xaccount.h"
#include "xaeskeystore.h"
#include "xpc.h"
#include "xstorepathstore.h"
#include "xx.h"

namespace {

using keytest::Key;

using dirtest::Guid;
using dirtest::Hashed;
using dirtest::Tags;
using dirtest::Text;
// Copies up to the first NUL, so it can also be pointed into the middle of a record image,
// provided the field there is terminated.
std::string Str(const UTF8 *s) { return reinterpret_cast<const char *>(s); }

// One second in the units of ISGetSystemTime, which counts steps of 100 nanoseconds.
constexpr __int64 kSecond = 10000000;

// A client context whose time starts at a fixed value, with helpers that address accounts and
// shares by small numbers turned into GUIDs. A share that is still dirty when destroyed raises an
// assert, which is why many tests end with __ClearDirty on the shares they changed.
class ShareTable : public ::testing::Test {
 protected:
  ShareTable() { m_xClock.SetTime(1700000000); }
  // Runs before the members are destroyed, so the lists are emptied while the context they belong
  // to still exists.
  ~ShareTable() override { m_pRoot->ReleaseAllObjectsInList(); }
  // The same n yields the same GUID. EDirty_Keep is passed so that naming the account is not
  // itself a change to be saved.
  CXPointer<CXAccount> Account(uint8_t n, const char *name = nullptr) {
    CXPointer<CXAccount> a = m_pRoot->GetAccountPointer(Guid(n, 0xAA), EAuto_Create, false);
    if (name != nullptr) a->SetAccountName(Text(name), EDirty_Keep);
    return a;
  }
  // The share stays nameless, which is enough where a test looks only at keys, order or status.
  CXPointer<CXGroup> Share(CXPointer<CXAccount> a, CISGuidBase g) {
    return m_pRoot->GetGroupPointer(a, g, EAuto_Create, false);
  }
  // A share with a name, by key (creation by name asserts on a client store).
  CXPointer<CXGroup> Named(CXPointer<CXAccount> a, CISGuidBase g, const char *name) {
    CXPointer<CXGroup> s = Share(a, g);
    s->SetGroupName_(Text(name), EDirty_Keep);
    return s;
  }

  // Declared before m_pRoot, so it is constructed earlier and destroyed later than the context.
  CFakeClock m_xClock;
  CXPointer<CXX> m_pRoot{new CXX()};
};

// A share element written tag by tag.
struct Element {
  CISGuidBase account, group;
  // Tests raise both above the stored values to make the element the newer one.
  long long counter = 1, time = 10;
  // 6 is read back as EStatus_Active.
  int status = 6;
  std::string name = "docs";
  // Further numeric tags, written in the given order after the owner.
  std::vector<std::pair<EBlobTag, long long>> numbers;
  CISGuidBase owner;
  // The tags up to Field8 are written unconditionally. Owner, expiry and key info are optional,
  // which lets a test send an element that lacks them.
  CISBlob Blob() const {
    CISBlob b;
    b.AddTagOnly(EBlobTag_CXGroup);
    b.AddTag(EBlobTag_DataBaseNO, account);
    b.AddTag(EBlobTag_Field2, group);
    b.AddTag(EBlobTag_Field3, counter);
    b.AddTag(EBlobTag_Field4, time);
    b.AddTag(EBlobTag_Field5, (long long)status);
    b.AddTag(EBlobTag_Field6, name.data(), int(name.size()));
    b.AddTag(EBlobTag_Field7, "d", 1);
    b.AddTag(EBlobTag_Field8, 2LL);
    // An empty owner leaves the tag out altogether instead of writing an empty GUID.
    if (!owner.IsEmpty()) b.AddTag(EBlobTag_Field9, owner);
    for (const auto &n : numbers) b.AddTag(n.first, n.second);
    b.AddTagOnly(EBlobTag_CXGroup_End);
    // Rewinds the blob, so the receiver starts at the CXGroup tag and not behind the end tag.
    b.Restart();
    return b;
  }
};

// Pins the byte offsets of the share record. Name and description are 128-byte fields: the name at
// 36 ends at 164, the description at 164 ends at 292, where the name hash follows. A member that
// changes its size or place moves the later offsets, and existing records would be misread.
TEST_F(ShareTable, ImageLayoutAndClearedState) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGroup> s = Named(a, Guid(2), "photos");
  // MaxVal and -1 stand for values that were not set yet.
  EXPECT_EQ(s->GetData().m_eSyncType, ESyncType_MaxVal);
  EXPECT_EQ(s->GetData().m_nAccountRecNo, -1);
  EXPECT_EQ(s->GetStatus(), EStatus_DoNotSave);
  EXPECT_EQ(a->GetStatus(), EStatus_Zoombie_Required);  // an account with a share is required
  // 200 characters are cut to 127, which leaves the last of the 128 bytes for the NUL checked
  // below.
  s->SetDescription(Text(std::string(200, 'd')));
  // Eight different bytes, so a swapped or shortened copy would show.
  s->SetExpirationTime(0x0102030405060708LL);
  s->SetKeyInfo(EGKeyInfo(8));
  s->SetStatus(EStatus_Active);
  CXGroupFileItem item;
  // Put into the image before it is filled: the loop over bytes 364 to 1015 passes only if
  // __FullImage also clears the reserved bytes.
  item.m_aucReserved[100] = 0xEE;
  s->__FullImage(item);
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&item);
  EXPECT_EQ(std::memcmp(b, a->GetGuid().GetBytes(), 16), 0);
  EXPECT_EQ(std::memcmp(b + 16, Guid(2).GetBytes(), 16), 0);
  int32_t recno;
  std::memcpy(&recno, b + 32, 4);
  EXPECT_EQ(recno, -1);
  EXPECT_EQ(Str(b + 36), "photos");
  EXPECT_EQ(Str(b + 164), std::string(127, 'd'));
  EXPECT_EQ(b[164 + 127], 0);
  int32_t hash;
  std::memcpy(&hash, b + 292, 4);
  // The stored hash is word 1 of the GUID hashed from the name.
  EXPECT_EQ(hash, int32_t(Hashed("photos").GetWord(1)));
  long long exp;
  std::memcpy(&exp, b + 312, 8);
  EXPECT_EQ(exp, 0x0102030405060708LL);
  EXPECT_EQ(b[320], 8);
  uint32_t type, status;
  std::memcpy(&type, b + 352, 4);
  std::memcpy(&status, b + 360, 4);
  // 5 is ESyncType_MaxVal, since this test sets no type; 6 is the Active status set above.
  EXPECT_EQ(type, 5u);
  EXPECT_EQ(status, 6u);
  for (size_t i = 364; i < 1016; i++) ASSERT_EQ(b[i], 0) << i;
  // The name has the same limit as the description: 200 characters become 127.
  s->SetGroupName_(Text(std::string(200, 'n')), EDirty_Keep);
  EXPECT_EQ(Str(s->GetData().m_szName), std::string(127, 'n'));
  s->__ClearDirty();
}

// The GUID is hashed from the name alone, without the account. What keeps the two shares apart is
// the account in the lookup key.
TEST_F(ShareTable, SameNameInTwoAccountsHasOneHashedGuid) {
  CXPointer<CXAccount> a = Account(1), b = Account(2);
  CAssertProbe probe;
  CXPointer<CXGroup> sa = m_pRoot->GetGroupPointer(a, Text("Music"), EAuto_Create, false);
  CXPointer<CXGroup> sb = m_pRoot->GetGroupPointer(b, Text("music"), EAuto_Create, false);
  EXPECT_EQ(probe.Count(), 2);  // created on a client store
  ASSERT_TRUE(sa && sb);
  EXPECT_NE(sa.get(), sb.get());
  EXPECT_EQ(sa->GetGroupGuid(), Hashed("Music"));
  EXPECT_EQ(sb->GetGroupGuid(), Hashed("music"));
  EXPECT_EQ(m_pRoot->GetGroupCount(), 2);
  EXPECT_EQ(sa->GetStatus(), EStatus_DoNotSave);
  // Finding by name ignores case and stays within the account, so sa comes back and not sb.
  EXPECT_EQ(m_pRoot->GetGroupPointer(a, Text("MUSIC"), EAuto_Find, false).get(), sa.get());
}

// The account has no share named video, yet the GUID hashed from that name is already taken by the
// share named film. Creation has to choose another GUID rather than return or rename the holder.
TEST_F(ShareTable, HashedGuidHeldByAnotherNameGivesAFreshGuidAtOnce) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGroup> holder = Named(a, Hashed("video"), "film");
  CAssertProbe probe;
  CXPointer<CXGroup> s = m_pRoot->GetGroupPointer(a, Text("video"), EAuto_Create, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(probe.Count(), 1);  // the client store only: no attempt was used up
  EXPECT_NE(s->GetGroupGuid(), Hashed("video"));
  EXPECT_EQ(Str(s->GetData().m_szName), "video");
  EXPECT_EQ(Str(holder->GetData().m_szName), "film");
}

// SetSyncType_ returns whether it changed the stored value. Broadcast may become Full and Full may
// become NewChanged, but going from Full to Broadcast or Backup is refused with an assert each.
TEST_F(ShareTable, SyncTypeRules) {
  CXPointer<CXGroup> s = Share(Account(1), Guid(2));
  {
    CAssertProbe probe;
    // An unset type is read as Full, with one assert to report it.
    EXPECT_EQ(s->GetSyncType_(), ESyncType_Full);
    EXPECT_EQ(probe.Count(), 1);
  }
  EXPECT_TRUE(s->SetSyncType_(ESyncType_Broadcast));
  EXPECT_EQ(s->GetSyncType_(), ESyncType_Broadcast);
  EXPECT_TRUE(s->SetSyncType_(ESyncType_Full));
  {
    CAssertProbe probe;
    EXPECT_FALSE(s->SetSyncType_(ESyncType_Broadcast));
    EXPECT_FALSE(s->SetSyncType_(ESyncType_Backup));
    EXPECT_EQ(probe.Count(), 2);
  }
  EXPECT_EQ(s->GetData().m_eSyncType, ESyncType_Full);
  // Storing the type the share already has is no change, hence false.
  EXPECT_FALSE(s->SetSyncType_(ESyncType_Full));
  EXPECT_TRUE(s->SetSyncType_(ESyncType_NewChanged));
  // NotUsed and 7 are stored in spite of two asserts, and the getter then maps them to Full, again
  // with two. For 7 the member keeps 7 while GetSyncType_ returns Full.
  for (ESyncType stored : {ESyncType_NotUsed, ESyncType(7)}) {
    CAssertProbe probe;
    EXPECT_TRUE(s->SetSyncType_(stored));
    EXPECT_EQ(s->GetData().m_eSyncType, stored);
    EXPECT_EQ(probe.Count(), 2);
    // Starts the count again, so the asserts of reading are kept apart from those of storing.
    probe.Reset();
    EXPECT_EQ(s->GetSyncType_(), ESyncType_Full);
    EXPECT_EQ(probe.Count(), 2);
  }
  s->__ClearDirty();
}

// An element describes the whole share: owner, expiry and key info that it does not mention are
// reset, not left as they were. The second half sends elements with an expiry in the past to show
// what becomes of the received status.
TEST_F(ShareTable, NewerElementIsCompleteAndRunsTheExpiryTest) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGroup> s = Named(a, Guid(2), "docs");
  s->SetShareOwnerGuid(Guid(0x50), false);
  s->SetExpirationTime(123);
  s->SetKeyInfo(EGKeyInfo(8));
  ASSERT_TRUE(s->GetOwnerPC());
  EXPECT_EQ(s->GetOwnerPC()->GetGuid(), Guid(0x50));
  // The share must not be dirty at this point, so that the IsDirty check below can only be met by
  // the element applied with EDirty_Set.
  s->__ClearDirty();
  // A copy, since the values in the share change when the element is applied.
  const CXGroupData before = s->GetData();
  Element e;
  e.account = a->GetGuid();
  e.group = Guid(2);
  e.counter = before.m_nChangeCounter + 1;
  e.time = before.m_i64ChangeTime + 1;
  CISBlob b = e.Blob();
  EXPECT_EQ(m_pRoot->GetGroupPointer(b, EDirty_Set, false).get(), s.get());
  EXPECT_TRUE(s->GetData().m_xOwnerPC.IsEmpty());
  EXPECT_EQ(s->GetOwnerPC(), nullptr);
  EXPECT_EQ(s->GetData().m_i64Expiration, 0);
  EXPECT_EQ(s->GetData().m_ucKeyInfo, 0);
  EXPECT_EQ(s->GetStatus(), EStatus_Active);
  EXPECT_TRUE(s->IsDirty());
  s->__ClearDirty();

  const __int64 past = ISTime::ISGetSystemTime() - kSecond;
  // An Active share (6) with a past expiry becomes Expired, while status 3 stays NotValid: expiry
  // does not override it.
  for (int status : {6, 3}) {
    // Raised again in each round, otherwise the second element would not be newer than the first.
    e.counter = s->GetData().m_nChangeCounter + 1;
    e.time = s->GetData().m_i64ChangeTime + 1;
    e.status = status;
    e.owner = Guid(0x51);
    // Field10 carries the expiry and Field11 the key info.
    e.numbers = {{EBlobTag_Field10, past}, {EBlobTag_Field11, 4}};
    CISBlob nb = e.Blob();
    m_pRoot->GetGroupPointer(nb, EDirty_Keep, false);
    EXPECT_EQ(s->GetStatus(), status == 6 ? EStatus_Expired : EStatus_NotValid) << status;
    EXPECT_EQ(s->GetData().m_i64Expiration, past);
    EXPECT_EQ(s->GetData().m_ucKeyInfo, 4);
    ASSERT_TRUE(s->GetOwnerPC());
    EXPECT_EQ(s->GetOwnerPC()->GetGuid(), Guid(0x51));
  }
}

// The element is dropped in both calls, because a share needs its account. The last argument
// decides whether this is reported: true keeps the call silent, false raises an assert.
TEST_F(ShareTable, ElementWithoutItsAccountIsDropped) {
  Element e;
  e.account = Guid(0x77);
  e.group = Guid(2);
  {
    CISBlob b = e.Blob();
    CAssertProbe probe;
    EXPECT_FALSE(m_pRoot->GetGroupPointer(b, EDirty_Set, true));
    EXPECT_EQ(probe.Count(), 0);
  }
  CISBlob b = e.Blob();
  CAssertProbe probe;
  EXPECT_FALSE(m_pRoot->GetGroupPointer(b, EDirty_Set, false));
  EXPECT_GE(probe.Count(), 1);
  EXPECT_EQ(m_pRoot->GetGroupCount(), 0);
}

// 229 and 233 enclose the element. With no owner, expiry or key info the tags run from 2 to 9;
// setting these three adds 10, 11 and 12 before the end tag.
TEST_F(ShareTable, ElementTagsInOrder) {
  CXPointer<CXGroup> s = Named(Account(1), Guid(2), "docs");
  CISBlob plain;
  ASSERT_TRUE(s->BlobFromStruct(plain));
  EXPECT_EQ(Tags(plain), (std::vector<int>{229, 2, 3, 4, 5, 6, 7, 8, 9, 233}));
  s->SetShareOwnerGuid(Guid(0x50), false);
  s->SetExpirationTime(5);
  s->SetKeyInfo(EGKeyInfo(8));
  CISBlob full;
  ASSERT_TRUE(s->BlobFromStruct(full));
  EXPECT_EQ(Tags(full), (std::vector<int>{229, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 233}));
  s->__ClearDirty();
}

// The clone takes over sync type, expiry, key info and change time, but keeps its own account and
// share GUID. Its change counter is 1, it is Suspended although the source is Active, and its
// owner comes from the last argument.
TEST_F(ShareTable, CloneTakesTheSourceButKeepsItsIdentity) {
  CXPointer<CXAccount> a = Account(1), b = Account(2);
  CXPointer<CXGroup> src = Named(a, Guid(2), "src");
  src->SetDescription(Text("about"));
  src->SetSyncType_(ESyncType_Backup);
  src->SetExpirationTime(999);
  src->SetKeyInfo(EGKeyInfo(8));
  src->SetStatus(EStatus_Active);
  src->__ClearDirty();
  src->__ClearDirty();
  CXPointer<CXGroup> clone = Share(b, Guid(3));
  // Empty texts mean that name and description come from the source; the second clone below passes
  // both and gets those instead.
  EXPECT_TRUE(clone->CloneGroup(src.get(), Text(""), Text(""), Guid(0x60)));
  const CXGroupData &d = clone->GetData();
  EXPECT_EQ(Str(d.m_szName), "src");
  EXPECT_EQ(d.m_nNameHash, src->GetData().m_nNameHash);
  EXPECT_EQ(Str(d.m_szDescription), "about");
  EXPECT_EQ(d.m_eSyncType, ESyncType_Backup);
  EXPECT_EQ(d.m_i64Expiration, 999);
  EXPECT_EQ(d.m_ucKeyInfo, 8);
  EXPECT_EQ(d.m_nChangeCounter, 1);
  EXPECT_EQ(d.m_i64ChangeTime, src->GetData().m_i64ChangeTime);
  EXPECT_EQ(d.m_eStatus, EStatus_Suspended);
  EXPECT_EQ(d.m_xAccount, b->GetGuid());
  EXPECT_EQ(d.m_xGroup, Guid(3));
  EXPECT_EQ(d.m_xOwnerPC, Guid(0x60));
  EXPECT_TRUE(clone->IsDirty());
  clone->__ClearDirty();
  CXPointer<CXGroup> named = Share(b, Guid(4));
  named->CloneGroup(src.get(), Text("other"), Text("text"), Guid(0x60));
  EXPECT_EQ(Str(named->GetData().m_szName), "other");
  EXPECT_EQ(Str(named->GetData().m_szDescription), "text");
  named->__ClearDirty();
}

// The table is ordered by account and then by share GUID. The neighbouring accounts hold shares 1
// and 9, below and above the 3, 5 and 7 of mid, so a range that is off by one, or an order by
// share GUID alone, would fail here.
TEST_F(ShareTable, SharesOfOneAccountInShareGuidOrder) {
  CXPointer<CXAccount> low = Account(1), mid = Account(2), high = Account(3);
  Share(low, Guid(9));
  Share(high, Guid(1));
  for (uint8_t g : {7, 3, 5}) Share(mid, Guid(g));
  Share(low, Guid(1));
  Share(high, Guid(9));
  std::vector<CXPointer<CXGroup>> out;
  m_pRoot->GetGroupArray(out, mid.get());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]->GetGroupGuid(), Guid(3));
  EXPECT_EQ(out[1]->GetGroupGuid(), Guid(5));
  EXPECT_EQ(out[2]->GetGroupGuid(), Guid(7));
  for (const auto &s : out) EXPECT_EQ(s->GetAccount(), mid.get());
  // An index into the whole table: the two shares of low take 0 and 1, so mid starts at 2.
  EXPECT_EQ(m_pRoot->__GetFirstGroupForAccount(mid.get()), 2);
  CXPointer<CXAccount> none = Account(4);
  EXPECT_EQ(m_pRoot->__GetFirstGroupForAccount(none.get()), -1);
  // out still holds three shares from above and must be emptied, not appended to.
  m_pRoot->GetGroupArray(out, none.get());
  EXPECT_TRUE(out.empty());
}

// Names are unique within an account regardless of case. Two collides with the share two, whereas
// three is held in the other account and is free here.
TEST_F(ShareTable, RenameRules) {
  CXPointer<CXAccount> a = Account(1), b = Account(2);
  CXPointer<CXGroup> one = Named(a, Guid(1), "one");
  Named(a, Guid(2), "two");
  Named(b, Guid(3), "three");
  EXPECT_FALSE(one->SetGroupName_(Text("Two"), EDirty_Set));
  EXPECT_EQ(Str(one->GetData().m_szName), "one");
  // A refused rename does not mark the share dirty, although EDirty_Set was passed.
  EXPECT_FALSE(one->IsDirty());
  EXPECT_TRUE(one->SetGroupName_(Text("three"), EDirty_Set));
  EXPECT_TRUE(one->IsDirty());
  // Only the case differs from the share's own name, so the share must not count as its own
  // duplicate.
  EXPECT_TRUE(one->SetGroupName_(Text("THREE"), EDirty_Keep));
  EXPECT_EQ(Str(one->GetData().m_szName), "THREE");
  one->__ClearDirty();
}

// The two infos are joined as bits: 4 from the account and 8 from the share give 12.
TEST_F(ShareTable, KeyInfoOfAShareJoinsItsAccount) {
  CXPointer<CXAccount> a = Account(1);
  a->SetKeyInfo(EAKeyInfo(4));
  CXPointer<CXGroup> s = Share(a, Guid(2));
  s->SetKeyInfo(EGKeyInfo(8));
  EXPECT_EQ(CXEnums::GetKeyInfo(s.get()), EKeyInfo(12));
  // A high bit is not widened into the other bits.
  s->SetKeyInfo(EGKeyInfo(0x80));
  // 0x80 and the account's 4 give 0x84; sign extension of the byte would give 0xFFFFFF84.
  EXPECT_EQ(CXEnums::GetKeyInfo(s.get()), EKeyInfo(0x84));
  CAssertProbe probe;
  EXPECT_EQ(CXEnums::GetKeyInfo(nullptr), EKeyInfo(0));
  EXPECT_EQ(probe.Count(), 1);
  // The assert carries the full signature, so a changed declaration of the function changes this
  // text.
  EXPECT_TRUE(probe.Saw("static EKeyInfo CXEnums::GetKeyInfo(const CXGroup *)"));
  s->__ClearDirty();
}

// FindKey_ goes by the key info of the share, not by which keys exist. The share's key is already
// in the store at the first lookup, yet the account's key is returned until the share has key info
// of its own.
TEST_F(ShareTable, KeyOfAShareIsItsOwnOrItsAccounts) {
  CXPointer<CXAccount> a = Account(1);
  a->SetKeyInfo(EAKeyInfo(4));
  CXPointer<CXGroup> s = Share(a, Guid(2));
  CXAESKeyStore *store = m_pRoot->GetKeyStore();
  const CISGuidBase none(EObjectType_NoValue);
  // The account key is filed with the Invalid GUID in place of a share, the share key below with
  // the real share GUID.
  auto accKey = store->AddKey_(none, a->GetGuid(), CISGuidBase(EObjectType_Invalid), EKeyStoreType_Bit_Account,
                               EKeyInfo_AccKey, Key(1), CXKeyHash(CXKeyHash::eComputeFromKey));
  auto shareKey = store->AddKey_(none, a->GetGuid(), Guid(2), EKeyStoreType_Bit_Group, EKeyInfo_GroupKey, Key(2),
                                 CXKeyHash(CXKeyHash::eComputeFromKey));
  ASSERT_TRUE(accKey && shareKey);
  EXPECT_EQ(store->FindKey_(s.get(), false).get(), accKey.get());
  s->SetKeyInfo(EGKeyInfo(8));
  EXPECT_EQ(store->FindKey_(s.get(), false).get(), shareKey.get());
  s->__ClearDirty();
}

// GetStore__ has to match both the share GUID and the key info joined from account and share. The
// two entries are added in both orders, so the result cannot depend on which came first.
TEST_F(ShareTable, StoragePathEntryOfAShare) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGroup> s1 = Share(a, Guid(2)), s2 = Share(a, Guid(3));
  s1->SetKeyInfo(EGKeyInfo(8));
  s2->SetKeyInfo(EGKeyInfo(8));
  const CISGuidBase path(EObjectType_Summarypath);
  for (int order = 0; order < 2; order++) {
    // Each round has its own context, so no entry of the previous order remains. The shares still
    // come from m_pRoot.
    CXPointer<CXX> root(new CXX());
    CXStorepathStore *paths = root->GetStorepathStore();
    CXPointer<CXStorepathStoreItem> e1, e2;
    if (order == 0) {
      e1 = paths->AddStore(a->GetGuid(), Guid(2), path, EKeyInfo_GroupKey, CXKeyHash(1001));
      e2 = paths->AddStore(a->GetGuid(), Guid(3), path, EKeyInfo_GroupKey, CXKeyHash(1002));
    } else {
      e2 = paths->AddStore(a->GetGuid(), Guid(3), path, EKeyInfo_GroupKey, CXKeyHash(1002));
      e1 = paths->AddStore(a->GetGuid(), Guid(2), path, EKeyInfo_GroupKey, CXKeyHash(1001));
    }
    const int count = paths->GetCount();
    EXPECT_EQ(paths->GetStore__(s1.get()).get(), e1.get()) << order;
    EXPECT_EQ(paths->GetStore__(s2.get()).get(), e2.get()) << order;
    EXPECT_EQ(paths->GetCount(), count);
  }
  CXPointer<CXX> root(new CXX());
  CXStorepathStore *paths = root->GetStorepathStore();
  // Account info 4 and share info 8 join to 12, which matches this entry. With the share info back
  // at 0 the result is 4, nothing matches, and the lookup must not add an entry either.
  auto both = paths->AddStore(a->GetGuid(), Guid(2), path, EKeyInfo(12), CXKeyHash(1003));
  a->SetKeyInfo(EAKeyInfo(4));
  EXPECT_EQ(paths->GetStore__(s1.get()).get(), both.get());  // combined info 12
  s1->SetKeyInfo(EGKeyInfo(0));
  {
    CAssertProbe probe;
    EXPECT_FALSE(paths->GetStore__(s1.get()));  // combined info 4
    EXPECT_GE(probe.Count(), 1);
  }
  EXPECT_EQ(paths->GetCount(), 1);
  s1->__ClearDirty();
  s2->__ClearDirty();
}

// Compares the dump text exactly, so a change of spacing or wording has to be made here as well.
// Valid=6 is the Active status, and dirty=0 depends on the __ClearDirty before the dump.
TEST_F(ShareTable, DumpLines) {
  CXPointer<CXAccount> a = Account(1);
  CXPointer<CXGroup> s = Named(a, Guid(2), "docs");
  s->SetSyncType_(ESyncType_Full);
  s->SetStatus(EStatus_Active);
  s->__ClearDirty();
  CLogSink sink;
  m_pRoot->DumpAllGroups();
  char ag[40], gg[40];
  a->GetGuid().GuidToString(ag, 40);
  Guid(2).GuidToString(gg, 40);
  std::vector<std::string> lines;
  for (const auto &l : sink.LogLines()) lines.push_back(l.second);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "_______ Dump all Groups:  Count = 1\n");
  EXPECT_EQ(lines[1],
            std::string("Grp     1 : ") + ag + " - " + gg + " : Valid=6(0), id=1, exist=-1, dirty=0, Date=notime\n");
  EXPECT_EQ(lines[2], "                       Name:  docs\n");
  EXPECT_EQ(lines[3], "                       Type:  Full Sync\n");
  EXPECT_EQ(lines[4], "                       Owner: \n");
}

// The lookup takes a name without an account and ignores case. A hit raises an assert just like a
// miss, so the two calls give two.
TEST_F(ShareTable, ObjectForGroupReportsEveryCall) {
  CXPointer<CXGroup> s = Named(Account(1), Guid(2), "docs");
  CAssertProbe probe;
  EXPECT_EQ(m_pRoot->GetObjectForGroup(Text("DOCS")).get(), s.get());
  EXPECT_FALSE(m_pRoot->GetObjectForGroup(Text("none")));
  EXPECT_EQ(probe.Count(), 2);
}

// This pointer alone holds the share, so clearing it destroys the share. The probe is created
// after SetStatus and therefore counts only what the destruction reports.
TEST_F(ShareTable, DirtyShareReportsWhenDestroyed) {
  CXPointer<CXGroup> loose(new CXGroup(m_pRoot.get()));
  loose->SetStatus(EStatus_Active);
  CAssertProbe probe;
  loose = nullptr;
  EXPECT_EQ(probe.Count(), 1);
}

// On the server store: records and the delete check.
class ShareStore : public ::testing::Test {
 protected:
  // m_xDir is declared before m_xProgram because the program path is made from it.
  ShareStore() : m_xProgram(m_xDir.File("program")), m_pSettings(CXSettings::NewObject(false)) {
    // Set before the server context is created. The final 1 replaces a value already in the
    // environment, so the result does not depend on the shell that runs the test.
    setenv("TRELVO_STORE_PASSPHRASE", "k3j5x1m2b4b5i8h5x9p6j1h1w8f1i9g7g8w3k1l5o2m1q7r5n8g6y6m7e4o8p8t8c9s2f", 1);
    m_pSettings->SetType(nullptr, 1);
    m_pSettings->Set____ServerPath(Text(m_xDir.File("store")));
    // Takes plain pointers to the common and settings objects, which are declared before m_pRoot
    // and so outlive it.
    m_pRoot = CXPointer<CXX>(CXX::NewObject(EStorage_Server, m_pCommon.get(), m_pSettings.get(), nullptr, true));
  }
  ~ShareStore() override { m_pRoot->ReleaseAllObjectsInList(); }
  CFakeClock m_xClock;
  CTempDir m_xDir;
  CProgramPath m_xProgram;
  CXPointer<CXSettings> m_pSettings;
  CXPointer<CISSyncCommon> m_pCommon{new CISSyncCommon()};
  CXPointer<CXX> m_pRoot;
};

// Suspended (5) and Active (6) shares block the deletion of their account; Expired and NotValid
// ones do not. One blocking share would be enough to refuse, but the check goes on and logs both.
TEST_F(ShareStore, AccountWithActiveSharesCannotBeDeleted) {
  CISCrit lock(m_pRoot->GetTableCrit());
  CXPointer<CXAccount> a = m_pRoot->GetAccountPointer(Text("olga"), EAuto_Create, true);
  CXPointer<CXGroup> s5 = m_pRoot->GetGroupPointer(a, Text("five"), EAuto_Create, true);
  CXPointer<CXGroup> s6 = m_pRoot->GetGroupPointer(a, Text("six"), EAuto_Create, true);
  CXPointer<CXGroup> s4 = m_pRoot->GetGroupPointer(a, Text("four"), EAuto_Create, true);
  s5->SetStatus(EStatus_Suspended);
  s6->SetStatus(EStatus_Active);
  s4->SetStatus(EStatus_Expired);
  EXPECT_TRUE(m_pRoot->FlushAllGroups());
  {
    CLogSink sink;
    EXPECT_FALSE(m_pRoot->CanDeleteAccount_InvestigateGroups(a.get()));
    std::vector<std::string> lines;
    for (const auto &l : sink.LogLines())
      if (l.first == 0) lines.push_back(l.second);
    std::vector<std::string> expected{"Cannot Del Account:   stat 5 : olga - five\n",
                                      "Cannot Del Account:   stat 6 : olga - six\n"};
    // Sorted because the order in which the shares are reported does not matter here.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected);
  }
  s5->SetStatus(EStatus_NotValid);
  s6->SetStatus(EStatus_Expired);
  m_pRoot->FlushAllGroups();
  EXPECT_TRUE(m_pRoot->CanDeleteAccount_InvestigateGroups(a.get()));
  // A client context refuses with an assert, even though no share blocks the account any more.
  CXPointer<CXX> client(new CXX());
  CAssertProbe probe;
  EXPECT_FALSE(client->CanDeleteAccount_InvestigateGroups(a.get()));
  EXPECT_EQ(probe.Count(), 1);
}

// Drops the context after the flush and reads the share back by name in a new one, so the values
// checked come from the store and not from memory.
TEST_F(ShareStore, ShareRecordsReachAFreshContext) {
  {
    // The enclosing scope ends the lock and the smart pointers before the context they belong to
    // is released.
    CISCrit lock(m_pRoot->GetTableCrit());
    CXPointer<CXAccount> a = m_pRoot->GetAccountPointer(Text("pia"), EAuto_Create, true);
    CXPointer<CXGroup> s = m_pRoot->GetGroupPointer(a, Text("notes"), EAuto_Create, true);
    s->SetDescription(Text("kept"));
    s->SetSyncType_(ESyncType_Full);
    s->SetRequired();
    // Accounts are written before shares, because the data of a share carries the record number of
    // its account.
    EXPECT_TRUE(m_pRoot->FlushAllAccountsAccountsCounters());
    EXPECT_TRUE(m_pRoot->FlushAllGroups());
    EXPECT_EQ(s->GetRecordNumber(), 0);
  }
  m_pRoot->ReleaseAllObjectsInList();
  // Cleared first: assigning the new context directly would open the store again while the old
  // context was still alive.
  m_pRoot = nullptr;
  m_pRoot = CXPointer<CXX>(CXX::NewObject(EStorage_Server, m_pCommon.get(), m_pSettings.get(), nullptr, true));
  CISCrit lock(m_pRoot->GetTableCrit());
  CXPointer<CXGroup> s = m_pRoot->GetGroupPointer(Text("PIA"), Text("NOTES"), EAuto_Find, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(Str(s->GetData().m_szDescription), "kept");
  EXPECT_EQ(s->GetData().m_eSyncType, ESyncType_Full);
  EXPECT_EQ(s->GetRecordNumber(), 0);
  EXPECT_EQ(s->GetAccount()->GetRecordNumber(), 0);
  EXPECT_EQ(s->GetData().m_nAccountRecNo, 0);
  // The status given by SetRequired survives the trip through the record.
  EXPECT_EQ(s->GetStatus(), EStatus_Zoombie_Required);
  EXPECT_FALSE(s->IsDirty());
}

}  // namespace
