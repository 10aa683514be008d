/*
 * Checks the list of content hashes with their storage paths, and the message form in which it is
 * sent. The fixture makes two storage paths from two share keys. Lists are built by hand or
 * through AddConditional, written to a blob, compared tag by tag and read back. The last test
 * writes blobs by hand to show that a wrong item count is refused.
 */
#include "issyncbuhashitem.h"

#include <gtest/gtest.h>

#include <vector>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "isblob.h"
#include "keytest_util.h"
#include "xaeskeystore.h"
#include "xx.h"

using namespace cryptotest;

namespace {

CISHashAndSize Hash(unsigned seed) {
  const Bytes b = Pseudo(16, seed);
  CISHashAndSize v;
  v.SetBytes(b.data());
  return v;
}

class BackupHashList : public ::testing::Test {
 protected:
  void SetUp() override {
    for (unsigned i = 0; i < 2; ++i) {
      auto k = m_xRoot.GetKeyStore()->AddKey_(CISGuidBase(EObjectType_NoValue), keytest::Guid(1 + i),
                                              keytest::Guid(5 + i), EKeyStoreType_Bit_Group, EKeyInfo_GroupKey,
                                              keytest::Key(2 + i), CXKeyHash(CXKeyHash::eComputeFromKey));
      // The path is looked up by the hash of the key just added, so the two keys lead to two
      // stores.
      m_pStore[i] = m_xRoot.GetStorepathStore()->GetStoreForPath(CISGuidBase(EObjectType_Summarypath), k->GetKeyHash());
      ASSERT_TRUE(m_pStore[i]);
    }
  }
  // The tags of the message form, in order.
  static std::vector<int> Tags(CISBlob blob) {
    // Starts from the beginning, since a blob that was just written does not stand at its first
    // tag. Only tags are collected; values are passed over.
    blob.Restart();
    std::vector<int> tags;
    while (!blob.IsEndOfBlob()) tags.push_back(int(blob.GetNextTag()));
    return tags;
  }
  CXX m_xRoot;
  CXPointer<CXStorepathStoreItem> m_pStore[2];
};

// Two items are the same only if both hash and storage path match, so one content kept under two
// paths is listed twice.
TEST_F(BackupHashList, SameHashOfOneStoragePathIsAddedOnceOfTwoPathsTwice) {
  std::vector<CISSyncBUHashItem> list;
  EXPECT_TRUE(CISSyncBUHashItem::AddConditional(list, Hash(1), m_pStore[0].get()));
  EXPECT_FALSE(CISSyncBUHashItem::AddConditional(list, Hash(1), m_pStore[0].get()));
  EXPECT_TRUE(CISSyncBUHashItem::AddConditional(list, Hash(1), m_pStore[1].get()));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].m_bFlag);
}

TEST_F(BackupHashList, MessageNamesTheStoragePathOnlyWhereItChanges) {
  std::vector<CISSyncBUHashItem> alternating, grouped;
  for (unsigned i = 0; i < 4; ++i) {
    CISSyncBUHashItem item;
    item.m_xHash = Hash(10 + i);
    // The hand-built list alternates between the paths, 0 1 0 1, the worst case for the message.
    // AddConditional gets the same items in the same order.
    item.m_pStore = m_pStore[i % 2];
    alternating.push_back(item);
    CISSyncBUHashItem::AddConditional(grouped, Hash(10 + i), m_pStore[i % 2].get());
  }
  // Grouping keeps the items of one storage path together.
  ASSERT_EQ(grouped.size(), 4u);
  EXPECT_EQ(grouped[0].m_pStore.get(), grouped[1].m_pStore.get());
  EXPECT_EQ(grouped[2].m_pStore.get(), grouped[3].m_pStore.get());

  CISBlob a, g;
  ASSERT_TRUE(CISSyncBUHashItem::BlobFromStruct(&m_xRoot, a, alternating));
  ASSERT_TRUE(CISSyncBUHashItem::BlobFromStruct(&m_xRoot, g, grouped));
  // An item takes tags 2 and 3, plus 4 and 6 where its path differs from that of the item before.
  // Four changes give 4 × 4 + 3 = 19 tags; the grouped list has two changes and 4 × 2 + 2 × 2 + 3
  // = 15. The literal numbers make a renumbered tag fail here.
  const std::vector<int> each = {208, 205, 2, 3, 4, 6, 2, 3, 4, 6, 2, 3, 4, 6, 2, 3, 4, 6, 207};
  const std::vector<int> twice = {208, 205, 2, 3, 4, 6, 2, 3, 2, 3, 4, 6, 2, 3, 207};
  EXPECT_EQ(Tags(a), each);
  EXPECT_EQ(Tags(g), twice);

  // Read back: same hashes, same storage paths, in order.
  std::vector<CISSyncBUHashItem> back;
  g.Restart();
  ASSERT_TRUE(CISSyncBUHashItem::StructFromBlob(&m_xRoot, back, g));
  ASSERT_EQ(back.size(), grouped.size());
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_TRUE(back[i].m_xHash == grouped[i].m_xHash);
    // Comparing pointers shows that the reader finds the existing store again, also for items that
    // carried no path of their own.
    EXPECT_EQ(back[i].m_pStore.get(), grouped[i].m_pStore.get());
  }
}

TEST_F(BackupHashList, CountAboveTheItemsPresentIsRefused) {
  CISBlob blob;
  blob.AddTagOnly(EBlobTag_CISSyncBUHashItem);
  // Announces three items while one follows; the reader must meet the end tag and return false.
  blob.AddTag(EBlobTag_Vector, 3LL);
  blob.AddTag(EBlobTag_DataBaseNO, Hash(1));
  bool flag = true;
  blob.AddTag(EBlobTag_Field2, flag);
  blob.AddTag(EBlobTag_Field3, CXStorepathStoreItem::GetStorepathGuid(m_pStore[0].get()));
  blob.AddTag(EBlobTag_Field5, m_pStore[0]->GetKeyHash());
  blob.AddTagOnly(EBlobTag_CISEndStruct);
  blob.Restart();
  std::vector<CISSyncBUHashItem> list;
  EXPECT_FALSE(CISSyncBUHashItem::StructFromBlob(&m_xRoot, list, blob));

  // A huge count from a peer reserves nothing near it and fails cleanly.
  CISBlob huge;
  huge.AddTagOnly(EBlobTag_CISSyncBUHashItem);
  huge.AddTag(EBlobTag_Vector, 0x7FFFFFFFFFFFLL);
  huge.AddTagOnly(EBlobTag_CISEndStruct);
  huge.Restart();
  EXPECT_FALSE(CISSyncBUHashItem::StructFromBlob(&m_xRoot, list, huge));
  // The capacity shows that the announced count was not used to reserve memory.
  EXPECT_LT(list.capacity(), 1000u);
}

}  // namespace
