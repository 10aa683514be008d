/*
 * Checks the display texts that CXEnums::GetString builds from key info flags, where set bits add
 * their names in a fixed order.
 */
#include "xenums.h"

#include <gtest/gtest.h>

#include "win32utilities/lbtext.h"

namespace {

std::string S(const CLBText &t) { return t.BufferCharConst(); }

TEST(KeyInfo, DisplayTexts) {
  // 15 sets the four lowest bits. This type puts the group key in brackets, the next one brackets
  // the other three, and the last brackets none.
  const std::string a = S(CXEnums::GetString(static_cast<EAKeyInfo>(15)));
  EXPECT_EQ(a, "AccKey   AutoGuid AutoName [**GroupKey**] ");
  EXPECT_EQ(a.size(), 42u);
  const std::string g = S(CXEnums::GetString(static_cast<EGKeyInfo>(15)));
  EXPECT_EQ(g, "[**AccKey**]   [**AutoGuid**] [**AutoName**] GroupKey ");
  EXPECT_EQ(g.size(), 54u);
  const std::string k = S(CXEnums::GetString(static_cast<EKeyInfo>(15)));
  EXPECT_EQ(k, "AccKey   AutoGuid AutoName GroupKey ");
  EXPECT_EQ(k.size(), 36u);
  // No bits, or only bits 4 and 5 (0x30), give an empty text.
  for (uint32_t v : {0u, 0x30u}) {
    EXPECT_EQ(S(CXEnums::GetString(static_cast<EAKeyInfo>(v))), "");
    EXPECT_EQ(S(CXEnums::GetString(static_cast<EGKeyInfo>(v))), "");
    EXPECT_EQ(S(CXEnums::GetString(static_cast<EKeyInfo>(v))), "");
  }
  EXPECT_EQ(S(CXEnums::GetString(static_cast<EAKeyInfo>(EKeyInfo_AutoName))), "AutoName ");
  EXPECT_EQ(S(CXEnums::GetString(static_cast<EGKeyInfo>(EKeyInfo_GroupKey))), "GroupKey ");
}

}  // namespace
