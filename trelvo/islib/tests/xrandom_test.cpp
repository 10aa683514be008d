/*
 * Checks the random generator's stirring and the distinctness of its output, then two small key
 * types: the CISKey buffer and the CXKeyHash matching rule. Stir counts are read from local
 * CXRandom objects, where no other draw can disturb them, while the thread test draws from the
 * shared ms_xRandom. Tests that expect a complaint hold a CAssertProbe and compare its count, so a
 * reported assertion is part of the expected result.
 */
#include "xrandom.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "assertprobe.h"
#include "crypto_test_util.h"
#include "isguid.h"
#include "iskey.h"
#include "xkeyhash.h"

using namespace cryptotest;

namespace {

TEST(Random, StirsAtLoadAndEveryThirtyTwoBytes) {
  CXRandom r;
  EXPECT_EQ(r.__GetStirCount(), 2u);
  unsigned char buf[64];
  // 33 bytes is one more than a 32-byte stretch, so one further stir is due: 2 becomes 3.
  r.GetRandom(buf, 33);
  EXPECT_EQ(r.__GetStirCount(), 3u);
  CXRandom s;
  s.GetRandom(buf, 16);
  s.GetRandom(buf, 16);
  EXPECT_EQ(s.__GetStirCount(), 2u);
  // The first two draws used exactly 32 bytes without a stir. The stir comes with the draw that
  // goes past the limit, not with the one that reaches it.
  s.GetRandom(buf, 16);
  EXPECT_EQ(s.__GetStirCount(), 3u);
  s.GetRandom(buf, 0);
  s.GetRandom(buf, -4);
  EXPECT_EQ(s.__GetStirCount(), 3u);
}

TEST(Random, GuidsDiffer) {
  CISGuidBase a, b;
  CXRandom::ms_xRandom.GetRandom(a);
  CXRandom::ms_xRandom.GetRandom(b);
  EXPECT_NE(a, b);
}

TEST(Random, TwoGeneratorsWithTheSameSeedDiffer) {
  // The operating system's bytes enter every stir.
  CXRandom a, b;
  unsigned char x[32], y[32];
  a.GetRandom(x, 32);
  b.GetRandom(y, 32);
  EXPECT_NE(Bytes(x, x + 32), Bytes(y, y + 32));
}

TEST(Random, ThreadsNeverShareBytes) {
  constexpr int kThreads = 8, kDraws = 2500;
  std::vector<std::vector<Bytes>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      // Each thread writes only to its own slot of a vector sized beforehand, so no lock is needed
      // here.
      got[static_cast<size_t>(t)].reserve(kDraws);
      for (int i = 0; i < kDraws; ++i) {
        Bytes b(32);
        CXRandom::ms_xRandom.GetRandom(b.data(), 32);
        got[static_cast<size_t>(t)].push_back(std::move(b));
      }
    });
  for (auto &t : ts) t.join();
  std::set<Bytes> all;
  for (auto &v : got) all.insert(v.begin(), v.end());
  // The set drops duplicates: 8 * 2500 = 20000 draws, and a single repeated one would leave it
  // short.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
}

TEST(Random, XorHelper) {
  unsigned char a[3] = {1, 2, 3}, b[3] = {3, 2, 1};
  CXRandom::__XOR(a, b, 3);
  EXPECT_EQ(Bytes(a, a + 3), (Bytes{2, 0, 2}));
}

TEST(Key, HexEmptinessAndClearing) {
  CISKey k;
  EXPECT_TRUE(k.IsEmpty());
  const Bytes s = Seq(32);
  std::memcpy(k.GetBytes(), s.data(), 32);
  EXPECT_FALSE(k.IsEmpty());
  char buf[65];
  EXPECT_STREQ(k.ToHex(buf, 65), "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  CAssertProbe probe;
  // 32 bytes take 64 digits plus the terminator, so 65 is the smallest buffer that works. One less
  // is reported and gives an empty string.
  EXPECT_STREQ(k.ToHex(buf, 64), "");
  EXPECT_EQ(probe.Count(), 1);
  CISKey one;
  // A single byte set in the middle shows that IsEmpty looks past the start of the key.
  one.GetBytes()[20] = 1;
  EXPECT_FALSE(one.IsEmpty());
  one.Clear();
  EXPECT_TRUE(one.IsEmpty());
  // The key is built in a local buffer so that its bytes can still be read after the destructor,
  // which has to wipe them.
  alignas(CISKey) unsigned char raw[sizeof(CISKey)];
  CISKey *p = new (raw) CISKey(k);
  p->~CISKey();
  EXPECT_EQ(Bytes(raw, raw + 32), Bytes(32, 0));
}

TEST(KeyHash, MatchRule) {
  const CXKeyHash stored(1000);
  CAssertProbe probe;
  EXPECT_TRUE(stored.MatchHash(CXKeyHash(2)));
  EXPECT_TRUE(stored.MatchHash(CXKeyHash(1000)));
  EXPECT_FALSE(stored.MatchHash(CXKeyHash(1001)));
  EXPECT_EQ(probe.Count(), 0);
  EXPECT_TRUE(stored.MatchHash(CXKeyHash(1)));
  EXPECT_EQ(probe.Count(), 1);
  probe.Reset();
  // The rule is not symmetrical: a passed 2 matches silently and a passed 1 matches with a report,
  // but a stored 3 refuses 1000 and reports it.
  EXPECT_FALSE(CXKeyHash(3).MatchHash(CXKeyHash(1000)));
  EXPECT_EQ(probe.Count(), 1);
  EXPECT_EQ(CXKeyHash(0x123456789LL).GetShortValue(), 0x23456789u);
}

TEST(KeyHash, OnlyZeroToThreeStandForNoKey) {
  for (long long v : {0LL, 1LL, 2LL, 3LL}) EXPECT_TRUE(CXKeyHash(v).IsReserved()) << v;
  for (long long v : {4LL, 1000LL, -1LL, -4LL, (long long)INT64_MIN, (long long)INT64_MAX})
    EXPECT_FALSE(CXKeyHash(v).IsReserved()) << v;
}

}  // namespace
