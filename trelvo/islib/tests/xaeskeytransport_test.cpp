/*
 * Checks the 144-byte record that carries a store key to the peer: how SetKey writes it, how
 * GetKey reads it back, and when either refuses. The fixture fixes the clock and takes two entries
 * from a store, one whose record decodes without the key itself and one whose record holds it. The
 * tests write a record, decode it or alter its bytes first, and count the asserts raised on the
 * way. The time enters both the record and its encryption, so the clock must be set before SetKey
 * runs.
 */
#include "xaeskeytransport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "keytest_util.h"
#include "fakeclock.h"
#include "xaeskeystore.h"
#include "xx.h"

using cryptotest::Bytes;

namespace {

using keytest::Guid;
using keytest::Key;

// The probe is asked for an assert by this full signature, so a change to the parameters of GetKey
// has to be repeated here.
const char kGetKeySig[] =
    "CXKeyHash CXAESKeyTransport::GetKey(CISGuidBase &, CISGuidBase &, CISGuidBase &, EKeyStoreType &, CXAESKey &, "
    "EKeyInfo &) const";
const char kSetKeySig[] = "bool CXAESKeyTransport::SetKey(const CXAESKeyStoreItem *)";

// Builds the value from the last byte down, so the result depends on neither the host's byte order
// nor alignment: 01 02 followed by zeros gives 0x0201.
uint64_t Le64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Gathers the six outputs of GetKey and the hash it returns. A hash value of 0 is how the tests
// recognize a refused record.
struct Decoded {
  CISGuidBase account, group, path;
  EKeyStoreType type = EKeyStoreType_None;
  CXAESKey key;
  EKeyInfo info = EKeyInfo_None;
  CXKeyHash hash;
};

Decoded Decode(const CXAESKeyTransport &t) {
  Decoded d;
  d.hash = t.GetKey(d.account, d.group, d.path, d.type, d.key, d.info);
  return d;
}

class KeyTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    m_xClock.SetTime(1700000000);
    const CISGuidBase A = Guid(1), S = Guid(2);
    m_pKey = m_xRoot.GetKeyStore()->AddKey_(CISGuidBase(EObjectType_NoValue), A, S, EKeyStoreType_Bit_Group,
                                            EKeyInfo_GroupKey, Key(3), CXKeyHash(CXKeyHash::eComputeFromKey));
    m_pList = m_xRoot.GetKeyStore()->FindKey_(A, S, EKeyInfo_GroupKey, true);
  }
  // Declared before the root, so the fake clock is in place before the root is built and outlives
  // it.
  CFakeClock m_xClock;
  CXX m_xRoot;
  CXPointer<CXAESKeyStoreItem> m_pKey, m_pList;
};

TEST_F(KeyTransport, RecordOfAnOrdinaryKey) {
  CXAESKeyTransport t;
  t.SetKey(m_pKey.get());
  const unsigned char *r = t.GetData();
  EXPECT_EQ(sizeof(CXAESKeyTransport), 144u);
  // The time is stored in 100-nanosecond units since 1601; the added constant is the distance from
  // 1601 to 1970. The sum here is 133444736000000000.
  EXPECT_EQ(Le64(r), 1700000000ULL * 10000000ULL + 116444736000000000ULL);
  uint64_t x = 0;
  // The checksum is the XOR of the 17 words at offsets 0 to 128; the word at 136 that stores it is
  // left out.
  for (int o = 0; o <= 128; o += 8) x ^= Le64(r + o);
  EXPECT_EQ(Le64(r + 136), x);
  EXPECT_EQ(t.__CalcCksum(), x);
  CAssertProbe probe;
  const Decoded d = Decode(t);
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_EQ(d.hash, m_pKey->GetKeyHash());
  EXPECT_FALSE(d.key.IsValid());
  EXPECT_TRUE(d.account == Guid(1));
  EXPECT_TRUE(d.group == Guid(2));
  EXPECT_TRUE(d.path.IsSummarypathGuid());
  EXPECT_EQ(uint32_t(d.type), m_pKey->GetType());
  EXPECT_EQ(d.info, EKeyInfo_GroupKey);
}

