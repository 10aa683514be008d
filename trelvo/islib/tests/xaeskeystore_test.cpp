/*
 * Drives the key store through adding, finding, replacing, clearing and releasing keys, and checks
 * its counts as entries come and go. Adding a share key also creates a list key derived from it,
 * so such a pair counts as two lookup entries. The lookup list keeps entries findable and alive,
 * while the allocated count also covers entries that live only through a caller's pointer. The
 * event log tests work on process-wide state instead, so they reset it before they start.
 */
#include "xaeskeystore.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cstring>
#include <set>
#include <string>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "keytest_util.h"
#include "xlog.h"

using cryptotest::Bytes;
using cryptotest::Pseudo;

namespace {

using keytest::Guid;
using keytest::Key;

// The probe is asked for the full signature text of the asserting function, so a changed parameter
// list has to be changed here as well.
const char kAddKeySig[] =
    "CXPointer<CXAESKeyStoreItem> CXAESKeyStore::__AddKey(CISGuidBase, CISGuidBase, CISGuidBase, EKeyStoreType, "
    "EKeyInfo, const CXAESKey &, CXKeyHash)";
const char kItemSig[] =
    "CXAESKeyStoreItem::CXAESKeyStoreItem(CXAESKeyStore *, const CXAESKey &, CXKeyHash, EKeyInfo, const void *)";

// As a device, the no-value GUID marks a local entry. The wildcard leaves a field open in ClearKey
// and FindKey_ but is refused as a device when adding, and the invalid GUID fills the group of an
// account key.
const CISGuidBase kNoValue(EObjectType_NoValue);
const CISGuidBase kWild(EObjectType_Wildcard);
const CISGuidBase kInvalid(EObjectType_Invalid);
const EKeyStoreType kShare = EKeyStoreType_Bit_Group;
const EKeyStoreType kAccount = EKeyStoreType_Bit_Account;
const EKeyInfo kGroupInfo = EKeyInfo_GroupKey;
const EKeyInfo kAccInfo = EKeyInfo_AccKey;
// Asks the store to work out the hash from the key itself, with the same result as
// GetEncryptedKeyAndHash.
const CXKeyHash kCompute(CXKeyHash::eComputeFromKey);

// GoogleTest builds a new fixture for each test, so the counts below start from an empty store.
// Pointers held in a test body are released before the store is destroyed.
class KeyStore : public ::testing::Test {
 protected:
  CXAESKeyStore m_xStore{nullptr};
  const CISGuidBase A = Guid(1);
};

TEST_F(KeyStore, FiveShareKeysGiveTenEntriesListKeyFirst) {
  std::vector<CXPointer<CXAESKeyStoreItem> > added;
  for (unsigned i = 0; i < 5; ++i)
    added.push_back(m_xStore.AddKey_(kNoValue, A, Guid(10 + i), kShare, kGroupInfo, Key(100 + i), kCompute));
  EXPECT_EQ(m_xStore.GetLookupCount(), 10);
  std::vector<CXPointer<CXAESKeyStoreItem> > arr;
  m_xStore.GetKeyStoreTransferArray(arr);
  ASSERT_EQ(arr.size(), 10u);
  EXPECT_EQ(m_xStore.GetChangeCounter(), 10u);
  std::set<__int64> hashes;
  for (unsigned i = 0; i < 5; ++i) {
    // The transfer array puts each list key directly before the key it derives from, although the
    // list key is created second. For i = 3 the pair sits at 6 and 7.
    const CXAESKeyStoreItem *list = arr[2 * i].get();
    const CXAESKeyStoreItem *key = arr[2 * i + 1].get();
    EXPECT_EQ(key, added[i].get());
    EXPECT_EQ(key->GetType(), 0x22u);
    EXPECT_EQ(list->GetType(), 0x72u);
    CXAESKey expect;
    Key(100 + i).GetListKeyForKey(expect);
    EXPECT_TRUE(list->GetKey() == expect);
    EXPECT_TRUE(list->GetDeviceGuid().IsNoValueGuid());
    EXPECT_TRUE(list->GetGroupGuid() == Guid(10 + i));
    for (const CXAESKeyStoreItem *e : {list, key}) {
      // The smallest hash values are reserved as markers, so a computed hash must lie above them.
      // The comparison is unsigned because a hash with its top bit set would be negative as
      // __int64.
      EXPECT_GE(uint64_t(e->GetKeyHash().GetValue()), 4u);
      hashes.insert(e->GetKeyHash().GetValue());
    }
    EXPECT_EQ(key->GetKeyHash(), Key(100 + i).GetEncryptedKeyAndHash(nullptr));
  }
  EXPECT_EQ(hashes.size(), 10u);
}

TEST_F(KeyStore, SameIdentityGivesSameEntryAndFindReturnsItAndItsListKey) {
  const CISGuidBase S = Guid(2);
  auto a = m_xStore.AddKey_(kNoValue, A, S, kShare, kGroupInfo, Key(3), kCompute);
  auto b = m_xStore.AddKey_(kNoValue, A, S, kShare, kGroupInfo, Key(3), kCompute);
  ASSERT_TRUE(a);
  // Adding the same identity and key again must hand back the existing entry, with no second list
  // key: the count stays at two.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(m_xStore.GetLookupCount(), 2);
  EXPECT_EQ(m_xStore.FindKey_(A, S, kGroupInfo, false).get(), a.get());
  auto list = m_xStore.FindKey_(A, S, kGroupInfo, true);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->__TestBit(EKeyStoreType_Bit_List));
  CXAESKey expect;
  Key(3).GetListKeyForKey(expect);
  EXPECT_TRUE(list->GetKey() == expect);
}

