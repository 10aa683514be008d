/*
 * Exercises the storepath entries a context keeps beside its key store. Entries arrive either
 * through AddStore with a key item or as a result of AddKey_ on the context's key store, and are
 * then looked up by path GUID and key hash. Each test builds its own context or store, so no
 * entries carry over. The later tests use a store without a context and count assertions to pin
 * down the fallback values and the locking rule.
 */
#include "xstorepathstore.h"

#include <gtest/gtest.h>

#include <cstring>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "keytest_util.h"
#include "xaeskeystore.h"
#include "xx.h"

namespace {

using keytest::Guid;
using keytest::Key;

// Asks for the hash to be derived from the key bytes, so tests read the result back with
// GetKeyHash instead of hard-coding it.
const CXKeyHash kCompute(CXKeyHash::eComputeFromKey);

TEST(StorepathStore, AddingOneItemTwiceGivesOneEntry) {
  CXX root;
  CXStorepathStore *paths = root.GetStorepathStore();
  CXAESKeyStoreItem item(nullptr, Key(1), CXKeyHash(77), EKeyInfo_AccKey, nullptr);
  item.AddRef___();  // held by this test
  auto a = paths->AddStore(&item);
  auto b = paths->AddStore(&item);
  // The second call must hand back the very same object, not an equal copy.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(paths->GetCount(), 1);
}

TEST(StorepathStore, EveryKeyOfTheContextBringsTwoEntries) {
  CXX root;
  CXStorepathStore *paths = root.GetStorepathStore();
  const CISGuidBase A = Guid(1);
  root.GetKeyStore()->AddKey_(CISGuidBase(EObjectType_NoValue), A, CISGuidBase(EObjectType_Invalid),
                              EKeyStoreType_Bit_Account, EKeyInfo_AccKey, Key(2), kCompute);
  ASSERT_EQ(paths->GetCount(), 2);
  auto key = root.GetKeyStore()->FindKey_(A, CISGuidBase(EObjectType_Invalid), EKeyInfo_AccKey, false);
  ASSERT_TRUE(key);
  // The entry of the key: summary path, no-value share, found from its path and hash.
  auto e = paths->GetStoreForPath(CISGuidBase(EObjectType_Summarypath), key->GetKeyHash());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->GetPath().IsSummarypathGuid());
  EXPECT_TRUE(e->GetAccount() == A);
  // Byte 8 is 0xFE, which sets this value apart from the all-0xFF GUID that GetStorepathGuid gives
  // for a null item.
  const unsigned char noValue[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(e->GetGroup().GetBytes(), noValue, 16), 0);
  EXPECT_TRUE(e->IsKeyhashAndGuidValid());
  EXPECT_EQ(e->GetKeyHash(), key->GetKeyHash());
}

TEST(StorepathStore, PathLookupFindsEntryOfAnyAccount) {
  CXX root;
  CXAESKeyStore *keys = root.GetKeyStore();
  auto k1 = keys->AddKey_(CISGuidBase(EObjectType_NoValue), Guid(1), Guid(5), EKeyStoreType_Bit_Group,
                          EKeyInfo_GroupKey, Key(2), kCompute);
  auto k2 = keys->AddKey_(CISGuidBase(EObjectType_NoValue), Guid(3), Guid(6), EKeyStoreType_Bit_Group,
                          EKeyInfo_GroupKey, Key(4), kCompute);
  // Both lookups use the same path and name no account, so only the key hash can lead to the right
  // entry.
  for (auto *k : {k1.get(), k2.get()}) {
    auto e = root.GetStorepathStore()->GetStoreForPath(CISGuidBase(EObjectType_Summarypath), k->GetKeyHash());
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->GetAccount() == k->GetAccountGuid());
    EXPECT_TRUE(e->GetGroup() == k->GetGroupGuid());
    EXPECT_TRUE(e->GetAccountGuid_(false) == k->GetAccountGuid());
  }
}

TEST(StorepathStore, ReservedHashAndMissingItem) {
  CXStorepathStore store(nullptr);
  CAssertProbe probe;
  CXStorepathStoreItem item(&store, Guid(1), CISGuidBase(), CISGuidBase(EObjectType_Summarypath), EKeyInfo_AccKey,
                            kCompute);
  // Drops whatever construction raised, so the count of 1 below belongs to GetKeyHash alone.
  probe.Reset();
  EXPECT_EQ(item.GetKeyHash().GetValue(), 1);
  EXPECT_EQ(probe.Count(), 1);
  probe.Reset();
  const CISGuidBase g = CXStorepathStoreItem::GetStorepathGuid(nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(g.GetBytes()[i], 0xFF);
  EXPECT_FALSE(CXStorepathStoreItem::IsKeyhashAndGuidValid(nullptr));
  EXPECT_EQ(CXStorepathStoreItem::GetKeyHash(nullptr).GetValue(), 1);
  // The total for the three static calls with a null item, counted since the last reset.
  EXPECT_EQ(probe.Count(), 3);
}

TEST(StorepathStore, SearchWithoutTheReferenceLockAsserts) {
  CXStorepathStore store(nullptr);
  const CISGuidBase wild(EObjectType_Wildcard);
  CAssertProbe probe;
  store.__FindStore(wild, wild, -1, CISGuidBase(EObjectType_Summarypath), CXKeyHash(99));
  // The text is the full signature, so changing the parameters or return type of __FindStore means
  // changing it here too.
  EXPECT_TRUE(probe.Saw(
      "CXPointer<CXStorepathStoreItem> CXStorepathStore::__FindStore(CISGuidBase, CISGuidBase, int, CISGuidBase, "
      "CXKeyHash)"));
  probe.Reset();
  // Held to the end of the test, so the same search now runs under the lock and must raise
  // nothing.
  CISCrit lock(CISRef::ms_xCrit);
  store.__FindStore(wild, wild, -1, CISGuidBase(EObjectType_Summarypath), CXKeyHash(99));
  EXPECT_EQ(probe.Count(), 0);
}

}  // namespace