TEST_F(KeyTransport, ListKeyRecordCarriesTheKeyAndTheOracleAgrees) {
  CXAESKeyTransport t;
  t.SetKey(m_pList.get());
  const Decoded d = Decode(t);
  EXPECT_TRUE(d.key == m_pList->GetKey());
  EXPECT_EQ(d.hash, m_pList->GetKeyHash());
  EXPECT_EQ(uint32_t(d.type), 0x72u);

  const unsigned char *r = t.GetData();
  // The transport key is not sent: it comes from the key check at offset 8, scrambled with the
  // time at offset 0.
  CXAESKey tk;
  tk.SetKey_RawDirect(r + 8, 32);
  tk.ScrambleKey(__int64(Le64(r)));
  const Bytes T(tk.GetKeyBuf(), tk.GetKeyBuf() + 32);
  const Bytes key = cryptotest::XtsEcbOracle(T, 32, Bytes(r + 40, r + 72), 0);
  const CXAESKey held = m_pList->GetKey();
  EXPECT_EQ(key, Bytes(held.GetKeyBuf(), held.GetKeyBuf() + 32));
  // Decrypted, the fields hold the account at 0, the share at 16, the hash at 48, the type at 56
  // and the key info at 60.
  const Bytes fields = cryptotest::XtsEcbOracle(T, 64, Bytes(r + 72, r + 136), 0);
  const CISGuidBase A = Guid(1), S = Guid(2);
  EXPECT_EQ(Bytes(fields.begin(), fields.begin() + 16), Bytes(A.GetBytes(), A.GetBytes() + 16));
  EXPECT_EQ(Bytes(fields.begin() + 16, fields.begin() + 32), Bytes(S.GetBytes(), S.GetBytes() + 16));
  EXPECT_EQ(Le64(fields.data() + 48), uint64_t(m_pList->GetKeyHash().GetValue()));
  EXPECT_EQ(fields[56], 0x72);
  EXPECT_EQ(fields[60], 0x08);
  // The key check is that of the key scrambled with the time.
  CXAESKey k1(m_pList->GetKey()), check;
  k1.ScrambleKey(__int64(Le64(r)));
  k1.GetEncryptedKeyAndHash(&check);
  EXPECT_EQ(std::memcmp(check.GetKeyBuf(), r + 8, 32), 0);
}

TEST_F(KeyTransport, AnyChangedByteIsRefused) {
  CXAESKeyTransport good;
  good.SetKey(m_pList.get());
  for (int i = 0; i < 136; ++i) {
    CXAESKeyTransport t;
    std::memcpy(t.GetData(), good.GetData(), 144);
    // One flipped bit flips the same bit of the XOR, so the stored checksum no longer fits. For i
    // = 9 that is bit 8 of the word at offset 8.
    t.GetData()[i] ^= 0x01;
    CAssertProbe probe;
    EXPECT_EQ(Decode(t).hash.GetValue(), 0) << i;
    EXPECT_TRUE(probe.Saw(kGetKeySig)) << i;
  }
}

TEST_F(KeyTransport, ZeroChecksum) {
  {
    CXAESKeyTransport t;
    t.SetKey(m_pKey.get());
    std::memset(t.GetData() + 136, 0, 8);
    CAssertProbe probe;
    EXPECT_EQ(Decode(t).hash.GetValue(), 0);
    EXPECT_EQ(probe.Count(), 2);
  }
  CXAESKeyTransport t;
  t.SetKey(m_pList.get());
  unsigned char *r = t.GetData();
  uint64_t x = 0;
  // Setting the word at 64 to the XOR of the other 16 makes the XOR of all 17 zero, so a stored
  // checksum of 0 is then correct.
  for (int o = 0; o <= 128; o += 8)
    if (o != 64) x ^= Le64(r + o);
  for (int i = 0; i < 8; ++i) r[64 + i] = static_cast<unsigned char>(x >> (8 * i));
  std::memset(r + 136, 0, 8);
  CAssertProbe probe;
  // The word at 64 belongs to the encrypted key, not to the fields, so the hash still decodes; the
  // key is not compared.
  EXPECT_EQ(Decode(t).hash, m_pList->GetKeyHash());
  EXPECT_EQ(probe.Count(), 1);
}