TEST_F(KeyStore, ReservedHashes) {
  const CISGuidBase S = Guid(2);
  for (__int64 h : {0, 1, 2}) {
    CAssertProbe probe;
    EXPECT_FALSE(m_xStore.AddKey_(kNoValue, A, S, kShare, kGroupInfo, Key(3), CXKeyHash(h))) << h;
    EXPECT_TRUE(probe.Saw(kAddKeySig)) << h;
  }
  EXPECT_EQ(m_xStore.GetLookupCount(), 0);
  auto five = m_xStore.AddKey_(kNoValue, A, S, kShare, kGroupInfo, Key(3), CXKeyHash(5));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->GetKeyHash().GetValue(), 5);
  // With an entry already present, a reserved hash no longer leads to a refusal. The match on
  // identity returns the existing entry, and the differing Key(4) is not stored.
  for (__int64 h : {0, 1, 2}) {
    auto again = m_xStore.AddKey_(kNoValue, A, S, kShare, kGroupInfo, Key(4), CXKeyHash(h));
    EXPECT_EQ(again.get(), five.get()) << h;
  }
  EXPECT_EQ(m_xStore.GetLookupCount(), 2);
}

TEST_F(KeyStore, ShareKeyRegisteredWrongIsReplacedByTheRightOneWithItsListKey) {
  const CISGuidBase S = Guid(2);
  auto wrong = m_xStore.AddKey_(kNoValue, A, S, kShare, kGroupInfo, Key(3), kCompute);
  ASSERT_TRUE(wrong);
  auto same = m_xStore.AddKey_(kNoValue, A, S, kShare, kGroupInfo, Key(3), kCompute);
  EXPECT_EQ(same.get(), wrong.get());

  auto right = m_xStore.AddKey_(kNoValue, A, S, kShare, kGroupInfo, Key(4), kCompute);
  ASSERT_TRUE(right);
  EXPECT_NE(right.get(), wrong.get());
  // The count stays at two because the old key and its list key both leave as the new pair comes
  // in. A list key left over from Key(3) would be caught by the lookup further down.
  EXPECT_EQ(m_xStore.GetLookupCount(), 2);
  EXPECT_EQ(m_xStore.FindKey_(A, S, kGroupInfo, false).get(), right.get());
  EXPECT_TRUE(right->GetKey() == Key(4));
  auto list = m_xStore.FindKey_(A, S, kGroupInfo, true);
  ASSERT_TRUE(list);
  CXAESKey expect;
  Key(4).GetListKeyForKey(expect);
  EXPECT_TRUE(list->GetKey() == expect);
  // The old entry's holder keeps what it had.
  EXPECT_TRUE(wrong->GetKey() == Key(3));
}

