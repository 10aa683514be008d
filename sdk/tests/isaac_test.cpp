#include "sdk/common/crypto/zuzRandom.h"

#include <array>
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace {
std::vector<uint32_t> draw(zuzRandomNumberGenerator& g, size_t n) {
  std::vector<uint32_t> out(n);
  for (auto& w : out) w = g.GenerateWord();
  return out;
}
}  // namespace

// All-zero seed. Calls 257-512 and 513-768 give the published reference output's first and second
// blocks from the last word to the first (block 1 words 0-3 as published); calls 1-256 give the
// round run inside initialisation. Values not in the published text were computed with an
// independent implementation of the reference algorithm.
TEST(Isaac, ZeroSeedFollowsTheReferenceOutput) {
  std::array<uint32_t, 256> seed{};
  zuzRandomNumberGenerator g(seed);
  auto w = draw(g, 768);
  EXPECT_EQ(0x182600f3u, w[0]);
  EXPECT_EQ(0xe76dd339u, w[255]);
  EXPECT_EQ(0xf650e4c8u, w[511]);  // block 1 word 0
  EXPECT_EQ(0xe448e96du, w[510]);  // block 1 word 1
  EXPECT_EQ(0x98db2fb4u, w[509]);  // block 1 word 2
  EXPECT_EQ(0xf5fad54fu, w[508]);  // block 1 word 3
  EXPECT_EQ(0x7a68710fu, w[256]);  // block 1 word 255
  EXPECT_EQ(0x82ac484fu, w[767]);  // block 2 word 0
  EXPECT_EQ(0x4bb5af29u, w[512]);  // block 2 word 255
}

TEST(Isaac, SecureSeedsDiffer) {
  zuzRandomNumberGenerator a, b;
  auto x = draw(a, 8), y = draw(b, 8);
  EXPECT_NE(x, y);
  std::set<uint32_t> distinct(x.begin(), x.end());
  EXPECT_GT(distinct.size(), 4u);
}