TEST_F(KeyTransport, RecordsOneSecondApartDifferEverywhereButDecodeAlike) {
  CXAESKeyTransport a, b;
  a.SetKey(m_pList.get());
  m_xClock.SetTime(1700000001);
  b.SetKey(m_pList.get());
  // The ranges are the time, the key check, the key, the fields and the checksum. Each must differ
  // somewhere, not in every byte.
  for (auto [from, to] : {std::pair{0, 8}, {8, 40}, {40, 72}, {72, 136}, {136, 144}})
    EXPECT_NE(std::memcmp(a.GetData() + from, b.GetData() + from, size_t(to - from)), 0) << from;
  const Decoded da = Decode(a), db = Decode(b);
  EXPECT_EQ(da.hash, db.hash);
  EXPECT_TRUE(da.key == db.key);
  EXPECT_TRUE(da.account == db.account && da.group == db.group && da.path == db.path);
  EXPECT_EQ(da.type, db.type);
  EXPECT_EQ(da.info, db.info);
}

TEST_F(KeyTransport, ReservedHashAssertsButIsWritten) {
  CXAESKeyStoreItem item(m_xRoot.GetKeyStore(), Key(9), CXKeyHash(1), EKeyInfo_AccKey, nullptr);
  // The item lives on the stack, so it gets a reference that is not released here.
  item.AddRef___();
  CXAESKeyTransport t;
  CAssertProbe probe;
  t.SetKey(&item);
  EXPECT_TRUE(probe.Saw(kSetKeySig));
  EXPECT_NE(t.__CalcCksum(), 0u);
  EXPECT_EQ(Le64(t.GetData() + 136), t.__CalcCksum());
}

TEST_F(KeyTransport, KeyThatDisagreesWithTheTransportBitOnlyAsserts) {
  CXAESKeyTransport t;
  // Type 0x72 belongs to a record that carries its key, but the key passed is empty. Decoding
  // asserts once and still returns the hash.
  t.SetKey(Guid(1), Guid(2), CISGuidBase(EObjectType_Summarypath), EKeyStoreType(0x72), CXAESKey(), CXKeyHash(99),
           EKeyInfo_GroupKey);
  CAssertProbe probe;
  EXPECT_EQ(Decode(t).hash.GetValue(), 99);
  EXPECT_EQ(probe.Count(), 1);
}

// The sync thread lists the keys to send, then writes each: a key the store cleared in between (its store
// emptied, the key let go) is written as nothing, without a check, and is not sent.
TEST_F(KeyTransport, AKeyTheStoreClearedAfterItWasListedIsNotWritten) {
  std::vector<CXPointer<CXAESKeyStoreItem>> listed;
  m_xRoot.GetKeyStore()->GetKeyStoreTransferArray(listed);
  // With an empty list the loops below would check nothing.
  ASSERT_FALSE(listed.empty());
  for (const CXPointer<CXAESKeyStoreItem> &item : listed) item->ClearSpecificKey();
  for (const CXPointer<CXAESKeyStoreItem> &item : listed) {
    CAssertProbe probe;
    CXAESKeyTransport t;
    EXPECT_FALSE(t.SetKey(item.get()));
    EXPECT_EQ(probe.Count(), 0);
    for (int i = 0; i < 144; ++i) ASSERT_EQ(t.GetData()[i], 0) << i;
  }
  CXAESKeyTransport t;
  // The list holds the store's own items and not copies, so m_pKey was cleared through it as well.
  EXPECT_FALSE(t.SetKey(m_pKey.get()));
}

TEST_F(KeyTransport, ClearZeroesTheRecord) {
  CXAESKeyTransport t;
  t.SetKey(m_pList.get());
  t.Clear();
  for (int i = 0; i < 144; ++i) EXPECT_EQ(t.GetData()[i], 0) << i;
}

}  // namespace