TEST_F(KeyStore, SummaryPathAccountIsRefused) {
  const CISGuidBase sum(EObjectType_Summarypath);
  CAssertProbe probe;
  EXPECT_FALSE(m_xStore.AddKey_(kNoValue, sum, Guid(2), kShare, kGroupInfo, Key(3), kCompute));
  EXPECT_FALSE(m_xStore.FindKey_(sum, Guid(2), kGroupInfo, false));
  // One assertion from the add and one from the find.
  EXPECT_EQ(probe.Count(), 2);
}

TEST_F(KeyStore, LocalEntryWinsOverDeviceEntryInEitherOrder) {
  const CISGuidBase S = Guid(2), D = Guid(3);
  // FindKey_ takes no device here, so both entries fit the request. Running both orders shows that
  // the local one wins by its kind and not by its position, which means a search may not stop at
  // the first device entry.
  for (bool localFirst : {true, false}) {
    CXAESKeyStore store(nullptr);
    CXPointer<CXAESKeyStoreItem> local, dev;
    if (localFirst) local = store.AddKey_(kNoValue, A, S, kShare, kGroupInfo, Key(3), CXKeyHash(5));
    dev = store.AddKey_(D, A, S, kShare, kGroupInfo, Key(3), CXKeyHash(6));
    if (!localFirst) local = store.AddKey_(kNoValue, A, S, kShare, kGroupInfo, Key(3), CXKeyHash(5));
    ASSERT_TRUE(local && dev);
    ASSERT_NE(local.get(), dev.get());
    EXPECT_EQ(store.FindKey_(A, S, kGroupInfo, false).get(), local.get()) << localFirst;
  }
}

TEST_F(KeyStore, AmongDeviceEntriesTheFirstWins) {
  const CISGuidBase S = Guid(2);
  auto d1 = m_xStore.AddKey_(Guid(4), A, S, kShare, kGroupInfo, Key(3), CXKeyHash(7));
  auto d2 = m_xStore.AddKey_(Guid(5), A, S, kShare, kGroupInfo, Key(3), CXKeyHash(8));
  ASSERT_TRUE(d1 && d2);
  ASSERT_NE(d1.get(), d2.get());
  // With no local entry, the order of insertion decides.
  EXPECT_EQ(m_xStore.FindKey_(A, S, kGroupInfo, false).get(), d1.get());
}

TEST_F(KeyStore, ClearKeyOfADeviceTakesItsAccountKeysOnly) {
  const CISGuidBase D = Guid(4);
  auto acc = m_xStore.AddKey_(D, A, kInvalid, kAccount, kAccInfo, Key(3), kCompute);
  auto share = m_xStore.AddKey_(D, A, Guid(2), kShare, kGroupInfo, Key(5), kCompute);
  ASSERT_TRUE(acc && share);
  const int before = m_xStore.GetLookupCount();
  // Even with account and group left open, a call naming a device spares its share keys. The
  // account entry is wiped as well as removed, so a holder such as acc sees an invalid, zeroed
  // key.
  m_xStore.ClearKey(D, kWild, kWild);
  EXPECT_FALSE(acc->IsKeyValid());
  EXPECT_FALSE(acc->GetKey().IsValid());
  EXPECT_TRUE(share->IsKeyValid());
  EXPECT_EQ(m_xStore.GetLookupCount(), before - 1);
  EXPECT_FALSE(m_xStore.FindKey_(D, A, kInvalid, kAccount, kAccInfo, acc->GetKeyHash()));
}

