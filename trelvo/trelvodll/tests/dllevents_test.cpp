// The spreading of transfer activity bits over their size classes.
#include <gtest/gtest.h>

#include "dllserver.h"

namespace {
struct Case {
  uint32_t bits;
  int size;
  uint32_t spread;
};
}  // namespace

TEST(ActivityBits, GroupBitsMoveToTheirSizeClassAndAllSizesTakeAllThree) {
  // Sizes 0, 1 and 2 shift the group bits left by that many places. Size 3 joins all three, so
  // 0x100 gives 0x100 | 0x200 | 0x400 = 0x700. Bits below 0x100, such as 0x4 and 0x40, drop out.
  const Case cases[] = {
      {0x100, 0, 0x100},     {0x100, 1, 0x200},   {0x100, 2, 0x400},
      {0x100, 3, 0x700},     {0x1000, 1, 0x2000}, {0x100000, 2, 0x400000},
      {0x4, 1, 0},           {0x40, 3, 0},        {0xFFFF7F, 3, 0x777700 | 0xEEEE00 | 0x1DDDC00},
      {0x10100, 1, 0x20200},
  };
  for (const Case& c : cases)
    EXPECT_EQ(uint32_t(CDllServer::__AdjustSetResetBits(ECBActive(c.bits), ESize(c.size))), c.spread)
        << std::hex << c.bits << " size " << c.size;
}