TEST_F(KeyStore, TransferredFlags) {
  for (unsigned i = 0; i < 3; ++i)
    m_xStore.AddKey_(kNoValue, A, Guid(10 + i), kShare, kGroupInfo, Key(i + 1), kCompute);
  std::vector<CXPointer<CXAESKeyStoreItem> > arr;
  m_xStore.GetKeyStoreTransferArray(arr);
  ASSERT_EQ(arr.size(), 6u);
  for (auto &p : arr) p->SetKeyTransferred();
  std::vector<CXPointer<CXAESKeyStoreItem> > none;
  m_xStore.GetKeyStoreTransferArray(none);
  EXPECT_TRUE(none.empty());
  m_xStore.ClearAllKeyTransferredFlags();
  // arr still holds six pointers from the first call. The size of 6 and not 12 shows that the
  // store replaces the contents of the vector instead of appending to them.
  m_xStore.GetKeyStoreTransferArray(arr);
  ASSERT_EQ(arr.size(), 6u);
  for (auto &p : arr) EXPECT_FALSE(p->__TestBit(EKeyStoreType_Bit_Transferred));
}

TEST_F(KeyStore, ClearAllKeysLeavesNoValidKeyAndCiphersRefuse) {
  auto k = m_xStore.AddKey_(kNoValue, A, Guid(2), kShare, kGroupInfo, Key(3), kCompute);
  auto list = m_xStore.FindKey_(A, Guid(2), kGroupInfo, true);
  auto text = m_xStore.GetKey_String("passphrase", true);
  // The cipher is bound while the key is valid. Its later refusal shows that validity is tested at
  // each use and not just when binding.
  CXAES aes(k.get());
  unsigned char buf[32] = {};
  ASSERT_TRUE(aes.Encrypt_(buf, 32));
  m_xStore.ClearAllKeys();
  for (auto *e : {k.get(), list.get(), text.get()}) EXPECT_FALSE(e->IsKeyValid());
  CAssertProbe probe;
  EXPECT_FALSE(aes.Encrypt_(buf, 32));
}

TEST_F(KeyStore, TextKeysAreFoundByAddressOnly) {
  // Two named arrays have different addresses, whereas two equal string literals may be merged
  // into one by the compiler. The test needs equal text at distinct addresses.
  static const char kText[] = "some store text";
  static const char kCopy[] = "some store text";
  auto a = m_xStore.GetKey_String(kText, true);
  auto b = m_xStore.GetKey_String(kText, true);
  auto c = m_xStore.GetKey_String(kCopy, true);
  EXPECT_EQ(a.get(), b.get());
  ASSERT_NE(a.get(), c.get());
  EXPECT_TRUE(a->GetKey() == c->GetKey());
  EXPECT_TRUE(a->__TestBit(EKeyStoreType_Bit_FromText));
  CXAESKey expect;
  expect.SetKey_(kText);
  EXPECT_TRUE(a->GetKey() == expect);
  // Never found by account lookups, whatever the wildcards.
  EXPECT_FALSE(m_xStore.FindKey_(kWild, kWild, kAccInfo, false));
}

TEST_F(KeyStore, RawEntryLeavesTheStoreWithItsLastUser) {
  const Bytes raw = Pseudo(20, 9);
  {
    auto e = m_xStore.GetKey_Raw(raw.data(), int(raw.size()));
    ASSERT_TRUE(e);
    EXPECT_EQ(m_xStore.GetAllocatedCount(), 1);
    // A raw entry is never put on the lookup list, so e is its only user and the end of the block
    // destroys it.
    EXPECT_EQ(m_xStore.GetLookupCount(), 0);
    CXAESKey expect;
    expect.SetKey_Raw(raw.data(), int(raw.size()), false);
    EXPECT_TRUE(e->GetKey() == expect);
  }
  EXPECT_EQ(m_xStore.GetAllocatedCount(), 0);
}

TEST_F(KeyStore, ReleasedTextKeyRemovesItselfInsideTheListErase) {
  auto e = m_xStore.GetKey_String("t", true);
  EXPECT_EQ(m_xStore.GetAllocatedCount(), 1);
  e = nullptr;  // lookup and allocated lists remain
  EXPECT_EQ(m_xStore.GetAllocatedCount(), 1);
  // Dropping the last user destroys the entry while the store is still erasing from its lookup
  // list, and the entry then takes itself off the allocated list. The erase has to cope with this
  // nested call.
  m_xStore.ClearKey(kWild, kWild, kWild);  // the lookup erase drops the last user
  EXPECT_EQ(m_xStore.GetAllocatedCount(), 0);
  EXPECT_EQ(m_xStore.GetLookupCount(), 0);
}

TEST_F(KeyStore, AccountGuidOfAKeyHash) {
  auto k = m_xStore.AddKey_(kNoValue, A, Guid(2), kShare, kGroupInfo, Key(3), kCompute);
  EXPECT_TRUE(m_xStore.GetAccountGuidForKeyHashApproximated(k->GetKeyHash()) == A);
  EXPECT_TRUE(k->GetApproximatedAccountGuid() == A);
  for (__int64 h : {0, 1, 2, 3}) {
    CAssertProbe probe;
    EXPECT_TRUE(m_xStore.GetAccountGuidForKeyHashApproximated(CXKeyHash(h)).IsEmpty());
    // A fresh probe for each value makes the count per call: the value 2 asserts twice, the others
    // once.
    EXPECT_EQ(probe.Count(), h == 2 ? 2u : 1) << h;
  }
}

TEST_F(KeyStore, RefusalsOnAnEmptyStore) {
  struct Case {
    const char *what;
    CISGuidBase device, group;
    EKeyStoreType type;
    EKeyInfo info;
    CXAESKey key;
  };
  const CXAESKey zero;
  // Each case spoils one argument of a call that would otherwise succeed, so a refusal can be
  // traced to that argument. The new store per case also shows that no half-made entry or list key
  // remains.
  const Case cases[] = {
      {"invalid share", kNoValue, kInvalid, kShare, kGroupInfo, Key(3)},
      {"type without account or share bit", kNoValue, Guid(2), EKeyStoreType(0x20), kGroupInfo, Key(3)},
      {"device neither valid nor no-value", kWild, Guid(2), kShare, kGroupInfo, Key(3)},
      {"zero key", kNoValue, Guid(2), kShare, kGroupInfo, zero},
  };
  for (const Case &c : cases) {
    CXAESKeyStore store(nullptr);
    CAssertProbe probe;
    EXPECT_FALSE(store.AddKey_(c.device, A, c.group, c.type, c.info, c.key, kCompute)) << c.what;
    EXPECT_TRUE(probe.Saw(kAddKeySig)) << c.what;
    EXPECT_EQ(store.GetLookupCount(), 0) << c.what;
  }
}

TEST_F(KeyStore, HashOnlyEntryIsNotReused) {
  const CISGuidBase S = Guid(2);
  auto plain = m_xStore.AddKey_(kNoValue, A, S, kShare, kGroupInfo, Key(3), CXKeyHash(9));
  ASSERT_TRUE(plain);
  // Found by its hash, but the request differs in the hash-only bit.
  auto other = m_xStore.AddKey_(kNoValue, A, S, EKeyStoreType(kShare | EKeyStoreType_Bit_HashOnly), kGroupInfo, Key(3),
                                CXKeyHash(9));
  ASSERT_TRUE(other);
  // plain is still held, so its address cannot have been reused and different pointers really mean
  // two entries.
  EXPECT_NE(plain.get(), other.get());
}

TEST_F(KeyStore, KeyEntryWithoutInfoOrSourceAsserts) {
  {
    CAssertProbe probe;
    auto e = m_xStore.GetKey_Key(Key(3), EKeyInfo_None);
    ASSERT_TRUE(e);
    // The assertion comes from the entry's constructor and does not stop it: the caller still gets
    // an entry with a correctly computed hash, outside the lookup list.
    EXPECT_TRUE(probe.Saw(kItemSig));
    EXPECT_EQ(m_xStore.GetLookupCount(), 0);
    EXPECT_EQ(e->GetKeyHash(), Key(3).GetEncryptedKeyAndHash(nullptr));
  }
  // The first probe ended with the block above, so this one counts from zero. Text and raw entries
  // have a source and may be made without key info.
  CAssertProbe probe;
  const Bytes raw = Pseudo(8, 1);
  auto a = m_xStore.GetKey_String("x", false);
  auto b = m_xStore.GetKey_Raw(raw.data(), 8);
  EXPECT_EQ(probe.Count(), 0);
}

TEST_F(KeyStore, ReleaseAllocatedResourcesClearsEverything) {
  auto k = m_xStore.AddKey_(kNoValue, A, Guid(2), kShare, kGroupInfo, Key(3), kCompute);
  m_xStore.ReleaseAllocatedResources();
  EXPECT_EQ(m_xStore.GetLookupCount(), 0);
  EXPECT_FALSE(k->IsKeyValid());
  // k keeps its entry alive after the store has let go of it, but with the key already cleared.
  EXPECT_EQ(m_xStore.GetAllocatedCount(), 1);  // the list key has gone with the lookup list
  k = nullptr;
  EXPECT_EQ(m_xStore.GetAllocatedCount(), 0);
}

// The library never clears the interest bits while the process runs: each case starts from none,
// with no subscriber and an empty queue, whatever ran before it in this process.
void NoEventLogInterest() {
  __CXLog::ReleaseAllocatedResources();
  for (volatile uint8_t &bits : __CXLog::ms_ucInterestingArray) bits = 0;
}

// Event-log entries are made per new entry without a source and per cleared valid key.
TEST(KeyStoreEventLog, KindsFourAndFive) {
  NoEventLogInterest();
  CXPointer<__CXLog> sub = __CXLog::GetNewObject();
  sub->SetInterest(EXLog_KeyCreated);
  sub->SetInterest(EXLog_KeyCleared);
  sub->__RefreshBits();
  {
    CXAESKeyStore store(nullptr);
    auto k = store.AddKey_(kNoValue, Guid(1), Guid(2), kShare, kGroupInfo, Key(3), kCompute);
    auto list = store.FindKey_(Guid(1), Guid(2), kGroupInfo, true);
    auto kk = store.GetKey_Key(Key(4), kAccInfo);
    auto s = store.GetKey_String("abc", true);
    const Bytes raw = Pseudo(8, 1);
    auto r = store.GetKey_Raw(raw.data(), 8);
    // Five keys were requested besides the list key, yet only three entries are logged: the share
    // key, its list key and the key from GetKey_Key. The text and raw entries have a source and
    // stay silent.
    ASSERT_EQ(__CXLog::ms_xLogQueue__.GetCount(), 3);
    const CXAESKeyStoreItem *expect[] = {k.get(), list.get(), kk.get()};  // an entry is made before its list key
    int i = 0;
    for (CXLogItem *e = __CXLog::ms_xLogQueue__.GetFirst(); e; e = __CXLog::ms_xLogQueue__.GetNext(e), ++i) {
      EXPECT_EQ(e->m_eKind, EXLog_KeyCreated);
      EXPECT_TRUE(e->m_sText1.isEmpty());
      EXPECT_EQ(e->m_dwNumber, expect[i]->GetKeyHash().GetShortValue());
      // The second number is the address of the entry, so the pointers above must be held until
      // this comparison is done.
      EXPECT_EQ(e->m_i64Number2, __int64(intptr_t(expect[i])));
    }
    // Emptying the queue first lets the next count cover the clearing alone.
    __CXLog::ms_xLogQueue__.ClearQueueAndRelease();
    k->ClearSpecificKey();
    k->ClearSpecificKey();  // no longer valid: nothing more
    ASSERT_EQ(__CXLog::ms_xLogQueue__.GetCount(), 1);
    EXPECT_EQ(__CXLog::ms_xLogQueue__.GetFirst()->m_eKind, EXLog_KeyCleared);
    EXPECT_EQ(__CXLog::ms_xLogQueue__.GetFirst()->m_i64Number2, __int64(intptr_t(k.get())));
  }
  // Runs after the store is gone, so entries queued during its teardown are dropped too. A failed
  // ASSERT skips this call, which is why each case also resets at its start.
  NoEventLogInterest();
}

TEST(KeyStoreEventLog, NothingWhenUnsubscribed) {
  NoEventLogInterest();
  {
    CXAESKeyStore store(nullptr);
    auto k = store.AddKey_(kNoValue, Guid(1), Guid(2), kShare, kGroupInfo, Key(3), kCompute);
    store.ClearAllKeys();
    // Creation, clearing and release all happen with no interest set, and none of them may queue
    // an entry.
    k = nullptr;
  }
  EXPECT_EQ(__CXLog::ms_xLogQueue__.GetCount(), 0);
}

}  // namespace
